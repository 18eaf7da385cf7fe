#include "gen4/support/blowfish.h"

#include "gen4/support/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace varnok4;

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A context is over 4 KB; keep it off the stack as the engine does.
std::unique_ptr<TBlowfishContext> MakeContext(const std::vector<uint8_t>& key,
                                              const uint8_t* initialChain = nullptr) {
    auto context = std::make_unique<TBlowfishContext>();
    EXPECT_TRUE(BlowfishInitialize(*context, key.data(), key.size(), initialChain));
    return context;
}

// The engine's buffer transform: whole blocks in place with the chain running
// across the buffer, a short tail left plain, the chain reset afterwards.
void EncryptBuffer(TBlowfishContext& context, uint8_t* buffer, size_t length) {
    for (size_t at = 0; at + 8 <= length; at += 8) BlowfishEncryptBlock(context, buffer + at, buffer + at);
    BlowfishResetChain(context);
}

void DecryptBuffer(TBlowfishContext& context, uint8_t* buffer, size_t length) {
    for (size_t at = 0; at + 8 <= length; at += 8) BlowfishDecryptBlock(context, buffer + at, buffer + at);
    BlowfishResetChain(context);
}

}  // namespace

// The published single-block vectors: key, plaintext, ciphertext.
TEST(Blowfish, PublishedBlockVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
        {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
        {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
        {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
        {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
        {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
        {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
        {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
        {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
        {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
        {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
        {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
        {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
        {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
        {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
        {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
        {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
        {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
        {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
        {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
        {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
        {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
        {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
        {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    };
    for (const auto& c : cases) {
        auto context = MakeContext(FromHex(c.key));
        const auto plain = FromHex(c.plain);
        uint8_t block[8];
        BlowfishEncipher(*context, plain.data(), block);
        EXPECT_EQ(ToHex(block, 8), c.cipher) << "key " << c.key;
        BlowfishDecipher(*context, block, block);  // in place
        EXPECT_EQ(ToHex(block, 8), c.plain) << "key " << c.key;
    }
}

// Keys of 1 to 24 bytes (prefixes of one long key): the schedule reads the key
// bytes cyclically, so a short key repeats across the P-array.
TEST(Blowfish, PublishedVariableKeyLengthVectors) {
    const auto fullKey = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const auto plain = FromHex("FEDCBA9876543210");
    const char* expected[] = {
        "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
        "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
        "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
        "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
        "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
        "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
    };
    for (size_t length = 1; length <= fullKey.size(); ++length) {
        auto context = MakeContext({fullKey.begin(), fullKey.begin() + length});
        uint8_t block[8];
        BlowfishEncipher(*context, plain.data(), block);
        EXPECT_EQ(ToHex(block, 8), expected[length - 1]) << length << "-byte key";
    }
}

// The published chained vector: a 16-byte key, an initial chain value, and 32
// bytes ("7654321 Now is the time for " with its terminator, zero-padded).
TEST(Blowfish, PublishedChainedVectorWithInitialChain) {
    const auto key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
    const auto iv = FromHex("FEDCBA9876543210");
    auto context = MakeContext(key, iv.data());
    uint8_t data[32] = {};
    std::memcpy(data, "7654321 Now is the time for ", 28);
    uint8_t original[32];
    std::memcpy(original, data, sizeof data);

    uint8_t out[32];
    for (int at = 0; at < 32; at += 8) BlowfishEncryptBlock(*context, data + at, out + at);
    EXPECT_EQ(ToHex(out, 32), "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
    EXPECT_EQ(ToHex(context->Chain, 8), ToHex(out + 24, 8));

    BlowfishResetChain(*context);
    EXPECT_EQ(ToHex(context->Chain, 8), "FEDCBA9876543210");
    for (int at = 0; at < 32; at += 8) BlowfishDecryptBlock(*context, out + at, out + at);
    EXPECT_EQ(ToHex(out, 32), ToHex(original, 32));
}

TEST(Blowfish, DecryptInPlaceRestoresPlaintextAndLeavesChainAtCiphertext) {
    auto context = MakeContext(FromHex("0123456789ABCDEF"));
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string plain = ToHex(block, 8);

    BlowfishEncryptBlock(*context, block, block);
    const std::string cipher = ToHex(block, 8);
    EXPECT_NE(cipher, plain);
    BlowfishResetChain(*context);

    BlowfishDecryptBlock(*context, block, block);
    EXPECT_EQ(ToHex(block, 8), plain);
    EXPECT_EQ(ToHex(context->Chain, 8), cipher);
}

// The engine's pattern: key from the MD5 digest of a password, zero chain,
// each buffer an independent chained message with a plain tail.
TEST(Blowfish, EngineBufferPatternWithPasswordKey) {
    TMD5Digest key;
    MD5DigestOfText("secret password", key);
    auto context = std::make_unique<TBlowfishContext>();
    ASSERT_TRUE(BlowfishInitialize(*context, key.data(), key.size(), nullptr));
    EXPECT_EQ(ToHex(context->InitialChain, 8), "0000000000000000");

    std::vector<uint8_t> plain(45);  // five blocks and a 5-byte tail
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 3);
    // Two identical blocks in a row must not encrypt alike under chaining.
    std::memcpy(plain.data() + 8, plain.data(), 8);

    std::vector<uint8_t> first = plain;
    EncryptBuffer(*context, first.data(), first.size());
    EXPECT_NE(std::memcmp(first.data(), plain.data(), 40), 0);
    EXPECT_NE(std::memcmp(first.data(), first.data() + 8, 8), 0);
    EXPECT_EQ(std::memcmp(first.data() + 40, plain.data() + 40, 5), 0) << "tail must stay plain";

    // With a zero starting value the first block is the bare cipher of the plaintext.
    uint8_t bare[8];
    BlowfishEncipher(*context, plain.data(), bare);
    EXPECT_EQ(std::memcmp(first.data(), bare, 8), 0);

    // After the reset the same buffer encrypts the same way.
    std::vector<uint8_t> second = plain;
    EncryptBuffer(*context, second.data(), second.size());
    EXPECT_EQ(first, second);

    // Without the reset the chain carries over and the output differs.
    std::vector<uint8_t> a = plain, b = plain;
    for (size_t at = 0; at < 16; at += 8) BlowfishEncryptBlock(*context, a.data() + at, a.data() + at);
    for (size_t at = 0; at < 16; at += 8) BlowfishEncryptBlock(*context, b.data() + at, b.data() + at);
    EXPECT_NE(std::memcmp(a.data(), b.data(), 16), 0);
    BlowfishResetChain(*context);

    // A second context from the same password decrypts it.
    auto reader = std::make_unique<TBlowfishContext>();
    ASSERT_TRUE(BlowfishInitialize(*reader, key.data(), key.size(), nullptr));
    DecryptBuffer(*reader, first.data(), first.size());
    EXPECT_EQ(first, plain);

    // A buffer shorter than a block is left alone entirely.
    uint8_t shortBuffer[7] = {9, 8, 7, 6, 5, 4, 3};
    EncryptBuffer(*context, shortBuffer, sizeof shortBuffer);
    EXPECT_EQ(ToHex(shortBuffer, 7), "09080706050403");
}

TEST(Blowfish, EmptyKeyIsRefusedAndContextUntouched) {
    auto context = std::make_unique<TBlowfishContext>();
    std::memset(context.get(), 0x5A, sizeof *context);
    const uint8_t keyByte = 1;
    EXPECT_FALSE(BlowfishInitialize(*context, &keyByte, 0, nullptr));
    EXPECT_FALSE(BlowfishInitialize(*context, nullptr, 16, nullptr));
    const auto* raw = reinterpret_cast<const uint8_t*>(context.get());
    for (size_t i = 0; i < sizeof *context; ++i) ASSERT_EQ(raw[i], 0x5A) << i;
}

TEST(XorBytes, XorsEachByteAndWorksInPlace) {
    uint8_t source[5] = {0x00, 0xFF, 0x0F, 0xA5, 0x12};
    const uint8_t key[5] = {0xFF, 0xFF, 0xF0, 0x5A, 0x00};
    uint8_t out[6] = {0, 0, 0, 0, 0, 0xEE};
    XorBytes(source, key, out, 5);
    EXPECT_EQ(ToHex(out, 6), "FF00FFFF12EE");  // nothing past n is written
    XorBytes(source, key, source, 5);
    EXPECT_EQ(ToHex(source, 5), "FF00FFFF12");
    XorBytes(source, key, source, 0);
    EXPECT_EQ(ToHex(source, 5), "FF00FFFF12");
}
