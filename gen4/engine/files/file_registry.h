// The registry of shared files and the whole-file copies.
//
// All sessions of the process share one file object (os_file.h) per file. The
// registry keeps two sorted lists of them: disk files (`PhysicalFiles`) and the
// files of the in-memory database (`MemoryFiles`), each guarded by its own list
// lock, which the engine object owns and hands in. Table files, the lock file
// and backup files create, open, close, rename and delete their files only here.
//
// Keys. A memory file is known by its name, compared trimmed and without case.
// A disk file is known by its resolved name: the name an open reaches on disk
// (the name itself, or the one entry of its folder that equals it without case).
// The physical list is ordered without case first and by the exact bytes next,
// so two disk files whose names differ only in case stay two entries, while a
// look-up in another case finds the file the OS would open. A create uses the
// name as given.
//
// Lifetimes. A physical file object lives while at least one handle is open and
// is freed with its last handle. A memory file stays registered with its
// contents after its last handle closes (the in-memory database keeps its
// tables), unless it is temporary; it goes when deleted or when the engine
// deactivates (`FreeAllFiles`).
//
// Results. Every operation that can fail returns a handle id (> 0) or 0, or a
// negated engine error code: -11010 not found, -11013 in use, or the code the
// file object returned. Nothing here raises, except the copies when their data
// cannot be compressed or decompressed (15001, 15002).
//
// Idle handles. A holder (a table kept open between statements) may put its
// handles aside (`ParkHandle`): they stay open, but a file whose handles are
// all idle gives its share lock back, so that other programs see it as
// closed. Every opener, creator, renamer or deleter of such a file first asks
// the holders to let go (`TIdleHandleHolder`), and then finds the file as if
// nobody held it; so exclusive opens, renames and deletes succeed or fail
// exactly as they would without the idle handles. A holder takes its handles
// back with `ResumeHandle`, which takes the share lock again and confirms
// that the name still reaches the file held open.
//
// Lock order: a list lock, then a file object's own lock, never the reverse.
// The copies take their registry steps before they take file locks for that
// reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/sync.h"

namespace varnok4 {

class TBaseFile;
class TIdleHandleHolder;

// Reports the progress of a whole-file copy: the name of the file object the
// caller owns and a percentage from 0 to 100.
using TCopyProgressRoutine = void (*)(void* context, const std::string& fileName, int32_t percent);

class TFileRegistry {
public:
    // The two list locks belong to the engine object (`PhysicalFilesLock`,
    // `MemoryFilesLock`) and outlive the registry.
    TFileRegistry(TDataEngine* engine, TCriticalSection* physicalFilesLock,
                  TCriticalSection* memoryFilesLock);
    ~TFileRegistry();
    TFileRegistry(const TFileRegistry&) = delete;
    TFileRegistry& operator=(const TFileRegistry&) = delete;

    // Binary search of one list (the caller holds its lock): found, or `index`
    // is where the name would be inserted.
    bool FindFile(const std::string& name, bool inMemory, int32_t& index);
    // Registered (memory), or registered or present on disk (physical).
    bool FileExists(const std::string& name, bool inMemory);
    // Registered under exactly this name: no look at the disk.
    bool FileRegistered(const std::string& name, bool inMemory);

    // `scratch`: a disk file temporary by nature, kept in memory until it
    // outgrows a bound (os_file.h, `TScratchFile`).
    int32_t CreateFile(const std::string& name, bool inMemory, TBaseFile*& file, bool temporary,
                       bool hidden, bool scratch = false);
    // `readOnly` in: the opener's wish; out: whether the opener may only read.
    int32_t OpenFile(const std::string& name, bool inMemory, TBaseFile*& file, bool& readOnlyOnDisk,
                     bool& readOnly, bool exclusive, bool temporary, bool hidden);
    int32_t CloseFile(TBaseFile* file, bool inMemory, int32_t handle);
    // Puts an open handle aside for `holder`; false for a handle the registry
    // does not know as open and in use, or a share lock that would not go.
    bool ParkHandle(TBaseFile* file, bool inMemory, int32_t handle, TIdleHandleHolder* holder);
    // Takes an idle handle back into use with the share lock an open with
    // `exclusive` takes: 0, or -11013 when the file's use by others forbids it,
    // -11010 when the handle is not idle or the name reaches another file now,
    // or another negated code. On failure the handle is in use, not idle, and
    // its holder closes it. With `nameOwed` the look at the name is left to
    // the caller (`NamesSameFile`), which takes back several handles and
    // looks once for all; it says whether the look is owed (the share lock
    // was taken again, not shared with the process's other users).
    int32_t ResumeHandle(TBaseFile* file, bool inMemory, int32_t handle, bool exclusive,
                         bool* nameOwed = nullptr);
    // The epoch of the watched names, taken after the share locks it is for
    // (os.h, `NameWatchEpoch`).
    static uint64_t NameWatchEpoch();
    // The list lock, for a holder that parks, resumes or closes several
    // handles as one step.
    TCriticalSection* ListSection(bool inMemory) { return ListLock(inMemory); }
    // Disk files opened so far (an open that found the file open already
    // shares its descriptor and is not counted, nor is a scratch file).
    int64_t DiskOpenCount() const { return DiskOpens.load(std::memory_order_relaxed); }
    int32_t RenameFile(const std::string& oldName, bool inMemory, const std::string& newName);
    int32_t DeleteFile(const std::string& name, bool inMemory);
    // The file names that match a wildcard pattern (with or without extensions).
    void ListFiles(bool inMemory, const std::string& pattern, std::vector<std::string>& list,
                   bool withExtensions);
    // A file name that nothing uses yet. A disk name is taken by creating the
    // file exclusively, so nothing else can take it in the meantime.
    void MakeTempFileName(const std::string& directory, const std::string& extension, bool inMemory,
                          std::string& name);

    // Whole-file copies (file_copy.cpp); 0 or a negated engine error code.
    int32_t CopyFileToFile(TBaseFile* sourceFile, int32_t sourceHandle, bool inMemory,
                           const std::string& destName, int32_t level, void* progressContext,
                           TCopyProgressRoutine progressRoutine, int32_t progressStep);
    int32_t CopyFileFromFile(TBaseFile* destFile, int32_t destHandle, const std::string& sourceName,
                             bool inMemory, void* progressContext,
                             TCopyProgressRoutine progressRoutine, int32_t progressStep);
    // Appends the source's image at the stream's position: the whole file, or with
    // `size` at 0 or above exactly `size` bytes (the file's first ones, then zeros
    // when the file is shorter), so that a reader that knows only the size finds
    // the image's end.
    int32_t CopyFileToStream(TBaseFile* sourceFile, int32_t sourceHandle, TBaseFile* streamFile,
                             int32_t streamHandle, int32_t level, void* progressContext,
                             TCopyProgressRoutine progressRoutine, int32_t progressStep,
                             int64_t size = -1);
    int32_t CopyFileFromStream(TBaseFile* destFile, int32_t destHandle, TBaseFile* streamFile,
                               int32_t streamHandle, int64_t size, void* progressContext,
                               TCopyProgressRoutine progressRoutine, int32_t progressStep);
    int32_t SkipFileInStream(TBaseFile* streamFile, int32_t streamHandle, int64_t size);

    // Frees every registered file of both lists (engine deactivation).
    void FreeAllFiles();
    // Number of registered files in one list.
    int32_t FileCount(bool inMemory);

private:
    using TFileList = std::vector<std::unique_ptr<TBaseFile>>;

    TFileList& List(bool inMemory) { return inMemory ? MemoryFiles : PhysicalFiles; }
    TCriticalSection* ListLock(bool inMemory) { return inMemory ? MemoryFilesLock : PhysicalFilesLock; }
    // Search for exactly this key (no resolution on disk).
    bool FindKey(const std::string& key, bool inMemory, int32_t& index);
    // Search for the file a name reaches; `key` receives the name to register.
    bool Locate(const std::string& name, bool inMemory, int32_t& index, std::string& key);
    std::unique_ptr<TBaseFile> NewFile(bool inMemory, const std::string& name, bool scratch = false);
    void Insert(bool inMemory, std::unique_ptr<TBaseFile> file);
    // When every handle of the entry at `index` (found under `key`) is idle,
    // asks their holders to let go. True while the entry is still there;
    // `index` is then its place again, else where `key` would go.
    bool LetIdleHandlesGo(const std::string& key, bool inMemory, int32_t& index);
    // Whether `file` is the registered object of its name; `index` receives
    // its place in the list.
    bool LocateObject(TBaseFile* file, bool inMemory, int32_t& index);
    bool Registered(TBaseFile* file, bool inMemory) {
        int32_t index;
        return LocateObject(file, inMemory, index);
    }

    TDataEngine* const Engine;
    TCriticalSection* const PhysicalFilesLock;
    TCriticalSection* const MemoryFilesLock;
    TFileList PhysicalFiles;  // sorted: without case, then exact
    TFileList MemoryFiles;    // sorted without case
    std::atomic<int64_t> DiskOpens{0};
};

// The engine object's doors to its registry (data_engine.h).
template <typename... A> bool TDataEngine::FileExists(A&&... a) { return Files->FileExists(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::CreateFile(A&&... a) { return Files->CreateFile(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::OpenFile(A&&... a) { return Files->OpenFile(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::CloseFile(A&&... a) { return Files->CloseFile(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::RenameFile(A&&... a) { return Files->RenameFile(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::DeleteFile(A&&... a) { return Files->DeleteFile(std::forward<A>(a)...); }
template <typename... A> void TDataEngine::ListFiles(A&&... a) { return Files->ListFiles(std::forward<A>(a)...); }
template <typename... A> void TDataEngine::MakeTempFileName(A&&... a) { return Files->MakeTempFileName(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::CopyFileToFile(A&&... a) { return Files->CopyFileToFile(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::CopyFileFromFile(A&&... a) { return Files->CopyFileFromFile(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::CopyFileToStream(A&&... a) { return Files->CopyFileToStream(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::CopyFileFromStream(A&&... a) { return Files->CopyFileFromStream(std::forward<A>(a)...); }
template <typename... A> int32_t TDataEngine::SkipFileInStream(A&&... a) { return Files->SkipFileInStream(std::forward<A>(a)...); }

}  // namespace varnok4
