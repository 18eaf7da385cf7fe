// The torn-table check. A table whose data header counts other records than
// an index holds keys is refused with 8961 naming the table: when a program
// opens it, and when a program that has it open reloads it after the change;
// a program that has seen it torn keeps refusing it. A repair open still gets
// in. A sound table that another program is writing is never refused, however
// the reloads and opens fall between that program's posts and commits.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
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

// The record counts a program has seen, sent through a pipe to the writer,
// which waits on them: each side reads on while the other writes, and the
// writer goes on only once every reader has seen its last change.
struct CountPipe {
    CountPipe() {
        if (pipe(Fds) != 0) Fds[0] = Fds[1] = -1;
    }
    ~CountPipe() { CloseBoth(); }
    CountPipe(const CountPipe&) = delete;
    CountPipe& operator=(const CountPipe&) = delete;

    void CloseReadEnd() { CloseFd(Fds[0]); }
    void CloseWriteEnd() { CloseFd(Fds[1]); }
    void CloseBoth() {
        CloseReadEnd();
        CloseWriteEnd();
    }
    // Sends `count` when it is above the last count sent.
    void Seen(int32_t count) {
        if (count <= LastSent) return;
        LastSent = count;
        if (write(Fds[1], &count, sizeof count) != sizeof count) {}
    }
    // Waits until the reader has sent a count of at least `count`; false when
    // it stopped (its end closed) or said nothing for a minute.
    bool WaitFor(int32_t count) {
        while (LastRead < count) {
            pollfd fd{Fds[0], POLLIN, 0};
            if (poll(&fd, 1, 60000) != 1 || read(Fds[0], &LastRead, sizeof LastRead) != sizeof LastRead)
                return false;
        }
        return true;
    }

    int Fds[2] = {-1, -1};
    int32_t LastSent = -1;
    int32_t LastRead = -1;

private:
    static void CloseFd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// One program appends plainly and in transactions of five while this program
// reloads its open table and a third one keeps opening it afresh: the check
// runs at each of those under a lock that keeps the writer out, so it never
// sees a post half written. The two readers read on while the writer writes;
// after each group of five the writer waits until both have seen it, so every
// group meets a reload and an open however the machine schedules them.
TEST(TornTableTest, ASoundTableIsNotRefusedWhileAnotherProgramWritesIt) {
    CursorProgram program(PatientSettings());
    PartsDefinition definition;
    program.MakeTable(TableName, definition.Definition);
    const std::string folder = program.Folder.Engine();
    constexpr int32_t Appends = 120;
    constexpr int32_t Group = 5;
    CountPipe survivorSeen, freshSeen;
    int stop[2];  // closed by this program once the writer ended: the fresh program stops
    ASSERT_EQ(pipe(stop), 0);

    const pid_t writer = fork();
    if (writer == 0) {
        survivorSeen.CloseWriteEnd();
        freshSeen.CloseWriteEnd();
        close(stop[0]);
        close(stop[1]);
        int status = 1;
        try {
            PartsProgram self(folder, PatientSettings());
            status = 0;
            for (int32_t id = 1; id <= Appends && status == 0; id += Group) {
                const bool inTransaction = id % 3 == 0;
                if (inTransaction) self.Directory->StartTransaction();
                for (int32_t k = id; k < id + Group; ++k) AppendPart(*self.Cursor, k, MakePart(k, 0));
                if (inTransaction) self.Directory->Commit(true, true);
                const int32_t written = id + Group - 1;
                if (!survivorSeen.WaitFor(written) || !freshSeen.WaitFor(written)) status = 3;
            }
        } catch (...) {
            status = 2;
        }
        _exit(status);
    }
    ASSERT_GT(writer, 0);
    survivorSeen.CloseReadEnd();
    freshSeen.CloseReadEnd();
    const pid_t opener = fork();
    if (opener == 0) {
        survivorSeen.CloseWriteEnd();
        close(stop[1]);
        int status = 0;
        for (pollfd fd{stop[0], POLLIN, 0}; status == 0 && poll(&fd, 1, 0) == 0;) {
            try {
                PartsProgram fresh(folder, PatientSettings());
                fresh.Cursor->SwitchToIndex(ByNameIndex);
                freshSeen.Seen(fresh.Cursor->GetRecordCount());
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
    freshSeen.CloseWriteEnd();
    close(stop[0]);

    auto survivor = program.Open(TableName);
    std::set<int32_t> countsSeen;
    std::string failure;
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        const uint16_t code = ErrorOf([&] {
            survivor->Refresh();
            survivor->SwitchToIndex(ByQtyIndex);
            const int32_t count = survivor->GetRecordCount();
            countsSeen.insert(count);
            survivorSeen.Seen(count);
        });
        if (code != 0 && failure.empty()) {
            failure = "survivor: engine error " + std::to_string(code);
            survivorSeen.CloseWriteEnd();  // the writer stops waiting
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only: the writer waits on counts
    }
    close(stop[1]);
    int openerStatus = 0;
    waitpid(opener, &openerStatus, 0);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed or was left waiting";
    EXPECT_TRUE(WIFEXITED(openerStatus) && WEXITSTATUS(openerStatus) == 0) << "the fresh program was refused";
    EXPECT_EQ(failure, "");
    // The survivor reloaded after every group of the writer.
    for (int32_t written = Group; written <= Appends; written += Group)
        EXPECT_EQ(countsSeen.count(written), 1u) << "count " << written << " never seen";
    survivor->Refresh();
    EXPECT_EQ(survivor->GetTableRecordCount(), Appends);
    EXPECT_EQ(CheckCounts(*survivor), "");
}

}  // namespace
}  // namespace varnok4_test
