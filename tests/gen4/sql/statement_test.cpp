// The statement handle: registration with its database, preparation, parameter
// values, callbacks, execution errors and plan lines; and the naming of source
// tables.
#include <algorithm>
#include <cstring>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/text_utils.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Exercises a statement handle from construction to release, mostly against a database on a
// temporary folder. The handle registers with its TDataDirectory, parses into its RootQuery,
// collects parameter tokens, takes their values from a packed record and then executes. The root
// query reports back through the handle: callbacks, plan lines and errors raised on the query come
// out at the statement. The last tests give names to source tables hung on a root query and check
// how path, table and correlation name are split. Handles must go before their directory, or be
// left for it to free.
bool IsRegistered(TDataDirectory& directory, TQueryStatement* statement) {
    const auto& list = directory.GetStatements();
    return std::find(list.begin(), list.end(), static_cast<TDirectoryStatement*>(statement)) != list.end();
}

// ---- Registration -------------------------------------------------------------

class ObservedStatement : public TQueryStatement {
public:
    // The destructor writes through this reference, so the flag has to outlive the statement.
    ObservedStatement(TDataDirectory& directory, bool& freed) : TQueryStatement(directory), Freed(freed) {}
    ~ObservedStatement() override { Freed = true; }
    bool& Freed;
};

TEST(StatementRegistration, AStatementIsRegisteredUntilFreed) {
    SqlProgram program;
    auto first = program.NewStatement();
    auto second = program.NewStatement();
    EXPECT_TRUE(IsRegistered(*program.Directory, first.get()));
    EXPECT_TRUE(IsRegistered(*program.Directory, second.get()));
    first.reset();
    // Freeing the first handle takes out its own entry and leaves the second one's in place.
    EXPECT_EQ(program.Directory->GetStatements().size(), 1u);
    EXPECT_TRUE(IsRegistered(*program.Directory, second.get()));
}

TEST(StatementRegistration, TheDatabaseFreesTheStatementsStillRegisteredWhenItCloses) {
    SqlProgram program;
    bool firstFreed = false, secondFreed = false;
    // No delete follows: registration hands the object to the directory, which frees it on
    // closing.
    new ObservedStatement(*program.Directory, firstFreed);
    auto* second = new ObservedStatement(*program.Directory, secondFreed);
    // The second handle has already parsed a text, so closing is checked for a used handle as well
    // as for a new one.
    second->ParseStatement("COMMIT");
    // The reset has to be explicit. The flags are declared after program and so die before it;
    // leaving the closing to program's destructor would write to flags that are gone.
    program.Directory.reset();
    EXPECT_TRUE(firstFreed);
    EXPECT_TRUE(secondFreed);
}

TEST(StatementRegistration, ARemoteStatementTheServerDoesNotMakeKeepsNoRegistration) {
    SqlProgram program;
    TDataSession& session = *program.Program.Session;
    // Session type and address are set before the directory is made, so that the statement's
    // constructor takes the remote path.
    session.SetSessionType(stRemote);
    session.SetRemoteAddress("10.1.2.3");
    TDataDirectory remote(session, "Sales", "");
    // No remote client in this program: the create request cannot go out.
    EXPECT_THROW(TQueryStatement statement(remote), std::exception);
    // A constructor that throws does not get its own destructor run. An entry left in the list
    // would point to an object that no longer exists, and the directory would free it again on
    // closing.
    EXPECT_TRUE(remote.GetStatements().empty());
}

// ---- Preparation --------------------------------------------------------------

TEST(StatementPreparation, ASecondPreparationStartsFromAFreshRootQuery) {
    SqlProgram program;
    auto statement = program.Parse("SELECT a FROM t");
    // The test owns the marker; the statement is handed the bare pointer. Together with the source
    // table and the plan line below it leaves something of each sort for the second parse to
    // clear.
    TExpressionPtr marker(TExpToken::Create());
    statement->AddParameter(marker.get());
    statement->RootQuery->AddSourceTable();
    statement->RootQuery->AddPlanLine("plan");
    statement->ParseStatement("COMMIT");
    EXPECT_EQ(statement->StatementKind, skCommit);
    EXPECT_EQ(statement->RootQuery->StatementKind, skCommit);
    EXPECT_TRUE(statement->RootQuery->SourceTables.empty());
    EXPECT_TRUE(statement->ParamTokens.empty());
    EXPECT_EQ(statement->ParamCount, 0u);
    EXPECT_TRUE(statement->PlanLines.empty());
}

// The first preparation parses into the query the handle was made with; any
// use of that query before (a failed preparation, an execution) makes the
// next preparation start from a new one, so each reads as a fresh handle.
TEST(StatementPreparation, APreparationAfterAFailedOneOrAnEarlyExecutionAnswersAsAFreshHandle) {
    SqlProgram program;
    program.Rows("CREATE TABLE t (a INTEGER, b INTEGER)");
    for (const char* row : {"(1, 10)", "(2, 20)", "(3, 30)"}) program.Rows(std::string("INSERT INTO t VALUES ") + row);
    const std::string text = "SELECT a, b FROM t WHERE a > 1";
    // Executes without parameters and copies the rows out as text, so the answers can be compared
    // after the cursor has moved on. A null result counts as no rows.
    const auto rowsOf = [](varnok4::TQueryStatement& statement) {
        TDataCursor* result = nullptr;
        std::string plan;
        statement.ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        return result != nullptr ? ResultRows(*result) : std::vector<std::vector<std::string>>{};
    };
    const auto fresh = program.Prepare(text);
    const auto expected = rowsOf(*fresh);
    // Of the three rows, a = 2 and a = 3 pass the condition. The check stops the test here if the
    // reference answer is wrong, since two empty answers would also compare equal below.
    ASSERT_EQ(expected.size(), 2u);

    auto failed = program.NewStatement();
    // The text breaks off after WHERE and also names t2, which was not created, so preparation
    // fails after work on the query has begun.
    EXPECT_THROW(failed->PrepareStatement("SELECT a, b FROM t, t2 WHERE"), std::exception);
    failed->PrepareStatement(text);
    EXPECT_EQ(rowsOf(*failed), expected);
    // The good text names one table. Sources kept from the failed text would raise this count even
    // if the rows happened to match.
    EXPECT_EQ(failed->RootQuery->SourceTables.size(), 1u);

    // This handle is executed before it has any text, which uses up the query it was made with.
    auto early = program.NewStatement();
    try {
        rowsOf(*early);
    } catch (const std::exception&) {
        // Whatever an unprepared execution does, the preparation after it counts.
    }
    early->PrepareStatement(text);
    EXPECT_EQ(rowsOf(*early), expected);
}

// Built-in names are found without regard to case, and a name that only
// starts like one is a column.
TEST(StatementPreparation, BuiltInNamesMatchInAnyCase) {
    SqlProgram program;
    program.Rows("CREATE TABLE f (a INTEGER, s CHAR(8), upperx INTEGER)");
    program.Rows("INSERT INTO f VALUES (1, 'Ab', 7)");
    program.Rows("INSERT INTO f VALUES (2, 'cD', 8)");
    // Columns are UPPER(s), LOWER(s), upperx and LENGTH(s). The third must be the stored 7 or 8
    // although its name begins with UPPER, and the length is 2, the characters stored, not the 8
    // declared.
    const std::vector<std::vector<std::string>> expected = {{"AB", "ab", "7", "2"}, {"CD", "cd", "8", "2"}};
    for (const char* text : {"SELECT UPPER(s), LOWER(s), upperx, LENGTH(s) FROM f",
                             "SELECT upper(s), lower(s), upperx, length(s) FROM f",
                             "SELECT Upper(s), lOWER(s), UPPERX, LengTH(s) FROM f"})
        EXPECT_EQ(program.Rows(text), expected) << text;
}

TEST(StatementPreparation, OnlyASelectTakesTheLiveRequestAndTheRowLimit) {
    SqlProgram program;
    auto statement = program.NewStatement();
    statement->RequestLive = false;
    // Set before parsing, the limit waits on the handle and reaches the root query when the SELECT
    // is parsed.
    statement->SetMaxRowCount(10);
    statement->ParseStatement("SELECT a FROM t");
    EXPECT_FALSE(statement->RootQuery->RequestLive);
    EXPECT_EQ(statement->RootQuery->MaxRowCount, 10);
    // With a SELECT already parsed, a new limit passes straight through to its root query.
    statement->SetMaxRowCount(5);
    EXPECT_EQ(statement->RootQuery->MaxRowCount, 5);

    // A ROLLBACK gets the query's own settings, live and a limit of -1, although the handle still
    // holds false and 5. The handle's values are kept for a later SELECT.
    statement->ParseStatement("ROLLBACK");
    EXPECT_TRUE(statement->RootQuery->RequestLive);
    EXPECT_EQ(statement->RootQuery->MaxRowCount, -1);
    EXPECT_EQ(statement->MaxRowCount, 5);
    EXPECT_EQ(statement->GetResultCursor(), nullptr);
}

TEST(StatementPreparation, MarkersOfASubSelectCountAndAFailedPreparationKeepsNone) {
    SqlProgram program;
    // One marker belongs to the outer condition and one to the sub-select; both must land in the
    // one list of the statement, as two separate tokens.
    auto statement = program.Parse("SELECT a FROM t WHERE a = ? AND b IN (SELECT c FROM u WHERE d = ?)");
    EXPECT_EQ(statement->ParamCount, 2u);
    ASSERT_EQ(statement->ParamTokens.size(), 2u);
    EXPECT_NE(statement->ParamTokens[0], statement->ParamTokens[1]);

    // The error unwinds the trees that held the markers; none may stay listed.
    EXPECT_THROW(statement->ParseStatement("SELECT a FROM t WHERE a = ? AND b ="), EVARNOKEngineError);
    EXPECT_TRUE(statement->ParamTokens.empty());
    EXPECT_EQ(statement->ParamCount, 0u);
    // The kind goes back to unknown too, so the handle does not go on answering as the SELECT it
    // held before.
    EXPECT_EQ(statement->StatementKind, skUnknown);
}

// ---- Parameter values ---------------------------------------------------------

// A parameter field of the record: its NULL byte at `offset`, the value after it.
TFieldDescriptor ParamField(uint8_t type, uint16_t size, uint16_t offset, uint8_t subtype = 0) {
    // The fields share the number 1 and the name P, so a value finds its token by its place in the
    // descriptor array, not by number or name.
    TFieldDescriptor field = MakeField(1, "P", type, size, subtype);
    field.SetNullOffset(offset);
    return field;
}

// The in-process BLOB form: a 32-bit length, then the address of the bytes.
void PutBlob(std::vector<uint8_t>& record, size_t offset, int32_t length, const void* bytes) {
    // The NULL byte at offset is left to the caller. With 8-byte addresses a BLOB field takes 1 +
    // 4 + 8 = 13 bytes, the figure the tests below use for their offsets. The record holds the
    // address and not the content, so the bytes must stay alive until SetParamValues has returned.
    // The copies go through memcpy because the positions are not aligned.
    std::memcpy(record.data() + offset + 1, &length, sizeof length);
    std::memcpy(record.data() + offset + 1 + sizeof length, &bytes, sizeof bytes);
}

// A statement with `count` parameter tokens that the test owns.
struct ParamFixture {
    explicit ParamFixture(size_t count) {
        statement = program.NewStatement();
        for (size_t i = 0; i < count; ++i) {
            tokens.emplace_back(TExpToken::Create());
            // The statement gets the bare pointer while the token stays owned by the vector, so
            // the tests can read it after the values are set.
            statement->AddParameter(tokens.back().get());
        }
    }
    // Members are destroyed in reverse order, so the statement goes before the program whose
    // directory it is registered with.
    SqlProgram program;
    std::unique_ptr<TQueryStatement> statement;
    std::vector<TExpressionPtr> tokens;
};

TEST(StatementParameters, EachTokenTakesItsDescriptorsTypeSizeScaleNullFlagAndBytes) {
    ParamFixture f(3);
    TFieldDescriptor number = ParamField(dtInteger, 0, 0);
    TFieldDescriptor text = ParamField(dtString, 5, 5);
    TFieldDescriptor amount = ParamField(dtBCD, 0, 12);
    amount.SetDecimals(2);
    SetFieldPhysicalScale(amount);
    // The record is packed: the integer has its NULL byte at 0 and its value at 1 to 4, the string
    // has 5 and 6 to 11 (5 characters and a terminator), and the BCD has 12 and then its physical
    // size.
    std::vector<uint8_t> record(12 + 1 + amount.PhysicalSize());
    // In the record a 1 says that a value is present and a 0 says NULL, the reverse of the token's
    // IsNull.
    record[0] = 1;
    const int32_t value = 42;
    std::memcpy(&record[1], &value, 4);
    record[5] = 0;  // NULL: its bytes are copied all the same
    std::memcpy(&record[6], "abc", 4);
    record[12] = 1;
    // One recognizable byte is enough here, as the test checks that the BCD is copied and does not
    // read it as a number.
    record[13] = 0x7e;
    const TFieldDescriptor* descriptors[] = {&number, &text, &amount};
    f.statement->SetParamValues(3, descriptors, record.data(), int32_t(record.size()));

    const TExpToken& a = *f.tokens[0];
    EXPECT_EQ(a.DataType, dtInteger);
    EXPECT_EQ(a.DataSize, 4);
    EXPECT_EQ(a.IsNull, 0);
    int32_t copied = 0;
    std::memcpy(&copied, a.Value, 4);
    EXPECT_EQ(copied, 42);
    const TExpToken& b = *f.tokens[1];
    EXPECT_EQ(b.DataType, dtString);
    // The declared 5 characters and the terminator make 6, whatever the length of the text inside.
    EXPECT_EQ(b.DataSize, 6);
    EXPECT_EQ(b.IsNull, 1);
    EXPECT_STREQ(b.Chars(), "abc");
    const TExpToken& c = *f.tokens[2];
    EXPECT_EQ(c.DataType, dtBCD);
    EXPECT_EQ(c.Scale, 2);
    EXPECT_EQ(c.DataSize, amount.PhysicalSize());
    EXPECT_EQ(c.Bytes()[0], 0x7e);
}

TEST(StatementParameters, BlobsAreCopiedFromTheirAddressAndAMemoKeepsItsTerminator) {
    ParamFixture f(2);
    TFieldDescriptor memo = ParamField(dtBlob, 0, 0, dstMemo);
    TFieldDescriptor picture = ParamField(dtBlob, 0, 13, dstGraphic);
    const TFieldDescriptor* descriptors[] = {&memo, &picture};
    // Two BLOB fields of 13 bytes each: the memo at 0 to 12, the picture at 13 to 25.
    std::vector<uint8_t> record(26);
    record[0] = 1;
    record[13] = 1;
    const std::string longText = "a much longer memo";
    const uint8_t pixels[] = {1, 2, 3};
    PutBlob(record, 0, int32_t(longText.size()), longText.data());
    PutBlob(record, 13, 3, pixels);
    f.statement->SetParamValues(2, descriptors, record.data(), int32_t(record.size()));
    // The memo's 18 characters become 19 bytes with the terminator. The picture's 3 bytes stay 3,
    // since a graphic gets none.
    EXPECT_EQ(f.tokens[0]->DataSize, int32_t(longText.size() + 1));
    EXPECT_EQ(f.tokens[0]->SubType, dstMemo);
    EXPECT_STREQ(f.tokens[0]->Chars(), longText.c_str());
    EXPECT_EQ(f.tokens[1]->DataSize, 3);
    EXPECT_EQ(std::memcmp(f.tokens[1]->Value, pixels, 3), 0);

    // A shorter memo in the next execution ends at its own length.
    PutBlob(record, 0, 5, "hello");
    PutBlob(record, 13, 0, nullptr);
    record[13] = 0;
    f.statement->SetParamValues(2, descriptors, record.data(), int32_t(record.size()));
    EXPECT_EQ(f.tokens[0]->DataSize, 6);
    EXPECT_STREQ(f.tokens[0]->Chars(), "hello");
    EXPECT_EQ(f.tokens[1]->DataSize, 0);
    EXPECT_EQ(f.tokens[1]->IsNull, 1);
}

TEST(StatementParameters, TheCountStopsAtTheArgumentAndAtTheTokens) {
    ParamFixture f(1);
    f.tokens[0]->DataType = dtFloat;
    TFieldDescriptor number = ParamField(dtInteger, 0, 0);
    const TFieldDescriptor* one[] = {&number};  // a second entry would be read past the array
    std::vector<uint8_t> record(5, 0);
    f.statement->SetParamValues(0, one, record.data(), int32_t(record.size()));
    // A count of 0 leaves the type set above untouched, although a descriptor and a record were
    // passed.
    EXPECT_EQ(f.tokens[0]->DataType, dtFloat);
    // With nothing to take, the descriptor array and the record may both be null.
    f.statement->SetParamValues(0, nullptr, nullptr, 0);
    EXPECT_EQ(f.tokens[0]->DataType, dtFloat);
    // Three values are announced for one token. The loop has to end at the token, as the array has
    // no second descriptor to read.
    f.statement->SetParamValues(3, one, record.data(), int32_t(record.size()));
    EXPECT_EQ(f.tokens[0]->DataType, dtInteger);
}

TEST(StatementParameters, ARecordThatDoesNotHoldItsFieldsIsRefusedBeforeAnyTokenChanges) {
    const int32_t good = 7;
    struct Case {
        const char* What;
        TFieldDescriptor Second;
        size_t RecordSize;     // the first field takes bytes 0 to 4
        int32_t BlobLength;    // when the second is a BLOB
        bool BlobAddress;
        // The marker is -2 because -1 is itself one of the lengths under test.
        int32_t PassedLength;  // -2: the record's size
        bool NullDescriptor;
    };
    // The second field starts at 5. An integer needs 1 + 4 bytes and ends at 10, so 9 is one
    // short; a 10-character string needs 1 + 11 and ends at 17, so 16 is; a BLOB reference ends at
    // 18, so 17 is. At offset 65535 the position of the value would wrap to 0 in 16 bits. The
    // record that is 10 bytes long but passed as 9 shows that the passed length is the limit.
    const Case cases[] = {
        {"integer one byte past the end", ParamField(dtInteger, 0, 5), 9, 0, false, -2, false},
        {"NULL byte past the end", ParamField(dtInteger, 0, 9), 9, 0, false, -2, false},
        {"offset far past the end", ParamField(dtString, 10, 65535), 64, 0, false, -2, false},
        {"string one byte short", ParamField(dtString, 10, 5), 16, 0, false, -2, false},
        {"BLOB reference one byte short", ParamField(dtBlob, 0, 5, dstMemo), 5 + 12, 0, false, -2, false},
        {"negative BLOB length", ParamField(dtBlob, 0, 5, dstMemo), 5 + 13, -1, true, -2, false},
        {"BLOB bytes without an address", ParamField(dtBlob, 0, 5), 5 + 13, 4, false, -2, false},
        {"length below the record", ParamField(dtInteger, 0, 5), 10, 0, false, 9, false},
        {"negative length", ParamField(dtInteger, 0, 5), 10, 0, false, -1, false},
        {"no descriptor", ParamField(dtInteger, 0, 5), 10, 0, false, -2, true},
    };
    for (const Case& c : cases) {
        ParamFixture f(2);
        f.tokens[0]->DataType = dtFloat;
        TFieldDescriptor first = ParamField(dtInteger, 0, 0);
        const TFieldDescriptor* descriptors[] = {&first, c.NullDescriptor ? nullptr : &c.Second};
        // Filling with 1 marks both fields as present, so no case can pass merely by being NULL.
        std::vector<uint8_t> record(c.RecordSize, 1);
        std::memcpy(&record[1], &good, 4);
        // The reference is written when the whole 13 bytes fit. In the case that is one byte
        // short, writing it would run past the test's own vector.
        if (c.Second.Type() == dtBlob && c.RecordSize >= 5 + 13)
            PutBlob(record, 5, c.BlobLength, c.BlobAddress ? "text" : nullptr);
        const int32_t length = c.PassedLength == -2 ? int32_t(record.size()) : c.PassedLength;
        try {
            f.statement->SetParamValues(2, descriptors, record.data(), length);
            ADD_FAILURE() << c.What << ": taken";
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_REMOTEINVREQUEST) << c.What;
        }
        // The first field is good and comes first. Its token still being a float shows that the
        // whole record is checked before the first value is stored.
        EXPECT_EQ(f.tokens[0]->DataType, dtFloat) << c.What;
        EXPECT_EQ(f.tokens[1]->DataType, dtNull) << c.What;
    }
    // The same fields fit exactly.
    ParamFixture f(2);
    TFieldDescriptor first = ParamField(dtInteger, 0, 0);
    TFieldDescriptor second = ParamField(dtBlob, 0, 5);
    const TFieldDescriptor* descriptors[] = {&first, &second};
    // 18 bytes are what the integer's 5 and the BLOB's 13 add up to, so a check that is one byte
    // too strict fails here.
    std::vector<uint8_t> record(5 + 13, 1);
    PutBlob(record, 5, 4, "text");
    f.statement->SetParamValues(2, descriptors, record.data(), int32_t(record.size()));
    EXPECT_EQ(f.tokens[1]->DataSize, 4);
}

// ---- Callbacks ----------------------------------------------------------------

struct CallbackLog {
    std::vector<std::string> Calls;
    void* LastContext = nullptr;
};

// The cast holds as long as the registered context is a CallbackLog; the routines below rely on
// it.
CallbackLog* LogOf(void* context) { return static_cast<CallbackLog*>(context); }

void OnQueryProgress(void* context, uint16_t percent, bool& abort) {
    LogOf(context)->Calls.push_back("query " + std::to_string(percent));
    // Set so that a caller starting with false can see that the answer came back through the
    // reference.
    abort = true;
}
void OnProgress(void* context, uint16_t percent) { LogOf(context)->Calls.push_back("progress " + std::to_string(percent)); }
void OnSteppedProgress(void* context, const std::string& step, uint16_t percent) {
    LogOf(context)->Calls.push_back("step " + step + " " + std::to_string(percent));
}
void OnDataLost(void* context, TDataLossCause cause, const std::string& text, bool& continueOperation,
                bool& stopAsking) {
    LogOf(context)->Calls.push_back("lost " + std::to_string(int(cause)) + " " + text);
    // Both answers are the opposite of what the tests pass in, so an answer that gets lost on the
    // way is noticed.
    continueOperation = false;
    stopAsking = true;
}
void OnLog(void* context, const std::string& text) { LogOf(context)->Calls.push_back("log " + text); }

void InstallAll(TQueryStatement& statement, CallbackLog& log) {
    // The statement keeps the log's address as context, so the log must be alive whenever a
    // routine fires.
    statement.SetOnQueryProgress(&log, OnQueryProgress);
    statement.SetOnProgress(&log, OnProgress);
    statement.SetOnSteppedProgress(&log, OnSteppedProgress);
    statement.SetOnDataLost(&log, OnDataLost);
    statement.SetOnLog(&log, OnLog);
}

// Each of the statement's five routines once.
void FireAll(TQueryStatement& statement, bool& abort, bool& continueOperation, bool& stopAsking) {
    // The numbers and texts differ from call to call, so the log shows which routine ran and with
    // which arguments.
    statement.DoQueryProgress(10, abort);
    statement.DoProgress(20);
    statement.DoSteppedProgress("Sorting", 30);
    statement.DoDataLost(dlKeyViolation, "row 4", continueOperation, stopAsking);
    statement.DoLog("done");
}

TEST(StatementCallbacks, TheStatementAndTheQueryForwardersCallEachRoutineWithItsContext) {
    SqlProgram program;
    auto statement = program.NewStatement();
    CallbackLog log;
    InstallAll(*statement, log);
    bool abort = false, continueOperation = true, stopAsking = false;
    FireAll(*statement, abort, continueOperation, stopAsking);
    EXPECT_TRUE(abort);
    EXPECT_FALSE(continueOperation);
    EXPECT_TRUE(stopAsking);

    // The cursor's callback shapes with a query as context reach the same routines.
    TDataQuery* query = statement->RootQuery.get();
    // Reset after the first round, otherwise the true left by it would hide a forwarder that drops
    // the answer.
    abort = false;
    query->DoQueryProgress(40, abort);
    ForwardProgress(query, 50);
    ForwardSteppedProgress(query, "Copying", 60);
    continueOperation = true;
    ForwardDataLost(query, dlKeyViolation, "row 7", continueOperation, stopAsking);
    ForwardLog(query, "again");
    EXPECT_TRUE(abort);
    EXPECT_FALSE(continueOperation);
    const std::vector<std::string> expected = {
        "query 10", "progress 20", "step Sorting 30", "lost 1 row 4", "log done",
        "query 40", "progress 50", "step Copying 60", "lost 1 row 7", "log again"};
    // Comparing the whole list checks order and count as well: five entries from the statement,
    // then five through the query.
    EXPECT_EQ(log.Calls, expected);
}

TEST(StatementCallbacks, ACallbackClearedWithNilIsNotCalled) {
    SqlProgram program;
    auto statement = program.NewStatement();
    CallbackLog log;
    InstallAll(*statement, log);
    statement->SetOnQueryProgress(nullptr, nullptr);
    statement->SetOnProgress(nullptr, nullptr);
    statement->SetOnSteppedProgress(nullptr, nullptr);
    statement->SetOnDataLost(nullptr, nullptr);
    statement->SetOnLog(nullptr, nullptr);
    bool abort = false, continueOperation = true, stopAsking = false;
    FireAll(*statement, abort, continueOperation, stopAsking);
    EXPECT_TRUE(log.Calls.empty());
    // With no routine to answer, the caller's own starting values must come back unchanged.
    EXPECT_FALSE(abort);
    EXPECT_TRUE(continueOperation);
    EXPECT_FALSE(stopAsking);
}

TEST(StatementCallbacks, ANewServerThreadBecomesTheContextOfEveryStatementsAssignedCallbacks) {
    SqlProgram program;
    auto first = program.NewStatement();
    auto second = program.NewStatement();
    CallbackLog log;
    first->SetOnProgress(&log, OnProgress);
    first->SetOnLog(&log, OnLog);
    second->SetOnQueryProgress(&log, OnQueryProgress);
    // The variable serves for its address alone. Once it is the context, none of these callbacks
    // may fire in this test, because LogOf would take the int for a CallbackLog.
    int thread = 0;
    program.Directory->SetServerThread(&thread);
    EXPECT_EQ(first->ProgressCallback.Context, &thread);
    EXPECT_EQ(first->LogCallback.Context, &thread);
    EXPECT_EQ(second->QueryProgressCallback.Context, &thread);
    // Callbacks without a routine keep no context.
    EXPECT_EQ(first->QueryProgressCallback.Context, nullptr);
    EXPECT_EQ(first->SteppedProgressCallback.Context, nullptr);
    EXPECT_EQ(first->DataLostCallback.Context, nullptr);
    EXPECT_EQ(second->ProgressCallback.Context, nullptr);
}

// ---- Execution errors and plan lines -------------------------------------------

TEST(StatementErrors, AnExecutionErrorIs11950WithTheDatabasesDisplayName) {
    SqlProgram program;
    auto statement = program.NewStatement();
    // The same error is raised once on the handle and once on its root query; code, database name
    // and message must not differ.
    for (bool throughQuery : {false, true}) {
        try {
            if (throughQuery)
                statement->RootQuery->RaiseExecutionError("Invalid join");
            else
                statement->RaiseExecutionError("Invalid join");
            ADD_FAILURE() << "no error";
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_SQLEXEC);
            // A database on a folder is reported by that folder's path without the trailing
            // backslash.
            EXPECT_EQ(error.DatabaseName, RemoveTrailingBackslash(program.Folder.Engine()));
            EXPECT_STREQ(error.what(), "VARNOK Engine Error # 11950 SQL execution error - Invalid join");
        }
    }
}

TEST(StatementPlan, AnAddedLineIsOneItemWrappedAt80Columns) {
    SqlProgram program;
    auto statement = program.NewStatement();
    std::string text;
    while (text.size() < 200) text += "Scanning ";
    // The loop ends at 207 characters, 23 words of 9, and the cut to 200 leaves a broken word at
    // the end.
    text.resize(200);
    statement->RootQuery->AddPlanLine(text);
    statement->RootQuery->AddPlanLine("");
    ASSERT_EQ(statement->PlanLines.size(), 2u);
    std::vector<std::string> lines;
    SplitTextToList(statement->PlanLines[0], "\r\n", lines);
    // Two lines of 80 hold 160 characters, so 200 need a third.
    ASSERT_EQ(lines.size(), 3u);
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        joined += line;
    }
    // Joining the pieces without a separator gives back the text, so wrapping inserts line breaks
    // but drops no blanks.
    EXPECT_EQ(joined, text);
    // An empty line is still an item of its own.
    EXPECT_EQ(statement->PlanLines[1], "");
}

// ---- Source table names ----------------------------------------------------------

struct NameCase {
    const char* Written;
    const char* Table;
    const char* Database;  // "" for the statement's own folder
};

void ExpectNames(TQueryStatement& statement, const std::vector<NameCase>& cases, const std::string& ownFolder) {
    for (const NameCase& c : cases) {
        // Each case gets a new table, because the correlation name stays with the first name a
        // table is given.
        TSourceTable table(*statement.RootQuery);
        table.SetTableName(c.Written);
        EXPECT_EQ(table.TableName, c.Table) << c.Written;
        EXPECT_EQ(table.DatabaseName, *c.Database ? std::string(c.Database) : ownFolder) << c.Written;
        EXPECT_EQ(table.CorrelationName, c.Table) << c.Written;
    }
}

TEST(SourceTableNames, ThePathPartSelectsTheDatabaseAndTheDataExtensionIsDropped) {
    SqlProgram program;
    const std::string folder = RemoveTrailingBackslash(program.Folder.Engine());
    auto local = program.NewStatement();
    // The part after the last slash of either kind is the table, and the rest is the database with
    // its slashes turned into backslashes. The extension .dat goes in any letter case while .txt
    // stays part of the name. "\memory\Temp1" loses its leading backslash and gives the database
    // as "Memory".
    ExpectNames(*local,
                {{"Orders", "Orders", ""},
                 {"orders.DAT", "orders", ""},
                 {"Orders.txt", "Orders.txt", ""},
                 {"C:/data/Orders.dat", "Orders", "C:\\data"},
                 {"data/sub/t", "t", "data\\sub"},
                 {"Memory\\Temp1", "Temp1", "Memory"},
                 {"\\memory\\Temp1", "Temp1", "Memory"}},
                folder);

    TDataDirectory memory(*program.Program.Session, "Memory", program.Folder.Engine());
    TQueryStatement inMemory(memory);
    // A bare name belongs to the in-memory database by its name, not by the folder it was made
    // with; a written path still leads elsewhere.
    ExpectNames(inMemory, {{"Orders", "Orders", "Memory"}, {"C:\\data\\Orders", "Orders", "C:\\data"}}, "");
}

TEST(SourceTableNames, OnAServerSessionThePathPartNamesADatabase) {
    TempFolder folder;
    TDataEngine engine;
    engine.SetIsServer(true);
    TDataSession session(engine);
    // The expectations below hold for a session that serves a remote client, so the test stops
    // here if this one does not.
    ASSERT_TRUE(session.ServesRemoteClient());
    TDataDirectory database(session, "Sales", folder.Engine());
    TQueryStatement statement(database);
    // A bare name now takes the database name Sales and not its folder. "Archive/2024/Orders"
    // keeps both leading parts, as "Archive\2024".
    ExpectNames(statement,
                {{"Orders", "Orders", "Sales"},
                 {"Memory\\Temp1", "Temp1", "Memory"},
                 {"\\Archive\\Orders.dat", "Orders", "Archive"},
                 {"Archive/2024/Orders", "Orders", "Archive\\2024"}},
                "");
}

TEST(SourceTableNames, TheCorrelationNameIsTheFirstTableNameUntilGivenAndNamesFreezeOnceOpen) {
    SqlProgram program;
    // Parts has to exist because a cursor is opened on it below; Stock\Orders is used as a name
    // and never opened.
    program.MakeTable("Parts", CursorTableDefinition(EvenOddFields()));
    auto statement = program.NewStatement();
    TSourceTable table(*statement->RootQuery);
    table.SetTableName("Parts");
    // The second name replaces table and database, but the correlation name stays at Parts until
    // it is set explicitly.
    table.SetTableName("Stock\\Orders");
    EXPECT_EQ(table.TableName, "Orders");
    EXPECT_EQ(table.CorrelationName, "Parts");
    table.SetCorrelationName("o");
    EXPECT_EQ(table.CorrelationName, "o");

    auto cursor = program.Open("Parts");
    // An assigned cursor is what marks the table as open; from here on both setters leave the
    // names as they are.
    table.Cursor = cursor.get();
    table.SetTableName("Parts");
    table.SetCorrelationName("p");
    EXPECT_EQ(table.TableName, "Orders");
    EXPECT_EQ(table.DatabaseName, "Stock");
    EXPECT_EQ(table.CorrelationName, "o");
    // The cursor belongs to the local variable, which is declared after the table and so destroyed
    // before it. Clearing the pointer keeps the table from holding a freed cursor when its own
    // turn comes.
    table.Cursor = nullptr;
}

}  // namespace
}  // namespace varnok4_test
