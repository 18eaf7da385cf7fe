// A window built from our widgets, for the window tests: the test program's
// layout (a tool bar with the record number, the record count, three filter
// buttons and a navigator, above a data grid) over a twenty-record table in
// memory. It reports every scroll and its end on standard output, so a test
// can follow it from outside.
#include <cstdio>
#include <string>

#include "platform/application.h"
#include "platform/data_source.h"
#include "platform/mem_dataset.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/std_controls.h"

using namespace platform;
using memds::TMemDataSet;

namespace {

// Controls never update the labels themselves. Buttons and navigator only move or filter the
// table, and its scroll event brings every change to ShowPosition.
class TDemoForm : public TForm {
public:
    explicit TDemoForm(TComponent* AOwner) : TForm(AOwner) {
        SetName("Form1");
        SetBounds(254, 204, 649, 425);
        SetCaption("Form1");
        Table = CreateOwned<TMemDataSet>(*this, std::vector<memds::ColumnDef>{{"EvenOrOdd", ftString, 4}});
        // The handler uses both number labels, so they must exist before the table first scrolls;
        // opening and filling therefore wait for OnCreate.
        Table->AfterScroll = [this](TDataSet&) { ShowPosition(); };
        Source = CreateOwned<TDataSource>(*this);
        Source->SetDataSet(Table);
        DBGrid1 = Insert<TDBGrid>("DBGrid1");
        DBGrid1->SetAlign(alClient);
        DBGrid1->SetDataSource(Source);
        Panel1 = Insert<TPanel>("Panel1");
        Panel1->SetAlign(alTop);
        Panel1->SetHeight(41);
        const TFont big{"MS Sans Serif", -16, fsBold, clRed};
        AddLabel("Label1", 3, 5, "Recno");
        AddLabel("Label2", 47, 5, "RecordCount");
        lblRecno = AddLabel("lblRecno", 13, 18, "1");
        lblRecno->SetFont(big);
        AddLabel("Label3", 39, 18, "/")->SetFont(big);
        lblRecordCount = AddLabel("lblRecordCount", 65, 18, "20");
        lblRecordCount->SetFont(big);
        AddButton("Button1", 128, 75, "No Filter", "");
        AddButton("Button2", 216, 81, "Filter For Even", "EVEN");
        AddButton("Button3", 304, 89, "Filter For Odd", "ODD");
        DBNavigator1 = Panel1->Insert<TDBNavigator>("DBNavigator1");
        // At 24 pixels a button, 240 holds ten; the fourth spans 472 to 496, where the window test
        // clicks.
        DBNavigator1->SetBounds(400, 8, 240, 25);
        DBNavigator1->SetDataSource(Source);
        OnCreate = [this](TObject*) {
            SetCaption("WIDGET DEMO");
            Table->Open();
            // Record 1 is ODD and record 2 EVEN, so each filter keeps ten of the twenty.
            for (int i = 1; i <= 20; ++i) Table->AppendRecord({Variant(i % 2 == 1 ? "ODD" : "EVEN")});
            Table->First();
        };
    }

private:
    // Zero width and height are enough because a label sizes itself to its caption and font.
    // Panel1 must already exist.
    TLabel* AddLabel(const std::string& name, int left, int top, const std::string& caption) {
        auto* label = Panel1->Insert<TLabel>(name);
        label->SetBounds(left, top, 0, 0);
        label->SetCaption(caption);
        return label;
    }
    void AddButton(const std::string& name, int left, int width, const std::string& caption,
                   const std::string& value) {
        auto* button = Panel1->Insert<TButton>(name);
        button->SetBounds(left, 8, width, 25);
        button->SetCaption(caption);
        // The value is captured by copy, since the parameter refers to a string that is gone by
        // the time of a click.
        button->OnClick = [this, value](TObject*) {
            Table->SetOnFilterRecord([value](TDataSet& ds, bool& accept) {
                accept = ds.FieldByName("EvenOrOdd")->AsString() == value;
            });
            // An empty value matches neither ODD nor EVEN, so "No Filter" switches filtering off
            // instead of comparing with it.
            Table->SetFiltered(!value.empty());
            Table->First();
        };
    }
    // The labels show where the table stands after every scroll.
    void ShowPosition() {
        // Both numbers count filtered records only: the last EVEN row reports 10 of 10, not 20 of
        // 20.
        lblRecno->SetCaption(std::to_string(Table->RecNo()));
        lblRecordCount->SetCaption(std::to_string(Table->RecordCount()));
        std::printf("recno %d count %d\n", Table->RecNo(), Table->RecordCount());
        // Output sent to a file is buffered in blocks; without the flush a waiting test would not
        // see the line while the program runs.
        std::fflush(stdout);
    }

    TMemDataSet* Table;
    TDataSource* Source;
    TDBGrid* DBGrid1;
    TPanel* Panel1;
    TDBNavigator* DBNavigator1;
    TLabel* lblRecno;
    TLabel* lblRecordCount;
};

}  // namespace

int main() {
    Application().Initialize();
    Application().SetMainFormOnTaskBar(true);
    Application().CreateForm<TDemoForm>();
    Application().Run();
    // Reached only once the message loop has returned, so this line after the last position proves
    // an orderly end.
    std::printf("closed\n");
    std::fflush(stdout);
    DestroyApplication();
    return 0;
}
