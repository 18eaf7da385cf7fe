// Comparing index keys.
//
// A key is a row of key fields, each a NULL byte (1 = value) followed by the
// value in its order-preserving key encoding (field_values.h), and, in a
// non-unique index, the record id (4 bytes) that makes every key distinct.
// Descending fields are stored like ascending ones; the comparison reverses
// them. So everything except text compares as unsigned bytes; text fields of a
// table with a locale compare by the locale's collation instead, and the
// full-text index (slot 31) has its own fixed layout:
//
//   bytes 0-2    1, then the field number big-endian     unsigned bytes
//   bytes 3-63   the word, zero-padded                   collation, case-sensitive
//   bytes 64-67  the record id                           unsigned bytes
//
// `TKeyComparator` is built once from an index definition and the table's field
// descriptors and then answers `CompareKeys` for the B-tree and the cursor. A
// comparison never reads beyond `length` bytes of either key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace varnok4 {

struct TFieldDescriptor;
struct TIndexDescriptor;

// One key field as the comparison sees it.
struct TKeyField {
    int32_t CompareSize = 0;  // value bytes after the NULL byte
    bool IsText = false;      // a string field: collated under a locale other than 0
    bool Descending = false;
};

// Finds a field descriptor by field number (-1 and -2: the system fields);
// nullptr when there is none.
using TFieldLookup = std::function<const TFieldDescriptor*(int16_t number)>;

class TKeyComparator {
public:
    // Plain unsigned bytes: natural order and keys of no known layout.
    TKeyComparator() = default;
    TKeyComparator(uint32_t localeId, std::vector<TKeyField> fields, bool textIndex = false);

    // The comparator of index `slot` (31: the full-text layout). A key field whose
    // number finds no descriptor ends the list: the bytes from there on compare
    // unsigned and ascending.
    static TKeyComparator ForIndex(int32_t slot, const TIndexDescriptor& index, uint32_t localeId,
                                   const TFieldLookup& findField);
    // True when `ForIndex` would build this very comparator from the same
    // arguments: a kept comparator then serves again without being rebuilt.
    bool IsForIndex(int32_t slot, const TIndexDescriptor& index, uint32_t localeId,
                    const TFieldLookup& findField) const;

    // -1, 0 or 1 over the first `length` bytes; the first difference decides.
    // Plain bytes, the common case of every search, compare inline.
    int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t length) const {
        if (PlainBytes && !TextIndex && length > 0 && a != nullptr && b != nullptr) {
            const int c = std::memcmp(a, b, size_t(length));
            return (c > 0) - (c < 0);
        }
        return CompareLaidOutKeys(a, b, length);
    }

    // Keys compare as unsigned bytes (`CompareKeys` is one memcmp).
    bool IsPlainBytes() const { return PlainBytes && !TextIndex; }
    // Keys compare equal only when their bytes are equal: no collated text
    // (a descending field orders the other way but keeps equality).
    bool EqualKeysAreEqualBytes() const {
        return !TextIndex && std::none_of(KeyFields.begin(), KeyFields.end(), [](const TKeyField& f) { return f.IsText; });
    }
    uint32_t LocaleId() const { return Locale; }
    bool IsTextIndex() const { return TextIndex; }
    const std::vector<TKeyField>& Fields() const { return KeyFields; }

private:
    // `CompareKeys` by the key's fields, text index layout and collation.
    int CompareLaidOutKeys(const uint8_t* a, const uint8_t* b, int32_t length) const;
    int CompareTextIndexKeys(const uint8_t* a, const uint8_t* b, int32_t length) const;
    // Collates two texts of at most `count` bytes each.
    int CollateTexts(const uint8_t* a, const uint8_t* b, int32_t count) const;

    uint32_t Locale = 0;
    std::vector<TKeyField> KeyFields;
    bool TextIndex = false;
    bool PlainBytes = true;  // no collated and no descending field: one byte compare
};

}  // namespace varnok4
