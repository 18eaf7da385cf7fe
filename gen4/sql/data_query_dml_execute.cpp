// INSERT, UPDATE and DELETE: execution.
//
// Every row is built in a record of the target cursor's own size, apart from
// the buffers the values are read from: a SET value reads the target's
// current row from the target's source buffer while the new image is built
// beside it. INSERT ... SELECT, UPDATE and DELETE run inside the statement's
// transaction (statement_transaction.h), which counts the rows written and
// commits at its interval; an abort through the query-progress callback ends
// the loop after the current row without raising.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_statement.h"
#include "gen4/sql/statement_transaction.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

// Bytes of the work buffer a non-BLOB value is written from: the largest
// stored field and the largest converted form fit.
constexpr size_t ValueBufferSize = 1024;
// The most bytes of a value a non-BLOB column takes (a string's 512
// characters and its terminating zero).
constexpr int32_t MaxValueSize = 513;
// At least this much of the work buffer is cleared: every fixed-size form a
// conversion reads or writes (the packed decimal is the largest) fits.
constexpr size_t MinClearedSize = 64;

// The column reader of INSERT ... SELECT values (owner: the SELECT). A live
// SELECT hands out its table's record images, and the values' columns carry
// the table's own field numbers; a canned one hands out its result rows.
void ReadSelectedColumn(void* owner, uint8_t* recordBuffer, TExpToken* node) {
    auto& select = *static_cast<TDataQuery*>(owner);
    if (!select.LiveResult) {
        TDataQuery::ReadResultColumn(owner, recordBuffer, node);
        return;
    }
    TDataCursor* cursor = select.ResultCursor;
    const TFieldDescriptor* field =
        cursor != nullptr && recordBuffer != nullptr ? cursor->GetPhysicalFieldDescriptor(node->ColumnNumber) : nullptr;
    if (field == nullptr) {
        node->IsNull = 1;
        return;
    }
    cursor->ReadFieldIntoNode(*field, node->ColumnNumber, true, recordBuffer, node);
}

// Query progress of a data-change loop: a percentage of `total` rows,
// reported each time it has grown by the target cursor's progress step.
class TChangeProgress {
public:
    TChangeProgress(TDataQuery& query, TDataCursor& target, int64_t total)
        : Query(query), Total(total), Step(target.GetProgressStep()) {}

    // Row `Position` (counted from 1) begins; answers whether to stop after it.
    bool Row() {
        const uint16_t percent = uint16_t(Total > 0 ? std::min<int64_t>(Position * 100 / Total, 100) : 100);
        ++Position;
        bool abort = false;
        if (percent >= Step + Reported) {
            Query.DoQueryProgress(percent, abort);
            Reported = percent;
        }
        return abort;
    }
    // The end of a loop that was not aborted.
    void Finish() {
        bool abort = false;
        if (Reported != 100) Query.DoQueryProgress(100, abort);
    }

private:
    TDataQuery& Query;
    int64_t Total;
    uint16_t Step;
    int64_t Position = 1;
    uint16_t Reported = 0;
};

// The target's cursors stop refreshing on the statement's own changes while
// the scope lives.
class TRefreshSuppression {
public:
    explicit TRefreshSuppression(TDataQuery& query) : Query(query) { Query.SetTargetRefreshSuppressed(true); }
    ~TRefreshSuppression() { Query.SetTargetRefreshSuppressed(false); }
    TRefreshSuppression(const TRefreshSuppression&) = delete;
    TRefreshSuppression& operator=(const TRefreshSuppression&) = delete;

private:
    TDataQuery& Query;
};

// Frees the BLOB values a failed row left open on the target, keeping the
// failure that ended the row.
void DiscardOpenBlobs(TDataCursor& cursor) noexcept {
    try {
        cursor.FreeAllBlobs(true);
    } catch (...) {
        // The row's own failure counts.
    }
}

// UPDATE and DELETE: the joined rows of the target (the driver) and its
// FROM tables, each qualifying one changing the target's current record.
void ChangeTargetRows(TDataQuery& query, bool deleting) {
    const bool plan = query.WantPlan();
    const bool where = query.HasWhere && query.WhereCondition != nullptr;
    if (where) {
        query.ExplainWhereHeader();
        query.ApplyWhereConditions(1);
    }
    if (query.HasJoin) query.OptimizeJoinOrder();
    if (where) query.ApplyWhereConditions(0);
    if (plan) query.ExplainJoinResidual();

    TSourceTable& target = *query.FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    TStatementTransaction transaction(query, target);
    transaction.Begin();
    TRefreshSuppression suppression(query);
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    query.RowsAffected = 0;
    TChangeProgress progress(query, cursor, cursor.GetRecordCount());
    int32_t progressRecord = -1;
    int32_t lastUpdated = -1;
    bool aborted = false;
    try {
        bool more = query.FirstRow();
        while (more) {
            // Joined rows of one driver record count once.
            const int32_t physical = cursor.GetPhysicalRecNo();
            if (physical != progressRecord) {
                progressRecord = physical;
                if (progress.Row()) aborted = true;
            }
            bool qualifies = query.TestJoinResidual() && query.TestRowResidual();
            // A record its own update moved next in order is not updated again.
            if (qualifies && !deleting && !query.HasJoin && physical == lastUpdated) qualifies = false;
            if (qualifies && deleting) {
                cursor.DeleteRecord(target.RecordBuffer());
                transaction.RowWritten();
                query.ReleaseSourceBlobs();
                if (aborted) break;
                more = query.ResyncRow();
                continue;
            }
            if (qualifies) {
                try {
                    // The lock read checks that the record is still the one the
                    // row was read from, or the one this statement wrote last
                    // when another joined row meets it again.
                    if (physical != lastUpdated) std::memcpy(record.data(), target.RecordBuffer(), record.size());
                    cursor.GetCurRecord(record.data(), true);
                    for (size_t i = 0; i < query.UpdateFields.size(); ++i) {
                        TUpdateValue& value = *query.UpdateValues[i];
                        query.EvaluateOnSourceRows(value.Expression.get());
                        query.WriteTargetValue(*query.UpdateFields[i], value, record.data(), true);
                    }
                    // The cursor stays where it stands: a record the change
                    // takes out of the filtered rows would move it on to the
                    // next one, which the next step then passed over. The
                    // record as written is read back from the cursor itself.
                    cursor.ModifyRecord(record.data(), true, false);
                    std::memcpy(record.data(), cursor.GetCurrentRecordData(), record.size());
                    lastUpdated = TDataCursor::GetRecordPosition(record.data());
                } catch (...) {
                    cursor.CancelRecord();
                    throw;
                }
                transaction.RowWritten();
            }
            query.ReleaseSourceBlobs();
            if (aborted) break;
            more = query.NextRow();
        }
    } catch (...) {
        DiscardOpenBlobs(cursor);
        try {
            query.ReleaseSourceBlobs();
        } catch (...) {
            // The failure that ended the loop counts.
        }
        transaction.Fail();
        throw;
    }
    transaction.Finish(aborted);
    if (!aborted) progress.Finish();
}

}  // namespace

void TDataQuery::ExecuteDataChange() {
    // New parameter values: the values are checked against them too (INSERT
    // has no conditions).
    if (Statement.ParamCount > 0 && StatementKind != skDelete) VerifyUpdateValues(true);
    StartExecution();
    if (StatementKind == skInsert && InsertSelectQuery() == nullptr) {
        ExecuteInsertValues();
        return;
    }
    RefreshSourceTables();
    RefreshFunctionTables();
    switch (StatementKind) {
        case skInsert: ExecuteInsertSelect(); break;
        case skUpdate: ExecuteUpdate(); break;
        case skDelete: ExecuteDelete(); break;
        default: break;
    }
}

void TDataQuery::ExecuteInsertValues() {
    RowsAffected = 0;
    TDataCursor& cursor = *FirstSourceTable()->Cursor;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    try {
        cursor.InitRecordBuffer(record.data());
        for (size_t i = 0; i < UpdateFields.size(); ++i) {
            TUpdateValue& value = *UpdateValues[i];
            EvaluateValue(value.Expression.get());
            WriteTargetValue(*UpdateFields[i], value, record.data(), false);
        }
        cursor.AppendRecord(record.data());
    } catch (...) {
        if (HasBlobColumns) DiscardOpenBlobs(cursor);
        throw;
    }
    if (HasBlobColumns) cursor.FreeAllBlobs(true);
    RowsAffected = 1;
}

void TDataQuery::ExecuteInsertSelect() {
    TDataQuery& select = *InsertSelectQuery();
    TDataCursor& source = *select.ResultCursor;
    TSourceTable& target = *FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    std::vector<uint8_t> row(size_t(source.GetRecordSize()), 0);
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    TStatementTransaction transaction(*this, target);
    transaction.Begin();
    RowsAffected = 0;
    TChangeProgress progress(*this, cursor, source.GetRecordCount());
    bool aborted = false;
    try {
        source.SetToBegin();
        while (!aborted && source.GetNextRecord(row.data()) == 0) {
            aborted = progress.Row();
            if (TDataCursor::GetRecordStatus(row.data()) == TDataFileLayout::StatusDeleted) continue;
            cursor.InitRecordBuffer(record.data());
            for (size_t i = 0; i < UpdateFields.size(); ++i) {
                TUpdateValue& value = *UpdateValues[i];
                EvaluateExpression(value.Expression.get(), row.data(), &select, ReadSelectedColumn, LocaleId);
                WriteTargetValue(*UpdateFields[i], value, record.data(), false);
            }
            cursor.AppendRecord(record.data());
            if (HasBlobColumns) cursor.FreeAllBlobs(true);
            transaction.RowWritten();
        }
    } catch (...) {
        if (HasBlobColumns) DiscardOpenBlobs(cursor);
        transaction.Fail();
        throw;
    }
    transaction.Finish(aborted);
    if (!aborted) progress.Finish();
}

void TDataQuery::ExecuteUpdate() { ChangeTargetRows(*this, false); }

void TDataQuery::ExecuteDelete() { ChangeTargetRows(*this, true); }

void TDataQuery::WriteTargetValue(const TUpdateField& field, const TUpdateValue& value, uint8_t* record,
                                  bool update) {
    TDataCursor& cursor = *FirstSourceTable()->Cursor;
    const TExpToken& tree = *value.Expression;
    const int32_t n = field.FieldNumber;
    if (field.DataType == dtBlob) {
        if (tree.IsNull && !update) {
            cursor.PutPhysicalField(n, record, nullptr);
            return;
        }
        // A BLOB is written whole; UPDATE replaces the old value, NULL empties it.
        int32_t size = 0;
        cursor.OpenBlob(n, record, bomReadWrite, true, false, size);
        if (update) cursor.TruncateBlob(n, record, true, 0);
        if (tree.IsNull) return;
        const bool text = tree.DataType == dtString || (tree.DataType == dtBlob && tree.SubType == dstMemo);
        const int32_t length = std::max(std::min(tree.DataSize, tree.BufferSize) - (text ? 1 : 0), 0);
        if (length > 0) cursor.PutBlob(n, record, true, length, tree.Bytes(), 0);
        return;
    }
    if (tree.IsNull) {
        cursor.PutPhysicalField(n, record, nullptr);
        return;
    }
    // Only the bytes the value, the field and any converted form can reach
    // are cleared: this runs for every value of every row.
    alignas(8) uint8_t buffer[ValueBufferSize];
    const int32_t length = std::max(std::min({tree.DataSize, tree.BufferSize, MaxValueSize}), 0);
    const size_t used = std::min(std::max({size_t(length), size_t(field.DataSize), MinClearedSize}), sizeof buffer);
    std::memset(buffer, 0, used);
    if (length > 0 && tree.Value != nullptr) std::memcpy(buffer, tree.Value, size_t(length));
    if (tree.DataType != field.DataType) {
        const TFieldConversion conversion{
            .From = {FieldTypeCode(tree.DataType), uint16_t(length), tree.Scale},
            .To = {FieldTypeCode(field.DataType), uint16_t(field.DataSize), field.Scale}};
        if (!ConvertFieldValue(conversion, std::span<uint8_t>(buffer, used)))
            RaiseExecutionError("Internal error: type mismatch between column " + field.FieldName +
                                " and constant value " + value.DisplayName +
                                (update ? " in UPDATE statement" : " in INSERT statement"));
    }
    cursor.PutPhysicalField(n, record, buffer);
}

void TDataQuery::SetTargetRefreshSuppressed(bool on) {
    const TSourceTable* target = FirstSourceTable();
    if (target == nullptr) return;
    for (const auto& table : SourceTables) {
        if (table->Cursor == nullptr || table->Database != target->Database ||
            CompareNamesNoCase(table->TableName, target->TableName) != 0)
            continue;
        table->Cursor->SuppressRefresh = on;
    }
}

void TDataQuery::ExplainJoinResidual() {
    if (JoinResidual == nullptr) return;
    AddPlanLine("Scan Expression Execution");
    AddPlanLine(std::string(25, '-'));
    AddPlanLine("");
    AddPlanLine("The expression:");
    AddPlanLine("");
    AddPlanLine(ExpressionToText(JoinResidual.get()));
    AddPlanLine("");
    AddPlanLine("is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
                "generated");
    AddPlanLine("");
}

}  // namespace varnok4
