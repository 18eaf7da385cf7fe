// Verify, repair and index creation of a table against SQLite, at 10^5 and
// 10^6 rows:
//
//   verify   `RepairTable` verifying a closed sound table (every record, index
//            key and index tree checked), against `PRAGMA integrity_check`
//   repair   `RepairTable` with ForceIndexRebuild (the record pass, then every
//            index built anew), against `REINDEX`
//   index    `AddSecondaryIndex` of a second index on Name over the filled
//            table, against `CREATE INDEX`; each side drops it again untimed
//
// Rows are (Id integer, Name string of 40, Amount float, Day date) with the
// RecordID primary index and a secondary index on Name; SQLite's table has an
// INTEGER PRIMARY KEY and one index on name. Both sides run under 2 MiB and
// 256 MiB of cache each, with the durability of sqlite_comparison.h; each pass starts
// with both files closed (our repair opens and closes the table itself, SQLite
// gets a new connection), the operating system's page cache warm.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t RepairRows = 1000000;
constexpr int32_t RepairNameSize = 40;

// Names in another order than the rows: the index is no copy of the table.
std::string ScatteredName(int32_t id, int32_t rows) {
    std::string name = "name " + std::to_string(int64_t(id) * 7919 % rows) + " of the repaired table";
    name.resize(RepairNameSize - 1, '*');
    return name;
}

std::string CursorTable(int32_t rows) { return "Repaired" + std::to_string(rows); }
std::string SqliteFile(int32_t rows) {
    return DatabaseFolder(CurrentMemory) + "/repaired" + std::to_string(rows) + ".sqlite";
}

void MakeCursorTable(int32_t rows) {
    TTableDefinition definition;
    definition.Fields = {Field(1, "Id", dtInteger), Field(2, "Name", dtString, RepairNameSize),
                         Field(3, "Amount", dtFloat), Field(4, "Day", dtDate)};
    definition.IndexCount = 1;
    definition.Indexes[1].SetName("ByName");
    definition.Indexes[1].SetFieldNumber(0, 2);
    definition.Overwrite = true;  // the default primary index on RecordID
    {
        TDataCursor creator(*Database().Directory);
        creator.SetTableName(CursorTable(rows));
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }
    auto cursor = OpenCursorTable(CursorTable(rows));
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        const std::string name = ScatteredName(id, rows);
        const double amount = id * 0.25;
        const int32_t day = 693594 + 40000 + id % 20000;
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(1, record.data(), &id);
        cursor->PutField(2, record.data(), name.c_str());
        cursor->PutField(3, record.data(), &amount);
        cursor->PutField(4, record.data(), &day);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

void MakeSqliteTable(int32_t rows) {
    std::filesystem::remove(SqliteFile(rows));
    SqliteDatabase db(SqliteFile(rows));
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL, day INTEGER)");
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, "INSERT INTO t VALUES(?, ?, ?, ?)");
        for (int32_t id = 1; id <= rows; ++id) {
            const std::string name = ScatteredName(id, rows);
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_text(insert.Stmt, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert.Stmt, 3, id * 0.25);
            sqlite3_bind_int(insert.Stmt, 4, 40000 + id % 20000);
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("COMMIT");
    db.Execute("CREATE INDEX t_name ON t(name)");
}

// Both tables, made once per row count.
void MakeTables(int32_t rows) {
    static std::set<std::pair<Memory, int32_t>> made;
    if (!made.insert({CurrentMemory, rows}).second) return;
    MakeCursorTable(rows);
    MakeSqliteTable(rows);
}

bool RunRepair(int32_t rows, bool verify, bool forceIndexRebuild) {
    TDataCursor cursor(*Database().Directory);
    cursor.SetTableName(CursorTable(rows));
    cursor.Exclusive = true;
    return cursor.RepairTable(verify, false, forceIndexRebuild);
}

// The passes of one case under the memory and row count of the benchmark's
// arguments: `ours` (rows) and `theirs` (the SQLite database) each answer the
// seconds they timed.
template <class Ours, class Theirs>
void Compared(benchmark::State& state, const char* name, const char* note, Ours&& ours, Theirs&& theirs) {
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const auto rows = int32_t(state.range(0));
    MakeTables(rows);
    Pass pass;
    for (auto _ : state) {
        pass.VarnokSeconds = ours(rows);
        SqliteDatabase db(SqliteFile(rows));
        pass.SqliteSeconds = theirs(db);
    }
    pass.VarnokOps = pass.SqliteOps = rows;
    Report(state, CaseRow(name, rows, memory, "cold", 1.0, note), pass);
}

// A verify against integrity_check, else a repair with every index rebuilt
// against REINDEX.
void Compare(benchmark::State& state, bool verify) {
    Compared(
        state, verify ? "verify" : "repair, indexes rebuilt", verify ? "PRAGMA integrity_check" : "REINDEX",
        [&](int32_t rows) {
            const Clock::time_point start = Clock::now();
            const bool sound = RunRepair(rows, verify, !verify);
            const double seconds = Seconds(start);
            if (!sound) state.SkipWithError("varnok: the sound table reported findings");
            return seconds;
        },
        [&](SqliteDatabase& db) {
            const Clock::time_point start = Clock::now();
            if (verify) {
                Statement check(db.Db, "PRAGMA integrity_check");
                std::string answer;
                while (check.Step()) answer = reinterpret_cast<const char*>(sqlite3_column_text(check.Stmt, 0));
                if (answer != "ok") state.SkipWithError("sqlite: integrity_check failed");
            } else {
                db.Execute("REINDEX");
            }
            return Seconds(start);
        });
}

void BM_Repair_Verify(benchmark::State& state) { Compare(state, true); }
void BM_Repair_ForceIndexRebuild(benchmark::State& state) { Compare(state, false); }

// A second index on Name built over the filled table on each side, dropped
// again untimed.
void BM_IndexCreation(benchmark::State& state) {
    Compared(
        state, "index creation", "CREATE INDEX",
        [](int32_t rows) {
            double seconds = 0;
            {
                auto cursor = OpenCursorTable(CursorTable(rows));
                TIndexDescriptor descriptor;
                descriptor.SetName("ByNameAgain");
                descriptor.SetFieldNumber(0, 2);
                const Clock::time_point start = Clock::now();
                cursor->AddSecondaryIndex(descriptor, false);
                cursor->CloseCursor();
                seconds = Seconds(start);
            }
            auto cursor = OpenCursorTable(CursorTable(rows));
            cursor->DeleteIndex("ByNameAgain");
            cursor->CloseCursor();
            return seconds;
        },
        [](SqliteDatabase& db) {
            const Clock::time_point start = Clock::now();
            db.Execute("CREATE INDEX t_name_again ON t(name)");
            const double seconds = Seconds(start);
            db.Execute("DROP INDEX t_name_again");
            return seconds;
        });
}

void RowsAndEqualMemory(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"rows", "memory"})->Iterations(1)->Unit(benchmark::kMillisecond);
    for (const int64_t rows : {RepairRows / 10, RepairRows})
        for (const Memory memory : {Memory::Equal2MiB, Memory::Equal256MiB}) bench->Args({rows, int64_t(memory)});
}

}  // namespace

BENCHMARK(BM_Repair_Verify)->Apply(RowsAndEqualMemory);
BENCHMARK(BM_Repair_ForceIndexRebuild)->Apply(RowsAndEqualMemory);
BENCHMARK(BM_IndexCreation)->Apply(RowsAndEqualMemory);
