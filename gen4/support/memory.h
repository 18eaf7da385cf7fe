// Owned heap buffers.
//
// A buffer is a pointer plus an allocated size kept by its owner; `ResizeBuffer`
// is the only routine that changes both. A buffer of allocated size 0 is absent
// (nullptr). Bytes that were never written read as zero: growing zero-fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok4 {

// Frees the block (when there is one) and clears the variable.
void FreeMemAndNil(void*& buffer);

// Gives the buffer `newSize` bytes. Size 0 or less frees it; a larger size grows it
// and zeroes the new bytes; a smaller size shrinks it only when `shrink` is set.
// Raises platform::EOutOfMemory (and changes nothing) when memory runs out.
void ResizeBuffer(int32_t newSize, void*& buffer, int32_t& allocatedSize, bool shrink);

// Overwrites the bytes with zeros in a way the compiler may not leave out: the
// last thing done to memory that held a secret (a password, a key).
void WipeMemory(void* block, std::size_t size);
// Wipes every byte the text's storage holds, then empties it.
void WipeText(std::string& text);

// n rounded up to a multiple of m (n >= 0, m > 0).
int32_t RoundUpToMultiple(int32_t n, int32_t m);

}  // namespace varnok4
