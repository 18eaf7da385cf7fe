// Verify and repair of a closed table: one pass over the record slots in
// natural order that checks each record's RecordID, hash, BLOB references and
// chains, auto-increment value, index keys and full-text words; then the
// indexes' trees, a rebuild of the indexes when they do not match, and the
// header counters. Every finding is one log line; a repair mends it on the way.
// A repair told to rebuild the indexes reads no tree: it empties the index file
// before the pass, which gathers the keys and words of the records it keeps, so
// that the records are read once; a rebuild the pass finds needed reads them
// again.
//
// A verify writes nothing: a RecordID it cannot accept is replaced by a
// temporary one in memory, and every mended value stays in the copy of the
// record it works on. Everything read from the files is checked before use:
// the pass covers only the record slots the data file holds by its own size
// (never more than its header counts), a block number must lie in the BLOB
// file, and a chain is walked as a read walks it (blob_file.h). A verify sees
// what use sees: a record is deleted only by its deleted mark, a compressed
// value must inflate, no free block may belong to a value, and a table without
// live records has no keys.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/maintenance/index_build.h"
#include "gen4/engine/cursor/slot_scan.h"
#include "gen4/engine/cursor/uncached_scan.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/formats/table_file.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/md5.h"
#include "gen4/support/records_bitmap.h"
#include "platform/datefmt.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;
using BlobField = TBlobFieldLayout;

// A read the cache refuses only when another program changed the table; the
// table is held exclusively, so a few attempts suffice.
constexpr int32_t ReadAttempts = 3;
// Records whose index keys are checked together: at least this many, and as
// many as `KeyCheckBytes` of record images hold, so that in key order most
// keys of a batch share a leaf with the key before them.
constexpr size_t KeyCheckBatch = 1024;
constexpr size_t KeyCheckBytes = 8 << 20;

std::string Number(int64_t value) { return std::to_string(value); }

// " (logical record ID of id)" when verifying, "), error fixed" in its place
// when repairing.
std::string RecordRef(bool verify, int32_t physicalRecNo, int32_t recordId) {
    return Number(physicalRecNo) + " (logical record ID of " + Number(recordId) +
           (verify ? ")" : "), error fixed");
}


// The RecordIDs met. The RecordIDs of a table mostly run from 1 up to about
// its record slots: those are bits of a bitmap, visited in the order records
// carry them. Any other is open-addressed in the cursor's `RepairList` (0
// marks a free slot: a RecordID of 0 is never kept), sized once at twice the
// record slots, so that a table whose RecordIDs run in any order is checked
// in linear time.
class TRecordIdSet {
public:
    explicit TRecordIdSet(std::vector<int32_t>& slots) : Slots(slots) {}
    void Reset(int32_t capacity) {
        const int64_t records = std::max(capacity, 1);
        DenseLimit = int32_t(std::min<int64_t>(INT32_MAX, records * 4 + 1024));
        Dense.assign(size_t(DenseLimit / 64 + 1), 0);
        size_t size = 16;
        while (size < size_t(records) * 2) size *= 2;
        Slots.assign(size, 0);
        Mask = size - 1;
    }
    bool Contains(int32_t id) const {
        if (InDense(id)) return (Dense[size_t(id) / 64] >> (id % 64) & 1) != 0;
        return id != 0 && Slots[Find(id)] == id;
    }
    void Insert(int32_t id) {
        if (InDense(id))
            Dense[size_t(id) / 64] |= uint64_t(1) << (id % 64);
        else if (id != 0)
            Slots[Find(id)] = id;
    }

private:
    bool InDense(int32_t id) const { return id > 0 && id <= DenseLimit; }
    size_t Find(int32_t id) const {
        size_t i = size_t(uint32_t(id) * 2654435761u) & Mask;
        while (Slots[i] != 0 && Slots[i] != id) i = (i + 1) & Mask;
        return i;
    }
    std::vector<int32_t>& Slots;
    std::vector<uint64_t> Dense;  // bit `id` for the RecordIDs 1..DenseLimit
    int32_t DenseLimit = 0;
    size_t Mask = 0;
};

// Physical record `n` pinned; 9473 when the cache refuses it repeatedly.
TRecord* PinRecord(TDataCursor& cursor, int32_t n, bool readAhead) {
    TRecord* record = nullptr;
    int32_t attempts = 0;
    while (!cursor.ReadRecord(n, record, readAhead, readAhead ? rdForward : rdNone)) {
        if (++attempts >= ReadAttempts) cursor.RaiseError(VARNOK_READERR);
    }
    return record;
}

// Copies physical record `n` into `image`.
void CopyRecord(TDataCursor& cursor, int32_t n, std::vector<uint8_t>& image) {
    cursor.ScanRecord = n;
    TRecord* record = PinRecord(cursor, n, true);
    image.assign(size_t(std::max(cursor.GetRecordSize(), 0)), 0);
    std::memcpy(image.data(), record->Bytes(), std::min(image.size(), size_t(std::max(record->Size, 0))));
    cursor.ReleaseRecordBuffer(record);
}

// Record `n` of a pass over every slot into `image`: read past the cache a
// window at a time where `uncached` can, otherwise through the cache.
void CopyScannedRecord(TDataCursor& cursor, TUncachedScan& uncached, int32_t n, std::vector<uint8_t>& image) {
    const uint8_t* bytes = uncached.Image(*cursor.ScanBitmap, n);
    if (bytes == nullptr) {
        CopyRecord(cursor, n, image);
        return;
    }
    image.assign(bytes, bytes + std::max(cursor.GetRecordSize(), 0));
}

// Every field lies inside the record: a header whose offsets a verify leaves
// as they are may make the records unreadable.
bool RecordLayoutUsable(const TDataCursor& cursor) {
    const int32_t size = cursor.GetRecordSize();
    if (size < L::RecordHeaderSize) return false;
    for (const TFieldDescriptor& field : cursor.FieldDescriptors) {
        const int32_t end = int32_t(field.NullOffset()) + 1 + int32_t(field.PhysicalSize());
        if (field.NullOffset() < L::RecordHeaderSize || end > size) return false;
        if (field.Type() == dtBlob && field.PhysicalSize() < BlobField::Size) return false;
    }
    return true;
}

// The record slots the data file holds: the header's count, never more than
// the file's own size makes (a verify leaves a wrong count as it is).
int32_t RecordSlotsInFile(TDataCursor& cursor) {
    const int64_t inFile = cursor.GetTable()->DataFile->UnitsOnDisk().Whole;
    return int32_t(std::clamp<int64_t>(cursor.GetPhysicalRecordCount(), 0, inFile));
}

// The blocks the BLOB file holds, likewise.
int32_t BlocksInFile(TDataCursor& cursor) {
    if (cursor.GetBlobFieldCount() == 0) return 0;
    TBlobFile& file = *cursor.GetTable()->BlobFile;
    file.BlockDataSize();  // 8961 for a block size no block can have
    return int32_t(std::clamp<int64_t>(cursor.GetBlobBlockCount(), 0, file.UnitsOnDisk().Whole));
}

// The link bytes of physical record `n` as the file holds them: a read
// through the cache puts the number of a record in use there.
int32_t StoredLink(TDataCursor& cursor, int32_t n) {
    TDataFile& file = *cursor.GetTable()->DataFile;
    std::vector<uint8_t> image(size_t(file.GetRecordSize()));
    {
        TEngineFileLock hold(file);
        const int64_t at = file.GetDataOffset() + int64_t(n - 1) * file.GetRecordSize();
        if (file.Seek(SeekFromStart, at) != at) cursor.RaiseError(VARNOK_READERR);
        if (file.TEngineFile::Read(image.data(), int32_t(image.size()), true) != int32_t(image.size()))
            cursor.RaiseError(VARNOK_READERR);
    }
    if (file.IsEncrypted()) file.Owner().DecryptBuffer(image);
    return GetInt32LE(image.data() + L::LinkOffset);
}

template <class Visit>
void ForEachBlobField(TDataCursor& cursor, Visit visit) {
    for (const TFieldDescriptor& field : cursor.FieldDescriptors)
        if (field.Type() == dtBlob) visit(field);
}

// VerifyBlobChain over the first `blocks` blocks of the BLOB file; the blocks
// the value keeps are marked in `used` when it is given.
bool VerifyChain(TDataCursor& cursor, bool verify, int32_t& firstBlock, bool adoptBlobStamps, int32_t recordId,
                 int32_t physicalRecNo, int32_t blobStamp, const TFieldDescriptor* field, int32_t blocks,
                 std::vector<bool>* used = nullptr) {
    TBlobFile& file = *cursor.GetTable()->BlobFile;
    const int32_t dataSize = file.BlockDataSize();
    auto report = [&](const char* finding) {
        cursor.DoLogMessage(std::string(finding) + " in BLOB file for physical record # " +
                            RecordRef(verify, physicalRecNo, recordId));
        return false;
    };
    // The walk a read makes, over the blocks the file holds; the table is
    // held exclusively, so the cache finds no change.
    TChainWalk walk(file, &cursor, blobStamp, blocks, adoptBlobStamps);
    auto changed = [&](TChainWalk::TFinding finding) {
        if (finding == TChainWalk::cwChanged) cursor.RaiseError(VARNOK_READERR);
        return finding;
    };
    // Repairing, a block walked takes the record's stamp (when stamps are
    // adopted) and its place in the chain.
    auto adopt = [&](TBlock& block, int32_t prior) {
        if (verify) return;
        if (adoptBlobStamps) block.SetOwnerRecord(blobStamp);
        block.SetPriorBlock(prior);
    };
    const TChainWalk::TFinding start = changed(walk.Start(firstBlock));
    if (start == TChainWalk::cwOutside || start == TChainWalk::cwForeign) {
        firstBlock = 0;
        return report("Invalid BLOB offset");
    }
    adopt(walk.FirstBlock(), 0);
    if (start == TChainWalk::cwBadSize) {
        firstBlock = 0;
        return report("BLOB size mismatch");
    }
    auto mark = [&] {
        if (used != nullptr) (*used)[size_t(walk.BlockNumber())] = true;
    };
    mark();

    // A compressed value must also inflate, as its read inflates it.
    std::optional<TBlobBuffer> image;
    if (field != nullptr && field->CompressionLevel() > 0) {
        image.emplace(&cursor);
        image->Field = *field;
    }
    auto collect = [&] {
        if (!image) return;
        const size_t held = image->Data.size();
        image->Data.resize(held + size_t(walk.Expected()));
        image->Data.resize(held + size_t(walk.Block().ReadData(0, walk.Expected(), image->Data.data() + held)));
    };
    // Repairing, the value ends with the block the walk stands on: that block
    // keeps what the value's size leaves for it, and the size is what the
    // blocks up to it hold.
    auto cut = [&](const char* finding) {
        if (!verify) {
            TBlock& last = walk.Block();
            last.SetNextBlock(0);
            const int64_t size = std::min<int64_t>(
                walk.Size(), walk.Counted() + std::min<int32_t>(last.GetDataLength(), dataSize));
            last.SetDataLength(uint16_t(std::max<int64_t>(size - walk.Counted(), 0)));
            if (size <= 0)
                firstBlock = 0;
            else
                walk.FirstBlock().SetBlobSize(int32_t(size));
        }
        return report(finding);
    };
    collect();
    while (!walk.AtLast()) {
        const int32_t prior = walk.BlockNumber();
        switch (changed(walk.Step())) {
            case TChainWalk::cwSound: break;
            case TChainWalk::cwShortBlock:
            case TChainWalk::cwLongBlock: return cut("Invalid block size");
            case TChainWalk::cwLoop: return cut("Recursive intra-block pointer");
            default: return cut("Invalid intra-block pointer");
        }
        adopt(walk.Block(), prior);
        mark();
        collect();
    }
    if (walk.Finish() != TChainWalk::cwSound) {
        if (!verify) {
            // The value is what its blocks hold.
            const int32_t kept = std::min<int32_t>(walk.Block().GetDataLength(), dataSize);
            walk.Block().SetDataLength(uint16_t(kept));
            if (walk.Counted() + kept <= 0 || walk.Counted() + kept > INT32_MAX)
                firstBlock = 0;
            else
                walk.FirstBlock().SetBlobSize(int32_t(walk.Counted() + kept));
        }
        return report("BLOB size mismatch");
    }
    if (image) {
        try {
            image->Decompress();
        } catch (const EVARNOKEngineError&) {
            firstBlock = 0;
            return report("Invalid compressed BLOB data");
        }
    }
    return true;
}

// One run of RepairTable over the cursor open in repair mode.
class TRepairRun {
public:
    TRepairRun(TDataCursor& cursor, bool verify, bool adoptBlobStamps, bool forceIndexRebuild)
        : C(cursor), Verify(verify), Adopt(adoptBlobStamps), Force(forceIndexRebuild), Ids(cursor.RepairList) {}

    bool Run();

private:
    void Log(const std::string& text) { C.DoLogMessage(text); }
    std::string Fixed() const { return Verify ? "" : ", error fixed"; }
    void CheckTextIndexParams();
    void CheckRecords();
    void CheckRecordId(int32_t n, uint8_t* image, int32_t& id, bool& changed);
    // True for a deleted record; a status byte that is neither mark is mended.
    bool CheckRecordStatus(int32_t n, uint8_t* image, int32_t id, bool& changed);
    void CheckDeletedRecord(int32_t n, uint8_t* image, int32_t id, bool& changed);
    void CheckLiveRecord(int32_t n, uint8_t* image, int32_t id, bool& changed);
    // The hash of live record `n`'s image. One record's MD5 steps wait on
    // each other, so the hashes of the records after it that the scan's
    // window holds are computed beside it and kept for their turn, each with
    // the bytes it was computed over: a record changed since is hashed again.
    TMD5Digest RecordHash(int32_t n, const uint8_t* image);
    // The keys of live records are looked up index by index, a batch of
    // records at a time: each index is selected once per batch.
    void QueueIndexKeys(int32_t n, const uint8_t* image);
    void CheckQueuedKeys();
    // False when a BLOB value was reported; `holdsBlobs` tells whether any
    // value has blocks.
    bool CheckBlobFields(int32_t n, uint8_t* image, int32_t id, bool& changed, bool& holdsBlobs);
    // No block of the free list may belong to a value.
    void CheckFreeBlocks();
    void CheckIndexTrees();
    // Empties the index file for a rebuild and starts the build of every
    // index.
    std::unique_ptr<TIndexesBuild> StartRebuild();
    // The keys and words of live physical record `n` join the rebuild.
    void GatherRecord(TIndexesBuild& build, int32_t n, const uint8_t* image);
    void RebuildIndexes();
    // Logs a failure met while the keys of physical record `n` were rebuilt.
    void LogRebuildError(const std::exception& error, int32_t n, int32_t id);
    void CheckCounters();

    TDataCursor& C;
    const bool Verify;
    const bool Adopt;
    const bool Force;
    TRecordIdSet Ids;
    bool Result = true;
    bool IndexesValid = true;
    int32_t Slots = 0;
    int32_t BlockCount = 0;
    std::vector<bool> UsedBlocks;  // by block number: the blocks of the values kept
    int32_t HighestId = 0;
    int32_t HighestAutoInc = 0;
    int32_t Live = 0;
    int32_t TemporaryId = 0;
    bool HasTextFields = false;
    std::vector<uint8_t> Pending;  // record images whose keys wait for their check
    std::vector<int32_t> PendingNumbers;
    // A forced rebuild reads no tree: the check pass gathers the keys of the
    // records it keeps live, so that the records are read once.
    std::unique_ptr<TIndexesBuild> Gathered;
    TUncachedScan* Scan = nullptr;  // the check pass's, while it runs
    struct TAheadHash {
        std::vector<uint8_t> Image;
        TMD5Digest Hash{};
    };
    std::array<TAheadHash, MD5Lanes> Ahead;  // records AheadFirst on
    int32_t AheadFirst = 0;
    int32_t AheadCount = 0;
};

bool TRepairRun::Run() {
    const std::string mode = Verify ? "Verification of table " : "Repair of table ";
    const std::string table = C.GetTableName();
    Log(mode + table + " " + "started at " + platform::DateTimeToStr(platform::Now()));

    const std::string headers = Verify ? "Verifying headers" : "Repairing headers";
    C.DoSteppedProgress(headers, 0);
    const TTableFilesCheck files = C.VerifyTableFiles(Verify);
    Result = files.Data && files.Index && files.Blob;
    IndexesValid = files.Index;
    // A repair may have mended the field descriptors, the record size and the
    // index definitions.
    TDataTable& opened = *C.GetTable();
    C.RecordSize = opened.GetRecordSize();
    C.FieldCount = opened.GetFieldCount();
    C.LoadFieldDescriptors();
    C.HashRecord.clear();
    C.Position.IndexNumber = NoIndexLoaded;
    CheckTextIndexParams();
    C.DoSteppedProgress(headers, 100);

    if (RecordLayoutUsable(C)) {
        CheckRecords();
        CheckFreeBlocks();
        // A forced rebuild replaces the trees whatever they hold.
        if (IndexesValid && !Force) CheckIndexTrees();
        if (Force || !IndexesValid) RebuildIndexes();
        CheckCounters();
    } else {
        // The data file's check has reported why.
        Result = false;
    }
    Log(mode + table + " " + "completed at " + platform::DateTimeToStr(platform::Now()));
    return Result;
}

void TRepairRun::CheckTextIndexParams() {
    try {
        C.TextIndexParamsLoaded = false;
        C.LoadTextIndexParams();
        C.TextIndexParamsLoaded = true;
    } catch (const std::exception&) {
        Result = false;
        if (Verify) {
            Log("Invalid or corrupt text indexing parameters in index");
            return;
        }
        Log("Invalid or corrupt text indexing parameters in index, error fixed");
        C.TextIndexStopWords->SetLocaleId(C.GetLocaleId());
        C.TextIndexStopWords->Clear();
        C.TextIndexSpaceChars.reset();
        C.TextIndexIncludeChars.reset();
        TDataEngine::GetDefaultTextIndexParams(*C.TextIndexStopWords, C.TextIndexSpaceChars,
                                               C.TextIndexIncludeChars);
        C.TextIndexParamsLoaded = true;
        C.TextIndexParamsChanged = true;
        IndexesValid = false;
    }
}

void TRepairRun::CheckRecords() {
    Slots = RecordSlotsInFile(C);
    BlockCount = BlocksInFile(C);
    UsedBlocks.assign(size_t(BlockCount) + 1, false);
    HasTextFields = C.GetIndexDescriptor(TextIndexSlot).FieldNumber(0) != 0;
    Pending.clear();
    PendingNumbers.clear();
    TemporaryId = C.GetLastRecordId();
    Ids.Reset(Slots);
    TCursorProgress progress(C, Verify ? "Verifying record, index, and BLOB data"
                                       : "Repairing record, index, and BLOB data");
    if (Force && !Verify) Gathered = StartRebuild();
    const TSlotScan scan(C, Slots);
    TUncachedScan uncached(C, Slots, true);
    Scan = &uncached;
    AheadCount = 0;
    struct TScanEnd {
        TUncachedScan*& Scan;
        ~TScanEnd() { Scan = nullptr; }
    } const scanEnd{Scan};
    std::vector<uint8_t> image;
    for (int32_t n = 1; n <= Slots; ++n) {
        int32_t id = 0;
        bool checked = false;
        bool deleted = false;
        try {
            CopyScannedRecord(C, uncached, n, image);
            id = TDataCursor::GetRecordID(image.data());
            bool changed = false;
            CheckRecordId(n, image.data(), id, changed);
            deleted = CheckRecordStatus(n, image.data(), id, changed);
            if (deleted)
                CheckDeletedRecord(n, image.data(), id, changed);
            else
                CheckLiveRecord(n, image.data(), id, changed);
            if (!Verify && (changed || deleted)) {
                TRecord* stored = PinRecord(C, n, false);
                if (changed) stored->PutData(image.data());
                // The repaired data header starts an empty free list: every
                // deleted slot joins it again.
                if (deleted) C.FreeRecordSlot(stored);
                C.ReleaseRecordBuffer(stored);
            }
            checked = true;
        } catch (const std::exception& error) {
            Result = false;
            Log("Unexpected error '" + std::string(error.what()) + "'" +
                (Verify ? " during verification for physical record # " : " during repair for physical record # ") +
                Number(n) + " (logical record ID of " + Number(id) + "), " +
                (Verify ? "continuing with verification" : "continuing with repair"));
        }
        if (Gathered) {
            // A record the check could not finish keeps what the file holds.
            if (checked) {
                if (!deleted) GatherRecord(*Gathered, n, image.data());
            } else {
                try {
                    CopyRecord(C, n, image);
                    if (TDataCursor::GetRecordStatus(image.data()) == L::StatusLive)
                        GatherRecord(*Gathered, n, image.data());
                } catch (const std::exception& error) {
                    LogRebuildError(error, n, 0);
                }
            }
        }
        progress.ReachedShare(n, Slots);
    }
    CheckQueuedKeys();
    progress.Finish();
}

TMD5Digest TRepairRun::RecordHash(int32_t n, const uint8_t* image) {
    const size_t size = size_t(C.GetRecordSize());
    const auto sameBytes = [&](const uint8_t* a, const uint8_t* b) {
        return std::memcmp(a + L::RecordHeaderSize, b + L::RecordHeaderSize, size - L::RecordHeaderSize) == 0;
    };
    if (n >= AheadFirst && n < AheadFirst + AheadCount) {
        const TAheadHash& ahead = Ahead[size_t(n - AheadFirst)];
        if (sameBytes(ahead.Image.data(), image)) return ahead.Hash;
        return C.ComputeRecordHash(image);
    }
    std::array<const uint8_t*, MD5Lanes> records{image};
    int32_t count = 1;
    while (count < MD5Lanes && Scan != nullptr && n + count <= Slots) {
        const uint8_t* next = Scan->HeldImage(n + count);
        if (next == nullptr) break;
        records[size_t(count++)] = next;
    }
    std::array<TMD5Digest, MD5Lanes> hashes{};
    if (count < 2 || !C.ComputeRecordHashes(records.data(), count, hashes.data())) {
        AheadCount = 0;
        return C.ComputeRecordHash(image);
    }
    for (int32_t i = 0; i < count; ++i) {
        Ahead[size_t(i)].Image.assign(records[size_t(i)], records[size_t(i)] + size);
        Ahead[size_t(i)].Hash = hashes[size_t(i)];
    }
    AheadFirst = n;
    AheadCount = count;
    return hashes[0];
}

void TRepairRun::CheckRecordId(int32_t n, uint8_t* image, int32_t& id, bool& changed) {
    if (id != 0 && !Ids.Contains(id)) {
        Ids.Insert(id);
        HighestId = std::max(HighestId, id);
        return;
    }
    Result = false;
    Log("Record ID " + Number(id) + " for physical record # " + Number(n) + " is invalid" + Fixed());
    // The next value of the counter that no record met so far holds; the set
    // holds at most one value per slot, so the search ends.
    int32_t fresh = 0;
    for (int32_t tries = 0; tries <= Slots + 1 && (fresh == 0 || Ids.Contains(fresh)); ++tries) {
        if (Verify) {
            TemporaryId = NextCounterValue(TemporaryId);
            fresh = TemporaryId;
        } else {
            fresh = C.NextRecordId();
        }
    }
    id = fresh;
    if (!Verify) {
        TDataCursor::SetRecordID(image, id);
        changed = true;
    }
    Ids.Insert(id);
    HighestId = std::max(HighestId, id);
}

bool TRepairRun::CheckRecordStatus(int32_t n, uint8_t* image, int32_t id, bool& changed) {
    const uint8_t status = TDataCursor::GetRecordStatus(image);
    if (status == L::StatusLive || status == L::StatusDeleted) return status == L::StatusDeleted;
    // The readers of the table take any mark but the deleted one for a record
    // in use. Which it was, its link bytes tell: a record in use holds its own
    // number there, a deleted one the next on the free list.
    Result = false;
    Log("Invalid status for physical record # " + RecordRef(Verify, n, id));
    const bool deleted = StoredLink(C, n) != n;
    TDataCursor::SetRecordStatus(image, deleted ? L::StatusDeleted : L::StatusLive);
    changed = true;
    return deleted;
}

void TRepairRun::CheckDeletedRecord(int32_t n, uint8_t* image, int32_t id, bool& changed) {
    ForEachBlobField(C, [&](const TFieldDescriptor& field) {
        uint8_t* value = image + field.NullOffset() + 1;
        if (GetInt32LE(value + BlobField::FirstBlockOffset) == 0) return;
        Result = false;
        Log("Invalid BLOB offset into BLOB file for physical record # " + RecordRef(Verify, n, id));
        image[field.NullOffset()] = 0;
        PutInt32LE(value + BlobField::FirstBlockOffset, 0);
        changed = true;
    });
}

void TRepairRun::CheckLiveRecord(int32_t n, uint8_t* image, int32_t id, bool& changed) {
    ++Live;
    const TMD5Digest hash = RecordHash(n, image);
    if (hash != TDataCursor::GetRecordHash(image)) {
        Result = false;
        Log("Checksum for physical record # " + Number(n) + " (logical record ID of " + Number(id) + ") is invalid and " +
            "the data is most likely corrupted" + Fixed());
        TDataCursor::SetRecordHash(image, hash);
        changed = true;
    }
    if (!Force && IndexesValid) QueueIndexKeys(n, image);
    if (C.HasAutoInc) {
        for (const TFieldDescriptor& field : C.FieldDescriptors) {
            if (field.Type() != dtInteger || field.Subtype() != dstAutoInc || image[field.NullOffset()] == 0) continue;
            const int32_t value = GetInt32LE(image + field.NullOffset() + 1);
            if (value != 0) HighestAutoInc = std::max(HighestAutoInc, value);
        }
    }
    // A damaged value's words cannot be checked, and a mended one has lost
    // some: the full-text index is built again.
    bool holdsBlobs = false;
    if (!CheckBlobFields(n, image, id, changed, holdsBlobs)) {
        IndexesValid = false;
        return;
    }
    // Stamps a verify adopts stay wrong in the file, where the words are read.
    if (Verify && Adopt && holdsBlobs) return;
    if (!Force && IndexesValid && HasTextFields) {
        try {
            if (!C.CheckRecordWords(image, n)) IndexesValid = false;
        } catch (const std::exception&) {
            IndexesValid = false;
        }
    }
}

void TRepairRun::QueueIndexKeys(int32_t n, const uint8_t* image) {
    Pending.insert(Pending.end(), image, image + C.GetRecordSize());
    PendingNumbers.push_back(n);
    const size_t batch = std::max(KeyCheckBatch, KeyCheckBytes / size_t(std::max(C.GetRecordSize(), 1)));
    if (PendingNumbers.size() >= batch) CheckQueuedKeys();
}

void TRepairRun::CheckQueuedKeys() {
    const size_t size = size_t(C.GetRecordSize());
    const size_t queued = PendingNumbers.size();
    try {
        const int32_t count = C.GetIndexCount();
        std::vector<uint8_t> keys;
        std::vector<size_t> order(queued);
        for (int32_t slot = 0; slot <= count && IndexesValid; ++slot) {
            C.SetIndexNumber(slot);
            const size_t keySize = size_t(C.GetCurrentKeySize());
            keys.assign(queued * keySize + MaxKeyBufferSize, 0);
            for (size_t i = 0; i < queued; ++i) C.BuildKey(Pending.data() + i * size, keys.data() + i * keySize);
            for (size_t i = 0; i < queued; ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return C.CompareKeys(keys.data() + a * keySize, keys.data() + b * keySize, int32_t(keySize)) < 0;
            });
            // In key order each leaf is met once: the keys on the leaf last
            // met, or on the one after it, are found there.
            const std::unique_ptr<TPage> finger = C.GetPages().NewPageBuffer();
            finger->Clear(slot);
            for (size_t i = 0; i < queued && IndexesValid; ++i) {
                if (!C.GetTree().KeyReferenceExistsNear(keys.data() + order[i] * keySize, PendingNumbers[order[i]],
                                                        *finger))
                    IndexesValid = false;
            }
        }
    } catch (const std::exception&) {
        IndexesValid = false;
    }
    Pending.clear();
    PendingNumbers.clear();
}

bool TRepairRun::CheckBlobFields(int32_t n, uint8_t* image, int32_t id, bool& changed, bool& holdsBlobs) {
    bool sound = true;
    ForEachBlobField(C, [&](const TFieldDescriptor& field) {
        uint8_t* value = image + field.NullOffset() + 1;
        const int32_t first = GetInt32LE(value + BlobField::FirstBlockOffset);
        if (first == 0) return;
        holdsBlobs = true;
        if (image[field.NullOffset()] == 0 || first < 0 || first > BlockCount) {
            sound = false;
            // This line alone has no blank before the parenthesis when repaired.
            Log("Invalid BLOB offset into BLOB file for physical record # " + Number(n) +
                (Verify ? " (logical record ID of " + Number(id) + ")"
                        : "(logical record ID of " + Number(id) + "), " + "error fixed"));
            PutInt32LE(value + BlobField::FirstBlockOffset, 0);
            changed = true;
            return;
        }
        int32_t kept = first;
        if (!VerifyChain(C, Verify, kept, Adopt, id, n, TDataCursor::GetBlobStamp(value), &field, BlockCount,
                         &UsedBlocks))
            sound = false;
        // A verify keeps the cleared reference in its copy only.
        if (kept != first) {
            PutInt32LE(value + BlobField::FirstBlockOffset, kept);
            changed = true;
        }
    });
    if (!sound) Result = false;
    return sound;
}

void TRepairRun::CheckFreeBlocks() {
    if (BlockCount == 0) return;
    TBlobFile& file = *C.GetTable()->BlobFile;
    std::unordered_set<int32_t> free;
    // A list that does not hold together was reported with the file's header.
    if (!file.WalkFreeList(&C, BlockCount, free)) return;
    // A header of before a commit that a killed writer left heads a list
    // whose blocks the commit's values took: a write would hand them out
    // again. A repair starts an empty list (the free blocks stay unused).
    if (std::none_of(free.begin(), free.end(), [&](int32_t block) { return UsedBlocks[size_t(block)]; })) return;
    Result = false;
    Log("Invalid free BLOB block pointer in header" + Fixed());
    if (!Verify) file.SetFreeBlock(0);
}

void TRepairRun::CheckIndexTrees() {
    // Every index 0..count, and the full-text index when it holds words: its
    // searches walk its pages as the others' reads do. Its missing words the
    // record pass has looked for; it keeps no key counts to compare.
    const TIndexFile& file = *C.GetTable()->IndexFile;
    std::vector<int32_t> slots;
    for (int32_t slot = 0; slot <= C.GetIndexCount(); ++slot) slots.push_back(slot);
    if (file.GetIndexRoot(TextIndexSlot) != 0) slots.push_back(TextIndexSlot);
    if (Live == 0) {
        // Without live records an index holds no page: a root left would be
        // walked by every read of the index.
        for (int32_t slot : slots)
            if (file.GetIndexRoot(slot) != 0) IndexesValid = false;
        return;
    }
    TCursorProgress progress(C, Verify ? "Verifying index data" : "Repairing index data");
    for (size_t i = 0; i < slots.size() && IndexesValid; ++i) {
        try {
            C.SetIndexNumber(slots[i]);
            const int32_t root = C.GetRootPage();
            if (root == 0 || !C.GetTree().VerifyIndexSubtree(root, nullptr, Live)) IndexesValid = false;
        } catch (const std::exception&) {
            IndexesValid = false;
        }
        progress.ReachedShare(int32_t(i + 1), int32_t(slots.size()));
    }
    progress.Finish();
}

void TRepairRun::LogRebuildError(const std::exception& error, int32_t n, int32_t id) {
    Result = false;
    Log("Unexpected error '" + std::string(error.what()) + "'" + " during rebuild of index keys for physical record # " +
        Number(n) + " (logical record ID of " + Number(id) + "), " + "continuing with repair");
}

std::unique_ptr<TIndexesBuild> TRepairRun::StartRebuild() {
    // The emptied index file keeps no parameter pages: they are written anew
    // when the cursor closes.
    C.TextIndexParamsChanged = true;
    C.ReleaseHeldPaths();
    C.Position.IndexNumber = NoIndexLoaded;
    C.GetTable()->TruncateIndexFile();
    // Every index gathers its keys in the one pass over the records and is
    // written from them sorted; a record whose key a unique index holds for a
    // record before it stays out of every index, as when the keys went in
    // record by record.
    std::vector<int32_t> slots;
    for (int32_t slot = 0; slot <= C.GetIndexCount(); ++slot) slots.push_back(slot);
    return std::make_unique<TIndexesBuild>(C, slots, Live > 0 ? Live : Slots, HasTextFields);
}

void TRepairRun::GatherRecord(TIndexesBuild& build, int32_t n, const uint8_t* image) {
    const int32_t id = TDataCursor::GetRecordID(image);
    try {
        build.AddRecord(image, n);
        if (HasTextFields) C.IndexRecordWords(image, n);
    } catch (const std::exception& error) {
        LogRebuildError(error, n, id);
    }
}

void TRepairRun::RebuildIndexes() {
    if (Verify) {
        Log("Indexes do not match record data and are invalid");
        if (!Force) Result = false;
        return;
    }
    if (!Force) Log("Indexes do not match record data and are invalid, starting to fix indexes");
    TCursorProgress progress(C, Force ? "Rebuilding indexes" : "Repairing indexes");
    TIndexSlotSet keyless;
    keyless.fill(true);
    std::vector<uint8_t> image;
    std::unique_ptr<TIndexesBuild> build = std::move(Gathered);
    TBulkProgress written;
    if (build) {
        // The records were read by the check: the steps follow the writing.
        written = [&progress](int64_t done, int64_t total) { progress.ReachedShare(done, total); };
    } else {
        // The check found the trees wrong while it read them: the records are
        // read again.
        build = StartRebuild();
        const TSlotScan scan(C, Slots);
        TUncachedScan uncached(C, Slots, true);
        for (int32_t n = 1; n <= Slots; ++n) {
            try {
                CopyScannedRecord(C, uncached, n, image);
                if (TDataCursor::GetRecordStatus(image.data()) == L::StatusLive) GatherRecord(*build, n, image.data());
            } catch (const std::exception& error) {
                LogRebuildError(error, n, 0);
            }
            progress.ReachedShare(n, Slots);
        }
    }
    for (const TBrokenRecord& broken : build->Write(written)) {
        const int32_t n = broken.Record;
        int32_t id = 0;
        try {
            CopyRecord(C, n, image);
            id = TDataCursor::GetRecordID(image.data());
            Result = false;
            Log("Error rebuilding index keys for physical record # " + Number(n) + " (logical record ID of " +
                Number(id) + "), " + "error fixed but physical record deleted");
            C.DropRecordOfIndexes(image.data(), keyless);
            --Live;
        } catch (const std::exception& error) {
            LogRebuildError(error, n, id);
        }
    }
    C.SetIndexNumber(NaturalOrderIndex);
    progress.Finish();
    if (!Force) {
        Log("Invalid indexes fixed");
        Result = false;
    }
}

void TRepairRun::CheckCounters() {
    const int32_t lastId = Verify ? TemporaryId : C.GetLastRecordId();
    if (lastId < HighestId || lastId == INT32_MAX) {
        Result = false;
        Log("Invalid next available record ID of " + Number(lastId) + Fixed());
        if (!Verify) C.SetLastRecordId(HighestId);
    }
    const int32_t lastAutoInc = C.GetLastAutoIncValue();
    if (lastAutoInc < HighestAutoInc || lastAutoInc == INT32_MAX) {
        Result = false;
        Log("Invalid next available auto-increment value of " + Number(lastAutoInc) + Fixed());
        if (!Verify) C.SetLastAutoIncValue(HighestAutoInc);
    }
    const int32_t count = C.GetTableRecordCount();
    if (count != Live) {
        Result = false;
        Log("Invalid total record count of " + Number(count) + Fixed());
    }
    // Set even when it was right: a mended status mark changes which records
    // are live without changing their number, and setting the count is what
    // tells the cursors that keep a list of live records.
    if (!Verify) C.SetTableRecordCount(Live);
}

}  // namespace

// ---------------------------------------------------------------------------

bool TDataCursor::RepairTable(bool verify, bool adoptBlobStamps, bool forceIndexRebuild, bool progressWanted,
                              bool logWanted) {
    CommitDatabaseTransaction();
    CheckClosed();
    CheckExclusive();
    if (!verify) CheckNotReadOnly();
    // The two wishes travel only to the server, which then relays the callbacks.
    if (IsRemote()) return RemoteRepairTable(verify, adoptBlobStamps, forceIndexRebuild, progressWanted, logWanted);

    // Closing clears the callbacks; the caller's stay set for its next step.
    const TDataCursorCallbacks callbacks = Callbacks;
    auto finish = [&] {
        RepairList = {};
        RepairOpen = false;
        Callbacks = callbacks;
    };
    RepairOpen = true;
    bool result = false;
    try {
        OpenCursor();
        // Read-only media are found only by opening.
        if (!verify) CheckNotReadOnly();
        // Keys cannot be compared without the table's collation: such a table
        // is refused as an open refuses it.
        if (LocaleId != 0 && !GetSession().Engine().IsValidLocaleId(LocaleId)) RaiseError(VARNOK_CANNOTLOADLDDRV);
        result = TRepairRun(*this, verify, adoptBlobStamps, forceIndexRebuild).Run();
    } catch (...) {
        try {
            CloseCursor(true);
        } catch (const std::exception&) {
            // The run's own failure is the one to report.
        }
        finish();
        throw;
    }
    try {
        CloseCursor(true);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return result;
}

TTableFilesCheck TDataCursor::VerifyTableFiles(bool verify) {
    if (IsRemote()) RequireRemoteCursor();
    if (Table == nullptr) GetPages();  // raises: no table
    return Table->VerifyFiles(this, !verify);
}

bool TDataCursor::VerifyBlobChain(bool verify, int32_t& firstBlock, bool adoptBlobStamps, int32_t recordId,
                                  int32_t physicalRecNo, int32_t blobStamp, const TFieldDescriptor* field) {
    if (IsRemote()) RequireRemoteCursor();
    if (Table == nullptr) GetPages();  // raises: no table
    return VerifyChain(*this, verify, firstBlock, adoptBlobStamps, recordId, physicalRecNo, blobStamp, field,
                       BlocksInFile(*this));
}

}  // namespace varnok4
