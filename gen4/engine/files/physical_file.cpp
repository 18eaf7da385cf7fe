// Disk files behind the file-object interface. Every OS call goes through the
// OS layer; this class adds the one shared descriptor, the handle bookkeeping
// and the in-process half of the byte-range locks.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/files/shared_units.h"
#include "gen4/support/os.h"

namespace varnok4 {

static_assert(std::is_same_v<TFileHandle, int>, "TPhysicalFile keeps the OS descriptor as an int");

namespace {

// An open for writing that fails for want of permission may still read; a
// share conflict with another program is not such a failure.
bool CannotWrite(int osError) { return osError == EACCES || osError == EPERM || osError == EROFS; }

std::string FolderPart(const std::string& name) {
    size_t cut = name.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : name.substr(0, cut);
}

// Counts `TPhysicalFile::ForgetKnownSizes`: a size kept from before is not used.
std::atomic<uint64_t> SizesForgotten{0};

}  // namespace

TPhysicalFile::TPhysicalFile(TDataEngine* engine) : TBaseFile(engine) {}

TPhysicalFile::~TPhysicalFile() { CloseOnDisk(); }

int32_t TPhysicalFile::OsFailure() {
    // The engine keeps the code (and the OS error number) for the engine error
    // its caller raises next.
    return -int32_t(Engine != nullptr ? Engine->SaveOsError() : MapOsError());
}

bool TPhysicalFile::IsOpenOnDisk() const {
    CriticalSectionGuard guard(FileSection);
    return OsHandle != INVALID_FILE_HANDLE;
}

void TPhysicalFile::ForgetKnownSizes() {
    SizesForgotten.fetch_add(1, std::memory_order_acq_rel);
    TSharedUnits::ForgetEverywhere();
}

TSharedUnits* TPhysicalFile::SharedUnits(int32_t unitBytes, int32_t capacity) {
    TSharedUnits* shared = SharedView.load(std::memory_order_acquire);
    if (shared == nullptr) {
        CriticalSectionGuard guard(FileSection);
        if (Shared == nullptr) {
            Shared = std::make_shared<TSharedUnits>(unitBytes, capacity);
            SharedView.store(Shared.get(), std::memory_order_release);
        }
        shared = Shared.get();
    }
    return shared->UnitBytes() == unitBytes ? shared : nullptr;
}

std::shared_ptr<TSharedUnits> TPhysicalFile::SharedUnitsHeld(int32_t unitBytes, int32_t capacity) {
    if (SharedUnits(unitBytes, capacity) == nullptr) return nullptr;
    CriticalSectionGuard guard(FileSection);
    return Shared;
}

void TPhysicalFile::ForgetShared() {
    if (TSharedUnits* shared = SharedView.load(std::memory_order_acquire)) shared->ForgetAll();
}

int64_t TPhysicalFile::SizeOnDisk() {
    const bool alone = IsHeldAlone();
    if (alone && KnownSize >= 0 && KnownEpoch == SizesForgotten.load(std::memory_order_acquire)) return KnownSize;
    const uint64_t epoch = SizesForgotten.load(std::memory_order_acquire);
    const int64_t size = FileSizeOf(OsHandle);
    if (size >= 0 && alone) {
        KnownSize = size;
        KnownEpoch = epoch;
    }
    return size;
}

void TPhysicalFile::HoldAlone(bool alone) {
    HeldAlone = alone;
    AloneProcess = CurrentProcessId();
}

bool TPhysicalFile::IsHeldAlone() const { return HeldAlone && !KnownOnHold && AloneProcess == CurrentProcessId(); }

void TPhysicalFile::ForgetKnown() {
    HeldAlone = false;
    KnownOnHold = false;
    KnownSize = -1;
    ForgetWritesFrom(0);
}

void TPhysicalFile::ForgetWritesFrom(int64_t offset) {
    for (TKnownWrite& slot : KnownWrites)
        if (slot.Length > 0 && slot.Offset + slot.Length > offset) slot.Length = 0;
}

void TPhysicalFile::NoteWrite(int64_t offset, const void* bytes, int32_t count, bool known) {
    const int64_t end = offset + count;
    const bool keep = known && count > 0 && IsHeldAlone();
    const uint64_t epoch = SizesForgotten.load(std::memory_order_acquire);
    TKnownWrite* into = nullptr;
    bool patched = false;
    for (TKnownWrite& slot : KnownWrites) {
        if (slot.Length > 0 && slot.Offset < end && offset < slot.Offset + slot.Length) {
            // A write inside a run remembered whole (a record of the records
            // appended together, a page or header written again) takes its
            // bytes there: the next commit finds the run's bytes as they are
            // now. Slots never overlap, so no other slot holds these bytes.
            if (keep && slot.Epoch == epoch && slot.Offset <= offset && end <= slot.Offset + slot.Length) {
                std::memcpy(slot.Bytes.get() + (offset - slot.Offset), bytes, size_t(count));
                slot.Used = ++KnownClock;
                patched = true;
                continue;
            }
            // What overlaps the write otherwise is older than it.
            slot.Length = 0;
        }
        if (into == nullptr || (into->Length > 0 && (slot.Length == 0 || slot.Used < into->Used))) into = &slot;
    }
    if (patched || !keep || count > KnownWriteBytes) return;
    if (into->Room < count) {
        into->Bytes = std::make_unique_for_overwrite<uint8_t[]>(size_t(count));
        into->Room = count;
    }
    std::memcpy(into->Bytes.get(), bytes, size_t(count));
    into->Offset = offset;
    into->Length = count;
    into->Epoch = epoch;
    into->Used = ++KnownClock;
}

bool TPhysicalFile::ReadKnownBytes(int64_t offset, void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    if (!IsHeldAlone() || count <= 0) return false;
    const uint64_t epoch = SizesForgotten.load(std::memory_order_acquire);
    for (const TKnownWrite& slot : KnownWrites) {
        if (slot.Length == 0 || slot.Epoch != epoch || offset < slot.Offset ||
            offset + count > slot.Offset + slot.Length) {
            continue;
        }
        std::memcpy(buffer, slot.Bytes.get() + (offset - slot.Offset), size_t(count));
#ifndef NDEBUG
        // The bytes kept must be the file's: a commit's journal saves them as
        // what a play-back puts back.
        std::unique_ptr<uint8_t[]> disk = std::make_unique<uint8_t[]>(size_t(count));
        const int handle = OsHandle.load(std::memory_order_acquire);
        assert(ReadFileAt(handle, disk.get(), count, offset) == count &&
               std::memcmp(disk.get(), buffer, size_t(count)) == 0);
#endif
        return true;
    }
    return false;
}

bool TPhysicalFile::ReleaseShareMode() {
    CriticalSectionGuard guard(FileSection);
    // Others may open and change the file from now on: what is known waits
    // for the owner's word that they did not.
    if (IsHeldAlone()) {
        HeldAlone = false;
        KnownOnHold = true;
    } else {
        ForgetKnown();
    }
    ForgetShared();
    return OsHandle == INVALID_FILE_HANDLE || UnlockHeldFile(OsHandle);
}

int32_t TPhysicalFile::TakeShareMode(bool exclusive) {
    CriticalSectionGuard guard(FileSection);
    if (OsHandle == INVALID_FILE_HANDLE) return -VARNOK_OSENOENT;
    if (!KnownOnHold) ForgetKnown();
    if (!RelockHeldFile(OsHandle, exclusive)) return OsFailure();
    HoldAlone(exclusive && !ReadOnly);
    return 0;
}

void TPhysicalFile::ConfirmKnown() {
    CriticalSectionGuard guard(FileSection);
    KnownOnHold = false;
}

bool TPhysicalFile::NamesSameFile(uint64_t watchEpoch) {
    CriticalSectionGuard guard(FileSection);
    if (OsHandle == INVALID_FILE_HANDLE) return false;
    // Nothing that could make the name reach another file, or change its
    // attribute, happened since the last look found it right.
    if (watchEpoch != 0 && watchEpoch == NameConfirmedEpoch) return true;
    NameConfirmedEpoch = 0;
    // An open file keeps its identity: one look at the name then tells
    // whether the name still links it (and so that it was not deleted).
    if (!OpenIdentityKnown) {
        if (!OpenFileIdentity(OsHandle, OpenIdentity)) return false;
        OpenIdentityKnown = true;
    }
    // The watches go first: what changes after the look is then seen. They
    // serve from the next epoch on when there is none yet.
    const bool watched = WatchName(FileName, OsHandle, NameWatch) && watchEpoch != 0;
    int readOnlyState = 0;
    // A file that gained or lost its read-only attribute is opened anew too:
    // the attribute decides the mode of the open and whether it takes locks.
    const bool same =
        SizeIfNamesFile(FileName, OpenIdentity, &readOnlyState) >= 0 && (readOnlyState == 1) == ReadOnlyAttribute;
    if (same && watched) NameConfirmedEpoch = watchEpoch;
    return same;
}

void TPhysicalFile::CloseOnDisk() {
    if (OsHandle != INVALID_FILE_HANDLE) {
        // Closing the descriptor releases every OS lock it held.
        CloseFileHandle(OsHandle);
        OsHandle = INVALID_FILE_HANDLE;
    }
    OpenIdentityKnown = false;
    ReleaseNameWatch(NameWatch);
    NameConfirmedEpoch = 0;
    FilePointer = 0;
    ForgetKnown();
    ForgetShared();
    CriticalSectionGuard ranges(RangeSection);
    ClearLockRanges();
}

int64_t TPhysicalFile::GetSize() {
    CriticalSectionGuard guard(FileSection);
    // Asking the size leaves the shared pointer at the end.
    return MoveFilePointer(SeekFromEnd, 0);
}

int32_t TPhysicalFile::CreateHandle() {
    CriticalSectionGuard guard(FileSection);
    if (!Handles.empty()) return -VARNOK_OSEACCES;
    CloseOnDisk();
    TFileHandle handle = CreateNewFile(FileName, Temporary, Hidden);
    if (handle == INVALID_FILE_HANDLE) return OsFailure();
    // A table that was created must still be there after a crash.
    if (!Temporary && !FlushFileFolder(FileName)) {
        int32_t code = OsFailure();
        CloseFileHandle(handle);
        return code;
    }
    OsHandle = handle;
    ReadOnly = false;
    ReadOnlyAttribute = false;
    int32_t result = TBaseFile::CreateHandle();
    if (result < 0) CloseOnDisk();
    return result;
}

int32_t TPhysicalFile::OpenHandle() {
    CriticalSectionGuard guard(FileSection);
    if (Handles.empty()) {
        CloseOnDisk();
        ReadOnlyAttribute = false;
        int state = FileReadOnlyState(FileName);
        if (state < 0) return OsFailure();
        if (state == 1) {
            ReadOnly = true;
            ReadOnlyAttribute = true;
        }
        TFileHandle handle = OpenExistingFile(FileName, ReadOnly, Exclusive, Temporary, Hidden);
        if (handle == INVALID_FILE_HANDLE && !ReadOnly && CannotWrite(LastOsError())) {
            handle = OpenExistingFile(FileName, true, Exclusive, Temporary, Hidden);
            if (handle != INVALID_FILE_HANDLE) ReadOnly = true;
        }
        if (handle == INVALID_FILE_HANDLE) return OsFailure();
        OsHandle = handle;
        // Read-only media takes no lock at all.
        HoldAlone(Exclusive && !ReadOnly);
    }
    int32_t result = TBaseFile::OpenHandle();
    if (result < 0 && Handles.empty()) CloseOnDisk();
    return result;
}

void TPhysicalFile::CloseHandle(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    TBaseFile::CloseHandle(handle);
    if (Handles.empty()) CloseOnDisk();
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
    CriticalSectionGuard guard(FileSection);
    ForgetShared();
    if (!RenameDiskFile(FileName, newName)) return OsFailure();
    std::string oldName = FileName;
    TBaseFile::Rename(newName);
    if (!Temporary) {
        if (!FlushFileFolder(newName)) return OsFailure();
        if (FolderPart(oldName) != FolderPart(newName) && !FlushFileFolder(oldName)) return OsFailure();
    }
    return 0;
}

int32_t TPhysicalFile::Delete() {
    CriticalSectionGuard guard(FileSection);
    KnownSize = -1;
    ForgetWritesFrom(0);
    ForgetShared();
    if (!DeleteDiskFile(FileName)) return OsFailure();
    return 0;
}

int32_t TPhysicalFile::Read(int32_t handle, void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    if (FindHandle(handle) < 0 || count < 0) return 0;
    int32_t done = ReadFileAt(OsHandle, buffer, count, FilePointer);
    if (done > 0) FilePointer += done;
    return done;
}

int32_t TPhysicalFile::ReadAt(int32_t, void* buffer, int32_t count, int64_t offset) {
    // No section: the caller's open handle keeps the descriptor, and a
    // positioned read moves no pointer another handle relies on.
    const int handle = OsHandle.load(std::memory_order_acquire);
    if (handle == INVALID_FILE_HANDLE || count < 0) return 0;
    return ReadFileAt(handle, buffer, count, offset);
}

int32_t TPhysicalFile::Write(int32_t handle, const void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    if (FindHandle(handle) < 0 || count < 0) return 0;
    // Readers' stamps move with this write; the images go now all the same.
    ForgetShared();
    if (count == 0) {
        const bool ended = TruncateFileAt(OsHandle, FilePointer);
        KnownSize = ended && KnownSize >= 0 ? FilePointer : -1;
        // Bytes cut off read as zeros once the file grows again; a cut that
        // failed may have happened all the same.
        ForgetWritesFrom(FilePointer);
        return ended ? 0 : -1;
    }
    const int64_t at = FilePointer;
    int32_t done = WriteFileAt(OsHandle, buffer, count, at);
    if (done > 0) FilePointer += done;
    // A write that failed part way may have grown the file by any part of it.
    KnownSize = done == count && KnownSize >= 0 ? std::max(KnownSize, FilePointer) : -1;
    NoteWrite(at, buffer, count, done == count);
    return done;
}

bool TPhysicalFile::Flush(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    if (FindHandle(handle) < 0) return false;
    return FlushFile(OsHandle);
}

int64_t TPhysicalFile::Seek(int32_t handle, int32_t origin, int64_t offset) {
    CriticalSectionGuard guard(FileSection);
    if (FindHandle(handle) < 0) return 0;
    return MoveFilePointer(origin, offset);
}

int64_t TPhysicalFile::EndOf(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    if (FindHandle(handle) < 0) return 0;
    return SizeOnDisk();
}

int64_t TPhysicalFile::MoveFilePointer(int32_t origin, int64_t offset) {
    int64_t base;
    switch (origin) {
        case SeekFromStart: base = 0; break;
        case SeekFromCurrent: base = FilePointer; break;
        case SeekFromEnd:
            base = SizeOnDisk();
            if (base < 0) return -1;
            break;
        default:
            SetLastOsError(EINVAL);
            return -1;
    }
    // A position before the start (or beyond 64 bits) is refused as the OS
    // refuses it; the pointer stays where it was.
    int64_t position;
    if (__builtin_add_overflow(base, offset, &position) || position < 0) {
        SetLastOsError(EINVAL);
        return -1;
    }
    FilePointer = position;
    return position;
}

// Neither section is held across the OS call: the lock file's bytes are taken
// and given back on every request of every session, and a section held across
// the call would line them all up behind one another. The descriptor stays
// while the caller's handle is open; `ReadOnly` is settled before the first
// handle is handed out.
bool TPhysicalFile::LockRange(int64_t length, int64_t offset) {
    return TakeRange(length, offset, nullptr) == TRangeWait::Locked;
}

TRangeWait TPhysicalFile::LockRangeWaiting(int64_t length, int64_t offset,
                                           std::chrono::steady_clock::time_point deadline) {
    return TakeRange(length, offset, &deadline);
}

TRangeWait TPhysicalFile::TakeRange(int64_t length, int64_t offset,
                                    const std::chrono::steady_clock::time_point* deadline) {
    const int handle = OsHandle.load(std::memory_order_acquire);
    if (handle == INVALID_FILE_HANDLE || length < 1 || offset < 0) return TRangeWait::CannotWait;
    if (ReadOnly) return TRangeWait::Locked;  // read-only media: nobody writes, nothing to guard
    TLockRangeTable::iterator entry;
    // Another thread of this process holds an overlapping range: the OS would
    // not keep this handle from it, so it is waited for by trying again.
    if (!AddLockRange(length, offset, true, &entry)) return TRangeWait::CannotWait;
    // The entry stays where it is while pending: no other thread removes it.
    const TRangeWait result = deadline != nullptr ? LockFileRangeWaiting(handle, offset, length, *deadline)
                              : LockFileRange(handle, offset, length) ? TRangeWait::Locked
                                                                      : TRangeWait::CannotWait;
    if (result == TRangeWait::Locked) {
        // Granted: an unlock may take it from now on.
        std::atomic_ref<bool>(entry->second.Pending).store(false, std::memory_order_release);
        return result;
    }
    CriticalSectionGuard ranges(RangeSection);
    EraseRangeEntry(entry);
    return result;
}

bool TPhysicalFile::UnlockRange(int64_t, int64_t offset) {
    const int handle = OsHandle.load(std::memory_order_acquire);
    if (handle == INVALID_FILE_HANDLE) return false;
    if (ReadOnly) return true;
    TLockRangeTable::iterator entry;
    {
        CriticalSectionGuard ranges(RangeSection);
        entry = FindRangeEntry(offset);
        if (entry == LockRanges.end()) return false;
        std::atomic_ref<bool> pending(entry->second.Pending);
        if (pending.load(std::memory_order_acquire)) return false;
        // Kept in the table until the OS has let go, so that no overlapping
        // lock of this process reaches the OS before that.
        pending.store(true, std::memory_order_relaxed);
    }
    // Release exactly the range that was locked, so the OS never splits a lock.
    if (!UnlockFileRange(handle, offset, entry->second.Length)) {
        std::atomic_ref<bool>(entry->second.Pending).store(false, std::memory_order_release);
        return false;
    }
    CriticalSectionGuard ranges(RangeSection);
    EraseRangeEntry(entry);
    return true;
}

// ---------------------------------------------------------------------------
// TScratchFile

TScratchFile::TScratchFile(TDataEngine* engine) : TPhysicalFile(engine) {}

bool TScratchFile::OnDisk() const {
    CriticalSectionGuard guard(FileSection);
    return Spilled;
}

bool TScratchFile::KeepsContentsWithoutHandles() const { return !OnDisk(); }

int64_t TScratchFile::GetSize() {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::GetSize();
    FilePointer = Size;
    return Size;
}

int32_t TScratchFile::CreateHandle() {
    CriticalSectionGuard guard(FileSection);
    if (!Handles.empty()) return -VARNOK_OSEACCES;
    if (Spilled) {
        // Made anew: the disk file goes and the bytes start in memory again.
        CloseOnDisk();
        DeleteDiskFile(FileName);
        Spilled = false;
    }
    // The room stays for the file's new bytes.
    Size = 0;
    FilePointer = 0;
    ReadOnly = false;
    ReadOnlyAttribute = false;
    return TBaseFile::OpenHandle();
}

int32_t TScratchFile::OpenHandle() {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::OpenHandle();
    ReadOnly = false;
    return TBaseFile::OpenHandle();
}

void TScratchFile::CloseHandle(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) {
        TPhysicalFile::CloseHandle(handle);
    } else {
        TBaseFile::CloseHandle(handle);
    }
}

int32_t TScratchFile::Rename(const std::string& newName) {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::Rename(newName);
    return TBaseFile::Rename(newName);
}

int32_t TScratchFile::Delete() {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::Delete();
    // Nothing of it ever reached the disk.
    Bytes.reset();
    Room = 0;
    Size = 0;
    return 0;
}

int32_t TScratchFile::Read(int32_t handle, void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::Read(handle, buffer, count);
    const int32_t done = ReadAt(handle, buffer, count, FilePointer);
    if (done > 0) FilePointer += done;
    return done;
}

int32_t TScratchFile::ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::ReadAt(handle, buffer, count, offset);
    if (FindHandle(handle) < 0 || count <= 0 || offset < 0 || offset >= Size) return 0;
    const int32_t done = int32_t(std::min<int64_t>(count, Size - offset));
    std::memcpy(buffer, Bytes.get() + offset, size_t(done));
    return done;
}

int32_t TScratchFile::Write(int32_t handle, const void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    if (!Spilled && FilePointer + std::max(count, 0) > MemoryBound && FindHandle(handle) >= 0) {
        if (const int32_t failed = Spill(); failed < 0) return -1;
    }
    if (Spilled) return TPhysicalFile::Write(handle, buffer, count);
    if (FindHandle(handle) < 0 || count < 0) return 0;
    if (count == 0) {
        // Ends the file here (or grows it to here, as a gap of zeros).
        if (FilePointer > Size) {
            Reserve(size_t(FilePointer));
            std::memset(Bytes.get() + Size, 0, size_t(FilePointer - Size));
        }
        Size = FilePointer;
        return 0;
    }
    const size_t end = size_t(FilePointer) + size_t(count);
    if (Room < end) Reserve(std::max(end, std::min(2 * Room, size_t(MemoryBound))));
    // A gap between the end and the write reads as zeros, as on disk.
    if (FilePointer > Size) std::memset(Bytes.get() + Size, 0, size_t(FilePointer - Size));
    std::memcpy(Bytes.get() + FilePointer, buffer, size_t(count));
    FilePointer += count;
    Size = std::max<int64_t>(Size, FilePointer);
    return count;
}

bool TScratchFile::Flush(int32_t handle) {
    // Nothing of the file must outlive a crash: nothing is forced to the disk.
    return FindHandle(handle) >= 0;
}

int64_t TScratchFile::Seek(int32_t handle, int32_t origin, int64_t offset) {
    CriticalSectionGuard guard(FileSection);
    if (Spilled) return TPhysicalFile::Seek(handle, origin, offset);
    if (FindHandle(handle) < 0) return 0;
    int64_t base;
    switch (origin) {
        case SeekFromStart: base = 0; break;
        case SeekFromCurrent: base = FilePointer; break;
        case SeekFromEnd: base = Size; break;
        default: SetLastOsError(EINVAL); return -1;
    }
    int64_t position;
    if (__builtin_add_overflow(base, offset, &position) || position < 0) {
        SetLastOsError(EINVAL);
        return -1;
    }
    FilePointer = position;
    return position;
}

int64_t TScratchFile::EndOf(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    return Spilled ? TPhysicalFile::EndOf(handle) : TBaseFile::EndOf(handle);
}

bool TScratchFile::LockRange(int64_t length, int64_t offset) {
    if (OsHandle.load(std::memory_order_acquire) == INVALID_FILE_HANDLE && HandleCount() == 0) return false;
    return TBaseFile::LockRange(length, offset);
}

bool TScratchFile::UnlockRange(int64_t length, int64_t offset) { return TBaseFile::UnlockRange(length, offset); }

int32_t TScratchFile::Spill() {
    // Temporary by nature: made without a folder sync.
    TFileHandle handle = CreateNewFile(FileName, true, Hidden);
    if (handle == INVALID_FILE_HANDLE) return OsFailure();
    if (Size > 0 && WriteFileAt(handle, Bytes.get(), int32_t(Size), 0) != int32_t(Size)) {
        const int32_t code = OsFailure();
        CloseFileHandle(handle);
        DeleteDiskFile(FileName);
        return code;
    }
    OsHandle = handle;
    Spilled = true;
    Bytes.reset();
    Room = 0;
    return 0;
}

void TScratchFile::Reserve(size_t bytes) {
    if (bytes <= Room) return;
    // Not value-initialised: only the `Size` bytes held are copied, and the
    // rest is written before it is read.
    std::unique_ptr<uint8_t[]> grown = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    if (Size > 0) std::memcpy(grown.get(), Bytes.get(), size_t(Size));
    Bytes = std::move(grown);
    Room = bytes;
}

}  // namespace varnok4
