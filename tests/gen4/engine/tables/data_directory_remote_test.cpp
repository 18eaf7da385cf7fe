// A database of a remote session: every operation the server runs is one
// request with the database's server handle first; the tables only keep the
// bookkeeping; the server's backup callbacks reach the hooks.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/tables/directory_test_support.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

using Steps = std::vector<std::string>;
using Field = std::vector<uint8_t>;

// The bytes of a string as it travels in a request or reply: the characters alone, with no length
// and no terminator, so Text("Items") is five bytes.
Field Text(const std::string& text) { return Field(text.begin(), text.end()); }

// Runs a real session against a scripted connection. Remote.Script holds what the server will
// answer and records the steps and field bytes the engine sends; a test sets ReplyFields before
// the call that reads them and calls Clear() before the request it checks.
class RemoteDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Session.SetSessionType(stRemote);
        Session.Connect();
        // The answer to the open below, so it must be set first. Numbers travel low byte first: 78
        // 56 34 12 is the handle 0x12345678.
        Remote.Script.ReplyFields = {{0x78, 0x56, 0x34, 0x12}, {0}};
        Dir = Session.OpenDatabase("sales", "", false, false, false);
        // Drops the steps of connecting and opening, so that a test sees only its own. Replies,
        // server version and failure settings are left as they are.
        Clear();
    }
    void Clear() {
        Remote.Script.Steps.clear();
        Remote.Script.Fields.clear();
    }
    // The request's steps up to its reply fields.
    static Steps Request(uint16_t code, size_t fields) {
        // `fields` counts what follows the handle, which is the "field 4" here.
        // Request(REQUEST_TABLEEXISTS, 1) is code, begin, field 4, field, finish, send, wait.
        Steps steps{"code " + std::to_string(code), "begin", "field 4"};
        for (size_t i = 0; i < fields; ++i) steps.push_back("field");
        steps.insert(steps.end(), {"finish", "send", "wait"});
        return steps;
    }
    // The steps sent, with field sizes left out after the handle's.
    Steps Sent() const {
        Steps steps;
        // True until the first sized field has passed: the handle keeps its size, and later ones
        // shrink to "field" because their sizes vary with the names sent.
        bool handle = true;
        for (const std::string& step : Remote.Script.Steps) {
            // Reading the reply is not part of the request, so the comparison ends here.
            if (step.starts_with("read") || step == "shrink") break;
            if (step.starts_with("field ") && !handle) {
                steps.push_back("field");
                continue;
            }
            if (step.starts_with("field ")) handle = false;
            steps.push_back(step);
        }
        return steps;
    }
    const std::vector<Field>& Fields() const { return Remote.Script.Fields; }

    // The order matters: Remote and Session are built on Engine, and destruction runs backwards,
    // so the session ends while its scripted connection still exists.
    StandInTablesScope Tables;
    TDataEngine Engine;
    RemoteScope Remote{Engine};
    TDataSession Session{Engine};
    TDataDirectory* Dir = nullptr;
};

const Field Handle{0x78, 0x56, 0x34, 0x12};

}  // namespace

TEST_F(RemoteDirectoryTest, ADatabaseOnTheServerHasNoLockFileAndIsNamedByItsName) {
    EXPECT_EQ(Dir->RemoteHandle, 0x12345678u);
    // A null Locks is not the same as NoLocks: with NoLocks false, transactions on this database
    // still start.
    EXPECT_EQ(Dir->Locks, nullptr);
    EXPECT_FALSE(Dir->NoLocks);
    EXPECT_EQ(Dir->GetPath(), "");
    EXPECT_EQ(Dir->GetDisplayName(), "sales");
    EXPECT_EQ(Dir->GetServerVersion(), 42600);
}

TEST_F(RemoteDirectoryTest, TableNamesAndExistenceAreAskedOfTheServer) {
    // A list comes as a four-byte count followed by one field per name.
    Remote.Script.ReplyFields = {{2, 0, 0, 0}, Text("Orders"), Text("Items")};
    EXPECT_EQ(Dir->GetTableNames(), (Steps{"Orders", "Items"}));
    EXPECT_EQ(Sent(), Request(REQUEST_GETTABLENAMES, 0));
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle}));
    EXPECT_EQ(Remote.Script.Steps.back(), "shrink");

    Clear();
    Remote.Script.ReplyFields = {{1}};
    EXPECT_TRUE(Dir->TableExists("Orders", false, false));
    EXPECT_EQ(Sent(), Request(REQUEST_TABLEEXISTS, 1));
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, Text("Orders")}));
    // Only the open list: nothing is sent.
    Clear();
    // The second argument limits the question to the open list. Orders was never opened here, so
    // the answer is false although the server has just said true.
    EXPECT_FALSE(Dir->TableExists("Orders", true, false));
    EXPECT_TRUE(Remote.Script.Steps.empty());

    // A server error passes on and leaves the request lock.
    Remote.Script.ReplyCode = VARNOK_OSEACCES;
    ExpectEngineError(VARNOK_OSEACCES, [&] { Dir->GetTableNames(); });
    EXPECT_EQ(Remote.Script.Steps.back(), "shrink");
}

TEST_F(RemoteDirectoryTest, TransactionsAreSentThenKeptOnTheTableObjects) {
    // A server older than 4.06 gets no start request; the bookkeeping runs anyway.
    Remote.Script.ServerVersion = 40500;
    Dir->StartTransaction({"Orders"});
    EXPECT_TRUE(Remote.Script.Steps.empty());
    EXPECT_TRUE(Dir->InTransaction);
    // The named table is opened as a local object even though the server was sent nothing.
    ASSERT_EQ(Dir->GetTransTables().size(), 1u);
    EXPECT_TRUE(Dir->GetTransTables()[0]->InTransaction());
    Dir->Commit(true, true);
    // Only the start depends on the server's version; the commit is sent to the old server too,
    // with its two flags as one byte each.
    EXPECT_EQ(Sent(), Request(REQUEST_COMMITTRANS, 2));
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, {1}, {1}}));
    EXPECT_FALSE(Dir->InTransaction);
    EXPECT_EQ(Script().Log, (Steps{"open Orders", "start Orders", "commit Orders flush", "free Orders"}));

    Clear();
    Remote.Script.ServerVersion = 42600;
    Dir->StartTransaction({"Orders", "Items"});
    EXPECT_EQ(Sent(), Request(REQUEST_STARTTRANS, 3));
    // Two names make three fields after the handle, since the count goes first.
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, {2, 0, 0, 0}, Text("Orders"), Text("Items")}));
    Clear();
    Dir->Commit(false, false);
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, {0}, {0}}));
    Clear();
    Dir->Rollback();
    EXPECT_EQ(Sent(), Request(REQUEST_ROLLBACKTRANS, 0));
    EXPECT_FALSE(Dir->InTransaction);

    Clear();
    Dir->StartTransaction();
    // A transaction over all tables is sent as a count of zero with no names.
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, {0, 0, 0, 0}}));
    Dir->Rollback();

    // The server said its database runs without locks.
    Clear();
    Dir->SetNoLocks(true);
    Dir->StartTransaction();
    EXPECT_FALSE(Dir->InTransaction);
    EXPECT_TRUE(Remote.Script.Steps.empty());
}

TEST_F(RemoteDirectoryTest, BackupRequestsRelayTheServersProgressAndLog) {
    std::vector<std::pair<std::string, uint16_t>> progress;
    Steps log;
    // The hook is a plain function with a context pointer, so the lambda captures nothing and
    // reaches the vector through its first argument.
    Dir->SetBackupProgressHook(&progress, [](void* c, const std::string& text, uint16_t percent) {
        static_cast<std::vector<std::pair<std::string, uint16_t>>*>(c)->emplace_back(text, percent);
    });
    Dir->SetBackupLogHook(&log, [](void* c, const std::string& text) { static_cast<Steps*>(c)->push_back(text); });

    // Two callbacks come before the reply: progress (kind 4), then a log line (5).
    Remote.Script.CallbackKinds = {BackupProgressCallback, BackupLogCallback};
    // Callbacks and reply read these fields in turn: text and percent for the progress, a line for
    // the log, then the answer 1. The bytes 2C 01 are 0x012C, or 300.
    Remote.Script.ReplyFields = {Text("Orders (data)"), {0x2C, 0x01}, Text("Backing up"), {1}};
    EXPECT_TRUE(Dir->Backup("b.bkp", "Nightly", 6, {"Orders", "Items"}, true, false));
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, Text("b.bkp"), Text("Nightly"), {6}, {2, 0, 0, 0},
                                            Text("Orders"), Text("Items"), {1}, {0}}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, uint16_t>>{{"Orders (data)", 300}}));
    EXPECT_EQ(log, Steps{"Backing up"});

    Clear();
    double when = 45000.25;
    uint64_t bits = std::bit_cast<uint64_t>(when);
    Field stamp;
    // The date travels as the eight bytes of the double, lowest first.
    for (int i = 0; i < 8; ++i) stamp.push_back(uint8_t(bits >> (8 * i)));
    Remote.Script.ReplyFields = {{1}, Text("Nightly"), stamp, {1, 0, 0, 0}, Text("Orders")};
    std::string description;
    // Filled beforehand to show that the answer replaces the list and does not add to it.
    Steps names{"old"};
    double dateTime = 0;
    EXPECT_TRUE(Dir->GetBackupInfo("b.bkp", description, names, dateTime));
    EXPECT_EQ(Sent(), Request(REQUEST_BACKUPINFO, 1));
    EXPECT_EQ(description, "Nightly");
    EXPECT_EQ(names, Steps{"Orders"});
    EXPECT_EQ(dateTime, when);
    // A negative answer carries nothing more.
    Remote.Script.ReplyFields = {{0}};
    EXPECT_FALSE(Dir->GetBackupInfo("b.bkp", description, names, dateTime));

    Clear();
    Remote.Script.ReplyFields = {{0}};
    EXPECT_FALSE(Dir->Restore("b.bkp", {"Orders"}, false, true));
    EXPECT_EQ(Sent(), Request(REQUEST_RESTORE, 5));
    // Five fields follow the handle: the file, the count, one name and the two flags.
    EXPECT_EQ(Fields(), (std::vector<Field>{Handle, Text("b.bkp"), {1, 0, 0, 0}, Text("Orders"), {0}, {1}}));
}

TEST_F(RemoteDirectoryTest, ALostRequestIsSentOnceMoreAfterAReconnect) {
    Remote.Script.FailSends = 1;
    Remote.Script.ReplyFields = {{0, 0, 0, 0}};
    EXPECT_TRUE(Dir->GetTableNames().empty());
    // The request is built once: after the reconnect only "send" is repeated, with no second
    // "begin" or "field".
    EXPECT_EQ(Remote.Script.Steps, (Steps{"code 50", "begin", "field 4", "finish", "send", "reconnect", "send",
                                          "wait", "read 4", "shrink"}));

    Clear();
    // Both the first send and its repetition fail. There is no third try, and "shrink" still ends
    // the steps.
    Remote.Script.FailSends = 2;
    ExpectEngineError(VARNOK_REMOTECOMMLOST, [&] { Dir->GetTableNames(); });
    EXPECT_EQ(Remote.Script.Steps.back(), "shrink");
}
