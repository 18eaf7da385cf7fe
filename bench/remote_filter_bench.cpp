// Filters of a remote cursor against the server in the same process, over
// 127.0.0.1, on a table of 10^4 records:
//
//   callback    a callback filter that keeps every other record: the server
//               asks the client about each record it tests, one round trip
//               per record
//   expression  the filter "Id MOD 2 = 0", which no index answers, evaluated
//               record by record on the server
//
// Each case times activations of its filter (evaluation, count and placing
// the cursor); the figure is microseconds per tested record, and the ratio
// tells what a callback filter costs over an expression the server evaluates.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/in_process_server.h"
#include "bench/server_harness.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/remote_session.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t FilterRecords = 10000;

// Keeps every other record, reading its Id as a program's filter would.
bool EvenId(void* cursor, int32_t, const uint8_t* record, int32_t) {
    int32_t id = 0;
    bool isNull = true;
    static_cast<TDataCursor*>(cursor)->GetField(1, record, &id, isNull);
    return id % 2 == 0;
}

double ExpressionMicros = 0;  // the expression case's figure, for the ratio

void BM_RemoteFilter(benchmark::State& state) {
    const bool callback = state.range(0) == 1;
    const std::string folder = std::filesystem::temp_directory_path() /
                               ("varnok_remote_filter_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder + "/data");
    TDataEngine engine;
    EngineInstalled installed(&engine);
    // The engine opens tables, so it is active; the server it would make is
    // idle, this one serves.
    auto server = StartInProcessServer(engine, folder);
    TConfiguration& config = server->Configuration();
    bool bad = false;
    config.AddUser(ServerUser, ServerPassword, "", false, 1);
    config.AddDatabase("Data", "", folder + "/data", bad);
    config.AddDatabaseUser("Data", ServerUser, TConfiguration::AllRights());
    {
        TDataSession* local = engine.CreateSession();
        TDataDirectory* directory = local->OpenDatabase("Data", folder + "/data", false, true, false);
        {
            TDataCursor cursor(*directory);
            cursor.SetTableName("Items");
            cursor.Exclusive = true;
            TTableDefinition definition;
            definition.Fields = {Field(1, "Id", dtInteger), Field(2, "Name", dtString, 20)};
            definition.Indexes[PrimaryIndexSlot] = TIndexDescriptor::DefaultPrimary();
            cursor.CreateTable(definition);
            cursor.OpenCursor();
            std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
            for (int32_t id = 1; id <= FilterRecords; ++id) {
                cursor.InitRecordBuffer(record.data());
                const std::string name = "Item" + std::to_string(id);
                cursor.PutField(1, record.data(), &id);
                cursor.PutField(2, record.data(), name.c_str());
                cursor.AppendRecord(record.data(), false);
            }
            cursor.CloseCursor();
        }
        local->CloseDatabase(directory, true);
        engine.FreeSession(local);
    }

    TDataSession* session = ConnectRemote(engine, server->MainPort());
    TDataDirectory* database = session->OpenDatabase("Data", "", false, false, false);
    double micros = 0;
    int32_t count = 0;
    {
        TDataCursor cursor(*database);
        cursor.SetTableName("Items");
        cursor.OpenCursor();
        TFilter* filter = callback ? cursor.AddFilter(&cursor, {}, nullptr, false, &EvenId, true, false, false, false)
                                   : cursor.AddFilter(nullptr, "Id MOD 2 = 0", nullptr, true, nullptr, false, true,
                                                      false, false);
        int activations = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            cursor.ActivateFilter(filter);
            count = cursor.GetRecordCount();
            cursor.DeactivateFilter(filter);
            ++activations;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        micros = seconds * 1e6 / (double(activations) * FilterRecords);
        cursor.CloseCursor();
    }
    session->CloseDatabase(database, true);
    session->Logout();
    engine.FreeSession(session);
    server.reset();
    std::filesystem::remove_all(folder);
    if (count != FilterRecords / 2) throw std::runtime_error("the filter kept " + std::to_string(count) + " records");

    state.counters["us_per_tested_record"] = micros;
    if (!callback) {
        ExpressionMicros = micros;
        return;
    }
    state.counters["ratio_to_expression"] = ExpressionMicros > 0 ? micros / ExpressionMicros : 0;
    AddSummaryRow({.Case = "remote callback filter / expression on the server",
                   .Rows = FilterRecords,
                   .Memory = "-",
                   .Temperature = "warm",
                   .VarnokMicros = micros,
                   .SqliteMicros = ExpressionMicros,
                   .Target = std::nullopt,
                   .Note = "other side: the expression filter evaluated by the server; per tested record"});
}
// The expression first: the callback case reports its ratio to it.
BENCHMARK(BM_RemoteFilter)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
