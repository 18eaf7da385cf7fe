// Filters of the table cursor against SQLite on 10^6 rows: activating a filter
// and taking the filtered count (`AddFilter`, `ActivateFilter`,
// `GetRecordCount`) against preparing and running SELECT COUNT(*) ... WHERE with
// the same condition, at 0.5 %, 1 %, 10 % and 50 % of the rows, on a field with
// an index and on one without.
//
// Rows are (Id integer, Name string of 20, Bucket integer, Spread integer) with
// Id 1..n as the primary key and an index on Bucket alone; SQLite's table is
// (id INTEGER PRIMARY KEY, name TEXT, bucket INTEGER, spread INTEGER) with an
// index on bucket. Bucket and Spread both hold (Id x 7919) mod 1000, so every
// value 0..999 holds exactly n / 1000 rows spread evenly over the table, and the
// condition "Bucket < k" (indexed) or "Spread < k" (not indexed) with k = 5, 10,
// 100, 500 selects 0.5 %, 1 %, 10 % and 50 % of them. The cursor stands in
// primary-key order, so an activation that leaves at most 1 % of the rows also
// reads them to keep their sorted keys for navigation.
//
// Durability, the memory settings (memory) and the cold and warm passes are
// those of sqlite_comparison.h. Each benchmark times both sides itself. The
// cold pass is a run's first activation (count), right after both sides opened
// their files ("varnok_us_cold", "sqlite_us_cold", "ratio_cold"); the warm
// figures are the means of the activations (counts) that follow
// ("varnok_us_warm", "sqlite_us_warm", "ratio_warm").
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/tables/data_directory.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t Rows = 1000000;
constexpr int32_t Buckets = 1000;
// A multiplier prime to the bucket count: consecutive Ids land in far-apart
// buckets, and every bucket is met equally often.
constexpr int64_t Scatter = 7919;
// Activations (counts) per side and measurement after the first.
constexpr int Repeats = 3;

int32_t BucketOf(int32_t id) { return int32_t(int64_t(id) * Scatter % Buckets); }

// ---------------------------------------------------------------------------
// The cursor's side

constexpr int32_t IdField = 1;
constexpr int32_t NameField = 2;
constexpr int32_t BucketField = 3;
constexpr int32_t SpreadField = 4;
constexpr int32_t ByBucketIndex = 1;

void CreateCursorTable(const std::string& name) {
    TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", dtInteger), Field(NameField, "Name", dtString, NameSize),
                         Field(BucketField, "Bucket", dtInteger), Field(SpreadField, "Spread", dtInteger)};
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.IndexCount = 1;
    definition.Indexes[ByBucketIndex].SetName("ByBucket");
    definition.Indexes[ByBucketIndex].SetFieldNumber(0, BucketField);
    definition.Overwrite = true;
    TDataCursor creator(*Database().Directory);
    creator.SetTableName(name);
    creator.Exclusive = true;
    creator.CreateTable(definition);
}

// Creates, fills and closes the table: the close writes it.
void AppendCursorRows(const std::string& name) {
    CreateCursorTable(name);
    auto cursor = OpenCursorTable(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= Rows; ++id) {
        const std::string title = RowName(id);
        const int32_t bucket = BucketOf(id);
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(IdField, record.data(), &id);
        cursor->PutField(NameField, record.data(), title.c_str());
        cursor->PutField(BucketField, record.data(), &bucket);
        cursor->PutField(SpreadField, record.data(), &bucket);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

// ---------------------------------------------------------------------------
// SQLite's side

void AppendSqliteRows(const std::string& file) {
    std::filesystem::remove(file);
    SqliteDatabase db(file);
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, bucket INTEGER, spread INTEGER)");
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, "INSERT INTO t VALUES(?, ?, ?, ?)");
        for (int32_t id = 1; id <= Rows; ++id) {
            const std::string name = RowName(id);
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_text(insert.Stmt, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert.Stmt, 3, BucketOf(id));
            sqlite3_bind_int(insert.Stmt, 4, BucketOf(id));
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("CREATE INDEX t_bucket ON t(bucket)");
    db.Execute("COMMIT");
}

// ---------------------------------------------------------------------------
// Both sides, filled once per memory setting

struct Tables {
    std::string CursorName;
    std::string SqliteFile;
};

const Tables& FilledTables() {
    static Tables* filled[MemorySettings] = {};
    Tables*& tables = filled[int(CurrentMemory)];
    if (tables == nullptr) {
        tables = new Tables{"Buckets", DatabaseFolder(CurrentMemory) + "/buckets.sqlite"};
        AppendCursorRows(tables->CursorName);
        AppendSqliteRows(tables->SqliteFile);
    }
    return *tables;
}

// ---------------------------------------------------------------------------
// The benchmark: range(0) the share of rows per mille, range(1) 1 for the
// indexed field, range(2) the memory setting.

void BM_FilterVsSqlite_ActivateAndCount(benchmark::State& state) {
    const Memory memory = MemoryOf(state.range(2));
    EngineScope scope(memory);
    const int64_t tenths = state.range(0);
    const bool indexed = state.range(1) != 0;
    const int32_t limit = int32_t(tenths * Buckets / 1000);
    const int32_t expected = limit * (Rows / Buckets);
    const std::string condition = std::string(indexed ? "Bucket" : "Spread") + " < " + std::to_string(limit);
    const std::string query = "SELECT COUNT(*) FROM t WHERE " + condition;
    const Tables& tables = FilledTables();
    Pass cold, warm;
    for (auto _ : state) {
        auto cursor = OpenCursorTable(tables.CursorName);
        SqliteDatabase db(tables.SqliteFile);
        for (int i = 0; i <= Repeats; ++i) {
            Pass& pass = i == 0 ? cold : warm;
            Clock::time_point start = Clock::now();
            TFilter* filter = cursor->AddFilter(nullptr, condition, nullptr, false, nullptr, false, false, false, true);
            cursor->ActivateFilter(filter);
            const int32_t count = cursor->GetRecordCount();
            pass.VarnokSeconds += Seconds(start);
            ++pass.VarnokOps;
            if (count != expected) state.SkipWithError("varnok: wrong count");
            if (filter->OptimizationLevel != (indexed ? olOptimized : olUnoptimized))
                state.SkipWithError("varnok: the filter is not answered as expected");
            cursor->DropFilter(filter);
        }
        for (int i = 0; i <= Repeats; ++i) {
            Pass& pass = i == 0 ? cold : warm;
            Clock::time_point start = Clock::now();
            Statement count(db.Db, query.c_str());
            const bool counted = count.Step();
            const int32_t rows = sqlite3_column_int(count.Stmt, 0);
            pass.SqliteSeconds += Seconds(start);
            ++pass.SqliteOps;
            if (!counted || rows != expected) state.SkipWithError("sqlite: wrong count");
        }
    }
    const std::string name = std::string(indexed ? "filter indexed " : "filter unindexed ") +
                             (tenths == 5 ? "0.5" : std::to_string(tenths / 10)) + " %";
    const double target = indexed ? 1.0 : 1.5;
    const std::string note = indexed ? "stretch 0.1" : "";
    Report(state, CaseRow(name, Rows, memory, "cold", target, note), cold, "_cold");
    Report(state, CaseRow(name, Rows, memory, "warm", target, note), warm, "_warm");
    state.SetLabel(std::string(indexed ? "indexed" : "not indexed") +
                   ": AddFilter + ActivateFilter + GetRecordCount vs prepare + COUNT(*) WHERE " + condition);
}

BENCHMARK(BM_FilterVsSqlite_ActivateAndCount)
    ->ArgNames({"per_mille", "indexed", "memory"})
    ->ArgsProduct({{5, 10, 100, 500}, {1, 0}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
