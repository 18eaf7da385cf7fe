/*
 * Turns text into integers, floats and currency amounts, and formats floats and currency back into
 * text. Both integer widths go through one parser that takes the width as an argument. Float and
 * currency texts go through another, which reduces them to significant digits and a power of ten;
 * the float side then lets std::from_chars round that, while the currency side scales it in
 * whole-number arithmetic. The Try functions answer false on bad input, and the StrTo functions
 * wrap them and throw EConvertError instead. No state is kept between calls.
 */
#include "platform/numtext.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/exceptions.h"

namespace platform {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hex digit, which the parser takes as the end of a valid
// text.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an integer of `bits` (32 or 64) bits. Decimal values must lie in the
// signed range; hex values give the bit pattern of the width, then the sign.
bool ParseInteger(std::string_view text, int bits, int64_t& value) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    // The sign is consumed either way, but only '-' sets the flag. It comes before the hex prefix,
    // so "-$10" reads as -16 and "$-10" fails.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Catches "", "-", "$" and "0x" alike, since the prefix has already been stepped over. A lone
    // "0" has no prefix and goes on to the decimal branch.
    if (i == text.size()) return false;  // no digits

    // A shift by 64 would be undefined, so the full width has a case of its own.
    const uint64_t widthMask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    uint64_t magnitude = 0;
    if (hex) {
        for (; i < text.size(); ++i) {
            const int digit = HexDigitValue(text[i]);
            if (digit < 0) return false;
            // Tested before the shift: at 32 bits the bound is 0x0FFFFFFF, so a further digit
            // still fits. Leading zeros never trip it, however many there are.
            if (magnitude > (widthMask >> 4)) return false;  // more than the width holds
            magnitude = magnitude << 4 | static_cast<uint64_t>(digit);
        }
        // Reinterpret the pattern as a signed value of the width.
        int64_t pattern = 0;
        if (bits == 64) {
            pattern = static_cast<int64_t>(magnitude);
        } else {
            pattern = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
        }
        // Negating as unsigned lets the lowest value wrap instead of overflowing. "-$FFFFFFFF" at
        // 32 bits has the pattern -1 and gives 1.
        value = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(pattern)) : pattern;
        // "-$80000000" comes out of the negation as 2147483648, outside 32 bits; the narrowing
        // brings it back to -2147483648.
        if (bits == 32) value = static_cast<int32_t>(static_cast<uint32_t>(value));
        return true;
    }

    // The negative side reaches one further: at 32 bits the limit is 2147483647, or 2147483648
    // after a minus sign.
    const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i])) return false;
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Rearranged from magnitude * 10 + digit > limit so that nothing can overflow. For
        // "2147483648" the last step compares 214748364 with (2147483647 - 8) / 10 = 214748363 and
        // fails; with a minus sign the bound is 214748364 and it passes.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// A decimal number split into its parts: significant digits without leading
// zeros, and the power of ten that scales them to the value.
struct TDecimalText {
    bool Negative = false;
    std::string Digits;    // "" for zero
    int64_t Exponent = 0;  // value = Digits x 10^Exponent
};

// `out` must be freshly made: digits are appended to it and Negative is set only when a sign is
// present. "0.050" gives the digits "50" and three fraction digits, so 50 x 10^-3.
bool ParseDecimal(std::string_view text, char separator, TDecimalText& out) {
    size_t i = 0;
    size_t end = text.size();
    while (i < end && IsBlank(text[i])) ++i;
    while (end > i && IsBlank(text[end - 1])) --end;
    if (i < end && (text[i] == '+' || text[i] == '-')) out.Negative = text[i++] == '-';

    int64_t fractionDigits = 0;
    size_t digitCount = 0;
    bool seenSeparator = false;
    for (; i < end; ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            ++digitCount;
            if (seenSeparator) ++fractionDigits;
            // Leading zeros carry no value; after the separator they still
            // count in the scale through fractionDigits.
            if (!(out.Digits.empty() && c == '0')) out.Digits.push_back(c);
        } else if (c == separator && !seenSeparator) {
            seenSeparator = true;
        } else {
            break;
        }
    }
    // Zeros count here though they may not be stored, so "0" and "5." pass while a lone separator
    // fails.
    if (digitCount == 0) return false;

    int64_t exponent = 0;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < end && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        if (i == end) return false;
        for (; i < end; ++i) {
            if (!IsDigit(text[i])) return false;
            // Beyond this every value has overflowed or vanished anyway.
            if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    // Whatever stopped the digit loop, such as a letter or a second separator, is refused here.
    if (i != end) return false;
    out.Exponent = exponent - fractionDigits;
    return true;
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) {
    int64_t wide = 0;
    if (!ParseInteger(text, 32, wide)) return false;
    // The parser has already held the result to 32 bits, so the cast loses nothing. On failure
    // `value` keeps what it had.
    value = static_cast<int32_t>(wide);
    return true;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
    return ParseInteger(text, 64, value);
}

int32_t StrToInt(std::string_view text) {
    int32_t value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    return value;
}

int64_t StrToInt64(std::string_view text) {
    int64_t value = 0;
    if (!TryStrToInt64(text, value))
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    return value;
}

bool TryTextToFloat(std::string_view text, double& value, char decimalSeparator) {
    TDecimalText number;
    if (!ParseDecimal(text, decimalSeparator, number)) return false;
    if (number.Digits.empty()) {
        // The sign survives on zero: "-0" gives negative zero.
        value = number.Negative ? -0.0 : 0.0;
        return true;
    }
    // The text is rebuilt without the caller's separator, in the one form from_chars accepts:
    // "12,5" with a comma becomes "125e-1".
    const std::string normal = number.Digits + "e" + std::to_string(number.Exponent);
    double magnitude = 0;
    const auto [ptr, error] =
        std::from_chars(normal.data(), normal.data() + normal.size(), magnitude, std::chars_format::scientific);
    if (error == std::errc::result_out_of_range) {
        // Decimal position of the leading digit tells overflow from underflow.
        const int64_t leading = number.Exponent + static_cast<int64_t>(number.Digits.size());
        // "1e400" has its leading digit at position 401 and is refused; "1e-400" has it at -399
        // and becomes zero.
        if (leading > 0) return false;
        magnitude = 0;
    } else if (error != std::errc() || ptr != normal.data() + normal.size()) {
        return false;
    }
    value = number.Negative ? -magnitude : magnitude;
    return true;
}

bool TryTextToCurrency(std::string_view text, int64_t& value, char decimalSeparator) {
    TDecimalText number;
    if (!ParseDecimal(text, decimalSeparator, number)) return false;
    if (number.Digits.empty()) {
        value = 0;
        return true;
    }
    const int64_t shift = number.Exponent + 4;  // ten-thousandths
    const auto length = static_cast<int64_t>(number.Digits.size());
    // The first stored digit is not zero, so length + shift is the number of digits in the result.
    // The test also keeps the loops below short and the 128-bit sum from overflowing.
    if (length + shift > 19) return false;  // at least 10^19, beyond int64

    __int128 units = 0;
    const int64_t kept = shift >= 0 ? length : length + shift;  // digits above the point
    for (int64_t k = 0; k < kept; ++k) units = units * 10 + (number.Digits[k] - '0');
    for (int64_t k = 0; k < shift; ++k) units *= 10;
    if (shift < 0 && kept >= 0) {
        // Round half to even on the dropped digits; when kept < 0 the first
        // dropped digit is an implied zero and the value rounds down.
        const char dropped = number.Digits[kept];
        bool beyond = false;
        for (int64_t k = kept + 1; k < length; ++k) beyond |= number.Digits[k] != '0';
        // "1.00015" leaves 10001 units and a dropped 5: the odd count goes up to 10002. "1.00025"
        // leaves 10002, already even, and stays.
        if (dropped > '5' || (dropped == '5' && (beyond || (units & 1) != 0))) ++units;
    }
    // Nineteen digits can still pass the int64 range, so the exact limit is checked after
    // rounding, with one unit more on the negative side.
    const __int128 limit = static_cast<__int128>(std::numeric_limits<int64_t>::max()) + (number.Negative ? 1 : 0);
    if (units > limit) return false;
    value = static_cast<int64_t>(number.Negative ? -units : units);
    return true;
}

double StrToFloat(std::string_view text, char decimalSeparator) {
    double value = 0;
    if (!TryTextToFloat(text, value, decimalSeparator))
        throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
    return value;
}

int64_t StrToCurrency(std::string_view text, char decimalSeparator) {
    int64_t value = 0;
    if (!TryTextToCurrency(text, value, decimalSeparator))
        throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
    return value;
}

std::string FloatToText(double value, char decimalSeparator) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Negative zero ends here too and loses its sign.
    if (value == 0) return "0";

    // 15 significant digits, correctly rounded: "d.dddddddddddddde+XX".
    char buffer[64];
    // Precision 14 counts the digits after the first. The exponent is read after this rounding, so
    // 999999999999999.875 becomes 1E15.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
    size_t i = 0;
    const bool negative = scientific[0] == '-';
    if (negative) ++i;
    std::string digits;
    for (; i < scientific.size() && scientific[i] != 'e'; ++i)
        if (IsDigit(scientific[i])) digits.push_back(scientific[i]);
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so a '+' is stepped over.
    std::from_chars(scientific.data() + i + 1 + (scientific[i + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string text = negative ? "-" : "";
    if (exponent < -4 || exponent >= 15) {
        text += digits[0];
        if (digits.size() > 1) {
            text += decimalSeparator;
            text.append(digits, 1);
        }
        text += 'E';
        text += std::to_string(exponent);  // "-7" carries its sign, "20" none
        return text;
    }
    if (exponent >= 0) {
        // 1200 has the digits "12" and exponent 3: four whole places, two of them filled with
        // zeros. 12.5 has "125" and exponent 1, so the separator follows the second digit.
        const auto whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            text += digits;
            text.append(whole - digits.size(), '0');
        } else {
            text.append(digits, 0, whole);
            text += decimalSeparator;
            text.append(digits, whole);
        }
    } else {
        text += '0';
        text += decimalSeparator;
        // 0.00125 has exponent -3, which puts two zeros between the separator and "125".
        text.append(static_cast<size_t>(-exponent - 1), '0');
        text += digits;
    }
    return text;
}

std::string CurrencyToText(int64_t value, char decimalSeparator) {
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest int64 has no positive counterpart.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string text = negative ? "-" : "";
    text += std::to_string(magnitude / 10000);
    uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        std::string decimals(4, '0');
        // Filled from the right so that leading zeros stay: 10050 has the fraction 50, written
        // "0050" and then trimmed to "005", giving 1.005.
        for (int k = 3; k >= 0; --k, fraction /= 10) decimals[static_cast<size_t>(k)] = static_cast<char>('0' + fraction % 10);
        while (decimals.back() == '0') decimals.pop_back();
        text += decimalSeparator;
        text += decimals;
    }
    return text;
}

bool TryRoundToInt64(long double value, int64_t& result) {
    if (!std::isfinite(value)) return false;
    const long double rounded = std::nearbyint(value);  // ties to even
    // Checked before the cast, which is undefined outside the range. The upper bound is 2^63
    // itself and is excluded, while -2^63 is a valid int64.
    if (rounded < -9223372036854775808.0L || rounded >= 9223372036854775808.0L) return false;
    result = static_cast<int64_t>(rounded);
    return true;
}

}  // namespace platform
