#include "gen4/engine/btree/key_compare.h"

#include <algorithm>
#include <utility>

#include "gen4/support/field_descriptor.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/support/collation.h"

namespace varnok4 {

namespace {

// Compare sizes of the system fields.
constexpr int32_t RecordIdCompareSize = 4;
constexpr int32_t RecordHashCompareSize = 16;

}  // namespace

TKeyComparator::TKeyComparator(uint32_t localeId, std::vector<TKeyField> fields, bool textIndex)
    : Locale(localeId), KeyFields(std::move(fields)), TextIndex(textIndex) {
    // Under locale 0 text is ordered by its bytes like every other value.
    if (Locale == 0) {
        for (TKeyField& field : KeyFields) field.IsText = false;
    }
    PlainBytes = !TextIndex && std::none_of(KeyFields.begin(), KeyFields.end(), [](const TKeyField& f) {
        return f.IsText || f.Descending;
    });
}

namespace {

// Hands `visit` the key fields of an ordinary index's definition as the
// comparison sees them, in order; a key field whose number finds no descriptor
// ends the list. Answers the number handed.
template <class Visit>
int32_t VisitKeyFields(const TIndexDescriptor& index, const TFieldLookup& findField, Visit&& visit) {
    const int32_t count = std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields);
    int32_t handed = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t number = index.FieldNumber(i);
        TKeyField field;
        field.Descending = index.FieldDescending(i);
        if (number == RecordIdFieldNumber) {
            field.CompareSize = RecordIdCompareSize;
        } else if (number == RecordHashFieldNumber) {
            field.CompareSize = RecordHashCompareSize;
        } else {
            const TFieldDescriptor* descriptor = number == 0 || !findField ? nullptr : findField(number);
            if (descriptor == nullptr) break;
            field.CompareSize = GetFieldCompareSize(*descriptor);
            field.IsText = descriptor->Type() == dtString;
        }
        if (!visit(handed, field)) return handed;
        ++handed;
    }
    return handed;
}

}  // namespace

TKeyComparator TKeyComparator::ForIndex(int32_t slot, const TIndexDescriptor& index, uint32_t localeId,
                                        const TFieldLookup& findField) {
    if (slot == TextIndexSlot) return TKeyComparator(localeId, {}, true);
    std::vector<TKeyField> fields;
    fields.reserve(size_t(std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields)));
    VisitKeyFields(index, findField, [&](int32_t, const TKeyField& field) {
        fields.push_back(field);
        return true;
    });
    return TKeyComparator(localeId, std::move(fields));
}

bool TKeyComparator::IsForIndex(int32_t slot, const TIndexDescriptor& index, uint32_t localeId,
                                const TFieldLookup& findField) const {
    if (Locale != localeId) return false;
    if (slot == TextIndexSlot) return TextIndex && KeyFields.empty();
    if (TextIndex) return false;
    bool same = true;
    const int32_t count = VisitKeyFields(index, findField, [&](int32_t i, const TKeyField& field) {
        // As the constructor has it: under locale 0 text compares as bytes.
        const bool text = field.IsText && localeId != 0;
        same = size_t(i) < KeyFields.size() && KeyFields[size_t(i)].CompareSize == field.CompareSize &&
               KeyFields[size_t(i)].IsText == text && KeyFields[size_t(i)].Descending == field.Descending;
        return same;
    });
    return same && size_t(count) == KeyFields.size();
}

int TKeyComparator::CollateTexts(const uint8_t* a, const uint8_t* b, int32_t count) const {
    // A count of 0 would ask for the whole texts, which may run past the key.
    if (count <= 0) return 0;
    const int c = CollateCompare(Locale, reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                                 size_t(count), TextCase::Sensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int TKeyComparator::CompareTextIndexKeys(const uint8_t* a, const uint8_t* b, int32_t length) const {
    int c = CompareBytes(a, b, size_t(std::min(length, TextKeyHeadSize)), false);
    if (c != 0 || length <= TextKeyHeadSize) return c;
    c = CollateTexts(a + TextKeyHeadSize, b + TextKeyHeadSize,
                     std::min(length - TextKeyHeadSize, TextKeyWordSize));
    if (c != 0 || length <= TextKeyRecordIdOffset) return c;
    return CompareBytes(a + TextKeyRecordIdOffset, b + TextKeyRecordIdOffset,
                        size_t(length - TextKeyRecordIdOffset), false);
}

int TKeyComparator::CompareLaidOutKeys(const uint8_t* a, const uint8_t* b, int32_t length) const {
    if (length <= 0) return 0;
    if (TextIndex) return CompareTextIndexKeys(a, b, length);
    if (PlainBytes) return CompareBytes(a, b, size_t(length), false);

    int32_t at = 0;
    for (const TKeyField& field : KeyFields) {
        if (at >= length) return 0;
        const int32_t left = length - at;
        int c;
        if (field.IsText) {
            // The NULL byte first, then the text by the table's collation.
            c = CompareBytes(a + at, b + at, 1, field.Descending);
            if (c != 0) return c;
            c = CollateTexts(a + at + 1, b + at + 1, std::min(field.CompareSize, left - 1));
            if (field.Descending) c = -c;
        } else {
            c = CompareBytes(a + at, b + at, size_t(std::min(field.CompareSize + 1, left)), field.Descending);
        }
        if (c != 0) return c;
        at += field.CompareSize + 1;
    }
    // The record id that ends the key of a non-unique index.
    if (at >= length) return 0;
    return CompareBytes(a + at, b + at, size_t(length - at), false);
}

}  // namespace varnok4
