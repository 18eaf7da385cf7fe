// Preparing a bound filter tree of generation 3 for repeated evaluation, and
// folding constants.
//
// A cursor's filter is parsed, bound (expr_binder.h) and its comparisons are
// oriented with the column on the left; `PrepareFilterTree` then makes the tree
// the filter keeps and evaluates for every record. On the way it computes once
// every column-free operand of a comparison, function or extended operator and
// brings the constant of a comparison to the type of what it is compared with;
// it applies the filter options (case-insensitive, no partial compare) to = and
// <> of a string, where a trailing '*' asks for a prefix; it turns LIKE with a
// pattern 'prefix%' into a prefix compare; and it marks UPPER(column) compared
// with UPPER(...) as case-insensitive. The index-based filter evaluation
// recognises the prepared forms (`tcCompareOperator` nodes and constants of the
// column's type).
//
// Folding a constant into the column's type never changes an answer: a
// constant the type holds exactly is converted; one that falls between two
// values of the type makes = FALSE and <> TRUE, and < and >= compare with the
// upper neighbour, > and <= with the lower one; one beyond every value of the
// type answers what the comparison of the unconverted values answers under the
// NULL rules (= FALSE, <> TRUE, an ordering compare TRUE exactly for the values
// that are not NULL, or FALSE). "Between" and "exactly" are judged by the
// evaluator's own comparison of the two types, so that a prepared tree and the
// bound tree agree; one reading goes beyond it: a float that is the double
// nearest to a decimal of four places stands for that decimal against a BCD
// operand (19.99 matches the BCD 19.99). The filter optimiser's key ranges and
// the SQL engine's conditions fold through `FoldComparisonValue` too, so that
// all of them agree.
#pragma once

#include <cstdint>
#include <string_view>

#include "gen3/support/expr_evaluate.h"
#include "gen3/support/expr_token.h"

namespace varnok3 {

// A new tree of pool nodes for the bound tree (which stays the caller's and is
// not changed). The cursor and reader serve sub-trees folded on the way.
TExpToken* PrepareFilterTree(const TExpToken* tree, TExpressionCursor* cursor, ColumnReader reader,
                             bool noPartialCompare, bool caseInsensitive, uint16_t sortId, uint16_t languageId);

// The column-free sub-tree evaluated once, as a new value node: NULL, a string
// and a value of the target's type are returned as they are; any other value is
// converted to the target's type, subtype, size and scale when that type holds
// it exactly, and otherwise keeps its own type.
TPooledExpToken FoldConstantSubtree(const TExpToken& target, const TExpToken& subtree, TExpressionCursor* cursor,
                                    uint16_t sortId, uint16_t languageId, ColumnReader reader);

// What `target <code> value` becomes once the value is folded.
enum class TFoldOutcome : uint8_t {
    foCompare,      // compare with `Constant`
    foAlwaysTrue,   // TRUE for every record, NULL values included
    foAlwaysFalse,  // FALSE for every record
    foNotNull,      // TRUE exactly for the records whose value is not NULL
};

struct TFoldedComparison {
    TFoldOutcome Outcome = TFoldOutcome::foCompare;
    // foCompare only: the value in the target's type, or in its own type when
    // no value of the target's type gives the same answers (NULL stays NULL).
    TPooledExpToken Constant;
};

// Folds an evaluated value for `target <code> value`, where `code` is one of
// the six comparisons; any other code takes the value as it is.
TFoldedComparison FoldComparisonValue(uint8_t code, const TExpToken& target, const TExpToken& value);

// True when the text is not empty, does not begin with the wildcard, and its
// first wildcard starts a run of wildcards that lasts to its end ("ab*", "ab**";
// not "*ab", "a*b*", "ab" or "*").
bool HasTrailingWildcard(std::string_view text, char wildcard);

}  // namespace varnok3
