// The expression stream of generation 3 (current and legacy layout) and the
// reshaping of trees for the legacy layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "gen3/support/expr_token.h"
#include "gen3/support/support_routines.h"
#include "platform/exceptions.h"

namespace varnok3 {

namespace {

// Payload bytes of the fixed items: class, code, level, field number, value size,
// IsNull, partial length, case flag, type, subtype, scale, left and right offsets.
constexpr int32_t CommonFixedBytes = 1 + 1 + 1 + 2 + 4 + 1 + 4 + 1 + 1 + 1 + 1 + 4 + 4;
static_assert(StreamItemCount * StreamItemPrefixSize + CommonFixedBytes + 8 == MinNodeStreamSize);
static_assert(LegacyStreamItemCount * StreamItemPrefixSize + CommonFixedBytes + 4 == MinLegacyNodeStreamSize);

int64_t OwnSize(const TExpToken& node, bool legacy) {
    return (legacy ? MinLegacyNodeStreamSize : MinNodeStreamSize) + int64_t(node.Text.size()) +
           int64_t(node.ColumnName.size()) + std::max(node.DataSize, 0);
}

void PutInt32(uint8_t* at, int32_t value) {
    const uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

int32_t GetInt32(const uint8_t* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(at[i]) << (8 * i);
    return int32_t(v);
}

// Writes items one after another from a position.
struct TItemWriter {
    uint8_t* At;
    void Item(const void* bytes, size_t n) {
        PutInt32(At, int32_t(n));
        if (n > 0) std::memcpy(At + 4, bytes, n);
        At += 4 + n;
    }
    void Byte(uint8_t value) { Item(&value, 1); }
    void Int32(int32_t value) {
        uint8_t bytes[4];
        PutInt32(bytes, value);
        Item(bytes, 4);
    }
};

class TStreamWriter {
public:
    TStreamWriter(void*& buffer, int32_t& capacity, bool legacy)
        : Buffer(buffer), Capacity(capacity), Legacy(legacy) {}

    // Writes the subtree at `position`; returns its end.
    int64_t Node(TExpToken* node, int64_t position) {
        std::unique_ptr<TExpToken> blank;  // stands for a nil argument entry
        if (node == nullptr) {
            blank = std::make_unique<TExpToken>();
            node = blank.get();
        }
        TExpToken& n = *node;
        if (n.DataSize > n.ValueCapacity) n.SetBufferSize(n.DataSize);
        int64_t end = position + OwnSize(n, Legacy);
        n.WritePosition = int32_t(std::min<int64_t>(position, std::numeric_limits<int32_t>::max()));
        n.LeftOffset = n.RightOffset = n.ArgumentsOffset = n.ThirdOffset = 0;
        if (n.Left != nullptr) {
            n.LeftOffset = Checked(end);
            end = Node(n.Left, end);
        }
        if (n.Right != nullptr) {
            n.RightOffset = Checked(end);
            end = Node(n.Right, end);
        }
        if (Legacy) {
            if (n.Third != nullptr) {
                n.ThirdOffset = Checked(end);
                end = Node(n.Third, end);
            }
        } else if (!n.Arguments.empty()) {
            n.ArgumentsOffset = Checked(end);
            for (TExpToken* argument : n.Arguments) end = Node(argument, end);
        }
        Checked(end);
        Grow(end);
        WriteItems(n, static_cast<uint8_t*>(Buffer) + position);
        return end;
    }

private:
    static int32_t Checked(int64_t position) {
        if (position > std::numeric_limits<int32_t>::max()) throw platform::EOutOfMemory();
        return int32_t(position);
    }

    void Grow(int64_t size) {
        if (size > Capacity) ResizeBuffer(int32_t(size), 1, Buffer, Capacity);
    }

    void WriteItems(const TExpToken& n, uint8_t* at) const {
        TItemWriter w{at};
        w.Item(n.Text.data(), n.Text.size());
        w.Byte(n.TokenClass);
        w.Byte(n.Code);
        w.Byte(n.OptimizationLevel);
        w.Item(n.ColumnName.data(), n.ColumnName.size());
        const uint8_t field[2] = {uint8_t(n.FieldNumber), uint8_t(n.FieldNumber >> 8)};
        w.Item(field, 2);
        const int32_t size = std::max(n.DataSize, 0);
        w.Int32(size);
        w.Item(n.Value(), size_t(size));
        w.Byte(n.IsNull);
        w.Int32(n.PartialLength);
        w.Byte(n.CaseInsensitive);
        w.Byte(n.DataType);
        w.Byte(n.SubType);
        w.Byte(n.Scale);
        w.Int32(n.LeftOffset);
        w.Int32(n.RightOffset);
        if (Legacy) {
            w.Int32(n.ThirdOffset);
        } else {
            w.Int32(int32_t(n.Arguments.size()));
            w.Int32(n.ArgumentsOffset);
        }
    }

    void*& Buffer;
    int32_t& Capacity;
    bool Legacy;
};

int32_t Write(TExpToken* tree, void*& buffer, int32_t& capacity, bool legacy) {
    if (tree == nullptr) return 0;
    return int32_t(TStreamWriter(buffer, capacity, legacy).Node(tree, 0));
}

// Reads the items of one node and its subtrees. Every failure is a plain false;
// the node read so far belongs to the tree the caller frees.
class TStreamReader {
public:
    TStreamReader(std::span<const uint8_t> stream, bool legacy) : Stream(stream), Legacy(legacy) {}

    bool Node(TExpToken*& out, int32_t depth) {
        if (depth > MaxExpressionDepth) return false;
        // Even the smallest node must fit before anything is taken from the pool.
        if (Remaining() < (Legacy ? MinLegacyNodeStreamSize : MinNodeStreamSize)) return false;
        out = AcquireExpToken();
        TExpToken& n = *out;
        n.ReadPosition = int32_t(Position);
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        if (!Item(bytes, length)) return false;
        n.Text.assign(reinterpret_cast<const char*>(bytes), size_t(length));
        if (!Byte(n.TokenClass) || !Byte(n.Code) || !Byte(n.OptimizationLevel)) return false;
        if (!Item(bytes, length) || length > int32_t(MaxBoundedTextLength)) return false;
        n.ColumnName.assign(reinterpret_cast<const char*>(bytes), size_t(length));
        if (!Fixed(bytes, 2)) return false;
        n.FieldNumber = uint16_t(bytes[0] | (bytes[1] << 8));
        int32_t size = 0;
        if (!Int32(size) || size < 0) return false;
        if (!Item(bytes, length) || length != size) return false;
        // One byte more than the value, so that a text without its terminator ends.
        n.SetBufferSize(std::max(size + 1, TExpToken::DefaultValueSize));
        std::memset(n.Value(), 0, size_t(n.ValueCapacity));
        if (size > 0) std::memcpy(n.Value(), bytes, size_t(size));
        n.DataSize = size;
        if (!Byte(n.IsNull) || !Int32(n.PartialLength) || !Byte(n.CaseInsensitive) || !Byte(n.DataType) ||
            !Byte(n.SubType) || !Byte(n.Scale) || !Int32(n.LeftOffset) || !Int32(n.RightOffset))
            return false;
        int32_t count = 0;
        if (Legacy) {
            if (!Int32(n.ThirdOffset)) return false;
        } else {
            if (!Int32(count) || !Int32(n.ArgumentsOffset) || count < 0) return false;
            // Each argument the count announces needs at least one node's bytes,
            // and the writer gives a count only with the first argument's position.
            if (count > Remaining() / MinNodeStreamSize || (count == 0) != (n.ArgumentsOffset == 0)) return false;
            n.Arguments.assign(size_t(count), nullptr);
        }
        if (n.LeftOffset != 0 && !Node(n.Left, depth + 1)) return false;
        if (n.RightOffset != 0 && !Node(n.Right, depth + 1)) return false;
        if (Legacy) {
            if (n.ThirdOffset != 0 && !Node(n.Third, depth + 1)) return false;
        } else if (n.ArgumentsOffset != 0) {
            for (TExpToken*& argument : n.Arguments)
                if (!Node(argument, depth + 1)) return false;
        }
        return true;
    }

    int64_t Remaining() const { return int64_t(Stream.size()) - Position; }

private:
    bool Item(const uint8_t*& bytes, int32_t& length) {
        if (Remaining() < 4) return false;
        length = GetInt32(Stream.data() + Position);
        if (length < 0 || length > Remaining() - 4) return false;
        bytes = Stream.data() + Position + 4;
        Position += 4 + length;
        return true;
    }
    bool Fixed(const uint8_t*& bytes, int32_t width) {
        int32_t length = 0;
        return Item(bytes, length) && length == width;
    }
    bool Byte(uint8_t& value) {
        const uint8_t* bytes = nullptr;
        if (!Fixed(bytes, 1)) return false;
        value = bytes[0];
        return true;
    }
    bool Int32(int32_t& value) {
        const uint8_t* bytes = nullptr;
        if (!Fixed(bytes, 4)) return false;
        value = GetInt32(bytes);
        return true;
    }

    std::span<const uint8_t> Stream;
    bool Legacy;
    int64_t Position = 0;
};

bool Read(std::span<const uint8_t> stream, TExpToken*& tree, bool legacy) {
    tree = nullptr;
    if (stream.empty()) return true;
    TStreamReader reader(stream, legacy);
    try {
        if (reader.Node(tree, 1)) return true;
    } catch (...) {
        FreeExpression(tree);
        throw;
    }
    FreeExpression(tree);
    return false;
}

}  // namespace

int64_t TExpToken::StreamSize() const { return OwnSize(*this, false); }

int64_t TExpToken::LegacyStreamSize() const { return OwnSize(*this, true); }

int32_t WriteExpression(TExpToken* tree, void*& buffer, int32_t& capacity) {
    return Write(tree, buffer, capacity, false);
}

int32_t WriteLegacyExpression(TExpToken* tree, void*& buffer, int32_t& capacity) {
    return Write(tree, buffer, capacity, true);
}

bool ReadExpression(std::span<const uint8_t> stream, TExpToken*& tree) { return Read(stream, tree, false); }

bool ReadLegacyExpression(std::span<const uint8_t> stream, TExpToken*& tree) { return Read(stream, tree, true); }

// ---- Reshaping for the legacy layout ----------------------------------------------------

namespace {

// Hangs `node` on the right link of `on`. An operand that already has a right
// operand (an expression such as 1 + 2) cannot carry the chain: its own operand
// would be lost. Then nothing is changed and the answer is false.
bool Chain(TExpToken* on, TExpToken* node) {
    if (node == nullptr) return true;  // nothing to hang; the operand keeps its own right link
    if (on == nullptr || on->Right != nullptr) return false;
    on->Right = node;
    return true;
}

// Whether the arguments from `first` on can be chained through right links.
bool CanChain(const TExpToken& node, size_t first) {
    for (size_t i = first; i + 1 < node.Arguments.size(); ++i) {
        const TExpToken* on = node.Arguments[i];
        const TExpToken* next = node.Arguments[i + 1];
        if (next != nullptr && (on == nullptr || on->Right != nullptr)) return false;
    }
    return true;
}

// How many arguments the operand links of a node can hold; 0 for the nodes
// that keep their argument list.
size_t LinkedArguments(const TExpToken& node) {
    if (node.TokenClass == tcExtendedOperator) {
        switch (node.Code) {
        case ocLike: case ocNotLike: case ocInSubquery: case ocNotInSubquery:
            return 2;
        case ocBetween: case ocNotBetween:
            return 3;
        case ocIn: case ocNotIn:
            return SIZE_MAX;  // a chain of any length
        default:
            return 0;
        }
    }
    if (node.TokenClass != tcFunctionName) return 0;
    switch (node.Code) {
    case ocSum: case ocRunSum: case ocCount: case ocMin: case ocMax: case ocAvg:
    case ocUpper: case ocLower: case ocLength: case ocAbs:
    case ocExtractYear: case ocExtractMonth: case ocExtractWeek: case ocExtractDay: case ocExtractDayOfWeek:
    case ocExtractDayOfYear: case ocExtractHour: case ocExtractMinute: case ocExtractSecond:
        return 1;
    case ocPos: case ocOccurs: case ocTrimLeading: case ocTrimTrailing: case ocTrimBoth: case ocRound:
        return 2;
    case ocSubstring: case ocCast: case ocReplace: case ocIf:
        return 3;
    default:  // COALESCE, IFNULL, TEXTSEARCH, TEXTOCCURS, LASTAUTOINC, IDENT_CURRENT
        return 0;
    }
}

void Link(TExpToken& node, TExpToken* left, TExpToken* right) {
    node.Left = left;
    node.Right = right;
}

}  // namespace

void ArgumentsToOperandLinks(TExpToken* tree) {
    if (tree == nullptr) return;
    TExpToken& n = *tree;
    const auto arg = [&n](size_t i) { return n.GetArgument(i); };
    if (n.TokenClass == tcUnaryOperator) {
        ArgumentsToOperandLinks(n.Left);
        return;
    }
    if (n.TokenClass == tcBinaryOperator) {
        ArgumentsToOperandLinks(n.Left);
        ArgumentsToOperandLinks(n.Right);
        return;
    }
    // Already linked, or nothing to link, or more arguments than the links hold
    // (such a node stays as it is rather than lose an operand).
    if (n.Arguments.empty() || n.Left != nullptr || n.Right != nullptr) return;
    if (n.Arguments.size() > LinkedArguments(n)) return;
    if (n.TokenClass == tcExtendedOperator) {
        ArgumentsToOperandLinks(arg(0));
        switch (n.Code) {
        case ocLike: case ocNotLike: case ocInSubquery: case ocNotInSubquery:
            Link(n, arg(0), arg(1));
            break;
        default:  // BETWEEN, IN and their NOT forms
            if (!CanChain(n, 1)) return;
            Link(n, arg(0), arg(1));
            for (size_t i = 1; i + 1 < n.Arguments.size(); ++i) Chain(arg(i), arg(i + 1));
            break;
        }
        n.Arguments.clear();
        return;
    }
    switch (n.Code) {
    case ocSubstring: case ocCast:
        if (!CanChain(n, 1)) return;
        ArgumentsToOperandLinks(arg(0));
        Link(n, arg(0), arg(1));
        Chain(arg(1), arg(2));
        break;
    case ocReplace:
        if (arg(1) != nullptr && (arg(0) == nullptr || arg(0)->Right != nullptr)) return;
        ArgumentsToOperandLinks(arg(2));
        Link(n, arg(2), arg(0));
        Chain(arg(0), arg(1));
        break;
    case ocPos: case ocOccurs: case ocTrimLeading: case ocTrimTrailing: case ocTrimBoth:
        ArgumentsToOperandLinks(arg(1));
        Link(n, arg(1), arg(0));
        break;
    case ocIf:
        for (size_t i = 0; i < 3; ++i) ArgumentsToOperandLinks(arg(i));
        Link(n, arg(0), arg(1));
        n.Third = arg(2);
        break;
    case ocRound:
        ArgumentsToOperandLinks(arg(0));
        Link(n, arg(0), arg(1));
        break;
    default:  // aggregates, UPPER, LOWER, LENGTH, EXTRACT, ABS
        ArgumentsToOperandLinks(arg(0));
        Link(n, arg(0), nullptr);
        break;
    }
    n.Arguments.clear();
}

}  // namespace varnok3
