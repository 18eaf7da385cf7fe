// Fuzz target: the expression stream reader. Whatever the bytes, the reader
// gives a tree or the malformed answer; a tree it gives copies, prints, and
// reads back equal after being written again.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "gen4/support/expr_stream.h"
#include "gen4/support/expr_tree.h"

using namespace varnok4;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "expression stream finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TExpToken* read = nullptr;
    const int32_t end = ReadExpression(std::span<const uint8_t>(data, size), read);
    TExpressionPtr tree(read);
    if (tree == nullptr) {
        if (end != 0 && end != ExpressionStreamMalformed) Finding("no tree but an end offset");
        return 0;
    }
    if (end <= 0 || size_t(end) > size) Finding("end offset outside the stream");
    TExpressionPtr copy(CopyExpression(tree.get()));
    if (!SameExpression(tree.get(), copy.get())) Finding("copy differs");
    ExpressionToText(tree.get());
    std::vector<uint8_t> block;
    const int32_t written = WriteExpression(tree.get(), block);
    if (written != int32_t(block.size())) Finding("written size differs from the block");
    TExpToken* again = nullptr;
    if (ReadExpression(block, again) != written) Finding("second read ends elsewhere");
    TExpressionPtr second(again);
    if (!SameExpression(tree.get(), second.get())) Finding("second read differs from the first");
    return 0;
}
