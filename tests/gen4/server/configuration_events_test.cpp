// Scheduled events: when they are due and what a run records.
#include <cmath>
#include <limits>

#include "configuration_test_support.h"
#include "platform/datetime.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Date and time joined through the split form, right also before 1899-12-30.
double At(int year, int month, int day, int hour = 0, int minute = 0) {
    // Only the day number is taken from this split form. For a date before 1899-12-30 the
    // date-time is negative and its fraction counts away from zero, so adding a time to it would
    // land on another moment.
    const platform::TTimeStamp date = platform::DateTimeToTimeStamp(platform::EncodeDate(year, month, day));
    // Hours and minutes become milliseconds of the day: 8:30 is 510 minutes, or 30,600,000.
    return platform::TimeStampToDateTime({.Time = (hour * 60 + minute) * 60000, .Date = date.Date});
}

// Runs in 2026 between 08:00 and 20:00.
TConfigEvent Schedule(TEventRunKind kind, uint16_t interval = 1) {
    // Days, Months, DayOfMonth, Weekday and LastRun keep their defaults here, so weekly and
    // monthly tests have to fill in their own days, and the event counts as never run.
    TConfigEvent event;
    event.RunKind = kind;
    event.StartDate = At(2026, 1, 1);
    // The end carries 23:59, so a moment on the last day, such as 19:00 in the table below, still
    // lies before it.
    event.EndDate = At(2026, 12, 31, 23, 59);
    event.StartTime = platform::EncodeTime(8, 0, 0, 0);
    event.EndTime = platform::EncodeTime(20, 0, 0, 0);
    event.Interval = interval;
    return event;
}

// The event comes in by value, so the caller's copy keeps its LastRun. The table relies on this:
// weekly appears both with a last run and as never run.
TConfigEvent WithLastRun(TConfigEvent event, double lastRun) {
    event.LastRun = lastRun;
    return event;
}

TEST(ScheduledEvents, AreDueByTheirRunKindInsideTheirRangeAndWindow) {
    TConfigEvent weekly = Schedule(erWeekly);
    weekly.Days[1] = true;  // Monday
    TConfigEvent lastFriday = Schedule(erMonthly);
    // Day 36 stands for the last such weekday of the month: the table expects 2026-07-31 to be due
    // and Friday 2026-07-24 not. Weekday counts from 1 for Sunday, so 6 is Friday, while Days and
    // Months are indexed from 0.
    lastFriday.DayOfMonth = 36;
    lastFriday.Weekday = 6;
    lastFriday.Months[6] = true;  // July
    lastFriday.Months[7] = true;  // August
    TConfigEvent fifteenth = Schedule(erMonthly);
    fifteenth.DayOfMonth = 15;
    fifteenth.Months.fill(true);
    // Days 0 and 37 lie just outside the usable values. Both events are asked on 15 April, when
    // the event they were copied from is due, so the day number alone makes the difference.
    TConfigEvent never = fifteenth;
    never.DayOfMonth = 0;
    TConfigEvent beyond = fifteenth;
    beyond.DayOfMonth = 37;

    // Rows come in pairs around a limit. Hourly with interval 3 after a run at 9:00 is not due at
    // 11:59 but is at 12:00. Weekly needs both the weekday and the elapsed week: Monday 9 March
    // fails after a run on the 3rd, and Tuesday the 10th fails although eight days have passed.
    // Monthly goes by the calendar month, not by elapsed days: a run on 31 July leaves 28 August
    // due after 28 days.
    const struct Case {
        const char* what;
        TConfigEvent event;
        double now;
        bool due;
    } cases[] = {
        {"once, never run", Schedule(erOnce), At(2026, 3, 2, 9), true},
        {"once, already run", WithLastRun(Schedule(erOnce), At(2026, 3, 1, 9)), At(2026, 3, 2, 9), false},
        {"once, window ends inclusive", Schedule(erOnce), At(2026, 3, 2, 20), true},
        {"once, before the window", Schedule(erOnce), At(2026, 3, 2, 7, 59), false},
        {"once, after the window", Schedule(erOnce), At(2026, 3, 2, 20, 1), false},
        {"once, before the range", Schedule(erOnce), At(2025, 12, 31, 9), false},
        {"once, last day of the range", Schedule(erOnce), At(2026, 12, 31, 19), true},
        {"once, after the range", Schedule(erOnce), At(2027, 1, 1, 9), false},
        {"hourly, never run", Schedule(erHourly, 3), At(2026, 3, 2, 9), true},
        {"hourly, 2:59 since", WithLastRun(Schedule(erHourly, 3), At(2026, 3, 2, 9)), At(2026, 3, 2, 11, 59), false},
        {"hourly, 3 hours since", WithLastRun(Schedule(erHourly, 3), At(2026, 3, 2, 9)), At(2026, 3, 2, 12), true},
        {"daily, 23:59 since", WithLastRun(Schedule(erDaily), At(2026, 3, 1, 9)), At(2026, 3, 2, 8, 59), false},
        {"daily, a day since", WithLastRun(Schedule(erDaily), At(2026, 3, 1, 9)), At(2026, 3, 2, 9), true},
        {"daily every 2, a day since", WithLastRun(Schedule(erDaily, 2), At(2026, 3, 1, 9)), At(2026, 3, 2, 9),
         false},
        {"weekly, Monday a week on", WithLastRun(weekly, At(2026, 3, 2, 8)), At(2026, 3, 9, 8), true},
        {"weekly, Monday six days on", WithLastRun(weekly, At(2026, 3, 3, 8)), At(2026, 3, 9, 8), false},
        {"weekly, Tuesday", WithLastRun(weekly, At(2026, 3, 2, 8)), At(2026, 3, 10, 8), false},
        {"weekly, never run, Monday", weekly, At(2026, 3, 2, 8), true},
        {"monthly, last Friday of July", lastFriday, At(2026, 7, 31, 9), true},
        {"monthly, an earlier Friday", lastFriday, At(2026, 7, 24, 9), false},
        {"monthly, last Friday of June", lastFriday, At(2026, 6, 26, 9), false},
        {"monthly, ran this morning", WithLastRun(lastFriday, At(2026, 7, 31, 8)), At(2026, 7, 31, 15), false},
        {"monthly, ran last month", WithLastRun(lastFriday, At(2026, 7, 31, 8)), At(2026, 8, 28, 15), true},
        {"monthly, its day", fifteenth, At(2026, 4, 15, 9), true},
        {"monthly, another day", fifteenth, At(2026, 4, 16, 9), false},
        {"monthly, day 0", never, At(2026, 4, 15, 9), false},
        {"monthly, day 37", beyond, At(2026, 4, 15, 9), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsScheduledEventDue(c.event, c.now), c.due) << c.what;
}

TEST(ScheduledEvents, DatesThatAreNoCalendarDatesAreNeverDue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The list mixes values that are no numbers of days with finite ones far outside the calendar;
    // -1e7 days is more than 27,000 years before 1899. Plain arithmetic would accept several of
    // them: a last run at -1e7 looks like far more than an hour ago.
    for (double bad : {nan, inf, -inf, 1e300, -1e7}) {
        TConfigEvent e = Schedule(erHourly);
        e.LastRun = bad;
        EXPECT_FALSE(IsScheduledEventDue(e, At(2026, 3, 2, 9))) << bad;
        // A fresh event replaces the one with the bad last run, so the bad end time is tested by
        // itself. The same event with a sound end time is due at this moment, as the table above
        // shows.
        e = Schedule(erOnce);
        e.EndTime = bad;
        EXPECT_FALSE(IsScheduledEventDue(e, At(2026, 3, 2, 9))) << bad;
        EXPECT_FALSE(IsScheduledEventDue(Schedule(erOnce), bad)) << bad;
    }
}

TEST(ScheduledEvents, ARunRemembersTheStartOfItsWindow) {
    TConfigEvent daily = Schedule(erDaily);
    // The window now opens at 22:00 while its end stays at 20:00, so it spans midnight. A run at
    // 1:30 on 2 March therefore belongs to the window opened on 1 March, and one at 23:00 to that
    // of the same day.
    daily.StartTime = platform::EncodeTime(22, 0, 0, 0);
    EXPECT_DOUBLE_EQ(ScheduledRunTime(daily, At(2026, 3, 2, 1, 30)), At(2026, 3, 1, 22));
    EXPECT_DOUBLE_EQ(ScheduledRunTime(daily, At(2026, 3, 2, 23)), At(2026, 3, 2, 22));
    // An hourly run keeps its own moment, because the next one is measured from it and not from
    // the opening of the window.
    EXPECT_DOUBLE_EQ(ScheduledRunTime(Schedule(erHourly), At(2026, 3, 2, 1, 30)), At(2026, 3, 2, 1, 30));
    // Before 1899-12-30 the date and the time still combine as the calendar means.
    EXPECT_DOUBLE_EQ(ScheduledRunTime(daily, At(1899, 12, 29, 23)), At(1899, 12, 29, 22));
}

using ConfigurationEvents = ConfigurationFixture;

TEST_F(ConfigurationEvents, ACompletedRunBecomesLastRunAndIsSaved) {
    auto c = Open();
    TConfigEvent daily = Schedule(erDaily);
    daily.Description = "backup";
    daily.LastRun = 12345;  // not taken from the caller
    ASSERT_TRUE(c->AddEvent("Backup", daily));
    TConfigEvent read;
    ASSERT_TRUE(c->GetEvent("BACKUP", read));
    EXPECT_EQ(read.LastRun, 0);
    EXPECT_EQ(read.Description, "backup");

    // The mark is set at 9:15, but the window opens at 8:00, and that is the time which must turn
    // up as LastRun once the run is completed.
    ASSERT_TRUE(c->SetEventRunning("backup", true, At(2026, 3, 2, 9, 15)));
    ASSERT_TRUE(c->GetEvent("Backup", read));
    EXPECT_TRUE(read.Running);
    EXPECT_EQ(read.PendingRun, 0) << "the pending run time is not read out";

    // The schedule is changed while the run is still marked. The replacement must take over the
    // new kind and interval without losing the pending run time, or the completion below would
    // have nothing to record.
    TConfigEvent changed = Schedule(erWeekly, 4);
    ASSERT_TRUE(c->ModifyEvent("Backup", changed));
    ASSERT_TRUE(c->SetEventCompleted("Backup"));
    ASSERT_TRUE(c->SetEventRunning("Backup", false));
    ASSERT_TRUE(c->GetEvent("Backup", read));
    EXPECT_FALSE(read.Running);
    EXPECT_EQ(read.RunKind, erWeekly);
    EXPECT_EQ(read.Interval, 4);
    EXPECT_DOUBLE_EQ(read.LastRun, At(2026, 3, 2, 8));

    // A second configuration reads the same file, so these values come from disk and show that
    // completing a run saved it.
    auto reread = Open();
    ASSERT_TRUE(reread->GetEvent("backup", read));
    EXPECT_DOUBLE_EQ(read.LastRun, At(2026, 3, 2, 8));
    EXPECT_FALSE(read.Running);

    // Marking a run does not save by itself.
    const std::string saved = Folder.Get("server.scf");
    // The mark lives in memory, so Modified stays false. Deleting the event afterwards works
    // despite the mark and does write the file, which is why its content differs from the copy
    // taken above.
    ASSERT_TRUE(reread->SetEventRunning("Backup", true));
    EXPECT_FALSE(reread->Modified());
    ASSERT_TRUE(reread->DeleteEvent("Backup"));
    std::vector<std::string> names;
    reread->GetEventNames(names);
    EXPECT_TRUE(names.empty());
    EXPECT_NE(Folder.Get("server.scf"), saved);
}

}  // namespace
}  // namespace varnok4_test
