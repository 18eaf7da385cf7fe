// Local time of the system clock's instants, converted once per second.
//
// Converting an instant to local time takes the C library's time-zone lock and
// walks the zone's rules, and `Now` is asked for every record saved: many
// times a second. A `TLocalClock` converts each second once and answers the
// instants inside it from what it kept, exactly as a fresh conversion would:
// it keeps only the second it converted last, so a summer-time change or a
// new day (which fall on whole seconds) meets a conversion of its own, and it
// converts again when the process changes its time zone (tzset) meanwhile.
#pragma once

#include <cstdint>

#include "platform/datetime.h"

namespace platform {

// The local date-time of an instant of the system clock (seconds and
// nanoseconds since 1970-01-01 UTC), converted afresh through the process's
// time zone. A leap second is held at the last millisecond of its minute.
// EConvertError when the local date lies outside years 1..9999.
TDateTime LocalDateTimeOf(int64_t seconds, int32_t nanoseconds);

// Answers as LocalDateTimeOf, converting each second once. `Now` keeps one
// per thread; a clock is not shared between threads.
class TLocalClock {
public:
    TDateTime At(int64_t seconds, int32_t nanoseconds);

private:
    // The time zone a conversion used, as the last zone change left it.
    struct Zone {
        const char* Standard = nullptr;  // the zone's names
        const char* Summer = nullptr;
        long Offset = 0;                 // seconds west of UTC, standard time
        int HasSummer = 0;
        bool operator==(const Zone&) const = default;
    };
    static Zone CurrentZone();

    bool Kept = false;    // a second is kept
    int64_t Second = 0;   // the second kept
    Zone KeptZone;        // the zone it was converted in
    int32_t Day = 0;      // its local day number
    int32_t StartMs = 0;  // milliseconds since local midnight at its start
    bool Leap = false;    // a leap second: every instant is held at StartMs + 999
};

}  // namespace platform
