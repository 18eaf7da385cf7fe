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
// swapped for a descending field), so a key padded from its first byte is the
// lowest or highest key the index can hold: an open end of a range.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/expr_tree.h"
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

// Marks a NULL value for `FixedKeyValue`.
const uint8_t* const NullKeyValue = reinterpret_cast<const uint8_t*>(&NullKeyValue);

// The bytes of a fixed-width number in `record`, `NullKeyValue` when it is
// NULL, nullptr for the fields the general path converts first.
const uint8_t* FixedKeyValue(const TFieldDescriptor& field, const uint8_t* record) {
    switch (field.Type()) {
        case dtDate: case dtInteger: case dtTime: case dtBoolean: case dtWord: case dtSmallInt:
        case dtFloat: case dtTimestamp: case dtLargeInt: break;
        default: return nullptr;
    }
    const uint8_t* at = record + field.NullOffset();
    // The system fields live in the record header, without a NULL byte.
    if (field.Number() == RecordIdFieldNumber || field.Number() == RecordHashFieldNumber) return at;
    return at[0] == 0 ? NullKeyValue : at + 1;
}

}  // namespace

// ======================= Building and comparing keys ===========================

int32_t TDataCursor::GetCurrentKeySize() const {
    return Position.IsNaturalOrder() ? 4 : Position.KeySize;
}

void TDataCursor::BuildKey(const uint8_t* record, uint8_t* key) {
    if (Position.IsNaturalOrder()) {
        std::memset(key, 0, 4);
        PutUInt32LE(key, uint32_t(GetRecordPosition(record)));
        return;
    }
    EncodeIndexKey(KeyFieldDescriptors.data(), KeyFieldCount, Position.KeySize, IndexCaseInsensitive,
                   Position.IndexUnique, record, key);
}

TDataCursor::TKeyLayout TDataCursor::CurrentKeyLayout() const {
    TKeyLayout layout;
    layout.KeySize = Position.KeySize;
    layout.FieldCount = KeyFieldCount;
    layout.Fields = KeyFieldDescriptors;
    layout.CaseInsensitive = IndexCaseInsensitive;
    layout.Unique = Position.IndexUnique;
    return layout;
}

void TDataCursor::BuildKeyOf(const TKeyLayout& layout, const uint8_t* record, uint8_t* key) {
    EncodeIndexKey(layout.Fields.data(), layout.FieldCount, layout.KeySize, layout.CaseInsensitive, layout.Unique,
                   record, key);
}

void TDataCursor::EncodeIndexKey(const TFieldDescriptor* const* fields, int32_t fieldCount, int32_t indexKeySize,
                                 bool caseInsensitive, bool unique, const uint8_t* record, uint8_t* key) {
    const int32_t keySize = std::min(indexKeySize, MaxKeyBufferSize);
    std::memset(key, 0, size_t(std::max(keySize, 0)));
    // One field's in-record value at a time: a copy, because a case-insensitive
    // index upper-cases the text in place before encoding it. Key fields fit the
    // key buffer, so the stack holds every value of a sound definition.
    std::array<uint8_t, MaxKeyBufferSize> local;
    std::vector<uint8_t> large;
    int32_t at = 0;
    for (int32_t i = 0; i < fieldCount; ++i) {
        const TFieldDescriptor* field = fields[i];
        if (field == nullptr) break;  // the comparison ends the key here too
        const int32_t compareSize = GetFieldCompareSize(*field);
        if (at + 1 + compareSize > keySize) break;  // a definition that does not fit its key size
        if (const uint8_t* fixed = FixedKeyValue(*field, record)) {
            // Numbers are encoded straight from the record: their encoders
            // only read the value, and read no more than its size.
            if (fixed != NullKeyValue) {
                std::span<uint8_t> bytes(const_cast<uint8_t*>(fixed), field->PhysicalSize());
                EncodeFieldKey(*field, bytes, std::span<uint8_t>(key + at, size_t(1 + compareSize)),
                               TextCase::Sensitive, LocaleId);
            }
            at += 1 + compareSize;
            continue;
        }
        const size_t valueSize = std::max<size_t>(field->PhysicalSize(), 8);
        std::span<uint8_t> value;
        if (valueSize <= local.size()) {
            value = std::span<uint8_t>(local.data(), valueSize);
            std::fill(value.begin(), value.end(), uint8_t(0));
        } else {
            large.assign(valueSize, 0);
            value = std::span<uint8_t>(large);
        }
        bool isNull = true;
        GetFieldValue(*field, record, value.data(), isNull);
        if (!isNull) {
            EncodeFieldKey(*field, value, std::span<uint8_t>(key + at, size_t(1 + compareSize)),
                           TextCaseOf(caseInsensitive), LocaleId);
        }
        at += 1 + compareSize;
    }
    if (!unique && keySize >= RecordIdSuffixSize) {
        EncodeIntegerKey(GetRecordID(record), key + keySize - RecordIdSuffixSize);
    }
}

bool TDataCursor::KeysCompareAsBytes() const {
    return !Position.IsNaturalOrder() && KeyComparator->IsPlainBytes();
}

int TDataCursor::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t length) const {
    if (length <= 0) return 0;
    if (Position.IsNaturalOrder() && length >= 4) {
        const int32_t x = GetInt32LE(a);
        const int32_t y = GetInt32LE(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return KeyComparator->CompareKeys(a, b, length);
}

bool TDataCursor::CurrentKeyMatches(const uint8_t* key, int32_t length) {
    if (CurrentRecord.empty()) return false;
    TKeyBuffer current;  // `BuildKey` fills the key size of bytes, all that is compared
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

// ======================= Searches ==============================================

namespace {

// Runs `operation` inside one read frame of the cursor; the frame ends also when
// the operation fails.
template <class Operation>
auto InReadFrame(TDataCursor& cursor, Operation&& operation) {
    cursor.BeginRead();
    try {
        auto result = operation();
        cursor.EndRead();
        return result;
    } catch (...) {
        cursor.EndRead();
        throw;
    }
}

// The key the cursor stands on; nullptr when it stands nowhere.
const uint8_t* KeyAtPosition(TDataCursor& cursor) {
    if (cursor.Position.Bof && cursor.Position.Eof) return nullptr;
    return cursor.GetTree().GetCurrentKey();
}

// Reads the record at the position and settles on a visible one forwards; a
// search that ran past the last key ends on the last visible record instead.
// The record a search lands on is read alone (`ReadLandedRecord`).
void ReadAndSettle(TDataCursor& cursor) {
    cursor.ReadLandedRecord();
    if (!cursor.Position.Eof) return;
    if (!cursor.GotoLastKey()) return;
    cursor.ReadCurrentRecord(rdNone);
    cursor.SkipToVisibleRecord(rdBackward);
}

// The search of `Find` and `LocateByIndex` on the current index. With a prefix
// of `prefixLength` bytes the key is padded low and the cursor lands on the
// first key at or after it; found means that key starts with the prefix.
// Without one, `nearest` decides whether a missing key moves the cursor; with
// `standsNowhere` (the index was just borrowed, so the cursor has no position
// in it) a missed key reads nothing.
bool SearchKey(TDataCursor& cursor, uint8_t* key, bool prefix, int32_t prefixLength, bool nearest,
               bool standsNowhere = false) {
    bool found;
    if (prefix) {
        cursor.PadLowKey(key, prefixLength);
        cursor.GotoKey(key, true);
        const uint8_t* landed = KeyAtPosition(cursor);
        found = landed != nullptr && cursor.CompareKeys(landed, key, prefixLength) == 0;
    } else {
        found = cursor.GotoKey(key, nearest);
        if (!found && !nearest && standsNowhere) return false;
    }
    ReadAndSettle(cursor);
    // Settling may have moved the cursor off the key it found.
    if (found && !nearest) {
        found = cursor.CurrentKeyMatches(key, prefix ? prefixLength : cursor.GetCurrentKeySize());
    }
    return found;
}

void CopyCurrentRecord(TDataCursor& cursor, uint8_t* outRecord) {
    if (outRecord != nullptr && !cursor.CurrentRecord.empty()) {
        std::memcpy(outRecord, cursor.CurrentRecord.data(), cursor.CurrentRecord.size());
    }
}

}  // namespace

bool TDataCursor::Find(bool keyGiven, const uint8_t* keyOrRecord, int32_t fieldCount, bool nearest,
                       int32_t partialLength, uint8_t* outRecord) {
    if (keyOrRecord == nullptr) return false;
    if (IsRemote()) {
        // The server searches with the key built here.
        TKeyBuffer key{};
        if (keyGiven)
            std::memcpy(key.data(), keyOrRecord, size_t(GetCurrentKeySize()));
        else
            BuildKey(keyOrRecord, key.data());
        return RemoteFind(key.data(), fieldCount, nearest, partialLength, outRecord);
    }
    return InReadFrame(*this, [&] {
        // Filled to the key size below, all that a search reads.
        TKeyBuffer key;
        if (keyGiven)
            std::memcpy(key.data(), keyOrRecord, size_t(GetCurrentKeySize()));
        else
            BuildKey(keyOrRecord, key.data());
        // A record number has no leading part: natural order always searches
        // the whole key.
        bool prefix = false;
        int32_t length = 0;
        if (!IsNaturalOrder()) {
            const bool partial = fieldCount == 0 && partialLength > 0;
            prefix = (fieldCount > 0 && fieldCount < KeyFieldCount) || !Position.IndexUnique || partial;
            // Without a partial length, no field count means every key field.
            const int32_t fields = fieldCount == 0 && !partial ? KeyFieldCount : fieldCount;
            length = KeyPrefixLength(fields, partialLength);
        }
        const bool found = SearchKey(*this, key.data(), prefix, length, nearest);
        CopyCurrentRecord(*this, outRecord);
        return found;
    });
}

bool TDataCursor::FindRecordByKey(const uint8_t* record, uint8_t* outRecord) {
    if (record == nullptr) return false;
    return InReadFrame(*this, [&] {
        TKeyBuffer key{};
        BuildKey(record, key.data());
        const bool found = GotoKeyExact(key.data());
        if (found) {
            ReadCurrentRecord(rdNone);
            CopyCurrentRecord(*this, outRecord);
        }
        return found;
    });
}

bool TDataCursor::SeekNearest(const uint8_t* record, int32_t fieldCount) {
    if (record == nullptr) return false;
    return InReadFrame(*this, [&] {
        TKeyBuffer key{};
        BuildKey(record, key.data());
        bool found;
        if (fieldCount > 0 && fieldCount < KeyFieldCount) {
            const int32_t length = KeyPrefixLength(fieldCount, 0);
            PadLowKey(key.data(), length);
            GotoKey(key.data(), true);
            const uint8_t* landed = KeyAtPosition(*this);
            found = landed != nullptr && CompareKeys(landed, key.data(), length) <= 0;
        } else {
            found = GotoKey(key.data(), true);
        }
        if (Position.Eof) GotoLastKey();
        ReadCurrentRecord(rdNone);
        return found;
    });
}

// ======================= Locate ================================================

bool TDataCursor::IndexMatchesFields(const TIndexDescriptor& index, int32_t fieldCount,
                                     const int16_t* fieldNumbers, bool caseInsensitive) {
    if (fieldCount < 1 || index.FieldCount() < fieldCount) return false;
    bool anyText = false;
    for (int32_t i = 0; i < fieldCount; ++i) {
        if (index.FieldNumber(i) != fieldNumbers[i]) return false;
        const TFieldDescriptor* field = FindPhysicalFieldDescriptorByNumber(fieldNumbers[i]);
        if (field != nullptr && field->Type() == dtString) anyText = true;
    }
    return !anyText || index.CaseInsensitive() == caseInsensitive;
}

int32_t TDataCursor::FindLocateIndex(int32_t fieldCount, const int16_t* fieldNumbers, bool caseInsensitive) {
    const int32_t count = GetIndexCount();
    for (int32_t n = 0; n <= count && n <= MaxSecondaryIndexes; ++n) {
        if (IndexMatchesFields(GetIndexDescriptor(n), fieldCount, fieldNumbers, caseInsensitive)) return n;
    }
    return -1;
}

bool TDataCursor::Locate(int32_t fieldCount, const int16_t* fieldNumbers, const uint8_t* valueRecord,
                         bool caseInsensitive, int32_t partialLength, uint8_t* outRecord) {
    if (valueRecord == nullptr || fieldNumbers == nullptr || fieldCount < 1) return false;
    if (IsRemote())
        return RemoteLocate(fieldCount, fieldNumbers, valueRecord, caseInsensitive, partialLength, outRecord);
    return InReadFrame(*this, [&] {
        const int32_t index = FindLocateIndex(fieldCount, fieldNumbers, caseInsensitive);
        if (index >= 0 && (!Position.RangeActive || index == GetIndexNumber())) {
            return LocateByIndex(index, fieldCount, valueRecord, partialLength, outRecord);
        }
        return LocateByFilter(fieldCount, fieldNumbers, valueRecord, caseInsensitive, partialLength, outRecord);
    });
}

bool TDataCursor::LocateByIndex(int32_t indexNumber, int32_t fieldCount, const uint8_t* valueRecord,
                                int32_t partialLength, uint8_t* outRecord) {
    const int32_t previous = GetIndexNumber();
    const bool borrowed = indexNumber != previous;
    // Where the cursor stands in its own index, to return there when a search
    // through another index finds nothing.
    TKeyBuffer bookmark{};
    if (borrowed) GetBookmark(bookmark.data());

    TKeyBuffer key{};
    bool found = false;
    bool prefix = false;
    int32_t length = 0;
    try {
        if (borrowed) SetIndexNumber(indexNumber);
        // A partial length applies to the last located field when it is text.
        int32_t fields = std::min(fieldCount, KeyFieldCount);
        int32_t partial = 0;
        const TFieldDescriptor* last = fields > 0 ? KeyFieldDescriptors[size_t(fields - 1)] : nullptr;
        if (partialLength > 0 && last != nullptr && last->Type() == dtString) {
            --fields;
            partial = partialLength;
        }
        BuildKey(valueRecord, key.data());
        prefix = fields < KeyFieldCount || partial > 0 || !Position.IndexUnique;
        length = prefix ? KeyPrefixLength(fields, partial) : GetCurrentKeySize();
        found = SearchKey(*this, key.data(), prefix, length, prefix, borrowed);
    } catch (...) {
        if (borrowed) SetIndexNumber(previous);
        throw;
    }

    if (!borrowed) {
        if (found) found = CurrentKeyMatches(key.data(), length);
    } else {
        SetIndexNumber(previous);
        if (found) {
            // The record found: find it again in the cursor's own index.
            TKeyBuffer again{};
            BuildKey(CurrentRecord.data(), again.data());
            GotoKey(again.data(), true);
            ReadAndSettle(*this);
            found = CurrentKeyMatches(again.data(), GetCurrentKeySize());
        }
        if (!found) SetToBookmark(bookmark.data(), true, true);
    }
    if (found) CopyCurrentRecord(*this, outRecord);
    return found;
}

namespace {

// One condition of a locate filter: field = the value the value record holds.
TExpToken* MakeLocateCondition(TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* valueRecord,
                               bool caseInsensitive, int32_t partialLength) {
    TExpressionPtr column(TExpToken::Create());
    column->TokenClass = tcColumnName;
    column->Name = field.Name();
    column->Text = field.Name();
    column->ColumnNumber = field.Number();
    column->DataType = field.Type();
    column->SubType = field.Subtype();
    column->Scale = field.PhysicalDecimals();
    column->SetDataSize(field.PhysicalSize());

    TExpressionPtr constant(TExpToken::Create());
    constant->TokenClass = tcConstantValue;
    constant->DataType = field.Type();
    constant->SubType = field.Subtype();
    constant->Scale = field.PhysicalDecimals();
    const bool text = field.Type() == dtString;
    std::vector<uint8_t> value(std::max<size_t>(field.PhysicalSize(), 1), 0);
    bool isNull = true;
    cursor.GetFieldValue(field, valueRecord, value.data(), isNull);
    if (isNull) {
        constant->IsNull = 1;
        constant->SetDataSize(text ? 1 : field.PhysicalSize());
        std::memset(constant->Value, 0, size_t(constant->DataSize));
    } else if (text) {
        size_t length = size_t(std::find(value.begin(), value.end() - 1, 0) - value.begin());
        if (partialLength > 0) length = std::min(length, size_t(partialLength));
        constant->SetDataSize(int32_t(length) + 1);
        std::memcpy(constant->Value, value.data(), length);
        constant->Chars()[length] = '\0';
    } else {
        constant->SetDataSize(field.PhysicalSize());
        std::memcpy(constant->Value, value.data(), field.PhysicalSize());
    }

    TExpToken* compare = TExpToken::Create();
    compare->TokenClass = tcCompareOperator;
    compare->Code = ocEqual;
    // Assigned by count: g++ 12 at -O2 takes a one-character literal here for an overlapping copy (-Wrestrict).
    compare->Text.assign(1, '=');
    compare->CaseInsensitive = caseInsensitive ? 1 : 0;
    compare->PartialLength = text ? std::max(partialLength, 0) : 0;
    compare->DataType = dtBoolean;
    compare->SetDataSize(2);
    compare->Left = column.release();
    compare->Right = constant.release();
    return compare;
}

}  // namespace

bool TDataCursor::LocateByFilter(int32_t fieldCount, const int16_t* fieldNumbers, const uint8_t* valueRecord,
                                 bool caseInsensitive, int32_t partialLength, uint8_t* outRecord) {
    TKeyBuffer bookmark{};
    GetBookmark(bookmark.data());

    // field1 = value1 AND field2 = value2 ..., left to right.
    TExpressionPtr tree;
    for (int32_t i = 0; i < fieldCount; ++i) {
        const TFieldDescriptor* field = FindPhysicalFieldDescriptorByNumber(fieldNumbers[i]);
        if (field == nullptr) field = FindFieldDescriptor(fieldNumbers[i]);  // 9985 naming the number
        const int32_t partial = i == fieldCount - 1 ? partialLength : 0;
        TExpToken* root = tree.release();
        AppendAndCondition(root, MakeLocateCondition(*this, *field, valueRecord, caseInsensitive, partial));
        tree.reset(root);
        if (root->Code == ocAnd) root->SetDataSize(2);
    }

    TFilter* filter = nullptr;
    bool found = false;
    try {
        filter = AddFilter(nullptr, std::string(), tree.get(), true, nullptr, false, false, caseInsensitive, false);
        tree.release();  // the filter owns it now
        ActivateFilter(filter);
        if (GetRecordCount() > 0 && GotoFirstKey()) {
            ReadCurrentRecord(rdForward);
            SkipToVisibleRecord(rdForward);
            found = !Position.Bof && !Position.Eof;
            if (found) CopyCurrentRecord(*this, outRecord);
        }
    } catch (...) {
        if (filter != nullptr) DropFilter(filter);
        SetToBookmark(bookmark.data(), true, true);
        throw;
    }
    DropFilter(filter);
    if (!found) SetToBookmark(bookmark.data(), true, true);
    return found;
}

// ======================= Ranges ================================================

namespace {

// A range end: the given key or the key of the given record, padded after the
// fields it covers; no end at all is open, the lowest or highest key.
void MakeRangeKey(TDataCursor& cursor, bool keyGiven, const uint8_t* source, int32_t fieldCount, bool high,
                  uint8_t* key) {
    if (source == nullptr) {
        high ? cursor.PadHighKey(key, 0) : cursor.PadLowKey(key, 0);
        return;
    }
    if (keyGiven)
        std::memcpy(key, source, size_t(cursor.GetCurrentKeySize()));
    else
        cursor.BuildKey(source, key);
    if (cursor.IsNaturalOrder()) return;
    int32_t fields;
    if (fieldCount > 0 && fieldCount < cursor.KeyFieldCount)
        fields = fieldCount;
    else if (!cursor.Position.IndexUnique)
        fields = cursor.KeyFieldCount;  // every field, without the RecordID
    else
        return;
    const int32_t length = cursor.KeyPrefixLength(fields, 0);
    high ? cursor.PadHighKey(key, length) : cursor.PadLowKey(key, length);
}

}  // namespace

void TDataCursor::SetRange(bool keysGiven, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                           int32_t endFieldCount) {
    if (IsRemote()) {
        // Both ends travel as keys of the index's key size; an open end is the
        // lowest or highest key.
        TKeyBuffer startKey{};
        TKeyBuffer endKey{};
        MakeRangeKey(*this, keysGiven, start, startFieldCount, false, startKey.data());
        MakeRangeKey(*this, keysGiven, end, endFieldCount, true, endKey.data());
        return RemoteSetRange(startKey.data(), startFieldCount, endKey.data(), endFieldCount);
    }
    InReadFrame(*this, [&] {
        TKeyBuffer startKey{};
        TKeyBuffer endKey{};
        MakeRangeKey(*this, keysGiven, start, startFieldCount, false, startKey.data());
        MakeRangeKey(*this, keysGiven, end, endFieldCount, true, endKey.data());
        TBTree& tree = GetTree();
        tree.SetRangeStartKey(startKey.data());
        tree.SetRangeEndKey(endKey.data());
        tree.ActivateRange();
        UpdateViewState();
        Reposition();
        return true;
    });
}

void TDataCursor::ClearRange() {
    if (IsRemote()) {
        // The server keeps the range of a remote cursor; the client only forgets it.
        Position.RangeActive = false;
        return;
    }
    GetTree().ClearRange();
}

void TDataCursor::ResetRange() {
    if (IsRemote()) {
        RemotePositionRequest(REQUEST_RESETRANGE, true);
        ClearRange();
        return;
    }
    InReadFrame(*this, [&] {
        ClearRange();
        UpdateViewState();
        Reposition();
        return true;
    });
}

}  // namespace varnok4
