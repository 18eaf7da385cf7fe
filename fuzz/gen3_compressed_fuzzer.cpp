// Fuzz target: generation 3's whole-buffer decompression of remote payloads.
// Whatever the bytes, inflating gives a block within the cap or raises the one
// decompression error (15002); a block it gives compresses and inflates back to
// itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/support_routines.h"

using namespace varnok3;

namespace {

constexpr int32_t Cap = 1 << 20;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "gen3 compressed finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    THeapBlock plain;
    try {
        plain = DecompressBuffer(std::span<const uint8_t>(data, size), Cap);
    } catch (const EVARNOKEngineError& error) {
        if (error.ErrorCode != VARNOK_UNCOMPRESS) Finding("an error other than 15002");
        return 0;
    }
    if (plain.Length < 0 || plain.Length > Cap) Finding("a block beyond the cap");
    const THeapBlock packed = CompressBuffer(plain.Bytes());
    const THeapBlock again = DecompressBuffer(packed.Bytes(), Cap);
    if (again.Length != plain.Length ||
        (plain.Length > 0 && std::memcmp(again.Data.get(), plain.Data.get(), size_t(plain.Length)) != 0))
        Finding("the round trip differs");
    return 0;
}
