// Provider SQL through the query component: statements a provider sends with
// and without a result set, update objects with OLD_ parameters, the database
// component's Execute, and the query's own provider operations. Values always
// travel as parameter values, so text that looks like SQL stays a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/params.h"
#include "gen4/components/query.h"
#include "platform/field_defs.h"
#include "platform/params.h"
#include "platform/mem_dataset.h"
#include "table_test_support.h"

namespace varnok4_test {
namespace {

// A table of four records (ID 1..4: ODD, EVEN, ODD, EVEN) in the
// database component "DB" on the folder.
class ProviderTest : public TableComponents {
protected:
    void SetUp() override {
        // The base class runs first because it supplies what the next lines use, the form and the
        // engine folder. The database component then gets its name and directory before the table
        // refers to it as "DB".
        TableComponents::SetUp();
        database = CreateOwned<TVARNOKDatabase>(*form);
        database->SetDatabaseName("DB");
        database->SetDirectory(EngineFolder());
        table = NewTable();
        table->SetTableName("varnok4table");
        table->SetDatabaseName("DB");
        // Wide enough to keep any value a test stores whole.
        table->TableFieldDefs().Add("ID", ftInteger, 0);
        table->TableFieldDefs().Add("EvenOrOdd", ftString, 40);
        // The primary index on ID gives Kinds its ID order, since no test here selects another
        // index. It also keeps IDs unique, so a statement with WHERE ID = n touches at most one
        // record.
        table->IndexDefs().Add("", "ID", {ixPrimary, ixUnique});
        table->CreateTable();
        table->Open();
        int id = 0;
        // The counter rises before it is stored, so the four kinds get the IDs 1 to 4 and an odd
        // ID goes with ODD. The row counts expected in the tests rest on this pairing.
        for (const char* kind : {"ODD", "EVEN", "ODD", "EVEN"}) {
            table->Append();
            table->FieldByName("ID")->SetAsInteger(++id);
            table->FieldByName("EvenOrOdd")->SetAsString(kind);
            table->Post();
        }
        // The table is left closed, so the tests can expect InUse() to be 0 once a statement has
        // finished.
        table->Close();
    }

    // EvenOrOdd of every record, in ID order.
    std::vector<std::string> Kinds() {
        std::vector<std::string> kinds;
        // Opening and closing here means each call reads the records afresh and leaves no cursor
        // behind. A test can therefore check InUse() for 0 after calling it.
        table->Open();
        for (table->First(); !table->Eof(); table->Next())
            kinds.push_back(table->FieldByName("EvenOrOdd")->AsString());
        table->Close();
        return kinds;
    }

    TVARNOKQuery* NewQuery(const std::string& sql) {
        auto* query = CreateOwned<TVARNOKQuery>(*form);
        query->SetDatabaseName("DB");
        query->SQL().SetText(sql);
        return query;
    }

    TVARNOKDatabase* database = nullptr;
    TVARNOKTable* table = nullptr;
};

// An update object that answers one statement text per kind.
class SQLUpdateObject : public TVARNOKDataSetUpdateObject {
public:
    explicit SQLUpdateObject(TComponent* AOwner) : TVARNOKDataSetUpdateObject(AOwner) {}
    TVARNOKDataSet* GetDataSet() const override { return FDataSet; }
    void SetDataSet(TVARNOKDataSet* Value) override { FDataSet = Value; }
    // Does nothing, because these tests reach the update object through GetSQL: the provider call
    // takes the text and runs the statement itself.
    void Apply(TUpdateKind) override {}
    // Only ukModify has a text. The other kinds give an empty string, which PSUpdateRecord answers
    // with false instead of running anything.
    std::string GetSQL(TUpdateKind Kind) override { return Kind == ukModify ? Modify : std::string(); }
    std::string Modify;

private:
    TVARNOKDataSet* FDataSet = nullptr;
};

TEST_F(ProviderTest, StatementsRunThroughAQueryWithAndWithoutAResultSet) {
    TParams params;
    // The parameters carry the names used in the statement below. Records 1 and 3 hold ODD, so the
    // UPDATE reports 2 rows.
    params.CreateParam(ftString, "New", ptInput)->SetValue(Variant(std::string("EVEN")));
    params.CreateParam(ftString, "Old", ptInput)->SetValue(Variant(std::string("ODD")));
    EXPECT_EQ(table->PSExecuteStatement("UPDATE varnok4table SET EvenOrOdd = :New WHERE EvenOrOdd = :Old", &params,
                                        nullptr),
              2);
    // The statement takes a hold on the database while it runs, and the table must have given that
    // hold back by the time the call returns.
    EXPECT_EQ(table->InUse(), 0);
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"EVEN", "EVEN", "EVEN", "EVEN"}));

    // The caller receives an open query of its own holding the rows.
    ComponentPtr<TDataSet> result;
    TParams one;
    one.CreateParam(ftInteger, "Id", ptInput)->SetValue(Variant(3));
    // Passing the address of a result pointer asks for the rows. With Id = 3 the records 3 and 4
    // qualify, so the query holds two rows and stands on ID 3.
    table->PSExecuteStatement("SELECT ID, EvenOrOdd FROM varnok4table WHERE ID >= :Id", &one, &result);
    ASSERT_NE(result, nullptr);
    auto* query = dynamic_cast<TVARNOKQuery*>(result.get());
    ASSERT_NE(query, nullptr);
    // Without an owner, no form or other component frees the query. The pointer holding it is the
    // one thing that does, which is why the reset below is enough to end it.
    EXPECT_EQ(query->Owner(), nullptr);
    ASSERT_TRUE(query->Active());
    EXPECT_EQ(query->RecordCount(), 2);
    EXPECT_EQ(query->FieldByName("ID")->AsInteger(), 3);
    result.reset();
    EXPECT_EQ(table->InUse(), 0);

    // A failing statement still hands out the query for the caller to free.
    EXPECT_NE(ErrorOf([&] { table->PSExecuteStatement("SELECT * FROM missingtable", nullptr, &result); }), "");
    // The pointer was empty before the failing call, so a value here comes from that call. The
    // table's own hold is gone even while the caller still keeps the query.
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(table->InUse(), 0);
}

TEST_F(ProviderTest, AStatementOnATemporaryDatabaseLetsItGoAfterwards) {
    // A folder path in place of the name "DB" makes the session open a temporary database for the
    // statement rather than use the component made in SetUp.
    table->SetDatabaseName(EngineFolder());
    // With KeepConnections off, a temporary database goes when its last user leaves. Otherwise the
    // count compared at the end could include one that was merely kept. The count is taken before
    // the first statement, so it holds no temporary database of this test.
    defaultSession->SetKeepConnections(false);
    const int databases = defaultSession->DatabaseCount();
    ComponentPtr<TDataSet> result;
    table->PSExecuteStatement("SELECT ID FROM varnok4table WHERE EvenOrOdd = 'EVEN'", nullptr, &result);
    ASSERT_TRUE(result->Active());
    EXPECT_EQ(result->RecordCount(), 2);
    EXPECT_EQ(table->InUse(), 0);
    // The result query uses the temporary database as well, so it has to be freed before the count
    // can return to its starting value.
    result.reset();
    EXPECT_EQ(table->PSExecuteStatement("DELETE FROM varnok4table WHERE ID = 1", nullptr, nullptr), 1);
    EXPECT_EQ(defaultSession->DatabaseCount(), databases) << "the temporary database went with its last user";
}

TEST_F(ProviderTest, AStatementInsideAProviderTransactionKeepsTheHoldAndRollsBack) {
    table->PSStartTransaction();
    // The records 2, 3 and 4 match, hence 3 rows. The statement joins the provider's open
    // transaction, so the deletion can still be undone.
    EXPECT_EQ(table->PSExecuteStatement("DELETE FROM varnok4table WHERE ID > 1", nullptr, nullptr), 3);
    // InUse() is a set of bits, one for each kind of hold. Only the provider's bit may be left:
    // the statement has to drop its own hold without dropping the one PSStartTransaction took.
    EXPECT_EQ(table->InUse(), 1 << TVARNOKDBDataSet::iuProvider);
    // False asks for a rollback, which brings the three deleted records back and clears the
    // provider's hold.
    table->PSEndTransaction(false);
    EXPECT_EQ(table->InUse(), 0);
    EXPECT_EQ(Kinds().size(), 4u);
}

TEST_F(ProviderTest, UpdateObjectsTakeOldAndNewValuesAndReportAMissingRecord) {
    auto deltaSet = CreateComponent<memds::TMemDataSet>(
        std::vector<memds::ColumnDef>{{"ID", ftInteger}, {"EvenOrOdd", ftString, 4}});
    memds::TMemDataSet& delta = *deltaSet;
    delta.Open();
    delta.AppendRecord({Variant(3), Variant(std::string("ODD"))});
    // The edit is left unposted on purpose, so the delta record has both an old value (ODD) and a
    // new one (ONE) for the same field when PSUpdateRecord reads it.
    delta.Edit();
    delta.FieldByName("EvenOrOdd")->SetAsString("ONE");

    auto* update = CreateOwned<SQLUpdateObject>(*form);
    // A name with the OLD_ prefix, in either case, takes the field's old value and a plain name
    // takes the new one. Here this means SET EvenOrOdd = ONE WHERE ID = 3 AND EvenOrOdd = ODD,
    // which matches only record 3.
    update->Modify =
        "UPDATE varnok4table SET EvenOrOdd = :EvenOrOdd WHERE ID = :OLD_ID AND EvenOrOdd = :old_EvenOrOdd";
    table->SetUpdateObject(update);
    EXPECT_TRUE(table->PSUpdateRecord(ukModify, &delta));
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"ODD", "EVEN", "ONE", "EVEN"}));
    EXPECT_EQ(table->InUse(), 0);

    // The row no longer holds the old value: somebody else changed it.
    EXPECT_EQ(ErrorOf([&] { table->PSUpdateRecord(ukModify, &delta); }),
              "Record not found or changed by another user");
    // The error must not leave the hold behind. The second call looked for ODD in record 3, which
    // the first call had already set to ONE, so it changed no row.
    EXPECT_EQ(table->InUse(), 0);
    EXPECT_FALSE(table->PSUpdateRecord(ukDelete, &delta)) << "no statement for the kind";
    delta.Cancel();
}

TEST_F(ProviderTest, DatabaseExecuteUsesAGivenOrATemporaryQuery) {
    TVARNOKParams params;
    TVARNOKParam* kind = params.Add();
    kind->SetName("Kind");
    kind->SetValue(Variant(std::string("FIVE")));
    // Values bind by name: the list need not follow the statement's order.
    TVARNOKParam* unused = params.Add();
    unused->SetName("Unused");
    unused->SetAsInteger(1);
    // Moves Kind behind Unused. If values were bound by position, the 1 of Unused would land in
    // EvenOrOdd and the check for FIVE would fail.
    params.Items(0)->SetIndex(1);
    EXPECT_EQ(database->Execute("INSERT INTO varnok4table (ID, EvenOrOdd) VALUES (5, :Kind)", &params), 1);
    EXPECT_EQ(Kinds().back(), "FIVE");

    auto* query = CreateOwned<TVARNOKQuery>(*form);
    // The name is deliberately wrong: Execute has to point the given query at its own database,
    // which the check for "DB" below confirms.
    query->SetDatabaseName("elsewhere");
    EXPECT_EQ(database->Execute("UPDATE varnok4table SET EvenOrOdd = 'TWO' WHERE ID = 2", nullptr, query), 1);
    EXPECT_EQ(query->DatabaseName(), "DB");
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->RowsAffected(), 1);

    // A SELECT leaves the given query open on its rows.
    database->Execute("SELECT EvenOrOdd FROM varnok4table WHERE ID = 2", nullptr, query);
    ASSERT_TRUE(query->Active());
    EXPECT_EQ(query->FieldByName("EvenOrOdd")->AsString(), "TWO");
    query->Close();

    // Neither parameters nor a query are given, so this runs through the temporary query, and its
    // error must still reach the caller.
    EXPECT_NE(ErrorOf([&] { database->Execute("UPDATE missingtable SET a = 1"); }), "");
}

TEST_F(ProviderTest, ParameterValuesThatLookLikeSQLStayValues) {
    // The quote would end a string literal if the text were pasted into the statement. At 31
    // characters it fits the 40 of the field, so the later comparison sees it whole.
    const std::string attack = "x'; DROP TABLE varnok4table; --";
    TParams params;
    params.CreateParam(ftString, "Kind", ptInput)->SetValue(Variant(attack));
    params.CreateParam(ftInteger, "Id", ptInput)->SetValue(Variant(1));
    EXPECT_EQ(table->PSExecuteStatement("UPDATE varnok4table SET EvenOrOdd = :Kind WHERE ID = :Id", &params,
                                        nullptr),
              1);
    ASSERT_TRUE(table->Exists());
    const std::vector<std::string> kinds = Kinds();
    ASSERT_EQ(kinds.size(), 4u);
    // An exact match shows the value was stored character for character, with nothing cut off,
    // doubled or run as a statement.
    EXPECT_EQ(kinds[0], attack);

    TVARNOKParams values;
    TVARNOKParam* value = values.Add();
    value->SetName("Kind");
    value->SetValue(Variant(attack));
    auto* query = CreateOwned<TVARNOKQuery>(*form);
    // The same text now goes through the other parameter class and a WHERE clause. Only record 1
    // holds it, so exactly that record is found.
    database->Execute("SELECT ID FROM varnok4table WHERE EvenOrOdd = :Kind", &values, query);
    ASSERT_TRUE(query->Active());
    EXPECT_EQ(query->RecordCount(), 1);
    EXPECT_EQ(query->FieldByName("ID")->AsInteger(), 1);
}

TEST_F(ProviderTest, QueryProviderOperations) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM varnok4table WHERE EvenOrOdd = :Kind ORDER BY ID DESC");
    EXPECT_EQ(query->PSGetTableName(), "varnok4table");
    std::unique_ptr<TIndexDef> order = query->PSGetDefaultOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Fields(), "ID");
    // A descending field is listed twice, once in Fields and once in DescFields. Fields gives the
    // order of the columns and DescFields marks which of them run downwards.
    EXPECT_EQ(order->DescFields(), "ID");

    // The provider's copy of the parameters follows Params.
    query->Params().ParamByName("Kind")->SetValue(Variant(std::string("ODD")));
    TParams* provided = query->PSGetParams();
    ASSERT_NE(provided, nullptr);
    ASSERT_EQ(provided->Count(), 1);
    EXPECT_EQ(provided->Items(0)->Name(), "Kind");
    EXPECT_EQ(provided->Items(0)->DataType(), ftString);
    EXPECT_EQ(provided->Items(0)->Value().ToString(), "ODD");
    EXPECT_EQ(query->PSGetParams(), provided) << "one list, refilled";
    EXPECT_EQ(provided->Count(), 1);

    // Values from the provider go to the parameters of their names and close the query.
    query->Open();
    EXPECT_EQ(query->RecordCount(), 2);
    TParams incoming;
    incoming.CreateParam(ftString, "kind", ptInput)->SetValue(Variant(std::string("EVEN")));
    // No parameter of the query is called Other, so this value is dropped and Params keeps its
    // single entry. The name "kind" above still finds Kind, since case does not count.
    incoming.CreateParam(ftInteger, "Other", ptInput)->SetValue(Variant(1));
    query->PSSetParams(&incoming);
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->Params().Count(), 1);
    EXPECT_EQ(query->Params().ParamByName("Kind")->AsString(), "EVEN");
    query->Open();
    // The records 2 and 4 hold EVEN, and the descending order puts 4 first.
    EXPECT_EQ(query->FieldByName("ID")->AsInteger(), 4);
    TParams empty;
    // An empty list still closes the query but leaves the parameter values as they were.
    query->PSSetParams(&empty);
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->Params().ParamByName("Kind")->AsString(), "EVEN");

    // An empty command text keeps the statement; another one replaces it.
    query->PSSetCommandText("");
    EXPECT_EQ(query->PSGetTableName(), "varnok4table");
    query->PSSetCommandText("UPDATE varnok4table SET EvenOrOdd = 'NONE' WHERE ID < 3");
    // The new text has no parameters, so the entry for Kind must go. Without an ORDER BY there is
    // no default order either, and the next call answers null.
    EXPECT_EQ(query->Params().Count(), 0);
    EXPECT_EQ(query->PSGetDefaultOrder(), nullptr);
    query->PSExecute();
    EXPECT_EQ(query->RowsAffected(), 2);
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"NONE", "NONE", "ODD", "EVEN"}));
}

TEST(QueryStatementRunnerTest, ScanParamsNamesTheFirstStatementsParameters) {
    TParams params;
    // The colon inside the quoted literal is text and gives no parameter, while a name in double
    // quotes may hold a space. A appears twice because each use gets its own entry, and the scan
    // stops at the semicolon, so E is missing.
    QueryStatementRunner().ScanParams(
        "UPDATE t SET a = :A, b = ':Quoted' WHERE c = :\"Two words\" AND d = :A; DELETE FROM t WHERE e = :E", params);
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i)->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Two words", "A"}));
}

}  // namespace
}  // namespace varnok4_test
