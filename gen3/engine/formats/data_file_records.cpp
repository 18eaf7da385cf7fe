// The data file's record cache: records, reads with read-ahead, write-behind in
// runs, and the free-record list.
#include <algorithm>
#include <cstring>

#include "gen3/engine/formats/data_file.h"
#include "gen3/support/engine_errors.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

constexpr size_t RecordPoolLimit = 64;

}  // namespace

// ---- TRecord ------------------------------------------------------------------------------

TRecord::TRecord(TDataFile& file) : File(file) { SetSize(file.GetRecordSize()); }

void TRecord::Clear(bool newId) {
    std::fill(Data.begin(), Data.end(), 0);
    if (newId) PutInt32(&Data[RecordLayout::RecordId], File.NextRecordId());
    PutInt32(&Data[RecordLayout::Link], Number);
    Modified = false;
}

void TRecord::LoadData(uint8_t* image) {
    if (File.IsEncrypted())
        varnok4::UnscrambleBuffer(image, Data.size(), DataScrambleSeeds.A, DataScrambleSeeds.B);
    std::memcpy(Data.data(), image, Data.size());
    if (GetStatus() == RecordLive) PutInt32(&Data[RecordLayout::Link], Number);
    Modified = false;
}

void TRecord::SaveData(uint8_t* image) {
    std::memcpy(image, Data.data(), Data.size());
    if (File.IsEncrypted()) varnok4::ScrambleBuffer(image, Data.size(), DataScrambleSeeds.A, DataScrambleSeeds.B);
    Modified = false;
}

void TRecord::SetStatus(uint8_t status) {
    Data[RecordLayout::Status] = status;
    Modified = true;
}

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

void TRecord::SetPhysicalNumber(uint32_t number) {
    if (number == Number) return;
    Number = number;
    if (GetStatus() == RecordLive) PutInt32(&Data[RecordLayout::Link], number);
}

void TRecord::SetSize(int32_t size) {
    // Every record holds at least its header, whatever the table's size says.
    const size_t bytes = size_t(std::max(size, RecordHeaderSize));
    if (bytes != Data.size()) Data.assign(bytes, 0);
}

void TRecord::Assign(const TRecord& other) {
    Modified = other.Modified;
    Number = other.Number;
    std::memcpy(Data.data(), other.Data.data(), std::min(Data.size(), other.Data.size()));
}

bool TRecord::SameData(const uint8_t* bytes) const { return std::memcmp(Data.data(), bytes, Data.size()) == 0; }

void TRecord::PutFieldData(const uint8_t* image) {
    std::memcpy(Data.data() + RecordHeaderSize, image + RecordHeaderSize, Data.size() - RecordHeaderSize);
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
        record->SetSize(GetRecordSize());
    }
    record->Number = 0;
    record->Clear(false);
    record->ResetPins();
    return record;
}

void TDataFile::FreeRecordObject(std::unique_ptr<TRecord> record) {
    if (record && Pool.size() < RecordPoolLimit) Pool.push_back(std::move(record));
}

TCachedBuffer* TDataFile::AllocBufferObject() { return AllocRecordObject().release(); }

void TDataFile::FreeBufferObject(TCachedBuffer* buffer) {
    FreeRecordObject(std::unique_ptr<TRecord>(static_cast<TRecord*>(buffer)));
}

void TDataFile::ClearBufferObject(TCachedBuffer* buffer) { static_cast<TRecord*>(buffer)->Clear(false); }

bool TDataFile::CacheInTransaction() { return Table.InTransaction(); }

int64_t TDataFile::ImageOffset(uint32_t number) {
    return RecordsOffset() + (int64_t(number) - 1) * GetRecordSize();
}

void TDataFile::SaveImage(TCachedBuffer* buffer, uint8_t* image) { static_cast<TRecord*>(buffer)->SaveData(image); }

void TDataFile::WriteImages(int64_t offset, const uint8_t* images, int32_t bytes) {
    WriteAt(offset, images, bytes);
    Table.MarkWritten();
}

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
    if (number == next) {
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
        count = std::clamp(count, 1, std::max(1, std::min(room, PerRead)));
        out = ReadRecords(number, count, direction);
    }
    if (!out || out->Number != uint32_t(number)) {
        out = nullptr;
        RaiseTableError(VARNOK_FILECORRUPT);
    }
    out->Pin();
    return true;
}

TRecord* TDataFile::ReadRecords(int32_t number, int32_t count, int32_t direction) {
    const int32_t recordSize = GetRecordSize();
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

void TDataFile::FreeRecords() { Cache.FreeAll(); }

void TDataFile::TrimRecords() { Cache.Trim(CacheLimit()); }

bool TDataFile::EvictOne() { return Cache.EvictOne(); }

// ---- The free-record list -------------------------------------------------------------------

int32_t TDataFile::GetFreeRecord() {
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

void TDataFile::DeleteRecord(TRecord* record) {
    const int32_t first = GetFreeRecord();
    record->SetStatus(RecordDeleted);
    record->SetNextFree(first == GetNextRecordNumber() ? 0 : first);
    SetFreeRecord(int32_t(record->Number));
}

}  // namespace varnok3
