// File objects: the one object per file name and process through which every
// engine file is reached.
//
// The registry of shared files (file_registry.h) creates a file object for the
// first opener of a name, hands out numbered handles on it and frees it. Every
// table file, lock file, backup file and copy target of every session that opens
// the same name holds a handle on the same object. `TBaseFile` keeps the handle
// bookkeeping, a size, one position per handle and an in-process table of locked
// byte ranges. `TMemoryFile` keeps its bytes in 64 KB blocks (the in-memory
// database); `TPhysicalFile` is a disk file reached only through the OS layer
// (gen4/support/os.h).
//
// Invariants:
// - `Handles` holds exactly the open handles; ids are 1, 2, 3, ... and are never
//   reused during the object's life.
// - `LockRanges` is keyed by `Start` and its ranges never overlap; every entry
//   satisfies End = Start + Length - 1 with Length >= 1. A map, because record
//   locks come and go in any order (a transaction's appends lock ever lower
//   bytes) and thousands may be held at once.
// - A physical file holds one OS descriptor while any handle is open, however
//   many handles there are; all handles share the descriptor's file pointer.
// - A physical file holds an OS byte-range lock exactly for each entry of its
//   range table that is not `Pending`; a lock that overlaps a range held by
//   this process therefore fails exactly as it would against another program.
//   An entry is made (pending) before its OS lock is asked for and removed only
//   after the OS released it, so the OS call itself runs outside every section:
//   one descriptor serves all handles, and the OS merges the locks of one
//   descriptor, so two overlapping ranges must never reach it at once.
// - A pending entry belongs to the thread that made it pending: no other
//   thread moves or removes it, so that thread reaches it by iterator without
//   a search. It clears the mark of a lock the OS granted through an atomic
//   store without entering `RangeSection`; every other access to `Pending` of
//   an entry in the table is atomic as well.
// - Lock order: the registry's list lock, then `FileSection`, then `RangeSection`;
//   the engine's error lock last.
//
// Nothing here raises: failures are negative engine error codes, short counts
// or false results; the layers above raise with the table's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gen4/support/os.h"
#include "gen4/support/os_watch.h"
#include "gen4/support/sync.h"

namespace varnok4 {

class TDataEngine;
class TSharedUnits;

// Origins of `TBaseFile::Seek`.
enum : int32_t {
    SeekFromStart = 0,    // new position = offset
    SeekFromCurrent = 1,  // new position = position + offset
    SeekFromEnd = 2,      // new position = size + offset
};

// One locked byte range; End = Start + Length - 1.
struct TLockRange {
    int64_t Start;
    int64_t End;
    int64_t Length;
    // The OS is taking or releasing this range: it counts as held for every
    // overlap test, and no unlock may take it meanwhile.
    bool Pending = false;
};

// Keeps handles idle between its uses (a table kept open from one statement
// to the next): its handles then hold no share lock, so that they are invisible
// to every other opener. When another opener needs the file, the registry asks
// the holder to let go first, and the opener then finds the file as if nobody
// had kept it.
class TIdleHandleHolder {
public:
    virtual ~TIdleHandleHolder() = default;
    // Closes every handle the holder keeps idle, on whatever file. Called
    // under the registry's list lock, possibly from another session's thread;
    // the holder touches its files only under that lock while it is idle.
    virtual void ReleaseIdleHandles() noexcept = 0;
};

// One open handle on a file object.
struct THandleRecord {
    int32_t Id;
    int64_t Position;  // unused by physical files, which share one file pointer
    // Set while the handle is idle: its holder, asked to let go when another
    // opener needs the file. Nil for a handle in use.
    TIdleHandleHolder* IdleHolder = nullptr;
};

class TBaseFile {
public:
    explicit TBaseFile(TDataEngine* engine);
    virtual ~TBaseFile();
    TBaseFile(const TBaseFile&) = delete;
    TBaseFile& operator=(const TBaseFile&) = delete;

    // Current size in bytes.
    virtual int64_t GetSize();
    // Creates (or empties) the file and opens a new handle: the handle id, or a
    // negative engine error code.
    virtual int32_t CreateHandle();
    // Opens a new handle on the existing file: the handle id or a negative code.
    virtual int32_t OpenHandle();
    // Drops a handle; an unknown id is ignored.
    virtual void CloseHandle(int32_t handle);
    // Renames the file: 0 or a negative code.
    virtual int32_t Rename(const std::string& newName);
    // Deletes the file's contents or disk file: 0 or a negative code.
    virtual int32_t Delete();
    // Reads up to `count` bytes at the handle's position: the bytes read, -1 when
    // the OS call fails (physical files), 0 for an unknown handle.
    virtual int32_t Read(int32_t handle, void* buffer, int32_t count);
    // Reads up to `count` bytes at `offset` and moves no position: the bytes
    // read, -1 when the OS call fails (physical files), 0 for an unknown handle
    // (memory files). The caller holds `handle` open for the whole call. A disk
    // file reads without taking the file's section, so readers of one file do
    // not queue behind one another's transfers; what keeps a reader from
    // meeting a half-written unit is the tables' lock protocol, as between
    // programs, never this object.
    virtual int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset);
    // Writes `count` bytes at the handle's position: the bytes written (fewer on
    // failure, -1 when the OS call fails). A count of 0 ends the file there.
    virtual int32_t Write(int32_t handle, const void* buffer, int32_t count);
    // Copies the `count` bytes at `offset` from what the object knows the file
    // holds there, without asking the OS: false, with `buffer` left undefined,
    // when it does not know them all. Here it knows nothing.
    virtual bool ReadKnownBytes(int64_t, void*, int32_t) { return false; }
    virtual bool Flush(int32_t handle);
    // Moves the handle's position (origin: SeekFrom*): the new position; 0 for
    // an unknown handle, -1 when the new position would lie before the start.
    virtual int64_t Seek(int32_t handle, int32_t origin, int64_t offset);
    // Where a seek of `handle` to the end would go, without moving it: 0 for
    // an unknown handle, -1 when the size cannot be had.
    virtual int64_t EndOf(int32_t handle);
    // Locks `length` bytes from `offset`; false when any of them is locked already.
    virtual bool LockRange(int64_t length, int64_t offset);
    // Releases the range that starts at `offset`, whatever its length.
    virtual bool UnlockRange(int64_t length, int64_t offset);
    // Locks `length` bytes from `offset`, waiting until `deadline` for another
    // program to let them go. Here, and while a lock of this process overlaps
    // them, there is no wait to make: `CannotWait`.
    virtual TRangeWait LockRangeWaiting(int64_t, int64_t, std::chrono::steady_clock::time_point) {
        return TRangeWait::CannotWait;
    }

    // Hold the file across a Seek and the Read or Write that follows it.
    void Lock();
    void Unlock();
    void EnterRangeList();
    void LeaveRangeList();
    // Index of a handle id in `Handles`, -1 when it is not there.
    int32_t FindHandle(int32_t id) const;
    // The entry of `LockRanges` starting at `offset`; nil when there is none.
    // Its `Pending` mark is read through std::atomic_ref.
    const TLockRange* FindLockRange(int64_t offset) const;

    // Number of open handles.
    int32_t HandleCount() const;
    // Number of open handles that are not idle.
    int32_t ActiveHandleCount() const;
    // Marks a handle idle for `holder`, or in use again with nil; false for an
    // unknown handle, or one already in the asked state.
    bool SetHandleIdle(int32_t handle, TIdleHandleHolder* holder);
    // The holders of the idle handles, each once.
    std::vector<TIdleHandleHolder*> IdleHolders() const;
    // The share lock an open takes, given back while every handle is idle and
    // taken again (exclusive or shared) when one is used again: true, or
    // -11013 (a conflict) or another negated code. Files that are not on
    // disk have nothing to give back.
    virtual bool ReleaseShareMode() { return true; }
    virtual int32_t TakeShareMode(bool exclusive);
    // The owner found, after `TakeShareMode`, that nobody changed the file
    // since the share lock went (the table's change counter stood still):
    // what the object knew of it then holds again.
    virtual void ConfirmKnown() {}
    // True while the name still reaches the file the handles hold open (it
    // was neither deleted nor replaced meanwhile) with the read-only
    // attribute it had when opened. `watchEpoch`, taken after the share lock
    // (`NameWatchEpoch`, os.h), spares the look at the name while nothing
    // watched changed since the last one; 0 always looks.
    virtual bool NamesSameFile(uint64_t /*watchEpoch*/ = 0) { return true; }
    // The images of this file's units that the process's readers share
    // (shared_units.h), made at the first call for units of `unitBytes`, at
    // most `capacity` of them; nullptr for a file that keeps none (not on
    // disk, temporary by nature) or whose units are of another size.
    virtual TSharedUnits* SharedUnits(int32_t, int32_t) { return nullptr; }
    // The same, shared with the caller, for a holder that may outlive its
    // handle on the file (a table's read lock joined to the readers).
    virtual std::shared_ptr<TSharedUnits> SharedUnitsHeld(int32_t, int32_t) { return nullptr; }
    // A copy of the range table, taken under its section.
    std::vector<TLockRange> LockRangesSnapshot() const;

    // The engine, which keeps each OS failure for the engine error raised next;
    // nullptr for a file used without one (failures are then only mapped).
    TDataEngine* const Engine;

    // Set by the registry before the first handle opens; `ReadOnly` then holds
    // the mode actually obtained.
    bool Exclusive = false;          // open without sharing
    bool ReadOnly = false;           // in: the opener's wish; out: the mode obtained
    bool ReadOnlyAttribute = false;  // out: the disk file carries the read-only attribute
    bool Temporary = false;          // delete at the last close
    bool Hidden = false;             // hidden attribute of a disk file
    std::string FileName;            // full file name, as the registry keys it

    // A disk file's object stays registered without handles while this holds:
    // its contents live in the object, not on disk.
    virtual bool KeepsContentsWithoutHandles() const { return false; }

protected:
    using TLockRangeTable = std::map<int64_t, TLockRange>;

    // Inserts a range into the table when it overlaps none (under RangeSection),
    // marked `pending` as asked; `entry`, when given, receives the new entry.
    bool AddLockRange(int64_t length, int64_t offset, bool pending = false,
                      TLockRangeTable::iterator* entry = nullptr);
    // Removes the range that starts at `offset`; `length` receives its length.
    bool RemoveLockRange(int64_t offset, int64_t& length);
    // The following three run under RangeSection.
    // The entry starting at `offset`, or the table's end.
    TLockRangeTable::iterator FindRangeEntry(int64_t offset);
    // Removes an entry, keeping its node as the spare when there is none.
    void EraseRangeEntry(TLockRangeTable::iterator entry);
    // Empties the table.
    void ClearLockRanges();

    TCriticalSection* RangeSection;  // guards LockRanges, LastRange and SpareRange
    TCriticalSection* FileSection;   // guards handles, size, positions and data
    int64_t Size = 0;                // size as kept by this object (memory files)
    TLockRangeTable LockRanges;
    // The entry last made or found, or the table's end: a range is mostly
    // released soon after it was taken, and found here without a search.
    TLockRangeTable::iterator LastRange = LockRanges.end();
    // The node of a range released last, reused by the next range taken:
    // taking and releasing a range allocates nothing.
    TLockRangeTable::node_type SpareRange;
    std::vector<THandleRecord> Handles;
    int32_t LastHandle = 0;          // last id handed out
};

// A file whose contents live in 64 KB blocks: the tables of the in-memory
// database. Positions are 32-bit, so it holds at most 2,147,483,647 bytes.
class TMemoryFile : public TBaseFile {
public:
    static constexpr int32_t BlockSize = 65536;
    static constexpr int64_t MaxSize = 2147483647;

    explicit TMemoryFile(TDataEngine* engine);
    ~TMemoryFile() override;

    int32_t CreateHandle() override;
    int32_t Read(int32_t handle, void* buffer, int32_t count) override;
    int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) override;
    int32_t Write(int32_t handle, const void* buffer, int32_t count) override;

    // Makes the blocks cover `n` bytes (whole blocks, zero-filled when new); a
    // smaller positive `n` keeps every block, `n` <= 0 frees them all.
    void SetSize(int64_t n);
    int64_t AllocatedSize() const;

private:
    void CopyFromBlocks(int64_t offset, uint8_t* buffer, int32_t count) const;
    void CopyToBlocks(int64_t offset, const uint8_t* buffer, int32_t count);

    std::vector<std::unique_ptr<uint8_t[]>> Blocks;
    int64_t Allocated = 0;  // bytes the blocks cover, a multiple of BlockSize
};

// A disk file. One OS descriptor serves every handle and carries the one file
// pointer they share. Byte-range locks go into the in-process range table and
// then to the OS on the same bytes; a file that could only be opened read-only
// counts as read-only media and takes no locks.
class TPhysicalFile : public TBaseFile {
public:
    explicit TPhysicalFile(TDataEngine* engine);
    ~TPhysicalFile() override;

    // Asks the OS; the shared file pointer is left at the end.
    int64_t GetSize() override;
    int32_t CreateHandle() override;
    int32_t OpenHandle() override;
    void CloseHandle(int32_t handle) override;
    int32_t Rename(const std::string& newName) override;
    int32_t Delete() override;
    int32_t Read(int32_t handle, void* buffer, int32_t count) override;
    int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) override;
    int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
    bool Flush(int32_t handle) override;
    int64_t Seek(int32_t handle, int32_t origin, int64_t offset) override;
    int64_t EndOf(int32_t handle) override;
    bool LockRange(int64_t length, int64_t offset) override;
    bool UnlockRange(int64_t length, int64_t offset) override;
    TRangeWait LockRangeWaiting(int64_t length, int64_t offset,
                                std::chrono::steady_clock::time_point deadline) override;
    // The bytes of one of the last few writes of at most `KnownWriteBytes`,
    // with the later writes inside it, while the file is held alone since
    // (see `HeldAlone`): what a commit's journal reads before it overwrites a
    // header, a page or a record it wrote itself before. A one-row commit
    // writes a header and a few pages per file, each of them again at the
    // next commit: the slots hold them all.
    bool ReadKnownBytes(int64_t offset, void* buffer, int32_t count) override;
    static constexpr int32_t KnownWriteBytes = 8 << 10;
    static constexpr size_t KnownWriteSlots = 8;

    // True while the disk file is open (from the first handle to the last).
    bool IsOpenOnDisk() const;
    bool ReleaseShareMode() override;
    int32_t TakeShareMode(bool exclusive) override;
    void ConfirmKnown() override;
    bool NamesSameFile(uint64_t watchEpoch = 0) override;
    TSharedUnits* SharedUnits(int32_t unitBytes, int32_t capacity) override;
    std::shared_ptr<TSharedUnits> SharedUnitsHeld(int32_t unitBytes, int32_t capacity) override;

protected:
    // The negated engine code of the OS error that just happened.
    int32_t OsFailure();
    void CloseOnDisk();

    // The shared OS descriptor; -1 while no handle is open. Set and cleared
    // under `FileSection` only while no handle is open, so a holder of a handle
    // may read it without the section (`ReadAt`, the byte-range locks).
    std::atomic<int> OsHandle{-1};
    // The file pointer all handles share. Transfers go to the OS at this offset
    // (positioned reads and writes), so nothing else that holds the descriptor
    // can move it.
    int64_t FilePointer = 0;
    // Moves the shared pointer (origin SeekFrom...); -1 when refused.
    int64_t MoveFilePointer(int32_t origin, int64_t offset);

public:
    // Called before this process changes a disk file through a descriptor of
    // its own, past the file objects (a commit's play-back): every size the
    // objects keep is asked of the OS again.
    static void ForgetKnownSizes();

private:
    // The file's size, asked of the OS only when it is not known.
    int64_t SizeOnDisk();
    // While the OS share lock this object holds is exclusive (`HeldAlone`)
    // nobody else opens the file, so the size its own writes leave is the
    // file's size: `KnownSize` keeps it (-1: not known), so that a commit's
    // look at each file's length asks the OS nothing. `KnownEpoch` is the
    // `ForgetKnownSizes` count it was taken at. `AloneProcess` took the lock:
    // a forked child shares the descriptor and its lock, and is not alone.
    bool HeldAlone = false;
    uint32_t AloneProcess = 0;
    // The size and bytes known when an exclusive share lock went are kept,
    // unused, until the lock is taken again and `ConfirmKnown` says nobody
    // wrote the file meanwhile; a second release before that forgets them.
    bool KnownOnHold = false;
    int64_t KnownSize = -1;
    uint64_t KnownEpoch = 0;
    void HoldAlone(bool alone);
    bool IsHeldAlone() const;
    // A write remembered, known while `Epoch` is the `ForgetKnownSizes`
    // count and the file was held alone since; `Length` 0 is a free slot.
    struct TKnownWrite {
        int64_t Offset = 0;
        int32_t Length = 0;
        int32_t Room = 0;
        uint64_t Epoch = 0;
        uint64_t Used = 0;  // `KnownClock` at its write: the oldest is replaced
        std::unique_ptr<uint8_t[]> Bytes;
    };
    TKnownWrite KnownWrites[KnownWriteSlots];
    uint64_t KnownClock = 0;
    // Remembers (or, unknown, forgets) the bytes of [offset, offset + count).
    void NoteWrite(int64_t offset, const void* bytes, int32_t count, bool known);
    // Forgets every byte remembered from `offset` on.
    void ForgetWritesFrom(int64_t offset);
    // Forgets the size and the bytes: others may change the file from now on.
    void ForgetKnown();
    // Locks the range for this process and then in the OS: at once without a
    // `deadline`, else waiting until it (see `LockRangeWaiting`).
    TRangeWait TakeRange(int64_t length, int64_t offset, const std::chrono::steady_clock::time_point* deadline);
    // The identity of the file open on `OsHandle`, which stays while it is
    // open: taken at the first `NamesSameFile`, forgotten when it closes.
    TFileIdentity OpenIdentity;
    bool OpenIdentityKnown = false;
    // See `SharedUnits`: made once under `FileSection`, read without it.
    std::shared_ptr<TSharedUnits> Shared;
    std::atomic<TSharedUnits*> SharedView{nullptr};
    // The file may have changed in ways no reader's stamp tells: every
    // shared image is forgotten.
    void ForgetShared();
    // The watches on the name and the epoch taken before the last look that
    // found the name reaching this file (0: none), both gone when it closes.
    TNameWatch NameWatch;
    uint64_t NameConfirmedEpoch = 0;
};

// A disk file that is temporary by nature (the rows of a statement's result):
// nobody else opens it and nothing of it must survive a crash. Its bytes live
// in memory until they outgrow `MemoryBound`; only then is the disk file
// made, and it is made without the durability steps a table file takes (no
// folder sync, no flush to the disk). A statement on small tables thus never
// reaches the disk for its result. While in memory the file keeps its object
// registered without handles, as a file of the in-memory database does, so
// that closing it after it was made and opening it again finds its bytes.
// Its byte-range locks stay in the process: no other program opens it.
class TScratchFile : public TPhysicalFile {
public:
    static constexpr int64_t MemoryBound = 1 << 20;

    explicit TScratchFile(TDataEngine* engine);

    int64_t GetSize() override;
    int32_t CreateHandle() override;
    int32_t OpenHandle() override;
    void CloseHandle(int32_t handle) override;
    int32_t Rename(const std::string& newName) override;
    int32_t Delete() override;
    int32_t Read(int32_t handle, void* buffer, int32_t count) override;
    int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) override;
    int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
    bool Flush(int32_t handle) override;
    int64_t Seek(int32_t handle, int32_t origin, int64_t offset) override;
    int64_t EndOf(int32_t handle) override;
    bool LockRange(int64_t length, int64_t offset) override;
    bool UnlockRange(int64_t length, int64_t offset) override;
    bool KeepsContentsWithoutHandles() const override;
    // Nobody else reads it: nothing to share.
    TSharedUnits* SharedUnits(int32_t, int32_t) override { return nullptr; }
    std::shared_ptr<TSharedUnits> SharedUnitsHeld(int32_t, int32_t) override { return nullptr; }

    // True once the bytes outgrew memory and live in the disk file.
    bool OnDisk() const;

private:
    // Makes the disk file, moves the bytes there and frees them: 0 or a
    // negative code.
    int32_t Spill();

    // Makes room for `bytes` bytes while in memory, keeping the `Size` held:
    // the room past them is left as it comes, since a write fills it.
    void Reserve(size_t bytes);

    // The file while in memory: `Size` of its `Room` bytes count. The bytes
    // beyond are undefined (room taken ahead, or bytes cut off): a write that
    // starts past `Size` clears the gap first, so that it reads as zeros, as a
    // disk file's does.
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Room = 0;
    bool Spilled = false;
};

}  // namespace varnok4
