// Whole-buffer zlib compression shared by both engine generations.
#include "gen4/support/zlib_buffers.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace varnok4 {

namespace {

// First output size tried when inflating; the buffer doubles from there.
constexpr size_t InitialInflateSize = 64 * 1024;

// Gives the unused end of a block back to the heap; keeps the block as it is
// when that fails.
void ShrinkBlock(THeapBuffer& buffer, size_t length) {
    uint8_t* block = buffer.release();
    void* smaller = std::realloc(block, std::max<size_t>(length, 1));
    buffer.reset(smaller ? static_cast<uint8_t*>(smaller) : block);
}

// Ends an inflate stream whichever way the scope is left.
struct TInflateStream {
    z_stream Stream{};
    bool Open = false;
    ~TInflateStream() {
        if (Open) inflateEnd(&Stream);
    }
};

}  // namespace

bool ZlibCompress(std::span<const uint8_t> input, int32_t level, THeapBlock& out) {
    const uLong bound = compressBound(uLong(input.size()));
    if (bound > uLong(INT32_MAX)) return false;
    THeapBuffer buffer(static_cast<uint8_t*>(std::malloc(bound)));
    if (!buffer) return false;
    uLongf length = bound;
    if (compress2(buffer.get(), &length, input.data(), uLong(input.size()), level) != Z_OK) return false;
    ShrinkBlock(buffer, length);
    out = THeapBlock{std::move(buffer), int32_t(length)};
    return true;
}

// Inflates one whole zlib stream. The output grows by doubling and never past
// maxLength + 1 bytes: a stream that fills that last byte would exceed the limit
// and is refused before more memory is taken.
bool ZlibDecompress(std::span<const uint8_t> input, int32_t maxLength, THeapBlock& out) {
    if (input.empty() || input.size() > size_t(UINT_MAX) || maxLength < 0) return false;
    TInflateStream inflater;
    if (inflateInit(&inflater.Stream) != Z_OK) return false;
    inflater.Open = true;
    z_stream& stream = inflater.Stream;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = uInt(input.size());

    const size_t ceiling = size_t(maxLength) + 1;
    size_t capacity = std::min(ceiling, std::max(InitialInflateSize, input.size() * 4));
    THeapBuffer buffer(static_cast<uint8_t*>(std::malloc(capacity)));
    if (!buffer) return false;
    size_t produced = 0;
    for (;;) {
        stream.next_out = buffer.get() + produced;
        stream.avail_out = uInt(capacity - produced);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced = capacity - stream.avail_out;
        if (produced > size_t(maxLength)) return false;
        if (result == Z_STREAM_END) break;
        if (result != Z_OK && result != Z_BUF_ERROR) return false;  // damaged data
        if (stream.avail_out > 0) {
            // Room was left, so inflate stopped for want of input: the stream is
            // cut short. (Z_OK with input left means progress; go on.)
            if (result == Z_BUF_ERROR || stream.avail_in == 0) return false;
            continue;
        }
        const size_t grown = std::min(ceiling, capacity * 2);
        uint8_t* block = buffer.release();
        void* larger = std::realloc(block, grown);
        if (!larger) {
            buffer.reset(block);
            return false;
        }
        buffer.reset(static_cast<uint8_t*>(larger));
        capacity = grown;
    }
    ShrinkBlock(buffer, produced);
    out = THeapBlock{std::move(buffer), int32_t(produced)};
    return true;
}

}  // namespace varnok4
