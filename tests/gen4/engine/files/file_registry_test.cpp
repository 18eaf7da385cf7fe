/*
 * Drives one registry of open files through its handle life cycle, for files in memory and on
 * disk: create, open, park, resume, close, rename, delete and list. A call that yields a handle
 * gives a positive number, or -11010 when the name or handle is not found and -11013 when it is in
 * use. The fixture's Open and ChildOpens feed the same name to the registry under test and to a
 * second one in a child process, so conflicts are seen from both sides. Tests close their handles
 * before checking counts, because the last close decides whether a name stays registered.
 */
#include "gen4/engine/files/file_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/os.h"

using namespace varnok4;
using varnok4_test::RunInChild;
using varnok4_test::TempFolder;

namespace {

// The fixture owns the two locks and the registry built on them, one lock for the disk list and
// one for the memory list. Tests take the matching lock themselves only around FindFile.
class FileRegistryTest : public ::testing::Test {
protected:
    FileRegistryTest() {
        PhysicalLock = CriticalSectionCreate();
        MemoryLock = CriticalSectionCreate();
        Registry = std::make_unique<TFileRegistry>(nullptr, PhysicalLock, MemoryLock);
    }
    // The registry goes first because it was handed both lock pointers. This body also runs before
    // the members are destroyed, so the registry is gone by the time Dir's destructor starts.
    ~FileRegistryTest() override {
        Registry.reset();
        CriticalSectionFree(PhysicalLock);
        CriticalSectionFree(MemoryLock);
    }

    // Passes the request through LastReadOnly, which OpenFile reads as the wish and overwrites
    // with the access obtained. Both Last fields therefore describe the latest call only and must
    // be checked before the next Open.
    int32_t Open(const std::string& name, bool inMemory, TBaseFile*& file, bool exclusive = false,
                 bool readOnly = false) {
        bool onDisk = false;
        LastReadOnly = readOnly;
        int32_t h = Registry->OpenFile(name, inMemory, file, onDisk, LastReadOnly, exclusive, false, false);
        LastReadOnlyOnDisk = onDisk;
        return h;
    }

    // A child process opens `name` through a registry of its own: 0 refused
    // as in use, 1 opened, 2 opened read-only, 3 any other failure.
    int ChildOpens(const std::string& name, bool exclusive) {
        return RunInChild([&] {
            TCriticalSection* a = CriticalSectionCreate();
            TCriticalSection* b = CriticalSectionCreate();
            // The registry is new in the child, so nothing it answers can come from the parent's
            // list. A refusal here has to come from locks on the file itself.
            TFileRegistry other(nullptr, a, b);
            TBaseFile* f = nullptr;
            bool onDisk = false, readOnly = false;
            int32_t r = other.OpenFile(name, false, f, onDisk, readOnly, exclusive, false, false);
            if (r > 0) return readOnly ? 2 : 1;
            return r == -11013 ? 0 : 3;
        });
    }

    // Moves the handle's position: it seeks to the start and reads as many bytes as the file's
    // size at that moment. A caller that relies on the position must seek again afterwards.
    std::string Contents(TBaseFile* file, int32_t handle) {
        std::string s(size_t(file->GetSize()), '\0');
        file->Seek(handle, SeekFromStart, 0);
        file->Read(handle, s.data(), int32_t(s.size()));
        return s;
    }

    TCriticalSection* PhysicalLock;
    TCriticalSection* MemoryLock;
    std::unique_ptr<TFileRegistry> Registry;
    bool LastReadOnly = false;
    bool LastReadOnlyOnDisk = false;
    TempFolder Dir;
};

}  // namespace

TEST_F(FileRegistryTest, MemoryFileKeepsItsContentsUntilDeleted) {
    TBaseFile* file = nullptr;
    EXPECT_EQ(Open("\\Memory\\t.dat", true, file), -11010);  // never created
    EXPECT_EQ(file, nullptr);

    int32_t h = Registry->CreateFile("\\Memory\\t.dat", true, file, false, false);
    ASSERT_GT(h, 0);
    file->Write(h, "hello", 5);
    // Closing the last handle leaves a memory file registered, since its bytes exist nowhere else.
    // The object stays valid, which is why the same pointer can be closed again below and gets
    // -11010 for the spent handle.
    EXPECT_EQ(Registry->CloseFile(file, true, h), 0);
    EXPECT_EQ(Registry->CloseFile(file, true, h), -11010);  // no open handle left
    EXPECT_EQ(Registry->FileCount(true), 1);
    EXPECT_TRUE(Registry->FileExists("\\MEMORY\\T.DAT", true));
    // The same name is looked up in the disk list here; the two lists do not see each other's
    // names.
    EXPECT_FALSE(Registry->FileExists("\\Memory\\t.dat", false));

    TBaseFile* again = nullptr;
    h = Open("  \\memory\\T.dat ", true, again);  // trimmed, without case
    ASSERT_GT(h, 0);
    EXPECT_EQ(again, file);
    EXPECT_EQ(Contents(again, h), "hello");
    // An open handle blocks the deletion with -11013. After the close the same call returns 0, and
    // a third finds nothing and returns -11010.
    EXPECT_EQ(Registry->DeleteFile("\\Memory\\t.dat", true), -11013);  // in use
    Registry->CloseFile(again, true, h);
    EXPECT_EQ(Registry->DeleteFile("\\Memory\\t.dat", true), 0);
    EXPECT_EQ(Registry->FileCount(true), 0);
    EXPECT_EQ(Registry->DeleteFile("\\Memory\\t.dat", true), -11010);
}

TEST_F(FileRegistryTest, TemporaryFilesGoWithTheirLastHandle) {
    for (bool inMemory : {true, false}) {
        std::string name = inMemory ? "\\Memory\\tmp.dat" : Dir.Path("tmp.dat");
        TBaseFile* file = nullptr;
        // The first flag makes the file temporary. It has to be closed through the registry for
        // its name, and on disk the file too, to disappear.
        int32_t h1 = Registry->CreateFile(name, inMemory, file, true, false);
        ASSERT_GT(h1, 0);
        file->Exclusive = false;  // let a second handle in, as a shared temporary table does
        TBaseFile* same = nullptr;
        int32_t h2 = Open(name, inMemory, same);
        ASSERT_GT(h2, 0);
        // One handle is still open after this close, so the name must survive it. Only the close
        // of h2, through the same object, removes it.
        Registry->CloseFile(file, inMemory, h1);
        EXPECT_TRUE(Registry->FileExists(name, inMemory));
        Registry->CloseFile(file, inMemory, h2);
        EXPECT_FALSE(Registry->FileExists(name, inMemory)) << inMemory;
        EXPECT_EQ(Registry->FileCount(inMemory), 0);
    }
    EXPECT_FALSE(Dir.Exists("tmp.dat"));
}

TEST_F(FileRegistryTest, ExclusiveUseConflictsWithinTheProcess) {
    for (bool inMemory : {true, false}) {
        std::string name = inMemory ? "\\Memory\\x.dat" : Dir.Path("x.dat");
        TBaseFile* created = nullptr;
        int32_t h = Registry->CreateFile(name, inMemory, created, false, false);
        ASSERT_GT(h, 0);
        TBaseFile* file = nullptr;
        EXPECT_EQ(Open(name, inMemory, file), -11013) << "a created file is exclusive at first";
        // Creating over a name that is open is refused like opening it, so a second creator cannot
        // empty a file in use.
        EXPECT_EQ(Registry->CreateFile(name, inMemory, file, false, false), -11013);
        Registry->CloseFile(created, inMemory, h);

        int32_t shared = Open(name, inMemory, file);
        ASSERT_GT(shared, 0);
        TBaseFile* second = nullptr;
        // Exclusive use needs the file to have no other handle, even a shared one. The next open
        // asks for shared use and succeeds, with a higher handle number on the same object.
        EXPECT_EQ(Open(name, inMemory, second, true), -11013) << "exclusive while open";
        int32_t other = Open(name, inMemory, second);
        EXPECT_GT(other, shared);
        EXPECT_EQ(second, file);
        Registry->CloseFile(file, inMemory, shared);
        Registry->CloseFile(file, inMemory, other);

        // Both shared handles are closed by now, so the exclusive request is granted. The refusal
        // after it shows the conflict in the other direction.
        int32_t exclusive = Open(name, inMemory, file, true);
        ASSERT_GT(exclusive, 0);
        EXPECT_EQ(Open(name, inMemory, second), -11013) << "held exclusively";
        Registry->CloseFile(file, inMemory, exclusive);
    }
}

TEST_F(FileRegistryTest, ExclusiveUseConflictsBetweenProcesses) {
    Dir.WriteFile("e.dat", "data");
    TBaseFile* file = nullptr;
    int32_t h = Open(Dir.Path("e.dat"), false, file, true);
    ASSERT_GT(h, 0);
    auto childOpens = [&](bool exclusive) { return ChildOpens(Dir.Path("e.dat"), exclusive); };
    // Refused, not quietly given read-only access.
    EXPECT_EQ(childOpens(false), 0);
    EXPECT_EQ(childOpens(true), 0);
    Registry->CloseFile(file, false, h);

    // Held for shared use this time: an exclusive child is refused (0), while a shared one gets
    // full access (1, not the read-only 2). Once the handle is closed, the exclusive child gets in
    // as well.
    h = Open(Dir.Path("e.dat"), false, file);
    EXPECT_EQ(childOpens(true), 0);
    EXPECT_EQ(childOpens(false), 1);
    Registry->CloseFile(file, false, h);
    EXPECT_EQ(childOpens(true), 1);
}

TEST_F(FileRegistryTest, DiskFileIsFreedWithItsLastHandle) {
    Dir.WriteFile("p.dat", "abc");
    TBaseFile* a = nullptr;
    TBaseFile* b = nullptr;
    int32_t h1 = Open(Dir.Path("p.dat"), false, a);
    int32_t h2 = Open(Dir.Path("p.dat"), false, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Registry->FileCount(false), 1);
    // Two handles share the one object, so the count stays at 1 after the first close and drops to
    // 0 after the second. A disk file, unlike one in memory, leaves the list with its last handle.
    Registry->CloseFile(a, false, h1);
    EXPECT_EQ(Registry->FileCount(false), 1);
    Registry->CloseFile(a, false, h2);
    EXPECT_EQ(Registry->FileCount(false), 0);
    EXPECT_TRUE(Dir.Exists("p.dat"));  // not temporary: stays on disk

    TBaseFile* missing = nullptr;
    EXPECT_EQ(Open(Dir.Path("none.dat"), false, missing), -11010);
    // A failed open must leave no entry behind for the missing name.
    EXPECT_EQ(Registry->FileCount(false), 0);
}

TEST_F(FileRegistryTest, DiskNamesAreKeyedByTheFileTheyReach) {
    Dir.WriteFile("Cust.DAT", "customers");
    TBaseFile* a = nullptr;
    TBaseFile* b = nullptr;
    int32_t h1 = Open(Dir.Path("Cust.DAT"), false, a);
    // Only Cust.DAT exists at this point, so this spelling reaches it without regard to case and
    // joins the registered object.
    int32_t h2 = Open(Dir.Path("CUST.dat"), false, b);  // another spelling of the same file
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Registry->FileCount(false), 1);

    // Two files whose names differ only in case are two files here.
    Dir.WriteFile("cust.dat", "other");
    TBaseFile* c = nullptr;
    // With both spellings on disk, the exact name wins over a match that ignores case. Otherwise
    // this open would return the object of Cust.DAT and its contents.
    int32_t h3 = Open(Dir.Path("cust.dat"), false, c);
    ASSERT_GT(h3, 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(Contents(c, h3), "other");
    EXPECT_EQ(Registry->FileCount(false), 2);
    int32_t index;
    {
        CriticalSectionGuard guard(PhysicalLock);
        EXPECT_TRUE(Registry->FindFile(Dir.Path("Cust.DAT"), false, index));
        EXPECT_FALSE(Registry->FindFile(Dir.Path("zzz.dat"), false, index));
        // On a miss, index is the place where the name would be inserted. Two entries hold places
        // 0 and 1, and zzz.dat sorts after both, giving 2.
        EXPECT_EQ(index, 2);
    }
    Registry->CloseFile(a, false, h1);
    Registry->CloseFile(a, false, h2);
    Registry->CloseFile(c, false, h3);
}

TEST_F(FileRegistryTest, ReadOnlySharingIsReportedToLaterOpeners) {
    Dir.WriteFile("r.dat", "data");
    TBaseFile* file = nullptr;
    int32_t h1 = Open(Dir.Path("r.dat"), false, file, false, true);
    ASSERT_GT(h1, 0);
    EXPECT_TRUE(LastReadOnly);
    // Asks for write access but joins an object opened read-only, so the answer turns LastReadOnly
    // from false to true. The on-disk flag stays false because the file's own permissions did not
    // force this.
    int32_t h2 = Open(Dir.Path("r.dat"), false, file, false, false);
    ASSERT_GT(h2, 0);
    EXPECT_TRUE(LastReadOnly) << "the shared descriptor can only read";
    EXPECT_FALSE(LastReadOnlyOnDisk);
    Registry->CloseFile(file, false, h1);
    Registry->CloseFile(file, false, h2);

    // The other way round the later opener gets what it asked for.
    h1 = Open(Dir.Path("r.dat"), false, file, false, false);
    EXPECT_FALSE(LastReadOnly);
    h2 = Open(Dir.Path("r.dat"), false, file, false, true);
    EXPECT_TRUE(LastReadOnly);
    EXPECT_FALSE(file->ReadOnly) << "the shared object keeps the mode it obtained";
    Registry->CloseFile(file, false, h1);
    Registry->CloseFile(file, false, h2);

    chmod(Dir.OsPath("r.dat").c_str(), 0444);
    // All earlier handles are closed, so this open makes a new object and meets the changed
    // permissions. A handle left over from above would have shared its old mode instead.
    h1 = Open(Dir.Path("r.dat"), false, file);
    EXPECT_TRUE(LastReadOnly);
    EXPECT_TRUE(LastReadOnlyOnDisk);
    Registry->CloseFile(file, false, h1);
}

TEST_F(FileRegistryTest, Rename) {
    TBaseFile* file = nullptr;
    int32_t h = Registry->CreateFile("\\Memory\\a.dat", true, file, false, false);
    TBaseFile* other = nullptr;
    int32_t ho = Registry->CreateFile("\\Memory\\b.dat", true, other, false, false);
    Registry->CloseFile(other, true, ho);

    EXPECT_EQ(Registry->RenameFile("\\Memory\\a.dat", true, "\\Memory\\c.dat"), -11013);  // open
    Registry->CloseFile(file, true, h);
    EXPECT_EQ(Registry->RenameFile("\\Memory\\a.dat", true, "\\Memory\\B.DAT"), -11013);   // taken
    // The source does not exist, yet the answer is "in use": a taken target is reported ahead of a
    // missing source. With a free target, the next call gives -11010.
    EXPECT_EQ(Registry->RenameFile("\\Memory\\none.dat", true, "\\Memory\\b.dat"), -11013);
    EXPECT_EQ(Registry->RenameFile("\\Memory\\none.dat", true, "\\Memory\\z.dat"), -11010);
    EXPECT_EQ(Registry->RenameFile("\\Memory\\a.dat", true, "\\Memory\\0.dat"), 0);
    // Renaming changes the registered object in place, so pointers taken before it stay good and
    // show the new name.
    EXPECT_EQ(file->FileName, "\\Memory\\0.dat");
    int32_t index;
    {
        CriticalSectionGuard guard(MemoryLock);
        ASSERT_TRUE(Registry->FindFile("\\memory\\0.DAT", true, index));
        // The digit 0 sorts before the letter b, so of the two entries left, 0.dat and b.dat, it
        // is the first. Lookups rely on this order.
        EXPECT_EQ(index, 0);  // moved to its sorted place
    }

    // Disk files: registered and open, or only on disk.
    Dir.WriteFile("d1.dat", "one");
    TBaseFile* disk = nullptr;
    h = Open(Dir.Path("d1.dat"), false, disk);
    EXPECT_EQ(Registry->RenameFile(Dir.Path("d1.dat"), false, Dir.Path("d2.dat")), -11013);
    // The target is matched without case against d1.dat, which exists, so the missing x.dat again
    // yields -11013.
    EXPECT_EQ(Registry->RenameFile(Dir.Path("x.dat"), false, Dir.Path("D1.dat")), -11013);
    Registry->CloseFile(disk, false, h);
    // The close above took the file off the list, so this rename works on a name known only to the
    // disk. Its contents must move with it.
    EXPECT_EQ(Registry->RenameFile(Dir.Path("d1.dat"), false, Dir.Path("d2.dat")), 0);
    EXPECT_EQ(Dir.ReadFile("d2.dat"), "one");
    EXPECT_EQ(Registry->RenameFile(Dir.Path("d1.dat"), false, Dir.Path("d3.dat")), -11010);
}

TEST_F(FileRegistryTest, DeleteDiskFiles) {
    Dir.WriteFile("del.dat", "x");
    TBaseFile* file = nullptr;
    int32_t h = Open(Dir.Path("del.dat"), false, file);
    EXPECT_EQ(Registry->DeleteFile(Dir.Path("del.dat"), false), -11013);
    Registry->CloseFile(file, false, h);
    // Deletion finds the file under another spelling, just as opening does.
    EXPECT_EQ(Registry->DeleteFile(Dir.Path("DEL.dat"), false), 0);
    EXPECT_FALSE(Dir.Exists("del.dat"));
    EXPECT_EQ(Registry->DeleteFile(Dir.Path("del.dat"), false), -11010);

    // Another program holding the file keeps it from being deleted or renamed.
    Dir.WriteFile("held.dat", "x");
    {
        // The child keeps its handle for as long as this object lives. The inner block ends that
        // before the last delete, which must then succeed on the same file.
        varnok4_test::HeldByChild child([&] {
            return OpenExistingFile(Dir.Path("held.dat"), false, false, false, false) != INVALID_FILE_HANDLE;
        });
        // Without this check, a child that failed to open the file would make the refusals below
        // look like a fault in the registry.
        ASSERT_TRUE(child.Ready);
        EXPECT_EQ(Registry->DeleteFile(Dir.Path("held.dat"), false), -11013);
        EXPECT_EQ(Registry->RenameFile(Dir.Path("held.dat"), false, Dir.Path("h2.dat")), -11013);
    }
    EXPECT_EQ(Registry->DeleteFile(Dir.Path("held.dat"), false), 0);
}

TEST_F(FileRegistryTest, ListFiles) {
    for (const char* name : {"\\Memory\\Orders.dat", "\\Memory\\orders.idx", "\\Memory\\items.dat"}) {
        TBaseFile* file = nullptr;
        int32_t h = Registry->CreateFile(name, true, file, false, false);
        Registry->CloseFile(file, true, h);
    }
    // Starts with an entry that matches nothing, to show that ListFiles replaces the list and does
    // not append to it.
    std::vector<std::string> list{"stale"};
    Registry->ListFiles(true, "\\memory\\*.DAT", list, true);
    // The pattern ignores case and results carry no folder. Sorting ignores case too: by byte
    // values, Orders.dat would come before items.dat.
    EXPECT_EQ(list, (std::vector<std::string>{"items.dat", "Orders.dat"}));
    Registry->ListFiles(true, "\\Memory\\ord*", list, false);
    // The false flag drops extensions, so Orders.dat and orders.idx become names that differ only
    // in case. Both are kept; they are not merged.
    EXPECT_EQ(list, (std::vector<std::string>{"Orders", "orders"}));

    Dir.WriteFile("one.dat", "");
    Dir.WriteFile("two.dat", "");
    Dir.WriteFile("two.idx", "");
    Registry->ListFiles(false, Dir.Path("*.dat"), list, false);
    EXPECT_EQ(list, (std::vector<std::string>{"one", "two"}));
}

TEST_F(FileRegistryTest, TempFileNamesSkipWhatExistsAndTakeTheNameOnDisk) {
    // Rebuilds the prefix expected in the names: the first five digits of the thread id, without
    // its sign. An id of -1234567 gives 12345. Widening to 64 bits before taking the absolute
    // value keeps the lowest 32-bit number from overflowing. It must run on the thread that calls
    // MakeTempFileName.
    std::string prefix = std::to_string(std::llabs(int64_t(int32_t(CurrentThreadId())))).substr(0, 5);
    Dir.WriteFile(prefix + "0.tmp", "");
    Dir.WriteFile(prefix + "1.tmp", "");
    std::string name;
    std::string folder = Dir.Engine();
    folder.pop_back();  // a folder without its trailing separator gets one
    Registry->MakeTempFileName(" " + folder + "  ", ".tmp", false, name);
    EXPECT_EQ(name, Dir.Path(prefix + "2.tmp"));
    EXPECT_TRUE(Dir.Exists(prefix + "2.tmp")) << "taken at once";
    std::string next;
    // Nothing was created under the first name by the test, yet the next one ends in 3. The call
    // had already put a file there, so two callers cannot be given the same name.
    Registry->MakeTempFileName(Dir.Engine(), ".tmp", false, next);
    EXPECT_EQ(next, Dir.Path(prefix + "3.tmp"));

    // The caller creates its file under the name it was given.
    TBaseFile* file = nullptr;
    // CreateFile has to accept the file that MakeTempFileName left under this name. As it is
    // created temporary, closing it removes that file as well.
    int32_t h = Registry->CreateFile(name, false, file, true, false);
    ASSERT_GT(h, 0);
    Registry->CloseFile(file, false, h);
    EXPECT_FALSE(Dir.Exists(prefix + "2.tmp"));

    // Memory names: only the registry counts; no folder is added to an empty one.
    TBaseFile* mem = nullptr;
    h = Registry->CreateFile(prefix + "0.tmp", true, mem, false, false);
    Registry->CloseFile(mem, true, h);
    Registry->MakeTempFileName("", ".tmp", true, name);
    EXPECT_EQ(name, prefix + "1.tmp");
}

TEST_F(FileRegistryTest, FreeAllFilesEmptiesBothLists) {
    TBaseFile* file = nullptr;
    Registry->CreateFile("\\Memory\\m.dat", true, file, false, false);
    // Both files are left open on purpose, so FreeAllFiles has to deal with handles still in use.
    int32_t h = Registry->CreateFile(Dir.Path("p.dat"), false, file, false, false);
    ASSERT_GT(h, 0);
    Registry->FreeAllFiles();
    EXPECT_EQ(Registry->FileCount(true), 0);
    EXPECT_EQ(Registry->FileCount(false), 0);
    // The disk file was closed: another program may take it exclusively.
    int code = RunInChild([&] {
        // Exclusive use is possible only if no descriptor of the parent still holds a share lock
        // on the file. The child reports 0 for success.
        TFileHandle fd = OpenExistingFile(Dir.Path("p.dat"), false, true, false, false);
        return fd == INVALID_FILE_HANDLE ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(FileRegistryTest, ConcurrentOpenersShareOneObject) {
    Dir.WriteFile("c.dat", "x");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Four threads make 200 open and close pairs each, 800 in all, on one name. A close may
        // drop the object just as another thread looks it up, which the registry's lock has to
        // cover.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                TBaseFile* f = nullptr;
                bool onDisk = false, readOnly = false;
                // Calls the registry directly because the fixture's Open writes the shared Last
                // fields, and the threads would race on them. Failures are counted in an atomic
                // for the main thread to check after the joins.
                int32_t h = Registry->OpenFile(Dir.Path("c.dat"), false, f, onDisk, readOnly, false, false, false);
                if (h <= 0) {
                    failures++;
                    continue;
                }
                if (Registry->CloseFile(f, false, h) != 0) failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Registry->FileCount(false), 0);
}

namespace {

// A holder of idle handles that closes them when asked.
struct IdleHolder : TIdleHandleHolder {
    IdleHolder(TFileRegistry& registry, TBaseFile* file, int32_t handle)
        : Registry(registry), File(file), Handle(handle) {}
    // Runs inside a registry call, such as the Open or RenameFile below, and calls back into the
    // same registry to close the handle. The registry must therefore allow CloseFile at that
    // point. Handle becomes 0 since its number is spent.
    void ReleaseIdleHandles() noexcept override {
        ++Released;
        Registry.CloseFile(File, false, Handle);
        Handle = 0;
    }
    TFileRegistry& Registry;
    TBaseFile* File;
    int32_t Handle;
    int Released = 0;
};

}  // namespace

TEST_F(FileRegistryTest, IdleHandlesHoldNoShareLockAndLetGoForOtherUsers) {
    Dir.WriteFile("k.dat", "data");
    auto childOpensExclusively = [&] { return ChildOpens(Dir.Path("k.dat"), true); };
    // A holder takes its handle back with the share lock of its choice.
    TBaseFile* file = nullptr;
    // File is passed as null and set on the next line because the order in which arguments are
    // evaluated is not fixed: file might be read before Open has filled it in.
    IdleHolder holder(*Registry, nullptr, Open(Dir.Path("k.dat"), false, file));
    holder.File = file;
    ASSERT_TRUE(Registry->ParkHandle(file, false, holder.Handle, &holder));
    EXPECT_FALSE(Registry->ParkHandle(file, false, holder.Handle, &holder));  // idle already
    EXPECT_EQ(childOpensExclusively(), 1);
    // The last argument asks for exclusive use. Parking had given up the share lock, so resuming
    // has to win it again and can fail.
    EXPECT_EQ(Registry->ResumeHandle(file, false, holder.Handle, true), 0);
    EXPECT_EQ(childOpensExclusively(), 0);
    EXPECT_EQ(Registry->ResumeHandle(file, false, holder.Handle, true), -11010);  // in use, not idle

    // Another handle in use keeps the share lock until it closes.
    TBaseFile* again = nullptr;
    ASSERT_TRUE(Registry->ParkHandle(file, false, holder.Handle, &holder));
    // The open finds the parked handle and calls the holder, which closes it. Released proves that
    // this happened within the call, and the holder needs a new handle afterwards.
    int32_t h = Open(Dir.Path("k.dat"), false, again);  // lets the holder go first
    EXPECT_EQ(holder.Released, 1);
    ASSERT_GT(h, 0);
    holder.File = again;
    holder.Handle = Open(Dir.Path("k.dat"), false, again);
    ASSERT_TRUE(Registry->ParkHandle(again, false, holder.Handle, &holder));
    // One handle of the object is parked, but h is in use and keeps the share lock for the object,
    // so the child is still refused.
    EXPECT_EQ(childOpensExclusively(), 0);
    EXPECT_EQ(Registry->ResumeHandle(again, false, holder.Handle, true), -11013);  // shared with h
    // Parking succeeds here although the handle was parked before, and a parked handle is refused:
    // the failed resume left it in use. After any failure the holder must park or close it again.
    ASSERT_TRUE(Registry->ParkHandle(again, false, holder.Handle, &holder));
    Registry->CloseFile(again, false, h);
    EXPECT_EQ(childOpensExclusively(), 1);

    // A file replaced meanwhile is not taken back; renaming or deleting the
    // name lets the holder go.
    Dir.WriteFile("n.dat", "new");
    ASSERT_EQ(rename(Dir.OsPath("n.dat").c_str(), Dir.OsPath("k.dat").c_str()), 0);
    // The name k.dat now reaches another file than the one this object has open. Resuming would
    // let the holder go on with the replaced file, so it gets -11010 and must open the name anew.
    EXPECT_EQ(Registry->ResumeHandle(again, false, holder.Handle, false), -11010);
    ASSERT_TRUE(Registry->ParkHandle(again, false, holder.Handle, &holder));
    // The parked handle does not block the rename. The holder is called a second time, its close
    // removes the last handle, and the list is empty afterwards.
    EXPECT_EQ(Registry->RenameFile(Dir.Path("k.dat"), false, Dir.Path("m.dat")), 0);
    EXPECT_EQ(holder.Released, 2);
    EXPECT_EQ(Registry->FileCount(false), 0);
}

// Closing, parking and resuming reach the object they are given, in lists
// short and long: each close of a temporary file takes out its own name and
// no other, and an object that is not the registered one of its name is
// refused.
TEST_F(FileRegistryTest, HandleCallsReachTheirOwnObjectInListsOfAnyLength) {
    for (bool inMemory : {true, false}) {
        for (int count : {1, 7, 150}) {
            SCOPED_TRACE(testing::Message() << (inMemory ? "memory " : "disk ") << count);
            auto nameOf = [&](int i) {
                const std::string base = "f" + std::to_string(i) + ".dat";
                return inMemory ? "\\Memory\\" + base : Dir.Path(base);
            };
            std::vector<TBaseFile*> files(size_t(count), nullptr);
            std::vector<int32_t> handles(size_t(count), 0);
            for (int i = 0; i < count; ++i) {
                // Created temporary so that closing also removes names in memory, which would
                // otherwise stay registered and spoil the counts below.
                handles[size_t(i)] = Registry->CreateFile(nameOf(i), inMemory, files[size_t(i)], true, false);
                ASSERT_GT(handles[size_t(i)], 0);
            }
            ASSERT_EQ(Registry->FileCount(inMemory), count);

            // Same name, another object with a handle of its own: the registry
            // knows it not, and none of its calls touch the registered one.
            TMemoryFile impostor(nullptr);
            // Takes the name of the middle entry, so a lookup by name alone would find a
            // registered file. The calls must compare the object as well. A null object is refused
            // in the same way.
            impostor.FileName = nameOf(count / 2);
            IdleHolder nobody(*Registry, &impostor, impostor.CreateHandle());
            ASSERT_GT(nobody.Handle, 0);
            EXPECT_EQ(Registry->CloseFile(&impostor, inMemory, nobody.Handle), -11010);
            EXPECT_FALSE(Registry->ParkHandle(&impostor, inMemory, nobody.Handle, &nobody));
            EXPECT_EQ(Registry->ResumeHandle(&impostor, inMemory, nobody.Handle, true), -11010);
            EXPECT_EQ(Registry->CloseFile(nullptr, inMemory, nobody.Handle), -11010);
            EXPECT_EQ(Registry->FileCount(inMemory), count);

            // Every handle put aside and taken back, then the files closed from
            // the middle outwards: each close removes exactly its own name.
            for (int i = 0; i < count; ++i) {
                IdleHolder holder(*Registry, files[size_t(i)], handles[size_t(i)]);
                ASSERT_TRUE(Registry->ParkHandle(files[size_t(i)], inMemory, handles[size_t(i)], &holder));
                // Resumed before the loop turns, because the registry was given the address of a
                // holder that ends with this pass.
                ASSERT_EQ(Registry->ResumeHandle(files[size_t(i)], inMemory, handles[size_t(i)], true), 0);
            }
            std::vector<bool> open(size_t(count), true);
            for (int step = 0; step < count; ++step) {
                // Alternates between steps up from the middle and steps down from it, wrapping at
                // the ends. For a count of 7 the order is 3, 2, 4, 1, 5, 0, 6, so each index comes
                // up once.
                const int i = (count / 2 + (step % 2 == 0 ? step / 2 : count - 1 - step / 2)) % count;
                ASSERT_EQ(Registry->CloseFile(files[size_t(i)], inMemory, handles[size_t(i)]), 0);
                open[size_t(i)] = false;
                ASSERT_EQ(Registry->FileCount(inMemory), count - step - 1);
                // Checks every name after every close, not just the count: removing a neighbour by
                // mistake would give the right count with the wrong name gone.
                for (int j = 0; j < count; ++j)
                    ASSERT_EQ(Registry->FileRegistered(nameOf(j), inMemory), bool(open[size_t(j)])) << j;
            }
        }
    }
}
