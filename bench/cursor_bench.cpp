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
//   shared     find and scan on a table another program holds open, our
//              cursor opening it shared, against the same on an exclusive
//              table, and SQLite in its normal locking mode
//
// Rows are (Id integer, Name string of 20, Amount float) with Id 1..n as the
// primary key; SQLite's table is (id INTEGER PRIMARY KEY, name TEXT, amount
// REAL). Durability, the memory settings (range(1)) and the cold and warm
// passes are those of sqlite_comparison.h.
//
// Each benchmark times both sides itself and reports microseconds per operation
// of each ("varnok_us", "sqlite_us") and their ratio ("ratio", varnok time over
// SQLite time: below 1 the cursor is faster), suffixed by the pass, and adds its
// rows to the summary. The iteration time is both sides together.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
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
// The SQLite loop takes the first OffsetOperations entries of the list drawn for the cursor, so
// this must not exceed PointOperations.
constexpr int OffsetOperations = 100;
constexpr int RangeOperations = 500;
// A counted range covers this share of the rows.
constexpr int64_t RangeDivisor = 100;

// ---------------------------------------------------------------------------
// The cursor's side

constexpr int32_t IdField = 1;
constexpr int32_t NameField = 2;
constexpr int32_t AmountField = 3;

// Overwrite replaces a table of the same name, which the append benchmark relies on because it
// uses one name for every run. The exclusive creator ends with the function, so the caller can
// open the table straight away.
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

// PutField takes the address of the value: a pointer to the number, or the characters of the
// string. The amount is the same id * 0.25 that SQLite gets, so id 3 stores 0.75 on both sides.
void PutRow(TDataCursor& cursor, uint8_t* record, int32_t id) {
    // The buffer is reused from row to row and must be cleared before the fields are put.
    cursor.InitRecordBuffer(record);
    const std::string name = RowName(id);
    const double amount = id * 0.25;
    cursor.PutField(IdField, record, &id);
    cursor.PutField(NameField, record, name.c_str());
    cursor.PutField(AmountField, record, &amount);
}

// A null Id becomes 0. Ids start at 1, so such a record fails the callers' comparisons instead of
// passing for a real row.
int32_t RowId(TDataCursor& cursor, const uint8_t* record) {
    int32_t id = 0;
    bool isNull = true;
    cursor.GetField(IdField, record, &id, isNull);
    return isNull ? 0 : id;
}

// Creates, fills and closes the table: the close writes it.
void AppendCursorRows(const std::string& name, int32_t rows) {
    // Creation, opening and the final close all fall inside the caller's timing, just as file
    // creation and COMMIT do on the SQLite side.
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
    // An older file would make CREATE TABLE fail.
    std::filesystem::remove(file);
    SqliteDatabase db(file);
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL)");
    // Without an explicit transaction every INSERT would commit by itself, and the comparison
    // would measure commits instead of appends.
    db.Execute("BEGIN");
    {
        // The block ends the statement before COMMIT is executed.
        Statement insert(db.Db, "INSERT INTO t VALUES(?, ?, ?)");
        for (int32_t id = 1; id <= rows; ++id) {
            const std::string name = RowName(id);
            sqlite3_bind_int(insert.Stmt, 1, id);
            // SQLITE_TRANSIENT makes SQLite copy the text. A binding survives the reset, while the
            // string dies at the end of each turn.
            sqlite3_bind_text(insert.Stmt, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert.Stmt, 3, id * 0.25);
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("COMMIT");
}

// ---------------------------------------------------------------------------
// Both sides, filled once per row count and memory setting for the reading
// benchmarks

using Tables = ComparedTables;

// ReadingCase keeps the returned reference, so the entry behind it has to stay in place for as
// long as a case exists.
const Tables& FilledTables(int32_t rows) {
    return FilledOnce("Rows", rows, [](const Tables& tables, int32_t count) {
        AppendCursorRows(tables.CursorName, count);
        AppendSqliteRows(tables.SqliteFile, count);
    });
}

// A fixed seed gives the same list on each call, so all passes and both sides work on the same
// ids. The bounds are inclusive, so rows must be at least 1, and an id may appear more than once.
std::vector<int32_t> RandomIds(int32_t rows, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> pick(1, rows);
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int32_t& id : ids) id = pick(random);
    return ids;
}

// The keys every find pass looks up.
std::vector<int32_t> FindIds(int32_t rows) { return RandomIds(rows, PointOperations, 17); }

// What every reading benchmark starts from: its memory setting installed, its
// row count, and both sides' tables of that many rows.
struct ReadingCase {
    explicit ReadingCase(const benchmark::State& state)
        : Setting(MemoryOf(state.range(1))),
          Scope(Setting),
          Rows(int32_t(state.range(0))),
          Filled(FilledTables(Rows)) {}

    // The order of these members matters, because they are initialized as declared. Scope needs
    // Setting, and FilledTables, which may have to write the tables through the engine, needs
    // Scope and Rows to be ready. Destruction runs the other way round.
    Memory Setting;
    EngineScope Scope;
    int32_t Rows;
    const Tables& Filled;
};

// ---------------------------------------------------------------------------
// Passes: each returns its time in seconds

double CursorFindPass(benchmark::State& state, TDataCursor& cursor, const std::vector<int32_t>& ids) {
    // The buffers are allocated before the clock starts. The key and the found record are
    // separate, so the result can be checked against an Id that did not come from the key itself.
    std::vector<uint8_t> key(size_t(cursor.GetRecordSize())), found(key.size());
    const Clock::time_point start = Clock::now();
    for (int32_t id : ids) {
        cursor.InitRecordBuffer(key.data());
        cursor.PutField(IdField, key.data(), &id);
        // The Id is read from the found buffer only if Find succeeded. SkipWithError merely marks
        // the benchmark as failed; the loop runs on to its end.
        if (!cursor.Find(false, key.data(), 1, false, 0, found.data()) || RowId(cursor, found.data()) != id)
            state.SkipWithError("varnok: key not found");
    }
    return Seconds(start);
}

// All three columns are read, because Find hands over a whole record. They are read before the
// reset, which ends the validity of the row.
double SqliteFindPass(benchmark::State& state, Statement& select, const std::vector<int32_t>& ids) {
    const Clock::time_point start = Clock::now();
    for (int32_t id : ids) {
        sqlite3_bind_int(select.Stmt, 1, id);
        if (!select.Step() || sqlite3_column_int(select.Stmt, 0) != id) state.SkipWithError("sqlite: row not found");
        benchmark::DoNotOptimize(sqlite3_column_text(select.Stmt, 1));
        benchmark::DoNotOptimize(sqlite3_column_double(select.Stmt, 2));
        select.Reset();
    }
    return Seconds(start);
}

// The scan adds every Id to `sum`.
double CursorScanPass(benchmark::State& state, TDataCursor& cursor, int32_t rows, int64_t& sum) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    const Clock::time_point start = Clock::now();
    int32_t seen = 0;
    // SetToBegin places the cursor so that the first GetNextRecord delivers the first row. A
    // second pass over the same cursor therefore starts over.
    cursor.SetToBegin();
    // Any result other than FetchOk ends the loop, an error as well as the end of the table. The
    // row count checked below tells a scan that stopped early from a complete one.
    while (cursor.GetNextRecord(record.data()) == FetchOk) {
        sum += RowId(cursor, record.data());
        ++seen;
    }
    // The time is taken before the check, so the check costs nothing in the result.
    const double seconds = Seconds(start);
    if (seen != rows) state.SkipWithError("varnok: rows missing from the scan");
    return seconds;
}

// This pass counts no rows itself; the scan benchmark compares its sum with the cursor's. The
// reset is timed and leaves the statement ready for the next pass.
double SqliteScanPass(Statement& select, int64_t& sum) {
    const Clock::time_point start = Clock::now();
    while (select.Step()) {
        sum += sqlite3_column_int(select.Stmt, 0);
        benchmark::DoNotOptimize(sqlite3_column_text(select.Stmt, 1));
        benchmark::DoNotOptimize(sqlite3_column_double(select.Stmt, 2));
    }
    select.Reset();
    return Seconds(start);
}

// The passes read the columns by position (0 id, 1 name, 2 amount), so both queries must keep this
// order.
const char* const FindQuery = "SELECT id, name, amount FROM t WHERE id = ?";
// The id is SQLite's rowid here, so the order comes from walking the table itself and no sort is
// needed.
const char* const ScanQuery = "SELECT id, name, amount FROM t ORDER BY id";

// ---------------------------------------------------------------------------
// The benchmarks; range(0) is the row count, range(1) the memory setting.

void BM_CursorVsSqlite_BulkAppend(benchmark::State& state) {
    // This benchmark writes its own tables, so it sets up the memory and the scope directly
    // instead of taking a ReadingCase, which would fill the reading tables first.
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const int32_t rows = int32_t(state.range(0));
    const std::string sqliteFile = DatabaseFolder(memory) + "/append.sqlite";
    Pass pass;
    for (auto _ : state) {
        // One clock variable serves both sides in turn and must be restarted before each.
        Clock::time_point start = Clock::now();
        AppendCursorRows("Append", rows);
        pass.VarnokSeconds += Seconds(start);
        start = Clock::now();
        AppendSqliteRows(sqliteFile, rows);
        pass.SqliteSeconds += Seconds(start);
        // The operations are rows, so the reported time is the whole append, with creation and
        // close, divided by the row count.
        pass.VarnokOps += rows;
        pass.SqliteOps += rows;
    }
    Report(state, CaseRow("append", rows, memory, "one pass", 1.0, "stretch 0.67"), pass);
    state.SetLabel("AppendRecord + close vs INSERT in one transaction (per row)");
}

// Both sides are opened afresh in each iteration, and the first pass over them is the cold one.
// The warm pass repeats the same ids on the same open handles, so what differs is what the first
// pass left in the caches.
void BM_CursorVsSqlite_PrimaryKeyLookup(benchmark::State& state) {
    const ReadingCase setup(state);
    const std::vector<int32_t> ids = FindIds(setup.Rows);
    Pass cold, warm;
    for (auto _ : state) {
        auto cursor = OpenCursorTable(setup.Filled.CursorName);
        SqliteDatabase db(setup.Filled.SqliteFile);
        Statement select(db.Db, FindQuery);
        // The order in this list decides which pass counts as cold; swapping the two would
        // exchange their meaning.
        for (Pass* pass : {&cold, &warm}) {
            pass->VarnokSeconds += CursorFindPass(state, *cursor, ids);
            pass->SqliteSeconds += SqliteFindPass(state, select, ids);
            pass->VarnokOps += PointOperations;
            pass->SqliteOps += PointOperations;
        }
    }
    Report(state, CaseRow("find", setup.Rows, setup.Setting, "cold", 1.6, "see note"), cold, "_cold");
    Report(state, CaseRow("find", setup.Rows, setup.Setting, "warm", 1.0), warm, "_warm");
    state.SetLabel("Find vs SELECT ... WHERE id = ?");
}

// It has the same cold and warm structure as the lookups, but an operation is one row. The two
// sums of Ids prove that both sides delivered the same keys: for 100000 rows each must be
// 5000050000, which needs 64 bits.
void BM_CursorVsSqlite_IndexScan(benchmark::State& state) {
    const ReadingCase setup(state);
    const Memory memory = setup.Setting;
    const int32_t rows = setup.Rows;
    const Tables& tables = setup.Filled;
    Pass cold, warm;
    for (auto _ : state) {
        auto cursor = OpenCursorTable(tables.CursorName);
        SqliteDatabase db(tables.SqliteFile);
        Statement select(db.Db, ScanQuery);
        for (Pass* pass : {&cold, &warm}) {
            // The passes add to the sums, so they start from zero for each pair of scans.
            int64_t sum = 0, sqliteSum = 0;
            pass->VarnokSeconds += CursorScanPass(state, *cursor, rows, sum);
            pass->SqliteSeconds += SqliteScanPass(select, sqliteSum);
            if (sum != sqliteSum) state.SkipWithError("scans differ");
            pass->VarnokOps += rows;
            pass->SqliteOps += rows;
        }
    }
    Report(state, CaseRow("scan", rows, memory, "cold", 1.0), cold, "_cold");
    Report(state, CaseRow("scan", rows, memory, "warm", 1.0), warm, "_warm");
    state.SetLabel("SetToBegin + GetNextRecord vs SELECT ... ORDER BY id (per row)");
}

// The jumps and counts run twice; the second pass is timed.
void BM_CursorVsSqlite_RecordNumber(benchmark::State& state) {
    // The handles are opened once, outside the loop. Round 0 does all the work untimed to warm
    // both sides, and only round 1 is added to the result.
    const ReadingCase setup(state);
    const Memory memory = setup.Setting;
    const int32_t rows = setup.Rows;
    const Tables& tables = setup.Filled;
    auto cursor = OpenCursorTable(tables.CursorName);
    SqliteDatabase db(tables.SqliteFile);
    // The Ids run from 1 without gaps, so record n has Id n and is reached by skipping n - 1 rows:
    // n = 1 binds OFFSET 0. This also lets both sides check the row they landed on.
    Statement select(db.Db, "SELECT id, name, amount FROM t ORDER BY id LIMIT 1 OFFSET ?");
    const std::vector<int32_t> numbers = RandomIds(rows, PointOperations, 29);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    Pass warm;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            Clock::time_point start = Clock::now();
            for (int32_t n : numbers) {
                cursor->SetToRecNo(n);
                if (cursor->GetCurRecord(record.data()) != FetchOk || RowId(*cursor, record.data()) != n)
                    state.SkipWithError("varnok: wrong record");
            }
            if (round == 1) warm.VarnokSeconds += Seconds(start);
            start = Clock::now();
            // The sides do different amounts of work, 2000 jumps against 100, so each keeps its
            // own operation count and the comparison is made per operation.
            for (int i = 0; i < OffsetOperations; ++i) {
                const int32_t n = numbers[size_t(i)];
                sqlite3_bind_int(select.Stmt, 1, n - 1);
                if (!select.Step() || sqlite3_column_int(select.Stmt, 0) != n) state.SkipWithError("sqlite: wrong row");
                benchmark::DoNotOptimize(sqlite3_column_text(select.Stmt, 1));
                select.Reset();
            }
            if (round == 1) warm.SqliteSeconds += Seconds(start);
        }
        warm.VarnokOps += PointOperations;
        warm.SqliteOps += OffsetOperations;
    }
    Report(state, CaseRow("recno", rows, memory, "warm", 0.005), warm);
    state.SetLabel("SetToRecNo vs ORDER BY id LIMIT 1 OFFSET n-1");
}

void BM_CursorVsSqlite_RangeCount(benchmark::State& state) {
    const ReadingCase setup(state);
    const Memory memory = setup.Setting;
    const int32_t rows = setup.Rows;
    const Tables& tables = setup.Filled;
    // The width is 1000 rows for 100000 and 10000 for 1000000. Fewer than 100 rows would give a
    // width of 0 and empty ranges.
    const int32_t width = int32_t(rows / RangeDivisor);
    auto cursor = OpenCursorTable(tables.CursorName);
    SqliteDatabase db(tables.SqliteFile);
    Statement count(db.Db, "SELECT COUNT(*) FROM t WHERE id BETWEEN ? AND ?");
    // The upper bound keeps every range inside the table. With 100000 rows and a width of 1000 the
    // last possible start is 99001, whose range ends at 100000, so each count must be exactly the
    // width.
    const std::vector<int32_t> starts = RandomIds(rows - width + 1, RangeOperations, 43);
    std::vector<uint8_t> low(size_t(cursor->GetRecordSize())), high(low.size());
    Pass warm;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            Clock::time_point start = Clock::now();
            for (int32_t first : starts) {
                // Both ends are inclusive, hence the - 1.
                const int32_t last = first + width - 1;
                cursor->InitRecordBuffer(low.data());
                cursor->PutField(IdField, low.data(), &first);
                cursor->InitRecordBuffer(high.data());
                cursor->PutField(IdField, high.data(), &last);
                // Each call sets the next range directly over the previous one; only the last is
                // removed, after the loop and still within the timed part.
                cursor->SetRange(false, low.data(), 1, high.data(), 1);
                if (cursor->GetRecordCount() != width) state.SkipWithError("varnok: wrong count");
            }
            cursor->ResetRange();
            if (round == 1) warm.VarnokSeconds += Seconds(start);
            start = Clock::now();
            for (int32_t first : starts) {
                sqlite3_bind_int(count.Stmt, 1, first);
                sqlite3_bind_int(count.Stmt, 2, first + width - 1);
                if (!count.Step() || sqlite3_column_int(count.Stmt, 0) != width)
                    state.SkipWithError("sqlite: wrong count");
                count.Reset();
            }
            if (round == 1) warm.SqliteSeconds += Seconds(start);
        }
        warm.VarnokOps += RangeOperations;
        warm.SqliteOps += RangeOperations;
    }
    Report(state, CaseRow("range", rows, memory, "warm", 0.08), warm);
    state.SetLabel("SetRange + GetRecordCount vs COUNT(*) BETWEEN, ranges of 1% of the rows");
}

// Another program that holds table `table` of `folder` open, shared, from the
// moment it is made until it is destroyed: this program itself, started with
// --hold-table (bench_main.cpp).
class TableHolder {
public:
    // Two pipes link the processes. The child sends 'R' once it has the table open, and the
    // constructor waits for that. The other pipe carries no data: closing its write end is the
    // signal to stop.
    TableHolder(const std::string& folder, const std::string& table) {
        int toChild[2], fromChild[2];
        // O_CLOEXEC closes the inherited descriptors when the child starts the program, while the
        // copies made by dup2 stay open. Otherwise the child would itself hold the write end of
        // its input and would never see it close.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the holder");
        // The path is worked out before the fork, so the child has little left to do before it
        // runs the program.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        Child = fork();
        if (Child < 0) throw std::runtime_error("no holder process");
        if (Child == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execl(self.c_str(), self.c_str(), "--hold-table", folder.c_str(), table.c_str(), nullptr);
            // This is reached only if execl fails. _exit leaves without running the exit handlers
            // or flushing the output buffers copied from the parent, and the parent then reads an
            // end of file instead of 'R'.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept the write end of fromChild, the read
        // below would wait forever for a child that ended without answering.
        close(toChild[0]);
        close(fromChild[1]);
        Stop = toChild[1];
        char ready = 0;
        const bool opened = read(fromChild[0], &ready, 1) == 1 && ready == 'R';
        close(fromChild[0]);
        if (!opened) {
            // A constructor that throws gets no destructor call, so the pipe and the process are
            // dealt with here.
            Finish();
            throw std::runtime_error("the holder could not open the table");
        }
    }
    ~TableHolder() { Finish(); }
    // A copy would close the same descriptor and wait for the same process a second time.
    TableHolder(const TableHolder&) = delete;
    TableHolder& operator=(const TableHolder&) = delete;

private:
    // The pipe is closed before the wait; in the other order the parent would wait for a child
    // that has not been told to stop. Once waitpid returns the process has ended and no longer
    // holds the table. Setting both members to -1 makes a second call do nothing.
    void Finish() {
        if (Stop >= 0) close(Stop);
        Stop = -1;
        int status = 0;
        if (Child > 0) waitpid(Child, &status, 0);
        Child = -1;
    }

    // In both members -1 means there is nothing to end, which is also the state before the
    // constructor has filled them.
    pid_t Child = -1;
    int Stop = -1;
};

// Find and scan, each cold and warm, on our cursor opened exclusively or shared.
struct ReadPasses {
    // Each value is the time in seconds of a whole pass; the division by operations comes in the
    // report.
    double FindCold = 0, FindWarm = 0, ScanCold = 0, ScanWarm = 0;
};

ReadPasses CursorReadPasses(benchmark::State& state, const Tables& tables, int32_t rows,
                            const std::vector<int32_t>& ids, bool shared) {
    ReadPasses passes;
    // The scan pass wants a sum to add to, but here only its own check of the row count is used.
    int64_t sum = 0;
    auto cursor = OpenCursorTable(tables.CursorName, shared);
    passes.FindCold = CursorFindPass(state, *cursor, ids);
    passes.FindWarm = CursorFindPass(state, *cursor, ids);
    // The first cursor is closed before the second one opens, so the cold scan starts on a newly
    // opened table and an exclusive open does not meet the cursor before it.
    cursor.reset();
    cursor = OpenCursorTable(tables.CursorName, shared);
    passes.ScanCold = CursorScanPass(state, *cursor, rows, sum);
    passes.ScanWarm = CursorScanPass(state, *cursor, rows, sum);
    return passes;
}

// The exclusive passes come first, while nobody else has the table. The holder then lives just for
// the shared passes, and its destructor waits for the process to end, so a further iteration could
// open the table exclusively again.
void BM_CursorVsSqlite_SharedTable(benchmark::State& state) {
    const ReadingCase setup(state);
    const std::vector<int32_t> ids = FindIds(setup.Rows);
    ReadPasses exclusive, shared, sqlite;
    for (auto _ : state) {
        exclusive = CursorReadPasses(state, setup.Filled, setup.Rows, ids, false);
        {
            // When this constructor returns, the other program already has the table open, so even
            // the cold pass runs against a table in use.
            TableHolder holder(DatabaseFolder(setup.Setting), setup.Filled.CursorName);
            shared = CursorReadPasses(state, setup.Filled, setup.Rows, ids, true);
        }
        int64_t sum = 0;
        auto db = std::make_unique<SqliteDatabase>(setup.Filled.SqliteFile, true);
        {
            // The block ends the statement before the connection under it is closed.
            Statement select(db->Db, FindQuery);
            sqlite.FindCold = SqliteFindPass(state, select, ids);
            sqlite.FindWarm = SqliteFindPass(state, select, ids);
        }
        db.reset();
        // The database is reopened between find and scan, as the cursor is, so that the cold scan
        // starts alike on both sides.
        db = std::make_unique<SqliteDatabase>(setup.Filled.SqliteFile, true);
        Statement scan(db->Db, ScanQuery);
        sqlite.ScanCold = SqliteScanPass(scan, sum);
        sqlite.ScanWarm = SqliteScanPass(scan, sum);
    }
    // It turns one pair of passes into a summary row and counters, with the exclusive time as an
    // extra yardstick for ours.
    const auto report = [&](const char* name, const char* temperature, double ours, double exclusiveOurs,
                            double theirs, int64_t ops) {
        // The first letter of the name picks the counter, so a find case must start with 'f' and
        // no other case may: "find shared" with "cold" gives "_shared_find_cold".
        const std::string counter = std::string("_shared_") + (name[0] == 'f' ? "find" : "scan") + "_" + temperature;
        // Cutting the text keeps the note short: a ratio of 1.234567 shows as 1.23, and 0.004 s
        // over 2000 lookups shows as 2.000 us. The digits are cut, not rounded.
        const std::string note = "shared/exclusive " + std::to_string(ours / exclusiveOurs).substr(0, 4) +
                                 " (exclusive " + std::to_string(exclusiveOurs / double(ops) * 1e6).substr(0, 5) +
                                 " us)";
        Report(state, CaseRow(name, setup.Rows, setup.Setting, temperature, std::nullopt, note),
               Pass{ours, ops, theirs, ops}, counter);
        // The counter ends up as, for example, "over_exclusive_shared_find_cold"; above 1, sharing
        // made the pass slower.
        state.counters["over_exclusive" + counter] = ours / exclusiveOurs;
    };
    // Finds are divided by the number of lookups, scans by the number of rows.
    report("find shared", "cold", shared.FindCold, exclusive.FindCold, sqlite.FindCold, PointOperations);
    report("find shared", "warm", shared.FindWarm, exclusive.FindWarm, sqlite.FindWarm, PointOperations);
    report("scan shared", "cold", shared.ScanCold, exclusive.ScanCold, sqlite.ScanCold, setup.Rows);
    report("scan shared", "warm", shared.ScanWarm, exclusive.ScanWarm, sqlite.ScanWarm, setup.Rows);
    state.SetLabel("Find and scan on a table another program holds open, against exclusive; SQLite normal locking");
}

// The two row counts and three memory settings make six runs per benchmark. One iteration is
// enough because each body repeats its operations itself.
void RowsAndMemory(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"rows", "memory"})
        ->ArgsProduct({{100000, 1000000}, {0, 1, 2}})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CursorVsSqlite_BulkAppend)->Apply(RowsAndMemory);
BENCHMARK(BM_CursorVsSqlite_PrimaryKeyLookup)->Apply(RowsAndMemory);
BENCHMARK(BM_CursorVsSqlite_IndexScan)->Apply(RowsAndMemory);
BENCHMARK(BM_CursorVsSqlite_RecordNumber)->Apply(RowsAndMemory);
BENCHMARK(BM_CursorVsSqlite_RangeCount)->Apply(RowsAndMemory);
// The shared case runs at the larger row count alone, so it lists its arguments here instead of
// using RowsAndMemory.
BENCHMARK(BM_CursorVsSqlite_SharedTable)
    ->ArgNames({"rows", "memory"})
    ->ArgsProduct({{1000000}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
