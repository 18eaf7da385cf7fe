/*
 * Converts between currency, an int64 count of ten-thousandths, and packed decimals. Both
 * directions work on an unsigned 128-bit magnitude, scale it by powers of ten, and handle the sign
 * separately. The output argument is written only on success.
 */
#include "platform/bcd.h"

namespace platform {

namespace {

using u128 = unsigned __int128;

u128 Pow10(int n) {
    u128 r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

// Digit 0 is the high nibble of byte 2; i must stay below 64 to remain inside the 34 bytes.
uint8_t Nibble(const TBcd& bcd, int i) {
    const uint8_t b = bcd.Bytes[2 + i / 2];
    return i % 2 == 0 ? b >> 4 : b & 0x0F;
}

void SetNibble(TBcd& bcd, int i, uint8_t digit) {
    uint8_t& b = bcd.Bytes[2 + i / 2];
    b = i % 2 == 0 ? static_cast<uint8_t>((b & 0x0F) | (digit << 4)) : static_cast<uint8_t>((b & 0xF0) | digit);
}

}  // namespace

bool CurrToBCD(int64_t currency, TBcd& bcd, int precision, int decimals) {
    if (precision < 1 || precision > 64 || decimals < 0 || decimals > 32 || decimals > precision) return false;
    const bool negative = currency < 0;
    // Adding 1 before negating avoids overflow for INT64_MIN, whose magnitude does not fit in
    // int64.
    u128 magnitude = negative ? static_cast<u128>(-(currency + 1)) + 1 : static_cast<u128>(currency);
    if (decimals < 4) {
        const u128 unit = Pow10(4 - decimals);
        // With 2 decimals unit is 100: 12350 (1.2350) becomes (12350 + 50) / 100 = 124, which is
        // 1.24.
        magnitude = (magnitude + unit / 2) / unit;
    } else if (decimals > 4) {
        const u128 factor = Pow10(decimals - 4);
        // Digits beyond 38 cannot be held by the intermediate; such values do not fit anyway.
        if (precision > 38 || magnitude > (Pow10(precision) - 1) / factor) {
            if (magnitude != 0) return false;
        }
        magnitude *= factor;
    }
    // Rounding can carry into a new digit: 99.9999 with precision 4 and 2 decimals becomes 10000
    // and is refused.
    if (precision <= 38 && magnitude >= Pow10(precision)) return false;
    TBcd out;
    out.Bytes[0] = static_cast<uint8_t>(precision);
    // A negative value that rounds to zero loses its sign.
    out.Bytes[1] = static_cast<uint8_t>(decimals | (negative && magnitude != 0 ? 0x80 : 0));
    for (int i = precision - 1; i >= 0; --i) {
        SetNibble(out, i, static_cast<uint8_t>(magnitude % 10));
        magnitude /= 10;
    }
    bcd = out;
    return true;
}

bool BCDToCurr(const TBcd& bcd, int64_t& currency) {
    const int precision = bcd.Bytes[0];
    if (precision == 0) {
        currency = 0;
        return true;
    }
    const int places = bcd.Bytes[1] & 0x3F;
    if (precision > 64 || places > precision) return false;
    u128 value = 0;
    const u128 limit = static_cast<u128>(INT64_MAX) * 100000 + 99999;  // keeps the rounding exact
    int leadingDigits = precision - places;
    for (int i = 0; i < precision; ++i) {
        const uint8_t d = Nibble(bcd, i);
        // Tested before the skip below, so a bad nibble among the ignored decimals still fails the
        // conversion.
        if (d > 9) return false;
        // Decimals beyond the fifth only matter as "something below"; they never reach
        // the currency, so they are not accumulated.
        if (i >= leadingDigits + 5) continue;
        value = value * 10 + d;
        if (value > limit) return false;
    }
    // value now holds the number times 10^min(places, 5).
    const int kept = places < 5 ? places : 5;
    if (kept < 4) {
        value *= Pow10(4 - kept);
    } else if (kept == 5) {
        // 1.00005 arrives here as 100005 and gives 10001, which is 1.0001.
        value = (value + 5) / 10;
    }
    // The negative side reaches one further, to INT64_MIN.
    if (value > static_cast<u128>(INT64_MAX) + ((bcd.Bytes[1] & 0x80) ? 1 : 0)) return false;
    const bool negative = (bcd.Bytes[1] & 0x80) != 0;
    currency = negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
    return true;
}

}  // namespace platform
