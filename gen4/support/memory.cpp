#include "gen4/support/memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/exceptions.h"

namespace varnok4 {

void FreeMemAndNil(void*& buffer) {
    void* block = buffer;
    buffer = nullptr;
    std::free(block);
}

void WipeMemory(void* block, std::size_t size) {
    if (block != nullptr && size > 0) explicit_bzero(block, size);
}

void WipeText(std::string& text) {
    // The storage beyond the length may still hold an earlier, longer value.
    text.resize(text.capacity());
    WipeMemory(text.data(), text.size());
    text.clear();
}

namespace {

// Out of line, so that the compiler does not fold malloc and the clearing
// back into the calloc NewZeroedBlock avoids.
[[gnu::noinline]] void ClearBlock(void* block, std::size_t size) { std::memset(block, 0, size); }

// A zeroed block. Small ones come from malloc, whose per-thread cache calloc
// passes by, and are cleared here: expression nodes and record buffers are
// made and freed by the thousand. Large ones keep calloc, which need not clear
// pages fresh from the system.
void* NewZeroedBlock(std::size_t size) {
    constexpr std::size_t CachedBlockLimit = 1024;
    if (size > CachedBlockLimit) return std::calloc(1, size);
    void* block = std::malloc(size);
    if (block != nullptr) ClearBlock(block, size);
    return block;
}

}  // namespace

void ResizeBuffer(int32_t newSize, void*& buffer, int32_t& allocatedSize, bool shrink) {
    if (newSize <= 0) {
        if (allocatedSize > 0) {
            FreeMemAndNil(buffer);
            allocatedSize = 0;
        }
        return;
    }
    if (newSize > allocatedSize) {
        void* grown = allocatedSize == 0 ? NewZeroedBlock(size_t(newSize))
                                         : std::realloc(buffer, size_t(newSize));
        if (grown == nullptr) throw platform::EOutOfMemory();
        if (allocatedSize > 0)
            std::memset(static_cast<char*>(grown) + allocatedSize, 0, size_t(newSize - allocatedSize));
        buffer = grown;
        allocatedSize = newSize;
        return;
    }
    if (shrink && newSize < allocatedSize) {
        void* smaller = std::realloc(buffer, size_t(newSize));
        if (smaller == nullptr) throw platform::EOutOfMemory();
        buffer = smaller;
        allocatedSize = newSize;
    }
}

int32_t RoundUpToMultiple(int32_t n, int32_t m) {
    return n % m == 0 ? n : (n / m) * m + m;
}

}  // namespace varnok4
