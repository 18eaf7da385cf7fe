#include "gen4/support/bcd.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace varnok4;

namespace {

TBcd Bytes(std::initializer_list<std::pair<size_t, uint8_t>> set) {
    TBcd bcd;
    for (auto [offset, value] : set) bcd.Bytes[offset] = value;
    return bcd;
}

}  // namespace

// The whole 34-byte image: precision, sign and places, 16 digit bytes, 16 zeros.
TEST(Bcd, LayoutByteForByte) {
    const TBcd value = CurrencyToBCD(123000, TDecimalScale{2});  // 12.30 -> digits 1230
    const uint8_t expected[BcdValueSize] = {
        32, 0x02,                                                           // precision, places 2
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x30,               // digits ...1230
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                     // reserved
    };
    for (size_t k = 0; k < BcdValueSize; ++k) EXPECT_EQ(value.Bytes[k], expected[k]) << "byte " << k;

    const TBcd negative = CurrencyToBCD(-125000, TDecimalScale{1});  // -12.5
    EXPECT_EQ(negative.Bytes[BcdSignPlacesOffset], 0x81);
    EXPECT_EQ(negative.Bytes[16], 0x01);
    EXPECT_EQ(negative.Bytes[17], 0x25);

    // The largest currency fills 19 digits; digits 13..31 in bytes 8..17.
    const TBcd largest = CurrencyToBCD(INT64_MAX, TDecimalScale{4});
    EXPECT_EQ(largest.Bytes[8], 0x09);
    EXPECT_EQ(largest.Bytes[9], 0x22);
    EXPECT_EQ(largest.Bytes[17], 0x07);
    for (size_t k = BcdReservedOffset; k < BcdValueSize; ++k) EXPECT_EQ(largest.Bytes[k], 0);
}

TEST(Bcd, ZeroAndScaleRules) {
    const TBcd zero = CurrencyToBCD(0, TDecimalScale{2});
    EXPECT_EQ(zero.Bytes[BcdPrecisionOffset], 32);
    EXPECT_EQ(zero.Bytes[BcdSignPlacesOffset], 2);
    for (size_t k = BcdDigitsOffset; k < BcdValueSize; ++k) EXPECT_EQ(zero.Bytes[k], 0);

    // Dropped decimals round half away from zero; a value that rounds to zero has no sign.
    EXPECT_EQ(BCDToCurrency(CurrencyToBCD(10050, TDecimalScale{2})), 10100);
    EXPECT_EQ(BCDToCurrency(CurrencyToBCD(-10050, TDecimalScale{2})), -10100);
    EXPECT_EQ(BCDToCurrency(CurrencyToBCD(10049, TDecimalScale{2})), 10000);
    EXPECT_EQ(CurrencyToBCD(-40, TDecimalScale{2}).Bytes[BcdSignPlacesOffset], 2);
    // A currency has four decimals: a larger scale is written as 4.
    EXPECT_EQ(CurrencyToBCD(12345, TDecimalScale{9}).Bytes[BcdSignPlacesOffset], 4);
}

TEST(Bcd, RoundTripsEveryCurrencyAtScaleFour) {
    for (TCurrency c : {TCurrency{0}, TCurrency{1}, TCurrency{-1}, TCurrency{123456789}, INT64_MAX, INT64_MIN})
        EXPECT_EQ(BCDToCurrency(CurrencyToBCD(c, TDecimalScale{4})), c) << c;
    uint8_t buffer[BcdValueSize + 2] = {};
    WriteBcd(CurrencyToBCD(-987654321, TDecimalScale{3}), buffer + 1);
    EXPECT_EQ(BCDToCurrency(ReadBcd(buffer + 1)), -987654320);
}

TEST(Bcd, ReadsStoredBytesWithoutTrustingThem) {
    EXPECT_EQ(BCDToCurrency(Bytes({{0, 0}, {17, 0x15}})), 0);  // precision 0: no value
    EXPECT_EQ(BCDToCurrency(Bytes({{0, 32}, {1, 0x02}, {17, 0x1A}})), 0);  // nibble above 9
    TBcd huge = Bytes({{0, 32}});
    for (size_t k = BcdDigitsOffset; k < BcdReservedOffset; ++k) huge.Bytes[k] = 0x99;
    EXPECT_EQ(BCDToCurrency(huge), 0);  // beyond the currency range

    // More places than a currency holds: rounded half away from zero.
    EXPECT_EQ(BCDToCurrency(Bytes({{0, 32}, {1, 6}, {14, 0x01}, {15, 0x23}, {16, 0x45}, {17, 0x67}})), 12346);
    EXPECT_EQ(BCDToCurrency(Bytes({{0, 32}, {1, 0x80 | 6}, {17, 0x50}})), -1);
    EXPECT_EQ(BCDToCurrency(Bytes({{0, 32}, {1, 63}, {17, 0x99}})), 0);
    // Fewer places than four scale up.
    EXPECT_EQ(BCDToCurrency(Bytes({{0, 32}, {1, 0}, {17, 0x42}})), 420000);
}
