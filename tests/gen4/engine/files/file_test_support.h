// Shared helpers of the file tests: a private folder on disk and a child process
// that opens files anew, as another program would.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "gen4/support/child_program.h"

namespace varnok4_test {

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok_files_XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        Os = mkdtemp(buffer.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(Os, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(Os, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The engine form of a name in the folder (`\` separators).
    std::string Path(const std::string& name) const {
        std::string path = Os + "/" + name;
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }
    std::string Engine() const { return Path(""); }
    std::string OsPath(const std::string& name) const { return Os + "/" + name; }

    void WriteFile(const std::string& name, const std::string& bytes) const {
        std::ofstream out(OsPath(name), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(OsPath(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(OsPath(name)); }

    std::string Os;  // the folder as the OS names it
};

// Runs `body` in a forked child and returns its exit code (-1 when it did not
// exit normally). The child shares nothing with the parent's file objects: it
// opens what it needs anew.
inline int RunInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A child process that holds something (a file it opened) until the object is
// destroyed: `setup` runs in the child, which then reports and waits.
class HeldByChild {
public:
    explicit HeldByChild(const std::function<bool()>& setup) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        Pid = fork();
        if (Pid == 0) {
            close(ready[0]);
            close(release[1]);
            char ok = setup() ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char byte;
            if (read(release[0], &byte, 1) < 0) _exit(3);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        Release = release[1];
        char ok = 0;
        Ready = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~HeldByChild() {
        if (Pid <= 0) return;
        char byte = 0;
        if (write(Release, &byte, 1) != 1) {}
        close(Release);
        int status;
        waitpid(Pid, &status, 0);
    }
    HeldByChild(const HeldByChild&) = delete;
    HeldByChild& operator=(const HeldByChild&) = delete;

    bool Ready = false;  // the child's setup succeeded

private:
    pid_t Pid = -1;
    int Release = -1;
};

inline std::string PatternBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((seed + i * 31 + (i >> 9)) & 0xFF);
    return s;
}

}  // namespace varnok4_test
