// Result columns and the clauses bound against them, over real tables whose
// cursors the test opens for the statement's source tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/sql/query_statement.h"

namespace varnok3::testing {
namespace {

// Checks what becomes of a SELECT when its columns and clauses are tied to real tables. Bind does
// the shared work: it parses the text, opens a cursor for each source table and runs the binding
// steps on each query. Names and BindError go through it, the first returning the result column
// names and the second the message of a refused statement. The fixture owns the latest statement,
// so references a test takes from it are good until the next Bind.
class Gen3BindColumns : public TCursorTest {
public:
    void SetUp() override {
        TCursorTest::SetUp();
        // Tables a and b share the field x, which makes names clash, and differ in y and z, whose
        // types cannot be matched in a UNION. Table m brings the BLOB field.
        Make("a", {Def(1, "x", ftInteger), Def(2, "y", ftString, 10)});
        Make("b", {Def(1, "x", ftInteger), Def(2, "z", ftFloat)});
        Make("m", {Def(1, "id", ftInteger), Def(2, "notes", ftBlob, 0, 22)});
    }

    void Make(const std::string& name, std::vector<TFieldDescriptor> fields) {
        TCreateTableParams params;
        params.FieldDefs = std::move(fields);
        params.IndexDefs[0] = IndexDef("", {1}, true);
        CreateTable(Target(name), params);
    }

    // Parses the text and binds every query, the last first, as preparing does.
    TQueryStatement& Bind(const std::string& text) {
        // Destroys the statement of the previous call together with its queries and cursors.
        Statement = std::make_unique<TQueryStatement>(*Dir);
        Statement->ParseStatement(text);
        const auto& queries = Statement->Queries();
        for (auto query = queries.rbegin(); query != queries.rend(); ++query) {
            for (const auto& table : (*query)->SourceTables) {
                // The cursors are opened before the query's columns are bound, because the columns
                // take their fields and types from the open tables.
                table->Cursor = std::make_unique<TDataCursor>(*Dir);
                table->Cursor->SetTableName(table->TableName);
                table->Cursor->SetReadOnly(true);
                table->Cursor->OpenCursor();
            }
            (*query)->BindResultColumns();
            (*query)->BindHaving();
            (*query)->ReplaceHavingAggregates();
            (*query)->BindGroupBy();
            (*query)->BindOrderBy();
            // Needs the bound result columns, since it refuses a BLOB among them.
            if ((*query)->Distinct) (*query)->CheckDistinct();
        }
        return *Statement;
    }
    // The message of the 11949 binding raises; empty when it binds.
    std::string BindError(const std::string& text) {
        // Catches engine errors alone; another exception fails the test. A wrong code is reported,
        // and the message is still handed back for comparison.
        try {
            Bind(text);
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, 11949);
            return error.MessageText;
        }
        return {};
    }
    std::vector<std::string> Names(const std::string& text) {
        std::vector<std::string> names;
        for (const auto& field : Bind(text).TopQuery()->ResultFields) names.push_back(field->ResultName);
        return names;
    }

    std::unique_ptr<TQueryStatement> Statement;
};

using TNames = std::vector<std::string>;

// The first column of a name keeps it plain and repeats are numbered from _1, whichever table they
// come from.
TEST_F(Gen3BindColumns, ResultNamesArePlainFirstThenNumbered) {
    EXPECT_EQ(Names("SELECT * FROM a, b"), (TNames{"x", "y", "x_1", "z"}));
    // Numbering follows the select list, not the FROM order: here the x of b comes first and stays
    // plain.
    EXPECT_EQ(Names("SELECT b.*, a.* FROM a, b"), (TNames{"x", "z", "x_1", "y"}));
    EXPECT_EQ(Names("SELECT x, x, a.x FROM a"), (TNames{"x", "x_1", "x_2"}));
    EXPECT_EQ(Names("SELECT COUNT(*) FROM a"), (TNames{"Count Of *"}));
    // Aggregates are named after their function and argument, with Expr standing for a computed
    // argument; an alias such as av replaces the whole name.
    EXPECT_EQ(Names("SELECT SUM(x + x), SUM(x), AVG(x) av, MIN(x + 1) FROM a"),
              (TNames{"Sum Of Expr", "Sum Of x", "av", "Min Of Expr"}));
    EXPECT_EQ(Names("SELECT x + 1, y || 'a' FROM a"), (TNames{"Expression", "Expression_1"}));
    // Names are held to 30 characters by cutting in front of the ending: 43 characters become 27 +
    // 3, and the repeat gives up two more for its suffix, 25 + 5 = 30.
    const std::string alias(40, 'n');
    EXPECT_EQ(Names("SELECT x AS " + alias + "abc, y AS " + alias + "abc FROM a"),
              (TNames{std::string(27, 'n') + "abc", std::string(25, 'n') + "abc_1"}));
}

TEST_F(Gen3BindColumns, ColumnsGetTablesPositionsAndTypes) {
    // GROUP BY lists columns 1, 3 and 4, the ones that are not aggregates; without it the
    // statement would be refused.
    const TDataQuery& query = *Bind("SELECT b.z, COUNT(*), y, x + 1 FROM a, b GROUP BY 1, 3, 4").TopQuery();
    ASSERT_EQ(query.ResultFields.size(), 4u);
    const TResultField& z = *query.ResultFields[0];
    EXPECT_EQ(z.SourceTable, query.SourceTables[1].get());
    // Result positions and field numbers count from 1: z is the first result column and the second
    // field of b.
    EXPECT_EQ(z.ResultPosition, 1);
    EXPECT_EQ(z.SourceFieldNumber, 2);
    EXPECT_EQ(z.ResultType, ftFloat);
    const TResultField& count = *query.ResultFields[1];
    EXPECT_TRUE(count.CountStar);
    EXPECT_EQ(count.ColumnName, "x");  // the table's first field
    EXPECT_EQ(count.ResultType, ftInteger);
    // One more than the length of 10 that y was created with.
    EXPECT_EQ(query.ResultFields[2]->ResultSize, 11);
    // The expression x + 1 belongs to table a although x exists in b as well.
    EXPECT_EQ(query.ResultFields[3]->SourceTable, query.SourceTables[0].get());
    EXPECT_TRUE(query.ResultFields[3]->Expression);
    // This Bind replaces the statement, so the query reference above must not be used from here
    // on.
    const TDataQuery& blob = *Bind("SELECT notes, id FROM m").TopQuery();
    EXPECT_TRUE(blob.BlobColumns);
    EXPECT_FALSE(blob.BlobExpression);
}

TEST_F(Gen3BindColumns, ShapeErrors) {
    // Each text is paired with its exact message, double spaces included; an empty message means
    // that it binds. Several pairs mark a border: beside COUNT(*) the constant 1 + 2 needs no
    // GROUP BY while x does, and a BLOB column may be sorted by its name but not by its number.
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT * AS q FROM a", "Invalid use of column correlation name 'q' for '*' specified in source columns"},
        {"SELECT c.* FROM a", "Invalid column name '*' or table correlation name 'c' specified in source columns"},
        {"SELECT x, COUNT(*) FROM a", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
        {"SELECT x + 1, SUM(x) FROM a", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
        {"SELECT COUNT(*), 1 + 2 FROM a", ""},
        {"SELECT x, COUNT(*) FROM a GROUP BY x", ""},
        {"SELECT x FROM a UNION SELECT x, z FROM b",
         "The number of columns  in the UNION query must match the  number of columns in the master query"},
        {"SELECT y FROM a UNION ALL SELECT z FROM b",
         "Type mismatch between column expression 'z' in the UNION ALL query and column expression 'y' in the master "
         "query"},
        {"SELECT x FROM a UNION SELECT x FROM b ORDER BY 1", ""},
        {"SELECT x FROM a ORDER BY 0", "Invalid column number '0' specified in ORDER BY clause"},
        {"SELECT x FROM a ORDER BY 2", "Invalid column number '2' specified in ORDER BY clause"},
        {"SELECT x FROM a ORDER BY q", "Invalid column name 'q' or table correlation name '' specified in ORDER BY clause"},
        {"SELECT x FROM a ORDER BY b.x",
         "Invalid column name 'x' or table correlation name 'b' specified in ORDER BY clause"},
        {"SELECT notes FROM m ORDER BY notes", ""},
        {"SELECT notes FROM m ORDER BY 1", "Invalid column number '1' specified in ORDER BY clause"},
        {"SELECT notes FROM m GROUP BY 1", "Invalid BLOB column 'notes' specified in GROUP BY clause"},
        {"SELECT notes FROM m GROUP BY notes", "Invalid BLOB column 'notes' specified in GROUP BY clause"},
        {"SELECT x FROM a GROUP BY 3", "Invalid column number '3' specified in GROUP BY clause"},
        {"SELECT DISTINCT id, notes FROM m", "Invalid BLOB column 'notes' specified in DISTINCT clause"},
        {"SELECT x, SUM(x) FROM a GROUP BY x HAVING x", "HAVING clause must be a boolean expression"},
        {"SELECT x, SUM(x) FROM a GROUP BY x HAVING MAX(x) > 1", "Expression in HAVING clause not found in source columns"},
        {"SELECT y || y FROM a", ""},
    };
    // The text is added to a failure so that the case can be told apart; the loop goes on to the
    // rest.
    for (const auto& [text, message] : cases) EXPECT_EQ(BindError(text), message) << text;
}

TEST_F(Gen3BindColumns, HavingAggregatesBecomeResultColumns) {
    const TDataQuery& query = *Bind("SELECT x, SUM(x) FROM a GROUP BY x HAVING SUM(x) > 1").TopQuery();
    // The root of the tree is the comparison, so its left side is where SUM(x) stood. It now
    // refers to result column 2 by name and has lost its arguments.
    const TExpToken& aggregate = *query.HavingTree->Left;
    EXPECT_EQ(aggregate.TokenClass, tcColumnName);
    EXPECT_EQ(aggregate.ColumnName, "Sum Of x");
    EXPECT_EQ(aggregate.FieldNumber, 2);
    EXPECT_TRUE(aggregate.Arguments.empty());
    // The name x in GROUP BY is resolved to its place in the select list.
    EXPECT_EQ(query.GroupBy[0]->ColumnNumber, 1);
}

// Result columns and the hidden counters of AVG fit one result table together.
TEST_F(Gen3BindColumns, ColumnLimitCountsAverageCounters) {
    std::string stars = "SELECT *";
    // The loop starts at 1 because the first star is already there, giving 512. Table a has two
    // fields, so 512 x 2 = 1024 columns just fit and one more x makes 1025.
    for (int i = 1; i < 512; ++i) stars += ", *";
    EXPECT_EQ(BindError(stars + " FROM a"), "");
    EXPECT_EQ(BindError(stars + ", x FROM a"), "Maximum number of columns (1024) in result set exceeded");
    std::string averages = "SELECT AVG(x)";
    // Each AVG takes a result column and a hidden counter, so 512 of them also fill 1024 and a
    // further COUNT(*) is too much.
    for (int i = 1; i < 512; ++i) averages += ", AVG(x)";
    EXPECT_EQ(BindError(averages + " FROM a"), "");
    EXPECT_EQ(BindError(averages + ", COUNT(*) FROM a"), "Maximum number of columns (1024) in result set exceeded");
}

}  // namespace
}  // namespace varnok3::testing
