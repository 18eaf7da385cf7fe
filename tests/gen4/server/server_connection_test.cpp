// Main-server connections over real sockets: framing, the gates of dispatch,
// connect, reconnect, login, logout and session requests with their codes and
// log records, time-outs, frame ceilings, error replies and nested callbacks.
#include <gtest/gtest.h>

#include <filesystem>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/connection_thread.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/os.h"
#include "server_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::FrameClient;
using varnok4_test::ServerFixture;

// Fixture for the connection tests. Each test sets the limits, hooks or thread maker it needs and
// then starts the server, so that the first connection already meets them. The two helpers look up
// a log record by its text and probe whether a session is logged in.
class ServerConnection : public ServerFixture {
protected:
    // The record with this text; fails the test when there is none.
    TLogFields Record(const std::string& text) {
        // The first match wins, so a test that expects the same text more than once has to clear
        // Records in between, or it would look at the older record.
        for (const auto& r : Log())
            if (r.Text == text) return r;
        // ADD_FAILURE does not end the test; the empty record lets the caller's field checks run
        // on.
        ADD_FAILURE() << "no record " << text;
        return {};
    }
    // Serves as a probe of the session's state: the answer is 0 once a user is logged in and
    // VARNOK_REMOTEINVREQUEST before that.
    int SessionParams(FrameClient& client) {
        return client.Ask(REQUEST_SESSIONPARAMS, [](auto& w) { WriteSessionParams(w, TSessionParams{}); });
    }
};

TEST_F(ServerConnection, RequestsBeforeAHandshakeAreInvalidAndAPingGetsNoReply) {
    Start();
    auto client = Client();
    EXPECT_TRUE(client->Send(REQUEST_PING));
    // All four requests go over one connection, so each later answer also shows that the refusal
    // before it left the connection open. A reply to the ping would have arrived ahead of the
    // first of them.
    for (uint16_t code : {REQUEST_LOGIN, REQUEST_SESSIONPARAMS, REQUEST_LOGOUT, uint16_t(4242)}) {
        ASSERT_EQ(client->Ask(code), VARNOK_REMOTEINVREQUEST) << code;
        // Eight empty names, and no position for a client of unknown version.
        const TErrorInfo body = ReadErrorBody(*client->Reply, 0);
        EXPECT_TRUE(body.MessageText.empty());
        // Reading with version 0 must use up the whole body; a position sent all the same would
        // leave bytes over here.
        EXPECT_EQ(client->Reply->Remaining(), 0u);
    }
    EXPECT_EQ(Server->GetSessionCount(), 0);
}

TEST_F(ServerConnection, APingFirstLeavesTheHandshakeReplyPlainAndLaterMessagesAreEnciphered) {
    Start();
    auto client = Client();
    EXPECT_TRUE(client->Send(REQUEST_PING));
    ASSERT_NE(client->Connect("pc1", WireVersion, 1, /*encrypted=*/true), 0u);
    // The cipher goes on only after Connect has read the handshake reply, which arrives plain
    // although encryption was asked for. Switched on earlier, the client would try to decipher
    // plain bytes.
    client->Encipher(WireDigest());
    ASSERT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0);
    EXPECT_EQ(SessionParams(*client), 0);
    EXPECT_TRUE(Record("Login").Encrypted);
}

// Every case runs against a server of its own: set up, one connect, then the reply code, the log
// record and the state of the connection are compared.
TEST_F(ServerConnection, ConnectOutcomesHaveTheirCodesLogTextsAndCategories) {
    struct Case {
        const char* Name;
        // When empty, the loop starts the server itself. A case that fills it has to call Start,
        // because some settings belong before the start and others are changed on the running
        // server.
        std::function<void(ServerConnection&)> Setup;
        int64_t Version;
        bool Encrypted;
        // 0 means accepted. It also decides the expected event type and whether the server has to
        // close the connection.
        uint16_t Code;
        const char* Text;
        TLogCategory Category;
    };
    // The version cases take a number on each side of the 4.xx range, 39900 and 50000, and 40000
    // at its lower end.
    const std::vector<Case> cases = {
        {"3.x client", {}, 39900, false, VARNOK_REMOTEVERSION, "Connection rejected, incorrect client version",
         lcConnectRejected},
        {"5.x client", {}, 50000, false, VARNOK_REMOTEVERSION, "Connection rejected, incorrect client version",
         lcConnectRejected},
        {"plain while encryption is required, before the address test",
         [](ServerConnection& t) {
             t.Settings.ServerEncryptedOnly = true;
             t.Start();
             // Blocking every address makes the order of the tests visible: if the address were
             // looked at first, the code would be VARNOK_REMOTEADDRESSBLOCK.
             t.ChangeSettings([](TConfigSettings& s) { s.BlockedAddresses = {"*"}; });
         },
         WireVersion, false, VARNOK_REMOTEENCRYPTREQ, "Connection rejected, encrypted connection required",
         lcConnectRejected},
        {"blocked address",
         [](ServerConnection& t) {
             t.Start();
             t.ChangeSettings([](TConfigSettings& s) { s.BlockedAddresses = {"127.*"}; });
         },
         WireVersion, false, VARNOK_REMOTEADDRESSBLOCK, "Connection rejected, address is blocked", lcAddressBlocked},
        {"any 4.xx client", {}, 40000, false, 0, "Connection accepted", lcConnect},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Two cases share one log text. Without clearing, Record would return the 3.x record for
        // the 5.x case, and the check of ClientVersion would find 39900 where 50000 is expected.
        Records.clear();
        // Settings belongs to the fixture and outlives a case, so the value the encryption case
        // sets has to be taken back.
        Settings.ServerEncryptedOnly = false;
        // A configuration name for each case, case1 to case5, keeps settings such as the blocked
        // addresses from reaching the next server.
        Settings.ServerConfigFileName = Folder.Name("case" + std::to_string(++run));
        if (c.Setup) c.Setup(*this); else Start();
        auto client = Client();
        client->Connect("pc1", c.Version, 1, c.Encrypted);
        EXPECT_EQ(client->LastCode, c.Code);
        const TLogFields record = Record(c.Text);
        EXPECT_EQ(record.Category, c.Category);
        EXPECT_EQ(record.EventType, c.Code == 0 ? ltInformation : ltWarning);
        EXPECT_EQ(record.ClientAddress, "127.0.0.1");
        EXPECT_EQ(record.RequestCode, REQUEST_CONNECTPARAMS);
        EXPECT_EQ(record.ClientVersion, c.Version);
        EXPECT_NE(record.ThreadId, 0u);
        // Only a refusal ends the connection; an accepted one stays open until the client is
        // dropped below.
        if (c.Code != 0) {
            EXPECT_EQ(client->Reply->Remaining(), 0u);  // result only
            EXPECT_TRUE(client->ClosedByServer());
        }
        client.reset();
        Server.reset();
    }
}

// With a limit of 1 the first client fills it. The second is turned away at the handshake and
// leaves no session behind, so the count stays 1.
TEST_F(ServerConnection, TheConnectionLimitCountsConnectedSessions) {
    Start();
    ChangeSettings([](TConfigSettings& s) { s.MaxConnections = 1; });
    auto first = Client();
    ASSERT_NE(first->Connect(), 0u);
    auto second = Client();
    second->Connect();
    EXPECT_EQ(second->LastCode, VARNOK_REMOTEMAXCONNECT);
    EXPECT_TRUE(Logged("Connection rejected, max connections reached"));
    EXPECT_TRUE(second->ClosedByServer());
    EXPECT_EQ(Server->GetSessionCount(), 1);
}

// Takes one connection through each refusal before the login that succeeds, so a refused login
// must leave the session able to try again.
TEST_F(ServerConnection, LoginOutcomes) {
    Start();
    // The final 1 is how many connections this user may have; the second client at the end runs
    // into it.
    ASSERT_TRUE(Server->Configuration().AddUser("Once", "pw", "", false, 1));
    auto client = Client();
    ASSERT_NE(client->Connect(), 0u);
    EXPECT_EQ(SessionParams(*client), VARNOK_REMOTEINVREQUEST);  // no user yet

    // Only the case differs from the real password, so this also shows that passwords are compared
    // with case.
    EXPECT_EQ(client->Login("Once", "PW", WireDigest()), VARNOK_REMOTEINVLOGIN);
    EXPECT_EQ(Record("Invalid login").UserName, "Once");
    EXPECT_EQ(Record("Invalid login").Category, lcInvalidLogin);

    // A block whose length is no multiple of 8 is no login.
    EXPECT_EQ(client->Ask(REQUEST_LOGIN,
                          [](auto& w) {
                              // Five bytes leave a remainder when divided by 8. The client gets
                              // the same code as for a wrong password, not an error about the
                              // message's form.
                              w.WriteU32(5);
                              const uint8_t block[5] = {1, 'A', 1, 'B', 0};
                              w.WriteField(block);
                          }),
              VARNOK_REMOTEINVLOGIN);

    // The password that follows is the right one, so only this setting can cause the refusal.
    ChangeSettings([](TConfigSettings& s) { s.DenyLogins = true; });
    EXPECT_EQ(client->Login("Once", "pw", WireDigest()), VARNOK_REMOTENOLOGIN);
    EXPECT_EQ(Record("Login denied").Category, lcLoginDenied);
    ChangeSettings([](TConfigSettings& s) { s.DenyLogins = false; });

    ASSERT_EQ(client->Login("Once", "pw", WireDigest()), 0);
    EXPECT_EQ(Record("Login").UserName, "Once");
    EXPECT_EQ(SessionParams(*client), 0);
    // A session logs in once.
    EXPECT_EQ(client->Login("Once", "pw", WireDigest()), VARNOK_REMOTEINVREQUEST);

    // The user's limit is tested at login, not at the handshake: this client gets a session, and
    // only its login is refused.
    auto other = Client();
    ASSERT_NE(other->Connect("pc2"), 0u);
    EXPECT_EQ(other->Login("Once", "pw", WireDigest()), VARNOK_REMOTEMAXCONNECT);
    EXPECT_TRUE(Logged("Connection rejected, max user connections reached"));
    // By now the log has seen wrong, denied and accepted logins; the text of none of the records
    // may contain the password.
    for (const auto& r : Log()) EXPECT_EQ(r.Text.find("pw"), std::string::npos);
}

TEST_F(ServerConnection, ASecondHandshakeOnAConnectionIsRefusedAndClosesIt) {
    Start();
    auto client = Client();
    const uint32_t session = client->Connect();
    ASSERT_NE(session, 0u);
    // Even a reconnect to the connection's own session counts as a second handshake.
    EXPECT_EQ(client->Reconnect(session), VARNOK_REMOTEINVREQUEST);
    EXPECT_TRUE(client->ClosedByServer());
    // Nobody had logged in, so the session goes with its connection, where a logged-in one would
    // stay. The server removes it on its own thread, hence the wait.
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
}

// The login is Admin's, so the admin codes are refused because this kind of connection does not
// serve them, not for want of a login.
TEST_F(ServerConnection, UnservedCodesAfterLoginAreInvalid) {
    Start();
    auto client = Client();
    ASSERT_NE(client->Connect(), 0u);
    ASSERT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0);
    // Admin codes, the filter optimisation level, a callback answer outside a
    // callback wait and unassigned numbers.
    for (uint16_t code : {REQUEST_GETUSERNAMES, REQUEST_GETFILTEROPTIMIZELEVEL, REQUEST_CALLBACKRESPONSE,
                          uint16_t(1261), uint16_t(65535)})
        EXPECT_EQ(client->Ask(code), VARNOK_REMOTEINVREQUEST) << code;
    EXPECT_EQ(SessionParams(*client), 0);  // the connection stays
}

TEST_F(ServerConnection, FramesAboveTheCeilingAreRefusedBeforeLoginAndTakenAfter) {
    Start();
    // Valid session parameters followed by 70 * 1024 = 71680 bytes of filler. Both clients send
    // the same message, so the login alone makes the difference, and the surplus field does not
    // disturb the request after login.
    auto big = [](auto& w) {
        WriteSessionParams(w, TSessionParams{});
        w.WriteField(std::vector<uint8_t>(70 * 1024, 7));
    };
    auto before = Client();
    ASSERT_NE(before->Connect(), 0u);
    // Here -1 means that no reply came: the server closes the connection instead of answering.
    EXPECT_EQ(before->Ask(REQUEST_SESSIONPARAMS, big), -1);
    EXPECT_TRUE(before->ClosedByServer());

    auto after = Client();
    ASSERT_NE(after->Connect("pc2"), 0u);
    ASSERT_EQ(after->Login("Admin", "Tolvrex", WireDigest()), 0);
    EXPECT_EQ(after->Ask(REQUEST_SESSIONPARAMS, big), 0);

    // A frame that announces more than 256 MiB is refused by its prefix alone.
    std::vector<uint8_t> prefix(MessageHeaderSize, 0);
    // The header needs the proper signature, or the server could refuse it for that and the length
    // would go untested.
    const TMD5Digest& digest = Installed.Engine.EngineSignatureDigest();
    std::copy(digest.begin(), digest.end(), prefix.begin());
    // Just above the ceiling. Only the header is sent, so a server that waited for the body before
    // judging the length would keep the connection open.
    PutUInt32LE(prefix.data() + TotalLengthOffset, MaxFrameAfterLogin + 8);
    EXPECT_TRUE(after->SendRaw(prefix));
    EXPECT_TRUE(after->ClosedByServer());
}

TEST_F(ServerConnection, IdleConnectionsAreClosedAfterTheTimeoutAndLoggedInSessionsStay) {
    Start();
    ChangeSettings([](TConfigSettings& s) { s.ConnectionTimeout = 1; });
    // This client never sends a handshake; the timeout covers bare connections as well as those
    // with a session.
    auto idle = Client();
    EXPECT_TRUE(idle->ClosedByServer(4000));
    auto client = Client();
    const uint32_t session = client->Connect();
    ASSERT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0);
    EXPECT_TRUE(client->ClosedByServer(4000));
    // The client can see the close before the server has updated its count. After that the session
    // still exists, only without a connection, which is why the two counts differ.
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    EXPECT_EQ(Server->GetSessionCount(), 1);
    const TLogFields closed = Record("Connection closed");
    EXPECT_EQ(closed.Category, lcDisconnect);

    auto back = Client();
    EXPECT_EQ(back->Reconnect(session), 0);
    EXPECT_EQ(Record("Re-connection accepted").SessionId, session);
    EXPECT_EQ(SessionParams(*back), 0);  // logged in without a new login
}

TEST_F(ServerConnection, AReconnectNeedsTheSameClientAndTakesTheSessionFromAnOlderConnection) {
    Start();
    auto first = Client();
    const uint32_t session = first->Connect("pc1", WireVersion, 5);
    ASSERT_EQ(first->Login("Admin", "Tolvrex", WireDigest()), 0);

    // The session belongs to pc1 with thread 5. Each stranger differs in one part only, pc2 with 5
    // and pc1 with 6, so both parts have to match.
    for (auto [name, thread] : {std::pair{"pc2", 5u}, std::pair{"pc1", 6u}}) {
        auto stranger = Client();
        EXPECT_EQ(stranger->Reconnect(session, name, thread), VARNOK_REMOTECONNECT);
        EXPECT_TRUE(stranger->ClosedByServer());
    }
    const TLogFields rejected = Record("Re-connection rejected, session not found");
    EXPECT_EQ(rejected.SessionId, session);
    EXPECT_EQ(rejected.Category, lcSessionNotFound);

    // The older connection still holds it: it is closed and the session moves.
    auto second = Client();
    // The name is given in capitals on purpose: computer names match without regard to case.
    EXPECT_EQ(second->Reconnect(session, "PC1", 5), 0);
    EXPECT_TRUE(first->ClosedByServer());
    EXPECT_EQ(SessionParams(*second), 0);
    // One session and one connection remain, so the session was moved and not doubled.
    EXPECT_EQ(Server->GetSessionCount(), 1);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
}

TEST_F(ServerConnection, LogoutRemovesTheSessionAndClosesWithoutAReply) {
    struct Events {
        // The hooks run on the server's threads while the test reads the list on its own.
        std::mutex Mutex;
        std::vector<std::string> Seen;
        // Only its address matters. The connect hook hands it to the server as user data, and the
        // login and logout hooks check that they get the same pointer back.
        int Tag = 0;
        void Add(const std::string& e) {
            std::lock_guard<std::mutex> guard(Mutex);
            Seen.push_back(e);
        }
    } events;
    TDataEngine& engine = Installed.Engine;
    engine.SetOnServerConnect(&events, [](void* c, bool, const std::string& address, TServerUserData& data) {
        auto* e = static_cast<Events*>(c);
        data = &e->Tag;
        e->Add("connect " + address);
    });
    engine.SetOnServerLogin(&events, [](void* c, const std::string& user, TServerUserData data) {
        auto* e = static_cast<Events*>(c);
        e->Add("login " + user + (data == &e->Tag ? " tagged" : ""));
    });
    engine.SetOnServerDisconnect(&events, [](void* c, TServerUserData, const std::string& address) {
        static_cast<Events*>(c)->Add("disconnect " + address);
    });
    engine.SetOnServerReconnect(&events, [](void* c, bool, const std::string&, TServerUserData) {
        static_cast<Events*>(c)->Add("reconnect");
    });
    engine.SetOnServerLogout(&events, [](void* c, TServerUserData& data) {
        auto* e = static_cast<Events*>(c);
        e->Add(data == &e->Tag ? "logout tagged" : "logout");
    });
    Start();
    auto client = Client();
    const uint32_t session = client->Connect();
    ASSERT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0);
    // Drops the connection without a logout, so the session stays. Waiting until the server has
    // noticed fixes the order of the events: the disconnect is recorded before the reconnect.
    client.reset();
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    client = Client();
    ASSERT_EQ(client->Reconnect(session), 0);
    // Send and not Ask, because a logout is answered by closing the connection; the Receive after
    // it must come back empty-handed.
    EXPECT_TRUE(client->Send(REQUEST_LOGOUT));
    EXPECT_FALSE(client->Receive(2000));
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(Record("Logout").Category, lcLogout);
    std::lock_guard<std::mutex> guard(events.Mutex);
    // The reconnect raises its own event and no second connect or login, and the user data set at
    // the first connection is still there at logout.
    EXPECT_EQ(events.Seen, (std::vector<std::string>{"connect 127.0.0.1", "login Admin tagged",
                                                    "disconnect 127.0.0.1", "reconnect", "logout tagged"}));
}

// A thread that answers test requests: one sends a password callback and, when
// answered, a reply with the callback's result; others raise.
class CallbackThread : public TBaseThread {
public:
    using TBaseThread::TBaseThread;
    static constexpr uint16_t AskPassword = 5000;
    static constexpr uint16_t RaiseQuiet = 5001;
    static constexpr uint16_t RaiseOther = 5002;

protected:
    void DispatchRequest(uint16_t code) override {
        try {
            if (code == AskPassword) {
                // Read before the callback: nested requests are served while this one waits and
                // come in through the same Request(). The local copy lets the reply name the
                // request it belongs to.
                const uint32_t tag = Request().ReadU32();
                TCallbackMessage message;
                message.Kind = cbPassword;
                const bool retry = Callback(message).Retry;
                // The reply begins only once the callback has returned, since the callback and any
                // nested request send messages of their own in the meantime.
                BeginReply(0);
                Reply().WriteU32(tag);
                Reply().WriteBool(retry);
                FinishReply();
            } else if (code == RaiseQuiet) {
                Engine().RaiseEngineError(9729);
            } else if (code == RaiseOther) {
                throw platform::Exception("no such thing");
            } else {
                SendInvalidRequestReply();
            }
        } catch (const platform::Exception& e) {
            // An engine error keeps its own code, such as 9729; any other exception is reported as
            // VARNOK_REMOTEUNKNOWN with its message.
            SendErrorReply(e);
        }
    }
};

TEST_F(ServerConnection, NestedCallbacksKeepEachLevelsReplyAndErrorsAnswerWithTheirBody) {
    Server = std::make_unique<TDataServerObject>(Installed.Engine, Settings);
    // The maker decides which class serves a connection on the admin port, so it has to be set
    // before that server starts.
    Server->SetAdminThreadMaker([](TDataServerObject& s) { return std::make_unique<CallbackThread>(s); });
    Server->StartAdminServer();
    FrameClient client(Installed.Engine, Server->AdminPort());
    // Builds the body writer for one request. The tag is captured by value because the writer is
    // used after this call has returned.
    auto ask = [](uint32_t tag) { return [tag](TMessageWriter& w) { w.WriteU32(tag); }; };

    // Outer request asks for a password; while it waits, a nested request asks too.
    ASSERT_EQ(client.Ask(CallbackThread::AskPassword, ask(1)), VARNOK_REMOTECALLBACK);
    EXPECT_EQ(client.Reply->ReadU16(), cbPassword);
    // Two requests now wait on one connection, tag 1 below tag 2. Answers go to the innermost wait
    // first, so the replies come back as 2 and then 1.
    ASSERT_EQ(client.Ask(CallbackThread::AskPassword, ask(2)), VARNOK_REMOTECALLBACK);
    // The inner one is answered "retry", then the outer one "no retry".
    ASSERT_EQ(client.Ask(REQUEST_CALLBACKRESPONSE, [](auto& w) { WriteCallbackAnswer(w, cbPassword, {.Retry = true}); }), 0);
    EXPECT_EQ(client.Reply->ReadU32(), 2u);
    EXPECT_TRUE(client.Reply->ReadBool());
    ASSERT_EQ(client.Ask(REQUEST_CALLBACKRESPONSE, [](auto& w) { WriteCallbackAnswer(w, cbPassword, {}); }), 0);
    EXPECT_EQ(client.Reply->ReadU32(), 1u);
    EXPECT_FALSE(client.Reply->ReadBool());

    // A key violation is answered but not logged; another exception is 11279 and logged.
    Records.clear();
    EXPECT_EQ(client.Ask(CallbackThread::RaiseQuiet), 9729);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(client.Ask(CallbackThread::RaiseOther), VARNOK_REMOTEUNKNOWN);
    EXPECT_EQ(ReadErrorBody(*client.Reply, 0).MessageText, "no such thing");
    const TLogFields logged = Record("Engine error [no such thing]");
    EXPECT_EQ(logged.Category, lcRequestError);
    EXPECT_EQ(logged.EventType, ltError);
    EXPECT_EQ(logged.RequestCode, CallbackThread::RaiseOther);
}

}  // namespace
}  // namespace varnok4

namespace varnok4 {
namespace {

// A main-server thread with one more request: it asks its engine session's
// server hooks about a database and answers the folder and the rights.
class HookProbeThread : public TServerThread {
public:
    using TServerThread::TServerThread;
    static constexpr uint16_t Probe = 6000;

protected:
    void DispatchRequest(uint16_t code) override {
        // Anything but a probe from a logged-in session goes to the base class, which therefore
        // still serves the connect and login the test sends first. The code is compared first, so
        // other requests skip the session checks here.
        if (code != Probe || !CheckSession() || !CheckLoggedIn()) return TServerThread::DispatchRequest(code);
        try {
            const std::string name = Request().ReadText();
            TDataSession& session = ServerSession()->EngineSession();
            std::string folder;
            session.DoResolveDatabase(name, folder, 255);
            TDatabaseRights rights = 0;
            session.DoGetDatabaseRights(name, rights);
            // Both hooks have run by now, so an exception from either finds no half-written reply
            // and the error reply is the only answer.
            BeginReply(0);
            Reply().WriteText(folder);
            Reply().WriteU32(rights);
            Reply().WriteText(session.SessionLabel());
            FinishReply();
        } catch (const platform::Exception& e) {
            SendErrorReply(e);
        }
    }
};

TEST_F(ServerConnection, TheEngineSessionIsNamedAfterItsUserAndHandleAndItsHooksResolveDatabasesAndRights) {
    Server = std::make_unique<TDataServerObject>(Installed.Engine, Settings);
    Server->SetAdminThreadMaker([](TDataServerObject& s) { return std::make_unique<HookProbeThread>(s); });
    Server->StartAdminServer();
    std::filesystem::create_directory(Folder.Os("sales"));
    TConfiguration& config = Server->Configuration();
    bool badDirectory = false;
    ASSERT_TRUE(config.AddDatabase("Sales", "", Folder.Name("sales"), badDirectory));
    ASSERT_TRUE(config.AddUser("Bob", "pw", "", false, 5));
    // Rights are a mask with one bit for each right; Bob gets two of them, and the probe must
    // return exactly this mask.
    ASSERT_TRUE(config.AddDatabaseUser("Sales", "Bob", (1u << drRead) | (1u << drInsert)));

    FrameClient client(Installed.Engine, Server->AdminPort());
    const uint32_t handle = client.Connect("probe-pc");
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(client.Login("Bob", "pw", WireDigest()), 0);
    auto probe = [&](const std::string& name) {
        return client.Ask(HookProbeThread::Probe, [&](TMessageWriter& w) { w.WriteText(name); });
    };
    // Registered as Sales and asked for as sales: database names are found without regard to case.
    ASSERT_EQ(probe("sales"), 0);
    EXPECT_EQ(client.Reply->ReadText(), ExpandFileName(Folder.Name("sales")));
    EXPECT_EQ(client.Reply->ReadU32(), (1u << drRead) | (1u << drInsert));
    EXPECT_EQ(client.Reply->ReadText(), "Bob_" + std::to_string(handle));
    // The in-memory database needs no entry in the configuration. Its folder depends on the user
    // and the client's computer name, and Bob has all rights there although he has only two on
    // Sales.
    ASSERT_EQ(probe("MEMORY"), 0);
    EXPECT_EQ(client.Reply->ReadText(), MemoryDatabaseFolder("Bob", "probe-pc"));
    EXPECT_EQ(client.Reply->ReadU32(), TConfiguration::AllRights());
    EXPECT_EQ(probe("Unknown"), VARNOK_REMOTENODB);
    // After a handshake the client's version is known, so the body is read with WireVersion and
    // not with 0 as before one.
    EXPECT_EQ(ReadErrorBody(*client.Reply, WireVersion).DatabaseName, "Unknown");
}

}  // namespace
}  // namespace varnok4

namespace varnok4 {
namespace {

// A main-server thread whose extra request asks for a password and then uses
// its engine session.
class CallbackUserThread : public TServerThread {
public:
    using TServerThread::TServerThread;
    static constexpr uint16_t AskThenUse = 6001;

protected:
    void DispatchRequest(uint16_t code) override {
        if (code != AskThenUse || !CheckSession() || !CheckLoggedIn()) return TServerThread::DispatchRequest(code);
        TCallbackMessage message;
        message.Kind = cbPassword;
        // The answer itself is not used; what counts is that other requests can arrive during this
        // wait.
        Callback(message);
        // Uses the engine session after the wait, so the session must outlive whatever arrived
        // meanwhile. A logout carried out during the wait would remove it under this request.
        ServerSession()->EngineSession().SetLockWaitTime(7);
        BeginReply(0);
        FinishReply();
    }
};

TEST_F(ServerConnection, ALogoutDuringACallbackWaitIsRefusedAndTheWaitingRequestFinishes) {
    std::atomic<int> logouts{0};
    // Atomic because the hook counts on a server thread while the test reads.
    Installed.Engine.SetOnServerLogout(&logouts, [](void* c, TServerUserData&) { ++*static_cast<std::atomic<int>*>(c); });
    Server = std::make_unique<TDataServerObject>(Installed.Engine, Settings);
    Server->SetAdminThreadMaker([](TDataServerObject& s) { return std::make_unique<CallbackUserThread>(s); });
    Server->StartAdminServer();
    ASSERT_TRUE(Server->Configuration().AddUser("Solo", "pw", "", false, 1));
    FrameClient client(Installed.Engine, Server->AdminPort());
    ASSERT_NE(client.Connect(), 0u);
    ASSERT_EQ(client.Login("Solo", "pw", WireDigest()), 0);
    ASSERT_EQ(client.Ask(CallbackUserThread::AskThenUse), VARNOK_REMOTECALLBACK);
    // Ask works here because a refused logout does get a reply, while one that is carried out only
    // closes the connection.
    EXPECT_EQ(client.Ask(REQUEST_LOGOUT), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(client.Ask(REQUEST_CALLBACKRESPONSE,
                         [](TMessageWriter& w) { WriteCallbackAnswer(w, cbPassword, TCallbackAnswer{}); }),
              0);
    // The waiting request has finished with its session intact, and the refused logout did not
    // reach the hook.
    EXPECT_EQ(Server->GetSessionCount(), 1);
    EXPECT_EQ(logouts, 0);
    // The same request is taken now that no callback is pending, and the hook runs exactly once.
    EXPECT_TRUE(client.Send(REQUEST_LOGOUT));
    EXPECT_TRUE(client.ClosedByServer());
    ASSERT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(logouts, 1);
}

}  // namespace
}  // namespace varnok4
