// Damaged copies of a small sound table (records with memos, deleted slots,
// three indexes, 1 KB index pages), each region of each file damaged in turn
// by bit flips, boundary int32 writes, truncation and extension, and each copy
// opened and used in a forked child. Success and engine errors are the only
// outcomes allowed: a crash, a sanitizer report, another exception or a child
// that does not finish is a finding.
//
// VARNOK_DAMAGE_CASES sets the number of cases (default 320) and
// VARNOK_DAMAGE_SEED their seed (default fixed; `make stress` draws one and
// prints it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "hardening_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// A region of one of the three files: [Start, End).
struct Region {
    const char* Name;
    int File;
    size_t Start;
    size_t End;
};

enum Damage { BitFlips, BoundaryInt32, Truncation, Extension };
const char* const DamageNames[] = {"bit flips", "boundary int32", "truncation", "extension"};

// Damages `image` inside the region; the description says how.
std::string DamageRegion(std::string& image, const Region& region, Damage damage, std::mt19937& random) {
    const size_t end = std::min(region.End, image.size());
    const size_t span = end > region.Start ? end - region.Start : 1;
    const size_t at = region.Start + random() % span;
    std::string what = std::string(DamageNames[damage]) + " at " + std::to_string(at);
    switch (damage) {
    case BitFlips:
        for (int i = 0, flips = 1 + int(random() % 3); i < flips; ++i) {
            const size_t byte = region.Start + random() % span;
            if (byte < image.size()) image[byte] = char(image[byte] ^ (1 << (random() % 8)));
        }
        break;
    case BoundaryInt32: {
        const size_t aligned = random() % 2 ? at & ~size_t(3) : at;
        const int32_t value = BoundaryValues[random() % BoundaryValueCount];
        for (size_t i = 0; i < 4 && aligned + i < image.size(); ++i) image[aligned + i] = char(uint32_t(value) >> (8 * i));
        what = std::string(DamageNames[damage]) + " " + std::to_string(value) + " at " + std::to_string(aligned);
        break;
    }
    case Truncation:
        image.resize(std::min(at, image.size()));
        break;
    case Extension: {
        const size_t extra = 1 + random() % 3000;
        for (size_t i = 0; i < extra; ++i) image.push_back(char(random()));
        what = std::string(DamageNames[damage]) + " by " + std::to_string(extra);
        break;
    }
    }
    return what;
}

// The cases run in eight shards (every eighth case each), so that a parallel
// test run takes them side by side.
constexpr int Shards = 8;

class DamagedFileTest : public ::testing::TestWithParam<int> {};

TEST_P(DamagedFileTest, DamagedTablesGiveEngineErrorsOrWork) {
    const int shard = GetParam();
    const int64_t cases = EnvNumber("VARNOK_DAMAGE_CASES", 320);
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_DAMAGE_SEED", 17));
    std::printf("seed %u, %lld cases, shard %d of %d\n", seed, static_cast<long long>(cases), shard, Shards);

    CursorProgram program;
    MakeSmallParts(program);
    std::string sound[3];
    for (int f = 0; f < 3; ++f) sound[f] = program.Folder.ReadFile(std::string(TableName) + TableExtensions[f]);
    const size_t dataOffset = 512 + 768 * PartsFields().size();
    const std::vector<Region> regions = {
        {"data header", 0, 0, 512},          {"field descriptors", 0, 512, dataOffset},
        {"records", 0, dataOffset, sound[0].size()}, {"index header", 1, 0, 512},
        {"index descriptors", 1, 512, 25088}, {"pages", 1, 25088, sound[1].size()},
        {"BLOB header", 2, 0, 512},          {"blocks", 2, 512, sound[2].size()},
    };

    TempFolder work;
    std::map<std::string, int> outcomes;
    std::vector<std::string> findings;
    for (int64_t n = shard; n < cases; n += Shards) {
        std::mt19937 random(seed + uint32_t(n));
        const Region& region = regions[size_t(n) % regions.size()];
        const Damage damage = Damage((n / int64_t(regions.size())) % 4);
        std::string images[3] = {sound[0], sound[1], sound[2]};
        const std::string what = DamageRegion(images[region.File], region, damage, random);
        for (int f = 0; f < 3; ++f) work.WriteFile(std::string(TableName) + TableExtensions[f], images[f]);
        uint16_t code = 0;
        const std::string folder = work.Engine();
        const Outcome outcome = RunOutcome(
            [&] {
                alarm(60);  // a child that neither ends nor fails is a finding too
                PartsProgram damaged(folder);
                ExerciseParts(*damaged.Cursor);
            },
            &code);
        ++outcomes[std::string(OutcomeName(outcome)) + (outcome == Outcome::EngineError ? " " + std::to_string(code) : "")];
        if (outcome == Outcome::Success || outcome == Outcome::EngineError) continue;
        findings.push_back("case " + std::to_string(n) + ": " + region.Name + ", " + what + ": " + OutcomeName(outcome));
    }
    for (const auto& [outcome, count] : outcomes) std::printf("%6d %s\n", count, outcome.c_str());
    for (const std::string& finding : findings) std::printf("finding: %s\n", finding.c_str());
    EXPECT_TRUE(findings.empty()) << findings.size() << " cases crashed or threw another error";
}

INSTANTIATE_TEST_SUITE_P(Shards, DamagedFileTest, ::testing::Range(0, Shards));

}  // namespace
}  // namespace varnok4_test
