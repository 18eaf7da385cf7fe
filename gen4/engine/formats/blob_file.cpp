/*
 * Stores BLOB values as chains of fixed-size blocks and keeps the file's header, block cache
 * layout and free list. `ReadChain` follows a chain through `TChainWalk`, which checks stamps,
 * lengths and links, then decompresses the value; `WriteChain` compresses it, overwrites the old
 * chain, takes further blocks from `AllocateBlock` and frees what is left over. Block numbers
 * start at 1, and 0 ends a chain or the free list. `KnownFree` mirrors the free list only while
 * `FreeListChecked` is set, so whatever replaces the header or its free list head must clear that
 * flag.
 */
#include "gen4/engine/formats/blob_file.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/os_file.h"

namespace varnok4 {

using L = TBlobFileLayout;

namespace {

TDataEngine& Engine() {
    TDataEngine* engine = GetDataEngine();
    assert(engine != nullptr);
    return *engine;
}

// Bytes set aside for a value before its chain is walked; a larger value grows
// as its blocks arrive.
constexpr int64_t MaxChainReserve = 1 << 20;

// Unpins a block when the scope ends.
class TBlockPin {
public:
    // Takes over a pin the caller has already obtained and does not add one. The block may be
    // null, as in `WriteChain`, which starts with nothing held.
    TBlockPin(TBlobFile& file, TBlock* block) : File(file), Block(block) {}
    ~TBlockPin() { File.ReleaseBuffer(Block); }
    TBlockPin(const TBlockPin&) = delete;
    TBlockPin& operator=(const TBlockPin&) = delete;

    TBlock* Get() const { return Block; }
    TBlock* operator->() const { return Block; }
    // Lets go of the current block and holds `block` instead.
    void Reset(TBlock* block) {
        // The old block goes first, so everything needed from it must be read or written before
        // this call.
        File.ReleaseBuffer(Block);
        Block = block;
    }

private:
    TBlobFile& File;
    TBlock* Block;
};

}  // namespace

// ---------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBlobFile* owner) : TBuffer(owner) {}

TBlobFile* TBlock::BlobFile() const { return static_cast<TBlobFile*>(Owner); }

void TBlock::Assign(const TBuffer& other) {
    TBuffer::Assign(other);
    // The header lives outside the data that `TBuffer` copies. A buffer that is not a block has
    // none, and the present header then stays.
    if (const auto* block = dynamic_cast<const TBlock*>(&other)) Header = block->Header;
}

void TBlock::Clear(int32_t bufferType) {
    TBuffer::Clear(bufferType);
    Header = {};
}

void TBlock::LoadData(const uint8_t* image) {
    const int32_t blockSize = BlobFile()->GetRecordSize();
    // Decryption works in place and the image is const, hence the copy. Header and data are
    // encrypted as one piece, so the header can be decoded only afterwards.
    std::vector<uint8_t> plain(image, image + blockSize);
    if (BlobFile()->Owner().IsEncrypted()) BlobFile()->Owner().DecryptBuffer(plain);
    DecodeBlockHeader(std::span<const uint8_t, L::BlockHeaderSize>(plain.data(), L::BlockHeaderSize), Header);
    TBuffer::LoadData(plain.data() + L::BlockHeaderSize);
}

void TBlock::SaveData(uint8_t* image) {
    const int32_t blockSize = BlobFile()->GetRecordSize();
    EncodeBlockHeader(Header, std::span<uint8_t, L::BlockHeaderSize>(image, L::BlockHeaderSize));
    TBuffer::SaveData(image + L::BlockHeaderSize);
    // Encryption comes last because it covers the finished block, header included; `LoadData`
    // undoes the steps in reverse.
    if (BlobFile()->Owner().IsEncrypted()) BlobFile()->Owner().EncryptBuffer({image, size_t(blockSize)});
}

void TBlock::SetDataLength(uint16_t length) {
    // An equal value returns early, so rewriting a chain with the same links and stamp does not by
    // itself mark the block modified. The other setters do the same.
    if (Header.DataLength == length) return;
    Header.DataLength = length;
    MarkModified();
}

void TBlock::SetBlobSize(int32_t size) {
    if (Header.BlobSize == size) return;
    Header.BlobSize = size;
    MarkModified();
}

void TBlock::SetOwnerRecord(int32_t stamp) {
    if (Header.Stamp == stamp) return;
    Header.Stamp = stamp;
    MarkModified();
}

void TBlock::SetPriorBlock(int32_t number) {
    if (Header.PriorBlock == number) return;
    Header.PriorBlock = number;
    MarkModified();
}

void TBlock::SetNextBlock(int32_t number) {
    if (Header.NextBlock == number) return;
    Header.NextBlock = number;
    MarkModified();
}

int32_t TBlock::ReadData(int32_t offset, int32_t length, uint8_t* destination) {
    if (length < 0 || length > Size || offset < 0 || offset > Size) {
        Engine().RaiseEngineError(VARNOK_INVALIDBLOBLEN, {.DatabaseName = BlobFile()->GetDatabaseName(),
                                                          .TableName = BlobFile()->GetTableName()});
    }
    // The used length comes from the file: never copy past the data part.
    const int32_t used = std::min<int32_t>(Header.DataLength, Size);
    // An offset beyond the used part gives 0 rather than a negative count: with 100 bytes used,
    // offset 120 and length 50, the minimum is -20 and is raised to 0.
    const int32_t count = std::clamp(std::min(length, used - offset), 0, Size - offset);
    if (count > 0) std::memcpy(destination, Data.data() + offset, size_t(count));
    return count;
}

int32_t TBlock::WriteData(int32_t offset, int32_t length, const uint8_t* source) {
    // Unlike a read, which returns fewer bytes, a write must fit whole. Comparing with `Size -
    // length` avoids adding two unchecked numbers.
    if (length < 0 || length > Size || offset < 0 || offset > Size - length) {
        Engine().RaiseEngineError(VARNOK_INVALIDBLOBLEN, {.DatabaseName = BlobFile()->GetDatabaseName(),
                                                          .TableName = BlobFile()->GetTableName()});
    }
    // The used length becomes the end of this write, not the largest end so far, so writing at a
    // lower offset shortens the block's content.
    Header.DataLength = uint16_t(offset + length);
    if (length > 0) std::memcpy(Data.data() + offset, source, size_t(length));
    MarkModified();
    return length;
}

// ---------------------------------------------------------------------------
// TBlobFile: life

TBlobFile::TBlobFile(TTableFileOwner& table) : TTableFile(table, true), TableOwner(&table) {}

TBlobFile::~TBlobFile() = default;

std::string TBlobFile::GetTableName() { return TableOwner->GetTableName(); }

void TBlobFile::Open() {
    // The second step calls `BlockDataSize` only for its range check, which raises on a block size
    // the format does not allow.
    OpenTableFile([&] { Values = {}; }, [&] { BlockDataSize(); });
}

void TBlobFile::CreateFile() {
    TBufferedFile::CreateFile();
    Values = {};
    Values.Version = L::CurrentVersion;
    Values.SignatureDigest = Engine().EngineSignatureDigest();
    // `NextBlock` is the number the next appended block will get, so 1 means that the file has no
    // blocks.
    Values.NextBlock = 1;
    FreeListChecked = false;
    SetHeaderModified();
}

// ---------------------------------------------------------------------------
// Layout for the cache

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() { return std::make_unique<TBlock>(this); }

void TBlobFile::RaiseBuffersCorrupt() { RaiseTableError(VARNOK_MEMOCORRUPT); }

void TBlobFile::CheckFull() {
    // Counts one block more than the file has, so the limit is tested against the size after the
    // append.
    int64_t expectedSize = GetDataOffset() + (int64_t(GetBufferCount()) + 1) * GetRecordSize();
    if (expectedSize > Engine().LockLayout().MaxTableFileSize) RaiseTableError(VARNOK_TABLEFULL);
}

void TBlobFile::IncBufferCount() {
    ++Values.NextBlock;
    SetHeaderModified();
}

int32_t TBlobFile::GetMaxBufferCount() {
    TDataEngine& engine = Engine();
    return MaxBufferCountFor(std::max(GetBufferSize(), 1), int32_t(sizeof(TBlock)),
                             engine.MaxTableBlobBufferSize(), engine.MaxTableBlobBufferCount());
}

int32_t TBlobFile::GetReadAheadLimit() { return 1; }

int32_t TBlobFile::GetRecordSize() { return TableOwner->GetBlobBlockSize(); }

// The cache's data part leaves out the block header, while `GetRecordSize` includes it because
// that is the block's size on disk.
int32_t TBlobFile::GetBufferSize() { return TableOwner->GetBlobBlockSize() - L::BlockHeaderSize; }

int64_t TBlobFile::GetDataOffset() { return L::HeaderSize; }

int32_t TBlobFile::GetBufferCount() { return Values.NextBlock - 1; }

int32_t TBlobFile::GetChangeCount() { return Values.ChangeCount; }

int32_t TBlobFile::GetProbeDepth() { return 4; }

int32_t TBlobFile::GetGrowStep() { return 32; }

int32_t TBlobFile::GetReadAheadCount(TDataCursor*, int32_t) {
    // The inner maximum keeps the upper bound at 1 or more; `std::clamp` is undefined when its
    // bounds are crossed.
    return std::clamp(NotedReadAhead, 1, std::max(ReadAheadLimit, 1));
}

// ---------------------------------------------------------------------------
// Header

void TBlobFile::ReadHeader() {
    std::array<uint8_t, L::HeaderSize> image{};
    ReadHeaderImage(image);
    const TBlobFileHeader before = Values;
    DecodeBlobFileHeader(image, Values);
    // The flag from disk is dropped before the comparison below, so it alone does not cost a new
    // walk of the free list.
    Values.Modified = 0;
    Modified = false;
    // A header that another program wrote may head a list changed behind us;
    // a re-read that finds the header as it was keeps the walk.
    if (!(Values == before)) FreeListChecked = false;
}

bool TBlobFile::WriteHeader(bool force) {
    return WriteHeaderWith(force, Modified, Values.ChangeCount,
                           [&](std::span<uint8_t, L::HeaderSize> image, bool modified) {
                               // The flag is raised only while the image is encoded. In memory it
                               // returns to 0, so that a later `ReadHeader` compares like with
                               // like.
                               Values.Modified = modified ? 1 : 0;
                               EncodeBlobFileHeader(Values, image);
                               Values.Modified = 0;
                           });
}

void TBlobFile::MarkHeaderModified() {
    // Advances the change counter as well; `SetHeaderModified` alone leaves it as it is.
    Values.ChangeCount = NextCounterValue(Values.ChangeCount);
    SetHeaderModified();
}

void TBlobFile::SetHeaderModified() {
    Modified = true;
    TableOwner->SetTableChanged();
}

void TBlobFile::ResetUnitCounts() {
    Values.Version = L::CurrentVersion;
    Values.ChangeCount = 0;
    Values.NextBlock = 1;
    Values.FreeBlock = 0;
    // With the block count back at zero, the numbers in `KnownFree` no longer name blocks of the
    // file.
    FreeListChecked = false;
    SetHeaderModified();
}

void TBlobFile::VerifyHeader() { CheckHeader(nullptr, CheckMode::Raise); }

bool TBlobFile::VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) {
    return CheckHeader(cursor, verifyOnly ? CheckMode::Verify : CheckMode::Repair);
}

// Serves open, verify and repair with the same tests. The block count is settled before the free
// list, because the list's numbers are judged against it. The result is false whenever a fault was
// found, even if a repair has mended it.
bool TBlobFile::CheckHeader(TDataCursor* cursor, CheckMode mode) {
    const bool repairing = mode == CheckMode::Repair;
    bool sound = true;
    // One fault: an open refuses the file, a verify logs it, a repair mends
    // and logs it.
    auto fault = [&](const std::string& message, auto&& mend) {
        sound = false;
        // Leaves at the first fault, before anything is mended or logged; the other modes carry on
        // to the next test.
        if (mode == CheckMode::Raise) RaiseTableError(VARNOK_HEADERCORRUPT);
        if (repairing) mend();
        TableOwner->LogMessage(cursor, repairing ? message + ", error fixed" : message);
    };
    // The blocks on disk against the header: the file's own size says how
    // many there are (a writer killed between its blocks and this header
    // leaves them apart).
    BlockDataSize();
    // Only whole blocks count. With 10 of them on disk, `NextBlock` must be 11, and a partial
    // block at the end is a fault of its own.
    const TUnitsOnDisk onDisk = UnitsOnDisk();
    const int64_t blocks = onDisk.Whole;
    if (onDisk.PartialTail) {
        fault("BLOB blocks not aligned on even block size boundaries", [&] { CutAfterUnits(blocks); });
    }
    // A file of more blocks than a block number can count keeps its count.
    if (Values.NextBlock != blocks + 1) {
        if (mode != CheckMode::Raise && Values.NextBlock - 1 > blocks) {
            TableOwner->LogMessage(cursor, "Physical BLOB block count of " + std::to_string(Values.NextBlock - 1) +
                                               " larger than the file of " + std::to_string(blocks) + " blocks");
        }
        fault("Physical BLOB block count not correct", [&] {
            // Above this limit `blocks + 1` would not fit the 32-bit field.
            if (blocks < INT32_MAX) Values.NextBlock = int32_t(blocks + 1);
        });
    }
    // This range test is all that an open does to the free list. Walking it is left until a block
    // is needed, so opening does not read every free block.
    if (Values.FreeBlock < 0 || Values.FreeBlock > blocks) {
        fault("Invalid free BLOB block pointer in header", [&] { Values.FreeBlock = 0; });
    } else if (mode != CheckMode::Raise) {
        // The list it heads, as a write walks it before it takes a block: a
        // repair that cannot trust it starts an empty one (the blocks on it
        // stay unused). A verify walks no block its header does not count.
        std::unordered_set<int32_t> passed;
        const int64_t walkable = repairing ? blocks : std::min<int64_t>(blocks, GetBufferCount());
        // False means a number out of range or met twice. A block that cannot be fetched raises an
        // error from `RequireBlock` instead.
        if (!WalkFreeList(cursor, int32_t(std::min<int64_t>(walkable, INT32_MAX)), passed)) {
            fault("Invalid free BLOB block pointer in header", [&] { Values.FreeBlock = 0; });
        }
    }
    if (repairing) {
        // A repaired count or head is walked again before the next take.
        FreeListChecked = false;
        Values.Version = L::CurrentVersion;
        SetHeaderModified();
    }
    return sound;
}

std::array<uint8_t, L::HeaderSize> TBlobFile::GetHeader() const {
    std::array<uint8_t, L::HeaderSize> image{};
    EncodeBlobFileHeader(Values, image);
    return image;
}

int32_t TBlobFile::GetFreeBlock() const {
    // Names the block the next allocation would use: with `NextBlock` 11 it is 11 when the free
    // list is empty, otherwise the list's head.
    return Values.FreeBlock != 0 ? Values.FreeBlock : Values.NextBlock;
}

void TBlobFile::SetFreeBlock(int32_t number) {
    if (Values.FreeBlock == number) return;
    // A head set from outside may lead to blocks that were never walked. `AllocateBlock` and
    // `FreeBlock` call `ChangeFreeHead` directly instead, because they keep `KnownFree` in step
    // themselves.
    FreeListChecked = false;
    ChangeFreeHead(number);
}

void TBlobFile::ChangeFreeHead(int32_t number) {
    if (Values.FreeBlock == number) return;
    Values.FreeBlock = number;
    SetHeaderModified();
}

// Accepts 0, the end of a list, so it suits a next link. `CheckLink` refuses 0 and is for places
// where a block must follow.
bool TBlobFile::IsValidBlock(int32_t number) { return number >= 0 && number <= GetBufferCount(); }

void TBlobFile::ReadRemoteHeader() {
    std::vector<uint8_t> image = TableOwner->RemoteReply().ReadReplyField();
    if (image.size() != size_t(L::HeaderSize)) RaiseTableError(VARNOK_UNCOMPRESS);
    DecodeBlobFileHeader(std::span<const uint8_t, L::HeaderSize>(image.data(), L::HeaderSize), Values);
    Values.Modified = 0;
    Modified = false;
    FreeListChecked = false;
}

// ---------------------------------------------------------------------------
// Blocks

int32_t TBlobFile::BlockDataSize() {
    const int32_t blockSize = TableOwner->GetBlobBlockSize();
    // Callers rely on this check as much as on the result. It keeps the data size positive, and
    // `BlocksFor` divides by it.
    if (blockSize < L::MinBlockSize || blockSize > L::MaxBlockSize) RaiseTableError(VARNOK_HEADERCORRUPT);
    return blockSize - L::BlockHeaderSize;
}

int32_t TBlobFile::BlocksFor(int64_t bytes) {
    const int64_t dataSize = BlockDataSize();
    // Rounds up and never gives less than 1: if a block held 500 bytes, 500 would need 1 block,
    // 501 would need 2, and 0 or a negative remainder still gives 1.
    return int32_t(std::clamp<int64_t>((bytes + dataSize - 1) / dataSize, 1, INT32_MAX));
}

// The note serves the next `GetBlock` call only, which sets it back to 1, so it has to be made
// right before each fetch that wants more.
void TBlobFile::NoteReadAhead(int32_t blocks) { NotedReadAhead = std::max(blocks, 1); }

void TBlobFile::CheckLink(int32_t number) {
    if (number < 1 || number > GetBufferCount()) RaiseBuffersCorrupt();
}

bool TBlobFile::GetBlock(TDataCursor* cursor, int32_t number, TBlock*& block) {
    TBuffer* buffer = nullptr;
    bool got = GetBuffer(cursor, 0, number, true, Forwards, buffer);
    NotedReadAhead = 1;
    block = static_cast<TBlock*>(buffer);
    return got;
}

TBlock* TBlobFile::RequireBlock(TDataCursor* cursor, int32_t number) {
    TBlock* block = nullptr;
    // For callers that cannot go on without the block. The block returned is the caller's to
    // release, usually through a `TBlockPin`.
    if (!GetBlock(cursor, number, block)) RaiseBuffersCorrupt();
    return block;
}

// Returns a block the caller must release, either appended to the file or taken from the head of
// the free list. The caller still has to set its links, stamp and size.
TBlock* TBlobFile::AllocateBlock(TDataCursor* cursor) {
    BlockDataSize();
    const int32_t head = Values.FreeBlock;
    if (head == 0) {
        // Appended blocks are cleared by the cache; the file must receive them
        // even before data is written into them.
        TBlock* block = RequireBlock(cursor, GetBufferCount() + 1);
        block->MarkModified();
        return block;
    }
    CheckLink(head);
    if (!FreeListChecked) CheckFreeList(cursor);
    // Every take removes its block from the known ones, so a list that comes
    // back to a block already taken, or leads into a block in use, stops here.
    if (KnownFree.count(head) == 0) RaiseBuffersCorrupt();
    TBlock* block = RequireBlock(cursor, head);
    const int32_t next = block->GetNextBlock();
    // A free block may be followed by 0 or by another known free block, but not by itself. The
    // block is released by hand before the error because no `TBlockPin` holds it here.
    if (next == head || !IsValidBlock(next) || (next != 0 && KnownFree.count(next) == 0)) {
        ReleaseBuffer(block);
        RaiseBuffersCorrupt();
    }
    // The next link was read above because `Clear` wipes the block's header. Removing the head
    // from `KnownFree` and moving the head together keeps the earlier walk valid, so the next take
    // need not repeat it.
    KnownFree.erase(head);
    ChangeFreeHead(next);
    block->Clear(0);
    block->MarkModified();
    return block;
}

bool TBlobFile::WalkFreeList(TDataCursor* cursor, int32_t blocks, std::unordered_set<int32_t>& passed) {
    for (int32_t n = Values.FreeBlock; n != 0;) {
        // The set ends the walk on a circular list: each number is accepted once and must lie in 1
        // to `blocks`, so there are at most `blocks` steps.
        if (n < 1 || n > blocks || !passed.insert(n).second) return false;
        NoteReadAhead(1);
        TBlockPin block(*this, RequireBlock(cursor, n));
        n = block->GetNextBlock();
    }
    return true;
}

void TBlobFile::CheckFreeList(TDataCursor* cursor) {
    KnownFree.clear();
    // The walk fills a local set that is handed over only on success. After an error `KnownFree`
    // is empty and the flag has not been set here, so a partial list is not taken for a checked
    // one.
    std::unordered_set<int32_t> passed;
    if (!WalkFreeList(cursor, GetBufferCount(), passed)) RaiseBuffersCorrupt();
    KnownFree = std::move(passed);
    FreeListChecked = true;
}

void TBlobFile::FreeBlock(TBlock& block) {
    // Puts the block at the head: freeing 7 while the head is 4 links 7 to 4 and makes 7 the head.
    // The block must not be on the list already; freeing 7 again would link it to itself.
    block.SetNextBlock(Values.FreeBlock);
    // Without a finished walk there is no set to maintain; the walk made before the next take will
    // find this block.
    if (FreeListChecked) KnownFree.insert(block.Number);
    ChangeFreeHead(block.Number);
}

// ---------------------------------------------------------------------------
// Chains

bool TBlobFile::ReadChain(TDataCursor* cursor, TBlobBuffer& buffer) {
    // When the read ends with false, the buffer holds nothing or only the first part of the value,
    // so the caller must not use its data.
    buffer.Data.clear();
    if (buffer.FirstBlock == 0) {
        buffer.Modified = false;
        return true;
    }
    // What the walk finds: a value rewritten since its record was read (or a
    // table changed) ends the read with false; a broken chain is an error.
    auto goesOn = [&](TChainWalk::TFinding finding) {
        switch (finding) {
            case TChainWalk::cwSound: return true;
            case TChainWalk::cwForeign:
            case TChainWalk::cwChanged: return false;
            case TChainWalk::cwShortBlock:
            case TChainWalk::cwShortChain: RaiseTableError(VARNOK_ENDOFBLOB);
            default: RaiseTableError(VARNOK_MEMOCORRUPT);
        }
    };
    TChainWalk walk(*this, cursor, buffer.BlobStamp, GetBufferCount());
    if (!goesOn(walk.Start(buffer.FirstBlock))) return false;
    // The stored size must fit the blocks the file has; even then the value
    // grows only by what its blocks hold, so a damaged size allocates nothing.
    if (!walk.SizeFitsBlocks()) RaiseBuffersCorrupt();
    buffer.Data.reserve(size_t(std::min<int64_t>(walk.Size(), MaxChainReserve)));
    while (true) {
        const size_t copied = buffer.Data.size();
        const int32_t wanted = walk.Expected();
        // Grows by what the block should hold, then shrinks to what it did hold. With 500 bytes to
        // a block, a value of 1200 arrives as 500, 500 and 200.
        buffer.Data.resize(copied + size_t(wanted));
        const int32_t got = walk.Block().ReadData(0, wanted, buffer.Data.data() + copied);
        buffer.Data.resize(copied + size_t(got));
        if (walk.AtLast()) break;
        if (!goesOn(walk.Step())) return false;
    }
    // The result can be ignored: `Finish` reports a sound, short or long chain, and the last two
    // raise an error inside `goesOn`.
    goesOn(walk.Finish());
    buffer.Modified = false;
    // The chain holds the compressed image, so it can be expanded only once every block has
    // arrived.
    buffer.Decompress();
    return true;
}

// Reuses the blocks of the old chain in order, takes new ones when it runs out and frees those
// left over. `FirstBlock` therefore changes only when the value had no chain or becomes empty, and
// the caller must store it in the record afterwards.
void TBlobFile::WriteChain(TDataCursor* cursor, TBlobBuffer& buffer) {
    const int32_t dataSize = BlockDataSize();
    buffer.Compress();
    const int64_t size = buffer.GetSize();
    if (size == 0) {
        // An empty value has no blocks.
        FreeChain(cursor, buffer);
        buffer.Modified = false;
        return;
    }

    int64_t oldSize = 0;
    TBlockPin held(*this, nullptr);
    if (buffer.FirstBlock != 0) {
        CheckLink(buffer.FirstBlock);
        NoteReadAhead(1);
        held.Reset(RequireBlock(cursor, buffer.FirstBlock));
        // Read before `SetBlobSize` below replaces it. The old size decides whether the chain must
        // grow and how far to read ahead.
        oldSize = std::max(held->GetBlobSize(), 0);
        // A value that outgrows its chain takes free blocks: a damaged list
        // stops the write before the old value is overwritten.
        if (Values.FreeBlock != 0 && !FreeListChecked && BlocksFor(size) > BlocksFor(std::max<int64_t>(oldSize, 1))) {
            CheckFreeList(cursor);
        }
    } else {
        held.Reset(AllocateBlock(cursor));
        held->SetPriorBlock(0);
        held->SetNextBlock(0);
        buffer.FirstBlock = held->Number;
    }
    held->SetOwnerRecord(buffer.BlobStamp);
    // The first block alone carries the size of the value; the loop gives each following block 0.
    held->SetBlobSize(int32_t(size));

    std::unordered_set<int32_t> passed{buffer.FirstBlock};
    int64_t written = 0;
    while (true) {
        const int32_t part = int32_t(std::min<int64_t>(dataSize, size - written));
        written += held->WriteData(0, part, buffer.Data.data() + written);
        if (written >= size) break;
        TBlock* next = nullptr;
        const int32_t link = held->GetNextBlock();
        if (link != 0) {
            CheckLink(link);
            // An old chain that returns to a block already written would overwrite the start of
            // the new value.
            if (!passed.insert(link).second) RaiseBuffersCorrupt();
            NoteReadAhead(BlocksFor(oldSize - written));
            next = RequireBlock(cursor, link);
        } else {
            next = AllocateBlock(cursor);
            // The loop takes a nonzero link as the next block of the old chain, so a fresh block
            // must end the chain here.
            next->SetNextBlock(0);
            passed.insert(next->Number);
        }
        // Both blocks are still held while they are linked to each other; `Reset` then releases
        // the earlier one.
        held->SetNextBlock(next->Number);
        next->SetPriorBlock(held->Number);
        next->SetOwnerRecord(buffer.BlobStamp);
        next->SetBlobSize(0);
        held.Reset(next);
    }
    if (written < size) RaiseTableError(VARNOK_ENDOFBLOB);

    // What is left of a longer old chain goes to the free list.
    const int32_t rest = held->GetNextBlock();
    if (rest != 0) {
        CheckLink(rest);
        // A link back into the blocks just written would put part of the new value on the free
        // list.
        if (passed.count(rest) != 0) RaiseBuffersCorrupt();
        FreeChainFrom(cursor, rest, buffer.BlobStamp, BlocksFor(std::max<int64_t>(oldSize - written, 1)));
        // The freed blocks now belong to the free list, so the value's last block must stop
        // pointing at them.
        held->SetNextBlock(0);
    }
    buffer.Modified = false;
}

void TBlobFile::FreeChain(TDataCursor* cursor, TBlobBuffer& buffer) {
    if (buffer.FirstBlock != 0) {
        CheckLink(buffer.FirstBlock);
        NoteReadAhead(1);
        int32_t storedSize = 0;
        {
            // The inner scope releases the first block before the chain is walked and freed.
            TBlockPin first(*this, RequireBlock(cursor, buffer.FirstBlock));
            first->SetOwnerRecord(buffer.BlobStamp);
            storedSize = std::max(first->GetBlobSize(), 0);
        }
        FreeChainFrom(cursor, buffer.FirstBlock, buffer.BlobStamp, BlocksFor(std::max(storedSize, 1)));
    }
    buffer.FirstBlock = 0;
}

// Takes the chain off the buffer as `FreeChain` does, but leaves its blocks untouched and only
// notes it in `Retired`. A later write then starts a new chain, and the old value stays readable
// until `ReleaseRetiredChains` runs.
void TBlobFile::RetireChain(TDataCursor* cursor, TBlobBuffer& buffer) {
    if (buffer.FirstBlock != 0) {
        CheckLink(buffer.FirstBlock);
        NoteReadAhead(1);
        int32_t storedSize = 0;
        {
            TBlockPin first(*this, RequireBlock(cursor, buffer.FirstBlock));
            storedSize = std::max(first->GetBlobSize(), 0);
        }
        // Walked now: a broken or looping chain stops the post before it
        // writes anything.
        const int32_t readAhead = BlocksFor(std::max(storedSize, 1));
        ChainFrom(cursor, buffer.FirstBlock, readAhead);
        Retired.push_back({buffer.FirstBlock, buffer.BlobStamp, readAhead});
    }
    buffer.FirstBlock = 0;
}

bool TBlobFile::ReleaseRetiredChains(TDataCursor* cursor) {
    // During a transaction the chains stay queued, so this must be called again once it has ended.
    // False means that nothing was freed.
    if (Retired.empty() || Table->InTransaction()) return false;
    std::vector<TRetiredChain> chains;
    // The queue is emptied before the first chain is freed, so an error midway cannot lead to the
    // same chain being freed twice.
    chains.swap(Retired);
    for (const TRetiredChain& chain : chains) FreeChainFrom(cursor, chain.FirstBlock, chain.Stamp, chain.ReadAhead);
    return true;
}

// Lists the block numbers in chain order and changes nothing, holding one block at a time. An
// empty chain is not allowed: `number` must name a block.
std::vector<int32_t> TBlobFile::ChainFrom(TDataCursor* cursor, int32_t number, int32_t readAhead) {
    BlockDataSize();
    CheckLink(number);
    std::vector<int32_t> chain{number};
    std::unordered_set<int32_t> passed{number};
    int32_t ahead = readAhead;
    for (int32_t current = number;;) {
        NoteReadAhead(ahead);
        // Each step leaves one block less to come, so a hint of 3 runs 3, 2, 1 and then stays at 1
        // if the chain is longer than its size implied.
        ahead = std::max(ahead - 1, 1);
        TBlockPin block(*this, RequireBlock(cursor, current));
        const int32_t next = block->GetNextBlock();
        if (next == 0) break;
        CheckLink(next);
        if (!passed.insert(next).second) RaiseBuffersCorrupt();
        chain.push_back(next);
        current = next;
    }
    return chain;
}

void TBlobFile::FreeChainFrom(TDataCursor* cursor, int32_t number, int32_t stamp, int32_t readAhead) {
    // Walk the whole chain first: a broken or looping chain frees nothing.
    for (int32_t n : ChainFrom(cursor, number, readAhead)) {
        TBlockPin block(*this, RequireBlock(cursor, n));
        block->SetOwnerRecord(stamp);
        FreeBlock(*block.Get());
    }
}

// ---------------------------------------------------------------------------
// TChainWalk

TChainWalk::TChainWalk(TBlobFile& file, TDataCursor* cursor, int32_t stamp, int32_t blocks, bool anyStamp)
    : File(file), Cursor(cursor), Stamp(stamp), Blocks(blocks), AnyStamp(anyStamp), DataSize(file.BlockDataSize()) {}

TChainWalk::~TChainWalk() {
    // At the start of a chain `Current` and `First` are the same block with a single pin, which
    // must be released once.
    if (Current != First) File.ReleaseBuffer(Current);
    File.ReleaseBuffer(First);
}

void TChainWalk::Let(TBlock* block) {
    // The first block stays held for the whole walk and is released by the destructor.
    if (block != First) File.ReleaseBuffer(block);
}

bool TChainWalk::Read(int32_t number, int32_t readAhead, TBlock*& block) {
    // Read-ahead never passes the blocks the walk may name.
    File.NoteReadAhead(std::clamp(readAhead, 1, std::max(Blocks - number + 1, 1)));
    return File.GetBlock(Cursor, number, block);
}

TChainWalk::TFinding TChainWalk::Start(int32_t first) {
    if (first < 1 || first > Blocks) return cwOutside;
    TBlock* block = nullptr;
    if (!Read(first, 1, block)) return cwChanged;
    // Stored before the stamp is tested, so the destructor releases the block even when the walk
    // ends here.
    First = Current = block;
    Number = first;
    Passed.insert(first);
    // The stamp comes before the size, because the size in a block of another value says nothing
    // about this one.
    if (!AnyStamp && block->GetOwnerRecord() != Stamp) return cwForeign;
    Total = block->GetBlobSize();
    return Total > 0 ? cwSound : cwBadSize;
}

// `Behind` counts the bytes in the blocks before the current one. For a total of 1200 and 500 to a
// block it goes 0, 500, 1000, giving 500, 500 and 200.
int32_t TChainWalk::Expected() const { return int32_t(std::clamp<int64_t>(Total - Behind, 0, DataSize)); }

bool TChainWalk::SizeFitsBlocks() const { return Total <= int64_t(Blocks) * DataSize; }

TChainWalk::TFinding TChainWalk::Step() {
    const int32_t used = Current->GetDataLength();
    // A block must be filled exactly before the walk leaves it, otherwise the later bytes would
    // land at the wrong place in the value.
    if (used != Expected()) return used < Expected() ? cwShortBlock : cwLongBlock;
    const int32_t next = Current->GetNextBlock();
    if (next < 1 || next > Blocks) return cwOutside;
    // A chain passes each block once: one that comes back to a block runs in
    // a circle, however long.
    if (!Passed.insert(next).second) return cwLoop;
    // What remains after the current block sets the read-ahead: 1200 - 0 - 500 leaves 700, which
    // is 2 blocks of 500.
    const int64_t rest = Total - Behind - used;
    TBlock* block = nullptr;
    if (!Read(next, int32_t(std::clamp<int64_t>((rest + DataSize - 1) / DataSize, 1, INT32_MAX)), block)) {
        return cwChanged;
    }
    if (!AnyStamp && block->GetOwnerRecord() != Stamp) {
        // The new block is not yet in `Current`, so the destructor would not release it.
        Let(block);
        return cwForeign;
    }
    Let(Current);
    Current = block;
    Number = next;
    // `Behind` moves on only after the new block has passed its checks, so a failed step leaves
    // the walk on the block it had.
    Behind += used;
    return cwSound;
}

TChainWalk::TFinding TChainWalk::Finish() const {
    // Meant for the last block, whose bytes `Behind` does not include yet: 1000 + 200 matches a
    // total of 1200.
    const int64_t held = Behind + Current->GetDataLength();
    if (held == Total) return cwSound;
    return held < Total ? cwShortChain : cwLongChain;
}

}  // namespace varnok4
