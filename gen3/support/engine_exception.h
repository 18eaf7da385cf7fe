// The exception of generation 3's engine errors.
//
// `EVARNOKEngineError` is the one exception the engine raises for its failures.
// It derives from the platform's database error, which carries the message. Its
// constructor copies the process-wide error context (engine_errors.h) under the
// error-context lock, so the fields and the message describe the same error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/exceptions.h"

namespace varnok3 {

class EVARNOKEngineError : public platform::EDatabaseError {
public:
    // Reads the error context and builds the message
    // "VARNOK Engine Error # <code> <message text>".
    explicit EVARNOKEngineError(uint16_t code);

    uint16_t ErrorCode = 0;
    int32_t OsErrorCode = 0;      // the OS error number when the error was raised
    int32_t SocketErrorCode = 0;  // the socket error number when the error was raised
    std::string RemoteAddress;
    std::string UserName;
    std::string DatabaseName;
    std::string TableName;
    std::string FieldName;
    std::string IndexName;
    std::string MessageText;
};

// Throws an `EVARNOKEngineError` for the code from the current error context.
[[noreturn]] void RaiseEngineException(uint16_t code);

// The code an engine error carries; 11047 (VARNOK_OSUNKNOWN) for any other
// exception. The components turn platform exceptions into engine codes with it.
uint16_t GetErrorCode(const std::exception& error);
// The same for a caught exception of any type (a null pointer gives 0).
uint16_t GetErrorCode(const std::exception_ptr& error);

}  // namespace varnok3
