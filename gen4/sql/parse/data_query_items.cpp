// The items of the clauses: select columns and their aggregate classes, INSERT
// and UPDATE targets and values, ORDER BY and GROUP BY items, conditions.
#include "gen4/sql/data_query.h"
#include "gen4/sql/source_table.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_kernels.h"

namespace varnok4 {

namespace {

// Reads one item of a clause at a time: the clause loops create the field and hand it over, and
// the methods here fill it from the expression parser. Flags chosen per clause limit what an
// expression may hold, and the source text is kept as the display name. A select column that is an
// aggregate is classified by SetAggregate; one that merely contains aggregates goes through
// CollectAggregates, which makes a hidden field for each and classifies it the same way. The rest
// is a sorted name list searched by halving, and two comparators for source tables.
bool IsAggregateNode(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcFunctionName && IsAggregateCode(node->Code);
}

// A plain column (or the column of an aggregate) names the field; "*" never
// names a result column.
void TakeColumn(TResultField& field, const TExpToken* column) {
    field.SourceTableName = column->TableName;
    field.ColumnName = column->Name;
    if (field.ResultName.empty() && column->Name != "*") field.ResultName = column->Name;
}

// Copies keep no positions; a hidden aggregate's errors still point at the
// text it came from. `to` is a copy of `from`.
void CopyPositions(TExpToken* to, const TExpToken* from) {
    // Both trees have the same shape, so they are walked in step, and a null child ends that
    // branch.
    if (to == nullptr || from == nullptr) return;
    to->Line = from->Line;
    to->Column = from->Column;
    CopyPositions(to->Left, from->Left);
    CopyPositions(to->Right, from->Right);
    for (size_t i = 0; i < to->Arguments.size() && i < from->Arguments.size(); ++i)
        CopyPositions(to->Arguments[i], from->Arguments[i]);
}

}  // namespace

TResultField::~TResultField() = default;

void TDataQuery::ParseSelectColumn(TResultField& field) {
    TExpressionParser& parser = Parser();
    const size_t start = parser.TokenOffset();
    field.Expression.reset(parser.ParseExpression(SelectColumnFlags));
    if (parser.IsKeyword("AS")) {
        parser.NextToken();
        field.AliasToken.reset(parser.ParsePrimary(pfQualifiedNames));
    } else if (parser.IsNameToken() && !parser.IsKeyword("INTO") && !parser.IsKeyword("FROM")) {
        field.AliasToken.reset(parser.ParsePrimary(pfQualifiedNames));
    }
    // The text is taken after the alias has been read, so it covers both: Price * 2 AS Total is
    // kept whole.
    const std::string text = RemoveLineBreaks(parser.GetTextSince(start));

    TExpToken* expression = field.Expression.get();
    if (expression->TokenClass == tcColumnName) {
        field.Calculated = false;
        field.DisplayName = text;
        TakeColumn(field, expression);
    } else if (ExpressionHasAggregate(expression) && IsAggregateNode(expression)) {
        // The whole column is one aggregate, such as SUM(Price), so the field itself computes it
        // and no hidden field is needed.
        SetAggregate(field, text);
    } else if (ExpressionHasAggregate(expression)) {
        // Aggregates inside a larger expression, as in SUM(Price) / COUNT(Id), each get a hidden
        // field, and this column is then calculated from their results.
        CollectAggregates(expression);
        field.Calculated = true;
        field.AggregateExpression = true;
        field.DisplayName = text;
        HasCalculatedColumns = true;
        AggregateInExpression = true;
    } else {
        field.Calculated = true;
        field.DisplayName = text;
        HasCalculatedColumns = true;
    }

    // The alias comes last so that it replaces a name taken from the column: for Name AS Client
    // the result name is first Name and then Client. The check must precede the use of the token's
    // name, since ParsePrimary can return something other than a column.
    if (field.AliasToken != nullptr) {
        Verifier().ExpectColumnName(field.AliasToken.get());
        field.ResultName = field.AliasToken->Name;
        field.DefaultAlias = false;
    }
}

// Serves visible and hidden aggregates alike. Besides the kind, it raises flags on the whole query
// for running sums, averages and standard deviations.
void TDataQuery::SetAggregate(TResultField& field, const std::string& text) {
    TExpToken* aggregate = field.Expression.get();
    TExpToken* argument = aggregate->GetArgument(0);
    // An aggregate of an aggregate, such as MAX(SUM(Price)), is refused, and the error is placed
    // at the outer one.
    if (argument != nullptr && ExpressionHasAggregate(argument))
        Verifier().RaiseErrorAt(aggregate->Line, aggregate->Column, "Invalid nesting of aggregate functions");
    switch (aggregate->Code) {
        case ocSum: field.AggregateKind = akSum; break;
        case ocRunSum:
            field.AggregateKind = akRunSum;
            HasRunSum = true;
            break;
        case ocCount: field.AggregateKind = akCount; break;
        case ocMin: field.AggregateKind = akMin; break;
        case ocMax: field.AggregateKind = akMax; break;
        case ocAvg:
            field.AggregateKind = akAvg;
            HasAvg = true;
            break;
        case ocStdDev:
            field.AggregateKind = akStdDev;
            HasStdDev = true;
            break;
        default: break;
    }
    // Without an argument only the kind is set; the names and Calculated keep the values they had.
    if (argument == nullptr) return;
    // SUM(Price) can read its column directly, whereas SUM(Price * Quantity) needs its argument
    // calculated first, which is what Calculated records.
    if (argument->TokenClass == tcColumnName) {
        field.Calculated = false;
        TakeColumn(field, argument);
        field.DisplayName = text;
        // An aggregate's result column is named by preparation, not after its column.
        field.ResultName.clear();
    } else {
        field.Calculated = true;
        field.DisplayName = text;
        HasCalculatedColumns = true;
    }
}

// Walks down through operators and ordinary functions and stops at each aggregate, so columns
// inside an aggregate are never visited. SUM(A) / COUNT(B) + 1 yields two hidden fields.
void TDataQuery::CollectAggregates(TExpToken* node) {
    if (node == nullptr) return;
    switch (node->TokenClass) {
        case tcUnaryOperator:
            CollectAggregates(node->Left);
            break;
        case tcBinaryOperator:
        case tcCompareOperator:
            CollectAggregates(node->Left);
            CollectAggregates(node->Right);
            break;
        case tcExtendedOperator:
            for (TExpToken* argument : node->Arguments) CollectAggregates(argument);
            break;
        case tcColumnName:
            // A column reached here stands outside any aggregate, like Quantity in SUM(Price) +
            // Quantity, and has no single value for a group.
            Verifier().RaiseErrorAt(node->Line, node->Column, "Invalid use of non-aggregated column in expression");
        case tcFunctionName:
            if (IsAggregateCode(node->Code)) {
                // The list holds pointers, so the field keeps its address when the list grows; the
                // reference stored in the node below depends on that.
                AggregateFields.push_back(std::make_unique<TResultField>(*this));
                TResultField& hidden = *AggregateFields.back();
                // The hidden field owns its expression and the node stays in the outer tree, so it
                // needs a copy; sharing the node would free it twice.
                hidden.Expression.reset(CopyExpression(node));
                CopyPositions(hidden.Expression.get(), node);
                hidden.HiddenAggregate = true;
                hidden.DisplayName = ExpressionToText(node);
                SetAggregate(hidden, hidden.DisplayName);
                // Preparation finds the field that computes this aggregate here.
                node->Reference = &hidden;
            } else {
                // An ordinary function may wrap aggregates, as in ROUND(SUM(Price), 2), so its
                // arguments are searched too.
                for (TExpToken* argument : node->Arguments) CollectAggregates(argument);
            }
            break;
        default:
            break;
    }
}

void TDataQuery::ParseUpdateColumn(TUpdateField& field) {
    TExpressionParser& parser = Parser();
    const size_t start = parser.TokenOffset();
    // Only a primary is read, not a full expression; otherwise the = of an UPDATE assignment could
    // be taken as a comparison.
    field.ColumnToken.reset(parser.ParsePrimary(pfQualifiedNames));
    Verifier().ExpectColumnName(field.ColumnToken.get());
    field.DisplayName = parser.GetTextSince(start);
    field.TableName = field.ColumnToken->TableName;
    field.ColumnName = field.ColumnToken->Name;
}

// INSERT and UPDATE values differ only in the flags, which decide what their expressions may
// contain.
void TDataQuery::ParseUpdateValue(TUpdateValue& value, ParseFlags flags) {
    TExpressionParser& parser = Parser();
    const size_t start = parser.TokenOffset();
    value.Expression.reset(parser.ParseExpression(flags));
    value.DisplayName = parser.GetTextSince(start);
}

namespace {

// The common part of GROUP BY and ORDER BY items: a column, or the integer
// number of a result column. The item is read as an additive expression so
// that an operator after its first operand is reported as the item not being
// a column or a constant.
template <typename TField>
void ParseSortItem(TDataQuery& query, TField& field) {
    TExpressionParser& parser = query.Parser();
    const size_t start = parser.TokenOffset();
    field.Expression.reset(parser.ParseAdditive(pfQualifiedNames));
    // A field type without Descending skips this test at compile time and leaves a direction word
    // unread for whatever follows.
    if constexpr (requires { field.Descending; }) {
        if (parser.IsKeyword("ASC") || parser.IsKeyword("ASCENDING")) {
            parser.NextToken();
        } else if (parser.IsKeyword("DESC") || parser.IsKeyword("DESCENDING")) {
            field.Descending = true;
            parser.NextToken();
        }
    }
    // Taken after the direction, so ORDER BY 2 DESC gives the display name 2 DESC, the column
    // number 2 and Descending set.
    field.DisplayName = parser.GetTextSince(start);
    TExpToken* item = field.Expression.get();
    query.Verifier().ExpectColumnOrConstant(item);
    if (item->TokenClass == tcColumnName) {
        field.TableName = item->TableName;
        field.ColumnName = item->Name;
    } else {
        // The check above leaves only constants for this branch. The type is tested before the
        // value is read, because ReadIntegerValue interprets the raw bytes as an integer.
        query.Verifier().CheckIntegerOperand(item, false);
        field.ColumnNumber = ReadIntegerValue(item->DataType, item->Value);
    }
}

}  // namespace

void TDataQuery::ParseGroupByItem(TGroupByField& field) { ParseSortItem(*this, field); }

void TDataQuery::ParseOrderByItem(TOrderByField& field) { ParseSortItem(*this, field); }

// The caller owns the returned tree. The same holds for the WHERE and HAVING conditions, which
// differ from this one only in their flags.
TExpToken* TDataQuery::ParseJoinCondition() { return Parser().ParseExpression(JoinConditionFlags); }

TExpToken* TDataQuery::ParseWhereCondition() { return Parser().ParseExpression(WhereFlags); }

TExpToken* TDataQuery::ParseHavingCondition() { return Parser().ParseExpression(HavingFlags); }

// ---- Name lists and comparators ----

// The first item not below the name; with duplicates that is the first of
// the equal ones.
bool TSourceAliasStringList::Find(const std::string& name, int32_t& index) const {
    // The items must be sorted by CompareNamesNoCase. Those before low are below the name, those
    // from high on are not. Searching b in A, B, B, C moves high from 4 to 2 and to 1, then low to
    // 1, so the index is 1. In an empty list the index is 0 and the result false.
    int32_t low = 0;
    int32_t high = Count();
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (CompareNamesNoCase(Items[size_t(middle)], name) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    index = low;
    return low < Count() && CompareNamesNoCase(Items[size_t(low)], name) == 0;
}

// Inserting at the index from Find keeps the list sorted. An existing name is not added again
// unless Duplicates is set, and then the new one goes in front of its equals.
int32_t TSourceAliasStringList::Add(const std::string& name) {
    int32_t index = 0;
    if (Find(name, index) && !Duplicates) return index;
    Items.insert(Items.begin() + index, name);
    return index;
}

int CompareSourceTableNumbers(const TSourceTable* a, const TSourceTable* b) {
    // The numbers are compared as unsigned 16-bit values, so -1 would rank as 65535. Both fit an
    // int, so the subtraction cannot overflow.
    return int(uint16_t(a->DeclaredNumber)) - int(uint16_t(b->DeclaredNumber));
}

int CompareSourceTableOrder(const TSourceTable* a, const TSourceTable* b) {
    // Tables of the same level compare as equal, so this function alone does not fix their order.
    return int(a->Level) - int(b->Level);
}

}  // namespace varnok4
