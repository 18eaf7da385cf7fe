#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/os.h"
#include "gen4/support/os_watch.h"

using namespace varnok4;
using varnok4_test::RunInChild;
using varnok4_test::TempFolder;

namespace {

std::unique_ptr<TPhysicalFile> FileNamed(const std::string& name) {
    auto file = std::make_unique<TPhysicalFile>(nullptr);
    file->FileName = name;
    return file;
}

}  // namespace

TEST(PhysicalFile, HandlesShareOneDescriptorAndOnePointer) {
    TempFolder dir;
    dir.WriteFile("a.dat", "0123456789");
    auto f = FileNamed(dir.Path("a.dat"));
    int32_t first = f->OpenHandle();
    ASSERT_EQ(first, 1);
    EXPECT_TRUE(f->IsOpenOnDisk());
    EXPECT_FALSE(f->ReadOnly);

    // The second handle does not go to the disk: the file may even be gone.
    std::filesystem::rename(dir.OsPath("a.dat"), dir.OsPath("moved.dat"));
    int32_t second = f->OpenHandle();
    EXPECT_EQ(second, 2);

    EXPECT_EQ(f->Seek(first, SeekFromStart, 4), 4);
    char c;
    EXPECT_EQ(f->Read(second, &c, 1), 1);  // reads where the other handle left the pointer
    EXPECT_EQ(c, '4');

    f->CloseHandle(first);
    EXPECT_TRUE(f->IsOpenOnDisk());
    f->CloseHandle(second);
    EXPECT_FALSE(f->IsOpenOnDisk());
    EXPECT_EQ(f->Read(second, &c, 1), 0);  // closed handle
}

TEST(PhysicalFile, SizeSeekFromEndAndTruncation) {
    TempFolder dir;
    auto f = FileNamed(dir.Path("t.dat"));
    int32_t h = f->CreateHandle();
    ASSERT_GT(h, 0);
    std::string data = varnok4_test::PatternBytes(5000, 1);
    EXPECT_EQ(f->Write(h, data.data(), 5000), 5000);
    EXPECT_EQ(f->GetSize(), 5000);
    EXPECT_EQ(f->Seek(h, SeekFromEnd, -300), 4700);
    EXPECT_EQ(f->Write(h, nullptr, 0), 0);
    EXPECT_EQ(f->GetSize(), 4700);
    EXPECT_EQ(f->Seek(h, SeekFromEnd, -5000), -1);  // before the start
    std::string buf(10, '\0');
    f->Seek(h, SeekFromStart, 4695);
    EXPECT_EQ(f->Read(h, buf.data(), 10), 5);  // across the end
    EXPECT_EQ(f->Read(h, buf.data(), 10), 0);  // at the end
    EXPECT_TRUE(f->Flush(h));
    f->CloseHandle(h);
    EXPECT_EQ(dir.ReadFile("t.dat"), data.substr(0, 4700));
}

// A file held alone (an exclusive open) keeps the size its own writes leave
// instead of asking the OS each time; every size it answers must still be the
// one on disk: after writes, extensions, cuts, a change made past the object
// (a commit's play-back), and once the share lock was given back. A shared
// open sees another program's change at once.
TEST(PhysicalFile, ASizeKeptWhileHeldAloneIsAlwaysTheSizeOnDisk) {
    TempFolder dir;
    dir.WriteFile("x.dat", std::string(1000, 'a'));
    const auto onDisk = [&] { return int64_t(std::filesystem::file_size(dir.OsPath("x.dat"))); };
    // Grows the file past the object, as a play-back's own descriptor does.
    const auto growOutside = [&](int64_t size) {
        const TFileHandle other = OpenFileUnshared(dir.Path("x.dat"), false);
        ASSERT_NE(other, INVALID_FILE_HANDLE);
        EXPECT_TRUE(TruncateFileAt(other, size));
        CloseFileHandle(other);
    };
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        auto f = FileNamed(dir.Path("x.dat"));
        f->Exclusive = exclusive;
        const int32_t h = f->OpenHandle();
        ASSERT_GT(h, 0);
        EXPECT_EQ(f->GetSize(), onDisk());
        const std::string bytes = varnok4_test::PatternBytes(700, 3);
        // Within, past the end, far past it (a gap), and cut.
        for (const auto& [at, count] : std::vector<std::pair<int64_t, int32_t>>{{10, 100}, {900, 700}, {5000, 1}}) {
            ASSERT_EQ(f->Seek(h, SeekFromStart, at), at);
            ASSERT_EQ(f->Write(h, bytes.data(), count), count);
            EXPECT_EQ(f->GetSize(), onDisk()) << "after a write at " << at;
            EXPECT_EQ(f->Seek(h, SeekFromEnd, 0), onDisk());
        }
        ASSERT_EQ(f->Seek(h, SeekFromStart, 1200), 1200);
        ASSERT_EQ(f->Write(h, nullptr, 0), 0);
        EXPECT_EQ(f->GetSize(), onDisk());
        EXPECT_EQ(onDisk(), 1200);

        if (!exclusive) {
            // Another program may change a shared file at any time.
            growOutside(3000);
            EXPECT_EQ(f->GetSize(), 3000);
        }
        // A change past the object that says so.
        growOutside(2500);
        TPhysicalFile::ForgetKnownSizes();
        EXPECT_EQ(f->GetSize(), 2500);
        ASSERT_EQ(f->Seek(h, SeekFromStart, 2600), 2600);
        ASSERT_EQ(f->Write(h, bytes.data(), 10), 10);
        EXPECT_EQ(f->GetSize(), 2610);
        // Given back, the file is anybody's until it is taken again.
        ASSERT_TRUE(f->ReleaseShareMode());
        growOutside(4000);
        ASSERT_EQ(f->TakeShareMode(exclusive), 0);
        EXPECT_EQ(f->GetSize(), 4000);
        f->CloseHandle(h);
        // Opened anew, the size is asked anew.
        growOutside(1000);
        const int32_t again = f->OpenHandle();
        ASSERT_GT(again, 0);
        EXPECT_EQ(f->GetSize(), 1000);
        f->CloseHandle(again);
    }
}

// The bytes a file held alone knows of its own writes are always the bytes
// on disk: random writes (some longer than it remembers, some overlapping),
// cuts, and changes made past the object that say so, against the disk file
// read back.
TEST(PhysicalFile, KnownBytesOfItsOwnWritesAreAlwaysTheBytesOnDisk) {
    TempFolder dir;
    dir.WriteFile("k.dat", std::string(20000, 'k'));
    const auto onDisk = [&](int64_t offset, int32_t count) {
        const std::string all = dir.ReadFile("k.dat");
        return offset + count <= int64_t(all.size()) ? all.substr(size_t(offset), size_t(count)) : std::string();
    };
    std::mt19937 random(28);
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        auto f = FileNamed(dir.Path("k.dat"));
        f->Exclusive = exclusive;
        const int32_t h = f->OpenHandle();
        ASSERT_GT(h, 0);
        int64_t known = 0, wrong = 0;
        // The writes, remembered or not, and the ranges asked: within the last
        // write, across two of them, around a cut.
        std::vector<std::pair<int64_t, int32_t>> writes;
        for (int step = 0; step < 400; ++step) {
            const int kind = int(random() % 20);
            if (kind == 0) {
                const int64_t cut = int64_t(random() % 30000);
                ASSERT_EQ(f->Seek(h, SeekFromStart, cut), cut);
                ASSERT_EQ(f->Write(h, nullptr, 0), 0);
            } else if (kind == 1) {
                // Put back past the object, as a play-back does.
                const TFileHandle other = OpenFileUnshared(dir.Path("k.dat"), false);
                ASSERT_NE(other, INVALID_FILE_HANDLE);
                const std::string bytes(600, char('a' + step % 26));
                ASSERT_EQ(WriteFileAt(other, bytes.data(), 600, int64_t(random() % 20000)), 600);
                CloseFileHandle(other);
                TPhysicalFile::ForgetKnownSizes();
            } else {
                // Mostly the sizes of headers and pages, at the places they recur.
                const int32_t sizes[] = {40, 512, 8192, 8193, 3000};
                const int32_t count = sizes[random() % 5];
                const int64_t offset = random() % 3 == 0 ? int64_t(random() % 25000) : int64_t(random() % 4) * 8192;
                const std::string bytes = varnok4_test::PatternBytes(size_t(count), unsigned(step));
                ASSERT_EQ(f->Seek(h, SeekFromStart, offset), offset);
                ASSERT_EQ(f->Write(h, bytes.data(), count), count);
                writes.emplace_back(offset, count);
            }
            for (int probe = 0; probe < 6 && !writes.empty(); ++probe) {
                const auto& [offset, count] = writes[writes.size() - 1 - random() % std::min<size_t>(writes.size(), 6)];
                const int64_t from = offset + int64_t(random() % uint32_t(count));
                const int32_t length = 1 + int32_t(random() % uint32_t(count));
                std::string bytes(size_t(length), '\0');
                if (!f->ReadKnownBytes(from, bytes.data(), length)) continue;
                ++known;
                if (bytes != onDisk(from, length)) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "of " << known << " ranges known";
        // Held alone it knows its recent writes; shared, another program
        // may change the file at any time.
        if (exclusive) {
            EXPECT_GT(known, 300);
        } else {
            EXPECT_EQ(known, 0);
        }
        f->CloseHandle(h);
    }
}

TEST(PhysicalFile, CreateEmptiesAnExistingFileAndOsFailuresAreNegatedCodes) {
    TempFolder dir;
    dir.WriteFile("old.dat", "old contents");
    auto f = FileNamed(dir.Path("old.dat"));
    int32_t h = f->CreateHandle();
    ASSERT_GT(h, 0);
    EXPECT_EQ(f->GetSize(), 0);
    f->CloseHandle(h);

    TDataEngine engine;
    TPhysicalFile missingWithEngine(&engine);
    missingWithEngine.FileName = dir.Path("missing.dat");
    EXPECT_EQ(missingWithEngine.OpenHandle(), -11010);
    EXPECT_EQ(engine.PendingOsError(), 11010u) << "kept for the engine error raised next";

    auto missing = FileNamed(dir.Path("missing.dat"));
    EXPECT_EQ(missing->OpenHandle(), -11010);
    EXPECT_FALSE(missing->IsOpenOnDisk());
    EXPECT_EQ(missing->Delete(), -11010);
    EXPECT_EQ(missing->Rename(dir.Path("other.dat")), -11010);
    auto noFolder = FileNamed(dir.Path("nofolder\\x.dat"));
    EXPECT_EQ(noFolder->CreateHandle(), -11010);

    // Rename on disk never replaces an existing file.
    dir.WriteFile("b.dat", "b");
    EXPECT_EQ(f->Rename(dir.Path("b.dat")), -11013);
    EXPECT_EQ(f->Rename(dir.Path("c.dat")), 0);
    EXPECT_EQ(f->FileName, dir.Path("c.dat"));
    EXPECT_TRUE(dir.Exists("c.dat"));
    EXPECT_EQ(f->Delete(), 0);
    EXPECT_FALSE(dir.Exists("c.dat"));
}

TEST(PhysicalFile, ReadOnlyAttributeGivesAReadOnlyOpenWithoutLocks) {
    TempFolder dir;
    dir.WriteFile("ro.dat", "read only");
    chmod(dir.OsPath("ro.dat").c_str(), 0444);
    auto f = FileNamed(dir.Path("ro.dat"));
    ASSERT_GT(f->OpenHandle(), 0);
    EXPECT_TRUE(f->ReadOnly);
    EXPECT_TRUE(f->ReadOnlyAttribute);
    // Read-only media takes no locks: every lock succeeds and nothing is held.
    EXPECT_TRUE(f->LockRange(10, 100));
    EXPECT_TRUE(f->LockRange(10, 100));
    EXPECT_TRUE(f->LockRangesSnapshot().empty());
}

// Whether the name still names the open file is answered afresh each time
// it is asked, whatever happened to the name meanwhile: kept, replaced, made
// read-only, deleted, and a new file opened under it after the old one closed.
TEST(PhysicalFile, NamesSameFileFollowsWhatTheNameNames) {
    TempFolder dir;
    dir.WriteFile("a.dat", "0123");
    auto f = FileNamed(dir.Path("a.dat"));
    const auto expectTwice = [&](bool expected, const char* step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(f->NamesSameFile(), expected);
        EXPECT_EQ(f->NamesSameFile(), expected);
    };
    int32_t handle = f->OpenHandle();
    ASSERT_GT(handle, 0);
    expectTwice(true, "kept");
    dir.WriteFile("b.dat", "new");
    ASSERT_EQ(rename(dir.OsPath("b.dat").c_str(), dir.OsPath("a.dat").c_str()), 0);
    expectTwice(false, "replaced");
    f->CloseHandle(handle);
    expectTwice(false, "closed");
    handle = f->OpenHandle();
    ASSERT_GT(handle, 0);
    expectTwice(true, "the new file opened under the name");
    char c = 0;
    ASSERT_EQ(f->Read(handle, &c, 1), 1);
    EXPECT_EQ(c, 'n');
    chmod(dir.OsPath("a.dat").c_str(), 0444);
    expectTwice(false, "made read-only");
    chmod(dir.OsPath("a.dat").c_str(), 0644);
    expectTwice(true, "writable again");
    ASSERT_EQ(unlink(dir.OsPath("a.dat").c_str()), 0);
    expectTwice(false, "deleted");
    f->CloseHandle(handle);
}

// With the watch epoch, a name found right once is not looked at again while
// nothing watched changed; every change that makes the name reach another
// file, or none, or changes its attribute, is still seen at the next epoch.
TEST(PhysicalFile, NamesSameFileWithTheWatchEpochSeesEveryChangeOfTheName) {
    struct Case {
        const char* Step;
        std::function<void(TempFolder&)> Change;
        bool Same;
    };
    const auto inFolder = [](TempFolder& dir, const char* name) { return dir.OsPath("d") + "/" + name; };
    const std::vector<Case> cases = {
        {"untouched", [](TempFolder&) {}, true},
        {"another file of the folder changed",
         [&](TempFolder& dir) {
             std::filesystem::copy_file(inFolder(dir, "a.dat"), inFolder(dir, "b.dat"));
             chmod(inFolder(dir, "b.dat").c_str(), 0444);
         },
         true},
        {"replaced",
         [&](TempFolder& dir) {
             std::filesystem::copy_file(inFolder(dir, "a.dat"), inFolder(dir, "b.dat"));
             std::filesystem::rename(inFolder(dir, "b.dat"), inFolder(dir, "a.dat"));
         },
         false},
        {"deleted", [&](TempFolder& dir) { std::filesystem::remove(inFolder(dir, "a.dat")); }, false},
        {"made read-only", [&](TempFolder& dir) { chmod(inFolder(dir, "a.dat").c_str(), 0444); }, false},
        {"its folder moved and another made in its place",
         [&](TempFolder& dir) {
             std::filesystem::rename(dir.OsPath("d"), dir.OsPath("moved"));
             std::filesystem::create_directory(dir.OsPath("d"));
             std::filesystem::copy_file(dir.OsPath("moved") + "/a.dat", inFolder(dir, "a.dat"));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Step);
        TempFolder dir;
        std::filesystem::create_directory(dir.OsPath("d"));
        dir.WriteFile("d/a.dat", "0123");
        auto f = FileNamed(dir.Path("d/a.dat"));
        const int32_t handle = f->OpenHandle();
        ASSERT_GT(handle, 0);
        // The first look places the watches, the second may skip the look.
        EXPECT_TRUE(f->NamesSameFile(NameWatchEpoch()));
        EXPECT_TRUE(f->NamesSameFile(NameWatchEpoch()));
        c.Change(dir);
        EXPECT_EQ(f->NamesSameFile(NameWatchEpoch()), c.Same);
        EXPECT_EQ(f->NamesSameFile(NameWatchEpoch()), c.Same);
        f->CloseHandle(handle);
    }
}

TEST(PhysicalFile, FileThatCannotBeWrittenFallsBackToReadOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a user that can give up its rights";
    TempFolder dir;
    chmod(dir.Os.c_str(), 0755);
    dir.WriteFile("shared.dat", "data");
    chmod(dir.OsPath("shared.dat").c_str(), 0644);  // writable by its owner only
    // Another user: the file carries no read-only attribute for it, yet it may
    // only read.
    int code = RunInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        auto f = FileNamed(dir.Path("shared.dat"));
        if (f->OpenHandle() != 1) return 11;
        if (!f->ReadOnly) return 12;
        if (f->ReadOnlyAttribute) return 13;
        char buf[4];
        if (f->Read(1, buf, 4) != 4) return 14;
        if (!f->LockRange(1, 0)) return 15;  // taken as read-only media
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(PhysicalFile, LockOverlapsFailWithinTheProcessAndAcrossProcesses) {
    TempFolder dir;
    dir.WriteFile("lock.dat", "x");
    auto f = FileNamed(dir.Path("lock.dat"));
    int32_t h1 = f->OpenHandle();
    int32_t h2 = f->OpenHandle();
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, 0);
    ASSERT_TRUE(f->LockRange(10, 100));   // [100, 109]
    ASSERT_TRUE(f->LockRange(5, 110));    // [110, 114]
    EXPECT_FALSE(f->LockRange(1, 100));   // same object: the range table refuses
    EXPECT_FALSE(f->LockRange(2, 105));
    const int64_t high = 0xFFFF0000LL;    // lock-file header region
    ASSERT_TRUE(f->LockRange(65535, high));

    auto childTries = [&](int64_t length, int64_t offset) {
        return RunInChild([&] {
            auto other = FileNamed(dir.Path("lock.dat"));
            if (other->OpenHandle() <= 0) return 2;
            return other->LockRange(length, offset) ? 1 : 0;
        });
    };
    EXPECT_EQ(childTries(2, 105), 0);
    EXPECT_EQ(childTries(1, 114), 0);
    EXPECT_EQ(childTries(1, high + 65534), 0);
    EXPECT_EQ(childTries(10, 90), 1);  // [90, 99] is free

    // The unlock finds the range by its start and releases exactly it at the OS,
    // whatever length it is given: [110, 114] stays locked.
    EXPECT_FALSE(f->UnlockRange(10, 105));
    EXPECT_TRUE(f->UnlockRange(999, 100));
    EXPECT_EQ(childTries(10, 100), 1);
    EXPECT_EQ(childTries(1, 110), 0);

    // Closing the last handle releases everything.
    f->CloseHandle(h1);
    f->CloseHandle(h2);
    EXPECT_EQ(childTries(5, 110), 1);
    EXPECT_EQ(childTries(1, high), 1);
}

// Positioned reads: both kinds of file object answer the bytes at the offset
// asked, short at the end, and leave every handle's position alone.
TEST(PhysicalFile, PositionedReadsLeaveThePositionsAlone) {
    TempFolder dir;
    const std::string data = varnok4_test::PatternBytes(300, 3);
    auto disk = FileNamed(dir.Path("at.dat"));
    TMemoryFile memory(nullptr);
    for (TBaseFile* f : {static_cast<TBaseFile*>(disk.get()), static_cast<TBaseFile*>(&memory)}) {
        SCOPED_TRACE(f == &memory ? "memory" : "disk");
        const int32_t h = f->CreateHandle();
        ASSERT_GT(h, 0);
        ASSERT_EQ(f->Write(h, data.data(), 300), 300);
        ASSERT_EQ(f->Seek(h, SeekFromStart, 7), 7);
        std::string buf(50, '\0');
        EXPECT_EQ(f->ReadAt(h, buf.data(), 50, 120), 50);
        EXPECT_EQ(buf, data.substr(120, 50));
        EXPECT_EQ(f->ReadAt(h, buf.data(), 50, 280), 20);  // across the end
        EXPECT_EQ(buf.substr(0, 20), data.substr(280, 20));
        EXPECT_EQ(f->ReadAt(h, buf.data(), 50, 300), 0);  // at the end
        char c = 0;
        EXPECT_EQ(f->Read(h, &c, 1), 1);
        EXPECT_EQ(c, data[7]) << "the position stayed where the seek left it";
        f->CloseHandle(h);
    }
}

// Readers at fixed offsets while a writer seeks and writes elsewhere under the
// file's section: a reader that used (or moved) the shared pointer would read
// the writer's units or send the writer's bytes to its own offset.
TEST(PhysicalFile, PositionedReadersAndASeekingWriterDoNotMeet) {
    constexpr int32_t Unit = 64;
    constexpr int32_t Units = 64;  // readers read the first half, the writer writes the second
    TempFolder dir;
    std::string image;
    for (int32_t n = 0; n < Units; ++n) image += std::string(Unit, char(n));
    dir.WriteFile("shared.dat", image);
    auto f = FileNamed(dir.Path("shared.dat"));
    const int32_t writer = f->OpenHandle();
    ASSERT_GT(writer, 0);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> wrong{0};
    std::vector<std::thread> readers;
    for (int32_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            const int32_t h = f->OpenHandle();
            std::minstd_rand random(uint32_t(t + 1));
            std::string unit(Unit, '\0');
            for (int32_t i = 0; i < 3000; ++i) {
                const int32_t n = int32_t(random() % (Units / 2));
                if (f->ReadAt(h, unit.data(), Unit, int64_t(n) * Unit) != Unit || unit != std::string(Unit, char(n))) {
                    ++wrong;
                }
            }
            f->CloseHandle(h);
        });
    }
    std::thread writing([&] {
        std::minstd_rand random(99);
        while (!stop) {
            const int32_t n = Units / 2 + int32_t(random() % (Units / 2));
            const std::string unit(Unit, char(n));
            f->Lock();
            if (f->Seek(writer, SeekFromStart, int64_t(n) * Unit) != int64_t(n) * Unit ||
                f->Write(writer, unit.data(), Unit) != Unit) {
                ++wrong;
            }
            f->Unlock();
        }
    });
    for (auto& reader : readers) reader.join();
    stop = true;
    writing.join();
    f->CloseHandle(writer);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(dir.ReadFile("shared.dat"), image) << "every unit the writer wrote went to its own offset";
}

// Threads lock and unlock overlapping ranges of one file at once: the range
// table lets no two of them hold a byte together, every unlock of a held range
// succeeds, and nothing stays locked at the OS afterwards.
TEST(PhysicalFile, ConcurrentLocksStayExclusiveAndLeaveNothingHeld) {
    constexpr int32_t Bytes = 12;
    TempFolder dir;
    dir.WriteFile("locks.dat", "x");
    auto f = FileNamed(dir.Path("locks.dat"));
    const int32_t h = f->OpenHandle();
    ASSERT_GT(h, 0);
    // Another open file description of the file sees the OS locks as another
    // program would.
    const int probe = ::open(dir.OsPath("locks.dat").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    auto heldAtOs = [&](int64_t offset, int64_t length) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = offset;
        lock.l_len = length;
        return ::fcntl(probe, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    };
    std::vector<std::atomic<int32_t>> holders(Bytes);
    std::atomic<int32_t> shared{0}, failedUnlocks{0}, notAtOs{0}, taken{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(uint32_t(t + 7));
            for (int32_t i = 0; i < 2000; ++i) {
                const int64_t length = 1 + int64_t(random() % 3);
                const int64_t offset = int64_t(random() % (Bytes - length + 1));
                if (!f->LockRange(length, offset)) continue;
                ++taken;
                for (int64_t b = offset; b < offset + length; ++b) {
                    if (holders[size_t(b)].fetch_add(1) != 0) ++shared;
                }
                for (int64_t b = offset; b < offset + length; ++b) {
                    if (!heldAtOs(b, 1)) ++notAtOs;
                }
                for (int64_t b = offset; b < offset + length; ++b) holders[size_t(b)].fetch_sub(1);
                if (!f->UnlockRange(length, offset)) ++failedUnlocks;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(taken, 0);
    EXPECT_EQ(shared, 0);
    EXPECT_EQ(failedUnlocks, 0);
    EXPECT_EQ(notAtOs, 0) << "another thread's unlock released a held byte at the OS";
    EXPECT_TRUE(f->LockRangesSnapshot().empty());
    ::close(probe);
    const int code = RunInChild([&] {
        auto other = FileNamed(dir.Path("locks.dat"));
        if (other->OpenHandle() <= 0) return 2;
        return other->LockRange(Bytes, 0) ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "the OS holds none of the ranges";
    f->CloseHandle(h);
}

// Random locks and unlocks of one thread, some refused by the range table
// (overlaps), some by the OS (bytes another open of the file holds), some of
// them releasing ranges that are not held: every answer, the range table and
// the OS's view of the file stay those of a plain list of held ranges.
TEST(PhysicalFile, RangeTableAnswersAsAListOfHeldRangesThroughLocksThatFail) {
    constexpr int64_t Bytes = 40;
    TempFolder dir;
    dir.WriteFile("ranges.dat", "x");
    auto f = FileNamed(dir.Path("ranges.dat"));
    const int32_t h = f->OpenHandle();
    ASSERT_GT(h, 0);
    // Another open file description: the OS refuses our locks on what it
    // holds, and reports what we hold as another program would see it.
    const int other = ::open(dir.OsPath("ranges.dat").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    auto otherLock = [&](short type, int64_t offset) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = offset;
        lock.l_len = 1;
        return ::fcntl(other, F_OFD_SETLK, &lock) == 0;
    };
    auto heldAtOs = [&](int64_t offset) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = offset;
        lock.l_len = 1;
        return ::fcntl(other, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    };

    struct Held {
        int64_t Start, Length;
    };
    std::vector<Held> model;  // ranges we hold, in no order
    std::vector<bool> otherHolds(Bytes, false);
    std::minstd_rand random(2027);
    for (int32_t step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const uint32_t dice = random() % 10;
        if (dice == 0) {
            // The other open takes or gives back a byte nobody of ours holds.
            const int64_t b = int64_t(random() % Bytes);
            const bool ours = std::any_of(model.begin(), model.end(), [&](const Held& r) {
                return b >= r.Start && b < r.Start + r.Length;
            });
            if (!ours) {
                ASSERT_TRUE(otherLock(otherHolds[size_t(b)] ? F_UNLCK : F_WRLCK, b));
                otherHolds[size_t(b)] = !otherHolds[size_t(b)];
            }
        } else if (dice < 6) {
            const int64_t length = 1 + int64_t(random() % 4);
            const int64_t offset = int64_t(random() % (Bytes - length + 1));
            bool free = true;
            for (const Held& r : model) free = free && (offset + length <= r.Start || r.Start + r.Length <= offset);
            for (int64_t b = offset; b < offset + length; ++b) free = free && !otherHolds[size_t(b)];
            ASSERT_EQ(f->LockRange(length, offset), free) << "lock " << offset << "+" << length;
            if (free) model.push_back({offset, length});
        } else {
            // Mostly a range held, now and then the one just taken, sometimes
            // a start that holds nothing; the length given does not matter.
            int64_t offset = int64_t(random() % Bytes);
            if (!model.empty() && dice < 9) {
                offset = dice == 8 ? model.back().Start : model[random() % model.size()].Start;
            }
            const auto held = std::find_if(model.begin(), model.end(), [&](const Held& r) { return r.Start == offset; });
            ASSERT_EQ(f->UnlockRange(1, offset), held != model.end()) << "unlock " << offset;
            if (held != model.end()) model.erase(held);
        }
        std::vector<Held> expected = model;
        std::sort(expected.begin(), expected.end(), [](const Held& a, const Held& b) { return a.Start < b.Start; });
        const std::vector<TLockRange> table = f->LockRangesSnapshot();
        ASSERT_EQ(table.size(), expected.size());
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].Start, expected[i].Start);
            EXPECT_EQ(table[i].Length, expected[i].Length);
            EXPECT_EQ(table[i].End, expected[i].Start + expected[i].Length - 1);
            EXPECT_FALSE(table[i].Pending);
        }
        if (step % 50 == 0) {
            for (int64_t b = 0; b < Bytes; ++b) {
                const bool ours = std::any_of(model.begin(), model.end(), [&](const Held& r) {
                    return b >= r.Start && b < r.Start + r.Length;
                });
                ASSERT_EQ(heldAtOs(b), ours) << "byte " << b;
            }
        }
    }
    ::close(other);
    f->CloseHandle(h);
    EXPECT_TRUE(f->LockRangesSnapshot().empty());
}
