#include "apps/varnok4/unit1.h"

#include "platform/application.h"

namespace varnok4 {

using namespace platform;

TForm1::TForm1(TComponent* AOwner) : TTestForm(AOwner, TestFormCaption, TestTableName) {}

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

}  // namespace varnok4
