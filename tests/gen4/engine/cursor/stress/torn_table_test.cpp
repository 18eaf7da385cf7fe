// The torn-table check. A table whose data header counts other records than
// an index holds keys is refused with 8961 naming the table: when a program
// opens it, and when a program that has it open reloads it after the change;
// a program that has seen it torn keeps refusing it. A repair open still gets
// in. A sound table that another program is writing is never refused, however
// the reloads and opens fall between that program's posts and commits.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "gen4/engine/cursor/cursor_types.h"
#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// The code of the engine error `body` raises, 0 when it raises none.
template <class Body>
uint16_t ErrorOf(Body&& body, std::string* tableName = nullptr) {
    try {
        body();
    } catch (const EVARNOKEngineError& error) {
        if (tableName != nullptr) *tableName = error.TableName;
        return error.ErrorCode;
    }
    return 0;
}

TEST(TornTableTest, AnIndexThatLostAKeyIsRefusedWhenOpenedAndWhenReloaded) {
    CursorProgram program;
    const std::map<int32_t, Part> parts = MakeSmallParts(program);
    const std::string folder = program.Folder.Engine();
    auto survivor = program.Open(TableName);
    ASSERT_EQ(CheckCounts(*survivor), "");

    // Another program takes one key out of ByQty alone and writes the index as
    // a writer that died before that key's page reached the file leaves it.
    ASSERT_EQ(RunInChild([&] {
                  PartsProgram other(folder);
                  TDataCursor& cursor = *other.Cursor;
                  std::vector<uint8_t> record;
                  if (!FindPart(cursor, parts.begin()->first, record)) return 1;
                  cursor.BeginWrite();
                  cursor.SetIndexNumber(ByQtyIndex);
                  TKeyBuffer key{};
                  cursor.BuildKey(record.data(), key.data());
                  cursor.DeleteKey(key.data());
                  cursor.FlushBuffers(false, false, true, true, false);
                  cursor.EndWrite();
                  return 0;
              }),
              0);

    std::string table;
    EXPECT_EQ(ErrorOf([&] { survivor->Refresh(); }, &table), VARNOK_HEADERCORRUPT);
    EXPECT_EQ(table, TableName);
    // Refused again by whatever reads next, not served from a reload that
    // already happened.
    EXPECT_EQ(ErrorOf([&] { survivor->SwitchToIndex(ByQtyIndex); }), VARNOK_HEADERCORRUPT);
    std::vector<uint8_t> record;
    EXPECT_EQ(ErrorOf([&] { FindPart(*survivor, parts.begin()->first, record); }), VARNOK_HEADERCORRUPT);

    uint16_t code = 0;
    EXPECT_EQ(RunOutcome([&] { PartsProgram fresh(folder); }, &code), Outcome::EngineError);
    EXPECT_EQ(code, VARNOK_HEADERCORRUPT);
    // A repair opens the table without the check.
    survivor->CloseCursor();
    EXPECT_EQ(RunOutcome([&] {
                  TableProgram repairer;
                  auto directory = OpenDirectory(*repairer.Session, folder);
                  TDataCursor cursor(*directory);
                  cursor.SetTableName(TableName);
                  cursor.Exclusive = true;
                  cursor.RepairOpen = true;
                  cursor.OpenCursor();
                  cursor.CloseCursor();
              }),
              Outcome::Success);
}

// One program appends plainly and in transactions of five while this program
// reloads its open table and a third one keeps opening it afresh: the check
// runs at each of those under a lock that keeps the writer out, so it never
// sees a post half written.
TEST(TornTableTest, ASoundTableIsNotRefusedWhileAnotherProgramWritesIt) {
    CursorProgram program(PatientSettings());
    PartsDefinition definition;
    program.MakeTable(TableName, definition.Definition);
    const std::string folder = program.Folder.Engine();
    const std::string done = program.Folder.OsPath("done");
    constexpr int32_t Appends = 120;

    const pid_t writer = fork();
    if (writer == 0) {
        int status = 1;
        try {
            PartsProgram self(folder, PatientSettings());
            for (int32_t id = 1; id <= Appends; id += 5) {
                const bool inTransaction = id % 3 == 0;
                if (inTransaction) self.Directory->StartTransaction();
                for (int32_t k = id; k < id + 5; ++k) AppendPart(*self.Cursor, k, MakePart(k, 0));
                if (inTransaction) self.Directory->Commit(true, true);
            }
            status = 0;
        } catch (...) {
        }
        _exit(status);
    }
    ASSERT_GT(writer, 0);
    const pid_t opener = fork();
    if (opener == 0) {
        int status = 0;
        for (int i = 0; i < 2000 && status == 0 && !std::filesystem::exists(done); ++i) {
            try {
                PartsProgram fresh(folder, PatientSettings());
                fresh.Cursor->SwitchToIndex(ByNameIndex);
                fresh.Cursor->GetRecordCount();
            } catch (const EVARNOKEngineError& error) {
                std::fprintf(stderr, "fresh program: engine error %u\n", unsigned(error.ErrorCode));
                status = 1;
            } catch (...) {
                status = 2;
            }
        }
        _exit(status);
    }
    ASSERT_GT(opener, 0);

    auto survivor = program.Open(TableName);
    std::set<int32_t> countsSeen;
    std::string failure;
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        const uint16_t code = ErrorOf([&] {
            survivor->Refresh();
            survivor->SwitchToIndex(ByQtyIndex);
            countsSeen.insert(survivor->GetRecordCount());
        });
        if (code != 0 && failure.empty()) failure = "survivor: engine error " + std::to_string(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    { std::ofstream(done).put('x'); }
    int openerStatus = 0;
    waitpid(opener, &openerStatus, 0);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
    EXPECT_TRUE(WIFEXITED(openerStatus) && WEXITSTATUS(openerStatus) == 0) << "the fresh program was refused";
    EXPECT_EQ(failure, "");
    // The survivor did reload between the writer's changes.
    EXPECT_GT(countsSeen.size(), 2u);
    survivor->Refresh();
    EXPECT_EQ(survivor->GetTableRecordCount(), Appends);
    EXPECT_EQ(CheckCounts(*survivor), "");
}

}  // namespace
}  // namespace varnok4_test
