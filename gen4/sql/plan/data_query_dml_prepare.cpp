// INSERT, UPDATE and DELETE: preparation, the target columns and the values.
//
// The target is the first of SourceTables and stays the driver of UPDATE's
// and DELETE's joined rows: the join tree is built and WHERE split as for a
// canned SELECT, and every target column is bound to a field of the target
// alone. A value is checked against its column once here and again at
// execution when parameter values are bound.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/field_descriptor.h"

namespace varnok4 {

namespace {

// VALUES cannot read a column: every name there is refused as the verifier
// refuses a column it does not know.
bool RefuseColumn(void*, TExpToken*) { return false; }

}  // namespace

void TDataQuery::PrepareInsert() {
    OpenSourceTables();
    AllocSourceBuffers();
    if (GetSession().ServesRemoteClient()) CheckRights(FirstSourceTable()->Database);
    if (InsertSelectQuery() != nullptr) AddInsertSelectValues();
    VerifyUpdateFields(true);
    VerifyUpdateValues(false);
    OpenFunctionTables();
}

void TDataQuery::PrepareUpdate() {
    OpenSourceTables();
    AllocSourceBuffers();
    ChainSourceTables();
    AddJoinClauses();
    ReverseRightJoins();
    if (HasWhere) {
        VerifyWhere();
        ExtractJoinConditions();
    }
    SortSourceTables();
    NumberSourceTables();
    if (GetSession().ServesRemoteClient()) CheckRights(FirstSourceTable()->Database);
    RemoveRedundantJoins();
    ConnectJoinTree();
    if (StatementKind == skUpdate) {
        VerifyUpdateFields(false);
        VerifyUpdateValues(false);
    }
    if (JoinResidual != nullptr) VerifyJoinResidual();
    if (HasJoin) {
        VerifyAllJoinConditions();
        SplitJoinConditions();
        if (WhereCondition != nullptr) ExtractJoinConditions();
        // The conditions the edges kept decide which loops may trade places.
        OrderLoops();
    }
    OpenFunctionTables();
}

void TDataQuery::PrepareDelete() { PrepareUpdate(); }

void TDataQuery::VerifyUpdateFields(bool allowStar) {
    TExpressionVerifier& verifier = Verifier();
    TSourceTable* target = FirstSourceTable();
    // Where a "*" that named no visible field stood, for the count message.
    int32_t starLine = 0;
    int32_t starColumn = 0;
    for (size_t i = 0; i < UpdateFields.size();) {
        TUpdateField& field = *UpdateFields[i];
        TExpToken* token = field.ColumnToken.get();
        int32_t fieldNumber = 0;
        if (field.ColumnName == "*") {
            TSourceTable* table = allowStar ? FindSourceColumn(field.TableName, "*", fieldNumber, false) : nullptr;
            if (table == nullptr || table != target) verifier.ErrorExpectedClass(token, ClassBit(tcColumnName));
            starLine = token->Line;
            starColumn = token->Column;
            i += size_t(ExpandStarUpdateFields(i, *table, starLine, starColumn));
            continue;
        }
        TSourceTable* table = FindSourceColumn(field.TableName, field.ColumnName, fieldNumber, false);
        if (table == nullptr || fieldNumber == 0) verifier.ErrorExpectedClass(token, ClassBit(tcColumnName));
        if (table != target)
            verifier.ErrorAtToken(token, "Only columns from the table being updated can be assigned a value");
        const TFieldDescriptor& descriptor = *table->Cursor->GetPhysicalFieldDescriptor(fieldNumber);
        field.CorrelationName = table->CorrelationName;
        field.FieldName = descriptor.Name();
        field.FieldNumber = fieldNumber;
        field.DataType = descriptor.Type();
        field.SubType = descriptor.Subtype();
        field.DataSize = descriptor.PhysicalSize();
        field.Scale = descriptor.PhysicalDecimals();
        token->Query = this;
        ResolveSourceColumn(this, token);
        if (field.DataType == dtBlob) HasBlobColumns = true;
        ++i;
    }

    if (UpdateFields.size() == UpdateValues.size()) return;
    const std::string message = "The number of columns must match match the number of values";
    if (UpdateFields.empty()) verifier.RaiseErrorAt(starLine, starColumn, message);
    // Too many values: at the last column; too few: at the first column left without one.
    const size_t at = UpdateFields.size() < UpdateValues.size() ? UpdateFields.size() - 1 : UpdateValues.size();
    verifier.ErrorAtToken(UpdateFields[at]->ColumnToken.get(), message);
}

int32_t TDataQuery::ExpandStarUpdateFields(size_t position, TSourceTable& table, int32_t line, int32_t column) {
    UpdateFields.erase(UpdateFields.begin() + std::ptrdiff_t(position));
    TDataCursor& cursor = *table.Cursor;
    int32_t inserted = 0;
    for (int32_t n = 1; n <= cursor.FieldCount; ++n) {
        const TFieldDescriptor& descriptor = *cursor.GetPhysicalFieldDescriptor(n);
        if (descriptor.Hidden()) continue;
        auto field = std::make_unique<TUpdateField>(*this);
        field->ColumnName = descriptor.Name();
        field->TableName = table.CorrelationName;
        field->DisplayName = descriptor.Name();
        field->CorrelationName = table.CorrelationName;
        field->FieldName = descriptor.Name();
        field->FieldNumber = n;
        field->DataType = descriptor.Type();
        field->SubType = descriptor.Subtype();
        field->DataSize = descriptor.PhysicalSize();
        field->Scale = descriptor.PhysicalDecimals();
        TExpToken* token = TExpToken::Create();
        field->ColumnToken.reset(token);
        token->TokenClass = tcColumnName;
        token->Name = descriptor.Name();
        token->Text = descriptor.Name();
        token->TableName = table.CorrelationName;
        token->Query = this;
        token->Line = line;
        token->Column = column;
        ResolveSourceColumn(this, token);
        if (field->DataType == dtBlob) HasBlobColumns = true;
        UpdateFields.insert(UpdateFields.begin() + std::ptrdiff_t(position) + inserted, std::move(field));
        ++inserted;
    }
    return inserted;
}

void TDataQuery::VerifyUpdateValues(bool) {
    TExpressionVerifier& verifier = Verifier();
    // The values of INSERT ... SELECT are the SELECT's columns, typed when it was prepared.
    const bool fromSelect = InsertSelectQuery() != nullptr;
    if (!fromSelect) SetColumnResolver(StatementKind == skInsert ? RefuseColumn : ResolveSourceColumn);
    const size_t count = std::min(UpdateFields.size(), UpdateValues.size());
    for (size_t i = 0; i < count; ++i) {
        TExpToken* column = UpdateFields[i]->ColumnToken.get();
        TExpToken* value = UpdateValues[i]->Expression.get();
        if (!fromSelect) verifier.Verify(value, false, true);
        verifier.ConvertTemporalConstant(column, value);
        verifier.CheckComparableOperand(column, value, true);
    }
}

void TDataQuery::AddInsertSelectValues() {
    TDataQuery& select = *InsertSelectQuery();
    UpdateValues.clear();
    for (const auto& owned : select.ResultFields) {
        const TResultField& column = *owned;
        if (column.HiddenAggregate) continue;
        auto value = std::make_unique<TUpdateValue>(*this);
        const TExpToken* expression = column.Expression.get();
        value->DisplayName = column.DisplayName;
        if (select.LiveResult) {
            // A live SELECT hands out its table's records: the copy reads the
            // table's own fields, as the column's expression does.
            value->Expression.reset(CopyExpression(expression));
        } else {
            TExpToken* token = TExpToken::Create();
            value->Expression.reset(token);
            token->TokenClass = tcColumnName;
            token->Name = column.ResultName;
            token->Text = column.ResultName;
            token->TableName = column.CorrelationName;
            token->Query = &select;
            token->Reference = const_cast<TResultField*>(&column);
            token->ColumnNumber = int16_t(column.ResultPosition);
            token->DataType = column.ResultType;
            token->SubType = column.ResultSubType;
            token->SetDataSize(column.ResultSize);
            token->Scale = column.ResultScale;
            if (expression != nullptr) {
                token->Line = expression->Line;
                token->Column = expression->Column;
            }
        }
        UpdateValues.push_back(std::move(value));
    }
}

TDataQuery* TDataQuery::InsertSelectQuery() const {
    if (StatementKind != skInsert) return nullptr;
    for (const auto& query : SubQueries)
        if (query->SubQueryRole == sqInsertSelect) return query.get();
    return nullptr;
}

}  // namespace varnok4
