/*
 * Converts between a currency and the packed decimal form. Both directions scale by a power of
 * ten, round the magnitude and apply the sign afterwards, so positive and negative amounts round
 * alike. The raw read and write helpers copy bytes unchecked; digits and range are checked only on
 * conversion to currency.
 */
#include "gen4/support/bcd.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace varnok4 {

namespace {

constexpr int BcdDigitCount = static_cast<int>(BcdDigitBytes) * 2;

// Callers here pass 0 to 32; __int128 holds powers up to 10^38.
__int128 PowerOfTen(int n) {
    __int128 power = 1;
    while (n-- > 0) power *= 10;
    return power;
}

// Digit k (0 = leftmost of the 32) of the packed digits.
uint8_t DigitAt(const TBcd& value, int k) {
    const uint8_t pair = value.Bytes[BcdDigitsOffset + static_cast<size_t>(k / 2)];
    return k % 2 == 0 ? pair >> 4 : pair & 0x0F;
}

}  // namespace

TBcd CurrencyToBCD(TCurrency value, TDecimalScale scale) {
    const uint8_t places = std::min(scale.Places, BcdMaxScale);
    const bool negative = value < 0;
    // Unsigned negation also yields the magnitude of the smallest int64, which has no positive
    // int64 counterpart.
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);

    // Drop the decimals beyond the scale, rounding half away from zero.
    const auto divisor = static_cast<uint64_t>(PowerOfTen(BcdMaxScale - places));
    // At scale 2 the divisor is 100: 12350 gives 123 remainder 50, and 50 * 2 reaches 100, so the
    // digits become 124 (1.24).
    uint64_t digits = magnitude / divisor;
    if ((magnitude % divisor) * 2 >= divisor) ++digits;

    TBcd bcd;
    bcd.Bytes[BcdPrecisionOffset] = BcdPrecision;
    // The sign is decided after rounding: -40 at scale 2 rounds to 0 and gets no sign bit.
    bcd.Bytes[BcdSignPlacesOffset] = static_cast<uint8_t>(places | (negative && digits != 0 ? BcdNegativeBit : 0));
    // The OR and the early stop rely on digit bytes that start at 0.
    for (int k = BcdDigitCount - 1; k >= 0 && digits != 0; --k, digits /= 10) {
        const auto digit = static_cast<uint8_t>(digits % 10);
        uint8_t& pair = bcd.Bytes[BcdDigitsOffset + static_cast<size_t>(k / 2)];
        pair |= k % 2 == 0 ? static_cast<uint8_t>(digit << 4) : digit;
    }
    return bcd;
}

TCurrency BCDToCurrency(const TBcd& value) {
    if (value.Bytes[BcdPrecisionOffset] == 0) return 0;
    const uint8_t signPlaces = value.Bytes[BcdSignPlacesOffset];
    const int places = signPlaces & BcdPlacesMask;

    __int128 digits = 0;
    for (int k = 0; k < BcdDigitCount; ++k) {
        const uint8_t digit = DigitAt(value, k);
        if (digit > 9) return 0;
        digits = digits * 10 + digit;
    }

    __int128 units = 0;  // ten-thousandths
    if (places <= BcdMaxScale) {
        units = digits * PowerOfTen(BcdMaxScale - places);
    } else if (places - BcdMaxScale <= BcdDigitCount) {
        // With 6 places, digits 1234567 divide by 100 to 12345 remainder 67, which rounds up to
        // 12346 (1.2346).
        const __int128 divisor = PowerOfTen(places - BcdMaxScale);
        units = digits / divisor;
        if ((digits % divisor) * 2 >= divisor) ++units;
    }  // else: below half a ten-thousandth, 0

    const bool negative = (signPlaces & BcdNegativeBit) != 0;
    // The negative range reaches one unit further; negating in __int128 before the cast keeps that
    // last value from overflowing.
    const __int128 limit = static_cast<__int128>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (units > limit) return 0;
    return static_cast<TCurrency>(negative ? -units : units);
}

TBcd ReadBcd(const uint8_t* bytes) {
    TBcd value;
    std::memcpy(value.Bytes.data(), bytes, BcdValueSize);
    return value;
}

void WriteBcd(const TBcd& value, uint8_t* bytes) {
    std::memcpy(bytes, value.Bytes.data(), BcdValueSize);
}

}  // namespace varnok4
