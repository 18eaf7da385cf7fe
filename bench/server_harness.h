// What the server benchmarks and the server soak share: a `varnokserver`
// process on free ports of 127.0.0.1 with a configuration of its own, remote
// client sessions to it, the tables they use, latency histograms that merge
// across threads and processes, and client programs (this program started
// again) that report through a pipe.
//
// The server is a real process: the bench writes its configuration file (one
// user with every right on the named databases) and its settings file into a
// private folder, starts the program, reads the ports from the line it prints
// once it listens, and stops it with SIGTERM. Its thread count and resident
// memory come from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/tables/session.h"

namespace varnok4 {
class TDataCursor;
class TDataDirectory;
class TDataEngine;
}  // namespace varnok4

namespace varnok_bench {

// The one user of the benchmark servers, with every right on each database.
inline constexpr const char* ServerUser = "Bench";
inline constexpr const char* ServerPassword = "bench-pw";
// The built-in administrator's password in the benchmark servers' configuration.
inline constexpr const char* AdminPassword = "bench-admin";

// A database of the server: its name and its folder as the operating system
// names it.
struct ServerDatabase {
    std::string Name;
    std::string Folder;
};

class ServerProcess {
public:
    // Writes the configuration into `folder` (made when missing) and starts
    // the program; `threadCache` is the main server's thread cache size. The
    // server user may run each of `procedures`. With `programArguments`, this
    // benchmark program runs again as the server with those arguments
    // (`--config FILE` follows them), in place of varnokserver.
    // `extraSettings` are more settings lines for the server's file.
    ServerProcess(const std::string& folder, const std::vector<ServerDatabase>& databases, int threadCache,
                  const std::vector<std::string>& procedures = {},
                  const std::vector<std::string>& programArguments = {}, const std::string& extraSettings = "");
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port() const { return MainPort; }
    int AdminPort() const { return AdminPortNumber; }
    pid_t Pid() const { return Child; }
    int ThreadCache() const { return Cache; }
    // From /proc: the server's thread count and resident set in KiB.
    int Threads() const;
    int64_t ResidentKiB() const;
    // SIGTERM and wait; true when the program stopped with status 0.
    bool Stop();

private:
    pid_t Child = -1;
    int MainPort = 0;
    int AdminPortNumber = 0;
    int Cache = 0;
    FILE* Output = nullptr;  // the program's standard output
};

// The engine of this program's client sessions and local sides, activated
// once and kept for the whole run.
varnok4::TDataEngine& ClientEngine();

// A logged-in remote session of `engine` to the server on `port`.
varnok4::TDataSession* ConnectRemote(varnok4::TDataEngine& engine, int port);

// Rows (Id integer, Name string of 20, Amount float) with Id 1..rows and the
// primary index on Id, in a new table `name` of `directory`.
void CreateKeyedTable(varnok4::TDataDirectory& directory, const std::string& name, int32_t rows);
// Fills `record` with the row of `id`; the Id of a record (0 for NULL).
void PutKeyedRow(varnok4::TDataCursor& cursor, uint8_t* record, int32_t id);
int32_t KeyedRowId(varnok4::TDataCursor& cursor, const uint8_t* record);

// Latencies in buckets: 0.1 us wide below 1 ms, 10 us below 100 ms, 1 ms
// beyond (the last bucket takes everything from 10 s on).
class LatencyHistogram {
public:
    LatencyHistogram();
    void Add(double micros);
    void Merge(const LatencyHistogram& other);
    uint64_t Count() const { return Total; }
    // The latency under which `fraction` of the samples fall, in microseconds.
    double Percentile(double fraction) const;
    // One line per non-empty bucket ("H index count"), and reading them back.
    void Write(FILE* out) const;
    bool ReadLine(const std::string& line);

private:
    std::vector<uint64_t> Counts;
    uint64_t Total = 0;
};

// Monotonic nanoseconds, comparable between processes of this machine.
int64_t MonotonicNanos();

// One client program: its pid, and the pipes to its standard input (the start
// signal) and from its standard output (its report).
struct ClientProgram {
    pid_t Pid = -1;
    int ToChild = -1;
    FILE* FromChild = nullptr;
};

// Starts this program again with `arguments` after the program name.
ClientProgram StartClientProgram(const std::vector<std::string>& arguments);
// Waits for the program's one-byte ready signal; false when it ended instead.
bool WaitReady(ClientProgram& program);
// Sends the start signal.
void SignalStart(ClientProgram& program);
// Waits for the program's end; true for status 0.
bool WaitEnd(ClientProgram& program);

// The body of a client program: `threads` threads each run `setup(i)`
// (false when it failed); once all have, the program writes 'R' (or 'F' when
// one failed) and waits for 'G' on its standard input; then each thread whose
// setup succeeded runs `run(i, start)`, `start` the monotonic nanoseconds of
// the signal. Answers whether the run started.
bool RunClientThreads(int threads, const std::function<bool(int)>& setup,
                      const std::function<void(int, int64_t)>& run);

// What a client program reports: its first start and last end (monotonic
// nanoseconds), its requests and failures, and its latencies.
struct ClientReport {
    int64_t StartNanos = 0;
    int64_t EndNanos = 0;
    uint64_t Requests = 0;
    uint64_t Failures = 0;
    LatencyHistogram Latencies;
};
void WriteClientReport(FILE* out, const ClientReport& report);
// Reads a report up to its end line and adds it to `total` (start the
// earliest, end the latest); false when the report is incomplete.
bool ReadClientReport(FILE* in, ClientReport& total);

// This process's own thread count (from /proc).
int OwnThreads();

}  // namespace varnok_bench
