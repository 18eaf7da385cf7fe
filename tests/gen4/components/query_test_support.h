// Shared pieces of the query component tests: a database component "QueryDb"
// on a temporary folder, the table Items (ID integer primary key, Name string
// of 20) holding three rows, and query components bound to that database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/components/query.h"
#include "gen4/components/table.h"
#include "session_test_support.h"

namespace varnok4_test {

class QueryComponents : public ComponentsUnit {
protected:
    static constexpr const char* DatabaseName = "QueryDb";

    void SetUp() override {
        ComponentsUnit::SetUp();
        database = CreateOwned<TVARNOKDatabase>(*form);
        database->SetDatabaseName(DatabaseName);
        database->SetDirectory(EngineFolder());
        CreateItems();
    }

    // A closed query on the database, with `sql` as its text.
    TVARNOKQuery* NewQuery(const std::string& sql = "") {
        auto* query = CreateOwned<TVARNOKQuery>(*form);
        query->SetDatabaseName(DatabaseName);
        if (!sql.empty()) query->SQL().SetText(sql);
        return query;
    }

    // Items: (1, 'one'), (2, 'two'), (3, 'three').
    void CreateItems() {
        auto* table = CreateOwned<TVARNOKTable>(*form);
        table->SetDatabaseName(DatabaseName);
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
        table->Close();
        FreeComponent(table);
    }

    // The values of one field over the rows of an open dataset, first to last.
    static std::vector<std::string> Column(TDataSet& dataSet, const std::string& field) {
        std::vector<std::string> values;
        dataSet.First();
        while (!dataSet.Eof()) {
            values.push_back(dataSet.FieldByName(field)->AsString());
            dataSet.Next();
        }
        return values;
    }

    // The names in Items, in ID order, read through a query of their own.
    std::vector<std::string> ItemNames() {
        TVARNOKQuery* query = NewQuery("SELECT ID, Name FROM Items ORDER BY ID");
        query->Open();
        std::vector<std::string> names = Column(*query, "Name");
        FreeComponent(query);
        return names;
    }

    TVARNOKDatabase* database = nullptr;
};

}  // namespace varnok4_test
