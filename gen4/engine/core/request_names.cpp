// Names of the remote request codes, for trace and server log records.
#include <algorithm>
#include <iterator>

#include "gen4/engine/core/engine_errors.h"
#include "gen4/engine/core/request_codes.h"

namespace varnok4 {

namespace {

struct TRequestNameEntry {
    uint16_t Code;
    const char* Name;
};

#define VARNOK_REQUEST_NAME(name, code) {code, "REQUEST_" #name},
// Ascending by code, as the list is.
constexpr TRequestNameEntry RequestNames[] = {VARNOK_REQUEST_CODES(VARNOK_REQUEST_NAME)};
#undef VARNOK_REQUEST_NAME

constexpr bool Ascending() {
    for (size_t i = 1; i < std::size(RequestNames); ++i)
        if (RequestNames[i - 1].Code >= RequestNames[i].Code) return false;
    return true;
}
static_assert(Ascending(), "the request list must ascend by code");

}  // namespace

std::string RequestName(uint16_t code) {
    auto* end = std::end(RequestNames);
    auto* found = std::lower_bound(std::begin(RequestNames), end, code,
                                   [](const TRequestNameEntry& e, uint16_t c) { return e.Code < c; });
    return (found != end && found->Code == code) ? found->Name : std::string();
}

}  // namespace varnok4
