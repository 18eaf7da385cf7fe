// The database server under load, a real `varnokserver` process on 127.0.0.1
// (server_harness.h), with its figures in the run's summary:
//
//   load     32 client sessions (4 client programs of 8 threads) each doing
//            2000 requests in cycles of OPENCURSOR, GETNEXTRECORD (read-ahead
//            10) and CLOSECURSOR on a table of 10^4 records: requests per
//            second in total, p50 and p99 latency of a request; the same cycle
//            by one client, remote and on a local session in this process
//            (remote time over local time per request; both databases keep
//            their tables open between cursors); the server's thread
//            count before the clients, while they work, and after they left
//   scan     10^5 records read in order by a remote cursor with read-ahead 1
//            and 50, and by a local cursor: records per second and ratios
//   keyed    32 client sessions doing keyed reads (`Find` with the record in
//            its reply: one request each) on 10^6 records for 20 s, against
//            PostgreSQL 15 serving pgbench's select-only run on a scale-10
//            database in the same run (postgres_peer.h)
//   sql      the same 32 sessions each running a prepared
//            SELECT Id, Name, Amount FROM Keyed WHERE Id = ? through the SQL
//            statement handle (the query component's way) with a new id per
//            execution, its row read from the start of the result cursor
//            (execute, to the start, the row: three requests for a live
//            result; two for a canned one, whose execution leaves it at its
//            start where the client knows it), for 20 s, against
//            the same pgbench run: statements per second and p99; once with a
//            live result, once with a canned one
//
// Client programs are this program started as
//   varnok_bench --server-client cycle|keyed|sql|sql-canned PORT THREADS COUNT
// (COUNT: requests per thread for a cycle, seconds for keyed reads and SQL); each
// thread logs in and opens its cursor, the program writes 'R', waits for a
// byte on its standard input, runs, and writes its report.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/postgres_peer.h"
#include "bench/server_harness.h"
#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/field_types.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int ClientPrograms = 4;
constexpr int ClientThreads = 8;
constexpr int LoadRequests = 2000;
constexpr int32_t LoadRows = 10000;
constexpr int32_t LoadReadAhead = 10;
constexpr int32_t ScanRows = 100000;
constexpr int32_t KeyedRows = 1000000;
constexpr int KeyedSeconds = 20;
constexpr int ServerThreadCache = 8;
// Requests of one cycle: open, read, close.
constexpr int CycleRequests = 3;

const char* const LoadTable = "Load";
const char* const ScanTable = "Scan";
const char* const KeyedTable = "Keyed";
const char* const DatabaseName = "Bench";


std::string ServerFolder() { return Folder().Os + "/server"; }
std::string ServerDataFolder() { return Folder().Os + "/server-data"; }
std::string LocalDataFolder() { return Folder().Os + "/local-data"; }

// The tables, made once: the server's by an engine that is gone before the
// server starts, the local copies in a folder of their own.
void MakeTables() {
    static bool made = false;
    if (made) return;
    std::filesystem::create_directories(ServerDataFolder());
    std::filesystem::create_directories(LocalDataFolder());
    {
        TDataEngine engine;
        EngineInstalled installed(&engine);
        engine.Activate(DefaultLockFileName);
        TDataSession* session = engine.CreateSession();
        session->SetForceBufferFlush(false);
        {
            TDataDirectory directory(*session, "Make", EngineFolder(ServerDataFolder()));
            CreateKeyedTable(directory, LoadTable, LoadRows);
            CreateKeyedTable(directory, ScanTable, ScanRows);
            CreateKeyedTable(directory, KeyedTable, KeyedRows);
        }
        engine.FreeSession(session);
    }
    {
        EngineInstalled installed(&ClientEngine());
        TDataSession* session = ClientEngine().CreateSession();
        session->SetForceBufferFlush(false);
        {
            TDataDirectory directory(*session, "Make", EngineFolder(LocalDataFolder()));
            CreateKeyedTable(directory, LoadTable, LoadRows);
            CreateKeyedTable(directory, ScanTable, ScanRows);
        }
        ClientEngine().FreeSession(session);
    }
    made = true;
}

// Sized as an operator would: 128 MiB of table caches, what PostgreSQL's
// shared buffers hold by default.
const char* const SizedCaches =
    "MaxTableDataBufferSize=67108864\nMaxTableDataBufferCount=1000000\n"
    "MaxTableIndexBufferSize=67108864\nMaxTableIndexBufferCount=1000000\n";

std::unique_ptr<ServerProcess> StartServer() {
    MakeTables();
    return std::make_unique<ServerProcess>(ServerFolder(), std::vector<ServerDatabase>{{DatabaseName,
                                                                                        ServerDataFolder()}},
                                           ServerThreadCache, std::vector<std::string>{},
                                           std::vector<std::string>{}, SizedCaches);
}

double Seconds(int64_t nanos) { return double(nanos) / 1e9; }

// ---- One client's work ---------------------------------------------------------------------

// A remote client session with its database and a cursor on `table`, closed.
struct RemoteClient {
    RemoteClient(int port, const std::string& table) {
        Session = ConnectRemote(ClientEngine(), port);
        Database = Session->OpenDatabase(DatabaseName, "", true, false, false);
        Cursor = std::make_unique<TDataCursor>(*Database);
        Cursor->SetTableName(table);
        Record.resize(0);
    }
    ~RemoteClient() {
        try {
            Cursor.reset();
            ClientEngine().FreeSession(Session);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "client: %s\n", error.what());
        }
    }
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    TDataSession* Session = nullptr;
    TDataDirectory* Database = nullptr;
    std::unique_ptr<TDataCursor> Cursor;
    std::vector<uint8_t> Record;
};

// Open, read the first record (with `readAhead` in its reply), close; each
// request's latency into `latencies`. Throws when the record is not the first.
void RunCycle(TDataCursor& cursor, std::vector<uint8_t>& record, LatencyHistogram* latencies) {
    const auto t0 = std::chrono::steady_clock::now();
    cursor.OpenCursor();
    const auto t1 = std::chrono::steady_clock::now();
    if (record.size() != size_t(cursor.GetRecordSize())) record.resize(size_t(cursor.GetRecordSize()));
    const uint16_t result = cursor.GetNextRecord(record.data());
    const auto t2 = std::chrono::steady_clock::now();
    const bool first = result == 0 && KeyedRowId(cursor, record.data()) == 1;
    cursor.CloseCursor();
    const auto t3 = std::chrono::steady_clock::now();
    if (!first) throw std::runtime_error("the cycle read no first record");
    if (latencies != nullptr) {
        using Micros = std::chrono::duration<double, std::micro>;
        latencies->Add(Micros(t1 - t0).count());
        latencies->Add(Micros(t2 - t1).count());
        latencies->Add(Micros(t3 - t2).count());
    }
}

// Keyed reads until `deadline`: a random id, its record in the reply.
void RunKeyedReads(TDataCursor& cursor, std::vector<uint8_t>& record, int64_t deadline, uint32_t seed,
                   ClientReport& report) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> ids(1, KeyedRows);
    std::vector<uint8_t> key(record.size()), found(record.size());
    while (MonotonicNanos() < deadline) {
        const int32_t id = ids(random);
        PutKeyedRow(cursor, key.data(), id);
        const int64_t start = MonotonicNanos();
        const bool hit = cursor.Find(false, key.data(), 1, false, 0, found.data());
        report.Latencies.Add(double(MonotonicNanos() - start) / 1000);
        ++report.Requests;
        if (!hit || KeyedRowId(cursor, found.data()) != id) ++report.Failures;
    }
}

// Prepared point SELECTs until `deadline`: a random id as the parameter, the
// row read from the result; a statement's latency is its execution and read.
void RunPointSelects(TQueryStatement& statement, int64_t deadline, uint32_t seed, ClientReport& report) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> ids(1, KeyedRows);
    TFieldDescriptor parameter{};
    parameter.SetType(dtInteger);
    parameter.SetPhysicalSize(sizeof(int32_t));
    const TFieldDescriptor* descriptors[] = {&parameter};
    uint8_t values[1 + sizeof(int32_t)] = {1};
    std::vector<uint8_t> record;
    std::string plan;
    while (MonotonicNanos() < deadline) {
        const int32_t id = ids(random);
        std::memcpy(values + 1, &id, sizeof id);
        const int64_t start = MonotonicNanos();
        TDataCursor* result = nullptr;
        statement.ExecuteStatement(result, 1, descriptors, 1, values, int32_t(sizeof values), false, plan);
        if (result != nullptr && record.size() != size_t(result->GetRecordSize()))
            record.resize(size_t(result->GetRecordSize()));
        // Read as the query component reads a result: from its first row.
        if (result != nullptr) result->SetToBegin();
        const bool hit = result != nullptr && result->GetNextRecord(record.data()) == 0 &&
                         KeyedRowId(*result, record.data()) == id;
        report.Latencies.Add(double(MonotonicNanos() - start) / 1000);
        ++report.Requests;
        if (!hit) ++report.Failures;
    }
}

}  // namespace

// ---- The client program ----------------------------------------------------------------------

int varnok_bench::RunServerClient(char** argv) {
    const std::string mode = argv[2];
    const int port = std::atoi(argv[3]);
    const int threads = std::atoi(argv[4]);
    const int count = std::atoi(argv[5]);
    const bool keyed = mode == "keyed";
    const bool canned = mode == "sql-canned";
    const bool sql = mode == "sql" || canned;
    if ((!keyed && !sql && mode != "cycle") || port <= 0 || threads <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: --server-client cycle|keyed|sql|sql-canned PORT THREADS COUNT\n");
        return 2;
    }
    EngineInstalled installed(&ClientEngine());
    std::vector<ClientReport> reports(static_cast<size_t>(threads));
    std::vector<std::unique_ptr<RemoteClient>> clients(static_cast<size_t>(threads));
    std::vector<std::unique_ptr<TQueryStatement>> statements(static_cast<size_t>(threads));
    const auto setup = [&](int t) {
        try {
            auto client = std::make_unique<RemoteClient>(port, keyed || sql ? KeyedTable : LoadTable);
            if (sql) {
                auto statement = std::make_unique<TQueryStatement>(*client->Database);
                statement->RequestLive = !canned;
                statement->PrepareStatement(std::string("SELECT Id, Name, Amount FROM ") + KeyedTable +
                                            " WHERE Id = ?");
                statements[size_t(t)] = std::move(statement);
            } else if (keyed) {
                client->Cursor->OpenCursor();
                client->Cursor->SwitchToIndex(PrimaryIndexSlot);
                client->Record.resize(size_t(client->Cursor->GetRecordSize()));
            } else {
                client->Cursor->Remote.RemoteReadCount = LoadReadAhead;
            }
            clients[size_t(t)] = std::move(client);
            return true;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "client: %s\n", error.what());
            return false;
        }
    };
    const auto run = [&](int t, int64_t start) {
        ClientReport& report = reports[size_t(t)];
        RemoteClient& client = *clients[size_t(t)];
        try {
            report.StartNanos = MonotonicNanos();
            if (sql) {
                RunPointSelects(*statements[size_t(t)], start + int64_t(count) * 1000000000,
                                uint32_t(::getpid() * 31 + t), report);
            } else if (keyed) {
                RunKeyedReads(*client.Cursor, client.Record, start + int64_t(count) * 1000000000,
                              uint32_t(::getpid() * 31 + t), report);
            } else {
                while (report.Requests < uint64_t(count)) {
                    RunCycle(*client.Cursor, client.Record, &report.Latencies);
                    report.Requests += CycleRequests;
                }
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "client: %s\n", error.what());
            ++report.Failures;
        }
        report.EndNanos = MonotonicNanos();
    };
    const bool started = RunClientThreads(threads, setup, run);
    statements.clear();
    clients.clear();
    if (!started) return 1;
    ClientReport total;
    for (const ClientReport& report : reports) {
        total.StartNanos = total.StartNanos == 0 ? report.StartNanos : std::min(total.StartNanos, report.StartNanos);
        total.EndNanos = std::max(total.EndNanos, report.EndNanos);
        total.Requests += report.Requests;
        total.Failures += report.Failures;
        total.Latencies.Merge(report.Latencies);
    }
    WriteClientReport(stdout, total);
    return total.Failures == 0 ? 0 : 1;
}

namespace {

// Runs the client programs against `port` and gathers their reports.
ClientReport RunClientPrograms(const std::string& mode, int port, int count,
                               const std::function<void()>& whileRunning) {
    std::vector<ClientProgram> programs;
    for (int p = 0; p < ClientPrograms; ++p)
        programs.push_back(StartClientProgram({"--server-client", mode, std::to_string(port),
                                               std::to_string(ClientThreads), std::to_string(count)}));
    bool allReady = true;
    for (ClientProgram& program : programs) allReady = WaitReady(program) && allReady;
    ClientReport total;
    bool complete = allReady;
    if (allReady) {
        for (ClientProgram& program : programs) SignalStart(program);
        if (whileRunning) whileRunning();
        for (ClientProgram& program : programs) complete = ReadClientReport(program.FromChild, total) && complete;
    }
    for (ClientProgram& program : programs) complete = WaitEnd(program) && complete;
    if (!complete) throw std::runtime_error("a client program failed (its messages are above)");
    return total;
}

// Microseconds per request of one client doing the cycle `cycles` times.
double OneClientCycleMicros(TDataCursor& cursor, int cycles) {
    std::vector<uint8_t> record;
    for (int i = 0; i < 50; ++i) RunCycle(cursor, record, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) RunCycle(cursor, record, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds * 1e6 / (double(cycles) * CycleRequests);
}

// Waits until the server's thread count stops falling, at most `seconds`.
int SettledThreads(const ServerProcess& server, int target, int seconds) {
    int threads = server.Threads();
    for (int i = 0; i < seconds * 10 && threads > target; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        threads = server.Threads();
    }
    return threads;
}

void BM_ServerLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto server = StartServer();
        const int baseline = server->Threads();
        int busiest = baseline;
        const ClientReport load = RunClientPrograms("cycle", server->Port(), LoadRequests, [&] {
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                busiest = std::max(busiest, server->Threads());
            }
        });
        const int after = SettledThreads(*server, baseline + server->ThreadCache(), 10);
        const double seconds = Seconds(load.EndNanos - load.StartNanos);
        const double perSecond = double(load.Requests) / seconds;
        state.SetIterationTime(seconds);

        // One client, remote and local, the same cycle.
        EngineInstalled installed(&ClientEngine());
        const int cycles = LoadRequests / CycleRequests * 3;
        double remoteMicros = 0, localMicros = 0;
        {
            RemoteClient client(server->Port(), LoadTable);
            client.Cursor->Remote.RemoteReadCount = LoadReadAhead;
            remoteMicros = OneClientCycleMicros(*client.Cursor, cycles);
        }
        {
            TDataSession* session = ClientEngine().CreateSession();
            {
                TDataDirectory directory(*session, "Local", EngineFolder(LocalDataFolder()));
                // As the remote clients' database on the server.
                directory.SetKeepTablesOpen(true);
                TDataCursor cursor(directory);
                cursor.SetTableName(LoadTable);
                localMicros = OneClientCycleMicros(cursor, cycles);
            }
            ClientEngine().FreeSession(session);
        }
        server->Stop();

        state.counters["requests_per_s"] = perSecond;
        state.counters["p50_us"] = load.Latencies.Percentile(0.50);
        state.counters["p99_us"] = load.Latencies.Percentile(0.99);
        state.counters["remote_over_local"] = remoteMicros / localMicros;
        const std::string sessions = std::to_string(ClientPrograms * ClientThreads) + " sessions (" +
                                     std::to_string(ClientPrograms) + " programs x " +
                                     std::to_string(ClientThreads) + " threads)";
        AddServerFigure({"load: open, next (read-ahead 10), close on 10^4 records", sessions,
                         Fixed(perSecond, 0) + " requests/s", ">= 50000", perSecond >= 50000,
                         std::to_string(load.Requests) + " requests in " + Fixed(seconds, 2) + " s"});
        AddServerFigure({"load: latency of a request", sessions,
                         "p50 " + Fixed(load.Latencies.Percentile(0.50), 1) + " us, p99 " +
                             Fixed(load.Latencies.Percentile(0.99), 1) + " us",
                         "", true, ""});
        AddServerFigure({"load cycle, one client: remote/local per request", "1 session",
                         Fixed(remoteMicros / localMicros, 1) + " (" + Fixed(remoteMicros, 1) + " us / " +
                             Fixed(localMicros, 2) + " us)",
                         "", true, "local: a session of this process on a copy of the table"});
        AddServerFigure({"server threads: before, busiest, after the clients left", "-",
                         std::to_string(baseline) + ", " + std::to_string(busiest) + ", " + std::to_string(after),
                         "after <= " + std::to_string(baseline + server->ThreadCache()),
                         after <= baseline + server->ThreadCache(),
                         "thread cache " + std::to_string(server->ThreadCache())});
    }
}
BENCHMARK(BM_ServerLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Records per second of a scan in order from the first record.
double ScanRecordsPerSecond(TDataCursor& cursor, int32_t expected) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    const auto start = std::chrono::steady_clock::now();
    cursor.SetToBegin();
    int32_t read = 0;
    while (cursor.GetNextRecord(record.data()) == 0) ++read;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (read != expected) throw std::runtime_error("the scan read " + std::to_string(read) + " records");
    return read / seconds;
}

void BM_ServerScan(benchmark::State& state) {
    for (auto _ : state) {
        auto server = StartServer();
        EngineInstalled installed(&ClientEngine());
        double remote[2] = {}, local = 0;
        const int32_t readAheads[2] = {1, 50};
        {
            RemoteClient client(server->Port(), ScanTable);
            client.Cursor->OpenCursor();
            ScanRecordsPerSecond(*client.Cursor, ScanRows);  // warms the server's cache
            for (int i = 0; i < 2; ++i) {
                client.Cursor->Remote.RemoteReadCount = readAheads[i];
                remote[i] = ScanRecordsPerSecond(*client.Cursor, ScanRows);
            }
            client.Cursor->CloseCursor();
        }
        {
            TDataSession* session = ClientEngine().CreateSession();
            {
                TDataDirectory directory(*session, "Local", EngineFolder(LocalDataFolder()));
                TDataCursor cursor(directory);
                cursor.SetTableName(ScanTable);
                cursor.OpenCursor();
                ScanRecordsPerSecond(cursor, ScanRows);
                local = ScanRecordsPerSecond(cursor, ScanRows);
                cursor.CloseCursor();
            }
            ClientEngine().FreeSession(session);
        }
        server->Stop();
        state.SetIterationTime(ScanRows / remote[0] + ScanRows / remote[1] + ScanRows / local);
        state.counters["remote1_rec_per_s"] = remote[0];
        state.counters["remote50_rec_per_s"] = remote[1];
        state.counters["local_rec_per_s"] = local;
        for (int i = 0; i < 2; ++i)
            AddServerFigure({"scan of 10^5 records, read-ahead " + std::to_string(readAheads[i]), "1 session",
                             Fixed(remote[i], 0) + " records/s", "", true,
                             "local/remote " + Fixed(local / remote[i], 1)});
        AddServerFigure({"scan of 10^5 records, local cursor", "1 session", Fixed(local, 0) + " records/s", "", true,
                         ""});
    }
}
BENCHMARK(BM_ServerScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 32 client sessions running `mode` for `KeyedSeconds`, then pgbench's
// select-only run in the same sitting; the figures name `ours` and `unit`
// ("requests", "statements"), and the ratio line holds `ratioCase` and the
// target ratio.
void RunAgainstPostgres(benchmark::State& state, const std::string& mode, const std::string& ours,
                        const std::string& unit, const std::string& ratioCase, double target) {
    auto server = StartServer();
    const ClientReport report = RunClientPrograms(mode, server->Port(), KeyedSeconds, nullptr);
    server->Stop();
    const double seconds = Seconds(report.EndNanos - report.StartNanos);
    const double perSecond = double(report.Requests) / seconds;
    const double p99 = report.Latencies.Percentile(0.99);
    state.SetIterationTime(seconds);
    state.counters["ours_" + unit + "_per_s"] = perSecond;
    state.counters["ours_p99_us"] = p99;
    const std::string sessions = std::to_string(ClientPrograms * ClientThreads) + " sessions";
    AddServerFigure({ours, sessions, Fixed(perSecond, 0) + " " + unit + "/s, p99 " + Fixed(p99, 1) + " us", "", true,
                     std::to_string(report.Requests) + " in " + Fixed(seconds, 1) + " s"});

    const PostgresResult peer = RunPgbench(KeyedSeconds);
    if (!peer.Ran) {
        AddServerFigure({"PostgreSQL 15 pgbench -S -M prepared -c 32 -j 8", "-", "not run", "", false, peer.Reason});
        return;
    }
    const double ratio = perSecond / peer.TransactionsPerSecond;
    state.counters["postgres_tps"] = peer.TransactionsPerSecond;
    state.counters["postgres_p99_us"] = peer.P99Micros;
    state.counters["ours_over_postgres"] = ratio;
    AddServerFigure({"PostgreSQL 15 pgbench -S -M prepared -c 32 -j 8 -T " + std::to_string(KeyedSeconds) +
                         ", scale 10",
                     "32 connections",
                     Fixed(peer.TransactionsPerSecond, 0) + " " + unit + "/s, p99 " + Fixed(peer.P99Micros, 1) + " us",
                     "", true, peer.Reason});
    AddServerFigure({ratioCase + ": ours/PostgreSQL in " + unit + "/s", "-", Fixed(ratio, 2), ">= " + Fixed(target, 1),
                     ratio >= target, LoadNote()});
    const double p99Ratio = p99 / peer.P99Micros;
    AddServerFigure({ratioCase + ": p99 latency ours/PostgreSQL", "-", Fixed(p99Ratio, 2), "<= 1.0", p99Ratio <= 1.0,
                     LoadNote()});
}

void BM_ServerKeyedAgainstPostgres(benchmark::State& state) {
    for (auto _ : state)
        RunAgainstPostgres(state, "keyed", "keyed reads (Find with the record) on 10^6 records, ours", "requests",
                           "keyed reads", 1.5);
}
BENCHMARK(BM_ServerKeyedAgainstPostgres)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ServerSqlAgainstPostgres(benchmark::State& state) {
    for (auto _ : state)
        RunAgainstPostgres(state, "sql", "prepared SELECT ... WHERE Id = ? on 10^6 records, live result, ours",
                           "statements", "prepared point SELECT, live", 1.0);
}
BENCHMARK(BM_ServerSqlAgainstPostgres)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ServerCannedSqlAgainstPostgres(benchmark::State& state) {
    for (auto _ : state)
        RunAgainstPostgres(state, "sql-canned",
                           "prepared SELECT ... WHERE Id = ? on 10^6 records, canned result, ours", "statements",
                           "prepared point SELECT, canned", 1.0);
}
BENCHMARK(BM_ServerCannedSqlAgainstPostgres)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
