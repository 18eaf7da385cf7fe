// BindExpression and its checks: operators, columns and sub-selects.
#include "gen3/support/expr_binder.h"

#include <algorithm>
#include <cstring>

#include "gen3/support/engine_errors.h"
#include "gen3/support/expr_binder_internal.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

namespace binder {

// Binds an expression tree in place and offers structural questions about trees. BindExpression
// wraps the context in a TBinder, whose Bind sets the parent link, may turn a quoted text into a
// column, and then dispatches on the token class, with operands bound before the operator above
// them is checked. Nodes are rewritten where they stand, so pointers held by a parent stay valid
// while a column becomes a comparison or a constant becomes a date. The checks raise through Fail,
// and later lines rely on them not returning.
std::string ValueText(const TExpToken& node) {
    const size_t capacity = size_t(node.ValueCapacity);
    if (capacity == 0) return {};
    const char* text = reinterpret_cast<const char*>(node.Value());
    return std::string(text, strnlen(text, std::min<size_t>(capacity, MaxBoundedText)));
}

// Names the kind of operand for mismatch messages. A null or other token class gives an empty
// word, so the message is still built when an operand is absent.
std::string Word(const TExpToken* node) {
    if (node == nullptr) return {};
    switch (node->TokenClass) {
    case tcUnaryOperator:
    case tcBinaryOperator: return "expression";
    case tcColumnName: return "column";
    case tcConstantValue: return "constant";
    case tcFunctionName: return "function";
    default: return {};
    }
}

// Lets error messages be built for an absent operand, which shows as an empty pair of quotes.
std::string TextOf(const TExpToken* node) { return node != nullptr ? node->Text : std::string(); }

// A BLOB counts as text here only with the memo subtype; other BLOB subtypes are refused by the
// string functions and LIKE.
bool IsStringOrMemo(const TExpToken* node) {
    return node != nullptr && (node->DataType == dtString || (node->DataType == dtBlob && node->SubType == subMemo));
}

bool IsMemo(const TExpToken* node) {
    return node != nullptr && node->DataType == dtBlob && node->SubType == subMemo;
}

bool IsOfType(const TExpToken* node, uint8_t type) { return node != nullptr && node->DataType == type; }

bool IsConstant(const TExpToken* node) { return node != nullptr && node->TokenClass == tcConstantValue; }

// Two values may stand together in IN, BETWEEN, IF or COALESCE when the operator table would let
// them be compared with "=". A null operand fails, so callers may pass absent arguments.
bool EqualityAllowed(const TExpToken* left, const TExpToken* right) {
    return left != nullptr && right != nullptr &&
           BinaryOperandsAllowed(ocEqual, left->DataType, left->SubType, right->DataType, right->SubType);
}

void SetResult(TExpToken& node, uint8_t type, int32_t size, uint8_t scale, uint8_t subType) {
    node.DataType = type;
    node.SubType = subType;
    node.SetDataSize(size);
    node.Scale = scale;
}

// Storage size in bytes of the types without a declared length. The default of 2 serves boolean,
// small integer and word, so a variable-length type must not be passed here.
int32_t FixedWidth(uint8_t type) {
    switch (type) {
    case dtDate: case dtTime: case dtInteger: return 4;
    case dtTimestamp: case dtFloat: case dtLargeInt: return 8;
    default: return 2;
    }
}

// ---- TBinder -------------------------------------------------------------------------------

void TBinder::Fail(const std::string& message) const {
    // The message is cut to the length a context item may have. Callers dereference operands
    // straight after a failed check, so this must leave by an exception.
    RaiseEngineError(Context.ErrorCode, {.DatabaseName = Context.DatabaseName,
                                         .TableName = Context.TableName,
                                         .MessageText = message.substr(0, MaxContextTextLength)});
}

// Messages passed here end in " in ", and the context text finishes the sentence, for example "...
// in " followed by "HAVING clause".
void TBinder::FailIn(const std::string& message) const { Fail(message + Context.ContextText); }

// An index with no argument is skipped without an error; the caller's type check then decides
// whether the argument was required.
void TBinder::BindArgument(TExpToken& node, size_t index, bool quoted) {
    if (TExpToken* argument = node.GetArgument(index)) Bind(argument, &node, quoted);
}

void TBinder::Bind(TExpToken* node, TExpToken* parent, bool quoted) {
    if (node == nullptr) return;
    // Set before anything else because ApplyBooleanRule looks at the parent while this node is
    // being bound.
    node->Parent = parent;
    // Runs before the switch so that a constant turned into a column goes on through BindColumn in
    // the same call.
    if (quoted) TakeQuotedStringAsColumn(*node);
    switch (node->TokenClass) {
    case tcUnaryOperator: {
        // The operand is bound first, since its type decides whether the operator accepts it.
        // Under NOT a bare boolean column has by now become a comparison.
        Bind(node->Left, node, quoted);
        const TExpToken* operand = node->Left;
        if (operand == nullptr || !UnaryOperandAllowed(node->Code, operand->DataType))
            FailIn("Type mismatch between '" + node->Text + "'" + " operator and " + "'" + TextOf(operand) +
                   "' in ");
        node->DataType = UnaryResultType(node->Code, operand->DataType);
        node->SubType = UnaryResultSubtype(node->Code, operand->DataType, operand->SubType);
        // The result keeps the operand's size and scale; only type and subtype come from the
        // operator tables.
        node->SetDataSize(operand->DataSize);
        node->Scale = operand->Scale;
        break;
    }
    case tcBinaryOperator: BindBinary(*node, quoted); break;
    case tcColumnName: BindColumn(*node); break;
    case tcSubQuery: BindSubQuery(*node); break;
    case tcFunctionName: BindFunction(*node, quoted); break;
    case tcExtendedOperator: BindExtended(*node, quoted); break;
    default: break;
    }
}

// A string constant whose text names a column becomes that column; the
// constant's own shape is kept so that it can revert.
void TBinder::TakeQuotedStringAsColumn(TExpToken& node) {
    // Parameters are left out: their text is a supplied value and must not be taken for a column
    // name.
    if (node.TokenClass != tcConstantValue || node.DataType != dtString || node.ParameterFlag != 0) return;
    const std::string name = ValueText(node);
    if (name.empty() || name == "*") return;
    // The resolver looks the column up by this name, so it must be filled in before the call.
    node.ColumnName = name;
    // Saved before the resolver runs, because the resolver overwrites type, subtype, size and
    // scale. BindBinary may need these values later to undo the change.
    node.SavedType = node.DataType;
    node.SavedSubType = node.SubType;
    node.SavedSize = node.DataSize;
    node.SavedScale = node.Scale;
    if (Context.Resolver != nullptr && Context.Resolver(Context.ResolverObject, node)) {
        node.TokenClass = tcColumnName;
        // Tells BindColumn that the lookup is already done, and tells BindBinary that this column
        // may still go back to being text.
        node.TakenAsColumn = 1;
        return;
    }
    // Also taken when there is no resolver or no such column; it clears the name just set and
    // anything the resolver had written to the restored fields.
    RevertToConstant(node);
}

// Requires the saved fields filled by TakeQuotedStringAsColumn, so it may be called only on a node
// that went through it. The value buffer is not touched here.
void RevertToConstant(TExpToken& node) {
    node.TokenClass = tcConstantValue;
    node.ColumnName.clear();
    node.FieldNumber = 0;
    node.TakenAsColumn = 0;
    node.DataType = node.SavedType;
    node.SubType = node.SavedSubType;
    node.SetDataSize(node.SavedSize);
    node.Scale = node.SavedScale;
}

void TBinder::BindColumn(TExpToken& node) {
    // A column taken from a quoted text was resolved when it was taken, so a second lookup is
    // skipped and only the boolean rule applies.
    if (node.TakenAsColumn == 0) {
        // "*" names no single column, and without a resolver there is nothing to ask; both leave
        // the node untyped by this step and unchanged.
        if (node.ColumnName == "*" || Context.Resolver == nullptr) return;
        if (!Context.Resolver(Context.ResolverObject, node)) FailInvalidColumn(node);
    }
    ApplyBooleanRule(node);
}

void TBinder::FailInvalidColumn(const TExpToken& node) const {
    FailIn("Invalid column name '" + node.ColumnName + "'" + " or table correlation name " + "'" + node.TableName +
           "'" + " specified in ");
}

void TBinder::BindSubQuery(TExpToken& node) {
    // The null test must come first, as the next lines dereference both queries. A binding without
    // a query, such as a filter's, therefore refuses sub-selects with the column message.
    if (Context.Query == nullptr || node.Query == nullptr) FailInvalidColumn(node);
    // The node takes the type of one value, so a second column would have no place. A sub-select
    // with no column passes this test and is refused by the next one.
    if (Context.Query->SubQueryColumnCount(*node.Query) > 1) FailIn("More than 1 column for sub-select  specified in ");
    if (!Context.Query->GetSubQueryColumn(*node.Query, node)) FailInvalidColumn(node);
}

namespace {

// Relies on the comparison codes lying in one unbroken run from ocEqual to ocLessEqual.
bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

// A column, or a function over a column: a side whose quoted string may revert.
bool IsColumnSide(const TExpToken* node) {
    return node != nullptr && (node->TokenClass == tcColumnName ||
                               (node->TokenClass == tcFunctionName && ExpressionHasColumn(node)));
}

}  // namespace

// Works in a fixed order: bind both sides, undo unwanted quoted columns, convert date texts, then
// check types. A quoted side must be text again before the conversion, which accepts only string
// constants.
void TBinder::BindBinary(TExpToken& node, bool quoted) {
    Bind(node.Left, &node, quoted);
    Bind(node.Right, &node, quoted);
    TExpToken* left = node.Left;
    TExpToken* right = node.Right;

    // A column compared with a quoted text that happens to name another column
    // compares with the text: the quoted side reverts (the right one when both are).
    if (IsColumnSide(left) && IsColumnSide(right) && (IsComparison(node.Code) || node.Code == ocAdd)) {
        // The side may be a function over a column, so the column token is looked up inside it and
        // only that inner node reverts.
        TExpToken* leftColumn = FirstColumnToken(left);
        TExpToken* rightColumn = FirstColumnToken(right);
        // For "City" = "Name", with both taken as columns, the right side becomes the text Name
        // again and the left stays a column. For "City" = Name only the left was quoted, so the
        // left reverts. Just one side is changed.
        if (rightColumn != nullptr && rightColumn->TakenAsColumn != 0) {
            RevertToConstant(*rightColumn);
        } else if (leftColumn != nullptr && leftColumn->TakenAsColumn != 0) {
            RevertToConstant(*leftColumn);
        }
    }

    // A string constant compared or combined with a date, time or timestamp is
    // read as one.
    if (left != nullptr && right != nullptr) {
        TExpToken* text = nullptr;
        const TExpToken* temporal = nullptr;
        // The string can stand on either side. Two strings or two temporal values leave text null,
        // and no conversion is tried.
        if (left->DataType == dtString && IsTemporalType(right->DataType)) {
            text = left;
            temporal = right;
        } else if (right->DataType == dtString && IsTemporalType(left->DataType)) {
            text = right;
            temporal = left;
        }
        // Only a constant holds a text to convert; a column or function stays
        // as it is and meets the type check below.
        if (text != nullptr && text->TokenClass == tcConstantValue) ConvertTemporalText(*text, *temporal);
    }

    // The null tests guard the type lookup and also SetBinaryResultType below, which takes
    // references to both operands.
    if (left == nullptr || right == nullptr ||
        !BinaryOperandsAllowed(node.Code, left->DataType, left->SubType, right->DataType, right->SubType))
        FailIn("Type mismatch between " + Word(left) + " '" + TextOf(left) + "' and " + Word(right) + " '" +
               TextOf(right) + "' in ");
    SetBinaryResultType(node, *left, *right);
}

// The text takes the type and scale of the value it is compared with, so both sides have the same
// shape when the operator is checked.
void TBinder::ConvertTemporalText(TExpToken& text, const TExpToken& temporal) const {
    if (!TryTemporalText(text, temporal.DataType))
        FailIn("Date, time, or timestamp expression expected, instead found '" + text.Text + "' in ");
    text.Scale = temporal.Scale;
}

bool TryTemporalText(TExpToken& node, uint8_t type) {
    // The conversion writes its result over the text in the same buffer, so the buffer is first
    // grown to the full value size.
    if (node.ValueCapacity < int32_t(ValueBufferSize)) node.SetBufferSize(int32_t(ValueBufferSize));
    // A text that does not convert is overwritten with date-time 0: keep it for the next try.
    const std::string saved = ValueText(node);
    if (!IsValidTemporalText(std::span<uint8_t>(node.Value(), size_t(node.ValueCapacity)), FieldTypeCode(type))) {
        // Puts the original text back with zeros after it. EXTRACT depends on this, as it tries
        // the same constant as a date, then a time, then a timestamp.
        std::memset(node.Value(), 0, size_t(node.ValueCapacity));
        std::memcpy(node.Value(), saved.data(), saved.size());
        return false;
    }
    const int32_t width = FixedWidth(type);
    // Clears what remains of the text behind the converted value. A date uses 4 bytes, so
    // everything from byte 4 to the end of the buffer becomes zero.
    std::memset(node.Value() + width, 0, size_t(node.ValueCapacity - width));
    node.DataType = type;
    node.SetDataSize(width);
    node.Scale = 0;
    return true;
}

// Turns a bare boolean into a comparison where a condition is expected. In "Active AND X = 1" the
// node Active becomes "Active = True", while in "Active = True" its parent is "=", so it stays as
// it is. The node's Parent must already be set, and a null parent counts as a condition.
void TBinder::ApplyBooleanRule(TExpToken& node) const {
    if (!Context.BooleanColumnsAsComparisons || node.DataType != dtBoolean) return;
    const TExpToken* parent = node.Parent;
    const bool logical = parent == nullptr ||
                         (parent->TokenClass == tcUnaryOperator && parent->Code == ocNot) ||
                         (parent->TokenClass == tcBinaryOperator && (parent->Code == ocAnd || parent->Code == ocOr));
    if (logical) MakeBooleanComparison(node);
}

void TBinder::BindExtended(TExpToken& node, bool quoted) {
    // Fetched before it is bound; this is sound because binding rewrites the node in place and
    // does not replace it in the argument list.
    TExpToken* value = node.GetArgument(0);
    switch (node.Code) {
    case ocLike:
    case ocNotLike: {
        const std::string prefix =
            std::string("Type mismatch between ") + (node.Code == ocLike ? "LIKE" : "NOT LIKE") +
            " operator and expression " + "'";
        BindArgument(node, 0, quoted);
        if (!IsStringOrMemo(value)) FailIn(prefix + TextOf(value) + "' in ");
        // The pattern is bound with quoting off, so a pattern that happens to equal a column name
        // stays a text.
        BindArgument(node, 1, false);
        TExpToken* pattern = node.GetArgument(1);
        if (!IsOfType(pattern, dtString)) FailIn(prefix + TextOf(pattern) + "' in ");
        break;
    }
    case ocIn:
    case ocNotIn:
    case ocBetween:
    case ocNotBetween: {
        const char* word = node.Code == ocIn ? "IN" : node.Code == ocNotIn ? "NOT IN"
                         : node.Code == ocBetween ? "BETWEEN" : "NOT BETWEEN";
        BindArgument(node, 0, quoted);
        // A list without its first operand has nothing to compare with.
        if (value == nullptr)
            FailIn(std::string("Type mismatch between ") + word + " operator and expression " + "'" + "' in ");
        for (size_t i = 1; i < node.Arguments.size(); ++i) {
            // List items and bounds are not taken as columns from quoted text: City IN ("Name")
            // compares with the text Name.
            BindArgument(node, i, false);
            TExpToken* item = node.Arguments[i];
            // Each string constant is converted separately to the type of the first operand, and
            // this has to precede the equality check on the same item.
            if (item != nullptr && IsTemporalType(value->DataType) && item->TokenClass == tcConstantValue &&
                item->DataType == dtString)
                ConvertTemporalText(*item, *value);
            if (!EqualityAllowed(value, item))
                FailIn(std::string("Type mismatch between ") + word + " operator and expression " + "'" +
                       TextOf(item) + "' in ");
        }
        const bool between = node.Code == ocBetween || node.Code == ocNotBetween;
        // The first operand counts as an argument, so IN needs at least 2 in total and BETWEEN
        // exactly 3. This catches an empty list, for which the loop above never runs.
        if (node.Arguments.size() < 2 || (between && node.Arguments.size() != 3))
            FailIn(std::string("Type mismatch between ") + word + " operator and expression " + "'" + "' in ");
        break;
    }
    case ocInSubquery:
    case ocNotInSubquery: {
        BindArgument(node, 0, quoted);
        // Binding the sub-select gives its node the type of its single column, which is what the
        // equality check compares.
        BindArgument(node, 1, quoted);
        TExpToken* query = node.GetArgument(1);
        if (!EqualityAllowed(value, query))
            FailIn(std::string("Type mismatch between ") + (node.Code == ocInSubquery ? "IN" : "NOT IN") +
                   " operator and expression " + "'" + TextOf(query) + "' in ");
        break;
    }
    // Other operator codes leave without the boolean result that the cases above share.
    default: return;
    }
    SetResult(node, dtBoolean, 2);
}

}  // namespace binder

TBindContext BindContextFor(TBindCaller caller) {
    TBindContext context;
    switch (caller) {
    // The filter uses the default member values: error code 10051 and the text "filter
    // expression".
    case TBindCaller::bcFilter: break;
    case TBindCaller::bcSourceColumns:
        // Members not named in the braces return to their defaults, so quoted strings may still
        // name columns here. A result column or assigned value is not a condition, so bare boolean
        // columns are left alone.
        context = {.ErrorCode = 11949, .ContextText = "source columns", .BooleanColumnsAsComparisons = false};
        break;
    case TBindCaller::bcHaving: context = {.ErrorCode = 11949, .ContextText = "HAVING clause"}; break;
    case TBindCaller::bcUpdateValues:
        context = {.ErrorCode = 11949, .ContextText = "update values", .BooleanColumnsAsComparisons = false};
        break;
    case TBindCaller::bcInsertValues:
        context = {.ErrorCode = 11949,
                   .ContextText = "insert values",
                   .BooleanColumnsAsComparisons = false,
                   .QuotedStringsAsColumns = false};
        break;
    }
    return context;
}

// The parent given for the root matters: with null, a lone boolean column counts as a condition
// and may be rewritten.
void BindExpression(const TBindContext& context, TExpToken* node, TExpToken* parent) {
    binder::TBinder(context).Bind(node, parent, context.QuotedStringsAsColumns);
}

// The node keeps its address and its own Parent, so whatever points at it now points at the "=".
// Its former content moves to a new left operand. The copy is not bound again, and its parent is
// "=", so the boolean rule does not apply to it twice.
void MakeBooleanComparison(TExpToken& node) {
    TExpToken* copy = AcquireExpToken();
    TExpToken* truth = AcquireExpToken();
    copy->Assign(node);
    // The third link is handed over by hand and cleared here, so that the two nodes do not both
    // hold the same child.
    copy->Third = node.Third;
    node.Third = nullptr;
    // The operands now hang below the copy.
    copy->Parent = &node;
    // Only children that pointed back at this node are redirected; a link set to some other parent
    // is kept.
    for (TExpToken* child : {copy->Left, copy->Right, copy->Third})
        if (child != nullptr && child->Parent == &node) child->Parent = copy;
    for (TExpToken* argument : copy->Arguments)
        if (argument != nullptr && argument->Parent == &node) argument->Parent = copy;

    truth->TokenClass = tcConstantValue;
    truth->Text = "True";
    truth->DataType = dtBoolean;
    truth->SetDataSize(2);
    // True is stored as the two-byte value 1, matching the data size of 2 set above.
    const int16_t one = 1;
    std::memcpy(truth->Value(), &one, sizeof one);

    node.Text = "=";
    node.TokenClass = tcBinaryOperator;
    node.Code = ocEqual;
    node.DataType = dtBoolean;
    node.SetDataSize(2);
    // The arguments now belong to the copy, so the list is emptied to keep one holder for each.
    node.Arguments.clear();
    // Left is replaced only after the copy has taken over the old link; setting it earlier would
    // lose the operand.
    node.Left = copy;
    node.Right = truth;
    truth->Parent = &node;
}

// Looks at structure only: NOT NOT (A OR B) is true, while NOT (A AND B) is false although it is
// logically an OR.
bool IsOrCondition(const TExpToken* node) {
    while (node != nullptr && node->TokenClass == tcUnaryOperator && node->Code == ocNot) node = node->Left;
    return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == ocOr;
}

bool IsAndCondition(const TExpToken* node) {
    while (node != nullptr && node->TokenClass == tcUnaryOperator && node->Code == ocNot) node = node->Left;
    return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == ocAnd;
}

bool IsUnderNot(const TExpToken* node) {
    if (node == nullptr) return false;
    if (node->TokenClass == tcUnaryOperator && node->Code == ocNot) return true;
    // Only operators are followed upwards, so a column or function directly below a NOT gives
    // false.
    if (node->TokenClass != tcBinaryOperator) return false;
    // The parent links form no cycle, but a tree is at most this deep.
    for (int32_t depth = 0; depth <= MaxExpressionDepth && node->Parent != nullptr; ++depth) {
        // In NOT (A = 1 AND B = 2), starting at "A = 1", the walk goes to AND and then to NOT,
        // giving true. A function in between ends the walk with false.
        node = node->Parent;
        if (node->TokenClass == tcUnaryOperator && node->Code == ocNot) return true;
        if (node->TokenClass != tcBinaryOperator) return false;
    }
    return false;
}

// A sub-select is not searched and counts as having no column, as does a constant or an absent
// node.
bool ExpressionHasColumn(const TExpToken* node) {
    if (node == nullptr) return false;
    switch (node->TokenClass) {
    case tcColumnName: return true;
    case tcUnaryOperator: return ExpressionHasColumn(node->Left);
    case tcBinaryOperator:
    case tcCompareOperator: return ExpressionHasColumn(node->Left) || ExpressionHasColumn(node->Right);
    case tcFunctionName:
    case tcExtendedOperator:
        for (const TExpToken* argument : node->Arguments)
            if (ExpressionHasColumn(argument)) return true;
        return false;
    default: return false;
    }
}

bool ExpressionHasAggregate(const TExpToken* node) {
    if (node == nullptr) return false;
    switch (node->TokenClass) {
    case tcUnaryOperator: return ExpressionHasAggregate(node->Left);
    case tcBinaryOperator: return ExpressionHasAggregate(node->Left) || ExpressionHasAggregate(node->Right);
    case tcFunctionName:
        // Depends on the aggregate codes being contiguous from ocSum to ocAvg. A function outside
        // that range falls through to its arguments, so UPPER(MAX(Name)) is found by way of MAX.
        if (node->Code >= ocSum && node->Code <= ocAvg) return true;
        [[fallthrough]];
    case tcExtendedOperator:
        for (const TExpToken* argument : node->Arguments)
            if (ExpressionHasAggregate(argument)) return true;
        return false;
    default: return false;
    }
}

}  // namespace varnok3
