#include "gen4/support/sync.h"

#include <chrono>
#include <new>

#include "platform/exceptions.h"

namespace varnok4 {

TCriticalSection* CriticalSectionCreate() {
    try {
        return new TCriticalSection();
    } catch (const std::bad_alloc&) {
        throw platform::EOutOfMemory();
    }
}

void CriticalSectionInit(TCriticalSection*) {
    // The mutex is ready on construction; the step stays for the fixed life of a lock.
}

void CriticalSectionEnter(TCriticalSection* section) { section->Mutex.lock(); }

void CriticalSectionLeave(TCriticalSection* section) { section->Mutex.unlock(); }

void CriticalSectionDelete(TCriticalSection*) {}

void CriticalSectionFree(TCriticalSection*& section) {
    delete section;
    section = nullptr;
}

TEventHandle EventCreate() { return new TEventObject(); }

bool EventSet(TEventHandle event) {
    if (event == nullptr) return false;
    // Notify while holding the mutex: a waiter that sees the flag may close the
    // event at once, and must not find the setter still touching it.
    std::lock_guard<std::mutex> lock(event->Mutex);
    event->Signalled = true;
    event->Signal.notify_all();
    return true;
}

bool EventReset(TEventHandle event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> lock(event->Mutex);
    event->Signalled = false;
    return true;
}

WaitResult EventWait(TEventHandle event, uint32_t timeoutMs) {
    if (event == nullptr) return wrFailed;
    std::unique_lock<std::mutex> lock(event->Mutex);
    if (timeoutMs == INFINITE_WAIT) {
        event->Signal.wait(lock, [event] { return event->Signalled; });
        return wrSignalled;
    }
    // condition_variable::wait_for uses the steady clock.
    bool signalled = event->Signal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                            [event] { return event->Signalled; });
    return signalled ? wrSignalled : wrTimeout;
}

void EventClose(TEventHandle& event) {
    delete event;
    event = nullptr;
}

}  // namespace varnok4
