// The remote client against the scripted peer: frames, handshake, login,
// session parameters, reply errors, lost connections and trace texts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os.h"
#include "platform/exceptions.h"

namespace varnok3::testing {
namespace {

// Runs a real TDataSession against a TScriptedPeer on a local port and compares the bytes and
// errors on both ends. A test queues the peer's steps before it makes the client send, then looks
// at what the client returned or threw and at the peer's Received and Mismatches. LoggedIn uses up
// the first two steps, handshake and login, so a test's own requests start at index 2 of Received.
// The session belongs to the fixture, the peer to the test body, and the engine runs from SetUp to
// TearDown.
TBytes Fields(const TFieldWriter& writer) { return writer.Payload; }

// The identity fields of a handshake request: the computer name and process id,
// then the thread id.
void ExpectIdentity(TFieldReader& fields) {
    // Client and test share one process and one thread, so the expected values can be taken here.
    // Name and process id form a single text field with no separator.
    EXPECT_EQ(fields.Text(), varnok4::LocalComputerName() + std::to_string(varnok4::CurrentProcessId()));
    EXPECT_EQ(fields.U32(), varnok4::CurrentThreadId());
    EXPECT_TRUE(fields.AtEnd());
}

class RemoteClientTest : public ::testing::Test {
public:
    void SetUp() override { StartEngine(); }
    void TearDown() override {
        // The peer was a local of the test body and is already gone here; the session is destroyed
        // while the engine still runs.
        Session.reset();
        StopEngine();
    }

    // A remote session on the peer's port; `lan` false compresses.
    TDataSession& MakeSession(TScriptedPeer& peer, bool lan = true) {
        // Replaces the session of an earlier call, so a reference from that call must not be used
        // any more. Tests that loop over several peers rely on this.
        Session = std::make_unique<TDataSession>(0);
        Session->SetSessionType(true);
        Session->SetRemoteLAN(lan);
        Session->Remote().RemotePort = peer.Port();
        // In seconds: the test with a stalled reply measures this wait.
        Session->Remote().RemoteTimeout = 1;
        return *Session;
    }
    // Connected and logged in, with the handshake and login scripted.
    TDataSession& LoggedIn(TScriptedPeer& peer, int64_t version = 31100, bool lan = true) {
        // 7 is the server's session handle; a later ReconnectStep(7) stands for coming back to
        // this same session.
        peer.Add(ConnectStep(7, version));
        peer.Add(ReplyStep(1));
        TDataSession& session = MakeSession(peer, lan);
        session.Connect();
        session.Remote().RemoteUser = "ann";
        session.SetRemotePassword("secret");
        session.Login();
        return session;
    }
    // Sends any code with raw fields, in the order the session needs: code, begin, fields, finish,
    // send. A lost connection or a broken frame throws from here. An error code inside a good
    // reply does not; it waits for CheckReplyError.
    static void SendRaw(TDataSession& session, uint16_t code, const std::vector<TBytes>& fields) {
        session.SetRequestCode(code);
        session.BeginRequest();
        for (const TBytes& field : fields) session.WriteRequestField(field.data(), int32_t(field.size()));
        session.FinishRequest();
        session.SendAndWait();
    }

    std::unique_ptr<TDataSession> Session;
};

TEST_F(RemoteClientTest, FramesOfTheLanForm) {
    TScriptedPeer peer(false);
    TDataSession& session = LoggedIn(peer);
    peer.Add(ReplyStep(46, Fields(TFieldWriter().U8(1))));
    peer.Add(ReplyStep(47));
    SendRaw(session, 46, {});
    EXPECT_EQ(session.ReadReplyValue<uint8_t>(), 1);
    SendRaw(session, 47, {{1, 2, 3}, {0xAB}});
    const std::vector<TPeerMessage> received = peer.Received();
    ASSERT_EQ(received.size(), 4u);
    // A request without fields is only the header: total length 10, code 46 and payload length 0,
    // all little-endian.
    EXPECT_EQ(received[2].Raw, (TBytes{10, 0, 0, 0, 46, 0, 0, 0, 0, 0}));
    // Each field costs 4 bytes of length plus its data: (4 + 3) + (4 + 1) = 12 for the payload,
    // and 22 with the 10-byte header.
    EXPECT_EQ(received[3].Raw, (TBytes{22, 0, 0, 0, 47, 0, 12, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0xAB}));
    EXPECT_TRUE(peer.Mismatches().empty());
}

TEST_F(RemoteClientTest, PayloadsAreCompressedUnlessLanOrHandshake) {
    TScriptedPeer peer(true);
    TDataSession& session = LoggedIn(peer, 31100, false);
    TBytes large(200000);
    // Varied but compressible data, far larger than the 16384-byte chunk Inflate in peer_wire.h
    // works in, so it takes several rounds.
    for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i * 7 + i / 300);
    peer.Add(ReplyStep(47, Fields(TFieldWriter().Bytes(large).Text("done"))));
    SendRaw(session, 47, {large, {0xAB}});
    std::vector<uint8_t> back(large.size());
    EXPECT_EQ(session.ReadReplyField(back.data(), int32_t(back.size())), int32_t(large.size()));
    EXPECT_EQ(back, large);
    EXPECT_EQ(session.ReadReplyText(), "done");
    const std::vector<TPeerMessage> received = peer.Received();
    ASSERT_EQ(received.size(), 3u);
    // The handshake travels plain, the rest compressed at level 9.
    TFieldReader connect(received[0].Plain);
    EXPECT_EQ(connect.I64(), 32700);
    // This byte is 0 here, where lan is false, and 1 in the reconnect request of a session made
    // with lan true.
    EXPECT_EQ(connect.U8(), 0);
    ExpectIdentity(connect);
    EXPECT_EQ(received[0].PayloadLength, int32_t(received[0].Plain.size()));
    const TBytes plain = Fields(TFieldWriter().Bytes(large).U8(0xAB));
    EXPECT_EQ(received[2].Plain, plain);
    // Compares the compressed bytes themselves, so another compression level in the client would
    // fail even though the data inflates to the same.
    EXPECT_EQ(TBytes(received[2].Raw.begin() + 10, received[2].Raw.end()), Deflate(plain));
    // The payload length in the header counts the compressed bytes, not the plain ones.
    EXPECT_EQ(received[2].PayloadLength + 10, received[2].TotalLength);
    EXPECT_TRUE(peer.Mismatches().empty());
}

TEST_F(RemoteClientTest, HandshakeReadsTheServerVersionOrDefaultsIt) {
    for (std::optional<int64_t> version : {std::optional<int64_t>(), std::optional<int64_t>(30400),
                                           std::optional<int64_t>(31100)}) {
        TScriptedPeer peer(false);
        // Four different bytes in the handle make a wrong byte order show.
        peer.Add(ConnectStep(0x01020304, version));
        TDataSession& session = MakeSession(peer);
        session.Connect();
        EXPECT_TRUE(session.IsConnected());
        EXPECT_EQ(session.GetServerSessionHandle(), 0x01020304u);
        // A server that sends no version is taken as 30300.
        EXPECT_EQ(session.GetServerVersion(), version.value_or(30300));
    }
}

TEST_F(RemoteClientTest, RefusedHandshakeAndNoServerDisconnect) {
    TScriptedPeer peer(false);
    peer.Add(ErrorStep(82, 11286, {}));
    TDataSession& session = MakeSession(peer);
    EVARNOKEngineError refused = EngineFailure([&] { session.Connect(); });
    EXPECT_EQ(refused.ErrorCode, 11286);
    EXPECT_EQ(refused.RemoteAddress, "127.0.0.1");
    EXPECT_FALSE(session.IsConnected());

    // Read before Stop, while the peer still listens; afterwards nothing answers at this port and
    // the connection itself fails with 11280, not with the refusal's 11286.
    const int port = peer.Port();
    peer.Stop();
    session.Remote().RemotePort = port;
    session.Remote().RemoteHost = "";
    EVARNOKEngineError none = EngineFailure([&] { session.Connect(); });
    EXPECT_EQ(none.ErrorCode, 11280);
    EXPECT_NE(std::string(none.what()).find("'127.0.0.1'"), std::string::npos) << none.what();
    EXPECT_FALSE(session.IsConnected());
}

TEST_F(RemoteClientTest, LoginSendsUserAndPasswordAndWipesThePassword) {
    TScriptedPeer peer(true);
    peer.Add(ConnectStep(7, 31100));
    // The script step compares the payload: exactly two text fields, the user first and then the
    // password.
    peer.Add(TScriptStep::Expect(1).WithPayload(Fields(TFieldWriter().Text("ann").Text("secret"))).Reply(0));
    TDataSession& session = MakeSession(peer, false);
    session.Connect();
    session.Remote().RemoteUser = "ann";
    session.SetRemotePassword("secret");
    EXPECT_EQ(session.Login(), 0);
    EXPECT_TRUE(session.IsLoggedIn());
    // Login drops the password once it is used, so a later login has to set it again.
    EXPECT_FALSE(session.HasRemotePassword());
    EXPECT_TRUE(peer.Mismatches().empty());
}

TEST_F(RemoteClientTest, ThreeRefusalsEndTheLogin) {
    TScriptedPeer peer(false);
    peer.Add(ConnectStep(7, 31100));
    // The third argument is the error code of the reply. Three refusals are queued because the
    // client gives up after the third.
    for (int i = 0; i < 3; ++i) peer.Add(ReplyStep(1, {}, 11287));
    TDataSession& session = MakeSession(peer);
    int asked = 0;
    // Called only after a refusal. The first try uses ann's credentials, the hook supplies "try1"
    // and "try2", and the third refusal ends the login without asking again: three logins, two
    // questions.
    session.SetOnRemoteLogin([&](std::string& user, std::string& password) {
        ++asked;
        EXPECT_EQ(user, "");  // the refused user is emptied
        user = "bob";
        password = "try" + std::to_string(asked);
        return true;
    });
    session.Connect();
    session.Remote().RemoteUser = "ann";
    session.SetRemotePassword("wrong");
    EVARNOKEngineError error = EngineFailure([&] { session.Login(); });
    EXPECT_EQ(error.ErrorCode, 11287);
    // Error 11287 names no user, unlike 11281 in OtherLoginRefusalsCarryTheUser.
    EXPECT_EQ(error.UserName, "");
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(session.IsConnected());
    EXPECT_FALSE(session.HasRemotePassword());
    const std::vector<TPeerMessage> received = peer.Received();
    // The handshake and three logins, all on one connection.
    ASSERT_EQ(received.size(), 4u);
    TFieldReader third(received[3].Plain);
    EXPECT_EQ(third.Text(), "bob");
    EXPECT_EQ(third.Text(), "try2");
}

TEST_F(RemoteClientTest, LoginWithoutCredentialsOrWithACancellingHookAbortsSilently) {
    TScriptedPeer peer(false);
    peer.Add(ConnectStep(7, 31100));
    // An aborted login closes the connection, so the second attempt needs a handshake of its own.
    peer.Add(ConnectStep(8, 31100));
    TDataSession& session = MakeSession(peer);
    session.Connect();
    // With no credentials and no hook there is nothing to send: the login ends in EAbort, not in
    // an engine error.
    EXPECT_THROW(session.Login(), platform::EAbort);
    EXPECT_FALSE(session.IsConnected());
    session.Connect();
    session.SetOnRemoteLogin([](std::string&, std::string&) { return false; });
    EXPECT_THROW(session.Login(), platform::EAbort);
    EXPECT_FALSE(session.IsConnected());
}

TEST_F(RemoteClientTest, OtherLoginRefusalsCarryTheUser) {
    TScriptedPeer peer(false);
    peer.Add(ConnectStep(7, 31100));
    // Only one login reply is queued: this refusal is raised at once and not tried again.
    peer.Add(ReplyStep(1, {}, 11281));
    TDataSession& session = MakeSession(peer);
    session.Connect();
    session.Remote().RemoteUser = "ann";
    session.SetRemotePassword("pw");
    EVARNOKEngineError error = EngineFailure([&] { session.Login(); });
    EXPECT_EQ(error.ErrorCode, 11281);
    EXPECT_EQ(error.UserName, "ann");
    EXPECT_FALSE(session.IsConnected());
}

TEST_F(RemoteClientTest, LogoutSendsNoFieldsAndDisconnects) {
    TScriptedPeer peer(true);
    TDataSession& session = LoggedIn(peer, 31100, false);
    // The peer answers nothing, so Logout must not wait for a reply.
    peer.Add(TScriptStep::Expect(2).Silent());
    session.Logout();
    EXPECT_FALSE(session.IsConnected());
    EXPECT_FALSE(session.IsLoggedIn());
    // Wait for the peer to have read it.
    for (int i = 0; i < 100 && peer.StepsLeft() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Logout can return before the peer's side has read the request; the loop above gives it up to
    // 100 times 10 ms.
    const std::vector<TPeerMessage> received = peer.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(received[2].Plain.empty());
}

// The session parameters, with the lock protocol only for servers from 3.04.
TEST_F(RemoteClientTest, SessionParametersFollowTheServerVersion) {
    for (int64_t version : {30300, 30400}) {
        TScriptedPeer peer(false);
        TDataSession& session = LoggedIn(peer, version);
        TFieldWriter expected;
        expected.U8(0).U8(1).U8(15).U16(100);
        // The lock protocol byte sits before the last field, so sending it to a 30300 server would
        // shift what that server reads there.
        if (version >= 30400) expected.U8(0);
        expected.U16(20);
        peer.Add(TScriptStep::Expect(3).WithPayload(expected.Payload).Reply(0));
        // Changing one setting sends the whole set of parameters.
        session.SetStrictChangeDetection(true);
        // A new lock protocol goes only to a server that knows it.
        if (version >= 30400) {
            TFieldWriter optimistic;
            // Only the lock protocol byte differs from the first request: 1 in place of 0.
            optimistic.U8(0).U8(1).U8(15).U16(100).U8(1).U16(20);
            peer.Add(TScriptStep::Expect(3).WithPayload(optimistic.Payload).Reply(0));
        }
        session.SetLockProtocol(lpOptimistic);
        // The setting is kept in the session even when the server is too old to be told. For 30300
        // no step is queued, so a request would find no script.
        EXPECT_EQ(session.Settings().LockProtocol, lpOptimistic);
        EXPECT_EQ(peer.StepsLeft(), 0u) << version;
        EXPECT_TRUE(peer.Mismatches().empty()) << version;
    }
}

TEST_F(RemoteClientTest, ReplyErrorsCarryTheServersContext) {
    TScriptedPeer peer(true);
    TDataSession& session = LoggedIn(peer, 31100, false);
    const std::string longText(300, 'x');
    // 11276 is also the code the client raises itself for a lost connection, which is why the test
    // checks at the end that the session is still connected.
    peer.Add(ErrorStep(46, 11276, TFieldWriter().ErrorTexts("ann", "Sales", "ORDERS", "ID", "ByName", longText)));
    SendRaw(session, 46, {});
    EVARNOKEngineError error = EngineFailure([&] { session.CheckReplyError(); });
    EXPECT_EQ(error.ErrorCode, 11276);
    EXPECT_EQ(error.RemoteAddress, "127.0.0.1");
    EXPECT_EQ(error.UserName, "ann");
    EXPECT_EQ(error.DatabaseName, "Sales");
    EXPECT_EQ(error.TableName, "ORDERS");
    EXPECT_EQ(error.FieldName, "ID");
    EXPECT_EQ(error.IndexName, "ByName");
    // Of the 300 characters sent, the error keeps the first 255.
    EXPECT_EQ(error.MessageText, std::string(255, 'x'));
    // A reply from the server is no lost connection: the session stays.
    EXPECT_TRUE(session.IsConnected());
}

TEST_F(RemoteClientTest, ALostReadIsSentAgainAfterOneReconnect) {
    TScriptedPeer peer(false);
    TDataSession& session = LoggedIn(peer);
    peer.Add(TScriptStep::Expect(46).DropConnection());
    TFieldWriter reconnect;
    reconnect.I64(32700).U32(7).U8(1);
    peer.Add(ReconnectStep(7));
    peer.Add(ReplyStep(46, Fields(TFieldWriter().U8(1))));
    SendRaw(session, 46, {{9, 9}});
    EXPECT_EQ(session.ReadReplyValue<uint8_t>(), 1);
    const std::vector<TPeerMessage> received = peer.Received();
    // Handshake, login, the lost request, the reconnect and the repeated request.
    ASSERT_EQ(received.size(), 5u);
    TFieldReader fields(received[3].Plain);
    EXPECT_EQ(fields.I64(), 32700);
    EXPECT_EQ(fields.U32(), 7u);
    EXPECT_EQ(fields.U8(), 1);
    ExpectIdentity(fields);
    // The repeated request is the same frame, byte for byte.
    EXPECT_EQ(received[4].Raw, received[2].Raw);
    EXPECT_EQ(peer.Connections(), 2);

    // A second loss in the same exchange is given up.
    peer.Add(TScriptStep::Expect(46).DropConnection());
    peer.Add(ReconnectStep(7));
    peer.Add(TScriptStep::Expect(46).DropConnection());
    // One reconnect is allowed for each exchange. After the second drop SendRaw throws and the
    // session stays disconnected.
    EXPECT_EQ(EngineFailure([&] { SendRaw(session, 46, {}); }).ErrorCode, 11276);
    EXPECT_FALSE(session.IsConnected());
    EXPECT_TRUE(peer.Mismatches().empty());
}

TEST_F(RemoteClientTest, ALostWriteIsNotSentAgain) {
    // For these codes the server may already have carried out the request when the connection
    // broke, so repeating it could apply it twice. The client reconnects but reports 11276 and
    // leaves the decision to the caller.
    for (uint16_t code : {11, 12, 13, 28, 29, 30, 48, 49, 53, 54, 66, 67, 77}) {
        TScriptedPeer peer(false);
        TDataSession& session = LoggedIn(peer);
        peer.Add(TScriptStep::Expect(code).DropConnection());
        peer.Add(ReconnectStep(7));
        EVARNOKEngineError error = EngineFailure([&] { SendRaw(session, code, {{1}}); });
        EXPECT_EQ(error.ErrorCode, 11276) << code;
        // Reconnected to the same server session, ready for the next request.
        EXPECT_TRUE(session.IsConnected()) << code;
        // Handshake, login, the lost request and the reconnect; a fifth message would be a repeat.
        EXPECT_EQ(peer.Received().size(), 4u) << code;
        EXPECT_TRUE(peer.Mismatches().empty()) << code;
    }
}

TEST_F(RemoteClientTest, AReplyThatStopsHalfWayIsALostConnection) {
    TScriptedPeer peer(false);
    TDataSession& session = LoggedIn(peer);
    TScriptStep stalled = ReplyStep(11, Fields(TFieldWriter().Text("abcdef")));
    // Twelve bytes take in the 10-byte header and two bytes of the payload, so the client knows
    // that more is due and waits until its timeout.
    stalled.StallAfter = 12;
    peer.Add(stalled);
    peer.Add(ReconnectStep(7));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EngineFailure([&] { SendRaw(session, 11, {}); }).ErrorCode, 11276);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(10));
    // The one-second timeout with a little room for clock differences; a shorter wait would mean
    // the client gave up early.
    EXPECT_GE(waited, std::chrono::milliseconds(900));

    TScriptStep cut = ReplyStep(12, Fields(TFieldWriter().Text("abcdef")));
    // Ends the connection inside the header. Codes 11 and 12 are not repeated after a loss, so
    // only a reconnect is queued for each.
    cut.CutAfter = 3;
    peer.Add(cut);
    peer.Add(ReconnectStep(7));
    EXPECT_EQ(EngineFailure([&] { SendRaw(session, 12, {}); }).ErrorCode, 11276);
    EXPECT_TRUE(peer.Mismatches().empty());
}

TEST_F(RemoteClientTest, BrokenFramesAndFields) {
    struct TCase {
        const char* Name;
        TBytes Reply;
        uint16_t Code;
    };
    // "abc" makes a payload of 4 + 3 = 7 bytes and a frame of 17. Byte 10 is the low byte of the
    // field's length, byte 6 that of the payload length; the two copies below each change one of
    // them.
    const TBytes field = Frame(0, Fields(TFieldWriter().Text("abc")), false);
    TBytes longField = field;
    longField[10] = 200;  // a field longer than what remains
    TBytes lying = field;
    lying[6] = 3;  // payload length that disagrees with the total
    const std::vector<TCase> cases = {
        {"total below the header", {9, 0, 0, 0, 0, 0, 0, 0, 0}, 11276},
        {"total above the cap", Frame(0, TBytes(5000, 1), false), 11276},
        {"payload length that disagrees", lying, 11276},
        {"field longer than the reply", longField, 15002},
    };
    // A frame whose lengths are wrong counts as a lost connection, 11276. The frame with the long
    // field arrives whole, so SendRaw succeeds and ReadReplyText raises 15002.
    for (const TCase& test : cases) {
        TScriptedPeer peer(false);
        TDataSession& session = LoggedIn(peer);
        // The reply of 5000 bytes plus header, 5010 in all, exceeds this cap; the other replies
        // stay far below it.
        session.SetMaxReplyLength(4096);
        peer.Add(TScriptStep::Expect(13).RawReply(test.Reply));
        peer.Add(ReconnectStep(7));
        const uint16_t code = EngineFailure([&] {
            SendRaw(session, 13, {});
            session.ReadReplyText();
        }).ErrorCode;
        EXPECT_EQ(code, test.Code) << test.Name;
    }
    // A compressed payload that does not inflate.
    TScriptedPeer peer(true);
    TDataSession& session = LoggedIn(peer, 31100, false);
    // The lengths agree, 20 in all with 10 of payload, but the payload does not begin with a zlib
    // header. The error is therefore 15002, and the same session goes on to send code 46 without a
    // reconnect.
    TBytes garbage = {20, 0, 0, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    peer.Add(TScriptStep::Expect(13).RawReply(garbage));
    EXPECT_EQ(EngineFailure([&] { SendRaw(session, 13, {}); }).ErrorCode, 15002);
    // A number field of another size than the number's.
    peer.Add(ReplyStep(46, Fields(TFieldWriter().U16(1))));
    SendRaw(session, 46, {});
    // The field holds two bytes where a one-byte number is read; the size must match exactly.
    EXPECT_EQ(EngineFailure([&] { session.ReadReplyValue<uint8_t>(); }).ErrorCode, 15002);
}

TEST_F(RemoteClientTest, TraceTextsCarryCodesSizesAndTimesOnly) {
    TScriptedPeer peer(false);
    peer.Add(ConnectStep(7, 31100));
    peer.Add(ReplyStep(1));
    TDataSession& session = MakeSession(peer);
    std::vector<std::string> traces;
    session.Remote().RemoteTrace = true;
    // The hook throws after recording each text. Connect and Login must still succeed, and the
    // later traces must still arrive.
    session.SetOnRemoteTrace([&](std::string_view text) {
        traces.emplace_back(text);
        throw std::runtime_error("a failing hook is ignored");
    });
    session.Connect();
    session.Remote().RemoteUser = "ann";
    session.SetRemotePassword("secret-pw");
    session.Login();
    // The connection, then a request and a reply each for handshake and login.
    ASSERT_EQ(traces.size(), 5u);
    const std::string port = std::to_string(peer.Port());
    // Only the beginning is compared, because the times differ from run to run.
    EXPECT_EQ(traces[0].rfind("Connection to port " + port + " at host 127.0.0.1 completed in ", 0), 0u) << traces[0];
    // No size is expected here, since it depends on the length of the computer name and process
    // id.
    EXPECT_EQ(traces[1].rfind("Send request - Code: REQUEST_CONNECTPARAMS Size: ", 0), 0u) << traces[1];
    // Header 10, handle 4 + 4 and version 4 + 8 make 30.
    EXPECT_EQ(traces[2].rfind("Receive reply - Code: VARNOK_NONE Size: 30 Total Time: ", 0), 0u) << traces[2];
    // Header 10, "ann" 4 + 3 and "secret-pw" 4 + 9 make 30 as well.
    EXPECT_EQ(traces[3].rfind("Send request - Code: REQUEST_LOGIN Size: 30 Total Time: ", 0), 0u) << traces[3];
    for (const std::string& text : traces) {
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 6), " msecs");
    }
}

}  // namespace
}  // namespace varnok3::testing
