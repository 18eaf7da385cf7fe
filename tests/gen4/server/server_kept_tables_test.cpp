// Statements of remote sessions on the server's tables: a session's tables
// stay open between its statements, and what another session of the server
// or another program changes in the meantime is what the next statement reads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/child_program.h"
#include "remote_session_fixture.h"

namespace varnok4 {
namespace {

using varnok4_test::ChildProgram;

class ServerKeptTables : public varnok4_test::RemoteSessionFixture {
protected:
    // The Name of every row a statement answers; nothing for one without rows.
    static std::vector<std::string> Names(TDataDirectory& database, const std::string& text) {
        TQueryStatement statement(database);
        statement.PrepareStatement(text);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        std::vector<std::string> names;
        if (result == nullptr) return names;
        std::vector<uint8_t> record(size_t(result->GetRecordSize()));
        result->SetToBegin();
        while (result->GetNextRecord(record.data()) == 0) {
            char name[21] = {};
            bool isNull = true;
            result->GetField(1, record.data(), name, isNull);
            names.emplace_back(isNull ? "NULL" : name);
        }
        return names;
    }
    int64_t ServerDiskOpens() { return Installed.Engine.FileRegistry().DiskOpenCount(); }

    // Another program renames part `id` on the server's folder.
    void OtherProgramRenames(int32_t id, const std::string& name) {
        OtherProgramRuns("UPDATE Parts SET Name = '" + name + "' WHERE Id = " + std::to_string(id), 1);
    }
    // Another program runs `text` on the server's folder, changing `rows` rows.
    void OtherProgramRuns(const std::string& text, int32_t rows) {
        const std::string folder = Folder.Name("stock");
        ChildProgram child([&](ChildProgram&) {
            TDataEngine engine;
            engine.Activate(DefaultLockFileName);
            InstallGlobalEngine(nullptr, &engine);
            TDataSession* session = engine.CreateSession();
            {
                TDataDirectory directory(*session, "Other", folder);
                TQueryStatement statement(directory);
                statement.PrepareStatement(text);
                TDataCursor* result = nullptr;
                std::string plan;
                statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
                if (statement.RowsAffected != rows) return 1;
            }
            engine.FreeSessions();
            InstallGlobalEngine(nullptr, nullptr);
            return 0;
        });
        ASSERT_EQ(child.Finish(), 0);
    }
};

TEST_F(ServerKeptTables, ASessionsNextStatementOpensNoFileOnTheServer) {
    EXPECT_EQ(Names(*Database, "SELECT Name FROM Parts WHERE Id = 3"), std::vector<std::string>{"Part03"});
    const int64_t opens = ServerDiskOpens();
    EXPECT_EQ(Names(*Database, "SELECT Name FROM Parts WHERE Id = 4"), std::vector<std::string>{"Part04"});
    EXPECT_EQ(Names(*Database, "SELECT Name FROM Parts WHERE Id > 18"),
              (std::vector<std::string>{"Part19", "Part20"}));
    EXPECT_EQ(ServerDiskOpens(), opens);
}

TEST_F(ServerKeptTables, APreparedLiveSelectRunAgainOpensNoFileOnTheServer) {
    for (bool keepTablesOpen : {false, true}) {
        SCOPED_TRACE(keepTablesOpen ? "database keeps its tables open" : "tables kept while idle");
        TDataSession* client = NewClient();
        TDataDirectory* database = client->OpenDatabase("Stock", "", keepTablesOpen, false, false);
        // The database frees its statements with it: this one goes first.
        auto owned = std::make_unique<TQueryStatement>(*database);
        TQueryStatement& statement = *owned;
        statement.RequestLive = true;
        statement.PrepareStatement("SELECT Name FROM Parts WHERE Id = ?");
        TFieldDescriptor parameter{};
        parameter.SetType(dtInteger);
        parameter.SetPhysicalSize(sizeof(int32_t));
        const TFieldDescriptor* descriptors[] = {&parameter};
        int64_t opens = 0;
        for (int32_t id : {7, 8, 9, 7}) {
            uint8_t values[1 + sizeof(int32_t)] = {1};
            std::memcpy(values + 1, &id, sizeof id);
            TDataCursor* result = nullptr;
            std::string plan;
            statement.ExecuteStatement(result, 1, descriptors, 1, values, int32_t(sizeof values), false, plan);
            ASSERT_NE(result, nullptr);
            std::vector<uint8_t> record(size_t(result->GetRecordSize()));
            result->SetToBegin();
            ASSERT_EQ(result->GetNextRecord(record.data()), 0);
            char name[21] = {};
            bool isNull = true;
            result->GetField(1, record.data(), name, isNull);
            EXPECT_EQ(std::string(name), "Part0" + std::to_string(id));
            if (id == 7 && opens == 0)
                opens = ServerDiskOpens();
            else
                EXPECT_EQ(ServerDiskOpens(), opens) << id;
        }
        owned.reset();
        Installed.Engine.FreeSession(client);
    }
}

TEST_F(ServerKeptTables, TwoSessionsAndAnotherProgramReadEachOthersChanges) {
    TDataSession* other = NewClient();
    TDataDirectory* otherDatabase = other->OpenDatabase("Stock", "", false, false, false);
    const std::string first = "SELECT Name FROM Parts WHERE Id = 5";
    EXPECT_EQ(Names(*Database, first), std::vector<std::string>{"Part05"});
    EXPECT_EQ(Names(*otherDatabase, first), std::vector<std::string>{"Part05"});

    Names(*otherDatabase, "UPDATE Parts SET Name = 'Second' WHERE Id = 5");
    EXPECT_EQ(Names(*Database, first), std::vector<std::string>{"Second"});

    OtherProgramRenames(5, "Outside");
    for (TDataDirectory* database : {Database, otherDatabase}) {
        EXPECT_EQ(Names(*database, first), std::vector<std::string>{"Outside"});
        EXPECT_EQ(Names(*database, "SELECT Name FROM Parts WHERE Id = 6"), std::vector<std::string>{"Part06"});
    }

    Names(*Database, "UPDATE Parts SET Name = 'First' WHERE Id = 5");
    EXPECT_EQ(Names(*otherDatabase, first), std::vector<std::string>{"First"});
    Installed.Engine.FreeSession(other);
}

// A canned SELECT of one row by its unique key, executed again and again,
// reads the row under the read lock its execution's refresh took: each change
// another program or another session makes between the executions is seen,
// as a statement prepared afresh sees it, and the lock goes back with every
// execution (the other session's writes would wait for it and fail).
TEST_F(ServerKeptTables, ACannedOneKeySelectSeesEveryChangeMadeBetweenItsExecutions) {
    TDataSession* other = NewClient();
    TDataDirectory* otherDatabase = other->OpenDatabase("Stock", "", false, false, false);
    // The statement's database keeps its tables open: nothing but the
    // execution itself confirms them.
    TDataSession* reader = NewClient();
    TDataDirectory* readerDatabase = reader->OpenDatabase("Stock", "", true, false, false);
    Names(*Database, "CREATE TABLE Keyed (Id INTEGER, Name VARCHAR(20), PRIMARY KEY (Id))");
    for (const int32_t id : {4, 9, 12})
        Names(*Database, "INSERT INTO Keyed (Id, Name) VALUES (" + std::to_string(id) + ", 'Part" +
                             std::to_string(id) + "')");
    const std::string text = "SELECT Name FROM Keyed WHERE Id = ?";
    TFieldDescriptor parameter{};
    parameter.SetType(dtInteger);
    parameter.SetPhysicalSize(sizeof(int32_t));
    const TFieldDescriptor* descriptors[] = {&parameter};
    // The Name of the row of `id`, or "none".
    const auto row = [&](TQueryStatement& statement, int32_t id) -> std::string {
        uint8_t values[1 + sizeof(int32_t)] = {1};
        std::memcpy(values + 1, &id, sizeof id);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 1, descriptors, 1, values, int32_t(sizeof values), false, plan);
        if (result == nullptr) return "no result";
        std::vector<uint8_t> record(size_t(result->GetRecordSize()));
        result->SetToBegin();
        if (result->GetNextRecord(record.data()) != 0) return "none";
        char name[21] = {};
        bool isNull = true;
        result->GetField(1, record.data(), name, isNull);
        return isNull ? "NULL" : name;
    };
    // The answer of a statement prepared afresh, in the other session: the
    // reader's table is left to the statement under test.
    const auto fresh = [&](int32_t id) {
        TQueryStatement statement(*otherDatabase);
        statement.PrepareStatement(text);
        return row(statement, id);
    };
    auto statement = std::make_unique<TQueryStatement>(*readerDatabase);
    statement->PrepareStatement(text);
    struct Step {
        bool OtherProgram;   // the change runs in another program, else in another session
        const char* Change;  // empty for none
        int32_t Id;          // the row then read
    };
    const Step steps[] = {
        {false, "", 4},  // the first execution finds the way of one key, the next ones take it
        {false, "", 4},
        {true, "UPDATE Keyed SET Name = 'outside' WHERE Id = 4", 4},
        {false, "UPDATE Keyed SET Name = 'inside' WHERE Id = 4", 4},
        {true, "DELETE FROM Keyed WHERE Id = 4", 4},
        {true, "INSERT INTO Keyed (Id, Name) VALUES (4, 'back')", 4},
        {true, "UPDATE Keyed SET Name = 'other' WHERE Id = 9", 9},
        {false, "INSERT INTO Keyed (Id, Name) VALUES (40, 'new')", 40},
        {true, "DELETE FROM Keyed WHERE Id = 40", 40},
        {true, "UPDATE Keyed SET Name = 'last' WHERE Id = 12", 4},
        {false, "UPDATE Keyed SET Name = 'end' WHERE Id = 4", 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.Change) + ", then Id " + std::to_string(step.Id));
        if (*step.Change != 0 && step.OtherProgram) OtherProgramRuns(step.Change, 1);
        if (*step.Change != 0 && !step.OtherProgram) Names(*otherDatabase, step.Change);
        const std::string read = row(*statement, step.Id);
        EXPECT_EQ(read, fresh(step.Id));
    }
    statement.reset();
    Installed.Engine.FreeSession(reader);
    Installed.Engine.FreeSession(other);
}

}  // namespace
}  // namespace varnok4
