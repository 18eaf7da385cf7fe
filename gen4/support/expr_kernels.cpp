// The operator kernels: NOT, sign, comparisons, AND, OR and arithmetic.
#include "gen4/support/expr_kernels.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "gen4/support/collation.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/values.h"

namespace varnok4 {

using namespace exprvalue;

namespace {

using Extended = long double;

// A currency value is an integer count of ten-thousandths, so 1.25 is held as 12500. Multiplying
// by this factor puts a plain number on that scale; dividing takes it off again.
constexpr long double CurrencyFactor = 10000.0L;
constexpr long double MSecsPerDayFloat = Extended(MSecsPerDay);

bool IsBoolean(uint8_t type) { return type == dtBoolean; }
bool IsFloat(uint8_t type) { return type == dtFloat; }
bool IsBcd(uint8_t type) { return type == dtBCD; }
// Comparison, addition, subtraction and multiplication test for a pure integer pair before they
// use this, so there at least one side is a float. Divide has no such earlier test.
bool IsExactOrFloat(uint8_t type) { return IsExactIntegerType(type) || IsFloat(type); }
bool IsBytes(uint8_t type) { return type == dtBytes || type == dtVarBytes; }

// Midnight of a day number, in timestamp milliseconds.
long double MidnightMSecs(int32_t dayNumber) { return Extended(dayNumber) * MSecsPerDayFloat; }

// The operator entry points run this as their last step, whichever branch was taken. It rereads
// the stored 16-bit value, so it also acts on a boolean result that no branch wrote.
void NormalizeBooleanResult(TExpToken& result) {
    if (result.DataType == dtBoolean) Write<int16_t>(result, NormalizeBoolean(Read<int16_t>(result)));
}

// ---- Results of arithmetic, in the form of the result node's type ----

void StoreFloat(TExpToken& result, long double value) {
    // The conversion runs before the type test, so its check applies even when the value is then
    // dropped. A result that is neither float nor timestamp keeps its old contents.
    const double stored = CheckedDouble(value);
    if (result.DataType == dtFloat || result.DataType == dtTimestamp) Write<double>(result, stored);
}

// A currency result: rounded to an integral currency, back to BCD at `scale`.
void StoreCurrency(TExpToken& result, long double currency, uint8_t scale) {
    // The argument is already on the currency scale but may carry a fraction. Rounding comes
    // before the type test, so a float result is also limited to four decimals: 12500.4 becomes
    // 12500 and is stored as 1.25, not 1.25004.
    const TCurrency value = RoundToInt64(currency);
    if (result.DataType == dtBCD)
        WriteCurrency(result, value, scale);
    else if (result.DataType == dtFloat)
        Write<double>(result, CheckedDouble(value / CurrencyFactor));
}

// Wrapping 64-bit arithmetic: integer overflow wraps silently.
int64_t WrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
// The detour through uint64_t matters because signed overflow is undefined in C++, while unsigned
// arithmetic is modulo 2^64. The smallest int64 minus 1 therefore gives the largest.
int64_t WrapSubtract(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t WrapMultiply(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// The 32-bit part of an exact integer that date and time arithmetic takes.
int64_t Low32(int64_t value) { return int32_t(uint32_t(uint64_t(value))); }

// The caller must have checked the type with IsExactOrFloat: whatever is not a float is read as an
// exact integer.
long double FloatOf(const TExpToken& node) {
    if (IsFloat(node.DataType)) return Read<double>(node);
    return Extended(ReadExactInteger(node));
}

// ---- Comparisons ----

int SignOfFloats(long double a, long double b) {
    // NaN is neither below nor above anything, so without this test both comparisons below would
    // fail and NaN would count as equal to every number.
    if (std::isnan(a) || std::isnan(b)) throw EMathError(TMathFault::InvalidOperation);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A decimal against a float: the float stands for the decimal it was written
// as, so the decimal is taken as its nearest double (a money value of 0.10
// equals the float 0.1, which lies a little above 0.1 in binary).
Extended DecimalAsDouble(const TExpToken& node) {
    // The division is done in long double and then narrowed on purpose. Where long double is
    // wider, 1000 / 10000 would otherwise keep more digits than the double 0.1 and compare as
    // different from it.
    return double(Extended(ReadCurrency(node)) / CurrencyFactor);
}

// Comparing instead of subtracting keeps the sign right for values far apart, whose difference
// would not fit in 64 bits.
int SignOfIntegers(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool Holds(uint8_t code, int sign) { return ComparisonHolds(code, sign); }

// This relies on the comparison codes forming one unbroken range from ocEqual to ocLessEqual; a
// code placed between them would be sent to the comparison path.
bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }
bool IsEquality(uint8_t code) { return code == ocEqual || code == ocNotEqual; }

// The ordinary comparison operators pass length 0 and a case-sensitive comparison;
// EvaluateCompareOperator passes its own partial length and case choice. The collation result is
// reduced to -1, 0 or 1.
int CompareTexts(const TExpToken& left, const TExpToken& right, uint32_t localeId,
                 size_t length, TextCase textCase) {
    const TerminatedText leftText(left);
    const TerminatedText rightText(right);
    const int c = CollateCompare(localeId, leftText.c_str(), rightText.c_str(), length, textCase);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The sign of left against right for the operand pairs that compare; nothing
// for a pair (or an operator) that does not.
std::optional<int> CompareOperands(uint8_t code, const TExpToken& left, const TExpToken& right,
                                   uint32_t localeId) {
    const uint8_t lt = left.DataType;
    const uint8_t rt = right.DataType;
    // A text on the left is settled entirely in this block; the branches further down never see
    // one.
    if (IsTextType(lt)) {
        if (IsTextType(rt)) return CompareTexts(left, right, localeId, 0, TextCase::Sensitive);
        // ApplyComparisonNullRule deliberately lets this pair through for these two operators. A
        // left text of 'abc' gives sign 1, so it is greater than the untyped NULL; an empty left
        // text gives 0 and counts as equal to it.
        if (rt == dtNull && (code == ocGreaterEqual || code == ocLessEqual))
            return ReadText(left).empty() ? 0 : 1;  // against the empty text
        return std::nullopt;
    }
    // This has to stand before the mixed float test, which accepts integer pairs too; here they
    // are compared as 64-bit integers without any conversion.
    if (IsExactIntegerType(lt) && IsExactIntegerType(rt))
        return SignOfIntegers(ReadExactInteger(left), ReadExactInteger(right));
    if (IsExactOrFloat(lt) && IsExactOrFloat(rt)) return SignOfFloats(FloatOf(left), FloatOf(right));
    if (IsBcd(lt) && IsBcd(rt)) return SignOfIntegers(ReadCurrency(left), ReadCurrency(right));
    // The integer is raised to the currency scale rather than the decimal lowered: 2.50 against 3
    // compares 25000 with 30000. Doing this in long double avoids overflowing 64 bits for large
    // integers.
    if (IsBcd(lt) && IsExactIntegerType(rt))
        return SignOfFloats(Extended(ReadCurrency(left)), FloatOf(right) * CurrencyFactor);
    if (IsExactIntegerType(lt) && IsBcd(rt))
        return SignOfFloats(FloatOf(left) * CurrencyFactor, Extended(ReadCurrency(right)));
    if (IsBcd(lt) && IsFloat(rt)) return SignOfFloats(DecimalAsDouble(left), Read<double>(right));
    if (IsFloat(lt) && IsBcd(rt)) return SignOfFloats(Read<double>(left), DecimalAsDouble(right));
    if (lt == dtDate && rt == dtDate) return SignOfIntegers(Read<int32_t>(left), Read<int32_t>(right));
    // The date stands for its midnight, so it equals a timestamp only when that timestamp has no
    // time of day; any later moment of the same day is greater.
    if (lt == dtDate && rt == dtTimestamp)
        return SignOfFloats(MidnightMSecs(Read<int32_t>(left)), Read<double>(right));
    if (lt == dtTimestamp && rt == dtDate)
        return SignOfFloats(Read<double>(left), MidnightMSecs(Read<int32_t>(right)));
    if (lt == dtTimestamp && rt == dtTimestamp)
        return SignOfFloats(Read<double>(left), Read<double>(right));
    if (lt == dtTime && rt == dtTime) return SignOfIntegers(Read<int32_t>(left), Read<int32_t>(right));
    // Booleans and byte values have no order here, so under the ordering operators these pairs
    // fall through to the empty result.
    if (IsEquality(code)) {
        // An integer opposite a boolean counts by truth, not by value: TRUE against 5 is equal,
        // because both sides reduce to true. The two flags together require at least one boolean
        // side.
        const bool leftTruth = IsBoolean(lt) && (IsBoolean(rt) || IsExactIntegerType(rt));
        const bool rightTruth = IsBoolean(rt) && IsExactIntegerType(lt);
        if (leftTruth || rightTruth) {
            const bool a = IsBoolean(lt) ? Read<int16_t>(left) != 0 : ReadExactInteger(left) != 0;
            const bool b = IsBoolean(rt) ? Read<int16_t>(right) != 0 : ReadExactInteger(right) != 0;
            // The 1 only means different; no order between the two truth values is implied.
            return a == b ? 0 : 1;
        }
        if (IsBytes(lt) && IsBytes(rt)) {
            // The left operand's size decides; neither buffer is read beyond its end.
            int32_t count = std::max(left.DataSize, 0);
            count = std::min({count, left.BufferSize, right.BufferSize});
            return CompareBytes(left.Value, right.Value, size_t(count), false);
        }
    }
    // The caller turns this into FALSE for every operator, so a date against an integer is neither
    // equal nor unequal.
    return std::nullopt;
}

// The NULL rule of a comparison; true when it decided the result.
bool ApplyComparisonNullRule(uint8_t code, const TExpToken& left, const TExpToken& right,
                             TExpToken& result) {
    // Under the ordering operators two texts bypass the NULL rule even if one is flagged NULL, and
    // are compared by content. Under equality they are still subject to it.
    const bool texts = IsTextType(left.DataType) && IsTextType(right.DataType);
    switch (code) {
        case ocGreater:
        case ocLess:
            if (texts) return false;
            break;
        case ocGreaterEqual:
        case ocLessEqual:
            // The second condition hands a text against an untyped NULL to CompareOperands, which
            // treats the NULL as the empty text.
            if (texts || (IsTextType(left.DataType) && right.DataType == dtNull)) return false;
            break;
        default: break;
    }
    // From here the answer is a plain boolean, not NULL. NULL = NULL and NULL >= NULL are TRUE,
    // NULL <> 5 is TRUE, NULL = 5 is FALSE, and greater or less with a NULL is FALSE.
    if (!left.IsNull && !right.IsNull) return false;
    const bool both = left.IsNull && right.IsNull;
    switch (code) {
        case ocEqual:
        case ocGreaterEqual:
        case ocLessEqual: WriteBoolean(result, both); break;
        case ocNotEqual: WriteBoolean(result, !both); break;
        default: WriteBoolean(result, false); break;
    }
    return true;
}

void EvaluateComparison(uint8_t code, const TExpToken& left, const TExpToken& right,
                        TExpToken& result, uint32_t localeId) {
    // The NULL rule must come first, because CompareOperands does not look at the NULL flags and
    // would compare whatever the value buffers hold.
    if (ApplyComparisonNullRule(code, left, right, result)) return;
    const std::optional<int> sign = CompareOperands(code, left, right, localeId);
    // A pair that does not compare is FALSE under every operator.
    WriteBoolean(result, sign.has_value() && Holds(code, *sign));
}

// ---- Arithmetic ----

// Joins two texts into the result; either side may be an untyped NULL, which
// joins as the empty text. The result is grown when its size cannot hold both.
void JoinTexts(const TExpToken& left, const TExpToken& right, TExpToken& result) {
    const std::string_view a = ReadText(left);
    const std::string_view b = ReadText(right);
    // The extra 1 is for the terminator: 'ab' and 'cde' need 6. The sum is taken in 64 bits so
    // that it cannot wrap before the limit is tested.
    const int64_t needed = int64_t(a.size()) + int64_t(b.size()) + 1;
    // Sizes are 32-bit, so a joined text that cannot be described by one becomes NULL instead of
    // being cut.
    if (needed > std::numeric_limits<int32_t>::max()) {
        MakeNull(result);
        return;
    }
    // The size only grows. A result already wider than needed keeps its size, and the terminator
    // marks where the text ends.
    if (result.DataSize < needed) result.SetDataSize(int32_t(needed));
    EnsureRoom(result, result.DataSize);
    char* out = result.Chars();
    // An empty view may hold a null pointer, which memmove does not accept even for zero bytes.
    if (!a.empty()) std::memmove(out, a.data(), a.size());
    if (!b.empty()) std::memmove(out + a.size(), b.data(), b.size());
    out[a.size() + b.size()] = '\0';
}

void Add(const TExpToken& left, const TExpToken& right, TExpToken& result) {
    const uint8_t lt = left.DataType;
    const uint8_t rt = right.DataType;
    // Text is handled before all other types and always returns here. A text plus a number joins
    // nothing and leaves the result untouched.
    if (IsTextType(lt) || IsTextType(rt)) {
        if ((IsTextType(lt) || lt == dtNull) && (IsTextType(rt) || rt == dtNull)) JoinTexts(left, right, result);
        return;
    }
    // Only the low 32 bits of the integer count, taken as signed: adding 4294967297 to a date
    // moves it by one day.
    if ((lt == dtDate || lt == dtTime) && IsExactIntegerType(rt)) {
        WriteInteger(result, WrapAdd(Read<int32_t>(left), Low32(ReadExactInteger(right))));
    } else if (IsExactIntegerType(lt) && (rt == dtDate || rt == dtTime)) {
        WriteInteger(result, WrapAdd(ReadExactInteger(left), Read<int32_t>(right)));
    } else if (lt == dtTimestamp && IsExactIntegerType(rt)) {
        // Timestamps count milliseconds, so the integer is a number of milliseconds here, whereas
        // added to a date it is a number of days.
        StoreFloat(result, Read<double>(left) + Extended(ReadExactInteger(right)));
    } else if (IsExactIntegerType(lt) && rt == dtTimestamp) {
        StoreFloat(result, Extended(ReadExactInteger(left)) + Read<double>(right));
    } else if (IsExactIntegerType(lt) && IsExactIntegerType(rt)) {
        WriteInteger(result, WrapAdd(ReadExactInteger(left), ReadExactInteger(right)));
    } else if (IsExactOrFloat(lt) && IsExactOrFloat(rt)) {
        StoreFloat(result, FloatOf(left) + FloatOf(right));
    } else if (IsBcd(lt) && IsExactIntegerType(rt)) {
        // The integer is scaled up to match: 1.25 + 2 is 12500 + 20000 = 32500, or 3.25. The
        // result takes its scale from the decimal operand.
        StoreCurrency(result, ReadCurrency(left) + ReadExactInteger(right) * CurrencyFactor, left.Scale);
    } else if (IsExactIntegerType(lt) && IsBcd(rt)) {
        StoreCurrency(result, ReadExactInteger(left) * CurrencyFactor + ReadCurrency(right), right.Scale);
    } else if (IsBcd(lt) && IsBcd(rt)) {
        // Widening one side first makes the whole sum a long double sum, so it cannot wrap in 64
        // bits before StoreCurrency rounds it. With two decimals the left one supplies the scale.
        StoreCurrency(result, Extended(ReadCurrency(left)) + ReadCurrency(right), left.Scale);
    } else if (IsBcd(lt) && IsFloat(rt)) {
        // The sum is formed on the currency scale and brought back. It goes to StoreFloat, so
        // digits of the float beyond four decimals are not rounded away as they would be in
        // StoreCurrency.
        StoreFloat(result, (ReadCurrency(left) + Read<double>(right) * CurrencyFactor) / CurrencyFactor);
    } else if (IsFloat(lt) && IsBcd(rt)) {
        StoreFloat(result, (ReadCurrency(right) + Read<double>(left) * CurrencyFactor) / CurrencyFactor);
    }
}

// Operand order matters more than in Add: a date minus an integer is handled, but an integer minus
// a date matches no branch and leaves the result as it was.
void Subtract(const TExpToken& left, const TExpToken& right, TExpToken& result) {
    const uint8_t lt = left.DataType;
    const uint8_t rt = right.DataType;
    if ((lt == dtDate && rt == dtDate) || (lt == dtTime && rt == dtTime)) {
        WriteInteger(result, WrapSubtract(Read<int32_t>(left), Read<int32_t>(right)));
    } else if ((lt == dtDate || lt == dtTime) && IsExactIntegerType(rt)) {
        WriteInteger(result, WrapSubtract(Read<int32_t>(left), Low32(ReadExactInteger(right))));
    } else if (lt == dtTimestamp && rt == dtDate) {
        // The day number has to become milliseconds before it is subtracted. A time, in the next
        // branch, already counts milliseconds and is used as it is.
        StoreFloat(result, Read<double>(left) - MidnightMSecs(Read<int32_t>(right)));
    } else if (lt == dtTimestamp && rt == dtTime) {
        StoreFloat(result, Read<double>(left) - Extended(Read<int32_t>(right)));
    } else if (lt == dtTimestamp && rt == dtTimestamp) {
        StoreFloat(result, Extended(Read<double>(left)) - Read<double>(right));
    } else if (lt == dtTimestamp && IsExactIntegerType(rt)) {
        StoreFloat(result, Read<double>(left) - Extended(ReadExactInteger(right)));
    } else if (IsExactIntegerType(lt) && IsExactIntegerType(rt)) {
        WriteInteger(result, WrapSubtract(ReadExactInteger(left), ReadExactInteger(right)));
    } else if (IsExactOrFloat(lt) && IsExactOrFloat(rt)) {
        StoreFloat(result, FloatOf(left) - FloatOf(right));
    } else if (IsBcd(lt) && IsExactIntegerType(rt)) {
        StoreCurrency(result, ReadCurrency(left) - ReadExactInteger(right) * CurrencyFactor, left.Scale);
    } else if (IsExactIntegerType(lt) && IsBcd(rt)) {
        StoreCurrency(result, ReadExactInteger(left) * CurrencyFactor - ReadCurrency(right), right.Scale);
    } else if (IsBcd(lt) && IsBcd(rt)) {
        StoreCurrency(result, Extended(ReadCurrency(left)) - ReadCurrency(right), left.Scale);
    } else if (IsBcd(lt) && IsFloat(rt)) {
        StoreFloat(result, ReadCurrency(left) / CurrencyFactor - Read<double>(right));
    } else if (IsFloat(lt) && IsBcd(rt)) {
        StoreFloat(result, Read<double>(left) - ReadCurrency(right) / CurrencyFactor);
    }
}

void Multiply(const TExpToken& left, const TExpToken& right, TExpToken& result) {
    const uint8_t lt = left.DataType;
    const uint8_t rt = right.DataType;
    if (IsExactIntegerType(lt) && IsExactIntegerType(rt)) {
        WriteInteger(result, WrapMultiply(ReadExactInteger(left), ReadExactInteger(right)));
    } else if (IsExactOrFloat(lt) && IsExactOrFloat(rt)) {
        StoreFloat(result, FloatOf(left) * FloatOf(right));
    } else if (IsBcd(lt) && IsExactIntegerType(rt)) {
        // The integer carries no scale, so the product is already a currency: 1.25 * 3 is 12500 *
        // 3 = 37500, or 3.75.
        StoreCurrency(result, Extended(ReadCurrency(left)) * ReadExactInteger(right), left.Scale);
    } else if (IsExactIntegerType(lt) && IsBcd(rt)) {
        StoreCurrency(result, Extended(ReadCurrency(right)) * ReadExactInteger(left), right.Scale);
    } else if (IsBcd(lt) && IsBcd(rt)) {
        // Both factors carry the scale, so it is in the product twice and must be divided out
        // once: 1.5 * 2 is 15000 * 20000 / 10000 = 30000, or 3.
        StoreCurrency(result, Extended(ReadCurrency(left)) * ReadCurrency(right) / CurrencyFactor,
                      left.Scale);
    } else if (IsBcd(lt) && IsFloat(rt)) {
        StoreFloat(result, ReadCurrency(left) * Extended(Read<double>(right)) / CurrencyFactor);
    } else if (IsFloat(lt) && IsBcd(rt)) {
        StoreFloat(result, ReadCurrency(right) * Extended(Read<double>(left)) / CurrencyFactor);
    }
}

// True when the operand is a divisor of value zero.
bool IsZeroDivisor(const TExpToken& divisor) {
    if (IsExactIntegerType(divisor.DataType)) return ReadExactInteger(divisor) == 0;
    if (IsFloat(divisor.DataType)) return Read<double>(divisor) == 0.0;
    if (IsBcd(divisor.DataType)) return ReadCurrency(divisor) == 0;
    // Divide has no branch for a divisor of another type, so answering false simply leaves the
    // result untouched.
    return false;
}

void Divide(const TExpToken& left, const TExpToken& right, TExpToken& result) {
    // Testing before the types are examined means a zero divisor gives NULL whatever the left
    // operand is. Only the flag is set; the value bytes stay as they were.
    if (IsZeroDivisor(right)) {
        result.IsNull = 1;
        return;
    }
    const uint8_t lt = left.DataType;
    const uint8_t rt = right.DataType;
    // Two integers also divide as floats, so 7 / 2 gives 3.5. StoreFloat writes that only into a
    // float or timestamp result.
    if (IsExactOrFloat(lt) && IsExactOrFloat(rt)) {
        StoreFloat(result, FloatOf(left) / FloatOf(right));
    } else if (IsExactIntegerType(lt) && IsBcd(rt)) {
        // The constant is the currency factor squared: once to cancel the scale of the divisor,
        // once to put the quotient on the currency scale. 3 / 1.5 is 3 / 15000 * 100000000 =
        // 20000, or 2.
        StoreCurrency(result, Extended(ReadExactInteger(left)) / ReadCurrency(right) * 100000000.0L,
                      right.Scale);
    } else if (IsBcd(lt) && IsExactIntegerType(rt)) {
        StoreCurrency(result, Extended(ReadCurrency(left)) / ReadExactInteger(right), left.Scale);
    } else if (IsBcd(lt) && IsBcd(rt)) {
        // The two scales cancel in the division, so the factor is applied once to restore it: 3 /
        // 1.5 is 30000 / 15000 * 10000 = 20000.
        StoreCurrency(result, Extended(ReadCurrency(left)) / ReadCurrency(right) * CurrencyFactor,
                      left.Scale);
    } else if (IsBcd(lt) && IsFloat(rt)) {
        StoreFloat(result, ReadCurrency(left) / Extended(Read<double>(right)) / CurrencyFactor);
    } else if (IsFloat(lt) && IsBcd(rt)) {
        // The divisor's scale makes the quotient 10000 times too small: 5.0 / 2.00 is 5 / 20000 *
        // 10000 = 2.5.
        StoreFloat(result, Read<double>(left) / Extended(ReadCurrency(right)) * CurrencyFactor);
    }
}

void Remainder(const TExpToken& left, const TExpToken& right, TExpToken& result) {
    if (!IsExactIntegerType(left.DataType) || !IsExactIntegerType(right.DataType)) return;
    const int64_t divisor = ReadExactInteger(right);
    if (divisor == 0) {
        result.IsNull = 1;
        return;
    }
    // The smallest integer divided by -1 leaves nothing; the processor would trap.
    const int64_t dividend = ReadExactInteger(left);
    // For other divisors the remainder takes the sign of the dividend, as in C++: -7 and 3 give
    // -1.
    WriteInteger(result, divisor == -1 ? 0 : dividend % divisor);
}

bool IsArithmetic(uint8_t code) {
    return code == ocAdd || code == ocSubtract || code == ocMultiply || code == ocDivide || code == ocMod;
}

}  // namespace

// ---- Reading numeric value buffers ----

long double ReadFloatValue(uint8_t dataType, const void* value) {
    if (value == nullptr) return 0;
    // The argument serves only to choose the type, and so the number of bytes read. Copying with
    // memcpy allows a buffer that is not aligned for that type.
    auto read = [value](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, value, sizeof v);
        return v;
    };
    switch (dataType) {
        case dtSmallInt: return read(int16_t());
        case dtInteger: return read(int32_t());
        case dtLargeInt: return Extended(read(int64_t()));
        case dtWord: return read(uint16_t());
        case dtFloat: return read(double());
        case dtBCD: return Extended(BCDToCurrency(ReadBcd(static_cast<const uint8_t*>(value)))) / CurrencyFactor;
        // An unsupported type gives 0, just like a null pointer, so the caller cannot tell either
        // from a stored zero.
        default: return 0;
    }
}

int32_t ReadIntegerValue(uint8_t dataType, const void* value) {
    if (value == nullptr) return 0;
    auto read = [value](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, value, sizeof v);
        return v;
    };
    switch (dataType) {
        case dtSmallInt: return read(int16_t());
        case dtInteger: return read(int32_t());
        // A large integer is cut to its low 32 bits without an error: 4294967297 reads as 1.
        case dtLargeInt: return int32_t(uint32_t(uint64_t(read(int64_t()))));
        case dtWord: return read(uint16_t());
        // Floats and decimals are not converted here; unlike in ReadFloatValue, they read as 0.
        default: return 0;
    }
}

// ---- Kernels ----

void EvaluateUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result) {
    switch (code) {
        case ocNot:
            // The NULL flag is not consulted: a NULL boolean holds 0 and gives TRUE.
            WriteBoolean(result, Read<int16_t>(operand) == 0);
            break;
        case ocNegate:
        case ocUnaryPlus: {
            if (operand.IsNull) {
                result.IsNull = 1;
                break;
            }
            const bool negate = code == ocNegate;
            // Each branch writes in the operand's own format without looking at the result's type,
            // so the result node must have the same type as the operand.
            switch (operand.DataType) {
                // One branch serves both 16-bit types because negation gives the same bits for
                // signed and unsigned values: 5 becomes 65531, which a small integer reads as -5.
                case dtSmallInt:
                case dtWord: {
                    const uint16_t v = Read<uint16_t>(operand);
                    Write<uint16_t>(result, negate ? uint16_t(0u - v) : v);
                    break;
                }
                case dtInteger: {
                    // Negating as unsigned keeps the smallest integer defined: it wraps back to
                    // itself.
                    const uint32_t v = Read<uint32_t>(operand);
                    Write<uint32_t>(result, negate ? 0u - v : v);
                    break;
                }
                case dtLargeInt: {
                    const uint64_t v = Read<uint64_t>(operand);
                    Write<uint64_t>(result, negate ? 0u - v : v);
                    break;
                }
                case dtFloat: {
                    const double v = Read<double>(operand);
                    Write<double>(result, negate ? -v : v);
                    break;
                }
                case dtBCD: {
                    const TCurrency v = ReadCurrency(operand);
                    WriteCurrency(result, negate ? int64_t(0u - uint64_t(v)) : v, operand.Scale);
                    break;
                }
                default: break;
            }
            break;
        }
        default: break;
    }
    NormalizeBooleanResult(result);
}

void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                            TExpToken& result, uint32_t localeId) {
    if (IsComparison(code)) {
        EvaluateComparison(code, left, right, result, localeId);
    } else if (code == ocAnd) {
        // The NULL flags are not consulted: each operand counts by its stored 16-bit value, and
        // the result is always TRUE or FALSE.
        WriteBoolean(result, Read<int16_t>(left) != 0 && Read<int16_t>(right) != 0);
    } else if (code == ocOr) {
        WriteBoolean(result, Read<int16_t>(left) != 0 || Read<int16_t>(right) != 0);
    } else if (IsArithmetic(code)) {
        const bool texts = IsTextType(left.DataType) || IsTextType(right.DataType);
        // A NULL operand makes the result NULL, except in an addition involving a text, where Add
        // joins an untyped NULL as empty: 'ab' + NULL gives 'ab'.
        if ((left.IsNull || right.IsNull) && !(code == ocAdd && texts)) {
            MakeNull(result);
        } else {
            switch (code) {
                case ocAdd: Add(left, right, result); break;
                case ocSubtract: Subtract(left, right, result); break;
                case ocMultiply: Multiply(left, right, result); break;
                case ocDivide: Divide(left, right, result); break;
                case ocMod: Remainder(left, right, result); break;
                default: break;
            }
        }
    }
    NormalizeBooleanResult(result);
}

// Only equality and inequality are evaluated; other codes leave the result alone apart from the
// final normalization. A negative partial length is treated as 0.
void EvaluateCompareOperator(uint8_t code, int32_t partialLength, bool caseInsensitive,
                             const TExpToken& left, const TExpToken& right, TExpToken& result,
                             uint32_t localeId) {
    if (IsEquality(code)) {
        if (!ApplyComparisonNullRule(code, left, right, result)) {
            // This stays empty unless both operands are texts, so any other pair without a NULL
            // gives FALSE for equality and inequality alike.
            std::optional<int> sign;
            if (IsTextType(left.DataType) && IsTextType(right.DataType))
                sign = CompareTexts(left, right, localeId, size_t(std::max(partialLength, 0)),
                                    TextCaseOf(caseInsensitive));
            WriteBoolean(result, sign.has_value() && Holds(code, *sign));
        }
    }
    NormalizeBooleanResult(result);
}

}  // namespace varnok4
