/*
 * Tests the MD5 routines against known digests and against each other. The one-call forms are
 * checked with published and separately computed values, and those same values then judge the
 * stepwise form, in which `MD5Init` must come first, `MD5Update` may be called any number of times
 * and `MD5Final` ends the run. The digests of several messages at once are compared with those of
 * the one-call form. Digests are turned into hex text so that a failure prints readable values.
 */
#include "gen4/support/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace varnok4;

namespace {

// Writes the high half of each byte first, in lower case, to match the expected strings: 0x0C
// becomes "0c".
std::string Hex(const TMD5Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

struct DigestCase {
    // A `std::string` carries its length, so a text may contain zero bytes, as `AllBytes` does.
    std::string text;
    const char* expected;
};

// The RFC 1321 test suite.
const DigestCase kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// "abc...zabc..." of the given length.
std::string Alphabet(size_t length) {
    // The letters repeat after 26: a length of 28 ends in "zab".
    std::string text;
    for (size_t i = 0; i < length; ++i) text += char('a' + i % 26);
    return text;
}

// Every byte value four times, so bytes above 127 take part.
std::string AllBytes() {
    // 4 x 256 = 1024 bytes, exactly 16 blocks, so the padding takes a block of its own.
    std::string text;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) text += char(b);
    return text;
}

}  // namespace

TEST(MD5, RfcSuiteThroughDigestOfText) {
    for (const auto& c : kRfcSuite) {
        TMD5Digest digest;
        MD5DigestOfText(c.text, digest);
        EXPECT_EQ(Hex(digest), c.expected) << '"' << c.text << '"';
    }
}

// Padding boundaries (56 bytes leave no room for the length, 64 fill a block),
// and high byte values; references computed independently with md5sum.
TEST(MD5, PaddingBoundariesAndHighBytes) {
    // Padding adds at least one marker byte and eight length bytes. 55 + 1 + 8 = 64 still fits one
    // block, while 56 needs a second.
    const DigestCase cases[] = {
        {Alphabet(55), "0d7ae056b2f015cd7dc67494efd658f1"},
        {Alphabet(56), "31fcfb5165169eb55898e7e4cf34d19a"},
        {Alphabet(63), "1b30c0670c15e7da3c2ba7bce77ebe99"},
        {Alphabet(64), "a2eaf6295c32adc403865fd96a2f182b"},
        {Alphabet(65), "eba2cce0ca8df47e62414a736b3105a2"},
        {AllBytes(), "b2ea9f7fcea831a4a63b213f41a8855b"},
    };
    for (const auto& c : cases) {
        TMD5Digest digest;
        MD5DigestOfBuffer(c.text.data(), c.text.size(), digest);
        EXPECT_EQ(Hex(digest), c.expected) << c.text.size() << " bytes";
    }
}

// The same bytes split into three updates at every pair of points, and fed one
// byte at a time, give the one-call digest.
TEST(MD5, AnySplitOverUpdatesGivesTheSameDigest) {
    std::vector<DigestCase> cases(std::begin(kRfcSuite), std::end(kRfcSuite));
    cases.push_back({AllBytes(), "b2ea9f7fcea831a4a63b213f41a8855b"});
    for (const auto& c : cases) {
        const std::string& t = c.text;
        // The number of splits grows with the square of the limit. 140 gives about 10,000 pairs
        // for the longest text and still puts splits on both sides of the block ends at 64 and
        // 128.
        const size_t splitLimit = std::min<size_t>(t.size(), 140);
        for (size_t i = 0; i <= splitLimit; ++i) {
            // Starting at `i` includes an empty middle piece; `i` = 0 and `j` = size give an empty
            // first and last one.
            for (size_t j = i; j <= splitLimit; ++j) {
                TMD5Context context;
                // Each run needs its own start, since `MD5Final` leaves the context zeroed.
                MD5Init(context);
                MD5Update(context, t.data(), i);
                MD5Update(context, t.data() + i, j - i);
                MD5Update(context, t.data() + j, t.size() - j);
                TMD5Digest digest;
                // `MD5Final` takes the digest first, unlike the other two, which start with the
                // context.
                MD5Final(digest, context);
                ASSERT_EQ(Hex(digest), c.expected) << t.size() << " bytes split at " << i << "," << j;
            }
        }
        TMD5Context context;
        MD5Init(context);
        // No call brings a full block, so the context has to gather 64 bytes over as many calls.
        for (char ch : t) MD5Update(context, &ch, 1);
        TMD5Digest digest;
        MD5Final(digest, context);
        EXPECT_EQ(Hex(digest), c.expected) << t.size() << " bytes one at a time";
    }
}

TEST(MD5, BitCountCarriesIntoHighWordAndFinalZeroesContext) {
    TMD5Context context;
    MD5Init(context);
    // `Count` holds bits, low word first. One more byte adds 8: 0xFFFFFFF8 + 8 wraps to 0 and
    // carries 1 into the high word.
    context.Count[0] = 0xFFFFFFF8;  // one byte short of 2^32 bits
    uint8_t byte = 'x';
    MD5Update(context, &byte, 1);
    EXPECT_EQ(context.Count[0], 0u);
    EXPECT_EQ(context.Count[1], 1u);

    TMD5Digest digest;
    MD5Final(digest, context);
    // Looks at the raw bytes, so buffered message bytes left behind in the context would show as
    // well.
    const auto* raw = reinterpret_cast<const uint8_t*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(MD5, SameDigestComparesAllSixteenBytes) {
    TMD5Digest a, b;
    MD5DigestOfText("abc", a);
    MD5DigestOfText("abc", b);
    EXPECT_TRUE(SameDigest(a, b));
    // One flipped bit in the first, a middle and the last byte; a comparison that stopped early
    // would miss the last.
    for (size_t i : {size_t(0), size_t(7), size_t(15)}) {
        TMD5Digest c = a;
        c[i] ^= 1;
        EXPECT_FALSE(SameDigest(a, c)) << i;
    }
}

// Messages digested side by side give each the digest it gets alone: every
// length around the one- and two-block paddings and past several blocks, with
// one to four messages of different bytes.
TEST(MD5, SideBySideDigestsEqualSingleOnes) {
    // Lengths up to 200 cross the points where the padding needs another block, at 56, 120 and
    // 184.
    for (size_t length = 0; length <= 200; ++length) {
        std::vector<std::string> messages;
        for (int m = 0; m < MD5Lanes; ++m) {
            std::string text(length, '\0');
            // `m` shifts each byte by 17, so the messages differ at every position and a mix-up of
            // two shows. For a length of 1 the bytes are 1, 18, 35 and so on.
            for (size_t i = 0; i < length; ++i) text[i] = char((i * 131 + size_t(m) * 17 + length) & 0xFF);
            messages.push_back(text);
        }
        for (int count = 1; count <= MD5Lanes; ++count) {
            std::vector<const uint8_t*> pointers;
            // The pointers borrow from `messages`, which must not change while they are in use.
            for (const std::string& text : messages) pointers.push_back(reinterpret_cast<const uint8_t*>(text.data()));
            std::vector<TMD5Digest> together(static_cast<size_t>(MD5Lanes));
            MD5DigestsOfBuffers(pointers.data(), count, length, together.data());
            // Checks the first `count` digests; the entries behind them belong to no message of
            // this call.
            for (int m = 0; m < count; ++m) {
                TMD5Digest alone;
                MD5DigestOfBuffer(messages[size_t(m)].data(), length, alone);
                ASSERT_EQ(Hex(together[size_t(m)]), Hex(alone)) << length << " bytes, message " << m << " of " << count;
            }
        }
    }
}
