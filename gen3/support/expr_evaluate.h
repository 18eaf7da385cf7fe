// Evaluation of a bound expression tree of generation 3 for one record.
//
// `EvaluateExpression` walks a tree the binder typed and answers a new value node
// from the token pool, which the caller gives back with `ReleaseExpToken`. Every
// node visited takes one pool node for its value and gives the values of its
// operands back as soon as they are used, so a filter can evaluate its tree
// record by record. Column values come from the caller's `ColumnReader`;
// operators are computed by expr_operators.h; LIKE, IN, BETWEEN, IN with a
// sub-select and the built-in functions are computed here. AND and OR evaluate
// their right operand first and the left one only when the right one does not
// decide.
//
// The support library sits below the cursor and the SQL engine, yet TEXTSEARCH,
// TEXTOCCURS, LASTAUTOINC and IN with a sub-select need them. It reaches them
// through two small interfaces declared here:
// - `TExpressionCursor`, which the table cursor implements: the full-text
//   routines, the last record ID and the record count;
// - `TExpressionQueryLink`, one per process, which the SQL engine installs
//   (`SetExpressionQueryLink`): the cursor of a query's source table and the
//   execution of a sub-select under a condition. Until then a built-in link
//   knows no source tables and no sub-query has rows.
//
// No arithmetic or conversion error is raised: overflow wraps, division by zero
// and failed conversions give NULL, and a result too large to hold (a joined or
// replaced text beyond an int32 of bytes) is NULL. Errors of the reader, the
// cursor and the SQL engine pass through unchanged; the pool nodes taken so far
// go back to the pool.
#pragma once

#include <cstdint>
#include <memory>

#include "gen3/support/expr_token.h"

namespace varnok3 {

// What evaluation asks of a table cursor.
class TExpressionCursor {
public:
    virtual ~TExpressionCursor() = default;
    // True when the column's text holds the words, under the table's full-text
    // parameters.
    virtual bool TextContainsWords(uint16_t fieldNumber, const char* words, int32_t wordsLength,
                                   const char* text, int32_t textLength) = 0;
    // The number of occurrences of the words in the column's text.
    virtual int32_t CountTextOccurrences(uint16_t fieldNumber, const char* words, int32_t wordsLength,
                                         const char* text, int32_t textLength) = 0;
    // The last record ID the cursor's table handed out (its last auto-increment value).
    virtual int32_t GetLastRecordId() = 0;
    // The records the cursor sees under its filter.
    virtual int32_t GetRecordCount() = 0;
};

// What evaluation asks of the SQL engine.
class TExpressionQueryLink {
public:
    virtual ~TExpressionQueryLink() = default;
    // The cursor through which the query's source table reads; nil when it has none.
    virtual TExpressionCursor* SourceTableCursor(TSourceTable* table);
    // Installs `condition` (an = node: the outer value against the sub-select's
    // result column) as the filter of the sub-query's result cursor, executing
    // the sub-query when needed, and answers that cursor; nil when it has none.
    // The condition and its operands live only during the call: a link that
    // keeps the condition keeps a copy (`CopyExpression`).
    virtual TExpressionCursor* ExecuteSubQuery(TDataQuery* query, TExpToken& condition);
};

// Installs the process-wide link; nil restores the built-in one.
void SetExpressionQueryLink(TExpressionQueryLink* link);
TExpressionQueryLink& GetExpressionQueryLink();

// Puts the value of the column the node describes (field number, type) into the
// node's value buffer and sets its IsNull flag and value size: a string's text
// length + 1, a BLOB's whole content (zero-terminated for a memo). The cursor is
// the one given to `EvaluateExpression` (nil when none was); a value read with a
// cursor and no source table counts as that cursor's column for TEXTSEARCH and
// TEXTOCCURS.
using ColumnReader = void (*)(TExpressionCursor* cursor, uint8_t* recordBuffer, TExpToken& node);

// The value of the tree for the record: a new pool node of class constant (of
// class column for a sub-select node), without operand links or arguments.
// The record buffer, the cursor and the reader may be nil. A column node
// without a reader raises 11949 "Internal error: Column '<name>' specified
// illegally" unless it is a quoted string taken as a column. The language and
// sort id choose the collation of comparisons, LIKE, UPPER and LOWER.
TExpToken* EvaluateExpression(const TExpToken& node, uint8_t* recordBuffer, TExpressionCursor* cursor,
                              ColumnReader reader, uint16_t languageId, uint16_t sortId);

// A pool node that goes back to the pool when the holder ends.
struct TExpTokenReleaser {
    void operator()(TExpToken* node) const { ReleaseExpToken(node); }
};
using TPooledExpToken = std::unique_ptr<TExpToken, TExpTokenReleaser>;

}  // namespace varnok3
