// The operators of generation 3's expression language: their typing rules and
// their evaluation on already evaluated operand nodes.
//
// The binder asks the typing routines whether an operator accepts its operands
// and what type, subtype, size and scale its result has; the evaluator hands the
// evaluation routines the operand values and a result node. Both are tables over
// type codes (value_types.h). Operators handled here: the six comparisons, NOT,
// AND, OR, unary minus and plus, + (also concatenation), -, * and /. IS NULL and
// IS NOT NULL arrive as = and <> against the NULL constant (type 0).
//
// Rules the evaluation keeps:
// - Boolean results are 0 or 1 on every path (`NormalizeBoolean`).
// - NULL: = and <> read the NULL flags (NULL = NULL is true); ordering compares
//   of strings read the buffers (a NULL text is the empty text); other ordering
//   compares with one NULL are false; AND, OR and NOT read the buffers, so a NULL
//   boolean counts as false; arithmetic with a NULL operand is NULL with its
//   value bytes zeroed; concatenation ignores the NULL flags.
// - Integer arithmetic wraps (computed unsigned, so there is no undefined
//   behaviour); integer / integer is a float; division by zero is NULL with the
//   result's buffer left as it was.
// - Packed decimals are computed on their currency value and written at the
//   scale `SetBinaryResultType` gave the result node.
// None of these routines raises; they read at most an operand's value buffer.
#pragma once

#include <cstdint>

#include "gen3/support/expr_token.h"

namespace varnok3 {

// ---- Typing ------------------------------------------------------------------------

// True when the unary operator (NOT, unary minus, unary plus) takes the operand type.
bool UnaryOperandAllowed(uint8_t code, uint8_t operandType);
// The result type of a unary operator: boolean for NOT, else the operand's.
uint8_t UnaryResultType(uint8_t code, uint8_t operandType);
// 0 for NOT, else the operand's subtype.
uint8_t UnaryResultSubtype(uint8_t code, uint8_t operandType, uint8_t operandSubtype);

// True when the binary operator takes the pair. Only memo BLOBs take part in
// string operations; booleans and bytes are never ordered; varbytes and the
// NULL type are never a left operand.
bool BinaryOperandsAllowed(uint8_t code, uint8_t leftType, uint8_t leftSubtype, uint8_t rightType,
                           uint8_t rightSubtype);
// The result type of the pair; 0 when it has none (every pair with the NULL type).
uint8_t BinaryResultType(uint8_t code, uint8_t leftType, uint8_t rightType);
uint8_t BinaryResultSubtype(uint8_t code, uint8_t leftType, uint8_t leftSubtype, uint8_t rightType,
                            uint8_t rightSubtype);
// Sets the operator node's type, subtype, value size and scale from its operands.
// A concatenation's size is the two sizes less one terminator, computed in 64
// bits; a size beyond an int32 becomes 0 (evaluating the join then gives NULL).
// The node's buffer grows to its size.
void SetBinaryResultType(TExpToken& node, const TExpToken& left, const TExpToken& right);

// ---- Evaluation --------------------------------------------------------------------

// Writes the value and IsNull of NOT, unary minus or unary plus of the operand.
void EvaluateUnaryOperator(uint8_t code, const TExpToken& operand, TExpToken& result);
// Writes the value and IsNull of a binary operator into `result`, a node apart
// from both operands, typed by `SetBinaryResultType` (AND and OR need no typing). The language and sort id
// choose the collation of string comparisons.
void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result,
                            uint16_t languageId, uint16_t sortId);
// = or <> of a prepared string comparison: the first `partialLength` characters
// (0: the whole texts), without case when `caseInsensitive`. Other codes leave
// the result as it is.
void EvaluatePreparedCompare(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result,
                             uint16_t partialLength, bool caseInsensitive, uint16_t languageId, uint16_t sortId);

// Type groups of the tables.
bool IsIntegerType(uint8_t type);   // smallint, integer, word, largeint
bool IsNumericType(uint8_t type);   // the integer types, float, BCD
bool IsTemporalType(uint8_t type);  // date, time, timestamp
bool IsTextType(uint8_t type);      // string and BLOB: the operands of text compares and joins

}  // namespace varnok3
