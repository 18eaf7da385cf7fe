// The remote cursor's tests: a table ORDERS (ID autoinc with the primary index,
// N, NAME) in the test's database, open in a local cursor that the remote one
// is compared with.
#pragma once

#include <memory>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3::testing {

class TRemoteCursorFixture : public TCursorTest {
public:
    void SetUp() override {
        TCursorTest::SetUp();
        TCreateTableParams params = ThreeFields();
        CreateTable(Target("ORDERS"), params);
        Local = std::make_unique<TDataCursor>(*Dir);
        Local->SetTableName("ORDERS");
        Local->OpenCursor();
    }
    void TearDown() override {
        Local.reset();
        TCursorTest::TearDown();
    }

    std::unique_ptr<TDataCursor> Local;
};

}  // namespace varnok3::testing
