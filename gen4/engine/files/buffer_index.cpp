#include "gen4/engine/files/buffer_index.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnok4 {

TBufferIndex::~TBufferIndex() { Clear(); }

namespace {

// How many of a node's keys (all `TBufferIndex::Fanout` of them, ascending,
// the unused ones padded with the highest number) are below `number`, or with
// `AtMost` at most `number`. Every key is compared, without a jump: four keys
// per vector compare, whose loads do not wait on each other, which measured
// faster than a bisection, whose every step waits for the load before it.
template <bool AtMost>
int32_t CountUpTo(const int32_t* keys, int32_t number) {
#if defined(__SSE2__)
    static_assert(TBufferIndex::Fanout % 4 == 0);
    const __m128i wanted = _mm_set1_epi32(number);
    __m128i counted = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int32_t i = 0; i < TBufferIndex::Fanout; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i));
        // A true compare is -1: subtracting it counts one. At most the number
        // counts the keys that are not above it.
        counted = _mm_sub_epi32(counted, AtMost ? _mm_cmpgt_epi32(four, wanted) : _mm_cmpgt_epi32(wanted, four));
    }
    counted = _mm_add_epi32(counted, _mm_shuffle_epi32(counted, 0x4E));
    counted = _mm_add_epi32(counted, _mm_shuffle_epi32(counted, 0xB1));
    const int32_t sum = _mm_cvtsi128_si32(counted);
    return AtMost ? TBufferIndex::Fanout - sum : sum;
#else
    auto below = [number](int32_t key) { return AtMost ? key <= number : key < number; };
    int32_t count = 0;
    for (int32_t i = 0; i < TBufferIndex::Fanout; ++i) count += below(keys[i]) ? 1 : 0;
    return count;
#endif
}

// Frees the nodes chained through `Next` from `node` on.
template <class TNode>
void FreeChain(TNode*& node) {
    while (node != nullptr) {
        TNode* const next = node->Next;
        delete node;
        node = next;
    }
}

}  // namespace

int32_t TBufferIndex::ChildFor(const TNode* node, int32_t number) {
    // The separators at or below the number count the child; the first key,
    // `Lowest`, always counts. The highest number counts the padding too,
    // hence the cap.
    return std::min(CountUpTo<true>(node->Keys, number) - 1, node->Count - 1);
}

int32_t TBufferIndex::SlotFor(const TNode* node, int32_t number) {
    return std::min(CountUpTo<false>(node->Keys, number), node->Count);
}

void TBufferIndex::Pad(TNode* node) {
    std::fill(node->Keys + node->Count, node->Keys + Fanout, Unused);
}

int32_t TBufferIndex::Locate(int32_t number, TFinger& finger) const {
    const bool reused = finger.Epoch == Epoch && number >= finger.Low && number < finger.High;
    if (!reused) {
        int64_t low = INT64_MIN, high = INT64_MAX;
        int32_t depth = 0;
        TNode* node = Root;
        while (!node->Leaf) {
            const int32_t child = ChildFor(node, number);
            if (child > 0) low = node->Keys[child];
            if (child + 1 < node->Count) high = node->Keys[child + 1];
            finger.Path[depth++] = {node, child};
            node = static_cast<TNode*>(node->Items[child]);
        }
        finger.Path[depth].Node = node;
        finger.Depth = depth;
        finger.Low = low;
        finger.High = high;
        finger.Epoch = Epoch;
    }
    TStep& leaf = finger.Path[finger.Depth];
    // Neighbours come in turn: a scan finds the entry after the last one found,
    // a window adds its numbers downwards before the last one added, and the
    // oldest buffers leave lowest first, each from where the last one was.
    // Either guess is checked against its two neighbouring keys.
    const TNode* node = leaf.Node;
    for (const int32_t guess : {leaf.Index, leaf.Index + 1}) {
        if (reused && guess >= 0 && guess <= node->Count && (guess == 0 || node->Keys[guess - 1] < number) &&
            (guess == node->Count || node->Keys[guess] >= number)) {
            leaf.Index = guess;
            return finger.Depth;
        }
    }
    leaf.Index = SlotFor(node, number);
    return finger.Depth;
}

TBuffer* TBufferIndex::FindInTree(int32_t number) const {
    if (Root == nullptr) return nullptr;
    const int32_t depth = Locate(number, FindFinger);
    const TNode* node = FindFinger.Path[depth].Node;
    const int32_t slot = FindFinger.Path[depth].Index;
    return slot < node->Count && node->Keys[slot] == number ? static_cast<TBuffer*>(node->Items[slot]) : nullptr;
}

bool TBufferIndex::AnyWithin(int32_t low, int32_t high) const {
    if (TreeOff) return low <= high && AnyInBlocks(low, high);
    if (Root == nullptr || low > high) return false;
    // A range of a block's length at most spans two blocks. Their entries
    // answer without the tree's descent, whose nodes a large cache keeps far
    // apart; a span without a block holds nothing when every buffer is in a
    // block, and otherwise the tree answers.
    if (BlocksInUse > 0 && low >= 1 && int64_t(high) - low < DirectSpan) {
        bool known = true;
        for (int64_t from = low; from <= high && known; from = (from | (DirectSpan - 1)) + 1) {
            const int32_t to = int32_t(std::min<int64_t>(from | (DirectSpan - 1), high));
            const TDirectBlock* block = DirectBlockOf(int32_t(from));
            if (block == nullptr) {
                known = DirectHeld == Count;
                continue;
            }
            for (int32_t n = int32_t(from); n <= to; ++n)
                if (block->Items[n & (DirectSpan - 1)] != nullptr) return true;
        }
        if (known) return false;
    }
    const int32_t depth = Locate(low, FindFinger);
    const TNode* node = FindFinger.Path[depth].Node;
    const int32_t slot = FindFinger.Path[depth].Index;
    // The first number at least `low` lies in this leaf or starts the next.
    if (slot < node->Count) return node->Keys[slot] <= high;
    return node->Next != nullptr && node->Next->Keys[0] <= high;
}

int32_t TBufferIndex::Highest() const {
    if (Count == 0) return 0;
    return TreeOff ? Top : Last->Keys[Last->Count - 1];
}

TBufferIndex::TNode* TBufferIndex::NewNode(bool leaf) {
    ++Epoch;
    TNode* node = Spare;
    if (node != nullptr) {
        Spare = node->Next;
    } else {
        node = new TNode;
    }
    node->Count = 0;
    node->Leaf = leaf;
    node->Next = nullptr;
    node->Prior = nullptr;
    Pad(node);
    return node;
}

void TBufferIndex::FreeNode(TNode* node) {
    ++Epoch;
    node->Next = Spare;
    Spare = node;
}

bool TBufferIndex::Insert(std::unique_ptr<TBuffer>& buffer) {
    const int32_t number = buffer->Number;
    if (TreeOff) {
        if (Find(number) != nullptr) return false;
        if (BlockInsert(number, buffer.get())) {
            buffer.release();
            return true;
        }
        BuildTree();
    }
    if (!TreeInsert(number, buffer.get())) return false;
    TBuffer* const added = buffer.release();
    ++Count;
    ++TreeChanges;
    if (BlockRoom > 0 || BlocksInUse > 0) {
        DirectAdd(number, added);
        MaybeDropTree();
    }
    return true;
}

bool TBufferIndex::TreeInsert(int32_t number, TBuffer* buffer) {
    if (Root == nullptr) {
        Root = First = Last = NewNode(true);
        Depth = 1;
    }
    const int32_t depth = Locate(number, InsertFinger);
    TStep* path = InsertFinger.Path;
    TNode* leaf = path[depth].Node;
    const int32_t slot = path[depth].Index;
    if (slot < leaf->Count && leaf->Keys[slot] == number) return false;
    InsertAt(leaf, slot, number, buffer, path, depth);
    return true;
}

bool TBufferIndex::BlockInsert(int32_t number, TBuffer* buffer) {
    if (number < 1) return false;
    TDirectBlock* block = DirectBlockOf(number);
    if (block == nullptr) {
        if (!MakeBlock(uint32_t(number) >> DirectShift)) return false;
        block = DirectBlockOf(number);
    }
    block->Items[number & (DirectSpan - 1)] = buffer;
    ++block->Count;
    ++DirectHeld;
    ++Count;
    Top = std::max(Top, number);
    return true;
}

bool TBufferIndex::Renumber(TBuffer* buffer, int32_t from) {
    const int32_t to = buffer->Number;
    if (TreeOff) {
        if (Find(from) != buffer) return false;
        if (to == from) return true;
        if (Find(to) != nullptr) return false;
        // The new entry goes in first, so that nothing is to be undone when
        // its span can get no block.
        if (BlockInsert(to, buffer)) {
            --Count;
            DirectRemove(from);
            if (from == Top) Top = HighestInBlocksBelow(from);
            return true;
        }
    }
    // Out and in again: a search each, as the tree finds the numbers anyway.
    std::unique_ptr<TBuffer> taken = Remove(from);
    if (taken.get() == buffer && Insert(taken)) return true;
    // Whatever was taken out goes back under the number it was taken from.
    if (taken != nullptr) {
        TBuffer* const held = taken.get();
        const int32_t carried = held->Number;
        held->Number = from;
        const bool back = Insert(taken);  // `from` was taken out just now
        assert(back);
        static_cast<void>(back);
        held->Number = carried;
    }
    return false;
}

void TBufferIndex::InsertAt(TNode* node, int32_t index, int32_t key, void* item, TStep* path, int32_t depth) {
    if (node->Count < Fanout) {
        std::copy_backward(node->Keys + index, node->Keys + node->Count, node->Keys + node->Count + 1);
        std::copy_backward(node->Items + index, node->Items + node->Count, node->Items + node->Count + 1);
        node->Keys[index] = key;
        node->Items[index] = item;
        ++node->Count;
        return;
    }
    // Full: the lower half stays, the upper half moves to a new right
    // neighbour, and the entry goes to the half its place falls in.
    TNode* right = NewNode(node->Leaf);
    const int32_t keep = (Fanout + 1) / 2;
    const bool goesLeft = index < keep;
    const int32_t moved = goesLeft ? keep - 1 : keep;
    right->Count = Fanout - moved;
    std::copy(node->Keys + moved, node->Keys + Fanout, right->Keys);
    std::copy(node->Items + moved, node->Items + Fanout, right->Items);
    node->Count = moved;
    Pad(node);
    if (goesLeft) {
        InsertAt(node, index, key, item, path, depth);
    } else {
        InsertAt(right, index - moved, key, item, path, depth);
    }
    if (node->Leaf) {
        right->Prior = node;
        right->Next = node->Next;
        if (node->Next != nullptr) {
            node->Next->Prior = right;
        } else {
            Last = right;
        }
        node->Next = right;
    }
    // The right half's first key bounds it from below: a leaf's first number,
    // or in an inner node the separator that came with its first child, which
    // gives way to `Lowest` there.
    const int32_t separator = right->Keys[0];
    if (!right->Leaf) right->Keys[0] = Lowest;
    if (depth == 0) {
        TNode* root = NewNode(false);
        root->Count = 2;
        root->Keys[0] = Lowest;
        root->Items[0] = node;
        root->Keys[1] = separator;
        root->Items[1] = right;
        Root = root;
        ++Depth;
        assert(Depth < MaxDepth);
        return;
    }
    TStep& up = path[depth - 1];
    InsertAt(up.Node, up.Index + 1, separator, right, path, depth - 1);
}

std::unique_ptr<TBuffer> TBufferIndex::Remove(int32_t number) {
    if (TreeOff) {
        TBuffer* const held = Find(number);
        if (held == nullptr) return nullptr;
        std::unique_ptr<TBuffer> buffer(held);
        --Count;
        DirectRemove(number);
        if (number == Top) Top = HighestInBlocksBelow(number);
        return buffer;
    }
    if (Root == nullptr) return nullptr;
    const int32_t depth = Locate(number, RemoveFinger);
    TStep* path = RemoveFinger.Path;
    TNode* leaf = path[depth].Node;
    const int32_t slot = path[depth].Index;
    if (slot >= leaf->Count || leaf->Keys[slot] != number) return nullptr;
    std::unique_ptr<TBuffer> buffer(static_cast<TBuffer*>(leaf->Items[slot]));
    RemoveAt(leaf, slot, path, depth);
    --Count;
    ++TreeChanges;
    DirectRemove(number);
    MaybeDropTree();
    return buffer;
}

void TBufferIndex::RemoveAt(TNode* node, int32_t index, TStep* path, int32_t depth) {
    std::copy(node->Keys + index + 1, node->Keys + node->Count, node->Keys + index);
    std::copy(node->Items + index + 1, node->Items + node->Count, node->Items + index);
    --node->Count;
    node->Keys[node->Count] = Unused;
    if (depth == 0) {
        // The root: an inner root left with one child hands the root over to it.
        if (!node->Leaf && node->Count == 1) {
            Root = static_cast<TNode*>(node->Items[0]);
            FreeNode(node);
            --Depth;
        }
        return;
    }
    if (node->Count >= MinFill) return;
    TNode* parent = path[depth - 1].Node;
    const int32_t at = path[depth - 1].Index;
    TNode* left = at > 0 ? static_cast<TNode*>(parent->Items[at - 1]) : nullptr;
    TNode* right = at + 1 < parent->Count ? static_cast<TNode*>(parent->Items[at + 1]) : nullptr;
    // Whatever follows moves entries between nodes or a separator: the
    // bounds the fingers remember no longer hold.
    ++Epoch;
    if (left != nullptr && left->Count > MinFill) {
        // The left neighbour's last entry comes over as the first.
        std::copy_backward(node->Keys, node->Keys + node->Count, node->Keys + node->Count + 1);
        std::copy_backward(node->Items, node->Items + node->Count, node->Items + node->Count + 1);
        const int32_t last = left->Count - 1;
        // The parent's separator becomes the bound of the node's old first
        // child, and the bound of the child coming over the new separator.
        const int32_t separator = left->Keys[last];
        if (node->Leaf) {
            node->Keys[0] = separator;
        } else {
            node->Keys[1] = parent->Keys[at];
            node->Keys[0] = Lowest;
        }
        node->Items[0] = left->Items[last];
        ++node->Count;
        --left->Count;
        left->Keys[last] = Unused;
        parent->Keys[at] = separator;
        return;
    }
    if (right != nullptr && right->Count > MinFill) {
        // The right neighbour's first entry comes over as the last; its bound
        // is the parent's separator of the right neighbour.
        node->Keys[node->Count] = node->Leaf ? right->Keys[0] : parent->Keys[at + 1];
        node->Items[node->Count] = right->Items[0];
        ++node->Count;
        std::copy(right->Keys + 1, right->Keys + right->Count, right->Keys);
        std::copy(right->Items + 1, right->Items + right->Count, right->Items);
        --right->Count;
        right->Keys[right->Count] = Unused;
        // The key shifted into first place, the bound of the right neighbour's
        // new first child or its first number, is the new separator.
        parent->Keys[at + 1] = right->Keys[0];
        if (!right->Leaf) right->Keys[0] = Lowest;
        return;
    }
    if (left != nullptr) {
        MergeInto(left, node, parent, at);
        RemoveAt(parent, at, path, depth - 1);
    } else if (right != nullptr) {
        MergeInto(node, right, parent, at + 1);
        RemoveAt(parent, at + 1, path, depth - 1);
    }
}

void TBufferIndex::MergeInto(TNode* left, TNode* right, TNode* parent, int32_t at) {
    // The parent's separator is the bound of an inner node's first child.
    if (!right->Leaf) right->Keys[0] = parent->Keys[at];
    assert(left->Count + right->Count <= Fanout);
    std::copy(right->Keys, right->Keys + right->Count, left->Keys + left->Count);
    std::copy(right->Items, right->Items + right->Count, left->Items + left->Count);
    left->Count += right->Count;
    if (right->Leaf) {
        left->Next = right->Next;
        if (right->Next != nullptr) {
            right->Next->Prior = left;
        } else {
            Last = left;
        }
    }
    FreeNode(right);
}

void TBufferIndex::FreeTree(TNode* node, bool buffers) {
    for (int32_t i = 0; i < node->Count; ++i) {
        if (!node->Leaf) {
            FreeTree(static_cast<TNode*>(node->Items[i]), buffers);
        } else if (buffers) {
            delete static_cast<TBuffer*>(node->Items[i]);
        }
    }
    delete node;
}

// ---------------------------------------------------------------------------
// The direct table

void TBufferIndex::SetDirectRoom(int32_t buffers) {
    DenseOnly = buffers < DirectAlways;
    if (buffers < DirectLeast) {
        BlockRoom = 0;
        DirectoryRoom = 0;
        return;
    }
    // Twice the blocks a dense cache fills: spans half used still fit. The
    // directory may reach as far as its pointers take a quarter of what the
    // blocks may, so a file's numbers far apart fall back to the tree rather
    // than grow it.
    BlockRoom = int32_t(std::min<int64_t>(int64_t(buffers) / (DirectSpan / 2) + 1, INT32_MAX));
    DirectoryRoom = uint32_t(std::min<int64_t>(int64_t(BlockRoom) * int64_t(sizeof(TDirectBlock) / 4 / sizeof(void*)),
                                               (int64_t(INT32_MAX) >> DirectShift) + 1));
}

void TBufferIndex::DirectAdd(int32_t number, TBuffer* buffer) {
    if (number < 1) return;
    if (TDirectBlock* block = DirectBlockOf(number)) {
        block->Items[number & (DirectSpan - 1)] = buffer;
        ++block->Count;
        ++DirectHeld;
        return;
    }
    if (!DirectStarted) {
        if (Count >= DirectFrom && TreeChanges >= DirectRetry) StartDirect();
        return;
    }
    if (!MakeBlock(uint32_t(number) >> DirectShift) && DenseOnly) {
        AbandonBlocks();
        return;
    }
    assert(DirectBlockOf(number) == nullptr || DirectBlockOf(number)->Items[number & (DirectSpan - 1)] == buffer);
}

bool TBufferIndex::MakeBlock(uint32_t at) {
    if (BlocksInUse >= BlockRoom || at >= DirectoryRoom) return false;
    if (at >= Directory.size()) Directory.resize(std::min<size_t>(std::max<size_t>(at + 1, 64), DirectoryRoom));
    std::unique_ptr<TDirectBlock> made;
    if (!SpareBlocks.empty()) {
        made = std::move(SpareBlocks.back());
        SpareBlocks.pop_back();
        *made = TDirectBlock();
    } else {
        made = std::make_unique<TDirectBlock>();
    }
    TDirectBlock* const block = made.get();
    Directory[at] = std::move(made);
    ++BlocksInUse;
    // The span's buffers the tree holds already; with the tree let go the
    // span holds none.
    if (TreeOff || Root == nullptr) return true;
    const int32_t low = int32_t(at << DirectShift);
    const int32_t high = low + (DirectSpan - 1);
    const int32_t depth = Locate(low, FindFinger);
    const TNode* leaf = FindFinger.Path[depth].Node;
    for (int32_t slot = FindFinger.Path[depth].Index; leaf != nullptr; leaf = leaf->Next, slot = 0) {
        for (; slot < leaf->Count && leaf->Keys[slot] <= high; ++slot) {
            block->Items[leaf->Keys[slot] & (DirectSpan - 1)] = static_cast<TBuffer*>(leaf->Items[slot]);
            ++block->Count;
        }
        if (slot < leaf->Count) break;
    }
    DirectHeld += block->Count;
    return true;
}

void TBufferIndex::StartDirect() {
    if (DenseOnly && !FitsInBlocks()) {
        DirectRetry = TreeChanges + Count;
        return;
    }
    DirectStarted = true;
    for (const TNode* leaf = First; leaf != nullptr; leaf = leaf->Next) {
        for (int32_t slot = 0; slot < leaf->Count; ++slot) {
            const int32_t number = leaf->Keys[slot];
            if (number < 1 || DirectBlockOf(number) != nullptr) continue;
            // Numbers ascend: once a block may not be made, none further may.
            if (!MakeBlock(uint32_t(number) >> DirectShift)) return;
        }
    }
}

bool TBufferIndex::FitsInBlocks() const {
    int32_t spans = 0;
    int64_t last = -1;
    for (const TNode* leaf = First; leaf != nullptr; leaf = leaf->Next) {
        for (int32_t slot = 0; slot < leaf->Count; ++slot) {
            const int32_t number = leaf->Keys[slot];
            const int64_t at = int64_t(uint32_t(number) >> DirectShift);
            if (number < 1 || at >= int64_t(DirectoryRoom)) return false;
            if (at != last && ++spans > BlockRoom - BlocksInUse) return false;
            last = at;
        }
    }
    return true;
}

void TBufferIndex::AbandonBlocks() {
    const int64_t changes = TreeChanges;
    DirectClear();
    TreeChanges = changes;
    DirectRetry = changes + Count;
}

void TBufferIndex::DirectRemove(int32_t number) {
    TDirectBlock* block = DirectBlockOf(number);
    if (block == nullptr) return;
    block->Items[number & (DirectSpan - 1)] = nullptr;
    --DirectHeld;
    if (--block->Count > 0) return;
    std::unique_ptr<TDirectBlock>& slot = Directory[uint32_t(number) >> DirectShift];
    --BlocksInUse;
    // A few emptied blocks wait for the next span: a cache whose spans empty
    // and fill in turn does not allocate for each.
    if (SpareBlocks.size() < 4) SpareBlocks.push_back(std::move(slot));
    slot.reset();
}

void TBufferIndex::DirectClear() {
    std::vector<std::unique_ptr<TDirectBlock>>().swap(Directory);
    SpareBlocks.clear();
    BlocksInUse = 0;
    DirectHeld = 0;
    DirectStarted = false;
    TreeOff = false;
    Top = 0;
    TreeChanges = 0;
    DirectRetry = 0;
}

bool TBufferIndex::DirectIsConsistent() const {
    int32_t blocks = 0, held = 0, top = 0;
    for (size_t at = 0; at < Directory.size(); ++at) {
        const TDirectBlock* block = Directory[at].get();
        if (block == nullptr) continue;
        ++blocks;
        int32_t inBlock = 0;
        for (int32_t i = 0; i < DirectSpan; ++i) {
            const int32_t number = int32_t(at << DirectShift) + i;
            if (block->Items[i] != nullptr) {
                ++inBlock;
                top = number;
            }
            if (TreeOff ? block->Items[i] != nullptr && (number < 1 || block->Items[i]->Number != number)
                        : number >= 1 && block->Items[i] != FindInTree(number))
                return false;
        }
        if (inBlock == 0 || inBlock != block->Count) return false;
        held += inBlock;
    }
    if (TreeOff && (Root != nullptr || held != Count || top != Top)) return false;
    return blocks == BlocksInUse && held == DirectHeld;
}

void TBufferIndex::DropTree() {
    // The nodes are freed, not kept: the blocks are the smaller index.
    if (Root != nullptr) FreeTree(Root, false);
    FreeChain(Spare);
    Root = First = Last = nullptr;
    Depth = 0;
    ++Epoch;
    Top = Count == 0 ? 0 : HighestInBlocksBelow(INT32_MAX);
    TreeOff = true;
}

void TBufferIndex::BuildTree() {
    TreeOff = false;
    TreeChanges = 0;
    try {
        // Ascending: each number goes at the end of the last leaf.
        for (size_t at = 0; at < Directory.size(); ++at) {
            const TDirectBlock* block = Directory[at].get();
            if (block == nullptr) continue;
            for (int32_t i = 0; i < DirectSpan; ++i)
                if (block->Items[i] != nullptr) TreeInsert(int32_t(at << DirectShift) + i, block->Items[i]);
        }
    } catch (...) {
        // Out of memory for a node: the blocks still hold every buffer.
        DropTree();
        throw;
    }
}

int32_t TBufferIndex::HighestInBlocksBelow(int32_t number) const {
    for (int64_t n = std::min<int64_t>(int64_t(number) - 1, int64_t(Directory.size()) * DirectSpan - 1); n >= 1;) {
        const TDirectBlock* block = DirectBlockOf(int32_t(n));
        if (block == nullptr) {
            n = (n & ~int64_t(DirectSpan - 1)) - 1;
            continue;
        }
        if (block->Items[n & (DirectSpan - 1)] != nullptr) return int32_t(n);
        --n;
    }
    return 0;
}

bool TBufferIndex::AnyInBlocks(int64_t low, int64_t high) const {
    high = std::min<int64_t>(high, int64_t(Directory.size()) * DirectSpan - 1);
    for (int64_t from = std::max<int64_t>(low, 1); from <= high; from = (from | (DirectSpan - 1)) + 1) {
        const TDirectBlock* block = DirectBlockOf(int32_t(from));
        if (block == nullptr) continue;
        const int64_t to = std::min<int64_t>(from | (DirectSpan - 1), high);
        for (int64_t n = from; n <= to; ++n)
            if (block->Items[n & (DirectSpan - 1)] != nullptr) return true;
    }
    return false;
}

void TBufferIndex::SpareTree(TNode* node, TBuffer*& taken) {
    for (int32_t i = 0; i < node->Count; ++i) {
        if (node->Leaf) {
            TBuffer* const buffer = static_cast<TBuffer*>(node->Items[i]);
            buffer->Next = taken;
            taken = buffer;
        } else {
            SpareTree(static_cast<TNode*>(node->Items[i]), taken);
        }
    }
    FreeNode(node);
}

TBuffer* TBufferIndex::TakeAll() {
    TBuffer* taken = nullptr;
    if (TreeOff) {
        ForEach([&](TBuffer* buffer) {
            buffer->Next = taken;
            taken = buffer;
        });
    }
    DirectClear();
    if (Root != nullptr) SpareTree(Root, taken);
    Root = First = Last = nullptr;
    Count = 0;
    Depth = 0;
    ++Epoch;
    return taken;
}

void TBufferIndex::Clear() {
    if (TreeOff) ForEach([](TBuffer* buffer) { delete buffer; });
    DirectClear();
    if (Root != nullptr) FreeTree(Root, true);
    FreeChain(Spare);
    Root = First = Last = nullptr;
    Count = 0;
    Depth = 0;
    ++Epoch;
}

bool TBufferIndex::CheckTree(const TNode* node, int64_t low, int64_t high, int32_t depth, int32_t& leafDepth,
                             int32_t& entries) const {
    if (node->Count > Fanout || (node != Root && node->Count < MinFill)) return false;
    for (int32_t i = 1; i < node->Count; ++i) {
        if (node->Keys[i] <= node->Keys[i - 1]) return false;
    }
    for (int32_t i = node->Count; i < Fanout; ++i) {
        if (node->Keys[i] != Unused) return false;
    }
    if (node->Leaf) {
        if (leafDepth == 0) leafDepth = depth;
        if (depth != leafDepth) return false;
        for (int32_t i = 0; i < node->Count; ++i) {
            const TBuffer* buffer = static_cast<const TBuffer*>(node->Items[i]);
            if (node->Keys[i] < low || node->Keys[i] >= high || (i > 0 && node->Keys[i] <= node->Keys[i - 1]) ||
                buffer == nullptr || buffer->Number != node->Keys[i]) {
                return false;
            }
        }
        entries += node->Count;
        return true;
    }
    if ((node == Root && node->Count < 2) || node->Keys[0] != Lowest) return false;
    for (int32_t i = 0; i < node->Count; ++i) {
        const int64_t from = i == 0 ? low : node->Keys[i];
        const int64_t below = i + 1 < node->Count ? node->Keys[i + 1] : high;
        if (from < low || below > high || from >= below) return false;
        if (!CheckTree(static_cast<const TNode*>(node->Items[i]), from, below, depth + 1, leafDepth, entries)) {
            return false;
        }
    }
    return true;
}

bool TBufferIndex::IsConsistent() const {
    if (!DirectIsConsistent()) return false;
    if (TreeOff) return First == nullptr && Last == nullptr && Depth == 0;
    if (Root == nullptr) return Count == 0 && First == nullptr && Last == nullptr && Depth == 0;
    int32_t leafDepth = 0, entries = 0;
    if (!CheckTree(Root, INT64_MIN, INT64_MAX, 1, leafDepth, entries)) return false;
    if (entries != Count || leafDepth != Depth) return false;
    // The chain visits the same entries in ascending order.
    int32_t chained = 0;
    int64_t previous = INT64_MIN;
    const TNode* prior = nullptr;
    for (const TNode* leaf = First; leaf != nullptr; prior = leaf, leaf = leaf->Next) {
        if (leaf->Prior != prior || !leaf->Leaf) return false;
        for (int32_t i = 0; i < leaf->Count; ++i) {
            if (leaf->Keys[i] <= previous) return false;
            previous = leaf->Keys[i];
        }
        chained += leaf->Count;
    }
    return prior == Last && chained == Count;
}

}  // namespace varnok4
