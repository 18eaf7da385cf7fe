// Expression stream: the serial form of `TExpToken` trees between a client and a
// database server (filters added to a remote cursor, the expression trees of
// field descriptors).
//
// Layout (all integers little-endian). A tree is one contiguous block. Each node
// is a run of 19 items, every item being [int32 length n][n bytes], in the order
// of `ExpStreamItem` below. Nodes are stored in pre-order: a node's own items,
// then its left operand's subtree, its right operand's subtree and the subtrees
// of its arguments in order; every subtree is contiguous and the root starts at
// offset 0. The three offset items hold where the first item of the left
// operand, the right operand and the first argument start (0 when absent); the
// reader uses them only as presence marks and reads the subtrees one after
// another.
//
// Node classes travel in the memory numbering to peers of version 4.06 and
// later; older peers number them differently, and `EncodeStreamClasses` /
// `DecodeStreamClasses` map a tree in place before writing / after reading.
//
// Streams arrive from clients and are not verified again, so the reader trusts
// nothing: every length, count and size is checked against the bytes that
// remain before anything is allocated or copied, fixed-size items must have
// exactly their width, nesting is capped, and any fault gives a clean failure
// with no tree. A value read from a stream is always followed by a zero byte
// inside its buffer, so a text without its terminator still ends. Values are
// written as the node holds them; the in-process storage form that carries an
// address is never written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gen4/support/expr_tree.h"

namespace varnok4 {

// The items of one node, in stream order, with their payload widths.
enum ExpStreamItem : int32_t {
    siText = 0,               // Text, its characters without terminator (any length)
    siTokenClass = 1,         // 1 byte: ExpTokenClass (mapped for old peers)
    siCode = 2,               // 1 byte: ExpOperatorCode
    siOptimizationLevel = 3,  // 1 byte
    siName = 4,               // Name, 0 to 255 characters
    siColumnNumber = 5,       // 2 bytes: int16
    siDataSize = 6,           // 4 bytes: int32, never negative
    siValue = 7,              // DataSize bytes: the start of the value buffer
    siIsNull = 8,             // 1 byte
    siPartialLength = 9,      // 4 bytes: int32, never negative
    siCaseInsensitive = 10,   // 1 byte
    siSpareFlag = 11,         // 1 byte
    siDataType = 12,          // 1 byte
    siSubType = 13,           // 1 byte
    siScale = 14,             // 1 byte
    siLeftOffset = 15,        // 4 bytes: block offset of the left operand, 0 = none
    siRightOffset = 16,       // 4 bytes: block offset of the right operand, 0 = none
    siArgumentCount = 17,     // 4 bytes: entries of Arguments
    siArgumentsOffset = 18,   // 4 bytes: block offset of the first argument, 0 = none
};

constexpr int32_t StreamItemCount = 19;
constexpr int32_t StreamItemPrefixSize = 4;  // the int32 length before every item
constexpr int32_t StreamNameMaxLength = 255;

// Payload widths of the fixed-size items.
constexpr int32_t StreamByteWidth = 1;         // class, code, level, flags, types, scale
constexpr int32_t StreamColumnNumberWidth = 2;
constexpr int32_t StreamInt32Width = 4;        // sizes, lengths, offsets, count

// The smallest node: 19 length prefixes and the fixed items, with an empty Text,
// Name and value.
constexpr int32_t MinNodeStreamSize = StreamItemCount * StreamItemPrefixSize + 9 * StreamByteWidth +
                                      StreamColumnNumberWidth + 6 * StreamInt32Width;
static_assert(MinNodeStreamSize == 111);

// Deepest tree the reader accepts (the root is depth 1). Every routine that walks
// a tree recurses, so a received tree must stay well inside the stack.
constexpr int32_t MaxExpressionStreamDepth = 4096;

// What ReadExpression answers for a stream it cannot read.
constexpr int32_t ExpressionStreamMalformed = -1;

// Writes the tree into `buffer` (cleared first; it ends up exactly the block) and
// returns the block's size; nil writes nothing and gives 0. Sets the stream
// offsets and write positions of every node. A nil argument entry is written as
// a blank node so that the argument count stays true. Raises
// platform::EOutOfMemory when the block would not fit the int32 offsets.
int32_t WriteExpression(TExpToken* tree, std::vector<uint8_t>& buffer);

// Reads the tree at offset 0 of `buffer` into `tree` and returns the offset after
// it; an empty buffer gives 0 and nil. A malformed stream gives
// ExpressionStreamMalformed and nil; nothing is raised for what the bytes hold
// (only an allocation failure raises).
int32_t ReadExpression(std::span<const uint8_t> buffer, TExpToken*& tree);

// Class numbers of peers older than 4.06, applied to every node in place
// (operands and arguments before the node itself); nil does nothing.
void EncodeStreamClasses(TExpToken* tree);
void DecodeStreamClasses(TExpToken* tree);

// Whether a peer of this version (4.05 = 40500) numbers classes the old way.
constexpr bool PeerUsesOldStreamClasses(int32_t peerVersion) { return peerVersion <= 40500; }

// True when some LIKE or NOT LIKE node of the tree has an escape argument that is
// not a constant. The verifier refuses such trees; a tree received from a peer is
// not verified, so its receiver checks it with this before evaluating it.
bool ExpressionHasNonConstantLikeEscape(const TExpToken* tree);

}  // namespace varnok4
