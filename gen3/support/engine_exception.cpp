// The exception of generation 3's engine errors.
#include "gen3/support/engine_exception.h"

#include <cstdlib>

#include "gen3/support/engine_errors.h"

namespace varnok3 {

namespace {

// Turns the engine's shared error context into an exception object and turns exceptions back into
// engine codes. The constructor holds the error-context lock while it copies the context items and
// fetches the message text, so another thread using the lock cannot mix two errors.
// RaiseEngineException throws such an object, and the two GetErrorCode overloads map it, or a
// foreign exception, to a code.
int32_t DecimalItem(int n) { return int32_t(std::strtol(GetErrorContextItem(n).c_str(), nullptr, 10)); }

}  // namespace

EVARNOKEngineError::EVARNOKEngineError(uint16_t code) : platform::EDatabaseError(std::string()), ErrorCode(code) {
    LockErrorContext();
    try {
        const std::string text = GetErrorMessage(code);
        RemoteAddress = GetErrorContextItem(ciRemoteAddress);
        UserName = GetErrorContextItem(ciUserName);
        DatabaseName = GetErrorContextItem(ciDatabaseName);
        TableName = GetErrorContextItem(ciTableName);
        FieldName = GetErrorContextItem(ciFieldName);
        IndexName = GetErrorContextItem(ciIndexName);
        MessageText = GetErrorContextItem(ciMessageText);
        // Context items are text; an empty or non-numeric item becomes 0, because strtol finds no
        // digits.
        OsErrorCode = DecimalItem(ciOsErrorCode);
        SocketErrorCode = DecimalItem(ciSocketErrorCode);
        Message = "VARNOK Engine Error # " + std::to_string(code) + " " + text;
    } catch (...) {
        // The string copies can throw, and a constructor that throws runs no destructor of its own
        // class, so the lock is released here.
        UnlockErrorContext();
        throw;
    }
    UnlockErrorContext();
}

void RaiseEngineException(uint16_t code) { throw EVARNOKEngineError(code); }

uint16_t GetErrorCode(const std::exception& error) {
    if (const auto* engineError = dynamic_cast<const EVARNOKEngineError*>(&error)) return engineError->ErrorCode;
    return VARNOK_OSUNKNOWN;
}

uint16_t GetErrorCode(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return GetErrorCode(e);
    } catch (...) {
        return VARNOK_OSUNKNOWN;
    }
}

}  // namespace varnok3
