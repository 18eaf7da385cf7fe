// A timer that fires in a thread of its own, without a message loop.
//
// `TThreadTimer` runs its OnTimer handler every Interval milliseconds while it is
// enabled; the remote session's keep-alive ping and the server's periodic sweeps run
// on it. Each (re)start makes a fresh `TTimerThread` that waits on its event with the
// interval as time-out and ticks on every time-out; a signal on the event ends it.
// A period is the interval plus the time the handler takes, so ticks of one thread
// never overlap.
//
// Lifetime rules the code keeps:
// - A stop is never lost. `TTimerThread.Stop` marks the thread stopped under the
//   lock of the timer's tick record before it signals the event, and the thread
//   checks that mark under the same lock after it resets the event and before every
//   tick. Once Stop has returned the thread never begins another tick.
// - A stopped thread is not waited for: it ends on its own and its memory goes with
//   the last reference (the timer's, or its own while it runs).
// - A destroyed timer is never reached. Every tick in progress, of the current thread
//   or of one stopped earlier, is counted in the tick record that the timer shares
//   with its threads; the destructor stops the thread and waits until no tick is
//   left, except the one it may itself be called from (a handler that destroys its
//   own timer). So a timer must not be destroyed while holding a lock its handler
//   takes.
// - An exception from the handler ends the thread (no further ticks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gen4/support/sync.h"

namespace varnok4 {

class TThreadTimer;

// The event as a plain routine with its context.
using TTimerRoutine = void (*)(void* context, TThreadTimer* sender);
// The event as a callable; empty means not assigned.
using TTimerHandler = std::function<void(TThreadTimer* sender)>;

// The ticks in progress of one timer, shared by the timer and every thread it started.
struct TTimerTicks {
    std::mutex Lock;
    std::condition_variable Finished;  // signalled when a tick ends
    int Running = 0;                   // ticks in progress
};

class TTimerThread : public std::enable_shared_from_this<TTimerThread> {
public:
    // A suspended thread for the timer, with the interval copied from it.
    static std::shared_ptr<TTimerThread> Create(TThreadTimer* timer, int32_t interval,
                                                std::shared_ptr<TTimerTicks> ticks);
    ~TTimerThread();
    TTimerThread(const TTimerThread&) = delete;
    TTimerThread& operator=(const TTimerThread&) = delete;

    // Starts the thread when it is suspended.
    void Resume();
    // Ends the thread: no tick begins after this returns.
    void Stop();

    TEventHandle GetEvent() const { return Event; }

private:
    TTimerThread(TThreadTimer* timer, int32_t interval, std::shared_ptr<TTimerTicks> ticks);
    // The thread body.
    void Execute();
    // Fires the timer unless the thread is stopped; false when it is.
    bool Tick();

    TEventHandle Event;             // manual-reset; a signal ends the thread
    TThreadTimer* Timer;            // the timer whose event the thread fires
    int32_t Interval;               // wait time in milliseconds
    std::shared_ptr<TTimerTicks> Ticks;
    bool Stopped = false;           // guarded by Ticks->Lock
    bool Suspended = true;          // used by the owning timer's thread only
    bool Terminated = false;        // used by the thread itself only
};

class TThreadTimer {
public:
    // Interval 1000 ms, disabled, no handler, no thread.
    TThreadTimer();
    // Stops the thread and waits for a tick in progress.
    ~TThreadTimer();
    TThreadTimer(const TThreadTimer&) = delete;
    TThreadTimer& operator=(const TThreadTimer&) = delete;

    // Store the value and restart or stop the thread when it changed.
    void SetEnabled(bool value);
    void SetInterval(int32_t value);
    // Store the handler and always restart or stop the thread. A nil routine or an
    // empty handler clears the event.
    void SetOnTimer(TTimerRoutine routine, void* context);
    void SetOnTimer(TTimerHandler handler);

    // Stops the running thread, if any, and starts a fresh one when the interval is
    // not 0, the timer is enabled and a handler is assigned.
    void UpdateTimer();
    // Calls the handler with this timer as sender; runs in the timer thread.
    void DoTimer();

    bool GetEnabled() const {
        std::lock_guard<std::recursive_mutex> state(StateLock);
        return Enabled;
    }
    int32_t GetInterval() const {
        std::lock_guard<std::recursive_mutex> state(StateLock);
        return Interval;
    }
    // The running thread, or nullptr.
    std::shared_ptr<TTimerThread> GetThread() const {
        std::lock_guard<std::recursive_mutex> state(StateLock);
        return Thread;
    }

private:
    bool HandlerAssigned();

    int32_t Interval = 1000;               // period in milliseconds
    std::shared_ptr<TTimerThread> Thread;  // the running timer thread, or nullptr
    TTimerHandler OnTimer;                 // guarded by HandlerLock
    bool Enabled = false;
    mutable std::recursive_mutex StateLock;  // guards Interval, Enabled and Thread
    std::mutex HandlerLock;                // lets the thread read OnTimer while it is replaced
    std::shared_ptr<TTimerTicks> Ticks;    // ticks in progress of every thread of this timer
};

}  // namespace varnok4
