// The real test program on a private Xvfb display, one suite for both
// programs: started twice in an empty folder that holds a copy of it (its
// table lives beside its own file), clicked as a user would, photographed,
// and closed through the window manager's request.
//
// A program's traits type gives, beside what program_form_tests.h lists,
// ProgramFile (the built program), ProgramName (the copy's name) and
// Screenshot (where the first picture is kept).
// Instantiate with INSTANTIATE_TYPED_TEST_SUITE_P(Name, ProgramWindowTest, Traits).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/program_support.h"
#include "harness/png_file.h"
#include "harness/xvfb_session.h"

namespace varnok_apps_test {

namespace window_detail {

constexpr int kWaitMs = 30000;

// The pixels of a picture inside a rectangle, row by row (0x00RRGGBB each).
using Pixels = std::vector<uint32_t>;
inline Pixels Area(const harness::RgbImage& image, int left, int top, int right, int bottom) {
    Pixels pixels;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) pixels.push_back(image.At(x, y));
    }
    return pixels;
}

// Whether two areas look the same; says how many pixels differ when not.
inline ::testing::AssertionResult Same(const Pixels& a, const Pixels& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "the areas differ in size";
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i] ? 1 : 0;
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << a.size() << " pixels differ";
}

inline int CountRed(const harness::RgbImage& image, int left, int top, int right, int bottom) {
    int count = 0;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) {
            const uint32_t rgb = image.At(x, y);
            count += (rgb >> 16) > 0xC0 && ((rgb >> 8) & 0xFF) < 0x40 && (rgb & 0xFF) < 0x40 ? 1 : 0;
        }
    }
    return count;
}

// Where the labels and the grid are in the window.
inline Pixels LabelArea(const harness::RgbImage& image) { return Area(image, 0, 14, 126, 41); }
inline Pixels GridArea(const harness::RgbImage& image) { return Area(image, 0, 41, 649, 425); }

// Centres of the buttons, in the window.
constexpr int kNoFilterX = 128 + 37, kEvenX = 216 + 40, kButtonY = 20;
constexpr int kFirstX = 400 + 12, kLastX = 400 + 3 * 24 + 12;  // the navigator's first and fourth

}  // namespace window_detail

template <class P>
class ProgramWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        Session = harness::XvfbSession::Start(whyNot);
        if (!Session) GTEST_SKIP() << "no window test: Xvfb cannot start: " << whyNot;
        ASSERT_FALSE(Folder.Os.empty());
        Program = Folder.Os + "/" + P::ProgramName;
        std::filesystem::copy_file(P::ProgramFile, Program);
    }

    // Starts the program and waits for its window; the picture is taken once
    // it has drawn.
    harness::WindowId Start(std::unique_ptr<harness::ChildProgram>& child, harness::RgbImage& picture,
                            const std::string& shot) {
        child = Session->Launch({Program}, Folder.Os, Folder.Os + "/output.txt");
        if (!child) return 0;
        const harness::WindowId window = Session->WaitForWindow(P::Caption, window_detail::kWaitMs);
        if (window == 0) return 0;
        Session->Settle(800);
        return Session->Screenshot(shot, window, &picture) ? window : 0;
    }
    // Asks the window to close and expects the program to end cleanly.
    void Close(harness::ChildProgram& child, harness::WindowId window) {
        ASSERT_TRUE(Session->RequestClose(window));
        int exitCode = -1;
        ASSERT_TRUE(child.Wait(window_detail::kWaitMs, exitCode)) << "the close request did not end the program";
        EXPECT_EQ(exitCode, 0) << child.Output();
        // No message was shown, and the leak checker of the test build found nothing.
        EXPECT_EQ(child.Output().find("rror"), std::string::npos) << child.Output();
    }
    // Clicks at a place of the window and takes a picture once it has drawn.
    void ClickAndShoot(harness::WindowId window, int x, int y, const std::string& name, harness::RgbImage& picture) {
        ASSERT_TRUE(Session->Click(window, x, y));
        Session->Settle();
        ASSERT_TRUE(Session->Screenshot(Folder.Os + "/" + name, window, &picture));
    }

    std::unique_ptr<harness::XvfbSession> Session;
    TempFolder Folder;
    std::string Program;
};

TYPED_TEST_SUITE_P(ProgramWindowTest);

TYPED_TEST_P(ProgramWindowTest, FirstAndSecondStartShowTheTable) {
    using namespace window_detail;
    std::unique_ptr<harness::ChildProgram> child;
    harness::RgbImage first;
    const harness::WindowId window = this->Start(child, first, this->Folder.Os + "/first.png");
    ASSERT_NE(window, 0u) << (child ? child->Output() : "not started");

    // The window is where and as large as the form says; the labels are red.
    int x = 0;
    int y = 0;
    ASSERT_TRUE(this->Session->WindowOrigin(window, x, y));
    EXPECT_EQ(x, 254);
    EXPECT_EQ(y, 204);
    EXPECT_EQ(first.Width, 649);
    EXPECT_EQ(first.Height, 425);
    EXPECT_GT(CountRed(first, 13, 18, 100, 41), 20);
    EXPECT_EQ(CountRed(first, 0, 41, 649, 425), 0);
    std::filesystem::copy_file(this->Folder.Os + "/first.png", TypeParam::Screenshot,
                               std::filesystem::copy_options::overwrite_existing);

    // "Filter For Even" changes the labels and the grid; the navigator's last
    // button the labels again; "No Filter" brings back the first picture's.
    harness::RgbImage picture;
    this->ClickAndShoot(window, kEvenX, kButtonY, "even.png", picture);
    const Pixels evenLabels = LabelArea(picture);
    EXPECT_FALSE(Same(evenLabels, LabelArea(first)));
    EXPECT_FALSE(Same(GridArea(picture), GridArea(first)));
    this->ClickAndShoot(window, kLastX, kButtonY, "evenlast.png", picture);
    EXPECT_FALSE(Same(LabelArea(picture), evenLabels));
    this->ClickAndShoot(window, kNoFilterX, kButtonY, "all.png", picture);
    EXPECT_TRUE(Same(LabelArea(picture), LabelArea(first)));
    EXPECT_TRUE(Same(GridArea(picture), GridArea(first)));

    // Unfiltered, the navigator's last button changes the labels; its first
    // button brings back the first picture's.
    this->ClickAndShoot(window, kLastX, kButtonY, "last.png", picture);
    EXPECT_FALSE(Same(LabelArea(picture), LabelArea(first)));
    this->ClickAndShoot(window, kFirstX, kButtonY, "back.png", picture);
    EXPECT_TRUE(Same(LabelArea(picture), LabelArea(first)));
    EXPECT_TRUE(Same(GridArea(picture), GridArea(first)));

    this->Close(*child, window);
    EXPECT_EQ(this->Folder.FilesStartingWith(TypeParam::TableName), TypeParam::TableFiles);

    // The second start finds the table and shows it as the first did.
    harness::RgbImage second;
    const harness::WindowId again = this->Start(child, second, this->Folder.Os + "/second.png");
    ASSERT_NE(again, 0u) << (child ? child->Output() : "not started");
    EXPECT_TRUE(Same(LabelArea(second), LabelArea(first)));
    EXPECT_TRUE(Same(GridArea(second), GridArea(first)));
    this->Close(*child, again);
    EXPECT_EQ(this->Folder.FilesStartingWith(TypeParam::TableName), TypeParam::TableFiles);
}

REGISTER_TYPED_TEST_SUITE_P(ProgramWindowTest, FirstAndSecondStartShowTheTable);

}  // namespace varnok_apps_test
