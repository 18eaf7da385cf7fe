// Confirming a shared table under its read lock: every kind of change another
// writer makes, in this process or another, is seen, on plain and enciphered
// tables alike; a data file cut under the open table is an engine error, and
// the failed confirmation keeps no lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gen4/engine/tables/data_table_test_support.h"
#include "gen4/support/child_program.h"

using namespace varnok4;
using varnok4_test::AppendRecord;
using varnok4_test::ChildProgram;
using varnok4_test::CreateTable;
using varnok4_test::ExpectEngineError;
using varnok4_test::NewTable;
using varnok4_test::OpenDirectory;
using varnok4_test::RecordMarker;
using varnok4_test::TableOptions;
using varnok4_test::TableProgram;
using varnok4_test::TempFolder;

namespace {

// The bytes of a file, and the file rewritten in place (the same inode).
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

class ChangeConfirmationTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (Encrypted()) Prog.Session->AddPassword(Password);
        CreateTable(*Database, "parts", Options());
    }
    bool Encrypted() const { return GetParam(); }
    TableOptions Options() const {
        TableOptions options;
        options.Encrypted = Encrypted();
        options.Password = Encrypted() ? Password : "";
        return options;
    }
    std::unique_ptr<TDataTable> OpenShared(TDataDirectory& database) {
        auto table = NewTable(database, "parts");
        table->Open(false, true);
        return table;
    }
    // A confirmation as an operation makes it: the answer of the read lock.
    static bool Confirm(TDataTable& table) {
        const bool changed = table.ReadLock();
        table.ReadUnlock();
        return changed;
    }
    // Another program appends a record with `marker`.
    void OtherProgramAppends(int marker) {
        ChildProgram child([&](ChildProgram&) {
            TableProgram other;
            if (Encrypted()) other.Session->AddPassword(Password);
            auto database = OpenDirectory(*other.Session, Folder.Engine());
            auto table = NewTable(*database, "parts");
            table->Open(false, true);
            AppendRecord(*table, uint8_t(marker));
            table->Close(false, false);
            return 0;
        });
        ASSERT_EQ(child.Finish(), 0);
    }

    const std::string Password = "open sesame";
    TempFolder Folder;
    TableProgram Prog;
    std::unique_ptr<TDataDirectory> Database = OpenDirectory(*Prog.Session, Folder.Engine());
};

TEST_P(ChangeConfirmationTest, TwoSessionsAndAnotherProgramSeeEachOthersChanges) {
    TDataSession* second = Prog.NewSession();
    if (Encrypted()) second->AddPassword(Password);
    auto otherDatabase = OpenDirectory(*second, Folder.Engine());
    auto mine = OpenShared(*Database);
    auto theirs = OpenShared(*otherDatabase);
    EXPECT_FALSE(Confirm(*mine));
    EXPECT_FALSE(Confirm(*theirs));

    // One session writes: the other sees it, the writer has nothing to reload.
    AppendRecord(*mine, 11);
    EXPECT_FALSE(Confirm(*mine));
    EXPECT_TRUE(Confirm(*theirs));
    EXPECT_EQ(theirs->GetRecordCount(), 1);
    EXPECT_EQ(RecordMarker(*theirs, 1), 11);
    EXPECT_FALSE(Confirm(*theirs));

    // Another program writes twice: both sessions see the last state, once.
    OtherProgramAppends(12);
    OtherProgramAppends(13);
    for (TDataTable* table : {mine.get(), theirs.get()}) {
        EXPECT_TRUE(Confirm(*table));
        EXPECT_EQ(table->GetRecordCount(), 3);
        EXPECT_EQ(RecordMarker(*table, 3), 13);
        EXPECT_FALSE(Confirm(*table));
    }
}

TEST_P(ChangeConfirmationTest, ADataFileGrownOrCutUnderTheOpenTable) {
    auto table = OpenShared(*Database);
    AppendRecord(*table, 21);
    const std::string data = Folder.OsPath("parts" + Prog.Engine.TableDataExtension());
    // Bytes beyond the records change nothing the header says.
    {
        const int64_t size = std::filesystem::file_size(data);
        std::filesystem::resize_file(data, uint64_t(size) + 100000);
        EXPECT_FALSE(Confirm(*table));
        std::filesystem::resize_file(data, uint64_t(size));
    }
    // A header cut short, or gone with the whole file, cannot be read, and
    // the failed confirmation keeps no lock: the next one fails alike. The
    // bytes put back in place are the same table again.
    const std::string whole = ReadWhole(data);
    for (uint64_t cut : {uint64_t(100), uint64_t(0)}) {
        SCOPED_TRACE(cut);
        WriteWhole(data, whole);
        EXPECT_FALSE(Confirm(*table));
        std::filesystem::resize_file(data, cut);
        ExpectEngineError(VARNOK_READERR, [&] { table->ReadLock(); });
        ExpectEngineError(VARNOK_READERR, [&] { table->ReadLock(); });
    }
    WriteWhole(data, whole);
    EXPECT_FALSE(Confirm(*table));
    EXPECT_EQ(RecordMarker(*table, 1), 21);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, ChangeConfirmationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Enciphered" : "Plain"; });

}  // namespace
