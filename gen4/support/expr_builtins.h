// Built-in scalar functions of the expression language.
//
// The evaluator hands every function node whose code is not one of its own
// (aggregates, CAST, the conditional functions, custom functions) to
// `EvaluateBuiltInFunction`. The function evaluates the arguments it needs, in
// its own order, through the evaluator (`TArgumentEvaluator`), and writes its
// value into the node in the form of the type, size and scale the verifier
// gave the node; string results set the node's size to what they need.
//
// NULL rules:
//   * string functions read a NULL text as the empty text, and a string result
//     that turns out empty makes the node NULL (POSITION, OCCURS, LENGTH and
//     CONCAT are never NULL);
//   * numeric and date functions give NULL for a NULL first argument and then
//     compute nothing (MOD, PI and RAND excepted);
//   * ACOS, ASIN, COT, EXP, LOG and LOG10 give NULL where their computation
//     fails; the other float functions raise `EMathError` (expr_errors.h).
// No function raises an engine error. A NULL result has its value bytes zeroed.
//
// RAND draws from the C library's process-wide generator (std::rand, seeded
// when the engine is activated); the CURRENT_* functions read the local clock
// each time they are evaluated.
#pragma once

#include <cstdint>

#include "gen4/support/expr_tree.h"

namespace varnok4 {

// The evaluator's walk, as a built-in function sees it.
class TArgumentEvaluator {
public:
    // Computes the value of one argument node (and its sub-tree) for the
    // current record, in the evaluator's context.
    virtual void EvaluateArgument(TExpToken& argument) = 0;

protected:
    ~TArgumentEvaluator() = default;
};

// Computes the built-in function of `node` (by its Code). `localeId` is the
// collation of UPPER and LOWER. A code that names no built-in function writes
// nothing.
void EvaluateBuiltInFunction(TExpToken& node, TArgumentEvaluator& evaluator, uint32_t localeId);

// Writes the EXTRACT part named by the node's Code (ocExtractYear ..
// ocExtractMSecond) of the evaluated `source` into `node` as an int32.
void EvaluateDatePart(const TExpToken& source, TExpToken& node);

}  // namespace varnok4
