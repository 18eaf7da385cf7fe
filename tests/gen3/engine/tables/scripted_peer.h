// A scripted database server for the remote client's tests: it listens on
// 127.0.0.1, takes the requests of every connection in the order of one script,
// checks each against the step it meets (code, and the inflated payload when the
// step names one), records what it received, and answers with the step's
// replies, compressed unless the session is rtLAN (never during the handshake).
//
// A step can also drop the connection instead of answering, cut a reply after a
// number of bytes and drop, stall after a number of bytes (the connection stays
// open), or send raw bytes of its own as the reply. A request that meets no
// step, or the wrong one, is recorded as a mismatch and the connection dropped.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/peer_wire.h"
#include "gen3/support/engine_exception.h"
#include "platform/sockets.h"

namespace varnok3::testing {

struct TScriptStep {
    uint16_t Code = 0;                  // the request expected
    std::optional<TBytes> Payload;      // its plain payload, when it is checked
    std::vector<TScriptReply> Replies;  // sent in order (callbacks, then the result)
    bool NoReply = false;               // the request expects none (logout)
    bool Drop = false;                  // drop the connection instead of answering
    int32_t CutAfter = -1;              // send this many bytes of the first reply, then drop
    int32_t StallAfter = -1;            // send this many bytes of the first reply, then wait
    std::optional<TBytes> Raw;          // sent as it stands in place of the replies

    static TScriptStep Expect(uint16_t code) {
        TScriptStep step;
        step.Code = code;
        return step;
    }
    TScriptStep& WithPayload(TBytes payload) {
        Payload = std::move(payload);
        return *this;
    }
    TScriptStep& Reply(uint16_t code, TBytes payload = {}) {
        Replies.push_back({code, std::move(payload)});
        return *this;
    }
    TScriptStep& Silent() {
        NoReply = true;
        return *this;
    }
    TScriptStep& DropConnection() {
        Drop = true;
        return *this;
    }
    TScriptStep& RawReply(TBytes bytes) {
        Raw = std::move(bytes);
        return *this;
    }
};

// Common steps.
TScriptStep ConnectStep(uint32_t sessionHandle, std::optional<int64_t> version);
TScriptStep ReconnectStep(uint32_t sessionHandle, std::optional<int64_t> version = 31100);
TScriptStep ReplyStep(uint16_t code, TBytes replyFields = {}, uint16_t replyCode = 0);
TScriptStep ErrorStep(uint16_t code, uint16_t errorCode, TFieldWriter texts);

// The engine error a call raises; a test failure when it raises none.
template <typename F>
EVARNOKEngineError EngineFailure(F call) {
    try {
        call();
    } catch (const EVARNOKEngineError& error) {
        return error;
    }
    ADD_FAILURE() << "no engine error";
    return EVARNOKEngineError(0);
}

// A remote session on a server of 127.0.0.1, connected and logged in as ann
// (password "pw"); rtLAN unless `lan` is false; a remote time-out of 1 second.
inline std::unique_ptr<TDataSession> LoggedInSession(int port, bool lan = true) {
    auto session = std::make_unique<TDataSession>(0);
    session->SetSessionType(true);
    session->SetRemoteLAN(lan);
    session->Remote().RemotePort = port;
    session->Remote().RemoteTimeout = 1;
    session->Connect();
    session->Remote().RemoteUser = "ann";
    session->SetRemotePassword("pw");
    session->Login();
    return session;
}

class TScriptedPeer {
public:
    // `compressed`: the session is not rtLAN.
    explicit TScriptedPeer(bool compressed);
    ~TScriptedPeer();
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;

    int Port() const { return Listener.LocalPort(); }
    void Add(TScriptStep step);
    // Every request received, in order, and the mismatches met.
    std::vector<TPeerMessage> Received() const;
    std::vector<std::string> Mismatches() const;
    // Steps not reached yet.
    size_t StepsLeft() const;
    // Connections accepted so far.
    int Connections() const;
    // Ends stalled replies and closes every connection.
    void Stop();

private:
    class TConnection;
    void Serve(platform::TSocketConnection& socket);

    const bool Compressed;
    mutable std::mutex Lock;
    std::condition_variable Released;
    std::deque<TScriptStep> Steps;
    std::vector<TPeerMessage> Messages;
    std::vector<std::string> Problems;
    int Accepted = 0;
    bool Stopping = false;
    platform::TServerSocket Listener;
};

}  // namespace varnok3::testing
