// Remote sessions and databases against the serving peer: the same steps on a
// local session and on a remote one give the same answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/engine/tables/serving_peer.h"
#include "gen3/engine/tables/table_fixture.h"
#include "gen3/support/engine_exception.h"

namespace varnok3::testing {
namespace {

// Runs the same calls on a local session and on a remote one, and compares the answers. The remote
// session talks to an in-process serving peer whose database Sales is the fixture's own folder, so
// both sides work on the same tables. Connect() has to come before ServerSession(), which reaches
// into the peer for the session and databases the server holds. Served(code) counts requests by
// code, which shows whether a call went to the server or was settled on the client.
class RemoteFormsTest : public TTablesTest {
public:
    void SetUp() override {
        TTablesTest::SetUp();
        Peer = std::make_unique<TServingPeer>();
        Peer->AddDatabase("Sales", Folder.Name(""));
        Peer->SetLogin("ann", "pw");
    }
    void TearDown() override {
        // The client goes first, so that its session ends while the peer it is connected to still
        // exists.
        Remote.reset();
        Peer.reset();
        TTablesTest::TearDown();
    }

    // A remote session logged in to the peer.
    TDataSession& Connect(bool lan = false) {
        Remote = LoggedInSession(Peer->Port(), lan);
        return *Remote;
    }
    // The one server session's local session.
    TServingPeer::TServerSession& ServerSession() {
        // Exactly one client may be connected here. The reference points at an object the peer
        // owns, so it is good only while the server keeps that session.
        TServingPeer::TServerSession* found = nullptr;
        Peer->Inspect([&](auto& sessions) {
            EXPECT_EQ(sessions.size(), 1u);
            if (!sessions.empty()) found = sessions.begin()->second.get();
        });
        return *found;
    }

    std::unique_ptr<TServingPeer> Peer;
    std::unique_ptr<TDataSession> Remote;
};

TEST_F(RemoteFormsTest, DatabasesAreOpenedOnceAndCountedLikeLocalOnes) {
    TDataSession& remote = Connect();
    TDataDirectory& first = remote.OpenDatabase("Sales", "");
    // Surrounding blanks and letter case do not count in the name: " sales " finds the entry
    // opened as "Sales", and the client answers from its own list without a second request 5.
    TDataDirectory& second = remote.OpenDatabase(" sales ", "");
    TDataDirectory& local = Session->OpenDatabase("Sales", Folder.Name(""));
    EXPECT_EQ(&first, &second);
    // This test opens the remote database twice and the local one once, so equal counts need one
    // reference on the local side from before.
    EXPECT_EQ(first.ReferenceCount(), local.ReferenceCount());
    EXPECT_NE(first.ServerHandle(), 0u);
    EXPECT_EQ(first.Path(), "");
    EXPECT_EQ(first.GetDisplayName(), "Sales");
    EXPECT_TRUE(first.IsRemote());
    EXPECT_EQ(Peer->Served(5), 1);
    EXPECT_EQ(ServerSession().Databases.size(), 1u);

    // Attaching (a statement's result cursors) sends nothing.
    TDataDirectory& attached = remote.OpenDatabase("Remote_Query", "", true);
    EXPECT_EQ(attached.ServerHandle(), 0u);
    EXPECT_EQ(Peer->Served(5), 1);

    // Two opens need two closes. The first only lowers the count, so no request 6 goes out; the
    // second reaches the server and removes its database.
    remote.CloseDatabase(&first);
    Session->CloseDatabase(&local);
    EXPECT_EQ(first.ReferenceCount(), local.ReferenceCount());
    EXPECT_EQ(Peer->Served(6), 0);
    remote.CloseDatabase(&first);
    EXPECT_EQ(Peer->Served(6), 1);
    // The attached database is the one left. It has server handle 0, so closing it below adds
    // nothing to the count of request 6.
    EXPECT_EQ(remote.Databases().size(), 1u);
    EXPECT_TRUE(ServerSession().Databases.empty());
    remote.CloseDatabase(&attached, true);
    EXPECT_EQ(Peer->Served(6), 1);

    // The list is empty by now, so the last check shows that a refused open leaves no half-made
    // entry behind.
    EVARNOKEngineError error = EngineFailure([&] { remote.OpenDatabase("Nowhere", ""); });
    EXPECT_EQ(error.ErrorCode, 11294);
    EXPECT_EQ(error.DatabaseName, "Nowhere");
    EXPECT_EQ(error.RemoteAddress, "127.0.0.1");
    EXPECT_TRUE(remote.Databases().empty());
}

TEST_F(RemoteFormsTest, ClosingADatabaseSwallowsTheServersErrors) {
    TDataSession& remote = Connect();
    TDataDirectory& database = remote.OpenDatabase("Sales", "");
    database.SetServerHandle(999);  // a handle the server does not know
    // The request is sent and counted, but the error it earns must not come out of CloseDatabase.
    // The client's entry goes whatever the server answers.
    remote.CloseDatabase(&database);
    EXPECT_TRUE(remote.Databases().empty());
    EXPECT_EQ(Peer->Served(6), 1);
}

TEST_F(RemoteFormsTest, TableExistenceAgreesWithTheLocalAnswer) {
    Create("ORDERS");
    TDataDirectory& remote = Connect(true).OpenDatabase("Sales", "");
    // The names vary in case, extension and a trailing blank. The local directory is the measure,
    // so the test states no matching rules of its own.
    for (const std::string name : {"ORDERS", "orders.dat", "Orders.DAT ", "NOPE", "ORDERS.IDX"}) {
        for (bool inMemory : {false, true})
            EXPECT_EQ(remote.TableExists(name, inMemory), Dir->TableExists(name, inMemory)) << name << inMemory;
    }
    // Five names times two flags make ten requests: each question goes to the server, the repeated
    // and the in-memory ones included.
    EXPECT_EQ(Peer->Served(46), 10);
}

TEST_F(RemoteFormsTest, PasswordsAreKeptByTheServerSession) {
    TDataSession& remote = Connect();
    const std::vector<std::string> probes = {"", "abc", "ABC", "x"};
    // Compares the server's session with the local one after each step, so the rules for empty,
    // repeated and differently cased passwords come from the local session.
    const auto same = [&](const char* step) {
        TDataSession& server = *ServerSession().Local;
        for (const std::string& probe : probes) {
            EXPECT_EQ(server.PasswordExists(probe), Session->PasswordExists(probe)) << step << " " << probe;
            EXPECT_FALSE(remote.PasswordExists(probe)) << "the client keeps no list";
        }
        EXPECT_EQ(server.PasswordCount(), Session->PasswordCount()) << step;
    };
    for (TDataSession* session : {Session, &remote}) {
        session->AddPassword("abc");
        session->AddPassword("");
        session->AddPassword("x");
        session->AddPassword("abc");
    }
    same("added");
    for (TDataSession* session : {Session, &remote}) session->RemovePassword("ABC");
    same("removed another case");
    for (TDataSession* session : {Session, &remote}) session->RemovePassword("abc");
    same("removed");
    for (TDataSession* session : {Session, &remote}) session->RemoveAllPasswords();
    same("emptied");
    // Four adds give four requests, the empty and the repeated password included, and two removals
    // give two. The client filters nothing and leaves the decision to the server.
    EXPECT_EQ(Peer->Served(7), 4);
    EXPECT_EQ(Peer->Served(8), 2);
    EXPECT_EQ(Peer->Served(9), 1);
}

TEST_F(RemoteFormsTest, TransactionsRunOnTheServersDatabase) {
    TDataDirectory& remote = Connect().OpenDatabase("Sales", "");
    // Can be taken only after the open above, because begin() needs an entry. It is the server's
    // own directory, so its flag is checked apart from the client's.
    TDataDirectory& server = *ServerSession().Databases.begin()->second;
    for (TDataDirectory* directory : {Dir, &remote}) {
        directory->StartTransaction();
        directory->StartTransaction();  // nothing: already in one
        EXPECT_TRUE(directory->InTransaction());
    }
    EXPECT_TRUE(server.InTransaction());
    // Two starts on the remote directory, one request 11: the second start ends on the client.
    EXPECT_EQ(Peer->Served(11), 1);
    for (TDataDirectory* directory : {Dir, &remote}) {
        directory->Commit(true, false);
        EXPECT_FALSE(directory->InTransaction());
    }
    EXPECT_FALSE(server.InTransaction());
    for (TDataDirectory* directory : {Dir, &remote}) {
        directory->StartTransaction();
        directory->Rollback();
        EXPECT_FALSE(directory->InTransaction());
    }
    EXPECT_FALSE(server.InTransaction());
    EXPECT_EQ(Peer->Served(12), 1);
    EXPECT_EQ(Peer->Served(13), 1);

    // A server that refuses the start leaves no transaction behind.
    remote.SetServerHandle(999);
    // With handle 999 the server refuses request 11. The client may count itself in a transaction
    // only if the start succeeded, or a later commit would have nothing to act on.
    EVARNOKEngineError error = EngineFailure([&] { remote.StartTransaction(); });
    EXPECT_EQ(error.ErrorCode, 11299);
    EXPECT_FALSE(remote.InTransaction());
}

TEST_F(RemoteFormsTest, AChangedSettingReachesTheServerSession) {
    TDataSession& remote = Connect();
    remote.SetLockWaitTime(250);
    remote.SetLockProtocol(lpOptimistic);
    remote.SetProgressSteps(20);  // unchanged: nothing is sent
    TDataSession& server = *ServerSession().Local;
    EXPECT_EQ(server.Settings().LockWaitTime, 250);
    EXPECT_EQ(server.Settings().LockProtocol, lpOptimistic);
    // Two of the three setters changed a value, hence two requests.
    EXPECT_EQ(Peer->Served(3), 2);
    // A session that is not logged in keeps its settings to itself.
    TDataSession offline(0);
    // Remote by type but never connected, so the setter must store the value without trying to
    // send it.
    offline.SetSessionType(true);
    offline.SetLockWaitTime(300);
    EXPECT_EQ(offline.Settings().LockWaitTime, 300);
    // The session type and the LAN flag stay while connected.
    remote.SetSessionType(false);
    // Connect() left the flag false, so true would be a real change. Both setters are ignored
    // without raising an error.
    remote.SetRemoteLAN(true);
    EXPECT_TRUE(remote.IsRemote());
    EXPECT_FALSE(remote.RemoteLAN());
}

// A server without a version (3.03) knows no lock protocol.
TEST_F(RemoteFormsTest, AnOldServerGetsNoLockProtocol) {
    // Replaces the peer from SetUp before any client connects, so the database has to be added
    // again.
    Peer = std::make_unique<TServingPeer>(std::nullopt);
    Peer->AddDatabase("Sales", Folder.Name(""));
    TDataSession& remote = Connect();
    EXPECT_EQ(remote.GetServerVersion(), 30300);
    remote.SetLockProtocol(lpOptimistic);
    EXPECT_EQ(Peer->Served(3), 0);
    // The counterpart to the check above: another setting still goes out to this server, so only
    // the lock protocol is held back.
    remote.SetLockRetryCount(3);
    EXPECT_EQ(Peer->Served(3), 1);
    EXPECT_EQ(ServerSession().Settings->LockRetryCount, 3);
}

TEST_F(RemoteFormsTest, TwoClientsHaveServerSessionsOfTheirOwn) {
    TDataSession& first = Connect();
    // Connect() overwrites Remote, which would destroy the first session. Moving the pointer out
    // keeps the object in place, so the reference `first` stays valid.
    std::unique_ptr<TDataSession> kept = std::move(Remote);
    TDataSession& second = Connect(true);
    first.OpenDatabase("Sales", "").StartTransaction();
    TDataDirectory& other = second.OpenDatabase("Sales", "");
    EXPECT_FALSE(other.InTransaction());
    first.AddPassword("mine");
    Peer->Inspect([&](auto& sessions) {
        // A failed ASSERT leaves only this lambda; the test itself goes on after Inspect.
        ASSERT_EQ(sessions.size(), 2u);
        int withPassword = 0;
        for (auto& [handle, session] : sessions) withPassword += session->Local->PasswordExists("mine") ? 1 : 0;
        EXPECT_EQ(withPassword, 1);
    });
    EXPECT_NE(first.GetServerSessionHandle(), second.GetServerSessionHandle());
    first.Logout();
    // The server drops the session on a thread of its own, so the count is polled: at most 200
    // rounds of 10 ms, about two seconds.
    size_t left = 2;
    for (int i = 0; i < 200 && left != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Peer->Inspect([&](auto& sessions) { left = sessions.size(); });
    }
    EXPECT_EQ(left, 1u);
    kept.reset();
}

}  // namespace
}  // namespace varnok3::testing
