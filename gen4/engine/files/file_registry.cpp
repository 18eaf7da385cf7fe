#include "gen4/engine/files/file_registry.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "gen4/engine/files/os_file.h"
#include "gen4/support/collation.h"
#include "gen4/support/os.h"
#include "gen4/support/os_watch.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

constexpr int32_t NotFound = -VARNOK_OSENOENT;
constexpr int32_t InUse = -VARNOK_OSEACCES;

std::string_view Trimmed(std::string_view s) {
    size_t first = 0, last = s.size();
    while (first < last && uint8_t(s[first]) <= ' ') ++first;
    while (last > first && uint8_t(s[last - 1]) <= ' ') --last;
    return s.substr(first, last - first);
}

// Order of a list: memory names without case; disk names without case, then by
// their exact bytes (two disk files may differ only in case).
int CompareKeys(std::string_view a, std::string_view b, bool inMemory) {
    a = Trimmed(a);
    b = Trimmed(b);
    int result = CompareNamesNoCase(a, b);
    if (result != 0 || inMemory) return result;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Lists up to this long are searched for a registered object itself: each
// object is in its list once, at its name's place, so this finds what the
// name's binary search finds, without its case-blind comparisons of long paths.
constexpr size_t ObjectScanLimit = 64;

enum class TObjectSearch { Found, Absent, ListTooLong };

TObjectSearch FindObject(const std::vector<std::unique_ptr<TBaseFile>>& list, const TBaseFile* file,
                         int32_t& index) {
    if (file == nullptr) return TObjectSearch::Absent;
    if (list.size() > ObjectScanLimit) return TObjectSearch::ListTooLong;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].get() == file) {
            index = int32_t(i);
            return TObjectSearch::Found;
        }
    }
    return TObjectSearch::Absent;
}

// The file-name part of a full name (after the last separator or drive colon).
std::string FileNamePart(const std::string& name) {
    size_t cut = name.find_last_of("\\/:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

TFileRegistry::TFileRegistry(TDataEngine* engine, TCriticalSection* physicalFilesLock,
                             TCriticalSection* memoryFilesLock)
    : Engine(engine), PhysicalFilesLock(physicalFilesLock), MemoryFilesLock(memoryFilesLock) {}

TFileRegistry::~TFileRegistry() { FreeAllFiles(); }

std::unique_ptr<TBaseFile> TFileRegistry::NewFile(bool inMemory, const std::string& name, bool scratch) {
    std::unique_ptr<TBaseFile> file;
    if (inMemory) {
        file = std::make_unique<TMemoryFile>(Engine);
    } else if (scratch) {
        file = std::make_unique<TScratchFile>(Engine);
    } else {
        file = std::make_unique<TPhysicalFile>(Engine);
    }
    file->FileName = name;
    return file;
}

bool TFileRegistry::FindKey(const std::string& key, bool inMemory, int32_t& index) {
    TFileList& list = List(inMemory);
    auto it = std::lower_bound(list.begin(), list.end(), key,
                               [inMemory](const std::unique_ptr<TBaseFile>& file, const std::string& k) {
                                   return CompareKeys(file->FileName, k, inMemory) < 0;
                               });
    index = int32_t(it - list.begin());
    return it != list.end() && CompareKeys((*it)->FileName, key, inMemory) == 0;
}

bool TFileRegistry::Locate(const std::string& name, bool inMemory, int32_t& index, std::string& key) {
    key = name;
    if (FindKey(name, inMemory, index)) return true;
    if (inMemory) return false;
    // Not registered under this spelling: ask which file the name reaches on disk.
    std::string resolved = ResolvedFileName(name);
    if (resolved == name) return false;
    key = resolved;
    return FindKey(key, inMemory, index);
}

bool TFileRegistry::FindFile(const std::string& name, bool inMemory, int32_t& index) {
    std::string key;
    return Locate(name, inMemory, index, key);
}

void TFileRegistry::Insert(bool inMemory, std::unique_ptr<TBaseFile> file) {
    int32_t index;
    bool found = FindKey(file->FileName, inMemory, index);
    assert(!found);
    (void)found;
    TFileList& list = List(inMemory);
    list.insert(list.begin() + index, std::move(file));
}

bool TFileRegistry::LetIdleHandlesGo(const std::string& key, bool inMemory, int32_t& index) {
    TBaseFile* entry = List(inMemory)[size_t(index)].get();
    if (entry->HandleCount() == 0 || entry->ActiveHandleCount() > 0) return true;
    // Each holder closes its handles through `CloseFile`, which may free the
    // entry: only the holders, gathered first, are touched meanwhile.
    for (TIdleHandleHolder* holder : entry->IdleHolders()) holder->ReleaseIdleHandles();
    return FindKey(key, inMemory, index);
}

bool TFileRegistry::LocateObject(TBaseFile* file, bool inMemory, int32_t& index) {
    if (const TObjectSearch search = FindObject(List(inMemory), file, index); search != TObjectSearch::ListTooLong)
        return search == TObjectSearch::Found;
    return FindKey(file->FileName, inMemory, index) && List(inMemory)[size_t(index)].get() == file;
}

bool TFileRegistry::FileExists(const std::string& name, bool inMemory) {
    CriticalSectionGuard guard(ListLock(inMemory));
    int32_t index;
    // A registered file under another spelling is one the disk holds under
    // that spelling, and asking the disk finds it case-insensitively: the
    // exact key, then the disk, answer alike with one look at the folder.
    if (FindKey(name, inMemory, index)) return true;
    return !inMemory && DiskFileExists(name);
}

bool TFileRegistry::FileRegistered(const std::string& name, bool inMemory) {
    CriticalSectionGuard guard(ListLock(inMemory));
    int32_t index;
    return FindKey(name, inMemory, index);
}

int32_t TFileRegistry::CreateFile(const std::string& name, bool inMemory, TBaseFile*& file,
                                  bool temporary, bool hidden, bool scratch) {
    CriticalSectionGuard guard(ListLock(inMemory));
    file = nullptr;
    TFileList& list = List(inMemory);
    int32_t index;
    // A create names its file exactly; it does not reach a case variant on disk.
    if (FindKey(name, inMemory, index) && LetIdleHandlesGo(name, inMemory, index)) {
        TBaseFile* entry = list[size_t(index)].get();
        if (entry->HandleCount() > 0) return InUse;
        entry->Exclusive = true;
        entry->ReadOnly = false;
        entry->Temporary = temporary;
        entry->Hidden = hidden;
        int32_t result = entry->CreateHandle();
        if (result < 0) {
            if (!inMemory) list.erase(list.begin() + index);
            return result;
        }
        file = entry;
        return result;
    }
    std::unique_ptr<TBaseFile> created = NewFile(inMemory, name, scratch);
    created->Exclusive = true;
    created->Temporary = temporary;
    created->Hidden = hidden;
    int32_t result = created->CreateHandle();
    if (result < 0) return result;
    file = created.get();
    list.insert(list.begin() + index, std::move(created));
    return result;
}

int32_t TFileRegistry::OpenFile(const std::string& name, bool inMemory, TBaseFile*& file,
                                bool& readOnlyOnDisk, bool& readOnly, bool exclusive, bool temporary,
                                bool hidden) {
    CriticalSectionGuard guard(ListLock(inMemory));
    file = nullptr;
    TFileList& list = List(inMemory);
    int32_t index;
    std::string key;
    TBaseFile* entry = nullptr;
    std::unique_ptr<TBaseFile> created;
    if (Locate(name, inMemory, index, key) && LetIdleHandlesGo(key, inMemory, index)) {
        entry = list[size_t(index)].get();
    } else if (inMemory) {
        return NotFound;  // a memory file exists only while registered
    } else {
        created = NewFile(false, key);
        entry = created.get();
    }

    int32_t result;
    if (entry->HandleCount() == 0) {
        entry->Exclusive = exclusive;
        entry->Temporary = temporary;
        entry->Hidden = hidden;
        entry->ReadOnly = readOnly;
        result = entry->OpenHandle();
        if (result > 0 && !inMemory && dynamic_cast<TScratchFile*>(entry) == nullptr)
            DiskOpens.fetch_add(1, std::memory_order_relaxed);
    } else {
        if (entry->Exclusive || exclusive) return InUse;
        result = entry->OpenHandle();
    }
    if (result < 0) {
        // A disk file object lives only while it has handles.
        if (!created && !inMemory && entry->HandleCount() == 0 && !entry->KeepsContentsWithoutHandles())
            list.erase(list.begin() + index);
        return result;
    }
    readOnlyOnDisk = entry->ReadOnlyAttribute;
    // A disk file shares one descriptor: whoever joins a file opened read-only
    // can only read it, whatever was asked for.
    if (!inMemory) readOnly = readOnly || entry->ReadOnly;
    file = entry;
    if (created) Insert(false, std::move(created));
    return result;
}

int32_t TFileRegistry::CloseFile(TBaseFile* file, bool inMemory, int32_t handle) {
    CriticalSectionGuard guard(ListLock(inMemory));
    TFileList& list = List(inMemory);
    int32_t index;
    if (!LocateObject(file, inMemory, index) || file->HandleCount() == 0) return NotFound;
    const bool wasActive = file->ActiveHandleCount() > 0;
    file->CloseHandle(handle);
    if (file->HandleCount() > 0) {
        // The last handle in use went; the idle ones give the share lock back.
        if (wasActive && file->ActiveHandleCount() == 0) file->ReleaseShareMode();
        return 0;
    }
    if (file->Temporary) {
        // Memory: the contents go with the object. Disk: the file is deleted now
        // that its descriptor is closed.
        file->Delete();
        list.erase(list.begin() + index);
    } else if (!inMemory && !file->KeepsContentsWithoutHandles()) {
        list.erase(list.begin() + index);
    }
    return 0;
}

bool TFileRegistry::ParkHandle(TBaseFile* file, bool inMemory, int32_t handle, TIdleHandleHolder* holder) {
    CriticalSectionGuard guard(ListLock(inMemory));
    if (holder == nullptr || !Registered(file, inMemory) || !file->SetHandleIdle(handle, holder)) return false;
    if (file->ActiveHandleCount() == 0 && !file->ReleaseShareMode()) {
        file->SetHandleIdle(handle, nullptr);
        return false;
    }
    return true;
}

uint64_t TFileRegistry::NameWatchEpoch() { return varnok4::NameWatchEpoch(); }

int32_t TFileRegistry::ResumeHandle(TBaseFile* file, bool inMemory, int32_t handle, bool exclusive,
                                    bool* nameOwed) {
    CriticalSectionGuard guard(ListLock(inMemory));
    if (nameOwed != nullptr) *nameOwed = false;
    if (!Registered(file, inMemory)) return NotFound;
    const bool others = file->ActiveHandleCount() > 0;
    if (!file->SetHandleIdle(handle, nullptr)) return NotFound;
    // The same test an open makes on a file others of this process hold.
    if (others) return file->Exclusive || exclusive ? InUse : 0;
    file->Exclusive = exclusive;
    const int32_t result = file->TakeShareMode(exclusive);
    if (result < 0) return result;
    // Taken under the share lock: a file replaced or deleted since it was put
    // aside is no longer the table's, and is opened anew by name.
    if (nameOwed != nullptr) {
        *nameOwed = true;
        return 0;
    }
    return file->NamesSameFile() ? 0 : NotFound;
}

int32_t TFileRegistry::RenameFile(const std::string& oldName, bool inMemory, const std::string& newName) {
    CriticalSectionGuard guard(ListLock(inMemory));
    TFileList& list = List(inMemory);
    int32_t index;
    std::string key;
    if (Locate(newName, inMemory, index, key) && LetIdleHandlesGo(key, inMemory, index)) return InUse;
    if (Locate(oldName, inMemory, index, key) && LetIdleHandlesGo(key, inMemory, index)) {
        TBaseFile* entry = list[size_t(index)].get();
        if (entry->HandleCount() > 0) return InUse;
        int32_t result = entry->Rename(newName);
        if (result != 0) return result;
        std::unique_ptr<TBaseFile> moved = std::move(list[size_t(index)]);
        list.erase(list.begin() + index);
        // A closed disk file is not kept, unless its contents live in it.
        if (inMemory || moved->KeepsContentsWithoutHandles()) Insert(inMemory, std::move(moved));
        return 0;
    }
    if (inMemory) return NotFound;
    TPhysicalFile transient(Engine);
    transient.FileName = oldName;
    return transient.Rename(newName);
}

int32_t TFileRegistry::DeleteFile(const std::string& name, bool inMemory) {
    CriticalSectionGuard guard(ListLock(inMemory));
    TFileList& list = List(inMemory);
    int32_t index;
    std::string key;
    if (Locate(name, inMemory, index, key) && LetIdleHandlesGo(key, inMemory, index)) {
        TBaseFile* entry = list[size_t(index)].get();
        if (entry->HandleCount() > 0) return InUse;
        int32_t result = entry->Delete();
        // The entry goes whatever the delete answered.
        list.erase(list.begin() + index);
        return result;
    }
    if (inMemory) return NotFound;
    TPhysicalFile transient(Engine);
    transient.FileName = name;
    return transient.Delete();
}

void TFileRegistry::ListFiles(bool inMemory, const std::string& pattern, std::vector<std::string>& list,
                              bool withExtensions) {
    list.clear();
    if (!inMemory) {
        varnok4::ListFiles(list, pattern, withExtensions);
        return;
    }
    CriticalSectionGuard guard(MemoryFilesLock);
    for (const auto& file : MemoryFiles) {
        if (!MatchWildcard(file->FileName, pattern)) continue;
        std::string name = FileNamePart(file->FileName);
        list.push_back(withExtensions ? name : StripFileExtension(name));
    }
}

void TFileRegistry::MakeTempFileName(const std::string& directory, const std::string& extension,
                                     bool inMemory, std::string& name) {
    std::string prefix = std::to_string(std::llabs(int64_t(int32_t(CurrentThreadId())))).substr(0, 5);
    std::string folder = AddTrailingBackslash(directory);
    for (uint64_t n = 0;; ++n) {
        std::string candidate = folder + prefix + std::to_string(n) + extension;
        if (FileExists(candidate, inMemory)) continue;
        name = candidate;
        if (inMemory) return;
        // Take the name on disk at once; when another program got there first
        // the next name is tried, and no file that exists is ever replaced.
        TFileHandle handle = CreateExclusiveFile(candidate, true, false);
        if (handle != INVALID_FILE_HANDLE) {
            CloseFileHandle(handle);
            return;
        }
        if (LastOsError() != EEXIST) return;  // the caller's create reports the real failure
    }
}

void TFileRegistry::FreeAllFiles() {
    {
        CriticalSectionGuard guard(PhysicalFilesLock);
        // Holders of idle handles let go first: they must not keep pointers
        // to the objects freed here.
        for (size_t i = PhysicalFiles.size(); i-- > 0;) {
            if (i >= PhysicalFiles.size()) continue;
            for (TIdleHandleHolder* holder : PhysicalFiles[i]->IdleHolders()) holder->ReleaseIdleHandles();
        }
        PhysicalFiles.clear();
    }
    CriticalSectionGuard guard(MemoryFilesLock);
    MemoryFiles.clear();
}

int32_t TFileRegistry::FileCount(bool inMemory) {
    CriticalSectionGuard guard(ListLock(inMemory));
    return int32_t(List(inMemory).size());
}

}  // namespace varnok4
