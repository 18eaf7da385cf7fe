/*
 * Implements the expression node and the recursive routines that copy, compare, free, print,
 * search and rewrite trees. A node's destructor releases only its value buffer; operands and
 * arguments are freed by FreeExpression, so each must belong to one tree at a time. Printing and
 * searching choose where to descend by TokenClass: Left for unary nodes, Left and Right for binary
 * and comparison nodes, Arguments for extended operators and functions. Copying, comparing and
 * freeing follow all child links regardless. Default-size value buffers pass through a per-thread
 * store shared by the nodes that thread makes and destroys.
 */
#include "gen4/support/expr_tree.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "gen4/support/collation.h"
#include "gen4/support/kept_blocks.h"
#include "gen4/support/memory.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok4 {

std::string ExpTokenClassText(uint8_t tokenClass) {
    switch (tokenClass) {
        case tcUnaryOperator: return "unary operator";
        case tcBinaryOperator: return "binary operator";
        case tcCompareOperator: return "compare operator";
        case tcExtendedOperator: return "extended binary operator";
        case tcColumnName: return "column name";
        case tcConstantValue: return "constant value";
        case tcFunctionName: return "function name";
        default: return std::string();
    }
}

// ---- TExpToken ----

namespace {

// Value buffers of the default size that nodes gave back, cleared, for the
// next nodes this thread makes (kept_blocks.h). A statement makes and frees a
// node for every name, constant and operator it holds: past the allocator's
// few cached blocks of a size, each 1 KiB block took its slow path both ways.
constinit thread_local TKeptBlocks ValueBuffers(size_t(DefaultValueBufferSize), 64, true,
                                                [](void* block) noexcept { std::free(block); });
thread_local TKeptBlocksRelease ValueBufferRelease(ValueBuffers);

bool KeepValueBuffer(void* block) {
    // Taking the address counts as a use, which makes this thread construct the release object, so
    // its destructor runs when the thread ends. ValueBuffers is constant-initialised and would not
    // trigger that by itself.
    static_cast<void>(&ValueBufferRelease);
    return ValueBuffers.Keep(block);
}

}  // namespace

TExpToken::TExpToken() { SetBufferSize(DefaultValueBufferSize); }

TExpToken::~TExpToken() { SetBufferSize(0); }

TExpToken* TExpToken::Create() { return new TExpToken(); }

// Zero or less gives the buffer up; a size up to the default gives exactly the default, even when
// a larger buffer was held; above the default the buffer only grows. With a default of 1024,
// asking for 10 while holding 5000 goes back to 1024, but asking for 3000 while holding 5000
// changes nothing.
void TExpToken::SetBufferSize(int32_t n) {
    if (n <= 0) {
        if (BufferSize == DefaultValueBufferSize && KeepValueBuffer(Value)) {
            // The store owns the block now; clearing both members keeps the ResizeBuffer call
            // below from handling it a second time.
            Value = nullptr;
            BufferSize = 0;
        }
        ResizeBuffer(0, Value, BufferSize, true);
    } else if (n <= DefaultValueBufferSize) {
        if (BufferSize == 0) {
            if (void* block = ValueBuffers.Take()) {
                Value = block;
                BufferSize = DefaultValueBufferSize;
            }
        }
        if (BufferSize != DefaultValueBufferSize)
            ResizeBuffer(DefaultValueBufferSize, Value, BufferSize, true);
    } else if (BufferSize < n) {
        ResizeBuffer(n, Value, BufferSize, false);
    }
    assert(BufferSize == 0 || BufferSize >= DefaultValueBufferSize);
}

void TExpToken::SetDataSize(int32_t n) {
    // The verifier records sizes without buffers, so an unchanged DataSize does not
    // prove the buffer holds it: grow whenever it is short.
    if (n == DataSize && n <= BufferSize) return;
    // Sizing comes first, so DataSize keeps its old value if the resize throws. Going from a
    // positive size to 0 gives the buffer up, and with it the old value.
    SetBufferSize(n);
    DataSize = n;
}

TExpToken* TExpToken::GetArgument(int32_t i) const {
    if (i < 0 || i >= ArgumentCount()) return nullptr;
    return Arguments[size_t(i)];
}

void TExpToken::SetArgument(int32_t i, TExpToken* node) {
    if (i < 0) return;
    // Setting index 2 on an empty list makes three entries, the first two null. A node that is
    // replaced is not freed; the caller has to keep or free it.
    if (i >= ArgumentCount()) Arguments.resize(size_t(i) + 1, nullptr);
    Arguments[size_t(i)] = node;
}

void TExpToken::AssignValue(const TExpToken& other) {
    if (&other == this) return;
    // Leaves this buffer at least as large as the source's, so the whole source buffer fits, not
    // just its first DataSize bytes. A source without a buffer takes this node's buffer away too.
    SetBufferSize(other.BufferSize);
    if (other.BufferSize > 0) std::memcpy(Value, other.Value, size_t(other.BufferSize));
    IsNull = other.IsNull;
    ValueOverflow = other.ValueOverflow;
    DataType = other.DataType;
    SubType = other.SubType;
    DataSize = other.DataSize;
    Scale = other.Scale;
}

// Shallow for the links: afterwards both nodes name the same Parent, operands and arguments, and
// the children this node had before are dropped without being freed. The links of one of the two
// must be cleared or replaced before either tree is freed, as CopyExpression and
// CopyExpressionNode do.
void TExpToken::Assign(const TExpToken& other) {
    if (&other == this) return;
    Text = other.Text;
    TokenClass = other.TokenClass;
    Code = other.Code;
    OptimizationLevel = other.OptimizationLevel;
    EstimatedCount = other.EstimatedCount;
    EstimatedCost = other.EstimatedCost;
    AndDepth = other.AndDepth;
    Name = other.Name;
    ColumnNumber = other.ColumnNumber;
    TableName = other.TableName;
    Reference = other.Reference;
    Query = other.Query;
    AssignValue(other);
    PartialLength = other.PartialLength;
    CaseInsensitive = other.CaseInsensitive;
    SpareFlag = other.SpareFlag;
    Parent = other.Parent;
    Left = other.Left;
    Right = other.Right;
    Arguments = other.Arguments;
}

// Compares one node only; SameExpression adds the operands and arguments. Text is left out, so two
// spellings of a constant match when their types, sizes and value bytes agree.
bool TExpToken::SameAs(const TExpToken& other) const {
    if (TokenClass != other.TokenClass || Code != other.Code) return false;
    if (CompareNamesNoCase(Name, other.Name) != 0) return false;
    if (CompareNamesNoCase(TableName, other.TableName) != 0) return false;
    if (PartialLength != other.PartialLength || CaseInsensitive != other.CaseInsensitive ||
        SpareFlag != other.SpareFlag || DataType != other.DataType || SubType != other.SubType ||
        DataSize != other.DataSize || Scale != other.Scale)
        return false;
    if (TokenClass == tcConstantValue) {
        if (IsNull != other.IsNull) return false;
        if (DataSize > 0) {
            // A DataSize beyond the buffer would be a broken node; compare what exists.
            if (DataSize > BufferSize || DataSize > other.BufferSize) return false;
            if (std::memcmp(Value, other.Value, size_t(DataSize)) != 0) return false;
        }
    }
    return true;
}

bool TExpToken::HasBlobStorageForm() const {
    // The 1 taken off is the string's terminator. A text of exactly MaxStoredStringLength
    // characters stays inline; one character more switches type, subtype, size and value together
    // to the blob form.
    return DataType == dtBlob || (DataType == dtString && DataSize - 1 > MaxStoredStringLength);
}

uint8_t TExpToken::StorageDataType() const { return HasBlobStorageForm() ? uint8_t(dtBlob) : DataType; }

uint8_t TExpToken::StorageSubType() const { return HasBlobStorageForm() ? uint8_t(dstMemo) : SubType; }

int32_t TExpToken::StorageDataSize() const {
    return HasBlobStorageForm() ? StoredBlobReferenceSize : DataSize;
}

// The destination must have room for StorageDataSize() bytes.
void TExpToken::GetStorageValue(void* dest) const {
    auto* out = static_cast<uint8_t*>(dest);
    if (HasBlobStorageForm()) {
        int32_t length = std::max<int32_t>(DataSize - 1, 0);
        // Only the address is stored, so the result is valid just as long as this node keeps its
        // buffer; a resize or the node's end leaves it dangling.
        const void* address = Value;
        std::memcpy(out, &length, sizeof length);
        std::memcpy(out + sizeof length, &address, sizeof address);
        return;
    }
    if (DataSize <= 0) return;
    // DataSize may exceed the buffer when only the size was recorded. With DataSize 20 and no
    // buffer, 20 zero bytes are written.
    int32_t available = std::min(DataSize, BufferSize);
    if (available > 0) std::memcpy(out, Value, size_t(available));
    if (available < DataSize) std::memset(out + available, 0, size_t(DataSize - available));
}

// ---- Whole trees ----

TExpToken* CopyExpression(const TExpToken* tree) {
    if (tree == nullptr) return nullptr;
    TExpressionPtr copy(TExpToken::Create());
    copy->Assign(*tree);
    // The copy shares the source's children until each is replaced by its own copy;
    // clear them first so that a failure part way frees only what was copied.
    copy->Left = nullptr;
    copy->Right = nullptr;
    std::fill(copy->Arguments.begin(), copy->Arguments.end(), nullptr);
    copy->Left = CopyExpression(tree->Left);
    copy->Right = CopyExpression(tree->Right);
    for (size_t i = 0; i < tree->Arguments.size(); ++i)
        copy->Arguments[i] = CopyExpression(tree->Arguments[i]);
    return copy.release();
}

TExpressionPtr CopyExpressionNode(const TExpToken& node) {
    TExpressionPtr copy(TExpToken::Create());
    copy->Assign(node);
    copy->Left = nullptr;
    copy->Right = nullptr;
    copy->Arguments.clear();
    return copy;
}

bool SameExpression(const TExpToken* a, const TExpToken* b) {
    // Two nulls are equal, and a null never equals a node. Operand order matters: a = b and b = a
    // are different trees here.
    if (a == nullptr || b == nullptr) return a == b;
    if (!SameExpression(a->Left, b->Left)) return false;
    if (!SameExpression(a->Right, b->Right)) return false;
    if (a->Arguments.size() != b->Arguments.size()) return false;
    for (size_t i = 0; i < a->Arguments.size(); ++i)
        if (!SameExpression(a->Arguments[i], b->Arguments[i])) return false;
    return a->SameAs(*b);
}

void FreeExpression(TExpToken*& tree) {
    if (tree == nullptr) return;
    TExpToken* node = tree;
    // The caller's pointer is cleared before the deletes so that it does not dangle. The children
    // go first, because deleting a node does not free them and their links are lost with it.
    tree = nullptr;
    FreeExpression(node->Left);
    FreeExpression(node->Right);
    for (auto& argument : node->Arguments) FreeExpression(argument);
    delete node;
}

// ---- Display text ----

namespace {

// Indexed by code - ocExtractYear, so the words must follow the order of the operator codes from
// ocExtractYear to ocExtractMSecond.
const char* const ExtractPartWords[] = {"YEAR",      "MONTH",     "WEEK", "DAY",    "DAYOFWEEK",
                                        "DAYOFYEAR", "HOUR",      "MINUTE", "SECOND", "MSECOND"};

// Appends the text of a node to `out`; one growing string keeps long chains linear.
void AppendText(std::string& out, const TExpToken* node);

void AppendArgument(std::string& out, const TExpToken* node, int32_t i) {
    AppendText(out, node->GetArgument(i));
}

// Argument 0 is the tested value and stands before the operator. With arguments x, 1, 2 an IN node
// gives x IN (1 , 2) and a BETWEEN node gives x BETWEEN 1 AND 2.
void AppendExtended(std::string& out, const TExpToken* node) {
    AppendArgument(out, node, 0);
    out += ' ';
    out += node->Text;
    int32_t count = node->ArgumentCount();
    switch (node->Code) {
        case ocIn:
        case ocNotIn:
            out += " (";
            AppendArgument(out, node, 1);
            for (int32_t i = 2; i < count; ++i) {
                out += " , ";
                AppendArgument(out, node, i);
            }
            out += ')';
            break;
        case ocBetween:
        case ocNotBetween:
            out += ' ';
            AppendArgument(out, node, 1);
            for (int32_t i = 2; i < count; ++i) {
                out += " AND ";
                AppendArgument(out, node, i);
            }
            break;
        default:  // LIKE, NOT LIKE and IN with a sub-select
            for (int32_t i = 1; i < count; ++i) {
                out += ' ';
                AppendArgument(out, node, i);
            }
            break;
    }
}

// Some codes stand for a keyword that is not among the arguments: with Text EXTRACT, the year code
// and argument d give EXTRACT(YEAR,d). The trim codes put theirs before argument 0, and a cast
// prints its target type from the node's own type fields.
void AppendFunction(std::string& out, const TExpToken* node) {
    out += node->Text;
    out += '(';
    uint8_t code = node->Code;
    if (code == ocTrimLeading || code == ocTrimTrailing || code == ocTrimBoth) {
        out += code == ocTrimLeading ? "LEADING" : code == ocTrimTrailing ? "TRAILING" : "BOTH";
        out += ' ';
        AppendArgument(out, node, 0);
        out += ',';
        AppendArgument(out, node, 1);
    } else if (code == ocCast) {
        AppendArgument(out, node, 0);
        out += ',';
        out += SQLTypeText(FieldTypeCode(node->DataType), FieldSubtypeCode(node->SubType), node->DataSize,
                           node->Scale);
    } else if (code >= ocExtractYear && code <= ocExtractMSecond) {
        out += ExtractPartWords[code - ocExtractYear];
        out += ',';
        AppendArgument(out, node, 0);
    } else {
        for (int32_t i = 0; i < node->ArgumentCount(); ++i) {
            if (i > 0) out += ',';
            AppendArgument(out, node, i);
        }
    }
    out += ')';
}

void AppendText(std::string& out, const TExpToken* node) {
    if (node == nullptr) return;
    switch (node->TokenClass) {
        case tcUnaryOperator:
            out += node->Text;
            // A sign's text already holds its operand's text.
            if (node->Code == ocNot) {
                out += ' ';
                AppendText(out, node->Left);
            }
            return;
        case tcBinaryOperator:
        case tcCompareOperator:
            AppendText(out, node->Left);
            out += ' ';
            out += node->Text;
            out += ' ';
            AppendText(out, node->Right);
            return;
        case tcExtendedOperator:
            AppendExtended(out, node);
            return;
        case tcFunctionName:
            AppendFunction(out, node);
            return;
        default:
            out += node->Text;
            return;
    }
}

}  // namespace

std::string ExpressionToText(const TExpToken* tree) {
    std::string out;
    AppendText(out, tree);
    return out;
}

// ---- Predicates ----

namespace {

// Whether a walk looks into a node of this class, and where.
template <typename Match>
bool AnyNode(const TExpToken* node, Match match, bool searchCompare, bool stopAtAggregate) {
    if (node == nullptr) return false;
    // Tested before descending, so a node can match even when its class or the flags keep the walk
    // from looking inside it.
    if (match(node)) return true;
    switch (node->TokenClass) {
        case tcUnaryOperator:
            return AnyNode(node->Left, match, searchCompare, stopAtAggregate);
        case tcCompareOperator:
            if (!searchCompare) return false;
            [[fallthrough]];
        case tcBinaryOperator:
            return AnyNode(node->Left, match, searchCompare, stopAtAggregate) ||
                   AnyNode(node->Right, match, searchCompare, stopAtAggregate);
        case tcFunctionName:
            if (stopAtAggregate && IsAggregateCode(node->Code)) return false;
            [[fallthrough]];
        case tcExtendedOperator:
            for (const TExpToken* argument : node->Arguments)
                if (AnyNode(argument, match, searchCompare, stopAtAggregate)) return true;
            return false;
        default:
            return false;
    }
}

bool IsColumnNode(const TExpToken* node) { return node->TokenClass == tcColumnName; }

}  // namespace

bool ExpressionHasNot(const TExpToken* tree) {
    if (tree == nullptr) return false;
    switch (tree->TokenClass) {
        case tcUnaryOperator:
            // A unary node answers for itself: only a NOT counts.
            return tree->Code == ocNot;
        case tcBinaryOperator:
        case tcCompareOperator:
            return ExpressionHasNot(tree->Left) || ExpressionHasNot(tree->Right);
        case tcExtendedOperator:
        case tcFunctionName:
            for (const TExpToken* argument : tree->Arguments)
                if (ExpressionHasNot(argument)) return true;
            return false;
        default:
            return false;
    }
}

bool ExpressionHasColumn(const TExpToken* tree) { return AnyNode(tree, IsColumnNode, true, false); }

// SUM(a) + b gives true because of b; SUM(a) + 1 gives false, as the walk stops at the aggregate.
bool ExpressionHasColumnOutsideAggregate(const TExpToken* tree) {
    return AnyNode(tree, IsColumnNode, true, true);
}

bool ExpressionHasConstant(const TExpToken* tree) {
    return AnyNode(
        tree, [](const TExpToken* node) { return node->TokenClass == tcConstantValue; }, true, false);
}

bool ExpressionHasTextSearch(const TExpToken* tree) {
    return AnyNode(
        tree,
        [](const TExpToken* node) {
            return node->TokenClass == tcFunctionName && node->Code == ocTextSearch;
        },
        true, false);
}

// Comparisons are not searched: SUM(a) + 1 gives true, but SUM(a) > 5 gives false, also beneath
// AND or NOT.
bool ExpressionHasAggregate(const TExpToken* tree) {
    return AnyNode(
        tree,
        [](const TExpToken* node) {
            return node->TokenClass == tcFunctionName && IsAggregateCode(node->Code);
        },
        false, false);
}

// Searches depth first, left before right and arguments in order, so b + a gives the node of b.
// The result still belongs to the tree.
TExpToken* FirstColumnToken(TExpToken* tree) {
    if (tree == nullptr) return nullptr;
    if (tree->TokenClass == tcColumnName) return tree;
    switch (tree->TokenClass) {
        case tcUnaryOperator:
            return FirstColumnToken(tree->Left);
        case tcBinaryOperator:
        case tcCompareOperator:
            if (TExpToken* found = FirstColumnToken(tree->Left)) return found;
            return FirstColumnToken(tree->Right);
        case tcExtendedOperator:
        case tcFunctionName:
            for (TExpToken* argument : tree->Arguments)
                if (TExpToken* found = FirstColumnToken(argument)) return found;
            return nullptr;
        default:
            return nullptr;
    }
}

TExpToken* LastPositionedToken(TExpToken* tree) {
    if (tree == nullptr) return nullptr;
    switch (tree->TokenClass) {
        case tcUnaryOperator:
            return tree->Left != nullptr ? LastPositionedToken(tree->Left) : tree;
        case tcBinaryOperator:
        case tcCompareOperator: {
            TExpToken* left = LastPositionedToken(tree->Left);
            TExpToken* right = LastPositionedToken(tree->Right);
            if (left == nullptr) return right != nullptr ? right : tree;
            if (right == nullptr) return left;
            if (left->Line != right->Line) return left->Line > right->Line ? left : right;
            return left->Column > right->Column ? left : right;
        }
        default:
            return tree;
    }
}

namespace {

// Both lookups below return 0 for no match, so no entry may have code 0. The words must be upper
// case, because AggregateFunctionCodeOfFolded compares byte for byte: it finds SUM but not sum.
constexpr struct {
    std::string_view word;
    uint8_t code;
} Aggregates[] = {{"SUM", ocSum}, {"RUNSUM", ocRunSum}, {"COUNT", ocCount}, {"MIN", ocMin},
                  {"MAX", ocMax}, {"AVG", ocAvg},       {"STDDEV", ocStdDev}};

}  // namespace

uint8_t AggregateFunctionCodeOfFolded(std::string_view name) {
    for (const auto& entry : Aggregates)
        if (name == entry.word) return entry.code;
    return 0;
}

uint8_t AggregateFunctionCode(const std::string& name) {
    // Every identifier of an expression is tried here. One made only of ASCII
    // letters, digits and "_" equals a name of such characters exactly when
    // both agree but for the case of their letters; any other byte may be
    // ignorable or stand for two letters, and goes to the collator.
    const auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // An empty name passes this test too, matches no entry and gives 0.
    if (std::all_of(name.begin(), name.end(), plain)) {
        for (const auto& entry : Aggregates)
            if (platform::SameText(name, entry.word)) return entry.code;
        return 0;
    }
    for (const auto& entry : Aggregates)
        if (NamesEqualNoCase(name, entry.word)) return entry.code;
    return 0;
}

// ---- Rewrites ----

void MirrorCompareOperator(TExpToken* node) {
    // Mirroring is not negation: < becomes >, not >=. Other codes stay, which suits operators that
    // read the same both ways, such as equality.
    switch (node->Code) {
        case ocGreater: node->Code = ocLess; break;
        case ocLess: node->Code = ocGreater; break;
        case ocGreaterEqual: node->Code = ocLessEqual; break;
        case ocLessEqual: node->Code = ocGreaterEqual; break;
        default: break;
    }
}

void SwapOperands(TExpToken* node) { std::swap(node->Left, node->Right); }

// Turns 5 < a into a > 5: ocLess becomes ocGreater and the operands trade places. For an ordering
// comparison either step alone would change the result.
void ReverseComparison(TExpToken* node) {
    MirrorCompareOperator(node);
    SwapOperands(node);
}

// Swaps the places of two subtrees. Each Parent must be current and hold the node as Left or
// Right: a node not found at Left is taken to be at Right, so an entry of Arguments does not
// qualify. Neither node may lie inside the other, or the links would form a cycle.
void ExchangeTokens(TExpToken* a, TExpToken* b) {
    TExpToken* parentA = a->Parent;
    TExpToken* parentB = b->Parent;
    // Find both slots before writing either: a and b may share one parent.
    TExpToken** slotA = nullptr;
    TExpToken** slotB = nullptr;
    // With a at Left and b at Right of one parent, writing b to Left first would make the search
    // for b stop at Left.
    if (parentA != nullptr) slotA = parentA->Left == a ? &parentA->Left : &parentA->Right;
    if (parentB != nullptr) slotB = parentB->Left == b ? &parentB->Left : &parentB->Right;
    // A root has no parent and so no slot here; whoever holds the root pointer has to update it.
    if (slotA != nullptr) *slotA = b;
    if (slotB != nullptr) *slotB = a;
    a->Parent = parentB;
    b->Parent = parentA;
}

// Takes over the condition, which becomes the tree itself or the right operand of a new AND.
// Adding c1, c2 and c3 in turn gives (c1 AND c2) AND c3, so the tree gets one level deeper with
// each further condition.
void AppendAndCondition(TExpToken*& tree, TExpToken* condition) {
    if (tree == nullptr) {
        tree = condition;
        return;
    }
    // Created before the tree is touched, so if the allocation throws, the tree is unchanged and
    // the condition is still the caller's.
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tcBinaryOperator;
    node->Code = ocAnd;
    node->Text = "AND";
    node->DataType = dtBoolean;
    node->Left = tree;
    node->Right = condition;
    tree = node;
}

}  // namespace varnok4
