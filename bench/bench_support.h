// What every benchmark source may share: installing an engine object as the
// process's for a scope, work the run does at its end while the program is
// still whole, and the summary table of the comparisons with SQLite that the
// run prints last (bench_main.cpp).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/field_descriptor.h"

namespace varnok_bench {

// Installs `engine` as the process's engine object and puts the previous one
// back when the scope ends. Files in memory belong to the engine that made
// them, so whatever makes, closes or deletes one does it under its own engine.
class EngineInstalled {
public:
    explicit EngineInstalled(varnok4::TDataEngine* engine) : Previous(varnok4::GetDataEngine()) {
        varnok4::InstallGlobalEngine(nullptr, engine);
    }
    ~EngineInstalled() { varnok4::InstallGlobalEngine(nullptr, Previous); }
    EngineInstalled(const EngineInstalled&) = delete;
    EngineInstalled& operator=(const EngineInstalled&) = delete;

private:
    varnok4::TDataEngine* Previous;
};

// Work for the end of the run, after the last benchmark and before main
// returns: freeing what benchmarks keep between runs, while the thread-local
// state and the engines it needs still exist.
inline std::vector<std::function<void()>>& RunEndWork() {
    static std::vector<std::function<void()>> work;
    return work;
}
inline void AtRunEnd(std::function<void()> work) { RunEndWork().push_back(std::move(work)); }

// A field of a table definition; `size` is the declared size (strings).
inline varnok4::TFieldDescriptor Field(int32_t number, const char* name, varnok4::FieldTypeCode type,
                                       int32_t size = 0) {
    varnok4::TFieldDescriptor field;
    field.SetNumber(int16_t(number));
    field.SetName(name);
    field.SetType(type);
    if (size != 0) field.SetDeclaredSize(uint16_t(size));
    return field;
}

// One line of the summary: a case at a row count under a memory setting, cold
// or warm, both sides' microseconds per operation, and the target on
// their ratio where one applies.
struct SummaryRow {
    std::string Case;
    int64_t Rows = 0;
    std::string Memory;
    std::string Temperature;
    double VarnokMicros = 0;
    double SqliteMicros = 0;
    std::optional<double> Target;
    std::string Note;
};

inline std::vector<SummaryRow>& SummaryRows() {
    static std::vector<SummaryRow> rows;
    return rows;
}
inline void AddSummaryRow(const SummaryRow& row) { SummaryRows().push_back(row); }

// Lines of checks over the rows, written after the table (each benchmark
// source may add its own at the run's end).
inline std::vector<std::string>& SummaryChecks() {
    static std::vector<std::string> lines;
    return lines;
}

// Writes the table of every row added, in the order the benchmarks ran, the
// checks, then the server's figures.
void WriteSummary(std::ostream& out);

// `value` with `decimals` digits after the point.
inline std::string Fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// One line of the server benchmarks' figures: what was measured, by how many
// sessions, the figure, the target where one applies and whether it
// was met.
struct ServerFigure {
    std::string Case;
    std::string Sessions;
    std::string Value;
    std::string Target;
    bool Met = true;
    std::string Note;
};

inline std::vector<ServerFigure>& ServerFigures() {
    static std::vector<ServerFigure> figures;
    return figures;
}
inline void AddServerFigure(const ServerFigure& figure) { ServerFigures().push_back(figure); }

// The machine's load when a figure was taken: "load 5.2 of 8 cores", with
// ", loaded" when other work kept more than half the cores busy (the ratio
// is then noisy and is marked as such).
inline std::string LoadNote() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) return "load unknown";
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::ostringstream text;
    text << "load " << std::fixed << std::setprecision(1) << load[0] << " of " << cores << " cores";
    if (cores > 0 && load[0] > double(cores) / 2) text << ", loaded";
    return text.str();
}

// The program started as `varnok_bench --shared-program ...`: one of the
// programs of the shared-table benchmark (shared_table_bench.cpp).
int RunSharedProgram(char** argv);

// The program started as `varnok_bench --server-client ...`: one client
// program of the server benchmarks (server_load_bench.cpp).
int RunServerClient(char** argv);

// `varnok_bench --soak-server MINUTES`: the server soak, and
// `varnok_bench --soak-client ...`: one of its client programs (server_soak.cpp).
int RunServerSoak(double minutes);
int RunSoakClient(char** argv);
int RunSoakServerProgram(int argc, char** argv);

}  // namespace varnok_bench
