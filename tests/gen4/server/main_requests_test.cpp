// The main server's database requests, raw over a socket: their fields and
// replies, the handle registry, rights and the checks on names.
#include "main_requests_test_support.h"

#include <filesystem>

namespace varnok4 {
namespace {

using varnok4_test::MainServerFixture;
using varnok4_test::U32;

// These tests log raw clients in to a running main server, write each request's fields by hand and
// check the numeric result code. Ask answers that code and leaves the reply in the client's Reply,
// whose body is then read field by field in the order it arrived, so it has to be read before the
// next request. The handles taken from replies go into later requests, and most tests set one
// valid call beside its refused variants, so that a refusal can be put down to the single thing
// that differs.
class MainRequests : public MainServerFixture {};

TEST_F(MainRequests, RequestsNeedASessionAndALoginFirst) {
    auto client = Client();
    // Even the login is refused while the client has no session; Connect has to come first and
    // gives a nonzero value.
    EXPECT_EQ(client->Ask(REQUEST_LOGIN), VARNOK_REMOTEINVREQUEST);
    ASSERT_NE(client->Connect(), 0u);
    // The session exists now but nobody is logged in, so requests that would touch a database get
    // the same code as having no session at all.
    EXPECT_EQ(client->Ask(REQUEST_OPENCURSOR), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(client->Ask(REQUEST_OPENDATADIR, [](auto& w) { w.WriteText("Stock"); }), VARNOK_REMOTEINVREQUEST);
    EXPECT_TRUE(client->Send(REQUEST_PING));
    // A ping before login is sent without trouble but gets no reply, not even an error, so the
    // wait has to run out.
    EXPECT_FALSE(client->Receive(300));
}

TEST_F(MainRequests, OpenListCloseADatabaseAndItsHandleGoesStale) {
    auto client = LoggedIn();
    EXPECT_EQ(client->Ask(REQUEST_OPENDATADIR,
                          [](auto& w) {
                              w.WriteText("Nowhere");
                              w.WriteU8(0);
                          }),
              VARNOK_REMOTENODB);
    // The error body carries the name as the client sent it, and has to be read before another
    // request replaces the reply.
    EXPECT_EQ(ReadErrorBody(*client->Reply, WireVersion).DatabaseName, "Nowhere");
    EXPECT_TRUE(LoggedRequestError());

    // The database is configured as "Stock"; opening "stock" shows that the lookup ignores case,
    // and the next open, spelled differently, must meet the same handle.
    const uint32_t database = OpenDatabase(*client, "stock");
    // OpenDatabase reads only the handle, so the read-only byte is the next unread one in the
    // reply.
    EXPECT_EQ(client->Reply->ReadU8(), 0);  // the lock file is writable
    // A second open is the same database under the same handle.
    EXPECT_EQ(OpenDatabase(*client, "Stock"), database);

    ASSERT_EQ(client->Ask(REQUEST_GETTABLENAMES, U32(database)), 0);
    EXPECT_EQ(ReadNames(*client), std::vector<std::string>{"Parts"});

    // Two opens need two closes.
    EXPECT_EQ(client->Ask(REQUEST_CLOSEDATADIR, U32(database)), 0);
    // Two opens less one close leave one, so the handle still works here.
    EXPECT_EQ(client->Ask(REQUEST_GETTABLENAMES, U32(database)), 0);
    EXPECT_EQ(client->Ask(REQUEST_CLOSEDATADIR, U32(database)), 0);
    // The second close retired the handle. The list includes the close itself: a third one is an
    // error and not a silent success.
    for (uint16_t code : {REQUEST_GETTABLENAMES, REQUEST_CLOSEDATADIR, REQUEST_CREATECURSOR})
        EXPECT_EQ(client->Ask(code, U32(database)), VARNOK_REMOTEINVREQUEST) << code;
}

TEST_F(MainRequests, HandlesOfAnotherSessionOrKindOrNoneAreInvalidAndMalformedFieldsAre15002) {
    auto first = LoggedIn();
    const uint32_t database = OpenDatabase(*first, "Stock");
    ASSERT_EQ(first->Ask(REQUEST_CREATECURSOR, U32(database)), 0);
    const uint32_t cursor = first->Reply->ReadU32();
    // Databases and cursors of one session must not share a number, or the wrong-kind checks below
    // would prove nothing.
    EXPECT_NE(cursor, database);

    auto second = LoggedIn("pc2");
    const uint32_t own = OpenDatabase(*second, "Stock");
    // Both sessions hold the same database open, yet under different handles. If the numbers were
    // equal, the next check would simply succeed on the second session's own handle.
    EXPECT_NE(own, database);
    EXPECT_EQ(second->Ask(REQUEST_GETTABLENAMES, U32(database)), VARNOK_REMOTEINVREQUEST);
    // A cursor handle is no database handle, nor the reverse, nor is 0.
    EXPECT_EQ(first->Ask(REQUEST_GETTABLENAMES, U32(cursor)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(first->Ask(REQUEST_CREATECURSOR, U32(0)), VARNOK_REMOTEINVREQUEST);
    // The handle field missing, or wider than a handle.
    EXPECT_EQ(first->Ask(REQUEST_GETTABLENAMES), VARNOK_UNCOMPRESS);
    EXPECT_EQ(first->Ask(REQUEST_GETTABLENAMES, [](auto& w) { w.WriteI64(1); }), VARNOK_UNCOMPRESS);
    // A table count beyond what the request holds is refused before it is read.
    EXPECT_EQ(first->Ask(REQUEST_STARTTRANS,
                         [&](auto& w) {
                             w.WriteU32(database);
                             // The count claims 2147483647 table names and the body ends right
                             // after it.
                             w.WriteU32(0x7FFFFFFF);
                         }),
              VARNOK_UNCOMPRESS);
    // The session carries on.
    EXPECT_EQ(first->Ask(REQUEST_GETTABLENAMES, U32(database)), 0);
}

TEST_F(MainRequests, TransactionsTakeBareTableNamesOnly) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    // Sends a list of exactly one table, so the name is all that varies between the calls.
    auto start = [&](const std::string& table) {
        return client->Ask(REQUEST_STARTTRANS, [&](auto& w) {
            w.WriteU32(database);
            w.WriteU32(1);
            w.WriteText(table);
        });
    };
    // One name for each way out of the database folder: the parent, a subfolder, an absolute path
    // and a drive prefix. The empty name is refused with the same code.
    for (const char* name : {"..\\Parts", "sub\\Parts", "/tmp/Parts", "c:Parts", ""})
        EXPECT_EQ(start(name), VARNOK_OSEACCES) << name;
    // The same fields with a bare name succeed, so the refusals above come from the names alone.
    ASSERT_EQ(start("Parts"), 0);
    EXPECT_EQ(client->Ask(REQUEST_COMMITTRANS,
                          [&](auto& w) {
                              w.WriteU32(database);
                              w.WriteU8(0);
                              w.WriteU8(1);
                          }),
              0);
    // Starting again works because the commit ended the first transaction.
    ASSERT_EQ(start("Parts"), 0);
    EXPECT_EQ(client->Ask(REQUEST_ROLLBACKTRANS, U32(database)), 0);
    // A 4.05 client sends no list: the transaction covers the whole database.
    auto old = LoggedIn("pc-old", 40500);
    const uint32_t oldDatabase = OpenDatabase(*old, "Stock");
    EXPECT_EQ(old->Ask(REQUEST_STARTTRANS, U32(oldDatabase)), 0);
    // The rollback succeeding shows that the start without a list did open a transaction.
    EXPECT_EQ(old->Ask(REQUEST_ROLLBACKTRANS, U32(oldDatabase)), 0);
}

TEST_F(MainRequests, BackupAndRestoreNeedTheirRightsAndStayInTheDatabaseFolder) {
    // Each right is one bit of the mask. Ann may read and restore here but not back up, so opening
    // works and the backup is refused.
    GrantAnn((1u << drRead) | (1u << drRestore));
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    EXPECT_EQ(client->Ask(REQUEST_BACKUP, BackupFields(database, "stock.bkp")), VARNOK_REMOTENOTAUTH);
    // The refusal tells who was refused and on which database, in the configured spelling.
    const TErrorInfo error = ReadErrorBody(*client->Reply, WireVersion);
    EXPECT_EQ(error.UserName, "Ann");
    EXPECT_EQ(error.DatabaseName, "Stock");
    client->Ask(REQUEST_CLOSEDATADIR, U32(database));

    // Backup is granted now, so the refusals in the loop below come from the file names and not
    // from a missing right.
    GrantAnn((1u << drRead) | (1u << drBackup));
    auto other = LoggedIn("pc2");
    const uint32_t writable = OpenDatabase(*other, "Stock");
    // Two names lead out of the folder. The others would land on the database's own files: table
    // files, matched despite upper case or a trailing blank, and the lock file.
    for (const char* name : {"..\\stock.bkp", "/tmp/stock.bkp", "Parts.dat", "PARTS.IDX ", "varnok.lck"})
        EXPECT_EQ(other->Ask(REQUEST_BACKUP, BackupFields(writable, name)), VARNOK_OSEACCES) << name;
    // Read and backup rights are not enough to look into a backup. No stock.bkp was written in
    // this test, yet the answer is about rights, not about a missing file.
    EXPECT_EQ(other->Ask(REQUEST_BACKUPINFO, [&](auto& w) {
        w.WriteU32(writable);
        w.WriteText("stock.bkp");
    }), VARNOK_REMOTENOTAUTH);
}

TEST_F(MainRequests, BackupReportsStepsAndLogLinesThroughCallbacksThenRestoreReadsItBack) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    // Send and not Ask, because callback messages come before the final reply and AnswerCallbacks
    // has to take them off the connection one by one.
    ASSERT_TRUE(client->Send(REQUEST_BACKUP, BackupFields(database, "stock.bkp", true, true)));
    std::vector<uint16_t> kinds;
    ASSERT_TRUE(AnswerCallbacks(*client, kinds));
    ASSERT_EQ(client->Reply->Code(), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 1);
    // Both flags were set in the request, so both kinds must turn up; how many of each is left
    // open.
    EXPECT_NE(std::count(kinds.begin(), kinds.end(), cbSteppedProgress), 0);
    EXPECT_NE(std::count(kinds.begin(), kinds.end(), cbLog), 0);
    EXPECT_TRUE(std::filesystem::exists(Folder.Os("stock/stock.bkp")));

    ASSERT_EQ(client->Ask(REQUEST_BACKUPINFO,
                          [&](auto& w) {
                              w.WriteU32(database);
                              w.WriteText("stock.bkp");
                          }),
              0);
    // The body is read in wire order: a byte, the description given at backup time, a double and
    // the list of tables. Skipping one read would shift those after it.
    EXPECT_EQ(client->Reply->ReadU8(), 1);
    EXPECT_EQ(client->Reply->ReadText(), "nightly");
    EXPECT_GT(client->Reply->ReadDouble(), 40000.0);
    EXPECT_EQ(ReadNames(*client), std::vector<std::string>{"Parts"});

    // The list holds one table, and the two closing bytes are zero, where the backup set its
    // progress and log flags.
    ASSERT_TRUE(client->Send(REQUEST_RESTORE, [&](auto& w) {
        w.WriteU32(database);
        w.WriteText("stock.bkp");
        w.WriteU32(1);
        w.WriteText("Parts");
        w.WriteU8(0);
        w.WriteU8(0);
    }));
    // The vector still holds the kinds from the backup, which would fail the check for none below.
    kinds.clear();
    ASSERT_TRUE(AnswerCallbacks(*client, kinds));
    EXPECT_TRUE(kinds.empty());
    ASSERT_EQ(client->Reply->Code(), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 1);
}

TEST_F(MainRequests, InMemoryDatabasesBelongToOneUserAndClientName) {
    EXPECT_NE(MemoryDatabaseFolder("Ann", "pc1"), MemoryDatabaseFolder("Bob", "pc1"));
    EXPECT_NE(MemoryDatabaseFolder("Ann", "pc1"), MemoryDatabaseFolder("Ann", "pc2"));
    // Joined with a plain backslash, both pairs would give a\b\c and two users would share one
    // folder. The parts have to be kept apart before they are joined.
    EXPECT_NE(MemoryDatabaseFolder("a", "b\\c"), MemoryDatabaseFolder("a\\b", "c"));
    // Wildcards, separators, colons and dots in a user or client name must not reach the folder
    // name, where they could match or lead to other folders.
    EXPECT_EQ(MemoryDatabaseFolder("*", "..\\?").find_first_of("*?\\/:."), std::string::npos);

    MakeMemoryTable(MemoryDatabaseFolder("Ann", "pc1"), "Mine");
    MakeMemoryTable(MemoryDatabaseFolder("Bob", "pc1"), "Theirs");
    // User and client name together pick the folder prepared above, so only "Mine" is listed
    // although Bob's table lives in the same engine.
    auto ann = LoggedIn("pc1");
    const uint32_t memory = OpenDatabase(*ann, "MEMORY");
    EXPECT_EQ(ann->Reply->ReadU8(), 0);
    ASSERT_EQ(ann->Ask(REQUEST_GETTABLENAMES, U32(memory)), 0);
    EXPECT_EQ(ReadNames(*ann), std::vector<std::string>{"Mine"});

    // Bob sends Ann's client name and an empty prefix: only his own tables go.
    auto bob = LoggedIn("pc1", WireVersion, "Bob");
    EXPECT_EQ(bob->Ask(REQUEST_DELALLMEMTABLES, [](auto& w) { w.WriteText(""); }), 0);
    // Looked up through the engine itself, so the result doesn't depend on what either client may
    // see.
    EXPECT_FALSE(MemoryTableExists(MemoryDatabaseFolder("Bob", "pc1"), "Theirs"));
    EXPECT_TRUE(MemoryTableExists(MemoryDatabaseFolder("Ann", "pc1"), "Mine"));
}

TEST_F(MainRequests, UsersAskAboutThemselvesOnly) {
    // Ann gets no entry on this database, so it must be missing from her list of names.
    ASSERT_TRUE(Server->Configuration().AddDatabase("Hidden", "", Folder.Name("stock"), BadDirectory));
    ASSERT_TRUE(Server->Configuration().AddProcedure("Tally", ""));
    ASSERT_TRUE(Server->Configuration().AddProcedureUser("Tally", "Ann", 1));
    auto client = LoggedIn();
    ASSERT_EQ(client->Ask(REQUEST_GETDBNAMES), 0);
    EXPECT_EQ(ReadNames(*client), std::vector<std::string>{"Stock"});
    ASSERT_EQ(client->Ask(REQUEST_GETPROCNAMES), 0);
    EXPECT_EQ(ReadNames(*client), std::vector<std::string>{"Tally"});

    auto dbUser = [&](const std::string& database, const std::string& user) {
        return client->Ask(REQUEST_GETDBUSER, [&](auto& w) {
            w.WriteText(database);
            w.WriteText(user);
        });
    };
    // The user name matches without regard to case, and the reply is the rights mask given in
    // SetUp.
    ASSERT_EQ(dbUser("Stock", "ann"), 0);
    EXPECT_EQ(client->Reply->ReadU32(), AnnRights);
    EXPECT_EQ(dbUser("Stock", "Bob"), VARNOK_REMOTENODBUSER);  // Bob exists
    EXPECT_EQ(dbUser("Nowhere", "Ann"), VARNOK_REMOTENODB);
    // Hidden exists but has no entry for Ann, so the code differs from the one for the unknown
    // database above.
    EXPECT_EQ(dbUser("Hidden", "Ann"), VARNOK_REMOTENODBUSER);

    auto change = [&](const std::string& user, const std::string& password) {
        return client->Ask(RequestChangeOwnPassword, [&](auto& w) {
            w.WriteText(user);
            w.WriteText(password);
        });
    };
    EXPECT_EQ(change("Bob", "taken"), VARNOK_REMOTENOUSER);
    // The refusal names the user that was asked for, not the one logged in.
    EXPECT_EQ(ReadErrorBody(*client->Reply, WireVersion).UserName, "Bob");
    EXPECT_EQ(change("ANN", "newer"), 0);
    EXPECT_EQ(Client()->Login("Ann", "newer", WireDigest()), VARNOK_REMOTEINVREQUEST);  // no session yet
    // Only a connected client can show that the new password took effect.
    auto again = Client();
    ASSERT_NE(again->Connect("pc9"), 0u);
    EXPECT_EQ(again->Login("Ann", "newer", WireDigest()), 0);
    // Nothing logged holds a password.
    for (const std::string& text : LogTexts()) EXPECT_EQ(text.find("newer"), std::string::npos) << text;
}

TEST_F(MainRequests, TablePasswordsAreTheSessionsOwn) {
    auto client = LoggedIn();
    EXPECT_EQ(client->Ask(REQUEST_ADDPASSWORD, [](auto& w) { w.WriteText("opensesame"); }), 0);
    EXPECT_EQ(client->Ask(REQUEST_DELPASSWORD, [](auto& w) { w.WriteText("opensesame"); }), 0);
    // The only password is already gone, and clearing an empty list still succeeds.
    EXPECT_EQ(client->Ask(REQUEST_DELALLPASSWORDS), 0);
    // A missing text field counts as a malformed body, just like a missing handle.
    EXPECT_EQ(client->Ask(REQUEST_ADDPASSWORD), VARNOK_UNCOMPRESS);
}

}  // namespace
}  // namespace varnok4
