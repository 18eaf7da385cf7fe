// Table maintenance: optimizing a table, at 10^6 rows (and 10^5) of
// (Id integer, Name string of 40, Amount float, Day date) with the RecordID
// primary index and one secondary index on Name, in the order of that index.
// Each record is read in index order and appended to the work table (record,
// RecordID primary key and Name key), which then takes the table's place;
// the table's own files go (`NoBackup`).
//
// The benchmark reports "us_per_row" and adds its row to the summary with our
// microseconds per row; SQLite has no counterpart (VACUUM rewrites in rowid
// order only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t IdField = 1;
constexpr int32_t NameField = 2;
constexpr int32_t AmountField = 3;
constexpr int32_t DayField = 4;
constexpr uint16_t MaintenanceNameSize = 40;
constexpr const char* NameIndex = "ByName";

// The names come in an order unlike the Ids, so that the index order is not
// the physical one.
std::string ScatteredName(int32_t id) {
    const uint32_t scattered = uint32_t(id) * 2654435761u;
    std::string text = "name " + std::to_string(scattered) + " " + std::to_string(id);
    text.resize(MaintenanceNameSize, '-');
    return text;
}

// Creates and fills the table once per row count and memory setting; every
// optimize leaves the same records behind.
const std::string& FilledMaintenanceTable(int32_t rows) {
    static std::map<std::pair<Memory, int32_t>, std::string> filled;
    const auto key = std::make_pair(CurrentMemory, rows);
    auto found = filled.find(key);
    if (found != filled.end()) return found->second;
    const std::string name = "Optimize" + std::to_string(rows);
    TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", dtInteger), Field(NameField, "Name", dtString, MaintenanceNameSize),
                         Field(AmountField, "Amount", dtFloat), Field(DayField, "Day", dtDate)};
    definition.IndexCount = 1;
    definition.Indexes[1].SetName(NameIndex);
    definition.Indexes[1].SetFieldNumber(0, NameField);
    definition.Overwrite = true;
    MakeCursorTable(name, definition, rows, [](TDataCursor& cursor, uint8_t* record, int32_t id) {
        const std::string text = ScatteredName(id);
        const double amount = id * 0.25;
        const int32_t day = 730000 + id % 20000;
        cursor.PutField(IdField, record, &id);
        cursor.PutField(NameField, record, text.c_str());
        cursor.PutField(AmountField, record, &amount);
        cursor.PutField(DayField, record, &day);
    });
    return filled.emplace(key, name).first->second;
}

void BM_Table_Optimize(benchmark::State& state) {
    const auto rows = int32_t(state.range(0));
    EngineScope engine(MemoryOf(state.range(1)));
    const std::string& name = FilledMaintenanceTable(rows);
    double seconds = 0;
    for (auto _ : state) {
        TDataCursor cursor(*Database().Directory);
        cursor.SetTableName(name);
        cursor.Exclusive = true;
        const Clock::time_point start = Clock::now();
        const int32_t written = cursor.OptimizeTable(NameIndex, true);
        seconds = Seconds(start);
        state.SetIterationTime(seconds);
        if (written != rows) state.SkipWithError("the optimize lost records");
    }
    const double micros = seconds / double(rows) * 1e6;
    state.counters["us_per_row"] = micros;
    SummaryRow row = CaseRow("optimize by a string index", rows, MemoryOf(state.range(1)), "one pass");
    row.VarnokMicros = micros;
    row.Note = std::to_string(int64_t(double(rows) / seconds + 0.5)) + " rows/s";
    AddSummaryRow(row);
}

}  // namespace

BENCHMARK(BM_Table_Optimize)
    ->ArgNames({"rows", "memory"})
    ->ArgsProduct({{100000, 1000000}, {0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
