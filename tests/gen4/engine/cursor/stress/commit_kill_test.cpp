// A program commits one transaction over two or three tables (appends,
// changes, memos made longer, shorter and empty, deletes, so that every index
// and the BLOB file change) and is stopped after each write of its commit in
// turn, every other time in the middle of the next write (the commit
// journal's test hook `_exit`s it there). Another program then opens the
// database: every table holds the whole transaction or none of it, all of
// them the same, every count agrees with the walks, the journal is gone, a
// verify finds nothing, and nothing needs a repair.
//
// The commit shapes vary the number of tables, the kind of transaction (a
// list of tables or every open table), durable writes and the records
// touched. Four fixed shapes run as tests of their own; VARNOK_COMMIT_KILL_SHAPES
// adds shapes drawn from VARNOK_COMMIT_KILL_SEED (none by default; `make
// stress` runs 200). VARNOK_COMMIT_KILL_STRIDE cuts every n-th write only
// (default 3, so that `make test` stays short; `make stress` cuts every one).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <random>

#include "gen4/engine/files/commit_journal.h"
#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

using Parts = std::map<int32_t, Part>;

struct Shape {
    int Tables = 2;
    bool Restricted = true;
    bool Durable = false;
    uint32_t Seed = 0;
};

std::string TableOf(int t) { return "Parts" + std::to_string(t); }

constexpr int32_t FirstRecords = 40;

Parts FirstParts() {
    Parts parts;
    for (int32_t id = 1; id <= FirstRecords; ++id) parts[id] = MakePart(id, 0);
    return parts;
}

// One table's part of the transaction: what it appends, changes and deletes.
struct TableWork {
    std::vector<int32_t> Appends, Changes, Deletes;
    int32_t Version = 1;
};

TableWork WorkFor(const Shape& shape, int t) {
    std::mt19937 random(shape.Seed * 31 + uint32_t(t));
    TableWork work;
    work.Version = 1 + int32_t(random() % 900);
    const int32_t appends = int32_t(random() % 6);
    for (int32_t i = 1; i <= appends; ++i) work.Appends.push_back(FirstRecords + i);
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= FirstRecords; ++id) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), random);
    const size_t changes = 1 + random() % 5, deletes = random() % 4;
    work.Changes.assign(ids.begin(), ids.begin() + long(changes));
    work.Deletes.assign(ids.begin() + long(changes), ids.begin() + long(changes + deletes));
    return work;
}

Parts After(const TableWork& work) {
    Parts parts = FirstParts();
    for (int32_t id : work.Appends) parts[id] = MakePart(id, work.Version);
    for (int32_t id : work.Changes) parts[id] = MakePart(id, work.Version + int32_t(id));
    for (int32_t id : work.Deletes) parts.erase(id);
    return parts;
}

// The child: the transaction, then the commit with the hook set. Exits 0 when
// the hook stopped it, 3 when the commit returned, 4 on a failure.
[[noreturn]] void RunCommit(const std::string& folder, const Shape& shape, int64_t cut, int32_t partial) {
    int status = 4;
    try {
        TableProgram program(PatientSettings());
        auto directory = OpenDirectory(*program.Session, folder);
        std::vector<std::unique_ptr<TDataCursor>> cursors;
        std::vector<std::string> names;
        for (int t = 0; t < shape.Tables; ++t) {
            cursors.push_back(std::make_unique<TDataCursor>(*directory));
            cursors.back()->SetTableName(TableOf(t));
            cursors.back()->OpenCursor();
            names.push_back(TableOf(t));
        }
        directory->StartTransaction(shape.Restricted ? names : std::vector<std::string>{});
        for (int t = 0; t < shape.Tables; ++t) {
            TDataCursor& cursor = *cursors[size_t(t)];
            const TableWork work = WorkFor(shape, t);
            for (int32_t id : work.Appends) AppendPart(cursor, id, MakePart(id, work.Version));
            std::vector<uint8_t> record;
            for (int32_t id : work.Changes) {
                if (!FindPart(cursor, id, record) || cursor.GetCurRecord(record.data(), true) != FetchOk) _exit(5);
                ModifyPart(cursor, record, id, MakePart(id, work.Version + id));
            }
            for (int32_t id : work.Deletes) {
                if (!FindPart(cursor, id, record)) _exit(5);
                cursor.DeleteRecord(record.data());
            }
        }
        TCommitJournal::StopAfterWrites(cut, partial);
        directory->Commit(shape.Durable, true);
        status = 3;
    } catch (...) {
    }
    _exit(status);
}

// Builds the tables of a shape, filled and committed, in `folder`.
void MakeTables(const std::string& folder, int tables) {
    TableProgram program;
    auto directory = OpenDirectory(*program.Session, folder);
    PartsDefinition definition;
    for (int t = 0; t < tables; ++t) {
        TDirectoryTable* table = directory->CreateTable(TableOf(t), definition.Definition.Files, false);
        directory->CloseTable(table, false, false, false, false);
        TDataCursor cursor(*directory);
        cursor.SetTableName(TableOf(t));
        cursor.OpenCursor();
        for (const auto& [id, part] : FirstParts()) AppendPart(cursor, id, part);
    }
}

void CopyFolder(const std::string& from, const std::string& to) {
    for (const auto& entry : std::filesystem::directory_iterator(from))
        std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename());
}

// What another program finds: "before", "after", or the first fault.
std::string StateOfTable(TDataCursor& cursor, const Parts& after) {
    const std::string counts = CheckCounts(cursor);
    if (!counts.empty()) return counts;
    const std::string asBefore = CheckParts(cursor, FirstParts());
    if (asBefore.empty()) return "before";
    const std::string asAfter = CheckParts(cursor, after);
    if (asAfter.empty()) return "after";
    return "neither before (" + asBefore + ") nor after (" + asAfter + ")";
}

std::string VerifyTables(const std::string& folder, int tables) {
    for (int t = 0; t < tables; ++t) {
        TableProgram program;
        auto directory = OpenDirectory(*program.Session, folder);
        std::string log;
        TDataCursor cursor(*directory);
        cursor.SetTableName(TableOf(t));
        cursor.Exclusive = true;
        cursor.SetLogCallback(&log, [](void* lines, const std::string& text) {
            static_cast<std::string*>(lines)->append(text + "\n");
        });
        if (!cursor.RepairTable(true, false, false)) return TableOf(t) + ": the verify found:\n" + log;
    }
    return "";
}

// Runs every cut of one shape's commit; the findings, one line each.
std::vector<std::string> RunShape(const Shape& shape, int64_t& cutsRun) {
    const int64_t stride = std::max<int64_t>(1, EnvNumber("VARNOK_COMMIT_KILL_STRIDE", 3));
    std::vector<std::string> findings;
    TempFolder pristine;
    MakeTables(pristine.Engine(), shape.Tables);
    std::vector<Parts> after;
    for (int t = 0; t < shape.Tables; ++t) after.push_back(After(WorkFor(shape, t)));
    const std::string where = std::to_string(shape.Tables) + " tables, " +
                              (shape.Restricted ? "listed" : "all open") + (shape.Durable ? ", durable" : "") +
                              ", seed " + std::to_string(shape.Seed);
    for (int64_t cut = shape.Seed % stride;; cut += stride) {
        TempFolder folder;
        CopyFolder(pristine.Os, folder.Os);
        // Every other cut also writes part of the write it stops in.
        const int32_t partial = (cut / stride) % 2 == 1 ? int32_t(7 + cut * 13 % 500) : 0;
        const pid_t pid = fork();
        if (pid == 0) RunCommit(folder.Engine(), shape, cut, partial);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            findings.push_back(where + ", cut " + std::to_string(cut) + ": the committing child crashed");
            break;
        }
        const int code = WEXITSTATUS(status);
        if (code != 0 && code != 3) {
            findings.push_back(where + ", cut " + std::to_string(cut) + ": the child failed (" + std::to_string(code) + ")");
            break;
        }
        ++cutsRun;
        const bool completed = code == 3;
        std::string seen;
        try {
            TableProgram program;
            auto directory = OpenDirectory(*program.Session, folder.Engine());
            for (int t = 0; t < shape.Tables; ++t) {
                TDataCursor cursor(*directory);
                cursor.SetTableName(TableOf(t));
                cursor.OpenCursor();
                const std::string state = StateOfTable(cursor, after[size_t(t)]);
                if (state != "before" && state != "after") {
                    seen = TableOf(t) + ": " + state;
                    break;
                }
                if (!seen.empty() && seen != state) {
                    seen = "the tables hold different states (" + seen + ", then " + state + ")";
                    break;
                }
                seen = state;
            }
        } catch (const EVARNOKEngineError& error) {
            seen = "engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
        }
        if (completed && seen == "before") seen = "the commit returned but the tables hold the state before it";
        if (std::filesystem::exists(folder.OsPath("varnok.jnl"))) seen += " (the journal is still there)";
        if (seen == "before" || seen == "after") {
            const std::string verified = VerifyTables(folder.Engine(), shape.Tables);
            if (!verified.empty()) seen = verified;
        }
        if (seen != "before" && seen != "after")
            findings.push_back(where + ", cut " + std::to_string(cut) + (partial ? " (partial)" : "") + ": " + seen);
        if (completed || findings.size() > 5) break;
    }
    return findings;
}

// The fixed shapes: two and three tables, both kinds of transaction, durable
// writes or not.
Shape FixedShape(int n) {
    Shape shape;
    shape.Tables = 2 + n % 2;
    shape.Restricted = n < 2;
    shape.Durable = n == 1 || n == 2;
    shape.Seed = uint32_t(29 + n);
    return shape;
}

class CommitKillTest : public ::testing::TestWithParam<int> {};

TEST_P(CommitKillTest, ACommitStoppedAtAnyWriteLeavesEveryTableWholeBeforeOrAfter) {
    int64_t cuts = 0;
    for (const std::string& finding : RunShape(FixedShape(GetParam()), cuts)) ADD_FAILURE() << finding;
    std::printf("%lld cuts\n", static_cast<long long>(cuts));
}

INSTANTIATE_TEST_SUITE_P(Shapes, CommitKillTest, ::testing::Range(0, 4));

TEST(CommitKillDrawnTest, DrawnCommitsStoppedAtAnyWriteLeaveEveryTableWholeBeforeOrAfter) {
    const int64_t shapes = EnvNumber("VARNOK_COMMIT_KILL_SHAPES", 0);
    if (shapes <= 0) GTEST_SKIP() << "VARNOK_COMMIT_KILL_SHAPES draws no shapes";
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_COMMIT_KILL_SEED", 29));
    std::printf("seed %u, %lld shapes\n", seed, static_cast<long long>(shapes));
    std::mt19937 random(seed);
    std::vector<std::string> findings;
    int64_t cuts = 0;
    for (int64_t n = 0; n < shapes && findings.empty(); ++n) {
        Shape shape;
        shape.Tables = 2 + int(random() % 2);
        shape.Restricted = random() % 2 == 0;
        shape.Durable = random() % 4 == 0;
        shape.Seed = seed + uint32_t(n);
        std::vector<std::string> found = RunShape(shape, cuts);
        findings.insert(findings.end(), found.begin(), found.end());
    }
    std::printf("%lld cuts\n", static_cast<long long>(cuts));
    for (const std::string& finding : findings) ADD_FAILURE() << finding;
}

// Without a journal to put a commit back, the order of its writes is what a
// writer killed part way leaves: every changed index page below the roots is
// written before any root, so that no root counts keys its pages do not hold
// yet. Stopped after each write in turn, the index file's roots (those of
// before and after the commit) have changed only where every other page the
// commit changes holds its new bytes already.
TEST(CommitWriteOrderTest, AFlushWritesTheRootOfAnIndexAfterThePagesBelowIt) {
    Shape shape;
    shape.Tables = 1;
    shape.Seed = 31;
    TempFolder pristine;
    MakeTables(pristine.Engine(), shape.Tables);
    const std::string index = TableOf(0) + ".idx";
    const auto readIndex = [&](const TempFolder& folder) {
        std::ifstream in(folder.OsPath(index), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto page = [](const std::string& image, int32_t number) {
        const size_t offset = size_t(PageOffset(number));
        return offset < image.size() ? image.substr(offset, size_t(PageSize)) : std::string();
    };
    const auto rootsOf = [](const TempFolder& folder, const std::string& file) {
        std::set<int32_t> roots;
        for (int32_t slot = 0; slot < IndexCount; ++slot) {
            const int32_t root = ReadInt32At(folder.OsPath(file), IndexRootOffset + 4 * slot);
            if (root > 0) roots.insert(root);
        }
        return roots;
    };
    const std::string before = readIndex(pristine);
    std::set<int32_t> roots = rootsOf(pristine, index);
    std::string after;
    std::vector<std::string> cutImages;
    for (int64_t cut = 0;; ++cut) {
        TempFolder folder;
        CopyFolder(pristine.Os, folder.Os);
        const pid_t pid = fork();
        if (pid == 0) {
            TCommitJournal::KeepNoJournal(true);
            RunCommit(folder.Engine(), shape, cut, 0);
        }
        int status = 0;
        ASSERT_TRUE(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 3) << "cut " << cut << ": the child failed (" << code << ")";
        if (code == 3) {
            after = readIndex(folder);
            const std::set<int32_t> newRoots = rootsOf(folder, index);
            roots.insert(newRoots.begin(), newRoots.end());
            break;
        }
        cutImages.push_back(readIndex(folder));
    }
    const int32_t pages = int32_t((std::max(before.size(), after.size()) - size_t(IndexPagesStart)) / PageSize);
    std::vector<int32_t> changedBelow;
    bool rootChanged = false;
    for (int32_t number = 1; number <= pages; ++number) {
        if (page(before, number) == page(after, number)) continue;
        if (roots.count(number) != 0) {
            rootChanged = true;
        } else {
            changedBelow.push_back(number);
        }
    }
    ASSERT_TRUE(rootChanged && !changedBelow.empty()) << "the commit changes no root or no page below one";
    for (size_t cut = 0; cut < cutImages.size(); ++cut) {
        const std::string& image = cutImages[cut];
        bool rootWritten = false;
        for (int32_t root : roots) rootWritten = rootWritten || page(image, root) != page(before, root);
        if (!rootWritten) continue;
        for (int32_t number : changedBelow)
            EXPECT_EQ(page(image, number), page(after, number))
                << "cut " << cut << ": a root was written before page " << number << " below it";
    }
}

}  // namespace
}  // namespace varnok4_test
