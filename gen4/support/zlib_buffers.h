// Whole-buffer zlib compression and the heap blocks that carry its results.
//
// Both engine generations compress whole buffers with zlib: one stream (RFC 1950
// header, deflate data, checksum) per buffer. These two routines are the zlib
// core they share; each generation wraps them with its own error raising (and
// generation 4 with its program hooks).
//
// Results live on the C heap (malloc/free), held by `THeapBuffer`, so that a block
// can cross a hook boundary where a program allocates with malloc. Inflating is
// capped: a small hostile stream never makes the engine allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace varnok4 {

struct TFreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};

// A block allocated with malloc (by the engine or a hook), freed with free.
using THeapBuffer = std::unique_ptr<uint8_t[], TFreeDeleter>;

// A heap block and the number of its bytes in use.
struct THeapBlock {
    THeapBuffer Data;
    int32_t Length = 0;

    std::span<const uint8_t> Bytes() const { return {Data.get(), size_t(Length)}; }
};

// Largest result the decompressor produces unless the caller names its own limit.
// Whole-buffer inflating holds the result in memory at once; remote message bodies
// and configuration files stay far below this, and a stream that would inflate
// past it is refused rather than allowed to exhaust memory.
constexpr int32_t MaxDecompressedLength = 256 * 1024 * 1024;

// Compresses the whole input at `level` (0 to 9) into a block of exactly the
// compressed size. False (and `out` untouched) on any failure, lack of memory included.
bool ZlibCompress(std::span<const uint8_t> input, int32_t level, THeapBlock& out);

// Inflates one whole zlib stream into a block of exactly the inflated size. False
// for empty, damaged or cut data, for lack of memory and for a result beyond
// `maxLength` bytes (found before more memory is taken).
bool ZlibDecompress(std::span<const uint8_t> input, int32_t maxLength, THeapBlock& out);

}  // namespace varnok4
