// Record editing between two programs on one table: the second program is a
// forked child that opens the table anew, as another process would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "editing_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/session.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::editing;

// Exit codes of the children.
constexpr int ChildOk = 0;
constexpr int ChildWrongResult = 1;
constexpr int ChildUnexpectedError = 2;

// Each test starts on a fresh folder with a Stock table of three rows, A, B and C, all with
// quantity 0, and an open parent cursor. Folder() hands a child the path from which it opens the
// table itself. Cursor is declared last, so it is destroyed before the program and directory it
// was opened on.
class EditingProcessTest : public ::testing::Test {
protected:
    explicit EditingProcessTest(const TableProgramSettings& settings = {}) : Program(settings) {}

    void SetUp() override {
        Program.MakeTable("Stock", Stock.Definition);
        Cursor = Program.Open("Stock");
        for (const char* code : {"A", "B", "C"}) {
            std::vector<uint8_t> record = StockRow(*Cursor, std::string(code), 0);
            Cursor->AppendRecord(record.data());
        }
    }

    std::string Folder() const { return Program.Folder.Engine(); }

    CursorProgram Program;
    StockDefinition Stock;
    std::unique_ptr<TDataCursor> Cursor;
};

// Adds 1 to the quantity of `code` under a pessimistic edit, trying again while
// the other program holds the record or changed it first.
void IncrementQuantity(TDataCursor& cursor, const std::string& code) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    for (;;) {
        // Every pass finds the record again and reads it without a lock, so that a new try starts
        // from the row as it is now and not from what a failed try left behind. A missing record
        // ends the loop with an error, because waiting would not bring it back.
        if (!GoToCode(cursor, code) || cursor.GetCurRecord(record.data()) != FetchOk) {
            throw std::runtime_error("record missing");
        }
        try {
            // The quantity is taken from this locking read and not from the one above. If two
            // programs both read 7 before locking, both would write 8 and one increment would
            // vanish; with the lock held from read to write, the second one reads 8.
            if (cursor.GetCurRecord(record.data(), true) != FetchOk) continue;
            const int32_t qty = *IntegerOf(cursor, QtyField, record.data()) + 1;
            cursor.PutField(QtyField, record.data(), &qty);
            cursor.ModifyRecord(record.data());
            return;
        } catch (const EVARNOKEngineError& error) {
            // These two codes mean the other program got there first: the record is no longer as
            // this cursor saw it, or its lock stayed taken through the retries. Any other error
            // goes on to the caller. The cancel gives up the failed edit before the next pass
            // begins a new one.
            if (error.ErrorCode != VARNOK_KEYORRECDELETED && error.ErrorCode != VARNOK_RECLOCKFAILED) throw;
            cursor.CancelRecord();
        }
    }
}

// A record lock tried `retries` more times, `waitMs` apart.
TableProgramSettings RecordLockWaits(uint8_t retries, uint16_t waitMs) {
    TableProgramSettings settings;
    settings.LockRetryCount = retries;
    settings.LockWaitTime = waitMs;
    return settings;
}

// Settings for programs that are meant to collide. A record lock gets 200 more tries 2 ms apart,
// roughly 400 ms before it fails, and table locks get 5000 retries, so contention shows up mostly
// as waiting and seldom as an error.
TableProgramSettings PatientSettings() {
    TableProgramSettings settings;
    settings.TableLockRetries = 5000;
    settings.LockRetryCount = 200;
    settings.LockWaitTime = 2;
    return settings;
}

// The patient settings given here reach only the fixture's own program. Sessions and child
// programs made inside the tests are handed PatientSettings() again, or they would run with
// default waits.
class EditingConcurrencyTest : public EditingProcessTest {
protected:
    EditingConcurrencyTest() : EditingProcessTest(PatientSettings()) {}
};

// Parent and child each add 1 to B 40 times. B starts at 0, so the sum must be 80; a smaller
// number means that one side wrote over an increment it had not seen.
TEST_F(EditingConcurrencyTest, NoUpdateIsLost) {
    constexpr int Rounds = 40;
    const std::string folder = Folder();
    int ready[2];
    // The pipe has to exist before the fork so that the child inherits its write end.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        int code = ChildOk;
        try {
            SecondProgram other(folder, "Stock", PatientSettings());
            const char go = 1;
            // The byte is sent after the child has opened its table. Opening takes time, and
            // without this signal the parent could finish its rounds before the child began, which
            // would leave nothing contended.
            if (write(ready[1], &go, 1) != 1) _exit(ChildUnexpectedError);
            for (int i = 0; i < Rounds; ++i) IncrementQuantity(*other.Cursor, "B");
        } catch (...) {
            // An exception must not leave this block: it would unwind into the child's copy of the
            // test runner. It is turned into an exit code that the parent can check.
            code = ChildUnexpectedError;
        }
        // The child leaves through _exit, so the fixture inherited by the fork is not torn down
        // here. Its destructors belong to the parent, which still uses the same folder.
        _exit(code);
    }
    ASSERT_GT(child, 0);
    // Both programs start their rounds together.
    char go = 0;
    // This blocks until the child reports its table open.
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    close(ready[0]);
    close(ready[1]);
    for (int i = 0; i < Rounds; ++i) IncrementQuantity(*Cursor, "B");
    int status = 0;
    // The child's exit is checked before the quantity, so an error in the child is reported as
    // such and not mistaken for a lost update. Waiting also makes sure that its last round is
    // written.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), ChildOk);

    // The child may have finished after the parent's last round, so the parent's cursor is
    // refreshed before B is read for the final count.
    Cursor->Refresh();
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    EXPECT_EQ(IntegerOf(*Cursor, QtyField, CurrentRow(*Cursor).data()), 2 * Rounds);
}

// Sessions of one program on threads of their own, as a server runs them: one
// writes under record locks while the others look records up by key. The
// sessions share the files' objects (the one descriptor, the lock file's range
// table) and nothing else. Every lookup finds its record whole, no reader sees
// a quantity go back, and the table ends with exactly the writer's changes.
TEST_F(EditingConcurrencyTest, ReaderSessionsOnThreadsSeeAWriterSessionsChanges) {
    constexpr int32_t Codes = 1500;  // records beyond what the default caches hold
    constexpr int32_t Rounds = 150;
    constexpr int32_t Readers = 4;
    // Adding 10000 gives each number five digits, so the codes run from K10000 to K11499, are six
    // characters long and can be turned back into n by the scan at the end.
    auto codeOf = [](int32_t n) { return "K" + std::to_string(10000 + n); };
    for (int32_t n = 0; n < Codes; ++n) {
        std::vector<uint8_t> record = StockRow(*Cursor, codeOf(n), 0);
        Cursor->AppendRecord(record.data());
    }
    std::vector<TDataSession*> sessions;
    // The loop runs to Readers inclusive and makes five sessions: number 0 for the writer, 1 to 4
    // for the readers. They are made here, before a thread starts, so the vector and the program's
    // session list do not change while threads run.
    for (int32_t t = 0; t <= Readers; ++t) sessions.push_back(Program.Program.NewSession(PatientSettings()));
    const std::string folder = Folder();
    std::atomic<bool> writing{true};
    std::atomic<int32_t> wrong{0};
    std::atomic<int64_t> lookups{0};
    std::mutex failureLock;
    std::string failure;
    // Called from several threads. The counter is atomic and the mutex guards the string; just the
    // first message is kept, since later failures tend to follow from it.
    auto fail = [&](const std::string& what) {
        ++wrong;
        std::lock_guard<std::mutex> hold(failureLock);
        if (failure.empty()) failure = what;
    };
    // A plain map without a lock: the writer thread alone fills it, and the main thread reads it
    // after joining that thread.
    std::map<int32_t, int32_t> written;  // code number -> increments, the writer's own log
    std::thread writer([&] {
        try {
            // Directory and cursor are locals of the thread and belong to its own session. The
            // cursor is declared second, so it goes before the directory it works on.
            auto directory = OpenDirectory(*sessions[0], folder);
            TDataCursor cursor(*directory);
            cursor.SetTableName("Stock");
            cursor.OpenCursor();
            cursor.SwitchToIndex(ByCodeIndex);
            std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
            std::minstd_rand random(5);
            for (int32_t round = 0; round < Rounds; ++round) {
                const int32_t n = int32_t(random() % Codes);
                // The key is a whole row buffer, but one key field takes part in the lookup. The
                // quantity of 0 in it does not matter: a record that has already been raised to 3
                // is found as well.
                const std::vector<uint8_t> key = StockRow(cursor, codeOf(n), 0);
                if (!cursor.Find(false, key.data(), 1, false, 0, record.data()) ||
                    cursor.GetCurRecord(record.data(), true) != FetchOk) {
                    throw std::runtime_error("record missing: " + codeOf(n));
                }
                // The locking read has just filled the buffer again, so the sum starts from the
                // quantity under the lock and not from the one Find returned.
                const int32_t qty = *IntegerOf(cursor, QtyField, record.data()) + 1;
                cursor.PutField(QtyField, record.data(), &qty);
                cursor.ModifyRecord(record.data());
                // Counted after ModifyRecord has returned, so a change that threw does not enter
                // the log that the table is compared with.
                ++written[n];
            }
        } catch (const std::exception& error) {
            fail(std::string("writer: ") + error.what());
        }
        // Cleared outside the try block, so a writer that failed ends the readers' loops too. Were
        // it skipped on an error, the joins below would wait forever.
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int32_t t = 1; t <= Readers; ++t) {
        // The number t is captured by value because the loop goes on changing it while the thread
        // runs. The other captures are references to locals of the test, which outlive the threads
        // because both joins come before the end of the test.
        readers.emplace_back([&, t] {
            try {
                auto directory = OpenDirectory(*sessions[size_t(t)], folder);
                TDataCursor cursor(*directory);
                cursor.SetTableName("Stock");
                cursor.OpenCursor();
                cursor.SwitchToIndex(ByCodeIndex);
                std::vector<int32_t> seen(Codes, 0);
                std::vector<uint8_t> found(size_t(cursor.GetRecordSize()));
                std::minstd_rand random(uint32_t(t * 31));
                // A reader goes on while the writer works and does at least 200 lookups even if
                // the writer is done before it starts.
                for (int32_t i = 0; writing || i < 200; ++i) {
                    const int32_t n = int32_t(random() % Codes);
                    const std::vector<uint8_t> key = StockRow(cursor, codeOf(n), 0);
                    if (!cursor.Find(false, key.data(), 1, false, 0, found.data())) {
                        fail("not found: " + codeOf(n));
                        continue;
                    }
                    ++lookups;
                    // A NULL quantity becomes -1. That is below every value in seen, which starts
                    // at 0, so it is reported by the comparison that follows.
                    const int32_t qty = IntegerOf(cursor, QtyField, found.data()).value_or(-1);
                    // The code must be the one asked for, which shows a mixed-up record, and the
                    // quantity must not fall. After a reader has seen 3, reading 3 or 5 is fine,
                    // while 2 means it was served an older copy.
                    if (CodeOf(cursor, found.data()) != codeOf(n) || qty < seen[size_t(n)]) {
                        fail("record of " + codeOf(n) + " read as " + CodeOf(cursor, found.data()) + ", quantity " +
                             std::to_string(qty) + " after " + std::to_string(seen[size_t(n)]));
                    }
                    // The larger value is kept, so one stale read does not lower the floor for the
                    // lookups after it.
                    seen[size_t(n)] = std::max(qty, seen[size_t(n)]);
                }
            } catch (const std::exception& error) {
                fail(std::string("reader: ") + error.what());
            }
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0) << failure;
    EXPECT_GT(lookups, 0);

    Cursor->Refresh();
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    std::map<int32_t, int32_t> stored;
    Cursor->SetToBegin();
    while (Cursor->GetNextRecord(record.data()) == FetchOk) {
        const std::string code = CodeOf(*Cursor, record.data());
        const int32_t qty = IntegerOf(*Cursor, QtyField, record.data()).value_or(-1);
        // The length test leaves out the fixture's A, B and C, and quantity 0 leaves out codes the
        // writer did not touch, since its log has no entry for them. K10007 with quantity 2
        // becomes the pair 7 and 2. A NULL counts as -1, stays in the map and makes the comparison
        // fail.
        if (code.size() == 6 && code[0] == 'K' && qty != 0) stored[std::stoi(code.substr(1)) - 10000] = qty;
    }
    EXPECT_EQ(stored, written);
}

TEST_F(EditingProcessTest, APessimisticEditIsRefusedAfterTheRetries) {
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    // The parent begins an edit and keeps it open, so the record lock on B is held while the first
    // child runs.
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);

    const std::string folder = Folder();
    // The clock starts after the table is open and B is found, so the measured time is that of the
    // locking read. Being refused with the lock error is the expected outcome; a read that returns
    // at all is answered with an error code.
    auto tryEdit = [&](int64_t& elapsedMs) {
        SecondProgram other(folder, "Stock", RecordLockWaits(3, 40));
        if (!GoToCode(*other.Cursor, "B")) return ChildWrongResult;
        std::vector<uint8_t> theirs = CurrentRow(*other.Cursor);
        const auto start = std::chrono::steady_clock::now();
        try {
            other.Cursor->GetCurRecord(theirs.data(), true);
        } catch (const EVARNOKEngineError& error) {
            elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              start)
                            .count();
            return error.ErrorCode == VARNOK_RECLOCKFAILED ? ChildOk : ChildWrongResult;
        }
        return ChildUnexpectedError;
    };
    // A child reports through its exit code, because an expectation that fails inside it would not
    // be counted in the parent.
    EXPECT_EQ(RunInChild([&] {
                  int64_t elapsed = 0;
                  const int result = tryEdit(elapsed);
                  // Three retries 40 ms apart after the first try.
                  return result == ChildOk && elapsed < 3 * 40 ? ChildWrongResult : result;
              }),
              ChildOk);

    // Cancelling gives the lock back. The same locking read from a new program must now succeed,
    // which shows that the refusal came from the parent's edit.
    Cursor->CancelRecord();
    EXPECT_EQ(RunInChild([&] {
                  SecondProgram other(folder, "Stock");
                  if (!GoToCode(*other.Cursor, "B")) return ChildWrongResult;
                  std::vector<uint8_t> theirs = CurrentRow(*other.Cursor);
                  return other.Cursor->GetCurRecord(theirs.data(), true) == FetchOk ? ChildOk : ChildWrongResult;
              }),
              ChildOk);
}

TEST_F(EditingProcessTest, AModifyWithoutAnEditNeverWritesARecordAnotherProgramIsEditing) {
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);

    // The other program modifies B without beginning an edit; `qty` is what it
    // writes, `refused` whether it expects 10258 with nothing written.
    const std::string folder = Folder();
    auto modifyB = [&](int32_t qty, bool refused) {
        SecondProgram other(folder, "Stock", RecordLockWaits(2, 5));
        if (!GoToCode(*other.Cursor, "B")) return ChildWrongResult;
        std::vector<uint8_t> theirs = CurrentRow(*other.Cursor);
        other.Cursor->PutField(QtyField, theirs.data(), &qty);
        try {
            other.Cursor->ModifyRecord(theirs.data());
        } catch (const EVARNOKEngineError& error) {
            return refused && error.ErrorCode == VARNOK_RECLOCKFAILED ? ChildOk : ChildUnexpectedError;
        }
        // An accepted write must also leave no record lock in the child's own table object: the
        // lock was taken for the write and not for an edit.
        if (refused || other.Cursor->GetTable()->LockedRecords.CountBits() != 0) return ChildWrongResult;
        return ChildOk;
    };
    // While the parent's edit is open the write of 5 is refused, and B must still read 0
    // afterwards. The write of 6 comes after the cancel and goes through.
    EXPECT_EQ(RunInChild([&] { return modifyB(5, true); }), ChildOk);
    Cursor->Refresh();
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    EXPECT_EQ(IntegerOf(*Cursor, QtyField, CurrentRow(*Cursor).data()), 0) << "nothing was written";

    Cursor->CancelRecord();
    EXPECT_EQ(RunInChild([&] { return modifyB(6, false); }), ChildOk);
    Cursor->Refresh();
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    EXPECT_EQ(IntegerOf(*Cursor, QtyField, CurrentRow(*Cursor).data()), 6);
    // The writer gave the lock back when it was done.
    record = CurrentRow(*Cursor);
    EXPECT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    Cursor->CancelRecord();
}

// Another program's change drops what it can have touched: a change of a
// field no index holds leaves the cached index pages, unless one of them is
// held at that moment; a change of a key drops them.
TEST_F(EditingProcessTest, AChangeByAnotherProgramDropsOnlyTheFilesItWrote) {
    // Walking the quantity index brings its pages into the cache. All quantities are 0, so the
    // equal keys come out in the order of the appends.
    ASSERT_EQ(ViewCodes(*Cursor, ByQtyIndex), (std::vector<std::string>{"A", "B", "C"}));
    TDataTable& table = *Cursor->GetTable();
    const int32_t pages = table.IndexFile->BufferCount();
    // Without a cached page the later comparison with this count would hold for an empty cache and
    // prove nothing.
    ASSERT_GT(pages, 0);
    const std::string folder = Folder();
    auto change = [&](const std::string& code, int32_t field, int32_t value) {
        return RunInChild([&] {
            SecondProgram other(folder, "Stock");
            if (!GoToCode(*other.Cursor, code)) return ChildWrongResult;
            std::vector<uint8_t> record = CurrentRow(*other.Cursor);
            if (other.Cursor->GetCurRecord(record.data(), true) != FetchOk) return ChildWrongResult;
            other.Cursor->PutField(field, record.data(), &value);
            other.Cursor->ModifyRecord(record.data());
            return ChildOk;
        });
    };
    ASSERT_EQ(change("B", SerialField, 42), ChildOk);
    EXPECT_TRUE(table.RefreshIfChanged());
    EXPECT_EQ(table.DataFile->BufferCount(), 0) << "records carry no version: the data cache goes whole";
    EXPECT_EQ(table.IndexFile->BufferCount(), pages) << "no index page was written";
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, CurrentRow(*Cursor).data()), 42);

    // A page held while the change is found: its holder starts over, so the
    // cache goes as it would for any change.
    TPage* held = nullptr;
    // The pointer leads into the index cache, which the refresh below empties, so it is not used
    // again after that.
    ASSERT_TRUE(table.GetPage(nullptr, 0, 1, held));
    ASSERT_EQ(change("C", SerialField, 43), ChildOk);
    EXPECT_TRUE(table.RefreshIfChanged());
    EXPECT_EQ(table.IndexFile->BufferCount(), 0);
    // This walk also fills the index cache again. Without it the count of 0 after the next change
    // would merely be left over from this one.
    ASSERT_EQ(ViewCodes(*Cursor, ByQtyIndex), (std::vector<std::string>{"A", "B", "C"}));

    // The quantity is a key of the index. With 9 against two zeros, A moves from the first place
    // to the last, which a cached page would not show.
    ASSERT_EQ(change("A", QtyField, 9), ChildOk);
    EXPECT_TRUE(table.RefreshIfChanged());
    EXPECT_EQ(table.IndexFile->BufferCount(), 0);
    EXPECT_EQ(ViewCodes(*Cursor, ByQtyIndex), (std::vector<std::string>{"B", "C", "A"}));
}

// A data cache whose budget holds the table whole as span blocks.
class EditingSpanTest : public EditingProcessTest {
protected:
    EditingSpanTest() : EditingProcessTest(Settings()) {}
    // Static, because the result is passed to the base constructor, before this object's own part
    // exists.
    static TableProgramSettings Settings() {
        TableProgramSettings settings;
        settings.DataBufferSize = 1 << 20;
        return settings;
    }
};

// Lookups one record at a time keep the span around their record in a block
// once the cache has lived through a span's worth of misses. A record of that
// span nobody asked for yet, changed by another program since, is read as
// changed: its lookup confirms the table before the block is looked at, and
// the change found drops the blocks with the cache.
TEST_F(EditingSpanTest, ARecordInALookupsSpanShowsAnotherProgramsLaterChange) {
    TDataTable& table = *Cursor->GetTable();
    // The number of whole records in one span. Supposing it were 100, the table below would get
    // 400 rows, lookups would visit records 1 to 99, asked would be 205 and unasked 206.
    const int32_t perSpan = TBufferedFile::SpanBytes / table.DataFile->GetRecordSize();
    // Rows 1 to 3 come from the fixture with quantity 0. From 4 on the quantity equals the record
    // number, so a lookup that lands on the wrong record shows in its value.
    for (int32_t n = 4; n <= 4 * perSpan; ++n) {
        std::vector<uint8_t> record = StockRow(*Cursor, "R" + std::to_string(n), n);
        Cursor->AppendRecord(record.data());
    }
    // The appends left records in memory. They are dropped so that the lookups below have to go to
    // the file and count as misses.
    table.ResetBuffers(true, false, false);
    auto qtyAt = [&](TDataCursor& cursor, int32_t n) {
        cursor.SetToRecNo(n);
        return IntegerOf(cursor, QtyField, CurrentRow(cursor).data()).value_or(-1);
    };
    // One lookup fewer than a span holds records, so the lookup of asked that follows is the one
    // that completes a span's worth.
    for (int32_t n = 1; n < perSpan; ++n) ASSERT_EQ(qtyAt(*Cursor, n), n > 3 ? n : 0);
    const int32_t asked = 2 * perSpan + 5, unasked = asked + 1;
    ASSERT_EQ(qtyAt(*Cursor, asked), asked);
    ASSERT_EQ(table.DataFile->SpanBlockCount(), 1) << "the lookup kept no span";
    // These two checks set the scene: a span block exists, and unasked has no buffer of its own. A
    // stale value could then come just from the block.
    ASSERT_EQ(table.DataFile->CachedBuffer(unasked), nullptr);

    const std::string folder = Folder();
    ASSERT_EQ(RunInChild([&] {
                  SecondProgram other(folder, "Stock");
                  if (!GoToCode(*other.Cursor, "R" + std::to_string(unasked))) return ChildWrongResult;
                  std::vector<uint8_t> record = CurrentRow(*other.Cursor);
                  if (other.Cursor->GetCurRecord(record.data(), true) != FetchOk) return ChildWrongResult;
                  const int32_t qty = -7;
                  other.Cursor->PutField(QtyField, record.data(), &qty);
                  other.Cursor->ModifyRecord(record.data());
                  return ChildOk;
              }),
              ChildOk);
    EXPECT_EQ(qtyAt(*Cursor, unasked), -7);
    EXPECT_EQ(qtyAt(*Cursor, unasked + 1), unasked + 1);
}

TEST_F(EditingProcessTest, AnOptimisticPostAfterAnotherProgramsChangeKeepsThatChange) {
    // Under optimistic locking the read that begins the edit leaves B unlocked. That is why the
    // child can finish its increment while this edit is still open.
    Program.Program.Session->SetLockProtocol(lpOptimistic);
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);

    const std::string folder = Folder();
    ASSERT_EQ(RunInChild([&] {
                  SecondProgram other(folder, "Stock");
                  IncrementQuantity(*other.Cursor, "B");
                  return ChildOk;
              }),
              ChildOk);

    const int32_t mine = 50;
    Cursor->PutField(QtyField, record.data(), &mine);
    // B went from 0 to 1 after this edit began, so the post of 50 is refused and the child's 1
    // stays. Were it accepted, the child's increment would be lost without notice.
    ExpectEngineError(VARNOK_KEYORRECDELETED, [&] { Cursor->ModifyRecord(record.data()); });
    Cursor->CancelRecord();
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    EXPECT_EQ(IntegerOf(*Cursor, QtyField, CurrentRow(*Cursor).data()), 1);
}

// The neighbour the refreshed cursor lands on holds the same values as the
// record the other program deleted.
TEST(EditingDeleteTest, DeletingARecordAnotherProgramDeletedIsRefused) {
    CursorProgram program;
    CursorTableDefinition definition(EvenOddFields());
    program.MakeTable("varnok4table", definition);
    auto cursor = program.Open("varnok4table");
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    // Records 2 and 3 hold the same value on purpose. Once 2 is gone, a comparison of field values
    // alone would take 3 for the record meant and delete it.
    for (const char* value : {"Odd", "Even", "Even"}) {
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(1, record.data(), value);
        cursor->AppendRecord(record.data());
    }
    cursor->SetToBegin();
    cursor->GetNextRecord(record.data());
    // The second read leaves the cursor and the buffer on record 2, and this buffer is the one
    // handed to DeleteRecord after the child has been there.
    ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
    ASSERT_EQ(TDataCursor::GetRecordID(record.data()), 2);

    const std::string folder = program.Folder.Engine();
    ASSERT_EQ(RunInChild([&] {
                  SecondProgram other(folder, "varnok4table");
                  std::vector<uint8_t> theirs(record.size());
                  other.Cursor->GetNextRecord(theirs.data());
                  other.Cursor->GetNextRecord(theirs.data());
                  if (TDataCursor::GetRecordID(theirs.data()) != 2) return ChildWrongResult;
                  other.Cursor->DeleteRecord(theirs.data());
                  return ChildOk;
              }),
              ChildOk);

    ExpectEngineError(VARNOK_KEYORRECDELETED, [&] { cursor->DeleteRecord(record.data()); });
    // Two records are left from three: the child's delete took one and the refused delete took
    // none. The ids 1 and 3 show that the neighbour survived.
    EXPECT_EQ(cursor->GetTableRecordCount(), 2);
    std::vector<int32_t> ids;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == FetchOk) ids.push_back(TDataCursor::GetRecordID(record.data()));
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
}

// The record count in the data file's header as it stands on disk.
int32_t DiskRecordCount(const std::string& path) {
    // The file is read through a stream of its own, so values still in the engine's caches do not
    // show. The four bytes are put together lowest first: 2, 1, 0, 0 gives 2 + 256 = 258. Bytes
    // that cannot be read stay 0.
    std::ifstream file(path, std::ios::binary);
    file.seekg(TDataFileLayout::RecordCountOffset);
    uint8_t bytes[4] = {};
    file.read(reinterpret_cast<char*>(bytes), 4);
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                   uint32_t(bytes[3]) << 24);
}

TEST(EditingExclusiveTest, AnExclusiveTableIsWrittenWhenFlushedOrClosed) {
    CursorProgram program;
    StockDefinition stock;
    program.MakeTable("Stock", stock.Definition);
    const std::string path = program.Folder.OsPath("Stock" + program.Program.Engine.TableDataExtension());
    auto cursor = program.Open("Stock", true);
    std::vector<uint8_t> record = StockRow(*cursor, "A", 1);
    cursor->AppendRecord(record.data());
    EXPECT_EQ(DiskRecordCount(path), 0) << "an exclusive write stays in the caches";
    // The flush brings the count on disk from 0 to 1 while the table stays open. The second append
    // again stays in memory, until the close writes it.
    cursor->FlushBuffers(true, false, true, true, false);
    EXPECT_EQ(DiskRecordCount(path), 1);
    record = StockRow(*cursor, "B", 2);
    cursor->AppendRecord(record.data());
    EXPECT_EQ(DiskRecordCount(path), 1);
    cursor->CloseCursor();
    EXPECT_EQ(DiskRecordCount(path), 2);

    const std::string folder = program.Folder.Engine();
    EXPECT_EQ(RunInChild([&] {
                  SecondProgram other(folder, "Stock");
                  return ViewCodes(*other.Cursor, ByCodeIndex) == std::vector<std::string>{"A", "B"}
                             ? ChildOk
                             : ChildWrongResult;
              }),
              ChildOk);
}

}  // namespace
}  // namespace varnok4_test
