// Walk templates shared by the B-tree's sources (btree.cpp, btree_update.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4 {

// The pages of a descent path, one per level, pinned until the holder goes.
class TPathPins {
public:
    explicit TPathPins(TIndexPages& pages) : Pages(pages), Generation(pages.GetGeneration()) {}
    ~TPathPins() { ReleaseAll(); }
    TPathPins(const TPathPins&) = delete;
    TPathPins& operator=(const TPathPins&) = delete;

    // Takes over the pin of `page` for `level` (1-based).
    void Hold(int32_t level, TPage* page) {
        TPage*& held = Held[size_t(level - 1)];
        if (held != nullptr) Pages.ReleasePage(held, Generation);
        held = page;
        Deepest = std::max(Deepest, level);
    }
    TPage& At(int32_t level) const { return *Held[size_t(level - 1)]; }
    // The generation the pins were taken in: once the cache dropped its buffers
    // they are gone.
    uint64_t GetGeneration() const { return Generation; }
    // Releases every pin held; the holder then takes pins of the current generation.
    void ReleaseAll() {
        for (int32_t level = 0; level < Deepest; ++level) {
            Pages.ReleasePage(Held[size_t(level)], Generation);
            Held[size_t(level)] = nullptr;
        }
        Deepest = 0;
        Generation = Pages.GetGeneration();
    }

private:
    TIndexPages& Pages;
    uint64_t Generation;        // a walk restarts, with new pins, after a refused read
    std::array<TPage*, TCursorPath::MaxLevels> Held{};
    int32_t Deepest = 0;  // levels 1..Deepest may hold a pin; the others are empty
};

// A descent a unique check made for a key the index does not hold, left pinned
// for the insert of that key that follows: the pages stay where the check found
// them, and each page's version tells whether it changed since.
// One per index slot, kept for reuse; it holds a path only between a check and
// the insert (or `ReleaseHeldPaths`).
struct TBTree::TInsertPath {
    explicit TInsertPath(TIndexPages& pages) : Pins(pages) {}

    std::vector<uint8_t> Key;  // the key checked, key size bytes
    int32_t Root = 0;          // the index's root page then
    TCursorPath Path;          // levels 1..Path.Level: page and slot to insert after
    TPathPins Pins;            // the pages of those levels
    std::array<uint64_t, TCursorPath::MaxLevels> Versions;  // of those pages, levels 1..Path.Level
    bool RightEdge = false;    // every level followed its last entry
};

// Descends from the root to a leaf. On every page `choose` (page, running
// ordinal) answers the slot to follow and adds what it passed to the ordinal.
// The leaf's slot and ordinal go into `walk`, and with `copyLeaf` the leaf
// itself into `walk.Page`. False for an empty index.
template <class Choose>
bool TBTree::Descend(TWalk& walk, Choose&& choose, bool copyLeaf) {
    TPinnedPage page(Pages);
    if (!PinRoot(page)) return false;
    int64_t ordinal = 1;
    for (int32_t depth = 1;; ++depth) {
        CheckEntries(*page);
        const int32_t slot = choose(*page, ordinal);
        if (page->IsLeaf()) {
            walk.Slot = slot;
            walk.Ordinal = int32_t(ordinal);
            if (copyLeaf && !walk.Page->IsCopyOf(*page)) walk.Page->Assign(*page);
            return true;
        }
        if (depth >= TCursorPath::MaxLevels) RaiseCorrupt();
        PinChild(page->GetKeyReference(slot), page);
    }
}

template <class Operation, class OnRetry>
auto TBTree::Retrying(Operation&& operation, OnRetry&& onRetry) {
    for (;;) {
        try {
            return operation();
        } catch (const TWalkRetry&) {
            onRetry();
        }
    }
}

template <class Operation>
auto TBTree::Retrying(Operation&& operation) {
    return Retrying(std::forward<Operation>(operation), [] {});
}

}  // namespace varnok4
