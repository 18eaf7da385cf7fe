// The B-tree of one index with 5-byte keys (a NULL byte and a 32-bit number, the
// default primary key) on 4 KB pages in a memory file whose cache holds every
// page: building the index from sequential and from random keys, and the single
// descents that answer a point search, the ordinal of a key, the key at an
// ordinal and the count of a range, at 10^4 to 10^6 keys.
#include "gen4/engine/btree/btree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_page.h"

using namespace varnok4;
using varnok_bench::AtRunEnd;
using varnok_bench::EngineInstalled;

namespace {

constexpr int32_t KeySize = 5;

// The engine object of these benchmarks, with an index cache large enough for a
// million keys. Its memory files are its own: every benchmark and fixture here
// installs it while it works, whatever other benchmarks installed before.
TDataEngine* BenchEngine() {
    static TDataEngine* engine = [] {
        auto* e = new TDataEngine();
        e->SetMaxTableIndexBufferSize(256 << 20);
        e->SetMaxTableIndexBufferCount(65536);
        EngineInstalled installed(e);
        // Activation fixes the limits a table file may grow to.
        e->Activate("varnok.lck");
        return e;
    }();
    return engine;
}

// A local table has no reply to read.
class NoReply : public TReplyFieldReader {
public:
    std::vector<uint8_t> ReadReplyField() override { return {}; }
};

// The table and the cursor around one index: never in a transaction, never
// changed by others.
class BenchTable : public TIndexFileOwner, public TBTreeOwner {
public:
    bool InTransaction() override { return false; }
    bool TableChanged() override { return Changed; }
    void SetTableChanged() override { Changed = true; }
    bool StrictChangeDetection() override { return false; }
    bool ForceBufferFlush() override { return false; }
    bool ConfirmTable(TDataCursor*) override { return false; }
    std::string GetTableName() override { return "bench"; }
    std::string GetDatabaseName() override { return "bench"; }
    int32_t GetIndexPageSize() override { return 4096; }
    bool IsEncrypted() override { return false; }
    void EncryptBuffer(std::span<uint8_t>) override {}
    void DecryptBuffer(std::span<uint8_t>) override {}
    const TFieldDescriptor* FindFieldDescriptor(int16_t) override { return nullptr; }
    void CheckPassword(const TMD5Digest&) override {}
    int32_t GetBlobBlockSize() override { return 512; }
    int32_t CursorReadAheadCount(TDataCursor*, int32_t) override { return 1; }
    void LogMessage(TDataCursor*, const std::string&) override {}
    TReplyFieldReader& RemoteReply() override { return Reply; }
    int64_t ServerEngineVersion() override { return 0; }
    void SetRemotePassword(const std::string&) override {}

    std::string GetDisplayName() override { return "bench"; }
    int32_t GetTableRecordCount() override { return Records; }
    void SetTableRecordCount(int32_t count) override { Records = count; }
    int32_t GetPhysicalRecordCount() override { return Records; }
    void MoveBy(int32_t) override {}
    void RebuildFilteredKeyList() override {}

    bool Changed = false;
    int32_t Records = 0;
    NoReply Reply;
};

struct Key {
    uint8_t Bytes[KeySize];
    explicit Key(uint32_t value) : Bytes{1, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                                         uint8_t(value)} {}
};

// An index file in memory with one empty primary index.
struct BenchIndex {
    explicit BenchIndex(const std::string& name) {
        EngineInstalled installed(BenchEngine());
        File = std::make_unique<TIndexFile>(Table);
        File->InMemory = true;
        File->FileName = "\\Memory\\" + name + ".idx";
        File->CreateFile();
        File->SetIndexDescriptor(0, TIndexDescriptor::DefaultPrimary());
        File->ResetCache();
        Pages = std::make_unique<TIndexPages>(*File, nullptr);
        Tree = std::make_unique<TBTree>(Table, *Pages, Position);
        Tree->SelectIndex(0, nullptr);
    }
    ~BenchIndex() {
        EngineInstalled installed(BenchEngine());
        Tree.reset();
        Pages.reset();
        File->Close();
        File->Delete();
    }
    void Insert(uint32_t value) {
        Tree->InsertKey(Key(value).Bytes, int32_t(value));
        ++Table.Records;
    }
    void ResetView() {
        Position.RangeActive = false;
        Position.RangeFirstOrdinal = 1;
        Position.RangeLastOrdinal = Table.Records;
    }

    BenchTable Table;
    std::unique_ptr<TIndexFile> File;
    std::unique_ptr<TIndexPages> Pages;
    TBTreePosition Position;
    std::unique_ptr<TBTree> Tree;
};

// Keys 1..n in a random order (the same order every run).
std::vector<uint32_t> Shuffled(uint32_t n) {
    std::vector<uint32_t> values(n);
    std::iota(values.begin(), values.end(), 1u);
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    return values;
}

// An index of keys 1..n, built once per size and kept for the lookups until the
// run ends.
BenchIndex& Built(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<BenchIndex>>* built = [] {
        auto* made = new std::map<uint32_t, std::unique_ptr<BenchIndex>>();
        AtRunEnd([made] { made->clear(); });
        return made;
    }();
    auto& index = (*built)[n];
    if (!index) {
        index = std::make_unique<BenchIndex>("lookup" + std::to_string(n));
        for (uint32_t v : Shuffled(n)) index->Insert(v);
        index->ResetView();
    }
    return *index;
}

void BM_InsertSequential(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    const auto n = uint32_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto index = std::make_unique<BenchIndex>("sequential");
        state.ResumeTiming();
        for (uint32_t v = 1; v <= n; ++v) index->Insert(v);
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_InsertSequential)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_InsertRandom(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    const auto n = uint32_t(state.range(0));
    const std::vector<uint32_t> values = Shuffled(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto index = std::make_unique<BenchIndex>("random");
        state.ResumeTiming();
        for (uint32_t v : values) index->Insert(v);
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_InsertRandom)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// Draws keys and ordinals in 1..n, cycling through a fixed random sample.
struct Draws {
    explicit Draws(uint32_t n) : Values(4096) {
        std::mt19937 random(11);
        for (auto& v : Values) v = std::uniform_int_distribution<uint32_t>(1, n)(random);
    }
    uint32_t Next() { return Values[(At++) % Values.size()]; }
    std::vector<uint32_t> Values;
    size_t At = 0;
};

void BM_PointSearch(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    BenchIndex& index = Built(uint32_t(state.range(0)));
    Draws draws(uint32_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(index.Tree->SearchKey(Key(draws.Next()).Bytes));
}
BENCHMARK(BM_PointSearch)->RangeMultiplier(10)->Range(10000, 1000000);

void BM_OrdinalOfKey(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    BenchIndex& index = Built(uint32_t(state.range(0)));
    Draws draws(uint32_t(state.range(0)));
    for (auto _ : state) {
        index.Tree->GotoKeyCounting(Key(draws.Next()).Bytes);
        benchmark::DoNotOptimize(index.Position.Ordinal);
    }
}
BENCHMARK(BM_OrdinalOfKey)->RangeMultiplier(10)->Range(10000, 1000000);

void BM_KeyAtOrdinal(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    BenchIndex& index = Built(uint32_t(state.range(0)));
    Draws draws(uint32_t(state.range(0)));
    for (auto _ : state) {
        index.Tree->GotoOrdinal(int32_t(draws.Next()));
        benchmark::DoNotOptimize(index.Position.WorkSlot);
    }
}
BENCHMARK(BM_KeyAtOrdinal)->RangeMultiplier(10)->Range(10000, 1000000);

void BM_RangeCount(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    BenchIndex& index = Built(uint32_t(state.range(0)));
    Draws draws(uint32_t(state.range(0)));
    for (auto _ : state) {
        const uint32_t a = draws.Next();
        const uint32_t b = draws.Next();
        index.Tree->SetRangeStartKey(Key(std::min(a, b)).Bytes);
        index.Tree->SetRangeEndKey(Key(std::max(a, b)).Bytes);
        index.Tree->ActivateRange();
        index.Tree->UpdateRangeOrdinals();
        benchmark::DoNotOptimize(index.Position.RangeLastOrdinal);
    }
    index.ResetView();
}
BENCHMARK(BM_RangeCount)->RangeMultiplier(10)->Range(10000, 1000000);

}  // namespace
