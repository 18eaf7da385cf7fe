// The body of the server program (varnokserver.cpp describes its command
// line, output and exit status), shared with programs that embed the server
// and answer its events, such as the server soak's.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/varnokserver/host_program.h"

#include "apps/varnokserver/host_log.h"
#include "apps/varnokserver/host_settings.h"
#include "gen4/components/engine_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/server/data_server.h"

namespace {

constexpr int ExitStopped = 0;
constexpr int ExitFailed = 1;
constexpr int ExitBadInput = 2;

int Usage() {
    std::fprintf(stderr, "usage: varnokserver [--config FILE]\n");
    return ExitBadInput;
}

// Reads and checks the settings file; false after printing why.
bool ReadSettingsFile(const std::string& path, varnokserver::THostSettings& settings) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        std::fprintf(stderr, "varnokserver: %s: the file cannot be read\n", path.c_str());
        return false;
    }
    const std::string contents = text.str();
    if (contents.size() > varnokserver::MaxSettingsFileSize) {
        std::fprintf(stderr, "varnokserver: %s: the file is larger than 1 MiB\n", path.c_str());
        return false;
    }
    varnokserver::THostSettingsError error;
    if (!varnokserver::ParseHostSettings(contents, settings, error)) {
        std::fprintf(stderr, "varnokserver: %s:%d: %s\n", path.c_str(), error.Line, error.Reason.c_str());
        return false;
    }
    const bool holdsSecret =
        settings.ServerEncryptionPassword || settings.ServerConfigPassword || settings.AdminInitialPassword;
    struct stat info {};
    if (holdsSecret && stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        std::fprintf(stderr, "varnokserver: warning: %s holds a password and other users may read it; "
                             "make it mode 0600\n", path.c_str());
    return true;
}

}  // namespace

namespace varnokserver {

int RunServerProgram(int argc, char** argv, const std::function<void(varnok4::TVARNOKEngine&)>& prepare) {
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--config" && i + 1 < argc && configPath.empty()) {
            configPath = argv[++i];
            if (configPath.empty()) return Usage();
        } else {
            return Usage();
        }
    }
    varnokserver::THostSettings settings;
    if (!configPath.empty() && !ReadSettingsFile(configPath, settings)) return ExitBadInput;

    // The stop signals are taken by the main thread alone: blocked before any
    // thread starts, so every server thread inherits the block.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A reader of the output that goes away must not end the server.
    signal(SIGPIPE, SIG_IGN);

    varnokserver::THostLog log(stdout);
    auto engine = platform::CreateComponent<varnok4::TVARNOKEngine>();
    log.Install(*engine);
    if (prepare) prepare(*engine);
    try {
        varnokserver::ApplyHostSettings(settings, *engine);
        engine->SetActive(true);
        varnokserver::ApplyHostTempFolder(settings, *engine);
    } catch (const std::exception& e) {
        // The server's own log line for the failure is printed already.
        std::fprintf(stderr, "varnokserver: the server did not start: %s\n", e.what());
        try {
            engine->SetActive(false);
        } catch (const std::exception& stop) {
            std::fprintf(stderr, "varnokserver: %s\n", stop.what());
        }
        return ExitFailed;
    }
    auto* server = dynamic_cast<varnok4::TDataServerObject*>(engine->DataEngine().Server());
    if (server == nullptr) {
        std::fprintf(stderr, "varnokserver: the engine made no database server\n");
        return ExitFailed;
    }
    std::printf("varnokserver: listening on main port %d and admin port %d\n", server->MainPort(),
                server->AdminPort());
    std::fflush(stdout);

    int received = 0;
    while (sigwait(&stops, &received) != 0) {
    }
    try {
        engine->SetActive(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnokserver: the server did not stop cleanly: %s\n", e.what());
        return ExitFailed;
    }
    engine.reset();
    std::printf("varnokserver: stopped\n");
    std::fflush(stdout);
    return ExitStopped;
}

}  // namespace varnokserver
