// Four programs on one shared table at once, each appending, modifying under a
// record lock and deleting at random and logging every change once it
// returned; then a fresh program checks the table against the logs.
//
// VARNOK_STRESS_OPS sets the number of changes of all programs together
// (default 400; `make stress` runs 40000) and VARNOK_STRESS_SEED the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// This is both the number of child processes and the modulus that gives each its own keys. The
// start signal "gogo" supplies one byte per child, so its length has to follow this value.
constexpr int Programs = 4;

// The children write and the parent reads through this one name. Giving each program its own file
// keeps lines of different programs from mixing.
std::string LogPath(const std::string& folder, int program) {
    return folder + "/changes" + std::to_string(program) + ".log";
}

// One program's work: `operations` random changes to the keys it owns (its
// program number modulo 4), each logged as "A id version", "M id version" or
// "D id" after it returned. Answers "" or what went wrong.
std::string RunProgram(const std::string& folder, const std::string& logPath, int program, int operations,
                       uint32_t seed) {
    FILE* log = std::fopen(logPath.c_str(), "w");
    if (log == nullptr) return "cannot write the log";
    // The table is opened here, after the fork, so no program works through a cursor inherited
    // from the parent.
    PartsProgram self(folder, PatientSettings());
    TDataCursor& cursor = *self.Cursor;
    std::mt19937 random(seed);
    std::vector<int32_t> live;
    std::map<int32_t, int32_t> versions;
    int32_t nextKey = 1;
    std::vector<uint8_t> record;
    for (int i = 0; i < operations; ++i) {
        // Draws 0 to 4 append, 5 to 7 modify, 8 and 9 delete. With no live key there is nothing to
        // change, so the first step appends whatever it draws.
        const uint32_t choice = random() % 10;
        if (live.empty() || choice < 5) {
            // Program 2 gets 6, 10, 14 and so on. nextKey only grows, so a deleted id never comes
            // back and the final check can demand that it stays absent.
            const int32_t id = program + Programs * nextKey++;
            AppendPart(cursor, id, MakePart(id, 0));
            live.push_back(id);
            versions[id] = 0;
            std::fprintf(log, "A %d 0\n", id);
        } else {
            const size_t slot = random() % live.size();
            const int32_t id = live[slot];
            // No other program touches this key, so a miss means the table lost it. The call also
            // fills `record`, which the modify and the delete below work from.
            if (!FindPart(cursor, id, record)) return "own key " + std::to_string(id) + " not found";
            if (choice < 8) {
                if (cursor.GetCurRecord(record.data(), true) != FetchOk)
                    return "own key " + std::to_string(id) + " not readable";
                const int32_t version = versions[id] + 1;
                ModifyPart(cursor, record, id, MakePart(id, version));
                versions[id] = version;
                std::fprintf(log, "M %d %d\n", id, version);
            } else {
                cursor.DeleteRecord(record.data());
                live.erase(live.begin() + std::ptrdiff_t(slot));
                std::fprintf(log, "D %d\n", id);
            }
        }
        // Each line leaves the stdio buffer at once, because the child ends with _exit, which
        // would discard anything still buffered after an early return.
        std::fflush(log);
    }
    std::fclose(log);
    return "";
}

TEST(MultiProgramTest, FourProgramsChangingOneTableLeaveWhatTheyCommitted) {
    const int64_t operations = EnvNumber("VARNOK_STRESS_OPS", 400);
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_STRESS_SEED", 20261214));
    std::printf("seed %u, %lld changes\n", seed, static_cast<long long>(operations));
    CursorProgram program;
    PartsDefinition definition;
    program.MakeTable(TableName, definition.Definition);
    const std::string folder = program.Folder.Engine();

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < Programs; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Once no process holds a write end, read returns 0 if the parent goes away, and the
            // child exits with 3 instead of waiting forever.
            close(go[1]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(3);
            std::string failure;
            try {
                // By default 400 changes give each program 100. Adding p to the seed gives each a
                // different sequence that can be drawn again from the printed seed.
                failure = RunProgram(folder, LogPath(program.Folder.Os, p), p, int(operations / Programs),
                                     seed + uint32_t(p));
            } catch (const EVARNOKEngineError& error) {
                failure = "engine error " + std::to_string(error.ErrorCode) + ": " + error.Message;
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) std::fprintf(stderr, "program %d: %s\n", p, failure.c_str());
            // _exit skips the destructors of objects copied from the parent, which still uses the
            // table's folder.
            _exit(failure.empty() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(go[0]);
    // Forking is not timed, but opening the table is, since each child does that after its byte
    // arrives.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(go[1], "gogo", Programs), Programs);
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a program failed, status " << status;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld changes by %d programs in %.2f s: %.0f ops/s\n", static_cast<long long>(operations),
                Programs, seconds, double(operations) / seconds);

    // The table the logs describe.
    std::map<int32_t, Part> expected;
    std::set<int32_t> deleted;
    int64_t appends = 0, deletes = 0;
    for (int p = 0; p < Programs; ++p) {
        std::ifstream log(LogPath(program.Folder.Os, p));
        char kind = 0;
        int32_t id = 0, version = 0;
        // Logs can be read in any program order because their ids never overlap, but within one
        // log the last line counts: "A 6 0", "M 6 1", "D 6" leaves 6 only in `deleted`.
        while (log >> kind >> id) {
            if (kind == 'D') {
                expected.erase(id);
                deleted.insert(id);
                ++deletes;
                continue;
            }
            log >> version;
            expected[id] = MakePart(id, version);
            if (kind == 'A') ++appends;
        }
    }
    // An append adds one new id, a delete removes one and a modify adds none, so 60 appends and 20
    // deletes must leave 40 entries.
    ASSERT_EQ(int64_t(expected.size()), appends - deletes);
    EXPECT_EQ(RunInChild([&] {
                  PartsProgram fresh(folder);
                  const std::string difference = CheckParts(*fresh.Cursor, expected, deleted);
                  if (!difference.empty()) std::fprintf(stderr, "fresh program: %s\n", difference.c_str());
                  return difference.empty() ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace varnok4_test
