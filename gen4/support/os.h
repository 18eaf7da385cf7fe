// The operating-system layer.
//
// This is the one place where the engine touches the operating system's files,
// byte-range locks, clocks and machine facts; nothing above it calls POSIX file,
// lock or time functions. Every routine is a small synchronous free function that
// keeps no state of its own, so a test can wrap the whole surface and make the n-th
// write fail, a read come back short or a lock be refused.
//
// Paths. Engine paths use `\` as the separator. Only this layer turns `\` into `/`
// before it asks the OS, and the directory texts it hands back use `\` again. Names
// behave case-insensitively: an open, exists, attribute lookup, delete or rename
// that misses retries with the one entry of the folder whose last component equals
// the name without regard to (ASCII) case. Creating uses the name as given.
//
// Files. A disk file handle is the descriptor itself (-1 for failure); every
// descriptor is close-on-exec. The handle has one current position: `SeekFile`
// moves it and every read or write starts there and advances it, so callers that
// share a handle hold their own lock across a seek and the transfer that follows.
// Share modes between programs are whole-file `flock` locks taken without waiting:
// shared for ordinary opens, exclusive for exclusive opens, creates, deletes and
// renames; read-only opens take them too. A file opened read-only counts as
// read-only media for byte-range locks: it takes none. Byte-range locks are open-file-
// description write locks, so they also conflict between two descriptors of one
// process; the engine's in-process range table sits above them.
//
// Errors. The file calls never raise: they return -1, a short count or false and
// leave the OS error number in the calling thread's `LastOsError`; `MapOsError`
// turns it into the engine code the layer above raises or returns negated.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/support/field_types.h"

namespace varnok4 {

// ---- Disk files ---------------------------------------------------------------

// An open disk file: the OS descriptor. Only the physical file object keeps one.
using TFileHandle = int;
constexpr TFileHandle INVALID_FILE_HANDLE = -1;

// Origins of `SeekFile`.
constexpr int soFromBeginning = 0;
constexpr int soFromCurrent = 1;
constexpr int soFromEnd = 2;

// Attribute and flag values an open or create asks for.
constexpr uint32_t faHidden = 0x00000002;
constexpr uint32_t faNormal = 0x00000080;
constexpr uint32_t faTemporary = 0x00000100;
constexpr uint32_t faSequentialScan = 0x08000000;

// The attribute and flag word of an open or create: temporary and/or hidden when
// asked, normal when neither, always with the sequential-scan hint. Only the hint
// has an effect here (read-ahead advice); the others have no counterpart.
uint32_t FileAttributeFlags(bool temporary, bool hidden);

// Opens an existing file for reading, and for writing unless `readOnly`. It takes
// the shared lock, or the exclusive one when `exclusive`; a conflict fails with
// the access-denied error. -1 on failure.
TFileHandle OpenExistingFile(const std::string& name, bool readOnly, bool exclusive,
                             bool temporary, bool hidden);
// Creates the file for reading and writing with the exclusive lock, replacing the
// contents of a file of that name (which is truncated only once the lock is held).
// -1 on failure.
TFileHandle CreateNewFile(const std::string& name, bool temporary, bool hidden);
// Creates a file that does not exist yet (not even as a symbolic link), with the
// exclusive lock; a name that is taken fails with EEXIST. -1 on failure.
TFileHandle CreateExclusiveFile(const std::string& name, bool temporary, bool hidden);
bool CloseFileHandle(TFileHandle handle);
// Deletes a file nobody else holds open with a share lock.
bool DeleteDiskFile(const std::string& name);
// Renames or moves a file nobody else holds open; never replaces an existing file.
// Where the OS cannot rename across file systems, the file is copied into the
// target folder under a temporary name, written through, renamed to the target
// name and the folder synced before the source is deleted.
bool RenameDiskFile(const std::string& oldName, const std::string& newName);
// Makes the entries of the folder that holds `name` durable, after a create or a
// rename that must survive a crash.
bool FlushFileFolder(const std::string& name);
// Creates a file that does not exist yet (not even as a symbolic link) that only
// its owner may read or write (mode 0600), with the exclusive lock: the form of
// files that hold secrets. A name that is taken fails with EEXIST. -1 on failure.
TFileHandle CreatePrivateFile(const std::string& name);
// Moves `oldName` onto `newName` in one atomic step, replacing a file of that
// name, and makes the folder's entries durable: a reader sees the old file or
// the new one, never neither. Both names lie in one folder. The one exception to
// renames never replacing; only files written whole and synced beforehand are
// moved in this way.
bool ReplaceDiskFile(const std::string& oldName, const std::string& newName);
// Opens an existing file without a share lock (with the case-insensitive
// retry): for putting back the bytes a commit that died left half written,
// whoever holds the file open meanwhile. -1 on failure.
TFileHandle OpenFileUnshared(const std::string& name, bool readOnly);
// True when `name` names the file open on `handle`: it was neither deleted nor
// replaced since it was opened. `readOnlyState`, when given, receives what
// `FileReadOnlyState` would answer for the name (0 or 1).
bool NamesOpenFile(const std::string& name, TFileHandle handle, int* readOnlyState = nullptr);
// What tells one file from another: its device and inode number. A file kept
// open keeps its identity, so a caller that looks at its name again and again
// takes the identity once (`OpenFileIdentity`) and asks one look of the name
// each time (`SizeIfNamesFile`).
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
};
// The identity of the file open on `handle`; false when it cannot be read.
bool OpenFileIdentity(TFileHandle handle, TFileIdentity& identity);
// The size of the file `name` names (never through a link) when that is the
// file of `identity`, in one look: `NamesOpenFile` and `FileSizeOf` together
// for a file whose identity is known. -1 when the name names no file or
// another one (deleted or replaced since), with the error recorded.
// `readOnlyState`, when given and the name names the file, receives what
// `FileReadOnlyState` would answer for the name (0 or 1).
int64_t SizeIfNamesFile(const std::string& name, const TFileIdentity& identity, int* readOnlyState = nullptr);
// The size of the entry of exactly this name (a link's own size), without the
// case-insensitive retry: for a file the engine always names itself, looked for
// often, where the retry would read the whole folder. -1 when there is none,
// with the error recorded.
int64_t ExactNameSize(const std::string& name);
// Opens the file of exactly this name for reading and writing, creating it when
// it does not exist (never through a link), without a share lock: a file kept
// open between the times its holder locks it (`LockHeldFile`). `created` tells
// whether this call made it. -1 on failure.
TFileHandle OpenOrCreateUnlocked(const std::string& name, bool& created);
// Takes the exclusive share lock on an open file without waiting (a conflict
// fails with EWOULDBLOCK), and gives it back.
bool LockHeldFile(TFileHandle handle);
bool UnlockHeldFile(TFileHandle handle);
// Takes the share lock an open takes (exclusive or shared) again on a file
// that gave it back with `UnlockHeldFile`, without waiting.
bool RelockHeldFile(TFileHandle handle, bool exclusive);
// Removes the name of a file the caller holds with the exclusive share lock
// (`DeleteDiskFile` would wait for that lock).
bool RemoveHeldFile(const std::string& name);

// Locks / unlocks `length` bytes (above 0) from `offset` without waiting. On a
// read-only handle they succeed without an OS lock.
bool LockFileRange(TFileHandle handle, int64_t offset, int64_t length);
bool UnlockFileRange(TFileHandle handle, int64_t offset, int64_t length);

// What a lock taken with a wait came to.
enum class TRangeWait {
    Locked,      // the bytes are locked
    TimedOut,    // another holder kept them until the deadline
    CannotWait,  // this thread cannot be woken from a wait in the OS, or the OS
                 // refused the request: the caller tries again at intervals
};
// Locks `length` bytes from `offset`, waiting in the OS until another holder
// lets them go or `deadline` (monotonic) passes, so that the bytes are taken
// the moment they come free. The wait is bounded by a timer of the calling
// thread that interrupts it with a signal of the engine's own; where no
// real-time signal is free for that, or the thread blocks it, the answer is
// `CannotWait`.
TRangeWait LockFileRangeWaiting(TFileHandle handle, int64_t offset, int64_t length,
                                std::chrono::steady_clock::time_point deadline);

// Moves the position (origin soFrom...) and returns the new one; -1 on failure.
int64_t SeekFile(TFileHandle handle, int origin, int64_t distance);
// Transfers up to `count` bytes at the position and advances it; the count done
// (short only at the end of the file), or -1 when the call fails.
int32_t ReadFileBytes(TFileHandle handle, void* buffer, int32_t count);
int32_t WriteFileBytes(TFileHandle handle, const void* buffer, int32_t count);
// Ends the file at the position (shortening or extending it).
bool TruncateFileHere(TFileHandle handle);
// The same at an explicit offset, leaving the descriptor's position alone, so
// that several users of one descriptor never move each other's position.
int32_t ReadFileAt(TFileHandle handle, void* buffer, int32_t count, int64_t offset);
int32_t WriteFileAt(TFileHandle handle, const void* buffer, int32_t count, int64_t offset);
bool TruncateFileAt(TFileHandle handle, int64_t size);
// The file's size; -1 when it cannot be read.
int64_t FileSizeOf(TFileHandle handle);
// Writes the file's data through to the disk.
bool FlushFile(TFileHandle handle);

// 1 when the file carries the read-only attribute (its owner may not write it),
// 0 when not, -1 when its attributes cannot be read (the last error is then
// "file not found", whatever the OS said).
int FileReadOnlyState(const std::string& name);
// Last-write time in local time packed as a DOS date-time (date in the high 16
// bits, time in the low 16); -1 for a missing name, a folder, or a time outside
// 1980..2107.
int32_t FileDosDateTime(const std::string& name);
// True when the name is a file (not a folder), whatever its time stamp.
bool DiskFileExists(const std::string& name);
// The engine name of the entry a look-up of `name` reaches: the name itself when
// it exists as given or nothing matches it, else its one case variant.
std::string ResolvedFileName(const std::string& name);
// Fills `list` with the names of the visible regular files that match the mask
// (folder part, then a file pattern of `*` and `?`, without case), sorted without
// case; with the extension when `withExtension`, else without it.
void ListFiles(std::vector<std::string>& list, const std::string& mask, bool withExtension);

// ---- Path forms ----------------------------------------------------------------

// `\` to `/`: the form the OS is asked with.
std::string OsPathFromEnginePath(std::string_view name);
// `/` to `\`: the form engine texts use.
std::string EnginePathFromOsPath(std::string_view path);

// ---- Errors --------------------------------------------------------------------

constexpr int VARNOK_OSENOENT = 11010;
constexpr int VARNOK_OSEMFILE = 11012;
constexpr int VARNOK_OSEACCES = 11013;
constexpr int VARNOK_OSEBADF = 11014;
constexpr int VARNOK_OSENOMEM = 11016;
constexpr int VARNOK_OSENODEV = 11023;
constexpr int VARNOK_OSENOTSAM = 11025;
constexpr int VARNOK_OSUNKNOWN = 11047;

// The calling thread's last OS error number (an errno value) from this layer.
int LastOsError();
void SetLastOsError(int osError);
// The engine code of the calling thread's last OS error.
int MapOsError();
// The engine code of one OS error number.
int MapOsErrorNumber(int osError);

// ---- Machine facts -------------------------------------------------------------

// The process's current directory, cut to 255 characters.
std::string CurrentDirectory();
// The folder for temporary files, ending in `\`, cut to 255 characters.
std::string TempDirectory();
// True when the name is a folder.
bool DirectoryExists(const std::string& name);
// Creates the folder with every missing parent folder; true when the folder
// exists afterwards (also when it did before). An empty name makes nothing.
bool ForceDirectories(const std::string& name);
// The full engine path of a name: a name that does not start with a separator
// is taken relative to the current directory; "." and ".." parts are resolved
// and doubled separators dropped. The file system is not asked.
std::string ExpandFileName(const std::string& name);
// Makes a new folder inside `parent` that only this user may enter (mode 0700),
// named `prefix` and six random characters, and returns it ending in `\`; empty
// when it cannot be made (the OS error is kept).
std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix);
// Removes such a folder with the files left in it. Entries are removed relative to
// the opened folder, so a link inside it is removed itself, never followed. False
// when the folder cannot be removed (a sub-folder stays, and so does the folder).
bool RemovePrivateDirectory(const std::string& folder);
// The machine's short name, at most 15 characters; empty when unknown.
std::string LocalComputerName();
uint32_t CurrentProcessId();
uint32_t CurrentThreadId();

// Kernel version as major.minor with four decimals (6.1 is 61000). The minor
// number is read as the digits after the point, so 5.10 reads as 5.1.
TCurrency OsVersionNumber();
// The same number from a release text such as "6.1.0-18-amd64"; 0 when the text
// does not start with a version.
TCurrency OsVersionFromRelease(std::string_view release);
// The platform family id. The single-byte family (id 1) needs case mapping through
// a copy; this system never runs on it.
constexpr uint32_t OsPlatformSingleByteFamily = 1;
constexpr uint32_t OsPlatformCurrentFamily = 2;
uint32_t OsPlatformId();

// Milliseconds since an arbitrary start, monotonic, wrapping at 2^32.
uint32_t TickCount();
// later - earlier in 32-bit arithmetic, right across a wrap of the counter.
uint32_t TicksElapsed(uint32_t earlier, uint32_t later);
// The current UTC time as a date-time value.
TDateTime UtcNow();
// A new random (version 4) GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidText();

// The delimiter texts (`PathDelimiter` and its kin) live with the path routines in
// text_utils.h.

}  // namespace varnok4
