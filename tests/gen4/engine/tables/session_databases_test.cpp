// A session's databases, and the remote branches of a session: what it sends and
// what it reads back, through a remote side that records the steps.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/os.h"
#include "gen4/engine/tables/session_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::DatabaseEvents;
using varnok4_test::DatabaseFactoryScope;
using varnok4_test::FakeDatabase;
using varnok4_test::RemoteScope;

using Steps = std::vector<std::string>;

// Parameter order differs from OpenDatabase: matchName comes before keepTablesOpen here but goes
// last in the call. So Open(session, "Memory", "", false, true) asks for tables kept open, not for
// a name match.
FakeDatabase* Open(TDataSession& session, const std::string& name, const std::string& folder,
                   bool matchName = false, bool keepTablesOpen = false, bool localOnly = false) {
    return FakeDatabase::Of(session.OpenDatabase(name, folder, keepTablesOpen, localOnly, matchName));
}

// ---- Local databases --------------------------------------------------------

TEST(SessionDatabases, MemoryOpenedTwiceIsOneDatabaseWithTwoUsers) {
    // Declared first in these tests so that it is destroyed last: a session frees its remaining
    // databases as it ends, and those are still the factory's fakes.
    DatabaseFactoryScope factory;
    TDataEngine engine;
    TDataSession session(engine);
    FakeDatabase* first = Open(session, "Memory", "", false, true);
    FakeDatabase* second = Open(session, "MEMORY", "", false, false);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->References, 2);
    EXPECT_EQ(first->Path, "");
    EXPECT_TRUE(first->KeepTablesOpen);  // set when made, not by later opens
    EXPECT_EQ(first->KeepTablesOpenSets, 1);

    session.CloseDatabase(first->Directory(), false);
    EXPECT_EQ(first->References, 1);
    EXPECT_TRUE(DatabaseEvents().empty());
    // The count goes 2, 1, 0, and the database is freed at 0. The event carries the spelling of
    // the first open, not "MEMORY". From here on the pointer first is dangling, so the checks use
    // the event list and the session.
    session.CloseDatabase(first->Directory(), false);
    EXPECT_EQ(DatabaseEvents(), Steps{"free Memory"});
    EXPECT_TRUE(session.Databases().empty());
}

TEST(SessionDatabases, FolderDecidesUnlessTheNameMustMatchToo) {
    DatabaseFactoryScope factory;
    TDataEngine engine;
    TDataSession session(engine);
    // The blanks around the folder are dropped and one trailing backslash is added before it is
    // stored.
    FakeDatabase* sales = Open(session, "Sales", "  \\data\\shop  ");
    EXPECT_EQ(sales->Path, "\\data\\shop\\");
    // Without matchName the folder alone decides: it compares equal despite case and the trailing
    // backslash, and the name "Other" plays no part.
    EXPECT_EQ(Open(session, "Other", "\\DATA\\Shop\\"), sales);
    EXPECT_EQ(Open(session, " sales ", "\\data\\shop", true), sales);
    // With matchName the same folder under another name is a second database, so two entries may
    // share one path.
    FakeDatabase* other = Open(session, "Other", "\\data\\shop", true);
    EXPECT_NE(other, sales);
    // Three opens reached this object: the one that made it, "Other" by folder alone, and " sales
    // " by name and folder.
    EXPECT_EQ(sales->References, 3);
    EXPECT_EQ(session.Databases().size(), 2u);

    // "Memory" with a folder is a folder of its own; no folder means the current one.
    EXPECT_EQ(Open(session, "Memory", " \\mem ")->Path, "\\mem\\");
    // A folder of blanks trims to empty, which counts as no folder given.
    EXPECT_EQ(Open(session, "Here", "   ")->Path, CurrentDirectory() + "\\");
}

TEST(SessionDatabases, CloseLeavesUnknownAndUnusedDatabasesAlone) {
    DatabaseFactoryScope factory;
    TDataEngine engine;
    TDataSession session(engine);
    TDataSession other(engine);
    FakeDatabase* mine = Open(session, "a", "\\a");
    FakeDatabase* theirs = Open(other, "a", "\\a");
    // The directory belongs to the other session. Although name and folder are equal, it is not
    // found in this session's list, and its count stays at 1.
    session.CloseDatabase(theirs->Directory(), false);
    session.CloseDatabase(nullptr, false);
    EXPECT_EQ(theirs->References, 1);
    // Forces the count to 0 by hand. The close must then neither lower it further nor free the
    // database, which stays listed.
    mine->References = 0;  // a database without users
    session.CloseDatabase(mine->Directory(), false);
    EXPECT_EQ(session.Databases().size(), 1u);
    EXPECT_TRUE(DatabaseEvents().empty());
}

TEST(SessionDatabases, FreedFirstToLastAndBeforeTheSessionEnds) {
    DatabaseFactoryScope factory;
    TDataEngine engine;
    {
        TDataSession session(engine);
        session.AddPassword("pw");
        Open(session, "a", "\\a");
        Open(session, "b", "\\b");
        // Frees databases that still have a user, without a CloseDatabase for them, in the order
        // they were opened.
        session.FreeDatabases();
        EXPECT_EQ(DatabaseEvents(), (Steps{"free a", "free b"}));
        // Tables closing with the session's end still reach its passwords.
        Open(session, "c", "\\c")->OnFree = [&session] {
            EXPECT_TRUE(session.PasswordExists("pw"));
        };
    }
    EXPECT_EQ(DatabaseEvents(), (Steps{"free a", "free b", "free c"}));
}

// ---- Remote sessions --------------------------------------------------------

// The request lock is free when another thread can take it at once.
bool RequestLockIsFree(TDataSession& session) {
    // The attempt has to come from another thread: were the lock one that its owner may take
    // again, a try on the calling thread would succeed even with the lock left held.
    auto other = std::async(std::launch::async, [&session] {
        session.LockRequests();
        session.UnlockRequests();
    });
    return other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

class RemoteSessionTest : public ::testing::Test {
protected:
    // The member order matters. Remote needs Engine to be built already, and destruction runs from
    // the bottom up, so Session ends while the remote side, the engine and the factory it uses
    // still exist.
    DatabaseFactoryScope Factory;
    TDataEngine Engine;
    RemoteScope Remote{Engine};
    TDataSession Session{Engine};

    // Set before connecting, because the type cannot be changed while the session is connected.
    void SetUp() override { Session.SetSessionType(stRemote); }
    // Drops the steps of connecting, so that a test compares just the requests it makes itself.
    void Connect() {
        Session.Connect();
        Sent().clear();
    }
    // Returns the script's own list, not a copy: clearing it starts a new recording, and a test
    // may push markers of its own into it.
    Steps& Sent() { return Remote.Script.Steps; }
};

TEST_F(RemoteSessionTest, OpenDatabaseSendsTheKeepByteOnlyToNewServers) {
    // The number in "field n" is the length in bytes. Version 41600 gets the five bytes of
    // "sales"; 41700 gets one more field of one byte, the keep flag.
    const struct { int64_t version; Steps fields; } cases[] = {
        {41600, {"field 5"}},
        {41700, {"field 5", "field 1"}},
    };
    Connect();
    for (const auto& c : cases) {
        Sent().clear();
        Remote.Script.Fields.clear();
        Remote.Script.ServerVersion = c.version;
        // The handle arrives low byte first, so 78 56 34 12 reads as 0x12345678. The single byte
        // after it becomes NoLocks.
        Remote.Script.ReplyFields = {{0x78, 0x56, 0x34, 0x12}, {1}};
        FakeDatabase* sales = Open(Session, "sales", "", false, true);
        Steps expected{"code 60", "begin"};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        expected.insert(expected.end(), {"finish", "send+wait", "read 4", "read 1", "shrink"});
        EXPECT_EQ(Sent(), expected) << c.version;
        EXPECT_EQ(Remote.Script.Fields[0], (std::vector<uint8_t>{'s', 'a', 'l', 'e', 's'}));
        if (c.fields.size() == 2) {
            EXPECT_EQ(Remote.Script.Fields[1], std::vector<uint8_t>{1});
        }
        EXPECT_EQ(sales->RemoteHandle, 0x12345678u);
        EXPECT_TRUE(sales->NoLocks);
        EXPECT_EQ(sales->Path, "");
        EXPECT_EQ(sales->References, 1);
        // Removes the database without a request. Otherwise the next round would find it, count a
        // second user and skip reading the reply.
        Session.CloseDatabase(sales->Directory(), true);
    }
}

TEST_F(RemoteSessionTest, ASecondOpenCountsAUserAndReadsNoReply) {
    // Answers the first open with handle 7 and NoLocks off. The second open reads neither of them
    // again.
    Remote.Script.ReplyFields = {{7, 0, 0, 0}, {0}};
    FakeDatabase* sales = Open(Session, "sales", "");
    EXPECT_EQ(Sent().front(), "reconnect");  // not connected yet
    Sent().clear();
    EXPECT_EQ(Open(Session, " SALES ", ""), sales);
    EXPECT_EQ(sales->References, 2);
    // The lookup ignores blanks and case, yet the name goes out as given: " SALES " is seven
    // bytes. There is no "read" step after the wait, since the database already has its handle.
    EXPECT_EQ(Sent(), (Steps{"code 60", "begin", "field 7", "field 1", "finish", "send+wait", "shrink"}));
}

TEST_F(RemoteSessionTest, LocalOnlyOpenAndCloseSendNothing) {
    // The folder is dropped in a remote session, so Path stays empty and the later open with no
    // folder finds the same database.
    FakeDatabase* statement = Open(Session, "sales", "\\ignored", false, false, true);
    EXPECT_EQ(Open(Session, "Sales", "", false, false, true), statement);
    EXPECT_EQ(statement->Path, "");
    EXPECT_EQ(statement->References, 2);
    // Two opens need two closes, and the second one frees the database. Neither the opens nor the
    // closes even make the session connect.
    Session.CloseDatabase(statement->Directory(), true);
    Session.CloseDatabase(statement->Directory(), true);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(DatabaseEvents(), Steps{"free sales"});
}

TEST_F(RemoteSessionTest, ServerErrorIsRaisedWithTheRequestLockLeft) {
    Connect();
    Remote.Script.ReplyCode = VARNOK_REMOTEINVREQUEST;
    try {
        Session.OpenDatabase("sales", "", false, false, false);
        ADD_FAILURE() << "opened";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_REMOTEINVREQUEST);
    }
    EXPECT_TRUE(Session.Databases().empty());
    // The shrink step comes last even when the reply is an error, so the cleanup must not depend
    // on the request succeeding.
    EXPECT_EQ(Sent().back(), "shrink");
    EXPECT_TRUE(RequestLockIsFree(Session));

    // A reply too short for its fields leaves no database behind either.
    Remote.Script.ReplyCode = 0;
    // The reply code now means success, but no reply fields were set, so reading the four bytes of
    // the handle fails. The database must not be listed before its reply has been read.
    EXPECT_THROW(Session.OpenDatabase("sales", "", false, false, false), EVARNOKEngineError);
    EXPECT_TRUE(Session.Databases().empty());
    EXPECT_TRUE(RequestLockIsFree(Session));
}

TEST_F(RemoteSessionTest, LastCloseTellsTheServerAndNeverFails) {
    Connect();
    // These four bytes come back unchanged in the close request, which shows that the handle is
    // written in the same byte order as it is read.
    Remote.Script.ReplyFields = {{0x04, 0x03, 0x02, 0x01}, {0}};
    FakeDatabase* sales = Open(Session, "sales", "");
    Open(Session, "sales", "");
    Sent().clear();
    Remote.Script.Fields.clear();
    Session.CloseDatabase(sales->Directory(), false);
    EXPECT_TRUE(Sent().empty());  // a user remains

    // The failure is set up just before the last close, because the earlier close sends nothing
    // that could fail.
    Remote.Script.ReplyCode = VARNOK_REMOTECOMMLOST;
    Session.CloseDatabase(sales->Directory(), false);
    // The error is raised inside the close, as the "raise" step shows, but does not reach the
    // caller. The shrink, the freeing of the database and the release of the lock still follow.
    EXPECT_EQ(Sent(), (Steps{"code 70", "begin", "field 4", "finish", "send+wait", "raise", "shrink"}));
    EXPECT_EQ(Remote.Script.Fields[0], (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(DatabaseEvents(), Steps{"free sales"});
    EXPECT_TRUE(RequestLockIsFree(Session));
}

TEST_F(RemoteSessionTest, PasswordsAreRequestsNotLocalEntries) {
    Connect();
    Session.AddPassword("secret");
    Session.RemovePassword("secret");
    Session.RemoveAllPasswords();
    // Three complete requests in a row: adding and removing carry the six bytes of "secret", while
    // removing all has no field between begin and finish.
    EXPECT_EQ(Sent(), (Steps{"code 80", "begin", "field 6", "finish", "send+wait", "shrink",
                             "code 90", "begin", "field 6", "finish", "send+wait", "shrink",
                             "code 100", "begin", "finish", "send+wait", "shrink"}));
    EXPECT_EQ(Remote.Script.Fields[0], (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
    EXPECT_TRUE(Session.Passwords().empty());

    Remote.Script.ReplyCode = VARNOK_REMOTEINVREQUEST;
    // Unlike a close, a refused password request is passed on to the caller, with the lock already
    // released.
    EXPECT_THROW(Session.AddPassword("x"), EVARNOKEngineError);
    EXPECT_TRUE(RequestLockIsFree(Session));
}

TEST_F(RemoteSessionTest, LoggedInSessionResendsItsSettings) {
    Session.SetLockRetryCount(3);  // no remote side yet: nothing to send
    Session.Connect();
    Session.SetLockWaitTime(50);  // connected, not logged in
    // Neither setting made so far caused a request; both are just kept in the session and read
    // back at the end.
    EXPECT_EQ(Sent(), Steps{"connect"});
    Session.Login();
    Session.SetProgressSteps(10);
    Session.SetForceBufferFlush(true);
    Session.SetStrictChangeDetection(true);
    Session.SetLockProtocol(lpOptimistic);
    // One "params" for each of the four settings changed after the login.
    EXPECT_EQ(Sent(), (Steps{"connect", "login", "params", "params", "params", "params"}));
    EXPECT_EQ(Session.LockRetryCount(), 3);
    EXPECT_EQ(Session.LockWaitTime(), 50);
    EXPECT_EQ(Session.LockProtocol(), lpOptimistic);
}

TEST_F(RemoteSessionTest, TypeAndEncryptionStayWhileConnected) {
    Session.SetRemoteEncryption(true);
    Session.SetRemoteEncryptionPassword("agreed");
    Session.Connect();
    // While connected, these setters leave the old value in place and raise nothing, so a caller
    // learns of it just by reading the value back.
    Session.SetRemoteEncryption(false);
    Session.SetRemoteEncryptionPassword("other");
    Session.SetSessionType(stLocal);
    EXPECT_TRUE(Session.RemoteEncryption());
    EXPECT_EQ(Session.RemoteEncryptionPassword(), "agreed");
    EXPECT_EQ(Session.SessionType(), stRemote);
    Session.Disconnect();
    Session.SetSessionType(stLocal);
    EXPECT_EQ(Session.SessionType(), stLocal);
}

TEST_F(RemoteSessionTest, ServerAddressIsTheHostOrElseTheAddress) {
    // No host is set yet, so the default address is used. A host takes precedence once set, and a
    // local session reports an empty text whatever the two hold.
    EXPECT_EQ(Session.GetServerAddress(), "127.0.0.1");
    Session.SetRemoteHost("db.example");
    EXPECT_EQ(Session.GetServerAddress(), "db.example");
    Session.SetSessionType(stLocal);
    EXPECT_EQ(Session.GetServerAddress(), "");
}

TEST_F(RemoteSessionTest, SocketErrorKeepsTheCodeAndRaisesTheTransportError) {
    // Without this flag the test would pass if SocketError simply returned, because the checks
    // inside the handler would never run.
    bool raised = false;
    try {
        Session.SocketError(10054);
    } catch (const platform::ETransportError& e) {
        raised = true;
        EXPECT_EQ(e.Message, "Socket Error");
        EXPECT_EQ(e.ErrorNumber, 10054);
    }
    EXPECT_TRUE(raised);
    // The number is kept in the engine as well as in the exception, so it can still be read after
    // the exception has been handled.
    EXPECT_EQ(Engine.PendingSocketError(), 10054u);
}

TEST_F(RemoteSessionTest, EndingSessionFreesDatabasesThenDisconnects) {
    {
        TDataSession session(Engine);
        session.SetSessionType(stRemote);
        Remote.Script.ReplyFields = {{1, 0, 0, 0}, {0}};
        FakeDatabase* sales = Open(session, "sales", "");
        // Writes a marker into the recorded steps, so the freeing can be placed in order against
        // the disconnect.
        sales->OnFree = [this] { Sent().push_back("database freed"); };
        Sent().clear();
    }
    // The database is freed while the connection still stands, and no close request with code 70
    // is sent for it.
    EXPECT_EQ(Sent(), (Steps{"database freed", "disconnect", "release"}));
}

TEST(SessionRemoteSide, WithoutTheRemoteClientConnectingFails) {
    // No RemoteScope here, so the engine has no remote side to connect through.
    TDataEngine engine;
    TDataSession session(engine);
    session.SetSessionType(stRemote);
    try {
        session.Connect();
        ADD_FAILURE() << "connected";
    } catch (const platform::EDatabaseError& e) {
        EXPECT_EQ(e.Message, "The remote client is not available");
    }
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(session.GetServerVersion(), 0);
}

}  // namespace
}  // namespace varnok4
