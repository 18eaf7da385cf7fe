// The registration point through which the server subsystem supplies the server.
#include "gen4/engine/server_services.h"

#include <atomic>

#include "platform/exceptions.h"

namespace varnok4 {

namespace {
std::atomic<TDataServerFactory> ServerFactory{nullptr};
}  // namespace

TDataServerFactory RegisterDataServerFactory(TDataServerFactory factory) {
    return ServerFactory.exchange(factory);
}

std::unique_ptr<TDataServer> CreateDataServer(const TDataServerSettings& settings) {
    TDataServerFactory factory = ServerFactory.load();
    if (!factory) throw platform::EDatabaseError("The database server is not available");
    return factory(settings);
}

}  // namespace varnok4
