// The table cursor against SQLite, the same work on both sides in one run, at
// 10^5 and 10^6 rows:
//
//   append     bulk append to an exclusive table, flushed when it closes, against
//              INSERTs in one transaction
//   find       primary-key lookup (`Find`) against an indexed point SELECT
//   scan       a full scan in index order against SELECT ... ORDER BY the key
//   recno      jumping to record n (`SetToRecNo`) against LIMIT 1 OFFSET n - 1
//   range      counting a key range (`SetRange` + `GetRecordCount`) against
//              COUNT(*) ... BETWEEN
//
// Rows are (Id integer, Name string of 20, Amount float) with Id 1..n as the
// primary key; SQLite's table is (id INTEGER PRIMARY KEY, name TEXT, amount
// REAL). Durability and the two cache settings (range(1)) are those of
// sqlite_comparison.h.
//
// Each benchmark times both sides itself and reports microseconds per operation
// of each ("varnok_us", "sqlite_us") and their ratio ("ratio", varnok time over
// SQLite time: below 1 the cursor is faster). The iteration time is both sides
// together.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/engine_exception.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

// Lookups, jumps and range counts per measurement; SQLite's OFFSET walks the
// rows it skips, so it gets fewer jumps.
constexpr int PointOperations = 2000;
constexpr int OffsetOperations = 100;
constexpr int RangeOperations = 500;
// A counted range covers this share of the rows.
constexpr int64_t RangeDivisor = 100;

// ---------------------------------------------------------------------------
// The cursor's side

constexpr int32_t IdField = 1;
constexpr int32_t NameField = 2;
constexpr int32_t AmountField = 3;

void CreateCursorTable(const std::string& name) {
    TTableDefinition definition;
    TFieldDescriptor id, title, amount;
    id.SetNumber(IdField);
    id.SetName("Id");
    id.SetType(dtInteger);
    title.SetNumber(NameField);
    title.SetName("Name");
    title.SetType(dtString);
    title.SetDeclaredSize(NameSize);
    amount.SetNumber(AmountField);
    amount.SetName("Amount");
    amount.SetType(dtFloat);
    definition.Fields = {id, title, amount};
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.Overwrite = true;
    TDataCursor creator(*Database().Directory);
    creator.SetTableName(name);
    creator.Exclusive = true;
    creator.CreateTable(definition);
}

void PutRow(TDataCursor& cursor, uint8_t* record, int32_t id) {
    cursor.InitRecordBuffer(record);
    const std::string name = RowName(id);
    const double amount = id * 0.25;
    cursor.PutField(IdField, record, &id);
    cursor.PutField(NameField, record, name.c_str());
    cursor.PutField(AmountField, record, &amount);
}

int32_t RowId(TDataCursor& cursor, const uint8_t* record) {
    int32_t id = 0;
    bool isNull = true;
    cursor.GetField(IdField, record, &id, isNull);
    return isNull ? 0 : id;
}

// Creates, fills and closes the table: the close writes it.
void AppendCursorRows(const std::string& name, int32_t rows) {
    CreateCursorTable(name);
    auto cursor = OpenCursorTable(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        PutRow(*cursor, record.data(), id);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

// ---------------------------------------------------------------------------
// SQLite's side

void AppendSqliteRows(const std::string& file, int32_t rows) {
    std::filesystem::remove(file);
    SqliteDatabase db(file);
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL)");
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, "INSERT INTO t VALUES(?, ?, ?)");
        for (int32_t id = 1; id <= rows; ++id) {
            const std::string name = RowName(id);
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_text(insert.Stmt, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert.Stmt, 3, id * 0.25);
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("COMMIT");
}

// ---------------------------------------------------------------------------
// Both sides, filled once per row count for the reading benchmarks

struct Tables {
    std::string CursorName;
    std::string SqliteFile;
};

const Tables& FilledTables(int32_t rows) {
    static std::map<std::pair<bool, int32_t>, Tables> filled;
    const auto key = std::make_pair(LargeCaches, rows);
    auto found = filled.find(key);
    if (found != filled.end()) return found->second;
    const std::string suffix = std::to_string(rows) + (LargeCaches ? "large" : "default");
    Tables tables{"Rows" + suffix, Folder().Os + "/rows" + suffix + ".sqlite"};
    AppendCursorRows(tables.CursorName, rows);
    AppendSqliteRows(tables.SqliteFile, rows);
    return filled.emplace(key, tables).first->second;
}

std::vector<int32_t> RandomIds(int32_t rows, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> pick(1, rows);
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int32_t& id : ids) id = pick(random);
    return ids;
}

// ---------------------------------------------------------------------------
// The benchmarks; range(0) is the row count, range(1) the cache setting.

void BM_CursorVsSqlite_BulkAppend(benchmark::State& state) {
    EngineScope scope(state.range(1) != 0);
    const int32_t rows = int32_t(state.range(0));
    const std::string sqliteFile = Folder().Os + "/append.sqlite";
    double varnok = 0, sqlite = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        AppendCursorRows("Append", rows);
        varnok += Seconds(start);
        start = Clock::now();
        AppendSqliteRows(sqliteFile, rows);
        sqlite += Seconds(start);
        state.PauseTiming();
        Database().Directory->DeleteTable("Append");
        std::filesystem::remove(sqliteFile);
        state.ResumeTiming();
    }
    Report(state, varnok, rows * state.iterations(), sqlite, rows * state.iterations());
    state.SetLabel("varnok AppendRecord vs INSERT in one transaction");
}

void BM_CursorVsSqlite_PrimaryKeyLookup(benchmark::State& state) {
    EngineScope scope(state.range(1) != 0);
    const int32_t rows = int32_t(state.range(0));
    const Tables& tables = FilledTables(rows);
    auto cursor = OpenCursorTable(tables.CursorName);
    SqliteDatabase db(tables.SqliteFile);
    Statement select(db.Db, "SELECT id, name, amount FROM t WHERE id = ?");
    const std::vector<int32_t> ids = RandomIds(rows, PointOperations, 17);
    std::vector<uint8_t> key(size_t(cursor->GetRecordSize())), found(key.size());
    double varnok = 0, sqlite = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int32_t id : ids) {
            cursor->InitRecordBuffer(key.data());
            cursor->PutField(IdField, key.data(), &id);
            if (!cursor->Find(false, key.data(), 1, false, 0, found.data()) || RowId(*cursor, found.data()) != id)
                state.SkipWithError("varnok: key not found");
        }
        varnok += Seconds(start);
        start = Clock::now();
        for (int32_t id : ids) {
            sqlite3_bind_int(select.Stmt, 1, id);
            if (!select.Step() || sqlite3_column_int(select.Stmt, 0) != id)
                state.SkipWithError("sqlite: row not found");
            benchmark::DoNotOptimize(sqlite3_column_text(select.Stmt, 1));
            benchmark::DoNotOptimize(sqlite3_column_double(select.Stmt, 2));
            select.Reset();
        }
        sqlite += Seconds(start);
    }
    Report(state, varnok, PointOperations * state.iterations(), sqlite, PointOperations * state.iterations());
    state.SetLabel("Find vs SELECT ... WHERE id = ?");
}

void BM_CursorVsSqlite_IndexScan(benchmark::State& state) {
    EngineScope scope(state.range(1) != 0);
    const int32_t rows = int32_t(state.range(0));
    const Tables& tables = FilledTables(rows);
    auto cursor = OpenCursorTable(tables.CursorName);
    SqliteDatabase db(tables.SqliteFile);
    Statement select(db.Db, "SELECT id, name, amount FROM t ORDER BY id");
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    double varnok = 0, sqlite = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        int64_t sum = 0;
        int32_t seen = 0;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == FetchOk) {
            sum += RowId(*cursor, record.data());
            ++seen;
        }
        varnok += Seconds(start);
        if (seen != rows) state.SkipWithError("varnok: rows missing from the scan");
        start = Clock::now();
        int64_t sqliteSum = 0;
        while (select.Step()) {
            sqliteSum += sqlite3_column_int(select.Stmt, 0);
            benchmark::DoNotOptimize(sqlite3_column_text(select.Stmt, 1));
            benchmark::DoNotOptimize(sqlite3_column_double(select.Stmt, 2));
        }
        select.Reset();
        sqlite += Seconds(start);
        if (sum != sqliteSum) state.SkipWithError("scans differ");
    }
    Report(state, varnok, int64_t(rows) * state.iterations(), sqlite, int64_t(rows) * state.iterations());
    state.SetLabel("SetToBegin + GetNextRecord vs SELECT ... ORDER BY id (per row)");
}

void BM_CursorVsSqlite_RecordNumber(benchmark::State& state) {
    EngineScope scope(state.range(1) != 0);
    const int32_t rows = int32_t(state.range(0));
    const Tables& tables = FilledTables(rows);
    auto cursor = OpenCursorTable(tables.CursorName);
    SqliteDatabase db(tables.SqliteFile);
    Statement select(db.Db, "SELECT id, name, amount FROM t ORDER BY id LIMIT 1 OFFSET ?");
    const std::vector<int32_t> numbers = RandomIds(rows, PointOperations, 29);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    double varnok = 0, sqlite = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int32_t n : numbers) {
            cursor->SetToRecNo(n);
            if (cursor->GetCurRecord(record.data()) != FetchOk || RowId(*cursor, record.data()) != n)
                state.SkipWithError("varnok: wrong record");
        }
        varnok += Seconds(start);
        start = Clock::now();
        for (int i = 0; i < OffsetOperations; ++i) {
            const int32_t n = numbers[size_t(i)];
            sqlite3_bind_int(select.Stmt, 1, n - 1);
            if (!select.Step() || sqlite3_column_int(select.Stmt, 0) != n) state.SkipWithError("sqlite: wrong row");
            benchmark::DoNotOptimize(sqlite3_column_text(select.Stmt, 1));
            select.Reset();
        }
        sqlite += Seconds(start);
    }
    Report(state, varnok, PointOperations * state.iterations(), sqlite, OffsetOperations * state.iterations());
    state.SetLabel("SetToRecNo vs ORDER BY id LIMIT 1 OFFSET n-1");
}

void BM_CursorVsSqlite_RangeCount(benchmark::State& state) {
    EngineScope scope(state.range(1) != 0);
    const int32_t rows = int32_t(state.range(0));
    const int32_t width = int32_t(rows / RangeDivisor);
    const Tables& tables = FilledTables(rows);
    auto cursor = OpenCursorTable(tables.CursorName);
    SqliteDatabase db(tables.SqliteFile);
    Statement count(db.Db, "SELECT COUNT(*) FROM t WHERE id BETWEEN ? AND ?");
    const std::vector<int32_t> starts = RandomIds(rows - width + 1, RangeOperations, 43);
    std::vector<uint8_t> low(size_t(cursor->GetRecordSize())), high(low.size());
    double varnok = 0, sqlite = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int32_t first : starts) {
            const int32_t last = first + width - 1;
            cursor->InitRecordBuffer(low.data());
            cursor->PutField(IdField, low.data(), &first);
            cursor->InitRecordBuffer(high.data());
            cursor->PutField(IdField, high.data(), &last);
            cursor->SetRange(false, low.data(), 1, high.data(), 1);
            if (cursor->GetRecordCount() != width) state.SkipWithError("varnok: wrong count");
        }
        cursor->ResetRange();
        varnok += Seconds(start);
        start = Clock::now();
        for (int32_t first : starts) {
            sqlite3_bind_int(count.Stmt, 1, first);
            sqlite3_bind_int(count.Stmt, 2, first + width - 1);
            if (!count.Step() || sqlite3_column_int(count.Stmt, 0) != width) state.SkipWithError("sqlite: wrong count");
            count.Reset();
        }
        sqlite += Seconds(start);
    }
    Report(state, varnok, RangeOperations * state.iterations(), sqlite, RangeOperations * state.iterations());
    state.SetLabel("SetRange + GetRecordCount vs COUNT(*) BETWEEN, ranges of 1% of the rows");
}

void RowsAndCaches(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"rows", "large_caches"})
        ->ArgsProduct({{100000, 1000000}, {0, 1}})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CursorVsSqlite_BulkAppend)->Apply(RowsAndCaches);
BENCHMARK(BM_CursorVsSqlite_PrimaryKeyLookup)->Apply(RowsAndCaches);
BENCHMARK(BM_CursorVsSqlite_IndexScan)->Apply(RowsAndCaches);
BENCHMARK(BM_CursorVsSqlite_RecordNumber)->Apply(RowsAndCaches);
BENCHMARK(BM_CursorVsSqlite_RangeCount)->Apply(RowsAndCaches);

}  // namespace
