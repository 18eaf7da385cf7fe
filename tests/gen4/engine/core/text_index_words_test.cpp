// Full-text words: the default parameters, splitting a text into words with counts
// or positions, and the program's two filter hooks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {
namespace {

using TWords = std::vector<std::pair<std::string, int64_t>>;

// Pairs each word with the number the list holds for it, in the list's own order. Expected vectors
// must therefore be sorted: green stands before red even where red comes first in the text.
TWords Listed(const TLocaleStringList& list) {
    TWords words;
    for (int i = 0; i < list.Count(); ++i) words.emplace_back(list[i], list.Objects(i));
    return words;
}

class TextIndexWordsTest : public ::testing::Test {
protected:
    // Splits under the table name Notes and the field name Body, which the token filter receives
    // again, with the default character sets. Without options it counts words. The entry added
    // beforehand would show up in each result if the call appended to the list instead of
    // replacing it.
    TWords Split(std::string_view text, TTextIndexWordOptions options = {}) {
        TLocaleStringList words;
        words.Add("left over");  // the list is cleared first
        Engine.GetTextIndexWords("Notes", "Body", text, words, TDataEngine::GetDefaultSpaceChars(),
                                 TDataEngine::GetDefaultIncludeChars(), options);
        return Listed(words);
    }

    TDataEngine Engine;
};

TEST(TextIndexDefaults, StopWordsAndCharacterSets) {
    TLocaleStringList stopWords;
    TCharSet space, include;
    TDataEngine::GetDefaultTextIndexParams(stopWords, space, include);
    const char* expected[] = {"A",  "AN",   "AND", "BE",  "FOR",  "HOW",  "IN",    "IS",
                              "IT", "OF",   "ON",  "OR",  "THAT", "THE",  "THIS",  "TO",
                              "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
    // Stops the test on a wrong count, so that the loop below does not index past the end of a
    // shorter list.
    ASSERT_EQ(stopWords.Count(), 22);
    for (int i = 0; i < 22; ++i) EXPECT_EQ(stopWords[i], expected[i]);

    // The separators are 1 to 32 and some punctuation. The star is among them, so a pattern such
    // as dat* keeps its star only when wildcards are allowed.
    EXPECT_EQ(CharSetToText(space), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"
                                                 "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F ") +
                                         "*+,-./:;<=>\\`");
    EXPECT_FALSE(space.test(0));
    for (int c : {int('0'), int('9'), int('A'), int('Z'), int('_'), int('a'), int('z'), 128, 200, 254}) EXPECT_TRUE(include.test(size_t(c))) << c;
    for (int c : {0, int(' '), int('\''), int('-'), int('*'), int('!'), 255}) EXPECT_FALSE(include.test(size_t(c))) << c;
    // Digits, capitals, the underscore, small letters and the 127 codes from 128 to 254 make 190.
    // The exact count rules out extra members that the samples above would miss.
    EXPECT_EQ(include.count(), 10u + 26u + 1u + 26u + 127u);
    EXPECT_FALSE(space.test(255));
}

TEST_F(TextIndexWordsTest, CountModeCountsEachDistinctWordOnce) {
    // The list ignores case, so both spellings are one word; it keeps its first spelling.
    EXPECT_EQ(Split("Apple, pear  APPLE plum"), (TWords{{"Apple", 2}, {"pear", 1}, {"plum", 1}}));
    // An empty text and one made only of separators both give an empty list, not a list holding an
    // empty word.
    EXPECT_EQ(Split(""), TWords{});
    EXPECT_EQ(Split(" ,;- "), TWords{});
}

// The count stays at its limit instead of wrapping: 70000 occurrences taken modulo 65536 would
// give 4464.
TEST_F(TextIndexWordsTest, CountsStopAt65535) {
    std::string text;
    for (int i = 0; i < 70000; ++i) text += "ab ";
    EXPECT_EQ(Split(text), (TWords{{"ab", 65535}}));
}

TEST_F(TextIndexWordsTest, PositionModeGivesTheFirstCharacterOfTheFirstOccurrence) {
    // Positions count from zero. The two blanks put red at 2 and green at 7, and the second red at
    // 13 does not replace the first position.
    EXPECT_EQ(Split("  red, green red", {.CountMode = false}), (TWords{{"green", 7}, {"red", 2}}));
    // A skipped character before the first letter does not position the word.
    EXPECT_EQ(Split("'quoted'", {.CountMode = false}), (TWords{{"quoted", 1}}));
}

TEST_F(TextIndexWordsTest, SplittingRules) {
    const std::string seventy(70, 'x');
    // The expected words are in list order, not text order. In the table below, the literal with
    // \xFF is closed before cd because a hex escape would otherwise take c and d as further
    // digits.
    struct Case {
        std::string text;
        bool wildcard;
        TWords words;
    } cases[] = {
        {seventy + " y", false, {{std::string(60, 'x'), 1}, {"y", 1}}},  // further characters dropped
        {"dat* base", true, {{"base", 1}, {"dat*", 1}}},
        {"dat* base", false, {{"base", 1}, {"dat", 1}}},
        {"*", true, {{"*", 1}}},
        {"well-known", false, {{"known", 1}, {"well", 1}}},
        {"don't", false, {{"dont", 1}}},                // neither set: skipped, not a break
        {"ab\xFF" "cd", false, {{"abcd", 1}}},          // 255 too
        {"caf\xE9 na\xEFve", false, {{"caf\xE9", 1}, {"na\xEFve", 1}}},
        {std::string("a\0b", 3), false, {{"ab", 1}}},  // zero is in neither set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Split(c.text, {.CountMode = true, .AllowWildcard = c.wildcard}), c.words);
    }
}

// The program's filters: drop words starting with "x", upper-case the text.
struct ProgramFilters {
    // Raise makes both hooks throw. Fail makes them return false after they have already written
    // their output, so a test can tell whether that output is wrongly used.
    bool Raise = false;
    bool Fail = false;
    std::vector<std::string> Seen;

    // A static function has no object of its own, so the pointer registered with the engine comes
    // back as self. The word is recorded before a possible throw, which keeps failed calls visible
    // in Seen.
    static bool Token(void* self, const std::string& table, const std::string& field, const std::string& word,
                      bool& include) {
        auto& filters = *static_cast<ProgramFilters*>(self);
        filters.Seen.push_back(table + "." + field + ":" + word);
        if (filters.Raise) throw std::runtime_error("token filter failed");
        include = word[0] != 'x';
        return !filters.Fail;
    }
    static bool Text(void* self, const std::string& table, const std::string& field, std::string& text) {
        auto& filters = *static_cast<ProgramFilters*>(self);
        if (filters.Raise) throw std::runtime_error("text filter failed");
        // Puts the table and field names before the text, so the result shows that all three
        // arguments arrived.
        text = table + "/" + field + "/" + text;
        return !filters.Fail;
    }
};

TEST_F(TextIndexWordsTest, TokenFilterDecidesWhichWordsAreIndexed) {
    ProgramFilters filters;
    Engine.SetOnTextIndexTokenFilter(&filters, ProgramFilters::Token);
    EXPECT_EQ(Split("keep xdrop keep"), (TWords{{"keep", 2}}));
    // The filter is asked for each occurrence and before words are merged: keep is seen twice,
    // though the list holds it once with a count of 2.
    EXPECT_EQ(filters.Seen, (std::vector<std::string>{"Notes.Body:keep", "Notes.Body:xdrop", "Notes.Body:keep"}));

    // A raising or failing filter never costs a word.
    for (bool raise : {true, false}) {
        // Each round tests one way to fail. When the filter returns false it has already set
        // include to false for xdrop, yet the word is listed, so the answer of a failed call does
        // not count.
        filters.Raise = raise;
        filters.Fail = !raise;
        EXPECT_EQ(Split("keep xdrop"), (TWords{{"keep", 1}, {"xdrop", 1}}));
    }
}

TEST_F(TextIndexWordsTest, TextFilterGivesTheTextToIndex) {
    // Without a filter there is no replacement text, which the empty optional tells apart from a
    // filter that returns an empty text.
    EXPECT_FALSE(Engine.DoTextIndexFilter("T", "F", "plain").has_value());

    ProgramFilters filters;
    Engine.SetOnTextIndexFilter(&filters, ProgramFilters::Text);
    // The explicit lengths keep the embedded zero byte: six characters go in and the prefix of
    // four makes ten. A text cut at the zero would fail here.
    EXPECT_EQ(Engine.DoTextIndexFilter("T", "F", std::string_view("pla\0in", 6)),
              std::string("T/F/pla\0in", 10));

    for (bool raise : {true, false}) {
        filters.Raise = raise;
        filters.Fail = !raise;
        EXPECT_FALSE(Engine.DoTextIndexFilter("T", "F", "plain").has_value());
    }
}

}  // namespace
}  // namespace varnok4
