// A small server for the remote client's tests: it speaks the handshake, login,
// session parameters, ping and logout, answers every other request with a
// scripted reply, and can cut the connection or stall on the request it is told to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/server/wire_messages.h"
#include "gen4/server/wire_transfer.h"
#include "gen4/support/md5.h"
#include "platform/sockets.h"

namespace varnok4_test {

using namespace varnok4;

// What the server saw and what it is told to do; shared by its connections.
struct FrameScript {
    std::mutex Lock;
    std::condition_variable Changed;

    // Seen.
    std::vector<uint16_t> Codes;  // every request code, in order
    std::vector<TConnectRequest> Connects;
    std::vector<TReconnectRequest> Reconnects;
    std::vector<TLoginCredentials> Logins;
    std::vector<TSessionParams> Params;

    // Told.
    std::string User = "ann";
    std::string Password = "secret";
    uint16_t ConnectResult = 0;   // non-zero: the connect is refused with it
    uint16_t LoginResult = 0;     // non-zero: every login gets it (else checked)
    bool ForgetSessions = false;  // reconnects get 11280
    uint16_t CutOn = 0xFFFF;      // the next request with this code: connection cut, no reply
    uint16_t StallOn = 0xFFFF;    // the next request with this code: no reply for StallMs
    int StallMs = 0;
    // Callbacks a request with the code sends before its reply, and the answers.
    std::map<uint16_t, std::vector<TCallbackMessage>> Callbacks;
    std::vector<TCallbackAnswer> Answers;
    uint32_t ReplyBytes = 4;      // size of the one field of a scripted reply
    uint16_t ErrorOn = 0xFFFF;    // requests with this code fail with ErrorCode and Error
    uint16_t ErrorCode = 0;
    TErrorInfo Error{};

    size_t Count(uint16_t code) {
        std::lock_guard<std::mutex> guard(Lock);
        size_t n = 0;
        for (uint16_t c : Codes) n += c == code;
        return n;
    }
    // Waits until `code` was seen `n` times; false after `ms`.
    bool WaitFor(uint16_t code, size_t n, int ms) {
        std::unique_lock<std::mutex> guard(Lock);
        return Changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            size_t seen = 0;
            for (uint16_t c : Codes) seen += c == code;
            return seen >= n;
        });
    }
};

class FrameConnection : public platform::TServerClientThread {
public:
    FrameConnection(TDataEngine& engine, FrameScript& script, const std::string& cipherPassword)
        : Engine(engine), Script(script) {
        TMD5Digest digest;
        MD5DigestOfText(cipherPassword, digest);
        Cipher = Engine.CryptoInit(digest);
    }

protected:
    void ClientExecute() override {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        TMessageReader reader(Engine);
        bool first = true;
        while (!Terminated() && ClientSocket().Connected()) {
            const TReceiveResult received = ReceiveFrame(
                ClientSocket(), reader, {100, MaxFrameAfterLogin, Engine.EngineSignatureDigest()});
            if (received == rrTimedOut) continue;
            if (received != rrReceived) return;
            if (!reader.Decode(MessageCipher(first, Encrypted, Cipher), MaxFrameAfterLogin)) return;
            first = false;
            if (!Serve(reader)) return;
        }
    }

private:
    TMessageWriter Start(uint16_t code) {
        TMessageWriter writer(Engine);
        writer.SetCode(code);
        writer.Begin();
        return writer;
    }
    bool Send(TMessageWriter& writer, bool handshake = false) {
        writer.Finish({.Cipher = MessageCipher(handshake, Encrypted, Cipher)});
        return SendMessage(ClientSocket(), writer.Message());
    }

    // False ends the connection.
    bool Serve(TMessageReader& reader) {
        const uint16_t code = reader.Code();
        std::unique_lock<std::mutex> guard(Script.Lock);
        Script.Codes.push_back(code);
        Script.Changed.notify_all();
        if (code == Script.CutOn) {
            Script.CutOn = 0xFFFF;
            ClientSocket().Shutdown();
            return false;
        }
        int stall = 0;
        if (code == Script.StallOn) {
            Script.StallOn = 0xFFFF;
            stall = Script.StallMs;
        }
        switch (code) {
        case REQUEST_CONNECTPARAMS: {
            const TConnectRequest request = ReadConnectRequest(reader);
            Script.Connects.push_back(request);
            Encrypted = request.Encrypted;
            TMessageWriter reply = Start(Script.ConnectResult);
            if (Script.ConnectResult == 0) WriteConnectReply(reply, {.SessionID = 77}, request.ClientVersion);
            guard.unlock();
            return Send(reply, true);
        }
        case REQUEST_RECONNECT: {
            const TReconnectRequest request = ReadReconnectRequest(reader);
            Script.Reconnects.push_back(request);
            Encrypted = request.Encrypted;
            TMessageWriter reply = Start(Script.ForgetSessions ? VARNOK_REMOTECONNECT : 0);
            guard.unlock();
            return Send(reply, true);
        }
        case REQUEST_LOGIN: {
            TLoginCredentials credentials;
            const bool valid = ReadLoginRequest(reader, Engine, Cipher, credentials);
            Script.Logins.push_back(credentials);
            uint16_t result = Script.LoginResult;
            if (result == 0 && (!valid || credentials.UserName != Script.User ||
                                credentials.Password != Script.Password))
                result = VARNOK_REMOTEINVLOGIN;
            TMessageWriter reply = Start(result);
            guard.unlock();
            return Send(reply);
        }
        case REQUEST_SESSIONPARAMS: {
            Script.Params.push_back(ReadSessionParams(reader));
            TMessageWriter reply = Start(0);
            guard.unlock();
            return Send(reply);
        }
        case REQUEST_PING:
            return true;
        case REQUEST_LOGOUT:
            return false;
        default:
            break;
        }
        const std::vector<TCallbackMessage> callbacks = Script.Callbacks[code];
        const uint32_t replyBytes = Script.ReplyBytes;
        if (code == Script.ErrorOn) {
            TMessageWriter failure = Start(Script.ErrorCode);
            WriteErrorBody(failure, Script.Error, WireVersion);
            guard.unlock();
            return Send(failure);
        }
        guard.unlock();
        if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
        for (const TCallbackMessage& callback : callbacks) {
            TMessageWriter message = Start(VARNOK_REMOTECALLBACK);
            WriteCallbackMessage(message, callback, WireVersion);
            if (!Send(message)) return false;
            if (!CallbackExpectsAnswer(callback.Kind)) continue;
            // Requests the client makes while it answers are served on the way.
            for (;;) {
                TMessageReader answer(Engine);
                TReceiveResult received = rrTimedOut;
                while (received == rrTimedOut && !Terminated())
                    received = ReceiveFrame(ClientSocket(), answer,
                                            {100, MaxFrameAfterLogin, Engine.EngineSignatureDigest()});
                if (received != rrReceived ||
                    !answer.Decode(MessageCipher(false, Encrypted, Cipher), MaxFrameAfterLogin))
                    return false;
                if (answer.Code() != REQUEST_CALLBACKRESPONSE) {
                    if (!Serve(answer)) return false;
                    continue;
                }
                std::lock_guard<std::mutex> again(Script.Lock);
                Script.Codes.push_back(answer.Code());
                Script.Answers.push_back(ReadCallbackAnswer(answer, callback.Kind));
                Script.Changed.notify_all();
                break;
            }
        }
        // The reply: one field of `replyBytes`, the request's code in its first bytes.
        TMessageWriter reply = Start(0);
        std::vector<uint8_t> field(replyBytes, 0x5A);
        if (field.size() >= 2) {
            field[0] = uint8_t(code);
            field[1] = uint8_t(code >> 8);
        }
        reply.WriteField(field);
        return Send(reply);
    }

    TDataEngine& Engine;
    FrameScript& Script;
    TCipherContext Cipher;
    bool Encrypted = false;
};

// The listener: one `FrameConnection` per connection, on a free port of 127.0.0.1.
class FrameServer {
public:
    explicit FrameServer(TDataEngine& engine, std::string cipherPassword = "mirtopaxund") {
        Factory = [this, &engine, cipherPassword] {
            return std::make_unique<FrameConnection>(engine, Script, cipherPassword);
        };
        Listener.Open("127.0.0.1", 0, 0, Factory);
        BoundPort = Listener.LocalPort();
    }
    ~FrameServer() { Listener.Close(); }
    int Port() const { return BoundPort; }
    // Ends every connection (a restarted server forgets its sessions).
    void Restart() {
        Listener.Close();
        Script.ForgetSessions = true;
        Listener.Open("127.0.0.1", BoundPort, 0, Factory);
    }

    FrameScript Script;
    platform::TServerSocket::TThreadFactory Factory;
    platform::TServerSocket Listener;
    int BoundPort = 0;
};

}  // namespace varnok4_test
