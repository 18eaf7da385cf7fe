#include "gen4/engine/files/buffered_file.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/files/commit_journal.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/files/shared_units.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace varnok4 {

namespace {

// Restores the read window to "none" when a read ends, also when it raises.
class TReadWindow {
public:
    TReadWindow(int32_t& length, int64_t& position, int32_t& units, bool& keeping)
        : Length(length), Position(position), Units(units), Keeping(keeping) {}
    ~TReadWindow() {
        Length = 0;
        Position = 0;
        Units = 0;
        Keeping = false;
    }
    TReadWindow(const TReadWindow&) = delete;
    TReadWindow& operator=(const TReadWindow&) = delete;

private:
    int32_t& Length;
    int64_t& Position;
    int32_t& Units;
    bool& Keeping;
};

}  // namespace

// ---------------------------------------------------------------------------
// The slab pool

namespace {

constexpr size_t MemoryLine = 64;

#if defined(__SANITIZE_ADDRESS__)
void Poison(const uint8_t* at, size_t bytes) { ASAN_POISON_MEMORY_REGION(at, bytes); }
void Unpoison(const uint8_t* at, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(at, bytes); }
#else
void Poison(const uint8_t*, size_t) {}
void Unpoison(const uint8_t*, size_t) {}
#endif

}  // namespace

void TFreeBytes::operator()(uint8_t* bytes) const { std::free(bytes); }

TAllocatedBytes AllocateBytes(size_t bytes) {
    constexpr size_t HugePage = 2 << 20;
    void* memory = nullptr;
    if (bytes >= HugePage / 2) {
        const size_t rounded = (bytes + HugePage - 1) / HugePage * HugePage;
        memory = std::aligned_alloc(HugePage, rounded);
#if defined(MADV_HUGEPAGE)
        // Only a hint: without huge pages the block works the same.
        if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);
#endif
    } else {
        memory = std::aligned_alloc(MemoryLine, (std::max<size_t>(bytes, 1) + MemoryLine - 1) / MemoryLine * MemoryLine);
    }
    if (memory == nullptr) throw std::bad_alloc();
    return TAllocatedBytes(static_cast<uint8_t*>(memory));
}

void TBufferSlabs::Reset(int32_t room, int32_t perSlab) {
    assert(Used == 0);
    for (const TSlab& slab : Slabs) Unpoison(slab.Bytes.get(), slab.Size);
    Slabs.clear();
    Carved = 0;
    Free = Fresh = End = nullptr;
    SlotRoom = room;
    PerSlab = std::max(perSlab, 1);
}

void TBufferSlabs::Recycle(size_t keepBytes) {
    assert(Used == 0);
    // The first slabs, the last of them the one that reaches `keepBytes`.
    size_t keep = 0, kept = 0;
    while (keep < Slabs.size() && kept < keepBytes) kept += Slabs[keep++].Size;
    for (size_t n = keep; n < Slabs.size(); ++n) Unpoison(Slabs[n].Bytes.get(), Slabs[n].Size);
    Slabs.resize(keep);
    for (const TSlab& slab : Slabs) Poison(slab.Bytes.get(), slab.Size);
    Carved = 0;
    Free = Fresh = End = nullptr;
}

size_t TBufferSlabs::HeldBytes() const {
    size_t bytes = 0;
    for (const TSlab& slab : Slabs) bytes += slab.Size;
    return bytes;
}

int32_t TBufferSlabs::NextSlabSlots() const {
    if (Slabs.empty()) return std::clamp(FirstSlabBytes / std::max(SlotRoom, 1), 1, PerSlab);
    const int64_t last = int64_t(Slabs.back().Size / size_t(std::max(SlotRoom, 1)));
    return int32_t(std::min<int64_t>(2 * last, PerSlab));
}

uint8_t* TBufferSlabs::Take() {
    uint8_t* slot = Free;
    if (slot != nullptr) {
        Unpoison(slot, size_t(SlotRoom));
        std::memcpy(&Free, slot, sizeof Free);
    } else {
        if (Fresh == End) {
            // Room first, so that the slab allocated next is never lost. It
            // doubles: a cache that grows inside a transaction adds slab after
            // slab, and moving the list at each would cost their square.
            if (Carved == Slabs.size()) {
                if (Slabs.size() == Slabs.capacity()) Slabs.reserve(std::max<size_t>(2 * Slabs.size(), 4));
                const size_t bytes = size_t(SlotRoom) * size_t(NextSlabSlots());
                Slabs.push_back({AllocateBytes(bytes), bytes});
                Poison(Slabs.back().Bytes.get(), bytes);
            }
            // A slab kept by `Recycle` is already poisoned.
            const TSlab& slab = Slabs[Carved++];
            Fresh = slab.Bytes.get();
            End = Fresh + slab.Size;
        }
        slot = Fresh;
        Fresh += SlotRoom;
        Unpoison(slot, size_t(SlotRoom));
    }
    ++Used;
    return slot;
}

void TBufferSlabs::Give(uint8_t* slot) {
    std::memcpy(slot, &Free, sizeof Free);
    Poison(slot, size_t(SlotRoom));
    Free = slot;
    --Used;
}

void TBufferSlabs::Forget(uint8_t* slot) {
    Poison(slot, size_t(SlotRoom));
    --Used;
}

// ---------------------------------------------------------------------------
// The buffered file

TBufferedFile::TBufferedFile(TBufferedFileOwner& table) : Table(&table) {}

namespace {

// Bytes per slab: a cache's whole size up to a huge page; a small cache takes
// one slab of its size, a large one few allocations, each touched a huge page
// at a time.
constexpr int32_t SlabBytes = TBufferSlabs::MaxSlabBytes;

}  // namespace

uint8_t* TBufferedFile::SlotForNewBuffer(int32_t size, int32_t& room) {
    if (!MakingBuffer) return nullptr;
    MakingBuffer = false;
    // Slots keep 8-byte alignment and hold the free list's link.
    const int32_t wanted = std::max(8, (size + 7) & ~7);
    if (Slabs.Room() != wanted) {
        // The unit size changed: new slots once the old ones are all back.
        if (Slabs.InUse() != 0) return nullptr;
        Slabs.Reset(wanted, std::clamp(SlabBytes / wanted, 1, std::max(Capacity, 1)));
    }
    room = wanted;
    return Slabs.Take();
}

thread_local TBufferedFile* TBufferedFile::Making = nullptr;

void* TBufferedFile::ObjectSlotFor(size_t size) {
    if (PooledObject != nullptr || size > size_t(SlabBytes)) return nullptr;
    // Whole memory lines, so that no two buffer objects share one.
    const int32_t wanted = int32_t((size + MemoryLine - 1) / MemoryLine * MemoryLine);
    if (Objects.Room() != wanted) {
        if (Objects.InUse() != 0) return nullptr;
        Objects.Reset(wanted, std::clamp(SlabBytes / wanted, 1, std::max(Capacity, 1)));
    }
    PooledObject = Objects.Take();
    return PooledObject;
}

TBufferedFile::~TBufferedFile() {
    if (IsOpen) TBufferedFile::Close();
    ReleaseBuffers(0, 0);
}

std::string TBufferedFile::GetTableNameOf() { return Table->GetTableName(); }

std::string TBufferedFile::GetDatabaseName() { return Table->GetDatabaseName(); }

std::string TBufferedFile::GetErrorDatabaseName() { return GetDatabaseName(); }

void TBufferedFile::RaiseTableError(uint16_t code) { RaiseFileError(code, GetTableNameOf()); }

void TBufferedFile::Open() {
    if (!IsOpen) TEngineFile::Open();
}

void TBufferedFile::Write(const void* buffer, int32_t count) {
    if (SpansHeld > 0) {
        // Forgotten before the write: a write that fails part way leaves no
        // block holding what the file no longer does.
        const int64_t at = Seek(SeekFromCurrent, 0) - GetDataOffset();
        const int64_t recordSize = GetRecordSize();
        const int64_t end = count > 0 ? at + count : std::numeric_limits<int64_t>::max();
        if (end > 0 && recordSize > 0) {
            const int64_t spanBytes = int64_t(SpanUnits) * recordSize;
            const int64_t from = std::max<int64_t>(at, 0) / spanBytes;
            const int64_t to = std::min<int64_t>((end - 1) / spanBytes, int64_t(SpanBlocks.size()) - 1);
            // The last block forgotten drops the list as well.
            for (int64_t span = from; span <= to && SpansHeld > 0; ++span) ForgetSpan(size_t(span));
        }
    }
    TEngineFile::Write(buffer, count);
}

void TBufferedFile::Close() {
    // A closed file keeps no memory.
    ReleaseBuffers(0, 0);
    ForgetOldImages();
    OldImages.shrink_to_fit();
    OldImageBytes.shrink_to_fit();
    TEngineFile::Close();
}

void TBufferedFile::CreateFile() { TEngineFile::CreateFile(); }

int32_t TBufferedFile::MaxBufferCountFor(int32_t bufferSize, int32_t objectSize, int32_t byteBudget,
                                         int32_t countLimit) {
    int64_t count = countLimit;
    if (bufferSize != 0) count = int64_t(byteBudget) / (int64_t(bufferSize) + objectSize);
    count = std::min<int64_t>(count, countLimit);
    return int32_t(std::max<int64_t>(count, 1));
}

void TBufferedFile::ResetCache() {
    Capacity = GetMaxBufferCount();
    ReadAheadLimit = GetReadAheadLimit();
    Buffers.SetDirectRoom(Capacity);
}

int64_t TBufferedFile::UnitOffset(int32_t number) {
    return GetDataOffset() + int64_t(number - 1) * GetRecordSize();
}

int64_t TBufferedFile::GetFileSize() { return GetDataOffset() + int64_t(GetBufferCount()) * GetRecordSize(); }

TBufferedFile::TUnitsOnDisk TBufferedFile::UnitsOnDisk() {
    TUnitsOnDisk units;
    const int64_t unitSize = GetRecordSize();
    const int64_t bytes = GetSize() - GetDataOffset();
    if (unitSize <= 0 || bytes <= 0) return units;
    units.Whole = bytes / unitSize;
    units.PartialTail = bytes % unitSize != 0;
    return units;
}

void TBufferedFile::CutAfterUnits(int64_t units) {
    {
        TEngineFileLock hold(*this);
        const int64_t end = GetDataOffset() + std::max<int64_t>(units, 0) * GetRecordSize();
        if (Seek(SeekFromStart, end) != end) RaiseFileError(VARNOK_WRITEERR, GetTableName());
        Write(nullptr, 0);
    }
    if (Table->ForceBufferFlush()) Flush();
}

void TBufferedFile::Truncate() {
    CutAfterUnits(0);
    ForgetUnits();
}

void TBufferedFile::ForgetUnits() {
    // The units past the new counts stay on disk, and no block may hand them
    // out as the units added under their numbers.
    DropSpans();
    Table->SetTableChanged();
    ResetUnitCounts();
}

// ---------------------------------------------------------------------------
// The LRU lists

void TBufferedFile::LinkAtHead(TBuffer* buffer) {
    buffer->ModifiedList = buffer->Modified;
    LinkAtHead(ChainOf(buffer), buffer);
}

void TBufferedFile::Refile(TBuffer* buffer) {
    Unlink(ChainOf(buffer), buffer);
    LinkAtHead(buffer);
}

namespace {

// Unit `number` among the first `depth` buffers from `head` on, or nullptr.
TBuffer* Probe(TBuffer* head, int32_t number, int32_t depth) {
    for (TBuffer* b = head; b != nullptr && depth > 0; b = b->Next, --depth) {
        if (b->Number == number) return b;
    }
    return nullptr;
}

}  // namespace

TBuffer* TBufferedFile::FindRecent(int32_t number) {
    // The unit used last, asked for again: nothing to move, no depth to ask.
    TBuffer* const head = Clean.MostRecent;
    if (head != nullptr && head->Number == number && head->ModifiedList == head->Modified) return head;
    // An index of blocks alone answers in two memory lines: a probe past the
    // head costs more than it saves (a scan's next unit lies just past it).
    if (Buffers.BlocksOnly()) return nullptr;
    const int32_t depth = GetProbeDepth();
    TBuffer* found = Probe(head, number, depth);
    if (found == nullptr && Changed.MostRecent != nullptr) found = Probe(Changed.MostRecent, number, depth);
    if (found != nullptr) MoveToHead(found);
    return found;
}

TBuffer* TBufferedFile::FindVictim() {
    TBuffer* b = Clean.LeastRecent;
    while (b != nullptr) {
        TBuffer* const newer = b->Prior;
        if (b->Modified) {
            // Changed since it was last filed and not released yet: it is in
            // use, so it goes to the recent end of the modified list.
            Unlink(Clean, b);
            b->ModifiedList = true;
            LinkAtHead(Changed, b);
        } else if (b->PinCount == 0) {
            return b;
        }
        b = newer;
    }
    return nullptr;
}

void TBufferedFile::RefileWritten() {
    if (Changed.MostRecent == nullptr) return;
    // Marked clean from the head on: the marks are the clean list's when the
    // whole list joins it, and the walk below moves each of these anyway.
    TBuffer* b = Changed.MostRecent;
    while (b != nullptr && !b->Modified) {
        b->ModifiedList = false;
        b = b->Next;
    }
    if (b == nullptr) {
        // Every change was written (a flush's usual end): the list joins the
        // clean one whole.
        Changed.LeastRecent->Next = Clean.MostRecent;
        if (Clean.MostRecent != nullptr) {
            Clean.MostRecent->Prior = Changed.LeastRecent;
        } else {
            Clean.LeastRecent = Changed.LeastRecent;
        }
        Clean.MostRecent = Changed.MostRecent;
        Changed = {};
        return;
    }
    // From the oldest on, each to the head: the newest ends at the head.
    b = Changed.LeastRecent;
    while (b != nullptr) {
        TBuffer* const newer = b->Prior;
        if (!b->Modified) {
            Unlink(Changed, b);
            b->ModifiedList = false;
            LinkAtHead(Clean, b);
        }
        b = newer;
    }
}

// ---------------------------------------------------------------------------
// The buffers by number

std::unique_ptr<TBuffer> TBufferedFile::TakeOut(TBuffer* buffer) {
    std::unique_ptr<TBuffer> taken = Buffers.Remove(buffer->Number);
    if (taken.get() != buffer) {
        // Another buffer under that number: it goes back before the error, so
        // nothing is freed that the LRU chain still links.
        if (taken != nullptr) Buffers.Insert(taken);
        RaiseBuffersCorrupt();
    }
    return taken;
}

void TBufferedFile::Prepare(TBuffer* buffer, int32_t bufferType, int32_t number, bool toLoad) {
    if (toLoad) {
        buffer->PrepareToLoad(bufferType);
    } else {
        buffer->Clear(bufferType);
    }
    buffer->SetNumber(number);
}

namespace {

// Marks the file whose cache makes a buffer on this thread, while it does.
class TMakingBuffer {
public:
    TMakingBuffer(TBufferedFile*& making, TBufferedFile* file, bool& flag, void*& pooled)
        : Making(making), Prior(making), Flag(flag), Pooled(pooled) {
        Making = file;
        Flag = true;
    }
    ~TMakingBuffer() {
        Making = Prior;
        Flag = false;
        Pooled = nullptr;
    }
    TMakingBuffer(const TMakingBuffer&) = delete;
    TMakingBuffer& operator=(const TMakingBuffer&) = delete;

private:
    TBufferedFile*& Making;
    TBufferedFile* const Prior;
    bool& Flag;
    void*& Pooled;
};

}  // namespace

TBuffer* TBufferedFile::AddNewBuffer(int32_t bufferType, int32_t number, bool toLoad) {
    std::unique_ptr<TBuffer> buffer;
    {
        TMakingBuffer making(Making, this, MakingBuffer, PooledObject);
        buffer = NewBuffer();
    }
    Prepare(buffer.get(), bufferType, number, toLoad);
    TBuffer* result = buffer.get();
    // A number cached already refuses the buffer, which is then freed; it is in
    // no chain yet, so nothing is left pointing at it.
    if (!Buffers.Insert(buffer)) RaiseBuffersCorrupt();
    LinkAtHead(result);
    result->Cached = true;
    return result;
}

bool TBufferedFile::InReadWindow(int32_t number) const {
    return ReadLength != 0 && number >= ReadFirstUnit && number - ReadFirstUnit < ReadUnits;
}

TBuffer* TBufferedFile::FindRoom() {
    if (TBuffer* victim = FindVictim()) {
        // A transaction's changes may fill the cache but for the units a read
        // is bringing in; replacing those with one another would leave a few
        // of the window cached and read it again and again. The cache grows
        // for them instead, as it does for the changes.
        if (KeepingWindow && InReadWindow(victim->Number)) return nullptr;
        return victim;
    }
    // Writing to make room would put changes on disk that a rollback must be
    // able to drop; inside a transaction the cache grows instead.
    if (!Table->InTransaction() && FlushBuffers(true)) return FindVictim();
    return nullptr;
}

TBuffer* TBufferedFile::RecycleBuffer(int32_t bufferType, int32_t number, bool toLoad) {
    TBuffer* victim = FindRoom();
    if (victim == nullptr) return nullptr;
    // The buffer is filed under its new number, not freed and made anew: a
    // miss allocates nothing.
    const int32_t old = victim->Number;
    victim->Number = number;
    if (!Buffers.Renumber(victim, old)) {
        victim->Number = old;
        RaiseBuffersCorrupt();
    }
    // A victim is clean, and stays so as it is readied.
    Unlink(Clean, victim);
    try {
        Prepare(victim, bufferType, number, toLoad);
        victim->SetSize(GetBufferSize());
    } catch (...) {
        // Out of the lists already: it goes, as a buffer never made.
        std::unique_ptr<TBuffer> freed = Buffers.Remove(number);
        throw;
    }
    LinkAtHead(Clean, victim);
    return victim;
}

TBuffer* TBufferedFile::ObtainBuffer(int32_t bufferType, int32_t number, bool toLoad) {
    if (Buffers.Size() < Capacity) {
        // A buffer saves every system call a later use would make, a block
        // only the unit's read: the blocks give their room back a block at a
        // time as the buffers need it.
        if (Buffers.Size() + SpanCharge >= Capacity) DropOneSpan();
        return AddNewBuffer(bufferType, number, toLoad);
    }
    if (TBuffer* recycled = RecycleBuffer(bufferType, number, toLoad)) return recycled;
    Capacity += GetGrowStep();
    return AddNewBuffer(bufferType, number, toLoad);
}

bool TBufferedFile::EvictBuffer() {
    TBuffer* victim = FindRoom();
    if (victim == nullptr) return false;
    std::unique_ptr<TBuffer> freed = TakeOut(victim);
    Unlink(Clean, victim);
    return true;
}

void TBufferedFile::FreeBuffers() {
    // The slabs a full cache would take stay for the next fill.
    const size_t count = size_t(std::max(GetMaxBufferCount(), 0));
    ReleaseBuffers(count * size_t(Slabs.Room()), count * size_t(Objects.Room()));
}

void TBufferedFile::SpareBuffers() {
    // Nothing of the emptied file is to be written: the changed list joins
    // the clean one, each buffer as it would be out of the cache.
    for (const TChain* chain : {&Changed, &Clean})
        for (TBuffer* b = chain->MostRecent; b != nullptr; b = b->Next) {
            b->ModifiedList = false;
            b->Modified = false;
            b->PinCount = 0;
        }
    if (Changed.MostRecent != nullptr) {
        Changed.LeastRecent->Next = Clean.MostRecent;
        if (Clean.MostRecent != nullptr) {
            Clean.MostRecent->Prior = Changed.LeastRecent;
        } else {
            Clean.LeastRecent = Changed.LeastRecent;
        }
        Clean.MostRecent = Changed.MostRecent;
        Changed = {};
    }
    WriteList.clear();
    HoldsUnitsPastEnd = !Buffers.Empty();
}

int32_t TBufferedFile::SpareCount() {
    int32_t held = 0;
    if (HoldsUnitsPastEnd) {
        const int32_t count = GetBufferCount();
        Buffers.ForEach([&](const TBuffer* b) { held += b->Number > count ? 1 : 0; });
    }
    return held;
}

TBuffer* TBufferedFile::TakeHeldUnit(int32_t bufferType, int32_t number) {
    TBuffer* const held = Buffers.Find(number);
    if (held == nullptr) return nullptr;
    // Readied as `AddNewBuffer` readies a new buffer: cleared, numbered anew
    // (each a new version), the most recent of the clean list. A unit of a
    // fixed size kept its size (the file's units keep theirs while it is
    // open); an index page takes its size from its clear.
    Prepare(held, bufferType, number, false);
    MoveToHead(held);
    if (Buffers.Highest() <= number) HoldsUnitsPastEnd = false;
    return held;
}

void TBufferedFile::ReleaseBuffers(size_t keepSlabBytes, size_t keepObjectBytes) {
    // The slots come back uncounted on any free list: the pools are reset below
    // when every slot is back, and otherwise the slots forgotten wait for that.
    FreeingAll = true;
    Buffers.Clear();
    HoldsUnitsPastEnd = false;
    DropSpans();
    MissesSinceDrop = 0;
    FreeingAll = false;
    Clean = {};
    Changed = {};
    WriteList.clear();
    if (Slabs.InUse() == 0) Slabs.Recycle(keepSlabBytes);
    if (Objects.InUse() == 0) Objects.Recycle(keepObjectBytes);
}

void TBufferedFile::TrimBuffers() {
    int32_t budget = GetMaxBufferCount();
    while (Buffers.Size() > budget && EvictBuffer()) {
    }
    Capacity = std::max(Buffers.Size(), budget);
}

namespace {

// Grows a work area to `size` bytes; what it held is not kept.
template <class TArea>
void GrowWorkArea(TArea& area, int32_t size) {
    if (area.Room >= size) return;
    area.Bytes = AllocateBytes(size_t(size));
    area.Room = size;
}

}  // namespace

void TBufferedFile::ResizeReadBuffer(int32_t size) { GrowWorkArea(ReadBuffer, size); }

void TBufferedFile::ResizeWriteBuffer(int32_t size) { GrowWorkArea(WriteBuffer, size); }

// ---------------------------------------------------------------------------
// Reading

bool TBufferedFile::GetBuffer(TDataCursor* cursor, int32_t bufferType, int32_t number, bool readAhead,
                              int32_t direction, TBuffer*& buffer) {
    buffer = nullptr;
    if (number < 1) RaiseBuffersCorrupt();
    int32_t count = GetBufferCount();
    if (number == count + 1) {
        CheckFull();
        buffer = HoldsUnitsPastEnd ? TakeHeldUnit(bufferType, number) : nullptr;
        // A buffer numbered past the end would be a second copy of the new
        // unit, unless the emptied file holds it there for this unit.
        if (buffer == nullptr) {
            if (!HoldsUnitsPastEnd && Buffers.Highest() >= number) RaiseBuffersCorrupt();
            buffer = ObtainBuffer(bufferType, number, false);
        }
        buffer->Pin();
        IncBufferCount();
        return true;
    }
    buffer = FindRecent(number);
    if (buffer == nullptr) {
        buffer = Buffers.Find(number);
        if (buffer != nullptr) MoveToHead(buffer);
    }
    if (buffer == nullptr) {
        if (!Table->StrictChangeDetection() && Table->ConfirmTable(cursor)) return false;
        // Confirming may have reloaded the header: take the count anew.
        count = GetBufferCount();
        int32_t units = 1;
        if (readAhead && direction != NoDirection) {
            units = std::min(GetReadAheadCount(cursor, direction), count - number + 1);
            // A window never reaches before unit 1.
            if (direction == Backwards) units = std::min(units, number);
            units = std::max(units, 1);
        }
        ReadBuffers(bufferType, number, units, direction, buffer);
    }
    if (buffer == nullptr || buffer->Number != number) RaiseBuffersCorrupt();
    buffer->Pin();
    return true;
}

void TBufferedFile::ReadBuffers(int32_t bufferType, int32_t number, int32_t count, int32_t direction,
                                TBuffer*& buffer) {
    buffer = nullptr;
    const int32_t recordSize = GetRecordSize();
    if (recordSize <= 0 || GetBufferSize() > recordSize) RaiseBuffersCorrupt();
    // The window is counted in 32 bits.
    count = std::max(1, std::min(count, std::numeric_limits<int32_t>::max() / recordSize));
    TReadWindow window(ReadLength, ReadPosition, ReadUnits, KeepingWindow);
    ReadLength = count * recordSize;
    const int32_t first = direction == Backwards ? number - count + 1 : number;
    ReadPosition = UnitOffset(first);
    ReadFirstUnit = first;
    ReadUnits = count;
    ResizeReadBuffer(ReadLength);
    const bool inTransaction = Table->InTransaction();
    KeepingWindow = inTransaction && count > 1;

    // Units appended in the cache may not be in the file yet while the table
    // keeps its changes to itself (exclusive or in a transaction).
    const bool shortAllowed = (Exclusive || inTransaction) && Table->TableChanged();
    int32_t read = ReadLength;
    // A search's miss may find its unit among the images the server's other
    // sessions read under the same confirmed state, and otherwise leaves the
    // image it reads there for them.
    uint64_t stamp = 0;
    TSharedUnits* shared = count == 1 && direction == NoDirection ? SharedUnitsFor(stamp) : nullptr;
    if (shared != nullptr && shared->Copy(number, stamp, ReadBuffer.data())) {
        shared = nullptr;
    } else if (count > 1 || direction != NoDirection || !ReadThroughSpan(number, ReadBuffer.data())) {
        ++ReadsMade;
        read = ReadAt(ReadPosition, ReadBuffer.data(), ReadLength, shortAllowed);
    }
    if (shared != nullptr && read == ReadLength) shared->Keep(number, stamp, ReadBuffer.data());

    // Only whole units count. Unit `number` comes last, so that the units read
    // ahead cannot push it out of the cache before it is returned.
    const int32_t units = read / recordSize;
    const int32_t last = first + units - 1;
    // A window none of whose units is cached (a scan's next window) is looked
    // up once, not unit by unit: the units are added one by one, so none of
    // them becomes cached before its turn.
    const bool anyCached = Buffers.AnyWithin(first, last);
    auto distribute = [&](int32_t unit) {
        const uint8_t* image = ReadBuffer.data() + int64_t(unit - first) * recordSize;
        if (TBuffer* cached = anyCached ? Buffers.Find(unit) : nullptr) {
            if (!cached->Modified && cached->PinCount == 0) cached->LoadData(image);
            if (unit == number) buffer = cached;
            return;
        }
        TBuffer* fresh = ObtainBuffer(bufferType, unit, true);
        fresh->LoadData(image);
        if (unit == number) buffer = fresh;
    };
    if (direction == Backwards) {
        for (int32_t unit = first; unit <= last; ++unit) distribute(unit);
    } else {
        for (int32_t unit = last; unit >= first; --unit) distribute(unit);
    }
}

TSharedUnits* TBufferedFile::SharedUnitsFor(uint64_t& stamp) {
    if (InMemory || Scratch || Exclusive || File == nullptr || AnyModified()) return nullptr;
    if (!Table->SharedReadStamp(*this, stamp)) return nullptr;
    return File->SharedUnits(GetRecordSize(), GetMaxBufferCount());
}

void TBufferedFile::DropSpans() {
    SpanBlocks.clear();
    SpanUnits = 0;
    SpansHeld = 0;
    SpanCharge = 0;
    SpanSweep = 0;
}

void TBufferedFile::ForgetSpan(size_t span) {
    TSpanBlock& block = SpanBlocks[span];
    if (block.Bytes == nullptr) return;
    block = {};
    --SpansHeld;
    SpanCharge -= SpanCost();
    if (SpansHeld == 0) DropSpans();
}

void TBufferedFile::DropOneSpan() {
    if (SpansHeld == 0) return;
    // Random lookups meet every span alike: the sweep takes the next block
    // held, so that dropping them all costs one pass.
    while (SpanBlocks[SpanSweep % SpanBlocks.size()].Bytes == nullptr) ++SpanSweep;
    ForgetSpan(SpanSweep % SpanBlocks.size());
}

int32_t TBufferedFile::SpanCost() {
    // A buffer costs its bytes and an object of a memory line.
    const int32_t perBuffer = std::max(GetBufferSize(), 0) + int32_t(MemoryLine);
    return (SpanBytes + perBuffer - 1) / perBuffer;
}

bool TBufferedFile::MakesSpan(int32_t units) {
    if (units <= 1 || MissesSinceDrop < units || !KeepsSpans() || InMemory || Scratch || Exclusive) return false;
    if (Table->InTransaction()) return false;
    const int32_t cost = SpanCost();
    // Room for the block and the buffer of the unit asked for.
    if (Room() - SpanCharge <= cost) return false;
    const int64_t spans = (int64_t(GetBufferCount()) + units - 1) / units;
    // A block costs an allocation and fresh memory, more than a few reads of
    // a unit: it pays only where misses meet each span again and again, not
    // where they meet each span a few times (many sessions each over a large
    // file). Blocks wait until the misses since the cache was dropped come to
    // `MissesPerSpan` for each span of the file.
    return spans * cost <= Capacity && MissesSinceDrop >= spans * MissesPerSpan;
}

bool TBufferedFile::ReadThroughSpan(int32_t number, uint8_t* into) {
    const int32_t recordSize = GetRecordSize();
    const int32_t units = std::max(SpanBytes / std::max(recordSize, 1), 1);
    if (MissesSinceDrop < std::numeric_limits<int32_t>::max()) ++MissesSinceDrop;
    if (SpanUnits != 0 && SpanUnits != units) DropSpans();
    const size_t span = size_t(number - 1) / size_t(units);
    const int32_t first = int32_t(span) * units + 1;
    if (span < SpanBlocks.size() && SpanBlocks[span].Units > number - first) {
        std::memcpy(into, SpanBlocks[span].Bytes.get() + int64_t(number - first) * recordSize, size_t(recordSize));
        return true;
    }
    if (!MakesSpan(units)) return false;
    // The span may pass the units on disk (the file's end, or units appended
    // in the cache and not written yet): the block keeps the whole units the
    // read found, and a unit it lacks is read alone, as it would be without it.
    TSpanBlock block;
    block.Bytes = AllocateBytes(size_t(units) * size_t(recordSize));
    ++ReadsMade;
    block.Units = ReadAt(UnitOffset(first), block.Bytes.get(), units * recordSize, true) / recordSize;
    if (block.Units <= number - first) return false;
    std::memcpy(into, block.Bytes.get() + int64_t(number - first) * recordSize, size_t(recordSize));
    if (span >= SpanBlocks.size()) SpanBlocks.resize(span + 1);
    SpanBlocks[span] = std::move(block);
    SpanUnits = units;
    ++SpansHeld;
    SpanCharge += SpanCost();
    return true;
}

int32_t TBufferedFile::ReadUnitsUncached(TDataCursor* cursor, int32_t first, int32_t count, uint8_t* into) {
    if (first < 1) RaiseBuffersCorrupt();
    if (!Table->StrictChangeDetection() && Table->ConfirmTable(cursor)) return -1;
    const int32_t recordSize = GetRecordSize();
    if (recordSize <= 0 || GetBufferSize() > recordSize) RaiseBuffersCorrupt();
    count = std::min({count, GetBufferCount() - first + 1, std::numeric_limits<int32_t>::max() / recordSize});
    if (count <= 0) return 0;
    const bool shortAllowed = (Exclusive || Table->InTransaction()) && Table->TableChanged();
    const int64_t position = UnitOffset(first);
    return ReadAt(position, into, count * recordSize, shortAllowed) / recordSize;
}

int32_t TBufferedFile::CacheListedUnits(TDataCursor* cursor, int32_t bufferType, const int32_t* numbers,
                                        int32_t count) {
    const int32_t recordSize = GetRecordSize();
    if (recordSize <= 0 || GetBufferSize() > recordSize) RaiseBuffersCorrupt();
    if (count < 1) return 0;
    // The listed units whose span fits one read, none past the file's units
    // (those are left to `GetBuffer`, which raises or appends as it must).
    const int32_t units = GetBufferCount();
    const int32_t spanUnits = std::max(ListedSpanBytes / recordSize, 1);
    const int32_t first = numbers[0];
    int32_t to = 1;
    while (to < count && numbers[to] - first < spanUnits && numbers[to] <= units) {
        if (numbers[to] <= numbers[to - 1]) RaiseBuffersCorrupt();
        ++to;
    }
    if (first < 1 || first > units) return 0;
    // A span none of whose units is cached (the usual case) is looked up once.
    const bool anyCached = Buffers.AnyWithin(first, numbers[to - 1]);
    int32_t missing = to;
    if (anyCached)
        for (int32_t k = 0; k < to; ++k) missing -= Buffers.Find(numbers[k]) != nullptr ? 1 : 0;
    if (missing == 0) return to;
    if (missing > Room()) return 0;
    if (!Table->StrictChangeDetection() && Table->ConfirmTable(cursor)) return -1;
    // Confirming may have reloaded the header.
    if (numbers[to - 1] > GetBufferCount()) return 0;
    // The read starts with the first unit the cache lacks.
    int32_t from = 0;
    if (anyCached)
        while (Buffers.Find(numbers[from]) != nullptr) ++from;
    const int32_t start = numbers[from];

    TReadWindow window(ReadLength, ReadPosition, ReadUnits, KeepingWindow);
    ReadUnits = numbers[to - 1] - start + 1;
    ReadLength = ReadUnits * recordSize;
    ReadPosition = UnitOffset(start);
    ReadFirstUnit = start;
    ResizeReadBuffer(ReadLength);
    const bool shortAllowed = (Exclusive || Table->InTransaction()) && Table->TableChanged();
    ++ReadsMade;
    const int32_t read = ReadAt(ReadPosition, ReadBuffer.data(), ReadLength, shortAllowed) / recordSize;
    // The first listed unit is made last: it is the one asked for next.
    for (int32_t k = to - 1; k >= from; --k) {
        const int32_t unit = numbers[k];
        if (unit - start >= read || (anyCached && Buffers.Find(unit) != nullptr)) continue;
        TBuffer* fresh = ObtainBuffer(bufferType, unit, true);
        fresh->LoadData(ReadBuffer.data() + int64_t(unit - start) * recordSize);
    }
    return to;
}

// ---------------------------------------------------------------------------
// Writing

bool TBufferedFile::FlushBuffers(bool makingRoom) {
    WriteList.clear();
    // Every change is in the modified list (MarkModified files it there).
    for (TBuffer* b = Changed.MostRecent; b != nullptr; b = b->Next) {
        ++FlushVisited;
        if (!b->Modified) continue;
        if (b->PinCount > 0) {
            if (!makingRoom) RaiseBuffersCorrupt();
            continue;
        }
        if (!InReadWindow(b->Number)) WriteList.push_back(b);
    }
    if (WriteList.empty()) return false;
    // The file's order: runs of neighbours become single writes.
    std::sort(WriteList.begin(), WriteList.end(),
              [](const TBuffer* a, const TBuffer* b) { return a->Number < b->Number; });

    const int32_t recordSize = GetRecordSize();
    const int32_t bufferSize = GetBufferSize();
    if (recordSize <= 0 || bufferSize > recordSize) RaiseBuffersCorrupt();
    // A run longer than this goes out in pieces of it: the changes of a large
    // transaction would otherwise need a work area as large as themselves
    // (kept while the file is open), or one past what 32 bits count.
    const size_t longestWrite = size_t(std::max(MaxWriteBytes / recordSize, 1));
    auto runEnd = [&](size_t start) {
        size_t end = start + 1;
        while (end < WriteList.size() && end - start < longestWrite &&
               WriteList[end]->Number == WriteList[end - 1]->Number + 1) {
            ++end;
        }
        return end;
    };
    // Units are laid out and written a batch at a time: one run, or in a
    // commit as many runs as one write's bytes hold, whose journal is handed
    // them together and saves the old bytes they change in one go. A batch of
    // one run leaves that to its write, which hands the journal its bytes.
    const size_t batchUnits = Journal != nullptr ? longestWrite : 1;
    std::vector<std::pair<int64_t, int64_t>> runs;  // offset and length of the batch's runs
    size_t start = 0;
    while (start < WriteList.size()) {
        size_t end = runEnd(start);
        runs.clear();
        runs.emplace_back(UnitOffset(WriteList[start]->Number), int64_t(end - start) * recordSize);
        while (end < WriteList.size()) {
            const size_t next = runEnd(end);
            if (next - start > batchUnits) break;
            runs.emplace_back(UnitOffset(WriteList[end]->Number), int64_t(next - end) * recordSize);
            end = next;
        }
        ResizeWriteBuffer(int32_t(end - start) * recordSize);
        uint8_t* image = WriteBuffer.data();
        // A unit unchanged since the commit's journal laid it out ahead of the
        // first write goes out as that image, whose old bytes are saved: a
        // batch of such units only counts its writes.
        bool allAhead = Journal != nullptr;
        for (size_t k = start; k < end; ++k, image += recordSize) {
            TBuffer* const b = WriteList[k];
            if (const uint8_t* ahead = Journal != nullptr ? Journal->AheadImage(*this, *b) : nullptr) {
                std::memcpy(image, ahead, size_t(recordSize));
                b->Modified = false;
                continue;
            }
            allAhead = false;
            // Bytes of the unit that the buffer does not fill go out as zeros.
            std::memset(image + bufferSize, 0, size_t(recordSize - bufferSize));
            b->SaveData(image);
        }
        size_t written = start;
        try {
            const bool savedAhead = allAhead || runs.size() > 1;
            if (!allAhead && runs.size() > 1) Journal->BeforeWrites(*this, runs, WriteBuffer.data());
            const uint8_t* bytes = WriteBuffer.data();
            for (const auto& [offset, length] : runs) {
                TEngineFileLock hold(*this);
                if (Seek(SeekFromStart, offset) != offset) RaiseFileError(VARNOK_WRITEERR, GetTableName());
                SavedAhead = savedAhead;
                struct TReset {
                    bool& Flag;
                    ~TReset() { Flag = false; }
                } reset{SavedAhead};
                Write(bytes, int32_t(length));
                bytes += length;
                written += size_t(length / recordSize);
                Table->SetTableChanged();
                UnitsWritten = true;
            }
        } catch (...) {
            // What did not reach the file is still a change to keep.
            for (size_t k = written; k < end; ++k) WriteList[k]->Modified = true;
            WriteList.clear();
            RefileWritten();
            throw;
        }
        start = end;
    }
    WriteList.clear();
    RefileWritten();
    return true;
}

bool TBufferedFile::AppendUnits(const uint8_t* images, int32_t count) {
    const int32_t recordSize = GetRecordSize();
    if (count < 1 || recordSize <= 0 || GetBufferSize() != recordSize) return false;
    if (!Exclusive || Journal != nullptr || Table->InTransaction()) return false;
    if (int64_t(count) * recordSize > std::numeric_limits<int32_t>::max()) return false;
    const int32_t first = GetBufferCount() + 1;
    const int32_t last = first + count - 1;
    // A cached buffer there would hide the unit written under it. Buffers an
    // emptied file holds for its next units are clean and go; any other
    // leaves the units to the cache.
    if (!Buffers.Empty() && Buffers.Highest() >= first) {
        if (!HoldsUnitsPastEnd) return false;
        bool spare = true;
        for (int32_t n = first; n <= last && spare; ++n)
            if (const TBuffer* held = Buffers.Find(n)) spare = !held->Modified && held->PinCount == 0;
        if (!spare) return false;
        for (int32_t n = first; n <= last; ++n) {
            TBuffer* held = Buffers.Find(n);
            if (held == nullptr) continue;
            std::unique_ptr<TBuffer> freed = TakeOut(held);
            Unlink(ChainOf(held), held);
        }
        if (Buffers.Empty() || Buffers.Highest() <= last) HoldsUnitsPastEnd = false;
    }
    const int64_t offset = UnitOffset(first);
    {
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, offset) != offset) RaiseFileError(VARNOK_WRITEERR, GetTableName());
        Write(images, count * recordSize);
    }
    Table->SetTableChanged();
    UnitsWritten = true;
    // Counted once written, each as the cache's append counts it.
    for (int32_t i = 0; i < count; ++i) {
        CheckFull();
        IncBufferCount();
    }
    return true;
}

bool TBufferedFile::AnyChangedOrHeld() const {
    // The modified list may hold clean buffers not yet refiled: counted too.
    if (Changed.MostRecent != nullptr) return true;
    for (const TBuffer* b = Clean.MostRecent; b != nullptr; b = b->Next) {
        if (b->PinCount > 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Old images for the commit's journal

void TBufferedFile::KeepOldImage(TBuffer* buffer) {
    if (buffer == nullptr || buffer->Modified || InMemory || Scratch || Journal != nullptr ||
        !Table->InTransaction()) {
        return;
    }
    const int32_t recordSize = GetRecordSize();
    const int32_t bufferSize = GetBufferSize();
    if (recordSize <= 0 || bufferSize > recordSize || OldImageBytes.size() + size_t(recordSize) > MaxOldImageBytes)
        return;
    const size_t at = OldImageBytes.size();
    OldImageBytes.resize(at + size_t(recordSize));
    // As a flush lays the unit out: the bytes past the buffer are zeros. A
    // clean buffer's save changes nothing of it.
    uint8_t* const image = OldImageBytes.data() + at;
    std::memset(image + bufferSize, 0, size_t(recordSize - bufferSize));
    buffer->SaveData(image);
    if (!OldImages.empty() && OldImages.back().first >= buffer->Number) OldImagesSorted = false;
    OldImages.emplace_back(buffer->Number, at);
}

bool TBufferedFile::ReadOldBytes(int64_t offset, void* buffer, int32_t count) {
    if (OldImages.empty() || count <= 0) return false;
    const int64_t recordSize = GetRecordSize();
    const int64_t dataOffset = GetDataOffset();
    if (recordSize <= 0 || offset < dataOffset) return false;
    if (!OldImagesSorted) {
        std::sort(OldImages.begin(), OldImages.end());
        OldImagesSorted = true;
    }
    uint8_t* to = static_cast<uint8_t*>(buffer);
    for (int64_t at = offset, end = offset + count; at < end;) {
        const int64_t unit = (at - dataOffset) / recordSize + 1;
        const int64_t within = (at - dataOffset) % recordSize;
        const int64_t take = std::min(end - at, recordSize - within);
        if (unit > std::numeric_limits<int32_t>::max()) return false;
        const auto found =
            std::lower_bound(OldImages.begin(), OldImages.end(), std::pair<int32_t, size_t>(int32_t(unit), 0));
        if (found == OldImages.end() || found->first != unit) return false;
        std::memcpy(to, OldImageBytes.data() + found->second + within, size_t(take));
        to += take;
        at += take;
    }
#ifndef NDEBUG
    // The kept images must be the file's bytes: the journal saves them as
    // what a play-back puts back.
    std::vector<uint8_t> disk(static_cast<size_t>(count));
    assert(TEngineFile::ReadAt(offset, disk.data(), count, true) == count &&
           std::memcmp(disk.data(), buffer, size_t(count)) == 0);
#endif
    return true;
}

void TBufferedFile::ForgetOldImages() {
    OldImages.clear();
    OldImageBytes.clear();
    OldImagesSorted = true;
}

// ---------------------------------------------------------------------------
// Inspection

std::vector<int32_t> TBufferedFile::RecentNumbers(bool modifiedList) const {
    std::vector<int32_t> numbers;
    for (TBuffer* b = (modifiedList ? Changed : Clean).MostRecent; b != nullptr; b = b->Next) {
        numbers.push_back(b->Number);
    }
    return numbers;
}

void TBufferedFile::ModifiedImages(TUnitImages& images, size_t limit) {
    images.Ranges.clear();
    const int32_t recordSize = GetRecordSize();
    const int32_t bufferSize = GetBufferSize();
    if (recordSize <= 0 || bufferSize > recordSize || images.Used >= limit) return;
    // The units a flush writes: modified, not in the read window; held ones
    // too, as a commit's flush holds the index roots it writes last. Asked
    // while a flush of this file may be under way: its list is left alone.
    std::vector<TBuffer*>& units = images.Found;
    units.clear();
    for (TBuffer* b = Changed.MostRecent; b != nullptr; b = b->Next)
        if (b->Modified && !InReadWindow(b->Number)) units.push_back(b);
    if (units.empty()) return;
    std::sort(units.begin(), units.end(), [](const TBuffer* a, const TBuffer* b) { return a->Number < b->Number; });
    const size_t count = std::min(units.size(), (limit - images.Used) / size_t(recordSize));
    uint8_t* image = images.Grow(count * size_t(recordSize));
    for (size_t k = 0; k < count; ++k, image += recordSize) {
        TBuffer* const b = units[k];
        std::memset(image + bufferSize, 0, size_t(recordSize - bufferSize));
        {
            // Laying a unit out marks it written: it is not yet.
            struct TStillModified {
                TBuffer* Buffer;
                ~TStillModified() { Buffer->Modified = true; }
            } still{b};
            b->SaveData(image);
        }
        // The version after the layout, which may take a new one (a packed
        // leaf): any later change moves it again.
        images.Units.push_back({b->Number, b->Version, images.Used});
        images.Used += size_t(recordSize);
        const int64_t offset = UnitOffset(b->Number);
        if (!images.Ranges.empty() && images.Ranges.back().second == offset) {
            images.Ranges.back().second += recordSize;
        } else {
            images.Ranges.emplace_back(offset, offset + recordSize);
        }
    }
}

bool TBufferedFile::CacheIsConsistent() const {
    if (!Buffers.IsConsistent()) return false;
    bool numbered = true;
    Buffers.ForEach([&](const TBuffer* b) { numbered = numbered && b->Number >= 1; });
    if (!numbered) return false;
    int32_t chained = 0;
    for (const TChain* chain : {&Clean, &Changed}) {
        const TBuffer* prior = nullptr;
        for (const TBuffer* b = chain->MostRecent; b != nullptr; b = b->Next) {
            if (b->Prior != prior || ++chained > Buffers.Size()) return false;
            if (b->ModifiedList != (chain == &Changed) || Buffers.Find(b->Number) != b) return false;
            if (b->Modified && chain != &Changed) return false;
            prior = b;
        }
        if (chain->LeastRecent != prior) return false;
    }
    return chained == Buffers.Size();
}

}  // namespace varnok4
