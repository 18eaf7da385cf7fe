#include "platform/sametext.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

// Two texts are the same when every pair of their bytes upper-cases alike:
// checked for every pair of bytes, alone and between equal neighbours, so that
// a shortcut for equal bytes may never answer otherwise than the folding.
TEST(SameText, AgreesWithTheUpperCaseOfEveryPairOfBytes) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string x(1, char(a)), y(1, char(b));
            const bool expected = UpperChar1252(char(a)) == UpperChar1252(char(b));
            ASSERT_EQ(SameText(x, y), expected) << a << " " << b;
            ASSERT_EQ(SameText("Id" + x + "k", "iD" + y + "K"), expected) << a << " " << b;
        }
    }
    EXPECT_FALSE(SameText("Id", "Ids"));
    EXPECT_TRUE(SameText("", ""));
}
