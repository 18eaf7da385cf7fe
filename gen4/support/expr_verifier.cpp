// TExpressionVerifier: the walk, operand checks of operators, result rules and
// messages. Function rules are in expr_verifier_functions.cpp.
#include "gen4/support/expr_verifier.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "gen4/support/expr_services.h"
#include "gen4/support/expr_type_sets.h"
#include "gen4/support/values.h"

namespace varnok4 {

using namespace typesets;

namespace {

// Types an expression tree from the leaves up: operands are verified first, then checked against
// the type and subtype sets the operator accepts, and the result's type, subtype, size and scale
// are written on the node for its parent to read. Column types come from the resolver, so it has
// to be set before Verify if the columns are not typed yet. The walk also changes the tree: string
// constants beside temporal operands become temporal, and bare boolean or integer leaves of a
// condition become comparisons with TRUE. A failed check ends in an exception, which leaves the
// tree partly annotated.
constexpr size_t MaxMessageLength = 255;

bool IsBlobOrString(const TExpToken* node) {
    return node != nullptr && (node->DataType == dtString || node->DataType == dtBlob);
}

// A missing operand reads as type 0, the same value OrderedResultType returns when no rule
// applies, so the result rules need no null checks of their own.
uint8_t TypeOf(const TExpToken* node) { return node != nullptr ? node->DataType : uint8_t(0); }

// The size of a value of a fixed-size type; 0 for the others.
int32_t SizeOfType(uint8_t type) {
    switch (type) {
        case dtDate: return 4;
        case dtBlob: return 8;
        case dtBoolean: return 2;
        case dtSmallInt: return 2;
        case dtInteger: return 4;
        case dtFloat: return 8;
        case dtBCD: return 34;
        case dtTime: return 4;
        case dtTimestamp: return 8;
        case dtWord: return 2;
        case dtLargeInt: return 8;
        default: return 0;
    }
}

// The zero-terminated text of a string constant (never beyond its buffer).
std::string ConstantText(const TExpToken* node) {
    // A DataSize of zero or less does not mean empty text here, unlike in ReadText: the buffer
    // size alone then bounds the search for the terminating zero.
    if (node->BufferSize <= 0) return std::string();
    size_t limit = size_t(node->BufferSize);
    if (node->DataSize > 0) limit = std::min(limit, size_t(node->DataSize));
    return std::string(node->Chars(), strnlen(node->Chars(), limit));
}

// The default branch takes whatever is neither date nor time as a timestamp, so the caller must
// pass a temporal type; ConvertTemporalConstant tests for that first.
bool IsValidTemporalValueText(uint8_t type, const std::string& text) {
    switch (type) {
        case dtDate: return IsValidCanonicalDate(text);
        case dtTime: return IsValidCanonicalTime(text);
        default: return IsValidCanonicalTimestamp(text);
    }
}

// Result type of `code` for the operand types in this order; 0 when no rule applies.
uint8_t OrderedResultType(uint8_t code, uint8_t a, uint8_t b) {
    auto integer = [](uint8_t t) { return In(IntegerLike, t); };
    auto number = [](uint8_t t) { return In(Numbers, t); };
    // Covers one operand order where the other gives the same type. BCD with float returns 0 here
    // and is found as float with BCD when BinaryResultType swaps the operands. Integers narrower
    // than largeint widen to integer, so smallint + word is an integer.
    auto numbersAsForAdd = [&]() -> uint8_t {
        if (integer(a) && integer(b)) return a == dtLargeInt || b == dtLargeInt ? dtLargeInt : dtInteger;
        if (integer(a) && b == dtFloat) return dtFloat;
        if (integer(a) && b == dtBCD) return dtBCD;
        if (a == dtFloat && number(b)) return dtFloat;
        if (a == dtBCD && (b == dtBCD || integer(b))) return dtBCD;
        return 0;
    };
    switch (code) {
        case ocEqual:
        case ocNotEqual:
        case ocGreater:
        case ocLess:
        case ocGreaterEqual:
        case ocLessEqual:
        case ocAnd:
        case ocOr:
            // Comparisons and logical operators are boolean whatever the operand types are, even
            // for a missing operand; rejecting bad operands is left to CheckBinaryOperands, which
            // runs earlier.
            return dtBoolean;
        case ocAdd:
            if (a == dtString && b == dtString) return dtString;
            if (a == dtString && b == dtBlob) return dtBlob;
            if (a == dtBlob && (b == dtString || b == dtBlob)) return dtBlob;
            // The result keeps the temporal type: date + 7 is a date. For 7 + date this order
            // finds nothing, and the swapped attempt arrives here.
            if (In(Temporal, a) && integer(b)) return a;
            return numbersAsForAdd();
        case ocSubtract:
            if (a == dtDate && b == dtDate) return dtInteger;
            if (a == dtDate && integer(b)) return dtDate;
            if (a == dtTime && b == dtTime) return dtInteger;
            if (a == dtTime && integer(b)) return dtTime;
            // A timestamp less another temporal value is a float, while date - date and time -
            // time above are integers.
            if (a == dtTimestamp && In(Temporal, b)) return dtFloat;
            if (a == dtTimestamp && integer(b)) return dtTimestamp;
            return numbersAsForAdd();
        case ocMultiply:
            return numbersAsForAdd();
        case ocDivide:
            // Division has its own table because two integers give a float here: 7 / 2 is typed
            // float, where 7 * 2 would be an integer.
            if (integer(a) && (integer(b) || b == dtFloat)) return dtFloat;
            if (integer(a) && b == dtBCD) return dtBCD;
            if (a == dtFloat && number(b)) return dtFloat;
            if (a == dtBCD && (integer(b) || b == dtBCD)) return dtBCD;
            if (a == dtBCD && b == dtFloat) return dtFloat;
            return 0;
        case ocMod:
            if (integer(a) && integer(b)) return a == dtLargeInt || b == dtLargeInt ? dtLargeInt : dtInteger;
            return 0;
        default:
            return 0;
    }
}

}  // namespace

// ---- Column descriptions ----

bool ResolveDescribedColumn(void* data, TExpToken* node) {
    // The data pointer is cast unchecked, so it must really point to a TColumnDescriptions. A
    // column number of 0 counts as not found. The description goes into a local first, so on
    // failure the node keeps its fields, and VerifyToken turns the false result into an error.
    auto* columns = static_cast<TColumnDescriptions*>(data);
    TColumnDescription column;
    if (columns == nullptr || !columns->DescribeColumn(node->Name, column) || column.ColumnNumber == 0) return false;
    node->ColumnNumber = column.ColumnNumber;
    node->TableName.clear();
    node->DataType = column.DataType;
    node->SubType = column.SubType;
    node->DataSize = column.DataSize;
    node->Scale = column.Scale;
    return true;
}

// ---- TExpressionVerifier ----

TExpressionVerifier::TExpressionVerifier(void* owner) : owner_(owner) {}

TExpressionVerifier::~TExpressionVerifier() = default;

// The pointers are stored as given and the data pointer is handed back to the routine for each
// resolved column, so what it points to must stay valid while Verify runs.
void TExpressionVerifier::SetColumnResolver(void* data, ColumnResolverRoutine routine, TExpressionQueryLink* query) {
    ColumnResolver.Data = data;
    ColumnResolver.Routine = routine;
    query_ = query;
}

// The root starts without a parent, which MakeBooleanCondition takes as a place where a bare leaf
// may stand as a whole condition. Rewriting happens inside the existing nodes, so the caller's
// root pointer remains valid afterwards.
void TExpressionVerifier::Verify(TExpToken* tree, bool conditionFlag, bool allowNull) {
    VerifyToken(tree, nullptr, conditionFlag, allowNull);
}

void TExpressionVerifier::VerifyToken(TExpToken* node, TExpToken* parent, bool conditionFlag, bool allowNull) {
    if (node == nullptr) return;
    // Set before descending, because MakeBooleanCondition looks at the parent to decide whether a
    // leaf is to be wrapped.
    node->Parent = parent;
    switch (node->TokenClass) {
        case tcUnaryOperator: {
            VerifyToken(node->Left, node, conditionFlag, allowNull);
            CheckUnaryOperand(node, allowNull);
            const TExpToken* operand = node->Left;
            // The operand's type is final by now, including a leaf that was just turned into a
            // comparison, so type, size and scale can be taken from it.
            node->DataType = UnaryResultType(node);
            node->SubType = UnaryResultSubtype(node);
            node->DataSize = operand != nullptr ? operand->DataSize : 0;
            node->Scale = operand != nullptr ? operand->Scale : 0;
            return;
        }
        case tcBinaryOperator:
            VerifyToken(node->Left, node, conditionFlag, allowNull);
            VerifyToken(node->Right, node, conditionFlag, allowNull);
            VerifyBinary(node, allowNull);
            return;
        case tcExtendedOperator:
            VerifyExtended(node, conditionFlag, allowNull);
            return;
        case tcColumnName:
            // The name "*" is not resolved, and without a resolver routine the column keeps the
            // type it came with.
            if (node->Name != "*" && ColumnResolver.Routine != nullptr &&
                !ColumnResolver.Routine(ColumnResolver.Data, node))
                ErrorExpectedClass(node, ClassBit(tcColumnName));
            // Must follow the resolver call, since the decision to wrap the column depends on the
            // data type the resolver has just filled in.
            MakeBooleanCondition(node, conditionFlag);
            return;
        case tcConstantValue:
            MakeBooleanCondition(node, conditionFlag);
            return;
        case tcFunctionName:
            VerifyFunction(node, conditionFlag, allowNull);
            return;
        default:
            // Compare operators (made only when a verified tree is prepared) and
            // sub-selects numbered the old way are left as they are.
            return;
    }
}

void TExpressionVerifier::VerifyBinary(TExpToken* node, bool allowNull) {
    TExpToken* left = node->Left;
    TExpToken* right = node->Right;
    // Either side may be the constant, so both directions are tried; once one call has retyped a
    // constant, the other finds no string constant to convert. This has to precede the operand
    // check, which would reject a string beside a date.
    ConvertTemporalConstant(left, right);
    ConvertTemporalConstant(right, left);
    CheckBinaryOperands(node->Code, left, right, allowNull);
    node->DataType = BinaryResultType(node->Code, left, right);
    node->SubType = BinaryResultSubtype(node->Code, left, right);
    if (node->Code == ocAdd && IsBlobOrString(left) && IsBlobOrString(right)) {
        // Computed wide: two long operands must not wrap the size.
        int64_t size = int64_t(left->DataSize) + int64_t(right->DataSize) - 1;
        node->DataSize = int32_t(std::clamp<int64_t>(size, 0, INT32_MAX));
        node->Scale = 0;
        return;
    }
    // Outside concatenation the size follows from the result type, with 0 for a type of no fixed
    // size. Scale survives for BCD alone and is the larger of the two, for multiplication too:
    // scales 2 and 4 give 4.
    node->DataSize = SizeOfType(node->DataType);
    uint8_t leftScale = left != nullptr ? left->Scale : uint8_t(0);
    uint8_t rightScale = right != nullptr ? right->Scale : uint8_t(0);
    node->Scale = node->DataType == dtBCD ? std::max(leftScale, rightScale) : uint8_t(0);
}

void TExpressionVerifier::VerifyExtended(TExpToken* node, bool conditionFlag, bool allowNull) {
    TExpToken* tested = node->GetArgument(0);
    // Argument 0 is the tested operand and the later arguments are what it is tested against. It
    // goes first because its type decides which types they may have.
    VerifyToken(tested, node, conditionFlag, allowNull);
    switch (node->Code) {
        case ocLike:
        case ocNotLike: {
            for (int32_t i = 1; i < node->ArgumentCount(); ++i)
                VerifyToken(node->GetArgument(i), node, conditionFlag, allowNull);
            CheckTextOperand(tested, allowNull);
            CheckTextOperand(node->GetArgument(1), allowNull);
            if (TExpToken* escape = node->GetArgument(2)) {
                CheckTextOperand(escape, allowNull);
                // The escape character is read once, before any record is seen.
                ExpectConstantValue(escape);
            }
            break;
        }
        default:
            // IN lists, BETWEEN bounds and IN sub-selects stand on the right of = against the tested operand.
            for (int32_t i = 1; i < node->ArgumentCount(); ++i) {
                TExpToken* value = node->GetArgument(i);
                VerifyToken(value, node, conditionFlag, allowNull);
                // The second of these calls can retype the tested operand itself: a string
                // constant tested against a date column becomes a date, and the remaining values
                // are then checked against a date.
                ConvertTemporalConstant(tested, value);
                ConvertTemporalConstant(value, tested);
                CheckBinaryOperands(ocEqual, tested, value, allowNull);
            }
            break;
    }
    node->DataType = dtBoolean;
    node->SubType = dstNone;
    node->DataSize = 2;
    node->Scale = 0;
}

// ---- Operand checks ----

void TExpressionVerifier::CheckOperandTypes(TExpToken* node, const TypeSet& set, bool allowNull) {
    // Type and subtype are tested separately, so a set passes any pairing of its two halves. A
    // rule that ties a subtype to one type needs a set of its own. An absent node passes, and an
    // untyped NULL passes if the caller allows it.
    if (node == nullptr) return;
    if (set.Types.test(node->DataType) && set.SubTypes.test(node->SubType)) return;
    if (allowNull && node->DataType == dtNull) return;
    ErrorExpectedTypes(node, set);
}

// Strings and memos need separate sets: one set holding both types and both groups of subtypes
// would also let through a BLOB that is not a memo.
void TExpressionVerifier::CheckTextOperand(TExpToken* node, bool allowNull) {
    if (node != nullptr && node->DataType == dtString)
        CheckOperandTypes(node, StringSet, allowNull);
    else
        CheckOperandTypes(node, Set(Of({dtBlob}), Of({dstMemo})), allowNull);
}

void TExpressionVerifier::CheckBlobOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node, Set(Of({dtBlob}), Of({dstNone, dstMemo, dstGraphic})), allowNull);
}

// Leaves out booleans, BLOBs, bytes and varbytes; among the subtypes, memo and graphic are missing
// to match.
void TExpressionVerifier::CheckScalarOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node,
                      Set(Of({dtString, dtDate, dtSmallInt, dtInteger, dtFloat, dtBCD, dtTime, dtTimestamp, dtWord,
                              dtLargeInt}),
                          Of({dstNone, dstMoney, dstAutoInc, dstFixedChar, dstGuid})),
                      allowNull);
}

void TExpressionVerifier::CheckBooleanOrIntegerOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node, Set(Of({dtBoolean}) | IntegerLike, IntegerSubtypes), allowNull);
}

void TExpressionVerifier::CheckNumericOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node, NumericSet, allowNull);
}

void TExpressionVerifier::CheckNumericOrDateTimeOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node, Set(Numbers | Temporal, NumericSubtypes), allowNull);
}

void TExpressionVerifier::CheckIntegerOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node, IntegerSet, allowNull);
}

void TExpressionVerifier::CheckDateTimeOperand(TExpToken* node, bool allowNull) {
    CheckOperandTypes(node, DateTimeSet, allowNull);
}

// NOT takes a boolean, with no integers. In a condition NOT still works over an integer column,
// because the column was verified first and has already become a boolean comparison with TRUE.
// Other unary operators want a number.
void TExpressionVerifier::CheckUnaryOperand(TExpToken* node, bool allowNull) {
    if (node->Code == ocNot)
        CheckOperandTypes(node->Left, Set(Of({dtBoolean}), NoSubtype), allowNull);
    else
        CheckOperandTypes(node->Left, NumericSet, allowNull);
}

// The left operand is checked against what the operator accepts, then the right one against a set
// chosen by the left type. The rules are therefore not symmetric. An untyped NULL that passes on
// the left matches no branch, so the right operand is then not checked.
void TExpressionVerifier::CheckBinaryOperands(uint8_t code, TExpToken* left, TExpToken* right, bool allowNull) {
    if (left == nullptr) return;
    const uint8_t type = left->DataType;
    const bool memo = type == dtBlob && left->SubType == dstMemo;
    auto check = [&](const TypeSet& set) { CheckOperandTypes(right, set, allowNull); };
    // A string or memo on the left: a string right operand must be a plain
    // string; anything else may also be a memo.
    auto checkText = [&]() {
        if (right != nullptr && right->DataType == dtString)
            check(StringSet);
        else
            check(TextOrMemoSet);
    };
    switch (code) {
        case ocEqual:
        case ocNotEqual:
            CheckOperandTypes(left, AnyTypeSet, allowNull);
            // Dates and timestamps may be compared with each other, while a time compares with a
            // time. A BLOB that is not a memo can stand beside nothing but an allowed NULL.
            if (type == dtDate || type == dtTimestamp)
                check(Set(Of({dtDate, dtTimestamp}), NoSubtype));
            else if (type == dtBlob && !memo)
                check(EmptySet);
            else if (type == dtString || memo)
                checkText();
            else if (type == dtBoolean)
                check(Set(Of({dtBoolean}) | IntegerLike, IntegerSubtypes));
            else if (In(IntegerLike, type))
                check(Set(Of({dtBoolean}) | Numbers, NumericSubtypes));
            else if (type == dtFloat || type == dtBCD)
                check(NumericSet);
            else if (type == dtBytes || type == dtVarBytes)
                check(Set(Of({dtBytes, dtVarBytes}), NoSubtype));
            else if (type == dtTime)
                check(Set(Of({dtTime}), NoSubtype));
            return;
        case ocGreater:
        case ocLess:
        case ocGreaterEqual:
        case ocLessEqual: {
            // Booleans have no order and are removed, and so is the graphic subtype. Numbers lose
            // the boolean partner that equality grants them: 5 = TRUE passes, 5 > TRUE does not.
            Bits ordered = AllTypes;
            ordered.reset(dtBoolean);
            Bits subtypes = AllSubtypes;
            subtypes.reset(dstGraphic);
            CheckOperandTypes(left, Set(ordered, subtypes), allowNull);
            if (type == dtDate || type == dtTimestamp)
                check(Set(Of({dtDate, dtTimestamp}), NoSubtype));
            else if (type == dtBlob && !memo)
                check(EmptySet);
            else if (type == dtString || memo)
                checkText();
            else if (In(Numbers, type))
                check(NumericSet);
            else if (type == dtTime)
                check(Set(Of({dtTime}), NoSubtype));
            // Bytes and varbytes leave the right operand unchecked.
            return;
        }
        case ocAnd:
        case ocOr:
            // Both sides must be boolean by now. In a condition such as Flag AND Qty > 3 with an
            // integer Flag, the leaf has already been rewritten as Flag = TRUE.
            CheckOperandTypes(left, Set(Of({dtBoolean}), NoSubtype), allowNull);
            if (type == dtBoolean) check(Set(Of({dtBoolean}), NoSubtype));
            return;
        case ocAdd: {
            Bits subtypes = AllSubtypes;
            subtypes.reset(dstGraphic);
            CheckOperandTypes(left, Set(Of({dtString, dtDate, dtBlob, dtTime, dtTimestamp}) | Numbers, subtypes),
                              allowNull);
            // A temporal value takes an integer on its right, so date + date fails, but an integer
            // on the left accepts a temporal value, so 7 + date passes.
            if (In(Temporal, type))
                check(IntegerSet);
            else if (type == dtBlob && !memo)
                check(EmptySet);
            else if (type == dtString || memo)
                checkText();
            else if (In(IntegerLike, type))
                check(Set(Numbers | Temporal, NumericSubtypes));
            else if (type == dtFloat || type == dtBCD)
                check(NumericSet);
            return;
        }
        case ocSubtract:
            CheckOperandTypes(left, Set(Numbers | Temporal, NumericSubtypes), allowNull);
            // Order matters here: date - 7 and date - date pass, while 7 - date fails because a
            // number on the left wants a number on the right. A timestamp accepts any temporal
            // value, but date - timestamp is refused.
            if (type == dtDate)
                check(Set(Of({dtDate}) | IntegerLike, IntegerSubtypes));
            else if (In(Numbers, type))
                check(NumericSet);
            else if (type == dtTime)
                check(Set(Of({dtTime}) | IntegerLike, IntegerSubtypes));
            else if (type == dtTimestamp)
                check(Set(Temporal | IntegerLike, IntegerSubtypes));
            return;
        case ocMultiply:
        case ocDivide:
            CheckOperandTypes(left, NumericSet, allowNull);
            if (In(Numbers, type)) check(NumericSet);
            return;
        case ocMod:
            CheckOperandTypes(left, IntegerSet, allowNull);
            if (In(IntegerLike, type)) check(IntegerSet);
            return;
        default:
            return;
    }
}

// Close to the equality rules but wider for BLOBs: a BLOB that is not a memo may stand beside
// another BLOB here, where equality refuses it. A memo is stricter and takes a string or another
// memo, not a plain BLOB.
void TExpressionVerifier::CheckComparableOperand(TExpToken* first, TExpToken* second, bool allowNull) {
    if (first == nullptr) return;
    CheckOperandTypes(first, AnyTypeSet, allowNull);
    const uint8_t type = first->DataType;
    auto check = [&](const TypeSet& set) { CheckOperandTypes(second, set, allowNull); };
    const bool secondIsString = second != nullptr && second->DataType == dtString;
    if (type == dtString) {
        check(secondIsString ? StringSet : TextOrMemoSet);
    } else if (type == dtDate || type == dtTimestamp) {
        check(Set(Of({dtDate, dtTimestamp}), NoSubtype));
    } else if (type == dtBlob) {
        if (first->SubType == dstMemo)
            check(secondIsString ? StringSet : Set(Of({dtBlob}), Of({dstMemo})));
        else
            check(Set(Of({dtBlob}), Of({dstNone, dstMemo, dstGraphic})));
    } else if (type == dtBoolean) {
        check(Set(Of({dtBoolean}) | IntegerLike, IntegerSubtypes));
    } else if (In(IntegerLike, type)) {
        check(Set(Of({dtBoolean}) | Numbers, NumericSubtypes));
    } else if (type == dtFloat || type == dtBCD) {
        check(NumericSet);
    } else if (type == dtBytes || type == dtVarBytes) {
        check(Set(Of({dtBytes, dtVarBytes}), NoSubtype));
    } else if (type == dtTime) {
        check(Set(Of({dtTime}), NoSubtype));
    }
}

void TExpressionVerifier::ConvertTemporalConstant(TExpToken* node, TExpToken* other) {
    if (node == nullptr || other == nullptr) return;
    // Nothing happens unless the first node is temporal and the second is a string constant. A
    // string column beside a date is left alone and fails in the operand check that follows.
    if (!In(Temporal, node->DataType)) return;
    if (other->TokenClass != tcConstantValue || other->DataType != dtString) return;
    // '' is the NULL constant: it becomes a NULL of the temporal type.
    if (!other->IsNull) {
        // The text must be checked before the size is overwritten below: ConstantText reads no
        // further than DataSize, and the smaller size of a temporal value would cut the text
        // short. A bad text is reported at the constant's own position.
        if (!IsValidTemporalValueText(node->DataType, ConstantText(other))) ErrorExpectedTypes(other, DateTimeSet);
        IsValidTemporalText(std::span<uint8_t>(other->Bytes(), size_t(other->BufferSize)),
                            FieldTypeCode(node->DataType));
    }
    // With its type changed the constant is no longer a string, so a repeated call on the same
    // pair does nothing.
    other->DataType = node->DataType;
    other->DataSize = node->DataSize;
    other->Scale = node->Scale;
}

// Turns a bare leaf into a comparison with TRUE if it stands as a truth value: at the root or
// directly under NOT, AND or OR. In Active AND Qty > 3 an integer Active is wrapped, while Qty is
// not, since its parent is the comparison. Leaves of other types stay as they are and fail in the
// logical operator's check. A second pass does not wrap again, because the leaf then sits under
// "=".
void TExpressionVerifier::MakeBooleanCondition(TExpToken* node, bool conditionFlag) {
    if (!conditionFlag || node == nullptr) return;
    if (node->DataType != dtBoolean && !In(IntegerLike, node->DataType)) return;
    if (const TExpToken* parent = node->Parent) {
        bool logical = (parent->TokenClass == tcUnaryOperator && parent->Code == ocNot) ||
                       (parent->TokenClass == tcBinaryOperator && (parent->Code == ocAnd || parent->Code == ocOr));
        if (!logical) return;
    }
    // The node keeps its place in the tree (its parent, or the caller's root
    // variable, still points to it); a copy of it becomes the left operand.
    TExpressionPtr truth(TExpToken::Create());
    truth->TokenClass = tcConstantValue;
    truth->Text = "TRUE";
    truth->DataType = dtBoolean;
    // The size is set before the value is copied, because the copy writes two bytes into the
    // node's value buffer.
    truth->SetDataSize(2);
    const int16_t one = 1;
    std::memcpy(truth->Value, &one, sizeof one);
    truth->Query = node->Query;
    truth->Line = node->Line;
    truth->Column = node->Column;
    truth->Parent = node;

    TExpToken* copy = TExpToken::Create();
    copy->Assign(*node);  // takes over the node's operands and arguments
    copy->Line = node->Line;
    copy->Column = node->Column;
    copy->BindSource = node->BindSource;
    copy->CustomFunction = node->CustomFunction;
    copy->Parent = node;
    // The operands and arguments still name the old node as their parent; they have to point to
    // the copy, which is now the node directly above them.
    for (TExpToken* child : {copy->Left, copy->Right})
        if (child != nullptr) child->Parent = copy;
    for (TExpToken* argument : copy->Arguments)
        if (argument != nullptr) argument->Parent = copy;

    // From here the original node becomes the "=" itself, which is why the copy had to be made
    // first. The column, binding, function and null state of the leaf are cleared so that they do
    // not cling to the comparison. Its line and column stay, so errors still point to the leaf's
    // place. The result fields are set by hand because VerifyBinary does not run on this new node.
    node->TokenClass = tcBinaryOperator;
    node->Code = ocEqual;
    node->Text = "=";
    node->Name.clear();
    node->TableName.clear();
    node->ColumnNumber = 0;
    node->Reference = nullptr;
    node->BindSource = nullptr;
    node->CustomFunction = nullptr;
    node->IsNull = 0;
    node->ValueOverflow = 0;
    node->PartialLength = 0;
    node->CaseInsensitive = 0;
    node->DataType = dtBoolean;
    node->SubType = dstNone;
    node->Scale = 0;
    node->SetDataSize(2);
    node->Arguments.clear();
    node->Left = copy;
    // Ownership leaves the smart pointer at the last step, so an exception raised while the copy
    // is built still frees the TRUE constant.
    node->Right = truth.release();
}

// These three checks look at what kind of token the node is, not at its data type, and let an
// absent node pass.
void TExpressionVerifier::ExpectColumnName(TExpToken* node) {
    if (node != nullptr && node->TokenClass != tcColumnName) ErrorExpectedClass(node, ClassBit(tcColumnName));
}

void TExpressionVerifier::ExpectConstantValue(TExpToken* node) {
    if (node != nullptr && node->TokenClass != tcConstantValue) ErrorExpectedClass(node, ClassBit(tcConstantValue));
}

void TExpressionVerifier::ExpectColumnOrConstant(TExpToken* node) {
    if (node != nullptr && node->TokenClass != tcColumnName && node->TokenClass != tcConstantValue)
        ErrorExpectedClass(node, ClassBit(tcColumnName) | ClassBit(tcConstantValue));
}

// ---- Result rules ----

uint8_t TExpressionVerifier::UnaryResultType(const TExpToken* node) {
    if (node->Code == ocNot) return dtBoolean;
    return TypeOf(node->Left);
}

uint8_t TExpressionVerifier::UnaryResultSubtype(const TExpToken* node) {
    if (node->Code == ocNot || node->Left == nullptr) return dstNone;
    return node->Left->SubType;
}

uint8_t TExpressionVerifier::BinaryResultType(uint8_t code, const TExpToken* left, const TExpToken* right) {
    // The order as written is tried first and the swapped one after it. For 7 + date the first
    // attempt gives 0 and the second gives date; BCD - float likewise becomes float through the
    // swap.
    if (uint8_t type = OrderedResultType(code, TypeOf(left), TypeOf(right))) return type;
    return OrderedResultType(code, TypeOf(right), TypeOf(left));
}

uint8_t TExpressionVerifier::BinaryResultSubtype(uint8_t code, const TExpToken* left, const TExpToken* right) {
    // Concatenation that involves a BLOB gives a memo whichever side the BLOB is on. This comes
    // before the money rule, which would label the result with no subtype.
    if (code == ocAdd &&
        (TypeOf(left) == dtBlob || (TypeOf(left) == dtString && TypeOf(right) == dtBlob)))
        return dstMemo;
    if (code == ocAdd || code == ocSubtract || code == ocMultiply || code == ocDivide) {
        // One money operand is enough to make the result money. Other subtypes are dropped, so an
        // autoinc column plus 1 has none.
        bool money = (left != nullptr && left->SubType == dstMoney) || (right != nullptr && right->SubType == dstMoney);
        return money ? uint8_t(dstMoney) : uint8_t(dstNone);
    }
    return dstNone;
}

// ---- Predicates ----

bool TExpressionVerifier::IsCaseFunction(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcFunctionName && (node->Code == ocUpper || node->Code == ocLower);
}

bool TExpressionVerifier::IsCaseFunctionOfColumn(const TExpToken* node) {
    // The function must have exactly one argument and it must be a bare column: UPPER(Name)
    // qualifies, UPPER(Name + 'x') does not.
    if (!IsCaseFunction(node) || node->ArgumentCount() != 1) return false;
    const TExpToken* argument = node->GetArgument(0);
    return argument != nullptr && argument->TokenClass == tcColumnName;
}

bool TExpressionVerifier::IsTextSearchFunction(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcFunctionName && node->Code == ocTextSearch;
}

// ---- Messages ----

std::string TExpressionVerifier::TypeSetText(const TypeSet& set) {
    static const struct {
        const char* name;
        uint8_t type;
        uint8_t subtype;
    } Names[] = {
        {"FixedChar", dtString, dstFixedChar}, {"GUID", dtString, dstGuid},    {"String", dtString, dstNone},
        {"Bytes", dtBytes, dstNone},           {"VarBytes", dtVarBytes, dstNone}, {"Boolean", dtBoolean, dstNone},
        {"SmallInt", dtSmallInt, dstNone},     {"Word", dtWord, dstNone},      {"AutoInc", dtInteger, dstAutoInc},
        {"Integer", dtInteger, dstNone},       {"LargeInt", dtLargeInt, dstNone}, {"Currency", dtFloat, dstMoney},
        {"Float", dtFloat, dstNone},           {"BCD", dtBCD, dstNone},        {"Date", dtDate, dstNone},
        {"Time", dtTime, dstNone},             {"Timestamp", dtTimestamp, dstNone}, {"Memo", dtBlob, dstMemo},
        {"Graphic", dtBlob, dstGraphic},       {"BLOB", dtBlob, dstNone},
    };
    std::string text = "NULL";
    size_t lastBlank = 0;
    int count = 0;
    for (const auto& entry : Names) {
        // An entry is named if both its type and its subtype are in the set; the order of the
        // table is the order in the message.
        if (!set.Types.test(entry.type) || !set.SubTypes.test(entry.subtype)) continue;
        text += ",";
        lastBlank = text.size();
        text += " ";
        text += entry.name;
        ++count;
    }
    // The last blank after a comma is replaced, so the date and time set reads "NULL, Date, Time,
    // or Timestamp expression". A single entry keeps the plain comma, as in "NULL, Memo
    // expression".
    if (count >= 2) text.replace(lastBlank, 1, " or ");
    return text + " expression";
}

std::string TExpressionVerifier::TokenClassSetText(uint32_t classes) {
    std::string text;
    size_t lastBlank = 0;
    int count = 0;
    for (uint8_t tokenClass = 0; tokenClass < 32; ++tokenClass) {
        if ((classes & ClassBit(tokenClass)) == 0) continue;
        std::string name = ExpTokenClassText(tokenClass);
        // Classes without a name are passed over before they are counted, so they leave no stray
        // comma and do not bring in the "or".
        if (name.empty()) continue;
        // Unlike the type list, this one has no leading word, so the first name goes in without a
        // comma.
        if (count > 0) {
            text += ",";
            lastBlank = text.size();
            text += " ";
        }
        text += name;
        ++count;
    }
    if (count >= 2) text.replace(lastBlank, 1, " or ");
    return text;
}

void TExpressionVerifier::ErrorExpectedTypes(const TExpToken* node, const TypeSet& set) {
    ErrorExpected(node, TypeSetText(set));
}

void TExpressionVerifier::ErrorExpected(const TExpToken* node, const std::string& what) {
    RaiseErrorAt(node->Line, node->Column, "Expected " + what + " but instead found " + node->Text);
}

void TExpressionVerifier::ErrorExpectedClass(const TExpToken* node, uint32_t classes) {
    ErrorExpected(node, TokenClassSetText(classes));
}

void TExpressionVerifier::RaiseErrorAt(int32_t line, int32_t column, const std::string& message) {
    std::string text = message + " in " + ContextText;
    // The context is appended before the cut to 255 bytes, so in a long message its end is lost
    // first. The link and the exception below receive the same shortened text.
    if (text.size() > MaxMessageLength) text.resize(MaxMessageLength);
    GetExpressionEngineLink().RaiseError(ErrorCode, DatabaseName, TableName, text, line, column);
    // An installed link must not return; should one do so, the error still stands.
    throw EExpressionError(ErrorCode, DatabaseName, TableName, text, line, column);
}

// Takes the position from the token that LastPositionedToken picks, and passes the message on as
// worded, without adding the node's text as ErrorExpected does.
void TExpressionVerifier::ErrorAtToken(TExpToken* node, const std::string& message) {
    const TExpToken* at = LastPositionedToken(node);
    RaiseErrorAt(at->Line, at->Column, message);
}

}  // namespace varnok4
