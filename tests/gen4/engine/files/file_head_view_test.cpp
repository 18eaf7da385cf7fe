// The view of a disk file's first bytes: what any writer puts there shows at
// once, and a file grown, shortened or emptied under the view never takes the
// process down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/os.h"

using namespace varnok4;
using varnok4_test::TempFolder;

namespace {

// Writes or cuts the file through a descriptor of its own, as another program would.
void WriteOutside(const std::string& path, const std::string& bytes, off_t offset) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    ::close(fd);
}

void CutOutside(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

}  // namespace

TEST(FileHeadView, ShowsEveryWritersBytesAndSurvivesTheFileShrinkingUnderIt) {
    TempFolder dir;
    dir.WriteFile("h.dat", varnok4_test::PatternBytes(3000, 7));
    TPhysicalFile file(nullptr);
    file.FileName = dir.Path("h.dat");
    const int32_t handle = file.OpenHandle();
    ASSERT_GT(handle, 0);
    const std::string path = dir.OsPath("h.dat");

    std::string head(64, '\0');
    ASSERT_TRUE(file.ReadHead(head.data(), 64));
    EXPECT_EQ(head, varnok4_test::PatternBytes(3000, 7).substr(0, 64));

    struct Case {
        const char* What;
        std::function<void()> Change;
        bool Readable;
        std::string Expected;  // the first 8 bytes
    };
    const Case cases[] = {
        {"written through the handle", [&] {
             file.Seek(handle, SeekFromStart, 0);
             file.Write(handle, "ABCDEFGH", 8);
         }, true, "ABCDEFGH"},
        {"written by another program", [&] { WriteOutside(path, "12345678", 0); }, true, "12345678"},
        {"grown far beyond the view", [&] { WriteOutside(path, "tail", 1 << 20); }, true, "12345678"},
        {"shortened inside the view", [&] { CutOutside(path, 4); }, true, std::string("1234\0\0\0\0", 8)},
        {"emptied", [&] { CutOutside(path, 0); }, false, {}},
        {"written again after it was emptied", [&] { WriteOutside(path, "again!!!", 0); }, true, "again!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        c.Change();
        std::string bytes(8, '\0');
        EXPECT_EQ(file.ReadHead(bytes.data(), 8), c.Readable);
        if (c.Readable) {
            EXPECT_EQ(bytes, c.Expected);
        }
    }
    // Larger than the view: read instead.
    std::string large(size_t(FileViewSize()) + 1, '\0');
    EXPECT_FALSE(file.ReadHead(large.data(), int32_t(large.size())));

    // The view goes with the descriptor.
    file.CloseHandle(handle);
    std::string bytes(8, '\0');
    EXPECT_FALSE(file.ReadHead(bytes.data(), 8));
    ASSERT_GT(file.OpenHandle(), 0);
    EXPECT_TRUE(file.ReadHead(bytes.data(), 8));
    EXPECT_EQ(bytes, "again!!!");
}

TEST(FileHeadView, FilesWhoseBytesLiveInMemoryOfferNone) {
    TMemoryFile memory(nullptr);
    ASSERT_GT(memory.CreateHandle(), 0);
    char byte = 0;
    EXPECT_FALSE(memory.ReadHead(&byte, 1));
}
