// The rows of one key range: counted from the index, listed and read in
// physical order (key_range_rows.h).
#include "gen4/sql/key_range_rows.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/uncached_records.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/support/row_hash.h"

namespace varnok4 {

namespace {

// Runs `body` inside the cursor's read frame, ending it also on failure.
template <class Body>
auto InReadFrame(TDataCursor& cursor, Body&& body) {
    cursor.BeginRead();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            cursor.EndRead();
        } else {
            auto result = body();
            cursor.EndRead();
            return result;
        }
    } catch (...) {
        cursor.EndRead();
        throw;
    }
}

// True when `range` is one whole key of a unique index: it holds at most one
// key, so no count is needed to know that it is small.
bool IsOneUniqueKey(TDataCursor& cursor, const TKeyRange& range, int32_t slot) {
    if (range.Empty) return true;
    if (!range.LowInclusive || !range.HighInclusive || range.LowLength != range.HighLength) return false;
    if (!cursor.GetIndexDescriptor(slot).Unique() || range.LowLength != cursor.GetFilterIndex().KeySize) return false;
    return std::memcmp(range.Low.data(), range.High.data(), size_t(range.LowLength)) == 0;
}

}  // namespace

// Rows found by their key, kept while nothing changes the table: a key's
// record image, or that the key has no live row. The keys of one lookup all
// have its index's key size.
struct TKeyRangeRows::TKeptRows {
    static constexpr int32_t NoRow = -1;

    TByteKeyTable Rows;            // per key: its image's index or `NoRow`
    std::vector<int32_t> Records;  // the record of each image
    std::vector<uint8_t> Images;

    size_t Bytes() const { return Rows.Bytes() + Images.size() + Records.size() * sizeof(int32_t); }
};

// The one key range of at most `maxRows` keys (-1 any number) that answers
// `condition`, its index slot, its key count (-1 when not counted) and
// whether it is one unique key; false when there is none.
static bool FindKeyRange(TDataCursor& cursor, TExpToken* condition, int32_t maxRows, TKeyRange& range,
                         int32_t& slot, int32_t& count, bool& oneKey) {
    return InReadFrame(cursor, [&] {
        if (!cursor.ConditionKeyRange(condition, range, slot)) return false;
        oneKey = IsOneUniqueKey(cursor, range, slot);
        if (maxRows < 0 || (maxRows >= 1 && oneKey)) return true;
        count = cursor.CountKeysInRange(range);
        return count <= maxRows;
    });
}

bool TKeyRangeRows::Answers(TDataCursor& cursor, TExpToken* condition, int32_t maxRows) {
    TKeyRange range;
    int32_t slot = 0;
    int32_t count = -1;
    bool oneKey = false;
    return FindKeyRange(cursor, condition, maxRows, range, slot, count, oneKey);
}

std::unique_ptr<TKeyRangeRows> TKeyRangeRows::Create(TDataCursor& cursor, TExpressionPtr& condition,
                                                     int32_t maxRows) {
    TKeyRange range;
    int32_t slot = 0;
    int32_t count = -1;
    bool oneKey = false;
    if (!FindKeyRange(cursor, condition.get(), maxRows, range, slot, count, oneKey)) return nullptr;
    auto rows = std::unique_ptr<TKeyRangeRows>(new TKeyRangeRows(cursor, std::move(condition), range, slot));
    rows->Counted = count;
    rows->OneKey = oneKey;
    return rows;
}

TKeyRangeRows::TKeyRangeRows(TDataCursor& cursor, TExpressionPtr condition, const TKeyRange& range, int32_t slot)
    : Cursor(cursor), Tree(std::move(condition)), Slot(slot) {
    // Only the bytes of the bounds that count are taken: a whole copy would
    // move two buffers of the longest key for a key of a few bytes.
    std::memcpy(Range.Low.data(), range.Low.data(), size_t(range.LowLength));
    std::memcpy(Range.High.data(), range.High.data(), size_t(range.HighLength));
    Range.LowLength = range.LowLength;
    Range.LowInclusive = range.LowInclusive;
    Range.HighLength = range.HighLength;
    Range.HighInclusive = range.HighInclusive;
    Range.Empty = range.Empty;
}

TKeyRangeRows::~TKeyRangeRows() = default;

bool TKeyRangeRows::Rebind() {
    Counted = -1;
    Found = -1;
    Listed = false;
    Records.clear();
    Current = -1;
    OneKey = false;
    // Made in place: a range holds two whole key buffers. The condition is
    // the one that found `Slot`, with other constants.
    const bool answered = InReadFrame(Cursor, [&] {
        if (!Cursor.ConditionKeyRange(Tree.get(), Range, Slot, true)) return false;
        OneKey = IsOneUniqueKey(Cursor, Range, Slot);
        return true;
    });
    if (!answered) Listed = true;
    return answered;
}

bool TKeyRangeRows::Refresh(int32_t maxRows) {
    if (!Rebind()) return false;
    if (maxRows < 0 || (maxRows >= 1 && OneKey)) return true;
    return Count() <= maxRows;
}

int32_t TKeyRangeRows::Count() {
    if (Listed) return int32_t(Records.size());
    if (OneKey && Counted < 0) {
        // The key's record, looked up once: stepping onto the row reads it
        // without another descent.
        if (Found < 0) {
            Found = InReadFrame(Cursor, [&] {
                if (Cursor.GetFilterIndex().Slot != Slot) Cursor.SelectFilterIndex(Slot);
                return Cursor.FirstRecordInKeyRange(Range);
            });
        }
        return Found > 0 ? 1 : 0;
    }
    if (Counted < 0) {
        Counted = InReadFrame(Cursor, [&] {
            Cursor.SelectFilterIndex(Slot);
            return Cursor.CountKeysInRange(Range);
        });
    }
    return Counted;
}

void TKeyRangeRows::ListRecords() {
    if (Listed) return;
    InReadFrame(Cursor, [&] {
        Cursor.SelectFilterIndex(Slot);
        Cursor.CollectKeyRange(Range, Records);
    });
    std::sort(Records.begin(), Records.end());
    Listed = true;
    CachedThrough = -1;
    CacheAhead = true;
    Uncached.reset();
    if (ReadPastCache && Cursor.Exclusive) {
        Uncached = std::make_unique<TUncachedRecords>(Cursor, int32_t(Records.size()));
        if (!Uncached->Active()) Uncached.reset();
    }
}

void TKeyRangeRows::SetToBegin() {
    if (!OneKey) ListRecords();
    Current = -1;
}

void TKeyRangeRows::SetToEnd() {
    if (!OneKey) ListRecords();
    Current = OneKey ? 1 : int64_t(Records.size());
}

void TKeyRangeRows::KeepFoundRows(bool on) {
    if (!on) Kept.reset();
    else if (Kept == nullptr) Kept = std::make_unique<TKeptRows>();
}

void TKeyRangeRows::ForgetFoundRows() {
    if (Kept == nullptr) return;
    Kept->Rows.Reset(0);
    Kept->Records.clear();
    Kept->Images.clear();
}

uint16_t TKeyRangeRows::StepOneKey(uint8_t* buffer, bool forwards) {
    // Stepping onto the key's row from either side; past it, from it.
    const bool onto = forwards ? Current < 0 : Current > 0;
    Current = forwards ? 1 : -1;
    const size_t size = size_t(Cursor.GetRecordSize());
    // Rows are kept only while the cursor is read for a canned result with
    // nothing written to its table meanwhile.
    bool keeping = onto && Kept != nullptr && Cursor.SkipFilterRetest && !Range.Empty;
    const uint8_t* key = Range.Low.data();
    const size_t keySize = size_t(Range.LowLength);
    uint64_t hash = 0;
    if (keeping) {
        if (Kept->Rows.KeySize() == 0) Kept->Rows.Reset(keySize);
        keeping = keySize > 0 && keySize == Kept->Rows.KeySize();
        if (keeping) hash = HashRowBytes(key, keySize);
    }
    // A key looked up before (since its last binding, or kept) is not kept again.
    if (Found >= 0) keeping = false;
    if (keeping) {
        if (const int32_t* kept = Kept->Rows.Find(key, hash)) {
            keeping = false;
            if (*kept == TKeptRows::NoRow) {
                Found = 0;
            } else {
                Found = Kept->Records[size_t(*kept)];
                std::memcpy(buffer, Kept->Images.data() + size_t(*kept) * size, size);
                Current = 0;
                return FetchOk;
            }
        }
    }
    if (onto) {
        // One read frame finds the key and reads its record.
        const bool read = InReadFrame(Cursor, [&] {
            if (Found < 0) {
                if (Cursor.GetFilterIndex().Slot != Slot) Cursor.SelectFilterIndex(Slot);
                Found = Cursor.FirstRecordInKeyRange(Range);
            }
            if (Found == 0) return false;
            Cursor.ReadPhysicalRecord(Found);
            return true;
        });
        const bool passes = read && PassesAfterRead(Found, buffer);
        const size_t adds = keySize + 3 * sizeof(int32_t) + (passes ? size + sizeof(int32_t) : 0);
        if (keeping && Kept->Bytes() + adds <= MaxKeptBytes) {
            Kept->Rows.Add(key, hash, passes ? int32_t(Kept->Records.size()) : TKeptRows::NoRow);
            if (passes) {
                Kept->Records.push_back(Found);
                Kept->Images.insert(Kept->Images.end(), buffer, buffer + size);
            }
        }
        if (passes) {
            Current = 0;
            return FetchOk;
        }
    }
    std::memset(buffer, 0, size);
    return forwards ? VARNOK_EOF : VARNOK_BOF;
}

bool TKeyRangeRows::ReadListed(int32_t n, uint8_t* buffer, int64_t window) {
    InReadFrame(Cursor, [&] {
        const uint8_t* image = nullptr;
        if (Uncached != nullptr && window >= 0) {
            image = Uncached->Image(n, [&] {
                // Up to the last listed record the window can hold.
                const int32_t last = n + Uncached->WindowRecords() - 1;
                const auto end = std::upper_bound(Records.begin() + window, Records.end(), last);
                return *(end - 1) - n + 1;
            });
        }
        if (Uncached == nullptr && window > CachedThrough && CacheAhead) {
            // The records listed next, as many as one read of their span
            // brings into the cache: one read serves them all.
            const int64_t left = std::min<int64_t>(int64_t(Records.size()) - window, INT32_MAX);
            const int32_t took = Cursor.CacheRecords(Records.data() + window, int32_t(left));
            CachedThrough = window + took - 1;
            CacheAhead = took > 0;
        }
        Cursor.ReadPhysicalRecord(n, image);
    });
    return PassesAfterRead(n, buffer);
}

bool TKeyRangeRows::PassesAfterRead(int32_t n, uint8_t* buffer) {
    const uint8_t* record = Cursor.CurrentRecord.data();
    if (TDataCursor::GetRecordStatus(record) != 0) return false;
    // Nobody else changes a table opened exclusively.
    if (!Cursor.Exclusive && !Cursor.TestRecord(record, n, Tree.get(), nullptr)) return false;
    std::memcpy(buffer, record, size_t(Cursor.GetRecordSize()));
    return true;
}

uint16_t TKeyRangeRows::GetNextRecord(uint8_t* buffer) {
    if (OneKey) return StepOneKey(buffer, true);
    ListRecords();
    const int64_t end = int64_t(Records.size());
    while (++Current < end)
        if (ReadListed(Records[size_t(Current)], buffer, Current)) return FetchOk;
    Current = end;
    std::memset(buffer, 0, size_t(Cursor.GetRecordSize()));
    return VARNOK_EOF;
}

uint16_t TKeyRangeRows::GetPriorRecord(uint8_t* buffer) {
    if (OneKey) return StepOneKey(buffer, false);
    ListRecords();
    while (--Current >= 0)
        if (ReadListed(Records[size_t(Current)], buffer)) return FetchOk;
    Current = -1;
    std::memset(buffer, 0, size_t(Cursor.GetRecordSize()));
    return VARNOK_BOF;
}

std::unique_ptr<TDistinctKeyRows> TDistinctKeyRows::Create(TDataCursor& cursor, int32_t fieldNumber) {
    const TFieldDescriptor* field = cursor.ExpressionField(fieldNumber);
    if (field == nullptr || cursor.IsRemote()) return nullptr;
    switch (field->Type()) {
        case dtSmallInt: case dtInteger: case dtWord: case dtLargeInt: case dtDate: case dtTime: case dtTimestamp:
        case dtFloat: break;
        case dtString:
            if (cursor.GetLocaleId() != 0 || field->Subtype() == dstWideChar) return nullptr;
            break;
        default: return nullptr;
    }
    // A case-insensitive index is never chosen for a text: its keys join
    // values that differ in case.
    const bool indexed = InReadFrame(cursor, [&] { return cursor.SelectIndexForField(fieldNumber, false, false); });
    if (!indexed) return nullptr;
    return std::unique_ptr<TDistinctKeyRows>(new TDistinctKeyRows(cursor, cursor.GetFilterIndex().Slot));
}

int32_t TDistinctKeyRows::Count() { return Cursor.GetTableRecordCount(); }

void TDistinctKeyRows::SetToBegin() {
    LastLength = 0;
    AtEnd = false;
}

void TDistinctKeyRows::SetToEnd() { AtEnd = true; }

uint16_t TDistinctKeyRows::GetNextRecord(uint8_t* buffer) {
    const size_t size = size_t(Cursor.GetRecordSize());
    const int32_t record = AtEnd ? 0 : InReadFrame(Cursor, [&] {
        Cursor.SelectFilterIndex(Slot);
        TKeyRange past;
        past.Clear();
        if (LastLength > 0) {
            std::memcpy(past.Low.data(), Last.data(), size_t(LastLength));
            past.LowLength = LastLength;
            past.LowInclusive = false;
        }
        const int32_t found = Cursor.FirstRecordInKeyRange(past);
        if (found != 0) Cursor.ReadPhysicalRecord(found);
        return found;
    });
    if (record == 0) {
        AtEnd = true;
        std::memset(buffer, 0, size);
        return VARNOK_EOF;
    }
    const uint8_t* read = Cursor.CurrentRecord.data();
    std::memcpy(buffer, read, size);
    // The value's key field, from the row: the next row lies past it.
    const TFilterIndexView& index = Cursor.GetFilterIndex();
    const TFieldDescriptor& field = *index.FirstField;
    const int32_t width = GetFieldCompareSize(field);
    if (read[field.NullOffset()] == 0) {
        Last[0] = 0;
        LastLength = 1;
    } else {
        std::vector<uint8_t> value(read + field.NullOffset() + 1, read + field.NullOffset() + 1 + field.PhysicalSize());
        value.push_back(0);
        EncodeFieldKey(field, value, std::span<uint8_t>(Last.data(), size_t(1 + width)), TextCase::Sensitive,
                       Cursor.GetLocaleId());
        LastLength = 1 + width;
    }
    return FetchOk;
}

uint16_t TDistinctKeyRows::GetPriorRecord(uint8_t* buffer) {
    AtEnd = false;
    std::memset(buffer, 0, size_t(Cursor.GetRecordSize()));
    return VARNOK_BOF;
}

}  // namespace varnok4
