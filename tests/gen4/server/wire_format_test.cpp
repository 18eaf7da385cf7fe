// The wire format: the bytes of finished messages, compression, the enciphered
// region, digests, frame limits, fields and the version gates of both sides.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/server/wire_messages.h"
#include "gen4/support/blowfish.h"

namespace varnok4 {
namespace {

using varnok4_test::ExpectEngineError;
using varnok4_test::InstalledEngine;

// Lower-case hex without separators, the form in which the expected bytes are spelled below.
// Comparing text makes a failed check print both byte strings. The buffer of 3 holds two digits
// and the terminator.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// A view, not a copy: the text has to outlive the span. A literal passed in a call is fine, since
// its temporary string lives until the full expression ends.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// GoogleTest builds a new fixture for each test, so an engine changed in one test does not reach
// the next. The helpers give the two ends of an exchange: a digest and cipher to compare with, and
// a receiver that decodes frames.
class WireFormat : public ::testing::Test {
protected:
    // Computed here from the signature text instead of being asked from the engine, so that the
    // check of a message's first 16 bytes does not compare the engine with itself.
    TMD5Digest Digest() const {
        TMD5Digest digest;
        MD5DigestOfText("VARNOK_SIG", digest);
        return digest;
    }
    // The cipher key is the MD5 digest of the password, not the password itself. The encryption
    // test derives the same key by hand for its reference, so the default password here and the
    // one there have to stay equal.
    TCipherContext Cipher(const std::string& password = "mirtopaxund") {
        TMD5Digest key;
        MD5DigestOfText(password, key);
        return Installed.Engine.CryptoInit(key);
    }
    // A frame as a receiver gets it, decoded.
    std::unique_ptr<TMessageReader> Receive(std::span<const uint8_t> frame, TCipherContext* cipher = nullptr,
                                            uint32_t ceiling = MaxFrameAfterLogin) {
        // SetFrame takes the bytes and checks the digest; Decode then deciphers and inflates, and
        // must come second. The same ceiling limits the frame and its inflated payload. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value, so after a
        // failure the caller still gets a reader.
        auto reader = std::make_unique<TMessageReader>(Installed.Engine);
        EXPECT_TRUE(reader->SetFrame(frame, ceiling, Installed.Engine.EngineSignatureDigest()));
        EXPECT_TRUE(reader->Decode(cipher, ceiling));
        return reader;
    }

    InstalledEngine Installed;
};

// Each message of the protocol, finished plain: its bytes after the 16-byte digest.
TEST_F(WireFormat, CapturedMessagesHaveTheirBytesAtTheirOffsets) {
    // Procedure, table and event names stay unset here, so the expected error bodies show that an
    // empty text is still sent, as a zero length with nothing after it.
    TErrorInfo error{.UserName = "u", .DatabaseName = "db", .MessageText = "m", .Line = 3, .Column = 4};
    // Each expected string is split as the frame is: total length (4 bytes), compression byte,
    // code (2), payload length (4), then the fields and the zero padding. Numbers are
    // little-endian and every field has a 4-byte length before it. The session parameters take 32
    // payload bytes: 27 + 32 = 59, padded to 64, hence 40000000 at the front and five zero bytes
    // at the end.
    const struct {
        const char* name;
        uint16_t code;
        // The version handed to Finish as the peer's. It does not change these frames, since level
        // 0 leaves the compression byte at 00; the version that gates the fields is passed to the
        // field writers separately.
        int64_t peer;
        std::function<void(TMessageWriter&)> fields;
        const char* bytes;  // after the digest
    } cases[] = {
        {"ping: 27 header bytes and 5 of padding", REQUEST_PING, WireVersion, [](TMessageWriter&) {},
         "20000000" "00" "0100" "00000000" "0000000000"},
        {"session parameters", REQUEST_SESSIONPARAMS, WireVersion,
         [](TMessageWriter& w) { WriteSessionParams(w, {true, false, 15, 100, 1, 20}); },
         "40000000" "00" "2800" "20000000"
         "0100000001" "0100000000" "010000000f" "020000006400" "0100000001" "020000001400" "0000000000"},
        {"connect parameters", REQUEST_CONNECTPARAMS, 0,
         [](TMessageWriter& w) { WriteConnectRequest(w, {42600, true, "HOST1234", 7}); },
         "40000000" "00" "0000" "25000000"
         "0800000068a6000000000000" "0100000001" "08000000484f535431323334" "0400000007000000"},
        {"reconnect", REQUEST_RECONNECT, WireVersion,
         [](TMessageWriter& w) { WriteReconnectRequest(w, {42600, 0x01020304, false, "H9", 7}); },
         "48000000" "00" "0a00" "27000000"
         "0800000068a6000000000000" "0400000004030201" "0100000000" "020000004839" "0400000007000000"
         "000000000000"},
        {"connect reply to a 4.26 client carries the build", 0, 42600,
         [](TMessageWriter& w) { WriteConnectReply(w, {0x12345678, 42600, 3}, 42600); },
         "48000000" "00" "0000" "2c000000"
         "0400000078563412" "0800000068a6000000000000" "0400000003000000"
         "0c000000" "5641524e4f4b434c49454e54" "00"},
        {"connect reply to a 4.22 client has no build", 0, 42200,
         [](TMessageWriter& w) { WriteConnectReply(w, {0x12345678, 42600, 3}, 42200); },
         "40000000" "00" "0000" "24000000"
         "0400000078563412" "0800000068a6000000000000" "0c000000" "5641524e4f4b434c49454e54" "00"},
        {"error body to a 4.08 client: eight fields", VARNOK_KEYVIOL, 40800,
         [&](TMessageWriter& w) { WriteErrorBody(w, error, 40800); },
         "40000000" "00" "0126" "24000000"
         "0100000075" "020000006462" "00000000" "00000000" "00000000" "010000006d" "00000000" "00000000" "00"},
        {"error body to a 4.09 client: ten fields", VARNOK_KEYVIOL, 40900,
         [&](TMessageWriter& w) { WriteErrorBody(w, error, 40900); },
         "50000000" "00" "0126" "34000000"
         "0100000075" "020000006462" "00000000" "00000000" "00000000" "010000006d" "00000000" "00000000"
         "0400000003000000" "0400000004000000" "00"},
        {"invalid request: empty body", VARNOK_REMOTEINVREQUEST, 42600,
         [](TMessageWriter& w) { WriteErrorBody(w, {}, 42600); },
         "50000000" "00" "2c2c" "30000000"
         "00000000" "00000000" "00000000" "00000000" "00000000" "00000000" "00000000" "00000000"
         "0400000000000000" "0400000000000000" "0000000000"},
        {"stepped progress callback", VARNOK_REMOTECALLBACK, WireVersion,
         [](TMessageWriter& w) { WriteCallbackMessage(w, {.Kind = cbSteppedProgress, .Percent = 50, .Text = "Copying"}, 42600); },
         "38000000" "00" "142c" "17000000"
         "020000000400" "07000000436f7079696e67" "020000003200" "000000000000"},
        {"data-loss answer", REQUEST_CALLBACKRESPONSE, WireVersion,
         [](TMessageWriter& w) { WriteCallbackAnswer(w, cbDataLost, {.Continue = true}); },
         "28000000" "00" "0c03" "0a000000" "0100000001" "0100000000" "000000"},
        {"progress notification has no answer", REQUEST_CALLBACKRESPONSE, WireVersion,
         [](TMessageWriter& w) { WriteCallbackAnswer(w, cbProgress, {.Abort = true}); },
         "20000000" "00" "0c03" "00000000" "0000000000"},
    };
    for (const auto& c : cases) {
        // A new writer for each row keeps code, buffer and fields of one message out of the next.
        // The order is fixed: the code, Begin, the fields, and Finish last, as the lengths and the
        // padding depend on all that was written.
        TMessageWriter writer(Installed.Engine);
        writer.SetCode(c.code);
        writer.Begin();
        c.fields(writer);
        writer.Finish({.RequestedLevel = 0, .PeerVersion = c.peer});
        const auto message = writer.Message();
        // Stops the test here, because taking the first 16 bytes of a shorter span is undefined
        // behaviour.
        ASSERT_GE(message.size(), 16u) << c.name;
        EXPECT_EQ(Hex(message.first(16)), Hex(Digest())) << c.name;
        EXPECT_EQ(Hex(message.subspan(16)), c.bytes) << c.name;
        // The total is padded to whole 8-byte blocks even for a plain message: the connect reply
        // with a build has 27 + 44 = 71 bytes and is sent as 72.
        EXPECT_EQ(message.size() % 8, 0u) << c.name;
    }
}

TEST_F(WireFormat, LoginBlockIsCountedStringsZeroFilledAndAlwaysEnciphered) {
    // A count and five letters, then a count of 0 for the empty password, make 7 bytes; one zero
    // fills the block to 8. The next pair takes 3 + 5 = 8 bytes and needs no filling.
    EXPECT_EQ(Hex(MakeLoginBlock("Admin", "")), "0541646d696e0000");
    EXPECT_EQ(Hex(MakeLoginBlock("ab", "xyz1")), "0261620478797a31");
    // One count byte cannot express 300, so both strings have to be cut, and the result is the
    // longest block there can be.
    EXPECT_EQ(MakeLoginBlock(std::string(300, 'u'), std::string(300, 'p')).size(), MaxLoginBlockLength);

    TCipherContext cipher = Cipher();
    TMessageWriter writer(Installed.Engine);
    writer.SetCode(REQUEST_LOGIN);
    writer.Begin();
    WriteLoginRequest(writer, Installed.Engine, cipher, "Admin", "");
    writer.Finish({});  // a plain connection: the block is enciphered all the same
    const auto message = writer.Message();
    // Bytes 16 to 34: the header after the digest and the first field, which announces the block's
    // length as 8. The payload is two prefixed fields, (4 + 4) + (4 + 8) = 20 bytes, and 27 + 20 =
    // 47 is padded to 48.
    EXPECT_EQ(Hex(message.subspan(16, 27 - 16 + 8)), "30000000" "00" "1400" "14000000" "0400000008000000");
    std::vector<uint8_t> expected = MakeLoginBlock("Admin", "");
    // The same context has already enciphered the block inside the writer. The equality below
    // therefore also needs each call to start afresh, with no state carried over from the one
    // before.
    Installed.Engine.EncryptBuffer(cipher, expected);
    EXPECT_EQ(Hex(message.subspan(35, 4)), "08000000");
    EXPECT_EQ(Hex(message.subspan(39, 8)), Hex(expected));
    // Without this check a cipher that changed nothing would pass, since both sides of the
    // comparison above would be the same plain block.
    EXPECT_NE(Hex(message.subspan(39, 8)), "0541646d696e0000");

    // The frame is decoded without a cipher, because the connection is plain. Only
    // ReadLoginRequest deciphers, and only the block.
    auto reader = Receive(message);
    TLoginCredentials credentials;
    ASSERT_TRUE(ReadLoginRequest(*reader, Installed.Engine, cipher, credentials));
    EXPECT_EQ(credentials.UserName, "Admin");
    EXPECT_EQ(credentials.Password, "");
}

TEST_F(WireFormat, MalformedLoginBlocksAreInvalidLogins) {
    TCipherContext cipher = Cipher();
    // The block is taken by value, so the caller's bytes stay as they are and the enciphered copy
    // is returned. The 7-byte row below skips this step, as it does not fill a cipher block.
    auto enciphered = [&](std::vector<uint8_t> block) {
        Installed.Engine.EncryptBuffer(cipher, block);
        return block;
    };
    // A block is valid only if its announced length equals its real one, the length is a positive
    // multiple of 8 and both counts stay inside it. In the last two rows the password starts at
    // byte 4 of 8, so a count of 4 just fits and a count of 6 does not.
    const struct {
        const char* name;
        // Written as a field of its own ahead of the block, so a row can make it disagree with the
        // block's real length.
        uint32_t announced;
        std::vector<uint8_t> block;
        bool valid;
    } cases[] = {
        {"sound", 16, enciphered(MakeLoginBlock("Admin", "secret")), true},
        {"announced length differs", 8, enciphered(MakeLoginBlock("Admin", "secret")), false},
        {"not a multiple of 8", 7, std::vector<uint8_t>(7, 1), false},
        {"empty", 0, {}, false},
        {"user name past the block", 8, enciphered({9, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}), false},
        {"password past the block", 8, enciphered({2, 'a', 'b', 6, 'p', 'q', 'r', 's'}), false},
        {"password to the last byte", 8, enciphered({2, 'a', 'b', 4, 'p', 'q', 'r', 's'}), true},
    };
    for (const auto& c : cases) {
        TMessageWriter writer(Installed.Engine);
        writer.Begin();
        writer.WriteU32(c.announced);
        writer.WriteField(c.block);
        writer.Finish({});
        auto reader = Receive(writer.Message());
        TLoginCredentials credentials;
        // A malformed block is answered with false, not with an exception, unlike the oversized
        // block after the loop.
        EXPECT_EQ(ReadLoginRequest(*reader, Installed.Engine, cipher, credentials), c.valid) << c.name;
    }
    // A block longer than any login is not even read.
    TMessageWriter writer(Installed.Engine);
    writer.Begin();
    // 520 is a multiple of 8 and equals the block's real length, so nothing but the size can make
    // this request fail.
    writer.WriteU32(520);
    writer.WriteField(std::vector<uint8_t>(520));
    writer.Finish({});
    auto reader = Receive(writer.Message());
    TLoginCredentials credentials;
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { ReadLoginRequest(*reader, Installed.Engine, cipher, credentials); });
}

TEST_F(WireFormat, CompressionByteFollowsTheSmallPayloadRule) {
    // For a peer of 41100 and a requested level of 6, up to 16 payload bytes give 60, 17 to 1024
    // give 61, and more give a plain 6. Peers of 41000 or 0 get a plain 6 even for 10 bytes. A
    // request for level 1 stays 1 at 500 bytes, and level 0 stays 0.
    const struct {
        uint8_t requested;
        int64_t peer;
        size_t payload;  // bytes of payload before compression
        uint8_t byte;
    } cases[] = {
        {6, 42600, 10, 60},  {6, 42600, 16, 60},  {6, 42600, 17, 61},   {6, 42600, 500, 61},
        {6, 42600, 1024, 61}, {6, 42600, 1025, 6}, {6, 42600, 5000, 6}, {1, 42600, 500, 1},
        {6, 41100, 10, 60},  {6, 41000, 10, 6},   {6, 0, 10, 6},        {0, 42600, 5000, 0},
        {0, 0, 10, 0},
    };
    for (const auto& c : cases) {
        // The payload counts the field's 4-byte length prefix, so the content is 4 bytes shorter:
        // a row of 17 writes 13 bytes.
        std::vector<uint8_t> payload(c.payload - 4);
        // A repeating pattern, so that the larger payloads have something to compress and a
        // misplaced byte still shows.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i % 7);
        TMessageWriter writer(Installed.Engine);
        writer.Begin();
        writer.WriteField(payload);
        writer.Finish({.RequestedLevel = c.requested, .PeerVersion = c.peer});
        const auto message = writer.Message();
        const std::string label = std::to_string(c.requested) + "/" + std::to_string(c.peer) + "/" +
                                  std::to_string(c.payload);
        EXPECT_EQ(message[CompressionOffset], c.byte) << label;
        const uint8_t used = UsedCompressionLevel(c.byte);
        // On the wire the header holds the length as sent, after compression; the receiver's
        // header further down holds the length after inflating.
        const uint32_t sent = GetUInt32LE(message.data() + PayloadLengthOffset);
        if (used == 0) {
            EXPECT_EQ(sent, c.payload) << label;
        } else {
            // Rebuilds the payload as it was before compression, prefix included, and compresses
            // it at the level the byte stands for. For 61 that is level 1, not the 6 that was
            // asked for.
            std::vector<uint8_t> plain(c.payload);
            PutUInt32LE(plain.data(), uint32_t(payload.size()));
            std::copy(payload.begin(), payload.end(), plain.begin() + 4);
            const THeapBlock reference = CompressBuffer(plain, used);
            EXPECT_EQ(Hex(message.subspan(27, sent)), Hex(reference.Bytes())) << label;
        }
        // Rounds up to the next multiple of 8: with 10 bytes sent, 27 + 10 = 37 becomes 40.
        EXPECT_EQ(message.size(), (27 + sent + 7) / 8 * 8) << label;

        auto reader = Receive(message);
        // Decode replaces the sent length with the inflated one, which bounds the field reads that
        // follow.
        EXPECT_EQ(reader->Header().PayloadLength, c.payload) << label;
        EXPECT_EQ(reader->RequestedLevel(), c.requested) << label;
        std::vector<uint8_t> back(payload.size());
        ASSERT_EQ(reader->ReadField(back), payload.size()) << label;
        EXPECT_EQ(back, payload) << label;
    }
    // In a two-digit byte the tens carry the level asked for and the units the level used, so the
    // receiver learns both: 61 means 6 asked, 1 used. A single digit stands for both.
    EXPECT_EQ(UsedCompressionLevel(61), 1);
    EXPECT_EQ(RequestedCompressionLevel(61), 6);
    EXPECT_EQ(UsedCompressionLevel(7), 7);
    EXPECT_EQ(RequestedCompressionLevel(7), 7);
}

TEST_F(WireFormat, EncryptionCoversByte20ToTheLastWholeBlock) {
    TCipherContext cipher = Cipher();
    // Blowfish keyed with the digest of the password, for reference.
    TMD5Digest key;
    // Has to be the password that Cipher() takes by default, or the reference would use another
    // key.
    MD5DigestOfText("mirtopaxund", key);
    auto reference = std::make_unique<TBlowfishContext>();
    ASSERT_TRUE(BlowfishInitialize(*reference, key.data(), key.size(), nullptr));

    // Three lengths of the enciphered region. No field gives a 32-byte message and 8 enciphered
    // bytes; one field of 4 + 7 bytes gives 40 and 16; three give 64 and 40.
    for (int fields : {0, 1, 3}) {
        TMessageWriter plain(Installed.Engine), secret(Installed.Engine);
        // Both writers get identical content, so any difference between the two messages comes
        // from the cipher passed to Finish.
        for (TMessageWriter* writer : {&plain, &secret}) {
            writer->SetCode(REQUEST_GETTABLENAMES);
            writer->Begin();
            for (int f = 0; f < fields; ++f) writer->WriteText("field " + std::to_string(f));
        }
        plain.Finish({});
        secret.Finish({.Cipher = &cipher});
        const auto p = plain.Message();
        const auto s = secret.Message();
        ASSERT_EQ(p.size(), s.size());
        EXPECT_EQ(Hex(s.first(20)), Hex(p.first(20))) << "digest and length stay plain";
        // The region starts at 20, after the digest and the total length, which a receiver needs
        // before it can decipher. As messages are multiples of 8, leaving out 20 bytes in front
        // and 4 behind always leaves whole blocks.
        std::vector<uint8_t> region(p.begin() + 20, p.end() - 4);
        BlowfishResetChain(*reference);  // every message starts a new chain
        for (size_t at = 0; at < region.size(); at += 8)
            BlowfishEncryptBlock(*reference, region.data() + at, region.data() + at);
        EXPECT_EQ(Hex(s.subspan(20, s.size() - 24)), Hex(region)) << fields;
        EXPECT_EQ(Hex(s.last(4)), Hex(p.last(4))) << "the last 4 bytes stay plain";

        // The same context enciphers and deciphers, and serves all rounds of the loop. That works
        // only while each message starts its own chain.
        auto reader = Receive(s, &cipher);
        EXPECT_EQ(reader->Code(), REQUEST_GETTABLENAMES);
        for (int f = 0; f < fields; ++f) EXPECT_EQ(reader->ReadText(), "field " + std::to_string(f));
    }
    // The handshake is never enciphered.
    EXPECT_EQ(MessageCipher(true, true, cipher), nullptr);
    // A connection that is not encrypted gets no cipher either; both conditions have to be right
    // before the context is handed out.
    EXPECT_EQ(MessageCipher(false, false, cipher), nullptr);
    EXPECT_EQ(MessageCipher(false, true, cipher), &cipher);
}

TEST_F(WireFormat, DigestsOfTheOwnOrTheDefaultSignatureAreAccepted) {
    // A second engine beside the installed one, so the two signatures exist at the same time and
    // each can play sender or receiver.
    TDataEngine changed;
    changed.SetEngineSignature("OTHER_SIG");
    auto frame = [](TDataEngine& sender) {
        TMessageWriter writer(sender);
        writer.SetCode(REQUEST_PING);
        writer.Begin();
        writer.Finish({});
        // Copies the bytes out, because the writer that owns them ends with the lambda.
        return std::vector<uint8_t>(writer.Message().begin(), writer.Message().end());
    };
    TMessageReader reader(Installed.Engine);
    const TMD5Digest& standard = Installed.Engine.EngineSignatureDigest();
    const TMD5Digest& own = changed.EngineSignatureDigest();
    EXPECT_TRUE(reader.SetFrame(frame(Installed.Engine), MaxFrameBeforeLogin, own))
        << "the default digest passes a peer whose signature changed";
    // A receiver accepts two digests, its own and the default. This is what allows a changed
    // server to be reached by clients of either signature.
    EXPECT_TRUE(reader.SetFrame(frame(changed), MaxFrameBeforeLogin, own));
    EXPECT_FALSE(reader.SetFrame(frame(changed), MaxFrameBeforeLogin, standard))
        << "a changed signature fails a peer that keeps the default";
}

TEST_F(WireFormat, FramesOutsideTheirLimitsAreRefused) {
    // Both ends of the range are included: 27 bytes, the bare header, and the ceiling itself,
    // 65536 before login and 256 MiB after it. A length need not be a multiple of 8 to be
    // accepted, as 27 shows.
    const struct {
        uint32_t total;
        uint32_t ceiling;
        bool accepted;
    } lengths[] = {
        {0, MaxFrameBeforeLogin, false},       {26, MaxFrameBeforeLogin, false},
        {27, MaxFrameBeforeLogin, true},       {65536, MaxFrameBeforeLogin, true},
        {65537, MaxFrameBeforeLogin, false},   {65544, MaxFrameBeforeLogin, false},
        {65544, MaxFrameAfterLogin, true},     {256u << 20, MaxFrameAfterLogin, true},
        {(256u << 20) + 8, MaxFrameAfterLogin, false}, {0xffffffffu, MaxFrameAfterLogin, false},
    };
    for (const auto& c : lengths)
        EXPECT_EQ(AcceptedTotalLength(c.total, c.ceiling), c.accepted) << c.total << " within " << c.ceiling;

    // A PayloadLength that does not fit between offset 27 and TotalLength.
    TMessageWriter writer(Installed.Engine);
    // One u8 field makes a payload of 4 + 1 = 5 bytes and a total of exactly 32, with no padding.
    // A payload length of 5 thus ends at the last byte, and 6 is already too long.
    writer.Begin();
    writer.WriteU8(1);
    writer.Finish({});
    // Added to 27 in 32 bits, 0xffffffff would wrap round to 26 and seem to fit, so this value
    // catches a check that overflows.
    for (uint32_t payload : {0u, 5u, 6u, 9u, 1000u, 0xffffffffu}) {
        std::vector<uint8_t> frame(writer.Message().begin(), writer.Message().end());
        PutUInt32LE(frame.data() + PayloadLengthOffset, payload);
        TMessageReader reader(Installed.Engine);
        // SetFrame does not judge the payload length, which is still enciphered at that point on
        // an encrypted connection; Decode does, and answers false.
        ASSERT_TRUE(reader.SetFrame(frame, MaxFrameBeforeLogin, Digest()));
        EXPECT_EQ(reader.Decode(nullptr, MaxFrameBeforeLogin), payload <= 5) << payload;
    }
}

TEST_F(WireFormat, InflatingSharesTheFrameCeiling) {
    TMessageWriter writer(Installed.Engine);
    writer.Begin();
    // Zeros compress so well that a small frame holds 100004 bytes of payload, more than the 65536
    // allowed before login.
    writer.WriteField(std::vector<uint8_t>(100000, 0));
    writer.Finish({.RequestedLevel = 9});
    // Makes sure the frame itself is far below the limit, so that the refusal below can only come
    // from the inflated size.
    ASSERT_LT(writer.Message().size(), 2000u);
    TMessageReader small(Installed.Engine);
    ASSERT_TRUE(small.SetFrame(writer.Message(), MaxFrameBeforeLogin, Digest()));
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { small.Decode(nullptr, MaxFrameBeforeLogin); });
    // The same bytes inflate under the higher ceiling, which shows that the limit and not the data
    // stopped the first reader.
    auto reader = Receive(writer.Message(), nullptr, MaxFrameAfterLogin);
    EXPECT_EQ(reader->Header().PayloadLength, 100004u);

    // Damaged compressed data.
    std::vector<uint8_t> damaged(writer.Message().begin(), writer.Message().end());
    // Offset 27 is the first byte of the compressed data; the header before it stays intact, so
    // SetFrame still accepts the frame.
    damaged[27] ^= 0xff;
    TMessageReader broken(Installed.Engine);
    ASSERT_TRUE(broken.SetFrame(damaged, MaxFrameAfterLogin, Digest()));
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { broken.Decode(nullptr, MaxFrameAfterLogin); });
}

TEST_F(WireFormat, FieldsPastTheDataOrTheirDestinationRaise15002) {
    // Payload: a 3-byte field, a u32 field, a text.
    TMessageWriter writer(Installed.Engine);
    writer.Begin();
    // The fields take 7 + 8 + 7 = 22 payload bytes, so the frame is 49 bytes padded to 56, and 7
    // padding bytes follow the last field.
    writer.WriteField(Bytes("abc"));
    writer.WriteU32(7);
    writer.WriteText("xyz");
    writer.Finish({});
    // A field may be shorter than its destination but never longer. Three bytes read as a u32 give
    // 0x636261, with the missing high byte zero, while the same field does not fit a u8.
    const struct {
        const char* name;
        std::function<void(TMessageReader&)> reads;
        bool fails;
    } cases[] = {
        {"every field in its place",
         [](TMessageReader& r) {
             uint8_t three[3];
             EXPECT_EQ(r.ReadField(three), 3u);
             EXPECT_EQ(r.ReadU32(), 7u);
             EXPECT_EQ(r.ReadText(), "xyz");
             EXPECT_EQ(r.Remaining(), 0u);
         },
         false},
        {"destination one byte short",
         [](TMessageReader& r) {
             uint8_t two[2];
             r.ReadField(two);
         },
         true},
        {"a wider destination takes a shorter field",
         [](TMessageReader& r) { EXPECT_EQ(r.ReadU32(), 0x636261u); },
         false},
        {"u8 from a 3-byte field", [](TMessageReader& r) { r.ReadU8(); }, true},
        {"text longer than its capacity",
         [](TMessageReader& r) {
             // Reads the 3-byte field as text: a field has no type on the wire, only a length. The
             // third read then fails because "xyz" is longer than the capacity of 2.
             r.ReadText();
             r.ReadU32();
             r.ReadText(2);
         },
         true},
        {"past the last field (the padding is never read)",
         [](TMessageReader& r) {
             r.ReadText();
             r.ReadU32();
             r.ReadText();
             // Seven padding bytes still lie behind the third field, enough for a prefix and a
             // byte. The read has to be bounded by the payload length, not by the end of the
             // frame.
             r.ReadU8();
         },
         true},
    };
    for (const auto& c : cases) {
        // Reads move the reader's position, so each case needs a reader that starts at the first
        // field.
        auto reader = Receive(writer.Message());
        if (c.fails) {
            ExpectEngineError(VARNOK_UNCOMPRESS, [&] { c.reads(*reader); });
        } else {
            c.reads(*reader);
        }
    }

    // A length that runs past the data, and a length prefix cut short.
    for (uint32_t length : {4u, 5u, 0x7fffffffu, 0xffffffffu}) {
        TMessageWriter w(Installed.Engine);
        w.Begin();
        w.WriteField(Bytes("abc"));
        w.Finish({});
        std::vector<uint8_t> frame(w.Message().begin(), w.Message().end());
        // Overwrites the prefix of the only field, whose payload holds 3 bytes after it. A length
        // of 4 is one too many, and the two largest values catch sums or signed comparisons that
        // overflow.
        PutUInt32LE(frame.data() + 27, length);
        auto reader = Receive(frame);
        // With 16 bytes of room, lengths 4 and 5 would fit the destination, so for them only the
        // end of the data can be the reason to fail.
        std::vector<uint8_t> room(16);
        const uint32_t position = reader->Position();
        ExpectEngineError(VARNOK_UNCOMPRESS, [&] { reader->ReadField(room); });
        // The prefix is not consumed either: a failed read leaves the position where it was before
        // the length was looked at.
        EXPECT_EQ(reader->Position(), position) << "nothing was taken";
    }
    TMessageWriter w(Installed.Engine);
    w.Begin();
    w.WriteU8(1);
    w.Finish({});
    std::vector<uint8_t> frame(w.Message().begin(), w.Message().end());
    // Leaves 3 payload bytes, fewer than the 4 of a length prefix. Decode accepts this, as it only
    // checks that the payload fits the frame; the field read has to notice.
    PutUInt32LE(frame.data() + PayloadLengthOffset, 3);
    auto reader = Receive(frame);
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { reader->ReadU8(); });

    // A reader that has decoded no frame yet holds no data at all.
    TMessageReader empty(Installed.Engine);
    // Remaining and the reads must work before any frame was set, answering zero and raising the
    // usual error.
    EXPECT_EQ(empty.Remaining(), 0u);
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { empty.ReadU16(); });
}

TEST_F(WireFormat, VersionGatesHoldOnBothSides) {
    // Writes the fields, finishes the message and gives back a reader on it. The frame is local to
    // the lambda, so the reader must keep its own copy of the bytes.
    auto roundTrip = [&](const std::function<void(TMessageWriter&)>& fields) {
        TMessageWriter writer(Installed.Engine);
        writer.Begin();
        fields(writer);
        writer.Finish({});
        std::vector<uint8_t> frame(writer.Message().begin(), writer.Message().end());
        return Receive(frame);
    };
    // Connect reply: the build only from and to 4.23 on.
    for (int64_t version : {42200, 42300, 42600}) {
        auto reader = roundTrip([&](TMessageWriter& w) { WriteConnectReply(w, {9, version, 3}, version); });
        // The reader is given no version; it goes by the server version inside the reply to know
        // whether a build follows. Writer and reader therefore have to change at the same version.
        const TConnectReply reply = ReadConnectReply(*reader);
        EXPECT_EQ(reply.SessionID, 9u);
        EXPECT_EQ(reply.ServerVersion, version);
        EXPECT_EQ(reply.ServerBuild, version >= 42300 ? 3u : 0u) << version;
        // Nothing left over means that both sides agreed on the fields: a build written but not
        // expected would leave bytes behind or shift the text after it.
        EXPECT_EQ(reader->Remaining(), 0u) << version;
    }
    // Error body: Line and Column from and to 4.09 on.
    for (int64_t version : {40800, 40900}) {
        TErrorInfo sent{.UserName = "u", .TableName = "t", .ProcedureName = "p", .EventName = "e", .Line = 5, .Column = 6};
        auto reader = roundTrip([&](TMessageWriter& w) { WriteErrorBody(w, sent, version); });
        // Unlike the connect reply, an error body carries no version, so the caller has to pass
        // the one the writer used. At 40800 Line and Column keep their zero defaults.
        const TErrorInfo got = ReadErrorBody(*reader, version);
        EXPECT_EQ(got.UserName, "u");
        EXPECT_EQ(got.TableName, "t");
        EXPECT_EQ(got.ProcedureName, "p");
        EXPECT_EQ(got.EventName, "e");
        EXPECT_EQ(got.Line, version >= 40900 ? 5 : 0);
        EXPECT_EQ(got.Column, version >= 40900 ? 6 : 0);
        EXPECT_EQ(reader->Remaining(), 0u);
    }
    // The record-error callback: the retrying flag from and to 4.19 on.
    for (int64_t version : {41800, 41900}) {
        TCallbackMessage sent{.Kind = cbRecordError, .Record = {1, 2, 3}, .OtherRecord = {4, 5, 6}, .RecordNumber = 12,
                              .UpdateType = 1, .Retrying = true, .Error = {.MessageText = "Key violation", .Line = 1}};
        auto reader = roundTrip([&](TMessageWriter& w) { WriteCallbackMessage(w, sent, version); });
        // The last argument limits a record image to the cursor's record size; 3 is exactly the
        // size of the two images sent.
        const TCallbackMessage got = ReadCallbackMessage(*reader, version, 3);
        EXPECT_EQ(got.Kind, cbRecordError);
        EXPECT_EQ(got.Record, sent.Record);
        EXPECT_EQ(got.OtherRecord, sent.OtherRecord);
        EXPECT_EQ(got.RecordNumber, 12);
        EXPECT_EQ(got.UpdateType, 1);
        // An older peer is not told about retrying, so true is sent at 41800 and false is read.
        EXPECT_EQ(got.Retrying, version >= 41900);
        EXPECT_EQ(got.Error.MessageText, "Key violation");
        EXPECT_EQ(reader->Remaining(), 0u);
    }
    // Texts longer than a counted string are cut on the way out.
    auto reader = roundTrip([](TMessageWriter& w) { w.WriteText(std::string(300, 'x')); });
    EXPECT_EQ(reader->ReadText(), std::string(255, 'x'));
    // The computer name is cut to its first 15 characters before the number is appended, so a long
    // name cannot push the number out.
    EXPECT_EQ(ConnectClientName("AVERYLONGCOMPUTERNAME", 4242), "AVERYLONGCOMPUT4242");
}

TEST_F(WireFormat, CallbackMessagesAndAnswersReadBackAsWritten) {
    // Each message sets only fields that its kind carries, so the comparison below also shows that
    // the reader leaves the others at their defaults. cbRecordError has its round trip in the
    // version test above.
    const TCallbackMessage messages[] = {
        {.Kind = cbPassword},
        {.Kind = cbFilterRecord, .Record = {9, 8, 7, 6}, .RecordNumber = 44},
        {.Kind = cbProgress, .Percent = 30},
        {.Kind = cbQueryProgress, .Percent = 40, .Abort = true},
        {.Kind = cbSteppedProgress, .Percent = 50, .Text = "Step"},
        {.Kind = cbLog, .Text = "A line"},
        {.Kind = cbDataLost, .Text = "Field", .Cause = 2, .Continue = true, .StopAsking = true},
        {.Kind = cbProcedureProgress, .Percent = 60, .Abort = true, .Text = "Status"},
    };
    for (const auto& sent : messages) {
        TMessageWriter writer(Installed.Engine);
        writer.SetCode(VARNOK_REMOTECALLBACK);
        writer.Begin();
        WriteCallbackMessage(writer, sent, WireVersion);
        writer.Finish({});
        auto reader = Receive(writer.Message());
        // Allows record images of up to 16 bytes; the 4-byte image of the filter message may be
        // shorter than that.
        const TCallbackMessage got = ReadCallbackMessage(*reader, WireVersion, 16);
        EXPECT_EQ(got.Kind, sent.Kind);
        EXPECT_EQ(got.Percent, sent.Percent);
        EXPECT_EQ(got.Abort, sent.Abort);
        EXPECT_EQ(got.Text, sent.Text);
        EXPECT_EQ(got.Cause, sent.Cause);
        EXPECT_EQ(got.Continue, sent.Continue);
        EXPECT_EQ(got.StopAsking, sent.StopAsking);
        EXPECT_EQ(got.Record, sent.Record);
        EXPECT_EQ(got.RecordNumber, sent.RecordNumber);
        EXPECT_EQ(reader->Remaining(), 0u) << sent.Kind;
        EXPECT_EQ(CallbackExpectsAnswer(sent.Kind),
                  sent.Kind != cbProgress && sent.Kind != cbSteppedProgress && sent.Kind != cbLog);

        // Sets every flag whatever the kind, so that a flag written for the wrong kind would show
        // up in the checks below.
        const TCallbackAnswer answer{.Retry = true, .Accept = true, .Abort = true, .Continue = true, .StopAsking = true,
                                     .Action = 2};
        TMessageWriter response(Installed.Engine);
        response.SetCode(REQUEST_CALLBACKRESPONSE);
        response.Begin();
        WriteCallbackAnswer(response, sent.Kind, answer);
        response.Finish({});
        auto answered = Receive(response.Message());
        // An answer does not say which callback it belongs to, so the reader has to be told the
        // kind that was asked. For kinds without an answer the payload is empty and all flags read
        // as false.
        const TCallbackAnswer back = ReadCallbackAnswer(*answered, sent.Kind);
        EXPECT_EQ(answered->Remaining(), 0u);
        EXPECT_EQ(back.Retry, sent.Kind == cbPassword);
        EXPECT_EQ(back.Accept, sent.Kind == cbFilterRecord);
        EXPECT_EQ(back.Abort, sent.Kind == cbQueryProgress || sent.Kind == cbProcedureProgress);
        EXPECT_EQ(back.Continue, sent.Kind == cbDataLost);
    }
    // A record image larger than the cursor's record buffer, and an unknown kind.
    TMessageWriter writer(Installed.Engine);
    writer.Begin();
    // One byte more than the 16 the reader allows, so the image is refused instead of overrunning
    // the record buffer.
    WriteCallbackMessage(writer, {.Kind = cbFilterRecord, .Record = std::vector<uint8_t>(17)}, WireVersion);
    writer.Finish({});
    auto reader = Receive(writer.Message());
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { ReadCallbackMessage(*reader, WireVersion, 16); });
    TMessageWriter unknown(Installed.Engine);
    unknown.Begin();
    // The kind is the first field of a callback message, and nothing after it can be read without
    // knowing it. An unknown one therefore raises an error of its own, different from that for
    // damaged data.
    unknown.WriteU16(9);
    unknown.Finish({});
    reader = Receive(unknown.Message());
    ExpectEngineError(VARNOK_REMOTECALLBACKERR, [&] { ReadCallbackMessage(*reader, WireVersion, 16); });
}

TEST_F(WireFormat, BuffersGrowAndShrinkInSteps) {
    TMessageBuffer buffer;
    EXPECT_EQ(buffer.Capacity(), 0u);
    // Capacity is rounded up to whole steps, so 27 bytes take one step and one byte more than a
    // step takes two.
    buffer.Resize(27, false);
    EXPECT_EQ(buffer.Capacity(), RemoteBufferStep);
    buffer.Resize(RemoteBufferStep + 1, false);
    EXPECT_EQ(buffer.Capacity(), 2 * RemoteBufferStep);
    EXPECT_EQ(buffer.Data()[2 * RemoteBufferStep - 1], 0) << "grown bytes are zero";
    buffer.Resize(10, false);
    EXPECT_EQ(buffer.Capacity(), 2 * RemoteBufferStep) << "no shrinking unless asked";
    // The second argument permits shrinking. The capacity then follows the new size down, and at
    // size 0 the memory is given back and the data pointer becomes null.
    buffer.Resize(10, true);
    EXPECT_EQ(buffer.Capacity(), RemoteBufferStep);
    buffer.Resize(0, true);
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);

    // A message that outgrows one step, and the padding of a shorter one after it.
    TMessageWriter writer(Installed.Engine);
    writer.Begin();
    // Filled with 0xee, and not zero, so that bytes left over from this message can be recognised
    // in the next one.
    writer.WriteField(std::vector<uint8_t>(70000, 0xee));
    writer.Finish({});
    EXPECT_EQ(writer.Buffer().Capacity(), 2 * RemoteBufferStep);
    writer.Begin();
    writer.Finish({});
    // The second message is 32 bytes long, and its padding covers offsets 27 to 31, where the
    // first had its length prefix and first content byte. Without clearing, 70110100ee would be
    // sent.
    EXPECT_EQ(Hex(writer.Message().subspan(27)), "0000000000") << "padding carries no old bytes";
}

}  // namespace
}  // namespace varnok4
