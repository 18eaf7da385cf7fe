// Result columns and the clauses bound against them. The source tables'
// cursors are open when these run: every lookup reads their field lists.
//
// Result names are made in position order: a column's candidate name is
// compared with the final names of the columns before it only, so of two
// columns that would share a name the first keeps it plain.
#include <algorithm>
#include <string_view>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/value_types.h"
#include "gen4/support/os_names.h"

namespace varnok3 {

namespace {

// Indexed by aggregate kind, like ExpressionNames below, so both lists must follow the order of
// the ak constants up to akCount. A sum over column Qty is named "Sum Of Qty".
constexpr const char* AggregatePrefixes[] = {"", "Sum Of ", "Running Sum Of ", "Min Of ", "Max Of ",
                                             "Average Of ", "Count Of "};
// The names for an item that is no plain column and so has no column name to append to a prefix: a
// sum over a product becomes "Sum Of Expr".
constexpr const char* ExpressionNames[] = {"Expression",   "Sum Of Expr",     "Running Sum Of Expr", "Min Of Expr",
                                           "Max Of Expr",  "Average Of Expr", "Count Of Expr"};

bool Same(const std::string& a, const std::string& b) { return varnok4::SameNameNoCase(a, b); }

// Column sizes are kept in one byte. Without the clamp a size of 300 would wrap to 44; with it the
// result is 251. The cut hides an oversize, so a limit check has to look at the size before it was
// cut.
uint8_t CutSize(int32_t size) { return uint8_t(std::clamp(size, 0, 251)); }


}  // namespace

// ---- Source tables ---------------------------------------------------------------------

int16_t TSourceTable::GetFieldNumber(const std::string& name) const {
    // A table without an open cursor answers 0, the same as for an unknown name, so a search by
    // column name passes over it and goes on to the next table.
    if (!CursorOpen()) return 0;
    const TFieldValues& fields = Cursor->Fields();
    for (int32_t i = 1; i <= fields.FieldCount(); ++i) {
        const TFieldDescriptor& field = fields.GetFieldDescriptorAt(i);
        // The loop counts list positions, but the result is the descriptor's own field number.
        // That is the number callers hand to GetPhysicalFieldDescriptor, so the loop index must
        // not be returned in its place.
        if (Same(field.Name, name)) return field.FieldNumber;
    }
    return 0;
}

// Gives COUNT(*) a real column to refer to. The pointer leads into the cursor's own field list and
// is not the caller's to free; null means a closed cursor or a table whose fields are all hidden.
const TFieldDescriptor* TSourceTable::GetFirstField() const {
    if (!CursorOpen()) return nullptr;
    const TFieldValues& fields = Cursor->Fields();
    for (int32_t i = 1; i <= fields.FieldCount(); ++i)
        if (!fields.GetFieldDescriptorAt(i).Hidden) return &fields.GetFieldDescriptorAt(i);
    return nullptr;
}

TSourceTable* TDataQuery::FindTableByCorrelation(const std::string& name) const {
    for (const auto& table : SourceTables)
        if (Same(table->CorrelationName, name)) return table.get();
    return nullptr;
}

// An empty correlation admits every table, and the first one in list order that has the column
// wins. When nothing is found *fieldNumber is left as it was, so callers set it to 0 beforehand.
TSourceTable* TDataQuery::FindSourceTable(const std::string& correlation, const std::string& column,
                                          int16_t* fieldNumber) const {
    const bool named = !column.empty() && column != "*";
    for (const auto& table : SourceTables) {
        if (!correlation.empty() && !Same(table->CorrelationName, correlation)) continue;
        // Without a real column name the first table that passes the correlation test is taken,
        // with field number 0. Expressions and COUNT(*) get their table this way, without needing
        // an open cursor.
        if (!named) {
            if (fieldNumber != nullptr) *fieldNumber = 0;
            return table.get();
        }
        if (const int16_t number = table->GetFieldNumber(column)) {
            if (fieldNumber != nullptr) *fieldNumber = number;
            return table.get();
        }
    }
    return nullptr;
}

// Returns a zero-based index, or -1. With withAggregates false an aggregate cannot be found by the
// column it works on, yet an unqualified search still finds it by its result name: for SUM(b) AS
// total, "total" matches and "b" does not. With a correlation given, result names are not
// considered at all.
int32_t TDataQuery::FindResultColumn(bool withAggregates, const std::string& column,
                                     const std::string& correlation) const {
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField& field = *ResultFields[i];
        const bool eligible = withAggregates || field.Aggregate == akNone;
        if (!correlation.empty()) {
            if (eligible && Same(field.TableCorrelation, correlation) && Same(field.ColumnName, column))
                return int32_t(i);
        } else if ((eligible && Same(field.ColumnName, column)) || Same(field.ResultName, column)) {
            return int32_t(i);
        }
    }
    return -1;
}

namespace {
// An aggregate of the HAVING clause is the select list's one when the trees have
// the same nodes; their types may differ, as HAVING binds its columns against the
// result columns: the b of SUM(b) there takes the sum's wider type, not b's.
// Constants still compare by type and value.
bool SameAggregateTree(const TExpToken* a, const TExpToken* b) {
    // Two missing branches are equal; one missing branch is not, as the pointer comparison then
    // yields false. Past this line both nodes can be dereferenced.
    if (a == nullptr || b == nullptr) return a == b;
    if (!SameAggregateTree(a->Left, b->Left) || !SameAggregateTree(a->Right, b->Right)) return false;
    if (a->Arguments.size() != b->Arguments.size()) return false;
    for (size_t i = 0; i < a->Arguments.size(); ++i)
        if (!SameAggregateTree(a->Arguments[i], b->Arguments[i])) return false;
    if (a->TokenClass == tcConstantValue || b->TokenClass == tcConstantValue) return a->SameAs(*b);
    // Table names take part, so both trees must have been through their resolvers first. These
    // write the correlation name into each column node, which makes an unqualified SUM(b) equal to
    // SUM(t.b).
    return a->TokenClass == b->TokenClass && a->Code == b->Code && Same(a->ColumnName, b->ColumnName) &&
           Same(a->TableName, b->TableName) && a->ParameterFlag == b->ParameterFlag &&
           a->PartialLength == b->PartialLength && a->CaseInsensitive == b->CaseInsensitive;
}
}  // namespace

// The select list's trees have the aggregate function itself as their root, so the tree passed in
// must start at the aggregate node too, not at its argument. Of several equal aggregates the first
// is returned.
int32_t TDataQuery::FindAggregateColumn(const TExpToken& tree) const {
    for (size_t i = 0; i < ResultFields.size(); ++i)
        if (ResultFields[i]->Aggregate != akNone && SameAggregateTree(ResultFields[i]->Tree.get(), &tree))
            return int32_t(i);
    return -1;
}

// Called through the binding context, whose ResolverObject comes back as object and must therefore
// be a TDataQuery. On false the node has not been touched.
bool TDataQuery::ResolveSourceColumn(void* object, TExpToken& node) {
    TDataQuery& query = *static_cast<TDataQuery*>(object);
    int16_t number = 0;
    TSourceTable* table = query.FindSourceTable(node.TableName, node.ColumnName, &number);
    // A table with number 0 means the node named no particular column, so there is no field whose
    // type it could take.
    if (table == nullptr || number == 0) return false;
    const TFieldDescriptor& field = table->Cursor->Fields().GetPhysicalFieldDescriptor(number);
    node.SourceTable = table;
    node.FieldNumber = uint16_t(number);
    // An unqualified name gets its table's correlation name here. Later lookups then go straight
    // to this table instead of to the first one with such a column.
    node.TableName = table->CorrelationName;
    node.DataType = field.Type;
    node.SubType = field.Subtype;
    node.SetDataSize(field.StoredSize);
    node.Scale = field.Decimals;
    return true;
}

// The counterpart of ResolveSourceColumn for clauses that work on the finished result: FieldNumber
// becomes the one-based result position instead of a source field number. Types and positions are
// read from ResultFields, so BindResultColumns has to run first.
bool TDataQuery::ResolveResultColumn(void* object, TExpToken& node) {
    TDataQuery& query = *static_cast<TDataQuery*>(object);
    // Aggregates are admitted because the argument of an aggregate in HAVING is looked up here as
    // well: the b of SUM(b) may occur in the select list only inside that sum.
    const int32_t i = query.FindResultColumn(true, node.ColumnName, node.TableName);
    if (i < 0) return false;
    const TResultField& field = *query.ResultFields[size_t(i)];
    node.FieldNumber = uint16_t(field.ResultPosition);
    node.TableName = field.TableCorrelation;
    node.DataType = field.ResultType;
    node.SubType = field.ResultSubType;
    node.SetDataSize(field.ResultSize);
    node.Scale = field.ResultScale;
    return true;
}

// ---- Names -----------------------------------------------------------------------------

std::string TDataQuery::NumberResultName(const std::string& base, int32_t n) {
    // A name that grows too long loses characters at its front, so the number always survives.
    // With the limit of 30, a base of 30 characters and n = 2 keep the last 28 characters and add
    // "_2".
    const std::string suffix = "_" + std::to_string(n);
    if (base.size() + suffix.size() <= MaxResultNameLength) return base + suffix;
    const size_t keep = MaxResultNameLength > suffix.size() ? MaxResultNameLength - suffix.size() : 0;
    return base.substr(base.size() - std::min(keep, base.size())) + suffix;
}

// A requested name takes precedence over one built from the column name and the aggregate. Only
// the columns before position are compared, so the caller must go through the columns in ascending
// order, with the earlier names already final.
std::string TDataQuery::MakeResultName(const std::string& columnName, const std::string& requestedName,
                                       size_t position, uint8_t aggregate) const {
    // A kind beyond akCount is treated as no aggregate, which keeps the index inside both name
    // lists.
    const uint8_t kind = aggregate <= akCount ? aggregate : uint8_t(akNone);
    std::string base = requestedName.size() > MaxResultNameLength
                           ? requestedName.substr(requestedName.size() - MaxResultNameLength)
                           : requestedName;
    if (base.empty()) base = columnName.empty() ? ExpressionNames[kind] : AggregatePrefixes[kind] + columnName;
    // The first of base, base_1, base_2, ... that no column before this one
    // carries (names compare without case). One pass marks the numbers taken:
    // a name is base itself, or ends in "_" and the number whose numbered
    // form of base it is.
    const size_t before = std::min(position, ResultFields.size());
    // Each earlier name marks at most one number, and there is one flag more than there are
    // earlier names. One flag therefore stays false, and the search at the end needs no bounds
    // check.
    std::vector<bool> taken(before + 1, false);
    for (size_t i = 0; i < before; ++i) {
        const std::string& name = ResultFields[i]->ResultName;
        if (Same(name, base)) {
            taken[0] = true;
            continue;
        }
        const size_t mark = name.rfind('_');
        // At most five digits may follow the underscore, so the number read below is 99999 at the
        // most and cannot overflow.
        if (mark == std::string::npos || mark + 1 == name.size() || name.size() - mark > 6) continue;
        int32_t n = 0;
        // A character that is no digit sets n to -1, which ends the loop and makes the next test
        // skip the name.
        for (size_t j = mark + 1; j < name.size() && n >= 0; ++j)
            n = name[j] >= '0' && name[j] <= '9' ? n * 10 + (name[j] - '0') : -1;
        // A number above the count of earlier columns can never be the first free one and would
        // lie outside the flags. For base Qty after Qty, QTY_1 and Qty_7, numbers 0 and 1 are
        // marked, 7 is skipped as it exceeds 3, and the new name is Qty_2.
        if (n < 1 || size_t(n) > before) continue;
        const std::string_view stem = std::string_view(name).substr(0, mark);
        // base + "_" + n, or the cut form that keeps 30 characters.
        if ((name.size() <= MaxResultNameLength && stem.size() == base.size() &&
             varnok4::SameNameNoCase(stem, base)) ||
            (name.size() == MaxResultNameLength && Same(name, NumberResultName(base, n))))
            taken[size_t(n)] = true;
    }
    size_t n = 0;
    while (taken[n]) ++n;
    return n == 0 ? base : NumberResultName(base, int32_t(n));
}

// ---- Result columns --------------------------------------------------------------------

void TDataQuery::InsertTableColumns(TSourceTable& table, size_t position) {
    // Needs the table's cursor to be open. The visible fields go in one after another from
    // position on, in field order, and whatever stood there moves back.
    const TFieldValues& fields = table.Cursor->Fields();
    for (int32_t i = 1; i <= fields.FieldCount(); ++i) {
        const TFieldDescriptor& field = fields.GetFieldDescriptorAt(i);
        if (field.Hidden) continue;
        auto column = std::make_unique<TResultField>(*this);
        column->SourceTable = &table;
        column->TableCorrelation = table.CorrelationName;
        column->ColumnName = field.Name;
        column->SourceFieldNumber = field.FieldNumber;
        column->SourceType = column->ResultType = field.Type;
        column->SourceSubType = column->ResultSubType = field.Subtype;
        column->SourceSize = column->ResultSize = CutSize(field.StoredSize);
        column->SourceScale = column->ResultScale = field.Decimals;
        column->ExpressionText = field.Name;
        // Each expanded field gets a one-node tree, the same form as a column bound by name, so
        // the binding step can treat it like any other item.
        column->Tree.reset(AcquireExpToken());
        column->Tree->TokenClass = tcColumnName;
        column->Tree->Text = field.Name;
        column->Tree->ColumnName = field.Name;
        column->Tree->TableName = table.CorrelationName;
        // This name takes only the columns to its left into account and is provisional:
        // BindResultColumns names every column again once all of them are in place.
        column->ResultName = MakeResultName(field.Name, {}, position, akNone);
        ResultFields.insert(ResultFields.begin() + std::ptrdiff_t(position), std::move(column));
        ++position;
    }
}

// Fills in what the select list and HAVING share. The callers differ in the resolver, which
// decides whether names mean source fields or result columns, and in whether quoted strings may be
// columns. The context points back to this query and must not outlive it.
TBindContext TDataQuery::ColumnBindContext(const char* context, ColumnResolver resolver, bool quotedAsColumns) {
    TBindContext binding;
    binding.ErrorCode = 11949;
    binding.ContextText = context;
    binding.ResolverObject = this;
    binding.Resolver = resolver;
    binding.Query = this;
    binding.BooleanColumnsAsComparisons = true;
    binding.QuotedStringsAsColumns = quotedAsColumns;
    return binding;
}

// Each step relies on the ones before it: positions are final only after "*" is expanded, names
// need the bound columns, and the GROUP BY and UNION checks need the types and the Expression
// flags. The other clauses look into ResultFields and so come after this method.
void TDataQuery::BindResultColumns() {
    // 1. "*" items become the columns of their tables.
    for (size_t i = 0; i < ResultFields.size();) {
        TResultField& item = *ResultFields[i];
        if (item.ColumnName != "*" || item.Aggregate != akNone) {
            ++i;
            continue;
        }
        // A "*" stands for any number of columns, so it cannot carry a single name of its own.
        if (!item.DefaultName)
            Raise("Invalid use of column correlation name '" + item.ResultName + "'" + " for " + "'" + "*" + "'" +
                  " specified in source columns");
        // A copy, because erasing the item destroys the object that item refers to.
        const std::string correlation = item.TableCorrelation;
        ResultFields.erase(ResultFields.begin() + std::ptrdiff_t(i));
        const size_t before = ResultFields.size();
        if (!correlation.empty()) {
            TSourceTable* table = FindTableByCorrelation(correlation);
            if (table == nullptr)
                Raise("Invalid column name '" + std::string("*") + "'" + " or table correlation name " + "'" +
                      correlation + "'" + " specified in source columns");
            InsertTableColumns(*table, i);
        } else {
            std::vector<TSourceTable*> tables;
            for (const auto& table : SourceTables) tables.push_back(table.get());
            // Sorts a separate list of pointers, so the columns come out by table number while
            // SourceTables keeps the order in which unqualified names are searched.
            std::stable_sort(tables.begin(), tables.end(),
                             [](const TSourceTable* a, const TSourceTable* b) { return a->TableNumber < b->TableNumber; });
            size_t at = i;
            for (TSourceTable* table : tables) {
                const size_t count = ResultFields.size();
                InsertTableColumns(*table, at);
                at += ResultFields.size() - count;
            }
        }
        // Steps over the inserted columns. With three items and "*" at index 1, two remain after
        // the erase; four inserted fields make six, and i becomes 5, the former third item. A
        // table without visible fields adds 0, and i already names the next item.
        i += ResultFields.size() - before;
        // Further expansion is pointless here, since step 2 is certain to raise the error for this
        // count.
        if (int32_t(ResultFields.size()) > MaxResultColumns) break;
    }

    // 2. Result columns and the hidden AVG counters together fit a table.
    int32_t averages = 0;
    for (const auto& field : ResultFields) averages += field->Aggregate == akAvg ? 1 : 0;
    if (int32_t(ResultFields.size()) + averages > MaxResultColumns)
        Raise("Maximum number of columns (" + std::to_string(MaxResultColumns) + ") in result set exceeded");

    // 3. Binding and types.
    const TBindContext binding = ColumnBindContext("source columns", &TDataQuery::ResolveSourceColumn, false);
    for (const auto& column : ResultFields) {
        TResultField& field = *column;
        BindExpression(binding, field.Tree.get(), nullptr);
        const TExpToken& node = *field.Tree;
        // For an aggregate the source side describes its argument and the result side the
        // function: SUM(b) has b's type as SourceType and the sum's type as ResultType. COUNT(*)
        // has no argument to look at, so both sides are taken from the node.
        const TExpToken* value = field.Aggregate != akNone ? node.GetArgument(0) : &node;
        if (field.Aggregate != akNone && field.CountStar) value = nullptr;
        // A bare column, alone or as the argument of an aggregate, is no expression. Its resolved
        // names are copied so that step 4 finds the very table the binder chose.
        if (value != nullptr && value->TokenClass == tcColumnName && value->ColumnName != "*") {
            field.Expression = false;
            field.TableCorrelation = value->TableName;
            field.ColumnName = value->ColumnName;
            field.SourceFieldNumber = int16_t(value->FieldNumber);
            if (field.DefaultName && field.Aggregate == akNone) field.ResultName = field.ColumnName;
        }
        const TExpToken& source = value != nullptr ? *value : node;
        field.SourceType = source.DataType;
        field.SourceSubType = source.SubType;
        field.SourceSize = CutSize(source.DataSize);
        field.SourceScale = source.Scale;
        field.ResultType = node.DataType;
        field.ResultSubType = node.SubType;
        field.ResultSize = CutSize(node.DataSize);
        field.ResultScale = node.Scale;
        // Only the result loses the auto-increment subtype and becomes a plain integer;
        // SourceSubType still shows what the field is in its table.
        if (field.ResultType == dtInteger && field.ResultSubType == fstAutoInc) field.ResultSubType = 0;
        if (field.ResultType == dtBlob) {
            BlobColumns = true;
            if (field.Expression) BlobExpression = true;
        }
        // Tests the node's size and not ResultSize, which CutSize has already limited to 251: a
        // string of 300 would otherwise go unnoticed.
        if ((node.DataType == dtString && node.DataSize > 251) ||
            ((node.DataType == dtBytes || node.DataType == dtVarBytes) && node.DataSize > 250))
            Raise("Column expression '" + field.ExpressionText + "'" + " exceeds the maximum allowable field size");
    }

    // 4. Tables, positions and names, in position order.
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        TResultField& field = *ResultFields[i];
        const bool columnItem = !field.Expression;
        int16_t number = 0;
        // Expressions and COUNT(*) search with a text that names no column, so they get the first
        // table that fits their correlation. A column item must really exist in the table found.
        const std::string lookup = field.CountStar ? std::string("*") : columnItem ? field.ColumnName : std::string();
        TSourceTable* table = FindSourceTable(field.TableCorrelation, lookup, &number);
        if (table == nullptr)
            Raise("Invalid column name '" + field.ColumnName + "'" + " or table correlation name " + "'" +
                  field.TableCorrelation + "'" + " specified in source columns");
        field.SourceTable = table;
        field.TableCorrelation = table->CorrelationName;
        field.ResultPosition = int16_t(i + 1);
        if (field.CountStar) {
            if (const TFieldDescriptor* first = table->GetFirstField()) {
                field.ColumnName = first->Name;
                field.SourceFieldNumber = first->FieldNumber;
            }
            // The name is built from "*" and not from the field borrowed above, so an unnamed
            // COUNT(*) reads "Count Of *".
            field.ResultName = MakeResultName("*", field.ResultName, i, akCount);
            continue;
        }
        if (columnItem) field.SourceFieldNumber = number;
        // The present ResultName counts as the requested name and is only numbered if an earlier
        // column has it. Two unnamed sums over expressions end up as "Sum Of Expr" and "Sum Of
        // Expr_1".
        field.ResultName = MakeResultName(columnItem ? field.ColumnName : std::string(), field.ResultName, i,
                                          field.Aggregate);
    }

    // 5. Aggregates beside plain columns need a GROUP BY.
    bool aggregates = false, columns = false;
    for (const auto& field : ResultFields) {
        // Constants count on neither side, so a select list of 1 and COUNT(*) passes without GROUP
        // BY.
        if (field->Aggregate != akNone)
            aggregates = true;
        else if (!field->Expression || ExpressionHasColumn(field->Tree.get()))
            columns = true;
    }
    if (aggregates && columns && !HasGroupBy) {
        const TDataQuery* top = Statement.TopQuery();
        // The top query is always held to the rule. Any other query is held to it only if it is no
        // SubSelect and the top query has no GROUP BY either.
        if (this == top || (!SubSelect && top != nullptr && !top->HasGroupBy))
            Raise("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
    }

    // 6. The UNION part that follows has this query's shape.
    if (Union && NextUnionPart != nullptr) {
        // The following part must have been bound already, as its expanded columns and result
        // types are read here. Columns are paired by position and only their types have to agree,
        // not their names or sizes.
        const TDataQuery& part = *NextUnionPart;
        const std::string label = UnionAll ? "UNION ALL" : "UNION";
        if (part.ResultFields.size() != ResultFields.size())
            Raise("The number of columns  in the " + label + " query must match the " +
                  " number of columns in the master query");
        for (size_t i = 0; i < ResultFields.size(); ++i)
            if (part.ResultFields[i]->ResultType != ResultFields[i]->ResultType)
                Raise("Type mismatch between column expression '" + part.ResultFields[i]->ExpressionText + "'" +
                      " in the " + label + " query and " + "column expression " + "'" +
                      ResultFields[i]->ExpressionText + "'" + " in the master query");
    }
}

// ---- Clauses ---------------------------------------------------------------------------

void TDataQuery::BindHaving() {
    if (!HavingTree) return;
    // Names refer to the result columns here, so a condition can use a column's result name as
    // well as its source name.
    const TBindContext binding = ColumnBindContext("HAVING clause", &TDataQuery::ResolveResultColumn, true);
    BindExpression(binding, HavingTree.get(), nullptr);
    if (HavingTree->DataType != dtBoolean) Raise("HAVING clause must be a boolean expression");
}

// Turns each aggregate in HAVING into a reference to the result column that already computes it.
// If SUM(b) is column 2, named "Sum Of b", then SUM(b) > 10 becomes a comparison of result field 2
// with 10. BindHaving must run first, because the tree match needs resolved names.
void TDataQuery::ReplaceHavingAggregates() {
    if (!HavingTree) return;
    // Depth first with an explicit stack: the tree's depth is bounded, but the
    // walk need not use the call stack for it.
    std::vector<std::pair<TExpToken*, TExpToken*>> pending{{HavingTree.get(), nullptr}};
    while (!pending.empty()) {
        auto [node, parent] = pending.back();
        pending.pop_back();
        if (node == nullptr) continue;
        node->Parent = parent;
        // Takes every code from ocSum to ocAvg for an aggregate, so the order of these constants
        // matters: a code placed between them would be searched for in the select list too.
        if (node->TokenClass == tcFunctionName && node->Code >= ocSum && node->Code <= ocAvg) {
            const int32_t i = FindAggregateColumn(*node);
            if (i < 0) Raise("Expression in HAVING clause not found in source columns");
            const TResultField& field = *ResultFields[size_t(i)];
            // The arguments may go only now, since the search above compared them. Clearing the
            // list afterwards leaves no pointers to freed nodes, and the continue below keeps the
            // walk from descending into them.
            for (TExpToken*& argument : node->Arguments) FreeExpression(argument);
            node->Arguments.clear();
            node->TokenClass = tcColumnName;
            node->Code = ocNone;
            node->ColumnName = field.ResultName;
            node->FieldNumber = uint16_t(field.ResultPosition);
            node->DataType = field.ResultType;
            node->SubType = field.ResultSubType;
            node->SetDataSize(field.ResultSize);
            node->Scale = field.ResultScale;
            continue;
        }
        // Missing branches are pushed as null and dropped when popped, which saves a test at each
        // push.
        pending.emplace_back(node->Left, node);
        pending.emplace_back(node->Right, node);
        for (TExpToken* argument : node->Arguments) pending.emplace_back(argument, node);
    }
}

void TDataQuery::RaiseInvalidColumn(const std::string& column, const std::string& correlation,
                                    const char* clause) const {
    Raise("Invalid column name '" + column + "'" + " or table correlation name " + "'" + correlation + "'" +
          " specified in " + clause);
}

// After this every item holds a valid one-based ColumnNumber, whether it was written as a number
// or a name. Item may be any type with ColumnName, TableCorrelation and ColumnNumber.
template <class Item>
void TDataQuery::BindColumnItems(std::vector<std::unique_ptr<Item>>& items, const char* clause) {
    // The clause text does more than fill messages: it also selects the GROUP BY rules, so it must
    // stay identical to the text BindGroupBy passes.
    const bool groupBy = std::string_view(clause) == "GROUP BY clause";
    if (int32_t(items.size()) > MaxResultColumns)
        Raise("Maximum number of columns (" + std::to_string(MaxResultColumns) + ") in " +
              (groupBy ? "GROUP BY" : "ORDER BY") + " clause " + "exceeded");
    for (const auto& item : items) {
        int32_t i = -1;
        if (item->ColumnName.empty()) {
            const int32_t n = item->ColumnNumber;
            // With three result columns the numbers 1 to 3 become indexes 0 to 2; 0, negative
            // numbers and 4 leave i at -1 and are refused below.
            if (n >= 1 && n <= int32_t(ResultFields.size())) i = n - 1;
            if (i >= 0 && ResultFields[size_t(i)]->ResultType == dtBlob && groupBy)
                Raise("Invalid BLOB column '" + ResultFields[size_t(i)]->ColumnName + "'" + " specified in " + clause);
            if (i < 0 || ResultFields[size_t(i)]->ResultType == dtBlob)
                Raise("Invalid column number '" + std::to_string(n) + "'" + " specified in " + clause);
        } else {
            // Aggregates are left out, so a source column name does not land on a sum over that
            // column; such a column is reached by its result name or its number.
            i = FindResultColumn(false, item->ColumnName, item->TableCorrelation);
            if (i < 0) RaiseInvalidColumn(item->ColumnName, item->TableCorrelation, clause);
            if (groupBy && ResultFields[size_t(i)]->ResultType == dtBlob)
                Raise("Invalid BLOB column '" + ResultFields[size_t(i)]->ColumnName + "'" + " specified in " + clause);
            item->ColumnNumber = int16_t(i + 1);
        }
    }
}

void TDataQuery::BindOrderBy() { BindColumnItems(OrderBy, "ORDER BY clause"); }

void TDataQuery::BindGroupBy() { BindColumnItems(GroupBy, "GROUP BY clause"); }

// Reads the result types, so it has to follow BindResultColumns.
void TDataQuery::CheckDistinct() {
    if (int32_t(ResultFields.size()) > MaxResultColumns)
        Raise("Maximum number of columns (" + std::to_string(MaxResultColumns) + ") in DISTINCT clause " + "exceeded");
    for (const auto& field : ResultFields)
        if (field->ResultType == dtBlob)
            Raise("Invalid BLOB column '" + field->ColumnName + "'" + " specified in DISTINCT clause");
}

// ---- What the binder asks of a query ---------------------------------------------------

int32_t TDataQuery::SubQueryColumnCount(TDataQuery& query) { return int32_t(query.ResultFields.size()); }

// Describes the subquery's first column in the outer node. False means that the query has no
// columns or that a live query's source field was not found; the node is then unchanged.
bool TDataQuery::GetSubQueryColumn(TDataQuery& query, TExpToken& node) {
    if (query.ResultFields.empty()) return false;
    const TResultField& field = *query.ResultFields.front();
    if (query.Live) {
        // A live result reads the source table's own field.
        int16_t number = 0;
        // node.TableName serves as the search correlation here and is replaced by the found
        // table's correlation name below.
        TSourceTable* table = query.FindSourceTable(node.TableName, field.ColumnName, &number);
        if (table == nullptr || number == 0) return false;
        const TFieldDescriptor& source = table->Cursor->Fields().GetPhysicalFieldDescriptor(number);
        node.SourceTable = table;
        node.FieldNumber = uint16_t(number);
        node.TableName = table->CorrelationName;
        node.DataType = source.Type;
        node.SubType = source.Subtype;
        node.SetDataSize(source.StoredSize);
        node.Scale = source.Decimals;
        return true;
    }
    // An expression column has no source field: its result type stands in.
    const bool sourced = field.SourceType != 0;
    // Here FieldNumber is a position in the subquery's result, whereas the live branch stores the
    // source table's field number and also sets SourceTable.
    node.FieldNumber = uint16_t(field.ResultPosition);
    node.ColumnName = field.ResultName;
    node.TableName = field.TableCorrelation;
    node.DataType = sourced ? field.SourceType : field.ResultType;
    node.SubType = sourced ? field.SourceSubType : field.ResultSubType;
    node.SetDataSize(sourced ? field.SourceSize : field.ResultSize);
    node.Scale = sourced ? field.SourceScale : field.ResultScale;
    return true;
}

// The table goes into FunctionTables and not into SourceTables, so neither column lookups nor "*"
// expansion see it. The list owns the table; the returned pointer is only borrowed.
TSourceTable* TDataQuery::AddAutoIncSourceTable(const std::string& tableName) {
    auto table = std::make_unique<TSourceTable>(*this);
    table->TableNumber = Statement.NextTableNumber();
    table->SetTableName(tableName);
    FunctionTables.push_back(std::move(table));
    return FunctionTables.back().get();
}

}  // namespace varnok3
