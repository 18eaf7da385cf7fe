/*
 * Implements Blowfish on single 8-byte blocks, with and without chaining. Initialization fills a
 * context from the standard tables and the key, and every later call works from that context. The
 * plain block calls only read it, while the chained calls also replace its running chain value, so
 * the blocks of a message must be decrypted in the order they were encrypted. Both sides have to
 * start a message from the same chain value.
 */
#include "gen4/support/blowfish.h"

#include <cstring>

namespace varnok4 {

namespace {

// Assembling the word from single bytes gives the same result on any host byte order and needs no
// alignment of the buffer.
inline uint32_t LoadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// F(x) = ((S0[a] + S1[b]) XOR S2[c]) + S3[d], a the most significant byte of x.
#define BF_F(S, x)                                                        \
    (((S[0][(x) >> 24] + S[1][((x) >> 16) & 0xff]) ^ S[2][((x) >> 8) & 0xff]) + \
     S[3][(x) & 0xff])
// One round: the half `a` takes the round's P word and F of the other half.
#define BF_ROUND(S, a, b, p) ((a) ^= BF_F(S, b) ^ (p))

// The 16 rounds laid out straight; the halves alternate instead of swapping,
// and the final swap is folded into the order of the results.
inline void Encipher(const TBlowfishContext& c, uint32_t& left, uint32_t& right) {
    const uint32_t* P = c.P;
    uint32_t l = left ^ P[0];
    uint32_t r = right;
    BF_ROUND(c.S, r, l, P[1]);
    BF_ROUND(c.S, l, r, P[2]);
    BF_ROUND(c.S, r, l, P[3]);
    BF_ROUND(c.S, l, r, P[4]);
    BF_ROUND(c.S, r, l, P[5]);
    BF_ROUND(c.S, l, r, P[6]);
    BF_ROUND(c.S, r, l, P[7]);
    BF_ROUND(c.S, l, r, P[8]);
    BF_ROUND(c.S, r, l, P[9]);
    BF_ROUND(c.S, l, r, P[10]);
    BF_ROUND(c.S, r, l, P[11]);
    BF_ROUND(c.S, l, r, P[12]);
    BF_ROUND(c.S, r, l, P[13]);
    BF_ROUND(c.S, l, r, P[14]);
    BF_ROUND(c.S, r, l, P[15]);
    BF_ROUND(c.S, l, r, P[16]);
    left = r ^ P[17];
    right = l;
}

// Runs the rounds of Encipher backwards with the same F. F is only ever XORed into a half, so
// applying it again with the same other half and P word cancels it. The first XOR with P[17]
// recovers the r that Encipher ended with, and the round with P[16] then undoes its last round.
inline void Decipher(const TBlowfishContext& c, uint32_t& left, uint32_t& right) {
    const uint32_t* P = c.P;
    uint32_t l = left ^ P[17];
    uint32_t r = right;
    BF_ROUND(c.S, r, l, P[16]);
    BF_ROUND(c.S, l, r, P[15]);
    BF_ROUND(c.S, r, l, P[14]);
    BF_ROUND(c.S, l, r, P[13]);
    BF_ROUND(c.S, r, l, P[12]);
    BF_ROUND(c.S, l, r, P[11]);
    BF_ROUND(c.S, r, l, P[10]);
    BF_ROUND(c.S, l, r, P[9]);
    BF_ROUND(c.S, r, l, P[8]);
    BF_ROUND(c.S, l, r, P[7]);
    BF_ROUND(c.S, r, l, P[6]);
    BF_ROUND(c.S, l, r, P[5]);
    BF_ROUND(c.S, r, l, P[4]);
    BF_ROUND(c.S, l, r, P[3]);
    BF_ROUND(c.S, r, l, P[2]);
    BF_ROUND(c.S, l, r, P[1]);
    left = r ^ P[0];
    right = l;
}

#undef BF_ROUND
#undef BF_F

}  // namespace

bool BlowfishInitialize(TBlowfishContext& context, const void* key, size_t keyLength,
                        const void* initialChain) {
    // The schedule reads key bytes cyclically; without a byte there is no key.
    if (key == nullptr || keyLength == 0) return false;
    const auto* keyBytes = static_cast<const uint8_t*>(key);

    // The schedule below overwrites both tables in place, so each key has to start from fresh
    // standard values, also when the context held another key before.
    std::memcpy(context.S, BlowfishInitialS, sizeof context.S);
    std::memcpy(context.P, BlowfishInitialP, sizeof context.P);
    if (initialChain != nullptr)
        std::memcpy(context.InitialChain, initialChain, 8);
    else
        std::memset(context.InitialChain, 0, 8);
    std::memcpy(context.Chain, context.InitialChain, 8);

    // The position runs on from word to word and wraps at the key's end: a 5-byte key gives bytes
    // 0 1 2 3 to the first word and 4 0 1 2 to the second. The 18 words take 72 bytes in all, so
    // key bytes beyond those do not enter the schedule.
    size_t position = 0;
    for (uint32_t& p : context.P) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            word = (word << 8) | keyBytes[position];
            position = (position + 1) % keyLength;
        }
        p ^= word;
    }

    // Each encipherment takes the previous result as its input and already uses the entries
    // replaced so far. The order, P first and then the four boxes, is therefore part of the
    // cipher; another order would give different tables and unreadable data. This takes 9 runs for
    // P and 4 * 128 for the boxes.
    uint32_t left = 0, right = 0;
    for (int i = 0; i < 18; i += 2) {
        Encipher(context, left, right);
        context.P[i] = left;
        context.P[i + 1] = right;
    }
    for (auto& box : context.S) {
        for (int i = 0; i < 256; i += 2) {
            Encipher(context, left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
    return true;
}

void BlowfishEncipher(const TBlowfishContext& context, const void* input, void* output) {
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    uint32_t left = LoadBE32(in), right = LoadBE32(in + 4);
    Encipher(context, left, right);
    StoreBE32(out, left);
    StoreBE32(out + 4, right);
}

void BlowfishDecipher(const TBlowfishContext& context, const void* input, void* output) {
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    uint32_t left = LoadBE32(in), right = LoadBE32(in + 4);
    Decipher(context, left, right);
    StoreBE32(out, left);
    StoreBE32(out + 4, right);
}

// Both input halves are read before anything is stored, so the output may overwrite the input. The
// result goes to the chain first and is copied out from there, ready for the next block.
void BlowfishEncryptBlock(TBlowfishContext& context, const void* input, void* output) {
    const auto* in = static_cast<const uint8_t*>(input);
    uint32_t left = LoadBE32(in) ^ LoadBE32(context.Chain);
    uint32_t right = LoadBE32(in + 4) ^ LoadBE32(context.Chain + 4);
    Encipher(context, left, right);
    StoreBE32(context.Chain, left);
    StoreBE32(context.Chain + 4, right);
    std::memcpy(output, context.Chain, 8);
}

void BlowfishDecryptBlock(TBlowfishContext& context, const void* input, void* output) {
    // The input becomes the next chain value; save it before the output may overwrite it.
    uint8_t saved[8];
    std::memcpy(saved, input, 8);
    uint32_t left = LoadBE32(saved), right = LoadBE32(saved + 4);
    Decipher(context, left, right);
    auto* out = static_cast<uint8_t*>(output);
    // The XOR needs the chain value of the preceding block, so the chain is replaced only after
    // both halves are written.
    StoreBE32(out, left ^ LoadBE32(context.Chain));
    StoreBE32(out + 4, right ^ LoadBE32(context.Chain + 4));
    std::memcpy(context.Chain, saved, 8);
}

void BlowfishResetChain(TBlowfishContext& context) {
    std::memcpy(context.Chain, context.InitialChain, 8);
}

// The key must supply n bytes of its own, as it is not repeated; with n equal to 0 nothing is
// touched.
void XorBytes(const void* source, const void* key, void* destination, size_t n) {
    const auto* src = static_cast<const uint8_t*>(source);
    const auto* k = static_cast<const uint8_t*>(key);
    auto* dst = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] ^ k[i];
}

}  // namespace varnok4
