// Shared pieces of the session and database component tests: the components
// unit's start (engine component and default session), a private folder, and
// a remote client stand-in that records what a session asks of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/session_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/tables/session.h"
#include "platform/exceptions.h"

namespace varnok4_test {

using namespace varnok4;
using namespace platform;

// The message of the database error that `action` raises; empty when none.
inline std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.Message;
    }
    return {};
}

// What the remote stand-in saw, in order.
struct RemoteLog {
    std::vector<std::string> Steps;
    std::string PasswordAtLogin;       // the engine session's copy when Login ran
    bool LoginHookDuringLogin = false;
    bool FailLogin = false;            // Login raises
    bool AskLoginHook = false;         // Login asks the session's login hook first
};

inline RemoteLog& Remote() {
    static RemoteLog log;
    return log;
}

// The remote side of a session: connects and logs in without a network.
class FakeRemoteSession : public TRemoteSession {
public:
    explicit FakeRemoteSession(TDataSession& session) : Session(session) {}
    bool IsConnected() const override { return Connected; }
    bool IsLoggedIn() const override { return LoggedIn; }
    int64_t GetServerVersion() const override { return 42600; }
    void Connect() override {
        Remote().Steps.push_back("connect");
        Connected = true;
    }
    void Login() override {
        Remote().Steps.push_back("login");
        Remote().LoginHookDuringLogin = Session.Hooks().OnRemoteLogin.Installed();
        if (Remote().AskLoginHook && Session.Hooks().OnRemoteLogin.Installed()) {
            std::string user = Session.RemoteUser();
            std::string password = Session.RemotePassword();
            bool go = false;
            const auto& hook = Session.Hooks().OnRemoteLogin;
            hook.Routine(hook.Context, user, password, go);
            Session.SetRemoteUser(user);
            Session.SetRemotePassword(password);
            if (!go) Remote().Steps.push_back("declined");
        }
        Remote().PasswordAtLogin = Session.RemotePassword();
        if (Remote().FailLogin) throw EDatabaseError("login refused");
        LoggedIn = true;
    }
    void Logout() override {
        Remote().Steps.push_back("logout");
        LoggedIn = false;
        Connected = false;
    }
    void Disconnect() override { Connected = false; }
    void Reconnect() override { Connected = true; }
    void SendSessionParams() override { Remote().Steps.push_back("params"); }
    void SetRequestCode(uint16_t) override {}
    uint16_t GetRequestCode() const override { return 0; }
    void BeginRequest() override {}
    void WriteRequestField(std::span<const uint8_t>) override {}
    void FinishRequest() override {}
    void SendRequest() override {}
    void WaitForReply(uint16_t& kind) override { kind = 0; }
    void SendAndWait() override {}
    uint16_t GetReplyCode() const override { return 0; }
    std::span<const uint8_t> GetReplyBuffer() const override { return {}; }
    uint32_t ReadReplyField(std::span<uint8_t>) override { return 0; }
    [[noreturn]] void RaiseReplyError() override { throw EDatabaseError("reply error"); }
    void ResizeRequestBuffer(uint32_t, bool) override {}
    void ResizeReplyBuffer(uint32_t, bool) override {}

    TDataSession& Session;
    bool Connected = false;
    bool LoggedIn = false;
};

inline std::unique_ptr<TRemoteSession> MakeFakeRemote(TDataSession& session) {
    return std::make_unique<FakeRemoteSession>(session);
}

// The components unit started: the engine component and the default session.
// Components made without owner through `NewSession` belong to the engine
// component, which frees them at the end.
class ComponentsUnit : public ::testing::Test {
protected:
    void SetUp() override {
        engine = CreateComponent<TVARNOKEngine>();
        defaultSession = CreateDefaultSession();
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok_components_XXXXXX").string();
        folder = mkdtemp(pattern.data());
    }
    void TearDown() override {
        form.reset();
        engine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    TVARNOKSession* NewSession(const std::string& name) {
        TVARNOKSession* session = CreateComponent<TVARNOKSession>().release();
        session->SetSessionName(name);
        return session;
    }
    // The folder as the engine names it.
    std::string EngineFolder() const {
        std::string path = folder;
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }
    TDataEngine& Core() const { return engine->DataEngine(); }

    ComponentPtr<TVARNOKEngine> engine;
    TVARNOKSession* defaultSession = nullptr;
    // Freed before the engine component: stands for a form that owns components.
    ComponentPtr<TComponent> form = CreateComponent<TComponent>();
    std::string folder;
};

}  // namespace varnok4_test
