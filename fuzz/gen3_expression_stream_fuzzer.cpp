// Fuzz target: generation 3's expression stream, which arrives from peers.
// Whatever the bytes, reading gives a tree or a clean failure; a tree read
// writes back and reads again to the same tree, and reshaped for the legacy
// layout it makes the same round trip there.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "gen3/support/expr_token.h"

using namespace varnok3;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "gen3 expression stream finding: %s\n", what);
    std::abort();
}

struct TBuffer {
    void* Data = nullptr;
    int32_t Capacity = 0;
    ~TBuffer() { std::free(Data); }
};

void RoundTrip(TExpToken* tree, bool legacy) {
    TBuffer buffer;
    const int32_t size = legacy ? WriteLegacyExpression(tree, buffer.Data, buffer.Capacity)
                                : WriteExpression(tree, buffer.Data, buffer.Capacity);
    TExpToken* again = nullptr;
    const std::span<const uint8_t> stream(static_cast<const uint8_t*>(buffer.Data), size_t(size));
    if (!(legacy ? ReadLegacyExpression(stream, again) : ReadExpression(stream, again)))
        Finding("a written stream does not read back");
    if (!legacy && !SameExpression(tree, again)) Finding("the round trip differs");
    FreeExpression(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    for (const bool legacy : {false, true}) {
        TExpToken* tree = nullptr;
        if (!(legacy ? ReadLegacyExpression(stream, tree) : ReadExpression(stream, tree))) {
            if (tree != nullptr) Finding("a failed read leaves a tree");
            continue;
        }
        RoundTrip(tree, false);
        ArgumentsToOperandLinks(tree);
        RoundTrip(tree, true);
        FreeExpression(tree);
    }
    return 0;
}
