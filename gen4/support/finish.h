// Work with a closing step that must run however the work ends.
#pragma once

namespace varnok4 {

// Runs `operation`, then `finish`, also when the operation fails; a failure
// of `finish` then gives way to the operation's own.
template <class Operation, class Finish>
void RunThenFinish(Operation&& operation, Finish&& finish) {
    try {
        operation();
    } catch (...) {
        try {
            finish();
        } catch (...) {
        }
        throw;
    }
    finish();
}

}  // namespace varnok4
