// Expression nodes, their pool and the tree routines of generation 3.
#include "gen3/support/expr_token.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

#include "gen3/support/support_routines.h"
#include "gen3/support/value_types.h"
#include "gen4/support/os_names.h"

namespace varnok3 {

// ---- The node ---------------------------------------------------------------------

TExpToken::TExpToken() { SetBufferSize(DefaultValueSize); }

// Frees only the value buffer. Child nodes are released by FreeExpression, so deleting a node
// whose links are still set loses its subtrees.
TExpToken::~TExpToken() { SetBufferSize(0); }

void TExpToken::SetBufferSize(int32_t n) { ResizeBuffer(n, ValueGranule, ValueData, ValueCapacity); }

void TExpToken::Reset() {
    Text.clear();
    TokenClass = tcNone;
    Code = ocNone;
    OptimizationLevel = 0;
    IndexFlag = 0;
    Estimate1 = -1;
    Estimate2 = -1;
    TermDepth = 0;
    ColumnName.clear();
    FieldNumber = 0;
    TableName.clear();
    SourceTable = nullptr;
    Query = nullptr;
    IsNull = 0;
    ParameterFlag = 0;
    PartialLength = 0;
    CaseInsensitive = 0;
    DataType = 0;
    SubType = 0;
    DataSize = 0;
    Scale = 0;
    TakenAsColumn = 0;
    SavedType = 0;
    SavedSubType = 0;
    SavedSize = 0;
    SavedScale = 0;
    // The links are dropped, not released, so a node must have given up its children before it is
    // reset. FreeExpression does this by setting each link to nil on its way up.
    Parent = nullptr;
    Left = nullptr;
    Right = nullptr;
    Third = nullptr;
    Arguments.clear();
    LeftOffset = RightOffset = ThirdOffset = ArgumentsOffset = WritePosition = ReadPosition = 0;
    // A buffer grown beyond its default size goes back to it.
    if (ValueCapacity != ValueGranule) SetBufferSize(0);
    SetBufferSize(DefaultValueSize);
    // A buffer already at 256 bytes is not freed above, so it can still hold the previous value,
    // which must not show through in a reused node.
    std::memset(ValueData, 0, size_t(ValueCapacity));
}

// Afterwards both nodes refer to the same children. One of them must have its links replaced
// before either tree is freed, or the children would be released twice; CopyLinks does this for
// CopyExpression.
void TExpToken::Assign(const TExpToken& other) {
    if (&other == this) return;
    Text = other.Text;
    TokenClass = other.TokenClass;
    Code = other.Code;
    OptimizationLevel = other.OptimizationLevel;
    IndexFlag = other.IndexFlag;
    Estimate1 = other.Estimate1;
    Estimate2 = other.Estimate2;
    TermDepth = other.TermDepth;
    ColumnName = other.ColumnName;
    FieldNumber = other.FieldNumber;
    TableName = other.TableName;
    SourceTable = other.SourceTable;
    Query = other.Query;
    // Grown to the other's capacity (never shrunk, so the buffer stays) and all of it copied.
    if (other.ValueCapacity > ValueCapacity) SetBufferSize(other.ValueCapacity);
    if (other.ValueCapacity > 0) std::memcpy(ValueData, other.ValueData, size_t(other.ValueCapacity));
    IsNull = other.IsNull;
    ParameterFlag = other.ParameterFlag;
    PartialLength = other.PartialLength;
    CaseInsensitive = other.CaseInsensitive;
    DataType = other.DataType;
    SubType = other.SubType;
    DataSize = other.DataSize;
    Scale = other.Scale;
    TakenAsColumn = other.TakenAsColumn;
    SavedType = other.SavedType;
    SavedSubType = other.SavedSubType;
    SavedSize = other.SavedSize;
    SavedScale = other.SavedScale;
    Parent = other.Parent;
    Left = other.Left;
    Right = other.Right;
    Arguments = other.Arguments;
}

void TExpToken::SetDataSize(int32_t n) {
    if (n == DataSize) return;
    // Grows only: a size of 0 keeps the buffer, which every reader expects.
    if (n > ValueCapacity) SetBufferSize(n);
    DataSize = n;
}

TExpToken* TExpToken::GetArgument(size_t i) const { return i < Arguments.size() ? Arguments[i] : nullptr; }

// An entry that is overwritten is not freed, so the caller must still hold it or release it first.
// Setting entry 2 of an empty list gives nil, nil, node, which is why the tree routines accept nil
// arguments.
void TExpToken::SetArgument(size_t i, TExpToken* node) {
    if (Arguments.size() <= i) Arguments.resize(i + 1, nullptr);
    Arguments[i] = node;
}

// Text takes no part, so two spellings of the same operator match, and column and table names are
// compared without case. SameExpression adds the comparison of the operands.
bool TExpToken::SameAs(const TExpToken& other) const {
    if (TokenClass != other.TokenClass || Code != other.Code) return false;
    if (!varnok4::SameNameNoCase(ColumnName, other.ColumnName) ||
        !varnok4::SameNameNoCase(TableName, other.TableName))
        return false;
    if (ParameterFlag != other.ParameterFlag || PartialLength != other.PartialLength ||
        CaseInsensitive != other.CaseInsensitive || DataType != other.DataType || SubType != other.SubType ||
        DataSize != other.DataSize || Scale != other.Scale)
        return false;
    // The null flag and the value bytes count only for constants; other nodes are equal once the
    // fields above agree.
    if (TokenClass != tcConstantValue) return true;
    if (IsNull != other.IsNull) return false;
    // Both sizes are known to be equal here, so one count serves both nodes. It is limited to the
    // smaller buffer to keep the comparison inside both.
    const int32_t n = std::clamp(DataSize, 0, std::min(ValueCapacity, other.ValueCapacity));
    return n == 0 || std::memcmp(ValueData, other.ValueData, size_t(n)) == 0;
}

// ---- The pool -----------------------------------------------------------------------

TExpTokenStack::~TExpTokenStack() { Clear(); }

void TExpTokenStack::Clear() {
    std::lock_guard guard(Section);
    while (!Pool.empty()) {
        delete Pool.back();
        Pool.pop_back();
    }
}

TExpToken* TExpTokenStack::Acquire() {
    std::lock_guard guard(Section);
    if (Pool.empty()) return new TExpToken;
    TExpToken* node = Pool.back();
    Pool.pop_back();
    // Nodes are reset on the way out, not on the way in, so a pooled node may still carry its old
    // names and value.
    node->Reset();
    return node;
}

void TExpTokenStack::Release(TExpToken*& node) {
    if (node == nullptr) return;
    // Owning the node from here means the early return for a full pool also deletes it. Being
    // declared before the guard, it is destroyed after it, so that deletion runs with the lock
    // already released.
    std::unique_ptr<TExpToken> owned(node);
    node = nullptr;
    std::lock_guard guard(Section);
    // A node given back twice would later be handed to two owners.
    assert(std::find(Pool.begin(), Pool.end(), owned.get()) == Pool.end());
    if (Pool.size() >= Capacity) return;
    // Ownership is given up only after the push, so a push that throws would still free the node.
    // The constructor reserves the full capacity, so the list does not grow here.
    Pool.push_back(owned.get());
    owned.release();
}

// The count can be out of date as soon as it is returned, unless the caller holds Lock around the
// call and its use. The mutex is recursive, so that does not block.
size_t TExpTokenStack::Count() {
    std::lock_guard guard(Section);
    return Pool.size();
}

TExpTokenStack& ExpTokenStack() {
    static TExpTokenStack stack;
    return stack;
}

TExpToken* AcquireExpToken() { return ExpTokenStack().Acquire(); }

void ReleaseExpToken(TExpToken*& node) { ExpTokenStack().Release(node); }

// ---- Trees -------------------------------------------------------------------------

namespace {

// Replaces the links `Assign` copied as references by deep copies. The
// references are cleared first, so that a failure part way leaves only copies
// in the node, which the caller then frees.
void CopyLinks(TExpToken* copy) {
    const TExpToken* left = copy->Left;
    const TExpToken* right = copy->Right;
    const std::vector<TExpToken*> arguments = std::move(copy->Arguments);
    copy->Left = copy->Right = nullptr;
    // Every slot exists as nil before the first copy is made, so arguments keep their positions
    // and FreeExpression can skip the slots not reached.
    copy->Arguments.assign(arguments.size(), nullptr);
    copy->Left = CopyExpression(left);
    copy->Right = CopyExpression(right);
    for (size_t i = 0; i < arguments.size(); ++i) copy->Arguments[i] = CopyExpression(arguments[i]);
}

}  // namespace

// Recurses through CopyLinks for the left, right and argument subtrees. The third link stays nil
// in the copy, because Assign does not carry it over.
TExpToken* CopyExpression(const TExpToken* tree) {
    if (tree == nullptr) return nullptr;
    TExpToken* copy = AcquireExpToken();
    try {
        copy->Assign(*tree);
        CopyLinks(copy);
    } catch (...) {
        FreeExpression(copy);
        throw;
    }
    return copy;
}

// Operand order matters: A = B and B = A are different here. The third link is not compared.
bool SameExpression(const TExpToken* a, const TExpToken* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (!SameExpression(a->Left, b->Left) || !SameExpression(a->Right, b->Right)) return false;
    // Nil entries count towards the length, so a list of one node differs from the same node
    // followed by nil.
    if (a->Arguments.size() != b->Arguments.size()) return false;
    for (size_t i = 0; i < a->Arguments.size(); ++i)
        if (!SameExpression(a->Arguments[i], b->Arguments[i])) return false;
    return a->SameAs(*b);
}

// Works from the leaves up, because releasing a node may delete it and its links could then no
// longer be read. The source table and the query are left alone.
void FreeExpression(TExpToken*& tree) {
    if (tree == nullptr) return;
    FreeExpression(tree->Left);
    FreeExpression(tree->Right);
    FreeExpression(tree->Third);
    for (TExpToken*& argument : tree->Arguments) FreeExpression(argument);
    ReleaseExpToken(tree);
}

// Searches depth first, left before right. In (5 + A) * B the left subtree is entered first, the
// constant gives nil, and A is returned without looking at B.
TExpToken* FirstColumnToken(TExpToken* tree) {
    if (tree == nullptr) return nullptr;
    switch (tree->TokenClass) {
    case tcColumnName:
        return tree;
    case tcUnaryOperator:
        return FirstColumnToken(tree->Left);
    case tcBinaryOperator:
    case tcCompareOperator:
        if (TExpToken* found = FirstColumnToken(tree->Left)) return found;
        return FirstColumnToken(tree->Right);
    case tcFunctionName:
    case tcExtendedOperator:
        for (TExpToken* argument : tree->Arguments)
            if (TExpToken* found = FirstColumnToken(argument)) return found;
        return nullptr;
    // Constants and sub-selects end the search, so columns used inside a sub-select are not found.
    default:
        return nullptr;
    }
}

uint8_t AggregateFunctionCode(std::string_view name) {
    static constexpr struct {
        const char* Name;
        uint8_t Code;
    } Aggregates[] = {{"SUM", ocSum}, {"RUNSUM", ocRunSum}, {"AVG", ocAvg},
                      {"MIN", ocMin}, {"MAX", ocMax},       {"COUNT", ocCount}};
    for (const auto& aggregate : Aggregates)
        if (varnok4::SameNameNoCase(name, aggregate.Name)) return aggregate.Code;
    // Equal to ocNone, so callers can test the result as a condition.
    return 0;
}

void AssignConvertedValue(TExpToken& target, const TExpToken& source) {
    if (source.IsNull != 0) {
        // Only the flag changes; the target keeps its old bytes and size.
        target.IsNull = 1;
        return;
    }
    // Never past the source's value nor past its buffer.
    const int32_t sourceBytes = std::clamp(source.DataSize, 0, source.ValueCapacity);
    // With a BLOB on either side the bytes are copied as they are, without ConvertFieldValue.
    if (source.DataType == dtBlob || target.DataType == dtBlob) {
        if (target.DataType != dtString) {
            if (sourceBytes > target.ValueCapacity) target.SetBufferSize(sourceBytes);
            // A target that is not a string takes over the source's size, unlike the string case
            // below, which keeps its own.
            target.DataSize = sourceBytes;
            if (sourceBytes > 0) std::memcpy(target.Value(), source.Value(), size_t(sourceBytes));
        } else {
            // The last byte copied gives way to the terminator: a target of size 10 and a source
            // of 25 bytes copy 10 and keep 9 characters.
            const int32_t n = std::min(std::max(target.DataSize, 0), sourceBytes);
            if (n > 0) {
                if (n > target.ValueCapacity) target.SetBufferSize(n);
                std::memcpy(target.Value(), source.Value(), size_t(n));
                target.Value()[n - 1] = 0;
            }
        }
        target.IsNull = 0;
        return;
    }
    // The conversion happens in place, so it runs on a zero-filled local copy and leaves the
    // source untouched.
    uint8_t work[ValueBufferSize] = {};
    std::memcpy(work, source.Value(), size_t(std::min<int32_t>(sourceBytes, int32_t(ValueBufferSize))));
    // The size is clamped before it is narrowed to one byte; without that, 300 would wrap to 44.
    const auto shape = [](const TExpToken& node) {
        return TValueShape{.Type = node.DataType,
                           .Size = uint8_t(std::clamp(node.DataSize, 0, int32_t(ValueBufferSize))),
                           .Scale = node.Scale};
    };
    const int32_t n = std::clamp(target.DataSize, 0, int32_t(ValueBufferSize));
    // Grown before converting, since both the failure path and the success path write n bytes.
    if (n > target.ValueCapacity) target.SetBufferSize(n);
    if (!ConvertFieldValue({.From = shape(source), .To = shape(target)}, work)) {
        std::memset(target.Value(), 0, size_t(n));
        target.IsNull = 1;
        return;
    }
    std::memcpy(target.Value(), work, size_t(n));
    // A string that fills the whole size loses its last byte to the terminator, so size 11 holds
    // at most 10 characters.
    if (target.DataType == dtString && n > 0) target.Value()[n - 1] = 0;
    target.IsNull = 0;
}

// ---- Rewrites ------------------------------------------------------------------------

void MirrorCompareOperator(TExpToken& node) {
    // This mirrors and does not negate: > becomes <, not <=. Equality and inequality read the same
    // from both sides and need no change.
    switch (node.Code) {
    case ocGreater: node.Code = ocLess; break;
    case ocLess: node.Code = ocGreater; break;
    case ocGreaterEqual: node.Code = ocLessEqual; break;
    case ocLessEqual: node.Code = ocGreaterEqual; break;
    default: break;
    }
}

void SwapOperands(TExpToken& node) { std::swap(node.Left, node.Right); }

// Both steps are needed to keep the meaning: 5 > A becomes A < 5. Only Code changes, so Text still
// has the old spelling.
void ReverseComparison(TExpToken& node) {
    MirrorCompareOperator(node);
    SwapOperands(node);
}

// Neither node may be an ancestor of the other, or the exchange would link a node to itself or
// below itself.
void ExchangeTokens(TExpToken& a, TExpToken& b) {
    if (&a == &b || a.Parent == nullptr || b.Parent == nullptr) return;
    // A node that is not the left operand is taken to be the right one, so nodes held in an
    // argument list must not be passed.
    TExpToken*& linkA = a.Parent->Left == &a ? a.Parent->Left : a.Parent->Right;
    TExpToken*& linkB = b.Parent->Left == &b ? b.Parent->Left : b.Parent->Right;
    // Both links are read before either is written: the two nodes may share a parent.
    TExpToken** slotA = &linkA;
    TExpToken** slotB = &linkB;
    *slotA = &b;
    *slotB = &a;
    std::swap(a.Parent, b.Parent);
}

}  // namespace varnok3
