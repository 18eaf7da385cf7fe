// Expression evaluation.
//
// The evaluator computes an expression tree of `TExpToken` nodes for one record.
// Every node receives its own value in its own value buffer, so that after the
// walk the root holds the result; a condition's verdict is `NormalizeBoolean`
// of the root's 16-bit value. Nothing is allocated per record except where a
// node's buffer must grow for a longer text, and custom-function calls.
//
// The caller supplies the record, the object that evaluates (a cursor or a
// query) and a `ColumnReader` that copies a column's value from the record into
// a column node. Types, sizes and scales of every node were set by the type
// verifier beforehand; the operator kernels and the built-in functions write
// their values in those forms.
//
// Filters evaluate the same tree for many records, so they first prepare a copy
// (`PrepareFilterTree`): column-free operands are computed once and converted to
// the type of what they are compared with, string equalities become compare
// nodes with a case flag and a prefix length, and LIKE with a literal prefix
// becomes a prefix compare that an index can answer.
//
// Rules the evaluator keeps:
// - NULL is two-valued: a comparison is never NULL (NULL = NULL is TRUE), a NULL
//   string reads as the empty text, and a string result that is empty is NULL.
// - Evaluating a node clears its `ValueOverflow` first.
// - One tree is evaluated by one thread at a time; it holds the values.
#pragma once

#include <cstdint>
#include <string_view>

#include "gen4/support/expr_tree.h"

namespace varnok4 {

// Copies the value of a column node from `recordBuffer`: `Value`, `DataSize`,
// `IsNull`, and `Reference` when it is nil. `owner` is the cursor or query that
// evaluates.
using ColumnReader = void (*)(void* owner, uint8_t* recordBuffer, TExpToken* node);

// Engine error raised for a column evaluated without a column reader.
constexpr uint16_t EvaluatorColumnErrorCode = 11949;  // VARNOK_SQLPARSE

// Computes `token` and, as needed, its sub-trees. Errors of the column reader,
// of sub-queries and of the floating-point functions propagate; the nodes
// evaluated so far keep their values.
void EvaluateExpression(TExpToken* token, uint8_t* recordBuffer, void* owner,
                        ColumnReader readColumn, uint32_t localeId);

// Evaluates a custom-function node (code 98) through the engine's hook. A
// failure of the hook itself makes the node NULL and is not passed on.
void CallCustomFunction(TExpToken* node, uint8_t* recordBuffer, void* owner,
                        ColumnReader readColumn, uint32_t localeId);

// Gives `target` the value of `source` converted to the target's type, size and
// scale; a conversion that fails makes the target NULL, never an error.
void AssignConvertedValue(TExpToken* target, const TExpToken* source);

// Gives a node's value `size` bytes and sets its DataSize: the buffer grows
// when it is smaller and never shrinks, so evaluating record after record
// allocates nothing (`TExpToken::SetDataSize` may shrink a large buffer back to
// the default size). Column readers size values through here.
void SizeNodeValue(TExpToken* node, int32_t size);

// A prepared copy of a verified filter tree for repeated evaluation; the caller
// owns it. The input keeps its shape (its column-free parts are evaluated in
// place while they are folded, so their nodes hold values). A cursor passes its filter options; the SQL
// engine passes `caseInsensitive` false and `noPartialCompare` true.
TExpressionPtr PrepareFilterTree(TExpToken* tree, void* owner, ColumnReader readColumn,
                                 uint32_t localeId, bool caseInsensitive, bool noPartialCompare);

// A new constant holding the value of `valueNode`, evaluated once, converted to
// the type of `typeNode` (strings and equal types are taken as they are; a
// number clamped to a narrower type sets `ValueOverflow`). A comparison with a
// column folds its constant through `FoldComparison` (expr_fold.h) instead,
// which never lets a clamped or truncated constant decide a comparison.
TExpressionPtr FoldConstantSubtree(const TExpToken* typeNode, TExpToken* valueNode,
                                   uint8_t* recordBuffer, void* owner, ColumnReader readColumn,
                                   uint32_t localeId);

// True when `text` is not empty, ends in an unescaped `wildcard`, and every
// unescaped wildcard stands in that final run; `escape` 0 means none, and an
// escape character makes the next character literal.
bool EndsWithUnescapedWildcard(std::string_view text, char wildcard, char escape);

}  // namespace varnok4
