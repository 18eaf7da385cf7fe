/*
 * Tests the rounding, truncating and power routines for floating point and currency numbers, and a
 * few small helpers. Currency values are whole numbers of ten-thousandths, so 10000 stands for 1.
 * The first argument of the rounding routines is the number of decimals to keep, that of the power
 * routines the exponent.
 */
#include "gen4/support/numbers.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/exceptions.h"

using namespace varnok4;

TEST(FloatKernels, RoundHalfAwayFromZero) {
    EXPECT_EQ(RoundFloat(0, -2.5), -3);
    EXPECT_EQ(RoundFloat(0, 2.5), 3);
    EXPECT_EQ(RoundFloat(0, 2.4), 2);
    // 3.14 has no exact binary form, so a result of a wider type would differ from the literal;
    // the cast brings both to the same precision.
    EXPECT_EQ(static_cast<double>(RoundFloat(2, 3.14159)), 3.14);
    EXPECT_EQ(static_cast<double>(RoundFloat(1, -0.25)), -0.3);
    EXPECT_EQ(RoundFloat(3, 0), 0);
    // Digit counts above 20 act like 20.
    EXPECT_EQ(RoundFloat(255, 1.0 / 3), RoundFloat(20, 1.0 / 3));
}

TEST(FloatKernels, TruncateTowardZero) {
    EXPECT_EQ(static_cast<double>(TruncateFloat(1, -2.99)), -2.9);
    EXPECT_EQ(TruncateFloat(0, -7.9), -7);
    EXPECT_EQ(static_cast<double>(TruncateFloat(2, 1.239)), 1.23);
    EXPECT_EQ(TruncateFloat(200, 1.0 / 3), TruncateFloat(20, 1.0 / 3));
    // Beyond the 64-bit range the value is already whole; it comes back unchanged.
    EXPECT_EQ(static_cast<double>(TruncateFloat(0, 1e300)), 1e300);
    EXPECT_EQ(static_cast<double>(TruncateFloat(2, -1e30)), -1e30);
}

TEST(FloatKernels, PowerAndIntegralPart) {
    EXPECT_EQ(FloatPower(0, 0), 1);
    // The exponent comes first: this is 0 to the 5th, while 0 to the 0th gives 1.
    EXPECT_EQ(FloatPower(5, 0), 0);
    EXPECT_EQ(FloatPower(1, 7), 7);
    EXPECT_EQ(FloatPower(3, 10), 1000);
    EXPECT_EQ(FloatIntPart(-3.7L), -3);
}

TEST(CurrencyKernels, RoundAndTruncate) {
    EXPECT_EQ(RoundCurrency(2, 10050), 10100);    // 1.005 -> 1.01
    EXPECT_EQ(RoundCurrency(2, -10050), -10100);  // -1.005 -> -1.01
    EXPECT_EQ(RoundCurrency(0, 25000), 30000);
    EXPECT_EQ(RoundCurrency(0, -24999), -20000);
    // Four decimals are all a currency value has, so asking for more changes nothing.
    EXPECT_EQ(RoundCurrency(9, 12345), RoundCurrency(4, 12345));
    EXPECT_EQ(TruncateCurrency(0, -79000), -70000);  // -7.9 -> -7
    EXPECT_EQ(TruncateCurrency(2, 12399), 12300);
    EXPECT_EQ(TruncateCurrency(2, -12399), -12300);
    EXPECT_EQ(CurrencyIntPart(-79000), -70000);
    // No overflow on the way for the largest values; only a result beyond the range raises.
    EXPECT_EQ(TruncateCurrency(1, INT64_MAX), 9223372036854775000);
    EXPECT_EQ(RoundCurrency(2, INT64_MIN), -9223372036854775800);
    // The last four digits, 5807, round up to 9223372036854780000, which is above the largest
    // 64-bit value.
    EXPECT_THROW(RoundCurrency(0, INT64_MAX), platform::EConvertError);
}

TEST(CurrencyKernels, PowerRoundsEachProductHalfToEven) {
    EXPECT_EQ(CurrencyPower(0, 12345), 10000);
    EXPECT_EQ(CurrencyPower(1, 12345), 12345);
    EXPECT_EQ(CurrencyPower(3, 15000), 33750);  // 1.5^3 = 3.375
    // In units of 0.0001 this is 2.25, which rounds to 2.
    EXPECT_EQ(CurrencyPower(2, 150), 2);        // 0.000225 -> 0.0002
    EXPECT_EQ(CurrencyPower(3, 1250), 20);      // 0.0156 x 0.125 = 0.00195 -> 0.0020 (tie, even)
    EXPECT_EQ(CurrencyPower(3, 9950), 9850);    // 0.99 x 0.995 = 0.98505 -> 0.9850 (tie, even)
    EXPECT_EQ(CurrencyPower(4, 1000), 1);       // 0.1^4
    // 100000 cubed is 10^15, above the currency limit of about 9.22 x 10^14.
    EXPECT_THROW(CurrencyPower(3, 1000000000), platform::EConvertError);
}

TEST(SmallRoutines, MinMaxNegateCopy) {
    EXPECT_EQ(MinInteger(-3, 2), -3);
    EXPECT_EQ(MaxWord(1, 65535), 65535);
    EXPECT_EQ(MinLargeInt(INT64_MIN, 0), INT64_MIN);
    EXPECT_EQ(MaxByte(200, 100), 200);
    EXPECT_EQ(NegateInteger(5), -5);
    // The smallest value has no positive counterpart and comes back as it is.
    EXPECT_EQ(NegateInteger(INT32_MIN), INT32_MIN);

    int a = 1, b = 2;
    std::vector<int*> source{&a, &b};
    source.reserve(10);
    // The destination starts out longer than the source, so the copy must also drop elements and
    // take over the source's capacity.
    std::vector<int*> destination(50, nullptr);
    CopyList(source, destination);
    EXPECT_EQ(destination, source);
    EXPECT_EQ(destination.capacity(), source.capacity());
}
