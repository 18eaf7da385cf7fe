/*
 * Runs a database server as a child process and drives client programs against it, the parent's
 * side and the child's side both being here. ServerProcess prepares a folder, forks, learns the
 * ports from the child's output and later reaps it; ConnectRemote then opens sessions to that
 * port. For load, a parent calls StartClientProgram, WaitReady, SignalStart, ReadClientReport and
 * WaitEnd in that order, while the started copy answers from RunClientThreads and
 * WriteClientReport. Latencies travel as bucket counts, so reports from many threads and processes
 * add up without keeping single samples.
 */
#include "bench/server_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bench_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/server/configuration.h"
#include "gen4/server/remote_session.h"
#include "gen4/server/server_log.h"
#include "gen4/support/os.h"

namespace varnok_bench {

namespace {

// The configuration file's key; the settings file names it, mode 0600.
constexpr const char* ConfigPassword = "bench-config-key";

// The benchmark's configuration keeps no log.
class SilentLog final : public varnok4::TServerLog {
public:
    void WriteLogRecord(const varnok4::TLogFields&) override {}
};

// Works on a folder used before as well as on a new one: the old configuration is loaded, the user
// is kept if present, and the named databases and procedures are replaced.
void WriteConfiguration(const std::string& folder, const std::vector<ServerDatabase>& databases,
                        const std::vector<std::string>& procedures) {
    // The configuration takes its lock from the process's engine.
    varnok4::TDataEngine engine;
    // Declared after the engine and before the configuration, so that the configuration is
    // destroyed first and the engine last.
    EngineInstalled installed(&engine);
    SilentLog log;
    varnok4::TConfiguration config(log, ConfigPassword, AdminPassword);
    config.SetFileName(varnok4::ConfigurationFileName(folder + "/server", varnok4::DefaultServerConfigFileName));
    config.SetPassword(ConfigPassword);
    config.Load();
    varnok4::TConfigUser existing;
    if (!config.GetUser(ServerUser, existing))
        config.AddUser(ServerUser, ServerPassword, "", false, 1000);
    for (const ServerDatabase& database : databases) {
        std::filesystem::create_directories(database.Folder);
        bool badDirectory = false;
        std::string description, directory;
        // An entry left by an earlier run may point at another folder, so it is removed and added
        // again with the current one.
        if (config.GetDatabase(database.Name, description, directory)) config.DeleteDatabase(database.Name);
        if (!config.AddDatabase(database.Name, "", varnok4::EnginePathFromOsPath(database.Folder), badDirectory) ||
            !config.AddDatabaseUser(database.Name, ServerUser, varnok4::TConfiguration::AllRights()))
            throw std::runtime_error("the server configuration cannot take database " + database.Name);
    }
    for (const std::string& procedure : procedures) {
        std::string description;
        if (config.GetProcedure(procedure, description)) config.DeleteProcedure(procedure);
        if (!config.AddProcedure(procedure, "") ||
            !config.AddProcedureUser(procedure, ServerUser, varnok4::ProcedureRunRight))
            throw std::runtime_error("the server configuration cannot take procedure " + procedure);
    }
    // Reached only when every entry was accepted, because a refusal above throws first.
    config.Save();
}

// The link names the running executable itself, so the result does not depend on the working
// directory or on how the program was called.
std::string ProgramPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A "Name:   value" line of /proc/PID/status.
int64_t StatusValue(pid_t pid, const std::string& name) {
    // A pid that is not above zero selects this process, which is how OwnThreads asks about
    // itself.
    std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Comparing with the colon included keeps a longer field name with the same beginning from
        // matching. The number parser skips the blanks before the value and stops at a unit, so
        // "VmRSS:   5120 kB" gives 5120.
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stoll(line.substr(name.size() + 1));
    }
    // The file could not be opened, as for a process that is gone, or it has no such line.
    return -1;
}

// The three ranges lie one after another in a single index space: 0 to 9999, 10000 to 19899, and
// 19900 to 29800. BucketOf and BucketMicros must change together with these counts.
constexpr int FineBuckets = 10000;    // 0.1 us up to 1 ms
constexpr int MiddleBuckets = 9900;   // 10 us up to 100 ms
constexpr int CoarseBuckets = 9901;   // 1 ms up to 10 s, then the last

// For example, 0.25 us falls in bucket 2, 1234 us in 10000 + 23 = 10023, and 250000 us in 19900 +
// 150 = 20050. Negative input counts as zero, and 10 s lands in the last bucket, 29800.
size_t BucketOf(double micros) {
    if (micros < 0) micros = 0;
    if (micros < 1000) return size_t(micros * 10);
    if (micros < 100000) return size_t(FineBuckets + int((micros - 1000) / 10));
    return size_t(FineBuckets + MiddleBuckets + std::min(int((micros - 100000) / 1000), CoarseBuckets - 1));
}

// The middle of a bucket, in microseconds.
double BucketMicros(size_t bucket) {
    // Undoes BucketOf up to the bucket's width: bucket 10023 gives 1000 + 23.5 * 10 = 1235 us. The
    // last bucket reads as 10000500 us however long its samples were.
    if (bucket < size_t(FineBuckets)) return (double(bucket) + 0.5) / 10;
    if (bucket < size_t(FineBuckets + MiddleBuckets)) return 1000 + (double(bucket - FineBuckets) + 0.5) * 10;
    return 100000 + (double(bucket - FineBuckets - MiddleBuckets) + 0.5) * 1000;
}

}  // namespace

// ---- The server process -------------------------------------------------------------

ServerProcess::ServerProcess(const std::string& folder, const std::vector<ServerDatabase>& databases,
                             int threadCache, const std::vector<std::string>& procedures,
                             const std::vector<std::string>& programArguments, const std::string& extraSettings)
    : Cache(threadCache) {
    std::filesystem::create_directories(folder);
    WriteConfiguration(folder, databases, procedures);
    const std::string settingsFile = folder + "/server.settings";
    {
        // The inner scope closes the stream, so the settings are written out before the child is
        // started to read them.
        std::ofstream settings(settingsFile, std::ios::trunc);
        // Port 0 lets the system pick free ports, which is why they must be read back from the
        // server's output below.
        settings << "ServerMainAddress=127.0.0.1\nServerMainPort=0\nServerAdminAddress=127.0.0.1\n"
                 << "ServerAdminPort=0\nServerMainThreadCacheSize=" << threadCache << "\n"
                 << "ServerConfigFileName=" << folder << "/server\nServerConfigPassword=" << ConfigPassword << "\n"
                 << extraSettings;
    }
    ::chmod(settingsFile.c_str(), 0600);

    int pipeFds[2];
    // Close-on-exec keeps the raw pipe ends out of this child and of other programs started later;
    // a stray copy of the write end would hold back end of file. The copy that dup2 makes on
    // standard output does not carry the flag and survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the server");
    std::vector<std::string> arguments{VARNOKSERVER_PROGRAM};
    if (!programArguments.empty()) {
        arguments = {ProgramPath()};
        arguments.insert(arguments.end(), programArguments.begin(), programArguments.end());
    }
    const std::string program = arguments.front();
    arguments.insert(arguments.end(), {"--config", settingsFile});
    std::vector<char*> argv;
    // These pointers refer into the strings of `arguments`, so that vector must not change from
    // here until the exec. Building them before the fork leaves the child with nothing but system
    // calls to make.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Child = ::fork();
    // The kernel ties the parent-death signal to the thread that forked, so the object should be
    // constructed on a thread that lives as long as the server is needed. A failed exec leaves
    // through _exit, which does not flush stdio buffers copied from the parent.
    if (Child == 0) {
        // A benchmark that dies takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (Child < 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("the server could not be started");
    }
    Output = ::fdopen(pipeFds[0], "r");
    // Log lines come first; the listening line names the ports.
    char line[4096];
    // A server that dies before listening ends this loop by end of file, since the parent has
    // closed its own write end. MainPort then stays 0.
    while (std::fgets(line, sizeof line, Output) != nullptr) {
        int main = 0, admin = 0;
        if (std::sscanf(line, "varnokserver: listening on main port %d and admin port %d", &main, &admin) == 2) {
            MainPort = main;
            AdminPortNumber = admin;
            break;
        }
    }
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // stopped and reaped here.
    if (MainPort == 0) {
        Stop();
        throw std::runtime_error("the server did not start (" + program + ")");
    }
    // The log lines that follow are read and dropped, so that the server never
    // blocks on a full pipe.
    std::thread([output = Output] {
        // The stream pointer was captured by value, so this detached loop does not touch the
        // ServerProcess, which may be destroyed first.
        char ignored[4096];
        while (std::fgets(ignored, sizeof ignored, output) != nullptr) {
        }
    }).detach();
}

ServerProcess::~ServerProcess() { Stop(); }

int ServerProcess::Threads() const { return int(StatusValue(Child, "Threads")); }

int64_t ServerProcess::ResidentKiB() const { return StatusValue(Child, "VmRSS"); }

bool ServerProcess::Stop() {
    // The pid is cleared after the first stop, so a later call, such as the destructor's, sends no
    // signal to a pid the system may have given to another process.
    if (Child <= 0) return true;
    ::kill(Child, SIGTERM);
    int status = 0;
    // Blocks until the server has ended, and starts over when a signal interrupts the wait.
    while (::waitpid(Child, &status, 0) < 0 && errno == EINTR) {
    }
    Child = -1;
    // The reader thread owns the stream's end of the pipe from here: it ends
    // at end of file, and the stream stays open for it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Sessions and tables -----------------------------------------------------------------

varnok4::TDataEngine& ClientEngine() {
    // A function-local static is initialised once even when several client threads arrive
    // together, and the engine is not deleted, so no destructor runs at exit. The installation
    // covers just the activation; callers install the engine again for their own work.
    static varnok4::TDataEngine* engine = [] {
        auto* made = new varnok4::TDataEngine;
        EngineInstalled installed(made);
        made->Activate(varnok4::DefaultLockFileName);
        return made;
    }();
    return *engine;
}

// The caller gives the session back through the engine's FreeSession. Host, port, timeout and
// credentials are all set before Connect and Login use them.
varnok4::TDataSession* ConnectRemote(varnok4::TDataEngine& engine, int port) {
    varnok4::RegisterRemoteClient();
    varnok4::TDataSession* session = engine.CreateSession();
    session->SetSessionType(varnok4::stRemote);
    session->SetRemoteHost("127.0.0.1");
    session->SetRemotePort(port);
    session->SetRemoteTimeout(60);
    session->SetRemoteUser(ServerUser);
    session->SetRemotePassword(ServerPassword);
    session->Connect();
    session->Login();
    return session;
}

namespace {
constexpr int32_t IdField = 1;
constexpr int32_t NameField = 2;
constexpr int32_t AmountField = 3;
}  // namespace

// Ids run upward from 1 without gaps, which the benchmarks count on when they expect Id 1 first or
// draw a random id in the range. An existing table of that name is overwritten.
void CreateKeyedTable(varnok4::TDataDirectory& directory, const std::string& name, int32_t rows) {
    varnok4::TTableDefinition definition;
    definition.Fields = {Field(IdField, "Id", varnok4::dtInteger), Field(NameField, "Name", varnok4::dtString, 20),
                         Field(AmountField, "Amount", varnok4::dtFloat)};
    definition.Indexes[varnok4::PrimaryIndexSlot].SetUnique(true);
    definition.Indexes[varnok4::PrimaryIndexSlot].SetFieldNumber(0, IdField);
    definition.Overwrite = true;
    {
        // The creating cursor goes out of scope before the second one opens the same table
        // exclusively.
        varnok4::TDataCursor creator(directory);
        creator.SetTableName(name);
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }
    varnok4::TDataCursor cursor(directory);
    cursor.SetTableName(name);
    cursor.Exclusive = true;
    cursor.OpenCursor();
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        PutKeyedRow(cursor, record.data(), id);
        cursor.AppendRecord(record.data(), false);
    }
    cursor.CloseCursor();
}

// The buffer is reset first because callers reuse one for many rows. Id 3, for instance, becomes
// "row3" with amount 0.75; the longest name for a positive id has 13 characters and fits the field
// of 20.
void PutKeyedRow(varnok4::TDataCursor& cursor, uint8_t* record, int32_t id) {
    cursor.InitRecordBuffer(record);
    const std::string name = "row" + std::to_string(id);
    const double amount = id * 0.25;
    cursor.PutField(IdField, record, &id);
    cursor.PutField(NameField, record, name.c_str());
    cursor.PutField(AmountField, record, &amount);
}

// Since CreateKeyedTable numbers from 1, the 0 for NULL cannot be mistaken for one of its rows.
int32_t KeyedRowId(varnok4::TDataCursor& cursor, const uint8_t* record) {
    int32_t id = 0;
    bool isNull = true;
    cursor.GetField(IdField, record, &id, isNull);
    return isNull ? 0 : id;
}

// ---- Latencies ------------------------------------------------------------------------------

LatencyHistogram::LatencyHistogram() : Counts(size_t(FineBuckets + MiddleBuckets + CoarseBuckets), 0) {}

// Takes no lock, so each thread should fill a histogram of its own and have it merged after the
// threads are joined.
void LatencyHistogram::Add(double micros) {
    ++Counts[BucketOf(micros)];
    ++Total;
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < Counts.size(); ++i) Counts[i] += other.Counts[i];
    Total += other.Total;
}

double LatencyHistogram::Percentile(double fraction) const {
    if (Total == 0) return 0;
    // The rank of the wanted sample, cut to a whole number: 5 samples at 0.5 give 2.5 and so the
    // second smallest. The minimum of 1 makes fraction 0 answer with the first filled bucket
    // instead of the empty bucket 0.
    const auto wanted = uint64_t(std::max(1.0, fraction * double(Total)));
    uint64_t seen = 0;
    for (size_t i = 0; i < Counts.size(); ++i) {
        seen += Counts[i];
        if (seen >= wanted) return BucketMicros(i);
    }
    // Reached when the fraction is above 1 and the rank exceeds the number of samples.
    return BucketMicros(Counts.size() - 1);
}

void LatencyHistogram::Write(FILE* out) const {
    for (size_t i = 0; i < Counts.size(); ++i)
        if (Counts[i] != 0) std::fprintf(out, "H %zu %llu\n", i, static_cast<unsigned long long>(Counts[i]));
}

// Adds to what is already there, so reports of several programs can be read into one histogram. A
// malformed line or an index out of range is refused before any count changes.
bool LatencyHistogram::ReadLine(const std::string& line) {
    size_t bucket = 0;
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "H %zu %llu", &bucket, &count) != 2 || bucket >= Counts.size()) return false;
    Counts[bucket] += count;
    Total += count;
    return true;
}

int64_t MonotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication, so that the product is formed in 64 bits whatever the
    // width of tv_sec.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- Client programs -----------------------------------------------------------------------

ClientProgram StartClientProgram(const std::vector<std::string>& arguments) {
    int toChild[2], fromChild[2];
    // Several client programs are started in a row. Without close-on-exec a later one would
    // inherit the pipe ends of an earlier one, and closing them in the parent would no longer
    // bring end of file.
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for a client program");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::runtime_error("no pipe for a client program");
    }
    const std::string program = ProgramPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ClientProgram client;
    client.Pid = ::fork();
    if (client.Pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (client.Pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::runtime_error("a client program could not be started");
    }
    // Standard error is not redirected, so a client's messages appear among this program's own.
    client.ToChild = toChild[1];
    client.FromChild = ::fdopen(fromChild[0], "r");
    return client;
}

// End of file compares unequal to 'R' too, so a program that died and one that reported 'F' both
// give false.
bool WaitReady(ClientProgram& program) { return std::fgetc(program.FromChild) == 'R'; }

void SignalStart(ClientProgram& program) {
    const char go = 'G';
    if (::write(program.ToChild, &go, 1) != 1) throw std::runtime_error("a client program went away");
}

bool WaitEnd(ClientProgram& program) {
    // Closing comes before waiting: a program still waiting for its start byte then sees end of
    // file and finishes without running. Read the report before calling this, as its stream is
    // closed here.
    if (program.ToChild >= 0) ::close(program.ToChild);
    if (program.FromChild != nullptr) std::fclose(program.FromChild);
    program.ToChild = -1;
    program.FromChild = nullptr;
    int status = 0;
    while (::waitpid(program.Pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunClientThreads(int threads, const std::function<bool(int)>& setup,
                      const std::function<void(int, int64_t)>& run) {
    // Guards ready, go, failed, started and start, which the workers and the calling thread share.
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0;
    bool go = false, failed = false, started = false;
    int64_t start = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Runs outside the lock so that the threads set up side by side; `setup` and `run`
            // must therefore allow concurrent calls. Neither may throw, as an exception leaving a
            // thread ends the program.
            const bool made = setup(t);
            std::unique_lock<std::mutex> guard(lock);
            if (!made) failed = true;
            // Failed setups are counted as well, or the wait for all threads would not end.
            ++ready;
            changed.notify_all();
            changed.wait(guard, [&] { return go; });
            // `started` is false as soon as one setup failed, so a single failure keeps every
            // thread from running.
            if (!made || !started) return;
            guard.unlock();
            run(t, start);
        });
    }
    bool allMade = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return ready == threads; });
        allMade = !failed;
    }
    std::fputc(allMade ? 'R' : 'F', stdout);
    // Standard output is fully buffered on a pipe; unflushed, the byte would stay here while the
    // parent waits for it.
    std::fflush(stdout);
    char signal = 0;
    // Returns 0 bytes when the parent closes the pipe without signalling, which counts as not
    // started.
    const bool signalled = ::read(STDIN_FILENO, &signal, 1) == 1 && signal == 'G';
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set even when nothing is to run, because the workers wait for it and could not be joined
        // otherwise. The start time is taken once, so all threads work from the same deadline.
        go = true;
        started = signalled && allMade;
        start = MonotonicNanos();
        changed.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    return started;
}

// The order is one S line, the histogram's H lines, then E, by which the reader tells a complete
// report from one cut short.
void WriteClientReport(FILE* out, const ClientReport& report) {
    std::fprintf(out, "S %lld %lld %llu %llu\n", static_cast<long long>(report.StartNanos),
                 static_cast<long long>(report.EndNanos), static_cast<unsigned long long>(report.Requests),
                 static_cast<unsigned long long>(report.Failures));
    report.Latencies.Write(out);
    std::fprintf(out, "E\n");
    std::fflush(out);
}

// Call it once per program with the same `total`. After false, `total` may already hold part of
// the broken report.
bool ReadClientReport(FILE* in, ClientReport& total) {
    char buffer[256];
    bool started = false;
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        const std::string line = buffer;
        if (line.rfind("S ", 0) == 0) {
            long long start = 0, end = 0;
            unsigned long long requests = 0, failures = 0;
            if (std::sscanf(buffer, "S %lld %lld %llu %llu", &start, &end, &requests, &failures) != 4) return false;
            // Zero means no start recorded yet; a plain minimum would stay at 0. Starts of 500 and
            // then 300 leave 300.
            total.StartNanos = total.StartNanos == 0 ? start : std::min<int64_t>(total.StartNanos, start);
            total.EndNanos = std::max<int64_t>(total.EndNanos, end);
            total.Requests += requests;
            total.Failures += failures;
            started = true;
        } else if (line.rfind("H ", 0) == 0) {
            if (!total.Latencies.ReadLine(line)) return false;
        } else if (line.rfind("E", 0) == 0) {
            // An end line without an S line before it is still an incomplete report.
            return started;
        }
    }
    return false;
}

int OwnThreads() { return int(StatusValue(0, "Threads")); }

}  // namespace varnok_bench
