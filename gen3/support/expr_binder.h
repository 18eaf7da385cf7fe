// Binding and type checking of generation 3's expression trees.
//
// A parsed tree (expr_parser.h) is bound once before it is prepared or
// evaluated. `BindExpression` walks it depth first, binding every operand
// before its parent is checked: column references are resolved through the
// caller's resolver (a cursor's fields for a filter, the source tables of a
// query for SQL), every node gets its result type, subtype, value size and
// scale, a few nodes are rewritten (quoted strings that name columns, string
// constants compared with dates and times, bare boolean columns), and operand
// and argument types the operators and functions do not accept raise the
// caller's error code with a message naming the problem and the place.
//
// Every node's `Parent` is its parent in the tree after binding (the caller's
// parent for the root). Nothing is undone when a check raises: the nodes bound
// so far keep their new state and the caller frees the tree.
//
// The SQL engine's services the binder needs (the single column of a
// sub-select, the source tables that LASTAUTOINC and IDENT_CURRENT name) are
// reached through `TQueryBindingLink`, which a query implements; a filter's
// binding has none.
#pragma once

#include <cstdint>
#include <string>

#include "gen3/support/expr_token.h"

namespace varnok3 {

// Fills a column node (its `ColumnName` and `TableName` name the column) with
// the field number, type, subtype, value size and scale and answers true, or
// answers false when no such column exists. May raise its own errors.
using ColumnResolver = bool (*)(void* resolverObject, TExpToken& column);

// What a query does for the binder of its expressions.
class TQueryBindingLink {
public:
    virtual ~TQueryBindingLink() = default;
    // The number of result columns of a sub-select's query.
    virtual int32_t SubQueryColumnCount(TDataQuery& query) = 0;
    // Gives the node the field number, column name, type, subtype, value size
    // and scale of the sub-select's single result column; false when it has none.
    virtual bool GetSubQueryColumn(TDataQuery& query, TExpToken& node) = 0;
    // Creates a source table named `tableName`, adds it to the query's tables
    // named by LASTAUTOINC and IDENT_CURRENT (which the query opens) and
    // returns it.
    virtual TSourceTable* AddAutoIncSourceTable(const std::string& tableName) = 0;
};

// The callers of the binder and their settings.
enum class TBindCaller : uint8_t {
    bcFilter,         // the filter of a cursor
    bcSourceColumns,  // SQL result column expressions
    bcHaving,         // SQL HAVING clause
    bcUpdateValues,   // SQL update values
    bcInsertValues,   // SQL insert values (bound without a resolver)
};

// Everything a binding passes down the tree unchanged.
struct TBindContext {
    uint16_t ErrorCode = 10051;
    std::string DatabaseName{};
    std::string TableName{};
    std::string ContextText = "filter expression";
    void* ResolverObject = nullptr;
    ColumnResolver Resolver = nullptr;     // absent: columns stay unresolved
    TQueryBindingLink* Query = nullptr;    // the SQL query, absent for a filter
    bool BooleanColumnsAsComparisons = true;
    bool QuotedStringsAsColumns = true;
};

// The error code, context text and options of a caller; the names, resolver
// and query are the caller's to fill.
TBindContext BindContextFor(TBindCaller caller);

// Binds the tree in place; raises the context's error code on the first error.
void BindExpression(const TBindContext& context, TExpToken* node, TExpToken* parent);

// Checks and types an IF, IFNULL or COALESCE node whose value arguments start
// at `firstValue`.
void CheckCoalesceArguments(const TBindContext& context, const std::string& functionName, TExpToken& node,
                            size_t firstValue);

// Checks the length, scale and BLOB type arguments (1 and 2) of a data-type
// node and sets its value size, scale and subtype; argument 0, when present, is
// the value being cast. Also used for SQL column definitions.
void CheckTypeArguments(const TBindContext& context, TExpToken& node);

// Rewrites the node in place into `copy = True`, the copy holding every field
// and link the node had.
void MakeBooleanComparison(TExpToken& node);

// True when the node, looked at through any number of NOT nodes, is an OR (AND).
bool IsOrCondition(const TExpToken* node);
bool IsAndCondition(const TExpToken* node);
// True when the node is a NOT, or a binary operator whose chain of binary
// operator parents reaches a NOT.
bool IsUnderNot(const TExpToken* node);
// True when the tree holds a column node (an aggregate function, codes 23-28).
bool ExpressionHasColumn(const TExpToken* node);
bool ExpressionHasAggregate(const TExpToken* node);

}  // namespace varnok3
