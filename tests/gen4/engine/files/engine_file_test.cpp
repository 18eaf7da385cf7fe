/*
 * Exercises TEngineFile against real files in a temporary folder and against in-memory names. A
 * test usually builds an unopened object, sets its flags, then opens an existing file or creates a
 * new one, because the flags are read when the file is opened. Results are checked through return
 * values, the file position, and raised errors with their code, message and table name. Where
 * contents are compared on disk, the file is closed first. The same calls are checked on closed
 * files too, where some raise and others just report nothing.
 */
#include "gen4/engine/files/engine_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/os_file.h"

using namespace varnok4;
using varnok4_test::ExpectEngineError;
using varnok4_test::HeldByChild;
using varnok4_test::InstalledEngine;
using varnok4_test::PatternBytes;
using varnok4_test::TempFolder;

namespace {

class EngineFileTest : public ::testing::Test {
protected:
    // Returns an object that is not open yet, so a test can still change its flags or check how a
    // closed file behaves. No file is made on disk by this.
    std::unique_ptr<TEngineFile> FileNamed(const std::string& name, bool exclusive = false) {
        auto file = std::make_unique<TEngineFile>();
        file->FileName = Dir.Path(name);
        file->Exclusive = exclusive;
        return file;
    }

    // Files are locals of the test bodies, so they are destroyed before these members. A file
    // closed by its destructor therefore still has its engine and its folder.
    InstalledEngine Installed;
    TempFolder Dir;
};

}  // namespace

TEST_F(EngineFileTest, OpeningAMissingFileRaises11010AndCreatesNothing) {
    auto file = FileNamed("missing.dat");
    auto e = ExpectEngineError(VARNOK_OSENOENT, [&] { file->Open(); });
    EXPECT_EQ(e.TableName, Dir.Path("missing.dat"));
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 11010 Table or backup file '" + Dir.Path("missing.dat") +
                             "' does not exist");
    // A failed open must leave the object as if it had never been opened: flag clear, no file
    // pointer, handle 0.
    EXPECT_FALSE(file->IsOpen);
    EXPECT_EQ(file->File, nullptr);
    EXPECT_EQ(file->Handle, 0);
    EXPECT_FALSE(Dir.Exists("missing.dat"));
}

TEST_F(EngineFileTest, ExclusiveUseConflictsRaise11013) {
    Dir.WriteFile("t.dat", "abc");
    struct Case {
        const char* what;
        bool firstExclusive;
        bool secondExclusive;
    };
    // Exclusive use has to be refused in both directions: a shared open against an exclusive
    // holder, and an exclusive open against a shared one.
    const Case cases[] = {{"held exclusively", true, false}, {"exclusive asked while open", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = FileNamed("t.dat", c.firstExclusive);
        first->Open();
        // Both objects live only for one pass of the loop, so the next case starts with nothing
        // holding the file.
        auto second = FileNamed("t.dat", c.secondExclusive);
        auto e = ExpectEngineError(VARNOK_OSEACCES, [&] { second->Open(); });
        EXPECT_EQ(e.Message, "VARNOK Engine Error # 11013 Access denied to table or backup file '" +
                                 Dir.Path("t.dat") + "'");
        EXPECT_FALSE(second->IsOpen);
        EXPECT_EQ(second->File, nullptr);
        EXPECT_FALSE(second->ReadOnly);  // the opener's wish survives the failure
    }
}

TEST_F(EngineFileTest, AFileAnotherProgramHoldsExclusivelyRaises11013) {
    Dir.WriteFile("t.dat", "abc");
    // OsPath gives the name for the plain open() call below, while names from Path go to the
    // engine.
    const std::string path = Dir.OsPath("t.dat");
    // The descriptor is left open on purpose: a flock lock belongs to the open file and would go
    // with its last descriptor. LOCK_NB makes a refused lock return at once, so Ready turns false
    // instead of the test waiting.
    HeldByChild other([&] {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(other.Ready);
    auto file = FileNamed("t.dat");
    ExpectEngineError(VARNOK_OSEACCES, [&] { file->Open(); });
    EXPECT_FALSE(file->IsOpen);
}

TEST_F(EngineFileTest, ReadsAtTheEndRaise9217UnlessPartialReadsAreAllowed) {
    Dir.WriteFile("t.dat", std::string(100, 'x'));
    auto file = FileNamed("t.dat");
    file->Open();
    std::vector<uint8_t> buffer(512);
    ASSERT_EQ(file->Seek(SeekFromEnd, 0), 100);
    // At position 100 of 100 nothing is left. With the last argument false, fewer bytes than asked
    // is an error; with true, the count is returned, here 0.
    auto e = ExpectEngineError(VARNOK_READERR, [&] { file->Read(buffer.data(), 512, false); });
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 9217 Error reading from the table or backup file '" +
                             Dir.Path("t.dat") + "'");
    EXPECT_EQ(file->Read(buffer.data(), 512, true), 0);
    ASSERT_EQ(file->Seek(SeekFromStart, 40), 40);
    // From position 40 of 100 bytes, a request for 512 yields the remaining 60.
    EXPECT_EQ(file->Read(buffer.data(), 512, true), 60);
}

TEST_F(EngineFileTest, TransfersOnAClosedFileRaise) {
    auto file = FileNamed("t.dat");
    uint8_t byte = 0;
    // A closed file is a failed transfer even where short counts are accepted.
    ExpectEngineError(VARNOK_READERR, [&] { file->Read(&byte, 1, true); });
    ExpectEngineError(VARNOK_WRITEERR, [&] { file->Write(&byte, 1); });
    ExpectEngineError(VARNOK_READERR,
                      [&] { file->CopyToFile(Dir.Path("copy.dat"), 0, 10, nullptr, nullptr); });
    // Seek, LockRange and Lock do not raise on a closed file. Seek answers 0 rather than the 5
    // asked for, and LockRange answers false.
    EXPECT_EQ(file->Seek(SeekFromStart, 5), 0);
    EXPECT_FALSE(file->LockRange(true, 0, 1));
    file->Lock();  // nothing to hold, nothing to fail
    file->Unlock();
}

TEST_F(EngineFileTest, WriteOfZeroBytesEndsTheFileAndGetSizeKeepsThePosition) {
    auto file = FileNamed("t.dat");
    file->CreateFile();
    ASSERT_TRUE(file->IsOpen);
    const std::string bytes = PatternBytes(300, 7);
    file->Write(bytes.data(), 300);
    ASSERT_EQ(file->Seek(SeekFromStart, 120), 120);
    EXPECT_EQ(file->GetSize(), 300);
    // A seek of 0 from the current position moves nothing and so serves to ask for the position.
    EXPECT_EQ(file->Seek(SeekFromCurrent, 0), 120);
    // A write of zero bytes cuts the file at the current position: 300 bytes with the position at
    // 120 become 120 bytes. Callers must therefore not pass a zero count when they mean to write
    // nothing.
    file->Write(nullptr, 0);
    EXPECT_EQ(file->GetSize(), 120);
    file->Flush();
    file->Close();
    EXPECT_EQ(Dir.ReadFile("t.dat"), bytes.substr(0, 120));
}

// Every kind of file answers its size as a seek to its end does, and the
// position stays; a closed file has none.
TEST_F(EngineFileTest, GetSizeIsTheEndOfEveryKindOfFileAndKeepsThePosition) {
    struct Case {
        const char* Name;
        bool InMemory;
        bool Scratch;
        int64_t Size;
    };
    // The last case is 5000 bytes larger than MemoryBound, so the scratch file has to leave
    // memory, and the size must be right on that path as well.
    const Case cases[] = {
        {"disk", false, false, 5000},
        {"memory", true, false, 5000},
        {"scratch in memory", false, true, 5000},
        {"scratch spilled to disk", false, true, TScratchFile::MemoryBound + 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto file = FileNamed(std::string(c.Name) + ".dat");
        if (c.InMemory) file->FileName = "\\Memory\\size.dat";
        file->InMemory = c.InMemory;
        file->Scratch = c.Scratch;
        file->Temporary = c.Scratch;
        EXPECT_EQ(file->GetSize(), 0) << "closed";
        file->CreateFile();
        const std::string bytes = PatternBytes(size_t(c.Size), 3);
        file->Write(bytes.data(), int32_t(bytes.size()));
        // The last position lies 40 bytes past the end. Seeking there is allowed and must not
        // change the size by itself.
        for (const int64_t position : {int64_t(0), int64_t(17), c.Size, c.Size + 40}) {
            ASSERT_EQ(file->Seek(SeekFromStart, position), position);
            EXPECT_EQ(file->GetSize(), c.Size);
            EXPECT_EQ(file->Seek(SeekFromCurrent, 0), position);
        }
        // A write beyond the end grows the file; the end seek agrees.
        file->Write("x", 1);
        EXPECT_EQ(file->GetSize(), c.Size + 41);
        EXPECT_EQ(file->Seek(SeekFromCurrent, 0), c.Size + 41);
        ASSERT_EQ(file->Seek(SeekFromStart, 100), 100);
        file->Write(nullptr, 0);
        EXPECT_EQ(file->GetSize(), 100);
        EXPECT_EQ(file->Seek(SeekFromEnd, 0), 100);
        file->Close();
        EXPECT_EQ(file->GetSize(), 0) << "closed";
        if (!c.Scratch) file->Delete();
    }
}

TEST_F(EngineFileTest, RenameKeepsTheOldNameWhenItFails) {
    Dir.WriteFile("a.dat", "a");
    Dir.WriteFile("b.dat", "b");
    auto file = FileNamed("a.dat");
    // Renaming onto an existing name is refused rather than replacing that file. FileName may
    // change only after the rename has worked, or the object would point at somebody else's file.
    ExpectEngineError(VARNOK_OSEACCES, [&] { file->Rename(Dir.Path("b.dat")); });
    EXPECT_EQ(file->FileName, Dir.Path("a.dat"));
    file->Rename(Dir.Path("c.dat"));
    EXPECT_EQ(file->FileName, Dir.Path("c.dat"));
    EXPECT_TRUE(file->Exists());
    EXPECT_EQ(Dir.ReadFile("c.dat"), "a");
    file->Delete();
    EXPECT_FALSE(file->Exists());
    ExpectEngineError(VARNOK_OSENOENT, [&] { file->Delete(); });
}

TEST_F(EngineFileTest, LockRangesConflictWithinTheProcess) {
    Dir.WriteFile("t.dat", "abc");
    auto a = FileNamed("t.dat");
    auto b = FileNamed("t.dat");
    a->Open();
    b->Open();
    // The first argument takes the range when true and releases it when false. The range covers
    // 1000 to 1009, so 1005 collides although it is asked through another object of the same
    // process. The file has 3 bytes, so ranges may lie past its end.
    EXPECT_TRUE(a->LockRange(true, 1000, 10));
    EXPECT_FALSE(b->LockRange(true, 1005, 1));
    EXPECT_TRUE(a->LockRange(false, 1000, 10));
    EXPECT_TRUE(b->LockRange(true, 1005, 1));
}

TEST_F(EngineFileTest, TheDestructorReturnsTheHandle) {
    Dir.WriteFile("t.dat", "abc");
    {
        // Leaving the scope without Close leaves the release to the destructor. A handle still
        // held would make the second exclusive open raise 11013.
        auto file = FileNamed("t.dat", true);
        file->Open();
    }
    auto again = FileNamed("t.dat", true);
    again->Open();  // an exclusive open succeeds: nothing else holds the file
    EXPECT_TRUE(again->IsOpen);
}

TEST_F(EngineFileTest, CopiesGoThroughFilesAndStreams) {
    const std::string first = PatternBytes(150000, 1);
    const std::string second = PatternBytes(70000, 2);
    Dir.WriteFile("one.dat", first);
    Dir.WriteFile("two.dat", second);
    auto one = FileNamed("one.dat");
    auto two = FileNamed("two.dat");
    one->Open();
    two->Open();

    std::vector<int32_t> percents;
    // A lambda without captures converts to a plain function pointer, so the list of percents has
    // to travel through the context argument.
    auto progress = [](void* context, const std::string&, int32_t percent) {
        static_cast<std::vector<int32_t>*>(context)->push_back(percent);
    };
    one->CopyToFile(Dir.Path("one.cpy"), 6, 10, progress, &percents);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    auto restored = FileNamed("restored.dat");
    restored->CreateFile();
    restored->CopyFromFile(Dir.Path("one.cpy"), 10, nullptr, nullptr);
    EXPECT_EQ(restored->GetSize(), int64_t(first.size()));

    // Two images in one stream: skip the first, restore the second.
    auto stream = FileNamed("backup.bak");
    stream->CreateFile();
    one->CopyToStream(*stream, 6, 10, nullptr, nullptr);
    two->CopyToStream(*stream, 0, 10, nullptr, nullptr);
    // Images are written and read at the stream's own position, so it must be set back before
    // reading.
    ASSERT_EQ(stream->Seek(SeekFromStart, 0), 0);
    auto target = FileNamed("target.dat");
    target->CreateFile();
    // The size given is that of the original file, 150000 bytes, not the room its image takes in
    // the stream.
    target->SkipInStream(*stream, int64_t(first.size()));
    target->CopyFromStream(*stream, nullptr, 10, nullptr, int64_t(second.size()));
    restored->Close();
    target->Close();
    EXPECT_EQ(Dir.ReadFile("restored.dat"), first);
    EXPECT_EQ(Dir.ReadFile("target.dat"), second);

    // A failed copy names the file it was copying into.
    auto e = ExpectEngineError(VARNOK_OSENOENT,
                               [&] { one->CopyFromFile(Dir.Path("none.cpy"), 10, nullptr, nullptr); });
    EXPECT_EQ(e.TableName, Dir.Path("one.dat"));
}

TEST_F(EngineFileTest, MemoryFilesOpenThroughTheSameCalls) {
    auto file = std::make_unique<TEngineFile>();
    file->InMemory = true;
    file->FileName = "\\Memory\\t.dat";
    // A memory name that was never created fails with the same code as a missing disk file.
    ExpectEngineError(VARNOK_OSENOENT, [&] { file->Open(); });
    file->CreateFile();
    file->Write("hello", 5);
    file->Close();
    // Close keeps the contents of a memory file, and the new open starts at position 0, so the
    // read below needs no seek.
    file->Open();
    char bytes[5] = {};
    EXPECT_EQ(file->Read(bytes, 5, false), 5);
    EXPECT_EQ(std::string(bytes, 5), "hello");
}
