// Generation 3's way of asking the shared OS layer.
#include "gen3/support/os_files.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

constexpr uint8_t AccessMask = 0x03;
constexpr uint8_t SharingShift = 4;
constexpr uint32_t TempNameCount = 65536;  // the counter is 16 bits
constexpr size_t ThreadDigits = 5;
const char* const PrivateFolderPrefix = "varnok3-";

TFileRegistryHooks RegistryHooks;

// Temporary files opened by `OpenExistingFile`, deleted when their handle closes.
std::mutex DeleteOnCloseLock;
std::map<TFileHandle, std::string> DeleteOnClose;

std::mutex PrivateFolderLock;
std::string PrivateFolder;  // empty until made

// A private folder still there when the program ends (a session used after the
// library stopped made it again) goes with the program.
struct TPrivateFolderCleanup {
    ~TPrivateFolderCleanup() {
        if (!PrivateFolder.empty()) varnok4::RemovePrivateDirectory(PrivateFolder);
    }
} PrivateFolderCleanup;

}  // namespace

TFileHandle OpenExistingFile(const std::string& name, uint8_t mode, bool temporary) {
    const bool readOnly = (mode & AccessMask) == fmOpenRead;
    const uint8_t sharing = mode >> SharingShift;
    const bool exclusive = sharing <= (fmShareExclusive >> SharingShift);
    const TFileHandle handle = varnok4::OpenExistingFile(name, readOnly, exclusive, temporary, false);
    if (handle != INVALID_FILE_HANDLE && temporary) {
        std::lock_guard<std::mutex> guard(DeleteOnCloseLock);
        DeleteOnClose[handle] = name;
    }
    return handle;
}

bool CloseFileHandle(TFileHandle handle) {
    std::string name;
    {
        std::lock_guard<std::mutex> guard(DeleteOnCloseLock);
        auto entry = DeleteOnClose.find(handle);
        if (entry != DeleteOnClose.end()) {
            name = std::move(entry->second);
            DeleteOnClose.erase(entry);
        }
    }
    const bool closed = varnok4::CloseFileHandle(handle);
    if (!name.empty()) {
        // The close decides the result; a delete that fails leaves a temporary
        // file behind, which is no failure of the caller's.
        const int kept = varnok4::LastOsError();
        varnok4::DeleteDiskFile(name);
        varnok4::SetLastOsError(kept);
    }
    return closed;
}

TFileHandle CreateNewFile(const std::string& name, bool temporary) {
    return varnok4::CreateNewFile(name, temporary, false);
}

int32_t DiskFileAttributes(const std::string& name) {
    const int readOnly = varnok4::FileReadOnlyState(name);
    if (readOnly < 0) return -1;
    int32_t attributes = readOnly ? faReadOnly : 0;
    if (!varnok4::DiskFileExists(name)) attributes |= faDirectory;  // it exists, but not as a file
    return attributes ? attributes : faNormal;
}

int MapOsError() { return varnok4::MapOsError(); }

void SetFileRegistryHooks(const TFileRegistryHooks& hooks) { RegistryHooks = hooks; }

const TFileRegistryHooks& FileRegistryHooks() { return RegistryHooks; }

bool EngineFileExists(const std::string& name, bool inMemory) {
    if (RegistryHooks.FileExists) return RegistryHooks.FileExists(name, inMemory);
    return !inMemory && varnok4::DiskFileExists(name);
}

std::string MakeTempFileName(const std::string& directory, const std::string& extension, bool inMemory) {
    std::string folder;
    if (directory.empty() && !inMemory) {
        folder = PrivateTempFolder();
        if (folder.empty()) return {};
    } else {
        folder = varnok4::AddTrailingBackslash(directory);
    }
    const int32_t threadId = int32_t(varnok4::CurrentThreadId());
    const std::string digits = std::to_string(std::llabs(int64_t(threadId))).substr(0, ThreadDigits);
    for (uint32_t n = 0; n < TempNameCount; ++n) {
        std::string candidate = folder + digits + std::to_string(n) + extension;
        if (EngineFileExists(candidate, inMemory)) continue;
        if (inMemory) return candidate;
        const TFileHandle handle = varnok4::CreateExclusiveFile(candidate, true, false);
        if (handle != INVALID_FILE_HANDLE) {
            varnok4::CloseFileHandle(handle);
            return candidate;
        }
        // Another program took the name in between: try the next one. Any other
        // failure (no such folder, no rights) would fail every name alike.
        if (varnok4::LastOsError() != EEXIST) return {};
    }
    varnok4::SetLastOsError(EEXIST);
    return {};
}

std::string PrivateTempFolder() {
    std::lock_guard<std::mutex> guard(PrivateFolderLock);
    if (PrivateFolder.empty())
        PrivateFolder = varnok4::MakePrivateDirectory(varnok4::TempDirectory(), PrivateFolderPrefix);
    return PrivateFolder;
}

void RemovePrivateTempFolder() {
    std::lock_guard<std::mutex> guard(PrivateFolderLock);
    if (PrivateFolder.empty()) return;
    varnok4::RemovePrivateDirectory(PrivateFolder);
    PrivateFolder.clear();
}

}  // namespace varnok3
