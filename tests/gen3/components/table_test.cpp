/*
 * Exercises a table component through files in a temporary folder: tests create a table from its
 * definitions, open it, fill it and read the records back in the order of the active index. The
 * base fixture owns the folder and one table, with helpers that create, fill and list People. A
 * derived fixture adds a second table and a data source, so that People follows the record the
 * second table stands on. Tests set definitions before creating a table and close it before
 * altering it. Expected failures are compared by message, often with a check that the table has
 * let go of its database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gen3/components/table.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "platform/exceptions.h"
#include "platform/fields.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::TIndexOptions;
using varnok4::testing::TempFolder;

// The message of what Operation raises; empty when it raises nothing.
template <class Operation>
std::string Raised(Operation&& operation) {
    // Only platform::Exception is turned into text. Any other exception type leaves this function
    // and fails the test that called it.
    try {
        operation();
    } catch (const platform::Exception& e) {
        return e.what();
    }
    // An exception with an empty message would look the same as success, so comparing with ""
    // means that nothing with a text was raised.
    return {};
}

// Every test starts with a closed table that knows its folder and name but has no file yet. Tests
// that need records call CreatePeople, Open and Fill, in that order.
class TableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The startup comes before the first component is created, and TearDown mirrors it.
        ComponentsStartup();
        Table = CreateComponent<TVARNOKTable>();
        Table->SetDatabaseName(Folder.Name(""));
        Table->SetTableName("People");
    }
    void TearDown() override {
        // The fixture's members are destroyed only after TearDown returns. Without this reset the
        // table would outlive ComponentsShutdown.
        Table.reset();
        ComponentsShutdown();
    }
    // People: ID, NAME (10), AGE; the primary index on ID given second, a
    // case-insensitive secondary index on NAME first.
    void CreatePeople(bool primary = true) {
        Table->FieldDefs().Add("ID", platform::ftInteger, 0, true);
        Table->FieldDefs().Add("NAME", platform::ftString, 10);
        Table->FieldDefs().Add("AGE", platform::ftInteger);
        Table->IndexDefs().Add("ByName", "NAME", {platform::ixCaseInsensitive});
        // With primary false the table has just the two secondary indexes, and the records come
        // back in insertion order.
        if (primary) Table->IndexDefs().Add("", "ID", {platform::ixPrimary, platform::ixUnique});
        // NAME breaks ties in AGE: Carl and Dora, both 30, sort as Carl, Dora. Without
        // ixCaseInsensitive, capitals sort before small letters here.
        Table->IndexDefs().Add("ByAge", "AGE;NAME", {});
        Table->CreateTable();
    }
    // Gives out IDs that count down from 10, so the primary order is the reverse of the insertion
    // order: three people get 10, 9 and 8. The table must be open. A second call on the same table
    // would start again at 10.
    void Fill(const std::vector<std::pair<std::string, int>>& people) {
        int id = 10;
        for (const auto& [name, age] : people) {
            Table->Append();
            Table->FieldByName("ID")->SetAsInteger(id--);
            Table->FieldByName("NAME")->SetAsString(name);
            Table->FieldByName("AGE")->SetAsInteger(age);
            Table->Post();
        }
    }
    // Walks the whole table, or the range in force, and leaves it at the end, so a test that needs
    // a current record must position again. A space follows each name, the last one too, and an
    // empty range gives an empty string.
    std::string Names() {
        std::string names;
        for (Table->First(); !Table->Eof(); Table->Next()) names += Table->FieldByName("NAME")->AsString() + " ";
        return names;
    }

    // Declared before Table and so destroyed after it: the folder is still there while the table
    // lets go of its files.
    TempFolder Folder;
    ComponentPtr<TVARNOKTable> Table;
};

TEST_F(TableTest, CreateTablePutsThePrimaryIndexFirstAndTheDefinitionsComeBack) {
    EXPECT_FALSE(Table->Exists());
    CreatePeople();
    EXPECT_TRUE(Table->Exists());
    EXPECT_EQ(Table->Database(), nullptr);  // Exists and CreateTable let the database go

    // A second component begins with empty definition lists, so what it reports must come from the
    // stored table and not from what CreatePeople put into Table.
    ComponentPtr<TVARNOKTable> reader = CreateComponent<TVARNOKTable>();
    reader->SetDatabaseName(Folder.Name(""));
    reader->SetTableName("People");
    // This one call fills the field definitions too, as the checks on FieldDefs show, without
    // opening the table.
    reader->UpdateIndexDefs();
    // ASSERT stops the test here if the count is wrong, before Items is asked for a position that
    // does not exist.
    ASSERT_EQ(reader->IndexDefs().Count(), 3);
    // CreatePeople adds ByName, the primary index and ByAge in that order. The primary one comes
    // back at position 0, and the other two keep their order behind it.
    EXPECT_TRUE(reader->IndexDefs().Items(0)->Options().Contains(platform::ixPrimary));
    EXPECT_EQ(reader->IndexDefs().Items(0)->Fields(), "ID");
    EXPECT_EQ(reader->IndexDefs().Items(1)->Name(), "ByName");
    EXPECT_TRUE(reader->IndexDefs().Items(1)->Options().Contains(platform::ixCaseInsensitive));
    EXPECT_EQ(reader->IndexDefs().Items(2)->Fields(), "AGE;NAME");
    ASSERT_EQ(reader->FieldDefs().Count(), 3);
    EXPECT_EQ(reader->FieldDefs().Items(1)->Size(), 10);
    // Reading the definitions needs the database only for a moment; the reader must not stay
    // attached to it.
    EXPECT_EQ(reader->Database(), nullptr);

    Table->Open();
    // Exists must also answer while the table itself is open.
    EXPECT_TRUE(Table->Exists());
    Fill({{"Carl", 30}, {"anna", 40}, {"Bert", 20}});
    EXPECT_EQ(Names(), "Bert anna Carl ");  // primary order: ID 8, 9, 10
    Table->Close();
    Table->DeleteTable();
    EXPECT_FALSE(Table->Exists());
}

TEST_F(TableTest, WithoutAPrimaryIndexRecordsKeepInsertionOrder) {
    CreatePeople(false);
    Table->Open();
    Fill({{"Carl", 30}, {"anna", 40}, {"Bert", 20}});
    EXPECT_EQ(Names(), "Carl anna Bert ");
    // ByName and ByAge remain.
    EXPECT_EQ(Table->IndexDefs().Count(), 2);
    // Descriptor 32 has a name of its own although only two indexes are defined, so IndexDefs does
    // not count it.
    EXPECT_EQ(Table->Cursor()->Fields().GetIndexDescriptor(32).Name, "Sys Text");
}

TEST_F(TableTest, IndexNameAndIndexFieldNamesChooseTheOrder) {
    CreatePeople();
    Table->Open();
    Fill({{"Carl", 30}, {"anna", 40}, {"Bert", 20}});
    // The order changes on the open table, without closing it. ByName ignores case, so anna comes
    // first; by character code the small a would put her last.
    Table->SetIndexName("ByName");
    EXPECT_EQ(Names(), "anna Bert Carl ");
    EXPECT_EQ(Table->IndexName(), "ByName");
    // An index can be chosen by name or by fields, and setting one clears the other. AGE alone is
    // enough to find ByAge, because it is the leading field of AGE;NAME: 20, 30, 40 gives Bert,
    // Carl, anna.
    Table->SetIndexFieldNames("AGE");
    EXPECT_EQ(Table->IndexName(), "");
    EXPECT_EQ(Table->IndexFieldNames(), "AGE");
    EXPECT_EQ(Names(), "Bert Carl anna ");
    // With neither a name nor fields the table goes back to the primary index.
    Table->SetIndexName("");
    EXPECT_EQ(Names(), "Bert anna Carl ");
    Table->Close();

    // Fields no index covers: the open fails.
    Table->SetIndexFieldNames("NAME;AGE");
    EXPECT_EQ(Raised([&] { Table->Open(); }), "No index for fields 'NAME;AGE'");
    // A failed open must leave the table closed and detached, or the corrected open below could
    // not start from a clean state.
    EXPECT_FALSE(Table->Active());
    EXPECT_EQ(Table->Database(), nullptr);
    // The order of the fields counts: AGE;NAME matches ByAge, while the same two fields the other
    // way round matched nothing.
    Table->SetIndexFieldNames("AGE;NAME");
    Table->Open();
    EXPECT_EQ(Names(), "Bert Carl anna ");
}

TEST_F(TableTest, TheLookupCursorIsACloneOnACoveringIndex) {
    CreatePeople();
    Table->Open();
    Fill({{"Carl", 30}, {"anna", 40}});
    // The second argument asks for a case-insensitive search, which ByName can serve. The lookup
    // gets its own cursor, so a search can move without disturbing the record or the order the
    // table shows.
    TDataCursor* lookup = Table->GetLookupCursor("NAME", true);
    ASSERT_NE(lookup, nullptr);
    EXPECT_NE(lookup, Table->Cursor());
    EXPECT_EQ(lookup->GetIndexName(), "ByName");
    EXPECT_EQ(Table->Cursor()->GetActiveIndex(), 0);  // the table's own index stays
    // Asking again for the same fields returns the cursor already made and not another clone.
    EXPECT_EQ(Table->GetLookupCursor("NAME", true), lookup);
    // The case-sensitive search has no index; a leading part of AGE;NAME has.
    EXPECT_EQ(Table->GetLookupCursor("NAME", false), nullptr);
    // Field names are matched without regard to case: age finds the index on AGE;NAME.
    EXPECT_EQ(Table->FindIndexForFields("age", false)->Name(), "ByAge");
    // ByName covers NAME but not the ID after it, and an index that covers only part of the wanted
    // fields is not accepted.
    EXPECT_EQ(Table->FindIndexForFields("NAME;ID", true), nullptr);
    // The message names the field that could not be found, not the whole list; ID does exist.
    EXPECT_EQ(Raised([&] { Table->GetFieldList(nullptr, "ID;NOPE"); }), "Field 'NOPE' not found");
}

TEST_F(TableTest, OpeningChecksTheNameAndTheOptions) {
    // An empty name is an error for Open, but Exists simply answers false for it.
    Table->SetTableName("");
    EXPECT_EQ(Raised([&] { Table->Open(); }), "Missing table name.");
    EXPECT_FALSE(Table->Exists());
    EXPECT_EQ(Table->Database(), nullptr);
    Table->SetTableName("People");
    // Only the fact of a failure is checked here, as the wording is left open.
    EXPECT_NE(Raised([&] { Table->Open(); }), "");  // the table does not exist yet
    EXPECT_EQ(Table->Database(), nullptr);

    // The same component can create and open the table after two failed opens, so they left
    // nothing behind that blocks it.
    CreatePeople();
    Table->SetReadOnly(true);
    Table->Open();
    EXPECT_TRUE(Table->ReadOnly());
    EXPECT_FALSE(Table->CanModify());
    // Exclusive and the table name are refused while the table is open. ReadOnly is changed below
    // only after Close.
    EXPECT_EQ(Raised([&] { Table->SetExclusive(true); }), "Cannot perform this operation on an open dataset");
    EXPECT_EQ(Raised([&] { Table->SetTableName("Other"); }), "Cannot perform this operation on an open dataset");
    Table->Close();
    Table->SetReadOnly(false);
    Table->Open();
    EXPECT_TRUE(Table->CanModify());
}

TEST_F(TableTest, ATableNameWithAFolderMovesTheFolderIntoTheDatabaseName) {
    // The name is split at its last separator. The folder part replaces the database name, with
    // its slashes turned into backslashes and the closing one kept, and the table name keeps its
    // extension.
    Table->SetTableName("/data/sub/Parts.dat");
    EXPECT_EQ(Table->DatabaseName(), "\\data\\sub\\");
    EXPECT_EQ(Table->TableName(), "Parts.dat");

    ComponentPtr<TVARNOKTable> memory = CreateComponent<TVARNOKTable>();
    // This database name alone makes the table an in-memory one. A folder in the table name is
    // then dropped and does not replace the database name, which would turn the table into one on
    // disk.
    memory->SetDatabaseName("MEMORY");
    EXPECT_TRUE(memory->InMemory());
    memory->SetTableName("\\x\\Temp");
    EXPECT_EQ(memory->DatabaseName(), "MEMORY");
    EXPECT_EQ(memory->TableName(), "Temp");
}

TEST_F(TableTest, RestructureDefinitionsCheckNamesAndSizes) {
    TRestructureFieldDefs& fields = Table->RestructureFieldDefs();
    // The cases sit on both sides of the limits: a string of 250 passes and 251 fails, a BCD of 32
    // passes and 33 fails. An integer takes no size, so even 4 is refused and only 0 passes.
    struct Case {
        platform::TFieldType type;
        int size;
        bool valid;
    } cases[] = {{platform::ftString, 0, false}, {platform::ftString, 251, false}, {platform::ftString, 250, true},
                 {platform::ftInteger, 4, false}, {platform::ftInteger, 0, true}, {platform::ftBCD, 33, false},
                 {platform::ftBCD, 32, true}, {platform::ftBytes, 1, true}};
    int n = 0;
    for (const Case& c : cases) {
        // The names count up for refused cases as well, so F3, F5, F7 and F8 are the ones that
        // stay in the list.
        const std::string name = "F" + std::to_string(++n);
        EXPECT_EQ(Raised([&] { fields.Add(n, name, c.type, c.size, false); }), c.valid ? "" : "Invalid field size")
            << name;
    }
    EXPECT_EQ(Raised([&] { fields.Add(1, "", platform::ftInteger, 0, false); }), "Field name missing");
    // Names are compared without regard to case, so f3 collides with F3. The message repeats the
    // name as it was given.
    EXPECT_EQ(Raised([&] { fields.Add(1, "f3", platform::ftInteger, 0, false); }), "Duplicate field name 'f3'");
    EXPECT_EQ(fields.IndexOf("F3"), 0);  // F1 and F2 were refused
    EXPECT_EQ(Raised([&] { fields.Find("F99"); }), "Field 'F99' not found");
    // The first argument is the position in the list: 0 puts the field before F3.
    fields.Insert(0, 0, "FIRST", platform::ftInteger, 0, false);
    EXPECT_EQ(fields.Items(0)->Name, "FIRST");

    TRestructureIndexDefs& indexes = Table->RestructureIndexDefs();
    indexes.Add("A", "F3", {});
    EXPECT_EQ(Raised([&] { indexes.Add("a", "F5", {}); }), "Duplicate index name 'a'");
    // The copy is a list of its own. Its count of 1 also shows that the refused index a was not
    // added to the source.
    TRestructureIndexDefs copy(Table.get());
    copy.Assign(indexes);
    EXPECT_EQ(copy.Count(), 1);
    EXPECT_EQ(copy.Items(0)->Fields, "F3");
}

TEST_F(TableTest, AlterTableRestructuresToTheRestructureDefinitions) {
    CreatePeople();
    Table->Open();
    Fill({{"Carl", 30}, {"anna", 40}});
    Table->Close();

    // These lists describe the table as it should become. ID stays, NAME grows from 10 to 20, CITY
    // is new, and AGE is dropped because no definition carries it over.
    TRestructureFieldDefs& fields = Table->RestructureFieldDefs();
    // The first argument is the number of the old field whose data the new field takes over: 1 for
    // ID, 2 for NAME.
    fields.Add(1, "ID", platform::ftInteger, 0, true);
    fields.Add(2, "NAME", platform::ftString, 20, false);
    fields.Add(4, "CITY", platform::ftString, 12, false, "Oslo");  // a number no old field has
    TRestructureIndexDefs& indexes = Table->RestructureIndexDefs();
    // Given before the primary index on purpose: a check after AlterTable expects the primary one
    // at position 0.
    indexes.Add("ByCity", "CITY", {});
    indexes.Add("", "ID", {platform::ixPrimary, platform::ixUnique});
    // An index on a field without a definition fails before the engine runs.
    indexes.Add("ByAge", "AGE", {});
    TAlterTableArgs args;
    EXPECT_EQ(Raised([&] { Table->AlterTable(args); }), "Field 'AGE' not found");
    EXPECT_EQ(Table->Database(), nullptr);
    // Position 2 is ByAge even if the failed call had already moved the primary index to the
    // front, since that only swaps positions 0 and 1.
    indexes.Delete(2);

    std::vector<uint16_t> progress;
    Table->OnRestructureProgress = [&](platform::TObject* sender, uint16_t percent) {
        EXPECT_EQ(sender, Table.get());
        progress.push_back(percent);
    };
    int lost = 0;
    // Asked before data is lost. Setting go lets the restructure carry on with the loss, and stop
    // ends the questions, so one call is expected although two records lose their AGE.
    Table->OnDataLost = [&](platform::TObject*, TDataLossCause cause, const std::string& context, bool& go,
                            bool& stop) {
        EXPECT_EQ(cause, TDataLossCause::dlFieldDeletion);
        EXPECT_EQ(context, "AGE");
        ++lost;
        go = true;
        stop = true;  // no further questions
    };
    Table->AlterTable(args);
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(indexes.Items(0)->Name, "");  // the primary index moved first

    // Emptying both lists ensures that the counts and sizes below were read by Open and are not
    // left over from CreatePeople, where NAME had size 10.
    Table->FieldDefs().Clear();
    Table->IndexDefs().Clear();
    Table->Open();
    ASSERT_EQ(Table->FieldDefs().Count(), 3);
    EXPECT_EQ(Table->FieldDefs().Items(1)->Size(), 20);
    // The old records survived: anna has ID 9 and Carl has ID 10, so the primary order puts anna
    // first.
    EXPECT_EQ(Names(), "anna Carl ");
    // Both records must be reachable through the index that the restructure built.
    Table->SetIndexName("ByCity");
    EXPECT_EQ(Table->RecordCount(), 2);
}

TEST_F(TableTest, AnEncryptedTableOpensThroughTheSessionsPasswordHook) {
    CreatePeople(false);
    TRestructureFieldDefs& fields = Table->RestructureFieldDefs();
    // The definitions repeat the table's own fields, so encryption is the only change to the table
    // asked for.
    fields.Add(1, "ID", platform::ftInteger, 0, true);
    fields.Add(2, "NAME", platform::ftString, 10, false);
    fields.Add(3, "AGE", platform::ftInteger, 0, false);
    TAlterTableArgs args;
    args.Encrypted = true;
    args.Password = "Secret";
    Table->AlterTable(args);

    TVARNOKSession* session = DefaultSessionComponent();
    // A password the session already holds could open the table without a question, and asked
    // would stay 0.
    session->RemoveAllPasswords();
    int asked = 0;
    // The hook supplies the password and sets Continue to have the open tried again. One round
    // must be enough.
    session->OnPassword = [&](platform::TObject*, bool& Continue) {
        ++asked;
        session->AddPassword("Secret");
        Continue = true;
    };
    Table->Open();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Table->Active());
}

TEST_F(TableTest, DefinitionsBeyondTheDescriptorSlotsAreRefused) {
    // One field more than 1024. The test looks for a part of the message, and when nothing is
    // raised the text is empty, find returns npos and the check fails.
    for (int i = 0; i < 1025; ++i) Table->FieldDefs().Add("F" + std::to_string(i), platform::ftInteger);
    EXPECT_NE(Raised([&] { Table->CreateTable(); }).find("number of fields"), std::string::npos);
    // Back to a single field, so that only the number of indexes can be the reason for the second
    // refusal.
    Table->FieldDefs().Clear();
    Table->FieldDefs().Add("F", platform::ftInteger);
    for (int i = 0; i < 33; ++i) Table->IndexDefs().Add("I" + std::to_string(i), "F", {});
    EXPECT_NE(Raised([&] { Table->CreateTable(); }).find("number of indexes"), std::string::npos);
    // Both refusals must come before a table is left behind, and the database must be released
    // again.
    EXPECT_FALSE(Table->Exists());
    EXPECT_EQ(Table->Database(), nullptr);
}

TEST_F(TableTest, TheMasterLinkNamesTheFieldsOfTheDetailIndex) {
    CreatePeople();
    // The master is a second component on the same People table, opened read-only.
    ComponentPtr<TVARNOKTable> master = CreateComponent<TVARNOKTable>();
    master->SetDatabaseName(Folder.Name(""));
    master->SetTableName("People");
    master->SetReadOnly(true);
    master->Open();
    ComponentPtr<platform::TDataSource> masterSource = CreateComponent<platform::TDataSource>();
    masterSource->SetDataSet(master.get());
    ComponentPtr<platform::TDataSource> detailSource = CreateComponent<platform::TDataSource>();
    // This source shows Table itself. Taking it as the master source would make the table its own
    // master, so it must be refused.
    detailSource->SetDataSet(Table.get());

    EXPECT_EQ(Raised([&] { Table->SetMasterSource(detailSource.get()); }), "Circular data links are not allowed.");
    Table->SetMasterSource(masterSource.get());
    EXPECT_EQ(Table->GetDataSource(), masterSource.get());
    // The master's fields pair by position with the fields of the detail's index, so AGE here
    // meets AGE, the first field of ByAge.
    Table->SetMasterFields("AGE");
    Table->SetIndexName("ByAge");
    Table->Open();
    std::vector<platform::TField*> masterFields, detailFields;
    // The two lists may differ in length: the detail side names the whole index, AGE and NAME, and
    // the master side only its one field. Code that pairs them must stop at the shorter list.
    Table->GetDetailLinkFields(masterFields, detailFields);
    ASSERT_EQ(masterFields.size(), 1u);
    EXPECT_EQ(masterFields[0]->FieldName(), "AGE");
    ASSERT_EQ(detailFields.size(), 2u);
    EXPECT_EQ(detailFields[1]->FieldName(), "NAME");
    // The circle is also caught from the other end: Table already follows masterSource, so that
    // source may not show Table.
    EXPECT_EQ(Raised([&] { masterSource->SetDataSet(Table.get()); }), "Circular data links are not allowed");
}

// Owners (AGE, LABEL) in record order is the master of People through AGE,
// the first field of People's index ByAge (AGE;NAME).
class MasterDetailTest : public TableTest {
protected:
    void SetUp() override {
        TableTest::SetUp();
        CreatePeople();
        Table->Open();
        // AGE 20 has Bert, AGE 30 has Carl, Dora and Emil, and AGE 40 has anna.
        Fill({{"Carl", 30}, {"anna", 40}, {"Bert", 20}, {"Dora", 30}, {"Emil", 30}});
        Table->Close();

        Master = CreateComponent<TVARNOKTable>();
        Master->SetDatabaseName(Folder.Name(""));
        Master->SetTableName("Owners");
        Master->FieldDefs().Add("AGE", platform::ftInteger);
        Master->FieldDefs().Add("LABEL", platform::ftString, 5);
        Master->CreateTable();
        Master->Open();
        // The rows cover the cases the tests step through: a key with one person, the same key
        // twice in a row, a key that nobody has, and another key with one person.
        for (const auto& [age, label] : std::vector<std::pair<int, std::string>>{
                 {20, "a"}, {30, "b"}, {30, "c"}, {99, "d"}, {40, "e"}})
            Master->AppendRecord({platform::Variant(age), platform::Variant(label)});
        // The master must stand on its first record before the detail opens, because the opening
        // applies the range of the current key, AGE 20.
        Master->First();
        Source = CreateComponent<platform::TDataSource>();
        Source->SetDataSet(Master.get());

        Table->SetMasterSource(Source.get());
        Table->SetMasterFields("AGE");
        Table->SetIndexName("ByAge");
        Table->Open();
    }
    void TearDown() override {
        // A test may already have destroyed Table. Otherwise the detail is closed before its
        // source and master go, and both of these go before the base class shuts the components
        // down.
        if (Table) Table->Close();
        Source.reset();
        Master.reset();
        TableTest::TearDown();
    }
    // Reads the current record without moving, unlike Names, so it can tell where the detail
    // stands.
    std::string Name() { return Table->FieldByName("NAME")->AsString(); }

    ComponentPtr<TVARNOKTable> Master;
    ComponentPtr<platform::TDataSource> Source;
};

TEST_F(MasterDetailTest, TheDetailFollowsTheMastersRecordAndStandsOnItsFirstRecord) {
    EXPECT_EQ(Names(), "Bert ");  // the range of the master's first record, applied at open
    // The master goes from AGE 20 to AGE 30. The detail must land on the first of the three
    // records, counted within the range.
    Master->Next();
    EXPECT_EQ(Table->RecordCount(), 3);
    EXPECT_EQ(Name(), "Carl");
    EXPECT_EQ(Table->RecNo(), 1);
    Table->Next();
    ASSERT_EQ(Name(), "Dora");
    // The master's next record has the same key: the range is not applied
    // again and the detail keeps its record.
    Master->Next();
    EXPECT_EQ(Master->FieldByName("LABEL")->AsString(), "c");
    EXPECT_EQ(Name(), "Dora");
    // AGE 99 belongs to nobody. The detail becomes empty and does not fall back to showing the
    // whole table.
    Master->Next();  // a key without detail records
    EXPECT_TRUE(Table->IsEmpty());
    EXPECT_EQ(Table->RecordCount(), 0);
    Master->Next();
    EXPECT_EQ(Names(), "anna ");
    Master->First();
    EXPECT_EQ(Name(), "Bert");

    // Choosing the index again by its fields keeps the detail on the master's key.
    Table->SetIndexFieldNames("AGE");
    EXPECT_EQ(Table->IndexName(), "");
    EXPECT_EQ(Names(), "Bert ");
    Master->Next();
    EXPECT_EQ(Names(), "Carl Dora Emil ");
}

TEST_F(MasterDetailTest, WithoutItsMasterTheDetailShowsEveryRecordAndKeepsItsPlace) {
    Master->Next();
    Table->Next();
    ASSERT_EQ(Name(), "Dora");
    // Closing the master removes the range but not the position: all five people show and Dora
    // stays current.
    Master->Close();
    EXPECT_EQ(Table->RecordCount(), 5);
    EXPECT_EQ(Name(), "Dora");
    // The master back: the detail follows its first record again.
    Master->Open();
    EXPECT_EQ(Names(), "Bert ");
    // Unlinking also drops the range.
    Table->SetMasterSource(nullptr);
    EXPECT_EQ(Table->RecordCount(), 5);
    // The full order of ByAge: 20, then the three with 30 by name, then 40.
    EXPECT_EQ(Names(), "Bert Carl Dora Emil anna ");
}

TEST_F(MasterDetailTest, ANewDetailRecordStartsWithTheMastersKey) {
    Master->Last();  // AGE 40
    Table->Append();
    // Append fills the linked field from the master, so the new record falls inside the range
    // being shown.
    EXPECT_EQ(Table->FieldByName("AGE")->AsInteger(), 40);
    Table->FieldByName("ID")->SetAsInteger(1);
    Table->FieldByName("NAME")->SetAsString("Zed");
    Table->Post();
    // Both have AGE 40, so NAME decides, and in this case-sensitive index the capital Z comes
    // before the small a.
    EXPECT_EQ(Names(), "Zed anna ");
    // A detail being edited is posted before it follows the master.
    Table->First();
    Table->Edit();
    Table->FieldByName("NAME")->SetAsString("Ada");
    // Moving the master changes the detail's range while Zed is being renamed. The edit has to be
    // posted first, or the new name would be lost; Ada in the list below proves it was kept.
    Master->First();
    EXPECT_EQ(Table->State(), platform::dsBrowse);
    Master->Last();
    EXPECT_EQ(Names(), "Ada anna ");

    // Unlinked, a new record starts empty.
    Table->SetMasterSource(nullptr);
    Table->Append();
    EXPECT_TRUE(Table->FieldByName("AGE")->IsNull());
    // Drops the unfinished record, so the teardown does not close a table in the middle of an
    // insert.
    Table->Cancel();
}

TEST_F(MasterDetailTest, ALocateUnderTheMastersRangeSearchesOnlyTheRange) {
    Master->Next();  // AGE 30: Carl, Dora, Emil
    // ByName covers NAME, but a clone would see the whole table: the search
    // goes through a temporary filter on the ranged cursor.
    EXPECT_EQ(Table->GetLookupCursor("NAME", true), nullptr);
    EXPECT_TRUE(Table->Locate("NAME", platform::Variant("emil"), {platform::loCaseInsensitive}));
    EXPECT_EQ(Name(), "Emil");
    // The record of anna exists but has AGE 40, outside the range. A search that fails must also
    // leave the current record alone.
    EXPECT_FALSE(Table->Locate("NAME", platform::Variant("anna"), {platform::loCaseInsensitive}));
    EXPECT_EQ(Name(), "Emil");
    // The temporary filter is gone again and the range of three is still in force.
    EXPECT_EQ(Table->RecordCount(), 3);
}

TEST_F(MasterDetailTest, EitherSideMayGoWhileBothAreOpen) {
    // A second detail on the same source, so that one can go while the other stays linked.
    ComponentPtr<TVARNOKTable> detail = CreateComponent<TVARNOKTable>();
    detail->SetDatabaseName(Folder.Name(""));
    detail->SetTableName("People");
    detail->SetIndexName("ByAge");
    detail->SetMasterSource(Source.get());
    detail->SetMasterFields("AGE");
    detail->SetReadOnly(true);
    detail->Open();
    EXPECT_EQ(detail->RecordCount(), 1);
    detail.reset();  // an open detail goes while its master stays
    // The master now notifies its remaining detail. A link left behind by the destroyed one would
    // be touched here.
    Master->Next();
    Master.reset();  // the source loses its dataset: the range goes
    EXPECT_EQ(Table->RecordCount(), 5);
    Table.reset();   // an open detail whose link still names the source
    EXPECT_EQ(Source->DataSet(), nullptr);
}

// The one-field table of the test program: created, then restructured to the
// engine's default full-text parameters, leaving no backup files.
TEST_F(TableTest, ARestructureWithTheFullTextParametersKeepsTheTableAndLeavesNoBackups) {
    Table->SetTableName("varnok3table");
    // Set while the table is closed, since an open one refuses the change.
    Table->SetExclusive(true);
    Table->FieldDefs().Add("EvenOrOdd", platform::ftString, 4, false);
    ASSERT_FALSE(Table->Exists());
    Table->CreateTable();
    Table->RestructureFieldDefs().Add(1, "EvenOrOdd", platform::ftString, 4, false);
    const std::vector<std::string> stopWords = {"A",  "AN", "AND", "BE",   "FOR",  "HOW", "IN",   "IS",
                                                "IT", "OF", "ON",  "OR",   "THAT", "THE", "THIS", "TO",
                                                "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
    TAlterTableArgs args;
    // Passed by address, so the list must live until AlterTable has returned.
    args.StopWords = &stopWords;
    // Codes 1 to 32 and the 13 signs below make 45. The included characters are 63 letters, digits
    // and underscore plus the codes 128 to 254, 127 of them: 190 in total.
    for (int c = 1; c <= 32; ++c) args.SpaceChars += char(c);
    args.SpaceChars += "*+,-./:;<=>\\`";
    args.IncludeChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    for (int c = 128; c <= 254; ++c) args.IncludeChars += char(c);
    ASSERT_EQ(args.SpaceChars.size(), 45u);
    ASSERT_EQ(args.IncludeChars.size(), 190u);
    args.DeleteBackups = true;
    Table->AlterTable(args);

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Os("")))
        files.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the comparison. An
    // exact match means that no other file, such as a backup, is left.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"varnok3table.DAT", "varnok3table.IDX"}));

    Table->Open();
    // Odd numbers write ODD and even ones EVEN, so the first two records tell whether insertion
    // order was kept.
    for (int n = 1; n <= 20; ++n) Table->AppendRecord({platform::Variant(n % 2 == 1 ? "ODD" : "EVEN")});
    Table->First();
    EXPECT_EQ(Table->RecNo(), 1);
    EXPECT_EQ(Table->RecordCount(), 20);
    EXPECT_EQ(Table->FieldByName("EvenOrOdd")->AsString(), "ODD");
    Table->Next();
    EXPECT_EQ(Table->FieldByName("EvenOrOdd")->AsString(), "EVEN");
    // The full-text parameters must not show up as an index definition.
    EXPECT_TRUE(Table->IndexDefs().Count() == 0);
}

}  // namespace
}  // namespace varnok3
