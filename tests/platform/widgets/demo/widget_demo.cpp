// A window built from our widgets, for the window tests: the test program's
// layout (a tool bar with the record number, the record count, three filter
// buttons and a navigator, above a data grid) over a twenty-record table in
// memory. It reports every change of position and its end on standard output,
// so a test can follow it from outside.
#include <cstdio>
#include <memory>
#include <string>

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

class DemoForm : public TForm, private TDataViewClient {
public:
    DemoForm() : TForm("Form1") {
        SetBounds(254, 204, 649, 425);
        SetCaption("Form1");
        DBGrid1 = Insert<TDBGrid>("DBGrid1");
        DBGrid1->SetAlign(alClient);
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
        DBNavigator1->SetBounds(400, 8, 240, 25);
        DBGrid1->SetDataView(std::make_unique<MemoryView>(Table));
        DBNavigator1->SetDataView(std::make_unique<MemoryView>(Table));
        Position = std::make_unique<MemoryView>(Table);
        Position->SetClient(this);
        OnCreate = [this](TControl*) {
            SetCaption("WIDGET DEMO");
            Table.First();
        };
    }
    // The table goes before the controls (a form's controls outlive the members of
    // the form's class), so their links go first.
    ~DemoForm() override {
        Position->SetClient(nullptr);
        DBGrid1->SetDataView(nullptr);
        DBNavigator1->SetDataView(nullptr);
    }

private:
    TLabel* AddLabel(const std::string& name, int left, int top, const std::string& caption) {
        auto* label = Panel1->Insert<TLabel>(name);
        label->SetBounds(left, top, 0, 0);
        label->SetCaption(caption);
        return label;
    }
    void AddButton(const std::string& name, int left, int width, const std::string& caption,
                   const std::string& filter) {
        auto* button = Panel1->Insert<TButton>(name);
        button->SetBounds(left, 8, width, 25);
        button->SetCaption(caption);
        button->OnClick = [this, filter](TControl*) { Table.SetFilter(filter); };
    }
    // The labels show where the table stands after every move.
    void DataChanged() override {
        lblRecno->SetCaption(std::to_string(Table.RecNo()));
        lblRecordCount->SetCaption(std::to_string(Table.Count()));
        std::printf("recno %d count %d\n", Table.RecNo(), Table.Count());
        std::fflush(stdout);
    }

    MemoryTable Table;
    std::unique_ptr<MemoryView> Position;
    TDBGrid* DBGrid1;
    TPanel* Panel1;
    TDBNavigator* DBNavigator1;
    TLabel* lblRecno;
    TLabel* lblRecordCount;
};

}  // namespace

int main() {
    DemoForm* form = nullptr;
    GuiApplication().Initialize();
    GuiApplication().MainFormOnTaskbar = true;
    GuiApplication().CreateForm(form);
    GuiApplication().Run();
    std::printf("closed\n");
    std::fflush(stdout);
    GuiApplication().DestroyForms();
    return 0;
}
