// TExpressionVerifier: rules of function nodes, CAST targets, COALESCE-like
// arguments and custom functions.
#include <algorithm>
#include <cstring>
#include <span>

#include "gen4/support/expr_services.h"
#include "gen4/support/expr_type_sets.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/expr_verifier.h"
#include "gen4/support/values.h"

namespace varnok4 {

using namespace typesets;

namespace {

// CheckTypeArguments doubles a wide-character length before comparing it with this limit, so such
// a string may name at most 256 characters. The terminating zero is not counted towards it.
constexpr int64_t MaxTypeLength = 512;  // longest CHAR, VARCHAR or BYTES a CAST names
constexpr int64_t MaxBCDScale = 4;

// Negative sizes become 0 and sizes beyond int32 stay at its maximum. A concatenation whose
// operands are both absent gives 0 + 0 - 1 = -1 and is therefore declared as 0.
int32_t SaturatedSize(int64_t size) { return int32_t(std::clamp<int64_t>(size, 0, INT32_MAX)); }

// All four fields are written together, so a node that is verified again keeps no size or scale
// from its earlier result.
void SetResult(TExpToken* node, uint8_t type, uint8_t subtype, int32_t size, uint8_t scale) {
    node->DataType = type;
    node->SubType = subtype;
    node->DataSize = size;
    node->Scale = scale;
}

// The result is argument i's type, subtype and size, a BLOB reading as a memo;
// the scale only when asked for.
void SetResultFrom(TExpToken* node, const TExpToken* argument, bool withScale) {
    // Type 0 marks an untyped result. Callers may pass a missing argument without testing for it
    // first.
    if (argument == nullptr) {
        SetResult(node, 0, 0, 0, 0);
        return;
    }
    bool blob = argument->DataType == dtBlob;
    SetResult(node, argument->DataType, blob ? uint8_t(dstMemo) : argument->SubType, argument->DataSize,
              withScale ? argument->Scale : uint8_t(0));
}

// AVG, SUM and RUNSUM: small integers sum as integers, integers as largeints.
void SetAggregateResult(TExpToken* node, const TExpToken* argument) {
    // An absent argument and an untyped NULL both read as type 0 and end in the float branch. The
    // widened types also drop the argument's subtype, so the sum of an autoinc integer column is a
    // plain largeint. Other types, such as the date or time operands that AVG accepts, pass
    // through with their own size and scale.
    uint8_t type = argument != nullptr ? argument->DataType : uint8_t(0);
    if (type == dtSmallInt || type == dtWord)
        SetResult(node, dtInteger, dstNone, 4, 0);
    else if (type == dtInteger)
        SetResult(node, dtLargeInt, dstNone, 8, 0);
    else if (type != 0)
        SetResult(node, type, argument->SubType, argument->DataSize, argument->Scale);
    else
        SetResult(node, dtFloat, dstNone, 8, 0);
}

// The value of an integer-like node read whole (a largeint is not cut to 32
// bits, so a huge length or count is never taken for a small one); 0 for NULL
// and for other types.
int64_t ReadCountValue(const TExpToken* node) {
    // The 8-byte minimum covers the widest integer type, so the read stays inside the node's
    // buffer. Callers clamp or range-check the result, because a 0 may mean NULL as well as a real
    // zero.
    if (node == nullptr || node->IsNull || node->BufferSize < 8) return 0;
    return exprvalue::ExactIntegerAt(node->DataType, node->Bytes());
}

bool IsConstant(const TExpToken* node) { return node != nullptr && node->TokenClass == tcConstantValue; }

// Reads no further than the buffer and, when DataSize is positive, no further than the declared
// size. Text without a terminating zero therefore ends at that limit instead of running past it.
std::string ConstantString(const TExpToken* node) {
    if (node == nullptr || node->IsNull || node->BufferSize <= 0) return std::string();
    size_t limit = size_t(node->BufferSize);
    if (node->DataSize > 0) limit = std::min(limit, size_t(node->DataSize));
    return std::string(node->Chars(), strnlen(node->Chars(), limit));
}

}  // namespace

// Verifies the arguments first, then picks the rule by the node's code: check the operands, set
// the result, and for results that can stand as a bare condition call MakeBooleanCondition last.
// That call depends on the type already being settled.
void TExpressionVerifier::VerifyFunction(TExpToken* node, bool conditionFlag, bool allowNull) {
    // Without this removal a second verification would pass the boolean work node to
    // CoalesceResult as a third value, to be compared with the real arguments and counted in the
    // result size.
    if (node->Code == ocNullIf && node->ArgumentCount() > 2) {
        // The work node of an earlier verification; a new one is added below.
        for (int32_t i = 2; i < node->ArgumentCount(); ++i) FreeExpression(node->Arguments[size_t(i)]);
        // The freed pointers must leave the list before the loop below walks it.
        node->Arguments.resize(2);
    }
    // The rules below read the type, subtype, size and scale of the arguments, which are only
    // settled once VerifyToken has been through them.
    for (int32_t i = 0; i < node->ArgumentCount(); ++i)
        VerifyToken(node->GetArgument(i), node, conditionFlag, allowNull);
    TExpToken* a0 = node->GetArgument(0);
    TExpToken* a1 = node->GetArgument(1);
    TExpToken* a2 = node->GetArgument(2);
    const uint8_t code = node->Code;

    switch (code) {
        case ocCount:
            // The operand's type is not checked, since counting works the same for any type.
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocMin:
        case ocMax:
            // The result is one of the operand's own values, so it keeps the operand's type, size
            // and scale. Only the autoinc subtype is dropped, because the result is a plain
            // integer. An untyped or missing operand gives a float.
            CheckScalarOperand(a0, allowNull);
            if (a0 != nullptr && a0->DataType != 0)
                SetResult(node, a0->DataType, a0->SubType == dstAutoInc ? uint8_t(dstNone) : a0->SubType,
                          a0->DataSize, a0->Scale);
            else
                SetResult(node, dtFloat, dstNone, 8, 0);
            return;
        case ocAvg:
            // AVG also takes dates, times and timestamps, which SUM and RUNSUM below refuse.
            CheckNumericOrDateTimeOperand(a0, allowNull);
            SetAggregateResult(node, a0);
            return;
        case ocSum:
        case ocRunSum:
            CheckNumericOperand(a0, allowNull);
            SetAggregateResult(node, a0);
            return;
        case ocStdDev:
            CheckNumericOperand(a0, allowNull);
            SetResult(node, dtFloat, dstNone, 8, 0);
            return;
        case ocUpper:
        case ocLower:
            CheckTextOperand(a0, allowNull);
            SetResultFrom(node, a0, false);
            return;
        case ocSubstring:
            CheckTextOperand(a0, allowNull);
            CheckIntegerOperand(a1, allowNull);
            CheckIntegerOperand(a2, allowNull);
            // The declared size is that of the whole source text, an upper bound that holds
            // whatever the position and count turn out to be.
            SetResultFrom(node, a0, false);
            return;
        case ocReplace:
            CheckTextOperand(a0, allowNull);
            CheckTextOperand(a1, allowNull);
            CheckTextOperand(a2, allowNull);
            // The third argument supplies the type and declared size; the first two are only
            // checked to be text.
            SetResultFrom(node, a2, false);
            return;
        case ocPosition:
        case ocOccurs:
            CheckTextOperand(a0, allowNull);
            CheckTextOperand(a1, allowNull);
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocTrimLeading:
        case ocTrimTrailing:
        case ocTrimBoth:
            CheckTextOperand(a0, allowNull);
            CheckTextOperand(a1, allowNull);
            // Here the second argument supplies the result, the first being checked only as text.
            SetResultFrom(node, a1, false);
            return;
        case ocLength:
            CheckTextOperand(a0, allowNull);
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocLeft:
        case ocRight:
            CheckTextOperand(a0, allowNull);
            CheckIntegerOperand(a1, allowNull);
            SetResultFrom(node, a0, false);
            // A constant count larger than the text takes no more room than the text.
            if (a0 != nullptr && a0->DataType == dtString && IsConstant(a1) && !a1->IsNull) {
                // DataSize counts the terminating zero, so the text length is one less and the 1
                // is added back at the end. With a DataSize of 21, a count of 5 gives min(5, 20) +
                // 1 = 6, a count of 50 gives 21, and a count of -3 gives 1, the empty string.
                int64_t length = std::max<int64_t>(a0->DataSize - 1, 0);
                node->DataSize = SaturatedSize(std::min(std::max<int64_t>(ReadCountValue(a1), 0), length) + 1);
            }
            return;
        case ocRepeat:
            CheckTextOperand(a0, allowNull);
            CheckIntegerOperand(a1, allowNull);
            SetResultFrom(node, a0, false);
            if (IsConstant(a1)) {
                // Computed in 64 bits; a result beyond what a node can hold is made NULL when evaluated.
                int64_t length = a0 != nullptr ? std::max<int64_t>(a0->DataSize - 1, 0) : 0;
                // A NULL or negative count becomes 0, which leaves a size of 1, room for the
                // terminating zero alone.
                int64_t count = std::max<int64_t>(ReadCountValue(a1), 0);
                // Dividing first tells whether length * count + 1 would overflow 64 bits, and the
                // test for 0 keeps the division valid. A DataSize of 11 with a count of 3 gives 10
                // * 3 + 1 = 31; an overflowing product is held at INT64_MAX and then cut to the
                // int32 maximum.
                int64_t size = count != 0 && length > (INT64_MAX - 1) / count ? INT64_MAX : length * count + 1;
                node->DataSize = SaturatedSize(size);
            }
            return;
        case ocConcat:
            CheckTextOperand(a0, allowNull);
            CheckTextOperand(a1, allowNull);
            // The result follows the rules of the + operator. Each operand's size includes a
            // terminating zero and the result needs one, hence the -1: sizes 11 and 6 give 16.
            SetResult(node, BinaryResultType(ocAdd, a0, a1), BinaryResultSubtype(ocAdd, a0, a1),
                      SaturatedSize(int64_t(a0 != nullptr ? a0->DataSize : 0) +
                                    int64_t(a1 != nullptr ? a1->DataSize : 0) - 1),
                      0);
            return;
        case ocCast:
            // For CAST the node itself is the target and already carries the requested type. A
            // NULL constant converts to every type, so its source check is skipped, while the
            // length and scale arguments are still checked.
            if (!(IsConstant(a0) && a0->IsNull)) CheckCastSource(a0, node, allowNull);
            CheckTypeArguments(node, allowNull);
            MakeBooleanCondition(node, conditionFlag);
            return;
        case ocExtractYear:
        case ocExtractMonth:
        case ocExtractWeek:
        case ocExtractDay:
        case ocExtractDayOfWeek:
        case ocExtractDayOfYear:
        case ocExtractHour:
        case ocExtractMinute:
        case ocExtractSecond:
        case ocExtractMSecond:
            // The conversion must come before the check, which accepts only date, time and
            // timestamp operands and would refuse a string constant.
            ConvertExtractOperand(a0);
            CheckDateTimeOperand(a0, allowNull);
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocYearsFromMSecs:
        case ocDaysFromMSecs:
        case ocHoursFromMSecs:
        case ocMinsFromMSecs:
        case ocSecsFromMSecs:
        case ocMSecsFromMSecs:
            CheckNumericOperand(a0, allowNull);
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocIf:
            CheckBooleanOrIntegerOperand(a0, allowNull);
            // Argument 0 is the condition, so only the values from argument 1 on have to agree and
            // settle the result.
            CheckCoalesceArguments("IF", 1, node, conditionFlag);
            return;
        case ocCoalesce:
            CheckCoalesceArguments("COALESCE", 0, node, conditionFlag);
            return;
        // Argument 0 is left out of the comparison and of the result type, which come from the
        // arguments after it.
        case ocIfNull:
            CheckCoalesceArguments("IFNULL", 1, node, conditionFlag);
            return;
        case ocAbs:
            CheckNumericOperand(a0, allowNull);
            SetResultFrom(node, a0, true);
            return;
        case ocRound:
        case ocTruncate:
            CheckNumericOperand(a0, allowNull);
            CheckIntegerOperand(a1, allowNull);
            // The number of places does not change the declared scale; the result keeps the type,
            // size and scale of the first operand.
            SetResultFrom(node, a0, true);
            return;
        case ocMod: {
            CheckIntegerOperand(a0, allowNull);
            CheckIntegerOperand(a1, allowNull);
            // The type comes from the binary MOD rule and the size is then derived from it. When
            // no rule applies, type and size are both 0.
            uint8_t type = BinaryResultType(ocMod, a0, a1);
            int32_t size = type == dtSmallInt || type == dtWord ? 2
                           : type == dtInteger                    ? 4
                           : type == dtLargeInt                   ? 8
                                                                  : 0;
            SetResult(node, type, dstNone, size, 0);
            return;
        }
        case ocACos:
        case ocASin:
        case ocATan:
        case ocCos:
        case ocCot:
        case ocDegrees:
        case ocExp:
        case ocLog:
        case ocLog10:
        case ocRadians:
        case ocSin:
        case ocSqrt:
        case ocTan:
            CheckNumericOperand(a0, allowNull);
            SetResult(node, dtFloat, dstNone, 8, 0);
            return;
        case ocATan2:
        case ocPower:
            CheckNumericOperand(a0, allowNull);
            CheckNumericOperand(a1, allowNull);
            SetResult(node, dtFloat, dstNone, 8, 0);
            return;
        case ocCeiling:
        case ocFloor:
            CheckNumericOperand(a0, allowNull);
            SetResult(node, dtLargeInt, dstNone, 8, 0);
            return;
        case ocPi:
            SetResult(node, dtFloat, dstNone, 8, 0);
            return;
        case ocRand:
            CheckIntegerOperand(a0, allowNull);
            SetResult(node, dtFloat, dstNone, 8, 0);
            return;
        case ocSign:
            CheckNumericOperand(a0, allowNull);
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocTextSearch:
            CheckTextOperand(a0, allowNull);
            CheckTextOperand(a1, allowNull);
            // Being text is not enough for the second argument: it must be a column itself, so a
            // constant or a computed string is refused.
            ExpectColumnName(a1);
            SetResult(node, dtBoolean, dstNone, 2, 0);
            MakeBooleanCondition(node, conditionFlag);
            return;
        case ocTextOccurs:
            CheckTextOperand(a0, allowNull);
            CheckTextOperand(a1, allowNull);
            ExpectColumnName(a1);
            SetResult(node, dtInteger, dstNone, 4, 0);
            return;
        case ocLastAutoInc:
        case ocIdentCurrent:
            CheckTextOperand(a0, allowNull);
            ExpectConstantValue(a0);
            SetResult(node, dtInteger, dstNone, 4, 0);
            // The table is created once. A later verification finds Reference set and does not add
            // a second source table to the query. When no query link was installed, Reference
            // stays as it is. The argument had to be a constant because its text is needed here,
            // before any evaluation.
            if (node->Reference == nullptr && query_ != nullptr)
                node->Reference = query_->CreateExpressionSourceTable(ConstantString(a0));
            return;
        case ocCustomFunction:
            // This checks only the arguments; the node keeps the result type it came with.
            VerifyCustomFunction(node, allowNull);
            MakeBooleanCondition(node, conditionFlag);
            return;
        case ocNullIf: {
            // CoalesceResult is called directly because CheckCoalesceArguments would also turn the
            // node into a condition, before the work node is in place.
            CoalesceResult("NULLIF", 0, node);
            // The evaluator compares the two arguments into this node. It is added
            // before the node may become a condition, so that it stays with NULLIF.
            TExpToken* work = TExpToken::Create();
            work->DataType = dtBoolean;
            work->SetDataSize(2);
            work->Query = node->Query;
            work->Line = node->Line;
            work->Column = node->Column;
            work->Parent = node;
            // Being at index 2 makes the argument count 3, which is how the start of this method
            // recognises a work node left by an earlier verification.
            node->SetArgument(2, work);
            MakeBooleanCondition(node, conditionFlag);
            return;
        }
        case ocCase:
            // The result list in argument 1 was verified as a node of its own and already holds
            // the common type of the THEN values, so CASE copies it with its scale.
            SetResultFrom(node, a1, true);
            return;
        case ocCaseWhenList:
            // The list only groups the WHEN conditions; each is checked, and the list node is
            // given no type here.
            for (TExpToken* condition : node->Arguments) CheckBooleanOrIntegerOperand(condition, allowNull);
            return;
        case ocCaseResultList:
            CheckCoalesceArguments("CASE..THEN", 0, node, conditionFlag);
            return;
        default:
            // CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP and CURRENT_GUID keep
            // the types the parser gave them.
            return;
    }
}

// Columns, NULLs and constants of other types are left alone for the caller's operand check. Only
// a string constant is tried, as a date, then a time, then a timestamp.
void TExpressionVerifier::ConvertExtractOperand(TExpToken* operand) {
    if (!IsConstant(operand) || operand->DataType != dtString || operand->IsNull) return;
    std::string text = ConstantString(operand);
    uint8_t type = IsValidCanonicalDate(text)        ? uint8_t(dtDate)
                   : IsValidCanonicalTime(text)      ? uint8_t(dtTime)
                   : IsValidCanonicalTimestamp(text) ? uint8_t(dtTimestamp)
                                                     : uint8_t(0);
    // Text that is none of the three fails here, with the message naming the date and time types
    // rather than the string type.
    if (type == 0) ErrorExpectedTypes(operand, DateTimeSet);
    // The call works on the operand's own buffer, which still holds the text, so the type and size
    // may change only after it. The type passed is the one whose check has just succeeded on a
    // copy of the text.
    IsValidTemporalText(std::span<uint8_t>(operand->Bytes(), size_t(operand->BufferSize)), FieldTypeCode(type));
    operand->DataType = type;
    operand->SubType = dstNone;
    operand->DataSize = type == dtTimestamp ? 8 : 4;
    operand->Scale = 0;
}

void TExpressionVerifier::CheckCastSource(TExpToken* source, TExpToken* target, bool allowNull) {
    // The target must be a known type itself, and NULL is not allowed for it whatever the caller
    // permits for the source.
    CheckOperandTypes(target, AnyTypeSet, false);
    // These subtypes apply to every source of a temporal target, so a GUID or wide-character
    // string is refused even though dtString is in the type list.
    const Bits convertible = Of({dstNone, dstFixedChar});
    switch (target->DataType) {
        case dtDate:
            // A date can be taken from a timestamp but not from a time, which has no day. The time
            // target below refuses dates in the same way, and the timestamp target accepts both.
            CheckOperandTypes(source, Set(Of({dtString, dtDate, dtBytes, dtTimestamp, dtVarBytes}), convertible),
                              allowNull);
            return;
        case dtBoolean:
        case dtSmallInt:
        case dtInteger:
        case dtFloat:
        case dtBCD:
        case dtWord:
        case dtLargeInt:
            // Unlike the temporal targets, these also accept the money and autoinc subtypes, so
            // such columns can be cast to any numeric type.
            CheckOperandTypes(source,
                              Set(Of({dtString, dtBoolean, dtBytes, dtVarBytes}) | Numbers,
                                  Of({dstNone, dstMoney, dstAutoInc, dstFixedChar})),
                              allowNull);
            return;
        case dtTime:
            CheckOperandTypes(source, Set(Of({dtString, dtBytes, dtTime, dtTimestamp, dtVarBytes}), convertible),
                              allowNull);
            return;
        case dtTimestamp:
            CheckOperandTypes(source,
                              Set(Of({dtString, dtDate, dtBytes, dtTime, dtTimestamp, dtVarBytes}), convertible),
                              allowNull);
            return;
        default:
            // Strings, BLOBs, bytes and varbytes take any source.
            return;
    }
}

// Argument 0 is the value being cast, argument 1 the length and argument 2 the scale. The target
// type must already be in the node, since it decides which arguments are read. Types of fixed size
// ignore them.
void TExpressionVerifier::CheckTypeArguments(TExpToken* node, bool allowNull) {
    TExpToken* a0 = node->GetArgument(0);
    TExpToken* a1 = node->GetArgument(1);
    TExpToken* a2 = node->GetArgument(2);
    const std::string lengthMessage =
        "Length argument must be greater than 0 and less than or equal to " + std::to_string(MaxTypeLength);
    switch (node->DataType) {
        case dtString:
            // A GUID has one fixed size, so a length argument given with it is neither checked nor
            // used.
            if (node->SubType == dstGuid) {
                node->DataSize = 39;
            } else if (a1 != nullptr) {
                CheckIntegerOperand(a1, false);
                int64_t length = ReadCountValue(a1);
                // The limit applies to bytes. A wide-character length of 256 makes 512 and passes,
                // while 257 makes 514 and is refused; a plain string may go up to 512, giving a
                // DataSize of 513 with its terminator. A length of 0 or less fails too.
                int64_t bytes = node->SubType == dstWideChar ? 2 * length : length;
                if (bytes < 1 || bytes > MaxTypeLength) ErrorAtToken(a1, lengthMessage);
                node->DataSize = int32_t(length + 1);
            } else {
                node->DataSize = a0 != nullptr ? a0->DataSize : 10;
            }
            return;
        case dtBCD:
            node->DataSize = 34;
            // The scale is read only when both arguments are present; otherwise the node keeps the
            // scale it already had.
            if (a1 != nullptr && a2 != nullptr) {
                CheckIntegerOperand(a2, false);
                int64_t scale = ReadCountValue(a2);
                if (scale < 0 || scale > MaxBCDScale)
                    ErrorAtToken(a2, "Scale argument must be an integer less than or equal to 4 but greater than or "
                                     "equal to 0");
                node->Scale = uint8_t(scale);
            }
            return;
        case dtBytes:
        case dtVarBytes: {
            int64_t length = 10;
            if (a1 != nullptr) {
                CheckIntegerOperand(a1, allowNull);
                length = ReadCountValue(a1);
            } else if (a0 != nullptr) {
                length = a0->DataSize;
            }
            // The range also holds for a size inherited from the source, so casting a value larger
            // than 512 bytes without a length fails. The message then points at the CAST, as there
            // is no length argument to point at. A NULL length reads as 0 and fails as well.
            if (length < 1 || length > MaxTypeLength) ErrorAtToken(a1 != nullptr ? a1 : node, lengthMessage);
            // Byte values have no terminating zero, so nothing is added to the length.
            node->DataSize = int32_t(length);
            return;
        }
        case dtBlob:
            if (a0 != nullptr) node->DataSize = a0->DataSize;
            return;
        case dtDate:
        case dtTime:
        case dtInteger:
            node->DataSize = 4;
            return;
        case dtBoolean:
        case dtSmallInt:
        case dtWord:
            node->DataSize = 2;
            return;
        case dtFloat:
        case dtTimestamp:
        case dtLargeInt:
            node->DataSize = 8;
            return;
        default:
            return;
    }
}

// Works in three passes over the arguments from `first` on: at least one must be non-NULL,
// neighbours must be comparable, and then one argument supplies the result. It never turns the
// node into a condition, which lets NULLIF add its work node in between.
void TExpressionVerifier::CoalesceResult(const std::string& name, int32_t first, TExpToken* node) {
    const int32_t count = node->ArgumentCount();
    bool someValue = false;
    for (int32_t i = first; i < count && !someValue; ++i) {
        const TExpToken* argument = node->GetArgument(i);
        someValue = argument != nullptr && argument->IsNull == 0;
    }
    if (!someValue) {
        // With no argument at `first`, the error is placed at the function node itself.
        TExpToken* at = node->GetArgument(first);
        ErrorAtToken(at != nullptr ? at : node,
                     "At least one of the " + name + " expression arguments must be a non-NULL value");
    }
    for (int32_t i = first; i + 1 < count; ++i) {
        TExpToken* a = node->GetArgument(i);
        TExpToken* b = node->GetArgument(i + 1);
        // Either neighbour may be the temporal one, so the conversion is tried both ways, and
        // before the comparison so that this sees the converted type. A conversion carries
        // forward: in (date column, text, text) the first pair converts the second argument, which
        // then converts the third.
        ConvertTemporalConstant(a, b);
        ConvertTemporalConstant(b, a);
        CheckComparableOperand(a, b, true);
    }
    SetResult(node, 0, 0, 0, 0);
    if (const TExpToken* base = node->GetArgument(first))
        SetResult(node, base->DataType, base->SubType, base->DataSize, base->Scale);
    for (int32_t i = first; i < count; ++i) {
        const TExpToken* argument = node->GetArgument(i);
        // An argument with a larger size or a larger scale replaces the whole result, type
        // included, so type and size always come from the same argument. A smallint (2 bytes), an
        // integer (4) and a float (8) move the result step by step to float; on equal size and
        // scale the earlier argument stays.
        if (argument != nullptr && (argument->DataSize > node->DataSize || argument->Scale > node->Scale))
            SetResult(node, argument->DataType, argument->SubType, argument->DataSize, argument->Scale);
    }
}

void TExpressionVerifier::CheckCoalesceArguments(const std::string& name, int32_t first, TExpToken* node,
                                                 bool conditionFlag) {
    // The result type must be settled first, since only a boolean or integer result can be turned
    // into a condition.
    CoalesceResult(name, first, node);
    MakeBooleanCondition(node, conditionFlag);
}

void TExpressionVerifier::VerifyCustomFunction(TExpToken* node, bool allowNull) {
    // Argument blocks of custom functions hold at most 64 parameters; a function
    // registered with more, or a call carrying more, is refused.
    TCustomFunctionSignature signature;
    const int32_t maxParameters = int32_t(signature.Parameters.size());
    const std::string tooMany = "custom function with at most " + std::to_string(maxParameters) + " parameters";
    // The count is tested before the lookup, so a call with too many arguments is refused even
    // when the function's name is not known.
    if (node->ArgumentCount() > maxParameters) ErrorExpected(node, tooMany);
    // An unknown name raises no error here; its arguments simply go without a type check.
    if (!GetExpressionEngineLink().FindCustomFunction(node->Name, signature)) return;
    // The loop below indexes the fixed Parameters array by this count, so a count outside its
    // range has to be refused first.
    if (signature.ParameterCount < 0 || signature.ParameterCount > maxParameters) ErrorExpected(node, tooMany);
    for (int32_t i = 0; i < signature.ParameterCount; ++i) {
        TExpToken* argument = node->GetArgument(i);
        if (argument == nullptr) continue;
        // A temporary node stands in for the declared parameter, so that the ordinary check for
        // comparable operands can be used. It lives for one pass of the loop and is never linked
        // into the tree.
        TExpToken parameter;
        parameter.DataType = signature.Parameters[size_t(i)].DataType;
        parameter.SubType = signature.Parameters[size_t(i)].SubType;
        // The text and position are taken from the argument, so a message about either node leads
        // to the place in the expression where the argument stands.
        parameter.Text = argument->Text;
        parameter.Line = argument->Line;
        parameter.Column = argument->Column;
        CheckComparableOperand(&parameter, argument, allowNull);
    }
}

}  // namespace varnok4
