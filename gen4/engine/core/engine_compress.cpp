// Whole-buffer compression: the program's hooks when installed, zlib otherwise.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_services.h"
#include "gen4/support/zlib_buffers.h"

namespace varnok4 {

namespace {

constexpr int32_t MaxCompressionLevel = 9;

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
