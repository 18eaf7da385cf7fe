#include "gen3/support/expr_evaluate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/expr_parser.h"
#include "gen4/support/os_names.h"
#include "tests/gen3/support/expr_evaluate_test_values.h"

using namespace varnok3;
using namespace varnok3::testvalues;

namespace {

constexpr int32_t Day0 = 693594;     // 1899-12-30, a Saturday
// Column D holds this day. EXTRACT(DAYOFWEEK FROM D) gives 7 for it, so the week runs from Monday
// as 1, and DAYOFYEAR gives 365.
constexpr int32_t Sunday = Day0 + 1;  // 1899-12-31
// A timestamp is a double holding the day number times this, plus the milliseconds of the day:
// (Day0 + 3) * MsPerDay + 5 * 3600000 is 1900-01-02 05:00.
constexpr double MsPerDay = 86400000.0;

// One field of the test table: its type and the value of the one record.
struct TField {
    std::string Name{};
    uint8_t Type = 0;
    // The declared width that Resolve puts on a column node. It can exceed the stored bytes: a
    // string column has 21 here, while 'banana' with its terminator fills 7.
    int32_t Size = 0;
    uint8_t Scale = 0;
    uint8_t SubType = 0;
    // When set, Read leaves Bytes alone and hands out a zeroed buffer with the NULL flag.
    bool Null = false;
    std::vector<uint8_t> Bytes{};
};

// The raw bytes of the value become the field, so T must have exactly the width that the type is
// read with: int16_t for dtBoolean and dtSmallInt, double for dtTimestamp. Hence the explicit
// casts in TestFields.
template <class T>
TField Field(std::string name, uint8_t type, T value) {
    TField field{.Name = std::move(name), .Type = type, .Size = int32_t(sizeof(T))};
    field.Bytes.resize(sizeof(T));
    std::memcpy(field.Bytes.data(), &value, sizeof(T));
    return field;
}

TField TextField(std::string name, const std::string& text, uint8_t type = dtString, uint8_t subtype = 0) {
    TField field{.Name = std::move(name), .Type = type, .Size = 21, .SubType = subtype};
    field.Bytes.assign(text.begin(), text.end());
    // The terminator is part of the stored value, because TextOf reads up to the first zero byte.
    field.Bytes.push_back(0);
    // A memo has no declared width, so its size is the real byte count: 7 for 'a note'.
    if (type == dtBlob) field.Size = int32_t(field.Bytes.size());
    return field;
}

TField NullField(std::string name, uint8_t type, int32_t size) {
    // Bytes stays empty, which is fine because Read returns before it copies anything from a NULL
    // field.
    return TField{.Name = std::move(name), .Type = type, .Size = size, .Null = true};
}

TField BcdField(std::string name, int64_t currency, uint8_t scale) {
    // The amount comes in ten-thousandths, apart from the scale: -12500 with scale 2 is -1.25 at
    // two places. The packed form takes 34 bytes.
    TField field{.Name = std::move(name), .Type = dtBCD, .Size = 34, .Scale = scale};
    field.Bytes.resize(34);
    varnok4::WriteBcd(varnok4::CurrencyToBCD(currency, varnok4::TDecimalScale{scale}), field.Bytes.data());
    return field;
}

// A cursor over one record: it reads the columns, counts the reads, and answers
// the full-text questions by plain substring search.
class TTestCursor : public TExpressionCursor {
public:
    explicit TTestCursor(std::vector<TField> fields) : Fields(std::move(fields)) {}

    bool TextContainsWords(uint16_t fieldNumber, const char* words, int32_t wordsLength, const char* text,
                           int32_t textLength) override {
        // Kept so that a test can check which column number the evaluator passed on. The call
        // below also raises Searches, so both kinds of search are counted there.
        SearchedField = fieldNumber;
        return CountTextOccurrences(fieldNumber, words, wordsLength, text, textLength) > 0;
    }
    int32_t CountTextOccurrences(uint16_t /*fieldNumber*/, const char* words, int32_t wordsLength, const char* text,
                                 int32_t textLength) override {
        ++Searches;
        const std::string w(words, size_t(wordsLength)), t(text, size_t(textLength));
        int32_t count = 0;
        // The search resumes behind each match, so matches do not overlap: 'aa' in 'aaaa' is found
        // at 0 and 2 and gives 2. The test for an empty word is needed because find would return
        // the same position again and the loop would not end.
        for (size_t at = t.find(w); !w.empty() && at != std::string::npos; at = t.find(w, at + w.size())) ++count;
        return count;
    }
    int32_t GetLastRecordId() override { return LastRecordId; }
    int32_t GetRecordCount() override { return RecordCount; }

    // Types a column node as the binder would.
    bool Resolve(TExpToken& node) const {
        for (size_t i = 0; i < Fields.size(); ++i) {
            if (!varnok4::SameNameNoCase(Fields[i].Name, node.ColumnName)) continue;
            // Field numbers count from 1, so S, the fourth entry of TestFields, gets 4. Read
            // subtracts the 1 again.
            node.FieldNumber = uint16_t(i + 1);
            node.DataType = Fields[i].Type;
            node.SubType = Fields[i].SubType;
            node.SetDataSize(Fields[i].Size);
            node.Scale = Fields[i].Scale;
            return true;
        }
        return false;
    }

    static void Read(TExpressionCursor* cursor, uint8_t* /*record*/, TExpToken& node) {
        // The cast holds only if this function is passed to the evaluator together with a
        // TTestCursor, as the fixture's Evaluate does.
        auto& self = *static_cast<TTestCursor*>(cursor);
        // at() turns a node that was not resolved, with field number 0, into an exception instead
        // of a read outside the vector.
        const TField& field = self.Fields.at(node.FieldNumber - 1);
        // Logged before the failure and NULL branches, so a read that throws or finds NULL counts
        // as a read too.
        self.Reads.insert(field.Name);
        if (field.Name == "FAILS") throw std::runtime_error("read failed");
        // The whole buffer is cleared, not just the value's size. A NULL boolean therefore holds 0
        // and a NULL text is an empty text, which the NULL rules in the tables below build on.
        std::memset(node.Value(), 0, size_t(node.ValueCapacity));
        node.IsNull = field.Null ? 1 : 0;
        if (field.Null) return;
        // The node's size changes from the declared width to that of the stored bytes, 21 to 7 for
        // S.
        node.SetDataSize(int32_t(field.Bytes.size()));
        std::memcpy(node.Value(), field.Bytes.data(), field.Bytes.size());
    }

    std::vector<TField> Fields;
    // Names of the columns read since the last clear. As a set it tells whether a column was read,
    // not how often.
    std::set<std::string> Reads;
    uint16_t SearchedField = 0;
    int32_t Searches = 0;
    int32_t LastRecordId = 42;
    // For a sub-query's result cursor this is the number of rows that met the condition;
    // TTestQueryLink fills it in.
    int32_t RecordCount = 0;
};

// The order matters: field numbers follow from it, and the text search test expects S to be number
// 4. New columns belong at the end.
std::vector<TField> TestFields() {
    return {
        Field("I", dtInteger, int32_t(7)),
        NullField("N", dtInteger, 4),
        NullField("N2", dtInteger, 4),
        TextField("S", "banana"),
        NullField("SN", dtString, 21),
        Field("B", dtBoolean, int16_t(1)),
        NullField("BN", dtBoolean, 2),
        Field("D", dtDate, int32_t(Sunday)),
        NullField("DN", dtDate, 4),
        Field("T", dtTime, int32_t(((13 * 60 + 14) * 60 + 15) * 1000 + 600)),  // 13:14:15.600
        Field("TS", dtTimestamp, (Day0 + 3) * MsPerDay + 3600000.0 * 5),      // 1900-01-02 05:00
        Field("F", dtFloat, 2.345),
        BcdField("C", -12500, 2),
        Field("L", dtLargeInt, std::numeric_limits<int64_t>::min()),
        Field("SI", dtSmallInt, int16_t(-5)),
        TextField("M", "a note", dtBlob, subMemo),
        Field("FAILS", dtInteger, int32_t(0)),
    };
}

// What the binder gives the nodes the tests need: column types and the
// result types of unary operators and the functions.
void Type(TExpToken* node, const TTestCursor& cursor) {
    if (node == nullptr) return;
    // Children come first, because the type of an operator or function below is derived from the
    // finished types of its operands.
    Type(node->Left, cursor);
    Type(node->Right, cursor);
    for (TExpToken* argument : node->Arguments) Type(argument, cursor);
    // Makes the node's result look like the given operand. A missing operand leaves the node as
    // the parser built it.
    const auto like = [node](const TExpToken* source) {
        if (source == nullptr) return;
        node->DataType = source->DataType;
        node->SubType = source->SubType;
        node->SetDataSize(source->DataSize);
        node->Scale = source->Scale;
    };
    switch (node->TokenClass) {
    // An unknown column marks the test as failed but does not stop it, so the node goes on without
    // a type.
    case tcColumnName: EXPECT_TRUE(cursor.Resolve(*node)) << node->ColumnName; break;
    case tcUnaryOperator:
        if (node->Code != ocNot) like(node->Left);
        break;
    case tcBinaryOperator:
        // AND and OR are left with the type they already have; the other operators get type, size
        // and scale from both operands.
        if (node->Code != ocAnd && node->Code != ocOr) SetBinaryResultType(*node, *node->Left, *node->Right);
        break;
    case tcFunctionName:
        switch (node->Code) {
        case ocIf:
        // Argument 0 is the condition, so the type comes from the THEN value: IF(I > 3 THEN 'big'
        // ELSE 'small') is typed like 'big'.
        case ocIfNull: like(node->GetArgument(1)); break;
        case ocCoalesce:
        case ocAbs:
        case ocRound:
        case ocUpper:
        case ocLower:
        case ocSum: like(node->GetArgument(0)); break;
        case ocSubstring:
        case ocTrimLeading:
        case ocTrimTrailing:
        case ocTrimBoth:
        // Just a roomy width, since the length of the text is not known before evaluation.
        // ReplaceSizesItsResult checks that the result carries its real size instead.
        case ocReplace: node->SetDataSize(251); break;
        case ocCast:
            // A size already on the node is kept; the defaults are for a target type that came
            // without one.
            if (node->DataSize == 0) node->SetDataSize(node->DataType == dtInteger ? 4 : 251);
            break;
        default:
            // Functions still without a type, or typed as a word, become four-byte integers, which
            // Show prints as plain numbers. A function with any other type keeps it.
            if (node->DataType == dtNull || node->DataType == dtWord) {
                node->DataType = dtInteger;
                node->SetDataSize(4);
            }
            break;
        }
        break;
    default: break;
    }
}

std::string Show(const TExpToken& value) {
    // The flag is tested before the type, so a NULL of any type prints alike.
    if (value.IsNull != 0) return "NULL";
    switch (value.DataType) {
    // Any truth value other than 0 and 1 prints as "bad", so the expected texts also pin down how
    // a boolean result is stored.
    case dtBoolean: return ValueOf<int16_t>(value) == 1 ? "true" : ValueOf<int16_t>(value) == 0 ? "false" : "bad";
    case dtSmallInt: return std::to_string(ValueOf<int16_t>(value));
    case dtInteger:
    case dtDate:
    case dtTime: return std::to_string(ValueOf<int32_t>(value));
    case dtWord: return std::to_string(ValueOf<uint16_t>(value));
    case dtLargeInt: return std::to_string(ValueOf<int64_t>(value));
    case dtFloat:
    case dtTimestamp: {
        char text[40];
        // Ten significant digits hide the last-bit noise of a double: the rounded 2.345 prints as
        // 2.35.
        std::snprintf(text, sizeof text, "%.10g", ValueOf<double>(value));
        return text;
    }
    // Prints ten-thousandths and scale separately: "bcd -13000/2" is -1.3 kept at two places.
    case dtBCD: return "bcd " + std::to_string(CurrencyOf(value)) + "/" + std::to_string(value.Scale);
    case dtString:
    case dtBlob: return "'" + TextOf(value) + "'";
    case dtNull: return "untyped " + std::to_string(ValueOf<int16_t>(value));
    default: return "type " + std::to_string(value.DataType);
    }
}

class Gen3ExprEvaluate : public testing::Test {
protected:
    // Returns a typed tree that the caller must release with FreeExpression. NextToken has to run
    // between SetText and ParseExpression to load the first token.
    TExpToken* Parse(const std::string& text) {
        TExpressionParser parser;
        parser.SetText(text);
        parser.NextToken();
        TExpToken* tree = parser.ParseExpression(pfExtendedPredicates | pfAggregates);
        Type(tree, Cursor);
        return tree;
    }

    TPooledExpToken Evaluate(const TExpToken& tree, bool withReader = true) {
        // Cursor and reader are given or left out together. The returned handle puts the result
        // node back into the pool when it goes out of scope.
        return TPooledExpToken(EvaluateExpression(tree, Record, withReader ? &Cursor : nullptr,
                                                  withReader ? &TTestCursor::Read : nullptr, 0, 0));
    }

    std::string Value(const std::string& text) {
        TExpToken* tree = Parse(text);
        std::string shown;
        {
            TPooledExpToken value = Evaluate(*tree);
            shown = Show(*value);
            // A result is a constant of its own without children, so it does not depend on the
            // tree. ReplaceSizesItsResult relies on this when it frees the tree while still
            // holding the value.
            EXPECT_EQ(value->TokenClass, tcConstantValue);
            EXPECT_EQ(value->Left, nullptr);
            EXPECT_TRUE(value->Arguments.empty());
        }
        FreeExpression(tree);
        return shown;
    }

    TTestCursor Cursor{TestFields()};
    // Read ignores the record, so this is just an address to pass along.
    uint8_t Record[8] = {};
};

// Some rules the rows fix: a substring start below 1 counts as 1, so FROM 0 FOR 2 gives 'ab'. A
// text function whose result is empty gives NULL, as TRIM(BOTH 'a' FROM 'aaa') does. ROUND takes
// halves away from zero and keeps the scale: C is -1.25, and to one place it becomes -1.3, shown
// as -13000/2. The negated predicates turn the plain answer round even for NULL, so N NOT BETWEEN
// 1 AND 5 is true. ABS of the smallest 64-bit integer wraps back to itself.
TEST_F(Gen3ExprEvaluate, FunctionsAndExtendedOperators) {
    const struct {
        const char* Text;
        // In the spelling of Show, so it fixes the type along with the value: 12 is an integer,
        // '12' would be a text.
        const char* Expected;
    } cases[] = {
        // SUBSTRING.
        {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
        {"SUBSTRING('abcdef' FROM 5)", "'ef'"},
        {"SUBSTRING('abcdef' FROM 7)", "NULL"},
        {"SUBSTRING('abcdef' FROM 3 FOR -1)", "NULL"},
        {"SUBSTRING('abcdef' FROM 2 FOR 2000000000)", "'bcdef'"},
        {"SUBSTRING(SN FROM 1 FOR 2)", "NULL"},
        // TRIM.
        {"TRIM(BOTH '*' FROM '**a*b**')", "'a*b'"},
        {"TRIM(LEADING '*' FROM '**a*b**')", "'a*b**'"},
        {"TRIM(TRAILING '*' FROM '**a*b**')", "'**a*b'"},
        {"TRIM(BOTH 'a' FROM 'aaa')", "NULL"},
        // POS, OCCURS, REPLACE, LENGTH.
        {"POS('' IN 'abc')", "0"},
        {"POS('c' IN 'abc')", "3"},
        {"POS('a' IN SN)", "0"},
        {"OCCURS('' IN 'abc')", "0"},
        {"OCCURS('aa' IN 'aaaa')", "2"},
        {"OCCURS('a' IN S)", "3"},
        {"REPLACE('a' WITH 'bb' IN 'banana')", "'bbbnbbnbb'"},
        {"REPLACE('' WITH 'x' IN 'abc')", "'abc'"},
        {"REPLACE('abc' WITH '' IN 'abc')", "NULL"},
        {"LENGTH(SN)", "NULL"},
        {"LENGTH(S)", "6"},
        {"LENGTH(M)", "6"},
        // UPPER, LOWER.
        {"UPPER(S)", "'BANANA'"},
        {"LOWER('AbC')", "'abc'"},
        {"UPPER(SN)", "NULL"},
        // EXTRACT.
        {"EXTRACT(HOUR FROM D)", "0"},
        {"EXTRACT(DAYOFWEEK FROM D)", "7"},
        {"EXTRACT(YEAR FROM D)", "1899"},
        {"EXTRACT(DAYOFYEAR FROM D)", "365"},
        {"EXTRACT(YEAR FROM T)", "0"},
        {"EXTRACT(HOUR FROM T)", "13"},
        {"EXTRACT(MINUTE FROM T)", "14"},
        {"EXTRACT(SECOND FROM T)", "15"},
        {"EXTRACT(DAY FROM TS)", "2"},
        {"EXTRACT(MONTH FROM TS)", "1"},
        {"EXTRACT(HOUR FROM TS)", "5"},
        {"EXTRACT(WEEK FROM TS)", "1"},
        {"EXTRACT(YEAR FROM DN)", "NULL"},
        // IF, IFNULL, COALESCE, CAST.
        {"COALESCE(N, N2, N)", "NULL"},
        {"COALESCE(N, I, 3)", "7"},
        {"IF(BN THEN 1 ELSE 2)", "2"},
        {"IF(B THEN 1 ELSE 2)", "1"},
        {"IF(I > 3 THEN 'big' ELSE 'small')", "'big'"},
        {"IFNULL(N THEN 1 ELSE 2)", "1"},
        {"IFNULL(I THEN 1 ELSE 2)", "2"},
        {"CAST('12' AS INTEGER)", "12"},
        {"CAST('x' AS INTEGER)", "NULL"},
        {"CAST(N AS VARCHAR(5))", "NULL"},
        // ABS, ROUND.
        {"ABS(L)", "-9223372036854775808"},
        {"ABS(SI)", "5"},
        {"ABS(0 - I)", "7"},
        {"ABS(C)", "bcd 12500/2"},
        {"ABS(F)", "2.345"},
        {"ABS(N)", "NULL"},
        {"ROUND(F TO 2)", "2.35"},
        {"ROUND(F)", "2"},
        {"ROUND(C TO 1)", "bcd -13000/2"},
        {"ROUND(N TO 1)", "NULL"},
        // Aggregates give the record's value.
        {"SUM(I)", "7"},
        // Extended operators and their NULL rules.
        {"N IN (NULL, 1)", "true"},
        {"N IN (1, 2)", "false"},
        {"I IN (1, 7)", "true"},
        {"I NOT IN (1, 2)", "true"},
        {"N NOT IN (NULL)", "false"},
        {"N BETWEEN 1 AND 5", "false"},
        {"N NOT BETWEEN 1 AND 5", "true"},
        {"I BETWEEN 7 AND 7", "true"},
        {"I NOT BETWEEN 1 AND 6", "true"},
        {"S BETWEEN 'a' AND 'c'", "true"},
        {"SN BETWEEN SN AND 'a'", "true"},  // a NULL text orders as the empty text
        {"SN < 'a'", "true"},
        {"SN BETWEEN '' AND 'a'", "false"},  // '' is the NULL constant: no order with a text
        {"S LIKE 'ban%'", "true"},
        {"S LIKE 'b_n_n_'", "true"},
        {"S NOT LIKE 'x%'", "true"},
        {"SN LIKE '%'", "false"},
        {"SN NOT LIKE 'a'", "true"},
        // Operators through the tree.
        {"I / 2", "3.5"},
        {"I / 0", "NULL"},
        {"S || 'x'", "'bananax'"},
        {"SN || 'x'", "'x'"},
        {"-L", "-9223372036854775808"},
        {"NOT BN", "true"},
        {"D + 1", "693596"},
        {"BN AND B", "false"},
        // A comparison with the NULL constant has no type; its value is 0 or 1.
        {"N IS NULL", "untyped 1"},
        {"I IS NOT NULL", "untyped 1"},
        {"I IS NULL", "untyped 0"},
        {"N > 5", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Value(c.Text), c.Expected);
    }
}

TEST_F(Gen3ExprEvaluate, ReplaceSizesItsResult) {
    TExpToken* tree = Parse("REPLACE('a' WITH 'bb' IN 'banana')");
    TPooledExpToken value = Evaluate(*tree);
    // Each of the three letters a in 'banana' grows by one: 6 + 3 = 9 characters, plus the
    // terminator.
    EXPECT_EQ(value->DataSize, 10);
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluate, AndOrEvaluateTheLeftOperandOnlyWhenTheRightDoesNotDecide) {
    const struct {
        const char* Text;
        const char* Expected;
        // Whether column I, which appears in the left operand alone, must have been read.
        bool LeftRead;
    } cases[] = {
        {"I > 0 AND 1 = 2", "false", false},
        {"I > 0 AND 1 = 1", "true", true},
        {"I > 0 OR 1 = 1", "true", false},
        {"I > 0 OR 1 = 2", "true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // The log gathers names over all evaluations of the fixture, so it has to be emptied
        // before each case.
        Cursor.Reads.clear();
        EXPECT_EQ(Value(c.Text), c.Expected);
        EXPECT_EQ(Cursor.Reads.count("I") == 1, c.LeftRead);
    }
    // A NULL boolean on the right decides AND: the result is a copy of it, its
    // value false.
    Cursor.Reads.clear();
    TExpToken* tree = Parse("I > 0 AND BN");
    TPooledExpToken value = Evaluate(*tree);
    // Read straight from the buffer, because Show would print NULL for a node that carries the
    // NULL flag and hide the value.
    EXPECT_EQ(ValueOf<int16_t>(*value), 0);
    EXPECT_EQ(Cursor.Reads.count("I"), 0u);
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluate, ColumnWithoutAReader) {
    TExpToken* tree = Parse("I + 1");
    try {
        TPooledExpToken value = Evaluate(*tree, false);
        // Without this line an evaluation that returns normally would pass the test.
        ADD_FAILURE() << "no error";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11949);
        EXPECT_EQ(error.MessageText, "Internal error: Column 'I' specified illegally");
        EXPECT_TRUE(error.TableName.empty());
    }
    FreeExpression(tree);

    // A quoted string taken as a column keeps its text without a reader.
    tree = Parse("'abc'");
    // Turns the parsed constant into a column node by hand. Its buffer still holds abc, and that
    // text is what must come back.
    tree->TokenClass = tcColumnName;
    tree->ColumnName = "abc";
    tree->TakenAsColumn = 1;
    EXPECT_EQ(Show(*Evaluate(*tree, false)), "'abc'");
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluate, EveryPoolNodeGoesBack) {
    TExpToken* tree = Parse("SUBSTRING(S FROM I - 5 FOR 2) || UPPER(S) = 'an' AND N IN (1, 2, NULL) OR I BETWEEN 1 AND 9");
    Evaluate(*tree).reset();  // fills the pool with what one evaluation takes
    const size_t pooled = ExpTokenStack().Count();
    EXPECT_EQ(Show(*Evaluate(*tree)), "true");
    // The unnamed result of the previous statement is already back in the pool here. A lower count
    // would mean that a node was kept, a higher one that the second evaluation needed more nodes
    // than the first.
    EXPECT_EQ(ExpTokenStack().Count(), pooled);
    FreeExpression(tree);

    // Errors pass through unchanged, and no node is lost on the way.
    tree = Parse("I + FAILS * 2");
    EXPECT_THROW(Evaluate(*tree), std::runtime_error);
    // Counted after one failed evaluation, so that the pool already holds the nodes this tree
    // takes. The two failures that follow come from the reader and from the missing reader.
    const size_t before = ExpTokenStack().Count();
    EXPECT_THROW(Evaluate(*tree), std::runtime_error);
    EXPECT_THROW(Evaluate(*tree, false), EVARNOKEngineError);
    EXPECT_EQ(ExpTokenStack().Count(), before);
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluate, DeepTree) {
    std::string text = "1";
    // The loop starts at 1, so it appends 999 terms to the first one and the sum is 1000. Type
    // also walks the tree by recursion, so a larger count puts load on the helper's stack as well.
    for (int i = 1; i < 1000; ++i) text += "+1";
    TExpToken* tree = Parse(text);
    EXPECT_EQ(Show(*Evaluate(*tree)), "1000");
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluate, PreparedComparisonNode) {
    TExpToken* tree = Parse("S = 'BAN'");
    // Parse gives a plain operator, so the node is turned into a prepared comparison by hand,
    // after Type has set its result type. With three letters and no regard to case, 'banana'
    // matches 'BAN'.
    tree->TokenClass = tcCompareOperator;
    tree->PartialLength = 3;
    tree->CaseInsensitive = 1;
    EXPECT_EQ(Show(*Evaluate(*tree)), "true");
    tree->CaseInsensitive = 0;
    EXPECT_EQ(Show(*Evaluate(*tree)), "false");
    // A partial length beyond 16 bits is taken as its low 16 bits: 65539 is 3.
    tree->PartialLength = 65536 + 3;
    tree->CaseInsensitive = 1;
    EXPECT_EQ(Show(*Evaluate(*tree)), "true");
    FreeExpression(tree);

    // A left operand that is no text is compared as a plain operator.
    tree = Parse("I = 7");
    tree->TokenClass = tcCompareOperator;
    tree->PartialLength = 1;
    EXPECT_EQ(Show(*Evaluate(*tree)), "true");
    FreeExpression(tree);
}

// ---- Services of the cursor and the SQL engine ---------------------------------------

// A source table stands for itself: the link only compares its address.
struct TFakeSourceTable {};

class TTestQueryLink : public TExpressionQueryLink {
public:
    // Hands out the cursor for the address of Table alone; any other table gets null.
    TExpressionCursor* SourceTableCursor(TSourceTable* table) override {
        return table == reinterpret_cast<TSourceTable*>(&Table) ? TableCursor : nullptr;
    }
    // The sub-query's rows are `Rows`; the condition keeps those equal to its left value.
    TExpressionCursor* ExecuteSubQuery(TDataQuery* query, TExpToken& condition) override {
        SeenQuery = query;
        // The condition arrives as "value = column". The column on the right has no value here, so
        // the loop puts each row in its place.
        EXPECT_EQ(condition.Code, ocEqual);
        EXPECT_EQ(condition.Right->TokenClass, tcColumnName);
        int32_t count = 0;
        for (int32_t row : Rows) {
            TPooledExpToken value = Int(row);
            TPooledExpToken result(AcquireExpToken());
            EvaluateBinaryOperator(ocEqual, *condition.Left, *value, *result, 0, 0);
            count += ValueOf<int16_t>(*result);
        }
        ResultCursor->RecordCount = count;
        return ResultCursor;
    }

    // Only the address is used. It serves as source table and, in the sub-select test, as query.
    TFakeSourceTable Table;
    TTestCursor* TableCursor = nullptr;
    TTestCursor* ResultCursor = nullptr;
    std::vector<int32_t> Rows;
    TDataQuery* SeenQuery = nullptr;
};

class Gen3ExprEvaluateServices : public Gen3ExprEvaluate {
protected:
    void SetUp() override {
        Link.TableCursor = &SourceCursor;
        Link.ResultCursor = &ResultCursor;
        SetExpressionQueryLink(&Link);
    }
    // The link is global and points into this fixture, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { SetExpressionQueryLink(nullptr); }

    TSourceTable* SourceTable() { return reinterpret_cast<TSourceTable*>(&Link.Table); }

    TTestQueryLink Link;
    TTestCursor SourceCursor{TestFields()};
    TTestCursor ResultCursor{{}};
};

TEST_F(Gen3ExprEvaluateServices, TextSearchAsksTheColumnsCursor) {
    EXPECT_EQ(Value("TEXTSEARCH('nan' IN S)"), "true");
    EXPECT_EQ(Cursor.SearchedField, 4);
    EXPECT_EQ(Value("TEXTSEARCH('x' IN S)"), "false");
    EXPECT_EQ(Value("TEXTOCCURS('an' IN S)"), "2");

    // Without a reader and a cursor there is nothing to search.
    TExpToken* tree = Parse("TEXTSEARCH('nan' IN S)");
    // Marks the column as a text taken for one, since a plain column without a reader raises the
    // error checked in ColumnWithoutAReader.
    tree->Arguments[1]->TakenAsColumn = 1;
    EXPECT_EQ(Show(*Evaluate(*tree, false)), "false");
    FreeExpression(tree);

    // A column of an SQL source table is searched through that table's cursor.
    tree = Parse("TEXTOCCURS('an' IN S)");
    tree->Arguments[1]->SourceTable = SourceTable();
    // The statements above have already searched through this cursor, so the test compares with
    // the count at this point rather than with zero.
    const int32_t searches = Cursor.Searches;
    EXPECT_EQ(Show(*Evaluate(*tree)), "2");
    EXPECT_EQ(SourceCursor.Searches, 1);
    EXPECT_EQ(Cursor.Searches, searches);
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluateServices, LastAutoIncOfASourceTable) {
    TExpToken* tree = Parse("LASTAUTOINC('orders')");
    // Without a source table on the node the answer is 0 and not an error.
    EXPECT_EQ(Show(*Evaluate(*tree)), "0");
    tree->SourceTable = SourceTable();
    SourceCursor.LastRecordId = 1234;
    EXPECT_EQ(Show(*Evaluate(*tree)), "1234");
    tree->Code = ocIdentCurrent;
    EXPECT_EQ(Show(*Evaluate(*tree)), "1234");
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluateServices, InWithASubSelect) {
    // I IN (SELECT ...): the parser's sub-select needs the SQL engine, so the tree is built here.
    const auto build = [this](uint8_t code, const char* column) {
        TExpToken* node = AcquireExpToken();
        node->TokenClass = tcExtendedOperator;
        node->Code = code;
        node->DataType = dtBoolean;
        node->SetDataSize(2);
        TExpToken* value = AcquireExpToken();
        value->TokenClass = tcColumnName;
        value->ColumnName = column;
        // Type does not run on this hand-built tree, so the column gets its number and type here.
        Cursor.Resolve(*value);
        TExpToken* subSelect = AcquireExpToken();
        subSelect->TokenClass = tcSubQuery;
        subSelect->Query = reinterpret_cast<TDataQuery*>(&Link.Table);
        subSelect->DataType = dtInteger;
        subSelect->SetDataSize(4);
        // The order is fixed: the value sought first, the sub-select second.
        node->Arguments = {value, subSelect};
        return node;
    };
    const struct {
        uint8_t Code;
        const char* Column;
        std::vector<int32_t> Rows;
        const char* Expected;
    } cases[] = {
        {ocInSubquery, "I", {1, 7}, "true"},
        {ocInSubquery, "I", {1, 2}, "false"},
        {ocInSubquery, "I", {}, "false"},
        {ocNotInSubquery, "I", {1, 2}, "true"},
        {ocNotInSubquery, "I", {7}, "false"},
        {ocInSubquery, "N", {0}, "false"},  // NULL = 0 is false
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.Code) << " " << c.Column << " rows " << c.Rows.size());
        Link.Rows = c.Rows;
        TExpToken* tree = build(c.Code, c.Column);
        EXPECT_EQ(Show(*Evaluate(*tree)), c.Expected);
        EXPECT_EQ(Link.SeenQuery, reinterpret_cast<TDataQuery*>(&Link.Table));
        FreeExpression(tree);
    }

    // Without an SQL engine a sub-select has no rows.
    SetExpressionQueryLink(nullptr);
    // No link means no matching row, so NOT IN is true.
    TExpToken* tree = build(ocNotInSubquery, "I");
    EXPECT_EQ(Show(*Evaluate(*tree)), "true");
    FreeExpression(tree);
}

TEST_F(Gen3ExprEvaluate, SubSelectNodeBecomesItsColumn) {
    TExpToken* node = AcquireExpToken();
    node->TokenClass = tcSubQuery;
    node->DataType = dtInteger;
    node->SetDataSize(4);
    TPooledExpToken value = Evaluate(*node);
    // This is the kind of node that TTestQueryLink expects on the right of a sub-query's
    // condition.
    EXPECT_EQ(value->TokenClass, tcColumnName);
    EXPECT_EQ(value->DataType, dtInteger);
    FreeExpression(node);
}

}  // namespace
