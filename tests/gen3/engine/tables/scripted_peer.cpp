// The scripted database server of the remote client's tests.
#include "gen3/engine/tables/scripted_peer.h"

#include <chrono>

namespace varnok3::testing {

// Builds the steps of a script and plays them to the clients that connect. Each connection has its
// own thread running Serve(), and all of them draw on one queue, so steps go out in the order
// requests arrive, whichever connection they come from. Lock guards the queue and the records, and
// is not held while a reply is sent. Mismatches are collected as text and do not fail a test by
// themselves; the test has to ask for them.
TScriptStep ConnectStep(uint32_t sessionHandle, std::optional<int64_t> version) {
    TFieldWriter reply;
    reply.U32(sessionHandle);
    if (version) reply.I64(*version);
    return TScriptStep::Expect(82).Reply(0, reply.Payload);
}

// The same reply as for a first connection, expected under request code 0.
TScriptStep ReconnectStep(uint32_t sessionHandle, std::optional<int64_t> version) {
    TScriptStep step = ConnectStep(sessionHandle, version);
    step.Code = 0;
    return step;
}

TScriptStep ReplyStep(uint16_t code, TBytes replyFields, uint16_t replyCode) {
    return TScriptStep::Expect(code).Reply(replyCode, std::move(replyFields));
}

TScriptStep ErrorStep(uint16_t code, uint16_t errorCode, TFieldWriter texts) {
    return TScriptStep::Expect(code).Reply(errorCode, std::move(texts.Payload));
}

class TScriptedPeer::TConnection final : public platform::TServerClientThread {
public:
    explicit TConnection(TScriptedPeer& peer) : Peer(peer) {}

protected:
    void ClientExecute() override {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        Peer.Serve(ClientSocket());
    }

private:
    TScriptedPeer& Peer;
};

TScriptedPeer::TScriptedPeer(bool compressed) : Compressed(compressed) {
    // Port 0 lets the system pick a free port, which Port() then reports.
    Listener.Open("127.0.0.1", 0, 0, [this] { return std::make_unique<TConnection>(*this); });
}

TScriptedPeer::~TScriptedPeer() { Stop(); }

void TScriptedPeer::Stop() {
    {
        // Set under the lock so that a stalled reply cannot miss it between testing the flag and
        // going to sleep. The wake-up comes before Close(), or that thread could sit out its 30
        // seconds.
        std::lock_guard<std::mutex> guard(Lock);
        Stopping = true;
    }
    Released.notify_all();
    Listener.Close();
}

void TScriptedPeer::Add(TScriptStep step) {
    std::lock_guard<std::mutex> guard(Lock);
    Steps.push_back(std::move(step));
}

std::vector<TPeerMessage> TScriptedPeer::Received() const {
    // Returns a copy, so a test can look at it while connections are still adding to the list.
    std::lock_guard<std::mutex> guard(Lock);
    return Messages;
}

std::vector<std::string> TScriptedPeer::Mismatches() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Problems;
}

size_t TScriptedPeer::StepsLeft() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Steps.size();
}

int TScriptedPeer::Connections() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Accepted;
}

void TScriptedPeer::Serve(platform::TSocketConnection& socket) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        ++Accepted;
    }
    for (;;) {
        TPeerMessage message;
        try {
            if (!ReadMessage(socket, Compressed, message)) return;
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> guard(Lock);
            Problems.push_back(error.what());
            return;
        }
        TScriptStep step;
        {
            std::lock_guard<std::mutex> guard(Lock);
            // Recorded before the script is consulted, so unexpected requests show up in
            // Received() too.
            Messages.push_back(message);
            if (Steps.empty()) {
                Problems.push_back("request " + std::to_string(message.Code) + " beyond the script");
                return;
            }
            // The step is used up even when the code turns out to be wrong.
            step = std::move(Steps.front());
            Steps.pop_front();
            if (step.Code != message.Code) {
                Problems.push_back("expected request " + std::to_string(step.Code) + ", got " +
                                   std::to_string(message.Code));
                return;
            }
            // Unlike a wrong code, a differing payload is only noted, and the client still gets
            // its reply.
            if (step.Payload && *step.Payload != message.Plain)
                Problems.push_back("request " + std::to_string(message.Code) + ": payload differs");
        }
        if (step.Drop) return;
        if (step.NoReply) continue;
        if (step.Raw) {
            if (!SendAll(socket, step.Raw->data(), step.Raw->size())) return;
            continue;
        }
        const bool compress = Compressed && !IsHandshakeCode(message.Code);
        for (size_t i = 0; i < step.Replies.size(); ++i) {
            const TBytes frame = Frame(step.Replies[i].Code, step.Replies[i].Payload, compress);
            // Only the first reply can be cut or stalled, and a cut wins when both are set. A
            // length beyond the frame sends the whole frame.
            if (i == 0 && (step.CutAfter >= 0 || step.StallAfter >= 0)) {
                const size_t part = size_t(step.CutAfter >= 0 ? step.CutAfter : step.StallAfter);
                SendAll(socket, frame.data(), std::min(part, frame.size()));
                if (step.CutAfter >= 0) return;
                std::unique_lock<std::mutex> guard(Lock);
                // Waiting gives up the lock, so other connections and the test's queries go on
                // meanwhile.
                Released.wait_for(guard, std::chrono::seconds(30), [&] { return Stopping || !socket.Connected(); });
                return;
            }
            if (!SendAll(socket, frame.data(), frame.size())) return;
        }
    }
}

}  // namespace varnok3::testing
