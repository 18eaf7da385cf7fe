// Folding the constant of a comparison into the type of what it is compared with.
//
// A filter, a filter parameter, an SQL join condition and an index key range all
// meet the same question: a column (or any typed expression) is compared with a
// value computed once, of another type, and the comparison should be made in the
// column's type so that it is cheap per record and an index can answer it. A
// plain conversion would clamp or truncate the value (an integer column compared
// with 2.5 would then match 2), so every one of them asks `FoldComparison`,
// which answers with a comparison that gives, for every value of the column's
// type and for NULL, exactly what the comparison of the unconverted values gives
// under the engine's NULL rules:
//
// - a value that the column's type holds exactly: compare with it;
// - a value between two neighbouring values of the type: = is FALSE and <> is
//   TRUE for every record; < and >= compare with the upper neighbour (the
//   ceiling), > and <= with the lower one (the floor);
// - a value beyond every value of the type: the comparison has the same answer
//   for every non-NULL value; for NULL the NULL rule of the operator decides
//   (= FALSE, <> TRUE, the ordering comparisons FALSE), so the answer is one of
//   always TRUE, always FALSE, or "the column is not NULL";
// - NULL, strings and values of the column's own type are taken as they are (a
//   NULL takes the column's type);
// - a value whose comparison no value of the type reproduces (a boolean
//   against an integer column, where TRUE equals every non-zero number; a NaN;
//   a pair with no conversion) keeps its own type, and the comparison is made
//   between the two types as written.
//
// Neighbours and exactness are judged as the comparison kernels compare mixed
// types: integers exactly, integers and floats as extended floats, packed
// decimals through their currency (ten-thousandths), dates against timestamps
// at midnight. One reading goes beyond the kernels: a float that is the double
// nearest to a currency stands for that decimal (19.99 is the decimal 19.99,
// not the binary value just below it), in both directions, so that a decimal
// column compared with 19.99 matches 19.99.
#pragma once

#include <cstdint>

#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_tree.h"

namespace varnok4 {

enum class TFoldOutcome : uint8_t {
    foCompare,      // compare with `Constant`
    foAlwaysTrue,   // TRUE for every record, NULL values included
    foAlwaysFalse,  // FALSE for every record
    foNotNull,      // TRUE exactly for the records whose value is not NULL
};

struct TFoldedComparison {
    TFoldOutcome Outcome = TFoldOutcome::foCompare;
    // foCompare only: a constant of `typeNode`'s type, or of its own type in the
    // cases listed above.
    TExpressionPtr Constant;
};

// Folds the already evaluated `value` for `typeNode` `code` `value`, where
// `code` is one of the six comparisons with the typed side on the left (a
// caller holding the constant on the left mirrors the code first). Any other
// code takes the value as it is.
TFoldedComparison FoldComparisonValue(uint8_t code, const TExpToken& typeNode,
                                      const TExpToken& value);
// True when `FoldComparisonValue` would fold `value` to a copy of itself (a
// value of the typed side's type, a text, or no comparison): a caller can then
// take the value as it is without making the copy.
bool FoldKeepsValue(uint8_t code, const TExpToken& typeNode, const TExpToken& value);

// Evaluates `valueNode` once (columns read through `readColumn`), then folds it
// as `FoldComparisonValue` does.
TFoldedComparison FoldComparison(uint8_t code, const TExpToken& typeNode, TExpToken* valueNode,
                                 uint8_t* recordBuffer, void* owner, ColumnReader readColumn,
                                 uint32_t localeId);

// A constant of `typeNode`'s type, size and scale that is NULL.
TExpressionPtr MakeTypedNullConstant(const TExpToken& typeNode);

}  // namespace varnok4
