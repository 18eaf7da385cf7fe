// The answer of a record-error handler.
#pragma once

#include <cstdint>

namespace platform {

// What the operation that failed does next: raise the error, end silently, or try
// again (with whatever the handler changed).
enum TDataAction : uint8_t { daFail = 0, daAbort = 1, daRetry = 2 };

}  // namespace platform
