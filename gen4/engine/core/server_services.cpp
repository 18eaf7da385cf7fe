// The registration points through which the server subsystem supplies the server
// and the remote client supplies the remote side of sessions.
#include "gen4/engine/core/server_services.h"

#include <atomic>

#include "platform/exceptions.h"

namespace varnok4 {

namespace {
// Keeps one process-wide factory for servers and one for remote sessions, both null until
// registered. Registering swaps the pointer atomically and hands back the previous one, which lets
// a caller restore it later.
std::atomic<TDataServerFactory> ServerFactory{nullptr};
std::atomic<TRemoteSessionFactory> RemoteFactory{nullptr};
}  // namespace

TDataServerFactory RegisterDataServerFactory(TDataServerFactory factory) {
    return ServerFactory.exchange(factory);
}

std::unique_ptr<TDataServer> CreateDataServer(TDataEngine& engine, const TDataServerSettings& settings) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces the factory in between.
    TDataServerFactory factory = ServerFactory.load();
    if (!factory) throw platform::EDatabaseError("The database server is not available");
    return factory(engine, settings);
}

TRemoteSessionFactory RegisterRemoteSessionFactory(TRemoteSessionFactory factory) {
    return RemoteFactory.exchange(factory);
}

// The default for a remote side without callback support raises without running the callable, so
// nobody is asked for an answer that cannot be sent.
void TRemoteSession::AnswerCallback(TServerCallbackKind, const std::function<TCallbackAnswer()>&) {
    throw platform::EDatabaseError("The remote client cannot answer callbacks");
}

std::unique_ptr<TRemoteSession> CreateRemoteSession(TDataSession& session) {
    TRemoteSessionFactory factory = RemoteFactory.load();
    if (!factory) throw platform::EDatabaseError("The remote client is not available");
    return factory(session);
}

}  // namespace varnok4
