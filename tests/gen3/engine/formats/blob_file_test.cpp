// The BLOB file: header and blocks at their offsets, block data limits, the
// free list in chain order, broken chains, the block cache and the bounds of open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_file_fixture.h"
#include "gen3/engine/formats/blob_file.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {
namespace {

using testing::ErrorOf;
using testing::TempFolder;

// Checks the block layer of a BLOB file both through its objects and through the raw bytes on
// disk, with a fake table owner supplying settings, encryption and transaction state. Helpers
// append blocks, link them into chains and patch the file from outside. A block got or newly taken
// stays pinned until it is released, so each helper pairs the two calls. Tests flush blocks and
// header before they look at the bytes, and close the file before patching it, because an open
// object works from its cache and its own copy of the header.
class Gen3BlobFile : public ::testing::Test {
public:
    void SetUp() override { CreateFileList(); }
    void TearDown() override { FreeFileList(); }

    std::unique_ptr<TBlobFile> NewFile(int32_t blockSize = 512) {
        auto file = std::make_unique<TBlobFile>(Owner);
        file->SetFileName(Name);
        file->SetBlockSize(blockSize);
        file->CreateFile();
        // The header fills a whole block at once, so the file is 512 bytes long before any data
        // block exists and block n starts at n * 512.
        file->WriteHeader(true);
        return file;
    }
    std::unique_ptr<TBlobFile> OpenFile(int32_t blockSize = 512) {
        auto file = std::make_unique<TBlobFile>(Owner);
        file->SetFileName(Name);
        file->SetBlockSize(blockSize);
        file->Open();
        return file;
    }
    // Appends `count` blocks, each holding "B<number>" and the BLOB id.
    static void Append(TBlobFile& file, int32_t count, int32_t id) {
        for (int32_t i = 0; i < count; ++i) {
            TBlock* block = nullptr;
            ASSERT_TRUE(file.NewBlock(nullptr, block));
            // The file chooses the number, from the free list first and then from its end, so the
            // text is built from the block and not from the loop counter.
            const std::string text = "B" + std::to_string(block->Number);
            block->WriteData(0, int32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
            block->SetBlobId(id);
            file.ReleaseBlock(block);
        }
    }
    // Links the blocks into one chain of the id.
    static void Chain(TBlobFile& file, const std::vector<int32_t>& blocks, int32_t id, int32_t totalSize) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            TBlock* block = Get(file, blocks[i]);
            block->SetBlobId(id);
            block->SetPriorBlock(i == 0 ? 0 : blocks[i - 1]);
            block->SetNextBlock(i + 1 < blocks.size() ? blocks[i + 1] : 0);
            // Only the first block carries the total size; the others hold 0. For {4, 5, 6} block
            // 5 gets prior 4 and next 6, while the outer links of 4 and 6 are 0.
            block->SetBlobSize(i == 0 ? totalSize : 0);
            file.ReleaseBlock(block);
        }
    }
    static TBlock* Get(TBlobFile& file, int32_t number, int32_t count = 1, bool readAhead = false) {
        TBlock* block = nullptr;
        // ASSERT_TRUE needs a function returning void, so a failure is only recorded here and the
        // returned pointer may then be null.
        EXPECT_TRUE(file.GetBlock(nullptr, number, block, count, readAhead));
        return block;
    }
    // Runs `change` on block n and gives the block back.
    template <class Change>
    static void With(TBlobFile& file, int32_t number, Change change) {
        TBlock* block = Get(file, number);
        change(*block);
        file.ReleaseBlock(block);
    }
    static int32_t NextOf(TBlobFile& file, int32_t number) {
        // Starts at -1 because 0 is a real answer, the end of a chain.
        int32_t next = -1;
        With(file, number, [&](TBlock& block) { next = block.NextBlock(); });
        return next;
    }
    static void Save(TBlobFile& file) {
        // The first free and next block numbers live in the header, which flushing the blocks does
        // not cover, so both writes are needed.
        file.FlushBlocks();
        file.WriteHeader(false);
    }
    std::string Bytes() const { return Folder.Get("CUSTOMER.BLB"); }
    static int32_t Int32At(const std::string& bytes, size_t offset) {
        return GetInt32(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
    }
    // Always replaces four bytes, even where the field is shorter, so the neighbouring bytes
    // change too.
    void Patch(size_t offset, int32_t value) {
        std::string contents = Bytes();
        uint8_t raw[4];
        PutInt32(raw, value);
        contents.replace(offset, 4, reinterpret_cast<char*>(raw), 4);
        Folder.Put("CUSTOMER.BLB", contents);
    }
    int32_t FirstFree() const { return Int32At(Bytes(), 9); }

    TempFolder Folder;
    // Built from Folder, which must therefore stay declared before it.
    std::string Name = Folder.Name("CUSTOMER.BLB");
    testing::TFakeTableOwner Owner;
};

TEST_F(Gen3BlobFile, HeaderAndBlocksLieAtTheirOffsets) {
    auto file = NewFile();
    std::string bytes = Bytes();
    ASSERT_EQ(bytes.size(), 512u);
    EXPECT_EQ(Int32At(bytes, 0), 1);   // change counter
    EXPECT_EQ(bytes[8], 5);            // version
    EXPECT_EQ(Int32At(bytes, 9), 0);   // no free block
    EXPECT_EQ(Int32At(bytes, 13), 1);  // next block

    TBlock* block = nullptr;
    ASSERT_TRUE(file->NewBlock(nullptr, block));
    EXPECT_EQ(block->Number, 1u);
    // A block loses 18 bytes to its own header, 4 + 4 + 2 + 4 + 4 for the fields checked below,
    // and 512 - 18 leaves 494.
    EXPECT_EQ(file->GetBlockDataSize(), 494);
    const std::vector<uint8_t> value(494, 'v');  // exactly fills one block
    EXPECT_EQ(block->WriteData(0, 494, value.data()), 494);
    block->SetBlobId(77);
    block->SetBlobSize(494);
    file->ReleaseBlock(block);
    Save(*file);
    bytes = Bytes();
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(Int32At(bytes, 512 + 0), 0);             // prior
    EXPECT_EQ(Int32At(bytes, 512 + 4), 0);             // next
    // The low byte comes first. 494 is 0xEE and 0x01, and without the cast a signed char would
    // turn 0xEE into a negative number.
    EXPECT_EQ(uint8_t(bytes[520]) | uint8_t(bytes[521]) << 8, 494);  // used bytes
    EXPECT_EQ(Int32At(bytes, 512 + 10), 77);           // BLOB id
    EXPECT_EQ(Int32At(bytes, 512 + 14), 494);          // total size
    EXPECT_EQ(bytes.substr(530, 494), std::string(494, 'v'));
    EXPECT_EQ(Int32At(bytes, 13), 2);
    file->VerifyHeader();

    // Reading back through another file object (a created file is the creator's alone).
    file.reset();
    auto other = OpenFile();
    TBlock* read = Get(*other, 1);
    std::vector<uint8_t> out(494);
    EXPECT_EQ(read->ReadData(490, 494, out.data()), 4);  // at most the used bytes from the offset
    EXPECT_EQ(read->ReadData(0, 494, out.data()), 494);
    EXPECT_EQ(out, value);
}

TEST_F(Gen3BlobFile, ABlockHoldsAtMostItsDataArea) {
    auto file = NewFile();
    TBlock* block = nullptr;
    ASSERT_TRUE(file->NewBlock(nullptr, block));
    std::vector<uint8_t> bytes(600);
    EXPECT_EQ(ErrorOf([&] { block->WriteData(0, 495, bytes.data()); }), VARNOK_INVALIDBLOBLEN);
    EXPECT_EQ(ErrorOf([&] { block->ReadData(0, 495, bytes.data()); }), VARNOK_INVALIDBLOBLEN);
    // Nor does an offset carry a write past it.
    EXPECT_EQ(ErrorOf([&] { block->WriteData(400, 100, bytes.data()); }), VARNOK_INVALIDBLOBLEN);
    // 394 + 100 ends exactly at the limit of 494. The used bytes count up to the end of the write,
    // including the part before the offset that was never written.
    EXPECT_EQ(block->WriteData(394, 100, bytes.data()), 100);
    EXPECT_EQ(block->UsedBytes(), 494);
}

TEST_F(Gen3BlobFile, FreedChainsJoinTheFreeListInChainOrder) {
    auto file = NewFile();
    Append(*file, 7, 1);
    Chain(*file, {4, 5, 6}, 9, 3 * 494);
    TBlock* two = Get(*file, 2);
    file->FreeBlock(two);  // the list: 2
    file->ReleaseBlock(two);
    int32_t first = 4;
    // The chain is walked from its first block and each block goes to the head of the list: 4
    // links to 2, then 5 to 4, then 6 to 5. The list then reads 6, 5, 4, 2.
    ASSERT_TRUE(file->FreeChain(nullptr, first, false, 1, 9));
    EXPECT_EQ(first, 0);
    Save(*file);
    EXPECT_EQ(FirstFree(), 6);
    EXPECT_EQ(NextOf(*file, 6), 5);
    EXPECT_EQ(NextOf(*file, 5), 4);
    EXPECT_EQ(NextOf(*file, 4), 2);
    EXPECT_EQ(NextOf(*file, 2), 0);
    std::vector<uint32_t> taken;
    for (int i = 0; i < 5; ++i) {
        TBlock* block = nullptr;
        ASSERT_TRUE(file->NewBlock(nullptr, block));
        EXPECT_EQ(block->BlobId(), 0);  // a new link starts clear
        taken.push_back(block->Number);
        file->ReleaseBlock(block);
    }
    // The fifth block finds the free list empty and extends the file, which had seven blocks, with
    // number 8.
    EXPECT_EQ(taken, (std::vector<uint32_t>{6, 5, 4, 2, 8}));
    // A first block of 0 is an empty chain, and freeing it succeeds without touching the file.
    int32_t none = 0;
    EXPECT_TRUE(file->FreeChain(nullptr, none, false, 1, 9));
}

TEST_F(Gen3BlobFile, BrokenChainsFailWithoutHarm) {
    struct TCase {
        const char* What;
        std::vector<int32_t> Chain;
        int32_t LastLink;  // the last block's next link (0: the chain ends)
        int32_t ForeignId;  // the id of the chain's second block
        // Makes FreeChain take over a block with a foreign id and stamp it with the chain's own
        // id, where it would otherwise raise.
        bool Restamp;
        uint16_t Expected;
    };
    const TCase cases[] = {
        {"a foreign id", {2, 3, 4}, 0, 5, false, VARNOK_MEMOCORRUPT},
        {"a foreign id, restamped", {2, 3, 4}, 0, 5, true, 0},
        {"a link past the file", {2, 3}, 40, 9, false, VARNOK_MEMOCORRUPT},
        {"a loop", {2, 3, 4}, 2, 9, false, VARNOK_MEMOCORRUPT},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        auto file = NewFile();
        Append(*file, 5, 1);
        Chain(*file, c.Chain, 9, int32_t(c.Chain.size()) * 494);
        // Damages the chain only after it was linked correctly. Cases whose foreign id is 9 write
        // the chain's own id back, so only their last link is wrong.
        With(*file, c.Chain[1], [&](TBlock& block) { block.SetBlobId(c.ForeignId); });
        With(*file, c.Chain.back(), [&](TBlock& block) { block.SetNextBlock(c.LastLink); });
        int32_t first = c.Chain[0];
        EXPECT_EQ(ErrorOf([&] { file->FreeChain(nullptr, first, c.Restamp, 1, 9); }), c.Expected);
        // The caller's first block is cleared only on success; after an error it still names the
        // chain.
        EXPECT_EQ(first, c.Expected == 0 ? 0 : c.Chain[0]);
        // Every block got is given back, whatever happened.
        for (int32_t n = 1; n <= 5; ++n) With(*file, n, [&](TBlock& block) { EXPECT_EQ(block.Pins, 1) << n; });
        if (c.Expected == 0) With(*file, c.Chain[1], [](TBlock& block) { EXPECT_EQ(block.BlobId(), 9); });
    }

    // A first block of a value too large for the file, and a block pinned elsewhere.
    auto file = NewFile();
    Append(*file, 3, 1);
    // The size claims 100 full blocks in a file of 3, which must be refused before the links are
    // trusted.
    Chain(*file, {1, 2, 3}, 9, 100 * 494);
    int32_t first = 1;
    EXPECT_EQ(ErrorOf([&] { file->FreeChain(nullptr, first, false, 1, 9); }), VARNOK_MEMOCORRUPT);
    Chain(*file, {1, 2, 3}, 9, 3 * 494);
    // A second pin on the middle block stands for another user of it; the chain cannot be freed
    // while that pin lasts.
    TBlock* held = Get(*file, 2);
    EXPECT_EQ(ErrorOf([&] { file->FreeChain(nullptr, first, false, 1, 9); }), VARNOK_MEMOCORRUPT);
    file->ReleaseBlock(held);
    EXPECT_EQ(first, 1);
}

TEST_F(Gen3BlobFile, TheCacheReadsAheadForwardsAndGrowsBy32) {
    {
        // The scope ends the writer before the file is opened again, since a created file is open
        // to its creator alone.
        auto writer = NewFile();
        Append(*writer, 10, 1);
        Save(*writer);
    }
    auto file = OpenFile();
    EXPECT_EQ(file->BlocksPerRead(), 32);
    file->ReleaseBlock(Get(*file, 2, 3, true));
    EXPECT_EQ(file->BlockCache().Count(), 3);  // 2, 3, 4
    // Thirty blocks are asked for, but the file ends at 10, so only 9 and 10 join the three
    // already cached.
    file->ReleaseBlock(Get(*file, 9, 30, true));
    EXPECT_EQ(file->BlockCache().Count(), 5);  // 9 and 10: never past the last block
    EXPECT_EQ(Owner.RefreshCalls, 2);

    Owner.Settings.MaxBlobBufferSize = 2 * 512;
    // The buffer size has to be set before this open, which fixes the capacity: 1024 bytes of 512
    // each make 2 blocks. The earlier file object is released only after the new one has opened.
    file = OpenFile();
    EXPECT_EQ(file->BlockCache().Capacity(), 2);
    Owner.Transaction = true;
    for (int32_t n = 1; n <= 3; ++n) {
        TBlock* block = Get(*file, n);
        block->SetBlobId(100 + n);
        file->ReleaseBlock(block);
    }
    // Inside a transaction the changed blocks stay in the cache, so the third one finds no room
    // among the 2 and the capacity grows by 32 to 34.
    EXPECT_EQ(file->BlockCache().Capacity(), 2 + 32);
    Owner.Transaction = false;
    Owner.WrittenMarks = 0;
    EXPECT_TRUE(file->FlushBlocks());
    EXPECT_EQ(Owner.WrittenMarks, 1);  // one run: 1-3
    // Block 3 starts at 1536, and its id lies 10 bytes further on; 103 is 100 plus the block
    // number.
    EXPECT_EQ(Int32At(Bytes(), 512 + 2 * 512 + 10), 103);
}

TEST_F(Gen3BlobFile, EncryptedTablesScrambleTheHeaderAndEachBlock) {
    Owner.Encrypted = true;
    {
        auto file = NewFile();
        Append(*file, 2, 5);
        Save(*file);
    }
    const std::string bytes = Bytes();
    EXPECT_NE(bytes[8], 5);
    EXPECT_EQ(bytes.find("B2"), std::string::npos);
    auto file = OpenFile();
    file->VerifyHeader();
    EXPECT_EQ(file->GetBlockFileCount(), 2);
    TBlock* block = Get(*file, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->Data()), 2), "B2");
    EXPECT_EQ(block->BlobId(), 5);
    // The header and the data are two runs: scrambling them as one reads otherwise.
    std::vector<uint8_t> image(bytes.begin() + 512 + 512, bytes.begin() + 512 + 1024);
    // Unscrambles the whole image of block 2 in one run. The data starts a run of its own at byte
    // 18, so this only goes wrong from there on, which is where the next check looks.
    varnok4::UnscrambleBuffer(image.data(), image.size(), DataScrambleSeeds.A, DataScrambleSeeds.B);
    EXPECT_NE(std::string(reinterpret_cast<char*>(image.data()) + 18, 2), "B2");
}

TEST_F(Gen3BlobFile, WhatTheFileSaysIsBoundedBeforeUse) {
    {
        auto writer = NewFile();
        Append(*writer, 3, 1);
        Save(*writer);
    }
    for (const int32_t size : {10, 63, 70000}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(ErrorOf([&] { OpenFile(size); }), VARNOK_HEADERCORRUPT);
    }
    auto file = OpenFile();
    TBlock* block = nullptr;
    // Number 0 is the place of the header and never a data block; 9 lies past the last block, 3.
    EXPECT_EQ(ErrorOf([&] { file->GetBlock(nullptr, 0, block, 1, false); }), VARNOK_MEMOCORRUPT);
    EXPECT_EQ(ErrorOf([&] { file->GetBlock(nullptr, 9, block, 1, false); }), VARNOK_MEMOCORRUPT);
    file.reset();

    // Used bytes beyond the data area: refused, and the block is not left cached.
    Patch(512 + 512 + 8, 600);
    file = OpenFile();
    EXPECT_EQ(ErrorOf([&] { file->GetBlock(nullptr, 2, block, 1, false); }), VARNOK_MEMOCORRUPT);
    EXPECT_EQ(ErrorOf([&] { file->GetBlock(nullptr, 2, block, 1, false); }), VARNOK_MEMOCORRUPT);
    file.reset();

    // A free list that loops on itself, or leaves the file.
    for (const int32_t link : {2, 50}) {
        SCOPED_TRACE(link);
        Patch(9, 2);
        Patch(512 + 512 + 4, link);
        // Puts the used bytes back in range, so that the bad link and not the earlier 600 raises
        // the error.
        Patch(512 + 512 + 8, 0);
        file = OpenFile();
        EXPECT_EQ(ErrorOf([&] { file->NewBlock(nullptr, block); }), VARNOK_MEMOCORRUPT);
        file.reset();
    }

    struct THeader {
        const char* What;
        size_t Offset;
        int32_t Value;
        uint16_t Expected;
    };
    // Each case is undone before the next one, so only one field is wrong at a time. The file has
    // 3 blocks, which makes 4 the lowest first free block outside it. The version is a single byte
    // at 8, so its patch also sets the next three bytes, part of the first free block, to 0.
    for (const THeader& c : {THeader{"a first free block past the file", 9, 4, VARNOK_HEADERCORRUPT},
                             THeader{"a negative next block", 13, -5, VARNOK_HEADERCORRUPT},
                             THeader{"another version", 8, 4, VARNOK_OLDVERSION}}) {
        SCOPED_TRACE(c.What);
        const std::string saved = Bytes();
        Patch(c.Offset, c.Value);
        EXPECT_EQ(ErrorOf([&] { OpenFile(); }), c.Expected);
        Folder.Put("CUSTOMER.BLB", saved);
    }

    // The largest BLOB file takes no further block.
    Patch(9, 0);
    // The open accepts this number although the file is far shorter. Block 7812500 would start at
    // 7812500 * 512 = 4000000000 bytes, and asking for it reports a full table, not a corrupt one.
    Patch(13, 7812500);
    file = OpenFile();
    EXPECT_EQ(ErrorOf([&] { file->GetBlock(nullptr, 7812500, block, 1, false); }), VARNOK_TABLEFULL);
}

TEST_F(Gen3BlobFile, WritersExcludeReaders) {
    // The returned object is dropped at once, which closes the new file so that two others can
    // share it.
    NewFile();
    auto file = OpenFile();
    auto other = OpenFile();
    int32_t slot = 0, second = 0;
    ASSERT_TRUE(other->ReadLock(slot));
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, 65535);
    ASSERT_TRUE(file->ReadLock(second));  // readers share
    EXPECT_NE(slot, second);
    // The writer range covers every reader slot.
    EXPECT_FALSE(file->LockRange(true, WriterRangeOffset, WriterRangeLength));
    EXPECT_TRUE(other->ReadUnlock(slot));
    EXPECT_TRUE(file->ReadUnlock(second));
    EXPECT_TRUE(file->WriteLock());
    // The first and the last reader slot are both tried, because the writer's range has to reach
    // each end.
    EXPECT_FALSE(other->LockRange(true, ReaderSlotOffset(1), 1));
    EXPECT_FALSE(other->LockRange(true, ReaderSlotOffset(65535), 1));
    EXPECT_TRUE(file->WriteUnlock());
}

}  // namespace
}  // namespace varnok3
