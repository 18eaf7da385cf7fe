// The database-bound dataset: its names, the database held while any reason
// is set and released with the last, the session a stray database moves to,
// and the provider's transactions, statements and updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/params.h"
#include "platform/params.h"
#include "platform/mem_dataset.h"
#include "table_test_support.h"

namespace varnok4_test {
namespace {

using DBDataSetTest = TableComponents;

// A database component "DB" on the folder that closes when nobody uses it.
TVARNOKDatabase* NamedDatabase(TComponent& owner, const std::string& folder) {
    auto* database = CreateOwned<TVARNOKDatabase>(owner);
    database->SetDatabaseName("DB");
    database->SetDirectory(folder);
    // With keep-connection off, giving up the last use also disconnects, so the hold tests can
    // read a release through Connected().
    database->SetKeepConnection(false);
    return database;
}

// Records what provider SQL would have run.
class RecordingRunner : public TProviderStatementRunner {
public:
    // Registering returns the runner installed before, and the destructor puts it back. Runners
    // must therefore end in reverse order of creation, as scoped locals do.
    RecordingRunner() { Previous = RegisterProviderStatementRunner(this); }
    ~RecordingRunner() override { RegisterProviderStatementRunner(Previous); }
    // A copy would carry Previous without having registered itself, and its destructor would put
    // the old runner back while the original is still in use.
    RecordingRunner(const RecordingRunner&) = delete;
    RecordingRunner& operator=(const RecordingRunner&) = delete;

    // Runs nothing: it stores the call for the test to inspect and reports Rows as the count.
    // ResultSet is never filled; only whether the caller passed a place for one is kept.
    int Execute(TVARNOKDatabase& Database, const std::string& SQL, TVARNOKParams* Params,
                ComponentPtr<TDataSet>* ResultSet) override {
        ++Runs;
        RanOn = &Database;
        Statement = SQL;
        // Each run starts from an empty list, so a statement without parameters leaves Values
        // empty instead of showing those of the run before.
        Values.clear();
        // Every parameter becomes "name=value" in list order, such as "Limit=3", and a null one
        // becomes "name=null".
        if (Params != nullptr)
            for (int i = 0; i < Params->Count(); ++i)
                Values.push_back(Params->Items(i)->Name() + "=" +
                                 (Params->Items(i)->IsNull() ? "null" : Params->Items(i)->Value().ToString()));
        WantedResult = ResultSet != nullptr;
        return Rows;
    }
    // Does not parse the SQL: the parameters are the entries of Names, in that order. A test must
    // fill Names to match the statement it wants bound.
    void ScanParams(const std::string& SQL, TParams& Params) override {
        for (const std::string& name : Names) Params.CreateParam(ftUnknown, name, ptInput);
    }

    int Rows = 1;
    int Runs = 0;
    // Not owned. The hold on the database may already be released when the test reads this, so it
    // is compared with null and not followed.
    TVARNOKDatabase* RanOn = nullptr;
    std::string Statement;
    std::vector<std::string> Values;
    std::vector<std::string> Names;
    bool WantedResult = false;

private:
    TProviderStatementRunner* Previous = nullptr;
};

// An update object that hands out one statement text for every kind.
class TextUpdateObject : public TVARNOKDataSetUpdateObject {
public:
    explicit TextUpdateObject(TComponent* AOwner) : TVARNOKDataSetUpdateObject(AOwner) {}
    TVARNOKDataSet* GetDataSet() const override { return FDataSet; }
    void SetDataSet(TVARNOKDataSet* Value) override { FDataSet = Value; }
    void Apply(TUpdateKind) override {}
    // The kind is ignored. While Text is empty the object has no statement to offer, which is how
    // the update test reaches that case.
    std::string GetSQL(TUpdateKind) override { return Text; }
    std::string Text;

private:
    TVARNOKDataSet* FDataSet = nullptr;
};

TEST_F(DBDataSetTest, NamesChangeOnlyWhileNothingHoldsTheDatabase) {
    auto* table = CreateOwned<TVARNOKTable>(*form);
    table->SetDatabaseName("C:/Data/Test");
    EXPECT_EQ(table->DatabaseName(), "C:\\Data\\Test");
    // Names are cut to 255 characters: 300 go in, 255 come back.
    table->SetDatabaseName(std::string(300, 'd'));
    EXPECT_EQ(table->DatabaseName().size(), 255u);

    TVARNOKTable* open = EvenOddTable(1);
    open->Open();
    EXPECT_EQ(ErrorOf([&] { open->SetSessionName("Other"); }), "Cannot perform this operation on an open dataset");
    open->Close();

    // A provider transaction holds the database of a closed dataset.
    open->PSStartTransaction();
    EXPECT_EQ(ErrorOf([&] { open->SetDatabaseName("Elsewhere"); }),
              "Cannot perform this operation on an open database");
    // The end must come before the rename, because the provider's hold is what blocks the name.
    open->PSEndTransaction(false);
    open->SetDatabaseName("Elsewhere");
    EXPECT_EQ(open->DatabaseName(), "Elsewhere");
}

TEST_F(DBDataSetTest, TheDatabaseIsHeldWhileAnyReasonIsSet) {
    // Called for the table it leaves on the folder; the component under test opens that table
    // through "DB" instead.
    EvenOddTable(3);
    TVARNOKDatabase* database = NamedDatabase(*form, EngineFolder());
    auto* table = CreateOwned<TVARNOKTable>(*form);
    table->SetDatabaseName("DB");
    table->SetTableName("varnok4table");

    // The second round shows that a full release leaves both components ready to bind again.
    for (int round = 0; round < 2; ++round) {
        table->Open();
        // InUse is a bit mask with one bit per reason, so a cursor alone gives exactly 1 <<
        // iuCursor.
        EXPECT_EQ(table->InUse(), 1 << TVARNOKDBDataSet::iuCursor);
        EXPECT_EQ(table->Database(), database);
        EXPECT_EQ(database->UseCount(), 1);
        EXPECT_EQ(database->DataSetCount(), 1);
        EXPECT_EQ(database->DataSets(0), table);
        table->Close();
        EXPECT_EQ(table->InUse(), 0);
        EXPECT_EQ(table->Database(), nullptr);
        EXPECT_EQ(database->UseCount(), 0);
        EXPECT_EQ(database->DataSetCount(), 0);
        EXPECT_FALSE(database->Connected());
    }

    // Reasons count on their own: only the last one lets go.
    EXPECT_FALSE(table->SetInUse(3, true));
    // SetInUse returns whether the reason was set before the call: false the first time, true on
    // the repeat. Reasons 3 and 6 together still make the dataset a single user, hence a use count
    // of 1.
    EXPECT_TRUE(table->SetInUse(3, true));
    EXPECT_FALSE(table->SetInUse(6, true));
    EXPECT_EQ(database->UseCount(), 1);
    EXPECT_TRUE(table->SetInUse(3, false));
    EXPECT_FALSE(table->SetInUse(3, false));
    // Reason 6 is still set here, so clearing 3, even twice, must not disconnect.
    EXPECT_TRUE(database->Connected());
    EXPECT_TRUE(table->SetInUse(6, false));
    EXPECT_FALSE(database->Connected());

    // The database closing closes the datasets bound to it.
    database->SetKeepConnection(true);
    table->Open();
    database->Close();
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->InUse(), 0);

    // A dataset freed while a provider transaction holds the database lets it
    // go: the database keeps no client that is gone.
    table->PSStartTransaction();
    EXPECT_EQ(database->DataSetCount(), 1);
    FreeComponent(table);
    EXPECT_EQ(database->DataSetCount(), 0);
    EXPECT_EQ(database->UseCount(), 0);
    // Keep-connection was turned on above, so losing the last user does not close the database;
    // the test does it.
    database->Close();
}

TEST_F(DBDataSetTest, ATemporaryDatabaseGoesWithItsLastUser) {
    // Without this the session could keep the temporary database after its last user has gone.
    defaultSession->SetKeepConnections(false);
    TVARNOKTable* table = EvenOddTable(1);
    table->Open();
    TVARNOKDatabase* database = table->Database();
    ASSERT_NE(database, nullptr);
    EXPECT_TRUE(database->Temporary());
    EXPECT_EQ(defaultSession->FindDatabase(table->DatabaseName()), database);
    table->Close();
    // Looked up by name, since the pointer taken above must not be followed once the temporary
    // database is gone.
    EXPECT_EQ(defaultSession->FindDatabase(table->DatabaseName()), nullptr);
}

TEST_F(DBDataSetTest, AFailedBindHoldsNothing) {
    TVARNOKTable* table = EvenOddTable(1);
    table->SetSessionName("Nowhere");
    EXPECT_EQ(ErrorOf([&] { table->Open(); }), "Session name 'Nowhere' is not valid");
    EXPECT_EQ(table->InUse(), 0);
    EXPECT_EQ(table->Database(), nullptr);
    // With a session name that cannot be resolved, this query answers false instead of raising as
    // Open does.
    EXPECT_FALSE(table->PSInTransaction());
    EXPECT_EQ(ErrorOf([&] { table->SetInUse(4, true); }), "Session name 'Nowhere' is not valid");
    EXPECT_EQ(table->InUse(), 0);
}

TEST_F(DBDataSetTest, ADatabaseLeftOnTheDefaultSessionMovesToTheSessionItNames) {
    EvenOddTable(1);
    // Named after a session that does not exist yet: it stays with the default one.
    auto* database = CreateOwned<TVARNOKDatabase>(*form);
    database->SetSessionName("Later");
    database->SetDatabaseName("DB");
    database->SetDirectory(EngineFolder());
    // The case depends on this starting point: "Later" must be created after the database has
    // named it.
    ASSERT_EQ(database->Session(), defaultSession);
    TVARNOKSession* later = NewSession("Later");

    auto* table = CreateOwned<TVARNOKTable>(*form);
    table->SetSessionName("Later");
    table->SetDatabaseName("DB");
    table->SetTableName("varnok4table");
    // Opening looks for "DB" on behalf of session "Later", and that lookup moves the database over
    // from the default session.
    table->Open();
    EXPECT_EQ(database->Session(), later);
    EXPECT_EQ(table->Database(), database);
    EXPECT_EQ(later->FindDatabase("DB"), database);
    table->Close();
}

TEST_F(DBDataSetTest, ProviderTransactionsHoldTheDatabaseFromStartToEnd) {
    TVARNOKTable* table = EvenOddTable(2);
    table->PSStartTransaction();
    EXPECT_EQ(table->InUse(), 1 << TVARNOKDBDataSet::iuProvider);
    ASSERT_NE(table->Database(), nullptr);
    EXPECT_TRUE(table->Database()->InTransaction());
    EXPECT_TRUE(table->PSInTransaction());

    // A second start fails without dropping the first one's hold.
    EXPECT_NE(ErrorOf([&] { table->PSStartTransaction(); }), "");
    EXPECT_EQ(table->InUse(), 1 << TVARNOKDBDataSet::iuProvider);
    // Taken before the end, because the table's own Database() is null once the last reason is
    // cleared.
    TVARNOKDatabase* database = table->Database();
    table->PSEndTransaction(true);
    EXPECT_FALSE(database->InTransaction());
    EXPECT_EQ(table->InUse(), 0);
    EXPECT_FALSE(table->PSInTransaction());

    // Ending where none runs reports it and lets go all the same.
    table->Open();
    // Sets the provider reason by hand, with no transaction behind it. The end then raises, yet
    // clears that bit and leaves only the cursor's.
    table->SetInUse(TVARNOKDBDataSet::iuProvider, true);
    const std::string name = table->Database()->DatabaseName();
    EXPECT_EQ(ErrorOf([&] { table->PSEndTransaction(true); }), "Database '" + name + "' has no active transaction");
    EXPECT_EQ(table->InUse(), 1 << TVARNOKDBDataSet::iuCursor);
    table->Close();

    table->SetSessionName("Nowhere");
    EXPECT_FALSE(table->PSInTransaction());
}

TEST_F(DBDataSetTest, ProviderStatementsRunThroughTheInstalledRunner) {
    TVARNOKTable* table = EvenOddTable(1);
    RecordingRunner runner;
    runner.Rows = 7;
    TParams params;
    params.CreateParam(ftString, "Kind", ptInput)->SetValue(Variant(std::string("ODD")));
    params.CreateParam(ftInteger, "Limit", ptInput)->SetValue(Variant(3));
    ComponentPtr<TDataSet> result;
    EXPECT_EQ(table->PSExecuteStatement("SELECT 1", &params, &result), 7);
    EXPECT_EQ(runner.Statement, "SELECT 1");
    EXPECT_EQ(runner.Values, (std::vector<std::string>{"Kind=ODD", "Limit=3"}));
    EXPECT_TRUE(runner.WantedResult);
    EXPECT_NE(runner.RanOn, nullptr);
    // The table was closed, so the statement took a hold for its own run and gave it back.
    EXPECT_EQ(table->InUse(), 0);

    // Inside a provider transaction the hold stays for its end.
    table->PSStartTransaction();
    TParams none;
    EXPECT_EQ(table->PSExecuteStatement("UPDATE x", &none, nullptr), 7);
    EXPECT_TRUE(runner.Values.empty());
    EXPECT_EQ(table->InUse(), 1 << TVARNOKDBDataSet::iuProvider);
    table->PSEndTransaction(false);
}

TEST_F(DBDataSetTest, ProviderUpdatesTryTheEventThenTheUpdateObject) {
    TVARNOKTable* table = EvenOddTable(1);
    auto deltaSet = CreateComponent<memds::TMemDataSet>(
        std::vector<memds::ColumnDef>{{"Name", ftString, 10}, {"Count", ftInteger}});
    memds::TMemDataSet& delta = *deltaSet;
    delta.Open();
    delta.AppendRecord({Variant(std::string("old")), Variant(1)});
    // The edit stays pending so the record has both an old and a new Name, "old" and "new", for
    // the parameters to draw on.
    delta.Edit();
    delta.FieldByName("Name")->SetAsString("new");

    // The event decides first.
    TUpdateAction answer = uaApplied;
    // Captures answer by reference, so assigning it later changes what the installed handler
    // replies.
    table->OnUpdateRecord = [&](TDataSet&, TUpdateKind, TUpdateAction& action) { action = answer; };
    EXPECT_TRUE(table->PSUpdateRecord(ukModify, &delta));
    answer = uaFail;
    EXPECT_FALSE(table->PSUpdateRecord(ukModify, &delta));

    // An update object without a statement for the kind applies nothing.
    auto* update = CreateOwned<TextUpdateObject>(*form);
    // The handler stays installed and still answers uaFail. That answer does not end the update:
    // the object is asked next, and its result decides.
    table->SetUpdateObject(update);
    EXPECT_FALSE(table->PSUpdateRecord(ukModify, &delta));

    update->Text = "UPDATE t SET Name = :Name WHERE Name = :OLD_Name";
    RecordingRunner runner;
    // "old_name" in lower case shows the prefix is matched without regard to case and selects the
    // old value. "Count" was not edited and gives its current 1; "Missing" has no field and binds
    // as null.
    runner.Names = {"Name", "old_name", "Count", "Missing"};
    EXPECT_TRUE(table->PSUpdateRecord(ukModify, &delta));
    EXPECT_EQ(runner.Statement, update->Text);
    EXPECT_EQ(runner.Values, (std::vector<std::string>{"Name=new", "old_name=old", "Count=1", "Missing=null"}));
    EXPECT_EQ(table->InUse(), 0);

    // Zero affected rows means the old values matched no record, so the update raises; the hold
    // taken for the statement must be released on that path too.
    runner.Rows = 0;
    EXPECT_EQ(ErrorOf([&] { table->PSUpdateRecord(ukModify, &delta); }),
              "Record not found or changed by another user");
    EXPECT_EQ(table->InUse(), 0);
    delta.Cancel();
}

}  // namespace
}  // namespace varnok4_test
