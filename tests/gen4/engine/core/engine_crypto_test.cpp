// The engine's cipher: the built-in Blowfish contexts, whole-buffer transforms with
// their chain reset, and the program's cipher hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/blowfish.h"
#include "gen4/support/md5.h"

namespace varnok4 {
namespace {

// Encrypts and decrypts buffers in place through TDataEngine and compares the results with
// Blowfish keyed directly by the same 16-byte MD5 digest, or with a simple XOR cipher installed as
// hooks. Each test makes its own engine and takes a context from CryptoInit, which the later calls
// need. The context carries a chain that moves on with every Blowfish block. Buffer calls put it
// back to its start when they end, while single block calls leave it moved, so the order of calls
// decides the output.
std::vector<uint8_t> Key() {
    TMD5Digest digest;
    MD5DigestOfText("secret", digest);
    return {digest.begin(), digest.end()};
}

// Byte i is i * 7 + 1 modulo 256, giving 1, 8, 15 and so on. A shorter result is a prefix of a
// longer one, which lets tests compare single bytes across lengths.
std::vector<uint8_t> Plain(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

// Blowfish keyed directly, for reference.
std::vector<uint8_t> ReferenceEncrypt(std::vector<uint8_t> bytes) {
    auto context = std::make_unique<TBlowfishContext>();
    const std::vector<uint8_t> key = Key();
    EXPECT_TRUE(BlowfishInitialize(*context, key.data(), key.size(), nullptr));
    // One context serves all blocks, so the chain runs through them. For 20 bytes the loop stops
    // after offsets 0 and 8 and leaves the last 4 bytes as they were.
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8)
        BlowfishEncryptBlock(*context, bytes.data() + at, bytes.data() + at);
    return bytes;
}

// A view and not a copy: block calls write into the vector, which must hold at least 8 bytes.
std::span<uint8_t, 8> FirstBlock(std::vector<uint8_t>& bytes) { return std::span<uint8_t, 8>(bytes.data(), 8); }

// Returns 0 after recording a failure when nothing is raised, so the caller's comparison still
// runs. Exceptions of other types pass through.
template <typename F>
uint16_t EngineErrorCode(F action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    ADD_FAILURE() << "no engine error raised";
    return 0;
}

TEST(EngineCipher, BuiltInContextIsAZeroChainBlowfishContextOfTheKey) {
    TDataEngine engine;
    TCipherContext context = engine.CryptoInit(Key());
    EXPECT_TRUE(context.BuiltIn());
    EXPECT_EQ(context.Size(), int32_t(sizeof(TBlowfishContext)));
    // The context's data is the Blowfish structure itself, which the size check above backs up.
    const auto& blowfish = *static_cast<const TBlowfishContext*>(context.Data());
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(blowfish.InitialChain, zero, 8), 0);

    // Three whole blocks without a tail, so the entire buffer can be compared, including how the
    // chain links the blocks.
    std::vector<uint8_t> bytes = Plain(24);
    engine.EncryptBuffer(context, bytes);
    EXPECT_EQ(bytes, ReferenceEncrypt(Plain(24)));
}

TEST(EngineCipher, BuffersTransformWholeBlocksOnlyAndResetTheChain) {
    TDataEngine engine;
    TCipherContext context = engine.CryptoInit(Key());

    // Two blocks of 8 and a tail of 4: bytes 0 to 15 change and 16 to 19 do not.
    const std::vector<uint8_t> plain = Plain(20);
    std::vector<uint8_t> bytes = plain;
    engine.EncryptBuffer(context, bytes);
    const std::vector<uint8_t> reference = ReferenceEncrypt(plain);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 16, reference.begin()));
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 16, plain.begin()));
    EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.end(), plain.begin() + 16)) << "tail stays plain";

    // Each buffer starts from the initial chain: the same text encrypts the same.
    std::vector<uint8_t> again = Plain(20);
    engine.EncryptBuffer(context, again);
    EXPECT_EQ(again, bytes);

    // Works with the context just used for encrypting, because both directions start from the
    // initial chain.
    engine.DecryptBuffer(context, bytes);
    EXPECT_EQ(bytes, plain);
}

TEST(EngineCipher, ShortBufferIsLeftAloneButStillResetsTheChain) {
    TDataEngine engine;
    TCipherContext context = engine.CryptoInit(Key());
    std::vector<uint8_t> first = Plain(8);
    engine.EncryptBlock(context, FirstBlock(first));  // the chain has moved on

    std::vector<uint8_t> tail = Plain(7);
    engine.EncryptBuffer(context, tail);
    EXPECT_EQ(tail, Plain(7));

    // Without the reset by the 7-byte buffer, this block would start from the chain that the first
    // one left and come out different.
    std::vector<uint8_t> block = Plain(8);
    engine.EncryptBlock(context, FirstBlock(block));
    EXPECT_EQ(block, first) << "the chain was back at its initial value";
}

TEST(EngineCipher, EmptyKeyRaisesInsteadOfKeyingNothing) {
    TDataEngine engine;
    EXPECT_EQ(EngineErrorCode([&] { engine.CryptoInit({}); }), VARNOK_INVALIDPASSWORD);
}

// A cipher of the program: XOR with the context's one byte, counting calls.
struct XorCipher {
    int Inits = 0, Encrypts = 0, Decrypts = 0, Resets = 0;
    bool FailInit = false;
    int ThrowOnBlock = 0;  // 1-based block call that throws; 0 never

    // The context is one malloc byte, the first key byte or 0x5A for an empty key. The block is
    // handed over even when FailInit makes the result false, so the caller has to free it.
    static bool Init(void* self, const void* key, int32_t keyLength, void*& data, int32_t& size) {
        auto& cipher = *static_cast<XorCipher*>(self);
        ++cipher.Inits;
        data = std::malloc(1);
        *static_cast<uint8_t*>(data) = keyLength > 0 ? *static_cast<const uint8_t*>(key) : 0x5A;
        size = 1;
        return !cipher.FailInit;
    }
    // Callers count before calling, so the sum is the number of the current block. With
    // ThrowOnBlock = 2 the first block is transformed and the second throws before its bytes
    // change. XOR undoes itself, so both directions share this code.
    static bool Block(XorCipher& cipher, void* data, void* block) {
        if (cipher.ThrowOnBlock != 0 && cipher.Encrypts + cipher.Decrypts == cipher.ThrowOnBlock)
            throw std::runtime_error("cipher failed");
        for (int i = 0; i < 8; ++i) static_cast<uint8_t*>(block)[i] ^= *static_cast<uint8_t*>(data);
        return true;
    }
    static bool Encrypt(void* self, void* data, void* block) {
        auto& cipher = *static_cast<XorCipher*>(self);
        ++cipher.Encrypts;
        return Block(cipher, data, block);
    }
    static bool Decrypt(void* self, void* data, void* block) {
        auto& cipher = *static_cast<XorCipher*>(self);
        ++cipher.Decrypts;
        return Block(cipher, data, block);
    }
    // XOR keeps no chain, so there is nothing to restore and only the call is counted.
    static bool Reset(void* self, void*) {
        ++static_cast<XorCipher*>(self)->Resets;
        return true;
    }
    // The hooks receive this object as self, so it must stay alive for as long as they may be
    // called.
    void InstallAll(TDataEngine& engine) {
        engine.SetOnCryptoInit(this, Init);
        engine.SetOnEncryptBlock(this, Encrypt);
        engine.SetOnDecryptBlock(this, Decrypt);
        engine.SetOnCryptoReset(this, Reset);
    }
};

TEST(EngineCipher, HooksReplaceTheBuiltInCipher) {
    TDataEngine engine;
    XorCipher cipher;
    cipher.InstallAll(engine);
    const uint8_t key[] = {0x0F};
    TCipherContext context = engine.CryptoInit(key);
    EXPECT_FALSE(context.BuiltIn());
    EXPECT_EQ(context.Size(), 1);

    std::vector<uint8_t> bytes = Plain(20);
    engine.EncryptBuffer(context, bytes);
    // 20 bytes make two block calls but a single reset for the whole buffer.
    EXPECT_EQ(cipher.Encrypts, 2);
    EXPECT_EQ(cipher.Resets, 1);
    // Plain byte 0 is 1, so the result is 1 ^ 0x0F = 0x0E.
    EXPECT_EQ(bytes[0], uint8_t(Plain(1)[0] ^ 0x0F));
    EXPECT_EQ(bytes[19], Plain(20)[19]);
    engine.DecryptBuffer(context, bytes);
    EXPECT_EQ(bytes, Plain(20));

    // Uninstalled hooks give the built-in cipher back.
    engine.SetOnCryptoInit(nullptr, nullptr);
    // The block and reset hooks are still installed: the init hook alone decides which kind of
    // context is made.
    EXPECT_TRUE(engine.CryptoInit(key).BuiltIn());
}

TEST(EngineCipher, FailingBlockStillResetsTheChainAndPassesItsError) {
    TDataEngine engine;
    XorCipher cipher;
    cipher.InstallAll(engine);
    cipher.ThrowOnBlock = 2;
    const uint8_t key[] = {1};
    TCipherContext context = engine.CryptoInit(key);
    std::vector<uint8_t> bytes = Plain(32);
    // Two of the four blocks are reached. The hook's exception arrives with its own type, unlike
    // those of the compression hooks, which become engine errors.
    EXPECT_THROW(engine.EncryptBuffer(context, bytes), std::runtime_error);
    EXPECT_EQ(cipher.Resets, 1);
}

TEST(EngineCipher, ContextsTheBuiltInCipherCannotUseAreRefused) {
    TDataEngine engine;
    XorCipher cipher;
    const uint8_t key[] = {1};

    // A hook that reports failure yields no context; its block is freed.
    cipher.InstallAll(engine);
    cipher.FailInit = true;
    EXPECT_EQ(EngineErrorCode([&] { engine.CryptoInit(key); }), VARNOK_INVALIDPASSWORD);

    // A one-byte hook context must never reach Blowfish, which would read 4 KB.
    cipher.FailInit = false;
    TCipherContext context = engine.CryptoInit(key);
    // With these hooks gone the engine would turn to its built-in cipher, for which the hook's
    // context is too small.
    engine.SetOnEncryptBlock(nullptr, nullptr);
    engine.SetOnCryptoReset(nullptr, nullptr);
    std::vector<uint8_t> bytes = Plain(8);
    EXPECT_EQ(EngineErrorCode([&] { engine.EncryptBlock(context, FirstBlock(bytes)); }),
              VARNOK_INVALIDPASSWORD);
    EXPECT_EQ(EngineErrorCode([&] { engine.CryptoReset(context); }), VARNOK_INVALIDPASSWORD);
    // The refusal comes before any byte of the block is changed.
    EXPECT_EQ(bytes, Plain(8));
}

}  // namespace
}  // namespace varnok4
