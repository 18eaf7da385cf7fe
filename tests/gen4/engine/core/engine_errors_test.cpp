// Engine errors: messages, the error context, pending OS and socket errors, the
// exception and the naming routines.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/os.h"

namespace varnok4 {
namespace {

// Runs `action`, which must raise an engine error, and returns the error.
template <typename F>
EVARNOKEngineError Caught(F action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e;
    }
    // Reached only when the action returned normally. The stand-by error below has code 0 and lets
    // the caller's checks go on, but it dereferences GetDataEngine(), so an engine must be
    // installed.
    ADD_FAILURE() << "no engine error raised";
    return EVARNOKEngineError(0, *GetDataEngine());
}

// Gives each test a new engine, installed as the process engine so that RaiseEngineException and
// Caught find it. Pending errors outlive the engine object because they belong to the thread,
// hence the clearing before each test.
class EngineErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pending values are per thread; start each test clean.
        SetLastOsError(0);
        Engine.SetPendingSocketError(0);
        InstallGlobalEngine(nullptr, &Engine);
    }
    // Withdraws the pointer while the Engine member still exists; it is destroyed only after this.
    void TearDown() override { InstallGlobalEngine(nullptr, nullptr); }

    // Builds the text without raising, so it has no "VARNOK Engine Error #" prefix. The context is
    // a copy whose Code is set to match the request, and storing it replaces whatever context the
    // engine held.
    std::string MessageFor(uint16_t code, TErrorContext context) {
        context.Code = code;
        Engine.SetErrorContext(context);
        return Engine.GetErrorMessage(code);
    }

    TDataEngine Engine;
};

TEST_F(EngineErrorsTest, MessagesFillPlaceholdersFromTheirFieldsInOrder) {
    struct Case {
        uint16_t Code;
        TErrorContext Context;
        std::string Expected;
    };
    // Fields not named in a row are empty or 0. The key violation row shows that the message sets
    // the order, not the structure: index 'ByName' comes first, then table 'Customers'. The last
    // three rows share the unknown text, whether the code has no name or has a name but no
    // message.
    const Case cases[] = {
        {VARNOK_KEYVIOL, {.TableName = "Customers", .IndexName = "ByName"},
         "Duplicate key found in the index 'ByName' of the table 'Customers'"},
        {VARNOK_INVALIDFILTER,
         {.TableName = "T", .MessageText = "Expected ) but instead found end", .Line = 3, .Column = 14},
         "Filter error for the table 'T' - Expected ) but instead found end at line 3, column 14"},
        {VARNOK_INVALIDIDXDESC, {.TableName = "T", .FieldName = "7", .IndexName = "I"},
         "Invalid field number '7' specified in the index 'I' for the table 'T'"},
        {11303, {.RemoteAddress = "srv", .UserName = "ann", .ProcedureName = "proc"},
         "The procedure user 'ann' does not exist for the database 'proc' on the database server at 'srv'"},
        {VARNOK_SQLPARSE, {.MessageText = "bad", .Line = 1, .Column = 2},
         "SQL parsing error - bad at line 1, column 2"},
        {VARNOK_OSENOMEM, {.TableName = "ignored"},
         "There is insufficient operating system memory available for the current operation"},
        // Names are inserted as text, never read as formats.
        {VARNOK_NOCURRREC, {.TableName = "50%s%u"}, "No current record in the table '50%s%u'"},
        // The raw OS error number says more than the mapped code.
        {VARNOK_OSUNKNOWN, {.OsErrorCode = VARNOK_OSUNKNOWN, .OsErrorNumber = 40, .TableName = "T"},
         "An unknown operating system error 40 occurred with the table or backup file 'T'"},
        {12345, {.TableName = "T", .MessageText = "x"}, "An unknown error occurred"},
        {VARNOK_REMOTECALLBACK, {.RemoteAddress = "srv"}, "An unknown error occurred"},
        {VARNOK_NONE, {}, "An unknown error occurred"},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageFor(c.Code, c.Context), c.Expected) << c.Code;
}

TEST_F(EngineErrorsTest, LongMessagesAreCutTo254Characters) {
    // Longer than both limits, so each of the two cuts takes effect.
    const std::string table(300, 'x');
    const std::string message = MessageFor(VARNOK_BOF, {.TableName = table});
    // The stored name is cut to 255 characters first, then the message to 254.
    const std::string full = "Beginning of table '" + std::string(255, 'x') + "' unexpectedly encountered";
    // The opening words and quote take 20 characters, so the message ends after 234 of the x's,
    // and the closing quote and the rest are lost.
    EXPECT_EQ(message, full.substr(0, 254));
    // The stored name keeps its 255 characters although the message shows fewer.
    EXPECT_EQ(Engine.ErrorContext().TableName.size(), 255u);
}

TEST_F(EngineErrorsTest, TableIsAscendingAndNamesFollowTheGroups) {
    auto table = EngineErrorTable();
    // Pins the number of entries, so adding or removing a message means changing this number too.
    ASSERT_EQ(table.size(), 112u);
    // Strictly less, so a code listed twice fails as well as one out of order.
    for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].Code, table[i].Code);

    EXPECT_EQ(ErrorCodeName(VARNOK_SQLPARSE), "VARNOK_SQLPARSE");
    EXPECT_EQ(ErrorCodeName(11949), "VARNOK_SQLPARSE");
    EXPECT_EQ(ErrorCodeName(11284), "VARNOK_REMOTECALLBACK");
    EXPECT_EQ(ErrorCodeName(0), "VARNOK_NONE");
    EXPECT_EQ(ErrorCodeName(15878), "VARNOK_CANNOTLOADLDDRV");
    // These nine codes have a message but no name. VARNOK_REMOTECALLBACK above is the reverse,
    // with a name but no message, so neither lookup can stand in for the other.
    for (uint16_t code = 11299; code <= 11307; ++code) {
        EXPECT_EQ(ErrorCodeName(code), "") << code;
        EXPECT_NE(MessageFor(code, {}), UnknownErrorMessage) << code;
    }
    EXPECT_EQ(ErrorCodeName(12345), "");
}

TEST_F(EngineErrorsTest, RaiseEngineErrorFillsContextAndException) {
    // The message uses only the table name, yet every field given must reach the exception.
    EVARNOKEngineError e = Caught([&] {
        Engine.RaiseEngineError(VARNOK_NOCURRREC, {.RemoteAddress = "srv", .UserName = "u",
                                                   .DatabaseName = "db", .TableName = "orders",
                                                   .FieldName = "f", .IndexName = "i",
                                                   .MessageText = "m", .ProcedureName = "p",
                                                   .EventName = "ev", .Line = 5, .Column = 6});
    });
    EXPECT_EQ(e.ErrorCode, VARNOK_NOCURRREC);
    // The exception's text is the prefix, the code and then the message as GetErrorMessage gives
    // it.
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 8709 No current record in the table 'orders'");
    EXPECT_STREQ(e.what(), e.Message.c_str());
    EXPECT_EQ(e.RemoteAddress, "srv");
    EXPECT_EQ(e.UserName, "u");
    EXPECT_EQ(e.DatabaseName, "db");
    EXPECT_EQ(e.TableName, "orders");
    EXPECT_EQ(e.FieldName, "f");
    EXPECT_EQ(e.IndexName, "i");
    EXPECT_EQ(e.MessageText, "m");
    EXPECT_EQ(e.ProcedureName, "p");
    EXPECT_EQ(e.EventName, "ev");
    EXPECT_EQ(e.Line, 5);
    EXPECT_EQ(e.Column, 6);
    // The context keeps the last error until the next one.
    TErrorContext context = Engine.ErrorContext();
    EXPECT_EQ(context.Code, VARNOK_NOCURRREC);
    EXPECT_EQ(context.TableName, "orders");

    // A new error clears what the old one left.
    e = Caught([&] { Engine.RaiseEngineError(12345); });
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 12345 An unknown error occurred");
    EXPECT_EQ(Engine.ErrorContext().TableName, "");
    // Line was 5 in the previous error. Raising without a context starts from empty fields and
    // does not merge with the old ones.
    EXPECT_EQ(e.Line, 0);

    Engine.ClearErrorContext();
    EXPECT_EQ(Engine.ErrorContext().Code, 0);
}

TEST_F(EngineErrorsTest, OsFailureIsReportedOnceByTheNextError) {
    // The OS error travels in two steps: SaveOsError maps it to an engine code and keeps it
    // pending with its raw number, then the next raise moves both into the error and clears them.
    SetLastOsError(EACCES);
    EXPECT_EQ(Engine.SaveOsError(), VARNOK_OSEACCES);
    EXPECT_EQ(Engine.PendingOsError(), uint32_t(VARNOK_OSEACCES));

    EVARNOKEngineError e = Caught([&] { Engine.RaiseEngineError(VARNOK_OSEACCES, {.TableName = "t"}); });
    EXPECT_EQ(e.OsErrorCode, VARNOK_OSEACCES);
    EXPECT_EQ(e.OsErrorNumber, EACCES);
    EXPECT_EQ(Engine.ErrorContext().OsErrorCode, uint32_t(VARNOK_OSEACCES));
    // Both pending values must go together, or a later error would carry half of an old failure.
    EXPECT_EQ(Engine.PendingOsError(), 0u);
    EXPECT_EQ(Engine.PendingOsErrorNumber(), 0u);

    // A second error with no new OS failure reports 0, so the old cause is not blamed twice.
    e = Caught([&] { Engine.RaiseEngineError(VARNOK_READERR, {.TableName = "t"}); });
    EXPECT_EQ(e.OsErrorCode, 0);
}

TEST_F(EngineErrorsTest, UnmappedOsErrorShowsItsNumber) {
    SetLastOsError(ELOOP);
    const uint16_t code = Engine.SaveOsError();
    // Fatal on failure, because the checks below make sense only for a code without a mapping.
    ASSERT_EQ(code, VARNOK_OSUNKNOWN);
    EVARNOKEngineError e = Caught([&] { Engine.RaiseEngineError(code, {.TableName = "t.dat"}); });
    EXPECT_EQ(e.OsErrorCode, VARNOK_OSUNKNOWN);
    EXPECT_EQ(e.OsErrorNumber, ELOOP);
    // The number in the text comes from the pending raw value. ELOOP differs between platforms, so
    // the expected text is built from the constant.
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 11047 An unknown operating system error " +
                             std::to_string(ELOOP) + " occurred with the table or backup file 't.dat'");
}

TEST_F(EngineErrorsTest, SocketFailureIsReportedOnceByTheNextError) {
    // Socket errors are set directly and reach SocketErrorCode as the same number, with no mapping
    // step like that of SaveOsError.
    Engine.SetPendingSocketError(10054);
    EVARNOKEngineError e = Caught([&] {
        Engine.RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = "10.0.0.1"});
    });
    EXPECT_EQ(e.SocketErrorCode, 10054);
    EXPECT_EQ(Engine.PendingSocketError(), 0u);
    EXPECT_EQ(e.Message,
              "VARNOK Engine Error # 11276 The connection to the database server at '10.0.0.1' has been lost");
}

TEST_F(EngineErrorsTest, PendingErrorsBelongToTheirThread) {
    SetLastOsError(ENOENT);
    Engine.SaveOsError();
    Engine.SetPendingSocketError(7);
    // Starting values differ from the expected 0, so a thread that never stored a result cannot
    // pass.
    uint32_t otherOs = 1, otherSocket = 1;
    int otherErrorOs = -1;
    std::thread other([&] {
        otherOs = Engine.PendingOsError();
        otherSocket = Engine.PendingSocketError();
        try {
            Engine.RaiseEngineError(VARNOK_READERR);
        } catch (const EVARNOKEngineError& e) {
            otherErrorOs = e.OsErrorCode;
        }
    });
    // Joining first makes the plain variables written by the thread readable here without a lock.
    other.join();
    EXPECT_EQ(otherOs, 0u);
    EXPECT_EQ(otherSocket, 0u);
    EXPECT_EQ(otherErrorOs, 0);
    // The other thread's error consumed nothing of this thread's.
    EXPECT_EQ(Engine.PendingOsError(), uint32_t(VARNOK_OSENOENT));
    EXPECT_EQ(Engine.PendingSocketError(), 7u);
}

TEST_F(EngineErrorsTest, ConcurrentErrorsEachCarryTheirOwnContext) {
    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                const std::string table = "T" + std::to_string(t) + "_" + std::to_string(i);
                // Odd and even threads use different OS errors, so a pending value taken from a
                // neighbour would often show as the wrong code.
                SetLastOsError(t % 2 ? EACCES : ENOENT);
                Engine.SaveOsError();
                try {
                    Engine.RaiseEngineError(VARNOK_KEYVIOL, {.TableName = table, .IndexName = "I", .Line = t});
                } catch (const EVARNOKEngineError& e) {
                    // Looks only at the exception. The engine's shared context may already hold
                    // another thread's error by now.
                    const bool ok =
                        e.TableName == table && e.Line == t &&
                        e.OsErrorCode == (t % 2 ? VARNOK_OSEACCES : VARNOK_OSENOENT) &&
                        e.Message == "VARNOK Engine Error # 9729 Duplicate key found in the index 'I' of the table '" +
                                         table + "'";
                    // Atomic because all eight threads add to it; the single check after the joins
                    // then covers 1600 errors.
                    if (!ok) ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(EngineErrorsTest, RaisingWaitsForTheErrorLock) {
    // Held by this thread, so the other one has to wait inside RaiseEngineError.
    Engine.LockErrorContext();
    std::atomic<bool> raised{false};
    std::thread other([&] {
        try {
            Engine.RaiseEngineError(VARNOK_EOF, {.TableName = "t"});
        } catch (const EVARNOKEngineError&) {
            raised = true;
        }
    });
    // Gives the other thread time to reach the lock. A slow start cannot fail the check below,
    // since the flag stays false until the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(raised.load());
    // The holder may raise too: the lock is re-entrant.
    EXPECT_THROW(Engine.RaiseEngineError(VARNOK_BOF), EVARNOKEngineError);
    // Must come before the join, or this thread would wait for one that is itself waiting for the
    // lock.
    Engine.UnlockErrorContext();
    other.join();
    EXPECT_TRUE(raised.load());
}

TEST_F(EngineErrorsTest, GetErrorCodeOfAnyException) {
    EVARNOKEngineError e = Caught([&] { Engine.RaiseEngineError(VARNOK_TABLEEXISTS); });
    EXPECT_EQ(TDataEngine::GetErrorCode(e), VARNOK_TABLEEXISTS);
    // Exceptions that are not engine errors carry no code, so they are all reported as
    // VARNOK_OSUNKNOWN.
    EXPECT_EQ(TDataEngine::GetErrorCode(platform::EConvertError("'x' is not a valid integer")), VARNOK_OSUNKNOWN);
    EXPECT_EQ(TDataEngine::GetErrorCode(std::runtime_error("x")), VARNOK_OSUNKNOWN);
}

TEST_F(EngineErrorsTest, RaiseEngineExceptionUsesTheProcessEngine) {
    // RaiseEngineException takes no fields and uses the context already stored, so the context
    // must be set first. That is how 'busy' gets into the message.
    Engine.SetErrorContext({.Code = VARNOK_TABLEOPEN, .TableName = "busy"});
    EVARNOKEngineError e = Caught([] { RaiseEngineException(VARNOK_TABLEOPEN); });
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 10031 The table 'busy' is already in use");
    // The two getters answer differently here: the fixture passes null as the first argument of
    // InstallGlobalEngine and the engine as the second, and only GetDataEngine returns it.
    EXPECT_EQ(GetDataEngine(), &Engine);
    EXPECT_EQ(GetGlobalEngine(), nullptr);

    // With no engine there is no context to build a message from, so a plain database error is
    // raised. TearDown repeats this call harmlessly.
    InstallGlobalEngine(nullptr, nullptr);
    EXPECT_EQ(GetDataEngine(), nullptr);
    EXPECT_THROW(RaiseEngineException(VARNOK_TABLEOPEN), platform::EDatabaseError);
}

TEST(EngineNames, TableVersions) {
    const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
    // The version byte is the index into the texts, 0 for "1.00" up to 6 for "4.00". 7 is the
    // first invalid value and 255 the largest a byte can hold.
    for (uint8_t v = 0; v < 7; ++v) {
        EXPECT_EQ(TableVersionText(v), texts[v]);
        EXPECT_TRUE(TDataEngine::IsValidTableVersion(v));
    }
    EXPECT_EQ(TableVersionText(7), "");
    EXPECT_FALSE(TDataEngine::IsValidTableVersion(7));
    EXPECT_FALSE(TDataEngine::IsValidTableVersion(255));
}

TEST(EngineNames, RequestNames) {
    EXPECT_EQ(RequestName(1251), "REQUEST_PROCEDURE");
    // Codes are sparse: 840 lies between named ones and still has no name.
    EXPECT_EQ(RequestName(840), "");
    EXPECT_EQ(RequestName(0), "REQUEST_CONNECTPARAMS");
    EXPECT_EQ(RequestName(1), "REQUEST_PING");
    EXPECT_EQ(RequestName(150), "REQUEST_OPENCURSOR");
    EXPECT_EQ(RequestName(1360), "REQUEST_DELETERECORDBLOCK");
    EXPECT_EQ(RequestName(1361), "");
    int named = 0;
    // The counter is wider than the code because a 16-bit one would wrap from 65535 to 0 and the
    // loop would not end.
    for (uint32_t code = 0; code <= 0xFFFF; ++code)
        if (!RequestName(static_cast<uint16_t>(code)).empty()) ++named;
    // The sweep covers every 16-bit code, so a name added or lost at any value changes this count.
    EXPECT_EQ(named, 153);
}

}  // namespace
}  // namespace varnok4
