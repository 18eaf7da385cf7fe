// Checks of the damage tests that go beyond "no crash": guarded runs in forked
// children (a timer per stage; the allocation limit of allocation_guard.cpp;
// the sanitizer's report read back from the child's standard error), verify
// and repair of a closed table with their logs, and the full use check of a
// table whose contents are not known beforehand.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hardening_support.h"

namespace varnok4_test {
namespace hardening {

// Whether the damage tests verify and repair their damaged copies and replay
// the faults of verify and repair as fixtures; VARNOK_DAMAGE_VERIFY=0 leaves
// the copies to use alone.
inline bool VerifyAndRepairDamage() { return EnvNumber("VARNOK_DAMAGE_VERIFY", 1) == 1; }

// Each stage of a guarded run may take this long and allocate at most this
// much at once; beyond either it is a finding.
constexpr unsigned StageSeconds = 10;
constexpr int64_t AllocationLimitMb = 256;

// How a guarded child reports: one line per fact, written at once, so that
// the parent knows how far a child got that died.
class Reporter {
public:
    explicit Reporter(int fd) : Fd(fd) {}
    void Say(const std::string& line) const {
        const std::string text = line + "\n";
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(Fd, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    // Starts a stage: its own timer, and a line naming it.
    void Stage(const std::string& name) const {
        alarm(StageSeconds);
        Say("@" + name);
    }

private:
    int Fd;
};

// What a guarded child did.
struct GuardedRun {
    std::vector<std::string> Lines;  // the lines it reported, stage lines included
    std::string Failure;             // "" when it ended normally; else the kind of its end
    std::string Detail;              // the sanitizer's first report line, or the signal

    // The last stage the child started ("" before the first).
    std::string Stage() const {
        for (auto line = Lines.rbegin(); line != Lines.rend(); ++line)
            if (!line->empty() && (*line)[0] == '@') return line->substr(1);
        return "";
    }
    bool Has(const std::string& line) const { return std::find(Lines.begin(), Lines.end(), line) != Lines.end(); }
    // The texts after "`key`: " of the lines that begin so.
    std::vector<std::string> Values(const std::string& key) const {
        std::vector<std::string> values;
        for (const std::string& line : Lines)
            if (line.rfind(key + ": ", 0) == 0) values.push_back(line.substr(key.size() + 2));
        return values;
    }
    // The first of them, else "".
    std::string Value(const std::string& key) const {
        const std::vector<std::string> values = Values(key);
        return values.empty() ? "" : values.front();
    }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool AllocationsGuardedBySanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AllocationsGuardedBySanitizer = true;
#else
constexpr bool AllocationsGuardedBySanitizer = false;
#endif
#else
constexpr bool AllocationsGuardedBySanitizer = false;
#endif

// The kind of a child's abnormal end, from its status and its standard error.
inline void ClassifyEnd(int status, const std::string& errors, GuardedRun& run) {
    auto lineWith = [&](const char* text) -> std::string {
        const size_t at = errors.find(text);
        if (at == std::string::npos) return "";
        const size_t start = errors.rfind('\n', at);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        return errors.substr(from, errors.find('\n', at) - from);
    };
    if (std::string line = lineWith("exceeds maximum supported size"); !line.empty()) {
        run.Failure = "allocation beyond " + std::to_string(AllocationLimitMb) + " MB";
        run.Detail = line;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        run.Failure = "run beyond " + std::to_string(StageSeconds) + " s";
    } else if (std::string line = lineWith("ERROR: AddressSanitizer: "); !line.empty()) {
        const size_t at = line.find("AddressSanitizer: ") + 18;
        run.Failure = "sanitizer: " + line.substr(at, line.find(' ', at) - at);
        run.Detail = line;
    } else if (std::string line = lineWith("runtime error: "); !line.empty()) {
        run.Failure = "undefined behaviour";
        run.Detail = line;
    } else if (WIFSIGNALED(status)) {
        run.Failure = "crash";
        run.Detail = "signal " + std::to_string(WTERMSIG(status));
    } else {
        run.Failure = "crash";
        run.Detail = "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

// Runs `body` in a forked child whose standard error goes to `errorPath`.
// The child ends normally when the body returns, whatever it reported; an
// exception that leaves the body is "another exception" (an engine error
// "engine error N" in the last line), any other end is classified.
inline GuardedRun RunGuarded(const std::string& errorPath, const std::function<void(const Reporter&)>& body) {
    GuardedRun run;
    int lines[2];
    if (pipe(lines) != 0) {
        run.Failure = "no pipe";
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(lines[0]);
        const int errors = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (errors >= 0) dup2(errors, 2);
        if (!AllocationsGuardedBySanitizer) {
            // Without the sanitizer's limit: the address space may grow by the
            // limit at most (a refused allocation then shows as an exception).
            std::ifstream status("/proc/self/status");
            std::string line;
            rlim_t used = 0;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0) used = rlim_t(std::stoll(line.substr(7))) * 1024;
            const rlimit limit{used + rlim_t(AllocationLimitMb) * 1024 * 1024, RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &limit);
        }
        const Reporter reporter(lines[1]);
        int code = 0;
        try {
            body(reporter);
            reporter.Say("#end");
        } catch (const varnok4::EVARNOKEngineError& error) {
            reporter.Say("engine error " + std::to_string(error.ErrorCode));
            code = 4;
        } catch (const std::exception& error) {
            reporter.Say(std::string("exception ") + error.what());
            code = 5;
        } catch (...) {
            code = 5;
        }
        _exit(code);
    }
    close(lines[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; pid > 0 && (n = read(lines[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(lines[0]);
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        run.Lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        run.Failure = "no child";
        return run;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !run.Lines.empty() && run.Lines.back() == "#end") {
        run.Lines.pop_back();
        return run;
    }
    std::ifstream in(errorPath, std::ios::binary);
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
        run.Failure = "engine error";
        run.Detail = run.Lines.empty() ? "" : run.Lines.back();
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 5) {
        run.Failure = "another exception";
        run.Detail = run.Lines.empty() ? "" : run.Lines.back();
    } else {
        ClassifyEnd(status, errors, run);
    }
    return run;
}

inline void CollectLine(void* context, const std::string& text) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// A closed table of its own program, for verify and repair.
struct ClosedTable {
    explicit ClosedTable(const std::string& folder)
        : Directory(OpenDirectory(*Program.Session, folder)), Cursor(*Directory) {
        Cursor.SetTableName(TableName);
        Cursor.Exclusive = true;
    }
    // A verify (`verify`) or a repair; its log lines go to `log`.
    bool Run(bool verify, bool forceIndexRebuild, std::vector<std::string>& log) {
        log.clear();
        Cursor.SetLogCallback(&log, &CollectLine);
        const bool sound = Cursor.RepairTable(verify, false, forceIndexRebuild);
        Cursor.SetLogCallback(nullptr, nullptr);
        return sound;
    }

    TableProgram Program;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
    varnok4::TDataCursor Cursor;
};

// The findings of a verify log: its lines without the first and the last
// (when the run started and ended).
inline std::vector<std::string> VerifyFindings(const std::vector<std::string>& log) {
    if (log.size() < 2) return {};
    return std::vector<std::string>(log.begin() + 1, log.end() - 1);
}

// The findings a repair log calls beyond fixing, as a verify words them.
inline std::set<std::string> UnfixableFindings(const std::vector<std::string>& log) {
    const std::string Unfixable = ", error cannot be fixed";
    std::set<std::string> findings;
    for (const std::string& line : log)
        if (line.size() > Unfixable.size() && line.ends_with(Unfixable))
            findings.insert(line.substr(0, line.size() - Unfixable.size()));
    return findings;
}

// The image of each record met walking `index` (255: natural order) one way.
inline std::vector<std::string> WalkImages(varnok4::TDataCursor& cursor, int32_t index, bool forward) {
    cursor.SwitchToIndex(index);
    std::vector<std::string> images;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    auto image = [&] { return std::string(reinterpret_cast<const char*>(record.data()), record.size()); };
    if (forward) {
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == varnok4::FetchOk) images.push_back(image());
    } else {
        cursor.SetToEnd();
        while (cursor.GetPriorRecord(record.data()) == varnok4::FetchOk) images.push_back(image());
    }
    return images;
}

// Finds `image` through its key in the current index `index` (of
// `fieldCount` key fields): the search lands on the first record of equal
// key fields, and the record must be among those.
inline bool FoundByKey(varnok4::TDataCursor& cursor, int32_t index, int32_t fieldCount, const std::string& image) {
    const bool unique = cursor.GetIndexDescriptor(index).Unique();
    std::vector<uint8_t> record(image.begin(), image.end()), found(record.size());
    std::vector<uint8_t> key(size_t(cursor.GetCurrentKeySize())), foundKey(key.size());
    cursor.BuildKey(record.data(), key.data());
    // The key fields alone: a non-unique key ends in the RecordID.
    const size_t fieldsLength = key.size() - (unique ? 0 : 4);
    if (!cursor.Find(false, record.data(), fieldCount, false, 0, found.data())) return false;
    for (;;) {
        if (std::memcmp(found.data(), record.data(), record.size()) == 0) return true;
        if (cursor.GetNextRecord(found.data()) != varnok4::FetchOk) return false;
        cursor.BuildKey(found.data(), foundKey.data());
        if (std::memcmp(foundKey.data(), key.data(), fieldsLength) != 0) return false;
    }
}

// The full use check of a table whose records are not known: every index
// order, the natural one included, counts the table's records and visits the
// same records forwards and backwards; every record is found by each of its
// keys; every memo reads. "" when the table passes, else the first
// difference. Engine errors pass on to the caller.
inline std::string CheckUsable(varnok4::TDataCursor& cursor) {
    const int32_t count = cursor.GetTableRecordCount();
    std::vector<std::string> natural = WalkImages(cursor, 255, true);
    std::sort(natural.begin(), natural.end());
    auto name = [](int32_t index) { return index == 255 ? std::string("natural order") : "index " + std::to_string(index); };
    std::vector<int32_t> orders = {255};
    for (int32_t index = 0; index <= cursor.GetIndexCount(); ++index) orders.push_back(index);
    for (int32_t index : orders) {
        for (bool forward : {true, false}) {
            std::vector<std::string> walked = WalkImages(cursor, index, forward);
            if (int32_t(walked.size()) != count)
                return name(index) + (forward ? " forwards" : " backwards") + " visits " +
                       std::to_string(walked.size()) + " records, the table counts " + std::to_string(count);
            std::sort(walked.begin(), walked.end());
            if (walked != natural) return name(index) + (forward ? " forwards" : " backwards") + " visits other records";
        }
        if (index != 255 && cursor.GetRecordCount() != count)
            return name(index) + " counts " + std::to_string(cursor.GetRecordCount()) + ", the table " +
                   std::to_string(count);
    }
    for (int32_t index = 0; index <= cursor.GetIndexCount(); ++index) {
        cursor.SwitchToIndex(index);
        const int32_t fieldCount = cursor.GetIndexDescriptor(index).FieldCount();
        for (size_t n = 0; n < natural.size(); ++n)
            if (!FoundByKey(cursor, index, fieldCount, natural[n]))
                return "a record not found by its key in " + name(index);
    }
    for (const std::string& image : natural) {
        std::vector<uint8_t> record(image.begin(), image.end());
        ReadPart(cursor, record);
    }
    return "";
}

// "engine error N" for an engine error, else the body's answer.
template <class Body>
std::string EngineErrorOr(Body&& body) {
    try {
        return body();
    } catch (const varnok4::EVARNOKEngineError& error) {
        return "engine error " + std::to_string(error.ErrorCode);
    }
}

// What a table that verify called sound must pass, "" when it does: the full
// use check, or a check that knows the records the table must hold.
using ContentCheck = std::function<std::string(varnok4::TDataCursor&)>;

// The check by a program of its own that opens the table in `folder` as any
// program would.
inline std::string UseCheck(const std::string& folder, const ContentCheck& check) {
    return EngineErrorOr([&] {
        PartsProgram program(folder);
        return check(*program.Cursor);
    });
}

// The stages of the damage tests, each in a guarded child; each reports
// "<name>: <outcome>" lines that the parent reads back.

// Opened and used as a careful program would: "use: works" or the engine error.
inline void UseStage(const Reporter& reporter, const std::string& folder) {
    reporter.Stage("use");
    reporter.Say("use: " + EngineErrorOr([&] {
                     PartsProgram damaged(folder);
                     ExerciseParts(*damaged.Cursor);
                     return std::string("works");
                 }));
}

// A verify ("verify: sound", "unsound" or the engine error; "verify log: "
// each finding), and when it answers sound the check ("check: passes" or the
// difference).
inline void VerifyStage(const Reporter& reporter, const std::string& folder, const ContentCheck& check = CheckUsable) {
    reporter.Stage("verify");
    std::vector<std::string> log;
    const std::string verdict = EngineErrorOr([&] {
        ClosedTable table(folder);
        return std::string(table.Run(true, false, log) ? "sound" : "unsound");
    });
    for (const std::string& line : VerifyFindings(log)) reporter.Say("verify log: " + line);
    reporter.Say("verify: " + verdict);
    if (verdict != "sound") return;
    reporter.Stage("use check");
    const std::string difference = UseCheck(folder, check);
    reporter.Say("check: " + (difference.empty() ? "passes" : difference));
}

// A repair ("repair: done" or the engine error; "repair log: " each line), a
// verify after it ("reverify: ..."; "left: " each finding the repair did not
// call unfixable) and when that answers sound the check ("recheck: ...") and
// the number of indexes the repaired table keeps ("indexes: n").
inline void RepairStage(const Reporter& reporter, const std::string& folder, bool forceIndexRebuild,
                        const ContentCheck& check = CheckUsable) {
    reporter.Stage("repair");
    std::vector<std::string> log;
    const std::string repaired = EngineErrorOr([&] {
        ClosedTable table(folder);
        table.Run(false, forceIndexRebuild, log);
        return std::string("done");
    });
    for (const std::string& line : log) reporter.Say("repair log: " + line);
    reporter.Say("repair: " + repaired);
    if (repaired != "done") return;
    const std::set<std::string> unfixable = UnfixableFindings(log);
    reporter.Stage("verify after repair");
    const std::string verdict = EngineErrorOr([&] {
        ClosedTable table(folder);
        return std::string(table.Run(true, false, log) ? "sound" : "unsound");
    });
    reporter.Say("reverify: " + verdict);
    if (verdict == "unsound")
        for (const std::string& line : VerifyFindings(log))
            if (unfixable.count(line) == 0) reporter.Say("left: " + line);
    if (verdict != "sound") return;
    reporter.Stage("use check after repair");
    std::string indexes;
    const std::string difference = UseCheck(folder, [&](varnok4::TDataCursor& cursor) {
        indexes = std::to_string(cursor.GetIndexCount() + 1);
        return check(cursor);
    });
    reporter.Say("recheck: " + (difference.empty() ? "passes" : difference));
    if (!indexes.empty()) reporter.Say("indexes: " + indexes);
}

// Whether a repair that left the table fewer indexes than it had said so: a
// line of its log tells of an index removed or lost.
inline bool DroppedIndexesLogged(const GuardedRun& repair, int32_t indexesBefore) {
    const std::string kept = repair.Value("indexes");
    if (kept.empty() || std::stoi(kept) >= indexesBefore) return true;
    for (const std::string& line : repair.Values("repair log"))
        if (line.find("removed") != std::string::npos || line.find("lost") != std::string::npos) return true;
    return false;
}

// The bytes of the table's three files in `folder` ("" for a missing one).
inline std::vector<std::string> TableImages(const TempFolder& folder) {
    std::vector<std::string> images;
    for (const char* extension : TableExtensions) images.push_back(folder.ReadFile(std::string(TableName) + extension));
    return images;
}

inline void WriteTableImages(const TempFolder& folder, const std::string* images) {
    for (int f = 0; f < 3; ++f) folder.WriteFile(std::string(TableName) + TableExtensions[f], images[f]);
}

}  // namespace hardening
}  // namespace varnok4_test
