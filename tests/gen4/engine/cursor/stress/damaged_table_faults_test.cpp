// Two ways a table's files go wrong, each made by hand so that it happens the
// same way every run: the states that a writer killed inside a shared append or
// inside a commit leaves on disk. A program
// that meets them must get an engine error (the corrupt-table errors for the
// torn tables), never a crash, a read past a buffer, a huge allocation or a
// miscount.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites the file's bytes in place (the same file, as a program that has
// it open sees it).
void WriteAll(const std::string& path, const std::string& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    std::filesystem::resize_file(path, bytes.size());
}

// A fresh program on a damaged table: either the table works and every view
// of it counts what its walks visit and every key of `mustFind` is found, or
// the engine reports it damaged.
void ExpectWorkingOrReportedDamaged(const std::string& folder, const std::vector<int32_t>& mustFind) {
    std::string finding;
    uint16_t code = 0;
    const Outcome outcome = RunOutcome(
        [&] {
            PartsProgram other(folder);
            std::string difference = CheckCounts(*other.Cursor);
            std::vector<uint8_t> record;
            for (int32_t id : mustFind)
                if (difference.empty() && !FindPart(*other.Cursor, id, record))
                    difference = "committed key " + std::to_string(id) + " not found";
            if (!difference.empty()) {
                fprintf(stderr, "served a torn table: %s\n", difference.c_str());
                throw std::runtime_error(difference);
            }
        },
        &code);
    EXPECT_TRUE(outcome == Outcome::Success || (outcome == Outcome::EngineError && IsCorruptTableError(code)))
        << OutcomeName(outcome) << " (engine error " << code << ")";
}

class DamagedTableFaultTest : public ::testing::Test {
protected:
    void SetUp() override { Parts = MakeSmallParts(Program); }

    std::string Path(const std::string& extension) { return FilePath(Program, extension); }
    std::vector<int32_t> Ids() const {
        std::vector<int32_t> ids;
        for (const auto& [id, part] : Parts) ids.push_back(id);
        return ids;
    }

    CursorProgram Program;
    std::map<int32_t, Part> Parts;
};

// A shared append whose writer (another program) died after the data file (record and header)
// was written and before any key reached the index file.
TEST_F(DamagedTableFaultTest, AnAppendKilledBeforeItsKeysIsReportedCorrupt) {
    auto survivor = Program.Open(TableName);
    ASSERT_EQ(CheckCounts(*survivor), "");
    const std::string index = Path(".idx");
    const std::string before = ReadAll(index);
    const std::string folder = Program.Folder.Engine();
    ASSERT_EQ(RunInChild([&] {
                  PartsProgram writer(folder);
                  AppendPart(*writer.Cursor, 1000, MakePart(1000, 0));
                  return 0;
              }),
              0);
    WriteAll(index, before);

    ExpectWorkingOrReportedDamaged(Program.Folder.Engine(), Ids());
    // The program that had the table open throughout reloads it after the change.
    std::string difference;
    uint16_t code = 0;
    try {
        survivor->Refresh();
        difference = CheckCounts(*survivor);
    } catch (const EVARNOKEngineError& error) {
        code = error.ErrorCode;
    }
    EXPECT_TRUE(code != 0 ? IsCorruptTableError(code) : difference.empty())
        << "survivor: " << difference << " (engine error " << code << ")";
}

// A committed transaction whose writer died inside the commit, in two places:
// after the data and before every index page (the keys of the commit missing),
// and after the index pages and before the index header (roots of before the
// commit over pages of after it). Keys of earlier commits must stay found.
TEST_F(DamagedTableFaultTest, ACommitKilledPartWayIsReportedCorrupt) {
    const std::string index = Path(".idx");
    auto writer = Program.Open(TableName);
    const std::string before = ReadAll(index);
    Program.Directory->StartTransaction();
    for (int32_t id = 1000; id < 1060; ++id) AppendPart(*writer, id, MakePart(id, 0));
    Program.Directory->Commit(true, true);
    writer->CloseCursor();
    const std::string after = ReadAll(index);

    SCOPED_TRACE("index pages and header of before the commit");
    WriteAll(index, before);
    ExpectWorkingOrReportedDamaged(Program.Folder.Engine(), Ids());

    SCOPED_TRACE("index pages of after the commit under the header of before it");
    WriteAll(index, before.substr(0, 512) + after.substr(512));
    ExpectWorkingOrReportedDamaged(Program.Folder.Engine(), Ids());
}

}  // namespace
}  // namespace varnok4_test
