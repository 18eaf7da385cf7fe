/*
 * Drives a table's BLOB file through its own calls and checks the bytes it leaves behind. A value
 * is cut into a chain of fixed-size blocks that carry a stamp, and blocks given up go on a free
 * list headed in the file's header. The fixture's helpers store a value, load it by first block
 * and stamp, damage a cached block or patch the stored bytes, and the tests compare the result
 * with exact block numbers, list orders and error codes. Block numbers in the expectations follow
 * from the order of the stores, so moving one store shifts the numbers after it. Bytes patched
 * behind the cache count only once the cached copy is dropped or the file is opened again.
 */
#include "gen4/engine/formats/blob_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/table_file_test_support.h"

using namespace varnok4;
using varnok4_test::ExpectEngineError;
using varnok4_test::FakeTable;
using varnok4_test::FileBytes;
using varnok4_test::InstalledEngine;
using varnok4_test::LayOut;
using varnok4_test::MakeField;
using varnok4_test::PutFileBytes;
using varnok4_test::TempFolder;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t B = 64;           // block size of the test tables
// A block starts with an 18-byte header, so a 64-byte block leaves 46 bytes for data; sizes
// written as multiples of D fill whole blocks.
constexpr int32_t D = B - 18;       // data bytes per block

// Bytes that rise by 7 and wrap at 256. Data of the next block in a value starts 46 * 7 = 322,
// that is 66 modulo 256, higher than the one before, so blocks swapped or repeated in a chain show
// up in a comparison. Another seed makes another value of the same length.
Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

class BlobFileTest : public ::testing::Test {
public:
    BlobFileTest() { Installed.Engine.Activate("varnok.lck"); }

    // Makes the data file first, because the BLOB file takes its block size and its encryption
    // from the data file's header. Both headers are written with force, so the files are complete
    // before the first value is stored.
    void Create(bool inMemory, int32_t blockSize = B, bool encrypted = false) {
        Table->Name(inMemory ? "Parts" : Folder.Path("Parts"), inMemory);
        Table->Data.CreateFile();
        Table->PasswordDigest = TMD5Digest{9};
        Table->Data.SetHeaderInfo(0, 0, 0, encrypted, Table->PasswordDigest, "", 4096, blockSize, 0);
        Table->Data.SetFieldDescriptors(LayOut({MakeField(1, "Photo", dtBlob)}));
        Table->Data.WriteHeader(true);
        Table->Data.WriteFieldDescriptors();
        Table->Blobs.CreateFile();
        Table->Blobs.WriteHeader(true);
    }

    // Writes `value` as a new chain (or over `over`'s chain) with a fresh stamp.
    std::unique_ptr<TBlobBuffer> Store(const Bytes& value, TBlobBuffer* over = nullptr, uint8_t level = 0) {
        // The value goes into a new buffer and `over` lends only its first block. `over` therefore
        // keeps its old stamp, which lets a test ask afterwards whether the old value can still be
        // read.
        auto buffer = std::make_unique<TBlobBuffer>(nullptr);
        buffer->Field.SetCompressionLevel(level);
        if (over != nullptr) buffer->FirstBlock = over->FirstBlock;
        // Each store takes a new stamp, also when it reuses a chain; that is what makes a read
        // with the former stamp fail.
        buffer->BlobStamp = Table->Data.NextBlobStamp();
        buffer->Data = value;
        buffer->Modified = true;
        Table->Blobs.WriteChain(nullptr, *buffer);
        return buffer;
    }

    // Reads the chain a record would name; nullopt when a change was seen.
    std::optional<Bytes> Load(int32_t first, int32_t stamp, uint8_t level = 0) {
        TBlobBuffer buffer(nullptr);
        buffer.Field.SetCompressionLevel(level);
        buffer.FirstBlock = first;
        buffer.BlobStamp = stamp;
        // Two different outcomes: a stamp that does not match returns false and becomes nullopt,
        // while a broken chain raises an engine error that passes through to the caller.
        if (!Table->Blobs.ReadChain(nullptr, buffer)) return std::nullopt;
        EXPECT_FALSE(buffer.Modified);
        return buffer.Data;
    }

    // Writes the changed blocks, then the header if it changed, so that tests reading or patching
    // the stored bytes start from the current state.
    void Flush() {
        Table->Blobs.FlushBuffers(false);
        Table->Blobs.WriteHeader(false);
    }

    // Flushes first, then closes and opens, so that the checks after it work from what was stored
    // and from a header read anew.
    void Reopen() {
        Flush();
        Table->Blobs.Close();
        Table->Blobs.Open();
    }

    // Reads the 18 header bytes straight from the file, past the block cache and without
    // deciphering. Call Flush or Reopen first, or the bytes may be older than the cached block; in
    // an encrypted table the decoded fields are meaningless.
    TBlockHeader BlockOnDisk(int32_t n) {
        Bytes image = FileBytes(Table->Blobs, BlockOffset(B, n), 18);
        TBlockHeader header;
        DecodeBlockHeader(std::span<const uint8_t, 18>(image.data(), 18), header);
        return header;
    }

    // Changes one block through the cache, as a damaged file would hold it.
    template <typename F>
    void Damage(int32_t n, F change) {
        // A block handed out by GetBlock has to be given back with ReleaseBuffer. Marking it
        // modified by hand keeps the change whatever `change` did. The ASSERT leaves only this
        // helper, not the test that called it.
        TBlock* block = nullptr;
        ASSERT_TRUE(Table->Blobs.GetBlock(nullptr, n, block));
        change(*block);
        block->Modified = true;
        Table->Blobs.ReleaseBuffer(block);
    }

    // The free list from its head.
    std::vector<int32_t> FreeList() {
        std::vector<int32_t> list;
        // Follows the next links as the file itself would, and stops after 100 entries so that a
        // list closed into a circle cannot hang the test.
        for (int32_t n = Table->Blobs.Header().FreeBlock; n != 0 && list.size() < 100;) {
            list.push_back(n);
            TBlock* block = nullptr;
            EXPECT_TRUE(Table->Blobs.GetBlock(nullptr, n, block));
            n = block->GetNextBlock();
            Table->Blobs.ReleaseBuffer(block);
        }
        return list;
    }

    // Members are destroyed in reverse order: the table goes before the folder that holds its
    // files and the engine it runs under. Tests that need a clean start replace `Table` alone and
    // keep the other two.
    InstalledEngine Installed;
    TempFolder Folder;
    std::unique_ptr<FakeTable> Table = std::make_unique<FakeTable>();
};

// Runs each of its tests twice, once with the table in memory and once on disk, and expects the
// same bytes from both.
class BlobFileStorage : public BlobFileTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, BlobFileStorage, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

// With D = 46, the first value fills block 1, the second of 47 bytes needs blocks 2 and 3 (46 +
// 1), and the empty one takes none. Three blocks are used, so the next block number at header
// offset 29 is 4.
TEST_P(BlobFileStorage, AFullBlockHoldsBlockSizeLess18AndOneByteMoreTakesTwo) {
    Create(GetParam());
    auto one = Store(Pattern(D, 1));
    auto two = Store(Pattern(D + 1, 2));
    auto empty = Store({});
    Reopen();

    EXPECT_EQ(Table->Blobs.GetBufferCount(), 3);
    EXPECT_EQ(Table->Blobs.GetSize(), 512 + 3 * B);
    EXPECT_EQ(GetInt32LE(FileBytes(Table->Blobs, 29, 4).data()), 4) << "next block";

    ASSERT_EQ(one->FirstBlock, 1);
    EXPECT_EQ(BlockOnDisk(1), (TBlockHeader{.PriorBlock = 0, .NextBlock = 0, .DataLength = D,
                                            .Stamp = one->BlobStamp, .BlobSize = D}));
    ASSERT_EQ(two->FirstBlock, 2);
    // Only the first block of a chain carries the size of the whole value, here 47; the block
    // after it carries 0 but the same stamp.
    EXPECT_EQ(BlockOnDisk(2), (TBlockHeader{.PriorBlock = 0, .NextBlock = 3, .DataLength = D,
                                            .Stamp = two->BlobStamp, .BlobSize = D + 1}));
    EXPECT_EQ(BlockOnDisk(3),
              (TBlockHeader{.PriorBlock = 2, .NextBlock = 0, .DataLength = 1, .Stamp = two->BlobStamp, .BlobSize = 0}));
    // The 47th byte sits right behind the header of block 3: 2 + 46 * 7 = 324, stored as 68.
    EXPECT_EQ(FileBytes(Table->Blobs, BlockOffset(B, 3) + 18, 1)[0], Pattern(D + 1, 2)[D]);

    EXPECT_EQ(empty->FirstBlock, 0) << "an empty value has no blocks";
    EXPECT_EQ(Load(1, one->BlobStamp), Pattern(D, 1));
    EXPECT_EQ(Load(2, two->BlobStamp), Pattern(D + 1, 2));
    // First block 0 stands for an empty value and reads as no bytes, without an error.
    EXPECT_EQ(Load(0, 0), Bytes{});
}

TEST_P(BlobFileStorage, EncryptedTablesEncipherHeaderAndBlocks) {
    Create(GetParam(), B, true);
    auto value = Store(Pattern(3 * D, 5));
    Reopen();
    Bytes header = FileBytes(Table->Blobs, 0, 512);
    // Byte 8 of a plain header is the version, 6. The raw byte must differ, while the opened file
    // below still reports 6, so the header is deciphered on the way in.
    EXPECT_NE(header[8], 6) << "the header is enciphered";
    EXPECT_NE(BlockOnDisk(1).BlobSize, 3 * D);
    EXPECT_EQ(Table->Blobs.Header().Version, 6);
    EXPECT_EQ(Load(value->FirstBlock, value->BlobStamp), Pattern(3 * D, 5));
}

TEST_F(BlobFileTest, RewritesReuseTheChainAndFreeWhatIsLeft) {
    Create(true);
    auto value = Store(Pattern(5 * D, 1));  // blocks 1..5
    auto other = Store(Pattern(D, 9));      // block 6
    EXPECT_EQ(Table->Blobs.GetBufferCount(), 6);

    // 2 * D - 3 = 89 bytes need two blocks, so blocks 1 and 2 are kept and the other three are
    // freed.
    auto shorter = Store(Pattern(2 * D - 3, 3), value.get());
    EXPECT_EQ(shorter->FirstBlock, 1);
    EXPECT_EQ(Table->Blobs.GetBufferCount(), 6) << "nothing appended";
    // Blocks 3, 4, 5 freed in chain order: the last one freed heads the list.
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{5, 4, 3}));
    EXPECT_EQ(Load(1, shorter->BlobStamp), Pattern(2 * D - 3, 3));
    EXPECT_EQ(Load(1, value->BlobStamp), std::nullopt) << "the old stamp is gone";

    // Growing takes the free blocks before it appends.
    auto longer = Store(Pattern(6 * D, 4), shorter.get());
    EXPECT_EQ(Table->Blobs.GetBufferCount(), 7);
    EXPECT_EQ(Table->Blobs.Header().FreeBlock, 0);
    EXPECT_EQ(Load(1, longer->BlobStamp), Pattern(6 * D, 4));
    EXPECT_EQ(Load(6, other->BlobStamp), Pattern(D, 9)) << "the other value is untouched";

    // An emptied value gives its whole chain back.
    longer->Data.clear();
    Table->Blobs.FreeChain(nullptr, *longer);
    EXPECT_EQ(longer->FirstBlock, 0);
    EXPECT_EQ(FreeList().size(), 6u);
    auto reused = Store(Pattern(D, 7));
    EXPECT_EQ(reused->FirstBlock, 7) << "the list head (the last block freed) is taken first";
    EXPECT_EQ(Load(7, reused->BlobStamp), Pattern(D, 7));
}

TEST_F(BlobFileTest, AStampThatDiffersMeansTheValueWasRewritten) {
    Create(true);
    auto value = Store(Pattern(3 * D, 1));
    EXPECT_EQ(Load(1, value->BlobStamp + 1), std::nullopt);
    // The stamp is checked on each block of the walk, not just the first: block 1 still matches
    // here and the read is refused at block 2.
    Damage(2, [](TBlock& b) { b.SetOwnerRecord(12345); });
    EXPECT_EQ(Load(1, value->BlobStamp), std::nullopt) << "a block in the middle belongs to another value";
}

TEST_F(BlobFileTest, CompressedValuesStoreTheirImage) {
    Create(true);
    // 10000 equal bytes compress to far less than 1000, so the stored size tells clearly whether
    // the image or the plain text was written.
    const Bytes text(10000, 'a');
    auto value = Store(text, nullptr, 6);
    TBlock* first = nullptr;
    ASSERT_TRUE(Table->Blobs.GetBlock(nullptr, value->FirstBlock, first));
    EXPECT_LT(first->GetBlobSize(), 1000) << "the chain holds the compressed image";
    // After the store GetSize gives the size of the compressed image, not the 10000 bytes in Data.
    EXPECT_EQ(first->GetBlobSize(), value->GetSize());
    Table->Blobs.ReleaseBuffer(first);
    EXPECT_EQ(Load(value->FirstBlock, value->BlobStamp, 6), text);

    auto empty = Store({}, nullptr, 6);
    EXPECT_EQ(empty->FirstBlock, 0);
    EXPECT_EQ(empty->GetSize(), 0) << "an empty value is stored as nothing at all";
}

// Chains read from a damaged file end in 8963 (or 8711), never in a read out of
// bounds or a walk without end.
TEST_F(BlobFileTest, BrokenChainsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(BlobFileTest&)> damage;
        int32_t first;
        uint16_t code;
    };
    // The value is 3 * 46 + 1 = 139 bytes in blocks 1 to 4. Four blocks hold at most 184 bytes, so
    // a size of 5 * D = 230 cannot be true. Links that leave the file or loop are corrupt; a chain
    // that simply runs out before its size is reached gets the end-of-BLOB code instead.
    const Case cases[] = {
        {"first block past the file", [](auto&) {}, 5, VARNOK_MEMOCORRUPT},
        {"negative first block", [](auto&) {}, -1, VARNOK_MEMOCORRUPT},
        {"next link past the file", [](auto& t) { t.Damage(2, [](TBlock& b) { b.SetNextBlock(99); }); }, 1,
         VARNOK_MEMOCORRUPT},
        {"negative next link", [](auto& t) { t.Damage(1, [](TBlock& b) { b.SetNextBlock(-4); }); }, 1,
         VARNOK_MEMOCORRUPT},
        {"chain loops back", [](auto& t) { t.Damage(3, [](TBlock& b) { b.SetNextBlock(1); }); }, 1,
         VARNOK_MEMOCORRUPT},
        {"block links to itself", [](auto& t) { t.Damage(2, [](TBlock& b) { b.SetNextBlock(2); }); }, 1,
         VARNOK_MEMOCORRUPT},
        {"size beyond every block of the file", [](auto& t) { t.Damage(1, [](TBlock& b) { b.SetBlobSize(5 * D); }); },
         1, VARNOK_MEMOCORRUPT},
        {"negative size", [](auto& t) { t.Damage(1, [](TBlock& b) { b.SetBlobSize(-1); }); }, 1, VARNOK_MEMOCORRUPT},
        {"chain ends early", [](auto& t) { t.Damage(2, [](TBlock& b) { b.SetNextBlock(0); }); }, 1,
         VARNOK_ENDOFBLOB},
        {"short block ends the walk", [](auto& t) { t.Damage(2, [](TBlock& b) { b.SetDataLength(3); }); }, 1,
         VARNOK_ENDOFBLOB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The damage stays in the file, so each case starts with a new table and the block numbers
        // begin at 1 again.
        Table = std::make_unique<FakeTable>();
        Create(true);
        auto value = Store(Pattern(3 * D + 1, 1));  // blocks 1..4
        c.damage(*this);
        auto e = ExpectEngineError(c.code, [&] { Load(c.first, value->BlobStamp); });
        EXPECT_EQ(e.TableName, "Parts");
        EXPECT_EQ(e.DatabaseName, "Stock");
    }
}

// A used length beyond the block is read no further than the block: the
// chain is refused, as a verify reports it.
TEST_F(BlobFileTest, AUsedLengthBeyondTheBlockIsRefused) {
    for (const int32_t block : {1, 2}) {
        SCOPED_TRACE(block);
        Table = std::make_unique<FakeTable>();
        Create(true);
        auto value = Store(Pattern(2 * D, 1));
        // The order matters: the flush puts the sound block in the file, the patch sets its two
        // length bytes at offset 8 to 65535 where 46 is the most, and FreeBuffers drops the cached
        // copy so that the load reads the patched one.
        Flush();
        PutFileBytes(Table->Blobs, BlockOffset(B, block) + 8, {0xFF, 0xFF});
        Table->Blobs.FreeBuffers();
        ExpectEngineError(VARNOK_MEMOCORRUPT, [&] { Load(1, value->BlobStamp); });
    }
}

TEST_F(BlobFileTest, BrokenChainsAndFreeListsFreeNothing) {
    Create(true);
    auto value = Store(Pattern(3 * D, 1));  // blocks 1..3
    // The chain now runs 1, 2, 3, 2 and so on. The refusal must come before the header's list is
    // touched, so the free list is still empty afterwards.
    Damage(3, [](TBlock& b) { b.SetNextBlock(2); });
    ExpectEngineError(VARNOK_MEMOCORRUPT, [&] { Table->Blobs.FreeChain(nullptr, *value); });
    EXPECT_EQ(Table->Blobs.Header().FreeBlock, 0);

    // A free list whose head or link names no block cannot hand out blocks.
    Table->Blobs.SetFreeBlock(9);
    ExpectEngineError(VARNOK_MEMOCORRUPT, [&] { Store(Pattern(1)); });
    Table->Blobs.SetFreeBlock(3);
    Damage(3, [](TBlock& b) { b.SetNextBlock(40); });
    ExpectEngineError(VARNOK_MEMOCORRUPT, [&] { Store(Pattern(1)); });
    EXPECT_EQ(Table->Blobs.Header().FreeBlock, 3);
}

// Memos 1..5 in blocks 1-2, 3-4, 5, 6-7 and 8; the second and fourth deleted,
// which leaves the free list 7 -> 6 -> 4 -> 3.
class BlobFreeListTest : public BlobFileTest {
public:
    void SetUpMemos() {
        Create(false);
        // Seeds 1 to 5 follow the index, so ExpectStoredMemosUnchanged can rebuild each value.
        // Tests that set up more than once must clear `Memos` first, since this appends.
        for (size_t i = 0; i < Sizes.size(); ++i) Memos.push_back(Store(Pattern(Sizes[i], uint8_t(i + 1))));
        Table->Blobs.FreeChain(nullptr, *Memos[1]);
        Table->Blobs.FreeChain(nullptr, *Memos[3]);
    }

    void ExpectStoredMemosUnchanged() {
        // The memos at indexes 1 and 3 were freed and have no chain left to read.
        for (size_t i : {0, 2, 4}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Load(Memos[i]->FirstBlock, Memos[i]->BlobStamp), Pattern(Sizes[i], uint8_t(i + 1)));
        }
    }

    const std::vector<size_t> Sizes{2 * D, 2 * D, D, 2 * D, D};
    std::vector<std::unique_ptr<TBlobBuffer>> Memos;
};

// A damaged free list, read from the file, is walked before its first block is
// handed out: 8963, and no stored memo or the header's list changes.
TEST_F(BlobFreeListTest, ADamagedListStopsTheFirstTake) {
    struct Case {
        const char* what;
        int32_t block;
        int32_t next;
    };
    // Both stores below need three more blocks, which 7, 6 and 4 could supply without following
    // the link in block 3. That a bad link in block 3 is refused as well shows that the whole list
    // is walked before the first take.
    const Case cases[] = {
        {"two blocks in a circle", 6, 7},
        {"a circle further down", 3, 6},
        {"a link past the last block", 4, 9},
        {"a negative link", 3, -2},
    };
    for (const Case& c : cases) {
        for (bool grow : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (grow ? ", a memo grows" : ", a new memo"));
            Table = std::make_unique<FakeTable>();
            Memos.clear();
            SetUpMemos();
            ASSERT_EQ(FreeList(), (std::vector<int32_t>{7, 6, 4, 3}));
            // Flushed before the patch so that the file holds the list as built; the next link is
            // the four bytes at offset 4 of a block.
            Flush();
            Bytes link(4);
            PutInt32LE(link.data(), c.next);
            PutFileBytes(Table->Blobs, BlockOffset(B, c.block) + 4, link);
            Reopen();  // the header is read again, as after another program's change

            ExpectEngineError(VARNOK_MEMOCORRUPT, [&] {
                if (grow) {
                    // Memo 0 has two blocks and grows to five. Its own chain must not be changed
                    // either, so the check below reads it with its old stamp.
                    Store(Pattern(5 * D, 9), Memos[0].get());
                } else {
                    Store(Pattern(3 * D, 9));
                }
            });
            EXPECT_EQ(Table->Blobs.Header().FreeBlock, 7);
            EXPECT_EQ(Table->Blobs.GetBufferCount(), 8);
            ExpectStoredMemosUnchanged();
        }
    }
}

TEST_F(BlobFreeListTest, ASoundListIsReusedFromItsHead) {
    SetUpMemos();
    Reopen();
    // Growing from two blocks to four takes 7 and 6. The value of D + 1 bytes then takes 4 and 3,
    // which empties the list; freeing it in chain order puts 3 at the head.
    auto grown = Store(Pattern(4 * D, 9), Memos[0].get());
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{4, 3}));
    auto added = Store(Pattern(D + 1, 8));
    EXPECT_EQ(added->FirstBlock, 4);
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{}));
    Table->Blobs.FreeChain(nullptr, *added);
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(Store(Pattern(D, 7))->FirstBlock, 3);
    EXPECT_EQ(Table->Blobs.GetBufferCount(), 8) << "nothing appended while free blocks remain";
    EXPECT_EQ(Load(1, grown->BlobStamp), Pattern(4 * D, 9));
}

// A chain that runs into the free list, freed after the list was walked, turns
// the list into a circle: the takes stop before a block is handed out twice.
TEST_F(BlobFreeListTest, AFreeThatClosesACircleStopsTheTakes) {
    SetUpMemos();
    EXPECT_EQ(Store(Pattern(D, 6))->FirstBlock, 7);  // the list is walked: 6 -> 4 -> 3
    // Block 8 is the last memo's only block; with this link its chain runs 8, 4, 3 and ends
    // properly, so FreeChain finds no loop in it although 4 and 3 are already free.
    Damage(8, [](TBlock& b) { b.SetNextBlock(4); });
    Table->Blobs.FreeChain(nullptr, *Memos[4]);  // frees 8, 4, 3: 3 -> 4 -> 8 -> 6 -> 4
    ExpectEngineError(VARNOK_MEMOCORRUPT, [&] { Store(Pattern(4 * D, 9)); });
    // The memo at index 4 is left out here because the test freed it.
    for (size_t i : {0, 2}) {
        EXPECT_EQ(Load(Memos[i]->FirstBlock, Memos[i]->BlobStamp), Pattern(Sizes[i], uint8_t(i + 1)));
    }
}

TEST_F(BlobFileTest, BlockTransfersStayInsideTheBlock) {
    Create(true);
    TBlock* block = Table->Blobs.AllocateBlock(nullptr);
    Bytes source = Pattern(D);
    // Eight spare bytes filled with 0xEE show whether a read goes past the 46 data bytes.
    Bytes target(D + 8, 0xEE);
    EXPECT_EQ(block->WriteData(0, 10, source.data()), 10);
    EXPECT_EQ(block->GetDataLength(), 10);
    EXPECT_EQ(block->ReadData(0, D, target.data()), 10) << "cut to the used length";
    // The used length is the end of the furthest write, not a sum: 42 + 4 = 46, although bytes 10
    // to 41 were never written.
    EXPECT_EQ(block->WriteData(D - 4, 4, source.data()), 4);
    EXPECT_EQ(block->GetDataLength(), D);
    ExpectEngineError(VARNOK_INVALIDBLOBLEN, [&] { block->ReadData(0, D + 1, target.data()); });
    ExpectEngineError(VARNOK_INVALIDBLOBLEN, [&] { block->WriteData(0, D + 1, source.data()); });
    // Offset and count are judged together: 4 bytes alone would fit, but 43 + 4 = 47 is one past
    // the end.
    ExpectEngineError(VARNOK_INVALIDBLOBLEN, [&] { block->WriteData(D - 3, 4, source.data()); });
    EXPECT_EQ(target[D], 0xEE);

    // Cleared by hand so that the setters below alone decide the flag. A new block has 0 in both
    // fields, so setting 0 again is no change.
    block->Modified = false;
    block->SetNextBlock(0);
    block->SetOwnerRecord(0);
    EXPECT_FALSE(block->Modified) << "unchanged values mark nothing";
    block->SetPriorBlock(4);
    EXPECT_TRUE(block->Modified);
    Table->Blobs.ReleaseBuffer(block);
}

TEST_F(BlobFileTest, OpenRefusesHeadersAndBlockSizesItCannotUse) {
    Create(false);
    Flush();
    // The file is closed as a BLOB file and opened as a plain one, so its header can be patched
    // while the data file, which supplies the block size, stays open.
    Table->Blobs.Close();
    TEngineFile raw;
    raw.FileName = Folder.Path("Parts.blb");
    raw.Open();
    const Bytes sound = FileBytes(raw, 0, 512);
    struct Case {
        const char* what;
        int32_t offset;
        Bytes bytes;
        uint16_t code;
    };
    const Case cases[] = {
        {"version 5", 8, {5}, VARNOK_OLDVERSION},
        {"version 9", 8, {9}, VARNOK_BADSIGNATURE},
        {"foreign signature", 20, {uint8_t(sound[20] ^ 0xFF)}, VARNOK_BADSIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFileBytes(raw, c.offset, c.bytes);
        ExpectEngineError(c.code, [&] { Table->Blobs.Open(); });
        EXPECT_FALSE(Table->Blobs.IsOpen);
        // Puts the whole sound header back, so each case has exactly one fault.
        PutFileBytes(raw, 0, sound);
    }
    // A block must be larger than its 18-byte header. At the other end, 65554 - 18 = 65536 data
    // bytes is one more than the two-byte used length can count. The smallest size that opens is
    // 19, with one data byte.
    for (int32_t size : {0, 18, 65554, -64}) {
        SCOPED_TRACE(size);
        Table->Data.SetHeaderInfo(0, 0, 0, false, {}, "", 4096, size, 0);
        ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { Table->Blobs.Open(); });
        EXPECT_FALSE(Table->Blobs.IsOpen);
    }
    Table->Data.SetHeaderInfo(0, 0, 0, false, {}, "", 4096, 19, 0);
    Table->Blobs.Open();
    EXPECT_EQ(Table->Blobs.BlockDataSize(), 1);
}

TEST_F(BlobFileTest, VerifyAndRepairOfTheBlockFile) {
    Create(true);
    Store(Pattern(2 * D, 1));
    Flush();
    Table->Blobs.VerifyHeader();
    EXPECT_TRUE(Table->Blobs.VerifyAndRepair(nullptr, true));

    // Two whole blocks and 5 stray bytes; the header counts 7 blocks and a free
    // list headed by block 6. Each fault alone refuses the file at an open.
    PutFileBytes(Table->Blobs, 512 + 2 * B, Bytes(5, 0));
    ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { Table->Blobs.VerifyHeader(); });
    Table->Blobs.SetFreeBlock(6);
    // Raises the count from 2 to 7. The list head 6 lies within the blocks the header counts, so
    // it is found wrong only against the 2 blocks the file really has.
    for (int i = 0; i < 5; ++i) Table->Blobs.IncBufferCount();
    ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { Table->Blobs.VerifyHeader(); });

    // With true the faults are only reported: the stray bytes stay. With false they are mended,
    // yet the result is still false, because it tells that faults were found.
    EXPECT_FALSE(Table->Blobs.VerifyAndRepair(nullptr, true));
    EXPECT_EQ(Table->Log, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                                    "Physical BLOB block count of 7 larger than the file of 2 blocks",
                                                    "Physical BLOB block count not correct",
                                                    "Invalid free BLOB block pointer in header"}));
    EXPECT_EQ(Table->Blobs.GetSize(), 512 + 2 * B + 5);

    Table->Log.clear();
    EXPECT_FALSE(Table->Blobs.VerifyAndRepair(nullptr, false));
    EXPECT_EQ(Table->Log,
              (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries, error fixed",
                                        "Physical BLOB block count of 7 larger than the file of 2 blocks",
                                        "Physical BLOB block count not correct, error fixed",
                                        "Invalid free BLOB block pointer in header, error fixed"}));
    EXPECT_EQ(Table->Blobs.GetSize(), 512 + 2 * B);
    EXPECT_EQ(Table->Blobs.GetBufferCount(), 2);
    EXPECT_EQ(Table->Blobs.Header().FreeBlock, 0);
    // The mended header is changed in memory and still has to be written.
    EXPECT_TRUE(Table->Blobs.HeaderModified());
    Table->Blobs.VerifyHeader();
}

TEST_F(BlobFileTest, HeaderWritesCountersAndTruncate) {
    Create(true);
    Table->Blobs.WriteHeader(false);
    const int32_t before = Table->Blobs.GetChangeCount();
    // The result tells whether a header was written: without force an unchanged one is skipped.
    EXPECT_FALSE(Table->Blobs.WriteHeader(false));
    EXPECT_TRUE(Table->Blobs.WriteHeader(true));
    EXPECT_EQ(FileBytes(Table->Blobs, 33, 1)[0], 0) << "a forced write of an unchanged header";
    Store(Pattern(D));
    EXPECT_TRUE(Table->Blobs.WriteHeader(false));
    EXPECT_EQ(FileBytes(Table->Blobs, 33, 1)[0], 1);
    // Two writes since `before`, the forced one and the one after the store; the skipped write did
    // not raise the count in the first four bytes.
    EXPECT_EQ(GetInt32LE(FileBytes(Table->Blobs, 0, 4).data()), before + 2);
    EXPECT_EQ(Table->Blobs.GetFreeBlock(), 2) << "an empty free list hands out the next block";

    // Created files are exclusive; open them again to share them.
    Flush();
    Table->Data.Close();
    Table->Blobs.Close();
    Table->Data.Open();
    Table->Blobs.Open();
    FakeTable other;
    other.Name("Parts", true);
    other.Data.Open();
    other.Blobs.Open();
    // Both objects hold the same header at first. Once the other table writes a new list head,
    // this one notices the change and hands out block 1 without being opened again.
    EXPECT_FALSE(Table->Blobs.HeaderChanged());
    other.Blobs.SetFreeBlock(1);
    other.Blobs.WriteHeader(false);
    EXPECT_TRUE(Table->Blobs.HeaderChanged());
    EXPECT_EQ(Table->Blobs.GetFreeBlock(), 1);
    // Block 0 is valid as the end of a chain. The file has one block, so 2 is already outside.
    EXPECT_TRUE(Table->Blobs.IsValidBlock(0));
    EXPECT_TRUE(Table->Blobs.IsValidBlock(1));
    EXPECT_FALSE(Table->Blobs.IsValidBlock(2));
    EXPECT_FALSE(Table->Blobs.IsValidBlock(-1));

    Table->Blobs.Truncate();
    EXPECT_EQ(Table->Blobs.GetSize(), 512);
    EXPECT_EQ(Table->Blobs.Header().NextBlock, 1);
    EXPECT_EQ(Table->Blobs.Header().FreeBlock, 0);
    EXPECT_EQ(Table->Blobs.GetChangeCount(), 0);
}

TEST_F(BlobFileTest, CacheLayoutOfTheBlockFile) {
    Create(true, 512);
    TBlobFile& blobs = Table->Blobs;
    EXPECT_EQ(blobs.GetRecordSize(), 512);
    EXPECT_EQ(blobs.GetBufferSize(), 494);
    EXPECT_EQ(blobs.GetDataOffset(), 512);
    EXPECT_EQ(blobs.GetProbeDepth(), 4);
    EXPECT_EQ(blobs.GetGrowStep(), 32);
    EXPECT_EQ(blobs.GetReadAheadLimit(), 1);
    // As many buffers as the engine's byte budget pays for, each costing its 494 data bytes plus
    // the block object, capped by the engine's count limit and never less than one.
    const int32_t expected = std::max<int32_t>(
        std::min<int32_t>(Installed.Engine.MaxTableBlobBufferSize() / int32_t(494 + sizeof(TBlock)),
                          Installed.Engine.MaxTableBlobBufferCount()),
        1);
    EXPECT_EQ(blobs.GetMaxBufferCount(), expected);
    blobs.NoteReadAhead(7);
    EXPECT_EQ(blobs.GetReadAheadCount(nullptr, TBufferedFile::Forwards), 1) << "at most the limit";
}

TEST_F(BlobFileTest, AFullFileRefusesTheNextBlock) {
    Create(true, 65536);
    // The limit is 4,000,000,000 bytes: (4,000,000,000 - 512) / 65536 gives 61035 whole blocks.
    // Patching the next block number in the header reaches that limit without writing a file of
    // that size.
    const int32_t fitting = int32_t((4'000'000'000LL - 512) / 65536);
    // Writes the pending header now, before the loop patches the stored one; the close and open
    // make the file take up the patched number.
    Table->Blobs.WriteHeader(false);
    for (int32_t next : {fitting, fitting + 1}) {
        Bytes image(4);
        PutInt32LE(image.data(), next);
        PutFileBytes(Table->Blobs, 29, image);
        Table->Blobs.Close();
        Table->Blobs.Open();
        if (next == fitting) {
            TBlock* block = Table->Blobs.AllocateBlock(nullptr);
            EXPECT_EQ(block->Number, fitting);
            Table->Blobs.ReleaseBuffer(block);
        } else {
            ExpectEngineError(VARNOK_TABLEFULL, [&] { Table->Blobs.AllocateBlock(nullptr); });
        }
    }
}

TEST_F(BlobFileTest, RemoteHeaderComesFromTheReply) {
    Create(true);
    Store(Pattern(D));
    const auto header = Table->Blobs.GetHeader();
    FakeTable remote;
    remote.Reply.Fields = {Bytes(header.begin(), header.end())};
    remote.Blobs.ReadRemoteHeader();
    EXPECT_EQ(remote.Blobs.Header(), Table->Blobs.Header());
    // A reply of 100 bytes is not a whole header and must be refused rather than read in part.
    remote.Reply.Fields = {Bytes(100)};
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { remote.Blobs.ReadRemoteHeader(); });
}

TEST(BlobBuffer, SizesCountsAndHandles) {
    InstalledEngine installed;
    auto buffer = std::make_unique<TBlobBuffer>(nullptr);
    EXPECT_FALSE(buffer->Modified);
    EXPECT_EQ(buffer->GetSize(), 0);
    EXPECT_EQ(buffer->OpenCount, 0);

    buffer->SetSize(0);
    EXPECT_FALSE(buffer->Modified) << "the same size changes nothing";
    buffer->Data = {1, 2, 3};
    buffer->SetSize(6);
    EXPECT_TRUE(buffer->Modified);
    EXPECT_EQ(buffer->Data, (Bytes{1, 2, 3, 0, 0, 0}));
    // The saved copy is independent of Data, so cutting the value to two bytes leaves all six in
    // it.
    buffer->SaveCopy();
    buffer->SetSize(2);
    EXPECT_EQ(buffer->Data, (Bytes{1, 2}));
    EXPECT_EQ(buffer->SavedCopy, (Bytes{1, 2, 3, 0, 0, 0}));
    // A negative size counts as 0.
    buffer->SetSize(-5);
    EXPECT_EQ(buffer->GetSize(), 0);

    // Both ends of the count hold: a decrement at 0 stays at 0, and an increment at 65535 stays
    // there instead of wrapping to 0.
    buffer->DecOpenCount();
    EXPECT_EQ(buffer->OpenCount, 0);
    buffer->OpenCount = UINT16_MAX;
    buffer->IncOpenCount();
    EXPECT_EQ(buffer->OpenCount, UINT16_MAX) << "the count never wraps to closed";

    const int32_t handle = buffer->GetBlobHandle();
    EXPECT_LT(handle, 0);
    EXPECT_EQ(TBlobBuffer::FromBlobHandle(handle), buffer.get());
    EXPECT_EQ(TBlobBuffer::FromBlobHandle(-handle), nullptr);
    // INT32_MIN is negative like a real handle but has no positive counterpart in 32 bits, so a
    // lookup must not depend on negating it.
    EXPECT_EQ(TBlobBuffer::FromBlobHandle(INT32_MIN), nullptr);
    buffer.reset();
    EXPECT_EQ(TBlobBuffer::FromBlobHandle(handle), nullptr) << "a freed value's handle is unknown";
}

}  // namespace
