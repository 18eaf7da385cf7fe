// Transactions of SQL statements: START TRANSACTION, COMMIT and ROLLBACK with
// their messages, and the transaction a data-change statement runs in, whose
// interval commits another session of the same folder sees as they happen.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/statement_transaction.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Tables t, u and src: Id the unique primary key and Pad a string, 64-byte
// records.
class TransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Pad", dtString, 32)});
        for (const char* name : {"t", "u", "src"})
            Program.MakeTable(name, CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true)}));
        // The session's own database object, which the statements' tables
        // open through as well: a transaction on it is theirs.
        Db = Program.Program.Session->OpenDatabase("", Program.Folder.Engine(), false, true, false);
        OtherSession = Program.Program.NewSession();
        Other = std::make_unique<TDataDirectory>(*OtherSession, "Other", Program.Folder.Engine());
    }

    std::unique_ptr<TDataCursor> Open(const std::string& table, bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(*Db);
        cursor->SetTableName(table);
        cursor->Exclusive = exclusive;
        cursor->OpenCursor();
        return cursor;
    }

    std::unique_ptr<TQueryStatement> Prepare(const std::string& text, bool live = false) {
        auto statement = std::make_unique<TQueryStatement>(*Db);
        statement->RequestLive = live;
        statement->PrepareStatement(text);
        return statement;
    }

    // Prepares and executes a statement without a result.
    void Execute(const std::string& text) {
        auto statement = Prepare(text);
        TDataCursor* result = nullptr;
        std::string plan;
        statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    }

    // Appends rows with the Ids `first` .. `last` through `cursor`.
    static void Append(TDataCursor& cursor, int32_t first, int32_t last) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        for (int32_t id = first; id <= last; ++id) {
            cursor.InitRecordBuffer(record.data());
            cursor.PutField(1, record.data(), &id);
            cursor.PutField(2, record.data(), "pad");
            cursor.AppendRecord(record.data());
        }
    }

    // The rows of `table` that another session sees: what has been committed.
    int32_t Committed(const std::string& table) {
        TDataCursor cursor(*Other);
        cursor.SetTableName(table);
        cursor.OpenCursor();
        return cursor.GetRecordCount();
    }

    // Runs a statement without a result; "" or the error's message.
    std::string Run(const std::string& text) {
        try {
            Execute(text);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    std::string DatabaseName() { return TQueryStatement(*Db).GetDatabaseName(); }

    SqlProgram Program;
    TDataDirectory* Db = nullptr;
    TDataSession* OtherSession = nullptr;
    std::unique_ptr<TDataDirectory> Other;
};

// ---- Transaction statements ------------------------------------------------------

TEST_F(TransactionTest, TheStatementsRefuseAStateTheyCannotChange) {
    const std::string prefix = "VARNOK Engine Error # 11950 SQL execution error - ";
    const std::string none = prefix + "No transaction in progress for " + DatabaseName() + " database";
    const std::string already = prefix + "Transaction already in progress for " + DatabaseName() + " database";
    struct Case {
        const char* Text;
        std::string Message;
    };
    const Case cases[] = {
        {"COMMIT", none},
        {"ROLLBACK WORK", none},
        {"START TRANSACTION", ""},
        {"START TRANSACTION WITH t", already},
        {"COMMIT WORK FLUSH", ""},
        {"COMMIT", none},
        {"START TRANSACTION WITH u", ""},
        {"START TRANSACTION", already},
        {"ROLLBACK", ""},
        {"ROLLBACK", none},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.Text), c.Message) << c.Text;
    EXPECT_FALSE(Db->InTransaction);
}

TEST_F(TransactionTest, CommitKeepsAndRollbackDropsWhatTheTransactionWrote) {
    auto cursor = Open("t");
    for (const char* end : {"ROLLBACK WORK", "COMMIT WORK FLUSH"}) {
        Execute("START TRANSACTION");
        Append(*cursor, 1, 3);
        EXPECT_EQ(Committed("t"), 0) << end;
        Execute(end);
        EXPECT_FALSE(Db->InTransaction) << end;
    }
    EXPECT_EQ(Committed("t"), 3);
}

TEST_F(TransactionTest, WithTablesTheTransactionCoversOnlyThose) {
    auto t = Open("t");
    auto u = Open("u");
    Execute("START TRANSACTION WITH t");
    EXPECT_TRUE(Db->RestrictedTransaction);
    Append(*t, 1, 2);
    Append(*u, 1, 2);
    EXPECT_EQ(Committed("u"), 2);
    Execute("ROLLBACK");
    EXPECT_EQ(Committed("t"), 0);
    EXPECT_EQ(Committed("u"), 2);
}

// ---- The statement's own transaction, driven row by row ---------------------------

TEST(StatementTransactionInterval, FollowsTheDataBufferSettingsAndMayBeZero) {
    struct Case {
        int32_t RecordSize, BufferSize, BufferCount, Interval;
    };
    const Case cases[] = {
        {64, 32768, 8192, 1024},  // the engine's defaults
        {4, 32768, 8192, 8192},   // capped by the buffer count
        {100, 32768, 8192, 655},  // rounded down
        {65537, 32768, 8192, 0},  // a record larger than two buffers
        {64, 128 << 20, 64 << 20, 4194304},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TStatementTransaction::DefaultInterval(c.RecordSize, c.BufferSize, c.BufferCount), c.Interval)
            << c.RecordSize << " " << c.BufferSize << " " << c.BufferCount;
}

// A live SELECT on t stands in for a data-change statement: its query and its
// writable cursor on t are what the statement's transaction works with.
class OwnTransactionTest : public TransactionTest {
protected:
    void SetUp() override {
        TransactionTest::SetUp();
        Statement = Prepare("SELECT * FROM t", true);
        Query = Statement->RootQuery.get();
        Target = Query->SourceTables[0].get();
        ASSERT_EQ(Target->Cursor->GetRecordSize(), 64);
    }

    // Writes rows `first` .. `last`, each followed by RowWritten; answers the
    // rows another session saw after each.
    std::vector<int32_t> Write(TStatementTransaction& transaction, int32_t first, int32_t last) {
        std::vector<int32_t> seen;
        for (int32_t id = first; id <= last; ++id) {
            Append(*Target->Cursor, id, id);
            transaction.RowWritten();
            seen.push_back(Committed("t"));
        }
        return seen;
    }

    std::unique_ptr<TQueryStatement> Statement;
    TDataQuery* Query = nullptr;
    TSourceTable* Target = nullptr;
};

TEST_F(OwnTransactionTest, CommitsEveryIntervalOnTheTargetAloneAndEndsWithTheLast) {
    Query->CommitIntervalGiven = true;
    Query->CommitInterval = 3;
    TStatementTransaction transaction(*Query, *Target);
    transaction.Begin();
    EXPECT_TRUE(transaction.Own());
    EXPECT_EQ(Query->TransactionTables, std::vector<std::string>{"t"});
    EXPECT_TRUE(Db->RestrictedTransaction);
    EXPECT_EQ(Write(transaction, 1, 7), (std::vector<int32_t>{0, 0, 3, 3, 3, 6, 6}));
    EXPECT_EQ(Query->RowsAffected, 6);
    EXPECT_TRUE(Db->InTransaction);
    transaction.Finish(false);
    EXPECT_FALSE(Db->InTransaction);
    EXPECT_EQ(Committed("t"), 7);
    EXPECT_EQ(Query->RowsAffected, 7);
}

TEST_F(OwnTransactionTest, AnAbortOrAFailureKeepsTheLastIntervalCommit) {
    int32_t first = 1;
    for (bool aborted : {true, false}) {
        const int32_t before = Committed("t");
        Query->CommitIntervalGiven = true;
        Query->CommitInterval = 3;
        Query->RowsAffected = 0;
        TStatementTransaction transaction(*Query, *Target);
        transaction.Begin();
        Write(transaction, first, first + 4);
        first += 5;
        if (aborted) {
            transaction.Finish(true);
        } else {
            transaction.Fail();
            transaction.Fail();
        }
        EXPECT_FALSE(Db->InTransaction) << aborted;
        EXPECT_EQ(Committed("t") - before, 3) << aborted;
        EXPECT_EQ(Query->RowsAffected, 3) << aborted;
    }
}

TEST_F(OwnTransactionTest, AnIntervalOfZeroCommitsOnceAtTheEnd) {
    Query->CommitIntervalGiven = true;
    Query->CommitInterval = 0;
    TStatementTransaction transaction(*Query, *Target);
    transaction.Begin();
    EXPECT_EQ(Write(transaction, 1, 4), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(Query->RowsAffected, 0);
    transaction.Finish(false);
    EXPECT_EQ(Committed("t"), 4);
    EXPECT_EQ(Query->RowsAffected, 4);
}

TEST_F(OwnTransactionTest, InsideAUserTransactionOnlyAGivenIntervalCommitsAndTheTransactionStays) {
    struct Case {
        bool Given;
        std::vector<int32_t> Seen;
    };
    const Case cases[] = {{false, {0, 0, 0, 0, 0}}, {true, {0, 2, 2, 4, 4}}};
    int32_t first = 1;
    for (const Case& c : cases) {
        Execute("START TRANSACTION");
        const int32_t before = Committed("t");
        Query->CommitIntervalGiven = c.Given;
        Query->CommitInterval = c.Given ? 2 : 0;
        TStatementTransaction transaction(*Query, *Target);
        transaction.Begin();
        EXPECT_FALSE(transaction.Own());
        std::vector<int32_t> seen = Write(transaction, first, first + 4);
        for (int32_t& n : seen) n -= before;
        EXPECT_EQ(seen, c.Seen) << c.Given;
        EXPECT_EQ(Query->RowsAffected, 5) << c.Given;
        transaction.Finish(false);
        EXPECT_TRUE(Db->InTransaction) << c.Given;
        EXPECT_EQ(Committed("t") - before, c.Seen.back()) << c.Given;
        Execute("COMMIT");
        EXPECT_EQ(Committed("t") - before, 5) << c.Given;
        first += 5;
    }
}


// ---- Statements: INSERT ... SELECT and UPDATE of 20,000 rows ------------------------

// src holds Ids 1 .. 20,000; the query-progress callback, called every 5
// percent, sees what another session sees of the target at that moment.
class StatementCommitTest : public TransactionTest {
protected:
    static constexpr int32_t SourceRows = 20000;
    static constexpr int32_t RowsPerPercent = SourceRows / 100;

    void SetUp() override {
        TransactionTest::SetUp();
        Append(*Open("src", true), 1, SourceRows);
    }

    // What the callback saw at a report: the percent, the rows another
    // session counted (`Seen`, through `Count`) and the statement's count.
    struct Report {
        uint16_t Percent;
        int32_t Seen;
        int32_t RowsAffected;
    };

    // Runs `text`; at `abortAt` percent the callback stops the statement.
    // Answers whether it completed; `error` receives a failure's code.
    bool RunObserved(const std::string& text, const std::function<int32_t()>& count, uint16_t abortAt = 101,
             uint16_t* error = nullptr) {
        Reports.clear();
        auto statement = Prepare(text);
        struct Context {
            StatementCommitTest* Test;
            TQueryStatement* Statement;
            const std::function<int32_t()>* Count;
            uint16_t AbortAt;
        } context{this, statement.get(), &count, abortAt};
        statement->SetOnQueryProgress(&context, [](void* data, uint16_t percent, bool& abort) {
            auto& c = *static_cast<Context*>(data);
            c.Test->Reports.push_back({percent, (*c.Count)(), c.Statement->RootQuery->RowsAffected});
            abort = percent >= c.AbortAt;
        });
        TDataCursor* result = nullptr;
        std::string plan;
        bool completed = false;
        try {
            completed = statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        } catch (const EVARNOKEngineError& failure) {
            if (error == nullptr) throw;
            *error = failure.ErrorCode;
        }
        RowsAffected = statement->RowsAffected;
        return completed;
    }

    // The rows of src whose change another session sees.
    int32_t ChangedRows() {
        TQueryStatement statement(*Other);
        statement.PrepareStatement("SELECT COUNT(*) FROM src WHERE Pad = 'changed'");
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        return std::stoi(ResultRows(*result).at(0).at(0));
    }

    std::function<int32_t()> RowsOf(const std::string& table) {
        return [this, table] { return Committed(table); };
    }

    // The rows written before the report of `percent` (each report comes
    // before its row), as the last commit every `interval` rows left them.
    static int32_t CommittedAt(uint16_t percent, int32_t interval) {
        const int32_t written = percent * RowsPerPercent - 1;
        return written / interval * interval;
    }

    std::vector<Report> Reports;
    int32_t RowsAffected = -1;
};

TEST_F(StatementCommitTest, InsertSelectCommitsEachIntervalOfTheDefaultAndOnceAtTheEnd) {
    ASSERT_TRUE(RunObserved("INSERT INTO t SELECT * FROM src", RowsOf("t")));
    ASSERT_EQ(Reports.size(), 20u);
    for (const Report& report : Reports) {
        if (report.Percent == 100 && &report == &Reports.back()) break;  // the report after the loop
        EXPECT_EQ(report.Seen, CommittedAt(report.Percent, 1024)) << report.Percent;
        EXPECT_EQ(report.RowsAffected, report.Seen) << report.Percent;
    }
    EXPECT_EQ(Committed("t"), SourceRows);
    EXPECT_EQ(RowsAffected, SourceRows);
    EXPECT_FALSE(Db->InTransaction);
}

TEST_F(StatementCommitTest, InsideAUserTransactionOnlyCommitIntervalCommitsAndTheTransactionStaysOpen) {
    struct Case {
        const char* Table;
        const char* Clause;
        int32_t Interval;  // 0: nothing committed
    };
    for (const Case& c : {Case{"t", "", 0}, Case{"u", " COMMIT INTERVAL 100", 100}}) {
        Execute("START TRANSACTION");
        ASSERT_TRUE(RunObserved(std::string("INSERT INTO ") + c.Table + " SELECT * FROM src" + c.Clause,
                                RowsOf(c.Table)))
            << c.Clause;
        for (const Report& report : Reports) {
            if (report.Percent == 100) continue;
            EXPECT_EQ(report.Seen, c.Interval == 0 ? 0 : CommittedAt(report.Percent, c.Interval))
                << c.Clause << " " << report.Percent;
            EXPECT_EQ(report.RowsAffected, report.Percent * RowsPerPercent - 1) << c.Clause << " " << report.Percent;
        }
        EXPECT_TRUE(Db->InTransaction) << c.Clause;
        EXPECT_EQ(RowsAffected, SourceRows) << c.Clause;
        EXPECT_EQ(Committed(c.Table), c.Interval == 0 ? 0 : SourceRows) << c.Clause;
        Execute("COMMIT");
        EXPECT_EQ(Committed(c.Table), SourceRows) << c.Clause;
    }
}

TEST_F(StatementCommitTest, AnAbortKeepsTheLastIntervalCommitAndReportsItsCount) {
    // The row of the 50 percent report is written, then the statement stops:
    // 10,000 rows, of which the commit after row 9,216 stays.
    const int32_t kept = 10000 / 1024 * 1024;
    struct Case {
        const char* Text;
        std::function<int32_t()> Count;
    };
    const Case cases[] = {
        {"INSERT INTO t SELECT * FROM src", RowsOf("t")},
        {"UPDATE src SET Pad = 'changed'", [this] { return ChangedRows(); }},
    };
    for (const Case& c : cases) {
        // The statement stops without an error.
        RunObserved(c.Text, c.Count, 50);
        EXPECT_EQ(Reports.back().Percent, 50) << c.Text;
        EXPECT_EQ(RowsAffected, kept) << c.Text;
        EXPECT_EQ(c.Count(), kept) << c.Text;
        EXPECT_FALSE(Db->InTransaction) << c.Text;
    }
}

TEST_F(StatementCommitTest, AKeyViolationRollsBackToTheLastIntervalCommitAndPassesOn) {
    Append(*Open("t"), 15000, 15000);
    uint16_t error = 0;
    EXPECT_FALSE(RunObserved("INSERT INTO t SELECT * FROM src", RowsOf("t"), 101, &error));
    EXPECT_EQ(error, VARNOK_KEYVIOL);
    EXPECT_EQ(Committed("t"), 14999 / 1024 * 1024 + 1);
    EXPECT_FALSE(Db->InTransaction);
}

}  // namespace
}  // namespace varnok4_test
