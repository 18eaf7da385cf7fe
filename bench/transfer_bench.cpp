// Delimited text import and export against the sqlite3 shell, at 10^6 rows:
//
//   import   `ImportTable` of a CSV file into an empty exclusive table (primary
//            index on RecordID), the close that writes it included, against
//            the shell's `.import --csv` into a table with an INTEGER PRIMARY
//            KEY (journal_mode=OFF, synchronous=OFF)
//   export   `ExportTable` of that table in RecordID order against
//            `sqlite3 -csv db "SELECT ..." > file`
//
// Rows are (Id integer, Name string of 40, Amount float, Day date). The shell
// runs as a child process; its time is the processor time (user and system)
// the child used, taken from `wait4`, and ours is this thread's processor
// time, as in sqlite_comparison.h. The raw read speed of the file (64 KB
// reads, page cache warm) is printed as the floor of both.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "platform/datetime.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int32_t TransferRows = 1000000;
constexpr uint16_t TransferNameSize = 40;
constexpr const char* DateFormat = "yyyy-mm-dd";
constexpr const char* TimeFormat = "hh:mm:ss";

void CreateTransferTable(const std::string& name) {
    TTableDefinition definition;
    TFieldDescriptor id, title, amount, day;
    id.SetNumber(1);
    id.SetName("Id");
    id.SetType(dtInteger);
    title.SetNumber(2);
    title.SetName("Name");
    title.SetType(dtString);
    title.SetDeclaredSize(TransferNameSize);
    amount.SetNumber(3);
    amount.SetName("Amount");
    amount.SetType(dtFloat);
    day.SetNumber(4);
    day.SetName("Day");
    day.SetType(dtDate);
    definition.Fields = {id, title, amount, day};
    definition.Overwrite = true;  // the default primary index on RecordID
    TDataCursor creator(*Database().Directory);
    creator.SetTableName(name);
    creator.Exclusive = true;
    creator.CreateTable(definition);
}

// The CSV file of `rows` rows, made once: what both sides import.
const std::string& TransferFile(int32_t rows) {
    static std::map<int32_t, std::string> files;
    std::string& made = files[rows];
    if (!made.empty()) return made;
    made = DatabaseFolder(CurrentMemory) + "/transfer" + std::to_string(rows) + ".csv";
    std::ofstream out(made, std::ios::binary);
    int year = 0, month = 0, day = 0;
    for (int32_t id = 1; id <= rows; ++id) {
        std::string name = "row \"" + std::to_string(id) + "\" of the transfer";
        name.resize(TransferNameSize - 2, '*');
        platform::TryDecodeDayNumber(platform::DateDelta + 40000 + id % 20000, year, month, day);
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
        std::string quoted = "\"";
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        out << id << ',' << quoted << ',' << id * 0.25 << ',' << date << "\r\n";
    }
    return made;
}

std::vector<TFieldDescriptor> TransferColumns(TDataCursor& cursor) {
    std::vector<TFieldDescriptor> columns;
    for (const char* name : {"Id", "Name", "Amount", "Day"}) columns.push_back(*cursor.FindFieldByName(name));
    return columns;
}

// Runs the shell with `script` on its input and its output into `output`
// (nothing: discarded); the processor time the child used, in seconds.
double RunSqliteShell(const std::vector<std::string>& arguments, const std::string& script,
                      const std::string& output) {
    const std::string scriptFile = DatabaseFolder(CurrentMemory) + "/script.sql";
    std::ofstream(scriptFile, std::ios::binary) << script;
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int in = open(scriptFile.c_str(), O_RDONLY);
        const int out = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("sqlite3"));
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("sqlite3", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the sqlite3 shell failed (is package sqlite3 installed?)");
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads the file in 64 KB pieces: its size in bytes and the time taken.
std::pair<int64_t, double> RawRead(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + file);
    std::vector<char> buffer(65536);
    int64_t total = 0;
    const Clock::time_point start = Clock::now();
    for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) total += got;
    const double seconds = Seconds(start);
    close(fd);
    return {total, seconds};
}

SummaryRow TransferRow(const std::string& name, int32_t rows, const std::string& note, double target) {
    SummaryRow row = CaseRow(name, rows, Memory::Defaults, "-", std::nullopt, note);
    if (rows == TransferRows) row.Target = target;
    return row;
}

void BM_Transfer_ImportCsv(benchmark::State& state) {
    EngineScope scope(Memory::Defaults);
    const auto rows = int32_t(state.range(0));
    const std::string& file = TransferFile(rows);
    const std::string sqliteFile = DatabaseFolder(CurrentMemory) + "/transfer.sqlite";
    Pass pass;
    for (auto _ : state) {
        CreateTransferTable("Transfer");
        auto cursor = OpenCursorTable("Transfer");
        const std::vector<TFieldDescriptor> columns = TransferColumns(*cursor);
        Clock::time_point start = Clock::now();
        const int32_t imported = cursor->ImportTable(file, ',', columns, DateFormat, TimeFormat, '.', false, false);
        cursor->CloseCursor();
        pass.VarnokSeconds = Seconds(start);
        if (imported != rows) state.SkipWithError("varnok: rows missing");

        std::filesystem::remove(sqliteFile);
        pass.SqliteSeconds = RunSqliteShell(
            {sqliteFile},
            "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL, day TEXT);\n"
            ".import --csv " + file + " t\n",
            "");
    }
    pass.VarnokOps = pass.SqliteOps = rows;
    const auto [bytes, readSeconds] = RawRead(file);
    state.counters["file_MB"] = double(bytes) / 1e6;
    state.counters["read_floor_MBps"] = double(bytes) / 1e6 / readSeconds;
    state.counters["varnok_MBps"] = double(bytes) / 1e6 / pass.VarnokSeconds;
    state.counters["sqlite_MBps"] = double(bytes) / 1e6 / pass.SqliteSeconds;
    Report(state, TransferRow("csv import", rows, "sqlite3 shell .import --csv", 0.8), pass);
}

void BM_Transfer_ExportCsv(benchmark::State& state) {
    EngineScope scope(Memory::Defaults);
    const auto rows = int32_t(state.range(0));
    const std::string& file = TransferFile(rows);
    const std::string ours = DatabaseFolder(CurrentMemory) + "/export.csv";
    const std::string theirs = DatabaseFolder(CurrentMemory) + "/export-sqlite.csv";
    // Both tables filled from the same file, once.
    static std::set<int32_t> filled;
    const std::string table = "Exported" + std::to_string(rows);
    const std::string sqliteFile = DatabaseFolder(CurrentMemory) + "/exported" + std::to_string(rows) + ".sqlite";
    if (filled.insert(rows).second) {
        CreateTransferTable(table);
        auto cursor = OpenCursorTable(table);
        cursor->ImportTable(file, ',', TransferColumns(*cursor), DateFormat, TimeFormat, '.', false, false);
        cursor->CloseCursor();
        std::filesystem::remove(sqliteFile);
        RunSqliteShell({sqliteFile},
                       "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL, day TEXT);\n"
                       ".import --csv " + file + " t\n",
                       "");
    }
    Pass pass;
    for (auto _ : state) {
        auto cursor = OpenCursorTable(table);
        const std::vector<TFieldDescriptor> columns = TransferColumns(*cursor);
        Clock::time_point start = Clock::now();
        const int32_t exported = cursor->ExportTable(ours, ',', columns, DateFormat, TimeFormat, '.', false, false);
        pass.VarnokSeconds = Seconds(start);
        cursor->CloseCursor();
        if (exported != rows) state.SkipWithError("varnok: rows missing");
        pass.SqliteSeconds =
            RunSqliteShell({"-csv", sqliteFile, "SELECT id, name, amount, day FROM t"}, "", theirs);
    }
    pass.VarnokOps = pass.SqliteOps = rows;
    const auto [bytes, readSeconds] = RawRead(ours);
    state.counters["file_MB"] = double(bytes) / 1e6;
    state.counters["read_floor_MBps"] = double(bytes) / 1e6 / readSeconds;
    state.counters["varnok_MBps"] = double(bytes) / 1e6 / pass.VarnokSeconds;
    state.counters["sqlite_MBps"] = double(std::filesystem::file_size(theirs)) / 1e6 / pass.SqliteSeconds;
    Report(state, TransferRow("csv export", rows, "sqlite3 -csv SELECT > file", 1.0), pass);
}

}  // namespace

BENCHMARK(BM_Transfer_ImportCsv)->Arg(TransferRows / 10)->Arg(TransferRows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer_ExportCsv)->Arg(TransferRows / 10)->Arg(TransferRows)->Iterations(1)->Unit(benchmark::kMillisecond);
