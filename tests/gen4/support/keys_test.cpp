/*
 * Checks that the key encoders turn numbers into bytes whose unsigned order equals the order of
 * the values, and tests the helpers for autoincrement values and key compression. Small wrappers
 * run an encoder into an array of its exact width and return a vector, which the tests compare
 * with byte lists or with another key. Fixed examples pin the exact bytes; seeded random pairs
 * then compare the order of two keys with the order of the two values, both reduced to -1, 0 or 1.
 */
#include "gen4/support/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace varnok4;

namespace {

// A vector drops the width from the type, so keys of 2, 4 and 8 bytes share one comparison and one
// form of expected value.
template <std::size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

std::vector<uint8_t> IntegerKey(int32_t v) {
    std::array<uint8_t, 4> k{};
    EncodeIntegerKey(v, k.data());
    return Bytes(k);
}
std::vector<uint8_t> SmallIntKey(int16_t v) {
    std::array<uint8_t, 2> k{};
    EncodeSmallIntKey(v, k.data());
    return Bytes(k);
}
std::vector<uint8_t> WordKey(uint16_t v) {
    std::array<uint8_t, 2> k{};
    EncodeWordKey(v, k.data());
    return Bytes(k);
}
// The eight-byte encoders take the destination first, the two- and four-byte ones the value first.
std::vector<uint8_t> LargeIntKey(int64_t v) {
    std::array<uint8_t, 8> k{};
    EncodeLargeIntKey(k.data(), v);
    return Bytes(k);
}
std::vector<uint8_t> CurrencyKey(TCurrency v) {
    std::array<uint8_t, 8> k{};
    EncodeCurrencyKey(k.data(), v);
    return Bytes(k);
}
std::vector<uint8_t> BCDKey(const TBcd& v) {
    std::array<uint8_t, 8> k{};
    EncodeBCDKey(k.data(), v);
    return Bytes(k);
}
std::vector<uint8_t> FloatKey(double v) {
    std::array<uint8_t, 8> k{};
    EncodeFloatKey(k.data(), v);
    return Bytes(k);
}

using B = std::vector<uint8_t>;

// Unsigned byte order, as the index compares keys.
int ByteOrder(const B& a, const B& b) {
    // Reads `a.size()` bytes from both, so the keys must have the same width. Of `memcmp` just the
    // sign is defined, hence the reduction to -1, 0 or 1 on the next line.
    const int c = std::memcmp(a.data(), b.data(), a.size());
    return (c > 0) - (c < 0);
}

// A random value, or now and then one of the edges of its range.
template <typename T>
T Pick(std::mt19937_64& rng, T random, std::initializer_list<T> edges) {
    // About one call in four returns an edge. `edges` must not be empty, since its size is the
    // divisor below.
    if (rng() % 4 != 0) return random;
    return *(edges.begin() + rng() % edges.size());
}

// Compares instead of subtracting, because the smallest minus the largest value would overflow.
// 0.0 and -0.0 come out equal.
template <typename T>
int ValueOrder(T a, T b) {
    return (a > b) - (a < b);
}

}  // namespace

TEST(KeyEncoding, KnownBytes) {
    // Signed keys are stored high byte first with the sign bit inverted: -1 is FFFFFFFF and
    // becomes 7FFFFFFF, one below the key of 0, 80000000.
    EXPECT_EQ(IntegerKey(std::numeric_limits<int32_t>::min()), (B{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(IntegerKey(-1), (B{0x7F, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(IntegerKey(0), (B{0x80, 0x00, 0x00, 0x00}));
    EXPECT_EQ(IntegerKey(1), (B{0x80, 0x00, 0x00, 0x01}));
    EXPECT_EQ(SmallIntKey(-1), (B{0x7F, 0xFF}));
    EXPECT_EQ(SmallIntKey(std::numeric_limits<int16_t>::max()), (B{0xFF, 0xFF}));
    // Words have no sign, so their bytes are just put high byte first.
    EXPECT_EQ(WordKey(1), (B{0x00, 0x01}));
    EXPECT_EQ(WordKey(0xABCD), (B{0xAB, 0xCD}));
    EXPECT_EQ(LargeIntKey(std::numeric_limits<int64_t>::min()), B(8, 0x00));
    EXPECT_EQ(LargeIntKey(0x0102030405060708), (B{0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    // 15000 is 0x3A98; the leading 0x80 is the inverted sign bit.
    EXPECT_EQ(CurrencyKey(15000), (B{0x80, 0, 0, 0, 0, 0, 0x3A, 0x98}));  // 1.5
    // 1.0 has the bits 3FF0..., and setting the top bit gives BFF0.... For -1.0, BFF0... is
    // inverted as a whole to 400F FF...; this also reverses the order of negative magnitudes, so
    // that -2.0 keys below -1.0.
    EXPECT_EQ(FloatKey(1.0), (B{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(FloatKey(-1.0), (B{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(KeyEncoding, PositiveAndNegativeZeroKeyAlike) {
    // -0.0 has its sign bit set, and inverting all its bits would give 7F FF .... Two equal values
    // would then have different keys, and a search for one would miss the other.
    const B zero{0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(FloatKey(0.0), zero);
    EXPECT_EQ(FloatKey(-0.0), zero);
}

TEST(KeyEncoding, NaNTakesTheNegativeBranch) {
    // A NaN is not >= 0, so its bits are inverted like those of a negative value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t bits = std::bit_cast<uint64_t>(nan);
    B expected(8);
    // Takes the bytes from the top down: a shift of 56 for the first, 0 for the last. The cast
    // keeps the low eight bits of the inverted value.
    for (int i = 0; i < 8; ++i) expected[i] = static_cast<uint8_t>(~(bits >> (56 - 8 * i)));
    EXPECT_EQ(FloatKey(nan), expected);
}

TEST(KeyEncoding, EncodersWriteExactlyTheirWidth) {
    // The widths must be tried in rising order, since a wider key overwrites the marker byte
    // checked for the narrower one before it.
    std::array<uint8_t, 10> buf;
    buf.fill(0xEE);
    EncodeSmallIntKey(0, buf.data());
    EXPECT_EQ(buf[2], 0xEE);
    EncodeIntegerKey(0, buf.data());
    EXPECT_EQ(buf[4], 0xEE);
    EncodeFloatKey(buf.data(), 3.5);
    EXPECT_EQ(buf[8], 0xEE);
}

// Byte order of random pairs must equal value order; the edges of each range are
// mixed in because a wrong sign toggle only shows there.
TEST(KeyEncoding, ByteOrderEqualsValueOrderForRandomPairs) {
    // The fixed seed makes a failing pair come up again on the next run.
    std::mt19937_64 rng(20240611);
    constexpr int kPairs = 20000;
    for (int i = 0; i < kPairs; ++i) {
        using L32 = std::numeric_limits<int32_t>;
        using L16 = std::numeric_limits<int16_t>;
        using L64 = std::numeric_limits<int64_t>;
        std::uniform_int_distribution<int32_t> d32(L32::min(), L32::max());
        const int32_t a32 = Pick<int32_t>(rng, d32(rng), {L32::min(), -1, 0, 1, L32::max()});
        const int32_t b32 = Pick<int32_t>(rng, d32(rng), {L32::min(), -1, 0, 1, L32::max()});
        ASSERT_EQ(ByteOrder(IntegerKey(a32), IntegerKey(b32)), ValueOrder(a32, b32)) << a32 << " " << b32;

        std::uniform_int_distribution<int32_t> d16(L16::min(), L16::max());
        const auto a16 = Pick<int16_t>(rng, static_cast<int16_t>(d16(rng)), {L16::min(), -1, 0, 1, L16::max()});
        const auto b16 = Pick<int16_t>(rng, static_cast<int16_t>(d16(rng)), {L16::min(), -1, 0, 1, L16::max()});
        ASSERT_EQ(ByteOrder(SmallIntKey(a16), SmallIntKey(b16)), ValueOrder(a16, b16)) << a16 << " " << b16;

        // No edges are mixed in here: an unsigned key has no sign bit to invert.
        const auto aw = static_cast<uint16_t>(rng());
        const auto bw = static_cast<uint16_t>(rng());
        ASSERT_EQ(ByteOrder(WordKey(aw), WordKey(bw)), ValueOrder(aw, bw));

        std::uniform_int_distribution<int64_t> d64(L64::min(), L64::max());
        const int64_t a64 = Pick<int64_t>(rng, d64(rng), {L64::min(), -1, 0, 1, L64::max()});
        const int64_t b64 = Pick<int64_t>(rng, d64(rng), {L64::min(), -1, 0, 1, L64::max()});
        ASSERT_EQ(ByteOrder(LargeIntKey(a64), LargeIntKey(b64)), ValueOrder(a64, b64)) << a64 << " " << b64;
        ASSERT_EQ(ByteOrder(CurrencyKey(a64), CurrencyKey(b64)), ValueOrder(a64, b64));

        // Doubles from random bit patterns cover every exponent, subnormals and
        // infinities; NaNs have no order and are skipped.
        auto randomDouble = [&]() {
            // Half of the draws are zeros and infinities, so pairs of 0.0 and -0.0, which must key
            // alike, come up often.
            switch (rng() % 8) {
                case 0: return 0.0;
                case 1: return -0.0;
                case 2: return std::numeric_limits<double>::infinity();
                case 3: return -std::numeric_limits<double>::infinity();
                case 4: return std::uniform_real_distribution<double>(-10.0, 10.0)(rng);
                default: return std::bit_cast<double>(rng());
            }
        };
        const double af = randomDouble();
        const double bf = randomDouble();
        // This skips the rest of the round, so a check added after the one for doubles would be
        // skipped for NaNs too.
        if (std::isnan(af) || std::isnan(bf)) continue;
        ASSERT_EQ(ByteOrder(FloatKey(af), FloatKey(bf)), ValueOrder(af, bf)) << af << " " << bf;
    }
}

TEST(KeyEncoding, BCDKeysAsItsCurrencyValue) {
    EXPECT_EQ(BCDKey(CurrencyToBCD(15000, TDecimalScale{2})), (B{0x80, 0, 0, 0, 0, 0, 0x3A, 0x98}));  // 1.50
    EXPECT_EQ(BCDKey(TBcd{}), CurrencyKey(0));  // precision 0: no value, keyed as 0

    // Decimals of mixed scales still order by value.
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int64_t> amount(-2000000000000000, 2000000000000000);
    auto randomBcd = [&]() {
        // Dividing spreads the magnitudes over many digit counts.
        const TCurrency value = amount(rng) / static_cast<int64_t>(rng() % 1000000 + 1);
        // Scales run from 0 to 4.
        return CurrencyToBCD(value, TDecimalScale{static_cast<uint8_t>(rng() % 5)});
    };
    for (int i = 0; i < 5000; ++i) {
        const TBcd a = randomBcd();
        const TBcd b = randomBcd();
        // The expected order comes from the values read back, not from the amounts drawn: a scale
        // below 4 cannot hold all four decimals of a currency value, so two different amounts may
        // become the same decimal.
        const TCurrency va = BCDToCurrency(a), vb = BCDToCurrency(b);
        ASSERT_EQ(ByteOrder(BCDKey(a), BCDKey(b)), ValueOrder(va, vb)) << va << " " << vb;
    }
}

TEST(NextAutoIncValue, WrapsFromTheLargestInt32ToOne) {
    // Adding 1 to the largest value would overflow; the sequence restarts at 1, not at 0 or a
    // negative number.
    EXPECT_EQ(NextAutoIncValue(std::numeric_limits<int32_t>::max()), 1);
    EXPECT_EQ(NextAutoIncValue(0), 1);
    EXPECT_EQ(NextAutoIncValue(41), 42);
}

TEST(KeyCompression, SharedPrefixLengthIsCappedByNAnd254) {
    std::vector<uint8_t> a(300, 0x41), b(300, 0x41);
    EXPECT_EQ(SharedPrefixLength(a.data(), b.data(), 300), 254);
    EXPECT_EQ(SharedPrefixLength(a.data(), b.data(), 10), 10);
    EXPECT_EQ(SharedPrefixLength(a.data(), b.data(), 0), 0);
    // With bytes 0 to 4 equal, the index of the first difference is also the length of the shared
    // prefix.
    b[5] = 0x42;
    EXPECT_EQ(SharedPrefixLength(a.data(), b.data(), 300), 5);
}

TEST(KeyCompression, TrailingZeroCountCountsBackwardsFromTheLastByte) {
    std::vector<uint8_t> zeros(300, 0);
    // The pointer names the last byte and the count runs towards lower addresses, so `n` bytes
    // ending there must be readable.
    EXPECT_EQ(TrailingZeroCount(&zeros.back(), 300), 254);
    EXPECT_EQ(TrailingZeroCount(&zeros.back(), 7), 7);

    const std::array<uint8_t, 6> key{0x00, 0x07, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(TrailingZeroCount(&key.back(), 6), 2);  // stops at the 0x01, never reaches the leading zero
    EXPECT_EQ(TrailingZeroCount(&key.back(), 1), 1);
}

TEST(KeyCompression, ZeroFillClearsExactlyNBytes) {
    std::array<uint8_t, 300> buf;
    buf.fill(0xAA);
    // Clears indexes 1 to 255; the bytes at 0 and 256 stand guard on both sides.
    ZeroFill(buf.data() + 1, 255);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_TRUE(std::all_of(buf.begin() + 1, buf.begin() + 256, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(buf[256], 0xAA);
}
