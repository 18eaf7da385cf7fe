#include "gen4/engine/cursor/record_batch_append.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/md5.h"

namespace varnok4 {

namespace {

// Bytes of unit images a batch gathers before its write.
constexpr size_t BatchBytes = size_t(256) << 10;

}  // namespace

bool TRecordBatchAppend::Possible(TDataCursor& cursor) {
    TDataTable* table = cursor.GetTable();
    if (table == nullptr || cursor.IsRemote() || !cursor.Exclusive || cursor.InTransaction()) return false;
    // An append would fire triggers, assign values, check constraints, write
    // BLOBs or fill a freed slot: each is its work alone.
    if (!cursor.NoTriggers || cursor.HasAutoInc || cursor.HasConstraints || cursor.HasNoPrimaryKey()) return false;
    if (!cursor.KeepRecordIds || !cursor.DefersIndexKeys() || table->GetBlobFieldCount() != 0) return false;
    for (const auto& taken : cursor.DeferredUnique)
        if (taken) return false;
    const TDataFile& file = *table->DataFile;
    // The cursor's record is the stored one: a result with values after it
    // writes only the unit.
    return file.Header().FreeRecord == 0 && !file.IsEncrypted() && cursor.GetRecordSize() == table->GetRecordSize();
}

TRecordBatchAppend::TRecordBatchAppend(TDataCursor& cursor, size_t keySize)
    : Cursor(cursor), UnitSize(size_t(cursor.GetRecordSize())), KeySize(keySize),
      Capacity(std::max<size_t>(BatchBytes / std::max<size_t>(UnitSize, 1), MD5Lanes)) {}

void TRecordBatchAppend::Add(const uint8_t* row, const uint8_t* primaryKey) {
    if (Units.empty()) {
        Units.resize(Capacity * UnitSize);
        Keys.resize(Capacity * KeySize);
    }
    uint8_t* unit = Units.data() + Count * UnitSize;
    std::memcpy(unit, row, UnitSize);
    TDataCursor::SetRecordStatus(unit, TDataFileLayout::StatusLive);
    std::memcpy(Keys.data() + Count * KeySize, primaryKey, KeySize);
    if (++Count == Capacity) WriteBatch();
}

void TRecordBatchAppend::Finish() { WriteBatch(); }

void TRecordBatchAppend::WriteBatch() {
    if (Count == 0) return;
    // Four records' digests at a time where the cursor computes them so.
    std::array<const uint8_t*, MD5Lanes> lanes{};
    std::array<TMD5Digest, MD5Lanes> hashes{};
    for (size_t i = 0; i < Count; i += MD5Lanes) {
        const size_t n = std::min<size_t>(MD5Lanes, Count - i);
        for (size_t k = 0; k < n; ++k) lanes[k] = Units.data() + (i + k) * UnitSize;
        const bool together = n > 1 && Cursor.ComputeRecordHashes(lanes.data(), int32_t(n), hashes.data());
        for (size_t k = 0; k < n; ++k) {
            uint8_t* unit = Units.data() + (i + k) * UnitSize;
            TDataCursor::SetRecordHash(unit, together ? hashes[k] : Cursor.ComputeRecordHash(unit));
        }
    }
    TDataFile& file = *Cursor.GetTable()->DataFile;
    const int32_t first = file.GetBufferCount() + 1;
    for (size_t i = 0; i < Count; ++i)
        TDataCursor::SetRecordPosition(Units.data() + i * UnitSize, first + int32_t(i));
    const size_t count = Count;
    Count = 0;
    bool written = false;
    try {
        written = file.AppendUnits(Units.data(), int32_t(count));
    } catch (...) {
        // Units the file counted before the failure are records like any other.
        CountWritten(size_t(std::max(file.GetBufferCount() - first + 1, 0)), first);
        throw;
    }
    if (written) return CountWritten(count, first);
    // The cache holds units at the end: the rows go in one by one.
    for (size_t i = 0; i < count; ++i)
        Cursor.AppendRecordWithPrimaryKey(Units.data() + i * UnitSize, Keys.data() + i * KeySize);
}

void TRecordBatchAppend::CountWritten(size_t written, int32_t first) {
    if (written == 0) return;
    TDataTable& table = *Cursor.GetTable();
    const int32_t indexCount = Cursor.GetIndexCount();
    TKeyBuffer key{};
    for (size_t i = 0; i < written; ++i) {
        uint8_t* unit = Units.data() + i * UnitSize;
        const int32_t number = first + int32_t(i);
        const TLiveRecordsStamp before = table.LiveRecordsBeforeWrite();
        table.IncRecordCount();
        table.FollowLiveRecord(before, number, true);
        Cursor.AssignRecordId(unit, false);
        for (int32_t slot = 0; slot <= indexCount; ++slot) {
            const uint8_t* built = Keys.data() + i * KeySize;
            if (slot != PrimaryIndexSlot) {
                Cursor.BuildKeyOf(Cursor.DeferredLayouts[size_t(slot)], unit, key.data());
                built = key.data();
            }
            Cursor.DeferredKeys[size_t(slot)]->Add(built, number);
        }
        // Words gather only where the table has a text index.
        if (Cursor.WordKeys) Cursor.InsertRecordWords(unit, number);
    }
    std::memcpy(Cursor.CurrentRecord.data(), Units.data() + (written - 1) * UnitSize, UnitSize);
    Cursor.Position.PhysicalRecNo = first + int32_t(written) - 1;
    Cursor.ViewCountsOutdated = true;
    Cursor.FlushBuffers(false, false, true, true, false);
}

}  // namespace varnok4
