// The window of the test program (apps/test_form/test_form.h) on a table of
// engine generation 3.
//
// The table "varnok3table" lives in the program's own folder. The first start
// creates it (one string field `EvenOrOdd`, no index: records stay in the
// order they were appended), restructures it to the engine's default full-text
// parameters, and appends ODD, EVEN, ODD, ... Record numbers come from that
// order: a filtered view numbers its records 1 to its count.
#pragma once

#include <string>

#include "apps/test_form/test_form.h"
#include "gen3/components/table.h"

namespace varnok3 {

// The table's name in the program's folder.
inline constexpr const char* TestTableName = "varnok3table";
inline constexpr const char* TestFormCaption = "VARNOK 3.27 TEST";

class TForm1 : public varnok_apps::TTestForm<TVARNOKTable> {
public:
    explicit TForm1(platform::TComponent* AOwner);

    // Creates the table and restructures it to the full-text parameters,
    // unless the table exists.
    void CreateTestTable3();

protected:
    void CreateMissingTable() override { CreateTestTable3(); }
};

}  // namespace varnok3
