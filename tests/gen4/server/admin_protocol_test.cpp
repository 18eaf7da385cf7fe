// The admin protocol over real sockets: connect, reconnect, login and logout
// on the admin port with their codes and log records, the gates of dispatch,
// users through a remote session's request verbs, server facts, start and stop
// of the main server, and the main server's sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <span>
#include <string_view>
#include <thread>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/remote_session.h"
#include "gen4/support/os.h"
#include "admin_test_support.h"
#include "platform/datetime.h"

namespace varnok4 {
namespace {

using varnok4_test::AdminFixture;
using varnok4_test::AdminPassword;
using varnok4_test::ExpectEngineError;
using varnok4_test::FrameClient;
using varnok4_test::Texts;

// TEST_F derives each test from this class, so test bodies can call the protected check, and a
// test can hand out `this` as an AdminProtocol.
class AdminProtocol : public AdminFixture {
protected:
    // Searches for each password as a substring, so one buried in a longer message is caught too.
    // Passwords must not be empty, because find("") matches at position 0 of every text. It covers
    // only what is logged by the time of the call, so tests call it last.
    void NoPasswordLogged(std::initializer_list<std::string_view> passwords) {
        for (const auto& text : LogTexts())
            for (std::string_view password : passwords) EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
};

TEST_F(AdminProtocol, ConnectOutcomesHaveTheirCodesTextsAndCategories) {
    struct Case {
        const char* Name;
        // May be empty, which leaves the initial settings in place. The loop tests it first
        // because calling an empty std::function throws.
        std::function<void(varnok4::TConfigSettings&)> Change;
        int64_t Version;
        bool Encrypted;
        // The code Connect must leave in LastCode; 0 marks a case that is accepted and goes on to
        // log in.
        uint16_t Code;
        const char* Text;
        TLogCategory Category;
    };
    const std::vector<Case> cases = {
        // The main server takes plain connections here; the admin server never does.
        {"plain", {}, WireVersion, false, VARNOK_REMOTEENCRYPTREQ,
         "Admin connection rejected, encrypted connection required", lcConnectRejected},
        {"3.x client", {}, 39900, true, VARNOK_REMOTEVERSION, "Connection rejected, incorrect client version",
         lcConnectRejected},
        {"blocked address", [](TConfigSettings& s) { s.BlockedAddresses = {"127.0.0.*"}; }, WireVersion, true,
         VARNOK_REMOTEADDRESSBLOCK, "Admin connection rejected, address is blocked", lcAddressBlocked},
        // Neither the connection limit nor the deny-logins setting applies.
        {"no limit, logins denied",
         [](TConfigSettings& s) {
             s.MaxConnections = 0;
             s.DenyLogins = true;
         },
         WireVersion, true, 0, "Admin connection accepted", lcConnect},
    };
    Start();
    // A copy taken before the first case and put back ahead of each one. Without it the address
    // block set by the third case would still refuse the fourth, which expects code 0.
    const TConfigSettings initial = Server->Configuration().GetSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Server->Configuration().SetSettings(initial);
        if (c.Change) ChangeSettings(c.Change);
        // Record() returns the first record whose text matches, so a record from an earlier case
        // must not be left for it to find.
        Records.clear();
        FrameClient client(Installed.Engine, Server->AdminPort());
        const uint32_t handle = client.Connect("pc9", c.Version, 9, c.Encrypted);
        EXPECT_EQ(client.LastCode, c.Code);
        const TLogFields record = Record(c.Text);
        EXPECT_EQ(record.Category, c.Category);
        EXPECT_EQ(record.EventType, c.Code == 0 ? ltInformation : ltWarning);
        EXPECT_EQ(record.ClientVersion, c.Version);
        // Holds for refused and accepted cases alike: the record carries whatever handle Connect
        // returned to the client.
        EXPECT_EQ(record.SessionId, handle);
        EXPECT_EQ(record.RequestCode, REQUEST_CONNECTPARAMS);
        EXPECT_TRUE(record.UserName.empty());
        if (c.Code != 0) {
            EXPECT_TRUE(client.ClosedByServer());
            continue;
        }
        EXPECT_NE(handle, 0u);
        // The connect exchange comes first and the cipher is switched on after it; the login is
        // then sent enciphered.
        client.Encipher(WireDigest());
        EXPECT_EQ(client.Login("Admin", AdminPassword, WireDigest()), 0);
        EXPECT_EQ(Server->GetSessionCount(), 0);  // admin sessions are not main sessions
    }
}

TEST_F(AdminProtocol, OnlyAdministratorsLogInAndNothingButLoginIsServedBefore) {
    Start();
    ASSERT_TRUE(Server->Configuration().AddUser("Bob", "bobs-pw", "", false, 5));
    // An empty user makes Admin() connect and encipher but skip the login, so this one connection
    // passes through all the stages: before login, refused logins, logged in.
    auto client = Admin("");
    // REQUEST_GETUSERNAMES and REQUEST_SESSIONPARAMS succeed at the end of the test, so their
    // refusal here comes from the missing login and not from a missing handler.
    for (uint16_t code : {REQUEST_GETUSERNAMES, REQUEST_SESSIONPARAMS, REQUEST_GETSERVERNAME, REQUEST_LOGOUT})
        EXPECT_EQ(client->Ask(code), VARNOK_REMOTEINVREQUEST) << code;

    // A refused login leaves the connection and the session for another try.
    EXPECT_EQ(client->Login("Bob", "bobs-pw", WireDigest()), VARNOK_REMOTENOTADMIN);
    // The two refusals differ in code: Bob's password is right but he is no administrator, while
    // Admin's password is wrong. In the log both become "Invalid admin login".
    EXPECT_EQ(client->Login("Admin", "wrong-pw", WireDigest()), VARNOK_REMOTEINVLOGIN);
    // Walks the whole log because Record() would give only the first match. The names must come
    // out in the order of the attempts, with no third entry.
    std::vector<std::string> invalid;
    for (const auto& r : Log()) {
        if (r.Text != "Invalid admin login") continue;
        invalid.push_back(r.UserName);
        EXPECT_EQ(r.Category, lcInvalidLogin);
        EXPECT_EQ(r.EventType, ltWarning);
        EXPECT_TRUE(r.Encrypted);
    }
    EXPECT_EQ(invalid, (std::vector<std::string>{"Bob", "Admin"}));
    // A refused login must not use up one of the user's connections.
    EXPECT_EQ(Connections("Bob"), 0);
    ASSERT_EQ(client->Login("Admin", AdminPassword, WireDigest()), 0);
    const TLogFields login = Record("Admin login");
    EXPECT_EQ(login.Category, lcLogin);
    EXPECT_EQ(login.UserName, "Admin");
    // Handle dates from the connect, before the refused attempts, so a match shows that the login
    // landed on the session that survived them.
    EXPECT_EQ(login.SessionId, Handle);
    EXPECT_EQ(Connections("Admin"), 1);

    // Once logged in, a further login on the same connection is an invalid request, even with the
    // right password.
    EXPECT_EQ(client->Login("Admin", AdminPassword, WireDigest()), VARNOK_REMOTEINVREQUEST);
    // Main-server requests, the two thread-cache sizes and the unnamed 840 have no handler.
    for (uint16_t code : {REQUEST_GETMAINTHREADCACHESIZE, REQUEST_GETADMINTHREADCACHESIZE, RequestChangeOwnPassword,
                          REQUEST_OPENDATADIR, REQUEST_PROCEDURE})
        EXPECT_EQ(client->Ask(code), VARNOK_REMOTEINVREQUEST) << code;
    // Only the sending of the ping is checked; the two requests after it show that the connection
    // still answers.
    EXPECT_TRUE(client->Send(REQUEST_PING));
    EXPECT_EQ(client->Ask(REQUEST_SESSIONPARAMS, [](auto& w) { WriteSessionParams(w, TSessionParams{}); }), 0);
    EXPECT_EQ(client->Ask(REQUEST_GETUSERNAMES), 0);
    NoPasswordLogged({"bobs-pw", "wrong-pw", AdminPassword});
}

// One admin request through a remote session's request verbs.
class VerbCall {
public:
    // Takes the session's request lock and opens the request under its code. The lock is held for
    // the life of the object: a temporary keeps it to the end of the full expression, so a chain
    // such as Run().ReadNames() reads its reply still locked.
    VerbCall(TDataSession& session, uint16_t code) : Session(session) {
        Session.LockRequests();
        Session.SetRequestCode(code);
        Session.BeginRequest();
    }
    // Also runs when Run() throws the reply's error, so a refused request gives the lock back and
    // the next call can proceed.
    ~VerbCall() { Session.UnlockRequests(); }
    // A copy would unlock the session a second time.
    VerbCall(const VerbCall&) = delete;
    VerbCall& operator=(const VerbCall&) = delete;

    // The field is the bare bytes of the text without a terminator. The writers return *this so
    // that a request reads as one chain, and the order of the calls is the order of the fields.
    VerbCall& Text(std::string_view text) {
        Session.WriteRequestField({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        return *this;
    }
    VerbCall& U8(uint8_t value) {
        Session.WriteRequestField(std::span<const uint8_t>(&value, 1));
        return *this;
    }
    // Goes out low byte first, so 3 is written as 03 00.
    VerbCall& U16(uint16_t value) {
        uint8_t bytes[2];
        PutUInt16LE(bytes, value);
        Session.WriteRequestField(bytes);
        return *this;
    }
    // Sends, waits and raises the reply's error.
    VerbCall& Run() {
        // The request must be finished before it is sent, and the reply's error is checked before
        // a field is read. The Read methods are therefore meaningful only after Run() has
        // returned.
        Session.FinishRequest();
        Session.SendAndWait();
        Session.CheckReplyError();
        return *this;
    }
    // Reads into a 255-byte buffer and cuts it to the length ReadReplyField returns: "clerk"
    // leaves five characters, an empty field an empty string.
    std::string ReadText() {
        std::string text(255, '\0');
        text.resize(Session.ReadReplyField({reinterpret_cast<uint8_t*>(text.data()), text.size()}));
        return text;
    }
    uint8_t ReadU8() {
        uint8_t value = 0;
        Session.ReadReplyField(std::span<uint8_t>(&value, 1));
        return value;
    }
    uint16_t ReadU16() {
        uint8_t bytes[2] = {};
        Session.ReadReplyField(bytes);
        return GetUInt16LE(bytes);
    }
    // The reply starts with a four-byte little-endian count, followed by that many text fields.
    // With Admin and Carol present the count is 2 and two ReadText() calls follow.
    std::vector<std::string> ReadNames() {
        uint8_t count[4] = {};
        Session.ReadReplyField(count);
        std::vector<std::string> names(GetUInt32LE(count));
        for (std::string& name : names) name = ReadText();
        return names;
    }

private:
    TDataSession& Session;
};

TEST_F(AdminProtocol, UsersAreManagedThroughARemoteSessionsRequestVerbs) {
    // The factory registered before is kept, so that the guard below can put it back and later
    // tests don't inherit this one.
    TRemoteSessionFactory previous = RegisterRemoteSessionFactory(&CreateRemoteClient);
    Start();
    TDataSession* session = Installed.Engine.CreateSession();
    // Cleans up on every way out of the test, including a failed ASSERT or an exception from
    // Connect or Login. The session is freed before the factory is restored, and, being a local,
    // the guard goes before the fixture and its server do.
    struct TFree {
        varnok4_test::InstalledEngine& Installed;
        TDataSession* Session;
        TRemoteSessionFactory Previous;
        ~TFree() {
            Installed.Engine.FreeSession(Session);
            RegisterRemoteSessionFactory(Previous);
        }
    } free{Installed, session, previous};
    session->SetSessionType(stRemote);
    session->SetRemoteHost("127.0.0.1");
    session->SetRemotePort(Server->AdminPort());
    session->SetRemoteTimeout(5);
    session->SetRemoteEncryption(true);
    session->SetRemoteUser("Admin");
    session->SetRemotePassword(AdminPassword);
    session->Connect();
    session->Login();

    // Adding and modifying share one layout: name, password, description, administrator flag as a
    // byte, connection limit as two bytes.
    auto addUser = [&](uint16_t code, const std::string& name, const std::string& password) {
        VerbCall(*session, code).Text(name).Text(password).Text("clerk").U8(0).U16(3).Run();
    };
    addUser(REQUEST_ADDUSER, "Carol", "carols-pw");
    // User names are compared without regard to case, so "carol" collides with "Carol". The error
    // reports the name as it was asked for, not as it is stored.
    const EVARNOKEngineError duplicate =
        ExpectEngineError(VARNOK_REMOTEDUPUSER, [&] { addUser(REQUEST_ADDUSER, "carol", "x"); });
    EXPECT_EQ(duplicate.UserName, "carol");
    EXPECT_NE(std::string(duplicate.what()).find("'carol' already exists on the database server at '127.0.0.1'"),
              std::string::npos)
        << duplicate.what();
    ExpectEngineError(VARNOK_REMOTEINVUSER, [&] { addUser(REQUEST_ADDUSER, "", "x"); });
    ExpectEngineError(VARNOK_REMOTENOUSER, [&] { addUser(REQUEST_MODIFYUSER, "Nobody", "x"); });
    for (uint16_t code : {REQUEST_DELETEUSER, REQUEST_GETUSER})
        ExpectEngineError(VARNOK_REMOTENOUSER, [&] { VerbCall(*session, code).Text("Nobody").Run(); });
    EXPECT_EQ(VerbCall(*session, REQUEST_GETUSERNAMES).Run().ReadNames(),
              (std::vector<std::string>{"Admin", "Carol"}));

    // The password never comes back, and an empty one keeps the stored one.
    {
        // A named object, because four fields are read after Run() and the lock must span them.
        // The enclosing block releases it before the next request starts.
        VerbCall get(*session, REQUEST_GETUSER);
        get.Text("CAROL").Run();
        EXPECT_EQ(get.ReadText(), "");
        EXPECT_EQ(get.ReadText(), "clerk");
        EXPECT_EQ(get.ReadU8(), 0);
        EXPECT_EQ(get.ReadU16(), 3);
    }
    VerbCall(*session, REQUEST_MODIFYUSER).Text("Carol").Text("").Text("boss").U8(1).U16(4).Run();
    TConfiguration& config = Server->Configuration();
    // The old password still works after a modify that sent an empty one, while the flag sent as 1
    // has made Carol an administrator.
    EXPECT_TRUE(config.CheckLogin("Carol", "carols-pw"));
    EXPECT_TRUE(config.IsAdministrator("Carol"));
    VerbCall(*session, REQUEST_DELETEUSER).Text("Carol").Run();
    EXPECT_EQ(VerbCall(*session, REQUEST_GETUSERNAMES).Run().ReadNames(), std::vector<std::string>{"Admin"});
    session->Logout();
    // The record may be written after Logout() returns, so it is polled for. Waiting here also
    // brings the whole session into the password check below.
    EXPECT_TRUE(Eventually([&] { return Logged("Logout"); }));
    NoPasswordLogged({"carols-pw", AdminPassword});
}

TEST_F(AdminProtocol, ClientsBefore409NeitherSendNorGetAUsersConnectionLimit) {
    Start();
    FrameClient client(Installed.Engine, Server->AdminPort());
    // 40800 lies below 4.09, so both directions of the exchange use the shorter layout without the
    // limit.
    ASSERT_NE(client.Connect("old-pc", 40800, 5, true), 0u);
    client.Encipher(WireDigest());
    ASSERT_EQ(client.Login("Admin", AdminPassword, WireDigest()), 0);
    // The request ends with the administrator flag. Having no limit to read, the server stores
    // 100, as checked below.
    ASSERT_EQ(client.Ask(REQUEST_ADDUSER, Texts({"Dave", "pw", "old"}, [](auto& w) { w.WriteBool(false); })), 0);
    TConfigUser dave;
    ASSERT_TRUE(Server->Configuration().GetUser("Dave", dave));
    EXPECT_EQ(dave.MaxConnections, 100);
    ASSERT_EQ(client.Ask(REQUEST_GETUSER, Texts({"Dave"})), 0);
    EXPECT_EQ(client.Reply->ReadText(), "");
    EXPECT_EQ(client.Reply->ReadText(), "old");
    EXPECT_FALSE(client.Reply->ReadBool());
    // Nothing may follow the flag, since an older client would not expect the two bytes of the
    // limit.
    EXPECT_EQ(client.Reply->Remaining(), 0u);
}

TEST_F(AdminProtocol, ServerFactsAndStopAndStartOfTheMainServerSeenByAMainClient) {
    Settings.ServerName = "Alpha";
    Settings.ServerDescription = "The first server";
    Start();
    ASSERT_TRUE(Server->Configuration().AddUser("Ann", "pw", "", false, 5));
    auto admin = Admin();
    // Each of these helpers expects code 0 and then reads the first field of the reply just
    // received.
    auto askText = [&](uint16_t code) {
        EXPECT_EQ(admin->Ask(code), 0) << code;
        return admin->Reply->ReadText();
    };
    auto askI32 = [&](uint16_t code) {
        EXPECT_EQ(admin->Ask(code), 0) << code;
        return admin->Reply->ReadI32();
    };
    auto askDouble = [&](uint16_t code) {
        EXPECT_EQ(admin->Ask(code), 0) << code;
        return admin->Reply->ReadDouble();
    };
    auto upTime = [&] {
        EXPECT_EQ(admin->Ask(REQUEST_GETUPTIME), 0);
        return admin->Reply->ReadI64();
    };
    EXPECT_EQ(askText(REQUEST_GETSERVERNAME), "Alpha");
    EXPECT_EQ(askText(REQUEST_GETSERVERDESC), "The first server");
    EXPECT_EQ(askText(REQUEST_GETMAINADDRESS), "127.0.0.1");
    EXPECT_EQ(askText(REQUEST_GETADMINADDRESS), "127.0.0.1");
    EXPECT_EQ(askI32(REQUEST_GETMAINPORT), Server->MainPort());
    EXPECT_EQ(askI32(REQUEST_GETADMINPORT), Server->AdminPort());
    EXPECT_EQ(askDouble(REQUEST_GETMEMORYUSAGE), 0.0);
    // Date-times are doubles counted in days, and a day has 1440 minutes, so the tolerance is
    // about 0.00069.
    const double oneMinute = 1.0 / 1440;
    EXPECT_LT(std::fabs(askDouble(REQUEST_GETDATETIME) - platform::Now()), oneMinute);
    EXPECT_LT(std::fabs(askDouble(REQUEST_GETUTCDATETIME) - UtcNow()), oneMinute);
    EXPECT_GE(upTime(), 0);

    auto main = MainClient("Ann", "pw");
    // Remembered before the stop, so that the refused connect below aims at the port that was
    // being served.
    const int oldPort = Server->MainPort();
    ASSERT_EQ(admin->Ask(REQUEST_STOPSERVER), 0);
    // -1 is the up time of a stopped main server; the admin port goes on answering meanwhile.
    EXPECT_EQ(upTime(), -1);
    EXPECT_TRUE(main->ClosedByServer());
    EXPECT_EQ(askI32(REQUEST_GETCONNECTEDSESSIONS), 0);
    EXPECT_EQ(askI32(REQUEST_GETSESSIONS), 1);  // logged in: kept for a reconnect
    FrameClient refused(Installed.Engine, oldPort);
    EXPECT_FALSE(refused.Socket.Connected());

    ASSERT_EQ(admin->Ask(REQUEST_STARTSERVER), 0);
    const int64_t started = upTime();
    EXPECT_GE(started, 0);
    EXPECT_LE(started, 2);
    ASSERT_EQ(admin->Ask(REQUEST_STARTSERVER), 0);  // running: nothing happens
    int starts = 0;
    // rfind with position 0 is a prefix test, and its bool adds 0 or 1. Start() and the first
    // REQUEST_STARTSERVER make two; a third would mean that the request to a running server had
    // started it again.
    for (const auto& text : LogTexts()) starts += text.rfind("Starting server", 0) == 0;
    EXPECT_EQ(starts, 2);
    auto again = MainClient("Ann", "pw", "main-pc2");
    // Counts only the new client: the session kept from before the stop has no connection.
    EXPECT_EQ(askI32(REQUEST_GETCONNECTEDSESSIONS), 1);
}

TEST_F(AdminProtocol, MainSessionsAreListedDisconnectedAndRemoved) {
    // Atomic because the logout handler may run on a server thread while the test reads the count.
    // The handler gets the counter through its context pointer.
    std::atomic<int> logouts{0};
    Installed.Engine.SetOnServerLogout(&logouts, [](void* c, TServerUserData&) { ++*static_cast<std::atomic<int>*>(c); });
    Start();
    ASSERT_TRUE(Server->Configuration().AddUser("Ann", "pw", "", false, 5));
    auto admin = Admin();
    // Code 0 is expected even for an unknown session; whether one was found is told by the boolean
    // in the reply.
    auto ask = [&](uint16_t code, uint32_t value) {
        EXPECT_EQ(admin->Ask(code, [&](auto& w) { w.WriteU32(value); }), 0) << code;
    };
    auto count = [&](uint16_t code) {
        EXPECT_EQ(admin->Ask(code), 0);
        return admin->Reply->ReadI32();
    };
    auto main = MainClient("Ann", "pw");
    // Copied because each later MainClient() overwrites Handle.
    const uint32_t handle = Handle;
    EXPECT_EQ(count(REQUEST_GETSESSIONS), 1);
    EXPECT_EQ(count(REQUEST_GETCONNECTEDSESSIONS), 1);

    // Sessions are asked for by position, counted from 1, and not by handle.
    ask(REQUEST_GETSESSIONINFO, 1);
    ASSERT_TRUE(admin->Reply->ReadBool());
    TSessionInfo info = ReadSessionInfoFields(*admin->Reply);
    EXPECT_EQ(info.Handle, handle);
    EXPECT_EQ(info.UserName, "Ann");
    EXPECT_EQ(info.ClientAddress, "127.0.0.1");
    EXPECT_EQ(info.LastConnectAddress, "127.0.0.1");
    EXPECT_FALSE(info.Encrypted);
    EXPECT_GT(info.Created, 0.0);
    EXPECT_GE(info.LastActivity, info.Created);
    // With one session, 0 and 2 lie just outside the range and 0xFFFFFFFF is the largest value the
    // field can carry. The reply is then a lone false.
    for (uint32_t number : {0u, 2u, 0xFFFFFFFFu}) {
        ask(REQUEST_GETSESSIONINFO, number);
        EXPECT_FALSE(admin->Reply->ReadBool());
        EXPECT_EQ(admin->Reply->Remaining(), 0u) << number;
    }

    // Disconnecting keeps a logged-in session for a reconnect.
    ask(REQUEST_DISCONNECTSESSION, handle ^ 1);
    // Flipping the lowest bit gives a handle that differs from the only session's, for example 7
    // instead of 6, so nothing is disconnected.
    EXPECT_FALSE(admin->Reply->ReadBool());
    ask(REQUEST_DISCONNECTSESSION, handle);
    EXPECT_TRUE(admin->Reply->ReadBool());
    EXPECT_TRUE(main->ClosedByServer());
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    ask(REQUEST_GETSESSIONINFO, 1);
    ASSERT_TRUE(admin->Reply->ReadBool());
    info = ReadSessionInfoFields(*admin->Reply);
    // An empty ClientAddress marks a session without a connection, while the last address stays
    // known.
    EXPECT_EQ(info.ClientAddress, "");
    EXPECT_EQ(info.LastConnectAddress, "127.0.0.1");
    EXPECT_EQ(count(REQUEST_GETSESSIONS), 1);
    // A disconnect is not a logout: the handler stays silent until the session is removed below.
    EXPECT_EQ(logouts, 0);

    ask(REQUEST_REMOVESESSION, handle);
    EXPECT_TRUE(admin->Reply->ReadBool());
    EXPECT_EQ(count(REQUEST_GETSESSIONS), 0);
    EXPECT_EQ(logouts, 1);
    ask(REQUEST_REMOVESESSION, handle);
    EXPECT_FALSE(admin->Reply->ReadBool());

    // A connected session is closed, and its own thread frees it.
    auto other = MainClient("Ann", "pw", "main-pc2");
    EXPECT_EQ(Connections("Ann"), 1);
    ask(REQUEST_REMOVESESSION, Handle);
    EXPECT_TRUE(admin->Reply->ReadBool());
    EXPECT_TRUE(other->ClosedByServer());
    // The client can see the close before the server has freed the session, so the checks of the
    // connection count and the logouts must wait for this.
    ASSERT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(Connections("Ann"), 0);
    EXPECT_EQ(logouts, 2);

    // Disconnecting a session without a user removes it.
    auto anonymous = Client();
    const uint32_t anonymousHandle = anonymous->Connect("main-pc3");
    ASSERT_EQ(count(REQUEST_GETSESSIONS), 1);
    ask(REQUEST_DISCONNECTSESSION, anonymousHandle);
    EXPECT_TRUE(admin->Reply->ReadBool());
    EXPECT_TRUE(anonymous->ClosedByServer());
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
}

TEST_F(AdminProtocol, ReconnectTakesTheSessionBackWithinTheUsersLimitAndLogoutEndsIt) {
    Start();
    // The empty password keeps the stored one, so Admin() still logs in with its default. The
    // limit of 1 is what the refused reconnect further down runs into.
    ASSERT_TRUE(Server->Configuration().ModifyUser("Admin", "", "", true, 1));
    auto first = Admin();
    const uint32_t handle = Handle;
    first.reset();  // the client goes away; its logged-in session stays
    ASSERT_TRUE(Eventually([&] { return Logged("Admin connection closed"); }));
    const TLogFields closed = Record("Admin connection closed");
    EXPECT_EQ(closed.Category, lcDisconnect);
    EXPECT_EQ(closed.UserName, "Admin");
    EXPECT_EQ(closed.SessionId, handle);
    // A kept session without a connection does not count against the limit, which lets a second
    // login in below.
    EXPECT_EQ(Connections("Admin"), 0);

    struct Case {
        const char* Name;
        std::string ClientName;
        bool Encrypted;
        uint16_t Code;
        const char* Text;
        TLogCategory Category;
    };
    // Each case changes one thing from the reconnect that succeeds later: the encryption or the
    // client's name. That later success also shows that these refusals leave the session in place.
    const std::vector<Case> refusals = {
        {"plain", "admin-pc", false, VARNOK_REMOTEENCRYPTREQ,
         "Admin re-connection rejected, encrypted connection required", lcConnectRejected},
        {"another client", "other-pc", true, VARNOK_REMOTECONNECT, "Admin re-connection rejected, session not found",
         lcSessionNotFound},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.Name);
        FrameClient client(Installed.Engine, Server->AdminPort());
        EXPECT_EQ(client.Reconnect(handle, c.ClientName, 5, c.Encrypted), c.Code);
        EXPECT_EQ(Record(c.Text).Category, c.Category);
        EXPECT_TRUE(client.ClosedByServer());
    }

    // The user's one connection is taken by another login: the reconnect is
    // refused, and the session waits for a later one.
    auto second = Admin("Admin", AdminPassword, "second-pc");
    const uint32_t secondHandle = Handle;
    {
        FrameClient client(Installed.Engine, Server->AdminPort());
        // Handle, client name and encryption are all right here, so only the user's limit can
        // refuse.
        EXPECT_EQ(client.Reconnect(handle, "admin-pc", 5, true), VARNOK_REMOTEMAXCONNECT);
        EXPECT_EQ(Record("Connection rejected, max user connections reached").UserName, "Admin");
        EXPECT_TRUE(client.ClosedByServer());
    }
    EXPECT_EQ(Connections("Admin"), 1);
    EXPECT_TRUE(second->Send(REQUEST_LOGOUT));
    EXPECT_TRUE(second->ClosedByServer());
    EXPECT_EQ(Record("Logout").SessionId, secondHandle);
    // The reconnect below needs the user's single connection free, and the count may fall only
    // after the client has seen the close.
    ASSERT_TRUE(Eventually([&] { return Connections("Admin") == 0; }));

    FrameClient back(Installed.Engine, Server->AdminPort());
    // The client's name matches without regard to case: the session was opened as "admin-pc".
    ASSERT_EQ(back.Reconnect(handle, "ADMIN-PC", 5, true), 0);
    const TLogFields accepted = Record("Admin re-connection accepted");
    EXPECT_EQ(accepted.Category, lcReconnect);
    EXPECT_EQ(accepted.UserName, "Admin");
    back.Encipher(WireDigest());
    EXPECT_EQ(back.Ask(REQUEST_GETUSERNAMES), 0);  // no login after a reconnect
    EXPECT_EQ(Connections("Admin"), 1);
    // The logged-out session is gone.
    FrameClient gone(Installed.Engine, Server->AdminPort());
    // The client name is the right one, so the refusal is due to the logout: it ends a session,
    // whereas a dropped connection leaves it waiting.
    EXPECT_EQ(gone.Reconnect(secondHandle, "second-pc", 5, true), VARNOK_REMOTECONNECT);
}

TEST_F(AdminProtocol, AStopOfTheMainServerAskedWhileTheServerIsFreedDoesNotHangIt) {
    Start();
    auto admin = Admin();
    // The admin listener's stop is logged while its stop is under way: the
    // administrator asks to stop the main server just then, and its thread
    // must be able to finish before the listener joins it.
    struct Probe {
        AdminProtocol* Test;
        FrameClient* Admin;
        std::atomic<bool> Asked{false};
    } probe{this, admin.get()};
    // Runs inside the logging of the stop. The sleep holds that stop for 300 ms, time for the
    // administrator's thread to take up the request while the listener is still stopping.
    Installed.Engine.SetOnServerLogEvent(&probe, [](void* c, const TLogRecord& record) {
        auto* p = static_cast<Probe*>(c);
        // The text is tested first, so unrelated records don't use up the flag; exchange then lets
        // only the first matching record through.
        if (DecodeLogRecord(record).Text.rfind("Stopping admin server", 0) != 0 || p->Asked.exchange(true)) return;
        EXPECT_TRUE(p->Admin->Send(REQUEST_STOPSERVER));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // The check is that this returns: a deadlock would show as a hanging test and not as a failed
    // expectation.
    Server.reset();
    // Without this the test would also pass if the awaited record had never been logged and no
    // request sent.
    EXPECT_TRUE(probe.Asked);
}

}  // namespace
}  // namespace varnok4
