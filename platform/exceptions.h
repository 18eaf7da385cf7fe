// The exception hierarchy of the system.
//
// Every failure that crosses a layer boundary is one of these. `Exception` carries
// the message text a user sees; `EDatabaseError` is the base of every database
// failure (the engine's own `EVARNOKEngineError` derives from it); `EConvertError`
// reports a value that cannot be converted; `EInvalidCast` an object of the wrong
// class; `EAbort` is the silent exception that ends an operation without a
// message; `ETransportError` reports a socket failure.
#pragma once

#include <exception>
#include <string>

namespace platform {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;  // single-byte text, as shown to the user
};

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An object is not of the class an operation needs.
class EInvalidCast : public Exception {
public:
    EInvalidCast() : Exception("Invalid class typecast") {}
    using Exception::Exception;
};

// Ends the current operation without a message.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    using Exception::Exception;
};

class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

class ETransportError : public Exception {
public:
    ETransportError(std::string message, int errorNumber)
        : Exception(std::move(message)), ErrorNumber(errorNumber) {}
    int ErrorNumber;  // errno of the failed socket call
};

}  // namespace platform
