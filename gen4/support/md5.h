// The MD5 message digest (RFC 1321, unchanged).
//
// The engine uses the digest to mark its own files and messages (the digest of
// the signature text heads every remote message, backup and stream), to store
// table passwords, to give each record its hash, and to turn a password into a
// 16-byte cipher key. Every one of those digests is compared with digests other
// programs wrote, so the result must be the standard one, byte for byte.
//
// A context is used as Init, any number of Updates, Final. Final zeroes the
// context, so it holds nothing of the message afterwards; a context must be
// initialised again before reuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok4 {

// The 16 digest bytes in the order RFC 1321 writes them.
using TMD5Digest = std::array<uint8_t, 16>;

struct TMD5Context {
    uint32_t State[4];   // A, B, C, D
    uint32_t Count[2];   // message length in bits, low word first
    uint8_t Buffer[64];  // bytes of the block not yet transformed
};

// Zeroes the context and loads the standard initial state.
void MD5Init(TMD5Context& context);
// Adds `count` bytes; whole 64-byte blocks are transformed, a tail waits in the buffer.
void MD5Update(TMD5Context& context, const void* bytes, size_t count);
// Pads, writes the digest and zeroes the context.
void MD5Final(TMD5Digest& digest, TMD5Context& context);
// One 64-byte block through the four rounds, updating the state in place.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

void MD5DigestOfBuffer(const void* bytes, size_t count, TMD5Digest& digest);
// The digests of `count` (1..MD5Lanes) messages of `length` bytes each,
// computed side by side; each is the one `MD5DigestOfBuffer` gives.
constexpr int MD5Lanes = 4;
void MD5DigestsOfBuffers(const uint8_t* const* messages, int count, size_t length, TMD5Digest* digests);
// The digest of the text's bytes (its length, no terminator).
void MD5DigestOfText(const std::string& text, TMD5Digest& digest);
bool SameDigest(const TMD5Digest& a, const TMD5Digest& b);

}  // namespace varnok4
