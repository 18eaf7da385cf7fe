// A hash table from object numbers (record, page or block numbers) to the
// cached objects that carry them: what the caches look numbers up in.
//
// Open addressing with linear probing over a power-of-two array of
// (number, object) pairs, so that a probe reads the numbers it compares in the
// array itself instead of chasing each object. Numbers are placed by a
// Fibonacci hash, so that runs of numbers (read windows) do not merge into long
// probe runs. An array larger than the processor's caches keeps each aligned
// group of up to 64 numbers in consecutive slots instead (the groups placed by
// the hash), so that a scan or an append touches memory in order; the group
// grows with the array, so that groups never crowd a small one. The array doubles when it would be more than half full and never
// shrinks until `Clear`; removal shifts later members of the probe run
// back, so no tombstones build up. The array is taken zeroed from the
// allocator (an empty slot is all zero bytes), so that a large one costs no
// clearing pass beyond the fresh pages the system hands out.
//
// Invariants: numbers are unique; an empty slot holds a null object; every
// member lies between its home slot and the first empty slot after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace varnok3 {

template <class T>
class TNumberTable {
public:
    // The object of number n; null when none is listed.
    T* Find(uint32_t number) const {
        if (SlotCount == 0) return nullptr;
        for (size_t at = Home(number);; at = (at + 1) & Mask()) {
            const TSlot& slot = Slots[at];
            if (slot.Object == nullptr) return nullptr;
            if (slot.Number == number) return slot.Object;
        }
    }
    // Lists `object` under `number`; false (and nothing changed) when the number
    // is listed already.
    bool Insert(uint32_t number, T* object) {
        if ((Members + 1) * 2 > SlotCount) Grow();
        size_t at = Home(number);
        for (; Slots[at].Object != nullptr; at = (at + 1) & Mask())
            if (Slots[at].Number == number) return false;
        Slots[at] = {number, object};
        ++Members;
        return true;
    }
    // Unlists number n; false when it was not listed.
    bool Erase(uint32_t number) {
        if (SlotCount == 0) return false;
        size_t at = Home(number);
        for (;; at = (at + 1) & Mask()) {
            if (Slots[at].Object == nullptr) return false;
            if (Slots[at].Number == number) break;
        }
        // Moves each later member of the run whose home does not lie in (hole,
        // member] into the hole, so every member stays reachable from its home.
        size_t hole = at;
        for (size_t next = (hole + 1) & Mask(); Slots[next].Object != nullptr; next = (next + 1) & Mask()) {
            const size_t home = Home(Slots[next].Number);
            const bool reachable = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (reachable) continue;
            Slots[hole] = Slots[next];
            hole = next;
        }
        Slots[hole] = {};
        --Members;
        return true;
    }
    void Clear() {
        Slots.reset();
        SlotCount = 0;
        Members = 0;
    }
    size_t Size() const { return Members; }
    // Calls `visit(object)` for every member, in no particular order.
    template <class Visit>
    void ForEach(Visit visit) const {
        for (size_t at = 0; at < SlotCount; ++at)
            if (Slots[at].Object != nullptr) visit(Slots[at].Object);
    }

private:
    struct TSlot {
        uint32_t Number = 0;
        T* Object = nullptr;
    };
    struct TFree {
        void operator()(TSlot* slots) const { std::free(slots); }
    };
    using TSlots = std::unique_ptr<TSlot[], TFree>;

    size_t Mask() const { return SlotCount - 1; }
    size_t Home(uint32_t number) const {
        // At least 2^4 slots and at most 2^6 numbers a group: 2 groups or more.
        const uint64_t group = (uint64_t(number >> GroupBits) * 0x9E3779B97F4A7C15ull) >> (64 - (Bits - GroupBits));
        return size_t((group << GroupBits) | (number & ((1u << GroupBits) - 1))) & Mask();
    }
    void Grow() {
        const size_t size = SlotCount == 0 ? 16 : SlotCount * 2;
        TSlots grown{static_cast<TSlot*>(std::calloc(size, sizeof(TSlot)))};
        if (!grown) throw std::bad_alloc();
        TSlots old = std::move(Slots);
        const size_t oldCount = SlotCount;
        Slots = std::move(grown);
        SlotCount = size;
        Bits = 0;
        for (size_t s = size; s > 1; s >>= 1) ++Bits;
        GroupBits = std::clamp(Bits - 12, 0, 6);
        for (size_t from = 0; from < oldCount; ++from) {
            const TSlot& slot = old[from];
            if (slot.Object == nullptr) continue;
            size_t at = Home(slot.Number);
            while (Slots[at].Object != nullptr) at = (at + 1) & Mask();
            Slots[at] = slot;
        }
    }

    TSlots Slots;  // `SlotCount` slots (a power of two), or none
    size_t SlotCount = 0;
    size_t Members = 0;
    int Bits = 0;       // log2(slot count)
    int GroupBits = 0;  // log2(numbers kept together): 0 up to 4096 slots, 6 from 2^18
};

}  // namespace varnok3
