// A remote session's server played from canned replies, for the remote cursor
// tests: each request is kept with its code and fields, and each wait takes the
// next reply (its code and fields, laid out as a decoded message) in turn.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/tables/session.h"

namespace varnok4_test {

using Bytes = std::vector<uint8_t>;

struct CannedReply {
    uint16_t Code = 0;           // 0 success, 11284 a callback, else an error
    uint16_t CallbackKind = 0;   // with 11284
    // Plain field contents without length prefixes; WaitForReply adds those when it lays the reply
    // out.
    std::vector<Bytes> Fields{};
};

struct SentRequest {
    uint16_t Code = 0;
    std::vector<Bytes> Fields;
};

struct SentAnswer {
    varnok4::TServerCallbackKind Kind = varnok4::cbPassword;
    varnok4::TCallbackAnswer Answer;
};

struct CannedServerScript {
    bool Connected = true;
    int64_t ServerVersion = 42600;
    std::deque<CannedReply> Replies;
    std::vector<SentRequest> Sent;
    std::vector<SentAnswer> Answers;  // callback answers, in order
    // Counted down before Replies is looked at, so a cut wait uses up no reply: with 1, the first
    // wait raises and the next one takes the front reply.
    int LoseConnectionOnWait = 0;  // waits that find the connection cut
    int Reconnects = 0;
    varnok4::TDataEngine* Engine = nullptr;
};

// Returns a reference to the pointer so that a scope can set and clear it; the factory is a plain
// function and has no other way to reach the script.
inline CannedServerScript*& CurrentCannedScript() {
    static CannedServerScript* script = nullptr;
    return script;
}

class CannedServer : public varnok4::TRemoteSession {
public:
    // Keeps only a reference, so the script must outlive the server.
    explicit CannedServer(CannedServerScript& script) : Script(script) {}

    bool IsConnected() const override { return Script.Connected; }
    bool IsLoggedIn() const override { return Script.Connected; }
    int64_t GetServerVersion() const override { return Script.ServerVersion; }
    void Connect() override { Script.Connected = true; }
    void Login() override {}
    void Logout() override {}
    void Disconnect() override { Script.Connected = false; }
    void Reconnect() override {
        ++Script.Reconnects;
        Script.Connected = true;
    }
    void SendSessionParams() override {}
    void SetRequestCode(uint16_t code) override { Code = code; }
    uint16_t GetRequestCode() const override { return Code; }
    // The code is copied at this point, so a later SetRequestCode affects the next request and not
    // the one being built.
    void BeginRequest() override { Building = {Code, {}}; }
    void WriteRequestField(std::span<const uint8_t> data) override { Building.Fields.emplace_back(data.begin(), data.end()); }
    void FinishRequest() override {}
    void SendRequest() override { Script.Sent.push_back(Building); }
    void WaitForReply(uint16_t& kind) override {
        // Cleared first, so the caller's variable holds no stale callback kind when the wait
        // raises.
        kind = 0;
        if (Script.LoseConnectionOnWait > 0) {
            --Script.LoseConnectionOnWait;
            Script.Connected = false;
            Script.Engine->RaiseEngineError(varnok4::VARNOK_REMOTECOMMLOST);
        }
        // Running out of replies raises the same error as a cut connection but leaves Connected
        // true and the countdown alone.
        if (Script.Replies.empty()) Script.Engine->RaiseEngineError(varnok4::VARNOK_REMOTECOMMLOST);
        Current = std::move(Script.Replies.front());
        Script.Replies.pop_front();
        // Fields start at offset 27, after a zeroed header. Each is a 4-byte little-endian length
        // and then its bytes, so a single 3-byte field gives a Reply of 27 + 4 + 3 = 34 bytes.
        Reply.assign(27, 0);
        for (const Bytes& field : Current.Fields) {
            uint8_t length[4];
            varnok4::PutUInt32LE(length, uint32_t(field.size()));
            Reply.insert(Reply.end(), length, length + 4);
            Reply.insert(Reply.end(), field.begin(), field.end());
        }
        Position = 27;
        // An error code does not raise here; the caller sees it through GetReplyCode and may then
        // call RaiseReplyError.
        if (Current.Code == varnok4::VARNOK_REMOTECALLBACK) kind = Current.CallbackKind;
    }
    // The callback kind is dropped, so a callback reply shows here only as its code.
    void SendAndWait() override {
        SendRequest();
        uint16_t kind = 0;
        WaitForReply(kind);
    }
    void AnswerCallback(varnok4::TServerCallbackKind kind,
                        const std::function<varnok4::TCallbackAnswer()>& ask) override {
        // Runs ask at once and stores its result; if ask throws, nothing is recorded.
        Script.Answers.push_back({kind, ask()});
    }
    uint16_t GetReplyCode() const override { return Current.Code; }
    std::span<const uint8_t> GetReplyBuffer() const override { return Reply; }
    uint32_t ReadReplyField(std::span<uint8_t> buffer) override {
        if (Reply.size() - Position < 4) Script.Engine->RaiseEngineError(varnok4::VARNOK_UNCOMPRESS);
        const uint32_t length = varnok4::GetUInt32LE(Reply.data() + Position);
        // The check above guarantees 4 bytes for the prefix, so taking off 4 cannot wrap. With 34
        // bytes and Position 27, 7 remain and a length of 3 just fits. A refused field leaves
        // Position unchanged.
        if (length > Reply.size() - Position - 4 || length > buffer.size())
            Script.Engine->RaiseEngineError(varnok4::VARNOK_UNCOMPRESS);
        std::copy_n(Reply.begin() + std::ptrdiff_t(Position + 4), length, buffer.begin());
        Position += 4 + length;
        return length;
    }
    [[noreturn]] void RaiseReplyError() override {
        Script.Engine->RaiseEngineError(Current.Code, {.RemoteAddress = "server"});
    }
    void ResizeRequestBuffer(uint32_t, bool) override {}
    void ResizeReplyBuffer(uint32_t, bool) override {}

private:
    CannedServerScript& Script;
    uint16_t Code = 0;
    SentRequest Building;
    CannedReply Current;
    Bytes Reply;
    // Offset in Reply of the next field's length prefix; each wait resets it.
    size_t Position = 27;
};

inline std::unique_ptr<varnok4::TRemoteSession> MakeCannedServer(varnok4::TDataSession&) {
    // Needs a live CannedServerScope, since the pointer is null outside one. Sessions created in
    // the same scope share its script.
    return std::make_unique<CannedServer>(*CurrentCannedScript());
}

// Remote sessions whose remote side is first needed in the scope get the canned server.
class CannedServerScope {
public:
    // The engine raises the server's errors; set it before the first request.
    CannedServerScope() : Previous(varnok4::RegisterRemoteSessionFactory(MakeCannedServer)) {
        CurrentCannedScript() = &Script;
    }
    ~CannedServerScope() {
        varnok4::RegisterRemoteSessionFactory(Previous);
        CurrentCannedScript() = nullptr;
    }
    // A copy would restore the factory a second time and clear the pointer while the other scope
    // was still in use.
    CannedServerScope(const CannedServerScope&) = delete;
    CannedServerScope& operator=(const CannedServerScope&) = delete;

    CannedServerScript Script;

private:
    varnok4::TRemoteSessionFactory Previous;
};

}  // namespace varnok4_test
