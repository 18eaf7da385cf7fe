/*
 * Feeds short texts to the expression parser and compares the resulting tree, or the error's
 * message, position and code, with what is expected. Most tests loop over a table through
 * ParseFilter, which turns one text and a set of flags into a dumped tree or an error. The others
 * drive a parser directly: SetText, then NextToken to load the first token, then ParseExpression,
 * whose result a TExpressionPtr owns. Custom functions, the data-file extension and error raising
 * come from an engine link shared by the parsers, so tests that need one install a fake for their
 * own scope.
 */
#include "gen4/support/expr_parser.h"

#include <gtest/gtest.h>

#include "gen4/support/expr_test_support.h"

using namespace varnok4;
using varnok4::exprtest::DumpTree;
using varnok4::exprtest::FakeStatement;
using varnok4::exprtest::ParseFilter;

namespace {

// A text and the dump of its tree. A node prints as its source text, '#', its code, then its
// operands, so "(=#3 col:a i1)" is operator code 3 over column a and integer 1. The prefixes l and
// f mark large integers and floats, and strings stand in quotes.
struct TreeCase {
    const char* text;
    const char* tree;
    // Rows that leave this out parse with LIKE, IN, BETWEEN and IS NULL admitted. A row that tests
    // a refusal, or a construct working without the flag, must give 0 explicitly.
    ParseFlags flags = pfPredicates;
};

// A text that must fail. Line and column are part of the expected string, so a message raised at
// the wrong token fails the row even when its wording is right.
struct ErrorCase {
    const char* text;
    const char* error;  // message " @" line ":" column
    ParseFlags flags = pfPredicates;
};

// An engine with one custom function and its own data-file extension, raising
// errors with a recognisable code.
class FakeEngine : public TExpressionEngineLink {
public:
    // Must leave by throwing, as it is declared noreturn and the parser has no result to go on
    // with.
    [[noreturn]] void RaiseError(uint16_t code, const std::string& databaseName, const std::string& tableName,
                                 const std::string& messageText, int32_t line, int32_t column) override {
        // Counted before the throw, so a test can tell that one failure is reported once and not
        // again while the parse unwinds.
        ++raised;
        // The prefix on the database name shows that the error passed through this engine, since
        // the other values are handed on as they came.
        throw EExpressionError(code, "engine:" + databaseName, tableName, messageText, line, column);
    }
    // Knows exactly two spellings and compares them by case, so "twice" would be an ordinary
    // column. On a miss the signature is left untouched.
    bool FindCustomFunction(const std::string& name, TCustomFunctionSignature& signature) override {
        if (name != "Twice" && name != "TWICE") return false;
        signature.ResultType = dtFloat;
        signature.ResultSubType = dstMoney;
        signature.ResultSize = 8;
        // The count drives the argument parsing: with 2, a comma must follow the first argument
        // and a closing parenthesis the second.
        signature.ParameterCount = 2;
        return true;
    }
    // The extension that is dropped from a table name in a qualified column: "[t.tbl]" becomes t,
    // while "[t.dat]" keeps its ending.
    std::string TableDataExtension() override { return ".tbl"; }

    int raised = 0;
};

// Installs an engine link for one scope. The destructor also runs when an assertion returns early
// or an exception leaves the test, so no later test sees a link to a dead engine. Declare it after
// the engine, so that it is destroyed first.
struct EngineInstalled {
    explicit EngineInstalled(TExpressionEngineLink* link) { SetExpressionEngineLink(link); }
    // Resets to no link, not to the one installed before, so two of these must not be nested.
    ~EngineInstalled() { SetExpressionEngineLink(nullptr); }
};

}  // namespace

// From loosest to tightest the levels are OR, AND, NOT, comparison, additive, multiplicative and
// sign, and equal levels group to the left. In "a + b * c - d / e" the product goes under '+', and
// '-' then takes that sum on its left and the quotient on its right.
TEST(ExpressionParser, OperatorsAndPrecedence) {
    // IS NULL has no code of its own: it shares 3 with '=' and gets a null right operand, as IS
    // NOT NULL shares 4 with '<>'. Operators written as two tokens, such as "< >", keep the
    // spacing of the source in their text but get the usual code.
    const TreeCase cases[] = {
        {"EvenOrOdd = 'Even'", "(=#3 col:EvenOrOdd 'Even')"},
        {"A = 1 B", "(=#3 col:A i1)"},  // text after the expression is not examined
        {"a < > b", "(< >#4 col:a col:b)"},
        {"a >< b", "(><#4 col:a col:b)"},
        {"a<b", "(<#6 col:a col:b)"},
        {"a>b", "(>#5 col:a col:b)"},
        {"a <= b", "(<=#8 col:a col:b)"},
        {"a > = b", "(> =#7 col:a col:b)"},
        {"a OR b AND c", "(OR#11 col:a (AND#10 col:b col:c))"},
        {"a = 1 OR b = 2 OR c", "(OR#11 (OR#11 (=#3 col:a i1) (=#3 col:b i2)) col:c)"},
        {"a + b * c - d / e", "(-#18 (+#17 col:a (*#19 col:b col:c)) (/#20 col:d col:e))"},
        {"(a + b) * c", "(*#19 (+#17 col:a col:b) col:c)"},
        {"a || b", "(||#17 col:a col:b)"},
        {"a | | b", "(| |#17 col:a col:b)"},
        {"a mod 3", "(mod#72 col:a i3)"},
        {"-a + +2", "(+#17 (-a#15 col:a) (+2#16 i2))"},
        {"- ( a+b )", "(-( a+b )#15 (+#17 col:a col:b))"},
        {"NOT A IS NULL", "(NOT#9 (IS NULL#3 col:A null))"},
        {"A IS  NOT NULL", "(IS  NOT NULL#4 col:A null)"},
        {"NOT NOT a", "(NOT#9 col:NOT)"},  // one NOT; the second is a column
        {"a /* note */ = -- to the end\r\n 1", "(=#3 col:a i1)"},
        {"UPPER(a) = 'X'", "(=#3 (UPPER#31 col:a) 'X')"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(ParseFilter(c.text, c.flags).tree, c.tree) << c.text;
}

// An operand that starts with a primary is read without the descent through
// every level; whatever follows it must still reach the level it belongs to,
// and what follows no level must end the expression there.
TEST(ExpressionParser, AnOperandContinuesIntoEveryLevel) {
    // The node's text keeps the source bytes, soft hyphen included, while its code is that of the
    // plain keyword. Rows that end in "col:a" show that a word which merely begins like a keyword
    // stops the expression without an error.
    const TreeCase cases[] = {
        {"a MOD 2 = 0", "(=#3 (MOD#72 col:a i2) i0)"},
        {"a / 2 + 1", "(+#17 (/#20 col:a i2) i1)"},
        {"'s' * 2", "(*#19 's' i2)"},
        {"a - 1 < 2", "(<#6 (-#18 col:a i1) i2)"},
        {"a || 'x' = 'y'", "(=#3 (||#17 col:a 'x') 'y')"},
        {"a >= 1", "(>=#7 col:a i1)"},
        {"a IS NULL AND b", "(AND#10 (IS NULL#3 col:a null) col:b)"},
        {"a NOT LIKE 'x' OR b", "(OR#11 (NOT LIKE#35 col:a 'x') col:b)"},
        {"a BETWEEN 1 AND 2", "(BETWEEN#33 col:a i1 i2)"},
        {"a in (1) and b", "(and#10 (in#29 col:a i1) col:b)"},
        {"1 AND 2 OR 3", "(OR#11 (AND#10 i1 i2) i3)"},
        {"(a) = 1", "(=#3 col:a i1)"},
        {"UPPER(a) || b", "(||#17 (UPPER#31 col:a) col:b)"},
        {"[ a b ] = 1", "(=#3 col:a b i1)"},
        {"? > 1", "(>#5 null i1)", pfPredicates | pfParameters},
        // A keyword spelt with an ignorable soft hyphen is still the keyword.
        {"a O\xADR b", "(O\xADR#11 col:a col:b)"},
        {"a AN\xAD" "D b", "(AN\xAD" "D#10 col:a col:b)"},
        // Nothing of any level follows: the operand is the expression.
        {"a", "col:a"},
        {"a, b", "col:a"},
        {"a) = 1", "col:a"},
        {"a FROM t", "col:a"},
        {"a ORX b", "col:a"},
        {"a ANDS b", "col:a"},
        {"a BETWEENX b", "col:a"},
        {"a \xC9S NULL", "col:a"},
        // A leading NOT or sign descends as before.
        {"NOT a = 1 AND b", "(AND#10 (NOT#9 (=#3 col:a i1)) col:b)"},
        {"-a * 2", "(*#19 (-a#15 col:a) i2)"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(ParseFilter(c.text, c.flags).tree, c.tree) << c.text;
    // A star may stand alone but no operator may follow it, at any level.
    EXPECT_EQ(ParseFilter("*", pfStar).tree, "col:*");
    // Predicates are admitted here so that the star is the sole cause of the failure; without the
    // flag "* IS NULL" could be refused for its IS NULL. Only part of the message is matched,
    // because the operator's text follows the star in it.
    for (const char* text : {"* MOD 2", "* = 1", "* AND a", "* OR a", "* IS NULL"})
        EXPECT_NE(ParseFilter(text, pfStar | pfPredicates).error.find("Invalid expression *"), std::string::npos)
            << text;
}

// The negated forms have codes of their own (LIKE 28 and 35, BETWEEN 33 and 34, IN 29 and 36) and
// are not wrapped in a NOT node.
TEST(ExpressionParser, Predicates) {
    // The first AND after BETWEEN separates its bounds and only the next one is logical, so "a
    // BETWEEN 1 AND 2 AND b" is an AND over the BETWEEN and b. An ESCAPE character becomes a third
    // operand of LIKE.
    const TreeCase cases[] = {
        {"a LIKE 'x%'", "(LIKE#28 col:a 'x%')"},
        {"a not like 'x%' escape '\\'", "(not like#35 col:a 'x%' '\\')"},
        {"a BETWEEN 1 AND 2 AND b", "(AND#10 (BETWEEN#33 col:a i1 i2) col:b)"},
        {"a NOT BETWEEN 1 + 1 AND 2", "(NOT BETWEEN#34 col:a (+#17 i1 i1) i2)"},
        {"a IN (1, 2, 3)", "(IN#29 col:a i1 i2 i3)"},
        {"a NOT IN ('x')", "(NOT IN#36 col:a 'x')"},
        // IF admits the predicates wherever it stands.
        {"IF(a LIKE 'x' THEN 1 ELSE b IN (2))", "(IF#67 (LIKE#28 col:a 'x') i1 (IN#29 col:b i2))", 0},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(ParseFilter(c.text, c.flags).tree, c.tree) << c.text;
}

// A whole number takes the smallest kind that holds it: 2147483647 is an integer, 2147483648 a
// large integer, and 9223372036854775808, one past the 64-bit limit, a float. A point or an
// exponent makes a float whatever the value, so "1E+2" is f100.
TEST(ExpressionParser, Constants) {
    const TreeCase cases[] = {
        {"2147483647", "i2147483647"},
        {"2147483648", "l2147483648"},
        {"9223372036854775807", "l9223372036854775807"},
        {"9223372036854775808", "f9.22337203685478e+18"},
        {"1.5e3", "f1500"},
        {"1E+2", "f100"},
        {".5", "f0.5"},
        {"#65", "'A'"},
        {"#065", "'A'"},
        {"'it''s'", "'it's'"},
        {"''", "null:1"},  // an empty string is a NULL string
        {"TRUE", "true"},
        {"false", "false"},
        {"Null", "null"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(ParseFilter(c.text, c.flags).tree, c.tree) << c.text;
}

TEST(ExpressionParser, ConstantNodes) {
    TExpressionParser parser(nullptr);
    parser.SetText("EvenOrOdd = 'Even'", 1, 1);
    // ParseExpression starts from the current token, so the first one has to be read after
    // SetText.
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates));
    EXPECT_EQ(tree->TokenClass, tcBinaryOperator);
    EXPECT_EQ(tree->DataType, dtBoolean);
    EXPECT_EQ(tree->Left->TokenClass, tcColumnName);
    EXPECT_EQ(tree->Left->Code, 0);
    EXPECT_EQ(tree->Right->TokenClass, tcConstantValue);
    EXPECT_EQ(tree->Right->DataType, dtString);
    // String sizes count one more than the characters: 5 for 'Even', 2 for a single character and
    // 1 for the empty string.
    EXPECT_EQ(tree->Right->DataSize, 5);
    // Text is the source with its quotes, while the value without them is read through Chars().
    EXPECT_EQ(tree->Right->Text, "'Even'");
    EXPECT_EQ(tree->Right->Column, 13);

    // Groups as (TRUE + #9) + (-''), so the two leading constants hang under the left '+' and the
    // empty string under the sign on the right.
    parser.SetText("TRUE + #9 + -''", 1, 1);
    parser.NextToken();
    // Resetting frees the first tree; the raw pointers taken below point into the new one and are
    // owned by it.
    tree.reset(parser.ParseExpression(0));
    const TExpToken* boolean = tree->Left->Left;
    EXPECT_EQ(boolean->DataSize, 2);
    EXPECT_EQ(boolean->Text, "TRUE");
    EXPECT_EQ(tree->Left->DataType, dtBoolean);  // arithmetic takes the left operand's type
    const TExpToken* tab = tree->Left->Right;
    EXPECT_EQ(tab->DataSize, 2);
    EXPECT_EQ(tab->Chars()[0], '\t');
    const TExpToken* empty = tree->Right->Left;
    EXPECT_EQ(empty->IsNull, 1);
    EXPECT_EQ(empty->DataSize, 1);
    // A sign node's text runs from the sign to the end of its operand, not just over the sign.
    EXPECT_EQ(tree->Right->Text, "-''");
}

// Many separators may be a keyword or a comma, and both give the same tree, as "LEFT(a FOR 2)" and
// "Left(A, 2)" do. A bracketed or quoted name is never a function, so "[Left]" is a column.
TEST(ExpressionParser, FunctionCalls) {
    // Some words choose the code and do not become arguments: LEADING gives 42, BOTH gives 44 like
    // ALLTRIM, and YEAR in EXTRACT gives 51. RTRIM and ALLTRIM supply a blank as the first
    // argument. A CASE holds a WHEN node and a THEN node of parallel lists; "CASE a WHEN 1"
    // becomes the condition a = 1, and a missing ELSE adds a null as the last result.
    const TreeCase cases[] = {
        {"Left(A, 2)", "(Left#46 col:A i2)"},
        {"[Left]", "col:Left"},
        {"\"Left\"", "col:Left"},
        {"[ spaced name ]", "col:spaced name"},
        {"LEFT(a FOR 2)", "(LEFT#46 col:a i2)"},
        {"REPEAT('ab', 3)", "(REPEAT#48 'ab' i3)"},
        {"CONCAT(a WITH b)", "(CONCAT#49 col:a col:b)"},
        {"SUBSTRING(a FROM 2 FOR 3)", "(SUBSTRING#38 col:a i2 i3)"},
        {"SUBSTRING(a, 2)", "(SUBSTRING#38 col:a i2)"},
        {"REPLACE('a' WITH 'b' IN c)", "(REPLACE#39 'a' 'b' col:c)"},
        {"POSITION('a' IN b)", "(POSITION#40 'a' col:b)"},
        {"OCCURS('a', b)", "(OCCURS#41 'a' col:b)"},
        {"CAST(a AS VARCHAR(20))", "(CAST#50 col:a i20)"},
        {"CAST(a + 1, DECIMAL(10, 2))", "(CAST#50 (+#17 col:a i1) i10 i2)"},
        {"TRIM(LEADING 'x' FROM a)", "(TRIM#42 'x' col:a)"},
        {"TRIM(BOTH ' ', a)", "(TRIM#44 ' ' col:a)"},
        {"RTRIM(a)", "(RTRIM#43 ' ' col:a)"},
        {"ALLTRIM(a)", "(ALLTRIM#44 ' ' col:a)"},
        {"EXTRACT(YEAR FROM d)", "(EXTRACT#51 col:d)"},
        {"EXTRACT(msecond, d)", "(EXTRACT#60 col:d)"},
        {"ROUND(a TO 2)", "(ROUND#71 col:a i2)"},
        {"ROUND(a)", "(ROUND#71 col:a)"},
        {"TRUNC(a, 1)", "(TRUNC#93 col:a i1)"},
        {"MOD(a, 2)", "(MOD#72 col:a i2)"},
        {"ATAN2(1, 2)", "(ATAN2#76 i1 i2)"},
        {"POWER(2 TO 3)", "(POWER#86 i2 i3)"},
        {"PI", "(PI#85)"},
        {"PI()", "(PI#85)"},
        {"RAND", "(RAND#88)"},
        {"RAND()", "(RAND#88)"},
        {"RAND(RANGE 10)", "(RAND#88 i10)"},
        {"RAND(10)", "(RAND#88 i10)"},
        {"IFNULL(a, 0, 1)", "(IFNULL#69 col:a i0 i1)"},
        {"NULLIF(a, 0)", "(NULLIF#105 col:a i0)"},
        {"COALESCE(a, b, 0)", "(COALESCE#68 col:a col:b i0)"},
        {"CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END",
         "(CASE#106 (WHEN#107 (=#3 col:a i1) (=#3 col:a i2)) (THEN#108 'x' 'y' null))"},
        {"CASE WHEN a > 1 THEN 1 ELSE 0 END", "(CASE#106 (WHEN#107 (>#5 col:a i1)) (THEN#108 i1 i0))"},
        {"TEXTSEARCH('w' IN m)", "(TEXTSEARCH#94 'w' col:m)"},
        {"TEXTOCCURS('w', m)", "(TEXTOCCURS#95 'w' col:m)"},
        {"LASTAUTOINC('t')", "(LASTAUTOINC#96 't')"},
        {"IDENT_CURRENT('t')", "(IDENT_CURRENT#97 't')"},
        {"CURRENT_DATE", "(CURRENT_DATE#99)"},
        {"current_timestamp()", "(current_timestamp#101)"},
        {"LENGTH(a) + SIGN(b)", "(+#17 (LENGTH#45 col:a) (SIGN#89 col:b))"},
        {"YEARSFROMMSECS(a)", "(YEARSFROMMSECS#61 col:a)"},
        {"CEIL(a)", "(CEIL#77 col:a)"},
        // Names in any case, of letters sharing their first letter with many
        // others, and identifiers that only begin like one.
        {"ceiling(a)", "(ceiling#77 col:a)"},
        {"pOsItIoN('a' IN b)", "(pOsItIoN#40 'a' col:b)"},
        {"Pos('a' IN b)", "(Pos#40 'a' col:b)"},
        {"ifnull(a, 0, 1)", "(ifnull#69 col:a i0 i1)"},
        {"nullIf(a, 0)", "(nullIf#105 col:a i0)"},
        {"Trunc(a, 1)", "(Trunc#93 col:a i1)"},
        {"yearsFromMsecs(a)", "(yearsFromMsecs#61 col:a)"},
        {"Posx", "col:Posx"},
        {"P", "col:P"},
        {"ceil_ing", "col:ceil_ing"},
        {"_left", "col:_left"},
        // A soft hyphen counts for nothing in a name, as the collator has it.
        {"Tex\xADtSearch('w' IN m)", "(Tex\xADtSearch#94 'w' col:m)"},
        // Aggregates the same way; a name longer than any built-in one is a column.
        {"cOuNt(*)", "(cOuNt#23 col:*)", pfAggregates},
        {"S\xADum(a)", "(S\xADum#21 col:a)", pfAggregates},
        {"stddev_", "col:stddev_", pfAggregates},
        {"current_timestamp_and_then_some_more_x", "col:current_timestamp_and_then_some_more_x"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(ParseFilter(c.text, c.flags).tree, c.tree) << c.text;
}

// Functions with a fixed result get their type and size while parsing. ABS stays at 0 and 0, so
// its type is not known from the parse alone. CAST takes the type it names, yet its size stays 0
// here.
TEST(ExpressionParser, PresetResultTypes) {
    struct {
        const char* text;
        uint8_t type;
        int32_t size;
    } cases[] = {
        {"UPPER(a)", dtString, 0},       {"LENGTH(a)", dtInteger, 4},    {"EXTRACT(DAY FROM a)", dtInteger, 4},
        {"TEXTOCCURS('w', m)", dtWord, 2}, {"SIN(a)", dtFloat, 8},     {"RAND", dtFloat, 8},
        {"FLOOR(a)", dtLargeInt, 8},     {"TEXTSEARCH('w', m)", dtBoolean, 2},
        {"CURRENT_DATE", dtDate, 4},     {"CURRENT_TIME", dtTime, 4},   {"CURRENT_TIMESTAMP", dtTimestamp, 8},
        {"CURRENT_GUID", dtString, 39},  {"ABS(a)", 0, 0},             {"CAST(a AS SMALLINT)", dtSmallInt, 0},
    };
    for (const auto& c : cases) {
        TExpressionParser parser(nullptr);
        parser.SetText(c.text, 1, 1);
        parser.NextToken();
        TExpressionPtr tree(parser.ParseExpression(0));
        EXPECT_EQ(tree->TokenClass, tcFunctionName) << c.text;
        EXPECT_EQ(tree->DataType, c.type) << c.text;
        EXPECT_EQ(tree->DataSize, c.size) << c.text;
    }
}

// Length, precision and scale are stored as arguments from index 1 on, as in a CAST, where
// argument 0 is the value being converted. "DECIMAL(10,2)" therefore yields i10 at 1 and i2 at 2.
TEST(ExpressionParser, SqlDataTypes) {
    struct {
        const char* text;
        uint8_t type, subType;
        const char* arguments;  // dump of arguments [1] and [2]
    } cases[] = {
        {"SMALLINT", dtSmallInt, 0, ""},
        {"word", dtWord, 0, ""},
        {"INT", dtInteger, 0, ""},
        {"INTEGER IDENTITY", dtInteger, dstAutoInc, ""},
        {"AUTOINC", dtInteger, dstAutoInc, ""},
        {"LARGEINT", dtLargeInt, 0, ""},
        {"NUMERIC", dtBCD, 0, ""},
        {"DECIMAL(10,2)", dtBCD, 0, "i10 i2"},
        {"FLOAT(8, 3)", dtFloat, 0, "i8 i3"},
        {"MONEY", dtFloat, dstMoney, ""},
        {"CHARACTER(5)", dtString, dstFixedChar, "i5"},
        {"CHAR(5)", dtString, dstFixedChar, "i5"},
        {"VARCHAR(20)", dtString, 0, "i20"},
        {"WIDECHAR(8)", dtString, dstWideChar, "i8"},
        {"GUID", dtString, dstGuid, ""},
        {"BINARY(4)", dtBytes, 0, "i4"},
        {"VARBINARY(4)", dtVarBytes, 0, "i4"},
        {"DATE", dtDate, 0, ""},
        {"TIME", dtTime, 0, ""},
        {"TIMESTAMP", dtTimestamp, 0, ""},
        {"BIT", dtBoolean, 0, ""},
        {"LONGVARBINARY", dtBlob, 0, ""},
        {"MEMO", dtBlob, dstMemo, ""},
        {"LONGVARCHAR", dtBlob, dstMemo, ""},
        {"GRAPHIC", dtBlob, dstGraphic, ""},
    };
    for (const auto& c : cases) {
        TExpressionParser parser(nullptr);
        parser.SetText(c.text, 1, 1);
        parser.NextToken();
        TExpressionPtr node(TExpToken::Create());
        // With false as the last argument a type name is required. The assertion is fatal because
        // the checks below mean nothing for a node that was not filled.
        ASSERT_TRUE(parser.ParseDataType(node.get(), 0, false)) << c.text;
        EXPECT_EQ(node->DataType, c.type) << c.text;
        EXPECT_EQ(node->SubType, c.subType) << c.text;
        std::string arguments;
        // Starts at 1 to pass over the slot of the converted value, which this bare node was never
        // given.
        for (int32_t i = 1; i < node->ArgumentCount(); ++i)
            arguments += (i > 1 ? " " : "") + DumpTree(node->GetArgument(i));
        EXPECT_EQ(arguments, c.arguments) << c.text;
        // Shows that the whole type was consumed, including a trailing word such as IDENTITY or a
        // closing parenthesis.
        EXPECT_TRUE(parser.IsTokenType(ttEndOfText)) << c.text;
    }

    // Optional: no type name leaves the token where it is.
    TExpressionParser parser(nullptr);
    parser.SetText("NOT_A_TYPE", 1, 1);
    parser.NextToken();
    TExpressionPtr node(TExpToken::Create());
    // A failed optional match must change neither the current token nor the node, so that the
    // caller can try something else at the same place.
    EXPECT_FALSE(parser.ParseDataType(node.get(), 0, true));
    EXPECT_TRUE(parser.IsKeyword("NOT_A_TYPE"));
    EXPECT_EQ(node->DataType, 0);
}

// The same constructs are refused in the Errors test when their flag is missing. "t.*" needs two
// flags, one for the qualified name and one for the star.
TEST(ExpressionParser, FlagsAdmitConstructs) {
    const TreeCase cases[] = {
        {"SUM(a)", "(SUM#21 col:a)", pfAggregates},
        {"COUNT(*)", "(COUNT#23 col:*)", pfAggregates},
        {"MAX(a) + 1", "(+#17 (MAX#25 col:a) i1)", pfAggregates},
        {"t.a", "col:t.a", pfQualifiedNames},
        {"[t.tbl].\"a b\"", "col:t.a b", pfQualifiedNames},  // the engine's data extension goes
        {"[t.dat].a", "col:t.dat.a", pfQualifiedNames},      // another extension stays
        {"t.*", "col:t.*", pfQualifiedNames | pfStar},
        {"*", "col:*", pfStar},
        {"?", "null", pfParameters},
        {"a = ?", "(=#3 col:a null)", pfParameters},
    };
    // Needed for the two bracketed table names: the extension to strip comes from the engine.
    FakeEngine engine;
    EngineInstalled installed(&engine);
    for (const TreeCase& c : cases) EXPECT_EQ(ParseFilter(c.text, c.flags).tree, c.tree) << c.text;
}

// Text covers the source from the table name to the column name, blanks around the point included,
// while TableName and Name hold the bare parts. The column is that of the table name: 3, after two
// blanks.
TEST(ExpressionParser, QualifiedColumnText) {
    TExpressionParser parser(nullptr);
    parser.SetText("  orders . amount > 0", 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfQualifiedNames));
    EXPECT_EQ(tree->Left->Text, "orders . amount");
    EXPECT_EQ(tree->Left->TableName, "orders");
    EXPECT_EQ(tree->Left->Name, "amount");
    EXPECT_EQ(tree->Left->Column, 3);
}

// Messages take three forms. "Expected ... but instead found" names a wrong token, "Missing" is
// used when the text has ended, and "Invalid expression ... found" refuses a construct that is not
// admitted there. At the end of the text the position is just past the last character, so "A IS"
// reports column 5.
TEST(ExpressionParser, Errors) {
    // A refused two-word operator is reported at its first word: NOT LIKE in "a NOT LIKE 'x'" at
    // column 3. IFNULL does not admit predicates in its arguments as IF does. Only one sign may
    // precede an operand, so "- -1" fails at the second one.
    const ErrorCase cases[] = {
        {"", "Missing expression in filter expression @1:1"},
        {"   ", "Missing expression in filter expression @1:4"},
        {"A IS NOT 5", "Expected NULL but instead found 5 in filter expression @1:10"},
        {"A IS 5", "Expected NULL or NOT but instead found 5 in filter expression @1:6"},
        {"A IS", "Missing NULL or NOT in filter expression @1:5"},
        {"'abc", "Expected ' but instead found 'ab in filter expression @1:1"},
        {"a = 'abc\r\nd'", "Expected ' but instead found 'ab in filter expression @1:5"},
        {"a = 1 +\r\n\r\n 'x", "Expected ' but instead found ' in filter expression @3:2"},
        {"a =\n\r   = 1", "Expected expression but instead found = in filter expression @3:4"},
        {"[abc", "Expected ] but instead found [ab in filter expression @1:1"},
        {"\"abc", "Expected \" but instead found \"ab in filter expression @1:1"},
        {"#256", "Expected character constant but instead found #256 in filter expression @1:1"},
        {"#", "Expected character constant but instead found # in filter expression @1:1"},
        {"1.2.3", "Expected numeric expression but instead found 1.2.3 in filter expression @1:1"},
        {"a = 1e", "Expected numeric expression but instead found 1e in filter expression @1:5"},
        {"a /* never closed", "Missing / in filter expression @1:18"},
        {"SUM(A)", "Invalid expression SUM found in filter expression @1:1"},
        {"a LIKE 'x'", "Invalid expression LIKE found in filter expression @1:3", 0},
        {"a NOT LIKE 'x'", "Invalid expression NOT LIKE found in filter expression @1:3", 0},
        {"a IN (1)", "Invalid expression IN found in filter expression @1:3", 0},
        {"IFNULL(a LIKE 'x', 1, 2)", "Invalid expression LIKE found in filter expression @1:10", 0},
        {"a IS NULL", "Invalid expression IS NULL found in filter expression @1:3", 0},
        {"a IS NOT NULL", "Invalid expression IS NOT NULL found in filter expression @1:3", 0},
        {"a NOT b", "Expected expression but instead found b in filter expression @1:7"},
        {"a BETWEEN 1 OR 2", "Expected AND but instead found OR in filter expression @1:13"},
        {"a IN 1", "Expected ( but instead found 1 in filter expression @1:6"},
        {"a IN (1, 2", "Missing ) in filter expression @1:11"},
        {"a IN (SELECT x FROM t)", "Invalid expression SELECT found in filter expression @1:7"},
        {"LEFT(a 2)", "Expected FOR or , but instead found 2 in filter expression @1:8"},
        {"UPPER a", "Expected ( but instead found a in filter expression @1:7"},
        {"MOD(a 2)", "Expected , but instead found 2 in filter expression @1:7"},
        {"NULLIF(a 2)", "Expected , but instead found 2 in filter expression @1:10"},
        {"IF(a, 1 2)", "Expected ELSE or , but instead found 2 in filter expression @1:9"},
        {"REPLACE(a, b c)", "Expected IN or , but instead found c in filter expression @1:14"},
        {"TRIM(a)", "Expected LEADING, TRAILING, or BOTH but instead found a in filter expression @1:6"},
        {"EXTRACT(CENTURY FROM d)",
         "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND but instead "
         "found CENTURY in filter expression @1:9"},
        {"CAST(a AS TEXT)", "Expected SQL data type but instead found TEXT in filter expression @1:11"},
        {"CAST(a AS CHAR)", "Expected ( but instead found ) in filter expression @1:15"},
        {"CAST(a AS DECIMAL(5))", "Expected , but instead found ) in filter expression @1:20"},
        {"CASE a THEN 1 END", "Expected WHEN but instead found THEN in filter expression @1:8"},
        {"CASE WHEN a 1 END", "Expected THEN but instead found 1 in filter expression @1:13"},
        {"CASE WHEN a THEN 1", "Missing END in filter expression @1:19"},
        {"a | b", "Expected | but instead found b in filter expression @1:5"},
        {"a |", "Missing | in filter expression @1:4"},
        {"a = --1", "Missing expression in filter expression @1:8"},
        {"- -1", "Expected expression but instead found - in filter expression @1:3"},
        {"a = )", "Expected expression but instead found ) in filter expression @1:5"},
        {"t.a", "Invalid expression . found in filter expression @1:2"},
        {"t.(", "Expected identifier but instead found ( in filter expression @1:3", pfQualifiedNames},
        {"t.*", "Invalid expression * found in filter expression @1:3", pfQualifiedNames},
        {"*", "Invalid expression * found in filter expression @1:1"},
        {"* + 1", "Invalid expression * + found in filter expression @1:1", pfStar},
        {"t.* = 1", "Invalid expression t.* = found in filter expression @1:1", pfStar | pfQualifiedNames},
        {"?", "Invalid expression ? found in filter expression @1:1"},
        {"PI(1)", "Expected ) but instead found 1 in filter expression @1:4"},
        {"RAND(RANGE)", "Expected expression but instead found ) in filter expression @1:11"},
    };
    for (const ErrorCase& c : cases) {
        auto outcome = ParseFilter(c.text, c.flags);
        // The tree is printed as well, which shows what was built when a text that should fail is
        // accepted.
        EXPECT_EQ(outcome.error, c.error) << c.text << " gave tree " << outcome.tree;
        EXPECT_EQ(outcome.code, FilterParseErrorCode) << c.text;
    }
}

TEST(ExpressionParser, MessagesAreCutTo255Characters) {
    // The quoted token has 402 characters and 29 stand before it in the message, so the limit
    // falls inside the token and the context at the end is lost.
    auto outcome = ParseFilter("a IN '" + std::string(400, 'x') + "'");
    ASSERT_FALSE(outcome.error.empty());
    // Cuts off the position that ParseFilter adds after the message, since it does not count
    // towards the limit. The last " @" is the one before the position.
    std::string message = outcome.error.substr(0, outcome.error.rfind(" @"));
    EXPECT_EQ(message.size(), 255u);
    // With 0 as the position, rfind can match only at the start, which makes this a test for the
    // prefix.
    EXPECT_EQ(message.rfind("Expected ( but instead found 'xxx", 0), 0u);
}

// The parser's own fields (code, database, table and context) must all arrive in the engine's
// call, so they are set before the parse that fails.
TEST(ExpressionParser, ErrorsGoThroughTheInstalledEngine) {
    FakeEngine engine;
    EngineInstalled installed(&engine);
    TExpressionParser parser(nullptr);
    parser.ErrorCode = SqlParseErrorCode;
    parser.DatabaseName = "Sales";
    parser.TableName = "orders";
    parser.ContextText = "SELECT statement";
    parser.SetText("x = ", 4, 7);
    parser.NextToken();
    try {
        TExpressionPtr tree(parser.ParseExpression(0));
        FAIL() << "no error";
    } catch (const EExpressionError& e) {
        EXPECT_EQ(engine.raised, 1);
        EXPECT_EQ(e.Code, SqlParseErrorCode);
        EXPECT_EQ(e.DatabaseName, "engine:Sales");
        EXPECT_EQ(e.TableName, "orders");
        EXPECT_EQ(e.MessageText, "Missing expression in SELECT statement");
        EXPECT_EQ(e.Line, 4);
        // The text starts at column 7 and has four characters, so its end is at column 11.
        EXPECT_EQ(e.Column, 11);  // the start column counts on the first line
    }
}

// The refusal comes once LIKE on the second line has been read, but the position is that of the
// token before it. The start column must be applied by the line of that token and not by the
// current line.
TEST(ExpressionParser, PreviousTokenColumnOnAnEarlierLine) {
    // The error sits at NOT on the first line, which starts at column 10.
    TExpressionParser parser(nullptr);
    parser.ContextText = "c";
    parser.SetText("a NOT\nLIKE 'x'", 1, 10);
    parser.NextToken();
    try {
        TExpressionPtr tree(parser.ParseExpression(0));
        FAIL() << "no error";
    } catch (const EExpressionError& e) {
        // The message quotes the source between the two words unchanged, so the line break appears
        // in it.
        EXPECT_EQ(e.MessageText, "Invalid expression NOT\nLIKE found in c");
        EXPECT_EQ(e.Line, 1);
        // The a stands at column 10 and a blank at 11, which puts NOT at 12.
        EXPECT_EQ(e.Column, 12);
    }
}

TEST(ExpressionParser, CustomFunctions) {
    FakeEngine engine;
    EngineInstalled installed(&engine);
    // Custom functions share code 98 and are told apart by name; their arguments are full
    // expressions.
    EXPECT_EQ(ParseFilter("Twice(a, b + 1) > 2").tree, "(>#5 (Twice#98 col:a (+#17 col:b i1)) i2)");
    // One argument is too few for a count of 2, so the parser still wants a comma when it meets
    // the parenthesis at column 8. In the next case the third argument fails at its comma in the
    // same way.
    EXPECT_EQ(ParseFilter("TWICE(a)").error, "Expected , but instead found ) in filter expression @1:8");
    EXPECT_EQ(ParseFilter("Twice(a, b, c)").error, "Expected ) but instead found , in filter expression @1:11");
    // A custom function shadows a column of its name; a built-in shadows a custom function.
    EXPECT_EQ(ParseFilter("Twice = 1").error, "Expected ( but instead found = in filter expression @1:7");

    TExpressionParser parser(nullptr);
    parser.SetText("Twice(1, 2)", 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(0));
    EXPECT_EQ(tree->TokenClass, tcFunctionName);
    EXPECT_EQ(tree->Name, "Twice");
    // Type, subtype and size are taken over from the signature that the engine filled in, so later
    // steps need not ask it again.
    EXPECT_EQ(tree->DataType, dtFloat);
    EXPECT_EQ(tree->SubType, dstMoney);
    EXPECT_EQ(tree->DataSize, 8);
}

TEST(ExpressionParser, SubSelects) {
    FakeStatement statement;
    // Stands for a query by its address alone; the value is never read here.
    int outerQuery;
    // One fake serves as both constructor arguments, so whatever the parser hands to either can be
    // checked in one place.
    TExpressionParser parser(&statement, &statement);
    parser.ContextText = "SQL";
    parser.Query = &outerQuery;
    // The first sub-select holds parentheses of its own, so its end must be found at the matching
    // one and not at the first.
    parser.SetText("a NOT IN (SELECT x FROM t WHERE (y > 1)) AND b IN (SELECT z FROM u)", 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates | pfSubQueries));
    ASSERT_EQ(statement.queries.size(), 2u);
    EXPECT_EQ(statement.outers[0], &outerQuery);
    // While a sub-select is parsed it is the parser's current query, which lets the names inside
    // it be tied to it; the outer query is put back afterwards.
    EXPECT_EQ(statement.queryWhileParsing, statement.queries[1].get());
    EXPECT_EQ(parser.Query, &outerQuery);

    const TExpToken* notIn = tree->Left;
    // A sub-select has operator codes separate from those of IN with a list of values.
    EXPECT_EQ(notIn->Code, ocNotInSubquery);
    const TExpToken* select = notIn->GetArgument(1);
    EXPECT_EQ(select->TokenClass, tcColumnName);
    // The sub-select is kept as one column node whose text is its source without the enclosing
    // parentheses. The text rebuilt from the tree further down therefore has none around it
    // either.
    EXPECT_EQ(select->Text, "SELECT x FROM t WHERE (y > 1)");
    EXPECT_EQ(select->Query, statement.queries[0].get());
    // A plain column carries the query it was parsed in, here the outer one, unlike the
    // sub-select's node, which points to the inner one.
    EXPECT_EQ(notIn->GetArgument(0)->Query, &outerQuery);
    EXPECT_EQ(tree->Right->Code, ocInSubquery);
    EXPECT_EQ(ExpressionToText(tree.get()), "a NOT IN SELECT x FROM t WHERE (y > 1) AND b IN SELECT z FROM u");

    // A failing sub-select restores the current query.
    parser.SetText("a IN (SELECT x FROM t", 1, 1);
    parser.NextToken();
    // The wrapping pointer would free the tree if the parse unexpectedly succeeded.
    EXPECT_THROW(TExpressionPtr(parser.ParseExpression(pfPredicates | pfSubQueries)), EExpressionError);
    EXPECT_EQ(parser.Query, &outerQuery);
}

// A marker becomes a null constant in the tree, and the statement records that same node, in the
// order of the text. The tree owns the nodes, so the recorded pointers are good only while it
// lives.
TEST(ExpressionParser, ParameterMarkersJoinTheStatement) {
    FakeStatement statement;
    TExpressionParser parser(&statement, &statement);
    parser.SetText("a = ? AND b BETWEEN ? AND 3", 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates | pfParameters));
    ASSERT_EQ(statement.parameters.size(), 2u);
    EXPECT_EQ(statement.parameters[0], tree->Left->Right);
    // BETWEEN holds the tested value at 0 and its bounds at 1 and 2, so this is the lower bound.
    EXPECT_EQ(statement.parameters[1], tree->Right->GetArgument(1));
    EXPECT_EQ(statement.parameters[0]->TokenClass, tcConstantValue);
    EXPECT_EQ(statement.parameters[0]->IsNull, 1);
}

TEST(ExpressionParser, NestingIsBounded) {
    // One pair fewer than the limit must still parse, and the parentheses leave no node behind.
    std::string deep = std::string(MaxExpressionNesting - 1, '(') + "1" + std::string(MaxExpressionNesting - 1, ')');
    EXPECT_EQ(ParseFilter(deep).tree, "i1");
    // Left unclosed on purpose: the limit has to stop the parse near the start, long before the
    // missing parentheses could be noticed.
    std::string tooDeep = std::string(100000, '(') + "1";
    auto outcome = ParseFilter(tooDeep);
    EXPECT_EQ(outcome.error, "Invalid expression ( found in filter expression @1:" +
                                 std::to_string(MaxExpressionNesting + 1));
    // Nested calls must be bounded as well as parentheses. These too are never closed, so an error
    // is due in any case; what counts is that the parse returns with one and does not exhaust the
    // stack.
    std::string calls;
    for (int i = 0; i < 5000; ++i) calls += "UPPER(";
    EXPECT_FALSE(ParseFilter(calls + "a").error.empty());
}

TEST(ExpressionParser, LongChainsParseCopyAndFree) {
    // A chain of operators grows the tree, not the parser's stack.
    std::string text = "a = 0";
    // Builds 10000 comparisons joined by 9999 ORs. Equal operators group to the left, so the tree
    // becomes about as deep as the chain is long.
    for (int i = 1; i < 10000; ++i) text += " OR a = " + std::to_string(i);
    TExpressionParser parser(nullptr);
    parser.SetText(text, 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(0));
    // The copy is a separate tree with its own owner. Both are freed at the end of the test, so
    // copying, comparing, printing and freeing all have to cope with this depth.
    TExpressionPtr copy(CopyExpression(tree.get()));
    EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
    // The source has single blanks between its tokens, as the rebuilt text does, so equal lengths
    // mean that no term was lost.
    EXPECT_EQ(ExpressionToText(copy.get()).size(), text.size());
}
