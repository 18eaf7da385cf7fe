/*
 * Tests a sorted list of strings that treats texts as equal by the rules of its locale and keeps
 * one item for each. `ListOf` sets the locale and adds texts in a given order, and `ItemsOf` reads
 * the items back by index, so one comparison shows both the order and what was merged. Under
 * locale 0 case is ignored but accents count; under the real locales used here both are ignored.
 */
#include "gen4/support/locale_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnok4;

namespace {

std::vector<std::string> ItemsOf(const TLocaleStringList& list) {
    std::vector<std::string> items;
    for (int i = 0; i < list.Count(); ++i) items.push_back(list[i]);
    return items;
}

// The locale is set before the first `Add`, so each text is placed and merged under it.
TLocaleStringList ListOf(uint32_t locale, std::initializer_list<const char*> texts) {
    TLocaleStringList list;
    list.SetLocaleId(locale);
    for (const char* text : texts) list.Add(text);
    return list;
}

}  // namespace

TEST(TLocaleStringList, KeepsOneItemPerCaseFreeText) {
    TLocaleStringList list;
    EXPECT_EQ(list.GetLocaleId(), 0u);
    // `AddObject` and `Add` return where the item stands at that moment. "apple" goes in at 0 and
    // moves "Word" to 1, which is why "zebra" lands at 2.
    EXPECT_EQ(list.AddObject("Word", 7), 0);
    EXPECT_EQ(list.Add("word"), 0);  // the existing item's index
    EXPECT_EQ(list.Add("WORD"), 0);
    EXPECT_EQ(list.Add("apple"), 0);
    EXPECT_EQ(list.Add("zebra"), 2);
    EXPECT_EQ(ItemsOf(list), (std::vector<std::string>{"apple", "Word", "zebra"}));
    EXPECT_EQ(list.Objects(1), 7);  // the first spelling and its number stay
    list.SetObject(1, list.Objects(1) + 1);
    EXPECT_EQ(list.Objects(1), 8);

    int index = -1;
    EXPECT_TRUE(list.Find("WoRd", index));
    EXPECT_EQ(index, 1);
    // A miss still sets `index`: "banana" belongs between "apple" at 0 and "Word" at 1.
    EXPECT_FALSE(list.Find("banana", index));
    EXPECT_EQ(index, 1);  // insertion point
    EXPECT_FALSE(list.Find("zz", index));
    EXPECT_EQ(index, 3);

    list.Delete(0);
    EXPECT_EQ(ItemsOf(list), (std::vector<std::string>{"Word", "zebra"}));
    EXPECT_THROW(list.Delete(5), std::out_of_range);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(TLocaleStringList, OrdersByItsLocale) {
    // Swedish sorts a-ring after z; English with a. Accents are ignored, so
    // "cote" and "cot\xE9" are one word under a real locale.
    auto swedish = ListOf(1053, {"z", "\xE5", "a", "cote", "cot\xE9"});
    EXPECT_EQ(ItemsOf(swedish), (std::vector<std::string>{"a", "cote", "z", "\xE5"}));
    auto english = ListOf(1033, {"z", "\xE5", "B", "b", "a"});
    // The first spelling added wins: "\xE5" came before "a" and "B" before "b", so the later two
    // add nothing.
    EXPECT_EQ(ItemsOf(english), (std::vector<std::string>{"\xE5", "B", "z"}));
    auto bytes = ListOf(0, {"z", "\xE5", "B", "b", "a"});
    EXPECT_EQ(ItemsOf(bytes), (std::vector<std::string>{"a", "B", "z", "\xE5"}));

    // A new locale re-sorts and merges what it now sees as equal.
    auto list = ListOf(0, {"cote", "cot\xE9", "\xE5", "z"});
    EXPECT_EQ(list.Count(), 4);
    list.SetLocaleId(1053);
    // "cot\xE9" falls together with "cote", leaving three of the four items.
    EXPECT_EQ(ItemsOf(list), (std::vector<std::string>{"cote", "z", "\xE5"}));
    int index = 0;
    EXPECT_TRUE(list.Find("\xC5", index));
    EXPECT_EQ(index, 2);
}

TEST(TLocaleStringList, WildcardAndPrefixFinds) {
    auto list = ListOf(0, {"ABC*", "abd", "xyz*", "zz"});
    int index = -1;
    EXPECT_TRUE(list.FindWildcard("abcdef", index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(list.FindWildcard("XYZZY", index));
    EXPECT_EQ(index, 2);
    // "abd" has no "*" and so needs the whole text to match, and "abe" does not begin with "ABC".
    EXPECT_FALSE(list.FindWildcard("abe", index));
    EXPECT_FALSE(list.Find("abcdef", index));  // a plain find takes the "*" literally

    auto words = ListOf(1033, {"Abacus", "aBle", "ABOUT", "absent", "ACE"});
    index = 0;
    // The last argument is how many characters must match; with 2, the "x" is ignored.
    EXPECT_TRUE(words.FindPrefix("abx", index, 2));
    EXPECT_EQ(index, 0);  // the first item beginning with "ab", any case
    index = 1;
    EXPECT_TRUE(words.FindPrefix("abx", index, 2));
    EXPECT_EQ(index, 1);  // the search starts at the index passed in
    index = 0;
    EXPECT_FALSE(words.FindPrefix("abx", index, 3));
    // Nothing begins with "abx", so `index` is where it would go: after "absent" and before "ACE".
    EXPECT_EQ(index, 4);
    index = 0;
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_TRUE(words.FindPrefix("\xE1" "bs", index, 3));  // accents ignored
    EXPECT_EQ(index, 3);
}

TEST(SameLocaleStringLists, Cases) {
    auto a = ListOf(0, {"one", "two"});
    auto b = ListOf(0, {"ONE", "Two"});
    auto c = ListOf(0, {"one"});
    auto accented = ListOf(0, {"one", "tw\xF3"});
    TLocaleStringList empty;
    // Two absent lists are the same, but an absent list differs from an empty one.
    EXPECT_TRUE(SameLocaleStringLists(0, nullptr, nullptr));
    EXPECT_FALSE(SameLocaleStringLists(0, &empty, nullptr));
    EXPECT_FALSE(SameLocaleStringLists(0, nullptr, &empty));
    EXPECT_TRUE(SameLocaleStringLists(0, &empty, &empty));
    EXPECT_TRUE(SameLocaleStringLists(0, &a, &b));
    EXPECT_FALSE(SameLocaleStringLists(0, &a, &c));
    EXPECT_FALSE(SameLocaleStringLists(0, &a, &accented));
    // Both lists were built under locale 0; the locale passed in decides the comparison, so the
    // accent no longer counts.
    EXPECT_TRUE(SameLocaleStringLists(1033, &a, &accented));
}
