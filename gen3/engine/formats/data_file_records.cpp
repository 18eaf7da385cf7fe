// The data file's record cache: records, reads with read-ahead, write-behind in
// runs, and the free-record list.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "gen3/engine/formats/data_file.h"
#include "gen3/support/engine_errors.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

// At most this many idle records wait for reuse; FreeRecordObject destroys one that comes back to
// a full pool.
constexpr size_t RecordPoolLimit = 64;

}  // namespace

// ---- TRecord ------------------------------------------------------------------------------

TRecord::TRecord(TDataFile& file) : File(file) { SetSize(file.GetRecordSize()); }

// The record borrows `room` instead of owning it. SetSize keeps Data there while the size fits
// `capacity`; a larger size moves the record to a buffer of its own. The room must outlive the
// record, which is why the slab destroys its records before its chunks.
TRecord::TRecord(TDataFile& file, uint8_t* room, int32_t capacity) : File(file), Data(room), Capacity(capacity) {
    SetSize(file.GetRecordSize());
}

// Zeroing the image also makes the status live (0). The link of a live record is its own number,
// so Number has to be set before this call.
void TRecord::Clear(bool newId) {
    std::memset(Data, 0, size_t(Size));
    if (newId) PutInt32(&Data[RecordLayout::RecordId], File.NextRecordId());
    PutInt32(&Data[RecordLayout::Link], Number);
    Modified = false;
}

// Unscrambles in the caller's buffer, so `image` holds plain bytes afterwards and cannot be loaded
// a second time.
void TRecord::LoadData(uint8_t* image) {
    if (File.IsEncrypted())
        varnok4::UnscrambleBuffer(image, size_t(Size), DataScrambleSeeds.A, DataScrambleSeeds.B);
    std::memcpy(Data, image, size_t(Size));
    // A live record's link is taken from Number, not from the file. A deleted record's link is the
    // next free record and must stay as read.
    if (GetStatus() == RecordLive) PutInt32(&Data[RecordLayout::Link], Number);
    Modified = false;
}

// Scrambles the copy only, because Data has to stay readable in the cache.
void TRecord::SaveData(uint8_t* image) {
    std::memcpy(image, Data, size_t(Size));
    if (File.IsEncrypted()) varnok4::ScrambleBuffer(image, size_t(Size), DataScrambleSeeds.A, DataScrambleSeeds.B);
    Modified = false;
}

void TRecord::SetStatus(uint8_t status) {
    Data[RecordLayout::Status] = status;
    Modified = true;
}

// Gives 0 for a live record, whose link is its own number and would otherwise look like a
// free-list entry.
int32_t TRecord::GetNextFree() const {
    return GetStatus() != RecordLive ? GetInt32(&Data[RecordLayout::Link]) : 0;
}

void TRecord::SetNextFree(int32_t next) {
    PutInt32(&Data[RecordLayout::Link], next);
    Modified = true;
}

void TRecord::SetRecordId(int32_t id) {
    PutInt32(&Data[RecordLayout::RecordId], id);
    Modified = true;
}

// Keeps the link of a live record in step with its number; a deleted record keeps its place in the
// free list.
void TRecord::SetPhysicalNumber(uint32_t number) {
    if (number == Number) return;
    Number = number;
    if (GetStatus() == RecordLive) PutInt32(&Data[RecordLayout::Link], number);
}

void TRecord::SetSize(int32_t size) {
    // Every record holds at least its header, whatever the table's size says.
    const int32_t bytes = std::max(size, RecordHeaderSize);
    // An unchanged size keeps the contents; every other path below leaves a zeroed image. With a
    // capacity of 200, a change to 100 clears and reuses the buffer, while 300 allocates a new
    // one.
    if (bytes == Size && Data != nullptr) return;
    if (bytes > Capacity || Data == nullptr) {
        Owned = std::make_unique<uint8_t[]>(size_t(bytes));
        Data = Owned.get();
        Capacity = bytes;
    } else {
        std::memset(Data, 0, size_t(bytes));
    }
    Size = bytes;
}

// Copies the header bytes too. With unequal sizes only the shorter length is copied, and the rest
// of a longer target keeps its old bytes.
void TRecord::Assign(const TRecord& other) {
    Modified = other.Modified;
    Number = other.Number;
    std::memcpy(Data, other.Data, size_t(std::min(Size, other.Size)));
}

bool TRecord::SameData(const uint8_t* bytes) const { return std::memcmp(Data, bytes, size_t(Size)) == 0; }

// Leaves the 9 header bytes alone, so status, link and record id survive an update of the fields.
// `image` is laid out as a whole record, header included.
void TRecord::PutFieldData(const uint8_t* image) {
    std::memcpy(Data + RecordHeaderSize, image + RecordHeaderSize, size_t(Size - RecordHeaderSize));
    Modified = true;
}

// ---- The pool ---------------------------------------------------------------------------

std::unique_ptr<TRecord> TDataFile::AllocRecordObject() {
    std::unique_ptr<TRecord> record;
    if (Pool.empty()) {
        record = std::make_unique<TRecord>(*this);
    } else {
        record = std::move(Pool.back());
        Pool.pop_back();
        // The pooled record may date from a time when the table had another record size.
        record->SetSize(GetRecordSize());
    }
    // Number goes to 0 first because Clear copies it into the link.
    record->Number = 0;
    record->Clear(false);
    record->ResetPins();
    return record;
}

void TDataFile::FreeRecordObject(std::unique_ptr<TRecord> record) {
    if (record && Pool.size() < RecordPoolLimit) Pool.push_back(std::move(record));
}

// ---- The slab -------------------------------------------------------------------------------

TRecord* TRecordSlab::Take(int32_t size) {
    TRecord* record = nullptr;
    if (!Spare.empty()) {
        record = Spare.back();
        Spare.pop_back();
        record->SetSize(size);
    } else {
        // Only the last chunk is looked at. It is passed over when it is full or when its images
        // are too small for the present record size.
        if (Chunks.empty() || Chunks.back().Made == Chunks.back().Room ||
            Chunks.back().ImageSize < std::max(size, RecordHeaderSize)) {
            // Chunks grow with the slab, so that a large cache takes few of them.
            TChunk chunk;
            // The first chunk has 16 records and so has the second; then the room follows the
            // total made so far: 32, 64 and on up to 4096.
            chunk.Room = int32_t(std::clamp<size_t>(Made, 16, 4096));
            chunk.ImageSize = std::max(size, RecordHeaderSize);
            chunk.Images = std::make_unique_for_overwrite<uint8_t[]>(size_t(chunk.Room) * size_t(chunk.ImageSize));
            // Raw memory: records are constructed in it one at a time as they are taken, so `Made`
            // tells how many objects exist.
            chunk.Records = static_cast<TRecord*>(::operator new(sizeof(TRecord) * size_t(chunk.Room)));
            Chunks.push_back(std::move(chunk));
        }
        TChunk& chunk = Chunks.back();
        record = new (chunk.Records + chunk.Made)
            TRecord(File, chunk.Images.get() + size_t(chunk.Made) * size_t(chunk.ImageSize), chunk.ImageSize);
        ++chunk.Made;
        ++Made;
        record->SetSize(size);
    }
    // The image is the cache's to clear once the record has its number.
    record->Number = 0;
    record->Modified = false;
    record->ResetPins();
    return record;
}

// Every record must have been given back first, since their memory goes away here.
void TRecordSlab::Release() {
    assert(Out() == 0);
    for (TChunk& chunk : Chunks) {
        // Records built by placement new need an explicit destructor call, and only the first
        // `Made` places hold one.
        for (int32_t i = 0; i < chunk.Made; ++i) chunk.Records[i].~TRecord();
        ::operator delete(chunk.Records);
    }
    Chunks.clear();
    Spare.clear();
    Made = 0;
}

TCachedBuffer* TDataFile::AllocBufferObject() { return Slab.Take(GetRecordSize()); }

void TDataFile::FreeBufferObject(TCachedBuffer* buffer) { Slab.Give(static_cast<TRecord*>(buffer)); }

void TDataFile::ClearBufferObject(TCachedBuffer* buffer) { static_cast<TRecord*>(buffer)->Clear(false); }

bool TDataFile::CacheInTransaction() { return Table.InTransaction(); }

// With 3 fields and 100-byte records the records begin at 127 + 3 x 768 = 2431, so record 2 lies
// at 2531. The widening to 64 bits comes before the product, which can pass the 32-bit range.
int64_t TDataFile::ImageOffset(uint32_t number) {
    return RecordsOffset() + (int64_t(number) - 1) * GetRecordSize();
}

void TDataFile::SaveImage(TCachedBuffer* buffer, uint8_t* image) { static_cast<TRecord*>(buffer)->SaveData(image); }

void TDataFile::WriteImages(int64_t offset, const uint8_t* images, int32_t bytes) {
    WriteAt(offset, images, bytes);
    Table.MarkWritten();
}

// The byte budget and the count both bind, and at least one record is allowed. A budget of 1000000
// bytes with 500-byte records gives 2000, which a maximum count of 1000 cuts to 1000. A record
// size of 0 must not reach the division.
int32_t TDataFile::CacheLimit() {
    const TTableCacheSettings settings = Table.CacheSettings();
    const int32_t recordSize = GetRecordSize();
    if (recordSize == 0) return std::max(1, settings.MaxDataBufferCount);
    return std::max(1, std::min(settings.MaxDataBufferSize / recordSize, settings.MaxDataBufferCount));
}

// ---- Reading and appending ----------------------------------------------------------------

bool TDataFile::GetRecord(TDataCursor* cursor, int32_t number, bool readAhead, bool askCursor, int32_t direction,
                          TRecord*& out) {
    out = nullptr;
    if (number <= 0) RaiseTableError(VARNOK_FILECORRUPT);
    const int32_t next = GetNextRecordNumber();
    // Asking for the slot just past the last one appends: nothing is read, and the slot count in
    // the header goes up once the record is pinned.
    if (number == next) {
        // The end of the new record, not its start, has to fit in the largest file size.
        if (number > MaxRecordCount || RecordsOffset() + int64_t(number) * GetRecordSize() > MaxTableFileSize)
            RaiseTableError(VARNOK_TABLEFULL);
        out = static_cast<TRecord*>(Cache.Acquire(uint32_t(number)));
        out->Pin();
        PutInt32(&Header[DataHeader::NextRecord], next + 1);
        SetHeaderModifiedFlag();
        return true;
    }
    TCachedBuffer* cached = Cache.Find(uint32_t(number));
    if (!cached) {
        // A true result from the refresh ends the call with false and no record pinned, so the
        // caller has to start over.
        if (!Table.CacheSettings().StrictChangeDetection && Table.LockReadAndRefresh(cursor)) return false;
        // The refresh may have dropped or reloaded what was cached.
        cached = Cache.Find(uint32_t(number));
    }
    if (cached) {
        out = static_cast<TRecord*>(cached);
    } else {
        int32_t count = 1;
        if (readAhead && askCursor)
            count = Table.CountSequentialRecords(cursor, PerRead, direction);
        else if (readAhead)
            count = std::min(PerRead, GetNextRecordNumber() - number);
        // The run stays inside the record slots the file has.
        const int32_t room = direction == 1 ? GetNextRecordNumber() - number : number;
        // With 100 slots in the file, a forward read from record 95 covers at most 6 records, 95
        // to 100; a backward one from there at most 95.
        count = std::clamp(count, 1, std::max(1, std::min(room, PerRead)));
        out = ReadRecords(number, count, direction);
    }
    if (!out || out->Number != uint32_t(number)) {
        out = nullptr;
        RaiseTableError(VARNOK_FILECORRUPT);
    }
    // The pin is the caller's, to be given back through ReleaseRecord.
    out->Pin();
    return true;
}

TRecord* TDataFile::ReadRecords(int32_t number, int32_t count, int32_t direction) {
    const int32_t recordSize = GetRecordSize();
    // A backward run ends at the wanted record: number 10 with count 4 reads records 7 to 10.
    const int32_t first = direction == 1 ? number : number - count + 1;
    const int64_t position = RecordsOffset() + int64_t(first - 1) * recordSize;
    return static_cast<TRecord*>(Cache.ReadWindow(
        position, uint32_t(first), count, uint32_t(number), recordSize, ReadArea,
        [&](uint8_t* area, int32_t bytes) {
            return ReadAt(position, area, bytes, ShortReadAccepted(Table, Exclusive()));
        },
        [](TCachedBuffer* record, uint8_t* image) { static_cast<TRecord*>(record)->LoadData(image); }));
}

// ---- Writing and dropping -------------------------------------------------------------------

bool TDataFile::FlushRecords() { return Cache.Flush(); }

void TDataFile::FreeRecords() {
    Cache.FreeAll();
    // Every record of the cache is back: the slab's memory can go.
    Slab.Release();
}

void TDataFile::TrimRecords() { Cache.Trim(CacheLimit()); }

bool TDataFile::EvictOne() { return Cache.EvictOne(); }

// ---- The free-record list -------------------------------------------------------------------

int32_t TDataFile::GetFreeRecord() {
    // The result is either the head of the free list or the next unused slot, and callers tell
    // them apart by comparing with GetNextRecordNumber. A table without a primary key always
    // appends.
    const int32_t first = GetInt32(&Header[DataHeader::FirstFreeRecord]);
    return first != 0 && !Table.HasNoPrimaryKey() ? first : GetNextRecordNumber();
}

void TDataFile::SetFreeRecord(int32_t record) {
    if (GetInt32(&Header[DataHeader::FirstFreeRecord]) == record) return;
    PutInt32(&Header[DataHeader::FirstFreeRecord], record);
    SetHeaderModifiedFlag();
}

bool TDataFile::AllocateRecord(TDataCursor* cursor, TRecord*& out) {
    const int32_t number = GetFreeRecord();
    // Has to be worked out before GetRecord, which raises the next record number when it appends.
    // A record from a reused slot comes back with its deleted status and old bytes still in place.
    const bool reused = number != GetNextRecordNumber();
    if (!GetRecord(cursor, number, false, false, 1, out)) return false;
    // A reused slot must be a deleted record whose link stays inside the file:
    // anything else would overwrite a live record or send the list astray. An
    // appended record's link reads 0, which keeps the list empty.
    if (reused) {
        const int32_t link = out->GetNextFree();
        if (out->GetStatus() != RecordDeleted || link < 0 || link >= GetNextRecordNumber() || link == number) {
            ReleaseRecord(out);
            out = nullptr;
            RaiseTableError(VARNOK_FILECORRUPT);
        }
        SetFreeRecord(link);
    } else {
        SetFreeRecord(out->GetNextFree());
    }
    return true;
}

// Puts the record at the front of the free list: with 7 as the head, deleting 4 links 4 to 7 and
// makes 4 the head. For an empty list GetFreeRecord gives the next unused slot, which is stored as
// 0, the end of the list.
void TDataFile::DeleteRecord(TRecord* record) {
    const int32_t first = GetFreeRecord();
    record->SetStatus(RecordDeleted);
    record->SetNextFree(first == GetNextRecordNumber() ? 0 : first);
    SetFreeRecord(int32_t(record->Number));
}

}  // namespace varnok3
