// A custom SQL function as the program declares it. The engine keeps the
// catalogue of them (engine_hooks.h); the expression language reads a
// definition to call one, so the type lives down here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok4 {

// One parameter of a custom function: field type code and subtype.
struct TCustomFunctionParam {
    uint8_t DataType = 0;
    uint8_t SubType = 0;
};

struct TCustomFunctionDef {
    static constexpr size_t MaxNameLength = 128;
    static constexpr size_t MaxParams = 64;

    std::string Name;           // at most `MaxNameLength` characters
    uint8_t ResultType = 0;     // field type code
    uint8_t ResultSubType = 0;
    uint8_t ParamCount = 0;     // entries of Params in use
    std::array<TCustomFunctionParam, MaxParams> Params{};  // unused entries zero
};

}  // namespace varnok4
