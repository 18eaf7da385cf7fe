// Engine errors: the error context, the table of codes and the naming routines.
//
// Every failure inside the engine takes one road: the failing layer calls
// `TDataEngine::RaiseEngineError` with a code and the names that say where it
// happened. The engine stores them in its one `TErrorContext` under the error
// lock and throws `EVARNOKEngineError`, whose message is the code's text filled
// from that context. The lock is re-entrant and is always the last one taken, so
// building the exception (which reads the context again) cannot deadlock.
//
// The context names are counted strings on the wire and in the exception: each is
// kept to at most 255 characters, and a formatted message to at most 254.
//
// The pending OS and socket errors are per thread: a failing call saves its code
// in its own thread, and only that thread's next engine error reports it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gen4/engine/core/engine_error_codes.h"

namespace varnok4 {

// Longest context name and longest message text, in characters.
constexpr size_t MaxErrorNameLength = 255;
constexpr size_t MaxErrorMessageLength = 254;

// Text for a code without a message of its own.
inline constexpr const char* UnknownErrorMessage = "An unknown error occurred";

// Where an error happened. Fields are named so that callers fill them with
// designated initialisers, which the compiler keeps in declaration order:
//   engine.RaiseEngineError(VARNOK_KEYVIOL, {.TableName = t, .IndexName = i});
struct TErrorInfo {
    std::string RemoteAddress{};  // database server's address or host name
    std::string UserName{};
    std::string DatabaseName{};
    std::string TableName{};
    std::string FieldName{};
    std::string IndexName{};
    std::string MessageText{};    // sub-message: parser text, import line, server text
    std::string ProcedureName{};
    std::string EventName{};
    int32_t Line = 0;
    int32_t Column = 0;
};

// The engine's record of its last error.
struct TErrorContext {
    uint16_t Code = 0;
    uint32_t OsErrorCode = 0;      // engine code the last OS failure was mapped to
    uint32_t OsErrorNumber = 0;    // that failure's raw OS error number (errno)
    uint32_t SocketErrorCode = 0;  // code of the last socket failure
    std::string RemoteAddress{};
    std::string UserName{};
    std::string DatabaseName{};
    std::string TableName{};
    std::string FieldName{};
    std::string IndexName{};
    std::string MessageText{};
    std::string ProcedureName{};
    std::string EventName{};
    int32_t Line = 0;
    int32_t Column = 0;
};

// Context fields that fill a message's placeholders.
enum TErrorField : uint8_t {
    efRemoteAddress,
    efUserName,
    efDatabaseName,
    efTableName,
    efFieldName,
    efIndexName,
    efMessageText,
    efProcedureName,
    efEventName,
    efLine,
    efColumn,
    efOsErrorNumber,
};

// One row of the error table.
struct TEngineErrorEntry {
    uint16_t Code;
    const char* Name;     // constant name, nullptr when the code has none
    const char* Message;  // "%s" takes a text, "%u" a number; nullptr when none
    TErrorField Fields[4];  // placeholder sources, in placeholder order
};

// Every row, in ascending code order.
std::span<const TEngineErrorEntry> EngineErrorTable();
// The row of a code, nullptr when the table has none.
const TEngineErrorEntry* FindEngineError(uint16_t code);

// The constant name of a code ("VARNOK_KEYVIOL"), empty for a code without one.
std::string ErrorCodeName(uint16_t code);
// The name of a remote request code ("REQUEST_OPENCURSOR"), empty for other numbers.
std::string RequestName(uint16_t code);
// The text of a table format version byte ("1.00" ... "4.00"), empty for others.
std::string TableVersionText(uint8_t version);

}  // namespace varnok4
