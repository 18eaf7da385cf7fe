// Programs sharing one table: P = 1, 2, 4, 8 programs (real processes, this
// program started again with --shared-program) work at once on one table of
// 10^5 rows, ours opened shared by every program, against SQLite in WAL mode
// with the same rows, the same cache per program and one statement per
// operation:
//
//   read      a row found by its key, its V read
//   mixed     80 % read, 10 % update, 10 % append
//   update    a random row's V raised by one
//   flushed   update with every save on the disk: our session's
//             ForceBufferFlush against SQLite's synchronous=FULL
//   contended update of a random row of the whole table: programs wait for
//             one another's records
//
// Rows are (Id integer, A integer, B integer, V integer): Id 1..n is the
// primary key, A and B have an index each, V is 0. An update changes V of a row
// of the program's own share of the keys (Id mod P), so programs never wait for
// one another's record: they share the table, its write lock and its caches
// (but for the contended workload, whose rows are anyone's).
// An append adds Id past the rows, from the program's own range.
//
// Each side's figure is all programs' operations over the time from the start
// signal to the last program's end. Each program reports what it did; at the
// end a fresh program counts the rows and sums V, which must equal the rows
// plus the appends and the updates the programs logged. Peak memory is each
// program's peak resident set (the largest of the P programs).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t Rows = 100000;
constexpr int32_t CacheBytes = 16 << 20;  // per program, each side
constexpr const char* TableName = "Shared";

constexpr int32_t IdField = 1;
constexpr int32_t AField = 2;
constexpr int32_t BField = 3;
constexpr int32_t VField = 4;

enum Workload { wlRead = 0, wlMixed = 1, wlUpdate = 2, wlFlushed = 3, wlContended = 4 };
const char* const WorkloadNames[] = {"read", "mixed", "update", "flushed", "contended"};

// Operations of one program; VARNOK_SHARED_OPS scales them (percent).
int32_t OperationsOf(Workload workload) {
    static const int64_t percent = [] {
        const char* text = std::getenv("VARNOK_SHARED_OPS");
        return text != nullptr ? std::max<int64_t>(std::atoll(text), 1) : 100;
    }();
    // Long enough that the writers' caches fill: a save that grows dearer with
    // the cache shows.
    const int32_t base[] = {100000, 40000, 40000, 1000, 40000};
    return int32_t(std::max<int64_t>(base[workload] * percent / 100, 1));
}

int32_t AOf(int32_t id) { return int32_t(int64_t(id) * 7919 % 100003); }
int32_t BOf(int32_t id) { return int32_t(int64_t(id) * 104729 % 65537); }

// An Id that program `program` of `programs` owns, at random.
int32_t OwnId(std::mt19937& random, int32_t program, int32_t programs) {
    const int32_t slots = (Rows - 1 - program) / programs + 1;
    return 1 + program + programs * int32_t(random() % uint32_t(slots));
}

// The id of a program's `k`-th append.
int32_t AppendedId(int32_t program, int32_t k) { return Rows + 1 + program + 8 * k; }

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// What one program did, as it reports it through its pipe.
struct ProgramReport {
    int64_t Operations = 0;
    int64_t Updates = 0;
    int64_t Appends = 0;
    int64_t Misses = 0;     // reads that found no row: must stay 0
    double EndSeconds = 0;  // monotonic clock when its last operation ended
    int64_t PeakKiB = 0;
    int32_t Failed = 0;
};

int64_t PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The dice of program `program`: the same on both sides.
std::mt19937 ProgramDice(int32_t program) { return std::mt19937(uint32_t(20261215 + 7919 * program)); }

// Tells the starter that the program is ready, and waits for its signal.
void AwaitStart(int readyFd, int goFd) {
    char byte = 'R';
    if (write(readyFd, &byte, 1) != 1 || read(goFd, &byte, 1) != 1) throw std::runtime_error("no start");
}

// What each operation is, decided by the workload and the program's dice.
enum Operation { opRead, opUpdate, opAppend };

Operation NextOperation(Workload workload, std::mt19937& random) {
    if (workload == wlRead) return opRead;
    if (workload != wlMixed) return opUpdate;
    const uint32_t dice = random() % 10;
    return dice < 8 ? opRead : dice == 8 ? opUpdate : opAppend;
}

// A program's operations on one side (`Read`, `Update`, `Append` of an id),
// counted in `report`: both sides make the same operations in the same order.
template <class Side>
void RunOperations(Side& side, Workload workload, int32_t program, int32_t programs, int readyFd, int goFd,
                   ProgramReport& report) {
    std::mt19937 random = ProgramDice(program);
    const int32_t operations = OperationsOf(workload);
    AwaitStart(readyFd, goFd);
    for (int32_t i = 0; i < operations; ++i) {
        switch (NextOperation(workload, random)) {
            case opRead:
                if (!side.Read(1 + int32_t(random() % uint32_t(Rows)))) ++report.Misses;
                break;
            case opUpdate:
                if (side.Update(workload == wlContended ? 1 + int32_t(random() % uint32_t(Rows))
                                                        : OwnId(random, program, programs))) {
                    ++report.Updates;
                } else {
                    ++report.Misses;
                }
                break;
            case opAppend:
                side.Append(AppendedId(program, int32_t(report.Appends)));
                ++report.Appends;
                break;
        }
        ++report.Operations;
    }
    report.EndSeconds = MonotonicSeconds();
    report.PeakKiB = PeakKiB();
}

// --- Our side ------------------------------------------------------------------

// One program's engine: the cache budget split between data and index as the
// other comparisons do, patient lock waits, flushing to disk as asked.
struct OurProgram {
    OurProgram(const std::string& folder, bool forceFlush) {
        Engine.SetMaxTableDataBufferSize(CacheBytes / 2);
        Engine.SetMaxTableDataBufferCount(UnboundCount);
        Engine.SetMaxTableIndexBufferSize(CacheBytes / 2);
        Engine.SetMaxTableIndexBufferCount(UnboundCount);
        Engine.SetTableReadLockRetryCount(60000);
        Engine.SetTableReadLockWaitTime(1);
        Engine.SetTableWriteLockRetryCount(60000);
        Engine.SetTableWriteLockWaitTime(1);
        InstallGlobalEngine(nullptr, &Engine);
        Engine.Activate(DefaultLockFileName);
        Session = Engine.CreateSession();
        Session->SetForceBufferFlush(forceFlush);
        Session->SetLockRetryCount(250);
        Session->SetLockWaitTime(2);
        Directory = std::make_unique<TDataDirectory>(*Session, "Bench", EngineFolder(folder));
        Cursor = std::make_unique<TDataCursor>(*Directory);
        Cursor->SetTableName(TableName);
        Cursor->Exclusive = false;
        Cursor->OpenCursor();
        Record.assign(size_t(Cursor->GetRecordSize()), 0);
        Search.assign(Record.size(), 0);
    }
    ~OurProgram() {
        Cursor.reset();
        Directory.reset();
        Engine.FreeSessions();
        InstallGlobalEngine(nullptr, nullptr);
    }

    bool Find(int32_t id) {
        Cursor->InitRecordBuffer(Search.data());
        Cursor->PutField(IdField, Search.data(), &id);
        return Cursor->Find(false, Search.data(), 1, false, 0, Record.data());
    }
    int32_t V() {
        int32_t v = 0;
        bool isNull = true;
        Cursor->GetField(VField, Record.data(), &v, isNull);
        return v;
    }

    TDataEngine Engine;
    TDataSession* Session = nullptr;
    std::unique_ptr<TDataDirectory> Directory;
    std::unique_ptr<TDataCursor> Cursor;
    std::vector<uint8_t> Record;
    std::vector<uint8_t> Search;
};

void FillRow(TDataCursor& cursor, uint8_t* record, int32_t id) {
    const int32_t a = AOf(id), b = BOf(id), v = 0;
    cursor.PutField(IdField, record, &id);
    cursor.PutField(AField, record, &a);
    cursor.PutField(BField, record, &b);
    cursor.PutField(VField, record, &v);
}

void MakeOurTable(const std::string& folder) {
    TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", dtInteger), Field(AField, "A", dtInteger), Field(BField, "B", dtInteger),
                         Field(VField, "V", dtInteger)};
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.Indexes[1].SetName("ByA");
    definition.Indexes[1].SetFieldNumber(0, AField);
    definition.Indexes[2].SetName("ByB");
    definition.Indexes[2].SetFieldNumber(0, BField);
    definition.IndexCount = 2;
    definition.Overwrite = true;
    TDataEngine engine;
    InstallGlobalEngine(nullptr, &engine);
    engine.Activate(DefaultLockFileName);
    TDataSession* session = engine.CreateSession();
    session->SetForceBufferFlush(false);
    {
        TDataDirectory directory(*session, "Bench", EngineFolder(folder));
        {
            TDataCursor creator(directory);
            creator.SetTableName(TableName);
            creator.Exclusive = true;
            creator.CreateTable(definition);
        }
        TDataCursor cursor(directory);
        cursor.SetTableName(TableName);
        cursor.Exclusive = true;
        cursor.OpenCursor();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        for (int32_t id = 1; id <= Rows; ++id) {
            cursor.InitRecordBuffer(record.data());
            FillRow(cursor, record.data(), id);
            cursor.AppendRecord(record.data(), false);
        }
        cursor.CloseCursor();
    }
    engine.FreeSessions();
    InstallGlobalEngine(nullptr, nullptr);
}

// One operation each on our side: a read (false when the row was missing), an
// update of V (false likewise) and an append.
struct OurOperations {
    OurProgram& Self;
    bool Read(int32_t id) {
        if (!Self.Find(id)) return false;
        benchmark::DoNotOptimize(Self.V());
        return true;
    }
    bool Update(int32_t id) {
        for (;;) {
            if (!Self.Find(id)) return false;
            try {
                if (Self.Cursor->GetCurRecord(Self.Record.data(), true) != FetchOk) {
                    throw std::runtime_error("the row to update went missing");
                }
                const int32_t v = Self.V() + 1;
                Self.Cursor->PutField(VField, Self.Record.data(), &v);
                Self.Cursor->ModifyRecord(Self.Record.data());
                return true;
            } catch (const EVARNOKEngineError& error) {
                // Another program changed the row between the read and the
                // change (only rows anyone may update meet it): the update is
                // made again on the row as it is now, as an application would.
                if (error.ErrorCode != VARNOK_KEYORRECDELETED) throw;
                Self.Cursor->CancelRecord();
            }
        }
    }
    void Append(int32_t id) {
        Self.Cursor->InitRecordBuffer(Self.Record.data());
        FillRow(*Self.Cursor, Self.Record.data(), id);
        Self.Cursor->AppendRecord(Self.Record.data());
    }
};

void RunOurs(const std::string& folder, Workload workload, int32_t program, int32_t programs, int readyFd,
             int goFd, ProgramReport& report) {
    OurProgram self(folder, workload == wlFlushed);
    OurOperations operations{self};
    RunOperations(operations, workload, program, programs, readyFd, goFd, report);
}

// Rows and the sum of V, as a fresh program reads them.
std::pair<int64_t, int64_t> CountOurs(const std::string& folder) {
    OurProgram self(folder, false);
    int64_t rows = 0, sum = 0;
    self.Cursor->SetToBegin();
    while (self.Cursor->GetNextRecord(self.Record.data()) == FetchOk) {
        ++rows;
        sum += self.V();
    }
    return {rows, sum};
}

// --- SQLite's side -------------------------------------------------------------

void MakeSqliteTable(const std::string& file) {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db);
    auto execute = [&](const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); };
    SetUpWal(db, false, CacheBytes);
    execute("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, v INTEGER)");
    execute("CREATE INDEX t_a ON t(a)");
    execute("CREATE INDEX t_b ON t(b)");
    execute("BEGIN");
    {
        Statement insert(db, "INSERT INTO t VALUES(?, ?, ?, 0)");
        for (int32_t id = 1; id <= Rows; ++id) {
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_int(insert.Stmt, 2, AOf(id));
            sqlite3_bind_int(insert.Stmt, 3, BOf(id));
            insert.Step();
            insert.Reset();
        }
    }
    execute("COMMIT");
    sqlite3_close(db);
}

// One operation each on SQLite's side, as `OurOperations`.
struct SqliteOperations {
    sqlite3* Db;
    Statement Select{Db, "SELECT v FROM t WHERE id = ?"};
    Statement UpdateRow{Db, "UPDATE t SET v = v + 1 WHERE id = ?"};
    Statement Insert{Db, "INSERT INTO t VALUES(?, ?, ?, 0)"};

    bool Read(int32_t id) {
        sqlite3_bind_int(Select.Stmt, 1, id);
        const bool found = Select.Step();
        if (found) benchmark::DoNotOptimize(sqlite3_column_int(Select.Stmt, 0));
        Select.Reset();
        return found;
    }
    bool Update(int32_t id) {
        sqlite3_bind_int(UpdateRow.Stmt, 1, id);
        UpdateRow.Step();
        UpdateRow.Reset();
        return sqlite3_changes(Db) == 1;
    }
    void Append(int32_t id) {
        sqlite3_bind_int(Insert.Stmt, 1, id);
        sqlite3_bind_int(Insert.Stmt, 2, AOf(id));
        sqlite3_bind_int(Insert.Stmt, 3, BOf(id));
        Insert.Step();
        Insert.Reset();
    }
};

void RunSqlite(const std::string& file, Workload workload, int32_t program, int32_t programs, int readyFd, int goFd,
               ProgramReport& report) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db);
    SetUpWal(db, workload == wlFlushed, CacheBytes);
    {
        SqliteOperations operations{db};
        RunOperations(operations, workload, program, programs, readyFd, goFd, report);
    }
    sqlite3_close(db);
}

std::pair<int64_t, int64_t> CountSqlite(const std::string& file) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db);
    std::pair<int64_t, int64_t> result;
    {
        Statement count(db, "SELECT count(*), total(v) FROM t");
        if (!count.Step()) throw std::runtime_error("no count");
        result = {sqlite3_column_int64(count.Stmt, 0), int64_t(sqlite3_column_double(count.Stmt, 1))};
    }
    sqlite3_close(db);
    return result;
}

// --- The programs ----------------------------------------------------------------

// The program started with --shared-program SIDE WORKLOAD PROGRAM PROGRAMS PLACE
// READY-FD GO-FD REPORT-FD: does its share and writes its report.
int RunProgram(char** argv) {
    const std::string side = argv[2];
    const Workload workload = Workload(std::atoi(argv[3]));
    const int32_t program = std::atoi(argv[4]);
    const int32_t programs = std::atoi(argv[5]);
    const std::string place = argv[6];
    const int readyFd = std::atoi(argv[7]), goFd = std::atoi(argv[8]), reportFd = std::atoi(argv[9]);
    ProgramReport report;
    try {
        if (side == "ours") {
            RunOurs(place, workload, program, programs, readyFd, goFd, report);
        } else if (side == "sqlite") {
            RunSqlite(place, workload, program, programs, readyFd, goFd, report);
        } else if (side == "count-ours" || side == "count-sqlite") {
            const auto [rows, sum] = side == "count-ours" ? CountOurs(place) : CountSqlite(place);
            report.Operations = rows;
            report.Updates = sum;
        } else if (side == "make") {
            MakeOurTable(place + "/ours");
            MakeSqliteTable(place + "/sqlite/t.sqlite");
        }
    } catch (const EVARNOKEngineError& error) {
        std::fprintf(stderr, "program %d: engine error %d: %s\n", program, int(error.ErrorCode), error.Message.c_str());
        report.Failed = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "program %d: %s\n", program, error.what());
        report.Failed = 1;
    }
    return write(reportFd, &report, sizeof report) == ssize_t(sizeof report) && report.Failed == 0 ? 0 : 1;
}

// Starts `programs` programs of `side` and answers their reports; `seconds`
// is the time from the start signal to the last one's end.
std::vector<ProgramReport> StartPrograms(const std::string& side, Workload workload, int32_t programs,
                                         const std::string& place, double& seconds) {
    std::signal(SIGPIPE, SIG_IGN);
    int ready[2], go[2], reports[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(reports) != 0) throw std::runtime_error("no pipe");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<pid_t> children;
    for (int32_t p = 0; p < programs; ++p) {
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("no fork");
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(reports[0]);
            const std::vector<std::string> args = {self, "--shared-program", side, std::to_string(int(workload)),
                                                   std::to_string(p), std::to_string(programs), place,
                                                   std::to_string(ready[1]), std::to_string(go[0]),
                                                   std::to_string(reports[1])};
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(self.c_str(), argv.data());
            _exit(127);
        }
        children.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(reports[1]);
    // Every program has opened the table before any starts working.
    char byte = 0;
    for (int32_t p = 0; p < programs; ++p) {
        if (read(ready[0], &byte, 1) != 1) break;
    }
    const double start = MonotonicSeconds();
    // Programs that count or make tables wait for no signal and may be gone.
    const std::string signal(size_t(programs), 'G');
    const ssize_t sent = write(go[1], signal.data(), signal.size());
    benchmark::DoNotOptimize(sent);
    std::vector<ProgramReport> result;
    ProgramReport report;
    while (read(reports[0], &report, sizeof report) == ssize_t(sizeof report)) result.push_back(report);
    std::string failures;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) failures += " signal " + std::to_string(WTERMSIG(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) failures += " exit " + std::to_string(WEXITSTATUS(status));
    }
    close(ready[0]);
    close(go[1]);
    close(reports[0]);
    if (!failures.empty() || int32_t(result.size()) != programs) {
        throw std::runtime_error(side + ": a program failed:" + failures);
    }
    double end = start;
    for (const ProgramReport& r : result) end = std::max(end, r.EndSeconds);
    seconds = end - start;
    return result;
}

// The tables every run copies: made once.
const std::string& Template() {
    static const std::string place = [] {
        const std::string folder = Folder().Os + "/shared_template";
        std::filesystem::create_directories(folder + "/ours");
        std::filesystem::create_directories(folder + "/sqlite");
        double ignored = 0;
        StartPrograms("make", wlRead, 1, folder, ignored);
        return folder;
    }();
    return place;
}

// One side's run; checks the table against the reports and answers ops/s and
// the largest peak.
struct SideResult {
    double OpsPerSecond = 0;
    int64_t PeakKiB = 0;
};

SideResult RunSide(bool ours, Workload workload, int32_t programs) {
    const std::string run = Folder().Os + "/shared_run";
    std::filesystem::remove_all(run);
    std::filesystem::copy(Template() + (ours ? "/ours" : "/sqlite"), run, std::filesystem::copy_options::recursive);
    const std::string place = ours ? run : run + "/t.sqlite";
    double seconds = 0;
    const std::vector<ProgramReport> reports = StartPrograms(ours ? "ours" : "sqlite", workload, programs, place, seconds);
    int64_t operations = 0, updates = 0, appends = 0, misses = 0;
    SideResult result;
    for (const ProgramReport& r : reports) {
        operations += r.Operations;
        updates += r.Updates;
        appends += r.Appends;
        misses += r.Misses;
        result.PeakKiB = std::max(result.PeakKiB, r.PeakKiB);
    }
    double ignored = 0;
    const ProgramReport count = StartPrograms(ours ? "count-ours" : "count-sqlite", workload, 1, place, ignored)[0];
    if (misses != 0 || count.Operations != Rows + appends || count.Updates != updates) {
        throw std::runtime_error(std::string(ours ? "ours" : "SQLite") + ": " + std::to_string(count.Operations) +
                                 " rows, sum " + std::to_string(count.Updates) + "; the programs logged " +
                                 std::to_string(appends) + " appends, " + std::to_string(updates) + " updates, " +
                                 std::to_string(misses) + " misses");
    }
    std::filesystem::remove_all(run);
    result.OpsPerSecond = double(operations) / seconds;
    return result;
}

void BM_SharedTable(benchmark::State& state) {
    const Workload workload = Workload(state.range(0));
    const int32_t programs = int32_t(state.range(1));
    SideResult ours, sqlite;
    try {
        for (auto _ : state) {
            ours = RunSide(true, workload, programs);
            sqlite = RunSide(false, workload, programs);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.counters["ours_ops"] = ours.OpsPerSecond;
    state.counters["sqlite_ops"] = sqlite.OpsPerSecond;
    state.counters["ratio_ops"] = ours.OpsPerSecond / sqlite.OpsPerSecond;
    state.counters["ours_peak_MiB"] = double(ours.PeakKiB) / 1024;
    state.counters["sqlite_peak_MiB"] = double(sqlite.PeakKiB) / 1024;
    SummaryRow row;
    row.Case = std::string("shared ") + WorkloadNames[workload];
    row.Rows = Rows;
    row.Memory = "16 MiB each";
    row.Temperature = "P=" + std::to_string(programs);
    // Time per operation of all programs together: the summary's ratio is
    // SQLite's operations per second over ours.
    row.VarnokMicros = 1e6 / ours.OpsPerSecond;
    row.SqliteMicros = 1e6 / sqlite.OpsPerSecond;
    row.Target = 1.0;
    row.Note = "peak " + std::to_string(ours.PeakKiB / 1024) + " / " + std::to_string(sqlite.PeakKiB / 1024) +
               " MiB; " + LoadNote();
    AddSummaryRow(row);
}

BENCHMARK(BM_SharedTable)
    ->ArgNames({"workload", "programs"})
    ->ArgsProduct({{wlRead, wlMixed, wlUpdate, wlFlushed, wlContended}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace varnok_bench {

int RunSharedProgram(char** argv) { return RunProgram(argv); }

}  // namespace varnok_bench
