// Fuzz target: the server's reader of parameter lists. The input is the
// payload of fields. The reader may only succeed or report the message
// malformed; a list it accepts lays out into a record whose entries all lie
// inside it, and written again reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/engine/cursor/remote/wire_fields_support.h"

using namespace varnok4;
using testing_wire::MalformedMessage;
using testing_wire::PayloadReader;
using testing_wire::PayloadWriter;

namespace {

bool Reencode(std::span<const uint8_t> payload, std::vector<uint8_t>& written) {
    PayloadReader reader(payload);
    TParamList list;
    try {
        list = ReadParamValues(reader);
    } catch (const MalformedMessage&) {
        return false;
    }
    TParamRecord laid;
    if (!LayOutParamRecord(list, laid) || laid.Descriptors.size() != list.Descriptors.size()) std::abort();
    // What the statement does with the record: every entry read back whole.
    volatile uint8_t sink = 0;
    for (const TFieldDescriptor* descriptor : laid.Descriptors) sink = sink ^ laid.Record.at(descriptor->NullOffset());
    PayloadWriter again;
    WriteParamValues(again, list);
    written = std::move(again.Payload);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Present bytes read as any non-zero value write as 1: the check is that a
    // list written once reads and writes again to the same bytes.
    std::vector<uint8_t> once, twice;
    if (!Reencode({data, size}, once)) return 0;
    if (!Reencode(once, twice) || once != twice) std::abort();
    return 0;
}
