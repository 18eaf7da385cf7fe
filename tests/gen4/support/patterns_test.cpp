/*
 * Checks the LIKE matcher and the wildcard matcher in two ways: against tables of chosen cases,
 * and against a slow but simple reference on 20000 random pairs each. The reference first turns
 * the pattern into items, then fills a table from the ends of text and pattern back to their
 * starts. Its parameters say which characters are wildcards and how a lone final escape counts, so
 * one reference serves both matchers. The random generators have fixed seeds, so a failure comes
 * back on the next run.
 */
#include "gen4/support/text_utils.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace varnok4;

namespace {

// Reference: plain dynamic programming over (text position, pattern position).
// `anyRun` and `anyOne` (0: none) are the wildcards, `escape` (0: none) makes the
// next pattern character literal. An escape that ends the pattern is an ordinary
// character when `loneEscapeIsLiteral` is set (wildcards), else it matches nothing
// (LIKE).
bool ReferenceMatch(const std::string& text, const std::string& pattern, char anyRun, char anyOne, char escape,
                    bool loneEscapeIsLiteral) {
    // Escapes are resolved here once, so the table below deals only with plain units: the pattern
    // `10\%` with escape `\` becomes the literals `1`, `0` and `%`. Kind 3 fits no character and
    // no end of text, so one such item makes the whole match fail.
    struct Item {
        int kind;  // 0 literal, 1 any one, 2 any run, 3 nothing
        char c;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The escape is tested before the wildcards, so it wins when both are the same character:
        // `a%%` with escape `%` gives the literals `a` and `%`. The length check keeps `++i`
        // inside the pattern.
        if (escape != 0 && pattern[i] == escape && i + 1 < pattern.size())
            items.push_back({0, pattern[++i]});
        else if (escape != 0 && pattern[i] == escape && !loneEscapeIsLiteral)
            items.push_back({3, 0});
        else if (pattern[i] == anyRun)
            items.push_back({2, 0});
        else if (anyOne != 0 && pattern[i] == anyOne)
            items.push_back({1, 0});
        else
            items.push_back({0, pattern[i]});
    }
    const std::size_t n = text.size(), m = items.size();
    // `ok[i][j]` tells whether the text from `i` on matches the items from `j` on. The extra row
    // and column stand for a used-up text and a used-up pattern.
    std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
    ok[n][m] = 1;
    // With no text left, only a rest made of runs can match. For the text "a" and the pattern
    // `a%%` this sets `ok[1][2]` and `ok[1][1]`, which makes `ok[0][0]` true later.
    for (std::size_t j = m; j-- > 0;) ok[n][j] = items[j].kind == 2 && ok[n][j + 1];
    // Both loops go downwards because a cell reads its neighbours at `i + 1` and `j + 1`. The
    // indexes are unsigned, so they are compared before the decrement; a test for `>= 0` would
    // never end the loop.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;) {
            const Item& it = items[j];
            // A run either matches nothing and hands over to the next item, or takes one character
            // and stays in force.
            if (it.kind == 2)
                ok[i][j] = ok[i][j + 1] || ok[i + 1][j];
            else
                ok[i][j] = (it.kind == 1 || (it.kind == 0 && it.c == text[i])) && ok[i + 1][j + 1];
        }
    return ok[0][0];
}

std::string RandomText(std::mt19937& rng, const std::string& alphabet, int maxLength) {
    // The `+ 1` makes `maxLength` itself possible, and length 0 too. The alphabet must not be
    // empty, since its size is a divisor below.
    std::string s(rng() % (maxLength + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

}  // namespace

TEST(MatchLike, Cases) {
    struct Case {
        const char* text;
        const char* pattern;
        char escape;
        bool expected;
    };
    // Escape 0 means that there is none. In the last row the escaped `%` is a literal that needs a
    // character, so the empty text fails although the first `%` could match nothing.
    const Case cases[] = {
        {"abc", "a%", 0, true},
        {"abc", "%c", 0, true},
        {"abc", "_b_", 0, true},
        {"abc", "%", 0, true},
        {"abc", "abc", 0, true},
        {"abc", "ab", 0, false},
        {"abc", "abcd", 0, false},
        {"abc", "ABC", 0, false},  // case counts
        {"", "", 0, true},
        {"", "%", 0, true},
        {"", "_", 0, false},
        {"abcabd", "%abd", 0, true},  // backtracking
        {"abcabd", "a%b%d", 0, true},
        {"abcabd", "%abc", 0, false},
        {"10%", "10\\%", '\\', true},
        {"105", "10\\%", '\\', false},
        {"a_c", "a\\_c", '\\', true},
        {"abc", "a\\_c", '\\', false},
        {"a\\", "a\\\\", '\\', true},
        {"ab", "a\\", '\\', false},  // escape with nothing after it matches nothing
        {"a%", "a%%", '%', true},   // "%" as escape: "%%" is a literal "%"
        {"ab", "a%%", '%', false},
        // A rest made only of "%" also matches an exhausted text.
        {"a", "a%%", 0, true},
        {"", "%%", 0, true},
        {"", "%%%", 0, true},
        {"abc", "abc%%", 0, true},
        {"abc", "%b%%", 0, true},
        {"", "%\\%", '\\', false},
    };
    // The escape is printed as a number because a zero character would be unreadable in the
    // message.
    for (const Case& c : cases)
        EXPECT_EQ(MatchLike(0, c.text, c.pattern, c.escape), c.expected)
            << "'" << c.text << "' LIKE '" << c.pattern << "' escape " << int(c.escape);
}

TEST(MatchLike, RealLocaleIgnoresAccentsButNotCase) {
    const uint32_t englishUS = 0x0409;
    // A hex escape takes in every hex digit that follows it. It ends here because `s` is not one;
    // before a letter from `a` to `f` the literal would have to be split.
    EXPECT_TRUE(MatchLike(englishUS, "r\xE9sum\xE9", "resume", 0));  // résumé
    EXPECT_TRUE(MatchLike(englishUS, "r\xE9sum\xE9", "r_sum%", 0));
    EXPECT_FALSE(MatchLike(englishUS, "Resume", "resume", 0));
    EXPECT_FALSE(MatchLike(0, "r\xE9sum\xE9", "resume", 0));  // locale 0 is byte order
}

TEST(MatchLike, AgreesWithReferenceOnRandomPatterns) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = RandomText(rng, "ab", 8);
        // The backslash is in the alphabet even when no escape is chosen; it must then match as an
        // ordinary character.
        const std::string pattern = RandomText(rng, "ab%_\\", 7);
        const char escape = rng() % 2 ? '\\' : 0;
        // The final `false` selects the LIKE rule, by which an escape at the end of the pattern
        // matches nothing.
        ASSERT_EQ(MatchLike(0, text.c_str(), pattern.c_str(), escape), ReferenceMatch(text, pattern, '%', '_', escape, false))
            << "'" << text << "' LIKE '" << pattern << "' escape " << int(escape);
    }
}

TEST(MatchLike, LongTextWithManyPercentsStaysFast) {
    // A matcher that backtracks into every earlier "%" takes exponential time here.
    const std::string text(5000, 'a');
    // The first text has no `b`, so the match can only fail, and a matcher must give up all its
    // ways of placing the `a`s before it can say so.
    const std::string pattern = "%a%a%a%a%a%a%a%a%a%a%a%a%b";
    EXPECT_FALSE(MatchLike(0, text.c_str(), pattern.c_str(), 0));
    EXPECT_TRUE(MatchLike(0, (text + "b").c_str(), pattern.c_str(), 0));
}

TEST(MatchWildcard, FileMasksAndAddressLists) {
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    };
    const Case cases[] = {
        {"test.dat", "TEST*", true},  // letters without case
        {"x.idx", "*.dat", false},
        {"x.DAT", "*.dat", true},
        {"192.168.1.5", "192.168.*", true},
        {"192.169.1.5", "192.168.*", false},
        {"", "*", true},
        {"anything", "*", true},
        {"", "", true},
        {"a", "", false},
        {"", "a", false},
        {"a", "?", false},  // "?" is an ordinary character
        {"?", "?", true},
        {"abcabd", "*abd", true},
        {"a%b", "a%b", true},  // SQL wildcards are ordinary characters
        {"axb", "a_b", false},
        // A rest made only of "*" also matches an exhausted text.
        {"a", "a**", true},
        {"", "**", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchWildcard(c.text, c.pattern), c.expected) << "'" << c.text << "' vs '" << c.pattern << "'";
}

TEST(MatchWildcard, LettersWithoutCaseIncludeAccentedOnes) {
    EXPECT_TRUE(MatchWildcard("\xC9TUDE.DAT", "\xE9tude*"));   // ÉTUDE.DAT against étude*
    EXPECT_FALSE(MatchWildcard("ETUDE.DAT", "\xE9tude*"));      // accents still count
}

TEST(MatchWildcard, Options) {
    EXPECT_FALSE(MatchWildcard("test.dat", "TEST*", {.caseSensitive = true}));
    // The lower-case `dat` does no harm, as it falls to the `*`.
    EXPECT_TRUE(MatchWildcard("TEST.dat", "TEST*", {.caseSensitive = true}));

    const WildcardOptions sql{.sqlMode = true};
    EXPECT_TRUE(MatchWildcard("abc", "a%", sql));
    EXPECT_TRUE(MatchWildcard("abc", "_b_", sql));
    EXPECT_TRUE(MatchWildcard("", "%", sql));
    EXPECT_FALSE(MatchWildcard("abc", "a*", sql));  // "*" is ordinary in SQL mode
    EXPECT_TRUE(MatchWildcard("a*", "a*", sql));

    const WildcardOptions escaped{.sqlMode = true, .escapePrefix = "\\"};
    EXPECT_TRUE(MatchWildcard("10%", "10\\%", escaped));
    EXPECT_FALSE(MatchWildcard("105", "10\\%", escaped));
    // `MatchLike` answers false for a lone final escape, so the two matchers must not share this
    // rule.
    EXPECT_TRUE(MatchWildcard("a\\", "a\\", escaped));  // a lone final escape is itself
    EXPECT_TRUE(MatchWildcard("*x", "\\*x", {.escapePrefix = "\\"}));
    EXPECT_FALSE(MatchWildcard("yx", "\\*x", {.escapePrefix = "\\"}));
}

TEST(MatchWildcard, AgreesWithReferenceOnRandomPatterns) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = RandomText(rng, "abAB", 8);
        const std::string pattern = RandomText(rng, "ab*%_\\", 7);
        const bool sqlMode = rng() % 2;
        const bool escape = rng() % 2;
        // Case has to count here because the reference compares characters exactly, and the
        // alphabets hold letters of both cases.
        WildcardOptions options{.sqlMode = sqlMode, .caseSensitive = true, .escapePrefix = escape ? "\\" : ""};
        // Outside SQL mode the reference gets 0 for the single-character wildcard, which leaves
        // `_` and `%` as ordinary characters.
        ASSERT_EQ(MatchWildcard(text, pattern, options),
                  ReferenceMatch(text, pattern, sqlMode ? '%' : '*', sqlMode ? '_' : 0, escape ? '\\' : 0, true))
            << "'" << text << "' vs '" << pattern << "' sql " << sqlMode << " escape " << escape;
    }
}
