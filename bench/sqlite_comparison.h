// What the benchmarks that run the same work on the table cursor and on SQLite
// share: the run's private folder, one engine and database per cache setting,
// exclusive cursors on its tables, SQLite opened with matching durability, and
// the counters that report both sides and their ratio.
//
// Durability matches: the cursor's tables are opened exclusively (no locks)
// and written when they close, with the session's ForceBufferFlush off (no
// fdatasync); SQLite runs with synchronous=OFF, journal_mode=MEMORY and
// locking_mode=EXCLUSIVE. Both work on files in the same temporary folder.
//
// Caches: the small setting leaves each side its default (the engine's data and
// index budgets of 32 and 64 KiB, SQLite's 2 MiB); the large one gives both
// sides 256 MiB, which holds every row.
//
// Every piece is inline, so that all benchmark sources share one folder and
// one database per setting.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"

namespace varnok_bench {

constexpr int32_t CacheBytes = 256 << 20;
constexpr int32_t CacheUnits = 4 << 20;
constexpr int NameSize = 20;

[[maybe_unused]] inline const bool ComparisonContextAdded = [] {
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

inline double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The Name of row `id`: NameSize - 1 characters.
inline std::string RowName(int64_t id) {
    std::string name = "part-" + std::to_string(id);
    name.resize(NameSize - 1, '*');
    return name;
}

// A private folder for the run, removed at exit.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok_bench_XXXXXX").string();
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
inline std::string EngineFolder(const std::string& os) {
    std::string path = os + "/";
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The run's folder; its files go when the program ends.
inline BenchFolder& Folder() {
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
        varnok4::TDataEngine* previous = varnok4::GetDataEngine();
        varnok4::InstallGlobalEngine(nullptr, &Engine);
        Engine.Activate(varnok4::DefaultLockFileName);
        Session = Engine.CreateSession();
        Session->SetForceBufferFlush(false);
        const std::string folder = Folder().Os + (largeCaches ? "/large" : "/default");
        std::filesystem::create_directory(folder);
        Directory = std::make_unique<varnok4::TDataDirectory>(*Session, "Bench", EngineFolder(folder));
        varnok4::InstallGlobalEngine(nullptr, previous);
    }
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    varnok4::TDataEngine Engine;
    varnok4::TDataSession* Session = nullptr;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
};

// One engine and database per cache setting, each made at first use and never
// destroyed: closing a database after the program's thread-local state has gone
// at exit would use freed memory. The operating system closes its files.
inline BenchDatabase& Database(bool largeCaches) {
    static BenchDatabase* databases[2] = {};
    BenchDatabase*& database = databases[largeCaches ? 1 : 0];
    if (database == nullptr) database = new BenchDatabase(largeCaches);
    return *database;
}

// The cache setting of the running benchmark, and its database.
inline bool LargeCaches = false;
inline BenchDatabase& Database() { return Database(LargeCaches); }

// Selects the cache setting and installs its engine for one benchmark.
class EngineScope {
public:
    explicit EngineScope(bool largeCaches) : Previous(varnok4::GetDataEngine()) {
        LargeCaches = largeCaches;
        varnok4::InstallGlobalEngine(nullptr, &Database().Engine);
    }
    ~EngineScope() { varnok4::InstallGlobalEngine(nullptr, Previous); }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

private:
    varnok4::TDataEngine* Previous;
};

// A cursor on table `name` of the running benchmark's database, opened
// exclusively.
inline std::unique_ptr<varnok4::TDataCursor> OpenCursorTable(const std::string& name) {
    auto cursor = std::make_unique<varnok4::TDataCursor>(*Database().Directory);
    cursor->SetTableName(name);
    cursor->Exclusive = true;
    cursor->OpenCursor();
    return cursor;
}

// ---------------------------------------------------------------------------
// SQLite

inline void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
    if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// A database file opened with the durability and cache of the running
// benchmark.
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

// ---------------------------------------------------------------------------
// Reporting

// Microseconds per operation of each side ("varnok_us", "sqlite_us") and their
// ratio ("ratio", varnok time over SQLite time).
inline void Report(benchmark::State& state, double varnokSeconds, int64_t varnokOps, double sqliteSeconds,
                   int64_t sqliteOps) {
    const double varnokPerOp = varnokSeconds / double(varnokOps);
    const double sqlitePerOp = sqliteSeconds / double(sqliteOps);
    state.counters["varnok_us"] = varnokPerOp * 1e6;
    state.counters["sqlite_us"] = sqlitePerOp * 1e6;
    state.counters["ratio"] = varnokPerOp / sqlitePerOp;
}

}  // namespace varnok_bench
