// Evaluation of the operators on already evaluated operand nodes.
#include "gen3/support/expr_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gen3/support/collation.h"
#include "gen3/support/expr_operators_values.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

using namespace exprvalue;

namespace {

// Computes one operator from operand nodes that already hold their values and writes the value and
// NULL flag into the result node. EvaluateBinaryOperator routes by operator code to comparison,
// logic or arithmetic, and EvaluateArithmetic then picks a routine by the pair of operand types.
// The result node must be typed beforehand, as SetBinaryResultType does, because the width written
// follows the same type rules and decimals are written at its Scale. Packed decimals are computed
// as whole ten-thousandths. Division by zero and an oversized text give NULL, and integer overflow
// wraps.
constexpr int64_t MillisecondsPerDay = 86400000;
constexpr int64_t CurrencyUnit = 10000;  // ten-thousandths in one

// The outcome of comparing two values: -1, 0, 1 (-2 from a collation that names
// no locale: unequal, and neither before nor after); `Unordered` for a pair the
// comparison table does not name.
constexpr int Unordered = 2;

// Gives exactly -1, 0 or 1, which CompareHolds depends on because it tests for those values and
// not for a sign.
template <class T>
int ThreeWay(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

bool IsCompareCode(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

// An order of -2 satisfies only ocNotEqual. Unordered must be screened out by the caller, since
// ocNotEqual would accept it too.
bool CompareHolds(uint8_t code, int order) {
    switch (code) {
    case ocEqual: return order == 0;
    case ocNotEqual: return order != 0;
    case ocGreater: return order == 1;
    case ocLess: return order == -1;
    case ocGreaterEqual: return order == 0 || order == 1;
    case ocLessEqual: return order == 0 || order == -1;
    default: return false;
    }
}

// Milliseconds of a timestamp rounded to an integer.
int64_t TimestampMilliseconds(const TExpToken& node) { return RoundToInt64(Read<double>(node)); }

// c against n x 10,000 without overflow.
int CompareCurrencyWithInteger(int64_t currency, int64_t n) {
    // 1.5 is 15,000 and 2 becomes 20,000, so the order is -1. A large 64-bit n times 10,000 needs
    // the wider type.
    return ThreeWay<__int128>(__int128(currency), __int128(n) * CurrencyUnit);
}

int CompareNumbers(const TExpToken& l, const TExpToken& r) {
    const uint8_t lt = l.DataType, rt = r.DataType;
    // Integers are compared as integers because a double cannot tell all values above 2^53 apart.
    if (IsIntegerType(lt) && IsIntegerType(rt)) return ThreeWay(ReadInteger(l), ReadInteger(r));
    if (lt == dtBCD && rt == dtBCD) return ThreeWay(ReadCurrency(l), ReadCurrency(r));
    if (lt == dtBCD && IsIntegerType(rt)) return CompareCurrencyWithInteger(ReadCurrency(l), ReadInteger(r));
    // The helper takes the currency first, so the operands are swapped and the sign is turned
    // back.
    if (IsIntegerType(lt) && rt == dtBCD) return -CompareCurrencyWithInteger(ReadCurrency(r), ReadInteger(l));
    // The float is scaled up to ten-thousandths, so 1.25 is compared as 12,500.
    if (lt == dtBCD && rt == dtFloat) return ThreeWay(double(ReadCurrency(l)), Read<double>(r) * CurrencyUnit);
    if (lt == dtFloat && rt == dtBCD) return ThreeWay(Read<double>(l) * CurrencyUnit, double(ReadCurrency(r)));
    return ThreeWay(ReadDouble(l), ReadDouble(r));  // float with an integer type or float
}

// The order of two values in the domain the comparison table gives their pair.
int CompareValues(uint8_t code, const TExpToken& l, const TExpToken& r, uint16_t languageId, uint16_t sortId) {
    const uint8_t lt = l.DataType, rt = r.DataType;
    const bool equality = code == ocEqual || code == ocNotEqual;
    if (IsTextType(lt) && IsTextType(rt)) {
        return CollateCompare(languageId, sortId, TerminatedText(l), TerminatedText(r), 0, TextCase::Sensitive);
    }
    // Two booleans are equal or not; an ordering operator on them finds no order and ends as
    // false.
    if (lt == dtBoolean && rt == dtBoolean)
        return equality ? (ReadTruth(l) == ReadTruth(r) ? 0 : 1) : Unordered;
    if (IsNumericType(lt) && IsNumericType(rt)) return CompareNumbers(l, r);
    if (lt == dtDate && rt == dtDate) return ThreeWay(Read<int32_t>(l), Read<int32_t>(r));
    // A date counts days and a timestamp milliseconds, so day 2 becomes 172,800,000. The product
    // is taken in double because it outgrows 32 bits after 24 days.
    if (lt == dtDate && rt == dtTimestamp)
        return ThreeWay(double(Read<int32_t>(l)) * MillisecondsPerDay, Read<double>(r));
    if (lt == dtTimestamp && rt == dtDate)
        return ThreeWay(Read<double>(l), double(Read<int32_t>(r)) * MillisecondsPerDay);
    if (lt == dtTime && rt == dtTime) return ThreeWay(Read<int32_t>(l), Read<int32_t>(r));
    if (lt == dtTimestamp && rt == dtTimestamp) return ThreeWay(Read<double>(l), Read<double>(r));
    if (lt == dtBytes && rt == dtBytes && equality) {
        // The left size decides how many bytes are compared, held between 0 and the smaller buffer
        // so that neither read runs past its end.
        const int32_t n = std::clamp(l.DataSize, 0, std::min(l.ValueCapacity, r.ValueCapacity));
        return varnok4::CompareBytes(l.Value(), r.Value(), size_t(n), false) == 0 ? 0 : 1;
    }
    return Unordered;
}

void EvaluateCompare(uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result, uint16_t languageId,
                     uint16_t sortId) {
    const bool lNull = l.IsNull != 0, rNull = r.IsNull != 0;
    if (code == ocEqual || code == ocNotEqual) {
        if (lNull || rNull) {
            // Two NULLs are equal and one NULL is unequal to any value. With one NULL the first
            // bracket is false, so ocEqual writes false and ocNotEqual true.
            WriteBoolean(result, (lNull == rNull) == (code == ocEqual));
            return;
        }
    } else if (lNull != rNull && !(IsTextType(l.DataType) && IsTextType(r.DataType))) {
        // One NULL orders against nothing; a NULL text is read as the empty text.
        WriteBoolean(result, false);
        return;
    }
    // Two NULLs under an ordering operator also arrive here and are compared by what their buffers
    // hold.
    const int order = CompareValues(code, l, r, languageId, sortId);
    // A pair the table does not name (the binder keeps them out) answers false,
    // so the result never depends on what the buffer held before.
    WriteBoolean(result, order != Unordered && CompareHolds(code, order));
}

// ---- Arithmetic ------------------------------------------------------------------

// Half away from zero.
__int128 DivideRounded(__int128 dividend, __int128 divisor) {
    // Division truncates toward zero and the remainder takes the dividend's sign. For -7 / 2 the
    // quotient is -3 and the remainder -1; twice 1 reaches 2, so the result moves to -4. The
    // divisor must not be zero, which EvaluateArithmetic rules out first.
    __int128 quotient = dividend / divisor;
    const __int128 remainder = dividend % divisor;
    const __int128 twice = (remainder < 0 ? -remainder : remainder) * 2;
    const __int128 magnitude = divisor < 0 ? -divisor : divisor;
    // The direction comes from the operands' signs because the quotient may be 0 and carry none:
    // -1 / 2 truncates to 0 and must become -1.
    if (twice >= magnitude) quotient += ((dividend < 0) != (divisor < 0)) ? -1 : 1;
    return quotient;
}

// The low 64 bits: a currency beyond its range wraps as integers do.
int64_t Wrap64(__int128 value) { return int64_t(uint64_t(static_cast<unsigned __int128>(value))); }

void Concatenate(const TExpToken& l, const TExpToken& r, TExpToken& result) {
    const std::string_view a = ReadText(l), b = ReadText(r);
    // One byte more for the terminator, summed in 64 bits so that two long texts cannot wrap the
    // check below.
    const int64_t needed = int64_t(a.size()) + int64_t(b.size()) + 1;
    if (needed > std::numeric_limits<int32_t>::max()) {
        MakeNull(result);  // a text that cannot be held
        return;
    }
    // The operands are nodes of their own, so growing the result leaves their texts in place.
    if (result.ValueCapacity < int32_t(needed)) result.SetBufferSize(int32_t(needed));
    uint8_t* out = result.Value();
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
    out[a.size() + b.size()] = 0;
    // The node keeps the size its operands gave it; a shorter text ends at its terminator.
    if (result.DataSize < int32_t(needed)) result.DataSize = int32_t(needed);
    result.IsNull = 0;
}

// Reads the divisor in its own representation. A packed decimal is zero when its count of
// ten-thousandths is, which is the number the division would use.
bool IsZeroDivisor(const TExpToken& r) {
    if (r.DataType == dtFloat) return Read<double>(r) == 0.0;
    if (r.DataType == dtBCD) return ReadCurrency(r) == 0;
    return ReadInteger(r) == 0;
}

void IntegerArithmetic(uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    const int64_t a = ReadInteger(l), b = ReadInteger(r);
    if (code == ocDivide) {
        // Matches the dtFloat that integer division is typed with: 7 / 2 writes 3.5.
        Write<double>(result, double(a) / double(b));
        return;
    }
    // The same choice as NumericRule makes, so the 8 bytes written fit the type the result node
    // was given.
    if (l.DataType == dtLargeInt || r.DataType == dtLargeInt) {
        Write<int64_t>(result, code == ocAdd        ? WrapAdd64(a, b)
                               : code == ocSubtract ? WrapSub64(a, b)
                                                    : WrapMul64(a, b));
        return;
    }
    // Without a largeint the result is 32 bits wide and wraps: 2,147,483,647 + 1 gives
    // -2,147,483,648.
    Write<int32_t>(result, code == ocAdd        ? WrapAdd32(a, b)
                           : code == ocSubtract ? WrapSub32(a, b)
                                                : WrapMul32(a, b));
}

void FloatArithmetic(uint8_t code, double a, double b, TExpToken& result) {
    double value = 0;
    switch (code) {
    case ocAdd: value = a + b; break;
    case ocSubtract: value = a - b; break;
    case ocMultiply: value = a * b; break;
    // Division is what remains here, and a zero divisor has already been turned into NULL.
    default: value = a / b; break;
    }
    Write<double>(result, value);
}

// Packed decimals with an integer or another packed decimal, on currency values,
// written at the result node's scale.
void CurrencyArithmetic(uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    const bool lBcd = l.DataType == dtBCD, rBcd = r.DataType == dtBCD;
    const __int128 a = lBcd ? ReadCurrency(l) : ReadInteger(l);
    const __int128 b = rBcd ? ReadCurrency(r) : ReadInteger(r);
    // Both as ten-thousandths.
    const __int128 ca = lBcd ? a : a * CurrencyUnit;
    // Addition and subtraction need both sides on one scale; multiplication and division use the
    // unscaled a and b and correct the scale themselves.
    const __int128 cb = rBcd ? b : b * CurrencyUnit;
    __int128 value = 0;
    switch (code) {
    case ocAdd: value = ca + cb; break;
    case ocSubtract: value = ca - cb; break;
    case ocMultiply:
        // Two currencies multiply to a scale of 10^8, so one factor of 10,000 is divided out: 1.5
        // x 2 is 15,000 x 20,000 = 300,000,000, which gives 30,000, or 3.
        value = lBcd && rBcd ? DivideRounded(a * b, CurrencyUnit) : a * b;  // c x n needs no rescaling
        break;
    default:
        // Dividing two currencies cancels their scale, so the dividend is raised first: 3 / 2 is
        // 30,000 x 10,000 / 20,000 = 15,000, or 1.5. An integer over a currency needs the factor
        // twice: 3 / 1.5 is 300,000,000 / 15,000 = 20,000, or 2.
        if (lBcd && rBcd) value = DivideRounded(a * CurrencyUnit, b);
        else if (lBcd) value = DivideRounded(a, b);                                  // c / n
        else value = DivideRounded(a * CurrencyUnit * CurrencyUnit, b);              // n / c x 10^8
        break;
    }
    // The calculation is done in ten-thousandths whatever the operands' scales; only this write
    // applies the scale of the result.
    WriteCurrency(result, Wrap64(value), result.Scale);
}

// A packed decimal with a float gives a float.
void CurrencyFloatArithmetic(uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    const bool lBcd = l.DataType == dtBCD;
    const double c = double(ReadCurrency(lBcd ? l : r));
    const double f = Read<double>(lBcd ? r : l);
    double value = 0;
    switch (code) {
    case ocAdd: value = (c + f * CurrencyUnit) / CurrencyUnit; break;
    // Here c counts ten-thousandths and f whole units, so f is scaled up before the two meet. The
    // side of the decimal decides which is subtracted from which.
    case ocSubtract: value = lBcd ? (c - f * CurrencyUnit) / CurrencyUnit : (f * CurrencyUnit - c) / CurrencyUnit; break;
    case ocMultiply: value = c * f / CurrencyUnit; break;
    // A decimal dividend leaves a factor of 10,000 to remove, a decimal divisor one to restore: 3
    // / 1.5 is 3 / 15,000 x 10,000 = 2.
    default: value = lBcd ? c / f / CurrencyUnit : f / c * CurrencyUnit; break;
    }
    Write<double>(result, value);
}

// Timestamp milliseconds moved by n days.
double MoveTimestamp(const TExpToken& timestamp, int64_t days, bool forward) {
    const double moved = double(days) * double(MillisecondsPerDay);
    // The timestamp is rounded to a whole millisecond before it is moved, so a fraction of one
    // does not survive.
    return double(TimestampMilliseconds(timestamp)) + (forward ? moved : -moved);
}

void TemporalArithmetic(uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    const uint8_t lt = l.DataType, rt = r.DataType;
    const bool add = code == ocAdd;
    if (IsIntegerType(rt) || IsIntegerType(lt)) {
        // The operand that is not the integer is the one moved. An integer on the left occurs only
        // in additions, as SubtractAllowed refuses it.
        const TExpToken& moved = IsIntegerType(rt) ? l : r;
        const int64_t n = ReadInteger(IsIntegerType(rt) ? r : l);
        if (moved.DataType == dtTimestamp) {
            Write<double>(result, MoveTimestamp(moved, n, add));
            return;
        }
        // Dates and times in int32; a largeint adds its low 32 bits.
        const int64_t low = int32_t(uint32_t(uint64_t(n)));
        const int32_t base = Read<int32_t>(moved);
        // The number counts days for a date and milliseconds for a time. A time is not folded at
        // midnight: 86,399,999 + 1 gives 86,400,000.
        Write<int32_t>(result, add ? WrapAdd32(base, low) : WrapSub32(base, low));
        return;
    }
    if (lt == dtTimestamp && rt == dtTimestamp) {
        // Taken on the raw doubles without rounding, unlike the differences with a date or a time
        // below.
        Write<double>(result, Read<double>(l) - Read<double>(r));
        return;
    }
    if (lt == dtTimestamp) {
        const int64_t ms = TimestampMilliseconds(l);
        if (rt == dtDate) {
            // The division drops the time of day: 176,400,000 ms is day 2 and one hour, so
            // subtracting day 1 gives 1.
            Write<int32_t>(result, WrapSub32(ms / MillisecondsPerDay, Read<int32_t>(r)));
        } else {
            // The remainder is the time of day: 176,400,000 ms leaves 3,600,000, from which the
            // time is subtracted in milliseconds.
            Write<int32_t>(result, WrapSub32(ms % MillisecondsPerDay, Read<int32_t>(r)));
        }
        return;
    }
    // date - date in days, time - time in milliseconds.
    Write<int32_t>(result, WrapSub32(Read<int32_t>(l), Read<int32_t>(r)));
}

void EvaluateArithmetic(uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    const uint8_t lt = l.DataType, rt = r.DataType;
    // Stands before the NULL test, so one NULL text does not by itself make the joined text NULL.
    if (code == ocAdd && IsTextType(lt) && IsTextType(rt)) {
        Concatenate(l, r, result);
        return;
    }
    if (code == ocAdd && (IsTextType(lt) || IsTextType(rt))) return;  // with the NULL type: no value
    if (l.IsNull != 0 || r.IsNull != 0) {
        MakeNull(result);
        return;
    }
    if (code == ocDivide && IsNumericType(lt) && IsNumericType(rt) && IsZeroDivisor(r)) {
        // Only the flag is set; no value is written for a division by zero.
        result.IsNull = 1;
        return;
    }
    if (IsNumericType(lt) && IsNumericType(rt)) {
        // Follows the order of NumericRule: integers among themselves, then any pair with a float,
        // and packed decimals last, so each routine writes the type the node was given.
        if (IsIntegerType(lt) && IsIntegerType(rt)) IntegerArithmetic(code, l, r, result);
        else if (lt == dtFloat || rt == dtFloat) {
            if (lt == dtBCD || rt == dtBCD) CurrencyFloatArithmetic(code, l, r, result);
            else FloatArithmetic(code, ReadDouble(l), ReadDouble(r), result);
        } else CurrencyArithmetic(code, l, r, result);
        result.IsNull = 0;
        return;
    }
    if ((code == ocAdd || code == ocSubtract) && (IsTemporalType(lt) || IsTemporalType(rt)) &&
        BinaryOperandsAllowed(code, lt, l.SubType, rt, r.SubType)) {
        TemporalArithmetic(code, l, r, result);
        result.IsNull = 0;
    }
}

}  // namespace

void EvaluateUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result) {
    if (code == ocNot) {
        // The NULL flag is not looked at: a NULL boolean's buffer is zero, so its negation is
        // true.
        WriteBoolean(result, !ReadTruth(operand));
        return;
    }
    if (code != ocNegate && code != ocUnaryPlus) return;
    if (operand.IsNull != 0) {
        MakeNull(result);
        return;
    }
    const bool negate = code == ocNegate;
    switch (operand.DataType) {
    case dtSmallInt: {
        const int16_t v = Read<int16_t>(operand);
        // Negated in unsigned arithmetic because -32768 has no positive counterpart in 16 bits; it
        // stays -32768 instead of overflowing.
        Write<int16_t>(result, negate ? int16_t(uint16_t(0u - uint16_t(v))) : v);
        break;
    }
    case dtDate:
    case dtInteger:
    case dtTime: {
        const int32_t v = Read<int32_t>(operand);
        Write<int32_t>(result, negate ? WrapSub32(0, v) : v);
        break;
    }
    case dtLargeInt: {
        const int64_t v = Read<int64_t>(operand);
        Write<int64_t>(result, negate ? WrapSub64(0, v) : v);
        break;
    }
    case dtFloat:
    case dtTimestamp: {
        const double v = Read<double>(operand);
        Write<double>(result, negate ? -v : v);
        break;
    }
    case dtBCD: {
        const int64_t c = ReadCurrency(operand);
        // Written at the operand's scale, so a sign does not change the number of decimals.
        WriteCurrency(result, negate ? WrapSub64(0, c) : c, operand.Scale);
        break;
    }
    case dtWord:
        if (negate) return;  // the binder refuses it; nothing to write
        Write<uint16_t>(result, Read<uint16_t>(operand));
        break;
    default: return;
    }
    // Reached only after a value has been written; the types that return early leave the NULL flag
    // alone.
    result.IsNull = 0;
}

void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result,
                            uint16_t languageId, uint16_t sortId) {
    if (IsCompareCode(code)) {
        EvaluateCompare(code, left, right, result, languageId, sortId);
    } else if (code == ocAnd || code == ocOr) {
        // The NULL flags play no part: a NULL boolean's buffer is zero.
        const bool a = ReadTruth(left), b = ReadTruth(right);
        WriteBoolean(result, code == ocAnd ? (a && b) : (a || b));
    } else if (code >= ocAdd && code <= ocDivide) {
        // Relies on the four arithmetic codes lying in one range from ocAdd to ocDivide. A code
        // that fits no branch writes no value.
        EvaluateArithmetic(code, left, right, result);
    }
    // Asks for the type of the node and not for the operator, so a comparison typed dtNull is not
    // touched.
    if (result.DataType == dtBoolean) Write<int16_t>(result, varnok4::NormalizeBoolean(Read<int16_t>(result)));
}

// Compares two texts for equality with a partial length and a case choice, which the general
// operator does not offer. Only ocEqual and ocNotEqual are computed; another code leaves the value
// that the result node already holds.
void EvaluatePreparedCompare(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result,
                             uint16_t partialLength, bool caseInsensitive, uint16_t languageId, uint16_t sortId) {
    if (code == ocEqual || code == ocNotEqual) {
        const bool lNull = left.IsNull != 0, rNull = right.IsNull != 0;
        if (lNull || rNull) {
            // Follows the NULL rule of EvaluateCompare, so a NULL text differs from an empty one
            // here.
            WriteBoolean(result, (lNull == rNull) == (code == ocEqual));
        } else {
            const int order = CollateCompare(languageId, sortId, TerminatedText(left), TerminatedText(right),
                                             partialLength, varnok4::TextCaseOf(caseInsensitive));
            // Any order but 0 counts as unequal, including the -2 of a collation without a locale:
            // ocEqual then writes false and ocNotEqual true.
            WriteBoolean(result, (order == 0) == (code == ocEqual));
        }
    }
    if (result.DataType == dtBoolean) Write<int16_t>(result, varnok4::NormalizeBoolean(Read<int16_t>(result)));
}

}  // namespace varnok3
