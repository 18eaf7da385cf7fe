#include "platform/local_clock.h"

#include <cstdio>
#include <ctime>

#include "platform/exceptions.h"

namespace platform {

namespace {

[[noreturn]] void RaiseInvalidSystemDate(int64_t seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "Invalid system date: %.17g", static_cast<double>(seconds));
    throw EConvertError(text);
}

// The local day and milliseconds since midnight of a second; `leap` tells a
// leap second, whose milliseconds are all held at the last one of its minute.
void ConvertSecond(int64_t seconds, int32_t& day, int32_t& startMs, bool& leap) {
    const time_t instant = static_cast<time_t>(seconds);
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr ||
        !TryEncodeDayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, day))
        RaiseInvalidSystemDate(seconds);
    leap = local.tm_sec >= SecsPerMin;
    const int second = leap ? SecsPerMin - 1 : local.tm_sec;
    startMs = ((local.tm_hour * MinsPerHour + local.tm_min) * SecsPerMin + second) * MSecsPerSec;
}

TDateTime JoinMilliseconds(int32_t day, int32_t startMs, bool leap, int32_t nanoseconds) {
    const int32_t msec = leap ? MSecsPerSec - 1 : nanoseconds / 1000000;
    return TimeStampToDateTime(TTimeStamp{startMs + msec, day});
}

}  // namespace

TDateTime LocalDateTimeOf(int64_t seconds, int32_t nanoseconds) {
    int32_t day = 0, startMs = 0;
    bool leap = false;
    ConvertSecond(seconds, day, startMs, leap);
    return JoinMilliseconds(day, startMs, leap, nanoseconds);
}

TLocalClock::Zone TLocalClock::CurrentZone() {
    // A zone change (tzset) replaces these together with the rules that
    // localtime_r follows: while they stay as they were, a second converts
    // as it did.
    return Zone{tzname[0], tzname[1], timezone, daylight};
}

TDateTime TLocalClock::At(int64_t seconds, int32_t nanoseconds) {
    if (!Kept || seconds != Second || !(CurrentZone() == KeptZone)) {
        Kept = false;
        const Zone before = CurrentZone();
        ConvertSecond(seconds, Day, StartMs, Leap);
        // Kept only when the zone stayed put across the conversion (the
        // process's first one reads it; a change may come from another
        // thread), and only once converted: a second that fails converts,
        // and fails, again.
        KeptZone = CurrentZone();
        Second = seconds;
        Kept = before == KeptZone;
    }
    return JoinMilliseconds(Day, StartMs, Leap, nanoseconds);
}

}  // namespace platform
