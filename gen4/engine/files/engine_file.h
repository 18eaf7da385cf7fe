// Engine files: one open file as an engine object sees it.
//
// A `TEngineFile` is a table file (through `TBufferedFile`, buffered_file.h), the
// database lock file, a backup file or the target of a copy. It holds one handle
// on the shared file object of its name (os_file.h), which it obtains from and
// returns to the engine's registry of shared files, and it turns the registry's
// negative codes and short transfers into engine errors. Below it nothing raises;
// here every failure is raised with the name the owner shows in messages
// (`GetTableName`).
//
// Invariants:
// - `File` is set and `Handle` > 0 exactly while a handle obtained from the
//   registry is held; `IsOpen` is true while the file is usable.
// - A failed open, create or rename leaves the object as it was.
// - The handles of one shared file share its position, so every caller that
//   seeks and then reads or writes holds `Lock` from the seek to the end of the
//   transfer. `ReadAt` uses no position and needs no `Lock`.
#pragma once

#include <cstdint>
#include <string>

#include "gen4/engine/files/file_registry.h"
#include "gen4/support/os.h"

namespace varnok4 {

class TBaseFile;
class TCommitJournal;

class TEngineFile {
public:
    TEngineFile();
    // Returns the handle when the file is still open.
    virtual ~TEngineFile();
    TEngineFile(const TEngineFile&) = delete;
    TEngineFile& operator=(const TEngineFile&) = delete;

    // The name shown in error messages: the file name here; table files answer
    // their table's name.
    virtual std::string GetTableName();
    // Opens `FileName` through the registry; 11010 when it does not exist, 11013
    // when its use by others forbids this opening.
    virtual void Open();
    // Returns the handle to the registry; nothing raises.
    virtual void Close();
    // Creates (or empties) the file through the registry and opens it.
    virtual void CreateFile();
    virtual void Delete();
    // Renames the file; `FileName` takes the new name only on success.
    virtual void Rename(const std::string& newName);

    // Whole-file copies through the engine's copy routines, which own the copy
    // format. `level` 0 copies plainly, 1 to 9 compress.
    virtual void CopyToFile(const std::string& targetName, int32_t level, int32_t progressStep,
                            TCopyProgressRoutine progress, void* context);
    virtual void CopyFromFile(const std::string& sourceName, int32_t progressStep,
                              TCopyProgressRoutine progress, void* context);
    // Appends this file's image to `stream` at its current position.
    virtual void CopyToStream(TEngineFile& stream, int32_t level, int32_t progressStep,
                              TCopyProgressRoutine progress, void* context);
    // Fills this file from the next image of `size` bytes in `stream`.
    virtual void CopyFromStream(TEngineFile& stream, void* context, int32_t progressStep,
                                TCopyProgressRoutine progress, int64_t size);
    // Moves `stream` past an image of `size` bytes.
    virtual void SkipInStream(TEngineFile& stream, int64_t size);

    // Reads at the current position. A count that differs from `count` raises
    // 9217 unless `allowPartial`, in which case the count read is returned; a
    // transfer that fails outright raises 9217 either way.
    virtual int32_t Read(void* buffer, int32_t count, bool allowPartial);
    // Reads at `offset` as `Read` does, without `Lock` and without moving the
    // shared position: readers of one file then do not wait for one another.
    virtual int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowPartial);
    // Writes at the current position; anything but `count` bytes written raises
    // 9218. A count of 0 ends the file at the current position.
    virtual void Write(const void* buffer, int32_t count);
    // Makes the written bytes durable; a failure raises 9218.
    virtual void Flush();
    // Copies the `count` bytes the file holds at `offset` from what the file
    // object kept of them, without a read; false when it kept none of them.
    virtual bool ReadOldBytes(int64_t, void*, int32_t) { return false; }

    // Moves the position (origin SeekFromStart, SeekFromCurrent, SeekFromEnd):
    // the new position, 0 while closed, -1 when refused.
    int64_t Seek(int32_t origin, int64_t offset);
    // The size through the position, which is left where it was.
    int64_t GetSize();
    // Locks (`lock`) or unlocks `length` bytes at `offset`; false while closed.
    bool LockRange(bool lock, int64_t offset, int64_t length);
    // Locks `length` bytes at `offset`, waiting for another program to let them
    // go until `deadline` (see `TBaseFile::LockRangeWaiting`).
    TRangeWait LockRangeWaiting(int64_t offset, int64_t length, std::chrono::steady_clock::time_point deadline);
    bool Exists();
    // Hold the shared file across a seek and the transfer that follows it.
    void Lock();
    void Unlock();

    // Filled by the owner before `Open` or `CreateFile`.
    bool InMemory = false;           // the file belongs to the in-memory database
    TBaseFile* File = nullptr;       // the shared file object; nullptr while closed
    std::string FileName;            // folder, name and extension
    int32_t Handle = 0;              // handle id on `File`; 0 while closed
    bool Exclusive = false;          // open without sharing
    bool ReadOnly = false;           // in: open read-only; out: the mode obtained
    bool ReadOnlyAttribute = false;  // out: the disk file carries the read-only attribute
    bool IsOpen = false;
    bool Temporary = false;          // deleted when its last handle closes
    // Temporary by nature (a statement's result): made in memory until it
    // outgrows a bound, never synced, never journaled.
    bool Scratch = false;
    bool Hidden = false;             // hidden attribute (the database lock file)
    // The journal of the commit writing this file, which saves what each
    // write overwrites before it happens; nullptr outside commits.
    TCommitJournal* Journal = nullptr;
    // Set while a flush writes bytes the journal was handed beforehand
    // (`TCommitJournal::BeforeWrites`): the write is only counted.
    bool SavedAhead = false;

protected:
    // The database name errors of this file carry; none here, the table files
    // answer their table's database.
    virtual std::string GetErrorDatabaseName();
    // Raises `code` with `tableName` and the database name in the error context.
    [[noreturn]] void RaiseFileError(uint16_t code, const std::string& tableName);
    // Raises the absolute value of a negative registry result.
    void CheckResult(int32_t result, const std::string& tableName);
};

// Holds an engine file's shared file for a scope (a seek and its transfer).
class TEngineFileLock {
public:
    explicit TEngineFileLock(TEngineFile& file) : File(file) { File.Lock(); }
    ~TEngineFileLock() { File.Unlock(); }
    TEngineFileLock(const TEngineFileLock&) = delete;
    TEngineFileLock& operator=(const TEngineFileLock&) = delete;

private:
    TEngineFile& File;
};

}  // namespace varnok4
