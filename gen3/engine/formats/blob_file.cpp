// The BLOB file: header, blocks, the block cache and the free-block list.
#include "gen3/engine/formats/blob_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "gen3/engine/formats/table_file_locks.h"
#include "gen3/support/engine_errors.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

// Limits how many idle blocks are kept for reuse; blocks freed beyond that are destroyed.
constexpr size_t BlockPoolLimit = 32;
constexpr int32_t BlockCacheGrowth = 32;

void Unscramble(uint8_t* bytes, size_t length) {
    if (length > 0) varnok4::UnscrambleBuffer(bytes, length, DataScrambleSeeds.A, DataScrambleSeeds.B);
}

void Scramble(uint8_t* bytes, size_t length) {
    if (length > 0) varnok4::ScrambleBuffer(bytes, length, DataScrambleSeeds.A, DataScrambleSeeds.B);
}

}  // namespace

// ---- TBlock -------------------------------------------------------------------------------

TBlock::TBlock(TBlobFile& file) : File(file) { Resize(); }

void TBlock::Resize() {
    // The block size belongs to the file, so a pooled block may have the wrong length after a
    // change. Only then is the buffer replaced, with zeros; otherwise the old contents stay.
    const size_t bytes = size_t(File.GetBlockDataSize());
    if (Bytes.size() != bytes) Bytes.assign(bytes, 0);
}

void TBlock::Clear() {
    RawHeader.fill(0);
    std::fill(Bytes.begin(), Bytes.end(), 0);
    // The modified flag is cleared as well, so a block that was just cleared does not count as
    // changed until a setter or WriteData touches it.
    Used = Id = Total = Prior = Next = 0;
    Modified = false;
}

void TBlock::LoadData(uint8_t* image) {
    // The image is unscrambled in place, so the caller's buffer holds plain bytes afterwards.
    // Header and data are separate runs, and SaveData scrambles them in the same two pieces.
    if (File.IsEncrypted()) {
        Unscramble(image, BlockHeaderSize);
        Unscramble(image + BlockHeaderSize, Bytes.size());
    }
    // The raw header is kept whole beside the decoded fields. SaveData overwrites just those five
    // fields in it, so the other header bytes go back to disk as they were read.
    std::memcpy(RawHeader.data(), image, BlockHeaderSize);
    std::memcpy(Bytes.data(), image + BlockHeaderSize, Bytes.size());
    Prior = GetInt32(&RawHeader[BlockLayout::PriorBlock]);
    Next = GetInt32(&RawHeader[BlockLayout::NextBlock]);
    Used = GetUInt16(&RawHeader[BlockLayout::UsedBytes]);
    Id = GetInt32(&RawHeader[BlockLayout::BlobId]);
    Total = GetInt32(&RawHeader[BlockLayout::TotalSize]);
    Modified = false;
    // ReadData trusts Used as its bound when it copies out of Bytes, so a count larger than the
    // block's data area must be stopped here.
    if (Used > int32_t(Bytes.size())) File.RaiseTableError(VARNOK_MEMOCORRUPT);
}

void TBlock::SaveData(uint8_t* image) {
    PutInt32(&RawHeader[BlockLayout::PriorBlock], Prior);
    PutInt32(&RawHeader[BlockLayout::NextBlock], Next);
    PutInt16(&RawHeader[BlockLayout::UsedBytes], Used);
    PutInt32(&RawHeader[BlockLayout::BlobId], Id);
    PutInt32(&RawHeader[BlockLayout::TotalSize], Total);
    std::memcpy(image, RawHeader.data(), BlockHeaderSize);
    std::memcpy(image + BlockHeaderSize, Bytes.data(), Bytes.size());
    // Scrambling happens on the outgoing image, after the copy, so the block in memory stays
    // readable.
    if (File.IsEncrypted()) {
        Scramble(image, BlockHeaderSize);
        Scramble(image + BlockHeaderSize, Bytes.size());
    }
    Modified = false;
}

int32_t TBlock::ReadData(int32_t offset, int32_t count, uint8_t* destination) const {
    // A count larger than a whole block is an error, while a count that merely passes the used
    // bytes is shortened. With Used 100, asking for 50 at offset 90 returns 10, and an offset of
    // 100 returns 0.
    if (count < 0 || count > int32_t(Bytes.size())) File.RaiseTableError(VARNOK_INVALIDBLOBLEN);
    if (offset < 0 || offset >= Used) return 0;
    const int32_t copied = std::min(count, Used - offset);
    std::memcpy(destination, Bytes.data() + offset, size_t(copied));
    return copied;
}

int32_t TBlock::WriteData(int32_t offset, int32_t count, const uint8_t* source) {
    const int32_t room = int32_t(Bytes.size());
    // Comparing the offset with room - count avoids adding two unchecked numbers. With 500 bytes
    // of room, 100 bytes at offset 400 fit and 101 do not.
    if (count < 0 || count > room || offset < 0 || offset > room - count) File.RaiseTableError(VARNOK_INVALIDBLOBLEN);
    std::memcpy(Bytes.data() + offset, source, size_t(count));
    // The end of this write becomes the end of the block's data, even if Used was larger before.
    // Writing 10 bytes at offset 0 of a full block leaves Used at 10, so a block has to be filled
    // from front to back.
    Used = offset + count;
    Modified = true;
    return count;
}

void TBlock::SetBlobSize(int32_t size) {
    // Setting the value it already has leaves the block unmodified; the three setters below do the
    // same.
    if (Total == size) return;
    Total = size;
    Modified = true;
}

void TBlock::SetBlobId(int32_t id) {
    if (Id == id) return;
    Id = id;
    Modified = true;
}

void TBlock::SetPriorBlock(int32_t block) {
    if (Prior == block) return;
    Prior = block;
    Modified = true;
}

void TBlock::SetNextBlock(int32_t block) {
    if (Next == block) return;
    Next = block;
    Modified = true;
}

// ---- Life and header -------------------------------------------------------------------------

TBlobFile::TBlobFile(TTableFileOwner& owner) : Table(owner), Cache(*this, BlockCacheGrowth) {}

// The call is qualified, so it runs this class's Close. Close returns at once if the file is not
// open.
TBlobFile::~TBlobFile() { TBlobFile::Close(); }

void TBlobFile::RaiseTableError(uint16_t code) const {
    RaiseEngineError(code, {.DatabaseName = Table.DatabaseName(), .TableName = Table.TableName()});
}

void TBlobFile::RaiseCacheCorrupt() { RaiseTableError(VARNOK_MEMOCORRUPT); }

void TBlobFile::SetBlockSize(int32_t size) {
    // A size of 0 selects the default, which also keeps the divisions by BlockBytes from dividing
    // by zero. Idle blocks are resized at once.
    BlockBytes = size == 0 ? DefaultBlobBlockSize : size;
    for (const std::unique_ptr<TBlock>& block : Pool) block->Resize();
}

void TBlobFile::CheckBlockSize() const {
    if (!ValidBlobBlockSize(BlockBytes)) RaiseTableError(VARNOK_HEADERCORRUPT);
}

int32_t TBlobFile::CacheLimit() {
    const TTableCacheSettings settings = Table.CacheSettings();
    // The smaller of the byte budget and the block count wins, but at least one block is allowed.
    // A budget of 4000 bytes with blocks of 512 gives 7, unless the count setting is lower.
    return std::max(1, std::min(settings.MaxBlobBufferSize / BlockBytes, settings.MaxBlobBufferCount));
}

void TBlobFile::Open() {
    if (IsOpen()) return;
    PerRead = 0;
    TFileHandler::Open();
    try {
        // The block size is checked before anything divides by it or computes offsets from it.
        CheckBlockSize();
        ReadHeader();
        CheckVersion();
        // The counts the cache relies on: blocks inside the largest file, a free
        // list that starts at one of them.
        const int32_t next = GetNextBlock();
        // GetNextBlock is one more than the number of blocks, so 1 means an empty file and next -
        // 1 is what must stay within MaxBlockCount.
        if (next < 1 || next - 1 > MaxBlockCount ||
            !IsValidBlock(GetInt32(&Header[BlobHeader::FirstFreeBlock])))
            RaiseTableError(VARNOK_HEADERCORRUPT);
        Cache.SetCapacity(CacheLimit());
        // The number of blocks fetched by one read-ahead. It is at least 1, even when a block is
        // larger than BlocksReadBytes.
        PerRead = std::max(1, BlocksReadBytes / BlockBytes);
    } catch (...) {
        // A file that fails a check is closed again before the error goes on, so the caller does
        // not get a half-opened object.
        Close();
        throw;
    }
}

void TBlobFile::Close() {
    if (!IsOpen()) return;
    // The buffers go first, while the file is still open.
    FreeBuffers();
    TFileHandler::Close();
    PerRead = 0;
}

void TBlobFile::CreateFile() {
    CheckBlockSize();
    FreeBuffers();
    TFileHandler::CreateFile();
    Header.fill(0);
    Header[BlobHeader::Version] = TableFileVersion;
    // An empty file has no free list, shown by 0, and its first block will be number 1. The header
    // is only built in memory here; the modified flag makes the next WriteHeader store it.
    PutInt32(&Header[BlobHeader::FirstFreeBlock], 0);
    PutInt32(&Header[BlobHeader::NextBlock], 1);
    Header[BlobHeader::Modified] = 1;
    Cache.SetCapacity(CacheLimit());
    PerRead = std::max(1, BlocksReadBytes / BlockBytes);
}

void TBlobFile::ReadHeader() {
    TBlobHeaderImage stored;
    ReadAt(0, stored.data(), BlobHeaderSize, false);
    if (IsEncrypted()) Unscramble(stored.data(), BlobHeaderSize);
    // The header is replaced only after the image was read and unscrambled. The modified flag is
    // cleared because it describes the copy in memory, whatever value was stored.
    Header = stored;
    Header[BlobHeader::Modified] = 0;
}

bool TBlobFile::WriteHeader(bool force) {
    if (!force && !IsHeaderModified()) return false;
    // The count must differ after each write, since HeaderChanged compares it to notice another
    // writer. After INT32_MAX it goes on with 1, which avoids overflow.
    PutInt32(&Header[BlobHeader::ChangeCount], GetChangeCount() == INT32_MAX ? 1 : GetChangeCount() + 1);
    if (WriteArea.size() < size_t(BlobHeaderSize)) WriteArea.resize(BlobHeaderSize);
    // The header is scrambled in a copy, so that Header itself remains plain and usable.
    std::memcpy(WriteArea.data(), Header.data(), BlobHeaderSize);
    if (IsEncrypted()) Scramble(WriteArea.data(), BlobHeaderSize);
    WriteAt(0, WriteArea.data(), BlobHeaderSize);
    Table.MarkWritten();
    Header[BlobHeader::Modified] = 0;
    return true;
}

bool TBlobFile::HeaderChanged() {
    TBlobHeaderImage stored;
    ReadAt(0, stored.data(), BlobHeaderSize, false);
    if (IsEncrypted()) Unscramble(stored.data(), BlobHeaderSize);
    // Equal counts mean that nothing was written since, and the header in memory stays. Otherwise
    // the stored header is taken over, with its free list and next block number.
    if (GetInt32(&stored[BlobHeader::ChangeCount]) == GetChangeCount()) return false;
    Header = stored;
    return true;
}

void TBlobFile::MarkHeaderModified() {
    PutInt32(&Header[BlobHeader::ChangeCount], GetChangeCount() == INT32_MAX ? 1 : GetChangeCount() + 1);
    Header[BlobHeader::Modified] = 1;
    Table.MarkWritten();
}

void TBlobFile::CheckVersion() {
    if (Header[BlobHeader::Version] != TableFileVersion) RaiseTableError(VARNOK_OLDVERSION);
}

void TBlobFile::VerifyHeader() {
    CheckVersion();
    if (!IsValidBlock(GetInt32(&Header[BlobHeader::FirstFreeBlock]))) RaiseTableError(VARNOK_HEADERCORRUPT);
}

// Zero passes because it stands for no block, as at the end of a chain or an empty free list.
// Otherwise the number must lie below the next unused one: with GetNextBlock() at 6, blocks 1 to 5
// are valid.
bool TBlobFile::IsValidBlock(int32_t block) const { return block == 0 || (block >= 1 && block < GetNextBlock()); }

int32_t TBlobFile::GetFreeBlock() const {
    const int32_t first = GetInt32(&Header[BlobHeader::FirstFreeBlock]);
    // With no free block the answer is the number just past the end, which GetBlock takes as a
    // request to extend the file. NewBlock and FreeBlock compare with GetNextBlock() to tell the
    // two cases apart.
    return first != 0 ? first : GetNextBlock();
}

void TBlobFile::SetFreeBlock(int32_t block) {
    if (GetInt32(&Header[BlobHeader::FirstFreeBlock]) == block) return;
    PutInt32(&Header[BlobHeader::FirstFreeBlock], block);
    Header[BlobHeader::Modified] = 1;
}

// ---- The cache ---------------------------------------------------------------------------------

TCachedBuffer* TBlobFile::AllocBufferObject() {
    // Idle blocks are reused from the pool, which saves allocating their data buffers again. A
    // pooled block may predate a change of block size, hence the Resize.
    std::unique_ptr<TBlock> block;
    if (Pool.empty()) {
        block = std::make_unique<TBlock>(*this);
    } else {
        block = std::move(Pool.back());
        Pool.pop_back();
        block->Resize();
    }
    block->ResetPins();
    // Ownership leaves here as a raw pointer and comes back through FreeBufferObject.
    return block.release();
}

void TBlobFile::FreeBufferObject(TCachedBuffer* buffer) {
    // The pointer is owned again from here, so a block that finds the pool full is destroyed on
    // return.
    std::unique_ptr<TBlock> block(static_cast<TBlock*>(buffer));
    if (Pool.size() < BlockPoolLimit) Pool.push_back(std::move(block));
}

void TBlobFile::ClearBufferObject(TCachedBuffer* buffer) { static_cast<TBlock*>(buffer)->Clear(); }

bool TBlobFile::CacheInTransaction() { return Table.InTransaction(); }

// Blocks count from 1, so block 1 starts right after the header and block 3 starts two block sizes
// later. The product is taken in 64 bits, because a large file passes the 32-bit range.
int64_t TBlobFile::ImageOffset(uint32_t number) { return BlobHeaderSize + (int64_t(number) - 1) * BlockBytes; }

void TBlobFile::SaveImage(TCachedBuffer* buffer, uint8_t* image) { static_cast<TBlock*>(buffer)->SaveData(image); }

void TBlobFile::WriteImages(int64_t offset, const uint8_t* images, int32_t bytes) {
    WriteAt(offset, images, bytes);
    Table.MarkWritten();
}

bool TBlobFile::GetBlock(TDataCursor* cursor, int32_t number, TBlock*& out, int32_t count, bool readAhead) {
    out = nullptr;
    const int32_t next = GetNextBlock();
    // One past the last block is allowed, since it asks for a new block; anything beyond that
    // comes from a damaged link.
    if (number <= 0 || number > next) RaiseTableError(VARNOK_MEMOCORRUPT);
    if (number == next) {
        // The sum is the offset at which the new block would end, so the whole block has to fit
        // within the largest file, not just its start.
        if (number > MaxBlockCount || int64_t(number) * BlockBytes + BlobHeaderSize > MaxTableFileSize)
            RaiseTableError(VARNOK_TABLEFULL);
        out = static_cast<TBlock*>(Cache.Acquire(uint32_t(number)));
        out->Pin();
        // The file's block count grows as soon as the block is acquired, in the header in memory;
        // the modified flag leaves storing it to WriteHeader.
        PutInt32(&Header[BlobHeader::NextBlock], next + 1);
        Header[BlobHeader::Modified] = 1;
        return true;
    }
    TCachedBuffer* cached = Cache.Find(uint32_t(number));
    if (!cached) {
        // A true result here ends the call with false and no block. NewBlock, FreeChain and
        // FreeChainFrom pass that false on, so callers must tell it apart from success before
        // using the block.
        if (!Table.CacheSettings().StrictChangeDetection && Table.LockReadAndRefresh(cursor)) return false;
        cached = Cache.Find(uint32_t(number));
    }
    if (cached) {
        out = static_cast<TBlock*>(cached);
    } else {
        // Read-ahead is limited by the read window, by what the caller still expects and by the
        // last block of the file. With PerRead 8, count 5 and 3 blocks left, 3 are read.
        const int32_t blocks = readAhead ? std::min({PerRead, count, GetNextBlock() - number}) : 1;
        out = ReadBlocks(number, std::max(1, blocks));
    }
    if (!out || out->Number != uint32_t(number)) {
        out = nullptr;
        RaiseTableError(VARNOK_MEMOCORRUPT);
    }
    // The caller receives the block pinned and has to give it back with ReleaseBlock on every
    // path, including errors.
    out->Pin();
    return true;
}

TBlock* TBlobFile::ReadBlocks(int32_t number, int32_t count) {
    // The position is computed once and used both as the window's key in the cache and as the
    // offset the lambda reads from.
    const int64_t position = ImageOffset(uint32_t(number));
    return static_cast<TBlock*>(Cache.ReadWindow(
        position, uint32_t(number), count, uint32_t(number), BlockBytes, ReadArea,
        [&](uint8_t* area, int32_t bytes) {
            return ReadAt(position, area, bytes, ShortReadAccepted(Table, Exclusive()));
        },
        [](TCachedBuffer* block, uint8_t* image) { static_cast<TBlock*>(block)->LoadData(image); }));
}

bool TBlobFile::FlushBlocks() { return Cache.Flush(); }

void TBlobFile::FreeBuffers() { Cache.FreeAll(); }

// The limit is computed afresh, so a change in the table's cache settings takes effect here.
void TBlobFile::TrimBuffers() { Cache.Trim(CacheLimit()); }

bool TBlobFile::EvictOne() { return Cache.EvictOne(); }

// ---- The free-block list and chains ----------------------------------------------------------

bool TBlobFile::NewBlock(TDataCursor* cursor, TBlock*& out) {
    const int32_t number = GetFreeBlock();
    // Must be decided before GetBlock, which raises GetNextBlock() when it extends the file.
    const bool reused = number != GetNextBlock();
    if (!GetBlock(cursor, number, out, 1, false)) return false;
    const int32_t link = out->NextBlock();
    // A free block's link leads to another free block of the file, never to itself.
    if (reused && (!IsValidBlock(link) || link == number)) {
        ReleaseBlock(out);
        out = nullptr;
        RaiseTableError(VARNOK_MEMOCORRUPT);
    }
    // The link is saved before Clear wipes it; it becomes the head of the free list, which takes
    // this block off it.
    SetFreeBlock(link);
    out->Clear();
    return true;
}

void TBlobFile::FreeBlock(TBlock* block) {
    // The list works as a stack. Freeing blocks 5, 6 and 7 in turn leaves 7 at the head, linking
    // to 6, then 5, then the earlier head. The first block put on an empty list gets link 0.
    const int32_t first = GetFreeBlock();
    block->SetNextBlock(first == GetNextBlock() ? 0 : first);
    SetFreeBlock(int32_t(block->Number));
}

bool TBlobFile::FreeChain(TDataCursor* cursor, int32_t& first, bool restamp, int32_t recordNumber, int32_t blobId) {
    if (first == 0) return true;
    if (!IsValidBlock(first)) RaiseTableError(VARNOK_MEMOCORRUPT);
    TBlock* block = nullptr;
    if (!GetBlock(cursor, first, block, 1, false)) return false;
    // The value's size gives the chain's length, which the file must be able to hold.
    const int64_t dataSize = GetBlockDataSize();
    // Rounds up to whole blocks: with 500 data bytes per block, a value of 1001 bytes needs (1001
    // + 499) / 500 = 3. An empty value still occupies one block.
    const int64_t blocks = block->BlobSize() <= 0 ? 1 : (block->BlobSize() + dataSize - 1) / dataSize;
    // A block that carries another value's id is an error, unless restamp is set; then the chain
    // is accepted and gets the given id.
    if (block->BlobId() != blobId && !restamp) {
        ReleaseBlock(block);
        RaiseTableError(VARNOK_MEMOCORRUPT);
    }
    if (block->BlobSize() < 0 || blocks > GetBlockFileCount()) {
        ReleaseBlock(block);
        RaiseTableError(VARNOK_MEMOCORRUPT);
    }
    block->SetBlobId(blobId);
    if (!FreeChainFrom(cursor, block, restamp, recordNumber, blobId, int32_t(blocks))) return false;
    // The caller's reference to the chain is cleared only when the whole chain was freed.
    first = 0;
    return true;
}

bool TBlobFile::FreeChainFrom(TDataCursor* cursor, TBlock* block, bool restamp, int32_t, int32_t blobId,
                              int32_t count) {
    // The number of blocks still expected, used as the read-ahead count and never below 1. A chain
    // of 4 asks for 3, then 2, then 1.
    int32_t ahead = std::max(count - 1, 1);
    // The blocks of this chain seen so far: a link back to one of them is a loop.
    std::unordered_set<uint32_t> seen{block->Number};
    try {
        while (block->NextBlock() != 0) {
            const int32_t next = block->NextBlock();
            if (next < 1 || next > GetBlockFileCount() || !seen.insert(uint32_t(next)).second)
                RaiseTableError(VARNOK_MEMOCORRUPT);
            TBlock* following = nullptr;
            // The next block is fetched before the current one is freed, because FreeBlock
            // overwrites the link that leads to it.
            if (!GetBlock(cursor, next, following, ahead, true)) {
                ReleaseBlock(block);
                return false;
            }
            // A pin count above 1 means someone besides this loop holds the block, so it must not
            // go on the free list.
            if (following->Pins > 1 || (following->BlobId() != blobId && !restamp)) {
                ReleaseBlock(following);
                RaiseTableError(VARNOK_MEMOCORRUPT);
            }
            following->SetBlobId(blobId);
            FreeBlock(block);
            ReleaseBlock(block);
            block = following;
            ahead = std::max(ahead - 1, 1);
        }
        // The last block has no successor, so the loop ends before freeing it and it is freed
        // here.
        FreeBlock(block);
    } catch (...) {
        // Only the current block is still pinned when an error arrives here; the following one was
        // either not obtained or already released.
        ReleaseBlock(block);
        throw;
    }
    ReleaseBlock(block);
    return true;
}

// ---- Locks ---------------------------------------------------------------------------------

bool TBlobFile::WriteLock() { return LockWriterRange(*this); }

bool TBlobFile::WriteUnlock() { return UnlockWriterRange(*this); }

// The slot goes in by reference here and by value into ReadUnlock, so the caller must keep it
// between the two calls.
bool TBlobFile::ReadLock(int32_t& slot) { return LockReaderSlot(*this, slot); }

bool TBlobFile::ReadUnlock(int32_t slot) { return UnlockReaderSlot(*this, slot); }

}  // namespace varnok3
