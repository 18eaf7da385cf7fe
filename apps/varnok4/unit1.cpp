#include "apps/varnok4/unit1.h"

#include "gen4/components/table.h"
#include "gen4/support/os.h"
#include "platform/application.h"
#include "platform/data_source.h"
#include "platform/program_path.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/std_controls.h"

namespace varnok4 {

using namespace platform;

namespace {

// The record number and count labels: large, bold and red.
const TFont PositionFont{"MS Sans Serif", -16, fsBold, clRed};

// Both filters compare without case and whole texts: the table stores
// "EVEN" and "ODD".
const TFilterOptions TestFilterOptions{foCaseInsensitive, foNoPartialCompare};

}  // namespace

// The form as its description lays it out: positions in pixels, a tool bar
// of 41 pixels on top and the grid filling the rest.
TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
    SetName("Form1");
    SetBounds(254, 204, 649, 425);
    SetColor(clBtnFace);
    SetFont(TFont{"MS Sans Serif", -11});
    SetCaption("Form1");

    VARNOKTable1 = CreateOwned<TVARNOKTable>(*this);
    VARNOKTable1->SetName("VARNOKTable1");
    VARNOKTable1->SetAutoDisplayLabels(false);
    VARNOKTable1->SetCopyOnAppend(false);
    VARNOKTable1->AfterScroll = [this](TDataSet& DataSet) { VARNOKTable1AfterScroll(DataSet); };
    DataSource1 = CreateOwned<TDataSource>(*this);
    DataSource1->SetName("DataSource1");
    DataSource1->SetDataSet(VARNOKTable1);

    DBGrid1 = Insert<TDBGrid>("DBGrid1");
    DBGrid1->SetAlign(alClient);
    DBGrid1->SetDataSource(DataSource1);
    Panel1 = Insert<TPanel>("Panel1");
    Panel1->SetAlign(alTop);
    Panel1->SetHeight(41);

    Label1 = AddLabel("Label1", 3, 5, "Recno");
    Label2 = AddLabel("Label2", 47, 5, "RecordCount");
    lblRecno = AddLabel("lblRecno", 13, 18, "1");
    lblRecno->SetFont(PositionFont);
    Label3 = AddLabel("Label3", 39, 18, "/");
    Label3->SetFont(PositionFont);
    lblRecordCount = AddLabel("lblRecordCount", 65, 18, "20");
    lblRecordCount->SetFont(PositionFont);

    Button1 = AddButton("Button1", 128, 75, "No Filter");
    Button1->OnClick = [this](TObject* Sender) { Button1Click(Sender); };
    Button2 = AddButton("Button2", 216, 81, "Filter For Even");
    Button2->OnClick = [this](TObject* Sender) { Button2Click(Sender); };
    Button3 = AddButton("Button3", 304, 89, "Filter For Odd");
    Button3->OnClick = [this](TObject* Sender) { Button3Click(Sender); };

    DBNavigator1 = Panel1->Insert<TDBNavigator>("DBNavigator1");
    DBNavigator1->SetBounds(400, 8, 240, 25);
    DBNavigator1->SetDataSource(DataSource1);

    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
}

TLabel* TForm1::AddLabel(const std::string& name, int left, int top, const std::string& caption) {
    TLabel* label = Panel1->Insert<TLabel>(name);
    label->SetBounds(left, top, 0, 0);
    label->SetCaption(caption);
    return label;
}

TButton* TForm1::AddButton(const std::string& name, int left, int width, const std::string& caption) {
    TButton* button = Panel1->Insert<TButton>(name);
    button->SetBounds(left, 8, width, 25);
    button->SetCaption(caption);
    return button;
}

std::string TForm1::ProgramFolder() { return ExtractFilePath(ParamStr(0)); }

void TForm1::ShowPosition() {
    lblRecno->SetCaption(std::to_string(VARNOKTable1->RecNo()));
    lblRecordCount->SetCaption(std::to_string(VARNOKTable1->RecordCount()));
}

void TForm1::CreateTestTable() {
    // A table component of its own, so the form's table stays untouched; it
    // goes at the end whatever happens.
    ComponentPtr<TVARNOKTable> table(CreateOwned<TVARNOKTable>(Application()));
    table->SetDatabaseName(ProgramFolder());
    table->SetTableName(TestTableName);
    table->SetExclusive(true);
    if (table->Exists()) return;
    table->TableFieldDefs().Clear();
    table->TableFieldDefs().Add("EvenOrOdd", ftString, 4, false, "", "", "", "", fcNoChange, 0);
    table->IndexDefs().Clear();
    table->IndexDefs().Add("", "RecordID", TIndexOptions{ixPrimary, ixUnique}, "", icNone);
    table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
}

void TForm1::OpenTestTable() {
    VARNOKTable1->SetDatabaseName(ProgramFolder());
    VARNOKTable1->SetTableName(TestTableName);
    VARNOKTable1->SetExclusive(true);
    VARNOKTable1->Open();
    VARNOKTable1->SetActive(true);
}

void TForm1::FormCreate(TObject* Sender) {
    SetCaption(TestFormCaption);
    if (DiskFileExists(ProgramFolder() + TestTableName + TestTableDataExtension)) {
        OpenTestTable();
    } else {
        CreateTestTable();
        OpenTestTable();
        for (int i = 1; i <= 20; ++i) {
            VARNOKTable1->Append();
            VARNOKTable1->FieldByName("EvenOrOdd")->SetAsString(i % 2 == 1 ? "ODD" : "EVEN");
            VARNOKTable1->Post();
        }
    }
    VARNOKTable1->First();
    ShowPosition();
}

void TForm1::Button1Click(TObject* Sender) { VARNOKTable1->SetFiltered(false); }

void TForm1::Button2Click(TObject* Sender) {
    VARNOKTable1->SetFilter("EvenOrOdd = 'Even'");
    VARNOKTable1->SetFilterOptions(TestFilterOptions);
    VARNOKTable1->SetFiltered(true);
}

void TForm1::Button3Click(TObject* Sender) {
    VARNOKTable1->SetFilter("EvenOrOdd = 'Odd'");
    VARNOKTable1->SetFilterOptions(TestFilterOptions);
    VARNOKTable1->SetFiltered(true);
}

void TForm1::VARNOKTable1AfterScroll(TDataSet& DataSet) { ShowPosition(); }

}  // namespace varnok4
