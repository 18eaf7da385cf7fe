// Filters, key buffers, ranges and searching of the dataset, over the test
// program's table: twenty records whose EvenOrOdd holds "ODD" for odd and
// "EVEN" for even record numbers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gen4/components/dataset.h"
#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "platform/application.h"
#include "platform/data_source.h"

namespace varnok4 {
namespace {

using namespace platform;
using varnok4_test::CursorProgram;
using varnok4_test::CursorTableDefinition;
using varnok4_test::MakeField;

// A dataset over one table of the test database, its cursor made and opened
// straight on the database.
class TTestDataSet : public TVARNOKDataSet {
public:
    // The directory is kept as a plain pointer and must outlive the dataset. An empty index name
    // leaves the cursor on its primary index.
    TTestDataSet(TComponent* AOwner, TDataDirectory* Directory, std::string TableName, std::string IndexName)
        : TVARNOKDataSet(AOwner),
          FDirectory(Directory),
          FTableName(std::move(TableName)),
          FIndexName(std::move(IndexName)) {}

    TDataCursor* CreateHandle() override {
        // The smart pointer frees the cursor if opening it or choosing the index raises an error.
        // Only a finished cursor is released to the caller, who then owns it. The index is chosen
        // after the cursor is open.
        auto cursor = std::make_unique<TDataCursor>(*FDirectory);
        cursor->SetTableName(FTableName);
        cursor->OpenCursor();
        if (!FIndexName.empty()) cursor->SetIndexName(FIndexName);
        return cursor.release();
    }

    std::vector<uint8_t> KeyBufferBytes(int Index) const {
        // Copies the key's header together with its record image. Comparing two copies therefore
        // also notices a change in the header when the field values are equal.
        return std::vector<uint8_t>(KeyBuffer(Index), KeyBuffer(Index) + KeyHeaderSize + FRecordSize);
    }

private:
    TDataDirectory* FDirectory;
    std::string FTableName;
    std::string FIndexName;
};

// The non-unique index on EvenOrOdd.
TIndexDescriptor EvenOrOddIndex(const TFieldDescriptor& field) {
    TIndexDescriptor index;
    index.SetName("ByEvenOrOdd");
    // Twenty records share two values, so a unique index would refuse the third record.
    index.SetUnique(false);
    index.SetFieldCount(1);
    index.SetFieldNumber(0, field.Number());
    // The key size is derived from the field's compare size, so it follows the length of the text
    // field and must not be replaced by a fixed number.
    index.SetKeySize(uint16_t(4 + GetFieldCompareSize(field) + 1));
    return index;
}

// The filter texts say 'Even' and 'Odd' while the table holds upper case, so without
// foCaseInsensitive they would match nothing.
const TFilterOptions ButtonOptions{foCaseInsensitive, foNoPartialCompare};

// Each test starts with three filled tables and Data open on the one without a secondary index.
// Members are destroyed in reverse order, so Data goes before Program, whose directory its cursor
// uses.
class DataSetFilters : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> fields = varnok4_test::EvenOddFields();
        MakeTable("varnok4table", CursorTableDefinition(fields));
        MakeTable("indexed", CursorTableDefinition(fields, {TIndexDescriptor::DefaultPrimary(),
                                                            EvenOrOddIndex(fields[0])}));
        // The BLOB field of this table serves the test that has Locate refuse such fields; its
        // value is never set.
        MakeTable("notes", CursorTableDefinition({fields[0], MakeField(2, "Notes", dtBlob, 0, dstMemo)}));
        Data = Open("varnok4table");
        // The handler is attached after the opening, so that scroll is not counted. Tests that
        // count set Scrolls back to 0 just before the step they check.
        Data->AfterScroll = [this](TDataSet&) { ++Scrolls; };
    }

    void MakeTable(const std::string& name, const CursorTableDefinition& definition) {
        Program.MakeTable(name, definition);
        std::unique_ptr<TDataCursor> cursor = Program.Open(name);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int i = 1; i <= 20; ++i) {
            // The one buffer is reused for all twenty records, so it is reset each time and
            // nothing carries over from the record before.
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(1, record.data(), i % 2 == 1 ? "ODD" : "EVEN");
            cursor->AppendRecord(record.data());
        }
    }

    ComponentPtr<TTestDataSet> Open(const std::string& table, const std::string& index = "") {
        auto dataSet = CreateComponent<TTestDataSet>(Program.Directory.get(), table, index);
        dataSet->Open();
        return dataSet;
    }

    static std::string Value(TDataSet& dataSet) { return dataSet.FieldByName("EvenOrOdd")->AsString(); }

    // The values of the view, first to last.
    static std::vector<std::string> Values(TDataSet& dataSet) {
        std::vector<std::string> values;
        for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) values.push_back(Value(dataSet));
        return values;
    }

    // The values of the rows a control linked to the dataset shows.
    static std::vector<std::string> Rows(TDataLink& link) {
        // Choosing an active row makes the fields read that row's buffer without moving the
        // dataset. The original row must be put back at the end, or later reads would come from
        // the last row visited.
        const int active = link.ActiveRecord();
        std::vector<std::string> rows;
        for (int i = 0; i < link.RecordCount(); ++i) {
            link.SetActiveRecord(i);
            rows.push_back(Value(*link.DataSet()));
        }
        link.SetActiveRecord(active);
        return rows;
    }

    static bool AnyCursorFilterActive(TVARNOKDataSet& dataSet) {
        for (const auto& filter : dataSet.Cursor()->GetFilters())
            if (filter->Active) return true;
        return false;
    }

    // The message of the database error a call raises.
    template <class Call>
    static std::string ErrorOf(Call&& call) {
        // Only database errors are turned into text; any other exception passes through and fails
        // the test. A call that raises nothing gives "no error", which matches none of the
        // expected messages.
        try {
            call();
        } catch (const EDatabaseError& e) {
            return e.Message;
        }
        return "no error";
    }

    CursorProgram Program;
    ComponentPtr<TTestDataSet> Data;
    int Scrolls = 0;
};

// ---------------------------------------------------------------- filters

TEST_F(DataSetFilters, TheTestProgramsThreeButtons) {
    // "Filter For Even": the text and options are only stored until Filtered.
    Data->SetFilter("EvenOrOdd = 'Even'");
    Data->SetFilterOptions(ButtonOptions);
    EXPECT_TRUE(Data->Cursor()->GetFilters().empty());
    EXPECT_EQ(Data->RecordCount(), 20);
    Scrolls = 0;
    // Turning the filter on builds it on the cursor and goes to the first record that passes,
    // record 2. This is one scroll, and the count falls from 20 to 10.
    Data->SetFiltered(true);
    EXPECT_EQ(Scrolls, 1);
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_EQ(Data->RecNo(), 2) << "the record keeps its place in the index";
    EXPECT_EQ(Value(*Data), "EVEN");
    Data->Next();
    EXPECT_EQ(Data->RecNo(), 4);

    // "Filter For Odd" while the even filter is in force: the new text applies
    // at once, and each unchanged setting still goes to the first record.
    Scrolls = 0;
    Data->SetFilter("EvenOrOdd = 'Odd'");
    EXPECT_EQ(Scrolls, 1);
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_EQ(Data->RecNo(), 1);
    EXPECT_EQ(Value(*Data), "ODD");
    EXPECT_EQ(Data->Cursor()->GetFilters().size(), 1u) << "the even filter was dropped";
    // Moving to record 3 first makes the return to record 1 visible when the same options are set
    // again. The scrolls add up to 5: the new text, this move, the options, the second move and
    // Filtered.
    Data->Next();
    Data->SetFilterOptions(ButtonOptions);
    EXPECT_EQ(Data->RecNo(), 1);
    Data->Next();
    Data->SetFiltered(true);
    EXPECT_EQ(Data->RecNo(), 1);
    EXPECT_EQ(Scrolls, 5);

    // "No Filter": the filter stays on the cursor, inactive.
    Data->SetFiltered(false);
    EXPECT_EQ(Data->RecordCount(), 20);
    EXPECT_EQ(Data->RecNo(), 1);
    EXPECT_EQ(Data->Cursor()->GetFilters().size(), 1u);
    EXPECT_FALSE(AnyCursorFilterActive(*Data));
}

TEST_F(DataSetFilters, TheFilterComparesWithCaseUnlessTheOptionsSayNot) {
    // Without the case option 'Even' is not equal to "EVEN", so no record passes. The view is
    // empty, and RecNo gives 0.
    Data->SetFilter("EvenOrOdd = 'Even'");
    Data->SetFiltered(true);
    EXPECT_EQ(Data->RecordCount(), 0) << "the stored texts are upper case";
    EXPECT_TRUE(Data->IsEmpty());
    EXPECT_EQ(Data->RecNo(), 0);
    // A change of the options alone builds the filter again.
    Data->SetFilterOptions({foCaseInsensitive});
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_EQ(Data->Cursor()->GetFilters().size(), 1u);
}

TEST_F(DataSetFilters, AnUnfilteredDataSetOnlyStoresTheFilter) {
    Data->SetFilterOptions(ButtonOptions);
    // Not even a text the cursor would refuse reaches it.
    Data->SetFilter("EvenOrOdd = ");
    Data->SetFilter("EvenOrOdd = 'Odd'");
    EXPECT_TRUE(Data->Cursor()->GetFilters().empty());
    EXPECT_EQ(Data->RecordCount(), 20);
    // The filter is built here, from the last stored text. The incomplete one before it was
    // replaced without ever being parsed.
    Data->SetFiltered(true);
    EXPECT_EQ(Values(*Data), std::vector<std::string>(10, "ODD"));

    // The settings survive closing and apply at the next open.
    Data->Close();
    // The text changes while no cursor exists. The next Open must build the even filter from it
    // and stand on record 2, since Filtered is still on.
    Data->SetFilter("EvenOrOdd = 'Even'");
    Data->Open();
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_EQ(Data->RecNo(), 2);
}

TEST_F(DataSetFilters, ARefusedFilterTextLeavesTheFilterInForce) {
    Data->SetFilterOptions(ButtonOptions);
    Data->SetFilter("EvenOrOdd = 'Even'");
    Data->SetFiltered(true);
    try {
        // The extra word makes the text invalid. The new filter must be accepted before the old
        // one is dropped; in the other order the failed call would leave the dataset with no
        // filter, or with a text that does not match the one in force.
        Data->SetFilter("EvenOrOdd = 'Odd' extra");
        ADD_FAILURE() << "the text was taken";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_INVALIDFILTER);
    }
    EXPECT_EQ(Data->Filter(), "EvenOrOdd = 'Even'");
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_EQ(Data->Cursor()->GetFilters().size(), 1u);
    // An empty text removes the filter.
    Data->SetFilter("");
    EXPECT_EQ(Data->RecordCount(), 20);
    EXPECT_TRUE(Data->Cursor()->GetFilters().empty());
}

TEST_F(DataSetFilters, OnFilterRecordSeesEachRecordThroughTheFields) {
    auto oddOnly = [](TDataSet& dataSet, bool& accept) {
        accept = dataSet.FieldByName("EvenOrOdd")->AsString() == "ODD";
    };
    Data->SetOnFilterRecord(oddOnly);
    EXPECT_TRUE(Data->Cursor()->GetFilters().empty()) << "stored only while unfiltered";
    Data->SetFiltered(true);
    EXPECT_EQ(Values(*Data), std::vector<std::string>(10, "ODD"));
    // The event reads the record under test through the ordinary fields. The dataset must be back
    // in its browse state afterwards, with the fields on its own record again.
    EXPECT_EQ(Data->State(), dsBrowse);

    // Together with an expression filter both must pass.
    Data->SetFilterOptions(ButtonOptions);
    // The event passes odd records and the text passes even ones, so no record satisfies both and
    // the count is 0. Once the event has gone, the text alone leaves 10.
    Data->SetFilter("EvenOrOdd = 'Even'");
    EXPECT_EQ(Data->RecordCount(), 0);
    // Removing the event while filtered drops its filter at once.
    Data->SetOnFilterRecord(nullptr);
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_EQ(Data->Cursor()->GetFilters().size(), 1u);
}

TEST_F(DataSetFilters, TheEventMayUseCalculatedFields) {
    // The record under test is only a record image; the event's writes to a
    // calculated field need the area behind it.
    auto data = CreateComponent<TTestDataSet>(Program.Directory.get(), "varnok4table", "");
    // The fields are made by hand before Open, because a calculated field cannot come from the
    // table.
    auto* field = CreateOwned<TStringField>(*data);
    field->SetFieldName("EvenOrOdd");
    field->SetSize(4);
    field->SetDataSet(data.get());
    auto* tag = CreateOwned<TStringField>(*data);
    tag->SetFieldName("Tag");
    tag->SetFieldKind(fkCalculated);
    tag->SetSize(40);
    tag->SetDataSet(data.get());
    data->SetOnFilterRecord([](TDataSet& dataSet, bool& accept) {
        // The text fills all 40 characters of Tag for each record tested. A buffer of just the
        // record image would be written past its end.
        dataSet.FieldByName("Tag")->SetAsString(std::string(40, 'x'));
        accept = dataSet.FieldByName("EvenOrOdd")->AsString() == "EVEN";
    });
    data->SetFiltered(true);
    data->Open();
    EXPECT_EQ(data->RecordCount(), 10);
    EXPECT_EQ(data->RecNo(), 2);
}

TEST_F(DataSetFilters, AnEventThatRaisesIsShownAndItsAcceptKept) {
    std::vector<std::string> shown;
    Application().OnException = [&](TObject*, const Exception& e) { shown.push_back(e.Message); };
    Data->SetOnFilterRecord([](TDataSet& dataSet, bool& accept) {
        // For an even record the event returns without touching accept, and the record passes, so
        // accept starts as true. For an odd one the false set before the error still counts, which
        // leaves the ten "EVEN" records.
        if (dataSet.FieldByName("EvenOrOdd")->AsString() != "ODD") return;
        accept = false;
        throw EDatabaseError("odd record");
    });
    Data->SetFiltered(true);
    EXPECT_EQ(Values(*Data), std::vector<std::string>(10, "EVEN"));
    // The application outlives this test, and the handler refers to the local list, so it must be
    // removed before the list goes out of scope.
    Application().OnException = nullptr;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "odd record");
}

// ---------------------------------------------------------------- searching

TEST_F(DataSetFilters, FindRecordSearchesThroughTheFiltersAndLeavesThemOff) {
    Data->SetFilterOptions(ButtonOptions);
    Data->SetFilter("EvenOrOdd = 'Even'");
    struct Step {
        const char* Name;
        bool (TDataSet::*Find)();
        int RecNo;
    };
    // The steps build on each other: from the first match, 2, to the next, 4, then to the last,
    // 20, and back to 18. Changing their order changes the expected numbers.
    const Step steps[] = {
        {"FindFirst", &TDataSet::FindFirst, 2},
        {"FindNext", &TDataSet::FindNext, 4},
        {"FindLast", &TDataSet::FindLast, 20},
        {"FindPrior", &TDataSet::FindPrior, 18},
    };
    for (const Step& step : steps) {
        Scrolls = 0;
        EXPECT_TRUE(((*Data).*step.Find)()) << step.Name;
        EXPECT_TRUE(Data->Found()) << step.Name;
        EXPECT_EQ(Data->RecNo(), step.RecNo) << step.Name;
        EXPECT_EQ(Scrolls, 1) << step.Name;
        EXPECT_FALSE(Data->Filtered());
        EXPECT_FALSE(AnyCursorFilterActive(*Data)) << step.Name;
        EXPECT_EQ(Data->RecordCount(), 20) << step.Name;
    }
    // The window is the unfiltered view around the record found.
    Data->Prior();
    EXPECT_EQ(Data->RecNo(), 17);
    EXPECT_EQ(Value(*Data), "ODD");
    {
        auto source = CreateComponent<TDataSource>();
        TDataLink grid;
        // Five rows show what surrounds the record found. After FindFirst stops on record 2, the
        // window holds records 1 to 5, so odd and even values alternate.
        grid.SetBufferCount(5);
        source->SetDataSet(Data.get());
        grid.SetDataSource(source.get());
        ASSERT_TRUE(Data->FindFirst());
        EXPECT_EQ(Rows(grid), (std::vector<std::string>{"ODD", "EVEN", "ODD", "EVEN", "ODD"}));
        // The link is taken off the source while both still exist.
        grid.SetDataSource(nullptr);
    }
    // These three moves bring the dataset to 20, 18 and then 17, so the failed search below starts
    // from a known place away from both ends.
    ASSERT_TRUE(Data->FindLast());
    ASSERT_TRUE(Data->FindPrior());
    Data->Prior();

    // Nothing found: no scroll, and the dataset stays where it was.
    Data->SetFilter("EvenOrOdd = 'None'");
    Scrolls = 0;
    EXPECT_FALSE(Data->FindFirst());
    EXPECT_FALSE(Data->Found());
    EXPECT_EQ(Scrolls, 0);
    EXPECT_EQ(Data->RecNo(), 17);
    EXPECT_FALSE(AnyCursorFilterActive(*Data));
    // The failed search has moved the cursor, so this step checks that it was put back: from 17
    // the next record is 18.
    Data->Next();
    EXPECT_EQ(Data->RecNo(), 18);
}

TEST_F(DataSetFilters, FindRecordWhileFilteredMovesWithinTheFilter) {
    Data->SetFilterOptions(ButtonOptions);
    Data->SetFilter("EvenOrOdd = 'Odd'");
    Data->SetFiltered(true);
    EXPECT_TRUE(Data->FindNext());
    EXPECT_EQ(Data->RecNo(), 3);
    EXPECT_TRUE(Data->FindLast());
    EXPECT_EQ(Data->RecNo(), 19);
    // Record 19 is the last odd one. The search stays within the active filter, so it fails,
    // although record 20 follows in the table.
    EXPECT_FALSE(Data->FindNext());
    EXPECT_EQ(Data->RecordCount(), 10);
    EXPECT_TRUE(AnyCursorFilterActive(*Data));
}

TEST_F(DataSetFilters, LocateFindsTheFirstMatchingRecord) {
    struct Case {
        Variant Value;
        TLocateOptions Options;
        int RecNo;  // 0: not found
    };
    // Both options are needed for a text that differs in case and is also incomplete: "ev" finds
    // record 2 with the two together and nothing with loPartialKey alone. An array with one value
    // counts as that value.
    const std::vector<Case> cases = {
        {"even", {loCaseInsensitive}, 2},
        {"EV", {loPartialKey}, 2},
        {"ev", {loPartialKey, loCaseInsensitive}, 2},
        {"EVEN", {}, 2},
        {"ODD", {}, 1},
        {"even", {}, 0},
        {"ev", {loPartialKey}, 0},
        {"EV", {}, 0},
        {VarArrayOf({"EVEN"}), {}, 2},
    };
    for (const Case& c : cases) {
        // Each case starts on record 20. A match must therefore come from a search that begins at
        // the first record, and a miss must leave the dataset on 20 without a scroll.
        Data->Last();
        Scrolls = 0;
        const std::string what = c.Value.IsArray() ? "an array" : c.Value.ToString();
        EXPECT_EQ(Data->Locate("EvenOrOdd", c.Value, c.Options), c.RecNo != 0) << what;
        EXPECT_EQ(Data->RecNo(), c.RecNo != 0 ? c.RecNo : 20) << what;
        EXPECT_EQ(Scrolls, c.RecNo != 0 ? 1 : 0) << what;
        EXPECT_EQ(Data->State(), dsBrowse) << what;
    }
    // The dataset moves on from the record found.
    ASSERT_TRUE(Data->Locate("EvenOrOdd", "EVEN", {}));
    Data->Next();
    EXPECT_EQ(Data->RecNo(), 3);
}

TEST_F(DataSetFilters, LocateSeesOnlyTheFilteredView) {
    Data->SetFilterOptions(ButtonOptions);
    Data->SetFilter("EvenOrOdd = 'Odd'");
    Data->SetFiltered(true);
    // The table has ten "EVEN" records, but the filter hides them, so the search must not find
    // one.
    EXPECT_FALSE(Data->Locate("EvenOrOdd", "EVEN", {}));
    EXPECT_TRUE(Data->Locate("EvenOrOdd", "ODD", {}));
    EXPECT_EQ(Data->RecordCount(), 10);
}

TEST_F(DataSetFilters, LookupAnswersWithoutMovingTheDataSet) {
    Data->MoveBy(4);
    ASSERT_EQ(Data->RecNo(), 5);
    Scrolls = 0;
    // The matching record is number 2, yet the dataset stays on 5 and shows "ODD". The result is
    // the value of the field named last, or null where nothing matches.
    EXPECT_EQ(Data->Lookup("EvenOrOdd", "EVEN", "EvenOrOdd"), Variant("EVEN"));
    EXPECT_EQ(Data->RecNo(), 5);
    EXPECT_EQ(Value(*Data), "ODD");
    // Lookup compares with case.
    EXPECT_TRUE(Data->Lookup("EvenOrOdd", "even", "EvenOrOdd").IsNull());
    EXPECT_TRUE(Data->Lookup("EvenOrOdd", "NONE", "EvenOrOdd").IsNull());
    EXPECT_EQ(Data->RecNo(), 5);
    EXPECT_EQ(Scrolls, 0);
    EXPECT_EQ(Data->State(), dsBrowse);
    // The next move starts from the dataset's record, not the cursor's.
    Data->Next();
    EXPECT_EQ(Data->RecNo(), 6);
}

TEST_F(DataSetFilters, LocateAndLookupRefuseWhatTheyCannotSearch) {
    const std::string tooMany = [] {
        std::string names = "EvenOrOdd";
        // The loop adds 128 names to the first one, and a list of 129 is refused.
        for (int i = 1; i < 129; ++i) names += ";EvenOrOdd";
        return names;
    }();
    const std::string mismatch = "Number of values does not match number of fields for locate";
    struct Case {
        std::string Fields;
        Variant Values;
        std::string Message;
    };
    // The mismatch is tested in both directions: one value for two fields, alone or in an array,
    // and two values for one field. Locate and Lookup must give the same message, and a refused
    // call must leave the dataset browsing.
    const std::vector<Case> cases = {
        {"", "EVEN", "No fields specified for locate"},
        {tooMany, "EVEN", "Too many fields for locate"},
        {"Missing", "EVEN", "Field 'Missing' not found"},
        {"EvenOrOdd;EvenOrOdd", "EVEN", mismatch},
        {"EvenOrOdd;EvenOrOdd", VarArrayOf({"EVEN"}), mismatch},
        {"EvenOrOdd", VarArrayOf({"EVEN", "ODD"}), mismatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { Data->Locate(c.Fields, c.Values, {}); }), c.Message) << c.Fields;
        EXPECT_EQ(ErrorOf([&] { Data->Lookup(c.Fields, c.Values, "EvenOrOdd"); }), c.Message) << c.Fields;
        EXPECT_EQ(Data->State(), dsBrowse);
    }
    // Two fields with two values are searched as one would expect.
    EXPECT_TRUE(Data->Locate("EvenOrOdd;EvenOrOdd", VarArrayOf({"EVEN", "EVEN"}), {}));
    EXPECT_EQ(Data->RecNo(), 2);

    auto notes = Open("notes");
    EXPECT_EQ(ErrorOf([&] { notes->Locate("EvenOrOdd;Notes", VarArrayOf({"EVEN", "x"}), {}); }),
              "Blob field 'Notes' not allowed in locate or lookup");
    EXPECT_EQ(notes->State(), dsBrowse);
}

// ---------------------------------------------------------------- index information and ranges

TEST_F(DataSetFilters, IndexInformationFollowsTheCurrentIndex) {
    TField* field = Data->FieldByName("EvenOrOdd");
    EXPECT_FALSE(Data->GetIsIndexField(field)) << "the primary index is on RecordID";
    // Position 0 does exist in the primary index, but its RecordID is no field of the dataset, so
    // it cannot be returned. Position 1 is beyond the index and gets the other message.
    EXPECT_EQ(ErrorOf([&] { Data->GetIndexField(0); }), "Cannot access index field 'RecordID'");
    EXPECT_EQ(ErrorOf([&] { Data->GetIndexField(1); }), "Field index out of range");

    auto indexed = Open("indexed");
    indexed->MoveBy(3);
    indexed->SwitchToIndex("ByEvenOrOdd");
    indexed->First();
    TField* indexedField = indexed->FieldByName("EvenOrOdd");
    EXPECT_TRUE(indexed->GetIsIndexField(indexedField));
    EXPECT_EQ(indexed->GetIndexField(0), indexedField);
    EXPECT_EQ(ErrorOf([&] { indexed->GetIndexField(-1); }), "Field index out of range");
    // A bookmark is a key of the current index, so its size must change along with the index.
    // Bookmarks taken under the old index do not fit the new one.
    EXPECT_EQ(indexed->BookmarkSize(), indexed->Cursor()->GetCurrentKeySize());
    // The dataset stood on record 4 in the old order. "EVEN" sorts before "ODD", so the new view
    // begins with the even records.
    EXPECT_EQ(Value(*indexed), "EVEN") << "the view follows the new index";
    EXPECT_EQ(indexed->RecordCount(), 20);
}

TEST_F(DataSetFilters, KeyFieldsOfAMasterMakeTheDetailsRange) {
    auto detail = Open("indexed", "ByEvenOrOdd");
    Data->Next();  // the master's record: "EVEN"
    // The master's value is copied into both ends of the range. Equal ends select the records with
    // exactly that key, here the ten "EVEN" ones.
    detail->SetKeyFields({Data->FieldByName("EvenOrOdd")});
    EXPECT_EQ(detail->KeyBufferBytes(TVARNOKDataSet::kiRangeStart),
              detail->KeyBufferBytes(TVARNOKDataSet::kiRangeEnd));
    EXPECT_EQ(detail->State(), dsBrowse);
    EXPECT_TRUE(detail->ApplyRange());
    EXPECT_EQ(detail->RecordCount(), 10);
    EXPECT_EQ(Values(*detail), std::vector<std::string>(10, "EVEN"));
    // The same keys again are not sent to the cursor.
    detail->SetKeyFields({Data->FieldByName("EvenOrOdd")});
    // The return value says whether the cursor's range changed. False tells the caller that the
    // rows on display are still right and need no new fetch.
    EXPECT_FALSE(detail->ApplyRange());

    Data->Prior();  // "ODD"
    detail->SetKeyFields({Data->FieldByName("EvenOrOdd")});
    EXPECT_TRUE(detail->ApplyRange());
    EXPECT_EQ(Values(*detail), std::vector<std::string>(10, "ODD"));

    // Removing the range answers true once and false when none is left. The key buffers are not
    // cleared, which is why ApplyRange below works without new keys.
    EXPECT_TRUE(detail->ResetRange());
    EXPECT_FALSE(detail->ResetRange()) << "no range left to remove";
    detail->First();
    EXPECT_EQ(detail->RecordCount(), 20);
    // The edited ends are kept: the range can be applied again.
    EXPECT_TRUE(detail->ApplyRange());
    EXPECT_EQ(detail->RecordCount(), 10);
}

TEST_F(DataSetFilters, KeysEditedInSetKeyStateAreKeptOnlyWhenPosted) {
    auto detail = Open("indexed", "ByEvenOrOdd");
    // In this state the fields write to the key buffer instead of a record. Passing true clears
    // the key first; false, used further down, continues with the key as it was posted.
    detail->SetKeyBuffer(TVARNOKDataSet::kiRangeStart, true);
    EXPECT_EQ(detail->State(), dsSetKey);
    EXPECT_FALSE(detail->Modified());
    detail->FieldByName("EvenOrOdd")->SetAsString("ODD");
    detail->PostKeyBuffer(true);
    EXPECT_EQ(detail->State(), dsBrowse);
    // Only the start: the end stays open.
    EXPECT_TRUE(detail->ApplyRange());
    detail->First();
    EXPECT_EQ(Value(*detail), "ODD");
    EXPECT_EQ(detail->RecordCount(), 10);

    // A cancelled edit gives the key back as it was.
    detail->SetKeyBuffer(TVARNOKDataSet::kiRangeStart, false);
    EXPECT_TRUE(detail->Modified()) << "the key was posted modified";
    EXPECT_EQ(detail->FieldByName("EvenOrOdd")->AsString(), "ODD");
    detail->FieldByName("EvenOrOdd")->SetAsString("EVEN");
    // Passing false puts back the key as it was before this edit. It then equals the range already
    // in force, so ApplyRange has nothing to send and answers false.
    detail->PostKeyBuffer(false);
    EXPECT_FALSE(detail->ApplyRange());

    // The end key, posted, closes the range above.
    detail->SetKeyBuffer(TVARNOKDataSet::kiRangeStart, true);
    detail->FieldByName("EvenOrOdd")->SetAsString("EVEN");
    detail->PostKeyBuffer(true);
    detail->SetKeyBuffer(TVARNOKDataSet::kiRangeEnd, true);
    detail->FieldByName("EvenOrOdd")->SetAsString("EVEN");
    detail->PostKeyBuffer(true);
    EXPECT_TRUE(detail->ApplyRange());
    EXPECT_EQ(Values(*detail), std::vector<std::string>(10, "EVEN"));

    // Switching the index removes the range.
    detail->SwitchToIndex("");
    detail->First();
    EXPECT_EQ(detail->RecordCount(), 20);
    EXPECT_FALSE(detail->Cursor()->Position.RangeActive);
}

TEST_F(DataSetFilters, FiltersAndRangeAreSavedClearedAndRestored) {
    auto detail = Open("indexed", "ByEvenOrOdd");
    detail->SetFilterOptions(ButtonOptions);
    detail->SetFilter("EvenOrOdd = 'Even'");
    detail->SetFiltered(true);
    Data->Next();
    detail->SetKeyFields({Data->FieldByName("EvenOrOdd")});
    ASSERT_TRUE(detail->ApplyRange());
    // This copy is taken while the range is in force. It gives the size for the all-zero
    // comparison below and the content that the restored key must match.
    const std::vector<uint8_t> start = detail->KeyBufferBytes(TVARNOKDataSet::kiRangeStart);

    // This clears the dataset's own settings and its key buffers but does not take the filter off
    // the cursor. It saves them first, so RestoreFilters can bring back text, options, Filtered
    // and the range together.
    detail->SaveAndClearFilters();
    EXPECT_FALSE(detail->Filtered());
    EXPECT_EQ(detail->Filter(), "");
    EXPECT_TRUE(detail->FilterOptions().Empty());
    for (int i = 0; i < TVARNOKDataSet::KeyBufferCount; ++i)
        EXPECT_EQ(detail->KeyBufferBytes(i), std::vector<uint8_t>(start.size(), 0)) << i;
    EXPECT_EQ(detail->Cursor()->GetFilters().size(), 1u) << "the cursor keeps the filter";

    EXPECT_TRUE(detail->RestoreFilters()) << "the saved range is applied again";
    EXPECT_TRUE(detail->Filtered());
    EXPECT_EQ(detail->Filter(), "EvenOrOdd = 'Even'");
    EXPECT_EQ(detail->FilterOptions(), ButtonOptions);
    EXPECT_EQ(detail->KeyBufferBytes(TVARNOKDataSet::kiRangeStart), start);
    EXPECT_EQ(Values(*detail), std::vector<std::string>(10, "EVEN"));

    // Unlike the saving call above, this one is final: the range is removed and the cursor's
    // filters are made inactive. The result is true because there was a range to remove, and a
    // second call answers false.
    EXPECT_TRUE(detail->ClearFilters());
    EXPECT_FALSE(detail->Filtered());
    EXPECT_EQ(detail->Filter(), "");
    EXPECT_FALSE(AnyCursorFilterActive(*detail));
    detail->First();
    EXPECT_EQ(detail->RecordCount(), 20);
    EXPECT_FALSE(detail->ClearFilters()) << "no range left to remove";
}

}  // namespace
}  // namespace varnok4
