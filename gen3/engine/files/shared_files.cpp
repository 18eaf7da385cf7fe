// The shared file objects: the base with its handle list and range table, memory
// files and operating-system files.
#include <algorithm>
#include <climits>
#include <cstring>

#include "gen3/engine/files/file_registry.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/support_routines.h"

namespace varnok3 {

// ---- TAbstractFile ------------------------------------------------------------------

TAbstractFile::TAbstractFile(const std::string& name, bool exclusive, bool temporary)
    : Exclusive(exclusive), Temporary(temporary), FileName(name) {}

// Handles are found by number, not by index, because CloseHandle erases from the middle of the
// vector and shifts the entries behind it. A number that is not open gives -1, which Entry turns
// into a null pointer.
int32_t TAbstractFile::FindHandle(int32_t handle) const {
    for (size_t i = 0; i < Handles.size(); ++i)
        if (Handles[i].Number == handle) return int32_t(i);
    return -1;
}

// The pointer leads into the Handles vector, so it holds until the next AddHandle or CloseHandle.
// The callers here look it up and use it under a single hold of FileLock.
TAbstractFile::THandleEntry* TAbstractFile::Entry(int32_t handle) {
    const int32_t index = FindHandle(handle);
    return index < 0 ? nullptr : &Handles[size_t(index)];
}

int64_t TAbstractFile::GetSize() { return Size; }

int32_t TAbstractFile::AddHandle() {
    // Numbers count upwards and are not given out again after a close, so a stale number finds no
    // entry instead of another user's position. A new handle starts at position 0.
    Handles.push_back({++LastHandle, 0});
    return LastHandle;
}

// Creating empties the file by setting Size to 0 before the handle is added, whereas OpenHandle
// leaves the size as it is.
int32_t TAbstractFile::CreateHandle() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    Size = 0;
    return AddHandle();
}

int32_t TAbstractFile::OpenHandle() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    return AddHandle();
}

void TAbstractFile::CloseHandle(int32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    const int32_t index = FindHandle(handle);
    if (index >= 0) Handles.erase(Handles.begin() + index);
}

int32_t TAbstractFile::Rename(const std::string& newName) {
    FileName = newName;
    return 0;
}

int32_t TAbstractFile::Delete() { return 0; }

bool TAbstractFile::Flush() { return true; }

// The base does only the bookkeeping: it clips the count to what is left, moves the position and
// copies nothing. With Size 100 and position 90, a request for 20 returns 10 and leaves the
// position at 100. An unknown handle, or a position that is negative or at the end, gives 0.
int32_t TAbstractFile::Read(int32_t handle, void*, int32_t count) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    THandleEntry* entry = Entry(handle);
    if (!entry || count <= 0 || entry->Position < 0 || entry->Position >= Size) return 0;
    const int32_t done = int32_t(std::min<int64_t>(count, Size - entry->Position));
    entry->Position += done;
    return done;
}

int32_t TAbstractFile::Write(int32_t handle, const void*, int32_t count) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    THandleEntry* entry = Entry(handle);
    if (!entry || count < 0) return 0;
    // A write of zero bytes sets the file's end to the handle's position, which can shorten or
    // lengthen the file. Other handles keep their positions, even those now past the end.
    if (count == 0) {
        Size = entry->Position;
        return 0;
    }
    entry->Position += count;
    // Size grows only when the write ends past it; overwriting bytes in the middle leaves it
    // alone.
    Size = std::max(Size, entry->Position);
    return count;
}

int64_t TAbstractFile::Seek(int32_t handle, int origin, int64_t offset) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    THandleEntry* entry = Entry(handle);
    if (!entry) return 0;
    // The new position is not checked against the file's bounds, so it may be negative or past the
    // end; Read and Write deal with that themselves.
    switch (origin) {
        case SeekFromBeginning: entry->Position = offset; break;
        case SeekFromCurrent: entry->Position += offset; break;
        // An origin other than the two above counts from the end: with size 100, an offset of -10
        // gives 90. The size comes from GetSize() and not from the Size field, which the physical
        // file's Write does not update.
        default: entry->Position = GetSize() + offset; break;
    }
    return entry->Position;
}

bool TAbstractFile::AddRange(int64_t offset, int64_t length) {
    // The check is made by subtraction, so that the end computed below cannot overflow. At offset
    // INT64_MAX a length of 1 still passes and a length of 2 is refused.
    if (length <= 0 || offset > INT64_MAX - (length - 1)) return false;
    // End is the last byte inside the range: offset 10 with length 5 covers 10 to 14, so a range
    // starting at 15 does not collide with it.
    const int64_t end = offset + length - 1;
    for (const TLockedRange& range : Ranges)
        if (offset <= range.End && range.Start <= end) return false;
    Ranges.push_back({offset, end, length});
    return true;
}

bool TAbstractFile::RemoveRange(int64_t offset, int64_t length) {
    for (size_t i = 0; i < Ranges.size(); ++i) {
        // Only the exact pair of offset and length that was locked releases a range. Part of a
        // range, or two neighbours taken together, is not found and gives false.
        if (Ranges[i].Start == offset && Ranges[i].Length == length) {
            Ranges.erase(Ranges.begin() + int64_t(i));
            return true;
        }
    }
    return false;
}

bool TAbstractFile::LockRange(int64_t offset, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    return AddRange(offset, length);
}

bool TAbstractFile::UnlockRange(int64_t offset, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    return RemoveRange(offset, length);
}

// ---- TMemoryFile --------------------------------------------------------------------

TMemoryFile::~TMemoryFile() { SetSize(0); }

void TMemoryFile::SetSize(int64_t size) {
    // The size is clamped before it is narrowed to 32 bits, so a negative request becomes 0 and a
    // huge one becomes INT32_MAX. ResizeBuffer works on Data and Allocated, which the other
    // methods then read.
    ResizeBuffer(int32_t(std::clamp<int64_t>(size, 0, INT32_MAX)), MemoryFileGranule, Data, Allocated);
}

int32_t TMemoryFile::CreateHandle() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // The buffer is dropped along with the logical size, which the base call sets to 0; handles
    // that are still open then read nothing.
    SetSize(0);
    return TAbstractFile::CreateHandle();
}

int32_t TMemoryFile::Read(int32_t handle, void* buffer, int32_t count) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // The base call clips the count and moves the position first, so the source offset is the new
    // position minus the bytes done. If the position went from 90 to 100, the copy starts at 90.
    const int32_t done = TAbstractFile::Read(handle, buffer, count);
    if (done > 0) {
        const int64_t start = Entry(handle)->Position - done;
        std::memcpy(buffer, static_cast<const uint8_t*>(Data) + start, size_t(done));
    }
    return done;
}

int32_t TMemoryFile::Write(int32_t handle, const void* buffer, int32_t count) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    THandleEntry* entry = Entry(handle);
    if (!entry || count < 0) return 0;
    const int64_t position = entry->Position;
    // A memory file lives in one buffer of at most 2 GB.
    if (position < 0 || position > int64_t(INT32_MAX) - count) return -VARNOK_OSEINVMEM;
    if (count == 0) {
        // Bytes past the new end are zeroed, so that a later write beyond a gap
        // shows zeros there, never what the file held before.
        if (position < Allocated) std::memset(static_cast<uint8_t*>(Data) + position, 0, size_t(Allocated - position));
        // Size is set through the base before the buffer is resized to the same position, so the
        // two agree again when the call ends.
        TAbstractFile::Write(handle, buffer, 0);
        SetSize(position);
        return 0;
    }
    const int64_t end = position + count;
    // The buffer has to reach the end of the write before the copy. Size itself is raised
    // afterwards, by the base call that also moves the position.
    if (end > Size) SetSize(end);
    std::memcpy(static_cast<uint8_t*>(Data) + position, buffer, size_t(count));
    return TAbstractFile::Write(handle, buffer, count);
}

// ---- TPhysicalFile ------------------------------------------------------------------

TPhysicalFile::~TPhysicalFile() {
    if (Descriptor != INVALID_FILE_HANDLE) CloseFileHandle(Descriptor);
}

int64_t TPhysicalFile::GetSize() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    if (Descriptor == INVALID_FILE_HANDLE) return 0;
    const int64_t size = varnok4::FileSizeOf(Descriptor);
    return size < 0 ? 0 : size;
}

int32_t TPhysicalFile::OpenHandle() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // All handles share one descriptor, which the first open creates. Later opens skip this block
    // and just add a handle with its own position.
    if (Descriptor == INVALID_FILE_HANDLE) {
        ReadOnlyByAttribute = false;
        const int32_t attributes = DiskFileAttributes(FileName);
        if (attributes < 0) return -MapOsError();
        // Both flags are set when the attribute forbids writing. When only the read-write open
        // fails, ReadOnly alone is set, so the two causes stay distinguishable.
        if (attributes & faReadOnly) ReadOnly = ReadOnlyByAttribute = true;
        const uint8_t sharing = Exclusive ? fmShareExclusive : fmShareDenyNone;
        if (!ReadOnly) {
            Descriptor = OpenExistingFile(FileName, fmOpenReadWrite | sharing, Temporary);
            // A file this program may not write is used read-only.
            if (Descriptor == INVALID_FILE_HANDLE) ReadOnly = true;
        }
        // This is reached with no descriptor either because writing was ruled out from the start
        // or because the read-write attempt failed. If reading fails too, the caller gets the
        // negated error and no handle is added.
        if (ReadOnly && Descriptor == INVALID_FILE_HANDLE)
            Descriptor = OpenExistingFile(FileName, fmOpenRead | sharing, Temporary);
        if (Descriptor == INVALID_FILE_HANDLE) return -MapOsError();
    }
    return TAbstractFile::OpenHandle();
}

int32_t TPhysicalFile::CreateHandle() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // The registry creates only files without open handles, so no descriptor is held.
    if (Descriptor == INVALID_FILE_HANDLE) {
        Descriptor = CreateNewFile(FileName, Temporary);
        if (Descriptor == INVALID_FILE_HANDLE) return -MapOsError();
        ReadOnly = ReadOnlyByAttribute = false;
    }
    return TAbstractFile::CreateHandle();
}

void TPhysicalFile::CloseHandle(int32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    TAbstractFile::CloseHandle(handle);
    // The descriptor is closed with the last handle, not before, since the remaining handles still
    // read and write through it.
    if (Handles.empty() && Descriptor != INVALID_FILE_HANDLE) {
        CloseFileHandle(Descriptor);
        Descriptor = INVALID_FILE_HANDLE;
        // Closing the descriptor dropped its OS range locks.
        Ranges.clear();
    }
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // The disk is renamed first and FileName follows only on success, so a failed rename leaves
    // the object naming the file that still exists.
    if (!varnok4::RenameDiskFile(FileName, newName)) return -MapOsError();
    FileName = newName;
    return 0;
}

int32_t TPhysicalFile::Delete() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    return varnok4::DeleteDiskFile(FileName) ? 0 : -MapOsError();
}

int32_t TPhysicalFile::Read(int32_t handle, void* buffer, int32_t count) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    THandleEntry* entry = Entry(handle);
    if (!entry || count <= 0 || entry->Position < 0) return 0;
    // The read names its own offset, so handles that share the descriptor do not disturb each
    // other. The position moves by the bytes actually read, which may be fewer than asked for, and
    // stays put on an error.
    const int32_t done = varnok4::ReadFileAt(Descriptor, buffer, count, entry->Position);
    if (done < 0) return -MapOsError();
    entry->Position += done;
    return done;
}

int32_t TPhysicalFile::Write(int32_t handle, const void* buffer, int32_t count) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    THandleEntry* entry = Entry(handle);
    if (!entry || count < 0 || entry->Position < 0) return 0;
    // As in the base, zero bytes means cutting the file at the handle's position, here on disk.
    if (count == 0) return varnok4::TruncateFileAt(Descriptor, entry->Position) ? 0 : -MapOsError();
    const int32_t done = varnok4::WriteFileAt(Descriptor, buffer, count, entry->Position);
    if (done < 0) return -MapOsError();
    entry->Position += done;
    return done;
}

bool TPhysicalFile::Flush() {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    return Descriptor != INVALID_FILE_HANDLE && varnok4::FlushFile(Descriptor);
}

// FileLock is taken here and again in the base method, which works because the mutex is recursive.
int64_t TPhysicalFile::Seek(int32_t handle, int origin, int64_t offset) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    return TAbstractFile::Seek(handle, origin, offset);
}

bool TPhysicalFile::LockRange(int64_t offset, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // The range goes into the table first, so overlapping locks from handles on the same
    // descriptor are refused here. If the system then refuses the lock, the entry is taken out
    // again and both sides agree.
    if (Descriptor == INVALID_FILE_HANDLE || !AddRange(offset, length)) return false;
    if (varnok4::LockFileRange(Descriptor, offset, length)) return true;
    RemoveRange(offset, length);
    return false;
}

bool TPhysicalFile::UnlockRange(int64_t offset, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(FileLock);
    // A range missing from the table is refused before the system is asked, so a caller cannot
    // release part of a lock.
    if (!RemoveRange(offset, length)) return false;
    return varnok4::UnlockFileRange(Descriptor, offset, length);
}

}  // namespace varnok3
