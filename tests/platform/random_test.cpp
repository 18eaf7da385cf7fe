/*
 * Checks that setting the same seed repeats a mixed run of both Random forms, that Random() stays
 * in [0, 1), and that Random(n) gives whole numbers below n, or 0 when n is one or less.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

TEST(Random, EqualSeedsGiveEqualSequencesInsideTheirRanges) {
    auto draw = [] {
        std::vector<double> values;
        for (int i = 0; i < 100; ++i) {
            values.push_back(Random());
            values.push_back(Random(7));
        }
        return values;
    };
    SetRandomSeed(7);
    const std::vector<double> first = draw();
    SetRandomSeed(7);
    EXPECT_EQ(draw(), first);
    // Even places hold Random(), odd ones Random(7).
    for (size_t i = 0; i < first.size(); i += 2) {
        EXPECT_GE(first[i], 0.0);
        EXPECT_LT(first[i], 1.0);
        EXPECT_GE(first[i + 1], 0.0);
        EXPECT_LE(first[i + 1], 6.0);
        EXPECT_EQ(first[i + 1], double(int(first[i + 1])));
    }
    EXPECT_EQ(Random(0), 0);
    EXPECT_EQ(Random(-5), 0);
    EXPECT_EQ(Random(1), 0);
}

}  // namespace
}  // namespace platform
