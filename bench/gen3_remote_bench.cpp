// The generation-3 remote client against a local generation-3 cursor, and
// generation 4's remote client against its local cursor, in one run:
//
//   scan    10^5 records in primary-key order (`SetToBegin`, then
//           `GetNextRecord` to the end), at read-ahead 1 and 50 (records per
//           next request: `SetRecordsPerBlock` / `RemoteReadCount`)
//   keyed   10^4 `Find`s of random keys on the primary index, the record read
//
// Rows are (Id integer, Name string of 20, Amount float), Id 1..10^5 the
// primary key, the cursors exclusive. Generation 3 has no server program: its
// remote side is the serving peer of its tests (a local generation-3 session
// behind a socket of this process, on 127.0.0.1, the session rtLAN).
// Generation 4's remote side is a `varnokserver` process on 127.0.0.1
// (server_harness.h), its session uncompressed.
//
// Time is processor time: this process's (client, and generation 3's peer,
// which runs on a thread of it) plus the server process's for generation 4's
// remote side (from its threads' scheduler statistics). Each side runs one
// warm pass, then `Rounds` timed passes alternating local and remote; medians
// count. The elapsed times are printed beside them. The target: generation 3's
// remote/local ratio of each shape at most generation 4's.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/gen3_bench_tables.h"
#include "bench/server_harness.h"
#include "bench/sqlite_comparison.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/cursor/remote/serving_records.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/serving_peer.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

using namespace varnok_bench;

namespace {

constexpr int32_t ScanRows = 100000;
constexpr int32_t KeyedReads = 10000;
constexpr int Rounds = 5;
const char* const TableName = "Remote";
const char* const Gen3DatabaseName = "Remote3";
const char* const Gen4DatabaseName = "Remote4";

enum Shape { shScan1, shScan50, shKeyed, ShapeCount };
const char* const ShapeNames[] = {"scan of 10^5, read-ahead 1", "scan of 10^5, read-ahead 50",
                                  "10^4 keyed reads"};
int32_t ReadAhead(Shape shape) { return shape == shScan50 ? 50 : 1; }
int32_t Operations(Shape shape) { return shape == shKeyed ? KeyedReads : ScanRows; }

// ---- Time --------------------------------------------------------------------------------------

int64_t ProcessCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The processor time of every thread of another process so far (nanoseconds,
// the first figure of each thread's scheduler statistics).
int64_t OtherProcessCpuNanos(pid_t pid) {
    int64_t total = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "schedstat");
        int64_t nanos = 0;
        if (in >> nanos) total += nanos;
    }
    return total;
}

struct PassTime {
    double Cpu = 0;   // seconds of processor time
    double Wall = 0;  // seconds elapsed
};

// Times `pass`, counting the processor time of `server` as well when it is set.
PassTime Timed(const std::function<void()>& pass, pid_t server = -1) {
    const int64_t cpu = ProcessCpuNanos();
    const int64_t serverCpu = server > 0 ? OtherProcessCpuNanos(server) : 0;
    const auto start = std::chrono::steady_clock::now();
    pass();
    PassTime time;
    time.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t used = ProcessCpuNanos() - cpu;
    if (server > 0) used += OtherProcessCpuNanos(server) - serverCpu;
    time.Cpu = double(used) / 1e9;
    return time;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Local and remote medians of one shape of one generation.
struct ShapeFigures {
    double LocalCpu = 0, RemoteCpu = 0, LocalWall = 0, RemoteWall = 0;
    double Ratio() const { return RemoteCpu / LocalCpu; }
    double WallRatio() const { return RemoteWall / LocalWall; }
};

// A warm pass of each, then `Rounds` timed passes alternating local and remote.
ShapeFigures Measure(const std::function<void()>& local, const std::function<void()>& remote, pid_t server) {
    local();
    remote();
    std::vector<double> localCpu, remoteCpu, localWall, remoteWall;
    for (int round = 0; round < Rounds; ++round) {
        const PassTime here = Timed(local);
        const PassTime there = Timed(remote, server);
        localCpu.push_back(here.Cpu);
        localWall.push_back(here.Wall);
        remoteCpu.push_back(there.Cpu);
        remoteWall.push_back(there.Wall);
    }
    return {Median(localCpu), Median(remoteCpu), Median(localWall), Median(remoteWall)};
}

std::vector<int32_t> RandomKeys() {
    std::mt19937 random(29);
    std::uniform_int_distribution<int32_t> pick(1, ScanRows);
    std::vector<int32_t> keys(KeyedReads);
    for (int32_t& key : keys) key = pick(random);
    return keys;
}

void Require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

// ---- Generation 3 ----------------------------------------------------------------------------

int32_t ScanGen3(varnok3::TDataCursor& cursor, std::vector<uint8_t>& record) {
    int32_t seen = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) seen += Gen3Id(cursor, record.data()) > 0;
    return seen;
}

void FindGen3(varnok3::TDataCursor& cursor, const std::vector<int32_t>& keys, std::vector<uint8_t>& record) {
    std::vector<uint8_t> key(record.size());
    for (int32_t id : keys) {
        cursor.InitRecordBuffer(key.data());
        cursor.PutField(KeyedIdField, key.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
        Require(cursor.Find(false, key.data(), 1, false, 0, record.data()) && Gen3Id(cursor, record.data()) == id,
                "gen3: a key was not found");
    }
}

void MeasureGen3(ShapeFigures (&figures)[ShapeCount]) {
    const std::string folder = Folder().Os + "/gen3-remote";
    std::filesystem::create_directories(folder + "/private");
    if (!varnok3::EngineStarted()) varnok3::StartEngine();
    varnok3::TDataSession local(2);
    local.SetPrivateDir(EngineFolder(folder + "/private"));
    varnok3::TDataDirectory& localDatabase = local.OpenDatabase(Gen3DatabaseName, EngineFolder(folder));
    AppendGen3Rows(localDatabase, TableName, ScanRows);

    varnok3::testing::TServingPeer peer;
    peer.AddDatabase(Gen3DatabaseName, EngineFolder(folder));
    {
        varnok3::testing::TServingCursors cursors(peer);
        varnok3::testing::TServingRecords records(peer, cursors);
        varnok3::TDataSession remote(0);
        remote.SetSessionType(true);
        remote.Remote().RemotePort = peer.Port();
        remote.Connect();
        remote.Remote().RemoteUser = ServerUser;
        remote.SetRemotePassword(ServerPassword);
        remote.Login();
        {
            // The two cursors take turns: each opens the table exclusively while it works.
            const auto turn = [&](varnok3::TDataDirectory& database, const std::function<void(varnok3::TDataCursor&)>& work) {
                return [&database, work] {
                    auto cursor = OpenGen3(database, TableName);
                    work(*cursor);
                    cursor->CloseCursor();
                };
            };
            varnok3::TDataDirectory& remoteDatabase = remote.OpenDatabase(Gen3DatabaseName, "");
            std::vector<uint8_t> record;
            const std::vector<int32_t> keys = RandomKeys();
            for (int shape = 0; shape < ShapeCount; ++shape) {
                const auto work = [&, shape](varnok3::TDataCursor& cursor) {
                    record.assign(size_t(cursor.GetRecordSize()), 0);
                    cursor.SetRecordsPerBlock(uint32_t(ReadAhead(Shape(shape))));
                    if (shape == shKeyed)
                        FindGen3(cursor, keys, record);
                    else
                        Require(ScanGen3(cursor, record) == ScanRows, "gen3: records missing from the scan");
                };
                figures[shape] = Measure(turn(localDatabase, work), turn(remoteDatabase, work), -1);
            }
            remote.CloseDatabase(&remoteDatabase);
        }
        remote.Logout();
    }
    peer.Stop();
    local.CloseDatabase(&localDatabase);
}

// ---- Generation 4 ----------------------------------------------------------------------------

int32_t ScanGen4(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record) {
    int32_t seen = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == varnok4::FetchOk) seen += KeyedRowId(cursor, record.data()) > 0;
    return seen;
}

void FindGen4(varnok4::TDataCursor& cursor, const std::vector<int32_t>& keys, std::vector<uint8_t>& record) {
    std::vector<uint8_t> key(record.size());
    for (int32_t id : keys) {
        cursor.InitRecordBuffer(key.data());
        cursor.PutField(KeyedIdField, key.data(), &id);
        Require(cursor.Find(false, key.data(), 1, false, 0, record.data()) && KeyedRowId(cursor, record.data()) == id,
                "gen4: a key was not found");
    }
}

void MeasureGen4(ShapeFigures (&figures)[ShapeCount]) {
    const std::string localFolder = Folder().Os + "/gen4-remote-local";
    const std::string serverFolder = Folder().Os + "/gen4-remote-server-data";
    {
        // Made by an engine that is gone before the server opens them.
        varnok4::TDataEngine engine;
        EngineInstalled installed(&engine);
        engine.Activate(varnok4::DefaultLockFileName);
        for (const std::string& folder : {localFolder, serverFolder}) {
            std::filesystem::create_directories(folder);
            varnok4::TDataSession* session = engine.CreateSession();
            session->SetForceBufferFlush(false);
            {
                varnok4::TDataDirectory directory(*session, "Make", EngineFolder(folder));
                CreateKeyedTable(directory, TableName, ScanRows);
            }
            engine.FreeSession(session);
        }
    }
    ServerProcess server(Folder().Os + "/gen4-remote-server", {{Gen4DatabaseName, serverFolder}}, 4);
    EngineInstalled installed(&ClientEngine());
    varnok4::TDataSession* remote = ConnectRemote(ClientEngine(), server.Port());
    varnok4::TDataDirectory* remoteDatabase = remote->OpenDatabase(Gen4DatabaseName, "", true, false, false);
    varnok4::TDataSession* local = ClientEngine().CreateSession();
    {
        varnok4::TDataDirectory localDatabase(*local, "Local", EngineFolder(localFolder));
        const auto turn = [](varnok4::TDataDirectory& database, const std::function<void(varnok4::TDataCursor&)>& work) {
            return [&database, work] {
                varnok4::TDataCursor cursor(database);
                cursor.SetTableName(TableName);
                cursor.Exclusive = true;
                cursor.OpenCursor();
                work(cursor);
                cursor.CloseCursor();
            };
        };
        std::vector<uint8_t> record;
        const std::vector<int32_t> keys = RandomKeys();
        for (int shape = 0; shape < ShapeCount; ++shape) {
            const auto work = [&, shape](varnok4::TDataCursor& cursor) {
                record.assign(size_t(cursor.GetRecordSize()), 0);
                cursor.Remote.RemoteReadCount = ReadAhead(Shape(shape));
                if (shape == shKeyed)
                    FindGen4(cursor, keys, record);
                else
                    Require(ScanGen4(cursor, record) == ScanRows, "gen4: records missing from the scan");
            };
            figures[shape] = Measure(turn(localDatabase, work), turn(*remoteDatabase, work), server.Pid());
        }
    }
    ClientEngine().FreeSession(local);
    remote->CloseDatabase(remoteDatabase, false);
    ClientEngine().FreeSession(remote);
    server.Stop();
}

// ---- The run ---------------------------------------------------------------------------------

void Print(const ShapeFigures (&three)[ShapeCount], const ShapeFigures (&four)[ShapeCount]) {
    const auto micros = [](double seconds, Shape shape) { return seconds * 1e6 / Operations(shape); };
    std::printf("\ngeneration 3 remote client over its local cursor, against generation 4's (us per record or read;\n"
                "processor time of client and server, medians of %d; elapsed in brackets; %s)\n",
                Rounds, LoadNote().c_str());
    std::printf("%-28s %-5s %10s %10s %8s %20s  %s\n", "shape", "gen", "local us", "remote us", "ratio",
                "elapsed local/remote", "target");
    for (int shape = 0; shape < ShapeCount; ++shape) {
        const bool met = three[shape].Ratio() <= four[shape].Ratio();
        for (int gen : {3, 4}) {
            const ShapeFigures& f = gen == 3 ? three[shape] : four[shape];
            const std::string elapsed = "[" + Fixed(micros(f.LocalWall, Shape(shape)), 2) + " / " +
                                        Fixed(micros(f.RemoteWall, Shape(shape)), 2) + "]";
            std::printf("%-28s %-5d %10.2f %10.2f %8.2f %20s  %s\n", gen == 3 ? ShapeNames[shape] : "", gen,
                        micros(f.LocalCpu, Shape(shape)), micros(f.RemoteCpu, Shape(shape)), f.Ratio(),
                        elapsed.c_str(), gen == 4 ? "" : met ? "<= gen4 met" : "<= gen4 MISSED");
        }
        AddServerFigure({std::string("gen3 remote ") + ShapeNames[shape], "1 session",
                         "remote/local " + Fixed(three[shape].Ratio(), 2) + " (gen4 " + Fixed(four[shape].Ratio(), 2) +
                             ")",
                         "<= gen4's ratio", met,
                         "processor time; elapsed remote/local " + Fixed(three[shape].WallRatio(), 2) + " (gen4 " +
                             Fixed(four[shape].WallRatio(), 2) + ")"});
    }
}

void BM_Gen3RemoteOverLocal(benchmark::State& state) {
    for (auto _ : state) {
        ShapeFigures three[ShapeCount], four[ShapeCount];
        try {
            MeasureGen3(three);
            MeasureGen4(four);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        double total = 0;
        for (int shape = 0; shape < ShapeCount; ++shape) {
            total += three[shape].RemoteWall + four[shape].RemoteWall;
            state.counters[std::string("gen3_ratio_") + std::to_string(shape)] = three[shape].Ratio();
            state.counters[std::string("gen4_ratio_") + std::to_string(shape)] = four[shape].Ratio();
        }
        state.SetIterationTime(total);
        Print(three, four);
    }
}
BENCHMARK(BM_Gen3RemoteOverLocal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
