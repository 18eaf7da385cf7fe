// Joins and set operations that gave wrong answers or an internal error,
// each against SQLite's answer on the same tables: an INTERSECT whose result
// grew a column, joins whose first FROM table no condition reaches, joins
// that returned rows failing their conditions, a connected chain whose FROM
// order runs against its conditions, and the shapes the join differential
// test found, reduced (a table reached only through a condition that is no
// join edge, a cycle through ON and WHERE, ON conditions that read two
// earlier tables). Integer columns without NULLs, so that both dialects mean
// the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

// A table of the cases: its columns (the first is the primary key when
// `Keyed`) and its rows.
struct CaseTable {
    const char* Name;
    std::vector<const char*> Columns;
    bool Keyed;
    Rows Values;
};

CaseTable Tn(const char* name, Rows rows, std::vector<const char*> columns = {"a", "b"}) {
    return {name, std::move(columns), false, std::move(rows)};
}

// k1..k6: a the primary key.
std::vector<CaseTable> KeyedTables(int count) {
    static const char* const names[] = {"k1", "k2", "k3", "k4", "k5", "k6"};
    static const char* const bs[] = {"7", "3", "1", "1", "3", "3"};
    std::vector<CaseTable> tables;
    for (int i = 0; i < count; ++i) tables.push_back({names[i], {"a", "b"}, true, {{"10", bs[i]}}});
    return tables;
}

// c1..c5 holding (1,2), (2,3), (3,4), (4,5), (5,6).
std::vector<CaseTable> ChainTables() {
    static const char* const names[] = {"c1", "c2", "c3", "c4", "c5"};
    std::vector<CaseTable> tables;
    for (int i = 0; i < 5; ++i) tables.push_back(Tn(names[i], {{std::to_string(i + 1), std::to_string(i + 2)}}));
    return tables;
}

// The tables on both sides, ours made by statements.
class JoinCases : public ::testing::Test {
protected:
    void Make(const std::vector<CaseTable>& tables) {
        for (const CaseTable& table : tables) {
            std::string ours, theirs;
            for (const char* column : table.Columns) {
                ours += (ours.empty() ? "" : ", ") + std::string(column) + " INTEGER";
                theirs += (theirs.empty() ? "" : ", ") + std::string(column) + " INTEGER" +
                          (table.Keyed && theirs.empty() ? " PRIMARY KEY" : "");
            }
            if (table.Keyed) ours += std::string(", PRIMARY KEY (") + table.Columns[0] + ")";
            Program.Rows(std::string("CREATE TABLE ") + table.Name + " (" + ours + ")");
            Sqlite.Execute(std::string("CREATE TABLE ") + table.Name + "(" + theirs + ")");
            for (const auto& row : table.Values) {
                const std::string insert =
                    std::string("INSERT INTO ") + table.Name + " VALUES (" + Join(row, ", ") + ")";
                Program.Rows(insert);
                Sqlite.Execute(insert);
            }
        }
    }

    Rows Ours(const std::string& text, bool everyField = false) { return OurSortedRows(Program, text, everyField); }

    // SQLite reads the statement without our closing option words.
    Rows Theirs(std::string text) {
        for (const std::string option : {" NOJOINOPTIMIZE", " JOINOPTIMIZECOSTS"})
            if (const size_t at = text.find(option); at != std::string::npos) text.erase(at, option.size());
        Rows rows;
        std::string error;
        EXPECT_TRUE(Sqlite.Query(text, {}, rows, error)) << text << ": " << error;
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    SqlProgram Program;
    SqliteSide Sqlite;
};

struct JoinCase {
    const char* Name;
    std::vector<CaseTable> Tables;
    const char* Text;
    Rows Expected;  // SQLite's answer, sorted
    // Compared with every field of our result, hidden ones too: a result of
    // plain columns keeps no helper column once its parts are merged.
    bool EveryField = false;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.Text; }

const Rows T1Row = {{"1", "2", "3"}};
const std::vector<const char*> ThreeColumns = {"a", "b", "c"};

const JoinCase Cases[] = {
    // INTERSECT (without ALL) answers as many columns as its parts.
    {"IntersectOfTablesOfOtherWidths",
     {Tn("t1", T1Row, ThreeColumns), Tn("t2", {{"2", "3"}})},
     "SELECT b FROM t1 INTERSECT SELECT a FROM t2",
     {{"2"}},
     true},
    {"IntersectOfTwoColumns", {Tn("t1", T1Row, ThreeColumns)}, "SELECT a, b FROM t1 INTERSECT SELECT a, b FROM t1",
     {{"1", "2"}}, true},
    // The first FROM table is joined by no condition.
    {"UnreachedFirstTableWithEmptyTables",
     {Tn("t1", T1Row, ThreeColumns), Tn("t2", {{"2", "3"}}), Tn("t3", {}), Tn("t5", {})},
     "SELECT t3.b, t2.b FROM t2, t5, t3, t1 WHERE t3.a=t1.c AND t5.b=t1.b",
     {}},
    {"UnreachedFirstTableOfSix", KeyedTables(6),
     "SELECT count(*) FROM k1,k2,k3,k4,k5,k6 WHERE k5.b=k6.a AND k6.a=3 AND k4.b=k3.a AND k2.b=k4.a",
     {{"0"}}},
    // Rows that fail the join conditions come back.
    {"FalseConditionsCountNoRow", KeyedTables(4), "SELECT count(*) FROM k1,k2,k3,k4 WHERE k4.b=k3.a AND k2.b=k4.a",
     {{"0"}}},
    {"InnerJoinWithEmptyTable",
     {Tn("t1", T1Row, ThreeColumns), Tn("t2", {{"2", "3"}}), Tn("t3", {}), Tn("t5", {{"6", "7"}})},
     "SELECT t3.b, t5.b FROM t5, t2, t3, t1 WHERE t3.a=t1.c AND t2.b=t1.b",
     {}},
    // A connected chain named against its conditions.
    {"ChainAgainstFromOrder", ChainTables(),
     "SELECT count(*) FROM c1,c3,c5,c2,c4 WHERE c4.b=c5.a AND c3.b=c4.a AND c1.b=c2.a AND c2.b=c3.a",
     {{"1"}}},
    // Shapes the join differential test found, reduced.
    {"NullRowOfEmptyInnerTable",
     {Tn("t2", {}, ThreeColumns), Tn("t4", {}), Tn("t5", {}), Tn("t8", {{"2", "1", "1"}}, ThreeColumns)},
     "SELECT t8.a, t5.a FROM t8, t4, t5 INNER JOIN t2 ON t5.b = t2.b WHERE t4.a = t2.b NOJOINOPTIMIZE",
     {}},
    {"FirstTableReachedByResidualOnly",
     {Tn("t1", {{"1", "1"}}), Tn("t3", {{"1", "1", "2"}}, ThreeColumns), Tn("t9", {{"1", "1", "2"}}, ThreeColumns)},
     "SELECT count(*) FROM t9, t3 x5, t1 x6 WHERE x5.a = x6.a AND x6.b = t9.c - 1",
     {{"1"}}},
    {"CycleThroughOnAndWhere",
     {Tn("t4", {{"1", "1"}, {"1", "2"}}), Tn("t5", {{"2", "2"}}), Tn("t8", {{"2", "1"}}), Tn("t10", {{"2", "2"}})},
     "SELECT count(*) FROM t4, t10 JOIN t8 ON t10.b = t8.a JOIN t5 ON t5.b = t10.a AND t4.b = t5.b WHERE t8.b = t4.a",
     {{"1"}}},
    {"LeftJoinOnTwoDrivers",
     {Tn("t3", {{"2", "3", "1"}}, ThreeColumns), Tn("t7", {{"4", "3", "1"}}, ThreeColumns),
      Tn("t8", {{"3", "2", "4"}}, ThreeColumns), Tn("t13", {{"4", "3", "2"}}, ThreeColumns), Tn("t14", {})},
     "SELECT t3.a FROM t8, t13 JOIN t7 ON t13.a = t7.a, t3 LEFT JOIN t14 ON t14.a = t3.c AND t13.c = t14.a "
     "WHERE t7.b = t8.b + 1",
     {{"2"}}},
    // Right without the re-ordering (NOJOINOPTIMIZE), wrong with it.
    {"ReorderedOnReadingTwoTables",
     {Tn("t5", {{"2", "3"}}), Tn("t9", {{"2", "3"}, {"1", "3"}}), Tn("t13", {{"1", "3"}})},
     "SELECT count(*) FROM t9 JOIN t5 ON t9.b = t5.b INNER JOIN t13 x3 ON x3.b = t5.b AND x3.a = t9.a",
     {{"1"}}},
    {"ReorderedTwoParts",
     {Tn("t1", {{"3", "3", "1"}}, ThreeColumns), Tn("t5", {{"3", "1"}}), Tn("t9", {{"1", "3"}}),
      Tn("t10", {{"1", "3"}}), Tn("t13", {{"2", "1", "1"}, {"2", "2", "3"}}, ThreeColumns)},
     "SELECT count(*) FROM t13, t9, t10, t1 INNER JOIN t5 ON t5.a = t13.c AND t5.a = t1.a WHERE t10.b = t9.b",
     {{"1"}}},
    // An outer join's ON reads a table that WHERE turns below the outer
    // join's driver, after it.
    {"OuterJoinReadsATableJoinedAfterIt",
     {Tn("t4", {{"3", "1"}, {"2", "1"}, {"1", "1"}}), Tn("t6", {{"1", "2"}}), Tn("t9", {{"2", "2", "1"}}, ThreeColumns),
      Tn("t12", {{"1", "1"}, {"2", "1"}, {"1", "1"}})},
     "SELECT count(*) FROM t9, t6 x1, t12 LEFT JOIN t4 ON t4.b < x1.b AND t4.a >= t12.a "
     "WHERE t12.a = t9.c AND t12.b = x1.a",
     {{"6"}}},
    {"OuterJoinAfterACartesianBranch",
     {Tn("t1", {{"2", "2"}, {"3", "1"}}), Tn("t4", {{"2", "1", "3"}, {"2", "3", "2"}}, ThreeColumns),
      Tn("t10", {{"2", "1"}, {"1", "3"}, {"1", "3"}, {"3", "1"}, {"3", "3"}}),
      Tn("t11", {{"4", "2"}, {"3", "2"}, {"2", "3"}, {"1", "2"}, {"5", "2"}}),
      Tn("t12", {{"1", "3", "2"}, {"1", "1", "2"}}, ThreeColumns), Tn("t13", {{"1", "1"}, {"3", "3"}, {"2", "1"}})},
     "SELECT count(*) FROM t12, t4 x4, t11 LEFT JOIN t10 x9 ON x9.b = x4.c AND t11.a = x9.b, t13, t1 "
     "WHERE t13.a = t1.a AND t1.a = x4.a",
     {{"24"}}},
    // Two branches of one table read each other's tables through outer joins.
    {"BranchesReadingEachOther",
     {Tn("t2", {{"2", "1"}, {"3", "2"}, {"1", "2"}}), Tn("t3", {{"1", "2"}, {"1", "1"}}),
      Tn("t4", {{"2", "2", "1"}, {"2", "2", "2"}}, ThreeColumns),
      Tn("t6", {{"1", "2", "2"}, {"2", "2", "2"}}, ThreeColumns), Tn("t7", {{"1", "1", "1"}, {"2", "1", "1"}}, ThreeColumns),
      Tn("t8", {{"2", "1"}}), Tn("t10", {{"2", "1"}, {"2", "2"}})},
     "SELECT x3.a, x7.a, t7.c, x7.b FROM t4 x8, t7 JOIN t2 x7 ON x8.b = x7.a + 1, t8, t6 "
     "LEFT JOIN t3 ON t3.a = t7.b AND x7.b = t3.b LEFT JOIN t10 x3 ON x3.a >= t6.c AND t8.a = x3.b "
     "WHERE t7.b = t6.a NOJOINOPTIMIZE",
     {{"2", "1", "1", "2"}, {"2", "1", "1", "2"}, {"2", "1", "1", "2"}, {"2", "1", "1", "2"}}},
    // A tree nothing reached hangs from the outer join's root, not its target.
    {"TreeAfterAnOuterJoin",
     {Tn("t5", {{"1", "3"}, {"1", "1"}, {"1", "3"}}), Tn("t6", {{"1", "1", "3"}, {"2", "3", "2"}}, ThreeColumns),
      Tn("t8", {{"3", "2"}, {"2", "1"}, {"4", "2"}, {"1", "1"}}),
      Tn("t12", {{"1", "2", "1"}, {"1", "3", "2"}}, ThreeColumns), Tn("t13", {{"3", "3"}})},
     "SELECT count(*) FROM t5 LEFT OUTER JOIN t8 ON t5.a = t8.a, t6 x4, t13, t12 "
     "WHERE t13.a = t12.a AND t12.b = x4.b NOJOINOPTIMIZE",
     {{"0"}}},
    // A tree turned below a table keeps no cartesian edge of the FROM order
    // beside the turned edge: a later condition between the two joins it.
    {"TurnedTreeBesideTheFromOrder",
     {Tn("t1", {{"3", "2", "2"}, {"3", "2", "2"}}, ThreeColumns), Tn("t2", {{"2", "3"}, {"2", "1"}, {"1", "1"}, {"2", "1"}}),
      Tn("t4", {{"3", "2"}, {"3", "1"}, {"2", "3"}}), Tn("t9", {{"1", "1"}, {"3", "3"}}),
      Tn("t14", {{"3", "3", "1"}}, ThreeColumns)},
     "SELECT count(*) FROM t1 JOIN t9 ON t1.b = t9.b, t2 x5, t4 x1, t14 x3 "
     "WHERE x5.a <= x3.c AND x1.b = x3.c AND x1.a = t9.a AND x3.b = x1.a",
     {{"0"}}},
};

class FaultCase : public JoinCases, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(FaultCase, GivesSqlitesAnswer) {
    const JoinCase& c = GetParam();
    Make(c.Tables);
    ASSERT_EQ(Theirs(c.Text), c.Expected) << "SQLite's answer to " << c.Text;
    const Rows ours = Ours(c.Text, c.EveryField);
    EXPECT_EQ(ours, c.Expected) << c.Text << "\nours:\n" << Show(ours) << "sqlite:\n" << Show(c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Issue, FaultCase, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.Name; });

// Orders of the chain's five FROM tables and of its four conditions: each
// counts the one joined row. Every FROM order with the conditions in the
// order of the case above, and every order of the conditions with its FROM
// order; with VARNOK_JOIN_EVERY_ORDER set (make stress), all 120 x 24.
TEST_F(JoinCases, ChainCountsOneRowInEveryOrder) {
    Make(ChainTables());
    const bool everyOrder = EnvInt("VARNOK_JOIN_EVERY_ORDER", 0) != 0;
    const std::vector<std::string> caseTables = {"c1", "c3", "c5", "c2", "c4"};
    const std::vector<std::string> caseConditions = {"c4.b=c5.a", "c3.b=c4.a", "c1.b=c2.a", "c2.b=c3.a"};
    int wrong = 0, statements = 0;
    const auto count = [&](const std::vector<std::string>& tables, const std::vector<std::string>& conditions) {
        const std::string text = "SELECT count(*) FROM " + Join(tables, ",") + " WHERE " + Join(conditions, " AND ");
        const Rows ours = Ours(text);
        ++statements;
        if (ours != Rows{{"1"}} && ++wrong <= 10) ADD_FAILURE() << text << "\nours:\n" << Show(ours);
    };
    std::vector<std::string> tables = caseTables;
    std::sort(tables.begin(), tables.end());
    do {
        std::vector<std::string> conditions = caseConditions;
        if (everyOrder) std::sort(conditions.begin(), conditions.end());
        do {
            count(tables, conditions);
        } while (everyOrder && std::next_permutation(conditions.begin(), conditions.end()));
    } while (std::next_permutation(tables.begin(), tables.end()));
    if (!everyOrder) {
        std::vector<std::string> conditions = caseConditions;
        std::sort(conditions.begin(), conditions.end());
        do {
            count(caseTables, conditions);
        } while (std::next_permutation(conditions.begin(), conditions.end()));
    }
    EXPECT_EQ(wrong, 0) << "of " << statements << " orders answered wrongly";
}

}  // namespace

namespace {

// Four tables of ten rows (a, b, c), values 1 .. 10, the first one indexed on
// a; the rows drawn from a fixed seed. VARNOK_JOIN_ORDER_ROWS and _VALUES
// make them larger.
std::vector<CaseTable> RangedTables() {
    std::vector<CaseTable> tables;
    Random random(6201);
    const int rows = EnvInt("VARNOK_JOIN_ORDER_ROWS", 10);
    const int values = EnvInt("VARNOK_JOIN_ORDER_VALUES", 10);
    for (const char* name : {"r2", "r3", "r5", "r9"}) {
        Rows made;
        for (int r = 0; r < rows; ++r)
            made.push_back({std::to_string(random.Int(1, values)), std::to_string(random.Int(1, values)),
                            std::to_string(random.Int(1, values))});
        tables.push_back(Tn(name, std::move(made), ThreeColumns));
    }
    return tables;
}

}  // namespace

// The first FROM table has a key range on an indexed column (an IN list, an
// OR of equalities, >=) and is joined to no other table; two later tables
// are joined. Every FROM order gives SQLite's count; under make stress
// (VARNOK_JOIN_EVERY_ORDER, larger tables) the joined rows are compared too,
// each statement within a time bound (VARNOK_JOIN_ORDER_BOUND_MS, processor
// time, set by make stress only), and the best and worst order's times are
// printed.
TEST_F(JoinCases, RangedTableJoinedToNothingInEveryOrder) {
    Make(RangedTables());
    Program.Rows("CREATE INDEX ByA ON r2 (a)");
    Sqlite.Execute("CREATE INDEX ByA ON r2 (a)");
    if (EnvInt("VARNOK_JOIN_ORDER_INDEXES", 0) != 0)
        for (const char* index : {"CREATE INDEX ByABC3 ON r3 (a, b, c)", "CREATE INDEX ByABC5 ON r5 (a, b, c)",
                                  "CREATE INDEX ByABC9 ON r9 (a, b, c)", "CREATE INDEX ByC5 ON r5 (c)"}) {
            Program.Rows(index);
            Sqlite.Execute(index);
        }
    const std::vector<std::string> ranges = {"r2.a IN (1, 3, 5, 7)", "(r2.a = 2 OR r2.a = 4 OR r2.a = 9)",
                                             "r2.a >= 6"};
    const double boundSeconds = EnvInt("VARNOK_JOIN_ORDER_BOUND_MS", 0) / 1000.0;
    const bool compareOrders = EnvInt("VARNOK_JOIN_EVERY_ORDER", 0) != 0;
    const int runsPerOrder = std::max(1, EnvInt("VARNOK_JOIN_ORDER_RUNS", 3));
    const auto processorSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    };
    for (const std::string& range : ranges) {
        for (const char* items : {"count(*)", "r2.b, r3.a, r5.c, r9.b"}) {
            // The rows themselves under make stress only: a test run stays short.
            if (!compareOrders && items[0] != 'c') continue;
            std::vector<std::string> tables = {"r2", "r3", "r5", "r9"};
            double best = 0, worst = 0;
            std::string worstText;
            do {
                const std::string text = std::string("SELECT ") + items + " FROM " + Join(tables, ", ") +
                                         " WHERE " + range + " AND r5.c = r9.a";
                // Comparing orders, each is timed as the median of three runs
                // (VARNOK_JOIN_ORDER_RUNS sets how many) after one untimed
                // run: the first statements of a range would otherwise carry
                // the cold start of the tables into their orders' figures.
                std::vector<double> runs;
                Rows ours;
                if (compareOrders) ours = Ours(text);
                for (int run = 0; run < (compareOrders ? runsPerOrder : 1); ++run) {
                    const double start = processorSeconds();
                    ours = Ours(text);
                    runs.push_back(processorSeconds() - start);
                }
                std::sort(runs.begin(), runs.end());
                const double seconds = runs[runs.size() / 2];
                EXPECT_EQ(ours, Theirs(text)) << text;
                if (boundSeconds > 0) {
                    EXPECT_LT(seconds, boundSeconds) << text;
                }
                if (EnvInt("VARNOK_JOIN_ORDER_SHOW", 0) != 0)
                    std::printf("%9.3f ms  %s\n", seconds * 1e3, text.c_str());
                if (best == 0 || seconds < best) best = seconds;
                if (seconds > worst) {
                    worst = seconds;
                    worstText = text;
                }
            } while (std::next_permutation(tables.begin(), tables.end()));
            // The spread between the orders is printed: the bound above is what must hold.
            if (compareOrders)
                std::printf("orders of %s, %s: best %.3f ms, worst %.3f ms (%.1fx, %s)\n", range.c_str(), items,
                            best * 1e3, worst * 1e3, worst / best, worstText.c_str());
        }
    }
}

namespace {

// A cartesian target restarts once for every driver row. A change to it
// between two of its passes (made here from the progress report of the
// second driver row, while its pass for that row is under way) shows in the
// passes that start afterwards, as it shows in the cursor's own steps: the
// third driver row meets the updated value, with and without a filter on the
// target.
TEST_F(JoinCases, CartesianTargetChangedBetweenRestartsShowsTheChange) {
    for (const char* where : {"", " WHERE b.y >= 1"}) {
        Program.Rows("CREATE TABLE a (x INTEGER)");
        Program.Rows("CREATE TABLE b (y INTEGER)");
        Program.Rows("CREATE INDEX ByY ON b (y)");
        for (const char* row : {"INSERT INTO a VALUES (1)", "INSERT INTO a VALUES (2)", "INSERT INTO a VALUES (3)",
                                "INSERT INTO b VALUES (1)", "INSERT INTO b VALUES (2)"})
            Program.Rows(row);
        const std::string text = std::string("SELECT a.x, b.y FROM a, b") + where;
        SCOPED_TRACE(text);
        auto statement = Program.Prepare(text);
        struct Context {
            SqlProgram* Program;
            int Calls = 0;
        } context{&Program};
        statement->SetOnQueryProgress(&context, [](void* data, uint16_t, bool&) {
            auto& c = *static_cast<Context*>(data);
            if (++c.Calls == 2) c.Program->Rows("UPDATE b SET y = 11 WHERE y = 1");
        });
        TDataCursor* result = nullptr;
        std::string plan;
        statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        ASSERT_NE(result, nullptr);
        Rows rows = ResultRows(*result);
        std::sort(rows.begin(), rows.end());
        EXPECT_GE(context.Calls, 3);
        EXPECT_EQ(rows, (Rows{{"1", "1"}, {"1", "2"}, {"2", "1"}, {"2", "2"}, {"3", "11"}, {"3", "2"}}))
            << Show(rows);
        statement.reset();
        Program.Rows("DROP TABLE a");
        Program.Rows("DROP TABLE b");
    }
}

}  // namespace
