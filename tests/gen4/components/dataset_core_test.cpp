// The dataset core over a real table: opening and closing, navigation with
// record numbers and counts, the even filter's numbers, record buffers wider
// than 64 KiB, bookmarks, the read-ahead count and fetch failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace platform;

// Each test gets its own Program, so several tests can create a table named "Numbers" without
// meeting each other's records. The datasets are locals of the test bodies and are therefore
// destroyed before Program, whose directory they work on.
class DatasetCore : public ::testing::Test {
protected:
    // A table "Numbers" with the test program's twenty records (or `count`).
    ComponentPtr<TTestDataSet> EvenOdd(int count = 20) {
        // The records are written through a cursor of their own, and the dataset comes back
        // closed. A test can therefore set filters, handlers or the read-ahead count before it
        // calls Open.
        TTableDefinition definition = EvenOddDefinition();
        Program.Create("Numbers", definition);
        AppendTexts(*Program.Open("Numbers"), EvenOddTexts(count));
        return MakeDataSet(Program, "Numbers");
    }
    static std::string Text(TDataSet& dataSet) { return dataSet.FieldByName("EvenOrOdd")->AsString(); }
    // Counts scroll events of a dataset.
    static void CountScrolls(TDataSet& dataSet, int& before, int& after) {
        // Both handlers keep references to the caller's counters, so the counters must stay alive
        // for as long as the dataset can still scroll.
        dataSet.BeforeScroll = [&before](TDataSet&) { ++before; };
        dataSet.AfterScroll = [&after](TDataSet&) { ++after; };
    }

    DatasetProgram Program;
};

TEST_F(DatasetCore, TwentyRecordsNumberedAndCountedByTheCursor) {
    auto dataSet = EvenOdd();
    dataSet->Open();
    dataSet->First();
    EXPECT_EQ(dataSet->RecNo(), 1);
    EXPECT_EQ(dataSet->RecordCount(), 20);
    EXPECT_EQ(Text(*dataSet), "ODD");
    std::vector<int> numbers;
    // Eof turns true only when a Next finds nothing more, not on reaching the last record. The
    // number is taken before each Next, so record 20 is still collected and the loop ends with the
    // values 1 to 20.
    while (!dataSet->Eof()) {
        numbers.push_back(dataSet->RecNo());
        dataSet->Next();
    }
    ASSERT_EQ(numbers.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(numbers[size_t(i)], i + 1);
    dataSet->Last();
    EXPECT_EQ(dataSet->RecNo(), 20);
    EXPECT_EQ(Text(*dataSet), "EVEN");
    EXPECT_TRUE(dataSet->IsSequenced());
    // A new record has no number until it is stored.
    dataSet->Insert();
    EXPECT_EQ(dataSet->RecNo(), 0);
    // Cancelling the insert returns to the record the dataset stood on before it, here the last
    // one, so the number goes from 0 back to 20.
    dataSet->Cancel();
    EXPECT_EQ(dataSet->RecNo(), 20);
    dataSet->Close();
    // Closing gives up the cursor. A count asked for afterwards has no source and raises an error
    // instead of answering 0.
    EXPECT_EQ(dataSet->Cursor(), nullptr);
    EXPECT_THROW(dataSet->RecordCount(), EDatabaseError);
}

TEST_F(DatasetCore, TheEvenFilterKeepsStoredPositionsAsNumbers) {
    auto dataSet = EvenOdd();
    // The filter is set while the dataset is closed and takes effect at Open. The stored texts are
    // upper case, so 'Even' matches "EVEN" only because of the case-insensitive option.
    dataSet->SetFilter("EvenOrOdd = 'Even'");
    dataSet->SetFilterOptions({foCaseInsensitive});
    dataSet->SetFiltered(true);
    dataSet->Open();
    dataSet->First();
    EXPECT_EQ(dataSet->RecordCount(), 10);
    // Filtering does not renumber the records. The first two that pass are the second and fourth
    // of the table, so RecNo gives 2 and 4 while the count is 10.
    EXPECT_EQ(dataSet->RecNo(), 2);
    EXPECT_EQ(Text(*dataSet), "EVEN");
    dataSet->Next();
    EXPECT_EQ(dataSet->RecNo(), 4);
    EXPECT_EQ(dataSet->GetCursorRecordCount(), 10);
    EXPECT_TRUE(dataSet->IsSequenced());

    // Table counts: what the data file says, and the dataset admits it is not exact.
    Program.Engine->SetFilterRecordCounts(false);
    // With filter counts switched off on the engine, RecordCount gives the unfiltered 20 although
    // 10 records pass. GetCursorRecordCount still counts the filtered view, and IsSequenced turns
    // false because number and count no longer describe the same set.
    EXPECT_EQ(dataSet->RecordCount(), 20);
    EXPECT_EQ(dataSet->GetCursorRecordCount(), 10);
    EXPECT_FALSE(dataSet->IsSequenced());
    // Without a filter the index's count is exact either way.
    dataSet->SetFiltered(false);
    EXPECT_EQ(dataSet->RecordCount(), 20);
    EXPECT_TRUE(dataSet->IsSequenced());
}

TEST_F(DatasetCore, AnEmptyTableHasNoNumberNoCountAndNoActiveBuffer) {
    auto dataSet = EvenOdd(0);
    int before = 0, after = 0;
    // The handlers are attached before Open, so a scroll raised by the opening itself would be
    // counted too.
    CountScrolls(*dataSet, before, after);
    dataSet->Open();
    EXPECT_TRUE(dataSet->Bof());
    EXPECT_TRUE(dataSet->Eof());
    EXPECT_EQ(dataSet->RecNo(), 0);
    EXPECT_EQ(dataSet->RecordCount(), 0);
    TRecordBuffer buffer = nullptr;
    EXPECT_EQ(dataSet->State(), dsBrowse);
    EXPECT_FALSE(dataSet->GetActiveRecordBuffer(buffer));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(dataSet->GetCurrentRecord(dataSet->TempBuffer()));
    EXPECT_EQ(after, 0);  // nothing to scroll to
}

TEST_F(DatasetCore, FetchFailuresRaiseOnlyWhenChecked) {
    auto dataSet = EvenOdd(0);
    dataSet->Open();
    TRecordBuffer buffer = dataSet->TempBuffer();
    // On an empty view there is no current record.
    EXPECT_EQ(dataSet->GetRecord(buffer, gmCurrent, false), grError);
    EXPECT_EQ(dataSet->BufferRecNo(buffer), 0);
    try {
        dataSet->GetRecord(buffer, gmCurrent, true);
        ADD_FAILURE() << "no error";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_NOCURRREC);
        EXPECT_EQ(e.TableName, "Numbers");
    }
    // Reaching an end is an answer, not a failure.
    EXPECT_EQ(dataSet->GetRecord(buffer, gmNext, true), grEOF);
    EXPECT_EQ(dataSet->GetRecord(buffer, gmPrior, true), grBOF);
}

TEST_F(DatasetCore, SettingRecNoMovesAndScrollsOnlyWhenItChanges) {
    auto dataSet = EvenOdd();
    dataSet->Open();
    int before = 0, after = 0;
    // Counting starts after Open, so the scroll of the opening is left out. Open stands on record
    // 1, which makes SetRecNo(1) a move to the same place and raises no event.
    CountScrolls(*dataSet, before, after);
    dataSet->SetRecNo(1);
    EXPECT_EQ(before + after, 0);
    dataSet->SetRecNo(7);
    EXPECT_EQ(dataSet->RecNo(), 7);
    EXPECT_EQ(Text(*dataSet), "ODD");
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    // The dataset already stands on record 7, so the counters stay at one scroll each.
    dataSet->SetRecNo(7);
    EXPECT_EQ(after, 1);
}

TEST_F(DatasetCore, BookmarksFindTheirRecordAndCompareInIndexOrder) {
    auto dataSet = EvenOdd();
    dataSet->Open();
    dataSet->SetRecNo(3);
    const TBookmark third = dataSet->GetBookmark();
    dataSet->SetRecNo(12);
    const TBookmark twelfth = dataSet->GetBookmark();
    ASSERT_FALSE(third.empty());

    struct Case {
        TBookmark A, B;
        int Expected;
    };
    // An empty bookmark sorts after a filled one, and two empty ones are equal. Otherwise the
    // index order decides: record 3 comes before record 12, giving -1, and swapping the two gives
    // 1.
    const std::vector<Case> cases = {
        {{}, {}, 0}, {third, {}, -1}, {{}, third, 1}, {third, twelfth, -1}, {twelfth, third, 1}, {third, third, 0},
        // Bookmarks of another index's length never read past their end.
        {{1, 2}, {1, 3}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(dataSet->CompareBookmarks(c.A, c.B), c.Expected);

    dataSet->GotoBookmark(third);
    EXPECT_EQ(dataSet->RecNo(), 3);
    EXPECT_TRUE(dataSet->BookmarkValid(twelfth));
    EXPECT_FALSE(dataSet->BookmarkValid({1, 2}));

    // A record that has gone names no record any more.
    auto writer = Program.Open("Numbers");
    // The record is deleted through a second cursor, behind the dataset's back. BookmarkValid
    // accepted the same bookmark a few lines earlier and must now refuse it, so it has to ask the
    // table and not rely on what the dataset has fetched.
    writer->SetToBookmark(twelfth.data(), false);
    std::vector<uint8_t> record(size_t(writer->GetRecordSize()));
    ASSERT_EQ(writer->GetCurRecord(record.data()), 0);
    ASSERT_EQ(writer->GetCurRecord(record.data(), true), 0);
    writer->DeleteRecord(record.data());
    EXPECT_FALSE(dataSet->BookmarkValid(twelfth));
}

TEST_F(DatasetCore, BlockReadSizeSetsTheCursorsReadAheadCount) {
    auto dataSet = EvenOdd();
    EXPECT_EQ(dataSet->ReadAheadCount(), 1);
    // Zero and negative sizes set no count on a closed dataset, so the default of 1 stays.
    for (int ignored : {0, -3}) {
        dataSet->SetBlockReadSize(ignored);
        EXPECT_EQ(dataSet->ReadAheadCount(), 1);
    }
    dataSet->SetBlockReadSize(5);  // closed: kept for the next open
    EXPECT_EQ(dataSet->ReadAheadCount(), 5);
    dataSet->Open();
    EXPECT_EQ(dataSet->Cursor()->Remote.RemoteReadCount, 5);
    // On an open dataset the new size reaches the cursor at once and the state changes to
    // dsBlockRead; on the closed one above it was just remembered.
    dataSet->SetBlockReadSize(9);
    EXPECT_EQ(dataSet->State(), dsBlockRead);
    EXPECT_EQ(dataSet->Cursor()->Remote.RemoteReadCount, 9);
    // Ending the block read keeps the count.
    dataSet->SetBlockReadSize(0);
    EXPECT_EQ(dataSet->State(), dsBrowse);
    EXPECT_EQ(dataSet->ReadAheadCount(), 9);
    // Reopening makes a new cursor, which must receive the kept 9 and not the default.
    dataSet->Close();
    dataSet->Open();
    EXPECT_EQ(dataSet->Cursor()->Remote.RemoteReadCount, 9);
}

TEST_F(DatasetCore, ClosingWhileEditingCancelsTheEdit) {
    auto dataSet = EvenOdd();
    int cancels = 0;
    // The event shows that Close goes through the normal cancel, so handlers that clean up after
    // an edit run as well.
    dataSet->BeforeCancel = [&cancels](TDataSet&) { ++cancels; };
    dataSet->Open();
    dataSet->Edit();
    dataSet->FieldByName("EvenOrOdd")->SetAsString("XX");
    dataSet->Close();
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(dataSet->Active());
    // Reopening reads the record from the table again; "ODD" proves that the unposted "XX" was
    // never stored.
    dataSet->Open();
    EXPECT_EQ(Text(*dataSet), "ODD");
}

TEST_F(DatasetCore, AMissingHandleRefusesToOpen) {
    auto dataSet = MakeDataSet(Program, "Numbers");
    // Without a directory no cursor can be made. Open must raise the error and leave the dataset
    // inactive, not half open.
    dataSet->Directory = nullptr;
    try {
        dataSet->Open();
        ADD_FAILURE() << "opened";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Error creating table handle");
    }
    EXPECT_FALSE(dataSet->Active());
}

TEST_F(DatasetCore, FieldsComeFromTheCursorsVisibleFields) {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", dtInteger, 0, dstAutoInc), MakeField(2, "Name", dtString, 20),
                         MakeField(3, "Internal", dtInteger)};
    definition.Fields[0].SetRequired(true);
    definition.Fields[1].SetDescription("Part name");
    Program.Create("Parts", definition);
    auto dataSet = MakeDataSet(Program, "Parts");
    // Prepare has to be set before Open, because the fields are built from the cursor during the
    // opening. FieldDescriptors counts from 0, so entry 2 is field number 3, "Internal", and two
    // of the three fields remain.
    dataSet->Prepare = [](TDataCursor& cursor) { cursor.FieldDescriptors[2].SetHidden(true); };
    dataSet->Open();
    ASSERT_EQ(dataSet->FieldDefs().Count(), 2);
    EXPECT_EQ(dataSet->FindField("Internal"), nullptr);
    EXPECT_FALSE(dataSet->FieldDefs().Items(0)->Required());  // the engine numbers it
    TField* name = dataSet->FieldByName("Name");
    EXPECT_EQ(name->FieldNo(), 2);
    EXPECT_EQ(name->Origin(), "Parts.Name");
    EXPECT_EQ(name->DisplayLabel(), "Name");
    // The switch also relabels fields that already exist. Where a field has no description, as
    // with Id, its name stays the label.
    dataSet->SetAutoDisplayLabels(true);
    EXPECT_EQ(name->DisplayLabel(), "Part name");
    EXPECT_EQ(dataSet->FieldByName("Id")->DisplayLabel(), "Id");  // no description

    // The setting survives closing and labels the next open's fields.
    dataSet->Close();
    dataSet->Open();
    EXPECT_EQ(dataSet->FieldByName("Name")->DisplayLabel(), "Part name");
}

// A record of 127 texts of 512 characters keyed by the first: the image, the
// record-info area and the bookmark pass 64 KiB together.
TEST_F(DatasetCore, RecordBuffersWiderThanSixtyFourKilobytes) {
    TTableDefinition definition;
    // The texts alone take 127 * 512 = 65,024 bytes. The 512-character key in the bookmark then
    // carries the buffer past 65,535.
    for (int16_t n = 1; n <= 127; ++n) definition.Fields.push_back(MakeField(n, "F" + std::to_string(n), dtString, 512));
    definition.Indexes[PrimaryIndexSlot] = MakeIndex("", {1});
    Program.Create("Wide", definition);
    AppendTexts(*Program.Open("Wide"), {"beta", "alpha", "gamma"});
    auto dataSet = MakeDataSet(Program, "Wide");
    dataSet->Open();
    // This guards the test itself: with a smaller buffer the checks below would pass without
    // crossing the limit. An offset held in 16 bits would wrap around and point back into the
    // record image.
    ASSERT_GT(dataSet->RecordSize() + 8 + dataSet->BookmarkSize(), 65535);
    dataSet->Last();
    EXPECT_EQ(dataSet->RecNo(), 3);
    EXPECT_EQ(dataSet->FieldByName("F1")->AsString(), "gamma");
    const TBookmark last = dataSet->GetBookmark();
    // Moving to "alpha" and back makes the bookmark do real work. It was read from beyond the wide
    // image, and damage to it would lead to another record or to none.
    dataSet->First();
    EXPECT_EQ(dataSet->FieldByName("F1")->AsString(), "alpha");
    dataSet->GotoBookmark(last);
    EXPECT_EQ(dataSet->RecNo(), 3);
    EXPECT_EQ(dataSet->FieldByName("F1")->AsString(), "gamma");
}

}  // namespace
}  // namespace varnok4_test
