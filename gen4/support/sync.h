// Critical sections and events.
//
// Every lock of the engine is a `TCriticalSection`: re-entrant for the thread that
// holds it. Events are manual-reset, created not signalled; waits run on the
// monotonic clock. The life of a lock is Create, Init, Enter/Leave pairs, Delete,
// Free; `CriticalSectionGuard` is the scoped form that engine code uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace varnok4 {

struct TCriticalSection {
    std::recursive_mutex Mutex;
};

// Creates a new (not yet initialised) critical section; the caller owns it.
// Raises platform::EOutOfMemory when memory runs out.
TCriticalSection* CriticalSectionCreate();
void CriticalSectionInit(TCriticalSection* section);
void CriticalSectionEnter(TCriticalSection* section);
void CriticalSectionLeave(TCriticalSection* section);
void CriticalSectionDelete(TCriticalSection* section);
// Frees the section and clears the variable.
void CriticalSectionFree(TCriticalSection*& section);

// Holds a critical section for the life of a scope.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(TCriticalSection* section) : Section(section) {
        CriticalSectionEnter(Section);
    }
    ~CriticalSectionGuard() { CriticalSectionLeave(Section); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    TCriticalSection* Section;
};

// Result of a wait on an event.
enum WaitResult : uint8_t { wrAbandoned = 0, wrSignalled = 1, wrTimeout = 2, wrFailed = 3 };

// Waits without a time-out.
constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

struct TEventObject {
    std::mutex Mutex;
    std::condition_variable Signal;
    bool Signalled = false;
};

// An event handle, owned by whoever created it; nullptr for none. Events stay inside
// the process and are never handed to callers or peers.
using TEventHandle = TEventObject*;

TEventHandle EventCreate();
bool EventSet(TEventHandle event);
bool EventReset(TEventHandle event);
// Waits until the event is signalled or the time-out (ms; INFINITE_WAIT for ever) passes.
WaitResult EventWait(TEventHandle event, uint32_t timeoutMs);
// Closes the event and clears the variable.
void EventClose(TEventHandle& event);

}  // namespace varnok4
