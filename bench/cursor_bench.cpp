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
// REAL). Durability matches: the cursor's table is opened exclusively (no
// locks) and written when it closes, with the session's ForceBufferFlush off (no
// fdatasync); SQLite runs with synchronous=OFF, journal_mode=MEMORY and
// locking_mode=EXCLUSIVE. Both work on files in the same temporary folder.
// Caches: range(1) 0 leaves each side its default (the engine's data and index
// budgets of 32 and 64 KiB, SQLite's 2 MiB); 1 gives both sides 256 MiB, which
// holds every row.
//
// Each benchmark times both sides itself and reports microseconds per operation
// of each ("varnok_us", "sqlite_us") and their ratio ("ratio", varnok time over
// SQLite time: below 1 the cursor is faster). The iteration time is both sides
// together.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/data_directory.h"
#include "gen4/engine/data_engine.h"
#include "gen4/engine/engine_exception.h"
#include "gen4/engine/session.h"

using namespace varnok4;

namespace {

constexpr int32_t CacheBytes = 256 << 20;
constexpr int32_t CacheUnits = 4 << 20;
constexpr int NameSize = 20;
// Lookups, jumps and range counts per measurement; SQLite's OFFSET walks the
// rows it skips, so it gets fewer jumps.
constexpr int PointOperations = 2000;
constexpr int OffsetOperations = 100;
constexpr int RangeOperations = 500;
// A counted range covers this share of the rows.
constexpr int64_t RangeDivisor = 100;

[[maybe_unused]] const bool ContextAdded = [] {
    benchmark::AddCustomContext(
        "cursor vs SQLite durability",
        "varnok: exclusive table, no locks, written at close, ForceBufferFlush off; "
        "SQLite: synchronous=OFF, journal_mode=MEMORY, locking_mode=EXCLUSIVE");
    benchmark::AddCustomContext("cursor vs SQLite caches",
                                "large_caches:0 each side's default (engine 32/64 KiB data/index, SQLite 2 MiB); "
                                "large_caches:1 256 MiB on both sides");
    benchmark::AddCustomContext("cursor vs SQLite ratio", "varnok time / SQLite time (below 1: varnok faster)");
    return true;
}();

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string RowName(int64_t id) {
    std::string name = "part-" + std::to_string(id);
    name.resize(NameSize - 1, '*');
    return name;
}

// A private folder for the run, removed at exit.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok_cursor_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
        Os = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(Os, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    std::string Os;
};

// The engine's form of a folder: backslashes, one at the end.
std::string EngineFolder(const std::string& os) {
    std::string path = os + "/";
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The run's folder; its files go when the program ends.
BenchFolder& Folder() {
    static BenchFolder folder;
    return folder;
}

// The engine, a session and a database on the folder, made once. Every
// benchmark installs this engine as the process's while it runs, since other
// benchmarks install their own.
class BenchDatabase {
public:
    explicit BenchDatabase(bool largeCaches) {
        if (largeCaches) {
            Engine.SetMaxTableDataBufferSize(CacheBytes);
            Engine.SetMaxTableDataBufferCount(CacheUnits);
            Engine.SetMaxTableIndexBufferSize(CacheBytes);
            Engine.SetMaxTableIndexBufferCount(CacheUnits);
        }
        TDataEngine* previous = GetDataEngine();
        InstallGlobalEngine(nullptr, &Engine);
        Engine.Activate(DefaultLockFileName);
        Session = Engine.CreateSession();
        Session->SetForceBufferFlush(false);
        const std::string folder = Folder().Os + (largeCaches ? "/large" : "/default");
        std::filesystem::create_directory(folder);
        Directory = std::make_unique<TDataDirectory>(*Session, "Bench", EngineFolder(folder));
        InstallGlobalEngine(nullptr, previous);
    }
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    TDataEngine Engine;
    TDataSession* Session = nullptr;
    std::unique_ptr<TDataDirectory> Directory;
};

// One engine and database per cache setting, each made at first use and never
// destroyed: closing a database after the program's thread-local state has gone
// at exit would use freed memory. The operating system closes its files.
BenchDatabase& Database(bool largeCaches) {
    static BenchDatabase* databases[2] = {};
    BenchDatabase*& database = databases[largeCaches ? 1 : 0];
    if (database == nullptr) database = new BenchDatabase(largeCaches);
    return *database;
}

// The cache setting of the running benchmark, and its database.
bool LargeCaches = false;
BenchDatabase& Database() { return Database(LargeCaches); }

class EngineScope {
public:
    explicit EngineScope(const benchmark::State& state) : Previous(GetDataEngine()) {
        LargeCaches = state.range(1) != 0;
        InstallGlobalEngine(nullptr, &Database().Engine);
    }
    ~EngineScope() { InstallGlobalEngine(nullptr, Previous); }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

private:
    TDataEngine* Previous;
};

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

std::unique_ptr<TDataCursor> OpenCursorTable(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(*Database().Directory);
    cursor->SetTableName(name);
    cursor->Exclusive = true;
    cursor->OpenCursor();
    return cursor;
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

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
    if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

class SqliteDatabase {
public:
    explicit SqliteDatabase(const std::string& file) {
        Check(sqlite3_open(file.c_str(), &Db), Db);
        Execute("PRAGMA synchronous=OFF");
        Execute("PRAGMA journal_mode=MEMORY");
        Execute("PRAGMA locking_mode=EXCLUSIVE");
        if (LargeCaches) Execute("PRAGMA cache_size=-" + std::to_string(CacheBytes / 1024));
    }
    ~SqliteDatabase() { sqlite3_close(Db); }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void Execute(const std::string& sql) { Check(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), Db); }

    sqlite3* Db = nullptr;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : Db(db) { Check(sqlite3_prepare_v2(db, sql, -1, &Stmt, nullptr), db); }
    ~Statement() { sqlite3_finalize(Stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Step() {
        const int rc = sqlite3_step(Stmt);
        if (rc == SQLITE_ROW) return true;
        Check(rc, Db, SQLITE_DONE);
        return false;
    }
    void Reset() { sqlite3_reset(Stmt); }

    sqlite3* Db;
    sqlite3_stmt* Stmt = nullptr;
};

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

void Report(benchmark::State& state, double varnokSeconds, int64_t varnokOps, double sqliteSeconds,
            int64_t sqliteOps) {
    const double varnokPerOp = varnokSeconds / double(varnokOps);
    const double sqlitePerOp = sqliteSeconds / double(sqliteOps);
    state.counters["varnok_us"] = varnokPerOp * 1e6;
    state.counters["sqlite_us"] = sqlitePerOp * 1e6;
    state.counters["ratio"] = varnokPerOp / sqlitePerOp;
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
    EngineScope scope(state);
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
    EngineScope scope(state);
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
    EngineScope scope(state);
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
    EngineScope scope(state);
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
    EngineScope scope(state);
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
