// Damaged table headers and index links made by hand, each opened by a program
// of its own: the open must refuse a header with the corrupt-table error before
// it sizes a buffer from it, and a walk must refuse a page of another index.
#include <gtest/gtest.h>

#include <fstream>

#include "damage_check_support.h"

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

// The index page size is kept in the data header only. A damaged one must not
// make a repair read the index file at the wrong size, drop every index as
// invalid and fail to rebuild them after it changed the files: the repair
// takes the size the index file's pages fill it at, and refuses, untouched, a
// table where no size fits.
TEST(DamagedIndexPageSizeTest, RepairTakesTheIndexFilesOwnPageSizeOrRefusesUntouched) {
    std::string sound[3];
    {
        CursorProgram program;
        MakeSmallParts(program);
        for (int f = 0; f < 3; ++f) sound[f] = program.Folder.ReadFile(std::string(TableName) + TableExtensions[f]);
    }
    auto withPageSize = [&](int32_t size, std::string* images) {
        for (int f = 0; f < 3; ++f) images[f] = sound[f];
        for (int i = 0; i < 4; ++i) images[0][size_t(DataIndexPageSizeOffset + i)] = char(uint32_t(size) >> (8 * i));
    };
    // 0 (never set), a size of the range that is not the file's, one a key fits badly.
    for (const int32_t damaged : {0, 5120, 2048, 16384}) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE("page size " + std::to_string(damaged) + (force ? ", indexes rebuilt" : ""));
            std::string images[3];
            withPageSize(damaged, images);
            TempFolder copy;
            WriteTableImages(copy, images);
            std::vector<std::string> log;
            {
                ClosedTable verify(copy.Engine());
                EXPECT_FALSE(verify.Run(true, false, log));
                EXPECT_EQ(VerifyFindings(log).front(), "Invalid index page size of " + std::to_string(damaged));
                EXPECT_TRUE(std::equal(images, images + 3, TableImages(copy).begin())) << "verify wrote the files";
            }
            {
                ClosedTable table(copy.Engine());
                table.Run(false, force, log);
                const std::vector<std::string> findings = VerifyFindings(log);
                ASSERT_FALSE(findings.empty());
                EXPECT_EQ(findings.front(), "Invalid index page size of " + std::to_string(damaged) + ", error fixed");
                // Nothing else was wrong: no index dropped, none found invalid.
                EXPECT_EQ(findings.size(), 1u) << findings.back();
                EXPECT_TRUE(table.Run(true, false, log)) << VerifyFindings(log).front();
            }
            EXPECT_EQ(ReadInt32At(copy.OsPath(std::string(TableName) + ".dat"), DataIndexPageSizeOffset), 1024);
            std::string indexes;
            EXPECT_EQ(UseCheck(copy.Engine(),
                               [&](TDataCursor& cursor) {
                                   indexes = std::to_string(cursor.GetIndexCount() + 1);
                                   return CheckUsable(cursor);
                               }),
                      "");
            EXPECT_EQ(indexes, std::to_string(IndexCount));
        }
    }
    // An index file cut after its definitions holds no page to measure: with
    // no usable size stated either, the repair refuses and changes nothing.
    std::string images[3];
    withPageSize(0, images);
    images[1].resize(size_t(IndexPagesStart));
    TempFolder copy;
    WriteTableImages(copy, images);
    ClosedTable table(copy.Engine());
    std::vector<std::string> log;
    EXPECT_EQ(EngineErrorOr([&] { return std::to_string(table.Run(false, true, log)); }),
              "engine error " + std::to_string(VARNOK_HEADERCORRUPT));
    EXPECT_TRUE(std::equal(images, images + 3, TableImages(copy).begin())) << "the refused repair wrote the files";
}

}  // namespace
}  // namespace varnok4_test
