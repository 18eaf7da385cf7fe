// The verifier over filter texts and the fake columns of
// expr_verify_test_support.h: result types, sizes and scales, temporal
// constants, conditions, and the exact messages.
#include <gtest/gtest.h>

#include <cstring>

#include "gen4/support/expr_stream.h"
#include "gen4/support/expr_type_sets.h"
#include "gen4/support/expr_verify_test_support.h"

using namespace varnok4;
using exprtest::DumpTree;
using exprtest::VerifyText;

namespace {

// Spells a type code for the expected texts of the tables, so a changed spelling here means
// changing the rows that use it. Code 0 reads "untyped", as in the NULL + 1 row. A code without a
// case comes out as "type" and its number, so a result of an unexpected type shows up in the
// failure text.
std::string TypeName(uint8_t type) {
    switch (type) {
        case 0: return "untyped";
        case dtString: return "string";
        case dtDate: return "date";
        case dtBlob: return "blob";
        case dtBoolean: return "boolean";
        case dtSmallInt: return "smallint";
        case dtInteger: return "integer";
        case dtFloat: return "float";
        case dtBCD: return "BCD";
        case dtBytes: return "bytes";
        case dtTime: return "time";
        case dtTimestamp: return "timestamp";
        case dtWord: return "word";
        case dtVarBytes: return "varbytes";
        case dtLargeInt: return "largeint";
        default: return "type" + std::to_string(type);
    }
}

// The slash is part of the returned text, so a node without a subtype adds nothing: a plain text
// stays "string", while a money float becomes "float/money". A subtype without a case is shown by
// number, and the wide-character CAST row relies on that with "string/sub32 257".
std::string SubtypeName(uint8_t subtype) {
    switch (subtype) {
        case dstMoney: return "/money";
        case dstMemo: return "/memo";
        case dstGraphic: return "/graphic";
        case dstAutoInc: return "/autoinc";
        case dstFixedChar: return "/fixedchar";
        case dstGuid: return "/guid";
        default: return subtype == 0 ? "" : "/sub" + std::to_string(subtype);
    }
}

// "type[/subtype] size[.scale]" of the root, or the error.
std::string Outcome(const std::string& text, ParseFlags flags = pfPredicates, bool conditionFlag = true) {
    // The outcome owns the tree, so it has to stay in scope while root is read below. Only the
    // finished string leaves the function.
    exprtest::VerifyOutcome outcome = VerifyText(text, flags, conditionFlag);
    // An error takes the place of the result text, so one table can mix accepted and refused
    // filters, as AggregateResults does. A row that expects a type but meets an error then prints
    // the whole message.
    if (!outcome.error.empty()) return outcome.error;
    const TExpToken* root = outcome.tree.get();
    std::string result = TypeName(root->DataType) + SubtypeName(root->SubType) + " " + std::to_string(root->DataSize);
    // Scale 0 is left out rather than written as ".0": CAST(S AS DECIMAL) gives "BCD 34" and
    // CAST(C AS DECIMAL(10,2)) gives "BCD 34.2".
    if (root->Scale != 0) result += "." + std::to_string(root->Scale);
    return result;
}

// One table row: a filter text, and what Outcome must return for it, either a result description
// or a full error message with its position.
struct Case {
    std::string text;
    std::string expected;
};

// All rows of a call share the same parse flags and condition flag, so rows that need others go
// into a call of their own. EXPECT_EQ lets the remaining rows run after a mismatch, and the
// streamed filter text tells which row failed, since the reported source line is the same for
// each.
void ExpectCases(const std::vector<Case>& cases, ParseFlags flags = pfPredicates, bool conditionFlag = true) {
    for (const Case& c : cases) EXPECT_EQ(Outcome(c.text, flags, conditionFlag), c.expected) << c.text;
}

// The wording and the order of the names are compared literally, so this has to match the
// verifier's message exactly. Rows use it wherever only numbers are accepted.
const char* const Numbers = "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression";

std::string Expected(const std::string& types, const std::string& found, int column) {
    return "Expected " + types + " but instead found " + found + " in filter expression @1:" + std::to_string(column);
}

}  // namespace

// Operators: results of every family of operand types (conditions off, so that
// bare integer results stay as they are).
TEST(ExpressionVerifier, OperatorResults) {
    // A text size counts the terminator once. S has 21 bytes and S2 has 11, so S + S2 is 20 + 10 +
    // 1 = 31; with the memo M of 8 bytes it is 20 + 7 + 1 = 28, and the result becomes a memo
    // whichever side M is on. Sums of decimals take the larger scale, as N - N4 shows. Dividing
    // two integers gives a float, but an integer with a BCD stays BCD. The last argument turns
    // conditions off; otherwise "5 MOD 2" would be wrapped and read "boolean 2".
    ExpectCases(
        {
            {"EvenOrOdd = 'Even'", "boolean 2"},
            {"5 / 2", "float 8"},
            {"5 MOD 2", "integer 4"},
            {"L MOD I", "largeint 8"},
            {"D - D", "integer 4"},
            {"T - T", "integer 4"},
            {"TS - D", "float 8"},
            {"TS - T", "float 8"},
            {"D + 1", "date 4"},
            {"1 + D", "date 4"},
            {"D - SI", "date 4"},
            {"T - 1", "time 4"},
            {"TS - 1", "timestamp 8"},
            {"SI + SI", "integer 4"},
            {"WD * SI", "integer 4"},
            {"SI + L", "largeint 8"},
            {"I * F", "float 8"},
            {"I + N", "BCD 34.2"},
            {"N - N4", "BCD 34.4"},
            {"N / F", "float 8"},
            {"N / I", "BCD 34.2"},
            {"I / N", "BCD 34.2"},
            {"L / L", "float 8"},
            {"C + 1", "float/money 8"},
            {"2 * C", "float/money 8"},
            {"AI + 1", "integer 4"},
            {"S + S2", "string 31"},
            {"S || FC", "string 31"},
            {"S + M", "blob/memo 28"},
            {"M + S", "blob/memo 28"},
            {"-I", "integer 4"},
            {"-C", "float/money 8"},
            {"-N", "BCD 34.2"},
            {"NOT B", "boolean 2"},
            {"B = 1", "boolean 2"},
            {"I = B", "boolean 2"},
            {"BY = VB", "boolean 2"},
            {"BY > S", "boolean 2"},
            {"M = S", "boolean 2"},
            {"S = M", "boolean 2"},
            {"D < TS", "boolean 2"},
            {"S IN ('a', 'b')", "boolean 2"},
            {"I BETWEEN 1 AND 2.5", "boolean 2"},
            {"S LIKE 'a\\%' ESCAPE '\\'", "boolean 2"},
            {"I = NULL", "boolean 2"},
            {"NULL = I", "boolean 2"},
            {"NULL + 1", "untyped 0"},
        },
        pfPredicates, false);
}

// Each row pins which operand is blamed as well as the list of types. In "B > B" the left operand
// is refused at column 1, before the right one is looked at. In "BL = BL" the left one passes, and
// the right one at column 6 is refused because nothing but NULL may stand opposite it. When the
// accepted types depend on the other operand, the list follows from that operand: D = T asks for a
// date or timestamp.
TEST(ExpressionVerifier, OperandErrors) {
    // The full list an equality accepts on its left side. The wide-character column W is still
    // refused by it, although its base type may look like a text.
    const std::string all = "NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, "
                            "Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB "
                            "expression";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"F = B", Expected(Numbers, "B", 5)},
        {"W = 'a'", Expected(all, "W", 1)},
        {"UPPER(W) = 'a'", Expected("NULL, FixedChar, GUID, or String expression", "W", 7)},
        {"D = T", Expected("NULL, Date, or Timestamp expression", "T", 5)},
        {"BL = BL", Expected("NULL expression", "BL", 6)},
        {"S = GR", Expected("NULL, FixedChar, GUID, String, Memo, or BLOB expression", "GR", 5)},
        {"B > B",
         Expected("NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, LargeInt, "
                  "Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression",
                  "B", 1)},
        {"GR > S", Expected("NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, "
                            "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression",
                            "GR", 1)},
        {"S AND B", Expected("NULL, Boolean expression", "S", 1)},
        {"B OR S", Expected("NULL, Boolean expression", "S", 6)},
        {"NOT S", Expected("NULL, Boolean expression", "S", 5)},
        {"-S = 1", Expected(Numbers, "S", 2)},
        {"S * 2 = 1", Expected(Numbers, "S", 1)},
        {"I MOD F = 1", Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "F", 7)},
        {"D + D = D", Expected("NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "D", 5)},
        {"D - TS = 1", Expected("NULL, SmallInt, Word, AutoInc, Integer, LargeInt, or Date expression", "TS", 5)},
        {"B + 1 = 1", Expected("NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
                               "Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression",
                               "B", 1)},
        {"BY = S", Expected("NULL, Bytes, or VarBytes expression", "S", 6)},
        {"I LIKE 'a'", Expected("NULL, Memo expression", "I", 1)},
        {"S LIKE 'a%' ESCAPE S2", Expected("constant value", "S2", 20)},
        {"I IN (1, 'a')", Expected("NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
                                   "BCD expression",
                                   "'a'", 10)},
        {"Foo = 1", Expected("column name", "Foo", 1)},
        {"Hidden = 1", Expected("column name", "Hidden", 1)},
    };
    // Outcome runs here with its default flags, so conditions are on. Rows such as "S AND B" are
    // still refused for the type of the operand, because only some types are turned into a
    // comparison with TRUE.
    for (const auto& [text, expected] : cases) EXPECT_EQ(Outcome(text), expected) << text;
}

TEST(ExpressionVerifier, ErrorsCarryTheVerifierContext) {
    // VerifyText leaves the verifier's error code at the one for filters; MessageTexts covers a
    // verifier that is given another code and context.
    exprtest::VerifyOutcome outcome = VerifyText("F = B");
    EXPECT_EQ(outcome.code, FilterParseErrorCode);
    // A message is cut to 255 characters, context included.
    std::string longText(300, 'x');
    // The type part up to "found" takes 68 characters, and a space and the quoted text add 1 +
    // 302, which is 371 before the context. The cut to 255 therefore falls inside the x's. The
    // position is appended after the cut, so the length is measured up to " @".
    outcome = VerifyText("D = '" + longText + "'");
    ASSERT_FALSE(outcome.error.empty());
    EXPECT_EQ(outcome.error.substr(0, outcome.error.find(" @")).size(), 255u);
    EXPECT_EQ(outcome.error.substr(0, 68), "Expected NULL, Date, Time, or Timestamp expression but instead found");
}

TEST(ExpressionVerifier, TemporalConstants) {
    // A valid canonical text becomes a value of the other side's type.
    exprtest::VerifyOutcome outcome = VerifyText("D = '2020-01-31'");
    ASSERT_EQ(outcome.error, "");
    // Points into the tree held by outcome, so it must not be used after outcome is assigned the
    // next result. The constant is converted in place: it is still the right operand, with a new
    // type, size and value.
    const TExpToken* constant = outcome.tree->Right;
    EXPECT_EQ(constant->DataType, dtDate);
    EXPECT_EQ(constant->DataSize, 4);
    int32_t day;
    std::memcpy(&day, constant->Value, 4);
    // Days are counted with 0001-01-01 as day 1. The 2019 full years before 2020 have 2019 x 365 +
    // 489 leap days = 737424 days, and January 31 adds 31, giving 737455.
    EXPECT_EQ(day, 737455);  // 2020-01-31

    // The constant stands on the left here, so the type has to come from the right operand; the
    // conversion works in both directions.
    outcome = VerifyText("'10:30' < T");
    ASSERT_EQ(outcome.error, "");
    int32_t msecs;
    std::memcpy(&msecs, outcome.tree->Left->Value, 4);
    EXPECT_EQ(outcome.tree->Left->DataType, dtTime);
    // Times are milliseconds since midnight: 10:30 is 630 minutes, and 630 x 60000 = 37800000.
    EXPECT_EQ(msecs, 37800000);

    outcome = VerifyText("TS >= '2020-01-31'");
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.tree->Right->DataType, dtTimestamp);
    EXPECT_EQ(outcome.tree->Right->DataSize, 8);

    // '' is the NULL constant: it takes the type and stays NULL.
    outcome = VerifyText("D = ''");
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.tree->Right->DataType, dtDate);
    EXPECT_EQ(outcome.tree->Right->IsNull, 1);

    // BETWEEN bounds, IN values and COALESCE neighbours convert the same way.
    outcome = VerifyText("D BETWEEN '2020-01-01' AND '2020-12-31'");
    ASSERT_EQ(outcome.error, "");
    // Argument 0 is the tested value, so the two bounds are arguments 1 and 2. Both must be
    // converted, not just the first.
    EXPECT_EQ(outcome.tree->GetArgument(1)->DataType, dtDate);
    EXPECT_EQ(outcome.tree->GetArgument(2)->DataType, dtDate);
    EXPECT_EQ(Outcome("COALESCE(D, '2020-01-01') = D"), "boolean 2");

    // EXTRACT reads a text as a date, a time or a timestamp, in this order.
    for (const auto& [text, type] : std::vector<std::pair<std::string, uint8_t>>{
             {"'2020-05-06'", dtDate}, {"'10:30'", dtTime}, {"'2020-05-06 10:30'", dtTimestamp}}) {
        // The comparison with 1 makes EXTRACT the left operand of the root, which is why its
        // source is read through Left. The third text fails as a date and as a time because
        // neither accepts the leftover part, and so it ends as an 8-byte timestamp.
        outcome = VerifyText("EXTRACT(HOUR FROM " + text + ") = 1");
        ASSERT_EQ(outcome.error, "") << text;
        EXPECT_EQ(outcome.tree->Left->GetArgument(0)->DataType, type) << text;
        EXPECT_EQ(outcome.tree->Left->GetArgument(0)->DataSize, type == dtTimestamp ? 8 : 4) << text;
    }

    // A text that is not exactly a value of that type is refused, never cut to fit.
    const char* const temporal = "NULL, Date, Time, or Timestamp expression";
    // The message lists all temporal types even though the column is a date. A text can be a good
    // timestamp and still be refused here, as '2020-01-31 10:00' is. In the IN row the first value
    // converts and the second is blamed at column 21, so each value is checked by itself.
    EXPECT_EQ(Outcome("D = '2020-13-45'"), Expected(temporal, "'2020-13-45'", 5));
    EXPECT_EQ(Outcome("D = '2020-01-31 10:00'"), Expected(temporal, "'2020-01-31 10:00'", 5));
    EXPECT_EQ(Outcome("D IN ('2020-01-01', 'bad')"), Expected(temporal, "'bad'", 21));
    EXPECT_EQ(Outcome("T = 'x'"), Expected(temporal, "'x'", 5));
}

TEST(ExpressionVerifier, BareConditionsBecomeComparisonsWithTrue) {
    // Gives the tree as text, or the error if there is one, so a refused filter fails with its
    // message instead of a dump. In the dump an operator is followed by # and its code, a column
    // reads col:name, and integer constants start with i.
    auto dump = [](const std::string& text, bool conditionFlag = true) {
        exprtest::VerifyOutcome outcome = VerifyText(text, pfPredicates, conditionFlag);
        return outcome.error.empty() ? DumpTree(outcome.tree.get()) : outcome.error;
    };
    EXPECT_EQ(dump("B"), "(=#3 col:B true)");
    EXPECT_EQ(dump("I"), "(=#3 col:I true)");
    EXPECT_EQ(dump("TRUE"), "(=#3 true true)");
    EXPECT_EQ(dump("NOT B"), "(NOT#9 (=#3 col:B true))");
    // Precedence and wrapping together: AND binds tighter than OR, and the bare B and WD are each
    // wrapped where they stand, while I > 1 is a comparison already and stays as it is.
    EXPECT_EQ(dump("B AND I > 1 OR WD"), "(OR#11 (AND#10 (=#3 col:B true) (>#5 col:I i1)) (=#3 col:WD true))");
    // The IF as a whole is the root condition and gets wrapped, but its first argument B stays
    // bare, because function arguments are not treated as conditions.
    EXPECT_EQ(dump("IF(B, TRUE, FALSE)"), "(=#3 (IF#67 col:B true false) true)");
    // Only the root and operands of NOT, AND and OR are conditions.
    EXPECT_EQ(dump("B = TRUE"), "(=#3 col:B true)");
    EXPECT_EQ(dump("IF(B, 1, 2) = 1"), "(=#3 (IF#67 col:B i1 i2) i1)");
    // A text at the root is neither wrapped nor refused; the verifier hands it back unchanged.
    EXPECT_EQ(dump("S"), "col:S");
    EXPECT_EQ(dump("B", false), "col:B");

    exprtest::VerifyOutcome outcome = VerifyText("NOT B");
    // The inserted comparison sits between NOT and the column, so three links have to agree: NOT
    // to the comparison, and the comparison to each of its operands. The column keeps its own
    // number and its source position, column 5 after "NOT ", so that later messages still point at
    // B. The added constant carries the text TRUE, as a written one would.
    TExpToken* equal = outcome.tree->Left;
    EXPECT_EQ(equal->Parent, outcome.tree.get());
    EXPECT_EQ(equal->Left->Parent, equal);
    EXPECT_EQ(equal->Right->Parent, equal);
    EXPECT_EQ(equal->DataType, dtBoolean);
    EXPECT_EQ(equal->DataSize, 2);
    EXPECT_EQ(equal->Name, "");
    EXPECT_EQ(equal->Left->ColumnNumber, 10);
    EXPECT_EQ(equal->Left->Line, 1);
    EXPECT_EQ(equal->Left->Column, 5);
    EXPECT_EQ(equal->Right->Text, "TRUE");
    // The same condition written out is the same tree.
    exprtest::VerifyOutcome written = VerifyText("NOT B = TRUE");
    EXPECT_TRUE(SameExpression(outcome.tree.get(), written.tree.get()));

    // NULLIF keeps its work node when it becomes a condition.
    outcome = VerifyText("NULLIF(I, 0)");
    ASSERT_EQ(outcome.error, "");
    const TExpToken* nullIf = outcome.tree->Left;
    ASSERT_EQ(nullIf->Code, ocNullIf);
    // Two arguments are written and a third is added by the verifier as a work node of type
    // boolean. This has to be an ASSERT, since argument 2 is read right after it.
    ASSERT_EQ(nullIf->ArgumentCount(), 3);
    EXPECT_EQ(nullIf->GetArgument(2)->DataType, dtBoolean);
    EXPECT_EQ(nullIf->GetArgument(2)->DataSize, 2);
    EXPECT_EQ(nullIf->GetArgument(0)->Parent, nullIf);
    // The wrapping has to take the arguments along with NULLIF and make NULLIF their parent; the
    // new comparison has only Left and Right and no arguments.
    EXPECT_EQ(outcome.tree->ArgumentCount(), 0);
}

TEST(ExpressionVerifier, FunctionResults) {
    // For LEFT(S, 3) the size is min(3, 20) + 1 = 4, and a count that isn't constant falls back to
    // the full 21. REPEAT(S, 4294967297) would give 21 if the count were narrowed to 32 bits,
    // where it becomes 1. For the int64 maximum even a 64-bit product wraps, to -20, so limiting
    // only the finished product would not give 2147483647. IF and CASE take the widest of their
    // results, while IFNULL(S, 'x', 'yy') is sized by its results alone: 2 + 1 = 3.
    ExpectCases(
        {
            {"UPPER(S)", "string 21"},
            {"LOWER(FC)", "string/fixedchar 11"},
            {"UPPER(M)", "blob/memo 8"},
            {"LENGTH(S)", "integer 4"},
            {"SUBSTRING(S FROM 2 FOR 3)", "string 21"},
            {"REPLACE('a' WITH 'bb' IN S2)", "string 11"},
            {"POS('a' IN S)", "integer 4"},
            {"OCCURS('a' IN M)", "integer 4"},
            {"TRIM(BOTH ' ' FROM S2)", "string 11"},
            {"LTRIM(S)", "string 21"},
            // LEFT and RIGHT: min(count, length of the text) + 1.
            {"LEFT(S, 3)", "string 4"},
            {"LEFT(S, 100)", "string 21"},
            {"RIGHT(S, 2147483647)", "string 21"},
            {"LEFT(S, 0)", "string 1"},
            {"LEFT(S, -5)", "string 21"},  // a signed count is no constant
            {"LEFT(S, I)", "string 21"},
            // REPEAT: (length) x count + 1, in 64 bits, held at the int32 maximum.
            {"REPEAT(S2, 3)", "string 31"},
            {"REPEAT(S, I)", "string 21"},
            {"REPEAT(S, 0)", "string 1"},
            {"REPEAT(S, -1)", "string 21"},
            {"REPEAT(S, 2147483647)", "string 2147483647"},
            {"REPEAT(S, 9223372036854775807)", "string 2147483647"},
            {"REPEAT(S, 4294967297)", "string 2147483647"},
            {"CONCAT(S WITH S2)", "string 31"},
            {"CONCAT(S WITH M)", "blob/memo 28"},
            {"EXTRACT(YEAR FROM D)", "integer 4"},
            {"EXTRACT(HOUR FROM TS)", "integer 4"},
            {"YEARSFROMMSECS(L)", "integer 4"},
            {"IF(B THEN S ELSE S2)", "string 21"},
            {"IF(B THEN S2 ELSE S)", "string 21"},
            {"IF(B, 1, 2.5)", "float 8"},
            {"IF(I, N, N4)", "BCD 34.4"},
            {"COALESCE(NULL, I, L)", "largeint 8"},
            {"COALESCE(C, 1)", "float/money 8"},
            {"IFNULL(S, 'x', 'yy')", "string 3"},
            {"NULLIF(S, 'x')", "string 21"},
            {"CASE WHEN B THEN 1 WHEN I > 2 THEN N ELSE 3 END", "BCD 34.2"},
            {"CASE I WHEN 1 THEN S2 END", "string 11"},
            {"ABS(N)", "BCD 34.2"},
            {"ABS(C)", "float/money 8"},
            {"ROUND(F, 2)", "float 8"},
            {"TRUNC(N TO 1)", "BCD 34.2"},
            {"MOD(SI, WD)", "integer 4"},
            {"MOD(L, I)", "largeint 8"},
            {"SQRT(I)", "float 8"},
            {"LOG10(N)", "float 8"},
            {"ATAN2(I, F)", "float 8"},
            {"POWER(2 TO 10)", "float 8"},
            {"CEILING(F)", "largeint 8"},
            {"FLOOR(N)", "largeint 8"},
            {"PI", "float 8"},
            {"RAND", "float 8"},
            {"RAND(10)", "float 8"},
            {"SIGN(F)", "integer 4"},
            {"TEXTOCCURS('a' IN S)", "integer 4"},
            {"TEXTSEARCH('a' IN M)", "boolean 2"},
            {"LASTAUTOINC('orders')", "integer 4"},
            {"CURRENT_DATE", "date 4"},
            {"CURRENT_TIME", "time 4"},
            {"CURRENT_TIMESTAMP", "timestamp 8"},
            {"CURRENT_GUID", "string 39"},
        },
        pfPredicates, false);
}

TEST(ExpressionVerifier, AggregateResults) {
    // The parser needs pfAggregates to accept these functions and pfStar for COUNT(*). SUM widens
    // by its operand: 16-bit types give an integer, 32-bit ones a largeint, and money and decimals
    // keep their type and scale. An untyped NULL has no type to pass on, so SUM and MIN give a
    // float for it.
    ExpectCases(
        {
            {"COUNT(*)", "integer 4"},
            {"COUNT(S)", "integer 4"},
            {"SUM(SI)", "integer 4"},
            {"SUM(WD)", "integer 4"},
            {"SUM(I)", "largeint 8"},
            {"RUNSUM(AI)", "largeint 8"},
            {"SUM(L)", "largeint 8"},
            {"SUM(N)", "BCD 34.2"},
            {"SUM(C)", "float/money 8"},
            {"SUM(NULL)", "float 8"},
            {"AVG(D)", "date 4"},
            {"AVG(SI)", "integer 4"},
            {"MIN(AI)", "integer 4"},
            {"MAX(S)", "string 21"},
            {"MAX(N4)", "BCD 34.4"},
            {"MIN(NULL)", "float 8"},
            {"STDDEV(I)", "float 8"},
            {"SUM(S)", Expected(Numbers, "S", 5)},
            {"AVG(B)", Expected("NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, "
                                "Time, or Timestamp expression",
                                "B", 5)},
            {"MAX(B)", Expected("NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, "
                                "Currency, Float, BCD, Date, Time, or Timestamp expression",
                                "B", 5)},
        },
        pfPredicates | pfAggregates | pfStar, false);
}

TEST(ExpressionVerifier, FunctionErrors) {
    const char* const text = "NULL, FixedChar, GUID, or String expression";
    const char* const integer = "NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression";
    const char* const temporal = "NULL, Date, Time, or Timestamp expression";
    // Most rows compare the function with something so that the filter is a complete condition,
    // and the error still has to come from the argument inside. The all-NULL messages point at the
    // first result argument, not at the function or the condition: column 7 in IF(B, NULL, NULL).
    // EXTRACT refuses a text column as well as a bad constant, since only constants can be
    // converted while verifying.
    ExpectCases({
        {"UPPER(I) = 'a'", "Expected NULL, Memo expression but instead found I in filter expression @1:7"},
        {"LEFT(S, 'a') = 'a'", Expected(integer, "'a'", 9)},
        {"SUBSTRING(S FROM 1 FOR F) = 'a'", Expected(integer, "F", 24)},
        {"EXTRACT(YEAR FROM 'xyz') = 1", Expected(temporal, "'xyz'", 19)},
        {"EXTRACT(YEAR FROM S) = 1", Expected(temporal, "S", 19)},
        {"COALESCE(NULL, NULL)",
         "At least one of the COALESCE expression arguments must be a non-NULL value in filter expression @1:10"},
        {"IF(B, NULL, NULL) = 1",
         "At least one of the IF expression arguments must be a non-NULL value in filter expression @1:7"},
        {"IFNULL(I, NULL, '') = 1",
         "At least one of the IFNULL expression arguments must be a non-NULL value in filter expression @1:11"},
        {"CASE WHEN B THEN NULL END = 1",
         "At least one of the CASE..THEN expression arguments must be a non-NULL value in filter expression @1:18"},
        {"COALESCE(I, 'a') = 1", Expected("NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
                                          "Float, or BCD expression",
                                          "'a'", 13)
                                     },
        {"IF(S, 1, 2) = 1", Expected("NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression", "S",
                                     4)
                                },
        {"CASE WHEN S THEN 1 END = 1", Expected("NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt "
                                                "expression",
                                                "S", 11)
                                           },
        {"TEXTSEARCH('a' IN 'b')", Expected("column name", "'b'", 19)},
        {"TEXTSEARCH(1 IN S)", "Expected NULL, Memo expression but instead found 1 in filter expression @1:12"},
        {"LASTAUTOINC(S) = 1", Expected("constant value", "S", 13)},
        {"LASTAUTOINC(5) = 1", "Expected NULL, Memo expression but instead found 5 in filter expression @1:13"},
        {"REPLACE('a' WITH W IN S) = 'a'", Expected(text, "W", 18)},
    });
}

TEST(ExpressionVerifier, Cast) {
    // Both texts stop before the position, which each row appends. The position is that of the
    // offending number, not of CAST.
    const std::string length =
        "Length argument must be greater than 0 and less than or equal to 512 in filter expression";
    const std::string scale =
        "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 in filter expression";
    // Character lengths gain one byte for the terminator, so VARCHAR(10) is 11 and CHAR(512) is
    // 513, but BYTES(5) stays 5. CAST to MEMO names no length and takes the 21 bytes of its source
    // S. The untyped NULL has no source type to check, so it can be cast to a date or to
    // WIDECHAR(256).
    ExpectCases(
        {
            {"CAST(I AS VARCHAR(10))", "string 11"},
            {"CAST(S AS CHAR(512))", "string/fixedchar 513"},
            {"CAST(I AS GUID)", "string/guid 39"},
            {"CAST(S AS INTEGER)", "integer 4"},
            {"CAST(S AS SMALLINT)", "smallint 2"},
            {"CAST(S AS LARGEINT)", "largeint 8"},
            {"CAST(C AS DECIMAL(10,2))", "BCD 34.2"},
            {"CAST(S AS DECIMAL)", "BCD 34"},
            {"CAST(I AS MONEY)", "float/money 8"},
            {"CAST(S AS BYTES(5))", "bytes 5"},
            {"CAST(BL AS VARBYTES(512))", "varbytes 512"},
            {"CAST(S AS MEMO)", "blob/memo 21"},
            {"CAST(TS AS DATE)", "date 4"},
            {"CAST(S AS TIME)", "time 4"},
            {"CAST(D AS TIMESTAMP)", "timestamp 8"},
            {"CAST(NULL AS DATE)", "date 4"},
            {"CAST(NULL AS WIDECHAR(256))", "string/sub32 257"},
            {"CAST(B AS BOOLEAN) = TRUE", "boolean 2"},
        },
        pfPredicates, false);
    ExpectCases({
        {"CAST(S AS CHAR(0)) = 'a'", (length + " @1:16")},
        {"CAST(S AS CHAR(513)) = 'a'", (length + " @1:16")},
        // A largeint length is read whole: 2^32 + 1 is not 1.
        {"CAST(S AS CHAR(4294967297)) = 'a'", (length + " @1:16")},
        {"CAST(S AS BYTES(513)) = 'a'", (length + " @1:17")},
        {"CAST(NULL AS WIDECHAR(257)) = 'a'", (length + " @1:23")},
        {"CAST(S AS CHAR(I)) = 'a'", (length + " @1:16")},
        {"CAST(S AS CHAR(1.5)) = 'a'",
         "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 1.5 in filter "
         "expression @1:16"},
        {"CAST(S AS CHAR(NULL)) = 'a'",
         "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found NULL in filter "
         "expression @1:16"},
        {"CAST(S AS DECIMAL(10,5)) = 1", (scale + " @1:22")},
        {"CAST(B AS DATE) = D", Expected("NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression", "B",
                                         6)
                                    },
        {"CAST(D AS INTEGER) = 1", Expected("NULL, FixedChar, String, Bytes, VarBytes, Boolean, SmallInt, Word, "
                                            "AutoInc, Integer, LargeInt, Currency, Float, or BCD expression",
                                            "D", 6)
                                       },
        {"CAST(D AS TIME) = T", Expected("NULL, FixedChar, String, Bytes, VarBytes, Time, or Timestamp expression", "D",
                                         6)
                                    },
        // A wide-character target is no type a CAST may name.
        {"CAST(S AS WIDECHAR(5)) = 'a'",
         Expected("NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, "
                  "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB expression",
                  "CAST", 1)
             },
    });
    // CAST to BOOLEAN is a condition at the root.
    exprtest::VerifyOutcome outcome = VerifyText("CAST(S AS BOOLEAN)");
    // CAST is tagged with its own code, and the target type does not show in the dump; only the
    // wrapping reveals that the result is boolean.
    EXPECT_EQ(DumpTree(outcome.tree.get()), "(=#3 (CAST#50 col:S) true)");
}

namespace {

// A registry of custom functions for the parser and the verifier.
class CustomFunctionLink : public TExpressionEngineLink {
public:
    // Answers the lookup by name, ignoring case. The signature is filled in only on a match; false
    // means that the name is no custom function and leaves the signature untouched.
    bool FindCustomFunction(const std::string& name, TCustomFunctionSignature& signature) override {
        if (CompareNamesNoCase(name, "ADDDAYS") == 0) {
            signature.ResultType = dtDate;
            signature.ResultSize = 4;
            signature.ParameterCount = 2;
            signature.Parameters[0] = {dtDate, dstNone};
            signature.Parameters[1] = {dtInteger, dstNone};
            return true;
        }
        if (CompareNamesNoCase(name, "ISODD") == 0) {
            signature.ResultType = dtBoolean;
            signature.ResultSize = 2;
            signature.ParameterCount = 1;
            signature.Parameters[0] = {dtInteger, dstNone};
            return true;
        }
        if (CompareNamesNoCase(name, "WIDE") == 0) {
            signature.ResultType = dtInteger;
            signature.ResultSize = 4;
            signature.ParameterCount = wideCount;
            // ParameterCount may announce 65 or 300, but at most 64 descriptions are written, so
            // the oversized cases reach the verifier's own limit without this loop writing further
            // than that.
            for (int32_t i = 0; i < std::min(wideCount, 64); ++i)
                signature.Parameters[size_t(i)] = {dtInteger, dstNone};
            return true;
        }
        return false;
    }
    // Set by the test between calls to move WIDE across the limit; 64 is the largest count the
    // verifier accepts.
    int32_t wideCount = 64;
};

// Builds an argument list that matches a parameter count: Arguments(3) is "0, 1, 2". Without the
// right number of arguments a call to WIDE would not isolate the limit on parameters.
std::string Arguments(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i > 0 ? ", " : "") + std::to_string(i);
    return text;
}

}  // namespace

TEST(ExpressionVerifier, CustomFunctions) {
    CustomFunctionLink link;
    // The link is registered globally and points at a local object, so it has to be removed before
    // this test returns. That is why the checks in between are EXPECTs: a failed ASSERT would
    // return at once and leave later tests with a dangling pointer.
    SetExpressionEngineLink(&link);
    EXPECT_EQ(Outcome("ADDDAYS(D, 1) = D"), "boolean 2");
    // Parameters are checked as they stand: a date text is not converted for them.
    EXPECT_EQ(Outcome("ADDDAYS('2020-01-01', 1) = D"),
              Expected("NULL, Date, or Timestamp expression", "'2020-01-01'", 9));
    EXPECT_EQ(Outcome("ADDDAYS(I, 1) = D"), Expected("NULL, Date, or Timestamp expression", "I", 9));
    EXPECT_EQ(Outcome("ADDDAYS(D, 'x') = D"),
              Expected("NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression",
                       "'x'", 12));
    // The boolean result makes the call a condition at the root, so it is wrapped just like a
    // built-in function.
    EXPECT_EQ(DumpTree(VerifyText("ISODD(I)").tree.get()), "(=#3 (ISODD#98 col:I) true)");
    EXPECT_EQ(Outcome("WIDE(" + Arguments(64) + ") = 1"), "boolean 2");
    // More than 64 parameters never reach the evaluator's argument blocks.
    link.wideCount = 65;
    EXPECT_EQ(Outcome("WIDE(" + Arguments(65) + ") = 1"),
              Expected("custom function with at most 64 parameters", "WIDE", 1));
    // Squeezed into 8 bits, 300 would become 44 and pass the limit, so this case also catches a
    // count that is narrowed before the check.
    link.wideCount = 300;
    EXPECT_EQ(Outcome("WIDE(" + Arguments(300) + ") = 1"),
              Expected("custom function with at most 64 parameters", "WIDE", 1));
    SetExpressionEngineLink(nullptr);
}

namespace {

class FakeQuery : public TExpressionQueryLink {
public:
    // Records the name first, so the new entry's index is size - 1 and picks the matching slot.
    // The address serves purely as a distinct handle to compare with. There are four slots, so a
    // test may create at most four tables through one object.
    void* CreateExpressionSourceTable(const std::string& tableName) override {
        names.push_back(tableName);
        return &tables[names.size() - 1];
    }
    std::vector<std::string> names;
    int tables[4] = {};
};

}  // namespace

TEST(ExpressionVerifier, LastAutoIncBindsASourceTableOfTheQuery) {
    FakeQuery query;
    // The arguments after the flags are the condition flag, AllowNull and the query. Comparing the
    // whole vector below also proves that the table was requested exactly once.
    exprtest::VerifyOutcome outcome = VerifyText("LASTAUTOINC('orders.dat') = 1", pfPredicates, true, true, &query);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(query.names, std::vector<std::string>{"orders.dat"});
    // The function is the left operand of the comparison, and it must hold the very handle the
    // query returned, not a copy or a name.
    EXPECT_EQ(outcome.tree->Left->Reference, &query.tables[0]);
    // Without a query (a cursor's filter) nothing is created.
    outcome = VerifyText("IDENT_CURRENT('orders') = 1");
    EXPECT_EQ(outcome.tree->Left->Reference, nullptr);
}

TEST(ExpressionVerifier, NullsWhereNotAllowed) {
    // Without AllowNull an untyped NULL fails every check.
    exprtest::VerifyOutcome outcome = VerifyText("I = NULL", pfPredicates, true, false);
    EXPECT_EQ(outcome.error, Expected("NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
                                      "or BCD expression",
                                      "NULL", 5));
    EXPECT_EQ(VerifyText("NULL = I", pfPredicates, true, false).error,
              Expected("NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, "
                       "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB expression",
                       "NULL", 1));
    // COALESCE neighbours allow NULL whatever the caller asks.
    EXPECT_EQ(VerifyText("COALESCE(NULL, I) = 1", pfPredicates, true, false).error, "");
}

TEST(ExpressionVerifier, ParentLinks) {
    exprtest::VerifyOutcome outcome = VerifyText("S LIKE 'a%' AND UPPER(S2) IN ('A', 'B')");
    ASSERT_EQ(outcome.error, "");
    // The walk covers the different ways a child can hang on its parent: operands of AND through
    // Left and Right, the LIKE pattern as an argument, an argument nested inside UPPER, and the
    // last value of IN. In the IN node argument 0 is the tested value, so argument 2 is 'B'.
    TExpToken* root = outcome.tree.get();
    EXPECT_EQ(root->Parent, nullptr);
    EXPECT_EQ(root->Left->Parent, root);
    EXPECT_EQ(root->Left->GetArgument(1)->Parent, root->Left);
    TExpToken* in = root->Right;
    EXPECT_EQ(in->Parent, root);
    EXPECT_EQ(in->GetArgument(0)->GetArgument(0)->Parent, in->GetArgument(0));
    EXPECT_EQ(in->GetArgument(2)->Parent, in);
}

TEST(ExpressionVerifier, Predicates) {
    exprtest::VerifyOutcome outcome = VerifyText("UPPER(S) = UPPER('a') AND TEXTSEARCH('x' IN S)");
    ASSERT_EQ(outcome.error, "");
    // UPPER(S) passes both tests, while UPPER('a') is a case function but not one of a column.
    // TEXTSEARCH is boolean and an operand of AND, so it was wrapped in a comparison with TRUE and
    // has to be reached through Right->Left.
    const TExpToken* compare = outcome.tree->Left;
    EXPECT_TRUE(TExpressionVerifier::IsCaseFunction(compare->Left));
    EXPECT_TRUE(TExpressionVerifier::IsCaseFunctionOfColumn(compare->Left));
    EXPECT_TRUE(TExpressionVerifier::IsCaseFunction(compare->Right));
    EXPECT_FALSE(TExpressionVerifier::IsCaseFunctionOfColumn(compare->Right));
    EXPECT_FALSE(TExpressionVerifier::IsTextSearchFunction(compare->Left));
    EXPECT_TRUE(TExpressionVerifier::IsTextSearchFunction(outcome.tree->Right->Left));
}

TEST(ExpressionVerifier, MessageTexts) {
    using typesets::Of;
    // In each pair the first set holds types and the second subtypes. "NULL" is a fixed prefix and
    // not an entry of the list, so a single type gets no "or", while two types are joined with ",
    // or ". An empty set leaves just the prefix, which is the text "BL = BL" produces.
    EXPECT_EQ(TExpressionVerifier::TypeSetText({Of({dtBoolean}), Of({dstNone})}), "NULL, Boolean expression");
    EXPECT_EQ(TExpressionVerifier::TypeSetText({Of({dtDate, dtTimestamp}), Of({dstNone})}),
              "NULL, Date, or Timestamp expression");
    EXPECT_EQ(TExpressionVerifier::TypeSetText({}), "NULL expression");
    EXPECT_EQ(TExpressionVerifier::TokenClassSetText(ClassBit(tcColumnName) | ClassBit(tcConstantValue)),
              "column name, or constant value");
    EXPECT_EQ(TExpressionVerifier::TokenClassSetText(ClassBit(tcFunctionName)), "function name");

    // Code and context are plain fields that the caller sets before use, so the same checks can
    // report for a filter or for an SQL statement.
    TExpressionVerifier verifier(nullptr);
    verifier.ErrorCode = 11949;
    verifier.ContextText = "SQL statement";
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcFunctionName;
    node->Text = "UPPER";
    node->Line = 3;
    node->Column = 7;
    try {
        // A function name is neither of the two accepted classes, so this must throw; FAIL is
        // reached only if it does not.
        verifier.ExpectColumnOrConstant(node.get());
        FAIL();
    } catch (const EExpressionError& e) {
        EXPECT_EQ(e.MessageText, "Expected column name, or constant value but instead found UPPER in SQL statement");
        EXPECT_EQ(e.Code, 11949);
        // The position travels in fields of its own and is not part of MessageText, which ends
        // with the context. The " @line:column" seen in the other tests is added to it afterwards.
        EXPECT_EQ(e.Line, 3);
        EXPECT_EQ(e.Column, 7);
    }
}
