// The statement handle's parse: a new text replaces the last one, a failed
// parse leaves nothing registered, the source-table names of a session that
// serves a server, and the nesting bound of sub-selects, join parentheses and
// UNION chains.
#include <gtest/gtest.h>

#include <string>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"

namespace varnok3 {
namespace {

class Gen3StatementParse : public ::testing::Test {
protected:
    void SetUp() override {
        StartEngine();
        Database = &GetCurrentSession().OpenDatabase("Sales", Folder.Name(""));
    }
    void TearDown() override { StopEngine(); }

    // The message of the 11949 the text raises; empty when it parses.
    std::string ParseError(TQueryStatement& statement, const std::string& text) {
        try {
            statement.ParseStatement(text);
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, 11949);
            return error.MessageText;
        }
        return {};
    }

    varnok4::testing::TempFolder Folder;
    TDataDirectory* Database = nullptr;
};

TEST_F(Gen3StatementParse, ANewTextReplacesTheQueriesOfTheLast) {
    TQueryStatement statement(*Database);
    statement.SetMaxRowCount(-1);
    statement.ParseStatement("SELECT a FROM t WHERE a IN (SELECT b FROM u) AND c = ? UNION SELECT d FROM v");
    EXPECT_EQ(statement.Queries().size(), 3u);
    EXPECT_EQ(statement.Parameters().size(), 1u);
    statement.ParseStatement("DELETE FROM t");
    ASSERT_EQ(statement.Queries().size(), 1u);
    EXPECT_EQ(statement.TopQuery(), statement.Queries()[0].get());
    EXPECT_EQ(statement.StatementKind, skDelete);
    EXPECT_EQ(statement.TopQuery()->MaxRowCount, -1);
    EXPECT_TRUE(statement.Parameters().empty());
    EXPECT_EQ(statement.TopQuery()->SourceTables[0]->TableNumber, 1);
}

TEST_F(Gen3StatementParse, AFailedParseLeavesNoKindAndNoParameter) {
    TQueryStatement statement(*Database);
    statement.ParseStatement("SELECT a FROM t WHERE a = ?");
    EXPECT_EQ(ParseError(statement, "SELECT a FROM t WHERE a = ? AND b = (? +"),
              "Unknown or unexpected symbol '' found in WHERE clause");
    EXPECT_EQ(statement.StatementKind, skUnknown);
    EXPECT_TRUE(statement.Parameters().empty());
}

// A sub-select inside a WHERE clause leaves the clause's context phrase to the
// rest of the clause.
TEST_F(Gen3StatementParse, ASubSelectKeepsTheContextOfItsClause) {
    TQueryStatement statement(*Database);
    EXPECT_EQ(ParseError(statement, "SELECT a FROM t WHERE a IN (SELECT b FROM u) AND )"),
              "Unknown or unexpected symbol ')' found in WHERE clause");
}

// In a session that serves a server, names without a folder belong to the
// statement's database by name, and a folder part is a database name.
TEST_F(Gen3StatementParse, SourceTableNamesOfASessionThatServesAServer) {
    std::unique_ptr<TDataSession> served = CreateSession(7);
    TDataDirectory& database = served->OpenDatabase("Orders", Folder.Name(""));
    TQueryStatement statement(database);
    statement.ParseStatement("SELECT * FROM t, '\\Archive\\u.dat', x\\v, MEMORY w");
    const auto& tables = statement.TopQuery()->SourceTables;
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables[0]->Database, "Orders");
    EXPECT_EQ(tables[1]->Database, "Archive");
    EXPECT_EQ(tables[1]->TableName, "u");
    EXPECT_EQ(tables[2]->Database, "x");
    EXPECT_EQ(tables[3]->Database, "Memory");
}

// Sub-selects, join parentheses and UNION parts share the expression
// parser's nesting bound and its message, however deep the text goes.
TEST_F(Gen3StatementParse, NestingIsBoundedForEveryRecursiveConstruct) {
    TQueryStatement statement(*Database);
    std::string unions = "SELECT a FROM t";
    std::string shallowUnions = unions;
    for (int i = 0; i < 100000; ++i) unions += " UNION SELECT a FROM t";
    for (int i = 0; i < 150; ++i) shallowUnions += " UNION SELECT a FROM t";
    EXPECT_EQ(ParseError(statement, unions), "Unknown or unexpected symbol 'SELECT' found in SQL statement");
    EXPECT_EQ(ParseError(statement, shallowUnions), "");
    EXPECT_EQ(statement.Queries().size(), 151u);

    EXPECT_EQ(ParseError(statement, "SELECT * FROM " + std::string(100000, '(') + "a"),
              "Unknown or unexpected symbol '(' found in SQL statement");

    std::string nested = "SELECT a FROM t";
    for (int i = 0; i < 100000; ++i) nested += " WHERE a IN (SELECT a FROM t";
    EXPECT_EQ(ParseError(statement, nested), "Unknown or unexpected symbol '(' found in WHERE clause");
}

}  // namespace
}  // namespace varnok3
