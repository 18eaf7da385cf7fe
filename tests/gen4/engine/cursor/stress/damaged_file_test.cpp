// Damaged copies of a small sound table (records with memos, deleted slots,
// three indexes, 1 KB index pages), each region of each file damaged in turn
// by bit flips, boundary int32 writes, truncation and extension. Each damaged
// copy is used, verified and repaired, each on a copy of its own and in a
// forked child, each stage under a timer and the allocation limit. Engine
// errors are allowed; findings are:
// - a crash, a sanitizer report, another exception, a stage beyond 10 s or an
//   allocation beyond 256 MB;
// - a verify that writes to the files;
// - a table that verify calls sound and that fails the full use check (every
//   order counts the same records both ways, every record found by each of
//   its keys, every memo read), damaged or repaired;
// - a repair that refuses the table with its error and changed the files all
//   the same, or after which verify finds what it did not call unfixable.
// Each shard prints its outcomes by stage and its findings by kind, and the
// program the summary of all the shards it ran.
//
// VARNOK_DAMAGE_CASES sets the number of cases (default 128: each region
// meets each kind of damage twice with a forced index rebuild and twice
// without; `make stress` runs 4000) and VARNOK_DAMAGE_SEED their seed (default
// fixed; `make stress` draws one and prints it); VARNOK_DAMAGE_ONLY replays
// the one case of that number. Each copy is also verified and repaired unless
// VARNOK_DAMAGE_VERIFY is 0; then it is only used.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "damage_check_support.h"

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
        // Named by every byte and bit flipped, so that a finding can be read.
        what = DamageNames[damage];
        for (int i = 0, flips = 1 + int(random() % 3); i < flips; ++i) {
            const size_t byte = region.Start + random() % span;
            const int bit = int(random() % 8);
            if (byte < image.size()) image[byte] = char(image[byte] ^ (1 << bit));
            what += (i == 0 ? " at " : ", ") + std::to_string(byte) + " bit " + std::to_string(bit);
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

// What the cases of a run found: outcomes by stage, findings by kind.
struct Tally {
    int64_t Cases = 0;
    std::map<std::string, int> Outcomes;      // "stage: outcome" -> cases
    std::map<std::string, int> FindingKinds;  // kind -> cases
    std::vector<std::string> Findings;        // one line each
    int SoundButUnusable = 0;                 // verify said sound, the use check failed
    int SoundButUnusableAfterRepair = 0;      // the same after a repair

    void Finding(const std::string& where, const std::string& kind, const std::string& detail) {
        ++FindingKinds[kind];
        Findings.push_back(where + ": " + kind + (detail.empty() ? "" : " (" + detail + ")"));
    }
    void Add(const Tally& other) {
        Cases += other.Cases;
        for (const auto& [what, count] : other.Outcomes) Outcomes[what] += count;
        for (const auto& [kind, count] : other.FindingKinds) FindingKinds[kind] += count;
        Findings.insert(Findings.end(), other.Findings.begin(), other.Findings.end());
        SoundButUnusable += other.SoundButUnusable;
        SoundButUnusableAfterRepair += other.SoundButUnusableAfterRepair;
    }
    void Print(const char* title) const {
        std::printf("%s: %lld cases\n", title, static_cast<long long>(Cases));
        for (const char* stage : {"use: ", "verify: ", "repair: ", "forced repair: ", "verify after repair: "})
            for (const auto& [what, count] : Outcomes)
                if (what.rfind(stage, 0) == 0) std::printf("%7d  %s\n", count, what.c_str());
        std::printf("verify sound but unusable: %d (damaged copies), %d (repaired copies)\n", SoundButUnusable,
                    SoundButUnusableAfterRepair);
        std::printf("findings by kind:%s\n", FindingKinds.empty() ? " none" : "");
        for (const auto& [kind, count] : FindingKinds) std::printf("%7d  %s\n", count, kind.c_str());
        for (const std::string& finding : Findings) std::printf("finding: %s\n", finding.c_str());
    }
};

// The whole run's tally (the shards of one program), printed at its end.
Tally& RunTally() {
    static Tally tally;
    return tally;
}

class PrintRunTally : public ::testing::Environment {
public:
    void TearDown() override {
        if (RunTally().Cases > 0) RunTally().Print("damaged-file cases, all shards of this run");
    }
};
const auto* const RunTallyPrinter = ::testing::AddGlobalTestEnvironment(new PrintRunTally);

// The cases run in eight shards (every eighth case each), so that a parallel
// test run takes them side by side.
constexpr int Shards = 8;
// Case n damages region n % 8 by damage (n / 8) % 4 and forces an index
// rebuild when (n / 32) % 2 is 1, so 64 cases meet each combination once. Two
// rounds of them keep each shard well inside its time limit on a busy machine.
constexpr int64_t DefaultCases = 128;

class DamagedFileTest : public ::testing::TestWithParam<int> {};

TEST_P(DamagedFileTest, DamagedTablesAreUsedVerifiedAndRepairedSoundly) {
    const int shard = GetParam();
    const int64_t cases = EnvNumber("VARNOK_DAMAGE_CASES", DefaultCases);
    const uint32_t seed = uint32_t(EnvNumber("VARNOK_DAMAGE_SEED", 17));
    const bool verifyAndRepair = VerifyAndRepairDamage();
    std::printf("seed %u, %lld cases, shard %d of %d, %s\n", seed, static_cast<long long>(cases), shard, Shards,
                verifyAndRepair ? "used, verified and repaired" : "used");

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

    // Each damaged copy is used, verified and repaired, each on a copy of its own.
    TempFolder useCopy, verifyCopy, repairCopy, errors;
    const std::string errorPath = errors.OsPath("stderr");
    Tally tally;
    // VARNOK_DAMAGE_ONLY replays one case of the run.
    const int64_t only = EnvNumber("VARNOK_DAMAGE_ONLY", -1);
    for (int64_t n = shard; n < cases; n += Shards) {
        if (only >= 0 && n != only) continue;
        std::mt19937 random(seed + uint32_t(n));
        const Region& region = regions[size_t(n) % regions.size()];
        const Damage damage = Damage((n / int64_t(regions.size())) % 4);
        const bool forceIndexRebuild = (n / 32) % 2 == 1;
        std::string images[3] = {sound[0], sound[1], sound[2]};
        const std::string what = DamageRegion(images[region.File], region, damage, random);
        const std::string where = "case " + std::to_string(n) + ", " + region.Name + ", " + what;
        // Engine errors are counted by region and damage, for what they tell of the engine.
        auto outcome = [&](const std::string& stage, const std::string& result) {
            ++tally.Outcomes[stage + ": " + result +
                             (result.rfind("engine error", 0) == 0
                                  ? std::string(" (") + region.Name + ", " + DamageNames[damage] + ")"
                                  : "")];
        };
        ++tally.Cases;
        // A child that did not end normally is a finding of its stage.
        auto failed = [&](const GuardedRun& run) {
            if (run.Failure.empty()) return false;
            tally.Finding(where, run.Stage() + ": " + run.Failure, run.Detail);
            return true;
        };

        WriteTableImages(useCopy, images);
        const GuardedRun use = RunGuarded(errorPath, [&](const Reporter& r) { UseStage(r, useCopy.Engine()); });
        if (!failed(use)) outcome("use", use.Value("use"));

        if (!verifyAndRepair) continue;
        WriteTableImages(verifyCopy, images);
        const GuardedRun verify =
            RunGuarded(errorPath, [&](const Reporter& r) { VerifyStage(r, verifyCopy.Engine()); });
        const bool verifyFailed = failed(verify);
        const std::string verdict = verify.Value("verify");
        if (!verdict.empty()) {
            outcome("verify", verdict);
            if (verdict == "unsound" && use.Value("use") == "works") ++tally.Outcomes["verify: unsound, use works"];
            const std::vector<std::string> after = TableImages(verifyCopy);
            if (!std::equal(after.begin(), after.end(), images)) tally.Finding(where, "verify wrote the files", "");
        }
        if (const std::string check = verify.Value("check"); !verifyFailed && !check.empty() && check != "passes") {
            ++tally.SoundButUnusable;
            tally.Finding(where, "verify sound but unusable", check);
        }

        WriteTableImages(repairCopy, images);
        const GuardedRun repair = RunGuarded(
            errorPath, [&](const Reporter& r) { RepairStage(r, repairCopy.Engine(), forceIndexRebuild); });
        if (failed(repair)) continue;
        const std::string repaired = repair.Value("repair");
        outcome(forceIndexRebuild ? "forced repair" : "repair", repaired);
        if (repaired != "done") {
            const std::vector<std::string> after = TableImages(repairCopy);
            if (!std::equal(after.begin(), after.end(), images))
                tally.Finding(where, "repair refused and changed the files", repaired);
            continue;
        }
        outcome("verify after repair", repair.Value("reverify"));
        if (const std::string left = repair.Value("left"); !left.empty())
            tally.Finding(where, "verify after repair finds what repair did not call unfixable", left);
        if (!DroppedIndexesLogged(repair, IndexCount))
            tally.Finding(where, "repair dropped an index without a word", repair.Value("indexes") + " kept");
        if (const std::string check = repair.Value("recheck"); !check.empty() && check != "passes") {
            ++tally.SoundButUnusableAfterRepair;
            tally.Finding(where, "repaired, verify sound but unusable", check);
        }
    }
    tally.Print(("shard " + std::to_string(shard)).c_str());
    RunTally().Add(tally);
    EXPECT_TRUE(tally.Findings.empty()) << tally.Findings.size() << " findings";
}

INSTANTIATE_TEST_SUITE_P(Shards, DamagedFileTest, ::testing::Range(0, Shards));

}  // namespace
}  // namespace varnok4_test
