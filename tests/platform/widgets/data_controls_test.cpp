#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/widgets/application.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/std_controls.h"
#include "platform/widgets/memory_table.h"

using namespace platform;
using widgets_test::MemoryTable;
using widgets_test::MemoryView;

namespace {

// The test program's window: a tool bar with the navigator above a client grid.
class GridForm : public TForm {
public:
    explicit GridForm(MemoryTable& table) : TForm("Form1") {
        SetBounds(254, 204, 649, 425);
        Grid = Insert<TDBGrid>("DBGrid1");
        Grid->SetAlign(alClient);
        auto* panel = Insert<TPanel>("Panel1");
        panel->SetAlign(alTop);
        panel->SetHeight(41);
        Navigator = panel->Insert<TDBNavigator>("DBNavigator1");
        Navigator->SetBounds(400, 8, 240, 25);
        Grid->SetDataView(std::make_unique<MemoryView>(table));
        Navigator->SetDataView(std::make_unique<MemoryView>(table));
    }
    TDBGrid* Grid;
    TDBNavigator* Navigator;
};

std::vector<std::string> Column(const TDBGrid& grid) {
    std::vector<std::string> texts;
    for (int r = 0; r < grid.RowCount(); ++r) texts.push_back(grid.CellText(0, r));
    return texts;
}

TEST(DBGridTest, ShowsTheBufferWindowOfTheWholeTable) {
    MemoryTable table;
    GridForm form(table);
    EXPECT_EQ(form.Grid->BoundsRect(), (TRect{0, 41, 649, 425}));
    EXPECT_EQ(form.Grid->VisibleRowCount(), 20);  // (384 - 4 - 18) / 18
    ASSERT_EQ(form.Grid->ColumnCount(), 1);
    EXPECT_EQ(form.Grid->ColumnTitle(0), "EvenOrOdd");
    ASSERT_EQ(form.Grid->RowCount(), 20);
    EXPECT_EQ(form.Grid->CellText(0, 0), "ODD");
    EXPECT_EQ(form.Grid->CellText(0, 1), "EVEN");
    EXPECT_EQ(form.Grid->CellText(0, 19), "EVEN");
    EXPECT_EQ(form.Grid->Row(), 0);
    EXPECT_EQ(form.Grid->ScrollPosition(), 1);
    EXPECT_EQ(form.Grid->ScrollMax(), 20);
    // Outside the window there is nothing to read.
    EXPECT_EQ(form.Grid->CellText(0, 20), "");
    EXPECT_EQ(form.Grid->CellText(1, 0), "");
}

TEST(DBGridTest, ASmallGridScrollsByRecordNumber) {
    MemoryTable table;
    for (int i = 0; i < 20; ++i) table.Values[i] = "R" + std::to_string(i + 1);
    TDBGrid grid("DBGrid1");
    grid.SetBounds(0, 0, 200, 4 + 18 * 6);  // a title and five rows
    grid.SetDataView(std::make_unique<MemoryView>(table));
    EXPECT_EQ(grid.VisibleRowCount(), 5);
    EXPECT_EQ(Column(grid), (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5"}));

    grid.Scroll(scBottom);
    EXPECT_EQ(Column(grid), (std::vector<std::string>{"R16", "R17", "R18", "R19", "R20"}));
    EXPECT_EQ(grid.Row(), 4);
    EXPECT_EQ(grid.ScrollPosition(), 20);

    struct Case {
        TScrollCode Code;
        int Position;
        int RecNo;     // where the dataset ends up
        int ScrollAt;  // and where the bar shows it
    };
    const Case cases[] = {
        {scLineDown, 0, 20, 20},   // at the end already
        {scPageUp, 0, 15, 15},     // five rows up
        {scLineUp, 0, 14, 14},
        {scPosition, 10, 10, 10},
        {scPosition, 25, 20, 20},  // a number above the count goes to the end
        {scPosition, 0, 1, 1},
        {scPageDown, 0, 6, 6},
        {scTop, 0, 1, 1},
    };
    for (const Case& c : cases) {
        grid.Scroll(c.Code, c.Position);
        EXPECT_EQ(table.RecNo(), c.RecNo) << "scroll code " << c.Code << " position " << c.Position;
        EXPECT_EQ(grid.ScrollPosition(), c.ScrollAt) << "scroll code " << c.Code;
        EXPECT_EQ(grid.CellText(0, grid.Row()), "R" + std::to_string(c.RecNo));
    }

    // A click on a row makes its record current.
    grid.SelectRow(3);
    EXPECT_EQ(table.RecNo(), 4);
    EXPECT_EQ(grid.Row(), 3);
    grid.SelectRow(7);  // below the last row: nothing
    EXPECT_EQ(table.RecNo(), 4);
}

TEST(DBGridTest, TheScrollBarClampsARecordNumberAboveTheCountToTheEnd) {
    // The filtered view keeps index positions as record numbers: the last even
    // record is number 20 of a count of 10.
    MemoryTable table;
    TDBGrid grid("DBGrid1");
    grid.SetBounds(0, 0, 200, 300);
    grid.SetDataView(std::make_unique<MemoryView>(table));
    table.SetFilter("EVEN");
    EXPECT_EQ(grid.RowCount(), 10);
    EXPECT_EQ(grid.ScrollMax(), 10);
    EXPECT_EQ(grid.ScrollPosition(), 2);  // the first even record is number 2
    table.Last();
    EXPECT_EQ(table.RecNo(), 20);
    EXPECT_EQ(grid.ScrollPosition(), 10);
    EXPECT_EQ(grid.Row(), 9);
}

TEST(DBGridTest, EmptyInactiveAndUnsequencedDatasets) {
    MemoryTable table(0);
    MemoryTable full;  // the tables outlive the grid's links to them
    TDBGrid grid("DBGrid1");
    grid.SetBounds(0, 0, 200, 300);
    EXPECT_EQ(grid.ColumnCount(), 0);  // no link yet
    EXPECT_EQ(grid.Row(), -1);
    grid.SetDataView(std::make_unique<MemoryView>(table));
    EXPECT_EQ(grid.ColumnCount(), 1);
    EXPECT_EQ(grid.RowCount(), 0);
    EXPECT_EQ(grid.Row(), -1);
    EXPECT_EQ(grid.ScrollPosition(), 0);
    EXPECT_EQ(grid.ScrollMax(), 0);
    grid.Scroll(scPosition, 5);
    EXPECT_EQ(table.Log, (std::vector<std::string>{"Last"}));

    full.Active = false;
    grid.SetDataView(std::make_unique<MemoryView>(full));
    EXPECT_EQ(grid.ColumnCount(), 0);
    EXPECT_EQ(grid.RowCount(), 0);
    grid.Scroll(scBottom);
    EXPECT_TRUE(full.Log.empty());

    // Without exact numbers the bar has three places: first, between, last.
    full.Active = true;
    full.Sequenced = false;
    full.Changed();
    EXPECT_EQ(grid.ScrollMax(), 2);
    EXPECT_EQ(grid.ScrollPosition(), 0);
    full.MoveBy(3);
    EXPECT_EQ(grid.ScrollPosition(), 1);
    grid.Scroll(scPosition, 2);
    EXPECT_EQ(grid.ScrollPosition(), 2);
    EXPECT_EQ(full.Log.back(), "Last");
}

TEST(DBGridTest, ResizingChangesTheRowsBuffered) {
    MemoryTable table;
    TDBGrid grid("DBGrid1");
    grid.SetBounds(0, 0, 200, 4 + 18 * 4);
    auto view = std::make_unique<MemoryView>(table);
    MemoryView* link = view.get();
    grid.SetDataView(std::move(view));
    EXPECT_EQ(link->BufferCount, 3);
    grid.SetHeight(4 + 18 * 11);
    EXPECT_EQ(link->BufferCount, 10);
    EXPECT_EQ(grid.RowCount(), 10);
    grid.SetHeight(5);  // no room at all still shows the current record
    EXPECT_EQ(link->BufferCount, 1);
    TFont larger = grid.Font();
    larger.Height = -29;  // rows of 36 pixels
    grid.SetHeight(4 + 36 * 3);
    grid.SetFont(larger);
    EXPECT_EQ(link->BufferCount, 2);
}

TEST(DBNavigatorTest, ButtonsFollowTheDatasetState) {
    enum : unsigned { F = 1 << nbFirst, P = 1 << nbPrior, N = 1 << nbNext, L = 1 << nbLast,
                      I = 1 << nbInsert, D = 1 << nbDelete, E = 1 << nbEdit, S = 1 << nbPost,
                      C = 1 << nbCancel, R = 1 << nbRefresh };
    const auto enabled = [](const TDBNavigator& navigator) {
        unsigned set = 0;
        for (int b = 0; b < kNavigateButtonCount; ++b) {
            if (navigator.ButtonEnabled(static_cast<TNavigateBtn>(b))) set |= 1u << b;
        }
        return set;
    };
    MemoryTable table;
    TDBNavigator navigator("DBNavigator1");
    EXPECT_EQ(enabled(navigator), 0u);  // no link
    navigator.SetDataView(std::make_unique<MemoryView>(table));

    EXPECT_EQ(enabled(navigator), N | L | I | D | E | R);  // on the first record
    table.MoveBy(5);
    EXPECT_EQ(enabled(navigator), F | P | N | L | I | D | E | R);
    table.Last();
    EXPECT_EQ(enabled(navigator), F | P | I | D | E | R);
    navigator.BtnClick(nbEdit);
    EXPECT_EQ(enabled(navigator), F | P | I | D | S | C);
    navigator.BtnClick(nbCancel);
    table.ReadOnly = true;
    table.Changed();
    EXPECT_EQ(enabled(navigator), F | P | R);
    table.ReadOnly = false;
    table.Values.clear();
    table.SetFilter("");
    // Empty: nothing to move to or delete; edit stays, the dataset inserts then.
    EXPECT_EQ(enabled(navigator), I | E | R);
    table.Active = false;
    table.Changed();
    EXPECT_EQ(enabled(navigator), 0u);
}

TEST(DBNavigatorTest, EachButtonDoesItsActionAndDisabledOnesNothing) {
    MemoryTable table;
    TDBNavigator navigator("DBNavigator1");
    navigator.SetDataView(std::make_unique<MemoryView>(table));
    navigator.ConfirmDelete = false;
    const TNavigateBtn order[] = {nbPrior, nbNext, nbLast,   nbFirst, nbEdit,    nbPost,
                                  nbEdit,  nbCancel, nbInsert, nbPost,  nbRefresh, nbDelete};
    for (TNavigateBtn b : order) navigator.BtnClick(b);
    // Prior on the first record is disabled and does nothing.
    EXPECT_EQ(table.Log, (std::vector<std::string>{"Next", "Last", "First", "Edit", "Post", "Edit",
                                                   "Cancel", "Insert", "Post", "Refresh",
                                                   "Delete"}));
    EXPECT_EQ(table.Values.size(), 19u);
    // The buttons share the width without gaps: 24 pixels each.
    EXPECT_EQ(navigator.ButtonRect(nbFirst), (TRect{0, 0, 24, 25}));
    EXPECT_EQ(navigator.ButtonRect(nbRefresh), (TRect{216, 0, 240, 25}));
}

TEST(DBNavigatorTest, DeleteAsksFirstAndOnlyYesDeletes) {
    MemoryTable table;
    TDBNavigator navigator("DBNavigator1");
    navigator.SetDataView(std::make_unique<MemoryView>(table));
    std::vector<std::string> questions;
    bool answer = false;
    GuiApplication().OnConfirm = [&](const std::string& q) {
        questions.push_back(q);
        return answer;
    };
    navigator.BtnClick(nbDelete);
    EXPECT_EQ(table.Values.size(), 20u);
    answer = true;
    navigator.BtnClick(nbDelete);
    EXPECT_EQ(table.Values.size(), 19u);
    EXPECT_EQ(questions, (std::vector<std::string>{"Delete record?", "Delete record?"}));

    // Nobody to ask (no display, no handler): the answer is No.
    GuiApplication().OnConfirm = nullptr;
    navigator.BtnClick(nbDelete);
    EXPECT_EQ(table.Values.size(), 19u);
}

TEST(DBNavigatorTest, GridAndNavigatorOnOneTableStayInStep) {
    MemoryTable table;
    GridForm form(table);
    form.Navigator->BtnClick(nbLast);
    EXPECT_EQ(form.Grid->Row(), 19);
    EXPECT_EQ(form.Grid->ScrollPosition(), 20);
    form.Navigator->BtnClick(nbPrior);
    EXPECT_EQ(form.Grid->Row(), 18);
    form.Grid->Scroll(scTop);
    EXPECT_FALSE(form.Navigator->ButtonEnabled(nbPrior));
    EXPECT_TRUE(form.Navigator->ButtonEnabled(nbNext));
}

}  // namespace
