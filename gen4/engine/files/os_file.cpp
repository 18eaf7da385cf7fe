/*
 * Holds the parts that open files have in common, and the files of the in-memory database. The
 * base class does the bookkeeping of handles, positions, size and locked ranges but moves no
 * bytes. The memory file lets the base work out how much a read or write covers and where the
 * position ends, then copies those bytes from or to its fixed-size blocks. Two critical sections
 * split the shared state, one for the handles, size and name, the other for the locked ranges.
 * Methods call each other while holding a section, so both must allow the same thread to enter
 * again.
 */
#include "gen4/engine/files/os_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace varnok4 {

namespace {

constexpr size_t InitialHandleCapacity = 64;
// Ids are never reused; an object that has handed out every positive id takes
// no further handles rather than wrapping to ids already given.
constexpr int32_t TooManyHandles = -11012;

}  // namespace

// ---------------------------------------------------------------------------
// TBaseFile

TBaseFile::TBaseFile(TDataEngine* engine) : Engine(engine) {
    // RangeSection guards the range table with its cached entry and spare node; FileSection guards
    // Handles, Size and FileName.
    RangeSection = CriticalSectionCreate();
    CriticalSectionInit(RangeSection);
    FileSection = CriticalSectionCreate();
    CriticalSectionInit(FileSection);
    Handles.reserve(InitialHandleCapacity);
}

TBaseFile::~TBaseFile() {
    ClearLockRanges();
    Handles.clear();
    CriticalSectionDelete(FileSection);
    CriticalSectionFree(FileSection);
    CriticalSectionDelete(RangeSection);
    CriticalSectionFree(RangeSection);
}

void TBaseFile::Lock() { CriticalSectionEnter(FileSection); }
void TBaseFile::Unlock() { CriticalSectionLeave(FileSection); }
void TBaseFile::EnterRangeList() { CriticalSectionEnter(RangeSection); }
void TBaseFile::LeaveRangeList() { CriticalSectionLeave(RangeSection); }

int32_t TBaseFile::HandleCount() const {
    CriticalSectionGuard guard(FileSection);
    return int32_t(Handles.size());
}

// Returns copies, so the caller can go through them without holding RangeSection while ranges come
// and go.
std::vector<TLockRange> TBaseFile::LockRangesSnapshot() const {
    CriticalSectionGuard guard(RangeSection);
    std::vector<TLockRange> ranges;
    ranges.reserve(LockRanges.size());
    for (const auto& [start, range] : LockRanges) {
        // A granted lock clears its mark outside the section.
        const bool pending = std::atomic_ref<bool>(const_cast<bool&>(range.Pending)).load();
        ranges.push_back(TLockRange{range.Start, range.End, range.Length, pending});
    }
    return ranges;
}

// Counts the handles without an idle holder. Zero here while HandleCount is above zero means that
// every open handle has been put aside.
int32_t TBaseFile::ActiveHandleCount() const {
    CriticalSectionGuard guard(FileSection);
    return int32_t(std::count_if(Handles.begin(), Handles.end(),
                                 [](const THandleRecord& h) { return h.IdleHolder == nullptr; }));
}

bool TBaseFile::SetHandleIdle(int32_t handle, TIdleHandleHolder* holder) {
    CriticalSectionGuard guard(FileSection);
    const int32_t index = FindHandle(handle);
    if (index < 0) return false;
    THandleRecord& record = Handles[size_t(index)];
    // Only a real change of state is accepted: parking a handle that is already idle fails, even
    // for another holder, and so does resuming one that is in use.
    if ((record.IdleHolder == nullptr) == (holder == nullptr)) return false;
    record.IdleHolder = holder;
    return true;
}

std::vector<TIdleHandleHolder*> TBaseFile::IdleHolders() const {
    CriticalSectionGuard guard(FileSection);
    std::vector<TIdleHandleHolder*> holders;
    for (const THandleRecord& h : Handles) {
        // A holder is listed once however many idle handles it has, so three parked handles of one
        // holder give one entry.
        if (h.IdleHolder != nullptr && std::find(holders.begin(), holders.end(), h.IdleHolder) == holders.end())
            holders.push_back(h.IdleHolder);
    }
    return holders;
}

// The base has no share lock to take, so it reports success.
int32_t TBaseFile::TakeShareMode(bool) { return 0; }

// The index is good only while the caller holds FileSection, because closing a handle shifts the
// later records down. Handles are therefore passed around by id and looked up on each call.
int32_t TBaseFile::FindHandle(int32_t id) const {
    CriticalSectionGuard guard(FileSection);
    for (size_t i = 0; i < Handles.size(); ++i) {
        if (Handles[i].Id == id) return int32_t(i);
    }
    return -1;
}

const TLockRange* TBaseFile::FindLockRange(int64_t offset) const {
    CriticalSectionGuard guard(RangeSection);
    const auto it = LockRanges.find(offset);
    return it != LockRanges.end() ? &it->second : nullptr;
}

// Takes no section itself; RemoveLockRange calls it inside RangeSection. The last entry touched is
// tried first, so unlocking the range just locked needs no search. LastRange equal to end() means
// that nothing is cached.
TBaseFile::TLockRangeTable::iterator TBaseFile::FindRangeEntry(int64_t offset) {
    if (LastRange != LockRanges.end() && LastRange->first == offset) return LastRange;
    const auto it = LockRanges.find(offset);
    if (it != LockRanges.end()) LastRange = it;
    return it;
}

void TBaseFile::EraseRangeEntry(TLockRangeTable::iterator entry) {
    // The cached iterator must be dropped before its entry goes, or the next look-up would read a
    // removed node.
    if (entry == LastRange) LastRange = LockRanges.end();
    if (SpareRange.empty()) {
        // One removed node is kept for AddLockRange to refill, which saves freeing and allocating
        // memory when locks and unlocks alternate.
        SpareRange = LockRanges.extract(entry);
    } else {
        LockRanges.erase(entry);
    }
}

void TBaseFile::ClearLockRanges() {
    LockRanges.clear();
    LastRange = LockRanges.end();
}

int64_t TBaseFile::GetSize() {
    CriticalSectionGuard guard(FileSection);
    return Size;
}

int32_t TBaseFile::OpenHandle() {
    CriticalSectionGuard guard(FileSection);
    if (LastHandle == std::numeric_limits<int32_t>::max()) return TooManyHandles;
    ++LastHandle;
    Handles.push_back(THandleRecord{LastHandle, 0});
    return LastHandle;
}

int32_t TBaseFile::CreateHandle() {
    CriticalSectionGuard guard(FileSection);
    // The qualified call runs the base version even when a derived class overrides OpenHandle. The
    // size is reset only once a handle was given out.
    int32_t result = TBaseFile::OpenHandle();
    if (result > 0) Size = 0;
    return result;
}

void TBaseFile::CloseHandle(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    int32_t index = FindHandle(handle);
    if (index >= 0) Handles.erase(Handles.begin() + index);
}

int32_t TBaseFile::Rename(const std::string& newName) {
    CriticalSectionGuard guard(FileSection);
    FileName = newName;
    return 0;
}

int32_t TBaseFile::Delete() { return 0; }

// Moves the position and returns how many bytes the read covers, leaving the buffer alone. With
// Size 100 and the position at 90, a count of 20 gives 10 and leaves the position at 100.
int32_t TBaseFile::Read(int32_t handle, void*, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    int32_t index = FindHandle(handle);
    if (index < 0 || count <= 0) return 0;
    THandleRecord& h = Handles[size_t(index)];
    if (h.Position < 0 || h.Position > Size) return 0;
    int64_t result = count;
    if (h.Position + count > Size) result = Size - h.Position;
    h.Position += result;
    return int32_t(result);
}

// Leaves the handle's position as it is. With Size 100, a count of 10 at offset 95 gives 5.
int32_t TBaseFile::ReadAt(int32_t handle, void*, int32_t count, int64_t offset) {
    CriticalSectionGuard guard(FileSection);
    if (FindHandle(handle) < 0 || count <= 0 || offset < 0 || offset >= Size) return 0;
    return int32_t(std::min<int64_t>(count, Size - offset));
}

int32_t TBaseFile::Write(int32_t handle, const void*, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    int32_t index = FindHandle(handle);
    if (index < 0 || count < 0) return 0;
    THandleRecord& h = Handles[size_t(index)];
    // A write of zero bytes sets the file's size to the handle's position, which can cut the file
    // or extend it.
    if (count == 0) {
        Size = h.Position;
        return 0;
    }
    if (h.Position + count > Size) Size = h.Position + count;
    h.Position += count;
    return count;
}

bool TBaseFile::Flush(int32_t) { return true; }

// A position past the end is allowed: Read then returns 0, and Write extends the file from there.
int64_t TBaseFile::Seek(int32_t handle, int32_t origin, int64_t offset) {
    CriticalSectionGuard guard(FileSection);
    int32_t index = FindHandle(handle);
    if (index < 0) return 0;
    THandleRecord& h = Handles[size_t(index)];
    int64_t base;
    switch (origin) {
        case SeekFromStart: base = 0; break;
        case SeekFromCurrent: base = h.Position; break;
        case SeekFromEnd: base = Size; break;
        default: return h.Position;
    }
    // A position before the start (or beyond what 64 bits hold) is refused, as
    // the OS refuses it for a disk file; the handle keeps its position.
    int64_t position;
    if (__builtin_add_overflow(base, offset, &position) || position < 0) return -1;
    h.Position = position;
    return position;
}

int64_t TBaseFile::EndOf(int32_t handle) {
    CriticalSectionGuard guard(FileSection);
    return FindHandle(handle) < 0 ? 0 : Size;
}

bool TBaseFile::AddLockRange(int64_t length, int64_t offset, bool pending, TLockRangeTable::iterator* entry) {
    // A range must hold at least one byte and end inside the 64-bit space; an
    // empty length would mean "to the end of the file" to the OS.
    if (length < 1 || offset < 0 || offset > std::numeric_limits<int64_t>::max() - (length - 1)) {
        return false;
    }
    CriticalSectionGuard guard(RangeSection);
    const int64_t end = offset + (length - 1);
    // The first range starting at or after `offset`, and the one before it.
    const auto next = LockRanges.lower_bound(offset);
    // Stored ranges never overlap, so only the two neighbours need checking. For offset 10 and
    // length 5 the end is 14: a range starting at 15 or ending at 9 may stay, one starting at 14
    // or ending at 10 refuses the lock.
    if (next != LockRanges.end() && next->second.Start <= end) return false;
    if (next != LockRanges.begin() && std::prev(next)->second.End >= offset) return false;
    const TLockRange range{offset, end, length, pending};
    if (SpareRange.empty()) {
        LastRange = LockRanges.emplace_hint(next, offset, range);
    } else {
        // The key can be changed because the node is outside the table. The insert cannot meet an
        // equal key, since a range starting at this offset was refused above, so it always empties
        // SpareRange.
        SpareRange.key() = offset;
        SpareRange.mapped() = range;
        LastRange = LockRanges.insert(next, std::move(SpareRange));
    }
    if (entry != nullptr) *entry = LastRange;
    return true;
}

bool TBaseFile::RemoveLockRange(int64_t offset, int64_t& length) {
    CriticalSectionGuard guard(RangeSection);
    const auto it = FindRangeEntry(offset);
    if (it == LockRanges.end()) return false;
    length = it->second.Length;
    EraseRangeEntry(it);
    return true;
}

bool TBaseFile::LockRange(int64_t length, int64_t offset) { return AddLockRange(length, offset); }

// The length passed in is ignored: a range is released whole, by its exact start. An offset inside
// a range finds nothing and returns false.
bool TBaseFile::UnlockRange(int64_t, int64_t offset) {
    int64_t held;
    return RemoveLockRange(offset, held);
}

// ---------------------------------------------------------------------------
// TMemoryFile

TMemoryFile::TMemoryFile(TDataEngine* engine) : TBaseFile(engine) {}

// Runs before the base destructor, so FileSection still exists when SetSize enters it.
TMemoryFile::~TMemoryFile() { SetSize(0); }

int64_t TMemoryFile::AllocatedSize() const {
    CriticalSectionGuard guard(FileSection);
    return Allocated;
}

// Makes the blocks cover at least n bytes. It never gives back single blocks: a smaller n above
// zero changes nothing, and zero or less frees them all.
void TMemoryFile::SetSize(int64_t n) {
    CriticalSectionGuard guard(FileSection);
    if (n <= 0) {
        Blocks.clear();
        Allocated = 0;
        return;
    }
    // Rounds up to whole blocks: n of 1 or BlockSize needs one block, BlockSize + 1 needs two.
    int64_t covered = (n + BlockSize - 1) / BlockSize * BlockSize;
    while (Allocated < covered) {
        Blocks.push_back(std::make_unique<uint8_t[]>(BlockSize));  // value-initialised: zeros
        Allocated += BlockSize;
    }
}

int32_t TMemoryFile::CreateHandle() {
    CriticalSectionGuard guard(FileSection);
    // Old contents are dropped with their blocks, so later growth starts from zeroed ones.
    SetSize(0);
    return TBaseFile::CreateHandle();
}

// Does no bounds check; callers pass only a span inside Size, which the blocks cover. A span may
// cross blocks: 5 bytes from offset BlockSize - 2 are copied as 2, then 3.
void TMemoryFile::CopyFromBlocks(int64_t offset, uint8_t* buffer, int32_t count) const {
    while (count > 0) {
        size_t block = size_t(offset / BlockSize);
        int32_t inBlock = int32_t(offset % BlockSize);
        int32_t part = std::min(count, BlockSize - inBlock);
        std::memcpy(buffer, Blocks[block].get() + inBlock, size_t(part));
        buffer += part;
        offset += part;
        count -= part;
    }
}

void TMemoryFile::CopyToBlocks(int64_t offset, const uint8_t* buffer, int32_t count) {
    while (count > 0) {
        size_t block = size_t(offset / BlockSize);
        int32_t inBlock = int32_t(offset % BlockSize);
        int32_t part = std::min(count, BlockSize - inBlock);
        std::memcpy(Blocks[block].get() + inBlock, buffer, size_t(part));
        buffer += part;
        offset += part;
        count -= part;
    }
}

int32_t TMemoryFile::Read(int32_t handle, void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    int32_t read = TBaseFile::Read(handle, buffer, count);
    if (read <= 0) return read;
    // The base has already moved the position past the bytes read, so they start at position -
    // read.
    int64_t position = TBaseFile::Seek(handle, SeekFromCurrent, 0);
    CopyFromBlocks(position - read, static_cast<uint8_t*>(buffer), read);
    return read;
}

int32_t TMemoryFile::ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) {
    CriticalSectionGuard guard(FileSection);
    int32_t read = TBaseFile::ReadAt(handle, buffer, count, offset);
    if (read > 0) CopyFromBlocks(offset, static_cast<uint8_t*>(buffer), read);
    return read;
}

int32_t TMemoryFile::Write(int32_t handle, const void* buffer, int32_t count) {
    CriticalSectionGuard guard(FileSection);
    int32_t index = FindHandle(handle);
    if (index < 0 || count < 0) return 0;
    // Positions are 32-bit: nothing is written that would end beyond them.
    if (Handles[size_t(index)].Position > MaxSize - count) return 0;
    // Must be taken before the base Write, which changes Size.
    int64_t oldSize = Size;
    int32_t written = TBaseFile::Write(handle, buffer, count);
    int64_t position = TBaseFile::Seek(handle, SeekFromCurrent, 0);
    if (count == 0) {
        // The blocks stay, but the bytes cut off are cleared, so that growing the
        // file again later shows zeros in any gap, as a disk file does.
        if (position < oldSize) {
            int64_t end = std::min(oldSize, Allocated);
            for (int64_t at = position; at < end;) {
                size_t block = size_t(at / BlockSize);
                int32_t inBlock = int32_t(at % BlockSize);
                int64_t part = std::min<int64_t>(end - at, BlockSize - inBlock);
                std::memset(Blocks[block].get() + inBlock, 0, size_t(part));
                at += part;
            }
        }
        // Cutting at position 0 frees all blocks. A position past the old end adds zeroed blocks
        // as needed.
        SetSize(position);
        return 0;
    }
    // Blocks must exist before the copy, which allocates none. Any gap between the old end and the
    // start of this write reads as zeros.
    if (oldSize < position) SetSize(position);
    CopyToBlocks(position - written, static_cast<const uint8_t*>(buffer), written);
    return written;
}

}  // namespace varnok4
