/*
 * Computes MD5 digests, either of one message fed in pieces or of several equally long messages at
 * once. A single message goes through MD5Init, MD5Update and MD5Final, with the context carrying
 * the chaining state, the bit count and an unfinished block between calls. MD5DigestsOfBuffers
 * uses no context: it holds one state per lane and advances all lanes block by block. Both ways
 * expand the same step list, MD5_ROUNDS, so a change there reaches both.
 */
#include "gen4/support/md5.h"

#include <cstring>

namespace varnok4 {

namespace {

// Built with shifts, so the result depends on neither the host's byte order nor the pointer's
// alignment: the bytes 78 56 34 12 give 0x12345678.
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Valid for n from 1 to 31, as a shift of a 32-bit value by 32 is undefined. The step list uses 4
// to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The four auxiliary functions and the step of each round. Written as macros so
// that all 64 steps are laid out straight, with their constants in the code.
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
// A bitwise choice like MD5_F, but steered by z: where z has a 1 the bit comes from x, elsewhere
// from y.
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Takes the message words from an array named x in the scope where it expands. Only the first
// argument changes; the list rotates the four names, so each step builds on the one before.
#define MD5_STEP(f, a, b, c, d, k, s, t)                \
    do {                                                \
        (a) += f((b), (c), (d)) + x[k] + uint32_t(t);   \
        (a) = RotateLeft((a), (s)) + (b);               \
    } while (0)

// The 64 steps of a block, in order, each through `STEP`: the one-message and
// the side-by-side transforms lay out the same list.
#define MD5_ROUNDS(STEP)                              \
    STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478); \
    STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756); \
    STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db); \
    STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee); \
    STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf); \
    STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a); \
    STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613); \
    STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501); \
    STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8); \
    STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af); \
    STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1); \
    STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be); \
    STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122); \
    STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193); \
    STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e); \
    STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821); \
    STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562); \
    STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340); \
    STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51); \
    STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa); \
    STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d); \
    STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453); \
    STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681); \
    STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8); \
    STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6); \
    STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6); \
    STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87); \
    STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed); \
    STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905); \
    STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8); \
    STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9); \
    STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a); \
    STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942); \
    STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681); \
    STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122); \
    STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c); \
    STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44); \
    STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9); \
    STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60); \
    STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70); \
    STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6); \
    STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa); \
    STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085); \
    STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05); \
    STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039); \
    STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5); \
    STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8); \
    STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665); \
    STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244); \
    STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97); \
    STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7); \
    STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039); \
    STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3); \
    STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92); \
    STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d); \
    STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1); \
    STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f); \
    STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0); \
    STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314); \
    STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1); \
    STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82); \
    STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235); \
    STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb); \
    STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
    // The rounds work on copies because the old state is still needed: it is added to their result
    // at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_ROUNDS(MD5_STEP)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// The same block step for `MD5Lanes` messages side by side: the steps of one
// message wait on each other, those of several in step fill the processor.
static void MD5TransformLanes(uint32_t state[4][MD5Lanes], const uint8_t* const block[MD5Lanes]) {
    constexpr int L = MD5Lanes;
    // Word first, lane second, so that the values one step needs for all lanes lie side by side in
    // memory.
    uint32_t x[16][L];
    for (int i = 0; i < 16; ++i) {
        for (int l = 0; l < L; ++l) x[i][l] = LoadLE32(block[l] + 4 * i);
    }
    // The names match those in MD5Transform, now as arrays, because MD5_ROUNDS passes a, b, c and
    // d by name.
    uint32_t a[L], b[L], c[L], d[L];
    for (int l = 0; l < L; ++l) {
        a[l] = state[0][l];
        b[l] = state[1][l];
        c[l] = state[2][l];
        d[l] = state[3][l];
    }
// Finishes one step for all lanes before the next begins. A lane reads and writes only its own
// column, so the order of the lanes does not matter.
#define MD5_LANES_STEP(f, a, b, c, d, k, s, t)                    \
    for (int l = 0; l < L; ++l) {                                 \
        (a)[l] += f((b)[l], (c)[l], (d)[l]) + x[k][l] + uint32_t(t); \
        (a)[l] = RotateLeft((a)[l], (s)) + (b)[l];                \
    }
    MD5_ROUNDS(MD5_LANES_STEP)

#undef MD5_LANES_STEP
    for (int l = 0; l < L; ++l) {
        state[0][l] += a[l];
        state[1][l] += b[l];
        state[2][l] += c[l];
        state[3][l] += d[l];
    }
}

#undef MD5_STEP
#undef MD5_ROUNDS
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F

void MD5Init(TMD5Context& context) {
    std::memset(&context, 0, sizeof context);
    context.State[0] = 0x67452301;
    context.State[1] = 0xefcdab89;
    context.State[2] = 0x98badcfe;
    context.State[3] = 0x10325476;
}

void MD5Update(TMD5Context& context, const void* bytes, size_t count) {
    // An empty addition may come with a null pointer, which must not reach memcpy.
    if (count == 0) return;
    const auto* input = static_cast<const uint8_t*>(bytes);
    // Count is in bits: after 70 bytes it is 560, which shifts back to 70 and leaves 6 bytes in
    // the buffer. The low word is enough, since 2^32 bits are a whole number of blocks.
    const size_t used = (context.Count[0] >> 3) & 63;

    // The length is counted modulo 2^64 bits, as the padding records it.
    const uint32_t addedLow = uint32_t(count << 3);
    const uint32_t oldLow = context.Count[0];
    context.Count[0] = oldLow + addedLow;
    // The high word takes the bits that the shift by 3 pushed out of the low word, plus a carry
    // when the low sum wrapped, which shows as a sum below the old value. Adding 2^29 bytes adds 0
    // to the low word and 1 here.
    context.Count[1] += uint32_t(uint64_t(count) >> 29) + (context.Count[0] < oldLow ? 1 : 0);

    size_t offset = 0;
    const size_t room = 64 - used;
    // Equality belongs here: a block that is just full is transformed at once, so between calls
    // the buffer holds 0 to 63 waiting bytes.
    if (count >= room) {
        std::memcpy(context.Buffer + used, input, room);
        MD5Transform(context.State, context.Buffer);
        // With 6 bytes waiting and 200 added, 58 fill the buffer, two blocks are read straight
        // from the input, and 14 bytes are left for the buffer.
        for (offset = room; offset + 64 <= count; offset += 64)
            MD5Transform(context.State, input + offset);
        std::memcpy(context.Buffer, input + offset, count - offset);
    } else {
        std::memcpy(context.Buffer + used, input, count);
    }
}

void MD5Final(TMD5Digest& digest, TMD5Context& context) {
    uint8_t lengthBytes[8];
    // The length is saved before padding, because MD5Update counts the padding bytes too.
    StoreLE32(lengthBytes, context.Count[0]);
    StoreLE32(lengthBytes + 4, context.Count[1]);

    // 0x80, then zeros up to 56 modulo 64, then the bit count.
    static const uint8_t padding[64] = {0x80};
    const size_t used = (context.Count[0] >> 3) & 63;
    // With 3 bytes waiting the padding is 53 long; with 56 it is 64, running into a further block.
    // It is never 0, so the 0x80 is always written, and never more than the 64 bytes of the array.
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    MD5Update(context, padding, padLength);
    // These 8 bytes complete the block, so the last transform has run before the state is read
    // out.
    MD5Update(context, lengthBytes, 8);

    for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, context.State[i]);
    std::memset(&context, 0, sizeof context);
}

void MD5DigestOfBuffer(const void* bytes, size_t count, TMD5Digest& digest) {
    TMD5Context context;
    MD5Init(context);
    MD5Update(context, bytes, count);
    MD5Final(digest, context);
}

void MD5DigestOfText(const std::string& text, TMD5Digest& digest) {
    MD5DigestOfBuffer(text.data(), text.size(), digest);
}

// Equal lengths give every lane the same number of blocks and the same padding layout, which is
// what lets the lanes advance together.
void MD5DigestsOfBuffers(const uint8_t* const* messages, int count, size_t length, TMD5Digest* digests) {
    if (count <= 0) return;
    // Every message has the same blocks: the whole ones read in place, then
    // the tail with its padding and the bit count in one or two blocks.
    const size_t whole = length / 64;
    const size_t tailBytes = length % 64;
    // The tail must also hold the 0x80 and 8 length bytes: 55 + 1 + 8 fills one block exactly,
    // while 56 needs a second.
    const size_t tailBlocks = tailBytes < 56 ? 1 : 2;
    uint8_t tails[MD5Lanes][128];
    const uint8_t* lane[MD5Lanes];
    uint32_t state[4][MD5Lanes];
    const uint64_t bits = uint64_t(length) << 3;
    for (int l = 0; l < MD5Lanes; ++l) {
        // Lanes past the messages repeat the first; their digests are dropped.
        lane[l] = messages[l < count ? l : 0];
        uint8_t* tail = tails[l];
        // The zeros left between the 0x80 and the length are the padding itself.
        std::memset(tail, 0, sizeof tails[l]);
        std::memcpy(tail, lane[l] + whole * 64, tailBytes);
        tail[tailBytes] = 0x80;
        // The length goes into the last 8 bytes of the final tail block, low word first, at offset
        // 56 with one block and 120 with two.
        StoreLE32(tail + tailBlocks * 64 - 8, uint32_t(bits));
        StoreLE32(tail + tailBlocks * 64 - 4, uint32_t(bits >> 32));
        state[0][l] = 0x67452301;
        state[1][l] = 0xefcdab89;
        state[2][l] = 0x98badcfe;
        state[3][l] = 0x10325476;
    }
    const uint8_t* blocks[MD5Lanes];
    for (size_t n = 0; n < whole + tailBlocks; ++n) {
        // For a length of 70, block 0 is read from the message and block 1 from the tail, which
        // holds the last 6 bytes.
        for (int l = 0; l < MD5Lanes; ++l) blocks[l] = n < whole ? lane[l] + n * 64 : tails[l] + (n - whole) * 64;
        MD5TransformLanes(state, blocks);
    }
    for (int l = 0; l < count; ++l) {
        for (int i = 0; i < 4; ++i) StoreLE32(digests[l].data() + 4 * i, state[i][l]);
    }
}

bool SameDigest(const TMD5Digest& a, const TMD5Digest& b) {
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varnok4
