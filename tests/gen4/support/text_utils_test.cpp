/*
 * Pins down the text helpers in three groups: functions on std::string, routines that write into
 * caller-supplied char buffers, and small classifiers and name tables for characters, types and
 * plans. The string functions clamp odd arguments instead of failing. The buffer routines rely on
 * the caller to size the destination, including the terminator, so those tests compute the size
 * exactly as a caller would. The tests share no state and can run in any order.
 */
#include "gen4/support/text_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

using namespace varnok4;

TEST(LongStrings, Positions) {
    // Positions count from 1, which leaves 0 free to mean "not found". An empty search text also
    // gives 0. LastTextPos returns the start of the last match: "ab" in "abab" is 3.
    EXPECT_EQ(TextPos("b", "abcb"), 2);
    EXPECT_EQ(TextPos("x", "abc"), 0);
    EXPECT_EQ(TextPos("", "abc"), 0);
    EXPECT_EQ(LastTextPos("b", "abcb"), 4);
    EXPECT_EQ(LastTextPos("ab", "abab"), 3);
    EXPECT_EQ(LastTextPos("abc", "ab"), 0);
}

TEST(LongStrings, PiecesClampToTheText) {
    EXPECT_EQ(LeftChars("abc", 2), "ab");
    EXPECT_EQ(LeftChars("abc", 9), "abc");
    EXPECT_EQ(LeftChars("abc", -1), "");
    EXPECT_EQ(RightChars("abc", 2), "bc");
    EXPECT_EQ(RightChars("abc", 9), "abc");
    EXPECT_EQ(MidChars("abcdef", 2, 3), "bcd");
    EXPECT_EQ(MidChars("abcdef", 5, 9), "ef");
    EXPECT_EQ(MidChars("abcdef", 7, 1), "");
    // A start of 0 is moved to 1 without shortening the count, so two characters still come back.
    EXPECT_EQ(MidChars("abcdef", 0, 2), "ab");
    EXPECT_EQ(PadLeft("7", 3, '0'), "007");
    // Padding only ever lengthens: a text already wider than the requested width is returned
    // whole, not cut.
    EXPECT_EQ(PadLeft("12345", 3, '0'), "12345");
    EXPECT_EQ(RepeatText("=-", 3), "=-=-=-");
    EXPECT_EQ(RepeatText("=", 0), "");
    EXPECT_EQ(RepeatText("=", -2), "");
}

TEST(LongStrings, ExtractDelimitedPart) {
    std::string text = "key::value::x";
    // The call changes its argument: the part before the first delimiter is returned, and that
    // part and the delimiter are removed. Without a delimiter the whole text is returned and the
    // variable ends up empty, so a loop can stop on empty text.
    EXPECT_EQ(ExtractDelimitedPart(text, "::"), "key");
    EXPECT_EQ(text, "value::x");
    text = "no delimiter";
    EXPECT_EQ(ExtractDelimitedPart(text, ","), "no delimiter");
    EXPECT_EQ(text, "");
}

TEST(LongStrings, SplitTextToListKeepsInnerEmptyPartsOnly) {
    // The old entry shows that the list is replaced, not appended to. Of the empty parts, the one
    // after a final delimiter is dropped, while leading and inner ones are kept.
    std::vector<std::string> list{"stale"};
    SplitTextToList("a,,b,", ",", list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
    SplitTextToList("", ",", list);
    EXPECT_TRUE(list.empty());
    SplitTextToList(",a", ",", list);
    EXPECT_EQ(list, (std::vector<std::string>{"", "a"}));
}

TEST(LongStrings, RemoveLineBreaksAndSlashes) {
    EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
    EXPECT_EQ(SlashesToBackslashes("/home/u/data/"), "\\home\\u\\data\\");
}

TEST(LongStrings, UndoubleQuotes) {
    struct Case {
        char quote;
        const char* text;
        const char* expected;
    };
    // A space or character zero as the quote undoubles both kinds. Pairs are consumed left to
    // right: four quotes make two, and three make one from the pair plus the single one left over.
    const Case cases[] = {
        {' ', "it''s", "it's"},
        {' ', "say \"\"hi\"\"", "say \"hi\""},
        {'\0', "a''b\"\"c", "a'b\"c"},
        {'\'', "a''b\"\"c", "a'b\"\"c"},   // only the named quote counts
        {'"', "a''b\"\"c", "a''b\"c"},
        {'\'', "''''", "''"},             // pairs, not runs
        {'\'', "'''", "''"},
        {'\'', "'\"", "'\""},              // two different quotes are no pair
    };
    for (const Case& c : cases) EXPECT_EQ(UndoubleQuotes(c.quote, c.text), c.expected) << c.text;
}

TEST(LongStrings, WrapTextBreaksAfterTheLastBreakCharacterThatFits) {
    // The lengths sit just around the width of 80. With 75 letters and a comma, the break falls
    // after column 76, because the ten letters that follow would reach column 86.
    const std::string a75(75, 'a'), a78(78, 'a'), a79(79, 'a'), a80(80, 'a');
    struct Case {
        const char* What;
        std::string Text;
        std::string Wrapped;
    };
    // Quoted text is kept whole, so its inner spaces are no break points and the line breaks at
    // the space before the opening quote. The CR LF case holds 104 characters in all, but the
    // column count restarts at the line break, so neither line is too long.
    const Case cases[] = {
        {"fits", a80, a80},
        {"space at column 80", a79 + " bbbbb", a79 + " \r\nbbbbb"},
        {"comma", a75 + ",bbbbbbbbbb", a75 + ",\r\nbbbbbbbbbb"},
        {"hyphen", a78 + "-bbbb", a78 + "-\r\nbbbb"},
        {"no earlier break: after the first one that follows", a80 + "aa b c", a80 + "aa \r\nb c"},
        {"single quotes are not broken", std::string(60, 'a') + " 'b b b b b b b b b b b b b b'",
         std::string(60, 'a') + " \r\n'b b b b b b b b b b b b b b'"},
        {"double quotes are not broken", std::string(60, 'a') + " \"b b b b b b b b b b b b b b\"",
         std::string(60, 'a') + " \r\n\"b b b b b b b b b b b b b b\""},
        {"CR LF starts a line", std::string(50, 'x') + "\r\n" + std::string(50, 'y') + " z",
         std::string(50, 'x') + "\r\n" + std::string(50, 'y') + " z"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(WrapText(c.Text, " ,-\r\n", 80), c.Wrapped) << c.What;
}

TEST(Buffers, TrimInPlace) {
    // Writable arrays are needed because the routines may change the text in place, which a string
    // literal does not allow. Each call gets a fresh array so that no earlier trim affects it.
    char a[] = "xxabcxx";
    EXPECT_STREQ(TrimCharacterLeft(a, 'x'), "abcxx");
    char b[] = "xxabcxx";
    EXPECT_STREQ(TrimCharacterRight(b, 'x'), "xxabc");
    char c[] = "xxabcxx";
    EXPECT_STREQ(TrimCharacter(c, 'x'), "abc");
    char d[] = "xxxx";
    EXPECT_STREQ(TrimCharacter(d, 'x'), "");
    char e[] = "";
    EXPECT_STREQ(TrimCharacter(e, 'x'), "");
}

// Each buffer routine gets a destination exactly as large as its caller computes
// it, so AddressSanitizer reports any byte written past the promised length.
TEST(Buffers, LeftRightRepeatStayInsideTheirDestination) {
    auto exact = [](std::size_t n) { return std::vector<char>(n); };
    auto left = exact(3);
    BufferLeft("abcdef", 2, left.data());
    EXPECT_STREQ(left.data(), "ab");
    // The size follows the requested count, 9 plus the terminator, although the text has only
    // three characters. The copy must stop at the end of the source.
    auto left2 = exact(10);
    BufferLeft("abc", 9, left2.data());
    EXPECT_STREQ(left2.data(), "abc");
    // A negative count acts as zero, but the terminator is still written, so one byte is the
    // smallest valid destination.
    auto left0 = exact(1);
    BufferLeft("abc", -4, left0.data());
    EXPECT_STREQ(left0.data(), "");

    auto right = exact(3);
    BufferRight("abcdef", 2, right.data());
    EXPECT_STREQ(right.data(), "ef");
    auto right2 = exact(10);
    BufferRight("abc", 9, right2.data());
    EXPECT_STREQ(right2.data(), "abc");

    auto rep = exact(3 * 2 + 1);
    BufferRepeat("ab", 3, rep.data());
    EXPECT_STREQ(rep.data(), "ababab");
    for (int n : {0, -3}) {  // REPEAT(s FOR 0) sizes its value for the empty text
        auto none = exact(1);
        BufferRepeat("ab", n, none.data());
        EXPECT_STREQ(none.data(), "") << n;
    }
}

TEST(Buffers, PosAndOccurrences) {
    EXPECT_EQ(BufferPos("cd", "abcdcd"), 3);
    EXPECT_EQ(BufferPos("x", "abc"), 0);
    EXPECT_EQ(BufferPos("", "abc"), 0);
    EXPECT_EQ(BufferPos("a", ""), 0);
    // Matches do not overlap: "aa" is found in "aaaa" at positions 1 and 3, not at 2. A fifth
    // letter is left over and adds nothing.
    EXPECT_EQ(BufferOccurrences("aa", "aaaa"), 2);
    EXPECT_EQ(BufferOccurrences("aa", "aaaaa"), 2);
    EXPECT_EQ(BufferOccurrences("", "aaaa"), 0);
    EXPECT_EQ(BufferOccurrences("b", "aaaa"), 0);
}

TEST(Buffers, ReplaceAllFitsTheLengthItAnnounces) {
    struct Case {
        const char* oldText;
        const char* newText;
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"aa", "b", "aaaaa", "bba"},
        {"a", "xyz", "banana", "bxyznxyznxyz"},
        {"na", "", "banana", "ba"},
        {"", "x", "abc", "abc"},   // empty old text: copied unchanged
        {"b", "b", "abba", "abba"},
        {"q", "zz", "abc", "abc"},
        {"abc", "x", "ab", "ab"},
    };
    for (const Case& c : cases) {
        // The caller asks for the length first, then allocates one byte more for the terminator.
        // Both routines must find the same matches, or the second would overrun the buffer. For
        // "banana" with "a" replaced by "xyz", 6 + 3 * 2 gives 12.
        const int32_t length = BufferReplacedLength(c.oldText, c.newText, c.source);
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.expected))) << c.source;
        std::vector<char> destination(static_cast<std::size_t>(length) + 1);
        BufferReplaceAll(c.oldText, c.newText, c.source, destination.data());
        EXPECT_STREQ(destination.data(), c.expected) << c.source;
    }
}

TEST(CharSets, TextRoundTripSkipsCharacterZero) {
    TCharSet set;
    set.set(0);
    set.set('b');
    set.set('a');
    set.set(255);
    // The text comes out in ascending character order, whatever the order of insertion. Character
    // zero is in the set but left out of the text.
    EXPECT_EQ(CharSetToText(set), std::string("ab\xFF"));
    // Holds the characters 1 to 255 once each in ascending order, the only order in which the
    // round trip can return the same text.
    std::string all(255, ' ');
    std::iota(all.begin(), all.end(), static_cast<char>(1));
    EXPECT_EQ(CharSetToText(TextToCharSet(all)), all);
    EXPECT_TRUE(TextToCharSet("").none());
}

TEST(IntegerBits, BitNumberIsTakenModulo32) {
    int32_t v = 0;
    SetIntegerBit(v, 31, true);
    EXPECT_EQ(v, std::numeric_limits<int32_t>::min());
    EXPECT_TRUE(IntegerBitIsSet(v, 31));
    // 63 modulo 32 is 31, so this reads the sign bit set above.
    EXPECT_TRUE(IntegerBitIsSet(v, 63));
    SetIntegerBit(v, 33, true);  // bit 1
    EXPECT_TRUE(IntegerBitIsSet(v, 1));
    SetIntegerBit(v, 31, false);
    // Clearing bit 31 must leave bit 1, set through number 33, untouched.
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(IntegerBitIsSet(v, 0));
}

TEST(CharacterClasses, OverAllBytes) {
    for (int code = 0; code < 256; ++code) {
        // The loop counts in int because plain char may be signed, in which case codes from 128 up
        // become negative. The classifiers must still treat them as bytes.
        const char c = static_cast<char>(code);
        const bool letter = (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
        // Code 255 is deliberately outside the range: 254 is the last high byte that may start an
        // identifier.
        const bool start = letter || code == '_' || (code >= 128 && code <= 254);
        const bool digit = code >= '0' && code <= '9';
        EXPECT_EQ(IsIdentifierStart(c), start) << code;
        EXPECT_EQ(IsDigitChar(c), digit) << code;
        EXPECT_EQ(IsIdentifierChar(c), start || digit) << code;
        EXPECT_EQ(IsIdentifierSpecial(c), code == 33 || code == 36 || code == 64) << code;
        EXPECT_EQ(IsOperatorChar(c), std::string_view("*+,-./:;<=>\\`").find(c) != std::string_view::npos)
            << code;
    }
}

TEST(PlanTexts, FixedTextsAndOutOfRange) {
    EXPECT_EQ(OptimizationLevelText(0), "UN-OPTIMIZED");
    EXPECT_EQ(OptimizationLevelText(1), "PARTIALLY-OPTIMIZED");
    EXPECT_EQ(OptimizationLevelText(2), "OPTIMIZED");
    EXPECT_EQ(OptimizationLevelText(3), "");
    EXPECT_EQ(JoinKindText(0), "CARTESIAN JOIN");
    EXPECT_EQ(JoinKindText(1), "INNER JOIN");
    EXPECT_EQ(JoinKindText(2), "LEFT OUTER JOIN");
    EXPECT_EQ(JoinKindText(-1), "");
    const char* setTexts[] = {"", "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL", ""};
    // Kinds 1 to 6 have a text. The neighbours 0 and 7 must give an empty one instead of reading
    // past the table.
    for (int kind = 0; kind < 8; ++kind) EXPECT_EQ(SetOperationText(kind), setTexts[kind]) << kind;
}

TEST(PlanTexts, SQLTypeText) {
    struct Case {
        FieldTypeCode type;
        FieldSubtypeCode subtype;
        int32_t size, scale;
        const char* expected;
    };
    // For the character types the stored size is one more than the declared length, so 21 prints
    // as VARCHAR(20). Byte types print their size unchanged, and DECIMAL takes its second number
    // from the scale. A subtype can replace the name, as with MEMO for a blob, and types without a
    // name give an empty text.
    const Case cases[] = {
        {dtString, dstNone, 21, 0, "VARCHAR(20)"},
        {dtString, dstFixedChar, 11, 0, "CHAR(10)"},
        {dtString, dstWideChar, 5, 0, "WIDECHAR(4)"},
        {dtString, dstGuid, 39, 0, "GUID"},
        {dtDate, dstNone, 4, 0, "DATE"},
        {dtBlob, dstMemo, 8, 0, "MEMO"},
        {dtBlob, dstGraphic, 8, 0, "GRAPHIC"},
        {dtBlob, dstNone, 8, 0, "BLOB"},
        {dtBoolean, dstNone, 2, 0, "BOOLEAN"},
        {dtSmallInt, dstNone, 2, 0, "SMALLINT"},
        {dtInteger, dstAutoInc, 4, 0, "AUTOINC"},
        {dtInteger, dstNone, 4, 0, "INTEGER"},
        {dtFloat, dstMoney, 8, 0, "MONEY"},
        {dtFloat, dstNone, 8, 0, "FLOAT"},
        {dtBCD, dstNone, 34, 2, "DECIMAL(0,2)"},
        {dtBytes, dstNone, 16, 0, "BYTES(16)"},
        {dtTime, dstNone, 4, 0, "TIME"},
        {dtTimestamp, dstNone, 8, 0, "TIMESTAMP"},
        {dtWord, dstNone, 2, 0, "WORD"},
        {dtVarBytes, dstNone, 100, 0, "VARBYTES(100)"},
        {dtLargeInt, dstNone, 8, 0, "LARGEINT"},
        {dtNull, dstNone, 0, 0, ""},
        {static_cast<FieldTypeCode>(13), dstNone, 0, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SQLTypeText(c.type, c.subtype, c.size, c.scale), c.expected) << c.expected;
}

TEST(ScrambleBuffer, SelfInverseAndSeedArithmetic) {
    // The length exceeds 65,535 so that a 16-bit length would leave the tail unchanged. The fill
    // starts at 7 and wraps after 255.
    std::vector<uint8_t> data(70000);
    std::iota(data.begin(), data.end(), uint8_t{7});
    const std::vector<uint8_t> original = data;

    ScrambleBuffer(data.data(), data.size(), 0x5A, 0xC3);
    EXPECT_NE(data, original);
    // Lengths beyond 65,535 are scrambled too, not cut to 16 bits.
    EXPECT_FALSE(std::equal(data.begin() + 65536, data.end(), original.begin() + 65536));
    // XOR with the same byte sequence twice restores the data, so the seeds must be the same and
    // in the same order here.
    UnscrambleBuffer(data.data(), data.size(), 0x5A, 0xC3);
    EXPECT_EQ(data, original);

    // Byte i is XORed with (A + i) ^ (B - i), both modulo 256; the counters wrap.
    std::array<uint8_t, 4> bytes{};
    // Zeroed input makes the output equal to the XOR sequence itself. At index 2 the first counter
    // has wrapped from 0xFF to 0x00 and the second from 0x00 to 0xFF.
    ScrambleBuffer(bytes.data(), bytes.size(), 0xFE, 0x01);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0xFE ^ 0x01, 0xFF ^ 0x00, 0x00 ^ 0xFF, 0x01 ^ 0xFE}));

    // Equal seeds leave the first byte as it was.
    std::array<uint8_t, 3> same{0x11, 0x22, 0x33};
    // The first byte is XORed with 0x40 ^ 0x40, which is 0. The second meets 0x41 ^ 0x3F, or 0x7E,
    // which turns 0x22 into 0x5C.
    ScrambleBuffer(same.data(), same.size(), 0x40, 0x40);
    EXPECT_EQ(same[0], 0x11);
    EXPECT_NE(same[1], 0x22);

    std::array<uint8_t, 2> untouched{0xAB, 0xCD};
    // With length zero nothing may be written, not even the first byte.
    ScrambleBuffer(untouched.data(), 0, 0x12, 0x34);
    EXPECT_EQ(untouched, (std::array<uint8_t, 2>{0xAB, 0xCD}));
}
