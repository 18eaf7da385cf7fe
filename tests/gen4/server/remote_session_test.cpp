// The remote client against a small frame server on 127.0.0.1: connect, login,
// session parameters, logout, time-outs, reconnects and which requests go again,
// the ping, progress, trace records and callbacks answered while a reply is awaited.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame_server.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/remote_session.h"
#include "gen4/support/os.h"

namespace varnok4 {
namespace {

using varnok4_test::ExpectEngineError;
using varnok4_test::FrameScript;
using varnok4_test::FrameServer;
using varnok4_test::InstalledEngine;

// What the session's hooks saw.
struct Heard {
    // Counts calls of the login hook and is also the index into LoginAnswers. With two pairs
    // stored, calls 0 and 1 answer and call 2 declines. A declined call is counted too.
    int Logins = 0;
    std::vector<std::pair<std::string, std::string>> LoginAnswers;  // one per call; then declined
    int Timeouts = 0;
    // The timeout, reconnect and stop flags here are copied into the hooks' out parameters at the
    // time of the call, so a test can change them between two requests without setting the hook
    // again.
    bool StayConnected = false;
    int Reconnects = 0;
    bool ContinueReconnect = true;
    bool StopAsking = false;
    // Pairs of bytes and percent, in the order the hooks were called.
    std::vector<std::pair<int32_t, uint16_t>> Sent, Received;
    std::vector<TTraceRecord> Traces;
    std::vector<std::string> Statuses;
    int Passwords = 0;
    // The hooks are lambdas without captures and get nothing but a context pointer. The password
    // hook sends a request, so it needs the session from here.
    TDataSession* Session = nullptr;
};

// SetUp prepares the session but leaves it unconnected, so that a test can still change settings,
// install hooks or script the server before it calls Open or Connect. Request then makes one full
// exchange, and the tests compare its result with what Server.Script recorded.
class RemoteClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory registration reaches beyond this fixture, so the one that was there before
        // is kept and put back in TearDown.
        Previous = RegisterRemoteSessionFactory(&CreateRemoteClient);
        Session = Installed.Engine.CreateSession();
        Hooks.Session = Session;
        Session->SetSessionType(stRemote);
        Session->SetRemotePort(Server.Port());
        Session->SetRemoteUser("ann");
        Session->SetRemotePassword("secret");
        Session->SetRemoteTimeout(5);
    }
    void TearDown() override {
        // The frame server is a member and is destroyed after TearDown has returned, so it is
        // still there while the session is freed.
        Installed.Engine.FreeSession(Session);
        RegisterRemoteSessionFactory(Previous);
    }
    // Connect, login and parameters are three separate exchanges in this order. A hook that should
    // see them must be set before Open. Tests of a failing connect or login call the steps
    // themselves.
    void Open() {
        Session->Connect();
        Session->Login();
        Session->SendSessionParams();
    }
    // One request without fields; returns the code the server echoes in its reply.
    uint16_t Request(uint16_t code) {
        TRequestScope scope(*Session);
        // Re-attaches a session whose connection was lost earlier, before the request is built.
        // Tests that want the send itself to fail leave this call out and write the steps by hand.
        Session->EnsureConnected();
        Session->SetRequestCode(code);
        Session->BeginRequest();
        Session->FinishRequest();
        Session->SendAndWait();
        Session->CheckReplyError();
        // The buffer takes its size from the script of the fixture's own server, so a test with a
        // second server can't use this method when the sizes differ. ReplyBytes must be at least
        // 2, as two bytes are read below.
        std::vector<uint8_t> field(Server.Script.ReplyBytes);
        Session->ReadReplyField(field);
        // Low byte first: the bytes 02 01 give 2 | 1 << 8 = 258.
        return uint16_t(field[0] | field[1] << 8);
    }
    void HookLogin() {
        Session->SetOnRemoteLogin(&Hooks, [](void* c, std::string& user, std::string& password, bool& go) {
            Heard& h = *static_cast<Heard*>(c);
            // Compared before the increment, so a test that stores no answers has its first call
            // declined.
            if (size_t(h.Logins) >= h.LoginAnswers.size()) {
                go = false;
            } else {
                user = h.LoginAnswers[h.Logins].first;
                password = h.LoginAnswers[h.Logins].second;
            }
            ++h.Logins;
        });
    }
    void HookReconnect() {
        Session->SetOnRemoteReconnect(&Hooks, [](void* c, bool& go, bool& stop) {
            Heard& h = *static_cast<Heard*>(c);
            ++h.Reconnects;
            go = h.ContinueReconnect;
            stop = h.StopAsking;
        });
    }

    InstalledEngine Installed;
    // Takes the engine of Installed, so it must stay declared after it: members are built in the
    // order of declaration and destroyed in reverse.
    FrameServer Server{Installed.Engine};
    TDataSession* Session = nullptr;
    TRemoteSessionFactory Previous = nullptr;
    Heard Hooks;
};

TEST_F(RemoteClient, ConnectsLogsInSendsItsSettingsAndLogsOut) {
    Open();
    EXPECT_TRUE(Session->IsConnected());
    EXPECT_TRUE(Session->IsLoggedIn());
    EXPECT_EQ(Session->GetServerVersion(), WireVersion);

    FrameScript& seen = Server.Script;
    ASSERT_EQ(seen.Connects.size(), 1u);
    EXPECT_EQ(seen.Connects[0].ClientVersion, WireVersion);
    EXPECT_NE(seen.Connects[0].ClientThreadId, 0u);
    EXPECT_EQ(seen.Connects[0].ClientThreadId, ClientThreadId());
    EXPECT_EQ(seen.Connects[0].ClientName, LocalComputerName() + std::to_string(CurrentProcessId()));
    ASSERT_EQ(seen.Logins.size(), 1u);
    EXPECT_EQ(seen.Logins[0].UserName, "ann");
    EXPECT_EQ(seen.Logins[0].Password, "secret");
    ASSERT_EQ(seen.Params.size(), 1u);
    EXPECT_EQ(seen.Params[0].LockRetryCount, DefaultLockRetryCount);
    EXPECT_EQ(seen.Params[0].LockWaitTime, DefaultLockWaitTime);
    EXPECT_EQ(seen.Params[0].ProgressSteps, DefaultProgressSteps);

    // A changed setting goes to the server at once.
    Session->SetLockWaitTime(250);
    Session->SetLockProtocol(lpOptimistic);
    // One message from Open and one from each of the two setters. The last still holds the 250 set
    // before it, so a change of one setting sends the others along with it.
    ASSERT_EQ(seen.Params.size(), 3u);
    EXPECT_EQ(seen.Params[2].LockWaitTime, 250);
    EXPECT_EQ(seen.Params[2].LockProtocol, lpOptimistic);

    EXPECT_EQ(Request(REQUEST_GETCURRECORD), REQUEST_GETCURRECORD);
    Session->Logout();
    // Waits instead of reading the count at once, so the check also holds when the server records
    // the request after Logout has returned.
    EXPECT_TRUE(seen.WaitFor(REQUEST_LOGOUT, 1, 2000));
    EXPECT_FALSE(Session->IsConnected());
    EXPECT_FALSE(Session->IsLoggedIn());
    Session->Logout();  // twice is harmless
}

TEST_F(RemoteClient, AFailedRequestRaisesTheServersErrorWithItsContext) {
    Open();
    Server.Script.ErrorOn = REQUEST_OPENCURSOR;
    Server.Script.ErrorCode = 8708;
    Server.Script.Error = {.TableName = "orders", .Line = 3, .Column = 7};
    // ErrorOn makes the server fail this one request code, so the exchanges in Open pass.
    // CheckReplyError in Request is the step that turns the error reply into the exception.
    const EVARNOKEngineError e = ExpectEngineError(8708, [&] { Request(REQUEST_OPENCURSOR); });
    EXPECT_EQ(e.TableName, "orders");
    EXPECT_EQ(e.Line, 3);
    EXPECT_EQ(e.Column, 7);
    EXPECT_EQ(e.RemoteAddress, "127.0.0.1");
    EXPECT_TRUE(Session->IsConnected());  // an error reply is no lost connection
}

TEST_F(RemoteClient, EncryptedAndCompressedMessagesMakeTheRoundTrip) {
    FrameServer own(Installed.Engine, "own secret");
    Session->SetRemotePort(own.Port());
    Session->SetRemoteEncryption(true);
    Session->SetRemoteEncryptionPassword("own secret");
    Session->SetRemoteCompression(6);
    // Set before Open and larger than the other tests' small replies, so that compression and
    // encryption have to carry a long message whole.
    own.Script.ReplyBytes = 300000;
    Open();
    EXPECT_TRUE(own.Script.Connects[0].Encrypted);
    EXPECT_EQ(own.Script.Logins[0].Password, "secret");
    EXPECT_EQ(own.Script.Params.size(), 1u);
    {
        // Written out because Request sizes its buffer from Server.Script, while this exchange
        // goes to the server named own.
        TRequestScope scope(*Session);
        Session->SetRequestCode(REQUEST_GETBLOB);
        Session->BeginRequest();
        Session->FinishRequest();
        Session->SendAndWait();
        Session->CheckReplyError();
        std::vector<uint8_t> field(300000);
        EXPECT_EQ(Session->ReadReplyField(field), 300000u);
        // The last of the 300000 bytes, so a reply cut short or decoded wrongly towards its end is
        // noticed.
        EXPECT_EQ(field[299999], 0x5A);
    }
}

TEST_F(RemoteClient, ConnectFailuresNameTheServer) {
    struct Case {
        const char* Host;
        uint16_t Refusal;  // 0: nothing listens
        uint16_t Expected;
        const char* Named;
    };
    for (const Case& c : {Case{"", 0, VARNOK_REMOTECONNECT, "127.0.0.1"},
                          Case{"localhost", 0, VARNOK_REMOTECONNECT, "localhost"},
                          Case{"", 11286, 11286, "127.0.0.1"}, Case{"", 11283, 11283, "127.0.0.1"}}) {
        SCOPED_TRACE(c.Expected);
        Session->SetRemoteHost(c.Host);
        // Refusal selects the kind of failure: 0 goes to port 1, where no connection is made, and
        // another value goes to the frame server, which answers the connect with that code.
        Session->SetRemotePort(c.Refusal == 0 ? 1 : Server.Port());
        Server.Script.ConnectResult = c.Refusal;
        const EVARNOKEngineError e = ExpectEngineError(c.Expected, [&] { Session->Connect(); });
        EXPECT_EQ(e.RemoteAddress, c.Named);
        EXPECT_FALSE(Session->IsConnected());
    }
}

TEST_F(RemoteClient, LoginAsksTheHookAndGivesUpAfterThreeInvalidLogins) {
    HookLogin();
    // A password missing: the hook is asked before anything is sent.
    Session->SetRemotePassword("");
    // All three pairs are refused. The missing password brings the first hook call, and each
    // refusal clears the settings and brings the next, until the third refusal ends Login: three
    // calls and three logins sent.
    Hooks.LoginAnswers = {{"ann", "wrong"}, {"ann", "worse"}, {"bob", "no"}};
    Session->Connect();
    const EVARNOKEngineError e = ExpectEngineError(VARNOK_REMOTEINVLOGIN, [&] { Session->Login(); });
    EXPECT_EQ(Hooks.Logins, 3);
    EXPECT_EQ(Server.Script.Logins.size(), 3u);
    EXPECT_EQ(e.UserName, "");  // the settings were cleared after each attempt
    EXPECT_EQ(e.RemoteAddress, "127.0.0.1");
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
    EXPECT_FALSE(Session->IsConnected());

    // Right on the second answer.
    Hooks.Logins = 0;
    // The counter was reset because it is the index into this list. The failed login left the
    // settings cleared, so the hook is asked at once: "wrong" is refused, "secret" is accepted,
    // two calls in all.
    Hooks.LoginAnswers = {{"ann", "wrong"}, {"ann", "secret"}};
    Session->Connect();
    Session->Login();
    EXPECT_TRUE(Session->IsLoggedIn());
    EXPECT_EQ(Hooks.Logins, 2);
}

TEST_F(RemoteClient, LoginRefusalsEndAtOnce) {
    HookLogin();
    // The hook declines.
    Session->SetRemoteUser("");
    Session->Connect();
    // LoginAnswers is empty here, so the first hook call declines and Login ends before a login
    // request is sent.
    ExpectEngineError(VARNOK_REMOTEINVLOGIN, [&] { Session->Login(); });
    EXPECT_TRUE(Server.Script.Logins.empty());
    // Logins denied: no second attempt, the user named.
    Session->SetRemoteUser("ann");
    Server.Script.LoginResult = VARNOK_REMOTENOLOGIN;
    Session->Connect();
    const EVARNOKEngineError e = ExpectEngineError(VARNOK_REMOTENOLOGIN, [&] { Session->Login(); });
    EXPECT_EQ(e.UserName, "ann");
    // The declined attempt above sent none, so this single entry is the refused one.
    EXPECT_EQ(Server.Script.Logins.size(), 1u);
    EXPECT_FALSE(Session->IsConnected());
}

TEST_F(RemoteClient, AReplyThatDoesNotComeAsksTheTimeoutHook) {
    Open();
    // Set after Open, so connect and login still run with the longer limit of the fixture. The
    // value is in seconds, while StallMs is in milliseconds.
    Session->SetRemoteTimeout(1);
    auto sendAndWait = [&](uint16_t code) {
        // Sends and waits in two calls. SendAndWait would send a read again after a reconnect, as
        // the cut test below relies on, and the loss would not reach the caller.
        TRequestScope scope(*Session);
        Session->SetRequestCode(code);
        Session->BeginRequest();
        Session->FinishRequest();
        Session->SendRequest();
        uint16_t kind = 0;
        Session->WaitForReply(kind);
    };
    // No hook: the connection counts as lost.
    Server.Script.StallOn = REQUEST_GETCURRECORD;
    // Longer than the one second the session waits, so the limit passes before the reply comes.
    Server.Script.StallMs = 1500;
    ExpectEngineError(VARNOK_REMOTECOMMLOST, [&] { sendAndWait(REQUEST_GETCURRECORD); });
    EXPECT_FALSE(Session->IsConnected());

    // A hook that stays connected waits as long as it takes.
    Session->SetOnRemoteTimeout(&Hooks, [](void* c, bool& stay) {
        Heard& h = *static_cast<Heard*>(c);
        ++h.Timeouts;
        stay = h.StayConnected;
    });
    Hooks.StayConnected = true;
    Server.Script.StallOn = REQUEST_GETCURRECORD;
    // With a limit of one second the hook is asked after about 1 and 2 seconds, and the reply
    // comes at 2.5. That is why at least two calls are expected.
    Server.Script.StallMs = 2500;
    // The case before left the session disconnected, and sendAndWait does not connect by itself.
    Session->EnsureConnected();
    sendAndWait(REQUEST_GETCURRECORD);
    EXPECT_GE(Hooks.Timeouts, 2);
    EXPECT_EQ(Session->GetReplyCode(), 0);

    // One that does not disconnects silently.
    Hooks.StayConnected = false;
    // StallMs still stands at 2500, so the limit of one second passes again, and this time the
    // hook gives up.
    Server.Script.StallOn = REQUEST_GETCURRECORD;
    EXPECT_THROW(sendAndWait(REQUEST_GETCURRECORD), platform::EAbort);
    EXPECT_FALSE(Session->IsConnected());
}

TEST_F(RemoteClient, AfterACutOnlyRequestsThatChangeNoDataGoAgain) {
    HookReconnect();
    Open();
    // A read whose reply was lost is sent again on a re-attached session.
    Server.Script.CutOn = REQUEST_GETCURRECORD;
    EXPECT_EQ(Request(REQUEST_GETCURRECORD), REQUEST_GETCURRECORD);
    // The request that was cut and the one sent again. Request returns normally, so its caller
    // does not notice the loss.
    EXPECT_EQ(Server.Script.Count(REQUEST_GETCURRECORD), 2u);
    ASSERT_EQ(Server.Script.Reconnects.size(), 1u);
    EXPECT_EQ(Server.Script.Reconnects[0].SessionID, 77u);
    EXPECT_EQ(Server.Script.Reconnects[0].ClientThreadId, Server.Script.Connects[0].ClientThreadId);
    EXPECT_EQ(Hooks.Reconnects, 1);
    EXPECT_EQ(Server.Script.Logins.size(), 1u);  // no login after a reconnect

    // An append may have run: it is not sent twice.
    Server.Script.CutOn = REQUEST_APPENDRECORD;
    ExpectEngineError(VARNOK_REMOTECOMMLOST, [&] { Request(REQUEST_APPENDRECORD); });
    EXPECT_EQ(Server.Script.Count(REQUEST_APPENDRECORD), 1u);
    // The next request reconnects first.
    EXPECT_EQ(Request(REQUEST_GETDATAHEADER), REQUEST_GETDATAHEADER);
    EXPECT_EQ(Server.Script.Reconnects.size(), 2u);

    // A request whose send failed never ran: even a large append goes again, whole.
    Session->Disconnect();
    {
        // No EnsureConnected here on purpose: after the Disconnect the first send has to fail, so
        // that SendAndWait must reconnect and send the whole message, with its 300000 bytes,
        // again.
        TRequestScope scope(*Session);
        Session->SetRequestCode(REQUEST_APPENDRECORD);
        Session->BeginRequest();
        Session->WriteRequestField(std::vector<uint8_t>(300000, 7));
        Session->FinishRequest();
        Session->SendAndWait();
        Session->CheckReplyError();
    }
    // The append that was cut above plus this one. The failed send did not reach the server and is
    // not counted.
    EXPECT_EQ(Server.Script.Count(REQUEST_APPENDRECORD), 2u);
    EXPECT_EQ(Server.Script.Reconnects.size(), 3u);
}

TEST_F(RemoteClient, AReconnectToARestartedServerFailsWithTheSessionUnknown) {
    Open();
    Server.Restart();
    ExpectEngineError(VARNOK_REMOTECONNECT, [&] { Request(REQUEST_GETCURRECORD); });
}

TEST_F(RemoteClient, ADeclinedReconnectAbortsAndStopAskingHolds) {
    HookReconnect();
    Open();
    Hooks.ContinueReconnect = false;
    Hooks.StopAsking = true;
    Session->Disconnect();
    // The first request asks the hook, which declines and also sets stop. The second aborts
    // without asking, so the hook count stays at 1 and the server sees no reconnect.
    EXPECT_THROW(Request(REQUEST_GETCURRECORD), platform::EAbort);
    EXPECT_THROW(Request(REQUEST_GETCURRECORD), platform::EAbort);
    EXPECT_EQ(Hooks.Reconnects, 1);
    EXPECT_TRUE(Server.Script.Reconnects.empty());
}

// Threads of this process.
size_t ThreadCount() {
    size_t n = 0;
    // On Linux this directory has one entry per thread of the process, those of the test and the
    // frame server included, so only the difference between two counts tells something.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(RemoteClient, PingsOnItsIntervalAndNeverAtZero) {
    Open();
    // Counted after Open, so threads that already run for the connection are not taken for ping
    // threads.
    const size_t before = ThreadCount();
    Session->SetRemotePing(true);
    Session->SetRemotePingInterval(2);
    Session->SetRemotePingInterval(1);
    // One ping thread and one timer thread, whatever the changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ThreadCount(), before + 2);
    ASSERT_TRUE(Server.Script.WaitFor(REQUEST_PING, 1, 3000));

    // An interval of 0 keeps the thread but never pings.
    Session->SetRemotePingInterval(0);
    // Read after the interval was set to 0. The sleep that follows is longer than the former
    // interval of one second, so a timer still running would raise the count.
    const size_t pings = Server.Script.Count(REQUEST_PING);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Server.Script.Count(REQUEST_PING), pings);

    // A ping that finds the connection cut reconnects, with the program's id.
    Session->SetRemotePingInterval(1);
    Server.Script.CutOn = REQUEST_PING;
    // The ping numbered pings + 1 is the one that gets cut. The reconnect must follow it, and
    // pings + 2 then proves that pinging goes on over the new connection.
    ASSERT_TRUE(Server.Script.WaitFor(REQUEST_PING, pings + 1, 3000));
    ASSERT_TRUE(Server.Script.WaitFor(REQUEST_RECONNECT, 1, 6000));
    EXPECT_EQ(Server.Script.Reconnects[0].ClientThreadId, Server.Script.Connects[0].ClientThreadId);
    EXPECT_TRUE(Server.Script.WaitFor(REQUEST_PING, pings + 2, 3000));
    // Requests still work between pings.
    EXPECT_EQ(Request(REQUEST_GETCURRECORD), REQUEST_GETCURRECORD);
    Session->Logout();
}

TEST_F(RemoteClient, ProgressComesAtTheStepsItIsAskedFor) {
    Session->SetOnRemoteSendProgress(&Hooks, [](void* c, int32_t bytes, uint16_t percent) {
        static_cast<Heard*>(c)->Sent.emplace_back(bytes, percent);
    });
    Session->SetOnRemoteReceiveProgress(&Hooks, [](void* c, int32_t bytes, uint16_t percent) {
        static_cast<Heard*>(c)->Received.emplace_back(bytes, percent);
    });
    // With 0 steps a message is reported just at its start and end, 0 and 100 percent, which gives
    // the two entries per direction expected below.
    Session->SetProgressSteps(0);
    Open();
    // The exchanges in Open were reported too. Without clearing, the counts below would include
    // them.
    Hooks.Sent.clear();
    Hooks.Received.clear();
    Request(REQUEST_GETCURRECORD);
    ASSERT_EQ(Hooks.Sent.size(), 2u);
    EXPECT_EQ(Hooks.Sent[0], std::make_pair(0, uint16_t(0)));
    EXPECT_EQ(Hooks.Sent[1].second, 100);
    EXPECT_EQ(Hooks.Sent[1].first % 8, 0);
    ASSERT_EQ(Hooks.Received.size(), 2u);
    EXPECT_EQ(Hooks.Received[0], std::make_pair(0, uint16_t(0)));
    EXPECT_EQ(Hooks.Received[1].second, 100);

    // 20 steps: one report every 5 percent at most.
    Session->SetProgressSteps(20);
    // 4 << 20 is 4194304 bytes, large enough to arrive in many parts, so that steps between 0 and
    // 100 percent are reported.
    Server.Script.ReplyBytes = 4 << 20;
    Hooks.Received.clear();
    Request(REQUEST_GETBLOB);
    ASSERT_GE(Hooks.Received.size(), 10u);
    EXPECT_EQ(Hooks.Received.front().second, 0);
    EXPECT_EQ(Hooks.Received.back().second, 100);
    // Starts at 2 and stops before the last entry, as the first step after 0 and the closing 100
    // need not keep the distance: 95, 98, 100 would fail only for the 98.
    for (size_t i = 2; i + 1 < Hooks.Received.size(); ++i)
        EXPECT_GE(Hooks.Received[i].second, Hooks.Received[i - 1].second + 5);
}

TEST_F(RemoteClient, TraceRecordsFollowEachStepAndHoldNoPassword) {
    Session->SetRemoteTrace(true);
    Session->SetOnRemoteTrace(&Hooks, [](void* c, const TTraceRecord& record) {
        static_cast<Heard*>(c)->Traces.push_back(record);
    });
    Open();
    Request(REQUEST_GETCURRECORD);
    Session->Logout();
    const std::vector<TTraceRecord>& t = Hooks.Traces;
    // A lower bound that also guards the fixed indexes below: record 0 is the connect, 1 the first
    // request and 2 its reply.
    ASSERT_GE(t.size(), 8u);
    EXPECT_EQ(int64_t(t.front().EventType), teConnect);
    EXPECT_EQ(int64_t(t.back().EventType), teDisconnect);
    EXPECT_EQ(int64_t(t[1].EventType), teRequest);
    EXPECT_EQ(int64_t(t[1].RequestCode), REQUEST_CONNECTPARAMS);
    EXPECT_EQ(t[1].RequestName.Text(), RequestName(REQUEST_CONNECTPARAMS));
    EXPECT_EQ(int64_t(t[1].RequestSize) % 8, 0);
    EXPECT_EQ(int64_t(t[2].EventType), teReply);
    EXPECT_EQ(int64_t(t[2].ReplyCode), 0);
    EXPECT_EQ(t[2].ReplyName.Text(), ErrorCodeName(0));
    EXPECT_GE(int64_t(t[2].ReplySize), MessageHeaderSize);
    EXPECT_EQ(t[0].Address.Text(), "127.0.0.1");
    EXPECT_EQ(int64_t(t[0].Port), Server.Port());
    EXPECT_EQ(t[0].User.Text(), "ann");
    EXPECT_GT(double(t[0].EventDateTime), 40000.0);
    for (const TTraceRecord& record : t) {
        // Searches the raw bytes of the whole record, not the text of single fields, so a password
        // left anywhere inside it is found. "secret" is the password set in SetUp.
        const std::string_view bytes(reinterpret_cast<const char*>(&record), sizeof record);
        EXPECT_EQ(bytes.find("secret"), std::string_view::npos);
    }
}

TEST_F(RemoteClient, CallbacksAreAnsweredAndANestedRequestKeepsTheOuterReply) {
    TCallbackMessage progress;
    progress.Kind = cbProcedureProgress;
    progress.Text = "step one";
    progress.Percent = 40;
    TCallbackMessage password;
    password.Kind = cbPassword;
    // The server sends these two in this order before the reply to the procedure request, and
    // Answers records what comes back in the same order.
    Server.Script.Callbacks[REQUEST_PROCEDURE] = {progress, password};
    Session->SetOnRemoteProcedureProgress(&Hooks, [](void* c, const std::string& status, uint16_t percent, bool& abort) {
        static_cast<Heard*>(c)->Statuses.push_back(status + " " + std::to_string(percent));
        abort = true;
    });
    // The password hook sends a request of its own while the outer reply is awaited.
    Session->SetPasswordHook(&Hooks, [](void* c) {
        Heard& h = *static_cast<Heard*>(c);
        ++h.Passwords;
        // A full exchange inside the outer one. The outer request must still get its own reply
        // afterwards, which the echoed code checks below.
        h.Session->AddPassword("table key");
        // Comes back to the server as Retry in the second answer.
        return true;
    });
    Open();
    EXPECT_EQ(Request(REQUEST_PROCEDURE), REQUEST_PROCEDURE);
    EXPECT_EQ(Hooks.Statuses, std::vector<std::string>{"step one 40"});
    EXPECT_EQ(Hooks.Passwords, 1);
    ASSERT_EQ(Server.Script.Answers.size(), 2u);
    EXPECT_TRUE(Server.Script.Answers[0].Abort);
    EXPECT_TRUE(Server.Script.Answers[1].Retry);
    EXPECT_EQ(Server.Script.Count(REQUEST_ADDPASSWORD), 1u);

    // A kind the session does not answer goes to the caller.
    TCallbackMessage percent;
    percent.Kind = cbProgress;
    percent.Percent = 50;
    Server.Script.Callbacks[REQUEST_GETBLOB] = {percent};
    // Lives to the end of the test and so covers both requests written out below.
    TRequestScope scope(*Session);
    Session->SetRequestCode(REQUEST_GETBLOB);
    Session->BeginRequest();
    Session->FinishRequest();
    Session->SendRequest();
    // Starts at a value other than 0, so the later check for 0 proves that WaitForReply has
    // written it.
    uint16_t kind = 0xFFFF;
    // Returns at a callback the session leaves to its caller, with the callback's kind, and must
    // be called again for the same request. Kind 0 means the reply itself has come.
    Session->WaitForReply(kind);
    EXPECT_EQ(kind, cbProgress);
    Session->WaitForReply(kind);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(Session->GetReplyCode(), 0);

    // One the caller answers itself (a cursor's filter, data-loss and
    // record-error callbacks): its routine may send requests of its own, and
    // the answer goes out before the wait resumes.
    TCallbackMessage lost;
    lost.Kind = cbDataLost;
    lost.Text = "key 7";
    Server.Script.Callbacks[REQUEST_GETBLOBSIZE] = {lost};
    Session->SetRequestCode(REQUEST_GETBLOBSIZE);
    Session->BeginRequest();
    Session->FinishRequest();
    Session->SendRequest();
    Session->WaitForReply(kind);
    ASSERT_EQ(kind, cbDataLost);
    // The routine runs first and its result is then sent as the answer. AddPassword inside it is a
    // complete request, made while the server still waits for this answer.
    Session->AnswerCallback(cbDataLost, [&] {
        Session->AddPassword("another key");
        return TCallbackAnswer{.Continue = true, .StopAsking = true};
    });
    Session->WaitForReply(kind);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(Session->GetReplyCode(), 0);
    // The nested AddPassword used a request code of its own, so the outer code must have been
    // restored.
    EXPECT_EQ(Session->GetRequestCode(), REQUEST_GETBLOBSIZE);
    // Two answers from the procedure request and this one. The cbProgress callback in between
    // added none.
    ASSERT_EQ(Server.Script.Answers.size(), 3u);
    EXPECT_TRUE(Server.Script.Answers[2].Continue);
    EXPECT_TRUE(Server.Script.Answers[2].StopAsking);
    EXPECT_EQ(Server.Script.Count(REQUEST_ADDPASSWORD), 2u);
}

}  // namespace
}  // namespace varnok4
