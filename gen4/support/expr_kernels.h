// Operator kernels of the expression language.
//
// A kernel computes one operator over operand nodes whose values the evaluator
// has already computed, and writes the value into the result node in the form
// of the result's type (set beforehand by the type verifier). The kernels fix
// the engine's two-valued NULL semantics:
//
//   * comparisons never give NULL: NULL = NULL is TRUE, NULL = 1 is FALSE,
//     NULL >= NULL is TRUE, 1 > NULL is FALSE;
//   * a NULL string is the empty text: ordering comparisons of two texts and
//     the joining of two texts by + do not look at the NULL flags, so
//     'ab' + NULL-text is 'ab' and NULL-text < 'a' is TRUE;
//   * every other arithmetic result with a NULL operand is NULL (its value
//     bytes zero-filled), and so is a division or remainder by zero.
//
// Integer arithmetic wraps (32 bits, 64 when a largeint takes part); decimal
// (BCD) arithmetic runs on currencies (value x 10,000 in an int64) and writes
// the result back at the scale of a BCD operand; floats run in extended
// precision and are stored as doubles. A float operation that yields no number
// or overflows a double, and a currency result beyond the int64 range, raise
// `EMathError` (gen4/support/expr_errors.h); nothing here raises an engine error.
//
// Booleans are written as -1 (TRUE) and 0, and every kernel whose result node
// is of type boolean ends by normalising it (`NormalizeBoolean`): 0 or 1.
//
// The kernels keep no state and write only the result node.
#pragma once

#include <cstdint>

#include "gen4/support/expr_tree.h"
#include "gen4/support/field_types.h"

namespace varnok4 {

// ---- Reading numeric value buffers ----

// The value of a numeric buffer as an extended float: smallint, integer,
// largeint, word, float; a BCD as its currency / 10,000; any other type 0.
long double ReadFloatValue(uint8_t dataType, const void* value);
// The value of an integer buffer as an int32: smallint, integer, word, and the
// low 32 bits of a largeint; any other type (float and BCD included) 0.
int32_t ReadIntegerValue(uint8_t dataType, const void* value);

// ---- Kernels ----

// ocNot, ocNegate, ocUnaryPlus; any other code writes nothing.
void EvaluateUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result);

// The comparisons, ocAnd, ocOr, ocAdd, ocSubtract, ocMultiply, ocDivide and ocMod
// over every pair of operand types; any other code writes nothing. `localeId`
// is the collation of text comparisons (0 = byte order). For + of two texts the
// result's DataSize must already hold both texts (the evaluator sets it); a
// result too small for them is grown.
void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right,
                            TExpToken& result, uint32_t localeId);

// = and <> of a prepared compare node with a string or BLOB left operand:
// `partialLength` > 0 compares only that many leading characters of each text;
// `caseInsensitive` ignores case.
void EvaluateCompareOperator(uint8_t code, int32_t partialLength, bool caseInsensitive,
                             const TExpToken& left, const TExpToken& right, TExpToken& result,
                             uint32_t localeId);

// ---- Converting a constant to another numeric or temporal type ----

// How a value written by `CoerceNumericValue` stands to the original. A
// comparison with a constant that was folded into the type of its other
// operand decides from this whether the folded value may stand in for the
// original:
//   Exact       - the written value means the original (or nothing was written);
//   Below       - the original lies inside the target's range, the written value
//                 is the next representable value below it (a fraction was cut off);
//   Above       - the same, the written value is the next one above it (a negative
//                 fraction cut toward zero);
//   BelowRange  - the original lies below every value of the target type;
//   AboveRange  - the original lies above every value of the target type.
// Between the original and a Below or Above value no value of the target type
// lies, so "X < original" is "X <= written" for Below and "X < written" for Above.
enum class TCoercionExactness : uint8_t { Exact, Below, Above, BelowRange, AboveRange };

// Converts the value in `value` (of type `fromType`) to `toType`, writing the
// target's binary form to `resultValue` (room for at least 34 bytes). `scale`
// is the decimals of a BCD target. `overflow` is set false first and true when
// the value had to be clamped into the target's range. Returns false, writing
// nothing, for a pair of types it does not convert.
bool CoerceNumericValue(uint8_t fromType, const void* value, uint8_t toType, bool& overflow,
                        void* resultValue, uint8_t scale, TCoercionExactness& exactness);
bool CoerceNumericValue(uint8_t fromType, const void* value, uint8_t toType, bool& overflow,
                        void* resultValue, uint8_t scale);

}  // namespace varnok4
