// Fuzz target: generation 3's expression stream, which arrives from peers.
// Whatever the bytes, reading gives a tree or a clean failure; a tree read
// writes back and reads again to the same tree, and reshaped for the legacy
// layout it makes the same round trip there. A tree read is also evaluated,
// as a peer's calculated field is: any class, code, type and value the stream
// names gives a value or a clean engine error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/expr_token.h"
#include "gen3/support/value_types.h"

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

// A column value as a record holds it: NULL for odd field numbers, else the
// record's first bytes at the node's size (a text ends within them).
void ReadColumn(TExpressionCursor*, uint8_t* record, TExpToken& node) {
    node.IsNull = node.FieldNumber & 1;
    const int32_t size = std::clamp<int32_t>(node.DataSize, 0, 64);
    if (size > node.ValueCapacity) node.SetBufferSize(size);
    if (size == 0) return;
    std::memcpy(node.Value(), record, size_t(size));
    if (node.DataType == dtString) node.Value()[size - 1] = 0;
}

void Evaluate(const TExpToken& tree, uint8_t* record) {
    for (const ColumnReader reader : {static_cast<ColumnReader>(nullptr), &ReadColumn}) {
        try {
            TPooledExpToken(EvaluateExpression(tree, record, nullptr, reader, 0, 0));
        } catch (const EVARNOKEngineError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    uint8_t record[64] = {};
    if (size > 0) std::memcpy(record, data, std::min<size_t>(size, sizeof record));
    for (const bool legacy : {false, true}) {
        TExpToken* tree = nullptr;
        if (!(legacy ? ReadLegacyExpression(stream, tree) : ReadExpression(stream, tree))) {
            if (tree != nullptr) Finding("a failed read leaves a tree");
            continue;
        }
        RoundTrip(tree, false);
        if (!legacy && tree != nullptr) Evaluate(*tree, record);
        ArgumentsToOperandLinks(tree);
        RoundTrip(tree, true);
        FreeExpression(tree);
    }
    return 0;
}
