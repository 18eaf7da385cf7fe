// The process-wide registry of shared files and the component file handler.
#include "gen3/engine/files/file_registry.h"

#include <vector>

#include "gen3/support/engine_errors.h"
#include "gen4/support/collation.h"

namespace varnok3 {

namespace {

// Keeps one shared object for each file in use, so that handlers naming the same file work on the
// same descriptor, size and locks. A handler passes its name and kind to the registry, which finds
// or makes the shared object and returns a handle number; from then on the handler reads, writes
// and seeks directly on that object. The registry owns the objects, and handlers hold plain
// pointers that end with closing or with the registry itself. The registry must be created before
// a handler opens, creates, renames or deletes; registry calls return negative codes, which the
// handler turns into raised errors.
std::unique_ptr<TFileList> Registry;

// Strips every byte up to the space, control characters included. The cast to uint8_t keeps bytes
// above 127 from counting as negative where char is signed. The result is a view into the argument
// and must not outlive it.
std::string_view Trimmed(std::string_view name) {
    while (!name.empty() && uint8_t(name.front()) <= ' ') name.remove_prefix(1);
    while (!name.empty() && uint8_t(name.back()) <= ' ') name.remove_suffix(1);
    return name;
}

// Disk names compare as the full paths they resolve to, so that a relative and an
// absolute name of one file meet; memory names compare as they are. Both trimmed
// and without regard to case.
std::string RegistryKey(const std::string& name, bool inMemory) {
    const std::string trimmed(Trimmed(name));
    return inMemory || trimmed.empty() ? trimmed : varnok4::ExpandFileName(trimmed);
}

// Both keys are worked out anew on each call, so a lookup among disk files expands two names per
// entry of that kind.
bool SameFileName(const std::string& a, const std::string& b, bool inMemory) {
    return varnok4::CompareNamesNoCase(RegistryKey(a, inMemory), RegistryKey(b, inMemory)) == 0;
}

std::unique_ptr<TAbstractFile> NewFileObject(const std::string& name, bool inMemory, bool exclusive,
                                             bool temporary) {
    if (inMemory) return std::make_unique<TMemoryFile>(name, exclusive, temporary);
    return std::make_unique<TPhysicalFile>(name, exclusive, temporary);
}

// Answers without a registry too: disk files are then looked up directly, and no memory file can
// exist.
bool RegistryFileExists(const std::string& name, bool inMemory) {
    if (Registry) return Registry->FileExists(name, inMemory);
    return !inMemory && varnok4::DiskFileExists(name);
}

const TFileRegistryHooks Hooks{CreateFileList, FreeFileList, RegistryFileExists};

}  // namespace

// ---- The registry ---------------------------------------------------------------------

TFileList* FileList() { return Registry.get(); }

// A second call keeps the existing registry, since replacing it would destroy files that handlers
// still point to.
void CreateFileList() {
    if (!Registry) Registry = std::make_unique<TFileList>();
}

void FreeFileList() { Registry.reset(); }

const TFileRegistryHooks& FileListHooks() { return Hooks; }

// The guard is declared inside the body, so it releases the lock before the mutex member is
// destroyed.
TFileList::~TFileList() {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    Files.clear();
}

// The pointer leads into the vector and is good only until an entry is added or removed; callers
// hold the registry lock while they use it.
TFileList::TEntry* TFileList::Find(const std::string& name, bool inMemory) {
    for (TEntry& entry : Files)
        if (entry.InMemory == inMemory && SameFileName(entry.File->Name(), name, inMemory)) return &entry;
    return nullptr;
}

// Compares addresses without touching the object, so a pointer to a file already gone is simply
// not found.
TFileList::TEntry* TFileList::FindObject(const TAbstractFile* file, bool inMemory) {
    for (TEntry& entry : Files)
        if (entry.File.get() == file && entry.InMemory == inMemory) return &entry;
    return nullptr;
}

// Erasing the entry destroys the file object, so the caller's pointer is dead afterwards.
void TFileList::Unregister(const TAbstractFile* file) {
    for (size_t i = 0; i < Files.size(); ++i) {
        if (Files[i].File.get() == file) {
            Files.erase(Files.begin() + int64_t(i));
            return;
        }
    }
}

int32_t TFileList::Count() {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    return int32_t(Files.size());
}

int32_t TFileList::CreateFile(const std::string& name, bool inMemory, bool temporary, TAbstractFile*& file) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    file = nullptr;
    // A registered file with no handles is a memory file kept after its last close; it is emptied
    // and reused. Any open handle, even the caller's own, refuses the creation.
    if (TEntry* entry = Find(name, inMemory)) {
        if (entry->File->OpenHandleCount() > 0) return -VARNOK_OSEACCES;
        entry->File->SetExclusive(true);
        entry->File->SetTemporary(temporary);
        const int32_t handle = entry->File->CreateHandle();
        if (handle > 0) file = entry->File.get();
        return handle;
    }
    std::unique_ptr<TAbstractFile> created = NewFileObject(name, inMemory, true, temporary);
    const int32_t handle = created->CreateHandle();
    // A file that could not be created is never registered; the object is destroyed on return.
    if (handle < 0) return handle;
    // Moving the owner into the vector does not move the file object, so this pointer stays good
    // when the vector grows.
    file = created.get();
    Files.push_back({std::move(created), inMemory});
    return handle;
}

// On failure `file` is null and the two read-only flags are left as the caller set them.
int32_t TFileList::OpenFile(const std::string& name, bool inMemory, bool temporary, bool exclusive,
                            TAbstractFile*& file, bool& readOnly, bool& readOnlyByAttribute) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    file = nullptr;
    TAbstractFile* shared = nullptr;
    std::unique_ptr<TAbstractFile> created;
    if (TEntry* entry = Find(name, inMemory)) {
        shared = entry->File.get();
        if (shared->OpenHandleCount() > 0) {
            // Sharing needs both sides to agree: the open is refused when the present users hold
            // the file exclusively or the new one asks for that.
            if (shared->IsExclusive() || exclusive) return -VARNOK_OSEACCES;
        } else {
            // With no handle left, the former user's mode no longer counts and the new one's
            // replaces it.
            shared->SetExclusive(exclusive);
            shared->SetTemporary(temporary);
        }
    } else {
        // Memory files come into being only through CreateFile, so an unregistered one does not
        // exist.
        if (inMemory) return -VARNOK_OSENOENT;
        created = NewFileObject(name, false, exclusive, temporary);
        shared = created.get();
    }
    const int32_t handle = shared->OpenHandle();
    if (handle < 0) return handle;
    if (created) Files.push_back({std::move(created), inMemory});
    file = shared;
    readOnly = shared->IsReadOnly();
    readOnlyByAttribute = shared->IsReadOnlyByAttribute();
    return handle;
}

int32_t TFileList::CloseFile(TAbstractFile* file, bool inMemory, int32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    TEntry* entry = FindObject(file, inMemory);
    // The entry is tested first because `file` may be used only once it is known to be registered.
    if (!entry || file->OpenHandleCount() == 0) return -VARNOK_OSENOENT;
    file->CloseHandle(handle);
    // A memory file keeps its contents until it is deleted; a disk file goes.
    if (!inMemory && file->OpenHandleCount() == 0) Unregister(file);
    return 0;
}

int32_t TFileList::RenameFile(const std::string& name, bool inMemory, const std::string& newName) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    if (TEntry* entry = Find(name, inMemory)) {
        if (entry->File->OpenHandleCount() > 0) return -VARNOK_OSEACCES;
        // Two registered files of one name would leave one of them unreachable.
        TEntry* other = Find(newName, inMemory);
        // Finding the same entry is allowed, so a name may change in case alone, such as
        // "orders.dat" to "ORDERS.DAT".
        if (other && other != entry) return -VARNOK_OSEACCES;
        return entry->File->Rename(newName);
    }
    if (inMemory) return -VARNOK_OSENOENT;
    // A disk file nobody has open is renamed through a local object that never enters the
    // registry.
    TPhysicalFile transient(name, false, false);
    return transient.Rename(newName);
}

int32_t TFileList::DeleteFile(const std::string& name, bool inMemory) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    if (TEntry* entry = Find(name, inMemory)) {
        if (entry->File->OpenHandleCount() > 0) return -VARNOK_OSEACCES;
        TAbstractFile* file = entry->File.get();
        // The result is kept before Unregister destroys the object, and the entry goes whatever
        // the result was.
        const int32_t result = file->Delete();
        Unregister(file);
        return result;
    }
    if (inMemory) return -VARNOK_OSENOENT;
    TPhysicalFile transient(name, false, false);
    return transient.Delete();
}

bool TFileList::FileExists(const std::string& name, bool inMemory) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    if (Find(name, inMemory)) return true;
    return !inMemory && varnok4::DiskFileExists(name);
}

// A chunk shorter than 65536 bytes ends the copy. 150000 bytes take reads of 65536, 65536 and
// 18928; 131072 bytes take two full reads and a third that returns 0.
int32_t TFileList::CopyContents(TAbstractFile* source, int32_t sourceHandle, TAbstractFile* target,
                                int32_t targetHandle) {
    std::vector<uint8_t> chunk(FileCopyChunk);
    source->Seek(sourceHandle, SeekFromBeginning, 0);
    target->Seek(targetHandle, SeekFromBeginning, 0);
    for (;;) {
        const int32_t done = source->Read(sourceHandle, chunk.data(), FileCopyChunk);
        if (done < 0) return done;
        // A write of 0 bytes would end the target at its position. Copying 131072 bytes over a
        // file of 200000 would then cut it to 131072, where CopyFileFromFile promises to keep the
        // rest.
        if (done > 0) {
            const int32_t written = target->Write(targetHandle, chunk.data(), done);
            if (written < 0) return written;
            if (written != done) return -VARNOK_WRITEERR;
        }
        if (done < FileCopyChunk) return 0;
    }
}

// CreateFile and CloseFile take the registry lock again inside this one, which works because the
// mutex is recursive. A target that is open in this process is refused, and so is a copy of the
// file onto itself.
int32_t TFileList::CopyFileToFile(TAbstractFile* file, int32_t handle, const std::string& target,
                                  bool targetInMemory) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    TAbstractFile* targetFile = nullptr;
    const int32_t targetHandle = CreateFile(target, targetInMemory, false, targetFile);
    if (targetHandle < 0) return targetHandle;
    file->Lock();
    const int32_t result = CopyContents(file, handle, targetFile, targetHandle);
    file->Unlock();
    CloseFile(targetFile, targetInMemory, targetHandle);
    return result;
}

int32_t TFileList::CopyFileFromFile(TAbstractFile* file, int32_t handle, const std::string& source,
                                    bool sourceInMemory) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock);
    TAbstractFile* sourceFile = nullptr;
    bool readOnly = false;
    bool readOnlyByAttribute = false;
    // Opened exclusively, so the copy is refused while anyone in the process has the source open,
    // and nobody can open it during the copy.
    const int32_t sourceHandle =
        OpenFile(source, sourceInMemory, false, true, sourceFile, readOnly, readOnlyByAttribute);
    if (sourceHandle < 0) return sourceHandle;
    file->Lock();
    const int32_t result = CopyContents(sourceFile, sourceHandle, file, handle);
    file->Unlock();
    CloseFile(sourceFile, sourceInMemory, sourceHandle);
    return result;
}

// ---- TFileHandler ---------------------------------------------------------------------

namespace {

// Holds a shared file's lock for one seek and transfer.
class TFileLockScope {
public:
    // Released by the destructor, so the lock is also given back when the transfer raises an
    // error.
    explicit TFileLockScope(TAbstractFile& file) : File(file) { File.Lock(); }
    ~TFileLockScope() { File.Unlock(); }
    TFileLockScope(const TFileLockScope&) = delete;
    TFileLockScope& operator=(const TFileLockScope&) = delete;

private:
    TAbstractFile& File;
};

// Raises an error instead of returning null, for the operations that cannot do without a registry.
TFileList& Files() {
    TFileList* list = FileList();
    if (!list) RaiseEngineError(VARNOK_NOTINITIALIZED);
    return *list;
}

}  // namespace

// Inside a destructor the virtual call reaches this class's Close, so a derived class with its own
// closing steps must run them in its own destructor.
TFileHandler::~TFileHandler() {
    // A handler that goes away unclosed gives its handle back; closing raises nothing.
    if (OpenFlag) Close();
}

void TFileHandler::RaiseFileError(uint16_t code) const { RaiseEngineError(code, {.TableName = Name}); }

void TFileHandler::Open() {
    if (OpenFlag) return;
    TFileList& list = Files();
    if (!list.FileExists(Name, Memory)) RaiseFileError(VARNOK_OSENOENT);
    ReadOnlyAttribute = false;
    TAbstractFile* file = nullptr;
    bool readOnly = false;
    bool readOnlyByAttribute = false;
    const int32_t handle = list.OpenFile(Name, Memory, TemporaryFile, ExclusiveOpen, file, readOnly,
                                         readOnlyByAttribute);
    // Registry codes are negated for raising: -11010 becomes 11010. The file may have vanished
    // since the check above, as the registry lock is not held between the two calls.
    if (handle < 0) RaiseFileError(uint16_t(-handle));
    // The members are set only after success, so a failed open leaves the handler closed.
    Shared = file;
    Handle = handle;
    ReadOnlyOpen = readOnly;
    ReadOnlyAttribute = readOnlyByAttribute;
    OpenFlag = true;
}

void TFileHandler::Close() {
    if (Handle > 0 && Shared) {
        // Once the registry is freed the shared object is gone with it, so only the handler's own
        // state is cleared.
        if (TFileList* list = FileList()) list->CloseFile(Shared, Memory, Handle);
        Shared = nullptr;
        Handle = 0;
    }
    OpenFlag = false;
}

// The registry opens a created file exclusively whatever this handler's exclusive setting, so
// others are refused until it is closed.
void TFileHandler::CreateFile() {
    TAbstractFile* file = nullptr;
    const int32_t handle = Files().CreateFile(Name, Memory, TemporaryFile, file);
    if (handle < 0) RaiseFileError(uint16_t(-handle));
    Shared = file;
    Handle = handle;
    ReadOnlyOpen = ReadOnlyAttribute = false;
    OpenFlag = true;
}

void TFileHandler::Delete() {
    const int32_t result = Files().DeleteFile(Name, Memory);
    if (result < 0) RaiseFileError(uint16_t(-result));
}

// The file must be closed first, by this handler as well. The name changes only after the registry
// succeeded, so a failure leaves the handler on the old file.
void TFileHandler::Rename(const std::string& newName) {
    const int32_t result = Files().RenameFile(Name, Memory, newName);
    if (result < 0) RaiseFileError(uint16_t(-result));
    Name = newName;
}

// Does nothing, and raises nothing, when this handler is closed.
void TFileHandler::CopyToFile(const std::string& target) {
    if (!OpenFlag || !Shared) return;
    const int32_t result = Files().CopyFileToFile(Shared, Handle, target, Memory);
    if (result < 0) RaiseFileError(uint16_t(-result));
}

void TFileHandler::CopyFromFile(const std::string& source) {
    if (!OpenFlag || !Shared) return;
    const int32_t result = Files().CopyFileFromFile(Shared, Handle, source, Memory);
    if (result < 0) RaiseFileError(uint16_t(-result));
}

int32_t TFileHandler::Read(void* buffer, int32_t count, bool partial) {
    if (!Shared) RaiseFileError(VARNOK_READERR);
    const int32_t done = Shared->Read(Handle, buffer, count);
    // Every failure becomes the same read error, whatever code the shared file gave. With
    // `partial` a short count is returned, and 0 at the end of the file.
    if (done < 0 || (done < count && !partial)) RaiseFileError(VARNOK_READERR);
    return done;
}

// A count of 0 passes the check too, and ends the file at the current position.
void TFileHandler::Write(const void* buffer, int32_t count) {
    if (!Shared) RaiseFileError(VARNOK_WRITEERR);
    if (Shared->Write(Handle, buffer, count) != count) RaiseFileError(VARNOK_WRITEERR);
}

void TFileHandler::Flush() {
    if (Shared && !Shared->Flush()) RaiseFileError(VARNOK_WRITEERR);
}

int64_t TFileHandler::Seek(int origin, int64_t offset) {
    return Shared ? Shared->Seek(Handle, origin, offset) : 0;
}

// Measures by seeking to the end and back: from position 100 in a file of 4096 bytes it returns
// 4096 and restores 100. The lock keeps other lock holders from using the handle while its
// position is moved.
int64_t TFileHandler::GetSize() {
    if (!Shared) return 0;
    Shared->Lock();
    const int64_t position = Shared->Seek(Handle, SeekFromCurrent, 0);
    const int64_t size = Shared->Seek(Handle, SeekFromEnd, 0);
    Shared->Seek(Handle, SeekFromBeginning, position);
    Shared->Unlock();
    return size;
}

// False can mean a refused range or a closed handler. Unlocking needs the same offset and length
// as the lock.
bool TFileHandler::LockRange(bool lock, int64_t offset, int64_t length) {
    if (!Shared) return false;
    return lock ? Shared->LockRange(offset, length) : Shared->UnlockRange(offset, length);
}

bool TFileHandler::Exists() { return Files().FileExists(Name, Memory); }

// Do not open, close or copy files while holding this lock, because those take the registry lock,
// which must come first.
void TFileHandler::Lock() {
    if (Shared) Shared->Lock();
}

void TFileHandler::Unlock() {
    if (Shared) Shared->Unlock();
}

// The handle's position is left after the bytes read, not restored.
int32_t TFileHandler::ReadAt(int64_t offset, void* buffer, int32_t count, bool partial) {
    if (!Shared) RaiseFileError(VARNOK_READERR);
    TFileLockScope guard(*Shared);
    Seek(SeekFromBeginning, offset);
    return Read(buffer, count, partial);
}

void TFileHandler::WriteAt(int64_t offset, const void* buffer, int32_t count) {
    if (!Shared) RaiseFileError(VARNOK_WRITEERR);
    TFileLockScope guard(*Shared);
    Seek(SeekFromBeginning, offset);
    Write(buffer, count);
}

}  // namespace varnok3
