// Random texts must give a tree or a clean parse error, never a crash, a leak
// or another kind of exception (the test build runs under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "gen4/support/expr_test_support.h"

using namespace varnok4;

namespace {

// Masks the random bits below, so the parser sees any mix of these flags and no undefined ones.
constexpr ParseFlags AllFlags =
    pfAggregates | pfStar | pfPredicates | pfParameters | pfSubQueries | pfQualifiedNames;

// Holds fragments as well as whole tokens: open quotes and brackets, half-written exponents,
// integers past 32 and 64 bits, comment marks, and bytes outside ASCII.
const char* const Vocabulary[] = {
    "a", "[b c]", "\"d\"", "t.", "'x'", "'it''s'", "''", "'", "\"", "[", "#65", "#300", "#", "1", "2147483648",
    "99999999999999999999", "1.5", "1e", "1e+", ".5", "1..2", "(", ")", ",", ".", "*", "?", "+", "-", "/", "|",
    "||", "=", "<", ">", "<>", "><", "<=", ">=", "--", "/*", "*/", "\r\n", "\r", "\n", "NOT", "AND", "OR", "IS",
    "NULL", "LIKE", "ESCAPE", "BETWEEN", "IN", "SELECT", "TRUE", "FALSE", "MOD", "SUM", "COUNT", "UPPER", "LEFT",
    "FOR", "SUBSTRING", "FROM", "REPLACE", "WITH", "POS", "CAST", "AS", "VARCHAR", "DECIMAL", "INT", "IDENTITY",
    "TRIM", "LEADING", "LTRIM", "EXTRACT", "YEAR", "ROUND", "TO", "ATAN2", "POWER", "PI", "RAND", "RANGE", "IF",
    "THEN", "ELSE", "IFNULL", "NULLIF", "COALESCE", "CASE", "WHEN", "END", "TEXTSEARCH", "LASTAUTOINC",
    "CURRENT_DATE", "\xE9", "\xFF", "\x01",
};

// Parses under the given flags; returns false when something other than a parse
// error escaped or a tree failed the whole-tree checks.
bool ParseSurvives(const std::string& text, ParseFlags flags, std::string& failure) {
    exprtest::FakeStatement statement;
    TExpressionParser parser(&statement, &statement);
    parser.ErrorCode = FilterParseErrorCode;
    parser.ContextText = "filter expression";
    parser.SetText(text, 1, 1);
    try {
        // Loads the first token, which ParseExpression starts from. It belongs inside the try
        // because that token alone can already be a parse error.
        parser.NextToken();
        TExpressionPtr tree(parser.ParseExpression(flags));
        if (tree == nullptr) {
            failure = "no tree and no error";
            return false;
        }
        // Any tree that parses must also survive copying and comparing, so random input exercises
        // those walks too.
        TExpressionPtr copy(CopyExpression(tree.get()));
        if (!SameExpression(tree.get(), copy.get())) {
            failure = "copy differs";
            return false;
        }
        // The text is thrown away; the call only has to get through every node of the tree.
        ExpressionToText(tree.get());
        return true;
    } catch (const EExpressionError& e) {
        // A parse error counts as success only if it is usable: a message of 1 to 255 characters
        // and a position counted from 1, as SetText was told.
        if (e.MessageText.empty() || e.MessageText.size() > 255 || e.Line < 1 || e.Column < 1) {
            failure = "malformed error: " + e.MessageText;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        failure = std::string("unexpected exception: ") + e.what();
        return false;
    }
}

}  // namespace

TEST(ExpressionFuzz, RandomBytes) {
    // With a fixed seed mt19937 gives the same numbers everywhere, so a failing round can be
    // repeated.
    std::mt19937 random(20240601);
    const std::string syntax = "abcXYZ_019 .,'\"[]#()*/+-|=<>?!$@\r\n\t";
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // Lengths run from 0 to 39, so empty text is tried as well.
        size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i)
            text += random() % 3 == 0 ? char(random() % 256) : syntax[random() % syntax.size()];
        std::string failure;
        ParseFlags flags = ParseFlags(random()) & AllFlags;
        ASSERT_TRUE(ParseSurvives(text, flags, failure)) << failure << " for [" << text << "] flags " << flags;
    }
}

TEST(ExpressionFuzz, TokenSoups) {
    std::mt19937 random(77);
    // The empty separator lets neighbours fuse into new tokens: "<" and ">" become "<>", and two
    // "-" open a comment.
    const char* const separators[] = {" ", "", "  ", "\t"};
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        size_t count = 1 + random() % 16;
        for (size_t i = 0; i < count; ++i) {
            text += Vocabulary[random() % std::size(Vocabulary)];
            text += separators[random() % std::size(separators)];
        }
        std::string failure;
        ParseFlags flags = ParseFlags(random()) & AllFlags;
        ASSERT_TRUE(ParseSurvives(text, flags, failure)) << failure << " for [" << text << "] flags " << flags;
    }
}
