// Share modes and byte-range locks between programs: the other program is a real
// child process that opens the file anew.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "gen4/support/os.h"
#include "gen4/support/os_test_support.h"

using namespace varnok4;
using varnok4::testing::InChildProcess;
using varnok4::testing::Outcome;
using varnok4::testing::TempFolder;

namespace {

constexpr int Granted = 0;
// The engine's code less 11000, so 11013 becomes 13. Cases compare with this exact value, so a
// refusal for some other reason doesn't pass as Denied.
constexpr int Denied = VARNOK_OSEACCES - 11000;

// How the parent process holds the file while the child makes its attempt.
enum class Holder { None, Shared, Exclusive, ReadOnly, Creator };

// Returns a handle the caller must close. None gives the invalid handle on purpose, so a caller
// has to look at the holder before it treats that value as a failed open.
TFileHandle Hold(Holder how, const std::string& name) {
    switch (how) {
        case Holder::None: return INVALID_FILE_HANDLE;
        case Holder::Shared: return OpenExistingFile(name, false, false, false, false);
        case Holder::Exclusive: return OpenExistingFile(name, false, true, false, false);
        case Holder::ReadOnly: return OpenExistingFile(name, true, false, false, false);
        case Holder::Creator: return CreateNewFile(name, false, false);
    }
    return INVALID_FILE_HANDLE;
}

// Opens and closes again at once, reporting only the outcome. The outcome is taken before the
// close, so closing has no influence on it.
int TryOpen(const std::string& name, bool readOnly, bool exclusive) {
    TFileHandle h = OpenExistingFile(name, readOnly, exclusive, false, false);
    int outcome = Outcome(h != INVALID_FILE_HANDLE);
    if (h != INVALID_FILE_HANDLE) CloseFileHandle(h);
    return outcome;
}

// Same pattern as TryOpen, for creating over a file that may already be there and held by another
// program.
int TryCreate(const std::string& name) {
    TFileHandle h = CreateNewFile(name, false, false);
    int outcome = Outcome(h != INVALID_FILE_HANDLE);
    if (h != INVALID_FILE_HANDLE) CloseFileHandle(h);
    return outcome;
}

}  // namespace

// Each row pairs a hold in this process with one attempt in a child. The delete row with "T.DAT"
// also shows that a name in other letter case reaches the same held file.
TEST(ShareModes, OtherProgramsAreKeptOutAsTheHolderAsked) {
    struct Case {
        const char* what;
        Holder holder;
        std::function<int(const TempFolder&)> other;
        int expected;
    } cases[] = {
        {"shared, other shared", Holder::Shared, [](auto& d) { return TryOpen(d.Name("t.dat"), false, false); }, Granted},
        {"shared, other exclusive", Holder::Shared, [](auto& d) { return TryOpen(d.Name("t.dat"), false, true); }, Denied},
        {"shared, other creates", Holder::Shared, [](auto& d) { return TryCreate(d.Name("t.dat")); }, Denied},
        {"shared, other deletes", Holder::Shared, [](auto& d) { return Outcome(DeleteDiskFile(d.Name("t.dat"))); }, Denied},
        {"shared, other renames", Holder::Shared, [](auto& d) { return Outcome(RenameDiskFile(d.Name("t.dat"), d.Name("u.dat"))); }, Denied},
        {"exclusive, other shared", Holder::Exclusive, [](auto& d) { return TryOpen(d.Name("t.dat"), false, false); }, Denied},
        {"exclusive, other exclusive", Holder::Exclusive, [](auto& d) { return TryOpen(d.Name("t.dat"), false, true); }, Denied},
        {"exclusive, other creates", Holder::Exclusive, [](auto& d) { return TryCreate(d.Name("t.dat")); }, Denied},
        {"exclusive, other deletes", Holder::Exclusive, [](auto& d) { return Outcome(DeleteDiskFile(d.Name("T.DAT"))); }, Denied},
        // Read-only opens take and meet share locks like any other open.
        {"exclusive, other read-only", Holder::Exclusive, [](auto& d) { return TryOpen(d.Name("t.dat"), true, false); }, Denied},
        {"read-only, other exclusive", Holder::ReadOnly, [](auto& d) { return TryOpen(d.Name("t.dat"), false, true); }, Denied},
        {"read-only, other read-only", Holder::ReadOnly, [](auto& d) { return TryOpen(d.Name("t.dat"), true, false); }, Granted},
        {"creator, other shared", Holder::Creator, [](auto& d) { return TryOpen(d.Name("t.dat"), false, false); }, Denied},
        {"nobody, other exclusive", Holder::None, [](auto& d) { return TryOpen(d.Name("t.dat"), false, true); }, Granted},
        {"nobody, other deletes", Holder::None, [](auto& d) { return Outcome(DeleteDiskFile(d.Name("t.dat"))); }, Granted},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, since a granted delete takes t.dat away and would spoil
        // the cases after it.
        TempFolder dir;
        dir.Put("t.dat", "keep");
        TFileHandle held = Hold(c.holder, dir.Name("t.dat"));
        if (c.holder != Holder::None) {
            ASSERT_NE(held, INVALID_FILE_HANDLE) << c.what;
        }
        // Gives the created file content other than "keep", so the check below can tell that the
        // creator's bytes survived the refused attempt.
        if (c.holder == Holder::Creator) WriteFileBytes(held, "mine", 4);
        // The attempt runs in a child while this process still has the file open; only its integer
        // result comes back.
        EXPECT_EQ(InChildProcess([&] { return c.other(dir); }), c.expected) << c.what;
        if (c.expected == Denied) {
            // Nothing of the refused step happened: not truncated, deleted or renamed.
            EXPECT_EQ(dir.Get("t.dat"), c.holder == Holder::Creator ? "mine" : "keep") << c.what;
            // u.dat is the target of the rename case, so its presence would mean that a refused
            // rename went through.
            EXPECT_FALSE(dir.Has("u.dat")) << c.what;
        }
        // Closed only after the checks, because the hold has to last through the child's whole
        // attempt.
        if (held != INVALID_FILE_HANDLE) CloseFileHandle(held);
    }
}

TEST(ShareModes, ClosingTheHolderLetsOthersIn) {
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle held = OpenExistingFile(dir.Name("t.dat"), false, true, false, false);
    ASSERT_NE(held, INVALID_FILE_HANDLE);
    EXPECT_EQ(InChildProcess([&] { return TryOpen(dir.Name("t.dat"), false, false); }), Denied);
    CloseFileHandle(held);
    // The second attempt asks for exclusive use, the stricter request: even a leftover shared hold
    // would refuse it, so success shows that nothing of the old hold remains.
    EXPECT_EQ(InChildProcess([&] { return TryOpen(dir.Name("t.dat"), false, true); }), Granted);
}

TEST(RangeLocks, OverlappingRangesConflictBetweenPrograms) {
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle held = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    ASSERT_NE(held, INVALID_FILE_HANDLE);
    ASSERT_TRUE(LockFileRange(held, 100, 10));  // bytes 100..109

    // The ranges probe both edges of 100..109. 95+10 covers 95..104 and overlaps, and 109+100
    // shares just the last byte. 110+10 starts right after the range and 90+10 ends at 99, right
    // before it, so both are granted.
    struct {
        int64_t offset, length;
        int expected;
    } cases[] = {
        {100, 10, Denied}, {105, 1, Denied}, {95, 10, Denied}, {109, 100, Denied},
        {110, 10, Granted}, {90, 10, Granted},
    };
    for (const auto& c : cases) {
        int outcome = InChildProcess([&] {
            // The child never closes this handle. The OS drops its lock when the child ends, so a
            // range granted in one case can't get in the way of the next.
            TFileHandle h = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
            return Outcome(h != INVALID_FILE_HANDLE && LockFileRange(h, c.offset, c.length));
        });
        EXPECT_EQ(outcome, c.expected) << c.offset << "+" << c.length;
    }

    // Unlocks with the same offset and length as the lock; the child below then gets the very
    // range that was refused in the first case.
    EXPECT_TRUE(UnlockFileRange(held, 100, 10));
    EXPECT_EQ(InChildProcess([&] {
                  TFileHandle h = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
                  return Outcome(h != INVALID_FILE_HANDLE && LockFileRange(h, 100, 10));
              }),
              Granted);
    CloseFileHandle(held);
}

// Locks have to belong to the opened handle, not to the process. Classic POSIX record locks are
// owned by the process, so with them the second handle would be granted the byte as well.
TEST(RangeLocks, TwoDescriptorsOfOneProcessConflictToo) {
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle first = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    TFileHandle second = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    ASSERT_TRUE(LockFileRange(first, 0, 1));
    EXPECT_FALSE(LockFileRange(second, 0, 1));
    EXPECT_EQ(MapOsError(), VARNOK_OSEACCES);
    EXPECT_TRUE(UnlockFileRange(first, 0, 1));
    // The refusal left the second handle usable: it gets the byte as soon as the first lets it go.
    EXPECT_TRUE(LockFileRange(second, 0, 1));
    CloseFileHandle(first);
    CloseFileHandle(second);
}

// A lock taken with a wait is handed over the moment its holder lets it go,
// and the wait ends at its deadline when the holder keeps it.
TEST(RangeLocks, AWaitTakesTheRangeWhenItComesFreeAndEndsAtItsDeadline) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle holder = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    // Both ends of the wait live in this process, which works only because two handles of one
    // process conflict with each other.
    TFileHandle waiter = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);

    // Free: taken at once.
    EXPECT_EQ(LockFileRangeWaiting(waiter, 10, 5, Clock::now() + milliseconds(50)), TRangeWait::Locked);
    // Released again so that the holder can take the same range in the next step.
    EXPECT_TRUE(UnlockFileRange(waiter, 10, 5));

    // Kept by the holder: the wait lasts until its deadline, not beyond it by
    // much, and leaves the range to the holder.
    ASSERT_TRUE(LockFileRange(holder, 10, 5));
    // The deadline is counted from this reading, so the lower bound of 150 ms below is exact. The
    // upper bound is ten times as long, to leave room for a slow machine.
    Clock::time_point start = Clock::now();
    // Byte 12 lies inside the held range 10..14, so overlapping by one byte is enough to make the
    // waiter wait.
    EXPECT_EQ(LockFileRangeWaiting(waiter, 12, 1, start + milliseconds(150)), TRangeWait::TimedOut);
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
    // A wait that timed out must not have taken the range: a plain attempt is still refused.
    EXPECT_FALSE(LockFileRange(waiter, 12, 1));
    // A child of this process waits with a timer of its own.
    EXPECT_EQ(InChildProcess([&] {
                  TFileHandle other = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
                  // The result is passed back as a plain integer, so the enum is cast here and in
                  // the expected value.
                  return int(LockFileRangeWaiting(other, 12, 1, Clock::now() + milliseconds(100)));
              }),
              int(TRangeWait::TimedOut));

    // Let go during the wait: taken then, long before the deadline.
    std::thread release([&] {
        // The pause gives the main thread time to be waiting already when the range is released;
        // without it the lock could simply be free at the first try.
        std::this_thread::sleep_for(milliseconds(100));
        UnlockFileRange(holder, 10, 5);
    });
    start = Clock::now();
    // With a deadline 20 s away and a limit of 5 s below, a wait that noticed the release only at
    // its deadline would fail.
    EXPECT_EQ(LockFileRangeWaiting(waiter, 12, 1, start + milliseconds(20000)), TRangeWait::Locked);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    // Joined before the holder's handle is used here again, so the two threads don't work on it at
    // the same time.
    release.join();
    // The roles have changed: the waiter now owns byte 12, so the former holder is refused. The
    // expired-deadline check below relies on this too.
    EXPECT_FALSE(LockFileRange(holder, 12, 1));

    // A deadline gone already: the range is not waited for.
    EXPECT_EQ(LockFileRangeWaiting(holder, 12, 1, Clock::now() - milliseconds(1)), TRangeWait::TimedOut);
    CloseFileHandle(holder);
    CloseFileHandle(waiter);
}

// A thread that blocks every signal cannot be woken from a wait in the OS: it
// is told so and tries again at intervals instead of waiting without bound.
TEST(RangeLocks, AThreadBlockingSignalsIsToldItCannotWait) {
    using Clock = std::chrono::steady_clock;
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle holder = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    TFileHandle waiter = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    ASSERT_TRUE(LockFileRange(holder, 0, 1));
    // Starts with a value the check rejects, so the test can't pass unless the thread stored its
    // result.
    TRangeWait outcome = TRangeWait::Locked;
    std::thread blocked([&] {
        sigset_t all;
        sigfillset(&all);
        // The mask applies to the calling thread alone, which is why the wait runs in a thread of
        // its own: the main thread and later tests keep their signals.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // The holder keeps the byte throughout, so this can't end as Locked; and the answer must
        // be CannotWait, not TimedOut, although a deadline is given.
        outcome = LockFileRangeWaiting(waiter, 0, 1, Clock::now() + std::chrono::seconds(30));
    });
    // The join also makes the write to outcome visible here before it is read.
    blocked.join();
    EXPECT_EQ(outcome, TRangeWait::CannotWait);
    CloseFileHandle(holder);
    CloseFileHandle(waiter);
}

// Large offsets must pass through as 64-bit values without being cut or overflowing.
TEST(RangeLocks, RangesOfBothLockLayoutsAreAccepted) {
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle h = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    // The header ranges end just below 2^32 - 1 and 2^63 - 1.
    EXPECT_TRUE(LockFileRange(h, 4294901760, 65535));
    // 9223372036854710272 + 65535 = 9223372036854775807, the largest int64_t, so the end of the
    // range still fits. The lower range is still held at this point, and the two don't disturb
    // each other.
    EXPECT_TRUE(LockFileRange(h, 9223372036854710272, 65535));
    EXPECT_TRUE(UnlockFileRange(h, 9223372036854710272, 65535));
    EXPECT_TRUE(UnlockFileRange(h, 4294901760, 65535));
    CloseFileHandle(h);
}

TEST(RangeLocks, EmptyOrNegativeRangesAreRefused) {
    // The OS would read length 0 as "to the end of the file" and a negative
    // length as the bytes before the offset.
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle h = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    for (int64_t length : {int64_t(0), int64_t(-5)}) {
        // Refused before any lock exists, with EINVAL as the reason in both cases.
        EXPECT_FALSE(LockFileRange(h, 100, length)) << length;
        EXPECT_EQ(LastOsError(), EINVAL);
    }
    EXPECT_FALSE(LockFileRange(h, -1, 1));
    // Shows that the refused calls left no lock behind: had length 0 been taken as "to the end of
    // the file", bytes from 100 on would be held and the child's 100..1099 would conflict.
    EXPECT_EQ(InChildProcess([&] {
                  TFileHandle other = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
                  return Outcome(LockFileRange(other, 100, 1000));
              }),
              Granted);
    CloseFileHandle(h);
    // The handle is closed by now, so even a valid range fails, and with the code for a bad handle
    // rather than the one for a conflict.
    EXPECT_FALSE(LockFileRange(h, 0, 1));
    EXPECT_EQ(MapOsError(), VARNOK_OSEBADF);
}

// On a read-only handle, success says nothing about exclusion: the lock is reported as taken, yet
// another program can lock the same bytes. Callers must not use it to keep writers out.
TEST(RangeLocks, ReadOnlyHandlesSucceedWithoutAnOsLock) {
    TempFolder dir;
    dir.Put("t.dat", "");
    TFileHandle h = OpenExistingFile(dir.Name("t.dat"), true, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    EXPECT_TRUE(LockFileRange(h, 0, 10));
    EXPECT_EQ(InChildProcess([&] {
                  TFileHandle other = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
                  // Granted although the parent's call on 0..9 has just succeeded, so no lock was
                  // set in the OS.
                  return Outcome(LockFileRange(other, 0, 10));
              }),
              Granted);
    EXPECT_TRUE(UnlockFileRange(h, 0, 10));
    CloseFileHandle(h);
}
