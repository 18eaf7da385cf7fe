// UPDATE through the SQL statement handle against SQLite, the same statements
// on both sides in one run, on a table of 10^6 rows, at 2 MiB and 256 MiB:
//
//   update 1 %    UPDATE ... SET V = V + 1 WHERE G = ? on the 1 % of the rows
//                 of one G value, a new value each execution, in the
//                 statement's own transaction (SQLite: autocommit)
//   update all    every row's V in one user transaction at 2 MiB: the changes
//                 outgrow the cache many times over before the commit
//   delete 1 %    DELETE ... WHERE G = ? on the rows of one G value, a new
//                 value each execution, as the update
//   insert        a prepared INSERT of 10^5 new rows with parameters, one
//                 execution per row, in one user transaction (SQLite: BEGIN
//                 ... COMMIT)
//
// Rows are (Id integer, G integer, V integer, U float): Id 1..n is the primary
// key, G is Id mod 100 with an index of its own, V and U are scattered.
// SQLite's table is (id INTEGER PRIMARY KEY, g, v, u) with an index on g.
// Durability and memory are those of sqlite_comparison.h; our statements name
// the table EXCLUSIVE. Each side's rows affected and the sum of V after the
// pass are compared.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/query_statement.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t GroupCount = 100;
constexpr int UpdateExecutions = 3;

constexpr int32_t IdField = 1;
constexpr int32_t GField = 2;
constexpr int32_t VField = 3;
constexpr int32_t UField = 4;

int32_t VOf(int32_t id) { return int32_t(int64_t(id) * 2654435761LL % 20011) - 10000; }
double UOf(int32_t id) { return double(int64_t(id) * 40503 % 1000003) / 8.0; }

void FillOurTable(const std::string& name, int32_t rows) {
    TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", dtInteger), Field(GField, "G", dtInteger), Field(VField, "V", dtInteger),
                         Field(UField, "U", dtFloat)};
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.IndexCount = 1;
    definition.Indexes[1].SetName("ByG");
    definition.Indexes[1].SetFieldNumber(0, GField);
    definition.Overwrite = true;
    MakeCursorTable(name, definition, rows, [](TDataCursor& cursor, uint8_t* record, int32_t id) {
        const int32_t g = id % GroupCount, v = VOf(id);
        const double u = UOf(id);
        cursor.PutField(IdField, record, &id);
        cursor.PutField(GField, record, &g);
        cursor.PutField(VField, record, &v);
        cursor.PutField(UField, record, &u);
    });
}

void FillSqliteTable(const std::string& file, int32_t rows) {
    std::filesystem::remove(file);
    SqliteDatabase db(file);
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, u REAL)");
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, "INSERT INTO t VALUES(?, ?, ?, ?)");
        for (int32_t id = 1; id <= rows; ++id) {
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_int(insert.Stmt, 2, id % GroupCount);
            sqlite3_bind_int(insert.Stmt, 3, VOf(id));
            sqlite3_bind_double(insert.Stmt, 4, UOf(id));
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("CREATE INDEX tg ON t(g)");
    db.Execute("COMMIT");
}

// Both tables, made anew for each benchmark: the updates change them.
ComparedTables FreshTables(const std::string& kind, int32_t rows) {
    std::string file = kind;
    for (char& c : file) c = char(std::tolower(static_cast<unsigned char>(c)));
    ComparedTables tables{kind, DatabaseFolder(CurrentMemory) + "/" + file + ".sqlite"};
    FillOurTable(tables.CursorName, rows);
    FillSqliteTable(tables.SqliteFile, rows);
    return tables;
}

// Runs `statement` once with the integer parameters `values`; answers the rows
// it changed.
int32_t OurExecute(TQueryStatement& statement, const std::vector<int32_t>& values) {
    static IntegerParameters parameters;
    parameters.Set(values);
    TDataCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, uint16_t(values.size()), parameters.Pointers.data(),
                               int32_t(parameters.Pointers.size()), parameters.Record.data(),
                               int32_t(parameters.Record.size()), false, plan);
    return statement.RowsAffected;
}

// The sum of V over every row on each side.
int64_t OurSumOfV(const std::string& table) {
    TQueryStatement sum(*Database().Directory);
    sum.PrepareStatement("SELECT SUM(V) FROM " + table + " EXCLUSIVE");
    TDataCursor* result = nullptr;
    std::string plan;
    sum.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    if (result == nullptr) return 0;
    std::vector<uint8_t> row(size_t(result->GetRecordSize()));
    result->SetToBegin();
    if (result->GetNextRecord(row.data()) != FetchOk) return 0;
    uint8_t value[16] = {};
    bool isNull = false;
    result->GetField(1, row.data(), value, isNull);
    if (isNull) return 0;
    if (result->GetFieldDescriptor(1)->Type() == dtLargeInt) {
        int64_t v;
        std::memcpy(&v, value, 8);
        return v;
    }
    if (result->GetFieldDescriptor(1)->Type() == dtFloat) {
        double v;
        std::memcpy(&v, value, 8);
        return int64_t(v);
    }
    int32_t v;
    std::memcpy(&v, value, 4);
    return v;
}

int64_t SqliteSumOfV(SqliteDatabase& db) {
    Statement sum(db.Db, "SELECT SUM(v) FROM t");
    sum.Step();
    const int64_t value = sqlite3_column_int64(sum.Stmt, 0);
    sum.Reset();
    return value;
}

// The rows each side changed in one timed pass over fresh tables.
struct Changed {
    int64_t Ours = 0;
    int64_t Theirs = 0;
};

// Runs `pass` (tables, SQLite's database, the times) on fresh tables of
// `kind`, checks that both sides changed the same rows to the same values and
// reports the times.
template <class TimedPass>
void RunUpdateCase(benchmark::State& state, const char* name, const char* kind, const char* temperature,
                   std::optional<double> target, const char* label, TimedPass&& pass) {
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const int32_t rows = int32_t(state.range(0));
    Pass timed;
    try {
        for (auto _ : state) {
            const ComparedTables tables = FreshTables(kind, rows);
            SqliteDatabase db(tables.SqliteFile);
            const Changed changed = pass(tables, db, timed);
            if (changed.Ours != changed.Theirs || OurSumOfV(tables.CursorName) != SqliteSumOfV(db)) {
                state.SkipWithError((std::string(name) + ": the answers differ (rows " +
                                     std::to_string(changed.Ours) + " and " + std::to_string(changed.Theirs) + ")")
                                        .c_str());
                return;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError((std::string(name) + ": " + error.what()).c_str());
        return;
    }
    Report(state, CaseRow(std::string("sql ") + name, rows, memory, temperature, target), timed);
    state.SetLabel(label);
}

// `ours` and `theirs`, each with one parameter G, executed for a new G value
// each time on both sides.
Changed ByGroupPasses(const std::string& ours, const char* theirs, SqliteDatabase& db, Pass& timed) {
    TQueryStatement our(*Database().Directory);
    our.PrepareStatement(ours);
    Statement their(db.Db, theirs);
    Changed changed;
    for (int i = 0; i < UpdateExecutions; ++i) {
        const int32_t g = 7 + 31 * i;
        Clock::time_point start = Clock::now();
        changed.Ours += OurExecute(our, {g});
        timed.VarnokSeconds += Seconds(start);
        start = Clock::now();
        sqlite3_bind_int(their.Stmt, 1, g);
        their.Step();
        their.Reset();
        timed.SqliteSeconds += Seconds(start);
        changed.Theirs += sqlite3_changes(db.Db);
    }
    timed.VarnokOps += UpdateExecutions;
    timed.SqliteOps += UpdateExecutions;
    return changed;
}

// UPDATE of one G value's rows, a new value each execution.
void BM_UpdateVsSqlite_OnePercent(benchmark::State& state) {
    RunUpdateCase(state, "update 1 %", "UpdateSome", "warm", 1.0,
                  "UPDATE ... SET V = V + 1 WHERE G = ? on 1% of the rows (per execution)",
                  [](const ComparedTables& tables, SqliteDatabase& db, Pass& timed) {
                      return ByGroupPasses("UPDATE " + tables.CursorName + " EXCLUSIVE SET V = V + 1 WHERE G = ?",
                                           "UPDATE t SET v = v + 1 WHERE g = ?", db, timed);
                  });
}

// DELETE of one G value's rows, a new value each execution.
void BM_UpdateVsSqlite_DeleteOnePercent(benchmark::State& state) {
    RunUpdateCase(state, "delete 1 %", "DeleteSome", "warm", 1.0,
                  "DELETE ... WHERE G = ? on 1% of the rows (per execution)",
                  [](const ComparedTables& tables, SqliteDatabase& db, Pass& timed) {
                      return ByGroupPasses("DELETE FROM " + tables.CursorName + " EXCLUSIVE WHERE G = ?",
                                           "DELETE FROM t WHERE g = ?", db, timed);
                  });
}

// Prepares `text` and runs `work` on it inside one user transaction,
// committed at the end; answers the seconds from the preparation to the
// commit. The statements open their tables in the session's database of the
// folder, not in the benchmark's own object for it: the transaction is that
// database's.
template <class Work>
double InUserTransaction(const std::string& text, Work&& work) {
    TDataSession& session = *Database().Session;
    TDataDirectory* directory =
        session.OpenDatabase("", EngineFolder(DatabaseFolder(CurrentMemory)), false, true, false);
    const Clock::time_point start = Clock::now();
    try {
        TQueryStatement our(*Database().Directory);
        our.PrepareStatement(text);
        directory->StartTransaction();
        work(our);
        directory->Commit(false, true);
    } catch (...) {
        directory->Rollback();
        session.CloseDatabase(directory, true);
        throw;
    }
    session.CloseDatabase(directory, true);
    return Seconds(start);
}

constexpr int32_t InsertedRows = 100000;

// A prepared INSERT of new rows after the table's, one execution per row, in
// one user transaction on each side.
void BM_UpdateVsSqlite_PreparedInsert(benchmark::State& state) {
    RunUpdateCase(
        state, "prepared insert", "InsertRows", "warm", 1.0,
        "prepared INSERT of 10^5 rows in one transaction (per row)",
        [&state](const ComparedTables& tables, SqliteDatabase& db, Pass& timed) {
            const int32_t first = int32_t(state.range(0)) + 1;
            Changed changed;
            timed.VarnokSeconds += InUserTransaction(
                "INSERT INTO " + tables.CursorName + " EXCLUSIVE (Id, G, V) VALUES (?, ?, ?)",
                [&](TQueryStatement& our) {
                    for (int32_t id = first; id < first + InsertedRows; ++id)
                        changed.Ours += OurExecute(our, {id, id % GroupCount, VOf(id)});
                });
            Clock::time_point start = Clock::now();
            db.Execute("BEGIN");
            {
                Statement their(db.Db, "INSERT INTO t(id, g, v) VALUES(?, ?, ?)");
                for (int32_t id = first; id < first + InsertedRows; ++id) {
                    sqlite3_bind_int(their.Stmt, 1, id);
                    sqlite3_bind_int(their.Stmt, 2, id % GroupCount);
                    sqlite3_bind_int(their.Stmt, 3, VOf(id));
                    their.Step();
                    their.Reset();
                    changed.Theirs += sqlite3_changes(db.Db);
                }
            }
            db.Execute("COMMIT");
            timed.SqliteSeconds += Seconds(start);
            timed.VarnokOps += InsertedRows;
            timed.SqliteOps += InsertedRows;
            return changed;
        });
}

// UPDATE of every row inside one user transaction, committed at the end.
void BM_UpdateVsSqlite_AllInOneTransaction(benchmark::State& state) {
    RunUpdateCase(
        state, "update all in a transaction", "UpdateAll", "one pass", std::nullopt,
        "UPDATE ... SET V = V + 1 of every row in one transaction (per statement)",
        [](const ComparedTables& tables, SqliteDatabase& db, Pass& timed) {
            Changed changed;
            timed.VarnokSeconds += InUserTransaction("UPDATE " + tables.CursorName + " EXCLUSIVE SET V = V + 1",
                                                     [&](TQueryStatement& our) { changed.Ours = OurExecute(our, {}); });
            Clock::time_point start = Clock::now();
            db.Execute("BEGIN");
            db.Execute("UPDATE t SET v = v + 1");
            changed.Theirs = sqlite3_changes(db.Db);
            db.Execute("COMMIT");
            timed.SqliteSeconds += Seconds(start);
            timed.VarnokOps += 1;
            timed.SqliteOps += 1;
            return changed;
        });
}

BENCHMARK(BM_UpdateVsSqlite_OnePercent)
    ->ArgNames({"rows", "memory"})
    ->ArgsProduct({{1000000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateVsSqlite_DeleteOnePercent)
    ->ArgNames({"rows", "memory"})
    ->ArgsProduct({{1000000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateVsSqlite_PreparedInsert)
    ->ArgNames({"rows", "memory"})
    ->ArgsProduct({{1000000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateVsSqlite_AllInOneTransaction)
    ->ArgNames({"rows", "memory"})
    ->Args({1000000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
