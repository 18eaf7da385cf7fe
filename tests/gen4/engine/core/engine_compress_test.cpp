// Whole-buffer compression: zlib streams, the cap on inflating, and the program's
// compression hooks, with every failure surfacing as 15001 or 15002.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_services.h"

namespace varnok4 {
namespace {

// Drives CompressBuffer and DecompressBuffer through full round trips, bad input, the size cap and
// program hooks. Neither function takes an engine, so the fixture installs its own as the process
// engine, and hooks set on Engine take effect inside both calls. Input comes from Sample or
// ZeroStream, and failures go through ExpectEngineError, which compares code, full text and an
// empty table name. The pointer is withdrawn in TearDown, before the Engine member is destroyed.
class EngineCompressTest : public ::testing::Test {
protected:
    void SetUp() override { InstallGlobalEngine(nullptr, &Engine); }
    void TearDown() override { InstallGlobalEngine(nullptr, nullptr); }

    // Catches engine errors only: any other exception leaves the helper and fails the test in
    // GoogleTest, so a raw zlib or hook error cannot pass for the expected one.
    template <typename F>
    void ExpectEngineError(uint16_t code, const std::string& message, F action) {
        try {
            action();
            ADD_FAILURE() << "no engine error raised";
        } catch (const EVARNOKEngineError& e) {
            EXPECT_EQ(e.ErrorCode, code);
            EXPECT_EQ(e.Message, message);
            // No table takes part in whole-buffer work, so a name here would be left over from
            // another error.
            EXPECT_EQ(e.TableName, "");
        }
    }
    void ExpectUncompressError(std::span<const uint8_t> input, int32_t maxLength = MaxDecompressedLength) {
        ExpectEngineError(VARNOK_UNCOMPRESS, "VARNOK Engine Error # 15002 Error uncompressing data",
                          [&] { DecompressBuffer(input, maxLength); });
    }

    // GoogleTest builds a new fixture for each test, so hooks installed in one test do not reach
    // the next.
    TDataEngine Engine;
};

// Repeats an 18-character text, so byte 18 is 'v' again. The repetition packs well and the content
// is the same on every run.
std::vector<uint8_t> Sample(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t("varnok table page "[i % 18]);
    return bytes;
}

// Gives a vector of its own, which EXPECT_EQ can compare and print and a test can cut or damage.
std::vector<uint8_t> Copy(const THeapBlock& block) { return {block.Bytes().begin(), block.Bytes().end()}; }

// A zlib stream of `n` zero bytes, built in pieces so the test never holds the
// inflated data itself.
std::vector<uint8_t> ZeroStream(size_t n) {
    // Zeroed fields matter: null zalloc and zfree make deflateInit use zlib's default allocators.
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
    std::vector<uint8_t> zeros(1 << 20), out;
    std::vector<uint8_t> chunk(1 << 16);
    size_t left = n;
    int flush = Z_NO_FLUSH;
    // The body runs at least once, so n = 0 still passes Z_FINISH and yields a complete empty
    // stream.
    do {
        const size_t piece = std::min(left, zeros.size());
        left -= piece;
        // Only the last piece finishes the stream: 2.5 MiB goes in as 1 and 1 MiB without flush,
        // then 0.5 MiB with Z_FINISH.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = zeros.data();
        stream.avail_in = uInt(piece);
        // A full chunk means deflate may hold more output, so it is called again until it leaves
        // room. Stopping earlier would lose compressed bytes.
        do {
            stream.next_out = chunk.data();
            stream.avail_out = uInt(chunk.size());
            deflate(&stream, flush);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return out;
}

TEST_F(EngineCompressTest, RoundTripsThroughStandardZlibStreams) {
    // Level 0 stores without compressing, 1 and 9 are the ends of the compressing range, and size
    // 0 must still give a valid stream.
    for (int32_t level : {0, 1, 9}) {
        for (size_t n : {size_t(0), size_t(1), size_t(100000)}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(n) + " bytes");
            const std::vector<uint8_t> plain = Sample(n);
            const THeapBlock packed = CompressBuffer(plain, level);
            ASSERT_GE(packed.Length, 2);
            EXPECT_EQ(packed.Data[0], 0x78) << "RFC 1950 header";
            // Any zlib reader can read it back.
            std::vector<uint8_t> check(n + 1);
            // Goes in as the capacity and comes out as the inflated length. The spare byte lets a
            // stream one byte too long show up as a wrong length, and keeps the buffer non-empty
            // for n = 0.
            uLongf checkLength = uLongf(check.size());
            ASSERT_EQ(uncompress(check.data(), &checkLength, packed.Data.get(), uLong(packed.Length)), Z_OK);
            EXPECT_EQ(checkLength, n);

            const THeapBlock unpacked = DecompressBuffer(packed.Bytes());
            EXPECT_EQ(Copy(unpacked), plain);
        }
    }
}

TEST_F(EngineCompressTest, InvalidLevelRaisesTheCompressionError) {
    const std::vector<uint8_t> plain = Sample(10);
    // The nearest values outside 0 to 9. zlib itself takes -1 as its default level, so refusing it
    // is the engine's own rule.
    for (int32_t level : {-1, 10}) {
        ExpectEngineError(VARNOK_COMPRESS, "VARNOK Engine Error # 15001 Error compressing data",
                          [&] { CompressBuffer(plain, level); });
    }
}

TEST_F(EngineCompressTest, DamagedOrCutStreamsAreRefused) {
    const THeapBlock packed = CompressBuffer(Sample(5000), 6);
    std::vector<uint8_t> stream = Copy(packed);

    // Empty input is an error and not an empty result: even zero bytes compress to a stream with a
    // header.
    ExpectUncompressError({});
    ExpectUncompressError(std::span(stream).first(stream.size() / 2));
    ExpectUncompressError(std::span(stream).first(stream.size() - 1));  // checksum cut short

    // The deflate data is whole here, so only comparing the Adler-32 trailer with the inflated
    // bytes reveals the change.
    std::vector<uint8_t> damaged = stream;
    damaged[damaged.size() - 1] ^= 0xFF;  // checksum
    ExpectUncompressError(damaged);

    // The text starts with 'v' (0x76), whose low four bits are 6, while a zlib header needs 8 for
    // deflate.
    const std::vector<uint8_t> notZlib = Sample(64);
    ExpectUncompressError(notZlib);
}

TEST_F(EngineCompressTest, InflatingStopsAtTheLimit) {
    const std::vector<uint8_t> plain = Sample(70000);
    const THeapBlock packed = CompressBuffer(plain, 9);
    // The limit is inclusive: 70000 bytes fit a limit of 70000, and one less is refused.
    EXPECT_EQ(Copy(DecompressBuffer(packed.Bytes(), 70000)), plain);
    ExpectUncompressError(packed.Bytes(), 69999);
}

TEST_F(EngineCompressTest, ZipBombIsRefusedAtTheDefaultCeiling) {
    // About 300 KB that would inflate past the 256 MiB ceiling.
    const std::vector<uint8_t> bomb = ZeroStream(size_t(MaxDecompressedLength) + 1);
    ASSERT_LT(bomb.size(), size_t(1) << 20);
    ExpectUncompressError(bomb);
}

// The program's compressor: stores the input behind a one-byte marker.
struct MarkerCompressor {
    int Calls = 0;
    bool Throw = false;
    // Reports failure after the output block was allocated, so the caller has a block to free.
    bool Fail = false;

    // Hands over a malloc block that the caller must free. The marker is the level, so 40 bytes at
    // level 7 become 41 bytes starting with 7.
    static bool Compress(void* self, const void* in, int32_t inBytes, uint8_t level, void*& out,
                         int32_t& outBytes) {
        auto& compressor = *static_cast<MarkerCompressor*>(self);
        ++compressor.Calls;
        if (compressor.Throw) throw std::runtime_error("compressor failed");
        out = std::malloc(size_t(inBytes) + 1);
        static_cast<uint8_t*>(out)[0] = level;
        std::memcpy(static_cast<uint8_t*>(out) + 1, in, size_t(inBytes));
        outBytes = inBytes + 1;
        return !compressor.Fail;
    }
    // Drops the marker without checking it and needs at least one input byte: 41 bytes in, 40 out.
    static bool Decompress(void* self, const void* in, int32_t inBytes, void*& out, int32_t& outBytes) {
        auto& compressor = *static_cast<MarkerCompressor*>(self);
        ++compressor.Calls;
        if (compressor.Throw) throw std::runtime_error("decompressor failed");
        out = std::malloc(size_t(inBytes));
        std::memcpy(out, static_cast<const uint8_t*>(in) + 1, size_t(inBytes) - 1);
        outBytes = inBytes - 1;
        return !compressor.Fail;
    }
};

TEST_F(EngineCompressTest, HooksReplaceZlibAndTheirFailuresBecomeEngineErrors) {
    MarkerCompressor hook;
    Engine.SetOnCompress(&hook, MarkerCompressor::Compress);
    Engine.SetOnDecompress(&hook, MarkerCompressor::Decompress);
    const std::vector<uint8_t> plain = Sample(40);

    const THeapBlock packed = CompressBuffer(plain, 7);
    ASSERT_EQ(packed.Length, 41);
    EXPECT_EQ(packed.Data[0], 7);
    EXPECT_EQ(Copy(DecompressBuffer(packed.Bytes())), plain);
    EXPECT_EQ(hook.Calls, 2);

    // A raising hook and one that reports failure (its block is freed) alike.
    for (bool raise : {true, false}) {
        // Exactly one kind of failure is on in each pass, first the exception, then the false
        // result.
        hook.Throw = raise;
        hook.Fail = !raise;
        ExpectEngineError(VARNOK_COMPRESS, "VARNOK Engine Error # 15001 Error compressing data",
                          [&] { CompressBuffer(plain, 7); });
        ExpectUncompressError(packed.Bytes());
    }

    // Null hooks bring zlib back, seen by its 0x78 header. Engine outlives the local hook object,
    // so its pointer must not stay installed.
    Engine.SetOnCompress(nullptr, nullptr);
    Engine.SetOnDecompress(nullptr, nullptr);
    EXPECT_EQ(CompressBuffer(plain, 7).Data[0], 0x78);
}

}  // namespace
}  // namespace varnok4
