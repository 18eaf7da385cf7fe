// Filters of a cursor: adding, activating, deactivating and dropping them, the
// messages of bad filter texts, the filtered view and its upkeep record by record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/cursor/navigation_test_support.h"
#include "gen4/support/expr_value_access.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Program.MakeTable("varnok4table", CursorTableDefinition(EvenOddFields()));
        Cursor = Program.Open("varnok4table", true);
        for (int32_t i = 1; i <= 20; ++i) AppendRow(*Cursor, {{std::nullopt, i % 2 == 1 ? "ODD" : "EVEN"}});
    }

    TFilter* Add(const std::string& text, bool caseInsensitive = true) {
        return Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, caseInsensitive, true);
    }

    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(FilterTest, TheTestProgramsFilterFindsTheEvenRecordsRecordByRecord) {
    TFilter* filter = Add("EvenOrOdd = 'Even'");
    ASSERT_EQ(filter->Tree->TokenClass, tcCompareOperator);
    EXPECT_EQ(filter->Tree->CaseInsensitive, 1);
    EXPECT_EQ(filter->Tree->PartialLength, 0);
    EXPECT_EQ(filter->OptimizationLevel, olUnoptimized) << "no index starts with EvenOrOdd";
    EXPECT_STREQ(OptimizationLevelName(filter->OptimizationLevel), "UN-OPTIMIZED");
    EXPECT_FALSE(filter->Active);

    Cursor->ActivateFilter(filter);
    EXPECT_TRUE(Cursor->Position.Filtered);
    EXPECT_EQ(Cursor->Position.FilteredCount, 10);
    EXPECT_EQ(SetRecords(Cursor->Position.FilterBitmap), (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
    EXPECT_TRUE(Cursor->Position.FilteredKeyList.empty()) << "50 percent is above the threshold";

    TFilter* exact = Add("EvenOrOdd = 'Even'", false);
    Cursor->DeactivateFilter(filter);
    Cursor->ActivateFilter(exact);
    EXPECT_EQ(Cursor->Position.FilteredCount, 0) << "with case 'Even' is no record's value";
}

TEST_F(FilterTest, BadFilterTextsAreRefusedWithTheirMessages) {
    struct Case {
        std::string Text;
        std::string Message;
    };
    const std::vector<Case> cases = {
        {"EvenOrOdd",
         "VARNOK Engine Error # 10051 Filter error for the table 'varnok4table' - filter expression must be a boolean expression at line 0, "
         "column 0"},
        {"EvenOrOdd = 'Even' extra",
         "VARNOK Engine Error # 10051 Filter error for the table 'varnok4table' - Invalid expression extra found in filter expression at line "
         "1, column 20"},
        {"EvenOrOdd = 'Even')",
         "VARNOK Engine Error # 10051 Filter error for the table 'varnok4table' - Invalid expression ) found in filter expression at line 1, "
         "column 19"},
    };
    for (const Case& c : cases) {
        auto [code, message] = EngineErrorOf([&] { Add(c.Text); });
        EXPECT_EQ(code, VARNOK_INVALIDFILTER) << c.Text;
        EXPECT_EQ(message, c.Message) << c.Text;
    }
    auto [code, message] = EngineErrorOf([&] { Add("Missing = 1"); });
    EXPECT_EQ(code, VARNOK_INVALIDFILTER);
    EXPECT_NE(message.find("in filter expression at line 1"), std::string::npos) << message;

    auto [noneCode, noneMessage] = EngineErrorOf(
        [&] { Cursor->AddFilter(nullptr, "", nullptr, false, nullptr, false, false, false, false); });
    EXPECT_EQ(noneCode, VARNOK_INVALIDFILTER);
    EXPECT_EQ(noneMessage, "VARNOK Engine Error # 10051 Filter error for the table 'varnok4table' - invalid filter specified at line 0, column 0");
    EXPECT_TRUE(Cursor->GetFilters().empty()) << "a refused text adds nothing";
}

TEST_F(FilterTest, TheSixtyFifthFilterIsRefused) {
    for (int32_t i = 0; i < MaxCursorFilters; ++i) Add("EvenOrOdd = 'Odd'");
    auto [code, message] = EngineErrorOf([&] { Add("EvenOrOdd = 'Odd'"); });
    EXPECT_EQ(code, VARNOK_INTERNALLIMIT);
    EXPECT_EQ(message, "VARNOK Engine Error # 9482 Too many filters defined for the table 'varnok4table'");
    EXPECT_EQ(Cursor->GetFilters().size(), size_t(MaxCursorFilters));
}

TEST_F(FilterTest, ActivatingDeactivatingAndDroppingOneOrAll) {
    TFilter* odd = Add("EvenOrOdd = 'Odd'");
    TFilter* low = Cursor->AddFilter(
        nullptr, "", nullptr, false,
        [](void*, int32_t, const uint8_t* record, int32_t) { return TDataCursor::GetRecordID(record) <= 6; },
        true, false, false, false);
    TFilter* first = Add("EvenOrOdd = 'Even'");
    // A filter evaluated after the others stays behind those without the flag.
    ASSERT_EQ(Cursor->GetFilters().back().get(), low);
    EXPECT_EQ(Cursor->GetFilters().front().get(), odd);
    EXPECT_EQ(Cursor->GetFilters()[1].get(), first);
    EXPECT_TRUE(Cursor->FiltersNeedRefresh() == false) << "an inactive callback asks for nothing";

    Cursor->ActivateFilter(odd);
    Cursor->ActivateFilter(low);
    EXPECT_TRUE(Cursor->FiltersNeedRefresh());
    EXPECT_EQ(SetRecords(Cursor->Position.FilterBitmap), (std::vector<int32_t>{1, 3, 5}));

    Cursor->ActivateFilter(nullptr);
    EXPECT_EQ(Cursor->Position.FilteredCount, 0) << "odd and even at once";
    Cursor->DeactivateFilter(nullptr);
    EXPECT_FALSE(Cursor->Position.Filtered) << "index order without an active filter";
    for (auto& filter : Cursor->GetFilters()) EXPECT_FALSE(filter->Active);

    Cursor->DropFilter(first);
    EXPECT_EQ(Cursor->GetFilters().size(), 2u);
    EXPECT_EQ(EngineErrorOf([&] { Cursor->ActivateFilter(first); }).first, VARNOK_NOSUCHFILTER);
    EXPECT_EQ(EngineErrorOf([&] { Cursor->DeactivateFilter(first); }).second,
              "VARNOK Engine Error # 10050 Invalid filter handle specified for the table 'varnok4table'");
    EXPECT_EQ(EngineErrorOf([&] { Cursor->DropFilter(first); }).first, VARNOK_NOSUCHFILTER);
    Cursor->DropFilter(nullptr);
    EXPECT_TRUE(Cursor->GetFilters().empty());
}

TEST_F(FilterTest, NaturalOrderShowsLiveRecordsOnlyWithOrWithoutFilters) {
    // Editing works on the record the cursor stands on.
    Cursor->SetToRecNo(3);
    ASSERT_EQ(Cursor->GetPhysicalRecNo(), 3);
    std::vector<uint8_t> third = ReadImage(*Cursor, 3);
    Cursor->DeleteRecord(third.data());
    TFilter* odd = Add("EvenOrOdd = 'Odd'");
    Cursor->SwitchToIndex(NaturalOrderIndex);
    Cursor->UpdateFilterState();
    EXPECT_TRUE(Cursor->Position.Filtered) << "natural order is always filtered";
    Cursor->CountFilteredRecords();
    EXPECT_EQ(Cursor->Position.FilteredCount, 19) << "the deleted slot is no record";
    EXPECT_FALSE(Cursor->Position.FilterBitmap.GetBit(3));

    Cursor->ActivateFilter(odd);
    EXPECT_EQ(Cursor->Position.FilteredCount, 9);
    Cursor->DeactivateFilter(odd);
    EXPECT_TRUE(Cursor->Position.Filtered);
    EXPECT_EQ(Cursor->Position.FilteredCount, 19);
    EXPECT_TRUE(Cursor->Position.FilteredKeyList.empty());
}

TEST_F(FilterTest, ChangedRecordsKeepTheBitmapsCurrent) {
    TFilter* even = Add("EvenOrOdd = 'Even'");
    Cursor->ActivateFilter(even);
    ASSERT_EQ(Cursor->Position.FilteredCount, 10);

    // A new record that passes.
    AppendRow(*Cursor, {{std::nullopt, "EVEN"}});
    std::vector<uint8_t> added = ReadImage(*Cursor, 21);
    EXPECT_TRUE(Cursor->RecordMatchesFilters(21, added.data()));
    EXPECT_EQ(Cursor->Position.FilteredCount, 11);
    EXPECT_TRUE(even->Bitmap->GetBit(21));

    // A record changed so that it fails.
    Cursor->SetToRecNo(2);
    ASSERT_EQ(Cursor->GetPhysicalRecNo(), 2);
    std::vector<uint8_t> second = ReadImage(*Cursor, 2);
    Cursor->PutField(1, second.data(), "ODD");
    Cursor->ModifyRecord(second.data());
    Cursor->UpdateRecordInFilters(2, ReadImage(*Cursor, 2).data());
    EXPECT_EQ(Cursor->Position.FilteredCount, 10);
    EXPECT_FALSE(Cursor->Position.FilterBitmap.GetBit(2));

    // A deleted record leaves the view once, however often it is reported.
    Cursor->SetToRecNo(4);
    ASSERT_EQ(Cursor->GetPhysicalRecNo(), 4);
    std::vector<uint8_t> fourth = ReadImage(*Cursor, 4);
    Cursor->DeleteRecord(fourth.data());
    EXPECT_FALSE(Cursor->RecordMatchesFilters(4, ReadImage(*Cursor, 4).data()));
    Cursor->RemoveRecordFromFilters(4);
    EXPECT_EQ(Cursor->Position.FilteredCount, 9);
    EXPECT_EQ(SetRecords(Cursor->Position.FilterBitmap), ReferenceRecords(*Cursor, *even));

    // A full evaluation agrees with the record-wise upkeep.
    Cursor->EvaluateAllFilters();
    Cursor->CountFilteredRecords();
    EXPECT_EQ(Cursor->Position.FilteredCount, 9);
}

// A shared table of one indexed integer N, filled with `rows` rows, and two
// cursors on it: one that does not follow the other's changes by itself, in
// natural order, and the other.
struct TwoCursorTable {
    TwoCursorTable(const std::string& name, int32_t rows, int32_t (*valueOf)(int32_t)) {
        std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "N", dtInteger)});
        Program.MakeTable(name, CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                               MakeFilterIndex(fields, "ByN", {{1}}, false)}));
        Cursor = Program.Open(name);
        Other = Program.Open(name);
        for (int32_t i = 1; i <= rows; ++i) AppendRow(*Cursor, {{valueOf(i), std::nullopt}});
        Cursor->SuppressRefresh = true;
        Cursor->SwitchToIndex(NaturalOrderIndex);
    }

    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
    std::unique_ptr<TDataCursor> Other;
};

// A join or a sub-select binds a filter's constant again for every outer row.
// The view must hold the matches of the value bound now on the table as it is
// now: after a new value, after the same value again, after another cursor
// changed a record without changing the number of records (for a cursor that
// does not follow others' changes by itself), and after its own delete.
TEST(FilterBindingTest, ReboundFiltersAnswerForTheValueAndTheTableOfNow) {
    TwoCursorTable table("Bound", 200, [](int32_t i) { return i % 50; });
    std::unique_ptr<TDataCursor>& cursor = table.Cursor;
    std::unique_ptr<TDataCursor>& other = table.Other;

    TFilter* filter = cursor->AddFilter(nullptr, "N = 0", nullptr, false, nullptr, true, false, false, true);
    ASSERT_EQ(filter->OptimizationLevel, olOptimized);
    ASSERT_EQ(filter->Tree->Right->TokenClass, tcConstantValue);
    TExpressionPtr source = CopyExpressionNode(*filter->Tree->Right);
    filter->Tree->Right->BindSource = source.get();
    cursor->ActivateFilter(filter);
    // The case where a re-bind may keep the bitmap, which the steps below test.
    EXPECT_TRUE(filter->Repeatable);
    EXPECT_TRUE(filter->Evaluated.Valid);

    auto bindAndCheck = [&](int32_t value, std::vector<int32_t> expected) {
        exprvalue::WriteInteger(*source, value);
        cursor->BindFilterParameters(filter, cursor.get(), TDataCursor::ReadFilterColumn, 0);
        EXPECT_EQ(SetRecords(cursor->Position.FilterBitmap), expected);
        EXPECT_EQ(SetRecords(cursor->Position.FilterBitmap), ReferenceRecords(*cursor, *filter));
        EXPECT_EQ(cursor->Position.FilteredCount, int32_t(expected.size()));
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        std::vector<int32_t> walked;
        while (cursor->GetNextRecord(record.data()) == FetchOk) walked.push_back(cursor->GetPhysicalRecNo());
        EXPECT_EQ(walked, expected);
    };
    {
        SCOPED_TRACE("a new value");
        bindAndCheck(7, {7, 57, 107, 157});
    }
    {
        SCOPED_TRACE("the same value");
        bindAndCheck(7, {7, 57, 107, 157});
    }
    {
        SCOPED_TRACE("the same value after another cursor changed a record");
        std::vector<uint8_t> eighth(size_t(other->GetRecordSize()));
        other->SetToRecNo(8);
        ASSERT_EQ(other->GetCurRecord(eighth.data(), false), FetchOk);
        ASSERT_EQ(other->GetCurRecord(eighth.data(), true), FetchOk);
        const int32_t seven = 7;
        other->PutField(1, eighth.data(), &seven);
        other->ModifyRecord(eighth.data());
        bindAndCheck(7, {7, 8, 57, 107, 157});
    }
    {
        SCOPED_TRACE("the same value after the cursor's own delete");
        cursor->SetToBegin();
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
        ASSERT_EQ(cursor->GetPhysicalRecNo(), 7);
        cursor->DeleteRecord(record.data());
        bindAndCheck(7, {8, 57, 107, 157});
    }
    {
        SCOPED_TRACE("back to an earlier value");
        bindAndCheck(8, {58, 108, 158});
    }
}

// Deletes physical record `n` through `by`, standing in natural order.
// Runs `change` on table "Holes" of `folder`, in natural order, in a child
// process: another program's change.
template <class Change>
void ChangeHolesInAnotherProgram(const std::string& folder, Change&& change) {
    ChildProgram child([&](ChildProgram&) {
        OtherProgram second(folder);
        auto theirs = second.Open("Holes");
        theirs->SwitchToIndex(NaturalOrderIndex);
        change(*theirs);
        theirs.reset();
        return 0;
    });
    ASSERT_EQ(child.Finish(), 0);
}

void DeleteThrough(TDataCursor& by, int32_t n) {
    std::vector<uint8_t> record(size_t(by.GetRecordSize()));
    by.SetToRecNo(n);
    ASSERT_EQ(by.GetCurRecord(record.data(), false), FetchOk);
    ASSERT_EQ(by.GetCurRecord(record.data(), true), FetchOk);
    by.DeleteRecord(record.data());
}

// The live record slots of the table, read one by one.
std::vector<int32_t> LiveRecordsOf(TDataCursor& cursor) {
    std::vector<int32_t> records;
    cursor.BeginRead();
    for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n)
        if (TDataCursor::GetRecordStatus(ReadImage(cursor, n).data()) == 0) records.push_back(n);
    cursor.EndRead();
    return records;
}

// Activates and drops a filter: the view left is every live record, `expected` of them.
void FilterAndDrop(TDataCursor& cursor, int32_t expected) {
    TFilter* low = cursor.AddFilter(nullptr, "N < 50", nullptr, false, nullptr, false, false, false, true);
    cursor.ActivateFilter(low);
    cursor.DropFilter(low);
    EXPECT_EQ(cursor.Position.FilteredCount, expected);
    EXPECT_EQ(SetRecords(cursor.Position.FilterBitmap), LiveRecordsOf(cursor));
}

// A natural-order view without an active filter is every live record. When the
// table holds deleted slots, finding them reads every record; the answer may
// serve again only while the table is unchanged, also for a cursor that does
// not follow others' changes by itself.
TEST(FilterDropTest, DroppedFiltersLeaveTheLiveRecordsOfNow) {
    TwoCursorTable table("Holes", 100, [](int32_t i) { return i; });
    std::unique_ptr<TDataCursor>& cursor = table.Cursor;
    std::unique_ptr<TDataCursor>& other = table.Other;
    other->SwitchToIndex(1);
    DeleteThrough(*other, 10);
    DeleteThrough(*other, 20);
    cursor->ForceRefresh();

    {
        SCOPED_TRACE("deleted slots");
        FilterAndDrop(*cursor, 98);
    }
    {
        SCOPED_TRACE("again on the unchanged table");
        FilterAndDrop(*cursor, 98);
    }
    {
        SCOPED_TRACE("after another cursor deleted a record");
        DeleteThrough(*other, 30);
        FilterAndDrop(*cursor, 97);
    }
    {
        SCOPED_TRACE("after another cursor appended a record");
        AppendRow(*other, {{101, std::nullopt}});
        FilterAndDrop(*cursor, 98);
    }
}

// The cursor keeps its list of live records through its own deletions and the
// commit that writes them; a rollback, another cursor's change and another
// program's change each make it read the records again.
TEST(FilterDropTest, TheLiveRecordsFollowOwnDeletesRollbacksAndOthersChanges) {
    std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "N", dtInteger)});
    CursorProgram program;
    program.MakeTable("Holes", CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                              MakeFilterIndex(fields, "ByN", {{1}}, false)}));
    std::unique_ptr<TDataCursor> cursor = program.Open("Holes");
    std::unique_ptr<TDataCursor> other = program.Open("Holes");
    for (int32_t i = 1; i <= 100; ++i) AppendRow(*cursor, {{i, std::nullopt}});
    cursor->SwitchToIndex(NaturalOrderIndex);
    DeleteThrough(*cursor, 5);
    FilterAndDrop(*cursor, 99);
    {
        SCOPED_TRACE("own deletes");
        DeleteThrough(*cursor, 6);
        DeleteThrough(*cursor, 60);
        FilterAndDrop(*cursor, 97);
    }
    {
        SCOPED_TRACE("own deletes committed");
        program.Directory->StartTransaction();
        DeleteThrough(*cursor, 7);
        FilterAndDrop(*cursor, 96);
        program.Directory->Commit(false, true);
        FilterAndDrop(*cursor, 96);
    }
    {
        SCOPED_TRACE("own deletes rolled back");
        FilterAndDrop(*cursor, 96);
        program.Directory->StartTransaction();
        DeleteThrough(*cursor, 8);
        DeleteThrough(*cursor, 9);
        FilterAndDrop(*cursor, 94);
        program.Directory->Rollback();
        cursor->ForceRefresh();
        FilterAndDrop(*cursor, 96);
    }
    {
        SCOPED_TRACE("another cursor deletes and appends");
        FilterAndDrop(*cursor, 96);
        DeleteThrough(*other, 30);
        FilterAndDrop(*cursor, 95);
        AppendRow(*other, {{101, std::nullopt}});
        FilterAndDrop(*cursor, 96);
    }
    {
        SCOPED_TRACE("own delete after another cursor's");
        FilterAndDrop(*cursor, 96);
        DeleteThrough(*other, 31);
        DeleteThrough(*cursor, 32);
        FilterAndDrop(*cursor, 94);
    }
    // Another program's round: a delete or an append in a child process.
    const std::string folder = program.Folder.Engine();
    auto inAnotherProgram = [&](auto&& change) { ChangeHolesInAnotherProgram(folder, change); };
    {
        SCOPED_TRACE("another program deletes");
        FilterAndDrop(*cursor, 94);
        inAnotherProgram([&](TDataCursor& theirs) { DeleteThrough(theirs, 40); });
        cursor->Refresh();
        FilterAndDrop(*cursor, 93);
    }
    {
        SCOPED_TRACE("another program appends");
        FilterAndDrop(*cursor, 93);
        inAnotherProgram([](TDataCursor& theirs) { AppendRow(theirs, {{102, std::nullopt}}); });
        cursor->Refresh();
        FilterAndDrop(*cursor, 94);
    }
    {
        SCOPED_TRACE("own delete after another program's");
        FilterAndDrop(*cursor, 94);
        inAnotherProgram([&](TDataCursor& theirs) { DeleteThrough(theirs, 41); });
        DeleteThrough(*cursor, 42);
        FilterAndDrop(*cursor, 92);
    }
}

// A cursor on `name` opened as a statement opens its source tables: in
// natural order, its view every live record of the table.
std::unique_ptr<TDataCursor> OpenAsSource(TDataDirectory& directory, const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(name);
    cursor->QuerySource = true;
    cursor->OpenCursor();
    return cursor;
}

// Deletes physical record `n` through `by`, found by a walk in the order `by` stands in.
void DeletePhysical(TDataCursor& by, int32_t n) {
    std::vector<uint8_t> record(size_t(by.GetRecordSize()));
    by.SetToBegin();
    while (by.GetNextRecord(record.data()) == FetchOk && by.GetPhysicalRecNo() != n) {
    }
    ASSERT_EQ(by.GetPhysicalRecNo(), n);
    ASSERT_EQ(by.GetCurRecord(record.data(), true), FetchOk);
    by.DeleteRecord(record.data());
}

// The cursor's view is the live slots read one by one, `expected` of them:
// its bitmap, its record count, a walk's physical records, and the record
// each record number of the view stands for.
void ExpectViewOfLiveRecords(TDataCursor& cursor, size_t expected) {
    const std::vector<int32_t> live = LiveRecordsOf(cursor);
    ASSERT_EQ(live.size(), expected);
    EXPECT_EQ(cursor.GetRecordCount(), int32_t(expected));
    EXPECT_EQ(cursor.GetTableRecordCount(), int32_t(expected));
    EXPECT_EQ(SetRecords(cursor.Position.FilterBitmap), live);
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    std::vector<int32_t> walked;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) walked.push_back(cursor.GetPhysicalRecNo());
    EXPECT_EQ(walked, live);
    for (size_t n = 1; n <= live.size(); ++n) {
        cursor.SetToRecNo(int32_t(n));
        EXPECT_EQ(cursor.GetPhysicalRecNo(), live[n - 1]) << "record number " << n;
    }
}

// The same for a cursor opened over the table now.
void ExpectNewViewOfLiveRecords(TDataDirectory& directory, const std::string& name, size_t expected) {
    std::unique_ptr<TDataCursor> fresh = OpenAsSource(directory, name);
    ExpectViewOfLiveRecords(*fresh, expected);
}

// The live records a cursor read over a table with deleted slots serve every
// cursor opened over the table after it, kept in step with the table's own
// appends and deletes (no cursor then reads every slot again), and read again
// after a rollback, another program's change or an emptied table.
TEST(FilterDropTest, NewCursorsSeeTheLiveRecordsOfNowAfterEachKindOfChange) {
    std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "N", dtInteger)});
    CursorProgram program;
    program.MakeTable("Holes", CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                              MakeFilterIndex(fields, "ByN", {{1}}, false)}));
    std::unique_ptr<TDataCursor> writer = program.Open("Holes");
    writer->SwitchToIndex(NaturalOrderIndex);
    TDataDirectory& directory = *program.Directory;
    for (int32_t i = 1; i <= 40; ++i) AppendRow(*writer, {{i, std::nullopt}});
    DeletePhysical(*writer, 5);
    DeletePhysical(*writer, 10);
    ExpectNewViewOfLiveRecords(directory, "Holes", 38);
    TDataTable& table = *writer->GetTable();
    ASSERT_NE(table.KnownLiveRecords(), nullptr) << "the walk over every slot is kept";

    // Each step changes the table through this program's cursors; the list
    // follows it, and the next new cursor shows the records of now.
    struct Step {
        const char* Name;
        std::function<void()> Change;
        size_t Live;
    };
    std::unique_ptr<TDataCursor> other = program.Open("Holes");
    const std::vector<Step> followed = {
        {"deletes",
         [&] {
             DeletePhysical(*writer, 11);
             DeletePhysical(*writer, 40);
         },
         36},
        {"appends into freed slots",
         [&] {
             for (int32_t i = 0; i < 3; ++i) AppendRow(*writer, {{100 + i, std::nullopt}});
         },
         39},
        {"appends into the last freed slot and at the end",
         [&] {
             for (int32_t i = 0; i < 3; ++i) AppendRow(*writer, {{200 + i, std::nullopt}});
         },
         42},
        {"another cursor of the program deletes and appends",
         [&] {
             other->SwitchToIndex(NaturalOrderIndex);
             DeletePhysical(*other, 20);
             DeletePhysical(*other, 1);
             AppendRow(*other, {{300, std::nullopt}});
         },
         41},
        {"a cursor deletes its first and last record",
         [&] {
             auto source = OpenAsSource(directory, "Holes");
             DeletePhysical(*source, 2);
             DeletePhysical(*source, 42);
         },
         39},
        {"a committed transaction",
         [&] {
             directory.StartTransaction();
             DeletePhysical(*writer, 30);
             AppendRow(*writer, {{400, std::nullopt}});
             AppendRow(*writer, {{401, std::nullopt}});
             ExpectNewViewOfLiveRecords(directory, "Holes", 40);
             directory.Commit(false, true);
         },
         40},
    };
    for (const Step& step : followed) {
        SCOPED_TRACE(step.Name);
        step.Change();
        EXPECT_NE(table.KnownLiveRecords(), nullptr) << "the list follows the table's own writes";
        ExpectNewViewOfLiveRecords(directory, "Holes", step.Live);
    }

    {
        SCOPED_TRACE("a rolled-back transaction");
        directory.StartTransaction();
        DeletePhysical(*writer, 31);
        DeletePhysical(*writer, 32);
        AppendRow(*writer, {{500, std::nullopt}});
        ExpectNewViewOfLiveRecords(directory, "Holes", 39);
        directory.Rollback();
        EXPECT_EQ(table.KnownLiveRecords(), nullptr);
        ExpectNewViewOfLiveRecords(directory, "Holes", 40);
    }
    // Another program's changes, in a child process; this program notices
    // them at its refresh.
    const std::string folder = program.Folder.Engine();
    auto inAnotherProgram = [&](auto&& change) { ChangeHolesInAnotherProgram(folder, change); };
    {
        SCOPED_TRACE("another program deletes");
        ExpectNewViewOfLiveRecords(directory, "Holes", 40);
        inAnotherProgram([&](TDataCursor& theirs) { DeletePhysical(theirs, 33); });
        writer->Refresh();
        ExpectNewViewOfLiveRecords(directory, "Holes", 39);
    }
    {
        SCOPED_TRACE("another program deletes a record and fills its slot again");
        ExpectNewViewOfLiveRecords(directory, "Holes", 39);
        inAnotherProgram([&](TDataCursor& theirs) {
            DeletePhysical(theirs, 34);
            AppendRow(theirs, {{600, std::nullopt}});
        });
        writer->Refresh();
        ExpectNewViewOfLiveRecords(directory, "Holes", 39);
    }
    writer.reset();
    other.reset();
    {
        SCOPED_TRACE("an emptied table filled again");
        std::unique_ptr<TDataCursor> owner = program.Open("Holes", true);
        owner->SwitchToIndex(NaturalOrderIndex);
        auto expectOwnView = [&](size_t expected) {
            owner->ForceRefresh();
            ExpectViewOfLiveRecords(*owner, expected);
        };
        DeletePhysical(*owner, 3);
        expectOwnView(38);
        owner->EmptyTable();
        for (int32_t i = 1; i <= 6; ++i) AppendRow(*owner, {{i, std::nullopt}});
        DeletePhysical(*owner, 4);
        expectOwnView(5);
        AppendRow(*owner, {{7, std::nullopt}});
        DeletePhysical(*owner, 6);
        expectOwnView(5);
    }
}

class FilterKeyListTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "N", dtInteger)});
        Program.MakeTable("Many", CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                                 MakeFilterIndex(fields, "ByN", {{1}}, false)}));
        Cursor = Program.Open("Many", true);
        for (int32_t i = 1; i <= 1000; ++i) AppendRow(*Cursor, {{i, std::nullopt}});
    }

    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(FilterKeyListTest, ASortedKeyListIsKeptForOnePercentAndNoMore) {
    Cursor->SwitchToIndex(1);
    TFilter* ten = Cursor->AddFilter(nullptr, "N > 990", nullptr, false, nullptr, false, false, false, true);
    EXPECT_EQ(ten->OptimizationLevel, olOptimized);
    Cursor->ActivateFilter(ten);
    EXPECT_EQ(Cursor->Position.FilteredCount, 10);
    ASSERT_EQ(Cursor->Position.FilteredKeyList.size(), 10u);
    EXPECT_EQ(Cursor->Position.KeyListIndex, 1);
    for (size_t i = 1; i < 10; ++i)
        EXPECT_LT(Cursor->CompareKeys(Cursor->Position.FilteredKeyList[i - 1].data(),
                                      Cursor->Position.FilteredKeyList[i].data(), Cursor->GetCurrentKeySize()),
                  0);
    int32_t at = -1;
    EXPECT_TRUE(Cursor->SearchFilterKeys(Cursor->Position.FilteredKeyList[3].data(), at));
    EXPECT_EQ(at, 3);

    Cursor->DropFilter(ten);
    TFilter* eleven = Cursor->AddFilter(nullptr, "N >= 990", nullptr, false, nullptr, false, false, false, true);
    Cursor->ActivateFilter(eleven);
    EXPECT_EQ(Cursor->Position.FilteredCount, 11);
    EXPECT_TRUE(Cursor->Position.FilteredKeyList.empty());
}

// Evaluated again after the table grew, each filter's bitmap and the view hold
// exactly the matches of now, whatever the filter's bitmap held before; with
// several filters the view is their intersection.
TEST_F(FilterKeyListTest, ReactivatedFiltersCountTheMatchesOfNow) {
    struct Case {
        std::vector<std::string> Texts;
        int32_t Before;
        int32_t After;  // once rows 1001..1010 are appended
    };
    const std::vector<Case> cases = {
        {{"N > 990"}, 10, 20},
        {{"N > 990 AND N < 1005"}, 10, 14},
        {{"N < 3 OR N > 998"}, 4, 14},
        {{"N > 990", "N - 1 < 1000"}, 10, 10},
        {{"N + 0 > 995", "N < 1003"}, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Texts[0]);
        std::vector<TFilter*> filters;
        for (const std::string& text : c.Texts)
            filters.push_back(Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, true));
        Cursor->ActivateFilter(nullptr);
        EXPECT_EQ(Cursor->GetRecordCount(), c.Before);
        Cursor->DeactivateFilter(nullptr);
        for (int32_t i = 1001; i <= 1010; ++i) AppendRow(*Cursor, {{i, std::nullopt}});
        Cursor->ActivateFilter(nullptr);
        EXPECT_EQ(Cursor->GetRecordCount(), c.After);
        TRecordsBitmap both;
        both.SetSize(Cursor->GetPhysicalRecordCount());
        both.SetAll();
        for (TFilter* filter : filters) both.AndBitmap(*filter->Bitmap);
        EXPECT_EQ(SetRecords(Cursor->Position.FilterBitmap), SetRecords(both));
        // The next case starts from the thousand rows again.
        Cursor->DropFilter(nullptr);
        Cursor->SetToEnd();
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        for (int32_t i = 0; i < 10; ++i) {
            ASSERT_EQ(Cursor->GetPriorRecord(record.data()), FetchOk);
            Cursor->DeleteRecord(record.data());
        }
    }
}

// Matching records that lie out of index order give the list in index order,
// and navigation walks it that way.
TEST(FilterKeyListOrderTest, ScatteredRecordsGiveASortedList) {
    std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "N", dtInteger)});
    CursorProgram program;
    program.MakeTable("Scattered", CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                                  MakeFilterIndex(fields, "ByN", {{1}}, false)}));
    std::unique_ptr<TDataCursor> cursor = program.Open("Scattered", true);
    // A permutation of 0..999 whose small values lie far apart and out of order.
    for (int32_t i = 1; i <= 1000; ++i) AppendRow(*cursor, {{int32_t(int64_t(i) * 7919 % 1000), std::nullopt}});
    cursor->SwitchToIndex(1);
    TFilter* filter = cursor->AddFilter(nullptr, "N < 10", nullptr, false, nullptr, false, false, false, true);
    cursor->ActivateFilter(filter);
    ASSERT_EQ(cursor->Position.FilteredKeyList.size(), 10u);
    cursor->SetToBegin();
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    std::vector<int32_t> walked;
    while (cursor->GetNextRecord(record.data()) == FetchOk) {
        int32_t n = -1;
        bool isNull = false;
        cursor->GetField(1, record.data(), &n, isNull);
        walked.push_back(n);
    }
    EXPECT_EQ(walked, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace varnok4_test
