// Engine errors of generation 3: the error context, the table of codes and the
// naming routines.
//
// Every failure of the engine takes one road: the failing layer calls
// `RaiseEngineError` with a code and the names that say where it happened. The
// routine stores them in the one process-wide error context under the error-
// context lock and throws `EVARNOKEngineError` (engine_exception.h), whose message
// is the code's text filled from that context. The lock is re-entrant and is held
// until the exception has left `RaiseEngineError`, so the exception's copy of the
// context and its message always agree. The context stays in place after the
// raise, until the next raise clears it.
//
// Texts: each context text is kept to at most 255 characters, a message to at
// most 254. Context texts fill a message's placeholders as plain text; a name
// that holds "%s" is never read as a format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "gen3/support/engine_error_codes.h"

namespace varnok3 {

// Longest context text and longest message text, in characters.
constexpr size_t MaxContextTextLength = 255;
constexpr size_t MaxErrorMessageLength = 254;

// Text for a code without a message of its own.
inline constexpr const char* UnknownErrorMessage = "An unknown error occurred";

// Items of the error context, numbered as `GetErrorContextItem` reads them.
enum TContextItem : uint8_t {
    ciRemoteAddress = 0,
    ciUserName = 1,
    ciDatabaseName = 2,
    ciTableName = 3,
    ciFieldName = 4,
    ciIndexName = 5,
    ciMessageText = 6,
    ciOsErrorCode = 7,      // decimal text of the OS error number
    ciSocketErrorCode = 8,  // decimal text of the socket error number
};

// Where an error happened: the seven context texts. Callers name the fields they
// know with designated initialisers and leave the rest empty:
//   RaiseEngineError(VARNOK_KEYVIOL, {.TableName = table, .IndexName = index});
struct TErrorInfo {
    std::string RemoteAddress{};  // the database server's name, for remote errors
    std::string UserName{};
    std::string DatabaseName{};   // the directory's display name
    std::string TableName{};      // the table name (the file layer passes the file name)
    std::string FieldName{};
    std::string IndexName{};
    std::string MessageText{};    // free text: an SQL or filter message, a server's text
};

// Raises the engine error `code`: under the error-context lock the context is
// cleared, the calling thread's last socket error and last OS error are read, the
// code, both numbers and the texts are stored, and `EVARNOKEngineError` is thrown.
[[noreturn]] void RaiseEngineError(uint16_t code, const TErrorInfo& info = {});

// The error-context lock (re-entrant).
void LockErrorContext();
void UnlockErrorContext();
// Stores a whole context (texts cut to 255 characters).
void SetErrorContext(uint16_t code, int32_t osErrorCode, int32_t socketErrorCode, const TErrorInfo& texts);
// Code 0, both numbers 0, seven empty texts.
void ClearErrorContext();
// The stored code, read under the lock.
uint16_t GetErrorContextCode();
// Item n of the context (TContextItem); an empty text for any other n.
std::string GetErrorContextItem(int n);

// The message of a code with its placeholders filled from the context, cut to 254
// characters; "An unknown error occurred" for a code without a message.
std::string GetErrorMessage(uint16_t code);
// The constant name of a code ("VARNOK_KEYVIOL"); empty for a code without one.
std::string ErrorCodeName(uint16_t code);
// "REQUEST_" and the name of a remote request code; empty for codes without a name.
std::string RequestName(uint16_t code);

// One row of the error table.
struct TEngineErrorEntry {
    uint16_t Code;
    const char* Name;     // constant name without "VARNOK_"
    const char* Message;  // placeholders "%s"; nullptr when the code has no message
    uint8_t ItemCount;    // placeholders in the message
    TContextItem Items[3];  // the context item of each placeholder, in order
};

// Every row, in ascending code order.
std::span<const TEngineErrorEntry> EngineErrorTable();
// The row of a code; nullptr when the table has none.
const TEngineErrorEntry* FindEngineError(uint16_t code);

// The calling thread's last socket error, which the remote client records; 0 none.
int32_t LastSocketError();
void SetLastSocketError(int32_t error);

}  // namespace varnok3
