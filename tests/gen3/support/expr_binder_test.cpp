/*
 * Binds expression texts against a test table and a fake query, then checks the tree that comes
 * back, the types in it or the message raised. The fixture's Bind parses a text, builds the
 * context for one caller and hands the root to BindExpression, which may wrap it in a new
 * comparison; BindError takes the same path and returns the error text. The caller decides the
 * error code, the closing words of a message and how bare booleans and quoted names are read.
 * Tests of damaged trees parse and bind by hand, changing the tree in between. The last test also
 * prepares and evaluates random texts.
 */
#include "gen3/support/expr_binder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/expr_prepare.h"
#include "gen3/support/value_types.h"
#include "tests/gen3/support/expr_test_table.h"

using namespace varnok3;
using namespace varnok3::exprtest;

namespace {

// A query that answers one sub-select column (or `Columns` of them) and
// records the LASTAUTOINC tables.
struct TFakeQuery : TQueryBindingLink, TExpressionStatementLink {
    // A test raises this to 2 to reach the check that a sub-select yields a single column.
    int32_t Columns = 1;
    // This is the type the sub-select's column reports; setting it to dtString makes a comparison
    // with an integer column fail.
    uint8_t ColumnType = dtInteger;
    std::vector<std::string> AutoIncTables;
    int32_t SubQueryColumnCount(TDataQuery&) override { return Columns; }
    // The node gets the name Id and a size of 4 whatever ColumnType says, so tests can rely on the
    // name and the type but not on a size that fits the type.
    bool GetSubQueryColumn(TDataQuery&, TExpToken& node) override {
        node.ColumnName = "Id";
        node.DataType = ColumnType;
        node.SetDataSize(4);
        return true;
    }
    // The returned pointer is this object under another type. It serves as a non-null handle and
    // must not be dereferenced as a source table.
    TSourceTable* AddAutoIncSourceTable(const std::string& tableName) override {
        AutoIncTables.push_back(tableName);
        return reinterpret_cast<TSourceTable*>(this);
    }
    void RegisterParameter(TExpToken*) override {}
    // Skips the sub-select's tokens up to the first closing parenthesis and leaves that one for
    // the calling parser. The test for ttEnd stops the loop when the parenthesis is missing.
    // Nothing in the sub-select is checked, so its column comes from GetSubQueryColumn, whatever
    // the text selects.
    TDataQuery* ParseSubSelect(TExpressionParser& parser) override {
        while (!parser.IsTokenType(')') && !parser.IsTokenType(ttEnd)) parser.NextToken();
        return reinterpret_cast<TDataQuery*>(this);
    }
};

using TBound = TTree;

class Gen3Binder : public ::testing::Test {
protected:
    TTestTable Table;
    TFakeQuery Query;

    // Builds the context for one caller. Db and Tbl are there to be found again in the error
    // context after a failure. The context holds plain pointers to Table and Query, so it must not
    // outlive the fixture.
    TBindContext Context(TBindCaller caller = TBindCaller::bcFilter) {
        TBindContext context = BindContextFor(caller);
        context.DatabaseName = "Db";
        context.TableName = "Tbl";
        // Values of an INSERT are bound without a resolver, so there is no table in which a name
        // could be looked up.
        if (caller != TBindCaller::bcInsertValues) {
            context.ResolverObject = &Table;
            context.Resolver = &TTestTable::Resolve;
        }
        // A filter gets no query in its context, although Bind still passes Query to the parser.
        if (caller != TBindCaller::bcFilter) context.Query = &Query;
        return context;
    }

    // The tree is stored in out before it is bound, so it stays with the caller's holder if
    // BindExpression throws. The assignment replaces what Root held before, so pass a fresh TBound
    // for each text.
    void Bind(const std::string& text, TBound& out, TBindCaller caller = TBindCaller::bcFilter) {
        out.Root = ParseText(text, &Query);
        BindExpression(Context(caller), out.Root, nullptr);
    }

    // The message a text raises when bound (empty when it binds); the code too.
    std::string BindError(const std::string& text, TBindCaller caller = TBindCaller::bcFilter, int* code = nullptr) {
        // Parsing runs inside the try as well, so an engine error from the parser is returned just
        // like one from the binder. Other exception types are not caught. When the text binds,
        // code keeps its old value.
        try {
            TBound bound;
            Bind(text, bound, caller);
        } catch (const EVARNOKEngineError& error) {
            if (code != nullptr) *code = error.ErrorCode;
            // MessageText is the bare text, without the prefix and number that the exception's
            // Message carries.
            return error.MessageText;
        }
        return {};
    }
};

TEST_F(Gen3Binder, CallerTableGivesCodeContextAndOptions) {
    struct TCase {
        TBindCaller Caller;
        int Code;
        const char* Context;
        bool BooleanRule;
        bool QuotedColumns;
    } cases[] = {
        {TBindCaller::bcFilter, 10051, "filter expression", true, true},
        {TBindCaller::bcSourceColumns, 11949, "source columns", false, true},
        {TBindCaller::bcHaving, 11949, "HAVING clause", true, true},
        {TBindCaller::bcUpdateValues, 11949, "update values", false, true},
        {TBindCaller::bcInsertValues, 11949, "insert values", false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Context);
        int code = 0;
        // A minus in front of a boolean is wrong for all five callers, so one text shows each
        // caller's own code and closing words.
        EXPECT_EQ(BindError("-TRUE", c.Caller, &code),
                  std::string("Type mismatch between '-' operator and 'TRUE' in ") + c.Context);
        EXPECT_EQ(code, c.Code);
        // These names were put into the bind context by Context, so finding them here shows that
        // the binder hands them on when it raises.
        EXPECT_EQ(GetErrorContextItem(ciDatabaseName), "Db");
        EXPECT_EQ(GetErrorContextItem(ciTableName), "Tbl");

        // The IF yields a boolean but is no comparison. Where a condition is expected, in filters
        // and HAVING, the binder adds "= True" around it; for the other three callers the IF stays
        // the root.
        TBound flag;
        Bind("IF(TRUE THEN FALSE ELSE TRUE)", flag, c.Caller);
        EXPECT_EQ(Dump(flag.Root), c.BooleanRule ? "(= IF[TRUE FALSE TRUE] True)" : "IF[TRUE FALSE TRUE]");

        // Both sides are quoted strings, but Name is a column of the table and x is not. The left
        // one turns into a column except for insert values, where it stays a constant.
        TBound quoted;
        Bind("'Name' = 'x'", quoted, c.Caller);
        EXPECT_EQ(quoted.Root->Left->TokenClass, c.QuotedColumns ? tcColumnName : tcConstantValue);
    }
}

TEST_F(Gen3Binder, BooleanColumnsBecomeComparisonsOnlyWhereAConditionStands) {
    // A bare boolean is wrapped where it stands as a condition: at the root, under NOT, or beside
    // AND or OR. Active = FALSE is a comparison already and stays as it is, and so does the Active
    // that is the first argument of an IF.
    struct TCase {
        const char* Text;
        const char* Bound;
    } cases[] = {
        {"Active", "(= Active True)"},
        {"NOT Active", "(NOT (= Active True))"},
        {"Active = FALSE", "(= Active FALSE)"},
        {"Active AND Age > 1", "(AND (= Active True) (> Age 1))"},
        {"Age > 1 OR Active", "(OR (> Age 1) (= Active True))"},
        {"CAST(Age AS BOOLEAN)", "(= CAST[Age] True)"},
        {"TEXTSEARCH('x' IN Name)", "(= TEXTSEARCH[x Name] True)"},
        {"COALESCE(Active, Active)", "(= COALESCE[Active Active] True)"},
        {"IF(Active THEN 1 ELSE 2) > 1", "(> IF[Active 1 2] 1)"},
    };
    for (const TCase& c : cases) {
        TBound bound;
        Bind(c.Text, bound);
        EXPECT_EQ(Dump(bound.Root), c.Bound) << c.Text;
        EXPECT_EQ(bound.Root->DataType, dtBoolean) << c.Text;
        // Wrapping puts a new node between a boolean and its parent. The parent pointers have to
        // follow, because IsUnderNot, for one, gives its answer from where a node stands in the
        // tree.
        ExpectParentLinks(bound.Root, nullptr);
    }
    // The copy keeps the column's binding; the constant is a boolean 1.
    TBound bound;
    Bind("Active", bound);
    EXPECT_EQ(bound.Root->Left->FieldNumber, Table.Find("Active")->FieldNumber);
    // A boolean value takes two bytes, hence the int16_t below. It is copied out with memcpy
    // because the value buffer need not be aligned for a direct read.
    EXPECT_EQ(bound.Root->Right->DataSize, 2);
    int16_t truth = 0;
    std::memcpy(&truth, bound.Root->Right->Value(), 2);
    EXPECT_EQ(truth, 1);
}

TEST_F(Gen3Binder, QuotedStringsNamingColumnsAreTakenAndRevertNextToAColumn) {
    // A quoted string that names a column is read as that column unless the other side already
    // depends on one. In 'Name' = 'City' both are column names: the left is taken and the right
    // goes back to text. UPPER(Name) shows that a column inside a function has the same effect,
    // and 'Nope' is a constant because the table has no such column.
    struct TCase {
        const char* Text;
        uint8_t LeftClass;
        uint8_t RightClass;
    } cases[] = {
        {"'Name' = 'Smith'", tcColumnName, tcConstantValue},
        {"Name = 'City'", tcColumnName, tcConstantValue},   // compares with the text City
        {"'Name' = 'City'", tcColumnName, tcConstantValue}, // the right side reverts
        {"'City' = Name", tcConstantValue, tcColumnName},
        {"UPPER(Name) = 'City'", tcFunctionName, tcConstantValue},
        {"'Nope' = Name", tcConstantValue, tcColumnName},
        {"'Age' > 3", tcColumnName, tcConstantValue},
    };
    for (const TCase& c : cases) {
        TBound bound;
        Bind(c.Text, bound);
        EXPECT_EQ(bound.Root->Left->TokenClass, c.LeftClass) << c.Text;
        EXPECT_EQ(bound.Root->Right->TokenClass, c.RightClass) << c.Text;
    }
    // A reverted constant is a string again, holding its text, named no column.
    TBound bound;
    Bind("Name = 'City'", bound);
    const TExpToken& reverted = *bound.Root->Right;
    EXPECT_EQ(reverted.DataType, dtString);
    // The size counts the terminating zero: four letters of City and one more byte.
    EXPECT_EQ(reverted.DataSize, 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(reverted.Value()), "City");
    EXPECT_TRUE(reverted.ColumnName.empty());
    // Along with ColumnName this mark must be cleared, or later steps could still treat the
    // constant as a column.
    EXPECT_EQ(reverted.TakenAsColumn, 0);
    // Strings that are not names stay constants without a column name.
    TBound star;
    Bind("Name = '*'", star);
    EXPECT_TRUE(star.Root->Right->ColumnName.empty());
}

TEST_F(Gen3Binder, StringConstantsBecomeDatesAndTimes) {
    TBound date;
    Bind("Born = '2001-01-31'", date);
    const TExpToken& constant = *date.Root->Right;
    EXPECT_EQ(constant.DataType, dtDate);
    EXPECT_EQ(constant.DataSize, 4);
    int32_t day = 0;
    std::memcpy(&day, constant.Value(), 4);
    // Dates are day numbers with 1 for January 1 of year 1. The 2000 full years before 2001 have
    // 2000 * 365 + 485 leap days = 730485 days, and January 31 adds 31, which gives 730516.
    EXPECT_EQ(day, 730516);

    TBound stamp;
    // The first constant stands to the left of its column, so the conversion must work from either
    // side. Each constant takes the kind that its own comparison needs, a timestamp here and a
    // time there.
    Bind("'2001-01-31 10:00:00' < Stamp AND At = '10:30:00'", stamp);
    EXPECT_EQ(stamp.Root->Left->Left->DataType, dtTimestamp);
    EXPECT_EQ(stamp.Root->Right->Right->DataType, dtTime);

    TBound list;
    Bind("Born BETWEEN '2001-01-01' AND '2001-12-31' OR Born IN ('2002-02-02')", list);
    // Argument 0 is the tested value Born, so the bounds of BETWEEN are arguments 1 and 2 and the
    // items of an IN list start at 1.
    EXPECT_EQ(list.Root->Left->Arguments[2]->DataType, dtDate);
    EXPECT_EQ(list.Root->Right->Arguments[1]->DataType, dtDate);

    EXPECT_EQ(BindError("Born = 'yesterday'"),
              "Date, time, or timestamp expression expected, instead found 'yesterday' in filter expression");
    // The first item is a valid date and the second is not, so the binder has to go through the
    // list and not stop after one item.
    EXPECT_EQ(BindError("Born IN ('2001-01-01', 'never')"),
              "Date, time, or timestamp expression expected, instead found 'never' in filter expression");
    // A string column is no constant: it meets the type check.
    EXPECT_EQ(BindError("Name = Born"), "Type mismatch between column 'Name' and column 'Born' in filter expression");
}

// Text, caller, message. The caller's context closes every message.
TEST_F(Gen3Binder, EveryCheckRaisesItsMessage) {
    // Operands are described by kind: a column by its name, a constant by its text and an
    // expression by its operator, as in expression '+' for Age + 1. Several numbers sit just past
    // a limit: CHAR(251) and CHAR(0) around the range 1 to 250, a scale of 5 where 4 is the most,
    // and 33 decimal places where 32 is the most. BLOB type 4 is the gap in the list 1, 2, 3, 5,
    // 7.
    struct TCase {
        const char* Text;
        const char* Message;
    } cases[] = {
        {"NOT Age", "Type mismatch between 'NOT' operator and 'Age' in filter expression"},
        {"-W", "Type mismatch between '-' operator and 'W' in filter expression"},
        {"Nope = 1", "Invalid column name 'Nope' or table correlation name '' specified in filter expression"},
        {"T.Nope = 1", "Invalid column name 'Nope' or table correlation name 'T' specified in filter expression"},
        {"Active > TRUE", "Type mismatch between column 'Active' and constant 'TRUE' in filter expression"},
        {"(Age + 1) = 'x'", "Type mismatch between expression '+' and constant 'x' in filter expression"},
        {"NULL = Age", "Type mismatch between constant 'NULL' and column 'Age' in filter expression"},
        {"UPPER(Age) = 'A'", "Type mismatch between UPPER function and function argument in filter expression"},
        {"LOWER(Pic) = 'A'", "Type mismatch between LOWER function and function argument in filter expression"},
        {"SUBSTRING(Age FROM 1) = 'a'",
         "Expression argument of SUBSTRING function must be a string or memo in filter expression"},
        {"SUBSTRING(Name FROM Small) = 'a'",
         "FROM argument of SUBSTRING function must be an integer value in filter expression"},
        {"SUBSTRING(Name FROM 1 FOR 2.5) = 'a'",
         "FOR argument of SUBSTRING function must be an integer value in filter expression"},
        {"REPLACE('a' WITH 'b' IN Age) = 'x'",
         "IN argument of REPLACE function must be a string or memo in filter expression"},
        {"REPLACE(1 WITH 'b' IN Name) = 'x'",
         "Type mismatch between REPLACE function and search string argument in filter expression"},
        {"REPLACE('a' WITH 2 IN Name) = 'x'",
         "Type mismatch between REPLACE function and replacement string argument in filter expression"},
        {"POS('a' IN Age) > 0", "Type mismatch between POS function and IN argument in filter expression"},
        {"POS(Memo IN Name) > 0", "Type mismatch between POS function and search string argument in filter expression"},
        {"OCCURS('a' IN Born) > 0", "Type mismatch between OCCURS function and IN argument in filter expression"},
        {"OCCURS(3 IN Name) > 0",
         "Type mismatch between OCCURS function and search string argument in filter expression"},
        {"TRIM(BOTH 'a' FROM Age) = 'x'", "FROM argument of TRIM function must be a string or memo in filter expression"},
        {"TRIM(BOTH 'ab' FROM Name) = 'x'",
         "Trim character argument of TRIM function must be a single character constant in filter expression"},
        {"TRIM(LEADING Code FROM Name) = 'x'",
         "Trim character argument of TRIM function must be a single character constant in filter expression"},
        {"LENGTH(Age) > 1", "Type mismatch between LENGTH function and function argument in filter expression"},
        {"CAST(Born AS TIME) = At", "Type mismatch between column 'Born' and AS argument in filter expression"},
        {"CAST(Price AS BOOLEAN)", "Type mismatch between column 'Price' and AS argument in filter expression"},
        {"CAST(Name AS CHAR(251)) = 'a'",
         "Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
        {"CAST(Name AS CHAR(0)) = 'a'",
         "Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
        {"CAST(Name AS CHAR(2.5)) = 'a'", "Length argument must be an integer in filter expression"},
        {"CAST(Age AS DECIMAL(10, 5)) > 1",
         "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD data type "
         "filter expression"},
        {"CAST(Age AS NUMERIC(10, 'a')) > 1", "Scale argument must be an integer in filter expression"},
        {"CAST(Name AS BLOB(1, 4)) = 'a'",
         "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in filter expression"},
        {"CAST(Name AS BLOB(1, 'a')) = 'a'", "BLOB type argument must be an integer in filter expression"},
        {"CAST(Name AS BLOB('a', 1)) = 'a'", "First BLOB type argument must be an integer in filter expression"},
        {"EXTRACT(YEAR FROM Age) > 1",
         "FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
        {"EXTRACT(YEAR FROM 'someday') > 1",
         "FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
        {"IF(Age THEN 1 ELSE 2) > 0", "First expression argument of IF function must be a boolean type in filter expression"},
        {"IF(Active THEN 1 ELSE 'a') > 0", "Type mismatch between IF expression arguments in filter expression"},
        {"IFNULL(Age THEN NULL ELSE NULL) > 0",
         "At least one of the IFNULL expression arguments in filter expression must be a non-NULL value"},
        {"COALESCE(NULL, Age) > 0", "Type mismatch between COALESCE expression arguments in filter expression"},
        {"COALESCE(NULL, NULL) > 0",
         "At least one of the COALESCE expression arguments in filter expression must be a non-NULL value"},
        {"ABS(Name) > 0",
         "Expression argument of ABS function must be an integer, floating-point, or BCD type in filter expression"},
        {"ROUND(Age TO 1) > 0",
         "Expression argument of ROUND function must be a floating-point or BCD type in filter expression"},
        {"ROUND(Price TO Age) > 0",
         "Decimal places argument of ROUND function must be an integer constant in filter expression"},
        {"ROUND(Price TO 33) > 0",
         "Decimal places argument of ROUND function must be an integer constant between 0 and 32 in filter expression"},
        {"TEXTSEARCH(1 IN Name)",
         "Type mismatch between TEXTSEARCH function and search text function argument in filter expression"},
        {"TEXTSEARCH(Name IN Name)", "TEXTSEARCH search text function argument must be a string constant in filter expression"},
        {"TEXTSEARCH('a' IN UPPER(Name))",
         "TEXTSEARCH function column argument must be a valid column name in filter expression"},
        {"TEXTSEARCH('a' IN Age)",
         "Type mismatch between TEXTSEARCH function and column function argument in filter expression"},
        {"TEXTOCCURS(1 IN Name) > 0",
         "Type mismatch between TEXTOCCURS function and search text function argument in filter expression"},
        {"TEXTOCCURS(Code IN Name) > 0",
         "TEXTOCCURS search text function argument must be a string constant in filter expression"},
        {"TEXTOCCURS('a' IN 'b') > 0",
         "TEXTOCCURS function column argument must be a valid column name in filter expression"},
        {"TEXTOCCURS('a' IN Pic) > 0",
         "Type mismatch between TEXTOCCURS function and column function argument in filter expression"},
        {"LASTAUTOINC(1) > 0",
         "Type mismatch between LASTAUTOINC function and table name function argument in filter expression"},
        {"IDENT_CURRENT(Name) > 0", "IDENT_CURRENT table name function argument must be a string constant in filter expression"},
        {"Age LIKE 'a%'", "Type mismatch between LIKE operator and expression 'Age' in filter expression"},
        {"Name NOT LIKE Memo", "Type mismatch between NOT LIKE operator and expression 'Memo' in filter expression"},
        {"Age IN (1, 'a')", "Type mismatch between IN operator and expression 'a' in filter expression"},
        {"Age NOT IN (Name)", "Type mismatch between NOT IN operator and expression 'Name' in filter expression"},
        {"Name BETWEEN 'a' AND 3", "Type mismatch between BETWEEN operator and expression '3' in filter expression"},
        {"Active NOT BETWEEN TRUE AND Age",
         "Type mismatch between NOT BETWEEN operator and expression 'Age' in filter expression"},
        {"Raw = Raw AND Raw > Raw", "Type mismatch between column 'Raw' and column 'Raw' in filter expression"},
        {"VB = VB", "Type mismatch between column 'VB' and column 'VB' in filter expression"},
    };
    // BindError returns an empty text when an expression binds, so a check that no longer fires
    // shows up here as a mismatch with the expected message.
    for (const TCase& c : cases) EXPECT_EQ(BindError(c.Text), c.Message) << c.Text;
}

TEST_F(Gen3Binder, AggregatesAreChecked) {
    // The message spells the function in capitals although the text has it in lower case, so the
    // name does not come from the text as typed.
    EXPECT_EQ(BindError("sum(Name)", TBindCaller::bcSourceColumns),
              "SUM aggregate function must contain a numeric expression in source columns");
    EXPECT_EQ(BindError("Max(Active)", TBindCaller::bcHaving),
              "MAX aggregate function must contain a numeric, date, time, or timestamp expression in HAVING clause");
    // COUNT(*) never reaches the resolver.
    Table.Lookups = 0;
    TBound count;
    Bind("COUNT(*)", count, TBindCaller::bcSourceColumns);
    EXPECT_EQ(Table.Lookups, 0);
}

TEST_F(Gen3Binder, AggregatesAndFunctionsAreTyped) {
    // SUM(Age) widens a 4-byte integer to 8 bytes, while sums of the smaller types fit in 4.
    // String functions keep their argument's size, so REPLACE on City stays at 11 even though 'bb'
    // is longer than 'a'. CHAR(20) gives 21 because of the terminating zero. COALESCE takes the
    // longest string size in any order: Code 6, City 11 and Name 31 give 31. IFNULL with Small
    // before Big takes the type of Small.
    struct TCase {
        const char* Text;
        uint8_t Type;
        int32_t Size;
        uint8_t SubType;
    } cases[] = {
        {"SUM(Small)", dtInteger, 4, 0},
        {"SUM(W)", dtInteger, 4, 0},
        {"SUM(Age)", dtLargeInt, 8, 0},
        {"RUNSUM(Amount)", dtBCD, 34, 0},
        {"SUM(Price)", dtFloat, 8, subMoney},
        {"AVG(Age)", dtFloat, 8, 0},
        {"AVG(Born)", dtDate, 4, 0},
        {"MIN(Id)", dtInteger, 4, 0},
        {"MAX(Stamp)", dtTimestamp, 8, 0},
        {"COUNT(Name)", dtInteger, 4, 0},
        {"COUNT(*)", dtInteger, 4, 0},
        {"UPPER(Name)", dtString, 31, 0},
        {"LOWER(Memo)", dtBlob, 8, subMemo},
        {"SUBSTRING(Memo FROM 2 FOR 3)", dtBlob, 8, subMemo},
        {"REPLACE('a' WITH 'bb' IN City)", dtString, 11, 0},
        {"TRIM(TRAILING 'x' FROM Code)", dtString, 6, 0},
        {"POS('a' IN Memo)", dtInteger, 4, 0},
        {"LENGTH(Name)", dtInteger, 4, 0},
        {"TEXTOCCURS('a' IN Name)", dtInteger, 4, 0},
        {"EXTRACT(DAY FROM '2001-01-31')", dtInteger, 4, 0},
        {"ABS(Amount)", dtBCD, 34, 0},
        {"ROUND(Price TO 2)", dtFloat, 8, 0},
        {"CAST(Age AS CHAR(20))", dtString, 21, 0},
        {"CAST(Age AS DECIMAL(10, 2))", dtBCD, 34, 0},
        {"CAST(Name AS BLOB(1, 5))", dtBlob, 31, subGraphic},
        {"CAST(NULL AS INTEGER)", dtInteger, 4, 0},
        {"CAST(Name AS BYTES(7))", dtBytes, 7, 0},
        {"COALESCE(Name, City, Code)", dtString, 31, 0},
        {"COALESCE(Code, City, Name)", dtString, 31, 0},
        {"COALESCE(Name, NULL)", dtString, 31, 0},
        {"COALESCE(Name, Memo)", dtString, 31, 0},
        {"IFNULL(Age THEN Small ELSE Big)", dtSmallInt, 2, 0},
        {"LASTAUTOINC('Orders')", dtInteger, 4, 0},
    };
    for (const TCase& c : cases) {
        TBound bound;
        // Source columns accept aggregates and do not wrap booleans, so the root that is checked
        // below is still the function itself.
        Bind(c.Text, bound, TBindCaller::bcSourceColumns);
        EXPECT_EQ(bound.Root->DataType, c.Type) << c.Text;
        EXPECT_EQ(bound.Root->DataSize, c.Size) << c.Text;
        EXPECT_EQ(bound.Root->SubType, c.SubType) << c.Text;
    }
    TBound scaled;
    Bind("CAST(Age AS DECIMAL(10, 2))", scaled, TBindCaller::bcSourceColumns);
    // The scale is the second number of DECIMAL(10, 2); the size of 34 in the table above does not
    // depend on it.
    EXPECT_EQ(scaled.Root->Scale, 2);
    // The EXTRACT argument was read as a date.
    TBound extract;
    Bind("EXTRACT(HOUR FROM '10:30:00')", extract, TBindCaller::bcSourceColumns);
    // A string that holds a time of day alone becomes dtTime, just as the date string in the DAY
    // case above is accepted as a date.
    EXPECT_EQ(extract.Root->Arguments[0]->DataType, dtTime);
    // One text in the table calls LASTAUTOINC, and binding it must register its table exactly
    // once. The query belongs to the fixture, so it has collected the names over the whole loop.
    EXPECT_EQ(Query.AutoIncTables, std::vector<std::string>{"Orders"});
}

TEST_F(Gen3Binder, SubSelectsTakeTheirColumnAndHaveNoWord) {
    TBound bound;
    Bind("Age IN (SELECT Id FROM T)", bound, TBindCaller::bcHaving);
    // Argument 0 is Age and argument 1 the sub-select's node. The name Id was written there by the
    // fake query, not read from the text, and its default integer type agrees with Age.
    EXPECT_EQ(bound.Root->Arguments[1]->ColumnName, "Id");
    EXPECT_EQ(bound.Root->DataType, dtBoolean);

    // With a string column the sub-select no longer fits Age. The message can name the sub-select
    // just by its token text, SELECT.
    Query.ColumnType = dtString;
    EXPECT_EQ(BindError("Age NOT IN (SELECT Id FROM T)", TBindCaller::bcHaving),
              "Type mismatch between NOT IN operator and expression 'SELECT' in HAVING clause");
    // ColumnType is still dtString, so this text has two faults, and the binder reports the number
    // of columns. The two spaces in the expected message surround an empty name.
    Query.Columns = 2;
    EXPECT_EQ(BindError("Age IN (SELECT A, B FROM T)", TBindCaller::bcHaving),
              "More than 1 column for sub-select  specified in HAVING clause");

    // A sub-select as the operand of a binary operator has no word.
    Query.Columns = 1;
    // The tree starts as a plain comparison of two columns, and its right operand is then turned
    // into a sub-select by hand. ColumnType is still dtString from above, which causes the
    // mismatch with Age. In the expected text, two spaces stand where the word for the operand's
    // kind would be.
    TBound binary;
    binary.Root = ParseText("Age = Age", &Query);
    binary.Root->Right->TokenClass = tcSubQuery;
    binary.Root->Right->Text = "SELECT";
    // The node needs a non-null query handle. The fake query's methods ignore the handle they are
    // given, so the cast pointer is not read as a TDataQuery.
    binary.Root->Right->Query = reinterpret_cast<TDataQuery*>(&Query);
    try {
        BindExpression(Context(TBindCaller::bcHaving), binary.Root, nullptr);
        // Reaching this line means that the binder accepted the mismatch.
        FAIL();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.MessageText, "Type mismatch between column 'Age' and  'SELECT' in HAVING clause");
    }
}

TEST_F(Gen3Binder, TreesWithMissingOperandsFailCleanly) {
    // The root of Age + 1 > 2 is the comparison, so the first function removes the whole sum and
    // the second removes the constant 2.
    const std::function<void(TExpToken&)> breakers[] = {
        [](TExpToken& root) { FreeExpression(root.Left); },
        [](TExpToken& root) { FreeExpression(root.Right); },
    };
    for (const auto& breakTree : breakers) {
        TBound bound;
        // Parsing and binding are called one by one here, since the fixture's Bind leaves no
        // moment at which to damage the tree. The text has no sub-select, so the parser gets no
        // query.
        bound.Root = ParseText("Age + 1 > 2", nullptr);
        breakTree(*bound.Root);
        EXPECT_THROW(BindExpression(Context(), bound.Root, nullptr), EVARNOKEngineError);
    }
    for (const char* text : {"COALESCE(Age, 1) > 0", "IF(Active THEN 1 ELSE 2) > 0", "Age BETWEEN 1 AND 2",
                             "Age IN (1)", "SUBSTRING(Name FROM 1) = 'a'", "CAST(Age AS CHAR(3)) = 'a'",
                             "TEXTSEARCH('a' IN Name)", "-Age > 1"}) {
        TBound bound;
        bound.Root = ParseText(text, nullptr);
        // Finds the node whose operands are to be removed. In COALESCE(Age, 1) > 0 the root is the
        // comparison and the function is its left side; in Age IN (1) the root holds the arguments
        // itself.
        TExpToken* holder = bound.Root->TokenClass == tcBinaryOperator ? bound.Root->Left : bound.Root;
        if (holder->TokenClass == tcUnaryOperator) {
            // For -Age > 1 the holder is the minus, which keeps its single operand in Left and not
            // among the arguments.
            FreeExpression(holder->Left);
        } else {
            // The loop variable is a reference, so FreeExpression receives the slot in the
            // argument list and not a copy of the pointer.
            for (TExpToken*& argument : holder->Arguments) FreeExpression(argument);
        }
        EXPECT_THROW(BindExpression(Context(), bound.Root, nullptr), EVARNOKEngineError) << text;
    }
}

TEST_F(Gen3Binder, PredicatesLookThroughTheTree) {
    TBound bound;
    // The root is AND. Its left side is a NOT over an OR, and the right side of that OR is another
    // NOT over the inner AND; its right side is the SUM comparison. HAVING is the caller because
    // the text contains an aggregate.
    Bind("NOT (Age > 1 OR NOT (Name = 'a' AND Active)) AND SUM(Age) > 1", bound, TBindCaller::bcHaving);
    const TExpToken* notOr = bound.Root->Left;
    const TExpToken* orNode = notOr->Left;
    const TExpToken* andNode = orNode->Right->Left;
    // A NOT is looked through to the operator below it, so the NOT node over the OR counts as an
    // OR condition and the NOT over the inner AND as an AND condition.
    EXPECT_TRUE(IsOrCondition(notOr));
    EXPECT_FALSE(IsAndCondition(notOr));
    EXPECT_TRUE(IsAndCondition(orNode->Right));
    EXPECT_FALSE(IsOrCondition(bound.Root));
    EXPECT_FALSE(IsOrCondition(nullptr));

    // The NOT node itself already counts as being under NOT. From there the answer carries down
    // through OR and AND to the comparisons, but not to the column inside a comparison.
    EXPECT_TRUE(IsUnderNot(notOr));
    EXPECT_TRUE(IsUnderNot(orNode));
    EXPECT_TRUE(IsUnderNot(andNode->Left));   // = under AND under NOT
    // The SUM comparison stands beside the NOT, under the root AND, so the NOT has no effect on
    // it.
    EXPECT_FALSE(IsUnderNot(bound.Root->Right));
    EXPECT_FALSE(IsUnderNot(andNode->Left->Left));  // a column
    EXPECT_FALSE(IsUnderNot(nullptr));

    EXPECT_TRUE(ExpressionHasColumn(bound.Root));
    EXPECT_TRUE(ExpressionHasAggregate(bound.Root));
    // The one aggregate is in the right half of the root, so the search must stay within the
    // subtree it is given and not climb to the parent.
    EXPECT_FALSE(ExpressionHasAggregate(notOr));
    TBound constant;
    // All operands are constants, so a function and an IN list alone must not count as a column.
    Bind("UPPER('a') = 'b' AND 1 IN (2, 3)", constant);
    EXPECT_FALSE(ExpressionHasColumn(constant.Root));
    TBound inFunction;
    // The column is two levels down, in a function inside the IN list, so the search has to enter
    // arguments of arguments.
    Bind("1 IN (2, ABS(Age))", inFunction);
    EXPECT_TRUE(ExpressionHasColumn(inFunction.Root));
    // A function under NOT is not a binary chain.
    TBound function;
    Bind("NOT IF(Age > 1 THEN TRUE ELSE FALSE)", function);
    // Binding wraps the IF, so the tree is NOT, then the comparison with True, then the IF, whose
    // argument 0 is Age > 1. The way up from there passes through a function, and that ends the
    // chain to the NOT.
    EXPECT_FALSE(IsUnderNot(function.Root->Left->Left->Arguments[0]));
}

}  // namespace

namespace {

// Random token soups: whatever parses binds, prepares and evaluates, or fails
// with a clean engine error (the sanitizers watch the rest).
TEST(Gen3BinderSoup, RandomTextsBindOrFailCleanly) {
    // The list mixes column names of several types, an unknown name, strings that read as names or
    // dates, operators and function words. Some entries are whole pieces, such as (3) and
    // COUNT(*), which random single tokens would seldom form.
    static const char* const Tokens[] = {
        "Name", "Age", "Small", "Big", "W", "Price", "Amount", "Born", "At", "Stamp", "Active", "Memo", "Pic", "Raw",
        "VB", "Id", "Nope", "'Name'", "'Sm*'", "''", "'2001-01-31'", "'10:30:00'", "'x'", "1", "2.5", "70000", "#65",
        "NULL", "TRUE", "FALSE", "(", ")", ",", "+", "-", "*", "/", "=", "<>", "<", ">=", "||", "AND", "OR", "NOT",
        "LIKE", "IN", "BETWEEN", "IS", "UPPER", "LOWER", "SUBSTRING", "FROM", "FOR", "REPLACE", "WITH", "POS",
        "OCCURS", "TRIM", "BOTH", "LENGTH", "CAST", "AS", "CHAR", "(3)", "DECIMAL", "BLOB", "EXTRACT", "YEAR", "IF",
        "THEN", "ELSE", "IFNULL", "COALESCE", "ABS", "ROUND", "TO", "TEXTSEARCH", "TEXTOCCURS", "LASTAUTOINC",
        "SUM", "COUNT", "MIN", "AVG", "COUNT(*)", "CURRENT_DATE"};
    // The fixed seed repeats the same texts on each run with the same standard library. Another
    // library may draw other numbers from the distributions, so a failure prints its text.
    std::mt19937 random(7);
    TTestTable table;
    TTestRecord record;
    // Just fields 1 and 4 get a value here; the other fields stay as the record's constructor
    // leaves them.
    record.SetText(1, "Smith");
    record.Set<int32_t>(4, 3);
    int bound = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(1, 12)(random); n > 0; --n)
            text += std::string(Tokens[std::uniform_int_distribution<size_t>(0, std::size(Tokens) - 1)(random)]) + " ";
        // Callers alternate, so aggregates and plain values get their turn as well as conditions.
        TBindCaller caller = i % 2 == 0 ? TBindCaller::bcFilter : TBindCaller::bcSourceColumns;
        TBindContext context = BindContextFor(caller);
        context.ResolverObject = &table;
        context.Resolver = &TTestTable::Resolve;
        // Both pointers start as null because a text can fail before either is set, and both are
        // freed at the end of each round.
        TExpToken* tree = nullptr;
        TExpToken* prepared = nullptr;
        try {
            tree = ParseText(text, nullptr);
            BindExpression(context, tree, nullptr);
            // Counted right after binding, so a text that fails later, while it is prepared or
            // evaluated, still counts as bound.
            ++bound;
            // The prepared tree is a second tree with its own release below. The bound tree must
            // still be usable afterwards, because the loop evaluates both.
            prepared = PrepareFilterTree(tree, nullptr, &TTestTable::Read, false, true, 0, 0);
            for (const TExpToken* root : {static_cast<const TExpToken*>(tree), static_cast<const TExpToken*>(prepared)})
                TPooledExpToken(EvaluateExpression(*root, reinterpret_cast<uint8_t*>(&record), nullptr,
                                                   &TTestTable::Read, 0, 0));
        } catch (const EVARNOKEngineError& error) {
            // These are the codes of the two callers used here, 10051 for filters and 11949 for
            // source columns. An engine error with another code fails the check and prints the
            // text.
            EXPECT_TRUE(error.ErrorCode == 10051 || error.ErrorCode == 11949) << text;
        }
        // The trees are freed after the catch, so rounds that failed release theirs too.
        FreeExpression(tree);
        FreeExpression(prepared);
    }
    // Most random texts may fail in the parser. Without a minimum here, the test would still pass
    // if nothing ever got as far as the binder.
    EXPECT_GT(bound, 200);
}

}  // namespace
