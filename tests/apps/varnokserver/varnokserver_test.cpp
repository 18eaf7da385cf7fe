// varnokserver as a program: run in a temporary folder on free ports, a remote
// session of this process logs in, a signal stops it, and what it saved is
// read back. Bad settings files and a port in use end it with their status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os.h"
#include "gen4/support/os_test_support.h"

// Passed to posix_spawn so that the program inherits this process's environment.
extern char** environ;

namespace varnokserver {
namespace {

using namespace std::chrono_literals;

// One run of the program with its output read through pipes.
class ServerProcess {
public:
    // Starts the program in `folder` with both output streams sent into pipes. When a pipe or the
    // start fails, Pid stays or becomes -1.
    ServerProcess(const std::string& folder, const std::vector<std::string>& arguments) {
        int out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the started program. The copies made
        // by adddup2 as its streams 1 and 2 do not carry the flag and stay open.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Relative names, such as "server.ini" on the command line, are then looked up in the
        // test's folder.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        // posix_spawn wants pointers to non-const characters but does not change them. They point
        // into `arguments`, which outlives the call, and a null pointer must end the list.
        std::vector<char*> argv{const_cast<char*>(VARNOKSERVER_PROGRAM)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&Pid, VARNOKSERVER_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // This process has to give up its write ends: while it held them, the pipes would never
        // report their end and the reading loops could not see that the program is gone.
        close(out[1]);
        close(err[1]);
        Out = out[0];
        Err = err[0];
    }
    ~ServerProcess() {
        // Reached with a running program when a failed ASSERT leaves a test early. Ended guards
        // against signalling a process number that has been reaped and may belong to another
        // process; waitpid then clears the killed child away.
        if (Pid > 0 && !Ended) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        if (Out >= 0) close(Out);
        if (Err >= 0) close(Err);
    }

    // Reads output until `pattern` matches a line of standard output or the
    // program ends; the match's groups go to `match`.
    bool WaitForLine(const std::regex& pattern, std::smatch& match, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Each call starts again at the beginning of Stdout, so a line that arrived during an
        // earlier call can still match.
        size_t checked = 0;
        while (std::chrono::steady_clock::now() < end) {
            // Only lines with their line feed are tried. With "ab\ncd" received, "ab" is checked,
            // `checked` becomes 3 and "cd" waits for the rest.
            for (size_t newline; (newline = Stdout.find('\n', checked)) != std::string::npos;) {
                // The match refers into the string it was made from, so the line is kept in a
                // member. The groups stay valid until the next call replaces Line.
                Line = Stdout.substr(checked, newline - checked);
                checked = newline + 1;
                if (std::regex_search(Line, match, pattern)) return true;
            }
            // False means both pipes are closed, and that last read added nothing to Stdout, so no
            // complete line is left unchecked.
            if (!ReadSome(100)) return false;
        }
        return false;
    }
    // Sends `signal` (0: none) and answers the exit status; -1 when it did not end in time.
    int Finish(int signal = 0, std::chrono::seconds limit = 30s) {
        if (signal != 0) kill(Pid, signal);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG returns at once while the program runs, so the loop can keep emptying the
            // pipes. A program blocked on a full pipe would never exit.
            const pid_t done = waitpid(Pid, &status, WNOHANG);
            if (done == Pid) {
                Ended = true;
                // Output written just before the exit may still be in the pipes. Reading on to
                // their end makes Stdout and Stderr complete for the checks that follow.
                while (ReadSome(0)) {
                }
                // Death by a signal is mapped as a shell does it, for example 9 to 137, so it
                // cannot be mistaken for one of the program's own statuses 0, 1 and 2.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Also sets the pace of the loop: it waits up to 50 ms for output before asking for
            // the exit again.
            ReadSome(50);
        }
        return -1;
    }

    pid_t Pid = -1;
    std::string Stdout, Stderr;
    std::string Line;  // of the last match

private:
    // Reads what either pipe has within `ms`; false once both are at their end.
    bool ReadSome(int ms) {
        // poll skips an entry with a negative descriptor and gives it no events, so a pipe already
        // closed needs no special case.
        pollfd fds[2] = {{Out, POLLIN, 0}, {Err, POLLIN, 0}};
        if (Out < 0 && Err < 0) {
            // With nothing left to poll, the sleep keeps Finish from spinning until the program
            // has exited.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return false;
        }
        // A timeout, or a poll that failed, counts as "still open" and the caller's time limit
        // decides.
        if (poll(fds, 2, ms) <= 0) return true;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? Out : Err;
            if (fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            // The pipe has reported an event, so this read does not block. A hang-up without data
            // gives 0, which closes this side and marks it with -1.
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? Stdout : Stderr).append(buffer, size_t(got));
            }
        }
        return Out >= 0 || Err >= 0;
    }

    int Out = -1, Err = -1;
    bool Ended = false;
};

// Group 1 is the main port and group 2 the admin port. The tests wait for this line because it
// tells them that the server is up and which ports the system picked.
const std::regex ListeningLine("^varnokserver: listening on main port ([0-9]+) and admin port ([0-9]+)$");

class VarnokServer : public ::testing::Test {
protected:
    void SetUp() override { engine = platform::CreateComponent<varnok4::TVARNOKEngine>(); }
    void TearDown() override {
        // The session was created by the engine's data engine and must be freed through it before
        // the engine goes.
        if (session != nullptr) engine->DataEngine().FreeSession(session);
        engine.reset();
    }
    std::string WriteSettings(const std::string& text) {
        folder.Put("server.ini", text);
        return folder.Os("server.ini");
    }
    // A remote session of this process's engine, logged in to the server on `port`.
    void LogIn(int port, const std::string& user, const std::string& password) {
        // Stored in the fixture before anything can throw, so that a refused login still leaves a
        // session that TearDown or the test can free.
        session = engine->DataEngine().CreateSession();
        session->SetSessionType(varnok4::stRemote);
        session->SetRemoteAddress("127.0.0.1");
        session->SetRemotePort(port);
        session->SetRemoteTimeout(10);
        session->SetRemoteUser(user);
        session->SetRemotePassword(password);
        session->Connect();
        session->Login();
    }

    varnok4::testing::TempFolder folder;
    platform::ComponentPtr<varnok4::TVARNOKEngine> engine;
    // Not an owner; it must be null again after FreeSession, or TearDown would free the session
    // twice.
    varnok4::TDataSession* session = nullptr;
};

// Collects the log records a configuration writes while it loads.
class QuietLog : public varnok4::TServerLog {
public:
    void WriteLogRecord(const varnok4::TLogFields& fields) override { Texts.push_back(fields.Text); }
    std::vector<std::string> Texts;
};

// The servers of these tests listen on 127.0.0.1 only, on ports the system picks.
const std::string LocalPorts =
    "ServerMainAddress=127.0.0.1\nServerAdminAddress=127.0.0.1\nServerMainPort=0\nServerAdminPort=0\n";

TEST_F(VarnokServer, WithoutAConfigurationFileTheAdministratorLogsInWithTheInitialPassword) {
    const std::string settings = WriteSettings(LocalPorts + "AdminInitialPassword=Opening-Pw-41\n");
    // Group-readable on purpose, to draw the warning checked at the end. Setting the mode
    // explicitly makes the test independent of the umask.
    chmod(settings.c_str(), 0640);
    ServerProcess server(folder.OsPath, {"--config", settings});
    std::smatch match;
    ASSERT_TRUE(server.WaitForLine(ListeningLine, match)) << server.Stdout << server.Stderr;
    const int mainPort = std::stoi(match[1]);
    // The settings ask for port 0 twice, so the line must show the real ports and not echo the
    // settings.
    EXPECT_NE(mainPort, 0);
    EXPECT_NE(std::stoi(match[2]), 0);
    EXPECT_NE(mainPort, std::stoi(match[2]));

    LogIn(mainPort, "Admin", "Opening-Pw-41");
    EXPECT_TRUE(session->IsLoggedIn());
    // The login record travels through a pipe, so the test waits for it before it sends the
    // signal.
    ASSERT_TRUE(server.WaitForLine(
        std::regex(" Information Login \\(user Admin, address 127\\.0\\.0\\.1, session [0-9]+\\)$"), match));
    ASSERT_EQ(server.Finish(SIGINT), 0) << server.Stdout << server.Stderr;
    EXPECT_NE(server.Stdout.find("Information Stopping server on address 127.0.0.1"), std::string::npos)
        << server.Stdout;
    EXPECT_EQ(server.Stdout.find("Opening-Pw-41"), std::string::npos);
    EXPECT_EQ(server.Stderr,
              "varnokserver: warning: " + settings + " holds a password and other users may read it; make it mode 0600\n");
}

TEST_F(VarnokServer, ServesTheUsersOfItsConfigurationFileAndLeavesTheFileWholeWhenASignalStopsIt) {
    // A configuration with one user, in the file the settings name without
    // its extension, relative to the working folder.
    QuietLog seedLog;
    {
        // The block ends this configuration before the server opens the same file. "Seed-Admin-Pw"
        // becomes the administrator's password in it, different from the one the settings offer,
        // which lets the logins tell the two sources apart.
        varnok4::TConfiguration seed(seedLog, varnok4::DefaultServerConfigPassword, "Seed-Admin-Pw");
        seed.SetFileName(folder.Name("main.scf"));
        seed.Load();
        ASSERT_TRUE(seed.AddUser("Ann", "Ann-Pw-7", "", false, 2));
    }
    const std::string settings =
        WriteSettings(LocalPorts + "ServerConfigFileName=main\nAdminInitialPassword=Opening-Pw-41\n" +
                      "MaxTableIndexBufferSize=1048576\nTempFolder=" + folder.Os("work") + "\n");
    chmod(settings.c_str(), 0600);
    ServerProcess server(folder.OsPath, {"--config", settings});
    std::smatch match;
    ASSERT_TRUE(server.WaitForLine(ListeningLine, match)) << server.Stdout << server.Stderr;
    const int mainPort = std::stoi(match[1]);

    // The file was read: the initial password is no longer the administrator's.
    EXPECT_THROW(LogIn(mainPort, "Admin", "Opening-Pw-41"), varnok4::EVARNOKEngineError);
    // LogIn would overwrite the pointer to the refused session, so that one is freed first.
    engine->DataEngine().FreeSession(session);
    session = nullptr;
    LogIn(mainPort, "Ann", "Ann-Pw-7");
    EXPECT_TRUE(session->IsLoggedIn());
    ASSERT_TRUE(server.WaitForLine(std::regex(" Information Login \\(user Ann, "), match));
    // The file is examined only after the program has ended and can no longer write it.
    ASSERT_EQ(server.Finish(SIGTERM), 0) << server.Stdout << server.Stderr;
    EXPECT_NE(server.Stdout.find("varnokserver: stopped"), std::string::npos) << server.Stdout;
    EXPECT_EQ(server.Stdout.find("Ann-Pw-7"), std::string::npos);
    EXPECT_EQ(server.Stderr, "");  // a file for its owner alone needs no warning

    struct stat info {};
    ASSERT_EQ(stat(folder.Os("main.scf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    QuietLog log;
    // This initial password matches nothing used before, so the Admin login below succeeds only if
    // the password came from the file.
    varnok4::TConfiguration saved(log, varnok4::DefaultServerConfigPassword, "not-this-one");
    saved.SetFileName(folder.Name("main.scf"));
    saved.Load();
    // Loading wrote no log records. The text after << is evaluated only when the check fails, so
    // front() is not called on an empty list.
    EXPECT_TRUE(log.Texts.empty()) << log.Texts.front();
    EXPECT_TRUE(saved.CheckLogin("Ann", "Ann-Pw-7"));
    EXPECT_TRUE(saved.CheckLogin("Admin", "Seed-Admin-Pw"));
    // The operator's temporary folder replaced the one the file kept, and was made.
    EXPECT_EQ(saved.GetSettings().TempFolder, varnok4::EnginePathFromOsPath(folder.Os("work/")));
    EXPECT_EQ(stat(folder.Os("work").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(VarnokServer, ABadCommandLineOrSettingsFileEndsItWithStatusTwo) {
    // Error needs to be only a part of what the program writes to standard error.
    struct Case {
        std::vector<std::string> Arguments;
        std::string Settings;  // written to server.ini when not empty
        std::string Error;
    };
    const std::vector<Case> cases = {
        {{"--config"}, "", "usage: varnokserver [--config FILE]"},
        {{"--password", "Opening-Pw-41"}, "", "usage: varnokserver [--config FILE]"},
        {{"--config", "missing.ini"}, "", "varnokserver: missing.ini: the file cannot be read"},
        {{"--config", "server.ini"}, "ServerName=x\nServerMainPort=70000\n",
         "varnokserver: server.ini:2: the value is not a port number from 0 to 65535"},
        {{"--config", "server.ini"}, "# fine\nAdminInitialPassword Opening-Pw-41\n",
         "varnokserver: server.ini:2: the line is not Name=Value"},
    };
    for (const Case& c : cases) {
        if (!c.Settings.empty()) WriteSettings(c.Settings);
        ServerProcess server(folder.OsPath, c.Arguments);
        // No signal is sent: the program has to end by itself, and Finish has then collected all
        // of its output.
        EXPECT_EQ(server.Finish(), 2) << c.Error;
        EXPECT_NE(server.Stderr.find(c.Error), std::string::npos) << server.Stderr;
        EXPECT_EQ(server.Stderr.find("Opening-Pw-41"), std::string::npos) << server.Stderr;
        EXPECT_EQ(server.Stdout, "");
    }
    // A start that was refused must not create a configuration file.
    EXPECT_FALSE(folder.Has("pelkar.scf"));
}

TEST_F(VarnokServer, APortInUseEndsTheSecondServerWithTheLogTextAndStatusOne) {
    const std::string settings = WriteSettings(LocalPorts);
    ServerProcess first(folder.OsPath, {"--config", settings});
    std::smatch match;
    ASSERT_TRUE(first.WaitForLine(ListeningLine, match)) << first.Stdout << first.Stderr;
    const std::string taken = match[1];

    // A folder of its own leaves the port as the one thing the two servers compete for.
    varnok4::testing::TempFolder other;
    other.Put("server.ini", "ServerMainAddress=127.0.0.1\nServerAdminAddress=127.0.0.1\n"
                              "ServerAdminPort=0\nServerMainPort=" + taken + "\n");
    ServerProcess second(other.OsPath, {"--config", "server.ini"});
    // Status 1 is a server that could not start, as opposed to 2 for a bad command line or
    // settings file.
    EXPECT_EQ(second.Finish(), 1) << second.Stdout << second.Stderr;
    EXPECT_NE(second.Stdout.find(" Error Internal error starting server ["), std::string::npos) << second.Stdout;
    EXPECT_NE(second.Stderr.find("varnokserver: the server did not start"), std::string::npos) << second.Stderr;
    EXPECT_EQ(second.Stdout.find("listening"), std::string::npos);
    // The failed rival must not have disturbed the first server, which still stops in good order.
    EXPECT_EQ(first.Finish(SIGINT), 0) << first.Stderr;
}

}  // namespace
}  // namespace varnokserver
