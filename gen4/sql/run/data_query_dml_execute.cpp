// INSERT, UPDATE and DELETE: execution.
//
// Every row is built in a record of the target cursor's own size, apart from
// the buffers the values are read from: a SET value reads the target's
// current row from the target's source buffer while the new image is built
// beside it. INSERT ... SELECT, UPDATE and DELETE run inside the statement's
// transaction (statement_transaction.h), which counts the rows written and
// commits at its interval; an abort through the query-progress callback ends
// the loop after the current row without raising.
//
// An UPDATE or DELETE whose FROM list names the target table again reads
// that table through a second cursor, which would see the rows already
// changed and cascade: such a statement first collects its changes and then
// writes them (ChangeInTwoPasses). Any other runs in one pass.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/sql/query_items.h"
#include "gen4/sql/query_statement.h"
#include "gen4/sql/source_table.h"
#include "gen4/sql/statement_transaction.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/values.h"
#include "platform/exceptions.h"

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

// `table` is the target's table: the same database and the same table name,
// compared as the engine compares table names.
bool SameTableAsTarget(const TSourceTable& target, const TSourceTable& table) {
    return table.Cursor != nullptr && table.Database == target.Database &&
           CompareNamesNoCase(table.TableName, target.TableName) == 0;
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
    // The joined row of driver record `physical` qualifies or not; the joined
    // rows of one driver record count as one row. Answers whether to stop
    // after this record.
    bool DriverRow(int32_t physical) {
        if (physical == DriverRecord) return false;
        DriverRecord = physical;
        return Row();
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
    int32_t DriverRecord = -1;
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

// The target table is read again through another FROM entry: a further
// cursor on the same table, which would see the rows this statement has
// already changed.
bool ReadsTargetAgain(const TDataQuery& query) {
    const TSourceTable* target = query.FirstSourceTable();
    return std::any_of(query.SourceTables.begin(), query.SourceTables.end(), [&](const auto& table) {
        return table.get() != target && SameTableAsTarget(*target, *table);
    });
}

// What the first pass of a two-pass change found: per qualifying joined row
// the target's physical record number and, for UPDATE, every SET value as
// evaluated on that row (null flag, type, subtype, scale, byte count, bytes).
// Record numbers and value bytes only: a joined row costs a few bytes more
// than its values.
class TCollectedChanges {
public:
    explicit TCollectedChanges(size_t valueCount) : ValueCount(valueCount) {}

    // A DELETE takes each record once: the one-pass form deletes a record at
    // its first qualifying row and moves on.
    void AddDeletion(int32_t number) {
        if (number <= 0) return;
        if (size_t(number) >= Seen.size()) {
            try {
                Seen.resize(size_t(number) + 1, false);
            } catch (const std::bad_alloc&) {
                throw platform::EOutOfMemory();
            }
        }
        if (Seen[size_t(number)]) return;
        Seen[size_t(number)] = true;
        Put(&number, sizeof number);
        ++Rows;
    }
    void AddRecord(int32_t number) {
        Put(&number, sizeof number);
        ++Rows;
    }
    // The value's bytes as the writer takes them: a non-BLOB column never
    // reads past `MaxValueSize`.
    void AddValue(const TExpToken& value, bool blobColumn) {
        THeader header{value.IsNull, value.DataType, value.SubType, value.Scale, 0};
        if (!value.IsNull && value.Value != nullptr) {
            header.Length = std::max(std::min(value.DataSize, value.BufferSize), 0);
            if (!blobColumn) header.Length = std::min(header.Length, MaxValueSize);
        }
        Put(&header, sizeof header);
        Put(value.Value, size_t(header.Length));
    }

    size_t Count() const { return Rows; }
    // Reading from the start, row by row.
    int32_t NextRecord() {
        int32_t number = 0;
        Take(&number, sizeof number);
        return number;
    }
    void NextValue(TExpToken& into) {
        THeader header{};
        Take(&header, sizeof header);
        into.IsNull = header.IsNull;
        into.DataType = header.DataType;
        into.SubType = header.SubType;
        into.Scale = header.Scale;
        into.SetBufferSize(std::max(header.Length, 1));
        Take(into.Value, size_t(header.Length));
        into.DataSize = header.Length;
    }
    size_t Values() const { return ValueCount; }

private:
    struct THeader {
        uint8_t IsNull;
        uint8_t DataType;
        uint8_t SubType;
        uint8_t Scale;
        int32_t Length;
    };
    // A first pass larger than memory ends the statement with a clear error
    // (its transaction is rolled back) rather than a bare allocation failure.
    void Put(const void* data, size_t size) {
        if (size == 0) return;
        const auto* bytes = static_cast<const uint8_t*>(data);
        try {
            Bytes.insert(Bytes.end(), bytes, bytes + size);
        } catch (const std::bad_alloc&) {
            throw platform::EOutOfMemory();
        }
    }
    void Take(void* data, size_t size) {
        if (size == 0) return;
        std::memcpy(data, Bytes.data() + ReadAt, size);
        ReadAt += size;
    }

    size_t ValueCount;
    std::vector<uint8_t> Bytes;
    std::vector<bool> Seen;
    size_t Rows = 0;
    size_t ReadAt = 0;
};

// The target cursor in physical order and without the statement's filters
// while the second pass writes by record number; the index it had comes
// back on every way out.
class TPhysicalOrderScope {
public:
    TPhysicalOrderScope(TDataQuery& query, TDataCursor& cursor) : Cursor(cursor), Saved(cursor.GetIndexNumber()) {
        // The join is done: its filters would only hide records from the
        // positioning, and the next execution sets them up anew.
        query.ResetExecutionState();
        Cursor.SwitchToIndex(NaturalOrderIndex);
    }
    ~TPhysicalOrderScope() {
        try {
            Cursor.SwitchToIndex(Saved);
        } catch (...) {
            // The statement's own outcome counts.
        }
    }
    TPhysicalOrderScope(const TPhysicalOrderScope&) = delete;
    TPhysicalOrderScope& operator=(const TPhysicalOrderScope&) = delete;

    // Positions on physical record `number`, which the first pass found live.
    void Goto(int32_t number) {
        uint8_t bookmark[4];
        PutInt32LE(bookmark, number);
        if (!Cursor.SetToBookmark(bookmark, false)) Cursor.RaiseError(VARNOK_KEYORRECDELETED);
    }

private:
    TDataCursor& Cursor;
    int32_t Saved;
};

// The current target record updated with the SET values `values`; `record`
// holds the record as positioned and becomes the image written.
void UpdateCurrentTarget(TDataQuery& query, TDataCursor& cursor, std::vector<uint8_t>& record,
                         std::vector<std::unique_ptr<TUpdateValue>>& values) {
    try {
        cursor.GetCurRecord(record.data(), true);
        for (size_t i = 0; i < query.UpdateFields.size(); ++i)
            query.WriteTargetValue(*query.UpdateFields[i], *values[i], record.data(), true);
        cursor.ModifyRecord(record.data(), true, false);
    } catch (...) {
        cursor.CancelRecord();
        throw;
    }
}

// The target table is also another FROM entry: pass 1 runs the join without
// writing and collects what each qualifying row would do; pass 2 writes it,
// so every joined row is read from the table as the statement found it.
// Answers whether the progress callback aborted the first pass; the rows
// collected until then are still written, as the one-pass form writes every
// row up to the abort (the transaction then keeps only the interval commits).
bool ChangeInTwoPasses(TDataQuery& query, bool deleting, TChangeProgress& progress,
                       TStatementTransaction& transaction) {
    TSourceTable& target = *query.FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    TCollectedChanges changes(deleting ? 0 : query.UpdateFields.size());
    bool aborted = false;
    bool more = query.FirstRow();
    while (more) {
        const int32_t physical = cursor.GetPhysicalRecNo();
        if (progress.DriverRow(physical)) aborted = true;
        if (query.TestJoinResidual() && query.TestRowResidual()) {
            if (deleting) {
                changes.AddDeletion(physical);
            } else {
                changes.AddRecord(physical);
                for (size_t i = 0; i < query.UpdateFields.size(); ++i) {
                    TExpToken* value = query.UpdateValues[i]->Expression.get();
                    query.EvaluateOnSourceRows(value);
                    changes.AddValue(*value, query.UpdateFields[i]->DataType == dtBlob);
                }
            }
        }
        query.ReleaseSourceBlobs();
        if (aborted) break;
        more = query.NextRow();
    }

    // Each SET value is handed to the writer from its own node, loaded with
    // the collected bytes; the source text stays for the writer's messages.
    std::vector<std::unique_ptr<TUpdateValue>> values;
    for (size_t i = 0; i < changes.Values(); ++i) {
        auto value = std::make_unique<TUpdateValue>(query);
        value->DisplayName = query.UpdateValues[i]->DisplayName;
        value->Expression.reset(TExpToken::Create());
        values.push_back(std::move(value));
    }
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    TPhysicalOrderScope order(query, cursor);
    for (size_t row = 0; row < changes.Count(); ++row) {
        order.Goto(changes.NextRecord());
        std::memcpy(record.data(), cursor.GetCurrentRecordData(), record.size());
        if (deleting) {
            // The next row is positioned on by its number: placing the cursor
            // after the deleted record would only read a record in vain.
            cursor.DeleteRecord(record.data(), false);
        } else {
            for (auto& value : values) changes.NextValue(*value->Expression);
            UpdateCurrentTarget(query, cursor, record, values);
        }
        transaction.RowWritten();
    }
    return aborted;
}

// The joined rows of the target (the driver) and its FROM tables, each
// qualifying one changing the target's current record as it comes. Answers
// whether the progress callback aborted.
bool ChangeInOnePass(TDataQuery& query, bool deleting, TChangeProgress& progress,
                     TStatementTransaction& transaction) {
    TSourceTable& target = *query.FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    int32_t lastUpdated = -1;
    bool aborted = false;
    // Rows of a key range are listed before the first is deleted, so nothing
    // reads the target's trees until the statement commits: the deleted keys
    // can wait and go out of each tree in key order.
    if (deleting && !query.HasJoin && query.SubQueries.empty() && target.WhereRange != nullptr &&
        target.RangeRows.get() == target.WhereRange && !target.WhereRange->AtMostOneRow())
        transaction.DeferDeletedKeys();
    bool more = query.FirstRow();
    while (more) {
        const int32_t physical = cursor.GetPhysicalRecNo();
        if (progress.DriverRow(physical)) aborted = true;
        bool qualifies = query.TestJoinResidual() && query.TestRowResidual();
        // A record its own update moved next in order is not updated again.
        if (qualifies && !deleting && !query.HasJoin && physical == lastUpdated) qualifies = false;
        if (qualifies && deleting) {
            // Rows read from a key range go on from their own place: the
            // cursor need not be placed after the deleted record.
            cursor.DeleteRecord(target.RecordBuffer(), target.RangeRows == nullptr);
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
    return aborted;
}

// UPDATE and DELETE: the joined rows of the target and its FROM tables, each
// qualifying one changing its target record.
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
    query.RowsAffected = 0;
    TChangeProgress progress(query, cursor, target.RowCount());
    bool aborted = false;
    try {
        aborted = ReadsTargetAgain(query) ? ChangeInTwoPasses(query, deleting, progress, transaction)
                                          : ChangeInOnePass(query, deleting, progress, transaction);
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
        // Nothing reads the target through this cursor between executions:
        // its view catches up on the new rows when it is next moved, rather
        // than each execution finding its new record again.
        cursor.AppendRecord(record.data(), false);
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
    const int32_t rows = source.GetRecordCount();
    TChangeProgress progress(*this, cursor, rows);
    bool aborted = false;
    try {
        // Many rows: an empty target's trees are written from sorted keys, and
        // a filled one takes its new keys in key order once the rows come to
        // an eighth of its records (fewer are not worth sorting).
        if (rows > 1) transaction.DeferTargetKeys(int64_t(rows) * 8 >= int64_t(cursor.GetTableRecordCount()));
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
            // The target's view and position follow once, after the rows.
            cursor.AppendRecord(record.data(), false);
            if (HasBlobColumns) cursor.FreeAllBlobs(true);
            transaction.RowWritten();
        }
    } catch (...) {
        if (HasBlobColumns) DiscardOpenBlobs(cursor);
        transaction.Fail();
        try {
            cursor.ForceRefresh();
        } catch (...) {
            // The failure that ended the rows counts.
        }
        throw;
    }
    transaction.Finish(aborted);
    cursor.ForceRefresh();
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
    for (const auto& table : SourceTables)
        if (SameTableAsTarget(*target, *table)) table->Cursor->SuppressRefresh = on;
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
