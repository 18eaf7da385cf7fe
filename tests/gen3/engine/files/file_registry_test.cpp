// The file registry: one shared object per kind and name, memory files that keep
// their contents, the range table, and handlers that raise naming the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen3/engine/files/file_registry.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"

namespace varnok3 {
namespace {

using varnok4::testing::InChildProcess;
using varnok4::testing::TempFolder;

// Runs file handlers against a registry that is created before each test and freed after it, so
// shared objects and memory files do not pass from one test to the next. A handler finds its
// shared file by kind and name when it opens or creates it; reads, writes, range locks and closing
// then go through that object, and the count of the registry shows when it is dropped. Handlers
// report failures as engine exceptions, which are reduced to a code and a file name, while direct
// calls on the list return negative codes. Sharing with other programs is tried from a child
// process.
class Gen3FileRegistry : public ::testing::Test {
protected:
    void SetUp() override { CreateFileList(); }
    // The handlers are locals of the test body and are destroyed before this runs, so none of them
    // outlives the registry.
    void TearDown() override { FreeFileList(); }

    // A handler of the name; memory files when `inMemory`.
    static std::unique_ptr<TFileHandler> Handler(const std::string& name, bool inMemory = false,
                                                 bool exclusive = false) {
        auto handler = std::make_unique<TFileHandler>();
        handler->SetFileName(name);
        handler->SetInMemory(inMemory);
        handler->SetExclusive(exclusive);
        return handler;
    }
};

// The code of the engine error the call raises (0 when none) and the table name
// of its context.
template <class Call>
uint16_t ErrorOf(Call call, std::string* tableName = nullptr) {
    // Only engine errors are turned into a code; another exception type leaves here and fails the
    // test. Without an error tableName keeps its old contents.
    try {
        call();
    } catch (const EVARNOKEngineError& error) {
        if (tableName) *tableName = error.TableName;
        return error.ErrorCode;
    }
    return 0;
}

std::string ReadAll(TFileHandler& file) {
    // Partial reads are refused, so a file that holds less than its reported size raises instead
    // of returning a string padded with zeros.
    std::string bytes(size_t(file.GetSize()), '\0');
    file.ReadAt(0, bytes.data(), int32_t(bytes.size()), false);
    return bytes;
}

TEST_F(Gen3FileRegistry, MemoryFilesKeepTheirContentsUntilDeleted) {
    auto file = Handler("Memory\\ORDERS.DAT", true);
    std::string table;
    EXPECT_EQ(ErrorOf([&] { file->Open(); }, &table), VARNOK_OSENOENT);
    EXPECT_EQ(table, "Memory\\ORDERS.DAT");

    file->CreateFile();
    file->WriteAt(0, "orders", 6);
    file->Close();
    EXPECT_TRUE(file->Exists());
    // The entry stays after the last close because the registry itself holds the contents of a
    // memory file; only deleting removes it.
    EXPECT_EQ(FileList()->Count(), 1);

    auto again = Handler("  memory\\orders.dat ", true);  // trimmed, without case
    again->Open();
    EXPECT_EQ(ReadAll(*again), "orders");
    again->Close();

    again->Delete();
    EXPECT_FALSE(again->Exists());
    EXPECT_EQ(ErrorOf([&] { again->Open(); }), VARNOK_OSENOENT);
}

TEST_F(Gen3FileRegistry, MemoryAndDiskFilesOfOneNameAreDifferentFiles) {
    TempFolder folder;
    folder.Put("A.DAT", "disk");
    auto disk = Handler(folder.Name("A.DAT"));
    // The name differs from the disk file's in case alone, which the registry ignores, so the kind
    // is all that keeps the two apart.
    auto memory = Handler(folder.Name("a.dat"), true);
    memory->CreateFile();
    memory->WriteAt(0, "memory", 6);
    disk->Open();
    EXPECT_NE(disk->SharedFile(), memory->SharedFile());
    EXPECT_EQ(ReadAll(*disk), "disk");
    EXPECT_EQ(ReadAll(*memory), "memory");
}

TEST_F(Gen3FileRegistry, DiskFilesShareOneObjectAndRefuseExclusiveUse) {
    TempFolder folder;
    folder.Put("T.DAT", "0123456789");
    auto first = Handler(folder.Name("T.DAT"));
    auto second = Handler("  " + folder.Name("t.dat"));
    first->Open();
    second->Open();
    EXPECT_EQ(first->SharedFile(), second->SharedFile());
    EXPECT_EQ(first->SharedFile()->OpenHandleCount(), 2);
    EXPECT_NE(first->HandleNumber(), second->HandleNumber());
    EXPECT_EQ(FileList()->Count(), 1);

    auto exclusive = Handler(folder.Name("T.DAT"), false, true);
    EXPECT_EQ(ErrorOf([&] { exclusive->Open(); }), VARNOK_OSEACCES);
    // Another program may share the file, but not have it alone.
    EXPECT_EQ(InChildProcess([&] {
                  // The exit code 0 stands for the wanted outcome, so this child returns 0 when
                  // the open succeeds and the next one returns 0 when it is refused.
                  return OpenExistingFile(folder.Name("T.DAT"), fmOpenReadWrite | fmShareDenyNone, false) ==
                                 INVALID_FILE_HANDLE
                             ? 1
                             : 0;
              }),
              0);
    EXPECT_EQ(InChildProcess([&] {
                  return OpenExistingFile(folder.Name("T.DAT"), fmOpenReadWrite | fmShareExclusive, false) ==
                                 INVALID_FILE_HANDLE
                             ? 0
                             : 1;
              }),
              0);

    // Handles keep their own positions on the one descriptor.
    char a[4] = {}, b[4] = {};
    // Both seeks come before both reads on purpose: with one common position the first read would
    // start at 6 and return "678" instead of "234".
    first->Seek(SeekFromBeginning, 2);
    second->Seek(SeekFromBeginning, 6);
    first->Read(a, 3, false);
    second->Read(b, 3, false);
    EXPECT_STREQ(a, "234");
    EXPECT_STREQ(b, "678");

    first->Close();
    EXPECT_EQ(FileList()->Count(), 1);
    second->Close();
    EXPECT_EQ(FileList()->Count(), 0);  // a disk file goes with its last handle
    // The handler refused earlier is used again, so a failed open must leave it closed and ready
    // for another try.
    EXPECT_EQ(ErrorOf([&] { exclusive->Open(); }), 0);
    // An exclusive open keeps other users of this process and other programs out.
    EXPECT_EQ(ErrorOf([&] { first->Open(); }), VARNOK_OSEACCES);
    EXPECT_EQ(InChildProcess([&] {
                  return OpenExistingFile(folder.Name("T.DAT"), fmOpenRead | fmShareDenyNone, false) ==
                                 INVALID_FILE_HANDLE
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(Gen3FileRegistry, AFileWithTheReadOnlyAttributeOpensReadOnly) {
    TempFolder folder;
    folder.Put("R.DAT", "data");
    chmod(folder.Os("R.DAT").c_str(), 0444);
    auto file = Handler(folder.Name("R.DAT"));
    file->Open();
    EXPECT_TRUE(file->ReadOnly());
    EXPECT_TRUE(file->ReadOnlyByAttribute());
    EXPECT_EQ(ReadAll(*file), "data");
    // Missing write permission does not fail the open; the refusal comes only with the first
    // write.
    EXPECT_EQ(ErrorOf([&] { file->WriteAt(0, "x", 1); }), VARNOK_WRITEERR);
}

TEST_F(Gen3FileRegistry, MemoryFilesGrowWithZerosAndTruncate) {
    auto file = Handler("Memory\\M.DAT", true);
    file->CreateFile();
    // The file is empty, so the write leaves a gap of 5000 bytes before its 10 bytes, and the size
    // becomes 5010.
    file->WriteAt(5000, "0123456789", 10);
    EXPECT_EQ(file->GetSize(), 5010);
    std::string bytes = ReadAll(*file);
    EXPECT_EQ(bytes.substr(0, 5000), std::string(5000, '\0'));
    EXPECT_EQ(bytes.substr(5000), "0123456789");

    file->Seek(SeekFromBeginning, 100);
    // A write of no bytes cuts the file at the current position, here 100, and does not read the
    // null buffer.
    file->Write(nullptr, 0);
    EXPECT_EQ(file->GetSize(), 100);
    // Growing again past the old end shows zeros, never the bytes cut off.
    file->WriteAt(5020, "z", 1);
    // The size is now 5021: bytes 100 to 5019 are the 4920 zeros and byte 5020 is the "z". The old
    // digits lay at 5000 to 5009 and would show here if the cut had left them in the buffer.
    EXPECT_EQ(ReadAll(*file).substr(100), std::string(4920, '\0') + "z");
}

TEST_F(Gen3FileRegistry, ShortReadsRaiseUnlessPartialReadsAreAllowed) {
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        TempFolder folder;
        auto file = Handler(folder.Name("S.DAT"), inMemory);
        file->CreateFile();
        std::vector<char> bytes(1000, 'x');
        file->WriteAt(0, bytes.data(), 1000);
        std::string table;
        // From 960 only 40 of the 100 bytes exist. That raises when partial reads are refused and
        // returns 40 when they are allowed; a start beyond the end then gives 0.
        EXPECT_EQ(ErrorOf([&] { file->ReadAt(960, bytes.data(), 100, false); }, &table), VARNOK_READERR);
        EXPECT_EQ(table, folder.Name("S.DAT"));
        EXPECT_EQ(file->ReadAt(960, bytes.data(), 100, true), 40);
        EXPECT_EQ(file->ReadAt(2000, bytes.data(), 100, true), 0);
    }
}

TEST_F(Gen3FileRegistry, RangeLocksHaveInclusiveEndsAndExactUnlocks) {
    TempFolder folder;
    // The file stays empty, so the ranges locked below all lie past its end.
    folder.Put("L.DAT", "");
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        auto file = Handler(folder.Name("L.DAT"), inMemory);
        if (inMemory) {
            file->CreateFile();  // created for exclusive use; opened again shared
            file->Close();
        }
        file->Open();
        auto other = Handler(folder.Name("L.DAT"), inMemory);
        other->Open();
        struct TStep {
            bool Lock;
            int64_t Offset, Length;
            bool Expected;
        };
        // The steps run in this order on one handler and build on each other: 14/1 is refused
        // while 10/5 is held, even to the handler that holds it, and granted once 10/5 is gone. At
        // the end 9/1, 14/1 and 15/1 are still locked.
        const TStep steps[] = {
            {true, 10, 5, true},    // 10..14
            {true, 14, 1, false},   // overlaps the last byte
            {true, 9, 1, true},     // touches the first byte from below
            {true, 15, 1, true},    // and the last from above
            {false, 10, 4, false},  // no entry of exactly that length
            {false, 11, 5, false},  // nor of that start
            {false, 10, 5, true},
            {true, 14, 1, true},
            {false, 10, 5, false},  // gone already
        };
        for (const TStep& step : steps) {
            SCOPED_TRACE(std::to_string(step.Offset) + "/" + std::to_string(step.Length));
            EXPECT_EQ(file->LockRange(step.Lock, step.Offset, step.Length), step.Expected);
        }
        // Ranges belong to the file: a second user of it in this process is refused.
        EXPECT_FALSE(other->LockRange(true, 9, 1));
        // Unlocking matches the range and not the handler, so the second user can release what the
        // first one locked.
        EXPECT_TRUE(other->LockRange(false, 9, 1));
    }
}

TEST_F(Gen3FileRegistry, RangeLocksExcludeAnotherProgram) {
    TempFolder folder;
    folder.Put("P.DAT", "");
    auto file = Handler(folder.Name("P.DAT"));
    file->Open();
    // This is 4294967287, beyond the range of a signed 32-bit integer, so the offset has to stay
    // 64 bits wide all the way to the system call.
    const int64_t record = 0xFFFFFFFE - 7;
    ASSERT_TRUE(file->LockRange(true, record, 1));
    // Here 1 means that the child got the lock. A failed open in the child would also give 0, so
    // the later result of 1 is what shows that the first 0 came from the lock. The child's lock
    // ends with its process.
    auto tryLock = [&] {
        return InChildProcess([&] {
            const TFileHandle handle =
                OpenExistingFile(folder.Name("P.DAT"), fmOpenReadWrite | fmShareDenyNone, false);
            return varnok4::LockFileRange(handle, record, 1) ? 1 : 0;
        });
    };
    EXPECT_EQ(tryLock(), 0);
    ASSERT_TRUE(file->LockRange(false, record, 1));
    EXPECT_EQ(tryLock(), 1);
}

TEST_F(Gen3FileRegistry, OpenFilesCannotBeDeletedOrRenamed) {
    TempFolder folder;
    folder.Put("D.DAT", "x");
    auto file = Handler(folder.Name("D.DAT"));
    file->Open();
    TFileList& list = *FileList();
    // The list returns the code negated and 0 for success, where a handler raises the positive
    // code.
    EXPECT_EQ(list.DeleteFile(folder.Name("D.DAT"), false), -VARNOK_OSEACCES);
    EXPECT_EQ(list.RenameFile(folder.Name("D.DAT"), false, folder.Name("E.DAT")), -VARNOK_OSEACCES);
    EXPECT_TRUE(list.FileExists(folder.Name("D.DAT"), false));
    EXPECT_EQ(list.Count(), 1);
    file->Close();

    file->Rename(folder.Name("E.DAT"));
    EXPECT_EQ(file->FileName(), folder.Name("E.DAT"));
    EXPECT_TRUE(folder.Has("E.DAT"));
    EXPECT_FALSE(folder.Has("D.DAT"));
    file->Delete();
    EXPECT_FALSE(folder.Has("E.DAT"));
    EXPECT_EQ(ErrorOf([&] { file->Delete(); }), VARNOK_OSENOENT);

    // Memory files: unknown names are not found; a name another file holds is refused.
    EXPECT_EQ(list.RenameFile("Memory\\X", true, "Memory\\Y"), -VARNOK_OSENOENT);
    EXPECT_EQ(list.DeleteFile("Memory\\X", true), -VARNOK_OSENOENT);
    auto x = Handler("Memory\\X", true);
    auto y = Handler("Memory\\Y", true);
    x->CreateFile();
    y->CreateFile();
    x->Close();
    y->Close();
    // The target matches "Memory\\Y" without case, so the rename is refused although neither file
    // is open.
    EXPECT_EQ(list.RenameFile("Memory\\X", true, "memory\\y"), -VARNOK_OSEACCES);
    EXPECT_EQ(list.RenameFile("Memory\\X", true, "Memory\\Z"), 0);
    EXPECT_TRUE(list.FileExists("Memory\\Z", true));
}

TEST_F(Gen3FileRegistry, CopiesLeaveBytesBeyondTheCopiedLength) {
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        TempFolder folder;
        auto target = Handler(folder.Name("T.IDX"), inMemory);
        target->CreateFile();
        std::string hundred(100, 'o');
        target->WriteAt(0, hundred.data(), 100);
        auto source = Handler(folder.Name("S.IBK"), inMemory);
        source->CreateFile();
        source->WriteAt(0, "0123456789", 10);
        // A created file is its creator's alone, so it is closed before the copy opens it by name.
        source->Close();

        target->CopyFromFile(folder.Name("S.IBK"));
        EXPECT_EQ(ReadAll(*target), "0123456789" + std::string(90, 'o'));

        // A copy of more than one chunk, back to a new file.
        std::vector<char> big(FileCopyChunk * 2 + 17);
        // Two full chunks and a rest of 17 bytes run the copy loop to its end. As 7 is odd, the
        // pattern repeats only every 256 bytes, so data shifted by less than that is noticed.
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
        target->WriteAt(0, big.data(), int32_t(big.size()));
        target->CopyToFile(folder.Name("C.IBK"));
        auto copy = Handler(folder.Name("C.IBK"), inMemory);
        copy->Open();
        EXPECT_EQ(ReadAll(*copy), std::string(big.begin(), big.end()));
        copy->Close();
        EXPECT_EQ(ErrorOf([&] { target->CopyFromFile(folder.Name("NONE.IBK")); }), VARNOK_OSENOENT);
    }
}

TEST_F(Gen3FileRegistry, TemporaryFilesGoWithTheirLastClose) {
    TempFolder folder;
    folder.Put("TMP.DAT", "x");
    auto file = Handler(folder.Name("TMP.DAT"));
    file->SetTemporary(true);
    file->Open();
    // This handler is not marked temporary, yet its close removes the file: the mark must outlive
    // the handler that set it and act when the last handle goes.
    auto second = Handler(folder.Name("TMP.DAT"));
    second->Open();
    file->Close();
    EXPECT_TRUE(folder.Has("TMP.DAT"));
    second->Close();
    EXPECT_FALSE(folder.Has("TMP.DAT"));
}

TEST_F(Gen3FileRegistry, ErrorsOfTheOperatingSystemNameTheFile) {
    TempFolder folder;
    auto file = Handler(folder.Name("NOFOLDER\\X.DAT"));
    std::string table;
    EXPECT_EQ(ErrorOf([&] { file->CreateFile(); }, &table), VARNOK_OSENOENT);
    EXPECT_EQ(table, folder.Name("NOFOLDER\\X.DAT"));
    EXPECT_FALSE(file->IsOpen());
    // A failed create takes its entry out of the registry again, so no object is left for a file
    // that does not exist.
    EXPECT_EQ(FileList()->Count(), 0);
}

// Without the fixture no registry exists. Opening raises, but the size and lock calls on the
// unopened handler answer 0 and false without an exception.
TEST(Gen3FileRegistryLife, HandlersNeedTheRegistry) {
    TFileHandler file;
    file.SetFileName("Memory\\X");
    file.SetInMemory(true);
    EXPECT_EQ(ErrorOf([&] { file.Open(); }), VARNOK_NOTINITIALIZED);
    EXPECT_EQ(file.GetSize(), 0);
    EXPECT_FALSE(file.LockRange(true, 0, 1));
}

}  // namespace
}  // namespace varnok3
