// Errors of expression evaluation that are not engine errors.
//
// Arithmetic on floats cannot fail silently here: an operation whose result is
// not a number (the square root of a negative number, the logarithm of a
// negative base raised to a fraction), a division of a non-zero float by zero
// inside a function, or a result beyond the range of a double fails the
// caller's operation (the filter or the SQL statement) with `EMathError`. The
// evaluator lets it pass unchanged; the layer that runs the statement reports it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/exceptions.h"

namespace varnok4 {

// What went wrong in a floating-point operation.
enum class TMathFault : uint8_t {
    InvalidOperation,  // the result is not a number
    DivisionByZero,    // a finite value divided by zero
    Overflow,          // the result lies beyond the range of its type
};

// Message texts of the three faults.
inline const char* MathFaultMessage(TMathFault fault) {
    switch (fault) {
        case TMathFault::InvalidOperation: return "Invalid floating point operation";
        case TMathFault::DivisionByZero: return "Floating point division by zero";
        case TMathFault::Overflow: return "Floating point overflow";
    }
    return "Invalid floating point operation";
}

class EMathError : public platform::Exception {
public:
    explicit EMathError(TMathFault fault) : platform::Exception(MathFaultMessage(fault)), Fault(fault) {}
    TMathFault Fault;
};

}  // namespace varnok4
