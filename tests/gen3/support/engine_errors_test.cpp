// Generation 3's engine errors: raising, the error context, messages and names.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os.h"

namespace varnok3 {
namespace {

// Raises through the one raising routine and hands back what was thrown.
EVARNOKEngineError Raised(uint16_t code, const TErrorInfo& info = {}) {
    // The exception is caught by reference and returned by value, so the caller can read its
    // fields after the handler has ended. Any other exception type passes through and fails the
    // calling test.
    try {
        RaiseEngineError(code, info);
    } catch (const EVARNOKEngineError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and carries on. A fatal gtest macro returns without a value,
    // so it would not compile in a function that returns an error object.
    ADD_FAILURE() << "RaiseEngineError returned";
    return EVARNOKEngineError(0);
}

TEST(Gen3EngineErrors, RaiseFillsTheExceptionAndKeepsTheContext) {
    const EVARNOKEngineError error = Raised(VARNOK_OSENOENT, {.TableName = "CUSTOMER.DAT"});
    EXPECT_EQ(error.ErrorCode, 11010);
    EXPECT_EQ(error.Message, "VARNOK Engine Error # 11010 Table 'CUSTOMER.DAT' does not exist");
    EXPECT_EQ(error.TableName, "CUSTOMER.DAT");
    EXPECT_EQ(error.DatabaseName, "");
    // The context describes the last error until the next raise.
    EXPECT_EQ(GetErrorContextItem(ciTableName), "CUSTOMER.DAT");
    EXPECT_EQ(GetErrorContextCode(), 11010);

    // The next raise clears what the last one left.
    Raised(VARNOK_KEYVIOL, {.TableName = "Orders", .IndexName = "ByName"});
    EXPECT_EQ(GetErrorContextItem(ciIndexName), "ByName");
    // This raise passes no names, so both names from the key violation must be gone. A raise that
    // overwrote just the fields it was given would still show ByName and Orders here.
    Raised(VARNOK_NOTINITIALIZED);
    EXPECT_EQ(GetErrorContextItem(ciIndexName), "");
    EXPECT_EQ(GetErrorContextItem(ciTableName), "");
}

TEST(Gen3EngineErrors, EveryContextFieldReachesTheException) {
    const EVARNOKEngineError error =
        Raised(VARNOK_REMOTENODBUSER, {.RemoteAddress = "srv", .UserName = "u", .DatabaseName = "db",
                                       .TableName = "t", .FieldName = "f", .IndexName = "i", .MessageText = "m"});
    // The text takes the user first, then the database, then the address, which is not the order
    // in which the fields are set above.
    EXPECT_EQ(error.Message, "VARNOK Engine Error # 11297 The database user 'u' does not exist for the "
                             "database 'db' on the database server at 'srv'");
    EXPECT_EQ(error.RemoteAddress, "srv");
    EXPECT_EQ(error.UserName, "u");
    EXPECT_EQ(error.FieldName, "f");
    EXPECT_EQ(error.MessageText, "m");
    // Seven texts are set above and the loop asks for items 0 to 6, so a text that was dropped on
    // the way shows up as an empty item with its number.
    for (int n = 0; n <= 6; ++n) EXPECT_FALSE(GetErrorContextItem(n).empty()) << n;
    EXPECT_EQ(GetErrorContextItem(9), "");
    EXPECT_EQ(GetErrorContextItem(-1), "");
}

TEST(Gen3EngineErrors, OsAndSocketErrorsAreReadWhenRaising) {
    // Both codes are planted before the raise and are not part of the info passed in, so the raise
    // itself has to pick them up.
    varnok4::SetLastOsError(EIO);
    SetLastSocketError(104);
    const EVARNOKEngineError error = Raised(VARNOK_OSUNKNOWN, {.TableName = "T"});
    EXPECT_EQ(error.OsErrorCode, EIO);
    EXPECT_EQ(error.SocketErrorCode, 104);
    EXPECT_EQ(error.Message, "VARNOK Engine Error # 11047 An unknown operating system error " + std::to_string(EIO) +
                                 " occurred with the table 'T'");
    EXPECT_EQ(GetErrorContextItem(ciOsErrorCode), std::to_string(EIO));
    EXPECT_EQ(GetErrorContextItem(ciSocketErrorCode), "104");
    // Both codes outlive this test, and a later raise would read them again if they were not set
    // back to 0.
    varnok4::SetLastOsError(0);
    SetLastSocketError(0);
}

TEST(Gen3EngineErrors, MessagesFromTheContext) {
    struct Case {
        uint16_t code;
        TErrorInfo info;
        int32_t osError;
        std::string message;
    };
    // Code 15001 has no place for a name, so its table name leaves no trace in the text. Codes
    // 11284, 12345 and 0 all end in the same general text.
    const Case cases[] = {
        {9729, {.TableName = "Orders", .IndexName = "ByName"}, 0, "Duplicate key found in the index 'ByName' of the table 'Orders'"},
        {11047, {.TableName = "T"}, 1117, "An unknown operating system error 1117 occurred with the table 'T'"},
        {10023, {.TableName = "T", .FieldName = "3", .IndexName = "I"}, 0,
         "Invalid field number '3' specified in the index 'I' for the table 'T'"},
        {10051, {.TableName = "T", .MessageText = "Expected )"}, 0, "Filter error for the table 'T' - Expected )"},
        {15001, {.TableName = "ignored"}, 0, "Error compressing data"},
        {10758, {}, 0, "The database engine is not initialized"},
        {11284, {}, 0, "An unknown error occurred"},
        {12345, {}, 0, "An unknown error occurred"},
        {0, {}, 0, "An unknown error occurred"},
    };
    for (const Case& c : cases) {
        // The context is filled directly, without a raise, and GetErrorMessage takes the names
        // from it. The result is the bare text; the "VARNOK Engine Error #" prefix appears in the
        // Message of a raised exception.
        SetErrorContext(c.code, c.osError, 0, c.info);
        EXPECT_EQ(GetErrorMessage(c.code), c.message) << c.code;
    }
    ClearErrorContext();
}

TEST(Gen3EngineErrors, NamesAreTextNeverFormats) {
    const std::string name = "%s%n%x%%'";
    // The index name is itself "%s" and is filled in before the table name. If the text were
    // scanned again after the first replacement, the table name would land in the index's place.
    const EVARNOKEngineError error = Raised(VARNOK_KEYVIOL, {.TableName = name, .IndexName = "%s"});
    EXPECT_EQ(error.Message, "VARNOK Engine Error # 9729 Duplicate key found in the index '%s' of the table '" + name + "'");
}

TEST(Gen3EngineErrors, TextsAndMessagesAreBounded) {
    const std::string longName(300, 'N');
    const EVARNOKEngineError error = Raised(VARNOK_OSENOENT, {.TableName = longName});
    EXPECT_EQ(error.TableName, longName.substr(0, 255));
    EXPECT_EQ(GetErrorContextItem(ciTableName).size(), 255u);
    const std::string message = GetErrorMessage(VARNOK_OSENOENT);
    // The name is cut to 255 characters first and the finished message to 254. "Table '" takes 7
    // of them, so 247 letters N remain and the closing words are lost.
    EXPECT_EQ(message.size(), 254u);
    EXPECT_EQ(message, ("Table '" + longName.substr(0, 255)).substr(0, 254));
    // The prefix is added after the cut, so the exception's Message may be longer than 254
    // characters, here 28 + 254 = 282.
    EXPECT_EQ(error.Message, "VARNOK Engine Error # 11010 " + message);
}

TEST(Gen3EngineErrors, TheLockIsFreeAfterTheRaise) {
    Raised(VARNOK_LOCKED, {.TableName = "T"});
    uint16_t seen = 0;
    // The read runs on a second thread because the raising thread might be able to take its own
    // lock again. With the lock still held, the join below would hang. The value also shows that
    // threads share one context.
    std::thread other([&] { seen = GetErrorContextCode(); });
    other.join();
    EXPECT_EQ(seen, VARNOK_LOCKED);
}

TEST(Gen3EngineErrors, ForeignExceptionsGiveTheUnknownOsError) {
    EXPECT_EQ(GetErrorCode(Raised(VARNOK_TABLEOPEN, {.TableName = "T"})), VARNOK_TABLEOPEN);
    EXPECT_EQ(GetErrorCode(std::runtime_error("x")), 11047);
    EXPECT_EQ(GetErrorCode(platform::EDatabaseError("x")), 11047);
    // An int has no common base with the standard exceptions, so this covers a thrown value from
    // which no exception object can be read.
    EXPECT_EQ(GetErrorCode(std::make_exception_ptr(42)), 11047);
    EXPECT_EQ(GetErrorCode(std::make_exception_ptr(platform::EAbort())), 11047);
    try {
        RaiseEngineError(VARNOK_RECLOCKFAILED);
    } catch (...) {
        EXPECT_EQ(GetErrorCode(std::current_exception()), VARNOK_RECLOCKFAILED);
    }
}

TEST(Gen3EngineErrors, TheTableHoldsNinetyTwoCodesWithNamesAndTexts) {
    const auto table = EngineErrorTable();
    ASSERT_EQ(table.size(), 92u);
    std::set<std::string> names;
    uint16_t previous = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const TEngineErrorEntry& entry = table[i];
        // The first entry is left out of the comparison because previous starts at 0, and a first
        // code of 0 would fail a strict "greater than".
        if (i > 0) {
            EXPECT_GT(entry.Code, previous);
        }
        previous = entry.Code;
        // Addresses are compared, so the search must return the table's own entry and not an equal
        // copy.
        EXPECT_EQ(FindEngineError(entry.Code), &entry);
        EXPECT_TRUE(names.insert(ErrorCodeName(entry.Code)).second) << entry.Code;
        // Each placeholder has its context item, and no item goes unused.
        size_t placeholders = 0;
        // Each round drops the text up to and including the "%s" just found, two characters past
        // its start. An entry with a null Message counts as an empty text with no placeholders.
        for (std::string_view m = entry.Message ? entry.Message : ""; m.find("%s") != m.npos;
             m.remove_prefix(m.find("%s") + 2))
            ++placeholders;
        EXPECT_EQ(placeholders, entry.ItemCount) << entry.Code;
    }
    EXPECT_EQ(FindEngineError(12345), nullptr);
    EXPECT_EQ(ErrorCodeName(0), "VARNOK_NONE");
    EXPECT_EQ(ErrorCodeName(11949), "VARNOK_SQLPARSE");
    EXPECT_EQ(ErrorCodeName(15878), "VARNOK_CANNOTLOADLDDRV");
    EXPECT_EQ(ErrorCodeName(12345), "");
}

TEST(Gen3EngineErrors, RequestNames) {
    int named = 0;
    for (int code = 0; code <= 1000; ++code)
        if (!RequestName(uint16_t(code)).empty()) ++named;
    // Codes 0 to 116 give 117 names and 120 to 138 give 19 more, 136 together. A name added
    // outside these ranges, up to 1000, changes the count.
    EXPECT_EQ(named, 136);
    EXPECT_EQ(RequestName(0), "REQUEST_RECONNECT");
    EXPECT_EQ(RequestName(82), "REQUEST_CONNECTPARAMS");
    EXPECT_EQ(RequestName(116), "REQUEST_EXPORTTABLE");
    for (uint16_t gap : {117, 118, 119, 139, 65535}) EXPECT_EQ(RequestName(gap), "") << gap;
    EXPECT_EQ(RequestName(120), "REQUEST_TEXTINDEXPARAMS");
    EXPECT_EQ(RequestName(138), "REQUEST_DELETERECORDBLOCK");
}

}  // namespace
}  // namespace varnok3
