// The unit images and the header the server's readers of one file share.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/files/shared_units.h"

using namespace varnok4;
using varnok4_test::TempFolder;

namespace {

constexpr int32_t Unit = 16;
using TImage = std::array<uint8_t, Unit>;

TImage ImageOf(uint8_t fill) {
    TImage image;
    image.fill(fill);
    return image;
}

// The image kept for `number` under `stamp`, or -1 when none is handed out.
int Found(TSharedUnits& units, int32_t number, uint64_t stamp) {
    TImage into{};
    return units.Copy(number, stamp, into.data()) ? into[0] : -1;
}

}  // namespace

TEST(SharedUnits, AnImageServesOnlyTheStampItWasReadUnder) {
    TSharedUnits units(Unit, 64);
    units.Keep(7, 100, ImageOf(1).data());
    EXPECT_EQ(Found(units, 7, 100), 1);
    EXPECT_EQ(Found(units, 8, 100), -1);

    // Another stamp: the file changed since, and nothing kept before counts,
    // even when a reader shows the old stamp again (counters that came round).
    EXPECT_EQ(Found(units, 7, 101), -1);
    EXPECT_EQ(Found(units, 7, 100), -1);
    units.Keep(7, 100, ImageOf(2).data());
    EXPECT_EQ(Found(units, 7, 100), 2);
}

TEST(SharedUnits, EveryWayOfForgettingDropsTheImagesAndTheHeader) {
    const std::pair<const char*, std::function<void(TSharedUnits&)>> forgets[] = {
        {"this file", [](TSharedUnits& units) { units.ForgetAll(); }},
        {"every file", [](TSharedUnits&) { TSharedUnits::ForgetEverywhere(); }},
    };
    for (const auto& [what, forget] : forgets) {
        SCOPED_TRACE(what);
        TSharedUnits units(Unit, 64);
        units.JoinReaders();
        std::array<uint8_t, TSharedUnits::HeaderBytes> header{};
        header[0] = 9;
        units.KeepHeader(header.data());
        units.Keep(3, 5, ImageOf(4).data());
        forget(units);
        EXPECT_EQ(Found(units, 3, 5), -1);
        EXPECT_FALSE(units.CopyHeader(header.data()));
        units.LeaveReaders();
    }
}

TEST(SharedUnits, TheSlotsHoldNoMoreThanTheBudget) {
    TSharedUnits units(Unit, 32);
    ASSERT_EQ(units.Capacity(), 32);
    for (int32_t number = 1; number <= 200; ++number) units.Keep(number, 1, ImageOf(uint8_t(number)).data());
    int held = 0;
    for (int32_t number = 1; number <= 200; ++number) {
        const int found = Found(units, number, 1);
        if (found < 0) continue;
        EXPECT_EQ(found, number) << "unit " << number << " handed another unit's image";
        ++held;
    }
    EXPECT_GT(held, 0);
    EXPECT_LE(held, units.Capacity());
}

TEST(SharedUnits, TheHeaderIsSharedOnlyWhileSomeReaderHeldOnSinceItWasRead) {
    TSharedUnits units(Unit, 8);
    std::array<uint8_t, TSharedUnits::HeaderBytes> header{}, copy{};
    header[0] = 42;

    // Nobody joined: a header read then proves nothing about later.
    units.KeepHeader(header.data());
    EXPECT_FALSE(units.CopyHeader(copy.data()));

    units.JoinReaders();  // the first reader reads and keeps it
    units.KeepHeader(header.data());
    units.JoinReaders();  // the second copies it
    ASSERT_TRUE(units.CopyHeader(copy.data()));
    EXPECT_EQ(copy[0], 42);
    units.LeaveReaders();
    // One reader is still there: no writer can have come in.
    EXPECT_TRUE(units.CopyHeader(copy.data()));
    units.LeaveReaders();
    // Nobody held on: a writer may have written it meanwhile.
    units.JoinReaders();
    EXPECT_FALSE(units.CopyHeader(copy.data()));
    units.LeaveReaders();
}

// The disk file object keeps the images of its units and forgets them
// whenever the file may change in a way no reader's stamp shows.
TEST(SharedUnits, TheFileObjectForgetsOnWritesAndWhenItsShareLockGoes) {
    TempFolder dir;
    dir.WriteFile("t.dat", std::string(64, 'x'));
    const std::pair<const char*, std::function<void(TPhysicalFile&, int32_t)>> changes[] = {
        {"write", [](TPhysicalFile& f, int32_t handle) { ASSERT_EQ(f.Write(handle, "y", 1), 1); }},
        {"share lock given back", [](TPhysicalFile& f, int32_t) { ASSERT_TRUE(f.ReleaseShareMode()); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        TPhysicalFile file(nullptr);
        file.FileName = dir.Path("t.dat");
        const int32_t handle = file.OpenHandle();
        ASSERT_GT(handle, 0);
        TSharedUnits* units = file.SharedUnits(Unit, 16);
        ASSERT_NE(units, nullptr);
        EXPECT_EQ(file.SharedUnits(Unit, 16), units);
        EXPECT_EQ(file.SharedUnits(Unit + 1, 16), nullptr);  // units of another size share nothing
        units->Keep(1, 1, ImageOf(5).data());
        ASSERT_EQ(Found(*units, 1, 1), 5);
        change(file, handle);
        EXPECT_EQ(Found(*units, 1, 1), -1);
        file.CloseHandle(handle);
    }
}
