// Rebuilding the deleted-records index and dropping indexes of the table cursor.
//
// The deleted-records index (slot 31) holds one key per physical record slot,
// so it can always be made again from the data file alone: that is what opening
// a table whose index file was missing does. Dropping an index gives its pages
// back to the slot's free list before the table removes the slot; the walk over
// the pages visits each page once and refuses a page reached twice, so a damaged
// index cannot send it round for ever or free a page twice.
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/first_error.h"

namespace varnok3 {

namespace {

// Reads of a record that found the table changed are repeated this often.
constexpr int32_t RecordReadAttempts = 3;

}  // namespace

void TDataCursor::RebuildDeletedIndex() {
    BeginWrite();
    const uint8_t savedIndex = ActiveIndex;
    TFirstError frame;
    frame.Run([&] {
        SetNoPrimaryKey(true);
        SetIndexNumber(DeletedIndexSlot);
        const int32_t records = GetPhysicalRecordCount();
        TKeyBuffer key{};
        for (int32_t n = 1; n <= records; ++n) {
            TRecord* record = nullptr;
            int32_t attempts = 0;
            while (!ReadRecord(n, record, true, 1)) {
                if (++attempts >= RecordReadAttempts) RaiseError(VARNOK_FILECORRUPT);
            }
            TFirstError step;
            step.Run([&] {
                if (record->GetStatus() == RecordLive) IncTableRecordCount();
                BuildDeletedIndexKey(record->GetData(), key.data(), record->GetData());
                InsertKey(key.data(), n);
            });
            step.Run([&] { ReleaseRecord(record); });
            step.Rethrow();
        }
        FlushBuffers(false, false, false, true, true);
    });
    frame.Run([&] { SetIndexNumber(savedIndex); });
    frame.Run([&] { EndWrite(); });
    frame.Rethrow();
}

void TDataCursor::DropIndex(int32_t n, bool remove) {
    CheckExclusive();
    CheckNotReadOnly();
    if (n < PrimaryIndexSlot || n > TextIndexSlot) RaiseError(VARNOK_INDEXCORRUPT);
    TIndexFile& index = Table->IndexFile();
    const uint8_t slot = uint8_t(n);
    const int32_t root = index.GetIndexRoot(slot);
    if (root != 0) {
        const uint8_t savedIndex = ActiveIndex;
        TFirstError frame;
        frame.Run([&] {
            SetIndexNumber(slot);
            FreeIndexSubtree(root);
            // The slot keeps no root that points at freed pages.
            SetRootPage(0);
        });
        frame.Run([&] { SetIndexNumber(savedIndex); });
        frame.Rethrow();
    }
    index.DeleteIndex(slot, remove);
    // The cursor's own index: dropped, it leaves the cursor in record order;
    // moved down a slot by the removal, the cursor follows it.
    if (ActiveIndex == slot) {
        SetIndexNumber(slot == PrimaryIndexSlot ? PrimaryIndexSlot : uint8_t(255));
    } else if (remove && slot != PrimaryIndexSlot && ActiveIndex > slot && ActiveIndex <= HighestSecondarySlot) {
        SetIndexNumber(uint8_t(ActiveIndex - 1));
    }
}

void TDataCursor::FreeIndexSubtree(int32_t page) {
    TIndexFile& index = Table->IndexFile();
    const uint8_t slot = Position.Index.Slot;
    const int32_t pageCount = index.GetPageCount(slot);
    std::vector<bool> visited(size_t(pageCount) + 1, false);
    std::vector<int32_t> pending{page};
    std::vector<int32_t> children;
    while (!pending.empty()) {
        const int32_t n = pending.back();
        pending.pop_back();
        if (n < 1 || n > pageCount || visited[size_t(n)]) RaiseError(VARNOK_INDEXCORRUPT);
        visited[size_t(n)] = true;
        TPage* current = nullptr;
        if (!ReadIndexPage(n, current)) RaiseError(VARNOK_INDEXCORRUPT);
        TPageHold hold(&index, current);
        if (!current->IsLeaf() && !current->IsInternal()) RaiseError(VARNOK_INDEXCORRUPT);
        if (current->IsInternal()) {
            children.clear();
            for (int32_t entry = 1; entry <= current->KeyCount; ++entry)
                children.push_back(current->GetKeyReference(entry));
            pending.insert(pending.end(), children.rbegin(), children.rend());
        }
        FreeIndexPage(current);
    }
}

}  // namespace varnok3
