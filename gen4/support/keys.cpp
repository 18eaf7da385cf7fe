/*
 * Turns field values into bytes that sort like the values, and measures the runs of bytes that key
 * compression can drop. Every encoder ends in StoreBigEndian; signed integers have their sign bit
 * flipped on the way, and decimals go through the currency encoder. No state is kept between
 * calls.
 */
#include "gen4/support/keys.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace varnok4 {

namespace {

template <typename Unsigned>
void StoreBigEndian(Unsigned bits, void* destination) {
    auto* out = static_cast<uint8_t*>(destination);
    // The test comes before the decrement, so the unsigned index ends at 0 without wrapping. The
    // lowest byte goes to the last place.
    for (std::size_t i = sizeof(Unsigned); i-- > 0;) {
        out[i] = static_cast<uint8_t>(bits & 0xFF);
        bits = static_cast<Unsigned>(bits >> 8);
    }
}

// As 16-bit values, -1 (FF FF) becomes 7F FF, 0 becomes 80 00 and 1 becomes 80 01, which ascend as
// unsigned bytes.
template <typename Signed>
void StoreSignToggled(Signed value, void* destination) {
    using Unsigned = std::make_unsigned_t<Signed>;
    constexpr Unsigned signBit = static_cast<Unsigned>(Unsigned{1} << (sizeof(Unsigned) * 8 - 1));
    StoreBigEndian(static_cast<Unsigned>(static_cast<Unsigned>(value) ^ signBit), destination);
}

}  // namespace

void EncodeSmallIntKey(int16_t value, void* destination) { StoreSignToggled(value, destination); }

void EncodeWordKey(uint16_t value, void* destination) { StoreBigEndian(value, destination); }

void EncodeIntegerKey(int32_t value, void* destination) { StoreSignToggled(value, destination); }

void EncodeLargeIntKey(void* destination, int64_t value) { StoreSignToggled(value, destination); }

void EncodeCurrencyKey(void* destination, TCurrency value) { StoreSignToggled(value, destination); }

void EncodeBCDKey(void* destination, const TBcd& value) { EncodeCurrencyKey(destination, BCDToCurrency(value)); }

void EncodeFloatKey(void* destination, double value) {
    // By first byte, -2.0 gives 3F, -1.0 gives 40 and 1.0 gives BF. Inverting reverses the order
    // of negative values, whose raw bits grow with their magnitude.
    uint64_t bits = std::bit_cast<uint64_t>(value);
    // -0.0 takes the first branch and loses its sign, so it keys like +0.0.
    if (value >= 0)
        bits |= uint64_t{1} << 63;
    else
        bits = ~bits;
    StoreBigEndian(bits, destination);
}

int32_t NextAutoIncValue(int32_t value) {
    // The maximum is singled out because adding 1 to it would overflow a signed integer.
    return value == std::numeric_limits<int32_t>::max() ? 1 : value + 1;
}

int32_t SharedPrefixLength(const void* keyA, const void* keyB, int32_t n) {
    const auto* a = static_cast<const uint8_t*>(keyA);
    const auto* b = static_cast<const uint8_t*>(keyB);
    const int32_t limit = std::min(n, MaxCompressionCount);
    int32_t count = 0;
    while (count < limit && a[count] == b[count]) ++count;
    return count;
}

int32_t TrailingZeroCount(const void* lastByte, int32_t n) {
    const auto* at = static_cast<const uint8_t*>(lastByte);
    // The limit is tested before each byte is read, so the walk backwards stays within n bytes.
    const int32_t limit = std::min(n, MaxCompressionCount);
    int32_t count = 0;
    while (count < limit && *(at - count) == 0) ++count;
    return count;
}

void ZeroFill(void* buffer, int32_t n) {
    if (n > 0) std::memset(buffer, 0, static_cast<std::size_t>(n));
}

}  // namespace varnok4
