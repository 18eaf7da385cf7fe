/*
 * Checks the conversions between text and numbers: integers of 32 and 64 bits, doubles, currency
 * held as a 64-bit count of ten-thousandths, and rounding to 64 bits. Most tests walk a table and
 * put the row's text or value in the failure message, since all rows fail on the same source line.
 * Where a row expects refusal only the returned bool is checked, so what a Try function then
 * leaves in its output is not pinned. The StrTo forms are expected to throw EConvertError for bad
 * text.
 */
#include "platform/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "platform/exceptions.h"

using namespace platform;

// Blanks may lead but not trail. Hex digits are taken as a bit pattern: "$FFFFFFFF" fills 32 bits
// and reads as -1, while "$100000000" needs a 33rd bit and is refused. A minus before the prefix
// negates, so "-$10" is -16.
TEST(StrToInt, AcceptedAndRejectedTexts) {
    struct Case {
        const char* Text;
        bool Valid;
        int32_t Value;
    };
    const Case cases[] = {
        {"12", true, 12},          {"  12", true, 12},
        {"+7", true, 7},           {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},  {"-2147483649", false, 0},
        {"$FF", true, 255},        {"0x10", true, 16},
        {"x1f", true, 31},         {"0X1F", true, 31},
        {"$FFFFFFFF", true, -1},   {"-$10", true, -16},
        {"$100000000", false, 0},  {"12 ", false, 0},
        {"", false, 0},            {"-", false, 0},
        {"$", false, 0},           {"0x", false, 0},
        {"1.5", false, 0},         {"1e3", false, 0},
        {"$G", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(TryStrToInt(c.Text, value), c.Valid) << "'" << c.Text << "'";
        if (c.Valid) { EXPECT_EQ(value, c.Value) << "'" << c.Text << "'"; }
    }
}

TEST(StrToInt, SixtyFourBitsAndMessages) {
    int64_t value = 0;
    EXPECT_TRUE(TryStrToInt64("9223372036854775807", value));
    EXPECT_EQ(value, INT64_MAX);
    EXPECT_TRUE(TryStrToInt64("-9223372036854775808", value));
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_FALSE(TryStrToInt64("9223372036854775808", value));
    EXPECT_TRUE(TryStrToInt64("$FFFFFFFFFFFFFFFF", value));
    EXPECT_EQ(value, -1);
    // 4294967296 is 2 to the 32nd, so a result cut to 32 bits would show as 0.
    EXPECT_TRUE(TryStrToInt64("4294967296", value));
    EXPECT_EQ(value, 4294967296);

    try {
        StrToInt("12a");
        // Reached only when nothing was thrown; otherwise the test would pass without checking the
        // message.
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "'12a' is not a valid integer value");
    }
}

// Unlike the integers, blanks are accepted on both sides. Too small a number becomes 0 ("1e-400"),
// but too large a one is refused ("1e400"). Only the given separator counts, so "1.5" fails when
// it is a comma.
TEST(TextToFloat, Grammar) {
    struct Case {
        const char* Text;
        char Separator;
        bool Valid;
        double Value;
    };
    const Case cases[] = {
        {"1.5", '.', true, 1.5},       {" -2.5e3 ", '.', true, -2500},
        {".5", '.', true, 0.5},        {"5.", '.', true, 5},
        {"+1E-2", '.', true, 0.01},    {"1e-400", '.', true, 0},
        {"1,5", ',', true, 1.5},       {"1.5", ',', false, 0},
        {"1e400", '.', false, 0},      {"abc", '.', false, 0},
        {"1.2.3", '.', false, 0},      {"inf", '.', false, 0},
        {"nan", '.', false, 0},        {"1e", '.', false, 0},
        {"", '.', false, 0},           {".", '.', false, 0},
        {"1 000", '.', false, 0},      {"0x10", '.', false, 0},
    };
    for (const Case& c : cases) {
        // No row expects -99, so a call that returns true without storing a value is caught.
        double value = -99;
        EXPECT_EQ(TryTextToFloat(c.Text, value, c.Separator), c.Valid) << "'" << c.Text << "'";
        if (c.Valid) { EXPECT_EQ(value, c.Value) << "'" << c.Text << "'"; }
    }
    EXPECT_THROW(StrToFloat("x", '.'), EConvertError);
}

// Values are written with up to 15 significant digits and no trailing zeros: 0.1 + 0.2 is
// 0.30000000000000004 as a double and comes out as "0.3". The exponent form starts at 1E15 and is
// also used for 0.00001, while 0.0001 stays plain. Negative zero loses its sign.
TEST(FloatToText, GeneralForm) {
    struct Case {
        double Value;
        const char* Text;
    };
    const Case cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {1, "1"},
        {100, "100"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {1.5e-7, "1.5E-7"},
        {-1.25e-10, "-1.25E-10"},
        {123456789012345.0, "123456789012345"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E15"},
        {1e20, "1E20"},
        {1234567890123456789.0, "1.23456789012346E18"},
        {1.7976931348623157e308, "1.79769313486232E308"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatToText(c.Value, '.'), c.Text) << c.Value;
    EXPECT_EQ(FloatToText(1.5, ','), "1,5");
    EXPECT_EQ(FloatToText(1.5e-7, ','), "1,5E-7");
}

// Any finite double written and read back writes the same text again.
TEST(FloatToText, ReadsBackToTheSameText) {
    // The fixed seed makes every run test the same numbers, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int k = 0; k < 20000; ++k) {
        const uint64_t bits = random();
        double value;
        // Copying random bits into a double spreads the samples over all exponents, tiny and huge
        // alike, where a uniform range would yield mostly large values.
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = FloatToText(value, '.');
        double back = 0;
        ASSERT_TRUE(TryTextToFloat(text, back, '.')) << text;
        // The texts are compared, not the doubles, because 15 digits don't always identify a
        // double: 0.1 + 0.2 is written "0.3" and reads back as a slightly different number.
        ASSERT_EQ(FloatToText(back, '.'), text);
    }
}

TEST(TextToCurrency, ExactDecimalsRoundedHalfToEven) {
    struct Case {
        const char* Text;
        bool Valid;
        int64_t Value;
    };
    const Case cases[] = {
        {"1.5", true, 15000},
        {"-0.0001", true, -1},
        {"0.00015", true, 2},
        {"0.00025", true, 2},
        {"0.000251", true, 3},
        {"-0.00005", true, 0},
        {"12.34567", true, 123457},
        {"1e3", true, 10000000},
        {"0.0000000001", true, 0},
        {"922337203685477.5807", true, INT64_MAX},
        {"-922337203685477.5808", true, INT64_MIN},
        {"922337203685477.5808", false, 0},
        {"1e15", false, 0},
        {"00000000000000000000001", true, 10000},
        {"abc", false, 0},
    };
    for (const Case& c : cases) {
        int64_t value = -99;
        EXPECT_EQ(TryTextToCurrency(c.Text, value, '.'), c.Valid) << c.Text;
        if (c.Valid) { EXPECT_EQ(value, c.Value) << c.Text; }
    }
}

TEST(CurrencyToText, UpToFourDecimals) {
    EXPECT_EQ(CurrencyToText(12345, '.'), "1.2345");
    EXPECT_EQ(CurrencyToText(10000, '.'), "1");
    EXPECT_EQ(CurrencyToText(-5000, '.'), "-0.5");
    EXPECT_EQ(CurrencyToText(0, '.'), "0");
    // INT64_MIN has no positive counterpart in 64 bits, so writing it cannot rest on a plain
    // negation.
    EXPECT_EQ(CurrencyToText(INT64_MIN, '.'), "-922337203685477.5808");
    EXPECT_EQ(CurrencyToText(15000, ','), "1,5");
}

TEST(RoundToInt64, TiesToEvenWithinRange) {
    int64_t value = 0;
    EXPECT_TRUE(TryRoundToInt64(2.5L, value));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(TryRoundToInt64(-3.5L, value));
    EXPECT_EQ(value, -4);
    // The range is lopsided: -2 to the 63rd fits, while +2 to the 63rd is one past INT64_MAX and
    // is refused.
    EXPECT_TRUE(TryRoundToInt64(-9223372036854775808.0L, value));
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_FALSE(TryRoundToInt64(9223372036854775808.0L, value));
    EXPECT_FALSE(TryRoundToInt64(std::numeric_limits<long double>::quiet_NaN(), value));
}
