// The BLOB file of a generation-3 table (".BLB") and its block cache.
//
// Layout: the 512-byte header at 0, then block n (from 1) at 512 + (n - 1) x B,
// B being the table's BLOB block size from the data-file header (the file does
// not record it). A value is a chain of blocks: each block starts with an 18-byte
// header (links to its neighbours, the bytes it uses, the value's BLOB id, and in
// the first block the value's total size), the remaining B - 18 bytes are data.
// Freed blocks form a free list through their next links and are reused before
// the file grows. Encrypted tables scramble the header whole and each block's
// header and data as two separate runs.
//
// The cache works as the record cache does (buffer_cache.h): the 4 most recent
// blocks probed, the least recently used clean unpinned block reused, growth by
// 32, forward read-ahead of up to 16384 bytes, writes in runs of consecutive
// blocks, nothing written inside a transaction.
//
// What the file says is bounded before use: the used bytes of a block, every
// block and chain link against the file's block count, and a chain walk stops at
// a block it has seen before; a broken chain is 8963, never a hang.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/buffer_cache.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/table_file_owner.h"

namespace varnok3 {

// ---- TBlobFileHeader (512 bytes) ------------------------------------------------------
constexpr int32_t BlobHeaderSize = 512;
namespace BlobHeader {
constexpr int ChangeCount = 0;     // int32: + 1 at every header write
constexpr int Reserved = 4;        // 4 bytes
constexpr int Version = 8;         // uint8: 5
constexpr int FirstFreeBlock = 9;  // int32: 0 = none
constexpr int NextBlock = 13;      // int32: block count + 1; 1 in a new file
constexpr int Modified = 17;       // uint8: the in-memory modified flag, as it stood
}  // namespace BlobHeader
using TBlobHeaderImage = std::array<uint8_t, BlobHeaderSize>;

// ---- TBlockHeader (the first 18 bytes of every block) ------------------------------------
constexpr int32_t BlockHeaderSize = 18;
namespace BlockLayout {
constexpr int PriorBlock = 0;  // int32: 0 for the first block of a chain
constexpr int NextBlock = 4;   // int32: 0 for the last; for a free block the next free block
constexpr int UsedBytes = 8;   // uint16: data bytes this block uses
constexpr int BlobId = 10;     // int32: the value the block belongs to
constexpr int TotalSize = 14;  // int32: the value's size in bytes (first block only)
}  // namespace BlockLayout

constexpr int32_t MaxBlockCount = 2000000000;
constexpr int32_t BlocksReadBytes = 16384;  // bytes one read-ahead of blocks fills

class TBlobFile;

// One cached block.
class TBlock : public TCachedBuffer {
public:
    explicit TBlock(TBlobFile& file);

    // Fields, raw header and data zeroed; not modified.
    void Clear();
    // Takes a file image (header and data unscrambled in place when encrypted);
    // used bytes beyond the data area are 8963. Not modified.
    void LoadData(uint8_t* image);
    // The image for the file (scrambled when encrypted); not modified.
    void SaveData(uint8_t* image);
    // Copies up to `count` of the used data bytes from `offset`; the number
    // copied. More than B - 18 bytes asked is 10029.
    int32_t ReadData(int32_t offset, int32_t count, uint8_t* destination) const;
    // Writes data bytes at `offset`; used bytes := offset + count; modified. Bytes
    // beyond the data area are 10029.
    int32_t WriteData(int32_t offset, int32_t count, const uint8_t* source);

    int32_t UsedBytes() const { return Used; }
    int32_t BlobId() const { return Id; }
    int32_t BlobSize() const { return Total; }
    int32_t PriorBlock() const { return Prior; }
    int32_t NextBlock() const { return Next; }
    // Each marks the block modified only when the value changes.
    void SetBlobSize(int32_t size);
    void SetBlobId(int32_t id);
    void SetPriorBlock(int32_t block);
    void SetNextBlock(int32_t block);
    const uint8_t* Data() const { return Bytes.data(); }
    // Sizes the data area to the file's B - 18 (zeroed when it changes).
    void Resize();

private:
    TBlobFile& File;
    std::array<uint8_t, BlockHeaderSize> RawHeader{};  // as last loaded or saved
    std::vector<uint8_t> Bytes;                         // B - 18 data bytes
    int32_t Used = 0;
    int32_t Id = 0;
    int32_t Total = 0;
    int32_t Prior = 0;
    int32_t Next = 0;
};

class TBlobFile : public TFileHandler, private TBufferCacheClient {
public:
    explicit TBlobFile(TTableFileOwner& owner);
    ~TBlobFile() override;

    // The table's block size (0 means 512), given before open or create; a size
    // outside 64..65535 is 8961 when the file opens or is created.
    void SetBlockSize(int32_t size);
    int32_t BlockSize() const { return BlockBytes; }

    // Opens, reads and checks the header (12035, 8961 for counts the file
    // cannot hold) and sizes the cache. A failure leaves the file closed.
    void Open() override;
    void Close() override;
    // Creates the file with a new header in memory (version 5, no block).
    void CreateFile() override;

    // ---- Header, as the data file's
    void ReadHeader();
    bool WriteHeader(bool force);
    bool HeaderChanged();
    void MarkHeaderModified();
    int32_t GetChangeCount() const { return GetInt32(&Header[BlobHeader::ChangeCount]); }
    // Remote tables: the server's 512-byte header.
    void ReadRemoteHeader(const uint8_t* header) { std::memcpy(Header.data(), header, BlobHeaderSize); }
    const TBlobHeaderImage& GetHeader() const { return Header; }
    bool IsHeaderModified() const { return Header[BlobHeader::Modified] != 0; }
    void CheckVersion();
    // 12035 for another version, 8961 for a first free block outside the file.
    void VerifyHeader();
    // 0, or a block the file holds.
    bool IsValidBlock(int32_t block) const;

    int32_t GetNextBlock() const { return GetInt32(&Header[BlobHeader::NextBlock]); }
    int32_t GetBlockFileCount() const { return GetNextBlock() - 1; }
    int32_t GetFreeBlock() const;  // the first free block, else the next block
    void SetFreeBlock(int32_t block);
    int32_t GetBlockDataSize() const { return BlockBytes - BlockHeaderSize; }
    int32_t BlocksPerRead() const { return PerRead; }

    // ---- Blocks
    // A pinned block n; false without one when the table had changed on a miss.
    // With `readAhead` up to `count` following blocks come in the same read.
    // Block 0 or one beyond the file is 8963; appending past 2,000,000,000 blocks
    // or 4,000,000,000 bytes is 9479.
    bool GetBlock(TDataCursor* cursor, int32_t number, TBlock*& out, int32_t count, bool readAhead);
    void ReleaseBlock(TBlock* block) {
        if (block) block->Unpin();
    }
    // A cleared block for a new chain link: a free one, or an appended one.
    bool NewBlock(TDataCursor* cursor, TBlock*& out);
    // Puts the block at the head of the free list.
    void FreeBlock(TBlock* block);
    // Frees the chain from its first block (then 0): blocks join the free list in
    // chain order. A block of another BLOB id is 8963 unless `restamp`, which
    // gives it the id instead.
    bool FreeChain(TDataCursor* cursor, int32_t& first, bool restamp, int32_t recordNumber, int32_t blobId);
    bool FreeChainFrom(TDataCursor* cursor, TBlock* block, bool restamp, int32_t recordNumber, int32_t blobId,
                       int32_t count);

    bool FlushBlocks();
    void FreeBuffers();
    void TrimBuffers();
    bool EvictOne();
    const TBufferCache& BlockCache() const { return Cache; }

    // ---- Locks between programs (shared with the index file's layout)
    bool WriteLock();
    bool WriteUnlock();
    bool ReadLock(int32_t& slot);
    bool ReadUnlock(int32_t slot);

    bool IsEncrypted() { return Table.IsEncrypted(); }

private:
    // TBufferCacheClient
    TCachedBuffer* AllocBufferObject() override;
    void FreeBufferObject(TCachedBuffer* buffer) override;
    void ClearBufferObject(TCachedBuffer* buffer) override;
    bool CacheInTransaction() override;
    int32_t ImageSize() override { return BlockBytes; }
    int64_t ImageOffset(uint32_t number) override;
    void SaveImage(TCachedBuffer* buffer, uint8_t* image) override;
    void WriteImages(int64_t offset, const uint8_t* images, int32_t bytes) override;
    [[noreturn]] void RaiseCacheCorrupt() override;

    friend class TBlock;
    [[noreturn]] void RaiseTableError(uint16_t code) const;
    TBlock* ReadBlocks(int32_t number, int32_t count);
    int32_t CacheLimit();
    void CheckBlockSize() const;

    TTableFileOwner& Table;
    TBlobHeaderImage Header{};
    int32_t BlockBytes = DefaultBlobBlockSize;  // B
    int32_t PerRead = 0;                        // blocks per read; 0 while closed
    std::vector<uint8_t> ReadArea;
    std::vector<uint8_t> WriteArea;
    TBufferCache Cache;
    std::vector<std::unique_ptr<TBlock>> Pool;  // spare blocks, at most 32
};

}  // namespace varnok3
