// A program built against an installed varnok: in the folder it is given it
// creates a table through the table component, fills and opens it, and asks
// the query component one SQL statement. Prints "<rows> <name>".
#include <cstdio>

#include "gen4/components/engine_component.h"
#include "gen4/components/query.h"
#include "gen4/components/session_component.h"
#include "gen4/components/table.h"

using namespace platform;
using namespace varnok4;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ComponentPtr<TVARNOKEngine> engine = CreateComponent<TVARNOKEngine>();
    CreateDefaultSession();
    ComponentPtr<TComponent> form = CreateComponent<TComponent>();  // freed before the engine
    try {
        TVARNOKTable* table = CreateOwned<TVARNOKTable>(*form);
        table->SetDatabaseName(argv[1]);
        table->SetTableName("Items");
        table->TableFieldDefs().Add("ID", ftInteger);
        table->TableFieldDefs().Add("Name", ftString, 20);
        table->IndexDefs().Add("", "ID", {ixPrimary, ixUnique});
        table->CreateTable();
        table->Open();
        const char* names[] = {"one", "two", "three"};
        for (int i = 0; i < 3; ++i) {
            table->Append();
            table->FieldByName("ID")->SetAsInteger(i + 1);
            table->FieldByName("Name")->SetAsString(names[i]);
            table->Post();
        }
        TVARNOKQuery* query = CreateOwned<TVARNOKQuery>(*form);
        query->SetDatabaseName(argv[1]);
        query->SQL().SetText("SELECT Name FROM Items WHERE ID = 2");
        query->Open();
        std::printf("%d %s\n", table->RecordCount(), query->FieldByName("Name")->AsString().c_str());
    } catch (const Exception& e) {
        std::fprintf(stderr, "consumer: %s\n", e.Message.c_str());
        return 1;
    }
    return 0;
}
