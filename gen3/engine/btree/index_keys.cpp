// Keys of an index: comparison, low and high fills, and stepping to the next or
// previous key value.
//
// On a language-0 table, and in the deleted-records index, keys compare as
// bytes: descending fields were inverted when the key was built, and a whole
// descending index reverses the result. Under another collation each string
// part compares through the collator and descending fields reverse their own
// part; the fills and steps then move through the character map, whose entry 0
// sorts lowest and entry 255 highest.
#include <algorithm>
#include <cstring>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/formats/index_page_source.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"
#include "gen4/support/collation.h"
#include "gen4/support/keys.h"

namespace varnok3 {

namespace {

// Turns table records into index keys and orders, bounds and steps those keys for the tree code.
// DescribeIndex converts a stored index descriptor into the description that SelectIndex checks
// and adopts along with the collation's character map; the other key methods read that selected
// state, so selection comes first. BuildKey lays out one presence byte plus CompareSize bytes per
// field, and comparison, fills, extremes and steps walk the same layout, so a layout change has to
// reach all of them. The fills and steps don't consult the descending flags: low and high there
// refer to stored bytes and characters, not to places in a descending order.
constexpr int32_t TextWordOffset = 3;   // full-text key: field number before, record ID after
constexpr int32_t TextWordLength = 61;
// Equals 3 + 61, so in the 68-byte full-text key the record ID takes bytes 64 to 67.
constexpr int32_t TextIdOffset = 64;

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

void TIndexPosition::SelectIndex(TIndexPageSource* pages, const TIndexDescription& index, uint16_t languageId,
                                 uint16_t sortId) {
    // The character map depends on the collation alone: an index of the same
    // table keeps the one it has (editing selects each index in turn).
    const bool sameCollation = CharMapReady && LanguageId == languageId && SortId == sortId;
    // The new state is stored before the checks below, so that a failed check can name the table
    // through Pages.
    Pages = pages;
    Index = index;
    LanguageId = languageId;
    SortId = sortId;
    // A recorded path names pages and entries of the previously selected index's tree, which mean
    // nothing in this one.
    ClearPath();
    const int32_t k = index.KeySize;
    const bool sound = index.Slot == TextIndexSlot    ? k == TextIndexKeySize
                       : index.Slot == DeletedIndexSlot ? (k >= DeletedIndexKeySize && k <= MaxKeySize)
                                                        : (k >= 1 && k <= MaxKeySize && index.Slot < DeletedIndexSlot);
    // Each part needs its compare size plus a presence byte: a 20-byte string and a 4-byte integer
    // take 21 + 5 = 26, which must not exceed the key size. BuildKey and ExtremeKey write whole
    // parts without bounds checks of their own and depend on this. The loop is capped because the
    // field count itself is tested only afterwards.
    int32_t fieldBytes = 0;
    for (int i = 0; i < std::min<int>(index.FieldCount, MaxKeyFields); ++i) fieldBytes += index.Fields[i].CompareSize + 1;
    if (!sound || index.FieldCount > MaxKeyFields || (index.Slot < DeletedIndexSlot && fieldBytes > k)) {
        RaiseIndexCorrupt();
    }
    if (sameCollation) return;
    // Cleared until both tables are filled, so that a failure while loading the map doesn't leave
    // a half-built one marked as usable.
    CharMapReady = false;
    GetLanguageCharMap(languageId, sortId, CharMap);
    // A character that the map doesn't contain keeps order 0, the same as the lowest entry.
    for (int i = 0; i < 256; ++i) CharOrder[i] = 0;
    // The first entry of a character wins, as "its index in the map".
    for (int i = 255; i >= 0; --i) CharOrder[CharMap[i]] = uint8_t(i);
    CharMapReady = true;
}

// Reflects the index selected at the time of the call; a description taken earlier doesn't follow
// a later SelectIndex.
TPageKeyDescription TIndexPosition::PageKey() const {
    TPageKeyDescription d;
    d.KeySize = Index.KeySize;
    d.IndexSlot = Index.Slot;
    d.Descending = Index.Descending;
    d.Unique = Index.Unique;
    d.NoKeyCounts = Index.NoKeyCounts;
    d.Packing = Index.Packing;
    return d;
}

// Also works before a page source is set; the error then carries no table or database name.
void TIndexPosition::RaiseIndexCorrupt() const {
    TErrorInfo info;
    if (Pages != nullptr) {
        info.TableName = Pages->GetTableName();
        info.DatabaseName = Pages->GetDatabaseName();
    }
    RaiseEngineError(VARNOK_INDEXCORRUPT, info);
}

// Compares only the first n bytes, so a search may pass a partial key; n may end inside a part,
// which is then compared over the bytes available. Parts are taken from left to right and the
// first difference decides. The full-text branch ignores the descending flag.
int TIndexPosition::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t n) const {
    const uint8_t slot = Index.Slot;
    if (slot == TextIndexSlot) {
        const int32_t head = std::min(n, TextWordOffset);
        int result = varnok4::CompareBytes(a, b, size_t(head), false);
        if (result != 0 || n <= TextWordOffset) return result;
        // The word: at most 61 characters, copied so that an unterminated word
        // read from a damaged page stops at its field's end.
        char wordA[TextWordLength + 1] = {};
        char wordB[TextWordLength + 1] = {};
        const int32_t length = std::min(n - TextWordOffset, TextWordLength);
        std::memcpy(wordA, a + TextWordOffset, size_t(length));
        std::memcpy(wordB, b + TextWordOffset, size_t(length));
        result = Sign(CollateCompare(LanguageId, SortId, wordA, wordB, size_t(length), TextCase::Sensitive));
        if (result != 0 || n <= TextIdOffset) return result;
        return varnok4::CompareBytes(a + TextIdOffset, b + TextIdOffset, size_t(n - TextIdOffset), false);
    }
    if (slot == DeletedIndexSlot || LanguageId == 0) {
        // Only the whole-index flag matters here: BuildKey has already inverted a descending field
        // inside an ascending index, and reversing it again would undo that.
        return varnok4::CompareBytes(a, b, size_t(n), Index.Descending && slot != DeletedIndexSlot);
    }
    int32_t at = 0;
    for (int f = 0; f < Index.FieldCount && at < n; ++f) {
        const TKeyField& field = Index.Fields[f];
        const bool desc = Index.Descending || field.Descending;
        const int32_t remaining = n - at;
        if (field.Type == dtString) {
            // The presence byte is compared apart from the text, because it is a flag and not a
            // character to collate. An absent value (0) therefore sorts before a present one (1),
            // or after it when the part is descending.
            int result = varnok4::CompareBytes(a + at, b + at, 1, desc);
            if (result != 0) return result;
            // Zero when n ends right at the presence byte; the text is then skipped and the part
            // counts as equal.
            const int32_t length = std::min<int32_t>(field.CompareSize, remaining - 1);
            if (length > 0) {
                // One byte longer than the largest key and zeroed, so the text is terminated even
                // when it fills its whole field.
                char textA[MaxKeySize + 1] = {};
                char textB[MaxKeySize + 1] = {};
                std::memcpy(textA, a + at + 1, size_t(length));
                std::memcpy(textB, b + at + 1, size_t(length));
                result = Sign(CollateCompare(LanguageId, SortId, textA, textB, size_t(length), TextCase::Sensitive));
                if (result != 0) return desc ? -result : result;
            }
            at += std::max(length, 0) + 1;
        } else {
            // Values other than strings have a key form that orders as plain bytes, so the
            // presence byte and the value go through one comparison.
            const int32_t length = std::min<int32_t>(field.CompareSize + 1, remaining);
            const int result = varnok4::CompareBytes(a + at, b + at, size_t(length), desc);
            if (result != 0) return result;
            at += length;
        }
    }
    // What follows the last part is the record ID of an index that is not unique. With one 10-byte
    // string field and a 15-byte key, the part covers bytes 0 to 10 and the ID bytes 11 to 14.
    // Equal field values are thus ordered by record ID, reversed only when the whole index is
    // descending.
    if (at < n) return varnok4::CompareBytes(a + at, b + at, size_t(n - at), Index.Descending);
    return 0;
}

// Overwrites the key from position p on with the lowest or highest fill, which turns a partial key
// into a range bound. The bytes before the first filled one are kept, so the caller must have set
// them.
void TIndexPosition::FillKey(uint8_t* key, int32_t p, bool high) const {
    const int32_t k = Index.KeySize;
    const uint8_t byteFill = high ? 0xFF : 0x00;
    const uint8_t charFill = high ? CharMap[255] : CharMap[0];
    if (Index.Slot == TextIndexSlot) {
        // Here p counts from 1 within the word, not from the start of the key. With p = 5 the fill
        // starts at byte 7 and keeps the four characters in bytes 3 to 6; p = 62 keeps the whole
        // word and fills only the record ID; a larger p changes nothing. The three leading bytes
        // stay as they are in every case.
        if (p + 2 <= TextIdOffset) {
            const int32_t from = p <= 0 ? TextWordOffset : TextWordOffset + (p - 1);
            for (int32_t i = from; i < TextIdOffset; ++i) key[i] = charFill;
            std::memset(key + TextIdOffset, byteFill, size_t(k - TextIdOffset));
        }
        return;
    }
    if (LanguageId != 0 && Index.Slot != DeletedIndexSlot) {
        int32_t at = 0;
        for (int f = 0; f < Index.FieldCount; ++f) {
            const TKeyField& field = Index.Fields[f];
            const int32_t end = std::min<int32_t>(at + field.CompareSize, k - 1);  // last byte of the part
            // Parts that end before p are left alone. The part containing p is filled from p, and
            // a later part from its start, presence byte included.
            if (end >= p) {
                const uint8_t fill = field.Type == dtString ? charFill : byteFill;
                for (int32_t i = std::max(p, at); i <= end; ++i) key[i] = fill;
            }
            at += field.CompareSize + 1;
        }
        if (at < k) std::memset(key + at, byteFill, size_t(k - at));
        return;
    }
    // A negative position fills the whole key, and one at or past the key size fills nothing.
    if (p < 0) p = 0;
    if (p < k) std::memset(key + p, byteFill, size_t(k - p));
}

void TIndexPosition::FillKeyLow(uint8_t* key, int32_t p) const { FillKey(key, p, false); }
void TIndexPosition::FillKeyHigh(uint8_t* key, int32_t p) const { FillKey(key, p, true); }

// Writes every byte of the key, so unlike FillKey it needs no prepared buffer beyond room for the
// key size.
void TIndexPosition::ExtremeKey(uint8_t* key, bool high) const {
    const int32_t k = Index.KeySize;
    const uint8_t byteFill = high ? 0xFF : 0x00;
    const uint8_t charFill = high ? CharMap[255] : CharMap[0];
    if (Index.Slot == TextIndexSlot) {
        std::memset(key, byteFill, TextWordOffset);
        std::memset(key + TextWordOffset, charFill, TextWordLength);
        std::memset(key + TextIdOffset, byteFill, size_t(k - TextIdOffset));
        return;
    }
    if (LanguageId == 0 || Index.Slot == DeletedIndexSlot) {
        std::memset(key, byteFill, size_t(k));
        return;
    }
    int32_t at = 0;
    for (int f = 0; f < Index.FieldCount; ++f) {
        const TKeyField& field = Index.Fields[f];
        // The presence byte gets 1 rather than a fill value, since BuildKey stores 0 or 1 there
        // under a collation.
        key[at] = high ? 1 : 0;
        std::memset(key + at + 1, field.Type == dtString ? charFill : byteFill, size_t(field.CompareSize));
        at += field.CompareSize + 1;
    }
    if (at < k) std::memset(key + at, byteFill, size_t(k - at));
}

void TIndexPosition::LowestKey(uint8_t* key) const { ExtremeKey(key, false); }
void TIndexPosition::HighestKey(uint8_t* key) const { ExtremeKey(key, true); }

// A presence byte reports the type of its field. Bytes after the last part, such as the record ID,
// belong to no field and give 0, so the callers treat them as plain bytes.
uint8_t TIndexPosition::KeyByteType(int32_t p) const {
    if (Index.Slot == TextIndexSlot) {
        if (p < TextWordOffset) return dtWord;
        if (p < TextIdOffset) return dtString;
        return dtInteger;
    }
    int32_t at = 0;
    for (int f = 0; f < Index.FieldCount; ++f) {
        const TKeyField& field = Index.Fields[f];
        if (p >= at && p <= at + field.CompareSize) return field.Type;
        at += field.CompareSize + 1;
    }
    return 0;
}

bool TIndexPosition::StringByte(int32_t p) const { return KeyByteType(p) == dtString; }

// Asks the collator instead of comparing with entry 0 directly, because several characters may
// collate equal to the lowest one and none of them can be lowered further.
bool TIndexPosition::IsLowestCharacter(uint8_t ch) const {
    return CollateCompareChar(LanguageId, SortId, char(ch), char(CharMap[0])) == 0;
}

bool TIndexPosition::IsHighestCharacter(uint8_t ch) const {
    return CollateCompareChar(LanguageId, SortId, char(ch), char(CharMap[255])) == 0;
}

// Passes over characters that collate equal to ch, as returning one would leave the stepped key
// equal to the old one. If map entries 40 and 41 collate equal and 42 differs, the character after
// entry 40 is entry 42. With nothing higher left, the result is the last entry, so callers test
// IsHighestCharacter first.
uint8_t TIndexPosition::NextCharacter(uint8_t ch) const {
    for (int i = CharacterOrderIndex(ch) + 1; i <= 255; ++i) {
        if (CollateCompareChar(LanguageId, SortId, char(CharMap[i]), char(ch)) != 0) return CharMap[i];
    }
    return CharMap[255];
}

uint8_t TIndexPosition::PriorCharacter(uint8_t ch) const {
    for (int i = CharacterOrderIndex(ch) - 1; i >= 0; --i) {
        if (CollateCompareChar(LanguageId, SortId, char(CharMap[i]), char(ch)) != 0) return CharMap[i];
    }
    return CharMap[0];
}

// Treats the first c bytes as one number whose last byte is the least significant: that byte moves
// by one, and a byte already at its limit wraps and carries to the one before it. With c below 1
// the key stays unchanged, and c is capped at the key size.
void TIndexPosition::StepKey(uint8_t* key, int32_t c, bool up) const {
    if (c < 1) return;
    c = std::min<int32_t>(c, Index.KeySize);
    int32_t i = c - 1;
    const uint8_t edge = up ? 0xFF : 0x00;   // a byte that cannot move further
    const uint8_t wrap = up ? 0x00 : 0xFF;   // what a byte becomes when it carries
    if (LanguageId == 0 || Index.Slot == DeletedIndexSlot) {
        if (key[i] != edge) {
            key[i] = uint8_t(up ? key[i] + 1 : key[i] - 1);
            return;
        }
        while (i > 0 && key[i] == edge) key[i--] = wrap;
        // The carry ran out of bytes. Going up with c = 2, 12 FF becomes 13 00, but FF FF has no
        // successor and is set back to FF FF instead of wrapping round to the lowest key.
        if (key[i] == edge) {
            std::memset(key, edge, size_t(c));
        } else {
            key[i] = uint8_t(up ? key[i] + 1 : key[i] - 1);
        }
        return;
    }
    // Whether the byte at this position can't move further in the step's direction: judged by
    // collation in a string part, by value elsewhere.
    auto stuck = [&](int32_t at) {
        return StringByte(at) ? (up ? IsHighestCharacter(key[at]) : IsLowestCharacter(key[at])) : key[at] == edge;
    };
    // Stops at byte 0 even if that one is stuck too, so i stays a valid position for the code
    // below.
    while (i > 0 && stuck(i)) {
        key[i] = StringByte(i) ? (up ? CharMap[0] : CharMap[255]) : wrap;
        --i;
    }
    if (StringByte(i)) {
        if (stuck(i)) {
            FillKey(key, c, up);
        } else {
            key[i] = up ? NextCharacter(key[i]) : PriorCharacter(key[i]);
        }
    } else if (key[i] == edge) {
        std::memset(key, edge, size_t(c));
    } else {
        key[i] = uint8_t(up ? key[i] + 1 : key[i] - 1);
    }
}

void TIndexPosition::IncrementKey(uint8_t* key, int32_t c) const { StepKey(key, c, true); }
void TIndexPosition::DecrementKey(uint8_t* key, int32_t c) const { StepKey(key, c, false); }

// The result keeps pointers into `fields`, so that vector must outlive the description and must
// not reallocate meanwhile. The key size is copied unchecked; SelectIndex validates it.
TIndexDescription DescribeIndex(uint8_t slot, const TIndexDescriptor& descriptor,
                                const std::vector<TFieldDescriptor>& fields) {
    TIndexDescription d;
    d.Slot = slot;
    d.KeySize = uint16_t(descriptor.KeySize);
    d.Descending = descriptor.Descending;
    d.CaseInsensitive = descriptor.CaseInsensitive;
    d.Unique = descriptor.Unique;
    d.NoKeyCounts = descriptor.NoKeyCounts;
    d.Packing = descriptor.Packing;
    d.Name = descriptor.Name;
    if (slot >= DeletedIndexSlot) return d;  // their keys are not built from fields
    // Field numbers count from 1 and a 0 ends the list, so the field count becomes the number of
    // entries before the first 0.
    for (int i = 0; i < MaxKeyFields && descriptor.FieldNumbers[i] != 0; ++i) {
        const int16_t number = descriptor.FieldNumbers[i];
        if (number < 1 || number > int32_t(fields.size())) RaiseEngineError(VARNOK_INDEXCORRUPT);
        const TFieldDescriptor& field = fields[size_t(number - 1)];
        d.Fields[i] = {field.Type, int16_t(GetFieldCompareSize(field)), descriptor.FieldDescending[i] != 0};
        d.FieldDescriptors[i] = &field;
        d.FieldCount = uint8_t(i + 1);
    }
    return d;
}

// Field values come from `record`, while the record ID suffix comes from `idSource`, so the two
// may be different images. `key` must have room for the index's key size.
void TIndexPosition::BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const {
    if (Index.Slot == DeletedIndexSlot) {
        BuildDeletedIndexKey(record, key, idSource);
        return;
    }
    const int32_t k = Index.KeySize;
    // Absent values and any gap before the record ID must be zero, or two keys of the same record
    // could differ in leftover bytes.
    std::memset(key, 0, size_t(k));
    int32_t at = 0;
    for (int f = 0; f < Index.FieldCount; ++f) {
        const TFieldDescriptor* field = Index.FieldDescriptors[f];
        const TKeyField& part = Index.Fields[f];
        if (field == nullptr) RaiseIndexCorrupt();
        // An autoinc field is not stored: its value is the record ID.
        const bool autoInc = field->IsAutoInc();
        // A stored field starts with its own presence byte at RecordOffset, and the value follows
        // it.
        const uint8_t* value = autoInc ? record + RecordLayout::RecordId : record + field->RecordOffset + 1;
        const bool present = autoInc || record[field->RecordOffset] != 0;
        // Inverted bytes serve descending fields of language 0 in ascending indexes.
        const bool invert = part.Descending && !Index.Descending;
        key[at] = present ? 1 : 0;
        if (present) {
            FieldValueToKey(*field, value, key + at, Index.CaseInsensitive, invert, LanguageId, SortId);
        } else if (invert && LanguageId == 0) {
            // An absent value is inverted as well, so that it sorts after the present ones in a
            // descending field. A 4-byte integer part has all 5 bytes inverted; a 10-byte string
            // part has 10 of its 11, leaving the last byte zero.
            InvertKeyBytes(key + at, part.Type == dtString ? part.CompareSize : part.CompareSize + 1);
        }
        at += part.CompareSize + 1;
    }
    // The record ID makes keys with equal field values distinct, so that one particular entry can
    // be found and deleted.
    if (!Index.Unique) varnok4::EncodeIntegerKey(GetInt32(idSource + RecordLayout::RecordId), key + k - 4);
}

// Uses bytes 0 to 4, status first, so entries group by status and then follow record ID order;
// this is why the key size must be at least 5.
void TIndexPosition::BuildDeletedIndexKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const {
    std::memset(key, 0, Index.KeySize);
    key[0] = record[RecordLayout::Status];
    varnok4::EncodeIntegerKey(GetInt32(idSource + RecordLayout::RecordId), key + 1);
}

}  // namespace varnok3
