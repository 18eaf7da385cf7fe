// The window both test programs show: one table of twenty records in a grid
// with a navigator, the current record number and the record count above it,
// and three buttons that show all records, the even ones or the odd ones.
//
// The form is written once over the table component's type, so each program
// builds the same window on its own generation's table; a program adds only
// its caption, its table's name and the way it creates the table when the
// table's data file is missing from the program's folder.
//
// Every start opens the table exclusively, so a second program started on the
// same folder is refused by the engine. The labels follow every scroll of the
// table, including those that opening, filtering and clearing the filter
// cause, and show what the table's cursor gives.
//
// The form adds no error handling of its own: an engine error in FormCreate
// reaches the application, which shows its message.
#pragma once

#include <string>
#include <utility>

#include "gen4/support/os.h"
#include "platform/application.h"
#include "platform/data_source.h"
#include "platform/program_path.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/std_controls.h"

namespace varnok_apps {

// The data file whose presence tells that the table exists: this fixed
// extension, whatever extension the engine is set to use.
inline constexpr const char* TestTableDataExtension = ".dat";

template <class Table>
class TTestForm : public platform::TForm {
public:
    TTestForm(platform::TComponent* AOwner, std::string caption, std::string tableName);

    // The components of the form, in the order the form declares them; the
    // form owns each one (the controls through their parents).
    Table* VARNOKTable1;
    platform::TDataSource* DataSource1;
    platform::TDBGrid* DBGrid1;
    platform::TPanel* Panel1;
    platform::TButton* Button1;
    platform::TButton* Button2;
    platform::TButton* Button3;
    platform::TDBNavigator* DBNavigator1;
    platform::TLabel* Label1;
    platform::TLabel* Label2;
    platform::TLabel* lblRecno;
    platform::TLabel* lblRecordCount;
    platform::TLabel* Label3;

    // Handlers.
    void FormCreate(platform::TObject* Sender);
    // "No Filter": every record.
    void Button1Click(platform::TObject* Sender);
    // "Filter For Even": the records appended in even places.
    void Button2Click(platform::TObject* Sender);
    // "Filter For Odd": the records appended in odd places.
    void Button3Click(platform::TObject* Sender);
    void VARNOKTable1AfterScroll(platform::TDataSet& DataSet);

    // The labels show the table's record number and record count.
    void ShowPosition();
    void OpenTestTable();
    // The folder of the program's own file, in the engine's form, ending in `\`.
    // Virtual so that a test can stand a folder of its own in for it.
    virtual std::string ProgramFolder() { return platform::ExtractFilePath(platform::ParamStr(0)); }

protected:
    // Makes the table's files; called when the data file is missing.
    virtual void CreateMissingTable() = 0;

private:
    platform::TLabel* AddLabel(const std::string& name, int left, int top, const std::string& caption);
    platform::TButton* AddButton(const std::string& name, int left, int width, const std::string& caption);

    std::string FCaption;
    std::string FTableName;
};

namespace test_form_detail {

// The record number and count labels: large, bold and red.
inline const platform::TFont PositionFont{"MS Sans Serif", -16, platform::fsBold, platform::clRed};

// Both filters compare without case and whole texts: the table stores
// "EVEN" and "ODD".
inline const platform::TFilterOptions TestFilterOptions{platform::foCaseInsensitive, platform::foNoPartialCompare};

}  // namespace test_form_detail

// The form as its description lays it out: positions in pixels, a client area
// of 649 x 425, a tool bar of 41 pixels on top and the grid filling the rest.
template <class Table>
TTestForm<Table>::TTestForm(platform::TComponent* AOwner, std::string caption, std::string tableName)
    : TForm(AOwner), FCaption(std::move(caption)), FTableName(std::move(tableName)) {
    using namespace platform;
    SetName("Form1");
    SetBounds(254, 204, 649, 425);
    SetColor(clBtnFace);
    SetFont(TFont{"MS Sans Serif", -11});
    SetCaption("Form1");

    VARNOKTable1 = CreateOwned<Table>(*this);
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
    lblRecno->SetFont(test_form_detail::PositionFont);
    Label3 = AddLabel("Label3", 39, 18, "/");
    Label3->SetFont(test_form_detail::PositionFont);
    lblRecordCount = AddLabel("lblRecordCount", 65, 18, "20");
    lblRecordCount->SetFont(test_form_detail::PositionFont);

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

template <class Table>
platform::TLabel* TTestForm<Table>::AddLabel(const std::string& name, int left, int top,
                                             const std::string& caption) {
    platform::TLabel* label = Panel1->template Insert<platform::TLabel>(name);
    label->SetBounds(left, top, 0, 0);
    label->SetCaption(caption);
    return label;
}

template <class Table>
platform::TButton* TTestForm<Table>::AddButton(const std::string& name, int left, int width,
                                               const std::string& caption) {
    platform::TButton* button = Panel1->template Insert<platform::TButton>(name);
    button->SetBounds(left, 8, width, 25);
    button->SetCaption(caption);
    return button;
}

template <class Table>
void TTestForm<Table>::ShowPosition() {
    lblRecno->SetCaption(std::to_string(VARNOKTable1->RecNo()));
    lblRecordCount->SetCaption(std::to_string(VARNOKTable1->RecordCount()));
}

template <class Table>
void TTestForm<Table>::OpenTestTable() {
    VARNOKTable1->SetDatabaseName(ProgramFolder());
    VARNOKTable1->SetTableName(FTableName);
    VARNOKTable1->SetExclusive(true);
    VARNOKTable1->Open();
    VARNOKTable1->SetActive(true);
}

template <class Table>
void TTestForm<Table>::FormCreate(platform::TObject*) {
    SetCaption(FCaption);
    // The engine may name the file with another case; the lookup ignores case.
    if (varnok4::DiskFileExists(ProgramFolder() + FTableName + TestTableDataExtension)) {
        OpenTestTable();
    } else {
        CreateMissingTable();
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

template <class Table>
void TTestForm<Table>::Button1Click(platform::TObject*) {
    VARNOKTable1->SetFiltered(false);
}

template <class Table>
void TTestForm<Table>::Button2Click(platform::TObject*) {
    VARNOKTable1->SetFilter("EvenOrOdd = 'Even'");
    VARNOKTable1->SetFilterOptions(test_form_detail::TestFilterOptions);
    VARNOKTable1->SetFiltered(true);
}

template <class Table>
void TTestForm<Table>::Button3Click(platform::TObject*) {
    VARNOKTable1->SetFilter("EvenOrOdd = 'Odd'");
    VARNOKTable1->SetFilterOptions(test_form_detail::TestFilterOptions);
    VARNOKTable1->SetFiltered(true);
}

template <class Table>
void TTestForm<Table>::VARNOKTable1AfterScroll(platform::TDataSet&) {
    ShowPosition();
}

}  // namespace varnok_apps
