#include "gen4/support/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace varnok4;
using namespace std::chrono_literals;

namespace {

// Waits (generously) until the condition holds; the tests never depend on how fast.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Counts ticks and notes the handler calls that come after the test declared the
// timer stopped. One such call may be the tick that was already under way when the
// stop came; a lost stop shows as a thread that keeps ticking and never ends.
struct TickProbe {
    std::atomic<int> Ticks{0};
    std::atomic<bool> Done{false};
    std::atomic<int> LateTicks{0};

    TTimerHandler Handler() {
        return [this](TThreadTimer*) {
            if (Done) ++LateTicks;
            ++Ticks;
        };
    }
};

}  // namespace

TEST(ThreadTimer, RunsOnlyWhenIntervalHandlerAndEnabledAreSet) {
    TThreadTimer timer;
    EXPECT_EQ(timer.GetInterval(), 1000);
    EXPECT_FALSE(timer.GetEnabled());
    EXPECT_EQ(timer.GetThread(), nullptr);

    TickProbe probe;
    timer.SetInterval(1);
    timer.SetEnabled(true);
    EXPECT_EQ(timer.GetThread(), nullptr);  // no handler yet
    timer.SetOnTimer(probe.Handler());
    ASSERT_NE(timer.GetThread(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return probe.Ticks >= 3; }));
}

TEST(ThreadTimer, RoutineWithContextGetsTheTimerAsSender) {
    struct Seen {
        std::atomic<int> Ticks{0};
        std::atomic<TThreadTimer*> Sender{nullptr};
        std::atomic<std::thread::id> Thread{};
    } seen;
    TThreadTimer timer;
    timer.SetOnTimer(
        [](void* context, TThreadTimer* sender) {
            auto* s = static_cast<Seen*>(context);
            s->Sender = sender;
            s->Thread = std::this_thread::get_id();
            ++s->Ticks;
        },
        &seen);
    timer.SetInterval(1);
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return seen.Ticks >= 1; }));
    EXPECT_EQ(seen.Sender.load(), &timer);
    EXPECT_NE(seen.Thread.load(), std::this_thread::get_id());  // the handler runs in the timer thread
}

TEST(ThreadTimer, EachWayOfStoppingEndsTheTicks) {
    struct Case {
        const char* name;
        std::function<void(TThreadTimer&)> stop;
    };
    const Case cases[] = {
        {"disable", [](TThreadTimer& t) { t.SetEnabled(false); }},
        {"interval 0", [](TThreadTimer& t) { t.SetInterval(0); }},
        {"clear handler", [](TThreadTimer& t) { t.SetOnTimer(TTimerHandler()); }},
        {"nil routine", [](TThreadTimer& t) { t.SetOnTimer(nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        TickProbe probe;
        TThreadTimer timer;
        timer.SetOnTimer(probe.Handler());
        timer.SetInterval(1);
        timer.SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return probe.Ticks >= 1; })) << c.name;
        std::weak_ptr<TTimerThread> thread = timer.GetThread();
        c.stop(timer);
        probe.Done = true;
        EXPECT_EQ(timer.GetThread(), nullptr) << c.name;
        EXPECT_TRUE(WaitFor([&] { return thread.expired(); })) << c.name;
        EXPECT_LE(probe.LateTicks, 1) << c.name;
    }
}

// A stop may arrive at any point of the thread's loop, also between the end of its
// wait and the reset of its event; it must end the ticks every time.
TEST(ThreadTimer, StopIsNeverLost) {
    for (int round = 0; round < 300; ++round) {
        TickProbe probe;
        TThreadTimer timer;
        timer.SetOnTimer(probe.Handler());
        timer.SetInterval(1);
        timer.SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return probe.Ticks >= 1 + round % 3; }));
        std::weak_ptr<TTimerThread> thread = timer.GetThread();
        timer.SetEnabled(false);
        probe.Done = true;
        // The stopped thread ends on its own and frees itself.
        ASSERT_TRUE(WaitFor([&] { return thread.expired(); })) << "round " << round;
        ASSERT_LE(probe.LateTicks, 1) << "round " << round;
    }
}

// The narrowest case, made deterministic: the stop's signal lands after the thread's
// wait timed out and is wiped by the thread's own reset. The thread must still end
// without firing.
TEST(ThreadTimer, StopWipedByTheThreadsResetStillEndsIt) {
    TickProbe probe;
    TThreadTimer timer;
    timer.SetOnTimer(probe.Handler());  // disabled: the timer runs no thread of its own
    std::shared_ptr<TTimerThread> thread = TTimerThread::Create(&timer, 1, std::make_shared<TTimerTicks>());
    thread->Stop();
    EventReset(thread->GetEvent());
    std::weak_ptr<TTimerThread> watch = thread;
    thread->Resume();
    thread.reset();
    ASSERT_TRUE(WaitFor([&] { return watch.expired(); }));
    EXPECT_EQ(probe.Ticks, 0);
}

TEST(ThreadTimer, IntervalChangesRestartOnlyWhenTheValueChanges) {
    TickProbe probe;
    TThreadTimer timer;
    timer.SetOnTimer(probe.Handler());
    timer.SetInterval(60000);
    timer.SetEnabled(true);
    const std::shared_ptr<TTimerThread> first = timer.GetThread();
    ASSERT_NE(first, nullptr);

    timer.SetInterval(60000);
    timer.SetEnabled(true);
    EXPECT_EQ(timer.GetThread(), first);

    // A new interval takes effect at once: the long wait of the old thread is not kept.
    timer.SetInterval(1);
    EXPECT_NE(timer.GetThread(), first);
    EXPECT_TRUE(WaitFor([&] { return probe.Ticks >= 1; }));

    // Assigning a handler always restarts.
    const std::shared_ptr<TTimerThread> second = timer.GetThread();
    timer.SetOnTimer(probe.Handler());
    EXPECT_NE(timer.GetThread(), second);
}

TEST(ThreadTimer, SlowHandlerDelaysTheNextTickInsteadOfOverlapping) {
    std::atomic<int> inside{0}, overlaps{0}, ticks{0};
    std::mutex startsLock;
    std::vector<std::chrono::steady_clock::time_point> starts;
    TThreadTimer timer;
    timer.SetOnTimer([&](TThreadTimer*) {
        if (++inside > 1) ++overlaps;
        {
            std::lock_guard<std::mutex> lock(startsLock);
            starts.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(15ms);
        --inside;
        ++ticks;
    });
    timer.SetInterval(2);
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return ticks >= 4; }));
    timer.SetEnabled(false);
    EXPECT_EQ(overlaps, 0);
    std::lock_guard<std::mutex> lock(startsLock);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 17ms) << i;
}

// The destructor may run while a tick is in progress: it must wait for that tick (of
// the current thread or of one stopped by an interval change), and nothing may tick
// afterwards.
TEST(ThreadTimer, DestroyedTimerIsNeverReached) {
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> inTick{false}, destroyed{false};
        std::atomic<int> violations{0};
        auto timer = std::make_unique<TThreadTimer>();
        timer->SetOnTimer([&](TThreadTimer*) {
            if (destroyed) ++violations;
            inTick = true;
            std::this_thread::sleep_for(3ms);
            if (destroyed) ++violations;
        });
        timer->SetInterval(1);
        timer->SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return inTick.load(); }));
        if (round % 2 == 1) timer->SetInterval(2);  // the tick in progress now belongs to a stopped thread
        timer.reset();
        destroyed = true;
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(violations, 0) << "round " << round;
    }
}

// A handler may stop or destroy its own timer without deadlocking; no tick follows.
TEST(ThreadTimer, HandlerMayStopOrDestroyItsOwnTimer) {
    {
        std::atomic<int> ticks{0};
        TThreadTimer timer;
        timer.SetOnTimer([&](TThreadTimer* sender) {
            ++ticks;
            sender->SetEnabled(false);
        });
        timer.SetInterval(1);
        timer.SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ticks, 1);
    }
    {
        std::atomic<int> ticks{0};
        std::unique_ptr<TThreadTimer> timer = std::make_unique<TThreadTimer>();
        std::atomic<TThreadTimer*> alive{timer.get()};
        std::unique_ptr<TThreadTimer>* owner = &timer;
        timer->SetOnTimer([&ticks, owner, &alive](TThreadTimer*) {
            ++ticks;
            owner->reset();
            alive = nullptr;
        });
        timer->SetInterval(1);
        timer->SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] { return alive.load() == nullptr; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ticks, 1);
    }
}

TEST(ThreadTimer, HandlerExceptionEndsTheThread) {
    std::atomic<int> ticks{0};
    TThreadTimer timer;
    timer.SetOnTimer([&](TThreadTimer*) {
        ++ticks;
        throw std::runtime_error("handler failed");
    });
    timer.SetInterval(1);
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return ticks >= 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks, 1);
}
