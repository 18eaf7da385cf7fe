// ConvertFieldValue, CoerceOperandValue, CastAllowed and the default-value and
// temporal-text checks of generation 3.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"

namespace varnok3 {

using varnok4::BCDToCurrency;
using varnok4::CurrencyToBCD;
using varnok4::DateDelta;
using varnok4::MSecsPerDay;
using varnok4::ReadBcd;
using varnok4::TBcd;
using varnok4::TClockMode;
using varnok4::TCurrency;
using varnok4::TDecimalScale;
using varnok4::WriteBcd;

namespace {

bool IsBytesType(FieldTypeCode type) { return type == dtBytes || type == dtVarBytes; }

bool IsIntegerType(FieldTypeCode type) {
    return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

// A type code the conversion table names as a source.
bool IsKnownType(FieldTypeCode type) {
    switch (type) {
        case dtString: case dtDate: case dtBoolean: case dtSmallInt: case dtInteger: case dtFloat: case dtBCD:
        case dtBytes: case dtTime: case dtTimestamp: case dtWord: case dtVarBytes: case dtLargeInt: return true;
        default: return false;
    }
}

constexpr double TwoTo64 = 18446744073709551616.0;
// Both powers of two are exact as doubles, whereas the largest 64-bit integer is not, so range
// checks compare against the power itself.
constexpr double TwoTo63 = 9223372036854775808.0;

// The low 64 bits of the whole number a float holds (truncated towards zero);
// 0 for NaN and the infinities. Every step is exact: fmod of a whole number by
// a power of two is a whole number below it.
uint64_t TruncatedLowBits(double value) {
    if (!std::isfinite(value)) return 0;
    const double whole = std::trunc(value);
    // The remainder is below 2^64, which keeps the cast to an unsigned 64-bit integer defined for
    // any finite value.
    const uint64_t magnitude = static_cast<uint64_t>(std::fmod(std::fabs(whole), TwoTo64));
    // Unsigned negation gives the two's-complement pattern: -1.5 truncates to -1 and yields all 64
    // bits set, which every narrower signed target reads as -1.
    return whole < 0 ? 0 - magnitude : magnitude;
}

// Expects a value that is already whole. The upper bound is exclusive because 2^63 itself does not
// fit; NaN fails both comparisons and gives false.
bool FitsInt64(double whole) { return whole >= -TwoTo63 && whole < TwoTo63; }

// A number x 10,000 rounded to the nearest currency (ties to even); false beyond
// the currency range or for NaN.
bool ScaleToCurrency(long double value, TCurrency& currency) {
    return platform::TryRoundToInt64(value * 10000, currency);
}

// Writes an integer into a smallint, word, integer or largeint target, keeping its low bits.
void WriteInteger(uint8_t* out, FieldTypeCode type, uint64_t bits) {
    // Narrowing goes through the unsigned type of the target's width, so 70000 written to a
    // smallint becomes 70000 - 65536 = 4464. Callers that care about the range must check it
    // themselves, as CoerceOperandValue does.
    switch (type) {
        case dtSmallInt: WriteValue<int16_t>(out, int16_t(uint16_t(bits))); break;
        case dtWord: WriteValue<uint16_t>(out, uint16_t(bits)); break;
        case dtInteger: WriteValue<int32_t>(out, int32_t(uint32_t(bits))); break;
        default: WriteValue<int64_t>(out, int64_t(bits)); break;
    }
}

// The currency value counts ten-thousandths, so 12500 stands for 1.25; scale is the number of
// decimals passed on for the BCD.
void WriteCurrency(uint8_t* out, TCurrency value, uint8_t scale) {
    WriteBcd(CurrencyToBCD(value, TDecimalScale{scale}), out);
}

// A conversion step that yields no value: caught below, like a text that does not parse.
[[noreturn]] void NoValue() { throw platform::EConvertError("The value has no form in the target type"); }

// The source taken out of the buffer before the buffer is cleared.
struct TSource {
    FieldTypeCode Type;
    uint8_t Bytes[ValueBufferSize];  // the raw value
    size_t RawSize;                  // bytes that raw targets take (min of the two sizes)
    std::string Text;                // a string source

    // Widens by the source's own signedness, so a word stays within 0 to 65535. Any other type
    // falls through to an 8-byte read, so this is meant for the four integer types only.
    int64_t Integer() const {
        switch (Type) {
            case dtSmallInt: return ReadValue<int16_t>(Bytes);
            case dtWord: return ReadValue<uint16_t>(Bytes);
            case dtInteger: return ReadValue<int32_t>(Bytes);
            default: return ReadValue<int64_t>(Bytes);
        }
    }
};

// Writes the converted value at `out` (a zeroed buffer); false when the table
// lists no rule for the pair. Raises platform::Exception on a failed step.
bool Convert(const TSource& from, const TValueShape& to, uint8_t* out) {
    // Relies on ConvertFieldValue having dealt with equal types, unknown sources and byte sources,
    // which leaves the integer types for the default branch of the switch below.
    const FieldTypeCode target = static_cast<FieldTypeCode>(to.Type);
    if (IsBytesType(target)) {
        // Raw bytes of every source; a string gives the bytes of its text.
        if (from.Type == dtString) {
            // The text may be shorter than RawSize; the bytes after it keep the zeros the buffer
            // was cleared to.
            std::memcpy(out, from.Text.data(), std::min(from.Text.size(), from.RawSize));
        } else {
            std::memcpy(out, from.Bytes, from.RawSize);
        }
        return true;
    }
    auto text = [&](const std::string& value) {
        // The target size includes the closing zero, so size 11 takes at most 10 characters. Size
        // 0 is tested first because size - 1 would otherwise wrap to a huge limit. A text that is
        // too long fails the conversion instead of being cut.
        if (to.Size == 0 || value.size() > std::min<size_t>(to.Size - 1, MaxValueTextLength))
            throw platform::EConvertError("'" + value + "' does not fit the text value");
        std::memcpy(out, value.data(), value.size());
        return true;
    };
    switch (from.Type) {
        case dtString: {
            const std::string& t = from.Text;
            switch (target) {
                case dtDate: WriteValue<int32_t>(out, varnok4::ParseCanonicalDayNumber(t)); return true;
                case dtBoolean: WriteValue<int16_t>(out, varnok4::ParseCanonicalBoolean(t) ? 1 : 0); return true;
                case dtSmallInt:
                case dtWord:
                // All three types parse as an integer first and then keep the low bits, so "-1"
                // stored in a word gives 65535.
                case dtInteger: WriteInteger(out, target, uint64_t(int64_t(platform::StrToInt(t)))); return true;
                case dtLargeInt: WriteValue<int64_t>(out, platform::StrToInt64(t)); return true;
                case dtFloat: WriteValue<double>(out, varnok4::ParseCanonicalFloat(t)); return true;
                case dtBCD:
                    // Currency text uses the platform's decimal separator here and in the
                    // BCD-to-string rule, so the two directions match as long as that setting
                    // stays the same.
                    WriteCurrency(out, platform::StrToCurrency(t, platform::FormatSettings.DecimalSeparator), to.Scale);
                    return true;
                case dtTime: WriteValue<int32_t>(out, varnok4::ParseCanonicalTimeOfDay(t)); return true;
                case dtTimestamp:
                    WriteValue<double>(out, platform::TimeStampToMSecs(varnok4::ParseCanonicalTimestampParts(t)));
                    return true;
                default: return false;
            }
        }
        case dtDate: {
            const int32_t day = ReadValue<int32_t>(from.Bytes);
            if (target == dtString) return text(varnok4::FormatCanonicalDayNumber(day));
            // A timestamp is a count of milliseconds held in a double, so a date becomes the first
            // millisecond of its day.
            if (target == dtTimestamp) return WriteValue<double>(out, double(day) * MSecsPerDay), true;
            return false;
        }
        case dtTime: {
            const int32_t msecs = ReadValue<int32_t>(from.Bytes);
            if (target == dtString) return text(varnok4::FormatCanonicalTimeOfDay(TClockMode::cm24Hour, msecs));
            // A time carries no date of its own, so it is placed on day DateDelta.
            if (target == dtTimestamp) return WriteValue<double>(out, double(DateDelta) * MSecsPerDay + msecs), true;
            return false;
        }
        case dtTimestamp: {
            // Pairs without a rule are turned away before the stamp is split into its day and time
            // parts.
            if (target != dtString && target != dtDate && target != dtTime) return false;
            const platform::TTimeStamp stamp = platform::MSecsToTimeStamp(ReadValue<double>(from.Bytes));
            if (target == dtDate) return WriteValue<int32_t>(out, stamp.Date), true;
            if (target == dtTime) return WriteValue<int32_t>(out, stamp.Time), true;
            return text(varnok4::FormatCanonicalDayNumber(stamp.Date) + " " +
                        varnok4::FormatCanonicalTimeOfDay(TClockMode::cm24Hour, stamp.Time));
        }
        case dtBoolean: {
            const bool value = ReadValue<int16_t>(from.Bytes) != 0;
            if (target == dtString) return text(varnok4::FormatCanonicalBoolean(value));
            if (IsIntegerType(target)) return WriteInteger(out, target, value ? 1 : 0), true;
            // 10000 is the value 1 in ten-thousandths.
            if (target == dtBCD) return WriteCurrency(out, value ? 10000 : 0, to.Scale), true;
            return false;
        }
        case dtFloat: {
            const double value = ReadValue<double>(from.Bytes);
            // Text comes before the finiteness test, so NaN and the infinities go to the
            // formatter, while they yield no value for any other target.
            if (target == dtString) return text(varnok4::FormatCanonicalFloat(value));
            if (!std::isfinite(value)) NoValue();
            // Truncates towards zero: 2.9 gives 2 and -2.9 gives -2. A value too large for the
            // target keeps its low bits.
            if (IsIntegerType(target)) return WriteInteger(out, target, TruncatedLowBits(value)), true;
            if (target == dtBCD) {
                TCurrency currency = 0;
                if (!ScaleToCurrency(value, currency)) NoValue();
                return WriteCurrency(out, currency, to.Scale), true;
            }
            return false;
        }
        case dtBCD: {
            const TCurrency value = BCDToCurrency(ReadBcd(from.Bytes));
            if (target == dtString) return text(platform::CurrencyToText(value, platform::FormatSettings.DecimalSeparator));
            // Integer division drops the decimals towards zero: 1.9999 is held as 19999 and gives
            // 1.
            if (IsIntegerType(target)) return WriteInteger(out, target, uint64_t(value / 10000)), true;
            if (target == dtFloat) return WriteValue<double>(out, double(static_cast<long double>(value) / 10000)), true;
            return false;
        }
        default: {  // smallint, integer, word, largeint
            const int64_t value = from.Integer();
            if (target == dtString) return text(std::to_string(value));
            if (IsIntegerType(target)) return WriteInteger(out, target, uint64_t(value)), true;
            if (target == dtFloat) return WriteValue<double>(out, double(value)), true;
            if (target == dtBoolean) {
                // Only the 16-bit types convert to boolean.
                if (from.Type != dtSmallInt && from.Type != dtWord) return false;
                return WriteValue<int16_t>(out, value != 0 ? 1 : 0), true;
            }
            if (target == dtBCD) {
                TCurrency currency = 0;
                // A largeint can exceed what a currency holds once multiplied by 10000, so this
                // step can fail even for a valid integer.
                if (!ScaleToCurrency(static_cast<long double>(value), currency)) NoValue();
                return WriteCurrency(out, currency, to.Scale), true;
            }
            return false;
        }
    }
}

}  // namespace

bool IsValidTemporalText(std::span<uint8_t> buffer, FieldTypeCode type) {
    // The text is read up to its zero, 255 characters at most.
    return varnok4::IsValidTemporalText(buffer.first(std::min<size_t>(buffer.size(), 255)),
                                        static_cast<varnok4::FieldTypeCode>(type));
}

// Converts in place. A buffer shorter than ValueBufferSize is refused untouched, because the code
// below copies and clears that many bytes whatever the value's own size.
bool ConvertFieldValue(const TFieldConversion& conversion, std::span<uint8_t> buffer) {
    if (buffer.size() < ValueBufferSize) return false;
    const TValueShape& from = conversion.From;
    const TValueShape& to = conversion.To;
    const FieldTypeCode source = static_cast<FieldTypeCode>(from.Type);
    const FieldTypeCode target = static_cast<FieldTypeCode>(to.Type);
    uint8_t* bytes = buffer.data();
    // Limits raw copies to what both shapes and the buffer can hold: sizes 20 and 10 give 10.
    const size_t rawSize = std::min<size_t>({from.Size, to.Size, ValueBufferSize});

    // With equal types only strings and byte values are fitted to the new size, and the rest of
    // the buffer is zeroed so that no tail of a longer value remains. Other types stay byte for
    // byte as they were.
    if (source == target) {
        size_t keep = 0;
        if (source == dtString) {
            // The scan is bounded because the text may fill its space without a closing zero.
            keep = std::min(strnlen(reinterpret_cast<const char*>(bytes), MaxValueTextLength), rawSize);
        } else if (IsBytesType(source)) {
            keep = rawSize;
        } else {
            return true;
        }
        std::memset(bytes + keep, 0, ValueBufferSize - keep);
        return true;
    }
    if (!IsKnownType(source)) return true;  // no value, a BLOB or a code without rules
    // This refusal leaves the buffer as it was, unlike a failed conversion further down, which
    // leaves it zeroed.
    if (IsBytesType(source) && target == dtBlob) return false;

    TSource value;
    value.Type = source;
    value.RawSize = rawSize;
    // Source and result share the buffer, so the source must be copied out before the clearing
    // below; Convert also counts on zeros after whatever it writes.
    std::memcpy(value.Bytes, bytes, ValueBufferSize);
    if (source == dtString) value.Text.assign(reinterpret_cast<const char*>(bytes),
                                              strnlen(reinterpret_cast<const char*>(bytes), MaxValueTextLength));
    std::memset(bytes, 0, ValueBufferSize);
    if (IsBytesType(source)) {
        // Every target but a BLOB receives the raw bytes as they are.
        std::memcpy(bytes, value.Bytes, rawSize);
        return true;
    }
    // A missing rule and a failed step end the same way for the caller: false and a zeroed buffer.
    // Only platform exceptions are absorbed here; others pass through.
    try {
        if (Convert(value, to, bytes)) return true;
    } catch (const platform::Exception&) {
    }
    std::memset(bytes, 0, ValueBufferSize);
    return false;
}

// ---------------------------------------------------------------------------

TCoercion CoerceOperandValue(FieldTypeCode sourceType, const uint8_t* source, FieldTypeCode targetType,
                             uint8_t targetScale, uint8_t* target) {
    // Works in two stages: the first switch reads the source into whole or number, the second
    // writes it in the target type and records whether it was exact and in range. Date and
    // timestamp pairs are finished entirely in the first stage.
    TCoercion result;
    // The source as a number: an exact integer, or a float / currency value.
    bool integral = false;
    // The integral flag says which of the two holds the value. Integers stay out of floating point
    // so that a large one is not rounded on its way to an integer target.
    int64_t whole = 0;
    long double number = 0;
    switch (sourceType) {
        case dtSmallInt: whole = ReadValue<int16_t>(source); integral = true; break;
        case dtWord: whole = ReadValue<uint16_t>(source); integral = true; break;
        case dtInteger: whole = ReadValue<int32_t>(source); integral = true; break;
        case dtLargeInt: whole = ReadValue<int64_t>(source); integral = true; break;
        case dtFloat: number = ReadValue<double>(source); break;
        case dtBCD: {
            const TCurrency currency = BCDToCurrency(ReadBcd(source));
            number = static_cast<long double>(currency) / 10000;
            // An integer target takes the whole part exactly, not through a float.
            if (targetType == dtSmallInt || targetType == dtWord || targetType == dtInteger ||
                targetType == dtLargeInt) {
                whole = currency / 10000;
                integral = true;
                // For 1.5 the currency is 15000, so whole is 1 and the remainder 5000 marks the
                // result inexact. The integer branch below leaves this flag alone unless the value
                // is out of range.
                result.Exact = currency % 10000 == 0;
            }
            break;
        }
        case dtDate:
            if (targetType != dtTimestamp) return result;
            WriteValue<double>(target, double(ReadValue<int32_t>(source)) * MSecsPerDay);
            result.Converted = true;
            return result;
        case dtTimestamp: {
            if (targetType != dtDate) return result;
            const double msecs = ReadValue<double>(source);
            const double rounded = std::isfinite(msecs) ? std::nearbyint(msecs) : 0;
            // Floor instead of truncation puts moments before day 0 into the earlier day: -1
            // millisecond belongs to day -1, not day 0.
            const double day = std::floor(rounded / MSecsPerDay);
            result.Converted = true;
            // Exact needs a whole number of milliseconds that falls on a day boundary; two and a
            // half days give day 2 and are not exact.
            result.Exact = std::isfinite(msecs) && rounded == msecs && std::fmod(rounded, MSecsPerDay) == 0;
            result.OutOfRange = !std::isfinite(msecs) || day < INT32_MIN || day > INT32_MAX;
            // The zero avoids casting a day that a 32-bit integer cannot hold.
            WriteValue<int32_t>(target, result.OutOfRange ? 0 : int32_t(day));
            return result;
        }
        default: return result;
    }
    // Equal types return before anything has been written to the target.
    if (sourceType == targetType) return result;

    switch (targetType) {
        case dtSmallInt:
        case dtWord:
        case dtInteger:
        case dtLargeInt: {
            // The bounds decide only the OutOfRange flag. The low bits are written either way, so
            // 70000 for a smallint stores 4464 and reports out of range.
            const int64_t low = targetType == dtSmallInt ? INT16_MIN : targetType == dtWord ? 0
                              : targetType == dtInteger ? INT32_MIN : INT64_MIN;
            const int64_t high = targetType == dtSmallInt ? INT16_MAX : targetType == dtWord ? UINT16_MAX
                               : targetType == dtInteger ? INT32_MAX : INT64_MAX;
            uint64_t bits = 0;
            if (integral) {
                bits = uint64_t(whole);
                result.OutOfRange = whole < low || whole > high;
            } else {
                // Only a float source gets here, since BCD sources took the whole-number path for
                // integer targets; narrowing back to double therefore loses nothing.
                const double value = double(number);
                const double truncated = std::isfinite(value) ? std::trunc(value) : 0;
                bits = TruncatedLowBits(value);
                // The order matters: FitsInt64 has to pass before the casts to int64_t, which are
                // undefined for values outside that range.
                result.OutOfRange = !std::isfinite(value) || !FitsInt64(truncated) ||
                                    int64_t(truncated) < low || int64_t(truncated) > high;
                result.Exact = std::isfinite(value) && truncated == value;
            }
            WriteInteger(target, targetType, bits);
            break;
        }
        case dtFloat: {
            const double value = integral ? double(whole) : double(number);
            WriteValue<double>(target, value);
            // A double has 53 significant bits, so 2^53 + 1 is stored as 2^53. The comparison
            // reveals this where long double is wider than double. A BCD source is reported as
            // exact.
            result.Exact = !integral || static_cast<long double>(value) == static_cast<long double>(whole);
            break;
        }
        case dtBCD: {
            const long double value = integral ? static_cast<long double>(whole) : number;
            TCurrency currency = 0;
            // A value beyond the currency range is stored as 0 with OutOfRange set, so the target
            // still receives a well-formed BCD.
            if (!ScaleToCurrency(value, currency)) {
                result.OutOfRange = true;
                currency = 0;
            }
            const TBcd bcd = CurrencyToBCD(currency, TDecimalScale{targetScale});
            WriteBcd(bcd, target);
            // Reading the stored BCD back catches both possible losses, the rounding to
            // ten-thousandths and the fit to targetScale. A source of 1.23456 becomes 12346, which
            // differs from 12345.6, so it is not exact.
            result.Exact = !result.OutOfRange && static_cast<long double>(BCDToCurrency(bcd)) == value * 10000;
            break;
        }
        default: return result;
    }
    result.Converted = true;
    // Integer sources do not set Exact themselves, so an out-of-range one such as 70000 for a
    // smallint is marked inexact here.
    if (result.OutOfRange) result.Exact = false;
    return result;
}

// ---------------------------------------------------------------------------

bool CastAllowed(FieldTypeCode target, FieldTypeCode source) {
    // These lists are separate from the rules in Convert and do not mirror them: boolean to
    // integer is refused here although Convert has a rule for it. A change to one does not carry
    // over to the other.
    auto in = [source](std::initializer_list<int> types) {
        return std::find(types.begin(), types.end(), int(source)) != types.end();
    };
    switch (target) {
        // These four targets take any source code, even one that no list below names.
        case dtString: case dtBlob: case dtBytes: case dtVarBytes: return true;
        // Code 0, strings and both byte types appear in each list, so they are accepted for every
        // target this switch names.
        case dtDate: return in({0, dtString, dtDate, dtBytes, dtTimestamp, dtVarBytes});
        case dtBoolean:
            return in({0, dtString, dtBoolean, dtSmallInt, dtInteger, dtBCD, dtBytes, dtWord, dtVarBytes, dtLargeInt});
        case dtSmallInt:
        case dtWord:
            return in({0, dtString, dtBoolean, dtSmallInt, dtInteger, dtFloat, dtBCD, dtBytes, dtWord, dtVarBytes,
                       dtLargeInt});
        case dtInteger:
        case dtFloat:
        case dtBCD:
        case dtLargeInt:
            return in({0, dtString, dtSmallInt, dtInteger, dtFloat, dtBCD, dtBytes, dtWord, dtVarBytes, dtLargeInt});
        case dtTime: return in({0, dtString, dtBytes, dtTime, dtTimestamp, dtVarBytes});
        case dtTimestamp: return in({0, dtString, dtDate, dtBytes, dtTime, dtTimestamp, dtVarBytes});
        default: return false;
    }
}

bool IsValidDefaultValue(std::string_view text, uint8_t type) {
    if (text.empty()) return true;
    // Only the text is folded to upper case, so the word passed in must be upper case already. The
    // sizes are compared first, which keeps std::equal within the word; surrounding blanks make
    // the match fail.
    auto is = [text](std::string_view word) {
        return text.size() == word.size() &&
               std::equal(text.begin(), text.end(), word.begin(),
                          [](char a, char b) { return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b; });
    };
    switch (type) {
        case dtDate: return is("CURRENT_DATE") || varnok4::IsValidCanonicalDate(text);
        case dtTime: return is("CURRENT_TIME") || varnok4::IsValidCanonicalTime(text);
        // A timestamp default may also be a date alone or a time alone, as a literal or as a
        // keyword, so its test includes everything the two cases above accept.
        case dtTimestamp:
            return is("CURRENT_TIMESTAMP") || is("CURRENT_DATE") || is("CURRENT_TIME") || varnok4::IsValidCanonicalDate(text) ||
                   varnok4::IsValidCanonicalTimestamp(text) || varnok4::IsValidCanonicalTime(text);
        case dtBoolean: return varnok4::IsValidCanonicalBoolean(text);
        case dtSmallInt: return varnok4::IsValidSmallIntText(text);
        case dtInteger: return varnok4::IsValidIntegerText(text);
        case dtFloat: return varnok4::IsValidCanonicalFloat(text);
        case dtBCD: return varnok4::IsValidCanonicalCurrency(text);
        case dtWord: return varnok4::IsValidWordText(text);
        case dtLargeInt: return varnok4::IsValidLargeIntText(text);
        default: return true;  // strings, bytes and the codes without values
    }
}

}  // namespace varnok3
