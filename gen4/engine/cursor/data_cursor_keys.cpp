// Keys of the current index, searches by key and by field values, and ranges.
//
// A key of an ordinary index is, per key field, a NULL byte (1 = value) and the
// field's value in its order-preserving key form, `GetFieldCompareSize` bytes
// wide (strings upper-cased first when the index ignores case); a non-unique
// index appends the record's RecordID so that all keys of the index differ.
// Descending fields are stored like ascending ones: only the comparison
// (`KeyComparator`) reverses them. In natural order a record's key is its
// physical record number, 4 bytes little-endian, and keys compare as numbers.
//
// A search or range on a leading part of a key works on a prefix of L bytes and
// pads the rest: the low end with the lowest value each byte can take in index
// order, the high end with the highest, so that a prefix covers every key that
// starts with it. The NULL byte of a field pads like any other byte (0 or 255,
// swapped for a descending field), which also makes a padded key lie strictly
// beyond every real key that differs from it only after the prefix.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen4/engine/byte_order.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/field_values.h"
#include "gen4/support/keys.h"

namespace varnok4 {

namespace {

// The full-text key: a 3-byte head, the word, the record id.
constexpr int32_t TextKeyHeadSize = 3;
constexpr int32_t TextKeyRecordIdOffset = 64;
// The RecordID suffix of a non-unique key.
constexpr int32_t RecordIdSuffixSize = 4;

// The lowest and highest character in the table's collation order; byte order
// when the cursor has no collation table (closed or remote).
uint8_t LowestCharacter(const uint8_t* sortOrder) { return sortOrder != nullptr ? sortOrder[0] : 0; }
uint8_t HighestCharacter(const uint8_t* sortOrder) { return sortOrder != nullptr ? sortOrder[255] : 255; }

}  // namespace

// ======================= Building and comparing keys ===========================

int32_t TDataCursor::GetCurrentKeySize() const {
    return Position.IsNaturalOrder() ? 4 : Position.KeySize;
}

void TDataCursor::BuildKey(const uint8_t* record, uint8_t* key) {
    const int32_t keySize = std::min(GetCurrentKeySize(), MaxKeyBufferSize);
    std::memset(key, 0, size_t(std::max(keySize, 0)));
    if (Position.IsNaturalOrder()) {
        PutUInt32LE(key, uint32_t(GetRecordPosition(record)));
        return;
    }
    // One field's in-record value at a time: a copy, because a case-insensitive
    // index upper-cases the text in place before encoding it.
    std::vector<uint8_t> value;
    int32_t at = 0;
    for (int32_t i = 0; i < KeyFieldCount; ++i) {
        const TFieldDescriptor* field = KeyFieldDescriptors[size_t(i)];
        if (field == nullptr) break;  // the comparison ends the key here too
        const int32_t compareSize = GetFieldCompareSize(*field);
        if (at + 1 + compareSize > keySize) break;  // a definition that does not fit its key size
        value.assign(std::max<size_t>(field->PhysicalSize(), 8), 0);
        bool isNull = true;
        GetFieldValue(*field, record, value.data(), isNull);
        if (!isNull) {
            EncodeFieldKey(*field, value, std::span<uint8_t>(key + at, size_t(1 + compareSize)),
                           TextCaseOf(IndexCaseInsensitive), LocaleId);
        }
        at += 1 + compareSize;
    }
    if (!Position.IndexUnique && keySize >= RecordIdSuffixSize) {
        EncodeIntegerKey(GetRecordID(record), key + keySize - RecordIdSuffixSize);
    }
}

int TDataCursor::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t length) const {
    if (length <= 0) return 0;
    if (Position.IsNaturalOrder() && length >= 4) {
        const int32_t x = GetInt32LE(a);
        const int32_t y = GetInt32LE(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return KeyComparator.CompareKeys(a, b, length);
}

bool TDataCursor::CurrentKeyMatches(const uint8_t* key, int32_t length) {
    if (CurrentRecord.empty()) return false;
    TKeyBuffer current{};
    BuildKey(CurrentRecord.data(), current.data());
    return CompareKeys(current.data(), key, std::min(length, GetCurrentKeySize())) == 0;
}

int32_t TDataCursor::KeyPrefixLength(int32_t fieldCount, int32_t partialLength) const {
    const int32_t count = std::clamp(fieldCount, 0, KeyFieldCount);
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i) {
        const TFieldDescriptor* field = KeyFieldDescriptors[size_t(i)];
        if (field == nullptr) break;
        length += GetFieldCompareSize(*field) + 1;
    }
    // A partial length counts characters of the next field; more characters
    // than the field holds mean the whole field, never bytes of the one after.
    if (partialLength > 0 && count < KeyFieldCount && KeyFieldDescriptors[size_t(count)] != nullptr) {
        length += std::min<int32_t>(partialLength, GetFieldCompareSize(*KeyFieldDescriptors[size_t(count)])) + 1;
    }
    return std::min(length, GetCurrentKeySize());
}

namespace {

// Fills the bytes of `key` from `length` to `keySize` with the lowest (`high`
// false) or highest value each byte takes in index order.
struct TKeyPadding {
    uint8_t* Key;
    int32_t Length;
    int32_t KeySize;
    bool High;
    const uint8_t* SortOrder;

    // Bytes [from, to) as a byte field or a character field.
    void Fill(int32_t from, int32_t to, bool descending, bool text) const {
        from = std::max(from, Length);
        to = std::min(to, KeySize);
        if (from >= to) return;
        const bool highest = High != descending;
        uint8_t value;
        if (text)
            value = highest ? HighestCharacter(SortOrder) : LowestCharacter(SortOrder);
        else
            value = highest ? 255 : 0;
        std::memset(Key + from, value, size_t(to - from));
    }
};

void PadKey(const TDataCursor& cursor, uint8_t* key, int32_t length, bool high) {
    const int32_t keySize = std::min(cursor.GetCurrentKeySize(), MaxKeyBufferSize);
    const TKeyPadding pad{key, std::max(length, 0), keySize, high, cursor.SortOrder};
    if (pad.Length >= keySize) return;
    if (cursor.Position.IsNaturalOrder()) {
        pad.Fill(0, keySize, false, false);
        return;
    }
    if (cursor.Position.IndexNumber == TextIndexSlot) {
        pad.Fill(0, TextKeyHeadSize, false, false);
        pad.Fill(TextKeyHeadSize, TextKeyRecordIdOffset, false, true);
        pad.Fill(TextKeyRecordIdOffset, keySize, false, false);
        return;
    }
    int32_t at = 0;
    for (int32_t i = 0; i < cursor.KeyFieldCount && at < keySize; ++i) {
        const TFieldDescriptor* field = cursor.KeyFieldDescriptors[size_t(i)];
        if (field == nullptr) break;
        const int32_t compareSize = GetFieldCompareSize(*field);
        const bool descending = cursor.KeyFieldDescending[size_t(i)];
        pad.Fill(at, at + 1, descending, false);  // the NULL byte
        pad.Fill(at + 1, at + 1 + compareSize, descending, field->Type() == dtString);
        at += 1 + compareSize;
    }
    // The RecordID of a non-unique key, and whatever follows fields the
    // comparison does not know, compare ascending as bytes.
    pad.Fill(at, keySize, false, false);
}

}  // namespace

void TDataCursor::PadLowKey(uint8_t* key, int32_t length) const { PadKey(*this, key, length, false); }

void TDataCursor::PadHighKey(uint8_t* key, int32_t length) const { PadKey(*this, key, length, true); }

}  // namespace varnok4
