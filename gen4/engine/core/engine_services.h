// Small services of the engine shared by the storage layers, the cursors, the
// expression language and the remote code.
//
// - Buffers and cipher contexts that cross a hook boundary live on the C heap:
//   the program's hooks allocate them with malloc and the engine frees them with
//   free. Inside the engine they are always held by `THeapBuffer` (a unique_ptr
//   whose deleter is free), so no raw block is ever handed around.
// - Compression: `CompressBuffer` and `DecompressBuffer` run the engine's hooks
//   when installed, zlib otherwise, and turn every failure into engine error
//   15001 or 15002 with an empty context. Inflating is capped, so a small hostile
//   stream cannot make the engine allocate without bound.
// - Cipher contexts (`TCipherContext`) are made by `TDataEngine::CryptoInit`
//   (engine_crypto.cpp). A context made by the built-in cipher is a Blowfish
//   context; one made by the program's hook is opaque to the engine, which then
//   never runs the built-in cipher over it.
// - Comparators handed to sorted lists answer -1, 0 or 1.
//
// The compression routines take the engine from `GetDataEngine`. Without an
// engine object they use zlib alone, and a failure raises the engine-less error
// of `RaiseEngineException`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "gen4/support/zlib_buffers.h"

namespace varnok4 {

class TDataLocale;

// Heap blocks shared with hooks (`THeapBuffer`, `THeapBlock`) and the default cap
// of inflating (`MaxDecompressedLength`) live with the zlib core in
// gen4/support/zlib_buffers.h.

// ---------------------------------------------------------------------------
// Cipher context

// One key's cipher state: a Blowfish context made by the built-in cipher, or the
// opaque block the program's crypto-init hook made. Used by one operation at a
// time; its owner frees it by letting it go.
class TCipherContext {
public:
    TCipherContext() = default;
    TCipherContext(THeapBuffer data, int32_t size, bool builtIn)
        : Block(std::move(data)), BlockSize(size), BuiltInCipher(builtIn) {}

    void* Data() const { return Block.get(); }
    // Bytes of the context.
    int32_t Size() const { return BlockSize; }
    // True when the built-in cipher made it (and so may work on it).
    bool BuiltIn() const { return BuiltInCipher; }

private:
    THeapBuffer Block;
    int32_t BlockSize = 0;
    bool BuiltInCipher = false;
};

// Bytes the cipher transforms at a time.
constexpr size_t CipherBlockSize = 8;

// ---------------------------------------------------------------------------
// Compression

// The compressed image of `input`: the engine's compression hook when installed,
// otherwise one zlib stream (RFC 1950) at `level` (0 to 9). Any failure, of the
// hook or of zlib, raises 15001; so does a hook's empty image of data.
THeapBlock CompressBuffer(std::span<const uint8_t> input, int32_t level);

// The decompressed data of `input`: the engine's decompression hook when
// installed, otherwise zlib inflate of one whole zlib stream. Raises 15002 for
// any failure, and for data beyond `maxLength` bytes (the hook's answer too).
THeapBlock DecompressBuffer(std::span<const uint8_t> input,
                            int32_t maxLength = MaxDecompressedLength);

// ---------------------------------------------------------------------------
// Comparators (-1, 0 or 1)

// One character of a locale's collation table with the locale it sorts under.
struct TCollationEntry {
    uint32_t LocaleId = 0;
    uint8_t Character = 0;
};

// The two characters under the first entry's locale (`CollateCompareCharacter`).
int CompareCollationEntries(const TCollationEntry& entry1, const TCollationEntry& entry2);
// Two locales by name, case-sensitively under the engine's fixed user locale.
int CompareLocaleNames(const TDataLocale& locale1, const TDataLocale& locale2);
int CompareInteger(int32_t value1, int32_t value2);

}  // namespace varnok4
