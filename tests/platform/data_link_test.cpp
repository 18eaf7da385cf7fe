// Data sources and links as a grid, a navigator and a detail dataset use them.
#include <gtest/gtest.h>

#include "mem_dataset.h"

using namespace platform;
using namespace memds;

namespace {

// The records carry N = 1 to rows, so an expected list of numbers also names record positions.
// First() at the end matters: appending leaves the dataset on the last record, and the tests count
// their moves from record 1. With rows = 0 the table is open and empty.
ComponentPtr<TMemDataSet> Numbers(int rows) {
    auto ds = MakeTable({{"N", ftInteger}, {"Name", ftString, 10}});
    ds->Open();
    for (int i = 1; i <= rows; ++i) ds->AppendRecord({Variant(int32_t{i}), Variant("R" + std::to_string(i))});
    ds->First();
    return ds;
}

// The numbers a grid of the link's window would draw, row by row.
std::vector<int> Rows(TDataLink& link, TDataSet& ds) {
    // Setting the link's active record selects the window row that field reads come from, so N is
    // read through the dataset itself without navigating it.
    std::vector<int> rows;
    const int saved = link.ActiveRecord();
    for (int i = 0; i < link.RecordCount(); ++i) {
        link.SetActiveRecord(i);
        rows.push_back(ds.FieldByName("N")->AsInteger());
    }
    // Without this the dataset's fields would keep reading the last row visited, and later checks
    // on the current record would see the wrong values.
    link.SetActiveRecord(saved);
    return rows;
}

// Wires a dataset to a recording link through a data source, as a control with the given number of
// rows would be. Events caused by the wiring are cleared, so a test sees only what happens
// afterwards. The tests declare the dataset first, so the grid goes away before it.
struct Grid {
    ComponentPtr<TDataSource> Source = CreateComponent<TDataSource>();
    TRecordingLink Link;
    Grid(TDataSet& ds, int rows) {
        Source->SetDataSet(&ds);
        Link.SetDataSource(Source.get());
        Link.SetBufferCount(rows);
        Link.Events.clear();
    }
    // The destructor body runs before the members are destroyed, so the link lets go while Source
    // still exists.
    ~Grid() { Link.SetDataSource(nullptr); }
};

}  // namespace

TEST(DataLink, AWindowOfRowsFollowsTheCurrentRecord) {
    auto ds = Numbers(20);
    Grid grid(*ds, 5);
    EXPECT_EQ(ds->BufferCount(), 5);
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(grid.Link.ActiveRecord(), 0);
    // From record 1 to record 5, the last of the five rows: only the active row changes, and the
    // recorded scroll distance stays 0.
    ds->MoveBy(4);  // still inside the window
    EXPECT_EQ(grid.Link.ActiveRecord(), 4);
    EXPECT_EQ(grid.Link.LastScroll, 0);
    ds->Next();  // one past the window: it scrolls by one row
    EXPECT_EQ(grid.Link.LastScroll, 1);
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_EQ(grid.Link.ActiveRecord(), 4);
    // From N = 6 to N = 1 with the window on 2 to 6: the target lies one row above it, so the
    // window moves up by one and the record lands in row 0.
    ds->MoveBy(-5);
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(grid.Link.ActiveRecord(), 0);
    ds->Last();
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{16, 17, 18, 19, 20}));
    EXPECT_EQ(grid.Link.ActiveRecord(), 4);
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 20);  // reading rows left the dataset where it was
    // A jump outside the window 16 to 20 refills it around the target: with five rows, record 10
    // gets two rows on each side.
    ds->SetRecNo(10);  // centred
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{8, 9, 10, 11, 12}));
}

TEST(DataLink, TwoLinksShareTheLargerWindow) {
    auto ds = Numbers(20);
    Grid big(*ds, 8);
    Grid small(*ds, 3);
    EXPECT_EQ(ds->BufferCount(), 8);
    // Record 7 fits the eight-row window without scrolling. The three-row link must shift its own
    // part of the shared rows until 7 is its last one, which gives 5, 6, 7.
    ds->MoveBy(6);
    EXPECT_EQ(Rows(small.Link, *ds), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(Rows(big.Link, *ds), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    big.Link.SetDataSource(nullptr);  // the window shrinks to the remaining link, keeping the record
    EXPECT_EQ(ds->BufferCount(), 3);
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 7);
    EXPECT_EQ(Rows(small.Link, *ds), (std::vector<int>{5, 6, 7}));
    small.Link.SetBufferCount(6);  // and grows again around it
    EXPECT_EQ(ds->FieldByName("N")->AsInteger(), 7);
    // Which six rows are shown is left open; the check asks only that the window is full and still
    // holds record 7.
    const std::vector<int> rows = Rows(small.Link, *ds);
    EXPECT_EQ(rows.size(), 6u);
    EXPECT_NE(std::find(rows.begin(), rows.end(), 7), rows.end());
}

TEST(DataLink, SmallTablesShowEveryRowAndInsertShowsTheNewRow) {
    auto ds = Numbers(3);
    Grid grid(*ds, 10);
    // RecordCount of a link is the number of rows filled, not the size asked for: 3 here, though
    // the buffer could take 10.
    EXPECT_EQ(grid.Link.RecordCount(), 3);
    ds->Next();
    // The dataset stands on 2, so the new row takes index 1 and pushes 2 and 3 down. The link
    // shows it before it is posted, and Post leaves the rows as they are.
    ds->Insert();
    ds->FieldByName("N")->SetAsInteger(99);
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{1, 99, 2, 3}));
    EXPECT_EQ(grid.Link.ActiveRecord(), 1);
    ds->Post();
    EXPECT_EQ(Rows(grid.Link, *ds), (std::vector<int>{1, 99, 2, 3}));
    // The unposted blank record counts as a fifth row and is the active one; Cancel takes it away
    // again, leaving the three original rows and the 99.
    ds->Append();
    EXPECT_EQ(grid.Link.ActiveRecord(), grid.Link.RecordCount() - 1);
    ds->Cancel();
    EXPECT_EQ(grid.Link.RecordCount(), 4);
}

TEST(DataLink, ReceivesStateAndDataEvents) {
    auto ds = Numbers(3);
    // Closed before the link is attached, so that the later Open is seen as the first event,
    // "active".
    ds->Close();
    Grid grid(*ds, 1);
    ds->Open();
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("x");
    ds->Post();
    ds->Close();
    // Edit first asks the controls to finish (checkbrowse), then reports the record;
    // the field write reaches them as a field change.
    EXPECT_EQ(grid.Link.Events,
              (std::vector<std::string>{"active", "checkbrowse", "editing", "record", "record Name", "checkbrowse",
                                        "not editing", "changed", "inactive"}));
}

TEST(DataSource, StateEventsAutoEditAndDisabling) {
    auto ds = Numbers(2);
    auto source = CreateComponent<TDataSource>();
    std::vector<TDataSetState> states;
    int dataChanges = 0;
    // Records the source's own state, not the dataset's. The two differ once the source is
    // disabled: it then reports dsInactive while the dataset goes on browsing.
    source->OnStateChange = [&](TObject*) { states.push_back(source->State()); };
    source->OnDataChange = [&](TObject*, TField*) { ++dataChanges; };
    source->SetDataSet(ds.get());
    source->Edit();  // AutoEdit puts the dataset into edit state
    EXPECT_EQ(ds->State(), dsEdit);
    ds->Cancel();
    source->SetAutoEdit(false);
    // With AutoEdit off this call does nothing, which is why the list of states below has no
    // second dsEdit.
    source->Edit();
    EXPECT_EQ(ds->State(), dsBrowse);
    ds->Next();
    EXPECT_GT(dataChanges, 0);
    source->SetEnabled(false);
    EXPECT_EQ(source->State(), dsInactive);
    EXPECT_EQ(states, (std::vector<TDataSetState>{dsBrowse, dsEdit, dsBrowse, dsInactive}));
    // Freeing the dataset detaches the source.
    ds.reset();
    EXPECT_EQ(source->DataSet(), nullptr);
}

TEST(DataSet, DisableControlsHoldsEventsAndReportsOneChange) {
    auto ds = Numbers(5);
    Grid grid(*ds, 1);
    // The calls nest: two disables need two enables before the links hear anything.
    ds->DisableControls();
    ds->DisableControls();
    ds->Next();
    // Edit and Post are both over before the controls come back, so the state is dsBrowse again
    // and a single "changed" stands for the move, the edit and the post.
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("y");
    ds->Post();
    EXPECT_TRUE(ds->ControlsDisabled());
    EXPECT_TRUE(grid.Link.Events.empty());
    ds->EnableControls();
    EXPECT_TRUE(grid.Link.Events.empty());  // still disabled once
    ds->EnableControls();
    EXPECT_FALSE(ds->ControlsDisabled());
    EXPECT_EQ(grid.Link.Events, std::vector<std::string>{"changed"});
    // A state change while disabled is reported too.
    grid.Link.Events.clear();
    ds->DisableControls();
    ds->Edit();
    ds->EnableControls();
    EXPECT_EQ(grid.Link.Events, (std::vector<std::string>{"editing", "changed"}));
}

TEST(MasterDetail, DetailFollowsTheMasterRecord) {
    auto master = MakeTable({{"Id", ftString, 4}});
    // The name is what the error message further down starts with ("Detail: ...").
    master->SetName("Master");
    master->Open();
    for (const char* id : {"A", "B", "C"}) master->AppendRecord({Variant(id)});
    master->First();
    auto detail = MakeTable({{"MasterId", ftString, 4}, {"Item", ftString, 8}});
    detail->SetName("Detail");
    detail->Open();
    // The rows of A, B and C are interleaved on purpose: the detail must pick matching rows (two,
    // three and one of them) and cannot rely on neighbours.
    for (auto [m, item] : std::vector<std::pair<const char*, const char*>>{
             {"A", "a1"}, {"B", "b1"}, {"A", "a2"}, {"C", "c1"}, {"B", "b2"}, {"B", "b3"}})
        detail->AppendRecord({Variant(m), Variant(item)});
    detail->Close();

    auto source = CreateComponent<TDataSource>();
    source->SetDataSet(master.get());
    // Names the detail column compared with the master's Id; SetMasterFields below names the
    // master's side of the pair.
    detail->DetailField = "MasterId";
    detail->SetMasterSource(source.get());
    detail->SetMasterFields("Id");
    detail->Open();
    EXPECT_EQ(detail->RecordCount(), 2);
    EXPECT_EQ(detail->FieldByName("Item")->AsString(), "a1");
    // Moving to B makes the detail select its rows anew and stand on the first match, so RecNo is
    // 1 again.
    master->Next();
    EXPECT_EQ(detail->RecordCount(), 3);
    EXPECT_EQ(detail->FieldByName("Item")->AsString(), "b1");
    EXPECT_EQ(detail->RecNo(), 1);
    master->Last();
    EXPECT_EQ(detail->FieldByName("Item")->AsString(), "c1");
    master->Close();  // the master disables the link: the detail shows everything again
    EXPECT_EQ(detail->RecordCount(), 6);

    // A master source whose dataset follows the detail would make a loop.
    auto back = CreateComponent<TDataSource>();
    back->SetDataSet(detail.get());
    EXPECT_TRUE(detail->IsLinkedTo(back.get()));
    try {
        detail->SetMasterSource(back.get());
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Detail: Circular data links are not allowed");
    }
    // The same loop closed from the other end: source is already the detail's master source, so it
    // may not take the detail as its dataset.
    EXPECT_THROW(source->SetDataSet(detail.get()), EDatabaseError);
    // Unlinks the detail while source is still alive; source is declared later and would be
    // destroyed first.
    detail->SetMasterSource(nullptr);
}
