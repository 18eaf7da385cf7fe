// varnokserver: the database server as a program of its own.
//
//   varnokserver [--config FILE]
//
// Reads the settings file (host_settings.h) when one is named, activates an
// engine component as a server and prints
//   varnokserver: listening on main port P and admin port Q
// once both listeners accept connections. Every log record of the server is
// printed as a line, and the latest 10,000 are kept for administrators.
// SIGTERM or SIGINT stops the server: the listeners close, the configuration is
// saved and every session is freed. Secrets are taken from the file only, never
// from the command line, and never printed.
//
// Exit status: 0 after a stop by signal, 1 when the server cannot start or
// stop (a listener's address in use, say), 2 for a bad command line or
// settings file.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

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

int main(int argc, char** argv) {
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
    try {
        varnokserver::ApplyHostSettings(settings, *engine);
        engine->SetActive(true);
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
