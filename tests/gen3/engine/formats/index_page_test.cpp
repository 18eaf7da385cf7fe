/*
 * Exercises an index page in memory and its 4096-byte disk image: entry layout, key packing,
 * capacity, subtree counts and the refusal of damaged images. A test sets the key description,
 * inserts entries, saves the page to a buffer, then compares bytes or loads them into a second
 * page. That page needs the same description first, because the image does not carry it. No file
 * is involved.
 */
#include "gen3/engine/formats/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace varnok3 {
namespace {

using Bytes = std::vector<uint8_t>;

TPageKeyDescription Describe(uint16_t keySize, uint8_t packing, bool unique, uint8_t slot = 1) {
    TPageKeyDescription d;
    d.KeySize = keySize;
    d.Packing = packing;
    d.Unique = unique;
    d.IndexSlot = slot;
    return d;
}

// A leaf holding the keys in order, record n for key n.
void FillLeaf(TPage& page, const std::vector<Bytes>& keys) {
    page.SetPageType(ptRootLeaf);
    for (size_t i = 0; i < keys.size(); ++i) {
        int32_t n = int32_t(i);
        page.InsertEntryAt(keys[i].data(), n);
        page.SetKeyReference(n, int32_t(i + 1));
    }
    // Works out PackedLength and every entry's prefix and trailing counts from the whole page.
    page.ComputePackedSize();
}

TEST(IndexPage, HeaderFieldsLieAtTheirOffsets) {
    TPage page;
    page.Key = Describe(5, kpNone, true);
    page.SetPageType(ptInternal);
    page.SetPriorPage(0x01020304);
    page.SetNextPage(0x0A0B0C0D);
    uint8_t key[5] = {1, 2, 3, 4, 5};
    int32_t n = 0;
    page.InsertEntryAt(key, n);
    page.SetKeyReference(1, 77);
    page.SetSubtreeCount(1, 300);
    uint8_t image[IndexPageSize];
    // The header takes 13 bytes: type 1, key count 2, prior page 4, next page 4, packed length 2.
    // The internal entry adds 5 key bytes, 4 for the child and 4 for the count, and so ends at 26.
    ASSERT_TRUE(page.SaveData(image));
    EXPECT_EQ(image[0], ptInternal);
    EXPECT_EQ(GetUInt16(image + 1), 1);
    EXPECT_EQ(GetInt32(image + 3), 0x01020304);
    EXPECT_EQ(GetInt32(image + 7), 0x0A0B0C0D);
    EXPECT_EQ(GetUInt16(image + 11), 0);
    // Key, child, subtree count, then zeros to the end.
    EXPECT_EQ(Bytes(image + 13, image + 18), Bytes(key, key + 5));
    EXPECT_EQ(GetInt32(image + 18), 77);
    EXPECT_EQ(GetInt32(image + 22), 300);
    for (int i = 26; i < IndexPageSize; ++i) ASSERT_EQ(image[i], 0) << i;
}

TEST(IndexPage, BothPackingModesDropPrefixAndTrailingZeros) {
    TPage page;
    page.Key = Describe(10, kpBoth, true);
    FillLeaf(page, {{0x41, 0x42, 0, 0, 0, 0, 0, 0, 0, 0}, {0x41, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}});
    // The first entry has no predecessor to share with; the second shares just 0x41.
    EXPECT_EQ(page.GetPrefixCount(1), 0);
    EXPECT_EQ(page.GetTrailingCount(1), 8);
    EXPECT_EQ(page.GetPrefixCount(2), 1);
    EXPECT_EQ(page.GetTrailingCount(2), 8);
    // An entry is a prefix count, a trailing count, the remaining key bytes and a 4-byte
    // reference: 2 + 2 + 4 = 8 for the first, 2 + 1 + 4 = 7 for the second.
    EXPECT_EQ(page.PackedLength, 8 + 7);
    uint8_t image[IndexPageSize];
    ASSERT_TRUE(page.SaveData(image));
    const Bytes expected = {0, 8, 0x41, 0x42, 1, 0, 0, 0, 1, 8, 0x43, 2, 0, 0, 0};
    EXPECT_EQ(Bytes(image + 13, image + 13 + expected.size()), expected);
}

TEST(IndexPage, RecordIdSuffixOfNonUniqueKeysIsNeverDropped) {
    // The suffix is all zero: a unique index would drop it, this one keeps it.
    const Bytes key = {1, 7, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t mode : {kpTrailingZeros, kpBoth}) {
        TPage page;
        page.Key = Describe(9, mode, false);
        FillLeaf(page, {key});
        // Of the seven zeros at the end, four belong to the record ID suffix, so 3 count as
        // trailing.
        EXPECT_EQ(page.GetTrailingCount(1), 3) << int(mode);
        uint8_t image[IndexPageSize];
        ASSERT_TRUE(page.SaveData(image));
        TPage back;
        back.Key = page.Key;
        ASSERT_TRUE(back.LoadData(image, false));
        EXPECT_EQ(Bytes(back.GetKey(1), back.GetKey(1) + 9), key);
    }
    // Fewer than 5 bytes after the prefix: nothing trails in mode 3.
    TPage page;
    page.Key = Describe(9, kpBoth, false);
    FillLeaf(page, {{1, 7, 0, 0, 0, 0, 0, 0, 1}, {1, 7, 0, 0, 0, 0, 0, 0, 2}});
    // A shared prefix, unlike trailing zeros, may reach into the suffix: the keys agree in 8
    // bytes, which leaves one byte to store.
    EXPECT_EQ(page.GetPrefixCount(2), 8);
    EXPECT_EQ(page.GetTrailingCount(2), 0);
}

TEST(IndexPage, Capacities) {
    TPage page;
    page.Key = Describe(10, kpNone, true);
    page.SetPageType(ptLeaf);
    // Entries have 4096 - 13 = 4083 bytes. A leaf entry takes 10 + 4, and 4083 / 14 gives 291.
    EXPECT_EQ(page.GetCapacity(), 291);
    page.SetPageType(ptInternal);
    // An internal entry adds a 4-byte subtree count, so 4083 / 18 gives 226. Without counts it
    // shrinks to 14 bytes and 291 fit again.
    EXPECT_EQ(page.GetCapacity(), 226);
    page.Key.NoKeyCounts = true;
    EXPECT_EQ(page.GetCapacity(), 291);
    page.Key = Describe(68, kpBoth, true, TextIndexSlot);
    EXPECT_EQ(page.GetCapacity(), 4083 / 72);  // full-text internal entries carry no counts
    page.SetPageType(ptLeaf);
    // Packed leaf entries differ in length, so there is no fixed capacity to report.
    EXPECT_EQ(page.GetCapacity(), 0);
}

TEST(IndexPage, OverfullOneEntryBeyondCapacity) {
    TPage page;
    page.Key = Describe(10, kpNone, true);
    std::vector<Bytes> keys;
    for (int i = 0; i < 291; ++i) keys.push_back({0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)});
    FillLeaf(page, keys);
    EXPECT_FALSE(page.IsOverfull());
    int32_t n = 291;
    // 291 entries take 4074 bytes and one more makes 4088, above 4083. The page still accepts it
    // in memory; the repeated key breaks the order, but only size matters here.
    page.InsertEntryAt(keys[0].data(), n);
    EXPECT_TRUE(page.IsOverfull());
}

TEST(IndexPage, EveryModeRoundTripsRandomKeys) {
    std::mt19937 random(5);
    for (bool unique : {true, false}) {
        for (uint8_t mode : {kpNone, kpSharedPrefix, kpTrailingZeros, kpBoth}) {
            for (uint16_t k : {5, 9, 30, 300}) {
                TPage page;
                page.Key = Describe(k, mode, unique);
                std::vector<Bytes> keys;
                for (int i = 0; i < 40; ++i) {
                    Bytes key(k, 0);
                    // Runs of zeros and shared heads, as real keys have.
                    const int used = int(random() % k);
                    for (int b = 0; b < used; ++b) key[b] = (random() % 3 == 0) ? 0 : uint8_t(random() % 4);
                    if (!unique) key[k - 1] = uint8_t(random() % 2);
                    keys.push_back(key);
                }
                std::sort(keys.begin(), keys.end());
                FillLeaf(page, keys);
                // Forty unpacked keys of 300 bytes need 40 * 304 = 12160 bytes, so that
                // combination is passed over here.
                if (page.IsOverfull()) continue;
                uint8_t image[IndexPageSize];
                ASSERT_TRUE(page.SaveData(image));
                TPage back;
                back.Key = page.Key;
                ASSERT_TRUE(back.LoadData(image, false)) << int(mode) << " " << k;
                ASSERT_EQ(back.KeyCount, keys.size());
                for (size_t i = 0; i < keys.size(); ++i) {
                    ASSERT_EQ(Bytes(back.GetKey(int32_t(i + 1)), back.GetKey(int32_t(i + 1)) + k), keys[i]);
                    ASSERT_EQ(back.GetKeyReference(int32_t(i + 1)), int32_t(i + 1));
                }
                EXPECT_EQ(back.PackedLength, page.PackedLength);
            }
        }
    }
}

// Inserting and removing single entries keeps a packed leaf's length and counts
// exactly as a full recomputation leaves them, so the saved image is the same.
TEST(IndexPage, SingleEntryChangesKeepThePackedFormCurrent) {
    std::mt19937 random(11);
    for (bool unique : {true, false}) {
        for (uint8_t mode : {kpSharedPrefix, kpTrailingZeros, kpBoth}) {
            for (uint16_t k : {5, 9, 30}) {
                TPage page;
                page.Key = Describe(k, mode, unique);
                page.SetPageType(ptRootLeaf);
                std::vector<Bytes> keys;
                for (int step = 0; step < 400; ++step) {
                    if (keys.empty() || random() % 3 != 0) {
                        Bytes key(k, 0);
                        const int used = int(random() % k);
                        for (int b = 0; b < used; ++b) key[b] = (random() % 3 == 0) ? 0 : uint8_t(random() % 4);
                        if (!unique) key[k - 1] = uint8_t(random() % 2);
                        // lower_bound gives the number of smaller keys, which is the n
                        // InsertEntryAt expects; a duplicate goes in front of its equals.
                        auto at = std::lower_bound(keys.begin(), keys.end(), key);
                        int32_t n = int32_t(at - keys.begin());
                        keys.insert(at, key);
                        page.InsertEntryAt(key.data(), n);
                        page.SetKeyReference(n, step);
                    } else {
                        int32_t n = int32_t(random() % keys.size()) + 1;
                        keys.erase(keys.begin() + (n - 1));
                        page.DeleteEntryAt(n);
                    }
                    // A page too long for its image cannot be compared; this ends only the current
                    // combination of settings.
                    if (page.PackedLength > PageDataSize) break;
                    TPage fresh;
                    fresh.Key = page.Key;
                    // The copy has the same entries but recomputes their packing, which exposes a
                    // neighbour left stale: a key inserted between two others can change the
                    // prefix count of the one after it.
                    fresh.Assign(page);
                    fresh.ComputePackedSize();
                    ASSERT_EQ(page.PackedLength, fresh.PackedLength) << int(mode) << " " << k << " " << step;
                    uint8_t image[IndexPageSize];
                    uint8_t expected[IndexPageSize];
                    ASSERT_TRUE(page.SaveData(image));
                    ASSERT_TRUE(fresh.SaveData(expected));
                    ASSERT_EQ(std::memcmp(image, expected, IndexPageSize), 0) << int(mode) << " " << k << " " << step;
                }
            }
        }
    }
}

TEST(IndexPage, FreePageIsWrittenWithItsHeaderOnly) {
    TPage page;
    page.Key = Describe(5, kpNone, true);
    FillLeaf(page, {{1, 0, 0, 0, 1}, {1, 0, 0, 0, 2}});
    page.SetNextPage(12);
    page.Free = true;
    uint8_t image[IndexPageSize];
    ASSERT_TRUE(page.SaveData(image));
    // Both keys are still in memory, yet the image counts none, while the link to page 12 is kept.
    EXPECT_EQ(GetUInt16(image + PageKeyCountOffset), 0);
    EXPECT_EQ(GetInt32(image + PageNextOffset), 12);
    for (int i = PageHeaderSize; i < IndexPageSize; ++i) ASSERT_EQ(image[i], 0);
}

TEST(IndexPage, DamagedImagesAreRefused) {
    // A sound packed leaf of two entries, then one damage per case.
    TPage page;
    page.Key = Describe(10, kpBoth, true);
    FillLeaf(page, {{0x41, 0x42, 0, 0, 0, 0, 0, 0, 0, 0}, {0x41, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}});
    uint8_t sound[IndexPageSize];
    ASSERT_TRUE(page.SaveData(sound));
    struct Case {
        const char* Name;
        int Offset;
        uint8_t Value;
    };
    // The sound image has a 13-byte header and entries of 8 and 7 bytes. Byte 12 is the high byte
    // of the packed length, so 0x10 turns 15 into 0x100F, or 4111. The entries start at 13 and 21,
    // the first with nothing before it to share. A count of 11 exceeds the 10-byte key.
    const Case cases[] = {
        {"page type 5", 0, 5},
        {"key count beyond the bytes", 1, 200},
        {"packed length beyond 4083", 12, 0x10},
        {"packed length shorter than the entries", 11, 14},
        {"prefix on the first entry", 13, 1},
        {"prefix beyond the key", 13 + 8, 11},
        {"trailing count beyond the key", 14, 11},
    };
    for (const Case& c : cases) {
        uint8_t image[IndexPageSize];
        std::memcpy(image, sound, sizeof image);
        image[c.Offset] = c.Value;
        TPage back;
        back.Key = page.Key;
        EXPECT_FALSE(back.LoadData(image, false)) << c.Name;
        // A refused image must leave the page empty, without entries read before the damage was
        // found.
        EXPECT_EQ(back.KeyCount, 0) << c.Name;
    }
    // Fixed-size entries: a count that needs more than 4083 bytes.
    TPage fixed;
    fixed.Key = Describe(10, kpNone, true);
    uint8_t image[IndexPageSize] = {};
    image[0] = ptLeaf;
    // 292 * 14 = 4088 bytes do not fit, while 291 * 14 = 4074 do. The zero-filled entries are all
    // equal, and that alone is no reason for refusal.
    PutInt16(image + 1, 292);
    EXPECT_FALSE(fixed.LoadData(image, false));
    PutInt16(image + 1, 291);
    EXPECT_TRUE(fixed.LoadData(image, false));
}

TEST(IndexPage, CountsOfInternalPages) {
    TPage page;
    page.Key = Describe(5, kpNone, true);
    page.SetPageType(ptRootInternal);
    for (int i = 0; i < 3; ++i) {
        uint8_t key[5] = {1, 0, 0, 0, uint8_t(i)};
        int32_t n = i;
        page.InsertEntryAt(key, n);
        page.SetSubtreeCount(n, 10 * (i + 1));
    }
    EXPECT_EQ(page.CountBefore(1), 0);
    // The counts are 10, 20 and 30, so 10 + 20 lie before entry 3 and the total is 60.
    EXPECT_EQ(page.CountBefore(3), 30);
    EXPECT_EQ(page.GetTotalCount(), 60);
    // Without counts the entries keep none and report none.
    page.Key.NoKeyCounts = true;
    // With counts switched off this call changes nothing, so entry 1 still returns the 10 it was
    // given earlier.
    page.SetSubtreeCount(1, 99);
    EXPECT_EQ(page.GetSubtreeCount(1), 10);
}

}  // namespace
}  // namespace varnok3
