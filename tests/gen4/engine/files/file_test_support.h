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

// A forked child (another program on the same folder) and a signal each way:
// each side's `Signal` wakes the other side's `Wait`. Waits give up after a
// while, so that a deadlock fails the test instead of hanging it.
class ChildProgram {
public:
    explicit ChildProgram(const std::function<int(ChildProgram&)>& body) {
        if (pipe(ToChild) != 0 || pipe(ToParent) != 0) return;
        Pid = fork();
        if (Pid == 0) {
            InChild = true;
            int code = 97;
            try {
                code = body(*this);
            } catch (...) {
                code = 98;
            }
            _exit(code);
        }
    }
    ~ChildProgram() {
        if (Pid > 0 && !Finished) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        for (int fd : {ToChild[0], ToChild[1], ToParent[0], ToParent[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    void Signal() {
        char byte = 1;
        if (write(InChild ? ToParent[1] : ToChild[1], &byte, 1) != 1) {
        }
    }
    bool Wait(int milliseconds = 20000) {
        pollfd fd{InChild ? ToChild[0] : ToParent[0], POLLIN, 0};
        char byte;
        return poll(&fd, 1, milliseconds) == 1 && read(fd.fd, &byte, 1) == 1;
    }
    // The child's exit code; -1 when it did not end in time or normally.
    int Finish() {
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (waitpid(Pid, &status, WNOHANG) == Pid) {
                Finished = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    int ToChild[2] = {-1, -1};
    int ToParent[2] = {-1, -1};
    pid_t Pid = -1;
    bool InChild = false;
    bool Finished = false;
};

}  // namespace varnok4_test
