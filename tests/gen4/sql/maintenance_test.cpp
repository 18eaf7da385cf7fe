// The table statements that maintain a table (EMPTY, OPTIMIZE, EXPORT,
// IMPORT, VERIFY, REPAIR, UPGRADE, DROP and RENAME TABLE, DROP INDEX), run
// through statement handles on real tables, and saving a result as a table.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using Rows = std::vector<std::vector<std::string>>;

constexpr int32_t March5th2024 = 738950;   // day numbers: 1899-12-30 is 693594
constexpr int32_t December31st2023 = 738885;
constexpr int32_t OneFortyFivePm = 49530250;   // 13:45:30.250 in milliseconds
constexpr int32_t NineAm = 32400000;

// What ErrorCodeOf answers for a failure that is no engine error.
constexpr uint16_t NotAnEngineError = 1;

struct ItemRow {
    int32_t Id;
    std::string Name;
    int32_t Day;
    int32_t At;
    double Price;
};

// `items`: Id, Name, Day, At, Price; the primary index on RecordID and the
// index ByName. `keyed`: the same fields with a primary key on Id.
class MaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fields = LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10),
                         MakeField(3, "Day", dtDate), MakeField(4, "At", dtTime), MakeField(5, "Price", dtFloat)});
        Program.MakeTable("items", CursorTableDefinition(Fields, {TIndexDescriptor::DefaultPrimary(),
                                                                  MakeFilterIndex(Fields, "ByName", {{2}}, false)}));
        Program.MakeTable("keyed", CursorTableDefinition(Fields, {MakeFilterIndex(Fields, "", {{1}}, true)}));
        // Appended out of name order, so that an optimize on ByName moves them.
        Fill("items", {{1, "pear", March5th2024, OneFortyFivePm, 2.5},
                       {2, "apple", December31st2023, NineAm, 10},
                       {3, "fig", March5th2024, 0, -0.125}});
        Fill("keyed", {{7, "plum", March5th2024, NineAm, 1}});
    }

    void Fill(const std::string& table, const std::vector<ItemRow>& rows) {
        auto cursor = Program.Open(table);
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        for (const ItemRow& row : rows) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(1, record.data(), &row.Id);
            cursor->PutField(2, record.data(), row.Name.c_str());
            cursor->PutField(3, record.data(), &row.Day);
            cursor->PutField(4, record.data(), &row.At);
            cursor->PutField(5, record.data(), &row.Price);
            cursor->AppendRecord(record.data());
        }
    }

    // Prepares and executes `text`; the statement stays for the caller to
    // look at (RowsAffected, the plan).
    virtual std::unique_ptr<TQueryStatement> NewStatement() { return Program.NewStatement(); }

    TQueryStatement& Execute(const std::string& text, bool wantPlan = false) {
        if (!Statement) Statement = NewStatement();
        Statement->PrepareStatement(text);
        TDataCursor* result = nullptr;
        std::string plan;
        Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, wantPlan, plan);
        Plan = plan;
        return *Statement;
    }

    // The engine error `text` raises on a fresh statement; 0 when none.
    uint16_t ErrorCodeOf(const std::string& text) {
        Statement.reset();
        try {
            Execute(text);
        } catch (const EVARNOKEngineError& error) {
            Statement.reset();
            return error.ErrorCode;
        } catch (const std::exception&) {
            Statement.reset();
            return NotAnEngineError;
        }
        Statement.reset();
        return 0;
    }

    Rows ItemRows(const std::string& table = "items") { return Program.Rows("SELECT * FROM " + table + " ORDER BY Id"); }

    // The Ids of a table in physical record order.
    std::vector<std::string> PhysicalOrder(const std::string& table) {
        auto cursor = Program.Open(table);
        cursor->SwitchToIndex(255);
        std::vector<std::string> ids;
        for (const auto& row : ResultRows(*cursor)) ids.push_back(row[0]);
        return ids;
    }

    std::string Quoted(const std::string& path) const { return "\"" + path + "\""; }

    std::vector<TFieldDescriptor> Fields;
    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement;
    std::string Plan;
};

const Rows AllItems = {{"1", "pear", "738950", "49530250", "2.5"},
                       {"2", "apple", "738885", "32400000", "10"},
                       {"3", "fig", "738950", "0", "-0.125"}};

// ---- Rows affected ---------------------------------------------------------------

// EMPTY reports the records the table had, OPTIMIZE, EXPORT and IMPORT the
// records they moved, every other table statement none; the plan's footer
// shows the same count.
TEST_F(MaintenanceTest, EachStatementReportsItsRowsAffectedInTheFooterToo) {
    const std::string file = Quoted(Program.Folder.Path("items.txt"));
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"VERIFY TABLE items", 0},
        {"REPAIR TABLE items", 0},
        {"OPTIMIZE TABLE items", 3},
        {"EXPORT TABLE items TO " + file, 3},
        {"IMPORT TABLE items FROM " + file, 3},
        {"EMPTY TABLE items", 6},
        {"DROP INDEX items.ByName", 0},
        {"RENAME TABLE items TO goods", 0},
        {"DROP TABLE goods", 0},
    };
    for (const auto& [text, rows] : cases) {
        Statement.reset();
        EXPECT_EQ(Execute(text, true).RowsAffected, rows) << text;
        EXPECT_NE(Plan.find(">>>>> " + std::to_string(rows) + " rows affected in "), std::string::npos) << text;
    }
    EXPECT_FALSE(Program.Folder.Exists("goods.dat"));
    EXPECT_FALSE(Program.Folder.Exists("items.dat"));
}

TEST_F(MaintenanceTest, EmptyTableExecutedAgainCountsAgain) {
    TQueryStatement& statement = Execute("EMPTY TABLE items");
    EXPECT_EQ(statement.RowsAffected, 3);
    EXPECT_EQ(ItemRows(), Rows{});
    Fill("items", {{9, "kiwi", 0, 0, 0}});
    TDataCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    EXPECT_EQ(statement.RowsAffected, 1);
}

// ---- IF EXISTS and the table's other users -----------------------------------------

TEST_F(MaintenanceTest, IfExistsOnAMissingTableDoesNothingAndWithoutItTheTableIsMissed) {
    const std::string file = Quoted(Program.Folder.Path("none.txt"));
    for (const std::string statement :
         {"EMPTY TABLE", "OPTIMIZE TABLE", "VERIFY TABLE", "REPAIR TABLE", "UPGRADE TABLE", "DROP TABLE"}) {
        EXPECT_EQ(ErrorCodeOf(statement + " IF EXISTS nosuch"), 0) << statement;
        EXPECT_NE(ErrorCodeOf(statement + " nosuch"), 0) << statement;
    }
    for (const std::string& text :
         std::vector<std::string>{"EXPORT TABLE IF EXISTS nosuch TO " + file, "IMPORT TABLE IF EXISTS nosuch FROM " + file,
                                  "RENAME TABLE IF EXISTS nosuch TO other", "DROP INDEX IF EXISTS nosuch.ByName"}) {
        EXPECT_EQ(ErrorCodeOf(text), 0) << text;
    }
    EXPECT_NE(ErrorCodeOf("RENAME TABLE nosuch TO other"), 0);
    EXPECT_FALSE(Program.Folder.Exists("none.txt"));
    EXPECT_FALSE(Program.Folder.Exists("other.dat"));
}

// Every statement but EXPORT and IMPORT without EXCLUSIVE wants the table to
// itself; while another cursor reads it, the cursor's refusal comes through
// and the table is as it was. Each closes what it opened: afterwards the
// table can be had exclusively again.
TEST_F(MaintenanceTest, ExclusiveStatementsFailWithTheCursorsErrorWhileAnotherCursorUsesTheTable) {
    const std::string file = Quoted(Program.Folder.Path("items.txt"));
    {
        auto reader = Program.Open("items");
        EXPECT_EQ(Execute("EXPORT TABLE items TO " + file).RowsAffected, 3);
        for (const std::string& text : std::vector<std::string>{"EMPTY TABLE items", "OPTIMIZE TABLE items", "VERIFY TABLE items", "REPAIR TABLE items",
              "UPGRADE TABLE items", "DROP TABLE items", "RENAME TABLE items TO goods", "DROP INDEX items.ByName",
              "EXPORT TABLE items EXCLUSIVE TO " + file, "IMPORT TABLE items EXCLUSIVE FROM " + file}) {
            EXPECT_EQ(ErrorCodeOf(text), 11013) << text;
        }
        EXPECT_EQ(ErrorCodeOf("IMPORT TABLE items FROM " + file), 0);
    }
    EXPECT_EQ(ItemRows().size(), 6u);
    EXPECT_TRUE(Program.Open("items")->IndexExists("ByName"));
    EXPECT_NE(Program.Open("items", true), nullptr);
}

// ---- EXPORT and IMPORT --------------------------------------------------------------

TEST_F(MaintenanceTest, ExportWritesTheDefaultFormatsAndImportReadsTheFileBack) {
    const std::string file = Quoted(Program.Folder.Path("items.txt"));
    EXPECT_EQ(Execute("EXPORT TABLE items TO " + file).RowsAffected, 3);
    EXPECT_EQ(Program.Folder.ReadFile("items.txt"),
              "1,\"pear\",2024-03-05,01:45:30.250 PM,2.5\r\n"
              "2,\"apple\",2023-12-31,09:00:00.000 AM,10\r\n"
              "3,\"fig\",2024-03-05,12:00:00.000 AM,-0.125\r\n");

    Program.MakeTable("copy", CursorTableDefinition(Fields));
    Statement.reset();
    EXPECT_EQ(Execute("IMPORT TABLE copy FROM " + file).RowsAffected, 3);
    EXPECT_EQ(ItemRows("copy"), AllItems);
}

TEST_F(MaintenanceTest, ExportAndImportTakeTheirOptions) {
    const std::string file = Quoted(Program.Folder.Path("some.txt"));
    EXPECT_EQ(Execute("EXPORT TABLE items TO " + file +
                      " DELIMITER ';' WITH HEADERS COLUMNS (Price, Name, Day) DATE 'dd.mm.yyyy' DECIMAL ','")
                  .RowsAffected,
              3);
    EXPECT_EQ(Program.Folder.ReadFile("some.txt"),
              "\"Price\";\"Name\";\"Day\"\r\n"
              "2,5;\"pear\";05.03.2024\r\n"
              "10;\"apple\";31.12.2023\r\n"
              "-0,125;\"fig\";05.03.2024\r\n");

    // The headers name the columns, so the import finds them in any order.
    Program.MakeTable("copy", CursorTableDefinition(Fields));
    Statement.reset();
    EXPECT_EQ(Execute("IMPORT TABLE copy FROM " + file + " DELIMITER ';' WITH HEADERS DATE 'dd.mm.yyyy' DECIMAL ','")
                  .RowsAffected,
              3);
    EXPECT_EQ(Program.Rows("SELECT Name, Day, Price, Id FROM copy ORDER BY Name"),
              (Rows{{"apple", "738885", "10", "NULL"}, {"fig", "738950", "-0.125", "NULL"},
                    {"pear", "738950", "2.5", "NULL"}}));
}

// A column that is no field fails before a byte is written, and the cursor
// is closed again: the table can then be emptied, which needs it exclusively.
TEST_F(MaintenanceTest, ColumnsNamingNoFieldFailWith9985AndLeaveTheTableClosed) {
    const std::string file = Quoted(Program.Folder.Path("bad.txt"));
    EXPECT_EQ(ErrorCodeOf("EXPORT TABLE items TO " + file + " COLUMNS (Id, nosuch)"), 9985);
    EXPECT_EQ(ErrorCodeOf("IMPORT TABLE items FROM " + file + " COLUMNS (nosuch)"), 9985);
    EXPECT_FALSE(Program.Folder.Exists("bad.txt"));
    EXPECT_EQ(Execute("EMPTY TABLE items").RowsAffected, 3);
}

// ---- VERIFY, REPAIR, UPGRADE, OPTIMIZE: what reaches the statement's callbacks -----

struct Reports {
    std::vector<std::string> Log;
    std::vector<std::pair<std::string, uint16_t>> Steps;
    std::vector<uint16_t> Progress;

    void Listen(TQueryStatement& statement) {
        statement.SetOnLog(this, [](void* context, const std::string& text) {
            static_cast<Reports*>(context)->Log.push_back(text);
        });
        statement.SetOnSteppedProgress(this, [](void* context, const std::string& step, uint16_t percent) {
            static_cast<Reports*>(context)->Steps.emplace_back(step, percent);
        });
        statement.SetOnProgress(this, [](void* context, uint16_t percent) {
            static_cast<Reports*>(context)->Progress.push_back(percent);
        });
    }
    bool HasStep(const std::string& step) const {
        for (const auto& [text, percent] : Steps)
            if (text == step) return true;
        return false;
    }
};

TEST_F(MaintenanceTest, VerifyRepairAndUpgradeForwardLogLinesAndSteppedProgress) {
    struct Case {
        std::string Text;
        std::string Step;   // a step the run reports
        std::string Line;   // a log line it writes
    };
    const std::vector<Case> cases = {
        {"VERIFY TABLE items", "Verifying headers", ""},
        {"REPAIR TABLE items", "Repairing headers", ""},
        {"REPAIR TABLE items FORCEINDEXREBUILD", "Rebuilding indexes", ""},
        {"UPGRADE TABLE items", "", "items is already at the highest table version of 4.00, upgrade aborted"},
    };
    for (const Case& c : cases) {
        Reports reports;
        Statement = Program.NewStatement();
        reports.Listen(*Statement);
        Execute(c.Text);
        if (!c.Step.empty()) {
            EXPECT_TRUE(reports.HasStep(c.Step)) << c.Text;
        }
        EXPECT_FALSE(reports.Log.empty()) << c.Text;
        if (!c.Line.empty()) {
            EXPECT_EQ(reports.Log, std::vector<std::string>{c.Line}) << c.Text;
        }
    }
    EXPECT_EQ(ItemRows(), AllItems);
}

TEST_F(MaintenanceTest, OptimizeOnAnIndexRewritesTheRecordsInItsOrderWithProgress) {
    EXPECT_EQ(PhysicalOrder("items"), (std::vector<std::string>{"1", "2", "3"}));
    Reports reports;
    Statement = Program.NewStatement();
    reports.Listen(*Statement);
    EXPECT_EQ(Execute("OPTIMIZE TABLE items ON ByName").RowsAffected, 3);
    EXPECT_EQ(PhysicalOrder("items"), (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_FALSE(reports.Progress.empty());
    EXPECT_EQ(reports.Progress.back(), 100);
    EXPECT_EQ(ItemRows(), AllItems);
    // The old files stay as the backup unless NOBACKUP.
    const std::string backup = "items" + Program.Program.Engine.TableDataBackupExtension();
    EXPECT_TRUE(Program.Folder.Exists(backup));
    std::filesystem::remove(Program.Folder.OsPath(backup));
    Execute("OPTIMIZE TABLE items NOBACKUP");
    EXPECT_FALSE(Program.Folder.Exists(backup));
    EXPECT_EQ(ErrorCodeOf("OPTIMIZE TABLE items ON nosuch"), 10022);
}

// ---- DROP TABLE, RENAME TABLE, DROP INDEX ----------------------------------------------

TEST_F(MaintenanceTest, RenamedTableIsReadUnderItsNewName) {
    EXPECT_EQ(Execute("RENAME TABLE items TO goods").ResultTableName, "items");
    EXPECT_EQ(ItemRows("goods"), AllItems);
    EXPECT_FALSE(Program.Folder.Exists("items.dat"));
    EXPECT_NE(ErrorCodeOf("SELECT * FROM items"), 0);
    // The new name is taken: the rename is refused and both tables stay.
    EXPECT_EQ(ErrorCodeOf("RENAME TABLE keyed TO goods"), 11013);
    EXPECT_EQ(ItemRows("keyed").size(), 1u);
}

TEST_F(MaintenanceTest, DropIndexFollowsThePrimaryRules) {
    // Without a primary key of the user's, IF EXISTS leaves the primary index
    // alone: not a byte of the index file changes. Without it the cursor
    // deletes the one on RecordID, which it keeps as the primary index.
    const std::string indexFile = "items" + Program.Program.Engine.TableIndexExtension();
    const std::string before = Program.Folder.ReadFile(indexFile);
    EXPECT_EQ(ErrorCodeOf("DROP INDEX IF EXISTS items.PRIMARY"), 0);
    EXPECT_EQ(Program.Folder.ReadFile(indexFile), before);
    EXPECT_EQ(ErrorCodeOf("DROP INDEX items.Primary"), 0);
    EXPECT_TRUE(Program.Open("items")->HasNoPrimaryKey());
    EXPECT_TRUE(Program.Open("items")->IndexExists("ByName"));

    // A user's primary key goes, with or without IF EXISTS; the table then
    // has the one on RecordID.
    EXPECT_FALSE(Program.Open("keyed")->HasNoPrimaryKey());
    EXPECT_EQ(ErrorCodeOf("DROP INDEX IF EXISTS keyed.PRIMARY"), 0);
    EXPECT_TRUE(Program.Open("keyed")->HasNoPrimaryKey());

    // Other names: IF EXISTS passes over a missing index; without it the
    // cursor's unknown-index error comes through.
    EXPECT_EQ(ErrorCodeOf("DROP INDEX IF EXISTS items.nosuch"), 0);
    EXPECT_EQ(ErrorCodeOf("DROP INDEX items.nosuch"), 10022);
    EXPECT_EQ(ErrorCodeOf("DROP INDEX items.byname"), 0);
    EXPECT_FALSE(Program.Open("items")->IndexExists("ByName"));
    EXPECT_EQ(ItemRows(), AllItems);
}

TEST_F(MaintenanceTest, TableStatementsNameTheirTableAsResultTableName) {
    for (const std::string text : {"EMPTY TABLE items", "DROP TABLE IF EXISTS items", "VERIFY TABLE \"items.dat\"",
                                    "DROP INDEX items.ByName"}) {
        EXPECT_EQ(Program.Prepare(text)->ResultTableName, "items") << text;
    }
    // A path names the database too.
    EXPECT_EQ(Program.Prepare("EMPTY TABLE " + Quoted(Program.Folder.Path("keyed.dat")))->ResultTableName, "keyed");
}

// ---- Saving a result -------------------------------------------------------------------

TEST_F(MaintenanceTest, SaveResultToTableCopiesALiveAndACannedResultWithProgress) {
    struct Case {
        std::string Text;
        bool Live;
        Rows Saved;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM items WHERE Id >= 2", true,
         {{"2", "apple", "738885", "32400000", "10"}, {"3", "fig", "738950", "0", "-0.125"}}},
        {"SELECT Name, Id * 2 AS Twice FROM items WHERE Id <> 2 ORDER BY Name", false,
         {{"fig", "6"}, {"pear", "2"}}},
    };
    for (const Case& c : cases) {
        Reports reports;
        Statement = Program.NewStatement();
        Statement->RequestLive = c.Live;
        reports.Listen(*Statement);
        Execute(c.Text);
        EXPECT_EQ(Statement->LiveResult, c.Live) << c.Text;
        Statement->SaveResultToTable("", "saved", 0);
        EXPECT_FALSE(reports.Progress.empty()) << c.Text;
        Statement.reset();
        EXPECT_EQ(Program.Rows("SELECT * FROM saved ORDER BY 1"), c.Saved) << c.Text;
    }
    // Into another database, named by its folder.
    TempFolder other;
    Statement = Program.NewStatement();
    Execute("SELECT Name FROM keyed");
    Statement->SaveResultToTable(other.Engine(), "names", 0);
    EXPECT_TRUE(other.Exists("names.dat"));
    // A statement without a result has nothing to copy.
    Statement = Program.NewStatement();
    Execute("VERIFY TABLE items");
    EXPECT_THROW(Statement->SaveResultToTable("", "nothing", 0), platform::EDatabaseError);
}

// ---- A server's client --------------------------------------------------------------------

// A server engine whose session serves a remote client on the program's
// folder as the database "Stock"; its rights hook refuses `Refused`. The
// statements run there, the checks read back through the program.
class ServedMaintenanceTest : public MaintenanceTest {
protected:
    ServedMaintenanceTest() {
        Engine.SetIsServer(true);
        Session.SetResolveDatabaseHook(this, [](void* context, const std::string& name, std::string& folder, size_t) {
            if (name == "Stock") folder = static_cast<ServedMaintenanceTest*>(context)->Program.Folder.Engine();
        });
        Session.SetCheckRightsHook(this, [](void* context, TDataDirectory*, TDatabaseRight right) {
            auto* test = static_cast<ServedMaintenanceTest*>(context);
            if (test->Refused && right == *test->Refused) throw platform::EDatabaseError("right refused");
        });
    }
    // The database frees the statements still registered with it.
    void TearDown() override { Statement.reset(); }

    std::unique_ptr<TQueryStatement> NewStatement() override { return std::make_unique<TQueryStatement>(Database); }

    // The code and the name in the error `text` raises.
    std::pair<uint16_t, std::string> RefusalOf(const std::string& text) {
        Statement.reset();
        try {
            Execute(text);
        } catch (const EVARNOKEngineError& error) {
            Statement.reset();
            return {error.ErrorCode, error.TableName};
        }
        Statement.reset();
        return {0, ""};
    }

    std::optional<TDatabaseRight> Refused;
    TDataEngine Engine;
    TDataSession Session{Engine};
    TDataDirectory Database{Session, "Stock", Program.Folder.Engine()};
};

TEST_F(ServedMaintenanceTest, EachStatementNeedsTheRightOfItsKind) {
    const std::vector<std::pair<std::string, TDatabaseRight>> cases = {
        {"EMPTY TABLE items", drDelete},          {"OPTIMIZE TABLE items", drMaintain},
        {"VERIFY TABLE items", drMaintain},       {"EXPORT TABLE items TO \"x.txt\"", drRead},
        {"IMPORT TABLE items FROM \"x.txt\"", drInsert}, {"DROP TABLE items", drDrop},
        {"DROP INDEX items.ByName", drDrop},      {"RENAME TABLE items TO goods", drRename},
    };
    for (const auto& [text, right] : cases) {
        Refused = right;
        Statement = NewStatement();
        EXPECT_THROW(Statement->PrepareStatement(text), platform::EDatabaseError) << text;
    }
    Refused.reset();
    EXPECT_EQ(ItemRows(), AllItems);
    EXPECT_TRUE(Program.Open("items")->IndexExists("ByName"));
}

// A client's export and import file is a bare name in the database's folder;
// an export never writes one of the engine's own files there.
TEST_F(ServedMaintenanceTest, TransferFilesStayInTheDatabasesFolderAndAreNoEngineFiles) {
    const TDataEngine& engine = Program.Program.Engine;
    std::vector<std::string> refused = {"\"..\\x.txt\"", "\"../x.txt\"",  "\"\\tmp\\x.txt\"", "\"/tmp/x.txt\"",
                                        "\"c:x.txt\"",   "\"sub\\x.txt\"", "\"..\""};
    for (const std::string& name : refused) {
        EXPECT_EQ(RefusalOf("EXPORT TABLE items TO " + name).first, 11013) << name;
        EXPECT_EQ(RefusalOf("IMPORT TABLE items FROM " + name).first, 11013) << name;
    }
    for (TTableExtension which : {teData, teIndex, teBlob, teDataBackup, teIndexTemp, teBlobUpgrade}) {
        const std::string name = "keyed" + engine.TableExtension(which);
        EXPECT_EQ(RefusalOf("EXPORT TABLE items TO \"" + name + "\""), std::make_pair(uint16_t(11013), name));
    }
    EXPECT_EQ(RefusalOf("EXPORT TABLE items TO \"KEYED.DAT \"").first, 11013);
    EXPECT_EQ(RefusalOf("EXPORT TABLE items TO \"" + engine.LockFileName() + "\"").first, 11013);
    // An in-memory database has no folder to hold the file.
    EXPECT_EQ(RefusalOf("EXPORT TABLE \"Memory\\items\" TO \"x.txt\""),
              std::make_pair(uint16_t(11013), std::string("x.txt")));
    EXPECT_EQ(ItemRows("keyed").size(), 1u);

    // A bare name is the database's folder's file, whatever the working folder.
    EXPECT_EQ(RefusalOf("EXPORT TABLE items TO \"out.txt\"").first, 0);
    EXPECT_TRUE(Program.Folder.Exists("out.txt"));
    EXPECT_EQ(RefusalOf("IMPORT TABLE keyed EXCLUSIVE FROM \"out.txt\"").first, 0);
    EXPECT_EQ(ItemRows("keyed").size(), 4u);
}

TEST_F(ServedMaintenanceTest, ANewTableNameStaysInTheDatabase) {
    for (const std::string name : {"\"..\\goods\"", "\"../goods\"", "\"..\"", "\"c:goods\""}) {
        EXPECT_EQ(RefusalOf("RENAME TABLE items TO " + name), std::make_pair(uint16_t(11013), name.substr(1, name.size() - 2)))
            << name;
    }
    EXPECT_EQ(RefusalOf("RENAME TABLE items TO goods").first, 0);
    EXPECT_TRUE(Program.Folder.Exists("goods.dat"));

    Statement = NewStatement();
    Execute("SELECT Name FROM keyed");
    try {
        Statement->SaveResultToTable("", "..\\names", 0);
        ADD_FAILURE() << "a saved result left the database";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11013);
    }
    Statement->SaveResultToTable("", "names", 0);
    EXPECT_TRUE(Program.Folder.Exists("names.dat"));
}

// Saving over a table drops it: without that right only a new table is made.
TEST_F(ServedMaintenanceTest, SavingOverATableNeedsTheRightToDropIt) {
    Refused = drDrop;
    Statement = NewStatement();
    Execute("SELECT Name FROM keyed");
    EXPECT_THROW(Statement->SaveResultToTable("", "items", 0), platform::EDatabaseError);
    EXPECT_EQ(ItemRows(), AllItems);
    Statement->SaveResultToTable("Stock", "names", 0);
    EXPECT_EQ(Program.Rows("SELECT * FROM names"), (Rows{{"plum"}}));
    Refused.reset();
    Statement->SaveResultToTable("", "items", 0);
    EXPECT_EQ(Program.Rows("SELECT * FROM items"), (Rows{{"plum"}}));
    // A new table needs the right to make tables.
    Refused = drCreate;
    EXPECT_THROW(Statement->SaveResultToTable("", "fresh", 0), platform::EDatabaseError);
    EXPECT_FALSE(Program.Directory->TableExists("fresh", false, false));
}

}  // namespace
}  // namespace varnok4_test
