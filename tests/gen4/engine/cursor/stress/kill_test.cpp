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
#include <filesystem>
#include <random>
#include <thread>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// The writer: appends from `firstId` on, every third batch of five inside a
// transaction, and notes the last key whose append (or commit) returned in
// `returnedFile` before it goes on.
[[noreturn]] void RunWriter(const std::string& folder, const std::string& returnedFile, int32_t firstId) {
    try {
        PartsProgram writer(folder, PatientSettings());
        for (int32_t id = firstId, batch = 0;; ++batch) {
            const bool inTransaction = batch % 3 == 2;
            if (inTransaction) writer.Directory->StartTransaction();
            for (int i = 0; i < 5; ++i, ++id) AppendPart(*writer.Cursor, id, MakePart(id, 0));
            if (inTransaction) writer.Directory->Commit(true, true);
            FILE* note = std::fopen(returnedFile.c_str(), "w");
            if (note != nullptr) {
                std::fprintf(note, "%d\n", id - 1);
                std::fclose(note);
            }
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
    const std::string returnedFile = program.Folder.OsPath("returned");
    std::vector<int32_t> returned;  // keys whose appends returned before a kill
    int32_t nextId = 1;
    int killsInTheMiddle = 0, corruptRounds = 0;
    std::vector<std::string> findings;

    for (int64_t round = 0; round < rounds; ++round) {
        std::filesystem::remove(returnedFile);
        const pid_t writer = fork();
        if (writer == 0) RunWriter(folder, returnedFile, nextId);
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 400));
        kill(writer, SIGKILL);
        int status = 0;
        waitpid(writer, &status, 0);
        if (WIFSIGNALED(status)) ++killsInTheMiddle;

        int32_t lastReturned = nextId - 1;
        if (FILE* note = std::fopen(returnedFile.c_str(), "r")) {
            if (std::fscanf(note, "%d", &lastReturned) != 1) lastReturned = nextId - 1;
            std::fclose(note);
        }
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
