// The exported form of one custom function: a 260-byte entry.
//
// The engine component exports its catalogue of custom functions in this form
// when the engine activates; the engine keeps one definition per entry. All
// fields are bytes:
//
//   offset  width  field
//   0       1      name length, 0..128
//   1       128    name characters (the rest zero)
//   129     1      result type (engine type code)
//   130     1      result subtype (engine subtype code)
//   131     1      parameter count, 0..64
//   132     128    per parameter, in order, 2 bytes: engine type, engine subtype;
//                  the rest zero
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "gen4/engine/core/engine_hooks.h"

namespace varnok4 {

struct TCustomFunctionEntry {
    static constexpr size_t Size = 260;

    static constexpr size_t OffsetNameLength = 0;
    static constexpr size_t OffsetName = 1;
    static constexpr size_t MaxNameLength = 128;
    static constexpr size_t OffsetResultType = 129;
    static constexpr size_t OffsetResultSubType = 130;
    static constexpr size_t OffsetParamCount = 131;
    static constexpr size_t OffsetParamTypes = 132;
    static constexpr size_t MaxParams = 64;

    std::array<uint8_t, Size> Bytes{};
};

static_assert(TCustomFunctionEntry::OffsetParamTypes + 2 * TCustomFunctionEntry::MaxParams ==
              TCustomFunctionEntry::Size);
static_assert(TCustomFunctionEntry::MaxNameLength == TCustomFunctionDef::MaxNameLength);
static_assert(TCustomFunctionEntry::MaxParams == TCustomFunctionDef::MaxParams);

// The entry of a definition: the name cut to 128 characters, at most 64
// parameters (a definition that claims more is written with 64).
TCustomFunctionEntry EncodeCustomFunctionEntry(const TCustomFunctionDef& definition);
// The definition of an entry; a name length above 128 reads as 128.
TCustomFunctionDef DecodeCustomFunctionEntry(const TCustomFunctionEntry& entry);

}  // namespace varnok4
