// Stand-ins for what a session reaches beyond itself: the database objects it opens
// and the remote side of a remote session. Both record what the session asks of
// them, so tests can check the steps and their order.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/session.h"

namespace varnok4_test {

using namespace varnok4;

// What happens to the fake databases, in order ("free <name>").
inline std::vector<std::string>& DatabaseEvents() {
    static std::vector<std::string> events;
    return events;
}

class FakeDatabase : public TSessionDatabase {
public:
    FakeDatabase(TDataSession& session, std::string folder, std::string name)
        : Session(session), Path(std::move(folder)), Name(std::move(name)) {}
    ~FakeDatabase() override {
        DatabaseEvents().push_back("free " + Name);
        if (OnFree) OnFree();
    }

    // The session hands out the database object as its directory; the fake stands
    // for it, and only its address is ever used.
    TDataDirectory* Directory() override { return reinterpret_cast<TDataDirectory*>(this); }
    static FakeDatabase* Of(TDataDirectory* directory) {
        return reinterpret_cast<FakeDatabase*>(directory);
    }

    const std::string& GetDatabaseName() const override { return Name; }
    const std::string& GetPath() const override { return Path; }
    uint16_t GetReferenceCount() const override { return References; }
    void AddReference() override { ++References; }
    void ReleaseReference() override {
        if (References > 0) --References;
    }
    void SetKeepTablesOpen(bool value) override {
        KeepTablesOpen = value;
        ++KeepTablesOpenSets;
    }
    uint32_t GetRemoteHandle() const override { return RemoteHandle; }
    void SetRemoteHandle(uint32_t handle) override { RemoteHandle = handle; }
    void SetNoLocks(bool value) override { NoLocks = value; }
    void SetServerThread(void* thread) override { ServerThread = thread; }

    TDataSession& Session;
    std::string Path;
    std::string Name;
    uint16_t References = 0;
    bool KeepTablesOpen = false;
    int KeepTablesOpenSets = 0;
    uint32_t RemoteHandle = 0;
    bool NoLocks = false;
    void* ServerThread = nullptr;
    std::function<void()> OnFree;
};

inline std::unique_ptr<TSessionDatabase> MakeFakeDatabase(TDataSession& session,
                                                          const std::string& folder,
                                                          const std::string& name) {
    return std::make_unique<FakeDatabase>(session, folder, name);
}

// Installs a factory for the life of a scope.
class DatabaseFactoryScope {
public:
    explicit DatabaseFactoryScope(TSessionDatabaseFactory factory = MakeFakeDatabase)
        : Previous(RegisterSessionDatabaseFactory(factory)) {
        DatabaseEvents().clear();
    }
    ~DatabaseFactoryScope() { RegisterSessionDatabaseFactory(Previous); }
    DatabaseFactoryScope(const DatabaseFactoryScope&) = delete;
    DatabaseFactoryScope& operator=(const DatabaseFactoryScope&) = delete;

private:
    TSessionDatabaseFactory Previous;
};

// The server as the fake remote side plays it.
struct RemoteScript {
    bool Connected = false;
    bool LoggedIn = false;
    int64_t ServerVersion = 42600;
    uint16_t ReplyCode = 0;                      // of every reply
    std::deque<std::vector<uint8_t>> ReplyFields;  // read in order
    std::vector<std::string> Steps;              // what the session asked, in order
    std::vector<std::vector<uint8_t>> Fields;    // request fields written
    std::deque<uint16_t> CallbackKinds;          // server callbacks before each reply
    int FailSends = 0;                           // sends that fail before one goes through
    TDataEngine* Engine = nullptr;               // raises the reply's error
};

inline RemoteScript*& CurrentScript() {
    static RemoteScript* script = nullptr;
    return script;
}

class FakeRemote : public TRemoteSession {
public:
    explicit FakeRemote(RemoteScript& script) : Script(script) {}
    ~FakeRemote() override { Script.Steps.push_back("release"); }

    bool IsConnected() const override { return Script.Connected; }
    bool IsLoggedIn() const override { return Script.LoggedIn; }
    int64_t GetServerVersion() const override { return Script.ServerVersion; }
    void Connect() override {
        Step("connect");
        Script.Connected = true;
    }
    void Login() override {
        Step("login");
        Script.LoggedIn = true;
    }
    void Logout() override {
        Step("logout");
        Script.LoggedIn = false;
    }
    void Disconnect() override {
        Step("disconnect");
        Script.Connected = false;
    }
    void Reconnect() override {
        Step("reconnect");
        Script.Connected = true;
    }
    void SendSessionParams() override { Step("params"); }
    void SetRequestCode(uint16_t code) override {
        Code = code;
        Step("code " + std::to_string(code));
    }
    uint16_t GetRequestCode() const override { return Code; }
    void BeginRequest() override { Step("begin"); }
    void WriteRequestField(std::span<const uint8_t> data) override {
        Script.Fields.emplace_back(data.begin(), data.end());
        Step("field " + std::to_string(data.size()));
    }
    void FinishRequest() override { Step("finish"); }
    void SendRequest() override {
        Step("send");
        if (Script.FailSends > 0) {
            // As the real client: a failed send disconnects.
            --Script.FailSends;
            Script.Connected = false;
            Script.Engine->RaiseEngineError(VARNOK_REMOTECOMMLOST);
        }
    }
    void WaitForReply(uint16_t& kind) override {
        kind = 0;
        if (!Script.CallbackKinds.empty()) {
            kind = Script.CallbackKinds.front();
            Script.CallbackKinds.pop_front();
        }
        Step("wait");
    }
    void SendAndWait() override { Step("send+wait"); }
    uint16_t GetReplyCode() const override { return Script.ReplyCode; }
    std::span<const uint8_t> GetReplyBuffer() const override { return {}; }
    uint32_t ReadReplyField(std::span<uint8_t> buffer) override {
        Step("read " + std::to_string(buffer.size()));
        if (Script.ReplyFields.empty()) Script.Engine->RaiseEngineError(VARNOK_UNCOMPRESS);
        std::vector<uint8_t> field = std::move(Script.ReplyFields.front());
        Script.ReplyFields.pop_front();
        std::copy(field.begin(), field.end(), buffer.begin());
        return uint32_t(field.size());
    }
    [[noreturn]] void RaiseReplyError() override {
        Step("raise");
        Script.Engine->RaiseEngineError(Script.ReplyCode);
    }
    void ResizeRequestBuffer(uint32_t size, bool shrink) override {
        if (shrink) Step("shrink");
    }
    void ResizeReplyBuffer(uint32_t, bool) override {}

private:
    void Step(const std::string& step) { Script.Steps.push_back(step); }
    RemoteScript& Script;
    uint16_t Code = 0;
};

inline std::unique_ptr<TRemoteSession> MakeFakeRemote(TDataSession&) {
    return std::make_unique<FakeRemote>(*CurrentScript());
}

// Plays the server for a scope: remote sessions made meanwhile get a fake remote side.
class RemoteScope {
public:
    explicit RemoteScope(TDataEngine& engine) : Previous(RegisterRemoteSessionFactory(MakeFakeRemote)) {
        Script.Engine = &engine;
        CurrentScript() = &Script;
    }
    ~RemoteScope() {
        RegisterRemoteSessionFactory(Previous);
        CurrentScript() = nullptr;
    }
    RemoteScope(const RemoteScope&) = delete;
    RemoteScope& operator=(const RemoteScope&) = delete;

    RemoteScript Script;

private:
    TRemoteSessionFactory Previous;
};

}  // namespace varnok4_test
