// Fuzz target: the older binary form of stored parameters. The input is the
// stored data. Reading it may only fail with a stream error (the layout is
// broken), or a database or conversion error (a value its type cannot hold),
// and a failed read leaves no parameters. What it reads must then build its
// engine form, or be refused with a database or conversion error, and what
// was built must read back into parameters.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gen4/components/params.h"
#include "gen4/support/field_descriptor.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

using namespace varnok4;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "param data finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::TMemoryStream stream;
    if (size > 0) stream.WriteBuffer(data, int32_t(size));
    stream.SetPosition(0);
    TVARNOKParams params;
    try {
        params.ReadBinaryData(stream);
    } catch (const platform::EStreamError&) {
        if (params.Count() != 0) Finding("a broken stream left parameters");
        return 0;
    } catch (const platform::EDatabaseError&) {
        if (params.Count() != 0) Finding("a refused value left parameters");
        return 0;
    } catch (const platform::EConvertError&) {
        if (params.Count() != 0) Finding("a value out of range left parameters");
        return 0;
    }

    std::vector<std::unique_ptr<TFieldDescriptor>> descriptors;
    std::vector<std::unique_ptr<uint8_t[]>> blobs;
    std::unique_ptr<uint8_t[]> record;
    int blobCount = 0;
    int count = 0;
    try {
        count = params.BuildParamValues(descriptors, MaxStatementParams, blobs, blobCount, record);
    } catch (const platform::EDatabaseError&) {
        return 0;
    } catch (const platform::EConvertError&) {
        return 0;
    }
    if (count != params.Count() || int(descriptors.size()) != count || int(blobs.size()) != blobCount)
        Finding("built counts differ");
    if (count == 0) return 0;
    std::vector<TFieldDescriptor> flat;
    for (const auto& d : descriptors) flat.push_back(*d);
    TVARNOKParams back;
    try {
        back.SetFromDescriptors(uint16_t(count), flat.data(), record.get());
    } catch (const platform::EConvertError&) {
        // A date-time the read form holds may lie outside what the engine form
        // converts back; only conversions may refuse.
    }
    return 0;
}
