// Remote sessions against a database server in this process (the serving
// peer, which serves each request from a local session): activation connects,
// logs in through OnRemoteLogin, sends the settings, traces, and deactivation
// logs out; databases open the server's databases.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gen3/components/database_component.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/serving_peer.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"
#include "platform/exceptions.h"
#include "platform/sockets.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::CreateOwned;
using testing::TServingPeer;
using varnok4::testing::TempFolder;

constexpr const char* User = "ann";
constexpr const char* Password = "Pw-7q";

class RemoteSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Peer.AddDatabase("Sales", Folder.Name(""));
        Peer.SetLogin(User, Password);
        ComponentsStartup();
    }
    void TearDown() override {
        ComponentsShutdown();
        EXPECT_FALSE(EngineStarted());
    }

    // A remote session on the peer's port; the list frees it.
    TVARNOKSession& Remote(const std::string& name = "Remote") {
        TVARNOKSession* session = CreateComponent<TVARNOKSession>().release();
        session->SetSessionName(name);
        session->SetSessionType(stRemote);
        session->SetRemotePort(Peer.Port());
        session->SetRemoteUser(User);
        return *session;
    }
    size_t ServerSessions() {
        size_t count = 0;
        Peer.Inspect([&](auto& sessions) { count = sessions.size(); });
        return count;
    }
    // A logout has no reply: the server ends the session when it reads it.
    bool ServerSessionsDropTo(size_t count) {
        for (int i = 0; i < 500 && ServerSessions() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ServerSessions() == count;
    }

    TempFolder Folder;
    TServingPeer Peer;
};

int ErrorCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

TEST_F(RemoteSessionTest, ActivationLogsInThroughOnRemoteLoginSendsTheSettingsAndTraces) {
    TVARNOKSession& session = Remote();
    session.SetRemoteType(rtInternet);  // compressed payloads
    session.SetRemoteTrace(true);
    session.SetLockRetryCount(7);
    session.SetLockWaitTime(250);
    session.SetLockProtocol(lpOptimistic);
    session.SetProgressSteps(40);
    session.SetForceBufferFlush(true);
    int asked = 0;
    session.OnRemoteLogin = [&](platform::TObject* sender, std::string& user, std::string& password, bool& carryOn) {
        EXPECT_EQ(sender, &session);
        EXPECT_EQ(user, User);
        EXPECT_EQ(password, "");
        EXPECT_TRUE(carryOn);
        password = Password;
        ++asked;
    };
    std::vector<std::string> traces;
    session.OnRemoteTrace = [&](platform::TObject* sender, const std::string& text) {
        EXPECT_EQ(sender, &session);
        traces.push_back(text);
    };

    session.SetActive(true);
    ASSERT_TRUE(session.Active());
    EXPECT_EQ(asked, 1);
    TDataSession& engine = *session.DataSession();
    EXPECT_TRUE(engine.IsRemote());
    EXPECT_FALSE(engine.RemoteLAN());
    EXPECT_TRUE(engine.IsLoggedIn());
    EXPECT_FALSE(engine.HasRemotePassword());  // the engine's copy is gone after the login
    EXPECT_EQ(Peer.Served(82), 1);
    EXPECT_EQ(Peer.Served(1), 1);
    Peer.Inspect([&](auto& sessions) {
        ASSERT_EQ(sessions.size(), 1u);
        const auto& sent = sessions.begin()->second->Settings;
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->LockRetryCount, 7);
        EXPECT_EQ(sent->LockWaitTime, 250);
        EXPECT_EQ(sent->LockProtocol, lpOptimistic);
        EXPECT_EQ(sent->ProgressSteps, 40);
        EXPECT_TRUE(sent->ForceBufferFlush);
        EXPECT_FALSE(sent->StrictChangeDetection);
    });

    // The hook is installed after the connection: the login and the
    // parameters are traced, never the password.
    ASSERT_EQ(traces.size(), 4u);
    EXPECT_EQ(traces[0].rfind("Send request - Code: REQUEST_LOGIN Size: ", 0), 0u) << traces[0];
    EXPECT_EQ(traces[1].rfind("Receive reply - Code: ", 0), 0u) << traces[1];
    EXPECT_EQ(traces[2].rfind("Send request - Code: REQUEST_SESSIONPARAMS", 0), 0u) << traces[2];
    for (const std::string& text : traces) EXPECT_EQ(text.find(Password), std::string::npos) << text;

    // A setting changed while active reaches the server; the trace flag is live.
    session.SetLockRetryCount(9);
    Peer.Inspect([&](auto& sessions) { EXPECT_EQ(sessions.begin()->second->Settings->LockRetryCount, 9); });
    EXPECT_EQ(traces.size(), 6u);
    session.SetRemoteTrace(false);
    session.SetLockRetryCount(10);
    EXPECT_EQ(traces.size(), 6u);

    session.SetActive(false);
    EXPECT_FALSE(session.Active());
    EXPECT_TRUE(ServerSessionsDropTo(0));
    EXPECT_EQ(Peer.Served(2), 1);
    EXPECT_EQ(&GetCurrentSession(), DefaultSessionComponent()->DataSession());
}

TEST_F(RemoteSessionTest, ThePasswordIsKeptForTheNextActivation) {
    TVARNOKSession& session = Remote();
    session.SetRemotePassword(Password);
    int asked = 0;
    session.OnRemoteLogin = [&](platform::TObject*, std::string&, std::string&, bool&) { ++asked; };
    for (int round = 0; round < 2; ++round) {
        session.SetActive(true);
        EXPECT_TRUE(session.DataSession()->IsLoggedIn());
        session.SetActive(false);
    }
    EXPECT_EQ(asked, 0);  // user and password were both given
    EXPECT_EQ(Peer.Served(1), 2);
    EXPECT_EQ(session.RemotePassword(), Password);
    session.SetRemotePassword("");
    EXPECT_EQ(session.RemotePassword(), "");
}

TEST_F(RemoteSessionTest, WithoutOnRemoteLoginTheRemoteLoginDialogAsks) {
    TVARNOKSession& session = Remote();
    std::string shownUser;
    SessionDialogs().RemoteLogin = [&](std::string& user, std::string& password) {
        shownUser = user;
        password = Password;
        return true;
    };
    session.SetActive(true);
    SessionDialogs() = {};
    EXPECT_TRUE(session.DataSession()->IsLoggedIn());
    EXPECT_EQ(shownUser, User);
}

TEST_F(RemoteSessionTest, AFailedLoginLeavesTheSessionInactive) {
    TVARNOKSession& session = Remote();
    // Refused three times: the engine's invalid-login error.
    int asked = 0;
    session.OnRemoteLogin = [&](platform::TObject*, std::string& user, std::string& password, bool&) {
        ++asked;
        user = User;
        password = "wrong";
    };
    EXPECT_EQ(ErrorCodeOf([&] { session.SetActive(true); }), VARNOK_REMOTEINVLOGIN);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(session.Active());
    EXPECT_TRUE(DefaultSessionComponent()->Active());

    // A handler that cancels: the silent abort.
    session.OnRemoteLogin = [](platform::TObject*, std::string&, std::string&, bool& carryOn) { carryOn = false; };
    EXPECT_THROW(session.SetActive(true), platform::EAbort);
    EXPECT_FALSE(session.Active());
    EXPECT_EQ(Peer.Served(3), 0);  // no parameters without a login

    // Neither a handler nor a dialog: nobody logs in.
    session.OnRemoteLogin = nullptr;
    SessionDialogs() = {};
    EXPECT_THROW(session.SetActive(true), platform::EAbort);
    EXPECT_FALSE(session.Active());
}

TEST_F(RemoteSessionTest, NoServerAtThePortGivesTheConnectionError) {
    int port = 0;
    {
        platform::TServerSocket closed;
        closed.Open("127.0.0.1", 0, 0, [] { return std::unique_ptr<platform::TServerClientThread>(); });
        port = closed.LocalPort();
        closed.Close();
    }
    TVARNOKSession& session = Remote();
    session.SetRemotePort(port);
    EXPECT_EQ(ErrorCodeOf([&] { session.SetActive(true); }), VARNOK_REMOTECONNECT);
    EXPECT_FALSE(session.Active());
    EXPECT_TRUE(DefaultSessionComponent()->Active());
}

TEST_F(RemoteSessionTest, DatabasesOpenTheServersDatabasesByRemoteName) {
    TVARNOKSession& session = Remote();
    session.SetRemotePassword(Password);
    // A declared database names the server's database; the outer separators go.
    TVARNOKDatabase* declared = CreateOwned<TVARNOKDatabase>(session);
    declared->SetDatabaseName("Books");
    declared->SetRemoteDatabase("/sales/");
    EXPECT_EQ(declared->RemoteDatabase(), "sales");
    declared->Open();
    ASSERT_TRUE(declared->Connected());
    EXPECT_TRUE(session.Active());
    EXPECT_NE(declared->DataDirectory()->ServerHandle(), 0u);
    EXPECT_EQ(declared->DataDirectory()->Path(), "");

    // A dataset's name no component declares: a temporary database whose
    // remote name is that name; the server refuses names it does not serve.
    TVARNOKDatabase* temporary = session.OpenDatabase("Sales");
    EXPECT_TRUE(temporary->Temporary());
    EXPECT_EQ(temporary->RemoteDatabase(), "Sales");
    EXPECT_EQ(temporary->Directory(), "");
    EXPECT_EQ(temporary->DataDirectory(), declared->DataDirectory());  // one server database, counted twice
    EXPECT_EQ(Peer.Served(5), 1);
    EXPECT_EQ(ErrorCodeOf([&] { session.OpenDatabase("Nowhere"); }), VARNOK_REMOTENODB);
    EXPECT_EQ(session.DatabaseCount(), 2);  // the failed one left nothing behind

    declared->StartTransaction();
    declared->Rollback();
    EXPECT_EQ(Peer.Served(11), 1);
    EXPECT_EQ(Peer.Served(13), 1);

    // Deactivation frees the temporary database, closes the declared one, and
    // gives the server's database back before the logout.
    session.SetActive(false);
    EXPECT_FALSE(declared->Connected());
    EXPECT_EQ(session.DatabaseCount(), 1);
    EXPECT_EQ(Peer.Served(6), 1);
    EXPECT_TRUE(ServerSessionsDropTo(0));
    EXPECT_EQ(Peer.Served(2), 1);
}

}  // namespace
}  // namespace varnok3
