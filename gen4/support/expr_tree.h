// Expression trees.
//
// `TExpToken` is the one node type of every expression the engine handles:
// filters of cursors, SQL expressions (select columns, WHERE and HAVING
// conditions, defaults, constraints, the data types of CAST and CREATE TABLE)
// and filters sent to a database server. The parser builds trees of it, the
// verifier fills in result types, the evaluator computes values in place in the
// nodes and the filter optimiser annotates nodes with levels and costs.
//
// Ownership: a node owns its `Left` and `Right` operands, every entry of
// `Arguments` and its value buffer. Destroying one node frees only its value
// buffer and its argument list; a whole tree is freed with `FreeExpression`,
// which walks the children first. `TExpToken::Assign` is a shallow copy: the
// copy shares the source's children, so only one of the two may ever be freed
// as a tree. `Reference`, `Query`, `BindSource` and `CustomFunction` are
// back-links the node never frees (a sub-select's query belongs to the query
// that created it).
//
// Invariant of the value buffer: it is either absent (size 0) or at least
// 1024 bytes; sizes above 1024 only grow.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/support/field_types.h"
#include "gen4/support/kept_blocks.h"

namespace varnok4 {

struct TCustomFunctionDef;  // the engine's definition of a registered custom function

// Node class (field `TokenClass`), as held in memory.
enum ExpTokenClass : uint8_t {
    tcUnaryOperator = 1,     // NOT, unary minus, unary plus; operand in Left
    tcBinaryOperator = 2,    // comparisons, AND, OR, arithmetic, concatenation, MOD; Left, Right
    tcCompareOperator = 3,   // = or <> prepared for filter evaluation; Left, Right
    tcExtendedOperator = 4,  // LIKE, BETWEEN, IN and their NOT forms; operands in Arguments
    tcColumnName = 5,        // column, the '*' column, or a sub-select (owns a query in Query)
    tcConstantValue = 6,     // literal, TRUE/FALSE/NULL, '?' parameter, folded constant
    tcSubQuery = 7,          // sub-select as numbered by older peers; never built by the parser
    tcFunctionName = 8,      // built-in, aggregate or custom function, CASE and its lists
};

// Display text of a node class, as used in messages; empty for unknown classes.
std::string ExpTokenClassText(uint8_t tokenClass);

// Operator and function codes (field `Code`).
enum ExpOperatorCode : uint8_t {
    ocNone = 0,  // columns and constants
    ocEqual = 3,
    ocNotEqual = 4,
    ocGreater = 5,
    ocLess = 6,
    ocGreaterEqual = 7,
    ocLessEqual = 8,
    ocNot = 9,
    ocAnd = 10,
    ocOr = 11,
    ocNegate = 15,
    ocUnaryPlus = 16,
    ocAdd = 17,  // also the concatenation operator ||
    ocSubtract = 18,
    ocMultiply = 19,
    ocDivide = 20,
    // Aggregates (21..27).
    ocSum = 21,
    ocRunSum = 22,
    ocCount = 23,
    ocMin = 24,
    ocMax = 25,
    ocAvg = 26,
    ocStdDev = 27,
    ocLike = 28,
    ocIn = 29,
    ocInSubquery = 30,
    ocUpper = 31,
    ocLower = 32,
    ocBetween = 33,
    ocNotBetween = 34,
    ocNotLike = 35,
    ocNotIn = 36,
    ocNotInSubquery = 37,
    ocSubstring = 38,    // [0] string, [1] start, [2] length (opt)
    ocReplace = 39,      // [0] text to find, [1] replacement, [2] subject
    ocPosition = 40,     // [0] text to find, [1] subject
    ocOccurs = 41,       // [0] text to count, [1] subject
    ocTrimLeading = 42,  // [0] characters to remove, [1] subject (also LTRIM)
    ocTrimTrailing = 43, // (also RTRIM)
    ocTrimBoth = 44,     // (also ALLTRIM)
    ocLength = 45,
    ocLeft = 46,    // [0] string, [1] count
    ocRight = 47,   // [0] string, [1] count
    ocRepeat = 48,  // [0] string, [1] count
    ocConcat = 49,
    ocCast = 50,  // [0] operand, target type in DataType/SubType, [1] length, [2] scale (opt)
    // EXTRACT parts (51..60), [0] operand.
    ocExtractYear = 51,
    ocExtractMonth = 52,
    ocExtractWeek = 53,
    ocExtractDay = 54,
    ocExtractDayOfWeek = 55,
    ocExtractDayOfYear = 56,
    ocExtractHour = 57,
    ocExtractMinute = 58,
    ocExtractSecond = 59,
    ocExtractMSecond = 60,
    ocYearsFromMSecs = 61,
    ocDaysFromMSecs = 62,
    ocHoursFromMSecs = 63,
    ocMinsFromMSecs = 64,
    ocSecsFromMSecs = 65,
    ocMSecsFromMSecs = 66,
    ocIf = 67,        // [0] condition, [1] then, [2] else
    ocCoalesce = 68,  // [0..n-1]
    ocIfNull = 69,    // [0] tested value, [1] then, [2] else
    ocAbs = 70,
    ocRound = 71,  // [0] value, [1] digits (opt)
    ocMod = 72,    // operator (class 2) and function (class 8)
    ocACos = 73,
    ocASin = 74,
    ocATan = 75,
    ocATan2 = 76,
    ocCeiling = 77,
    ocCos = 78,
    ocCot = 79,
    ocDegrees = 80,
    ocExp = 81,
    ocFloor = 82,
    ocLog = 83,
    ocLog10 = 84,
    ocPi = 85,
    ocPower = 86,  // [0] base, [1] exponent
    ocRadians = 87,
    ocRand = 88,  // [0] range (opt)
    ocSign = 89,
    ocSin = 90,
    ocSqrt = 91,
    ocTan = 92,
    ocTruncate = 93,    // [0] value, [1] digits (opt)
    ocTextSearch = 94,  // [0] words, [1] column
    ocTextOccurs = 95,  // [0] words, [1] column
    ocLastAutoInc = 96,   // [0] table name constant
    ocIdentCurrent = 97,  // [0] table name constant
    ocCustomFunction = 98,
    ocCurrentDate = 99,
    ocCurrentTime = 100,
    ocCurrentTimestamp = 101,
    ocCurrentGuid = 102,
    ocNullIf = 105,          // [0], [1]; the verifier adds [2]
    ocCase = 106,            // [0] WHEN list, [1] result list
    ocCaseWhenList = 107,    // one condition per WHEN
    ocCaseResultList = 108,  // one result per WHEN, then the ELSE result
};

inline bool IsAggregateCode(uint8_t code) { return code >= ocSum && code <= ocStdDev; }

// Size of a new node's value buffer, and the size it shrinks back to.
constexpr int32_t DefaultValueBufferSize = 1024;

// Strings longer than this many characters take the BLOB storage form.
constexpr int32_t MaxStoredStringLength = 512;

// Size of the in-process BLOB storage form: int32 length, then the address of
// the value as a full pointer.
constexpr int32_t StoredBlobReferenceSize = int32_t(sizeof(int32_t) + sizeof(void*));

// A statement makes and frees a node for every name, constant and operator it
// holds, more than the allocator keeps cached of a size: a thread keeps the
// memory of the nodes it freed for its next ones.
class TExpToken : public TKeptAllocation<TExpToken, 64> {
public:
    TExpToken();
    ~TExpToken();
    TExpToken(const TExpToken&) = delete;
    TExpToken& operator=(const TExpToken&) = delete;

    // New node: every field zero or nil, a 1024-byte value buffer, no arguments.
    static TExpToken* Create();

    // 0 frees the buffer; 1..1024 gives exactly 1024 bytes; above 1024 grows to n
    // when smaller and never shrinks. New bytes are zero.
    void SetBufferSize(int32_t n);
    // Sizes the buffer to n and sets DataSize when n differs from DataSize; a buffer
    // smaller than n always grows, so the value never outruns its buffer.
    void SetDataSize(int32_t n);

    // Argument i, nil when i is outside the list.
    TExpToken* GetArgument(int32_t i) const;
    // Stores node at i, growing the list with nil entries first when needed.
    void SetArgument(int32_t i, TExpToken* node);
    int32_t ArgumentCount() const { return int32_t(Arguments.size()); }

    // Shallow copy of every field but the position, BindSource, the stream fields
    // and CustomFunction: children and arguments are shared with `other`.
    void Assign(const TExpToken& other);
    // Copies the value buffer, IsNull, ValueOverflow, DataType, SubType, DataSize, Scale.
    void AssignValue(const TExpToken& other);
    // Node equality (operands and arguments are not looked at).
    bool SameAs(const TExpToken& other) const;

    // Storage form of the value as a record field: long strings and BLOBs become a
    // memo BLOB reference (length, then the value's address); everything else
    // keeps its own type, size and bytes. Only ever used inside the process.
    bool HasBlobStorageForm() const;
    uint8_t StorageDataType() const;
    uint8_t StorageSubType() const;
    int32_t StorageDataSize() const;
    // Writes StorageDataSize() bytes to dest.
    void GetStorageValue(void* dest) const;

    // Expression stream primitives (layout and whole-tree routines in expr_stream.h).
    // Bytes an item with n payload bytes takes: its int32 length, then the payload.
    static int64_t ItemSize(int64_t n) { return n + 4; }
    // Bytes of the node's own 19 items.
    int64_t StreamSize() const;
    void SetWritePosition(int32_t position) { WritePosition = position; }
    // Writes [n][the n bytes of data] at WritePosition, growing the buffer to the
    // item's end (new bytes zero), and advances WritePosition.
    void WriteItem(std::vector<uint8_t>& buffer, const void* data, int32_t n);
    // Sets WritePosition to `offset` and writes the node's 19 items; the operand
    // and argument offsets must be set already.
    void WriteToStream(std::vector<uint8_t>& buffer, int32_t offset);
    void SetReadPosition(int32_t position) { ReadPosition = position; }
    // Length of the item at ReadPosition; -1 when no whole length prefix remains
    // or the length runs past the end of the buffer.
    int32_t PeekItemSize(std::span<const uint8_t> buffer) const;
    // Copies the item at ReadPosition, which must hold exactly n bytes, to dest and
    // advances; false (nothing copied) when it does not.
    bool ReadItem(std::span<const uint8_t> buffer, void* dest, int32_t n);
    // Reads the node's 19 items at ReadPosition; false when they are malformed
    // (the node may then be partly filled). Children are not read here.
    bool ReadFromStream(std::span<const uint8_t> buffer);

    // Typed views of the value buffer (valid while BufferSize > 0).
    uint8_t* Bytes() { return static_cast<uint8_t*>(Value); }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(Value); }
    char* Chars() { return static_cast<char*>(Value); }
    const char* Chars() const { return static_cast<const char*>(Value); }

    int32_t BufferSize = 0;          // allocated size of Value
    std::string Text;                // source text of the node (operator as written, literal with quotes, ...)
    uint8_t TokenClass = 0;          // ExpTokenClass
    uint8_t Code = 0;                // ExpOperatorCode; 0 for columns and constants
    uint8_t OptimizationLevel = 0;   // 0 UN-OPTIMIZED, 1 PARTIALLY-OPTIMIZED, 2 OPTIMIZED
    int32_t EstimatedCount = 0;      // filter optimiser: records the condition yields
    int64_t EstimatedCost = 0;       // filter optimiser: bytes read to answer it
    int32_t AndDepth = 0;            // filter optimiser: depth inside a chain of ANDs
    std::string Name;                // column or function name, trimmed, at most 255 characters
    int16_t ColumnNumber = 0;        // 1-based field number of a resolved column
    std::string TableName;           // correlation or table name of a qualified column
    void* Reference = nullptr;       // what a resolver bound the node to; not owned
    void* Query = nullptr;           // query (or cursor) the node was parsed for; a sub-select's own query
    void* Value = nullptr;           // value buffer, owned
    uint8_t IsNull = 0;
    uint8_t ValueOverflow = 0;       // a constant was clamped while converted
    int32_t PartialLength = 0;       // prefix length of a partial compare, 0 = whole value
    uint8_t CaseInsensitive = 0;
    uint8_t SpareFlag = 0;           // always 0; kept by copies and comparisons
    uint8_t DataType = 0;            // FieldTypeCode, 0 = untyped NULL
    uint8_t SubType = 0;             // FieldSubtypeCode
    int32_t DataSize = 0;            // value size; strings count their terminating zero
    uint8_t Scale = 0;
    int32_t Line = 0;                // 1-based source position
    int32_t Column = 0;
    TExpToken* Parent = nullptr;     // set by the verifier and the filter optimiser only
    TExpToken* Left = nullptr;       // owned
    TExpToken* Right = nullptr;      // owned
    TExpToken* BindSource = nullptr; // expression a bound constant takes its value from; not owned
    std::vector<TExpToken*> Arguments;  // owned entries, may be nil
    int32_t LeftOffset = 0;          // expression stream bookkeeping
    int32_t RightOffset = 0;
    int32_t ArgumentsOffset = 0;
    int32_t WritePosition = 0;
    int32_t ReadPosition = 0;
    const TCustomFunctionDef* CustomFunction = nullptr;  // cached by the evaluator; not owned
};

// ---- Whole trees ----

// Deep copy; nil gives nil. Parent links are copied as they stand.
TExpToken* CopyExpression(const TExpToken* tree);
// Structural equality: operands, arguments, then the nodes themselves.
bool SameExpression(const TExpToken* a, const TExpToken* b);
// Frees the tree (children first) and sets the variable to nil. Sub-select
// queries are not freed.
void FreeExpression(TExpToken*& tree);

// Frees a tree when the holder goes out of scope.
struct ExpressionDeleter {
    void operator()(TExpToken* tree) const { FreeExpression(tree); }
};
using TExpressionPtr = std::unique_ptr<TExpToken, ExpressionDeleter>;

// A copy of one node without its operands and arguments.
TExpressionPtr CopyExpressionNode(const TExpToken& node);

// Display text of a tree (query plans, result column names).
std::string ExpressionToText(const TExpToken* tree);

// ---- Predicates: true when the tree contains the thing ----

bool ExpressionHasNot(const TExpToken* tree);
bool ExpressionHasColumn(const TExpToken* tree);
bool ExpressionHasColumnOutsideAggregate(const TExpToken* tree);
bool ExpressionHasConstant(const TExpToken* tree);
bool ExpressionHasTextSearch(const TExpToken* tree);
bool ExpressionHasAggregate(const TExpToken* tree);

// The first column node in operand order, nil when there is none.
TExpToken* FirstColumnToken(TExpToken* tree);
// The node an error about the whole sub-expression is placed at.
TExpToken* LastPositionedToken(TExpToken* tree);

// SUM 21, RUNSUM 22, COUNT 23, MIN 24, MAX 25, AVG 26, STDDEV 27 (without case); else 0.
uint8_t AggregateFunctionCode(const std::string& name);
// The same for a name of ASCII letters, digits and "_" already in upper case.
uint8_t AggregateFunctionCodeOfFolded(std::string_view name);

// ---- Rewrites ----

// > and < exchange, >= and <= exchange; every other code stays.
void MirrorCompareOperator(TExpToken* node);
// Exchanges Left and Right.
void SwapOperands(TExpToken* node);
// Mirror, then swap: the comparison keeps its meaning with its operands exchanged.
void ReverseComparison(TExpToken* node);
// The two nodes exchange places in their parents' operand slots and their Parent links.
void ExchangeTokens(TExpToken* a, TExpToken* b);
// tree := tree AND condition, or condition when tree is nil.
void AppendAndCondition(TExpToken*& tree, TExpToken* condition);

}  // namespace varnok4
