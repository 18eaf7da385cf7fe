// SELECT through the SQL statement handle against SQLite, the same statements
// on both sides in one run, on a table of 10^6 rows:
//
//   point      SELECT of one row by the unique key, a new key each execution
//   range      COUNT(*) over a range of the indexed column K holding 1 % of
//              the rows, a new range each execution; the same with the
//              bounds written as constants; and the rows of such a range
//   distinct   DISTINCT of a column of 100 values in a table of its own
//              (below), with and without an index on the column
//   group      GROUP BY G (1000 groups) with COUNT, SUM and AVG
//   order      every row ordered by the unindexed float column U
//   top        the first 100 rows in the order of U (SQLite: LIMIT 100)
//   join       every row equi-joined with a table of 10^3 rows on that
//              table's primary key (G = its Id): 10^6 joined rows; and every
//              row looking up a table of 10^5 rows on its primary key (K =
//              its Id): 10^5 joined rows
//   unindexed  COUNT(*) WHERE V < ? on the unindexed V, about 1 % of the
//              rows, a new bound each execution
//   update     UPDATE of V in the rows of 1 % of K, a new range each
//              execution (the last case: it changes t)
//   insert     INSERT ... SELECT of every row into an empty table of the same
//              structure, one statement: ours in the statement's own
//              transaction with its default commit interval, SQLite's inside
//              BEGIN ... COMMIT
//
// and joins of many small tables: count(*) over chains (j1.b = j2.a AND j2.b
// = j3.a ...) and stars (jK.b = j1.a for every K > 1) of 7, 20 and 64 tables
// of 10 rows (a the integer primary key, b a permutation of 1..10), FROM in
// table order, or in an order drawn from a fixed seed with a constant
// j<middle>.a = 3; a join of two tables shows a statement's fixed cost. Each
// is timed prepared, executed and read per operation ("prepare") and executed
// again once prepared ("execute"); the bound is under 1 s and 20 times
// SQLite's time.
//
// Rows are (Id integer, K integer, G integer, V integer, U float): Id 1..n is
// the primary key, K a permutation of 0..n-1 with an index of its own, G is
// Id mod 1000, V and U are scattered. SQLite's table is (id INTEGER PRIMARY
// KEY, k, g, v, u) with an index on k. Durability and memory settings are
// those of sqlite_comparison.h; our statements name the table EXCLUSIVE, the
// exclusive open that matches SQLite's exclusive locking mode.
//
// Each statement is prepared once on each side and executed again with new
// parameter values (SQLite: bind, step, reset); every result row is read on
// both sides, every field of it. The joined table, (Id integer primary key,
// W integer) with Id 0..999, sits in SQLite's file beside t as s; the DISTINCT
// table, (Id integer primary key, C integer indexed, H integer), as dv. A first execution, untimed, warms both caches
// and checks that both sides give the same answer; the timed pass follows
// ("warm"). The plan of each statement is printed at the end of the run with
// its figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/query_statement.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t GroupCount = 1000;
constexpr int PointOperations = 200;
constexpr int RangeOperations = 50;
constexpr int64_t RangeDivisor = 100;

// Execution i's parameter of "Id > ?": -i, so that every execution reads every
// row and no two executions bind the same value.
std::vector<int32_t> IdAboveMinus(int i) { return {-i}; }

constexpr int32_t IdField = 1;
constexpr int32_t KField = 2;
constexpr int32_t GField = 3;
constexpr int32_t VField = 4;
constexpr int32_t UField = 5;

// K is a permutation of 0..rows-1: 7919 is prime and divides no row count here.
int32_t KOf(int32_t id, int32_t rows) { return int32_t(int64_t(id) * 7919 % rows); }
int32_t VOf(int32_t id) { return int32_t(int64_t(id) * 2654435761LL % 20011) - 10000; }
double UOf(int32_t id) { return double(int64_t(id) * 40503 % 1000003) / 8.0; }

// ---------------------------------------------------------------------------
// Both tables, filled once per row count and memory setting

// Creates `definition` as our table `name`, replacing one of that name.
void CreateTableAs(const std::string& name, TTableDefinition& definition) {
    definition.Overwrite = true;
    TDataCursor creator(*Database().Directory);
    creator.SetTableName(name);
    creator.Exclusive = true;
    creator.CreateTable(definition);
}

// An empty table of t's structure named `name`, replacing one of that name.
void CreateOurTable(const std::string& name) {
    TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", dtInteger), Field(KField, "K", dtInteger), Field(GField, "G", dtInteger),
                         Field(VField, "V", dtInteger), Field(UField, "U", dtFloat)};
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.IndexCount = 1;
    definition.Indexes[1].SetName("ByK");
    definition.Indexes[1].SetFieldNumber(0, KField);
    CreateTableAs(name, definition);
}

// The columns of SQLite's t; its index on k is made after the rows.
constexpr const char* SqliteColumns = "(id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, v INTEGER, u REAL)";

void FillOurTable(const std::string& name, int32_t rows) {
    CreateOurTable(name);
    auto cursor = OpenCursorTable(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        cursor->InitRecordBuffer(record.data());
        const int32_t k = KOf(id, rows), g = id % GroupCount, v = VOf(id);
        const double u = UOf(id);
        cursor->PutField(IdField, record.data(), &id);
        cursor->PutField(KField, record.data(), &k);
        cursor->PutField(GField, record.data(), &g);
        cursor->PutField(VField, record.data(), &v);
        cursor->PutField(UField, record.data(), &u);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

void FillSqliteTable(const std::string& file, int32_t rows) {
    std::filesystem::remove(file);
    SqliteDatabase db(file);
    db.Execute(std::string("CREATE TABLE t") + SqliteColumns);
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, "INSERT INTO t VALUES(?, ?, ?, ?, ?)");
        for (int32_t id = 1; id <= rows; ++id) {
            sqlite3_bind_int(insert.Stmt, 1, id);
            sqlite3_bind_int(insert.Stmt, 2, KOf(id, rows));
            sqlite3_bind_int(insert.Stmt, 3, id % GroupCount);
            sqlite3_bind_int(insert.Stmt, 4, VOf(id));
            sqlite3_bind_double(insert.Stmt, 5, UOf(id));
            insert.Step();
            insert.Reset();
        }
    }
    db.Execute("CREATE INDEX tk ON t(k)");
    db.Execute("COMMIT");
}

const ComparedTables& FilledTables(int32_t rows) {
    return FilledOnce("Select", rows, [](const ComparedTables& tables, int32_t count) {
        FillOurTable(tables.CursorName, count);
        FillSqliteTable(tables.SqliteFile, count);
    });
}

int32_t WOf(int32_t id) { return int32_t(int64_t(id) * 48271 % 2003) - 1000; }

// A table of integer columns beside t: ours named tables.CursorName with the
// fields `names` (the first one its unique primary key; `indexed`, when not
// 0, the number of a field with an index of its own), SQLite's `sqliteName`
// in t's file with the same columns in lower case. Row `id`, for each id from
// `first` to `last`, holds `values(id)`.
void FillIntegerTable(const ComparedTables& big, const ComparedTables& tables, const std::string& sqliteName,
                      const std::vector<std::string>& names, int32_t indexed, int32_t first, int32_t last,
                      const std::function<std::vector<int32_t>(int32_t)>& values) {
    TTableDefinition definition;
    std::string columns = "(";
    std::string marks = "(";
    for (size_t i = 0; i < names.size(); ++i) {
        definition.Fields.push_back(Field(int32_t(i + 1), names[i].c_str(), dtInteger));
        std::string lower = names[i];
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        columns += (i == 0 ? "" : ", ") + lower + (i == 0 ? " INTEGER PRIMARY KEY" : " INTEGER");
        marks += i == 0 ? "?" : ", ?";
    }
    definition.Indexes[PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, 1);
    if (indexed > 0) {
        definition.IndexCount = 1;
        definition.Indexes[1].SetName("By" + names[size_t(indexed - 1)]);
        definition.Indexes[1].SetFieldNumber(0, int16_t(indexed));
    }
    CreateTableAs(tables.CursorName, definition);
    auto cursor = OpenCursorTable(tables.CursorName);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    SqliteDatabase db(big.SqliteFile);
    db.Execute("DROP TABLE IF EXISTS " + sqliteName);
    db.Execute("CREATE TABLE " + sqliteName + columns + ")");
    db.Execute("BEGIN");
    {
        Statement insert(db.Db, ("INSERT INTO " + sqliteName + " VALUES" + marks + ")").c_str());
        for (int32_t id = first; id <= last; ++id) {
            const std::vector<int32_t> row = values(id);
            cursor->InitRecordBuffer(record.data());
            for (size_t i = 0; i < row.size(); ++i) {
                cursor->PutField(int32_t(i + 1), record.data(), &row[i]);
                sqlite3_bind_int(insert.Stmt, int(i + 1), row[i]);
            }
            cursor->AppendRecord(record.data(), false);
            insert.Step();
            insert.Reset();
        }
    }
    if (indexed > 0) {
        const std::string column = definition.Fields[size_t(indexed - 1)].Name();
        db.Execute("CREATE INDEX " + sqliteName + "_" + column + " ON " + sqliteName + "(" + column + ")");
    }
    db.Execute("COMMIT");
    cursor->CloseCursor();
}

// The table joined to t, G = Id: ours on its own, SQLite's as s in t's file.
const std::string& FilledJoinedTable(const ComparedTables& big) {
    return FilledOnce("Joined", GroupCount, [&big](const ComparedTables& tables, int32_t count) {
               FillIntegerTable(big, tables, "s", {"Id", "W"}, 0, 0, count - 1,
                                [](int32_t id) { return std::vector<int32_t>{id, WOf(id)}; });
           })
        .CursorName;
}

constexpr int32_t LargeJoinedRows = 100000;

// The table of 10^5 rows joined to t, K = Id: ours on its own, SQLite's as sl
// in t's file.
const std::string& FilledLargeJoinedTable(const ComparedTables& big) {
    return FilledOnce("JoinedLarge", LargeJoinedRows, [&big](const ComparedTables& tables, int32_t count) {
               FillIntegerTable(big, tables, "sl", {"Id", "W"}, 0, 0, count - 1,
                                [](int32_t id) { return std::vector<int32_t>{id, WOf(id)}; });
           })
        .CursorName;
}

constexpr int32_t DistinctValues = 100;
constexpr int32_t CField = 2;

// The table of the DISTINCT cases, 10^6 rows beside t: C with an index of its
// own and H without one, each holding 100 values. Ours on its own, SQLite's
// as dv in t's file.
const std::string& FilledDistinctTable(const ComparedTables& big, int32_t rows) {
    return FilledOnce("Distinct", rows, [&big](const ComparedTables& tables, int32_t count) {
               FillIntegerTable(big, tables, "dv", {"Id", "C", "H"}, CField, 1, count, [](int32_t id) {
                   return std::vector<int32_t>{id, int32_t(int64_t(id) * 37 % DistinctValues),
                                               int32_t(int64_t(id) * 53 % DistinctValues)};
               });
           })
        .CursorName;
}

// ---------------------------------------------------------------------------
// One statement on each side

// What an execution read: its rows and the sum of every integer field and of
// the floats' integer parts, so that both sides' answers can be compared.
struct Answer {
    int64_t Rows = 0;
    int64_t Sum = 0;
    bool operator==(const Answer&) const = default;
};

// Our statement, prepared once; each execution binds integer parameters.
class OurStatement {
public:
    explicit OurStatement(const std::string& text, TDataDirectory* directory = nullptr)
        : Handle(new TQueryStatement(directory != nullptr ? *directory : *Database().Directory)) {
        Handle->PrepareStatement(text);
    }

    Answer Execute(const std::vector<int32_t>& values, std::string* plan = nullptr) {
        Parameters.Set(values);
        TDataCursor* result = nullptr;
        std::string planText;
        Handle->ExecuteStatement(result, uint16_t(values.size()), Parameters.Pointers.data(),
                                 int32_t(Parameters.Pointers.size()), Parameters.Record.data(),
                                 int32_t(Parameters.Record.size()), plan != nullptr, planText);
        if (plan != nullptr) *plan = planText;
        Answer answer;
        if (result == nullptr) return answer;
        Row.resize(size_t(result->GetRecordSize()));
        result->SetToBegin();
        while (result->GetNextRecord(Row.data()) == FetchOk) {
            ++answer.Rows;
            for (int32_t n = 1; n <= result->FieldCount; ++n)
                if (!result->GetFieldDescriptor(n)->Hidden()) answer.Sum += FieldValue(*result, n);
        }
        return answer;
    }

private:
    int64_t FieldValue(TDataCursor& result, int32_t n) {
        const TFieldDescriptor& field = *result.GetFieldDescriptor(n);
        uint8_t value[64] = {};
        bool isNull = false;
        result.GetField(n, Row.data(), value, isNull);
        if (isNull) return 0;
        switch (field.Type()) {
            case dtInteger: {
                int32_t v;
                std::memcpy(&v, value, 4);
                return v;
            }
            case dtLargeInt: {
                int64_t v;
                std::memcpy(&v, value, 8);
                return v;
            }
            case dtFloat: {
                double v;
                std::memcpy(&v, value, 8);
                return int64_t(v);
            }
            default: return 0;
        }
    }

    // The database deletes its statements when it closes; the benchmark's
    // databases live for the whole run, so the handle is freed here.
    std::unique_ptr<TQueryStatement> Handle;
    IntegerParameters Parameters;
    std::vector<uint8_t> Row;
};

Answer SqliteExecute(Statement& statement, const std::vector<int32_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) sqlite3_bind_int(statement.Stmt, int(i + 1), values[i]);
    Answer answer;
    while (statement.Step()) {
        ++answer.Rows;
        for (int c = 0; c < sqlite3_column_count(statement.Stmt); ++c) {
            if (sqlite3_column_type(statement.Stmt, c) == SQLITE_FLOAT)
                answer.Sum += int64_t(sqlite3_column_double(statement.Stmt, c));
            else
                answer.Sum += sqlite3_column_int64(statement.Stmt, c);
        }
    }
    statement.Reset();
    return answer;
}

// ---------------------------------------------------------------------------
// The cases

// Parameter values of execution `i` of a case.
using Values = std::function<std::vector<int32_t>(int)>;

// The plans and figures printed when the run ends.
std::vector<std::string>& PlanNotes() {
    static std::vector<std::string>& notes = *[] {
        auto* made = new std::vector<std::string>();
        AtRunEnd([made] {
            if (made->empty()) return;
            std::printf("\nPlans of the SQL benchmark's statements:\n");
            for (const std::string& note : *made) std::printf("%s\n", note.c_str());
        });
        return made;
    }();
    return notes;
}

// VARNOK_SQL_BENCH_REPEAT=n makes every timed pass n times as long, for a
// profiler to see the statements rather than the filling of the tables.
int RepeatFactor() {
    const char* text = std::getenv("VARNOK_SQL_BENCH_REPEAT");
    const int factor = text != nullptr ? std::atoi(text) : 1;
    return factor > 0 ? factor : 1;
}

// `ours` with its placeholders replaced by our tables' names: %s t, %j s, %l
// sl, %d dv, %c cx (each filled when first named).
std::string WithOurTables(std::string text, const ComparedTables& tables, int32_t rows);

// Each benchmark iteration of a statement pair: both prepared, the first
// execution's answers compared (the case is skipped when they differ, or when
// a statement fails), then `timed` (our statement, theirs, our text and plan)
// runs the timed passes and answers false when it skipped the case. False
// when the case was skipped.
using TimedPasses = std::function<bool(OurStatement&, Statement&, const std::string& text, const std::string& plan)>;
bool RunComparedCase(benchmark::State& state, const char* name, const std::string& ours, const char* theirs,
                     const Values& values, const TimedPasses& timed) {
    const int32_t rows = int32_t(state.range(0));
    try {
        const ComparedTables& tables = FilledTables(rows);
        const std::string text = WithOurTables(ours, tables, rows);
        for (auto _ : state) {
            OurStatement our(text);
            SqliteDatabase db(tables.SqliteFile);
            Statement their(db.Db, theirs);
            // Untimed: the plan, both answers, both caches warmed.
            std::string plan;
            const Answer first = our.Execute(values(0), &plan);
            const Answer expected = SqliteExecute(their, values(0));
            if (!(first == expected)) {
                state.SkipWithError((std::string(name) + ": the answers differ (rows " + std::to_string(first.Rows) +
                                     " and " + std::to_string(expected.Rows) + ")")
                                        .c_str());
                return false;
            }
            if (!timed(our, their, text, plan)) return false;
        }
    } catch (const std::exception& error) {
        state.SkipWithError((std::string(name) + ": " + error.what()).c_str());
        return false;
    }
    return true;
}

void RunCase(benchmark::State& state, const char* name, const std::string& ours, const char* theirs,
             int executions, const Values& values, double target, const char* label) {
    const int repeat = RepeatFactor();
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const int32_t rows = int32_t(state.range(0));
    Pass warm;
    const bool ran = RunComparedCase(
        state, name, ours, theirs, values,
        [&](OurStatement& our, Statement& their, const std::string& text, const std::string& plan) {
            Clock::time_point start = Clock::now();
            int64_t ourRows = 0, theirRows = 0;
            for (int r = 0; r < repeat; ++r)
                for (int i = 0; i < executions; ++i) ourRows += our.Execute(values(i)).Rows;
            warm.VarnokSeconds += Seconds(start);
            start = Clock::now();
            for (int r = 0; r < repeat; ++r)
                for (int i = 0; i < executions; ++i) theirRows += SqliteExecute(their, values(i)).Rows;
            warm.SqliteSeconds += Seconds(start);
            if (ourRows != theirRows) state.SkipWithError((std::string(name) + ": row counts differ").c_str());
            warm.VarnokOps += int64_t(executions) * repeat;
            warm.SqliteOps += int64_t(executions) * repeat;
            if (memory == Memory::Equal256MiB || memory == Memory::Defaults) {
                char figures[200];
                std::snprintf(figures, sizeof figures,
                              "== %s, %d rows, %s: varnok %.1f us, SQLite %.1f us, ratio %.2f", name, rows,
                              MemoryName(memory).c_str(), warm.VarnokMicros(), warm.SqliteMicros(), warm.Ratio());
                PlanNotes().push_back(std::string(figures) + "\n" + text + "\n" + plan);
            }
            return true;
        });
    if (!ran) return;
    Report(state, CaseRow(std::string("sql ") + name, rows, memory, "warm", target), warm);
    state.SetLabel(label);
}

std::vector<int32_t> RandomNumbers(int count, int32_t low, int32_t high, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> pick(low, high);
    std::vector<int32_t> numbers(static_cast<size_t>(count));
    for (int32_t& n : numbers) n = pick(random);
    return numbers;
}

void BM_SqlVsSqlite_PointSelect(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0));
    const std::vector<int32_t> ids = RandomNumbers(PointOperations, 1, rows, 17);
    RunCase(state, "point", "SELECT Id, K, G, V, U FROM %s EXCLUSIVE WHERE Id = ?",
            "SELECT id, k, g, v, u FROM t WHERE id = ?", PointOperations,
            [&](int i) { return std::vector<int32_t>{ids[size_t(i)]}; }, 1.5, "SELECT ... WHERE Id = ? (per execution)");
}

void BM_SqlVsSqlite_RangeCount(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0));
    const int32_t width = int32_t(rows / RangeDivisor);
    const std::vector<int32_t> starts = RandomNumbers(RangeOperations, 0, rows - width, 43);
    RunCase(state, "range count", "SELECT COUNT(*) FROM %s EXCLUSIVE WHERE K >= ? AND K < ?",
            "SELECT COUNT(*) FROM t WHERE k >= ? AND k < ?", RangeOperations,
            [&](int i) {
                return std::vector<int32_t>{starts[size_t(i)], starts[size_t(i)] + width};
            },
            0.1, "COUNT(*) over 1% of K (per execution)");
}

void BM_SqlVsSqlite_RangeCountConstants(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0));
    const std::string low = std::to_string(rows / 4), high = std::to_string(rows / 4 + rows / RangeDivisor);
    const std::string ours = "SELECT COUNT(*) FROM %s EXCLUSIVE WHERE K >= " + low + " AND K < " + high;
    const std::string theirs = "SELECT COUNT(*) FROM t WHERE k >= " + low + " AND k < " + high;
    RunCase(state, "range count const", ours, theirs.c_str(), RangeOperations, [](int) { return std::vector<int32_t>{}; },
            0.1, "COUNT(*) over 1% of K, constant bounds (per execution)");
}

void BM_SqlVsSqlite_RangeRows(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0));
    const int32_t width = int32_t(rows / RangeDivisor);
    const std::vector<int32_t> starts = RandomNumbers(RangeOperations, 0, rows - width, 47);
    RunCase(state, "range rows", "SELECT Id, K, G, V, U FROM %s EXCLUSIVE WHERE K >= ? AND K < ?",
            "SELECT id, k, g, v, u FROM t WHERE k >= ? AND k < ?", RangeOperations / 5,
            [&](int i) {
                return std::vector<int32_t>{starts[size_t(i)], starts[size_t(i)] + width};
            },
            1.0, "the rows of 1% of K (per execution)");
}

void BM_SqlVsSqlite_GroupBy(benchmark::State& state) {
    // The bound takes in every row; a new value each execution all the same.
    RunCase(state, "group by", "SELECT G, COUNT(*), SUM(V), AVG(V) FROM %s EXCLUSIVE WHERE Id > ? GROUP BY G",
            "SELECT g, COUNT(*), SUM(v), SUM(v) / COUNT(v) FROM t WHERE id > ? GROUP BY g", 3,
            IdAboveMinus, 1.0, "GROUP BY G with COUNT, SUM, AVG (per execution)");
}

void BM_SqlVsSqlite_OrderAll(benchmark::State& state) {
    RunCase(state, "order all", "SELECT Id, U FROM %s EXCLUSIVE WHERE Id > ? ORDER BY U",
            "SELECT id, u FROM t WHERE id > ? ORDER BY u", 2, IdAboveMinus, 1.5,
            "every row ORDER BY an unindexed column (per execution)");
}

void BM_SqlVsSqlite_OrderTop(benchmark::State& state) {
    RunCase(state, "order top 100", "SELECT Id, U FROM %s EXCLUSIVE WHERE Id > ? ORDER BY U TOP 100",
            "SELECT id, u FROM t WHERE id > ? ORDER BY u LIMIT 100", 3, IdAboveMinus,
            1.0, "TOP 100 ORDER BY an unindexed column (per execution)");
}

void BM_SqlVsSqlite_DistinctIndexed(benchmark::State& state) {
    RunCase(state, "distinct indexed", "SELECT DISTINCT C FROM %d EXCLUSIVE", "SELECT DISTINCT c FROM dv", 3,
            [](int) { return std::vector<int32_t>{}; }, 1.0, "DISTINCT of an indexed column, 100 values (per execution)");
}

void BM_SqlVsSqlite_DistinctUnindexed(benchmark::State& state) {
    RunCase(state, "distinct", "SELECT DISTINCT H FROM %d EXCLUSIVE", "SELECT DISTINCT h FROM dv", 3,
            [](int) { return std::vector<int32_t>{}; }, 1.5,
            "DISTINCT of a column without index, 100 values (per execution)");
}

void BM_SqlVsSqlite_Join(benchmark::State& state) {
    RunCase(state, "join",
            "SELECT t.Id, t.V, s.W FROM %s t EXCLUSIVE INNER JOIN %j s EXCLUSIVE ON t.G = s.Id WHERE t.Id > ?",
            "SELECT t.id, t.v, s.w FROM t INNER JOIN s ON t.g = s.id WHERE t.id > ?", 2,
            IdAboveMinus, 1.5,
            "every row joined to 10^3 rows on their primary key (per execution)");
}

void BM_SqlVsSqlite_JoinLarge(benchmark::State& state) {
    RunCase(state, "join 10^5",
            "SELECT t.Id, t.V, s.W FROM %s t EXCLUSIVE INNER JOIN %l s EXCLUSIVE ON t.K = s.Id WHERE t.Id > ?",
            "SELECT t.id, t.v, s.w FROM t INNER JOIN sl s ON t.k = s.id WHERE t.id > ?", 2,
            IdAboveMinus, 1.5,
            "every row looks up 10^5 rows on their primary key (per execution)");
}

void BM_SqlVsSqlite_UnindexedCount(benchmark::State& state) {
    RunCase(state, "unindexed count", "SELECT COUNT(*) FROM %s EXCLUSIVE WHERE V < ?",
            "SELECT COUNT(*) FROM t WHERE v < ?", 5, [](int i) { return std::vector<int32_t>{-9800 + i}; }, 1.5,
            "COUNT(*) WHERE V < ?, V without index, about 1% (per execution)");
}

// One INSERT ... SELECT of t's rows into a fresh copy of its structure, timed
// from the preparation to the close that writes the last rows (ours) and from
// BEGIN to COMMIT (SQLite). A first pass, untimed, checks that both copies
// hold the same rows and warms both caches with t.
void BM_SqlVsSqlite_InsertSelect(benchmark::State& state) {
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const int32_t rows = int32_t(state.range(0));
    const char* name = "insert select";
    Pass timed;
    try {
        const ComparedTables& tables = FilledTables(rows);
        const std::string target = tables.CursorName + "Copy";
        const std::string text = "INSERT INTO " + target + " EXCLUSIVE SELECT Id, K, G, V, U FROM " +
                                 tables.CursorName + " EXCLUSIVE";
        const std::string check = "SELECT COUNT(*), SUM(K), SUM(V), SUM(U) FROM " + target + " EXCLUSIVE";
        const char* theirCheck = "SELECT COUNT(*), SUM(k), SUM(v), SUM(u) FROM d";
        for (auto _ : state) {
            for (int pass = 0; pass < 2; ++pass) {
                CreateOurTable(target);
                SqliteDatabase db(tables.SqliteFile);
                db.Execute("DROP TABLE IF EXISTS d");
                db.Execute(std::string("CREATE TABLE d") + SqliteColumns);
                db.Execute("CREATE INDEX dk ON d(k)");

                Clock::time_point start = Clock::now();
                int32_t ourRows = 0;
                {
                    TQueryStatement our(*Database().Directory);
                    our.PrepareStatement(text);
                    TDataCursor* result = nullptr;
                    std::string plan;
                    our.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
                    ourRows = our.RowsAffected;
                }
                const double ourSeconds = Seconds(start);
                start = Clock::now();
                db.Execute("BEGIN");
                db.Execute("INSERT INTO d SELECT id, k, g, v, u FROM t");
                db.Execute("COMMIT");
                const double theirSeconds = Seconds(start);
                const int32_t theirRows = int32_t(sqlite3_changes(db.Db));

                if (pass == 0) {
                    Statement their(db.Db, theirCheck);
                    const Answer ours = OurStatement(check).Execute({});
                    const Answer expected = SqliteExecute(their, {});
                    if (ourRows != rows || theirRows != rows || !(ours == expected)) {
                        state.SkipWithError((std::string(name) + ": the copies differ (rows " +
                                             std::to_string(ourRows) + " and " + std::to_string(theirRows) + ")")
                                                .c_str());
                        return;
                    }
                    continue;
                }
                timed.VarnokSeconds += ourSeconds;
                timed.SqliteSeconds += theirSeconds;
                timed.VarnokOps += 1;
                timed.SqliteOps += 1;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError((std::string(name) + ": " + error.what()).c_str());
        return;
    }
    Report(state, CaseRow(std::string("sql ") + name, rows, memory, "warm", 1.0), timed);
    state.SetLabel("INSERT ... SELECT of every row into an empty table (per statement)");
}

// ---------------------------------------------------------------------------
// Joins of many small tables

// Tables 1..64 of SmallRows rows: a, the primary key, 1..10; b a permutation
// of 1..10 that differs per table, so that every condition jK.b = jJ.a meets
// exactly one row. Ours are named kind + rows + "_" + k, SQLite's jk in a file
// of their own.
constexpr int32_t SmallRows = 10;
constexpr int MaxJoinTables = 64;

int32_t SmallB(int32_t table, int32_t a) { return (a * 3 + table) % SmallRows + 1; }

std::string SmallTableName(const ComparedTables& tables, int k) { return tables.CursorName + "_" + std::to_string(k); }

const ComparedTables& FilledSmallTables() {
    return FilledOnce("Small", MaxJoinTables, [](const ComparedTables& tables, int32_t count) {
        std::filesystem::remove(tables.SqliteFile);
        SqliteDatabase db(tables.SqliteFile);
        db.Execute("BEGIN");
        for (int k = 1; k <= count; ++k) {
            TTableDefinition definition;
            definition.Fields = {Field(1, "a", dtInteger), Field(2, "b", dtInteger)};
            definition.Indexes[PrimaryIndexSlot].SetUnique(true);
            definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, 1);
            CreateTableAs(SmallTableName(tables, k), definition);
            auto cursor = OpenCursorTable(SmallTableName(tables, k));
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            const std::string name = "j" + std::to_string(k);
            db.Execute("CREATE TABLE " + name + "(a INTEGER PRIMARY KEY, b INTEGER)");
            Statement insert(db.Db, ("INSERT INTO " + name + " VALUES(?, ?)").c_str());
            for (int32_t a = 1; a <= SmallRows; ++a) {
                const int32_t b = SmallB(k, a);
                cursor->InitRecordBuffer(record.data());
                cursor->PutField(1, record.data(), &a);
                cursor->PutField(2, record.data(), &b);
                cursor->AppendRecord(record.data(), false);
                sqlite3_bind_int(insert.Stmt, 1, a);
                sqlite3_bind_int(insert.Stmt, 2, b);
                insert.Step();
                insert.Reset();
            }
            cursor->CloseCursor();
        }
        db.Execute("COMMIT");
    });
}

// The shapes: a chain j1.b = j2.a AND j2.b = j3.a ..., a star jK.b = j1.a
// for every K > 1; each with FROM in table order, and with FROM in an order
// drawn from a fixed seed and the constant j<middle>.a = 3.
enum class JoinShape { Chain, Star, ChainShuffledConstant, StarShuffledConstant };

std::string JoinShapeName(JoinShape shape) {
    static const char* const names[] = {"chain", "star", "chain shuffled = 3", "star shuffled = 3"};
    return names[int(shape)];
}

// count(*) of the shape over `count` tables; `tables` names table k in FROM,
// as jk or with the correlation name jk.
std::string JoinShapeText(JoinShape shape, int count, const std::function<std::string(int)>& tables) {
    const bool chain = shape == JoinShape::Chain || shape == JoinShape::ChainShuffledConstant;
    const bool shuffled = shape == JoinShape::ChainShuffledConstant || shape == JoinShape::StarShuffledConstant;
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 1);
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(count)));
    std::string from, where;
    for (int k = 1; k <= count; ++k) {
        from += (k > 1 ? ", " : "") + tables(order[size_t(k - 1)]);
        if (k == 1) continue;
        const std::string j = "j" + std::to_string(k);
        where += (where.empty() ? "" : " AND ") +
                 (chain ? "j" + std::to_string(k - 1) + ".b = " + j + ".a" : j + ".b = j1.a");
    }
    if (shuffled) where += " AND j" + std::to_string((count + 1) / 2) + ".a = 3";
    return "SELECT count(*) FROM " + from + " WHERE " + where;
}

// Stops our execution once it has run `Cap` seconds; asked once per driver
// row.
struct JoinTimeCap {
    Clock::time_point Start = Clock::now();
    double Cap;
    bool Reached = false;
    static void Check(void* context, uint16_t, bool& abort) {
        auto& cap = *static_cast<JoinTimeCap*>(context);
        if (Seconds(cap.Start) > cap.Cap) abort = cap.Reached = true;
    }
};

// Our count(*) statement, prepared once; nullopt when the cap stopped an
// execution.
class OurCount {
public:
    explicit OurCount(const std::string& text) : Handle(*Database().Directory) { Handle.PrepareStatement(text); }

    std::optional<int64_t> Execute(JoinTimeCap* cap = nullptr) {
        if (cap != nullptr) Handle.SetOnQueryProgress(cap, &JoinTimeCap::Check);
        TDataCursor* result = nullptr;
        std::string plan;
        if (!Handle.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan) || result == nullptr)
            return std::nullopt;
        std::vector<uint8_t> row(size_t(result->GetRecordSize()));
        result->SetToBegin();
        if (result->GetNextRecord(row.data()) != FetchOk) return std::nullopt;
        bool isNull = false;
        uint8_t value[8] = {};
        result->GetField(1, row.data(), value, isNull);
        if (result->GetFieldDescriptor(1)->Type() == dtLargeInt) {
            int64_t count = 0;
            std::memcpy(&count, value, 8);
            return count;
        }
        int32_t count = 0;
        std::memcpy(&count, value, 4);
        return count;
    }

private:
    TQueryStatement Handle;
};

int64_t SqliteCount(Statement& statement) {
    statement.Step();
    const int64_t count = sqlite3_column_int64(statement.Stmt, 0);
    statement.Reset();
    return count;
}

// Repeats `work` for half a second of processor time and adds it to `seconds`
// and `operations`.
void RepeatHalfSecond(double& seconds, int64_t& operations, const std::function<void()>& work) {
    const Clock::time_point start = Clock::now();
    do {
        work();
        ++operations;
    } while (Seconds(start) < 0.5);
    seconds += Seconds(start);
}

// Two passes: "prepare" prepares, executes and reads the count each time on
// both sides; "execute" executes a statement prepared once (our join order is
// chosen at execution). A first execution checks that both sides agree; ours
// is stopped at VARNOK_BENCH_JOIN_CAP seconds (default 20; checked once per
// driver row), and the case then reports that lower bound with a note.
void BM_SqlVsSqlite_ManyTableJoin(benchmark::State& state) {
    const int count = int(state.range(0));
    const JoinShape shape = JoinShape(state.range(1));
    const Memory memory = Memory::Equal256MiB;
    EngineScope scope(memory);
    const std::string name = "join " + JoinShapeName(shape) + " of " + std::to_string(count) + " tables";
    const char* capText = std::getenv("VARNOK_BENCH_JOIN_CAP");
    const double capSeconds = capText != nullptr ? std::atof(capText) : 20.0;
    const auto row = [&](const char* pass, const char* note = "") {
        SummaryRow summary = CaseRow("sql " + name, SmallRows, memory, pass, std::nullopt, note);
        summary.Target = 20.0;
        return summary;
    };
    Pass prepared, executed;
    try {
        const ComparedTables& tables = FilledSmallTables();
        const std::string ours = JoinShapeText(shape, count, [&](int k) {
            return SmallTableName(tables, k) + " j" + std::to_string(k) + " EXCLUSIVE";
        });
        const std::string theirs = JoinShapeText(shape, count, [](int k) { return "j" + std::to_string(k); });
        for (auto _ : state) {
            SqliteDatabase db(tables.SqliteFile);
            Statement their(db.Db, theirs.c_str());
            const int64_t expected = SqliteCount(their);
            JoinTimeCap cap{Clock::now(), capSeconds};
            const std::optional<int64_t> first = OurCount(ours).Execute(&cap);
            const double firstSeconds = Seconds(cap.Start);
            if (cap.Reached || firstSeconds > capSeconds) {
                Pass stopped{firstSeconds, 1, 0, 1};
                const Clock::time_point start = Clock::now();
                Statement(db.Db, theirs.c_str()).Step();
                stopped.SqliteSeconds = Seconds(start);
                char note[80];
                std::snprintf(note, sizeof note, "stopped at the cap after %.1f s", firstSeconds);
                Report(state, row("prepare", note), stopped);
                state.SkipWithError((name + ": " + note + "; SQLite counts " + std::to_string(expected)).c_str());
                return;
            }
            if (first != expected) {
                state.SkipWithError((name + ": the answers differ (" + (first ? std::to_string(*first) : "none") +
                                     " and " + std::to_string(expected) + ")")
                                        .c_str());
                return;
            }
            RepeatHalfSecond(prepared.VarnokSeconds, prepared.VarnokOps, [&] { OurCount(ours).Execute(); });
            RepeatHalfSecond(prepared.SqliteSeconds, prepared.SqliteOps,
                             [&] { Statement(db.Db, theirs.c_str()).Step(); });
            OurCount our(ours);
            RepeatHalfSecond(executed.VarnokSeconds, executed.VarnokOps, [&] { our.Execute(); });
            RepeatHalfSecond(executed.SqliteSeconds, executed.SqliteOps, [&] { SqliteCount(their); });
        }
    } catch (const std::exception& error) {
        state.SkipWithError((name + ": " + error.what()).c_str());
        return;
    }
    Report(state, row("prepare", prepared.VarnokMicros() >= 1e6 ? "over 1 s" : ""), prepared);
    Report(state, row("execute", executed.VarnokMicros() >= 1e6 ? "over 1 s" : ""), executed, "_prepared");
    state.SetLabel("count(*) of the join; bound: under 1 s and 20 x SQLite");
}

// Changes V of the rows of 1% of K, a new range each execution, on both
// sides; the last case, as it changes t for those after it.
void BM_SqlVsSqlite_UpdateRange(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0));
    const int32_t width = int32_t(rows / RangeDivisor);
    const std::vector<int32_t> starts = RandomNumbers(RangeOperations, 0, rows - width, 53);
    RunCase(state, "update range", "UPDATE %s EXCLUSIVE SET V = V + 1 WHERE K >= ? AND K < ?",
            "UPDATE t SET v = v + 1 WHERE k >= ? AND k < ?", RangeOperations / 5,
            [&](int i) {
                return std::vector<int32_t>{starts[size_t(i)], starts[size_t(i)] + width};
            },
            1.0, "UPDATE of the rows of 1% of K (per execution)");
}

// ---------------------------------------------------------------------------
// Compound index ranges and outer joins by key
//
// cx, 10^6 rows beside t: (Id primary key, A of 100 values, B scattered over
// 0..999999, C) with one index on (A, B); SQLite's cx in t's file with the
// same index. `A = ? AND B > ? AND B < ?` holds on about 100 of A's 10^4
// rows, as rows and as a COUNT(*). The LEFT OUTER JOIN reads every row of t
// and looks K up in the 10^5 rows of sl: one row in ten finds one, the others
// read W as NULL. Each case runs three timed passes and reports the median
// pass by our processor time.

constexpr int32_t CompoundValues = 100;
constexpr int32_t CompoundSpread = 1000000;
constexpr int32_t CompoundWidth = 10000;

int32_t CompoundA(int32_t id) { return int32_t(int64_t(id) * 31 % CompoundValues); }
int32_t CompoundB(int32_t id) { return int32_t(int64_t(id) * 7919 % CompoundSpread); }

const std::string& FilledCompoundTable(const ComparedTables& big, int32_t rows) {
    return FilledOnce("Compound", rows, [&big](const ComparedTables& tables, int32_t count) {
               FillIntegerTable(big, tables, "cx", {"Id", "A", "B", "C"}, 0, 1, count, [](int32_t id) {
                   return std::vector<int32_t>{id, CompoundA(id), CompoundB(id), VOf(id)};
               });
               TQueryStatement index(*Database().Directory);
               index.PrepareStatement("CREATE INDEX ByAB ON \"" + tables.CursorName + "\" (A, B)");
               TDataCursor* result = nullptr;
               std::string plan;
               index.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
               SqliteDatabase(big.SqliteFile).Execute("CREATE INDEX cx_ab ON cx(a, b)");
           })
        .CursorName;
}

// ---------------------------------------------------------------------------
// ORDER BY an unindexed text column with TOP: nx holds (Id integer primary
// key, Name a text of six lower-case letters, each row's its own, in no
// order of Id), ours on its own, SQLite's as nx in t's file.

constexpr int32_t NameLetters = 6;

std::string NameOf(int32_t id, int32_t rows) {
    int64_t code = int64_t(id) * 7919 % rows;
    std::string name(size_t(NameLetters), 'a');
    for (int32_t i = NameLetters - 1; i >= 0; --i, code /= 26) name[size_t(i)] = char('a' + code % 26);
    return name;
}

const std::string& FilledNameTable(const ComparedTables& big, int32_t rows) {
    return FilledOnce("Names", rows, [&big](const ComparedTables& tables, int32_t count) {
               TTableDefinition definition;
               definition.Fields = {Field(1, "Id", dtInteger), Field(2, "Name", dtString, 16)};
               definition.Indexes[PrimaryIndexSlot].SetUnique(true);
               definition.Indexes[PrimaryIndexSlot].SetFieldNumber(0, 1);
               CreateTableAs(tables.CursorName, definition);
               auto cursor = OpenCursorTable(tables.CursorName);
               std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
               SqliteDatabase db(big.SqliteFile);
               db.Execute("DROP TABLE IF EXISTS nx");
               db.Execute("CREATE TABLE nx(id INTEGER PRIMARY KEY, name TEXT)");
               db.Execute("BEGIN");
               {
                   Statement insert(db.Db, "INSERT INTO nx VALUES(?, ?)");
                   for (int32_t id = 1; id <= count; ++id) {
                       const std::string name = NameOf(id, count);
                       cursor->InitRecordBuffer(record.data());
                       cursor->PutField(1, record.data(), &id);
                       cursor->PutField(2, record.data(), name.c_str());
                       cursor->AppendRecord(record.data(), false);
                       sqlite3_bind_int(insert.Stmt, 1, id);
                       sqlite3_bind_text(insert.Stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                       insert.Step();
                       insert.Reset();
                   }
               }
               db.Execute("COMMIT");
               cursor->CloseCursor();
           })
        .CursorName;
}

// RunCase's statement pair timed in three passes after the checked first
// execution (each pass `RepeatFactor` times over); the pass of median varnok
// time is reported.
void RunMedianCase(benchmark::State& state, const char* name, const std::string& ours, const char* theirs,
                   int executions, const Values& values, double target, const char* label) {
    const int repeat = RepeatFactor();
    const Memory memory = MemoryOf(state.range(1));
    EngineScope scope(memory);
    const int32_t rows = int32_t(state.range(0));
    std::vector<Pass> passes;
    const bool ran = RunComparedCase(
        state, name, ours, theirs, values,
        [&](OurStatement& our, Statement& their, const std::string& text, const std::string& plan) {
            // Every execution's answer checked, untimed; the passes then read the same rows.
            for (int i = 1; i < executions; ++i)
                if (!(our.Execute(values(i)) == SqliteExecute(their, values(i)))) {
                    state.SkipWithError((std::string(name) + ": the answers differ").c_str());
                    return false;
                }
            for (int p = 0; p < 3; ++p) {
                Pass pass;
                Clock::time_point start = Clock::now();
                for (int r = 0; r < repeat; ++r)
                    for (int i = 0; i < executions; ++i) our.Execute(values(i));
                pass.VarnokSeconds = Seconds(start);
                start = Clock::now();
                for (int r = 0; r < repeat; ++r)
                    for (int i = 0; i < executions; ++i) SqliteExecute(their, values(i));
                pass.SqliteSeconds = Seconds(start);
                pass.VarnokOps = pass.SqliteOps = int64_t(executions) * repeat;
                passes.push_back(pass);
            }
            if (memory == Memory::Equal256MiB || memory == Memory::Defaults)
                PlanNotes().push_back("== " + std::string(name) + "\n" + text + "\n" + plan);
            return true;
        });
    if (!ran || passes.empty()) return;
    std::sort(passes.begin(), passes.end(),
              [](const Pass& a, const Pass& b) { return a.VarnokSeconds < b.VarnokSeconds; });
    Report(state, CaseRow(std::string("sql ") + name, rows, memory, "median of 3", target), passes[passes.size() / 2]);
    state.SetLabel(label);
}

std::string WithOurTables(std::string text, const ComparedTables& tables, int32_t rows) {
    if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, tables.CursorName);
    if (const size_t at = text.find("%j"); at != std::string::npos) text.replace(at, 2, FilledJoinedTable(tables));
    if (const size_t at = text.find("%l"); at != std::string::npos)
        text.replace(at, 2, FilledLargeJoinedTable(tables));
    if (const size_t at = text.find("%d"); at != std::string::npos)
        text.replace(at, 2, FilledDistinctTable(tables, rows));
    if (const size_t at = text.find("%c"); at != std::string::npos)
        text.replace(at, 2, "\"" + FilledCompoundTable(tables, rows) + "\"");
    if (const size_t at = text.find("%n"); at != std::string::npos) text.replace(at, 2, FilledNameTable(tables, rows));
    return text;
}

// Execution i's (A, low B, high B).
std::vector<int32_t> CompoundValuesOf(int i) {
    static const std::vector<int32_t> as = RandomNumbers(RangeOperations, 0, CompoundValues - 1, 61);
    static const std::vector<int32_t> lows = RandomNumbers(RangeOperations, 0, CompoundSpread - CompoundWidth, 67);
    return {as[size_t(i)], lows[size_t(i)], lows[size_t(i)] + CompoundWidth};
}

void BM_SqlVsSqlite_OrderTopText(benchmark::State& state) {
    RunMedianCase(state, "order top 100 text", "SELECT Id, Name FROM %n EXCLUSIVE WHERE Id > ? ORDER BY Name TOP 100",
                  "SELECT id, name FROM nx WHERE id > ? ORDER BY name LIMIT 100", 3,
                  IdAboveMinus, 1.0,
                  "TOP 100 ORDER BY an unindexed text column (per execution)");
}

void BM_SqlVsSqlite_OrderTopTextDescending(benchmark::State& state) {
    RunMedianCase(state, "order top 100 text desc",
                  "SELECT Id, Name FROM %n EXCLUSIVE WHERE Id > ? ORDER BY Name DESC, Id TOP 100",
                  "SELECT id, name FROM nx WHERE id > ? ORDER BY name DESC, id LIMIT 100", 3,
                  IdAboveMinus, 1.0,
                  "TOP 100 ORDER BY an unindexed text column DESC, then Id (per execution)");
}

void BM_SqlVsSqlite_CompoundRangeRows(benchmark::State& state) {
    RunMedianCase(state, "compound range rows", "SELECT Id, A, B, C FROM %c EXCLUSIVE WHERE A = ? AND B > ? AND B < ?",
                  "SELECT id, a, b, c FROM cx WHERE a = ? AND b > ? AND b < ?", RangeOperations, CompoundValuesOf,
                  1.0, "rows of A = ? AND B in a range, index on (A, B) (per execution)");
}

void BM_SqlVsSqlite_CompoundRangeCount(benchmark::State& state) {
    RunMedianCase(state, "compound range count", "SELECT COUNT(*) FROM %c EXCLUSIVE WHERE A = ? AND B > ? AND B < ?",
                  "SELECT COUNT(*) FROM cx WHERE a = ? AND b > ? AND b < ?", RangeOperations, CompoundValuesOf, 1.0,
                  "COUNT(*) of A = ? AND B in a range, index on (A, B) (per execution)");
}

void BM_SqlVsSqlite_LeftOuterJoin(benchmark::State& state) {
    RunMedianCase(state, "left outer join",
                  "SELECT t.Id, t.V, s.W FROM %s t EXCLUSIVE LEFT OUTER JOIN %l s EXCLUSIVE ON t.K = s.Id "
                  "WHERE t.Id > ?",
                  "SELECT t.id, t.v, s.w FROM t LEFT OUTER JOIN sl s ON t.k = s.id WHERE t.id > ?", 1,
                  IdAboveMinus, 1.5,
                  "every row LEFT OUTER JOINed to 10^5 rows on their primary key (per execution)");
}

// ---------------------------------------------------------------------------
// A large cache never reads slower than a small one
//
// At the run's end, every SQL statement measured at both equal memories is
// checked: our time at 256 MiB must not pass our time at 2 MiB. One line per
// statement in the summary, met or missed, with both times and their ratio.

void CheckLargeCacheNeverSlower() {
    std::vector<std::string> lines;
    int missed = 0;
    for (const SummaryRow& small : SummaryRows()) {
        if (small.Case.rfind("sql ", 0) != 0 || small.Memory != MemoryName(Memory::Equal2MiB)) continue;
        for (const SummaryRow& large : SummaryRows()) {
            if (large.Case != small.Case || large.Rows != small.Rows || large.Temperature != small.Temperature ||
                large.Memory != MemoryName(Memory::Equal256MiB) || small.VarnokMicros <= 0)
                continue;
            const double ratio = large.VarnokMicros / small.VarnokMicros;
            const bool met = ratio <= 1.0;
            missed += met ? 0 : 1;
            char line[200];
            std::snprintf(line, sizeof line, "  %-28s %-11s 2 MiB %10.1f us  256 MiB %10.1f us  256/2 %5.2f  %s",
                          small.Case.c_str(), small.Temperature.c_str(), small.VarnokMicros, large.VarnokMicros,
                          ratio, met ? "met" : "MISSED");
            lines.push_back(line);
        }
    }
    if (lines.empty()) return;
    SummaryChecks().push_back("\n256 MiB never slower than 2 MiB, our time per statement (" + LoadNote() + "): " +
                              std::to_string(lines.size() - size_t(missed)) + " met, " + std::to_string(missed) +
                              " missed");
    for (const std::string& line : lines) SummaryChecks().push_back(line);
}

[[maybe_unused]] const bool LargeCacheCheckScheduled = (AtRunEnd(CheckLargeCacheNeverSlower), true);

void RowsAndMemory(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"rows", "memory"})
        ->ArgsProduct({{1000000}, {0, 1}})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SqlVsSqlite_PointSelect)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_RangeCount)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_RangeCountConstants)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_RangeRows)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_GroupBy)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_OrderAll)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_OrderTop)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_DistinctIndexed)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_DistinctUnindexed)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_Join)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_JoinLarge)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_UnindexedCount)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_InsertSelect)->Apply(RowsAndMemory);
// The join of two tables shows what a statement costs whatever its joins.
BENCHMARK(BM_SqlVsSqlite_ManyTableJoin)
    ->ArgNames({"tables", "shape"})
    ->Args({2, 0})
    ->ArgsProduct({{7, 20, 64}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlVsSqlite_CompoundRangeRows)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_CompoundRangeCount)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_LeftOuterJoin)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_OrderTopText)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_OrderTopTextDescending)->Apply(RowsAndMemory);
BENCHMARK(BM_SqlVsSqlite_UpdateRange)->Apply(RowsAndMemory);

// ---------------------------------------------------------------------------
// Small statements
//
// What a statement costs besides its rows: on a table of 10 and one of 1,000
// rows, a (Id integer primary key, K integer indexed, V integer plain) and b
// (Id integer primary key, W integer), each statement's text prepared,
// executed, read and freed ("prepare"), and the same statement prepared once
// and executed again with new parameters ("execute"). Both in processor time
// and in elapsed time (a statement that waits for the disk shows only in the
// latter); each figure the median of 3 passes of at least 0.1 s each.

constexpr int SmallPasses = 3;

// The benchmark database's folder as a program's database component opens it:
// through the session, which then finds it again for each statement's tables.
// Opened once per memory setting and kept, as the benchmark databases are.
TDataDirectory* SessionDirectory() {
    static TDataDirectory* directories[MemorySettings] = {};
    TDataDirectory*& directory = directories[int(CurrentMemory)];
    if (directory == nullptr)
        directory = Database().Session->OpenDatabase("", Database().Directory->GetPath(), false, false, false);
    return directory;
}

int32_t FewK(int32_t id, int32_t rows) { return int32_t(int64_t(id) * 7 % rows); }

// Our tables "Few<rows>" (a) and "FewPair<rows>" (b), SQLite's a and b in a
// file of their own.
const ComparedTables& FilledFewTables(int32_t rows) {
    return FilledOnce("Few", rows, [](const ComparedTables& tables, int32_t count) {
        std::filesystem::remove(tables.SqliteFile);
        FillIntegerTable(tables, tables, "a", {"Id", "K", "V"}, 2, 1, count,
                         [count](int32_t id) { return std::vector<int32_t>{id, FewK(id, count), id % 7}; });
        const ComparedTables pair{tables.CursorName + "Pair", tables.SqliteFile};
        FillIntegerTable(tables, pair, "b", {"Id", "W"}, 0, 0, count - 1,
                         [](int32_t id) { return std::vector<int32_t>{id, WOf(id)}; });
    });
}

// One timed figure: microseconds per statement, processor and elapsed.
struct SmallFigure {
    double Cpu = 0;
    double Wall = 0;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of SmallPasses passes of `work(i)`, each run for at least 0.1 s
// of processor time and 16 statements.
SmallFigure TimeSmall(const std::function<void(int)>& work) {
    std::vector<double> cpu, wall;
    int counter = 0;
    for (int pass = 0; pass < SmallPasses; ++pass) {
        const Clock::time_point start = Clock::now();
        const auto wallStart = std::chrono::steady_clock::now();
        int64_t operations = 0;
        // The clock is read every 16 statements: reading the processor time
        // is a system call that would weigh on statements of a microsecond.
        do {
            for (int i = 0; i < 16; ++i) work(counter++);
            operations += 16;
        } while (Seconds(start) < 0.1);
        cpu.push_back(Seconds(start) / double(operations) * 1e6);
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() /
                       double(operations) * 1e6);
    }
    return {Median(cpu), Median(wall)};
}

// SmallPasses passes of `rows` inserts (`insert(i)`) followed by the deletes
// of the same rows (`remove(i)`): the median time of one pair. `between`,
// untimed, readies the statements of each half (true: the deletes).
SmallFigure TimePairs(const std::function<void(int)>& insert, const std::function<void(int)>& remove,
                      const std::function<void(bool)>& between = [](bool) {}) {
    constexpr int Pairs = 200;
    std::vector<double> cpu, wall;
    for (int pass = 0; pass < SmallPasses; ++pass) {
        double cpuSeconds = 0, wallSeconds = 0;
        for (int half = 0; half < 2; ++half) {
            between(half == 1);
            const Clock::time_point start = Clock::now();
            const auto wallStart = std::chrono::steady_clock::now();
            for (int i = 0; i < Pairs; ++i) (half == 0 ? insert : remove)(i);
            cpuSeconds += Seconds(start);
            wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        }
        cpu.push_back(cpuSeconds / Pairs * 1e6);
        wall.push_back(wallSeconds / Pairs * 1e6);
    }
    return {Median(cpu), Median(wall)};
}

enum class SmallShape { Point, Join, GroupBy, InsertDelete };

struct SmallCase {
    const char* Name;
    std::string Ours;       // %a and %b stand for our tables
    const char* Theirs;
    int Parameters;         // parameter count: 1, or 3 for the insert
};

SmallCase SmallCaseOf(SmallShape shape) {
    switch (shape) {
        case SmallShape::Point:
            return {"point", "SELECT Id, K, V FROM %a EXCLUSIVE WHERE Id = ?", "SELECT id, k, v FROM a WHERE id = ?", 1};
        case SmallShape::Join:
            return {"join",
                    "SELECT a.Id, a.V, b.W FROM %a a EXCLUSIVE INNER JOIN %b b EXCLUSIVE ON a.K = b.Id WHERE a.Id = ?",
                    "SELECT a.id, a.v, b.w FROM a INNER JOIN b ON a.k = b.id WHERE a.id = ?", 1};
        case SmallShape::GroupBy:
            return {"group by", "SELECT V, COUNT(*) FROM %a EXCLUSIVE WHERE Id > ? GROUP BY V",
                    "SELECT v, COUNT(*) FROM a WHERE id > ? GROUP BY v", 1};
        default:
            return {"insert+delete", "INSERT INTO %a EXCLUSIVE (Id, K, V) VALUES (?, ?, ?)",
                    "INSERT INTO a (id, k, v) VALUES (?, ?, ?)", 3};
    }
}

std::string WithFewTables(std::string text, const ComparedTables& tables) {
    if (const size_t a = text.find("%a"); a != std::string::npos) text.replace(a, 2, tables.CursorName);
    if (const size_t b = text.find("%b"); b != std::string::npos) text.replace(b, 2, tables.CursorName + "Pair");
    return text;
}

void BM_SqlVsSqlite_SmallStatement(benchmark::State& state) {
    const int32_t rows = int32_t(state.range(0));
    const Memory memory = MemoryOf(state.range(1));
    const SmallShape shape = SmallShape(state.range(2));
    EngineScope scope(memory);
    const SmallCase small = SmallCaseOf(shape);
    const std::string name = std::string("small ") + small.Name;
    const bool insert = shape == SmallShape::InsertDelete;
    // The rows the statements look for; an inserted row takes an Id beyond
    // the table's and is deleted again at once.
    const std::vector<int32_t> ids = RandomNumbers(64, 1, rows, 61);
    const auto values = [&](int i) {
        const int32_t id = ids[size_t(i) % ids.size()];
        if (insert) return std::vector<int32_t>{rows + 1 + i, id, id % 7};
        return std::vector<int32_t>{shape == SmallShape::GroupBy ? -(i % 64) : id};
    };
    SmallFigure ours[2], theirs[2];
    TDataDirectory* const directory = SessionDirectory();
    try {
        const ComparedTables& tables = FilledFewTables(rows);
        const std::string text = WithFewTables(small.Ours, tables);
        const std::string deleteText = WithFewTables("DELETE FROM %a EXCLUSIVE WHERE Id = ?", tables);
        const std::string check = WithFewTables("SELECT COUNT(*), SUM(Id), SUM(K), SUM(V) FROM %a EXCLUSIVE", tables);
        for (auto _ : state) {
            SqliteDatabase db(tables.SqliteFile);
            // Untimed: both answers, both caches warmed.
            {
                std::optional<OurStatement> our(std::in_place, text, directory);
                Statement their(db.Db, small.Theirs);
                const Answer first = our->Execute(values(0));
                const Answer expected = SqliteExecute(their, values(0));
                if (insert) {
                    our.reset();
                    OurStatement(deleteText, directory).Execute({values(0)[0]});
                    Statement theirDelete(db.Db, "DELETE FROM a WHERE id = ?");
                    SqliteExecute(theirDelete, {values(0)[0]});
                }
                if (!(first == expected)) {
                    state.SkipWithError((name + ": the answers differ (rows " + std::to_string(first.Rows) + " and " +
                                         std::to_string(expected.Rows) + ")")
                                            .c_str());
                    return;
                }
            }
            if (insert) {
                // Our INSERT and DELETE each hold the table exclusively while
                // prepared: each pass inserts its rows, then deletes them.
                ours[0] = TimePairs(
                    [&](int i) { OurStatement(text, directory).Execute(values(i)); },
                    [&](int i) { OurStatement(deleteText, directory).Execute({values(i)[0]}); });
                theirs[0] = TimePairs(
                    [&](int i) {
                        Statement their(db.Db, small.Theirs);
                        SqliteExecute(their, values(i));
                    },
                    [&](int i) {
                        Statement theirDelete(db.Db, "DELETE FROM a WHERE id = ?");
                        SqliteExecute(theirDelete, {values(i)[0]});
                    });
                std::optional<OurStatement> ourInsert, ourDelete;
                ours[1] = TimePairs([&](int i) { ourInsert->Execute(values(i)); },
                                    [&](int i) { ourDelete->Execute({values(i)[0]}); },
                                    [&](bool deleting) {
                                        ourInsert.reset();
                                        ourDelete.reset();
                                        if (deleting) ourDelete.emplace(deleteText, directory); else ourInsert.emplace(text, directory);
                                    });
                ourInsert.reset();
                ourDelete.reset();
                Statement their(db.Db, small.Theirs);
                Statement theirDelete(db.Db, "DELETE FROM a WHERE id = ?");
                theirs[1] = TimePairs([&](int i) { SqliteExecute(their, values(i)); },
                                      [&](int i) { SqliteExecute(theirDelete, {values(i)[0]}); });
            } else {
                ours[0] = TimeSmall([&](int i) { OurStatement(text, directory).Execute(values(i)); });
                theirs[0] = TimeSmall([&](int i) {
                    Statement their(db.Db, small.Theirs);
                    SqliteExecute(their, values(i));
                });
                {
                    OurStatement our(text, directory);
                    ours[1] = TimeSmall([&](int i) { our.Execute(values(i)); });
                }
                Statement their(db.Db, small.Theirs);
                theirs[1] = TimeSmall([&](int i) { SqliteExecute(their, values(i)); });
            }
            // Both tables as they were: every inserted row deleted again.
            Statement theirCheck(db.Db, "SELECT COUNT(*), SUM(id), SUM(k), SUM(v) FROM a");
            if (!(OurStatement(check, directory).Execute({}) == SqliteExecute(theirCheck, {})))
                state.SkipWithError((name + ": the tables differ afterwards").c_str());
        }
    } catch (const std::exception& error) {
        state.SkipWithError((name + ": " + error.what()).c_str());
        return;
    }
    static const char* const passes[2] = {"prepare", "execute"};
    static const double targets[2] = {3.0, 2.0};
    for (int p = 0; p < 2; ++p)
        for (int wall = 0; wall < 2; ++wall) {
            SummaryRow row;
            row.Case = "sql " + name;
            row.Rows = rows;
            row.Memory = MemoryName(memory);
            row.Temperature = std::string(passes[p]) + (wall != 0 ? " wall" : " cpu");
            row.Target = targets[p];
            row.VarnokMicros = wall != 0 ? ours[p].Wall : ours[p].Cpu;
            row.SqliteMicros = wall != 0 ? theirs[p].Wall : theirs[p].Cpu;
            AddSummaryRow(row);
            const std::string suffix = std::string("_") + passes[p] + (wall != 0 ? "_wall" : "");
            state.counters["varnok_us" + suffix] = row.VarnokMicros;
            state.counters["sqlite_us" + suffix] = row.SqliteMicros;
            state.counters["ratio" + suffix] = row.VarnokMicros / row.SqliteMicros;
        }
    state.SetLabel(insert ? "INSERT of one row, then DELETE of it (per pair)" : "per statement");
}

BENCHMARK(BM_SqlVsSqlite_SmallStatement)
    ->ArgNames({"rows", "memory", "shape"})
    ->ArgsProduct({{10, 1000}, {0, 1}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);


}  // namespace
