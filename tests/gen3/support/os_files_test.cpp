// Generation 3's OS file layer: the open-mode byte, temporary files and names,
// attributes, the exists test and the error mapping.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "gen3/support/os_files.h"
#include "gen3/support/support_routines.h"
#include "gen4/support/os_test_support.h"

namespace varnok3 {
namespace {

using varnok4::testing::InChildProcess;
using varnok4::testing::TempFolder;

// The temporary-name prefix of the calling thread.
std::string ThreadDigits() {
    // The id is narrowed to a signed 32-bit value and widened again before llabs, so even the
    // lowest 32-bit value has a positive magnitude. At most five leading digits are kept: an id of
    // 1234567 gives "12345", and -987 gives "987".
    return std::to_string(std::llabs(int64_t(int32_t(varnok4::CurrentThreadId())))).substr(0, 5);
}

// Installs registry hooks for one test and removes them afterwards.
class RegistryHooksScope {
public:
    // Scopes do not nest: the destructor installs an empty set of hooks and does not bring back
    // those that were there before.
    explicit RegistryHooksScope(const TFileRegistryHooks& hooks) { SetFileRegistryHooks(hooks); }
    ~RegistryHooksScope() { SetFileRegistryHooks({}); }
};

TEST(Gen3TempFileName, TakesTheFirstFreeCounterAndClaimsIt) {
    TempFolder folder;
    // Counters 0 to 2 are occupied, so the search has to step past three candidates and settle on
    // 3.
    for (int n = 0; n < 3; ++n) folder.Put(ThreadDigits() + std::to_string(n) + ".TMP", "taken");
    // A folder without a trailing backslash gets one.
    const std::string name = MakeTempFileName(folder.Name("").substr(0, folder.Name("").size() - 1), ".TMP", false);
    EXPECT_EQ(name, folder.Name(ThreadDigits() + "3.TMP"));
    EXPECT_TRUE(folder.Has(ThreadDigits() + "3.TMP"));  // claimed on disk at once
    // Probing a taken name must leave its file alone; an open that truncated would have lost this
    // text.
    EXPECT_EQ(folder.Get(ThreadDigits() + "0.TMP"), "taken");
    // The claimed name is taken for the next caller.
    EXPECT_EQ(MakeTempFileName(folder.Name(""), ".TMP", false), folder.Name(ThreadDigits() + "4.TMP"));
}

TEST(Gen3TempFileName, NeverFollowsALinkAtACandidate) {
    TempFolder folder;
    TempFolder elsewhere;
    // The link dangles, since "victim" is never created. An exists test that follows links would
    // call candidate 0 free, and creating it would then make a file in the other folder. The link
    // itself has to count as taken, which moves the counter to 1.
    std::filesystem::create_symlink(elsewhere.Os("victim"), folder.Os(ThreadDigits() + "0.TMP"));
    EXPECT_EQ(MakeTempFileName(folder.Name(""), ".TMP", false), folder.Name(ThreadDigits() + "1.TMP"));
    EXPECT_FALSE(elsewhere.Has("victim"));
}

TEST(Gen3TempFileName, AFolderThatCannotTakeFilesGivesNoName) {
    TempFolder folder;
    // Failure is reported as an empty name, with the reason left in the last OS error. MapOsError
    // reads that error, so it has to be asked before another call can change it.
    EXPECT_EQ(MakeTempFileName(folder.Name("missing"), ".TMP", false), "");
    EXPECT_EQ(MapOsError(), 11010);
}

TEST(Gen3TempFileName, MemoryNamesAskTheRegistryAndTouchNoDisk) {
    // Static storage lets the captureless lambda below reach the set. It is filled by a separate
    // assignment because a static initializer runs once, while the test may be repeated in one
    // process.
    static std::set<std::string> registered;
    registered = {"\\mem\\" + ThreadDigits() + "0.TMP", "\\mem\\" + ThreadDigits() + "1.TMP"};
    // The hook answers for memory names only, so the flag matters as well as the name; the hooks
    // not named here keep their defaults.
    RegistryHooksScope hooks({.FileExists = [](const std::string& name, bool inMemory) {
        return inMemory && registered.count(name) > 0;
    }});
    // Counters 0 and 1 are registered, so 2 is the first free one. The folder is given without its
    // trailing backslash, as in the disk case.
    EXPECT_EQ(MakeTempFileName("\\mem", ".TMP", true), "\\mem\\" + ThreadDigits() + "2.TMP");
    EXPECT_TRUE(EngineFileExists("\\mem\\" + ThreadDigits() + "0.TMP", true));
    EXPECT_FALSE(EngineFileExists("\\mem\\" + ThreadDigits() + "0.TMP", false));
}

TEST(Gen3TempFileName, AnEmptyFolderMeansTheLibrarysPrivateFolder) {
    LibraryStartup();
    const std::string name = MakeTempFileName("", ".TMP", false);
    // The folder is read while the library is up, because its path is needed again after the
    // shutdown to check that it is gone.
    const std::string folder = PrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(name.substr(0, folder.size()), folder);
    const std::string osFolder = varnok4::OsPathFromEnginePath(folder);
    struct stat info {};
    ASSERT_EQ(stat(osFolder.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The claimed file is still present here, so the shutdown below has to remove a folder that is
    // not empty.
    EXPECT_TRUE(EngineFileExists(name, false));
    LibraryShutdown();  // removes the folder with what is left in it
    EXPECT_FALSE(std::filesystem::exists(osFolder));
}

TEST(Gen3OpenExistingFile, TheModeByteSetsAccessAndSharing) {
    TempFolder folder;
    folder.Put("T.DAT", "data");
    const std::string name = folder.Name("T.DAT");
    // Another program holds the file shared for reading (mode 64).
    const TFileHandle reader = OpenExistingFile(name, fmShareDenyNone | fmOpenRead, false);
    ASSERT_NE(reader, INVALID_FILE_HANDLE);
    // The second open runs in another process, so it meets the reader's sharing as a different
    // program would. The result is reported less 11000, which makes 11013 come back as 13 and
    // leaves 0 to mean that the open succeeded.
    EXPECT_EQ(InChildProcess([&] {
                  const TFileHandle h = OpenExistingFile(name, fmShareDenyNone | fmOpenReadWrite, false);
                  return h == INVALID_FILE_HANDLE ? MapOsError() - 11000 : 0;
              }),
              0);  // 66 opens beside it
    // Mode 18 is exclusive sharing (16) plus read and write access (2). It fails although the
    // reader allows sharing, because the newcomer's own demand for sole use cannot be met.
    EXPECT_EQ(InChildProcess([&] {
                  const TFileHandle h = OpenExistingFile(name, fmShareExclusive | fmOpenReadWrite, false);
                  return h == INVALID_FILE_HANDLE ? MapOsError() - 11000 : 0;
              }),
              13);  // 18 is refused with the access error
    // The reader is closed first so that the exclusive open below finds no other holder.
    EXPECT_TRUE(CloseFileHandle(reader));

    // Read access gives a handle that cannot write.
    const TFileHandle readOnly = OpenExistingFile(name, fmShareExclusive | fmOpenRead, false);
    ASSERT_NE(readOnly, INVALID_FILE_HANDLE);
    // A negative result is how WriteFileBytes reports failure; zero would not satisfy this check.
    EXPECT_LT(varnok4::WriteFileBytes(readOnly, "x", 1), 0);
    EXPECT_TRUE(CloseFileHandle(readOnly));

    EXPECT_EQ(OpenExistingFile(folder.Name("NONE.DAT"), fmShareDenyNone | fmOpenRead, false), INVALID_FILE_HANDLE);
    EXPECT_EQ(MapOsError(), 11010);
}

TEST(Gen3OpenExistingFile, ATemporaryFileGoesWhenItsHandleCloses) {
    TempFolder folder;
    folder.Put("WORK.TMP", "temporary");
    folder.Put("KEEP.DAT", "kept");
    // Both files are opened with the same mode and differ only in the last argument, so that flag
    // alone explains why one vanishes on closing and the other stays.
    const TFileHandle temporary = OpenExistingFile(folder.Name("WORK.TMP"), fmShareExclusive | fmOpenReadWrite, true);
    const TFileHandle kept = OpenExistingFile(folder.Name("KEEP.DAT"), fmShareExclusive | fmOpenReadWrite, false);
    ASSERT_NE(temporary, INVALID_FILE_HANDLE);
    ASSERT_NE(kept, INVALID_FILE_HANDLE);
    EXPECT_TRUE(folder.Has("WORK.TMP"));  // still there while open
    EXPECT_TRUE(CloseFileHandle(temporary));
    EXPECT_TRUE(CloseFileHandle(kept));
    EXPECT_FALSE(folder.Has("WORK.TMP"));
    EXPECT_TRUE(folder.Has("KEEP.DAT"));
}

TEST(Gen3CreateNewFile, EmptiesAnExistingFile) {
    TempFolder folder;
    folder.Put("NEW.DAT", "old contents");
    const TFileHandle handle = CreateNewFile(folder.Name("NEW.DAT"), false);
    ASSERT_NE(handle, INVALID_FILE_HANDLE);
    // The old contents were 12 bytes long, so a size of zero shows that the file was truncated and
    // not merely opened.
    EXPECT_EQ(varnok4::FileSizeOf(handle), 0);
    EXPECT_TRUE(CloseFileHandle(handle));
    EXPECT_TRUE(folder.Has("NEW.DAT"));
}

TEST(Gen3DiskFileAttributes, ReadOnlyFoldersAndMissingNames) {
    TempFolder folder;
    folder.Put("PLAIN.DAT", "");
    folder.Put("LOCKED.DAT", "");
    // The owner's read permission replaces the whole permission set, leaving no write bit for
    // anyone.
    std::filesystem::permissions(folder.Os("LOCKED.DAT"), std::filesystem::perms::owner_read);
    std::filesystem::create_directory(folder.Os("SUB"));
    // An ordinary file must match exactly, while the checks below mask out one bit because other
    // attributes may be set beside it.
    EXPECT_EQ(DiskFileAttributes(folder.Name("PLAIN.DAT")), faNormal);
    EXPECT_EQ(DiskFileAttributes(folder.Name("LOCKED.DAT")) & faReadOnly, faReadOnly);
    EXPECT_EQ(DiskFileAttributes(folder.Name("SUB")) & faDirectory, faDirectory);
    // A missing name gives a negative value, so callers must test the sign before they test
    // attribute bits.
    EXPECT_LT(DiskFileAttributes(folder.Name("NONE.DAT")), 0);
}

TEST(Gen3MapOsError, FollowsTheSharedMapping) {
    struct Case {
        int osError;
        int code;
    };
    // Several OS errors share one code; a missing file and a bad path component both give 11010.
    // The last row has no error set and still gives 11047, so the result means something only
    // after a call has failed.
    for (const Case& c : {Case{ENOENT, 11010}, Case{ENOTDIR, 11010}, Case{EMFILE, 11012}, Case{EACCES, 11013},
                          Case{EEXIST, 11013}, Case{EWOULDBLOCK, 11013}, Case{EBADF, 11014},
                          Case{ENOMEM, 11016}, Case{ENODEV, 11023}, Case{EXDEV, 11025}, Case{EIO, 11047},
                          Case{0, 11047}}) {
        // The error is planted directly, so the mapping is tested without provoking each real
        // failure.
        varnok4::SetLastOsError(c.osError);
        EXPECT_EQ(MapOsError(), c.code) << c.osError;
    }
}

// Needs the state without hooks, which RegistryHooksScope restores when a test that used them
// ends.
TEST(Gen3EngineFileExists, DiskNamesWithoutARegistry) {
    TempFolder folder;
    folder.Put("A.DAT", "");
    EXPECT_TRUE(EngineFileExists(folder.Name("A.DAT"), false));
    EXPECT_FALSE(EngineFileExists(folder.Name("A.DAT"), true));  // no memory files without a registry
    EXPECT_FALSE(EngineFileExists(folder.Name("B.DAT"), false));
}

}  // namespace
}  // namespace varnok3
