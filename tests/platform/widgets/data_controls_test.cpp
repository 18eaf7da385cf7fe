#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/data_source.h"
#include "platform/mem_dataset.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/std_controls.h"
#include "platform/widgets/widget_host.h"

using namespace platform;
using memds::TMemDataSet;

namespace {

// A table whose record numbers can be made those of index positions (a filtered
// view keeps them: the even records are numbers 2, 4, ..., 20 of a count of 10)
// and which can say its numbers are not exact.
class TNumberedTable : public TMemDataSet {
public:
    explicit TNumberedTable(TComponent* AOwner)
        : TMemDataSet(AOwner, {{"EvenOrOdd", ftString, 4}}) {}
    int RecNoFactor = 1;
    bool Sequenced = true;
    bool IsSequenced() override { return Sequenced; }

protected:
    int GetRecNo() override { return TMemDataSet::GetRecNo() * RecNoFactor; }
};

// The test program's table: ODD, EVEN, ODD, ... (or given texts), with its source.
struct Table {
    explicit Table(int rows = 20, const std::string& prefix = "") {
        Data = CreateComponent<TNumberedTable>();
        Data->Open();
        for (int i = 1; i <= rows; ++i) {
            const std::string text = prefix.empty() ? (i % 2 == 1 ? "ODD" : "EVEN") : prefix + std::to_string(i);
            Data->AppendRecord({Variant(text)});
        }
        Data->First();
        Source = CreateComponent<TDataSource>();
        Source->SetDataSet(Data.get());
    }
    void FilterFor(const std::string& value) {
        Data->SetOnFilterRecord([value](TDataSet& ds, bool& accept) {
            accept = ds.FieldByName("EvenOrOdd")->AsString() == value;
        });
        Data->SetFiltered(true);
        Data->First();
    }

    ComponentPtr<TNumberedTable> Data;
    ComponentPtr<TDataSource> Source;
};

// The test program's window: a tool bar with the navigator above a client grid.
class GridForm : public TForm {
public:
    GridForm(TComponent* AOwner, TDataSource* source) : TForm(AOwner) {
        SetBounds(254, 204, 649, 425);
        Grid = Insert<TDBGrid>("DBGrid1");
        Grid->SetAlign(alClient);
        auto* panel = Insert<TPanel>("Panel1");
        panel->SetAlign(alTop);
        panel->SetHeight(41);
        Navigator = panel->Insert<TDBNavigator>("DBNavigator1");
        Navigator->SetBounds(400, 8, 240, 25);
        Grid->SetDataSource(source);
        Navigator->SetDataSource(source);
    }
    TDBGrid* Grid;
    TDBNavigator* Navigator;
};

ComponentPtr<TDBGrid> GridOn(Table& table, int height) {
    auto grid = CreateComponent<TDBGrid>();
    grid->SetBounds(0, 0, 200, height);
    grid->SetDataSource(table.Source.get());
    return grid;
}

std::vector<std::string> Column(const TDBGrid& grid) {
    std::vector<std::string> texts;
    for (int r = 0; r < grid.RowCount(); ++r) texts.push_back(grid.CellText(0, r));
    return texts;
}

TEST(DBGridTest, ShowsTheBufferWindowOfTheWholeTable) {
    Table table;
    auto form = CreateComponent<GridForm>(table.Source.get());
    TDBGrid& grid = *form->Grid;
    EXPECT_EQ(grid.BoundsRect(), (TRect{0, 41, 649, 425}));
    EXPECT_EQ(grid.VisibleRowCount(), 20);  // (384 - 4 - 18) / 18
    ASSERT_EQ(grid.ColumnCount(), 1);
    EXPECT_EQ(grid.ColumnTitle(0), "EvenOrOdd");
    ASSERT_EQ(grid.RowCount(), 20);
    EXPECT_EQ(grid.CellText(0, 0), "ODD");
    EXPECT_EQ(grid.CellText(0, 1), "EVEN");
    EXPECT_EQ(grid.CellText(0, 19), "EVEN");
    EXPECT_EQ(grid.Row(), 0);
    EXPECT_EQ(table.Data->RecNo(), 1);  // reading the rows did not move the dataset
    EXPECT_EQ(grid.ScrollPosition(), 1);
    EXPECT_EQ(grid.ScrollMax(), 20);
    // Outside the window there is nothing to read.
    EXPECT_EQ(grid.CellText(0, 20), "");
    EXPECT_EQ(grid.CellText(1, 0), "");

    // A hidden field has no column.
    table.Data->FieldByName("EvenOrOdd")->SetVisible(false);
    EXPECT_EQ(grid.ColumnCount(), 0);
}

TEST(DBGridTest, ASmallGridScrollsByRecordNumber) {
    Table table(20, "R");
    auto grid = GridOn(table, 4 + 18 * 6);  // a title and five rows
    EXPECT_EQ(grid->VisibleRowCount(), 5);
    EXPECT_EQ(Column(*grid), (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5"}));

    grid->Scroll(scBottom);
    EXPECT_EQ(Column(*grid), (std::vector<std::string>{"R16", "R17", "R18", "R19", "R20"}));
    EXPECT_EQ(grid->Row(), 4);
    EXPECT_EQ(grid->ScrollPosition(), 20);

    struct Case {
        TScrollCode Code;
        int Position;
        int RecNo;  // where the dataset ends up, and the bar shows it
    };
    const Case cases[] = {
        {scLineDown, 0, 20},   // at the end already
        {scPageUp, 0, 15},     // five rows up
        {scLineUp, 0, 14},
        {scPosition, 10, 10},
        {scPosition, 25, 20},  // a number above the count goes to the end
        {scPosition, 0, 1},
        {scPageDown, 0, 6},
        {scTop, 0, 1},
    };
    for (const Case& c : cases) {
        grid->Scroll(c.Code, c.Position);
        EXPECT_EQ(table.Data->RecNo(), c.RecNo) << "scroll code " << c.Code << " position " << c.Position;
        EXPECT_EQ(grid->ScrollPosition(), c.RecNo) << "scroll code " << c.Code;
        EXPECT_EQ(grid->CellText(0, grid->Row()), "R" + std::to_string(c.RecNo));
    }

    // A click on a row makes its record current; below the last row, nothing.
    grid->SelectRow(3);
    EXPECT_EQ(table.Data->RecNo(), 4);
    EXPECT_EQ(grid->Row(), 3);
    grid->SelectRow(7);
    EXPECT_EQ(table.Data->RecNo(), 4);
}

TEST(DBGridTest, TheScrollBarClampsARecordNumberAboveTheCountToTheEnd) {
    Table table;
    auto grid = GridOn(table, 300);
    table.Data->RecNoFactor = 2;
    table.FilterFor("EVEN");
    EXPECT_EQ(grid->RowCount(), 10);
    EXPECT_EQ(grid->ScrollMax(), 10);
    EXPECT_EQ(grid->ScrollPosition(), 2);  // the first even record is number 2
    table.Data->Last();
    EXPECT_EQ(table.Data->RecNo(), 20);
    EXPECT_EQ(grid->ScrollPosition(), 10);
    EXPECT_EQ(grid->Row(), 9);
}

TEST(DBGridTest, EmptyClosedAndUnsequencedDatasets) {
    Table empty(0);
    auto grid = GridOn(empty, 300);
    EXPECT_EQ(grid->ColumnCount(), 1);
    EXPECT_EQ(grid->RowCount(), 0);
    EXPECT_EQ(grid->Row(), -1);
    EXPECT_EQ(grid->ScrollPosition(), 0);
    EXPECT_EQ(grid->ScrollMax(), 0);
    grid->Scroll(scPosition, 5);
    grid->Scroll(scLineDown);
    EXPECT_EQ(grid->RowCount(), 0);

    Table table;
    grid->SetDataSource(table.Source.get());
    table.Data->Close();
    EXPECT_EQ(grid->ColumnCount(), 0);
    EXPECT_EQ(grid->RowCount(), 0);
    grid->Scroll(scBottom);  // nothing to scroll

    // Without exact numbers the bar has three places: first, between, last.
    table.Data->Sequenced = false;
    table.Data->Open();
    EXPECT_EQ(grid->ScrollMax(), 2);
    EXPECT_EQ(grid->ScrollPosition(), 0);
    table.Data->MoveBy(3);
    EXPECT_EQ(grid->ScrollPosition(), 1);
    grid->Scroll(scPosition, 2);
    EXPECT_EQ(grid->ScrollPosition(), 2);
    EXPECT_TRUE(table.Data->Eof());

    // A data source that goes away leaves the grid empty, not dangling.
    table.Source.reset();
    EXPECT_EQ(grid->DataSource(), nullptr);
    EXPECT_EQ(grid->RowCount(), 0);
}

TEST(DBGridTest, ResizingChangesTheRowsBuffered) {
    Table table;
    auto grid = GridOn(table, 4 + 18 * 4);
    EXPECT_EQ(grid->RowCount(), 3);
    grid->SetHeight(4 + 18 * 11);
    EXPECT_EQ(grid->RowCount(), 10);
    grid->SetHeight(5);  // no room at all still shows the current record
    EXPECT_EQ(grid->RowCount(), 1);
    grid->SetHeight(4 + 36 * 3);
    TFont larger = grid->Font();
    larger.Height = -29;  // rows of 36 pixels
    grid->SetFont(larger);
    EXPECT_EQ(grid->RowCount(), 2);
}

enum : unsigned {
    F = 1 << nbFirst, P = 1 << nbPrior, N = 1 << nbNext, L = 1 << nbLast, I = 1 << nbInsert,
    D = 1 << nbDelete, E = 1 << nbEdit, S = 1 << nbPost, C = 1 << nbCancel, R = 1 << nbRefresh
};

unsigned EnabledButtons(const TDBNavigator& navigator) {
    unsigned set = 0;
    for (int b = 0; b < kNavigateButtonCount; ++b) {
        if (navigator.ButtonEnabled(static_cast<TNavigateBtn>(b))) set |= 1u << b;
    }
    return set;
}

TEST(DBNavigatorTest, ButtonsFollowTheDatasetState) {
    Table table;
    auto navigator = CreateComponent<TDBNavigator>();
    EXPECT_EQ(EnabledButtons(*navigator), 0u);  // no data source
    navigator->SetDataSource(table.Source.get());

    EXPECT_EQ(EnabledButtons(*navigator), N | L | I | D | E | R);  // on the first record
    table.Data->MoveBy(5);
    EXPECT_EQ(EnabledButtons(*navigator), F | P | N | L | I | D | E | R);
    table.Data->Last();
    EXPECT_EQ(EnabledButtons(*navigator), F | P | I | D | E | R);
    table.Data->Edit();
    EXPECT_EQ(EnabledButtons(*navigator), F | P | I | D | S | C);
    table.Data->Cancel();
    table.Data->Close();
    EXPECT_EQ(EnabledButtons(*navigator), 0u);

    table.Data->ReadOnlyData = true;
    table.Data->Open();
    EXPECT_EQ(EnabledButtons(*navigator) & (I | D | E | S | C), 0u);

    // Empty: nothing to move to or delete; edit stays, the dataset inserts then.
    Table empty(0);
    navigator->SetDataSource(empty.Source.get());
    EXPECT_EQ(EnabledButtons(*navigator), I | E | R);
}

TEST(DBNavigatorTest, EachButtonDoesItsActionAndDisabledOnesNothing) {
    Table table;
    auto navigator = CreateComponent<TDBNavigator>();
    navigator->SetDataSource(table.Source.get());
    navigator->ConfirmDelete = false;
    struct Step {
        TNavigateBtn Button;
        int RecNo;  // afterwards
        TDataSetState State;
        int Stored;  // records stored
    };
    const Step steps[] = {
        {nbPrior, 1, dsBrowse, 20},  // disabled on the first record
        {nbNext, 2, dsBrowse, 20},    {nbLast, 20, dsBrowse, 20},  {nbFirst, 1, dsBrowse, 20},
        {nbEdit, 1, dsEdit, 20},      {nbPost, 1, dsBrowse, 20},   {nbEdit, 1, dsEdit, 20},
        {nbCancel, 1, dsBrowse, 20},  {nbNext, 2, dsBrowse, 20},   {nbInsert, 2, dsInsert, 20},
        {nbCancel, 2, dsBrowse, 20},  {nbInsert, 2, dsInsert, 20}, {nbPost, 2, dsBrowse, 21},
        {nbRefresh, 2, dsBrowse, 21}, {nbDelete, 2, dsBrowse, 20},
    };
    for (const Step& step : steps) {
        navigator->BtnClick(step.Button);
        EXPECT_EQ(table.Data->State(), step.State) << "button " << step.Button;
        if (step.State == dsBrowse) {
            EXPECT_EQ(table.Data->RecNo(), step.RecNo) << "button " << step.Button;
        }
        EXPECT_EQ(table.Data->StoredCount(), step.Stored) << "button " << step.Button;
    }
    // The buttons share the width without gaps: 24 pixels each.
    EXPECT_EQ(navigator->ButtonRect(nbFirst), (TRect{0, 0, 24, 25}));
    EXPECT_EQ(navigator->ButtonRect(nbRefresh), (TRect{216, 0, 240, 25}));
}

TEST(DBNavigatorTest, DeleteAsksFirstAndOnlyYesDeletes) {
    Table table;
    auto navigator = CreateComponent<TDBNavigator>();
    navigator->SetDataSource(table.Source.get());
    std::vector<std::string> questions;
    bool answer = false;
    WidgetHost().OnConfirm = [&](const std::string& q) {
        questions.push_back(q);
        return answer;
    };
    navigator->BtnClick(nbDelete);
    EXPECT_EQ(table.Data->StoredCount(), 20);
    answer = true;
    navigator->BtnClick(nbDelete);
    EXPECT_EQ(table.Data->StoredCount(), 19);
    EXPECT_EQ(questions, (std::vector<std::string>{"Delete record?", "Delete record?"}));

    // Nobody to ask (no display, no handler): the answer is No.
    WidgetHost().OnConfirm = nullptr;
    navigator->BtnClick(nbDelete);
    EXPECT_EQ(table.Data->StoredCount(), 19);
}

TEST(DBNavigatorTest, GridAndNavigatorOnOneSourceStayInStep) {
    Table table;
    auto form = CreateComponent<GridForm>(table.Source.get());
    form->Navigator->BtnClick(nbLast);
    EXPECT_EQ(form->Grid->Row(), 19);
    EXPECT_EQ(form->Grid->ScrollPosition(), 20);
    form->Navigator->BtnClick(nbPrior);
    EXPECT_EQ(form->Grid->Row(), 18);
    form->Grid->Scroll(scTop);
    EXPECT_FALSE(form->Navigator->ButtonEnabled(nbPrior));
    EXPECT_TRUE(form->Navigator->ButtonEnabled(nbNext));
}

}  // namespace
