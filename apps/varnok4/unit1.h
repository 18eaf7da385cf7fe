// The window of the test program (apps/test_form/test_form.h) on a table of
// this generation.
//
// The table "varnok4table" lives in the program's own folder. The first start
// creates it (one string field `EvenOrOdd`, the built-in `RecordID` as primary
// key) and appends ODD, EVEN, ODD, ... Record numbers and counts are the
// table's: a filtered view keeps each record's place in the index, so the
// first even record is number 2 of a count of 10.
#pragma once

#include <string>

#include "apps/test_form/test_form.h"
#include "gen4/components/table.h"

namespace varnok4 {

// The table's name in the program's folder.
inline constexpr const char* TestTableName = "varnok4table";
using varnok_apps::TestTableDataExtension;
inline constexpr const char* TestFormCaption = "VARNOK 4.26 TEST";

class TForm1 : public varnok_apps::TTestForm<TVARNOKTable> {
public:
    explicit TForm1(platform::TComponent* AOwner);

    // Creates the table's files unless the table exists.
    void CreateTestTable();

protected:
    void CreateMissingTable() override { CreateTestTable(); }
};

}  // namespace varnok4
