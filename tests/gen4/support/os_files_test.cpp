/*
 * Tests the file routines on real files: reading, writing and seeking, opening and creating,
 * renaming and deleting, look-ups that ignore case, and file attributes. Most tests make their
 * entries in a temporary folder, act through the routines and then check the folder's contents
 * directly. Failures are checked in two steps: the routine returns -1, false or an invalid handle,
 * and `MapOsError` then turns the error it left behind into an engine code. This works as long as
 * no other call comes in between.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "gen4/support/os.h"
#include "gen4/support/os_test_support.h"

using namespace varnok4;
using varnok4::testing::InChildProcess;
using varnok4::testing::Outcome;
using varnok4::testing::TempFolder;

namespace {

// Reads up to 1024 bytes from the start, whatever the position was, and leaves the position behind
// what it read. A failed read gives an empty string.
std::string ReadAll(TFileHandle h) {
    SeekFile(h, soFromBeginning, 0);
    std::string text(1024, '\0');
    int32_t n = ReadFileBytes(h, text.data(), int32_t(text.size()));
    text.resize(n < 0 ? 0 : size_t(n));
    return text;
}

}  // namespace

TEST(DiskFile, TransfersMoveTheOnePositionThatSeekSets) {
    TempFolder dir;
    TFileHandle h = CreateNewFile(dir.Name("t.dat"), false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    EXPECT_EQ(WriteFileBytes(h, "0123456789", 10), 10);
    // A move by 0 from the current place reports the position without changing it.
    EXPECT_EQ(SeekFile(h, soFromCurrent, 0), 10);

    char buf[16] = {};
    EXPECT_EQ(SeekFile(h, soFromBeginning, 2), 2);
    EXPECT_EQ(ReadFileBytes(h, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    // The position is 2 + 4 = 6, so 4 of the 10 bytes asked for are left. A short count is no
    // error.
    EXPECT_EQ(ReadFileBytes(h, buf, 10), 4);  // across the end: only what is there
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(ReadFileBytes(h, buf, 10), 0);  // at the end

    EXPECT_EQ(SeekFile(h, soFromEnd, -3), 7);
    // Cuts at the current position, 10 - 3 = 7, and so keeps "0123456".
    EXPECT_TRUE(TruncateFileHere(h));
    EXPECT_EQ(SeekFile(h, soFromEnd, 0), 7);
    // Writing beyond the end leaves zeros in the gap; truncating can also extend.
    EXPECT_EQ(SeekFile(h, soFromBeginning, 9), 9);
    EXPECT_EQ(WriteFileBytes(h, "X", 1), 1);
    // The length is given because the literal contains zero bytes: seven digits, two zeros for the
    // gap and the "X".
    EXPECT_EQ(ReadAll(h), std::string("0123456\0\0X", 10));
    EXPECT_EQ(SeekFile(h, soFromBeginning, 12), 12);
    // From 10 bytes to 12: the file grows by two zeros.
    EXPECT_TRUE(TruncateFileHere(h));
    EXPECT_EQ(SeekFile(h, soFromEnd, 0), 12);
    EXPECT_TRUE(FlushFile(h));
    EXPECT_EQ(WriteFileBytes(h, "", 0), 0);
    EXPECT_TRUE(CloseFileHandle(h));
    EXPECT_EQ(dir.Get("t.dat"), std::string("0123456\0\0X\0\0", 12));
}

TEST(DiskFile, CreateReplacesAnExistingFileAndOpenFindsIt) {
    TempFolder dir;
    dir.Put("t.dat", "old contents");
    TFileHandle h = CreateNewFile(dir.Name("t.dat"), true, true);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    // The old contents are gone as soon as the file is created, before anything is written.
    EXPECT_EQ(SeekFile(h, soFromEnd, 0), 0);
    EXPECT_EQ(WriteFileBytes(h, "new", 3), 3);
    EXPECT_TRUE(CloseFileHandle(h));

    h = OpenExistingFile(dir.Name("t.dat"), false, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    EXPECT_EQ(ReadAll(h), "new");
    EXPECT_TRUE(CloseFileHandle(h));
}

TEST(DiskFile, EveryDescriptorIsClosedOnExec) {
    TempFolder dir;
    // One at a time: the creator's exclusive share lock keeps a second open out.
    TFileHandle created = CreateNewFile(dir.Name("a.dat"), false, false);
    ASSERT_NE(created, INVALID_FILE_HANDLE);
    // Without this flag a program started from this process would inherit the open file.
    EXPECT_TRUE(fcntl(created, F_GETFD) & FD_CLOEXEC);
    CloseFileHandle(created);
    TFileHandle opened = OpenExistingFile(dir.Name("a.dat"), true, false, false, false);
    ASSERT_NE(opened, INVALID_FILE_HANDLE);
    EXPECT_TRUE(fcntl(opened, F_GETFD) & FD_CLOEXEC);
    CloseFileHandle(opened);
}

TEST(DiskFile, ShortTransfersAreContinuedUntilDone) {
    // A pipe hands its bytes over in the pieces the writer sent.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        EXPECT_EQ(WriteFileBytes(ends[1], "hello", 5), 5);
        // The pause lets the reader take the first five bytes alone, so that it has to go on
        // reading to fill its ten.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(WriteFileBytes(ends[1], "world!", 6), 6);
        CloseFileHandle(ends[1]);
    });
    char buf[16] = {};
    // Five bytes from the first write and five from the second; the "!" stays in the pipe.
    EXPECT_EQ(ReadFileBytes(ends[0], buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "helloworld");
    // Asks for ten but gets one: the read goes on until the writer closes its end.
    EXPECT_EQ(ReadFileBytes(ends[0], buf, 10), 1);  // the rest, then the end
    // The thread uses `ends` by reference and must finish before the function returns.
    writer.join();
    CloseFileHandle(ends[0]);
}

TEST(DiskFile, FailuresLeaveTheirOsErrorForMapping) {
    TempFolder dir;
    dir.Put("a.dat", "a");
    dir.Put("b.dat", "b");
    dir.Put("r.dat", "r");
    std::filesystem::create_directory(dir.Os("sub"));
    // Held on a file of its own: its share lock would keep the renames below out.
    TFileHandle readOnly = OpenExistingFile(dir.Name("r.dat"), true, false, false, false);
    ASSERT_NE(readOnly, INVALID_FILE_HANDLE);
    // Stands for a handle no longer open. A case that left a file open could be given the same
    // number, and the closed-handle cases would then reach that file.
    TFileHandle closed = OpenExistingFile(dir.Name("b.dat"), true, false, false, false);
    CloseFileHandle(closed);
    char buf[4];

    // `call` turns the routine's own sign of failure, -1 or false, into one bool that is true on
    // success; `code` is what `MapOsError` must give afterwards. The calls refer to the folder and
    // handles above, which have to outlive the loop.
    struct Case {
        const char* what;
        std::function<bool()> call;
        int code;
    } cases[] = {
        {"open missing", [&] { return OpenExistingFile(dir.Name("none.dat"), false, false, false, false) != -1; }, VARNOK_OSENOENT},
        {"open in missing folder", [&] { return OpenExistingFile(dir.Name("no\\x.dat"), true, false, false, false) != -1; }, VARNOK_OSENOENT},
        {"open through a file", [&] { return OpenExistingFile(dir.Name("a.dat\\x"), true, false, false, false) != -1; }, VARNOK_OSENOENT},
        {"open a folder", [&] { return OpenExistingFile(dir.Name("sub"), true, false, false, false) != -1; }, VARNOK_OSUNKNOWN},
        {"open name with NUL", [&] { return OpenExistingFile(dir.Name(std::string("a.dat\0x", 7)), true, false, false, false) != -1; }, VARNOK_OSENOENT},
        {"create in missing folder", [&] { return CreateNewFile(dir.Name("no\\x.dat"), false, false) != -1; }, VARNOK_OSENOENT},
        {"read closed handle", [&] { return ReadFileBytes(closed, buf, 1) != -1; }, VARNOK_OSEBADF},
        {"write read-only handle", [&] { return WriteFileBytes(readOnly, "x", 1) != -1; }, VARNOK_OSEBADF},
        {"negative count", [&] { return ReadFileBytes(readOnly, buf, -1) != -1; }, VARNOK_OSUNKNOWN},
        {"close invalid handle", [&] { return CloseFileHandle(INVALID_FILE_HANDLE); }, VARNOK_OSEBADF},
        {"seek unknown origin", [&] { return SeekFile(readOnly, 3, 0) != -1; }, VARNOK_OSUNKNOWN},
        {"seek before start", [&] { return SeekFile(readOnly, soFromBeginning, -1) != -1; }, VARNOK_OSUNKNOWN},
        {"flush closed handle", [&] { return FlushFile(closed); }, VARNOK_OSEBADF},
        {"truncate read-only handle", [&] { return TruncateFileHere(readOnly); }, VARNOK_OSUNKNOWN},
        {"delete missing", [&] { return DeleteDiskFile(dir.Name("none.dat")); }, VARNOK_OSENOENT},
        {"rename missing", [&] { return RenameDiskFile(dir.Name("none.dat"), dir.Name("c.dat")); }, VARNOK_OSENOENT},
        {"rename onto existing", [&] { return RenameDiskFile(dir.Name("a.dat"), dir.Name("b.dat")); }, VARNOK_OSEACCES},
        {"rename into missing folder", [&] { return RenameDiskFile(dir.Name("a.dat"), dir.Name("no\\a.dat")); }, VARNOK_OSENOENT},
        {"flush missing folder", [&] { return FlushFileFolder(dir.Name("no\\a.dat")); }, VARNOK_OSENOENT},
    };
    for (const Case& c : cases) {
        // Clears the error first, so that a routine that fails without setting one cannot pass on
        // the error of the case before.
        SetLastOsError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(MapOsError(), c.code) << c.what << ", errno " << LastOsError();
    }
    // The failed rename left both files as they were.
    EXPECT_EQ(dir.Get("a.dat"), "a");
    EXPECT_EQ(dir.Get("b.dat"), "b");
    CloseFileHandle(readOnly);
}

TEST(DiskFile, DeleteRenameAndFolderFlush) {
    TempFolder dir;
    std::filesystem::create_directory(dir.Os("sub"));
    dir.Put("a.dat", "a");
    // `Name` takes engine paths with backslashes, while `Get`, `Has` and `Put` take forward
    // slashes.
    EXPECT_TRUE(RenameDiskFile(dir.Name("a.dat"), dir.Name("sub\\b.dat")));  // moves folders
    EXPECT_FALSE(dir.Has("a.dat"));
    EXPECT_EQ(dir.Get("sub/b.dat"), "a");
    EXPECT_TRUE(FlushFileFolder(dir.Name("sub\\b.dat")));
    EXPECT_TRUE(DeleteDiskFile(dir.Name("sub\\b.dat")));
    EXPECT_FALSE(dir.Has("sub/b.dat"));
    // "sub" is empty by now, so it is refused for being a folder and not for its contents.
    EXPECT_FALSE(DeleteDiskFile(dir.Name("sub")));  // folders are not files
}

// One look at a name answers what `NamesOpenFile` and `FileSizeOf` answer
// together, for every way the name can part from the open file.
TEST(DiskFile, SizeIfNamesFileAgreesWithNamesOpenFileAndFileSizeOf) {
    TempFolder dir;
    dir.Put("j.dat", "12345");
    bool created = false;
    const TFileHandle h = OpenOrCreateUnlocked(dir.Name("j.dat"), created);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    TFileIdentity identity;
    // The identity is taken once, from the open handle; later calls compare it with whatever the
    // name leads to at that time.
    ASSERT_TRUE(OpenFileIdentity(h, identity));
    // Requires both ways to give the same answer, and returns the size so that each step can also
    // pin the number. -1 means that the name no longer leads to the open file.
    const auto agrees = [&](const char* when) {
        SCOPED_TRACE(when);
        const int64_t size = SizeIfNamesFile(dir.Name("j.dat"), identity);
        EXPECT_EQ(size, NamesOpenFile(dir.Name("j.dat"), h) ? FileSizeOf(h) : -1);
        return size;
    };
    EXPECT_EQ(agrees("as opened"), 5);
    ASSERT_TRUE(TruncateFileAt(h, 0));
    // An empty file gives 0, which must stay distinct from the -1 of a name that leads elsewhere.
    EXPECT_EQ(agrees("emptied"), 0);
    // Three bytes at offset 10 make a size of 13.
    ASSERT_EQ(WriteFileAt(h, "abc", 3, 10), 3);
    EXPECT_EQ(agrees("written past its end"), 13);
    // Replaced by another file of that name, then gone.
    std::filesystem::rename(dir.Os("j.dat"), dir.Os("k.dat"));
    dir.Put("j.dat", "1234567");
    EXPECT_EQ(agrees("replaced"), -1);
    std::filesystem::remove(dir.Os("j.dat"));
    EXPECT_EQ(agrees("gone"), -1);
    // A link to the open file is not the file.
    std::filesystem::create_symlink(dir.Os("k.dat"), dir.Os("j.dat"));
    EXPECT_EQ(agrees("a link"), -1);
    CloseFileHandle(h);
}

TEST(DiskFile, AMoveToAnotherFileSystemCopiesAndNeverReplaces) {
    TempFolder dir;
    // The process id keeps runs at the same time out of each other's folder.
    const std::string other = "/dev/shm/varnok-move-" + std::to_string(getpid());
    struct stat here {};
    struct stat there {};
    // The test needs two different devices, since a plain rename does the job within one. It is
    // also skipped if the folder cannot be made or already exists, for then `create_directory`
    // returns false.
    if (stat(dir.Os("").c_str(), &here) != 0 || !std::filesystem::create_directory(other) ||
        stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        std::filesystem::remove_all(other);
        GTEST_SKIP() << "no second file system";
    }
    // The folder lies outside `dir`, so its OS path has to be turned into an engine path.
    auto target = [&](const std::string& entry) { return EnginePathFromOsPath(other + "/" + entry); };
    // Counts the entries with ".~" in their name; none may be left after a refused move.
    auto temporaries = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(other))
            count += entry.path().filename().string().find(".~") != std::string::npos ? 1 : 0;
        return count;
    };
    // More than one copy buffer, with a tail.
    std::string contents(2 * 1024 * 1024 + 12345, '\0');
    // `i * 7` alone repeats every 256 bytes. The second term shifts the pattern by one every 4096
    // bytes, so that neighbouring pieces differ and a repeated or swapped one shows.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = char(i * 7 + i / 4096);
    dir.Put("a.dat", contents);
    ASSERT_TRUE(RenameDiskFile(dir.Name("a.dat"), target("a.dat")));
    EXPECT_FALSE(dir.Has("a.dat"));
    std::ifstream in(other + "/a.dat", std::ios::binary);
    // Compared inside `EXPECT_TRUE`, so a failure does not print two strings of over 2 MB.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == contents);

    // An existing target stays, and so do the source and nothing else.
    dir.Put("b.dat", "new");
    std::ofstream(other + "/b.dat", std::ios::binary) << "old";
    EXPECT_FALSE(RenameDiskFile(dir.Name("b.dat"), target("b.dat")));
    EXPECT_EQ(MapOsError(), VARNOK_OSEACCES);
    EXPECT_EQ(dir.Get("b.dat"), "new");
    std::ifstream kept(other + "/b.dat", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    EXPECT_EQ(temporaries(), 0);
    std::filesystem::remove_all(other);
}

TEST(DiskFileNames, LookupsThatMissRetryWithoutCase) {
    TempFolder dir;
    TFileHandle h = CreateNewFile(dir.Name("Table.DAT"), false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    CloseFileHandle(h);

    // No entry has this exact spelling, so the open finds "Table.DAT" by its second look.
    h = OpenExistingFile(dir.Name("table.dat"), false, false, false, false);
    EXPECT_NE(h, INVALID_FILE_HANDLE);
    CloseFileHandle(h);
    EXPECT_TRUE(DiskFileExists(dir.Name("TABLE.dat")));
    // 0 means that the file was found and is writable; a miss would give -1.
    EXPECT_EQ(FileReadOnlyState(dir.Name("tAbLe.DaT")), 0);
    EXPECT_NE(FileDosDateTime(dir.Name("table.DAT")), -1);
    EXPECT_TRUE(RenameDiskFile(dir.Name("TABLE.DAT"), dir.Name("Moved.dat")));
    EXPECT_TRUE(dir.Has("Moved.dat"));  // the new name is used as given
    EXPECT_TRUE(DeleteDiskFile(dir.Name("MOVED.DAT")));
    EXPECT_FALSE(dir.Has("Moved.dat"));

    // Only the last component is matched without case.
    std::filesystem::create_directory(dir.Os("data"));
    dir.Put("data/x.dat", "x");
    // The folder is called "data", so "DATA" misses although the file name itself is exact.
    EXPECT_FALSE(DiskFileExists(dir.Name("DATA\\x.dat")));
}

TEST(DiskFileNames, TwoCaseVariantsMakeTheLookupMiss) {
    TempFolder dir;
    // Needs a file system that tells case apart; otherwise the second `Put` would overwrite the
    // first file.
    dir.Put("x.dat", "lower");
    dir.Put("X.DAT", "upper");
    // Matches both entries without case and neither exactly. The look-up reports "not found"
    // instead of picking one.
    EXPECT_FALSE(DiskFileExists(dir.Name("X.dat")));
    EXPECT_EQ(MapOsError(), VARNOK_OSENOENT);
    TFileHandle h = OpenExistingFile(dir.Name("X.DAT"), true, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);  // an exact name still wins
    EXPECT_EQ(ReadAll(h), "upper");
    CloseFileHandle(h);

    // Create does not look for variants.
    dir.Put("Data.dat", "first");
    // Makes a second file beside "Data.dat"; matching without case here would have emptied the
    // existing one.
    h = CreateNewFile(dir.Name("DATA.DAT"), false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    CloseFileHandle(h);
    EXPECT_EQ(dir.Get("Data.dat"), "first");
    EXPECT_TRUE(dir.Has("DATA.DAT"));
}

TEST(DiskFileAttributes, ReadOnlyStateFollowsTheOwnersWriteBit) {
    TempFolder dir;
    dir.Put("a.dat", "a");
    chmod(dir.Os("a.dat").c_str(), 0444);
    EXPECT_EQ(FileReadOnlyState(dir.Name("a.dat")), 1);
    chmod(dir.Os("a.dat").c_str(), 0644);
    EXPECT_EQ(FileReadOnlyState(dir.Name("a.dat")), 0);

    // Missing, whatever the reason, is reported as not found.
    SetLastOsError(0);
    EXPECT_EQ(FileReadOnlyState(dir.Name("a.dat\\below")), -1);  // the OS says "not a folder"
    // The OS error for a file used as a folder is ENOTDIR; it is replaced by ENOENT, so a caller
    // has one error to test for.
    EXPECT_EQ(LastOsError(), ENOENT);
    EXPECT_EQ(FileReadOnlyState(dir.Name("none.dat")), -1);
    EXPECT_EQ(MapOsError(), VARNOK_OSENOENT);
}

TEST(DiskFileAttributes, DosDateTimeAndExistence) {
    TempFolder dir;
    dir.Put("a.dat", "a");
    // Sets the file's time from local clock values, since the DOS time is expected in local time.
    // `struct tm` counts years from 1900 and months from 0, and -1 for `tm_isdst` lets `mktime`
    // work out daylight saving.
    auto setLocalTime = [&](const char* entry, int year, int mon, int day, int h, int m, int s) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = mon - 1;
        t.tm_mday = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        t.tm_isdst = -1;
        // The first entry is the access time, the second the modification time.
        timespec times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.Os(entry).c_str(), times, 0), 0);
    };
    setLocalTime("a.dat", 2021, 3, 4, 5, 6, 9);
    // The DOS date packs years since 1980, month and day: 41 << 9 | 3 << 5 | 4 = 21092.
    uint32_t date = (2021 - 1980) << 9 | 3 << 5 | 4;
    // Seconds are stored in steps of two, so 9 becomes 4 and the odd second is lost: 5 << 11 | 6
    // << 5 | 4 = 10436.
    uint32_t time = 5 << 11 | 6 << 5 | 9 / 2;
    EXPECT_EQ(uint32_t(FileDosDateTime(dir.Name("a.dat"))), date << 16 | time);
    EXPECT_TRUE(DiskFileExists(dir.Name("a.dat")));

    std::filesystem::create_directory(dir.Os("sub"));
    // Folders count as missing for both routines.
    EXPECT_EQ(FileDosDateTime(dir.Name("sub")), -1);
    EXPECT_FALSE(DiskFileExists(dir.Name("sub")));
    EXPECT_EQ(FileDosDateTime(dir.Name("none")), -1);
    EXPECT_FALSE(DiskFileExists(dir.Name("none")));

    // A file from before 1980 has no DOS time, yet it exists.
    dir.Put("old.dat", "o");
    setLocalTime("old.dat", 1975, 6, 1, 12, 0, 0);
    // Years before 1980 cannot be packed, so -1 here does not prove that a file is missing; use
    // `DiskFileExists` for that.
    EXPECT_EQ(FileDosDateTime(dir.Name("old.dat")), -1);
    EXPECT_TRUE(DiskFileExists(dir.Name("old.dat")));
}

TEST(FileAttributeFlags, NormalUnlessTemporaryOrHiddenAlwaysSequential) {
    struct {
        bool temporary, hidden;
        uint32_t flags;
    } cases[] = {
        {false, false, 0x08000080},
        {true, false, 0x08000100},
        {false, true, 0x08000002},
        {true, true, 0x08000102},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileAttributeFlags(c.temporary, c.hidden), c.flags) << c.temporary << c.hidden;
}
