/*
 * Checks the critical section and the manual-reset event, using a second thread to see blocking
 * and wake-up. Both follow a strict life cycle: create, use, join the other thread, then release.
 * Releasing sets the caller's variable to null.
 */
#include "gen4/support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace varnok4;

TEST(CriticalSection, ReentrantForOwnerAndExcludesOthers) {
    TCriticalSection* cs = CriticalSectionCreate();
    CriticalSectionInit(cs);
    CriticalSectionEnter(cs);
    CriticalSectionEnter(cs);  // the owner enters again without blocking
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CriticalSectionGuard guard(cs);
        entered = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, the check below still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    CriticalSectionLeave(cs);
    EXPECT_FALSE(entered.load());  // still held once
    CriticalSectionLeave(cs);
    other.join();
    EXPECT_TRUE(entered.load());
    CriticalSectionDelete(cs);
    CriticalSectionFree(cs);
    EXPECT_EQ(cs, nullptr);
}

TEST(Event, ManualResetWaitsAndTimesOut) {
    TEventHandle ev = EventCreate();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EventWait(ev, 20), wrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    EXPECT_TRUE(EventSet(ev));
    EXPECT_EQ(EventWait(ev, 0), wrSignalled);
    EXPECT_EQ(EventWait(ev, 0), wrSignalled);  // manual reset: stays signalled
    EXPECT_TRUE(EventReset(ev));
    EXPECT_EQ(EventWait(ev, 0), wrTimeout);

    std::thread setter([ev] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EventSet(ev);
    });
    EXPECT_EQ(EventWait(ev, INFINITE_WAIT), wrSignalled);
    // The setter holds its own copy of the handle, so it must finish before EventClose.
    setter.join();
    EventClose(ev);
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(EventWait(ev, 0), wrFailed);
}
