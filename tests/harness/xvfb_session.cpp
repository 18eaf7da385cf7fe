/*
 * Spawns a virtual X server, talks to it over one Xlib connection, and runs programs and xdotool
 * against it with a replaced DISPLAY. `Start` comes first: it learns the display number through a
 * pipe and opens the connection that the window methods share. `Launch` yields a `ChildProgram`
 * that holds the pid until `Wait` or the destructor reaps it. `WaitForWindow` polls the root
 * window's children for the id that the click, close and screenshot methods take. Those methods
 * send their window requests under `IgnoreXErrors`, because Xlib's default error handler ends the
 * process.
 */
#include "harness/xvfb_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// The environment of this process with DISPLAY replaced.
std::vector<std::string> EnvironmentWithDisplay(const std::string& display) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // 8 is the length of "DISPLAY=", so "DISPLAY=:0" is dropped while a name such as
        // "DISPLAYS" stays. Without the drop the child would get two entries, and which one counts
        // would depend on its lookup.
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0) result.emplace_back(*entry);
    }
    result.push_back("DISPLAY=" + display);
    return result;
}

// Builds the null-terminated pointer array that the spawn calls expect. The pointers lead into
// `texts`, so that vector must outlive the result and must not be changed or resized meanwhile.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Runs a program to its end; true when it exits with 0.
bool RunToEnd(std::vector<std::string> argv, const std::string& display) {
    std::vector<std::string> env = EnvironmentWithDisplay(display);
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On failure no child exists, so there is nothing to wait for. A spawn can also succeed and
    // the exec fail afterwards; the child then exits with 127, which the final status test turns
    // into false.
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Prefers the UTF-8 title in _NET_WM_NAME and falls back to the older WM_NAME through XFetchName.
// A window with neither gives an empty string.
std::string WindowTitle(Display* display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length limit counts 32-bit units, so 1024 reads at most 4096 bytes of title. The result
    // is taken with `count`, which for this 8-bit property is its number of bytes.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// While it lives, X errors (a window that is gone or off the screen) make the
// request fail instead of ending the process.
class IgnoreXErrors {
public:
    explicit IgnoreXErrors(Display* display)
        : Connection(display), Previous(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {
        // The handler is process-wide and errors arrive asynchronously. This round trip brings in
        // errors of earlier requests now, so they do not mix with those of the guarded ones.
        XSync(Connection, False);
    }
    ~IgnoreXErrors() {
        // Must come before the old handler returns: an error for a request still on its way would
        // otherwise reach that handler. Guards may nest, as in `Screenshot` calling
        // `WindowOrigin`, since each one restores what it found.
        XSync(Connection, False);
        XSetErrorHandler(Previous);
    }
    IgnoreXErrors(const IgnoreXErrors&) = delete;
    IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

private:
    Display* Connection;
    XErrorHandler Previous;
};

}  // namespace

// ---------------------------------------------------------------------------
// ChildProgram

ChildProgram::~ChildProgram() {
    // A reaped pid may already belong to another process, so only an unreaped one is killed.
    // SIGKILL cannot be caught or ignored, which lets the blocking wait finish.
    if (!Reaped) {
        kill(Pid, SIGKILL);
        int status = 0;
        waitpid(Pid, &status, 0);
    }
}

// Polls every 20 ms without blocking and looks at least once, so a time-out of 0 asks whether the
// program has ended by now.
bool ChildProgram::Wait(int timeoutMs, int& exitCode) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(Pid, &status, WNOHANG);
        if (done == Pid) {
            Reaped = true;
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProgram::Running() {
    // `Wait` may reap the child here too, after which its pid can no longer be asked about; from
    // then on the flag gives the answer.
    if (Reaped) return false;
    int exitCode = 0;
    return !Wait(0, exitCode);
}

std::string ChildProgram::Output() const {
    std::ifstream in(OutputPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------
// XvfbSession

std::unique_ptr<XvfbSession> XvfbSession::Start(std::string& whyNot, int width, int height) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        whyNot = "cannot make a pipe";
        return nullptr;
    }
    // Keeps the reading end out of the server. The writing end must stay inheritable, because the
    // server gets its descriptor number as the -displayfd argument.
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24",
                                  "-nolisten", "tcp"};
    std::vector<char*> args = Pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Made before the spawn so that a later early return destroys the session, whose destructor
    // then stops a server that is already running.
    auto session = std::unique_ptr<XvfbSession>(new XvfbSession);
    const int rc = posix_spawnp(&session->ServerPid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The server now holds the only writing end this code relies on. If it exits early, `read`
    // reports end of file instead of waiting for the deadline.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        // A failed spawn leaves the pid unspecified; -1 makes the destructor skip the kill and the
        // wait.
        session->ServerPid = -1;
        whyNot = "Xvfb is not installed";
        return nullptr;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces and is complete only with its newline: "3\n" becomes display
    // ":3". The 200 ms poll keeps the deadline checked while nothing arrives.
    while (Clock::now() < deadline && (number.empty() || number.back() != '\n')) {
        pollfd readable{pipeFds[0], POLLIN, 0};
        if (poll(&readable, 1, 200) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (number.empty() || number.back() != '\n') {
        whyNot = "Xvfb did not start";
        return nullptr;
    }
    number.pop_back();
    session->DisplayName = ":" + number;
    session->Connection = XOpenDisplay(session->DisplayName.c_str());
    if (session->Connection == nullptr) {
        whyNot = "cannot connect to Xvfb on " + session->DisplayName;
        return nullptr;
    }
    return session;
}

XvfbSession::~XvfbSession() {
    // The connection closes while the server still runs, since Xlib treats a lost connection as
    // fatal and exits the process.
    if (Connection != nullptr) XCloseDisplay(Connection);
    // The test matters beyond tidiness: `kill` with -1 would signal every process this user may
    // signal.
    if (ServerPid > 0) {
        kill(ServerPid, SIGTERM);
        int status = 0;
        waitpid(ServerPid, &status, 0);
    }
}

std::unique_ptr<ChildProgram> XvfbSession::Launch(const std::vector<std::string>& argv,
                                                  const std::string& workingFolder,
                                                  const std::string& outputPath) {
    std::vector<std::string> env = EnvironmentWithDisplay(DisplayName);
    std::vector<std::string> argvCopy = argv;
    std::vector<char*> args = Pointers(argvCopy);
    std::vector<char*> envp = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added. The output file opens before the folder change,
    // so a relative `outputPath` counts from the harness's folder. Duplicating the descriptor
    // gives both streams one file offset, so neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t pid = -1;
    // Unlike `posix_spawnp`, this does not search PATH: `argv` must not be empty, and its first
    // entry must be a path to the program.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    return std::make_unique<ChildProgram>(pid, outputPath);
}

WindowId XvfbSession::WaitForWindow(const std::string& title, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        WindowId found = 0;
        // Only direct children of the root are looked at, which is enough without a window manager
        // to wrap windows in frames. The first shown match wins when several share the title.
        if (XQueryTree(Connection, DefaultRootWindow(Connection), &root, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && found == 0; ++i) {
                if (WindowShown(children[i]) && WindowTitle(Connection, children[i]) == title) {
                    found = children[i];
                }
            }
            if (children != nullptr) XFree(children);
        }
        if (found != 0 || Clock::now() > deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool XvfbSession::WindowShown(WindowId window) {
    XWindowAttributes attributes;
    IgnoreXErrors guard(Connection);
    // IsViewable also requires each ancestor to be mapped. For a window that is gone the request
    // fails and the result is false.
    return XGetWindowAttributes(Connection, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

bool XvfbSession::WindowOrigin(WindowId window, int& x, int& y) {
    IgnoreXErrors guard(Connection);
    Window child = 0;
    // Translates the window's point 0,0 into root coordinates. `child` is only there because the
    // call demands it.
    return XTranslateCoordinates(Connection, window, DefaultRootWindow(Connection), 0, 0, &x, &y,
                                 &child) != 0;
}

bool XvfbSession::Click(WindowId window, int x, int y) {
    int originX = 0;
    int originY = 0;
    if (!WindowOrigin(window, originX, originY)) return false;
    // No --sync: it waits for the pointer to move, which it never does when it is
    // already there. The server takes the move before the click anyway.
    return RunToEnd({"xdotool", "mousemove", std::to_string(originX + x),
                     std::to_string(originY + y), "click", "1"},
                    DisplayName);
}

bool XvfbSession::RequestClose(WindowId window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(Connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(Connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    IgnoreXErrors guard(Connection);
    // The result tells whether the event could be encoded for sending, not whether the program has
    // acted on it.
    const Status sent = XSendEvent(Connection, window, False, NoEventMask, &event);
    XFlush(Connection);
    return sent != 0;
}

void XvfbSession::Settle(int milliseconds) {
    // The round trip makes the server handle our requests first; the program's own drawing cannot
    // be observed here, hence the pause.
    XSync(Connection, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool XvfbSession::Screenshot(const std::string& path, WindowId window, RgbImage* image) {
    IgnoreXErrors guard(Connection);
    const Window root = DefaultRootWindow(Connection);
    int x = 0;
    int y = 0;
    int width = DisplayWidth(Connection, DefaultScreen(Connection));
    int height = DisplayHeight(Connection, DefaultScreen(Connection));
    if (window != 0) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(Connection, window, &attributes) == 0 ||
            !WindowOrigin(window, x, y)) {
            return false;
        }
        width = attributes.width;
        height = attributes.height;
    }
    // Reads the area from the root, so anything lying over the window is in the picture too. An
    // area reaching beyond the screen is an X error, which the guard turns into a null image.
    XImage* grabbed = XGetImage(Connection, root, x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (grabbed == nullptr) return false;
    RgbImage picture;
    picture.Width = width;
    picture.Height = height;
    picture.Pixels.reserve(static_cast<size_t>(width) * height * 3);
    // Each mask gives one colour's bits in a pixel; scale them to 8 bits.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        // With mask 0xff00 the shift is 8 and the mask becomes 0xff, so green 0x66 stays 102. With
        // a five-bit mask 0xf800 the value 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255.
        const unsigned long value = (pixel >> shift) & mask;
        return static_cast<uint8_t>(mask == 0 ? 0 : value * 255 / mask);
    };
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(grabbed, column, row);
            picture.Pixels.push_back(channel(pixel, grabbed->red_mask));
            picture.Pixels.push_back(channel(pixel, grabbed->green_mask));
            picture.Pixels.push_back(channel(pixel, grabbed->blue_mask));
        }
    }
    XDestroyImage(grabbed);
    // Filled before the file is written, so the caller has the picture even when writing fails.
    if (image != nullptr) *image = picture;
    return WritePng(path, picture);
}

}  // namespace harness
