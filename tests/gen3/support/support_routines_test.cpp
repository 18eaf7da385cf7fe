// Generation 3's support routines: compression, growable buffers, descending keys,
// rounding, bounded texts and the library's start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gen3/support/collation.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/records_bitmap.h"
#include "gen3/support/support_routines.h"

namespace varnok3 {
namespace {

// Gives a view of the text's bytes without a copy, so the text must outlive the span. A temporary
// string inside a call such as CompressBuffer(Bytes(std::string(5000, 'z'))) lives until the full
// expression ends, which is long enough.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The code of the engine error a call raises, 0 when it raises none; the context
// must be empty for both compression errors.
template <class Call>
uint16_t RaisedCode(Call call) {
    try {
        call();
    } catch (const EVARNOKEngineError& error) {
        for (int n = 0; n <= 6; ++n) EXPECT_EQ(GetErrorContextItem(n), "") << n;
        return error.ErrorCode;
    }
    return 0;
}

TEST(Gen3Compression, RoundTripsAtLevelNine) {
    // The last text needs its explicit length: it starts with a zero byte, at which a plain C
    // string would end. The 28 bytes are 4 control bytes, 23 printable ones and the literal's own
    // terminating zero.
    for (const std::string& data : {std::string(), std::string("x"), std::string(100000, 'a'),
                                    std::string("\0\1\2\3 varied text 0123456789", 28)}) {
        const THeapBlock packed = CompressBuffer(Bytes(data));
        ASSERT_GE(packed.Length, 2);
        EXPECT_EQ(packed.Data[0], 0x78);  // one zlib stream...
        EXPECT_EQ(packed.Data[1], 0xDA);  // ...at the best compression
        const THeapBlock plain = DecompressBuffer(packed.Bytes());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.Data.get()), size_t(plain.Length)), data);
    }
}

TEST(Gen3Compression, BadStreamsRaiseWithAnEmptyContext) {
    // Fills the error context first. Without a table name left over from an earlier error, the
    // empty context that RaisedCode checks would prove nothing.
    EXPECT_THROW(RaiseEngineError(VARNOK_OSENOENT, {.TableName = "left over"}), EVARNOKEngineError);
    const THeapBlock packed = CompressBuffer(Bytes(std::string(5000, 'z')));
    const std::vector<uint8_t> whole(packed.Data.get(), packed.Data.get() + packed.Length);
    std::vector<uint8_t> damaged = whole;
    damaged[damaged.size() - 1] ^= 0xFF;  // the checksum
    // Dropping 6 bytes takes the 4-byte Adler-32 trailer and 2 bytes before it, so the stream ends
    // early instead of failing its checksum.
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 6);
    const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5};
    for (const std::vector<uint8_t>& input : {damaged, cut, garbage, std::vector<uint8_t>{}})
        EXPECT_EQ(RaisedCode([&] { DecompressBuffer(input); }), VARNOK_UNCOMPRESS);
}

TEST(Gen3Compression, InflatingStopsAtTheCap) {
    const THeapBlock packed = CompressBuffer(Bytes(std::string(1 << 20, '\0')));
    // The cap is inclusive: 1048576 zero bytes fail with a cap of 1048575 and come out whole with
    // a cap of 1048576.
    EXPECT_EQ(RaisedCode([&] { DecompressBuffer(packed.Bytes(), (1 << 20) - 1); }), VARNOK_UNCOMPRESS);
    EXPECT_EQ(DecompressBuffer(packed.Bytes(), 1 << 20).Length, 1 << 20);
}

// A growable buffer as its owners embed it.
struct GrowableBuffer {
    // ResizeBuffer changes Data and Size together: null with 0, or a block with its allocated size
    // after rounding up to the granule.
    void* Data = nullptr;
    int32_t Size = 0;
    // A size of 0 frees the block and leaves an empty buffer empty, so the destructor suits both
    // states.
    ~GrowableBuffer() { ResizeBuffer(0, 1, Data, Size); }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(Data); }
};

TEST(Gen3ResizeBuffer, GrowsInGranulesZeroFilledAndNeverShrinks) {
    GrowableBuffer buffer;
    ResizeBuffer(0, 256, buffer.Data, buffer.Size);  // empty stays empty
    EXPECT_EQ(buffer.Data, nullptr);
    EXPECT_EQ(buffer.Size, 0);

    ResizeBuffer(1, 256, buffer.Data, buffer.Size);
    EXPECT_EQ(buffer.Size, 256);
    std::memset(buffer.Data, 0xAB, 256);
    // 300 needs two granules of 256, so Size becomes 512. The 0xAB bytes show that the old content
    // moves over, the zeros that the added half is cleared.
    ResizeBuffer(300, 256, buffer.Data, buffer.Size);
    ASSERT_EQ(buffer.Size, 512);
    EXPECT_EQ(buffer.Bytes()[255], 0xAB);  // kept
    for (int i = 256; i < 512; ++i) ASSERT_EQ(buffer.Bytes()[i], 0) << i;

    // An unchanged address shows that neither call reallocated; 512 is exactly the current size,
    // the last one that needs no growth.
    void* before = buffer.Data;
    ResizeBuffer(10, 256, buffer.Data, buffer.Size);  // smaller: nothing changes
    ResizeBuffer(512, 256, buffer.Data, buffer.Size);
    EXPECT_EQ(buffer.Data, before);
    EXPECT_EQ(buffer.Size, 512);

    ResizeBuffer(-5, 256, buffer.Data, buffer.Size);  // below 1 frees
    EXPECT_EQ(buffer.Data, nullptr);
    EXPECT_EQ(buffer.Size, 0);

    ResizeBuffer(5, 0, buffer.Data, buffer.Size);  // no granule: the size itself
    EXPECT_EQ(buffer.Size, 5);
}

TEST(Gen3ResizeBuffer, ASizeThatCannotBeHeldLeavesTheBufferAlone) {
    GrowableBuffer buffer;
    ResizeBuffer(100, 256, buffer.Data, buffer.Size);
    void* before = buffer.Data;
    // 2147483637 rounded up to a multiple of 32768 is 2147483648, one more than int32_t holds. The
    // throw must come before Data or Size change, or the owner would lose its block.
    EXPECT_THROW(ResizeBuffer(INT32_MAX - 10, 32768, buffer.Data, buffer.Size), platform::EOutOfMemory);
    EXPECT_EQ(buffer.Data, before);
    EXPECT_EQ(buffer.Size, 256);
}

TEST(Gen3InvertKeyBytes, ReversesTheByteOrderAndUndoesItself) {
    uint8_t key[4] = {0x00, 0x01, 0x7F, 0xFF};
    // Each byte is complemented: 0x01 becomes 0xFE and 0x7F becomes 0x80. Complementing twice
    // restores the key, so one routine serves both directions.
    InvertKeyBytes(key, 3);
    EXPECT_EQ(key[0], 0xFF);
    EXPECT_EQ(key[1], 0xFE);
    EXPECT_EQ(key[2], 0x80);
    EXPECT_EQ(key[3], 0xFF);  // beyond n: untouched
    InvertKeyBytes(key, 3);
    EXPECT_EQ(key[0], 0x00);
    EXPECT_EQ(key[1], 0x01);
    EXPECT_EQ(key[2], 0x7F);
    // Descending: a smaller value gives a larger inverted key.
    uint8_t a[1] = {10}, b[1] = {20};
    // 10 becomes 245 and 20 becomes 235, so a plain byte comparison now sorts the smaller value
    // last.
    InvertKeyBytes(a, 1);
    InvertKeyBytes(b, 1);
    EXPECT_GT(std::memcmp(a, b, 1), 0);
}

TEST(Gen3RoundFloat, HalfAwayFromZeroAtAnyNumberOfDecimals) {
    struct Case {
        uint8_t decimals;
        double value;
        double rounded;
    };
    const Case cases[] = {
        {0, 2.5, 3},        {0, -2.5, -3},   {0, 2.4999, 2},       {0, 0, 0},
        {255, 0, 0},        {1, 1.25, 1.3},  {1, -1.25, -1.3},     {2, 123.456, 123.46},
        {3, -0.0005, -0.001}, {30, 1.5, 1.5}, {255, 1e300, 1e300}, {255, -7.25, -7.25},
    };
    for (const Case& c : cases) {
        const double got = RoundFloat(c.decimals, c.value);
        // Scaling 1e300 by 10 to the 255th would overflow a double, hence the check for a finite
        // result.
        EXPECT_TRUE(std::isfinite(got)) << int(c.decimals) << " " << c.value;
        // The relative part of the tolerance suits large results; the added 1e-12 keeps it above
        // zero where the expected value is 0.
        EXPECT_NEAR(got, c.rounded, std::fabs(c.rounded) * 1e-12 + 1e-12) << int(c.decimals) << " " << c.value;
    }
}

TEST(Gen3BoundedTexts, SplitPadAndPathParts) {
    std::vector<std::string> parts = {"old"};
    SplitTextToList("first  second", parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"first", "", "second"}));
    SplitTextToList("", parts);
    EXPECT_TRUE(parts.empty());
    SplitTextToList("one", parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"one"}));

    EXPECT_EQ(PadLeft("7", 3, '0'), "007");
    EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
    // Padding stops at 255 characters, and the padding gives way, not the text, which still stands
    // at the right end.
    EXPECT_EQ(PadLeft("x", 300, ' ').size(), 255u);
    EXPECT_EQ(PadLeft("x", 300, ' ').back(), 'x');

    EXPECT_TRUE(HasPathPart(""));
    EXPECT_FALSE(HasPathPart("table.dat"));
    EXPECT_TRUE(HasPathPart("C:table.dat"));
    EXPECT_TRUE(HasPathPart("data\\table.dat"));

    EXPECT_EQ(LeftChars("abcdef", 2), "ab");
    EXPECT_EQ(RightChars("abcdef", 2), "ef");
    // Positions count from 1, so the second "ab" is at 4 and 0 is free to mean not found.
    EXPECT_EQ(LastTextPos("ab", "abcab"), 4);
    EXPECT_EQ(LastTextPos("x", "abc"), 0);
}

TEST(Gen3Library, StartsAndStops) {
    LibraryStartup();
    EXPECT_TRUE(LibraryStarted());
    EXPECT_FALSE(Windows95Flag());
    LibraryShutdown();
    EXPECT_FALSE(LibraryStarted());
}

TEST(Gen3Library, ShutdownEmptiesTheBitmapPoolAndTheCharacterMaps) {
    LibraryStartup();
    TRecordsBitmap* bitmap = RecordsBitmapStack().Acquire();
    RecordsBitmapStack().Release(bitmap);
    TCharMap map;
    GetLanguageCharMap(1033, 0, map);
    // Without these two checks, the zeros after the shutdown could come from containers that were
    // never filled.
    ASSERT_GT(LanguageCharMaps().Count(), 0u);
    ASSERT_GT(RecordsBitmapStack().Count(), 0u);
    LibraryShutdown();
    EXPECT_EQ(RecordsBitmapStack().Count(), 0u);
    EXPECT_EQ(LanguageCharMaps().Count(), 0u);
}

}  // namespace
}  // namespace varnok3
