#include "gen3/support/collation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"

using namespace varnok3;

namespace {

constexpr uint16_t kEnglish = 0x0409;
constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kSwedish = 0x041D;
constexpr uint16_t kPhoneBook = 1;  // German's second sort

std::string Upper(uint16_t language, uint16_t sort, std::string text) {
    LocaleUpperCase(language, sort, text.data());
    return text;
}

std::string Lower(uint16_t language, uint16_t sort, std::string text) {
    LocaleLowerCase(language, sort, text.data());
    return text;
}

}  // namespace

TEST(Gen3Collation, CompareTable) {
    const TextCase cs = TextCase::Sensitive;
    const TextCase ci = TextCase::Insensitive;
    struct Case {
        uint16_t language, sort;
        const char* a;
        const char* b;
        size_t length;
        TextCase textCase;
        int expected;
    } cases[] = {
        // Byte order: a proper prefix sorts first, a given length compares that many characters.
        {0, 0, "abc", "abcd", 0, cs, -1},
        {0, 0, "abcd", "abc", 0, cs, 1},
        {0, 0, "abc", "abcd", 3, cs, 0},
        {0, 0, "abx", "aby", 2, cs, 0},
        {0, 0, "", "", 0, cs, 0},
        // Ignoring case the spellings are equal; with case the upper-case one is smaller.
        {0, 0, "hello", "HELLO", 0, ci, 0},
        {0, 0, "HELLO", "hello", 0, cs, -1},
        {0, 0, "\xE9t\xE9", "\xC9T\xC9", 0, ci, 0},  // é and É through the Windows-1252 table
        {0, 0, "\xE9", "\xC9", 0, cs, 1},
        // Language 0 is byte order whatever the sort id says.
        {0, 5, "b", "a", 0, cs, 1},
        {0, 5, "a", "A", 0, ci, 0},
        // A real locale compares linguistically: "a" < "B" although 'B' < 'a' as bytes.
        {kEnglish, 0, "a", "B", 0, cs, -1},
        {kEnglish, 0, "apple", "APPLE", 0, ci, 0},
        {kEnglish, 0, "apple", "APPLE", 0, cs, -1},
        {kEnglish, 0, "co-op", "coop", 0, ci, -1},  // the hyphen counts as a symbol
        // Swedish puts ä after z; German does not.
        {kSwedish, 0, "\xE4", "z", 0, ci, 1},
        {kGerman, 0, "\xE4", "z", 0, ci, -1},
        // The sort id reaches the locale: phone-book German reads ö as oe.
        {kGerman, kPhoneBook, "\xF6", "od", 0, ci, 1},
        {kGerman, 0, "\xF6", "od", 0, ci, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " lang " + std::to_string(c.language));
        EXPECT_EQ(CollateCompare(c.language, c.sort, c.a, c.b, c.length, c.textCase), c.expected);
    }
}

TEST(Gen3Collation, OneCharacterCompares) {
    EXPECT_EQ(CollateCompareCharacter(0, 0, 'B', 'a'), -1);
    EXPECT_EQ(CollateCompareCharacter(0, 0, '\xE9', 'e'), 1);
    EXPECT_EQ(CollateCompareCharacter(kEnglish, 0, 'a', 'B'), -1);
    EXPECT_EQ(CollateCompareChar(kEnglish, 0, 'a', 'A'), -1);  // case counts
    EXPECT_EQ(CollateCompareChar(kEnglish, 0, 'b', 'b'), 0);
}

TEST(Gen3Collation, CaseMappingKeepsTheLength) {
    EXPECT_EQ(Upper(0, 0, "abc \xE9\xFF\xE0"), "ABC \xC9\x9F\xC0");  // ÿ -> Ÿ in Windows-1252
    EXPECT_EQ(Lower(0, 0, "ABC \xC9\x8A"), "abc \xE9\x9A");           // Š -> š
    EXPECT_EQ(Upper(0, 0, "\xDF"), "\xDF");  // ß has no single upper-case character
    // Turkish dotted and dotless i under its own locale.
    EXPECT_EQ(Upper(0x041F, 0, "i"), "\xDD");
    const std::string german = Upper(kGerman, 0, "stra\xDF" "e");
    EXPECT_EQ(german.size(), 6u);
    EXPECT_EQ(german, "STRA\xDF" "E");
}

TEST(Gen3Collation, MatchLikeTable) {
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    } cases[] = {
        {"", "%", true},        {"", "_", false},      {"ab", "a%b", true},     {"axxb", "a%b", true},
        {"abx", "a%b", false},  {"", "%%", true},      {"anything", "%%", true}, {"", "%a", false},
        {"abc", "a_c", true},   {"ac", "a_c", false},  {"ABC", "abc", false},    {"abcabd", "%abd", true},
        {"a", "a%%", true},     {"xyz", "%y%", true},  {"xyz", "%q%", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
        EXPECT_EQ(MatchLike(0, 0, c.text, c.pattern), c.expected);
        EXPECT_EQ(MatchLike(kEnglish, 0, c.text, c.pattern), c.expected);
    }
}

TEST(Gen3CharMaps, LanguageZeroIsTheIdentity) {
    TCharMap map{};
    GetLanguageCharMap(0, 0, map);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);
    GetLanguageCharMap(0, 7, map);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);
}

TEST(Gen3CharMaps, MapIsAPermutationInCollationOrder) {
    TCharMap map{};
    TLanguageCharMapsList::BuildCharMap(kEnglish, 0, map);
    std::vector<bool> seen(256, false);
    for (uint8_t c : map) seen[c] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    auto rank = [&](uint8_t c) { return std::find(map.begin(), map.end(), c) - map.begin(); };
    EXPECT_LT(rank('a'), rank('B'));
    EXPECT_LT(rank('B'), rank('c'));
    EXPECT_LT(rank('9'), rank('a'));
    for (int i = 0; i + 1 < 256; ++i) {
        const int order = CollateCompareCharacter(kEnglish, 0, char(map[i]), char(map[i + 1]));
        ASSERT_LE(order, 0) << i;
        if (order == 0) {
            ASSERT_LT(map[i], map[i + 1]) << "equal characters go by code";
        }
    }
}

TEST(Gen3CharMaps, EachPairIsBuiltOnceAlsoUnderThreads) {
    TLanguageCharMapsList maps;
    std::vector<TCharMap> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { maps.GetCharMap(kGerman, t % 2 == 0 ? 0 : kPhoneBook, results[t]); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(maps.Count(), 2u);
    TCharMap direct{};
    TLanguageCharMapsList::BuildCharMap(kGerman, 0, direct);
    EXPECT_EQ(results[0], direct);
    for (int t = 2; t < 8; t += 2) EXPECT_EQ(results[t], results[0]);
    maps.GetCharMap(kGerman, 0, direct);
    EXPECT_EQ(maps.Count(), 2u);
    maps.Clear();
    EXPECT_EQ(maps.Count(), 0u);
}

TEST(Gen3LanguageStringList, SortedAddFindAndDuplicates) {
    TLanguageStringList list;
    list.LanguageId = kEnglish;
    list.SetSorted(true);
    for (const char* word : {"pear", "Apple", "banana", "APPLE", "cherry"}) list.Add(word);
    ASSERT_EQ(list.Count(), 4);  // "APPLE" equals "Apple" without case: ignored
    EXPECT_EQ(list[0], "Apple");
    EXPECT_EQ(list[1], "banana");
    EXPECT_EQ(list[3], "pear");
    int index = -1;
    EXPECT_TRUE(list.Find("BANANA", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.Find("blueberry", index));
    EXPECT_EQ(index, 2);  // where it would go
    index = 0;
    EXPECT_TRUE(list.FindPrefix("CHE", index, 3));
    EXPECT_EQ(list[index], "cherry");
    index = 3;
    EXPECT_FALSE(list.FindPrefix("ban", index, 3));  // the search starts at the index given

    list.Duplicates = TDuplicates::dupAccept;
    list.Add("Banana");
    ASSERT_EQ(list.Count(), 5);
    EXPECT_TRUE(list.Find("banana", index));
    EXPECT_EQ(index, 1);  // the first of the equal items
    list.Duplicates = TDuplicates::dupError;
    EXPECT_THROW(list.Add("pear"), platform::Exception);
}

TEST(Gen3LanguageStringList, SortFollowsTheLanguage) {
    TLanguageStringList list;
    for (const char* word : {"\xE4pple", "zebra", "Bar", "abc"}) list.Add(word);
    EXPECT_EQ(list[0], "\xE4pple");  // unsorted lists keep their order
    list.LanguageId = kSwedish;
    list.Sort();
    EXPECT_EQ(list[0], "abc");
    EXPECT_EQ(list[1], "Bar");
    EXPECT_EQ(list[2], "zebra");
    EXPECT_EQ(list[3], "\xE4pple");
    EXPECT_LT(LanguageStringListCompare(list, 0, 1), 0);
    list.LanguageId = 0;
    list.Sort();  // byte order without case: ABC < BAR < ZEBRA < \xC4PPLE
    EXPECT_EQ(list[0], "abc");
    EXPECT_EQ(list[3], "\xE4pple");
}
