// The BLOB file of a table, its cached blocks, and the chains of BLOB values.
//
// `TBlobFile` owns the format of blob_file_format.h and caches its blocks as
// `TBlock` buffers through the buffer cache (buffered_file.h). A `TBlock` keeps
// the 18 header bytes as fields and the data part (block size - 18 bytes) as the
// buffer's bytes.
//
// The chain routines are the storage half of a cursor's BLOB access: the cursor
// opens a value into a `TBlobBuffer` (blob_buffer.h) and asks this file to read,
// write or free the value's chain. They walk chains that come from disk, so they
// trust nothing they read:
// - every link (a record's first block, a next link, the free-list head and its
//   links) must name an existing block, else 8963;
// - the free list is walked once, bounded by the block count, before the first
//   block is taken from it after a header read; from then on the walked blocks
//   and the file's own frees are the blocks a take may hand out, so a list that
//   runs in a circle, or a link into a block in use, is 8963 and never gives
//   out a block that holds another value;
// - a chain that reaches a block it has already passed loops, 8963, and nothing
//   is freed before the whole chain to free has been walked;
// - a value is read through `TChainWalk`, the walk a verify makes as well: every
//   block but the last holds exactly what the value's size leaves for it, the
//   last holds the rest, else 8711 (too little) or 8963 (too much);
// - a stored value size must fit the blocks the file has before anything is
//   allocated for it, else 8963; a chain that ends before it is 8711.
// A value of S stored bytes takes ceil(S / (B - 18)) blocks, every one but the
// last full; an empty value has no blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/formats/table_file.h"
#include "gen4/engine/formats/table_file_owner.h"

namespace varnok4 {

class TBlobBuffer;
class TBlobFile;

// One block in the cache.
class TBlock : public TBuffer {
public:
    explicit TBlock(TBlobFile* owner);

    // Data and the 18 header bytes.
    void Assign(const TBuffer& other) override;
    // Data and header zeroed.
    void Clear(int32_t bufferType) override;
    // Deciphers the block image when the table is encrypted, then takes the
    // header and the data.
    void LoadData(const uint8_t* image) override;
    // Header and data into the image, enciphered when the table is encrypted.
    void SaveData(uint8_t* image) override;

    // Setters mark the block modified only when the value changes.
    uint16_t GetDataLength() const { return Header.DataLength; }
    void SetDataLength(uint16_t length);
    int32_t GetBlobSize() const { return Header.BlobSize; }
    void SetBlobSize(int32_t size);
    // The BLOB stamp of the value the block belongs to.
    int32_t GetOwnerRecord() const { return Header.Stamp; }
    void SetOwnerRecord(int32_t stamp);
    int32_t GetPriorBlock() const { return Header.PriorBlock; }
    void SetPriorBlock(int32_t number);
    int32_t GetNextBlock() const { return Header.NextBlock; }
    void SetNextBlock(int32_t number);
    const TBlockHeader& BlockHeader() const { return Header; }

    // Copies up to `length` bytes from `offset` of the data, no further than the
    // used length; returns the count. 10029 when `length` exceeds the data part.
    int32_t ReadData(int32_t offset, int32_t length, uint8_t* destination);
    // Copies `length` bytes to `offset`; the used length becomes offset + length.
    // 10029 when `length` exceeds the data part (or the bytes would pass it).
    int32_t WriteData(int32_t offset, int32_t length, const uint8_t* source);

private:
    TBlobFile* BlobFile() const;

    TBlockHeader Header;
};

class TBlobFile : public TTableFile {
public:
    explicit TBlobFile(TTableFileOwner& table);
    ~TBlobFile() override;

    // --- Engine file --------------------------------------------------------
    std::string GetTableName() override;
    // Opens the file and reads its header: 12035 for an older version byte,
    // 12036 for a newer one or a foreign signature, 8961 for a block size the
    // data header cannot have. A failed open leaves the file closed.
    void Open() override;
    // A new file: zeroed header, version 6, the engine's signature digest, next
    // block 1, header modified.
    void CreateFile() override;

    // --- Layout for the cache -----------------------------------------------
    std::unique_ptr<TBuffer> NewBuffer() override;
    [[noreturn]] void RaiseBuffersCorrupt() override;
    // 9479 when one more block would pass the engine's file size limit.
    void CheckFull() override;
    void IncBufferCount() override;
    int32_t GetMaxBufferCount() override;
    int32_t GetReadAheadLimit() override;
    int32_t GetRecordSize() override;
    int32_t GetBufferSize() override;
    int64_t GetDataOffset() override;
    int32_t GetBufferCount() override;
    int32_t GetChangeCount() override;
    int32_t GetProbeDepth() override;
    int32_t GetGrowStep() override;
    // The blocks the reading chain routine noted for this read, within the limit.
    int32_t GetReadAheadCount(TDataCursor* cursor, int32_t direction) override;
    void ReadHeader() override;
    bool WriteHeader(bool force) override;
    void MarkHeaderModified() override;
    void ResetUnitCounts() override;
    // 8961 when the blocks on disk disagree with the header: a partial block
    // at the end, a block count other than the file's, or a free-block head
    // that names no block.
    void VerifyHeader() override;
    bool VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) override;

    // --- Header values ------------------------------------------------------
    std::array<uint8_t, TBlobFileLayout::HeaderSize> GetHeader() const;
    const TBlobFileHeader& Header() const { return Values; }
    bool HeaderModified() const { return Modified; }
    // The head of the free-block list, else the next block number.
    int32_t GetFreeBlock() const;
    // A head set from outside is walked again before the next take.
    void SetFreeBlock(int32_t number);
    // 0, or a block of the file.
    bool IsValidBlock(int32_t number);
    // A remote table's header from the reply in hand.
    void ReadRemoteHeader();

    // --- Blocks and chains --------------------------------------------------
    // Bytes of value data one block holds (block size - 18); 8961 when the
    // table's block size cannot hold a block.
    int32_t BlockDataSize();
    // The blocks the next block read may fetch at once (at least 1).
    void NoteReadAhead(int32_t blocks);
    // Block `number`, pinned; false when the cache found the table changed.
    bool GetBlock(TDataCursor* cursor, int32_t number, TBlock*& block);
    // A cleared block taken from the free list, or appended; pinned.
    TBlock* AllocateBlock(TDataCursor* cursor);
    // Puts the block at the head of the free list; its other header fields stay.
    void FreeBlock(TBlock& block);
    // Reads the value whose first block and stamp the buffer holds, then
    // decompresses it at its field's level. False when a block read was refused
    // or a block carries another stamp: the value was rewritten since its record
    // was read. 8711 when the chain ends before the value's size.
    bool ReadChain(TDataCursor* cursor, TBlobBuffer& buffer);
    // Compresses the buffer's value at its field's level and writes it as the
    // buffer's chain, reusing the old chain's blocks, appending or taking free
    // ones as needed and freeing what is left over; every block gets the
    // buffer's stamp. The buffer's first block is set; it is no longer modified.
    // An empty value has no blocks: its chain is freed and its first block is 0.
    void WriteChain(TDataCursor* cursor, TBlobBuffer& buffer);
    // Frees the whole chain of a value that became empty; first block := 0.
    void FreeChain(TDataCursor* cursor, TBlobBuffer& buffer);
    // Sets the buffer's chain aside, walked but untouched, to be freed by
    // `ReleaseRetiredChains`; first block := 0, so that the value's next write
    // takes new blocks. 8963 for a broken or looping chain.
    void RetireChain(TDataCursor* cursor, TBlobBuffer& buffer);
    // Frees the chains retired since the last release. A replaced or emptied
    // value keeps its blocks untouched until the record that named them is
    // written: a writer killed in between leaves blocks nothing names, never a
    // record whose value was overwritten or freed. True when any was freed.
    // Inside a transaction nothing is freed: the records reach the file only
    // with the commit, which releases the chains after it has written them
    // (until then no value can take their blocks).
    bool ReleaseRetiredChains(TDataCursor* cursor);
    // Chains retired and not yet freed.
    size_t RetiredCount() const { return Retired.size(); }
    // Forgets, unfreed, the chains retired after the first `keep`: a post that
    // failed before its record was written, or a rolled back transaction,
    // leaves them named by the records.
    void ForgetRetiredChains(size_t keep = 0) {
        if (keep < Retired.size()) Retired.resize(keep);
    }
    // Walks the free list from its head over blocks 1..`blocks`: false at a
    // link outside them or back to a block passed; `passed` receives the blocks.
    bool WalkFreeList(TDataCursor* cursor, int32_t blocks, std::unordered_set<int32_t>& passed);
    // Frees the chain from `number` to its end, stamping its blocks with `stamp`.
    void FreeChainFrom(TDataCursor* cursor, int32_t number, int32_t stamp, int32_t readAhead);

    TTableFileOwner& Owner() const { return *TableOwner; }

private:
    void SetHeaderModified();
    // The checks of VerifyHeader and VerifyAndRepair: raise at the first
    // fault, log each, or mend and log each.
    enum class CheckMode { Raise, Verify, Repair };
    bool CheckHeader(TDataCursor* cursor, CheckMode mode);
    // A block that a write or free must be able to get: a refusal is corruption.
    TBlock* RequireBlock(TDataCursor* cursor, int32_t number);
    // 8963 unless `number` names a block of the file.
    void CheckLink(int32_t number);
    // Walks the free list from its head: a link outside the file or to a block
    // already passed is 8963. The blocks passed become the free blocks known.
    void CheckFreeList(TDataCursor* cursor);

    void ChangeFreeHead(int32_t number);
    int32_t BlocksFor(int64_t bytes);
    // The blocks of the chain from `number` to its end; a link outside the file
    // or back into the chain is 8963.
    std::vector<int32_t> ChainFrom(TDataCursor* cursor, int32_t number, int32_t readAhead);

    TTableFileOwner* const TableOwner;
    TBlobFileHeader Values;     // the header as last read or changed
    bool Modified = false;      // the header differs from the file
    // The free list as walked since the header was last read, plus the blocks
    // freed and less the blocks taken since; only a block in it may be taken.
    std::unordered_set<int32_t> KnownFree;
    bool FreeListChecked = false;
    int32_t NotedReadAhead = 1; // blocks the reader noted for its next read
    // First blocks and stamps of the chains retired and not yet freed.
    struct TRetiredChain {
        int32_t FirstBlock;
        int32_t Stamp;      // the value's new stamp, which the freed blocks take
        int32_t ReadAhead;  // the blocks the value's size calls for
    };
    std::vector<TRetiredChain> Retired;
};

// One walk along the chain of a stored value, with the checks that every
// reader of a chain makes. A value's read and a verify both walk with it, so
// that a chain a read refuses is one a verify reports. The walk stands on one
// block at a time and keeps the first block pinned as well; it counts the bytes
// the blocks behind it hold. Every block but the last must hold exactly what
// the value's size leaves for it, up to a block's data size; the last must hold
// the rest.
class TChainWalk {
public:
    enum TFinding : uint8_t {
        cwSound,
        cwOutside,     // the first block or a next link names no block the walk may pass
        cwForeign,     // the block carries another value's stamp: the value was rewritten
        cwBadSize,     // the first block's stored size is not above 0
        cwShortBlock,  // a block with a next link holds less than the size leaves for it
        cwLongBlock,   // ... or more
        cwLoop,        // a next link comes back to a block of the chain
        cwShortChain,  // the chain ends before the size
        cwLongChain,   // the last block holds more than the size leaves for it
        cwChanged,     // the cache found the table changed by another program
    };

    // `blocks`: the blocks a link may name; `anyStamp`: blocks of another
    // stamp are walked (a verify that adopts stamps).
    TChainWalk(TBlobFile& file, TDataCursor* cursor, int32_t stamp, int32_t blocks, bool anyStamp = false);
    ~TChainWalk();
    TChainWalk(const TChainWalk&) = delete;
    TChainWalk& operator=(const TChainWalk&) = delete;

    // Reads the first block: cwOutside, cwChanged, cwForeign, cwBadSize.
    TFinding Start(int32_t first);
    // The block the walk stands on has no next link.
    bool AtLast() const { return Current->GetNextBlock() == 0; }
    // Checks the block the walk stands on and moves to the next one: cwShortBlock,
    // cwLongBlock, cwOutside, cwLoop, cwChanged, cwForeign. On a finding the
    // walk stays where it was.
    TFinding Step();
    // At the last block: what the chain holds against the size.
    TFinding Finish() const;
    // The stored size fits the blocks the walk may pass.
    bool SizeFitsBlocks() const;

    TBlock& FirstBlock() const { return *First; }
    TBlock& Block() const { return *Current; }
    int32_t BlockNumber() const { return Number; }
    int64_t Size() const { return Total; }
    // Bytes of the blocks behind the one the walk stands on.
    int64_t Counted() const { return Behind; }
    // What the size leaves for the block the walk stands on.
    int32_t Expected() const;

private:
    // Block `number` read with `readAhead`; false when the table changed.
    bool Read(int32_t number, int32_t readAhead, TBlock*& block);
    void Let(TBlock* block);

    TBlobFile& File;
    TDataCursor* const Cursor;
    const int32_t Stamp;
    const int32_t Blocks;
    const bool AnyStamp;
    const int32_t DataSize;
    TBlock* First = nullptr;
    TBlock* Current = nullptr;
    int32_t Number = 0;
    int64_t Total = 0;
    int64_t Behind = 0;
    std::unordered_set<int32_t> Passed;
};

}  // namespace varnok4
