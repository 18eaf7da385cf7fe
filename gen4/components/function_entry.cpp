// The exported form of one custom function.
#include "gen4/components/function_entry.h"

#include <algorithm>
#include <cstring>

namespace varnok4 {

using Entry = TCustomFunctionEntry;

// Packs a function definition into a fixed byte layout and unpacks it again, both directions using
// the same offsets. Lengths and pair counts are clamped before copying, so a long name cannot run
// into the result type that follows it. The entry starts zeroed, which leaves the unused bytes
// zero. The encoder stores the clamped parameter count, while the decoder keeps the count it
// finds.
TCustomFunctionEntry EncodeCustomFunctionEntry(const TCustomFunctionDef& definition) {
    Entry entry;
    const size_t nameLength = std::min(definition.Name.size(), Entry::MaxNameLength);
    entry.Bytes[Entry::OffsetNameLength] = uint8_t(nameLength);
    std::memcpy(&entry.Bytes[Entry::OffsetName], definition.Name.data(), nameLength);
    entry.Bytes[Entry::OffsetResultType] = definition.ResultType;
    entry.Bytes[Entry::OffsetResultSubType] = definition.ResultSubType;
    const size_t count = std::min<size_t>(definition.ParamCount, Entry::MaxParams);
    entry.Bytes[Entry::OffsetParamCount] = uint8_t(count);
    for (size_t i = 0; i < count; ++i) {
        // Pair i starts at 132 + 2 * i, so the 64th pair (i = 63) fills bytes 258 and 259, the end
        // of the entry.
        entry.Bytes[Entry::OffsetParamTypes + 2 * i] = definition.Params[i].DataType;
        entry.Bytes[Entry::OffsetParamTypes + 2 * i + 1] = definition.Params[i].SubType;
    }
    return entry;
}

TCustomFunctionDef DecodeCustomFunctionEntry(const TCustomFunctionEntry& entry) {
    TCustomFunctionDef definition;
    const size_t nameLength = std::min<size_t>(entry.Bytes[Entry::OffsetNameLength], Entry::MaxNameLength);
    // The length is passed explicitly because a name of 128 characters leaves no room for a
    // terminating zero.
    definition.Name.assign(reinterpret_cast<const char*>(&entry.Bytes[Entry::OffsetName]), nameLength);
    definition.ResultType = entry.Bytes[Entry::OffsetResultType];
    definition.ResultSubType = entry.Bytes[Entry::OffsetResultSubType];
    // The count is kept as written, so the engine sees (and refuses) a count
    // its argument blocks cannot hold; only the pairs that exist are read.
    definition.ParamCount = entry.Bytes[Entry::OffsetParamCount];
    // A stored count of 200 reads 64 pairs but leaves ParamCount at 200, so code that loops over
    // ParamCount must check it first.
    const size_t pairs = std::min<size_t>(definition.ParamCount, Entry::MaxParams);
    for (size_t i = 0; i < pairs; ++i) {
        definition.Params[i].DataType = entry.Bytes[Entry::OffsetParamTypes + 2 * i];
        definition.Params[i].SubType = entry.Bytes[Entry::OffsetParamTypes + 2 * i + 1];
    }
    return definition;
}

}  // namespace varnok4
