// A remote session's databases against the server in the same process: table
// names, backup, backup information and restore with their progress and log
// callbacks, the session's own in-memory database, and the configuration
// questions a user asks through the session's request steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/main_thread.h"
#include "gen4/server/remote_session.h"
#include "gen4/support/os.h"
#include "platform/datetime.h"
#include "main_requests_test_support.h"

namespace varnok4 {
namespace {

// What a directory's backup hooks were told, in order.
struct BackupReports {
    // Steps and Percents grow by one entry each per progress call, so the same index in both
    // describes the same call.
    std::vector<std::string> Steps;
    std::vector<uint16_t> Percents;
    std::vector<std::string> Lines;

    // The hooks are plain functions without captures, so this object travels as their context
    // pointer. It has to stay in place, neither moved nor destroyed, while the directory may still
    // report a backup or restore.
    void Install(TDataDirectory& directory) {
        directory.SetBackupProgressHook(this, [](void* context, const std::string& step, uint16_t percent) {
            auto* self = static_cast<BackupReports*>(context);
            self->Steps.push_back(step);
            self->Percents.push_back(percent);
        });
        directory.SetBackupLogHook(this, [](void* context, const std::string& line) {
            static_cast<BackupReports*>(context)->Lines.push_back(line);
        });
    }
    // Looks for a line that begins with the text: searching backwards from position 0 can match
    // only there. What follows, such as the time after "started at ", does not matter.
    bool Logged(const std::string& start) const {
        return std::any_of(Lines.begin(), Lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }
};

// One request through a session's request steps: its fields are counted
// texts, its reply fields are read by `read`. Answers the reply's engine code.
int Ask(TDataSession& session, uint16_t code, const std::vector<std::string>& fields,
        const std::function<void()>& read = {}) {
    // The scope lasts until Ask returns, so `read` still runs inside it, while the reply is this
    // request's own.
    TRequestScope scope(session);
    session.EnsureConnected();
    session.SetRequestCode(code);
    session.BeginRequest();
    for (const std::string& field : fields)
        session.WriteRequestField({reinterpret_cast<const uint8_t*>(field.data()), field.size()});
    session.FinishRequest();
    session.SendAndWait();
    try {
        // An engine error in the reply arrives as an exception and is turned into its code, so a
        // test can compare it. `read` is then skipped and the caller's variables keep their old
        // values. Other exceptions pass through.
        session.CheckReplyError();
    } catch (const EVARNOKEngineError& error) {
        return error.ErrorCode;
    }
    if (read) read();
    return 0;
}

// Reads one four-byte field, lowest byte first: the bytes 10 27 00 00 (hex) give 0x2710, which is
// 10000. The buffer starts zeroed, so a short field fails the expectation without leaving garbage
// in the number.
uint32_t ReadU32(TDataSession& session) {
    uint8_t bytes[4] = {};
    EXPECT_EQ(session.ReadReplyField(bytes), 4u);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The reply gives the count first and then one text field per name, so the count has to be read
// before the loop and sizes it.
std::vector<std::string> ReadNames(TDataSession& session) {
    std::vector<std::string> names(ReadU32(session));
    for (std::string& name : names) {
        char text[256] = {};
        // The buffer is not read as a terminated string: the returned length decides how much is
        // taken, limited to 256 so that a longer length cannot read past the buffer.
        const uint32_t length = session.ReadReplyField({reinterpret_cast<uint8_t*>(text), sizeof text});
        name.assign(text, std::min<size_t>(length, sizeof text));
    }
    return names;
}

class RemoteDatabaseEndToEnd : public varnok4_test::MainServerFixture {
protected:
    // The remote factory is in place before the first login needs it. The one it replaces is kept
    // so that TearDown can put it back for other tests.
    void SetUp() override {
        MainServerFixture::SetUp();
        Previous = RegisterRemoteSessionFactory(&CreateRemoteClient);
        Session = LogIn("Ann", "pw");
    }
    // Undoes SetUp in reverse: the sessions go while the factory and the server are still there,
    // the server's fixture last.
    void TearDown() override {
        for (TDataSession* session : Sessions) Installed.Engine.FreeSession(session);
        RegisterRemoteSessionFactory(Previous);
        MainServerFixture::TearDown();
    }
    // The session is listed before it connects, so one whose login throws, as with the outdated
    // password in the last test, is still freed by TearDown.
    TDataSession* LogIn(const std::string& user, const std::string& password) {
        TDataSession* session = Installed.Engine.CreateSession();
        Sessions.push_back(session);
        session->SetSessionType(stRemote);
        session->SetRemoteHost("127.0.0.1");
        session->SetRemotePort(Server->MainPort());
        session->SetRemoteTimeout(5);
        session->SetRemoteUser(user);
        session->SetRemotePassword(password);
        session->Connect();
        session->Login();
        return session;
    }
    // Counts through a cursor of its own, so no filter or position of another cursor plays a part.
    int32_t CountOf(TDataDirectory& database, const std::string& table) {
        TDataCursor cursor(database);
        cursor.SetTableName(table);
        cursor.OpenCursor();
        return cursor.GetRecordCount();
    }
    // Each round goes back to the start, where the record after the deleted ones is now first. A
    // failed ASSERT leaves only this helper, not the calling test, whose count check then fails as
    // well.
    void DeleteFirstRecords(TDataDirectory& database, int count) {
        TDataCursor cursor(database);
        cursor.SetTableName("Parts");
        cursor.OpenCursor();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        for (int i = 0; i < count; ++i) {
            cursor.SetToBegin();
            ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
            ASSERT_EQ(cursor.GetCurRecord(record.data(), true), 0);
            cursor.DeleteRecord(record.data(), true);
        }
    }

    TDataSession* Session = nullptr;
    // Holds each session LogIn created, the one in Session included. TearDown frees from this list
    // alone, so a test must not free one itself.
    std::vector<TDataSession*> Sessions;
    TRemoteSessionFactory Previous = nullptr;
};

TEST_F(RemoteDatabaseEndToEnd, BacksUpDescribesAndRestoresWithStepsAndLogLines) {
    TDataDirectory* database = Session->OpenDatabase("Stock", "", false, false, false);
    EXPECT_EQ(database->GetTableNames(), std::vector<std::string>{"Parts"});
    EXPECT_TRUE(database->TableExists("Parts", false, false));
    EXPECT_FALSE(database->TableExists("Nothing", false, false));

    BackupReports backup;
    backup.Install(*database);
    const double before = platform::Now();
    // Without the callbacks asked for, none arrives.
    ASSERT_TRUE(database->Backup("quiet.bak", "", 0, {"Parts"}, false, false));
    // The hooks were already installed, so it is the two false arguments of Backup that keep them
    // silent.
    EXPECT_TRUE(backup.Steps.empty() && backup.Lines.empty());
    ASSERT_TRUE(database->Backup("nightly.bak", "before the cut", 6, {"Parts"}, true, true));
    ASSERT_FALSE(backup.Steps.empty());
    // One step per file, each from 0 to 100.
    EXPECT_TRUE(backup.Steps.front().ends_with("Parts (data)")) << backup.Steps.front();
    EXPECT_TRUE(backup.Steps.back().ends_with("Parts (indexes)")) << backup.Steps.back();
    // Neighbouring reports of the same step may not fall in percent, and a change of step requires
    // the one before to have ended at 100. The last step has no successor, so its 100 is checked
    // after the loop.
    for (size_t i = 1; i < backup.Steps.size(); ++i) {
        if (backup.Steps[i] == backup.Steps[i - 1]) EXPECT_GE(backup.Percents[i], backup.Percents[i - 1]);
        else EXPECT_EQ(backup.Percents[i - 1], 100);
    }
    EXPECT_EQ(backup.Percents.back(), 100);
    EXPECT_TRUE(backup.Logged("Backup of database Stock started at ")) << backup.Lines.size();

    std::string description;
    std::vector<std::string> tables;
    double stamp = 0;
    ASSERT_TRUE(database->GetBackupInfo("nightly.bak", description, tables, stamp));
    EXPECT_EQ(description, "before the cut");
    EXPECT_EQ(tables, std::vector<std::string>{"Parts"});
    // The tolerance is one minute, with times counted in days: 1/24/60 is about 0.0007.
    EXPECT_NEAR(stamp, before, 1.0 / 24 / 60);
    // A backup that does not exist is answered with false, not with an exception.
    EXPECT_FALSE(database->GetBackupInfo("none.bak", description, tables, stamp));

    // The records go after the backup was made, so only its contents can bring the count from
    // PartCount - 3 back to PartCount.
    DeleteFirstRecords(*database, 3);
    EXPECT_EQ(CountOf(*database, "Parts"), PartCount - 3);
    // A fresh recorder, so that steps left from the backup cannot satisfy the checks on the
    // restore.
    BackupReports restore;
    restore.Install(*database);
    ASSERT_TRUE(database->Restore("nightly.bak", {"Parts"}, true, true));
    EXPECT_FALSE(restore.Steps.empty());
    EXPECT_TRUE(restore.Logged("Starting restore of table Parts"));
    EXPECT_EQ(CountOf(*database, "Parts"), PartCount);

    // Backup files stay in the database's folder and never take a table's name.
    for (const char* name : {"..\\outside.bak", "sub\\nightly.bak", "Parts.dat"}) {
        EXPECT_EQ(varnok4_test::ExpectEngineError(VARNOK_OSEACCES, [&] {
                      database->Backup(name, "", 0, {"Parts"}, false, false);
                  }).ErrorCode,
                  VARNOK_OSEACCES)
            << name;
    }
}

TEST_F(RemoteDatabaseEndToEnd, TheInMemoryDatabaseIsTheSessionsOwn) {
    // The folder depends on the user and the client's name. Test and session share one process, so
    // computer name and process id computed here give the folder the server uses for Ann's
    // session.
    const std::string clientName = ConnectClientName(LocalComputerName(), CurrentProcessId());
    MakeMemoryTable(MemoryDatabaseFolder("Ann", clientName), "Scratch");
    TDataDirectory* memory = Session->OpenDatabase(MemoryDatabaseName, "", false, false, false);
    EXPECT_EQ(memory->GetTableNames(), std::vector<std::string>{"Scratch"});
    EXPECT_EQ(CountOf(*memory, "Scratch"), 1);

    // Another user from the same program has a database of its own.
    TDataSession* bob = LogIn("Bob", "pw");
    // Bob's client name equals Ann's, as both sessions live in this process. Only the user name
    // separates the two databases.
    TDataDirectory* bobsMemory = bob->OpenDatabase(MemoryDatabaseName, "", false, false, false);
    EXPECT_TRUE(bobsMemory->GetTableNames().empty());
    EXPECT_FALSE(bobsMemory->TableExists("Scratch", false, false));
    // The in-memory database has no folder to hold a backup.
    varnok4_test::ExpectEngineError(VARNOK_OSEACCES,
                                    [&] { memory->Backup("memory.bak", "", 0, {"Scratch"}, false, false); });
}

TEST_F(RemoteDatabaseEndToEnd, AUserAsksAboutItsOwnDatabasesRightsAndPassword) {
    std::vector<std::string> names;
    EXPECT_EQ(Ask(*Session, REQUEST_GETDBNAMES, {}, [&] { names = varnok4::ReadNames(*Session); }), 0);
    EXPECT_EQ(names, std::vector<std::string>{"Stock"});
    // `names` still holds Stock from the request before, so finding it empty shows that this reply
    // was really read.
    EXPECT_EQ(Ask(*Session, REQUEST_GETPROCNAMES, {}, [&] { names = varnok4::ReadNames(*Session); }), 0);
    EXPECT_TRUE(names.empty());

    uint32_t rights = 0;
    EXPECT_EQ(Ask(*Session, REQUEST_GETDBUSER, {"Stock", "Ann"}, [&] { rights = ReadU32(*Session); }), 0);
    EXPECT_EQ(TDatabaseRights(rights), AnnRights);
    // The two codes tell the cases apart: a user the database does not list, and a database the
    // server does not know.
    EXPECT_EQ(Ask(*Session, REQUEST_GETDBUSER, {"Stock", "Bob"}), VARNOK_REMOTENODBUSER);
    EXPECT_EQ(Ask(*Session, REQUEST_GETDBUSER, {"Sales", "Ann"}), VARNOK_REMOTENODB);

    // Bob sees no database he may not read.
    TDataSession* bob = LogIn("Bob", "pw");
    EXPECT_EQ(Ask(*bob, REQUEST_GETDBNAMES, {}, [&] { names = varnok4::ReadNames(*bob); }), 0);
    EXPECT_TRUE(names.empty());

    // The own password changes; another user's is refused.
    EXPECT_EQ(Ask(*Session, 840, {"Bob", "taken"}), VARNOK_REMOTENOUSER);
    // The name is sent in lower case although the user is Ann: user names match without regard to
    // case.
    EXPECT_EQ(Ask(*Session, 840, {"ann", "fresh pw"}), 0);
    // A refused login throws and would fail the test, so this bare call is the check that the new
    // password works.
    LogIn("Ann", "fresh pw");
    varnok4_test::ExpectEngineError(VARNOK_REMOTEINVLOGIN, [&] { LogIn("Ann", "pw"); });
}

}  // namespace
}  // namespace varnok4
