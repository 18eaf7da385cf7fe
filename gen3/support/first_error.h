// Running every step of a clean-up even when one fails, then raising the first
// failure: used where an error must not leave locks held, files open or objects
// half closed.
#pragma once

#include <exception>

namespace varnok3 {

class TFirstError {
public:
    template <class Step>
    void Run(Step step) {
        try {
            step();
        } catch (...) {
            if (!Error) Error = std::current_exception();
        }
    }
    bool Failed() const { return Error != nullptr; }
    void Rethrow() const {
        if (Error) std::rethrow_exception(Error);
    }

private:
    std::exception_ptr Error;
};

}  // namespace varnok3
