// The walk of `EvaluateExpression`, shared by its sources (not a public
// interface): expr_evaluate.cpp walks the operators and extended operators,
// expr_evaluate_functions.cpp computes the built-in functions.
#pragma once

#include <cstdint>

#include "gen3/support/expr_evaluate.h"

namespace varnok3::evaluation {

struct TEvaluationWalk {
    uint8_t* RecordBuffer;
    TExpressionCursor* Cursor;
    ColumnReader Reader;
    uint16_t LanguageId;
    uint16_t SortId;

    // The value of a subtree; a missing operand (nil) is the NULL constant.
    TPooledExpToken Evaluate(const TExpToken* node) const;
    // Writes the function node's value into `result`, a copy of the node.
    void EvaluateFunction(const TExpToken& node, TExpToken& result) const;
    // The cursor whose column the value of argument `column` of the node is: its
    // SQL source table's cursor, or the walk's cursor for a value the reader read.
    TExpressionCursor* ColumnCursor(const TExpToken& node, const TExpToken& value, size_t column) const;
};

}  // namespace varnok3::evaluation
