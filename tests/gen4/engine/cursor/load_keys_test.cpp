// Loads into an empty table write its trees from sorted keys once the records
// are in (an exclusive cursor, or one inside a transaction); a shared cursor
// outside a transaction inserts key by key. Both must answer alike: the same
// rows, the same error at the same row, the same keys in every index, and a
// table that verifies clean after a reopen.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "load_keys_test_support.h"

namespace varnok4_test {
namespace {

using varnok4::TDataCursor;

class LoadKeysTest : public ::testing::Test {
protected:
    // A new table of the load definition: its name.
    std::string MakeTable(const std::string& base, bool encrypted, bool indexed = true) {
        const std::string name = base + std::to_string(++Made);
        MakeLoadTable(Program, name, encrypted, indexed);
        return name;
    }

    // Imports the file into the cursor's table, all three columns.
    static void Import(TDataCursor& cursor, const std::string& file) {
        std::vector<varnok4::TFieldDescriptor> columns;
        for (const char* name : {"Id", "Name", "Code"}) columns.push_back(*cursor.FindFieldByName(name));
        cursor.ImportTable(file, ',', columns, "yyyy-mm-dd", "hh:mm:ss", '.', false, false);
    }

    std::string WriteCsv(const std::vector<LoadRow>& rows) {
        const std::string file = Program.Folder.OsPath("load.csv");
        std::ofstream out(file, std::ios::binary);
        for (const LoadRow& row : rows) out << row.Id << ',' << row.Name << ',' << row.Code << "\r\n";
        return file;
    }

    // Runs `load` on the cursor: what it answered and left.
    template <class Load>
    static LoadOutcome Run(TDataCursor& cursor, Load&& load) {
        LoadOutcome outcome;
        try {
            load(cursor);
        } catch (const varnok4::EVARNOKEngineError& error) {
            TakeLoadError(error, outcome);
        }
        DescribeIndexes(cursor, outcome);
        return outcome;
    }

    // Loads into a new table through a shared cursor (key by key) and into
    // another through an exclusive one (deferred): both answer alike, and the
    // deferred one verifies clean.
    template <class Load>
    void CompareLoads(bool encrypted, Load&& load) {
        const std::string byKey = MakeTable("bykey", encrypted);
        const std::string bulk = MakeTable("bulk", encrypted);
        LoadOutcome oneByOne;
        LoadOutcome deferred;
        {
            auto shared = Program.Open(byKey);
            oneByOne = Run(*shared, load);
            auto exclusive = Program.Open(bulk, true);
            deferred = Run(*exclusive, load);
        }
        ExpectSameLoad(deferred, oneByOne);
        EXPECT_FALSE(oneByOne.Orders[0].empty());
        ExpectCleanAfterReopen(Program, bulk, oneByOne);
    }

    CursorProgram Program;
    int32_t Made = 0;
};

TEST_F(LoadKeysTest, ImportAnswersAsKeyByKeyAndVerifiesClean) {
    ForEachLoadCase([&](const LoadCase& item, bool encrypted) {
        const std::string file = WriteCsv(item.Rows);
        CompareLoads(encrypted, [&](TDataCursor& cursor) { Import(cursor, file); });
    });
}

// Plain and records streams (records keep their RecordIDs, so the primary
// index is checked too) of rows that break the indexes, from a table without
// them.
TEST_F(LoadKeysTest, StreamLoadAnswersAsKeyByKeyAndVerifiesClean) {
    for (const uint8_t mode : {varnok4::smPlain, varnok4::smRecords}) {
        SCOPED_TRACE(mode == varnok4::smPlain ? "plain" : "records");
        ForEachLoadCase([&](const LoadCase& item, bool encrypted) {
            const std::string raw = MakeTable("raw", false, false);
            std::vector<uint8_t> stream;
            {
                auto cursor = Program.Open(raw, true);
                AppendLoadRows(*cursor, item.Rows);
                stream = cursor->SaveToStream(mode, false);
            }
            CompareLoads(encrypted, [&](TDataCursor& cursor) { cursor.LoadFromStream(stream, mode, false); });
        });
    }
}

// Inside a transaction a shared cursor defers too; the rollback takes the
// rows and their keys back, also after a load a violation ended, and a commit
// keeps what a key-by-key load keeps.
TEST_F(LoadKeysTest, ALoadInATransactionRollsBackOrCommitsWhole) {
    const std::string file = WriteCsv(LoadRows(600, {{500, {"5", "v", "1"}}}));
    const std::string byKey = MakeTable("bykey", false);
    LoadOutcome oneByOne;
    {
        auto shared = Program.Open(byKey);
        oneByOne = Run(*shared, [&](TDataCursor& cursor) { Import(cursor, file); });
    }
    ASSERT_TRUE(oneByOne.Code.has_value());
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        const std::string bulk = MakeTable("bulk", false);
        LoadOutcome expected = oneByOne;
        {
            auto cursor = Program.Open(bulk);
            Program.Directory->StartTransaction({bulk});
            ExpectSameLoad(Run(*cursor, [&](TDataCursor& c) { Import(c, file); }), oneByOne);
            if (commit) {
                Program.Directory->Commit(false, true);
            } else {
                Program.Directory->Rollback();
                for (auto& order : expected.Orders) order.clear();
                for (auto& count : expected.KeyCounts) count = 0;
            }
            cursor->ForceRefresh();
            LoadOutcome after;
            DescribeIndexes(*cursor, after);
            EXPECT_EQ(after.Orders, expected.Orders);
            EXPECT_EQ(after.KeyCounts, expected.KeyCounts);
        }
        ExpectCleanAfterReopen(Program, bulk, expected);
    }
}

// Past the memory its checks may take a load writes the trees it has and
// inserts the rest key by key: a key repeated across that point is still
// refused where a key-by-key load refuses it.
TEST_F(LoadKeysTest, ALoadPastItsCheckMemoryGoesOnKeyByKey) {
    // Three sets of 16,384 keys or more pass 1 MiB.
    constexpr int32_t N = 20000;
    const std::string file = WriteCsv(LoadRows(N, {{N - 1, {"5", "w", "1"}}}));
    CompareLoads(false, [&](TDataCursor& cursor) { Import(cursor, file); });
}

// A copy writes the new table's trees from sorted keys: the copy reads as its
// source in every index and verifies clean, plain and encrypted.
TEST_F(LoadKeysTest, ACopyReadsAsItsSource) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string source = MakeTable("source", encrypted);
        const std::string file = WriteCsv(LoadRows(700, {{3, {"", "a", "1"}}, {9, {"9", "", "2"}}}));
        const std::string copied = "copied" + std::to_string(++Made);
        LoadOutcome expected;
        {
            auto cursor = Program.Open(source);
            expected = Run(*cursor, [&](TDataCursor& c) { Import(c, file); });
            ASSERT_FALSE(expected.Code.has_value());
            cursor->CopyTable("", copied, true, false);
        }
        ExpectCleanAfterReopen(Program, copied, expected);
    }
}

}  // namespace
}  // namespace varnok4_test
