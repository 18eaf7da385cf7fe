// The 32 index definition slots of a table: the index file's and a table
// definition's.
//
// Most tables use two or three of them, so a slot is zeroed when it is first
// written to, not when the holder is made, copied or cleared; reading a slot
// never written gives the zero definition, as a cleared array would.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gen4/engine/formats/index_file_format.h"

namespace varnok4 {

class TIndexDescriptorSlots {
public:
    using TAllSlots = std::array<TIndexDescriptor, IndexSlotCount>;

    TIndexDescriptorSlots() {}
    // A copy takes the slots written so far; the others read as zero in both.
    TIndexDescriptorSlots(const TIndexDescriptorSlots& other) { CopyBuilt(other); }
    TIndexDescriptorSlots& operator=(const TIndexDescriptorSlots& other) {
        if (this != &other) CopyBuilt(other);
        return *this;
    }
    // Every slot from a whole array. A template, so that `slots = {}` is the
    // copy of an empty set (every slot zero) rather than ambiguous.
    template <class A>
        requires std::same_as<A, TAllSlots>
    TIndexDescriptorSlots& operator=(const A& all) {
        for (size_t slot = 0; slot < all.size(); ++slot) Entries[slot] = all[slot];
        Built = ~uint32_t(0);
        return *this;
    }

    static constexpr size_t size() { return size_t(IndexSlotCount); }

    const TIndexDescriptor& operator[](size_t slot) const { return IsBuilt(slot) ? Entries[slot] : Zero(); }
    TIndexDescriptor& operator[](size_t slot) {
        Build(slot);
        return Entries[slot];
    }
    // Every slot reads as zero again.
    void Clear() { Built = 0; }

    // The slots a table of `count` secondary indexes uses (0 to `count`, at
    // most 30, and the full-text slot) built, and the whole array for routines
    // that take it so: those read no slot between the last secondary one and
    // the full-text one, whose bytes are left as they are.
    std::span<TIndexDescriptor, IndexSlotCount> InUse(int32_t count) {
        const int32_t last = count < 0 ? -1 : (count > MaxSecondaryIndexes ? MaxSecondaryIndexes : count);
        for (int32_t slot = 0; slot <= last; ++slot) Build(size_t(slot));
        Build(size_t(TextIndexSlot));
        return std::span<TIndexDescriptor, IndexSlotCount>(Entries, size_t(IndexSlotCount));
    }

    // True once the slot was written (or built by `InUse`) since the last clear.
    bool IsBuilt(size_t slot) const { return ((Built >> slot) & 1) != 0; }

private:
    static_assert(IndexSlotCount == 32, "one bit a slot");
    static const TIndexDescriptor& Zero() {
        static const TIndexDescriptor zero{};
        return zero;
    }
    void Build(size_t slot) {
        if (IsBuilt(slot)) return;
        Entries[slot].Bytes.fill(0);
        Built |= uint32_t(1) << slot;
    }
    void CopyBuilt(const TIndexDescriptorSlots& other) {
        Built = other.Built;
        for (size_t slot = 0; slot < size(); ++slot)
            if (IsBuilt(slot)) Entries[slot] = other.Entries[slot];
    }

    uint32_t Built = 0;
    // Left unconstructed: a slot's bytes are written when it is built.
    union {
        TIndexDescriptor Entries[IndexSlotCount];
    };
};

}  // namespace varnok4
