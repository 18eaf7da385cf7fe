// The binder's function checks, CheckCoalesceArguments and CheckTypeArguments.
#include <algorithm>
#include <cstring>

#include "gen3/support/expr_binder_internal.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

namespace binder {

namespace {

// Checks the arguments of function and data-type nodes and works out the result type, size, scale
// and subtype. BindFunction chooses by function code, binds the arguments with quoting on or off
// for each position, tests them and sets the result; aggregates go to BindAggregate. CAST ends in
// CheckTypeArguments, and IF, IFNULL and COALESCE end in CheckCoalesceArguments. Those two build
// their own binder from the context and expect arguments that are already bound. A failed test
// raises, so the code after it uses the arguments without testing again.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Copies the bytes out because the value buffer has no guaranteed alignment for an integer. A
// buffer shorter than 4 bytes reads as 0, which the length check in CheckTypeArguments refuses.
int32_t Int32Value(const TExpToken& node) {
    int32_t value = 0;
    if (node.ValueCapacity >= int32_t(sizeof value)) std::memcpy(&value, node.Value(), sizeof value);
    return value;
}

// The function's result when a string or memo argument passes on: a memo BLOB
// when the argument is one, else a string of the argument's size.
void SetTextResult(TExpToken& node, const TExpToken& argument) {
    // Callers must first have passed the argument through IsStringOrMemo, since whatever is not a
    // memo is typed as a string here.
    if (IsMemo(&argument))
        SetResult(node, dtBlob, argument.DataSize, 0, subMemo);
    else
        SetResult(node, dtString, argument.DataSize);
}

}  // namespace

// Sets the result type an aggregate needs to hold its outcome, which may be wider than the type of
// its argument.
void TBinder::BindAggregate(TExpToken& node, bool quoted) {
    BindArgument(node, 0, quoted);
    const TExpToken* argument = node.GetArgument(0);
    // A missing argument is treated as the null type, so SUM, MIN, MAX and AVG meet it in their
    // type tests while COUNT accepts it.
    const uint8_t type = argument != nullptr ? argument->DataType : uint8_t(dtNull);
    const std::string prefix = Upper(node.Text) + " aggregate function ";
    // Dereferences the argument, so it may run only after a type test has turned away the null
    // type.
    const auto keep = [&] {
        SetResult(node, type, argument->DataSize, argument->Scale, argument->SubType);
    };
    switch (node.Code) {
    case ocSum:
    case ocRunSum:
        if (!IsNumericType(type)) FailIn(prefix + "must contain a numeric expression in ");
        // Sums get the next wider integer, because the total outgrows the column: two small
        // integers of 30000 give 60000, above the 16-bit limit of 32767. Large integers, floats
        // and BCD keep their own type.
        if (type == dtSmallInt || type == dtWord)
            SetResult(node, dtInteger, 4);
        else if (type == dtInteger)
            SetResult(node, dtLargeInt, 8);
        else
            keep();
        break;
    // Counting needs no particular type, so the argument is bound but not checked.
    case ocCount: SetResult(node, dtInteger, 4); break;
    default:  // MIN, MAX, AVG
        if (!IsNumericType(type) && !IsTemporalType(type))
            FailIn(prefix + "must contain a numeric, date, time, or timestamp expression in ");
        // The average of integers is seldom whole, as 1 and 2 give 1.5, so the result is a float.
        // Other types, dates included, keep the argument's shape.
        if (node.Code == ocAvg && IsIntegerType(type)) {
            SetResult(node, dtFloat, 8);
        } else {
            keep();
            // The smallest or largest value of an auto-increment column is an ordinary number, so
            // the subtype is dropped from the result.
            if (node.SubType == subAutoInc && node.Code != ocAvg) node.SubType = subNone;
        }
        break;
    }
}

void TBinder::BindFunction(TExpToken& node, bool quoted) {
    const auto argument = [&node](size_t index) { return node.GetArgument(index); };
    switch (node.Code) {
    case ocSum: case ocRunSum: case ocCount: case ocMin: case ocMax: case ocAvg:
        BindAggregate(node, quoted);
        break;
    case ocUpper:
    case ocLower: {
        BindArgument(node, 0, quoted);
        // This test also covers an absent argument, which makes the dereference below valid.
        if (!IsStringOrMemo(argument(0)))
            FailIn(std::string("Type mismatch between ") + (node.Code == ocUpper ? "UPPER" : "LOWER") +
                   " function and function argument in ");
        SetTextResult(node, *argument(0));
        break;
    }
    case ocSubstring:
        BindArgument(node, 0, quoted);
        // The FROM and FOR arguments are bound without quoting, so a quoted text there is not
        // taken as a column and fails the integer test.
        BindArgument(node, 1, false);
        BindArgument(node, 2, false);
        if (!IsStringOrMemo(argument(0)))
            FailIn("Expression argument of SUBSTRING function must be a string or memo in ");
        if (!IsOfType(argument(1), dtInteger)) FailIn("FROM argument of SUBSTRING function must be an integer value in ");
        // FOR may be left out, so a null third argument passes; a missing FROM is an error.
        if (argument(2) != nullptr && !IsOfType(argument(2), dtInteger))
            FailIn("FOR argument of SUBSTRING function must be an integer value in ");
        SetTextResult(node, *argument(0));
        break;
    case ocReplace:  // REPLACE(search WITH replacement IN text)
        // The text to search is argument 2 and gives the result its type and size. It alone may be
        // a quoted column name; the search and replacement strings stay as texts.
        BindArgument(node, 2, quoted);
        BindArgument(node, 0, false);
        BindArgument(node, 1, false);
        if (!IsStringOrMemo(argument(2))) FailIn("IN argument of REPLACE function must be a string or memo in ");
        if (!IsOfType(argument(0), dtString))
            FailIn("Type mismatch between REPLACE function and search string argument in ");
        if (!IsOfType(argument(1), dtString))
            FailIn("Type mismatch between REPLACE function and replacement string argument in ");
        SetTextResult(node, *argument(2));
        break;
    case ocPos:
    case ocOccurs: {  // POS(search IN text)
        const std::string name = node.Code == ocPos ? "POS" : "OCCURS";
        // The text is argument 1 and the search string argument 0, so quoting applies to the
        // second position only.
        BindArgument(node, 1, quoted);
        BindArgument(node, 0, false);
        if (!IsStringOrMemo(argument(1))) FailIn("Type mismatch between " + name + " function and IN argument in ");
        if (!IsOfType(argument(0), dtString))
            FailIn("Type mismatch between " + name + " function and search string argument in ");
        SetResult(node, dtInteger, 4);
        break;
    }
    case ocTrimLeading:
    case ocTrimTrailing:
    case ocTrimBoth: {  // TRIM(kind c FROM s); c is read as it stands
        BindArgument(node, 1, quoted);
        if (!IsStringOrMemo(argument(1))) FailIn("FROM argument of TRIM function must be a string or memo in ");
        const TExpToken* character = argument(0);
        // A size of 2 means one character plus the terminator, the same counting by which
        // CheckTypeArguments makes a string of length n take n + 1. An empty or longer constant is
        // refused.
        if (!IsConstant(character) || character->DataType != dtString || character->DataSize != 2)
            FailIn("Trim character argument of TRIM function must be a single character constant in ");
        SetTextResult(node, *argument(1));
        break;
    }
    case ocLength:
        BindArgument(node, 0, quoted);
        if (!IsStringOrMemo(argument(0))) FailIn("Type mismatch between LENGTH function and function argument in ");
        SetResult(node, dtInteger, 4);
        break;
    case ocCast: {
        BindArgument(node, 0, quoted);
        const TExpToken* value = argument(0);
        // A NULL constant has no type of its own, so it skips the conversion table and can be cast
        // to whatever type is asked for.
        const bool nullConstant = IsConstant(value) && value->DataType == dtNull && value->IsNull != 0;
        // The node already carries the target type when binding starts; the table is asked with
        // the target first and the source second.
        if (value == nullptr || (!nullConstant && !CastAllowed(FieldTypeCode(node.DataType), FieldTypeCode(value->DataType))))
            FailIn("Type mismatch between " + Word(value) + " '" + TextOf(value) + "'" + " and AS argument in ");
        // Sizes the node before the boolean rule runs. That rule may turn this very node into "=",
        // after which it no longer is the CAST, so it has to come last.
        CheckTypeArguments(Context, node);
        ApplyBooleanRule(node);
        break;
    }
    case ocExtractYear: case ocExtractMonth: case ocExtractWeek: case ocExtractDay: case ocExtractDayOfWeek:
    case ocExtractDayOfYear: case ocExtractHour: case ocExtractMinute: case ocExtractSecond: {
        BindArgument(node, 0, quoted);
        TExpToken* value = argument(0);
        // A constant text is read as a date, a time or a timestamp, the first that fits.
        if (IsConstant(value) && value->DataType == dtString)
            (void)(TryTemporalText(*value, dtDate) || TryTemporalText(*value, dtTime) ||
                   TryTemporalText(*value, dtTimestamp));
        if (value == nullptr || !IsTemporalType(value->DataType))
            FailIn("FROM argument of EXTRACT function must be a date, time, or timestamp in ");
        SetResult(node, dtInteger, 4);
        break;
    }
    case ocIf:
        BindArgument(node, 0, quoted);
        // Both values are bound with quoting on, whatever the caller passed. In a context without
        // a resolver such a text simply reverts to a constant.
        BindArgument(node, 1, true);
        BindArgument(node, 2, true);
        // A boolean column as the condition stays a plain column, because its parent is a function
        // and not a logical operator; its type is boolean either way.
        if (!IsOfType(argument(0), dtBoolean))
            FailIn("First expression argument of IF function must be a boolean type in ");
        // The 1 skips the condition, so only the two values are compared with each other.
        CheckCoalesceArguments(Context, "IF", node, 1);
        break;
    case ocCoalesce:
        // Quoting is off for all arguments, so a quoted text is a value here, unlike in IF and
        // IFNULL.
        for (size_t i = 0; i < node.Arguments.size(); ++i) BindArgument(node, i, false);
        CheckCoalesceArguments(Context, "COALESCE", node, 0);
        break;
    case ocIfNull:
        BindArgument(node, 0, quoted);
        BindArgument(node, 1, true);
        BindArgument(node, 2, true);
        // Argument 0 is the tested expression. It takes no part in the type comparison or in the
        // result, which both start at argument 1.
        CheckCoalesceArguments(Context, "IFNULL", node, 1);
        break;
    case ocAbs: {
        BindArgument(node, 0, quoted);
        const TExpToken* value = argument(0);
        if (value == nullptr || !IsNumericType(value->DataType))
            FailIn("Expression argument of ABS function must be an integer, floating-point, or BCD type in ");
        // The result has the same shape as the argument, so the type of the node follows the
        // column or expression inside.
        SetResult(node, value->DataType, value->DataSize, value->Scale, value->SubType);
        break;
    }
    case ocRound: {
        BindArgument(node, 0, quoted);
        const TExpToken* value = argument(0);
        if (!IsOfType(value, dtFloat) && !IsOfType(value, dtBCD))
            FailIn("Expression argument of ROUND function must be a floating-point or BCD type in ");
        // The decimal places are optional. When given they must be a constant, since their value
        // is checked now and not at evaluation.
        if (const TExpToken* places = argument(1)) {
            if (!IsConstant(places) || places->DataType != dtInteger)
                FailIn("Decimal places argument of ROUND function must be an integer constant in ");
            const int32_t count = Int32Value(*places);
            // Both ends are allowed: 0 and 32 pass, -1 and 33 are refused.
            if (count < 0 || count > 32)
                FailIn("Decimal places argument of ROUND function must be an integer constant between 0 and 32 in ");
        }
        node.DataType = value->DataType;
        node.SetDataSize(value->DataSize);
        // The scale comes from the argument and not from the decimal places: rounding a BCD of
        // scale 4 to 2 places still gives a result of scale 4.
        node.Scale = value->Scale;
        break;
    }
    case ocTextSearch:
    case ocTextOccurs: {
        const std::string name = node.Code == ocTextSearch ? "TEXTSEARCH" : "TEXTOCCURS";
        // The search text is bound without quoting, so it stays a constant as the test below
        // demands. The column is bound with the caller's setting, so a quoted column name can be
        // accepted.
        BindArgument(node, 0, false);
        BindArgument(node, 1, quoted);
        const TExpToken* search = argument(0);
        const TExpToken* column = argument(1);
        if (!IsStringOrMemo(search))
            FailIn("Type mismatch between " + name + " function and search text function argument in ");
        if (!IsConstant(search)) FailIn(name + " search text function argument must be a string constant in ");
        if (column == nullptr || column->TokenClass != tcColumnName)
            FailIn(name + " function column argument must be a valid column name in ");
        if (!IsStringOrMemo(column))
            FailIn("Type mismatch between " + name + " function and column function argument in ");
        if (node.Code == ocTextSearch) {
            SetResult(node, dtBoolean, 2);
            // As a condition the search becomes "TEXTSEARCH(...) = True". The result type has to
            // be set first, because the rule acts only on boolean nodes.
            ApplyBooleanRule(node);
        } else {
            SetResult(node, dtInteger, 4);
        }
        break;
    }
    case ocLastAutoInc:
    case ocIdentCurrent: {
        const std::string name = node.Code == ocLastAutoInc ? "LASTAUTOINC" : "IDENT_CURRENT";
        BindArgument(node, 0, false);
        const TExpToken* table = argument(0);
        if (!IsOfType(table, dtString))
            FailIn("Type mismatch between " + name + " function and " + "table name function argument in ");
        // The table name must be known while binding, as the source table is requested from the
        // query right here.
        if (!IsConstant(table)) FailIn(name + " table name function argument must " + "be a string constant in ");
        // A binding without a query, such as a filter's, still type-checks the node but does not
        // set a source table.
        if (Context.Query != nullptr) node.SourceTable = Context.Query->AddAutoIncSourceTable(ValueText(*table));
        SetResult(node, dtInteger, 4);
        break;
    }
    default:
        // Functions without a case of their own have their arguments bound, but nothing is checked
        // and the node keeps the type it had.
        for (size_t i = 0; i < node.Arguments.size(); ++i) BindArgument(node, i, quoted);
        break;
    }
}

}  // namespace binder

// Finds one common shape for the values of IF, IFNULL or COALESCE. The arguments before firstValue
// are ignored.
void CheckCoalesceArguments(const TBindContext& context, const std::string& functionName, TExpToken& node,
                            size_t firstValue) {
    const binder::TBinder binder(context);
    const std::vector<TExpToken*>& arguments = node.Arguments;
    // The min keeps the start of the range within the list when there are fewer arguments than
    // firstValue; the range is then empty and the error below is raised.
    const bool valued = std::any_of(arguments.begin() + std::min(firstValue, arguments.size()), arguments.end(),
                                    [](const TExpToken* argument) { return argument != nullptr && argument->IsNull == 0; });
    // Uses Fail and not FailIn because the context text stands in the middle of this sentence.
    if (!valued)
        binder.Fail("At least one of the " + functionName + " expression " + "arguments in " + context.ContextText +
                    " must be a non-NULL value");
    // Compares each value with its neighbour, so three values need two checks. Writing i + 1 <
    // size avoids subtracting from an unsigned size. An absent argument in a pair fails here.
    for (size_t i = firstValue; i + 1 < arguments.size(); ++i)
        if (!binder::EqualityAllowed(arguments[i], arguments[i + 1]))
            binder.FailIn("Type mismatch between " + functionName + " expression arguments in ");
    // A valued argument exists, so the first one does; it may still be NULL.
    const TExpToken& first = *arguments[firstValue];
    node.DataType = first.DataType;
    node.SubType = first.SubType;
    // Can dereference every argument: with two or more the pair check has refused nulls, and a
    // single one is known to be valued.
    const bool anyBlob = std::any_of(arguments.begin() + firstValue, arguments.end(),
                                     [](const TExpToken* argument) { return argument->DataType == dtBlob; });
    // Strings take the largest size, so that whichever value is chosen fits: sizes 3 and 6 give 6.
    // With a BLOB among the values, or with another type, the first value decides.
    if (node.DataType == dtString && !anyBlob) {
        int32_t size = 0;
        uint8_t scale = 0;
        for (size_t i = firstValue; i < arguments.size(); ++i) {
            size = std::max(size, arguments[i]->DataSize);
            scale = std::max(scale, arguments[i]->Scale);
        }
        node.SetDataSize(size);
        node.Scale = scale;
    } else {
        node.SetDataSize(first.DataSize);
        node.Scale = first.Scale;
    }
    // Last, because it may turn the node into a comparison; an IF with boolean values used as a
    // condition becomes "IF(...) = True".
    binder.ApplyBooleanRule(node);
}

// Expects the node to carry its target data type already, and derives the size, scale and BLOB
// subtype from it and the arguments.
void CheckTypeArguments(const TBindContext& context, TExpToken& node) {
    const binder::TBinder binder(context);
    const TExpToken* value = node.GetArgument(0);
    const TExpToken* first = node.GetArgument(1);
    const TExpToken* second = node.GetArgument(2);
    switch (node.DataType) {
    case dtString:
    case dtBytes:
    case dtVarBytes: {
        // Without a length argument, a cast keeps the size of its value, and a definition that has
        // no value gets 10.
        int32_t size = value != nullptr ? value->DataSize : 10;
        if (first != nullptr) {
            if (first->DataType != dtInteger) binder.FailIn("Length argument must be an integer in ");
            const int32_t length = binder::Int32Value(*first);
            if (length < 1 || length > 250)
                binder.FailIn(std::string("Length argument must be an integer greater than 0 and less than or equal to ") +
                              "250" + " in ");
            // Strings need one more byte for the terminator: a length of 20 gives size 21 for a
            // string and 20 for bytes.
            size = node.DataType == dtString ? length + 1 : length;
        }
        node.SetDataSize(size);
        node.Scale = 0;
        break;
    }
    case dtDate: case dtInteger: case dtTime:
    case dtBoolean: case dtSmallInt: case dtWord:
    case dtFloat: case dtTimestamp: case dtLargeInt:
        // Length and scale arguments are not looked at for these types, as their width is fixed.
        node.SetDataSize(binder::FixedWidth(node.DataType));
        node.Scale = 0;
        break;
    case dtBCD:
        // The size is the same for every BCD, whatever scale is given.
        node.SetDataSize(34);
        if (second != nullptr) {
            if (second->DataType != dtInteger) binder.FailIn("Scale argument must be an integer in ");
            // Read as a byte: a negative scale counts as a large one.
            const uint8_t scale = uint8_t(binder::Int32Value(*second));
            if (scale >= 5)
                binder.Fail("Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 "
                            "for the BCD data type " + context.ContextText);
            if (first != nullptr) node.Scale = scale;
        }
        break;
    case dtBlob:
        if (value != nullptr) node.SetDataSize(value->DataSize);
        // A node whose subtype is already set needs no type arguments, so the checks below apply
        // only to a BLOB without a subtype.
        if (node.SubType != subNone) break;
        if (first == nullptr || first->DataType != dtInteger) binder.FailIn("First BLOB type argument must be an integer in ");
        if (second == nullptr || second->DataType != dtInteger) binder.FailIn("BLOB type argument must be an integer in ");
        {
            const int32_t kind = binder::Int32Value(*second);
            if (kind != 1 && kind != 2 && kind != 3 && kind != 5 && kind != 7)
                binder.FailIn("BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in ");
            // The subtype codes follow the argument at a fixed distance, so 1 gives 22 and 7 gives
            // 28. The check above must come first, as other numbers would produce codes outside
            // the accepted set.
            node.SubType = uint8_t(21 + kind);
        }
        break;
    default: break;
    }
}

}  // namespace varnok3
