// What the binder's two sources share; not for use outside them.
#pragma once

#include <cstddef>
#include <string>

#include "gen3/support/expr_binder.h"

namespace varnok3::binder {

// The longest text a node's value or name gives the binder.
constexpr size_t MaxBoundedText = 255;

// The zero-terminated text at the start of the value buffer, at most 255 characters.
std::string ValueText(const TExpToken& node);
// The word a message uses for a node: "expression", "column", "constant",
// "function", or nothing (a sub-select).
std::string Word(const TExpToken* node);
// The node's text; empty for none.
std::string TextOf(const TExpToken* node);

// Type tests that answer false for none.
bool IsStringOrMemo(const TExpToken* node);
bool IsMemo(const TExpToken* node);
bool IsOfType(const TExpToken* node, uint8_t type);
bool IsConstant(const TExpToken* node);
// True when = accepts the pair.
bool EqualityAllowed(const TExpToken* left, const TExpToken* right);

void SetResult(TExpToken& node, uint8_t type, int32_t size, uint8_t scale = 0, uint8_t subType = 0);
// The value size of a type of fixed width.
int32_t FixedWidth(uint8_t type);

// A quoted string taken as a column becomes its constant again.
void RevertToConstant(TExpToken& node);
// Converts a string node's text in place into a date, time or timestamp; false
// (the text kept) when it is none.
bool TryTemporalText(TExpToken& node, uint8_t type);

class TBinder {
public:
    explicit TBinder(const TBindContext& context) : Context(context) {}

    void Bind(TExpToken* node, TExpToken* parent, bool quoted);
    void ApplyBooleanRule(TExpToken& node) const;

    [[noreturn]] void Fail(const std::string& message) const;
    // The message followed by the context text.
    [[noreturn]] void FailIn(const std::string& message) const;

    const TBindContext& Context;

private:
    void BindArgument(TExpToken& node, size_t index, bool quoted);
    void TakeQuotedStringAsColumn(TExpToken& node);
    void BindColumn(TExpToken& node);
    void BindSubQuery(TExpToken& node);
    void BindBinary(TExpToken& node, bool quoted);
    void BindExtended(TExpToken& node, bool quoted);
    void BindFunction(TExpToken& node, bool quoted);
    void BindAggregate(TExpToken& node, bool quoted);
    void ConvertTemporalText(TExpToken& text, const TExpToken& temporal) const;
    [[noreturn]] void FailInvalidColumn(const TExpToken& node) const;
};

}  // namespace varnok3::binder
