// The Blowfish block cipher (16 rounds) in cipher-block-chaining mode.
//
// The engine's default cipher for table buffers, remote messages and the server
// configuration. A context serves one key: the key schedule costs 521
// encipherments, so a context is set up once per key and kept for every buffer.
//
// Blocks are 8 bytes: bytes 0..3 are the left half and bytes 4..7 the right
// half, each a big-endian 32-bit word. The context carries a running chain
// value; `BlowfishEncryptBlock` and `BlowfishDecryptBlock` advance it, and
// `BlowfishResetChain` returns it to the initial value. The engine encrypts a
// buffer as whole blocks with the chain running across the buffer, leaves a
// tail of fewer than 8 bytes plain, and resets the chain afterwards, so each
// buffer is an independent message that starts from the initial chain value.
//
// A context is used by one operation at a time; callers that share one hold
// the locks of its owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnok4 {

struct TBlowfishContext {
    uint8_t InitialChain[8];  // chain value at the start of every message
    uint8_t Chain[8];         // chain value of the message in progress
    uint32_t S[4][256];       // S-boxes after the key schedule
    uint32_t P[18];           // P-array after the key schedule
};

// The standard initial P-array and S-boxes (from the hexadecimal digits of pi).
extern const uint32_t BlowfishInitialP[18];
extern const uint32_t BlowfishInitialS[4][256];

// Sets the context up for the key: standard tables, chain values from
// `initialChain` (8 bytes) or zero when it is nullptr, then the key schedule with
// the key bytes taken cyclically. Returns false, leaving the context untouched,
// when there is no key byte to schedule with (`key` nullptr or `keyLength` 0).
bool BlowfishInitialize(TBlowfishContext& context, const void* key, size_t keyLength,
                        const void* initialChain);

// One 8-byte block through the cipher, without chaining. Input and output may
// be the same bytes.
void BlowfishEncipher(const TBlowfishContext& context, const void* input, void* output);
void BlowfishDecipher(const TBlowfishContext& context, const void* input, void* output);

// output := encipher(input XOR chain); chain := output.
void BlowfishEncryptBlock(TBlowfishContext& context, const void* input, void* output);
// output := decipher(input) XOR chain; chain := input. Input and output may be
// the same bytes.
void BlowfishDecryptBlock(TBlowfishContext& context, const void* input, void* output);
// chain := the initial chain value.
void BlowfishResetChain(TBlowfishContext& context);

// destination[i] := source[i] XOR key[i] for i < n. The destination may be the source.
void XorBytes(const void* source, const void* key, void* destination, size_t n);

}  // namespace varnok4
