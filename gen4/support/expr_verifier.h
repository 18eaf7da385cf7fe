// Expression type verifier.
//
// `TExpressionVerifier` checks a parsed tree before it is evaluated: it resolves
// column nodes through its owner's resolver, checks every operand against the
// types its operator or function accepts, settles the result type, subtype,
// size and scale of every node, turns string constants compared with temporal
// values into temporal constants, and, when asked, turns a bare boolean or
// integer condition B into B = TRUE. Filters and SQL expressions go through it;
// the evaluator relies on the types it leaves in the nodes.
//
// Operands are verified before the node that holds them (left before right,
// arguments in order), and each verified node points to its parent. The first
// failing check raises one engine error (through the installed
// `TExpressionEngineLink`) with the verifier's error code and context; nodes
// verified before it keep their types and the caller frees the tree.
//
// Sizes are those of values in nodes: a string counts its terminating zero. A
// size the verifier derives (concatenations, REPEAT) is computed in 64 bits and
// held at most at the int32 maximum; the evaluator makes a result it cannot hold
// NULL. The verifier only declares sizes; it never sizes value buffers.
//
// The only constants the verifier converts are string constants that meet a
// date, time or timestamp (and EXTRACT's operand), and only when the text is a
// valid value of exactly that type; numeric constants are folded to a column's
// type later, when the evaluator prepares a filter.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "gen4/support/expr_tree.h"

namespace varnok4 {

// The types an operand may have: its DataType must be in `Types` and its SubType
// in `SubTypes` (an untyped NULL passes where NULL is allowed).
struct TypeSet {
    std::bitset<256> Types;
    std::bitset<256> SubTypes;
};

// Routine of a column resolver: fills a column (or sub-select) node's DataType,
// SubType, DataSize, Scale and ColumnNumber and answers true, or answers false
// when it does not know the name.
using ColumnResolverRoutine = bool (*)(void* data, TExpToken* node);

// What the verifier asks of an SQL query whose columns it resolves: LASTAUTOINC
// and IDENT_CURRENT name a table that becomes a source table of the query.
class TExpressionQueryLink {
public:
    virtual ~TExpressionQueryLink() = default;
    // Creates a source table of the query named `tableName` (a path and data-file
    // extension may be part of it), which the query owns, and returns it.
    virtual void* CreateExpressionSourceTable(const std::string& tableName) = 0;
};

// One column as a cursor or a query describes it to the verifier.
struct TColumnDescription {
    int16_t ColumnNumber = 0;  // 1-based; 0 means the column cannot be used
    uint8_t DataType = 0;      // FieldTypeCode
    uint8_t SubType = 0;       // FieldSubtypeCode
    int32_t DataSize = 0;      // value size (a string counts its terminator)
    uint8_t Scale = 0;
};

// The columns an expression may name.
class TColumnDescriptions {
public:
    virtual ~TColumnDescriptions() = default;
    // Describes the column `name` (compared without case); false when there is none.
    virtual bool DescribeColumn(const std::string& name, TColumnDescription& column) = 0;
};

// Resolver routine over a TColumnDescriptions passed as `data`: an unknown name
// or column number 0 answers false; otherwise the node takes the column's
// number, type, subtype, size and scale and an empty TableName.
bool ResolveDescribedColumn(void* data, TExpToken* node);

// Bit n stands for node class n, as TokenClassSetText and ErrorExpectedClass take them.
constexpr uint32_t ClassBit(uint8_t tokenClass) { return uint32_t(1) << tokenClass; }

class TExpressionVerifier {
public:
    explicit TExpressionVerifier(void* owner);
    virtual ~TExpressionVerifier();
    TExpressionVerifier(const TExpressionVerifier&) = delete;
    TExpressionVerifier& operator=(const TExpressionVerifier&) = delete;

    void* Owner() const { return owner_; }

    uint16_t ErrorCode = 0;
    std::string DatabaseName;  // error context, at most 255 characters
    std::string TableName;     // error context
    std::string ContextText;   // what is being verified; ends every message
    // Resolves column nodes; no routine leaves columns as the parser made them.
    struct {
        void* Data = nullptr;
        ColumnResolverRoutine Routine = nullptr;
    } ColumnResolver;

    // Installs the column resolver; `query` is given when the resolver's data is
    // an SQL query (it then receives the source tables of LASTAUTOINC).
    void SetColumnResolver(void* data, ColumnResolverRoutine routine, TExpressionQueryLink* query = nullptr);

    // Checks the whole tree (parent nil). Filters pass both flags set.
    void Verify(TExpToken* tree, bool conditionFlag, bool allowNull);
    // The recursion: verifies the operands, then the node; sets the node's Parent.
    void VerifyToken(TExpToken* node, TExpToken* parent, bool conditionFlag, bool allowNull);

    // ---- Operand checks (a nil operand is absent and passes) ----
    void CheckOperandTypes(TExpToken* node, const TypeSet& set, bool allowNull);
    void CheckTextOperand(TExpToken* node, bool allowNull);
    void CheckBlobOperand(TExpToken* node, bool allowNull);
    void CheckScalarOperand(TExpToken* node, bool allowNull);
    void CheckBooleanOrIntegerOperand(TExpToken* node, bool allowNull);
    void CheckNumericOperand(TExpToken* node, bool allowNull);
    void CheckNumericOrDateTimeOperand(TExpToken* node, bool allowNull);
    void CheckIntegerOperand(TExpToken* node, bool allowNull);
    void CheckDateTimeOperand(TExpToken* node, bool allowNull);
    // The operand of a unary node, by its operator.
    void CheckUnaryOperand(TExpToken* node, bool allowNull);
    // Both operands of a binary operator `code` (the right one by the left one's type).
    void CheckBinaryOperands(uint8_t code, TExpToken* left, TExpToken* right, bool allowNull);
    // `second` may stand beside `first` (COALESCE-like arguments, custom-function parameters).
    void CheckComparableOperand(TExpToken* first, TExpToken* second, bool allowNull);
    // A CAST target type `target` accepts the type of `source`.
    void CheckCastSource(TExpToken* source, TExpToken* target, bool allowNull);
    // Size and scale of a CAST target from its length and scale arguments.
    void CheckTypeArguments(TExpToken* node, bool allowNull);
    // Arguments from `first` on of a COALESCE-like node, and the node's result.
    void CheckCoalesceArguments(const std::string& name, int32_t first, TExpToken* node, bool conditionFlag);
    // When node is a date, time or timestamp and other a string constant, other
    // becomes a constant of node's type (its text must be a valid value of it).
    void ConvertTemporalConstant(TExpToken* node, TExpToken* other);
    // A bare boolean or integer condition B becomes B = TRUE (see the header).
    void MakeBooleanCondition(TExpToken* node, bool conditionFlag);

    void ExpectColumnName(TExpToken* node);
    void ExpectConstantValue(TExpToken* node);
    void ExpectColumnOrConstant(TExpToken* node);

    // ---- Result rules ----
    static uint8_t UnaryResultType(const TExpToken* node);
    static uint8_t UnaryResultSubtype(const TExpToken* node);
    // Tried as (left, right), then as (right, left); 0 when no rule applies.
    static uint8_t BinaryResultType(uint8_t code, const TExpToken* left, const TExpToken* right);
    static uint8_t BinaryResultSubtype(uint8_t code, const TExpToken* left, const TExpToken* right);

    // ---- Predicates of the filter optimiser and the SQL engine ----
    static bool IsCaseFunction(const TExpToken* node);          // UPPER or LOWER
    static bool IsCaseFunctionOfColumn(const TExpToken* node);  // ... of exactly one column
    static bool IsTextSearchFunction(const TExpToken* node);    // TEXTSEARCH

    // ---- Messages (never return) ----
    [[noreturn]] void ErrorExpectedTypes(const TExpToken* node, const TypeSet& set);
    [[noreturn]] void ErrorExpected(const TExpToken* node, const std::string& what);
    [[noreturn]] void ErrorExpectedClass(const TExpToken* node, uint32_t classes);
    [[noreturn]] void RaiseErrorAt(int32_t line, int32_t column, const std::string& message);
    [[noreturn]] void ErrorAtToken(TExpToken* node, const std::string& message);
    // "NULL, Date, Time, or Timestamp expression" and the like.
    static std::string TypeSetText(const TypeSet& set);
    // "column name, or constant value" and the like (bit n for class n).
    static std::string TokenClassSetText(uint32_t classes);

private:
    void VerifyFunction(TExpToken* node, bool conditionFlag, bool allowNull);
    void VerifyExtended(TExpToken* node, bool conditionFlag, bool allowNull);
    void VerifyBinary(TExpToken* node, bool allowNull);
    void VerifyCustomFunction(TExpToken* node, bool allowNull);
    void ConvertExtractOperand(TExpToken* operand);

    void CoalesceResult(const std::string& name, int32_t first, TExpToken* node);

    void* owner_;
    TExpressionQueryLink* query_ = nullptr;  // the resolver's data as an SQL query, or nil
};

}  // namespace varnok4
