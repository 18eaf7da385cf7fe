// Damaged table headers and index links made by hand, each opened by a program
// of its own: the open must refuse a header with the corrupt-table error before
// it sizes a buffer from it, and a walk must refuse a page of another index.
#include <gtest/gtest.h>

#include <fstream>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// Peak resident memory of this process in MB.
int64_t PeakMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) / 1024;
    return -1;
}

class DamagedHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { MakeSmallParts(Program); }

    std::string Path(const std::string& extension) { return FilePath(Program, extension); }

    CursorProgram Program;
};

// 2^30 as the index page size: the open must refuse the header before it sizes
// a buffer from it.
TEST_F(DamagedHeaderTest, AnAbsurdIndexPageSizeIsRefusedWithoutAHugeAllocation) {
    WriteInt32At(Path(".dat"), DataIndexPageSizeOffset, 1 << 30);
    const std::string folder = Program.Folder.Engine();
    int64_t peak = 0;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    uint16_t code = 0;
    const Outcome outcome = RunOutcome(
        [&] {
            try {
                PartsProgram other(folder);
                std::vector<uint8_t> record(size_t(other.Cursor->GetRecordSize()));
                other.Cursor->SwitchToIndex(ByQtyIndex);
                other.Cursor->SetToBegin();
                other.Cursor->GetNextRecord(record.data());
            } catch (...) {
                const int64_t mb = PeakMegabytes();
                if (write(pipeFds[1], &mb, sizeof mb) != sizeof mb) {}
                throw;
            }
            const int64_t mb = PeakMegabytes();
            if (write(pipeFds[1], &mb, sizeof mb) != sizeof mb) {}
        },
        &code);
    close(pipeFds[1]);
    if (read(pipeFds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(pipeFds[0]);
    EXPECT_EQ(outcome, Outcome::EngineError) << OutcomeName(outcome);
    EXPECT_EQ(code, VARNOK_HEADERCORRUPT);
    EXPECT_LT(peak, 512) << "MB at the peak of the failed open";
}

// The secondary index ByName (66-byte keys) given the primary index's root
// (5-byte keys): stepping through it must not copy a key past the page.
TEST_F(DamagedHeaderTest, AnIndexRootPointingAtAnotherIndexsPageIsReportedCorrupt) {
    const std::string index = Path(".idx");
    WriteInt32At(index, IndexRootOffset + 4 * ByNameIndex, ReadInt32At(index, IndexRootOffset + 4 * PrimaryIndex));
    const std::string folder = Program.Folder.Engine();
    uint16_t code = 0;
    const Outcome outcome = RunOutcome(
        [&] {
            PartsProgram other(folder);
            other.Cursor->SwitchToIndex(ByNameIndex);
            std::vector<uint8_t> record(size_t(other.Cursor->GetRecordSize()));
            other.Cursor->SetToBegin();
            while (other.Cursor->GetNextRecord(record.data()) == FetchOk) {}
        },
        &code);
    EXPECT_EQ(outcome, Outcome::EngineError) << OutcomeName(outcome);
    EXPECT_EQ(code, VARNOK_INDEXCORRUPT);
}

}  // namespace
}  // namespace varnok4_test
