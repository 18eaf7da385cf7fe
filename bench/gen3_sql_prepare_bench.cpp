// Preparing statements with generation 3's SQL engine against preparing the
// same texts with generation 4's, in one run: a one-table SELECT with WHERE
// and ORDER BY, a GROUP BY with HAVING, a five-table join, an INSERT ...
// SELECT and a CREATE TABLE, each over tables t1..t5 of (a integer, b
// integer) with a few rows. Every iteration creates a statement, prepares the
// text and frees the statement, on both sides; the processor time of each
// side is summed and "ratio" is generation 3's over generation 4's (the bound
// is 1.2).
//
// Alone, generation 3 prepares a statement of 100 KB (an IN list) and a join
// of 64 tables chained by equalities; the bound is well under a second.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "bench/sqlite_comparison.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/sql/query_statement.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/query_statement.h"

using namespace varnok_bench;

namespace {

constexpr const char* PrepareTexts[] = {
    "SELECT a, b FROM t1 WHERE a > 5 ORDER BY b",
    "SELECT a, MAX(b) FROM t1 GROUP BY a HAVING MAX(b) > 1",
    "SELECT t1.a, t5.b FROM t1, t2, t3, t4, t5 WHERE t1.a = t2.a AND t2.b = t3.a AND t3.b = t4.a AND t4.b = t5.a",
    "INSERT INTO t2 SELECT a, b FROM t1",
    "CREATE TABLE fresh (a INTEGER, b INTEGER)",
};
constexpr int JoinTables = 64;

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

varnok3::TDataDirectory& Gen3Database() {
    static varnok3::TDataDirectory* database = nullptr;
    if (database != nullptr) return *database;
    if (!varnok3::EngineStarted()) varnok3::StartEngine();
    const std::string folder = Folder().Os + "/gen3-sql-prepare";
    std::filesystem::create_directories(folder + "/private");
    varnok3::TDataSession& session = varnok3::GetCurrentSession();
    session.SetPrivateDir(EngineFolder(folder + "/private"));
    database = &session.OpenDatabase("Gen3Prepare", EngineFolder(folder));
    for (int n = 1; n <= JoinTables; ++n) {
        varnok3::TCreateTableParams params;
        varnok3::TFieldDescriptor a, b;
        a.FieldNumber = 1, a.Name = "a", a.Type = varnok3::ftInteger;
        b.FieldNumber = 2, b.Name = "b", b.Type = varnok3::ftInteger;
        params.FieldDefs = {a, b};
        params.IndexDefs[0].FieldNumbers[0] = 1;
        params.IndexDefs[0].Unique = true;
        varnok3::TCursorTarget target;
        target.Directory = database;
        target.TableName = "t" + std::to_string(n);
        target.Exclusive = true;
        varnok3::CreateTable(target, params);
    }
    return *database;
}

void Gen4Tables() {
    static bool made = false;
    if (made) return;
    made = true;
    for (int n = 1; n <= 5; ++n) {
        varnok4::TQueryStatement statement(*Database().Directory);
        statement.PrepareStatement("CREATE TABLE t" + std::to_string(n) + " (a INTEGER, b INTEGER, PRIMARY KEY (a))");
        varnok4::TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    }
}

void Gen3PrepareVsGen4(benchmark::State& state) {
    const char* text = PrepareTexts[state.range(0)];
    EngineScope scope(Memory::Defaults);
    varnok3::TDataDirectory& gen3 = Gen3Database();
    Gen4Tables();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        double start = CpuSeconds();
        {
            varnok3::TQueryStatement statement(gen3);
            statement.SetMaxRowCount(-1);
            statement.PrepareStatement(text);
        }
        double middle = CpuSeconds();
        {
            varnok4::TQueryStatement statement(*Database().Directory);
            statement.PrepareStatement(text);
        }
        double end = CpuSeconds();
        ours += middle - start;
        theirs += end - middle;
    }
    state.SetLabel(text);
    state.counters["gen3_us"] = ours / double(state.iterations()) * 1e6;
    state.counters["gen4_us"] = theirs / double(state.iterations()) * 1e6;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(Gen3PrepareVsGen4)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void Gen3PrepareLarge(benchmark::State& state) {
    varnok3::TDataDirectory& gen3 = Gen3Database();
    std::string text;
    if (state.range(0) == 0) {
        text = "SELECT a FROM t1 WHERE a IN (0";
        for (int n = 1; text.size() < 100 * 1024; ++n) text += ", " + std::to_string(n);
        text += ")";
    } else {
        text = "SELECT t1.a FROM t1";
        for (int n = 2; n <= JoinTables; ++n) text += ", t" + std::to_string(n);
        text += " WHERE t1.b = t2.a";
        for (int n = 2; n < JoinTables; ++n)
            text += " AND t" + std::to_string(n) + ".b = t" + std::to_string(n + 1) + ".a";
    }
    for (auto _ : state) {
        varnok3::TQueryStatement statement(gen3);
        statement.SetMaxRowCount(-1);
        statement.PrepareStatement(text);
    }
    state.SetLabel(state.range(0) == 0 ? "100 KB IN list" : "64-table join");
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(Gen3PrepareLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
