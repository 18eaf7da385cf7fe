// Disk files over POSIX descriptors: opens with share locks, transfers at the
// handle's position, byte-range locks, deletes and renames, attribute and time look-ups.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "gen4/support/os.h"
#include "gen4/support/os_names.h"

namespace varnok4 {

namespace {

// Records the error of a failed call; -1 is the failure result of counts,
// positions and handles.
int Fail(int osError) {
    SetLastOsError(osError);
    return -1;
}

bool FailFalse(int osError) {
    SetLastOsError(osError);
    return false;
}

// Closes a descriptor after a failed step, keeping that step's error.
void RecordErrorAndClose(int fd) {
    int osError = errno;
    close(fd);
    SetLastOsError(osError);
}

// The descriptor when it is open on a regular file; else it is closed and the
// result is -1 (a pipe or a device under a file's name is refused).
int RegularFileOnly(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        RecordErrorAndClose(fd);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return Fail(EACCES);
    }
    return fd;
}

int OpenNoIntr(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// Takes a whole-file share lock without waiting; a conflict leaves EWOULDBLOCK.
bool TakeShareLock(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation | LOCK_NB);
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

void ApplyAccessHints(int fd, uint32_t flags) {
    // Only advice: a refusal changes nothing about the open.
    if (flags & faSequentialScan) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Opens an existing name (with the case-insensitive retry), stores the path that
// was found, and takes the exclusive share lock: the first step of a delete or
// rename, which must not pull a file away from under another program. Non-blocking
// so that naming a pipe cannot hang.
int OpenForRemoval(const std::string& name, std::string& found) {
    std::string path;
    if (!OsPathOfName(name, path)) return Fail(errno);
    int fd = CallByName(path, [&](const std::string& p) {
        int f = OpenNoIntr(p, O_RDONLY | O_NONBLOCK);
        if (f != -1) found = p;
        return f;
    });
    if (fd == -1) return Fail(errno);
    if (!TakeShareLock(fd, LOCK_EX)) {
        RecordErrorAndClose(fd);
        return -1;
    }
    return fd;
}

// The OS's description of `length` bytes from `offset`; false (EINVAL
// recorded) for a length of 0, which would mean "to the end of the file and
// beyond" to the OS, or a negative one, the bytes before the offset: neither
// is a range the caller named.
bool RangeOf(int64_t offset, int64_t length, short type, struct flock& range) {
    if (offset < 0 || length <= 0) return FailFalse(EINVAL);
    range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length;
    range.l_pid = 0;
    return true;
}

// A lock the OS refused with `refused`: true when the handle was opened for
// reading alone, false with the error recorded otherwise. The system refuses
// a write lock on such a handle, and it is read-only media: nobody can write,
// so there is nothing to guard. Asking for the access mode only here keeps
// every other lock call to the one system call it needs.
bool RefusedOnReadOnlyMedia(TFileHandle handle, int refused) {
    if (refused == EBADF) {
        const int mode = fcntl(handle, F_GETFL);
        if (mode == -1) return FailFalse(errno);
        if ((mode & O_ACCMODE) == O_RDONLY) return true;
    }
    return FailFalse(refused);
}

bool SetRangeLock(TFileHandle handle, int64_t offset, int64_t length, short type) {
    struct flock range;
    if (!RangeOf(offset, length, type, range)) return false;
    int result;
    do {
        result = fcntl(handle, F_OFD_SETLK, &range);
    } while (result == -1 && errno == EINTR);
    return result != -1 || RefusedOnReadOnlyMedia(handle, errno);
}

}  // namespace

std::string OsPathFromEnginePath(std::string_view name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string EnginePathFromOsPath(std::string_view path) {
    std::string name(path);
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

uint32_t FileAttributeFlags(bool temporary, bool hidden) {
    uint32_t flags = faSequentialScan;
    if (temporary) flags |= faTemporary;
    if (hidden) flags |= faHidden;
    if (!temporary && !hidden) flags |= faNormal;
    return flags;
}

TFileHandle OpenExistingFile(const std::string& name, bool readOnly, bool exclusive,
                             bool temporary, bool hidden) {
    std::string path;
    if (!OsPathOfName(name, path)) return Fail(errno);
    int flags = readOnly ? O_RDONLY : O_RDWR;
    int fd = CallByName(path, [&](const std::string& p) { return OpenNoIntr(p, flags); });
    if (fd == -1) return Fail(errno);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        RecordErrorAndClose(fd);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        close(fd);
        return Fail(EISDIR);
    }
    // Share locks hold for read-only opens too: an exclusive holder keeps every other
    // opener out, and a reader keeps an exclusive opener out. Only byte-range locks
    // are skipped on read-only handles.
    if (!TakeShareLock(fd, exclusive ? LOCK_EX : LOCK_SH)) {
        RecordErrorAndClose(fd);
        return -1;
    }
    ApplyAccessHints(fd, FileAttributeFlags(temporary, hidden));
    return fd;
}

TFileHandle CreateNewFile(const std::string& name, bool temporary, bool hidden) {
    std::string path;
    if (!OsPathOfName(name, path)) return Fail(errno);
    // No O_TRUNC: the old contents may only go once no other program holds the file.
    int fd = OpenNoIntr(path, O_RDWR | O_CREAT, 0666);
    if (fd == -1) return Fail(errno);
    if (!TakeShareLock(fd, LOCK_EX)) {
        RecordErrorAndClose(fd);
        return -1;
    }
    int result;
    do {
        result = ftruncate(fd, 0);
    } while (result == -1 && errno == EINTR);
    if (result != 0) {
        RecordErrorAndClose(fd);
        return -1;
    }
    ApplyAccessHints(fd, FileAttributeFlags(temporary, hidden));
    return fd;
}

namespace {

// Creates a name that is not taken (not even by a link) with the exclusive lock.
int CreateUntakenName(const std::string& name, mode_t mode) {
    std::string path;
    if (!OsPathOfName(name, path)) return Fail(errno);
    int fd = OpenNoIntr(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd == -1) return Fail(errno);
    if (!TakeShareLock(fd, LOCK_EX)) {
        RecordErrorAndClose(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TFileHandle CreateExclusiveFile(const std::string& name, bool temporary, bool hidden) {
    const int fd = CreateUntakenName(name, 0666);
    if (fd != -1) ApplyAccessHints(fd, FileAttributeFlags(temporary, hidden));
    return fd;
}

TFileHandle CreatePrivateFile(const std::string& name) { return CreateUntakenName(name, 0600); }

bool CloseFileHandle(TFileHandle handle) {
    // After EINTR the descriptor is released all the same; closing again could
    // close a descriptor another thread has just been given.
    if (close(handle) != 0 && errno != EINTR) return FailFalse(errno);
    return true;
}

bool DeleteDiskFile(const std::string& name) {
    std::string found;
    int fd = OpenForRemoval(name, found);
    if (fd == -1) return false;
    if (unlink(found.c_str()) != 0) {
        RecordErrorAndClose(fd);
        return false;
    }
    close(fd);
    return true;
}

TFileHandle OpenFileUnshared(const std::string& name, bool readOnly) {
    std::string path;
    if (!OsPathOfName(name, path)) return Fail(errno);
    // Non-blocking and never through a link's target: a name that turned
    // into a pipe or a link cannot hang or redirect the write.
    const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOFOLLOW;
    int fd = CallByName(path, [&](const std::string& p) { return OpenNoIntr(p, flags); });
    if (fd == -1) return Fail(errno);
    return RegularFileOnly(fd);
}

bool NamesOpenFile(const std::string& name, TFileHandle handle, int* readOnlyState) {
    std::string path;
    if (!OsPathOfName(name, path)) return FailFalse(errno);
    struct stat named {}, open {};
    if (fstat(handle, &open) != 0) return FailFalse(errno);
    if (lstat(path.c_str(), &named) != 0) return FailFalse(errno);
    if (readOnlyState != nullptr) *readOnlyState = (named.st_mode & S_IWUSR) ? 0 : 1;
    return open.st_nlink > 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool OpenFileIdentity(TFileHandle handle, TFileIdentity& identity) {
    struct stat open {};
    if (fstat(handle, &open) != 0) return FailFalse(errno);
    identity = {uint64_t(open.st_dev), uint64_t(open.st_ino)};
    return true;
}

int64_t SizeIfNamesFile(const std::string& name, const TFileIdentity& identity, int* readOnlyState) {
    std::string path;
    struct stat named {};
    if (!OsPathOfName(name, path) || lstat(path.c_str(), &named) != 0) return Fail(errno);
    // The name's entry links the file, so the file is not deleted.
    if (uint64_t(named.st_dev) != identity.Device || uint64_t(named.st_ino) != identity.Inode) return Fail(ENOENT);
    if (readOnlyState != nullptr) *readOnlyState = (named.st_mode & S_IWUSR) ? 0 : 1;
    return int64_t(named.st_size);
}

int64_t ExactNameSize(const std::string& name) {
    std::string path;
    struct stat info {};
    if (!OsPathOfName(name, path) || lstat(path.c_str(), &info) != 0) return Fail(errno);
    return int64_t(info.st_size);
}

TFileHandle OpenOrCreateUnlocked(const std::string& name, bool& created) {
    created = false;
    std::string path;
    if (!OsPathOfName(name, path)) return Fail(errno);
    // Opened first without creating, so that `created` is exact; the second
    // try creates, and a third opens what another program created meanwhile.
    for (int tries = 0; tries < 3; ++tries) {
        int fd = OpenNoIntr(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
        if (fd == -1 && errno == ENOENT) {
            fd = OpenNoIntr(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            if (fd == -1 && errno == EEXIST) continue;
            if (fd != -1) created = true;
        }
        if (fd == -1) return Fail(errno);
        return RegularFileOnly(fd);
    }
    return Fail(EEXIST);
}

bool LockHeldFile(TFileHandle handle) {
    if (TakeShareLock(handle, LOCK_EX)) return true;
    return FailFalse(errno);
}

bool RelockHeldFile(TFileHandle handle, bool exclusive) {
    if (TakeShareLock(handle, exclusive ? LOCK_EX : LOCK_SH)) return true;
    return FailFalse(errno);
}

bool UnlockHeldFile(TFileHandle handle) {
    int result;
    do {
        result = flock(handle, LOCK_UN);
    } while (result == -1 && errno == EINTR);
    return result == 0 || FailFalse(errno);
}

bool RemoveHeldFile(const std::string& name) {
    std::string path;
    if (!OsPathOfName(name, path)) return FailFalse(errno);
    if (unlink(path.c_str()) != 0) return FailFalse(errno);
    return true;
}

namespace {

// Copies the whole of `source` into `target` from offset 0; false with the
// error recorded.
bool CopyDescriptor(int source, int target) {
    std::vector<uint8_t> buffer(size_t(1) << 20);
    for (int64_t offset = 0;;) {
        const int32_t count = ReadFileAt(source, buffer.data(), int32_t(buffer.size()), offset);
        if (count <= 0) return count == 0;
        const int32_t written = WriteFileAt(target, buffer.data(), count, offset);
        if (written < 0) return false;
        if (written < count) return FailFalse(EIO);
        offset += count;
    }
}

// Makes the entries of the folder that holds the OS path `path` durable.
bool SyncFolderOfPath(const std::string& path) {
    int fd = OpenNoIntr(FolderOfPath(path), O_RDONLY | O_DIRECTORY);
    if (fd == -1) return FailFalse(errno);
    if (fsync(fd) != 0) {
        RecordErrorAndClose(fd);
        return false;
    }
    close(fd);
    return true;
}

// Moves a file to another file system, where the OS cannot rename it: a copy
// under a temporary name in the target folder is written through to the disk,
// takes the target name without replacing anything, the folder is synced, and
// only then is the source deleted. A failure before the rename leaves the
// source alone and removes the copy. `fd` holds the source's exclusive share
// lock; `found` is its path.
bool MoveAcrossFileSystems(int fd, const std::string& found, const std::string& target) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return FailFalse(errno);
    std::string temporary;
    int copy = -1;
    for (int n = 1; copy == -1 && n < 1000; ++n) {
        temporary = target + ".~" + std::to_string(n);
        copy = OpenNoIntr(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, status.st_mode & 07777);
        if (copy == -1 && errno != EEXIST) return FailFalse(errno);
    }
    if (copy == -1) return FailFalse(EEXIST);
    bool moved = CopyDescriptor(fd, copy);
    if (moved && fdatasync(copy) != 0) moved = FailFalse(errno);
    if (close(copy) != 0 && moved) moved = FailFalse(errno);
    if (moved && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        moved = FailFalse(errno);
    if (!moved) {
        const int osError = LastOsError();
        unlink(temporary.c_str());
        return FailFalse(osError);
    }
    if (!SyncFolderOfPath(target)) return false;
    if (unlink(found.c_str()) != 0) return FailFalse(errno);
    return true;
}

}  // namespace

bool RenameDiskFile(const std::string& oldName, const std::string& newName) {
    std::string target;
    if (!OsPathOfName(newName, target)) return FailFalse(errno);
    std::string found;
    int fd = OpenForRemoval(oldName, found);
    if (fd == -1) return false;
    if (renameat2(AT_FDCWD, found.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EXDEV) {
            RecordErrorAndClose(fd);
            return false;
        }
        const bool moved = MoveAcrossFileSystems(fd, found, target);
        const int osError = LastOsError();
        close(fd);
        if (!moved) SetLastOsError(osError);
        return moved;
    }
    close(fd);
    return true;
}

bool ReplaceDiskFile(const std::string& oldName, const std::string& newName) {
    std::string target;
    if (!OsPathOfName(newName, target)) return FailFalse(errno);
    // The target keeps the spelling of the entry that is there already.
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0 && errno == ENOENT) {
        std::string variant = CaseVariantOf(target);
        if (!variant.empty()) target = variant;
    }
    std::string found;
    int fd = OpenForRemoval(oldName, found);
    if (fd == -1) return false;
    if (rename(found.c_str(), target.c_str()) != 0) {
        RecordErrorAndClose(fd);
        return false;
    }
    close(fd);
    return SyncFolderOfPath(target);
}

bool FlushFileFolder(const std::string& name) {
    std::string path;
    if (!OsPathOfName(name, path)) return FailFalse(errno);
    return SyncFolderOfPath(path);
}

bool LockFileRange(TFileHandle handle, int64_t offset, int64_t length) {
    return SetRangeLock(handle, offset, length, F_WRLCK);
}

bool UnlockFileRange(TFileHandle handle, int64_t offset, int64_t length) {
    return SetRangeLock(handle, offset, length, F_UNLCK);
}

namespace {

// Interrupts a lock wait: the OS call returns with EINTR and the waiter looks
// at its deadline. Nothing else is done in the handler.
void WakeLockWaiter(int) {}

// Counts the forks this process came out of: a timer made before a fork
// belongs to the parent, and a child makes its own.
std::atomic<uint32_t> ForkGeneration{0};

// The real-time signal that bounds lock waits: the highest one whose
// disposition was the default when the first wait came, taken over once.
// 0 when every one had a disposition of the program's.
int LockWaitSignal() {
    static const int taken = [] {
        for (int number = SIGRTMAX; number >= SIGRTMIN; --number) {
            struct sigaction current {};
            if (sigaction(number, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = WakeLockWaiter;
            sigemptyset(&ours.sa_mask);
            ours.sa_flags = 0;  // no SA_RESTART: the wait must return to look at the time
            if (sigaction(number, &ours, nullptr) == 0) {
                pthread_atfork(nullptr, nullptr, [] { ForkGeneration.fetch_add(1, std::memory_order_relaxed); });
                return number;
            }
        }
        return 0;
    }();
    return taken;
}

// True when the signal still runs our handler and reaches this thread: a
// program may have taken the signal for itself since, or block it here.
bool LockWaitSignalUsable(int number) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != WakeLockWaiter) return false;
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
    return sigismember(&blocked, number) == 0;
}

// The timer that bounds the calling thread's lock waits, made at its first
// wait and deleted when the thread ends.
struct TWaitTimer {
    timer_t Id{};
    bool Made = false;
    uint32_t Generation = 0;

    ~TWaitTimer() {
        if (Made && Generation == ForkGeneration.load(std::memory_order_relaxed)) timer_delete(Id);
    }
    bool Ready(int number) {
        const uint32_t generation = ForkGeneration.load(std::memory_order_relaxed);
        if (Made && Generation == generation) return true;
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = number;
        event._sigev_un._tid = pid_t(syscall(SYS_gettid));
        Made = timer_create(CLOCK_MONOTONIC, &event, &Id) == 0;
        Generation = generation;
        return Made;
    }
};

thread_local TWaitTimer WaitTimer;

timespec TimespecOf(std::chrono::nanoseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{time_t(seconds.count()), long((span - seconds).count())};
}

}  // namespace

TRangeWait LockFileRangeWaiting(TFileHandle handle, int64_t offset, int64_t length,
                                std::chrono::steady_clock::time_point deadline) {
    using TClock = std::chrono::steady_clock;
    struct flock range;
    if (!RangeOf(offset, length, F_WRLCK, range)) return TRangeWait::CannotWait;
    const int number = LockWaitSignal();
    if (number == 0 || !LockWaitSignalUsable(number)) return TRangeWait::CannotWait;
    TClock::time_point now = TClock::now();
    if (now >= deadline) return TRangeWait::TimedOut;

    if (!WaitTimer.Ready(number)) return TRangeWait::CannotWait;
    // The timer fires at the deadline and then every millisecond: a signal
    // that lands between the look at the time and the OS call would otherwise
    // leave the wait unbounded.
    itimerspec due {};
    due.it_value = TimespecOf(deadline - now);
    due.it_interval = TimespecOf(std::chrono::milliseconds(1));
    if (timer_settime(WaitTimer.Id, 0, &due, nullptr) != 0) return TRangeWait::CannotWait;
    int refused = 0;
    bool timedOut = false;
    while (fcntl(handle, F_OFD_SETLKW, &range) != 0) {
        if (errno != EINTR) {
            refused = errno;
            break;
        }
        if (TClock::now() >= deadline) {
            timedOut = true;
            break;
        }
    }
    // A signal still due reaches the handler on the way back from this call,
    // before the wait returns.
    const itimerspec stopped {};
    timer_settime(WaitTimer.Id, 0, &stopped, nullptr);
    if (timedOut) {
        SetLastOsError(EWOULDBLOCK);
        return TRangeWait::TimedOut;
    }
    if (refused == 0) return TRangeWait::Locked;
    // A handle opened for reading alone is read-only media, as for the lock
    // without a wait.
    return RefusedOnReadOnlyMedia(handle, refused) ? TRangeWait::Locked : TRangeWait::CannotWait;
}

int64_t SeekFile(TFileHandle handle, int origin, int64_t distance) {
    int whence;
    switch (origin) {
        case soFromBeginning: whence = SEEK_SET; break;
        case soFromCurrent: whence = SEEK_CUR; break;
        case soFromEnd: whence = SEEK_END; break;
        default: return Fail(EINVAL);
    }
    off_t position = lseek(handle, off_t(distance), whence);
    if (position == -1) return Fail(errno);
    return int64_t(position);
}

int32_t ReadFileBytes(TFileHandle handle, void* buffer, int32_t count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return Fail(EINVAL);
    char* bytes = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = read(handle, bytes + done, size_t(count - done));
        if (n == -1) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0) break;  // end of file
        done += int32_t(n);
    }
    return done;
}

int32_t WriteFileBytes(TFileHandle handle, const void* buffer, int32_t count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return Fail(EINVAL);
    const char* bytes = static_cast<const char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = write(handle, bytes + done, size_t(count - done));
        if (n == -1) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0) break;  // no progress: report the short count
        done += int32_t(n);
    }
    return done;
}

bool TruncateFileHere(TFileHandle handle) {
    off_t position = lseek(handle, 0, SEEK_CUR);
    if (position == -1) return FailFalse(errno);
    int result;
    do {
        result = ftruncate(handle, position);
    } while (result == -1 && errno == EINTR);
    if (result != 0) return FailFalse(errno);
    return true;
}

int32_t ReadFileAt(TFileHandle handle, void* buffer, int32_t count, int64_t offset) {
    if (count < 0 || offset < 0 || (buffer == nullptr && count > 0)) return Fail(EINVAL);
    char* bytes = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = pread(handle, bytes + done, size_t(count - done), off_t(offset + done));
        if (n == -1) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0) break;  // end of file
        done += int32_t(n);
    }
    return done;
}

int32_t WriteFileAt(TFileHandle handle, const void* buffer, int32_t count, int64_t offset) {
    if (count < 0 || offset < 0 || (buffer == nullptr && count > 0)) return Fail(EINVAL);
    const char* bytes = static_cast<const char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(handle, bytes + done, size_t(count - done), off_t(offset + done));
        if (n == -1) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0) break;  // no progress: report the short count
        done += int32_t(n);
    }
    return done;
}

bool TruncateFileAt(TFileHandle handle, int64_t size) {
    if (size < 0) return FailFalse(EINVAL);
    int result;
    do {
        result = ftruncate(handle, off_t(size));
    } while (result == -1 && errno == EINTR);
    if (result != 0) return FailFalse(errno);
    return true;
}

int64_t FileSizeOf(TFileHandle handle) {
    struct stat status;
    if (fstat(handle, &status) != 0) return Fail(errno);
    return int64_t(status.st_size);
}

bool FlushFile(TFileHandle handle) {
    int result;
    do {
        result = fdatasync(handle);
    } while (result == -1 && errno == EINTR);
    if (result != 0) return FailFalse(errno);
    return true;
}

int FileReadOnlyState(const std::string& name) {
    struct stat info;
    std::string path;
    if (!OsPathOfName(name, path) ||
        CallByName(path, [&](const std::string& p) { return stat(p.c_str(), &info); }) != 0)
        // Whatever stopped the look-up, callers report the file as not found.
        return Fail(ENOENT);
    return (info.st_mode & S_IWUSR) ? 0 : 1;
}

int32_t FileDosDateTime(const std::string& name) {
    struct stat info;
    std::string path;
    if (!OsPathOfName(name, path) ||
        CallByName(path, [&](const std::string& p) { return stat(p.c_str(), &info); }) != 0)
        return Fail(errno);
    if (S_ISDIR(info.st_mode)) return -1;
    struct tm local;
    if (localtime_r(&info.st_mtim.tv_sec, &local) == nullptr) return -1;
    int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107) return -1;
    uint32_t date = uint32_t(year - 1980) << 9 | uint32_t(local.tm_mon + 1) << 5 | uint32_t(local.tm_mday);
    uint32_t time = uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
    return int32_t(date << 16 | time);
}

std::string ResolvedFileName(const std::string& name) {
    std::string path;
    struct stat info;
    if (!OsPathOfName(name, path) || lstat(path.c_str(), &info) == 0) return name;
    std::string variant = CaseVariantOf(path);
    return variant.empty() ? name : EnginePathFromOsPath(variant);
}

bool DiskFileExists(const std::string& name) {
    // Asks for the entry itself rather than its packed time: a file dated before
    // 1980 has no DOS time but exists all the same.
    struct stat info;
    std::string path;
    if (!OsPathOfName(name, path) ||
        CallByName(path, [&](const std::string& p) { return stat(p.c_str(), &info); }) != 0)
        return FailFalse(errno);
    return !S_ISDIR(info.st_mode);
}

}  // namespace varnok4
