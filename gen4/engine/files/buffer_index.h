// The cached buffers of one file by number: a small in-memory B+-tree.
//
// A lookup descends from the root to a leaf (or starts at the leaf where the
// last lookup of its kind ended, when the number lies within it); every node holds its numbers in
// one array of 32 (128 bytes, two memory lines), compared with a number all at once, beside
// the array of its children or buffers. A cache of a few hundred buffers is two
// levels deep and a cache of millions five, so a lookup touches a handful of
// memory lines, where a balanced binary tree of one node per buffer visits
// twenty nodes scattered over the heap. Adding and removing a buffer shifts
// entries within one node; a full node splits in two, and a node that falls
// below half full borrows from a neighbour or merges with it. Nothing moves the
// whole list and nothing is allocated per buffer (nodes freed are kept for the
// next split). The leaves are chained in ascending order, so a flush walks the
// numbers in the order it writes them. No number is hashed.
//
// In front of the tree, a large cache also finds its buffers through a direct
// table: blocks of `DirectSpan` consecutive numbers, each an array of the
// buffers of those numbers, reached through a directory indexed by number /
// `DirectSpan`. A lookup there reads two memory lines whatever the cache
// holds, where the tree of a million buffers is five levels whose nodes no
// longer fit the processor's caches. The table starts when the index first
// holds `DirectFrom` buffers (until `Clear`): every span then holding one gets
// its block. From then on a block is made when a number of its span is added, while the
// blocks stay within the room the owner gives (`SetDirectRoom`, from its cache
// size), and freed when its last buffer leaves; a number whose span has no
// block is found through the tree.
//
// While the blocks hold every buffer, the tree is let go: a cache that a scan
// passes through (its oldest run of numbers leaving, the next run coming in)
// then adds and removes a buffer by storing a pointer in its block, where the
// tree shifted entries within a node, split and merged nodes and searched
// again after each. A number whose span cannot get a block builds the tree
// again from the blocks, and the tree is let go once more only when the blocks
// hold every buffer after at least as many changes as there are buffers, so a
// cache that keeps going over its room pays for a rebuild no more than once
// per buffer it changes.
//
// Invariants (checked by `IsConsistent`):
// - Numbers are unique and ascend through the leaf chain from `First` to `Last`.
// - In an inner node, child i (i > 0) holds only numbers at least `Keys[i]`,
//   and child i - 1 only numbers below it; `Keys[0]` is `Lowest`.
// - Keys ascend strictly within a node and `Unused` fills the rest, so a
//   search compares a number with the whole array without looking at `Count`.
// - Every node but the root is at least half full; an inner root has at least
//   two children; every leaf is at the same depth, so the depth stays below
//   `MaxDepth` for any count of int32 numbers.
// - A direct block holds exactly the indexed buffers of its span, counted in
//   its `Count` (never 0); a span without a block may hold any, unless the
//   blocks hold every buffer (`DirectHeld` equals `Count`).
// - With `TreeOff`, the blocks hold every buffer, the tree has no node and
//   `Top` is the highest number indexed (0 when empty); without it, the tree
//   holds every buffer.
//
// The index owns its buffers: `Insert` takes one, `Remove` hands it back,
// `Clear` and the destructor free what is left.
#pragma once

#include <cstdint>
#include <climits>
#include <memory>
#include <vector>

#include "gen4/engine/files/buffer.h"

namespace varnok4 {

class TBufferIndex {
public:
    TBufferIndex() = default;
    ~TBufferIndex();
    TBufferIndex(const TBufferIndex&) = delete;
    TBufferIndex& operator=(const TBufferIndex&) = delete;

    // The buffer of `number`, or nullptr.
    TBuffer* Find(int32_t number) const {
        if (const TDirectBlock* block = DirectBlockOf(number)) return block->Items[number & (DirectSpan - 1)];
        return FindInTree(number);
    }
    // Takes `buffer` under its `Number`; false, leaving it with the caller, when
    // that number is indexed already.
    bool Insert(std::unique_ptr<TBuffer>& buffer);
    // Hands back the buffer of `number`, or nullptr when there is none.
    std::unique_ptr<TBuffer> Remove(int32_t number);
    // Files `buffer`, indexed under `from`, under the new `Number` it carries:
    // with the tree let go, moved between block entries in place. False,
    // with the index unchanged, when `from` does not hold `buffer` or the new
    // number is indexed already.
    bool Renumber(TBuffer* buffer, int32_t from);
    // Frees every buffer.
    void Clear();
    // Empties the index and hands every buffer over, chained through
    // `TBuffer::Next` (ownership passes); the nodes stay for the next
    // insertions.
    TBuffer* TakeAll();
    // Lets the direct table hold the blocks a cache of `buffers` buffers
    // needs, with room for half-filled spans; 0 (the default) keeps it off.
    // Blocks made already stay, taking the buffers of their spans, until
    // they empty.
    void SetDirectRoom(int32_t buffers);
    // Direct blocks in use.
    int32_t DirectBlocks() const { return BlocksInUse; }
    // The blocks hold every buffer and the tree is let go.
    bool BlocksOnly() const { return TreeOff; }

    int32_t Size() const { return Count; }
    bool Empty() const { return Count == 0; }
    // The highest number indexed; 0 when empty.
    int32_t Highest() const;
    // True when a number from `low` to `high` is indexed.
    bool AnyWithin(int32_t low, int32_t high) const;

    // Calls `visit(TBuffer*)` for every buffer in ascending number order. The
    // visit must not add or remove buffers.
    template <class Visit>
    void ForEach(Visit&& visit) const {
        if (TreeOff) {
            for (const std::unique_ptr<TDirectBlock>& block : Directory) {
                if (block == nullptr) continue;
                for (TBuffer* buffer : block->Items)
                    if (buffer != nullptr) visit(buffer);
            }
            return;
        }
        for (const TNode* leaf = First; leaf != nullptr; leaf = leaf->Next) {
            for (int32_t i = 0; i < leaf->Count; ++i) visit(static_cast<TBuffer*>(leaf->Items[i]));
        }
    }

    // The invariants above hold, and each buffer sits under its own number.
    bool IsConsistent() const;

    // Entries per node.
    static constexpr int32_t Fanout = 32;
    // The key of a node's unused entries: numbers are compared with all of them.
    static constexpr int32_t Unused = INT32_MAX;
    // The first key of an inner node, below every number.
    static constexpr int32_t Lowest = INT32_MIN;
    // Entries every node but the root keeps.
    static constexpr int32_t MinFill = Fanout / 2;
    // Deeper than a tree of 2^31 numbers gets at the least fill.
    static constexpr int32_t MaxDepth = 10;
    // Numbers per direct block (a power of two), and the least cache size
    // worth the table: a smaller cache's tree is two levels and stays in the
    // processor's caches. A cache of a few thousand buffers gets it, since a
    // scan through it costs a fraction with the tree let go (above); but
    // below `DirectAlways` its few blocks would be made and freed again and
    // again as it reads scattered units, so there the table stands only
    // while its blocks can hold every buffer: it starts when they can, and a
    // number whose span gets no block drops every block, to be tried again
    // after as many changes as the index holds buffers.
    static constexpr int32_t DirectShift = 8;
    static constexpr int32_t DirectSpan = 1 << DirectShift;
    static constexpr int32_t DirectLeast = 4096;
    static constexpr int32_t DirectAlways = 32768;
    // Buffers the tree holds before the first block is made: a tree of two
    // levels answers from lines the processor keeps, and a file that never
    // holds more (a statement's small result, a journal) would make and free
    // blocks each time it is used.
    static constexpr int32_t DirectFrom = Fanout * Fanout;

private:
    // The buffers of `DirectSpan` numbers from a multiple of it on.
    struct TDirectBlock {
        int32_t Count = 0;                      // buffers it holds
        TBuffer* Items[DirectSpan] = {};        // by number within the span
    };
    TBuffer* FindInTree(int32_t number) const;
    // The direct table's block for `number`, or nullptr.
    TDirectBlock* DirectBlockOf(int32_t number) const {
        const uint32_t at = uint32_t(number) >> DirectShift;
        return at < Directory.size() ? Directory[at].get() : nullptr;
    }
    // Enters `buffer` in the direct table when its span has a block or may
    // get one; a new block takes the span's buffers from the tree.
    void DirectAdd(int32_t number, TBuffer* buffer);
    // Makes the block of span `at` when the room allows, with the span's
    // buffers from the tree; false when it may not be made.
    bool MakeBlock(uint32_t at);
    // Makes the blocks of every span the tree holds a buffer of, as room
    // allows; with `DenseOnly`, nothing unless the room allows them all.
    void StartDirect();
    // True when blocks within the room can hold every buffer of the tree.
    bool FitsInBlocks() const;
    // With `DenseOnly`: drops every block (the tree holds every buffer), to
    // be tried again after as many changes as there are buffers.
    void AbandonBlocks();
    void DirectRemove(int32_t number);
    void DirectClear();
    // Every direct block matches the tree, or with `TreeOff` holds its
    // buffers under their own numbers.
    bool DirectIsConsistent() const;
    // Puts `buffer` under `number` in the tree alone; false when the number
    // is there already.
    bool TreeInsert(int32_t number, TBuffer* buffer);
    // With `TreeOff`: `buffer` into the block of its span, made when room
    // allows; false, with nothing done, when the span has no block and gets none.
    bool BlockInsert(int32_t number, TBuffer* buffer);
    // Lets the tree go once the blocks hold every buffer and it has paid for
    // itself (see the comment at the top).
    void MaybeDropTree() {
        if (BlocksInUse > 0 && DirectHeld == Count && TreeChanges >= Count) DropTree();
    }
    void DropTree();
    // Enters every buffer of the blocks in a new tree and clears `TreeOff`.
    void BuildTree();
    // The highest number indexed below `number` in the blocks, or 0.
    int32_t HighestInBlocksBelow(int32_t number) const;
    // True when a block holds a number from `low` to `high`.
    bool AnyInBlocks(int64_t low, int64_t high) const;

    struct TNode {
        int32_t Count = 0;
        bool Leaf = true;
        TNode* Next = nullptr;   // leaf chain, toward higher numbers
        TNode* Prior = nullptr;  // leaf chain, toward lower numbers
        int32_t Keys[Fanout];    // ascending, then `Unused`; in inner nodes the separators
        void* Items[Fanout];     // TBuffer* in leaves, TNode* in inner nodes
    };
    // A step of a descent: the node and the entry taken in it.
    struct TStep {
        TNode* Node;
        int32_t Index;
    };

    // The child of inner node `node` whose numbers may include `number`.
    static int32_t ChildFor(const TNode* node, int32_t number);
    // The first entry of leaf `node` at least `number`.
    static int32_t SlotFor(const TNode* node, int32_t number);
    // Sets the keys past `Count` to `Unused`.
    static void Pad(TNode* node);
    // Where the last search of one kind of operation ended: the steps down to
    // a leaf and the numbers that leaf may hold (`Low` up to below `High`, from
    // the separators above it). While no node was added, freed or rebalanced
    // (`Epoch` unchanged) every step stays exact, so a number within the
    // bounds starts from the leaf without a descent: the neighbours a scan or
    // a read-ahead window asks for in turn cost one node search each.
    struct TFinger {
        uint64_t Epoch = 0;  // the index's epoch when it was set; 0 never matches
        int32_t Depth = 0;   // inner steps; `Path[Depth]` is the leaf
        int64_t Low = 0;
        int64_t High = 0;
        TStep Path[MaxDepth] = {};
    };

    // The leaf for `number` with the inner steps to it in `finger.Path` (from
    // the finger when its bounds hold, else by a descent that resets it) and,
    // as the leaf's step, the first entry at least `number`; the depth.
    int32_t Locate(int32_t number, TFinger& finger) const;
    // Puts (`key`, `item`) at `index` of `node`; splits a full node and carries
    // the new right half up `path` (of `depth` inner steps).
    void InsertAt(TNode* node, int32_t index, int32_t key, void* item, TStep* path, int32_t depth);
    // Takes entry `index` out of `node`; a node below `MinFill` borrows from a
    // neighbour or merges with one, which takes an entry out of the parent.
    void RemoveAt(TNode* node, int32_t index, TStep* path, int32_t depth);
    // Moves every entry of `right` (child `at` of `parent`) to its left
    // neighbour and frees it.
    void MergeInto(TNode* left, TNode* right, TNode* parent, int32_t at);
    TNode* NewNode(bool leaf);
    void FreeNode(TNode* node);
    // Frees the nodes of the subtree of `node`, and with `buffers` the
    // buffers its leaves hold (else they stay as they are).
    void FreeTree(TNode* node, bool buffers);
    // Keeps the nodes of the subtree of `node` for reuse and chains its
    // buffers in front of `taken`.
    void SpareTree(TNode* node, TBuffer*& taken);
    // Checks the subtree of `node` for numbers from `low` up to below `high`;
    // counts its entries and records the depth of its leaves.
    bool CheckTree(const TNode* node, int64_t low, int64_t high, int32_t depth, int32_t& leafDepth,
                   int32_t& entries) const;

    TNode* Root = nullptr;
    TNode* First = nullptr;  // the lowest leaf
    TNode* Last = nullptr;   // the highest leaf
    TNode* Spare = nullptr;  // freed nodes kept for reuse, chained by `Next`
    int32_t Count = 0;       // buffers indexed
    int32_t Depth = 0;       // levels of nodes; 0 when there is no root
    // Moves on whenever a node is added or freed, entries move between nodes
    // or the index is cleared; never 0.
    uint64_t Epoch = 1;
    // One finger per kind of operation: a read-ahead window looks up, takes
    // out and adds numbers in different parts of the index at once.
    mutable TFinger FindFinger;
    mutable TFinger InsertFinger;
    mutable TFinger RemoveFinger;

    // The direct table: a block per span, nullptr for a span without one.
    std::vector<std::unique_ptr<TDirectBlock>> Directory;
    int32_t BlocksInUse = 0;
    int32_t DirectHeld = 0;     // buffers the blocks hold, all of them when it equals `Count`
    bool DirectStarted = false; // the tree's buffers were entered once it held `DirectFrom`
    int32_t BlockRoom = 0;      // blocks the owner allows
    uint32_t DirectoryRoom = 0; // spans the directory may reach
    // Blocks freed, kept for the next span.
    std::vector<std::unique_ptr<TDirectBlock>> SpareBlocks;
    // The blocks hold every buffer and the tree none (see the invariants).
    bool TreeOff = false;
    int32_t Top = 0;          // with `TreeOff`, the highest number indexed
    int64_t TreeChanges = 0;  // buffers added and removed since the tree was last built
    bool DenseOnly = false;   // the room is below `DirectAlways` (see there)
    int64_t DirectRetry = 0;  // `TreeChanges` from which the table may start again
};

}  // namespace varnok4
