/*
 * Checks how a text is split into counted index words and how word lists are compared. The Words
 * helper feeds a text through SplitTextIndexWords into a sorted TLanguageStringList and turns that
 * into word:count items, so most results are compared as plain lists. Two character sets decide
 * the split: a space character ends a word, an include character extends it, and a character in
 * neither set is skipped. The list's own language decides which spellings count as one word.
 */
#include "gen3/support/text_index_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnok3;

namespace {

// The words of a text as "word:count" items, split with the default sets.
std::vector<std::string> Words(const std::string& text, bool wildcards = false, uint16_t language = 0) {
    TLanguageStringList words;
    // Set before the first word goes in, because the list compares words under its language to
    // find the entry whose count rises.
    words.LanguageId = language;
    words.SetSorted(true);
    SplitTextIndexWords(text.data(), text.size(), words, GetDefaultSpaceChars(), GetDefaultIncludeChars(), true,
                        wildcards);
    std::vector<std::string> result;
    for (int i = 0; i < words.Count(); ++i) result.push_back(words[i] + ":" + std::to_string(words.Objects(i)));
    return result;
}

using List = std::vector<std::string>;

}  // namespace

TEST(Gen3TextIndexWords, DefaultParameters) {
    TLanguageStringList stopWords;
    TCharSet space, include;
    GetDefaultTextIndexParams(stopWords, space, include);
    ASSERT_EQ(stopWords.Count(), 22);
    EXPECT_EQ(stopWords[0], "A");
    EXPECT_EQ(stopWords[12], "THAT");
    EXPECT_EQ(stopWords[21], "WILL");
    EXPECT_EQ(varnok4::CharSetToText(space),
              std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
                          "\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f *+,-./:;<=>\\`"));
    // Character 255 falls in neither set: the word characters beyond ASCII stop at 254.
    for (int c = 0; c < 256; ++c) {
        const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                          (c >= 128 && c <= 254);
        EXPECT_EQ(include.test(size_t(c)), word) << c;
    }
    EXPECT_FALSE(space.test(0));
    EXPECT_FALSE(space.test(255));
}

TEST(Gen3TextIndexWords, SplitTable) {
    const std::string seventy(70, 'x');
    struct Case {
        std::string Text;
        bool Wildcards;
        List Expected;
    } cases[] = {
        {"well-known", false, {"known:1", "well:1"}},
        {"abc_123 x", false, {"abc_123:1", "x:1"}},
        {"!#!# !!", false, {}},
        {"do!n#t stop", false, {"dont:1", "stop:1"}},  // skipped characters neither end nor join
        {seventy + " y", false, {std::string(60, 'x') + ":1", "y:1"}},
        {"Word word WORD other", false, {"other:1", "Word:3"}},
        {"data* da*ta", true, {"da*ta:1", "data*:1"}},
        {"data* da*ta", false, {"da:1", "data:1", "ta:1"}},
        {"", false, {}},
        {"   ", false, {}},
    };
    // A word is cut at 60 characters and the rest is dropped, not made into a second word. A word
    // repeated in other letter cases keeps the spelling seen first, so the three forms of Word
    // give Word:3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Words(c.Text, c.Wildcards), c.Expected);
    }
    // Only the given number of bytes is read, zero bytes included.
    TLanguageStringList words;
    words.SetSorted(true);
    const char text[] = "alpha\0beta gamma";
    // The 10 bytes are alpha, the zero byte and beta; gamma lies beyond the given length.
    SplitTextIndexWords(text, 10, words, GetDefaultSpaceChars(), GetDefaultIncludeChars(), true, false);
    ASSERT_EQ(words.Count(), 1);
    EXPECT_EQ(words[0], "alphabeta");  // character 0 is in neither set: skipped
}

TEST(Gen3TextIndexWords, CountsStopAt65535) {
    std::string text;
    // 65540 is 5 past the largest 16-bit count. A count that wrapped would end at 4, but the entry
    // stays at 65535.
    for (int i = 0; i < 65540; ++i) text += "go ";
    EXPECT_EQ(Words(text), List{"go:65535"});
}

TEST(Gen3TextIndexWords, WordsCompareUnderTheListsLanguage) {
    // German without case: "\xC4RGER" and "\xE4rger" are one word.
    EXPECT_EQ(Words("\xC4RGER \xE4rger", false, 0x0407), List{"\xC4RGER:2"});
}

TEST(Gen3TextIndexWords, SameLanguageStringLists) {
    TLanguageStringList defaults, lower, swapped, shorter;
    TCharSet space, include;
    GetDefaultTextIndexParams(defaults, space, include);
    for (int i = 0; i < defaults.Count(); ++i) {
        std::string word = defaults[i];
        // Changes the word in place, so that lower differs from defaults in letter case alone,
        // which the comparison ignores.
        LocaleLowerCase(0, 0, word.data());
        lower.Add(word);
        swapped.Add(defaults[i]);
        if (i > 0) shorter.Add(defaults[i]);
    }
    // The list ends up with the same words in another order, which must count as different: the
    // comparison goes position by position.
    swapped.Delete(0);
    swapped.Add("A");  // the first word moved to the end
    EXPECT_TRUE(SameLanguageStringLists(0, 0, &defaults, &lower));
    EXPECT_FALSE(SameLanguageStringLists(0, 0, &defaults, &swapped));
    EXPECT_FALSE(SameLanguageStringLists(0, 0, &defaults, &shorter));
    EXPECT_TRUE(SameLanguageStringLists(0, 0, nullptr, nullptr));
    EXPECT_FALSE(SameLanguageStringLists(0, 0, &defaults, nullptr));
    EXPECT_FALSE(SameLanguageStringLists(0, 0, nullptr, &defaults));
}
