// Whole-buffer compression: the program's hooks when installed, zlib otherwise.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_services.h"

namespace varnok4 {

namespace {

constexpr int32_t MaxCompressionLevel = 9;
// First output size tried when inflating; the buffer doubles from there.
constexpr size_t InitialInflateSize = 64 * 1024;

[[noreturn]] void RaiseCompressionError(TDataEngine* engine, uint16_t code) {
    if (engine) engine->RaiseEngineError(code);
    RaiseEngineException(code);
}

// Runs a hook and takes over the block it allocated, also when the hook raises
// after allocating it; false when the answer is unusable: a reported failure, a
// negative size, no block for a size, or a size above `maxLength`.
template <typename TCall>
bool RunHook(TCall call, int32_t maxLength, THeapBlock& out) {
    void* data = nullptr;
    int32_t length = 0;
    bool done = false;
    try {
        done = call(data, length);
    } catch (...) {
        std::free(data);
        throw;
    }
    THeapBuffer block(static_cast<uint8_t*>(data));
    if (!done || length < 0 || length > maxLength || (length > 0 && !block)) return false;
    out = THeapBlock{std::move(block), length};
    return true;
}

// Gives the unused end of a block back to the heap; keeps the block as it is
// when that fails.
void ShrinkBlock(THeapBuffer& buffer, size_t length) {
    uint8_t* block = buffer.release();
    void* smaller = std::realloc(block, std::max<size_t>(length, 1));
    buffer.reset(smaller ? static_cast<uint8_t*>(smaller) : block);
}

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

// Ends an inflate stream whichever way the scope is left.
struct TInflateStream {
    z_stream Stream{};
    bool Open = false;
    ~TInflateStream() {
        if (Open) inflateEnd(&Stream);
    }
};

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

}  // namespace

THeapBlock CompressBuffer(std::span<const uint8_t> input, int32_t level) {
    TDataEngine* engine = GetDataEngine();
    THeapBlock out;
    bool done = false;
    if (level >= 0 && level <= MaxCompressionLevel && input.size() <= size_t(INT32_MAX)) {
        // Whatever goes wrong inside, the caller sees the one compression error.
        try {
            const auto hook = engine ? engine->Hooks().OnCompress : THook<TCompressRoutine>{};
            if (hook.Installed()) {
                done = RunHook(
                    [&](void*& data, int32_t& length) {
                        return hook.Routine(hook.Context, input.data(), int32_t(input.size()),
                                            uint8_t(level), data, length);
                    },
                    INT32_MAX, out);
                // An empty image of data would read back as no data at all.
                if (done && out.Length == 0 && !input.empty()) done = false;
            } else {
                done = ZlibCompress(input, level, out);
            }
        } catch (...) {
            done = false;
        }
    }
    if (!done) RaiseCompressionError(engine, VARNOK_COMPRESS);
    return out;
}

THeapBlock DecompressBuffer(std::span<const uint8_t> input, int32_t maxLength) {
    TDataEngine* engine = GetDataEngine();
    THeapBlock out;
    bool done = false;
    if (input.size() <= size_t(INT32_MAX)) {
        try {
            const auto hook = engine ? engine->Hooks().OnDecompress : THook<TDecompressRoutine>{};
            if (hook.Installed()) {
                // The caller's limit holds for the program's decompressor too:
                // stored data is outside input, and callers size their copies by it.
                done = maxLength >= 0 &&
                       RunHook(
                           [&](void*& data, int32_t& length) {
                               return hook.Routine(hook.Context, input.data(), int32_t(input.size()),
                                                   data, length);
                           },
                           maxLength, out);
            } else {
                done = ZlibDecompress(input, maxLength, out);
            }
        } catch (...) {
            done = false;
        }
    }
    if (!done) RaiseCompressionError(engine, VARNOK_UNCOMPRESS);
    return out;
}

}  // namespace varnok4
