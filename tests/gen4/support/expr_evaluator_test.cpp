// Evaluation of whole trees: filter texts over small records, evaluated as
// verified and as prepared for a filter.
#include <gtest/gtest.h>

#include <sstream>

#include "gen4/support/expr_errors.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_services.h"
#include "tests/gen4/support/expr_eval_test_support.h"

namespace varnok4 {
namespace {

using evaltest::Column;
using evaltest::TestTable;

TestTable& Table() {
    static TestTable table({
        {"S", dtString, dstNone, 21},
        {"T", dtString, dstNone, 21},
        {"FC", dtString, dstFixedChar, 11},
        {"I", dtInteger},
        {"J", dtInteger},
        {"SI", dtSmallInt},
        {"W", dtWord},
        {"L", dtLargeInt},
        {"F", dtFloat},
        {"D", dtBCD, dstNone, 0, 2},
        {"DT", dtDate},
        {"TS", dtTimestamp},
        {"B", dtBoolean},
        {"M", dtBlob, dstMemo, 1200},
        {"LS", dtString, dstNone, 1101},
    });
    return table;
}

// "I=5;S=ab" -> a record; unnamed columns are NULL.
std::vector<uint8_t> RecordOf(const std::string& text) {
    std::map<std::string, std::string> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        if (item.empty()) continue;
        size_t eq = item.find('=');
        values[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return Table().Record(values);
}

// How a case is evaluated.
enum Mode {
    Raw,         // the verified tree itself
    Filter,      // prepared: partial compare allowed, case-sensitive
    NoPartial,   // prepared: no partial compare, case-sensitive (as SQL conditions)
    Insensitive, // prepared: no partial compare, case-insensitive
    Both,        // Raw and NoPartial give the same value
};

std::string Evaluate(const std::string& text, const std::string& record, Mode mode) {
    TestTable* table = &Table();
    // Filters are verified as conditions, as a cursor verifies them.
    TExpressionPtr tree = evaltest::ParseTyped(text, *table, pfPredicates, mode != Raw);
    std::vector<uint8_t> image = RecordOf(record);
    TExpToken* root = tree.get();
    TExpressionPtr prepared;
    if (mode != Raw) {
        prepared = PrepareFilterTree(tree.get(), table, &TestTable::ReadColumn, 0,
                                     mode == Insensitive, mode != Filter);
        root = prepared.get();
    }
    EvaluateExpression(root, image.data(), table, &TestTable::ReadColumn, 0);
    return evaltest::ValueText(*root);
}

struct Case {
    const char* text;
    const char* record;
    const char* expected;
    Mode mode = Both;
};

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " with " + c.record);
        if (c.mode == Both) {
            EXPECT_EQ(Evaluate(c.text, c.record, Raw), c.expected) << "verified tree";
            EXPECT_EQ(Evaluate(c.text, c.record, NoPartial), c.expected) << "prepared tree";
        } else {
            EXPECT_EQ(Evaluate(c.text, c.record, c.mode), c.expected);
        }
    }
}

TEST(ExpressionEvaluator, NullRulesOfComparisonsAndArithmetic) {
    RunCases({
        {"I = 5", "I=5", "TRUE"},
        {"I = 5", "", "FALSE"},
        {"I = NULL", "", "TRUE"},
        {"I = NULL", "I=0", "FALSE"},
        {"I <> NULL", "I=0", "TRUE"},
        {"NOT (I > 5)", "", "TRUE"},
        {"S < 'a'", "", "TRUE"},  // a NULL text compares as the empty text
        {"S >= ''", "", "TRUE"},
        {"'ab' + S", "", "'ab'", Raw},
        {"S + T", "S=ab;T=cd", "'abcd'", Raw},
        {"I + 1", "", "NULL", Raw},
        {"7 / 2", "", "3.5", Raw},
        {"I / 0", "I=7", "NULL", Raw},
    });
}

TEST(ExpressionEvaluator, AndOrEvaluateTheRightOperandOnlyWhenNeeded) {
    // SQRT of a negative number fails the evaluation when it is reached (a
    // prepared filter computes it once, while it is prepared).
    RunCases({
        {"I = 1 OR SQRT(-1) > 0", "I=1", "TRUE", Raw},
        {"I = 2 AND SQRT(-1) > 0", "I=1", "FALSE", Raw},
        {"I = 1 AND J = 2", "I=1;J=2", "TRUE"},
        {"I = 2 OR J = 2", "I=1;J=3", "FALSE"},
    });
    EXPECT_THROW(Evaluate("I = 2 OR SQRT(-1) > 0", "I=1", Raw), EMathError);
    EXPECT_THROW(Evaluate("I = 2 OR SQRT(-1) > 0", "I=1", NoPartial), EMathError);
    EXPECT_THROW(Evaluate("I = 1 AND SQRT(-1) > 0", "I=1", Raw), EMathError);
}

TEST(ExpressionEvaluator, PredicatesLikeInBetween) {
    RunCases({
        {"S LIKE 'a%c'", "S=abbc", "TRUE"},
        {"S LIKE 'a%c'", "S=abd", "FALSE"},
        {"S LIKE 'a_c'", "S=abc", "TRUE"},
        {"S LIKE 'a%'", "", "FALSE"},
        {"S NOT LIKE 'a%'", "", "TRUE"},
        {"S NOT LIKE 'a%'", "S=ab", "FALSE"},
        {"S LIKE 'A%'", "S=ab", "FALSE"},  // LIKE is case-sensitive
        {"S LIKE 'a\\%' ESCAPE '\\'", "S=a%", "TRUE"},
        {"S LIKE 'a\\%' ESCAPE '\\'", "S=ab", "FALSE"},
        {"I IN (1, NULL)", "", "TRUE"},
        {"I IN (1, NULL)", "I=1", "TRUE"},
        {"I IN (1, 3)", "I=2", "FALSE"},
        {"I NOT IN (1, 2)", "", "TRUE"},
        {"I NOT IN (1, 2)", "I=2", "FALSE"},
        {"S IN ('x', 'ab')", "S=ab", "TRUE"},
        {"I BETWEEN NULL AND NULL", "", "TRUE"},
        {"I BETWEEN NULL AND NULL", "I=1", "FALSE"},
        {"I BETWEEN 1 AND 3", "I=3", "TRUE"},
        {"I BETWEEN 1 AND 3", "I=4", "FALSE"},
        {"I NOT BETWEEN 1 AND 3", "I=4", "TRUE"},
        {"I NOT BETWEEN 1 AND 3", "", "TRUE"},
        {"DT BETWEEN '2024-01-01' AND '2024-01-31'", "DT=2024-01-15", "TRUE"},
    });
    // IN stops at the first item that matches: the failing item is never reached.
    EXPECT_EQ(Evaluate("I IN (1, SQRT(-1))", "I=1", Raw), "TRUE");
    EXPECT_THROW(Evaluate("I IN (1, SQRT(-1))", "I=2", Raw), EMathError);
}

TEST(ExpressionEvaluator, ConditionalFunctions) {
    RunCases({
        {"IF(I > 1 THEN 'big' ELSE 'small')", "I=5", "'big'", Raw},
        {"IF(I > 1 THEN 'big' ELSE 'small')", "", "'small'", Raw},
        // A NULL boolean column holds 0: the ELSE branch.
        {"IF(B THEN 1 ELSE 2)", "", "2", Raw},
        {"IF(B THEN 1 ELSE 2)", "B=True", "1", Raw},
        {"IFNULL(I THEN 0 ELSE I)", "", "0", Raw},
        {"IFNULL(I THEN 0 ELSE I)", "I=5", "5", Raw},
        {"COALESCE(I, J, 7)", "", "7", Raw},
        {"COALESCE(I, J, 7)", "J=3", "3", Raw},
        {"COALESCE(I, J)", "", "NULL", Raw},
        {"NULLIF(5, 5)", "", "NULL", Raw},
        {"NULLIF(I, J)", "", "NULL", Raw},
        {"NULLIF(5, 6)", "", "5", Raw},
        {"NULLIF(I, 6)", "I=5", "5", Raw},
        {"CASE WHEN I = 1 THEN 'one' WHEN I = 2 THEN 'two' END", "I=2", "'two'", Raw},
        {"CASE WHEN I = 1 THEN 'one' WHEN I = 2 THEN 'two' END", "I=3", "NULL", Raw},
        {"CASE WHEN I = 1 THEN 'one' ELSE 'other' END", "", "'other'", Raw},
        {"CASE I WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END", "I=2", "'two'", Raw},
        // IF converts the chosen value to the node's type.
        {"IF(I > 1 THEN F ELSE I)", "I=5;F=2.5", "2.5", Raw},
        {"IF(I > 1 THEN F ELSE I)", "I=0;F=2.5", "0", Raw},
    });
}

TEST(ExpressionEvaluator, CastConvertsOrGivesNull) {
    RunCases({
        {"CAST(I AS CHAR(10))", "I=42", "'42'", Raw},
        {"CAST('12' AS INTEGER)", "", "12", Raw},
        {"CAST('x' AS INTEGER)", "", "NULL", Raw},  // a failed conversion is NULL
        {"CAST(F AS INTEGER)", "F=2.7", "2", Raw},
        {"CAST(S AS DATE)", "S=2024-01-31", "2024-01-31", Raw},
        {"CAST(S AS DATE)", "S=no date", "NULL", Raw},
        {"CAST(I AS BOOLEAN)", "I=5", "TRUE", Raw},
        {"CAST(S AS CHAR(3))", "S=abcdef", "'abc'", Raw},
        {"CAST(I AS CHAR(10))", "", "NULL", Raw},
        {"CAST(M AS CHAR(4))", "M=memo text", "'memo'", Raw},
        {"UPPER(S)", "S=ab", "'AB'", Raw},
        {"LOWER(S)", "S=AB", "'ab'", Raw},
    });
}

TEST(ExpressionEvaluator, AJoinedTextTooLongToHoldIsNull) {
    // Two texts whose sizes add up beyond 32 bits: the size is computed in 64
    // bits and the node becomes NULL instead of wrapping.
    TExpressionPtr tree = evaltest::ParseTyped("'a' + 'b'", Table());
    tree->Left->DataSize = 1500000000;
    tree->Right->DataSize = 1500000000;
    EvaluateExpression(tree.get(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(tree->IsNull, 1);
}

TEST(ExpressionEvaluator, ColumnWithoutReaderRaisesTheInternalError) {
    TExpressionPtr tree = evaltest::ParseTyped("I = 1", Table());
    try {
        EvaluateExpression(tree.get(), nullptr, nullptr, nullptr, 0);
        FAIL() << "no error";
    } catch (const EExpressionError& e) {
        EXPECT_EQ(e.Code, 11949);
        EXPECT_EQ(e.MessageText, "Internal error: Column \"I\" specified illegally");
        EXPECT_EQ(e.Line, 0);
        EXPECT_EQ(e.Column, 0);
        EXPECT_EQ(e.TableName, "");
    }
}

TEST(ExpressionEvaluator, AggregatesCarryTheCurrentOperand) {
    TExpressionPtr tree = evaltest::ParseTyped("SUM(I + 1)", Table(), pfAggregates);
    std::vector<uint8_t> image = RecordOf("I=4");
    EvaluateExpression(tree.get(), image.data(), &Table(), &TestTable::ReadColumn, 0);
    EXPECT_EQ(evaltest::ValueText(*tree), "5");
}

// ---- Prepared filters ----

TEST(ExpressionEvaluator, PartialComparesWithTrailingStars) {
    RunCases({
        {"S = 'ab*'", "S=abc", "TRUE", Filter},
        {"S = 'ab*'", "S=ab", "TRUE", Filter},
        {"S = 'ab*'", "S=xab", "FALSE", Filter},
        {"S = 'ab**'", "S=abc", "TRUE", Filter},
        {"S <> 'ab*'", "S=abc", "FALSE", Filter},
        {"S = 'ab*'", "S=abc", "FALSE", NoPartial},
        {"S = 'ab*'", "S=ab*", "TRUE", NoPartial},
        {"S = 'a*b*'", "S=a*bc", "FALSE", Filter},  // not a final run: a whole-value compare
        {"S = 'a*b*'", "S=a*b*", "TRUE", Filter},
        {"S = '*'", "", "TRUE", Filter},
        {"S = '*'", "S=x", "TRUE", Filter},
        {"S <> '*'", "S=x", "FALSE", Filter},
        {"S <> '*'", "", "FALSE", Filter},
        {"S = 'Even'", "S=EVEN", "TRUE", Insensitive},
        {"S = 'Even'", "S=EVEN", "FALSE", NoPartial},
        {"S = 'ev*'", "S=EVEN", "FALSE", Filter},
        {"UPPER(S) = UPPER('ab')", "S=aB", "TRUE"},
    });
}

TEST(ExpressionEvaluator, LikePrefixesAsPreparedCompares) {
    RunCases({
        {"S LIKE 'ab%'", "S=abx", "TRUE"},
        {"S LIKE 'ab%'", "S=ab", "TRUE"},
        {"S LIKE 'ab%'", "S=aab", "FALSE"},
        {"S LIKE 'ab%'", "", "FALSE"},
        {"S NOT LIKE 'ab%'", "", "TRUE"},
        {"S LIKE 'ab%'", "S=AB", "FALSE", Insensitive},  // the filter's case option is not applied to LIKE
        {"S LIKE 'a\\%b%' ESCAPE '\\'", "S=a%bc", "TRUE"},
        {"S LIKE 'a\\%b%' ESCAPE '\\'", "S=axbc", "FALSE"},
        {"S LIKE '\\%' ESCAPE '\\'", "S=%", "TRUE"},
        {"S LIKE '\\%' ESCAPE '\\'", "S=a", "FALSE"},
        {"S LIKE 'a_c%'", "S=abcd", "TRUE"},
        // As prepared, LIKE '%' holds for every record, NULL included.
        {"S LIKE '%'", "", "TRUE", NoPartial},
        {"S LIKE '%'", "", "FALSE", Raw},
        {"S NOT LIKE '%'", "S=a", "FALSE", NoPartial},
    });
}

TEST(ExpressionEvaluator, FoldedConstantsOfFilters) {
    RunCases({
        {"B", "", "FALSE", NoPartial},  // a bare boolean filter is B = TRUE
        {"B", "B=True", "TRUE", NoPartial},
        {"-5 < I", "I=0", "TRUE"},
        {"NOT (1 = 2)", "", "TRUE"},
        {"S > NULL", "S=a", "TRUE", NoPartial},  // the NULL takes the text type: ''
        {"I > NULL", "I=1", "FALSE"},
        // A constant the column's type does not hold is never truncated.
        {"I = 2.5", "I=2", "FALSE"},
        {"I <> 2.5", "", "TRUE"},
        {"I < 2.5", "I=2", "TRUE"},
        {"I < 2.5", "I=3", "FALSE"},
        {"I >= 2.5", "I=3", "TRUE"},
        {"I <= -2.5", "I=-2", "FALSE"},
        {"I <= -2.5", "I=-3", "TRUE"},
        {"SI = 40000", "SI=32767", "FALSE"},
        {"SI < 40000", "SI=32767", "TRUE"},
        {"SI < 40000", "", "FALSE"},
        {"SI <> 100000", "", "TRUE"},
        {"W > -1", "W=0", "TRUE"},
        {"W = -1", "W=65535", "FALSE"},
        {"I IN (2.5, 3)", "I=2", "FALSE"},
        {"I IN (2.5, 3)", "I=3", "TRUE"},
        {"I BETWEEN 1.5 AND 3.5", "I=1", "FALSE"},
        {"I BETWEEN 1.5 AND 3.5", "I=2", "TRUE"},
        {"I BETWEEN 1.5 AND 3.5", "I=3", "TRUE"},
        {"I BETWEEN 1.5 AND 3.5", "I=4", "FALSE"},
        {"SI BETWEEN -40000 AND 40000", "SI=5", "TRUE"},
        {"SI BETWEEN -40000 AND 40000", "", "FALSE"},
        {"D = 2.005", "D=2.01", "FALSE"},
        {"D < 2.005", "D=2", "TRUE"},
        {"D > 2.005", "D=2.01", "TRUE"},
        {"DT < CAST('2024-01-02 12:00' AS TIMESTAMP)", "DT=2024-01-02", "TRUE"},
        {"DT = CAST('2024-01-02 12:00' AS TIMESTAMP)", "DT=2024-01-02", "FALSE"},
        {"DT > CAST('2024-01-02 12:00' AS TIMESTAMP)", "DT=2024-01-02", "FALSE"},
        {"DT >= CAST('2024-01-02 12:00' AS TIMESTAMP)", "DT=2024-01-03", "TRUE"},
        {"I = TRUE", "I=5", "TRUE"},  // TRUE equals every non-zero integer
    });
}

TEST(ExpressionEvaluator, CaseListsWithoutColumnsKeepTheirItems) {
    // The WHEN list holds no column; folding it whole would lose its items and
    // take the first result for the ELSE value.
    RunCases({
        {"CASE WHEN 1 = 2 THEN I ELSE 0 END = 5", "I=5", "FALSE"},
        {"CASE WHEN 1 = 1 THEN I ELSE 0 END = 5", "I=5", "TRUE"},
        {"CASE I WHEN 1 THEN 'a' ELSE 'b' END = 'b'", "I=2", "TRUE"},
    });
}

TEST(ExpressionEvaluator, LongTextsAreNeitherCutNorOverread) {
    const std::string longText(1100, 'x');
    const std::string digits(600, '7');
    RunCases({
        {"LENGTH(IF(I = 1 THEN LS ELSE T))", ("I=1;LS=" + longText).c_str(), "1100", Raw},
        {"IF(I = 1 THEN LS ELSE T) = LS", ("I=1;LS=" + longText).c_str(), "TRUE", Raw},
        {"LENGTH(M + M)", ("M=" + longText).c_str(), "2200", Raw},
        // The verifier sized this node exactly, without a buffer behind it.
        {"LENGTH(LS + LS)", ("LS=" + longText).c_str(), "2200", Raw},
        {"CAST(LS AS INTEGER)", "LS=42", "42", Raw},
        {"CAST(LS AS INTEGER)", ("LS=" + digits).c_str(), "NULL", Raw},
    });
}

}  // namespace
}  // namespace varnok4
