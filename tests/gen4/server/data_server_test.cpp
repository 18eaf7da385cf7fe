// The server object: listeners and their log texts, uptime, the configuration's
// file, the session registry with its counts and sweep, and scheduled events.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "gen4/engine/core/engine_error_codes.h"
#include "platform/datetime.h"
#include "server_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::ServerFixture;

using DataServer = ServerFixture;

// Runs a server object inside the test process and checks its listeners, configuration file,
// sessions, folders and scheduled events from outside, through client connections, return values
// and log records. Values are put into Settings before the server is built, while ChangeSettings
// alters one that is already running. Effects that come about on the server's own threads are
// polled with Eventually instead of being read at once. Several tests rest on one rule: a
// logged-in session outlives its connection and can be taken up again by its handle.
TEST_F(DataServer, ListenersLogTheirStartAndStopAndTheMainOneSwitchesAlone) {
    Settings.ServerMainAddress = "";
    Settings.ServerAdminPort = 0;
    TDataServerObject& server = Start();
    EXPECT_GT(server.MainPort(), 0);
    EXPECT_GT(server.AdminPort(), 0);
    EXPECT_GE(server.GetUpTime(), 0);
    server.StartMainServer();  // running: nothing happens, nothing is logged
    server.StopMainServer();
    // Uptime follows the main listener alone: it reads -1 here although the admin listener was not
    // stopped.
    EXPECT_EQ(server.GetUpTime(), -1);
    server.StopMainServer();  // stopped: likewise
    // The texts show the configured port 0, not the one the system assigned, and an empty address
    // reads as "all addresses". The repeated start and stop add no record, hence exactly three.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Starting admin server on address 127.0.0.1 and port 0",
                              "Starting server on all addresses and port 0",
                              "Stopping server on all addresses and port 0",
                          }));
    for (const auto& record : Log()) {
        EXPECT_EQ(record.ServerVersion, 42600);
        EXPECT_EQ(record.SessionId, 0u);
        EXPECT_EQ(record.ThreadId, 0u);
    }
    EXPECT_EQ(Log()[0].Category, lcServerStart);
    EXPECT_EQ(Log()[2].Category, lcServerStop);

    // The admin listener stays while the main one starts again.
    server.StartMainServer();
    // The port is read again because a listener on port 0 may get another one at each start.
    varnok4_test::FrameClient client(Installed.Engine, server.MainPort());
    EXPECT_NE(client.Connect(), 0u);
}

TEST_F(DataServer, AListenerThatCannotBindIsLoggedAndRaised) {
    platform::TServerSocket taken;
    // Port 0 lets the system pick a free port, which LocalPort then reveals. The socket has to
    // stay open until StartMainServer has run, or the port would be free again.
    taken.Open("127.0.0.1", 0, 0, [] { return nullptr; });
    Settings.ServerMainPort = taken.LocalPort();
    Server = std::make_unique<TDataServerObject>(Installed.Engine, Settings);
    EXPECT_THROW(Server->StartMainServer(), platform::Exception);
    EXPECT_TRUE(Server->Stopped());
    ASSERT_EQ(Log().size(), 2u);
    // rfind with position 0 is a prefix test. The text after the bracket is the cause of the
    // failure and is left out of the comparison.
    EXPECT_EQ(Log()[1].Text.rfind("Internal error starting server [", 0), 0u) << Log()[1].Text;
    EXPECT_EQ(Log()[1].EventType, ltError);
}

TEST_F(DataServer, TheConfigurationIsLoadedAtStartAndSavedWhenTheServerIsFreed) {
    Settings.ServerConfigFileName = Folder.Name("site.data");
    Start();
    // The extension is appended, not swapped: site.data becomes site.data.scf.
    EXPECT_EQ(Server->Configuration().FileName(), Folder.Name("site.data.scf"));
    EXPECT_TRUE(Server->Configuration().AddUser("Ann", "pw", "", false, 3));
    // The first server must be gone before the second Start, since freeing it writes the file that
    // the second one loads.
    Server.reset();
    EXPECT_TRUE(Folder.Has("site.data.scf"));
    Start();
    TConfigUser user;
    // Added as Ann and found as ann: the lookup ignores case.
    EXPECT_TRUE(Server->Configuration().GetUser("ann", user));
}

TEST_F(DataServer, StoppingTheMainListenerEndsItsConnectionsAndKeepsLoggedInSessions) {
    Start();
    auto client = Client();
    const uint32_t session = client->Connect();
    // The login is what makes the session survive the stop; without one it would end with its
    // connection.
    ASSERT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
    Server->StopMainServer();
    EXPECT_TRUE(client->ClosedByServer());
    EXPECT_EQ(Server->GetSessionCount(), 1);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 0);

    Server->StartMainServer();
    auto again = Client();
    EXPECT_EQ(again->Reconnect(session), 0);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
}

TEST_F(DataServer, TheSweepRemovesDetachedSessionsBeyondTheMaximumAndTooOldOnes) {
    Start();
    ChangeSettings([](TConfigSettings& s) {
        s.DeadSessionMax = 2;
        s.DeadSessionExpiration = 60;
    });
    // The last argument limits the user's simultaneous connections. Kept sessions still count, so
    // the four logins need a limit of at least 4.
    ASSERT_TRUE(Server->Configuration().AddUser("Bob", "pw", "", false, 10));
    std::vector<uint32_t> handles;
    for (int i = 0; i < 4; ++i) {
        auto client = Client();
        handles.push_back(client->Connect());
        ASSERT_EQ(client->Login("Bob", "pw", WireDigest()), 0);
    }  // each connection ends: the logged-in sessions stay
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    EXPECT_EQ(Server->GetSessionCount(), 4);

    // One time value serves both sweeps, so their distance is exact however long the test takes.
    const double now = platform::Now();
    Server->SweepDeadSessions(now);
    EXPECT_EQ(Server->GetSessionCount(), 2);
    TSessionInfo info;
    ASSERT_TRUE(Server->GetSessionInfo(2, info));
    // Positions count from 1. Of four detached sessions two exceed the maximum of 2, and
    // handles[2] and handles[3] go, leaving handles[1] at position 2.
    EXPECT_EQ(info.Handle, handles[1]);  // the oldest ones stay
    EXPECT_FALSE(Server->GetSessionInfo(3, info));
    int removed = 0;
    for (const auto& r : Log()) {
        if (r.Text != "Dead session removed") continue;
        ++removed;
        EXPECT_EQ(r.EventType, ltWarning);
        EXPECT_EQ(r.Category, lcDeadSession);
        EXPECT_EQ(r.UserName, "Bob");
        EXPECT_EQ(r.ClientAddress, "127.0.0.1");
    }
    EXPECT_EQ(removed, 2);

    // Times are in days, so 61.0 / 86400 is 61 seconds, just past the expiration of 60. Both
    // remaining sessions go although their number is within the maximum.
    Server->SweepDeadSessions(now + 61.0 / 86400);
    EXPECT_EQ(Server->GetSessionCount(), 0);
}

TEST_F(DataServer, ScheduledEventsRunInTheirOwnThreadAndRecordTheirRun) {
    // Atomic members, because the hook runs in the event threads while the test reads and changes
    // them.
    struct Runs {
        std::atomic<int> Count{0};
        std::atomic<bool> Complete{true};
    } runs;
    Installed.Engine.SetOnServerScheduledEvent(&runs, [](void* context, const std::string& name, bool& completed) {
        auto* r = static_cast<Runs*>(context);
        // Raised before the count goes up, so Count tells the runs of Nightly alone.
        if (name == "Raise") throw platform::Exception("broken");
        // The pause keeps Nightly running while the second check below is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++r->Count;
        completed = r->Complete;
    });
    Start();
    TConfigEvent event;
    event.RunKind = erDaily;
    event.Interval = 1;
    event.StartDate = 0;
    event.EndDate = 2958465;  // 9999-12-31
    // The window is given in fractions of a day and spans nearly all of it, so the event is due at
    // whatever hour the test runs.
    event.StartTime = 0;
    event.EndTime = 0.99999;
    ASSERT_TRUE(Server->Configuration().AddEvent("Nightly", event));
    ASSERT_TRUE(Server->Configuration().AddEvent("Raise", event));
    const double now = platform::Now();
    Server->CheckScheduledEvents(now);
    Server->CheckScheduledEvents(now);  // running: not started twice
    Server->WaitForScheduledEvents();
    EXPECT_EQ(runs.Count, 1);
    EXPECT_TRUE(Logged("Scheduled event Nightly started"));
    EXPECT_TRUE(Logged("Scheduled event Nightly completed"));
    EXPECT_TRUE(Logged("Scheduled event Raise error [broken]"));
    TConfigEvent stored;
    ASSERT_TRUE(Server->Configuration().GetEvent("Nightly", stored));
    EXPECT_NE(stored.LastRun, 0);
    EXPECT_FALSE(stored.Running);
    ASSERT_TRUE(Server->Configuration().GetEvent("Raise", stored));
    EXPECT_EQ(stored.LastRun, 0);  // due again at the next check

    // Freeing the server waits for an event still running.
    runs.Complete = false;
    // Two days on, the daily event is due again. Count can reach 2 only after the hook's pause, so
    // finding 2 right after the reset proves that freeing the server waited.
    Server->CheckScheduledEvents(now + 2);
    Server.reset();
    EXPECT_EQ(runs.Count, 2);
    EXPECT_TRUE(Logged("Scheduled event Nightly did not complete"));
}

TEST_F(DataServer, SessionHandlesAreNonZeroAndDistinct) {
    Start();
    // The clients are kept so that all eight sessions exist at once; a handle given out twice
    // would leave the set smaller than 8.
    std::vector<std::unique_ptr<varnok4_test::FrameClient>> clients;
    std::set<uint32_t> handles;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(Client());
        const uint32_t handle = clients.back()->Connect();
        EXPECT_NE(handle, 0u);
        handles.insert(handle);
    }
    EXPECT_EQ(handles.size(), 8u);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 8);
}

}  // namespace
}  // namespace varnok4

namespace varnok4 {
namespace {

TEST_F(DataServer, EachSessionHasItsOwnPrivateFolderRemovedWithIt) {
    Start();
    std::filesystem::create_directory(Folder.Os("tmp"));
    // Set before the clients connect, as a session's folder is made under the temporary folder in
    // force at that time.
    ChangeSettings([&](TConfigSettings& s) { s.TempFolder = Folder.Name("tmp"); });
    auto entries = [&] {
        std::vector<std::filesystem::directory_entry> list;
        for (const auto& e : std::filesystem::directory_iterator(Folder.Os("tmp"))) list.push_back(e);
        return list;
    };
    auto client = Client();
    ASSERT_NE(client->Connect(), 0u);
    auto other = Client();
    ASSERT_NE(other->Connect("pc2"), 0u);
    const auto made = entries();
    ASSERT_EQ(made.size(), 2u);
    for (const auto& e : made) {
        EXPECT_TRUE(e.is_directory());
        // Exactly owner_all means that group and others have no access at all.
        EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    }
    // Neither client logged in, so closing the connection ends the session, and its folder goes
    // with it.
    client.reset();
    other.reset();
    EXPECT_TRUE(Eventually([&] { return entries().empty(); }));
}

}  // namespace
}  // namespace varnok4

namespace varnok4 {
namespace {

TEST_F(DataServer, ASessionRemovedWhileItsThreadServesItIsFreedByThatThread) {
    std::atomic<int> logouts{0};
    Installed.Engine.SetOnServerLogout(&logouts, [](void* c, TServerUserData&) { ++*static_cast<std::atomic<int>*>(c); });
    Start();
    // With a limit of 1, the second login below succeeds only if removing the first session gave
    // its connection back.
    ASSERT_TRUE(Server->Configuration().AddUser("Solo", "pw", "", false, 1));
    auto client = Client();
    const uint32_t session = client->Connect();
    ASSERT_EQ(client->Login("Solo", "pw", WireDigest()), 0);

    EXPECT_FALSE(Server->RemoveSessionByHandle(session + 1));
    EXPECT_TRUE(Server->RemoveSessionByHandle(session));
    EXPECT_TRUE(client->ClosedByServer());
    // RemoveSessionByHandle can return before the session is freed, because the thread serving it
    // does that; hence the polling. The logout hook must still have run just once.
    ASSERT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_EQ(Server->GetConnectedSessionCount(), 0);
    EXPECT_EQ(logouts, 1);
    // The user's connection went back with it, and the handle is gone.
    auto again = Client();
    ASSERT_NE(again->Connect(), 0u);
    EXPECT_EQ(again->Login("Solo", "pw", WireDigest()), 0);
    auto stranger = Client();
    EXPECT_EQ(stranger->Reconnect(session), VARNOK_REMOTECONNECT);
}

TEST_F(DataServer, DisconnectingASessionKeepsItForAReconnectAndNeverCountsADetachedOneTwice) {
    Start();
    auto client = Client();
    const uint32_t session = client->Connect();
    ASSERT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0);
    EXPECT_TRUE(Server->DisconnectSessionByHandle(session));
    EXPECT_TRUE(client->ClosedByServer());
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    // Detached already, the session is still found, so the result is true and the count stays at 0
    // instead of dropping below it.
    EXPECT_TRUE(Server->DisconnectSessionByHandle(session));  // no connection: no change
    EXPECT_EQ(Server->GetConnectedSessionCount(), 0);
    EXPECT_EQ(Server->GetSessionCount(), 1);
    auto back = Client();
    EXPECT_EQ(back->Reconnect(session), 0);
    EXPECT_EQ(Server->GetConnectedSessionCount(), 1);
}

}  // namespace
}  // namespace varnok4
