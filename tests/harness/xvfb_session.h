// Running a window program on a private virtual X server, as a user would use it.
//
// `XvfbSession::Start` starts Xvfb on a free display (the server reports the
// display it took through -displayfd, so parallel sessions never collide) and
// connects to it. The session then launches programs on that display, finds
// their windows by title, clicks into them (through xdotool, which moves the
// real pointer), asks a window to close exactly as a window manager does (the
// WM_DELETE_WINDOW message of the WM_PROTOCOLS client message) and saves
// screenshots as PNG files. There is no window manager: a window sits where its
// program placed it, and its client area starts at its origin.
//
// A session stops its server when destroyed; a launched program that is still
// running when its `ChildProgram` is destroyed is killed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/png_file.h"

struct _XDisplay;

namespace harness {

// A launched program; its standard output and error go to one file.
class ChildProgram {
public:
    ChildProgram(pid_t pid, std::string outputPath) : Pid(pid), OutputPath(std::move(outputPath)) {}
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Waits for the program to end; false on time-out. ExitCode is the exit
    // status, or 128 + the signal number when a signal ended it.
    bool Wait(int timeoutMs, int& exitCode);
    bool Running();
    // What the program wrote so far.
    std::string Output() const;

private:
    pid_t Pid;
    bool Reaped = false;
    std::string OutputPath;
};

using WindowId = unsigned long;

class XvfbSession {
public:
    // Starts a server with one screen of the given size; null, with the reason,
    // when Xvfb is missing or does not start.
    static std::unique_ptr<XvfbSession> Start(std::string& whyNot, int width = 1024, int height = 768);
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // The display name, for example ":3".
    const std::string& Display() const { return DisplayName; }

    // Starts a program on this display in the given working folder (empty: the
    // current one); its output goes to outputPath.
    std::unique_ptr<ChildProgram> Launch(const std::vector<std::string>& argv,
                                         const std::string& workingFolder,
                                         const std::string& outputPath);

    // The mapped top-level window with this title; 0 when none shows in time.
    WindowId WaitForWindow(const std::string& title, int timeoutMs);
    // True while the window exists and is mapped.
    bool WindowShown(WindowId window);
    // The window's origin on the screen.
    bool WindowOrigin(WindowId window, int& x, int& y);

    // Clicks the left button at a point of the window's client area.
    bool Click(WindowId window, int x, int y);
    // Sends the window manager's close request to the window.
    bool RequestClose(WindowId window);
    // Waits for the program to draw what the last action changed.
    void Settle(int milliseconds = 400);

    // Saves the screen (window 0) or one window's area as a PNG file; the
    // picture is also returned when image is given.
    bool Screenshot(const std::string& path, WindowId window = 0, RgbImage* image = nullptr);

private:
    XvfbSession() = default;

    pid_t ServerPid = -1;
    std::string DisplayName;
    _XDisplay* Connection = nullptr;
};

}  // namespace harness
