// Typing rules of the operators: which operands each accepts and what its
// result is.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "gen3/support/expr_operators.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

// Decides which operand types each operator takes and what type, subtype, size and scale its
// result has. UnaryOperandAllowed and BinaryOperandsAllowed are the gate. The result functions
// refuse nothing and fall back to dtNull or subNone for pairs they do not know, so the gate has to
// be asked separately. SetBinaryResultType combines type and subtype and then sizes the node,
// which the evaluation relies on when it writes a value. The rules depend on operand order: the
// NULL type is accepted on the right of many operators, but no binary operator accepts it on the
// left.
bool IsIntegerType(uint8_t type) {
    return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

bool IsNumericType(uint8_t type) { return IsIntegerType(type) || type == dtFloat || type == dtBCD; }

bool IsTemporalType(uint8_t type) { return type == dtDate || type == dtTime || type == dtTimestamp; }

// Takes a BLOB of any subtype. Where only memo BLOBs may pass, IsStringLike is the test to use.
bool IsTextType(uint8_t type) { return type == dtString || type == dtBlob; }

namespace {

// Relies on the compare codes lying in one unbroken range from ocEqual to ocLessEqual.
bool IsCompare(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

// A string or a memo BLOB: what takes part in text compares and joins.
bool IsStringLike(uint8_t type, uint8_t subtype) {
    return type == dtString || (type == dtBlob && subtype == subMemo);
}

// The right operand types a string-like left operand accepts, and those of
// another BLOB (only the NULL type).
bool TextRightAllowed(uint8_t leftType, uint8_t leftSubtype, uint8_t rightType, uint8_t rightSubtype) {
    if (IsStringLike(leftType, leftSubtype)) return rightType == dtNull || IsStringLike(rightType, rightSubtype);
    return rightType == dtNull;  // a BLOB of another kind
}

// The wider type wins: float, then BCD, then largeint. Everything else becomes dtInteger, so
// smallint with word gives dtInteger. Both types must already be known to be numeric, because
// another type would also end as dtInteger.
uint8_t NumericRule(uint8_t left, uint8_t right) {
    if (left == dtFloat || right == dtFloat) return dtFloat;
    if (left == dtBCD || right == dtBCD) return dtBCD;
    if (left == dtLargeInt || right == dtLargeInt) return dtLargeInt;
    return dtInteger;
}

// Accepts more than the ordering rule: booleans and byte arrays can be equal or unequal but have
// no order. Dates and timestamps mix, while a time matches only a time or the NULL type.
bool EqualityAllowed(uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    if (lt == dtString || lt == dtBlob) return TextRightAllowed(lt, ls, rt, rs);
    if (rt == dtNull) return lt == dtDate || lt == dtTimestamp || lt == dtBoolean || IsNumericType(lt) ||
                             lt == dtBytes || lt == dtTime;
    if (lt == dtDate || lt == dtTimestamp) return rt == dtDate || rt == dtTimestamp;
    if (lt == dtBoolean) return rt == dtBoolean;
    if (IsNumericType(lt)) return IsNumericType(rt);
    if (lt == dtBytes) return rt == dtBytes;
    if (lt == dtTime) return rt == dtTime;
    return false;
}

bool OrderingAllowed(uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    if (lt == dtString || lt == dtBlob) return TextRightAllowed(lt, ls, rt, rs);
    if (lt == dtDate || lt == dtTimestamp) return rt == dtNull || rt == dtDate || rt == dtTimestamp;
    if (IsNumericType(lt)) return rt == dtNull || IsNumericType(rt);
    if (lt == dtTime) return rt == dtNull || rt == dtTime;
    return false;
}

// An integer may stand on either side of a date, time or timestamp, so 3 + date works like date +
// 3. Float and BCD cannot move a temporal value, and two temporal values cannot be added.
bool AddAllowed(uint8_t lt, uint8_t ls, uint8_t rt, uint8_t rs) {
    if (lt == dtString || lt == dtBlob) return TextRightAllowed(lt, ls, rt, rs);
    if (rt == dtNull) return IsTemporalType(lt) || IsNumericType(lt);
    if (IsTemporalType(lt)) return IsIntegerType(rt);
    if (IsIntegerType(lt)) return IsNumericType(rt) || IsTemporalType(rt);
    if (lt == dtFloat || lt == dtBCD) return IsNumericType(rt);
    return false;
}

// Unlike addition this is one-sided: date - 3 is accepted and 3 - date is not. A timestamp accepts
// a date or time on its right, but neither of those accepts a timestamp.
bool SubtractAllowed(uint8_t lt, uint8_t rt) {
    if (rt == dtNull) return lt == dtDate || lt == dtTime || lt == dtTimestamp || IsNumericType(lt);
    switch (lt) {
    case dtDate: return rt == dtDate || IsIntegerType(rt);
    case dtTime: return rt == dtTime || IsIntegerType(rt);
    case dtTimestamp: return IsTemporalType(rt) || IsIntegerType(rt);
    default: return IsNumericType(lt) && IsNumericType(rt);
    }
}

uint8_t AddResultType(uint8_t lt, uint8_t rt) {
    if (lt == dtString && rt == dtString) return dtString;
    if ((lt == dtString && rt == dtBlob) || (lt == dtBlob && (rt == dtString || rt == dtBlob))) return dtBlob;
    // The moved value keeps its own type, whichever side it stands on.
    if (IsTemporalType(lt) && IsIntegerType(rt)) return lt;
    if (IsIntegerType(lt) && IsTemporalType(rt)) return rt;
    if (IsNumericType(lt) && IsNumericType(rt)) return NumericRule(lt, rt);
    return dtNull;
}

uint8_t SubtractResultType(uint8_t lt, uint8_t rt) {
    if (lt == dtDate && rt == dtDate) return dtInteger;
    if (lt == dtTime && rt == dtTime) return dtInteger;
    if (lt == dtTimestamp && rt == dtDate) return dtInteger;
    if (lt == dtTimestamp && rt == dtTime) return dtInteger;
    // Milliseconds between timestamps soon outgrow 32 bits: 30 days are 2,592,000,000, above the
    // int32 limit of 2,147,483,647. The other differences are days, or milliseconds within a day.
    if (lt == dtTimestamp && rt == dtTimestamp) return dtFloat;
    if (IsTemporalType(lt) && IsIntegerType(rt)) return lt;
    if (IsNumericType(lt) && IsNumericType(rt)) return NumericRule(lt, rt);
    return dtNull;
}

}  // namespace

bool UnaryOperandAllowed(uint8_t code, uint8_t operandType) {
    switch (code) {
    case ocNot: return operandType == dtBoolean;
    case ocNegate:
    case ocUnaryPlus:
        switch (operandType) {
        case dtNull:
        case dtDate:
        case dtSmallInt:
        case dtInteger:
        case dtFloat:
        case dtBCD:
        case dtTime:
        case dtTimestamp:
        case dtLargeInt: return true;
        // An unsigned 16-bit value has no negative in its own type, and unary operators keep the
        // operand's type.
        case dtWord: return code == ocUnaryPlus;
        default: return false;
        }
    default: return false;
    }
}

uint8_t UnaryResultType(uint8_t code, uint8_t operandType) { return code == ocNot ? uint8_t(dtBoolean) : operandType; }

uint8_t UnaryResultSubtype(uint8_t code, uint8_t /*operandType*/, uint8_t operandSubtype) {
    return code == ocNot ? uint8_t(subNone) : operandSubtype;
}

bool BinaryOperandsAllowed(uint8_t code, uint8_t leftType, uint8_t leftSubtype, uint8_t rightType,
                           uint8_t rightSubtype) {
    switch (code) {
    case ocEqual:
    case ocNotEqual: return EqualityAllowed(leftType, leftSubtype, rightType, rightSubtype);
    case ocGreater:
    case ocLess:
    case ocGreaterEqual:
    case ocLessEqual: return OrderingAllowed(leftType, leftSubtype, rightType, rightSubtype);
    case ocAnd:
    // The NULL type may stand only on the right; the left operand must be a real boolean.
    case ocOr: return leftType == dtBoolean && (rightType == dtNull || rightType == dtBoolean);
    case ocAdd: return AddAllowed(leftType, leftSubtype, rightType, rightSubtype);
    case ocSubtract: return SubtractAllowed(leftType, rightType);
    case ocMultiply:
    case ocDivide: return IsNumericType(leftType) && (rightType == dtNull || IsNumericType(rightType));
    default: return false;
    }
}

uint8_t BinaryResultType(uint8_t code, uint8_t leftType, uint8_t rightType) {
    // Tested before the compare and logical codes, so a comparison with the NULL type is typed
    // dtNull and not dtBoolean.
    if (leftType == dtNull || rightType == dtNull) return dtNull;
    if (IsCompare(code) || code == ocAnd || code == ocOr) return dtBoolean;
    switch (code) {
    case ocAdd: return AddResultType(leftType, rightType);
    case ocSubtract: return SubtractResultType(leftType, rightType);
    case ocMultiply: return IsNumericType(leftType) && IsNumericType(rightType) ? NumericRule(leftType, rightType) : uint8_t(dtNull);
    case ocDivide:
        if (!IsNumericType(leftType) || !IsNumericType(rightType)) return dtNull;
        // Division of integers keeps its fraction: 7 / 2 is 3.5, so the result cannot stay an
        // integer type.
        if (IsIntegerType(leftType) && IsIntegerType(rightType)) return dtFloat;
        return NumericRule(leftType, rightType);
    default: return dtNull;
    }
}

uint8_t BinaryResultSubtype(uint8_t code, uint8_t leftType, uint8_t leftSubtype, uint8_t rightType,
                            uint8_t rightSubtype) {
    switch (code) {
    case ocAdd:
        if (leftType == dtString) return rightType == dtBlob ? subMemo : subNone;
        if (leftType == dtBlob) return subMemo;
        // Addition without text on the left follows the same money rule as multiplication.
        [[fallthrough]];
    case ocMultiply:
        // Money carries over from the right as well: 3 * money is money. Subtraction and division
        // below look only at the left, so 3 / money is a plain number.
        if (leftSubtype == subNone) return rightSubtype == subMoney ? subMoney : subNone;
        if (leftSubtype == subMoney) return IsNumericType(rightType) ? subMoney : subNone;
        return subNone;
    case ocSubtract:
    case ocDivide: return leftSubtype == subMoney && IsNumericType(rightType) ? subMoney : subNone;
    default: return subNone;
    }
}

// Sets the type before the size, because the switch below reads node.DataType. Both operands must
// have been typed already.
void SetBinaryResultType(TExpToken& node, const TExpToken& left, const TExpToken& right) {
    node.DataType = BinaryResultType(node.Code, left.DataType, right.DataType);
    node.SubType = BinaryResultSubtype(node.Code, left.DataType, left.SubType, right.DataType, right.SubType);
    if (node.Code == ocAdd && IsTextType(left.DataType) && IsTextType(right.DataType)) {
        // Each size counts one terminator; the sum is taken in 64 bits so that two
        // large BLOBs cannot wrap it. A size no buffer can hold stays 0, and the
        // evaluation then finds the joined text too long and gives NULL.
        const int64_t size = int64_t(left.DataSize) + int64_t(right.DataSize) - 1;
        // Sizes 11 and 6 hold 10 and 5 characters, so the join needs 11 + 6 - 1 = 16 with one
        // terminator. Two operands of size 0 would give -1, which also becomes 0.
        node.SetDataSize(size > 0 && size <= std::numeric_limits<int32_t>::max() ? int32_t(size) : 0);
        node.Scale = 0;
        return;
    }
    switch (node.DataType) {
    case dtString: node.SetDataSize(std::max(left.DataSize, right.DataSize)); break;
    case dtDate:
    case dtInteger:
    case dtTime:
    case 13: node.DataSize = 4; break;
    case dtBlob:
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt: node.DataSize = 8; break;
    case dtBoolean:
    case dtSmallInt:
    case dtWord: node.DataSize = 2; break;
    case 14: node.DataSize = 10; break;
    case dtBCD:
        node.DataSize = 34;
        // The larger scale is kept, so scales 2 and 4 give 4. Returning here skips the reset of
        // Scale below.
        node.Scale = std::max(left.Scale, right.Scale);
        return;
    // A result without a listed type, such as dtNull, keeps the size and scale the node had.
    default: return;
    }
    node.Scale = 0;
}

}  // namespace varnok3
