// A writer appending to a shared table, plainly and in transactions, is killed
// with SIGKILL at a random moment while this program keeps the table open;
// over many rounds. After each kill this program and a fresh one must either
// work on a consistent table (every count what the walks visit, every key of
// a returned append found) or get the corrupt-table error; never a miscount,
// never a crash. A table reported corrupt is made anew for the next round.
//
// VARNOK_KILL_ROUNDS sets the rounds (default 10; `make stress` runs 200),
// VARNOK_KILL_SEED the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// The writer: appends from `firstId` on, every third batch of five inside a
// transaction, and sends the last key whose append (or commit) returned
// through `reports` before it goes on.
[[noreturn]] void RunWriter(const std::string& folder, int reports, int32_t firstId) {
    try {
        PartsProgram writer(folder, PatientSettings());
        for (int32_t id = firstId, batch = 0;; ++batch) {
            const bool inTransaction = batch % 3 == 2;
            if (inTransaction) writer.Directory->StartTransaction();
            for (int i = 0; i < 5; ++i, ++id) AppendPart(*writer.Cursor, id, MakePart(id, 0));
            if (inTransaction) writer.Directory->Commit(true, true);
            const int32_t returned = id - 1;
            if (write(reports, &returned, sizeof returned) != sizeof returned) break;
        }
    } catch (...) {
    }
    _exit(1);
}

// "" when the table agrees with itself and holds every key of `returned`;
// "corrupt" after a corrupt-table error (the reload of a program that had the
// table open included); else the difference or the error.
std::string Verdict(TDataCursor& cursor, const std::vector<int32_t>& returned) {
    try {
        cursor.Refresh();
        std::string difference = CheckCounts(cursor);
        std::vector<uint8_t> record;
        for (int32_t id : returned)
            if (difference.empty() && !FindPart(cursor, id, record))
                difference = "returned key " + std::to_string(id) + " not found";
        return difference;
    } catch (const EVARNOKEngineError& error) {
        return IsCorruptTableError(error.ErrorCode) ? "corrupt" : "engine error " + std::to_string(error.ErrorCode);
    }
}

TEST(KillTest, AKilledWriterLeavesAConsistentTableOrACorruptTableError) {
    const int64_t rounds = EnvNumber("VARNOK_KILL_ROUNDS", 10);
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_KILL_SEED", 4711));
    std::printf("seed %u, %lld rounds\n", seed, static_cast<long long>(rounds));
    std::mt19937 random(seed);

    CursorProgram program;
    PartsDefinition definition;
    program.MakeTable(TableName, definition.Definition);
    std::unique_ptr<TDataCursor> survivor = program.Open(TableName);
    const std::string folder = program.Folder.Engine();
    std::vector<int32_t> returned;  // keys whose appends returned before a kill
    int32_t nextId = 1;
    int killsInTheMiddle = 0, corruptRounds = 0;
    std::vector<std::string> findings;

    for (int64_t round = 0; round < rounds; ++round) {
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            close(reports[0]);
            RunWriter(folder, reports[1], nextId);
        }
        ASSERT_GT(writer, 0);
        close(reports[1]);
        // The kill falls after a number of batches the writer reported and a
        // moment into the next one, however fast the machine runs it.
        const int target = 1 + int(random() % 60);
        const auto delay = std::chrono::microseconds(random() % 6000);
        int32_t lastReturned = nextId - 1;
        int32_t report = 0;
        for (int batches = 0; read(reports[0], &report, sizeof report) == sizeof report;) {
            lastReturned = report;
            if (++batches != target) continue;
            std::this_thread::sleep_for(delay);
            kill(writer, SIGKILL);
        }
        close(reports[0]);
        int status = 0;
        waitpid(writer, &status, 0);
        if (WIFSIGNALED(status)) ++killsInTheMiddle;
        else findings.push_back("round " + std::to_string(round) + ": the writer stopped before it was killed");

        for (int32_t id = nextId; id <= lastReturned; ++id) returned.push_back(id);
        nextId += 100000;  // keys of the killed round stay apart from the next one's

        const std::string mine = Verdict(*survivor, returned);
        std::string theirs;
        const int fresh = RunInChild([&] {
            std::string verdict;
            try {
                PartsProgram other(folder);
                verdict = Verdict(*other.Cursor, returned);
            } catch (const EVARNOKEngineError& error) {
                // Refused when it opens the table.
                verdict = IsCorruptTableError(error.ErrorCode) ? "corrupt" : "open failed";
            }
            return verdict.empty() ? 0 : verdict == "corrupt" ? 1 : 2;
        });
        if (!mine.empty() && mine != "corrupt")
            findings.push_back("round " + std::to_string(round) + ", survivor: " + mine);
        if (fresh != 0 && fresh != 1)
            findings.push_back("round " + std::to_string(round) + ", fresh program: exit " + std::to_string(fresh));
        if (mine.empty() && fresh == 0) continue;
        // A damaged table: made anew for the rounds that follow.
        ++corruptRounds;
        survivor->CloseCursor();
        survivor.reset();
        program.Directory->DeleteTable(TableName);
        program.MakeTable(TableName, definition.Definition);
        survivor = program.Open(TableName);
        returned.clear();
    }
    std::printf("%lld rounds, %d kills in the middle of writing, %d tables left damaged\n",
                static_cast<long long>(rounds), killsInTheMiddle, corruptRounds);
    for (const std::string& finding : findings) std::printf("finding: %s\n", finding.c_str());
    EXPECT_TRUE(findings.empty()) << findings.size() << " rounds left a miscounted table or a crash";
}

}  // namespace
}  // namespace varnok4_test
