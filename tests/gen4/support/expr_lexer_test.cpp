#include <gtest/gtest.h>

#include <vector>

#include "gen4/support/collation.h"
#include "gen4/support/expr_parser.h"

using namespace varnok4;

namespace {

struct Token {
    int type;
    std::string source;
    std::string text;
    int32_t line;
    int32_t column;
    bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& t) {
    return out << "{" << t.type << " [" << t.source << "] [" << t.text << "] " << t.line << ":" << t.column << "}";
}

std::vector<Token> Lex(const std::string& text, int32_t line = 1, int32_t column = 1) {
    TExpressionParser parser(nullptr);
    parser.SetText(text, line, column);
    std::vector<Token> tokens;
    while (parser.NextToken() != ttEndOfText)
        tokens.push_back({parser.TokenType(), parser.GetTokenSource(), parser.GetTokenText(), parser.TokenLine(),
                          parser.TokenColumn()});
    return tokens;
}

}  // namespace

TEST(ExpressionLexer, TokenKinds) {
    std::vector<Token> expected = {
        {ttIdentifier, "id_9$!@", "id_9$!@", 1, 1},
        {ttBracketedName, "[br 'n']", "br 'n'", 1, 9},
        {ttString, "'str''s'", "str's", 1, 18},
        {ttQuotedName, "\"quo\"\"te\"", "quo\"te", 1, 27},
        {ttCharConstant, "#65", "#65", 1, 37},
        {ttInteger, "42", "42", 1, 41},
        {ttFloat, "1.5E-3", "1.5E-3", 1, 44},
        {ttFloat, ".5e+2", ".5e+2", 1, 51},
        {'(', "(", "(", 1, 57},
        {'+', "+", "+", 1, 58},
        {ttIdentifier, "\xE9t\xE9", "\xE9t\xE9", 1, 60},
        {255, "\xFF", "\xFF", 1, 64},
    };
    EXPECT_EQ(Lex("id_9$!@ [br 'n'] 'str''s' \"quo\"\"te\" #65 42 1.5E-3 .5e+2 (+ \xE9t\xE9 \xFF"), expected);
}

TEST(ExpressionLexer, NumberBoundaries) {
    struct {
        const char* text;
        std::vector<std::string> sources;
    } cases[] = {
        {"1-2", {"1", "-", "2"}},
        {"1e-2-3", {"1e-2", "-", "3"}},
        {"1..2", {"1..2"}},           // a digit token takes every further '.'
        {".5.3", {".5", ".3"}},       // a leading-point token takes no second '.'
        {"7.e", {"7.e"}},
        {"3+", {"3", "+"}},
        {"a.5", {"a", ".5"}},
        {"#x", {"#", "x"}},
        {"x1y", {"x1y"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sources;
        for (const Token& t : Lex(c.text)) sources.push_back(t.source);
        EXPECT_EQ(sources, c.sources) << c.text;
    }
}

TEST(ExpressionLexer, LinesColumnsAndComments) {
    std::vector<Token> tokens = Lex("a -- note\r\nb /* x \n y */ c\rd\n\ne", 5, 10);
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].line, 5);
    EXPECT_EQ(tokens[0].column, 10);  // the start column holds on the first line only
    EXPECT_EQ(tokens[1].line, 6);     // CR LF is one break
    EXPECT_EQ(tokens[1].column, 1);
    EXPECT_EQ(tokens[2].line, 7);     // breaks inside a comment count
    EXPECT_EQ(tokens[2].column, 7);
    EXPECT_EQ(tokens[3].line, 8);     // CR alone
    EXPECT_EQ(tokens[4].line, 10);    // LF LF
    EXPECT_EQ(tokens[4].source, "e");
}

TEST(ExpressionLexer, EndOfText) {
    TExpressionParser parser(nullptr);
    parser.SetText(std::string("ab\0cd", 5), 1, 1);  // a zero byte ends the text
    EXPECT_EQ(parser.NextToken(), ttIdentifier);
    EXPECT_EQ(parser.GetTokenSource(), "ab");
    EXPECT_EQ(parser.NextToken(), ttEndOfText);
    EXPECT_EQ(parser.TokenColumn(), 3);
    EXPECT_EQ(parser.NextToken(), ttEndOfText);  // the position does not move
    EXPECT_EQ(parser.TokenColumn(), 3);
    EXPECT_EQ(parser.GetText(), "ab");
    parser.ClearText();
    EXPECT_EQ(parser.GetText(), "");
    EXPECT_EQ(parser.NextToken(), ttEndOfText);
}

TEST(ExpressionLexer, MarksAndPreviousToken) {
    TExpressionParser parser(nullptr);
    parser.SetText("SELECT a +\r\n b  FROM t", 1, 1);
    parser.NextToken();
    parser.NextToken();
    parser.MarkTextStart();
    parser.MarkExpressionStart();
    parser.RememberToken();
    parser.NextToken();
    EXPECT_EQ(parser.GetPreviousTokenSource(), "a +");
    EXPECT_EQ(parser.PreviousTokenColumn(), 8);
    parser.NextToken();
    parser.NextToken();
    EXPECT_TRUE(parser.IsKeyword("from"));
    EXPECT_EQ(parser.GetMarkedText(), "a +\r\n b");  // up to the end of the token before FROM
    EXPECT_EQ(parser.GetExpressionText(), "a + b");
    EXPECT_EQ(parser.GetText(), "SELECT a +\r\n b  FROM t");
}

TEST(ExpressionLexer, TokenTests) {
    TExpressionParser parser(nullptr);
    parser.ContextText = "test";
    parser.SetText("Or [or] 'or' , x", 1, 1);
    parser.NextToken();
    EXPECT_TRUE(parser.IsKeyword("OR"));
    EXPECT_TRUE(parser.IsNameToken());
    EXPECT_FALSE(parser.SkipIfTokenType(','));
    EXPECT_EQ(parser.NextToken(), ttBracketedName);
    EXPECT_FALSE(parser.IsKeyword("OR"));  // keywords are never bracketed
    EXPECT_TRUE(parser.IsNameToken());
    parser.NextToken();
    EXPECT_TRUE(parser.IsStringToken());
    EXPECT_FALSE(parser.IsNameToken());
    parser.NextToken();
    EXPECT_TRUE(parser.SkipIfTokenType(','));
    EXPECT_TRUE(parser.IsKeyword("X"));
    try {
        parser.ExpectKeyword("FROM");
        FAIL();
    } catch (const EExpressionError& e) {
        EXPECT_EQ(e.MessageText, "Expected FROM but instead found x in test");
        EXPECT_EQ(e.Column, 16);
    }
    EXPECT_EQ(parser.SkipTokenType(ttIdentifier), ttEndOfText);
    EXPECT_THROW(parser.ExpectTokenType(')'), EExpressionError);
}

// A keyword test reads an identifier's source in place: it must answer as
// comparing the token's text by name, for every kind of token, in any case, and
// for identifiers holding bytes the names' collation ignores or expands.
TEST(ExpressionLexer, KeywordTestsAnswerAsComparingTheTokenText) {
    TExpressionParser parser(nullptr);
    parser.SetText(
        "select SeLeCt SELECTED sel\xAD" "ect \xAD" "or CLA\xDF cla\xDF" "es class_ Or or$ @or [or] 'or' \"or\" "
        "x1 X1 _ \xC9scape escape 12 a\x99 ATM "
        // Names longer than the lexer folds for its keyword tests.
        "abcdefghijklmnopqrstuvwxyzabcdef abcdefghijklmnopqrstuvwxyzabcdefg ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ",
        1, 1);
    // Words as written by every caller, and words in lower case or holding
    // bytes the collator ignores or expands, before, inside or after an equal
    // start.
    const char* const words[] = {"SELECT", "OR", "CLASS", "CLASSES", "X1", "_", "SELECTED", "ORDER", "ESCAPE",
                                 "ATM", "A", "select", "SELECT\xAD", "SEL\xAD" "ECT", "\xAD" "OR", "CLA\xDF",
                                 "CLASSE\xDF", "O\xADX", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG", "abcdefghijklmnopqrstuvwxyzabcdefghij"};
    int tokens = 0;
    while (parser.NextToken() != ttEndOfText) {
        ++tokens;
        for (const char* word : words) {
            const bool expected =
                parser.TokenType() == ttIdentifier && CompareNamesNoCase(parser.GetTokenText(), word) == 0;
            EXPECT_EQ(parser.IsKeyword(word), expected) << "[" << parser.GetTokenSource() << "] and " << word;
        }
    }
    EXPECT_EQ(tokens, 26);
}
