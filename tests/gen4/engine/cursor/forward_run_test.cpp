// A cursor that reads an exclusive table forward, record after record, takes
// the records from windows read past the data cache once the run is long. Its
// rows must be those the cache would give, also when records change while the
// run goes on: in the cache, written, committed and pushed out of the cache,
// or rolled back.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gen4/engine/cursor/indexed_rows_support.h"
#include "gen4/engine/cursor/navigation_test_support.h"
#include "gen4/engine/formats/data_file.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Field 1 T string 12, field 2 N integer; rows appended in order, so that the
// primary index (RecordID) walks the records in the file's order. Plain or
// encrypted (the windows decipher what they read).
class ForwardRunTest : public testing::TestWithParam<bool> {
protected:
    // Many more records than the test engine's data cache holds.
    static constexpr int32_t Rows = 6000;

    void SetUp() override {
        Fields = LayOut({MakeField(1, "T", dtString, 12), MakeField(2, "N", dtInteger)});
        CursorTableDefinition definition(Fields, {TIndexDescriptor::DefaultPrimary()});
        if (GetParam()) {
            definition.Files.Encrypted = true;
            definition.Files.Password = "run";
            Program.Program.Session->AddPassword("run");
        }
        Program.MakeTable("R", definition);
        Cursor = Program.Open("R", true);
        for (int32_t n = 1; n <= Rows; ++n) {
            const std::string text = "row" + std::to_string(n);
            AppendRow(*Cursor, {{{}, text}, {n, {}}});
            Model[n] = text;
        }
        // Written and out of the cache, as a table a pass starts on.
        Data().FlushBuffers(false);
        Data().FreeBuffers();
    }

    TDataFile& Data() { return *Cursor->GetTable()->DataFile; }

    // Changes the text of record `n` in the cache, as another cursor of the
    // table would; written at once outside a transaction.
    void Change(int32_t n, const std::string& text) {
        if (Program.Directory->InTransaction) {
            ChangeDirect(*Cursor, n, text);
        } else {
            WriteFramed(*Cursor, [&] { ChangeDirect(*Cursor, n, text); });
        }
    }

    // The rows of a walk from the first record to the end, by RecordID;
    // `after(id)` runs once the row of RecordID `id` is read.
    std::map<int32_t, std::string> Walk(const std::function<void(int32_t)>& after = {}) {
        std::map<int32_t, std::string> rows;
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == FetchOk) {
            const int32_t id = TDataCursor::GetRecordID(record.data());
            rows[id] = TextOf(*Cursor, record.data());
            Windowed = Windowed || Cursor->ReadsForwardPastCache();
            if (after) after(id);
        }
        return rows;
    }

    std::vector<TFieldDescriptor> Fields;
    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
    std::map<int32_t, std::string> Model;
    bool Windowed = false;  // the walk read past the cache somewhere
};

TEST_P(ForwardRunTest, TheRowsAreTheCachesWhateverChangesDuringTheRun) {
    struct Case {
        const char* Name;
        std::function<void()> Before;              // before the walk
        std::function<void(int32_t)> After;        // after each row of the walk
        std::map<int32_t, std::string> Changed;    // rows the walk sees changed
    };
    const std::vector<Case> cases = {
        {"nothing changes", {}, {}, {}},
        // In the window the run is reading, whose copy is old. The cache is
        // full: the changed record takes another's place, so that only the
        // buffers' versions tell.
        {"the next record changed and written",
         {},
         [&](int32_t id) {
             if (id == 1500) Change(1501, "changed");
         },
         {{1501, "changed"}}},
        // Cached and unwritten as the window was read, then committed and
        // pushed out of the cache: only the file has it now.
        {"a change committed and dropped from the cache",
         [&] {
             Program.Directory->StartTransaction();
             Change(1501, "early");
         },
         [&](int32_t id) {
             if (id != 1500) return;
             Program.Directory->Commit(false, true);
             Data().FreeBuffers();
         },
         {{1501, "early"}}},
        {"a change rolled back",
         {},
         [&](int32_t id) {
             if (id == 1490) {
                 Program.Directory->StartTransaction();
                 Change(1501, "gone");
             }
             if (id == 1495) Program.Directory->Rollback();
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Before) c.Before();
        Windowed = false;
        std::map<int32_t, std::string> expected = Model;
        for (const auto& [id, text] : c.Changed) expected[id] = text;
        EXPECT_EQ(Walk(c.After), expected);
        EXPECT_TRUE(Windowed);
        // A second walk, the run beginning anew, reads the same.
        EXPECT_EQ(Walk(), expected);
        Model = expected;
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ForwardRunTest, testing::Bool());

}  // namespace
}  // namespace varnok4_test
