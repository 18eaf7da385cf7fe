// SQL through the server against the same SQL run locally, in one run: a
// SELECT of every row of a table of 10^4 rows (Id, Name, Amount), executed
// and read to the end through the statement handle and its result cursor,
// which is what the query component drives:
//
//   remote live    the server's live result, read through the client cursor
//                  attached to it, `ReadAhead` records per request
//   remote canned  the server's canned result (a temporary table on the
//                  server), read the same way
//   local          the same statement on a local session, canned and live
//
// The server is a real `varnokserver` process on 127.0.0.1. Each figure is
// the best of `Runs` executions after one untimed warm-up; the target is a
// remote/local ratio of at most 3 for both kinds of result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/server_harness.h"
#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/query_statement.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t SelectRows = 10000;
constexpr int32_t ReadAhead = 100;
constexpr int Runs = 5;
const char* const SelectTable = "Sel";
const char* const SelectDatabase = "SqlBench";

// The table, made once in the server's folder and in the local one by an
// engine that is gone before the server starts.
const std::string& DataFolder(bool server) {
    static const std::string folders[2] = {Folder().Os + "/sql-local-data", Folder().Os + "/sql-server-data"};
    static bool made = false;
    if (!made) {
        TDataEngine engine;
        EngineInstalled installed(&engine);
        engine.Activate(DefaultLockFileName);
        for (const std::string& folder : folders) {
            std::filesystem::create_directories(folder);
            TDataSession* session = engine.CreateSession();
            session->SetForceBufferFlush(false);
            {
                TDataDirectory directory(*session, "Make", EngineFolder(folder));
                CreateKeyedTable(directory, SelectTable, SelectRows);
            }
            engine.FreeSession(session);
        }
        made = true;
    }
    return folders[server ? 1 : 0];
}

// The seconds of the fastest of `Runs` executions of the SELECT, each read
// to its last row.
double SelectSeconds(TDataDirectory& database, bool live) {
    auto statement = std::make_unique<TQueryStatement>(database);
    statement->RequestLive = live;
    statement->PrepareStatement(std::string("SELECT * FROM ") + SelectTable);
    if (statement->LiveResult != live) throw std::runtime_error("the result is not of the kind asked for");
    double best = 1e9;
    for (int run = 0; run <= Runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        TDataCursor* cursor = nullptr;
        std::string plan;
        statement->ExecuteStatement(cursor, 0, nullptr, 0, nullptr, 0, false, plan);
        if (cursor == nullptr) throw std::runtime_error("no result cursor");
        cursor->Remote.RemoteReadCount = ReadAhead;
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        int32_t read = 0;
        while (cursor->GetNextRecord(record.data()) == 0) ++read;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (read != SelectRows) throw std::runtime_error("the SELECT read " + std::to_string(read) + " rows");
        if (run > 0 && seconds < best) best = seconds;
    }
    return best;
}

void BM_SqlOverTheServer(benchmark::State& state) {
    for (auto _ : state) {
        ServerProcess server(Folder().Os + "/sql-server", {{SelectDatabase, DataFolder(true)}}, 4);
        EngineInstalled installed(&ClientEngine());
        double remote[2] = {}, local[2] = {};
        {
            TDataSession* session = ConnectRemote(ClientEngine(), server.Port());
            TDataDirectory* database = session->OpenDatabase(SelectDatabase, "", true, false, false);
            remote[0] = SelectSeconds(*database, true);
            remote[1] = SelectSeconds(*database, false);
            session->CloseDatabase(database, false);
            ClientEngine().FreeSession(session);
        }
        {
            TDataSession* session = ClientEngine().CreateSession();
            {
                TDataDirectory directory(*session, "Local", EngineFolder(DataFolder(false)));
                local[0] = SelectSeconds(directory, true);
                local[1] = SelectSeconds(directory, false);
            }
            ClientEngine().FreeSession(session);
        }
        server.Stop();
        state.SetIterationTime(remote[0] + remote[1] + local[0] + local[1]);
        const char* kinds[2] = {"live", "canned"};
        for (int i = 0; i < 2; ++i) {
            state.counters[std::string("remote_") + kinds[i] + "_ms"] = remote[i] * 1e3;
            state.counters[std::string("local_") + kinds[i] + "_ms"] = local[i] * 1e3;
            const double ratio = remote[i] / local[i];
            AddServerFigure({std::string("SELECT of 10^4 rows, ") + kinds[i] + " result, read-ahead " +
                                 std::to_string(ReadAhead),
                             "1 session", Fixed(remote[i] * 1e3, 2) + " ms remote, " + Fixed(local[i] * 1e3, 2) +
                                 " ms local",
                             "remote/local <= 3", ratio <= 3.0, "remote/local " + Fixed(ratio, 2)});
        }
    }
}
BENCHMARK(BM_SqlOverTheServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
