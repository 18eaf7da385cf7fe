// What the generation-3 reply fuzz targets share: a server peer on 127.0.0.1
// that lives for the whole run and serves each connection with the target's own
// routine, the input handed to that routine under a lock, the remote session
// aimed at it, the open reply of a real local table, and the rule for what the
// client may raise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/peer_wire.h"
#include "gen3/engine/tables/remote_state_fields.h"
#include "gen3/support/engine_exception.h"
#include "platform/sockets.h"

namespace varnok_fuzz {

using varnok3::testing::TBytes;

[[noreturn]] inline void Finding(const char* target, const char* what) {
    std::fprintf(stderr, "%s finding: %s\n", target, what);
    std::abort();
}

// A value the fuzz loop sets before each run and the peer's threads read.
template <class T>
class TShared {
public:
    void Set(T value) {
        std::lock_guard<std::mutex> guard(Lock);
        Value = std::move(value);
    }
    T Get() {
        std::lock_guard<std::mutex> guard(Lock);
        return Value;
    }

private:
    std::mutex Lock;
    T Value{};
};

// The listener, made once the engine runs; each connection runs `serve` on its
// socket in a thread of its own.
class TGen3Peer {
public:
    using TServe = std::function<void(platform::TSocketConnection& socket)>;
    explicit TGen3Peer(TServe serve) : Serve(std::move(serve)) {
        varnok3::StartEngine();
        Listener.Open("127.0.0.1", 0, 0, [this] { return std::make_unique<TConnection>(Serve); });
    }
    TGen3Peer(const TGen3Peer&) = delete;
    TGen3Peer& operator=(const TGen3Peer&) = delete;
    int Port() const { return Listener.LocalPort(); }

private:
    class TConnection final : public platform::TServerClientThread {
    public:
        explicit TConnection(const TServe& serve) : Serve(serve) {}

    protected:
        void ClientExecute() override {
            platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
            Serve(ClientSocket());
        }

    private:
        const TServe& Serve;
    };

    const TServe Serve;
    platform::TServerSocket Listener;
};

// Sends one uncompressed reply; false when the connection has ended.
inline bool SendReply(platform::TSocketConnection& socket, uint16_t code, const TBytes& payload) {
    const TBytes frame = varnok3::testing::Frame(code, payload, false);
    return varnok3::testing::SendAll(socket, frame.data(), frame.size());
}

// A remote session on the peer (rtLAN unless `lan` is false), waiting at most a
// second for each part of a reply.
inline void AimAtPeer(varnok3::TDataSession& session, const TGen3Peer& peer, bool lan = true) {
    session.SetSessionType(true);
    session.SetRemoteLAN(lan);
    session.Remote().RemotePort = peer.Port();
    session.Remote().RemoteTimeout = 1;
}

// The open reply a server sends for a local cursor's table and position.
inline TBytes OpenReplyOf(varnok3::TDataCursor& local) {
    varnok3::testing::TFieldWriter open;
    varnok3::testing::WriteRemoteTableState(open, *local.GetTable(), true);
    varnok3::testing::TServingCursors::WriteCursorState(local, open);
    open.U8(local.GetActiveIndex());
    return open.Payload;
}

// Runs the client's side of one input. Engine errors of a broken frame
// (11276), of a malformed reply (15002) and those `accepted` names pass;
// anything else is a finding.
inline void RunClient(const char* target, const std::function<void()>& run,
                      const std::function<bool(uint16_t code)>& accepted = nullptr) {
    try {
        run();
    } catch (const varnok3::EVARNOKEngineError& error) {
        if (error.ErrorCode != 11276 && error.ErrorCode != 15002 && !(accepted && accepted(error.ErrorCode)))
            Finding(target, "an unexpected engine error");
    } catch (...) {
        Finding(target, "an exception other than an engine error");
    }
}

}  // namespace varnok_fuzz
