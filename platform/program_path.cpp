#include "platform/program_path.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace platform {

namespace {

std::string EngineForm(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// The process's own path as the kernel keeps it: a link that reads as the
// program's file, however the program was started.
std::string ProgramFile() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);  // may have been cut: read again with more room
    }
}

// The command line: arguments separated by NUL bytes, the program's name first.
std::vector<std::string> CommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

std::string ParamStr(int Index) {
    if (Index < 0) return {};
    if (Index == 0) return EngineForm(ProgramFile());
    const std::vector<std::string> arguments = CommandLine();
    return static_cast<size_t>(Index) < arguments.size() ? arguments[static_cast<size_t>(Index)] : std::string();
}

std::string ExtractFilePath(std::string_view FileName) {
    const size_t last = FileName.find_last_of("\\/:");
    return last == std::string_view::npos ? std::string() : std::string(FileName.substr(0, last + 1));
}

}  // namespace platform
