// The table cursor: index selection and the key maintenance of the current
// index, deferred index keys and bulk builds. Adding and dropping indexes
// is maintenance (maintenance/data_cursor_index_definitions.cpp).
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/index_selection.h"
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

int64_t BulkSortBytes() {
    constexpr int64_t Least = 1 << 20;
    constexpr int64_t Sixteen = 16;
    const TDataEngine* engine = GetDataEngine();
    const int64_t budget = engine != nullptr ? engine->MaxTableIndexBufferSize() : 0;
    // The result is sixteen times the engine's budget, at least 1 MiB, and capped at 16 MiB or the
    // budget itself if that is larger. No budget gives 1 MiB, 512 KiB gives 8 MiB, 4 MiB is cut
    // from 64 to 16 MiB, and 32 MiB stays 32 MiB.
    return std::min(std::max(Sixteen * budget, Least), std::max(budget, Sixteen << 20));
}

std::unique_ptr<TBulkIndexBuild> NewBulkBuildWithin(TDataCursor& cursor, int64_t memoryBytes) {
    // The session's private folder is made only when a build needs it.
    TDataSession& session = cursor.GetSession();
    // The build keeps a reference to the session through the function it is given, so the session
    // has to outlive it. It works on the cursor's tree.
    return std::make_unique<TBulkIndexBuild>(cursor.GetTree(), memoryBytes,
                                             [&session] { return session.GetPrivateDir(); });
}

std::unique_ptr<TBulkIndexBuild> NewBulkBuild(TDataCursor& cursor, int32_t shares) {
    // Builds that run side by side split one allowance: with 16 MiB and four shares each gets 4
    // MiB. A share count below 1 counts as 1, which also avoids a division by zero.
    return NewBulkBuildWithin(cursor, BulkSortBytes() / std::max(shares, 1));
}

// ---------------------------------------------------------------------------
// Selecting an index

void TDataCursor::SetIndexNumber(int32_t n) {
    // Asking for the current index does nothing, not even a reload. After a change to the index's
    // definition LoadCurrentIndex has to be called directly.
    if (n == Position.IndexNumber) return;
    ++Position.ViewChanges;
    Position.IndexNumber = n;
    LoadCurrentIndex();
    // The view of natural order is always the filter bitmap.
    if (Position.IsNaturalOrder()) Position.Filtered = true;
}

void TDataCursor::LoadCurrentIndex() {
    const int32_t n = Position.IndexNumber;
    // Entries from KeyFieldCount on are always empty, so only the ones in use
    // need clearing: key maintenance switches indexes for every record written.
    const size_t used = size_t(std::clamp<int32_t>(KeyFieldCount, 0, MaxIndexKeyFields));
    std::fill_n(KeyFieldDescriptors.begin(), used, nullptr);
    std::fill_n(KeyFieldDescending.begin(), used, false);
    std::fill_n(KeyFields.begin(), used, int16_t(0));
    // Any slot outside the table's range, or a cursor without a table, leaves the cursor with no
    // key fields and the plain comparator, so KeyComparator still points at something. The tree is
    // told only when natural order was asked for.
    if (n < 0 || n >= IndexSlotCount || Table == nullptr) {
        IndexName.clear();
        KeyFieldCount = 0;
        KeyCompression = 0;
        IndexDescending = false;
        IndexCaseInsensitive = false;
        KeyComparator = &PlainKeyComparator;
        Position.KeySize = 0;
        Position.IndexUnique = false;
        Position.NoKeyCounts = false;
        if (Tree && n == NaturalOrderIndex) Tree->SelectIndex(NaturalOrderIndex, nullptr);
        return;
    }
    const TIndexDescriptor& index = Table->GetIndexDescriptor(n);
    IndexName = index.Name();
    // The key field arrays have MaxIndexKeyFields places, so the count is cut to that before the
    // loop fills them.
    KeyFieldCount = std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields);
    KeyCompression = index.Compression();
    IndexDescending = index.Descending();
    IndexCaseInsensitive = index.CaseInsensitive();
    for (int32_t i = 0; i < KeyFieldCount; ++i) {
        KeyFields[size_t(i)] = index.FieldNumber(i);
        KeyFieldDescending[size_t(i)] = index.FieldDescending(i);
        KeyFieldDescriptors[size_t(i)] = Table->FindFieldDescriptor(KeyFields[size_t(i)]);
    }
    TDataTable* table = Table;
    const TFieldLookup findField = [table](int16_t number) { return table->FindFieldDescriptor(number); };
    TKeyComparator& comparator = KeyComparators[size_t(n)];
    // Each slot keeps its comparator, and a new one is made only when the kept one no longer fits
    // the index or the locale. Key maintenance goes through all indexes for each record, so
    // building one at every switch would be costly.
    if (!comparator.IsForIndex(n, index, LocaleId, findField)) {
        comparator = TKeyComparator::ForIndex(n, index, LocaleId, findField);
    }
    KeyComparator = &comparator;
    Position.KeySize = index.KeySize();
    Position.IndexUnique = index.Unique();
    Position.NoKeyCounts = index.NoKeyCounts();
    // The tree comes last because it is handed the comparator chosen above. That pointer leads
    // into KeyComparators, so the entry has to stay in place while the tree uses it.
    if (Tree) Tree->SelectIndex(n, KeyComparator);
}

// Reads an index's key layout without making it the current one, so neither position nor tree
// changes. The table must be open, as it is used untested. The field pointers are the table's own
// descriptors.
TDataCursor::TKeyLayout TDataCursor::KeyLayoutOf(int32_t slot) {
    const TIndexDescriptor& index = Table->GetIndexDescriptor(slot);
    TKeyLayout layout;
    layout.KeySize = index.KeySize();
    layout.FieldCount = std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields);
    for (int32_t i = 0; i < layout.FieldCount; ++i) {
        layout.Fields[size_t(i)] = Table->FindFieldDescriptor(index.FieldNumber(i));
    }
    layout.CaseInsensitive = index.CaseInsensitive();
    layout.Unique = index.Unique();
    return layout;
}

void TDataCursor::SwitchToIndex(int32_t n) {
    // Unlike SetIndexNumber, which only loads the index, this also carries the view over to it.
    if (n == Position.IndexNumber) return;
    if (IsRemote()) return RemoteSwitchToIndex(n);
    try {
        BeginRead();
        // The range is dropped while the old index is still current. Filter and view state are
        // renewed only once the new index is loaded, and Reposition comes last because it works
        // with all of them.
        ClearRange();
        SetIndexNumber(n);
        UpdateFilterState();
        UpdateViewState();
        Reposition();
    } catch (...) {
        EndRead();
        throw;
    }
    EndRead();
}

void TDataCursor::SetIndexName(const std::string& name) {
    // In natural order IndexName is cleared, so a match with it does not show that an index is in
    // use and the slots are searched all the same.
    if (CompareNamesNoCase(name, IndexName) == 0 && !IsNaturalOrder()) return;
    RequireOpenTable(*this);
    const int32_t count = GetIndexCount();
    int32_t found = -1;
    // Slot 0 is not part of the count, so the loop includes the count itself: with three indexes
    // counted, slots 0 to 3 are searched. The first match ends it.
    for (int32_t slot = 0; slot <= count && found < 0; ++slot) {
        if (CompareNamesNoCase(Table->GetIndexDescriptor(slot).Name(), name) == 0) found = slot;
    }
    if (found < 0) RaiseError(VARNOK_INVALIDINDEXNAME, {.IndexName = name});
    SwitchToIndex(found);
}

int32_t TDataCursor::GetIndexCount() {
    if (Table == nullptr) return 0;
    return std::min(Table->GetIndexCount(), MaxSecondaryIndexes);
}

void TDataCursor::SetIndexCount(int32_t n) {
    if (Table != nullptr) Table->SetIndexCount(n);
}

bool TDataCursor::HasNoPrimaryKey() { return Table != nullptr && Table->HasNoPrimaryKey(); }

bool TDataCursor::IndexExists(const std::string& name) { return Table != nullptr && Table->IndexExists(name); }

// ---------------------------------------------------------------------------
// Key maintenance of the current index

void TDataCursor::InsertKey(const uint8_t* key, int32_t record) { GetTree().InsertKey(key, record); }

void TDataCursor::DeleteKey(const uint8_t* key) { GetTree().DeleteKey(key); }

void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t record) {
    GetTree().ReplaceKey(oldKey, newKey, record);
}

bool TDataCursor::KeyExists(const uint8_t* key) { return GetTree().KeyExists(key); }

bool TDataCursor::KeyExistsForInsert(const uint8_t* key) { return GetTree().KeyExistsForInsert(key); }

void TDataCursor::ReleaseHeldPaths() {
    // Without a tree no paths can be held, so none is asked for through GetTree as the key methods
    // above do.
    if (Tree) Tree->ReleaseHeldPaths();
}

void TDataCursor::RaiseKeyViolation() { GetTree().RaiseKeyViolation(); }

bool TDataCursor::DeferIndexKeys(bool checked, bool intoFilled) {
    // The loop below makes each index current in turn, and the caller's index is put back on
    // success and on failure alike.
    const int32_t saved = Position.IndexNumber;
    const int32_t count = GetIndexCount();
    const auto forget = [this] { DropDeferredIndexKeys(); };
    try {
        for (int32_t slot = 0; slot <= count; ++slot) {
            SetIndexNumber(slot);
            // RecordIDs the appends assign only grow: an index on them alone
            // needs no check.
            const TIndexDescriptor& index = GetIndexDescriptor(slot);
            // This holds only when the table hands out the RecordIDs itself. With KeepRecordIds
            // they come with the records and may repeat, so the index is checked like others.
            const bool freshIds = !KeepRecordIds && index.FieldCount() == 1 &&
                                  index.FieldNumber(0) == RecordIdFieldNumber;
            const bool unique = checked && Position.IndexUnique && !freshIds;
            // Only checked appends may go into filled trees: nothing else
            // would refuse a key the tree holds.
            const bool filled = GetRootPage() != 0;
            // Deferral is all or nothing: one index that cannot take part drops the lists already
            // made for the others. A filled tree needs both `checked` and `intoFilled`. A unique
            // index is also refused when keys that compare equal may differ in their bytes.
            if ((filled && !(checked && intoFilled)) || (unique && !KeyComparator->EqualKeysAreEqualBytes())) {
                forget();
                break;
            }
            // The lists grow together, one entry per slot, so that the slot number finds an
            // index's entry in each. An index without a unique check gets a null set rather than
            // no entry.
            DeferredKeys.push_back(NewBulkBuild(*this, count + 1));
            DeferredUnique.push_back(unique ? std::make_unique<TUniqueKeySet>(Position.KeySize, *KeyComparator)
                                            : nullptr);
            // The key is fetched only for a checked unique index whose tree holds keys. In the
            // other cases, and when the tree reports no greatest key, the entry is empty.
            std::vector<uint8_t> greatest(size_t(unique && filled ? Position.KeySize : 0));
            if (!greatest.empty() && !GetTree().GreatestKey(greatest.data())) greatest.clear();
            DeferredTreeGreatest.push_back(std::move(greatest));
            DeferredLayouts.push_back(CurrentKeyLayout());
        }
        // The words of the records gather beside their keys.
        if (DefersIndexKeys()) WordKeys = NewWordBuild(*this, count + 1);
    } catch (...) {
        forget();
        RestoreIndex(*this, saved);
        throw;
    }
    RestoreIndex(*this, saved);
    // The sets take the memory the sorting of one index may take.
    const TDataEngine* engine = GetDataEngine();
    // A budget below 1 MiB, or none, is raised to 1 MiB, and a larger one is taken as it is.
    // DeferredKeysFull measures the sets against this.
    DeferredUniqueBudget = std::max<int64_t>(engine != nullptr ? engine->MaxTableIndexBufferSize() : 0, 1 << 20);
    return DefersIndexKeys();
}

namespace {

// Writes every index's deferred keys: an empty tree from its sorted keys, a
// filled one by inserts in key order. With `goOn` each index takes new keys
// afterwards, its set emptied and its tree's greatest key taken again; else
// the deferral ends, also when a write fails.
void WriteDeferredTrees(TDataCursor& cursor, bool goOn) {
    const int32_t saved = cursor.Position.IndexNumber;
    // The sets are not needed to write the trees.
    if (!goOn) cursor.DeferredUnique.clear();
    bool inserted = false;
    try {
        for (size_t slot = 0; slot < cursor.DeferredKeys.size(); ++slot) {
            // Root page, tree, key size and comparator used below all belong to the current index,
            // so the switch has to come first.
            cursor.SetIndexNumber(int32_t(slot));
            std::unique_ptr<TBulkIndexBuild>& keys = cursor.DeferredKeys[slot];
            if (cursor.GetRootPage() == 0) {
                // The appends skipped their unique checks or made them against
                // the sets: equal keys left stay.
                keys->Write({}, {}, true);
            } else {
                keys->InsertInOrder();
                inserted = true;
            }
            // The old build is released before a new one is made, so that the two do not hold
            // their memory at the same time.
            keys.reset();
            if (!goOn) continue;
            keys = NewBulkBuild(cursor, int32_t(cursor.DeferredKeys.size()));
            std::unique_ptr<TUniqueKeySet>& taken = cursor.DeferredUnique[slot];
            if (!taken) continue;
            taken = std::make_unique<TUniqueKeySet>(cursor.Position.KeySize, *cursor.KeyComparator);
            std::vector<uint8_t>& greatest = cursor.DeferredTreeGreatest[slot];
            greatest.resize(size_t(cursor.Position.KeySize));
            // The tree has just taken in the gathered keys, so the greatest key noted earlier is
            // out of date. A tree that was empty when the deferral began gets its first one here.
            if (!cursor.GetTree().GreatestKey(greatest.data())) greatest.clear();
        }
        if (cursor.WordKeys) {
            WriteGatheredWords(cursor);
            if (goOn) cursor.WordKeys = NewWordBuild(cursor, int32_t(cursor.DeferredKeys.size()));
        }
    } catch (...) {
        // After a failure some trees may be written and others not, so the deferral ends even if
        // it was meant to go on. The lists are dropped before the index is restored and the error
        // passed on.
        cursor.DropDeferredIndexKeys();
        RestoreIndex(cursor, saved);
        throw;
    }
    if (!goOn) cursor.DropDeferredIndexKeys();
    RestoreIndex(cursor, saved);
    // Inserts moved the current index's path: the view finds its place again.
    if (inserted) cursor.ViewCountsOutdated = true;
}

}  // namespace

// Ends the deferral: the trees are written and later keys are no longer gathered.
// FlushDeferredIndexKeys writes the same way but starts fresh builds and sets.
void TDataCursor::BuildDeferredIndexKeys() { WriteDeferredTrees(*this, false); }

void TDataCursor::ReserveDeferredKeys(int64_t records) {
    // Each index gets one key per record, so the same number goes to every build. Without a
    // deferral the list is empty and nothing happens.
    for (const auto& keys : DeferredKeys) keys->Reserve(records);
}

void TDataCursor::DeferredPrimaryKeysRise() {
    // Only the build of the primary index is switched over, the others go on as before. Without a
    // deferral there is no entry to address, hence the test.
    if (!DeferredKeys.empty()) DeferredKeys[size_t(PrimaryIndexSlot)]->WriteLeavesAsKeysCome();
}

void TDataCursor::FlushDeferredIndexKeys() { WriteDeferredTrees(*this, true); }

void TDataCursor::DropDeferredIndexKeys() {
    // All lists go together because they are matched by slot number. Calling this with nothing
    // deferred does no harm, and WriteDeferredTrees relies on it both at its end and after a
    // failure.
    WordKeys.reset();
    DeferredKeys.clear();
    DeferredUnique.clear();
    DeferredTreeGreatest.clear();
    DeferredLayouts.clear();
}

// Counts the unique key sets alone, not the builds. With no unique index under check the sum is 0
// and the answer is false. A sum equal to the budget is not yet full. A flush brings the sum down,
// as it replaces the sets with empty ones.
bool TDataCursor::DeferredKeysFull() const {
    int64_t bytes = 0;
    for (const auto& set : DeferredUnique) {
        if (set) bytes += set->MemoryBytes();
    }
    return bytes > DeferredUniqueBudget;
}

bool TDataCursor::MayDeferLoadKeys() {
    if (IsRemote() || Table == nullptr) return false;
    // Deferred keys are missing from the trees until they are written, so the table has to be held
    // exclusively or be in a transaction.
    if (!Exclusive && !Table->InTransaction()) return false;
    if (NoTriggers) return true;
    const TEngineHooks& hooks = GetSession().Engine().Hooks();
    // With triggers off the hooks are not asked about. Otherwise a single installed trigger or
    // error hook is enough to refuse.
    return !hooks.TriggerHook.Installed() && !hooks.ErrorEventHook.Installed();
}

}  // namespace varnok4
