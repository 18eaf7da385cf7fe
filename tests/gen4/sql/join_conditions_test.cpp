// Join conditions at preparation: WHERE comparisons between two tables become
// inner edges (mirrored when written backwards), what no edge can answer goes
// to the join residual, and ON conditions are split between their edge, WHERE
// and the target's row condition.
#include <gtest/gtest.h>

#include <string>

#include "gen4/sql/data_query.h"
#include "join_tables_fixture.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

class JoinConditionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeJoinTable(Program, "a", 3);
        MakeJoinTable(Program, "b", 4);
        MakeJoinTable(Program, "c", 2);
    }

    std::unique_ptr<TQueryStatement> Prepare(const std::string& text) { return Program.Prepare(text); }

    SqlProgram Program;
};

std::string Text(const TExpressionPtr& tree) { return ExpressionToText(tree.get()); }

TEST_F(JoinConditionsTest, ConditionsGoToEdgesWhereResidualAndRowConditions) {
    struct {
        const char* sql;
        const char* tree;      // JoinTreeText
        const char* where;     // what WHERE keeps
        const char* residual;  // the join residual
    } cases[] = {
        // A comparison between two tables becomes the inner edge and leaves WHERE.
        {"SELECT a.Id FROM a, b WHERE a.K1 = b.K2", "a>b inner a.K1 = b.K2", "", ""},
        // Written backwards, the same edge with the comparison mirrored.
        {"SELECT a.Id FROM a, b WHERE b.K2 = a.K1", "a>b inner a.K1 = b.K2", "", ""},
        {"SELECT a.Id FROM a, b WHERE b.K2 > a.K1", "a>b inner a.K1 < b.K2", "", ""},
        // The single-table parts of an AND stay; a constant turns to the right.
        {"SELECT a.Id FROM a, b WHERE 2 < a.Id AND a.K1 = b.K2 AND b.Name = 'n1'", "a>b inner a.K1 = b.K2",
         "a.Id > 2 AND b.Name = 'n1'", ""},
        // A constant inside the target side: the target's index cannot answer it.
        {"SELECT a.Id FROM a, b WHERE a.K1 = b.K2 + 1", "a>b cartesian", "", "a.K1 = b.K2 + 1"},
        // An OR across tables, with or without a join comparison in it.
        {"SELECT a.Id FROM a, b WHERE a.Id = 1 OR b.Id = 2", "a>b cartesian", "", "a.Id = 1 OR b.Id = 2"},
        {"SELECT a.Id FROM a, b WHERE a.K1 = b.K1 OR a.Id = 2", "a>b cartesian", "", "a.K1 = b.K1 OR a.Id = 2"},
        // A NOT over a join comparison, and a side that mixes tables.
        {"SELECT a.Id FROM a, b WHERE NOT a.K1 = b.K1", "a>b cartesian", "", "NOT a.K1 = b.K1"},
        {"SELECT a.Id FROM a, b WHERE a.K1 + b.K1 = 4 AND a.Id = 1", "a>b cartesian", "a.Id = 1",
         "a.K1 + b.K1 = 4"},
        {"SELECT a.Id FROM a, b WHERE a.Name LIKE b.Name", "a>b cartesian", "", "a.Name LIKE b.Name"},
        // A comparison between two tables nested in CASE is no join candidate;
        // an OR holding one goes whole.
        {"SELECT a.Id FROM a, b WHERE CASE WHEN a.K1 >= b.K1 THEN 1 ELSE 0 END = 1", "a>b cartesian", "",
         "CASE(WHEN(a.K1 >= b.K1),THEN(1,0)) = 1"},
        {"SELECT a.Id FROM a, b WHERE a.Id = 1 OR CASE WHEN a.K1 >= b.K1 THEN 1 ELSE 0 END = 1", "a>b cartesian", "",
         "a.Id = 1 OR CASE(WHEN(a.K1 >= b.K1),THEN(1,0)) = 1"},
        // A comparison with a table on the NULL side of an outer join is
        // tested after the join, never made an inner edge.
        {"SELECT a.Id FROM a LEFT JOIN b ON a.K1 = b.K1, c WHERE b.K2 = c.K2", "a>b left a.K1 = b.K1 | a>c cartesian",
         "", "b.K2 = c.K2"},
        {"SELECT a.Id FROM (a JOIN b ON a.K1 = b.K1) RIGHT JOIN c ON c.Id = a.Id WHERE a.K2 = b.K2",
         "c>a left c.Id = a.Id | a>b inner a.K1 = b.K1", "", "a.K2 = b.K2"},
        // Two comparisons of one table stay.
        {"SELECT a.Id FROM a, b WHERE a.K1 = a.K2", "a>b cartesian", "a.K1 = a.K2", ""},
        // The later table's comparison is mirrored so that its driver reads first.
        {"SELECT a.Id FROM a, b, c WHERE a.K1 = b.K1 AND c.K2 >= b.K2", "a>b inner a.K1 = b.K1 | b>c inner b.K2 <= c.K2",
         "", ""},
        // c already has a driver: b hangs below c instead.
        {"SELECT a.Id FROM a, b, c WHERE a.K1 = c.K1 AND b.K2 = c.K2", "a>c inner a.K1 = c.K1 | c>b inner c.K2 = b.K2",
         "", ""},
        // c is reachable from a already: the second comparison cannot be an edge.
        {"SELECT a.Id FROM a, b, c WHERE a.K1 = b.K1 AND b.K2 = c.K2 AND a.Id = c.Id",
         "a>b inner a.K1 = b.K1 | b>c inner b.K2 = c.K2", "", "a.Id = c.Id"},
        // An inner edge absorbs a later comparison between the same two tables.
        {"SELECT a.Id FROM a JOIN b ON a.K1 = b.K1 WHERE b.K2 = a.K2", "a>b inner a.K1 = b.K1 AND a.K2 = b.K2", "", ""},
        // A LEFT OUTER edge keeps its ON; a WHERE comparison between its tables is a residual.
        {"SELECT a.Id FROM a LEFT JOIN b ON a.K1 = b.K1 WHERE a.K2 = b.K2", "a>b left a.K1 = b.K1", "", "a.K2 = b.K2"},
        // Single-table parts of an ON: the inner edge hands them to WHERE, the
        // LEFT OUTER edge keeps them.
        {"SELECT a.Id FROM a JOIN b ON a.K1 = b.K1 AND b.Name = 'n2'", "a>b inner a.K1 = b.K1", "b.Name = 'n2'", ""},
        {"SELECT a.Id FROM a LEFT JOIN b ON a.K1 = b.K1 AND b.Name = 'n2'", "a>b left a.K1 = b.K1 AND b.Name = 'n2'",
         "", ""},
        // An OR of single-table parts moves whole; an OR of join comparisons stays.
        {"SELECT a.Id FROM a JOIN b ON a.K1 = b.K1 AND (b.Id = 1 OR b.Id = 3)", "a>b inner a.K1 = b.K1",
         "b.Id = 1 OR b.Id = 3", ""},
        {"SELECT a.Id FROM a JOIN b ON a.K1 = b.K1 OR a.K2 = b.K2", "a>b inner a.K1 = b.K1 OR a.K2 = b.K2", "", ""},
        // A part that mixes tables inside one side goes to the target's row condition.
        {"SELECT a.Id FROM a JOIN b ON a.K1 = b.K1 AND a.Id + b.Id = 4",
         "a>b inner a.K1 = b.K1 | b rows a.Id + b.Id = 4", "", ""},
        {"SELECT a.Id FROM a LEFT JOIN b ON a.K1 = b.K1 AND 4 = a.Id + b.Id",
         "a>b left a.K1 = b.K1 | b rows a.Id + b.Id = 4", "", ""},
        {"SELECT a.Id FROM a LEFT JOIN b ON a.K1 = b.K1 AND CASE WHEN a.K2 >= b.K2 THEN 1 ELSE 0 END = 1",
         "a>b left a.K1 = b.K1 | b rows CASE(WHEN(a.K2 >= b.K2),THEN(1,0)) = 1", "", ""},
        // An inner edge on the NULL side of an outer join keeps its
        // single-table parts: WHERE would test them after the outer join.
        {"SELECT a.Id FROM (a JOIN b ON b.K1 = a.K1 AND b.K2 >= 1) RIGHT JOIN c ON c.K2 = b.K2",
         "c>b left c.K2 = b.K2 | b>a inner b.K1 = a.K1 AND b.K2 >= 1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto statement = Prepare(c.sql);
        const TDataQuery& query = *statement->RootQuery;
        EXPECT_EQ(JoinTreeText(query), c.tree);
        EXPECT_EQ(Text(query.WhereCondition), c.where);
        EXPECT_EQ(query.HasWhere, query.WhereCondition != nullptr);
        EXPECT_EQ(Text(query.JoinResidual), c.residual);
    }
}

TEST_F(JoinConditionsTest, OneTableKeepsEveryPart) {
    for (bool live : {false, true}) {
        auto statement = Program.NewStatement();
        statement->RequestLive = live;
        statement->PrepareStatement("SELECT Id FROM a WHERE 1 < Id AND (K1 = K2 OR Name LIKE 'n%')");
        const TDataQuery& query = *statement->RootQuery;
        EXPECT_EQ(query.LiveResult, live);
        EXPECT_EQ(Text(query.WhereCondition), "Id > 1 AND K1 = K2 OR Name LIKE 'n%'");
        EXPECT_EQ(query.JoinResidual, nullptr);
    }
}

TEST_F(JoinConditionsTest, InSubSelectStaysOnOneTableAndIsAResidualAcrossTables) {
    auto one = Prepare("SELECT a.Id FROM a, b WHERE a.K1 = b.K1 AND a.K2 IN (SELECT K2 FROM c)");
    EXPECT_EQ(JoinTreeText(*one->RootQuery), "a>b inner a.K1 = b.K1");
    EXPECT_EQ(Text(one->RootQuery->WhereCondition), "a.K2 IN SELECT K2 FROM c");
    EXPECT_EQ(one->RootQuery->JoinResidual, nullptr);

    auto two = Prepare("SELECT a.Id FROM a, b WHERE a.K1 = b.K1 AND a.K2 + b.K2 IN (SELECT K2 FROM c)");
    EXPECT_EQ(two->RootQuery->WhereCondition, nullptr);
    EXPECT_NE(two->RootQuery->JoinResidual, nullptr);
}

}  // namespace
}  // namespace varnok4_test
