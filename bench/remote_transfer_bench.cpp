// Bulk transfers of an open table through the database server against the same
// work on a local session, in one run, on a real `varnokserver` process on
// 127.0.0.1 (server_harness.h):
//
//   stream   SaveToStream of 10^5 records (plain mode), then LoadFromStream of
//            that stream into an emptied table of the same structure
//   text     ExportTable of the 10^5 records to a delimited text file with a
//            header line, then ImportTable of that file into the emptied table
//
// Both sides work on the same files in the server's database folder: the
// remote client first, through the server, then a local session of this
// process once the client let go of the tables. Each side runs three times;
// the best time counts. Figures go to the run's summary with the issue's
// targets on remote time over local time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/server_harness.h"
#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t TransferRows = 100000;
constexpr int Rounds = 3;
constexpr double StreamTarget = 1.5;
constexpr double TextTarget = 1.2;
const char* const DatabaseName = "Transfer";
const char* const SourceTable = "Source";
const char* const TargetTable = "Target";
const char* const TextFile = "transfer.txt";

struct Times {
    double Save = std::numeric_limits<double>::max();
    double Load = std::numeric_limits<double>::max();
    double Export = std::numeric_limits<double>::max();
    double Import = std::numeric_limits<double>::max();
    double Stream() const { return Save + Load; }
    double Text() const { return Export + Import; }
};

std::string DataFolder() { return Folder().Os + "/transfer-data"; }

void MakeTables() {
    static bool made = false;
    if (made) return;
    std::filesystem::create_directories(DataFolder());
    EngineInstalled installed(&ClientEngine());
    TDataSession* session = ClientEngine().CreateSession();
    session->SetForceBufferFlush(false);
    {
        TDataDirectory directory(*session, "Make", EngineFolder(DataFolder()));
        CreateKeyedTable(directory, SourceTable, TransferRows);
        CreateKeyedTable(directory, TargetTable, 0);
    }
    ClientEngine().FreeSession(session);
    made = true;
}

double SecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The four transfers on `directory`, best of `Rounds`; `textFile` as the
// session names it (a bare name for the server, a path locally).
Times TimeTransfers(TDataDirectory& directory, const std::string& textFile) {
    TDataCursor source(directory);
    source.SetTableName(SourceTable);
    source.OpenCursor();
    TDataCursor target(directory);
    target.SetTableName(TargetTable);
    target.Exclusive = true;
    target.OpenCursor();
    std::vector<TFieldDescriptor> columns;
    for (int32_t n = 1; n <= source.GetFieldCount(); ++n) columns.push_back(*source.GetFieldDescriptorAt(n));
    auto check = [&] {
        if (target.GetRecordCount() != TransferRows)
            throw std::runtime_error("the target holds " + std::to_string(target.GetRecordCount()) + " records");
    };
    Times best;
    for (int round = 0; round < Rounds; ++round) {
        target.EmptyTable();
        std::vector<uint8_t> stream;
        best.Save = std::min(best.Save, SecondsOf([&] { stream = source.SaveToStream(smPlain, false); }));
        best.Load = std::min(best.Load, SecondsOf([&] { target.LoadFromStream(stream, smPlain, false); }));
        check();
        target.EmptyTable();
        best.Export = std::min(best.Export, SecondsOf([&] {
            source.ExportTable(textFile, ',', columns, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
        }));
        best.Import = std::min(best.Import, SecondsOf([&] {
            target.ImportTable(textFile, ',', {}, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
        }));
        check();
    }
    target.CloseCursor();
    source.CloseCursor();
    return best;
}

void BM_RemoteTransfer(benchmark::State& state) {
    for (auto _ : state) {
        MakeTables();
        EngineInstalled installed(&ClientEngine());
        Times remote, local;
        {
            ServerProcess server(Folder().Os + "/transfer-server", {{DatabaseName, DataFolder()}}, 2);
            TDataSession* session = ConnectRemote(ClientEngine(), server.Port());
            {
                TDataDirectory* database = session->OpenDatabase(DatabaseName, "", false, false, false);
                remote = TimeTransfers(*database, TextFile);
            }
            ClientEngine().FreeSession(session);
            server.Stop();
        }
        {
            TDataSession* session = ClientEngine().CreateSession();
            {
                TDataDirectory directory(*session, "Local", EngineFolder(DataFolder()));
                local = TimeTransfers(directory, EngineFolder(DataFolder()) + "\\" + TextFile);
            }
            ClientEngine().FreeSession(session);
        }
        state.SetIterationTime(remote.Stream() + remote.Text() + local.Stream() + local.Text());
        const double streamRatio = remote.Stream() / local.Stream();
        const double textRatio = remote.Text() / local.Text();
        state.counters["stream_remote_over_local"] = streamRatio;
        state.counters["text_remote_over_local"] = textRatio;
        auto ms = [](double seconds) { return Fixed(seconds * 1000, 1) + " ms"; };
        AddServerFigure({"SaveToStream + LoadFromStream of 10^5 records: remote/local", "1 session",
                         Fixed(streamRatio, 2) + " (" + ms(remote.Stream()) + " / " + ms(local.Stream()) + ")",
                         "<= " + Fixed(StreamTarget, 1), streamRatio <= StreamTarget,
                         "save " + ms(remote.Save) + " / " + ms(local.Save) + ", load " + ms(remote.Load) + " / " +
                             ms(local.Load)});
        AddServerFigure({"export + import of 10^5 lines: remote/local", "1 session",
                         Fixed(textRatio, 2) + " (" + ms(remote.Text()) + " / " + ms(local.Text()) + ")",
                         "<= " + Fixed(TextTarget, 1), textRatio <= TextTarget,
                         "export " + ms(remote.Export) + " / " + ms(local.Export) + ", import " +
                             ms(remote.Import) + " / " + ms(local.Import)});
    }
}
BENCHMARK(BM_RemoteTransfer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
