// The dataset state machine over a 20-record table: opening, navigation, scroll
// events, editing, bookmarks, filters, error events.
#include <gtest/gtest.h>

#include "mem_dataset.h"

using namespace platform;
using namespace memds;

namespace {

// The test program's table: EvenOrOdd, String(4), rows ODD, EVEN, ODD, ...
ComponentPtr<TMemDataSet> EvenOddTable(int rows = 20) {
    // Fills the table through Append, field writes and Post. Row i holds N = i, so N tells which
    // original record a test stands on even after rows are inserted or deleted. The dataset is
    // returned browsing on record 1, or open and empty when rows is 0.
    auto ds = MakeTable({{"EvenOrOdd", ftString, 4}, {"N", ftInteger}});
    ds->Open();
    for (int i = 1; i <= rows; ++i) {
        ds->Append();
        ds->FieldByName("EvenOrOdd")->SetAsString(i % 2 ? "ODD" : "EVEN");
        ds->FieldByName("N")->SetAsInteger(i);
        ds->Post();
    }
    ds->First();
    return ds;
}

// Counts scroll events from the moment Attach is called. The handlers keep a pointer to the
// counter, so it has to outlive any navigation of the dataset it is attached to.
struct ScrollCounter {
    int before = 0, after = 0;
    void Attach(TDataSet& ds) {
        ds.BeforeScroll = [this](TDataSet&) { ++before; };
        ds.AfterScroll = [this](TDataSet&) { ++after; };
    }
};

}  // namespace

TEST(DataSet, OpenFiresEventsInOrderAndScrollsOnlyWhenNotEmpty) {
    for (int rows : {0, 3}) {
        auto ds = EvenOddTable(rows);
        // The helper returns an open table; it is closed before the handlers are set, so that the
        // recorded list starts with the Open below.
        ds->Close();
        std::vector<std::string> events;
        ds->BeforeOpen = [&](TDataSet&) { events.push_back("BeforeOpen"); };
        // Stores the state as its number, which shows that the state has already changed when
        // AfterOpen runs.
        ds->AfterOpen = [&](TDataSet& d) { events.push_back("AfterOpen " + std::to_string(d.State())); };
        ds->AfterScroll = [&](TDataSet&) { events.push_back("AfterScroll"); };
        ds->BeforeClose = [&](TDataSet&) { events.push_back("BeforeClose"); };
        ds->AfterClose = [&](TDataSet&) { events.push_back("AfterClose"); };
        ds->Open();
        EXPECT_TRUE(ds->Active());
        EXPECT_TRUE(ds->Bof());
        // An empty table is at both ends at once, so Bof and Eof are both true; with three rows
        // only Bof is.
        EXPECT_EQ(ds->Eof(), rows == 0);
        EXPECT_EQ(ds->IsEmpty(), rows == 0);
        ds->Close();
        std::vector<std::string> expected{"BeforeOpen", "AfterOpen 1"};
        // AfterScroll needs a record to arrive on, so the empty table goes straight from AfterOpen
        // to closing.
        if (rows > 0) expected.push_back("AfterScroll");
        expected.insert(expected.end(), {"BeforeClose", "AfterClose"});
        EXPECT_EQ(events, expected) << rows << " rows";
        EXPECT_EQ(ds->State(), dsInactive);
    }
}

TEST(DataSet, ClosedDatasetRefusesNavigationAndEditing) {
    auto ds = EvenOddTable(2);
    ds->Close();
    for (auto op : std::vector<std::function<void()>>{[&] { ds->First(); }, [&] { ds->Next(); },
                                                       [&] { ds->Edit(); }, [&] { ds->Append(); }}) {
        try {
            op();
            // FAIL returns from the test and does not throw, so the handler below cannot swallow
            // it.
            FAIL() << "no error";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message, "MemData: Cannot perform this operation on a closed dataset");
        }
    }
    ds->Open();
    EXPECT_THROW(ds->FieldByName("EvenOrOdd")->SetSize(8), EDatabaseError);  // open: layout is fixed
}

TEST(DataSet, NavigationNumbersAndEnds) {
    auto ds = EvenOddTable();
    EXPECT_EQ(ds->RecNo(), 1);
    EXPECT_EQ(ds->RecordCount(), 20);
    // MoveBy returns the distance really moved, not the one asked for. From record 6 a move by 100
    // stops at 20 and gives 14; later, from 17, a move by -100 gives -16.
    EXPECT_EQ(ds->MoveBy(5), 5);
    EXPECT_EQ(ds->RecNo(), 6);
    EXPECT_EQ(ds->MoveBy(100), 14);
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->RecNo(), 20);
    // Stepping back from the end clears Eof, which the check two lines on relies on.
    EXPECT_EQ(ds->MoveBy(-3), -3);
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 17);
    EXPECT_FALSE(ds->Eof());
    EXPECT_EQ(ds->MoveBy(-100), -16);
    EXPECT_TRUE(ds->Bof());
    ds->Last();
    EXPECT_EQ(ds->RecNo(), 20);
    EXPECT_TRUE(ds->Eof());
    ds->Prior();
    EXPECT_EQ(ds->RecNo(), 19);
    ds->SetRecNo(7);
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 7);
}

// Which operations scroll: the counts are (BeforeScroll, AfterScroll).
TEST(DataSet, ScrollEventsFollowThePlatformRules) {
    // One row of the table: setup brings a fresh dataset into the starting position, op is the
    // single operation whose events are counted.
    struct Case {
        const char* name;
        std::function<void(TMemDataSet&)> setup;
        std::function<void(TMemDataSet&)> op;
        int before, after;
    };
    auto none = [](TMemDataSet&) {};
    // Two pairs are worth noting. Next at the end fires BeforeScroll but, as nothing moves, no
    // AfterScroll. Going to the current record by number is silent, while going to it by bookmark
    // scrolls.
    const std::vector<Case> cases = {
        {"First", none, [](TMemDataSet& d) { d.First(); }, 1, 1},
        {"Last", none, [](TMemDataSet& d) { d.Last(); }, 1, 1},
        {"Next", none, [](TMemDataSet& d) { d.Next(); }, 1, 1},
        {"Prior", [](TMemDataSet& d) { d.Last(); }, [](TMemDataSet& d) { d.Prior(); }, 1, 1},
        {"MoveBy", none, [](TMemDataSet& d) { d.MoveBy(3); }, 1, 1},
        {"Next at the end", [](TMemDataSet& d) { d.Last(); }, [](TMemDataSet& d) { d.Next(); }, 1, 0},
        {"Insert", none, [](TMemDataSet& d) { d.Insert(); }, 1, 1},
        {"Append", none, [](TMemDataSet& d) { d.Append(); }, 1, 1},
        {"Delete", none, [](TMemDataSet& d) { d.Delete(); }, 1, 1},
        {"Cancel of an insert", [](TMemDataSet& d) { d.Insert(); }, [](TMemDataSet& d) { d.Cancel(); }, 1, 1},
        {"Cancel of an edit", [](TMemDataSet& d) { d.Edit(); }, [](TMemDataSet& d) { d.Cancel(); }, 0, 0},
        {"Edit", none, [](TMemDataSet& d) { d.Edit(); }, 0, 0},
        {"Post of an insert",
         [](TMemDataSet& d) {
             // Gives the new record a value before the count starts. The scroll belongs to the
             // Append, so the Post that is measured adds none.
             d.Append();
             d.FieldByName("EvenOrOdd")->SetAsString("NEW");
         },
         [](TMemDataSet& d) { d.Post(); }, 0, 0},
        {"Refresh", none, [](TMemDataSet& d) { d.Refresh(); }, 0, 0},
        {"RecNo to the current number", none, [](TMemDataSet& d) { d.SetRecNo(1); }, 0, 0},
        {"RecNo to another number", none, [](TMemDataSet& d) { d.SetRecNo(9); }, 1, 1},
        {"GotoBookmark",
         [](TMemDataSet& d) {
             d.MoveBy(4);
         },
         [](TMemDataSet& d) {
             // The bookmark is of the record the dataset already stands on, record 5, so the
             // events come from the call itself and not from a change of record.
             TBookmark b = d.GetBookmark();
             d.GotoBookmark(b);
         },
         1, 1},
    };
    for (const Case& c : cases) {
        auto ds = EvenOddTable();
        c.setup(*ds);
        ScrollCounter count;
        // Attached after setup, whose own scrolls (Last, Insert, Append) would otherwise be
        // counted.
        count.Attach(*ds);
        c.op(*ds);
        EXPECT_EQ(count.before, c.before) << c.name;
        EXPECT_EQ(count.after, c.after) << c.name;
    }
}

TEST(DataSet, EditPostAndCancelMoveThroughTheStates) {
    auto ds = EvenOddTable(3);
    ds->Next();
    ds->Edit();
    EXPECT_EQ(ds->State(), dsEdit);
    ds->FieldByName("EvenOrOdd")->SetAsString("X");
    EXPECT_TRUE(ds->Modified());
    // During an edit the field gives the new value while OldValue still gives the one from before
    // the edit; Cancel then restores that one.
    EXPECT_EQ(ds->FieldByName("EvenOrOdd")->OldValue().ToString(), "EVEN");
    ds->Cancel();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->FieldByName("EvenOrOdd")->AsString(), "EVEN");

    ds->Edit();
    ds->FieldByName("EvenOrOdd")->SetAsString("Y");
    ds->Post();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->RecNo(), 2);
    EXPECT_EQ(ds->Column(0), (std::vector<std::string>{"ODD", "Y", "ODD"}));

    // Post outside editing is refused, and an unmodified insert is cancelled on leaving.
    EXPECT_THROW(ds->Post(), EDatabaseError);
    // Nothing is written to the new record, so the following Next drops it instead of posting an
    // empty row, and the stored count stays at 3.
    ds->Insert();
    ds->Next();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->StoredCount(), 3);
}

TEST(DataSet, CheckBrowseModePostsAModifiedRecord) {
    auto ds = EvenOddTable(3);
    ds->Edit();
    ds->FieldByName("EvenOrOdd")->SetAsString("Z");
    // Navigation has to leave edit state first. The record was modified, so it is posted, and only
    // then does the dataset move on to record 2.
    ds->Next();  // leaves edit state by posting
    EXPECT_EQ(ds->Column(0)[0], "Z");
    EXPECT_EQ(ds->RecNo(), 2);
}

TEST(DataSet, InsertGoesBeforeTheCurrentRecordAppendAfterTheLast) {
    auto ds = EvenOddTable(3);
    ds->Next();
    // The dataset stands on record 2, so INS is stored in front of EVEN and becomes record 2
    // itself.
    ds->Insert();
    EXPECT_EQ(ds->State(), dsInsert);
    ds->FieldByName("EvenOrOdd")->SetAsString("INS");
    ds->Post();
    EXPECT_EQ(ds->Column(0), (std::vector<std::string>{"ODD", "INS", "EVEN", "ODD"}));
    EXPECT_EQ(ds->FieldByName("EvenOrOdd")->AsString(), "INS");
    EXPECT_EQ(ds->RecNo(), 2);

    ds->Append();
    ds->FieldByName("EvenOrOdd")->SetAsString("APP");
    ds->Post();
    EXPECT_EQ(ds->Column(0).back(), "APP");
    EXPECT_EQ(ds->RecNo(), ds->RecordCount());

    // The current record is APP, fifth in the table. VAL goes in front of it and takes index 4,
    // and APP moves on to index 5.
    ds->InsertRecord({Variant("VAL"), Variant(int32_t{7})});
    // Fewer values than fields are accepted: only the first field is given here, and N gets no
    // value.
    ds->AppendRecord({Variant("END")});
    EXPECT_EQ(ds->Column(0).back(), "END");
    EXPECT_EQ(ds->Column(0)[4], "VAL");
    // The log shows that AppendRecord reaches the table through InternalAddRecord, in its append
    // form.
    EXPECT_EQ(ds->Log.back(), "InternalAddRecord append");
}

TEST(DataSet, CancelOfAnInsertReturnsToTheRecordItDisplaced) {
    auto ds = EvenOddTable(5);
    ds->MoveBy(2);
    ds->Insert();
    ds->FieldByName("EvenOrOdd")->SetAsString("GONE");
    ds->Cancel();
    // The insert was opened in front of record 3, and cancelling it comes back to that record, not
    // to its neighbour.
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 3);
    EXPECT_EQ(ds->StoredCount(), 5);
    // Into an empty table: cancelling leaves it empty.
    auto empty = EvenOddTable(0);
    empty->Append();
    empty->Cancel();
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_TRUE(empty->Eof());
}

TEST(DataSet, DeleteStandsOnTheNextRecordOrTheNewLast) {
    auto ds = EvenOddTable(3);
    ds->Next();
    // Deleting record 2 of 1, 2, 3 leaves the dataset on 3, now the last. Deleting that has no
    // next record to move to, so it falls back to 1, and a third delete empties the table.
    ds->Delete();
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 3);
    ds->Delete();  // the last one: the dataset moves back
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 1);
    ds->Delete();
    EXPECT_TRUE(ds->IsEmpty());
    try {
        ds->Delete();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "MemData: Cannot perform this operation on an empty dataset");
    }
    // Delete while inserting cancels the insert.
    auto ins = EvenOddTable(2);
    ins->Insert();
    // Only the unposted record is dropped, so both stored rows survive.
    ins->Delete();
    EXPECT_EQ(ins->StoredCount(), 2);
    EXPECT_EQ(ins->State(), dsBrowse);
}

TEST(DataSet, AReadOnlyDatasetRefusesEveryChange) {
    auto ds = EvenOddTable(2);
    // Set after the helper has filled the table, since a read-only dataset would refuse its Append
    // calls.
    ds->ReadOnlyData = true;
    EXPECT_FALSE(ds->FieldByName("N")->CanModify());
    for (auto op : std::vector<std::function<void()>>{[&] { ds->Edit(); }, [&] { ds->Insert(); },
                                                       [&] { ds->Append(); }}) {
        try {
            op();
            FAIL();
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message, "MemData: Cannot modify a read-only dataset");
        }
        // The refusal must come before any change of state, or the dataset would be left in a
        // half-started edit.
        EXPECT_EQ(ds->State(), dsBrowse);
    }
}

TEST(DataSet, EditOfAnEmptyDatasetInserts) {
    auto ds = EvenOddTable(0);
    // There is no record to edit, so the call opens a new one and the state is dsInsert, not
    // dsEdit.
    ds->Edit();
    EXPECT_EQ(ds->State(), dsInsert);
}

TEST(DataSet, BookmarksReturnToTheirRecord) {
    auto ds = EvenOddTable();
    ds->MoveBy(11);
    const TBookmark mark = ds->GetBookmark();
    ASSERT_EQ(mark.size(), 4u);
    ds->First();
    EXPECT_TRUE(ds->BookmarkValid(mark));
    // Record 1 comes before record 12, hence -1. An empty bookmark sorts after a real one, and two
    // empty ones are equal.
    EXPECT_EQ(ds->CompareBookmarks(ds->GetBookmark(), mark), -1);
    EXPECT_EQ(ds->CompareBookmarks(mark, {}), -1);
    EXPECT_EQ(ds->CompareBookmarks({}, {}), 0);
    ds->GotoBookmark(mark);
    EXPECT_EQ(ds->RecNo(), 12);
    EXPECT_THROW(ds->GotoBookmark(TBookmark{1, 2}), EDatabaseError);  // not a bookmark of this view
    // No bookmark while inserting a new record.
    ds->Insert();
    EXPECT_TRUE(ds->GetBookmark().empty());
}

TEST(DataSet, FilterRecordRunsInTheFilterStateAndLimitsTheView) {
    auto ds = EvenOddTable();
    std::vector<TDataSetState> states;
    // Setting the handler alone leaves the view as it is; it starts to count when
    // SetFiltered(true) is called.
    ds->SetOnFilterRecord([&](TDataSet& d, bool& accept) {
        states.push_back(d.State());
        accept = d.FieldByName("EvenOrOdd")->AsString() == "EVEN";
    });
    EXPECT_EQ(ds->RecordCount(), 20);  // not filtered yet
    ds->SetFiltered(true);
    EXPECT_EQ(ds->RecordCount(), 10);
    // The filter hides record 1, so the view opens on N = 2. RecNo counts within the view as well:
    // after Next the dataset is on N = 4, and RecNo is 2.
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 2);
    ds->Next();
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 4);
    EXPECT_EQ(ds->RecNo(), 2);
    // Guards the loop below, which would pass without checking anything if the handler had not
    // run.
    ASSERT_FALSE(states.empty());
    for (TDataSetState s : states) EXPECT_EQ(s, dsFilter);
    EXPECT_EQ(ds->State(), dsBrowse);
    ds->SetFiltered(false);
    EXPECT_EQ(ds->RecordCount(), 20);
}

TEST(DataSet, AFailingFilterEventIsShownAndTheRecordKeepsItsAnswer) {
    auto ds = EvenOddTable(4);
    std::vector<std::string> shown;
    Application().OnException = [&](TObject*, const Exception& e) { shown.push_back(e.Message); };
    // The answer is set before the throw. Row 2 is rejected and row 3 accepted, then row 3 raises:
    // the error goes to the application's handler, the row stays in view, and three of four
    // records remain.
    ds->SetOnFilterRecord([](TDataSet& d, bool& accept) {
        accept = d.FieldByName("N")->AsInteger() != 2;
        if (d.FieldByName("N")->AsInteger() == 3) throw EDatabaseError("bad row");
    });
    ds->SetFiltered(true);
    // The application object outlives the test, while the handler refers to the local list of
    // messages, so it has to be taken off again.
    Application().OnException = nullptr;
    EXPECT_EQ(shown, std::vector<std::string>{"bad row"});
    EXPECT_EQ(ds->RecordCount(), 3);
}

TEST(DataSet, PostErrorEventAnswersFailAbortOrRetry) {
    for (TDataAction answer : {daFail, daAbort, daRetry}) {
        auto ds = EvenOddTable(2);
        int asked = 0;
        ds->OnPostError = [&](TDataSet&, EDatabaseError& e, TDataAction& action) {
            EXPECT_EQ(e.Message, "MemData: Post failed");
            ++asked;
            action = answer;
        };
        // Only the first attempt to post fails. With daRetry the second attempt, made inside the
        // same Post call, succeeds, so the handler is asked once for each of the three answers.
        ds->FailPosts = 1;
        ds->Edit();
        ds->FieldByName("EvenOrOdd")->SetAsString("R");
        switch (answer) {
            case daFail:
                // daFail passes on the original error and daAbort raises EAbort instead; either
                // way the dataset stays in dsEdit with the change still pending.
                EXPECT_THROW(ds->Post(), EDatabaseError);
                EXPECT_EQ(ds->State(), dsEdit);
                break;
            case daAbort:
                EXPECT_THROW(ds->Post(), EAbort);
                EXPECT_EQ(ds->State(), dsEdit);
                break;
            case daRetry:
                ds->Post();
                EXPECT_EQ(ds->State(), dsBrowse);
                EXPECT_EQ(ds->Column(0)[0], "R");
                break;
        }
        EXPECT_EQ(asked, 1);
    }
}

TEST(DataSet, RequiredFieldsAreCheckedBeforePosting) {
    // The fourth value marks the field as required.
    auto ds = MakeTable({{"Name", ftString, 10, true}});
    ds->Open();
    ds->Append();
    try {
        ds->Post();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Field 'Name' must have a value");
    }
    // The refused Post has left the dataset inserting, so the missing value can be filled in and
    // the same record posted.
    ds->FieldByName("Name")->SetAsString("ok");
    ds->Post();
    EXPECT_EQ(ds->RecordCount(), 1);
}

TEST(DataSet, RefreshRereadsTheRecordsWithoutScrolling) {
    auto ds = EvenOddTable(3);
    ds->Next();
    // Changes column 0 of the second stored row behind the dataset's back; that is the current
    // record, whose buffered copy does not notice.
    ds->StoreDirect(0, 1, "NEW");
    EXPECT_EQ(ds->FieldByName("EvenOrOdd")->AsString(), "EVEN");  // the buffer still holds the old image
    ds->Refresh();
    EXPECT_EQ(ds->FieldByName("EvenOrOdd")->AsString(), "NEW");
    EXPECT_EQ(ds->RecNo(), 2);
}

TEST(DataSet, BlockReadingMovesWithoutTellingTheLinks) {
    auto ds = EvenOddTable(5);
    auto source = CreateComponent<TDataSource>();
    source->SetDataSet(ds.get());
    TRecordingLink link;
    link.SetDataSource(source.get());
    link.Events.clear();
    ds->SetBlockReadSize(10);
    EXPECT_EQ(ds->State(), dsBlockRead);
    // Clears whatever entering block reading may have sent, so that the check covers the two Next
    // calls alone.
    link.Events.clear();
    ds->Next();
    ds->Next();
    EXPECT_TRUE(link.Events.empty());
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 3);
    ds->SetBlockReadSize(0);
    EXPECT_EQ(ds->State(), dsBrowse);
    link.SetDataSource(nullptr);
}

TEST(DataSet, FreeingAnOpenDatasetClosesItWithoutEvents) {
    auto ds = EvenOddTable(3);
    int closeEvents = 0, internalCloses = 0;
    ds->BeforeClose = [&](TDataSet&) { ++closeEvents; };
    ds->AfterClose = [&](TDataSet&) { ++closeEvents; };
    ds->OnInternalClose = [&] { ++internalCloses; };
    // Freeing still closes the underlying table exactly once, as the internal counter shows, but
    // the BeforeClose and AfterClose handlers are not called.
    ds.reset();
    EXPECT_EQ(internalCloses, 1);
    EXPECT_EQ(closeEvents, 0);
}
