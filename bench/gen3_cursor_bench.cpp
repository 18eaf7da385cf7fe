// The generation-3 table cursor against generation 4's: the same work on a
// table of each generation in one run, at 10^5 and 10^6 rows, printing
// generation 3's time over generation 4's:
//
//   append       bulk append to an exclusive table, written when it closes
//   find         primary-key `Find` of random keys, the record read
//   scan         a full scan in index order (`SetToBegin` + `GetNextRecord`)
//   recno        `SetToRecNo` of random numbers in key order, the record read
//
// and, generation 3 alone, the same jumps and scan in record order, where a
// record number is a rank in the visible-records bitmap.
//
// BLOB values (their own section below): one record whose BLOB field is written
// (open, truncate, put the whole value, post the record) and read (read the
// record, open, get the whole value, free) over and over, values of 1 KiB and
// 1 MiB, 512-byte blocks on both sides, the table exclusive and warm.
//
// Filters (their own section below): a filter added, activated and counted on
// 10^6 rows at 1 % and 50 % selectivity, on a field with an index (answered
// from its keys) and on one without (tested record by record).
//
// Rows are (Id integer, Name string of 20, Amount float) with Id 1..n as the
// primary key on both sides. Both cursors are exclusive (no locks) and write at
// close with ForceBufferFlush off. Time is the benchmark thread's processor time
// (sqlite_comparison.h); the reading cases time a second, warm pass.
//
// Memory (range(2)): 0 gives both generations their default caches (generation
// 3: 16 KiB of records and 16 KiB of pages per index; generation 4: 32 KiB of
// records and 64 KiB of pages); 1 gives both the same budgets, 128 MiB of
// records and 128 MiB of index pages (generation 3's index budget counts per
// index, generation 4's per table), with count limits that do not bind. The
// target, generation 3 within 1.2 times generation 4's time, applies at equal
// budgets.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/gen3_bench_tables.h"
#include "bench/sqlite_comparison.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/tables/data_directory.h"

using namespace varnok_bench;

namespace {

// Length of the list RandomNumbers makes and the divisor WarmMicros gets in the find and recno
// cases. The two must stay the same number, or the time per operation comes out scaled.
constexpr int PointOperations = 2000;
// The field numbers of gen3_bench_tables.h, used for the generation 4 tables as well. PutGen3Row
// and Gen3Id rely on the same numbers, so the two layouts cannot drift apart.
constexpr int32_t IdField = KeyedIdField;
constexpr int32_t NameField = KeyedNameField;
constexpr int32_t AmountField = KeyedAmountField;

// The values arrive as the benchmark's memory argument and also index the two-element arrays in
// Gen3Database and FilterTables. A third setting needs those arrays enlarged.
enum Gen3Memory { gmDefaults = 0, gmEqual = 1 };
constexpr int32_t EqualBudget = 128 << 20;

// Anything other than gmEqual reads as the defaults, the same split Gen4Memory and Gen3Database
// make.
const char* MemoryText(int64_t memory) { return memory == gmEqual ? "equal 128+128 MiB" : "defaults"; }

// ---- Generation 3 ---------------------------------------------------------------------------

// The generation-3 engine, its session and one database per memory setting,
// made at first use and kept until the program ends.
varnok3::TDataDirectory& Gen3Database(int64_t memory) {
    // One slot per memory setting, null until that setting is first asked for. Only pointers are
    // kept, and nothing here deletes what they point to.
    static varnok3::TDataDirectory* databases[2] = {};
    // The private directory is set once, straight after the engine starts and before the first
    // OpenDatabase below. The folder is created first so that the path exists when the session
    // receives it.
    if (!varnok3::EngineStarted()) {
        varnok3::StartEngine();
        std::filesystem::create_directories(Folder().Os + "/gen3-private");
        varnok3::GetCurrentSession().SetPrivateDir(EngineFolder(Folder().Os + "/gen3-private"));
    }
    varnok3::TDataSession& session = varnok3::GetCurrentSession();
    varnok3::TTableBufferSettings buffers;
    // With gmDefaults the default-constructed settings go to the session unchanged, so the
    // engine's own cache sizes apply.
    if (memory == gmEqual) {
        buffers.MaxTableDataBufferSize = EqualBudget;
        // The record count limit is lifted so that the byte budget is what bounds the record
        // cache. Otherwise small records could reach the count first and the two generations would
        // not run with equal memory.
        buffers.MaxTableDataBufferCount = UnboundCount;
        buffers.MaxTableIndexBufferSize = EqualBudget;
    }
    // Done on each call, not only when a database is opened. The session is shared by both
    // settings, so a defaults run that follows an equal-budget run has to put the defaults back.
    // Benchmarks call this function before they open generation 3 cursors.
    session.SetBufferSettings(buffers);
    // A reference to the static slot, so the assignment below is remembered for the next call.
    varnok3::TDataDirectory*& database = databases[memory];
    if (database == nullptr) {
        // Both the folder and the database name carry the setting's number. Tables of the same
        // name, such as "Rows100000", therefore exist once per setting without replacing each
        // other.
        const std::string folder = Folder().Os + "/gen3-memory" + std::to_string(memory);
        std::filesystem::create_directories(folder);
        database = &session.OpenDatabase("Gen3Bench" + std::to_string(memory), EngineFolder(folder));
    }
    return *database;
}

// ---- Generation 4 ---------------------------------------------------------------------------

Memory Gen4Memory(int64_t memory) { return memory == gmEqual ? Memory::Equal256MiB : Memory::Defaults; }

// Builds the rows that PutGen3Row builds for generation 3: the same names and Amount = Id x 0.25,
// so Id 3 holds 0.75. Change both together, or the append and restructure cases compare different
// data. The callers hold an EngineScope with the wanted memory setting while this runs.
void AppendGen4Rows(const std::string& name, int32_t rows) {
    varnok4::TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", varnok4::dtInteger), Field(NameField, "Name", varnok4::dtString, NameSize),
                         Field(AmountField, "Amount", varnok4::dtFloat)};
    definition.Indexes[varnok4::PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[varnok4::PrimaryIndexSlot].SetFieldNumber(0, IdField);
    // The append and restructure cases reuse one table name for every run, so an earlier table has
    // to give way.
    definition.Overwrite = true;
    // The callback only puts field values. It neither clears the record nor appends it; both are
    // left to MakeCursorTable.
    MakeCursorTable(name, definition, rows, [](varnok4::TDataCursor& cursor, uint8_t* record, int32_t id) {
        const std::string text = RowName(id);
        const double amount = id * 0.25;
        cursor.PutField(IdField, record, &id);
        cursor.PutField(NameField, record, text.c_str());
        cursor.PutField(AmountField, record, &amount);
    });
}

// Returns 0 for NULL, as Gen3Id does. Ids start at 1, so 0 never equals an expected Id and is not
// counted by the scans, which test for > 0. GetField takes the buffer before the null flag here,
// the reverse of generation 3's order.
int32_t Gen4Id(varnok4::TDataCursor& cursor, const uint8_t* record) {
    int32_t id = 0;
    bool isNull = true;
    cursor.GetField(IdField, record, &id, isNull);
    return isNull ? 0 : id;
}

// ---- Both -----------------------------------------------------------------------------------

// The tables of each generation with `rows` rows under a memory setting, filled once.
std::string FilledTables(int64_t memory, int32_t rows) {
    // Keyed by setting and row count, since each pair has its own tables on disk. Filling happens
    // outside the timed passes, so its cost does not reach the reported figures.
    static std::map<std::pair<int64_t, int32_t>, std::string> filled;
    const auto key = std::make_pair(memory, rows);
    auto found = filled.find(key);
    if (found != filled.end()) return found->second;
    const std::string name = "Rows" + std::to_string(rows);
    AppendGen3Rows(Gen3Database(memory), name, rows);
    {
        // The inner block ends this scope before the function returns, so it does not overlap the
        // one the caller creates afterwards.
        EngineScope scope(Gen4Memory(memory));
        AppendGen4Rows(name, rows);
    }
    // Recorded only once both generations are filled. If filling throws, no entry is left behind
    // and a later call builds the tables again.
    return filled.emplace(key, name).first->second;
}

// A fixed seed gives the same sequence in every run, and both generations are handed the same
// list. The range 1..rows is inclusive at both ends, so each number is an existing Id and an
// existing record number. Repeats are possible and harmless.
std::vector<int32_t> RandomNumbers(int32_t rows, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> pick(1, rows);
    std::vector<int32_t> numbers(PointOperations);
    for (int32_t& n : numbers) n = pick(random);
    return numbers;
}

// One line of the closing table. The member called Memory holds a Gen3Memory value as a plain
// integer, not the Memory enumeration that EngineScope takes.
struct RatioRow {
    std::string Case;
    int32_t Rows;
    int64_t Memory;
    double Gen3Micros;
    double Gen4Micros;  // 0: generation 3 alone
};

// The list is made on first use, and the same initializer registers the printing, so the table is
// printed once however many rows arrive. The callback holds the pointer, so it sees rows added
// after registration. The vector is never deleted, which keeps it valid when the callback runs at
// the end.
std::vector<RatioRow>& RatioRows() {
    static std::vector<RatioRow>* rows = [] {
        auto* made = new std::vector<RatioRow>();
        AtRunEnd([made] {
            std::printf("\ngeneration 3 cursor against generation 4's (processor time per operation; "
                        "reading cases warm)\n");
            std::printf("%-14s %8s %-18s %11s %11s %10s  %s\n", "case", "rows", "memory", "gen3 us/op", "gen4 us/op",
                        "gen3/gen4", "target");
            for (const RatioRow& row : *made) {
                // Cases without a generation 4 figure are printed with dashes, which also keeps
                // the division below away from zero.
                if (row.Gen4Micros <= 0) {
                    std::printf("%-14s %8d %-18s %11.3f %11s %10s  %s\n", row.Case.c_str(), row.Rows,
                                MemoryText(row.Memory), row.Gen3Micros, "-", "-", "-");
                    continue;
                }
                const double ratio = row.Gen3Micros / row.Gen4Micros;
                std::string target = "-";
                // The target is judged only at equal budgets. A ratio of 1.15 prints "met" and
                // 1.25 prints "MISSED"; the verdict is text only and does not fail the benchmark.
                if (row.Memory == gmEqual) target = ratio <= 1.2 ? "<= 1.2 met" : "<= 1.2 MISSED";
                std::printf("%-14s %8d %-18s %11.3f %11.3f %10.3f  %s\n", row.Case.c_str(), row.Rows,
                            MemoryText(row.Memory), row.Gen3Micros, row.Gen4Micros, ratio, target.c_str());
            }
        });
        return made;
    }();
    return *rows;
}

// Puts one result in two places: the benchmark's own counters and label, and the closing table.
// Passing 0 for gen4 leaves out its counter and the ratio. The name is copied into the row, so a
// caller may pass c_str() of a local string.
void Report(benchmark::State& state, const char* name, int32_t rows, int64_t memory, double gen3, double gen4) {
    state.counters["gen3_us"] = gen3;
    if (gen4 > 0) {
        state.counters["gen4_us"] = gen4;
        state.counters["ratio"] = gen3 / gen4;
    }
    state.SetLabel(MemoryText(memory));
    RatioRows().push_back({name, rows, memory, gen3, gen4});
}

// Runs `pass` twice and returns the second's microseconds per operation.
template <class Pass>
double WarmMicros(int64_t operations, Pass&& pass) {
    // The first call is not timed and leaves the caches filled. A pass therefore has to be
    // repeatable: it must reset its own position and counters, and perform exactly `operations`
    // operations. For example, 2000 operations in 0.01 s give 5 microseconds each.
    pass();
    const Clock::time_point start = Clock::now();
    pass();
    return Seconds(start) * 1e6 / double(operations);
}

// The values index CaseNames, so both lists must keep the same order. The last two cases run on
// generation 3 alone.
enum Case { ccAppend, ccFind, ccScan, ccRecNo, ccRecordOrderRecNo, ccRecordOrderScan };
const char* const CaseNames[] = {"append", "find", "scan", "recno", "recno records", "scan records"};

// Each run opens the same rows in both generations, times generation 3 and then generation 4 on
// identical work, and reports once after the loop. Every operation checks what it read, so a fast
// but wrong answer shows up as an error instead of a good ratio.
void BM_Gen3CursorOverGen4(benchmark::State& state) {
    const auto which = Case(state.range(0));
    const auto rows = int32_t(state.range(1));
    const int64_t memory = state.range(2);
    varnok3::TDataDirectory& database = Gen3Database(memory);
    double gen3 = 0;
    double gen4 = 0;
    for (auto _ : state) {
        // Append is timed as a single pass, without warming, and covers creating the table, adding
        // the rows and closing it. It opens none of the shared filled tables, hence the `continue`
        // at its end.
        if (which == ccAppend) {
            Clock::time_point start = Clock::now();
            AppendGen3Rows(database, "Append", rows);
            gen3 = Seconds(start) * 1e6 / rows;
            EngineScope scope(Gen4Memory(memory));
            // The clock is started again after the EngineScope is made, so switching the engine's
            // setting does not count as generation 4's append time.
            start = Clock::now();
            AppendGen4Rows("Append", rows);
            gen4 = Seconds(start) * 1e6 / rows;
            continue;
        }
        const std::string table = FilledTables(memory, rows);
        auto three = OpenGen3(database, table);
        // Find reads its key from one buffer and delivers the record into another. With a single
        // buffer, the record found would overwrite the key. The sizes come from the open cursor,
        // because the record layout is the engine's.
        std::vector<uint8_t> record3(size_t(three->GetRecordSize())), key3(record3.size());
        // Declared before `four`, so it is destroyed after it: the generation 4 cursor is opened,
        // used and closed under this setting.
        EngineScope scope(Gen4Memory(memory));
        auto four = OpenCursorTable(table);
        std::vector<uint8_t> record4(size_t(four->GetRecordSize())), key4(record4.size());
        const std::vector<int32_t> numbers = RandomNumbers(rows, 17);
        // Index number 255 puts the generation 3 cursor in record order. The switch is made before
        // any timing, and only for the two record-order cases.
        if (which == ccRecordOrderRecNo || which == ccRecordOrderScan) three->SwitchToIndex(255);
        switch (which) {
            case ccFind:
                gen3 = WarmMicros(PointOperations, [&] {
                    for (int32_t id : numbers) {
                        // The key field alone, as on generation 4's side.
                        three->InitRecordBuffer(key3.data());
                        three->PutField(IdField, key3.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
                        // The Id is read back from the record found, so landing on a wrong
                        // neighbour counts as a failure just like a miss. The check runs inside
                        // the timed loop on both sides and so weighs on both figures alike.
                        if (!three->Find(false, key3.data(), 1, false, 0, record3.data()) ||
                            Gen3Id(*three, record3.data()) != id)
                            state.SkipWithError("gen3: key not found");
                    }
                });
                gen4 = WarmMicros(PointOperations, [&] {
                    for (int32_t id : numbers) {
                        four->InitRecordBuffer(key4.data());
                        four->PutField(IdField, key4.data(), &id);
                        if (!four->Find(false, key4.data(), 1, false, 0, record4.data()) ||
                            Gen4Id(*four, record4.data()) != id)
                            state.SkipWithError("gen4: key not found");
                    }
                });
                break;
            case ccScan:
            case ccRecordOrderScan: {
                gen3 = WarmMicros(rows, [&] {
                    int32_t seen = 0;
                    // The untimed first pass leaves the cursor at the end of the table, so each
                    // pass has to go back to the start. Without this the timed pass would find no
                    // rows.
                    three->SetToBegin();
                    while (three->GetNextRecord(record3.data()) == 0) seen += Gen3Id(*three, record3.data()) > 0;
                    if (seen != rows) state.SkipWithError("gen3: rows missing from the scan");
                });
                // In record order gen4 keeps its initial 0, which Report takes to mean that
                // generation 3 ran alone.
                if (which == ccScan) {
                    gen4 = WarmMicros(rows, [&] {
                        int32_t seen = 0;
                        four->SetToBegin();
                        while (four->GetNextRecord(record4.data()) == varnok4::FetchOk)
                            seen += Gen4Id(*four, record4.data()) > 0;
                        if (seen != rows) state.SkipWithError("gen4: rows missing from the scan");
                    });
                }
                break;
            }
            case ccRecNo:
            case ccRecordOrderRecNo:
                // Records were appended in key order: record n holds Id n in both orders.
                gen3 = WarmMicros(PointOperations, [&] {
                    for (int32_t n : numbers) {
                        // Generation 3 reports a failed jump through its result, so the jump, the
                        // read and the Id are tested in turn. On generation 4 below the result of
                        // SetToRecNo is not used, and a wrong position shows in the Id comparison.
                        if (!three->SetToRecNo(n) || three->GetCurRecord(record3.data(), false) != 0 ||
                            Gen3Id(*three, record3.data()) != n)
                            state.SkipWithError("gen3: wrong record");
                    }
                });
                if (which == ccRecNo) {
                    gen4 = WarmMicros(PointOperations, [&] {
                        for (int32_t n : numbers) {
                            four->SetToRecNo(n);
                            if (four->GetCurRecord(record4.data()) != varnok4::FetchOk ||
                                Gen4Id(*four, record4.data()) != n)
                                state.SkipWithError("gen4: wrong record");
                        }
                    });
                }
                break;
            // Append never gets here, because its branch continued the loop above.
            default:
                break;
        }
        four->CloseCursor();
        three->CloseCursor();
    }
    Report(state, CaseNames[which], rows, memory, gen3, gen4);
}

// Six cases, two row counts and two memory settings make 24 runs. One iteration is enough because
// the body does its own warming and timing; the time the framework prints also includes filling
// and opening tables, so read the counters instead.
BENCHMARK(BM_Gen3CursorOverGen4)
    ->ArgNames({"case", "rows", "memory"})
    ->ArgsProduct({{ccAppend, ccFind, ccScan, ccRecNo, ccRecordOrderRecNo, ccRecordOrderScan},
                   {100000, 1000000},
                   {gmDefaults, gmEqual}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);


// ---- BLOB values ---------------------------------------------------------------------------

constexpr int32_t BlobField = 2;

// The values pick the second index of the name table at the end of BM_Gen3BlobOverGen4.
enum BlobCase { bcWrite, bcRead };

// Operations per pass: enough to time, fewer for the large values.
int64_t BlobOperations(int64_t bytes) { return bytes >= (1 << 20) ? 40 : 4000; }

// Works on a table of one record, created anew for each generation. The record is written once
// before timing starts; the passes then either rewrite its BLOB or read it. Both sides always run
// at the equal budgets, so there is no memory argument.
void BM_Gen3BlobOverGen4(benchmark::State& state) {
    const auto which = BlobCase(state.range(0));
    const int64_t bytes = state.range(1);
    const int64_t operations = BlobOperations(bytes);
    const std::string name = "Blob" + std::to_string(bytes);
    std::vector<uint8_t> value(static_cast<size_t>(bytes), 0x5A);
    std::vector<uint8_t> readBack(static_cast<size_t>(bytes));
    double gen3 = 0;
    double gen4 = 0;
    for (auto _ : state) {
        varnok3::TDataDirectory& database = Gen3Database(gmEqual);
        {
            varnok3::TCreateTableParams params;
            params.FieldDefs = {Gen3Field(IdField, "Id", varnok3::ftInteger),
                                Gen3Field(BlobField, "Data", varnok3::ftBlob)};
            params.IndexDefs[0].Unique = true;
            params.IndexDefs[0].FieldNumbers[0] = IdField;
            params.BlobBlockSize = 512;
            params.Overwrite = true;
            // The creating cursor lives only in this block. It is gone before OpenGen3 opens the
            // same table exclusively.
            varnok3::TDataCursor creator(database);
            creator.SetTableName(name);
            creator.SetExclusive(true);
            creator.CreateTable(params);
        }
        auto three = OpenGen3(database, name);
        std::vector<uint8_t> record3(size_t(three->GetRecordSize()));
        // Writes the whole value into the BLOB field of record3 and then posts the record.
        // Truncating to 0 first makes each rewrite start from an empty value instead of overlaying
        // the old one. The calls are chained, so a failure stops the later BLOB calls and marks
        // the run. `append` is true only for the first record; later writes modify it, so the
        // table stays at one row.
        const auto write3 = [&](bool append) {
            int32_t size = 0;
            if (three->OpenBlob(BlobField, record3.data(), 2, false, true, size) != 0 ||
                three->TruncateBlob(BlobField, record3.data(), 0, false) != 0 ||
                three->PutBlob(BlobField, record3.data(), 0, value.data(), int32_t(bytes), false) != 0)
                state.SkipWithError("gen3: BLOB not written");
            if (append)
                three->AppendRecord(record3.data(), true);
            else
                three->ModifyRecord(record3.data(), false, false);
        };
        three->InitRecordBuffer(record3.data());
        const int32_t id = 1;
        three->PutField(IdField, record3.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
        write3(true);
        gen3 = WarmMicros(operations, [&] {
            for (int64_t i = 0; i < operations; ++i) {
                // The record is fetched again before each operation, so the BLOB calls start from
                // the stored record and not from what the previous operation left in the buffer.
                if (three->GetCurRecord(record3.data(), false) != 0) state.SkipWithError("gen3: no record");
                if (which == bcWrite) {
                    write3(false);
                    continue;
                }
                int32_t size = 0;
                int32_t got = 0;
                // The size reported on opening is compared before the value is fetched. readBack
                // holds exactly `bytes` bytes, so the comparison also keeps GetBlob from being
                // asked for more than fits. Only the length is checked, not the content.
                if (three->OpenBlob(BlobField, record3.data(), 1, false, false, size) != 0 || size != bytes ||
                    three->GetBlob(BlobField, record3.data(), 0, readBack.data(), size, got, false) != 0 ||
                    three->FreeBlob(BlobField, record3.data(), false, false) != 0)
                    state.SkipWithError("gen3: BLOB not read");
            }
        });
        three->CloseCursor();

        EngineScope scope(Memory::Equal256MiB);
        varnok4::TTableDefinition definition;
        definition.Fields = {Field(IdField, "Id", varnok4::dtInteger), Field(BlobField, "Data", varnok4::dtBlob)};
        definition.Indexes[varnok4::PrimaryIndexSlot].SetUnique(true);
        definition.Indexes[varnok4::PrimaryIndexSlot].SetFieldNumber(0, IdField);
        definition.BlobBlockSize = 512;
        definition.Overwrite = true;
        // Zero rows and an empty callback give an empty table. The single record is added below
        // through write4, as on generation 3's side.
        MakeCursorTable(name, definition, 0, [](varnok4::TDataCursor&, uint8_t*, int32_t) {});
        auto four = OpenCursorTable(name);
        std::vector<uint8_t> record4(size_t(four->GetRecordSize()));
        // The same steps as write3, but the argument order differs: PutBlob takes the flag, the
        // length, the data and then 0, where generation 3 takes 0, the data, the length and the
        // flag. Take care when copying a call from one side to the other.
        const auto write4 = [&](bool append) {
            int32_t size = 0;
            four->OpenBlob(BlobField, record4.data(), 2, false, true, size);
            four->TruncateBlob(BlobField, record4.data(), false, 0);
            four->PutBlob(BlobField, record4.data(), false, int32_t(bytes), value.data(), 0);
            if (append)
                four->AppendRecord(record4.data(), true);
            else
                four->ModifyRecord(record4.data(), false, false);
        };
        four->InitRecordBuffer(record4.data());
        four->PutField(IdField, record4.data(), &id);
        write4(true);
        gen4 = WarmMicros(operations, [&] {
            for (int64_t i = 0; i < operations; ++i) {
                if (four->GetCurRecord(record4.data()) != varnok4::FetchOk) state.SkipWithError("gen4: no record");
                if (which == bcWrite) {
                    write4(false);
                    continue;
                }
                int32_t size = 0;
                four->OpenBlob(BlobField, record4.data(), 1, false, false, size);
                // Generation 4's GetBlob returns the number of bytes read, so it is compared with
                // the size. Generation 3's returns 0 for success and gives the count through
                // `got`.
                if (size != bytes || four->GetBlob(BlobField, record4.data(), false, size, readBack.data(), 0) != size)
                    state.SkipWithError("gen4: BLOB not read");
                four->FreeBlob(BlobField, record4.data(), false);
            }
        });
        four->CloseCursor();
    }
    // Indexed by size, then by case: 1 MiB with bcRead is names[1][1], "blob read 1M".
    const char* names[2][2] = {{"blob write 1K", "blob read 1K"}, {"blob write 1M", "blob read 1M"}};
    Report(state, names[bytes >= (1 << 20) ? 1 : 0][which], 1, gmEqual, gen3, gen4);
}

BENCHMARK(BM_Gen3BlobOverGen4)
    ->ArgNames({"case", "bytes"})
    ->ArgsProduct({{bcWrite, bcRead}, {1 << 10, 1 << 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Filters ------------------------------------------------------------------------------------
//
// Rows (Id, Name, Bucket, Spread) with Id 1..10^6 as the primary key and an
// index on Bucket alone; Bucket and Spread both hold (Id x 7919) mod 1000, so
// "Bucket < k" (indexed) and "Spread < k" (not indexed) with k = 10 and 500
// select 1 % and 50 % of the rows, spread over the whole table. One operation
// is AddFilter + ActivateFilter + GetRecordCount (+ DropFilter), warm.

constexpr int32_t FilterRows = 1000000;
constexpr int32_t Buckets = 1000;
constexpr int32_t BucketField = 3;
constexpr int32_t SpreadField = 4;

// The product is computed in 64 bits because 10^6 x 7919 = 7,919,000,000 does not fit in 32. Id 1
// falls in bucket 919 and Id 2 in 838. As 7919 and 1000 share no factor, any 1000 consecutive Ids
// meet each bucket once, which the expected counts in BM_Gen3FiltersOverGen4 depend on.
int32_t BucketOf(int32_t id) { return int32_t(int64_t(id) * 7919 % Buckets); }

// Makes the filter table in both generations on the first call for a setting and afterwards only
// returns its name. The name can be the same everywhere because each setting and generation has
// its own database.
std::string FilterTables(int64_t memory) {
    static bool filled[2] = {};
    const std::string name = "Buckets";
    if (filled[memory]) return name;
    {
        varnok3::TCreateTableParams params;
        params.FieldDefs = {Gen3Field(IdField, "Id", varnok3::ftInteger),
                            Gen3Field(NameField, "Name", varnok3::ftString, NameSize),
                            Gen3Field(BucketField, "Bucket", varnok3::ftInteger),
                            Gen3Field(SpreadField, "Spread", varnok3::ftInteger)};
        params.IndexDefs[0].Unique = true;
        params.IndexDefs[0].FieldNumbers[0] = IdField;
        // Counts the secondary indexes only: the primary key sits in slot 0 and is not included,
        // and "ByBucket" takes slot 1.
        params.IndexCount = 1;
        params.IndexDefs[1].Name = "ByBucket";
        params.IndexDefs[1].FieldNumbers[0] = BucketField;
        params.Overwrite = true;
        varnok3::TDataCursor creator(Gen3Database(memory));
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(params);
        auto cursor = OpenGen3(Gen3Database(memory), name);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t id = 1; id <= FilterRows; ++id) {
            const std::string title = RowName(id);
            const int32_t bucket = BucketOf(id);
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(IdField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
            cursor->PutField(NameField, record.data(), false, false, reinterpret_cast<const uint8_t*>(title.c_str()));
            cursor->PutField(BucketField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&bucket));
            // Spread receives the same value as Bucket. Both conditions therefore select the same
            // rows, and the two cases differ only in whether an index can answer them.
            cursor->PutField(SpreadField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&bucket));
            cursor->AppendRecord(record.data(), false);
        }
        cursor->CloseCursor();
    }
    {
        EngineScope scope(Gen4Memory(memory));
        varnok4::TTableDefinition definition;
        definition.Fields = {Field(IdField, "Id", varnok4::dtInteger),
                             Field(NameField, "Name", varnok4::dtString, NameSize),
                             Field(BucketField, "Bucket", varnok4::dtInteger),
                             Field(SpreadField, "Spread", varnok4::dtInteger)};
        definition.Indexes[varnok4::PrimaryIndexSlot].SetUnique(true);
        definition.Indexes[varnok4::PrimaryIndexSlot].SetFieldNumber(0, IdField);
        definition.IndexCount = 1;
        definition.Indexes[1].SetName("ByBucket");
        definition.Indexes[1].SetFieldNumber(0, BucketField);
        definition.Overwrite = true;
        MakeCursorTable(name, definition, FilterRows, [](varnok4::TDataCursor& cursor, uint8_t* record, int32_t id) {
            const std::string title = RowName(id);
            const int32_t bucket = BucketOf(id);
            cursor.PutField(IdField, record, &id);
            cursor.PutField(NameField, record, title.c_str());
            cursor.PutField(BucketField, record, &bucket);
            cursor.PutField(SpreadField, record, &bucket);
        });
    }
    // Set after both generations are filled, so a failure part way leaves the flag clear and the
    // next call starts over with Overwrite.
    filled[memory] = true;
    return name;
}

void BM_Gen3FiltersOverGen4(benchmark::State& state) {
    const int64_t perMille = state.range(0);
    const bool indexed = state.range(1) != 0;
    const int64_t memory = state.range(2);
    const int32_t limit = int32_t(perMille * Buckets / 1000);
    // Each bucket holds 1,000,000 / 1000 = 1000 rows. At 10 per mille the limit is 10 and 10,000
    // rows are expected; at 500 per mille the limit is 500 and the count 500,000.
    const int32_t expected = limit * (FilterRows / Buckets);
    const std::string condition = std::string(indexed ? "Bucket" : "Spread") + " < " + std::to_string(limit);
    const std::string table = FilterTables(memory);
    // WarmMicros runs the pass twice, so each side activates the filter six times and the last
    // three are timed.
    constexpr int Repeats = 3;
    double gen3 = 0;
    double gen4 = 0;
    for (auto _ : state) {
        auto three = OpenGen3(Gen3Database(memory), table);
        gen3 = WarmMicros(Repeats, [&] {
            for (int i = 0; i < Repeats; ++i) {
                varnok3::TFilter* filter = three->AddFilter(nullptr, condition.c_str(), nullptr, true, nullptr, false,
                                                            true, true, false, false);
                three->ActivateFilter(filter);
                if (three->GetRecordCount() != expected) state.SkipWithError("gen3: wrong count");
                // Level 2 must appear exactly when the field has an index. This guards the meaning
                // of the figures: if the indexed filter fell back to testing records, the count
                // would still be right but the case would measure something else.
                if ((filter->OptimizeLevel == 2) != indexed) state.SkipWithError("gen3: unexpected level");
                // The filter is dropped in every round so that the next one starts without it and
                // filters do not pile up on the cursor. The drop is inside the timed pass on both
                // sides. The pointer is not used after this.
                three->DropFilter(filter);
            }
        });
        three->CloseCursor();
        EngineScope scope(Gen4Memory(memory));
        auto four = OpenCursorTable(table);
        gen4 = WarmMicros(Repeats, [&] {
            for (int i = 0; i < Repeats; ++i) {
                varnok4::TFilter* filter =
                    four->AddFilter(nullptr, condition, nullptr, false, nullptr, false, false, false, true);
                four->ActivateFilter(filter);
                if (four->GetRecordCount() != expected) state.SkipWithError("gen4: wrong count");
                four->DropFilter(filter);
            }
        });
        four->CloseCursor();
    }
    // The share is turned from per mille into whole percent, so 10 becomes "1%" and 500 becomes
    // "50%". The integer division would lose a share below 1 %.
    const std::string name = std::string(indexed ? "filter idx " : "filter plain ") + std::to_string(perMille / 10) + "%";
    Report(state, name.c_str(), FilterRows, memory, gen3, gen4);
}

BENCHMARK(BM_Gen3FiltersOverGen4)
    ->ArgNames({"per_mille", "indexed", "memory"})
    ->ArgsProduct({{10, 500}, {1, 0}, {gmEqual}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Full text and restructure ------------------------------------------------------------
//
//   fulltext append   20,000 documents of 20 words (a vocabulary of 5,000 words
//                     drawn unevenly) appended to a table whose full-text index
//                     covers the document field, and the close that writes it
//   fulltext search   the word test of TEXTSEARCH, record by record: four
//                     searches (a word, two words, a prefix, a stop word) over
//                     every document text
//   restructure       adding a field to a table of `rows` rows (Id, Name,
//                     Amount): every record copied into the new table, which
//                     takes the table's place; no backup kept

constexpr int32_t TextDocuments = 20000;
constexpr int32_t TextWordsPerDocument = 20;
constexpr int32_t TextVocabulary = 5000;
// Wide enough for every document: 20 words of 5 letters and 19 spaces make 119 characters.
constexpr int32_t TextBodySize = 200;
constexpr int32_t TextBodyField = 2;

// The texts are made once and shared by both generations and by the append and search cases. The
// fixed seed makes them the same in every run.
const std::vector<std::string>& TextDocumentsOf() {
    static const std::vector<std::string> texts = [] {
        std::mt19937 random(20261);
        // Squaring a uniform draw favours the low ranks: a few common words, many rare ones.
        std::uniform_real_distribution<double> draw(0, 1);
        std::vector<std::string> documents(TextDocuments);
        for (std::string& text : documents) {
            for (int32_t w = 0; w < TextWordsPerDocument; ++w) {
                const double u = draw(random);
                // The draw is below 1, so the rank stays within 0..4999. A draw of 0.5 gives rank
                // 1250 and one of 0.1 gives rank 50, so half of all words come from the first
                // quarter of the vocabulary.
                auto rank = uint32_t(u * u * TextVocabulary);
                std::string word = "w";
                // Writes the rank in base 26 with the lowest digit first: rank 0 is "waaaa", rank
                // 1 "wbaaa" and rank 27 "wbbaa". Four letters cover 26^4 = 456,976 ranks, so all
                // 5000 words are different.
                for (int i = 0; i < 4; ++i) {
                    word += char('a' + rank % 26);
                    rank /= 26;
                }
                if (w > 0) text += ' ';
                text += word;
            }
        }
        return documents;
    }();
    return texts;
}

// The first search is the word of rank 0, the most frequent one, and the second combines ranks 1
// and 2. "wa*" matches the words whose rank is a multiple of 26. "the" is in no document, since
// every generated word starts with "w".
const char* const TextSearches[] = {"waaaa", "wbaaa wcaaa", "wa*", "the"};

// Creates, fills and closes the table, so timing this call includes the work done at the close.
// The Id is the position in the text list plus one, as in AppendGen4Documents.
void AppendGen3Documents(varnok3::TDataDirectory& database, const std::string& name) {
    {
        varnok3::TCreateTableParams params;
        params.FieldDefs = {Gen3Field(IdField, "Id", varnok3::ftInteger),
                            Gen3Field(TextBodyField, "Body", varnok3::ftString, TextBodySize)};
        params.IndexDefs[0].Unique = true;
        params.IndexDefs[0].FieldNumbers[0] = IdField;
        params.IndexDefs[varnok3::TextIndexSlot].FieldNumbers[0] = TextBodyField;
        CreateGen3Table(database, name, params);
    }
    auto cursor = OpenGen3(database, name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    const std::vector<std::string>& texts = TextDocumentsOf();
    for (int32_t id = 1; id <= TextDocuments; ++id) {
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(IdField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
        cursor->PutField(TextBodyField, record.data(), false, false,
                         reinterpret_cast<const uint8_t*>(texts[size_t(id - 1)].c_str()));
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

void AppendGen4Documents(const std::string& name) {
    varnok4::TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", varnok4::dtInteger),
                         Field(TextBodyField, "Body", varnok4::dtString, TextBodySize)};
    definition.Indexes[varnok4::PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[varnok4::PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.Indexes[varnok4::TextIndexSlot].SetFieldNumber(0, TextBodyField);
    definition.Overwrite = true;
    const std::vector<std::string>& texts = TextDocumentsOf();
    MakeCursorTable(name, definition, TextDocuments, [&](varnok4::TDataCursor& cursor, uint8_t* record, int32_t id) {
        cursor.PutField(IdField, record, &id);
        cursor.PutField(TextBodyField, record, texts[size_t(id - 1)].c_str());
    });
}

enum TextCase { tcAppend, tcSearch, tcRestructure };
const char* const TextCaseNames[] = {"fulltext append", "fulltext search", "restructure"};

// Three kinds of work share this function. Append is timed as one cold pass, search through
// WarmMicros, and restructure as a single AlterTable call on a freshly filled table. The rows
// argument matters only to restructure.
void BM_Gen3MaintenanceOverGen4(benchmark::State& state) {
    const auto which = TextCase(state.range(0));
    const auto rows = int32_t(state.range(1));
    const int64_t memory = state.range(2);
    varnok3::TDataDirectory& database = Gen3Database(memory);
    double gen3 = 0;
    double gen4 = 0;
    int32_t operations = TextDocuments;
    for (auto _ : state) {
        if (which == tcAppend) {
            Clock::time_point start = Clock::now();
            AppendGen3Documents(database, "Words");
            gen3 = Seconds(start) * 1e6 / TextDocuments;
            EngineScope scope(Gen4Memory(memory));
            start = Clock::now();
            AppendGen4Documents("Words");
            gen4 = Seconds(start) * 1e6 / TextDocuments;
        } else if (which == tcSearch) {
            const std::vector<std::string>& texts = TextDocumentsOf();
            // Every search is tested against every text: 4 x 20,000 = 80,000 operations per pass.
            operations = TextDocuments * int32_t(std::size(TextSearches));
            // The table is needed for an open cursor whose Body field the word test refers to. The
            // texts tested come from memory, so no record is read while the clock runs.
            AppendGen3Documents(database, "Search");
            auto three = OpenGen3(database, "Search");
            int64_t found3 = 0;
            gen3 = WarmMicros(operations, [&] {
                // Reset inside the pass because WarmMicros runs it twice. Otherwise the total
                // would count both passes.
                found3 = 0;
                for (const char* search : TextSearches) {
                    for (const std::string& text : texts)
                        found3 += three->TextContainsWords(TextBodyField, search, int32_t(std::strlen(search)),
                                                           text.data(), int32_t(text.size()));
                }
            });
            EngineScope scope(Gen4Memory(memory));
            AppendGen4Documents("Search");
            auto four = OpenCursorTable("Search");
            int64_t found4 = 0;
            gen4 = WarmMicros(operations, [&] {
                found4 = 0;
                for (const char* search : TextSearches) {
                    for (const std::string& text : texts)
                        found4 += four->TextSearch("Body", search, int32_t(std::strlen(search)), text.data(),
                                                   int32_t(text.size()));
                }
            });
            // Compares the total number of matches over all searches, so a time is not accepted
            // when the two generations disagree on that total.
            if (found3 != found4) state.SkipWithError("the two generations found different texts");
            four->CloseCursor();
            three->CloseCursor();
        } else {
            operations = rows;
            // The table is built anew and before the clock starts. AlterTable changes its layout,
            // so a table left by an earlier run would already hold the extra field.
            AppendGen3Rows(database, "Alter", rows);
            // The parameters describe the complete new layout, not just the change: the three
            // existing fields keep their numbers and field 4 is added. The primary key is stated
            // again for the same reason.
            varnok3::TAlterTableParams params;
            params.FieldDefs = {Gen3Field(IdField, "Id", varnok3::ftInteger),
                                Gen3Field(NameField, "Name", varnok3::ftString, NameSize),
                                Gen3Field(AmountField, "Amount", varnok3::ftFloat),
                                Gen3Field(4, "Extra", varnok3::ftInteger)};
            params.IndexDefs[0].Unique = true;
            params.IndexDefs[0].FieldNumbers[0] = IdField;
            params.DeleteBackups = true;
            // This cursor gets a name and exclusive mode but is never opened here; AlterTable is
            // called on it directly. The generation 4 side does the same.
            varnok3::TDataCursor three(database);
            three.SetTableName("Alter");
            three.SetExclusive(true);
            Clock::time_point start = Clock::now();
            three.AlterTable(params);
            gen3 = Seconds(start) * 1e6 / rows;

            EngineScope scope(Gen4Memory(memory));
            AppendGen4Rows("Alter", rows);
            varnok4::TTableDefinition definition;
            definition.Fields = {Field(IdField, "Id", varnok4::dtInteger),
                                 Field(NameField, "Name", varnok4::dtString, NameSize),
                                 Field(AmountField, "Amount", varnok4::dtFloat), Field(4, "Extra", varnok4::dtInteger)};
            definition.Indexes[varnok4::PrimaryIndexSlot].SetUnique(true);
            definition.Indexes[varnok4::PrimaryIndexSlot].SetFieldNumber(0, IdField);
            varnok4::TDataCursor four(*Database().Directory);
            four.SetTableName("Alter");
            four.Exclusive = true;
            // Restarted after the generation 4 table has been filled, so only the restructure
            // itself is measured.
            start = Clock::now();
            four.AlterTable(definition, true);
            gen4 = Seconds(start) * 1e6 / rows;
        }
    }
    // The rows column shows what the time was divided by: 20,000 for append, 80,000 for search and
    // the table's row count for restructure.
    Report(state, TextCaseNames[which], which == tcRestructure ? rows : operations, memory, gen3, gen4);
}

// The text cases always use TextDocuments documents. The rows argument is given that value so that
// the run's name shows the true size.
BENCHMARK(BM_Gen3MaintenanceOverGen4)
    ->ArgNames({"case", "rows", "memory"})
    ->ArgsProduct({{tcAppend, tcSearch}, {TextDocuments}, {gmDefaults, gmEqual}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gen3MaintenanceOverGen4)
    ->ArgNames({"case", "rows", "memory"})
    ->ArgsProduct({{tcRestructure}, {1000000}, {gmDefaults, gmEqual}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
