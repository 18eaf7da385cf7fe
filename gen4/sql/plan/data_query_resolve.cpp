// Name resolution: source columns and tables, result columns, table sets, the
// column resolvers and readers, the live field map, source tables at open and refresh.
#include <string_view>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/collation.h"
#include "gen4/support/field_descriptor.h"

namespace varnok4 {

namespace {

constexpr size_t MaxLiveFields = 1024;          // the select-list limit
constexpr int32_t MaxQualifiedNameLength = 100;
constexpr char TableSetSeparator = ';';

bool SameName(std::string_view a, std::string_view b) { return NamesEqualNoCase(a, b); }

// Relies on the comparison codes from ocEqual to ocLessEqual standing together in the enumeration;
// a code placed between them would count as a comparison here.
bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

// The query a node was parsed for; the resolving one when the node has none.
TDataQuery& NodeQuery(TDataQuery& resolving, const TExpToken* node) {
    // Query is kept on the node as an untyped pointer, so it must point to a TDataQuery for this
    // cast to hold.
    return node->Query != nullptr ? *static_cast<TDataQuery*>(node->Query) : resolving;
}

// A sub-select of an expression whose rows are a result table of its own: its
// columns stand for its first result column, not for a table's field.
bool IsCannedExpressionSubQuery(const TDataQuery& resolving, const TDataQuery& query) {
    return &query != &resolving && query.SubQueryRole == sqExpression && !query.LiveResult;
}

// The names of a ";"-joined set, sorted, each once.
void SplitTableSet(const std::string& set, TSourceAliasStringList& names) {
    // For "A;B" the passes cover positions 0 to 1 and 2 to 3, then start is 4, past the size of 3,
    // and the loop ends. Empty pieces, as in "A;;B" or an empty set, add no name.
    size_t start = 0;
    while (start <= set.size()) {
        size_t end = set.find(TableSetSeparator, start);
        if (end == std::string::npos) end = set.size();
        if (end > start) names.Add(set.substr(start, end - start));
        start = end + 1;
    }
}

bool ContainsAll(const TSourceAliasStringList& names, const TSourceAliasStringList& of) {
    // Find needs a place to report an index, which is not used here. An empty `of` is contained in
    // any set.
    int32_t index = 0;
    for (int32_t i = 0; i < of.Count(); ++i)
        if (!names.Find(of[i], index)) return false;
    return true;
}

// Types the node as field `fieldNumber` of the table and binds it there.
void BindToSourceField(TExpToken* node, TSourceTable& table, int32_t fieldNumber) {
    const TFieldDescriptor* field = table.Cursor->GetPhysicalFieldDescriptor(fieldNumber);
    node->Reference = &table;
    node->ColumnNumber = int16_t(fieldNumber);
    node->TableName = table.CorrelationName;
    // The reference, number and table name are already set at this point; without a descriptor the
    // node keeps the type it had.
    if (field == nullptr) return;
    node->DataType = field->Type();
    node->SubType = field->Subtype();
    node->Scale = field->PhysicalDecimals();
    node->SetDataSize(field->PhysicalSize());
    // A custom function names its column arguments after the table they come
    // from; the engine asks the SQL library for that name through this reference.
    TExpToken* parent = node->Parent;
    if (parent != nullptr && parent->TokenClass == tcFunctionName && parent->Code == ocCustomFunction &&
        parent->Reference == nullptr)
        parent->Reference = &table;
}

// Types the node as result column `field` at `position`.
void BindToResultField(TExpToken* node, TResultField& field, int32_t position) {
    // Reference holds a TResultField here but a TSourceTable after BindToSourceField. A node bound
    // this way must not reach ReadSourceColumn, which casts Reference to a source table;
    // ReadResultColumn uses the column number alone.
    node->Reference = &field;
    node->ColumnNumber = int16_t(position);
    node->TableName = field.CorrelationName;
    node->DataType = field.ResultType;
    node->SubType = field.ResultSubType;
    node->Scale = field.ResultScale;
    node->SetDataSize(field.ResultSize);
}

// FindSourceColumn in `query` by the node's correlation and column name.
bool BindInQuery(TDataQuery& query, TExpToken* node) {
    int32_t fieldNumber = 0;
    TSourceTable* table = query.FindSourceColumn(node->TableName, node->Name, fieldNumber, false);
    // A "*" node finds a table but leaves the field number at 0, so it is refused here. A table
    // not yet opened has no cursor to describe the field and fails too.
    if (table == nullptr || fieldNumber == 0 || table->Cursor == nullptr) return false;
    BindToSourceField(node, *table, fieldNumber);
    return true;
}

}  // namespace

// A null result means nothing matched. A table with fieldNumber 0 means the whole table was asked
// for, by "*" or, when allowEmpty is set, by an empty column name. Callers that need a real column
// must therefore test the number as well as the pointer.
TSourceTable* TDataQuery::FindSourceColumn(const std::string& correlationName, const std::string& columnName,
                                           int32_t& fieldNumber, bool allowEmpty) {
    fieldNumber = 0;
    const bool wholeTable = columnName == "*" || (columnName.empty() && allowEmpty);
    if (!correlationName.empty()) {
        // The search goes on after a table whose correlation name matches but which lacks the
        // column, since a later table may carry the same correlation name.
        for (const auto& table : SourceTables) {
            if (!SameName(table->CorrelationName, correlationName)) continue;
            if (wholeTable) return table.get();
            const int32_t number = table->FindField(columnName);
            if (number != 0) {
                fieldNumber = number;
                return table.get();
            }
        }
        return nullptr;
    }
    if (wholeTable) return FirstSourceTable();
    // Without a correlation name the tables are tried in SourceTables order, and a column name
    // found in several of them binds to the earliest.
    for (const auto& table : SourceTables) {
        const int32_t number = table->FindField(columnName);
        if (number != 0) {
            fieldNumber = number;
            return table.get();
        }
    }
    return nullptr;
}

TSourceTable* TDataQuery::FindSourceTable(const std::string& correlationName) const {
    if (correlationName.empty()) return FirstSourceTable();
    for (const auto& table : SourceTables)
        if (SameName(table->CorrelationName, correlationName)) return table.get();
    return nullptr;
}

// With a correlation name only the source column name can match. Without one, either the column
// name or the result name will do, and the result name matches whatever the field's aggregate
// kind; anyKind matters only for matches by column name.
TResultField* TDataQuery::FindResultField(bool anyKind, const std::string& name, int32_t& position,
                                          const std::string& correlationName) const {
    position = 0;
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        TResultField& field = *ResultFields[i];
        const bool kindAdmitted = anyKind || field.AggregateKind == akNone;
        bool found = false;
        if (!correlationName.empty())
            found = kindAdmitted && SameName(field.CorrelationName, correlationName) &&
                    SameName(field.ColumnName, name);
        else
            found = (kindAdmitted && SameName(field.ColumnName, name)) || SameName(field.ResultName, name);
        if (found) {
            // A field without a position of its own takes its place in the list, counted from 1:
            // the entry at index 2 gives 3. Position 0 is thus left to mean not found.
            position = field.ResultPosition != 0 ? field.ResultPosition : int32_t(i) + 1;
            return &field;
        }
    }
    return nullptr;
}

// Compares whole trees and returns the first field that has an equal one; fields without an
// expression are passed over.
TResultField* TDataQuery::FindResultFieldByExpression(const TExpToken* tree) const {
    for (const auto& field : ResultFields)
        if (field->Expression && SameExpression(field->Expression.get(), tree)) return field.get();
    return nullptr;
}

// The set is never cut to `maxLength`: a name cut short would name another table.
bool TDataQuery::ReferencedTables(std::string& tableSet, size_t maxLength, TExpToken* tree) {
    // Returns true when the tree mixes tables or holds an IN sub-select, and false when it stays
    // within one table, names none, or is a join comparison. For A.x + B.y the set is "A;B" and
    // the result true; for A.x = B.y the set is the same but the result false. After a true result
    // the set may be incomplete, because the walk stops early.
    tableSet.clear();
    if (tree == nullptr) return false;
    switch (tree->TokenClass) {
        case tcUnaryOperator:
            return ReferencedTables(tableSet, maxLength, tree->Left);
        case tcBinaryOperator:
        case tcCompareOperator: {
            std::string left;
            std::string right;
            if (ReferencedTables(left, maxLength, tree->Left)) return true;
            if (ReferencedTables(right, maxLength, tree->Right)) return true;
            // Merged before the join test, so that a join comparison also hands its caller the
            // names of both sides.
            const bool combined = MergeTableSets(left, right, tableSet);
            // A comparison between two tables is a join candidate, not a mix.
            if (IsComparison(tree->Code) && ExpressionHasColumn(tree->Left) && ExpressionHasColumn(tree->Right))
                return false;
            return combined;
        }
        case tcExtendedOperator:
        case tcFunctionName: {
            // Answered before any argument is looked at, so the set stays empty.
            if (tree->Code == ocInSubquery || tree->Code == ocNotInSubquery) return true;
            for (TExpToken* argument : tree->Arguments) {
                std::string set;
                if (ReferencedTables(set, maxLength, argument)) return true;
                std::string merged;
                // On a mix the merged text is dropped, and tableSet keeps only what the earlier
                // arguments gave.
                if (MergeTableSets(tableSet, set, merged)) return true;
                tableSet = merged;
            }
            return false;
        }
        case tcColumnName: {
            TDataQuery& query = NodeQuery(*this, tree);
            // Such a column adds no table name, so in a merge it weighs no more than a constant.
            if (IsCannedExpressionSubQuery(*this, query)) return false;
            int32_t fieldNumber = 0;
            TSourceTable* table = query.FindSourceColumn(tree->TableName, tree->Name, fieldNumber, false);
            if (table == nullptr) return false;
            // The walk also binds the node: later steps find its table and field number here, and
            // its table name becomes the correlation name. The data type is not set;
            // BindToSourceField does that.
            tree->Reference = table;
            tree->TableName = table->CorrelationName;
            tree->ColumnNumber = int16_t(fieldNumber);
            tableSet = table->CorrelationName;
            return false;
        }
        default:
            return false;
    }
}

// Returns true only when neither set contains the other, that is, when the two sides bring
// different tables together.
bool TDataQuery::MergeTableSets(const std::string& left, const std::string& right, std::string& merged) {
    // An empty side has no say: in Qty * 2 the constant gives an empty set and the result is the
    // table of Qty.
    if (left.empty() || right.empty()) {
        merged = left.empty() ? right : left;
        return false;
    }
    // Two single names need no splitting; they are either the same table or a mix of two.
    if (left.find(TableSetSeparator) == std::string::npos && right.find(TableSetSeparator) == std::string::npos) {
        if (SameName(left, right)) {
            merged = left;
            return false;
        }
        merged = left + TableSetSeparator + right;
        return true;
    }
    TSourceAliasStringList leftNames;
    TSourceAliasStringList rightNames;
    SplitTableSet(left, leftNames);
    SplitTableSet(right, rightNames);
    // Only the set with at least as many names can contain the other. "A;B" with "B" gives "A;B"
    // and false.
    const bool leftLarger = leftNames.Count() >= rightNames.Count();
    const TSourceAliasStringList& larger = leftLarger ? leftNames : rightNames;
    const TSourceAliasStringList& smaller = leftLarger ? rightNames : leftNames;
    if (ContainsAll(larger, smaller)) {
        // Equal counts keep the left set's own text.
        merged = leftLarger ? left : right;
        return false;
    }
    // Different tables: the set holds all of them.
    merged = left;
    // Appends just the names the left set lacks: "A;B" with "B;C" becomes "A;B;C".
    int32_t index = 0;
    for (int32_t i = 0; i < rightNames.Count(); ++i)
        if (!leftNames.Find(rightNames[i], index)) merged += TableSetSeparator + rightNames[i];
    return true;
}

// Looks for a comparison between columns of different tables below unary operators, AND and OR.
// Other operators and function arguments are not searched on their own.
bool TDataQuery::HasCrossTableComparison(TExpToken* tree) {
    if (tree == nullptr) return false;
    if (tree->TokenClass == tcUnaryOperator) return HasCrossTableComparison(tree->Left);
    if (tree->TokenClass != tcBinaryOperator && tree->TokenClass != tcCompareOperator) return false;
    if (tree->Code == ocAnd || tree->Code == ocOr)
        return HasCrossTableComparison(tree->Left) || HasCrossTableComparison(tree->Right);
    if (!IsComparison(tree->Code) || !ExpressionHasColumn(tree->Left) || !ExpressionHasColumn(tree->Right))
        return false;
    std::string left;
    std::string right;
    std::string merged;
    // The return values are not needed, only the two sets: A.x = B.y gives "A" and "B", whose
    // merge reports different tables. The calls also bind the column nodes they pass, as
    // ReferencedTables does everywhere.
    ReferencedTables(left, std::string::npos, tree->Left);
    ReferencedTables(right, std::string::npos, tree->Right);
    return MergeTableSets(left, right, merged);
}

bool TDataQuery::ResolveSourceColumn(void* data, TExpToken* node) {
    return BindInQuery(NodeQuery(*static_cast<TDataQuery*>(data), node), node);
}

bool TDataQuery::ResolveConditionColumn(void* data, TExpToken* node) {
    TDataQuery& resolving = *static_cast<TDataQuery*>(data);
    TDataQuery& query = NodeQuery(resolving, node);
    // Columns of the resolving query itself, and of sub-queries in any other role, are plain
    // source columns.
    if (&query == &resolving || query.SubQueryRole != sqExpression) return BindInQuery(query, node);
    // With no result column there is nothing for the sub-select's node to stand for, so it stays
    // unresolved.
    if (query.ResultFields.empty()) return false;
    TResultField& first = *query.ResultFields.front();
    if (query.LiveResult) {
        // A live sub-select reads its table: its column is that table's field.
        node->Name = first.ColumnName;
        return BindInQuery(query, node);
    }
    // A canned sub-select's rows are its result table: the node is its first column.
    BindToResultField(node, first, first.ResultPosition != 0 ? first.ResultPosition : 1);
    // Binding sets the reference, position and type but not the name, which is brought into line
    // here.
    node->Name = first.ResultName;
    return true;
}

// A column anywhere inside an aggregate's argument (SUM(Qty * 2) as well as
// SUM(Qty)) is read from the source rows; the others wait for the grouped row.
bool TDataQuery::ResolveAggregateColumn(void* data, TExpToken* node) {
    // Climbs the Parent links to the root, so these must be set before the resolver runs.
    for (const TExpToken* parent = node->Parent; parent != nullptr; parent = parent->Parent)
        if (parent->TokenClass == tcFunctionName && IsAggregateCode(parent->Code))
            return ResolveSourceColumn(data, node);
    // Reports success without binding, so a true result does not mean that the node has a
    // reference.
    return true;
}

bool TDataQuery::ResolveResultColumn(void* data, TExpToken* node) {
    TDataQuery& query = *static_cast<TDataQuery*>(data);
    int32_t position = 0;
    // Any kind is admitted, so an aggregate's result column can also be found by its source column
    // name.
    TResultField* field = query.FindResultField(true, node->Name, position, node->TableName);
    if (field == nullptr) return false;
    BindToResultField(node, *field, position);
    return true;
}

// The resolvers cast their data pointer back to TDataQuery, so the query itself has to go along
// with the routine.
void TDataQuery::SetColumnResolver(ColumnResolverRoutine routine) { Verifier().SetColumnResolver(this, routine, this); }

// The table is only recorded here; OpenFunctionTables opens it. The query owns it, and the
// returned pointer survives growth of the list, because the list holds pointers and not the tables
// themselves. Each call adds an entry, even for a name already present.
void* TDataQuery::CreateExpressionSourceTable(const std::string& tableName) {
    auto table = std::make_unique<TSourceTable>(*this);
    table->SetTableName(tableName);
    AutoIncTables.push_back(std::move(table));
    return AutoIncTables.back().get();
}

void TDataQuery::ReadSourceColumn(void*, uint8_t*, TExpToken* node) {
    // The owner and buffer arguments are ignored: everything comes from the node's reference,
    // which must have been bound to a source table or be null.
    auto* table = static_cast<TSourceTable*>(node->Reference);
    TDataCursor* cursor = table != nullptr ? table->Cursor : nullptr;
    const TFieldDescriptor* field = cursor != nullptr ? cursor->GetPhysicalFieldDescriptor(node->ColumnNumber) : nullptr;
    if (field == nullptr) {
        // A column that cannot be reached reads as null instead of raising an error.
        node->IsNull = 1;
        return;
    }
    // Rows are stepped into the table's own buffer; a live result, which has
    // none, reads the record its cursor stands on.
    uint8_t* record = table->RecordBuffer() != nullptr ? table->RecordBuffer() : cursor->CurrentRecord.data();
    cursor->ReadFieldIntoNode(*field, node->ColumnNumber, true, record, node);
}

void TDataQuery::ReadResultColumn(void* owner, uint8_t* recordBuffer, TExpToken* node) {
    // Here the row comes from the caller's buffer, and the column number is the position that
    // ResolveResultColumn stored in the node.
    TDataCursor* cursor = static_cast<TDataQuery*>(owner)->ResultCursor;
    const TFieldDescriptor* field =
        cursor != nullptr && recordBuffer != nullptr ? cursor->GetFieldDescriptor(node->ColumnNumber) : nullptr;
    if (field == nullptr) {
        node->IsNull = 1;
        return;
    }
    cursor->ReadFieldIntoNode(*field, node->ColumnNumber, false, recordBuffer, node);
}

void TDataQuery::SetLiveFieldMap() {
    TSourceTable* first = FirstSourceTable();
    // The map is installed on the first table's cursor, so that table has to be open; otherwise
    // nothing is changed.
    if (first == nullptr || first->Cursor == nullptr) return;
    TDataCursor& cursor = *first->Cursor;
    const std::string database =
        GetSession().ServesRemoteClient() ? first->Database->GetDatabaseName() : first->Database->GetPath();
    // The two lists run in parallel: each column adds one entry to both, with an empty tree for a
    // plain field, so that an index in one fits the other.
    std::vector<TFieldDescriptor> fields;
    std::vector<TExpressionPtr> trees;
    for (const auto& column : ResultFields) {
        if (fields.size() == MaxLiveFields) break;
        TResultField& result = *column;
        const int16_t position = int16_t(result.ResultPosition != 0 ? result.ResultPosition : fields.size() + 1);
        TFieldDescriptor field{};
        if (result.Calculated) {
            // Only strings and byte types get a declared size: a string result of size 21 is
            // declared as 20, while a byte result of 21 stays 21.
            field.SetType(result.ResultType);
            field.SetSubtype(result.ResultSubType);
            field.SetDecimals(result.ResultScale);
            // A string's result size counts its terminating zero.
            if (result.ResultType == dtString)
                field.SetDeclaredSize(uint16_t(result.ResultSize - 1));
            else if (result.ResultType == dtBytes || result.ResultType == dtVarBytes)
                field.SetDeclaredSize(uint16_t(result.ResultSize));
            field.SetComputed(true);
            // A copy, because the cursor takes over the tree given to it while the result field
            // keeps its own.
            trees.emplace_back(CopyExpression(result.Expression.get()));
        } else {
            TSourceTable& table = result.SourceTable != nullptr ? *result.SourceTable : *first;
            // Starts from the table's whole descriptor, so attributes not overwritten below carry
            // over to the live field. The source field number must be a position the cursor has.
            field = *table.Cursor->GetPhysicalFieldDescriptorAt(result.SourceFieldNumber);
            // Has to come before SetName below: Name() is still the table's own field name here,
            // not the result name.
            field.SetQualifiedName(LeftChars(table.TableName + "." + field.Name(), MaxQualifiedNameLength));
            field.SetSourceFieldNumber(int16_t(result.SourceFieldNumber));
            field.SetSourceDatabase(LeftChars(database, MaxQualifiedNameLength));
            trees.emplace_back();
        }
        field.SetName(LeftChars(result.ResultName, int32_t(TFieldDescriptor::MaxNameLength)));
        field.SetNumber(position);
        fields.push_back(field);
    }
    // The calculated fields and the WHERE filters read the table's own fields
    // by their numbers.
    cursor.QueryFieldMap = true;
    // The descriptors go in first; the expressions are then attached to them by number, counted
    // from 1.
    cursor.SetCursorFieldDescriptors(fields);
    for (size_t i = 0; i < trees.size(); ++i)
        if (trees[i]) cursor.SetComputedFieldExpression(int32_t(i) + 1, std::move(trees[i]));
}

void TDataQuery::OpenSourceTables() {
    uint16_t level = 0;
    for (const auto& table : SourceTables) {
        // Levels count from 1 in SourceTables order, so level 1 is the first table.
        table->Level = ++level;
        if (table->Cursor == nullptr) table->Open(RequestLive);
        // The first table settles the query's locale unless the statement gave one.
        if (level == 1 && !LocaleGiven) LocaleId = table->Cursor->GetLocaleId();
    }
}

void TDataQuery::OpenFunctionTables() {
    // Opened with false whatever RequestLive says, unlike the source tables; those already open
    // are kept.
    for (const auto& table : AutoIncTables)
        if (table->Cursor == nullptr) table->Open(false);
}

void TDataQuery::RefreshSourceTables() {
    const bool plan = WantPlan();
    if (plan) {
        AddPlanLine("Tables Involved");
        // Fifteen dashes underline the fifteen characters of the heading.
        AddPlanLine(std::string(15, '-'));
        AddPlanLine("");
    }
    for (const auto& table : SourceTables) {
        // Expects OpenSourceTables to have run, as the cursor is used without a test. Refreshing
        // comes before the plan line, so that the row count shown is the refreshed one.
        table->Cursor->Refresh();
        if (!plan) continue;
        AddPlanLine(table->TableName + " (" + table->CorrelationName + ") table opened " +
                    (table->Exclusive ? "exclusive" : "shared") + ", has " +
                    std::to_string(table->Cursor->GetTableRecordCount()) + " rows");
    }
    if (plan) AddPlanLine("");
}

void TDataQuery::RefreshFunctionTables() {
    for (const auto& table : AutoIncTables) {
        // A function table with no cursor by now was never opened, so the statement fails here
        // with a message before the cursor is used.
        if (table->Cursor == nullptr) RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
        table->Cursor->Refresh();
    }
}

}  // namespace varnok4
