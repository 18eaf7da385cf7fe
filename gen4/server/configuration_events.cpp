// Scheduled events of the configuration: the list, the run bookkeeping and the
// rule that says when an event is due.
#include <cmath>

#include "gen4/server/configuration.h"
#include "gen4/support/dates.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// The split form of a date-time inside the calendar's years; false for a value
// that is no calendar date (not finite, or outside years 1 to 9999).
bool SplitDateTime(double value, platform::TTimeStamp& stamp) {
    // The finite test comes first so that a NaN or infinity never reaches the conversion, whose
    // own failures are reported by exception.
    if (!std::isfinite(value)) return false;
    try {
        stamp = platform::DateTimeToTimeStamp(value);
    } catch (const platform::EConvertError&) {
        return false;
    }
    return stamp.Date >= platform::MinDayNumber && stamp.Date <= platform::MaxDayNumber;
}

// The schedule fields of `from`; the run bookkeeping of `to` stays.
void CopySchedule(const TConfigEvent& from, TConfigEvent& to) {
    // The text is cut here because both AddEvent and ModifyEvent store through this function.
    // LastRun, PendingRun and Running are left out, so a caller's values for them are ignored.
    to.Description = from.Description.substr(0, MaxConfigTextLength);
    to.RunKind = from.RunKind;
    to.StartDate = from.StartDate;
    to.EndDate = from.EndDate;
    to.StartTime = from.StartTime;
    to.EndTime = from.EndTime;
    to.Interval = from.Interval;
    to.Days = from.Days;
    to.DayOfMonth = from.DayOfMonth;
    to.Weekday = from.Weekday;
    to.Months = from.Months;
}

// DayOfMonth has two meanings: 1 to 31 is a plain day, and another value is handed on as an
// occurrence of Weekday in the month. A plain 31 matches no day in a 30-day month, so the event
// skips that month.
bool MonthlyDayHolds(const TConfigEvent& event, double now, int dayOfMonth) {
    if (event.DayOfMonth >= 1 && event.DayOfMonth <= 31) return dayOfMonth == event.DayOfMonth;
    return MonthHasWeekdayOccurrence(event.DayOfMonth, event.Weekday, now);
}

}  // namespace

// Each date field has to split, even one the run kind does not use; otherwise the event is not
// due.
bool IsScheduledEventDue(const TConfigEvent& event, double now) {
    platform::TTimeStamp n, startDate, endDate, startTime, endTime, lastRun;
    if (!SplitDateTime(now, n) || !SplitDateTime(event.StartDate, startDate) ||
        !SplitDateTime(event.EndDate, endDate) || !SplitDateTime(event.StartTime, startTime) ||
        !SplitDateTime(event.EndTime, endTime) || !SplitDateTime(event.LastRun, lastRun))
        return false;
    // Whole days are compared and both ends count, so a time of day inside StartDate or EndDate
    // has no effect.
    const bool inRange = startDate.Date <= n.Date && n.Date <= endDate.Date;
    const bool inWindow = startTime.Time <= n.Time && n.Time <= endTime.Time;
    if (!inRange || !inWindow) return false;
    const TDateTimeSpan sinceLastRun{.Start = event.LastRun, .Finish = now};
    switch (event.RunKind) {
    case erOnce:
        // A LastRun of 0 marks an event that has not completed a run.
        return event.LastRun == 0;
    case erHourly:
        return DateTimeDiffHours(sinceLastRun) >= event.Interval;
    case erDaily:
        return DateTimeDiffDays(sinceLastRun) >= event.Interval;
    case erWeekly:
        // DayOfWeek counts from 1 and Days from 0, hence the subtraction.
        return DateTimeDiffWeeks(sinceLastRun) >= event.Interval && event.Days[platform::DayOfWeek(now) - 1];
    case erMonthly: {
        int year = 0, month = 0, day = 0;
        platform::DecodeDate(now, year, month, day);
        if (!event.Months[month - 1] || !MonthlyDayHolds(event, now, day)) return false;
        // Its rule names days, not counts: a run today (LastRun holds the start
        // of the window it ran in) keeps it from running again until tomorrow.
        return event.LastRun == 0 || lastRun.Date != n.Date;
    }
    }
    // Reached for a RunKind outside the listed ones, which a file can bring in because the decoder
    // casts the stored byte unchecked. Such an event is not due.
    return false;
}

// Gives the moment a run is booked under. With StartTime 08:00, a daily run started at 09:40 is
// booked at 08:00, so the next day's 08:00 is a full 24 hours later and late starts do not add up.
// Hourly events keep the actual time, as their interval counts from the real start.
double ScheduledRunTime(const TConfigEvent& event, double now) {
    platform::TTimeStamp n, startTime;
    if (event.RunKind == erHourly || !SplitDateTime(now, n) || !SplitDateTime(event.StartTime, startTime))
        return now;
    platform::TTimeStamp run{.Time = startTime.Time, .Date = n.Date};
    // Before today's start time the run belongs to yesterday's: with StartTime 22:00, 01:30 on the
    // 5th gives 22:00 on the 4th.
    if (n.Time < startTime.Time) --run.Date;
    return platform::TimeStampToDateTime(run);
}

bool TConfiguration::AddEvent(const std::string& name, const TConfigEvent& event) {
    CriticalSectionGuard guard(Lock);
    TConfigEvent added;
    CopySchedule(event, added);
    // A name already present is refused and its event stays as it was. Names are cut before the
    // lookup, so two that differ only past MaxConfigTextLength are the same event.
    if (!Data.Events.emplace(name.substr(0, MaxConfigTextLength), std::move(added)).second) return false;
    Changed();
    return true;
}

bool TConfiguration::ModifyEvent(const std::string& name, const TConfigEvent& event) {
    CriticalSectionGuard guard(Lock);
    auto found = Data.Events.find(name.substr(0, MaxConfigTextLength));
    if (found == Data.Events.end()) return false;
    // LastRun survives the edit, so an erOnce event that has already run does not become due
    // again.
    CopySchedule(event, found->second);
    Changed();
    return true;
}

bool TConfiguration::DeleteEvent(const std::string& name) {
    CriticalSectionGuard guard(Lock);
    if (Data.Events.erase(name.substr(0, MaxConfigTextLength)) == 0) return false;
    Changed();
    return true;
}

bool TConfiguration::GetEvent(const std::string& name, TConfigEvent& event) {
    CriticalSectionGuard guard(Lock);
    auto found = Data.Events.find(name.substr(0, MaxConfigTextLength));
    if (found == Data.Events.end()) return false;
    event = found->second;
    // Cleared in the caller's copy only; the stored event still needs it for SetEventCompleted.
    event.PendingRun = 0;
    return true;
}

void TConfiguration::GetEventNames(std::vector<std::string>& list) {
    CriticalSectionGuard guard(Lock);
    // Names are appended; what the list already holds stays.
    for (const auto& entry : Data.Events) list.push_back(entry.first);
}

bool TConfiguration::SetEventRunning(const std::string& name, bool running, double now) {
    CriticalSectionGuard guard(Lock);
    auto found = Data.Events.find(name.substr(0, MaxConfigTextLength));
    if (found == Data.Events.end()) return false;
    found->second.Running = running;
    // Fixed at the start of the run, so its length does not shift the booked time. Stopping leaves
    // the value in place for SetEventCompleted.
    if (running) found->second.PendingRun = ScheduledRunTime(found->second, now);
    return true;
}

bool TConfiguration::SetEventRunning(const std::string& name, bool running) {
    return SetEventRunning(name, running, platform::Now());
}

bool TConfiguration::SetEventCompleted(const std::string& name) {
    CriticalSectionGuard guard(Lock);
    auto found = Data.Events.find(name.substr(0, MaxConfigTextLength));
    if (found == Data.Events.end()) return false;
    // Relies on an earlier SetEventRunning with true, which sets PendingRun. Running is not
    // touched here.
    found->second.LastRun = found->second.PendingRun;
    Changed();
    return true;
}

}  // namespace varnok4
