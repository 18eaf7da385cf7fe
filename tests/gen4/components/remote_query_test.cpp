// The query component over a remote session: a session component of type
// stRemote logs in to a server in the same process, a database component
// names the configured database Stock, and query components run SQL there
// through the server as they would locally. Stock holds Parts (Id, Name;
// "Part01" .. "Part20").
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/database_component.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/query.h"
#include "gen4/components/session_component.h"
#include "gen4/components/table.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/main_requests_test_support.h"
#include "remote_components_support.h"
#include "table_test_support.h"
#include "gen4/server/main_thread.h"
#include "gen4/server/remote_session.h"
#include "gen4/sql/query_statement.h"
#include "platform/dataset.h"
#include "platform/fields.h"

namespace varnok4 {
namespace {

using namespace platform;

using varnok4_test::CutConnectionsTo;

// Googletest builds a new fixture object for each test, and the row counts below rely on Parts
// starting with its twenty rows. The session and the database made here serve as the defaults of
// the helpers; a test that needs other rights adds a second pair under names of its own.
class RemoteQuery : public varnok4_test::RemoteComponents {
protected:
    void SetUp() override {
        // The base set-up has to come first: it registers the remote client factory and creates
        // the engine component, and NewRemoteSession asks the running server for its port. Nothing
        // is opened here; opening or executing a query brings up the session and the database when
        // they are needed.
        RemoteComponents::SetUp();
        Remote = NewRemoteSession("Remote");
        Database = NewDatabase(*Remote, "StockDb");
    }

    // Builds a closed query owned by Form, so one that a test does not free goes away in TearDown.
    // A null session or database means the fixture's own. The query is tied to them by name, not
    // by pointer, which is why each session and database in a test needs a distinct name.
    TVARNOKQuery* NewQuery(const std::string& sql, const TVARNOKSession* session = nullptr,
                           const TVARNOKDatabase* database = nullptr) {
        auto* query = CreateOwned<TVARNOKQuery>(*Form);
        query->SetSessionName((session ? session : Remote)->SessionName());
        query->SetDatabaseName((database ? database : Database)->DatabaseName());
        query->SQL().SetText(sql);
        return query;
    }
    // The values of one field over the rows of an open dataset, first to last.
    static std::vector<std::string> Column(TDataSet& dataSet, const std::string& field) {
        std::vector<std::string> values;
        // Starts by moving to the first row, so the caller's position does not matter, and leaves
        // the dataset at its end. A caller that wants a particular row afterwards has to move
        // there again.
        for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) values.push_back(dataSet.FieldByName(field)->AsString());
        return values;
    }
    // The expected names for Ids from `from` to `to`, both ends included. One-digit numbers get a
    // leading zero to match the stored names: Parts(9, 11) gives Part09, Part10, Part11.
    static std::vector<std::string> Parts(int from, int to) {
        std::vector<std::string> names;
        for (int i = from; i <= to; ++i) names.push_back((i < 10 ? "Part0" : "Part") + std::to_string(i));
        return names;
    }
    // Counts rows of Parts through a separate query, so the query under test keeps its text,
    // cursor and RowsAffected. The condition is appended directly to the table name, so it must
    // begin with a space, as in " WHERE Id > 100".
    int Count(const std::string& where = "") {
        TVARNOKQuery* query = NewQuery("SELECT COUNT(*) AS N FROM Parts" + where);
        query->Open();
        const int count = query->FieldByName("N")->AsInteger();
        FreeComponent(query);
        return count;
    }

    TVARNOKSession* Remote = nullptr;
    TVARNOKDatabase* Database = nullptr;
};

// The same rows must come back whether the result is live or canned, and whether the columns are
// named, starred or computed. The last case asks for a live result with a computed column and must
// still get one.
TEST_F(RemoteQuery, SelectsLiveAndCannedWithAndWithoutStar) {
    struct Case {
        const char* Sql;
        bool Live;
    };
    for (const Case& c : {Case{"SELECT * FROM Parts", true}, Case{"SELECT Name, Id FROM Parts", true},
                          Case{"SELECT * FROM Parts", false}, Case{"SELECT Name, Id * 2 AS Twice FROM Parts", false},
                          Case{"SELECT Name, Id * 2 AS Twice FROM Parts", true}}) {
        SCOPED_TRACE(std::string(c.Sql) + (c.Live ? " live" : " canned"));
        TVARNOKQuery* query = NewQuery(c.Sql);
        query->SetRequestLive(c.Live);
        query->Open();
        TQueryStatement* statement = query->StatementHandle();
        ASSERT_NE(statement, nullptr);
        EXPECT_EQ(statement->LiveResult, c.Live);
        // A live result is a cursor on the table itself and so reports the database Stock, while a
        // canned one is a table of its own, kept under a different database name.
        EXPECT_EQ(statement->ResultDatabaseName, c.Live ? std::string("Stock") : std::string("Remote_Query"));
        TDataCursor* cursor = query->Cursor();
        ASSERT_NE(cursor, nullptr);
        EXPECT_TRUE(cursor->Remote.StatementResult);
        EXPECT_EQ(query->RecordCount(), 20);
        EXPECT_EQ(Column(*query, "Name"), Parts(1, 20));
        // Only the cases with the computed column have this field. Column has left the dataset at
        // its end, so Last goes back to a row: Id 20 gives 20 * 2 = 40.
        if (query->FindField("Twice") != nullptr) {
            query->Last();
            EXPECT_EQ(query->FieldByName("Twice")->AsInteger(), 40);
        }
        FreeComponent(query);
    }
}

// One query component is reused with new text for each statement. The counts follow from each
// other: 20 rows plus one insert make 21, Ids 1 to 5 are renamed, and Ids 19, 20 and 21 are
// deleted, which leaves 18.
TEST_F(RemoteQuery, ChangesRowsAndTablesWithTheCountsOfALocalRun) {
    TVARNOKQuery* query = NewQuery("INSERT INTO Parts (Id, Name) VALUES (21, 'Part21')");
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 1);
    query->SQL().SetText("UPDATE Parts SET Name = 'Low' WHERE Id <= 5");
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 5);
    query->SQL().SetText("DELETE FROM Parts WHERE Id > 18");
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 3);
    EXPECT_EQ(Count(), 18);
    EXPECT_EQ(Count(" WHERE Name = 'Low'"), 5);

    query->SQL().SetText("CREATE TABLE Extra (Code INTEGER, PRIMARY KEY (Code))");
    query->ExecSQL();
    query->SQL().SetText("INSERT INTO Extra (Code) VALUES (7)");
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 1);
    query->SQL().SetText("DROP TABLE Extra");
    query->ExecSQL();
    // Dropping the table must not take the folder of the database with it. The select that follows
    // then has to fail, since Extra no longer exists.
    EXPECT_TRUE(std::filesystem::exists(Folder.Os("stock")));
    query->SQL().SetText("SELECT * FROM Extra");
    EXPECT_THROW(query->Open(), EVARNOKEngineError);
}

// Ids 16 to 20 make up the five rows. The edit is checked with Count, which asks the server again,
// so a change that reached only the client's cursor would not pass.
TEST_F(RemoteQuery, ALiveResultIsEditedThroughTheServer) {
    TVARNOKQuery* query = NewQuery("SELECT Id, Name FROM Parts WHERE Id > 15");
    query->SetRequestLive(true);
    query->Open();
    ASSERT_TRUE(query->CanModify());
    EXPECT_EQ(query->RecordCount(), 5);
    query->First();
    query->Edit();
    query->FieldByName("Name")->SetAsString("Changed");
    query->Post();
    EXPECT_EQ(Count(" WHERE Name = 'Changed'"), 1);
}

TEST_F(RemoteQuery, ParametersOfEveryTypeIncludingNullsAndABlobArriveWhole) {
    TVARNOKQuery* create = NewQuery(
        "CREATE TABLE Kinds (K INTEGER, S SMALLINT, W WORD, L LARGEINT, F FLOAT, M MONEY, B DECIMAL(10,2), "
        "Flag BOOLEAN, D DATE, T TIME, TS TIMESTAMP, Words VARCHAR(20), Note MEMO, Data BLOB, PRIMARY KEY (K))");
    create->ExecSQL();
    TVARNOKQuery* insert = NewQuery(
        "INSERT INTO Kinds VALUES (:k, :s, :w, :l, :f, :m, :b, :flag, :d, :t, :ts, :words, :note, :data)");
    // The length is given because the text begins with a zero byte, where a plain C string would
    // end. The 13 bytes include the literal's closing zero, and with the 70000 letters the value
    // is 70013 bytes long.
    const std::string blob = std::string("\0\1\2 binary \xff", 13) + std::string(70000, 'x');
    // Sets all parameters to values first, even for the row of nulls, so that each one has taken
    // on its data type before it is cleared. The key stays set in both rows because it is the
    // primary key.
    auto fill = [&](int32_t key, bool nulls) {
        TVARNOKParams& p = insert->Params();
        p.ParamByName("k")->SetAsInteger(key);
        p.ParamByName("s")->SetAsSmallInt(-12);
        p.ParamByName("w")->SetAsWord(65000);
        p.ParamByName("l")->SetAsLargeInt(int64_t(1) << 40);
        p.ParamByName("f")->SetAsFloat(2.5);
        // Currency and BCD values are passed as integers counting ten-thousandths: 123450 is read
        // back below as 12.345, and 98765 as 9.8765.
        p.ParamByName("m")->SetAsCurrency(123450);
        p.ParamByName("b")->SetAsBCD(98765);
        p.ParamByName("flag")->SetAsBoolean(true);
        p.ParamByName("d")->SetAsDate(45000);
        p.ParamByName("t")->SetAsTime(0.5);
        p.ParamByName("ts")->SetAsDateTime(45000.25);
        p.ParamByName("words")->SetValue(Variant(std::string("words")));
        p.ParamByName("note")->SetAsMemo(std::string(3000, 'm'));
        p.ParamByName("data")->SetAsBlob(blob);
        if (!nulls) return;
        for (const char* name : {"s", "w", "l", "f", "m", "b", "flag", "d", "t", "ts", "words", "note", "data"}) {
            TVARNOKParam* param = p.ParamByName(name);
            // The type is taken before Clear and set again after it, so the null is sent with the
            // type of its column whatever Clear does to the type.
            const TFieldType type = param->DataType();
            param->Clear();
            param->SetDataType(type);
        }
    };
    fill(1, false);
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 1);
    fill(2, true);
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 1);

    TVARNOKQuery* read = NewQuery("SELECT * FROM Kinds ORDER BY K");
    read->Open();
    ASSERT_EQ(read->RecordCount(), 2);
    read->First();
    EXPECT_EQ(read->FieldByName("S")->AsInteger(), -12);
    EXPECT_EQ(read->FieldByName("W")->AsInteger(), 65000);
    EXPECT_EQ(read->FieldByName("L")->AsLargeInt(), int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(read->FieldByName("F")->AsFloat(), 2.5);
    EXPECT_DOUBLE_EQ(read->FieldByName("M")->AsFloat(), 12.345);
    EXPECT_DOUBLE_EQ(read->FieldByName("B")->AsFloat(), 9.8765);
    EXPECT_TRUE(read->FieldByName("Flag")->AsBoolean());
    EXPECT_DOUBLE_EQ(read->FieldByName("D")->AsFloat(), 45000);
    EXPECT_DOUBLE_EQ(read->FieldByName("T")->AsFloat(), 0.5);
    EXPECT_DOUBLE_EQ(read->FieldByName("TS")->AsFloat(), 45000.25);
    EXPECT_EQ(read->FieldByName("Words")->AsString(), "words");
    EXPECT_EQ(read->FieldByName("Note")->AsString(), std::string(3000, 'm'));
    EXPECT_EQ(read->FieldByName("Data")->AsString(), blob);
    read->Next();
    EXPECT_EQ(read->FieldByName("K")->AsInteger(), 2);
    for (const char* name : {"S", "W", "L", "F", "M", "B", "Flag", "D", "T", "TS", "Words", "Note", "Data"})
        EXPECT_TRUE(read->FieldByName(name)->IsNull()) << name;
}

// Because the query is prepared explicitly, Close keeps the statement and its cursor. The second
// run must therefore fill the same cursor object with seven rows instead of three, for canned and
// live results alike.
TEST_F(RemoteQuery, ReExecutionWithNewParametersReusesTheResultCursor) {
    for (const bool live : {false, true}) {
        TVARNOKQuery* query = NewQuery("SELECT Name FROM Parts WHERE Id <= :last");
        query->SetRequestLive(live);
        query->SetPrepared(true);
        query->Params().ParamByName("last")->SetAsInteger(3);
        query->Open();
        TDataCursor* first = query->Cursor();
        EXPECT_EQ(Column(*query, "Name"), Parts(1, 3)) << live;
        query->Close();
        query->Params().ParamByName("last")->SetAsInteger(7);
        query->Open();
        EXPECT_EQ(query->Cursor(), first) << live;
        EXPECT_EQ(query->RecordCount(), 7) << live;
        EXPECT_EQ(Column(*query, "Name"), Parts(1, 7)) << live;
        FreeComponent(query);
    }
}

// Works on a statement directly, without a query component, so the database has to be opened by
// hand to have a data directory.
TEST_F(RemoteQuery, AHandlePreparedAgainDropsItsLastResultWhateverTheOutcome) {
    Database->Open();
    auto statement = std::make_unique<TQueryStatement>(*Database->DataDirectory());
    statement->PrepareStatement("SELECT Name FROM Parts");
    ASSERT_NE(statement->GetResultCursor(), nullptr);
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { statement->PrepareStatement("SELECT Name FROM Missing"); }),
              VARNOK_OSENOENT);
    // The failed preparation must still have discarded the cursor of the first text; otherwise the
    // handle would offer rows that belong to a statement it no longer holds.
    EXPECT_EQ(statement->GetResultCursor(), nullptr);
    statement->PrepareStatement("SELECT Name FROM Parts WHERE Id = 2");
    TDataCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    // The cursor handed out stays the statement's own, so it is not freed here. One row shows that
    // it belongs to the new text and not to the first one, which selects twenty.
    ASSERT_EQ(result, statement->GetResultCursor());
    EXPECT_EQ(result->GetRecordCount(), 1);
}

TEST_F(RemoteQuery, PlanComesWhenItIsWanted) {
    TVARNOKQuery* query = NewQuery("SELECT Name FROM Parts WHERE Id = 4");
    query->Open();
    EXPECT_EQ(query->Plan().Count(), 0);
    query->Close();
    // The plan is asked for while the query is closed, and the next Open produces it.
    query->SetGeneratePlan(true);
    query->Open();
    ASSERT_GT(query->Plan().Count(), 0);
    EXPECT_NE(query->Plan().Text().find("Result set will be canned"), std::string::npos);
}

TEST_F(RemoteQuery, TransactionsAreMirroredOnTheClientDatabase) {
    // The database stays open between the statements: its end would roll back.
    Database->Open();
    TDataDirectory* directory = Database->DataDirectory();
    TVARNOKQuery* query = NewQuery("START TRANSACTION WITH Parts");
    query->ExecSQL();
    EXPECT_TRUE(Database->InTransaction());
    // Naming tables after WITH makes the transaction a restricted one, and the client's directory
    // has to know that too. The plain starts in the loop below expect the opposite.
    EXPECT_TRUE(directory->GetRestrictedTransaction());
    query->SQL().SetText("DELETE FROM Parts WHERE Id > 10");
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 10);
    // A second start is the server's error; the query rolls back the
    // transaction it started, on both sides.
    query->SQL().SetText("START TRANSACTION");
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { query->ExecSQL(); }), VARNOK_SQLEXEC);
    EXPECT_FALSE(Database->InTransaction());
    // All twenty rows are back, so the rollback also undid the delete of ten rows on the server.
    EXPECT_EQ(Count(), 20);

    for (const char* end : {"ROLLBACK", "COMMIT"}) {
        query->SQL().SetText("START TRANSACTION");
        query->ExecSQL();
        EXPECT_TRUE(Database->InTransaction()) << end;
        EXPECT_FALSE(directory->GetRestrictedTransaction()) << end;
        query->SQL().SetText("DELETE FROM Parts WHERE Id > 10");
        query->ExecSQL();
        query->SQL().SetText(end);
        query->ExecSQL();
        EXPECT_FALSE(Database->InTransaction()) << end;
    }
    // The rollback round restored the twenty rows and the commit round then deleted ten for good.
    // With the two the other way round, the final count could not show that the rollback had
    // worked.
    EXPECT_EQ(Count(), 10);
}

TEST_F(RemoteQuery, QueryProgressCanAbortRowGenerationOnTheServer) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Parts WHERE Name <> 'x'");
    std::vector<uint16_t> percents;
    query->OnQueryProgress = [&](TObject* sender, uint16_t percent, bool& abort) {
        EXPECT_EQ(sender, query);
        percents.push_back(percent);
        // Aborting at the first report has to stop the run at once: there is no second report, and
        // the result stays open with fewer than the twenty rows.
        abort = true;
    };
    query->Open();
    EXPECT_EQ(percents.size(), 1u);
    EXPECT_LT(query->RecordCount(), 20);
}

TEST_F(RemoteQuery, AnExecutionWhoseReplyIsLostIsNotSentAgain) {
    TVARNOKQuery* query = NewQuery("INSERT INTO Parts (Id, Name) SELECT Id + 100, Name FROM Parts");
    int calls = 0;
    query->OnQueryProgress = [&](TObject*, uint16_t, bool&) {
        // Cuts the connection on the first report, while the client is still waiting for the reply
        // to its execution. A repeated execution would report progress again and raise `calls`
        // above one.
        if (calls++ == 0) CutConnectionsTo(Server->MainPort());
    };
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { query->ExecSQL(); }), VARNOK_REMOTECOMMLOST);
    EXPECT_EQ(calls, 1);
    // The server ran the statement once, to its end; the session carries on.
    EXPECT_EQ(Count(), 40);
    // What may run twice is sent again: a preparation after a cut.
    CutConnectionsTo(Server->MainPort());
    EXPECT_EQ(Count(" WHERE Id > 100"), 20);
}

// The faulty condition stands on the third line of the text, so the line number shows that the
// server's position in the text survives the trip. COMMIT fails at execution instead, as no
// transaction is open.
TEST_F(RemoteQuery, ParseAndExecutionErrorsCarryTheirCodesAndPlace) {
    TVARNOKQuery* query = NewQuery("SELECT *\nFROM Parts\nWHERE Id = = 3");
    try {
        query->Open();
        FAIL() << "no parse error";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_SQLPARSE);
        EXPECT_EQ(e.Line, 3);
        EXPECT_GT(e.Column, 1);
    }
    query->SQL().SetText("COMMIT");
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { query->ExecSQL(); }), VARNOK_SQLEXEC);
    query->SQL().SetText("SELECT * FROM Missing");
    EXPECT_NE(varnok4_test::EngineErrorOf([&] { query->Open(); }), 0);
    // The session goes on after the errors.
    EXPECT_EQ(Count(), 20);
}

TEST_F(RemoteQuery, FreeingAStatementWhoseServerIsGoneCompletes) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Parts");
    query->Open();
    ASSERT_EQ(query->RecordCount(), 20);
    Server.reset();
    // Freeing an open query would normally tell the server to release the statement. With the
    // server gone that must neither throw nor hang.
    EXPECT_NO_THROW(FreeComponent(query));
}

TEST_F(RemoteQuery, SavingAResultNeedsTheCreateRight) {
    TVARNOKQuery* query = NewQuery("SELECT Name FROM Parts WHERE Id <= 4");
    query->Open();
    query->StatementHandle()->SaveResultToTable("", "Saved", 0);
    TVARNOKQuery* saved = NewQuery("SELECT COUNT(*) AS N FROM Saved");
    saved->Open();
    EXPECT_EQ(saved->FieldByName("N")->AsInteger(), 4);
    // A result is saved under a bare name only.
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { query->StatementHandle()->SaveResultToTable("", "..\\Out", 0); }),
              VARNOK_OSEACCES);

    // Rights are a set of bits, one for each right, so this leaves Ann with reading alone. The new
    // session logs in after the change, and its select still works while saving and inserting are
    // refused.
    GrantAnn(TDatabaseRights(1) << drRead);
    TVARNOKSession* reader = NewRemoteSession("Reader");
    TVARNOKDatabase* readerDb = NewDatabase(*reader, "ReaderDb");
    TVARNOKQuery* select = NewQuery("SELECT Name FROM Parts WHERE Id <= 4", reader, readerDb);
    select->Open();
    EXPECT_EQ(select->RecordCount(), 4);
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { select->StatementHandle()->SaveResultToTable("", "Saved2", 0); }),
              VARNOK_REMOTENOTAUTH);
    TVARNOKQuery* insert = NewQuery("INSERT INTO Parts (Id, Name) VALUES (99, 'No')", reader, readerDb);
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { insert->ExecSQL(); }), VARNOK_REMOTENOTAUTH);
    EXPECT_EQ(Count(), 20);

    // Creating is not replacing: that needs the drop right as well.
    GrantAnn(TDatabaseRights(1) << drRead | TDatabaseRights(1) << drCreate);
    TVARNOKSession* creator = NewRemoteSession("Creator");
    TVARNOKDatabase* creatorDb = NewDatabase(*creator, "CreatorDb");
    TVARNOKQuery* mine = NewQuery("SELECT Name FROM Parts WHERE Id <= 2", creator, creatorDb);
    mine->Open();
    mine->StatementHandle()->SaveResultToTable("", "Fresh", 0);
    // Saved exists from the first part of the test, so saving under that name would replace it.
    // Fresh was a new name, and the right to create was enough for it.
    EXPECT_EQ(varnok4_test::EngineErrorOf([&] { mine->StatementHandle()->SaveResultToTable("", "Saved", 0); }),
              VARNOK_REMOTENOTAUTH);
}

// A name before the table's own is looked up as a database, so a path there is just an unknown
// database, even one that leads back to the stock folder. Target and file names fail with an
// access error instead. The statements must leave Parts whole and no exported file behind.
TEST_F(RemoteQuery, NamesAClientSendsStayInsideItsDatabase) {
    const std::string data = Installed.Engine.TableDataExtension();
    struct Case {
        std::string Sql;
        int Code;
    };
    const Case cases[] = {
        {"SELECT * FROM \"..\\stock\\Parts\"", VARNOK_REMOTENODB},
        {"SELECT * FROM \"Elsewhere\\Parts\"", VARNOK_REMOTENODB},
        {"SELECT * INTO \"Nowhere\\Copy\" FROM Parts", VARNOK_REMOTENODB},
        {"RENAME TABLE Parts TO \"..\\Parts\"", VARNOK_OSEACCES},
        {"EXPORT TABLE Parts TO \"..\\parts.txt\"", VARNOK_OSEACCES},
        {"EXPORT TABLE Parts TO \"Parts" + data + "\"", VARNOK_OSEACCES},
        {"IMPORT TABLE Parts FROM \"/etc/passwd\"", VARNOK_OSEACCES},
    };
    for (const Case& c : cases) {
        TVARNOKQuery* query = NewQuery(c.Sql);
        EXPECT_EQ(varnok4_test::EngineErrorOf([&] { query->ExecSQL(); }), c.Code) << c.Sql;
        FreeComponent(query);
    }
    EXPECT_EQ(Count(), 20);
    EXPECT_FALSE(std::filesystem::exists(Folder.Os("parts.txt")));
}

}  // namespace
}  // namespace varnok4
