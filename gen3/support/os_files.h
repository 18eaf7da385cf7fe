// The OS file layer of generation 3's physical file class.
//
// Generation 3 reaches files through the shared OS layer (gen4/support/os.h): the
// same descriptors, share locks, byte-range locks, transfers and error numbers.
// What this header adds is generation 3's way of asking: the open-mode byte of
// `OpenExistingFile`, the attribute look-up, the engine-wide exists test, the
// mapping of the last OS error to an engine code, and unique temporary names.
// None of these raise: a failure shows as the invalid handle, false or a negative
// value, and the caller raises `MapOsError()` (or returns it negated).
//
// Seam to the file registry (a layer above): the registry installs its hooks with
// `SetFileRegistryHooks`. `StartEngine` makes the registry through them right after
// `LibraryStartup` and frees it right before `LibraryShutdown`; `EngineFileExists`
// asks the registry through them. Until a registry is installed, no memory file
// exists and a disk name exists when the disk has it.
#pragma once

#include <cstdint>
#include <string>

#include "gen4/support/os.h"

namespace varnok3 {

using varnok4::INVALID_FILE_HANDLE;
using varnok4::TFileHandle;

// ---- The open-mode byte ------------------------------------------------------------
// Bits 0-1 the access, bits 4-7 the sharing. The physical file class passes 16
// (exclusive, read), 18 (exclusive, read and write), 64 (shared, read) and 66
// (shared, read and write).
constexpr uint8_t fmOpenRead = 0x00;
constexpr uint8_t fmOpenWrite = 0x01;
constexpr uint8_t fmOpenReadWrite = 0x02;
constexpr uint8_t fmShareCompat = 0x00;
constexpr uint8_t fmShareExclusive = 0x10;
constexpr uint8_t fmShareDenyWrite = 0x20;
constexpr uint8_t fmShareDenyRead = 0x30;
constexpr uint8_t fmShareDenyNone = 0x40;

// Opens an existing file. Read access opens it read-only, write or read-and-write
// access for reading and writing. Sharing 0 (compatibility) and 1 (exclusive) take
// the exclusive share lock; the others take the shared one, which lets other
// programs read and write (the OS layer has no finer share modes). A temporary
// file is deleted when its handle is closed through `CloseFileHandle` below. The
// invalid handle on failure.
TFileHandle OpenExistingFile(const std::string& name, uint8_t mode, bool temporary);
// Closes a handle; a temporary file opened by `OpenExistingFile` is deleted after
// it. Handles of this layer are closed here, never by the shared layer directly.
bool CloseFileHandle(TFileHandle handle);
// Creates the file (an existing one is emptied) for reading and writing with the
// exclusive share lock. The invalid handle on failure.
TFileHandle CreateNewFile(const std::string& name, bool temporary);

// Attribute bits of a disk entry, negative when it does not exist.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faNormal = 0x80;  // a file without another attribute
int32_t DiskFileAttributes(const std::string& name);

// The engine code (11010 ...) of the calling thread's last OS error: the mapping
// of the shared OS layer.
int MapOsError();

// ---- The file registry's hooks -------------------------------------------------

struct TFileRegistryHooks {
    void (*Create)() = nullptr;  // makes the process-wide registry
    void (*Free)() = nullptr;    // frees it
    // True when the registry knows the name (its memory files when `inMemory`),
    // or, for a disk name, when the disk has the file.
    bool (*FileExists)(const std::string& name, bool inMemory) = nullptr;
};

// Installs the registry's hooks (replacing any installed before).
void SetFileRegistryHooks(const TFileRegistryHooks& hooks);
const TFileRegistryHooks& FileRegistryHooks();

// True when the file registry knows the name (its memory files when `inMemory`)
// or, for disk names, when the file exists on disk.
bool EngineFileExists(const std::string& name, bool inMemory);

// ---- Temporary names --------------------------------------------------------------

// A file name nothing uses yet: the folder (with a trailing backslash), the first
// five digits of the calling thread's id, a counter from 0 and the extension (with
// its dot). A name the registry or the disk has is taken. A disk name is claimed
// by creating the file exclusively (never through a link), so no other program can
// take it in between; when one does, the next counter is tried. An empty folder
// means the library's private temporary folder. Empty when no name can be had (the
// counter is exhausted, or the folder cannot be made or written; the OS error is kept).
std::string MakeTempFileName(const std::string& directory, const std::string& extension, bool inMemory);

// The library's private folder for temporary files: made on first need inside the
// system's temporary folder, open to this user alone (mode 0700), ending in a
// backslash; empty when it cannot be made (the OS error is kept).
std::string PrivateTempFolder();
// Removes that folder with the files left in it (`LibraryShutdown` does).
void RemovePrivateTempFolder();

}  // namespace varnok3
