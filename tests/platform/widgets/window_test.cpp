// The demo window on a private Xvfb display, driven as a user would: it shows
// where its form says, filters and moves when its buttons are clicked, draws its
// red labels and the grid's current row, and ends its message loop on the
// window manager's close request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "harness/png_file.h"
#include "harness/xvfb_session.h"

namespace {

// Pixels within a rectangle of the picture that pass a colour test.
int Pixels(const harness::RgbImage& image, int left, int top, int right, int bottom,
           const std::function<bool(uint32_t)>& test) {
    int count = 0;
    for (int y = top; y < bottom && y < image.Height; ++y) {
        for (int x = left; x < right && x < image.Width; ++x) {
            if (test(image.At(x, y))) ++count;
        }
    }
    return count;
}

bool Red(uint32_t rgb) { return (rgb >> 16) > 0xC0 && ((rgb >> 8) & 0xFF) < 0x40 && (rgb & 0xFF) < 0x40; }
bool Highlight(uint32_t rgb) { return rgb == 0x0078D7; }

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        Session = harness::XvfbSession::Start(whyNot);
        if (!Session) GTEST_SKIP() << "no window test: " << whyNot;
        char folder[] = "/tmp/varnok_window_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
    }
    void TearDown() override {
        if (!Folder.empty()) std::filesystem::remove_all(Folder);
    }

    std::unique_ptr<harness::XvfbSession> Session;
    std::string Folder;
};

TEST_F(WindowTest, DemoFormFiltersMovesAndClosesOnRequest) {
    auto demo = Session->Launch({WIDGET_DEMO}, Folder, Folder + "/output.txt");
    ASSERT_NE(demo, nullptr);
    const harness::WindowId window = Session->WaitForWindow("WIDGET DEMO", 20000);
    ASSERT_NE(window, 0u) << demo->Output();

    // The caption set by OnCreate is the title; the window is where the form says.
    int x = 0;
    int y = 0;
    ASSERT_TRUE(Session->WindowOrigin(window, x, y));
    EXPECT_EQ(x, 254);
    EXPECT_EQ(y, 204);

    Session->Settle();
    harness::RgbImage before;
    ASSERT_TRUE(Session->Screenshot(Folder + "/before.png", window, &before));
    EXPECT_EQ(before.Width, 649);
    EXPECT_EQ(before.Height, 425);
    // The bold red labels in the tool bar; the first grid row is the current one.
    EXPECT_GT(Pixels(before, 13, 18, 100, 40, Red), 20);
    EXPECT_EQ(Pixels(before, 0, 41, 649, 425, Red), 0);
    EXPECT_GT(Pixels(before, 13, 61, 80, 79, Highlight), 100);

    // "Filter For Even", then the navigator's "last" button (the fourth of 24 pixels).
    ASSERT_TRUE(Session->Click(window, 256, 20));
    Session->Settle();
    EXPECT_NE(demo->Output().find("recno 1 count 10\n"), std::string::npos) << demo->Output();
    ASSERT_TRUE(Session->Click(window, 400 + 3 * 24 + 12, 20));
    Session->Settle();
    EXPECT_NE(demo->Output().find("recno 10 count 10\n"), std::string::npos) << demo->Output();

    // The tenth row is now current; the file holds exactly the picture taken.
    harness::RgbImage after;
    ASSERT_TRUE(Session->Screenshot(Folder + "/after.png", window, &after));
    harness::RgbImage reread;
    ASSERT_TRUE(harness::ReadPng(Folder + "/after.png", reread));
    EXPECT_EQ(reread.Pixels, after.Pixels);
    EXPECT_EQ(Pixels(after, 13, 61, 80, 79, Highlight), 0);
    EXPECT_GT(Pixels(after, 13, 223, 80, 241, Highlight), 100);

    // A click on the empty grid below the rows moves nothing.
    const std::string settled = demo->Output();
    ASSERT_TRUE(Session->Click(window, 300, 380));
    Session->Settle();
    EXPECT_EQ(demo->Output(), settled);

    ASSERT_TRUE(Session->RequestClose(window));
    int exitCode = -1;
    ASSERT_TRUE(demo->Wait(20000, exitCode)) << "the close request did not end the program";
    EXPECT_EQ(exitCode, 0) << demo->Output();
    EXPECT_NE(demo->Output().find("recno 10 count 10\nclosed\n"), std::string::npos) << demo->Output();
}

TEST(PngFileTest, DamagedFilesAreRefused) {
    char folder[] = "/tmp/varnok_png_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/picture.png";
    harness::RgbImage image;
    image.Width = 3;
    image.Height = 2;
    image.Pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(harness::WritePng(path, image));
    harness::RgbImage read;
    ASSERT_TRUE(harness::ReadPng(path, read));
    EXPECT_EQ(read.Pixels, image.Pixels);
    EXPECT_EQ(read.At(1, 0), 0x00FF00u);

    // A flipped bit in the header's data fails its checksum; a cut file ends early.
    std::string bytes;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        char buffer[4096];
        const size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        bytes.assign(buffer, n);
    }
    const auto rewrite = [&](const std::string& content) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    };
    std::string flipped = bytes;
    flipped[16 + 3] ^= 1;  // the width's low byte
    rewrite(flipped);
    EXPECT_FALSE(harness::ReadPng(path, read));
    rewrite(bytes.substr(0, bytes.size() - 5));
    EXPECT_FALSE(harness::ReadPng(path, read));
    std::filesystem::remove_all(folder);
}

}  // namespace
