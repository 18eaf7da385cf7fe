#include "gen4/support/collation.h"

#include <gtest/gtest.h>

#include <unicode/ucol.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace varnok4;

namespace {

constexpr uint32_t kEnglishUS = 1033;
constexpr uint32_t kGerman = 1031;
constexpr uint32_t kGermanPhoneBook = 66567;
constexpr uint32_t kSwedish = 1053;
constexpr uint32_t kRussian = 1049;
constexpr uint32_t kTurkish = 1055;
constexpr uint32_t kUnknownSort = 0x20409;  // English with a sort id no system has

struct CompareCase {
    uint32_t locale;
    const char* a;
    const char* b;
    size_t length;
    TextCase textCase;
    int expected;
};

}  // namespace

TEST(CollateCompare, TableOfCases) {
    const TextCase cs = TextCase::Sensitive;
    const TextCase ci = TextCase::Insensitive;
    const CompareCase cases[] = {
        // Locale 0: unsigned byte order, the terminating zero takes part.
        {0, "abc", "abd", 0, cs, -1},
        {0, "ab", "abc", 0, cs, -1},
        {0, "abc", "ab", 0, ci, 1},
        {0, "ABC", "abc", 0, ci, 0},
        {0, "ABC", "abc", 0, cs, -1},
        {0, "abX", "abY", 2, cs, 0},
        {0, "abX", "aby", 3, ci, -1},
        {0, "ab", "ab", 10, cs, 0},       // a length past both ends stops at the zeros
        {0, "ab", "ab", 10, ci, 0},
        {0, "\xE9", "z", 0, cs, 1},       // bytes are unsigned
        {0, "\xE9t\xE9", "\xC9T\xC9", 0, ci, 0},  // Windows-1252 accented letters upper-case
        {0, "\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F", 0, ci, 0},  // s/oe/z caron, y diaeresis
        {0, "\xDF", "SS", 0, ci, 1},      // sharp s has no one-byte upper case
        {0, "[", "a", 0, ci, 1},          // upper-cased first: '[' (91) above 'A' (65)
        {0, "[", "a", 0, cs, -1},
        // Real locales: accents ignored, case by the flag.
        {kEnglishUS, "r\xE9sum\xE9", "resume", 0, cs, 0},
        {kEnglishUS, "R\xE9SUM\xC9", "resume", 0, ci, 0},
        {kEnglishUS, "abc", "ABC", 0, cs, -1},
        {kEnglishUS, "abc", "ABC", 0, ci, 0},
        {kEnglishUS, "abX", "ABY", 2, ci, 0},
        {kEnglishUS, "a", "B", 0, cs, -1},  // linguistic, not byte order
        {kEnglishUS, "ab", "abc", 0, cs, -1},
        // German: umlauts sort as plain vowels; the phone book spells them out.
        {kGerman, "M\xFCller", "Mueller", 0, ci, 1},
        {kGerman, "M\xFCller", "Muller", 0, ci, 0},
        {kGermanPhoneBook, "M\xFCller", "Mueller", 0, ci, 0},
        // Swedish puts a-ring after z, English with a.
        {kSwedish, "\xE5", "z", 0, ci, 1},
        {kEnglishUS, "\xE5", "z", 0, ci, -1},
        // Russian text is decoded as Windows-1251: a (0xE0) before ya (0xDF).
        {kRussian, "\xE0", "\xDF", 0, cs, -1},
        {kRussian, "\xC0", "\xE0", 0, ci, 0},
        // A locale id that maps to no locale: the failed compare reads as "less".
        {kUnknownSort, "a", "a", 0, cs, -2},
    };
    for (const CompareCase& c : cases)
        EXPECT_EQ(CollateCompare(c.locale, c.a, c.b, c.length, c.textCase), c.expected)
            << c.locale << " '" << c.a << "' '" << c.b << "' n=" << c.length
            << (c.textCase == ci ? " ci" : " cs");
}

// Compare lengths are full-size counts: a 16-bit count would wrap at 65,536 and
// call texts that differ beyond it equal.
TEST(CollateCompare, DifferenceBeyondSixtyFourKilobytes) {
    std::string a(70000, 'x');
    std::string b = a;
    b[69000] = 'y';
    for (uint32_t locale : {0u, kEnglishUS}) {
        for (TextCase tc : {TextCase::Sensitive, TextCase::Insensitive}) {
            EXPECT_EQ(CollateCompare(locale, a.c_str(), b.c_str(), 0, tc), -1) << locale;
            EXPECT_EQ(CollateCompare(locale, a.c_str(), b.c_str(), 70000, tc), -1) << locale;
            EXPECT_EQ(CollateCompare(locale, a.c_str(), b.c_str(), 65536 + 1000, tc), 0) << locale;
            EXPECT_EQ(CollateCompare(locale, b.c_str(), a.c_str(), 65536 + 3464, tc), 0) << locale;
            EXPECT_EQ(CollateCompare(locale, b.c_str(), a.c_str(), 65536 + 3465, tc), 1) << locale;
        }
    }
}

TEST(CollateCompare, ConcurrentComparesUnderManyLocales) {
    const uint32_t locales[] = {kEnglishUS, kGerman, kGermanPhoneBook, kSwedish, kRussian, kTurkish,
                                1036, 3082, 1034, 1041};
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const uint32_t locale = locales[(t + i) % std::size(locales)];
                if (CollateCompare(locale, "abc", "ABD", 0, TextCase::Insensitive) != -1) ++failures[t];
                if (CollateCompare(locale, "abc", "ABC", 0, TextCase::Insensitive) != 0) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(CompareBytes, Cases) {
    const unsigned char a[] = {0x01, 0x80, 0x05};
    const unsigned char b[] = {0x01, 0x7F, 0x09};
    EXPECT_EQ(CompareBytes(nullptr, b, 0, false), 1);  // nil first buffer, even for no bytes
    EXPECT_EQ(CompareBytes(nullptr, nullptr, 3, true), 1);
    EXPECT_EQ(CompareBytes(a, nullptr, 0, false), 0);
    EXPECT_EQ(CompareBytes(a, nullptr, 3, false), -1);
    EXPECT_EQ(CompareBytes("a", "b", 1, true), 1);
    EXPECT_EQ(CompareBytes("a", "b", 1, false), -1);
    EXPECT_EQ(CompareBytes(a, b, 1, false), 0);
    EXPECT_EQ(CompareBytes(a, b, 3, false), 1);  // 0x80 above 0x7F: unsigned
    EXPECT_EQ(CompareBytes(a, b, 3, true), -1);

    std::string big1(70000, '\0');
    std::string big2 = big1;
    big2[66000] = 1;
    EXPECT_EQ(CompareBytes(big1.data(), big2.data(), big1.size(), false), -1);
}

TEST(CollateCompareCharacter, CaseCountsAccentsDoNot) {
    EXPECT_EQ(CollateCompareCharacter(0, 'a', 'B'), 1);  // byte order
    EXPECT_EQ(CollateCompareCharacter(0, '\xE1', 'a'), 1);
    EXPECT_EQ(CollateCompareCharacter(kEnglishUS, 'a', 'B'), -1);
    EXPECT_EQ(CollateCompareCharacter(kEnglishUS, 'a', 'A'), -1);
    EXPECT_EQ(CollateCompareCharacter(kEnglishUS, '\xE1', 'a'), 0);
    EXPECT_EQ(CollateCompareChar(kEnglishUS, 'b', 'a'), 1);
    EXPECT_EQ(CollateCompareMBChar(kEnglishUS, "\xE1x", "ay"), 0);
    EXPECT_EQ(CollateCompareMBChar(0, "\xE1x", "ay"), 1);
    EXPECT_EQ(CollateCompareCharacter(kUnknownSort, 'a', 'a'), -2);

    const char* text = "\xE9t\xE9";
    for (uint32_t locale : {0u, 1041u}) {
        const char* p = text;
        StepChar(locale, p);
        EXPECT_EQ(p, text + 1);
    }
}

TEST(LocaleCase, MapsOneCharacterForOne) {
    struct Case {
        uint32_t locale;
        bool upper;
        const char* in;
        const char* out;
    } cases[] = {
        {0, true, "abc\xE9\xFF\xB5\xDF\xF7", "ABC\xC9\x9F\xB5\xDF\xF7"},  // micro, sharp s, division stay
        {0, false, "ABC\xC9\x9F\x8A\xD7", "abc\xE9\xFF\x9A\xD7"},
        {kEnglishUS, true, "stra\xDF" "e", "STRA\xDF" "E"},  // "SS" would change the length
        {kTurkish, true, "i", "\xDD"},                 // dotted capital I in Windows-1254
        {kTurkish, false, "I", "\xFD"},                // dotless small i
        {kEnglishUS, true, "i", "I"},
        {kRussian, true, "\xE0\xE1\xFF", "\xC0\xC1\xDF"},  // Cyrillic in Windows-1251
        {kRussian, false, "\xC0Z", "\xE0z"},
        {kUnknownSort, true, "abc", "abc"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.in;
        if (c.upper)
            LocaleUpperCase(c.locale, buffer.data());
        else
            LocaleLowerCase(c.locale, buffer.data());
        EXPECT_EQ(buffer, c.out) << c.locale << " " << c.in;

        std::string text = std::string(c.in) + std::string(1, '\0') + "a";  // every byte is mapped
        if (c.upper)
            LocaleUpperCase(c.locale, text);
        else
            LocaleLowerCase(c.locale, text);
        EXPECT_EQ(text.size(), std::strlen(c.in) + 2);
        EXPECT_EQ(text.substr(0, std::strlen(c.out)), c.out);
    }
}

TEST(CompareNamesNoCase, IgnoresCaseOnly) {
    EXPECT_EQ(CompareNamesNoCase("Customer.DAT", "customer.dat"), 0);
    EXPECT_EQ(CompareNamesNoCase("\xC9t\xE9", "\xE9T\xC9"), 0);
    EXPECT_EQ(CompareNamesNoCase("caf\xE9", "cafe"), 1);
    EXPECT_EQ(CompareNamesNoCase("alpha", "Beta"), -1);
    EXPECT_EQ(CompareNamesNoCase("beta", "Alpha"), 1);
    EXPECT_EQ(CompareNamesNoCase("", "a"), -1);
    EXPECT_EQ(CompareNamesNoCase(std::string_view("ab\0c", 4), std::string_view("ab\0d", 4)), -1);
}

// Plain ASCII names take a short way past the collator: it must answer what the
// collator answers, for names of every printable character, of equal ranks
// (case pairs), of shared prefixes and of mixed ASCII and accented bytes.
TEST(CompareNamesNoCase, PlainNamesAgreeWithTheCollator) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("en_US", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    ucol_setStrength(collator, UCOL_SECONDARY);
    const auto expected = [collator](const std::string& a, const std::string& b) {
        std::u16string wa, wb;
        for (const char c : a) wa.push_back(c == '\xE9' ? u'\u00E9' : char16_t(uint8_t(c)));
        for (const char c : b) wb.push_back(c == '\xE9' ? u'\u00E9' : char16_t(uint8_t(c)));
        return int(ucol_strcoll(collator, wa.data(), int32_t(wa.size()), wb.data(), int32_t(wb.size())));
    };
    std::mt19937 random(62);
    const std::string alphabet = "aAbBzZ09 _-.,;:!?'\"()[]{}@*/\\&#%`^+<=>|~$\xE9";
    const auto name = [&](int maxLength) {
        std::string text;
        const int length = int(random() % uint32_t(maxLength + 1));
        for (int i = 0; i < length; ++i) {
            // Mostly the alphabet above (rarely the accented byte), now and then
            // any printable character.
            if (random() % 4 == 0)
                text.push_back(char(0x20 + random() % 95));
            else
                text.push_back(alphabet[random() % (alphabet.size() - (random() % 8 == 0 ? 0 : 1))]);
        }
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string a = name(4);
        std::string b = random() % 3 == 0 ? a.substr(0, random() % (a.size() + 1)) + name(2) : name(4);
        if (random() % 5 == 0 && !b.empty()) b[0] = char(std::toupper(uint8_t(b[0])));
        ASSERT_EQ(CompareNamesNoCase(a, b), expected(a, b)) << '"' << a << "\" and \"" << b << '"';
    }
    ucol_close(collator);
}

// Long names that share a prefix pass their equal words of printable bytes in
// one compare each: the answer must still be the collator's wherever the names
// first differ (in a word, at its edges, in case only, in length), also when a
// byte outside printable ASCII (control, DEL, accented) lies in the shared part
// or after it.
TEST(CompareNamesNoCase, LongNamesWithSharedPrefixesAgreeWithTheCollator) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("en_US", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    ucol_setStrength(collator, UCOL_SECONDARY);
    const auto widen = [](const std::string& text) {
        std::u16string wide;
        for (const char c : text) wide.push_back(c == '\xE9' ? u'\u00E9' : char16_t(uint8_t(c)));
        return wide;
    };
    const auto expected = [&](const std::string& a, const std::string& b) {
        const std::u16string wa = widen(a), wb = widen(b);
        return int(ucol_strcoll(collator, wa.data(), int32_t(wa.size()), wb.data(), int32_t(wb.size())));
    };
    std::mt19937 random(8);
    const std::string alphabet = "aAbByYzZ09 _-.\\:~";
    const std::string unranked = std::string("\x01\t\x1F\x7F\xE9", 5);
    const auto text = [&](int maxLength) {
        std::string out;
        const int length = int(random() % uint32_t(maxLength + 1));
        for (int i = 0; i < length; ++i)
            out.push_back(random() % 3 == 0 ? char(0x20 + random() % 95) : alphabet[random() % alphabet.size()]);
        if (!out.empty() && random() % 10 == 0) out[random() % out.size()] = unranked[random() % unranked.size()];
        return out;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string shared = text(40);
        const std::string a = shared + text(12);
        std::string b = shared + text(12);
        switch (random() % 4) {
            case 0:  // one byte of a changed anywhere, or a case flipped
                b = a;
                if (!b.empty()) {
                    char& c = b[random() % b.size()];
                    c = random() % 2 == 0 ? char(std::islower(uint8_t(c)) ? std::toupper(uint8_t(c)) : std::tolower(uint8_t(c)))
                                          : alphabet[random() % alphabet.size()];
                }
                break;
            case 1:  // a prefix of a
                b = a.substr(0, random() % (a.size() + 1));
                break;
            default: break;
        }
        ASSERT_EQ(CompareNamesNoCase(a, b), expected(a, b)) << '"' << a << "\" and \"" << b << '"';
        ASSERT_EQ(CompareNamesNoCase(b, a), expected(b, a)) << '"' << b << "\" and \"" << a << '"';
    }
    ucol_close(collator);
}

TEST(LocaleIds, ArithmeticAndInstallation) {
    EXPECT_EQ(MakeLanguageId(7, 1), 0x407);
    EXPECT_EQ(MakeLocaleId(0x407, 1), kGermanPhoneBook);
    EXPECT_EQ(MakeLocaleId(0x409, 0), kEnglishUS);
    EXPECT_EQ(PrimaryLanguageId(0x0C0A), 0x0A);
    EXPECT_EQ(SubLanguageId(0x0C0A), 3);
    EXPECT_EQ(SignOf(-7), -1);
    EXPECT_EQ(SignOf(0), 0);
    EXPECT_EQ(SignOf(1LL << 40), 1);

    EXPECT_TRUE(IsLocaleInstalled(kEnglishUS));
    EXPECT_TRUE(IsLocaleInstalled(kGermanPhoneBook));
    EXPECT_TRUE(IsLocaleInstalled(3082));
    EXPECT_FALSE(IsLocaleInstalled(0));
    EXPECT_FALSE(IsLocaleInstalled(kUnknownSort));
    EXPECT_FALSE(IsLocaleInstalled(9999));
    EXPECT_EQ(IcuLocaleName(kGermanPhoneBook), "de_DE@collation=phonebook");

    EXPECT_EQ(LocaleCodePage(0), 1252);
    EXPECT_EQ(LocaleCodePage(kRussian), 1251);
    EXPECT_EQ(LocaleCodePage(kTurkish), 1254);
    EXPECT_EQ(LocaleCodePage(1054), 874);
    EXPECT_EQ(LocaleCodePage(kGermanPhoneBook), 1252);
    EXPECT_EQ(LocaleCodePage(1041), 1252);
}

TEST(EncodeSingleByte, UnknownCharactersAndSpaces) {
    EXPECT_EQ(EncodeSingleByte(1252, u"M\u00E4rz \u20AC"), "M\xE4rz \x80");
    EXPECT_EQ(EncodeSingleByte(1251, u"\u043C\u0430\u0440\u0442"), "\xEC\xE0\xF0\xF2");
    EXPECT_EQ(EncodeSingleByte(1252, u"1\u202F000\u4E00"), "1 000?");
    EXPECT_EQ(EncodeSingleByte(1252, u"\U0001F600x"), "?x");
}

// Names made only of letters, digits and "_" are matched letter by letter
// without the collator: the answer must still be the collator's, for the
// parser's keywords and function names in every case, for near misses, and for
// names holding a byte the collator ignores (a soft hyphen, a control), reads
// as several letters (sharp s, trade mark sign, ligatures) or accents, or one
// of the identifier's "!", "$" and "@".
TEST(NamesEqualNoCase, KeywordsAndFunctionNamesAnswerAsTheCollator) {
    const std::string words[] = {
        "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "IN", "IS", "NULL", "LIKE", "BETWEEN", "ESCAPE",
        "GROUP", "BY", "ORDER", "HAVING", "DISTINCT", "TOP", "AS", "ON", "INNER", "LEFT", "OUTER", "JOIN",
        "EXCLUSIVE", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "CREATE", "TABLE", "INDEX",
        "UNIQUE", "NOCASE", "DROP", "SUM", "RUNSUM", "COUNT", "MIN", "MAX", "AVG", "STDDEV", "LOWER",
        "UPPER", "SUBSTRING", "CAST", "TRIM", "EXTRACT", "COALESCE", "CURRENT_DATE", "TRUE", "FALSE",
        "MOD", "ASC", "DESC", "CLASS", "ATM", "AEON", "OEUVRE", "_", "A1", "E"};
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    int fallbacksEqual = 0;
    for (const std::string& word : words) {
        std::string lower = word, mixed = word;
        for (char& c : lower) c = char(std::tolower(uint8_t(c)));
        for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(std::tolower(uint8_t(mixed[i])));
        std::string changed = word;
        changed[changed.size() / 2] = changed[changed.size() / 2] == 'Q' ? 'R' : 'Q';
        const size_t middle = word.size() / 2;
        const std::vector<std::string> variants = {
            word, lower, mixed, word.substr(0, word.size() - 1), word + "X", "X" + word, changed,
            word.substr(0, middle) + "\xAD" + word.substr(middle), word + "\xAD", "\xAD" + lower,
            word + std::string(1, '\0'), word + "\x01", replaced(word, "SS", "\xDF"), replaced(lower, "ss", "\xDF"),
            replaced(word, "TM", "\x99"), replaced(word, "AE", "\xC6"), replaced(word, "OE", "\x8C"),
            replaced(word, "E", "\xC9"), replaced(lower, "a", "\xE0"), word + "!", word + "$", "@" + word,
            lower + " ", word.substr(0, middle) + "-" + word.substr(middle)};
        for (const std::string& variant : variants) {
            const bool expected = CompareNamesNoCase(variant, word) == 0;
            ASSERT_EQ(NamesEqualNoCase(variant, word), expected) << '"' << variant << "\" and \"" << word << '"';
            ASSERT_EQ(NamesEqualNoCase(word, variant), expected) << '"' << word << "\" and \"" << variant << '"';
            if (expected && variant.size() != word.size()) ++fallbacksEqual;
        }
    }
    // The collator finds names of other lengths equal (an ignored or expanding
    // byte): the letter-by-letter path must have handed those over.
    EXPECT_GT(fallbacksEqual, 0);

    std::mt19937 random(62);
    const std::string alphabet = std::string("aAbBsStTmM_09\xAD\xDF\x99\xC9\xE9!$@\x01 ") + '\0';
    const auto name = [&] {
        std::string text;
        const int length = int(random() % 6);
        for (int i = 0; i < length; ++i)
            text.push_back(random() % 4 == 0 ? alphabet[random() % alphabet.size()] : "aAbBsStTmM_09"[random() % 13]);
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string a = name();
        const std::string b = random() % 3 == 0 ? a : name();
        ASSERT_EQ(NamesEqualNoCase(a, b), CompareNamesNoCase(a, b) == 0) << '"' << a << "\" and \"" << b << '"';
    }
}
