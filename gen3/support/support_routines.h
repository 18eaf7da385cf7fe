// Support routines of generation 3: the library's start and stop, whole-buffer
// compression, growable buffers, descending keys, rounding and bounded texts.
//
// Generation 3 rests on the shared routines of gen4/support wherever its rule is
// the same (dates, the text, path and character-class routines, the key encoders,
// the scrambler, the number kernels, critical sections, locale ids and the OS
// layer); those are called as they are and are not repeated here. This header
// holds the routines whose rule differs in generation 3, or which generation 3
// alone has. The OS file layer of the physical file class is os_files.h.
//
// The library's process-wide objects exist only between `LibraryStartup` and
// `LibraryShutdown` (run by `StartEngine` and `StopEngine`); loading or ending the
// program does no work of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/support/text_utils.h"
#include "gen4/support/zlib_buffers.h"

namespace varnok3 {

// ---- The library's process-wide objects ------------------------------------------

// Sets the Windows-95 flag, then makes the library's process-wide objects, in the
// order token pool, bitmap pool, character-map cache. The file registry, a layer
// above, is made by `StartEngine` right after this.
void LibraryStartup();
// Frees them in the reverse order and removes the library's private temporary
// folder (os_files.h) with what is left in it.
void LibraryShutdown();
// True between `LibraryStartup` and `LibraryShutdown`.
bool LibraryStarted();
// The Windows-95 flag: true only on version 4.0 of the single-byte platform
// family, which this system never runs on, so always false here. The case-mapping
// routines read it.
bool Windows95Flag();

// ---- Compression --------------------------------------------------------------

using varnok4::THeapBlock;

// One zlib stream of the whole input at level 9, in a heap block of exactly the
// compressed size. Any failure raises 15001 with an empty error context.
THeapBlock CompressBuffer(std::span<const uint8_t> input);
// Inflates one stream made by `CompressBuffer` into a block of exactly the
// inflated size. Any failure, and a result beyond `maxLength` bytes, raises 15002
// with an empty error context; no block is left to the caller then.
THeapBlock DecompressBuffer(std::span<const uint8_t> input,
                            int32_t maxLength = varnok4::MaxDecompressedLength);

// ---- Scrambling ------------------------------------------------------------------
// Generation 3 scrambles with the shared `ScrambleBuffer` / `UnscrambleBuffer`
// (gen4/support/text_utils.h), over the whole buffer whatever its length. The
// seed pairs belong to the table file format (gen3/engine/formats/data_file_format.h).

// ---- Keys and buffers -----------------------------------------------------------

// Inverts every bit of the first n bytes (1 to 255) in place, so that unsigned
// byte comparison of an order-preserving key part yields the reverse order.
void InvertKeyBytes(void* key, int32_t n);

// Grows or frees a growable buffer (a heap block and its allocated size, owned by
// the object that embeds them). A size below 1 frees an allocated buffer. Any other
// size is rounded up to a multiple of `granule` (below 1 counts as 1); a buffer
// that already holds that many bytes is left alone (buffers never shrink), else it
// is grown to it with the added bytes zeroed. Raises platform::EOutOfMemory, with
// the buffer unchanged, when memory runs out or the size cannot be held.
void ResizeBuffer(int32_t newSize, int32_t granule, void*& buffer, int32_t& allocatedSize);

// ---- Numbers ------------------------------------------------------------------

// The value rounded half away from zero to `decimals` decimals (any count up to
// 255); 0 gives 0.
double RoundFloat(uint8_t decimals, double value);

// ---- Bounded texts ---------------------------------------------------------------

// Texts that cross the layers keep at most 255 characters.
constexpr size_t MaxBoundedTextLength = 255;

// Clears the list, then adds the parts of the text between single blanks, left to
// right: two blanks in a row give an empty part.
void SplitTextToList(std::string_view text, std::vector<std::string>& list);
// The text with `fill` put in front until it is `length` characters long (at most
// 255); a text already that long is returned as it is.
std::string PadLeft(std::string_view text, int32_t length, char fill);
// True when the text is empty or holds a drive or folder part (":" or a separator).
bool HasPathPart(std::string_view text);
// First and last n characters, and the 1-based position of the last occurrence of
// a substring (0 when absent): the same rule as the shared routines.
using varnok4::LastTextPos;
using varnok4::LeftChars;
using varnok4::RightChars;

}  // namespace varnok3
