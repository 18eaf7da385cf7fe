// Key ranges of the filter walks: the walk index, range bounds, counting and
// marking the keys of a range, and stepping keys in index order.
//
// A walk descends with a monotone test on each page: "the key lies before the
// range's low bound" holds for a run of keys at the start of the index order
// and for none after it, and so does "the key lies at or before the high
// bound". The number of keys passing such a test comes from the subtree counts
// of the branch entries; the first key failing it is where marking starts.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter_optimizer.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4 {

namespace {

// Thrown when a page read was refused because another program changed the
// table: the walk starts again from the root.
struct TRangeWalkRetry {};

}  // namespace

TFilterIndexView::TFilterIndexView(TIndexFile& file, TDataCursor* cursor) : Pages(file, cursor) {}

void TFilterIndexView::Select(int32_t slot, const TIndexDescriptor& index, uint32_t localeId,
                              const TFieldLookup& findField) {
    Slot = slot;
    Pages.SetIndexSlot(slot);
    // A filter re-bound for every row of a join selects the same index each
    // time: the comparison it has already serves.
    if (!Comparator.IsForIndex(slot, index, localeId, findField))
        Comparator = TKeyComparator::ForIndex(slot, index, localeId, findField);
    KeySize = slot == TextIndexSlot ? TextIndexKeySize : index.KeySize();
    Compressed = index.Compression() != 0;
    CaseInsensitive = index.CaseInsensitive();
    Fields.clear();
    FirstField = nullptr;
    int32_t start = 0;
    const int32_t count = slot == TextIndexSlot ? 0 : std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields);
    for (int32_t i = 0; i < count; ++i) {
        const int16_t number = index.FieldNumber(i);
        TField field;
        field.Start = start;
        field.Descending = index.FieldDescending(i);
        if (number == RecordIdFieldNumber) {
            field.Width = 4;
            field.Type = dtInteger;
        } else if (number == RecordHashFieldNumber) {
            field.Width = 16;
            field.Type = dtBytes;
        } else {
            const TFieldDescriptor* descriptor = number == 0 ? nullptr : findField(number);
            if (descriptor == nullptr) break;
            if (i == 0) FirstField = descriptor;
            field.Width = GetFieldCompareSize(*descriptor);
            field.Type = descriptor->Type();
        }
        Fields.push_back(field);
        start += 1 + field.Width;
    }
    FirstDescending = !Fields.empty() && Fields[0].Descending;
}

void TDataCursor::TFilterIndexDeleter::operator()(TFilterIndexView* view) const { delete view; }

TFilterIndexView& TDataCursor::GetFilterIndex() {
    if (!FilterIndex) FilterIndex.reset(new TFilterIndexView(GetPages().File, this));
    return *FilterIndex;
}

namespace {

// Selects index `slot` as the walk index of the cursor.
void SelectWalkIndex(TDataCursor& cursor, int32_t slot) {
    TFilterIndexView& view = cursor.GetFilterIndex();
    const TIndexDescriptor& index = view.Pages.File.GetIndexDescriptor(slot);
    view.Select(slot, index, cursor.GetLocaleId(),
                [&cursor](int16_t number) -> const TFieldDescriptor* { return cursor.ExpressionField(number); });
}

}  // namespace

bool TDataCursor::SelectIndexForField(int32_t fieldNumber, bool caseInsensitive, bool anyCase) {
    TIndexFile& file = GetPages().File;
    int32_t best = -1;
    int32_t bestSize = 0;
    // The slots past the count hold no definition (as IndexExists reads
    // them): each filter evaluated looks, so only the table's own are read.
    const int32_t last = std::min<int32_t>(file.GetIndexCount(), MaxSecondaryIndexes);
    for (int32_t slot = 0; slot <= last; ++slot) {
        const TIndexDescriptor& index = file.GetIndexDescriptor(slot);
        if (index.FieldCount() == 0 || index.KeySize() == 0 || index.RemoveIndex()) continue;
        if (index.FieldNumber(0) != fieldNumber) continue;
        const TFieldDescriptor* field = ExpressionField(fieldNumber);
        if (field == nullptr) continue;
        const bool text = field->Type() == dtString;
        if (text && !anyCase && index.CaseInsensitive() != caseInsensitive) continue;
        if (best < 0 || index.KeySize() < bestSize) {
            best = slot;
            bestSize = index.KeySize();
        }
    }
    if (best < 0) return false;
    SelectWalkIndex(*this, best);
    return true;
}

void TDataCursor::SelectTextIndexForFilter() { SelectWalkIndex(*this, TextIndexSlot); }

void TDataCursor::SelectFilterIndex(int32_t slot) { SelectWalkIndex(*this, slot); }

// --- Walks ------------------------------------------------------------------------------------

namespace {

class TRangeWalk {
public:
    TRangeWalk(TDataCursor& cursor, const TKeyRange& range)
        : Cursor(cursor), View(cursor.GetFilterIndex()), Range(range) {}

    bool BeforeLow(const uint8_t* key) const {
        if (Range.LowLength == 0) return false;
        const int c = View.Comparator.CompareKeys(key, Range.Low.data(), Range.LowLength);
        return Range.LowInclusive ? c < 0 : c <= 0;
    }
    bool NotAfterHigh(const uint8_t* key) const {
        if (Range.HighLength == 0) return true;
        const int c = View.Comparator.CompareKeys(key, Range.High.data(), Range.HighLength);
        return Range.HighInclusive ? c <= 0 : c < 0;
    }

    // Keys for which `holds` is true; it holds for a leading run of the keys.
    template <class Test>
    int64_t CountLeading(Test&& holds) {
        TPinnedPage page(View.Pages);
        if (!PinRoot(page)) return 0;
        int64_t total = 0;
        for (int32_t depth = 1;; ++depth) {
            const int32_t run = LeadingRun(*page, holds);
            if (page->IsLeaf()) return total + run;
            if (run == 0) return total;
            total += page->CountBefore(run);
            if (depth >= TCursorPath::MaxLevels) Corrupt();
            PinPage(page->GetKeyReference(run), page);
        }
    }

    void Mark(TRecordsBitmap& bitmap) {
        // A leaf's keys at a time, with the bitmap's fields held in locals.
        VisitLeafRuns([&bitmap](const TPage* leaf, int32_t first, int32_t last) {
            bitmap.SetEach(last - first + 1, [leaf, first](int32_t i) { return leaf->GetKeyReference(first + i); });
            return true;
        });
    }

    // Hands the record of every key of the range, in index order, to `visit`
    // until it answers false.
    template <class Visitor>
    void Visit(Visitor&& visit) {
        VisitLeafRuns([&visit](const TPage* leaf, int32_t first, int32_t last) {
            for (int32_t slot = first; slot <= last; ++slot)
                if (!visit(leaf->GetKeyReference(slot))) return false;
            return true;
        });
    }

    // Hands the keys of the range leaf by leaf, in index order, to `visit`
    // (the leaf and its first and last slot in the range) until it answers
    // false.
    template <class RunVisitor>
    void VisitLeafRuns(RunVisitor&& visit) {
        TPinnedPage page(View.Pages);
        if (!PinRoot(page)) return;
        int32_t slot = 0;
        for (int32_t depth = 1;; ++depth) {
            const int32_t run = LeadingRun(*page, [&](const uint8_t* key) { return BeforeLow(key); });
            if (page->IsLeaf()) {
                slot = run + 1;
                break;
            }
            if (depth >= TCursorPath::MaxLevels) Corrupt();
            PinPage(page->GetKeyReference(std::max(run, 1)), page);
        }
        int64_t hops = int64_t(View.Pages.GetPageCount()) + 1;
        for (;;) {
            // The keys of the leaf up to the high bound form a leading run: a leaf
            // that lies inside the range whole is known by its last key alone,
            // and the bound is searched for only in the leaf where it falls.
            const int32_t count = page->GetKeyCount();
            const int32_t last =
                NotAfterHigh(page->GetKey(count))
                    ? count
                    : LeadingRunFrom(*page, slot, [&](const uint8_t* key) { return NotAfterHigh(key); });
            if (slot <= last && !visit(page.Get(), slot, last)) return;
            if (last < count) return;
            const int32_t next = page->GetNextPage();
            if (next == 0) return;
            if (--hops < 0) Corrupt();
            PinPage(next, page);
            slot = 1;
        }
    }

private:
    // Entries of the page, from the first, for which `holds` is true.
    template <class Test>
    int32_t LeadingRun(const TPage& page, Test&& holds) const {
        int32_t lo = 1;
        int32_t hi = page.GetKeyCount();
        while (lo <= hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (holds(page.GetKey(mid))) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        return hi;
    }

    // LeadingRun for a test that is known to fail past its first failure, from
    // entry `from` on (the last entry of the run, `from` - 1 when none holds):
    // galloping from `from`, a short run such as one key costs a few
    // comparisons however many entries the page holds.
    template <class Test>
    int32_t LeadingRunFrom(const TPage& page, int32_t from, Test&& holds) const {
        const int32_t count = page.GetKeyCount();
        int32_t lo = from - 1;  // the run reaches here
        int32_t hi = count;     // and not past here
        for (int32_t step = 1; lo + step <= count; step *= 2) {
            if (!holds(page.GetKey(lo + step))) {
                hi = lo + step - 1;
                break;
            }
            lo += step;
        }
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo + 1) / 2;
            if (holds(page.GetKey(mid))) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        return lo;
    }

    bool PinRoot(TPinnedPage& holder) {
        const int32_t root = View.Pages.GetRootPage();
        if (root == 0) return false;
        PinPage(root, holder);
        return true;
    }

    void PinPage(int32_t number, TPinnedPage& holder) {
        TPage* page = nullptr;
        if (!View.Pages.ReadIndexPage(number, page)) throw TRangeWalkRetry{};
        holder.Reset(page);
        if (holder->GetKeyCount() < 1) Corrupt();
    }

    [[noreturn]] void Corrupt() { Cursor.RaiseError(VARNOK_INDEXCORRUPT); }

    TDataCursor& Cursor;
    TFilterIndexView& View;
    const TKeyRange& Range;
};

}  // namespace

int32_t TDataCursor::CountKeysInRange(const TKeyRange& range) {
    if (range.Empty) return 0;
    for (;;) {
        try {
            TRangeWalk walk(*this, range);
            const int64_t upTo = walk.CountLeading([&](const uint8_t* key) { return walk.NotAfterHigh(key); });
            const int64_t below = walk.CountLeading([&](const uint8_t* key) { return walk.BeforeLow(key); });
            return int32_t(std::max<int64_t>(upTo - below, 0));
        } catch (const TRangeWalkRetry&) {
        }
    }
}

int32_t TDataCursor::CountKeysInRange(const uint8_t* low, const uint8_t* high) {
    TKeyRange range;
    const int32_t size = GetFilterIndex().KeySize;
    std::memcpy(range.Low.data(), low, size_t(size));
    std::memcpy(range.High.data(), high, size_t(size));
    range.LowLength = range.HighLength = size;
    if (GetFilterIndex().Comparator.CompareKeys(low, high, size) > 0) return 0;
    return CountKeysInRange(range);
}

void TDataCursor::MarkKeyRange(const TKeyRange& range, TRecordsBitmap& bitmap) {
    for (;;) {
        // Costs nothing on a bitmap known to be empty, such as one just sized; the
        // marks of a walk that must start again make it clear the whole bitmap.
        bitmap.ClearAll();
        if (range.Empty) return;
        try {
            TRangeWalk(*this, range).Mark(bitmap);
            return;
        } catch (const TRangeWalkRetry&) {
        }
    }
}

void TDataCursor::CollectKeyRange(const TKeyRange& range, std::vector<int32_t>& records) {
    for (;;) {
        records.clear();
        if (range.Empty) return;
        try {
            TRangeWalk(*this, range).Visit([&records](int32_t record) {
                records.push_back(record);
                return true;
            });
            return;
        } catch (const TRangeWalkRetry&) {
        }
    }
}

int32_t TDataCursor::FirstRecordInKeyRange(const TKeyRange& range) {
    for (;;) {
        int32_t found = 0;
        if (range.Empty) return found;
        try {
            TRangeWalk(*this, range).Visit([&found](int32_t record) {
                found = record;
                return false;
            });
            return found;
        } catch (const TRangeWalkRetry&) {
        }
    }
}

void TDataCursor::MarkKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& bitmap) {
    TKeyRange range;
    const int32_t size = GetFilterIndex().KeySize;
    std::memcpy(range.Low.data(), low, size_t(size));
    std::memcpy(range.High.data(), high, size_t(size));
    range.LowLength = range.HighLength = size;
    range.Empty = GetFilterIndex().Comparator.CompareKeys(low, high, size) > 0;
    MarkKeyRange(range, bitmap);
}

void TDataCursor::BuildRangeBitmap() {
    if (!Position.RangeActive || IsNaturalOrder()) return;
    RangeBitmap.SetSize(Position.FilterBitmap.GetSize());
    SelectWalkIndex(*this, Position.IndexNumber);
    MarkKeyRange(Position.RangeStartKey.data(), Position.RangeEndKey.data(), RangeBitmap);
}

// --- Range bounds -------------------------------------------------------------------------

void TDataCursor::BuildRangeKeys(uint8_t code, uint8_t fieldType, bool keepNulls, bool constantIsNull,
                                 const uint8_t* highKey, const uint8_t* lowKey, int32_t partialLength,
                                 int32_t fieldKeySize, TKeyRange& range) {
    range.Clear();
    const TFilterIndexView& view = GetFilterIndex();
    const bool text = fieldType == dtString;
    // A linguistic collation has no next character to step to (see the header).
    const bool collated = text && LocaleId != 0;
    const bool descending = view.FirstDescending;
    auto prefixOf = [&](const uint8_t* key) {
        if (key[0] == 0) return 1;
        return partialLength > 0 ? partialLength + 1 : fieldKeySize + 1;
    };
    auto setLow = [&](const uint8_t* key, bool inclusive) {
        range.LowLength = prefixOf(key);
        std::memcpy(range.Low.data(), key, size_t(range.LowLength));
        range.LowInclusive = inclusive;
    };
    auto setHigh = [&](const uint8_t* key, bool inclusive) {
        range.HighLength = prefixOf(key);
        std::memcpy(range.High.data(), key, size_t(range.HighLength));
        range.HighInclusive = inclusive;
    };

    if (code == ocBetween || code == ocNotBetween) {
        const uint8_t* first = descending ? highKey : lowKey;
        const uint8_t* last = descending ? lowKey : highKey;
        setLow(first, true);
        setHigh(last, true);
        return;
    }
    const uint8_t* key = lowKey;
    if (!text && constantIsNull && (code == ocGreaterEqual || code == ocLessEqual)) code = ocEqual;
    if (descending) {
        switch (code) {
            case ocGreater: code = ocLess; break;
            case ocLess: code = ocGreater; break;
            case ocGreaterEqual: code = ocLessEqual; break;
            case ocLessEqual: code = ocGreaterEqual; break;
            default: break;
        }
    }
    // The bound "the key has a value": its NULL byte alone.
    auto setValueLow = [&] {
        range.Low[0] = 1;
        range.LowLength = 1;
        range.LowInclusive = true;
    };
    auto setValueHigh = [&] {
        range.High[0] = 1;
        range.HighLength = 1;
        range.HighInclusive = true;
    };
    switch (code) {
        case ocEqual:
            setLow(key, true);
            setHigh(key, true);
            return;
        case ocNotEqual:
            if (constantIsNull) {
                // Every key with a value.
                setValueLow();
                setValueHigh();
            } else {
                setLow(key, true);
                setHigh(key, true);
            }
            return;
        case ocGreater:
            if (collated || constantIsNull) {
                setLow(key, false);
            } else {
                setLow(key, true);
                MakeKeyAbove(range.Low.data(), range.LowLength, fieldType);
            }
            break;
        case ocLess:
            if (collated || constantIsNull) {
                setHigh(key, false);
            } else {
                setHigh(key, true);
                MakeKeyBelow(range.High.data(), range.HighLength, fieldType);
            }
            break;
        case ocGreaterEqual: setLow(key, true); break;
        case ocLessEqual: setHigh(key, true); break;
        default: range.Empty = true; return;
    }
    // NULL is no value of an ordering comparison outside text: it stays out
    // of the open end of the range, where NULL keys sort.
    if (!keepNulls && !text) {
        if (range.LowLength == 0) setValueLow();
        if (range.HighLength == 0) setValueHigh();
    }
}

// --- Whole keys and stepping ---------------------------------------------------------------------

namespace {

const TCollationTable& SortTable(const TDataCursor& cursor) {
    static const TCollationTable identity = [] {
        TCollationTable table{};
        for (int32_t i = 0; i < 256; ++i) table[size_t(i)] = uint8_t(i);
        return table;
    }();
    TDataEngine* engine = GetDataEngine();
    if (cursor.GetLocaleId() == 0 || engine == nullptr) return identity;
    return engine->GetCollationTable(cursor.GetLocaleId());
}

}  // namespace

int32_t TDataCursor::CollationRank(uint8_t c) const {
    const TCollationTable& table = SortTable(*this);
    const auto at = std::find(table.begin(), table.end(), c);
    return at == table.end() ? int32_t(c) : int32_t(at - table.begin());
}

bool TDataCursor::IsCollationMin(uint8_t c) const { return CollationRank(c) == 0; }
bool TDataCursor::IsCollationMax(uint8_t c) const { return CollationRank(c) == 255; }

uint8_t TDataCursor::NextCollationChar(uint8_t c) const {
    const int32_t rank = CollationRank(c);
    return rank >= 255 ? c : SortTable(*this)[size_t(rank + 1)];
}

uint8_t TDataCursor::PriorCollationChar(uint8_t c) const {
    const int32_t rank = CollationRank(c);
    return rank <= 0 ? c : SortTable(*this)[size_t(rank - 1)];
}

uint8_t TDataCursor::KeyByteFieldType(int32_t position) const {
    const TFilterIndexView& view = *FilterIndex;
    if (view.Slot == TextIndexSlot)
        return position >= TextKeyWordOffset && position < TextKeyRecordIdOffset ? uint8_t(dtString) : uint8_t(dtInteger);
    for (const TFilterIndexView::TField& field : view.Fields) {
        // The NULL byte of a field is a flag, never a character.
        if (position == field.Start) return dtInteger;
        if (position > field.Start && position <= field.Start + field.Width) return field.Type;
    }
    return dtInteger;
}

bool TDataCursor::KeyByteDescending(int32_t position) const {
    for (const TFilterIndexView::TField& field : FilterIndex->Fields)
        if (position >= field.Start && position <= field.Start + field.Width) return field.Descending;
    return false;
}

void TDataCursor::MinimalKey(uint8_t* key) const {
    const TFilterIndexView& view = *FilterIndex;
    const TCollationTable& table = SortTable(*this);
    std::memset(key, 0, size_t(view.KeySize));
    if (view.Slot == TextIndexSlot) {
        std::memset(key + TextKeyWordOffset, table[0], TextKeyRecordIdOffset - TextKeyWordOffset);
        return;
    }
    for (const TFilterIndexView::TField& field : view.Fields) {
        const bool text = field.Type == dtString;
        key[field.Start] = field.Descending ? 1 : 0;
        const uint8_t fill = field.Descending ? (text ? table[255] : 255) : (text ? table[0] : 0);
        std::memset(key + field.Start + 1, fill, size_t(field.Width));
    }
}

void TDataCursor::MaximalKey(uint8_t* key) const {
    const TFilterIndexView& view = *FilterIndex;
    const TCollationTable& table = SortTable(*this);
    std::memset(key, 255, size_t(view.KeySize));
    if (view.Slot == TextIndexSlot) {
        std::memset(key + TextKeyWordOffset, table[255], TextKeyRecordIdOffset - TextKeyWordOffset);
        return;
    }
    for (const TFilterIndexView::TField& field : view.Fields) {
        const bool text = field.Type == dtString;
        key[field.Start] = field.Descending ? 0 : 1;
        const uint8_t fill = field.Descending ? (text ? table[0] : 0) : (text ? table[255] : 255);
        std::memset(key + field.Start + 1, fill, size_t(field.Width));
    }
}

void TDataCursor::IncrementKey(uint8_t* key, int32_t position, int32_t length) const {
    for (int32_t at = position; at >= 0; --at) {
        const bool text = KeyByteFieldType(at) == dtString;
        const bool descending = KeyByteDescending(at);
        uint8_t& byte = key[at];
        const bool highest = text ? (descending ? IsCollationMin(byte) : IsCollationMax(byte))
                                  : (descending ? byte == 0 : byte == 255);
        if (!highest) {
            if (text) {
                byte = descending ? PriorCollationChar(byte) : NextCollationChar(byte);
            } else {
                byte = descending ? uint8_t(byte - 1) : uint8_t(byte + 1);
            }
            return;
        }
        if (at == 0) break;
        // Carries: the byte starts again at its lowest value.
        const TCollationTable& table = SortTable(*this);
        byte = text ? (descending ? table[255] : table[0]) : (descending ? 255 : 0);
    }
    // Nothing lies above: a prefix above every key.
    std::memset(key, KeyByteDescending(0) ? 0 : 255, size_t(length));
}

void TDataCursor::DecrementKey(uint8_t* key, int32_t position, int32_t length) const {
    for (int32_t at = position; at >= 0; --at) {
        const bool text = KeyByteFieldType(at) == dtString;
        const bool descending = KeyByteDescending(at);
        uint8_t& byte = key[at];
        const bool lowest = text ? (descending ? IsCollationMax(byte) : IsCollationMin(byte))
                                 : (descending ? byte == 255 : byte == 0);
        if (!lowest) {
            if (text) {
                byte = descending ? NextCollationChar(byte) : PriorCollationChar(byte);
            } else {
                byte = descending ? uint8_t(byte + 1) : uint8_t(byte - 1);
            }
            return;
        }
        if (at == 0) break;
        const TCollationTable& table = SortTable(*this);
        byte = text ? (descending ? table[0] : table[255]) : (descending ? 0 : 255);
    }
    // Nothing lies below: a prefix below every key.
    std::memset(key, KeyByteDescending(0) ? 255 : 0, size_t(length));
}

namespace {

// The byte a step starts at: the last of the prefix, except that a whole text
// field ends in its terminator, which never differs between two texts.
int32_t StepPosition(const TFilterIndexView& view, int32_t length, uint8_t fieldType) {
    if (fieldType == dtString && !view.Fields.empty() && length == view.Fields[0].Width + 1) return length - 2;
    return length - 1;
}

}  // namespace

void TDataCursor::MakeKeyAbove(uint8_t* key, int32_t length, uint8_t fieldType) const {
    const int32_t position = StepPosition(*FilterIndex, length, fieldType);
    if (fieldType != dtString || LocaleId == 0) {
        IncrementKey(key, position, length);
        return;
    }
    // Several characters may sort equal: step until the prefix sorts above.
    TKeyBuffer original{};
    std::memcpy(original.data(), key, size_t(length));
    for (int32_t steps = 0; steps < 256 * length; ++steps) {
        IncrementKey(key, position, length);
        if (FilterIndex->Comparator.CompareKeys(key, original.data(), length) > 0) return;
    }
}

void TDataCursor::MakeKeyBelow(uint8_t* key, int32_t length, uint8_t fieldType) const {
    const int32_t position = StepPosition(*FilterIndex, length, fieldType);
    if (fieldType != dtString || LocaleId == 0) {
        DecrementKey(key, position, length);
        return;
    }
    TKeyBuffer original{};
    std::memcpy(original.data(), key, size_t(length));
    for (int32_t steps = 0; steps < 256 * length; ++steps) {
        DecrementKey(key, position, length);
        if (FilterIndex->Comparator.CompareKeys(key, original.data(), length) < 0) return;
    }
}

}  // namespace varnok4
