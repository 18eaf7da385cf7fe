/*
 * Checks the expression parser by feeding it SQL expression texts and comparing the trees, node
 * fields, stop tokens and error messages that come back. Parse drives the parser in the order it
 * needs: set the text, load the first token, then parse. Its result lands in a TParsed, which
 * frees the tree when it goes out of scope. Dump turns a tree into one line, so shape and
 * precedence can be compared as strings, while ErrorOf turns a thrown engine error into its
 * message. A fake statement stands behind the parser where texts hold parameters or sub-selects.
 */
#include "gen3/support/expr_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen3/support/engine_exception.h"
#include "gen3/support/value_types.h"

using namespace varnok3;

namespace {

// A compact text of a tree: binary and unary nodes "(text operands)", functions
// and extended operators "text[arguments]", columns by their text, constants by
// their text ("NULL" when null, "?" for a parameter).
std::string Dump(const TExpToken* node) {
    // A missing child prints as "nil", so a malformed tree shows up as a string mismatch instead
    // of a crash inside the test.
    if (node == nullptr) return "nil";
    switch (node->TokenClass) {
    case tcBinaryOperator:
        // Operands print in prefix form with explicit parentheses, so grouping is visible: 1 + 2 *
        // 3 gives (+ 1 (* 2 3)). The operator's own text is printed, not its code, so both "A <>
        // 1" and "A < > 1" show the two symbols as "< >".
        return "(" + node->Text + " " + Dump(node->Left) + " " + Dump(node->Right) + ")";
    case tcUnaryOperator:
        return "(" + node->Text + " " + Dump(node->Left) + ")";
    case tcFunctionName:
    case tcExtendedOperator: {
        std::string text = node->Text + "[";
        // The separator goes before every argument but the first. An argument that is itself a
        // blank therefore yields two spaces, as in "TRIM[  C]" for TRIM(LEADING ' ' FROM C).
        for (size_t i = 0; i < node->Arguments.size(); ++i)
            text += (i > 0 ? " " : "") + Dump(node->Arguments[i]);
        return text + "]";
    }
    case tcConstantValue:
        // The null flag wins over the text. That is how the case A = '' comes out as (= A NULL):
        // the parser marks an empty string literal as null.
        return node->IsNull ? "NULL" : node->Text;
    case tcSubQuery:
        return "<" + node->Text + ">";
    default:
        return node->Text;
    }
}

// Owns the tree in Root and frees it on destruction, so a copy would free the same tree twice.
// Pointers into the tree, such as those a statement collects, are valid only while this object
// lives.
struct TParsed {
    TExpToken* Root = nullptr;
    int32_t NextType = 0;   // the token the parser stopped at
    std::string NextText;
    // Root is still null here when parsing threw before the assignment, so FreeExpression has to
    // accept null.
    ~TParsed() { FreeExpression(Root); }
};

void Parse(TExpressionParser& parser, const std::string& text, uint8_t flags, TParsed& out) {
    parser.SetText(text);
    // ParseExpression starts from the current token, so the first one must be loaded beforehand.
    // When it returns, the current token is the first one that did not belong to the expression,
    // and that is what is recorded below.
    parser.NextToken();
    out.Root = parser.ParseExpression(flags);
    out.NextType = parser.TokenType();
    out.NextText = parser.GetTokenText();
}

// The error a text raises (code and message); empty when it parses.
std::string ErrorOf(TExpressionParser& parser, const std::string& text, uint8_t flags, int* code = nullptr) {
    // Only engine errors are caught; any other exception escapes to the test framework. The code
    // is written just on failure, so a caller that checks it must set a starting value. The partly
    // filled TParsed is destroyed before the handler runs.
    try {
        TParsed parsed;
        Parse(parser, text, flags, parsed);
    } catch (const EVARNOKEngineError& error) {
        if (code != nullptr) *code = error.ErrorCode;
        return error.MessageText;
    }
    return {};
}

// A statement that registers parameters and reads a sub-select up to its ')'.
struct TFakeStatement : TExpressionStatementLink {
    // Borrowed pointers to nodes that belong to the parsed tree, in the order the parser reported
    // them. They dangle once that tree is freed.
    std::vector<TExpToken*> Parameters;
    int SubSelects = 0;
    void RegisterParameter(TExpToken* node) override { Parameters.push_back(node); }
    // Skips to the first ')' and leaves it unread, because the parser itself expects to find the
    // closing parenthesis after the call. Stopping at the end of text as well keeps an unclosed
    // sub-select from looping forever. The result is this object's own address, fit only for
    // comparing with a node's Query and not for use as a real query.
    TDataQuery* ParseSubSelect(TExpressionParser& parser) override {
        ++SubSelects;
        while (!parser.IsTokenType(')') && !parser.IsTokenType(ttEnd)) parser.NextToken();
        return reinterpret_cast<TDataQuery*>(this);
    }
};

// Everything the parser can be told to permit. The tables below also pass bare numbers: 4 lets
// LIKE, BETWEEN, IN and IS NULL through, 5 admits aggregates as well, and 0 admits neither.
constexpr uint8_t All = pfAggregates | pfAllColumns | pfExtendedPredicates | pfParameters | pfSubSelects;

}  // namespace

// Covers precedence and the special argument syntax of the functions. NOT binds looser than a
// comparison, and AND tighter than OR, so A OR B AND NOT C = 1 becomes (OR A (AND B (NOT (= C
// 1)))). In A BETWEEN 1 AND 9 AND B = 2 the first AND belongs to BETWEEN and the second joins the
// two conditions. The IF case passes flags 0 yet contains LIKE: the condition of IF accepts
// extended predicates even when the caller forbids them.
TEST(Gen3ExprParser, TreesAndPrecedence) {
    const struct {
        const char* Text;
        uint8_t Flags;
        const char* Tree;
    } cases[] = {
        {"A OR B AND NOT C = 1", 4, "(OR A (AND B (NOT (= C 1))))"},
        {"1 + 2 * 3 - 4 / 5", 4, "(- (+ 1 (* 2 3)) (/ 4 5))"},
        {"(1 + 2) * -3", 4, "(* (+ 1 2) (- 3))"},
        {"12-3", 4, "(- 12 3)"},
        {"A <> 1", 4, "(< > A 1)"},
        {"A < > 1", 4, "(< > A 1)"},
        {"A<=1", 4, "(< = A 1)"},
        {"A >= 1", 4, "(> = A 1)"},
        {"A > +1", 4, "(> A (+ 1))"},
        {"'a' || B | | 'c'", 4, "(|| (|| a B) c)"},
        {"A is not null or B IS NULL", 4, "(or (is not null A NULL) (IS NULL B NULL))"},
        {"A NOT LIKE 'x%'", 4, "NOT LIKE[A x%]"},
        {"A BETWEEN 1 AND 9 AND B = 2", 4, "(AND BETWEEN[A 1 9] (= B 2))"},
        {"A not between 1 and 9", 4, "not between[A 1 9]"},
        {"A IN (1, 2, 3)", 4, "IN[A 1 2 3]"},
        {"A NOT IN ('x')", 4, "NOT IN[A x]"},
        {"A = ''", 4, "(= A NULL)"},
        {"[My Col] = \"it\"\"s\"", 4, "(= My Col it\"s)"},
        {"A /* note */ = /* more */ 1", 4, "(= A 1)"},
        {"Upper(Name) = 'X'", 4, "(= Upper[Name] X)"},
        {"SUBSTRING(A FROM 2 FOR 3) || SUBSTRING(A FROM 1)", 4, "(|| SUBSTRING[A 2 3] SUBSTRING[A 1])"},
        {"REPLACE('a' WITH 'b' IN C)", 4, "REPLACE[a b C]"},
        {"POS('a' IN C) + OCCURS('a' IN C)", 4, "(+ POS[a C] OCCURS[a C])"},
        {"TRIM(LEADING ' ' FROM C)", 4, "TRIM[  C]"},
        {"LENGTH(C) + ABS(-1)", 4, "(+ LENGTH[C] ABS[(- 1)])"},
        {"EXTRACT(DAYOFWEEK FROM D)", 4, "EXTRACT[D]"},
        {"IF(A LIKE 'x' THEN 1 ELSE 2)", 0, "IF[LIKE[A x] 1 2]"},
        {"IFNULL(A, 1, 2)", 4, "IFNULL[A 1 2]"},
        {"COALESCE(A, B, 0)", 4, "COALESCE[A B 0]"},
        {"ROUND(F TO 2) + ROUND(F)", 4, "(+ ROUND[F 2] ROUND[F])"},
        {"TEXTSEARCH('a b' IN Memo) AND TEXTOCCURS('a' IN Memo) > 1", 4,
         "(AND TEXTSEARCH[a b Memo] (> TEXTOCCURS[a Memo] 1))"},
        {"LASTAUTOINC(STATEMENT) = IDENT_CURRENT('T')", 4, "(= LASTAUTOINC[STATEMENT] IDENT_CURRENT[T])"},
        {"COUNT(*) + SUM(A) + RUNSUM(A) + MIN(A) + MAX(A) + AVG(A)", All,
         "(+ (+ (+ (+ (+ COUNT[*] SUM[A]) RUNSUM[A]) MIN[A]) MAX[A]) AVG[A])"},
        {"T.Name = \"c:\\data\\Orders.dat\".*", All, "(= T.Name c:\\data\\Orders.dat.*)"},
        {"A = TRUE AND B <> false", 4, "(AND (= A TRUE) (< > B false))"},
        {"A = ? OR B IN (SELECT X FROM T)", All, "(OR (= A ?) IN[B <SELECT>])"},
    };
    for (const auto& c : cases) {
        // Declared before the parser that keeps a link to it, so it is destroyed after the parser.
        TFakeStatement statement;
        TExpressionParser parser(&statement);
        TParsed parsed;
        // An exception here ends the whole test, whereas the mismatches checked below are reported
        // and the remaining rows still run.
        ASSERT_NO_THROW(Parse(parser, c.Text, c.Flags, parsed)) << c.Text;
        EXPECT_EQ(Dump(parsed.Root), c.Tree) << c.Text;
        // A right tree is not enough: A = 1 = 2 yields (= A 1) with text left over. Requiring the
        // end token proves that the whole text was consumed.
        EXPECT_EQ(parsed.NextType, ttEnd) << c.Text;
    }
}

// Looks at what Dump cannot show: codes, data types, sizes, stored bytes and links between nodes.
// One parser serves all the blocks, so SetText must give a fresh start each time, and each block
// frees its own tree.
TEST(Gen3ExprParser, NodeFields) {
    TFakeStatement statement;
    TExpressionParser parser(&statement);
    {
        TParsed p;
        Parse(parser, "A <> 1 B", 4, p);  // stops at the name
        EXPECT_EQ(p.Root->TokenClass, tcBinaryOperator);
        EXPECT_EQ(p.Root->Code, ocNotEqual);
        EXPECT_EQ(p.Root->DataType, dtBoolean);
        EXPECT_EQ(p.NextType, ttIdentifier);
        EXPECT_EQ(p.NextText, "B");
    }
    {
        TParsed p;
        Parse(parser, "A = 1 = 2", 4, p);  // one comparison operator; the second ends it
        EXPECT_EQ(Dump(p.Root), "(= A 1)");
        // A single-character symbol uses the character itself as its token type, unlike names and
        // the end of text, which have tt constants.
        EXPECT_EQ(p.NextType, '=');
    }
    // Integers take the smallest type that fits: 2147483647 is the last value held in 4 bytes, and
    // one more moves to 8. "#65" gives the one-character string A, whose size of 2 has room for a
    // terminator.
    const struct {
        const char* Text;
        uint8_t Type;
        int32_t Size;
        int64_t Value;  // integers
    } constants[] = {
        {"2147483647", dtInteger, 4, 2147483647},
        {"2147483648", dtLargeInt, 8, 2147483648LL},
        {"#65", dtString, 2, 'A'},
        {"TRUE", dtBoolean, 2, 1},
        {"false", dtBoolean, 2, 0},
    };
    for (const auto& c : constants) {
        TParsed p;
        Parse(parser, c.Text, 4, p);
        EXPECT_EQ(p.Root->TokenClass, tcConstantValue) << c.Text;
        EXPECT_EQ(p.Root->DataType, c.Type) << c.Text;
        // This must stop the test on a mismatch, because the copy below reads as many bytes as the
        // table says the node holds.
        ASSERT_EQ(p.Root->DataSize, c.Size) << c.Text;
        int64_t value = 0;
        // Starting from zero lets 2, 4 and 8 byte values share one comparison, given a
        // little-endian machine and non-negative values. For the string only the character byte is
        // copied.
        std::memcpy(&value, p.Root->Value(), size_t(c.Size == 2 && c.Type == dtString ? 1 : c.Size));
        EXPECT_EQ(value, c.Value) << c.Text;
    }
    // An exponent or a decimal point makes a number a float, and so does a whole number too large
    // for 64 bits, such as the twenty nines.
    for (const char* text : {"1e3", "99999999999999999999", ".5E+1", "1.5e-1"}) {
        TParsed p;
        Parse(parser, text, 4, p);
        EXPECT_EQ(p.Root->DataType, dtFloat) << text;
        EXPECT_EQ(p.NextType, ttEnd) << text;
    }
    {
        TParsed p;
        Parse(parser, "'x'", 4, p);
        // The size counts the terminating zero, which the string comparison on the next line
        // relies on.
        EXPECT_EQ(p.Root->DataSize, 2);
        EXPECT_STREQ(reinterpret_cast<const char*>(p.Root->Value()), "x");
    }
    {
        TParsed p;
        Parse(parser, "NULL", 4, p);
        EXPECT_EQ(p.Root->IsNull, 1);
        EXPECT_EQ(p.Root->DataType, dtNull);
    }
    {
        TParsed p;
        Parse(parser, "A IS NULL", 4, p);
        // IS NULL is stored as an ordinary equality whose right side is a null constant. Only the
        // operator's text tells it apart from "=", so code that needs the difference cannot go by
        // the code alone.
        EXPECT_EQ(p.Root->Code, ocEqual);
        EXPECT_EQ(p.Root->Right->Text, "NULL");
        EXPECT_EQ(p.Root->Right->IsNull, 1);
    }
    {
        TParsed p;
        Parse(parser, "\"db\\Cust.DAT\".[Name] + x.y", 4, p);
        // The node's text keeps the full path without quotes or brackets, while the table name
        // drops the directory and the extension: db\Cust.DAT becomes Cust.
        EXPECT_EQ(p.Root->Left->Text, "db\\Cust.DAT.Name");
        EXPECT_EQ(p.Root->Left->ColumnName, "Name");
        EXPECT_EQ(p.Root->Left->TableName, "Cust");
        EXPECT_EQ(p.Root->Right->TableName, "x");
        EXPECT_EQ(p.Root->Right->ColumnName, "y");
    }
    {
        TParsed p;
        Parse(parser, "CAST(A AS DECIMAL(10, 2)) + CAST(A AS NUMERIC(8)) + CAST(B AS CHAR(5))", 4, p);
        // Addition groups to the left, so the first CAST sits two levels down on the left, the
        // second is its sibling, and the third hangs directly on the root. Length and scale follow
        // the value as extra arguments, one or two depending on what was written.
        const TExpToken* decimal = p.Root->Left->Left;
        EXPECT_EQ(decimal->Code, ocCast);
        EXPECT_EQ(decimal->DataType, dtBCD);
        EXPECT_EQ(Dump(decimal), "CAST[A 10 2]");
        EXPECT_EQ(Dump(p.Root->Left->Right), "CAST[A 8]");
        EXPECT_EQ(p.Root->Right->DataType, dtString);
    }
    // Several SQL names share a data type and differ by subtype: AUTOINC is an integer, MONEY a
    // float, and MEMO and GRAPHIC are blobs. A bare BLOB gets the binary subtype, whereas BLOB(10,
    // 1) gets none.
    const struct {
        const char* Type;
        uint8_t DataType, SubType;
    } types[] = {
        {"SMALLINT", dtSmallInt, subNone},  {"WORD", dtWord, subNone},          {"INT", dtInteger, subNone},
        {"LARGEINT", dtLargeInt, subNone},  {"AUTOINC", dtInteger, subAutoInc}, {"FLOAT(5)", dtFloat, subNone},
        {"MONEY", dtFloat, subMoney},       {"VARBYTES(4)", dtBytes, subNone},  {"DATE", dtDate, subNone},
        {"TIME", dtTime, subNone},          {"TIMESTAMP", dtTimestamp, subNone}, {"BIT", dtBoolean, subNone},
        {"BLOB", dtBlob, subBinary},        {"BLOB(10, 1)", dtBlob, subNone},   {"LONGVARCHAR", dtBlob, subMemo},
        {"MEMO", dtBlob, subMemo},          {"GRAPHIC", dtBlob, subGraphic},    {"LONGVARBINARY", dtBlob, subBinary},
    };
    for (const auto& t : types) {
        TParsed p;
        Parse(parser, std::string("CAST(A AS ") + t.Type + ")", 4, p);
        EXPECT_EQ(p.Root->DataType, t.DataType) << t.Type;
        EXPECT_EQ(p.Root->SubType, t.SubType) << t.Type;
    }
    // The keyword inside TRIM or EXTRACT selects the node's code and is not kept as an argument. A
    // dump such as EXTRACT[D] therefore looks the same for every date part, and the code has to be
    // checked here.
    const struct {
        const char* Text;
        uint8_t Code;
    } codes[] = {{"TRIM(TRAILING 'x' FROM A)", ocTrimTrailing}, {"TRIM(BOTH 'x' FROM A)", ocTrimBoth},
                 {"EXTRACT(YEAR FROM D)", ocExtractYear},       {"EXTRACT(SECOND FROM D)", ocExtractSecond},
                 {"EXTRACT(WEEK FROM D)", ocExtractWeek},       {"COUNT(A)", ocCount}};
    for (const auto& c : codes) {
        TParsed p;
        Parse(parser, c.Text, All, p);
        EXPECT_EQ(p.Root->Code, c.Code) << c.Text;
    }
    {
        TParsed p;
        Parse(parser, "ROUND(1.5 TO 0)", 4, p);  // ROUND takes its first argument's type and size
        EXPECT_EQ(p.Root->DataType, dtFloat);
        EXPECT_EQ(p.Root->DataSize, 8);
    }
    {
        TParsed p;
        Parse(parser, "A = ? AND B = ?", All, p);
        // No earlier text in this test contains a parameter, so exactly these two are registered.
        // The check must stop the test, since the list is indexed next.
        ASSERT_EQ(statement.Parameters.size(), 2u);
        // The statement receives the very node that sits in the tree, not a copy: the root is AND,
        // its left child is the first "=", and that node's right child is the first parameter.
        EXPECT_EQ(statement.Parameters[0], p.Root->Left->Right);
        EXPECT_EQ(statement.Parameters[0]->ParameterFlag, 1);
    }
    {
        TParsed p;
        Parse(parser, "A NOT IN (SELECT B FROM T)", All, p);
        // NOT IN over a sub-select has a code of its own. The tested value is argument 0 and the
        // sub-select is argument 1, carrying the pointer that the fake statement returned.
        EXPECT_EQ(p.Root->Code, ocNotInSubquery);
        EXPECT_EQ(p.Root->Arguments[1]->TokenClass, tcSubQuery);
        EXPECT_EQ(p.Root->Arguments[1]->Query, reinterpret_cast<TDataQuery*>(&statement));
    }
}

// The current date and time functions leave a constant in the tree instead of a function node, so
// the value is fixed when the text is parsed. Empty parentheses are optional, and blanks before or
// inside them are accepted.
TEST(Gen3ExprParser, CurrentValuesAreTakenAtParseTime) {
    TExpressionParser parser;
    for (const char* text : {"CURRENT_DATE", "CURRENT_DATE()", "current_time", "CURRENT_TIMESTAMP ( )"}) {
        TParsed p;
        Parse(parser, text, 4, p);
        ASSERT_EQ(p.Root->TokenClass, tcConstantValue) << text;
        EXPECT_EQ(p.NextType, ttEnd) << text;
        // A timestamp takes 8 bytes, a date or a time 4.
        EXPECT_EQ(p.Root->DataSize, p.Root->DataType == dtTimestamp ? 8 : 4) << text;
        if (p.Root->DataType == dtDate) {
            int32_t day;
            std::memcpy(&day, p.Root->Value(), 4);
            // The date is stored as a day number and must be above 738594, so this check depends
            // on the clock of the machine that runs it.
            EXPECT_GT(day, 693594 + 45000) << text;  // after 2023
        }
    }
    TParsed a, b;
    Parse(parser, "CURRENT_DATE", 4, a);
    Parse(parser, "CURRENT_DATE()", 4, b);
    EXPECT_TRUE(SameExpression(a.Root, b.Root));
}

// Pins the exact wording of the messages, including which token is named as found; an empty name
// means the end of the text was reached. Case differs by message: count(A is reported with "count"
// as typed, but varbinary is reported as VARBINARY. The "not a valid number " rows end in a blank
// that is part of the expected text, so two blanks precede "in".
TEST(Gen3ExprParser, ErrorMessages) {
    const struct {
        const char* Text;
        uint8_t Flags;
        const char* Message;  // before " in filter expression" (or the whole text when it ends with '.')
    } cases[] = {
        {"A LIKE 'x'", 0, "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed"},
        {"A NOT IN (1)", 0, "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed"},
        {"A IS NULL", 0, "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed"},
        {"- - 1", 4, "Unknown or unexpected symbol '-' found"},
        {"", 4, "Unknown or unexpected symbol '' found"},
        {"A = )", 4, "Unknown or unexpected symbol ')' found"},
        {"'abc", 4, "Missing single quote after 'abc'"},
        {"A = 'it''s", 4, "Missing single quote after 'it''s'"},
        {"\"ab", 4, "Missing double quote after 'ab'"},
        {"[ab", 4, "Missing right bracket after 'ab'"},
        {"A /* x", 4, "Missing ending comment slash and asterisk"},
        {"(1 + 2", 4, "Right parentheses expected, instead found ''"},
        {"1.2.3", 4, "Constant '1.2.3' is not a valid number "},
        {"1e", 4, "Constant '1e' is not a valid number "},
        {"#256", 4, "Character constants (#) must be within the range of 0 to 255"},
        {"#", 4, "Character constants (#) must be within the range of 0 to 255"},
        {"*", 4, "* (all columns) symbol is not allowed"},
        {"T.*", 4, "* (all columns) symbol is not allowed"},
        {"?", 4, "Parameters are not allowed"},
        {"T.+", 4, "Symbol or string expression expected after table correlation name separator '.', instead found '+'"},
        {"FOO(1)", 4, "Unknown or unexpected function 'FOO' found"},
        {"A | B", 4, "Second concatenation symbol '|' expected after first concatentation symbol, instead found 'B'"},
        {"A NOT X", 4, "Unknown or unexpected symbol 'X'"},
        {"A BETWEEN 1 OR 2", 4, "Expected AND operator in BETWEEN operator, instead found 'OR'"},
        {"A NOT BETWEEN 1 OR 2", 4, "Expected AND operator in NOT BETWEEN operator, instead found 'OR'"},
        {"A IN 1", 4, "Expected left parentheses for IN operator, instead found '1'"},
        {"A NOT IN 1", 4, "Expected left parentheses for NOT IN operator, instead found '1'"},
        {"A IN (1, 2", 4, "Expected right parentheses after IN operator, instead found ''"},
        {"A NOT IN (1 2)", 4, "Expected right parentheses after NOT IN operator, instead found '2'"},
        {"A IN (SELECT B)", 4, "Sub-select queries are not allowed"},
        {"A IS 1", 4, "Unknown or unexpected symbol '1' found"},
        {"A IS NOT 1", 4, "Unknown or unexpected symbol '1' found"},
        {"SUM(A)", 4, "Aggregate functions are not allowed"},
        {"SUM A", 5, "Left parentheses expected after aggregate function 'SUM', instead found 'A'"},
        {"count(A", 5, "Right parentheses expected after aggregate count function argument, instead found ''"},
        {"COUNT(*)", 5, "* (all columns) symbol is not allowed"},
        {"CURRENT_DATE(1)", 4, "Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1'"},
        {"CURRENT_TIME(", 4, "Right parentheses expected after first CURRENT_TIME function parentheses, instead found ''"},
        {"CURRENT_TIMESTAMP(x", 4,
         "Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, instead found 'x'"},
        {"SUBSTRING(A, 1)", 4, "FROM keyword expected after first SUBSTRING function argument, instead found ','"},
        {"REPLACE(A IN B)", 4, "WITH keyword expected after first REPLACE function argument, instead found 'IN'"},
        {"REPLACE(A WITH B FROM C)", 4, "IN keyword expected after second REPLACE function argument, instead found 'FROM'"},
        {"POS(A, B)", 4, "IN keyword expected after first POS function argument, instead found ','"},
        {"OCCURS(A, B)", 4, "IN keyword expected after first OCCURS function argument, instead found ','"},
        {"CAST(A, INTEGER)", 4, "AS keyword expected after first CAST function argument, instead found ','"},
        {"TRIM(' ' FROM A)", 4, "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found ' '"},
        {"TRIM(BOTH ' ' IN A)", 4, "FROM keyword expected after second TRIM function argument, instead found 'IN'"},
        {"EXTRACT(CENTURY FROM D)", 4,
         "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT "
         "keyword, instead found 'CENTURY'"},
        {"EXTRACT(YEAR IN D)", 4, "FROM keyword expected after second EXTRACT function argument, instead found 'IN'"},
        {"IF(A 1, 2)", 4, "THEN keyword or comma expected after first IF function argument, instead found '1'"},
        {"IF(A, 1 2)", 4, "ELSE keyword or comma expected after second IF function argument, instead found '2'"},
        {"IFNULL(A 1, 2)", 4, "THEN keyword or comma expected after first IFNULL function argument, instead found '1'"},
        {"IFNULL(A, 1 2)", 4, "ELSE keyword or comma expected after second IFNULL function argument, instead found '2'"},
        {"TEXTSEARCH(A, B)", 4, "IN keyword expected after first TEXTSEARCH function argument, instead found ','"},
        {"TEXTOCCURS(A, B)", 4, "IN keyword expected after first TEXTOCCURS function argument, instead found ','"},
        {"CAST(A AS DECIMAL(1 2))", 4, "Comma expected after first DECIMAL argument, instead found '2'"},
        {"CAST(A AS NUMERIC(1, 2 3))", 4, "Right parentheses expected after NUMERIC data type arguments, instead found '3'"},
        {"CAST(A AS FLOAT(1 2))", 4, "Comma expected after first FLOAT argument, instead found '2'"},
        {"CAST(A AS FLOAT(1, 2 3))", 4, "Right parentheses expected after FLOAT data type arguments, instead found '3'"},
        {"CAST(A AS CHAR)", 4, "Left parentheses expected after CHAR data type, instead found ')'"},
        {"CAST(A AS varbinary 5)", 4, "Left parentheses expected after VARBINARY data type, instead found '5'"},
        {"CAST(A AS VARCHAR(5 6))", 4, "Right parentheses expected after VARCHAR data type arguments, instead found '6'"},
        {"CAST(A AS BLOB(1))", 4, "Comma expected after first BLOB argument, instead found ')'"},
        {"CAST(A AS BLOB(1, 2 3))", 4, "Right parentheses expected after BLOB data type arguments, instead found '3'"},
        {"CAST(A AS FOO)", 4, "SQL data type keyword expected, instead found 'FOO'"},
        {"COALESCE(A, B", 4, "Expected right parentheses after COALESCE expression arguments, instead found ''"},
    };
    // Reused after every failure, so an error must leave nothing behind that disturbs the next
    // text. It has no statement, which works because parameters and sub-selects are refused by the
    // flags first.
    TExpressionParser parser;
    for (const auto& c : cases) {
        // Reset for each row, so a text that wrongly parses cannot pass with the code of the row
        // before it.
        int code = 0;
        // "filter expression" is the context name the parser uses when the caller sets none, and
        // 10051 is its default error code.
        EXPECT_EQ(ErrorOf(parser, c.Text, c.Flags, &code), std::string(c.Message) + " in filter expression") << c.Text;
        EXPECT_EQ(code, 10051) << c.Text;
    }
}

// Runs three texts per function: no opening parenthesis, a stray x where the closing one belongs,
// and the correct call. The last shows that the argument list is valid, so the x alone causes the
// second error.
TEST(Gen3ExprParser, FunctionParenthesisMessages) {
    // keyword, a valid argument list, "argument" or "arguments" in the message.
    const struct {
        const char* Keyword;
        const char* Arguments;
        // The end of the expected message, which does not follow the number of arguments:
        // TEXTSEARCH takes two and still says "argument". COALESCE leaves it empty because its
        // message is worded differently below.
        const char* Noun;
    } functions[] = {
        {"UPPER", "A", "function argument"},       {"LOWER", "A", "function argument"},
        {"LENGTH", "A", "function argument"},      {"SUBSTRING", "A FROM 1", "function arguments"},
        {"REPLACE", "A WITH B IN C", "function arguments"}, {"POS", "A IN B", "function arguments"},
        {"OCCURS", "A IN B", "function arguments"}, {"CAST", "A AS INTEGER", "function arguments"},
        {"TRIM", "BOTH A FROM B", "function arguments"}, {"EXTRACT", "DAY FROM D", "function arguments"},
        {"ABS", "A", "function argument"},         {"ROUND", "A TO 1", "function arguments"},
        {"IF", "A THEN 1 ELSE 2", "function arguments"}, {"IFNULL", "A, 1, 2", "function arguments"},
        {"TEXTSEARCH", "A IN B", "function argument"}, {"TEXTOCCURS", "A IN B", "function argument"},
        {"LASTAUTOINC", "A", "function argument"}, {"IDENT_CURRENT", "A", "function argument"},
        {"COALESCE", "A", ""},
    };
    TExpressionParser parser;
    for (const auto& f : functions) {
        const std::string keyword = f.Keyword;
        EXPECT_EQ(ErrorOf(parser, keyword + " 1", 4),
                  "Left parentheses expected after " + keyword + " keyword, instead found '1' in filter expression");
        // For SUBSTRING this builds "Right parentheses expected after SUBSTRING function
        // arguments", to which the found token and the context are added.
        const std::string right =
            keyword == "COALESCE" ? "Expected right parentheses after COALESCE expression arguments"
                                  : "Right parentheses expected after " + keyword + " " + f.Noun;
        EXPECT_EQ(ErrorOf(parser, keyword + "(" + f.Arguments + " x", 4),
                  right + ", instead found 'x' in filter expression");
        EXPECT_EQ(ErrorOf(parser, keyword + "(" + f.Arguments + ")", 4), "") << keyword;
    }
}

// The caller's error code, context, database and table are set on the parser and come back in the
// exception. They belong to the parser rather than to one text, so they stay in force for the
// later parses here.
TEST(Gen3ExprParser, ContextOfTheCaller) {
    TExpressionParser parser;
    parser.ErrorCode = 11949;
    parser.ContextName = "SELECT column list";
    parser.DatabaseName = "Sales";
    parser.TableName = "Orders";
    try {
        TParsed p;
        Parse(parser, "A = )", 4, p);
        // Reached only if the bad text parses without an error, which would otherwise let the test
        // pass unnoticed.
        FAIL();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11949);
        EXPECT_EQ(error.MessageText, "Unknown or unexpected symbol ')' found in SELECT column list");
        EXPECT_EQ(error.DatabaseName, "Sales");
        EXPECT_EQ(error.TableName, "Orders");
    }
    // A message longer than 255 characters is cut.
    const std::string name(400, 'n');
    EXPECT_EQ(ErrorOf(parser, name + "(1)", 4).size(), 255u);
    // The expression text: from the mark to the end of the previous token, without line breaks.
    parser.SetText("SELECT a +\r\n b FROM T");
    // Two steps make "a" the current token, so the mark falls on it and SELECT stays out of the
    // expression text.
    parser.NextToken();
    parser.NextToken();
    parser.MarkExpressionStart();
    TExpToken* tree = parser.ParseExpression(4);
    // The line break is removed, not replaced by a blank; the blank between + and b is the one
    // already in the source. FROM has been read as the current token but is not part of the text.
    EXPECT_EQ(parser.GetExpressionText(), "a + b");
    EXPECT_TRUE(parser.IsKeyword("from"));
    // This tree is not held by a TParsed, so it has to be freed by hand.
    FreeExpression(tree);
}

// Tree depth and parenthesis nesting have separate limits. Both overruns surface as ordinary
// "unexpected symbol" errors, naming the token the parser was at when the limit was passed.
TEST(Gen3ExprParser, NestingAndDepthAreBounded) {
    TExpressionParser parser;
    const std::string message = "Unknown or unexpected symbol '+' found in filter expression";
    // A chain of MaxExpressionDepth terms is as deep as the bound allows; one more term passes it.
    std::string chain = "1";
    // Adds one term fewer than the limit to the initial "1". As + groups to the left, n terms make
    // a tree n levels deep: with a limit of 3, 1+1+1 is (+ (+ 1 1) 1), three levels.
    for (int i = 1; i < MaxExpressionDepth; ++i) chain += "+1";
    EXPECT_EQ(ErrorOf(parser, chain, 4), "");
    EXPECT_EQ(ErrorOf(parser, chain + "+1", 4), message);
    // The chain alone just fits, and the OR above it adds one level. That shows only once the
    // right operand is complete, so the token named is the empty one at the end of the text.
    EXPECT_EQ(ErrorOf(parser, "A OR " + chain, 4), "Unknown or unexpected symbol '' found in filter expression");
    // Parentheses and calls.
    const std::string open(MaxParserNesting, '(');
    const std::string close(MaxParserNesting, ')');
    // Parentheses add no nodes, so this tree is a single constant and only the nesting limit is
    // tested. One more pair fails at its opening parenthesis.
    EXPECT_EQ(ErrorOf(parser, open + "1" + close, 4), "");
    EXPECT_EQ(ErrorOf(parser, open + "(1)" + close, 4),
              "Unknown or unexpected symbol '(' found in filter expression");
    std::string calls = "1";
    // The loop includes its upper bound, giving one call more than the limit; the parentheses of
    // calls count as nesting too.
    for (int i = 0; i <= MaxParserNesting; ++i) calls = "ABS(" + calls + ")";
    EXPECT_EQ(ErrorOf(parser, calls, 4), "Unknown or unexpected symbol '(' found in filter expression");
    // A deep tree made of unary operators over parentheses.
    std::string unary = "1";
    // Each round adds a parenthesis and a unary node together, so the text stays one below the
    // nesting limit while its tree grows to MaxParserNesting levels. The parentheses are needed
    // because two signs in a row are refused.
    for (int i = 0; i < MaxParserNesting - 1; ++i) unary = "-(" + unary + ")";
    EXPECT_EQ(ErrorOf(parser, unary, 4), "");
}
