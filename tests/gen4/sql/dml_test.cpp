// INSERT, UPDATE and DELETE executed end to end: the target columns and
// values, the rows they write (BLOBs, NULLs, conversions), INSERT ... SELECT
// from live and canned SELECTs, joined UPDATE and DELETE with the target as
// the driver, joins of the target to itself, parameters, rights on a server session, and the counts and
// plan footer the statements report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/values.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using Rows = std::vector<std::vector<std::string>>;

// `t`: Id (primary key), Name, Qty, Day (date), Notes (memo), and the hidden
// field Code with the default 7. `u` and `v`: Id and Label, `w`: Id and
// Notes (memo), no keys.
class DmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        TFieldDescriptor code = MakeField(6, "Code", dtInteger);
        code.SetHidden(true);
        code.SetDefaultText("7");
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10), MakeField(3, "Qty", dtInteger),
                    MakeField(4, "Day", dtDate), MakeField(5, "Notes", dtBlob, 0, dstMemo), code});
        Program.MakeTable("t", CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true)}));
        for (const char* name : {"u", "v"})
            Program.MakeTable(name, CursorTableDefinition({MakeField(1, "Id", dtInteger),
                                                           MakeField(2, "Label", dtString, 10)}));
        Program.MakeTable("w", CursorTableDefinition({MakeField(1, "Id", dtInteger),
                                                      MakeField(2, "Notes", dtBlob, 0, dstMemo)}));
    }

    // Executes a prepared statement without parameters.
    static void Execute(TQueryStatement& statement, std::string* plan = nullptr) {
        TDataCursor* result = nullptr;
        std::string planText;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, plan != nullptr, planText);
        if (plan != nullptr) *plan = planText;
    }

    // Prepares and executes `text`; the statement stays for the caller.
    std::unique_ptr<TQueryStatement> Run(const std::string& text, std::string* plan = nullptr) {
        auto statement = Program.Prepare(text);
        Execute(*statement, plan);
        return statement;
    }

    int32_t Affected(const std::string& text) { return Run(text)->RowsAffected; }

    // Executes with parameter values in marker order: integers, or texts of
    // at most 10 characters.
    static void ExecuteWith(TQueryStatement& statement, const std::vector<FilterValue>& values) {
        std::vector<TFieldDescriptor> fields;
        uint16_t offset = 0;
        for (const FilterValue& value : values) {
            fields.push_back(value.Number ? MakeField(1, "P", dtInteger) : MakeField(1, "P", dtString, 10));
            fields.back().SetNullOffset(offset);
            offset = uint16_t(offset + 1 + fields.back().PhysicalSize());
        }
        std::vector<uint8_t> record(offset, 0);
        std::vector<const TFieldDescriptor*> descriptors;
        for (size_t i = 0; i < values.size(); ++i) {
            uint8_t* field = record.data() + fields[i].NullOffset();
            field[0] = 1;
            if (values[i].Number)
                std::memcpy(field + 1, &*values[i].Number, 4);
            else
                std::memcpy(field + 1, values[i].Text->c_str(), values[i].Text->size());
            descriptors.push_back(&fields[i]);
        }
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, uint16_t(values.size()), descriptors.data(), int32_t(descriptors.size()),
                                   record.data(), int32_t(record.size()), false, plan);
    }

    std::string ExecuteError(const std::string& text) {
        try {
            Run(text);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // Ids 1 to `count` into t, Name "n" + Id, Qty = Id * 10.
    void FillT(int32_t count) {
        for (int32_t id = 1; id <= count; ++id)
            Run("INSERT INTO t (Id, Name, Qty) VALUES (" + std::to_string(id) + ", 'n" + std::to_string(id) +
                "', " + std::to_string(id * 10) + ")");
    }

    SqlProgram Program;
};

std::string Day(const char* text) { return std::to_string(ParseCanonicalDayNumber(text)); }

// ---- INSERT ... VALUES ------------------------------------------------------------

TEST_F(DmlTest, InsertWithoutColumnListFillsTheVisibleFieldsAndHiddenOnesKeepTheirDefaults) {
    EXPECT_EQ(Affected("INSERT INTO t VALUES (1, 'one', 5, '2024-02-29', 'a memo')"), 1);
    EXPECT_EQ(Program.Rows("SELECT Id, Name, Qty, Day, Notes, Code FROM t"),
              (Rows{{"1", "one", "5", Day("2024-02-29"), "a memo", "7"}}));
}

TEST_F(DmlTest, InsertWithColumnListWritesNamedColumnsInTheirOrderAndLeavesTheRestNull) {
    Run("INSERT INTO t (Qty, Id) VALUES (2 + 3, 9)");
    Run("INSERT INTO t (Id, Name, Notes) VALUES (10, NULL, NULL)");
    EXPECT_EQ(Program.Rows("SELECT Id, Name, Qty, Day, Notes, Code FROM t ORDER BY Id"),
              (Rows{{"9", "NULL", "5", "NULL", "NULL", "7"}, {"10", "NULL", "NULL", "NULL", "NULL", "7"}}));
}

TEST_F(DmlTest, InsertConvertsAValueToTheColumnsType) {
    // A float into an integer column, an integer into a date's neighbour types.
    Run("INSERT INTO t (Id, Qty) VALUES (1, 2.0 * 4)");
    EXPECT_EQ(Program.Rows("SELECT Qty FROM t"), (Rows{{"8"}}));
}

TEST_F(DmlTest, AKeyViolationPassesUnchangedAndWritesNothing) {
    FillT(1);
    const std::string message = ExecuteError("INSERT INTO t (Id) VALUES (1)");
    EXPECT_NE(message.find("9729"), std::string::npos) << message;
    EXPECT_EQ(Program.Rows("SELECT COUNT(*) FROM t"), (Rows{{"1"}}));
}

TEST_F(DmlTest, ParametersAreCheckedAndWrittenAgainAtEveryExecution) {
    auto insert = Program.Prepare("INSERT INTO t (Id, Name, Day) VALUES (?, ?, ?)");
    ExecuteWith(*insert, {{1}, {{}, "first"}, {{}, "2024-01-02"}});
    ExecuteWith(*insert, {{2}, {{}, "second"}, {{}, "2023-12-31"}});
    auto update = Program.Prepare("UPDATE t SET Name = ? WHERE Id = ?");
    ExecuteWith(*update, {{{}, "changed"}, {2}});
    EXPECT_EQ(Program.Rows("SELECT Id, Name, Day FROM t ORDER BY Id"),
              (Rows{{"1", "first", Day("2024-01-02")}, {"2", "changed", Day("2023-12-31")}}));
    // A text bound for the date column that is no date is refused as the same constant written there is.
    try {
        ExecuteWith(*insert, {{3}, {{}, "third"}, {{}, "2023-02-30"}});
        ADD_FAILURE() << "an invalid date was taken";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11949);
    }
    EXPECT_EQ(Program.PrepareError("INSERT INTO t (Id, Day) VALUES (3, '2023-02-30')"),
              "VARNOK Engine Error # 11949 SQL parsing error - Expected NULL, Date, Time, or Timestamp expression but "
              "instead found '2023-02-30' in INSERT SQL statement at line 1, column 36");
    EXPECT_EQ(Program.Rows("SELECT COUNT(*) FROM t"), (Rows{{"2"}}));
}

// A prepared INSERT leaves its target's view to catch up later: run again and
// again between other statements' changes, after a refused key and into freed
// slots, it still writes each row once and where the rows belong.
TEST_F(DmlTest, APreparedInsertRunAgainBetweenOtherChangesWritesEveryRowOnce) {
    auto insert = Program.Prepare("INSERT INTO t (Id, Name, Qty) VALUES (?, ?, ?)");
    auto put = [&](int32_t id) { ExecuteWith(*insert, {{id}, {{}, "n" + std::to_string(id)}, {id * 10}}); };
    for (int32_t id = 1; id <= 30; ++id) put(id);
    Run("DELETE FROM t WHERE Id > 25 OR Id = 3");
    Run("UPDATE t SET Qty = 0 WHERE Id = 4");
    for (int32_t id = 31; id <= 35; ++id) put(id);
    EXPECT_THROW(put(31), EVARNOKEngineError);
    // Into the slots the deletions freed.
    put(3);
    put(26);
    EXPECT_EQ(Program.Rows("SELECT COUNT(*), SUM(Qty), MIN(Id), MAX(Id) FROM t"),
              (Rows{{"31", std::to_string(25 * 26 / 2 * 10 - 40 + (31 + 32 + 33 + 34 + 35) * 10 + 260), "1",
                     "35"}}));
    EXPECT_EQ(Program.Rows("SELECT Id FROM t WHERE Id < 5 OR (Id >= 24 AND Id <= 32) ORDER BY Id"),
              (Rows{{"1"}, {"2"}, {"3"}, {"4"}, {"24"}, {"25"}, {"26"}, {"31"}, {"32"}}));
    EXPECT_EQ(Program.Rows("SELECT Id, Name FROM t WHERE Id = 26 OR Id = 3 ORDER BY Id"),
              (Rows{{"3", "n3"}, {"26", "n26"}}));
}

// ---- BLOB targets ---------------------------------------------------------------

TEST_F(DmlTest, BlobTargetsAreWrittenWholeAndUpdateTruncatesThemFirst) {
    const std::string longText(3000, 'x');
    Run("INSERT INTO t (Id, Notes) VALUES (1, '" + longText + "')");
    Run("INSERT INTO t (Id, Notes) VALUES (2, 'two')");
    EXPECT_EQ(Program.Rows("SELECT Notes FROM t WHERE Id = 1"), (Rows{{longText}}));
    Run("UPDATE t SET Notes = 'short' WHERE Id = 1");
    Run("UPDATE t SET Notes = NULL WHERE Id = 2");
    EXPECT_EQ(Program.Rows("SELECT Id, Notes FROM t ORDER BY Id"), (Rows{{"1", "short"}, {"2", "NULL"}}));
    // A memo value from the row itself, extended.
    Run("UPDATE t SET Notes = Notes + '!' WHERE Id = 1");
    EXPECT_EQ(Program.Rows("SELECT Notes FROM t WHERE Id = 1"), (Rows{{"short!"}}));
    // Copied by INSERT ... SELECT from a live and from a canned SELECT.
    Run("INSERT INTO w SELECT Id, Notes FROM t");
    Run("INSERT INTO w SELECT Id + 10, Notes FROM w");
    EXPECT_EQ(Program.Rows("SELECT Id, Notes FROM w ORDER BY Id"),
              (Rows{{"1", "short!"}, {"2", "NULL"}, {"11", "short!"}, {"12", "NULL"}}));
}

TEST_F(DmlTest, AValueItsColumnCannotHoldIsATypeMismatchAtExecution) {
    FillT(1);
    auto failing = Program.Prepare("UPDATE t SET Qty = 1E30");
    try {
        Execute(*failing);
        ADD_FAILURE() << "1E30 was written into an integer column";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(),
                     "VARNOK Engine Error # 11950 SQL execution error - Internal error: type mismatch between column "
                     "Qty and constant value 1E30 in UPDATE statement");
    }
    // The failed edit gave its record lock back: another statement changes the record.
    Run("UPDATE t SET Qty = 10");
    EXPECT_EQ(ExecuteError("INSERT INTO t (Id, Qty) VALUES (2, 1E30)"),
              "VARNOK Engine Error # 11950 SQL execution error - Internal error: type mismatch between column Qty "
              "and constant value 1E30 in INSERT statement");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t"), (Rows{{"1", "10"}}));
}

// ---- INSERT ... SELECT ------------------------------------------------------------

TEST_F(DmlTest, InsertSelectFromALiveSelectReadsTheTablesOwnFields) {
    FillT(4);
    // The SELECT is live: its columns come in another order than the
    // table's fields, and a calculated one reads the row as well.
    auto statement = Program.Prepare("INSERT INTO u (Label, Id) SELECT Name, Qty + Id FROM t WHERE Id > 1");
    EXPECT_TRUE(statement->RootQuery->InsertSelectQuery()->LiveResult);
    Execute(*statement);
    EXPECT_EQ(Program.Rows("SELECT Id, Label FROM u ORDER BY Id"),
              (Rows{{"22", "n2"}, {"33", "n3"}, {"44", "n4"}}));
}

TEST_F(DmlTest, InsertSelectReadingTheTargetIsCannedAndCopiesEachRowOnce) {
    FillT(3);
    auto statement = Program.Prepare("INSERT INTO t (Id, Name) SELECT Id + 100, Name FROM t");
    EXPECT_FALSE(statement->RootQuery->InsertSelectQuery()->LiveResult);
    Execute(*statement);
    EXPECT_EQ(Program.Rows("SELECT Id, Name FROM t ORDER BY Id"),
              (Rows{{"1", "n1"}, {"2", "n2"}, {"3", "n3"}, {"101", "n1"}, {"102", "n2"}, {"103", "n3"}}));
}

TEST_F(DmlTest, InsertSelectOfAGroupedSelectReadsItsResultColumnsByPosition) {
    FillT(5);
    // AVG keeps a hidden count column in the result table after its own.
    Run("INSERT INTO u SELECT AVG(Qty), MIN(Name) FROM t WHERE Id > 1");
    EXPECT_EQ(Program.Rows("SELECT Id, Label FROM u"), (Rows{{"35", "n2"}}));
}

// ---- UPDATE ---------------------------------------------------------------------

TEST_F(DmlTest, UpdateChangesEveryMatchingRowFromItsOwnValues) {
    FillT(5);
    Run("UPDATE t SET Qty = Qty + Id, Name = 'x' + Name WHERE Id >= 2 AND Id <= 4");
    EXPECT_EQ(Program.Rows("SELECT Id, Name, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "n1", "10"}, {"2", "xn2", "22"}, {"3", "xn3", "33"}, {"4", "xn4", "44"}, {"5", "n5", "50"}}));
    // Each change takes the record out of the filtered rows it was found in,
    // filtered by a scan or through the index.
    Run("UPDATE t SET Qty = 0 WHERE Qty > 20");
    Run("UPDATE t SET Id = Id - 100 WHERE Id >= 2");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"-98", "0"}, {"-97", "0"}, {"-96", "0"}, {"-95", "0"}, {"1", "10"}}));
}

TEST_F(DmlTest, ChangesWriteTheStoredRecordWhateverALiveResultReadThroughTheSameBuffers) {
    FillT(4);
    // A live result with a calculated column reads the table's records into
    // buffers it widens for the calculated value.
    auto live = Program.NewStatement();
    live->RequestLive = true;
    live->PrepareStatement("SELECT Id, Qty, Qty * 2 AS Twice FROM t");
    ASSERT_TRUE(live->LiveResult);
    TDataCursor* result = nullptr;
    std::string plan;
    live->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ResultRows(*result).size(), 4u);
    // The changes below write those same buffers with the table's own
    // records, which are shorter.
    Run("UPDATE t SET Qty = Qty + 1 WHERE Id <= 2");
    Run("DELETE FROM t WHERE Id = 3");
    Run("INSERT INTO t (Id, Qty) VALUES (9, 90)");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "11"}, {"2", "21"}, {"4", "40"}, {"9", "90"}}));
    result->Refresh();
    EXPECT_EQ(ResultRows(*result),
              (Rows{{"1", "11", "22"}, {"2", "21", "42"}, {"4", "40", "80"}, {"9", "90", "180"}}));
}

// The statements read and write the table through a database of their own,
// so a cursor on the test's database holds it as another program would.
// Without strict change detection that cursor may read its cached copy of a
// row a statement just changed; an edit begun from that copy is refused, and
// the edit begun from the row read again keeps the statement's change. With
// it, every read is of the row as it is now.
TEST_F(DmlTest, AnEditBegunFromARowReadBeforeAStatementChangedItNeverWritesOverTheChange) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict change detection" : "change detection on a cache miss");
        FillT(3);
        Program.Program.Session->SetStrictChangeDetection(strict);
        auto cursor = Program.Open("t");
        std::vector<uint8_t> record(size_t(cursor->RecordSize), 0);
        auto qty = [&] {
            int32_t value = 0;
            bool isNull = true;
            cursor->GetField(3, record.data(), &value, isNull);
            return isNull ? -1 : value;
        };
        ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);  // Id 1, now in the cursor's cache
        Run("UPDATE t SET Qty = Qty + 5 WHERE Id = 1");
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
        if (strict) {
            EXPECT_EQ(qty(), 15);
        } else if (qty() == 10) {
            try {
                cursor->GetCurRecord(record.data(), true);
                ADD_FAILURE() << "an edit began from a row read before it changed";
            } catch (const EVARNOKEngineError& error) {
                EXPECT_EQ(error.ErrorCode, VARNOK_KEYORRECDELETED);
            }
            ASSERT_EQ(cursor->GetCurRecord(record.data()), 0);
            EXPECT_EQ(qty(), 15);
        }
        ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
        const int32_t more = qty() + 1;
        cursor->PutField(3, record.data(), &more);
        cursor->ModifyRecord(record.data());
        EXPECT_EQ(Program.Rows("SELECT Qty FROM t WHERE Id = 1"), (Rows{{"16"}}));
        cursor.reset();
        Run("DELETE FROM t");
    }
}

TEST_F(DmlTest, ASubSelectOverTheTargetSeesItAsTheStatementFoundIt) {
    FillT(5);
    Run("UPDATE t SET Qty = Id - 1");
    // Qty holds 0 to 4: Ids 2 to 5 go, though each deletion takes an Id out
    // of the sub-select's rows (looked up through the primary index).
    Run("DELETE FROM t WHERE Qty IN (SELECT q.Id FROM t q)");
    EXPECT_EQ(Program.Rows("SELECT Id FROM t"), (Rows{{"1"}}));
    Run("INSERT INTO t (Id, Qty) VALUES (2, 3)");
    Run("INSERT INTO t (Id, Qty) VALUES (3, 2)");
    Run("UPDATE t SET Id = Id + 10 WHERE Qty IN (SELECT q.Id FROM t q)");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"), (Rows{{"1", "0"}, {"12", "3"}, {"13", "2"}}));
}

TEST_F(DmlTest, UpdateWithJoinsUpdatesTheTargetOfEveryJoinedRow) {
    FillT(4);
    Run("INSERT INTO u VALUES (2, 'b')");
    Run("INSERT INTO u VALUES (3, 'c')");
    Run("INSERT INTO u VALUES (3, 'd')");
    Run("UPDATE t SET Qty = t.Qty + 1, Name = u.Label FROM t, u WHERE t.Id = u.Id");
    // Row 3 meets two rows of u: each writes it, from the row as the join read it.
    EXPECT_EQ(Program.Rows("SELECT Id, Name, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "n1", "10"}, {"2", "b", "21"}, {"3", "d", "31"}, {"4", "n4", "40"}}));
    Run("UPDATE t x SET Qty = 0 FROM t x JOIN u ON x.Id = u.Id WHERE u.Label = 'b'");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t WHERE Qty = 0"), (Rows{{"2", "0"}}));
    // Each change takes the target's record out of the rows WHERE leaves it.
    Run("INSERT INTO u VALUES (4, 'e')");
    Run("UPDATE t SET Qty = t.Id + 100 FROM t, u WHERE t.Id = u.Id AND t.Qty < 100");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "10"}, {"2", "102"}, {"3", "103"}, {"4", "104"}}));
}

// ---- DELETE ---------------------------------------------------------------------

TEST_F(DmlTest, DeleteRemovesEveryMatchingRecordThoughEachDeletionMovesTheCursor) {
    FillT(10);
    Run("DELETE FROM t WHERE Id <= 3 OR Id = 5 OR Id >= 9");
    EXPECT_EQ(Program.Rows("SELECT Id FROM t ORDER BY Id"), (Rows{{"4"}, {"6"}, {"7"}, {"8"}}));
    Run("INSERT INTO u VALUES (7, 'x')");
    Run("DELETE FROM t WHERE Id IN (SELECT Id FROM u) OR Id IN (SELECT Id + 2 FROM t WHERE Id = 4)");
    EXPECT_EQ(Program.Rows("SELECT Id FROM t ORDER BY Id"), (Rows{{"4"}, {"8"}}));
    Run("DELETE FROM t");
    EXPECT_EQ(Program.Rows("SELECT COUNT(*) FROM t"), (Rows{{"0"}}));
}

// A prepared DELETE run again, with other statements' changes in between:
// every count and every NOT (which takes the live records) answers for the
// table of now.
TEST_F(DmlTest, ARepeatedDeleteLeavesAnswersForTheTableOfNow) {
    FillT(40);
    auto remove = Program.Prepare("DELETE FROM t WHERE Qty = ?");
    auto answers = [&] {
        return std::make_pair(Program.Rows("SELECT COUNT(*) FROM t")[0][0],
                              Program.Rows("SELECT COUNT(*) FROM t WHERE NOT (Id < 20)")[0][0]);
    };
    auto removeQty = [&](int32_t qty) {
        ExecuteWith(*remove, {{qty}});
        return remove->RowsAffected;
    };
    EXPECT_EQ(removeQty(50), 1);
    EXPECT_EQ(answers(), std::make_pair(std::string("39"), std::string("21")));
    EXPECT_EQ(removeQty(250), 1);
    EXPECT_EQ(removeQty(250), 0);
    EXPECT_EQ(answers(), std::make_pair(std::string("38"), std::string("20")));
    EXPECT_EQ(removeQty(300), 1);
    EXPECT_EQ(answers(), std::make_pair(std::string("37"), std::string("19")));

    Run("INSERT INTO t (Id, Name, Qty) VALUES (41, 'n41', 410)");
    Run("DELETE FROM t WHERE Id = 35");
    EXPECT_EQ(answers(), std::make_pair(std::string("37"), std::string("19")));
    EXPECT_EQ(removeQty(410), 1);
    EXPECT_EQ(answers(), std::make_pair(std::string("36"), std::string("18")));
}

TEST_F(DmlTest, DeleteWithJoinsRemovesTheTargetRecordsThatJoin) {
    struct Case {
        const char* Text;
        Rows Left;
    } cases[] = {
        {"DELETE FROM t, u WHERE t.Id = u.Id", {{"1"}, {"4"}, {"5"}}},
        {"DELETE FROM t JOIN u ON t.Id = u.Id", {{"1"}, {"4"}, {"5"}}},
        {"DELETE FROM t LEFT JOIN u ON t.Id = u.Id WHERE u.Label IS NULL", {{"2"}, {"3"}}},
        // v is joined to u, not to the target; every t row meets those pairs.
        {"DELETE FROM t, u, v WHERE u.Id = v.Id AND t.Id = v.Id", {{"1"}, {"4"}, {"5"}}},
        // Every row of t meets the pairs of u and v; v has fewer rows than t,
        // yet t stays the driver.
        {"DELETE FROM t, u JOIN v ON u.Id = v.Id", {}},
    };
    for (const Case& c : cases) {
        Run("DELETE FROM t");
        Run("DELETE FROM u");
        Run("DELETE FROM v");
        FillT(5);
        for (int32_t id : {2, 3, 3}) {
            Run("INSERT INTO u VALUES (" + std::to_string(id) + ", 'x')");
            Run("INSERT INTO v VALUES (" + std::to_string(id) + ", 'y')");
        }
        Run(c.Text);
        EXPECT_EQ(Program.Rows("SELECT Id FROM t ORDER BY Id"), c.Left) << c.Text;
    }
}

// ---- Joins of the target to itself ---------------------------------------------

// Every joined row reads the table as the statement found it: the changes
// made for earlier rows never feed later ones.
TEST_F(DmlTest, AnUpdateJoiningTheTargetToItselfReadsTheTableAsItWas) {
    struct Case {
        const char* Text;
        int32_t Affected;
        Rows After;   // Id, Qty
    } cases[] = {
        // Each row takes its predecessor's old Qty.
        {"UPDATE t SET Qty = p.Qty + 1 FROM t, t p WHERE p.Id = t.Id - 1", 4,
         {{"1", "10"}, {"2", "11"}, {"3", "21"}, {"4", "31"}, {"5", "41"}}},
        {"UPDATE t SET Qty = p.Qty + 1 FROM t INNER JOIN T p ON p.Id = t.Id - 1 WHERE t.Id <= 3", 2,
         {{"1", "10"}, {"2", "11"}, {"3", "21"}, {"4", "40"}, {"5", "50"}}},
        {"UPDATE t x SET Qty = x.Qty + p.Qty FROM t x JOIN t p ON p.Id = x.Id + 1", 4,
         {{"1", "30"}, {"2", "50"}, {"3", "70"}, {"4", "90"}, {"5", "50"}}},
        // Keys move up past records not yet read: none is met twice.
        {"UPDATE t SET Id = p.Id + 100 FROM t, t p WHERE p.Id = t.Id + 1", 4,
         {{"5", "50"}, {"102", "10"}, {"103", "20"}, {"104", "30"}, {"105", "40"}}},
        // Each joined row updates and counts, each from the record as found.
        {"UPDATE t SET Qty = t.Qty + 1 FROM t, t p WHERE p.Id > t.Id", 10,
         {{"1", "11"}, {"2", "21"}, {"3", "31"}, {"4", "41"}, {"5", "50"}}},
    };
    for (const Case& c : cases) {
        Run("DELETE FROM t");
        FillT(5);
        EXPECT_EQ(Affected(c.Text), c.Affected) << c.Text;
        EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"), c.After) << c.Text;
    }
}

TEST_F(DmlTest, ADeleteJoiningTheTargetToItselfKeepsTheRowsItStillJoins) {
    struct Case {
        const char* Text;
        int32_t Affected;
        Rows Left;
    } cases[] = {
        // Every row whose predecessor exists goes: all but the first.
        {"DELETE FROM t, t p WHERE p.Id = t.Id - 1", 4, {{"1"}}},
        {"DELETE FROM t JOIN t p ON p.Id = t.Id - 1 WHERE t.Qty > 20", 3, {{"1"}, {"2"}}},
        // A record that joins several rows goes once and counts once.
        {"DELETE FROM t, t p WHERE p.Id < t.Id", 4, {{"1"}}},
        {"DELETE FROM t, t p WHERE p.Id = t.Id + 10", 0, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
        // Only the first has no predecessor; deleting it gives the second none.
        {"DELETE FROM t LEFT JOIN t p ON p.Id = t.Id - 1 WHERE p.Id IS NULL", 1, {{"2"}, {"3"}, {"4"}, {"5"}}},
    };
    for (const Case& c : cases) {
        Run("DELETE FROM t");
        FillT(5);
        EXPECT_EQ(Affected(c.Text), c.Affected) << c.Text;
        EXPECT_EQ(Program.Rows("SELECT Id FROM t ORDER BY Id"), c.Left) << c.Text;
    }
}

// u maps rows 1, 2 and 3 of t onto each other in a ring.
TEST_F(DmlTest, AJoinOfTheTargetToItselfThroughAThirdTableReadsTheOldRows) {
    FillT(5);
    for (const char* row : {"(1, 'n2')", "(2, 'n3')", "(3, 'n1')"}) Run(std::string("INSERT INTO u VALUES ") + row);
    EXPECT_EQ(Affected("UPDATE t SET Qty = p.Qty FROM t, u, t p WHERE u.Id = t.Id AND p.Name = u.Label"), 3);
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "20"}, {"2", "30"}, {"3", "10"}, {"4", "40"}, {"5", "50"}}));
    EXPECT_EQ(Affected("DELETE FROM t, u, t p WHERE u.Id = t.Id AND p.Name = u.Label"), 3);
    EXPECT_EQ(Program.Rows("SELECT Id FROM t ORDER BY Id"), (Rows{{"4"}, {"5"}}));
}

TEST_F(DmlTest, ACopyOfTheTargetNamedThroughItsFolderIsTheTargetToo) {
    FillT(4);
    const std::string copy = "\"" + Program.Folder.Engine() + "T\" p";
    EXPECT_EQ(Affected("UPDATE t SET Qty = p.Qty + 1 FROM t, " + copy + " WHERE p.Id = t.Id - 1"), 3);
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "10"}, {"2", "11"}, {"3", "21"}, {"4", "31"}}));
    EXPECT_EQ(Affected("DELETE FROM t JOIN " + copy + " ON p.Id = t.Id - 1"), 3);
    EXPECT_EQ(Program.Rows("SELECT Id FROM t"), (Rows{{"1"}}));
}

TEST_F(DmlTest, ASelfJoinedUpdateWritesBlobsAndNullsAsTheJoinReadThem) {
    FillT(4);
    const std::string longText(700, 'a');
    Run("UPDATE t SET Notes = '" + longText + "' WHERE Id = 1");
    Run("UPDATE t SET Notes = Name WHERE Id = 2");
    Run("UPDATE t SET Notes = p.Notes, Name = p.Name, Day = NULL FROM t, t p WHERE p.Id = t.Id - 1");
    EXPECT_EQ(Program.Rows("SELECT Id, Name, Notes, Day FROM t ORDER BY Id"),
              (Rows{{"1", "n1", longText, "NULL"}, {"2", "n1", longText, "NULL"}, {"3", "n2", "n2", "NULL"},
                    {"4", "n3", "NULL", "NULL"}}));
}

TEST_F(DmlTest, APreparedSelfJoinRunsAgainAndAFailureLeavesTheTableAsItWas) {
    FillT(5);
    auto statement = Program.Prepare("UPDATE t SET Qty = p.Qty + 1 FROM t, t p WHERE p.Id = t.Id - 1 AND t.Id <= 3");
    Execute(*statement);
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t WHERE Id <= 3 ORDER BY Id"),
              (Rows{{"1", "10"}, {"2", "11"}, {"3", "21"}}));
    Execute(*statement);
    EXPECT_EQ(statement->RowsAffected, 2);
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "10"}, {"2", "11"}, {"3", "12"}, {"4", "40"}, {"5", "50"}}));
    // Id 1 would take Id 2, which is still there: the key violation rolls
    // the statement back, and later statements find the table in key order.
    EXPECT_NE(ExecuteError("UPDATE t SET Id = p.Id FROM t, t p WHERE p.Id = t.Id + 1"), "");
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "10"}, {"2", "11"}, {"3", "12"}, {"4", "40"}, {"5", "50"}}));
    EXPECT_EQ(Affected("DELETE FROM t WHERE Id >= 4"), 2);
}

// The joined rows are all read before any is written: an abort during the
// reading still writes the rows read so far, and the statement keeps its
// last interval commit as a one-pass change would.
TEST_F(DmlTest, AnAbortedSelfJoinKeepsTheLastIntervalCommit) {
    FillT(8);
    Program.Program.Session->SetProgressSteps(4);   // a report each 25 percent
    auto statement =
        Program.Prepare("UPDATE t SET Qty = p.Qty + 1 FROM t, t p WHERE p.Id = t.Id - 1 COMMIT INTERVAL 3");
    statement->SetOnQueryProgress(nullptr, [](void*, uint16_t percent, bool& abort) { abort = percent >= 50; });
    Execute(*statement);
    // Four joined rows were read by the abort at 50 percent: the first three
    // were committed at the interval, the fourth is rolled back.
    EXPECT_EQ(statement->RowsAffected, 3);
    EXPECT_EQ(Program.Rows("SELECT Id, Qty FROM t ORDER BY Id"),
              (Rows{{"1", "10"}, {"2", "11"}, {"3", "21"}, {"4", "31"}, {"5", "50"}, {"6", "60"}, {"7", "70"},
                    {"8", "80"}}));
}

// ---- Counts and plan ---------------------------------------------------------------

TEST_F(DmlTest, ThePlanFooterShowsTheRowsTheStatementChanged) {
    FillT(6);
    struct Case {
        const char* Text;
        int32_t Rows;
    } cases[] = {{"UPDATE t SET Qty = 0 WHERE Id > 2", 4},
                 {"UPDATE t SET Qty = 1 FROM t, u WHERE t.Id = u.Id", 0},
                 {"DELETE FROM t WHERE Id = 1", 1},
                 {"INSERT INTO u SELECT Id, Name FROM t", 5},
                 {"UPDATE t SET Qty = 1 FROM t, u WHERE t.Id = u.Id", 5},
                 {"INSERT INTO u VALUES (1, 'a')", 1}};
    for (const Case& c : cases) {
        std::string plan;
        auto statement = Run(c.Text, &plan);
        EXPECT_EQ(statement->RowsAffected, c.Rows) << c.Text;
        EXPECT_NE(plan.find(">>>>> " + std::to_string(c.Rows) + " rows affected in "), std::string::npos) << plan;
    }
}

TEST_F(DmlTest, AJoinedUpdatePlanShowsTheUnoptimizedScanExpression) {
    FillT(3);
    Run("INSERT INTO u VALUES (2, 'b')");
    std::string plan;
    Run("UPDATE t SET Qty = 1 FROM t, u WHERE t.Id + u.Id = 4", &plan);
    EXPECT_NE(plan.find("Scan Expression Execution\r\n-------------------------\r\n\r\nThe expression:\r\n\r\n"),
              std::string::npos)
        << plan;
    EXPECT_EQ(Program.Rows("SELECT Id FROM t WHERE Qty = 1"), (Rows{{"2"}}));
}

TEST_F(DmlTest, QueryProgressGoesByTheTargetsStepAndEndsAtAHundred) {
    FillT(10);
    Program.Program.Session->SetProgressSteps(4);   // a report each 25 percent
    for (const char* text : {"INSERT INTO u SELECT Id, Name FROM t", "UPDATE t SET Qty = 1", "DELETE FROM t"}) {
        std::vector<uint16_t> percents;
        auto statement = Program.Prepare(text);
        statement->SetOnQueryProgress(&percents, [](void* context, uint16_t percent, bool&) {
            static_cast<std::vector<uint16_t>*>(context)->push_back(percent);
        });
        Execute(*statement);
        EXPECT_EQ(percents, (std::vector<uint16_t>{30, 60, 90, 100})) << text;
    }
}

// ---- Rights on a server session ---------------------------------------------------

TEST_F(DmlTest, AServerSessionChecksTheRightOfEachDataChange) {
    struct Server {
        std::string Folder;
        TDataEngine Engine{};
        TDataSession Session{Engine};
        std::vector<TDatabaseRight> Rights{};
        int Refused = -1;   // the right refused; -1 none
    } server{Program.Folder.Engine()};
    server.Engine.SetIsServer(true);
    server.Session.SetResolveDatabaseHook(&server, [](void* context, const std::string& name, std::string& folder,
                                                      size_t) {
        if (name == "Sales") folder = static_cast<Server*>(context)->Folder;
    });
    server.Session.SetCheckRightsHook(&server, [](void* context, TDataDirectory*, TDatabaseRight right) {
        auto& s = *static_cast<Server*>(context);
        s.Rights.push_back(right);
        if (int(right) == s.Refused) throw platform::EDatabaseError("refused");
    });
    TDataDirectory database(server.Session, "Sales", server.Folder);
    struct Case {
        const char* Text;
        TDatabaseRight Right;
    } cases[] = {{"INSERT INTO t (Id) VALUES (1)", drInsert},
                 {"UPDATE t SET Qty = 2", drUpdate},
                 {"DELETE FROM t WHERE Id = 1", drDelete}};
    for (const Case& c : cases) {
        server.Refused = -1;
        server.Rights.clear();
        TQueryStatement statement(database);
        statement.PrepareStatement(c.Text);
        EXPECT_EQ(server.Rights.back(), c.Right) << c.Text;
        server.Refused = int(c.Right);
        TQueryStatement refused(database);
        EXPECT_THROW(refused.PrepareStatement(c.Text), platform::EDatabaseError) << c.Text;
    }
}

}  // namespace
}  // namespace varnok4_test
