// Shared files and the file registry of generation 3.
//
// Every table file (data, index and BLOB file, and the index backup copy) is
// reached through this layer. The process-wide registry (`TFileList`) keeps one
// shared file object per kind and name, so that every session, directory and
// table of the process that names a file shares one descriptor, one size and one
// set of byte-range locks. Memory files (`TMemoryFile`) give the tables of the
// in-memory database the same interface; they keep their contents after their
// last handle closes, until they are deleted. `TFileHandler` is one component
// file as a table sees it: its own handle number on the shared file, and engine
// errors naming the file.
//
// Names: a registered file matches a request when the kind (memory or disk) is
// the same and both names, trimmed, compare equal without regard to case.
//
// Byte-range locks belong to the file, not to a handle: a range that overlaps one
// held anywhere in the process is refused, so two tables of one process exclude
// each other just as two programs do. A disk file takes its ranges in the
// in-process table first, then as an open-file-description lock on the same bytes
// (which a file opened read-only skips); an unlock finds the held range by its
// exact start and length and releases exactly that range.
//
// Positions: each handle keeps its own position, and transfers are positioned
// reads and writes, so two users of one descriptor never move each other. A
// caller that seeks and then transfers as one step still holds the file's lock
// around the pair (`ReadAt` and `WriteAt` do).
//
// Results: the registry and the shared file objects return negative engine codes
// (-11010 ...) and never raise; `TFileHandler` raises the positive code with the
// file name as the table name of the error context.
//
// Invariants: the registry lock is taken before a file's own lock, never the
// reverse; a registered disk file has at least one open handle; handle numbers
// are never reused while the file object lives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gen3/support/os_files.h"

namespace varnok3 {

// Origins of a seek.
constexpr int SeekFromBeginning = 0;
constexpr int SeekFromCurrent = 1;
constexpr int SeekFromEnd = 2;

// Granule in which memory files grow, and the chunk of whole-file copies.
constexpr int32_t MemoryFileGranule = 4096;
constexpr int32_t FileCopyChunk = 65536;

// One byte-range lock of a file: [Start, End], both ends inclusive.
struct TLockedRange {
    int64_t Start;
    int64_t End;
    int64_t Length;
};

// A shared file: one per kind and name in the process. Not copyable.
class TAbstractFile {
public:
    TAbstractFile(const std::string& name, bool exclusive, bool temporary);
    virtual ~TAbstractFile() = default;
    TAbstractFile(const TAbstractFile&) = delete;
    TAbstractFile& operator=(const TAbstractFile&) = delete;

    // Index of the handle in the handle list; -1 when unknown or none is open.
    int32_t FindHandle(int32_t handle) const;
    // The logical size.
    virtual int64_t GetSize();
    // A new handle (position 0) on a file emptied to size 0; its number, or a
    // negative code.
    virtual int32_t CreateHandle();
    // A new handle (position 0); its number, or a negative code.
    virtual int32_t OpenHandle();
    // Drops a known handle.
    virtual void CloseHandle(int32_t handle);
    virtual int32_t Rename(const std::string& newName);  // 0 or a negative code
    virtual int32_t Delete();                             // 0 or a negative code
    // Up to `count` bytes at the handle's position, which advances by the count
    // done; 0 at or past the end, for a negative position or an unknown handle;
    // negative for an OS failure.
    virtual int32_t Read(int32_t handle, void* buffer, int32_t count);
    // `count` bytes at the handle's position, growing the size as needed; count 0
    // ends the file at the position. The count written, or negative.
    virtual int32_t Write(int32_t handle, const void* buffer, int32_t count);
    virtual bool Flush();
    // The handle's new position (origin SeekFrom...); 0 for an unknown handle.
    // Positions are not clamped.
    virtual int64_t Seek(int32_t handle, int origin, int64_t offset);
    // True and a new entry when [offset, offset + length - 1] overlaps no held range.
    virtual bool LockRange(int64_t offset, int64_t length);
    // True when a range with exactly that start and length was held (it is released).
    virtual bool UnlockRange(int64_t offset, int64_t length);

    // The file's lock, for callers that seek and transfer as one step.
    void Lock() { FileLock.lock(); }
    void Unlock() { FileLock.unlock(); }

    const std::string& Name() const { return FileName; }
    bool IsExclusive() const { return Exclusive; }
    bool IsReadOnly() const { return ReadOnly; }
    bool IsReadOnlyByAttribute() const { return ReadOnlyByAttribute; }
    bool IsTemporary() const { return Temporary; }
    int32_t OpenHandleCount() const { return int32_t(Handles.size()); }
    const std::vector<TLockedRange>& LockedRanges() const { return Ranges; }

    // Set by the registry when it reuses a registered object for a new user.
    void SetExclusive(bool exclusive) { Exclusive = exclusive; }
    void SetTemporary(bool temporary) { Temporary = temporary; }

protected:
    struct THandleEntry {
        int32_t Number;
        int64_t Position;
    };
    // A new handle entry at position 0; its number.
    int32_t AddHandle();
    // The entry of a handle; null when unknown.
    THandleEntry* Entry(int32_t handle);
    // The in-process part of the range locks.
    bool AddRange(int64_t offset, int64_t length);
    bool RemoveRange(int64_t offset, int64_t length);

    std::recursive_mutex FileLock;
    bool Exclusive;
    bool ReadOnly = false;
    bool ReadOnlyByAttribute = false;
    bool Temporary;
    std::string FileName;  // as passed; compared trimmed
    int64_t Size = 0;      // the logical size (memory files; disk files ask the OS)
    std::vector<TLockedRange> Ranges;
    std::vector<THandleEntry> Handles;
    int32_t LastHandle = 0;
};

// A file kept in one heap buffer.
class TMemoryFile : public TAbstractFile {
public:
    using TAbstractFile::TAbstractFile;
    ~TMemoryFile() override;

    int32_t CreateHandle() override;
    int32_t Read(int32_t handle, void* buffer, int32_t count) override;
    int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
    // Grows (never shrinks, but to nothing at 0) the buffer in 4096-byte granules.
    void SetSize(int64_t size);

private:
    void* Data = nullptr;
    int32_t Allocated = 0;
};

// An operating-system file; all handles share one descriptor.
class TPhysicalFile : public TAbstractFile {
public:
    using TAbstractFile::TAbstractFile;
    ~TPhysicalFile() override;

    int64_t GetSize() override;
    int32_t CreateHandle() override;
    int32_t OpenHandle() override;
    void CloseHandle(int32_t handle) override;
    int32_t Rename(const std::string& newName) override;
    int32_t Delete() override;
    int32_t Read(int32_t handle, void* buffer, int32_t count) override;
    int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
    bool Flush() override;
    int64_t Seek(int32_t handle, int origin, int64_t offset) override;
    bool LockRange(int64_t offset, int64_t length) override;
    bool UnlockRange(int64_t offset, int64_t length) override;

private:
    TFileHandle Descriptor = INVALID_FILE_HANDLE;
};

// The process-wide registry of shared files. Every operation runs under the
// registry lock. Not copyable.
class TFileList {
public:
    TFileList() = default;
    ~TFileList();
    TFileList(const TFileList&) = delete;
    TFileList& operator=(const TFileList&) = delete;

    // Creates (or empties) the file; the handle number or a negative code, and
    // the shared file.
    int32_t CreateFile(const std::string& name, bool inMemory, bool temporary, TAbstractFile*& file);
    // Opens the file; the handle number or a negative code, the shared file and
    // its two read-only flags.
    int32_t OpenFile(const std::string& name, bool inMemory, bool temporary, bool exclusive,
                     TAbstractFile*& file, bool& readOnly, bool& readOnlyByAttribute);
    // 0, or -11010 when the file is not registered as that kind or has no open
    // handle. A disk file goes with its last handle; a memory file stays.
    int32_t CloseFile(TAbstractFile* file, bool inMemory, int32_t handle);
    int32_t RenameFile(const std::string& name, bool inMemory, const std::string& newName);
    int32_t DeleteFile(const std::string& name, bool inMemory);
    bool FileExists(const std::string& name, bool inMemory);
    // Copies the open file from its start into a new file of the target name (the
    // target stays registered, without a handle when it is a memory file).
    int32_t CopyFileToFile(TAbstractFile* file, int32_t handle, const std::string& target, bool targetInMemory);
    // Copies the named file over the open file from its start; bytes of the open
    // file beyond the copied length stay.
    int32_t CopyFileFromFile(TAbstractFile* file, int32_t handle, const std::string& source, bool sourceInMemory);

    void Lock() { RegistryLock.lock(); }
    void Unlock() { RegistryLock.unlock(); }

    // Registered files (for tests and diagnostics).
    int32_t Count();

private:
    struct TEntry {
        std::unique_ptr<TAbstractFile> File;
        bool InMemory;
    };
    // The registered file of that kind and name; null when none.
    TEntry* Find(const std::string& name, bool inMemory);
    TEntry* FindObject(const TAbstractFile* file, bool inMemory);
    void Unregister(const TAbstractFile* file);
    // Copies from `source` to `target` from both their starts in 64 KB chunks.
    static int32_t CopyContents(TAbstractFile* source, int32_t sourceHandle, TAbstractFile* target,
                                int32_t targetHandle);

    std::recursive_mutex RegistryLock;
    std::vector<TEntry> Files;  // in registration order
};

// The registry between `StartEngine` and `StopEngine`; null outside.
TFileList* FileList();
// Makes / frees the process-wide registry (`StartEngine` and `StopEngine` call
// them through the hooks below); freeing closes every registered file.
void CreateFileList();
void FreeFileList();
// The hooks through which the library layer and the engine's start reach the registry.
const TFileRegistryHooks& FileListHooks();

// One component file as a table sees it. Errors are raised with the file name
// as the table name of the error context. Not copyable.
class TFileHandler {
public:
    TFileHandler() = default;
    virtual ~TFileHandler();
    TFileHandler(const TFileHandler&) = delete;
    TFileHandler& operator=(const TFileHandler&) = delete;

    // Opens the shared file: 11010 when it does not exist; a failure of the
    // registry raises its code. Nothing when open already.
    virtual void Open();
    virtual void Close();
    // Creates (or empties) the file and opens it.
    virtual void CreateFile();
    virtual void Delete();
    virtual void Rename(const std::string& newName);
    // Copies this open file to / over from the named file of the same kind.
    virtual void CopyToFile(const std::string& target);
    virtual void CopyFromFile(const std::string& source);
    // Bytes read at the position; fewer than asked raises 9217 unless `partial`.
    virtual int32_t Read(void* buffer, int32_t count, bool partial);
    // Fewer bytes written than asked raises 9218.
    virtual void Write(const void* buffer, int32_t count);
    // A failed flush raises 9218.
    virtual void Flush();

    // The new position; 0 without a shared file.
    int64_t Seek(int origin, int64_t offset);
    // The size; 0 without a shared file.
    int64_t GetSize();
    // Locks (lock true) or unlocks a range; false without a shared file.
    bool LockRange(bool lock, int64_t offset, int64_t length);
    bool Exists();
    void Lock();
    void Unlock();

    // Seek and transfer as one step under the file's lock.
    int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool partial);
    void WriteAt(int64_t offset, const void* buffer, int32_t count);

    const std::string& FileName() const { return Name; }
    void SetFileName(const std::string& name) { Name = name; }
    bool InMemory() const { return Memory; }
    void SetInMemory(bool inMemory) { Memory = inMemory; }
    bool Exclusive() const { return ExclusiveOpen; }
    void SetExclusive(bool exclusive) { ExclusiveOpen = exclusive; }
    bool Temporary() const { return TemporaryFile; }
    void SetTemporary(bool temporary) { TemporaryFile = temporary; }
    bool ReadOnly() const { return ReadOnlyOpen; }
    bool ReadOnlyByAttribute() const { return ReadOnlyAttribute; }
    bool IsOpen() const { return OpenFlag; }
    int32_t HandleNumber() const { return Handle; }
    TAbstractFile* SharedFile() const { return Shared; }

protected:
    // Raises `code` naming this file.
    [[noreturn]] void RaiseFileError(uint16_t code) const;

private:
    bool Memory = false;
    TAbstractFile* Shared = nullptr;  // the registry's; null while closed
    std::string Name;
    int32_t Handle = 0;
    bool ExclusiveOpen = false;
    bool ReadOnlyOpen = false;
    bool ReadOnlyAttribute = false;
    bool OpenFlag = false;
    bool TemporaryFile = false;
};

}  // namespace varnok3
