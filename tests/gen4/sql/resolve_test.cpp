// Source tables and name resolution: opening tables by folder, "Memory" and on
// a server session, binding columns, table sets, the column readers, the
// live field map, the refresh plan and the LASTAUTOINC tables.
#include <filesystem>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_expression_link.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/text_utils.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Id integer, Name string 10, Notes memo.
std::vector<TFieldDescriptor> ItemFields() {
    return {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10),
            MakeField(3, "Notes", dtBlob, 0, dstMemo)};
}

// One row to append. Id has no NULL form here, and an empty memo cannot be told from a NULL one.
struct Item {
    int32_t Id;
    const char* Name;  // nullptr: NULL
    std::string Notes; // empty: NULL
};

// Appends the items through one shared record buffer. Each pass runs in a fixed order: the buffer
// is initialised, the fields are put, the memo is opened and written, the record is appended, and
// only then are the memo values freed.
void AppendItems(TDataCursor& cursor, const std::vector<Item>& items) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    for (const Item& item : items) {
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(1, record.data(), &item.Id);
        cursor.PutField(2, record.data(), item.Name);
        // A row without notes never opens field 3, so the field stays as InitRecordBuffer left it
        // and reads back as NULL.
        if (!item.Notes.empty()) {
            int32_t size = 0;
            cursor.OpenBlob(3, record.data(), bomReadWrite, false, false, size);
            cursor.PutBlob(3, record.data(), false, int32_t(item.Notes.size()),
                           reinterpret_cast<const uint8_t*>(item.Notes.data()), 0);
        }
        cursor.AppendRecord(record.data());
        // Must follow the append: the memo's value waits in the cursor until its record is stored.
        // Freeing it here also keeps one row's memo from lingering while the next row is built.
        cursor.FreeAllBlobs(true);
    }
}

class ResolveTest : public ::testing::Test {
protected:
    // Tests rely on these exact rows: row 1 has every value, row 2 has neither Name nor Notes, and
    // row 3 lacks only Notes. The cursor is local, so it is gone before a test opens the table
    // itself.
    void SetUp() override {
        Program.MakeTable("Items", CursorTableDefinition(ItemFields()));
        auto cursor = Program.Open("Items");
        AppendItems(*cursor, {{1, "bolt", "first note"}, {2, nullptr, ""}, {3, "nut", ""}});
        // Parts shares the column name Id with Items and alone has Weight, which gives the binding
        // tests one ambiguous and one unambiguous name. It stays empty, and the plan test counts
        // on its 0 rows.
        Program.MakeTable("Parts", CursorTableDefinition({MakeField(1, "Id", dtInteger),
                                                          MakeField(2, "Weight", dtFloat)}));
    }

    // Parses `text` on a new statement and opens its FROM tables.
    std::unique_ptr<TQueryStatement> Open(const std::string& text) {
        auto statement = Program.Parse(text);
        // Only the tables are opened and nothing is prepared. Result columns therefore lack
        // positions, types and sizes, and the tests that need them fill them in by hand.
        statement->RootQuery->OpenSourceTables();
        return statement;
    }

    // Verifies `tree` with `routine` as the query's column resolver.
    static void Verify(TDataQuery& query, TExpToken* tree, ColumnResolverRoutine routine) {
        // The resolver has to be in place before the verifier walks the tree, because the verifier
        // asks it to bind the column nodes. It stays set on the query after this call.
        query.SetColumnResolver(routine);
        query.Verifier().Verify(tree, false, true);
    }

    // Holds the session and the folder of the tables. As a fixture member it outlives the
    // statements and cursors that are local to a test body.
    SqlProgram Program;
};

// ---- Opening --------------------------------------------------------------------

TEST_F(ResolveTest, AFolderPartOpensThatFolderAndTheAliasNamesTheTable) {
    std::filesystem::create_directory(Program.Folder.OsPath("data"));
    {
        // The inner block ends before the databases are counted below, so this handle is out of
        // scope when the baseline is taken.
        auto data = OpenDirectory(*Program.Program.Session, Program.Folder.Path("data\\"));
        data->CloseTable(data->CreateTable("Orders", CursorTableDefinition(EvenOddFields()).Files, false), false,
                         false, false, false);
    }
    TDataSession& session = *Program.Program.Session;
    // Baseline for the last check: the statement may open a database for the folder, but after its
    // reset the count must be back at this number.
    const size_t databases = session.Databases().size();
    // Written with a forward slash and the extension. The checks below show the name split into
    // the folder as database and "Orders" as table, with ".dat" dropped.
    std::string written = Program.Folder.OsPath("data/Orders.dat");
    auto statement = Open("SELECT * FROM \"" + written + "\" o");
    TSourceTable& table = *statement->RootQuery->SourceTables[0];
    EXPECT_EQ(table.TableName, "Orders");
    EXPECT_EQ(table.DatabaseName, Program.Folder.Path("data"));
    EXPECT_EQ(table.CorrelationName, "o");
    ASSERT_NE(table.Cursor, nullptr);
    EXPECT_TRUE(table.Cursor->Active);
    // The statement did not ask for a live result, so its source opens read only. The Memory test
    // below sets RequestLive and gets a writable cursor.
    EXPECT_TRUE(table.Cursor->ReadOnly);
    EXPECT_TRUE(table.Cursor->QuerySource);
    EXPECT_EQ(table.Level, 1);
    // Field names are found without regard to case and numbers start at 1, which leaves 0 free to
    // mean that there is no such field.
    EXPECT_EQ(table.FindField("evenorodd"), 1);
    EXPECT_EQ(table.FindField("Missing"), 0);
    int32_t number = 0;
    std::string name;
    table.GetFirstField(number, name);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(name, "EvenOrOdd");
    table.AllocRecordBuffer();
    ASSERT_NE(table.RecordBuffer(), nullptr);
    EXPECT_EQ(table.RecordBufferSize, table.Cursor->GetRecordSize());
    // The statement's database is released with its tables.
    statement.reset();
    EXPECT_EQ(session.Databases().size(), databases);
}

TEST_F(ResolveTest, MemoryNamesTheInMemoryDatabaseAndLiveOpensWritable) {
    TDataSession& session = *Program.Program.Session;
    // Opened by the test before the statement, so the check on table.Database can prove that the
    // query uses this same database object and does not make a second one.
    TDataDirectory* memory = session.OpenDatabase(MemoryDatabaseName, "", false, true, false);
    memory->CloseTable(memory->CreateTable("Temp1", CursorTableDefinition(EvenOddFields()).Files, false), false,
                       false, false, false);
    auto statement = Program.Parse("SELECT * FROM Memory\\Temp1");
    TDataQuery& query = *statement->RootQuery;
    // Has to be set before the tables open, because it decides whether the cursor is writable.
    // That is why this test parses the text itself: the Open helper would have opened the tables
    // already.
    query.RequestLive = true;
    query.OpenSourceTables();
    TSourceTable& table = *query.SourceTables[0];
    EXPECT_EQ(table.DatabaseName, "Memory");
    EXPECT_EQ(table.Database, memory);
    EXPECT_FALSE(table.Cursor->ReadOnly);
    // The statement goes first because its source table still refers to the database that the next
    // line closes.
    statement.reset();
    session.CloseDatabase(memory, true);
}

TEST_F(ResolveTest, OpenErrorsOfTheCursorPassUnchanged) {
    ExpectEngineError(VARNOK_OSENOENT, [&] { Open("SELECT * FROM Missing"); });
    // This cursor must stay alive through the next line: it is what makes the statement's own open
    // of Items fail with VARNOK_OSEACCES.
    auto other = Program.Open("Items", true);
    ExpectEngineError(VARNOK_OSEACCES, [&] { Open("SELECT * FROM Items"); });
}

// A server engine whose session serves a remote client: the resolve hook knows
// the database Sales (the test folder), and each right asked for is recorded.
class ServerSession {
public:
    explicit ServerSession(const std::string& folder) : Folder(folder) {
        Engine.SetIsServer(true);
        // The hooks are lambdas without captures that get this object back as their context
        // pointer, so a ServerSession must stay at one address while its session is in use.
        Session.SetResolveDatabaseHook(this, [](void* context, const std::string& name, std::string& folder,
                                                size_t) {
            // The lambda's own `folder` is the output. For a name other than Sales it is left
            // untouched, and the open then ends in VARNOK_REMOTENODB, as "Unknown\Items" shows
            // below.
            if (CompareNamesNoCase(name, "Sales") == 0) folder = static_cast<ServerSession*>(context)->Folder;
        });
        // Records the right and refuses nothing, so the list tells how many opens got as far as
        // the rights check.
        Session.SetCheckRightsHook(this, [](void* context, TDataDirectory*, TDatabaseRight right) {
            static_cast<ServerSession*>(context)->Rights.push_back(right);
        });
    }

    // The order of these members matters: Session is built from Engine, and Database from Session
    // and Folder, so each must be declared after what it uses. Destruction runs the other way
    // round.
    std::string Folder;
    TDataEngine Engine;
    TDataSession Session{Engine};
    TDataDirectory Database{Session, "Sales", Folder};
    std::vector<TDatabaseRight> Rights;
};

TEST_F(ResolveTest, AServerSessionOpensConfiguredDatabasesOnlyAndRefusesEscapingNames) {
    ServerSession server(Program.Folder.Engine());
    ASSERT_TRUE(server.Session.ServesRemoteClient());
    // Builds a source table directly, without SQL, so that a name reaches SetTableName exactly as
    // given. The table is declared after its statement and is therefore destroyed before it.
    auto open = [&](const std::string& name) {
        TQueryStatement statement(server.Database);
        TSourceTable table(*statement.RootQuery);
        table.SetTableName(name);
        table.Open(false);
        return table.Cursor->GetRecordCount();
    };
    EXPECT_EQ(open("Items"), 3);
    EXPECT_EQ(open("Sales\\Items"), 3);
    // One read right for each open that succeeded: the plain name, which uses the statement's own
    // database, and the name qualified with Sales.
    EXPECT_EQ(server.Rights, (std::vector<TDatabaseRight>{drRead, drRead}));
    // A folder is never taken from the client, not even one the server has.
    ExpectEngineError(VARNOK_REMOTENODB, [&] { open(Program.Folder.Engine() + "Items"); });
    ExpectEngineError(VARNOK_REMOTENODB, [&] { open("Unknown\\Items"); });
    // Here the database part is known and the table part is what gets refused, hence a different
    // error from the two lines above.
    ExpectEngineError(VARNOK_OSEACCES, [&] { open("Sales\\.."); });
    // Still the two rights from before: the three refused names were turned away before any right
    // was asked for.
    EXPECT_EQ(server.Rights.size(), 2u);
}

// ---- Binding columns -------------------------------------------------------------

TEST_F(ResolveTest, AColumnTwoTablesShareBindsToTheFirstUnlessQualified) {
    // The tree's root is the AND. Its Left is the comparison of the two Ids, with the unqualified
    // one on the left, and its Right is the comparison of Weight.
    auto statement = Open("SELECT * FROM Items i, Parts p WHERE Id = p.Id AND Weight > 1");
    TDataQuery& query = *statement->RootQuery;
    TSourceTable* items = query.SourceTables[0].get();
    TSourceTable* parts = query.SourceTables[1].get();
    TExpToken* where = query.WhereCondition.get();
    Verify(query, where, TDataQuery::ResolveConditionColumn);
    const TExpToken* id = where->Left->Left;
    EXPECT_EQ(id->Reference, items);
    // Binding also writes the table's correlation name into a node that was written without a
    // qualifier.
    EXPECT_EQ(id->TableName, "i");
    EXPECT_EQ(id->ColumnNumber, 1);
    EXPECT_EQ(id->DataType, dtInteger);
    EXPECT_EQ(where->Left->Right->Reference, parts);
    const TExpToken* weight = where->Right->Left;
    EXPECT_EQ(weight->Reference, parts);
    EXPECT_EQ(weight->TableName, "p");
    EXPECT_EQ(weight->ColumnNumber, 2);
    EXPECT_EQ(weight->DataType, dtFloat);

    int32_t field = 0;
    // The name "*" asks for the table alone, and the qualifier matches without regard to case.
    EXPECT_EQ(query.FindSourceColumn("P", "*", field, false), parts);
    // With both names empty the last argument decides: true falls back to the first table of the
    // FROM list, false finds nothing.
    EXPECT_EQ(query.FindSourceColumn("", "", field, true), items);
    EXPECT_EQ(query.FindSourceColumn("", "", field, false), nullptr);
    EXPECT_EQ(query.FindSourceColumn("x", "Id", field, false), nullptr);
    EXPECT_EQ(query.FindSourceTable("P"), parts);
    EXPECT_EQ(query.FindSourceTable(""), items);
    EXPECT_EQ(query.FindSourceTable("x"), nullptr);
}

TEST_F(ResolveTest, AnUnknownColumnIsTheVerifiersErrorAtItsPosition) {
    auto statement = Open("SELECT * FROM Items\nWHERE  Nope = 1");
    TDataQuery& query = *statement->RootQuery;
    const auto error = ExpectEngineError(VARNOK_SQLPARSE, [&] {
        Verify(query, query.WhereCondition.get(), TDataQuery::ResolveConditionColumn);
    });
    EXPECT_NE(std::string(error.what()).find("at line 2, column 8"), std::string::npos) << error.what();
}

TEST_F(ResolveTest, HavingBindsAggregateArgumentsFirstAndResultColumnsSecond) {
    // AND groups to the left, so the tree is ((SUM > 1 AND Label <> 'x') AND MAX > 0). Left->Left
    // is the SUM comparison, Left->Right the Label one and Right the MAX one.
    auto statement =
        Open("SELECT Name AS Label, SUM(Id) FROM Items i HAVING SUM(Id) > 1 AND Label <> 'x' AND MAX(Id * 2) > 0");
    TDataQuery& query = *statement->RootQuery;
    TSourceTable* items = query.SourceTables[0].get();
    TExpToken* having = query.HavingCondition.get();
    // First pass: only columns inside aggregate arguments are bound, to source tables. Label is no
    // error here although no table has it; its node just keeps a null Reference.
    Verify(query, having, TDataQuery::ResolveAggregateColumn);
    const TExpToken* argument = having->Left->Left->Left->GetArgument(0);
    EXPECT_EQ(argument->Reference, items);
    EXPECT_EQ(having->Left->Right->Left->Reference, nullptr);  // left for the second pass
    const TExpToken* inside = having->Right->Left->GetArgument(0)->Left;  // Id of Id * 2
    EXPECT_EQ(inside->Reference, items);
    EXPECT_EQ(inside->TableName, "i");

    // What preparation gives the result columns.
    TResultField& label = *query.ResultFields[0];
    label.CorrelationName = "i";
    label.ResultPosition = 1;
    label.ResultType = dtString;
    // Name is declared with 10 characters, and the size counts one more byte for the terminating
    // zero.
    label.ResultSize = 11;
    TResultField& sum = *query.ResultFields[1];
    sum.CorrelationName = "i";
    sum.ResultPosition = 2;
    sum.ResultType = dtLargeInt;
    sum.ResultSize = 8;
    TExpToken* byName = having->Left->Right->Left;
    // Second pass: the name left over is looked up among the result columns, and the node takes
    // its position, type and size from the one found.
    ASSERT_TRUE(TDataQuery::ResolveResultColumn(&query, byName));
    EXPECT_EQ(byName->Reference, &label);
    EXPECT_EQ(byName->ColumnNumber, 1);
    EXPECT_EQ(byName->DataType, dtString);
    EXPECT_EQ(byName->DataSize, 11);

    int32_t position = 0;
    EXPECT_EQ(query.FindResultField(false, "Id", position, ""), nullptr);  // an aggregate's column
    // The first argument selects aggregate columns. SUM(Id) is then found under the name of its
    // argument, which the call above, with false, does not find.
    EXPECT_EQ(query.FindResultField(true, "id", position, "I"), &sum);
    EXPECT_EQ(position, 2);
    // A plain column is found by its source name even though its alias is Label.
    EXPECT_EQ(query.FindResultField(false, "name", position, "i"), &label);
    EXPECT_EQ(query.FindResultField(false, "Name", position, "x"), nullptr);
    EXPECT_EQ(query.FindResultFieldByExpression(sum.Expression.get()), &sum);
    TExpToken other;
    other.TokenClass = tcConstantValue;
    EXPECT_EQ(query.FindResultFieldByExpression(&other), nullptr);
}

TEST_F(ResolveTest, ASubSelectColumnIsItsFirstResultColumnOrWhenLiveItsTablesField) {
    // The alias w and the column Weight differ on purpose, as do the result position 1 and the
    // field number 2, so the checks can tell which of the two bindings was made.
    auto statement = Open("SELECT * FROM Items WHERE Id IN (SELECT Weight AS w FROM Parts)");
    TDataQuery& query = *statement->RootQuery;
    TExpToken* in = query.WhereCondition.get();
    ASSERT_EQ(in->Code, ocInSubquery);
    TExpToken* select = in->GetArgument(1);
    ASSERT_EQ(query.SubQueries.size(), 1u);
    TDataQuery& sub = *query.SubQueries[0];
    ASSERT_EQ(select->Query, &sub);
    ASSERT_EQ(sub.SubQueryRole, sqExpression);
    // The live case further down binds to this table's field, so the sub-select's own source has
    // to be open as well.
    sub.OpenSourceTables();
    TResultField& first = *sub.ResultFields[0];
    first.CorrelationName = "Parts";
    first.ResultPosition = 1;
    first.ResultType = dtFloat;
    first.ResultSize = 8;

    ASSERT_TRUE(TDataQuery::ResolveConditionColumn(&query, select));
    EXPECT_EQ(select->Reference, &first);
    EXPECT_EQ(select->Name, "w");
    EXPECT_EQ(select->ColumnNumber, 1);
    EXPECT_EQ(select->DataType, dtFloat);
    // A canned sub-select's column belongs to no table of the outer query.
    std::string set;
    EXPECT_FALSE(query.ReferencedTables(set, 255, select));
    EXPECT_EQ(set, "");

    // Only this flag changes and the same node is bound again: it moves from result column 1,
    // named w, to field 2 of Parts, named Weight.
    sub.LiveResult = true;
    ASSERT_TRUE(TDataQuery::ResolveConditionColumn(&query, select));
    EXPECT_EQ(select->Reference, sub.SourceTables[0].get());
    EXPECT_EQ(select->Name, "Weight");
    EXPECT_EQ(select->ColumnNumber, 2);
}

// ---- Table sets ------------------------------------------------------------------

TEST_F(ResolveTest, ReferencedTablesTellsJoinCandidatesFromMixedConditions) {
    struct Case {
        const char* Where;
        const char* Set;  // nullptr: not looked at
        bool Mixed;
        bool CrossComparison;
    };
    // A comparison with one table on each side is a join candidate and not mixed. Two tables
    // within one side, as in a.Id + b.Id, or conditions on different tables joined by AND or OR,
    // are mixed. The NOT case is not, because its second part names only "a", which the set "a;b"
    // already contains.
    const Case cases[] = {
        {"a.Id = b.Id", "a;b", false, true},
        {"a.Id + b.Id = 3", nullptr, true, false},
        {"a.Id = 1 AND a.Name = 'x'", "a", false, false},
        {"a.Id = 1 OR b.Weight = 2", nullptr, true, false},
        {"Name = 'x' AND Weight > 0", nullptr, true, false},
        {"NOT (a.Id = b.Id) OR a.Id = 1", "a;b", false, true},
        {"UPPER(Name) LIKE 'B%'", "a", false, false},
        {"a.Id IN (1, b.Id)", nullptr, true, false},
        {"1 = 1", "", false, false},
    };
    for (const Case& c : cases) {
        auto statement = Open(std::string("SELECT * FROM Items a, Parts b WHERE ") + c.Where);
        TDataQuery& query = *statement->RootQuery;
        std::string set;
        // No Verify has run on this tree, so the function has to find the table of an unqualified
        // name such as Weight by itself.
        EXPECT_EQ(query.ReferencedTables(set, 255, query.WhereCondition.get()), c.Mixed) << c.Where;
        if (c.Set != nullptr) { EXPECT_EQ(set, c.Set) << c.Where; }
        EXPECT_EQ(query.HasCrossTableComparison(query.WhereCondition.get()), c.CrossComparison) << c.Where;
    }
}

TEST(TableSets, MergingComparesNamesAsSetsWithoutCase) {
    struct Case {
        const char* Left;
        const char* Right;
        const char* Merged;  // nullptr: not looked at
        bool Different;
    };
    // The sets differ when neither contains the other: "a;c" and "a;b" do although they share a,
    // while "a;b;c" and "C;a" do not. An empty set is contained in every set. Without a difference
    // the result is the larger set as spelt, or the left one when both are equal.
    const Case cases[] = {
        {"", "", "", false},          {"", "b", "b", false},          {"a", "", "a", false},
        {"a", "A", "a", false},       {"a", "b", "a;b", true},        {"a;b", "b;a", "a;b", false},
        {"a", "a;b", "a;b", false},   {"a;b", "B", "a;b", false},     {"a;c", "a;b", nullptr, true},
        {"a;b;c", "c;d", nullptr, true}, {"a;b;c", "C;a", "a;b;c", false},
    };
    for (const Case& c : cases) {
        std::string merged;
        EXPECT_EQ(TDataQuery::MergeTableSets(c.Left, c.Right, merged), c.Different) << c.Left << " + " << c.Right;
        if (c.Merged != nullptr) { EXPECT_EQ(merged, c.Merged) << c.Left << " + " << c.Right; }
    }
}

// ---- Column readers -------------------------------------------------------------

TEST_F(ResolveTest, TheSourceReaderCopiesStringsBlobsAndOtherTypesFromTheOwnRecord) {
    auto statement = Open("SELECT Id, Name, Notes FROM Items");
    TDataQuery& query = *statement->RootQuery;
    TSourceTable& table = *query.SourceTables[0];
    // The reader takes its values from the table's own record, so this buffer must exist before
    // the first record is fetched into it.
    table.AllocRecordBuffer();
    query.SetColumnResolver(TDataQuery::ResolveSourceColumn);
    std::vector<TExpToken*> columns;
    for (const auto& field : query.ResultFields) {
        query.Verifier().Verify(field->Expression.get(), false, true);
        columns.push_back(field->Expression.get());
    }
    table.Cursor->SetToBegin();
    auto read = [&](TExpToken* node) {
        // Cleared before each read, so that a 1 found afterwards was set by this read and not left
        // over from the row before.
        node->IsNull = 0;
        // The record argument is null because this reader does not take its data from there,
        // unlike ReadResultColumn in the next test.
        TDataQuery::ReadSourceColumn(&query, nullptr, node);
    };
    // Takes DataSize bytes instead of stopping at the first zero, so the checks also cover the
    // terminator that the size includes.
    auto text = [](const TExpToken* node) { return std::string(node->Chars(), size_t(node->DataSize)); };

    ASSERT_EQ(table.Cursor->GetNextRecord(table.RecordBuffer()), 0);
    for (TExpToken* node : columns) read(node);
    int32_t id = 0;
    std::memcpy(&id, columns[0]->Value, sizeof id);
    EXPECT_EQ(id, 1);
    // Four letters and the terminating zero make 5 bytes; the memo below has 10 characters and so
    // 11 bytes.
    EXPECT_EQ(text(columns[1]), std::string("bolt", 5));
    EXPECT_EQ(text(columns[2]), std::string("first note", 11));
    EXPECT_EQ(columns[2]->IsNull, 0);

    ASSERT_EQ(table.Cursor->GetNextRecord(table.RecordBuffer()), 0);
    for (TExpToken* node : columns) read(node);
    EXPECT_EQ(columns[1]->IsNull, 1);
    EXPECT_EQ(columns[1]->DataSize, 1);
    EXPECT_EQ(columns[2]->IsNull, 1);
    EXPECT_EQ(text(columns[2]), std::string(1, '\0'));  // a NULL memo is one zero byte

    // A node bound to no table is NULL and keeps its value.
    TExpToken unbound;
    // Room for the three letters and their terminating zero, which has to be there before the
    // copy.
    unbound.SetDataSize(4);
    std::memcpy(unbound.Value, "abc", 4);
    read(&unbound);
    EXPECT_EQ(unbound.IsNull, 1);
    EXPECT_STREQ(unbound.Chars(), "abc");
}

TEST_F(ResolveTest, TheResultReaderReadsTheGivenRecordOfTheResultCursor) {
    auto statement = Program.Parse("SELECT * FROM Items");
    TDataQuery& query = *statement->RootQuery;
    auto result = Program.Open("Items");
    query.ResultCursor = result.get();
    // Set because the cursor belongs to `result` and is only lent to the query.
    query.SharedCursor = true;
    std::vector<uint8_t> record(size_t(result->GetRecordSize()), 0);
    result->SetToBegin();
    ASSERT_EQ(result->GetNextRecord(record.data()), 0);
    TExpToken node;
    // The column number alone picks the field; the node is bound to no table.
    node.ColumnNumber = 3;
    TDataQuery::ReadResultColumn(&query, record.data(), &node);
    EXPECT_EQ(std::string(node.Chars(), size_t(node.DataSize)), std::string("first note", 11));
    node.ColumnNumber = 2;
    TDataQuery::ReadResultColumn(&query, record.data(), &node);
    EXPECT_STREQ(node.Chars(), "bolt");
    EXPECT_EQ(node.DataSize, 5);
    // `result` is destroyed before `statement`, so without this line the query would be left
    // pointing at a cursor that no longer exists.
    query.ResultCursor = nullptr;
}

// ---- Live field map --------------------------------------------------------------

TEST_F(ResolveTest, ALiveFieldMapCopiesPlainColumnsAndComputesExpressionColumns) {
    // Name is NULL in row 2, and the concatenation then counts it as empty, so Twice reads "-"
    // there and not NULL.
    auto statement = Open("SELECT Name, Id * 10 AS Tenfold, Name || '-' || Name AS Twice, Id FROM Items");
    TDataQuery& query = *statement->RootQuery;
    TSourceTable& table = *query.SourceTables[0];
    query.SetColumnResolver(TDataQuery::ResolveSourceColumn);
    // What preparation gives the result columns.
    int32_t position = 0;
    for (const auto& field : query.ResultFields) {
        TExpToken* tree = field->Expression.get();
        query.Verifier().Verify(tree, false, true);
        field->ResultPosition = ++position;
        field->ResultType = tree->DataType;
        field->ResultSubType = tree->SubType;
        field->ResultSize = tree->DataSize;
        if (field->ResultName.empty()) field->ResultName = field->ColumnName;
        // A calculated column gets no source table or field number; the others record where in the
        // table their value is stored.
        if (!field->Calculated) {
            field->SourceTable = &table;
            field->SourceFieldNumber = table.FindField(field->ColumnName);
        }
    }
    ASSERT_TRUE(query.ResultFields[1]->Calculated);
    // Replaces the fields the cursor shows: it had the table's three and now has the four result
    // columns, in the order of the SELECT list.
    query.SetLiveFieldMap();

    TDataCursor& cursor = *table.Cursor;
    ASSERT_EQ(cursor.FieldCount, 4);
    const TFieldDescriptor& name = *cursor.GetFieldDescriptor(1);
    EXPECT_FALSE(name.Computed());
    EXPECT_EQ(name.Name(), "Name");
    EXPECT_EQ(name.Number(), 1);
    EXPECT_EQ(name.QualifiedName(), "Items.Name");
    // Number() is the place in the map and SourceFieldNumber() the place in the table: Name is 1
    // in the first and 2 in the second.
    EXPECT_EQ(name.SourceFieldNumber(), 2);
    EXPECT_EQ(name.SourceDatabase(), table.Database->GetPath());
    const TFieldDescriptor& tenfold = *cursor.GetFieldDescriptor(2);
    EXPECT_TRUE(tenfold.Computed());
    EXPECT_EQ(tenfold.Name(), "Tenfold");
    EXPECT_EQ(tenfold.QualifiedName(), "");
    EXPECT_EQ(tenfold.SourceFieldNumber(), 0);
    // The declared size leaves out the terminating zero that ResultSize counts.
    EXPECT_EQ(cursor.GetFieldDescriptor(3)->DeclaredSize(), query.ResultFields[2]->ResultSize - 1);
    EXPECT_EQ(cursor.GetFieldDescriptor(4)->Number(), 4);

    // Every read of a record fills the computed area beyond the stored record.
    EXPECT_EQ(ResultRows(cursor), (std::vector<std::vector<std::string>>{{"bolt", "10", "bolt-bolt", "1"},
                                                                         {"NULL", "20", "-", "2"},
                                                                         {"nut", "30", "nut-nut", "3"}}));
}

TEST_F(ResolveTest, WhereFiltersOfALiveResultReadTheTablesFieldsNotTheMapsOfTheSameNumber) {
    // Field 1 of the table is Id; field 1 of the result is Name.
    auto statement = Program.NewStatement();
    // Set before the statement is prepared, since the test is about the live path and the default
    // would be a canned result.
    statement->RequestLive = true;
    // Rows 2 and 3 pass both conditions. Notes is not among the result's columns at all, so its
    // filter can only be answered from the table's own fields.
    statement->PrepareStatement("SELECT Name, Id * 10 AS Tenfold FROM Items WHERE Id >= 2 AND Notes IS NULL");
    TDataCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    ASSERT_TRUE(statement->LiveResult);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ResultRows(*result), (std::vector<std::vector<std::string>>{{"NULL", "20"}, {"nut", "30"}}));
}

TEST_F(ResolveTest, AFieldMapLongerThanTheStoredRecordReadsNothingBeyondIt) {
    auto cursor = Program.Open("Items");
    // A calculated field without an expression: its value is never computed.
    std::vector<TFieldDescriptor> fields = {*cursor->GetFieldDescriptorAt(1), MakeField(2, "Spare", dtLargeInt)};
    // Marked as computed, the field has no place in the stored record, so the map describes more
    // than the record holds. Its value must read as NULL, not as bytes past the record's end.
    fields[1].SetComputed(true);
    cursor->SetCursorFieldDescriptors(fields);
    EXPECT_EQ(ResultRows(*cursor), (std::vector<std::vector<std::string>>{{"1", "NULL"}, {"2", "NULL"}, {"3", "NULL"}}));
}

// ---- Refresh, plan and LASTAUTOINC -----------------------------------------------

TEST_F(ResolveTest, RefreshingTheTablesWritesTheTablesInvolvedSection) {
    auto statement = Open("SELECT * FROM Items i, Parts EXCLUSIVE");
    // Set before the refresh, which writes its plan lines only when this is on.
    statement->WantPlan = true;
    statement->RootQuery->RefreshSourceTables();
    EXPECT_EQ(statement->PlanLines,
              (std::vector<std::string>{"Tables Involved", "---------------", "",
                                        "Items (i) table opened shared, has 3 rows",
                                        "Parts (Parts) table opened exclusive, has 0 rows", ""}));
    // Emptied so that the last check proves the refresh without a plan adds nothing.
    statement->PlanLines.clear();
    statement->WantPlan = false;
    statement->RootQuery->RefreshSourceTables();
    EXPECT_TRUE(statement->PlanLines.empty());
}

TEST_F(ResolveTest, LastAutoIncNamesATableThatOpensReadOnlyOrIsIllegalUnopened) {
    auto statement = Open("SELECT LASTAUTOINC('Parts.dat') FROM Items");
    TDataQuery& query = *statement->RootQuery;
    TExpToken* call = query.ResultFields[0]->Expression.get();
    // Verifying the call is what adds the table to AutoIncTables; it is bound to the node here but
    // not yet opened.
    Verify(query, call, TDataQuery::ResolveSourceColumn);
    ASSERT_EQ(query.AutoIncTables.size(), 1u);
    TSourceTable& table = *query.AutoIncTables[0];
    EXPECT_EQ(call->Reference, &table);
    EXPECT_EQ(table.TableName, "Parts");
    EXPECT_EQ(table.DatabaseName, RemoveTrailingBackslash(Program.Folder.Engine()));
    const auto error = ExpectEngineError(VARNOK_SQLEXEC, [&] { query.RefreshFunctionTables(); });
    EXPECT_NE(std::string(error.what()).find("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions"),
              std::string::npos);
    query.OpenFunctionTables();
    EXPECT_TRUE(table.Cursor->ReadOnly);
    // The same call that failed above now has to pass: the only difference is that
    // OpenFunctionTables has run in between.
    query.RefreshFunctionTables();
}

// ---- Services for the expression language ---------------------------------------

TEST_F(ResolveTest, CustomFunctionArgumentsAreNamedAfterTheirSourceTable) {
    auto statement = Open("SELECT * FROM Items AS i");
    TDataQuery& query = *statement->RootQuery;
    TSourceTable* table = query.SourceTables[0].get();
    TExpressionPtr function(TExpToken::Create());
    function->TokenClass = tcFunctionName;
    function->Code = ocCustomFunction;
    TExpToken* argument = TExpToken::Create();
    argument->TokenClass = tcColumnName;
    argument->Name = "Name";
    // The resolver is given only the argument node, so it reaches the function through this link
    // to record the source table there.
    argument->Parent = function.get();
    function->SetArgument(0, argument);
    ASSERT_TRUE(TDataQuery::ResolveSourceColumn(&query, argument));
    EXPECT_EQ(function->Reference, table);

    TSqlExpressionServices* services = GetSqlExpressionServices();
    ASSERT_NE(services, nullptr);
    std::string name;
    ASSERT_TRUE(services->CustomFunctionArgumentTable(table, *argument, name));
    // The table's own name, not its correlation name i.
    EXPECT_EQ(name, "Items");
    EXPECT_EQ(services->SourceTableCursor(table), table->Cursor);
    // The address of a plain integer stands for a pointer that is no source table. The services
    // must answer for it without treating it as one.
    int32_t notATable = 0;
    EXPECT_FALSE(services->IsSourceTable(&notATable));
    EXPECT_FALSE(services->CustomFunctionArgumentTable(&notATable, *argument, name));
    EXPECT_EQ(services->SourceTableCursor(&notATable), nullptr);
    statement.reset();
    // `table` points to freed memory by now. It may be passed on as an address to look up, but
    // must not be dereferenced.
    EXPECT_FALSE(services->IsSourceTable(table));  // gone with its query
}

}  // namespace
}  // namespace varnok4_test
