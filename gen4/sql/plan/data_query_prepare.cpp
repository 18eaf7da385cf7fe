// Preparation: the per-kind steps, SELECT, the select list and its names,
// HAVING binding, the live-or-canned decision, the clause checks and index choices.
//
// A SELECT is prepared in a fixed order: its tables are opened, the select list
// is expanded, typed, bound and named, the clause checks run, and then either
// the first table's cursor becomes the (live) result or the query gets its own
// record buffers, its verified conditions and a result table (canned). Every
// flag the row generators and the WHERE optimisation read is settled here and
// nowhere else. Errors are the verifier's (11949 with the statement context) at
// the position of the node they concern; a refused statement is 11950.
#include <algorithm>
#include <unordered_set>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/source_table.h"
#include "gen4/support/collation.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

constexpr int32_t MaxResultColumns = 1024;
constexpr int32_t MaxResultStringLength = 512;   // characters; the value keeps a terminating zero too
constexpr int32_t MaxResultBytesLength = 512;
constexpr int32_t MaxColumnSize = MaxResultStringLength + 1;
constexpr size_t MaxResultNameLength = 60;
// Earlier column names (the system fields' included) a new column's name is
// compared with one by one; beyond them the names are hashed.
constexpr size_t NamesSearchedOneByOne = 16;
// A result index keeps this many key fields besides RecordID; an ORDER BY or
// GROUP BY of more items cannot be kept in order, so it is refused.
constexpr int32_t MaxSortItems = 127;

bool IsAggregateCall(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcFunctionName && IsAggregateCode(node->Code);
}

// The columns a result table adds after a column to keep its aggregate.
int32_t HiddenColumnsOf(const TResultField& field) {
    if (field.AggregateKind == akAvg) return 1;        // the row count
    if (field.AggregateKind == akStdDev) return 2;     // the row count and the plain sum
    return 0;
}

std::string AggregateNamePrefix(uint8_t kind) {
    switch (kind) {
        case akSum: return "Sum Of ";
        case akRunSum: return "Running Sum Of ";
        case akMin: return "Min Of ";
        case akMax: return "Max Of ";
        case akAvg: return "Average Of ";
        case akStdDev: return "StdDev Of ";
        case akCount: return "Count Of ";
        default: return "";
    }
}

std::string LastCharacters(const std::string& text, size_t count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}

bool IsPrintableAscii(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

TypeSet BooleanConditionTypes() {
    TypeSet set;
    set.Types.set(dtBoolean);
    set.SubTypes.set(dstNone);
    return set;
}

// Verifies a WHERE, HAVING or residual condition with the condition flag, so
// that a bare boolean column or constant becomes "= TRUE", and requires a
// boolean without subtype. `finalPass` is false for the first HAVING pass,
// whose plain columns stay untyped until the second pass binds them.
void VerifyCondition(TDataQuery& query, TExpToken* tree, ColumnResolverRoutine routine, bool finalPass) {
    if (tree == nullptr) return;
    TExpressionVerifier& verifier = query.Verifier();
    query.SetColumnResolver(routine);
    verifier.Verify(tree, true, true);
    verifier.CheckOperandTypes(tree, BooleanConditionTypes(), !finalPass);
}

bool IsSizedType(uint8_t type) { return type == dtString || type == dtBytes || type == dtVarBytes; }

// The item's result column, by the 1-based number the checks stored.
const TResultField* ItemColumn(const TDataQuery& query, int32_t number) {
    if (number < 1 || size_t(number) > query.ResultFields.size()) return nullptr;
    return query.ResultFields[size_t(number) - 1].get();
}

// The ORDER BY and GROUP BY checks: the item count, numbers within the result
// columns, names found among them, and no BLOB column.
template <typename TItem>
void CheckSortItems(TDataQuery& query, std::vector<std::unique_ptr<TItem>>& items, const std::string& clause) {
    TExpressionVerifier& verifier = query.Verifier();
    if (items.size() > size_t(MaxSortItems))
        verifier.ErrorAtToken(items[size_t(MaxSortItems)]->Expression.get(),
                              "Maximum number of " + clause + " columns (" + std::to_string(MaxSortItems) +
                                  ") exceeded");
    for (auto& item : items) {
        TExpToken* token = item->Expression.get();
        const bool byName = token != nullptr && token->TokenClass == tcColumnName;
        if (byName) {
            int32_t position = 0;
            if (query.FindResultField(false, item->ColumnName, position, item->TableName) == nullptr)
                verifier.ErrorExpected(token, "column name");
            item->ColumnNumber = position;
        } else if (ItemColumn(query, item->ColumnNumber) == nullptr) {
            verifier.ErrorExpected(token, "column number");
        }
        if (ItemColumn(query, item->ColumnNumber)->ResultType == dtBlob)
            verifier.ErrorAtToken(token, "Invalid " + clause + " BLOB column " + (byName ? "name" : "number"));
    }
}

// Column nodes of a tree that read a BLOB of a source table.
bool ReadsSourceBlob(const TExpToken* node) {
    if (node == nullptr) return false;
    if (node->TokenClass == tcColumnName && node->DataType == dtBlob && node->Reference != nullptr &&
        node->Name != "*")
        return true;
    if (ReadsSourceBlob(node->Left) || ReadsSourceBlob(node->Right)) return true;
    return std::any_of(node->Arguments.begin(), node->Arguments.end(), ReadsSourceBlob);
}

// Binds every aggregate call of a HAVING tree to the result column that
// computes it; an aggregate inside a function or a predicate needs it as much
// as one under a comparison.
template <typename TBind>
void ForEachAggregateCall(TExpToken* node, const TBind& bind) {
    if (node == nullptr) return;
    if (IsAggregateCall(node)) {
        bind(node);
        return;
    }
    ForEachAggregateCall(node->Left, bind);
    ForEachAggregateCall(node->Right, bind);
    for (TExpToken* argument : node->Arguments) ForEachAggregateCall(argument, bind);
}

// The call becomes a column node that reads `field` from the result record.
void MakeResultColumnNode(TExpToken* node, TResultField& field) {
    for (TExpToken*& argument : node->Arguments) FreeExpression(argument);
    node->Arguments.clear();
    node->TokenClass = tcColumnName;
    node->Code = ocNone;
    node->Name = field.ResultName;
    node->TableName.clear();
    node->ColumnNumber = int16_t(field.ResultPosition);
    node->Reference = &field;
    node->DataType = field.ResultType;
    node->SubType = field.ResultSubType;
    node->SetDataSize(field.ResultSize);
    node->Scale = field.ResultScale;
}

// Rows read live from the table an INSERT, UPDATE or DELETE changes would
// meet the statement's own changes: the rows an INSERT adds, the rows an
// UPDATE or DELETE has already changed. A query of such a statement that
// reads that table reads it as it was when the statement began.
bool ReadsChangedTable(const TDataQuery& query) {
    const TDataQuery* root = &query;
    while (root->ParentQuery != nullptr) root = root->ParentQuery;
    if (root == &query || root->StatementKind < skInsert || root->StatementKind > skDelete) return false;
    const TSourceTable* target = root->FirstSourceTable();
    if (target == nullptr) return false;
    return std::any_of(query.SourceTables.begin(), query.SourceTables.end(), [&](const auto& table) {
        return CompareNamesNoCase(table->DatabaseName, target->DatabaseName) == 0 &&
               CompareNamesNoCase(table->TableName, target->TableName) == 0;
    });
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------

void TDataQuery::PrepareQuery() {
    for (auto& query : SubQueries) query->PrepareQuery();
    for (auto& query : SetQueries) query->PrepareQuery();
    switch (StatementKind) {
        case skSelect: PrepareSelect(); break;
        case skInsert: PrepareInsert(); break;
        case skUpdate: PrepareUpdate(); break;
        case skDelete: PrepareDelete(); break;
        case skCreateTable: PrepareCreateTable(); break;
        case skAlterTable: PrepareAlterTable(); break;
        case skCreateIndex: PrepareCreateIndex(); break;
        case skEmptyTable:
        case skOptimizeTable:
        case skExportTable:
        case skImportTable:
        case skVerifyTable:
        case skRepairTable:
        case skUpgradeTable:
        case skDropTable:
        case skRenameTable:
        case skDropIndex: PrepareTableStatement(); break;
        default: break;   // the transaction statements prepare nothing
    }
}

void TDataQuery::PrepareSelect() {
    if (SelectIdentity) {
        CreateResultCursor();
        CreateResultTable();
        return;
    }
    // Grouping already makes the rows distinct.
    if (Distinct && HasGroupBy) Distinct = false;
    OpenSourceTables();
    VerifySelectList();

    if (!HasGroupBy) {
        if (HasHaving)
            Verifier().ErrorAtToken(HavingCondition.get(),
                                    "A GROUP BY clause must exist in order to use the HAVING clause");
        if (IsSingleGroup()) {
            SingleGroup = true;
            ImplicitGroupBy = true;
            HasGroupBy = true;
            IndexAggregate = CanUseIndexForAggregate();
        }
    }
    if (HasOrderBy) {
        CheckOrderBy();
        MatchOrderByIndex();
    }

    if (CanBeLive()) {
        LiveResult = true;
        SharedCursor = true;
        if (HasWhere) {
            VerifyWhere();
            ExtractJoinConditions();
        }
        TDataCursor& cursor = *FirstSourceTable()->Cursor;
        if (SubQueryRole == sqStatement && SetOperation == soNone && !cursor.LiveResult) {
            // The cursor was opened as a statement cursor, which its table does
            // not count; as a result the caller holds it, so it counts as a
            // user from now on (and is uncounted again when it closes).
            cursor.LiveResult = true;
            if (cursor.Table != nullptr) cursor.Table->AddCursor();
        }
        OpenFunctionTables();
        SetLiveFieldMap();
        ResultCursor = &cursor;
        const bool naturalOrder = SubQueryRole == sqExpression || SetOperation != soNone;
        cursor.SwitchToIndex(naturalOrder ? NaturalOrderIndex : OrderByIndexMatch ? OrderByIndexNumber : 0);
    } else {
        LiveResult = false;
        SharedCursor = false;
        AllocSourceBuffers();
        ChainSourceTables();
        AddJoinClauses();
        ReverseRightJoins();
        // A canned result sorts by its own index; reading the source in order
        // only pays when TOP can stop early.
        if (TopCount < 0) {
            OrderByIndexMatch = false;
            OrderByIndexNumber = 0;
        } else {
            MatchOrderByIndex();
        }
        if (HasWhere) {
            VerifyWhere();
            ExtractJoinConditions();
        }
        if (HasHaving) {
            VerifyHaving(ResolveAggregateColumn);
            BindHavingAggregates(HavingCondition.get());
            VerifyHaving(ResolveResultColumn);
        }
        SortSourceTables();
        NumberSourceTables();
        RemoveRedundantJoins();
        ConnectJoinTree();
        if (HasGroupBy && !ImplicitGroupBy)
            CheckGroupBy();
        else if (Distinct)
            CheckDistinct();
        if (JoinResidual != nullptr) VerifyJoinResidual();
        if (HasJoin) {
            VerifyAllJoinConditions();
            SplitJoinConditions();
            if (WhereCondition != nullptr) ExtractJoinConditions();
            // The conditions the edges kept decide which loops may trade places.
            OrderLoops();
        }
        ReadsBlobs = std::any_of(ResultFields.begin(), ResultFields.end(),
                                 [](const auto& field) { return ReadsSourceBlob(field->Expression.get()); }) ||
                     ReadsSourceBlob(WhereCondition.get()) || ReadsSourceBlob(RowResidual.get()) ||
                     ReadsSourceBlob(JoinResidual.get());
        CreateResultCursor();
        CreateResultTable();
        OpenFunctionTables();
    }
}

// ---- The select list ------------------------------------------------------------

void TDataQuery::VerifySelectList() {
    TExpressionVerifier& verifier = Verifier();

    // 1. The aggregates found inside expressions become hidden columns at the end.
    for (auto& field : AggregateFields) ResultFields.push_back(std::move(field));
    AggregateFields.clear();

    // 2. Star expansion.
    for (size_t i = 0; i < ResultFields.size();) {
        TResultField& field = *ResultFields[i];
        if (field.ColumnName != "*" || field.AggregateKind != akNone) {
            ++i;
            continue;
        }
        if (field.AliasToken != nullptr)
            verifier.ErrorAtToken(field.AliasToken.get(),
                                  "Invalid use of column correlation name " + field.AliasToken->Name);
        std::vector<TSourceTable*> tables;
        if (!field.SourceTableName.empty()) {
            int32_t fieldNumber = 0;
            TSourceTable* table = FindSourceColumn(field.SourceTableName, "*", fieldNumber, false);
            if (table == nullptr) verifier.ErrorExpectedClass(field.Expression.get(), ClassBit(tcColumnName));
            tables.push_back(table);
        } else {
            for (auto& table : SourceTables) tables.push_back(table.get());
            std::stable_sort(tables.begin(), tables.end(), [](const TSourceTable* a, const TSourceTable* b) {
                return CompareSourceTableNumbers(a, b) < 0;
            });
        }
        // The star's node gives the inserted columns their position; it goes
        // with its column once they are in.
        std::unique_ptr<TResultField> star = std::move(ResultFields[i]);
        ResultFields.erase(ResultFields.begin() + std::ptrdiff_t(i));
        for (TSourceTable* table : tables) i += size_t(ExpandStarColumns(*table, i, *star->Expression));
    }

    // 3. The column count, with the hidden columns a result table adds.
    int32_t columns = 0;
    for (auto& field : ResultFields) {
        columns += 1 + HiddenColumnsOf(*field);
        if (columns > MaxResultColumns)
            verifier.ErrorAtToken(field->Expression.get(), "Maximum number of columns (" +
                                                               std::to_string(MaxResultColumns) + ") exceeded");
    }

    // 4. Typing.
    for (auto& owned : ResultFields) {
        TResultField& field = *owned;
        TExpToken* expression = field.Expression.get();
        SetColumnResolver(ResolveSourceColumn);
        verifier.Verify(expression, false, true);
        const TExpToken* written = expression;
        if (field.AggregateKind != akNone && IsAggregateCall(expression) && expression->GetArgument(0) != nullptr)
            written = expression->GetArgument(0);
        field.DataType = written->DataType;
        field.SubType = written->SubType;
        field.DataSize = std::min(written->DataSize, MaxColumnSize);
        field.Scale = written->Scale;
        field.ResultType = expression->DataType;
        field.ResultSubType = expression->SubType;
        field.ResultSize = expression->DataSize;
        field.ResultScale = expression->Scale;
        field.SourceValueType = field.DataType;
        if (field.ResultType == dtBlob) {
            HasBlobColumns = true;
            if (field.Calculated) HasBlobExpression = true;
        }
        // Made only for the error: every column passes here.
        const auto sizeMessage = [&field] {
            return "Maximum field size (" + std::to_string(MaxResultStringLength) +
                   ") exceeded for column expression " + field.DisplayName;
        };
        if (field.ResultType == dtString) {
            if (int64_t(field.ResultSize) - 1 > MaxResultStringLength) verifier.ErrorAtToken(expression, sizeMessage());
            if (field.ResultSize == 1) field.ResultSize = MaxColumnSize;
            if (field.DataType == dtString && field.DataSize == 1) field.DataSize = MaxColumnSize;
        } else if (field.ResultType == dtBytes || field.ResultType == dtVarBytes) {
            if (field.ResultSize > MaxResultBytesLength) verifier.ErrorAtToken(expression, sizeMessage());
            if (field.ResultSize == 0) field.ResultSize = MaxResultBytesLength;
            if (IsSizedType(field.DataType) && field.DataType != dtString && field.DataSize == 0)
                field.DataSize = MaxResultBytesLength;
        } else if (field.ResultType == dtNull) {
            // A result column needs a type: NULL alone, or anything else that
            // stays untyped, has none.
            verifier.ErrorAtToken(expression, "Invalid column expression");
        }
        field.ResultSize = std::min(field.ResultSize, MaxColumnSize);
    }

    // 5. Binding and naming.
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        TResultField& field = *ResultFields[i];
        TExpToken* expression = field.Expression.get();
        field.ResultPosition = int32_t(i) + 1;
        std::string baseName;
        TSourceTable* table = nullptr;
        if (field.AggregateKind != akNone) {
            HasAggregates = true;
            if (field.AggregateKind == akCount && field.ColumnName == "*") {
                field.CountStar = true;
                table = field.SourceTableName.empty() ? FirstSourceTable() : FindSourceTable(field.SourceTableName);
                if (table == nullptr) verifier.ErrorExpectedClass(expression, ClassBit(tcColumnName));
                int32_t number = 0;
                std::string name;
                table->GetFirstField(number, name);
                field.SourceFieldNumber = number;
                if (const TFieldDescriptor* first = table->Cursor->GetFieldDescriptor(number)) {
                    field.DataType = first->Type();
                    field.SubType = first->Subtype();
                    field.DataSize = std::min<int32_t>(first->PhysicalSize(), MaxColumnSize);
                    field.Scale = first->PhysicalDecimals();
                    field.SourceValueType = field.DataType;
                }
                baseName = "*";
            } else {
                int32_t fieldNumber = 0;
                table = FindSourceColumn(field.SourceTableName, field.ColumnName, fieldNumber, true);
                if (table == nullptr) {
                    TExpToken* column = FirstColumnToken(expression);
                    verifier.ErrorExpectedClass(column != nullptr ? column : expression, ClassBit(tcColumnName));
                }
                if (!field.Calculated) {
                    field.SourceFieldNumber = fieldNumber;
                    baseName = field.ColumnName;
                }
            }
        } else {
            if (!field.Calculated || ExpressionHasColumnOutsideAggregate(expression)) HasPlainColumns = true;
            int32_t fieldNumber = 0;
            if (!field.Calculated) {
                table = FindSourceColumn(field.SourceTableName, field.ColumnName, fieldNumber, false);
                if (table == nullptr) verifier.ErrorExpectedClass(expression, ClassBit(tcColumnName));
                field.SourceFieldNumber = fieldNumber;
                baseName = field.ColumnName;
            } else {
                table = FindSourceColumn(field.SourceTableName, "", fieldNumber, true);
            }
            if (field.AggregateExpression) {
                field.GroupLevel = true;
                HasGroupExpressions = true;
            }
        }
        if (field.Calculated && !field.GroupLevel) HasRowExpressions = true;
        field.SourceTable = table;
        if (table != nullptr) field.CorrelationName = table->CorrelationName;
        const std::string givenName = field.AliasToken != nullptr ? field.AliasToken->Name : std::string();
        MakeResultColumnName(baseName, givenName, field.ResultName, field, field.AggregateKind);
    }

    // 6. Expressions over aggregates read their hidden columns.
    if (AggregateInExpression) {
        for (auto& field : ResultFields)
            if (field->AggregateExpression && !field->HiddenAggregate) ReplaceAggregatesByColumns(field->Expression.get());
    }

    // 7. Aggregates beside plain columns need groups.
    if (HasAggregates && HasPlainColumns && !HasGroupBy) {
        for (auto& field : ResultFields) {
            if (field->AggregateKind != akNone)
                verifier.ErrorAtToken(field->Expression.get(),
                                      "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
        }
    }

    // 8. A sub-select of an expression gives one column.
    if (SubQueryRole == sqExpression) VerifySubQueryColumns();
    // 9. The set parts match this query column by column.
    if (!SetQueries.empty()) VerifySetParts();
}

int32_t TDataQuery::ExpandStarColumns(TSourceTable& table, size_t position, const TExpToken& star) {
    TDataCursor& cursor = *table.Cursor;
    int32_t inserted = 0;
    for (int32_t n = 1; n <= cursor.FieldCount; ++n) {
        const TFieldDescriptor& descriptor = *cursor.GetFieldDescriptor(n);
        if (descriptor.Hidden()) continue;
        const std::string columnName = descriptor.Name();
        auto made = std::make_unique<TResultField>(*this);
        TResultField& field = *made;
        field.SourceTable = &table;
        field.CorrelationName = table.CorrelationName;
        field.SourceTableName = table.CorrelationName;
        field.ColumnName = columnName;
        field.SourceFieldNumber = n;
        field.DisplayName = columnName;
        field.DataType = field.ResultType = field.SourceValueType = descriptor.Type();
        field.SubType = field.ResultSubType = descriptor.Subtype();
        field.DataSize = field.ResultSize = descriptor.PhysicalSize();
        field.Scale = field.ResultScale = descriptor.PhysicalDecimals();
        TExpressionPtr node(TExpToken::Create());
        node->TokenClass = tcColumnName;
        node->Text = columnName;
        node->Name = columnName;
        node->TableName = table.CorrelationName;
        node->Reference = &table;
        node->Query = this;
        node->ColumnNumber = int16_t(n);
        node->DataType = field.DataType;
        node->SubType = field.SubType;
        node->SetDataSize(field.DataSize);
        node->Scale = field.Scale;
        node->Line = star.Line;
        node->Column = star.Column;
        field.Expression = std::move(node);
        const size_t at = position + size_t(inserted);
        ResultFields.insert(ResultFields.begin() + std::ptrdiff_t(at), std::move(made));
        field.ResultPosition = int32_t(at) + 1;
        MakeResultColumnName(columnName, columnName, field.ResultName, field, akNone);
        ++inserted;
    }
    return inserted;
}

void TDataQuery::MakeResultColumnName(const std::string& baseName, const std::string& givenName, std::string& name,
                                      TResultField& field, uint8_t kind) {
    std::string base = LastCharacters(givenName, MaxResultNameLength);
    if (base.empty()) {
        if (!baseName.empty())
            base = AggregateNamePrefix(kind) + baseName;
        else
            base = kind == akNone ? "Expression" : AggregateNamePrefix(kind) + "Expr";
    }
    // The earlier columns keep their names; this one takes the first of
    // base, base_1, base_2 ... that clashes with none of them nor with the
    // system fields of a result table. Printable ASCII names compare equal
    // only when they agree but for the case of their letters; any other name
    // is also compared as names compare. A short list is searched name by
    // name; a long one through a hash of the case-folded names, so that a
    // select list of one name repeated 1024 times stays quick.
    static constexpr std::string_view systemNames[] = {"RecordID", "RecordHash"};
    size_t earlierColumns = 0;
    while (earlierColumns < ResultFields.size() && ResultFields[earlierColumns].get() != &field) ++earlierColumns;
    const bool hashed = std::size(systemNames) + earlierColumns > NamesSearchedOneByOne;
    std::vector<std::string_view> earlier;
    std::unordered_set<std::string> folded;
    std::vector<std::string_view> unfoldable;   // the names that are not printable ASCII
    if (hashed) {
        earlier.assign(std::begin(systemNames), std::end(systemNames));
        for (size_t i = 0; i < earlierColumns; ++i) earlier.push_back(ResultFields[i]->ResultName);
        for (const std::string_view other : earlier) {
            folded.insert(platform::UpperCase1252(other));
            if (!IsPrintableAscii(other)) unfoldable.push_back(other);
        }
    }
    const auto clashes = [&](const std::string& candidate) {
        const bool printable = IsPrintableAscii(candidate);
        const auto sameName = [&](std::string_view other) { return CompareNamesNoCase(other, candidate) == 0; };
        if (!hashed) {
            // The short list is walked in place, without a copy of it for
            // every column. The system names are printable ASCII: for them the
            // case-folded compare alone answers when the candidate is too.
            const auto clashesWith = [&](std::string_view other, bool knownPrintable) {
                return platform::SameText(other, candidate) ||
                       ((!printable || !(knownPrintable || IsPrintableAscii(other))) && sameName(other));
            };
            return std::any_of(std::begin(systemNames), std::end(systemNames),
                               [&](std::string_view other) { return clashesWith(other, true); }) ||
                   std::any_of(ResultFields.begin(), ResultFields.begin() + std::ptrdiff_t(earlierColumns),
                               [&](const auto& column) { return clashesWith(column->ResultName, false); });
        }
        if (folded.count(platform::UpperCase1252(candidate)) != 0) return true;
        const std::vector<std::string_view>& compared = printable ? unfoldable : earlier;
        return std::any_of(compared.begin(), compared.end(), sameName);
    };
    std::string candidate = base;
    for (int32_t counter = 1; clashes(candidate); ++counter) candidate = NumberResultColumnName(base, counter);
    name = std::move(candidate);
}

std::string TDataQuery::NumberResultColumnName(const std::string& name, int32_t number) {
    const std::string suffix = "_" + std::to_string(number);
    if (name.size() + suffix.size() <= MaxResultNameLength) return name + suffix;
    return LastCharacters(name, MaxResultNameLength - suffix.size()) + suffix;
}

void TDataQuery::ReplaceAggregatesByColumns(TExpToken* tree) {
    ForEachAggregateCall(tree, [this](TExpToken* node) {
        auto* field = static_cast<TResultField*>(node->Reference);
        if (field == nullptr) field = FindResultFieldByExpression(node);
        if (field == nullptr) Verifier().ErrorAtToken(node, "Invalid column expression");
        MakeResultColumnNode(node, *field);
    });
}

void TDataQuery::BindHavingAggregates(TExpToken* tree) {
    ForEachAggregateCall(tree, [this](TExpToken* node) {
        TResultField* field = FindResultFieldByExpression(node);
        if (field == nullptr) Verifier().ErrorAtToken(node, "Expression in HAVING clause not found in source columns");
        MakeResultColumnNode(node, *field);
    });
}

// ---- Conditions -------------------------------------------------------------------

void TDataQuery::VerifyWhere() { VerifyCondition(*this, WhereCondition.get(), ResolveConditionColumn, true); }

namespace {

// The second HAVING pass: an aggregate that BindHavingAggregates already tied
// to its result column keeps it. Found again by its result name, it could bind
// to an earlier column whose column name is the same text.
bool ResolveHavingResultColumn(void* data, TExpToken* node) {
    const auto& query = *static_cast<const TDataQuery*>(data);
    const bool bound = node->Reference != nullptr &&
                       std::any_of(query.ResultFields.begin(), query.ResultFields.end(),
                                   [&](const auto& field) { return field.get() == node->Reference; });
    return bound || TDataQuery::ResolveResultColumn(data, node);
}

}  // namespace

void TDataQuery::VerifyHaving(ColumnResolverRoutine routine) {
    if (routine == ResolveResultColumn) routine = ResolveHavingResultColumn;
    VerifyCondition(*this, HavingCondition.get(), routine, routine != ResolveAggregateColumn);
}

void TDataQuery::VerifyJoinResidual() { VerifyCondition(*this, JoinResidual.get(), ResolveConditionColumn, true); }

void TDataQuery::VerifyJoinCondition(TExpToken* condition) {
    VerifyCondition(*this, condition, ResolveConditionColumn, true);
}

// ---- Live or canned ---------------------------------------------------------------

bool TDataQuery::CanBeLive() {
    if (!RequestLive || !IntoTableName.empty()) return false;
    if (Distinct || SourceTables.size() != 1 || HasJoin || HasGroupBy || HasHaving) return false;
    if (HasOrderBy && (!OrderByIndexMatch || OrderByOnExpression)) return false;
    if (HasBlobExpression || TopCount >= 0) return false;
    if (!SetQueries.empty() || !SubQueries.empty()) return false;
    switch (SubQueryRole) {
        case sqStatement: return true;
        case sqExpression: return !HasCalculatedColumns && !ReadsChangedTable(*this);
        case sqInsertSelect: return !ReadsChangedTable(*this);
        default: return false;
    }
}

// ---- Clause checks ------------------------------------------------------------------

void TDataQuery::CheckOrderBy() { CheckSortItems(*this, OrderByFields, "ORDER BY"); }

void TDataQuery::CheckGroupBy() { CheckSortItems(*this, GroupByFields, "GROUP BY"); }

void TDataQuery::CheckDistinct() {
    TExpressionVerifier& verifier = Verifier();
    if (ResultFields.size() > size_t(MaxResultColumns))
        verifier.ErrorAtToken(ResultFields[size_t(MaxResultColumns)]->Expression.get(),
                              "Maximum number of DISTINCT columns (" + std::to_string(MaxResultColumns) +
                                  ") exceeded");
    for (auto& field : ResultFields)
        if (field->ResultType == dtBlob) verifier.ErrorAtToken(field->Expression.get(), "Invalid DISTINCT BLOB column");
}

bool TDataQuery::IsSingleGroup() const { return HasAggregates && !HasPlainColumns; }

bool TDataQuery::CanUseIndexForAggregate() {
    IndexAggregateIndex = 0;
    if (!SubQueries.empty() || SourceTables.size() != 1 || ResultFields.size() != 1) return false;
    const TResultField& field = *ResultFields.front();
    if (field.CountStar) return true;
    if (field.AggregateKind != akMin && field.AggregateKind != akMax) return false;
    if (field.Calculated || field.SourceFieldNumber <= 0 || field.SourceTable != FirstSourceTable()) return false;
    TDataCursor& cursor = *FirstSourceTable()->Cursor;
    const int32_t count = cursor.GetIndexCount();
    for (int32_t slot = 0; slot <= count; ++slot) {
        const TIndexDescriptor& index = cursor.GetIndexDescriptor(slot);
        if (index.FieldCount() == 0 || index.FieldNumber(0) != field.SourceFieldNumber) continue;
        // A case-insensitive index orders strings otherwise than MIN and MAX compare them.
        if (field.DataType == dtString && index.CaseInsensitive()) continue;
        IndexAggregateIndex = slot;
        return true;
    }
    return false;
}

void TDataQuery::MatchOrderByIndex() {
    OrderByIndexMatch = false;
    OrderByIndexNumber = 0;
    OrderByOnExpression = false;
    if (OrderByFields.empty()) return;
    TSourceTable* first = FirstSourceTable();
    std::vector<const TResultField*> columns;
    for (const auto& item : OrderByFields) {
        const TResultField* column = ItemColumn(*this, item->ColumnNumber);
        if (column == nullptr) return;
        if (column->Calculated) {
            OrderByOnExpression = true;
            return;
        }
        columns.push_back(column);
    }
    if (!SetQueries.empty() || first == nullptr || first->Cursor == nullptr) return;
    // Only plain columns of the first table can come in the order of its index.
    for (const TResultField* column : columns)
        if (column->AggregateKind != akNone || column->SourceTable != first || column->SourceFieldNumber <= 0) return;

    const bool anyDescending = std::any_of(OrderByFields.begin(), OrderByFields.end(),
                                           [](const auto& item) { return item->Descending; });
    const bool hasString = std::any_of(columns.begin(), columns.end(),
                                       [](const TResultField* column) { return column->DataType == dtString; });
    TDataCursor& cursor = *first->Cursor;
    const int32_t count = cursor.GetIndexCount();
    for (int32_t slot = 0; slot <= count; ++slot) {
        const TIndexDescriptor& index = cursor.GetIndexDescriptor(slot);
        if (index.FieldCount() < columns.size()) continue;
        if (hasString && index.CaseInsensitive() != OrderByNoCase) continue;
        if (!ImplicitOrderBy && index.Descending() != anyDescending) continue;
        bool matches = true;
        for (size_t i = 0; i < columns.size() && matches; ++i) {
            matches = index.FieldNumber(int32_t(i)) == columns[i]->SourceFieldNumber;
            if (!ImplicitOrderBy && index.FieldDescending(int32_t(i)) != OrderByFields[i]->Descending) matches = false;
        }
        if (!matches) continue;
        OrderByIndexMatch = true;
        OrderByIndexNumber = slot;
        return;
    }
}

bool TDataQuery::ReadsTable(const TSourceTable& table) const {
    return std::any_of(ResultFields.begin(), ResultFields.end(), [&](const auto& field) {
        return field->SourceTable == &table && !field->Calculated && field->SourceFieldNumber > 0;
    });
}

void TDataQuery::AllocSourceBuffers() {
    for (auto& table : SourceTables) table->AllocRecordBuffer();
}

}  // namespace varnok4
