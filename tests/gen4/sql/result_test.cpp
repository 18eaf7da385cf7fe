// The result table of a canned SELECT (columns, hidden columns, indexes,
// location) and the plain, DISTINCT, TOP and identity rows that fill it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using Rows = std::vector<std::vector<std::string>>;

// Each source row is 5 percent of the driver's progress (100 / 20). The reports expected by the
// TOP and abort tests rest on this, so another row count changes their numbers.
constexpr int32_t SourceRows = 20;

// `t`: Id (primary key, descending), Grp = Id mod 4 (index ByGrp), Val =
// Id / 2 as float, Name "n" + Id, Memo "memo" + Id for even Ids.
class ResultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Grp", dtInteger), MakeField(3, "Val", dtFloat),
                    MakeField(4, "Name", dtString, 12), MakeField(5, "Memo", dtBlob, 0, dstMemo)});
        // The unnamed unique index on a descending Id is the primary key. ByGrp is not unique,
        // since five rows share each Grp value.
        Program.MakeTable("t", CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1, true}}, true),
                                                              MakeFilterIndex(fields, "ByGrp", {{2}}, false)}));
        auto cursor = Program.Open("t");
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        // Ids are appended in ascending order to an empty table, so a row's RecordID equals its Id
        // although the primary key runs the other way. Tests that compare RecordIDs with Ids
        // depend on this.
        for (int32_t id = 1; id <= SourceRows; ++id) {
            // One buffer serves all the rows, so it is reset before each of them. Without that an
            // odd Id would carry the BLOB field of the row before; with it, Memo stays NULL there.
            cursor->InitRecordBuffer(record.data());
            const int32_t group = id % 4;
            const double value = id / 2.0;
            const std::string name = "n" + std::to_string(id);
            cursor->PutField(1, record.data(), &id);
            cursor->PutField(2, record.data(), &group);
            cursor->PutField(3, record.data(), &value);
            cursor->PutField(4, record.data(), name.c_str());
            if (id % 2 == 0) {
                const std::string memo = "memo" + std::to_string(id);
                int32_t size = 0;
                // The BLOB is opened on this record buffer before its value is put, and both come
                // before AppendRecord so that the appended row carries the memo.
                cursor->OpenBlob(5, record.data(), bomReadWrite, false, false, size);
                cursor->PutBlob(5, record.data(), false, int32_t(memo.size()),
                                reinterpret_cast<const uint8_t*>(memo.data()), 0);
            }
            cursor->AppendRecord(record.data());
        }
    }

    // Prepares and executes `text` as a canned result; the statement stays
    // in `Statement` for the caller to look at.
    TDataCursor& Execute(const std::string& text, bool* completed = nullptr) {
        // Replacing the statement destroys the one before, and its temporary result table goes
        // with it. A cursor reference from an earlier call must therefore not be used after the
        // next one.
        Statement = Program.NewStatement();
        // The hook is a plain function with a context pointer, so the fixture passes itself
        // instead of capturing. Every report is recorded, and the abort answer is set from the
        // flag each time.
        Statement->SetOnQueryProgress(this, [](void* context, uint16_t percent, bool& abort) {
            auto* test = static_cast<ResultTest*>(context);
            test->Progress.push_back(percent);
            abort = test->AbortAtFirstReport;
        });
        // The limit is handed over on each call, so a test sets the MaxRowCount field before it
        // calls Execute or RowsOf.
        Statement->SetMaxRowCount(MaxRowCount);
        Statement->PrepareStatement(text);
        TDataCursor* result = nullptr;
        std::string plan;
        // The return value is false when a progress report asked to abort; the result cursor is
        // delivered in that case too, holding the rows made so far.
        const bool done = Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        if (completed != nullptr) *completed = done;
        EXPECT_NE(result, nullptr);
        return *result;
    }

    Rows RowsOf(const std::string& text) { return ResultRows(Execute(text)); }

    // The RecordIDs of the result in its order.
    static std::vector<int32_t> RecordIds(TDataCursor& cursor) {
        std::vector<int32_t> ids;
        std::vector<uint8_t> record(size_t(cursor.RecordSize));
        // SetToBegin leaves the cursor ahead of the first record, so the first GetNextRecord
        // returns that record. A nonzero return ends the loop, and an empty result gives an empty
        // list.
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) ids.push_back(TDataCursor::GetRecordID(record.data()));
        return ids;
    }

    // Lists the key's field numbers in key order. System columns such as RecordIdFieldNumber and
    // RecordHashFieldNumber appear among them like ordinary fields.
    static std::vector<int16_t> KeyFields(const TIndexDescriptor& index) {
        std::vector<int16_t> fields;
        for (int32_t i = 0; i < index.FieldCount(); ++i) fields.push_back(index.FieldNumber(i));
        return fields;
    }

    // Needs a statement in `Statement`, so call it after Execute, RowsOf or an assignment from
    // Program.Prepare.
    TDataQuery& Query() { return *Statement->RootQuery; }

    SqlProgram Program;
    // Declared after Program so that it is destroyed first: the statement works in the session and
    // directory that Program holds.
    std::unique_ptr<TQueryStatement> Statement;
    // Percentages in the order they were reported. They pile up over successive Execute calls, so
    // a test that compares them for several statements clears the list in between.
    std::vector<uint16_t> Progress;
    bool AbortAtFirstReport = false;
    // -1 sets no limit: with it a statement can return all 20 source rows.
    int32_t MaxRowCount = -1;
};

// ---- The result table ----------------------------------------------------------

TEST_F(ResultTest, GroupedResultHasHiddenColumnsAndItsIndexes) {
    // Preparing is enough here. The result cursor with its columns and indexes exists before the
    // statement is executed, so its structure can be checked without any rows.
    Statement = Program.Prepare(
        "SELECT Grp, AVG(Val) AS Mean, STDDEV(Id), COUNT(*) FROM t GROUP BY Grp ORDER BY Grp DESC");
    TDataCursor& result = *Query().ResultCursor;
    // Four selected columns plus three hidden helpers: a count for AVG, and a count and a sum for
    // STDDEV.
    ASSERT_EQ(result.GetFieldCount(), 7);
    struct Expected {
        std::string Name;
        uint8_t Type;
        bool Hidden;
    };
    // An empty name or a type of 0 means that property is not compared; the hidden flag is checked
    // for every column. The digit ending a helper's name is the number of the column it serves, so
    // Count2 belongs to Mean, the second column.
    const std::vector<Expected> expected = {
        {"Grp", dtInteger, false},
        {"Mean", dtFloat, false},
        {"", 0, false},  // named by preparation
        {"", 0, false},
        {"Sys__Avg__Count2", dtInteger, true},
        {"Sys__StdDev__Count3", dtInteger, true},
        {"Sys__StdDev__Sum3", dtFloat, true},
    };
    // Field numbers start at 1 while the vector starts at 0, hence the n - 1.
    for (int32_t n = 1; n <= 7; ++n) {
        const TFieldDescriptor& field = *result.GetFieldDescriptor(n);
        const Expected& want = expected[size_t(n - 1)];
        SCOPED_TRACE(n);
        if (!want.Name.empty()) { EXPECT_EQ(field.Name(), want.Name); }
        if (want.Type != 0) { EXPECT_EQ(field.Type(), want.Type); }
        EXPECT_EQ(field.Hidden(), want.Hidden);
        EXPECT_FALSE(field.Required());
    }
    // ResultFields is indexed from 0 but CountColumn and SumColumn hold field numbers from 1.
    // Entry 1 is the AVG column, whose count is field 5; entry 2 is STDDEV, with its count in
    // field 6 and its sum in field 7.
    EXPECT_EQ(Query().ResultFields[1]->CountColumn, 5);
    EXPECT_EQ(Query().ResultFields[2]->CountColumn, 6);
    EXPECT_EQ(Query().ResultFields[2]->SumColumn, 7);
    // A plain column tells where it came from; an expression does not.
    EXPECT_EQ(result.GetFieldDescriptor(1)->QualifiedName(), "t.Grp");
    EXPECT_EQ(result.GetFieldDescriptor(1)->SourceDatabase(), Program.Directory->GetPath());

    const TIndexDescriptor& primary = result.GetIndexDescriptor(0);
    // The primary key is the ORDER BY column followed by the RecordID. The RecordID tells apart
    // rows with equal sort values, which lets the key be unique, and it ascends even though Grp
    // descends.
    EXPECT_EQ(KeyFields(primary), (std::vector<int16_t>{1, RecordIdFieldNumber}));
    EXPECT_TRUE(primary.FieldDescending(0));
    EXPECT_FALSE(primary.FieldDescending(1));
    EXPECT_TRUE(primary.Unique());
    EXPECT_EQ(primary.Compression(), IndexCompressionFull);
    // GetIndexCount leaves out the primary key, which is descriptor 0. A count of 1 therefore
    // means that descriptor 1 is the last valid one.
    ASSERT_EQ(result.GetIndexCount(), 1);
    const TIndexDescriptor& group = result.GetIndexDescriptor(1);
    EXPECT_EQ(group.Name(), "GroupBy");
    EXPECT_EQ(KeyFields(group), (std::vector<int16_t>{1}));
    EXPECT_FALSE(group.Unique());
}

TEST_F(ResultTest, ResultTableIsATemporaryQueryTableGoneWithTheStatement) {
    Statement = Program.Prepare("SELECT Name FROM t ORDER BY Name");
    TDataCursor& result = *Query().ResultCursor;
    // Name and folder are copied out while the cursor exists, because both are needed after the
    // statement and its cursor are gone.
    const std::string name = result.GetTableName();
    EXPECT_EQ(result.GetDisplayName(), "query (" + name + ")");
    EXPECT_TRUE(result.Temporary);
    EXPECT_TRUE(result.Exclusive);
    EXPECT_TRUE(result.NoTriggers);
    const std::string folder = result.Directory.GetPath();
    EXPECT_TRUE(result.Directory.TableExists(name, false, true));
    Statement.reset();
    TDataSession& session = *Program.Program.Session;
    // The folder is opened anew through the session to look for the table, and every OpenDatabase
    // is paired with a CloseDatabase.
    TDataDirectory* database = session.OpenDatabase("", folder, false, false, false);
    EXPECT_FALSE(database->TableExists(name, false, true));
    session.CloseDatabase(database, false);
}

TEST_F(ResultTest, PrimaryKeyWithoutOrderByFollowsTheSourceKeyAndDistinctHasItsIndex) {
    Statement = Program.Prepare("SELECT DISTINCT Name, Id FROM t");
    TDataCursor& result = *Query().ResultCursor;
    const TIndexDescriptor& primary = result.GetIndexDescriptor(0);
    // The source key Id is the second selected column, so it becomes field 2 of the result key and
    // keeps its descending order. The RecordID is appended as in the ORDER BY case.
    EXPECT_EQ(KeyFields(primary), (std::vector<int16_t>{2, RecordIdFieldNumber}));
    EXPECT_TRUE(primary.FieldDescending(0));
    ASSERT_EQ(result.GetIndexCount(), 1);
    const TIndexDescriptor& distinct = result.GetIndexDescriptor(1);
    EXPECT_EQ(distinct.Name(), "Distinct");
    // Distinct rows are looked up by their hash alone, whatever the number of selected columns.
    // The index is not declared unique.
    EXPECT_EQ(KeyFields(distinct), (std::vector<int16_t>{RecordHashFieldNumber}));
    EXPECT_FALSE(distinct.Unique());
    EXPECT_EQ(distinct.Compression(), IndexCompressionPrefix);
}

TEST_F(ResultTest, EncryptedResultLeavesTheSessionWithoutThePassword) {
    TDataSession& session = *Program.Program.Session;
    Statement = Program.Prepare("SELECT Id, Name FROM t ORDER BY Name ENCRYPTED WITH 'Result5ecret'");
    // The cursor is encrypted, yet the password named in the statement is no longer in the session
    // once preparation is over.
    EXPECT_TRUE(Query().ResultCursor->IsEncrypted());
    EXPECT_FALSE(session.PasswordExists("Result5ecret"));
    // A password the session held already stays.
    session.AddPassword("Held5ecret");
    Statement = Program.Prepare("SELECT Id, Name FROM t ORDER BY Name ENCRYPTED WITH 'Held5ecret'");
    EXPECT_TRUE(session.PasswordExists("Held5ecret"));
}

// ---- INTO --------------------------------------------------------------------

TEST_F(ResultTest, IntoAFolderAndMemoryMakesLastingTables) {
    TempFolder other;
    std::string folder = other.Engine();
    // The last character of the path is dropped because the INTO text adds its own backslash after
    // the quoted folder.
    folder.pop_back();
    TDataSession& session = *Program.Program.Session;
    struct Target {
        std::string Into;
        std::string DatabaseName;
        std::string Folder;
    };
    // The same table name is used for both targets, which works because they are separate
    // databases. The folder target is reopened by its path, the memory one by its database name.
    const std::vector<Target> targets = {{"\"" + folder + "\"\\copied", "", folder},
                                         {"Memory\\copied", "Memory", ""}};
    for (const Target& target : targets) {
        SCOPED_TRACE(target.Into);
        TDataCursor& result = Execute("SELECT Id, Name INTO " + target.Into + " FROM t WHERE Id <= 3");
        EXPECT_FALSE(result.Temporary);
        // A lasting table's file holds its full-text parameters, as every
        // table's file does.
        EXPECT_NE(result.GetTextIndexDataRoot(), 0);
        EXPECT_EQ(result.GetTableName(), "copied");
        EXPECT_EQ(ResultRows(result).size(), 3u);
        // The statement is destroyed before the lookup, since the point is that the table outlives
        // it. `result` is not used past this line.
        Statement.reset();
        TDataDirectory* database = session.OpenDatabase(target.DatabaseName, target.Folder, false, false, false);
        EXPECT_TRUE(database->TableExists("copied", false, false));
        session.CloseDatabase(database, false);
    }
}

TEST_F(ResultTest, IntoAnExistingTableReplacesItAndLaterInsertsNumberAboveTheKeptIds) {
    // The table being replaced has a single column of another name, so the two columns found
    // afterwards can only come from the SELECT.
    Program.MakeTable("dest", CursorTableDefinition(LayOut({MakeField(1, "Other", dtString, 4)})));
    TDataCursor& result = Execute("SELECT Name, Grp INTO dest FROM t WHERE Id > 17");
    // Without an ORDER BY the rows keep their source RecordIDs, here 18 to 20, instead of being
    // numbered from 1.
    EXPECT_EQ(RecordIds(result), (std::vector<int32_t>{18, 19, 20}));
    Statement.reset();
    auto cursor = Program.Open("dest");
    ASSERT_EQ(cursor->GetFieldCount(), 2);
    EXPECT_EQ(cursor->GetFieldDescriptor(1)->Name(), "Name");
    std::vector<uint8_t> record(size_t(cursor->RecordSize));
    cursor->InitRecordBuffer(record.data());
    cursor->PutField(1, record.data(), "new");
    cursor->AppendRecord(record.data());
    // The next RecordID follows the highest kept one, 20 + 1 = 21. Numbering by row count would
    // give 4 and could later run into the kept IDs.
    EXPECT_EQ(TDataCursor::GetRecordID(cursor->CurrentRecord.data()), 21);
}

// A client's INTO names a configured database, and filling a table there
// needs the rights to make one, and to drop one when it replaces it.
TEST_F(ResultTest, IntoOnAServerSessionChecksCreateAndDropRights) {
    TempFolder sales;
    // Engine is declared before Session because members are built in that order and Session is
    // constructed from Engine. The hooks receive this object's address, so it has to stay in place
    // while the session is in use.
    struct Server {
        std::string Folder;
        TDataEngine Engine{};
        TDataSession Session{Engine};
        std::vector<TDatabaseRight> Rights{};
    } server{sales.Engine()};
    server.Engine.SetIsServer(true);
    server.Session.SetResolveDatabaseHook(&server, [](void* context, const std::string& name, std::string& folder,
                                                      size_t) {
        if (name == "Sales") folder = static_cast<Server*>(context)->Folder;
    });
    // Each right is recorded before drop is refused, so the list still shows drDrop when the hook
    // throws.
    server.Session.SetCheckRightsHook(&server, [](void* context, TDataDirectory*, TDatabaseRight right) {
        static_cast<Server*>(context)->Rights.push_back(right);
        if (right == drDrop) throw platform::EDatabaseError("no drop right");
    });
    TDataDirectory database(server.Session, "Sales", server.Folder);
    // Creates the result cursor without executing the statement, so no row is read. The rights
    // list is cleared first and thus holds the checks of one statement.
    auto into = [&](const std::string& text) {
        server.Rights.clear();
        TQueryStatement statement(database);
        statement.ParseStatement(text);
        statement.RootQuery->CreateResultCursor();
    };
    into("SELECT Id INTO Sales\\copied FROM t");
    EXPECT_EQ(server.Rights, (std::vector<TDatabaseRight>{drRead, drCreate}));
    // An empty file with the table's data extension is enough to make the name count as taken,
    // which brings in the drop check. The next statement names no database, so `copied` resolves
    // to the statement's own one, Sales.
    sales.WriteFile("copied" + server.Engine.TableDataExtension(), "");
    EXPECT_THROW(into("SELECT Id INTO copied FROM t"), platform::EDatabaseError);
    EXPECT_EQ(server.Rights, (std::vector<TDatabaseRight>{drRead, drCreate, drDrop}));
    try {
        // A quoted name can hold characters that a bare one cannot. Here the table name would be
        // the parent folder, and the engine must refuse it with an error.
        into("SELECT Id INTO Sales\\\"..\" FROM t");
        ADD_FAILURE() << "a table name of .. was taken";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11013);
    }
}

// ---- Rows ----------------------------------------------------------------------

TEST_F(ResultTest, IdentityRowHoldsTheSessionsLastAutoIncValue) {
    // The value is set on the session directly, with no insert. The SELECT has no FROM and still
    // yields one row.
    Program.Program.Session->SetLastAutoIncValue(42);
    EXPECT_EQ(RowsOf("SELECT @@IDENTITY"), (Rows{{"42"}}));
    EXPECT_EQ(Query().ResultCursor->GetFieldDescriptor(1)->Name(), "Identity");
}

TEST_F(ResultTest, CannedRowsKeepSourceRecordIdsOnlyWithoutAnOrderBy) {
    TDataCursor& plain = Execute("SELECT Name, Memo FROM t WHERE Id >= 17");
    // Neither this query nor its key contains Id, so the rows come in ascending RecordID order and
    // not in the descending order of the source key.
    EXPECT_EQ(RecordIds(plain), (std::vector<int32_t>{17, 18, 19, 20}));
    // BLOB values are copied whole; a NULL one stays NULL.
    EXPECT_EQ(ResultRows(plain), (Rows{{"n17", "NULL"}, {"n18", "memo18"}, {"n19", "NULL"}, {"n20", "memo20"}}));
    TDataCursor& ordered = Execute("SELECT Name FROM t WHERE Id >= 19 ORDER BY Name");
    // With an ORDER BY the result numbers its rows afresh: n19 and n20 get RecordIDs 1 and 2
    // rather than 19 and 20.
    EXPECT_EQ(RecordIds(ordered), (std::vector<int32_t>{1, 2}));
}

TEST_F(ResultTest, DistinctKeepsOneOfRowsWithEqualBytes) {
    EXPECT_EQ(RowsOf("SELECT DISTINCT Grp FROM t ORDER BY Grp"), (Rows{{"0"}, {"1"}, {"2"}, {"3"}}));
    // Id is different in every row, so adding it to the select list leaves nothing to drop and all
    // 20 rows remain.
    EXPECT_EQ(RowsOf("SELECT DISTINCT Grp, Id FROM t").size(), size_t(SourceRows));
    // 0.0 and -0.0 are one value to the grouping, so to DISTINCT too.
    EXPECT_EQ(RowsOf("SELECT DISTINCT Val * (Id - 1.5) * 0 FROM t WHERE Id <= 2"), (Rows{{"0"}}));
}

// Past the memory the set of distinct rows may take, duplicates are found in
// the "Distinct" index, which the rows appended so far have written from
// their sorted keys: rows equal to ones met before the switch are still
// dropped.
TEST_F(ResultTest, DistinctPastItsMemoryFindsEarlierRowsInItsIndex) {
    constexpr int32_t Rows = 9000;
    // Rows 8500 to 8999 repeat the groups 0 to 499. These 500 duplicates arrive after the memory
    // has filled at about 8,000 rows, while the rows they equal were met before that, so they can
    // be found only if the index covers the early rows as well.
    constexpr int32_t Distinct = 8500;
    const std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "G", dtInteger), MakeField(2, "W", dtString, 512)});
    Program.MakeTable("wide", CursorTableDefinition(fields));
    {
        auto cursor = Program.Open("wide");
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        for (int32_t i = 0; i < Rows; ++i) {
            cursor->InitRecordBuffer(record.data());
            const int32_t group = i % Distinct;
            cursor->PutField(1, record.data(), &group);
            cursor->PutField(2, record.data(), "w");
            cursor->AppendRecord(record.data());
        }
    }
    // Sixteen copies of the wide column make rows of about 8 KiB: the first
    // 8,000 or so fill the memory.
    std::string columns = "G";
    // Each W is a 512-character string column, so sixteen of them take at least 16 * 512 = 8192
    // bytes per row, whatever the length of the value stored.
    for (int32_t i = 0; i < 16; ++i) columns += ", W";
    TDataCursor& result = Execute("SELECT DISTINCT " + columns + " FROM wide");
    EXPECT_EQ(result.GetRecordCount(), Distinct);
    std::vector<uint8_t> record(size_t(result.RecordSize));
    std::vector<bool> seen(Distinct, false);
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) {
        int32_t group = -1;
        bool isNull = true;
        result.GetField(1, record.data(), &group, isNull);
        // This has to be a fatal assertion, because group is used as an index into `seen` right
        // after it.
        ASSERT_TRUE(group >= 0 && group < Distinct);
        EXPECT_FALSE(seen[size_t(group)]) << group;
        seen[size_t(group)] = true;
    }
    // The "Distinct" index holds every kept row once.
    result.SetIndexName("Distinct");
    // Walking the table in the order of this index counts its entries. A row missing from the
    // index or entered twice would move the count away from 8500.
    int32_t indexed = 0;
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) ++indexed;
    EXPECT_EQ(indexed, Distinct);
}

// A temporary result hashes its rows cheaply; rows that leave it in a stream
// carry the MD5 a stored table keeps, so the table they fill verifies clean.
TEST_F(ResultTest, RowsStreamedOutOfATemporaryResultCarryTheirMD5) {
    TDataCursor& result = Execute("SELECT Id, Grp, Val, Name FROM t WHERE Id <= 5");
    // The test has meaning only for a temporary result, as that is the kind that hashes its rows
    // the cheap way.
    ASSERT_TRUE(result.Temporary);
    const std::vector<uint8_t> stream = result.SaveToStream(smRecords, false);
    const std::vector<TFieldDescriptor> fields =
        LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Grp", dtInteger), MakeField(3, "Val", dtFloat),
                MakeField(4, "Name", dtString, 12)});
    Program.MakeTable("stored", CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true)}));
    {
        // The inner scope closes this cursor before the table is opened exclusively for the check
        // further down.
        auto stored = Program.Open("stored");
        stored->LoadFromStream(stream, smRecords, false);
        std::vector<uint8_t> record(size_t(stored->RecordSize));
        stored->SetToBegin();
        int32_t rows = 0;
        while (stored->GetNextRecord(record.data()) == 0) {
            TMD5Digest digest{};
            // The expected digest covers the record without its header, and is compared with the
            // hash stored in the record.
            MD5DigestOfBuffer(record.data() + TDataFileLayout::RecordHeaderSize,
                              record.size() - size_t(TDataFileLayout::RecordHeaderSize), digest);
            EXPECT_EQ(TDataCursor::GetRecordHash(record.data()), digest);
            ++rows;
        }
        // Guards against an empty load, where the loop would compare nothing and the test would
        // still pass.
        EXPECT_EQ(rows, 5);
    }
    TDataCursor check(*Program.Directory);
    check.SetTableName("stored");
    check.Exclusive = true;
    EXPECT_TRUE(check.RepairTable(true, false, false));
}

// Progress is reported once per driver record at the session's step; a
// result that stops early stops the reports too.
TEST_F(ResultTest, TopStopsReadingOnlyWhenRowsArriveInOrder) {
    // At 100 steps each of the 20 driver records makes its own report, so a percentage divided by
    // 5 tells how many records were read.
    Program.Program.Session->SetProgressSteps(100);
    struct Case {
        std::string Text;
        Rows Expected;
        uint16_t LastReportBefore100;   // the driver record the loop read last
    };
    // Rows arriving in result order let the loop stop at the first record past the limit. TOP 5
    // stops at record 6 (30), and Grp, read through ByGrp, at record 4 (20). For DISTINCT the five
    // rows of group 0 come first, the second value appears at record 6, and record 7 ends the loop
    // (35). Val has no index, so a later row could still belong and all the records are read: 95
    // is the last report before 100.
    const std::vector<Case> cases = {
        {"SELECT Id FROM t TOP 5", {{"5"}, {"4"}, {"3"}, {"2"}, {"1"}}, 30},
        {"SELECT Id, Grp FROM t ORDER BY Grp TOP 3", {{"4", "0"}, {"8", "0"}, {"12", "0"}}, 20},
        {"SELECT Id, Val FROM t ORDER BY Val TOP 3", {{"1", "0.5"}, {"2", "1"}, {"3", "1.5"}}, 95},
        {"SELECT DISTINCT Grp FROM t ORDER BY Grp TOP 2", {{"0"}, {"1"}}, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Progress.clear();
        EXPECT_EQ(RowsOf(c.Text), c.Expected);
        // Keeps the size() - 2 below from wrapping around when there are fewer than two reports.
        ASSERT_GE(Progress.size(), 2u);
        EXPECT_EQ(Progress.back(), 100);
        // The final report is 100 even for a result that stopped early, so the entry before it
        // shows where reading ended.
        EXPECT_EQ(Progress[Progress.size() - 2], c.LastReportBefore100);
    }
}

// A candidate that sorts after every kept row is not appended and dropped
// again: rows arriving in ORDER BY order leave the first n RecordIDs alone.
TEST_F(ResultTest, TopWithoutAnIndexOrderAppendsOnlyRowsThatBelong) {
    TDataCursor& result = Execute("SELECT Id, Val FROM t ORDER BY Val TOP 3");
    EXPECT_EQ(ResultRows(result), (Rows{{"1", "0.5"}, {"2", "1"}, {"3", "1.5"}}));
    // Val rises with Id, so the first three rows read are the ones kept and the other 17 all sort
    // after them. Appending those and deleting them again would have pushed the last RecordID
    // beyond 3.
    EXPECT_EQ(result.GetLastRecordId(), 3);
}

TEST_F(ResultTest, MaxRowCountCutsPlainInputAndFinishedDistinctRows) {
    MaxRowCount = 3;
    // Only the count is compared: the limit cuts the input, so which three rows remain depends on
    // the reading order and not on Name.
    EXPECT_EQ(RowsOf("SELECT Id, Name FROM t ORDER BY Name").size(), 3u);
    // Here the limit applies to distinct rows rather than source rows. The first three source rows
    // in ByGrp order all have Grp 0, so cutting the input would leave a single row.
    EXPECT_EQ(RowsOf("SELECT DISTINCT Grp FROM t ORDER BY Grp"), (Rows{{"0"}, {"1"}, {"2"}}));
}

TEST_F(ResultTest, AbortKeepsTheRowsMade) {
    Program.Program.Session->SetProgressSteps(100);
    AbortAtFirstReport = true;
    // Starts as true so that the false expected below must have come from the execution.
    bool completed = true;
    TDataCursor& result = Execute("SELECT Id, Name FROM t ORDER BY Name", &completed);
    EXPECT_FALSE(completed);
    // The abort is answered at the first report, 5 percent, and no report follows it, not even the
    // closing 100. The row of that first record is still in the result.
    EXPECT_EQ(Progress, (std::vector<uint16_t>{5}));
    EXPECT_EQ(ResultRows(result).size(), 1u);
}

}  // namespace
}  // namespace varnok4_test
