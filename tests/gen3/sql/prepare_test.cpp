// Preparing statements over real tables: what the owner is told, the live
// result's field map, and an IN with a sub-select evaluated against a
// prepared sub-query's result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/sql/query_statement.h"
#include "gen3/sql/sql_tables.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/value_types.h"

namespace varnok3::testing {
namespace {

// Prepares statements over a table made anew for each test, then inspects the hook's report, the
// result cursor and the links between source tables. Record copies the hook's arguments into the
// TInfo that the user-data pointer leads to, so both the hook and that pointer have to be set
// before PrepareStatement runs. CountIn bypasses the parser: it builds an equality by hand and
// runs it against an already prepared query, whose result cursor keeps the filter between calls.
class Gen3Prepare : public TCursorTest {
public:
    void SetUp() override {
        TCursorTest::SetUp();
        // The ids 2, 5 and 7 are what the tests count on: three rows in a live result, one match
        // for 5 or 7, none for 4.
        CreateIdNameTable(*this, "p", {2, 5, 7});
    }

    struct TInfo {
        int Calls = 0;
        uint8_t Kind = 0;
        bool Live = false, NotOwned = false, SelectAll = false;
    };
    // Static, so that its address can serve as the plain function hook. The flags are overwritten
    // by each report while Calls adds up, which lets a test tell a second report from a stale
    // first one.
    static void Record(void* data, TQueryStatement&, uint8_t kind, bool live, bool notOwned, bool selectAll) {
        auto& info = *static_cast<TInfo*>(data);
        ++info.Calls;
        info.Kind = kind;
        info.Live = live;
        info.NotOwned = notOwned;
        info.SelectAll = selectAll;
    }

    // `value = column` as the evaluator hands it to the SQL engine.
    static int32_t CountIn(TDataQuery& query, int32_t value) {
        TPooledExpToken left(AcquireExpToken()), right(AcquireExpToken()), condition(AcquireExpToken());
        left->TokenClass = tcConstantValue;
        left->DataType = dtInteger;
        left->SetDataSize(4);
        std::memcpy(left->Value(), &value, 4);
        left->Text = std::to_string(value);
        right->TokenClass = tcColumnName;
        right->ColumnName = "id";
        // Field 1 is the only column of `SELECT id FROM p`, the query these conditions are run
        // against.
        right->FieldNumber = 1;
        right->DataType = dtInteger;
        right->SetDataSize(4);
        condition->TokenClass = tcBinaryOperator;
        condition->Code = ocEqual;
        condition->Text = "=";
        condition->DataType = dtBoolean;
        // The condition only points at its operands; left and right stay with their own pooled
        // holders.
        condition->Left = left.get();
        condition->Right = right.get();
        TExpressionCursor* cursor = GetExpressionQueryLink().ExecuteSubQuery(&query, *condition);
        // Unlinked before the holders go out of scope. They are destroyed in reverse order, the
        // condition first, and it must not take along operands that the other two holders still
        // have to give back.
        condition->Left = condition->Right = nullptr;
        // -1 keeps "no cursor came back" apart from 0, "no row matched".
        return cursor == nullptr ? -1 : cursor->GetRecordCount();
    }
};

TEST_F(Gen3Prepare, TheOwnerIsToldTheKindAndFlags) {
    TInfo info;
    TQueryStatement statement(*Dir);
    statement.StatementInfoHook = &Record;
    statement.StatementInfoUserData = &info;
    statement.RequestLive = true;
    statement.PrepareStatement("SELECT * FROM p");
    EXPECT_EQ(info.Calls, 1);
    EXPECT_EQ(info.Kind, skSelect);
    EXPECT_TRUE(info.Live && info.NotOwned && info.SelectAll);
    TDataCursor* result = statement.TopQuery()->ResultCursor;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetRecordCount(), 3);
    // The source cursor that became the result counts as an ordinary user.
    EXPECT_EQ(result->GetTable()->OrdinaryUserCount(), 1);

    // A second text frees the first one's queries and reports again.
    statement.PrepareStatement("SELECT id, name FROM p ORDER BY name");
    // The hook stays attached between preparations. RequestLive is still true here too, but the
    // ordered statement gets a canned result, so Live comes back false.
    EXPECT_EQ(info.Calls, 2);
    EXPECT_FALSE(info.Live || info.NotOwned || info.SelectAll);
    EXPECT_EQ(statement.Queries().size(), 1u);
    EXPECT_EQ(statement.TopQuery()->ResultCursor->GetRecordCount(), 0);  // canned, not filled
}

TEST_F(Gen3Prepare, AFailedPreparationLeavesNoKindAndTheStatementUsable) {
    TQueryStatement statement(*Dir);
    EXPECT_THROW(statement.PrepareStatement("SELECT nope FROM p"), EVARNOKEngineError);
    EXPECT_EQ(statement.StatementKind, skUnknown);
    // The same object is used again on purpose: the exception must not leave anything behind that
    // stops the next text.
    statement.PrepareStatement("DELETE FROM p");
    EXPECT_EQ(statement.StatementKind, skDelete);
}

TEST_F(Gen3Prepare, InWithASubSelectFiltersTheSubQueryResult) {
    TQueryStatement statement(*Dir);
    statement.RequestLive = true;
    statement.PrepareStatement("SELECT id FROM p");
    TDataQuery& query = *statement.TopQuery();
    ASSERT_TRUE(query.Live);
    EXPECT_EQ(CountIn(query, 5), 1);
    // Later calls give the kept filter the new condition.
    EXPECT_EQ(CountIn(query, 4), 0);
    EXPECT_EQ(CountIn(query, 7), 1);
    // Three calls with the values 5, 4 and 7 leave one filter, not three.
    EXPECT_EQ(query.ResultCursor->GetFilters().size(), 1u);
}

TEST_F(Gen3Prepare, AResultNameLongerThanThirtyIsCutInTheResultTable) {
    TQueryStatement statement(*Dir);
    statement.PrepareStatement("SELECT id AS abcdefghijabcdefghijabcdefghijabcdefghij FROM p ORDER BY 1 DESC");
    const TDataCursor& result = *statement.TopQuery()->ResultCursor;
    // Three runs of the ten letters, 30 characters, remain of the longer alias.
    EXPECT_EQ(result.Fields().GetFieldDescriptorAt(1).Name, "abcdefghijabcdefghijabcdefghij");
}

TEST_F(Gen3Prepare, AChainOf64TablesJoinsInOrder) {
    TCreateTableParams params;
    params.FieldDefs = {Def(1, "a", ftInteger), Def(2, "b", ftInteger)};
    std::string text = "SELECT j1.a FROM j1";
    for (int n = 1; n <= 64; ++n) {
        CreateTable(Target("j" + std::to_string(n)), params);
        // j1 is already in the FROM clause, so only j2 to j64 are appended.
        if (n > 1) text += ", j" + std::to_string(n);
    }
    // Written from the last link to the first: each equality still finds
    // the link between its two neighbours.
    text += " WHERE j63.b = j64.a";
    // Goes from "j62.b = j63.a" down to "j1.b = j2.a". With the equality above that makes 63 links
    // for 64 tables.
    for (int n = 62; n >= 1; --n) text += " AND j" + std::to_string(n) + ".b = j" + std::to_string(n + 1) + ".a";
    TQueryStatement statement(*Dir);
    statement.PrepareStatement(text);
    const TDataQuery& query = *statement.TopQuery();
    // The equalities have all become join conditions, so nothing is left to test as WHERE.
    EXPECT_FALSE(query.WhereTree);
    ASSERT_EQ(query.SourceTables.size(), 64u);
    for (size_t i = 0; i < 64; ++i) {
        const TSourceTable& table = *query.SourceTables[i];
        EXPECT_EQ(table.CorrelationName, "j" + std::to_string(i + 1));
        EXPECT_EQ(table.Position, int16_t(i + 1));
        // Each table holds the link to its right-hand neighbour; j64 has none and is left out of
        // this check.
        if (i < 63) {
            ASSERT_EQ(table.Joins.size(), 1u) << table.CorrelationName;
            EXPECT_EQ(table.Joins[0]->Kind, jkInner);
        }
    }
}

TEST_F(Gen3Prepare, AStatementOf100KilobytesPrepares) {
    std::string text = "SELECT id FROM p WHERE id IN (0";
    // Stops at the first length of 102400 characters or more, before the closing bracket is added.
    for (int n = 1; text.size() < 100 * 1024; ++n) text += ", " + std::to_string(n);
    text += ")";
    TQueryStatement statement(*Dir);
    statement.PrepareStatement(text);
    EXPECT_EQ(statement.StatementKind, skSelect);
}

}  // namespace
}  // namespace varnok3::testing
