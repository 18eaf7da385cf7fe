// Variants, packed decimals, date display texts and memory streams.
#include <gtest/gtest.h>

#include "platform/bcd.h"
#include "platform/datefmt.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/variant.h"

using namespace platform;

// Empty converts to zero, while null gives an empty text but refuses to become a number.
TEST(Variant, EmptyAndNullAreDistinct) {
    const Variant empty, null = Variant::Null();
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(null.IsNull());
    EXPECT_FALSE(empty == null);
    EXPECT_TRUE(null == Variant::Null());
    EXPECT_EQ(empty.ToInteger(), 0);
    EXPECT_EQ(null.ToString(), "");
    // Caught by hand because the message text is checked as well as the type; FAIL ends the test
    // if nothing is thrown.
    try {
        null.ToInteger();
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "Could not convert variant of type (Null) into type (Integer)");
    }
    EXPECT_THROW(null.ToDouble(), EConvertError);
}

TEST(Variant, ConvertsBetweenTypes) {
    EXPECT_EQ(Variant("42").ToInteger(), 42);
    EXPECT_EQ(Variant(2.5).ToInteger(), 2);  // ties to even
    EXPECT_EQ(Variant(3.5).ToInt64(), 4);
    EXPECT_EQ(Variant(1.5).ToString(), "1.5");
    EXPECT_EQ(Variant(1e20).ToString(), "1E20");
    // Currency is an integer count of ten-thousandths: 12345 stands for 1.2345, and "1.25" below
    // becomes 12500.
    EXPECT_EQ(Variant::FromCurrency(12345).ToString(), "1.2345");
    EXPECT_EQ(Variant::FromCurrency(12345).ToDouble(), 1.2345);
    EXPECT_EQ(Variant(true).ToString(), "True");
    EXPECT_TRUE(Variant("true").ToBool());
    EXPECT_FALSE(Variant("0").ToBool());
    EXPECT_THROW(Variant("perhaps").ToBool(), EConvertError);
    EXPECT_THROW(Variant("12a").ToInteger(), EConvertError);
    EXPECT_THROW(Variant(int64_t{1} << 40).ToInteger(), EConvertError);  // no silent cut to 32 bits
    EXPECT_EQ(Variant("1.25").ToCurrency(), 12500);
    EXPECT_EQ(Variant::FromDate(EncodeDate(2024, 1, 2)).ToString(), "1/2/2024");
    EXPECT_EQ(Variant("1/2/2024").ToDateTime(), EncodeDate(2024, 1, 2));
    EXPECT_THROW(Variant("not a date").ToDateTime(), EConvertError);
}

TEST(Variant, ComparesByValueAndHoldsArrays) {
    EXPECT_TRUE(Variant(int16_t{3}) == Variant(int64_t{3}));
    EXPECT_TRUE(Variant(3) == Variant(3.0));
    // Equality does not parse text, even though ToInteger would turn "3" into 3.
    EXPECT_FALSE(Variant("3") == Variant(3));
    const Variant a = VarArrayOf({Variant(1), Variant("x")});
    EXPECT_TRUE(a.IsArray());
    EXPECT_EQ(a.ArrayCount(), 2u);
    EXPECT_EQ(a[1].ToString(), "x");
    EXPECT_THROW(a[2], EConvertError);
    EXPECT_TRUE(a == VarArrayOf({Variant(1), Variant("x")}));
    const uint8_t raw[] = {0, 255};
    EXPECT_EQ(Variant::Bytes(raw, 2).ToBytes(), (std::vector<uint8_t>{0, 255}));
    // An array becomes bytes only if each element fits one, and 300 is above 255.
    EXPECT_THROW(VarArrayOf({Variant(300)}).ToBytes(), EConvertError);
}

// Each amount goes to packed decimal and back, so a scale below four decimals shows its rounding:
// 12345 at 2 decimals is 1.2345, stored as 1.23 and read back as 12300. INT64_MIN is tried
// separately because its magnitude does not fit an int64_t.
TEST(Bcd, RoundTripsCurrencyAtEveryScale) {
    struct Case {
        int64_t currency;
        int decimals;
        int64_t back;
    };
    for (const Case& c : std::vector<Case>{{12345, 4, 12345},
                                           {12345, 2, 12300},
                                           {12350, 2, 12400},
                                           {-12350, 2, -12400},  // half away from zero
                                           {0, 2, 0},
                                           {INT64_MAX, 4, INT64_MAX},
                                           {INT64_MIN, 4, INT64_MIN},
                                           {10000, 8, 10000}}) {
        TBcd bcd;
        ASSERT_TRUE(CurrToBCD(c.currency, bcd, 32, c.decimals)) << c.currency;
        EXPECT_EQ(bcd.Bytes[0], 32);
        // The low six bits of the second byte hold the number of decimals; the mask drops the
        // upper two.
        EXPECT_EQ(bcd.Bytes[1] & 0x3F, c.decimals);
        int64_t back;
        ASSERT_TRUE(BCDToCurr(bcd, back));
        EXPECT_EQ(back, c.back) << c.currency << " at " << c.decimals;
    }
    TBcd bcd;
    EXPECT_FALSE(CurrToBCD(INT64_MAX, bcd, 32, 20));  // more digits than the precision holds
    EXPECT_FALSE(CurrToBCD(10000, bcd, 2, 2));
    TBcd bad;
    bad.Bytes[0] = 4;
    bad.Bytes[2] = 0xA0;
    int64_t out;
    EXPECT_FALSE(BCDToCurr(bad, out));  // a nibble above 9 is no digit
    TBcd none;
    ASSERT_TRUE(BCDToCurr(none, out));
    EXPECT_EQ(out, 0);
    TBcd six;  // 0.123456 rounds at the fifth decimal
    ASSERT_TRUE(CurrToBCD(0, six, 32, 6));
    // Digits are packed two to a byte from Bytes[2], so 32 of them fill 16 bytes and the six
    // decimals sit in the last three. The fifth decimal, 5, rounds 0.1234 up to 0.1235.
    six.Bytes[2 + 13] = 0x12;
    six.Bytes[2 + 14] = 0x34;
    six.Bytes[2 + 15] = 0x56;
    ASSERT_TRUE(BCDToCurr(six, out));
    EXPECT_EQ(out, 1235);
}

TEST(DateFormat, FormatsWithTheSettings) {
    const TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(0, 7, 9, 45);
    EXPECT_EQ(DateToStr(t), "3/5/2024");
    EXPECT_EQ(TimeToStr(t), "12:07:09 AM");
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 3, 5)), "3/5/2024");  // no time part
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2024-03-05 00:07:09.045");
    // Here mm means minutes because it follows h, whereas after yyyy above it means the month.
    // Quoted text is copied as it stands.
    EXPECT_EQ(FormatDateTime("dddd d mmmm yy 'at' h:mm", t), "Tuesday 5 March 24 at 0:07");
    // The am/pm mark switches h to the twelve-hour clock. Date values count days, so adding 0.5
    // moves 0:07 to 12:07.
    EXPECT_EQ(FormatDateTime("h:mm am/pm", t + 0.5), "12:07 pm");
    TFormatSettings german;
    german.DateSeparator = '.';
    // The slash stands for the DateSeparator setting, which is why the result has dots.
    german.ShortDateFormat = "dd/MM/yyyy";
    EXPECT_EQ(DateToStr(t, german), "05.03.2024");
}

TEST(MemoryStream, ReadsWritesSeeksAndResizes) {
    TMemoryStream s;
    s.WriteBuffer("hello", 5);
    EXPECT_EQ(s.Size(), 5);
    s.SetPosition(1);
    char buf[8] = {};
    // Read returns what is left, four bytes from position 1, and then 0 at the end. The zeroed
    // buffer terminates the text for the comparison.
    EXPECT_EQ(s.Read(buf, 8), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_EQ(s.Read(buf, 1), 0);
    s.Seek(-2, soEnd);
    // Only two bytes remain after the seek; unlike Read, ReadBuffer throws when it cannot deliver
    // the full count.
    EXPECT_THROW(s.ReadBuffer(buf, 3), EStreamError);
    s.SetSize(2);
    // Shrinking pulls a position beyond the new end back to it.
    EXPECT_EQ(s.Position(), 2);
    TMemoryStream copy;
    // A count of 0 copies the whole source from its start, even though its position is at the end.
    copy.CopyFrom(s, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 2), "he");
}
