// The table cursor: index definitions, and the builds of several indexes in
// one pass that they share with alter and repair.
//
// Defining an index works on a table the cursor holds exclusively. Adding one
// copies the index file aside first, builds the new index from every live record
// in physical order and keeps the new file only when the build ran to its end:
// when the application stops it, the copy goes back over the index file, so the
// table returns to the indexes it had before the call.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/index_selection.h"
#include "gen4/engine/cursor/maintenance/index_build.h"
#include "gen4/engine/cursor/slot_scan.h"
#include "gen4/engine/cursor/uncached_scan.h"
#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/support/collation.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;

// A read the cache refuses only when another program changed the table; the
// index definitions are changed on exclusive tables, so a few attempts suffice.
constexpr int32_t RecordReadAttempts = 3;

std::string TrimmedName(const std::string& name) {
    size_t first = 0;
    size_t last = name.size();
    while (first < last && uint8_t(name[first]) <= ' ') ++first;
    while (last > first && uint8_t(name[last - 1]) <= ' ') --last;
    return name.substr(first, last - first);
}

// Copies physical record `n` into `image`; false for a deleted slot. Within
// a slot scan the cache reads ahead.
bool ReadRecordImage(TDataCursor& cursor, int32_t n, std::vector<uint8_t>& image) {
    TRecord* record = nullptr;
    int32_t attempts = 0;
    const bool scanning = cursor.ScanBitmap != nullptr;
    if (scanning) cursor.ScanRecord = n;
    while (!cursor.ReadRecord(n, record, scanning, scanning ? rdForward : rdNone)) {
        if (++attempts >= RecordReadAttempts) cursor.RaiseError(VARNOK_READERR);
    }
    image.assign(size_t(std::max(cursor.GetRecordSize(), record->Size)), 0);
    std::memcpy(image.data(), record->Bytes(), size_t(record->Size));
    cursor.ReleaseRecordBuffer(record);
    return TDataCursor::GetRecordStatus(image.data()) != L::StatusDeleted;
}

}  // namespace

TIndexesBuild::TIndexesBuild(TDataCursor& cursor, std::vector<int32_t> slots, int64_t records, bool words)
    : Cursor(cursor), Slots(std::move(slots)), Words(cursor, words, int32_t(Slots.size()) + 1) {
    const int32_t saved = Cursor.Position.IndexNumber;
    // Each index sorts in a part of the memory as large as its part of the
    // bytes every record gives the builds: its entry and its place in the order.
    const auto weight = [&](int32_t slot) { return int64_t(Cursor.GetIndexDescriptor(slot).KeySize()) + 8; };
    int64_t weights = 0;
    for (const int32_t slot : Slots) weights += weight(slot);
    for (const int32_t slot : Slots) {
        Cursor.SetIndexNumber(slot);
        Builds.push_back(NewBulkBuildWithin(Cursor, BulkSortBytes() / std::max<int64_t>(weights, 1) * weight(slot)));
        Builds.back()->Reserve(records);
        Layouts.push_back(Cursor.CurrentKeyLayout());
    }
    RestoreIndex(Cursor, saved);
}

void TIndexesBuild::AddRecord(const uint8_t* image, int32_t n) {
    TKeyBuffer key{};
    for (size_t i = 0; i < Slots.size(); ++i) {
        Cursor.BuildKeyOf(Layouts[i], image, key.data());
        Builds[i]->Add(key.data(), n);
    }
}

std::vector<TBrokenRecord> TIndexesBuild::Write(const TBulkProgress& progress) {
    std::vector<std::vector<std::vector<int32_t>>> groups;
    std::vector<int32_t> uniqueSlots;
    for (size_t i = 0; i < Slots.size(); ++i) {
        if (!Cursor.GetIndexDescriptor(Slots[i]).Unique()) continue;
        groups.push_back(Builds[i]->EqualKeyGroups());
        uniqueSlots.push_back(Slots[i]);
    }
    std::vector<TBrokenRecord> broken = RecordsBreakingUniqueKeys(groups);
    std::vector<int32_t> left;
    for (TBrokenRecord& record : broken) {
        record.Index = uniqueSlots[size_t(record.Index)];
        left.push_back(record.Record);
    }
    int64_t total = 0;
    for (const auto& build : Builds) total += build->GetKeyCount();
    int64_t before = 0;  // the keys of the indexes written already
    for (size_t i = 0; i < Slots.size(); ++i) {
        Cursor.SetIndexNumber(Slots[i]);
        const int64_t keys = Builds[i]->GetKeyCount();
        TBulkProgress step;
        if (progress) step = [&](int64_t written, int64_t) { progress(before + written, total); };
        Builds[i]->Write(left, step);
        Builds[i].reset();
        before += keys;
    }
    // Before the caller takes the broken records out: that deletes their words.
    Words.Write();
    return broken;
}

TGatheredWords::TGatheredWords(TDataCursor& cursor, bool wanted, int32_t shares) : Cursor(cursor) {
    if (wanted) Cursor.WordKeys = NewWordBuild(Cursor, shares);
}

TGatheredWords::~TGatheredWords() { Cursor.WordKeys.reset(); }

void TGatheredWords::Write() { WriteGatheredWords(Cursor); }

// ---------------------------------------------------------------------------
// Adding indexes

namespace {

// Sums the key bytes of a definition's fields (the list ends at the first 0)
// and stores the key size and field count; 10023 for a number that names no
// field. The sizes are checked in one order: the declared key 1..4106, then the
// stored key, with the record id of a non-unique index, within a third of a
// page's data, so that three keys always fit on a page.
void SizeIndexKey(TDataCursor& cursor, TIndexDescriptor& descriptor, bool secondary,
                  const std::string& indexName) {
    int32_t size = 0;
    int32_t count = 0;
    for (; count < MaxIndexKeyFields; ++count) {
        const int16_t number = descriptor.FieldNumber(count);
        if (number == 0) break;
        const TFieldDescriptor* field = cursor.GetTable()->FindFieldDescriptor(number);
        if (field == nullptr) {
            cursor.RaiseError(VARNOK_INVALIDIDXDESC, {.FieldName = std::to_string(number), .IndexName = indexName});
        }
        size += GetFieldCompareSize(*field) + 1;
    }
    const bool extraId = secondary && !descriptor.Unique();
    const int32_t stored = size + (extraId ? 4 : 0);
    const int32_t pageData = cursor.GetIndexPageSize() - int32_t(TPageHeader::Size);
    if (size < 1 || size > MaxIndexKeyLength || stored > pageData / 3) {
        cursor.RaiseError(VARNOK_INVALIDKEY, {.IndexName = indexName});
    }
    descriptor.SetKeySize(uint16_t(stored));
    descriptor.SetFieldCount(uint8_t(count));
}

// Installs a new definition; a definition the index file refuses leaves the
// file as the backup holds it, pages freed for the new index included.
template <class Install>
void InstallDefinition(TDataCursor& cursor, Install&& install) {
    try {
        install();
    } catch (...) {
        cursor.EndIndexBackup(false);
        cursor.ResetBuffers();
        throw;
    }
}

// Asks the application about a record that breaks the unique index being
// built, as a failed insert of its key does: with `dropDuplicates` the record
// goes unasked. True when the record is to be removed; `going` false when the
// application stopped the build.
bool AskAboutDuplicate(TDataCursor& cursor, bool dropDuplicates, bool& stopAsking, bool& going) {
    if (dropDuplicates) return true;
    try {
        cursor.RaiseKeyViolation();
    } catch (const EVARNOKEngineError& error) {
        if (!stopAsking) {
            bool answer = true;
            cursor.DoDataLost(dlKeyViolation, error.Message, answer, stopAsking);
            going = answer;
        }
    }
    return going;
}

// Builds index `slot` from every live record; false when the application
// stopped the build. The keys are gathered in one pass over the records and
// the tree is written from them sorted; records that break a unique index are
// then asked about in record order and removed once the build completed, so a
// stopped build leaves the data file as it was and the index backup restores
// the rest. The full-text index takes each record's words as it goes.
bool BuildIndex(TDataCursor& cursor, int32_t slot, bool unique, bool dropDuplicates) {
    const int32_t total = cursor.GetPhysicalRecordCount();
    TPassProgress progress(cursor, total, false);
    std::vector<uint8_t> record;
    std::vector<std::vector<uint8_t>> violators;
    TKeyBuffer key{};
    bool stopAsking = false;
    bool going = true;
    const int32_t saved = cursor.Position.IndexNumber;
    try {
        const TSlotScan scan(cursor, total);
        std::unique_ptr<TBulkIndexBuild> build;
        if (slot != TextIndexSlot) {
            cursor.SetIndexNumber(slot);
            build = NewBulkBuild(cursor);
            build->Reserve(cursor.GetTableRecordCount());
        }
        // The full-text index gathers the records' words to write them sorted.
        TGatheredWords words(cursor, slot == TextIndexSlot);
        // The keys' records are read past the cache, which would otherwise
        // fill with records the pass looks at once.
        TUncachedScan uncached(cursor, build ? total : 0, build != nullptr);
        // Every record slot is visited, whatever the cursor's view shows: an
        // index that missed records hidden by a range or a filter would be corrupt.
        for (int32_t n = 1; n <= total && going; ++n) {
            const uint8_t* image = uncached.Image(*cursor.ScanBitmap, n);
            bool live = false;
            if (image != nullptr) {
                live = TDataCursor::GetRecordStatus(image) != L::StatusDeleted;
            } else {
                cursor.SetIndexNumber(NaturalOrderIndex);
                live = ReadRecordImage(cursor, n, record);
                image = record.data();
            }
            if (live) {
                cursor.SetIndexNumber(slot);
                try {
                    if (build) {
                        cursor.BuildKey(image, key.data());
                        build->Add(key.data(), n);
                    } else {
                        // The full-text index keeps the record's words.
                        cursor.IndexRecordWords(record.data(), n);
                    }
                } catch (const EVARNOKEngineError&) {
                    if (!stopAsking) {
                        bool answer = true;
                        cursor.DoDataLost(dlUnknown, std::string(), answer, stopAsking);
                        going = answer;
                    }
                } catch (const std::exception&) {
                    bool answer = true;
                    bool stop = false;
                    cursor.DoDataLost(dlUnknown, std::string(), answer, stop);
                    stopAsking = stopAsking || stop;
                    going = answer;
                }
            }
            // The progress callback sees the cursor in natural order; between
            // reports the index being built stays current.
            if (progress.Reports(n)) {
                cursor.SetIndexNumber(NaturalOrderIndex);
                progress.Visited(n);
            }
        }
        cursor.SetIndexNumber(NaturalOrderIndex);
        if (going) words.Write();
        if (going && build) {
            cursor.SetIndexNumber(slot);
            const std::vector<int32_t> duplicates = build->Write();
            for (size_t i = 0; i < duplicates.size() && going; ++i) {
                if (!AskAboutDuplicate(cursor, dropDuplicates, stopAsking, going)) continue;
                cursor.SetIndexNumber(NaturalOrderIndex);
                if (ReadRecordImage(cursor, duplicates[i], record)) violators.push_back(record);
                cursor.SetIndexNumber(slot);
            }
            cursor.SetIndexNumber(NaturalOrderIndex);
        }
        if (going) {
            for (const std::vector<uint8_t>& image : violators) cursor.DropRecordOfIndex(image.data(), slot);
        }
    } catch (...) {
        RestoreIndex(cursor, saved);
        throw;
    }
    progress.Finish();
    RestoreIndex(cursor, saved);
    return going;
}

// Runs a build; an exception puts the copy of the old index file back and
// reloads the index definitions before it goes on, so that no half-built index
// stays behind.
template <class Build>
bool RunIndexBuild(TDataCursor& cursor, int32_t previous, Build&& build) {
    try {
        return build();
    } catch (...) {
        try {
            cursor.EndIndexBackup(false);
            cursor.ResetBuffers();
            RestoreIndex(cursor, previous);
        } catch (...) {
            // The build's own failure is the one to report.
        }
        throw;
    }
}

// Keeps the new index file, or puts the copy of the old one back, and stands
// the cursor at the beginning of its view in its previous index.
void FinishIndexBuild(TDataCursor& cursor, bool completed, int32_t previous) {
    if (completed) {
        cursor.EndIndexBackup(true);
    } else {
        cursor.EndIndexBackup(false);
        cursor.ResetBuffers();
    }
    cursor.ClearRange();
    SelectIndexAgain(cursor, previous == NoIndexLoaded ? PrimaryIndexSlot : previous);
    cursor.UpdateFilterState();
    cursor.UpdateViewState();
    cursor.SetToBegin();
}

}  // namespace

bool TDataCursor::AddPrimaryIndex(TIndexDescriptor& descriptor, bool dropDuplicates, bool progressWanted,
                                  bool dataLostWanted) {
    CommitDatabaseTransaction();
    CheckExclusive();
    CheckNotReadOnly();
    RequireOpenTable(*this);
    SizeIndexKey(*this, descriptor, false, PrimaryIndexDisplayName);
    if (IsRemote()) {
        RemoteAddIndex(descriptor, true, progressWanted, dataLostWanted);
        return true;
    }
    const int32_t previous = Position.IndexNumber;
    BackupIndexFile();
    // The default index on RecordID gives way: its pages go back to the free
    // list before its slot takes the new definition.
    if (Table->HasNoPrimaryKey() && Table->GetIndexRoot(PrimaryIndexSlot) != 0) {
        SelectIndexAgain(*this, PrimaryIndexSlot);
        FreeIndexPages(GetRootPage());
    }
    InstallDefinition(*this, [&] { Table->AddPrimaryIndex(descriptor); });
    const bool completed =
        RunIndexBuild(*this, previous, [&] { return BuildIndex(*this, PrimaryIndexSlot, true, dropDuplicates); });
    FinishIndexBuild(*this, completed, previous);
    return completed;
}

bool TDataCursor::AddSecondaryIndex(TIndexDescriptor& descriptor, bool dropDuplicates, bool progressWanted,
                                    bool dataLostWanted) {
    CommitDatabaseTransaction();
    CheckExclusive();
    CheckNotReadOnly();
    RequireOpenTable(*this);
    SizeIndexKey(*this, descriptor, true, descriptor.Name());
    if (IsRemote()) {
        RemoteAddIndex(descriptor, false, progressWanted, dataLostWanted);
        return true;
    }
    const int32_t previous = Position.IndexNumber;
    BackupIndexFile();
    InstallDefinition(*this, [&] { Table->AddSecondaryIndex(descriptor); });
    const int32_t slot = GetIndexCount();
    const bool unique = Table->GetIndexDescriptor(slot).Unique();
    const bool completed =
        RunIndexBuild(*this, previous, [&] { return BuildIndex(*this, slot, unique, dropDuplicates); });
    FinishIndexBuild(*this, completed, previous);
    return completed;
}

void TDataCursor::DropRecordOfIndex(const uint8_t* record, int32_t builtIndex) {
    TIndexSlotSet keyless{};
    if (builtIndex >= 0 && builtIndex < IndexSlotCount) keyless[size_t(builtIndex)] = true;
    DropRecordOfIndexes(record, keyless);
}

void TDataCursor::DropRecordOfIndexes(const uint8_t* record, const TIndexSlotSet& keyless) {
    const int32_t saved = Position.IndexNumber;
    std::vector<uint8_t> image(record, record + std::max(RecordSize, 0));
    TKeyBuffer key{};
    try {
        const int32_t count = GetIndexCount();
        for (int32_t n = 0; n <= count; ++n) {
            if (keyless[size_t(n)]) continue;
            SelectIndexAgain(*this, n);
            BuildKey(image.data(), key.data());
            DeleteKey(key.data());
        }
        Table->DecRecordCount();
        const int32_t number = GetRecordPosition(image.data());
        if (GetBlobFieldCount() > 0) {
            EmptyRecordBlobs(image.data());
            DeleteRecordWords(image.data(), number);
            StampModifiedBlobs(image.data(), false);
            SaveModifiedBlobs();
            // The table is exclusive: its blocks are written together later.
            Table->BlobFile->ReleaseRetiredChains(this);
            PutBlobHandles(image.data(), false);
            FreeAllBlobs(true, true);
        } else {
            DeleteRecordWords(image.data(), number);
        }
        TRecord* slot = nullptr;
        int32_t attempts = 0;
        while (!ReadRecord(number, slot)) {
            if (++attempts >= RecordReadAttempts) RaiseError(VARNOK_READERR);
        }
        // The freed slot keeps no reference to the chains freed above, which
        // other values may take from now on.
        for (const TFieldDescriptor& field : FieldDescriptors) {
            if (field.Type() != dtBlob) continue;
            std::memcpy(slot->Bytes() + field.NullOffset(), image.data() + field.NullOffset(),
                        size_t(1 + TBlobFieldLayout::Size));
        }
        FreeRecordSlot(slot);
        ReleaseRecordBuffer(slot);
    } catch (...) {
        RestoreIndex(*this, saved);
        throw;
    }
    RestoreIndex(*this, saved);
}

// ---------------------------------------------------------------------------
// Deleting indexes

void TDataCursor::DeleteIndex(const std::string& name) {
    CheckExclusive();
    CheckNotReadOnly();
    RequireOpenTable(*this);
    const std::string wanted = TrimmedName(name);
    const int32_t count = GetIndexCount();
    int32_t found = -1;
    for (int32_t slot = 0; slot <= count && found < 0; ++slot) {
        if (CompareNamesNoCase(TrimmedName(Table->GetIndexDescriptor(slot).Name()), wanted) == 0) found = slot;
    }
    if (found < 0) RaiseError(VARNOK_INVALIDINDEXNAME, {.IndexName = name});
    if (IsRemote()) return RemoteDeleteIndex(name, found);
    ClearRange();
    DropIndex(found, true, true);
    SelectIndexAgain(*this, PrimaryIndexSlot);
    UpdateFilterState();
    UpdateViewState();
    SetToBegin();
}

void TDataCursor::DeleteAllIndexes() {
    CheckExclusive();
    CheckNotReadOnly();
    RequireOpenTable(*this);
    if (IsRemote()) return RemoteDeleteAllIndexes();
    ClearRange();
    for (int32_t n = GetIndexCount(); n >= 0; --n) DropIndex(n, true, true);
    SelectIndexAgain(*this, PrimaryIndexSlot);
    UpdateFilterState();
    UpdateViewState();
    SetToBegin();
}

void TDataCursor::DropIndex(int32_t n, bool rebuildPrimary, bool remove) {
    // The default primary index on RecordID is the one a table falls back to:
    // dropping it would leave the table with an empty primary index.
    if (n == PrimaryIndexSlot && Table->HasNoPrimaryKey()) return;
    const bool userPrimary = n == PrimaryIndexSlot;
    if (!IsRemote()) {
        const int32_t saved = Position.IndexNumber;
        try {
            SelectIndexAgain(*this, n);
            FreeIndexPages(GetRootPage());
        } catch (...) {
            RestoreIndex(*this, saved);
            throw;
        }
        RestoreIndex(*this, saved);
    }
    Table->DeleteIndex(n, remove);
    if (!IsRemote() && userPrimary && rebuildPrimary) RebuildPrimaryKeys();
}

void TDataCursor::FreeIndexPages(int32_t root) {
    if (root == 0) return;
    TIndexPages& pages = GetPages();
    const int32_t pageCount = pages.GetPageCount();
    // A damaged tree may name a page twice or loop; each page is freed once.
    std::vector<bool> visited(size_t(std::max(pageCount, 0)) + 1, false);
    auto readPage = [&](int32_t number) {
        TPage* page = nullptr;
        int32_t attempts = 0;
        while (!pages.ReadIndexPage(number, page)) {
            if (++attempts >= RecordReadAttempts) RaiseError(VARNOK_INDEXCORRUPT);
        }
        return page;
    };
    auto freeTree = [&](auto& self, int32_t number, int32_t depth) -> void {
        if (depth > TCursorPath::MaxLevels || number < 1 || number > pageCount || visited[size_t(number)]) {
            RaiseError(VARNOK_INDEXCORRUPT);
        }
        visited[size_t(number)] = true;
        TPinnedPage page(pages, readPage(number));
        if (page->IsBranch()) {
            std::vector<int32_t> children;
            children.reserve(size_t(page->GetKeyCount()));
            for (int32_t i = 1; i <= page->GetKeyCount(); ++i) children.push_back(page->GetKeyReference(i));
            page.Reset();
            for (int32_t child : children) self(self, child, depth + 1);
            page.Reset(readPage(number));
        }
        pages.FreeIndexPage(page.Get());
    };
    freeTree(freeTree, root, 1);
}

void TDataCursor::RebuildPrimaryKeys() {
    const int32_t saved = Position.IndexNumber;
    std::vector<uint8_t> record;
    TKeyBuffer key{};
    try {
        SelectIndexAgain(*this, PrimaryIndexSlot);
        Table->SetRecordCount(0);
        const int32_t total = GetPhysicalRecordCount();
        for (int32_t n = 1; n <= total; ++n) {
            if (!ReadRecordImage(*this, n, record)) continue;
            Table->IncRecordCount();
            BuildKey(record.data(), key.data());
            InsertKey(key.data(), n);
        }
    } catch (...) {
        RestoreIndex(*this, saved);
        throw;
    }
    RestoreIndex(*this, saved);
}

void TDataCursor::RebuildPrimaryIndex() {
    const bool locked = Table->WriteLock();
    (void)locked;  // the table was opened just now: there is nothing to refresh
    try {
        Table->SetIndexDescriptor(PrimaryIndexSlot, TIndexDescriptor::DefaultPrimary());
        RebuildPrimaryKeys();
        Table->SetIndexDescriptor(TextIndexSlot, TIndexDescriptor::DefaultText());
        Table->MarkHeadersModified(false, true, false);
        // Written while the write lock still keeps other programs out.
        Table->FlushBuffers(false, false, true, false, GetSession().ForceBufferFlush());
        Table->IndexRebuilt = false;
    } catch (...) {
        Table->WriteUnlock();
        throw;
    }
    Table->WriteUnlock();
}

// ---------------------------------------------------------------------------
// Index file backups

void TDataCursor::BackupIndexFile() { Table->BackupIndexFile(Directory); }

void TDataCursor::EndIndexBackup(bool keepNewIndex) { Table->EndIndexBackup(Directory, keepNewIndex, true); }

void TDataCursor::ResetBuffers() { Table->ResetBuffers(false, true, true); }

}  // namespace varnok4
