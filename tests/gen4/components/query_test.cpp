// The query component: scripts opened and executed, preparing, events and
// error answers, transactions, master-detail and transfers on the result.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_exception.h"
#include "gen4/sql/query_statement.h"
#include "platform/stream.h"
#include "query_test_support.h"

namespace varnok4_test {
namespace {

using Query = QueryComponents;

// ---------------------------------------------------------------- running scripts

TEST_F(Query, OpenRunsEveryStatementAndShowsTheLastSelect) {
    TVARNOKQuery* query = NewQuery("INSERT INTO Items VALUES (4, 'four');\nSELECT * FROM Items ORDER BY ID");
    query->Open();
    EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"one", "two", "three", "four"}));
    TVARNOKQuery* select = NewQuery("SELECT * FROM Items ORDER BY ID");
    select->Open();
    // The counts of the statements add up: the INSERT contributes 1 and the last SELECT whatever a
    // lone SELECT over the same rows reports.
    EXPECT_EQ(query->RowsAffected(), 1 + select->RowsAffected());
    // Opened again, the whole script runs again from its first statement,
    // not from the handle its last statement left prepared.
    query->Close();
    query->SQL().SetText("UPDATE Items SET ID = ID + 10;\nSELECT ID FROM Items ORDER BY ID");
    query->Open();
    query->Close();
    query->Open();
    // Each Open adds 10, so ID 1 becomes 11 and then 21. Had the second Open rerun only the
    // SELECT, the column would start at 11.
    EXPECT_EQ(Column(*query, "ID"), (std::vector<std::string>{"21", "22", "23", "24"}));
}

TEST_F(Query, ExecSQLOpensOnlyOnALastSelect) {
    TVARNOKQuery* query = NewQuery("UPDATE Items SET Name = 'uno' WHERE ID = 1;\nUPDATE Items SET Name = 'dos' WHERE ID = 2");
    query->ExecSQL();
    EXPECT_FALSE(query->Active());
    // Each UPDATE changes one record, and RowsAffected gives the sum for the script instead of the
    // last statement's count.
    EXPECT_EQ(query->RowsAffected(), 2);
    EXPECT_EQ(ItemNames(), (std::vector<std::string>{"uno", "dos", "three"}));

    // The last statement is a SELECT, so ExecSQL leaves the query open on its rows. That is why
    // the ExecSQL after it is refused until the query is closed.
    query->SQL().SetText("DELETE FROM Items WHERE ID = 3; SELECT ID, Name FROM Items ORDER BY ID");
    query->ExecSQL();
    EXPECT_TRUE(query->Active());
    EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"uno", "dos"}));
    EXPECT_EQ(ErrorOf([&] { query->ExecSQL(); }), "Cannot perform this operation on an open dataset");
}

TEST_F(Query, RefusedScripts) {
    TVARNOKQuery* query = NewQuery();
    EXPECT_EQ(ErrorOf([&] { query->Open(); }), "No SQL statement available");
    EXPECT_EQ(ErrorOf([&] { query->ExecSQL(); }), "No SQL statement available");
    // Open needs a result from the last statement. The SELECT comes first here and the UPDATE
    // after it yields no cursor, so Open fails and the query stays closed.
    query->SQL().SetText("SELECT * FROM Items; UPDATE Items SET Name = 'x' WHERE ID = 9");
    EXPECT_EQ(ErrorOf([&] { query->Open(); }), "Error creating table handle");
    EXPECT_FALSE(query->Active());
    // Nothing holds the database once the query is closed and unprepared.
    query->SQL().SetText("SELECT * FROM Items");
    // Assigning the new text dropped what the failed Open had left prepared, and with it the
    // query's hold on the database.
    EXPECT_EQ(query->InUse(), 0);
    EXPECT_EQ(database->UseCount(), 0);
}

TEST_F(Query, ParamsDescribeTheFirstStatementAfterARun) {
    TVARNOKQuery* query = NewQuery(
        "UPDATE Items SET Name = :first WHERE ID = 1;\n"
        "UPDATE Items SET Name = :second WHERE ID = :id;\n"
        "DELETE FROM Items WHERE ID = :gone");
    // Outside a run, Params describes the first statement alone, so "second", "id" and "gone" are
    // not there yet and cannot be given values beforehand.
    ASSERT_EQ(query->Params().Count(), 1);
    EXPECT_EQ(query->Params().Items(0)->Name(), "first");
    query->Params().Items(0)->SetValue(Variant(std::string("uno")));
    std::vector<std::vector<std::string>> seen;
    // Called before each of the three statements, once Params has been refilled for it. The names
    // differ from call to call, so the handler looks them up with FindParam and skips those that
    // are null. The value for "first" was set before the run and carries over.
    query->OnGetParams = [&](TObject*) {
        std::vector<std::string> names;
        for (int i = 0; i < query->Params().Count(); ++i) names.push_back(query->Params().Items(i)->Name());
        seen.push_back(names);
        if (TVARNOKParam* p = query->Params().FindParam("second")) p->SetValue(Variant(std::string("dos")));
        if (TVARNOKParam* p = query->Params().FindParam("id")) p->SetValue(Variant(int32_t(2)));
        if (TVARNOKParam* p = query->Params().FindParam("gone")) p->SetValue(Variant(int32_t(3)));
    };
    query->ExecSQL();
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"first"}, {"second", "id"}, {"gone"}}));
    // The first two records were renamed and the third was deleted, so all three statements
    // received their values.
    EXPECT_EQ(ItemNames(), (std::vector<std::string>{"uno", "dos"}));
    ASSERT_EQ(query->Params().Count(), 1);
    EXPECT_EQ(query->Params().Items(0)->Name(), "first");
    // The statement text has a question mark where the parameter name stood, and after the run it
    // is the first statement's text again.
    EXPECT_EQ(query->StatementText().substr(0, 30), "UPDATE Items SET Name = ? WHER");
}

TEST_F(Query, LongTextParametersTravelAsMemoValues) {
    // The table is created by the script itself, so the INSERT can be prepared only once the
    // CREATE TABLE before it has run.
    TVARNOKQuery* query = NewQuery(
        "CREATE TABLE Notes (ID INTEGER, Body MEMO, Tail VARCHAR(10));\n"
        "INSERT INTO Notes VALUES (:id, :body, :tail);\n"
        "SELECT * FROM Notes");
    const std::string body(600, 'b');
    // The names belong to the INSERT, the one statement of the script with parameters. The lookups
    // are not checked for null, so the handler counts on being called for that statement alone.
    query->OnGetParams = [&](TObject*) {
        query->Params().ParamByName("id")->SetAsInteger(7);
        query->Params().ParamByName("body")->SetValue(Variant(body));
        query->Params().ParamByName("tail")->SetValue(Variant(std::string("end")));
    };
    query->Open();
    ASSERT_EQ(query->RecordCount(), 1);
    EXPECT_EQ(query->FieldByName("ID")->AsInteger(), 7);
    EXPECT_EQ(query->FieldByName("Body")->AsString(), body);
    EXPECT_EQ(query->FieldByName("Tail")->AsString(), "end");
}

TEST_F(Query, ReadingAFormKeepsTheStoredParameters) {
    TVARNOKQuery* query = NewQuery();
    // Between BeginLoading and EndLoading the query behaves as if read from a form. The stored
    // parameter arrives before the SQL text, and assigning the text must not rebuild the list and
    // lose its value.
    query->BeginLoading();
    TVARNOKParam* stored = query->Params().Add();
    stored->SetName("id");
    stored->SetAsInteger(2);
    query->SQL().SetText("SELECT ID, Name FROM Items WHERE ID = :id");
    query->EndLoading();
    ASSERT_EQ(query->Params().Count(), 1);
    // Comparing pointers shows the very same parameter object survived, not a new one with the
    // same name.
    EXPECT_EQ(query->Params().Items(0), stored);
    // The line break at the end comes from the string list, which ends each line of its text with
    // one.
    EXPECT_EQ(query->StatementText(), "SELECT ID, Name FROM Items WHERE ID = ?\r\n");
    query->Open();
    EXPECT_EQ(Column(*query, "Name"), (std::vector<std::string>{"two"}));
}

// ---------------------------------------------------------------- preparing and settings

TEST_F(Query, PreparedStatementFollowsMaxRowCountAndSQLChanges) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Items ORDER BY ID");
    query->SetPrepared(true);
    ASSERT_NE(query->StatementHandle(), nullptr);
    EXPECT_EQ(database->UseCount(), 1);
    // The limit has to reach the handle that is already prepared, as the next line checks on the
    // handle itself. Of the three records only the first two are then delivered.
    query->SetMaxRowCount(2);
    EXPECT_EQ(query->StatementHandle()->MaxRowCount, 2);
    query->Open();
    EXPECT_EQ(Column(*query, "ID"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(ErrorOf([&] { query->SetPrepared(false); }), "Cannot perform this operation on an open dataset");

    // The same text again changes nothing.
    TStringList same;
    // A separate list with equal text goes through the setter. The comparison is by content, so
    // the query is neither closed nor unprepared.
    same.SetText(query->SQL().Text());
    query->SetSQL(same);
    EXPECT_TRUE(query->Active());

    // Changed text makes the prepared handle stale. The query closes, frees the handle and gives
    // up its use of the database, which brings UseCount back to 0.
    query->SQL().SetText("SELECT Name FROM Items");
    EXPECT_FALSE(query->Active());
    EXPECT_FALSE(query->Prepared());
    EXPECT_EQ(query->StatementHandle(), nullptr);
    EXPECT_EQ(database->UseCount(), 0);

    // The database closing takes the prepared handle with it, exactly once.
    query->SetPrepared(true);
    database->Close();
    EXPECT_FALSE(query->Prepared());
    query->Open();
    // MaxRowCount is still 2 from above and is applied to the newly prepared handle as well, so
    // two of the three records come back.
    EXPECT_EQ(query->RecordCount(), 2);
}

TEST_F(Query, TooManyParametersAreRefusedBeforeAnythingRuns) {
    std::string list;
    // The loop includes the limit itself, so it makes one name too many, from p0 to p followed by
    // the limit. Only the first goes without a comma in front.
    for (int i = 0; i <= MaxStatementParams; ++i) list += (i > 0 ? ", :p" : ":p") + std::to_string(i);
    TVARNOKQuery* query = NewQuery("DELETE FROM Items WHERE ID IN (" + list + ")");
    // Assigning the text is not refused: the list takes every parameter, and the limit is enforced
    // only when the statement is to run.
    ASSERT_EQ(query->Params().Count(), MaxStatementParams + 1);
    EXPECT_TRUE(query->ParamDataStored(nullptr));
    // The values count up from 0 and so run into the IDs of Items. A DELETE that ran after all
    // would show in the record count checked at the end.
    for (int i = 0; i < query->Params().Count(); ++i) query->Params().Items(i)->SetValue(Variant(int32_t(i)));
    EXPECT_EQ(ErrorOf([&] { query->ExecSQL(); }), "Too many parameters in the SQL statement");
    EXPECT_EQ(ItemNames().size(), 3u);
}

TEST_F(Query, RequestLiveGivesALiveResultAndReadOnlyFilesAReadOnlyQuery) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Items");
    query->Open();
    EXPECT_FALSE(query->StatementHandle()->LiveResult);
    query->Close();
    // Still prepared from the first open: the next open asks for a live result.
    query->SetRequestLive(true);
    query->Open();
    EXPECT_TRUE(query->StatementHandle()->LiveResult);
    EXPECT_TRUE(query->CanModify());
    query->First();
    query->Edit();
    query->FieldByName("Name")->SetAsString("uno");
    query->Post();
    query->CloseDataSet();
    // The edit was made on the query's result, yet it shows in the table, because a live result
    // works on the table's own records.
    EXPECT_EQ(ItemNames()[0], "uno");

    // Only the read-only files remain: the live result comes back read-only.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("Items", 0) == 0) chmod(entry.path().c_str(), 0444);
    // ReadOnly is still false before the open. Opening turns it on when the files allow no
    // writing, and it cannot be switched off while the result is open.
    EXPECT_FALSE(query->ReadOnly());
    query->Open();
    EXPECT_TRUE(query->ReadOnly());
    EXPECT_FALSE(query->CanModify());
    EXPECT_EQ(ErrorOf([&] { query->SetReadOnly(false); }), "Cannot perform this operation on an open dataset");
}

TEST_F(Query, PlanHoldsTheLastStatementsPlan) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Items; UPDATE Items SET Name = 'x' WHERE ID = 1");
    query->ExecSQL();
    // The script ran without GeneratePlan, so the list stays empty.
    EXPECT_EQ(query->Plan().Count(), 0);
    query->SQL().SetText("UPDATE Items SET Name = 'x' WHERE ID = 1; SELECT * FROM Items");
    query->SetGeneratePlan(true);
    query->ExecSQL();
    EXPECT_NE(query->Plan().Text().find("Result Set Generation"), std::string::npos);
    // The plan of the UPDATE must not remain in front of the SELECT's: each statement replaces the
    // plan, it does not add to it.
    EXPECT_EQ(query->Plan().Text().find("UPDATE"), std::string::npos);
}

// ---------------------------------------------------------------- errors

TEST_F(Query, ErrorsPointIntoTheWholeScript) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Items;\n   SELECT Nosuch FROM Items");
    try {
        query->Open();
        FAIL() << "the second statement should fail";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.Line, 2);
        EXPECT_EQ(e.Column, 11);
    }
}

TEST_F(Query, QueryErrorAnswers) {
    // The first INSERT repeats the existing ID 1 and fails each time it is tried. The other two
    // succeed, which shows whether the script carries on after an answered error.
    TVARNOKQuery* query = NewQuery(
        "INSERT INTO Items VALUES (1, 'dup');\n"
        "INSERT INTO Items VALUES (:id, 'new');\n"
        "UPDATE Items SET Name = 'after' WHERE ID = 2");
    std::vector<std::string> log;
    query->BeforeExecute = [&](TObject*) { log.push_back("before"); };
    query->AfterExecute = [&](TObject*) { log.push_back("after"); };
    int errors = 0;
    // The first failure is retried once and fails again; that call leaves
    // Action alone, and must not inherit the retry (it would loop for ever).
    std::vector<TAbortAction> actionsSeen;
    query->OnQueryError = [&](TObject*, const std::exception&, TAbortAction& Action) {
        // The action is recorded as it arrives, before the handler changes it. Both calls must see
        // aaContinue, including the second, which follows a call that answered aaRetry.
        actionsSeen.push_back(Action);
        if (++errors == 1) Action = aaRetry;
    };
    query->OnGetParams = [&](TObject*) {
        query->Params().ParamByName("id")->SetValue(Variant(int32_t(7)));
    };
    query->ExecSQL();
    EXPECT_EQ(actionsSeen, (std::vector<TAbortAction>{aaContinue, aaContinue}));
    // Statement 1 twice (fails, retried, fails, continued), 2 and 3 once.
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after", "before", "after", "before", "after", "before",
                                             "after"}));
    // Sorted by ID, the new record with ID 7 comes last. Record 1 keeps its name because both
    // attempts at the duplicate failed.
    EXPECT_EQ(ItemNames(), (std::vector<std::string>{"one", "after", "three", "new"}));

    // Abort: silent, the rest is not run; AfterExecute still closes the statement.
    log.clear();
    query->SQL().SetText("INSERT INTO Items VALUES (1, 'dup'); UPDATE Items SET Name = 'never' WHERE ID = 3");
    query->OnQueryError = [&](TObject*, const std::exception&, TAbortAction& Action) { Action = aaAbort; };
    // EAbort is the exception for a silent stop, so the caller can end the script without an error
    // message being shown.
    EXPECT_THROW(query->ExecSQL(), EAbort);
    // One pair of events belongs to the failed INSERT. The UPDATE would have added another, so it
    // never began.
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(ItemNames()[2], "three");
    // The lowest bit of InUse() must be clear, so the hold taken for the run is released even when
    // an exception ends it.
    EXPECT_EQ(query->InUse() & 1, 0);
}

TEST_F(Query, FailureAfterStartTransactionRollsBack) {
    // Changing ID 2 to 1 collides with record 1 and fails. The transaction was begun by the
    // script, so the failing run also ends it, and the record inserted with ID 4 disappears again.
    TVARNOKQuery* query = NewQuery(
        "START TRANSACTION;\n"
        "INSERT INTO Items VALUES (4, 'four');\n"
        "UPDATE Items SET ID = 1 WHERE ID = 2");
    EXPECT_NE(ErrorOf([&] { query->ExecSQL(); }), "");
    EXPECT_FALSE(database->InTransaction());
    EXPECT_EQ(ItemNames(), (std::vector<std::string>{"one", "two", "three"}));
    // Committed in the same run: a later failure has no transaction to undo.
    query->SQL().SetText(
        "START TRANSACTION; INSERT INTO Items VALUES (4, 'four'); COMMIT;\n"
        "UPDATE Items SET ID = 1 WHERE ID = 2");
    EXPECT_NE(ErrorOf([&] { query->ExecSQL(); }), "");
    // The COMMIT had already stored ID 4 when the UPDATE failed, so the three original records and
    // the new one remain.
    EXPECT_EQ(ItemNames().size(), 4u);
}

// ---------------------------------------------------------------- events

TEST_F(Query, QueryProgressCanAbortRowGeneration) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Items WHERE Name <> 'x'");
    std::vector<uint16_t> percents;
    query->OnQueryProgress = [&](TObject* Sender, uint16_t Percent, bool& Abort) {
        EXPECT_EQ(Sender, query);
        percents.push_back(Percent);
        // Abort is an output of the handler. Set on the first call, it stops the generation there,
        // so only one percentage is recorded and fewer than the three matching rows arrive.
        Abort = true;
    };
    // Stopping this way raises no error: Open returns normally and the query is open on the rows
    // gathered so far.
    query->Open();
    EXPECT_EQ(percents.size(), 1u);
    EXPECT_LT(query->RecordCount(), 3);
}

TEST_F(Query, MaintenanceStatementsReachTheirEvents) {
    TVARNOKQuery* query = NewQuery();
    std::set<std::string> heard;
    auto progress = [&](const char* name) {
        // The inner handler outlives the call that made it, so it copies the name pointer. The set
        // belongs to the test and is captured by reference so that all handlers fill the same one.
        return [&heard, name](TObject*, uint16_t) { heard.insert(name); };
    };
    auto stepped = [&](const char* name) {
        return [&heard, name](TObject*, const std::string&, uint16_t) { heard.insert(name); };
    };
    auto log = [&](const char* name) { return [&heard, name](TObject*, const std::string&) { heard.insert(name); }; };
    query->OnAlterProgress = progress("alter");
    query->OnOptimizeProgress = progress("optimize");
    query->OnExportProgress = progress("export");
    query->OnImportProgress = progress("import");
    query->OnIndexProgress = progress("index");
    query->OnVerifyProgress = stepped("verify");
    query->OnRepairProgress = stepped("repair");
    query->OnUpgradeProgress = stepped("upgrade");
    query->OnVerifyLog = log("verify log");
    query->OnRepairLog = log("repair log");
    query->OnUpgradeLog = log("upgrade log");
    // The two flags are left as they arrive, so the operation goes on with its default answer and
    // the test only notes that the event came.
    query->OnDataLost = [&](TObject*, TDataLossCause, const std::string&, bool&, bool&) { heard.insert("lost"); };
    query->OnQueryProgress = [&](TObject*, uint16_t, bool&) { heard.insert("query"); };

    const std::string file = folder + "/items.txt";
    // Two sets are needed because some events depend on the work done: a missing required name
    // fails the case, and so does a heard name outside the allowed set.
    struct Case {
        std::string sql;
        std::set<std::string> required;  // at least these
        std::set<std::string> allowed;   // nothing outside these
    };
    // The cases build on each other and must keep their order. The export writes the rows that the
    // import brings back after EMPTY TABLE. The added Note column explains the third value of the
    // INSERT, and its second 'one' breaks the unique index on Name, which is what raises the data
    // loss event.
    const std::vector<Case> cases = {
        {"ALTER TABLE Items ADD Note VARCHAR(5)", {"alter"}, {"alter", "lost"}},
        {"OPTIMIZE TABLE Items", {"optimize"}, {"optimize"}},
        {"EXPORT TABLE Items TO \"" + file + "\"", {"export"}, {"export"}},
        {"EMPTY TABLE Items", {}, {}},
        {"IMPORT TABLE Items FROM \"" + file + "\"", {"import"}, {"import"}},
        {"VERIFY TABLE Items", {"verify"}, {"verify", "verify log"}},
        {"REPAIR TABLE Items", {"repair"}, {"repair", "repair log"}},
        // A table of the current version has nothing to upgrade.
        {"UPGRADE TABLE Items", {}, {"upgrade", "upgrade log"}},
        {"INSERT INTO Items VALUES (4, 'one', NULL)", {}, {"query"}},
        {"CREATE UNIQUE INDEX ByName ON Items (Name)", {"index", "lost"}, {"index", "lost"}},
        {"DELETE FROM Items WHERE ID > 3", {"query"}, {"query"}},
        {"DROP INDEX Items.ByName", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Cleared for each case, since an event heard from an earlier statement would otherwise
        // count as allowed or required here.
        heard.clear();
        query->SQL().SetText(c.sql);
        query->ExecSQL();
        for (const std::string& name : c.required) EXPECT_TRUE(heard.count(name)) << name;
        for (const std::string& name : heard) EXPECT_TRUE(c.allowed.count(name)) << name;
    }
}

// ---------------------------------------------------------------- master-detail

TEST_F(Query, DetailFollowsItsMaster) {
    TVARNOKQuery* master = NewQuery("SELECT ID FROM Items ORDER BY ID");
    auto* source = CreateOwned<TDataSource>(*form);
    source->SetDataSet(master);
    // The parameter has the name of a master field, and that match is the link: the detail takes
    // ID from the master's current record.
    TVARNOKQuery* detail = NewQuery("SELECT ID, Name FROM Items WHERE ID = :ID");
    detail->SetDataSource(source);
    master->Open();
    detail->Open();
    EXPECT_EQ(Column(*detail, "Name"), (std::vector<std::string>{"one"}));
    // Moving the master is enough. The detail runs again with ID = 2 without being closed or
    // opened by the test.
    master->Next();
    EXPECT_EQ(Column(*detail, "Name"), (std::vector<std::string>{"two"}));

    std::vector<TField*> masterFields, detailFields;
    // The link fields are paired by the parameter's name, so master and detail each give their
    // field ID.
    detail->GetDetailLinkFields(masterFields, detailFields);
    EXPECT_EQ(masterFields, (std::vector<TField*>{master->FieldByName("ID")}));
    EXPECT_EQ(detailFields, (std::vector<TField*>{detail->FieldByName("ID")}));

    // A bound parameter keeps its own value.
    detail->Params().ParamByName("ID")->SetValue(Variant(int32_t(3)));
    detail->Params().ParamByName("ID")->SetBound(true);
    // The master now stands on ID 1. An unbound parameter would follow it and show "one", but the
    // bound one keeps 3.
    master->First();
    EXPECT_EQ(Column(*detail, "Name"), (std::vector<std::string>{"three"}));

    auto* back = CreateOwned<TDataSource>(*form);
    back->SetDataSet(detail);
    // The source shows the detail itself, so accepting it would make the query its own master.
    EXPECT_EQ(ErrorOf([&] { detail->SetDataSource(back); }), "Circular data links are not allowed");
}

// ---------------------------------------------------------------- transfers

TEST_F(Query, TransfersWorkOnTheOpenResultOnly) {
    TVARNOKQuery* query = NewQuery("SELECT * FROM Items WHERE ID < 3");
    const std::string file = folder + "/result.txt";
    TMemoryStream stream;
    // Each lambda is one transfer tried on the closed query. All four must be refused with the
    // same message.
    for (const auto& refused : std::vector<std::function<void()>>{
             [&] { query->ExportTable(file, ',', true, nullptr, "", "", '.'); },
             [&] { query->ImportTable(file, ',', true, nullptr, "", "", '.'); },
             [&] { query->SaveToStream(stream); }, [&] { query->LoadFromStream(stream); }})
        EXPECT_EQ(ErrorOf(refused), "Cannot perform this operation on a closed dataset");

    query->Open();
    // With the query open, the export works on its result, the two records with an ID below 3, not
    // on the whole of Items.
    query->ExportTable(file, ',', false, nullptr, "", "", '.');
    EXPECT_GT(std::filesystem::file_size(file), 0u);
    query->SaveToStream(stream);
    EXPECT_GT(stream.Size(), 0);
    // The canned result takes rows of its own; the table is untouched.
    query->LoadFromStream(stream);
    // The result held two rows and the stream brings the same two again, which makes four. They go
    // into the result's own table, so Items still has three records.
    EXPECT_EQ(query->RecordCount(), 4);
    EXPECT_EQ(ItemNames().size(), 3u);
}

// The result table of a set operation or an average keeps helper columns of
// its own (INTERSECT's row mark, AVG's counts); a query shows only the columns
// its select list names.
TEST_F(Query, SetOperationsAndAveragesShowOnlyTheirSelectedColumns) {
    // The cases cover a helper column on one side, on both sides and in a chain of two operations.
    // In the last one the second select names no alias, and the column is still called A, after
    // the first select.
    const struct {
        const char* Sql;
        std::vector<std::string> Names;
    } cases[] = {
        {"SELECT ID FROM Items INTERSECT SELECT ID FROM Items WHERE ID > 1", {"ID"}},
        {"SELECT ID, Name FROM Items INTERSECT ALL SELECT ID, Name FROM Items", {"ID", "Name"}},
        {"SELECT Name FROM Items EXCEPT SELECT Name FROM Items WHERE ID = 2 INTERSECT SELECT Name FROM Items",
         {"Name"}},
        {"SELECT AVG(ID) AS A FROM Items INTERSECT SELECT AVG(ID) FROM Items", {"A"}},
    };
    for (const auto& c : cases) {
        // Names the failing statement in the output, since all cases share the same checks.
        SCOPED_TRACE(c.Sql);
        TVARNOKQuery* query = NewQuery(c.Sql);
        query->Open();
        std::vector<std::string> names;
        for (int i = 0; i < query->Fields().Count(); ++i) names.push_back(query->Fields()[i]->FieldName());
        // Comparing whole lists checks number, order and names together, so an extra helper column
        // at any position fails the case.
        EXPECT_EQ(names, c.Names);
        query->Close();
    }
}

}  // namespace
}  // namespace varnok4_test
