// The database lock file: how programs that share a database folder lock its
// tables and the whole database against each other.
//
// Each database owns one `TDataDirectoryLocks`. It keeps the lock file open for
// the database's life (a small hidden file named by the engine setting
// `LockFileName`, "varnok.lck" by default), mirrors the file's list of table
// names as one `TDataTableLocks` per slot (table_locks.h), and takes and releases
// the byte-range locks of the layout in lock_file_format.h. Record, whole-table
// and semaphore locks live on each table's data file, not here.
//
// Waiting between programs is a loop of try, count the failure, sleep, try
// again: a retry count of n allows n + 1 attempts, and nothing ever blocks
// inside the operating system. Unlocks make one attempt.
//
// Invariants:
// - `TableLocks[i]` has slot i + 1 and its name is entry i + 1 of the file.
//   Slots are only ever appended, in memory as in the file, and only while the
//   header write lock is held; at most 4096 exist.
// - The name list is read under a header read or write lock and written only
//   under the header write lock; every seek and transfer on the file holds the
//   shared file's lock (`TEngineFile::Lock`).
// - With `NoLocks` every lock and unlock succeeds without touching the file, and
//   the list is neither read nor written. A database whose lock file cannot be
//   made, or is read-only, runs that way rather than failing.
// - Within one process all databases on one folder share one file object, whose
//   in-process range table makes two sessions exclude each other exactly as two
//   programs do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/tables/table_locks.h"

namespace varnok4 {

class TEngineFile;

// What the lock file needs of its database. The database object implements it.
class TDirectoryLockOwner {
public:
    virtual ~TDirectoryLockOwner() = default;
    // The database's folder, ending in a backslash (empty for "Memory" opened
    // without a folder).
    virtual std::string GetPath() const = 0;
    // The database is the in-memory one: its lock file is a memory file.
    virtual bool IsInMemory() const = 0;
    // The name shown in messages.
    virtual std::string GetDisplayName() const = 0;
    // The names, without extension, of the database's tables, in listing order.
    virtual void GetTableNames(std::vector<std::string>& names) = 0;
};

// Retries and wait of the header locks: these are not settings.
constexpr int32_t HeaderLockRetryCount = 32768;
constexpr int32_t HeaderLockWaitTime = 3;  // milliseconds
// Opening an existing lock file: attempts and the pause after each failed one.
constexpr int32_t LockFileOpenAttempts = 11;
constexpr int32_t LockFileOpenWaitTime = 100;  // milliseconds

class TDataDirectoryLocks {
public:
    // `directory` outlives this object.
    explicit TDataDirectoryLocks(TDirectoryLockOwner* directory);
    virtual ~TDataDirectoryLocks();
    TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
    TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

    // Creates the lock file when the folder has none, then opens it shared and
    // reads its list. Never raises: whatever fails leaves `NoLocks` set.
    void Open();

    // The slot of a table (name compared without case), appended to the file
    // when the name is new; 9480 when 4096 slots exist already.
    TDataTableLocks* GetTableLocks(const std::string& tableName);
    // Re-reads the list when its change counter moved: entries beyond the known
    // slots become new slots. A list that cannot be valid raises 9217.
    void ReadTableList();
    // Writes the whole list with the next change counter and flushes the file.
    void WriteTableList();
    // Drops every slot and makes one per table of the database, in listing order.
    void InitTableList();
    // Index in `TableLocks` of the name (compared without case), -1 when absent.
    int32_t FindTable(const std::string& tableName) const;
    // 9480 when all 4096 slots are taken.
    void CheckTableLimit();

    // Header locks: 10221, 10222, 10223 and 10224 on failure.
    void ReadLockHeader();
    void ReadUnlockHeader();
    void WriteLockHeader();
    void WriteUnlockHeader();

    // Whole-database locks. The transaction range marks the transaction byte of
    // every known slot as held, the write range their write locks; the unlocks
    // clear those marks. Failures raise 10229 (lock) and 10230 (unlock).
    void TransLockDatabase();
    void TransUnlockDatabase();
    void WriteLockDatabase();
    void WriteUnlockDatabase();

    // Primitives; all answer true without touching the file under `NoLocks`.
    // A random byte at `base` + r - 1: `offset` receives the r that was locked.
    bool LockRandomByte(uint16_t& offset, int32_t tries, int32_t wait, int64_t base);
    bool UnlockRandomByte(uint16_t offset, int64_t base);
    bool LockRange(int32_t tries, int32_t wait, int64_t length, int64_t offset);
    bool UnlockRange(int64_t length, int64_t offset);

    // The database's display name, for messages.
    std::string GetDatabaseName() const;

    TDirectoryLockOwner* const Directory;
    std::unique_ptr<TEngineFile> LockFile;
    std::vector<uint8_t> NameBuffer;  // work area for the list's image
    uint32_t ChangeCounter = 0;       // counter of the list last read or written
    uint16_t HeaderReadOffset = 0;    // r of the header read byte held
    std::vector<std::unique_ptr<TDataTableLocks>> TableLocks;  // slot order
    bool NoLocks = false;

protected:
    // Draws r for a random-byte lock: max(1, a random number below 65535). Each
    // thread has its own generator, seeded from the clock as activation seeds the
    // engine's, with the thread and process mixed in.
    virtual uint16_t DrawLockOffset();

private:
    void FreeTableLocks();
    void ResizeNameBuffer(size_t size);
    // The engine's error `code` with the database's display name.
    [[noreturn]] void RaiseLockError(uint16_t code) const;
};

}  // namespace varnok4
