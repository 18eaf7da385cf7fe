/*
 * Pins the byte layout of an index file: its 512-byte header, its index definitions, its page
 * headers and where the blocks lie. The tests set known values through the types, compare the
 * encoded bytes at fixed offsets, and for the headers decode them back. Offsets are written as
 * plain numbers, so moving a field in the format code fails here even if encoding and decoding
 * still agree with each other. Files already on disk depend on these positions.
 */
#include "gen4/engine/formats/index_file_format.h"

#include <gtest/gtest.h>

#include <vector>

using namespace varnok4;

namespace {

// Builds the value byte by byte, so the result does not depend on the byte order of the host. The
// top byte is widened to unsigned first, because shifting 0x80 or more by 24 would not fit an int.
int32_t Le32(const uint8_t* p) { return int32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

}  // namespace

TEST(IndexFileFormat, HeaderFieldsLandAtTheirOffsets) {
    TIndexFileHeader h;
    h.ChangeCount = 0x01020304;
    h.Version = 6;
    for (size_t i = 0; i < 16; ++i) h.Signature[i] = uint8_t(0xA0 + i);
    h.FreePage = 7;
    h.NextPage = 42;
    h.IndexCount = 30;
    // Different values for every slot, 100 to 131 and 1000 to 1031, make a swapped array or a
    // wrong stride show up.
    for (int32_t s = 0; s < IndexSlotCount; ++s) {
        h.Roots[size_t(s)] = 100 + s;
        h.DataRoots[size_t(s)] = 1000 + s;
    }
    h.Modified = true;

    // The 0xEE filling reveals bytes the encoder leaves alone: the gap at 4 to 7 and the rest
    // after 290 must come out as zero.
    std::vector<uint8_t> image(512, 0xEE);
    EncodeIndexFileHeader(h, image.data());
    EXPECT_EQ(Le32(&image[0]), 0x01020304);
    EXPECT_EQ(image[0], 0x04);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(image[size_t(i)], 0) << i;
    EXPECT_EQ(image[8], 6);
    EXPECT_EQ(image[9], 0xA0);
    EXPECT_EQ(image[24], 0xAF);
    EXPECT_EQ(Le32(&image[25]), 7);
    EXPECT_EQ(Le32(&image[29]), 42);
    EXPECT_EQ(image[33], 30);
    EXPECT_EQ(Le32(&image[34]), 100);
    // The last of 32 roots is at 34 + 31 * 4 = 158 and ends at 161, so the data roots follow at
    // 162 without a gap; they in turn end at 289, just before the modified flag.
    EXPECT_EQ(Le32(&image[34 + 31 * 4]), 131);
    EXPECT_EQ(Le32(&image[162]), 1000);
    EXPECT_EQ(Le32(&image[162 + 31 * 4]), 1031);
    EXPECT_EQ(image[290], 1);
    for (size_t i = 291; i < 512; ++i) ASSERT_EQ(image[i], 0) << i;

    TIndexFileHeader back;
    DecodeIndexFileHeader(image.data(), back);
    EXPECT_EQ(back.ChangeCount, h.ChangeCount);
    EXPECT_EQ(back.Signature, h.Signature);
    EXPECT_EQ(back.FreePage, 7);
    EXPECT_EQ(back.NextPage, 42);
    EXPECT_EQ(back.IndexCount, 30);
    EXPECT_EQ(back.Roots, h.Roots);
    EXPECT_EQ(back.DataRoots, h.DataRoots);
}

TEST(IndexFileFormat, DescriptorFieldsLandAtTheirOffsets) {
    TIndexDescriptor d;
    d.SetName("ByCustomer");
    d.SetKeySize(0x0102);
    d.SetDescending(true);
    d.SetCaseInsensitive(true);
    d.SetUnique(true);
    d.SetCompression(IndexCompressionFull);
    // With 128 fields the first and last entries of both field arrays are in use, which checks
    // where the arrays begin and end.
    d.SetFieldCount(128);
    d.SetFieldDescending(0, true);
    d.SetFieldDescending(127, true);
    d.SetFieldNumber(0, -1);
    d.SetFieldNumber(127, 0x0304);
    d.SetNoKeyCounts(true);
    d.SetChangedDefinition(true);
    d.SetRemoveIndex(true);

    EXPECT_EQ(d.Bytes[0], 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.Bytes[1]), 10), "ByCustomer");
    EXPECT_EQ(d.Bytes[61], 0x02);
    EXPECT_EQ(d.Bytes[62], 0x01);
    EXPECT_EQ(d.Bytes[126], 1);
    EXPECT_EQ(d.Bytes[127], 1);
    EXPECT_EQ(d.Bytes[128], 1);
    EXPECT_EQ(d.Bytes[129], 3);
    EXPECT_EQ(d.Bytes[130], 128);
    EXPECT_EQ(d.Bytes[131], 1);
    // Flag 127 is at 258, right before the two-byte field numbers. Number 127 is at 259 + 254 =
    // 513, low byte first, and ends where the flags at 515 begin.
    EXPECT_EQ(d.Bytes[131 + 127], 1);
    EXPECT_EQ(d.Bytes[259], 0xFF);
    EXPECT_EQ(d.Bytes[260], 0xFF);
    EXPECT_EQ(d.Bytes[259 + 254], 0x04);
    EXPECT_EQ(d.Bytes[259 + 255], 0x03);
    EXPECT_EQ(d.Bytes[515], 1);
    EXPECT_EQ(d.Bytes[516], 1);
    EXPECT_EQ(d.Bytes[517], 1);
    EXPECT_EQ(d.FieldNumber(0), -1);
    EXPECT_EQ(d.FieldNumber(127), 0x0304);

    // A damaged name length never reads past the name.
    d.Bytes[0] = 200;
    EXPECT_EQ(d.Name().size(), 60u);
    // NameLength gives the raw byte, so a check can still notice the damage that Name hides by
    // stopping at 60 characters.
    EXPECT_EQ(d.NameLength(), 200);
}

TEST(IndexFileFormat, DefaultPrimaryIndex) {
    TIndexDescriptor d = TIndexDescriptor::DefaultPrimary();
    EXPECT_EQ(d.Name(), "");
    EXPECT_TRUE(d.Unique());
    EXPECT_EQ(d.FieldCount(), 1);
    EXPECT_EQ(d.FieldNumber(0), RecordIdFieldNumber);
    EXPECT_EQ(d.FieldNumber(1), 0);
    // Four bytes for the record id and one more that each key field carries. The index is unique,
    // so no second record id is added behind the key.
    EXPECT_EQ(d.KeySize(), 5);
    EXPECT_EQ(d.Compression(), IndexCompressionNone);
    EXPECT_FALSE(d.NoKeyCounts());
}

TEST(IndexFileFormat, PageHeaderAndPlacement) {
    TPageHeader h{ptRootLeaf, 0x0201, 0x11223344, -1, 0x0403};
    uint8_t image[13];
    EncodePageHeader(h, image);
    // One byte of type, two of key count, four each for the prior and next page and two of packed
    // size make 13; the numbers are little-endian, and -1 fills its four bytes with FF.
    const uint8_t expected[13] = {3, 0x01, 0x02, 0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x04};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(image[i], expected[i]) << i;
    TPageHeader back;
    DecodePageHeader(image, back);
    EXPECT_EQ(back.PageType, ptRootLeaf);
    EXPECT_EQ(back.KeyCount, 0x0201);
    EXPECT_EQ(back.PriorPage, 0x11223344);
    EXPECT_EQ(back.NextPage, -1);
    EXPECT_EQ(back.PackedSize, 0x0403);

    EXPECT_EQ(IndexDescriptorsOffset, 512);
    EXPECT_EQ(IndexDescriptorsSize, 24576);
    // The pages begin where the definitions end: 512 + 24576 = 25088, the block being 32 slots of
    // 768 bytes.
    EXPECT_EQ(IndexPagesOffset, 25088);
    EXPECT_EQ(MaxKeyBufferSize, 4110);
}
