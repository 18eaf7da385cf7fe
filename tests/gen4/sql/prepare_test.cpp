// SELECT preparation seen through the prepared query: result column names,
// types, positions and flags, the limits of the select list and of ORDER BY
// and GROUP BY, the index choices, and the live result's cursor.
#include "prepare_fixture.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Gives every test its own program holding the tables `items` and `other`, and helpers that stop
// at preparation: no statement here is executed, so the tests read the flags, columns and cursors
// that PrepareStatement left behind. Statements come from Program, so a test keeps them in locals,
// which are destroyed before the fixture and its Program.
class PrepareTest : public testing::Test {
protected:
    void SetUp() override { MakePrepareFixture(Program); }

    // RequestLive has to be set before PrepareStatement, since whether the result is live is
    // already decided when preparation ends: the tests read LiveResult straight after this call.
    std::unique_ptr<TQueryStatement> Prepare(const std::string& text, bool live = false) {
        auto statement = Program.NewStatement();
        statement->RequestLive = live;
        statement->PrepareStatement(text);
        return statement;
    }

    static TDataQuery& Query(TQueryStatement& statement) { return *statement.RootQuery; }

    // Walks the whole of ResultFields, so columns added for an aggregate inside an expression are
    // listed too, after those the select list names.
    static std::vector<std::string> Names(TQueryStatement& statement) {
        std::vector<std::string> names;
        for (const auto& field : Query(statement).ResultFields) names.push_back(field->ResultName);
        return names;
    }

    // The message of a preparation error, without the engine's prefix.
    std::string Error(const std::string& text) {
        const std::string message = Program.PrepareError(text);
        const std::string prefix = "VARNOK Engine Error # 11949 SQL parsing error - ";
        // rfind with position 0 matches at the very start and nowhere else. A message without the
        // prefix comes back whole, and an empty one stays empty, which the limit tests below
        // compare with "" to mean that the text was accepted.
        return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    }

    SqlProgram Program;
};

// Puts the separator between items and not after the last: Repeat("1", 3, ",") gives "1,1,1", and
// a count of 0 gives an empty text. The column positions computed in the limit tests depend on
// this.
std::string Repeat(const std::string& item, int count, const std::string& separator) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i > 0 ? separator : "") + item;
    return text;
}

TEST_F(PrepareTest, ResultColumnNames) {
    // One character more than the 60 a result name keeps. The cut is made at the front, so the
    // expected name loses the "a" and is the 60 letters b.
    const std::string alias61 = "a" + std::string(60, 'b');
    // Exactly 60 characters, so it passes unchanged the first time. Used twice, the second needs
    // "_1" and gives up its first two characters for it: 58 + 2 = 60.
    const std::string alias60 = std::string(60, 'c');
    // A clash ignores case and appends a number to the column's own spelling: `name` after `Name`
    // becomes `name_1`, which in turn pushes `NAME_1` to `NAME_1_1`. RecordID and recordhash get a
    // suffix with no earlier column of that name, so both count as taken from the start.
    const struct {
        std::string Text;
        std::vector<std::string> Names;
    } cases[] = {
        {"SELECT COUNT(*) FROM items", {"Count Of *"}},
        {"SELECT COUNT(*) AS n FROM items", {"n"}},
        {"SELECT SUM(Qty), SUM(Qty), SUM(Qty) FROM items", {"Sum Of Qty", "Sum Of Qty_1", "Sum Of Qty_2"}},
        {"SELECT RUNSUM(Qty), MIN(Qty), MAX(Qty), AVG(Qty), STDDEV(Qty), COUNT(Qty) FROM items",
         {"Running Sum Of Qty", "Min Of Qty", "Max Of Qty", "Average Of Qty", "StdDev Of Qty", "Count Of Qty"}},
        {"SELECT SUM(Qty + 1), RUNSUM(Qty + 1), MIN(Qty + 1), MAX(Qty + 1), AVG(Qty + 1), STDDEV(Qty + 1), "
         "COUNT(Qty + 1) FROM items",
         {"Sum Of Expr", "Running Sum Of Expr", "Min Of Expr", "Max Of Expr", "Average Of Expr", "StdDev Of Expr",
          "Count Of Expr"}},
        {"SELECT Qty * 2, Qty + 1, Name AS Expression FROM items", {"Expression", "Expression_1", "Expression_2"}},
        {"SELECT Id AS RecordID, Qty AS recordhash FROM items", {"RecordID_1", "recordhash_1"}},
        {"SELECT Name, name, Name AS NAME_1 FROM items", {"Name", "name_1", "NAME_1_1"}},
        {"SELECT Id AS " + alias61 + " FROM items", {alias61.substr(1)}},
        {"SELECT Id AS " + alias60 + ", Qty AS " + alias60 + " FROM items", {alias60, alias60.substr(2) + "_1"}},
        // The hidden column of an aggregate inside an expression comes last.
        {"SELECT SUM(Qty) * 2 FROM items", {"Expression", "Sum Of Qty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto statement = Prepare(c.Text);
        EXPECT_EQ(Names(*statement), c.Names);
    }
}

// A column takes the name its earlier columns leave free alike when they
// are few (compared one by one) and when they are many (hashed): each list
// alone, then behind twenty other columns. Names outside printable ASCII
// also clash as names compare: accented letters of another case, an
// ignorable soft hyphen; a sharp s is no "ss".
TEST_F(PrepareTest, ColumnNamesClashAlikeInShortAndLongSelectLists) {
    // The number counts up until the name is free: the second `name_1` finds `name_1` and
    // `NAME_1_1` taken and ends as `name_1_2`. `ABC` ends as `ABC_2` because the name with the
    // soft hyphen already holds `abc_1`. The literals are split after \xAD and \xDF because the
    // following c or e is a hex digit and would otherwise be read as part of the escape.
    const struct {
        std::vector<std::string> Aliases;
        std::vector<std::string> Names;
    } cases[] = {
        {{"Name", "name", "NAME_1", "name_1"}, {"Name", "name_1", "NAME_1_1", "name_1_2"}},
        {{"RecordId", "recordhash", "RecordID_1"}, {"RecordId_1", "recordhash_1", "RecordID_1_1"}},
        {{"\xE9t\xE9", "\xC9T\xC9", "\xC9t\xE9_1"}, {"\xE9t\xE9", "\xC9T\xC9_1", "\xC9t\xE9_1_1"}},
        {{"abc", "ab\xAD" "c", "ABC"}, {"abc", "ab\xAD" "c_1", "ABC_2"}},
        {{"ab\xAD" "c", "abc"}, {"ab\xAD" "c", "abc_1"}},
        {{"stra\xDF" "e", "STRASSE", "Strasse_1"}, {"stra\xDF" "e", "STRASSE", "Strasse_1"}},
        {{"STRASSE", "stra\xDF" "e", "Stra\xDF" "E"}, {"STRASSE", "stra\xDF" "e", "Stra\xDF" "E_1"}},
        {{"x", "y", "X", "Y", "x_1"}, {"x", "y", "X_1", "Y_1", "x_1_1"}},
    };
    for (const auto& c : cases) {
        std::string list;
        // Each alias brings its separator in front, so substr(2) below drops the first one; the
        // padding has its separators behind and can be put directly before the list.
        for (const std::string& alias : c.Aliases) list += ", Id AS \"" + alias + "\"";
        std::string padding;
        // The Pad names clash neither with one another nor with an alias of the cases, so the same
        // expected names hold for both lists.
        for (int i = 1; i <= 20; ++i) padding += "Qty AS Pad" + std::to_string(i) + ", ";
        SCOPED_TRACE(list);
        auto alone = Prepare("SELECT " + list.substr(2) + " FROM items");
        EXPECT_EQ(Names(*alone), c.Names);
        auto behind = Prepare("SELECT " + padding + list.substr(2) + " FROM items");
        std::vector<std::string> names = Names(*behind);
        // Has to stop the test on a wrong size, because the next line steps 20 names past the
        // beginning.
        ASSERT_EQ(names.size(), c.Names.size() + 20);
        EXPECT_EQ(std::vector<std::string>(names.begin() + 20, names.end()), c.Names);
    }
}

// The star yields the eight fields of `items` at its own place, and their names take part in the
// clash rule in that order: Qty stands before the star, so the star's Qty becomes Qty_1, while the
// explicit Code after it becomes Code_1.
TEST_F(PrepareTest, StarExpandsFieldsInPlace) {
    auto statement = Prepare("SELECT Qty, * , items.Code FROM items");
    EXPECT_EQ(Names(*statement), (std::vector<std::string>{"Qty", "Id", "Name", "Qty_1", "Price", "Cost", "Notes",
                                                           "Active", "Code", "Code_1"}));
    TDataQuery& query = Query(*statement);
    for (size_t i = 0; i < query.ResultFields.size(); ++i) {
        const TResultField& field = *query.ResultFields[i];
        // Positions count from 1, the vector from 0.
        EXPECT_EQ(field.ResultPosition, int32_t(i) + 1);
        EXPECT_EQ(field.SourceTable, query.FirstSourceTable());
        EXPECT_EQ(field.CorrelationName, "items");
    }
    // Index 4 is Price: Qty, Id, Name and Qty_1 come before it. A field from the star has no text
    // of its own, so its expression carries the position of the star.
    const TResultField& price = *query.ResultFields[4];
    EXPECT_EQ(price.SourceFieldNumber, ItemsPrice);
    EXPECT_EQ(price.ResultType, dtFloat);
    EXPECT_EQ(price.Expression->Line, 1);
    EXPECT_EQ(price.Expression->Column, 13);   // the star's
    const TResultField& cost = *query.ResultFields[5];
    EXPECT_EQ(cost.ResultType, dtBCD);
    // The 2 decimals the fixture gives Cost.
    EXPECT_EQ(cost.ResultScale, 2);
    // Notes, brought in by the star, is the BLOB column. It is selected as it stands, so the
    // result reads BLOBs without having an expression over one.
    EXPECT_TRUE(query.HasBlobColumns);
    EXPECT_FALSE(query.HasBlobExpression);
    EXPECT_TRUE(query.ReadsBlobs);
    EXPECT_TRUE(query.HasPlainColumns);
    EXPECT_FALSE(query.HasAggregates);
}

TEST_F(PrepareTest, AggregateColumnsAreTypedByArgumentAndCall) {
    auto statement = Prepare("SELECT SUM(Qty), AVG(Price), COUNT(*), MIN(Name), STDDEV(Qty) FROM items WHERE Active");
    TDataQuery& query = Query(*statement);
    EXPECT_TRUE(query.HasAggregates);
    EXPECT_FALSE(query.HasPlainColumns);
    // The text has no GROUP BY: the aggregates alone make the whole table one group, and the query
    // then counts as grouped, with ImplicitGroupBy telling the two cases apart.
    EXPECT_TRUE(query.SingleGroup);
    EXPECT_TRUE(query.ImplicitGroupBy);
    EXPECT_TRUE(query.HasGroupBy);
    EXPECT_FALSE(query.IndexAggregate);
    EXPECT_FALSE(statement->LiveResult);

    const TResultField& sum = *query.ResultFields[0];
    // The argument's type and the result's type are kept apart: Qty stays an integer while its sum
    // is widened to a large integer.
    EXPECT_EQ(sum.DataType, dtInteger);
    EXPECT_EQ(sum.SourceValueType, dtInteger);
    EXPECT_EQ(sum.ResultType, dtLargeInt);
    EXPECT_EQ(sum.SourceFieldNumber, ItemsQty);
    const TResultField& count = *query.ResultFields[2];
    EXPECT_TRUE(count.CountStar);
    // COUNT(*) has no argument to take a field from, and is given the table's first field.
    EXPECT_EQ(count.SourceFieldNumber, 1);
    EXPECT_EQ(count.ResultType, dtInteger);
    const TResultField& minimum = *query.ResultFields[3];
    EXPECT_EQ(minimum.ResultType, dtString);
    // MIN keeps the type of its argument; the size is one more than the 20 characters declared for
    // Name.
    EXPECT_EQ(minimum.ResultSize, 21);
    EXPECT_EQ(query.ResultFields[4]->ResultType, dtFloat);
}

TEST_F(PrepareTest, ExpressionsOverAggregatesReadHiddenColumns) {
    auto statement =
        Prepare("SELECT Name, SUM(Qty) * 2, Qty + 1 AS q FROM items GROUP BY Name, q HAVING SUM(Qty) > 10");
    TDataQuery& query = Query(*statement);
    // Three columns are written and the fourth is the hidden SUM(Qty) that both the product and
    // HAVING need. They share it, otherwise there would be five.
    ASSERT_EQ(query.ResultFields.size(), 4u);
    const TResultField& doubled = *query.ResultFields[1];
    const TResultField& hidden = *query.ResultFields[3];
    EXPECT_TRUE(hidden.HiddenAggregate);
    EXPECT_EQ(hidden.ResultPosition, 4);
    // The product can be computed once a group's sum is known, so it belongs to the group level.
    // Qty + 1 is a grouping key and has to be computed for the row before.
    EXPECT_TRUE(doubled.GroupLevel);
    EXPECT_FALSE(query.ResultFields[2]->GroupLevel);
    EXPECT_TRUE(query.HasGroupExpressions);
    EXPECT_TRUE(query.HasRowExpressions);
    // Preparation turns the SUM call inside the product into a read of column 4 and takes its
    // arguments away, so that the sum is not computed again there.
    const TExpToken* read = doubled.Expression->Left;
    EXPECT_EQ(read->TokenClass, tcColumnName);
    EXPECT_EQ(read->ColumnNumber, 4);
    EXPECT_EQ(read->Reference, &hidden);
    EXPECT_TRUE(read->Arguments.empty());
    // HAVING's SUM(Qty) reads the same hidden column.
    const TExpToken* having = query.HavingCondition->Left;
    EXPECT_EQ(having->TokenClass, tcColumnName);
    EXPECT_EQ(having->ColumnNumber, 4);
    // The second grouping item is the alias q, resolved to the third result column.
    EXPECT_EQ(query.GroupByFields[1]->ColumnNumber, 3);
}

TEST_F(PrepareTest, HavingAggregateKeepsItsColumnWhenANameRepeats) {
    // SUM(Qty) is named Qty, which is also the first column's column name.
    auto statement = Prepare("SELECT Qty AS x, SUM(Qty) AS Qty FROM items GROUP BY x HAVING SUM(Qty) > 1");
    // A search by the name Qty could stop at column 1, which reads the ungrouped field; the
    // aggregate is column 2.
    EXPECT_EQ(Query(*statement).HavingCondition->Left->ColumnNumber, 2);
}

TEST_F(PrepareTest, DistinctIsDroppedWithGroupBy) {
    auto statement = Prepare("SELECT DISTINCT Name FROM items GROUP BY Name");
    // Name is the grouping key, so the groups already differ in it and DISTINCT has nothing left
    // to remove.
    EXPECT_FALSE(Query(*statement).Distinct);
    EXPECT_FALSE(Query(*statement).SingleGroup);
}

TEST_F(PrepareTest, ColumnLimitCountsHiddenColumns) {
    // 1023 plain columns and AVG's row count pass 1024 at the AVG column.
    const struct {
        // AVG takes two columns, itself and a row count, so 1022 + 2 = 1024 still fits. STDDEV
        // takes three: 1021 + 3 fits and 1022 + 3 does not.
        int Plain;
        std::string Aggregate;
        bool Fails;
    } cases[] = {
        {1024, "", false},      {1025, "", true},
        {1022, "AVG(Qty)", false}, {1023, "AVG(Qty)", true},
        {1021, "STDDEV(Qty)", false}, {1022, "STDDEV(Qty)", true},
    };
    for (const auto& c : cases) {
        std::string text = "SELECT " + Repeat("Id", c.Plain, ",");
        // The position, counted from 1, of the column that goes over. Without an aggregate it is
        // the last "Id", two characters long, so it starts at size - 1: 1025 columns make 3081
        // characters and the error is at 3080. An aggregate starts behind the ", " still to be
        // added, at size + 3, so this must be computed before the text grows.
        const size_t failing = c.Aggregate.empty() ? text.size() - 1 : text.size() + 3;
        if (!c.Aggregate.empty()) text += ", " + c.Aggregate;
        text += " FROM items GROUP BY Id";
        SCOPED_TRACE(std::to_string(c.Plain) + " " + c.Aggregate);
        const std::string expected = "Maximum number of columns (1024) exceeded in SELECT SQL statement at line 1, column " +
                                     std::to_string(failing);
        EXPECT_EQ(Error(text), c.Fails ? expected : "");
    }
}

TEST_F(PrepareTest, SortItemsBeyondAResultIndexAreRefused) {
    for (const std::string clause : {"ORDER BY", "GROUP BY"}) {
        const std::string head = "SELECT Id FROM items " + clause + " ";
        const std::string text = head + Repeat("1", 128, ",");
        // Repeats of one column count separately. An item and its comma take two characters, so
        // the 128th item starts 2 * 127 characters after the head: with the 30 characters of the
        // ORDER BY head, at column 285.
        EXPECT_EQ(Error(text), "Maximum number of " + clause +
                                   " columns (127) exceeded in SELECT SQL statement at line 1, column " +
                                   std::to_string(head.size() + 2 * 127 + 1));
        EXPECT_EQ(Error(head + Repeat("1", 127, ",")), "");
    }
}

TEST_F(PrepareTest, IndexAnswersSingleAggregate) {
    // An index answers a lone MIN or MAX of a plain field it is keyed on, whichever way it runs:
    // the descending price index serves MAX. A second aggregate, or an expression inside or around
    // the call, rules it out.
    const struct {
        std::string Select;
        bool Index;
        int32_t Number;
    } cases[] = {
        {"COUNT(*)", true, 0},      {"MIN(Id)", true, ItemsPrimary},  {"MAX(Price)", true, ItemsByPriceDesc},
        {"MIN(Code)", true, ItemsByCode},
        {"MIN(Name)", false, 0},    // its only index ignores case
        {"MIN(Qty)", false, 0},     {"SUM(Id)", false, 0},           {"MIN(Id), MAX(Id)", false, 0},
        {"MIN(Id) + 1", false, 0},  {"MIN(Id + 1)", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Select);
        auto statement = Prepare("SELECT " + c.Select + " FROM items");
        EXPECT_EQ(Query(*statement).IndexAggregate, c.Index);
        // Number is filler where no index is expected, and its 0 is also the slot of the primary
        // index, so it is compared for the matching cases alone.
        if (c.Index) {
            EXPECT_EQ(Query(*statement).IndexAggregateIndex, c.Number);
        }
    }
}

TEST_F(PrepareTest, OrderByMatchesAnIndex) {
    // A match needs the same field, direction and case rule as the index: Name matches with NOCASE
    // because ByName ignores case, and Code without it. `ORDER BY 4` means the star's fourth
    // column, Price. Id, Name fails because the primary index covers Id alone. Without a match the
    // index number is expected to stay 0.
    const struct {
        std::string Text;
        bool Live;
        bool Match;
        int32_t Number;
        bool OnExpression;
    } cases[] = {
        {"SELECT * FROM items ORDER BY Id", true, true, ItemsPrimary, false},
        {"SELECT * FROM items ORDER BY Id DESC", true, false, 0, false},
        {"SELECT * FROM items ORDER BY Name", true, false, 0, false},
        {"SELECT * FROM items ORDER BY Name NOCASE", true, true, ItemsByName, false},
        {"SELECT * FROM items ORDER BY Code", true, true, ItemsByCode, false},
        {"SELECT * FROM items ORDER BY Code NOCASE", true, false, 0, false},
        {"SELECT * FROM items ORDER BY Price DESC", true, true, ItemsByPriceDesc, false},
        {"SELECT * FROM items ORDER BY 4 DESC", true, true, ItemsByPriceDesc, false},
        {"SELECT * FROM items ORDER BY Price", true, false, 0, false},
        {"SELECT * FROM items ORDER BY Id, Name", true, false, 0, false},
        {"SELECT Id * 2 AS x FROM items ORDER BY x", true, false, 0, true},
        // Canned: an index order only counts when TOP can stop early.
        {"SELECT * FROM items ORDER BY Id TOP 3", false, true, ItemsPrimary, false},
        {"SELECT * FROM items ORDER BY Qty TOP 3", false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto statement = Prepare(c.Text, c.Live);
        TDataQuery& query = Query(*statement);
        EXPECT_EQ(query.OrderByIndexMatch, c.Match);
        EXPECT_EQ(query.OrderByIndexNumber, c.Number);
        EXPECT_EQ(query.OrderByOnExpression, c.OnExpression);
    }
    // The same ORDER BY Id that matches for a live result and with TOP 3 finds no index here,
    // where the result is canned and has no limit.
    auto canned = Prepare("SELECT * FROM items ORDER BY Id");
    EXPECT_FALSE(canned->LiveResult);
    EXPECT_FALSE(Query(*canned).OrderByIndexMatch);
}

TEST_F(PrepareTest, ImplicitOrderByTakesAnIndexInEitherDirection) {
    // The implicit ORDER BY 1 of an IN sub-select takes an index of either direction.
    auto statement = Prepare("SELECT Price FROM items ORDER BY 1");
    TDataQuery& query = Query(*statement);
    query.MatchOrderByIndex();
    EXPECT_FALSE(query.OrderByIndexMatch);
    // Set by hand, since this SELECT writes its ORDER BY itself. The match has to be run again to
    // take notice of the flag; it then accepts the descending price index for an ascending ORDER
    // BY 1, and without TOP.
    query.ImplicitOrderBy = true;
    query.MatchOrderByIndex();
    EXPECT_TRUE(query.OrderByIndexMatch);
    EXPECT_EQ(query.OrderByIndexNumber, ItemsByPriceDesc);
}

TEST_F(PrepareTest, LiveResultIsTheTablesCountedCursor) {
    auto statement = Prepare("SELECT Name, Price FROM items WHERE Qty > 1 ORDER BY Price DESC", true);
    ASSERT_TRUE(statement->LiveResult);
    EXPECT_TRUE(statement->SharedCursor);
    EXPECT_FALSE(statement->SelectStar);
    TDataQuery& query = Query(*statement);
    // A live result is the source table's own cursor, switched to the index that gives the order,
    // and not a copy of the rows. The pointer belongs to the statement and must not be used after
    // the reset below.
    TDataCursor* cursor = query.FirstSourceTable()->Cursor;
    EXPECT_EQ(query.ResultCursor, cursor);
    EXPECT_TRUE(cursor->LiveResult);
    EXPECT_EQ(cursor->GetIndexNumber(), ItemsByPriceDesc);
    EXPECT_EQ(cursor->Table->CursorCount, 1);
    statement.reset();
    // The statement's cursor is counted off again when it closes.
    auto other = Program.Open("items");
    // The 1 is the handle just opened; a cursor left behind by the statement would make it 2.
    EXPECT_EQ(other->Table->CursorCount, 1);
}

TEST_F(PrepareTest, PreparedStatementDescribesItself) {
    auto star = Prepare("SELECT * FROM items WHERE Id = ? AND Qty > ?", true);
    EXPECT_EQ(star->StatementKind, skSelect);
    EXPECT_TRUE(star->SelectStar);
    EXPECT_EQ(star->ParamCount, 2u);
    EXPECT_TRUE(star->ResultTableName.empty());
    auto notRequested = Prepare("SELECT * FROM items", false);
    EXPECT_FALSE(notRequested->LiveResult);
    EXPECT_FALSE(notRequested->SharedCursor);
}

TEST_F(PrepareTest, MissingTableRaisesItsEngineError) {
    // Uses Program.PrepareError and not Error, which would strip the prefix holding 11949 and let
    // the next check pass unnoticed. A missing table must be reported by an error of its own that
    // names the table, not as a parsing error.
    const std::string message = Program.PrepareError("SELECT * FROM missing");
    EXPECT_EQ(message.find("11949"), std::string::npos) << message;
    EXPECT_NE(message.find("missing"), std::string::npos) << message;
}

}  // namespace
}  // namespace varnok4_test
