// Join re-ordering at execution: a smaller inner-joined table becomes the
// driver unless NOJOINOPTIMIZE was written, a table has a row condition or
// the edges would be answered worse by the indexes; the plan says which. The
// plan text of the join tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gen4/sql/data_query.h"
#include "join_tables_fixture.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

const char* const OptimizedHeader = "Optimized Join Ordering";
const char* const AlreadyOptimal = "The joins are already in optimal order and cannot be optimized any further";
const char* const NotAttempted =
    "The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause";

class JoinOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // big drives by declaration; small and tiny are smaller. K1 is indexed
        // everywhere, K2 only in small.
        MakeJoinTable(Program, "big", 1000, {JoinK1});
        MakeJoinTable(Program, "small", 10, {JoinK1, JoinK2});
        MakeJoinTable(Program, "tiny", 10, {JoinK1});
    }

    struct Run {
        std::unique_ptr<TQueryStatement> Statement;
        std::vector<std::string> Plan;   // plan items, wrapping undone
        std::vector<std::vector<std::string>> Rows;   // sorted
        bool Has(const std::string& line) const { return std::find(Plan.begin(), Plan.end(), line) != Plan.end(); }
        std::string Order() const { return SourceOrder(*Statement->RootQuery); }
    };

    Run Execute(const std::string& text) {
        Run run;
        run.Statement = Program.Prepare(text);
        TDataCursor* result = nullptr;
        std::string plan;
        run.Statement->ExecuteStatement(result, 0, nullptr, 1023, nullptr, 0, true, plan);
        for (std::string item : run.Statement->PlanLines) {
            for (size_t at; (at = item.find("\r\n")) != std::string::npos;) item.erase(at, 2);
            run.Plan.push_back(item);
        }
        if (result != nullptr) run.Rows = ResultRows(*result);
        std::sort(run.Rows.begin(), run.Rows.end());
        return run;
    }

    SqlProgram Program;
};

TEST_F(JoinOrderTest, SmallerInnerTargetBecomesTheDriver) {
    const std::string select = "SELECT big.Id, small.Id FROM big, small WHERE big.K1 = small.K1";
    Run run = Execute(select);
    EXPECT_TRUE(run.Has("Join Ordering"));
    EXPECT_TRUE(run.Has("Optimizer will attempt to re-order the joins to a more optimal order"));
    EXPECT_TRUE(run.Has(OptimizedHeader));
    EXPECT_FALSE(run.Has(AlreadyOptimal));
    EXPECT_EQ(run.Order(), "small,big");
    EXPECT_EQ(JoinTreeText(*run.Statement->RootQuery), "small>big inner small.K1 = big.K1");

    Run kept = Execute(select + " NOJOINOPTIMIZE");
    EXPECT_TRUE(kept.Has(NotAttempted));
    EXPECT_FALSE(kept.Has(OptimizedHeader));
    EXPECT_FALSE(kept.Has("Optimizer will attempt to re-order the joins to a more optimal order"));
    EXPECT_EQ(kept.Order(), "big,small");

    ASSERT_EQ(run.Rows.size(), 10u);
    EXPECT_EQ(run.Rows, kept.Rows);
}

TEST_F(JoinOrderTest, OrderStaysWhenReorderingWouldCostIndexSupport) {
    struct {
        const char* sql;
        const char* reason;
    } cases[] = {
        // A row condition on a table keeps every order.
        {"SELECT big.Id, small.Id FROM big JOIN small ON big.K1 = small.K1 AND big.Id + small.Id > 0",
         "row condition"},
        // small's K2 index answers the edge; big has none on K2, so the
        // reversed edge would fall from OPTIMIZED.
        {"SELECT big.Id, small.Id FROM big, small WHERE big.K2 = small.K2", "level would fall"},
        // small is an outer target and tiny hangs below it: reversing either
        // edge would change which rows the outer join keeps.
        {"SELECT big.Id, small.Id, tiny.Id FROM big LEFT JOIN small ON big.K1 = small.K2 "
         "JOIN tiny ON small.K1 = tiny.K1",
         "below an outer join"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Run run = Execute(c.sql);
        EXPECT_TRUE(run.Has(AlreadyOptimal));
        EXPECT_FALSE(run.Has(OptimizedHeader));
        EXPECT_EQ(run.Order().substr(0, 9), "big,small");
        Run kept = Execute(std::string(c.sql) + " NOJOINOPTIMIZE");
        EXPECT_EQ(run.Rows, kept.Rows);
    }
}

TEST_F(JoinOrderTest, RejectedCandidateIsNotTriedAgain) {
    // small (10 rows, first of the equal counts) is tried first: driving
    // big through K2, which big has no index on, would lower the level, so
    // tiny is tried next and accepted.
    const std::string select =
        "SELECT big.Id, small.Id, tiny.Id FROM big, small, tiny WHERE big.K2 = small.K2 AND big.K1 = tiny.K1";
    Run run = Execute(select);
    EXPECT_TRUE(run.Has(OptimizedHeader));
    EXPECT_EQ(run.Statement->RootQuery->FirstSourceTable()->CorrelationName, "tiny");
    EXPECT_EQ(run.Statement->RootQuery->TriedDrivers.size(), 2u);
    Run kept = Execute(select + " NOJOINOPTIMIZE");
    EXPECT_EQ(run.Rows, kept.Rows);
}

TEST_F(JoinOrderTest, EqualCountsKeepTheEarlierTable) {
    auto statement = Program.Prepare(
        "SELECT big.Id FROM big, tiny, small WHERE big.K1 = tiny.K1 AND big.K1 = small.K1");
    TDataQuery& query = *statement->RootQuery;
    ASSERT_TRUE(query.HasBetterDriver());
    EXPECT_EQ(query.MakeSmallestDriver()->CorrelationName, "big");
    EXPECT_EQ(query.FirstSourceTable()->CorrelationName, "tiny");
    // A tried table is passed over; the other one of equal count is next.
    query.RestoreDriver(query.FindSourceTable("big"));
    EXPECT_EQ(query.FirstSourceTable()->CorrelationName, "big");
    query.TriedDrivers = {query.FindSourceTable("tiny")};
    query.MakeSmallestDriver();
    EXPECT_EQ(query.FirstSourceTable()->CorrelationName, "small");
    query.TriedDrivers.push_back(query.FindSourceTable("small"));
    EXPECT_FALSE(query.HasBetterDriver());
}

TEST_F(JoinOrderTest, PlanTextOfTheTree) {
    auto chain = Program.Prepare("SELECT big.Id FROM big, small, tiny");
    std::string text;
    chain->RootQuery->JoinPlanText(text);
    EXPECT_EQ(text,
              "The driver table is the big table (big)\r\n\r\n"
              "The big table (big) is joined to the small table (small) with a CARTESIAN JOIN\r\n\r\n"
              "The small table (small) is joined to the tiny table (tiny) with a CARTESIAN JOIN");

    auto joined = Program.Prepare(
        "SELECT b.Id FROM big b JOIN small s ON b.K1 = s.K1 AND b.Id + s.Id > 0 LEFT JOIN tiny t ON s.K2 = t.K1");
    joined->RootQuery->JoinPlanText(text);
    EXPECT_EQ(text,
              "The driver table is the big table (b)\r\n\r\n"
              "The big table (b) is joined to the small table (s) with the INNER JOIN expression:\r\n\r\n"
              "b.K1 = s.K1 AND b.Id + s.Id > 0\r\n\r\n"
              "The small table (s) is joined to the tiny table (t) with the LEFT OUTER JOIN expression:\r\n\r\n"
              "s.K2 = t.K1");
}

}  // namespace
}  // namespace varnok4_test
