/*
 * Checks that the setters of a field descriptor write to fixed byte offsets and that its getters
 * read them back.
 */
#include "gen4/support/field_descriptor.h"

#include <gtest/gtest.h>

using namespace varnok4;

TEST(FieldDescriptor, ValuesLandAtTheirOffsets) {
    TFieldDescriptor d;
    // -2 is 0xFFFE in 16 bits, stored low byte first.
    d.SetNumber(-2);
    d.SetName("EvenOrOdd");
    d.SetType(dtString);
    d.SetDeclaredSize(0x0104);
    d.SetPhysicalSize(5);
    d.SetNullOffset(25);
    d.SetDefaultText("x");
    d.SetCompressionLevel(6);
    EXPECT_EQ(d.Bytes[0], 0xFE);
    EXPECT_EQ(d.Bytes[1], 0xFF);
    // Names and default texts are stored as a length byte followed by the characters.
    EXPECT_EQ(d.Bytes[2], 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&d.Bytes[3]), 9), "EvenOrOdd");
    EXPECT_EQ(d.Bytes[164], dtString);
    EXPECT_EQ(d.Bytes[166], 0x04);
    EXPECT_EQ(d.Bytes[167], 0x01);
    EXPECT_EQ(d.Bytes[169], 5);
    EXPECT_EQ(d.Bytes[172], 25);
    EXPECT_EQ(d.Bytes[378], 1);
    EXPECT_EQ(d.Bytes[379], 'x');
    EXPECT_EQ(d.Bytes[479], 6);
    EXPECT_EQ(d.Number(), -2);
    EXPECT_EQ(d.Name(), "EvenOrOdd");
}

TEST(FieldDescriptor, NamesAreCutAndDamagedLengthsClamped) {
    TFieldDescriptor d;
    d.SetName(std::string(70, 'n'));
    EXPECT_EQ(d.Name().size(), 60u);
    // Reading limits the length to 60 as well, so 200 does not run past the name.
    d.Bytes[TFieldDescriptor::OffsetName] = 200;  // damaged length byte
    EXPECT_EQ(d.Name().size(), 60u);
}
