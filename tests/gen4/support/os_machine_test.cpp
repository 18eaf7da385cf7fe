/*
 * Checks what the engine learns from the machine: error codes, folders, names, ids, version,
 * ticks, time and GUIDs. Most expected values are worked out independently from the matching POSIX
 * or standard library call, or come from small tables. Some tests change state of the whole
 * process, namely the current directory and TMPDIR, and put it back before they end, since later
 * tests share it. The last error, by contrast, is kept per thread.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gen4/support/os.h"
#include "gen4/support/os_test_support.h"

using namespace varnok4;

TEST(OsErrors, EachErrnoMapsToItsEngineCode) {
    struct {
        int osError, code;
    } cases[] = {
        {ENOENT, 11010}, {ENOTDIR, 11010}, {EMFILE, 11012}, {ENFILE, 11012},
        {EACCES, 11013}, {EPERM, 11013},   {EROFS, 11013},  {EBUSY, 11013},
        {EEXIST, 11013}, {EWOULDBLOCK, 11013}, {EBADF, 11014}, {ENOMEM, 11016},
        {ENODEV, 11023}, {ENXIO, 11023},   {EXDEV, 11025},  {EINVAL, 11047},
        {EISDIR, 11047}, {ENOSPC, 11047},  {0, 11047},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapOsErrorNumber(c.osError), c.code) << c.osError;
        SetLastOsError(c.osError);
        EXPECT_EQ(MapOsError(), c.code) << c.osError;
        // Mapping only reads the error; it must not clear it or replace it with the engine's code.
        EXPECT_EQ(LastOsError(), c.osError);
    }
}

TEST(OsErrors, EachThreadKeepsItsOwnLastError) {
    SetLastOsError(0);
    std::thread other([] {
        EXPECT_FALSE(DiskFileExists("\\no\\such\\folder\\file"));
        EXPECT_EQ(LastOsError(), ENOENT);
    });
    other.join();
    EXPECT_EQ(LastOsError(), 0);
    SetLastOsError(EEXIST);
    // A new thread starts at 0 even though this one has just stored EEXIST.
    std::thread third([] { EXPECT_EQ(LastOsError(), 0); });
    third.join();
    EXPECT_EQ(MapOsError(), VARNOK_OSEACCES);
}

TEST(MachineFacts, CurrentDirectoryUsesBackslashesAndIsCutAt255) {
    std::string before = std::filesystem::current_path().string();
    EXPECT_EQ(CurrentDirectory(), EnginePathFromOsPath(before));

    varnok4::testing::TempFolder dir;
    std::string deep = dir.OsPath;
    while (deep.size() <= 300) deep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(deep);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    std::string text = CurrentDirectory();
    // The old directory is restored before the result is checked, and before the temporary folder
    // is removed.
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(text, EnginePathFromOsPath(deep).substr(0, 255));
}

TEST(MachineFacts, TempDirectoryEndsInBackslash) {
    const char* saved = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    std::string savedValue = saved ? saved : "";
    struct {
        const char* tmpdir;  // nullptr: not set
        std::string expected;
    } cases[] = {
        {nullptr, "\\tmp\\"},
        {"", "\\tmp\\"},
        {"/var/tmp", "\\var\\tmp\\"},
        {"/var/tmp/", "\\var\\tmp\\"},
    };
    for (const auto& c : cases) {
        if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1); else unsetenv("TMPDIR");
        EXPECT_EQ(TempDirectory(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
    setenv("TMPDIR", ("/" + std::string(300, 't')).c_str(), 1);
    // The path has 301 characters and is cut to 255, the leading backslash and 254 letters, so in
    // this case no backslash ends it.
    EXPECT_EQ(TempDirectory(), "\\" + std::string(254, 't'));
    if (saved) setenv("TMPDIR", savedValue.c_str(), 1); else unsetenv("TMPDIR");
}

TEST(MachineFacts, ComputerNameIsTheShortHostNameAtMost15Chars) {
    // The array is zeroed and its last byte isn't offered to gethostname, so the text is
    // terminated even if the name fills the rest.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // Cut at the first dot, then to 15 characters: "alpha.local" gives "alpha". Without a dot the
    // whole name goes on to the second cut.
    std::string expected = std::string(host).substr(0, std::string(host).find('.')).substr(0, 15);
    EXPECT_EQ(LocalComputerName(), expected);
    EXPECT_LE(LocalComputerName().size(), 15u);
}

TEST(MachineFacts, ProcessAndThreadIds) {
    EXPECT_EQ(CurrentProcessId(), uint32_t(getpid()));
    EXPECT_EQ(CurrentThreadId(), CurrentProcessId());  // this is the main thread
    uint32_t other = 0;
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, CurrentThreadId());
}

TEST(MachineFacts, AForkedChildKnowsItsOwnProcessId) {
    const uint32_t parent = CurrentProcessId();  // kept by the parent from here on
    EXPECT_EQ(varnok4::testing::InChildProcess([&] {
                  // An id remembered before the fork would be the parent's, so the child compares
                  // with a fresh getpid.
                  const uint32_t child = CurrentProcessId();
                  return child == uint32_t(getpid()) && child != parent ? 0 : 1;
              }),
              0);
    EXPECT_EQ(CurrentProcessId(), parent);
}

TEST(MachineFacts, VersionIsMajorDotMinorWithFourDecimals) {
    // Values are scaled by 10000: "6.18.44-fc" is read as 6.18 and gives 61800. Further decimals
    // are rounded, so "2.123456" becomes 2.1235 and 21235. Text without a leading number gives 0.
    struct {
        const char* release;
        TCurrency value;
    } cases[] = {
        {"4.0", 40000},          {"5.1", 51000},      {"6.1.0-18-amd64", 61000},
        {"6.18.44-fc", 61800},   {"5.10.0", 51000},   // the minor is read as decimals
        {"3.2", 32000},          {"7", 70000},        {"2.123456", 21235},
        {"", 0},                 {"linux", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(OsVersionFromRelease(c.release), c.value) << c.release;
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(OsVersionNumber(), OsVersionFromRelease(names.release));
    EXPECT_GT(OsVersionNumber(), 0);
    EXPECT_NE(OsPlatformId(), OsPlatformSingleByteFamily);
}

TEST(MachineFacts, TicksAdvanceAndElapsedSurvivesTheWrap) {
    // The start lies 296 ticks before the counter wraps to 0, and 200 more follow: 496. Unsigned
    // subtraction gives this without a special case.
    EXPECT_EQ(TicksElapsed(0xFFFFFFFFu - 295, 200), 496u);
    EXPECT_EQ(TicksElapsed(1000, 1500), 500u);
    uint32_t start = TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    uint32_t elapsed = TicksElapsed(start, TickCount());
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(MachineFacts, UtcNowCountsDaysSince18991230) {
    using namespace std::chrono;
    // 25569 is the number of days from 1899-12-30 to 1970-01-01, where the system clock starts.
    // The tolerance below is two seconds, expressed in days.
    double expected = duration<double>(system_clock::now().time_since_epoch()).count() / 86400.0 + 25569.0;
    EXPECT_NEAR(UtcNow(), expected, 2.0 / 86400);
}

TEST(MachineFacts, GuidTextsAreRandomVersion4InRegistryForm) {
    std::string a = NewGuidText();
    std::string b = NewGuidText();
    EXPECT_NE(a, b);
    for (const std::string& g : {a, b}) {
        ASSERT_EQ(g.size(), 38u) << g;
        EXPECT_EQ(g.front(), '{');
        EXPECT_EQ(g.back(), '}');
        for (size_t i = 1; i < 37; ++i) {
            // With the brace at index 0, groups of 8, 4, 4, 4 and 12 digits put the hyphens here;
            // hex letters must be upper case.
            if (i == 9 || i == 14 || i == 19 || i == 24)
                EXPECT_EQ(g[i], '-') << g;
            else
                EXPECT_TRUE(std::isdigit(g[i]) || (g[i] >= 'A' && g[i] <= 'F')) << g;
        }
        EXPECT_EQ(g[15], '4') << g;
        // The first digit of the fourth group carries the variant: its top two bits are 10, which
        // leaves 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(g[20]), std::string::npos) << g;
    }
}
