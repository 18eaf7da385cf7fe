// Support routines of generation 3.
#include "gen3/support/support_routines.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "gen3/support/collation.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/expr_token.h"
#include "gen3/support/os_files.h"
#include "gen3/support/records_bitmap.h"
#include "gen4/support/memory.h"
#include "gen4/support/numbers.h"
#include "gen4/support/os.h"
#include "platform/exceptions.h"

namespace varnok3 {

namespace {

constexpr int32_t CompressionLevel = 9;

bool Started = false;
bool Windows95 = false;

}  // namespace

// ---- The library's process-wide objects ------------------------------------------

void LibraryStartup() {
    Windows95 = varnok4::OsVersionNumber() == 40000 &&
                varnok4::OsPlatformId() == varnok4::OsPlatformSingleByteFamily;
    // The token pool, the bitmap pool and the character-map cache are made here,
    // in that order, as each of them joins the library. The three live for the
    // whole process, so that they serve callers before start-up as well; starting
    // has nothing to make for them.
    Started = true;
}

void LibraryShutdown() {
    // ... and freed here in the reverse order: character-map cache, bitmap pool,
    // token pool.
    LanguageCharMaps().Clear();
    RecordsBitmapStack().Clear();
    ExpTokenStack().Clear();
    RemovePrivateTempFolder();
    Started = false;
}

bool LibraryStarted() { return Started; }

bool Windows95Flag() { return Windows95; }

// ---- Compression --------------------------------------------------------------

THeapBlock CompressBuffer(std::span<const uint8_t> input) {
    THeapBlock out;
    if (!varnok4::ZlibCompress(input, CompressionLevel, out)) RaiseEngineError(VARNOK_COMPRESS);
    return out;
}

THeapBlock DecompressBuffer(std::span<const uint8_t> input, int32_t maxLength) {
    THeapBlock out;
    if (!varnok4::ZlibDecompress(input, maxLength, out)) RaiseEngineError(VARNOK_UNCOMPRESS);
    return out;
}

// ---- Keys and buffers -----------------------------------------------------------

void InvertKeyBytes(void* key, int32_t n) {
    auto* bytes = static_cast<uint8_t*>(key);
    for (int32_t i = 0; i < n; ++i) bytes[i] = uint8_t(~bytes[i]);
}

void ResizeBuffer(int32_t newSize, int32_t granule, void*& buffer, int32_t& allocatedSize) {
    if (newSize < 1) {
        if (allocatedSize > 0) varnok4::ResizeBuffer(0, buffer, allocatedSize, true);
        return;
    }
    const int64_t step = granule < 1 ? 1 : granule;
    const int64_t rounded = (int64_t(newSize) + step - 1) / step * step;
    if (rounded <= allocatedSize) return;
    if (rounded > INT32_MAX) throw platform::EOutOfMemory();
    varnok4::ResizeBuffer(int32_t(rounded), buffer, allocatedSize, false);
}

// ---- Numbers ------------------------------------------------------------------

double RoundFloat(uint8_t decimals, double value) {
    if (value == 0) return 0;
    // Extended precision holds value / 0.1^255 for every double value.
    const long double half = value > 0 ? 0.5L : -0.5L;
    if (decimals == 0) return double(varnok4::FloatIntPart(value + half));
    const long double step = varnok4::FloatPower(decimals, 0.1L);
    return double(varnok4::FloatIntPart(value / step + half) * step);
}

// ---- Bounded texts ---------------------------------------------------------------

void SplitTextToList(std::string_view text, std::vector<std::string>& list) {
    varnok4::SplitTextToList(text, " ", list);
}

std::string PadLeft(std::string_view text, int32_t length, char fill) {
    // The result is a bounded text: padding stops at 255 characters.
    return varnok4::PadLeft(text, std::min<int32_t>(length, int32_t(MaxBoundedTextLength)), fill);
}

bool HasPathPart(std::string_view text) { return text.empty() || varnok4::HasPathPart(text); }

}  // namespace varnok3
