#include "gen4/engine/btree/key_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gen4/support/field_descriptor.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/support/keys.h"

using namespace varnok4;

namespace {

constexpr uint32_t kGerman = 1031;

using Key = std::vector<uint8_t>;

// Key builders: a field part is its NULL byte and value bytes.
void AddText(Key& key, const std::string& text, int32_t compareSize, bool isNull = false) {
    key.push_back(isNull ? 0 : 1);
    Key value(size_t(compareSize), 0);
    if (!isNull) std::memcpy(value.data(), text.data(), std::min(text.size(), value.size() - 1));
    key.insert(key.end(), value.begin(), value.end());
}
void AddInteger(Key& key, int32_t v, bool isNull = false) {
    key.push_back(isNull ? 0 : 1);
    uint8_t bytes[4] = {};
    if (!isNull) EncodeIntegerKey(v, bytes);
    key.insert(key.end(), bytes, bytes + 4);
}
void AddRecordId(Key& key, int32_t id) {
    uint8_t bytes[4];
    EncodeIntegerKey(id, bytes);
    key.insert(key.end(), bytes, bytes + 4);
}

int Compare(const TKeyComparator& c, const Key& a, const Key& b, int32_t length = -1) {
    return c.CompareKeys(a.data(), b.data(), length < 0 ? int32_t(a.size()) : length);
}

Key TextKey(uint16_t field, const std::string& word, int32_t recordId) {
    Key k(68, 0);
    k[0] = 1;
    EncodeWordKey(field, &k[1]);
    std::memcpy(&k[3], word.data(), std::min<size_t>(word.size(), 60));
    EncodeIntegerKey(recordId, &k[64]);
    return k;
}

}  // namespace

// Text fields: bytes under locale 0, collation under a locale; descending fields
// reversed, NULL before any value.
TEST(KeyCompare, TextByLocaleAndDirection) {
    struct Case {
        uint32_t Locale;
        bool Descending;
        std::string A, B;
        bool NullA;
        int Expected;
    };
    const Case cases[] = {
        {0, false, "B", "a", false, -1},       // byte order: 'B' < 'a'
        {kGerman, false, "B", "a", false, 1},  // collation: a before B
        {kGerman, false, "a", "A", false, -1}, // case still counts
        {kGerman, false, "\xC4pfel", "Birne", false, -1},  // Ä sorts with A
        {0, false, "\xC4pfel", "Birne", false, 1},
        {kGerman, true, "B", "a", false, -1},
        {0, true, "B", "a", false, 1},
        {0, false, "", "", false, 0},
        {0, false, "", "a", true, -1},         // NULL before a value
        {kGerman, false, "", "a", true, -1},
        {kGerman, true, "", "a", true, 1},     // and after it when descending
        {kGerman, false, "same", "same", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Locale << " " << c.Descending << " " << c.A << " " << c.B);
        TKeyComparator compare(c.Locale, {{11, true, c.Descending}});
        Key a, b;
        AddText(a, c.A, 11, c.NullA);
        AddText(b, c.B, 11);
        EXPECT_EQ(Compare(compare, a, b), c.Expected);
        EXPECT_EQ(Compare(compare, b, a), -c.Expected);
    }
}

// Several fields: the first difference decides, each field in its own
// direction; the record id of a non-unique key is always ascending.
TEST(KeyCompare, FieldsInTurnAndTheRecordIdSuffix) {
    for (uint32_t locale : {0u, kGerman}) {
        SCOPED_TRACE(locale);
        TKeyComparator compare(locale, {{4, false, true}, {9, true, false}, {4, false, true}});
        auto key = [](int32_t first, const std::string& text, int32_t third, int32_t id) {
            Key k;
            AddInteger(k, first);
            AddText(k, text, 9);
            AddInteger(k, third);
            AddRecordId(k, id);
            return k;
        };
        EXPECT_EQ(Compare(compare, key(2, "a", 0, 1), key(1, "a", 0, 1)), -1);  // descending
        EXPECT_EQ(Compare(compare, key(1, "a", 0, 1), key(1, "b", 0, 1)), -1);
        EXPECT_EQ(Compare(compare, key(1, "a", 5, 1), key(1, "a", 7, 1)), 1);   // descending
        EXPECT_EQ(Compare(compare, key(1, "a", 5, 1), key(1, "a", 5, 2)), -1);  // record id ascending
        EXPECT_EQ(Compare(compare, key(1, "a", 5, -1), key(1, "a", 5, 2)), -1);
        EXPECT_EQ(Compare(compare, key(1, "a", 5, 9), key(1, "a", 5, 9)), 0);
    }
}

// A compare length cuts the key anywhere; the bytes after it never count, also
// when it ends inside a text or right after a NULL byte.
TEST(KeyCompare, LeadingPartsOfKeys) {
    for (uint32_t locale : {0u, kGerman}) {
        SCOPED_TRACE(locale);
        TKeyComparator compare(locale, {{4, false, false}, {9, true, false}});
        Key a, b;
        AddInteger(a, 7);
        AddText(a, "ABx", 9);
        AddInteger(b, 7);
        AddText(b, "ABy", 9);
        EXPECT_EQ(Compare(compare, a, b), -1);
        EXPECT_EQ(Compare(compare, a, b, 5 + 1 + 2), 0);  // first two characters
        EXPECT_EQ(Compare(compare, a, b, 5 + 1 + 3), -1);
        EXPECT_EQ(Compare(compare, a, b, 5 + 1), 0);      // only the NULL byte of the text
        EXPECT_EQ(Compare(compare, a, b, 5), 0);
        EXPECT_EQ(Compare(compare, a, b, 0), 0);
    }
    // The longest key compares over all of its 4110 bytes.
    TKeyComparator wide(kGerman, {{4105, true, false}});
    Key a, b;
    AddText(a, std::string(4104, 'x'), 4105);
    AddRecordId(a, 1);
    b = a;
    ASSERT_EQ(a.size(), size_t(MaxKeyBufferSize));
    b[4109] = 2;
    EXPECT_EQ(Compare(wide, a, b), -1);
}

TEST(KeyCompare, FullTextKeys) {
    TKeyComparator compare = TKeyComparator::ForIndex(TextIndexSlot, TIndexDescriptor{}, kGerman, nullptr);
    ASSERT_TRUE(compare.IsTextIndex());
    EXPECT_EQ(Compare(compare, TextKey(1, "ZEBRA", 1), TextKey(2, "APFEL", 1)), -1);  // field first
    EXPECT_EQ(Compare(compare, TextKey(1, "\xC4PFEL", 9), TextKey(1, "BIRNE", 1)), -1);  // collated word
    EXPECT_EQ(Compare(compare, TextKey(1, "BIRNE", 2), TextKey(1, "BIRNE", 10)), -1);  // then the record id
    EXPECT_EQ(Compare(compare, TextKey(1, "BIRNE", 2), TextKey(1, "BIRNE", 10), 64), 0);
    EXPECT_EQ(Compare(compare, TextKey(1, "ZEBRA", 1), TextKey(1, "APFEL", 1), 3), 0);
    TKeyComparator bytes = TKeyComparator::ForIndex(TextIndexSlot, TIndexDescriptor{}, 0, nullptr);
    EXPECT_EQ(Compare(bytes, TextKey(1, "\xC4PFEL", 9), TextKey(1, "BIRNE", 1)), 1);
}

// Field descriptors by number, as a table's field list gives them to a comparator.
struct TFieldTable {
    std::map<int16_t, TFieldDescriptor> Fields;
    void Add(int16_t number, uint8_t type, uint16_t size) {
        TFieldDescriptor f;
        f.SetNumber(number);
        f.SetType(type);
        f.SetDeclaredSize(size);
        SetFieldPhysicalSize(f);
        Fields[number] = f;
    }
    TFieldLookup Lookup() {
        return [this](int16_t n) -> const TFieldDescriptor* {
            auto it = Fields.find(n);
            return it == Fields.end() ? nullptr : &it->second;
        };
    }
};

// The comparator of an index definition takes each key field's compare size and
// kind from the table's fields.
TEST(KeyCompare, ForIndexDefinition) {
    TFieldTable fields;
    fields.Add(1, dtString, 10);
    fields.Add(2, dtBCD, 0);
    fields.Add(3, dtInteger, 0);
    const TFieldLookup lookup = fields.Lookup();
    TIndexDescriptor d;
    d.SetFieldCount(5);
    const int16_t numbers[] = {1, 2, -1, -2, 3};
    for (int i = 0; i < 5; ++i) d.SetFieldNumber(i, numbers[i]);
    d.SetFieldDescending(1, true);
    TKeyComparator compare = TKeyComparator::ForIndex(1, d, kGerman, lookup);
    ASSERT_EQ(compare.Fields().size(), 5u);
    const int32_t sizes[] = {11, 8, 4, 16, 4};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(compare.Fields()[i].CompareSize, sizes[i]) << i;
    EXPECT_TRUE(compare.Fields()[0].IsText);
    EXPECT_FALSE(compare.Fields()[1].IsText);
    EXPECT_TRUE(compare.Fields()[1].Descending);

    // A field the table does not have ends the list.
    d.SetFieldNumber(1, 77);
    EXPECT_EQ(TKeyComparator::ForIndex(1, d, kGerman, lookup).Fields().size(), 1u);
    // Under locale 0 no field is collated.
    EXPECT_FALSE(TKeyComparator::ForIndex(1, d, 0, lookup).Fields()[0].IsText);
}

// A kept comparator serves again only for the layout it was built from: any
// change of the definition, of a key field's kind or size, or of the locale
// asks for a new one.
TEST(KeyCompare, KeptComparatorMatchesOnlyItsOwnLayout) {
    TFieldTable fields;
    fields.Add(1, dtString, 10);
    fields.Add(2, dtInteger, 0);
    fields.Add(3, dtString, 20);
    fields.Add(4, dtInteger, 0);
    const TFieldLookup lookup = fields.Lookup();
    TIndexDescriptor built;
    built.SetFieldCount(2);
    built.SetFieldNumber(0, 1);
    built.SetFieldNumber(1, 2);
    const TKeyComparator kept = TKeyComparator::ForIndex(1, built, kGerman, lookup);
    EXPECT_TRUE(kept.IsForIndex(1, built, kGerman, lookup));

    struct Case {
        const char* change;
        std::function<void(TIndexDescriptor&)> edit;
        uint32_t locale;
        int32_t slot;
    };
    const Case cases[] = {
        {"another locale", [](TIndexDescriptor&) {}, 0, 1},
        {"the text slot", [](TIndexDescriptor&) {}, kGerman, TextIndexSlot},
        {"a descending field", [](TIndexDescriptor& d) { d.SetFieldDescending(1, true); }, kGerman, 1},
        {"a longer text field", [](TIndexDescriptor& d) { d.SetFieldNumber(0, 3); }, kGerman, 1},
        {"an integer for the text", [](TIndexDescriptor& d) { d.SetFieldNumber(0, 4); }, kGerman, 1},
        {"one field more", [](TIndexDescriptor& d) { d.SetFieldCount(3), d.SetFieldNumber(2, 4); }, kGerman, 1},
        {"one field less", [](TIndexDescriptor& d) { d.SetFieldCount(1); }, kGerman, 1},
        {"a field the table lacks", [](TIndexDescriptor& d) { d.SetFieldNumber(1, 77); }, kGerman, 1},
    };
    for (const Case& c : cases) {
        TIndexDescriptor changed = built;
        c.edit(changed);
        EXPECT_FALSE(kept.IsForIndex(c.slot, changed, c.locale, lookup)) << c.change;
        // What ForIndex builds for the change is kept for it in turn.
        EXPECT_TRUE(TKeyComparator::ForIndex(c.slot, changed, c.locale, lookup)
                        .IsForIndex(c.slot, changed, c.locale, lookup))
            << c.change;
    }
    // The same layout under another slot number is the same comparator.
    EXPECT_TRUE(kept.IsForIndex(2, built, kGerman, lookup));
}

// Random keys: the comparison is antisymmetric and, with plain ascending
// fields, the unsigned byte order.
TEST(KeyCompare, RandomKeysAreConsistent) {
    std::mt19937 rng(17);
    TKeyComparator collated(kGerman, {{6, true, false}, {4, false, true}});
    TKeyComparator plain(kGerman, {{4, false, false}, {6, false, false}});
    for (int i = 0; i < 5000; ++i) {
        Key a(15), b(15);
        for (auto* k : {&a, &b}) {
            for (auto& byte : *k) byte = uint8_t("\0\1ABab\xC4\xE4"[rng() % 8]);
        }
        const int32_t length = int32_t(rng() % 16);
        const int ab = Compare(collated, a, b, length);
        EXPECT_EQ(ab, -Compare(collated, b, a, length));
        const int bytes = std::memcmp(a.data(), b.data(), size_t(length));
        EXPECT_EQ(Compare(plain, a, b, length), bytes < 0 ? -1 : (bytes > 0 ? 1 : 0));
    }
}
