// Filters and key ranges on the test program's road: a table component of the
// twenty-record table, its three filter buttons, and a detail table that
// follows its master through the master's key fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "gen4/components/table.h"
#include "platform/data_source.h"
#include "session_test_support.h"

namespace varnok4_test {
namespace {

// The fixture opens a database component, creates and fills the table in that database's own
// directory, and then lets the tests reach it by name through table components. The database and
// the tables belong to the form, so the tests do not free them.
class TableFilters : public ComponentsUnit {
protected:
    void SetUp() override {
        ComponentsUnit::SetUp();
        TVARNOKDatabase* database = CreateOwned<TVARNOKDatabase>(*form);
        database->SetDatabaseName("Stock");
        database->SetDirectory(EngineFolder());
        database->Open();
        TDataDirectory& directory = *defaultSession->DataSession()->Databases().at(0)->Directory();

        TTableDefinition definition = EvenOddDefinition();
        // The count covers the indexes after the primary slot, so one index goes with entry 1. It
        // must allow duplicates, because twenty records share two values.
        definition.IndexCount = 1;
        definition.Indexes[1] = MakeIndex("ByEvenOrOdd", {1}, false);
        TDataCursor creator(directory);
        creator.SetTableName("varnok4table");
        creator.Exclusive = true;
        creator.CreateTable(definition);
        TDataCursor writer(directory);
        writer.SetTableName("varnok4table");
        writer.OpenCursor();
        AppendTexts(writer, EvenOddTexts());
    }

    TVARNOKTable* NewTable(const std::string& indexName = "") {
        auto* table = CreateOwned<TVARNOKTable>(*form);
        table->SetDatabaseName("Stock");
        table->SetTableName("varnok4table");
        table->SetIndexName(indexName);
        return table;
    }

    static std::vector<std::string> Values(TDataSet& dataSet) {
        std::vector<std::string> values;
        // The walk starts at the first record and leaves the dataset at its end, so a caller that
        // needs a position must set it again.
        for (dataSet.First(); !dataSet.Eof(); dataSet.Next())
            values.push_back(dataSet.FieldByName("EvenOrOdd")->AsString());
        return values;
    }
};

TEST_F(TableFilters, TheThreeButtons) {
    TVARNOKTable* table = NewTable();
    table->Open();
    int scrolls = 0;
    table->AfterScroll = [&](TDataSet&) { ++scrolls; };
    const TFilterOptions options{foCaseInsensitive, foNoPartialCompare};
    auto press = [&](const std::string& filter, bool filtered) {
        if (filtered) {
            table->SetFilter(filter);
            table->SetFilterOptions(options);
        }
        table->SetFiltered(filtered);
    };

    press("EvenOrOdd = 'Even'", true);
    EXPECT_EQ(table->RecordCount(), 10);
    EXPECT_EQ(table->RecNo(), 2);
    press("EvenOrOdd = 'Odd'", true);
    EXPECT_EQ(table->RecordCount(), 10);
    EXPECT_EQ(table->RecNo(), 1);
    EXPECT_EQ(table->FieldByName("EvenOrOdd")->AsString(), "ODD");
    press("", false);
    EXPECT_EQ(table->RecordCount(), 20);
    EXPECT_EQ(table->RecNo(), 1);
    // Each setting while filtered went to the first record, and so did the last press.
    EXPECT_EQ(scrolls, 5);
}

TEST_F(TableFilters, ADetailShowsTheRecordsOfItsMastersKey) {
    TVARNOKTable* master = NewTable();
    auto source = CreateComponent<TDataSource>();
    source->SetDataSet(master);
    // The detail needs the index on EvenOrOdd, because the link works as a key range on the
    // current index. Master record 1 selects the "ODD" records, and moving the master to record 2
    // changes the detail to "EVEN" with no call on the detail.
    TVARNOKTable* detail = NewTable("ByEvenOrOdd");
    detail->SetMasterSource(source.get());
    detail->SetMasterFields("EvenOrOdd");
    master->Open();
    detail->Open();
    EXPECT_EQ(Values(*detail), std::vector<std::string>(10, "ODD"));
    master->Next();
    EXPECT_EQ(detail->RecordCount(), 10);
    EXPECT_EQ(Values(*detail), std::vector<std::string>(10, "EVEN"));
    // The detail closes before its master, so closing the master has no open follower to update.
    // The source is a local and the tables outlive it, so it lets go of the master first.
    detail->Close();
    master->Close();
    source->SetDataSet(nullptr);
}

}  // namespace
}  // namespace varnok4_test
