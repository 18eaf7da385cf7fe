// CoerceNumericValue: a constant converted to the numeric or temporal type of
// the operand it is compared with, clamped into that type's range, with an
// account of how the written value stands to the original.
#include <cmath>
#include <cstring>
#include <limits>

#include "gen4/support/expr_kernels.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/numbers.h"

namespace varnok4 {

using namespace exprvalue;

namespace {

using Extended = long double;
using Exactness = TCoercionExactness;

// A TCurrency counts ten-thousandths, so 1.25 is held as 12500.
constexpr Extended CurrencyFactor = 10000.0L;

template <class T>
T ReadRaw(const void* value) {
    // Copied byte by byte because the value pointer carries no promise of alignment for T.
    T v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

template <class T>
void WriteRaw(void* destination, T v) {
    std::memcpy(destination, &v, sizeof v);
}

// An exact value with its exactness, before it is fitted into a target range.
struct TIntegral {
    int64_t Value = 0;
    Exactness Where = Exactness::Exact;  // Below / Above for a cut fraction, *Range beyond int64
};

// The source value truncated toward zero to a 64-bit integer.
TIntegral TruncatedSource(uint8_t fromType, const void* value) {
    // Handles the source types the callers let through; for another type it returns 0 marked
    // exact, so the type has to be checked beforehand.
    TIntegral out;
    switch (fromType) {
        case dtBoolean: out.Value = ReadRaw<int16_t>(value) != 0 ? 1 : 0; break;
        case dtSmallInt: out.Value = ReadRaw<int16_t>(value); break;
        case dtInteger: out.Value = ReadRaw<int32_t>(value); break;
        case dtWord: out.Value = ReadRaw<uint16_t>(value); break;
        case dtLargeInt: out.Value = ReadRaw<int64_t>(value); break;
        case dtFloat: {
            const Extended v = ReadRaw<double>(value);
            const Extended t = std::trunc(v);
            // A NaN is tested first because it has no sign to go by. Value stays 0 here, but Clamp
            // looks at Where and writes the target's maximum.
            if (std::isnan(v)) {
                out.Where = Exactness::AboveRange;
            } else if (!FitsInt64(t)) {
                out.Where = v < 0 ? Exactness::BelowRange : Exactness::AboveRange;
                out.Value = v < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            } else {
                out.Value = int64_t(t);
                // The mark tells where the truncated value lies relative to the original: 2.7
                // becomes 2, which is Below, and -2.7 becomes -2, which is Above.
                out.Where = t == v ? Exactness::Exact : (t < v ? Exactness::Below : Exactness::Above);
            }
            break;
        }
        case dtBCD: {
            const TCurrency c = BCDToCurrency(ReadBcd(static_cast<const uint8_t*>(value)));
            // Division and remainder both truncate toward zero, so the fraction keeps the sign of
            // the value: -1.25 is -12500, giving -1 and a fraction of -2500, hence Above.
            out.Value = c / 10000;
            const int64_t fraction = c % 10000;
            out.Where = fraction == 0 ? Exactness::Exact : (fraction > 0 ? Exactness::Below : Exactness::Above);
            break;
        }
        default: break;
    }
    return out;
}

// Fits a truncated value into min..max, clamping and reporting overflow.
int64_t Clamp(const TIntegral& source, int64_t min, int64_t max, bool& overflow, Exactness& exactness) {
    // A cut fraction survives when the value fits: 32767.9 into a small integer gives 32767, Below
    // and no overflow, while 40000 gives 32767, AboveRange and overflow. The flag is set here but
    // not cleared, so it must be false on entry; CoerceNumericValue sees to that.
    exactness = source.Where;
    if (source.Where == Exactness::BelowRange || source.Value < min) {
        overflow = true;
        exactness = Exactness::BelowRange;
        return min;
    }
    if (source.Where == Exactness::AboveRange || source.Value > max) {
        overflow = true;
        exactness = Exactness::AboveRange;
        return max;
    }
    return source.Value;
}

bool IsIntegerSource(uint8_t type) {
    return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

// The source types each integer target accepts.
bool SmallIntegerTargetAccepts(uint8_t fromType) {
    return fromType == dtBoolean || IsIntegerSource(fromType) || fromType == dtFloat || fromType == dtBCD;
}

bool CoerceToInteger(uint8_t fromType, const void* value, uint8_t toType, bool& overflow,
                     void* result, Exactness& exactness) {
    // Equal types are refused as well, with nothing written; the caller has to handle a value that
    // needs no conversion.
    if (!SmallIntegerTargetAccepts(fromType) || fromType == toType) return false;
    const TIntegral source = TruncatedSource(fromType, value);
    switch (toType) {
        case dtSmallInt:
            // Clamping comes before the narrowing cast, so the cast cannot change the value.
            WriteRaw<int16_t>(result, int16_t(Clamp(source, -32768, 32767, overflow, exactness)));
            return true;
        case dtInteger:
            WriteRaw<int32_t>(result, int32_t(Clamp(source, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max(), overflow,
                                                    exactness)));
            return true;
        case dtWord:
            // -1 is written as 65535 and reported as BelowRange with overflow left false. From the
            // other source types a negative value is clamped to 0 and sets overflow.
            if (fromType == dtSmallInt) {
                // The same 16 bits; a negative value lies below every word all the same.
                WriteRaw<int16_t>(result, ReadRaw<int16_t>(value));
                exactness = source.Value < 0 ? Exactness::BelowRange : Exactness::Exact;
                return true;
            }
            WriteRaw<uint16_t>(result, uint16_t(Clamp(source, 0, 65535, overflow, exactness)));
            return true;
        case dtLargeInt:
            // The limits are those of int64 itself, so an overflow can come from the range marks
            // of TruncatedSource alone.
            WriteRaw<int64_t>(result, Clamp(source, std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max(), overflow, exactness));
            return true;
        default: return false;
    }
}

// Describes the written value, not the original: Below means that what was written is the smaller
// of the two.
Exactness CompareWritten(Extended written, Extended original) {
    if (written == original) return Exactness::Exact;
    return written < original ? Exactness::Below : Exactness::Above;
}

bool CoerceToFloat(uint8_t fromType, const void* value, bool& overflow, void* result, Exactness& exactness) {
    // Every integer source fits the range of a double, so this path has no overflow, though a
    // large value can lose digits. 9007199254740993 is written as 9007199254740992 and reported as
    // Below where long double is wider than double.
    if (IsIntegerSource(fromType)) {
        const int64_t v = TruncatedSource(fromType, value).Value;
        const double d = double(v);
        WriteRaw<double>(result, d);
        exactness = CompareWritten(d, Extended(v));
        return true;
    }
    if (fromType == dtBCD) {
        const TCurrency c = BCDToCurrency(ReadBcd(static_cast<const uint8_t*>(value)));
        const double d = double(Extended(c) / CurrencyFactor);
        WriteRaw<double>(result, d);
        // The nearest double stands for the decimal when it reads back as the same currency.
        const Extended back = Extended(d) * CurrencyFactor;
        // 0.1 has no exact double, yet multiplied back by 10000 it rounds to 1000, the currency it
        // came from, and counts as Exact. Comparing without the rounding would call most decimals
        // inexact.
        exactness = std::nearbyint(back) == Extended(c) ? Exactness::Exact : CompareWritten(back, Extended(c));
        return true;
    }
    return false;
}

bool CoerceToBcd(uint8_t fromType, const void* value, bool& overflow, void* result, uint8_t scale,
                 Exactness& exactness) {
    // 2 to the power 63 is one more than the largest currency count, while its negative is the
    // smallest valid one. Hence the upper test uses `>=` and the lower one `<`.
    constexpr Extended Limit = 0x1p63L;
    Extended original;
    if (IsIntegerSource(fromType))
        original = Extended(TruncatedSource(fromType, value).Value);
    else if (fromType == dtFloat)
        original = ReadRaw<double>(value);
    else
        return false;
    // The value is rounded to four decimals here, 1.23456 becoming 12346, and brought to `scale`
    // by CurrencyToBCD afterwards.
    const Extended currency = std::nearbyint(original * CurrencyFactor);
    TCurrency c;
    if (std::isnan(currency) || currency >= Limit) {
        overflow = true;
        exactness = Exactness::AboveRange;
        // On overflow the limit of the currency range, cut to the target scale, is written
        // instead.
        c = TruncateCurrency(scale, std::numeric_limits<int64_t>::max());
    } else if (currency < -Limit) {
        overflow = true;
        exactness = Exactness::BelowRange;
        c = TruncateCurrency(scale, std::numeric_limits<int64_t>::min());
    } else {
        c = int64_t(currency);
    }
    const TBcd written = CurrencyToBCD(c, TDecimalScale{scale});
    WriteBcd(written, static_cast<uint8_t*>(result));
    // Exactness is judged from the decimal read back, so digits lost to the target scale are
    // counted too. After an overflow the range mark set above must stay.
    if (!overflow) {
        const TCurrency back = BCDToCurrency(written);
        if (fromType == dtFloat) {
            // A float equals the decimal when the decimal reads back as the same double.
            const double d = double(Extended(back) / CurrencyFactor);
            exactness = d == ReadRaw<double>(value) ? Exactness::Exact
                                                    : CompareWritten(Extended(back) / CurrencyFactor, original);
        } else {
            // Both sides are in ten-thousandths here, while the float branch compares in whole
            // units.
            exactness = CompareWritten(Extended(back), original * CurrencyFactor);
        }
    }
    return true;
}

// Accepts a timestamp and keeps its day. 90000000 milliseconds give day 1, whose midnight at
// 86400000 lies earlier, so the result is Below; a timestamp exactly at midnight is Exact.
bool CoerceToDate(uint8_t fromType, const void* value, bool& overflow, void* result, Exactness& exactness) {
    if (fromType != dtTimestamp) return false;
    const Extended msecs = ReadRaw<double>(value);
    // The day comes from the rounded count but exactness is measured against the unrounded one:
    // 86399999.7 gives day 1, reported as Above.
    const Extended rounded = std::nearbyint(msecs);
    const Extended day = std::floor(rounded / Extended(MSecsPerDay));
    int32_t dayNumber;
    // The range is tested on the floating value, before the cast to int32. A NaN is treated as
    // lying above the range.
    if (std::isnan(day) || day > Extended(std::numeric_limits<int32_t>::max())) {
        overflow = true;
        exactness = Exactness::AboveRange;
        dayNumber = std::numeric_limits<int32_t>::max();
    } else if (day < Extended(std::numeric_limits<int32_t>::min())) {
        overflow = true;
        exactness = Exactness::BelowRange;
        dayNumber = std::numeric_limits<int32_t>::min();
    } else {
        dayNumber = int32_t(day);
        exactness = CompareWritten(day * Extended(MSecsPerDay), msecs);
    }
    WriteRaw<int32_t>(result, dayNumber);
    return true;
}

}  // namespace

// Picks the conversion by target type and resets both outputs first, since the helpers set them
// just where they have something to report. A false return means a null pointer or an unsupported
// pair of types: the result is not written, and overflow and exactness keep their reset values, so
// the return value has to be tested before them.
bool CoerceNumericValue(uint8_t fromType, const void* value, uint8_t toType, bool& overflow,
                        void* resultValue, uint8_t scale, TCoercionExactness& exactness) {
    overflow = false;
    exactness = Exactness::Exact;
    if (value == nullptr || resultValue == nullptr) return false;
    switch (toType) {
        case dtDate: return CoerceToDate(fromType, value, overflow, resultValue, exactness);
        case dtBoolean:
            if (!IsIntegerSource(fromType)) return false;
            // A nonzero integer is written as 1 and counts as Exact, so 5 and 1 are not told
            // apart.
            WriteRaw<int16_t>(resultValue, TruncatedSource(fromType, value).Value != 0 ? 1 : 0);
            return true;
        case dtSmallInt:
        case dtInteger:
        case dtWord:
        case dtLargeInt: return CoerceToInteger(fromType, value, toType, overflow, resultValue, exactness);
        case dtFloat: return CoerceToFloat(fromType, value, overflow, resultValue, exactness);
        case dtBCD: return CoerceToBcd(fromType, value, overflow, resultValue, scale, exactness);
        case dtTimestamp:
            if (fromType != dtDate) return false;
            // A date becomes its midnight: day 2 gives 172800000. The product is exact for every
            // int32 day, because 86400000 is 84375 * 1024 and 31 bits times 17 bits fit the 53 of
            // a double, so Exact can stand.
            WriteRaw<double>(resultValue, double(ReadRaw<int32_t>(value)) * MSecsPerDay);
            return true;
        default: return false;
    }
}

// For callers that do not need the comparison; the exactness is computed and dropped.
bool CoerceNumericValue(uint8_t fromType, const void* value, uint8_t toType, bool& overflow,
                        void* resultValue, uint8_t scale) {
    TCoercionExactness exactness;
    return CoerceNumericValue(fromType, value, toType, overflow, resultValue, scale, exactness);
}

}  // namespace varnok4
