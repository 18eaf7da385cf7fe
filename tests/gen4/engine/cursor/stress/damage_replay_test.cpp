// Damage that verify and repair must see as use sees it, each made by hand on
// the small parts table so that it happens the same way every run: a raised
// physical record count, an index file cut inside its descriptors, a damaged
// header of a secondary index's leaf page, a BLOB block count left behind by
// a killed commit, and a data file cut inside its records. Each stage (open,
// verify, repair and the verify after it) runs in a guarded child: beyond
// 10 s or 256 MB at once is a failure. A verify never writes; a table that
// verify calls sound passes the full use check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "damage_check_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::hardening;

constexpr int64_t DataNextRecordOffset = 29;  // physical record count + 1
constexpr int64_t DataRecordSizeOffset = 45;  // uint16
constexpr int64_t BlobNextBlockOffset = 29;   // block count + 1
constexpr int64_t BlobBlockSize = 512;        // the parts table's

// The parts whose ids `keep` keeps.
std::map<int32_t, Part> Only(const std::map<int32_t, Part>& parts, const std::function<bool(int32_t)>& keep) {
    std::map<int32_t, Part> kept;
    for (const auto& [id, part] : parts)
        if (keep(id)) kept[id] = part;
    return kept;
}

// The full use check, then the records in natural order hold exactly
// `parts`, memos included (whatever indexes the table keeps).
ContentCheck Holds(const std::map<int32_t, Part>& parts) {
    return [parts](TDataCursor& cursor) {
        std::string difference = CheckUsable(cursor);
        if (!difference.empty()) return difference;
        std::map<int32_t, Part> held;
        cursor.SwitchToIndex(255);
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == FetchOk) held[IdOf(cursor, record.data())] = ReadPart(cursor, record);
        if (held.size() != parts.size())
            return "the table holds " + std::to_string(held.size()) + " parts, expected " + std::to_string(parts.size());
        for (const auto& [id, part] : parts)
            if (held.count(id) == 0 || !(held[id] == part)) return "part " + std::to_string(id) + " lost or changed";
        return std::string();
    };
}

class DamageReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VerifyAndRepairDamage()) GTEST_SKIP() << "VARNOK_DAMAGE_VERIFY is 0";
        Parts = MakeSmallParts(Program);
    }

    std::string Path(const std::string& extension) { return FilePath(Program, extension); }

    // A copy of the table as it now lies in the program's folder.
    std::vector<std::string> Images() { return TableImages(Program.Folder); }

    GuardedRun Guarded(const std::function<void(const Reporter&)>& body) {
        return RunGuarded(Errors.OsPath("stderr"), body);
    }

    // Opened by a program of its own and used: "works" or the engine error.
    std::string Use(const std::vector<std::string>& images) {
        WriteTableImages(Copy, images.data());
        const GuardedRun run = Guarded([&](const Reporter& r) { UseStage(r, Copy.Engine()); });
        EXPECT_EQ(run.Failure, "") << run.Stage() << ": " << run.Detail;
        return run.Value("use");
    }

    // Verified on a copy of its own, which the verify must leave as it was;
    // a sound answer must pass `check`.
    GuardedRun Verify(const std::vector<std::string>& images, const ContentCheck& check) {
        WriteTableImages(Copy, images.data());
        const GuardedRun run = Guarded([&](const Reporter& r) { VerifyStage(r, Copy.Engine(), check); });
        EXPECT_EQ(run.Failure, "") << run.Stage() << ": " << run.Detail;
        EXPECT_TRUE(TableImages(Copy) == images) << "the verify wrote to the files";
        if (run.Value("verify") == "sound") {
            EXPECT_EQ(run.Value("check"), "passes") << "verify called the table sound";
        }
        return run;
    }

    // Repaired on a copy of its own; the verify after it must answer sound
    // and the table pass `check`.
    GuardedRun Repair(const std::vector<std::string>& images, bool forceIndexRebuild, const ContentCheck& check) {
        WriteTableImages(Copy, images.data());
        const GuardedRun run =
            Guarded([&](const Reporter& r) { RepairStage(r, Copy.Engine(), forceIndexRebuild, check); });
        EXPECT_EQ(run.Failure, "") << run.Stage() << ": " << run.Detail;
        EXPECT_EQ(run.Value("repair"), "done");
        EXPECT_EQ(run.Value("reverify"), "sound") << "left: " << run.Value("left");
        EXPECT_EQ(run.Value("recheck"), "passes");
        return run;
    }

    // The damage seen by verify (unsound) and mended by both repairs, plain
    // and with every index rebuilt; `more` checks each repair's run further.
    // The verify's run.
    GuardedRun ExpectFoundAndMended(const std::vector<std::string>& images, const ContentCheck& check,
                                    const std::function<void(const GuardedRun&)>& more = {}) {
        const GuardedRun verify = Verify(images, check);
        EXPECT_EQ(verify.Value("verify"), "unsound");
        for (bool force : {false, true}) {
            SCOPED_TRACE(force ? "forced index rebuild" : "repair");
            const GuardedRun repair = Repair(images, force, check);
            if (more) more(repair);
        }
        return verify;
    }

    CursorProgram Program;
    std::map<int32_t, Part> Parts;
    TempFolder Copy, Errors;
};

// Whether a use stage's outcome is one of the errors of a damaged table.
bool IsRefusedAsDamaged(const std::string& use) {
    const std::string prefix = "engine error ";
    return use.rfind(prefix, 0) == 0 && IsCorruptTableError(uint16_t(std::stoi(use.substr(prefix.size()))));
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The data header's physical record count raised (one flipped bit in it, its
// top byte set): open refuses it, verify answers soon and unsound without
// sizing anything from the count, and repair takes the count from the file.
TEST_F(DamageReplayTest, ARaisedRecordCountIsBoundedByTheFile) {
    const std::vector<std::string> sound = Images();
    const struct {
        const char* Name;
        int64_t Offset;  // of the byte changed
        uint8_t Flip;    // bits flipped in it
    } cases[] = {
        {"bit 20 flipped", DataNextRecordOffset + 2, 0x10},
        {"top byte set", DataNextRecordOffset + 3, 0x7F},
        {"top byte 1", DataNextRecordOffset + 3, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> images = sound;
        images[0][size_t(c.Offset)] = char(images[0][size_t(c.Offset)] ^ c.Flip);
        EXPECT_PRED1(IsRefusedAsDamaged, Use(images));
        const GuardedRun verify = ExpectFoundAndMended(images, Holds(Parts));
        EXPECT_TRUE(AnyLineHas(verify.Values("verify log"), "larger than the file"))
            << "no finding says the count is larger than the file";
    }
}

// The index file cut to 1950 bytes, inside the descriptor of the second
// index: refused at open, unsound to verify, and repaired without a silently
// empty index: every index the table keeps holds every record, and the repair
// log says which indexes were lost.
TEST_F(DamageReplayTest, AShortIndexFileIsRefusedAndNeverRemadeEmpty) {
    std::vector<std::string> images = Images();
    images[1].resize(1950);
    EXPECT_PRED1(IsRefusedAsDamaged, Use(images));
    ExpectFoundAndMended(images, Holds(Parts), [](const GuardedRun& repair) {
        EXPECT_TRUE(DroppedIndexesLogged(repair, IndexCount))
            << "the table keeps " << repair.Value("indexes") << " indexes and the repair log names none lost";
    });
}

// One flipped bit in the header of a leaf page of ByName: every scan of that
// index is refused, so verify must answer unsound, and both repairs rebuild it.
TEST_F(DamageReplayTest, ADamagedSecondaryLeafHeaderIsSeenByVerify) {
    const IndexPages pages(Path(".idx"));
    ASSERT_GE(pages.NameLeaves.size(), 3u);
    const int64_t leaf = PageOffset(pages.NameLeaves[1]);
    const struct {
        const char* Name;
        int64_t Offset;
        uint8_t Flip;
    } cases[] = {
        {"key count", leaf + PageKeyCountOffset, 0x20},
        {"page type", leaf + PageTypeOffset, 0x04},
        {"next link", leaf + PageNextOffset + 2, 0x01},
        {"prior link", leaf + PagePriorOffset + 2, 0x01},
    };
    const std::vector<std::string> sound = Images();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> images = sound;
        images[1][size_t(c.Offset)] = char(images[1][size_t(c.Offset)] ^ c.Flip);
        // The damage as use meets it: a scan of ByName one way or the other.
        WriteTableImages(Copy, images.data());
        const GuardedRun scan = Guarded([&](const Reporter& r) {
            r.Stage("scan");
            r.Say("scan: " + EngineErrorOr([&] {
                      PartsProgram program(Copy.Engine());
                      WalkIds(*program.Cursor, ByNameIndex, true);
                      WalkIds(*program.Cursor, ByNameIndex, false);
                      return std::string("works");
                  }));
        });
        ASSERT_EQ(scan.Value("scan"), "engine error " + std::to_string(VARNOK_INDEXCORRUPT));
        ExpectFoundAndMended(images, Holds(Parts));
    }
}

// A commit that added a memo, killed after the BLOB blocks and the data file
// were written and before the BLOB header: the block count stays below the
// blocks the data file names. A count beyond the file is the other way round.
// Open refuses both; repair takes the count from the file.
TEST_F(DamageReplayTest, AWrongBlobBlockCountIsRefusedAtOpen) {
    const std::string blobPath = Path(".blb");
    const std::string before = Program.Folder.ReadFile(std::string(TableName) + ".blb");
    std::map<int32_t, Part> parts = Parts;
    parts[61] = MakePart(61, 0);
    parts[61].Notes = std::string(20000, 'k');  // more than the free blocks hold
    {
        auto cursor = Program.Open(TableName);
        AppendPart(*cursor, 61, parts[61]);
    }
    std::vector<std::string> grown = Images();
    ASSERT_GT(grown[2].size(), before.size() + 8 * BlobBlockSize);

    std::vector<std::string> killed = grown;
    killed[2].replace(0, 512, before.substr(0, 512));
    std::vector<std::string> beyond = grown;
    const int32_t count = ReadInt32At(blobPath, BlobNextBlockOffset);
    for (int i = 0; i < 4; ++i) beyond[2][size_t(BlobNextBlockOffset + i)] = char(uint32_t(count + 8) >> (8 * i));

    for (const auto* images : {&killed, &beyond}) {
        SCOPED_TRACE(images == &killed ? "header of before the commit" : "count beyond the file");
        EXPECT_PRED1(IsRefusedAsDamaged, Use(*images));
        ExpectFoundAndMended(*images, Holds(parts));
    }
}

// The data file cut inside a record (a copy that stopped, a full disk):
// repair keeps the whole records before the cut, logs the partial one as
// lost and sets the counts from the file.
TEST_F(DamageReplayTest, ADataFileCutInsideItsRecordsIsSalvaged) {
    const std::vector<std::string> sound = Images();
    const int64_t recordSize = ReadInt32At(Path(".dat"), DataRecordSizeOffset) & 0xFFFF;
    const int64_t dataOffset = 512 + 768 * int64_t(PartsFields().size());
    ASSERT_EQ(int64_t(sound[0].size()), dataOffset + 60 * recordSize);
    const struct {
        int32_t Partial;  // the physical record cut
        int64_t Kept;     // its bytes before the cut
    } cuts[] = {{31, recordSize / 2}, {31, 1}, {59, recordSize - 1}, {1, 9}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE("record " + std::to_string(cut.Partial) + " cut after " + std::to_string(cut.Kept) + " bytes");
        std::vector<std::string> images = sound;
        images[0].resize(size_t(dataOffset + (cut.Partial - 1) * recordSize + cut.Kept));
        const std::map<int32_t, Part> whole = Only(Parts, [&](int32_t id) { return id < cut.Partial; });
        EXPECT_PRED1(IsRefusedAsDamaged, Use(images));
        const std::string partial = "physical record # " + std::to_string(cut.Partial);
        ExpectFoundAndMended(images, Holds(whole), [&](const GuardedRun& repair) {
            EXPECT_TRUE(AnyLineHas(repair.Values("repair log"), partial)) << "the repair log does not name " << partial;
        });
    }
}

}  // namespace
}  // namespace varnok4_test
