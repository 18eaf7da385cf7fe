// A database server in the benchmark's own process, for the remote benchmarks:
// its main port on 127.0.0.1 chosen by the system, its configuration file in
// `folder`, and remote sessions made by the real client.
#pragma once

#include <memory>
#include <string>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/server/data_server.h"
#include "gen4/server/remote_session.h"

namespace varnok_bench {

// The engine is made a server engine and activated (table limits and locks
// come with the activation) without a server object of its own: the one
// returned serves instead.
inline std::unique_ptr<varnok4::TDataServerObject> StartInProcessServer(varnok4::TDataEngine& engine,
                                                                       const std::string& folder) {
    struct IdleServer : varnok4::TDataServer {
        void StartAdminServer() override {}
        void StartMainServer() override {}
    };
    engine.SetIsServer(true);
    const auto previous = varnok4::RegisterDataServerFactory(
        [](varnok4::TDataEngine&, const varnok4::TDataServerSettings&) -> std::unique_ptr<varnok4::TDataServer> {
            return std::make_unique<IdleServer>();
        });
    engine.Activate(varnok4::DefaultLockFileName);
    varnok4::RegisterDataServerFactory(previous);
    varnok4::RegisterRemoteClient();
    varnok4::TDataServerSettings settings;
    settings.ServerMainAddress = "127.0.0.1";
    settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerMainPort = 0;
    settings.ServerAdminPort = 0;
    settings.ServerConfigFileName = folder + "/server";
    auto server = std::make_unique<varnok4::TDataServerObject>(engine, settings);
    server->StartMainServer();
    return server;
}

}  // namespace varnok_bench
