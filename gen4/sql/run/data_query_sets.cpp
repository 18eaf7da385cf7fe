// UNION, INTERSECT and EXCEPT: the parts' results merged into the first
// query's result, rows compared by their RecordHash through a "Merge" index.
//
// Every part ran before the first query's own rows, into its own result (a
// live cursor or a canned table). Its rows are rebuilt in the first query's
// layout, visible columns only, converted to the first query's types, so that
// equal rows have equal bytes and therefore equal hashes. The hash covers the
// hidden columns too: the first query's are cleared before the merge. An
// INTERSECT keeps the RecordIDs of the rows a part matched in memory, so that
// the result has no column its select list does not name.
#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_set>
#include <vector>

#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

constexpr const char* MergeIndexName = "Merge";
// Bytes of a value buffer: the largest stored field and its conversions.
constexpr size_t ValueBufferSize = 1024;

bool IsAllForm(uint8_t operation) {
    return operation == soUnionAll || operation == soIntersectAll || operation == soExceptAll;
}

bool IsIntersect(uint8_t operation) { return operation == soIntersect || operation == soIntersectAll; }

// The columns a set operation compares: the select list without the hidden
// aggregates, which preparation appended after it.
size_t VisibleColumnCount(const TDataQuery& query) {
    size_t count = 0;
    for (const auto& field : query.ResultFields)
        if (!field->HiddenAggregate) ++count;
    return count;
}

// Drops the "Merge" index on every way out of a part's merge, so that a
// failed execution leaves the result table as preparation made it.
class TMergeIndexScope {
public:
    explicit TMergeIndexScope(TDataQuery& query) : Query(query) {}
    ~TMergeIndexScope() {
        if (Dropped) return;
        try {
            Query.DropMergeIndex();
        } catch (...) {
            // The failure that ended the merge counts.
        }
    }
    TMergeIndexScope(const TMergeIndexScope&) = delete;
    TMergeIndexScope& operator=(const TMergeIndexScope&) = delete;
    void Drop() {
        Dropped = true;
        Query.DropMergeIndex();
    }

private:
    TDataQuery& Query;
    bool Dropped = false;
};

// Rebuilds a part's row in the result's layout: visible columns by position,
// each converted to the result column's type. BLOB values are copied only
// when `withBlobs` (the row is appended); the hash ignores them, and a
// lookup compares them with the part's own (FindMergeRow).
void BuildMergeRow(TDataQuery& query, TDataCursor& part, uint8_t* partRecord, int32_t columns, uint8_t* row,
                   bool withBlobs) {
    TDataCursor& result = *query.ResultCursor;
    alignas(8) uint8_t value[ValueBufferSize];
    result.InitRecordBuffer(row);
    for (int32_t n = 1; n <= columns; ++n) {
        const TFieldDescriptor& from = *part.GetFieldDescriptor(n);
        const TFieldDescriptor& to = *result.GetFieldDescriptor(n);
        bool isNull = false;
        if (from.Type() == dtBlob || to.Type() == dtBlob) {
            part.GetField(n, partRecord, nullptr, isNull);
            if (!isNull && withBlobs) part.CopyBlobTo(n, partRecord, result, n, row);
            continue;
        }
        std::memset(value, 0, sizeof value);
        part.GetField(n, partRecord, value, isNull);
        if (isNull) continue;
        if (from.Type() != to.Type()) {
            const TFieldConversion conversion{
                .From = {FieldTypeCode(from.Type()), from.PhysicalSize(), from.PhysicalDecimals()},
                .To = {FieldTypeCode(to.Type()), to.PhysicalSize(), to.PhysicalDecimals()}};
            if (!ConvertFieldValue(conversion, std::span<uint8_t>(value, sizeof value)))
                query.RaiseExecutionError(
                    "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
        }
        if (to.Type() == dtFloat) TDataQuery::PositiveFloatZero(value);
        result.PutField(n, row, value);
    }
}

// The BLOB values of two rows at the given columns are equal: both NULL or
// the same bytes. The hash leaves BLOB values out, so rows it calls equal
// are told apart here.
bool SameBlobValues(TDataCursor& result, uint8_t* row, TDataCursor& part, uint8_t* partRecord,
                    std::span<const int32_t> columns) {
    TExpressionPtr mine(TExpToken::Create());
    TExpressionPtr theirs(TExpToken::Create());
    for (const int32_t n : columns) {
        result.ReadFieldIntoNode(*result.GetFieldDescriptor(n), n, false, row, mine.get());
        part.ReadFieldIntoNode(*part.GetFieldDescriptor(n), n, false, partRecord, theirs.get());
        if (mine->IsNull != theirs->IsNull) return false;
        if (mine->IsNull) continue;
        if (mine->DataSize != theirs->DataSize ||
            std::memcmp(mine->Bytes(), theirs->Bytes(), size_t(mine->DataSize)) != 0)
            return false;
    }
    return true;
}

// Finds the result row equal to the part's row `row` (built by
// BuildMergeRow) into `work`: by its hash through the "Merge" index, then,
// with BLOB columns, among the rows of that hash the first whose BLOB values
// are the part row's too, and the first that `marked` does not hold. The
// cursor stands on the row found.
bool FindMergeRow(TDataCursor& result, uint8_t* row, uint8_t* work, TDataCursor& part, uint8_t* partRecord,
                  std::span<const int32_t> blobColumns, const std::unordered_set<int32_t>* marked) {
    if (blobColumns.empty() && marked == nullptr) return result.FindRecordByKey(row, work);
    // Rows of equal hashes follow each other: start at the first of them.
    const TMD5Digest hash = TDataCursor::GetRecordHash(row);
    result.SeekNearest(row, 0);
    if (result.GetCurRecord(work) != 0 || TDataCursor::GetRecordHash(work) != hash) return false;
    while (true) {
        if ((marked == nullptr || marked->count(TDataCursor::GetRecordID(work)) == 0) &&
            (blobColumns.empty() || SameBlobValues(result, work, part, partRecord, blobColumns)))
            return true;
        if (result.GetNextRecord(work) != 0 || TDataCursor::GetRecordHash(work) != hash) return false;
    }
}

// Visits every row of the result in primary index order; `visit` answers
// whether to keep the row (it may change it: a kept row is then written
// back) or delete it.
template <class Visit>
void RewriteResultRows(TDataCursor& result, Visit&& visit) {
    std::vector<uint8_t> record(size_t(result.GetRecordSize()), 0);
    result.SwitchToIndex(PrimaryIndexSlot);
    result.SetToBegin();
    uint16_t status = result.GetNextRecord(record.data());
    while (status == 0) {
        bool changed = false;
        if (visit(record.data(), changed)) {
            if (changed) result.ModifyRecord(record.data(), true, true, true);
            status = result.GetNextRecord(record.data());
        } else {
            // The delete leaves the cursor on the next row.
            result.DeleteRecord(record.data());
            status = result.GetCurRecord(record.data());
        }
    }
}

}  // namespace

void TDataQuery::VerifySetParts() {
    TExpressionVerifier& verifier = Verifier();
    const size_t columns = VisibleColumnCount(*this);
    for (const auto& owned : SetQueries) {
        TDataQuery& part = *owned;
        const size_t partColumns = VisibleColumnCount(part);
        if (partColumns != columns) {
            // At the first column too many, or at the last one of a part that
            // has too few.
            const size_t at = partColumns > columns ? columns : partColumns - 1;
            verifier.ErrorAtToken(part.ResultFields[at]->Expression.get(),
                                  "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT "
                                  "operation must match");
        }
        // BLOB values do not enter the hash: rows cannot be told apart by them.
        if (HasBlobColumns && !IsAllForm(part.SetOperation)) {
            for (size_t i = 0; i < columns; ++i)
                if (ResultFields[i]->ResultType == dtBlob)
                    verifier.ErrorAtToken(ResultFields[i]->Expression.get(),
                                          "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the "
                                          "ALL clause on queries containing BLOB columns");
        }
        for (size_t i = 0; i < columns; ++i) {
            TExpToken* mine = ResultFields[i]->Expression.get();
            TExpToken* theirs = part.ResultFields[i]->Expression.get();
            verifier.CheckComparableOperand(mine, theirs, true);
            if (mine->DataType == dtBlob || theirs->DataType == dtBlob) {
                verifier.CheckBlobOperand(mine, true);
                verifier.CheckBlobOperand(theirs, true);
            }
        }
    }
}

void TDataQuery::MergeSetQueries() {
    if (SetQueries.empty()) return;
    TDataCursor& result = *ResultCursor;
    result.ForceRefresh();
    std::vector<uint8_t> row(size_t(result.GetRecordSize()), 0);
    std::vector<uint8_t> work(row.size(), 0);

    // The hidden columns, the helpers of AVG and STDDEV and the hidden
    // aggregates, have done their work: left in, they would make rows that
    // show equal values differ.
    const int32_t fieldCount = result.GetTable()->GetFieldCount();
    std::vector<int32_t> hidden;
    for (int32_t n = 1; n <= fieldCount; ++n)
        if (result.GetPhysicalFieldDescriptorAt(n)->Hidden()) hidden.push_back(n);
    if (!hidden.empty()) {
        RewriteResultRows(result, [&](uint8_t* record, bool& changed) {
            for (const int32_t n : hidden) result.PutPhysicalField(n, record, nullptr);
            changed = true;
            return true;
        });
    }

    const int32_t columns = int32_t(VisibleColumnCount(*this));
    std::vector<int32_t> blobColumns;
    for (int32_t n = 1; n <= columns; ++n)
        if (result.GetFieldDescriptor(n)->Type() == dtBlob) blobColumns.push_back(n);
    for (const auto& owned : SetQueries) {
        TDataQuery& part = *owned;
        const uint8_t operation = part.SetOperation;
        TMergeIndexScope scope(*this);
        // UNION ALL appends: it looks nothing up.
        if (operation != soUnionAll) CreateMergeIndex(operation);

        TDataCursor& partCursor = *part.ResultCursor;
        std::vector<uint8_t> partRecord(size_t(partCursor.GetRecordSize()), 0);
        const bool appends = operation == soUnion || operation == soUnionAll;
        // The rows an INTERSECT part matched, each matched by one part row
        // at most.
        std::unordered_set<int32_t> matched;
        const std::unordered_set<int32_t>* skip = operation == soIntersectAll ? &matched : nullptr;
        partCursor.SetToBegin();
        while (partCursor.GetNextRecord(partRecord.data()) == 0) {
            if (TDataCursor::GetRecordStatus(partRecord.data()) != 0) continue;
            BuildMergeRow(*this, partCursor, partRecord.data(), columns, row.data(), appends);
            if (operation == soUnionAll) {
                result.AppendRecord(row.data(), false, true, true, true);
                // The append saves the row's BLOB values without closing them.
                if (!blobColumns.empty()) ReleaseResultBlobs();
                continue;
            }
            TDataCursor::SetRecordHash(row.data(), result.ComputeRecordHash(row.data()));
            const bool found =
                FindMergeRow(result, row.data(), work.data(), partCursor, partRecord.data(), blobColumns, skip);
            switch (operation) {
                case soUnion:
                    if (!found) result.AppendRecord(row.data(), false, false, true, true);
                    break;
                case soIntersect:
                case soIntersectAll:
                    if (found) matched.insert(TDataCursor::GetRecordID(work.data()));
                    break;
                default:
                    // EXCEPT ALL takes away one row per part row; EXCEPT's
                    // unique index holds one row per value anyway.
                    if (found) result.DeleteRecord(work.data(), false);
                    break;
            }
        }
        scope.Drop();
        if (IsIntersect(operation)) {
            // Only the rows the part matched stay.
            RewriteResultRows(result, [&](uint8_t* record, bool&) {
                return matched.count(TDataCursor::GetRecordID(record)) != 0;
            });
        }
    }
    const int32_t limit = FinishedRowLimit();
    if (limit >= 0) TrimResultRows(limit);
}

void TDataQuery::PositiveFloatZero(uint8_t* value) {
    double number = 0;
    std::memcpy(&number, value, sizeof number);
    if (number != 0.0) return;
    number = 0.0;
    std::memcpy(value, &number, sizeof number);
}

void TDataQuery::CreateMergeIndex(uint8_t kind) {
    TDataCursor& result = *ResultCursor;
    TIndexDescriptor index{};
    index.SetName(MergeIndexName);
    index.SetFieldNumber(0, RecordHashFieldNumber);
    index.SetFieldDescending(0, false);
    const bool unique = !IsAllForm(kind);
    index.SetUnique(unique);
    index.SetCompression(IndexCompressionPrefix);
    // Only looked up by key, never counted or positioned by number.
    index.SetNoKeyCounts(true);
    // A unique build keeps one row per hash: the first query's own duplicates
    // go before the part is merged.
    result.AddSecondaryIndex(index, unique);
    result.SetIndexName(MergeIndexName);
}

void TDataQuery::DropMergeIndex() {
    TDataCursor& result = *ResultCursor;
    if (result.IndexExists(MergeIndexName))
        result.DeleteIndex(MergeIndexName);
    else
        result.SetIndexName("");
}

}  // namespace varnok4
