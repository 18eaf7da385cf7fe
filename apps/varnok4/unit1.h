// The window of the test program: one table of twenty records in a grid with
// a navigator, the current record number and the record count above it, and
// three buttons that show all records, the even ones or the odd ones.
//
// The table "varnok4table" lives in the program's own folder. The first start
// creates it (one string field `EvenOrOdd`, the built-in `RecordID` as primary
// key) and appends ODD, EVEN, ODD, ...; every start opens it exclusively, so a
// second program started on the same folder is refused by the engine. The
// labels follow every scroll of the table, including those that opening,
// filtering and clearing the filter cause. Record numbers and counts are the
// table's: a filtered view keeps each record's place in the index, so the
// first even record is number 2 of a count of 10.
//
// The form adds no error handling of its own: an engine error in FormCreate
// reaches the application, which shows its message.
#pragma once

#include <string>

#include "platform/widgets/forms.h"

namespace platform {
class TButton;
class TDataSet;
class TDataSource;
class TDBGrid;
class TDBNavigator;
class TLabel;
class TPanel;
}  // namespace platform

namespace varnok4 {

class TVARNOKTable;

// The table's name in the program's folder.
inline constexpr const char* TestTableName = "varnok4table";
// The data file whose presence tells that the table exists: this fixed
// extension, whatever extension the engine is set to use.
inline constexpr const char* TestTableDataExtension = ".dat";
inline constexpr const char* TestFormCaption = "VARNOK 4.26 TEST";

class TForm1 : public platform::TForm {
public:
    explicit TForm1(platform::TComponent* AOwner);

    // The components of the form, in the order the form declares them; the
    // form owns each one (the controls through their parents).
    TVARNOKTable* VARNOKTable1;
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
    // Creates the table's files unless the table exists.
    void CreateTestTable();
    void OpenTestTable();
    // The folder of the program's own file, in the engine's form, ending in `\`.
    // Virtual so that a test can stand a folder of its own in for it.
    virtual std::string ProgramFolder();

private:
    platform::TLabel* AddLabel(const std::string& name, int left, int top, const std::string& caption);
    platform::TButton* AddButton(const std::string& name, int left, int width, const std::string& caption);
};

}  // namespace varnok4
