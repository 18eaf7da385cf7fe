// The real varnok3 on a private Xvfb display, started twice in an empty folder
// that holds a copy of it (its table lives beside its own file): clicked as a
// user would, photographed, and closed through the window manager's request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apps/varnok3/varnok3_test_support.h"
#include "harness/png_file.h"
#include "harness/xvfb_session.h"

namespace varnok3_test {
namespace {

constexpr int kWaitMs = 30000;

using Pixels = std::vector<uint32_t>;
Pixels Area(const harness::RgbImage& image, int left, int top, int right, int bottom) {
    Pixels pixels;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) pixels.push_back(image.At(x, y));
    }
    return pixels;
}

::testing::AssertionResult Same(const Pixels& a, const Pixels& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "the areas differ in size";
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i] ? 1 : 0;
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << a.size() << " pixels differ";
}

int CountRed(const harness::RgbImage& image, int left, int top, int right, int bottom) {
    int count = 0;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) {
            const uint32_t rgb = image.At(x, y);
            count += (rgb >> 16) > 0xC0 && ((rgb >> 8) & 0xFF) < 0x40 && (rgb & 0xFF) < 0x40 ? 1 : 0;
        }
    }
    return count;
}

Pixels LabelArea(const harness::RgbImage& image) { return Area(image, 0, 14, 126, 41); }
Pixels GridArea(const harness::RgbImage& image) { return Area(image, 0, 41, 649, 425); }

// Centres of the buttons, in the window.
constexpr int kNoFilterX = 128 + 37, kEvenX = 216 + 40, kButtonY = 20;
constexpr int kFirstX = 400 + 12, kLastX = 400 + 3 * 24 + 12;  // the navigator's first and fourth

class Varnok3WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        Session = harness::XvfbSession::Start(whyNot);
        if (!Session) GTEST_SKIP() << "no window test: Xvfb cannot start: " << whyNot;
        ASSERT_FALSE(Folder.Os.empty());
        Program = Folder.Os + "/varnok3";
        std::filesystem::copy_file(VARNOK3_PROGRAM, Program);
    }

    harness::WindowId Start(std::unique_ptr<harness::ChildProgram>& child, harness::RgbImage& picture,
                            const std::string& shot) {
        child = Session->Launch({Program}, Folder.Os, Folder.Os + "/output.txt");
        if (!child) return 0;
        const harness::WindowId window = Session->WaitForWindow("VARNOK 3.27 TEST", kWaitMs);
        if (window == 0) return 0;
        Session->Settle(800);
        return Session->Screenshot(shot, window, &picture) ? window : 0;
    }
    void Close(harness::ChildProgram& child, harness::WindowId window) {
        ASSERT_TRUE(Session->RequestClose(window));
        int exitCode = -1;
        ASSERT_TRUE(child.Wait(kWaitMs, exitCode)) << "the close request did not end the program";
        EXPECT_EQ(exitCode, 0) << child.Output();
        EXPECT_EQ(child.Output().find("rror"), std::string::npos) << child.Output();
    }

    std::unique_ptr<harness::XvfbSession> Session;
    TempFolder Folder;
    std::string Program;
};

TEST_F(Varnok3WindowTest, FirstAndSecondStartShowTheTable) {
    std::unique_ptr<harness::ChildProgram> child;
    harness::RgbImage first;
    const harness::WindowId window = Start(child, first, Folder.Os + "/first.png");
    ASSERT_NE(window, 0u) << (child ? child->Output() : "not started");

    int x = 0;
    int y = 0;
    ASSERT_TRUE(Session->WindowOrigin(window, x, y));
    EXPECT_EQ(x, 254);
    EXPECT_EQ(y, 204);
    EXPECT_EQ(first.Width, 649);
    EXPECT_EQ(first.Height, 425);
    EXPECT_GT(CountRed(first, 13, 18, 100, 41), 20);
    EXPECT_EQ(CountRed(first, 0, 41, 649, 425), 0);
    std::filesystem::copy_file(Folder.Os + "/first.png", VARNOK3_SCREENSHOT,
                               std::filesystem::copy_options::overwrite_existing);

    // "Filter For Even" changes the labels and the grid; the navigator's last
    // button the labels again; "No Filter" brings back the first picture's.
    harness::RgbImage picture;
    ASSERT_TRUE(Session->Click(window, kEvenX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/even.png", window, &picture));
    const Pixels evenLabels = LabelArea(picture);
    EXPECT_FALSE(Same(evenLabels, LabelArea(first)));
    EXPECT_FALSE(Same(GridArea(picture), GridArea(first)));
    ASSERT_TRUE(Session->Click(window, kLastX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/evenlast.png", window, &picture));
    EXPECT_FALSE(Same(LabelArea(picture), evenLabels));
    ASSERT_TRUE(Session->Click(window, kNoFilterX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/all.png", window, &picture));
    EXPECT_TRUE(Same(LabelArea(picture), LabelArea(first)));
    EXPECT_TRUE(Same(GridArea(picture), GridArea(first)));

    // Unfiltered, the navigator's last button changes the labels; its first
    // button brings back the first picture's.
    ASSERT_TRUE(Session->Click(window, kLastX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/last.png", window, &picture));
    EXPECT_FALSE(Same(LabelArea(picture), LabelArea(first)));
    ASSERT_TRUE(Session->Click(window, kFirstX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/back.png", window, &picture));
    EXPECT_TRUE(Same(LabelArea(picture), LabelArea(first)));
    EXPECT_TRUE(Same(GridArea(picture), GridArea(first)));

    Close(*child, window);
    EXPECT_EQ(FilesIn(Folder), TableFiles);

    // The second start finds the table and shows it as the first did.
    harness::RgbImage second;
    const harness::WindowId again = Start(child, second, Folder.Os + "/second.png");
    ASSERT_NE(again, 0u) << (child ? child->Output() : "not started");
    EXPECT_TRUE(Same(LabelArea(second), LabelArea(first)));
    EXPECT_TRUE(Same(GridArea(second), GridArea(first)));
    Close(*child, again);
    EXPECT_EQ(FilesIn(Folder), TableFiles);
}

}  // namespace
}  // namespace varnok3_test
