// Another program for the tests of locks and sharing between programs: a
// forked child with a signal each way.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace varnok4_test {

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
