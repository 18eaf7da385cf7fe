// Record blocks that the server posts for a client: several records added,
// updated or deleted in one exchange.
//
// A block operation never raises for a single record: the outcome goes into the
// header bytes of that record's image (status 0 done; 1 gone, with 8708 in bytes
// 1 to 4 when its bookmark was not found; 2 failed, with the engine error code
// there) and the block goes on (delete) or ends (add, update).
//
// The values of an added or updated record arrive as one item per field of the
// cursor: a NULL byte and the field's data, or for a BLOB field a flag byte, the
// value's length and a reference to the value, which travels as a request field
// of its own. Every length is checked against what the request holds before
// anything is copied.
#include <cstring>

#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

namespace {

// Bytes of a BLOB value item: flag, length (i32), reference (i32).
constexpr size_t BlobItemSize = 9;
constexpr size_t BlobItemLengthOffset = 1;

void SetOutcome(uint8_t* record, TBlockRecordStatus status, int32_t code) {
    TDataCursor::SetRecordStatus(record, status);
    TDataCursor::SetRecordPosition(record, code);
}

int32_t ReadInt32(const uint8_t* bytes) {
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                   uint32_t(bytes[3]) << 24);
}

// Writes the value items into the record buffer, one per field of the cursor.
void PutValueItems(TDataCursor& cursor, uint8_t* record, std::span<const uint8_t> items,
                   std::span<const std::vector<uint8_t>> blobValues) {
    auto refuse = [&cursor] {
        cursor.RaiseError(VARNOK_REMOTEINVREQUEST,
                          {.DatabaseName = cursor.GetDatabaseName(), .TableName = cursor.GetDisplayName()});
    };
    size_t at = 0;
    size_t blob = 0;
    const int32_t count = cursor.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
        if (field.Type() == dtBlob) {
            if (items.size() - at < BlobItemSize || blob >= blobValues.size()) refuse();
            const int32_t length = ReadInt32(items.data() + at + BlobItemLengthOffset);
            const std::vector<uint8_t>& value = blobValues[blob++];
            at += BlobItemSize;
            if (length < 0 || size_t(length) > value.size()) refuse();
            int32_t size = 0;
            cursor.OpenBlob(n, record, bomReadWrite, false, false, size);
            cursor.TruncateBlob(n, record, false, 0);
            if (length > 0) cursor.PutBlob(n, record, false, length, value.data(), 0);
            continue;
        }
        const size_t dataSize = field.PhysicalSize();
        if (items.size() - at < 1 + dataSize) refuse();
        const bool hasValue = items[at] != 0;
        cursor.PutField(n, record, hasValue ? items.data() + at + 1 : nullptr);
        at += 1 + dataSize;
    }
}

}  // namespace

void TDataCursor::AddRecordBlock(uint8_t* record, uint8_t* bookmark, std::span<const uint8_t> valueItems,
                                 std::span<const std::vector<uint8_t>> blobValues) {
    try {
        PutValueItems(*this, record, valueItems, blobValues);
        AppendRecord(record, true, true, false, false, false);
        CloseUnmodifiedBlobs(record);
        GetBookmark(bookmark);
        SetRecordStatus(record, brsDone);
    } catch (const std::exception& error) {
        CancelRecord();
        SetOutcome(record, brsFailed, TDataEngine::GetErrorCode(error));
    }
}

void TDataCursor::UpdateRecordBlock(uint8_t* record, uint8_t* bookmark, std::span<const uint8_t> valueItems,
                                    std::span<const std::vector<uint8_t>> blobValues) {
    try {
        if (!SetToBookmark(bookmark, false)) {
            ClearRecordBuffer(record);
            SetOutcome(record, brsGone, VARNOK_KEYORRECDELETED);
            return;
        }
        const uint16_t result = GetCurRecord(record, true);
        if (result != FetchOk) RaiseError(result);
        PutValueItems(*this, record, valueItems, blobValues);
        ModifyRecord(record, true, true, false);
        CloseUnmodifiedBlobs(record);
        GetBookmark(bookmark);
        SetRecordStatus(record, brsDone);
    } catch (const std::exception& error) {
        CancelRecord();
        SetOutcome(record, brsFailed, TDataEngine::GetErrorCode(error));
    }
}

int32_t TDataCursor::DeleteRecordBlock(int32_t count, uint8_t* records, const uint8_t* bookmarks) {
    const size_t recordSize = size_t(RecordSize);
    const size_t bookmarkSize = size_t(GetBookmarkSize());
    int32_t deleted = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* record = records + size_t(i) * recordSize;
        const uint8_t* bookmark = bookmarks + size_t(i) * bookmarkSize;
        try {
            if (!SetToBookmark(bookmark, false)) {
                ClearRecordBuffer(record);
                SetOutcome(record, brsGone, VARNOK_KEYORRECDELETED);
                continue;
            }
            DeleteRecord(record, true);
            MoveBy(-1);
            // Done: status 1 with no code, so that it is not read as a bookmark not found.
            SetOutcome(record, brsGone, 0);
            ++deleted;
        } catch (const std::exception& error) {
            SetOutcome(record, brsFailed, TDataEngine::GetErrorCode(error));
        }
    }
    return deleted;
}

}  // namespace varnok4
