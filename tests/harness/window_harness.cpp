// window_harness: runs a window program on a private Xvfb display and drives it.
//
//   window_harness --title TITLE [--timeout MS] STEP... -- PROGRAM [ARGUMENTS...]
//
// The program starts in the current folder; once its window with TITLE shows,
// the steps run in the order given:
//   --click X,Y   left click at X,Y of the window's client area
//   --shot FILE   save the window as a PNG file (--screen-shot FILE: the screen)
//   --wait MS     let the program work for MS milliseconds
//   --close       send the window's close request (WM_DELETE_WINDOW)
// After the steps the harness waits for the program to end, prints its output
// and exits with its exit code: 124 when it does not end in time (it is then
// killed), 77 when no Xvfb can be started, 2 for a wrong command line, 1 when a
// step fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/xvfb_session.h"

namespace {

constexpr int kSkipped = 77;
constexpr int kTimedOut = 124;

struct Step {
    std::string Kind;
    std::string Value;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: window_harness --title TITLE [--timeout MS] [--click X,Y | --shot FILE | "
                 "--screen-shot FILE | --wait MS | --close]... -- PROGRAM [ARGUMENTS...]\n");
    return 2;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "window_harness: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string title;
    int timeoutMs = 20000;
    std::vector<Step> steps;
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            program.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--close") {
            steps.push_back({arg, ""});
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--title") {
            title = value;
        } else if (arg == "--timeout") {
            timeoutMs = std::atoi(value.c_str());
        } else if (arg == "--click" || arg == "--shot" || arg == "--screen-shot" || arg == "--wait") {
            steps.push_back({arg, value});
        } else {
            return Usage();
        }
    }
    if (title.empty() || program.empty() || timeoutMs <= 0) return Usage();

    std::string whyNot;
    auto session = harness::XvfbSession::Start(whyNot);
    if (!session) {
        std::fprintf(stderr, "window_harness: skipped: %s\n", whyNot.c_str());
        return kSkipped;
    }
    char outputName[] = "/tmp/window_harness_XXXXXX";
    const int outputFd = mkstemp(outputName);
    if (outputFd < 0) return Fail("cannot make an output file");
    close(outputFd);
    const std::string outputPath = outputName;
    auto child = session->Launch(program, "", outputPath);
    if (!child) return Fail("cannot start " + program[0]);

    int exitCode = 0;
    const auto finish = [&](int code) {
        std::fputs(child->Output().c_str(), stdout);
        unlink(outputPath.c_str());
        return code;
    };
    const harness::WindowId window = session->WaitForWindow(title, timeoutMs);
    if (window == 0) {
        if (child->Wait(0, exitCode)) return finish(exitCode);
        return finish(Fail("no window \"" + title + "\" showed"));
    }
    for (const Step& step : steps) {
        bool done = true;
        if (step.Kind == "--click") {
            int x = 0;
            int y = 0;
            if (std::sscanf(step.Value.c_str(), "%d,%d", &x, &y) != 2) return finish(Usage());
            done = session->Click(window, x, y);
            session->Settle();
        } else if (step.Kind == "--shot") {
            done = session->Screenshot(step.Value, window);
        } else if (step.Kind == "--screen-shot") {
            done = session->Screenshot(step.Value);
        } else if (step.Kind == "--wait") {
            session->Settle(std::atoi(step.Value.c_str()));
        } else {
            done = session->RequestClose(window);
        }
        if (!done) return finish(Fail(step.Kind + " " + step.Value + " failed"));
    }
    if (!child->Wait(timeoutMs, exitCode)) {
        std::fprintf(stderr, "window_harness: the program did not end in time\n");
        return finish(kTimedOut);
    }
    return finish(exitCode);
}
