// Join execution: the nested loops over hand-built join trees. Each statement
// names its tables in FROM and states the edge conditions as trailing select
// items, so that they are verified and bound to the query's tables like any
// condition; the test then replaces whatever tree preparation built by the
// edges it wants and reads the leading columns of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using Rows = std::vector<std::vector<std::string>>;

// Every table: Id (the primary key), K an integer under the index ByK, Name
// a string under the case-sensitive index ByName, R a float.
struct TRow {
    int32_t Id;
    int32_t K;
    std::string Name;
    double R = 0;
};

// One edge: driver and target by their place in FROM, the kind, and the
// select item that holds its condition (-1: none).
struct TEdge {
    size_t Driver;
    size_t Target;
    uint8_t Kind;
    int32_t ConditionItem;
};

class JoinExecutionTest : public ::testing::Test {
protected:
    void MakeTable(const std::string& name, const std::vector<TRow>& rows) {
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "K", dtInteger), MakeField(3, "Name", dtString, 10),
                    MakeField(4, "R", dtFloat)});
        Program.MakeTable(name, CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true),
                                                               MakeFilterIndex(fields, "ByK", {{2}}, false),
                                                               MakeFilterIndex(fields, "ByName", {{3}}, false)}));
        auto cursor = Program.Open(name);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (const TRow& row : rows) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(1, record.data(), &row.Id);
            cursor->PutField(2, record.data(), &row.K);
            cursor->PutField(3, record.data(), row.Name.c_str());
            cursor->PutField(4, record.data(), &row.R);
            cursor->AppendRecord(record.data());
        }
    }

    // Prepares `text` and gives its query the edges.
    std::unique_ptr<TQueryStatement> Prepare(const std::string& text, const std::vector<TEdge>& edges) {
        auto statement = Program.NewStatement();
        statement->PrepareStatement(text);
        TDataQuery& query = *statement->RootQuery;
        for (auto& table : query.SourceTables) table->Joins.clear();
        for (const TEdge& edge : edges) {
            TExpToken* condition =
                edge.ConditionItem < 0
                    ? nullptr
                    : CopyExpression(query.ResultFields[size_t(edge.ConditionItem)]->Expression.get());
            TSourceTable* driver = query.SourceTables[edge.Driver].get();
            driver->Joins.push_back(
                std::make_unique<TJoin>(driver, query.SourceTables[edge.Target].get(), condition, edge.Kind));
        }
        return statement;
    }

    // The first `columns` columns of every result row.
    Rows Execute(TQueryStatement& statement, size_t columns, bool plan = false) {
        TDataCursor* result = nullptr;
        std::string planText;
        statement.ExecuteStatement(result, 0, nullptr, 1023, nullptr, 0, plan, planText);
        Rows rows = ResultRows(*result);
        for (auto& row : rows) row.resize(columns);
        return rows;
    }

    Rows Run(const std::string& text, const std::vector<TEdge>& edges, size_t columns) {
        auto statement = Prepare(text, edges);
        return Execute(*statement, columns);
    }

    SqlProgram Program;
};

// a: three rows, the middle one matched by nothing in b; b: two rows for K
// 10, one for K 30.
class JoinTwoTables : public JoinExecutionTest {
protected:
    void SetUp() override {
        MakeTable("a", {{1, 10, "x"}, {2, 20, "y"}, {3, 30, "z"}});
        MakeTable("b", {{1, 10, "p"}, {2, 10, "q"}, {3, 30, "r"}});
    }
    const std::string Text = "SELECT a.Id, b.Id, a.K = b.K FROM a, b NOJOINOPTIMIZE";
};

TEST_F(JoinTwoTables, InnerPassesOverUnmatchedRowsLeftOuterKeepsThemOnceWithNulls) {
    struct Case {
        uint8_t Kind;
        Rows Expected;
    };
    const Case cases[] = {
        {jkInner, {{"1", "1"}, {"1", "2"}, {"3", "3"}}},
        {jkLeftOuter, {{"1", "1"}, {"1", "2"}, {"2", "NULL"}, {"3", "3"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(Text, {{0, 1, c.Kind, 2}}, 2), c.Expected) << "kind " << int(c.Kind);
}

TEST_F(JoinTwoTables, ReExecutingGivesTheSameRows) {
    // The filter of the first run is dropped, not bound a second time.
    auto statement = Prepare(Text, {{0, 1, jkLeftOuter, 2}});
    const Rows first = Execute(*statement, 2);
    EXPECT_EQ(Execute(*statement, 2), first);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(statement->RootQuery->SourceTables[1]->Cursor->GetFilters().size(), 1u);
}

TEST_F(JoinTwoTables, ARowConditionThatRejectsEverythingLeavesNoMatch) {
    // The second item, b.Id < 0, is the target's row condition.
    const std::string text = "SELECT a.Id, b.Id, a.K = b.K, b.Id < 0 FROM a, b NOJOINOPTIMIZE";
    for (uint8_t kind : {jkInner, jkLeftOuter}) {
        auto statement = Prepare(text, {{0, 1, kind, 2}});
        TDataQuery& query = *statement->RootQuery;
        query.SourceTables[1]->RowCondition.reset(CopyExpression(query.ResultFields[3]->Expression.get()));
        const Rows expected =
            kind == jkInner ? Rows{} : Rows{{"1", "NULL"}, {"2", "NULL"}, {"3", "NULL"}};
        EXPECT_EQ(Execute(*statement, 2, true), expected) << "kind " << int(kind);
        // The row condition is written once for the edge, after its filter.
        const auto& plan = statement->PlanLines;
        const auto sentence = std::find(plan.begin(), plan.end(), "is UN-OPTIMIZED");
        ASSERT_NE(sentence, plan.end());
        EXPECT_EQ(*(sentence - 2), "b.Id < 0");
        EXPECT_EQ(std::count(plan.begin(), plan.end(), "b.Id < 0"), 1);
    }
}

TEST_F(JoinTwoTables, ConstantsOfTheDriverKeepTheComparisonsAnswers) {
    // a.R is a float compared with the integer b.K: 10.5 matches no integer,
    // and a bound above 10.5 starts at 11, never at 10.
    MakeTable("f", {{1, 0, "u", 10.5}, {2, 0, "v", 30.0}});
    const std::string text = "SELECT f.Id, b.Id, f.R = b.K, b.K > f.R FROM f, b NOJOINOPTIMIZE";
    EXPECT_EQ(Run(text, {{0, 1, jkInner, 2}}, 2), (Rows{{"2", "3"}}));
    EXPECT_EQ(Run(text, {{0, 1, jkInner, 3}}, 2), (Rows{{"1", "3"}}));
}

TEST_F(JoinTwoTables, SingleTablePartsOfTheDriverDecideForEachDriverRow) {
    // a.Id = 3 reads only the driver: folded, it matches every b row or none.
    const std::string text = "SELECT a.Id, b.Id, a.K = b.K AND a.Id = 3 FROM a, b NOJOINOPTIMIZE";
    EXPECT_EQ(Run(text, {{0, 1, jkLeftOuter, 2}}, 2),
              (Rows{{"1", "NULL"}, {"2", "NULL"}, {"3", "3"}}));
}

TEST_F(JoinTwoTables, UpperEqualsUpperMatchesWithoutCase) {
    MakeTable("n", {{1, 0, "Abc"}, {2, 0, "xyz"}});
    MakeTable("m", {{1, 0, "ABC"}, {2, 0, "abc"}, {3, 0, "XyZ"}, {4, 0, "q"}});
    const Rows rows = Run("SELECT n.Id, m.Id, UPPER(n.Name) = UPPER(m.Name) FROM n, m NOJOINOPTIMIZE",
                          {{0, 1, jkInner, 2}}, 2);
    EXPECT_EQ(rows, (Rows{{"1", "1"}, {"1", "2"}, {"2", "3"}}));
}

TEST_F(JoinTwoTables, TheFilterSentenceIsWrittenOnceWithCostsOnlyWhenAsked) {
    for (const std::string options : {"NOJOINOPTIMIZE", "NOJOINOPTIMIZE JOINOPTIMIZECOSTS"}) {
        auto statement = Prepare("SELECT a.Id, b.Id, a.K = b.K FROM a, b " + options, {{0, 1, jkInner, 2}});
        Execute(*statement, 2, true);
        const auto& plan = statement->PlanLines;
        const auto text = std::find(plan.begin(), plan.end(), "a.K = b.K");
        ASSERT_NE(text, plan.end()) << options;
        EXPECT_EQ(*(text - 2), "The expression:");
        EXPECT_EQ(std::count(plan.begin(), plan.end(), "a.K = b.K"), 1) << options;
        const std::string sentence = *(text + 2);
        if (options.find("COSTS") == std::string::npos) {
            EXPECT_EQ(sentence, "is OPTIMIZED");
        } else {
            EXPECT_TRUE(sentence.starts_with("is OPTIMIZED and is estimated to cost ")) << sentence;
            EXPECT_TRUE(sentence.ends_with(" bytes per candidate row")) << sentence;
        }
        EXPECT_EQ(*(text + 3), "");
    }
}

TEST_F(JoinTwoTables, AnEdgeConditionMustBeBoolean) {
    auto statement = Prepare("SELECT a.Id, a.K + b.K FROM a, b", {{0, 1, jkInner, 1}});
    try {
        statement->RootQuery->VerifyAllJoinConditions();
        FAIL() << "a numeric condition passed";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11949);
    }
}

// a three rows, b four, c with K matches for a's first row only.
class JoinThreeTables : public JoinExecutionTest {
protected:
    void SetUp() override {
        MakeTable("a", {{1, 10, "x"}, {2, 20, "y"}, {3, 30, "z"}});
        MakeTable("b", {{1, 10, "p"}, {2, 10, "q"}, {3, 20, "r"}, {4, 40, "s"}});
        MakeTable("c", {{1, 10, "p"}, {2, 10, "q"}, {3, 40, "s"}});
    }
};

TEST_F(JoinThreeTables, CartesianEdgeGivesEveryPairSecondTableFastest) {
    Rows expected;
    for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 4; ++b) expected.push_back({std::to_string(a), std::to_string(b)});
    EXPECT_EQ(Run("SELECT a.Id, b.Id FROM a, b NOJOINOPTIMIZE", {{0, 1, jkCartesian, -1}}, 2), expected);
}

TEST_F(JoinThreeTables, TwoEdgesOfOneDriverTurnLikeAnOdometer) {
    const std::string text = "SELECT a.Id, b.Id, c.Id, a.K = b.K, a.K = c.K FROM a, b, c NOJOINOPTIMIZE";
    EXPECT_EQ(Run(text, {{0, 1, jkInner, 3}, {0, 2, jkInner, 4}}, 3),
              (Rows{{"1", "1", "1"}, {"1", "1", "2"}, {"1", "2", "1"}, {"1", "2", "2"}}));
    // Outer edges keep every a row; an unmatched edge stands still as NULL.
    EXPECT_EQ(Run(text, {{0, 1, jkLeftOuter, 3}, {0, 2, jkLeftOuter, 4}}, 3),
              (Rows{{"1", "1", "1"},
                    {"1", "1", "2"},
                    {"1", "2", "1"},
                    {"1", "2", "2"},
                    {"2", "3", "NULL"},
                    {"3", "NULL", "NULL"}}));
}

TEST_F(JoinThreeTables, AChainUnderAnUnmatchedOuterTargetReadsNull) {
    // a -> b outer, b -> c inner: a's third row has no b, so no c either.
    const std::string text = "SELECT a.Id, b.Id, c.Id, a.K = b.K, b.Id = c.Id FROM a, b, c NOJOINOPTIMIZE";
    EXPECT_EQ(Run(text, {{0, 1, jkLeftOuter, 3}, {1, 2, jkInner, 4}}, 3),
              (Rows{{"1", "1", "1"}, {"1", "2", "2"}, {"2", "3", "3"}, {"3", "NULL", "NULL"}}));
}

TEST_F(JoinThreeTables, TheTablesBelowAnUnmatchedOuterTargetFollowItsNullRow) {
    // b -> c matches every b row, b -> d none: b runs out after c had found
    // rows, and the outer rows must not show them. A cartesian target below
    // the unmatched b still gives each of its rows.
    MakeTable("d", {{1, 99, "w"}});
    const std::string text =
        "SELECT a.Id, b.Id, c.Id, d.Id, a.K = b.K, b.Id = c.Id, b.K = d.K FROM a, b, c, d NOJOINOPTIMIZE";
    const std::vector<TEdge> edges = {{0, 1, jkLeftOuter, 4}, {1, 2, jkInner, 5}, {1, 3, jkInner, 6}};
    auto statement = Prepare(text, edges);
    const Rows expected = {{"1", "NULL", "NULL", "NULL"}, {"2", "NULL", "NULL", "NULL"}, {"3", "NULL", "NULL", "NULL"}};
    EXPECT_EQ(Execute(*statement, 4), expected);
    TDataQuery& query = *statement->RootQuery;
    Rows backwards;
    for (bool row = query.LastRow(); row; row = query.PriorRow()) {
        std::vector<std::string> ids;
        for (auto& table : query.SourceTables) {
            int32_t id = 0;
            bool isNull = false;
            table->Cursor->GetPhysicalField(1, table->RecordBuffer(), &id, isNull);
            ids.push_back(isNull ? "NULL" : std::to_string(id));
        }
        backwards.insert(backwards.begin(), ids);
    }
    EXPECT_EQ(backwards, expected);

    EXPECT_EQ(Run(text, {{0, 1, jkLeftOuter, 4}, {1, 2, jkInner, 5}, {1, 3, jkCartesian, -1}}, 4),
              (Rows{{"1", "1", "1", "1"}, {"1", "2", "2", "1"}, {"2", "3", "3", "1"}, {"3", "NULL", "NULL", "1"}}));
}

TEST_F(JoinThreeTables, SteppingBackwardsGivesTheRowsInReverse) {
    const std::string text = "SELECT a.Id, b.Id, c.Id, a.K = b.K, a.K = c.K FROM a, b, c NOJOINOPTIMIZE";
    const std::vector<std::vector<TEdge>> trees = {
        {{0, 1, jkLeftOuter, 3}, {0, 2, jkInner, -1}},
        {{0, 1, jkInner, 3}, {0, 2, jkLeftOuter, 4}},
        {{0, 1, jkCartesian, -1}, {1, 2, jkLeftOuter, 4}},
    };
    for (size_t t = 0; t < trees.size(); ++t) {
        auto statement = Prepare(text, trees[t]);
        const Rows forward = Execute(*statement, 3);
        TDataQuery& query = *statement->RootQuery;
        auto current = [&] {
            std::vector<std::string> row;
            for (auto& table : query.SourceTables) {
                int32_t id = 0;
                bool isNull = false;
                table->Cursor->GetPhysicalField(1, table->RecordBuffer(), &id, isNull);
                row.push_back(isNull ? "NULL" : std::to_string(id));
            }
            return row;
        };
        Rows stepped;
        for (bool row = query.FirstRow(); row; row = query.NextRow()) stepped.push_back(current());
        EXPECT_EQ(stepped, forward) << "tree " << t;
        Rows backwards;
        for (bool row = query.LastRow(); row; row = query.PriorRow()) backwards.push_back(current());
        std::reverse(backwards.begin(), backwards.end());
        EXPECT_EQ(backwards, forward) << "tree " << t;
    }
}

}  // namespace
}  // namespace varnok4_test
