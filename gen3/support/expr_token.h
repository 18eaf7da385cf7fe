// Expression nodes of generation 3, their pool, the tree routines and the
// expression stream.
//
// Every expression of generation 3 (filter texts, SQL expressions, search
// conditions, calculated fields) is a tree of `TExpToken` nodes. A tree owns every
// node reachable through the left, right and third links and the argument list;
// it never owns the source table, the query or the parent it refers to. A node
// belongs to exactly one tree. Nodes come from a process-wide pool of at most 256
// nodes and go back to it when their tree is freed; a pooled node keeps its value
// buffer until `Reset` gives it back its default size.
//
// The stream is the serial form of a tree (remote cursors send filters and
// calculated fields with it). Every item is an int32 length n (little-endian) and
// n bytes; a node is its items (`ExpStreamItem`), then its left subtree, its right
// subtree and its argument subtrees (the legacy layout: the third operand) in
// pre-order, with absolute positions from the start of the stream. Streams come
// from peers, so the reader checks every length, count, size and the nesting depth
// against the bytes that remain before it allocates, and gives a clean failure.
//
// Tree depth: no routine here or above meets a tree deeper than
// `MaxExpressionDepth` (the parser and the stream reader refuse deeper ones), so
// the recursive walks stay well inside the stack.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace varnok3 {

class TDataQuery;    // the query object of a sub-select (SQL engine)
class TSourceTable;  // the SQL source table a column belongs to (SQL engine)

enum ExpTokenClass : uint8_t {
    tcNone = 0,
    tcUnaryOperator = 1,     // NOT, unary minus and plus; operand in the left link
    tcBinaryOperator = 2,    // comparisons, AND, OR, arithmetic, concatenation
    tcCompareOperator = 3,   // = or <> prepared for a string compare (filter preparation)
    tcColumnName = 4,        // column reference, or '*'
    tcConstantValue = 5,     // constant, NULL, '?' parameter
    tcSubQuery = 6,          // sub-select; refers to a query object
    tcFunctionName = 10,     // aggregate or built-in function; arguments in the list
    tcExtendedOperator = 12, // LIKE, IN, BETWEEN and their NOT forms; operands in the list
};

enum ExpOperatorCode : uint8_t {
    ocNone = 0,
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
    ocAdd = 17,  // also concatenation
    ocSubtract = 18,
    ocMultiply = 19,
    ocDivide = 20,
    ocSum = 23,
    ocRunSum = 24,
    ocCount = 25,
    ocMin = 26,
    ocMax = 27,
    ocAvg = 28,
    ocLike = 32,
    ocIn = 33,
    ocInSubquery = 34,
    ocUpper = 36,
    ocLower = 37,
    ocBetween = 41,
    ocNotBetween = 42,
    ocNotLike = 43,
    ocNotIn = 44,
    ocNotInSubquery = 45,
    ocSubstring = 46,
    ocReplace = 47,
    ocPos = 48,
    ocOccurs = 49,
    ocTrimLeading = 50,
    ocTrimTrailing = 51,
    ocTrimBoth = 52,
    ocLength = 53,
    ocCast = 54,
    ocExtractYear = 55,
    ocExtractMonth = 56,
    ocExtractWeek = 57,
    ocExtractDay = 58,
    ocExtractDayOfWeek = 59,
    ocExtractDayOfYear = 60,
    ocExtractHour = 61,
    ocExtractMinute = 62,
    ocExtractSecond = 63,
    ocIf = 64,
    ocCoalesce = 65,
    ocIfNull = 66,
    ocAbs = 67,
    ocRound = 68,
    ocTextSearch = 69,
    ocTextOccurs = 70,
    ocLastAutoInc = 71,
    ocIdentCurrent = 72,
};

// Deepest tree any routine meets (the root is depth 1).
constexpr int32_t MaxExpressionDepth = 1024;

class TExpToken {
public:
    static constexpr int32_t DefaultValueSize = 251;  // asked for; the granule makes it 256
    static constexpr int32_t ValueGranule = 256;

    TExpToken();
    ~TExpToken();
    TExpToken(const TExpToken&) = delete;
    TExpToken& operator=(const TExpToken&) = delete;

    // Grows the value buffer to at least n bytes (zero-filled); 0 frees it.
    void SetBufferSize(int32_t n);
    // Makes the node as new (also its third link), the value buffer zeroed at
    // its default size.
    void Reset();
    // Copies every field but the third link and the stream state; links and
    // argument entries are copied as references.
    void Assign(const TExpToken& other);
    // When n differs from the value size: grows the buffer to n and takes n.
    void SetDataSize(int32_t n);
    // Argument i; nil when i is not below the count.
    TExpToken* GetArgument(size_t i) const;
    // Grows the list with nil entries when needed, then sets entry i.
    void SetArgument(size_t i, TExpToken* node);
    // Node equality (not the subtrees).
    bool SameAs(const TExpToken& other) const;

    uint8_t* Value() const { return static_cast<uint8_t*>(ValueData); }

    // Bytes of the node's own items in the current and the legacy layout.
    int64_t StreamSize() const;
    int64_t LegacyStreamSize() const;

    int32_t ValueCapacity = 0;   // bytes allocated for the value buffer
    std::string Text;            // source text: operator spelling, keyword, constant, column
    uint8_t TokenClass = tcNone; // ExpTokenClass
    uint8_t Code = ocNone;       // ExpOperatorCode
    uint8_t OptimizationLevel = 0;  // filter optimiser's working fields
    uint8_t IndexFlag = 0;
    int32_t Estimate1 = -1;
    int32_t Estimate2 = -1;
    int32_t TermDepth = 0;       // depth within a chain of AND terms (filter optimiser)
    std::string ColumnName;      // column or function name, at most 255 characters
    uint16_t FieldNumber = 0;    // field of a bound column; 0 unbound
    std::string TableName;       // correlation or table name, at most 255 characters
    TSourceTable* SourceTable = nullptr;  // not owned
    TDataQuery* Query = nullptr;          // owned by the statement
    uint8_t IsNull = 0;
    uint8_t ParameterFlag = 0;   // a '?' parameter constant
    int32_t PartialLength = 0;   // leading characters a compare node compares; 0 whole
    uint8_t CaseInsensitive = 0; // for compare nodes
    uint8_t DataType = 0;        // FieldTypeCode; 0 the NULL constant
    uint8_t SubType = 0;         // FieldSubtypeCode
    int32_t DataSize = 0;        // bytes of the value that count
    uint8_t Scale = 0;
    uint8_t TakenAsColumn = 0;   // a string constant SQL took as a column name,
    uint8_t SavedType = 0;       // with the constant's own type, subtype, size, scale
    uint8_t SavedSubType = 0;
    int32_t SavedSize = 0;
    uint8_t SavedScale = 0;
    TExpToken* Parent = nullptr; // set by the binder; not owned
    TExpToken* Left = nullptr;
    TExpToken* Right = nullptr;
    TExpToken* Third = nullptr;  // only in trees reshaped for the legacy layout
    std::vector<TExpToken*> Arguments;
    // Stream state.
    int32_t LeftOffset = 0;
    int32_t RightOffset = 0;
    int32_t ThirdOffset = 0;
    int32_t ArgumentsOffset = 0;
    int32_t WritePosition = 0;
    int32_t ReadPosition = 0;

private:
    void* ValueData = nullptr;  // the value buffer, managed by ResizeBuffer
};

// The pool of nodes.
class TExpTokenStack {
public:
    static constexpr size_t Capacity = 256;

    TExpTokenStack() { Pool.reserve(Capacity); }
    ~TExpTokenStack();
    TExpTokenStack(const TExpTokenStack&) = delete;
    TExpTokenStack& operator=(const TExpTokenStack&) = delete;

    // Frees every pooled node.
    void Clear();
    void Lock() { Section.lock(); }
    void Unlock() { Section.unlock(); }
    // The last pooled node reset, or a new node.
    TExpToken* Acquire();
    // Takes the node back (freed when the pool is full) and nils the variable.
    void Release(TExpToken*& node);
    size_t Count();

private:
    std::recursive_mutex Section;
    std::vector<TExpToken*> Pool;
};

// The process's pool; shutting the library down clears it.
TExpTokenStack& ExpTokenStack();
TExpToken* AcquireExpToken();
void ReleaseExpToken(TExpToken*& node);

// ---- Trees -----------------------------------------------------------------------

// A deep copy from the pool; nil gives nil.
TExpToken* CopyExpression(const TExpToken* tree);
// Structural equality; two nils are equal.
bool SameExpression(const TExpToken* a, const TExpToken* b);
// Gives every node of the tree back to the pool and nils the variable.
void FreeExpression(TExpToken*& tree);
// The first column node in operand order; nil when there is none.
TExpToken* FirstColumnToken(TExpToken* tree);
// 23..28 for SUM, RUNSUM, COUNT, MIN, MAX, AVG (without case); else 0.
uint8_t AggregateFunctionCode(std::string_view name);
// Stores the source's value in the target, converted to the target's type, size
// and scale; a value that does not convert makes the target NULL. Reads at most
// the source's value size and never beyond its first 251 bytes (BLOBs: its size).
void AssignConvertedValue(TExpToken& target, const TExpToken& source);

// > and <, >= and <= exchanged; every other code stays.
void MirrorCompareOperator(TExpToken& node);
// Exchanges the left and right links.
void SwapOperands(TExpToken& node);
// The same comparison with its operands exchanged.
void ReverseComparison(TExpToken& node);
// Two nodes with parents take each other's place in their parents' operand
// links and exchange their parent links.
void ExchangeTokens(TExpToken& a, TExpToken& b);

// ---- The expression stream ------------------------------------------------------

// The items of one node in stream order.
enum ExpStreamItem : int32_t {
    siText = 0,              // the text's characters, no terminator
    siTokenClass = 1,        // 1 byte
    siCode = 2,              // 1 byte
    siOptimizationLevel = 3, // 1 byte
    siColumnName = 4,        // 0..255 characters
    siFieldNumber = 5,       // 2 bytes: uint16
    siDataSize = 6,          // 4 bytes: int32, the length of the next item
    siValue = 7,             // DataSize bytes of the value
    siIsNull = 8,            // 1 byte
    siPartialLength = 9,     // 4 bytes: int32
    siCaseInsensitive = 10,  // 1 byte
    siDataType = 11,         // 1 byte
    siSubType = 12,          // 1 byte
    siScale = 13,            // 1 byte
    siLeftOffset = 14,       // 4 bytes: position of the left operand, 0 none
    siRightOffset = 15,      // 4 bytes: position of the right operand, 0 none
    siArgumentCount = 16,    // 4 bytes (current layout)
    siArgumentsOffset = 17,  // 4 bytes: position of argument 0, 0 none (current layout)
    siThirdOffset = 16,      // 4 bytes: position of the third operand (legacy layout,
                             // in place of the two items above)
};

constexpr int32_t StreamItemPrefixSize = 4;
constexpr int32_t StreamItemCount = 18;
constexpr int32_t LegacyStreamItemCount = 17;
// A node with empty text, column name and value.
constexpr int32_t MinNodeStreamSize = 106;
constexpr int32_t MinLegacyNodeStreamSize = 98;

// Writes the tree in the current layout into the buffer (grown exactly to what
// is needed, never shrunk) and returns the stream's size; nil writes nothing
// and gives 0. A nil argument entry is written as an empty node. Raises
// platform::EOutOfMemory when the stream would not fit an int32.
int32_t WriteExpression(TExpToken* tree, void*& buffer, int32_t& capacity);
// The same in the legacy layout (apply ArgumentsToOperandLinks first).
int32_t WriteLegacyExpression(TExpToken* tree, void*& buffer, int32_t& capacity);

// Reads a tree from a stream in the current or the legacy layout. An empty
// stream gives true and nil; a malformed one false and nil. Only memory
// running out raises.
bool ReadExpression(std::span<const uint8_t> stream, TExpToken*& tree);
bool ReadLegacyExpression(std::span<const uint8_t> stream, TExpToken*& tree);

// Reshapes the tree in place for the legacy layout: the arguments of extended
// operators and functions become operand links and chains.
void ArgumentsToOperandLinks(TExpToken* tree);

}  // namespace varnok3
