// The wait between attempts at a lock another program holds.
//
// The retry count and the wait time of a setting (n + 1 attempts, the wait
// time between them) fix how long a caller waits before it gives up: that time
// is kept. Within it the attempts come closer together: the first pause is far
// below the wait time and each one doubles, up to the wait time, so a lock is
// taken soon after it comes free instead of at the next whole wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace varnok4 {

class TLockWait {
public:
    using TClock = std::chrono::steady_clock;

    // The first pause; doubled after each attempt up to the wait time.
    static constexpr std::chrono::microseconds FirstPause{25};

    TLockWait(int32_t retries, int32_t waitMs) : Retries(retries), WaitMs(waitMs) {}

    // Called after an attempt failed: pauses before the next one and returns
    // true, or returns false when the time and the count are both spent
    // (without a wait time, the count alone).
    bool Next() {
        if (!Timed()) return ++Failures <= Retries;
        const TClock::time_point now = TClock::now();
        const TClock::time_point deadline = Deadline();
        if (Failures++ == 0) {
            Pause = std::min<std::chrono::microseconds>(FirstPause, std::chrono::milliseconds(WaitMs));
        }
        // Both bounds hold: the time, and at least the attempts the count
        // names (a program the machine kept waiting gives up no sooner).
        if (now >= deadline && Failures > Retries) return false;
        const TClock::duration left = now < deadline ? deadline - now : TClock::duration(Pause);
        std::this_thread::sleep_for(std::min<TClock::duration>(Pause, left));
        Pause = std::min<std::chrono::microseconds>(Pause * 2, std::chrono::milliseconds(WaitMs));
        return true;
    }

    // True when the setting gives a time to wait at all (a count alone is
    // attempts made at once).
    bool Timed() const { return WaitMs > 0 && Retries > 0; }

    // The moment the caller gives up, counted from the first failed attempt:
    // a wait in the OS for the lock to come free ends there.
    TClock::time_point Deadline() {
        if (!DeadlineSet) {
            DeadlineAt = TClock::now() + std::chrono::milliseconds(int64_t(Retries) * WaitMs);
            DeadlineSet = true;
        }
        return DeadlineAt;
    }

private:
    int32_t Retries;
    int32_t WaitMs;
    int32_t Failures = 0;
    bool DeadlineSet = false;
    TClock::time_point DeadlineAt{};
    std::chrono::microseconds Pause{};
};

}  // namespace varnok4
