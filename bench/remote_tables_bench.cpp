// A closed-table operation through the server: a remote session optimizes a
// table of 10^5 records (Id integer, Name string of 40; a secondary index on
// Name, the order of the rewrite) in the server's database, once with its
// progress relayed to the client's callback at 100 steps (`ProgressSteps` 100:
// a callback message per percent) and once without, in the same run. The
// server runs in the same process over 127.0.0.1.
//
// The two kinds alternate over several rounds on the same table and the
// median of each is kept, so that a busy machine weighs on both alike. The
// ratio with progress over without has a target of 1.05.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/in_process_server.h"
#include "bench/server_harness.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/remote_session.h"
#include "gen4/support/os.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t OptimizeRows = 100000;
constexpr int Rounds = 5;
constexpr uint16_t NameSize = 40;
constexpr const char* NameIndex = "ByName";

// The table, made by a local session of the server's engine, which lets go of it.
void MakeTable(TDataEngine& engine, const std::string& folder) {
    TDataSession* session = engine.CreateSession();
    TDataDirectory* directory = session->OpenDatabase("Bench", folder, false, true, false);
    {
        TTableDefinition definition;
        definition.Fields = {Field(1, "Id", dtInteger), Field(2, "Name", dtString, NameSize)};
        definition.IndexCount = 1;
        definition.Indexes[1].SetName(NameIndex);
        definition.Indexes[1].SetFieldNumber(0, 2);
        TDataCursor creator(*directory);
        creator.SetTableName("Rows");
        creator.Exclusive = true;
        creator.CreateTable(definition);
        TDataCursor cursor(*directory);
        cursor.SetTableName("Rows");
        cursor.Exclusive = true;
        cursor.OpenCursor();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        for (int32_t id = 1; id <= OptimizeRows; ++id) {
            cursor.InitRecordBuffer(record.data());
            // Names in an order unlike the Ids, so that the rewrite reorders.
            std::string name = "name " + std::to_string(uint32_t(id) * 2654435761u);
            name.resize(NameSize, '-');
            cursor.PutField(1, record.data(), &id);
            cursor.PutField(2, record.data(), name.c_str());
            cursor.AppendRecord(record.data());
        }
        cursor.CloseCursor();
    }
    session->CloseDatabase(directory, true);
    engine.FreeSession(session);
}

void BM_RemoteOptimizeProgress(benchmark::State& state) {
    const std::string folder =
        std::filesystem::temp_directory_path() / ("varnok_remote_tables_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder + "/data");
    TDataEngine engine;
    EngineInstalled installed(&engine);
    auto server = StartInProcessServer(engine, folder);
    bool bad = false;
    server->Configuration().AddDatabase("Bench", "", EnginePathFromOsPath(folder + "/data"), bad);
    server->Configuration().AddUser(ServerUser, ServerPassword, "", false, 1);
    server->Configuration().AddDatabaseUser("Bench", ServerUser, TConfiguration::AllRights());
    MakeTable(engine, EnginePathFromOsPath(folder + "/data"));

    TDataSession* session = ConnectRemote(engine, server->MainPort());
    session->SetProgressSteps(100);
    TDataDirectory* database = session->OpenDatabase("Bench", "", false, false, false);

    int reports = 0;
    auto optimize = [&](bool progress) {
        TDataCursor cursor(*database);
        cursor.SetTableName("Rows");
        cursor.Exclusive = true;
        if (progress) {
            cursor.SetProgressCallback(&reports, [](void* context, uint16_t) { ++*static_cast<int*>(context); });
        }
        const auto start = std::chrono::steady_clock::now();
        cursor.OptimizeTable(NameIndex, true, progress);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> with, without;
    for (auto _ : state) {
        optimize(false);  // warms the caches of both sides
        for (int round = 0; round < Rounds; ++round) {
            reports = 0;
            with.push_back(optimize(true));
            if (reports != 100) state.SkipWithError("the progress did not arrive per percent");
            without.push_back(optimize(false));
        }
        state.SetIterationTime(std::accumulate(with.begin(), with.end(), 0.0));
    }
    session->CloseDatabase(database, true);
    session->Logout();
    engine.FreeSession(session);
    server.reset();
    std::filesystem::remove_all(folder);

    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double withMicros = median(with) / OptimizeRows * 1e6;
    const double withoutMicros = median(without) / OptimizeRows * 1e6;
    state.counters["us_per_row_progress"] = withMicros;
    state.counters["us_per_row_none"] = withoutMicros;
    state.counters["ratio"] = withMicros / withoutMicros;
    AddSummaryRow({.Case = "remote optimize, progress relayed",
                   .Rows = OptimizeRows,
                   .Memory = "-",
                   .Temperature = "warm",
                   .VarnokMicros = withMicros,
                   .SqliteMicros = withoutMicros,
                   .Target = 1.05,
                   .Note = "other side: the same optimize without progress (median of " + std::to_string(Rounds) +
                           ")"});
}

}  // namespace

BENCHMARK(BM_RemoteOptimizeProgress)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
