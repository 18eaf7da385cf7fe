// An in-process server on free ports with its log records kept, and a client
// that speaks raw frames to it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/server_log.h"
#include "gen4/server/wire_messages.h"
#include "gen4/server/wire_transfer.h"
#include "gen4/support/os_test_support.h"
#include "platform/sockets.h"

namespace varnok4_test {

// Shuts down, in both directions, the client end of every connection of this
// process to `port` (the server's own ends have it as their local port, not
// as their peer's). Answers how many were cut.
inline int CutConnectionsTo(int port) {
    int cut = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) != port) continue;
        ::shutdown(fd, SHUT_RDWR);
        ++cut;
    }
    return cut;
}

// How long a test waits for the server: for a reply, a close, or a state it
// polls for. A reply to a large request takes a few seconds under the
// sanitizers on a machine busy with other builds; one that never comes fails
// all the same, only later.
constexpr uint32_t ServerWaitMs = 30000;

// Talks to a server one frame at a time.
class FrameClient {
public:
    FrameClient(varnok4::TDataEngine& engine, int port) : Engine(engine) {
        Socket.Address = "127.0.0.1";
        Socket.Port = port;
        Socket.Open();
    }

    // Sends a plain request with the fields `fill` writes.
    bool Send(uint16_t code, const std::function<void(varnok4::TMessageWriter&)>& fill = {}) {
        varnok4::TMessageWriter writer(Engine);
        writer.SetCode(code);
        writer.Begin();
        if (fill) fill(writer);
        writer.Finish({.Cipher = Cipher});
        return varnok4::SendMessage(Socket, writer.Message());
    }
    bool SendRaw(const std::vector<uint8_t>& bytes) { return varnok4::SendMessage(Socket, bytes); }

    // The next reply, decoded; false when none came within the time.
    bool Receive(uint32_t timeoutMs = ServerWaitMs) {
        Reply = std::make_unique<varnok4::TMessageReader>(Engine);
        const varnok4::TReceiveLimits limits{timeoutMs, varnok4::MaxFrameAfterLogin, Engine.EngineSignatureDigest()};
        if (varnok4::ReceiveFrame(Socket, *Reply, limits) != varnok4::rrReceived) return false;
        return Reply->Decode(Cipher, varnok4::MaxFrameAfterLogin);
    }
    // Sends and answers the reply's code; -1 without a reply.
    int Ask(uint16_t code, const std::function<void(varnok4::TMessageWriter&)>& fill = {}) {
        if (!Send(code, fill) || !Receive()) return -1;
        return Reply->Code();
    }
    // True when the server closed the connection within the time.
    bool ClosedByServer(uint32_t timeoutMs = ServerWaitMs) {
        uint8_t byte;
        return Socket.WaitReadable(timeoutMs) && Socket.ReceiveBuf(&byte, 1) <= 0;
    }

    uint32_t Connect(const std::string& clientName = "pc1234", int64_t version = varnok4::WireVersion,
                     uint32_t clientThread = 77, bool encrypted = false) {
        varnok4::TConnectRequest request;
        request.Encrypted = encrypted;
        request.ClientVersion = version;
        request.ClientName = clientName;
        request.ClientThreadId = clientThread;
        LastCode = Ask(varnok4::REQUEST_CONNECTPARAMS, [&](auto& w) { WriteConnectRequest(w, request); });
        if (LastCode != 0) return 0;
        // Older clients get no build number: their reply is read by hand.
        if (version < varnok4::ServerBuildVersion) return Reply->ReadU32();
        return ReadConnectReply(*Reply).SessionID;
    }
    int Reconnect(uint32_t session, const std::string& clientName = "pc1234", uint32_t clientThread = 77,
                  bool encrypted = false) {
        varnok4::TReconnectRequest request;
        request.SessionID = session;
        request.Encrypted = encrypted;
        request.ClientName = clientName;
        request.ClientThreadId = clientThread;
        return Ask(varnok4::REQUEST_RECONNECT, [&](auto& w) { WriteReconnectRequest(w, request); });
    }
    int Login(const std::string& user, const std::string& password, const varnok4::TMD5Digest& wireDigest) {
        varnok4::TCipherContext cipher = Engine.CryptoInit(wireDigest);
        return Ask(varnok4::REQUEST_LOGIN,
                   [&](auto& w) { WriteLoginRequest(w, Engine, cipher, user, password); });
    }

    // Enciphers requests and deciphers replies once set (after the handshake).
    void Encipher(const varnok4::TMD5Digest& wireDigest) {
        Context = Engine.CryptoInit(wireDigest);
        Cipher = &Context;
    }

    varnok4::TDataEngine& Engine;
    int LastCode = -1;  // of the last connect
    varnok4::TCipherContext Context;
    varnok4::TCipherContext* Cipher = nullptr;
    platform::TClientSocket Socket;
    std::unique_ptr<varnok4::TMessageReader> Reply;
};

// A server engine with a server object on free ports of 127.0.0.1, its
// configuration in a private folder, and every log record kept.
class ServerFixture : public ::testing::Test {
public:  // table-driven cases reach the fixture
    void SetUp() override {
        // The client's failures come back as results, as the server's do.
        PreviousProc = platform::SetSocketErrorProc(platform::IgnoreSocketErrorProc());
        Installed.Engine.SetIsServer(true);
        Installed.Engine.SetOnServerLogEvent(this, [](void* context, const varnok4::TLogRecord& record) {
            auto* self = static_cast<ServerFixture*>(context);
            std::lock_guard<std::mutex> guard(self->LogMutex);
            self->Records.push_back(varnok4::DecodeLogRecord(record));
        });
        Settings.ServerMainAddress = "127.0.0.1";
        Settings.ServerAdminAddress = "127.0.0.1";
        Settings.ServerMainThreadCacheSize = 2;
        Settings.ServerConfigFileName = Folder.Name("server");
    }
    void TearDown() override {
        Server.reset();
        platform::SetSocketErrorProc(PreviousProc);
    }

    varnok4::TDataServerObject& Start() {
        Server = std::make_unique<varnok4::TDataServerObject>(Installed.Engine, Settings);
        Server->StartAdminServer();
        Server->StartMainServer();
        return *Server;
    }
    std::unique_ptr<FrameClient> Client() {
        return std::make_unique<FrameClient>(Installed.Engine, Server->MainPort());
    }
    void ChangeSettings(const std::function<void(varnok4::TConfigSettings&)>& change) {
        varnok4::TConfigSettings settings = Server->Configuration().GetSettings();
        change(settings);
        Server->Configuration().SetSettings(settings);
    }
    std::vector<varnok4::TLogFields> Log() {
        std::lock_guard<std::mutex> guard(LogMutex);
        return Records;
    }
    std::vector<std::string> LogTexts() {
        std::vector<std::string> texts;
        for (const auto& r : Log()) texts.push_back(r.Text);
        return texts;
    }
    bool Logged(const std::string& text) {
        for (const auto& t : LogTexts())
            if (t == text) return true;
        return false;
    }
    // Waits until `done` holds, at most ServerWaitMs.
    static bool Eventually(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ServerWaitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    const varnok4::TMD5Digest& WireDigest() { return Server->EncryptionDigest(); }

    platform::TSocketErrorProc PreviousProc;
    InstalledEngine Installed;
    varnok4::testing::TempFolder Folder;
    varnok4::TDataServerSettings Settings;
    std::mutex LogMutex;
    std::vector<varnok4::TLogFields> Records;
    std::unique_ptr<varnok4::TDataServerObject> Server;
};

}  // namespace varnok4_test
