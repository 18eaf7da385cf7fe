// What a commit costs, with the commit journal and without it, against SQLite
// in rollback-journal mode (journal_mode=DELETE) in the same run:
//
//   one-row commits   10^4 transactions of one appended row each
//   large commit      one transaction of 10^5 appended rows
//
// each with the session's ForceBufferFlush off and on (every commit written
// through to the disk; SQLite: synchronous=OFF against FULL). Our table is
// shared (the commits take their locks), its transaction names it; rows are
// (Id integer, A integer, B integer) with a primary key and an index on A.
// SQLite's table is (id INTEGER PRIMARY KEY, a, b) with an index on a, with
// its normal locking. Times are elapsed wall-clock time, which is where a
// commit's syncs show. The row counts of both sides are compared.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/files/commit_journal.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

// Row values are addressed by these numbers both in the table definition and in each PutField
// call, so the two uses must stay in step.
constexpr const char* TableName = "Commits";
constexpr int32_t IdField = 1;
constexpr int32_t AField = 2;
constexpr int32_t BField = 3;

// The values travel through the benchmark's integer arguments and are cast back in BM_CommitCost.
enum CommitCase { ccOneRow, ccLarge };

// Commits times RowsPerCommit is the row count both sides must end with: 10000 * 1 = 10000 for the
// small case, 1 * 100000 = 100000 for the large one.
int32_t Commits(CommitCase which) { return which == ccOneRow ? 10000 : 1; }
int32_t RowsPerCommit(CommitCase which) { return which == ccOneRow ? 1 : 100000; }

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our side on a fresh folder: the time of the commits, and the rows found.
double RunOurs(CommitCase which, bool forceFlush, bool journal, int64_t& rows) {
    // Each iteration runs this function twice on the same folder, so what the previous run left
    // has to go first.
    const std::string folder = Folder().Os + "/commit_ours";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    TDataEngine engine;
    // The global engine points at a local object, so it is set back to null at the end, before the
    // engine goes out of scope.
    InstallGlobalEngine(nullptr, &engine);
    engine.Activate(DefaultLockFileName);
    TDataSession* session = engine.CreateSession();
    session->SetForceBufferFlush(forceFlush);
    // The switch is static and has the opposite sense of the parameter. It outlives this engine,
    // which is why it is put back to false after the run.
    TCommitJournal::KeepNoJournal(!journal);
    double seconds = 0;
    {
        // The block ends the cursor and then the directory before FreeSessions runs, as both
        // depend on the session.
        TDataDirectory directory(*session, "Bench", EngineFolder(folder));
        {
            // The exclusive creator lives in its own block, so it is gone before the shared cursor
            // opens the same table.
            TTableDefinition definition;
            definition.Fields = {Field(IdField, "Id", dtInteger), Field(AField, "A", dtInteger),
                                 Field(BField, "B", dtInteger)};
            definition.Indexes[PrimaryIndexSlot].SetUnique(true);
            definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
            definition.Indexes[1].SetName("ByA");
            definition.Indexes[1].SetFieldNumber(0, AField);
            // Two index slots are filled but the count is 1: the primary index is not part of it.
            definition.IndexCount = 1;
            definition.Overwrite = true;
            TDataCursor creator(directory);
            creator.SetTableName(TableName);
            creator.Exclusive = true;
            creator.CreateTable(definition);
        }
        TDataCursor cursor(directory);
        cursor.SetTableName(TableName);
        cursor.OpenCursor();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        // The clock starts once the table exists and is open, so creation is not charged to the
        // commits.
        const auto start = std::chrono::steady_clock::now();
        int32_t id = 0;
        for (int32_t commit = 0; commit < Commits(which); ++commit) {
            directory.StartTransaction({TableName});
            for (int32_t row = 0; row < RowsPerCommit(which); ++row) {
                ++id;
                // A scatters its keys while Id ascends: ids 1, 2, 3 give 7919, 5831, 3743. Values
                // repeat after 10007 rows, so in the large case ByA holds duplicates. The product
                // peaks at 100000 * 7919 = 791900000, which fits in 32 bits.
                const int32_t a = id * 7919 % 10007, b = id;
                cursor.InitRecordBuffer(record.data());
                cursor.PutField(IdField, record.data(), &id);
                cursor.PutField(AField, record.data(), &a);
                cursor.PutField(BField, record.data(), &b);
                cursor.AppendRecord(record.data(), false);
            }
            // The flush choice is passed here as well as set on the session, so both agree for the
            // run.
            directory.Commit(forceFlush, true);
        }
        // The time is taken before the count and before anything closes.
        seconds = Seconds(start);
        rows = cursor.GetTableRecordCount();
    }
    TCommitJournal::KeepNoJournal(false);
    engine.FreeSessions();
    InstallGlobalEngine(nullptr, nullptr);
    return seconds;
}

double RunSqlite(CommitCase which, bool durable, int64_t& rows) {
    const std::string file = Folder().Os + "/commit_sqlite.db";
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    auto exec = [&](const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // The message belongs to SQLite and is copied before it is freed, because the
            // exception needs the text afterwards.
            const std::string text = message != nullptr ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    };
    exec("PRAGMA journal_mode=DELETE");
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    exec("CREATE INDEX t_a ON t(a)");
    sqlite3_stmt* insert = nullptr;
    // One prepared statement serves all the transactions, so parsing the INSERT stays outside the
    // timed part.
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
    const auto start = std::chrono::steady_clock::now();
    int32_t id = 0;
    for (int32_t commit = 0; commit < Commits(which); ++commit) {
        exec("BEGIN");
        for (int32_t row = 0; row < RowsPerCommit(which); ++row) {
            ++id;
            sqlite3_bind_int(insert, 1, id);
            sqlite3_bind_int(insert, 2, id * 7919 % 10007);
            sqlite3_bind_int(insert, 3, id);
            if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
            // A stepped statement must be reset before new values can be bound to it.
            sqlite3_reset(insert);
        }
        exec("COMMIT");
    }
    const double seconds = Seconds(start);
    // Statements are finalized before the close, since sqlite3_close refuses a connection that
    // still has some.
    sqlite3_finalize(insert);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr);
    // A failed count yields -1, which can never equal the expected number of rows.
    rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    sqlite3_close(db);
    return seconds;
}

void BM_CommitCost(benchmark::State& state) {
    const auto which = CommitCase(state.range(0));
    const bool durable = state.range(1) != 0;
    double without = 0, with = 0, sqlite = 0;
    try {
        for (auto _ : state) {
            int64_t rowsWithout = 0, rowsWith = 0, rowsSqlite = 0;
            // The three runs follow one another in the same iteration, so their ratios compare
            // times taken under similar conditions.
            without = RunOurs(which, durable, false, rowsWithout);
            with = RunOurs(which, durable, true, rowsWith);
            sqlite = RunSqlite(which, durable, rowsSqlite);
            const int64_t expected = int64_t(Commits(which)) * RowsPerCommit(which);
            if (rowsWithout != expected || rowsWith != expected || rowsSqlite != expected)
                throw std::runtime_error("the sides hold different row counts");
        }
    } catch (const std::exception& error) {
        // Returning here keeps a failed run out of the counters and out of the summary.
        state.SkipWithError(error.what());
        return;
    }
    state.counters["ours_no_journal_ms"] = without * 1e3;
    state.counters["ours_journal_ms"] = with * 1e3;
    state.counters["sqlite_ms"] = sqlite * 1e3;
    state.counters["journal_cost"] = with / without;
    state.counters["ratio"] = with / sqlite;
    SummaryRow row;
    row.Case = std::string(which == ccOneRow ? "commit one row" : "commit 10^5 rows") + (durable ? ", flushed" : "");
    row.Rows = int64_t(Commits(which)) * RowsPerCommit(which);
    row.Memory = "defaults";
    row.Temperature = "-";
    // The summary is per commit, not per row: 2 s over 10000 commits is 200 us each, while 2 s for
    // the single large commit is 2000000 us.
    row.VarnokMicros = with * 1e6 / Commits(which);
    row.SqliteMicros = sqlite * 1e6 / Commits(which);
    char note[96];
    std::snprintf(note, sizeof note, "without journal %.1f us (journal x%.2f)", without * 1e6 / Commits(which),
                  with / without);
    row.Note = note;
    AddSummaryRow(row);
}

// Two cases times two flush settings make four runs. One iteration is enough, as it already holds
// up to 10000 commits per side.
BENCHMARK(BM_CommitCost)
    ->ArgNames({"case", "flushed"})
    ->ArgsProduct({{ccOneRow, ccLarge}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
