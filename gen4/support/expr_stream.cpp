/*
 * Flattens a token tree into one contiguous byte block and rebuilds it. WriteExpression measures
 * the whole tree, then WriteSubtree places each node and its children and has WriteToStream emit
 * the items, so measured and written sizes must agree byte for byte. ReadExpression goes the other
 * way through ReadSubtree and ReadFromStream, with PeekItemSize checking lengths before bytes are
 * used. Each node carries its own WritePosition and ReadPosition, which the item routines advance,
 * so items must be read in the order they were written.
 */
#include "gen4/support/expr_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "platform/exceptions.h"

namespace varnok4 {

namespace {

constexpr int64_t MaxBlockSize = std::numeric_limits<int32_t>::max();

// Reads an int32 at p (4 bytes present).
int32_t LoadInt32(const uint8_t* p) {
    int32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Bytes of the block the reader may address: offsets are int32.
std::span<const uint8_t> Addressable(std::span<const uint8_t> buffer) {
    return buffer.first(std::min<size_t>(buffer.size(), size_t(MaxBlockSize)));
}

}  // namespace

// ---- Node primitives ----

int64_t TExpToken::StreamSize() const {
    // Must count exactly what WriteToStream emits, including the cut of Name and a negative
    // DataSize taken as 0. A node with Text "AND", no Name and DataSize 0 takes 111 + 3 = 114
    // bytes.
    return MinNodeStreamSize + int64_t(Text.size()) + int64_t(std::min<size_t>(Name.size(), StreamNameMaxLength)) +
           std::max<int64_t>(DataSize, 0);
}

// Writes one item at WritePosition and moves past it. The buffer is only grown here, because a
// parent is written after its children and must not cut off their bytes, which already lie behind
// it.
void TExpToken::WriteItem(std::vector<uint8_t>& buffer, const void* data, int32_t n) {
    assert(n >= 0 && WritePosition >= 0);
    size_t end = size_t(WritePosition) + size_t(ItemSize(n));
    if (buffer.size() < end) buffer.resize(end, 0);
    uint8_t* out = buffer.data() + WritePosition;
    std::memcpy(out, &n, sizeof n);
    if (n > 0) std::memcpy(out + StreamItemPrefixSize, data, size_t(n));
    WritePosition = int32_t(end);
}

void TExpToken::WriteToStream(std::vector<uint8_t>& buffer, int32_t offset) {
    SetWritePosition(offset);
    auto writeField = [&](const auto& field) { WriteItem(buffer, &field, int32_t(sizeof field)); };
    WriteItem(buffer, Text.data(), int32_t(Text.size()));
    writeField(TokenClass);
    writeField(Code);
    writeField(OptimizationLevel);
    // Names are at most 255 characters; a longer one is cut as the short string it stands for.
    WriteItem(buffer, Name.data(), int32_t(std::min<size_t>(Name.size(), StreamNameMaxLength)));
    writeField(ColumnNumber);
    int32_t dataSize = std::max<int32_t>(DataSize, 0);
    writeField(dataSize);
    // The value: the first DataSize bytes of the buffer. A declared size may reach
    // beyond the buffer (a verified size the node never filled); those bytes are zero.
    {
        // Written by hand because WriteItem would copy dataSize bytes from a buffer that may be
        // shorter. With DataSize 2000 and BufferSize 1024, 1024 bytes are copied and 976 zeros
        // follow.
        size_t start = size_t(WritePosition);
        size_t end = start + size_t(ItemSize(dataSize));
        if (buffer.size() < end) buffer.resize(end, 0);
        uint8_t* out = buffer.data() + start;
        std::memcpy(out, &dataSize, sizeof dataSize);
        int32_t held = std::clamp(BufferSize, 0, dataSize);
        if (held > 0) std::memcpy(out + StreamItemPrefixSize, Value, size_t(held));
        std::memset(out + StreamItemPrefixSize + held, 0, size_t(dataSize - held));
        WritePosition = int32_t(end);
    }
    writeField(IsNull);
    writeField(PartialLength);
    writeField(CaseInsensitive);
    writeField(SpareFlag);
    writeField(DataType);
    writeField(SubType);
    writeField(Scale);
    writeField(LeftOffset);
    writeField(RightOffset);
    int32_t count = ArgumentCount();
    writeField(count);
    writeField(ArgumentsOffset);
}

int32_t TExpToken::PeekItemSize(std::span<const uint8_t> buffer) const {
    buffer = Addressable(buffer);
    if (ReadPosition < 0) return -1;
    size_t position = size_t(ReadPosition);
    // Sizes are compared by subtraction, once the position is known to be inside the buffer, so no
    // sum can wrap. With 9 bytes left, a length of 5 fits behind the 4-byte prefix and 6 gives -1.
    if (position > buffer.size() || buffer.size() - position < size_t(StreamItemPrefixSize)) return -1;
    int32_t n = LoadInt32(buffer.data() + position);
    if (n < 0 || size_t(n) > buffer.size() - position - StreamItemPrefixSize) return -1;
    return n;
}

bool TExpToken::ReadItem(std::span<const uint8_t> buffer, void* dest, int32_t n) {
    // The stored length must equal the expected width; on a mismatch, or -1 for a damaged item,
    // the position and dest stay untouched.
    if (PeekItemSize(buffer) != n) return false;
    if (n > 0) std::memcpy(dest, buffer.data() + ReadPosition + StreamItemPrefixSize, size_t(n));
    ReadPosition += int32_t(ItemSize(n));
    return true;
}

bool TExpToken::ReadFromStream(std::span<const uint8_t> buffer) {
    auto readField = [&](auto& field) { return ReadItem(buffer, &field, int32_t(sizeof field)); };
    auto readText = [&](std::string& text, int32_t maxLength) {
        int32_t n = PeekItemSize(buffer);
        if (n < 0 || n > maxLength) return false;
        text.assign(reinterpret_cast<const char*>(buffer.data()) + ReadPosition + StreamItemPrefixSize, size_t(n));
        ReadPosition += int32_t(ItemSize(n));
        return true;
    };
    if (!readText(Text, std::numeric_limits<int32_t>::max())) return false;
    if (!readField(TokenClass) || !readField(Code) || !readField(OptimizationLevel)) return false;
    if (!readText(Name, StreamNameMaxLength)) return false;
    if (!readField(ColumnNumber)) return false;
    int32_t dataSize = 0;
    if (!readField(dataSize) || dataSize < 0) return false;
    // The value item must hold exactly DataSize bytes, so the size is bounded by
    // the bytes that remain before the buffer is sized for it.
    if (PeekItemSize(buffer) != dataSize) return false;
    // The extra byte is for the terminator. dataSize + 1 cannot overflow, because the value and
    // its 4-byte prefix fit in a block of at most INT32_MAX bytes. The request is at least 1, so
    // even an empty value gets a buffer.
    SetBufferSize(dataSize + 1);
    if (!ReadItem(buffer, Value, dataSize)) return false;
    Bytes()[dataSize] = 0;
    DataSize = dataSize;
    if (!readField(IsNull) || !readField(PartialLength) || PartialLength < 0) return false;
    if (!readField(CaseInsensitive) || !readField(SpareFlag) || !readField(DataType) || !readField(SubType) ||
        !readField(Scale))
        return false;
    if (!readField(LeftOffset) || !readField(RightOffset)) return false;
    int32_t count = 0;
    if (!readField(count) || count < 0) return false;
    if (!readField(ArgumentsOffset)) return false;
    Arguments.clear();
    if (ArgumentsOffset != 0) {
        // Every argument is a whole node of its own.
        size_t remaining = Addressable(buffer).size() - size_t(ReadPosition);
        // Bounds the allocation by the bytes left: with 250 remaining, 250 / 111 = 2, so a count
        // of 3 is refused.
        if (size_t(count) > remaining / MinNodeStreamSize) return false;
        Arguments.assign(size_t(count), nullptr);
    }
    return true;
}

// ---- Whole trees ----

namespace {

// Size of the tree's block, or -1 beyond what int32 offsets can address.
int64_t TreeStreamSize(const TExpToken* node) {
    // A null node is measured as a blank one because WriteSubtree emits a blank node for a null
    // argument; null operands are skipped below and take no space.
    int64_t size = node != nullptr ? node->StreamSize() : MinNodeStreamSize;
    if (node == nullptr) return size;
    for (const TExpToken* child : {node->Left, node->Right}) {
        if (child == nullptr) continue;
        int64_t childSize = TreeStreamSize(child);
        if (childSize < 0) return -1;
        size += childSize;
        if (size > MaxBlockSize) return -1;
    }
    for (const TExpToken* argument : node->Arguments) {
        int64_t childSize = TreeStreamSize(argument);
        if (childSize < 0) return -1;
        size += childSize;
        if (size > MaxBlockSize) return -1;
    }
    return size > MaxBlockSize ? -1 : size;
}

// Lays the subtree out at `offset` (children first, then the node's own items)
// and returns the offset after it.
int32_t WriteSubtree(TExpToken* node, int32_t offset, std::vector<uint8_t>& buffer) {
    // If this node takes 114 bytes at offset 0 and each of its two operands takes 112, LeftOffset
    // is 114, RightOffset is 226 and the result is 338.
    int32_t next = offset + int32_t(node->StreamSize());
    node->LeftOffset = 0;
    node->RightOffset = 0;
    node->ArgumentsOffset = 0;
    if (node->Left != nullptr) {
        node->LeftOffset = next;
        next = WriteSubtree(node->Left, next, buffer);
    }
    if (node->Right != nullptr) {
        node->RightOffset = next;
        next = WriteSubtree(node->Right, next, buffer);
    }
    if (!node->Arguments.empty()) {
        node->ArgumentsOffset = next;
        for (TExpToken* argument : node->Arguments) {
            if (argument != nullptr) {
                next = WriteSubtree(argument, next, buffer);
            } else {
                TExpToken blank;
                next = WriteSubtree(&blank, next, buffer);
            }
        }
    }
    // The node is written last although it lies first, because its items include the offsets found
    // while placing its children.
    node->WriteToStream(buffer, offset);
    return next;
}

// Reads the subtree at `offset` into `out`; returns the offset after it, or -1.
int32_t ReadSubtree(std::span<const uint8_t> buffer, int32_t offset, int32_t depth, TExpToken*& out) {
    out = nullptr;
    if (depth > MaxExpressionStreamDepth) return -1;
    // A node shorter than the smallest node cannot be there; checked before allocating.
    if (offset < 0 || buffer.size() < size_t(offset) || buffer.size() - size_t(offset) < size_t(MinNodeStreamSize))
        return -1;
    TExpressionPtr node(TExpToken::Create());
    node->SetReadPosition(offset);
    if (!node->ReadFromStream(buffer)) return -1;
    // Children are read from where the previous item ended, not from the stored offsets, so a bad
    // offset cannot lead back to bytes already read.
    int32_t next = node->ReadPosition;
    // The operands are filled in as they are read, so a failure part way frees them with the node.
    if (node->LeftOffset != 0) {
        next = ReadSubtree(buffer, next, depth + 1, node->Left);
        if (next < 0) return -1;
    }
    if (node->RightOffset != 0) {
        next = ReadSubtree(buffer, next, depth + 1, node->Right);
        if (next < 0) return -1;
    }
    for (TExpToken*& argument : node->Arguments) {
        next = ReadSubtree(buffer, next, depth + 1, argument);
        if (next < 0) return -1;
    }
    out = node.release();
    return next;
}

template <typename Map>
void MapClasses(TExpToken* node, Map map) {
    // The walk follows all links whatever the class says, since the classes may be in either
    // numbering. A node linked twice would be mapped twice.
    if (node == nullptr) return;
    MapClasses(node->Left, map);
    MapClasses(node->Right, map);
    for (TExpToken* argument : node->Arguments) MapClasses(argument, map);
    node->TokenClass = map(node->TokenClass);
}

}  // namespace

int32_t WriteExpression(TExpToken* tree, std::vector<uint8_t>& buffer) {
    buffer.clear();
    if (tree == nullptr) return 0;
    // Measuring comes before any write, so an oversized tree raises with the buffer merely empty;
    // the reserve then spares reallocation while nodes are written.
    int64_t total = TreeStreamSize(tree);
    if (total < 0) throw platform::EOutOfMemory();
    buffer.reserve(size_t(total));
    int32_t end = WriteSubtree(tree, 0, buffer);
    assert(end == total && buffer.size() == size_t(total));
    return end;
}

int32_t ReadExpression(std::span<const uint8_t> buffer, TExpToken*& tree) {
    tree = nullptr;
    if (buffer.empty()) return 0;
    return std::max(ReadSubtree(Addressable(buffer), 0, 1, tree), ExpressionStreamMalformed);
}

// Changes the live tree, so one that is still needed afterwards must be decoded again. Apply it
// once only, since a second pass shifts further: 6 becomes 5, then 4.
void EncodeStreamClasses(TExpToken* tree) {
    MapClasses(tree, [](uint8_t c) -> uint8_t {
        switch (c) {
            case 4: return 12;
            case 5: return 4;
            case 6: return 5;
            case 7: return 6;
            case 8: return 10;
            default: return c;
        }
    });
}

// Undoes the five changed numbers: 7 was sent as 6 and comes back as 7, 8 was sent as 10 and comes
// back as 8.
void DecodeStreamClasses(TExpToken* tree) {
    MapClasses(tree, [](uint8_t c) -> uint8_t {
        switch (c) {
            case 4: return 5;
            case 5: return 6;
            case 6: return 7;
            case 10: return 8;
            case 12: return 4;
            default: return c;
        }
    });
}

bool ExpressionHasNonConstantLikeEscape(const TExpToken* tree) {
    if (tree == nullptr) return false;
    // Argument 2 holds the escape; with fewer arguments GetArgument gives null and the node itself
    // passes.
    if (tree->TokenClass == tcExtendedOperator && (tree->Code == ocLike || tree->Code == ocNotLike)) {
        const TExpToken* escape = tree->GetArgument(2);
        if (escape != nullptr && escape->TokenClass != tcConstantValue) return true;
    }
    if (ExpressionHasNonConstantLikeEscape(tree->Left) || ExpressionHasNonConstantLikeEscape(tree->Right))
        return true;
    for (const TExpToken* argument : tree->Arguments)
        if (ExpressionHasNonConstantLikeEscape(argument)) return true;
    return false;
}

}  // namespace varnok4
