// Grouped and single-group SELECT rows and the aggregate arithmetic.
//
// A group lives as one record of the result table: the first row of a group is
// appended as it comes, every later row of it is merged into that record in
// place (found through the "GroupBy" index). The stored forms of the
// aggregates are chosen so that a merge is one addition or compare per column:
// COUNT holds the row's count (1 for a value, 0 for NULL), SUM and AVG the
// widened sum (AVG with its row count in a hidden column), STDDEV the sum of
// squares with the plain sum and the count in hidden columns. Finishing turns
// those into averages and deviations once every row is in.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/run/deferred_result_keys.h"
#include "gen4/support/bcd.h"
#include "gen4/support/collation.h"
#include "gen4/support/row_hash.h"

namespace varnok4 {

namespace {

// Bytes of group records merged in memory before the groups move into the
// result table.
constexpr size_t MaxCachedGroupBytes = size_t(64) << 20;

// Room for the largest value a result column holds (strings of 512
// characters with their zero, bytes of 512, a packed decimal).
using TColumnBytes = std::array<uint8_t, 1024>;

template <typename T>
T Load(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

template <typename T>
void Store(uint8_t* bytes, T value) {
    std::memcpy(bytes, &value, sizeof value);
}

// 32-bit and 64-bit sums wrap like the machine's adds instead of being
// undefined when they overflow.
int32_t AddInt32(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int64_t AddInt64(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

// The value as a double for the STDDEV forms.
double AsFloat(uint8_t type, const uint8_t* value) {
    switch (type) {
        case dtSmallInt: return Load<int16_t>(value);
        case dtWord: return Load<uint16_t>(value);
        case dtInteger: return Load<int32_t>(value);
        case dtLargeInt: return double(Load<int64_t>(value));
        case dtBCD: return double(BCDToCurrency(ReadBcd(value))) / 10000.0;
        default: return Load<double>(value);
    }
}

// Bytes a value of the type takes in a value buffer; strings by their text.
size_t ValueSize(uint8_t type, const uint8_t* value) {
    switch (type) {
        case dtString: return strnlen(reinterpret_cast<const char*>(value), sizeof(TColumnBytes) - 1) + 1;
        case dtSmallInt:
        case dtWord:
        case dtBoolean: return 2;
        case dtDate:
        case dtTime:
        case dtInteger: return 4;
        case dtBCD: return BcdValueSize;
        default: return 8;
    }
}

// Currency divided by a count, rounded to the nearest ten-thousandth with a
// half going to the even neighbour.
TCurrency DivideRoundingHalfEven(TCurrency value, int32_t count) {
    TCurrency quotient = value / count;
    const TCurrency remainder = value % count;
    const int64_t twiceRemainder = 2 * (remainder < 0 ? -remainder : remainder);
    const int64_t divisor = count < 0 ? -int64_t(count) : int64_t(count);
    const TCurrency away = (value < 0) != (count < 0) ? -1 : 1;
    if (twiceRemainder > divisor || (twiceRemainder == divisor && quotient % 2 != 0)) quotient += away;
    return quotient;
}

}  // namespace

// ======================= Aggregate arithmetic =======================================

void TDataQuery::ConvertAggregateInput(uint8_t kind, uint8_t sourceType, uint8_t* value) {
    switch (kind) {
        case akSum:
        case akRunSum:
        case akAvg:
            if (sourceType == dtSmallInt) Store<int32_t>(value, Load<int16_t>(value));
            else if (sourceType == dtWord) Store<int32_t>(value, Load<uint16_t>(value));
            else if (sourceType == dtInteger) Store<int64_t>(value, Load<int32_t>(value));
            return;
        case FloatSumConversion:
            if (sourceType != dtTimestamp) Store<double>(value, AsFloat(sourceType, value));
            return;
        case akStdDev: {
            // The square of the float form, whatever form the value came in.
            const double number = AsFloat(sourceType, value);
            Store<double>(value, number * number);
            return;
        }
        case akCount: Store<int32_t>(value, 1); return;
        default: return;
    }
}

void TDataQuery::AccumulateAggregate(uint8_t kind, uint8_t resultType, bool accumulatorIsNull, uint8_t* accumulator,
                                     const uint8_t* value, uint8_t scale) {
    switch (kind) {
        case akSum:
        case akRunSum:
        case akAvg:
            // A NULL accumulator holds no sum yet: it counts as 0.
            switch (resultType) {
                case dtDate:
                case dtInteger:
                case dtTime:
                    Store(accumulator,
                          AddInt32(accumulatorIsNull ? 0 : Load<int32_t>(accumulator), Load<int32_t>(value)));
                    return;
                case dtFloat:
                case dtTimestamp:
                    Store(accumulator, (accumulatorIsNull ? 0.0 : Load<double>(accumulator)) + Load<double>(value));
                    return;
                case dtLargeInt:
                    Store(accumulator,
                          AddInt64(accumulatorIsNull ? 0 : Load<int64_t>(accumulator), Load<int64_t>(value)));
                    return;
                case dtBCD: {
                    const TCurrency sum = AddInt64(accumulatorIsNull ? 0 : BCDToCurrency(ReadBcd(accumulator)),
                                                   BCDToCurrency(ReadBcd(value)));
                    WriteBcd(CurrencyToBCD(sum, TDecimalScale{scale}), accumulator);
                    return;
                }
                default: return;
            }
        case akMin:
        case akMax: {
            if (accumulatorIsNull) {
                std::memcpy(accumulator, value, ValueSize(resultType, value));
                return;
            }
            // order < 0: the value sorts before the accumulator.
            int order = 0;
            switch (resultType) {
                case dtString:
                    order = CollateCompare(LocaleId, reinterpret_cast<const char*>(value),
                                           reinterpret_cast<const char*>(accumulator), 0, TextCase::Sensitive);
                    break;
                case dtDate:
                case dtInteger:
                case dtTime: order = SignOf(int64_t(Load<int32_t>(value)) - Load<int32_t>(accumulator)); break;
                case dtSmallInt: order = SignOf(int64_t(Load<int16_t>(value)) - Load<int16_t>(accumulator)); break;
                case dtWord: order = SignOf(int64_t(Load<uint16_t>(value)) - Load<uint16_t>(accumulator)); break;
                case dtLargeInt: order = (Load<int64_t>(value) > Load<int64_t>(accumulator)) -
                                         (Load<int64_t>(value) < Load<int64_t>(accumulator));
                    break;
                case dtFloat:
                case dtTimestamp:
                    order = (Load<double>(value) > Load<double>(accumulator)) -
                            (Load<double>(value) < Load<double>(accumulator));
                    break;
                case dtBCD: {
                    const TCurrency a = BCDToCurrency(ReadBcd(value));
                    const TCurrency b = BCDToCurrency(ReadBcd(accumulator));
                    if (kind == akMin ? a < b : a > b) WriteBcd(CurrencyToBCD(a, TDecimalScale{scale}), accumulator);
                    return;
                }
                default: return;
            }
            if (kind == akMin ? order < 0 : order > 0)
                std::memcpy(accumulator, value, ValueSize(resultType, value));
            return;
        }
        case akStdDev:
            Store(accumulator, (accumulatorIsNull ? 0.0 : Load<double>(accumulator)) + Load<double>(value));
            return;
        case akCount:
            // The row's own count: 1 for a value, 0 for a NULL argument (a
            // plain +1 would count NULLs).
            Store(accumulator, AddInt32(accumulatorIsNull ? 0 : Load<int32_t>(accumulator), Load<int32_t>(value)));
            return;
        default: return;
    }
}

void TDataQuery::MergeAggregates(uint8_t* row, uint8_t* group) {
    TDataCursor& result = *ResultCursor;
    TColumnBytes rowValue{};
    TColumnBytes groupValue{};
    // Adds 1 to a hidden count column (NULL counts as 0).
    auto countOne = [&](int32_t column) {
        bool isNull = true;
        int32_t count = 0;
        result.GetField(column, group, &count, isNull);
        count = AddInt32(isNull ? 0 : count, 1);
        result.PutField(column, group, &count);
    };
    for (const auto& field : ResultFields) {
        const uint8_t kind = field->AggregateKind;
        if (kind == akNone || field->GroupLevel) continue;
        const int32_t column = field->ResultPosition;
        bool rowNull = true;
        bool groupNull = true;
        result.GetField(column, row, rowValue.data(), rowNull);
        result.GetField(column, group, groupValue.data(), groupNull);
        if (!rowNull) {
            AccumulateAggregate(kind, field->ResultType, groupNull, groupValue.data(), rowValue.data(),
                                field->ResultScale);
            result.PutField(column, group, groupValue.data());
        } else if (kind == akCount && groupNull) {
            // A COUNT is never NULL.
            const int32_t zero = 0;
            result.PutField(column, group, &zero);
        }
        if (kind == akAvg && !rowNull && field->CountColumn > 0) countOne(field->CountColumn);
        if (kind == akStdDev && field->SumColumn > 0) {
            bool sumNull = true;
            result.GetField(field->SumColumn, row, rowValue.data(), sumNull);
            if (!sumNull) {
                result.GetField(field->SumColumn, group, groupValue.data(), groupNull);
                AccumulateAggregate(akSum, dtFloat, groupNull, groupValue.data(), rowValue.data(), 0);
                result.PutField(field->SumColumn, group, groupValue.data());
                if (field->CountColumn > 0) countOne(field->CountColumn);
            }
        }
    }
}

void TDataQuery::FinishAggregates(uint8_t* record) {
    TDataCursor& result = *ResultCursor;
    TColumnBytes value{};
    for (const auto& field : ResultFields) {
        const uint8_t kind = field->AggregateKind;
        if ((kind != akAvg && kind != akStdDev) || field->GroupLevel) continue;
        const int32_t column = field->ResultPosition;
        bool isNull = true;
        result.GetField(column, record, value.data(), isNull);
        if (isNull) continue;
        int32_t count = 0;
        bool countNull = true;
        if (field->CountColumn > 0) result.GetField(field->CountColumn, record, &count, countNull);
        if (countNull) count = 0;
        if (kind == akAvg) {
            switch (field->ResultType) {
                case dtDate:
                case dtInteger:
                case dtTime: Store<int32_t>(value.data(), count == 0 ? 0 : Load<int32_t>(value.data()) / count); break;
                case dtLargeInt:
                    Store<int64_t>(value.data(), count == 0 ? 0 : Load<int64_t>(value.data()) / count);
                    break;
                case dtBCD: {
                    const TCurrency sum = BCDToCurrency(ReadBcd(value.data()));
                    const TCurrency average = count == 0 ? 0 : DivideRoundingHalfEven(sum, count);
                    WriteBcd(CurrencyToBCD(average, TDecimalScale{field->ResultScale}), value.data());
                    break;
                }
                case dtFloat:
                case dtTimestamp:
                    Store<double>(value.data(), count == 0 ? 0.0 : Load<double>(value.data()) / count);
                    break;
                default: continue;
            }
        } else {
            // Sample standard deviation from the sum of squares q, the sum s
            // and the count n. Rounding can leave a variance of equal values
            // a hair below 0; that is 0, not the NaN of its square root.
            double deviation = 0.0;
            if (count > 1) {
                double sum = 0.0;
                bool sumNull = true;
                if (field->SumColumn > 0) result.GetField(field->SumColumn, record, &sum, sumNull);
                if (sumNull) sum = 0.0;
                const double squares = Load<double>(value.data());
                const double variance = (squares - sum * sum / count) / (count - 1);
                deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
            }
            Store<double>(value.data(), deviation);
        }
        result.PutField(column, record, value.data());
    }
}

void TDataQuery::StartRunningSums(uint8_t* row, uint8_t* running) {
    TDataCursor& result = *ResultCursor;
    TColumnBytes value{};
    for (const auto& field : ResultFields) {
        if (field->AggregateKind != akRunSum || field->GroupLevel) continue;
        bool isNull = true;
        result.GetField(field->ResultPosition, row, value.data(), isNull);
        if (!isNull) result.PutField(field->ResultPosition, running, value.data());
    }
}

void TDataQuery::AddRunningSums(uint8_t* row, uint8_t* running) {
    TDataCursor& result = *ResultCursor;
    TColumnBytes rowValue{};
    TColumnBytes runningValue{};
    for (const auto& field : ResultFields) {
        if (field->AggregateKind != akRunSum || field->GroupLevel) continue;
        const int32_t column = field->ResultPosition;
        bool rowNull = true;
        bool runningNull = true;
        result.GetField(column, row, rowValue.data(), rowNull);
        result.GetField(column, running, runningValue.data(), runningNull);
        if (!rowNull) {
            AccumulateAggregate(akRunSum, field->ResultType, runningNull, runningValue.data(), rowValue.data(),
                                field->ResultScale);
            result.PutField(column, running, runningValue.data());
        }
        // Until some group had a value the row's own value is the running one.
        if (!runningNull) result.PutField(column, row, runningValue.data());
    }
}

// ======================= Generators =================================================

namespace {

// Puts a cursor back on an index: `Restore` on the way out of a successful
// run, the destructor on the way out of a failed one (the error that leaves
// then says what went wrong, not a failing restore).
class TIndexRestore {
public:
    TIndexRestore(TDataCursor& cursor, int32_t index) : Cursor(cursor), Index(index) {}
    ~TIndexRestore() {
        if (Restored) return;
        try {
            Cursor.SwitchToIndex(Index);
        } catch (...) {
        }
    }
    TIndexRestore(const TIndexRestore&) = delete;
    TIndexRestore& operator=(const TIndexRestore&) = delete;
    void Restore() {
        Restored = true;
        Cursor.SwitchToIndex(Index);
    }
    // The caller switches the index itself before anything reads the cursor.
    void Leave() { Restored = true; }

private:
    TDataCursor& Cursor;
    int32_t Index;
    bool Restored = false;
};

// The groups held in memory by their "GroupBy" key (its first `keyLength`
// bytes), equal under the index's own comparison. Keys that compare as plain
// bytes are equal exactly when their bytes are, and are found by hash;
// others through the comparison.
class TCachedGroups {
public:
    // Forgets every key; keys from now on are of `result`'s current index.
    void Start(TDataCursor& result, int32_t keyLength) {
        KeyLength = size_t(std::max(keyLength, 0));
        ByBytes = result.KeysCompareAsBytes();
        Hashed.Reset(KeyLength);
        Ordered = TOrdered(TKeyLess{&result, keyLength});
    }

    // The group of `key` and false, or `next` and true when the key is new
    // (it is then held as `next`).
    std::pair<size_t, bool> Find(const std::vector<uint8_t>& key, size_t next) {
        if (ByBytes) {
            const uint64_t hash = HashRowBytes(key.data(), KeyLength);
            if (const int32_t* found = Hashed.Find(key.data(), hash)) return {size_t(*found), false};
            Hashed.Add(key.data(), hash, int32_t(next));
            return {next, true};
        }
        const auto [entry, added] = Ordered.try_emplace(key, next);
        return {entry->second, added};
    }
    void Clear() {
        Hashed.Reset(KeyLength);
        Ordered.clear();
    }
    size_t Bytes() const { return Hashed.Bytes(); }

private:
    struct TKeyLess {
        const TDataCursor* Result;
        int32_t Length;
        bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
            return Result->CompareKeys(a.data(), b.data(), Length) < 0;
        }
    };
    using TOrdered = std::map<std::vector<uint8_t>, size_t, TKeyLess>;

    size_t KeyLength = 0;
    bool ByBytes = false;
    TByteKeyTable Hashed;  // each key's group, when keys compare as bytes
    TOrdered Ordered{TKeyLess{nullptr, 0}};
};

// The records of the groups held in memory, one after the other in the order
// the groups first appeared.
class TGroupRecords {
public:
    void Start(size_t recordSize) {
        Size = std::max<size_t>(recordSize, 1);
        Bytes.clear();
    }
    size_t Count() const { return Bytes.size() / Size; }
    uint8_t* operator[](size_t group) { return Bytes.data() + group * Size; }
    void Add(const uint8_t* record) { Bytes.insert(Bytes.end(), record, record + Size); }
    void Clear() { Bytes.clear(); }
    size_t Capacity() const { return Bytes.capacity(); }

private:
    size_t Size = 1;
    std::vector<uint8_t> Bytes;
};

// Groups of a GROUP BY found from the source row before its result row is
// built: the bytes (NULL byte and value) of the source fields the plain
// result columns copy make the row's source key. Equal source keys give
// equal plain columns and so the same group; a source key met before is
// merged into its group straight from the source fields. A new source key
// goes the usual way (its row built, its group found by the "GroupBy" key)
// and is then remembered for that group, so different source bytes of one
// group (both float zeros, say) find the same group too. Only COUNT, SUM,
// AVG, MIN and MAX of number fields, taken as they are, merge this way.
class TSourceGroups {
public:
    // False unless every column of the result is such an aggregate, a plain
    // copy of a source field or a group expression, and the "GroupBy" key
    // is made of plain columns only.
    bool Start(TDataQuery& query, TDataCursor& result) {
        Query = &query;
        Plain.clear();
        Folds.clear();
        PlainColumns.clear();
        KeySize = 0;
        if (query.HasRowExpressions || result.HasComputedFields) return false;
        for (const auto& item : query.ResultFields) {
            const TResultField& field = *item;
            if (field.GroupLevel) continue;
            if (field.Calculated) return false;
            TSourceTable* table = field.SourceTable;
            const TFieldDescriptor* source = table != nullptr && table->Cursor != nullptr && field.SourceFieldNumber > 0
                                                 ? table->Cursor->GetPhysicalFieldDescriptor(field.SourceFieldNumber)
                                                 : nullptr;
            const TFieldDescriptor* column = result.GetFieldDescriptor(field.ResultPosition);
            if (column == nullptr || column->Computed()) return false;
            if (field.AggregateKind == akNone) {
                if (field.CountStar || source == nullptr || source->Type() == dtBlob || source->Number() <= 0)
                    return false;
                Plain.push_back({table, source->NullOffset(), size_t(source->PhysicalSize()) + 1});
                KeySize += size_t(source->PhysicalSize()) + 1;
                PlainColumns.push_back(field.ResultPosition);
                continue;
            }
            TFold fold{field.AggregateKind, 0, field.ResultType, field.ResultScale, table, 0, 0,
                       column->NullOffset(), 0, field.CountStar};
            if (!field.CountStar) {
                if (source == nullptr || source->Number() <= 0) return false;
                fold.SourceNull = source->NullOffset();
                fold.SourceSize = size_t(source->PhysicalSize());
                fold.SourceType = source->Type();
                const uint8_t valueType = field.SourceValueType != 0 ? field.SourceValueType : field.DataType;
                const bool counted = fold.Kind == akCount && source->Type() != dtBlob;
                if (!counted && (valueType != source->Type() || !Number(source->Type()) || !Number(field.ResultType)))
                    return false;
            }
            switch (fold.Kind) {
                case akCount: case akSum: case akMin: case akMax: break;
                case akAvg: {
                    const TFieldDescriptor* count = result.GetFieldDescriptor(field.CountColumn);
                    if (field.CountColumn <= 0 || count == nullptr || count->Type() != dtInteger) return false;
                    fold.CountNull = count->NullOffset();
                    break;
                }
                default: return false;
            }
            Folds.push_back(fold);
        }
        const TIndexDescriptor& index = result.GetIndexDescriptor(result.GetIndexNumber());
        for (int32_t i = 0; i < index.FieldCount(); ++i) {
            const int32_t number = index.FieldNumber(i);
            if (number != RecordIdFieldNumber &&
                std::find(PlainColumns.begin(), PlainColumns.end(), number) == PlainColumns.end())
                return false;
        }
        Key.resize(KeySize);
        Table.Reset(KeySize);
        return true;
    }
    // True when the current source row's key was met before: the row is
    // then merged into its group's record among `records`.
    bool Merged(TGroupRecords& records) {
        uint8_t* key = Key.data();
        for (const TPlain& plain : Plain) {
            std::memcpy(key, plain.Table->RecordBuffer() + plain.Offset, plain.Size);
            key += plain.Size;
        }
        Hash = HashRowBytes(Key.data(), KeySize);
        const int32_t* group = Table.Find(Key.data(), Hash);
        if (group == nullptr) return false;
        Merge(records[size_t(*group)]);
        return true;
    }

    // The source key of the row just looked at belongs to `group`.
    void Remember(size_t group) {
        if (Table.Bytes() + KeySize > MaxCachedGroupBytes) return;
        Table.Add(Key.data(), Hash, int32_t(group));
    }

    void Clear() { Table.Reset(KeySize); }
    size_t Bytes() const { return Table.Bytes(); }

private:
    struct TPlain {
        TSourceTable* Table;
        size_t Offset;  // the NULL byte
        size_t Size;    // the NULL byte and the value
    };
    struct TFold {
        uint8_t Kind;
        uint8_t SourceType;
        uint8_t ResultType;
        uint8_t Scale;
        TSourceTable* Table;
        size_t SourceNull;
        size_t SourceSize;
        size_t ResultNull;
        size_t CountNull;  // AVG's count column
        bool CountStar;
    };

    static bool Number(uint8_t type) {
        switch (type) {
            case dtSmallInt: case dtWord: case dtInteger: case dtLargeInt: case dtDate: case dtTime: case dtFloat:
            case dtTimestamp: return true;
            default: return false;
        }
    }

    // What building the row and merging it does: the value in its aggregate's
    // form (a float zero as +0.0) added to the group's column.
    void Merge(uint8_t* group) {
        for (const TFold& fold : Folds) {
            uint8_t* column = group + fold.ResultNull;
            if (fold.Kind == akCount) {
                const int32_t one = fold.CountStar || fold.Table->RecordBuffer()[fold.SourceNull] != 0 ? 1 : 0;
                const int32_t count = column[0] != 0 ? Load<int32_t>(column + 1) : 0;
                Store(column + 1, AddInt32(count, one));
                column[0] = 1;
                continue;
            }
            const uint8_t* source = fold.Table->RecordBuffer() + fold.SourceNull;
            if (source[0] == 0) continue;
            alignas(8) uint8_t value[16] = {};
            std::memcpy(value, source + 1, fold.SourceSize);
            Query->ConvertAggregateInput(fold.Kind, fold.SourceType, value);
            if (fold.ResultType == dtFloat) TDataQuery::PositiveFloatZero(value);
            Query->AccumulateAggregate(fold.Kind, fold.ResultType, column[0] == 0, column + 1, value, fold.Scale);
            column[0] = 1;
            if (fold.Kind == akAvg) {
                uint8_t* count = group + fold.CountNull;
                Store(count + 1, AddInt32(count[0] != 0 ? Load<int32_t>(count + 1) : 0, 1));
                count[0] = 1;
            }
        }
    }

    TDataQuery* Query = nullptr;
    std::vector<TPlain> Plain;
    std::vector<TFold> Folds;
    std::vector<int32_t> PlainColumns;  // the result columns of `Plain`
    size_t KeySize = 0;
    std::vector<uint8_t> Key;   // the current row's source key
    uint64_t Hash = 0;          // its hash
    TByteKeyTable Table;        // the source keys remembered, each with its group
};

// What the groups of one execution hold in memory, kept for the thread's next
// GROUP BY so that a small one allocates nothing for them. A GROUP BY that
// runs while another's rows are read (a sub-select of its WHERE) finds none
// kept and takes a fresh one.
struct TGroupScratch {
    TCachedGroups Cached;
    TGroupRecords Records;
    TSourceGroups BySource;
    std::vector<uint8_t> Key;  // the "GroupBy" key of the row at hand
    size_t Peak = 0;           // the most bytes the groups took, as kept
};

// A scratch that took more than this goes back to the allocator rather than
// staying with the thread.
constexpr size_t MaxKeptGroupScratchBytes = size_t(256) << 10;

thread_local std::unique_ptr<TGroupScratch> SpareGroupScratch;

class TGroupScratchLease {
public:
    TGroupScratchLease() : Scratch(std::move(SpareGroupScratch)), Unwinding(std::uncaught_exceptions()) {
        if (!Scratch) Scratch = std::make_unique<TGroupScratch>();
        Scratch->Peak = 0;
    }
    ~TGroupScratchLease() {
        // A failure may leave it holding groups it never measured.
        const bool failed = std::uncaught_exceptions() > Unwinding;
        if (!SpareGroupScratch && !failed && Scratch->Peak <= MaxKeptGroupScratchBytes)
            SpareGroupScratch = std::move(Scratch);
    }
    TGroupScratchLease(const TGroupScratchLease&) = delete;
    TGroupScratchLease& operator=(const TGroupScratchLease&) = delete;
    TGroupScratch& operator*() const { return *Scratch; }

private:
    std::unique_ptr<TGroupScratch> Scratch;
    int Unwinding;  // exceptions already in flight when it was taken
};

}  // namespace

bool TDataQuery::GenerateGroupedRows() {
    TDataCursor& result = *ResultCursor;
    TIndexRestore primary(result, 0);
    result.SetIndexName("GroupBy");

    // Groups are merged in memory while they fit, each found by its "GroupBy"
    // key under the index's own comparison (so the same rows meet as in the
    // index), and appended in the order they first appeared, which gives
    // them the RecordIDs an append per new group would. Past the limit, or
    // with BLOB columns (whose values live in the cursor's BLOB buffers), the
    // groups are merged in place in the result table.
    //
    // A key of a non-unique index ends in the record number, which no two
    // rows share.
    const bool uniqueKeys = result.GetIndexDescriptor(result.GetIndexNumber()).Unique();
    const int32_t keyLength = result.GetCurrentKeySize() - (uniqueKeys ? 0 : 4);
    const TGroupScratchLease lease;
    TGroupScratch& scratch = *lease;
    TCachedGroups& cachedGroups = scratch.Cached;
    cachedGroups.Start(result, keyLength);
    TGroupRecords& groupRecords = scratch.Records;
    groupRecords.Start(size_t(result.GetRecordSize()));
    bool caching = !HasBlobColumns;
    const size_t cacheLimit = std::max<size_t>(1, MaxCachedGroupBytes / size_t(std::max(result.GetRecordSize(), 1)));
    // Rows whose source key was met before are merged without being built.
    TSourceGroups* const bySource =
        caching && scratch.BySource.Start(*this, result) ? &scratch.BySource : nullptr;
    auto flushGroups = [&] {
        scratch.Peak = std::max(scratch.Peak, groupRecords.Capacity() + cachedGroups.Bytes() +
                                                  (bySource != nullptr ? bySource->Bytes() : 0));
        // Into an empty result the groups go in one go, their index keys
        // written sorted after the last; the merge in place that may follow
        // finds them through the index as after one append each.
        const size_t count = groupRecords.Count();
        TDeferredResultKeys deferred(result, count > 1);
        for (size_t group = 0; group < count; ++group)
            result.AppendRecord(groupRecords[group], !deferred.Deferring, true, true, true);
        deferred.Finish(true);
        groupRecords.Clear();
        cachedGroups.Clear();
        if (bySource) bySource->Clear();
        caching = false;
    };
    std::vector<uint8_t>& key = scratch.Key;
    key.assign(size_t(std::max(result.GetCurrentKeySize(), 0)), 0);
    std::function<bool()> admit;
    // (Two references: the call needs no memory of its own.)
    if (bySource) admit = [&scratch, &caching] { return !caching || !scratch.BySource.Merged(scratch.Records); };

    const bool completed = ForEachCandidateRow([&](uint8_t* row, uint8_t* work) {
        if (caching) {
            result.BuildKey(row, key.data());
            const auto [group, added] = cachedGroups.Find(key, groupRecords.Count());
            if (bySource) bySource->Remember(group);
            if (!added) {
                MergeAggregates(row, groupRecords[group]);
                return;
            }
            groupRecords.Add(row);
            if (groupRecords.Count() >= cacheLimit) flushGroups();
            return;
        }
        // The row's BLOB values wait in BLOB buffers of the result: a row
        // merged into its group leaves them unused (they must not be saved
        // into the group's record), an appended one has them saved; either
        // way they are closed then.
        if (result.FindRecordByKey(row, work)) {
            ReleaseResultBlobs();
            MergeAggregates(row, work);
            result.ModifyRecord(work, true, false, true);
        } else {
            // Repositioned, so that the view counts the new group and the next
            // lookup can land on it.
            result.AppendRecord(row, true, true, true, true);
            ReleaseResultBlobs();
        }
    }, admit);
    // Also after an abort: the groups made so far stay in the result.
    flushGroups();
    if (!completed) {
        primary.Restore();
        return false;
    }

    std::vector<uint8_t> record(size_t(result.GetRecordSize()));
    if (HasRunSum) {
        // Running sums follow the result order, group by group.
        result.SwitchToIndex(0);
        std::vector<uint8_t> running(record.size());
        result.InitRecordBuffer(running.data());
        bool first = true;
        result.SetToBegin();
        while (result.GetNextRecord(record.data()) == FetchOk) {
            if (first) {
                StartRunningSums(record.data(), running.data());
                first = false;
                continue;
            }
            AddRunningSums(record.data(), running.data());
            result.ModifyRecord(record.data());
        }
    }
    if (HasAvg || HasStdDev || HasGroupExpressions) {
        result.SetIndexName("GroupBy");
        result.SetToBegin();
        while (result.GetNextRecord(record.data()) == FetchOk) {
            if (HasAvg || HasStdDev) FinishAggregates(record.data());
            if (HasGroupExpressions) EvaluateGroupExpressions(record.data());
            result.ModifyRecord(record.data());
        }
    }
    if (HavingCondition) {
        result.SetToBegin();
        uint16_t status = result.GetNextRecord(record.data());
        while (status == FetchOk) {
            if (TestHavingCondition(record.data())) {
                status = result.GetNextRecord(record.data());
            } else {
                // The delete leaves the cursor on the next row.
                result.DeleteRecord(record.data());
                status = result.GetCurRecord(record.data());
            }
        }
    }
    // With set parts both limits wait for the merged rows.
    const int32_t limit = SetQueries.empty() ? FinishedRowLimit() : -1;
    // Unless the rows are cut or merged here, ExecuteSelect's refresh to the
    // beginning selects the primary index: a switch now would only find a
    // place that refresh leaves at once.
    if (limit < 0 && SetQueries.empty()) {
        primary.Leave();
        return true;
    }
    primary.Restore();
    if (limit >= 0) TrimResultRows(limit);
    return true;
}

int32_t TDataQuery::FinishedRowLimit() const {
    int32_t limit = MaxRowCount;
    if (TopCount >= 0) limit = limit < 0 ? TopCount : std::min(limit, TopCount);
    return limit;
}

bool TDataQuery::GenerateSingleGroupRow() {
    TDataCursor& result = *ResultCursor;
    std::vector<uint8_t> group(size_t(result.GetRecordSize()));
    result.InitRecordBuffer(group.data());
    // A residual part of WHERE is no filter: the record count and the index
    // walk would not see it, so such rows go through the loop.
    const bool fromIndex = IndexAggregate && !RowResidual && !JoinResidual && !ResultFields.empty();
    if (fromIndex && ResultFields.front()->CountStar) {
        const int32_t count = FirstSourceTable()->RowCount();
        result.PutField(ResultFields.front()->ResultPosition, group.data(), &count);
    } else if (fromIndex) {
        AnswerFromIndex(*ResultFields.front(), group.data());
    } else {
        bool first = true;
        const bool completed = ForEachCandidateRow([&](uint8_t* row, uint8_t*) {
            if (first) {
                std::memcpy(group.data(), row, group.size());
                first = false;
            } else {
                MergeAggregates(row, group.data());
            }
        });
        if (!completed) return false;
        if (first) {
            // No row at all: every COUNT is 0, the other columns stay NULL.
            const int32_t zero = 0;
            for (const auto& field : ResultFields)
                if (field->AggregateKind == akCount && !field->GroupLevel)
                    result.PutField(field->ResultPosition, group.data(), &zero);
        }
    }
    if (HasAvg || HasStdDev) FinishAggregates(group.data());
    if (HasGroupExpressions) EvaluateGroupExpressions(group.data());
    // With set parts both limits wait for the merged rows.
    const int32_t limit = SetQueries.empty() ? FinishedRowLimit() : -1;
    if (limit != 0) result.AppendRecord(group.data(), false, true, true, true);
    if (fromIndex) {
        bool abort = false;
        DoQueryProgress(100, abort);
    }
    return true;
}

void TDataQuery::AnswerFromIndex(TResultField& field, uint8_t* group) {
    TSourceTable& table = *FirstSourceTable();
    TDataCursor& cursor = *table.Cursor;
    TIndexRestore physical(cursor, NaturalOrderIndex);
    cursor.SwitchToIndex(IndexAggregateIndex);
    // The smallest value is first on an ascending key, the largest first on a
    // descending one; otherwise the walk starts from the other end.
    const bool descending = cursor.GetIndexDescriptor(IndexAggregateIndex).FieldDescending(0);
    const bool fromFirst = (field.AggregateKind == akMin) != descending;
    bool present = fromFirst ? FirstRow() : LastRow();
    while (present) {
        bool isNull = true;
        cursor.GetPhysicalField(field.SourceFieldNumber, table.RecordBuffer(), nullptr, isNull);
        if (!isNull) {
            FillSourceColumns(group);
            if (HasRowExpressions) EvaluateRowExpressions(group);
            break;
        }
        present = fromFirst ? NextRow() : PriorRow();
    }
    physical.Restore();
}

// ======================= Group expressions ==========================================

void TDataQuery::EvaluateGroupExpressions(uint8_t* record) {
    alignas(8) TColumnBytes value{};
    for (const auto& field : ResultFields) {
        if (!field->GroupLevel || !field->Expression) continue;
        EvaluateOnResultRecord(*this, record, field->Expression.get());
        WriteExpressionValue(*field, field->ResultPosition, record, *field->Expression, value.data());
    }
}

}  // namespace varnok4
