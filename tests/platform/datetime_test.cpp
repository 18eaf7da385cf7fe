#include "platform/datetime.h"
#include "platform/local_clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"

using namespace platform;

TEST(DayNumber, KnownDates) {
    struct Case {
        int Year, Month, Day;
        int32_t Expected;
    };
    const Case cases[] = {
        {1, 1, 1, 1},
        {1, 12, 31, 365},
        {1899, 12, 30, 693594},
        {1900, 3, 1, 693655},
        {2000, 2, 29, 730179},
        {9999, 12, 31, 3652059},
    };
    for (const Case& c : cases) {
        int32_t day = 0;
        ASSERT_TRUE(TryEncodeDayNumber(c.Year, c.Month, c.Day, day)) << c.Year << "-" << c.Month;
        EXPECT_EQ(day, c.Expected) << c.Year << "-" << c.Month << "-" << c.Day;
    }
}

TEST(DayNumber, RejectsDatesThatDoNotExist) {
    const int cases[][3] = {{1900, 2, 29}, {2007, 2, 30}, {2007, 4, 31}, {2007, 13, 1},
                            {2007, 0, 1},  {2007, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
    for (const auto& c : cases) {
        int32_t day = 0;
        EXPECT_FALSE(TryEncodeDayNumber(c[0], c[1], c[2], day)) << c[0] << "-" << c[1] << "-" << c[2];
    }
    EXPECT_THROW(EncodeDate(2007, 2, 30), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
}

// Every day of the calendar decodes to a date that encodes back to it, and
// consecutive days are consecutive dates.
TEST(DayNumber, EveryDayRoundTrips) {
    int prevYear = 0, prevMonth = 12, prevDay = 31;
    for (int32_t n = MinDayNumber; n <= MaxDayNumber; ++n) {
        int y = 0, m = 0, d = 0;
        ASSERT_TRUE(TryDecodeDayNumber(n, y, m, d)) << n;
        int32_t back = 0;
        ASSERT_TRUE(TryEncodeDayNumber(y, m, d, back)) << n;
        ASSERT_EQ(back, n);
        const bool next = (y == prevYear && m == prevMonth && d == prevDay + 1) ||
                          (y == prevYear && m == prevMonth + 1 && d == 1) || (y == prevYear + 1 && m == 1 && d == 1);
        ASSERT_TRUE(next) << n;
        prevYear = y, prevMonth = m, prevDay = d;
    }
    int y, m, d;
    EXPECT_FALSE(TryDecodeDayNumber(0, y, m, d));
    EXPECT_FALSE(TryDecodeDayNumber(MaxDayNumber + 1, y, m, d));
}

TEST(DateTime, EncodeDecodeAroundDayZero) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);

    // Before day 0 the fraction still counts forward from midnight.
    int y, mo, d, h, mi, s, ms;
    DecodeDate(-1.25, y, mo, d);
    DecodeTime(-1.25, h, mi, s, ms);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 18991229);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(DayOfWeek(0), 7);          // 1899-12-30 was a Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2010, 1, 1)), 6);  // Friday
}

TEST(TimeStamp, SplitAndJoinKeepTheCalendarMeaning) {
    const TTimeStamp early = DateTimeToTimeStamp(-1.25);
    EXPECT_EQ(early.Date, DateDelta - 1);
    EXPECT_EQ(early.Time, 6 * 3600000);
    EXPECT_EQ(TimeStampToDateTime(early), -1.25);
    EXPECT_EQ(TimeStampToDateTime({6 * 3600000, DateDelta + 1}), 1.25);

    // A time that rounds to 24:00 moves to the next day, on both sides of day 0.
    EXPECT_EQ(DateTimeToTimeStamp(0.9999999999).Date, DateDelta + 1);
    EXPECT_EQ(DateTimeToTimeStamp(0.9999999999).Time, 0);
    EXPECT_EQ(DateTimeToTimeStamp(-1.9999999999).Date, DateDelta);
    EXPECT_EQ(DateTimeToTimeStamp(-1.9999999999).Time, 0);

    const TTimeStamp stamp{45296789, 733105};
    EXPECT_EQ(TimeStampToMSecs(stamp), 733105.0 * MSecsPerDay + 45296789);
    const TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(stamp));
    EXPECT_EQ(back.Date, stamp.Date);
    EXPECT_EQ(back.Time, stamp.Time);
}

TEST(TimeStamp, RejectsValuesThatHoldNoDateTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(DateTimeToTimeStamp(nan), EConvertError);
    EXPECT_THROW(DateTimeToTimeStamp(1e300), EConvertError);
    EXPECT_THROW(MSecsToTimeStamp(-1), EConvertError);
    EXPECT_THROW(MSecsToTimeStamp(nan), EConvertError);
    EXPECT_THROW(TimeStampToDateTime({MSecsPerDay, DateDelta}), EConvertError);
    int y, m, d;
    EXPECT_THROW(DecodeDate(EncodeDate(9999, 12, 31) + 1, y, m, d), EConvertError);
}

TEST(Clock, NowDateAndTimeAgree) {
    const TDateTime now = Now();
    const TDateTime today = Date();
    EXPECT_EQ(today, std::trunc(today));
    EXPECT_GE(now, today - 1);  // allows for midnight passing between the calls
    EXPECT_LE(now, today + 1);
    const TDateTime time = Time();
    EXPECT_GE(time, 0);
    EXPECT_LT(time, 1);
    int y, m, d;
    DecodeDate(now, y, m, d);
    EXPECT_GE(y, 2024);
}

namespace {

// Sets the process's time zone (TZ, then tzset) for a scope and puts back the
// one before.
class ZoneScope {
public:
    ZoneScope() {
        if (const char* zone = std::getenv("TZ")) Saved = zone;
    }
    ~ZoneScope() {
        if (Saved) {
            setenv("TZ", Saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

    static void Use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> Saved;
};

}  // namespace

// A clock that keeps its last second answers every instant as a conversion of
// its own would: across second and local day boundaries, summer-time changes
// (whole and half hours), zones off by quarter hours, leap seconds, and zone
// changes within a second it keeps.
TEST(Clock, KeptSecondAnswersAsConvertingAfresh) {
    ZoneScope scope;
    // Summer-time rules given in TZ itself: no zone files needed.
    std::vector<std::string> zones = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0",
                                      "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "NPT-5:45"};
    TLocalClock kept;
    constexpr int64_t Start2026 = 1767225600;  // 2026-01-01 00:00:00 UTC
    for (const std::string& zone : zones) {
        SCOPED_TRACE(zone);
        // The clock keeps a second of the zone before; the new zone answers it.
        EXPECT_NO_THROW(kept.At(Start2026, 0));
        ZoneScope::Use(zone.c_str());
        EXPECT_EQ(kept.At(Start2026, 400000000), LocalDateTimeOf(Start2026, 400000000));
        // Every quarter hour of the year, each side of its first second.
        for (int64_t second = Start2026; second < Start2026 + 366 * 86400; second += 900) {
            for (const auto& [s, ns] : {std::pair<int64_t, int32_t>{second - 1, 999999999},
                                        {second, 0}, {second, 499999999}, {second, 999999999}}) {
                ASSERT_EQ(kept.At(s, ns), LocalDateTimeOf(s, ns)) << s << "." << ns;
            }
        }
        // Back in time, and seconds met again after others.
        for (const int64_t s : {Start2026 + 5, Start2026 + 4, Start2026 + 5, Start2026 - 86400}) {
            ASSERT_EQ(kept.At(s, 123456789), LocalDateTimeOf(s, 123456789)) << s;
        }
    }

    // Zone files with leap seconds count them in the clock's seconds: the one
    // at the end of 2016 is held at its minute's last millisecond.
    if (std::filesystem::exists("/usr/share/zoneinfo/right/UTC")) {
        ZoneScope::Use("right/UTC");
        bool metLeap = false;
        for (int64_t s = 1483228800 + 20; s < 1483228800 + 35; ++s) {
            for (const int32_t ns : {0, 1, 500000000, 999999999}) {
                ASSERT_EQ(kept.At(s, ns), LocalDateTimeOf(s, ns)) << s << "." << ns;
            }
            metLeap = metLeap || LocalDateTimeOf(s, 0) == LocalDateTimeOf(s, 999999999);
        }
        EXPECT_TRUE(metLeap);
    }

    // Now's own clock follows a zone change within the second it keeps.
    for (const char* zone : {"JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
        Now();
        ZoneScope::Use(zone);
        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        const TDateTime now = Now();
        clock_gettime(CLOCK_REALTIME, &after);
        EXPECT_GE(now, LocalDateTimeOf(before.tv_sec, int32_t(before.tv_nsec))) << zone;
        EXPECT_LE(now, LocalDateTimeOf(after.tv_sec, int32_t(after.tv_nsec))) << zone;
    }
}
