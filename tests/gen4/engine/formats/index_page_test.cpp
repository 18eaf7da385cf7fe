#include "gen4/engine/formats/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "gen4/engine/formats/index_test_support.h"

using namespace varnok4;
using varnok4_test::EngineErrorOf;
using varnok4_test::IndexFileFixture;

namespace {

using Key = std::vector<uint8_t>;

// Sorted, distinct keys that exercise both compressions: runs of shared leading
// bytes and runs of zero bytes at the end of the fields (and, for non-unique
// keys, a record id that may itself contain zeros).
std::vector<Key> RandomKeys(std::mt19937& rng, int32_t keySize, bool unique, int32_t count) {
    std::vector<Key> keys;
    const int32_t fields = unique ? keySize : keySize - 4;
    while (int32_t(keys.size()) < count) {
        Key k(size_t(keySize), 0);
        const int32_t used = int32_t(rng() % uint32_t(fields + 1));
        for (int32_t i = 0; i < used; ++i) k[size_t(i)] = uint8_t(rng() % 4 == 0 ? 0 : 'A' + rng() % 3);
        if (!unique) {
            const uint32_t id = rng() % 4 == 0 ? 256u : rng();
            for (int i = 0; i < 4; ++i) k[size_t(fields + i)] = uint8_t(id >> (24 - 8 * i));
        }
        keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Entry slots for keys, with references and (branch) subtree counts.
std::vector<uint8_t> Slots(const std::vector<Key>& keys, int32_t keySize) {
    const int32_t e = PageEntrySize(keySize);
    std::vector<uint8_t> slots(keys.size() * size_t(e), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        uint8_t* slot = slots.data() + i * size_t(e);
        std::memcpy(slot, keys[i].data(), size_t(keySize));
        const int32_t reference = int32_t(i * 7 + 1);
        const int32_t count = int32_t(i + 100);
        std::memcpy(slot + keySize, &reference, 4);
        std::memcpy(slot + keySize + 4, &count, 4);
    }
    return slots;
}

int32_t SlotInt(const std::vector<uint8_t>& slots, int32_t keySize, size_t i, int32_t at) {
    int32_t v;
    std::memcpy(&v, slots.data() + i * size_t(PageEntrySize(keySize)) + keySize + at, 4);
    return v;
}

// Packs as many of the first entries as fit; returns their count and the bytes.
int32_t PackMost(const TPageKeyInfo& info, uint8_t type, std::vector<uint8_t>& slots, int32_t count,
                 std::vector<uint8_t>& area, int32_t& written) {
    int32_t lo = 0, hi = count;  // lo always fits
    while (lo < hi) {
        const int32_t mid = (lo + hi + 1) / 2;
        if (PackPageEntries(info, type, slots, mid, area) >= 0) lo = mid; else hi = mid - 1;
    }
    written = PackPageEntries(info, type, slots, lo, area);
    return lo;
}

}  // namespace

// Every compression mode, unique and not, short and longest keys, on leaves and
// branches: packing random keys and unpacking them gives the same entries, and a
// compressed leaf's packed length is the sum of its entries' packed sizes.
TEST(IndexPagePacking, RoundTripsEveryModeWithRandomKeys) {
    std::mt19937 rng(20240611);
    struct Shape {
        int32_t KeySize;
        int32_t AreaSize;
    };
    const Shape shapes[] = {{5, 4083}, {9, 4083}, {68, 8179}, {300, 16371}, {MaxKeyBufferSize, 16371}};
    for (const Shape& shape : shapes) {
        for (uint8_t mode = 0; mode <= 3; ++mode) {
            for (bool unique : {true, false}) {
                for (uint8_t type : {ptLeaf, ptRootLeaf, ptBranch, ptRootBranch}) {
                    for (bool noCounts : {false, true}) {
                        if (noCounts && !IsBranchPageType(type)) continue;
                        SCOPED_TRACE(testing::Message() << "K=" << shape.KeySize << " mode=" << int(mode)
                                                        << " unique=" << unique << " type=" << int(type)
                                                        << " noCounts=" << noCounts);
                        const TPageKeyInfo info{shape.KeySize, unique, noCounts, mode};
                        // Enough keys to overfill the page.
                        const int32_t wanted = std::min(400, 3 * shape.AreaSize / (shape.KeySize + 4) + 3);
                        std::vector<Key> keys = RandomKeys(rng, shape.KeySize, unique, wanted);
                        std::vector<uint8_t> slots = Slots(keys, shape.KeySize);
                        std::vector<uint8_t> area(size_t(shape.AreaSize), 0xCC);
                        int32_t written;
                        const int32_t count = PackMost(info, type, slots, int32_t(keys.size()), area, written);
                        ASSERT_GT(count, 0);

                        std::vector<uint8_t> back(size_t(count) * size_t(PageEntrySize(shape.KeySize)), 0xDD);
                        TReferenceRange references;
                        ASSERT_TRUE(UnpackPageEntries(info, type, area, count, written, back, &references));
                        EXPECT_EQ(references.Lowest, 1);
                        EXPECT_EQ(references.Highest, (count - 1) * 7 + 1);
                        int32_t sum = 0;
                        for (int32_t i = 0; i < count; ++i) {
                            const uint8_t* slot = back.data() + size_t(i) * size_t(PageEntrySize(shape.KeySize));
                            ASSERT_EQ(Key(slot, slot + shape.KeySize), keys[size_t(i)]) << "entry " << i + 1;
                            EXPECT_EQ(SlotInt(back, shape.KeySize, size_t(i), 0), i * 7 + 1);
                            const bool counts = IsBranchPageType(type) && !noCounts;
                            EXPECT_EQ(SlotInt(back, shape.KeySize, size_t(i), 4), counts ? i + 100 : 0);
                            sum += PackedEntrySize(info, slot[shape.KeySize + 8], slot[shape.KeySize + 9]);
                        }
                        if (IsCompressedLeaf(info, type)) {
                            EXPECT_EQ(sum, written);
                        } else {
                            EXPECT_EQ(written, count * FixedEntrySize(info, type));
                        }
                    }
                }
            }
        }
    }
}

TEST(IndexPagePacking, CompressedEntriesHaveTheirByteLayout) {
    // Non-unique, full compression, K = 9: one 5-byte field and the record id. The
    // record id 256 (00 00 01 00) keeps its zero bytes; only the two zeros of the
    // field before it are dropped.
    const TPageKeyInfo info{9, false, false, IndexCompressionFull};
    const std::vector<Key> keys = {{1, 'A', 'B', 0, 0, 0, 0, 1, 0}, {1, 'A', 'B', 0, 0, 0, 0, 1, 1}};
    std::vector<uint8_t> slots = Slots(keys, 9);
    std::vector<uint8_t> area(100, 0);
    ASSERT_EQ(PackPageEntries(info, ptLeaf, slots, 2, area), 13 + 7);
    const std::vector<uint8_t> expected = {0, 2, 1, 'A', 'B', 0, 0, 1, 0, 1, 0, 0, 0,  // P 0, S 2
                                           8, 0, 1, 8, 0, 0, 0};                        // P 8, S 0
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 20), expected);

    // Unique, trailing zeros only: S, the kept bytes, the reference.
    const TPageKeyInfo suffixOnly{6, true, false, IndexCompressionSuffix};
    std::vector<uint8_t> one = Slots({{1, 'A', 0, 0, 0, 0}}, 6);
    ASSERT_EQ(PackPageEntries(suffixOnly, ptRootLeaf, one, 1, area), 7);
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 7), (std::vector<uint8_t>{4, 1, 'A', 1, 0, 0, 0}));

    // Shared prefixes only; a single entry has prefix count 0.
    const TPageKeyInfo prefixOnly{4, true, false, IndexCompressionPrefix};
    std::vector<uint8_t> two = Slots({{1, 2, 3, 4}, {1, 2, 3, 5}}, 4);
    ASSERT_EQ(PackPageEntries(prefixOnly, ptLeaf, two, 1, area), 9);
    EXPECT_EQ(area[0], 0);
    ASSERT_EQ(PackPageEntries(prefixOnly, ptLeaf, two, 2, area), 9 + 6);
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 9, area.begin() + 15), (std::vector<uint8_t>{3, 5, 8, 0, 0, 0}));
}

TEST(IndexPagePacking, FirstEntryIgnoresItsStoredPrefix) {
    const TPageKeyInfo info{4, true, false, IndexCompressionFull};
    // A first entry whose stored prefix byte is 3: read as 0, so all 4 bytes follow.
    const std::vector<uint8_t> area = {3, 0, 9, 8, 7, 6, 5, 0, 0, 0};
    std::vector<uint8_t> entries(size_t(PageEntrySize(4)), 0xEE);
    ASSERT_TRUE(UnpackPageEntries(info, ptLeaf, area, 1, 10, entries));
    EXPECT_EQ(Key(entries.begin(), entries.begin() + 4), (Key{9, 8, 7, 6}));
    EXPECT_EQ(entries[4], 5);
    EXPECT_EQ(entries[4 + 8], 0);  // prefix count taken as 0
}

// Damaged counts are caught before anything outside the page is touched.
TEST(IndexPagePacking, DamagedCountsAreRefused) {
    std::mt19937 rng(7);
    const TPageKeyInfo info{12, false, false, IndexCompressionFull};
    std::vector<Key> keys = RandomKeys(rng, 12, false, 40);
    std::vector<uint8_t> slots = Slots(keys, 12);
    std::vector<uint8_t> area(4083, 0);
    const int32_t count = int32_t(keys.size());
    const int32_t packed = PackPageEntries(info, ptLeaf, slots, count, area);
    ASSERT_GT(packed, 0);
    const int32_t second = PackedEntrySize(info, slots[20], slots[21]);  // entry 1's size

    struct Case {
        const char* What;
        int32_t Count;
        int32_t Packed;
        int32_t Offset;  // a byte of the area to set, -1 none
        uint8_t Value;
    };
    const Case cases[] = {
        {"key count beyond the area", 4083 / 6 + 1, packed, -1, 0},
        {"one key more than packed", count + 1, packed, -1, 0},
        {"packed length beyond the area", count, 4084, -1, 0},
        {"packed length longer than the entries", count, packed + 1, -1, 0},
        {"packed length shorter than the entries", count, packed - 1, -1, 0},
        {"prefix beyond the key", count, packed, second, 13},
        {"prefix of 255", count, packed, second, 255},
        {"suffix beyond the bytes after the prefix", count, packed, 1, 9},
        {"suffix of 255", count, packed, 1, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> damaged = area;
        if (c.Offset >= 0) damaged[size_t(c.Offset)] = c.Value;
        const int32_t n = std::min(c.Count, MaxEntriesInArea(info, ptLeaf, 4083));
        std::vector<uint8_t> entries(size_t(std::max(n, 0)) * size_t(PageEntrySize(12)));
        EXPECT_FALSE(UnpackPageEntries(info, ptLeaf, damaged, c.Count, c.Packed, entries));
    }
    // Uncompressed pages: the count alone bounds the read.
    const TPageKeyInfo plain{12, true, false, IndexCompressionNone};
    std::vector<uint8_t> entries(size_t(PageEntrySize(12)) * 300);
    EXPECT_TRUE(UnpackPageEntries(plain, ptBranch, area, 4083 / 20, 0, entries));
    EXPECT_FALSE(UnpackPageEntries(plain, ptBranch, area, 4083 / 20 + 1, 0, entries));
    EXPECT_FALSE(UnpackPageEntries(plain, ptLeaf, area, 4083 / 16 + 1, 0, entries));
    EXPECT_FALSE(UnpackPageEntries(plain, 9, area, 1, 0, entries));
}

// Mutated page images never make the unpacker read or write out of bounds (the
// sanitizers watch); it either refuses them or yields whole entries.
TEST(IndexPagePacking, FuzzedImagesStayInBounds) {
    std::mt19937 rng(99);
    for (uint8_t mode = 0; mode <= 3; ++mode) {
        for (bool unique : {true, false}) {
            const int32_t keySize = unique ? 7 : 11;
            const TPageKeyInfo info{keySize, unique, false, mode};
            std::vector<Key> keys = RandomKeys(rng, keySize, unique, 200);
            std::vector<uint8_t> slots = Slots(keys, keySize);
            std::vector<uint8_t> clean(4083, 0);
            int32_t packed;
            const int32_t count = PackMost(info, ptLeaf, slots, int32_t(keys.size()), clean, packed);
            for (int round = 0; round < 3000; ++round) {
                // Exact-size copies, so that any read past them is seen.
                std::vector<uint8_t> area(clean.begin(), clean.begin() + std::max(packed, 1));
                const int flips = 1 + int(rng() % 4);
                for (int f = 0; f < flips; ++f) area[rng() % area.size()] = uint8_t(rng());
                int32_t n = count;
                int32_t p = packed;
                if (rng() % 4 == 0) n = int32_t(rng() % 70000);
                if (rng() % 4 == 0) p = int32_t(rng() % 70000);
                const int32_t room = std::min(n, MaxEntriesInArea(info, ptLeaf, int32_t(area.size())));
                std::vector<uint8_t> entries(size_t(std::max(room, 0)) * size_t(PageEntrySize(keySize)));
                if (n > room) {
                    EXPECT_FALSE(UnpackPageEntries(info, ptLeaf, area, n, p, entries));
                } else {
                    (void)UnpackPageEntries(info, ptLeaf, area, n, p, entries);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Pages of an index file

namespace {

// An index file whose slot 1 has the given key layout.
struct PageFixture : IndexFileFixture {
    PageFixture(int32_t keySize, bool unique, uint8_t compression, bool noCounts = false,
                int32_t pageSize = 4096)
        : IndexFileFixture(pageSize) {
        TIndexDescriptor d;
        d.SetName("ByKey");
        d.SetKeySize(uint16_t(keySize));
        d.SetUnique(unique);
        d.SetCompression(compression);
        d.SetNoKeyCounts(noCounts);
        d.SetFieldCount(1);
        d.SetFieldNumber(0, 1);
        File->SetIndexCount(1);
        File->SetIndexDescriptor(1, d);
    }
    std::unique_ptr<TPage> NewPage(uint8_t type) {
        auto page = std::make_unique<TPage>(File.get());
        page->Clear(1);
        page->SetPageType(type);
        return page;
    }
    // The page written to an image and read back into a fresh page.
    std::unique_ptr<TPage> RoundTrip(TPage& page) {
        std::vector<uint8_t> image(size_t(Table.PageSize), 0xAB);
        page.SaveData(image.data());
        auto back = std::make_unique<TPage>(File.get());
        back->Clear(1);
        back->LoadData(image.data());
        return back;
    }
};

std::vector<Key> PageKeys(const TPage& page) {
    std::vector<Key> keys;
    const int32_t k = page.KeyInfo().KeySize;
    for (int32_t n = 1; n <= page.GetKeyCount(); ++n) keys.emplace_back(page.GetKey(n), page.GetKey(n) + k);
    return keys;
}

}  // namespace

// Random inserts and deletes, each followed by the compression update the B-tree
// makes: the maintained packed length always equals the length the stored
// counts give and the bytes a fresh packing takes, and the page reads back whole.
TEST(IndexPage, CompressionBookkeepingFollowsInsertsAndDeletes) {
    std::mt19937 rng(4242);
    for (uint8_t mode = 1; mode <= 3; ++mode) {
        for (bool unique : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " unique " << unique);
            const int32_t k = unique ? 10 : 14;
            PageFixture f(k, unique, mode);
            auto page = f.NewPage(ptRootLeaf);
            std::vector<Key> pool = RandomKeys(rng, k, unique, 600);
            std::vector<Key> model;
            for (int step = 0; step < 1500; ++step) {
                const bool insert = model.empty() || (rng() % 3 != 0 && model.size() < 150);
                if (insert) {
                    const Key& key = pool[rng() % pool.size()];
                    auto at = std::lower_bound(model.begin(), model.end(), key);
                    if (at != model.end() && *at == key) continue;
                    const int32_t below = int32_t(at - model.begin());
                    model.insert(at, key);
                    int32_t position = below;
                    page->InsertKey(position, key.data());
                    ASSERT_EQ(position, below + 1);
                    page->SetKeyReference(position, position);
                    page->UpdateCompression(position, true);
                } else {
                    const int32_t gone = 1 + int32_t(rng() % model.size());
                    int32_t n = gone;
                    page->UpdateCompression(n, false);
                    page->DeleteKey(n);
                    model.erase(model.begin() + (gone - 1));
                }
                const int32_t maintained = page->GetPackedSize();
                ASSERT_EQ(page->ComputePackedSize(), maintained) << "step " << step;
                for (int32_t n = 1; n <= page->GetKeyCount(); ++n) {
                    ASSERT_EQ(page->GetPrefixCount(n), page->ComputePrefixCount(n));
                    ASSERT_EQ(page->GetSuffixCount(n), page->ComputeSuffixCount(n, page->GetPrefixCount(n)));
                }
            }
            ASSERT_EQ(PageKeys(*page), model);
            auto back = f.RoundTrip(*page);
            EXPECT_EQ(back->GetPackedSize(), page->GetPackedSize());
            const std::vector<Key> read = PageKeys(*back);
            ASSERT_EQ(read.size(), model.size());
            for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(read[i], model[i]) << "entry " << i + 1;
        }
    }
}

TEST(IndexPage, EntriesAndPositions) {
    PageFixture f(4, true, IndexCompressionNone);
    auto page = f.NewPage(ptLeaf);
    EXPECT_EQ(page->GetKeyReference(1), 0);  // empty page
    EXPECT_EQ(page->GetSubtreeCount(1), 0);
    const uint8_t b[4] = {0, 0, 0, 'b'}, a[4] = {0, 0, 0, 'a'}, c[4] = {0, 0, 0, 'c'};
    int32_t position = 0;
    page->InsertKey(position, b);
    EXPECT_EQ(position, 1);
    position = 0;
    page->InsertKey(position, a);
    EXPECT_EQ(position, 1);
    position = 2;
    page->InsertKey(position, c);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(PageKeys(*page), (std::vector<Key>{{0, 0, 0, 'a'}, {0, 0, 0, 'b'}, {0, 0, 0, 'c'}}));
    // A key taken from the page itself may be inserted.
    position = 3;
    page->InsertKey(position, page->GetKey(1));
    EXPECT_EQ(Key(page->GetKey(4), page->GetKey(4) + 4), (Key{0, 0, 0, 'a'}));
    int32_t last = 4;
    page->DeleteKey(last);
    EXPECT_EQ(last, 3);  // pulled back to the new count
    int32_t first = 1;
    page->DeleteKey(first);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(page->GetKeyCount(), 2);
    EXPECT_EQ(page->GetSubtreeCount(1), 1);  // leaf entries count one key
    EXPECT_EQ(page->GetTotalCount(), 2);
    EXPECT_EQ(page->CountBefore(2), 1);
}

TEST(IndexPage, SubtreeCounts) {
    PageFixture f(4, true, IndexCompressionNone);
    auto branch = f.NewPage(ptBranch);
    const uint8_t key[4] = {};
    for (int32_t position = 0; position < 3;) branch->InsertKey(position, key);
    branch->SetSubtreeCount(1, 10);
    branch->SetSubtreeCount(2, 20);
    branch->SetSubtreeCount(3, 30);
    branch->IncSubtreeCount(2);
    branch->DecSubtreeCount(3);
    EXPECT_EQ(branch->GetSubtreeCount(2), 21);
    EXPECT_EQ(branch->GetTotalCount(), 60);
    EXPECT_EQ(branch->CountBefore(1), 0);
    EXPECT_EQ(branch->CountBefore(3), 31);
    auto back = f.RoundTrip(*branch);
    EXPECT_EQ(back->GetSubtreeCount(3), 29);

    // Leaves and indexes without key counts ignore the setters.
    auto leaf = f.NewPage(ptLeaf);
    for (int32_t position = 0; position < 2;) leaf->InsertKey(position, key);
    leaf->SetSubtreeCount(1, 5);
    leaf->IncSubtreeCount(1);
    EXPECT_EQ(leaf->GetSubtreeCount(1), 1);
    PageFixture text(4, true, IndexCompressionNone, true);
    auto noCounts = text.NewPage(ptRootBranch);
    int32_t position = 0;
    noCounts->InsertKey(position, key);
    noCounts->SetSubtreeCount(1, 5);
    noCounts->IncSubtreeCount(1);
    EXPECT_EQ(noCounts->GetSubtreeCount(1), 0);
}

TEST(IndexPage, CapacityAndOverflow) {
    PageFixture f(20, true, IndexCompressionNone);  // data area 4083
    auto branch = f.NewPage(ptBranch);
    auto leaf = f.NewPage(ptLeaf);
    EXPECT_EQ(branch->GetCapacity(), 4083 / 28);
    EXPECT_EQ(leaf->GetCapacity(), 4083 / 24);
    const uint8_t key[20] = {};
    for (int32_t position = 0; position < branch->GetCapacity();) branch->InsertKey(position, key);
    EXPECT_FALSE(branch->IsFull());  // exactly its capacity
    int32_t position = 0;
    branch->InsertKey(position, key);
    EXPECT_TRUE(branch->IsFull());
    // An overfull page cannot be written.
    std::vector<uint8_t> image(4096);
    EXPECT_EQ(EngineErrorOf([&] { branch->SaveData(image.data()); }), VARNOK_INDEXCORRUPT);

    PageFixture g(20, true, IndexCompressionNone, true);
    EXPECT_EQ(g.NewPage(ptBranch)->GetCapacity(), 4083 / 24);

    // Compressed leaves fill by packed length.
    PageFixture h(20, true, IndexCompressionFull);
    auto packed = h.NewPage(ptLeaf);
    uint8_t k[20] = {1};
    int32_t n = 0;
    while (!packed->IsFull()) {
        k[19] = uint8_t(n);
        k[18] = uint8_t(n >> 8);
        packed->InsertKey(n, k);
        packed->UpdateCompression(n, true);
    }
    EXPECT_GT(packed->GetPackedSize(), 4083);
    EXPECT_GT(packed->GetKeyCount(), packed->GetCapacity());
}

TEST(IndexPage, HeaderSettersMarkOnlyChanges) {
    PageFixture f(4, true, IndexCompressionNone);
    auto page = f.NewPage(ptLeaf);
    page->Modified = false;
    page->SetPageType(ptLeaf);
    page->SetPriorPage(0);
    page->SetNextPage(0);
    page->SetKeyCount(0);
    EXPECT_FALSE(page->Modified);
    page->SetNextPage(9);
    EXPECT_TRUE(page->Modified);
    page->Modified = false;
    page->SetKeyCount(3);
    EXPECT_TRUE(page->Modified);
    EXPECT_EQ(page->Size, 3 * PageEntrySize(4));
    EXPECT_EQ(page->GetKeyReference(3), 0);
}

// The header and the packed entries at their offsets, enciphered as a whole for
// an encrypted table.
TEST(IndexPage, ImagesAndCipher) {
    PageFixture f(4, true, IndexCompressionNone);
    auto page = f.NewPage(ptRootLeaf);
    page->SetPriorPage(3);
    page->SetNextPage(5);
    const uint8_t key[4] = {1, 2, 3, 4};
    int32_t position = 0;
    page->InsertKey(position, key);
    page->SetKeyReference(1, 0x0A0B0C0D);
    std::vector<uint8_t> image(4096, 0xAB);
    page->SaveData(image.data());
    EXPECT_FALSE(page->Modified);
    const std::vector<uint8_t> expected = {3, 1, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 21), expected);
    EXPECT_TRUE(std::all_of(image.begin() + 21, image.end(), [](uint8_t b) { return b == 0; }));

    f.Table.Encrypt("secret");
    std::vector<uint8_t> secret(4096);
    page->SaveData(secret.data());
    EXPECT_NE(secret, image);
    auto back = std::make_unique<TPage>(f.File.get());
    back->Clear(1);
    back->LoadData(secret.data());
    EXPECT_EQ(back->GetPageType(), ptRootLeaf);
    EXPECT_EQ(back->GetPriorPage(), 3);
    EXPECT_EQ(back->GetNextPage(), 5);
    EXPECT_EQ(back->GetKeyReference(1), 0x0A0B0C0D);
    EXPECT_EQ(PageKeys(*back), (std::vector<Key>{{1, 2, 3, 4}}));
}

TEST(IndexPage, TextParameterPagesKeepTheirBytes) {
    PageFixture f(4, true, IndexCompressionNone);
    std::vector<uint8_t> image(4096, 0);
    image[0] = ptTextParams;
    image[7] = 12;  // next page of the chain
    for (size_t i = 13; i < image.size(); ++i) image[i] = uint8_t(i * 31);
    TPage page(f.File.get());
    page.Clear(TextIndexSlot);
    page.LoadData(image.data());
    EXPECT_EQ(page.GetPageType(), ptTextParams);
    EXPECT_EQ(page.GetNextPage(), 12);
    ASSERT_EQ(page.Size, 4083);
    EXPECT_EQ(page.Data[0], uint8_t(13 * 31));
    std::vector<uint8_t> again(4096, 0xEE);
    page.SaveData(again.data());
    EXPECT_EQ(again, image);
}

// A page whose counts do not fit its bytes raises 8965 and is left empty.
TEST(IndexPage, DamagedImagesRaiseIndexCorrupt) {
    PageFixture f(12, false, IndexCompressionFull);
    std::mt19937 rng(5);
    auto page = f.NewPage(ptLeaf);
    int32_t position = 0;
    for (const Key& key : RandomKeys(rng, 12, false, 30)) {
        page->InsertKey(position, key.data());
        page->UpdateCompression(position, true);
    }
    std::vector<uint8_t> image(4096);
    page->SaveData(image.data());

    struct Case {
        const char* What;
        size_t Offset;
        uint8_t Value;
    };
    const Case cases[] = {
        {"key count", 2, 0x40},         // 16384 + keys
        {"packed length", 12, 0x30},    // beyond the page
        {"prefix count", 13 + size_t(PackedEntrySize(page->KeyInfo(), 0, page->GetSuffixCount(1))), 200},
        {"suffix count", 14, 250},
        {"page type", 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> damaged = image;
        damaged[c.Offset] = c.Value;
        TPage loaded(f.File.get());
        loaded.Clear(1);
        EVARNOKEngineError error(0, f.Engine.Engine);
        EXPECT_EQ(EngineErrorOf([&] { loaded.LoadData(damaged.data()); }, &error), VARNOK_INDEXCORRUPT);
        EXPECT_EQ(error.TableName, "Orders");
        EXPECT_EQ(error.DatabaseName, "Sales");
        EXPECT_EQ(loaded.GetKeyCount(), 0);
        EXPECT_EQ(loaded.Size, 0);
    }

    // A key size beyond the largest key makes a page with entries corrupt; the
    // largest one itself is fine.
    for (int32_t keySize : {MaxKeyBufferSize, MaxKeyBufferSize + 1}) {
        PageFixture big(keySize, false, IndexCompressionNone, false, 16384);
        auto leaf = big.NewPage(ptRootLeaf);
        std::vector<uint8_t> key(size_t(keySize), 0x5A);
        int32_t at = 0;
        leaf->InsertKey(at, key.data());
        std::vector<uint8_t> bigImage(16384);
        leaf->SaveData(bigImage.data());
        TPage loaded(big.File.get());
        loaded.Clear(1);
        const uint16_t code = EngineErrorOf([&] { loaded.LoadData(bigImage.data()); });
        EXPECT_EQ(code, keySize == MaxKeyBufferSize ? 0 : VARNOK_INDEXCORRUPT) << keySize;
    }
}

// Pages of fixed-size entries are read where they were loaded: every accessor
// answers as it does on the unpacked page, an unchanged page writes back the
// image it came from, and the first change (a key taken from the page itself
// included) unpacks it with all entries kept. Compressed leaves are unpacked
// when loaded.
TEST(IndexPage, FixedEntryPagesAreReadAndChangedInPlace) {
    struct Case {
        const char* Name;
        int32_t KeySize;
        bool Unique;
        bool NoCounts;
        uint8_t Type;
        uint8_t Compression;
        bool InPlace;
    };
    const Case cases[] = {
        {"leaf", 5, true, false, ptLeaf, IndexCompressionNone, true},
        {"non-unique root leaf", 12, false, false, ptRootLeaf, IndexCompressionNone, true},
        {"counted branch", 8, true, false, ptBranch, IndexCompressionNone, true},
        {"branch without counts", 8, true, true, ptRootBranch, IndexCompressionNone, true},
        {"branch of a compressed index", 8, true, false, ptBranch, IndexCompressionFull, true},
        {"compressed leaf", 8, true, false, ptLeaf, IndexCompressionFull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PageFixture f(c.KeySize, c.Unique, c.Compression, c.NoCounts);
        std::mt19937 rng(7);
        const std::vector<Key> keys = RandomKeys(rng, c.KeySize, c.Unique, 60);
        auto model = f.NewPage(c.Type);
        for (size_t i = 0; i < keys.size(); ++i) {
            int32_t position = int32_t(i);
            model->InsertKey(position, keys[i].data());
            model->SetKeyReference(position, int32_t(i * 3 + 1));
            model->SetSubtreeCount(position, int32_t(i + 10));
            model->UpdateCompression(position, true);
        }
        std::vector<uint8_t> image(4096, 0);
        model->SaveData(image.data());
        auto loaded = f.RoundTrip(*model);
        EXPECT_EQ(loaded->IsReadInPlace(), c.InPlace);
        auto same = [&](const TPage& page, const TPage& expected) {
            ASSERT_EQ(page.GetKeyCount(), expected.GetKeyCount());
            EXPECT_EQ(page.GetTotalCount(), expected.GetTotalCount());
            for (int32_t n = 1; n <= expected.GetKeyCount(); ++n) {
                ASSERT_EQ(Key(page.GetKey(n), page.GetKey(n) + c.KeySize),
                          Key(expected.GetKey(n), expected.GetKey(n) + c.KeySize)) << "entry " << n;
                EXPECT_EQ(page.GetKeyReference(n), expected.GetKeyReference(n)) << "entry " << n;
                EXPECT_EQ(page.GetSubtreeCount(n), expected.GetSubtreeCount(n)) << "entry " << n;
                EXPECT_EQ(page.CountBefore(n), expected.CountBefore(n)) << "entry " << n;
                EXPECT_EQ(page.GetPrefixCount(n), expected.GetPrefixCount(n)) << "entry " << n;
                EXPECT_EQ(page.GetSuffixCount(n), expected.GetSuffixCount(n)) << "entry " << n;
            }
        };
        same(*loaded, *model);
        std::vector<uint8_t> again(4096, 0xEE);
        loaded->SaveData(again.data());
        EXPECT_EQ(again, image);
        TPage copy(f.File.get());
        copy.Assign(*loaded);
        EXPECT_TRUE(copy.IsCopyOf(*loaded));
        EXPECT_TRUE(copy.SameContents(*loaded));
        same(copy, *model);

        // Changes: each on the model and on the page read in place.
        for (TPage* page : {model.get(), loaded.get()}) {
            page->SetKeyReference(2, 99);
            int32_t position = 5;
            page->InsertKey(position, page->GetKey(7));
            page->UpdateCompression(position, true);
            page->SetSubtreeCount(position, 3);
            page->UpdateCompression(9, false);
            int32_t removed = 9;
            page->DeleteKey(removed);
            page->SetKey(1, page->GetKey(2));
            page->UpdateCompression(1, true);
            page->ComputePackedSize();
        }
        // Keys set, inserted and deleted in the packed slots: the page saves
        // the very image the model packs.
        EXPECT_EQ(loaded->IsReadInPlace(), c.InPlace);
        EXPECT_FALSE(copy.IsCopyOf(*loaded));
        same(*loaded, *model);
        std::vector<uint8_t> changed(4096, 0xEE), packed(4096, 0x11);
        loaded->SaveData(changed.data());
        model->SaveData(packed.data());
        EXPECT_EQ(changed, packed);
        same(*f.RoundTrip(*loaded), *model);
        // Emptied and filled again in place.
        for (TPage* page : {model.get(), loaded.get()}) {
            for (int32_t removed = page->GetKeyCount(); removed > 0; removed = page->GetKeyCount())
                page->DeleteKey(removed);
            for (int32_t i = 0; i < 3; ++i) {
                int32_t position = i;
                page->InsertKey(position, keys[size_t(i)].data());
                page->SetKeyReference(position, i + 5);
                page->SetSubtreeCount(position, i + 1);
                page->UpdateCompression(position, true);
            }
        }
        EXPECT_EQ(loaded->IsReadInPlace(), c.InPlace);
        same(*loaded, *model);
        loaded->SaveData(changed.data());
        model->SaveData(packed.data());
        EXPECT_EQ(changed, packed);
    }
}

// A page made outside the cache (a cursor's copy of a leaf) takes no bytes
// until it is filled, and a copy or load that outgrows them takes new ones
// without keeping the old: copies of smaller and larger pages in turn, loads
// and new keys must read exactly as the pages they came from.
TEST(IndexPage, PagesMadeOutsideTheCacheTakeTheirBytesWhenFilled) {
    PageFixture f(12, false, IndexCompressionNone);
    TPage copy(f.File.get());
    copy.Clear(1);
    EXPECT_EQ(copy.Capacity(), 0);
    std::mt19937 rng(31);
    for (const int32_t count : {40, 200, 7, 250, 0, 120}) {
        SCOPED_TRACE(testing::Message() << count << " keys");
        auto model = f.NewPage(ptLeaf);
        const std::vector<Key> keys = RandomKeys(rng, 12, false, count);
        for (size_t i = 0; i < keys.size(); ++i) {
            int32_t position = int32_t(i);
            model->InsertKey(position, keys[i].data());
            model->SetKeyReference(position, int32_t(i * 5 + 3));
        }
        const std::vector<Key> expected = PageKeys(*model);
        copy.Assign(*model);
        EXPECT_TRUE(copy.SameContents(*model));
        ASSERT_EQ(PageKeys(copy), expected);
        for (int32_t n = 1; n <= copy.GetKeyCount(); ++n)
            ASSERT_EQ(copy.GetKeyReference(n), model->GetKeyReference(n)) << "entry " << n;
        // Loaded into a fresh page: read in place from the image's bytes.
        auto loaded = f.RoundTrip(*model);
        ASSERT_EQ(PageKeys(*loaded), expected);
        // A key added to the copy: its slot reads zero beyond the key.
        int32_t position = copy.GetKeyCount();
        const Key last(12, 0xFF);
        copy.InsertKey(position, last.data());
        EXPECT_EQ(copy.GetKeyReference(position), 0);
        EXPECT_EQ(Key(copy.GetKey(position), copy.GetKey(position) + 12), last);
        EXPECT_FALSE(copy.SameContents(*model));
    }
}
