#include "gen4/support/thread_timer.h"

#include <thread>
#include <utility>

namespace varnok4 {

namespace {

// The tick record of the tick this thread is running, if any: a timer destroyed from
// inside its own handler must not wait for that tick.
thread_local const TTimerTicks* TickOfThisThread = nullptr;

// Counts one tick as running for its whole life, however the handler leaves.
class RunningTick {
public:
    explicit RunningTick(TTimerTicks& ticks) : Ticks(ticks), Outer(TickOfThisThread) {
        TickOfThisThread = &ticks;
    }
    ~RunningTick() {
        TickOfThisThread = Outer;
        {
            std::lock_guard<std::mutex> lock(Ticks.Lock);
            --Ticks.Running;
        }
        Ticks.Finished.notify_all();
    }
    RunningTick(const RunningTick&) = delete;
    RunningTick& operator=(const RunningTick&) = delete;

private:
    TTimerTicks& Ticks;
    const TTimerTicks* Outer;
};

}  // namespace

// --- TTimerThread ---

std::shared_ptr<TTimerThread> TTimerThread::Create(TThreadTimer* timer, int32_t interval,
                                                   std::shared_ptr<TTimerTicks> ticks) {
    return std::shared_ptr<TTimerThread>(new TTimerThread(timer, interval, std::move(ticks)));
}

TTimerThread::TTimerThread(TThreadTimer* timer, int32_t interval, std::shared_ptr<TTimerTicks> ticks)
    : Event(EventCreate()), Timer(timer), Interval(interval), Ticks(std::move(ticks)) {}

TTimerThread::~TTimerThread() { EventClose(Event); }

void TTimerThread::Resume() {
    if (!Suspended) return;
    // The running thread holds a reference, so the object lives until its body ends.
    std::thread([self = shared_from_this()] {
        try {
            self->Execute();
        } catch (...) {
            // A failing handler ends its thread; the timer simply fires no more.
        }
    }).detach();
    Suspended = false;
}

void TTimerThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(Ticks->Lock);
        Stopped = true;
    }
    // A thread that never ran has nothing to end; one that runs sees the mark before
    // its next tick, or wakes on the event.
    EventSet(Event);
}

void TTimerThread::Execute() {
    while (!Terminated) {
        const WaitResult result = EventWait(Event, uint32_t(Interval));
        EventReset(Event);
        if (result != wrTimeout || !Tick()) Terminated = true;
    }
}

bool TTimerThread::Tick() {
    {
        std::lock_guard<std::mutex> lock(Ticks->Lock);
        // A stop signalled between the end of the wait and the reset is caught here.
        if (Stopped) return false;
        ++Ticks->Running;
    }
    RunningTick running(*Ticks);
    Timer->DoTimer();
    return true;
}

// --- TThreadTimer ---

TThreadTimer::TThreadTimer() : Ticks(std::make_shared<TTimerTicks>()) {}

TThreadTimer::~TThreadTimer() {
    {
        std::lock_guard<std::recursive_mutex> state(StateLock);
        Enabled = false;
        UpdateTimer();
    }
    // Not under StateLock: a handler still running may be waiting for it.
    std::unique_lock<std::mutex> lock(Ticks->Lock);
    const int ownTick = TickOfThisThread == Ticks.get() ? 1 : 0;
    Ticks->Finished.wait(lock, [this, ownTick] { return Ticks->Running <= ownTick; });
}

void TThreadTimer::SetEnabled(bool value) {
    std::lock_guard<std::recursive_mutex> state(StateLock);
    if (value == Enabled) return;
    Enabled = value;
    UpdateTimer();
}

void TThreadTimer::SetInterval(int32_t value) {
    std::lock_guard<std::recursive_mutex> state(StateLock);
    if (value == Interval) return;
    Interval = value;
    UpdateTimer();
}

void TThreadTimer::SetOnTimer(TTimerRoutine routine, void* context) {
    TTimerHandler handler;
    if (routine != nullptr) handler = [routine, context](TThreadTimer* sender) { routine(context, sender); };
    SetOnTimer(std::move(handler));
}

void TThreadTimer::SetOnTimer(TTimerHandler handler) {
    {
        std::lock_guard<std::mutex> lock(HandlerLock);
        OnTimer = std::move(handler);
    }
    UpdateTimer();
}

bool TThreadTimer::HandlerAssigned() {
    std::lock_guard<std::mutex> lock(HandlerLock);
    return static_cast<bool>(OnTimer);
}

void TThreadTimer::UpdateTimer() {
    // A handler may change its own timer from the timer thread while the owner
    // changes it too; the thread is recorded before it can tick, so a handler that
    // stops the timer at once always finds the thread to stop.
    std::lock_guard<std::recursive_mutex> state(StateLock);
    if (Thread) {
        Thread->Stop();
        Thread.reset();
    }
    if (Interval != 0 && Enabled && HandlerAssigned()) {
        Thread = TTimerThread::Create(this, Interval, Ticks);
        Thread->Resume();
    }
}

void TThreadTimer::DoTimer() {
    TTimerHandler handler;
    {
        std::lock_guard<std::mutex> lock(HandlerLock);
        handler = OnTimer;
    }
    if (handler) handler(this);
}

}  // namespace varnok4
