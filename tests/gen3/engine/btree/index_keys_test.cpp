/*
 * Checks how TIndexPosition compares index keys, steps them up and down, fills their tails and
 * produces the extreme keys. No test inserts a key: a fixture selects an index description over an
 * in-memory page source, and the position then works on byte vectors laid out by hand or built
 * from a record image. Language 0 orders keys by their plain bytes, while language 9 takes text
 * bytes through a character map, so several operations are tried under both. SelectIndex has to
 * come first, since it tells the position the key's layout; the last test covers descriptions it
 * must refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/value_types.h"
#include "gen4/support/keys.h"
#include "memory_pages.h"

namespace varnok3 {
namespace {

using testing::TMemoryPages;
using Key = std::vector<uint8_t>;

// An index of an integer field and a string field (compare size 6), unique.
struct Fixture {
    // The slot decides the key's shape. The full-text and deleted-record slots have a fixed size
    // and no field list, so descendingInteger has no effect on them.
    Fixture(uint16_t language, bool descendingIndex, bool descendingInteger, uint8_t slot = 1)
        : Pages(TPageKeyDescription{}) {
        TIndexDescription d;
        d.Slot = slot;
        d.Unique = true;
        d.Descending = descendingIndex;
        if (slot == TextIndexSlot) {
            d.KeySize = TextIndexKeySize;
        } else if (slot == DeletedIndexSlot) {
            d.KeySize = DeletedIndexKeySize;
        } else {
            // The integer takes a presence byte and four bytes, 0 to 4; the string takes a
            // presence byte at 5 and its six compared bytes, 6 to 11.
            d.KeySize = 12;
            d.FieldCount = 2;
            d.Fields[0] = {dtInteger, 4, descendingInteger};
            d.Fields[1] = {dtString, 6, false};
        }
        Position.SelectIndex(&Pages, d, language, 0);
    }
    TMemoryPages Pages;
    TIndexPosition Position;
};

// The key of (integer, text) as a key builder lays it out; a NULL integer has
// presence 0. On language 0 a descending integer part is inverted.
Key Make(const Fixture& f, const int32_t* value, const char* text, bool invertInteger) {
    Key key(12, 0);
    if (value != nullptr) {
        key[0] = 1;
        varnok4::EncodeIntegerKey(*value, key.data() + 1);
    }
    if (invertInteger) {
        // The presence byte is inverted too: 1 becomes 0xFE and 0 becomes 0xFF, which is why NULL
        // lands behind every value.
        for (int i = 0; i < 5; ++i) key[i] = uint8_t(~key[i]);
    }
    key[5] = 1;
    // Five characters at most, so byte 11 keeps its zero as the terminator.
    std::strncpy(reinterpret_cast<char*>(key.data() + 6), text, 5);
    return key;
}

TEST(IndexKeys, DescendingFieldOnLanguageZeroSortsByInvertedBytes) {
    Fixture f(0, false, true);
    const int32_t three = 3, five = 5;
    const Key k5 = Make(f, &five, "a", true);
    const Key k3 = Make(f, &three, "a", true);
    const Key null = Make(f, nullptr, "a", true);
    EXPECT_LT(f.Position.CompareKeys(k5.data(), k3.data(), 12), 0);
    EXPECT_LT(f.Position.CompareKeys(k3.data(), null.data(), 12), 0);  // NULL after every value
}

TEST(IndexKeys, DescendingIndexUnderACollationReversesTextAndPresence) {
    Fixture f(9, true, false);  // language 9 (English)
    const int32_t one = 1;
    const Key a = Make(f, &one, "A", false);
    const Key b = Make(f, &one, "B", false);
    EXPECT_LT(f.Position.CompareKeys(b.data(), a.data(), 12), 0);
    Key absent = a;
    // The letter stays in byte 6; the presence byte alone must decide. NULL would come first in
    // ascending order, so the descending index puts it last.
    absent[5] = 0;  // the text is NULL
    EXPECT_GT(f.Position.CompareKeys(absent.data(), a.data(), 12), 0);
    // A case-sensitive collation: "a" and "A" differ, accents are primary-equal.
    Fixture g(9, false, false);
    const Key lower = Make(g, &one, "a", false);
    EXPECT_NE(g.Position.CompareKeys(lower.data(), a.data(), 12), 0);
    // A prefix of n bytes decides on those bytes only.
    const Key a2 = Make(g, &one, "AB", false);
    // Seven bytes cover the integer, the string's presence byte and one character, so "A" and "AB"
    // tie. Over all 12 bytes the shorter text comes first.
    EXPECT_EQ(g.Position.CompareKeys(a.data(), a2.data(), 7), 0);
    EXPECT_LT(g.Position.CompareKeys(a.data(), a2.data(), 12), 0);
}

TEST(IndexKeys, IncrementCarriesOnLanguageZero) {
    Fixture f(0, false, false);
    const int32_t top = 2147483647;
    Key key = Make(f, &top, "", false);
    ASSERT_EQ(Key(key.begin() + 1, key.begin() + 5), Key(4, 0xFF));
    // The carry runs through four 0xFF bytes into the presence byte, 1 to 2. The result lies above
    // every key with presence 1, and the decrement must undo it exactly.
    f.Position.IncrementKey(key.data(), 5);
    EXPECT_EQ(Key(key.begin(), key.begin() + 5), (Key{2, 0, 0, 0, 0}));
    f.Position.DecrementKey(key.data(), 5);
    EXPECT_EQ(Key(key.begin(), key.begin() + 5), (Key{1, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Nothing left to carry into: the first c bytes become the extreme.
    Key all(12, 0xFF);
    // Wrapping round to zero would turn an upper bound into the lowest key, so the bytes stay at
    // the top.
    f.Position.IncrementKey(all.data(), 3);
    EXPECT_EQ(all, Key(12, 0xFF));
    Key zero(12, 0);
    f.Position.DecrementKey(zero.data(), 3);
    EXPECT_EQ(zero, Key(12, 0));
}

TEST(IndexKeys, StepsUnderACollationMoveThroughTheCharacterMap) {
    Fixture f(9, false, false);
    const TCharMap& map = f.Position.CharMap;
    const int32_t one = 1;
    Key key = Make(f, &one, "B", false);
    f.Position.IncrementKey(key.data(), 7);  // the first text byte
    EXPECT_NE(key[6], 'B');
    EXPECT_EQ(f.Position.CharacterOrderIndex(key[6]), f.Position.CharacterOrderIndex(f.Position.NextCharacter('B')));
    EXPECT_GT(f.Position.CompareKeys(key.data(), Make(f, &one, "B", false).data(), 7), 0);
    // The highest character carries into the byte before it.
    Key high = Make(f, &one, "", false);
    // Position 255 of the map holds the highest character, which need not be byte 0xFF.
    high[6] = map[255];
    high[5] = 1;
    f.Position.IncrementKey(high.data(), 7);
    EXPECT_EQ(high[6], map[0]);
    // The carry moves the string's presence byte through the character map as well, not by adding
    // one as on language 0.
    EXPECT_EQ(high[5], f.Position.NextCharacter(1));
    Key low = Make(f, &one, "", false);
    low[6] = map[0];
    f.Position.DecrementKey(low.data(), 7);
    EXPECT_EQ(low[6], map[255]);
}

TEST(IndexKeys, FillsAndExtremes) {
    Fixture zero(0, false, false);
    const int32_t one = 1;
    Key key = Make(zero, &one, "ab", false);
    zero.Position.FillKeyHigh(key.data(), 7);
    EXPECT_EQ(key[6], 'a');
    EXPECT_EQ(Key(key.begin() + 7, key.end()), Key(5, 0xFF));
    zero.Position.FillKeyLow(key.data(), 7);
    EXPECT_EQ(Key(key.begin() + 7, key.end()), Key(5, 0x00));

    Fixture coll(9, false, false);
    const TCharMap& map = coll.Position.CharMap;
    // The 0x55 filler shows that both calls write all 12 bytes and leave nothing of the old
    // content.
    Key low(12, 0x55), high(12, 0x55);
    coll.Position.LowestKey(low.data());
    coll.Position.HighestKey(high.data());
    EXPECT_EQ(low, (Key{0, 0, 0, 0, 0, 0, map[0], map[0], map[0], map[0], map[0], map[0]}));
    // Presence bytes stop at 1 here and integer bytes at 0xFF; only the text bytes come from the
    // character map.
    EXPECT_EQ(high, (Key{1, 0xFF, 0xFF, 0xFF, 0xFF, 1, map[255], map[255], map[255], map[255], map[255], map[255]}));
    // From inside the string part: its presence byte and the integer stay.
    Key part = Make(coll, &one, "xy", false);
    const Key before = part;
    coll.Position.FillKeyLow(part.data(), 7);
    EXPECT_EQ(Key(part.begin(), part.begin() + 7), Key(before.begin(), before.begin() + 7));
    EXPECT_EQ(Key(part.begin() + 7, part.end()), Key(5, map[0]));
    EXPECT_EQ(coll.Position.KeyByteType(0), dtInteger);
    EXPECT_EQ(coll.Position.KeyByteType(6), dtString);
    // Offset 12 is one past the key's last byte and belongs to no field, so the type is 0.
    EXPECT_EQ(coll.Position.KeyByteType(12), 0);
}

TEST(IndexKeys, DeletedRecordsSortAfterLiveOnes) {
    Fixture f(9, true, false, DeletedIndexSlot);  // neither collation nor descending applies
    uint8_t record[9] = {};
    std::vector<Key> keys;
    for (int32_t id = 1; id <= 1003; ++id) {
        // IDs 300, 600 and 900 are marked deleted, which leaves 1000 live records out of 1003.
        record[0] = id % 300 == 0 ? 1 : 0;  // 3 deleted slots
        PutInt32(record + 5, id);
        Key key(5);
        f.Position.BuildDeletedIndexKey(record, key.data(), record);
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        return f.Position.CompareKeys(a.data(), b.data(), 5) < 0;
    });
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(keys[i][0], 0);
    for (int i = 1000; i < 1003; ++i) ASSERT_EQ(keys[i][0], 1);
}

TEST(IndexKeys, FullTextKeysCompareFieldWordAndRecord) {
    Fixture f(9, false, false, TextIndexSlot);
    // Byte 0 is the presence byte, 1 and 2 the field number, 3 to 63 the word and 64 to 67 the
    // record ID, 68 bytes in all.
    auto make = [](uint16_t field, const char* word, int32_t id) {
        Key key(68, 0);
        key[0] = 1;
        varnok4::EncodeWordKey(field, key.data() + 1);
        std::strncpy(reinterpret_cast<char*>(key.data() + 3), word, 60);
        varnok4::EncodeIntegerKey(id, key.data() + 64);
        return key;
    };
    // In each pair the later parts point the other way or are equal, so the first differing part
    // must decide: field, then word, then record ID.
    EXPECT_LT(f.Position.CompareKeys(make(1, "ZEBRA", 9).data(), make(2, "APPLE", 1).data(), 68), 0);
    EXPECT_LT(f.Position.CompareKeys(make(1, "APPLE", 9).data(), make(1, "BERRY", 1).data(), 68), 0);
    EXPECT_LT(f.Position.CompareKeys(make(1, "APPLE", 1).data(), make(1, "APPLE", 2).data(), 68), 0);
    // A word filling its 61 bytes without a terminator stays inside them.
    Key full = make(1, "", 5);
    std::memset(full.data() + 3, 'Q', 61);
    EXPECT_GT(f.Position.CompareKeys(full.data(), make(1, "Q", 5).data(), 68), 0);
    Key low(68), high(68);
    f.Position.LowestKey(low.data());
    f.Position.HighestKey(high.data());
    EXPECT_LT(f.Position.CompareKeys(low.data(), make(1, "APPLE", 1).data(), 68), 0);
    EXPECT_GT(f.Position.CompareKeys(high.data(), make(1, "APPLE", 1).data(), 68), 0);
}

TEST(IndexKeys, DescriptionsThatDoNotFitTheirSlotAreRefused) {
    TMemoryPages pages{TPageKeyDescription{}};
    struct Case {
        uint8_t Slot;
        uint16_t KeySize;
    };
    // The two fixed slots are tried one byte short of their 68 and 5 bytes, the ordinary slot with
    // an empty and an oversized key.
    for (const Case c : {Case{TextIndexSlot, 67}, Case{DeletedIndexSlot, 4}, Case{1, 0}, Case{1, 527}}) {
        TIndexPosition position;
        TIndexDescription d;
        d.Slot = c.Slot;
        d.KeySize = c.KeySize;
        EXPECT_THROW(position.SelectIndex(&pages, d, 0, 0), EVARNOKEngineError) << c.KeySize;
    }
    // Key fields longer than the key.
    TIndexPosition position;
    TIndexDescription d;
    d.Slot = 1;
    d.KeySize = 5;
    d.FieldCount = 1;
    // Eight value bytes alone already exceed the key size of 5.
    d.Fields[0] = {dtInteger, 8, false};
    EXPECT_THROW(position.SelectIndex(&pages, d, 0, 0), EVARNOKEngineError);
}

}  // namespace
}  // namespace varnok3
