// IN and NOT IN sub-selects: live and canned sub-selects with and without a
// WHERE of their own, the one filter added at the first outer row and re-bound
// for every further one, new parameter values on re-execution, nesting, the
// column-count check, and the plan text of a sub-query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// `orders`: Id 1..10 (primary key), Qty = Id mod 5 (no index), Code "c<Id>".
// `picks`: Seq (primary key), Val under the descending index ByVal, Tag
// without an index, Name.
struct Pick {
    // Holds 3 twice, so the sub-select on Val returns a duplicate that must not repeat an outer
    // row. 7 lies above the largest Qty, 4, and so matches no order.
    int32_t Val;
    int32_t Tag;
    // Mixed case on purpose: "c3" equals an order's Code as written, while "C1" equals "c1" only
    // once both sides are folded to one case.
    const char* Name;
};
// Expected rows written out by hand in the tests below depend on these values, so changing a pick
// means recalculating them.
constexpr Pick Picks[] = {{1, 1, "C1"}, {3, 2, "c3"}, {3, 3, "Ef"}, {4, 1, "zz"}, {7, 5, "x"}};
constexpr int32_t OrderRows = 10;

// Ids 1..5 give 1, 2, 3, 4, 0 and the pattern then repeats, so in a full block of ten each Qty
// belongs to exactly two orders.
int32_t QtyOf(int32_t id) { return id % 5; }

// A FilterValue carries a number or a text with the other side empty. With both sides empty, as
// FilterValue{}, it stands for NULL in the NULL test.
FilterValue Number(int32_t value) { return {value, std::nullopt}; }
FilterValue Text(const std::string& text) { return {std::nullopt, text}; }

const std::string Dashes(80, '-');

// Each test runs on a fixture of its own, so rows or tables that one test adds never reach
// another.
class SubQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> orders = LayOut(
            {MakeField(1, "Id", dtInteger), MakeField(2, "Qty", dtInteger), MakeField(3, "Code", dtString, 10)});
        // Qty is left out of the indexes, so a condition on it cannot be answered by an index of
        // orders and has to be tested row by row.
        Program.MakeTable("orders", CursorTableDefinition(orders, {MakeFilterIndex(orders, "", {{1}}, true)}));
        AppendOrders("orders", 1, OrderRows);

        const std::vector<TFieldDescriptor> picks =
            LayOut({MakeField(1, "Seq", dtInteger), MakeField(2, "Val", dtInteger), MakeField(3, "Tag", dtInteger),
                    MakeField(4, "Name", dtString, 10)});
        // The descending order is set both on the key column and on the index as a whole, and both
        // must be in place before byVal goes into the table definition.
        TIndexDescriptor byVal = MakeFilterIndex(picks, "ByVal", {{2, true}}, false);
        byVal.SetDescending(true);
        Program.MakeTable("picks", CursorTableDefinition(picks, {MakeFilterIndex(picks, "", {{1}}, true), byVal}));
        auto cursor = Program.Open("picks");
        // Incremented before use, so Seq runs from 1 to 5 in the order of Picks.
        int32_t seq = 0;
        for (const Pick& pick : Picks)
            AppendRow(*cursor, {Number(++seq), Number(pick.Val), Number(pick.Tag), Text(pick.Name)});
    }

    // Both ends are included. The range must not overlap Ids already in the table, because Id is
    // the primary key; the thousand-row test therefore starts at OrderRows + 1.
    void AppendOrders(const std::string& table, int32_t first, int32_t last) {
        auto cursor = Program.Open(table);
        for (int32_t id = first; id <= last; ++id)
            AppendRow(*cursor, {Number(id), Number(QtyOf(id)), Text("c" + std::to_string(id))});
    }

    // The Ids of `orders` (in Id order) whose Qty passes.
    template <typename Test>
    static std::vector<std::vector<std::string>> IdsWhere(Test test) {
        // Each row is a list with one text cell, the shape ResultRows returns, so the two compare
        // directly. Only Ids 1..OrderRows are considered; orders appended later by a test are not.
        std::vector<std::vector<std::string>> rows;
        for (int32_t id = 1; id <= OrderRows; ++id)
            if (test(id)) rows.push_back({std::to_string(id)});
        return rows;
    }

    // The expected values of a sub-select, worked out in C++ without the SQL engine. The member
    // pointer chooses the column, and the set drops duplicates because IN only asks whether a
    // value is present.
    template <typename Test>
    static std::set<int32_t> ValuesOfPicks(Test test, int32_t Pick::*column) {
        std::set<int32_t> values;
        for (const Pick& pick : Picks)
            if (test(pick)) values.insert(pick.*column);
        return values;
    }

    // Only prepares, so a test can look at the query tree before the first execution. The
    // statement belongs to the caller and is gone before the fixture's Program.
    std::unique_ptr<TQueryStatement> Prepare(const std::string& text) {
        auto statement = Program.NewStatement();
        statement->PrepareStatement(text);
        return statement;
    }

    // Valid only after PrepareStatement has built RootQuery. at() throws if the query has no
    // sub-query, where operator[] would be undefined.
    static TDataQuery& SubQuery(TQueryStatement& statement) { return *statement.RootQuery->SubQueries.at(0); }

    // Executes with a plan; the plan items come back unwrapped.
    static std::vector<std::string> ExecuteWithPlan(TQueryStatement& statement, TDataCursor*& result) {
        std::string text;
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one. After a failure the caller therefore still goes on with the
        // plan lines it gets.
        EXPECT_TRUE(statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, true, text));
        std::vector<std::string> plan;
        // Taken by value, so that removing the line breaks leaves the statement's own PlanLines as
        // they are.
        for (std::string item : statement.PlanLines) {
            // Each pass removes one break and searches again, so a wrapped item becomes one string
            // that tests can compare whole, and an item made only of breaks becomes an empty
            // string.
            for (size_t at; (at = item.find("\r\n")) != std::string::npos;) item.erase(at, 2);
            plan.push_back(item);
        }
        return plan;
    }

    SqlProgram Program;
};

// Runs each sub-select through IN and NOT IN and compares the rows with a set computed from Picks.
// The empty sub-selects are the edge: IN must then return no order and NOT IN all ten.
TEST_F(SubQueryTest, InAndNotInOverLiveAndCannedSubSelects) {
    auto vals = [](auto test) { return ValuesOfPicks(test, &Pick::Val); };
    auto tags = [](auto test) { return ValuesOfPicks(test, &Pick::Tag); };
    auto any = [](const Pick&) { return true; };
    const struct {
        const char* SubSelect;
        // Whether the sub-select is expected to read the table directly (true) or through a result
        // table (false).
        bool Live;
        std::set<int32_t> Values;
    } cases[] = {
        // The implicit ORDER BY Val is answered by the descending index ByVal.
        {"SELECT Val FROM picks", true, vals(any)},
        {"SELECT Val FROM picks WHERE Tag > 1", true, vals([](const Pick& p) { return p.Tag > 1; })},
        // No index leads Tag: the implicit order needs a result table.
        {"SELECT Tag FROM picks", false, tags(any)},
        {"SELECT Tag FROM picks WHERE Val >= 4", false, tags([](const Pick& p) { return p.Val >= 4; })},
        {"SELECT Val - 1 FROM picks", false, {0, 2, 3, 6}},
        {"SELECT Val FROM picks WHERE Val > 100", true, {}},
        {"SELECT Tag FROM picks WHERE Tag > 100", false, {}},
    };
    for (const auto& c : cases) {
        for (const bool negated : {false, true}) {
            const std::string text = std::string("SELECT Id FROM orders WHERE Qty ") + (negated ? "NOT IN" : "IN") +
                                     " (" + c.SubSelect + ") ORDER BY Id";
            SCOPED_TRACE(text);
            auto statement = Prepare(text);
            // Checked before execution, because the choice between live and canned is already made
            // during preparation.
            EXPECT_EQ(SubQuery(*statement).LiveResult, c.Live);
            TDataCursor* result = nullptr;
            std::string plan;
            // ASSERT, because result is dereferenced next and would still be null if the execution
            // failed.
            ASSERT_TRUE(statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan));
            // Comparing with negated works as an exclusive or: IN keeps the members, NOT IN the
            // others. For Vals {1, 3, 4, 7}, IN gives Ids 1, 3, 4, 6, 8, 9 and NOT IN gives 2, 5,
            // 7, 10.
            EXPECT_EQ(ResultRows(*result),
                      IdsWhere([&](int32_t id) { return c.Values.contains(QtyOf(id)) != negated; }));
        }
    }
}

// The last two cases have a constant on the left, so the sub-select gives the same answer for each
// order: 7 is a Val and leaves the decision to Id < 3, while 8 is not and rejects every row.
TEST_F(SubQueryTest, SubSelectsInsideOrAndNotAndBesideFilters) {
    const struct {
        const char* Where;
        std::vector<std::vector<std::string>> Ids;
    } cases[] = {
        // The indexed part becomes a filter, the sub-select part the residual.
        {"Id <= 5 AND Qty IN (SELECT Val FROM picks)", {{"1"}, {"3"}, {"4"}}},
        {"Id = 10 OR Qty IN (SELECT Tag FROM picks WHERE Tag = 2)", {{"2"}, {"7"}, {"10"}}},
        {"NOT (Qty IN (SELECT Val FROM picks))", {{"2"}, {"5"}, {"7"}, {"10"}}},
        {"7 IN (SELECT Val FROM picks) AND Id < 3", {{"1"}, {"2"}}},
        {"8 IN (SELECT Val FROM picks)", {}},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("SELECT Id FROM orders WHERE ") + c.Where + " ORDER BY Id";
        SCOPED_TRACE(text);
        EXPECT_EQ(Program.Rows(text), c.Ids);
    }
}

TEST_F(SubQueryTest, SubSelectsInJoinQueriesOnOneTableAndAcrossTables) {
    // Joined on Qty = Val, the rows (o.Id, p.Tag) are (1,1) (3,2) (3,3) (4,1)
    // (6,1) (8,2) (8,3) (9,1); orders 2, 5, 7 and 10 have no pick.
    const std::string select = "SELECT o.Id, p.Tag FROM ";
    const std::string joined = "orders o JOIN picks p ON o.Qty = p.Val";
    using Rows = std::vector<std::vector<std::string>>;
    // The eight joined rows without (3,3) and (8,3), whose Tag 3 is not among the Ids 1 and 2. The
    // NOT IN case expects exactly those two.
    const Rows tagOneOrTwo = {{"1", "1"}, {"3", "2"}, {"4", "1"}, {"6", "1"}, {"8", "2"}, {"9", "1"}};
    const struct {
        std::string Text;
        Rows Expected;
    } cases[] = {
        {select + joined + " WHERE p.Tag IN (SELECT Id FROM orders WHERE Id <= 2)", tagOneOrTwo},
        {select + joined + " WHERE p.Tag NOT IN (SELECT Id FROM orders WHERE Id <= 2)", {{"3", "3"}, {"8", "3"}}},
        {select + "orders o, picks p WHERE o.Qty = p.Val AND p.Tag IN (SELECT Id FROM orders WHERE Id <= 2)",
         tagOneOrTwo},
        // The sums 5 and 10: the sub-select reads both tables' current rows.
        {select + joined + " WHERE o.Id + p.Tag IN (SELECT Id FROM orders WHERE Qty = 0)",
         {{"3", "2"}, {"4", "1"}, {"8", "2"}, {"9", "1"}}},
        // On the target of an outer join the part waits for the joined row:
        // orders without a pick have a NULL Tag, which no Id equals.
        {select + "orders o LEFT JOIN picks p ON o.Qty = p.Val WHERE p.Tag IN (SELECT Id FROM orders WHERE Id <= 2)",
         tagOneOrTwo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // Sorting by both columns fixes the order of the rows, whichever table the join reads
        // first.
        auto statement = Prepare(c.Text + " ORDER BY 1, 2");
        TDataCursor* result = nullptr;
        const std::vector<std::string> plan = ExecuteWithPlan(*statement, result);
        EXPECT_EQ(ResultRows(*result), c.Expected);
        // The sub-select is tested for many joined rows, yet its section may appear in the plan
        // only once.
        EXPECT_EQ(std::count(plan.begin(), plan.end(), "Sub-Query Execution"), 1);
    }
}

// Only whole halves can match: 2, 6 and 8 give the Vals 1, 3 and 4. Cutting 1.5 down to 1 would
// wrongly add order 3. Qty + 0.5 is never whole, so the second query finds nothing.
TEST_F(SubQueryTest, OuterValuesTheColumnTypeCannotHoldNeverMatch) {
    // Id / 2 is 0.5, 1, 1.5, ...: the first row's 0.5 must not be rounded
    // into the integer 1 (or 0), nor any later half into a neighbour.
    EXPECT_EQ(Program.Rows("SELECT Id FROM orders WHERE Id / 2 IN (SELECT Val FROM picks) ORDER BY Id"),
              (std::vector<std::vector<std::string>>{{"2"}, {"6"}, {"8"}}));
    EXPECT_EQ(Program.Rows("SELECT Id FROM orders WHERE Qty + 0.5 IN (SELECT Tag FROM picks)"),
              (std::vector<std::vector<std::string>>{}));
}

// NULL counts as equal to NULL here. In standard SQL, 2 NOT IN a list holding only NULL is unknown
// and drops the row; here order 2 stays and the two NULL rows are the ones rejected.
TEST_F(SubQueryTest, NullMatchesNullAsEveryComparisonDoes) {
    // `maybe`: Id 1..3 with V NULL, 2, NULL; `vals`: V NULL and 2 under ByV.
    const std::vector<TFieldDescriptor> maybe = LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "V", dtInteger)});
    Program.MakeTable("maybe", CursorTableDefinition(maybe, {MakeFilterIndex(maybe, "", {{1}}, true)}));
    const std::vector<TFieldDescriptor> vals = LayOut({MakeField(1, "V", dtInteger)});
    Program.MakeTable("vals", CursorTableDefinition(vals, {MakeFilterIndex(vals, "ByV", {{1}}, false)}));
    {
        // The inner block ends the scope of both cursors before the first query runs.
        auto cursor = Program.Open("maybe");
        AppendRow(*cursor, {Number(1), FilterValue{}});
        AppendRow(*cursor, {Number(2), Number(2)});
        AppendRow(*cursor, {Number(3), FilterValue{}});
        auto other = Program.Open("vals");
        AppendRow(*other, {FilterValue{}});
        AppendRow(*other, {Number(2)});
    }
    const struct {
        // V + 0 keeps the values but is an expression, which the index ByV does not hold, so the
        // same comparison is also made against computed values. NULL + 0 stays NULL and still
        // matches.
        const char* Text;
        std::vector<std::vector<std::string>> Ids;
    } cases[] = {
        {"SELECT Id FROM maybe WHERE V IN (SELECT V FROM vals) ORDER BY Id", {{"1"}, {"2"}, {"3"}}},
        {"SELECT Id FROM maybe WHERE V IN (SELECT V + 0 FROM vals) ORDER BY Id", {{"1"}, {"2"}, {"3"}}},
        {"SELECT Id FROM maybe WHERE V NOT IN (SELECT V FROM vals) ORDER BY Id", {}},
        {"SELECT Id FROM maybe WHERE V IN (SELECT V FROM vals WHERE V IS NOT NULL) ORDER BY Id", {{"2"}}},
        {"SELECT Id FROM maybe WHERE V NOT IN (SELECT V FROM vals WHERE V IS NULL) ORDER BY Id", {{"2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Program.Rows(c.Text), c.Ids);
    }
}

// The LOWER query checks that folding to lower case works as well, this time with NOT IN: c1 and
// c3 are the codes left out.
TEST_F(SubQueryTest, StringsCompareWithCaseUnlessBothSidesAreUpperCased) {
    EXPECT_EQ(Program.Rows("SELECT Id FROM orders WHERE Code IN (SELECT Name FROM picks) ORDER BY Id"),
              (std::vector<std::vector<std::string>>{{"3"}}));
    EXPECT_EQ(
        Program.Rows("SELECT Id FROM orders WHERE UPPER(Code) IN (SELECT UPPER(Name) FROM picks) ORDER BY Id"),
        (std::vector<std::vector<std::string>>{{"1"}, {"3"}}));
    EXPECT_EQ(
        Program.Rows("SELECT Id FROM orders WHERE LOWER(Code) NOT IN (SELECT LOWER(Name) FROM picks) ORDER BY Id"),
        IdsWhere([](int32_t id) { return id != 1 && id != 3; }));
}

// Val 3 belongs to picks tagged 2 and 3, so it passes both the inner IN and the inner NOT IN.
// Orders 3 and 8 therefore appear in both results, which are not complements of each other.
TEST_F(SubQueryTest, NestedSubSelectsFilterEachLevel) {
    // Innermost: the Qty of orders 1 and 2 (1, 2); picks tagged so: Vals 1, 3, 4.
    EXPECT_EQ(Program.Rows("SELECT Id FROM orders WHERE Qty IN (SELECT Val FROM picks WHERE Tag IN "
                           "(SELECT Qty FROM orders WHERE Id <= 2)) ORDER BY Id"),
              IdsWhere([](int32_t id) { return QtyOf(id) == 1 || QtyOf(id) == 3 || QtyOf(id) == 4; }));
    // Picks tagged otherwise: Vals 3 and 7.
    EXPECT_EQ(Program.Rows("SELECT Id FROM orders WHERE Qty IN (SELECT Val FROM picks WHERE Tag NOT IN "
                           "(SELECT Qty FROM orders WHERE Id <= 2)) ORDER BY Id"),
              IdsWhere([](int32_t id) { return QtyOf(id) == 3; }));
}

TEST_F(SubQueryTest, PreparationErrors) {
    const struct {
        const char* Text;
        // A fragment of the error text. The column given in the count errors is where the second
        // select item begins: Tag at 49, COUNT at 58.
        const char* Message;
    } cases[] = {
        {"SELECT Id FROM orders WHERE Qty IN (SELECT Val, Tag FROM picks)",
         "The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL statement at line 1, column 49"},
        {"SELECT Id FROM orders WHERE Qty IN (SELECT MAX(Val) + 1, COUNT(*) FROM picks)",
         "The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL statement at line 1, column 58"},
        // The sub-select sees its own tables only.
        {"SELECT Id FROM orders o WHERE Qty IN (SELECT Val FROM picks WHERE Tag = o.Qty)",
         "Expected column name but instead found o.Qty"},
        {"SELECT Id FROM orders WHERE Qty IN (SELECT Val FROM picks WHERE Tag = Code)",
         "Expected column name but instead found Code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // Searches for the fragment, so text around it does not matter, and prints the full
        // message when it is missing.
        EXPECT_NE(Program.PrepareError(c.Text).find(c.Message), std::string::npos) << Program.PrepareError(c.Text);
    }
    // One column, with hidden aggregate helpers behind it, is fine.
    EXPECT_EQ(Program.PrepareError("SELECT Id FROM orders WHERE Qty IN (SELECT MAX(Val) - 4 FROM picks)"), "");
}

TEST_F(SubQueryTest, ThousandOuterRowsAddOneFilterAndOneSection) {
    AppendOrders("orders", OrderRows + 1, 1000);
    // The first sub-select is read live through ByVal, the second from a result table, so both
    // kinds are held to the same limits.
    for (const char* subSelect : {"SELECT Val FROM picks", "SELECT Tag FROM picks"}) {
        const std::string text = std::string("SELECT COUNT(*) FROM orders WHERE Qty IN (") + subSelect + ")";
        SCOPED_TRACE(text);
        auto statement = Prepare(text);
        TDataCursor* result = nullptr;
        const std::vector<std::string> plan = ExecuteWithPlan(*statement, result);
        const std::set<int32_t> values = ValuesOfPicks([](const Pick&) { return true; },
                                                       std::string(subSelect).find("Val") != std::string::npos
                                                           ? &Pick::Val
                                                           : &Pick::Tag);
        int32_t expected = 0;
        // Each Qty now occurs 200 times. Vals cover Qty 1, 3, 4 and Tags cover Qty 1, 2, 3, so
        // both counts come to 600.
        for (int32_t id = 1; id <= 1000; ++id) expected += values.contains(QtyOf(id)) ? 1 : 0;
        EXPECT_EQ(ResultRows(*result), (std::vector<std::vector<std::string>>{{std::to_string(expected)}}));
        // The filter is re-bound for each outer row. Adding a new one instead would make this
        // number grow with the orders read.
        EXPECT_EQ(SubQuery(*statement).ResultCursor->GetFilters().size(), 1u);
        EXPECT_EQ(std::count(plan.begin(), plan.end(), "Sub-Query Execution"), 1);
        const auto section = std::find(plan.begin(), plan.end(), "Sub-Query Execution");
        // Guarantees that section[8] exists before the fixed offsets below are read, and also
        // stops the test if the heading was not found. The cast keeps the subtraction signed, so a
        // plan shorter than eight items cannot wrap to a huge number.
        ASSERT_LT(std::distance(plan.begin(), section), long(plan.size()) - 8);
        // The underline is as long as the heading, 19 characters.
        EXPECT_EQ(section[1], std::string(19, '-'));
        EXPECT_EQ(section[3], "The expression:");
        // The expression shown is the outer query's row residual, the part evaluated on each
        // candidate row.
        EXPECT_EQ(section[5], ExpressionToText(statement->RootQuery->RowResidual.get()));
        // The sub-select's first column leads an index of its result (the
        // live table's ByVal, the canned table's order), which answers it.
        EXPECT_TRUE(std::regex_match(
            section[7], std::regex("is OPTIMIZED and is estimated to cost [0-9]+ bytes per candidate row")))
            << section[7];
        EXPECT_EQ(section[8], "");
    }
}

TEST_F(SubQueryTest, PlanShowsTheSubQueryBetweenTheTopHeaderAndItsSections) {
    // The extra blanks before the closing bracket must not show up in the plan's text of the
    // sub-query.
    auto statement = Prepare("SELECT Id FROM orders WHERE Qty IN (SELECT Tag FROM picks   ) ORDER BY Id");
    statement->WantPlan = true;
    TDataCursor* result = nullptr;
    const std::vector<std::string> plan = ExecuteWithPlan(*statement, result);
    // Keeps the iterators of the slice below, which ends at item 13, inside the plan.
    ASSERT_GT(plan.size(), 20u);
    // Skips the six items of the top query's header; the sub-query must start right behind them.
    const std::vector<std::string> head(plan.begin() + 6, plan.begin() + 13);
    EXPECT_EQ(head, (std::vector<std::string>{Dashes, "Sub-query", Dashes, "", "SELECT Tag FROM picks", "",
                                              "Tables Involved"}));
    // The sub-query's own sections, ordered by its first column, then its
    // footer before the top query's tables.
    const auto order = std::find(plan.begin(), plan.end(),
                                 "Result set will be ordered by the following column(s) using a case-sensitive "
                                 "temporary index:");
    ASSERT_NE(order, plan.end());
    EXPECT_EQ(order[2], "Tag ASC");
    // The search starts at the ordering section because the same dashes also frame the "Sub-query"
    // heading further up.
    const auto footer = std::find(order, plan.end(), Dashes);
    ASSERT_NE(footer, plan.end());
    EXPECT_EQ(footer[1], "");
    // This second "Tables Involved" opens the top query's section; the one in head belongs to the
    // sub-query.
    EXPECT_EQ(footer[2], "Tables Involved");
    // The part is tested on each row, never a filter of orders.
    EXPECT_NE(std::find(plan.begin(), plan.end(),
                        "is UN-OPTIMIZED and will be applied to each candidate row in the orders table (orders) as "
                        "the result set is generated"),
              plan.end());
}

TEST_F(SubQueryTest, NewParameterValuesReachTheSubSelectOnEveryExecution) {
    TFieldDescriptor parameter = MakeField(1, "P", dtInteger);
    parameter.SetNullOffset(0);
    const TFieldDescriptor* descriptors[] = {&parameter};
    // One byte for the null indicator at offset 0, then the four bytes of the integer. The
    // indicator stays 1, so P has a value in every execution.
    std::vector<uint8_t> record(5, 0);
    record[0] = 1;
    const struct {
        const char* Text;
        // A plain function pointer, so the outer lambdas capture nothing and get the parameter
        // value as an argument.
        bool (*Passes)(int32_t id, int32_t p);
    } cases[] = {
        {"SELECT Id FROM orders WHERE Qty IN (SELECT Val FROM picks WHERE Tag = ?) ORDER BY Id",
         [](int32_t id, int32_t p) {
             // P = 1 selects the Vals 1 and 4 and so Ids 1, 4, 6, 9. P = 0 and 4 select no pick,
             // and P = 5 selects only Val 7, which no Qty equals; these three expect no rows.
             return ValuesOfPicks([&](const Pick& pick) { return pick.Tag == p; }, &Pick::Val).contains(QtyOf(id));
         }},
        {"SELECT Id FROM orders WHERE Qty + ? NOT IN (SELECT Tag FROM picks) ORDER BY Id",
         [](int32_t id, int32_t p) {
             // Here the parameter is on the outer side. With P = 5 the sums are 5 to 9, and only 5
             // is a Tag, so orders 5 and 10 drop out.
             return !ValuesOfPicks([](const Pick&) { return true; }, &Pick::Tag).contains(QtyOf(id) + p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // Prepared once and executed 70 times, so anything kept from an earlier run would show in
        // a later one.
        auto statement = Prepare(c.Text);
        // More executions than a cursor holds filters: none may outlive its run.
        for (int32_t i = 0; i < 70; ++i) {
            const int32_t p = i % 6;
            // Overwrites the value in place. The statement gets the same buffer on each execution
            // and must read it anew; memcpy is used because offset 1 is not aligned for an
            // int32_t.
            std::memcpy(&record[1], &p, sizeof p);
            TDataCursor* result = nullptr;
            std::string plan;
            ASSERT_TRUE(statement->ExecuteStatement(result, 1, descriptors, 1023, record.data(),
                                                    int32_t(record.size()), false, plan));
            ASSERT_EQ(ResultRows(*result), IdsWhere([&](int32_t id) { return c.Passes(id, p); }))
                << "execution " << i;
        }
    }
}

}  // namespace
}  // namespace varnok4_test
