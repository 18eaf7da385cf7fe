// Byte flips in each file of a small sound table (records with memos, deleted
// slots, three indexes, a long full-text parameter chain), each damaged copy
// repaired and verified in a forked child. A repair may refuse a table it
// cannot open with an engine error, but never crashes; once it ran, the verify
// after it may report only what the repair logged as "error cannot be fixed",
// and a table that verifies reads through every index.
//
// VARNOK_DAMAGE_CASES sets the number of cases (default 96) and
// VARNOK_DAMAGE_SEED their seed (default fixed; `make stress` draws one and
// prints it); VARNOK_DAMAGE_CASE runs that one case alone and shows its logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>

#include "damage_check_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

// Repairs and verifies the table in `folder`; throws std::logic_error naming a
// line the verify should not have found.
// With `show` both logs go to the standard error.
void RepairThenVerify(const std::string& folder, bool show) {
    ClosedTable table(folder);
    std::vector<std::string> repaired, verified;
    table.Run(false, false, repaired);
    const std::set<std::string> allowed = UnfixableFindings(repaired);
    const bool sound = table.Run(true, false, verified);
    if (show) {
        for (const std::string& line : repaired) std::fprintf(stderr, "repair: %s\n", line.c_str());
        for (const std::string& line : verified) std::fprintf(stderr, "verify: %s\n", line.c_str());
    }
    for (const std::string& line : VerifyFindings(verified)) {
        if (allowed.count(line) == 0) {
            std::fprintf(stderr, "verify after repair: %s\n", line.c_str());
            throw std::logic_error(line);
        }
    }
    if (!sound) return;
    table.Cursor.OpenCursor();
    for (int32_t index = 0; index < IndexCount; ++index) WalkIds(table.Cursor, index, true);
}

constexpr int Shards = 4;

class RepairDamageTest : public ::testing::TestWithParam<int> {};

TEST_P(RepairDamageTest, RepairNeverCrashesAndLeavesOnlyWhatItCannotFix) {
    const int shard = GetParam();
    const int64_t cases = EnvNumber("VARNOK_DAMAGE_CASES", 96);
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_DAMAGE_SEED", 23));
    std::printf("seed %u, %lld cases, shard %d of %d\n", seed, static_cast<long long>(cases), shard, Shards);

    CursorProgram program;
    MakeSmallParts(program);
    {
        // Full-text parameters long enough for a chain of several pages.
        auto cursor = program.Open(TableName, true);
        std::vector<std::string> words;
        for (int i = 0; i < 300; ++i) words.push_back("word" + std::to_string(i));
        cursor->SetTextIndexParams(words, TDataEngine::GetDefaultSpaceChars(), TDataEngine::GetDefaultIncludeChars());
    }
    std::string sound[3];
    for (int f = 0; f < 3; ++f) sound[f] = program.Folder.ReadFile(std::string(TableName) + TableExtensions[f]);

    TempFolder work;
    std::map<std::string, int> outcomes;
    std::vector<std::string> findings;
    const int64_t only = EnvNumber("VARNOK_DAMAGE_CASE", -1);
    for (int64_t n = shard; n < cases; n += Shards) {
        if (only >= 0 && n != only) continue;
        std::mt19937 random(seed + uint32_t(n));
        const int file = int(n % 3);
        std::string images[3] = {sound[0], sound[1], sound[2]};
        std::string& image = images[file];
        // Headers and descriptors are small next to the rest: every other case
        // aims at the first 2 KB.
        const size_t span = n % 2 == 0 ? std::min<size_t>(image.size(), 2048) : image.size();
        std::string what = TableExtensions[file];
        for (int i = 0, flips = 1 + int(random() % 4); i < flips; ++i) {
            const size_t at = random() % span;
            image[at] = char(random() % 2 ? image[at] ^ (1 << (random() % 8)) : random());
            what += " " + std::to_string(at);
        }
        for (int f = 0; f < 3; ++f) work.WriteFile(std::string(TableName) + TableExtensions[f], images[f]);
        uint16_t code = 0;
        const std::string folder = work.Engine();
        const Outcome outcome = RunOutcome(
            [&] {
                alarm(60);  // a child that neither ends nor fails is a finding too
                RepairThenVerify(folder, only >= 0);
            },
            &code);
        ++outcomes[std::string(OutcomeName(outcome)) + (outcome == Outcome::EngineError ? " " + std::to_string(code) : "")];
        if (outcome == Outcome::Success || outcome == Outcome::EngineError) continue;
        findings.push_back("case " + std::to_string(n) + ": " + what + ": " + OutcomeName(outcome));
    }
    for (const auto& [outcome, count] : outcomes) std::printf("%6d %s\n", count, outcome.c_str());
    for (const std::string& finding : findings) std::printf("finding: %s\n", finding.c_str());
    EXPECT_TRUE(findings.empty()) << findings.size() << " cases crashed or verified with findings left";
}

INSTANTIATE_TEST_SUITE_P(Shards, RepairDamageTest, ::testing::Range(0, Shards));

}  // namespace
}  // namespace varnok4_test
