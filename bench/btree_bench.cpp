// The B-tree of one index with 5-byte keys (a NULL byte and a 32-bit number, the
// default primary key) on 4 KB pages in a memory file whose cache holds every
// page: building the index from sequential and from random keys, and the single
// descents that answer a point search, the ordinal of a key, the key at an
// ordinal and the count of a range, at 10^4 to 10^6 keys. Generation 3's tree
// does the same work on the same keys, with its time over generation 4's.
#include "gen4/engine/btree/btree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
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
#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/index_file.h"

using namespace varnok4;
using varnok_bench::AtRunEnd;
using varnok_bench::EngineInstalled;

namespace {

// One flag byte and four number bytes. Key's array and both generation 3 descriptors take their
// length from here, so the three stay in step.
constexpr int32_t KeySize = 5;

// The engine object of these benchmarks, with an index cache large enough for a
// million keys. Its memory files are its own: every benchmark and fixture here
// installs it while it works, whatever other benchmarks installed before.
TDataEngine* BenchEngine() {
    // The initializer runs on the first call and later calls return the same pointer. The engine
    // is not deleted here, so indexes torn down at the end of the run can still install it.
    static TDataEngine* engine = [] {
        auto* e = new TDataEngine();
        // Both limits come to the same amount: 256 << 20 is 268435456 bytes, and 65536 pages of
        // 4096 bytes are 268435456 bytes too. Raising one alone would leave the other as the
        // bound.
        e->SetMaxTableIndexBufferSize(256 << 20);
        e->SetMaxTableIndexBufferCount(65536);
        // Takes e directly, because calling BenchEngine() here would re-enter the static that is
        // still being initialized.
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
    // Changed goes to true with the first SetTableChanged() and nothing in this class sets it
    // back.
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
    // The benchmarks insert and do not delete, so one counter serves as both the logical and the
    // physical record count.
    int32_t GetPhysicalRecordCount() override { return Records; }
    void MoveBy(int32_t) override {}
    void RebuildFilteredKeyList() override {}

    bool Changed = false;
    int32_t Records = 0;
    NoReply Reply;
};

// Callers pass Key(value).Bytes straight from a temporary, which lives until the end of the full
// expression. The pointer is therefore good during the call but must not be kept after it.
struct Key {
    uint8_t Bytes[KeySize];
    // The number is stored with its most significant byte first, so comparing the bytes from left
    // to right gives numeric order. 255 becomes 1,0,0,0,255 and 258 becomes 1,0,0,1,2: the fourth
    // byte decides, and 255 sorts first.
    explicit Key(uint32_t value) : Bytes{1, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                                         uint8_t(value)} {}
};

// An index file in memory with one empty primary index.
struct BenchIndex {
    // The steps depend on each other: the file needs its kind and name before CreateFile(), and
    // slot 0 needs its descriptor before SelectIndex(0) can pick it. The engine is installed here
    // as well, so a fixture can be made whether or not the caller has installed it.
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
    // Objects go in the reverse order of their use: the tree works on the pages and the pages on
    // the file. Deleting the closed memory file frees its name, which the insert benchmarks use
    // again in their next iteration. The engine is installed here because lookup indexes are
    // destroyed at the end of the run, outside the benchmark that built them.
    ~BenchIndex() {
        EngineInstalled installed(BenchEngine());
        Tree.reset();
        Pages.reset();
        File->Close();
        File->Delete();
    }
    // The value serves both as the key and as the record number stored with it. Records goes up
    // after the insert, so during InsertKey() the table still reports the count without the new
    // key.
    void Insert(uint32_t value) {
        Tree->InsertKey(Key(value).Bytes, int32_t(value));
        ++Table.Records;
    }
    // Opens the view to the whole index: with 10000 keys the ordinals run from 1 to 10000, both
    // included. It reads Records, so it has to be called after the last insert, and again after a
    // range was active.
    void ResetView() {
        Position.RangeActive = false;
        Position.RangeFirstOrdinal = 1;
        Position.RangeLastOrdinal = Table.Records;
    }

    // Declaration order matters: File refers to Table, and Tree refers to Table, Pages and
    // Position. Members are destroyed in reverse, so whatever is referred to outlives its user.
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
    // The generator starts from a constant, so the trees of both generations receive their keys in
    // the same order and differ by their code, not by their input.
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    return values;
}

// An index of keys 1..n, built once per size and kept for the lookups until the
// run ends.
BenchIndex& Built(uint32_t n) {
    // The map itself stays allocated and the callback empties it, which runs the BenchIndex
    // destructors at the end of the run instead of during static destruction.
    static std::map<uint32_t, std::unique_ptr<BenchIndex>>* built = [] {
        auto* made = new std::map<uint32_t, std::unique_ptr<BenchIndex>>();
        AtRunEnd([made] { made->clear(); });
        return made;
    }();
    // Looking up a new size adds a null pointer, which the test below takes as "not built yet".
    // References into a std::map stay valid when other sizes are added, so an index handed out
    // earlier can still be used.
    auto& index = (*built)[n];
    if (!index) {
        // The size is part of the name because indexes of several sizes exist at once and each
        // needs its own memory file, such as lookup10000 beside lookup100000.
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
        // Creating the file and the tree is kept off the clock, so the figure covers the inserts
        // alone.
        state.PauseTiming();
        auto index = std::make_unique<BenchIndex>("sequential");
        state.ResumeTiming();
        for (uint32_t v = 1; v <= n; ++v) index->Insert(v);
        state.PauseTiming();
        // Destroyed by hand while the clock is stopped. Left to the end of the loop body, the
        // destructor would run after ResumeTiming() and be counted as insert time.
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
// A multiplier of 10 over this range gives three sizes: 10000, 100000 and 1000000 keys.
BENCHMARK(BM_InsertSequential)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

void BM_InsertRandom(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    const auto n = uint32_t(state.range(0));
    // Shuffled once before the loop, so neither the shuffle nor its allocation is timed.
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
    // The random numbers are drawn up front, so a timed lookup pays for an array read instead of
    // the generator. Two objects made with the same n give the same sequence, which lets both
    // generations search for the same keys.
    explicit Draws(uint32_t n) : Values(4096) {
        std::mt19937 random(11);
        for (auto& v : Values) v = std::uniform_int_distribution<uint32_t>(1, n)(random);
    }
    // At keeps counting and the remainder wraps it: the 4096th draw reads Values[4095] and the
    // next reads Values[0] again.
    uint32_t Next() { return Values[(At++) % Values.size()]; }
    std::vector<uint32_t> Values;
    size_t At = 0;
};

void BM_PointSearch(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    // The library may call this function several times while it looks for a suitable iteration
    // count. Built() makes the index on the first call and returns the same one afterwards, before
    // the timed loop starts.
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
        // The descent leaves its answer in the position shared with the tree, so that field is
        // what has to be kept from the optimizer.
        benchmark::DoNotOptimize(index.Position.Ordinal);
    }
}
BENCHMARK(BM_OrdinalOfKey)->RangeMultiplier(10)->Range(10000, 1000000);

void BM_KeyAtOrdinal(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    BenchIndex& index = Built(uint32_t(state.range(0)));
    Draws draws(uint32_t(state.range(0)));
    for (auto _ : state) {
        // The keys are 1 to n without gaps, so each drawn number is also a valid ordinal, and the
        // key at ordinal k is k.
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
        // The draws come in either order, so the smaller becomes the start. Draws of 700 and 300
        // give the range 300 to 700, which holds 401 keys; equal draws give a range of one key.
        // Both ends are set before the range is activated and its ordinals are computed.
        index.Tree->SetRangeStartKey(Key(std::min(a, b)).Bytes);
        index.Tree->SetRangeEndKey(Key(std::max(a, b)).Bytes);
        index.Tree->ActivateRange();
        index.Tree->UpdateRangeOrdinals();
        benchmark::DoNotOptimize(index.Position.RangeLastOrdinal);
    }
    // The index is shared with the other lookups of this size, which would otherwise start with
    // the last range still active.
    index.ResetView();
}
BENCHMARK(BM_RangeCount)->RangeMultiplier(10)->Range(10000, 1000000);

}  // namespace

// ---- Generation 3's tree against generation 4's ------------------------------------
// The same 5-byte keys in generation 3's index file (a memory file whose page
// cache holds every page, slot 0 unique, unpacked leaves) and in generation 4's
// tree above; each case times both sides in one benchmark, one after the other,
// on the benchmark thread's processor time, and the run ends with the table of
// generation 3's time over generation 4's. The target is at most 1.2 at 10^6 keys.

namespace {

// Counts processor time of the calling thread, so waiting and the work of other threads are left
// out. The starting point has no meaning here; callers use the difference of two readings.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The table of a generation-3 index: never encrypted, never changed by others,
// with a page budget of 256 MiB per index.
class Gen3Owner : public varnok3::TTableFileOwner {
public:
    bool IsEncrypted() override { return false; }
    bool IsExclusive() override { return true; }
    bool IsReadOnly() override { return false; }
    bool InTransaction() override { return false; }
    bool HasNoPrimaryKey() override { return false; }
    bool HasWritten() override { return Written; }
    void MarkWritten() override { Written = true; }
    varnok3::TTableCacheSettings CacheSettings() override {
        varnok3::TTableCacheSettings settings;
        // The same 268435456 bytes as generation 4's index cache, so neither side is given more
        // room for pages.
        settings.MaxIndexBufferSize = 256 << 20;
        return settings;
    }
    std::string PrivateDirectory() override { return ""; }
    std::string TableName() override { return "bench"; }
    std::string DatabaseName() override { return "bench"; }
    bool LockReadAndRefresh(varnok3::TDataCursor*) override { return false; }
    int32_t CountSequentialRecords(varnok3::TDataCursor*, int32_t, int32_t) override { return 1; }
    bool Written = false;
};

struct Gen3Index {
    explicit Gen3Index(const std::string& name) : Name("\\Memory\\gen3" + name + ".IDX") {
        // The file list is shared by all generation 3 indexes: the first one creates it, later
        // ones find it, and the destructor deletes its memory file through it.
        if (varnok3::FileList() == nullptr) varnok3::CreateFileList();
        File = std::make_unique<varnok3::TIndexFile>(Owner);
        File->SetInMemory(true);
        File->SetFileName(Name);
        File->CreateFile();
        // The key is described twice: this descriptor is stored in the file's slot 0, and the
        // description below tells the position how to read it. Slot, key size, uniqueness and
        // field count must agree between them.
        varnok3::TIndexDescriptor primary;
        primary.KeySize = KeySize;
        primary.Unique = true;
        primary.FieldCount = 1;
        primary.FieldNumbers[0] = 1;
        File->SetIndexDescriptor(0, primary);
        varnok3::TIndexDescription index;
        index.Slot = 0;
        index.KeySize = KeySize;
        index.Unique = true;
        index.FieldCount = 1;
        index.Fields[0] = {varnok3::ftInteger, 4, false};
        Position.SelectIndex(File.get(), index, 0, 0);
    }
    // The file object is closed and destroyed before its name is deleted from the list, which is
    // why the name is kept as a member of its own.
    ~Gen3Index() {
        File->Close();
        File.reset();
        varnok3::FileList()->DeleteFile(Name, true);
    }
    void Insert(uint32_t value) { Position.InsertKey(Key(value).Bytes, int32_t(value)); }
    // The ordinal of the first key not below the key: one descent adding the
    // counts of the entries before the path.
    int32_t OrdinalOf(const uint8_t* key) {
        // Starts at 1 because ordinals count from 1, and each level adds the keys to the left of
        // the path. If the root skips entries of 100 and 80 keys and the leaf skips 5 keys, the
        // result is 1 + 100 + 80 + 5 = 186.
        int32_t ordinal = 1;
        int32_t n = File->GetIndexRoot(0);
        for (;;) {
            varnok3::TPage* page = nullptr;
            File->GetPage(nullptr, 0, n, page);
            int32_t slot = 0;
            Position.FindKeyCounting(*page, ordinal, key, slot);
            // Whether the page is a leaf and where the slot leads are both read before the page is
            // released, since it must not be used afterwards. Returning after the release keeps
            // each GetPage() paired with one ReleasePage(). In a leaf the reference is read but
            // not followed.
            const bool leaf = page->IsLeaf();
            n = page->GetKeyReference(slot);
            File->ReleasePage(page);
            if (leaf) return ordinal;
        }
    }

    std::string Name;
    Gen3Owner Owner;
    std::unique_ptr<varnok3::TIndexFile> File;
    varnok3::TIndexPosition Position;
};

Gen3Index& Gen3Built(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<Gen3Index>>* built = [] {
        auto* made = new std::map<uint32_t, std::unique_ptr<Gen3Index>>();
        AtRunEnd([made] { made->clear(); });
        return made;
    }();
    auto& index = (*built)[n];
    if (!index) {
        index = std::make_unique<Gen3Index>("lookup" + std::to_string(n));
        // The same insertion order as in Built(), so for a given n the two lookup trees hold the
        // same keys with the same history.
        for (uint32_t v : Shuffled(n)) index->Insert(v);
    }
    return *index;
}

struct RatioRow {
    std::string Case;
    uint32_t Keys;
    double Gen3Micros;
    double Gen4Micros;
};

std::vector<RatioRow>& RatioRows() {
    static std::vector<RatioRow>* rows = [] {
        // The table is registered for printing on the first call, so a run that filters out the
        // comparison prints none. Rows appear in the order in which the cases finished.
        auto* made = new std::vector<RatioRow>();
        AtRunEnd([made] {
            std::printf("\ngeneration 3 tree against generation 4's (same keys, processor time per operation)\n");
            std::printf("%-18s %9s %12s %12s %10s  %s\n", "case", "keys", "gen3 us/op", "gen4 us/op", "gen3/gen4",
                        "target");
            for (const RatioRow& row : *made) {
                const double ratio = row.Gen3Micros / row.Gen4Micros;
                std::string target = "-";
                // A verdict is given from 1000000 keys up and smaller sizes show a dash. At that
                // size 0.55 against 0.50 microseconds is a ratio of 1.1 and meets the target,
                // while 0.65 against 0.50 is 1.3 and misses it.
                if (row.Keys >= 1000000) target = ratio <= 1.2 ? "<= 1.2 met" : "<= 1.2 MISSED";
                std::printf("%-18s %9u %12.4f %12.4f %10.3f  %s\n", row.Case.c_str(), row.Keys, row.Gen3Micros,
                            row.Gen4Micros, ratio, target.c_str());
            }
        });
        return made;
    }();
    return *rows;
}

// The best of `repeats` timings of `work`, in microseconds per operation.
template <class Work>
double BestMicros(int repeats, int64_t operations, Work&& work) {
    // Larger than any real timing, so the first pass replaces it. Taking the minimum drops passes
    // slowed by cold caches or other load. A best pass of 0.1 seconds over 200000 operations gives
    // 0.5 microseconds each.
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double start = ThreadSeconds();
        work();
        best = std::min(best, ThreadSeconds() - start);
    }
    return best * 1e6 / double(operations);
}

enum TreeCase { tcInsertSequential, tcInsertRandom, tcPointSearch, tcOrdinalOfKey, tcRangeCount };
// Indexed by TreeCase, so the names must stay in the order of the enumerators.
const char* const TreeCaseNames[] = {"insert sequential", "insert random", "point search", "ordinal of key",
                                     "range count"};

void BM_Gen3OverGen4(benchmark::State& state) {
    EngineInstalled installed(BenchEngine());
    const auto which = TreeCase(state.range(0));
    const auto n = uint32_t(state.range(1));
    // The largest size gets fewer passes to keep the run short, since each insert pass there
    // builds two trees of a million keys.
    const int repeats = n >= 1000000 ? 2 : 4;
    constexpr int64_t Lookups = 200000;
    double gen3 = 0;
    double gen4 = 0;
    for (auto _ : state) {
        switch (which) {
            case tcInsertSequential:
            case tcInsertRandom: {
                // Prepared once, ahead of all timing, and read by both generations in every pass.
                const std::vector<uint32_t> values = which == tcInsertRandom ? Shuffled(n) : [&] {
                    std::vector<uint32_t> v(n);
                    std::iota(v.begin(), v.end(), 1u);
                    return v;
                }();
                gen3 = 1e300;
                gen4 = 1e300;
                // The two sides take turns within each pass, so a slow stretch of the machine is
                // likely to touch both and not just one.
                for (int r = 0; r < repeats; ++r) {
                    {
                        // The inner block destroys this index before the other generation's is
                        // built, so the two do not compete for memory and the name is free for the
                        // next pass. The clock starts after construction and is read before
                        // destruction.
                        Gen3Index index("compare");
                        const double start = ThreadSeconds();
                        for (uint32_t v : values) index.Insert(v);
                        gen3 = std::min(gen3, (ThreadSeconds() - start) * 1e6 / n);
                    }
                    {
                        BenchIndex index("compare");
                        const double start = ThreadSeconds();
                        for (uint32_t v : values) index.Insert(v);
                        gen4 = std::min(gen4, (ThreadSeconds() - start) * 1e6 / n);
                    }
                }
                break;
            }
            case tcPointSearch: {
                // Both trees are fetched before either is timed, so a first-time build does not
                // fall into the measurement.
                Gen3Index& three = Gen3Built(n);
                BenchIndex& four = Built(n);
                gen3 = BestMicros(repeats, Lookups, [&] {
                    // Made inside the timed work so that every pass, on both sides, begins with
                    // the same key. Filling its 4096 values is timed too, but equally for both and
                    // spread over 200000 lookups.
                    Draws draws(n);
                    for (int64_t i = 0; i < Lookups; ++i)
                        benchmark::DoNotOptimize(three.Position.SearchKey(Key(draws.Next()).Bytes));
                });
                gen4 = BestMicros(repeats, Lookups, [&] {
                    Draws draws(n);
                    for (int64_t i = 0; i < Lookups; ++i)
                        benchmark::DoNotOptimize(four.Tree->SearchKey(Key(draws.Next()).Bytes));
                });
                break;
            }
            case tcOrdinalOfKey: {
                Gen3Index& three = Gen3Built(n);
                BenchIndex& four = Built(n);
                gen3 = BestMicros(repeats, Lookups, [&] {
                    Draws draws(n);
                    for (int64_t i = 0; i < Lookups; ++i)
                        benchmark::DoNotOptimize(three.OrdinalOf(Key(draws.Next()).Bytes));
                });
                gen4 = BestMicros(repeats, Lookups, [&] {
                    Draws draws(n);
                    for (int64_t i = 0; i < Lookups; ++i) {
                        four.Tree->GotoKeyCounting(Key(draws.Next()).Bytes);
                        benchmark::DoNotOptimize(four.Position.Ordinal);
                    }
                });
                break;
            }
            case tcRangeCount: {
                Gen3Index& three = Gen3Built(n);
                BenchIndex& four = Built(n);
                gen3 = BestMicros(repeats, Lookups, [&] {
                    Draws draws(n);
                    bool restart = false;
                    for (int64_t i = 0; i < Lookups; ++i) {
                        const uint32_t a = draws.Next();
                        const uint32_t b = draws.Next();
                        // Generation 3 answers with one call, while generation 4 needs the four
                        // calls below, so this case compares the whole cost of getting a count.
                        benchmark::DoNotOptimize(three.Position.CountKeysInRange(
                            Key(std::min(a, b)).Bytes, Key(std::max(a, b)).Bytes, restart));
                    }
                });
                gen4 = BestMicros(repeats, Lookups, [&] {
                    Draws draws(n);
                    for (int64_t i = 0; i < Lookups; ++i) {
                        const uint32_t a = draws.Next();
                        const uint32_t b = draws.Next();
                        four.Tree->SetRangeStartKey(Key(std::min(a, b)).Bytes);
                        four.Tree->SetRangeEndKey(Key(std::max(a, b)).Bytes);
                        four.Tree->ActivateRange();
                        four.Tree->UpdateRangeOrdinals();
                        benchmark::DoNotOptimize(four.Position.RangeLastOrdinal);
                    }
                    // Runs once at the end of each pass, not per count, and leaves the shared
                    // index without an active range for whatever uses it next.
                    four.ResetView();
                });
                break;
            }
        }
    }
    state.counters["gen3_us"] = gen3;
    state.counters["gen4_us"] = gen4;
    state.counters["gen3/gen4"] = gen3 / gen4;
    // The row is copied into the list that the end-of-run callback prints.
    RatioRows().push_back({TreeCaseNames[which], n, gen3, gen4});
}
// Five cases by three sizes make 15 benchmarks, with the case in range(0) and the key count in
// range(1). One iteration is enough because the body does its own passes and keeps the best; more
// would repeat the whole comparison and overwrite its figures.
BENCHMARK(BM_Gen3OverGen4)
    ->ArgsProduct({{tcInsertSequential, tcInsertRandom, tcPointSearch, tcOrdinalOfKey, tcRangeCount},
                   {10000, 100000, 1000000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
