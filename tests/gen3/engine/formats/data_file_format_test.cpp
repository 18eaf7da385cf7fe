// The data file's format pieces: the scrambler seeds, the descriptor image and
// the key form of field values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gen3/engine/formats/data_file_format.h"
#include "gen4/support/bcd.h"
#include "gen4/support/keys.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {
namespace {

TEST(Gen3Scrambler, BothSeedPairsCoverWholeBuffersOfAnyLength) {
    // A field-descriptor block of more than 85 fields is 65,536 bytes and more:
    // lengths whose low 16 bits are 0 are scrambled like any other.
    for (const TScrambleSeeds seeds : {DataScrambleSeeds, TextScrambleSeeds}) {
        for (size_t length : {size_t(1), size_t(768), size_t(65536), size_t(86 * 768), size_t(131072)}) {
            std::vector<uint8_t> plain(length, 0x20);
            std::vector<uint8_t> scrambled = plain;
            varnok4::ScrambleBuffer(scrambled.data(), length, seeds.A, seeds.B);
            size_t unchangedInLastBlock = 0;
            for (size_t i = length - std::min<size_t>(length, 256); i < length; ++i)
                unchangedInLastBlock += scrambled[i] == plain[i];
            EXPECT_LT(unchangedInLastBlock, std::min<size_t>(length, 256)) << length;
            varnok4::UnscrambleBuffer(scrambled.data(), length, seeds.A, seeds.B);
            EXPECT_EQ(scrambled, plain) << length;
        }
    }
    EXPECT_FALSE(DataScrambleSeeds.A == TextScrambleSeeds.A && DataScrambleSeeds.B == TextScrambleSeeds.B);
}

TEST(Gen3FieldDescriptor, ImageRoundTripsAndBoundsItsTexts) {
    TFieldDescriptor field;
    field.FieldNumber = 4;
    field.Name = std::string(40, 'N');  // cut to 30
    field.Type = ftBCD;
    field.Decimals = 2;
    field.RecordOffset = 300;
    field.MinValue = "1";
    field.Calculated = true;
    SetFieldStoredSize(field);
    SetFieldStoredDecimals(field);
    EXPECT_EQ(field.StoredSize, 34);
    EXPECT_EQ(field.StoredDecimals, 2);
    EXPECT_EQ(GetFieldCompareSize(field), 8);
    std::vector<uint8_t> image(FieldDescriptorSize, 0xEE);
    EncodeFieldDescriptor(field, image.data());
    EXPECT_EQ(image[2], 30);
    EXPECT_EQ(image[90] | image[91] << 8, 300);
    EXPECT_EQ(image[247], 1);
    EXPECT_EQ(image[767], 0);
    const TFieldDescriptor back = DecodeFieldDescriptor(image.data());
    EXPECT_EQ(back.Name, std::string(30, 'N'));
    EXPECT_EQ(back.MinValue, "1");
    EXPECT_EQ(back.RecordOffset, 300);
    // A length byte beyond its field's width reads only the width.
    image[2] = 200;
    EXPECT_EQ(DecodeFieldDescriptor(image.data()).Name.size(), 30u);

    struct TSize {
        uint8_t Type, Length, Stored;
    };
    for (const TSize& c : {TSize{ftString, 20, 21}, TSize{ftDate, 0, 4}, TSize{13, 0, 4}, TSize{ftBlob, 0, 8},
                           TSize{ftLargeInt, 0, 8}, TSize{ftWord, 0, 2}, TSize{14, 0, 10}, TSize{ftBytes, 17, 17}}) {
        TFieldDescriptor sized;
        sized.Type = c.Type;
        sized.Length = c.Length;
        SetFieldStoredSize(sized);
        EXPECT_EQ(sized.StoredSize, c.Stored) << int(c.Type);
    }
}

TEST(Gen3FieldKeys, ValuesTakeTheirOrderPreservingForms) {
    TFieldDescriptor number;
    number.Type = ftInteger;
    SetFieldStoredSize(number);
    const int32_t five = 5;
    uint8_t key[40] = {1};
    FieldValueToKey(number, reinterpret_cast<const uint8_t*>(&five), key, false, false, 0, 0);
    uint8_t expected[4];
    varnok4::EncodeIntegerKey(5, expected);
    EXPECT_EQ(std::memcmp(key + 1, expected, 4), 0);
    EXPECT_EQ(key[0], 1);  // the caller's presence byte is left alone
    // Descending in byte order inverts the presence byte and the value.
    FieldValueToKey(number, reinterpret_cast<const uint8_t*>(&five), key, false, true, 0, 0);
    EXPECT_EQ(key[0], 0xFE);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(key[1 + i], uint8_t(~expected[i]));
    // Other languages leave descending to the comparison.
    key[0] = 1;
    FieldValueToKey(number, reinterpret_cast<const uint8_t*>(&five), key, false, true, 0x0409, 0);
    EXPECT_EQ(key[0], 1);

    TFieldDescriptor text;
    text.Type = ftString;
    text.Length = 5;
    SetFieldStoredSize(text);
    const uint8_t stored[6] = {'a', 'b', 'c', 0, 'x', 'y'};  // bytes past the zero carry nothing
    std::fill(key, key + 40, 0x55);
    key[0] = 1;
    FieldValueToKey(text, stored, key, true, false, 0, 0);
    EXPECT_EQ(std::memcmp(key + 1, "ABC\0\0\0", 6), 0);
    EXPECT_EQ(key[7], 0x55);  // nothing beyond the compare size
    // A string inverts compare-size bytes from the presence byte on.
    FieldValueToKey(text, stored, key, false, true, 0, 0);
    EXPECT_EQ(key[0], 0xFE);
    EXPECT_EQ(key[1], uint8_t(~'a'));
    EXPECT_EQ(key[6], 0);

    // A value that fills its field without a zero is still cut at the stored size.
    const uint8_t full[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    FieldValueToKey(text, full, key, false, false, 0, 0);
    EXPECT_EQ(std::memcmp(key + 1, "abcde\0", 6), 0);

    // BCD keys as its currency value, so scales compare by value.
    TFieldDescriptor decimal;
    decimal.Type = ftBCD;
    SetFieldStoredSize(decimal);
    uint8_t bcd[34];
    varnok4::WriteBcd(varnok4::CurrencyToBCD(12300, varnok4::TDecimalScale{2}), bcd);
    FieldValueToKey(decimal, bcd, key, false, false, 0, 0);
    uint8_t currency[8];
    varnok4::EncodeCurrencyKey(currency, 12300);
    EXPECT_EQ(std::memcmp(key + 1, currency, 8), 0);
}

}  // namespace
}  // namespace varnok3
