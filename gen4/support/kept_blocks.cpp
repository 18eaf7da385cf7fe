/*
 * Holds freed blocks in a fixed array used as a stack, so the block kept last is the first one
 * taken. Where poisoning is compiled in, a block is poisoned while it lies in the array and
 * unpoisoned on its way out.
 */
#include "gen4/support/kept_blocks.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_POISON_KEPT_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_POISON_KEPT_BLOCKS 1
#endif
#endif

#ifdef VARNOK_POISON_KEPT_BLOCKS
#include <sanitizer/asan_interface.h>
#endif

namespace varnok4 {

namespace {

void Poison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#ifdef VARNOK_POISON_KEPT_BLOCKS
    __asan_poison_memory_region(block, size);
#endif
}

void Unpoison([[maybe_unused]] void* block, [[maybe_unused]] size_t size) {
#ifdef VARNOK_POISON_KEPT_BLOCKS
    __asan_unpoison_memory_region(block, size);
#endif
}

}  // namespace

void* TKeptBlocks::Take() noexcept {
    if (Count == 0) return nullptr;
    void* block = Blocks[--Count];
    Unpoison(block, BlockSize);
    return block;
}

bool TKeptBlocks::Keep(void* block) noexcept {
    if (Released || Count == Capacity) return false;
    // Clearing has to come before poisoning, as a write to a poisoned block would be reported.
    if (Clear) std::memset(block, 0, BlockSize);
    Poison(block, BlockSize);
    Blocks[Count++] = block;
    return true;
}

void TKeptBlocks::Release() noexcept {
    // Set before the loop, so that Keep already refuses blocks while this one runs.
    Released = true;
    while (Count > 0) {
        void* block = Blocks[--Count];
        Unpoison(block, BlockSize);
        Free(block);
    }
}

}  // namespace varnok4
