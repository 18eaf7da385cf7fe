// The built-in scalar functions: strings, numbers, dates and times, full text
// and table functions.
#include "gen4/support/expr_builtins.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "gen4/support/collation.h"
#include "gen4/support/dates.h"
#include "gen4/support/expr_cursor_link.h"
#include "gen4/support/expr_kernels.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/numbers.h"
#include "gen4/support/os.h"
#include "gen4/support/text_utils.h"
#include "gen4/support/values.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace varnok4 {

using namespace exprvalue;

namespace {

using Extended = long double;

// Sizes are held as int32, so the longest text a node can take is 2147483646 characters plus the
// terminator.
constexpr int64_t MaxValueSize = std::numeric_limits<int32_t>::max();

// One call of a function: its node, the evaluator and the collation.
struct TCall {
    // Serves both ways: its Code selects the variant inside functions shared by several codes, and
    // it receives the result.
    TExpToken& Node;
    TArgumentEvaluator& Evaluator;
    uint32_t LocaleId;

    // Evaluates argument i; nil when the node has no such argument.
    TExpToken* Evaluate(int32_t i) {
        // Nothing is evaluated until a function asks, so the order of the Evaluate calls in a
        // function is the order in which its arguments are computed. A null pointer means the
        // argument is missing; a NULL value comes back as a token with IsNull set, and several
        // functions treat the two cases differently.
        TExpToken* argument = Node.GetArgument(i);
        if (argument != nullptr) Evaluator.EvaluateArgument(*argument);
        return argument;
    }
};

// For functions that need not tell a missing argument from a NULL one.
bool IsNullArgument(const TExpToken* argument) { return argument == nullptr || argument->IsNull; }

// A count, position or digit number; a NULL or missing argument counts 0.
int32_t IntegerArgument(const TExpToken* argument) {
    // The 0 has consequences in the callers: SUBSTRING lifts a start of 0 to 1, while LEFT and
    // REPEAT with a NULL count produce an empty text, which ends as NULL.
    if (IsNullArgument(argument)) return 0;
    return ReadIntegerValue(argument->DataType, argument->Value);
}

// Since NULL reads as 0 here, a function that must answer NULL has to test IsNullArgument first.
// The second arguments of ATAN2 and POWER are not tested, so POWER(5, NULL) computes 5 to the
// power 0, which is 1.
Extended FloatArgument(const TExpToken* argument) {
    if (IsNullArgument(argument)) return 0;
    return ReadFloatValue(argument->DataType, argument->Value);
}

// Returns a view without ownership and without a promised terminator; callers that need a C string
// build a TerminatedText instead.
std::string_view TextArgument(const TExpToken* argument) {
    return argument == nullptr ? std::string_view() : ReadText(*argument);
}

// ---- String results ----

// Sizes the node for `length` characters and its terminator; false when a
// text of that length cannot be held.
bool SizeTextResult(TExpToken& node, int64_t length) {
    // A negative length is sized as an empty text, one byte for the terminator.
    if (length < 0) length = 0;
    // Compared in 64 bits before the cast below: a length of 2147483647 would need 2147483648
    // bytes, which an int32 cannot hold.
    if (length + 1 > MaxValueSize) return false;
    try {
        node.SetDataSize(int32_t(length + 1));
        // Running out of memory is turned into false here, under either exception type, so callers
        // answer NULL instead of letting the exception leave the function.
        EnsureRoom(node, node.DataSize);
    } catch (const platform::EOutOfMemory&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// An empty text result makes the node NULL.
void FinishTextResult(TExpToken& node) {
    // The buffer size is tested first because without a buffer there is no first character to
    // read. A text that begins with the terminator counts as empty.
    if (node.BufferSize <= 0 || node.Chars()[0] == '\0') MakeNull(node);
}

// The text of the node itself terminated inside its buffer (after a copy of an argument).
void TerminateOwnText(TExpToken& node) {
    if (node.BufferSize <= 0) return;
    // DataSize may be larger than the buffer, so the search for the terminator is bounded by the
    // smaller of the two.
    const size_t limit = size_t(std::clamp(node.DataSize, 0, node.BufferSize));
    const size_t length = strnlen(node.Chars(), limit);
    // The text may fill its buffer completely. With 8 characters in 8 bytes, length is 8 and the
    // terminator goes to index 8, so the room for 9 bytes has to be made before the write.
    EnsureRoom(node, int32_t(length) + 1);
    node.Chars()[length] = '\0';
}

// Works on a copy: the argument's value is assigned to the node and the letters are changed there
// in place, so the argument itself keeps its case.
void CaseMap(TCall& call, bool upper) {
    const TExpToken* source = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (source == nullptr) {
        MakeNull(node);
        return;
    }
    node.AssignValue(*source);
    node.Scale = 0;
    if (node.IsNull) return;
    // The locale routines receive a bare pointer with no length, so the text has to be terminated
    // first.
    TerminateOwnText(node);
    if (upper)
        LocaleUpperCase(call.LocaleId, node.Chars());
    else
        LocaleLowerCase(call.LocaleId, node.Chars());
}

// Positions count from 1, and a start that is NULL, 0 or negative becomes 1. For 'HELLO' from 2
// for 3, the rest holds 5 - 2 + 1 = 4 characters, the smaller count 3 wins and 'ELL' is copied.
void Substring(TCall& call) {
    const TExpToken* source = call.Evaluate(0);
    const TExpToken* start = call.Evaluate(1);
    const TExpToken* length = call.Evaluate(2);
    const std::string_view text = TextArgument(source);
    const int64_t from = std::max<int64_t>(IntegerArgument(start), 1);
    int64_t count = int64_t(text.size()) - from + 1;
    // A missing length takes the rest of the text, whereas a NULL length reads as 0 and makes the
    // result empty, hence NULL.
    if (length != nullptr) count = std::min<int64_t>(count, IntegerArgument(length));
    // A start past the end gives a negative count: 5 characters from position 9 give -3, raised to
    // 0 here.
    count = std::max<int64_t>(count, 0);
    TExpToken& node = call.Node;
    if (!SizeTextResult(node, count)) return MakeNull(node);
    // With a count of 0 the start may lie beyond the text, so the source pointer must not be
    // formed at all.
    if (count > 0) std::memcpy(node.Chars(), text.data() + (from - 1), size_t(count));
    node.Chars()[count] = '\0';
    FinishTextResult(node);
}

// Argument 0 is the text to find, 1 its replacement and 2 the subject, evaluated in reverse order.
// The result is measured first and written second, because BufferReplaceAll writes straight into
// the node's buffer; the count used for measuring must therefore agree with the replacements it
// makes.
void Replace(TCall& call) {
    const TExpToken* subject = call.Evaluate(2);
    const TExpToken* replacement = call.Evaluate(1);
    const TExpToken* find = call.Evaluate(0);
    if (subject == nullptr || replacement == nullptr || find == nullptr) return MakeNull(call.Node);
    const TerminatedText text(*subject);
    const TerminatedText oldText(*find);
    const TerminatedText newText(*replacement);
    // The length in 64 bits: many occurrences of a long replacement overflow 32.
    int64_t length = int64_t(text.size());
    // Each occurrence changes the length by the difference of the two texts: replacing '-' by '::'
    // in 'a-b-c' gives 5 + 2 * (2 - 1) = 7. An empty search text, or one equal to its replacement,
    // leaves the length as it is.
    if (oldText.size() > 0 && oldText.view() != newText.view())
        length += int64_t(BufferOccurrences(oldText.c_str(), text.c_str())) *
                  (int64_t(newText.size()) - int64_t(oldText.size()));
    TExpToken& node = call.Node;
    if (!SizeTextResult(node, length)) return MakeNull(node);
    BufferReplaceAll(oldText.c_str(), newText.c_str(), text.c_str(), node.Chars());
    FinishTextResult(node);
}

// Shared by POSITION and OCCURS. A NULL or missing subject gives 0 without a search, while a NULL
// search text goes on as an empty text.
void PositionOrOccurrences(TCall& call, bool occurrences) {
    const TExpToken* find = call.Evaluate(0);
    const TExpToken* subject = call.Evaluate(1);
    int32_t result = 0;
    if (!IsNullArgument(subject) && find != nullptr) {
        const TerminatedText text(*subject);
        const TerminatedText part(*find);
        result = occurrences ? BufferOccurrences(part.c_str(), text.c_str()) : BufferPos(part.c_str(), text.c_str());
    }
    // The flag is cleared first because these two functions answer a number even for NULL
    // arguments.
    call.Node.IsNull = 0;
    WriteInteger(call.Node, result);
}

// Argument 0 holds the character to remove and argument 1 the subject, which is evaluated first.
// The work is done in place on a copy in the node.
void Trim(TCall& call) {
    const TExpToken* subject = call.Evaluate(1);
    // The characters to remove are usually a constant; an expression is computed too.
    const TExpToken* characters = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (subject == nullptr) return MakeNull(node);
    node.AssignValue(*subject);
    if (!node.IsNull) {
        TerminateOwnText(node);
        // One character is removed, the first of the argument: with 'xy' it is 'x' that is
        // trimmed. A NULL or empty argument yields the terminator, which leaves the text
        // untrimmed.
        const char c = TextArgument(characters).empty() ? '\0' : TextArgument(characters).front();
        if (c != '\0') {
            // The three trim codes share this function, so the side is read from the node;
            // ocTrimBoth takes the default branch.
            switch (node.Code) {
                case ocTrimLeading: TrimCharacterLeft(node.Chars(), c); break;
                case ocTrimTrailing: TrimCharacterRight(node.Chars(), c); break;
                default: TrimCharacter(node.Chars(), c); break;
            }
        }
    }
    // A subject made up of nothing but the trimmed character ends up empty here and becomes NULL.
    FinishTextResult(node);
}

// Counts the bytes of the text, so a character stored in several bytes counts several times. A
// NULL or missing argument gives 0, not NULL.
void Length(TCall& call) {
    const TExpToken* subject = call.Evaluate(0);
    call.Node.IsNull = 0;
    WriteInteger(call.Node, int64_t(TextArgument(subject).size()));
}

void LeftOrRight(TCall& call, bool left) {
    const TExpToken* source = call.Evaluate(0);
    const TExpToken* count = call.Evaluate(1);
    TExpToken& node = call.Node;
    if (source == nullptr) return MakeNull(node);
    const TerminatedText text(*source);
    // Sized by what the result can hold, not by the count asked for.
    const int32_t n = int32_t(std::min<int64_t>(std::max(IntegerArgument(count), 0), int64_t(text.size())));
    if (!SizeTextResult(node, n)) return MakeNull(node);
    if (left)
        BufferLeft(text.c_str(), n, node.Chars());
    else
        BufferRight(text.c_str(), n, node.Chars());
    FinishTextResult(node);
}

// The room is reckoned from the argument's declared size, so the buffer may be larger than the
// text written. 'ab' in a column of DataSize 11, repeated 3 times, reserves 3 * 10 = 30 characters
// and fills 6.
void Repeat(TCall& call) {
    const TExpToken* source = call.Evaluate(0);
    const TExpToken* count = call.Evaluate(1);
    TExpToken& node = call.Node;
    if (source == nullptr) return MakeNull(node);
    const TerminatedText text(*source);
    const int64_t n = std::max(IntegerArgument(count), 0);
    // Room for n copies at the declared size, in 64 bits; never less than the copies themselves.
    const int64_t declared = std::max<int64_t>(int64_t(source->DataSize) - 1, 0);
    // Both factors are below 2 to the power 31, so the 64-bit product cannot overflow. A product
    // too large for a node is refused by SizeTextResult and the result is NULL.
    const int64_t length = n * std::max<int64_t>(declared, int64_t(text.size()));
    if (!SizeTextResult(node, length)) return MakeNull(node);
    BufferRepeat(text.c_str(), int32_t(n), node.Chars());
    FinishTextResult(node);
}

// Sizes the node here and leaves the joining to the operator that `+` uses. A missing argument
// gives NULL, a NULL one does not.
void Concat(TCall& call) {
    const TExpToken* first = call.Evaluate(0);
    const TExpToken* second = call.Evaluate(1);
    TExpToken& node = call.Node;
    if (first == nullptr || second == nullptr) return MakeNull(node);
    // Each DataSize includes a terminator and the result needs one: 11 and 21 give 31 bytes, 30
    // characters and the terminator. SizeTextResult adds the terminator itself, hence the `size -
    // 1` passed to it.
    const int64_t size = int64_t(first->DataSize) + int64_t(second->DataSize) - 1;
    if (!SizeTextResult(node, size - 1)) return MakeNull(node);
    node.Scale = 0;
    node.IsNull = 0;
    EvaluateBinaryOperator(ocAdd, *first, *second, node, call.LocaleId);
    // Cleared once more after the operator, so that whatever it decides about a NULL operand, the
    // concatenation does not come out NULL.
    node.IsNull = 0;
}

// ---- Numbers ----

// The size of a fixed-size value of the integer types.
int32_t IntegerValueSize(uint8_t type) {
    // A type that is not one of the integers gives 0, which makes CopyIntegerValue copy nothing.
    switch (type) {
        case dtSmallInt:
        case dtWord: return 2;
        case dtInteger: return 4;
        case dtLargeInt: return 8;
        default: return 0;
    }
}

// Copies the raw bytes without conversion, so the node must have the same integer type as the
// source. A source buffer shorter than its type is not read.
void CopyIntegerValue(const TExpToken& source, TExpToken& node) {
    const int32_t size = IntegerValueSize(source.DataType);
    EnsureRoom(node, size);
    if (size > 0 && source.BufferSize >= size) std::memcpy(node.Value, source.Value, size_t(size));
}

// The switch goes by the argument's type and writes the result in that same type, which the node
// must therefore have.
void Absolute(TCall& call) {
    const TExpToken* x = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (IsNullArgument(x)) return MakeNull(node);
    switch (x->DataType) {
        case dtSmallInt: {
            const int16_t v = Read<int16_t>(*x);
            // The negation runs in unsigned arithmetic, where wrapping is defined; negating the
            // smallest signed value directly would overflow. -5 becomes 5, and the smallest value
            // of each width maps to itself, as it has no positive counterpart.
            Write<int16_t>(node, v < 0 ? int16_t(uint16_t(0u - uint16_t(v))) : v);  // -32768 stays
            break;
        }
        case dtInteger: {
            const int32_t v = Read<int32_t>(*x);
            Write<int32_t>(node, v < 0 ? int32_t(0u - uint32_t(v)) : v);
            break;
        }
        case dtLargeInt: {
            const int64_t v = Read<int64_t>(*x);
            Write<int64_t>(node, v < 0 ? int64_t(0u - uint64_t(v)) : v);
            break;
        }
        // Words are unsigned, so their bytes are already the absolute value.
        case dtWord: CopyIntegerValue(*x, node); break;
        case dtFloat: Write<double>(node, std::fabs(Read<double>(*x))); break;
        case dtBCD: {
            const TCurrency v = ReadCurrency(*x);
            // The amount is negated as a 64-bit currency count and written at the argument's
            // scale.
            WriteCurrency(node, v < 0 ? int64_t(0u - uint64_t(v)) : v, x->Scale);
            break;
        }
        default: break;
    }
}

// ROUND and TRUNCATE: integers stay, floats and decimals at n decimals.
void RoundOrTruncate(TCall& call, bool round) {
    // The digit count is evaluated after the NULL test, so a NULL value skips that argument
    // entirely. A missing digit count means 0 decimals.
    const TExpToken* x = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (IsNullArgument(x)) return MakeNull(node);
    const TExpToken* digits = call.Evaluate(1);
    const uint8_t n = uint8_t(uint32_t(IntegerArgument(digits)) & 0xFF);
    switch (x->DataType) {
        case dtSmallInt:
        case dtInteger:
        case dtWord:
        case dtLargeInt: CopyIntegerValue(*x, node); break;
        case dtFloat: {
            // The rounding is done in long double and narrowed once at the end.
            const Extended v = Read<double>(*x);
            Write<double>(node, CheckedDouble(round ? RoundFloat(n, v) : TruncateFloat(n, v)));
            break;
        }
        case dtBCD: {
            TCurrency v;
            try {
                v = round ? RoundCurrency(n, ReadCurrency(*x)) : TruncateCurrency(n, ReadCurrency(*x));
            } catch (const platform::EConvertError&) {
                // The conversion error is exchanged for a maths fault, so decimals report overflow
                // with the same exception type as the float functions.
                throw EMathError(TMathFault::Overflow);  // rounded beyond the currency range
            }
            WriteCurrency(node, v, x->Scale);
            break;
        }
        default: break;
    }
}

void Remainder(TCall& call) {
    const TExpToken* a = call.Evaluate(0);
    const TExpToken* b = call.Evaluate(1);
    // A missing operand is answered here, but a NULL one is passed on: the operator decides what a
    // NULL means for MOD.
    if (a == nullptr || b == nullptr) return MakeNull(call.Node);
    EvaluateBinaryOperator(ocMod, *a, *b, call.Node, call.LocaleId);
}

// CEILING and FLOOR in 64 bits; a value beyond the int64 range is NULL.
void CeilingOrFloor(TCall& call, bool ceiling) {
    const TExpToken* x = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (IsNullArgument(x)) return MakeNull(node);
    const Extended v = FloatArgument(x);
    // Both round by direction, not by magnitude: for -2.5 CEILING gives -2 and FLOOR gives -3.
    const Extended integral = ceiling ? std::ceil(v) : std::floor(v);
    // Tested before the cast, because converting a floating value outside the int64 range is
    // undefined.
    if (!FitsInt64(integral)) return MakeNull(node);
    WriteInteger(node, int64_t(integral));
}

void Sign(TCall& call) {
    const TExpToken* x = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (IsNullArgument(x)) return MakeNull(node);
    const Extended v = FloatArgument(x);
    // Zero falls through both comparisons and gives 0, as does a NaN, which is neither above nor
    // below 0.
    WriteInteger(node, v > 0 ? 1 : (v < 0 ? -1 : 0));
}

// RAND draws from the C library's process-wide generator, which the engine
// seeds from the clock when it is activated (its read locks draw from it too).
double RandomFloat() { return double(std::rand()) / (double(RAND_MAX) + 1.0); }

// 0 .. range - 1; 0 for a range of 0 or below.
int32_t RandomInteger(int32_t range) {
    // RandomFloat divides by RAND_MAX plus 1, so it stays below 1 and the product stays below the
    // range: for 10 the truncated results run from 0 to 9.
    if (range <= 0) return 0;
    return int32_t(RandomFloat() * range);
}

// Without an argument, or with a NULL one, the result is a fraction from 0 up to but not including
// 1. With a range it is a whole number. Both are stored as a double, so the result type does not
// depend on the argument.
void RandomDraw(TCall& call) {
    const TExpToken* range = call.Evaluate(0);
    TExpToken& node = call.Node;
    node.IsNull = 0;
    if (IsNullArgument(range))
        Write<double>(node, RandomFloat());
    else
        Write<double>(node, double(RandomInteger(IntegerArgument(range))));
}

// What a float function does when its computation fails.
enum class TOnFault : uint8_t { MakeNull, Raise };

void StoreFloatResult(TExpToken& node, Extended value, TOnFault onFault) {
    // The magnitude is tested as well as finiteness because a long double can hold more than a
    // double: where it is wider, EXP(800), about 2.7e347, is finite but fits no double, and must
    // become NULL before the narrowing below.
    if (onFault == TOnFault::MakeNull &&
        (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<double>::max()))
        return MakeNull(node);
    Write<double>(node, CheckedDouble(value));
}

// x to the power y: by repeated squaring for integral exponents, else through
// the logarithm. Failures raise EMathError.
Extended Power(Extended x, Extended y) {
    // Whole exponents avoid the logarithm, which also lets negative bases through: -2 to the power
    // 3 is computed here. The bound keeps the loop to at most 31 rounds.
    if (y == std::trunc(y) && std::fabs(y) <= 2147483647.0L) {
        uint64_t n = uint64_t(std::fabs(y));
        Extended result = 1;
        Extended base = x;
        // Each round uses up one bit of n. For 3 to the power 5 (binary 101) the result becomes 3,
        // the base goes to 9 and then 81, and the last bit gives 3 * 81 = 243. An exponent of 0
        // skips the loop and gives 1, for a base of 0 too.
        while (n != 0) {
            if ((n & 1) != 0) result *= base;
            n >>= 1;
            // The base is not squared after the last bit, since a square nobody uses could become
            // infinite and be reported as an overflow of a result that fits.
            if (n != 0) base *= base;
            if (std::isinf(result) || std::isinf(base)) throw EMathError(TMathFault::Overflow);
        }
        if (y < 0) {
            // A negative exponent takes the reciprocal, as in 2 to the power -3 = 1 / 8. The
            // product is 0 for a base of 0, or when it has shrunk below what a long double holds.
            if (result == 0) throw EMathError(TMathFault::DivisionByZero);
            result = 1 / result;
        }
        return result;
    }
    // Zero is answered before the logarithm below, which would be minus infinity.
    if (x == 0) return 0;
    if (x < 0) throw EMathError(TMathFault::InvalidOperation);  // a fractional power of a negative number
    return std::exp(y * std::log(x));
}

// The first argument decides about NULL before anything is computed. Each case then picks how a
// failed computation ends: MakeNull for the inverse sine and cosine, COT, EXP and the logarithms,
// Raise for the others.
void FloatFunction(TCall& call) {
    TExpToken& node = call.Node;
    const TExpToken* x = call.Evaluate(0);
    if (IsNullArgument(x)) return MakeNull(node);
    const Extended v = FloatArgument(x);
    switch (node.Code) {
        // Outside -1 .. 1 the library returns NaN, which StoreFloatResult turns into NULL; the
        // same holds for ASIN.
        case ocACos: return StoreFloatResult(node, std::acos(v), TOnFault::MakeNull);
        case ocASin: return StoreFloatResult(node, std::asin(v), TOnFault::MakeNull);
        case ocATan: return StoreFloatResult(node, std::atan(v), TOnFault::Raise);
        case ocATan2: {
            const Extended second = FloatArgument(call.Evaluate(1));
            return StoreFloatResult(node, std::atan2(v, second), TOnFault::Raise);
        }
        case ocCos: return StoreFloatResult(node, std::cos(v), TOnFault::Raise);
        case ocCot: {
            const Extended tangent = std::tan(v);
            // COT(0) ends here, ahead of the division.
            if (tangent == 0) return MakeNull(node);
            return StoreFloatResult(node, 1 / tangent, TOnFault::MakeNull);
        }
        case ocDegrees: return StoreFloatResult(node, v * 57.29577951308232L, TOnFault::Raise);
        case ocExp: return StoreFloatResult(node, std::exp(v), TOnFault::MakeNull);
        case ocLog:
            // Zero and negative values are answered before the logarithm is taken; LOG10 does the
            // same.
            if (v <= 0) return MakeNull(node);
            return StoreFloatResult(node, std::log(v), TOnFault::MakeNull);
        case ocLog10:
            if (v <= 0) return MakeNull(node);
            return StoreFloatResult(node, std::log10(v), TOnFault::MakeNull);
        case ocPower: {
            const Extended y = FloatArgument(call.Evaluate(1));
            return StoreFloatResult(node, Power(v, y), TOnFault::Raise);
        }
        case ocRadians: return StoreFloatResult(node, v * 0.017453292519943295L, TOnFault::Raise);
        case ocSin: return StoreFloatResult(node, std::sin(v), TOnFault::Raise);
        case ocSqrt:
            // Thrown here so that the fault is named as an invalid operation, before a NaN can
            // arise.
            if (v < 0) throw EMathError(TMathFault::InvalidOperation);
            return StoreFloatResult(node, std::sqrt(v), TOnFault::Raise);
        case ocTan: return StoreFloatResult(node, std::tan(v), TOnFault::Raise);
        default: break;
    }
}

// ---- Dates and times ----

// YEARSFROMMSECS .. MSECSFROMMSECS of a millisecond count.
void MsecsPart(TCall& call) {
    const TExpToken* x = call.Evaluate(0);
    TExpToken& node = call.Node;
    if (IsNullArgument(x)) return MakeNull(node);
    // A fraction of a millisecond is cut toward zero. A count of 90061001 holds 1 day, 1 hour, 1
    // minute, 1 second and 1 millisecond, so each of those five functions gives 1 and
    // YEARSFROMMSECS gives 0.
    const Extended count = std::trunc(FloatArgument(x));
    if (!FitsInt64(count)) return MakeNull(node);
    const int64_t msecs = int64_t(count);
    int64_t part = 0;
    switch (node.Code) {
        case ocYearsFromMSecs: part = YearsFromMsecs(msecs); break;
        case ocDaysFromMSecs: part = DaysFromMsecs(msecs); break;
        case ocHoursFromMSecs: part = HoursFromMsecs(msecs); break;
        case ocMinsFromMSecs: part = MinutesFromMsecs(msecs); break;
        case ocSecsFromMSecs: part = SecondsFromMsecs(msecs); break;
        // Takes ocMSecsFromMSecs. A new code routed to MsecsPart needs its own case above, or it
        // would land here silently.
        default: part = MsecsFromMsecs(msecs); break;
    }
    WriteInteger(node, part);
}

void CurrentClock(TCall& call) {
    TExpToken& node = call.Node;
    // One reading of the clock supplies both day and time, so a timestamp cannot combine the day
    // before midnight with a time after it.
    const platform::TTimeStamp now = platform::DateTimeToTimeStamp(platform::Now());
    node.IsNull = 0;
    switch (node.Code) {
        // A date is stored as a day number, a time as milliseconds since midnight and a timestamp
        // as a double of milliseconds, the same forms SplitDateTime reads.
        case ocCurrentDate: Write<int32_t>(node, now.Date); break;
        case ocCurrentTime: Write<int32_t>(node, now.Time); break;
        default: Write<double>(node, platform::TimeStampToMSecs(now)); break;
    }
}

void CurrentGuid(TCall& call) {
    TExpToken& node = call.Node;
    const std::string guid = NewGuidText();
    node.IsNull = 0;
    if (!SizeTextResult(node, int64_t(guid.size()))) return MakeNull(node);
    // The extra byte copies the terminator, for which SizeTextResult has reserved room.
    std::memcpy(node.Chars(), guid.c_str(), guid.size() + 1);
}

// ---- Full text and tables ----

// The cursor behind a column or table reference: the reference itself when it
// is a cursor, the source table's cursor when it is a source table of a query.
void* CursorOf(void* reference, bool sourceTablesOnly) {
    if (reference == nullptr) return nullptr;
    TExpressionCursorLink& link = GetExpressionCursorLink();
    switch (link.KindOfReference(reference)) {
        // With `sourceTablesOnly` a direct cursor reference is refused. LastAutoIncrement asks for
        // this and then answers 0.
        case TReferenceKind::Cursor: return sourceTablesOnly ? nullptr : reference;
        case TReferenceKind::SourceTable: return link.SourceTableCursor(reference);
        default: return nullptr;
    }
}

// Argument 0 is the search text and argument 1 the column. The column must carry a reference to a
// cursor or source table, since the search runs through that cursor; otherwise the answer is 0 or
// false, not NULL.
void TextSearch(TCall& call, bool occurrences) {
    const TExpToken* words = call.Evaluate(0);
    const TExpToken* column = call.Evaluate(1);
    TExpToken& node = call.Node;
    node.IsNull = 0;
    void* cursor = column != nullptr ? CursorOf(column->Reference, false) : nullptr;
    if (cursor == nullptr || words == nullptr) {
        if (occurrences)
            WriteInteger(node, 0);
        else
            WriteBoolean(node, false);
        return;
    }
    const TerminatedText wordsText(*words);
    TExpressionCursorLink& link = GetExpressionCursorLink();
    if (occurrences) {
        // Counting works on the text up to its terminator, while the search below passes the value
        // at its stored size.
        const TerminatedText text(*column);
        WriteInteger(node, link.TextOccurs(cursor, column->ColumnNumber, column->Name, text.c_str(),
                                           int32_t(text.size()), wordsText.c_str(), int32_t(wordsText.size())));
        return;
    }
    // The column's whole value as the reader sized it, never beyond its buffer.
    const int32_t length = std::clamp(column->DataSize - 1, 0, column->BufferSize);
    const char* text = column->BufferSize > 0 ? column->Chars() : "";
    WriteBoolean(node, link.TextSearch(cursor, column->ColumnNumber, column->Name, text, length,
                                       wordsText.c_str(), int32_t(wordsText.size())));
}

// Evaluates no argument: the table comes from the function node's own Reference. Without a usable
// cursor the result is 0.
void LastAutoIncrement(TCall& call) {
    TExpToken& node = call.Node;
    node.IsNull = 0;
    void* cursor = CursorOf(node.Reference, true);
    WriteInteger(node, cursor != nullptr ? GetExpressionCursorLink().GetLastAutoIncValue(cursor) : 0);
}

// ---- EXTRACT ----

// A date or time split out of a date, time or timestamp value.
struct TDateTimeParts {
    // Tells a pure time from a date: when it is false, DatePart answers 0 for year, month, day,
    // week and the day-of counts.
    bool HasDate = false;
    bool HasTime = false;
    int32_t DayNumber = 0;
    int32_t Msecs = 0;  // since midnight
};

// False when the value holds no day of the calendar.
bool SplitDateTime(const TExpToken& source, TDateTimeParts& parts) {
    // The stored type decides which parts exist. A plain date leaves Msecs at 0, so its hour,
    // minute and second read as 0.
    switch (source.DataType) {
        case dtDate:
            parts.HasDate = true;
            parts.DayNumber = Read<int32_t>(source);
            break;
        case dtTime: {
            // A time pushed past midnight by arithmetic reads as the time of day it reaches.
            const int64_t msecs = Read<int32_t>(source);
            parts.HasTime = true;
            // The second modulo brings negative remainders back into the day: -1000 becomes
            // 86399000, which is 23:59:59, and 90000000 becomes 3600000, which is 01:00.
            parts.Msecs = int32_t(((msecs % MSecsPerDay) + MSecsPerDay) % MSecsPerDay);
            break;
        }
        case dtTimestamp: {
            // Rounded to whole milliseconds before the split so that day and time agree:
            // 86399999.7 becomes day 1 at midnight, not day 0 with a time of a full 24 hours.
            const Extended msecs = std::nearbyint(Extended(Read<double>(source)));
            const Extended day = std::floor(msecs / MSecsPerDay);
            // Written as a negated range test so that a NaN, which fails both comparisons, is
            // refused too, and done before the casts to int32.
            if (!(day >= platform::MinDayNumber && day <= platform::MaxDayNumber)) return false;
            parts.HasDate = parts.HasTime = true;
            parts.DayNumber = int32_t(day);
            parts.Msecs = int32_t(msecs - day * MSecsPerDay);
            break;
        }
        default: return false;
    }
    // Checks plain dates; a timestamp has already passed the same bounds, and a pure time has no
    // day to check.
    if (parts.HasDate && (parts.DayNumber < platform::MinDayNumber || parts.DayNumber > platform::MaxDayNumber))
        return false;
    return true;
}

int32_t DatePart(uint8_t code, const TDateTimeParts& parts) {
    // Day numbers and date-times count from different days; DateDelta shifts one to the other for
    // the routines of dates.h.
    const TDateTime date = TDateTime(parts.DayNumber) - DateDelta;
    switch (code) {
        case ocExtractWeek: return parts.HasDate ? ISOWeekNumber(date) : 0;
        case ocExtractDayOfWeek: return parts.HasDate ? DayOfWeekMondayFirst(date) : 0;
        case ocExtractDayOfYear: return parts.HasDate ? DayOfYear(date) : 0;
        case ocExtractYear:
        case ocExtractMonth:
        case ocExtractDay: {
            int year = 0, month = 0, day = 0;
            if (parts.HasDate) platform::TryDecodeDayNumber(parts.DayNumber, year, month, day);
            return code == ocExtractYear ? year : (code == ocExtractMonth ? month : day);
        }
        // For 50645123 milliseconds, which is 14:04:05.123, the four cases give 14, 844 % 60 = 4,
        // 50645 % 60 = 5 and 123.
        case ocExtractHour: return parts.Msecs / 3600000;
        case ocExtractMinute: return parts.Msecs / 60000 % 60;
        case ocExtractSecond: return parts.Msecs / 1000 % 60;
        case ocExtractMSecond: return parts.Msecs % 1000;
        default: return 0;
    }
}

}  // namespace

// Expects `source` to be evaluated already. A NULL source, a type without date or time, and a day
// outside the calendar all give NULL.
void EvaluateDatePart(const TExpToken& source, TExpToken& node) {
    if (source.IsNull) return MakeNull(node);
    TDateTimeParts parts;
    if (!SplitDateTime(source, parts)) return MakeNull(node);
    Write<int32_t>(node, DatePart(node.Code, parts));
}

// Bundles the call and dispatches on the node's code. Several targets switch on the code a second
// time (Trim, FloatFunction, MsecsPart, CurrentClock, DatePart), so a new code in one of those
// groups has to be added in both places; in FloatFunction a code missing from the inner switch
// would leave the node unwritten.
void EvaluateBuiltInFunction(TExpToken& node, TArgumentEvaluator& evaluator, uint32_t localeId) {
    TCall call{node, evaluator, localeId};
    switch (node.Code) {
        case ocUpper: CaseMap(call, true); break;
        case ocLower: CaseMap(call, false); break;
        case ocSubstring: Substring(call); break;
        case ocReplace: Replace(call); break;
        case ocPosition: PositionOrOccurrences(call, false); break;
        case ocOccurs: PositionOrOccurrences(call, true); break;
        case ocTrimLeading:
        case ocTrimTrailing:
        case ocTrimBoth: Trim(call); break;
        case ocLength: Length(call); break;
        case ocLeft: LeftOrRight(call, true); break;
        case ocRight: LeftOrRight(call, false); break;
        case ocRepeat: Repeat(call); break;
        case ocConcat: Concat(call); break;
        case ocExtractYear:
        case ocExtractMonth:
        case ocExtractWeek:
        case ocExtractDay:
        case ocExtractDayOfWeek:
        case ocExtractDayOfYear:
        case ocExtractHour:
        case ocExtractMinute:
        case ocExtractSecond:
        case ocExtractMSecond: {
            const TExpToken* source = call.Evaluate(0);
            // Leaves without the boolean step at the end, which has nothing to do for a NULL node.
            if (source == nullptr) return MakeNull(node);
            EvaluateDatePart(*source, node);
            break;
        }
        case ocYearsFromMSecs:
        case ocDaysFromMSecs:
        case ocHoursFromMSecs:
        case ocMinsFromMSecs:
        case ocSecsFromMSecs:
        case ocMSecsFromMSecs: MsecsPart(call); break;
        case ocAbs: Absolute(call); break;
        case ocRound: RoundOrTruncate(call, true); break;
        case ocTruncate: RoundOrTruncate(call, false); break;
        case ocMod: Remainder(call); break;
        case ocCeiling: CeilingOrFloor(call, true); break;
        case ocFloor: CeilingOrFloor(call, false); break;
        case ocSign: Sign(call); break;
        case ocPi:
            node.IsNull = 0;
            Write<double>(node, 3.141592653589793);
            break;
        case ocRand: RandomDraw(call); break;
        case ocACos:
        case ocASin:
        case ocATan:
        case ocATan2:
        case ocCos:
        case ocCot:
        case ocDegrees:
        case ocExp:
        case ocLog:
        case ocLog10:
        case ocPower:
        case ocRadians:
        case ocSin:
        case ocSqrt:
        case ocTan: FloatFunction(call); break;
        case ocCurrentDate:
        case ocCurrentTime:
        case ocCurrentTimestamp: CurrentClock(call); break;
        case ocCurrentGuid: CurrentGuid(call); break;
        case ocTextSearch: TextSearch(call, false); break;
        case ocTextOccurs: TextSearch(call, true); break;
        case ocLastAutoInc:
        case ocIdentCurrent: LastAutoIncrement(call); break;
        default: break;
    }
    // Applied once after the switch, so whichever function produced a boolean, it is stored in the
    // form NormalizeBoolean gives.
    if (node.DataType == dtBoolean && !node.IsNull)
        Write<int16_t>(node, NormalizeBoolean(Read<int16_t>(node)));
}

}  // namespace varnok4
