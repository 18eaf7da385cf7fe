// Table streams: saving the records of a table into one buffer and loading that
// buffer into an empty table, in megabytes of stream per second, at 10^6 rows
// (and 10^5) of (Id integer, Name string of 40, Amount float, Day date) in an
// exclusive table with the RecordID primary index, under each memory setting
// of sqlite_comparison.h. Saving walks the table in index order and copies the
// stored bytes; loading appends every record (new RecordID, hash, keys).
//
// Each benchmark reports "MB_per_s" and the stream's size, and adds its row to
// the summary with our microseconds per row; the note carries the MB/s. SQLite
// has no counterpart: compare with the text export and import rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/table_stream_format.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t IdField = 1;
constexpr int32_t NameField = 2;
constexpr int32_t AmountField = 3;
constexpr int32_t DayField = 4;
constexpr uint16_t StreamNameSize = 40;

// An empty exclusive table of the stream rows with the RecordID primary index.
void CreateStreamTable(const std::string& name) {
    TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", dtInteger), Field(NameField, "Name", dtString, StreamNameSize),
                         Field(AmountField, "Amount", dtFloat), Field(DayField, "Day", dtDate)};
    definition.Overwrite = true;
    TDataCursor creator(*Database().Directory);
    creator.SetTableName(name);
    creator.Exclusive = true;
    creator.CreateTable(definition);
}

const std::string& FilledStreamTable(int32_t rows) {
    static std::map<std::pair<Memory, int32_t>, std::string> filled;
    const auto key = std::make_pair(CurrentMemory, rows);
    auto found = filled.find(key);
    if (found != filled.end()) return found->second;
    const std::string name = "Stream" + std::to_string(rows);
    CreateStreamTable(name);
    auto cursor = OpenCursorTable(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        cursor->InitRecordBuffer(record.data());
        std::string text = "stream row " + std::to_string(id);
        text.resize(StreamNameSize, '-');
        const double amount = id * 0.25;
        const int32_t day = 730000 + id % 20000;
        cursor->PutField(IdField, record.data(), &id);
        cursor->PutField(NameField, record.data(), text.c_str());
        cursor->PutField(AmountField, record.data(), &amount);
        cursor->PutField(DayField, record.data(), &day);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
    return filled.emplace(key, name).first->second;
}

void ReportStream(benchmark::State& state, const char* name, int32_t rows, double seconds, size_t bytes) {
    const double megabytes = double(bytes) / 1e6;
    state.counters["MB_per_s"] = megabytes / seconds;
    state.counters["stream_MB"] = megabytes;
    SummaryRow row = CaseRow(name, rows, MemoryOf(state.range(1)), "warm");
    row.VarnokMicros = seconds / double(rows) * 1e6;
    row.Note = std::to_string(int64_t(megabytes / seconds + 0.5)) + " MB/s of a " +
               std::to_string(int64_t(megabytes + 0.5)) + " MB stream";
    AddSummaryRow(row);
}

void BM_TableStream_Save(benchmark::State& state) {
    const auto rows = int32_t(state.range(0));
    EngineScope engine(MemoryOf(state.range(1)));
    auto cursor = OpenCursorTable(FilledStreamTable(rows));
    cursor->SaveToStream(smPlain, false);  // warms the table's caches
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const std::vector<uint8_t> stream = cursor->SaveToStream(smPlain, false);
        seconds = Seconds(start);
        bytes = stream.size();
        state.SetIterationTime(seconds);
    }
    cursor->CloseCursor();
    ReportStream(state, "stream save", rows, seconds, bytes);
}

void BM_TableStream_Load(benchmark::State& state) {
    const auto rows = int32_t(state.range(0));
    EngineScope engine(MemoryOf(state.range(1)));
    std::vector<uint8_t> stream;
    {
        auto source = OpenCursorTable(FilledStreamTable(rows));
        stream = source->SaveToStream(smPlain, false);
        source->CloseCursor();
    }
    const std::string target = "Loaded" + std::to_string(rows);
    double seconds = 0;
    for (auto _ : state) {
        CreateStreamTable(target);
        auto cursor = OpenCursorTable(target);
        const Clock::time_point start = Clock::now();
        cursor->LoadFromStream(stream, smPlain, false);
        cursor->CloseCursor();  // writes the exclusive table
        seconds = Seconds(start);
        state.SetIterationTime(seconds);
    }
    ReportStream(state, "stream load", rows, seconds, stream.size());
}

void RowsAndMemory(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"rows", "memory"})
        ->ArgsProduct({{100000, 1000000}, {0, 1, 2}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_TableStream_Save)->Apply(RowsAndMemory);
BENCHMARK(BM_TableStream_Load)->Apply(RowsAndMemory);
