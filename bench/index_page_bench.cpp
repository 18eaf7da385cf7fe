// Index pages and key comparison: unpacking a page when it is read, packing it
// when it is written (per key compression mode, a full 4 KB leaf of 24-byte
// non-unique keys), and comparing keys as the B-tree's searches do.
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/btree/key_compare.h"
#include "gen4/support/keys.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace varnok4;

namespace {

constexpr int32_t kKeySize = 24;  // a 19-byte text field, its NULL byte, the record id
constexpr int32_t kAreaSize = 4096 - 13;

// Sorted keys such as a text index holds: shared leading letters, zero padding.
std::vector<uint8_t> SampleSlots(int32_t count) {
    std::mt19937 rng(1);
    std::vector<std::vector<uint8_t>> keys;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> key(size_t(kKeySize), 0);
        key[0] = 1;
        const int32_t length = 4 + int32_t(rng() % 10);
        for (int32_t c = 0; c < length; ++c) key[size_t(1 + c)] = uint8_t('A' + rng() % 6);
        EncodeIntegerKey(i + 1, &key[20]);
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    const int32_t e = PageEntrySize(kKeySize);
    std::vector<uint8_t> slots(size_t(count) * size_t(e), 0);
    for (int32_t i = 0; i < count; ++i) std::memcpy(&slots[size_t(i) * size_t(e)], keys[size_t(i)].data(), kKeySize);
    return slots;
}

// The most entries of the sample that one page holds in this mode.
int32_t FullPage(const TPageKeyInfo& info, std::vector<uint8_t>& slots, std::vector<uint8_t>& area) {
    int32_t count = int32_t(slots.size() / size_t(PageEntrySize(kKeySize)));
    while (PackPageEntries(info, ptLeaf, slots, count, area) < 0) --count;
    return count;
}

void BM_UnpackLeaf(benchmark::State& state) {
    const TPageKeyInfo info{kKeySize, false, false, uint8_t(state.range(0))};
    std::vector<uint8_t> slots = SampleSlots(1000);
    std::vector<uint8_t> area(kAreaSize);
    const int32_t count = FullPage(info, slots, area);
    const int32_t packed = PackPageEntries(info, ptLeaf, slots, count, area);
    std::vector<uint8_t> entries(size_t(count) * size_t(PageEntrySize(kKeySize)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(UnpackPageEntries(info, ptLeaf, area, count, packed, entries));
    }
    state.counters["entries"] = count;
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_UnpackLeaf)->DenseRange(0, 3);

void BM_PackLeaf(benchmark::State& state) {
    const TPageKeyInfo info{kKeySize, false, false, uint8_t(state.range(0))};
    std::vector<uint8_t> slots = SampleSlots(1000);
    std::vector<uint8_t> area(kAreaSize);
    const int32_t count = FullPage(info, slots, area);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PackPageEntries(info, ptLeaf, slots, count, area));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_PackLeaf)->DenseRange(0, 3);

// Comparing neighbouring keys: plain bytes (locale 0), and the text field
// collated under a locale (German, 1031).
void BM_CompareKeys(benchmark::State& state) {
    const uint32_t locale = uint32_t(state.range(0));
    const TKeyComparator compare(locale, {{19, true, false}});
    const std::vector<uint8_t> slots = SampleSlots(1024);
    const int32_t e = PageEntrySize(kKeySize);
    int64_t i = 0;
    for (auto _ : state) {
        const uint8_t* a = &slots[size_t(i % 1023) * size_t(e)];
        benchmark::DoNotOptimize(compare.CompareKeys(a, a + e, kKeySize));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareKeys)->Arg(0)->Arg(1031);

}  // namespace
