// The benchmark program: runs the benchmarks, then the work kept for the run's
// end, then prints the summary of the comparisons with SQLite and writes it to
// bench-summary.txt beside the program.
//
// Started as `varnok_bench --hold-table FOLDER TABLE`, the program is instead
// the other program of the shared-table benchmark: it opens the table shared
// with an engine of its own, writes one byte to its standard output once the
// table is open, and keeps the table open until its standard input ends.
// Started as `varnok_bench --shared-program ...`, it is one of the programs of
// the benchmark of programs sharing a table (shared_table_bench.cpp); as
// `varnok_bench --server-client ...`, a client program of the server
// benchmarks (server_load_bench.cpp). `varnok_bench --soak-server MINUTES`
// runs the server soak instead of the benchmarks (server_soak.cpp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/sqlite_comparison.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"

namespace varnok_bench {

namespace {

// Microseconds with three significant figures or more.
std::string Micros(double value) { return Fixed(value, value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3); }

std::string Ratio(double value) { return Fixed(value, value >= 10 ? 1 : value >= 0.1 ? 2 : 4); }

// The declaration order matters here. Locals are destroyed in reverse, so the cursor and directory
// go first, then `installed` puts the previous engine back, and `engine` itself goes last. An
// exception anywhere is printed to standard error and becomes exit status 1.
int HoldTable(const std::string& folder, const std::string& table) {
    try {
        varnok4::TDataEngine engine;
        EngineInstalled installed(&engine);
        engine.Activate(varnok4::DefaultLockFileName);
        varnok4::TDataSession* session = engine.CreateSession();
        varnok4::TDataDirectory directory(*session, "Holder", EngineFolder(folder));
        varnok4::TDataCursor cursor(directory);
        cursor.SetTableName(table);
        cursor.Exclusive = false;
        cursor.OpenCursor();
        // Sent only after OpenCursor has returned, so a program waiting for this byte knows the
        // table is already held.
        const char ready = 'R';
        if (write(STDOUT_FILENO, &ready, 1) != 1) return 1;
        char ignored;
        // Bytes read are discarded. The loop blocks until read gives 0 at end of input, or a
        // negative result on an error, and the table stays open that long.
        while (read(STDIN_FILENO, &ignored, 1) > 0) {
        }
        cursor.CloseCursor();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "holder: %s\n", error.what());
        return 1;
    }
}

}  // namespace

namespace {

// Builds every cell as text first, because the column widths are known only once all rows exist,
// and then prints the rows padded to them.
void WriteServerFigures(std::ostream& out) {
    std::vector<std::vector<std::string>> lines = {{"server case", "sessions", "figure", "target", "note"}};
    for (const ServerFigure& figure : ServerFigures()) {
        // A figure without a target leaves the column blank, and its Met flag is then not shown.
        const std::string target =
            figure.Target.empty() ? "" : figure.Target + (figure.Met ? " met" : " MISSED");
        lines.push_back({figure.Case, figure.Sessions, figure.Value, target, figure.Note});
    }
    std::vector<size_t> widths(lines[0].size(), 0);
    for (const auto& line : lines)
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    out << "\nthe database server (varnokserver on 127.0.0.1; elapsed time; " << LoadNote() << " at the end)\n\n";
    for (size_t n = 0; n < lines.size(); ++n) {
        for (size_t i = 0; i < lines[n].size(); ++i) {
            // The last column gets width 0, so lines carry no trailing padding.
            const bool last = i + 1 == lines[n].size();
            out << std::left << std::setw(last ? 0 : int(widths[i])) << lines[n][i] << (last ? "\n" : "  ");
        }
        // The rule under the header spans all columns plus the two spaces between neighbours: five
        // columns add 2 * 4 = 8 dashes to the summed widths.
        if (n == 0)
            out << std::string(std::accumulate(widths.begin(), widths.end(), size_t(0)) + 2 * (widths.size() - 1), '-')
                << "\n";
    }
}

}  // namespace

// Only reads the collected rows, so main can call it once for the console and once for the file.
// The server section takes its load note anew on each call.
void WriteSummary(std::ostream& out) {
    // Without comparison rows the table, its legend and the check lines are all left out, and only
    // server figures can appear.
    if (SummaryRows().empty()) {
        if (!ServerFigures().empty()) WriteServerFigures(out);
        return;
    }
    // The order must match the cells pushed for each row below, and the alignment test in the
    // print loop picks columns by these positions.
    const char* header[] = {"case", "rows", "memory", "pass", "ours us/op", "SQLite us/op", "ours/SQLite", "target",
                            "note"};
    std::vector<std::vector<std::string>> lines;
    lines.push_back(std::vector<std::string>(std::begin(header), std::end(header)));
    for (const SummaryRow& row : SummaryRows()) {
        // A case without a SQLite side (table streams) shows our time alone.
        const bool compared = row.SqliteMicros > 0;
        // The ratio is computed only when there is a SQLite time, which avoids a division by zero.
        // The 0 used otherwise is never printed, as the cell shows "-".
        const double ratio = compared ? row.VarnokMicros / row.SqliteMicros : 0;
        std::string target;
        // The verdict uses the unrounded ratio: 0.501 against a target of 0.5 prints as 0.50 but
        // counts as MISSED. Targets below 0.01 get a third decimal, so 0.005 does not lose its
        // last digit.
        if (row.Target && compared)
            target = "<= " + Fixed(*row.Target, *row.Target < 0.01 ? 3 : 2) + (ratio <= *row.Target ? " met" : " MISSED");
        lines.push_back({row.Case, std::to_string(row.Rows), row.Memory, row.Temperature, Micros(row.VarnokMicros),
                         compared ? Micros(row.SqliteMicros) : "-", compared ? Ratio(ratio) : "-", target, row.Note});
    }
    // One width per header entry. Each row must have no more cells than the header, since widths
    // is indexed by cell position.
    std::vector<size_t> widths(std::size(header), 0);
    for (const auto& line : lines)
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    out << "\nvarnok cursor against SQLite (ratio: our time over SQLite's; below 1 ours is faster)\n"
        << "time: the benchmark thread's processor time (user + system) per operation, both sides in one process\n"
        << "memory: 2 MiB and 256 MiB are equal on both sides (our data + index budgets 1 + 1 MiB and 128 + 128 MiB,\n"
        << "  buffer objects counted, count limits unbound; SQLite cache_size of the whole amount); defaults are each\n"
        << "  side's own (ours 32 KiB data + 64 KiB index, SQLite 2000 KiB): reported, not targeted\n"
        << "pass: cold follows closing and reopening both sides' files (OS page cache left warm); warm repeats\n"
        << "  the pass just made; append is one pass into a new table; recno and range are measured warm only\n"
        << "targets apply at 10^6 rows under equal memory\n\n";
    for (size_t n = 0; n < lines.size(); ++n) {
        for (size_t i = 0; i < lines[n].size(); ++i) {
            // Text columns (case, memory, pass, target, note) align left. Row count, both times
            // and the ratio, at positions 1 and 4 to 6, align right so their digits line up.
            const bool left = i == 0 || i == 2 || i == 3 || i >= 7;
            const bool last = i + 1 == lines[n].size();
            out << (left ? std::left : std::right) << std::setw(last ? 0 : int(widths[i])) << lines[n][i]
                << (last ? "\n" : "  ");
        }
        const size_t width = std::accumulate(widths.begin(), widths.end(), size_t(0)) + 2 * (widths.size() - 1);
        if (n == 0) out << std::string(width, '-') << "\n";
    }
    out << "\nfind cold: our lookup reads an index leaf and then the record from the data file, where SQLite\n"
        << "  reads one page (its rows live in the primary key's B-tree)\n"
        << "shared: another program holds the table open (shared) while our cursor opens it shared; SQLite in its\n"
        << "  normal locking mode (a shared lock and change-counter check per statement)\n";
    for (const std::string& line : SummaryChecks()) out << line << "\n";
    if (!ServerFigures().empty()) WriteServerFigures(out);
}

}  // namespace varnok_bench

// The first argument selects a mode, and each mode returns before the benchmark library sees the
// arguments. A mode word with the wrong number of arguments matches no branch and ends up reported
// as unrecognized further down, with status 1.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--hold-table") == 0) return varnok_bench::HoldTable(argv[2], argv[3]);
    // RunSharedProgram gets no count, so this exact test is what guarantees its eight arguments
    // after the mode word. The two client modes below rely on theirs in the same way.
    if (argc == 10 && std::strcmp(argv[1], "--shared-program") == 0) return varnok_bench::RunSharedProgram(argv);
    if (argc == 6 && std::strcmp(argv[1], "--server-client") == 0) return varnok_bench::RunServerClient(argv);
    if (argc == 7 && std::strcmp(argv[1], "--soak-client") == 0) return varnok_bench::RunSoakClient(argv);
    // Takes any number of further arguments. Shifting by one makes the mode word the callee's
    // argv[0].
    if (argc >= 2 && std::strcmp(argv[1], "--soak-server-program") == 0)
        return varnok_bench::RunSoakServerProgram(argc - 1, argv + 1);
    if (argc == 3 && std::strcmp(argv[1], "--soak-server") == 0) {
        const double minutes = std::atof(argv[2]);
        // atof gives 0 for text that is not a number, so that is refused too. The negated form
        // also catches NaN, which `minutes <= 0` would let through.
        if (!(minutes > 0)) {
            std::fprintf(stderr, "usage: varnok_bench --soak-server MINUTES\n");
            return 2;
        }
        return varnok_bench::RunServerSoak(minutes);
    }
    // Initialize removes the flags it recognizes from argc and argv, so whatever remains
    // afterwards is an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs before the summary is written, so check lines added by this work still appear in it.
    // The work must not register more work, because growing the vector would invalidate this loop.
    for (auto& work : varnok_bench::RunEndWork()) work();
    // When a run collected neither rows nor figures, nothing is printed and an earlier
    // bench-summary.txt stays as it was.
    if (!varnok_bench::SummaryRows().empty() || !varnok_bench::ServerFigures().empty()) {
        varnok_bench::WriteSummary(std::cout);
        // The link resolves to the running executable, so the file lands beside it whatever the
        // working directory is.
        const std::filesystem::path file =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-summary.txt";
        std::ofstream out(file);
        varnok_bench::WriteSummary(out);
        std::cout << "\nwritten to " << file.string() << "\n";
    }
    return 0;
}
