// Sorting the keys of the full-text index in a bulk build.
//
// Its keys order their words by the table's collation, which costs far more
// than a byte compare, and a load gives tens of keys per record over a
// vocabulary much smaller than that. So the keys are first sorted by their
// bytes, which holds the keys of each word together in record id order. Then
// only the groups of equal word bytes are collated against each other, once
// per distinct word, and laid out in that order. Groups whose words collate
// equal though their bytes differ (accents the collation ignores) are merged by
// record id, as the index's comparator orders them.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/formats/index_file_format.h"

namespace varnok4 {

int32_t TBulkIndexBuild::WordPartSize() const { return std::min(KeySize, TextKeyRecordIdOffset); }

namespace {

uint64_t BigEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Bytes of a word key held in the sort items: the field number and the first
// 13 bytes of the word. Most words end within them; the zeros that pad the
// rest of a word's bytes need no comparing then.
constexpr size_t HeldWordBytes = 16;

}  // namespace

void TBulkIndexBuild::SortWordsByBytes() {
    const size_t size = size_t(EntrySize());
    const size_t count = Entries.size() / size;
    const uint8_t* base = Entries.data();
    struct TItem {
        uint64_t First;   // key bytes 0-7
        uint64_t Second;  // key bytes 8-15
        uint64_t Tail;    // record id (big-endian bytes), then the record number
        uint32_t Entry;
        bool Long;        // the word goes on past the bytes held
    };
    std::vector<TItem> items(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* key = base + i * size;
        const int32_t record = EntryRecord(key, KeySize);
        const uint8_t* rest = key + HeldWordBytes;
        const bool isLong = std::any_of(rest, key + TextKeyRecordIdOffset, [](uint8_t b) { return b != 0; });
        const uint8_t* recordId = key + TextKeyRecordIdOffset;
        const uint64_t id = uint64_t(recordId[0]) << 24 | uint64_t(recordId[1]) << 16 | uint64_t(recordId[2]) << 8 | recordId[3];
        items[i] = {BigEndian64(key), BigEndian64(key + 8), id << 32 | (uint32_t(record) ^ 0x80000000u),
                    uint32_t(i), isLong};
    }
    std::sort(items.begin(), items.end(), [&](const TItem& a, const TItem& b) {
        if (a.First != b.First) return a.First < b.First;
        if (a.Second != b.Second) return a.Second < b.Second;
        if (a.Long || b.Long) {
            const int c = std::memcmp(base + a.Entry * size + HeldWordBytes, base + b.Entry * size + HeldWordBytes,
                                      size_t(TextKeyRecordIdOffset) - HeldWordBytes);
            if (c != 0) return c < 0;
        }
        return a.Tail < b.Tail;
    });
    for (size_t i = 0; i < count; ++i) Order[i] = items[i].Entry;
}

void TBulkIndexBuild::OrderWordGroups() {
    const size_t size = size_t(EntrySize());
    const int32_t word = WordPartSize();
    const uint8_t* base = Entries.data();
    const auto entry = [&](uint32_t n) { return base + size_t(n) * size; };
    // Where each group of equal word bytes starts in `Order`, and its end.
    std::vector<size_t> starts;
    for (size_t i = 0; i < Order.size(); ++i) {
        if (i == 0 || std::memcmp(entry(Order[i - 1]), entry(Order[i]), size_t(word)) != 0) starts.push_back(i);
    }
    starts.push_back(Order.size());
    const size_t groupCount = starts.size() - 1;
    const auto groupKey = [&](size_t g) { return entry(Order[starts[g]]); };
    std::vector<size_t> groups(groupCount);
    std::iota(groups.begin(), groups.end(), size_t(0));
    std::stable_sort(groups.begin(), groups.end(), [&](size_t a, size_t b) {
        return Comparator.CompareKeys(groupKey(a), groupKey(b), word) < 0;
    });
    decltype(Order) ordered;
    ordered.reserve(Order.size());
    for (size_t g = 0; g < groupCount;) {
        size_t end = g + 1;
        while (end < groupCount && Comparator.CompareKeys(groupKey(groups[g]), groupKey(groups[end]), word) == 0) ++end;
        const size_t from = ordered.size();
        for (size_t k = g; k < end; ++k) {
            ordered.insert(ordered.end(), Order.begin() + ptrdiff_t(starts[groups[k]]),
                           Order.begin() + ptrdiff_t(starts[groups[k] + 1]));
        }
        if (end - g > 1) {
            // Equal words: the record ids as plain bytes, then the records.
            std::sort(ordered.begin() + ptrdiff_t(from), ordered.end(), [&](uint32_t a, uint32_t b) {
                const int c = std::memcmp(entry(a) + word, entry(b) + word, size_t(KeySize - word));
                if (c != 0) return c < 0;
                return EntryRecord(entry(a), KeySize) < EntryRecord(entry(b), KeySize);
            });
        }
        g = end;
    }
    Order.swap(ordered);
}

}  // namespace varnok4
