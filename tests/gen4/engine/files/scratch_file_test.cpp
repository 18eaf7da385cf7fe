// A scratch file answers every transfer as a disk file does, whether its bytes
// are still in memory or have outgrown it; it reaches the disk only then, and
// through the registry it keeps its bytes between a close and the next open.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/sync.h"

using namespace varnok4;
using varnok4_test::TempFolder;

namespace {

// One step of a random run: a seek, a write, a read, a cut or a size asked.
struct Outcome {
    int64_t Value = 0;
    std::string Bytes;
    bool operator==(const Outcome&) const = default;
};

// The same random steps on `file` (one handle) from a fixed seed; positions
// range over twice `span`, so the file crosses the scratch file's bound.
std::vector<Outcome> RandomSteps(TBaseFile& file, int64_t span, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Outcome> outcomes;
    const int32_t handle = file.CreateHandle();
    outcomes.push_back({handle > 0, {}});
    std::vector<uint8_t> bytes(70000);
    for (int step = 0; step < 300; ++step) {
        const int64_t at = int64_t(random() % uint64_t(2 * span));
        const int32_t count = int32_t(random() % bytes.size());
        Outcome outcome;
        switch (random() % 6) {
            case 0:
            case 1:
                file.Seek(handle, SeekFromStart, at);
                for (int32_t i = 0; i < count; ++i) bytes[size_t(i)] = uint8_t(random());
                outcome.Value = file.Write(handle, bytes.data(), count);
                break;
            case 2: {
                outcome.Value = file.Seek(handle, SeekFromStart, at);
                std::vector<uint8_t> read(size_t(count) + 1);
                const int32_t done = file.Read(handle, read.data(), count);
                outcome.Value = done;
                if (done > 0) outcome.Bytes.assign(reinterpret_cast<char*>(read.data()), size_t(done));
                break;
            }
            case 3: {
                std::vector<uint8_t> read(size_t(count) + 1);
                const int32_t done = file.ReadAt(handle, read.data(), count, at);
                outcome.Value = done;
                if (done > 0) outcome.Bytes.assign(reinterpret_cast<char*>(read.data()), size_t(done));
                break;
            }
            case 4:
                if (random() % 4 == 0) {
                    file.Seek(handle, SeekFromStart, at / 2);
                    outcome.Value = file.Write(handle, nullptr, 0);
                }
                break;
            default: outcome.Value = file.Seek(handle, SeekFromEnd, 0); break;
        }
        outcomes.push_back(outcome);
    }
    outcomes.push_back({file.GetSize(), {}});
    outcomes.push_back({file.Flush(handle), {}});
    file.CloseHandle(handle);
    return outcomes;
}

}  // namespace

// Random writes, reads, cuts and seeks give what a disk file gives, in memory
// (a small span) and across the bound (the file moves to the disk midway).
TEST(ScratchFile, AnswersAsADiskFileInMemoryAndAcrossTheBound) {
    TempFolder dir;
    for (const int64_t span : {int64_t(20000), TScratchFile::MemoryBound}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            TPhysicalFile disk(nullptr);
            disk.FileName = dir.Path("disk.dat");
            TScratchFile scratch(nullptr);
            scratch.FileName = dir.Path("scratch.dat");
            const std::vector<Outcome> expected = RandomSteps(disk, span, seed);
            const std::vector<Outcome> got = RandomSteps(scratch, span, seed);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], expected[i]) << "span " << span << ", seed " << seed << ", step " << i;
            EXPECT_EQ(scratch.OnDisk(), dir.Exists("scratch.dat")) << span << " " << seed;
            if (span < TScratchFile::MemoryBound / 2) {
                EXPECT_FALSE(scratch.OnDisk()) << seed;
            }
            scratch.Delete();
            EXPECT_FALSE(dir.Exists("scratch.dat"));
            disk.Delete();
        }
    }
}

// Through the registry: made in memory with no file on disk, closed and
// opened again with its bytes, gone with the last handle of a temporary open;
// grown past the bound it is on disk and still reads the same.
TEST(ScratchFile, RegistryKeepsItUntilItIsDeleted) {
    TempFolder dir;
    TCriticalSection* physical = CriticalSectionCreate();
    TCriticalSection* memory = CriticalSectionCreate();
    {
        TFileRegistry registry(nullptr, physical, memory);
        const std::string name = dir.Path("r.dat");
        TBaseFile* file = nullptr;
        const int32_t made = registry.CreateFile(name, false, file, false, false, true);
        ASSERT_GT(made, 0);
        ASSERT_NE(dynamic_cast<TScratchFile*>(file), nullptr);
        const std::string text = "the rows of a statement";
        EXPECT_EQ(file->Write(made, text.data(), int32_t(text.size())), int32_t(text.size()));
        EXPECT_EQ(registry.CloseFile(file, false, made), 0);
        EXPECT_FALSE(dir.Exists("r.dat")) << "nothing reached the disk";
        EXPECT_TRUE(registry.FileExists(name, false));

        bool onDisk = false, readOnly = false;
        const int32_t opened = registry.OpenFile(name, false, file, onDisk, readOnly, true, true, false);
        ASSERT_GT(opened, 0);
        std::string read(text.size(), '\0');
        EXPECT_EQ(file->ReadAt(opened, read.data(), int32_t(read.size()), 0), int32_t(text.size()));
        EXPECT_EQ(read, text);

        // Past the bound: the disk file holds everything written so far.
        std::vector<char> large(size_t(TScratchFile::MemoryBound), 'x');
        file->Seek(opened, SeekFromEnd, 0);
        EXPECT_EQ(file->Write(opened, large.data(), int32_t(large.size())), int32_t(large.size()));
        EXPECT_TRUE(dir.Exists("r.dat"));
        EXPECT_EQ(dir.ReadFile("r.dat").substr(0, text.size()), text);
        EXPECT_EQ(file->GetSize(), int64_t(text.size() + large.size()));

        EXPECT_EQ(registry.CloseFile(file, false, opened), 0);
        EXPECT_FALSE(dir.Exists("r.dat")) << "a temporary open deletes it with its last handle";
        EXPECT_FALSE(registry.FileExists(name, false));
    }
    CriticalSectionFree(physical);
    CriticalSectionFree(memory);
}
