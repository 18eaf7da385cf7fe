// A remote session of the engine against the server in the same process, over
// 127.0.0.1: both sides of every exchange are the real ones, so a departure of
// either from the wire format shows here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/remote_session.h"
#include "server_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::ExpectEngineError;
using varnok4_test::ServerFixture;

// Drives a remote engine session against a server in the same process and compares what both sides
// report. SetUp registers the remote client factory, starts the server, adds the user Ann and
// points Session at the server's port. The login hook hands out Answers in order, with Asked as
// the index, so a test fills Answers before it logs in. Results are then read from the session's
// state, the server's counts, the log and the user's connection count. TearDown frees the session
// before it restores the earlier factory and lets the base fixture finish.
class EndToEnd : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        Previous = RegisterRemoteSessionFactory(&CreateRemoteClient);
        Start();
        ASSERT_TRUE(Server->Configuration().AddUser("Ann", "secret", "", false, 2));
        Session = Installed.Engine.CreateSession();
        Session->SetSessionType(stRemote);
        Session->SetRemoteHost("127.0.0.1");
        Session->SetRemotePort(Server->MainPort());
        Session->SetRemoteTimeout(5);
        Session->SetOnRemoteLogin(this, [](void* c, std::string& user, std::string& password, bool& go) {
            auto* self = static_cast<EndToEnd*>(c);
            // Out of answers, the hook gives up through go. Asked rises in that case too, so it
            // counts calls and not answers used.
            if (size_t(self->Asked) >= self->Answers.size()) {
                go = false;
            } else {
                user = self->Answers[self->Asked].first;
                password = self->Answers[self->Asked].second;
            }
            ++self->Asked;
        });
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when Session may still be
        // null.
        if (Session) Installed.Engine.FreeSession(Session);
        RegisterRemoteSessionFactory(Previous);
        ServerFixture::TearDown();
    }
    // The records of one session, by text.
    std::vector<std::string> SessionLog(uint32_t handle) {
        std::vector<std::string> texts;
        for (const auto& r : Log())
            if (r.SessionId == handle) texts.push_back(r.Text);
        return texts;
    }
    // Gives the connections the user holds at the moment, not the limit of 2 set in SetUp.
    uint16_t UserConnections() {
        TConfigUser user;
        EXPECT_TRUE(Server->Configuration().GetUser("Ann", user));
        return user.Connections;
    }

    TDataSession* Session = nullptr;
    TRemoteSessionFactory Previous = nullptr;
    std::vector<std::pair<std::string, std::string>> Answers;
    int Asked = 0;
};

TEST_F(EndToEnd, ThreeWrongPasswordsEndTheConnectionAndLeaveNoSession) {
    // A wrong word, a wrong capital and a trailing space: passwords must match exactly, whereas
    // the user name may differ in case.
    Answers = {{"Ann", "wrong"}, {"ann", "Secret"}, {"Ann", "secret "}};
    Session->Connect();
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 1; }));
    ExpectEngineError(VARNOK_REMOTEINVLOGIN, [&] { Session->Login(); });
    // A fourth question would have made this 4, so the session stops asking after the third
    // refusal.
    EXPECT_EQ(Asked, 3);
    EXPECT_FALSE(Session->IsConnected());
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(Server->GetConnectedSessionCount(), 0);
    int invalid = 0;
    for (const auto& r : Log()) {
        if (r.Text != "Invalid login") continue;
        ++invalid;
        EXPECT_EQ(r.Category, lcInvalidLogin);
        EXPECT_EQ(r.ClientAddress, "127.0.0.1");
    }
    EXPECT_EQ(invalid, 3);
    EXPECT_EQ(UserConnections(), 0);
    for (const auto& text : LogTexts()) EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
}

TEST_F(EndToEnd, LogsInSendsItsSettingsPingsComesBackAfterACutAndLogsOut) {
    // The hook is asked for the missing password; the second answer is right.
    Answers = {{"Ann", "wrong"}, {"Ann", "secret"}};
    Session->SetRemoteUser("Ann");
    Session->Connect();
    Session->Login();
    Session->SendSessionParams();
    EXPECT_EQ(Asked, 2);
    ASSERT_TRUE(Session->IsLoggedIn());
    EXPECT_EQ(Session->GetServerVersion(), WireVersion);
    EXPECT_EQ(Server->GetSessionCount(), 1);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
    EXPECT_EQ(UserConnections(), 1);
    TSessionInfo info;
    ASSERT_TRUE(Server->GetSessionInfo(1, info));
    EXPECT_EQ(info.UserName, "Ann");
    EXPECT_EQ(info.ClientAddress, "127.0.0.1");
    const uint32_t handle = info.Handle;
    Session->SetLockWaitTime(250);  // a changed setting goes at once

    // Pings keep an otherwise idle connection open past the server's time-out.
    ChangeSettings([](TConfigSettings& s) { s.ConnectionTimeout = 2; });
    // A ping each second against a time-out of 2 seconds: during the 3.5 seconds of waiting an
    // idle connection would have been closed.
    Session->SetRemotePingInterval(1);
    Session->SetRemotePing(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
    EXPECT_FALSE(Logged("Connection closed"));
    // Pings stop before the cut so that the test's own request is the one that re-attaches the
    // session. The longer time-out then keeps the quiet connection open.
    Session->SetRemotePing(false);
    ChangeSettings([](TConfigSettings& s) { s.ConnectionTimeout = 300; });

    // The server cuts the connection and keeps the session; the next request
    // re-attaches it without a login.
    ASSERT_TRUE(Server->DisconnectSessionByHandle(handle));
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    EXPECT_EQ(Server->GetSessionCount(), 1);
    // The value differs from the 250 set earlier, so the setter has something to send, and that
    // request finds the connection gone.
    Session->SetLockWaitTime(300);
    EXPECT_TRUE(Session->IsLoggedIn());
    EXPECT_EQ(Server->GetSessionCount(), 1);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
    // Still 1 and not 2: re-attaching takes no further connection of the user, and the unchanged
    // Asked shows that no login was made.
    EXPECT_EQ(UserConnections(), 1);
    EXPECT_EQ(Asked, 2);

    Session->Logout();
    EXPECT_FALSE(Session->IsConnected());
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(Server->GetConnectedSessionCount(), 0);
    EXPECT_EQ(UserConnections(), 0);
    // The logout removed the session: the connection's end names none.
    ASSERT_TRUE(Eventually([&] { return Log().back().Text == "Connection closed"; }));
    EXPECT_EQ(Log().back().SessionId, 0u);
    // Two connections ended, but the second end came after the logout and carries session 0, so
    // the text appears once here.
    EXPECT_EQ(SessionLog(handle), (std::vector<std::string>{"Connection accepted", "Invalid login", "Login",
                                                           "Connection closed", "Re-connection accepted", "Logout"}));
    for (const auto& text : LogTexts()) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(EndToEnd, AnEncryptedCompressedSessionWithItsOwnPasswordMakesTheSameRound) {
    // The encryption settings have to be in place when the server is built, so the one from SetUp
    // is replaced. The new server may listen on another port, which the session must be told.
    Server.reset();  // the user stays in the saved configuration
    Settings.ServerEncryptedOnly = true;
    Settings.ServerEncryptionPassword = "own wire key";
    Start();
    Session->SetRemotePort(Server->MainPort());
    Session->SetRemoteUser("Ann");
    Session->SetRemotePassword("secret");
    // A plain client is turned away.
    ExpectEngineError(VARNOK_REMOTEENCRYPTREQ, [&] { Session->Connect(); });
    EXPECT_FALSE(Session->IsConnected());

    Session->SetRemoteEncryption(true);
    Session->SetRemoteEncryptionPassword("own wire key");
    Session->SetRemoteCompression(6);
    Session->Connect();
    Session->Login();
    Session->SendSessionParams();
    TSessionInfo info;
    ASSERT_TRUE(Server->GetSessionInfo(1, info));
    EXPECT_TRUE(info.Encrypted);
    ASSERT_TRUE(Server->DisconnectSessionByHandle(info.Handle));
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    // Changing a setting sends a request, which brings the cut session back, this time over an
    // encrypted and compressed connection.
    Session->SetProgressSteps(5);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
    Session->Logout();
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(SessionLog(info.Handle),
              (std::vector<std::string>{"Connection accepted", "Login", "Connection closed", "Re-connection accepted",
                                        "Logout"}));
    // Filtering by handle leaves out records of other sessions and those without one, such as the
    // listener's. What remains includes the re-connection, which must be marked encrypted as well.
    for (const auto& r : Log()) {
        if (r.SessionId == info.Handle) {
            EXPECT_TRUE(r.Encrypted) << r.Text;
        }
    }
}

}  // namespace
}  // namespace varnok4
