// Fuzz target: generation 3's expression parser. The first byte picks the
// parse flags and the caller's error code, the rest is the text. Whatever the
// text, the parser gives a tree or raises the caller's code; a tree copies to
// an equal tree, and its stream reads back to a tree that writes the same stream.
// The tree is then bound over a small table, prepared as a filter and both
// trees evaluated for a record: each step gives its result or a clean engine error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/expr_prepare.h"
#include "gen3/support/expr_test_table.h"

using namespace varnok3;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "gen3 expression text finding: %s\n", what);
    std::abort();
}

// Registers nothing and reads a sub-select up to its closing parenthesis.
struct TStatement : TExpressionStatementLink {
    void RegisterParameter(TExpToken*) override {}
    TDataQuery* ParseSubSelect(TExpressionParser& parser) override {
        while (!parser.IsTokenType(')') && !parser.IsTokenType(ttEnd)) parser.NextToken();
        return nullptr;
    }
};

void Check(TExpToken* tree) {
    TExpToken* copy = CopyExpression(tree);
    if (!SameExpression(tree, copy)) Finding("a copy differs");
    FreeExpression(copy);
    void* buffer = nullptr;
    int32_t capacity = 0;
    const int32_t size = WriteExpression(tree, buffer, capacity);
    TExpToken* back = nullptr;
    if (!ReadExpression(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), size_t(size)), back))
        Finding("a stream of a parsed tree does not read");
    // The stream does not carry table names, so the tree read back is compared
    // through its own stream.
    void* again = nullptr;
    int32_t againCapacity = 0;
    if (WriteExpression(back, again, againCapacity) != size || (size > 0 && std::memcmp(buffer, again, size_t(size)) != 0))
        Finding("the stream round trip differs");
    FreeExpression(back);
    std::free(again);
    std::free(buffer);
}

// Binds, prepares and evaluates; raises what those steps raise.
void BindPrepareEvaluate(TExpToken* tree, bool filter, uint8_t options) {
    exprtest::TTestTable table;
    exprtest::TTestRecord record;
    record.SetText(1, "Smith");
    record.Set<int32_t>(4, 3);
    record.SetNull(8);
    TBindContext context = BindContextFor(filter ? TBindCaller::bcFilter : TBindCaller::bcSourceColumns);
    context.ResolverObject = &table;
    context.Resolver = &exprtest::TTestTable::Resolve;
    BindExpression(context, tree, nullptr);
    TExpToken* prepared =
        PrepareFilterTree(tree, nullptr, &exprtest::TTestTable::Read, (options & 1) != 0, (options & 2) != 0, 0, 0);
    try {
        for (const TExpToken* root : {static_cast<const TExpToken*>(tree), static_cast<const TExpToken*>(prepared)})
            TPooledExpToken(EvaluateExpression(*root, reinterpret_cast<uint8_t*>(&record), nullptr,
                                               &exprtest::TTestTable::Read, 0, 0));
    } catch (...) {
        FreeExpression(prepared);
        throw;
    }
    FreeExpression(prepared);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0] & 31;
    const uint16_t code = (data[0] & 32) != 0 ? 11949 : 10051;
    TStatement statement;
    TExpressionParser parser(&statement);
    parser.ErrorCode = code;
    TExpToken* tree = nullptr;
    try {
        parser.SetText(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        parser.NextToken();
        tree = parser.ParseExpression(flags);
    } catch (const EVARNOKEngineError& error) {
        if (error.ErrorCode != code) Finding("an error other than the caller's code");
        return 0;
    }
    if (tree == nullptr) Finding("no tree and no error");
    Check(tree);
    try {
        BindPrepareEvaluate(tree, code == 10051, data[0] >> 6);
    } catch (const EVARNOKEngineError&) {
    }
    FreeExpression(tree);
    return 0;
}
