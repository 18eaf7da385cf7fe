// The table component: names and options, exclusive and read-only opening,
// the index chosen by name or by fields, definitions read from the table,
// master-detail ranges, and the provider's questions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "platform/data_source.h"
#include "platform/params.h"
#include "table_test_support.h"

namespace varnok4_test {
namespace {

using TableTest = TableComponents;

// A table of parts: Id, Name, Group; the primary index on Id, a
// case-insensitive index on Name, and Group's index with descending names.
TVARNOKTable* PartsTable(TVARNOKTable* table) {
    // The definitions go in before CreateTable, which builds the table from them. Their order
    // matters to the tests: index positions 0 to 2 are checked one by one, and Name is later
    // addressed as field number 2.
    table->TableFieldDefs().Add("Id", ftInteger);
    table->TableFieldDefs().Add("Name", ftString, 10);
    table->TableFieldDefs().Add("Group", ftString, 4);
    table->IndexDefs().Add("", "Id", {ixPrimary, ixUnique});
    table->IndexDefs().Add("ByName", "Name", {ixCaseInsensitive});
    // Only Name is listed as descending, so Group still ascends: group A comes before B, and
    // within A "Dowel" comes before "Anchor".
    table->IndexDefs().Add("ByGroup", "Group;Name", {}, "Name", icDuplicateByte);
    table->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    table->Open();
    // Upper and lower case are mixed on purpose for ByName: ignoring case gives Anchor, bolt,
    // cable, Dowel, eyelet, while a plain byte order would put Dowel before bolt.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"bolt", "B"}, {"Anchor", "A"}, {"cable", "B"}, {"Dowel", "A"}, {"eyelet", "C"}};
    int id = 0;
    for (const auto& [name, group] : rows) {
        table->Append();
        table->FieldByName("Id")->SetAsInteger(++id);
        table->FieldByName("Name")->SetAsString(name);
        table->FieldByName("Group")->SetAsString(group);
        table->Post();
    }
    // Callers get the table closed because several of them set the index or the master link before
    // they open it.
    table->Close();
    return table;
}

// Walks the whole view, so the result shows the current index order and any active range. The
// table must be open, and its position is left at the end rather than restored.
std::vector<std::string> Column(TVARNOKTable& table, const std::string& field) {
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(field)->AsString());
    return values;
}

// A path given as table name is split at its last separator, or after a drive's colon. The part in
// front replaces the database name, and the rest becomes the table name.
TEST_F(TableTest, ATablePathNamesTheDatabaseToo) {
    struct Case {
        std::string Value, Database, Table;
    };
    // The second case shows a forward slash turned into a backslash: "a/b" gives "a\" and "b". The
    // last has no folder part, so the "Kept" set beforehand survives.
    const std::vector<Case> cases = {
        {"C:\\Data\\Customer", "C:\\Data\\", "Customer"},
        {"a/b", "a\\", "b"},
        {"C:Orders", "C:", "Orders"},
        {"Plain", "Kept", "Plain"},
    };
    for (const Case& c : cases) {
        auto* table = CreateOwned<TVARNOKTable>(*form);
        table->SetDatabaseName("Kept");
        table->SetTableName(c.Value);
        EXPECT_EQ(table->DatabaseName(), c.Database) << c.Value;
        EXPECT_EQ(table->TableName(), c.Table) << c.Value;
    }

    TVARNOKTable* open = EvenOddTable(1);
    open->Open();
    // All four setters are expected to refuse with this same text while the table is open.
    const std::string refused = "Cannot perform this operation on an open dataset";
    EXPECT_EQ(ErrorOf([&] { open->SetTableName("Other"); }), refused);
    EXPECT_EQ(ErrorOf([&] { open->SetExclusive(true); }), refused);
    EXPECT_EQ(ErrorOf([&] { open->SetReadOnly(true); }), refused);
    EXPECT_EQ(ErrorOf([&] { open->SetDatabaseName("Elsewhere"); }), refused);
    open->SetTableName(open->TableName());  // unchanged: no refusal

    // With a folder but no table name, both opening and reading the definitions must fail, and
    // neither may leave the use count raised.
    auto* unnamed = CreateOwned<TVARNOKTable>(*form);
    unnamed->SetDatabaseName(EngineFolder());
    EXPECT_EQ(ErrorOf([&] { unnamed->Open(); }), "Missing table name");
    EXPECT_EQ(ErrorOf([&] { unnamed->TableFieldDefs().Update(); }), "Missing table name");
    EXPECT_EQ(unnamed->InUse(), 0);
}

TEST_F(TableTest, TheTestProgramsTableOpensWithItsDefinitions) {
    TVARNOKTable* table = EvenOddTable(20);
    // Definitions of the closed table come from a cursor of their own.
    table->TableFieldDefs().Update();
    // One definition is expected although the index is on RecordID: that field is not listed among
    // the definitions.
    ASSERT_EQ(table->TableFieldDefs().Count(), 1);
    EXPECT_EQ(table->TableFieldDefs().Items(0)->Name(), "EvenOrOdd");
    EXPECT_EQ(table->TableFieldDefs().Items(0)->DataType(), ftString);
    EXPECT_EQ(table->TableFieldDefs().Items(0)->Size(), 4);
    // The component still holds the index definitions it was created with. Clearing the updated
    // flag first makes UpdateIndexDefs fetch them again instead of taking them as current.
    table->IndexDefs().SetUpdated(false);
    table->UpdateIndexDefs();
    ASSERT_EQ(table->IndexDefs().Count(), 1);
    EXPECT_EQ(table->IndexDefs().Items(0)->Name(), "");
    EXPECT_EQ(table->IndexDefs().Items(0)->Fields(), "RecordID");
    EXPECT_EQ(table->IndexDefs().Items(0)->Options(), TIndexOptions({ixPrimary, ixUnique}));
    EXPECT_EQ(table->InUse(), 0);

    // Set while the table is closed, since an open one refuses the change.
    table->SetExclusive(true);
    table->Open();
    EXPECT_EQ(table->InUse(), 1);
    EXPECT_TRUE(table->CanModify());
    EXPECT_EQ(table->RecordCount(), 20);
    table->First();
    EXPECT_EQ(table->RecNo(), 1);
    EXPECT_EQ(table->FieldByName("EvenOrOdd")->AsString(), "ODD");
    EXPECT_EQ(table->EngineVersion(), "4.26 Build 3");
    table->Close();
    EXPECT_EQ(table->InUse(), 0);
}

// Sharing is checked in both directions: first the component holds the table and a child process
// asks for it, then a child holds it and the component asks.
TEST_F(TableTest, AnExclusiveTableIsRefusedToAnotherProgram) {
    TVARNOKTable* table = EvenOddTable(2);
    const std::string folderName = EngineFolder() + "\\";
    EXPECT_EQ(OpenInOtherProgram(folderName, "varnok4table", false), opOpened);

    table->SetExclusive(true);
    table->Open();
    // The child asks for shared access here and is still refused, so it is the component's
    // exclusive hold that decides, not the child's own mode.
    EXPECT_EQ(OpenInOtherProgram(folderName, "varnok4table", false), opAccessDenied);
    table->Close();
    // An exclusive open succeeds only if nobody else has the table, so this shows that Close gave
    // up the hold completely.
    EXPECT_EQ(OpenInOtherProgram(folderName, "varnok4table", true), opOpened);

    // The other way round: the component's open gets the engine's refusal.
    HeldByChild holder([&] {
        // Both live until the child ends (with _exit: nothing is freed).
        static std::unique_ptr<TDataEngine> engine;
        // Static, so that the open cursor outlives the lambda; a local one would be destroyed on
        // return and the hold would be lost before the parent tries.
        static std::unique_ptr<TDataCursor> cursor;
        engine = std::make_unique<TDataEngine>();
        engine->Activate(DefaultLockFileName);
        InstallGlobalEngine(nullptr, engine.get());
        TDataSession* session = engine->CreateSession();
        TDataDirectory* directory = session->OpenDatabase("other", folderName, false, false, false);
        cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName("varnok4table");
        // Must be set before OpenCursor, which takes the mode from it.
        cursor->Exclusive = true;
        cursor->OpenCursor();
        return true;
    });
    // Without a child that really holds the table, the refusal expected below would prove nothing,
    // so the test stops here.
    ASSERT_TRUE(holder.Ready);
    // The component now asks for shared access, which leaves the child's exclusive hold as the
    // cause of the refusal.
    table->SetExclusive(false);
    EXPECT_EQ(EngineErrorOf([&] { table->Open(); }), VARNOK_OSEACCES);
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->InUse(), 0);
}

TEST_F(TableTest, TheEngineForcesReadOnlyOnAReadOnlyFile) {
    TVARNOKTable* table = EvenOddTable(3);
    // Both the data and the index file lose write permission before the open; the component itself
    // was never told to be read-only.
    ASSERT_EQ(chmod((folder + "/varnok4table.dat").c_str(), 0444), 0);
    ASSERT_EQ(chmod((folder + "/varnok4table.idx").c_str(), 0444), 0);
    EXPECT_FALSE(table->ReadOnly());
    table->Open();
    EXPECT_TRUE(table->ReadOnly());
    EXPECT_FALSE(table->CanModify());
    EXPECT_EQ(table->RecordCount(), 3);
    table->Close();
    // The forced setting outlasts the open: the property stays true after Close and does not
    // return to the false seen earlier.
    EXPECT_TRUE(table->ReadOnly());
}

TEST_F(TableTest, TheIndexIsChosenByNameOrByFields) {
    TVARNOKTable* table = PartsTable(NewTable("Parts"));

    // One text and a flag: setting either clears the other.
    table->SetIndexName("ByName");
    EXPECT_EQ(table->IndexFieldNames(), "");
    table->SetIndexFieldNames("Group;Name");
    EXPECT_EQ(table->IndexName(), "");
    EXPECT_EQ(table->IndexFieldNames(), "Group;Name");
    // An empty index name clears the field list as well, which leaves no explicit choice, so the
    // primary index would give the order.
    table->SetIndexName("");
    EXPECT_EQ(table->IndexFieldNames(), "");

    // The fields are matched to an index when the table opens. "Name" finds ByName, hence the
    // order that ignores case.
    table->SetIndexFieldNames("Name");
    table->Open();
    EXPECT_EQ(Column(*table, "Name"), (std::vector<std::string>{"Anchor", "bolt", "cable", "Dowel", "eyelet"}));
    // Switched while open, the order follows and the view starts over.
    table->SetIndexName("");
    EXPECT_EQ(Column(*table, "Id"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    table->SetIndexName("ByGroup");
    // Group A gives Dowel, Anchor, group B gives cable, bolt, and C gives eyelet: groups ascend
    // while names descend inside each.
    EXPECT_EQ(Column(*table, "Name"), (std::vector<std::string>{"Dowel", "Anchor", "cable", "bolt", "eyelet"}));
    table->Close();

    // A closed table accepts an unknown index name without complaint; the engine rejects it at
    // Open, and the failed open leaves nothing in use.
    table->SetIndexName("Nowhere");
    EXPECT_EQ(EngineErrorOf([&] { table->Open(); }), VARNOK_INVALIDINDEXNAME);
    EXPECT_EQ(table->InUse(), 0);
    // Id and Name are each indexed, but no index has the two together in this order, so the lookup
    // by fields fails.
    table->SetIndexFieldNames("Id;Name");
    EXPECT_EQ(ErrorOf([&] { table->Open(); }), "No index for fields 'Id;Name'");
    EXPECT_FALSE(table->Active());
}

TEST_F(TableTest, IndexDefinitionsAreDecodedFromTheTable) {
    PartsTable(NewTable("Parts"));  // creates the table the reader decodes
    // A second component with no definitions of its own, so whatever it reports must have been
    // read from the table.
    TVARNOKTable* reader = NewTable("Parts");
    reader->UpdateIndexDefs();
    TVARNOKIndexDefs& defs = reader->IndexDefs();
    ASSERT_EQ(defs.Count(), 3);
    EXPECT_EQ(defs.Items(0)->Fields(), "Id");
    EXPECT_EQ(defs.Items(0)->Options(), TIndexOptions({ixPrimary, ixUnique}));
    EXPECT_EQ(defs.Items(1)->Name(), "ByName");
    EXPECT_EQ(defs.Items(1)->Options(), TIndexOptions({ixCaseInsensitive}));
    EXPECT_EQ(defs.Items(2)->Name(), "ByGroup");
    EXPECT_EQ(defs.Items(2)->Fields(), "Group;Name");
    EXPECT_EQ(defs.Items(2)->DescFields(), "Name");
    // ByGroup was added with no options at all. Its descending Name is enough for the definition
    // to read back with ixDescending.
    EXPECT_TRUE(defs.Items(2)->Options().Contains(ixDescending));
    EXPECT_EQ(defs.Items(2)->Compression(), icDuplicateByte);
    EXPECT_EQ(reader->InUse(), 0);
    // Reading the table's definitions is not a change of the component's own.
    TVARNOKTable* fresh = NewTable("Parts");
    fresh->TableFieldDefs().Update();
    // StoreDefs tells definitions set by hand from those merely read: Update leaves it false, and
    // the Add that follows turns it true.
    EXPECT_FALSE(fresh->StoreDefs());
    fresh->TableFieldDefs().Add("Extra", ftInteger);
    EXPECT_TRUE(fresh->StoreDefs());

    // Names of fields an index lists beyond the definitions are left out.
    TIndexDescriptor descriptor;
    // Three index fields are described. Number 9 matches no definition and is dropped, the record
    // hash number has a fixed name, and 2 is Name because field numbers start at 1. That leaves
    // "RecordHash;Name".
    descriptor.SetName("Odd");
    descriptor.SetFieldCount(3);
    descriptor.SetFieldNumber(0, 9);
    descriptor.SetFieldNumber(1, RecordHashFieldNumber);
    descriptor.SetFieldNumber(2, 2);
    descriptor.SetFieldDescending(2, true);
    std::string name, fields, descFields;
    TIndexOptions options;
    uint8_t compression = 0;
    reader->DecodeIndexDesc(descriptor, 4, name, fields, descFields, options, compression);
    EXPECT_EQ(fields, "RecordHash;Name");
    EXPECT_EQ(descFields, "Name");
    // The descending mark on a single field shows up in descFields only; decoding does not derive
    // an option from it.
    EXPECT_TRUE(options.Empty());
}

TEST_F(TableTest, ADetailFollowsItsMasterAndNewDetailsCarryTheMastersKey) {
    TVARNOKTable* parts = PartsTable(NewTable("Parts"));
    TVARNOKTable* groups = NewTable("Groups");
    groups->TableFieldDefs().Add("Group", ftString, 4);
    groups->IndexDefs().Add("", "Group", {ixPrimary, ixUnique});
    groups->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    groups->Open();
    for (const char* group : {"A", "B", "C"}) groups->AppendRecord({Variant(std::string(group))});

    auto* source = CreateOwned<TDataSource>(*form);
    source->SetDataSet(groups);
    // The link goes through the detail's current index: the master's Group value is matched with
    // the leading field of ByGroup, so this index has to be chosen for the range to work.
    parts->SetIndexName("ByGroup");
    parts->SetMasterSource(source);
    parts->SetMasterFields("Group");
    parts->Open();

    groups->First();
    EXPECT_EQ(parts->RecordCount(), 2);
    EXPECT_EQ(Column(*parts, "Name"), (std::vector<std::string>{"Dowel", "Anchor"}));
    groups->Next();
    // Moving the master to B restarts the detail at the first record of the new range, which is
    // cable because names descend.
    EXPECT_EQ(parts->RecNo(), 1);
    EXPECT_EQ(parts->FieldByName("Name")->AsString(), "cable");
    EXPECT_EQ(parts->RecordCount(), 2);

    parts->Append();
    // Append fills the linked field from the master's current record, so the new part belongs to B
    // before anything is typed.
    EXPECT_EQ(parts->FieldByName("Group")->AsString(), "B");
    parts->FieldByName("Id")->SetAsInteger(6);
    parts->FieldByName("Name")->SetAsString("anvil");
    parts->Post();
    // The range now holds cable, bolt and anvil; the posted record falls inside it because its
    // Group was carried over.
    EXPECT_EQ(parts->RecordCount(), 3);

    std::vector<TField*> masterFields, detailFields;
    parts->GetDetailLinkFields(masterFields, detailFields);
    ASSERT_EQ(masterFields.size(), 1u);
    EXPECT_EQ(masterFields[0], groups->FieldByName("Group"));
    // The detail side lists both fields of the ByGroup index, while the master side lists only the
    // linked one, so the two lists may differ in length.
    ASSERT_EQ(detailFields.size(), 2u);
    EXPECT_EQ(detailFields[0], parts->FieldByName("Group"));

    // A master that follows its detail would go round in circles.
    auto* partsSource = CreateOwned<TDataSource>(*form);
    partsSource->SetDataSet(parts);
    EXPECT_EQ(ErrorOf([&] { groups->SetMasterSource(partsSource); }), "Circular data links are not allowed");

    // The master closing lifts the range.
    groups->Close();
    // Five original parts and the one added above.
    EXPECT_EQ(parts->RecordCount(), 6);
}

TEST_F(TableTest, TheProviderLearnsNamesOrderKeysAndRanges) {
    TVARNOKTable* table = PartsTable(NewTable("Parts"));
    EXPECT_EQ(table->PSGetTableName(), "Parts");
    // An empty command text is ignored, so the table name stays.
    table->PSSetCommandText("");
    EXPECT_EQ(table->TableName(), "Parts");

    // The options act as a filter: only the primary index carries ixUnique, and an empty set lets
    // all three through.
    auto unique = table->PSGetIndexDefs({ixUnique});
    ASSERT_EQ(unique->Count(), 1);
    EXPECT_EQ(unique->Items(0)->Fields(), "Id");
    EXPECT_EQ(table->PSGetIndexDefs({})->Count(), 3);

    table->Open();
    table->SetIndexName("ByName");
    auto order = table->PSGetDefaultOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Name(), "ByName");
    // The definition handed out belongs to no collection, so it is not an item of the table's own
    // IndexDefs.
    EXPECT_EQ(order->Collection(), nullptr);
    // Without a chosen index the default order falls back to the primary one, whose name is empty;
    // it is recognised by its field instead.
    table->SetIndexName("");
    order = table->PSGetDefaultOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Fields(), "Id");
    EXPECT_EQ(table->PSGetKeyFields(), "Id");

    // Parameters become a range on the current index.
    table->SetIndexName("ByName");
    TParams params;
    params.CreateParam(ftString, "", ptInput)->SetValue(Variant(std::string("cable")));
    table->PSSetParams(&params);
    EXPECT_EQ(table->RecordCount(), 1);
    EXPECT_EQ(table->FieldByName("Id")->AsInteger(), 3);
    // A null parameter list lifts the range, and all five records show again.
    table->PSSetParams(nullptr);
    EXPECT_EQ(table->RecordCount(), 5);
    table->Close();

    // A path is split here as in SetTableName. No table "Other" was created, and asking for its
    // key fields gives an empty text instead of an error.
    table->PSSetCommandText(EngineFolder() + "\\Other");
    EXPECT_EQ(table->TableName(), "Other");
    EXPECT_EQ(table->PSGetKeyFields(), "");
}

}  // namespace
}  // namespace varnok4_test
