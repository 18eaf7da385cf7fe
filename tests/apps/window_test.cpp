// The real program on a private Xvfb display, started twice in an empty folder
// that holds a copy of it (its table lives beside its own file): clicked as a
// user would, photographed, and closed through the window manager's request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "apps/varnok4_support.h"
#include "harness/png_file.h"
#include "harness/xvfb_session.h"

namespace varnok4_test {
namespace {

constexpr int kWaitMs = 30000;

// The part of a picture inside a rectangle, row by row.
std::string Area(const harness::RgbImage& image, int left, int top, int right, int bottom) {
    std::string bytes;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) {
            const uint32_t rgb = image.At(x, y);
            bytes.append(reinterpret_cast<const char*>(&rgb), sizeof rgb);
        }
    }
    return bytes;
}

int Count(const harness::RgbImage& image, int left, int top, int right, int bottom,
          const std::function<bool(uint32_t)>& test) {
    int count = 0;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) count += test(image.At(x, y)) ? 1 : 0;
    }
    return count;
}

bool Red(uint32_t rgb) { return (rgb >> 16) > 0xC0 && ((rgb >> 8) & 0xFF) < 0x40 && (rgb & 0xFF) < 0x40; }

// Where the labels and the grid are in the window.
std::string LabelArea(const harness::RgbImage& image) { return Area(image, 0, 14, 126, 41); }
std::string GridArea(const harness::RgbImage& image) { return Area(image, 0, 41, 649, 425); }

// Centres of the buttons, in the window.
constexpr int kNoFilterX = 128 + 37, kEvenX = 216 + 40, kButtonY = 20;
constexpr int kLastX = 400 + 3 * 24 + 12;  // the navigator's fourth button

class Varnok4WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        Session = harness::XvfbSession::Start(whyNot);
        if (!Session) GTEST_SKIP() << "no window test: Xvfb cannot start: " << whyNot;
        ASSERT_FALSE(Folder.Os.empty());
        Program = Folder.Os + "/varnok4";
        std::filesystem::copy_file(VARNOK4_PROGRAM, Program);
    }

    // Starts the program and waits for its window; the picture is taken once
    // it has drawn.
    harness::WindowId Start(std::unique_ptr<harness::ChildProgram>& child, harness::RgbImage& picture,
                            const std::string& shot) {
        child = Session->Launch({Program}, Folder.Os, Folder.Os + "/output.txt");
        if (!child) return 0;
        const harness::WindowId window = Session->WaitForWindow("VARNOK 4.26 TEST", kWaitMs);
        if (window == 0) return 0;
        Session->Settle(800);
        return Session->Screenshot(shot, window, &picture) ? window : 0;
    }
    // Asks the window to close and expects the program to end cleanly.
    void Close(harness::ChildProgram& child, harness::WindowId window) {
        ASSERT_TRUE(Session->RequestClose(window));
        int exitCode = -1;
        ASSERT_TRUE(child.Wait(kWaitMs, exitCode)) << "the close request did not end the program";
        EXPECT_EQ(exitCode, 0) << child.Output();
        EXPECT_EQ(child.Output(), "");  // no message was shown
    }

    std::unique_ptr<harness::XvfbSession> Session;
    TempFolder Folder;
    std::string Program;
};

TEST_F(Varnok4WindowTest, FirstAndSecondStartShowTheTable) {
    std::unique_ptr<harness::ChildProgram> child;
    harness::RgbImage first;
    const harness::WindowId window = Start(child, first, Folder.Os + "/first.png");
    ASSERT_NE(window, 0u) << (child ? child->Output() : "not started");

    // The window is where and as large as the form says; the labels are red.
    int x = 0;
    int y = 0;
    ASSERT_TRUE(Session->WindowOrigin(window, x, y));
    EXPECT_EQ(x, 254);
    EXPECT_EQ(y, 204);
    EXPECT_EQ(first.Width, 649);
    EXPECT_EQ(first.Height, 425);
    EXPECT_GT(Count(first, 13, 18, 100, 41, Red), 20);
    EXPECT_EQ(Count(first, 0, 41, 649, 425, Red), 0);
    std::filesystem::copy_file(Folder.Os + "/first.png", VARNOK4_SCREENSHOT,
                               std::filesystem::copy_options::overwrite_existing);

    // "Filter For Even" changes the labels and the grid; the navigator's last
    // button the labels again; "No Filter" brings back the first picture's.
    harness::RgbImage picture;
    ASSERT_TRUE(Session->Click(window, kEvenX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/even.png", window, &picture));
    const std::string evenLabels = LabelArea(picture);
    EXPECT_NE(evenLabels, LabelArea(first));
    EXPECT_NE(GridArea(picture), GridArea(first));
    ASSERT_TRUE(Session->Click(window, kLastX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/last.png", window, &picture));
    EXPECT_NE(LabelArea(picture), evenLabels);
    ASSERT_TRUE(Session->Click(window, kNoFilterX, kButtonY));
    Session->Settle();
    ASSERT_TRUE(Session->Screenshot(Folder.Os + "/all.png", window, &picture));
    EXPECT_EQ(LabelArea(picture), LabelArea(first));
    EXPECT_EQ(GridArea(picture), GridArea(first));

    Close(*child, window);
    EXPECT_TRUE(Folder.Has(DataFile));
    EXPECT_TRUE(Folder.Has(IndexFile));
    EXPECT_FALSE(Folder.Has(BlobFile));

    // The second start finds the table and shows it as the first did.
    harness::RgbImage second;
    const harness::WindowId again = Start(child, second, Folder.Os + "/second.png");
    ASSERT_NE(again, 0u) << (child ? child->Output() : "not started");
    EXPECT_EQ(LabelArea(second), LabelArea(first));
    EXPECT_EQ(GridArea(second), GridArea(first));
    Close(*child, again);
}

}  // namespace
}  // namespace varnok4_test
