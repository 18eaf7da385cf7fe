// Blocks of one size that a thread frees and soon needs again.
//
// Some objects are made and freed by the handful for every statement (the
// value buffers of expression nodes, a statement's cursors), each a block
// large enough to take the allocator's slow path both ways. A `TKeptBlocks`
// keeps a few such blocks of one thread for its next objects. It holds no
// objects, only their memory: whoever takes a block makes its object anew.
//
// Declare one per kind as `constinit thread_local`, with a `thread_local`
// `TKeptBlocksRelease` beside it that the keeping side reaches (its address
// taken) so that the thread's end frees what the list holds. The list is plain
// and never destroyed: a block given back after the release (by an object
// destroyed late in the thread's end) is freed at once. A kept block is
// poisoned in the sanitizer build, so that a use through a stale pointer is
// still reported.
#pragma once

#include <cstddef>
#include <new>

namespace varnok4 {

class TKeptBlocks {
public:
    static constexpr size_t MaxBlocks = 64;
    using TFree = void (*)(void* block) noexcept;

    // `clear`: a kept block is zeroed, so that a taken one reads as new.
    constexpr TKeptBlocks(size_t blockSize, size_t capacity, bool clear, TFree free)
        : BlockSize(blockSize), Capacity(capacity < MaxBlocks ? capacity : MaxBlocks), Clear(clear), Free(free) {}

    // A kept block, or nil.
    void* Take() noexcept;
    // Keeps the block, or answers false (the caller frees it) when the list
    // is full or released.
    bool Keep(void* block) noexcept;
    // Frees every kept block and keeps none from now on.
    void Release() noexcept;

private:
    size_t BlockSize;
    size_t Capacity;
    bool Clear;
    TFree Free;
    bool Released = false;
    size_t Count = 0;
    void* Blocks[MaxBlocks] = {};
};

// Releases its list when the thread ends.
class TKeptBlocksRelease {
public:
    explicit TKeptBlocksRelease(TKeptBlocks& blocks) : Blocks(blocks) {}
    TKeptBlocksRelease(const TKeptBlocksRelease&) = delete;
    TKeptBlocksRelease& operator=(const TKeptBlocksRelease&) = delete;
    ~TKeptBlocksRelease() { Blocks.Release(); }

private:
    TKeptBlocks& Blocks;
};

// A base that gives every `new` and `delete` of `T` its thread's kept blocks:
// `class T : public TKeptAllocation<T, n>` keeps up to n freed objects' memory
// for the next ones. Only blocks of exactly `T`'s size are kept; a class
// derived from `T` with a size of its own allocates as usual.
template <typename T, size_t Capacity>
class TKeptAllocation {
public:
    static void* operator new(size_t size) {
        if (size == sizeof(T))
            if (void* block = Blocks.Take()) return block;
        return ::operator new(size);
    }

    static void operator delete(void* block, size_t size) noexcept {
        if (block == nullptr) return;
        if (size == sizeof(T)) {
            static_cast<void>(&Release);
            if (Blocks.Keep(block)) return;
        }
        ::operator delete(block);
    }

private:
    static void FreeBlock(void* block) noexcept { ::operator delete(block); }

    static constinit inline thread_local TKeptBlocks Blocks{sizeof(T), Capacity, false, &FreeBlock};
    static inline thread_local TKeptBlocksRelease Release{Blocks};
};

}  // namespace varnok4
