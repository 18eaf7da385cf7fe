// Statements on a database the session holds open: the tables a statement
// used stay open for the next one, and every statement that changes or
// replaces a table works on a table the previous statement used.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/session.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using Rows = std::vector<std::vector<std::string>>;

class KeptSourceTables : public ::testing::Test {
protected:
    ~KeptSourceTables() override { Program.Program.Session->CloseDatabase(Database, false); }

    Rows Run(const std::string& text) {
        TQueryStatement statement(*Database);
        statement.PrepareStatement(text);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        return result != nullptr ? ResultRows(*result) : Rows{};
    }
    int64_t DiskOpens() { return Program.Program.Engine.FileRegistry().DiskOpenCount(); }

    SqlProgram Program;
    // The database as a program's database component holds it, for every
    // statement that names its tables.
    TDataDirectory* Database =
        Program.Program.Session->OpenDatabase("", Program.Folder.Engine(), false, false, false);
};

TEST_F(KeptSourceTables, ASecondStatementOnATableOpensNoFile) {
    Run("CREATE TABLE t (Id INTEGER, Name VARCHAR(10), PRIMARY KEY (Id))");
    Run("INSERT INTO t (Id, Name) VALUES (1, 'one')");
    Run("INSERT INTO t (Id, Name) VALUES (2, 'two')");
    EXPECT_EQ(Run("SELECT Name FROM t WHERE Id = 1"), (Rows{{"one"}}));
    const int64_t opens = DiskOpens();
    EXPECT_EQ(Run("SELECT Name FROM t WHERE Id = 2"), (Rows{{"two"}}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM t"), (Rows{{"2"}}));
    Run("UPDATE t SET Name = 'uno' WHERE Id = 1");
    EXPECT_EQ(DiskOpens(), opens);
    EXPECT_EQ(Run("SELECT Name FROM t WHERE Id = 1"), (Rows{{"uno"}}));
}

TEST_F(KeptSourceTables, TableStatementsWorkOnATableTheLastStatementUsed) {
    Run("CREATE TABLE t (Id INTEGER, Name VARCHAR(10), PRIMARY KEY (Id))");
    Run("INSERT INTO t (Id, Name) VALUES (1, 'one')");
    // Each step reads the table first, so that it is kept when the step runs.
    const std::vector<std::pair<std::string, Rows>> steps = {
        {"DELETE FROM t", {{"0"}}},
        {"INSERT INTO t (Id, Name) VALUES (2, 'two')", {{"1"}}},
        {"EMPTY TABLE t", {{"0"}}},
        {"INSERT INTO t (Id, Name) VALUES (3, 'three')", {{"1"}}},
        {"ALTER TABLE t ADD z INTEGER", {{"1"}}},
        {"CREATE INDEX ByName ON t (Name)", {{"1"}}},
        {"DROP INDEX t.ByName", {{"1"}}},
    };
    for (const auto& [text, count] : steps) {
        SCOPED_TRACE(text);
        Run("SELECT COUNT(*) FROM t");
        Run(text);
        EXPECT_EQ(Run("SELECT COUNT(*) FROM t"), count);
    }
    EXPECT_EQ(Run("SELECT Id, Name, z FROM t"), (Rows{{"3", "three", "NULL"}}));
    Run("RENAME TABLE t TO u");
    EXPECT_EQ(Run("SELECT Name FROM u"), (Rows{{"three"}}));
    Run("DROP TABLE u");
    EXPECT_FALSE(Database->TableExists("u", false, false));
    Run("CREATE TABLE u (Id INTEGER)");
    EXPECT_EQ(Run("SELECT COUNT(*) FROM u"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace varnok4_test
