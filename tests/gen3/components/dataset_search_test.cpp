// The dataset's filters, FindRecord, index information, key buffers and
// ranges, Locate and Lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gen3/components/database_component.h"
#include "gen3/components/dataset.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "platform/application.h"
#include "platform/exceptions.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::TField;
using platform::Variant;
using varnok4::testing::TempFolder;

// A dataset over People; the index and range operations the table component
// calls are opened up here.
class SearchDataSet : public TVARNOKDataSet {
public:
    using TVARNOKDataSet::TVARNOKDataSet;
    // Builds and opens the cursor inside a unique_ptr, so a throw from SetTableName or OpenCursor
    // still frees it; release() then passes ownership to the caller. Directory is dereferenced
    // here and must be set before Open.
    TDataCursor* CreateHandle() override {
        auto cursor = std::make_unique<TDataCursor>(*Directory);
        cursor->SetTableName(TableName);
        cursor->OpenCursor();
        return cursor.release();
    }
    // Every request is counted, including those passed on to the base class, so the tests can tell
    // whether a search went this way at all.
    TDataCursor* GetLookupCursor(const std::string& KeyFields, bool CaseInsensitive) override {
        ++LookupCursorAsked;
        // As the table does: a cursor of the same table on an index that covers the fields.
        if (UseLookupCursor && KeyFields == "NAME" && !CaseInsensitive) {
            // The cursor is made on the first request and kept for later ones. The caller gets a
            // borrowed pointer; ownership stays with the LookupCursor member.
            if (!LookupCursor) {
                LookupCursor = std::make_unique<TDataCursor>(*Directory);
                LookupCursor->SetTableName("People");
                LookupCursor->OpenCursor();
                LookupCursor->SetIndexName("BYNAME");
            }
            return LookupCursor.get();
        }
        return TVARNOKDataSet::GetLookupCursor(KeyFields, CaseInsensitive);
    }
    // Counts the call and leaves the cursor alive, so a pointer handed out earlier stays valid
    // until the test resets LookupCursor itself.
    void FreeLookupCursor() override { ++LookupCursorFreed; }
    // A key edit of the range start (or end), ended by Post or Cancel.
    void EditRangeKey(bool End) {
        const TKeyIndex key = End ? kiRangeEnd : kiRangeStart;
        // A key buffer is a header followed by a record image, so both sizes are added. The copy
        // has to be taken before any field is written, because kiSave must hold the key as it was
        // before the edit.
        std::memcpy(KeyBuffer(kiSave), KeyBuffer(key), KeyHeaderSize + size_t(RecordSize()));
        SetCurrentKeyBuffer(key);
        SetState(platform::dsSetKey);
    }
    // Writes a field of the range-start key as a key edit does.
    void WriteKey(const std::string& Name, const std::string& Value) {
        // The former state is kept because it must come back on both ways out of this method. A
        // write to a field outside the current index raises, as KeyEditsAcceptOnlyIndexFields
        // shows.
        const platform::TDataSetState saved = SetTempState(platform::dsSetKey);
        SetCurrentKeyBuffer(kiRangeStart);
        try {
            FieldByName(Name)->SetAsString(Value);
        } catch (...) {
            // Without this the dataset would stay in dsSetKey after a refused field, and the next
            // WriteKey would save that as the state to return to.
            RestoreState(saved);
            throw;
        }
        RestoreState(saved);
    }
    using TVARNOKDataSet::ApplyRange;
    using TVARNOKDataSet::GetIndexField;
    using TVARNOKDataSet::ResetRange;
    using TVARNOKDataSet::SetKeyFields;
    using TVARNOKDataSet::SwitchToIndex;

    // Not owned. It belongs to the database opened in SetUp, so the dataset has to be destroyed
    // before the components are shut down.
    TDataDirectory* Directory = nullptr;
    std::string TableName = "People";
    int LookupCursorAsked = 0;
    bool UseLookupCursor = false;
    std::unique_ptr<TDataCursor> LookupCursor;
    int LookupCursorFreed = 0;
};

// People: ID (primary index), N, NAME (index BYNAME, case-sensitive):
// ANN 10, BOB 20, cat 30, BOBBY 40, no name 50.
class DataSetSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ComponentsStartup();
        TVARNOKDatabase* database = DefaultSessionComponent()->OpenDatabase(Folder.Name(""));
        TDataCursor creator(*database->DataDirectory());
        creator.SetTableName("People");
        creator.SetExclusive(true);
        TCreateTableParams params = testing::ThreeFields();
        // Entry 0 from ThreeFields stays as the primary index on ID. Entry 1 becomes BYNAME over
        // field number 3, NAME, and IndexCount counts just this additional index.
        params.IndexDefs[1] = testing::IndexDef("BYNAME", {3});
        params.IndexCount = 1;
        creator.CreateTable(params);
        DataSet = CreateComponent<SearchDataSet>();
        DataSet->Directory = database->DataDirectory();
        DataSet->Open();
        int n = 0;
        // N is the position times ten, so ANN gets 10 and BOBBY 40, while ID counts 1 to 5 in the
        // same order. An empty entry skips the assignment and leaves NAME without a value.
        for (const char* name : {"ANN", "BOB", "cat", "BOBBY", ""}) {
            DataSet->Append();
            DataSet->FieldByName("N")->SetAsInteger(++n * 10);
            if (*name != 0) DataSet->FieldByName("NAME")->SetAsString(name);
            DataSet->Post();
        }
        DataSet->First();
    }
    void TearDown() override {
        // The dataset goes first because its cursor works on a directory that belongs to the
        // session being shut down.
        DataSet.reset();
        ComponentsShutdown();
    }

    int N() { return DataSet->FieldByName("N")->AsInteger(); }
    // Returns the N values in the order the view delivers them, so one comparison checks both
    // which records pass and how they are sorted. The walk ends at Eof; a test that needs a
    // position afterwards has to move there itself.
    std::vector<int> Visible() {
        std::vector<int> values;
        for (DataSet->First(); !DataSet->Eof(); DataSet->Next()) values.push_back(N());
        return values;
    }
    // The message of the database error the operation raises; empty for none.
    template <typename F>
    static std::string ErrorOf(F operation) {
        // Exceptions that do not derive from platform::Exception pass through and fail the test,
        // so an unexpected kind of error is not mistaken for a message.
        try {
            operation();
        } catch (const platform::Exception& e) {
            return e.Message;
        }
        return std::string();
    }

    TempFolder Folder;
    ComponentPtr<SearchDataSet> DataSet;
};

TEST_F(DataSetSearchTest, FilterTextAndOptionsAreRebuiltAndMoveToTheFirstRecord) {
    DataSet->SetFilter("NAME = 'BOB*'");
    // Not filtered yet: every record, and the position kept.
    DataSet->Last();
    DataSet->SetFilter("NAME = 'BOB*'");
    EXPECT_EQ(DataSet->RecordCount(), 5);
    DataSet->SetFiltered(true);
    // Without options a trailing asterisk matches any ending, so BOB (20) and BOBBY (40) pass,
    // while ANN, cat and the record without a name drop out.
    EXPECT_EQ(Visible(), (std::vector<int>{20, 40}));

    // Case-insensitive, and no partial compare: the asterisk is a character.
    DataSet->Last();
    DataSet->SetFilterOptions({platform::foCaseInsensitive});
    EXPECT_EQ(N(), 20);  // moved to the first record
    DataSet->SetFilter("NAME = 'CAT'");
    EXPECT_EQ(Visible(), (std::vector<int>{30}));
    // The call replaces the whole option set, so foCaseInsensitive has to be given again. With the
    // asterisk now literal, 'bob*' matches no name, and 'bob' matches BOB but not the longer
    // BOBBY.
    DataSet->SetFilterOptions({platform::foCaseInsensitive, platform::foNoPartialCompare});
    DataSet->SetFilter("NAME = 'bob*'");
    EXPECT_TRUE(DataSet->IsEmpty());
    DataSet->SetFilter("NAME = 'bob'");
    EXPECT_EQ(Visible(), (std::vector<int>{20}));

    // Setting Filtered to its value still moves to the first record.
    DataSet->SetFilter("N > 10");
    // Under N > 10 the view holds 20, 30, 40 and 50. Standing on 50 first makes the jump to 20
    // visible, although Filtered was true already.
    DataSet->Last();
    EXPECT_EQ(N(), 50);
    DataSet->SetFiltered(true);
    EXPECT_EQ(N(), 20);

    // A text the cursor refuses leaves the filter in force.
    EXPECT_FALSE(ErrorOf([&] { DataSet->SetFilter("N >"); }).empty());
    EXPECT_EQ(DataSet->Filter(), "N > 10");
    EXPECT_EQ(DataSet->RecordCount(), 4);

    DataSet->SetFiltered(false);
    EXPECT_EQ(DataSet->RecordCount(), 5);
    DataSet->SetFilter("");
    DataSet->SetFiltered(true);
    EXPECT_EQ(DataSet->RecordCount(), 5);

    // A filter set while closed is made at open.
    DataSet->Close();
    DataSet->SetFilter("N <= 20");
    DataSet->Open();
    EXPECT_EQ(Visible(), (std::vector<int>{10, 20}));
}

TEST_F(DataSetSearchTest, OnFilterRecordAndItsFailures) {
    DataSet->SetFiltered(true);
    DataSet->SetOnFilterRecord([this](platform::TDataSet& sender, bool& accept) {
        EXPECT_EQ(&sender, DataSet.get());
        // N is 10 to 50, so the remainder test accepts 20 and 40. Together with N > 20, which
        // leaves 30, 40 and 50, just 40 passes both.
        accept = sender.FieldByName("N")->AsInteger() % 20 == 0;
    });
    EXPECT_EQ(Visible(), (std::vector<int>{20, 40}));
    // The expression filter and the callback both hold.
    DataSet->SetFilter("N > 20");
    EXPECT_EQ(Visible(), (std::vector<int>{40}));
    DataSet->SetFilter("");

    // A handler that raises: the application shows it; the record stays
    // accepted unless the handler cleared Accept first.
    int shown = 0;
    // The handler holds a reference to the local counter, so it has to be removed again before
    // this test returns.
    platform::Application().OnException = [&](platform::TObject*, const platform::Exception&) { ++shown; };
    DataSet->SetOnFilterRecord([](platform::TDataSet& sender, bool& accept) {
        const int n = sender.FieldByName("N")->AsInteger();
        // Record 10 clears Accept and then raises, so it is hidden. Record 20 raises with Accept
        // untouched and stays visible. Records 30 and 40 are refused normally and 50 is accepted,
        // which gives {20, 50}.
        if (n == 10) accept = false;
        if (n <= 20) platform::DatabaseError("handler failed");
        accept = n == 50;
    });
    EXPECT_EQ(Visible(), (std::vector<int>{20, 50}));
    // A lower bound, one for record 10 and one for record 20, because a record may be put to the
    // filter more than once.
    EXPECT_GE(shown, 2);
    platform::Application().OnException = nullptr;

    DataSet->SetOnFilterRecord(nullptr);
    EXPECT_EQ(DataSet->RecordCount(), 5);
}

TEST_F(DataSetSearchTest, FindRecordSearchesWithTheFiltersOfAnUnfilteredView) {
    // Filtered is not switched on in this test, so the text takes effect in the Find calls alone.
    DataSet->SetFilter("NAME = 'BOB*'");
    EXPECT_TRUE(DataSet->FindFirst());
    EXPECT_EQ(N(), 20);
    EXPECT_TRUE(DataSet->Found());
    EXPECT_TRUE(DataSet->FindNext());
    EXPECT_EQ(N(), 40);
    // Nothing after 40 matches. The failed search keeps the position, since FindPrior then arrives
    // at 20; had it moved on to 50, the prior match would be 40.
    EXPECT_FALSE(DataSet->FindNext());
    EXPECT_FALSE(DataSet->Found());
    EXPECT_TRUE(DataSet->FindPrior());
    EXPECT_EQ(N(), 20);
    EXPECT_TRUE(DataSet->FindLast());
    EXPECT_EQ(N(), 40);
    // The view itself stays unfiltered.
    EXPECT_EQ(DataSet->RecordCount(), 5);
    // An ordinary Next from 40 reaches 50, a record the filter text would reject.
    DataSet->Next();
    EXPECT_EQ(N(), 50);
}

TEST_F(DataSetSearchTest, IndexInformationAndIndexFields) {
    EXPECT_EQ(DataSet->IndexFieldCount(), 1);
    EXPECT_TRUE(DataSet->GetIsIndexField(DataSet->FieldByName("ID")));
    EXPECT_FALSE(DataSet->GetIsIndexField(DataSet->FieldByName("NAME")));
    EXPECT_GT(DataSet->KeySize(), 0);
    EXPECT_EQ(DataSet->GetIndexField(0), DataSet->FieldByName("ID"));
    // The primary index has one field, so 0 is the one valid position and 1 is the first beyond
    // it.
    EXPECT_EQ(ErrorOf([&] { DataSet->GetIndexField(1); }), "Field index out of range.");

    DataSet->SwitchToIndex("BYNAME");
    EXPECT_TRUE(DataSet->GetIsIndexField(DataSet->FieldByName("NAME")));
    EXPECT_FALSE(DataSet->GetIsIndexField(DataSet->FieldByName("ID")));
    // A bookmark has room for the key of the current index, so its size has to follow the switch
    // from ID to NAME.
    EXPECT_EQ(DataSet->BookmarkSize(), DataSet->Cursor()->GetCurrentKeySize());
    // Key order: the empty name first, then byte order.
    EXPECT_EQ(Visible(), (std::vector<int>{50, 10, 20, 40, 30}));
}

TEST_F(DataSetSearchTest, RangesFromKeyFieldsAreAppliedOnceAndReset) {
    DataSet->SwitchToIndex("BYNAME");
    // A master's field: the key comes from another dataset.
    ComponentPtr<SearchDataSet> master = CreateComponent<SearchDataSet>();
    // The master opens a cursor of its own on the same table, so it can be moved without moving
    // the dataset under test.
    master->Directory = DataSet->Directory;
    master->Open();
    ASSERT_TRUE(master->Locate("N", 20, {}));
    // The field object stays the same while its value follows the master's current record. That is
    // why the master is moved first and SetKeyFields is called again afterwards.
    TField* masterName = master->FieldByName("NAME");

    DataSet->SetKeyFields({masterName});
    // The result tells whether the range changed: true for the new key BOB, false below when the
    // same key is set a second time.
    EXPECT_TRUE(DataSet->ApplyRange());
    DataSet->First();
    EXPECT_EQ(Visible(), (std::vector<int>{20}));
    // The counter is remembered to show that applying an unchanged range does not release the
    // lookup cursor either.
    const int freed = DataSet->LookupCursorFreed;
    // The same key again: nothing changes, nothing moves.
    DataSet->SetKeyFields({masterName});
    EXPECT_FALSE(DataSet->ApplyRange());
    EXPECT_EQ(DataSet->LookupCursorFreed, freed);

    ASSERT_TRUE(master->Locate("N", 30, {}));
    DataSet->SetKeyFields({masterName});
    EXPECT_TRUE(DataSet->ApplyRange());
    DataSet->First();
    EXPECT_EQ(Visible(), (std::vector<int>{30}));

    // The first call drops the range in force and reports it; the second finds none and returns
    // false.
    EXPECT_TRUE(DataSet->ResetRange());
    EXPECT_FALSE(DataSet->ResetRange());
    DataSet->First();
    EXPECT_EQ(DataSet->RecordCount(), 5);
    // After a reset the same key is a change again.
    DataSet->SetKeyFields({masterName});
    EXPECT_TRUE(DataSet->ApplyRange());
    DataSet->First();
    EXPECT_EQ(DataSet->RecordCount(), 1);

    // More source fields than the index has.
    EXPECT_EQ(ErrorOf([&] { DataSet->SetKeyFields({masterName, master->FieldByName("N")}); }),
              "Field index out of range.");
    // Switching the index drops the range.
    DataSet->SwitchToIndex("");
    DataSet->First();
    EXPECT_EQ(DataSet->RecordCount(), 5);
}

TEST_F(DataSetSearchTest, LocateThroughTheCurrentIndex) {
    // The baseline for the check further down: a search through the index must leave the cursor's
    // filter list at the size it had.
    const size_t filters = DataSet->Cursor()->GetFilters().size();
    // IDs were given in append order, so ID 4 is BOBBY with N 40, and ID 9 does not exist.
    EXPECT_TRUE(DataSet->Locate("ID", 4, {}));
    EXPECT_EQ(N(), 40);
    EXPECT_FALSE(DataSet->Locate("ID", 9, {}));
    EXPECT_EQ(DataSet->LookupCursorAsked, 0);

    DataSet->SwitchToIndex("BYNAME");
    EXPECT_TRUE(DataSet->Locate("NAME", "BOB", {}));
    EXPECT_EQ(N(), 20);
    DataSet->First();
    // A partial key through the index compares the text as given, asterisk included.
    EXPECT_TRUE(DataSet->Locate("NAME", "BOBB", {platform::loPartialKey}));
    EXPECT_EQ(N(), 40);
    DataSet->First();
    EXPECT_FALSE(DataSet->Locate("NAME", "BOBB*", {platform::loPartialKey}));
    EXPECT_EQ(DataSet->LookupCursorAsked, 0);
    EXPECT_EQ(DataSet->Cursor()->GetFilters().size(), filters);
    EXPECT_EQ(DataSet->Lookup("NAME", "cat", "N").ToInteger(), 30);
}

TEST_F(DataSetSearchTest, LocateThroughALookupCursor) {
    DataSet->UseLookupCursor = true;
    const size_t filters = DataSet->Cursor()->GetFilters().size();
    // The match is found on the BYNAME cursor and carried over to the dataset's own cursor. The
    // position is therefore record 4 in ID order and Next reaches 50; in name order cat with 30
    // would follow.
    EXPECT_TRUE(DataSet->Locate("NAME", "BOBBY", {}));
    EXPECT_EQ(N(), 40);
    EXPECT_EQ(DataSet->RecNo(), 4);  // the dataset's own order
    DataSet->Next();
    EXPECT_EQ(N(), 50);
    EXPECT_TRUE(DataSet->Locate("NAME", "BOBB", {platform::loPartialKey}));
    EXPECT_EQ(N(), 40);
    EXPECT_FALSE(DataSet->Locate("NAME", "DAN", {}));
    EXPECT_EQ(N(), 40);
    DataSet->First();
    EXPECT_EQ(DataSet->Lookup("NAME", "cat", "N").ToInteger(), 30);
    EXPECT_EQ(N(), 10);
    // Three Locate calls and one Lookup have each asked once, the failed search for DAN included.
    EXPECT_EQ(DataSet->LookupCursorAsked, 4);
    EXPECT_EQ(DataSet->Cursor()->GetFilters().size(), filters);
    // The dataset is closed before the cursor it was lent is destroyed.
    DataSet->Close();
    DataSet->LookupCursor.reset();
}

TEST_F(DataSetSearchTest, LocateThroughATemporaryFilter) {
    // The current index is on ID and UseLookupCursor is off, so no index serves these fields and
    // the search has to add a filter of its own to the cursor. The size of the list shows whether
    // it was taken away again.
    const size_t filters = DataSet->Cursor()->GetFilters().size();
    struct Case {
        const char* fields;
        Variant values;
        platform::TLocateOptions options;
        int found;  // N of the record found, 0 for none
    };
    // Records are tried in ID order, so bo* finds BOB (20) before BOBBY (40). BOBB* matches here,
    // unlike in the search through the index, where the asterisk is compared as text. With several
    // fields each value must match: 40 with BOB finds nothing.
    const Case cases[] = {
        {"NAME", "cat", {}, 30},
        {"NAME", "CAT", {}, 0},
        {"NAME", "CAT", {platform::loCaseInsensitive}, 30},
        {"NAME", "BOB", {}, 20},
        {"NAME", "BOBB", {}, 0},
        {"NAME", "BOBB", {platform::loPartialKey}, 40},
        {"NAME", "BOBB*", {platform::loPartialKey}, 40},
        {"NAME", "bo*", {platform::loPartialKey, platform::loCaseInsensitive}, 20},
        {"NAME", Variant::Null(), {}, 50},
        {"NAME", "", {}, 50},
        {"N", 30, {}, 30},
        {"N;NAME", platform::VarArrayOf({40, "BOBBY"}), {}, 40},
        {"N;NAME", platform::VarArrayOf({40, "BOB"}), {}, 0},
        {"NAME;N", platform::VarArrayOf({"BOB", 20}), {}, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fields) + " case " + std::to_string(&c - cases));
        // Every case starts on the record with N 10, which is what a failed search must still
        // show.
        DataSet->First();
        EXPECT_EQ(DataSet->Locate(c.fields, c.values, c.options), c.found != 0);
        if (c.found != 0) EXPECT_EQ(N(), c.found);
        else EXPECT_EQ(N(), 10);  // the window did not move
        // The temporary filter is gone and the view is whole.
        EXPECT_EQ(DataSet->Cursor()->GetFilters().size(), filters);
        EXPECT_EQ(DataSet->RecordCount(), 5);
    }
    EXPECT_GT(DataSet->LookupCursorAsked, 0);

    DataSet->First();
    // Several result fields give an array in the order they were named: N first with 40, then ID
    // with 4.
    const Variant both = DataSet->Lookup("NAME", "BOBBY", "N;ID");
    ASSERT_TRUE(both.IsArray());
    EXPECT_EQ(both[0].ToInteger(), 40);
    EXPECT_EQ(both[1].ToInteger(), 4);
    EXPECT_TRUE(DataSet->Lookup("NAME", "NOBODY", "N").IsNull());
    // The window stays on its record.
    EXPECT_EQ(N(), 10);
}

TEST_F(DataSetSearchTest, LocateALargeIntegerThroughATemporaryFilter) {
    TDataCursor creator(*DataSet->Directory);
    creator.SetTableName("Big");
    creator.SetExclusive(true);
    TCreateTableParams params;
    params.FieldDefs = {testing::Def(1, "ID", ftInteger, 0, fstAutoInc), testing::Def(2, "BIG", ftLargeInt)};
    creator.CreateTable(params);
    ComponentPtr<SearchDataSet> big = CreateComponent<SearchDataSet>();
    big->Directory = DataSet->Directory;
    big->TableName = "Big";
    big->Open();
    // 5000000000 does not fit into 32 bits and would become 705032704 if cut, so finding it shows
    // that the full width is compared. The records get the IDs 1, 2 and 3 in this order.
    for (int64_t value : {int64_t(0), int64_t(5000000000), int64_t(-7)}) {
        big->Append();
        big->FieldByName("BIG")->SetValue(Variant(value));
        big->Post();
    }
    big->First();
    EXPECT_TRUE(big->Locate("BIG", Variant(int64_t(5000000000)), {}));
    EXPECT_EQ(big->FieldByName("ID")->AsInteger(), 2);
    EXPECT_TRUE(big->Locate("BIG", Variant(int64_t(-7)), {}));
    EXPECT_EQ(big->FieldByName("ID")->AsInteger(), 3);
    EXPECT_FALSE(big->Locate("BIG", Variant(int64_t(1)), {}));
}

TEST_F(DataSetSearchTest, LocateNeedsOneValueForEachField) {
    DataSet->Last();
    // Three shapes that do not fit two fields: an array too short, a single value without an
    // array, and an array too long.
    const Variant given[] = {platform::VarArrayOf({40}), Variant(40), platform::VarArrayOf({40, "BOBBY", 3})};
    for (const Variant& values : given) {
        SCOPED_TRACE(&values - given);
        const std::string fields = "N;NAME";
        EXPECT_EQ(ErrorOf([&] { DataSet->Locate(fields, values, {}); }),
                  "Number of values does not match number of fields for locate");
        EXPECT_EQ(ErrorOf([&] { DataSet->Lookup(fields, values, "ID"); }),
                  "Number of values does not match number of fields for locate");
    }
    // Through the index as well.
    EXPECT_EQ(ErrorOf([&] { DataSet->Locate("ID", platform::VarArrayOf({1, 2}), {}); }),
              "Number of values does not match number of fields for locate");
    // The refused calls have not moved the dataset from the last record.
    EXPECT_EQ(N(), 50);
    // One field takes one value, or an array of one.
    EXPECT_TRUE(DataSet->Locate("N", platform::VarArrayOf({20}), {}));
    EXPECT_EQ(N(), 20);
}

TEST_F(DataSetSearchTest, KeyEditsAcceptOnlyIndexFields) {
    DataSet->SwitchToIndex("BYNAME");
    // The dataset is on BYNAME, whose one field is NAME, so N is refused. The second call shows
    // that the failure left nothing behind that would hinder a valid key write.
    EXPECT_EQ(ErrorOf([&] { DataSet->WriteKey("N", "20"); }), "Field N is not in the current index.");
    EXPECT_EQ(ErrorOf([&] { DataSet->WriteKey("NAME", "BOB"); }), "");
}

TEST_F(DataSetSearchTest, PostKeepsAKeyEditAndCancelDropsIt) {
    DataSet->SwitchToIndex("BYNAME");
    DataSet->EditRangeKey(false);
    DataSet->FieldByName("NAME")->SetAsString("BOB");
    DataSet->Cancel();
    EXPECT_EQ(DataSet->State(), platform::dsBrowse);
    // False means that the key equals the one already in force: the name typed before Cancel has
    // not reached the range.
    EXPECT_FALSE(DataSet->ApplyRange());  // the key is as it was

    DataSet->EditRangeKey(false);
    DataSet->FieldByName("NAME")->SetAsString("BOB");
    DataSet->Post();
    EXPECT_EQ(DataSet->State(), platform::dsBrowse);
    // The start was posted above and stays in its own buffer while the end is edited. Both bounds
    // are inclusive, so BOB to BOBBY yields 20 and 40.
    DataSet->EditRangeKey(true);
    DataSet->FieldByName("NAME")->SetAsString("BOBBY");
    DataSet->Post();
    EXPECT_TRUE(DataSet->ApplyRange());
    EXPECT_EQ(Visible(), (std::vector<int>{20, 40}));
}

TEST_F(DataSetSearchTest, AnIndexFieldWithoutAFieldObject) {
    DataSet->Close();
    // Field objects made while the dataset is closed take the place of the automatic ones. N and
    // LABEL exist then, but the index field ID has no object, which is what GetIndexField reports.
    auto* n = platform::CreateOwned<platform::TIntegerField>(*DataSet);
    n->SetFieldName("N");
    n->SetDataSet(DataSet.get());
    auto* label = platform::CreateOwned<platform::TStringField>(*DataSet);
    label->SetFieldName("LABEL");
    label->SetFieldKind(platform::fkCalculated);
    label->SetDataSet(DataSet.get());
    DataSet->Open();
    ASSERT_EQ(DataSet->FieldByName("N"), n);
    EXPECT_EQ(ErrorOf([&] { DataSet->GetIndexField(0); }), "Cannot access index field ID.");
    // The temporary filter searches table fields only.
    const size_t filters = DataSet->Cursor()->GetFilters().size();
    // LABEL is calculated and has no column in the table. The search fails on it after N, and the
    // filter count below shows that nothing of it is left on the cursor.
    EXPECT_EQ(ErrorOf([&] { DataSet->Locate("N;LABEL", platform::VarArrayOf({20, "x"}), {}); }),
              "Field 'LABEL' not found");
    EXPECT_EQ(DataSet->Cursor()->GetFilters().size(), filters);
    EXPECT_TRUE(DataSet->Locate("N", 20, {}));
}

}  // namespace
}  // namespace varnok3
