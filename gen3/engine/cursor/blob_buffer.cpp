// A BLOB value's working copy: loading it from its block chain, writing it back
// over the same chain, and freeing the chain.
#include "gen3/engine/cursor/blob_buffer.h"

#include <algorithm>
#include <cstring>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/blob_file.h"
#include "gen3/support/engine_error_codes.h"

namespace varnok3 {

namespace {

// One block of the BLOB file, pinned while held.
class TBlockHold {
public:
    explicit TBlockHold(TDataCursor& cursor) : Cursor(cursor) {}
    ~TBlockHold() { Release(); }
    TBlockHold(const TBlockHold&) = delete;
    TBlockHold& operator=(const TBlockHold&) = delete;
    // For a read to fill in. The hold must be empty at that point, because a block already in it
    // would be overwritten without being released.
    TBlock*& Slot() { return Held; }
    TBlock* operator->() const { return Held; }
    TBlock* Get() const { return Held; }
    void Release() {
        if (Held) Cursor.ReleaseBlobBlock(Held);
        Held = nullptr;
    }
    // Hands the block on; the hold no longer releases it.
    TBlock* Take() {
        TBlock* block = Held;
        Held = nullptr;
        return block;
    }
    void Replace(TBlock* block) {
        Release();
        Held = block;
    }

private:
    TDataCursor& Cursor;
    TBlock* Held = nullptr;
};

}  // namespace

void TBlobBuffer::SetSize(int32_t n) {
    const size_t size = size_t(std::max(n, 0));
    if (size == Value.size()) return;
    Modified = true;
    Value.resize(size, 0);
    if (size == 0) Value.shrink_to_fit();
}

// Copies the chain block by block into Value. With 500 data bytes to a block, a value of 1200
// bytes is read as 500, 500 and 200. When a read finds the table changed, the whole load starts
// again from the first block.
void TBlobBuffer::LoadValue() {
    if (Cursor.IsRemote()) {
        Cursor.ReadRemoteBlobValue(*this);
        return;
    }
    if (FirstBlock == 0) return;
    const int32_t dataSize = Cursor.GetBlobFileDataSize();
    for (;;) {
        // Asked for again on each attempt, because a changed table may have another number of
        // blocks.
        const int32_t blockCount = Cursor.GetBlobFileBlockCount();
        if (FirstBlock < 1 || FirstBlock > blockCount) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        TBlockHold block(Cursor);
        if (!Cursor.ReadBlobBlock(FirstBlock, block.Slot())) continue;  // the table changed: again
        if (block->BlobId() != BlobId) Cursor.RaiseError(VARNOK_KEYORRECDELETED);
        // The length comes from the file: it must fit in the blocks the file holds.
        const int32_t total = block->BlobSize();
        if (total < 0 || Cursor.BlobBlocksFor(total) > blockCount) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        Value.assign(size_t(total), 0);
        int32_t read = 0;
        bool changed = false;
        while (read < total) {
            if (block->BlobId() != BlobId) Cursor.RaiseError(VARNOK_KEYORRECDELETED);
            // The block in hand stays pinned while the next one is read, so a block that names
            // itself as its successor comes back with a second pin.
            if (block->Pins > 1) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
            const int32_t wanted = std::min(dataSize, total - read);
            const int32_t got = block->ReadData(0, wanted, Value.data() + read);
            read += got;
            const int32_t next = block->NextBlock();
            if (got < wanted || read == total || next == 0) break;
            if (next < 1 || next > blockCount) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
            TBlock* following = nullptr;
            if (!Cursor.ReadBlobBlock(next, following, Cursor.BlobBlocksFor(total - read), true)) {
                changed = true;
                break;
            }
            block.Replace(following);
        }
        // The bytes read so far may belong to the old value. The next attempt assigns Value anew.
        if (changed) continue;
        Modified = false;
        if (read < total) Cursor.RaiseError(VARNOK_ENDOFBLOB);
        return;
    }
}

// Writes over the existing chain as far as it reaches, then appends new blocks, and frees what the
// old chain has left. With 500 data bytes to a block, 1200 bytes over a chain of two blocks reuse
// both and add a third.
void TBlobBuffer::SaveValue() {
    if (Cursor.IsRemote()) {
        Cursor.WriteRemoteBlobValue(*this, true);
        Modified = false;
        return;
    }
    const int32_t length = GetSize();
    if (length == 0) return;
    const int32_t dataSize = Cursor.GetBlobFileDataSize();
    TBlockHold block(Cursor);
    int32_t oldSize = 0;
    if (FirstBlock != 0) {
        if (FirstBlock < 1 || FirstBlock > Cursor.GetBlobFileBlockCount()) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        if (!Cursor.ReadBlobBlock(FirstBlock, block.Slot(), Cursor.BlobBlocksFor(length), true))
            Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        // The old length only serves to estimate how many old blocks are left; a negative one
        // counts as 0.
        oldSize = std::max(block->BlobSize(), 0);
    } else {
        if (!Cursor.NewBlockBuffer(block.Slot())) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        FirstBlock = int32_t(block->Number);
    }
    block->SetPriorBlock(0);
    block->SetBlobId(BlobId);
    block->SetBlobSize(length);

    int32_t written = 0;
    for (;;) {
        const int32_t wanted = std::min(dataSize, length - written);
        const int32_t put = block->WriteData(0, wanted, Value.data() + written);
        written += put;
        // Leaves the loop with the last block still held, since the handling of the old chain's
        // rest needs its next link.
        if (put < wanted || written == length) break;
        const int32_t next = block->NextBlock();
        TBlock* following = nullptr;
        if (next != 0) {
            if (next < 1 || next > Cursor.GetBlobFileBlockCount()) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
            // The old length can be used up while the chain still has a next block: 1000 old bytes
            // less 1000 written gives no blocks. At least one is asked for.
            if (!Cursor.ReadBlobBlock(next, following, std::max(Cursor.BlobBlocksFor(int64_t(oldSize) - written), 1),
                                      true))
                Cursor.RaiseError(VARNOK_MEMOCORRUPT);
            // A chain that leads back to the block in hand is broken.
            if (following->Pins > 1) {
                // No hold owns this block yet, so it is released by hand before the error leaves.
                Cursor.ReleaseBlobBlock(following);
                Cursor.RaiseError(VARNOK_MEMOCORRUPT);
            }
        } else if (!Cursor.NewBlockBuffer(following)) {
            Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        }
        // Both directions are linked while the two blocks are pinned, because Replace releases the
        // earlier one. The value's length stands in the first block and the later ones carry 0.
        block->SetNextBlock(int32_t(following->Number));
        following->SetPriorBlock(int32_t(block->Number));
        following->SetBlobId(BlobId);
        following->SetBlobSize(0);
        block.Replace(following);
    }
    // A short write is raised before the old chain's rest is touched.
    if (written != length) Cursor.RaiseError(VARNOK_ENDOFBLOB);

    // What is left of a longer old chain goes to the free list.
    const int32_t rest = block->NextBlock();
    if (rest != 0) {
        if (rest < 1 || rest > Cursor.GetBlobFileBlockCount()) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        TBlock* tail = nullptr;
        const int32_t count = std::max(Cursor.BlobBlocksFor(int64_t(oldSize) - written), 1);
        if (!Cursor.ReadBlobBlock(rest, tail, count, true)) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        if (tail->Pins > 1) {
            Cursor.ReleaseBlobBlock(tail);
            Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        }
        // The rest becomes a chain of its own, so its first block must no longer point back into
        // the value.
        tail->SetPriorBlock(0);
        // The walk releases the block it starts from.
        if (!Cursor.FreeBlobBlockChain(tail, true, RecordNumber, BlobId, count)) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
        // The link is cut after the free has succeeded. The last block is still held here, which
        // makes the change possible.
        block->SetNextBlock(0);
    }
    Modified = false;
}

void TBlobBuffer::FreeValue() {
    if (Cursor.IsRemote()) {
        Cursor.WriteRemoteBlobValue(*this, false);
        return;
    }
    if (FirstBlock == 0) return;
    if (!Cursor.FreeBlobBlocks(FirstBlock, BlobId, true, RecordNumber)) Cursor.RaiseError(VARNOK_MEMOCORRUPT);
    // Cleared after the chain is freed. If the free raises, the buffer still names its chain.
    FirstBlock = 0;
}

}  // namespace varnok3
