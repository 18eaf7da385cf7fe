#include "gen4/engine/files/buffered_file.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>
#include <limits>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/files/os_file.h"

namespace varnok4 {

namespace {

// Restores the read window to "none" when a read ends, also when it raises.
class TReadWindow {
public:
    TReadWindow(int32_t& length, int64_t& position) : Length(length), Position(position) {}
    ~TReadWindow() {
        Length = 0;
        Position = 0;
    }
    TReadWindow(const TReadWindow&) = delete;
    TReadWindow& operator=(const TReadWindow&) = delete;

private:
    int32_t& Length;
    int64_t& Position;
};

}  // namespace

TBufferedFile::TBufferedFile(TBufferedFileOwner& table) : Table(&table) {}

TBufferedFile::~TBufferedFile() {
    if (IsOpen) TBufferedFile::Close();
    FreeBuffers();
}

std::string TBufferedFile::GetTableNameOf() { return Table->GetTableName(); }

std::string TBufferedFile::GetDatabaseName() { return Table->GetDatabaseName(); }

std::string TBufferedFile::GetErrorDatabaseName() { return GetDatabaseName(); }

void TBufferedFile::RaiseTableError(uint16_t code) { RaiseFileError(code, GetTableNameOf()); }

void TBufferedFile::Open() {
    if (!IsOpen) TEngineFile::Open();
}

void TBufferedFile::Close() {
    FreeBuffers();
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
}

int64_t TBufferedFile::UnitOffset(int32_t number) {
    return GetDataOffset() + int64_t(number - 1) * GetRecordSize();
}

int64_t TBufferedFile::GetFileSize() { return GetDataOffset() + int64_t(GetBufferCount()) * GetRecordSize(); }

void TBufferedFile::Truncate() {
    {
        TEngineFileLock hold(*this);
        const int64_t end = GetDataOffset();
        if (Seek(SeekFromStart, end) != end) RaiseFileError(VARNOK_WRITEERR, GetTableName());
        Write(nullptr, 0);
    }
    if (Table->ForceBufferFlush()) Flush();
    Table->SetTableChanged();
}

// ---------------------------------------------------------------------------
// The LRU chain

void TBufferedFile::LinkAtHead(TBuffer* buffer) {
    buffer->Prior = nullptr;
    buffer->Next = MostRecent;
    if (MostRecent != nullptr) MostRecent->Prior = buffer;
    MostRecent = buffer;
    if (LeastRecent == nullptr) LeastRecent = buffer;
}

void TBufferedFile::Unlink(TBuffer* buffer) {
    if (buffer->Prior != nullptr) {
        buffer->Prior->Next = buffer->Next;
    } else {
        MostRecent = buffer->Next;
    }
    if (buffer->Next != nullptr) {
        buffer->Next->Prior = buffer->Prior;
    } else {
        LeastRecent = buffer->Prior;
    }
    buffer->Next = nullptr;
    buffer->Prior = nullptr;
}

void TBufferedFile::MoveToHead(TBuffer* buffer) {
    if (buffer == MostRecent) return;
    Unlink(buffer);
    LinkAtHead(buffer);
}

TBuffer* TBufferedFile::FindRecent(int32_t number) {
    int32_t depth = GetProbeDepth();
    for (TBuffer* b = MostRecent; b != nullptr && depth > 0; b = b->Next, --depth) {
        if (b->Number == number) {
            MoveToHead(b);
            return b;
        }
    }
    return nullptr;
}

TBuffer* TBufferedFile::FindVictim() const {
    for (TBuffer* b = LeastRecent; b != nullptr; b = b->Prior) {
        if (!b->Modified && b->PinCount == 0) return b;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The buffers by number

bool TBufferedFile::FindBuffer(int32_t number, TBufferPosition& position) const {
    position = Buffers.lower_bound(number);
    return position != Buffers.end() && position->first == number;
}

TBuffer* TBufferedFile::CachedBuffer(int32_t number) const {
    TBufferPosition at;
    return FindBuffer(number, at) ? at->second.get() : nullptr;
}

TBufferedFile::TBufferList::node_type TBufferedFile::TakeOut(TBuffer* buffer, TBufferPosition& position) {
    TBufferPosition at;
    if (!FindBuffer(buffer->Number, at) || at->second.get() != buffer) RaiseBuffersCorrupt();
    // Only the entry taken out stops being a valid position.
    if (at == position) ++position;
    return Buffers.extract(at);
}

void TBufferedFile::InsertAt(TBufferPosition position, TBufferList::node_type entry) {
    assert(position == Buffers.end() || position->first > entry.key());
    assert(position == Buffers.begin() || std::prev(position)->first < entry.key());
    TBuffer* buffer = entry.mapped().get();
    // A number cached already refuses the entry, which the error then frees;
    // the buffer is in no chain yet, so nothing is left pointing at it.
    if (Buffers.insert(position, std::move(entry))->second.get() != buffer) RaiseBuffersCorrupt();
}

TBuffer* TBufferedFile::AddNewBuffer(int32_t bufferType, int32_t number, TBufferPosition position) {
    std::unique_ptr<TBuffer> buffer = NewBuffer();
    buffer->Clear(bufferType);
    buffer->SetNumber(number);
    TBuffer* result = buffer.get();
    assert(position == Buffers.end() || position->first > number);
    assert(position == Buffers.begin() || std::prev(position)->first < number);
    if (Buffers.emplace_hint(position, number, std::move(buffer))->second.get() != result) RaiseBuffersCorrupt();
    LinkAtHead(result);
    return result;
}

TBuffer* TBufferedFile::RecycleBuffer(int32_t bufferType, int32_t number, TBufferPosition& position) {
    TBuffer* victim = FindVictim();
    // Writing to make room would put changes on disk that a rollback must be
    // able to drop; inside a transaction the cache grows instead.
    if (victim == nullptr && !Table->InTransaction() && FlushBuffers(true)) victim = FindVictim();
    if (victim == nullptr) return nullptr;
    // The entry is moved, not freed and made anew: a miss allocates nothing.
    TBufferList::node_type entry = TakeOut(victim, position);
    Unlink(victim);
    victim->Clear(bufferType);
    victim->SetNumber(number);
    victim->SetSize(GetBufferSize());
    entry.key() = number;
    InsertAt(position, std::move(entry));
    LinkAtHead(victim);
    return victim;
}

TBuffer* TBufferedFile::ObtainBuffer(int32_t bufferType, int32_t number, TBufferPosition& position) {
    if (int32_t(Buffers.size()) < Capacity) return AddNewBuffer(bufferType, number, position);
    if (TBuffer* recycled = RecycleBuffer(bufferType, number, position)) return recycled;
    Capacity += GetGrowStep();
    return AddNewBuffer(bufferType, number, position);
}

bool TBufferedFile::EvictBuffer() {
    TBuffer* victim = FindVictim();
    if (victim == nullptr && !Table->InTransaction() && FlushBuffers(true)) victim = FindVictim();
    if (victim == nullptr) return false;
    TBufferPosition unused = Buffers.end();
    TBufferList::node_type entry = TakeOut(victim, unused);
    Unlink(victim);
    return true;
}

void TBufferedFile::FreeBuffers() {
    Buffers.clear();
    MostRecent = nullptr;
    LeastRecent = nullptr;
    WriteList.clear();
}

void TBufferedFile::TrimBuffers() {
    int32_t budget = GetMaxBufferCount();
    while (int32_t(Buffers.size()) > budget && EvictBuffer()) {
    }
    Capacity = std::max(int32_t(Buffers.size()), budget);
}

void TBufferedFile::ResizeReadBuffer(int32_t size) {
    if (int32_t(ReadBuffer.size()) < size) ReadBuffer.resize(size_t(size));
}

void TBufferedFile::ResizeWriteBuffer(int32_t size) {
    if (int32_t(WriteBuffer.size()) < size) WriteBuffer.resize(size_t(size));
}

// ---------------------------------------------------------------------------
// Reading

bool TBufferedFile::GetBuffer(TDataCursor* cursor, int32_t bufferType, int32_t number, bool readAhead,
                              int32_t direction, TBuffer*& buffer) {
    buffer = nullptr;
    if (number < 1) RaiseBuffersCorrupt();
    int32_t count = GetBufferCount();
    TBufferPosition at;
    if (number == count + 1) {
        CheckFull();
        // A buffer numbered past the end would be a second copy of the new unit.
        if (!Buffers.empty() && Buffers.rbegin()->first >= number) RaiseBuffersCorrupt();
        at = Buffers.end();
        buffer = ObtainBuffer(bufferType, number, at);
        buffer->Pin();
        IncBufferCount();
        return true;
    }
    buffer = FindRecent(number);
    if (buffer == nullptr && FindBuffer(number, at)) {
        buffer = at->second.get();
        MoveToHead(buffer);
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

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
    if (buffer != nullptr) buffer->Unpin();
}

void TBufferedFile::ReadBuffers(int32_t bufferType, int32_t number, int32_t count, int32_t direction,
                                TBuffer*& buffer) {
    buffer = nullptr;
    const int32_t recordSize = GetRecordSize();
    if (recordSize <= 0 || GetBufferSize() > recordSize) RaiseBuffersCorrupt();
    // The window is counted in 32 bits.
    count = std::max(1, std::min(count, std::numeric_limits<int32_t>::max() / recordSize));
    TReadWindow window(ReadLength, ReadPosition);
    ReadLength = count * recordSize;
    const int32_t first = direction == Backwards ? number - count + 1 : number;
    ReadPosition = UnitOffset(first);
    ResizeReadBuffer(ReadLength);

    // Units appended in the cache may not be in the file yet while the table
    // keeps its changes to itself (exclusive or in a transaction).
    const bool shortAllowed = (Exclusive || Table->InTransaction()) && Table->TableChanged();
    int32_t read;
    {
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, ReadPosition) != ReadPosition) RaiseFileError(VARNOK_READERR, GetTableName());
        read = Read(ReadBuffer.data(), ReadLength, shortAllowed);
    }

    // Only whole units count. Unit `number` comes last, so that the units read
    // ahead cannot push it out of the cache before it is returned.
    const int32_t units = read / recordSize;
    const int32_t last = first + units - 1;
    auto distribute = [&](int32_t unit) {
        const uint8_t* image = ReadBuffer.data() + int64_t(unit - first) * recordSize;
        TBufferPosition at;
        if (FindBuffer(unit, at)) {
            TBuffer* cached = at->second.get();
            if (!cached->Modified && cached->PinCount == 0) cached->LoadData(image);
            if (unit == number) buffer = cached;
            return;
        }
        TBuffer* fresh = ObtainBuffer(bufferType, unit, at);
        fresh->LoadData(image);
        if (unit == number) buffer = fresh;
    };
    if (direction == Backwards) {
        for (int32_t unit = first; unit <= last; ++unit) distribute(unit);
    } else {
        for (int32_t unit = last; unit >= first; --unit) distribute(unit);
    }
}

// ---------------------------------------------------------------------------
// Writing

bool TBufferedFile::FlushBuffers(bool makingRoom) {
    WriteList.clear();
    const int64_t windowEnd = ReadPosition + ReadLength - 1;
    for (const auto& [number, b] : Buffers) {
        if (!b->Modified) continue;
        if (b->PinCount > 0) {
            if (!makingRoom) RaiseBuffersCorrupt();
            continue;
        }
        int64_t offset = UnitOffset(number);
        if (offset < ReadPosition || offset > windowEnd) WriteList.push_back(b.get());
    }
    if (WriteList.empty()) return false;

    const int32_t recordSize = GetRecordSize();
    const int32_t bufferSize = GetBufferSize();
    if (recordSize <= 0 || bufferSize > recordSize) RaiseBuffersCorrupt();
    size_t start = 0;
    while (start < WriteList.size()) {
        size_t end = start + 1;
        while (end < WriteList.size() && WriteList[end]->Number == WriteList[end - 1]->Number + 1) ++end;
        const int32_t runLength = int32_t(end - start);
        ResizeWriteBuffer(runLength * recordSize);
        uint8_t* image = WriteBuffer.data();
        for (size_t k = start; k < end; ++k, image += recordSize) {
            // Bytes of the unit that the buffer does not fill go out as zeros.
            std::memset(image + bufferSize, 0, size_t(recordSize - bufferSize));
            WriteList[k]->SaveData(image);
        }
        try {
            TEngineFileLock hold(*this);
            const int64_t offset = UnitOffset(WriteList[start]->Number);
            if (Seek(SeekFromStart, offset) != offset) RaiseFileError(VARNOK_WRITEERR, GetTableName());
            Write(WriteBuffer.data(), runLength * recordSize);
        } catch (...) {
            // What did not reach the file is still a change to keep.
            for (size_t k = start; k < end; ++k) WriteList[k]->Modified = true;
            WriteList.clear();
            throw;
        }
        Table->SetTableChanged();
        start = end;
    }
    WriteList.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Inspection

std::vector<int32_t> TBufferedFile::RecentNumbers() const {
    std::vector<int32_t> numbers;
    for (TBuffer* b = MostRecent; b != nullptr; b = b->Next) numbers.push_back(b->Number);
    return numbers;
}

bool TBufferedFile::CacheIsConsistent() const {
    for (const auto& [number, b] : Buffers) {
        if (number < 1 || b == nullptr || b->Number != number) return false;
    }
    size_t chained = 0;
    const TBuffer* prior = nullptr;
    for (const TBuffer* b = MostRecent; b != nullptr; b = b->Next) {
        if (b->Prior != prior || ++chained > Buffers.size()) return false;
        TBufferPosition at;
        if (!FindBuffer(b->Number, at) || at->second.get() != b) return false;
        prior = b;
    }
    return chained == Buffers.size() && LeastRecent == prior;
}

}  // namespace varnok4
