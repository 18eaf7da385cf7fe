// What the benchmarks that run the same work on the table cursor and on SQLite
// share: the run's private folder, one engine and database per memory setting,
// exclusive cursors on its tables, SQLite opened with matching durability, the
// counters that report both sides and their ratio, and the summary table that
// the run prints at its end.
//
// Durability matches: the cursor's tables are opened exclusively (no locks)
// and written when they close, with the session's ForceBufferFlush off (no
// fdatasync); SQLite runs with synchronous=OFF, journal_mode=MEMORY and
// locking_mode=EXCLUSIVE. Both work on files in the same temporary folder.
//
// Memory (the benchmark argument "memory"): 0 and 1 give both sides the same
// cache memory, 2 MiB and 256 MiB: the engine's data and index budgets take
// half each (the engine counts each buffer's object as well as its bytes), its
// count limits are raised so that the bytes bind, and SQLite's page cache is
// the whole amount. 2 leaves each side its defaults (the engine's data and
// index budgets of 32 and 64 KiB, SQLite's 2000 KiB).
//
// Time: each side's passes are timed in this thread's processor time (user and
// system), not elapsed time: see ThreadCpuClock.
//
// Cold and warm: a cold pass follows closing and reopening both sides' files
// (the operating system's page cache stays as it was); a warm pass repeats the
// pass just made, so each side's cache holds what that pass left in it.
//
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

namespace varnok_bench {

constexpr int NameSize = 20;

// Integer parameters in the record form the SQL statement handle takes, kept
// between executions so that a case times the statement alone.
class IntegerParameters {
public:
    void Set(const std::vector<int32_t>& values) {
        if (Fields.size() != values.size()) {
            Fields.clear();
            for (size_t i = 0; i < values.size(); ++i) {
                Fields.push_back(Field(int32_t(i + 1), "P", varnok4::dtInteger));
                varnok4::SetFieldPhysicalSize(Fields.back());
                Fields.back().SetNullOffset(uint16_t(i * 5));
            }
            Pointers.clear();
            for (const varnok4::TFieldDescriptor& field : Fields) Pointers.push_back(&field);
            Record.assign(values.size() * 5, 0);
        }
        for (size_t i = 0; i < values.size(); ++i) {
            Record[i * 5] = 1;
            std::memcpy(&Record[i * 5 + 1], &values[i], 4);
        }
    }

    std::vector<varnok4::TFieldDescriptor> Fields;
    std::vector<const varnok4::TFieldDescriptor*> Pointers;
    std::vector<uint8_t> Record;
};

// The memory settings, in the order of the argument's values.
enum class Memory { Equal2MiB = 0, Equal256MiB = 1, Defaults = 2 };
constexpr int MemorySettings = 3;

inline Memory MemoryOf(int64_t argument) { return Memory(argument); }

inline bool EqualMemory(Memory memory) { return memory != Memory::Defaults; }

// The cache memory of each side under an equal setting.
inline int32_t EqualBytes(Memory memory) { return memory == Memory::Equal2MiB ? 2 << 20 : 256 << 20; }

inline std::string MemoryName(Memory memory) {
    switch (memory) {
        case Memory::Equal2MiB: return "2 MiB";
        case Memory::Equal256MiB: return "256 MiB";
        default: return "defaults";
    }
}

// A count limit no budget here reaches: the byte budgets decide.
constexpr int32_t UnboundCount = 64 << 20;

[[maybe_unused]] inline const bool ComparisonContextAdded = [] {
    benchmark::AddCustomContext(
        "cursor vs SQLite durability",
        "varnok: exclusive table, no locks, written at close, ForceBufferFlush off; "
        "SQLite: synchronous=OFF, journal_mode=MEMORY, locking_mode=EXCLUSIVE");
    benchmark::AddCustomContext("cursor vs SQLite memory",
                                "memory:0 2 MiB each side (varnok 1 MiB data + 1 MiB index budgets), "
                                "memory:1 256 MiB each side (128 + 128 MiB), "
                                "memory:2 each side's default (varnok 32/64 KiB data/index, SQLite 2000 KiB)");
    benchmark::AddCustomContext("cursor vs SQLite ratio", "varnok time / SQLite time (below 1: varnok faster)");
    return true;
}();

// The running thread's processor time, user and system. Other programs build
// and run on the same machine, so elapsed time would count their turns on the
// processors too; with the operating system's page cache warm neither side
// waits for a disk, and its reads and writes are system time of this thread.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;

    static time_point now() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return time_point(duration(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec));
    }
};

using Clock = ThreadCpuClock;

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

// The folder of one memory setting's database.
inline std::string DatabaseFolder(Memory memory) {
    return Folder().Os + "/memory" + std::to_string(int(memory));
}

// The engine, a session and a database on `folder`, with the cache budgets of
// `memory`. The engine is installed as the process's only while it is made.
class BenchDatabase {
public:
    BenchDatabase(Memory memory, const std::string& folder) {
        if (EqualMemory(memory)) {
            const int32_t half = EqualBytes(memory) / 2;
            Engine.SetMaxTableDataBufferSize(half);
            Engine.SetMaxTableDataBufferCount(UnboundCount);
            Engine.SetMaxTableIndexBufferSize(half);
            Engine.SetMaxTableIndexBufferCount(UnboundCount);
        }
        EngineInstalled installed(&Engine);
        Engine.Activate(varnok4::DefaultLockFileName);
        Session = Engine.CreateSession();
        Session->SetForceBufferFlush(false);
        std::filesystem::create_directories(folder);
        Directory = std::make_unique<varnok4::TDataDirectory>(*Session, "Bench", EngineFolder(folder));
    }
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    varnok4::TDataEngine Engine;
    varnok4::TDataSession* Session = nullptr;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
};

// One engine and database per memory setting, each made at first use and never
// destroyed: closing a database after the program's thread-local state has gone
// at exit would use freed memory. The operating system closes its files.
inline BenchDatabase& Database(Memory memory) {
    static BenchDatabase* databases[MemorySettings] = {};
    BenchDatabase*& database = databases[int(memory)];
    if (database == nullptr) database = new BenchDatabase(memory, DatabaseFolder(memory));
    return *database;
}

// The memory setting of the running benchmark, and its database.
inline Memory CurrentMemory = Memory::Defaults;
inline BenchDatabase& Database() { return Database(CurrentMemory); }

// Selects the memory setting and installs its engine for one benchmark.
class EngineScope {
public:
    explicit EngineScope(Memory memory) : Installed((CurrentMemory = memory, &Database().Engine)) {}

private:
    EngineInstalled Installed;
};

// A cursor on table `name` of the running benchmark's database, opened
// exclusively unless `shared`.
inline std::unique_ptr<varnok4::TDataCursor> OpenCursorTable(const std::string& name, bool shared = false) {
    auto cursor = std::make_unique<varnok4::TDataCursor>(*Database().Directory);
    cursor->SetTableName(name);
    cursor->Exclusive = !shared;
    cursor->OpenCursor();
    return cursor;
}

// Makes table `name` anew from `definition` in the running benchmark's
// database and appends `rows` records, record `id` (1 to `rows`) filled by
// `fill` (cursor, record bytes, id) from an initialised buffer.
template <class Fill>
void MakeCursorTable(const std::string& name, varnok4::TTableDefinition definition, int32_t rows,
                     Fill&& fill) {
    {
        varnok4::TDataCursor creator(*Database().Directory);
        creator.SetTableName(name);
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }
    auto cursor = OpenCursorTable(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        cursor->InitRecordBuffer(record.data());
        fill(*cursor, record.data(), id);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

// The tables of one kind, `rows` rows, on both sides under the running
// benchmark's memory setting: our table kind + rows, SQLite's file of the
// same name in lower case. `fill` makes both the first time they are asked
// for; later benchmarks of that setting read them as they are.
struct ComparedTables {
    std::string CursorName;
    std::string SqliteFile;
};

inline const ComparedTables& FilledOnce(const std::string& kind, int32_t rows,
                                        const std::function<void(const ComparedTables&, int32_t)>& fill) {
    static std::map<std::tuple<Memory, std::string, int32_t>, ComparedTables> filled;
    const auto key = std::make_tuple(CurrentMemory, kind, rows);
    auto found = filled.find(key);
    if (found != filled.end()) return found->second;
    std::string file = kind + std::to_string(rows);
    for (char& c : file) c = char(std::tolower(static_cast<unsigned char>(c)));
    const ComparedTables tables{kind + std::to_string(rows), DatabaseFolder(CurrentMemory) + "/" + file + ".sqlite"};
    fill(tables, rows);
    return filled.emplace(key, tables).first->second;
}

// ---------------------------------------------------------------------------
// SQLite

inline void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
    if (rc != expected) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// A database file opened with the durability and cache of the running
// benchmark; `shared` leaves the normal locking mode, in which every statement
// takes the file's shared lock and checks the file's change counter.
class SqliteDatabase {
public:
    explicit SqliteDatabase(const std::string& file, bool shared = false) {
        Check(sqlite3_open(file.c_str(), &Db), Db);
        Execute("PRAGMA synchronous=OFF");
        Execute("PRAGMA journal_mode=MEMORY");
        if (!shared) Execute("PRAGMA locking_mode=EXCLUSIVE");
        if (EqualMemory(CurrentMemory))
            Execute("PRAGMA cache_size=-" + std::to_string(EqualBytes(CurrentMemory) / 1024));
    }
    ~SqliteDatabase() { sqlite3_close(Db); }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void Execute(const std::string& sql) { Check(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), Db); }

    sqlite3* Db = nullptr;
};

// SQLite as several programs share a database file: the write-ahead log,
// synchronous=NORMAL (FULL with `syncFull`: every commit reaches the disk), a
// busy timeout long enough that no program gives up while the others write,
// and a page cache of `cacheBytes`.
inline void SetUpWal(sqlite3* db, bool syncFull, int32_t cacheBytes) {
    auto execute = [&](const std::string& sql) { Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db); };
    Check(sqlite3_busy_timeout(db, 60000), db);
    execute("PRAGMA journal_mode=WAL");
    execute(syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    execute("PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024));
}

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

// The time of one pass on each side, in seconds, and the operations it made.
struct Pass {
    double VarnokSeconds = 0;
    int64_t VarnokOps = 0;
    double SqliteSeconds = 0;
    int64_t SqliteOps = 0;

    double VarnokMicros() const { return VarnokSeconds / double(VarnokOps) * 1e6; }
    double SqliteMicros() const { return SqliteSeconds / double(SqliteOps) * 1e6; }
    double Ratio() const { return VarnokMicros() / SqliteMicros(); }
};

// The counters of one pass ("varnok_us", "sqlite_us", "ratio", each with
// `suffix`), and its row in the summary table.
inline void Report(benchmark::State& state, const SummaryRow& row, const Pass& pass, const std::string& suffix = "") {
    state.counters["varnok_us" + suffix] = pass.VarnokMicros();
    state.counters["sqlite_us" + suffix] = pass.SqliteMicros();
    state.counters["ratio" + suffix] = pass.Ratio();
    SummaryRow filled = row;
    filled.VarnokMicros = pass.VarnokMicros();
    filled.SqliteMicros = pass.SqliteMicros();
    AddSummaryRow(filled);
}

// The summary row of a case at `rows` rows under `memory`; `target` is the
// issue's bound on the ratio, applied at 10^6 rows under equal memory.
inline SummaryRow CaseRow(const std::string& name, int64_t rows, Memory memory, const char* temperature,
                          std::optional<double> target = std::nullopt, const std::string& note = "") {
    SummaryRow row;
    row.Case = name;
    row.Rows = rows;
    row.Memory = MemoryName(memory);
    row.Temperature = temperature;
    if (rows == 1000000 && EqualMemory(memory)) row.Target = target;
    row.Note = note;
    return row;
}

}  // namespace varnok_bench
