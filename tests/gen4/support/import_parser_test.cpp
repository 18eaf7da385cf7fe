#include "gen4/support/import_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/support/expr_services.h"

using namespace varnok4;

namespace {

struct Token {
    int Type;
    std::string Text;
    bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& t) { return out << "{" << t.Type << ", " << t.Text << "}"; }

// Every token of the text up to the end (line breaks included), as the importer reads them.
std::vector<Token> Tokens(const std::string& text, char delimiter = ',') {
    TImportParser parser;
    parser.Delimiter = delimiter;
    parser.SetLine(text.c_str(), text.size());
    std::vector<Token> tokens;
    for (;;) {
        const uint8_t type = parser.NextToken();
        tokens.push_back({type, parser.GetTokenText()});
        if (type == TImportParser::TokenEndOfText) return tokens;
        if (type == TImportParser::TokenLineFeed) parser.NextLine();
    }
}

// The error of reading every token of the text; code 0 when none.
EExpressionError ErrorOf(const std::string& text) {
    TImportParser parser;
    parser.ErrorCode = 11309;
    parser.TableName = "T";
    parser.Context = "import data";
    parser.SetLine(text.c_str(), text.size());
    try {
        for (;;) {
            const uint8_t type = parser.NextToken();
            if (type == TImportParser::TokenEndOfText) break;
            if (type == TImportParser::TokenLineFeed) parser.NextLine();
        }
    } catch (const EExpressionError& e) {
        return e;
    }
    return EExpressionError(0, "", "", "", 0, 0);
}

}  // namespace

TEST(ImportParser, TokensOfQuotedAndPlainValues) {
    EXPECT_EQ(Tokens("'it''s',\"say \"\"hi\"\"\",plain,"),
              (std::vector<Token>{{3, "it's"}, {44, ","}, {4, "say \"hi\""}, {44, ","}, {1, "plain"}, {44, ","}, {0, ""}}));
    // Blanks before a token are skipped, blanks inside a plain value kept; a
    // plain value undoubles both quote kinds; CR and LF are tokens of their own.
    EXPECT_EQ(Tokens("  a b ;  'x'\r\nc''d\"\"e\n", ';'),
              (std::vector<Token>{{1, "a b "}, {59, ";"}, {3, "x"}, {13, "\r"}, {10, "\n"}, {1, "c'd\"e"}, {10, "\n"},
                                  {0, ""}}));
    // A quoted value may hold the delimiter and the other quote; an empty pair is an empty value.
    EXPECT_EQ(Tokens("\"a,'b\",''"), (std::vector<Token>{{4, "a,'b"}, {44, ","}, {3, ""}, {0, ""}}));
}

TEST(ImportParser, ClosingQuoteLeavesTheRestToTheCaller) {
    TImportParser parser;
    const std::string text = "\"ab\"cd";
    parser.SetLine(text.c_str());
    EXPECT_EQ(parser.NextToken(), TImportParser::TokenDoubleQuoted);
    EXPECT_EQ(parser.TokenEnd, text.c_str() + 4);
    EXPECT_EQ(parser.GetTokenSource(), "\"ab\"");
    EXPECT_EQ(parser.NextToken(), TImportParser::TokenValue);
    EXPECT_EQ(parser.GetTokenText(), "cd");
    EXPECT_EQ(parser.TokenColumn(), 5);
}

TEST(ImportParser, ErrorsCarryLineAndColumn) {
    struct Case {
        std::string Text;
        std::string Message;
        int32_t Line;
        int32_t Column;
    };
    const Case cases[] = {
        {"'abc\r\n", "Expected ' but instead found 'ab in import data", 1, 1},
        {"x,y\n  \"abc\ndef", "Expected \" but instead found \"ab in import data", 2, 3},
        {"a,\"abc", "Expected \" but instead found \"ab in import data", 1, 3},
        // A zero byte inside the text is a damaged value at its place, not the end.
        {std::string("a,b\nc\0d", 7), "Invalid expression  found  in import data", 2, 2},
        {std::string("a,'b\0c'", 7), "Invalid expression  found  in import data", 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const EExpressionError e = ErrorOf(c.Text);
        EXPECT_EQ(e.Code, 11309);
        EXPECT_EQ(e.TableName, "T");
        EXPECT_EQ(e.MessageText, c.Message);
        EXPECT_EQ(e.Line, c.Line);
        EXPECT_EQ(e.Column, c.Column);
    }
}

TEST(ImportParser, ErrorTexts) {
    TImportParser parser;
    parser.Context = "import data";
    const std::string text = "ab\r\n";
    parser.SetLine(text.c_str());
    auto message = [&](auto raise) {
        try {
            raise();
        } catch (const EExpressionError& e) {
            return e.MessageText;
        }
        return std::string("no error");
    };
    parser.NextToken();
    EXPECT_EQ(message([&] { parser.ErrorInvalidValue(); }), "Invalid expression ab found  in import data");
    EXPECT_EQ(message([&] { parser.ErrorExpectedChar(';'); }), "Expected ; but instead found ab in import data");
    EXPECT_EQ(message([&] { parser.RaiseError("No fields specified"); }), "No fields specified in import data");
    parser.NextToken();  // a line break: nothing was found
    EXPECT_EQ(message([&] { parser.ErrorExpectedChar('\n'); }), "Missing \n in import data");
    parser.NextToken();
    parser.NextToken();  // the end
    EXPECT_EQ(parser.TokenType, TImportParser::TokenEndOfText);
    EXPECT_EQ(message([&] { parser.ErrorExpectedChar('"'); }), "Missing \" in import data");
}
