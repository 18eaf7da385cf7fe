// The data-file header, the BLOB-file header and the block header byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/formats/data_file_format.h"

using namespace varnok4;

namespace {

// Fills the digest with bytes that count up from `first`, wrapping past 255: Digest(0xA0) gives
// A0, A1 and so on to AF. No two bytes are equal, so a copy that is shifted or reversed fails the
// memcmp checks below.
TMD5Digest Digest(uint8_t first) {
    TMD5Digest d;
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(first + i);
    return d;
}

TEST(DataFileFormat, EveryHeaderValueLiesAtItsOffset) {
    TDataFileHeader h;
    h.ChangeCount = 0x01020304;
    h.Version = 6;
    h.SignatureDigest = Digest(0xA0);
    h.FreeRecord = 17;
    h.NextRecord = 42;
    h.LastRecordId = -5;
    h.LastAutoIncValue = 2147483647;
    h.RecordCount = 40;
    h.RecordSize = 0xFFF8;
    h.FieldCount = 1024;
    h.BlobFieldCount = 128;
    h.BlobBlockSize = 512;
    h.LastBlobStamp = 99;
    h.IndexPageSize = 8192;
    h.LastUpdated = 1.5;
    h.Description = "Spare parts";
    h.Encrypted = 1;
    h.PasswordDigest = Digest(0x10);
    h.LocaleId = 0x0409;
    h.UserMajorVersion = 3;
    h.UserMinorVersion = 7;
    h.Modified = 1;

    std::array<uint8_t, 512> image;
    // The buffer starts as 0xEE so that a byte the encoder never writes shows up. The zero checks
    // below pass only if the encoder clears the gaps itself.
    image.fill(0xEE);
    EncodeDataFileHeader(h, image);
    const uint8_t* p = image.data();
    EXPECT_EQ(GetInt32LE(p + 0), 0x01020304);
    EXPECT_EQ(p[0], 0x04);  // least significant byte first
    EXPECT_EQ(GetInt32LE(p + 4), 0);
    EXPECT_EQ(p[8], 6);
    EXPECT_EQ(0, std::memcmp(p + 9, h.SignatureDigest.data(), 16));
    EXPECT_EQ(GetInt32LE(p + 25), 17);
    EXPECT_EQ(GetInt32LE(p + 29), 42);
    EXPECT_EQ(GetInt32LE(p + 33), -5);
    EXPECT_EQ(GetInt32LE(p + 37), 2147483647);
    EXPECT_EQ(GetInt32LE(p + 41), 40);
    EXPECT_EQ(GetUInt16LE(p + 45), 0xFFF8);
    EXPECT_EQ(GetUInt16LE(p + 47), 1024);
    EXPECT_EQ(GetUInt16LE(p + 49), 128);
    EXPECT_EQ(GetInt32LE(p + 51), 512);
    EXPECT_EQ(GetInt32LE(p + 55), 99);
    EXPECT_EQ(GetInt32LE(p + 59), 8192);
    EXPECT_EQ(GetDoubleLE(p + 63), 1.5);
    // The text is stored as a length byte at 71 and an area of 100 bytes from 72 to 171, which is
    // why the encrypted flag comes at 172.
    EXPECT_EQ(p[71], 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 72), 11), "Spare parts");
    EXPECT_EQ(p[72 + 11], 0);
    EXPECT_EQ(p[172], 1);
    EXPECT_EQ(0, std::memcmp(p + 173, h.PasswordDigest.data(), 16));
    EXPECT_EQ(GetUInt32LE(p + 189), 0x0409u);
    EXPECT_EQ(GetUInt16LE(p + 193), 3);
    EXPECT_EQ(GetUInt16LE(p + 195), 7);
    EXPECT_EQ(p[197], 1);
    // ASSERT stops at the first wrong byte; EXPECT could print up to 314 failures for one
    // uncleared tail.
    for (int i = 198; i < 512; ++i) ASSERT_EQ(p[i], 0) << "reserved byte " << i;

    TDataFileHeader back;
    DecodeDataFileHeader(image, back);
    EXPECT_EQ(back, h);
}

TEST(DataFileFormat, DescriptionIsCutTo100CharactersBothWays) {
    TDataFileHeader h;
    h.Description = std::string(150, 'x');
    std::array<uint8_t, 512> image{};
    EncodeDataFileHeader(h, image);
    EXPECT_EQ(image[71], 100);
    EXPECT_EQ(image[172], 0) << "the description must not spill into the encrypted flag";

    // Taken at its word, a length of 255 would read from 72 up to 326, through the flag, the
    // password digest and the values behind them. The decoder has to limit it to the 100 bytes of
    // the area.
    image[71] = 255;  // a damaged length byte
    TDataFileHeader back;
    DecodeDataFileHeader(image, back);
    EXPECT_EQ(back.Description, std::string(100, 'x'));
}

TEST(DataFileFormat, RecordAndDescriptorPositions) {
    EXPECT_EQ(FieldDescriptorOffset(1), 512);
    // Descriptors are numbered from 1 and take 768 bytes each after the 512-byte header, so number
    // 3 starts at 2048.
    EXPECT_EQ(FieldDescriptorOffset(3), 512 + 2 * 768);
    EXPECT_EQ(DataOffsetFor(3), 512 + 3 * 768);
    EXPECT_EQ(RecordOffset(3, 40, 1), 512 + 3 * 768);
    // The result is about 13 * 10^12, far beyond 32 bits, so it comes out right only if the
    // product is computed in 64 bits.
    EXPECT_EQ(RecordOffset(1024, 65528, 200000000), 512 + 1024LL * 768 + 199999999LL * 65528);
}

TEST(BlobFileFormat, HeaderValuesLieAtTheirOffsets) {
    TBlobFileHeader h;
    h.ChangeCount = 77;
    h.Version = 6;
    h.SignatureDigest = Digest(1);
    h.FreeBlock = 12;
    h.NextBlock = 30;
    h.Modified = 1;
    std::array<uint8_t, 512> image;
    image.fill(0xEE);
    EncodeBlobFileHeader(h, image);
    EXPECT_EQ(GetInt32LE(&image[0]), 77);
    EXPECT_EQ(GetInt32LE(&image[4]), 0);
    EXPECT_EQ(image[8], 6);
    EXPECT_EQ(0, std::memcmp(&image[9], h.SignatureDigest.data(), 16));
    EXPECT_EQ(GetInt32LE(&image[25]), 12);
    EXPECT_EQ(GetInt32LE(&image[29]), 30);
    EXPECT_EQ(image[33], 1);
    for (int i = 34; i < 512; ++i) ASSERT_EQ(image[i], 0) << "reserved byte " << i;
    TBlobFileHeader back;
    DecodeBlobFileHeader(image, back);
    EXPECT_EQ(back, h);
}

TEST(BlobFileFormat, BlockHeaderValuesLieAtTheirOffsets) {
    TBlockHeader h{.PriorBlock = 3, .NextBlock = -1, .DataLength = 0xABCD, .Stamp = 0x11223344, .BlobSize = 70000};
    // The five values take 4 + 4 + 2 + 4 + 4 = 18 bytes with no padding, so Stamp lies at the
    // unaligned offset 10. The length 0xABCD is above 32767 and would turn negative if it were
    // read as signed.
    std::array<uint8_t, 18> image{};
    EncodeBlockHeader(h, image);
    EXPECT_EQ(GetInt32LE(&image[0]), 3);
    EXPECT_EQ(GetInt32LE(&image[4]), -1);
    EXPECT_EQ(GetUInt16LE(&image[8]), 0xABCD);
    EXPECT_EQ(GetInt32LE(&image[10]), 0x11223344);
    EXPECT_EQ(GetInt32LE(&image[14]), 70000);
    TBlockHeader back;
    DecodeBlockHeader(image, back);
    EXPECT_EQ(back, h);
    // Blocks are numbered from 1 and the first follows the 512-byte file header directly; block 4
    // lies three blocks further on, at 2048.
    EXPECT_EQ(BlockOffset(512, 1), 512);
    EXPECT_EQ(BlockOffset(512, 4), 512 + 3 * 512);
}

}  // namespace
