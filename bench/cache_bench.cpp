// The buffer cache of a table file with table-sized units (512-byte records,
// 4 KB pages): hits, sequential misses with read-ahead, random misses in a small
// and in a large cache, and write-back of runs of changed units. Memory files
// take the OS out of the figures; one disk variant shows the transfers through
// the page cache.
#include "gen4/engine/files/buffered_file.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

using namespace varnok4;
using varnok_bench::EngineInstalled;

namespace {

// A table that is never in a transaction and never changed by others.
class BenchTable : public TBufferedFileOwner {
public:
    bool InTransaction() override { return false; }
    bool TableChanged() override { return Changed; }
    void SetTableChanged() override { Changed = true; }
    bool StrictChangeDetection() override { return false; }
    bool ForceBufferFlush() override { return false; }
    bool ConfirmTable(TDataCursor*) override { return false; }
    std::string GetTableName() override { return "bench"; }
    std::string GetDatabaseName() override { return "bench"; }

    bool Changed = false;
};

// A file of fixed-size units after a 512-byte header, cached within a byte
// budget the way the data file is.
class BenchFile : public TBufferedFile {
public:
    static constexpr int64_t HeaderSize = 512;

    BenchFile(BenchTable& table, int32_t unitSize, int32_t budget, int32_t countLimit)
        : TBufferedFile(table), UnitSize(unitSize), Budget(budget), CountLimit(countLimit) {}

    std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(this); }
    [[noreturn]] void RaiseBuffersCorrupt() override { RaiseTableError(VARNOK_FILECORRUPT); }
    void CheckFull() override {}
    void IncBufferCount() override { ++Count; }
    int32_t GetMaxBufferCount() override {
        return MaxBufferCountFor(UnitSize, int32_t(sizeof(TBuffer)), Budget, CountLimit);
    }
    int32_t GetReadAheadLimit() override { return std::max(Capacity / 2, 1); }
    int32_t GetRecordSize() override { return UnitSize; }
    int32_t GetBufferSize() override { return UnitSize; }
    int64_t GetDataOffset() override { return HeaderSize; }
    int32_t GetBufferCount() override { return Count; }
    int32_t GetChangeCount() override { return 0; }
    int32_t GetProbeDepth() override { return 4; }
    int32_t GetGrowStep() override { return 64; }
    int32_t GetReadAheadCount(TDataCursor*, int32_t) override { return ReadAheadLimit; }
    void ReadHeader() override {}
    bool WriteHeader(bool) override { return false; }
    void MarkHeaderModified() override {}
    void VerifyHeader() override {}
    bool VerifyAndRepair(TDataCursor*, bool) override { return true; }
    bool HeaderChanged() override { return false; }

    const int32_t UnitSize;
    const int32_t Budget;
    const int32_t CountLimit;
    int32_t Count = 0;
};

// The engine's default count limit of every file kind.
constexpr int32_t DefaultCountLimit = 8192;

// The engine object of these benchmarks: every fixture installs it while it
// lives, since its memory files are this engine's own.
TDataEngine* BenchEngine() {
    static TDataEngine* engine = new TDataEngine();
    return engine;
}

// A private folder for the disk variant, removed at exit. The name is never
// freed, so the exit handler can still read it.
const std::string& BenchFolder() {
    static const std::string* folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok_cache_bench_XXXXXX").string();
        auto* made = new std::string(mkdtemp(pattern.data()) ? pattern : std::string());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(BenchFolder(), ignored);
        });
        return made;
    }();
    return *folder;
}

// A file of `units` units, each filled with its number, and its cache sized
// from `budget` bytes.
struct Fixture {
    Fixture(int32_t unitSize, int32_t units, int32_t budget, bool onDisk, int32_t countLimit = DefaultCountLimit)
        : Installed(BenchEngine()) {
        File = std::make_unique<BenchFile>(Table, unitSize, budget, countLimit);
        File->InMemory = !onDisk;
        std::string path = BenchFolder() + "/cache.dat";
        std::replace(path.begin(), path.end(), '/', '\\');
        File->FileName = onDisk ? path : "\\Memory\\cache_bench.dat";
        File->CreateFile();
        std::vector<uint8_t> image(size_t(BenchFile::HeaderSize + int64_t(units) * unitSize));
        for (int32_t n = 0; n < units; ++n) {
            std::fill_n(image.begin() + BenchFile::HeaderSize + int64_t(n) * unitSize, unitSize, uint8_t(n));
        }
        File->Write(image.data(), int32_t(image.size()));
        File->Count = units;
        File->ResetCache();
    }
    ~Fixture() {
        File->Close();
        File->Delete();
    }

    TBuffer* Get(int32_t number, bool readAhead) {
        TBuffer* buffer = nullptr;
        File->GetBuffer(nullptr, 0, number, readAhead, readAhead ? TBufferedFile::Forwards : 0, buffer);
        return buffer;
    }

    EngineInstalled Installed;
    BenchTable Table;
    std::unique_ptr<BenchFile> File;
};

constexpr int32_t DataBudget = 32768 * 8;  // eight times the default data budget

// Units that are all cached, visited in a stride that defeats the probe: the
// binary search path.
void BM_CacheHit(benchmark::State& state) {
    const int32_t unitSize = int32_t(state.range(0));
    Fixture f(unitSize, 4096, DataBudget, false);
    const int32_t cached = f.File->BufferCapacity();
    for (int32_t n = 1; n <= cached; ++n) f.File->ReleaseBuffer(f.Get(n, false));
    int32_t n = 0;
    for (auto _ : state) {
        n = (n + 7) % cached;
        TBuffer* b = f.Get(n + 1, false);
        benchmark::DoNotOptimize(b->Bytes()[0]);
        f.File->ReleaseBuffer(b);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cached"] = double(cached);
}
BENCHMARK(BM_CacheHit)->Arg(512)->Arg(4096);

// Hits in random order on a cache that holds every unit of the file, a
// thousand and a million small records: a lookup should cost about the same
// however many buffers the cache holds.
void BM_CacheHitRandom(benchmark::State& state) {
    const int32_t units = int32_t(state.range(0));
    constexpr int32_t UnitSize = 64;
    Fixture f(UnitSize, units, int32_t(std::min<int64_t>(int64_t(units) * 256, INT32_MAX)), false, units);
    for (int32_t n = 1; n <= units; ++n) f.File->ReleaseBuffer(f.Get(n, false));
    std::vector<int32_t> order(static_cast<size_t>(units));
    for (int32_t n = 0; n < units; ++n) order[size_t(n)] = n + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    size_t at = 0;
    for (auto _ : state) {
        TBuffer* b = f.Get(order[at], false);
        benchmark::DoNotOptimize(b->Bytes()[0]);
        f.File->ReleaseBuffer(b);
        at = at + 1 == order.size() ? 0 : at + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cached"] = double(f.File->BufferCount());
}
BENCHMARK(BM_CacheHitRandom)->Arg(1000)->Arg(1000000);

// The same unit over and over: the probe of recent buffers.
void BM_CacheHitRecent(benchmark::State& state) {
    Fixture f(512, 64, DataBudget, false);
    f.File->ReleaseBuffer(f.Get(10, false));
    for (auto _ : state) {
        TBuffer* b = f.Get(10, false);
        benchmark::DoNotOptimize(b->Bytes()[0]);
        f.File->ReleaseBuffer(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitRecent);

// A forward scan of a file eight times the cache: a miss every half cache,
// each reading half the cache in one transfer; arg 1 turns read-ahead off.
void BM_SequentialScan(benchmark::State& state) {
    const int32_t unitSize = int32_t(state.range(0));
    const bool readAhead = state.range(1) == 0;
    const bool onDisk = state.range(2) != 0;
    const int32_t cacheSize =
        TBufferedFile::MaxBufferCountFor(unitSize, int32_t(sizeof(TBuffer)), DataBudget, DefaultCountLimit);
    const int32_t units = 8 * cacheSize;
    Fixture f(unitSize, units, DataBudget, onDisk);
    for (auto _ : state) {
        for (int32_t n = 1; n <= units; ++n) {
            TBuffer* b = f.Get(n, readAhead);
            benchmark::DoNotOptimize(b->Bytes()[0]);
            f.File->ReleaseBuffer(b);
        }
    }
    state.SetItemsProcessed(state.iterations() * units);
    state.SetBytesProcessed(state.iterations() * units * int64_t(unitSize));
}
BENCHMARK(BM_SequentialScan)
    ->ArgNames({"unit", "noahead", "disk"})
    ->Args({512, 0, 0})
    ->Args({512, 1, 0})
    ->Args({4096, 0, 0})
    ->Args({512, 0, 1})
    ->Args({512, 1, 1});

// Single units read without read-ahead, picked at random from a file twice the
// cache: about every other read misses and replaces the least recently used
// unit somewhere in the middle of the cache. Arg 0 is the engine's default data
// budget (32 KiB), arg 1 a budget of 256 MiB (about 480 000 units).
void BM_RandomMiss(benchmark::State& state) {
    constexpr int32_t unitSize = 512;
    const int32_t budget = state.range(0) != 0 ? 256 << 20 : 32768;
    const int32_t countLimit = 4 << 20;
    const int32_t cacheSize = TBufferedFile::MaxBufferCountFor(unitSize, int32_t(sizeof(TBuffer)), budget, countLimit);
    const int32_t units = 2 * cacheSize;
    Fixture f(unitSize, units, budget, false, countLimit);
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> pick(1, units);
    // Fill the cache first, so that every miss measured replaces a unit.
    for (int32_t n = 1; n <= units; n += 2) f.File->ReleaseBuffer(f.Get(n, false));
    for (auto _ : state) {
        TBuffer* b = f.Get(pick(random), false);
        benchmark::DoNotOptimize(b->Bytes()[0]);
        f.File->ReleaseBuffer(b);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cached"] = double(f.File->BufferCount());
}
BENCHMARK(BM_RandomMiss)->ArgName("large_cache")->Arg(0)->Arg(1);

// Change every unit of the cache in runs of `run` consecutive units with one
// untouched unit between runs, then write them back: one write per run.
void BM_WriteBackRuns(benchmark::State& state) {
    const int32_t unitSize = int32_t(state.range(0));
    const int32_t run = int32_t(state.range(1));
    Fixture f(unitSize, 4096, DataBudget, false);
    const int32_t cached = f.File->BufferCapacity();
    std::vector<int32_t> changed;
    for (int32_t n = 1; int32_t(changed.size()) < cached && n <= 4096; ++n) {
        if (n % (run + 1) != 0) changed.push_back(n);
    }
    std::vector<uint8_t> bytes(size_t(unitSize), 0x5A);
    for (auto _ : state) {
        for (int32_t n : changed) {
            TBuffer* b = f.Get(n, false);
            b->PutData(bytes.data());
            f.File->ReleaseBuffer(b);
        }
        f.File->FlushBuffers(false);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(changed.size()));
    state.SetBytesProcessed(state.iterations() * int64_t(changed.size()) * unitSize);
}
BENCHMARK(BM_WriteBackRuns)
    ->ArgNames({"unit", "run"})
    ->Args({512, 1})
    ->Args({512, 16})
    ->Args({512, 256})
    ->Args({4096, 16});

}  // namespace
