// The data file of a generation-3 table: its header, field descriptors and the
// record cache.
//
// The in-memory header is the authority while the file is open: it is written
// only by `WriteHeader` (forced, or when modified) and replaced by `ReadHeader` or
// by `HeaderChanged` when another program changed the file. Every header write
// and every `MarkHeaderModified` raises the change counter by one; other programs
// compare it to notice changes. The header itself is never scrambled (its
// encrypted flag must stay readable); descriptors and records of an encrypted
// table are.
//
// Record cache: cursors ask `GetRecord` for record n and get a pinned record from
// the cache, an appended one, or one of a run read ahead with one file read.
// Changed records stay cached until `FlushRecords` writes them in runs of
// consecutive numbers; inside a transaction nothing is written and the cache
// grows. Deleted records form a free list through their headers, reused only
// when the table has a primary index (without one, the natural order is the
// order of insertion, so records are always appended).
//
// Values read from the file are bounded before use: a field count above 1024, a
// record size that disagrees with the descriptors, or a record count beyond the
// file's limits is header corruption (8961), never an out-of-bounds access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/buffer_cache.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/table_file_owner.h"

namespace varnok3 {

class TDataFile;

// One cached record: its image (record header and field values). The image
// lies in room of the record's own, or in room the data file's slab lent it
// (records of the cache) as long as it fits there.
class TRecord : public TCachedBuffer {
public:
    explicit TRecord(TDataFile& file);
    // A record whose image lies in `room` (`capacity` bytes, not owned) while
    // it fits.
    TRecord(TDataFile& file, uint8_t* room, int32_t capacity);
    TRecord(const TRecord&) = delete;
    TRecord& operator=(const TRecord&) = delete;

    // Zeroes the image; with `newId` bytes 5-8 take the file's next record id;
    // bytes 1-4 the record number; not modified.
    void Clear(bool newId);
    // Takes a file image (unscrambled in place when the table is encrypted); a
    // live record's bytes 1-4 become its number; not modified.
    void LoadData(uint8_t* image);
    // The image for the file (scrambled when encrypted); not modified.
    void SaveData(uint8_t* image);

    uint8_t GetStatus() const { return Data[RecordLayout::Status]; }
    void SetStatus(uint8_t status);
    // The next free record of a deleted record; 0 for a live one.
    int32_t GetNextFree() const;
    void SetNextFree(int32_t next);
    int32_t GetRecordId() const { return GetInt32(&Data[RecordLayout::RecordId]); }
    void SetRecordId(int32_t id);
    // Renumbers; a live record's bytes 1-4 follow (not marked modified).
    void SetPhysicalNumber(uint32_t number);
    void SetSize(int32_t size);
    // Takes another record's modified flag, number and as much of its image as
    // both hold.
    void Assign(const TRecord& other);
    // True when the first record-size bytes equal the image.
    bool SameData(const uint8_t* bytes) const;
    // Copies the field values (after the record header) from an image; modified.
    void PutFieldData(const uint8_t* image);
    uint8_t* GetData() { return Data; }
    const uint8_t* GetData() const { return Data; }
    int32_t DataSize() const { return Size; }

private:
    TDataFile& File;
    uint8_t* Data = nullptr;          // `Size` bytes, in `Owned` or in lent room
    int32_t Size = 0;
    int32_t Capacity = 0;             // bytes `Data` can hold
    std::unique_ptr<uint8_t[]> Owned;  // the record's own room; null while it uses lent room
};

// The records of a data file's cache, made in chunks of many records with
// their images beside them: a growing cache costs one allocation a chunk
// instead of two a record. Records handed back are kept for the next taker;
// the chunks go only all at once, when no record is out.
class TRecordSlab {
public:
    explicit TRecordSlab(TDataFile& file) : File(file) {}
    ~TRecordSlab() { Release(); }
    TRecordSlab(const TRecordSlab&) = delete;
    TRecordSlab& operator=(const TRecordSlab&) = delete;

    // A record of `size` bytes, number 0, unpinned; its image is left as it
    // was (the cache clears it when it gives the record a number).
    TRecord* Take(int32_t size);
    void Give(TRecord* record) { Spare.push_back(record); }
    // Records taken and not given back.
    size_t Out() const { return Made - Spare.size(); }
    // Frees every chunk (the records must all be back).
    void Release();

private:
    struct TChunk {
        TRecord* Records = nullptr;  // `Made` of `Room` constructed
        int32_t Room = 0;
        int32_t Made = 0;
        std::unique_ptr<uint8_t[]> Images;  // `Room` images of `ImageSize` bytes
        int32_t ImageSize = 0;
    };
    TDataFile& File;
    std::vector<TChunk> Chunks;
    std::vector<TRecord*> Spare;
    size_t Made = 0;
};

class TDataFile : public TFileHandler, private TBufferCacheClient {
public:
    explicit TDataFile(TTableFileOwner& owner);
    ~TDataFile() override;

    // Opens the file, reads and checks the header (12035 for another version,
    // 8961 for more than 1024 fields or a record size that cannot hold the
    // descriptors), reads the descriptors and sizes the cache. A failure leaves
    // the file closed.
    void Open() override;
    // Drops the descriptors and every cached record (unwritten ones too).
    void Close() override;

    // ---- Header
    void ReadHeader();
    // Writes the header when forced or modified (change counter + 1, engine
    // version, last update now); false when nothing was written.
    bool WriteHeader(bool force);
    // True (and the stored header taken) when another writer raised the counter.
    bool HeaderChanged();
    void MarkHeaderModified();
    const TDataHeaderImage& GetHeader() const { return Header; }
    // A new header and descriptors in memory (written with the table's next
    // flush), then the file is created. 9498 for more than 128 BLOB fields, 9477
    // for a record size above 65535; 9492 for more than 1024 fields and 10000 for
    // a stored size other than the field's type gives (tables that could never
    // be opened again).
    void CreateHeader(uint16_t languageId, uint16_t sortId, int16_t userMajor, int16_t userMinor, bool encrypted,
                      const std::string& password, const std::string& description, uint16_t blobBlockSize,
                      const std::vector<TFieldDescriptor>& fields);
    void CheckVersion();
    // Checks the header and descriptors against each other and the file size:
    // 12035, 15878 (locale not installed) or 8961.
    void VerifyHeader();

    // ---- Header values
    int32_t GetChangeCount() const { return GetInt32(&Header[DataHeader::ChangeCount]); }
    int32_t GetFieldCount() const { return GetUInt16(&Header[DataHeader::FieldCount]); }
    int32_t GetBlobFieldCount() const { return GetInt16(&Header[DataHeader::BlobFieldCount]); }
    int32_t GetRecordSize() const { return GetUInt16(&Header[DataHeader::RecordSize]); }
    int32_t GetBlobBlockSize() const;  // 512 for a stored 0
    uint16_t GetLanguageId() const { return GetUInt16(&Header[DataHeader::LanguageId]); }
    uint16_t GetSortId() const { return GetUInt16(&Header[DataHeader::SortId]); }
    int32_t GetLastRecordId() const { return GetInt32(&Header[DataHeader::LastRecordId]); }
    void SetLastRecordId(int32_t id);
    int32_t GetNextRecordNumber() const { return GetInt32(&Header[DataHeader::NextRecord]); }
    int32_t GetRecordFileCount() const { return GetNextRecordNumber() - 1; }
    bool IsEncrypted() const { return Header[DataHeader::Encrypted] != 0; }
    bool IsHeaderModified() const { return Header[DataHeader::Modified] != 0; }
    // The id counters: they wrap from 2147483647 to 1; the header is modified.
    int32_t NextRecordId();
    int32_t NextBlobId();
    // The password as given when encrypted; empty otherwise.
    std::string GetPassword() const;
    std::string GetDescription() const;
    void SetHeaderInfo(const std::string& password, const std::string& description, int32_t lastRecordId,
                       int16_t userMajor, int16_t userMinor);
    // The start of record 1 in the file.
    int64_t RecordsOffset() const { return DataHeaderSize + int64_t(FieldDescriptorSize) * GetFieldCount(); }

    // ---- Field descriptors (positions 1..field count)
    void ReadFieldDescriptors();
    bool WriteFieldDescriptors();
    const TFieldDescriptor& GetFieldDescriptor(int32_t position) const;
    // Changes with every change of the field descriptors (unique in the process).
    uint64_t GetFieldsStamp() const { return FieldsStamp; }
    // The first descriptor with that number / name (without case), with its
    // position filled in; false (out untouched) when none.
    bool FindFieldDescriptor(int32_t number, TFieldDescriptor& out) const;
    bool FindFieldByName(std::string_view name, TFieldDescriptor& out) const;
    int32_t GetFieldNumber(std::string_view name) const;  // position, 0 when none
    // Replaces number, name, subtype, description, required flag and the three
    // value texts; keeps type, sizes and record offset.
    void SetFieldDescriptor(int32_t position, const TFieldDescriptor& field);

    // ---- Locks (one attempt each; the table byte retries)
    bool LockRecord(int32_t record);
    bool UnlockRecord(int32_t record);
    bool LockTransactionByte();
    bool UnlockTransactionByte();

    // ---- Record cache
    // A pinned record n, or false without one when the table had changed on a
    // cache miss. `readAhead` reads a run: as far as the cursor will go when
    // `askCursor`, else forwards to at most the last record. Record 0, or a
    // record the read did not deliver, is 8962; appending beyond 200,000,000
    // records or 4,000,000,000 bytes is 9479.
    bool GetRecord(TDataCursor* cursor, int32_t number, bool readAhead, bool askCursor, int32_t direction,
                   TRecord*& out);
    void ReleaseRecord(TRecord* record) {
        if (record) record->Unpin();
    }
    bool FlushRecords();
    void FreeRecords();
    void TrimRecords();
    bool EvictOne();
    // A record for a new row: a reused free one (tables with a primary index)
    // or an appended one.
    bool AllocateRecord(TDataCursor* cursor, TRecord*& out);
    // Puts the record on the free list.
    void DeleteRecord(TRecord* record);
    int32_t GetFreeRecord();
    void SetFreeRecord(int32_t record);
    int32_t RecordsPerRead() const { return PerRead; }
    const TBufferCache& RecordCache() const { return Cache; }
    std::unique_ptr<TRecord> AllocRecordObject();
    void FreeRecordObject(std::unique_ptr<TRecord> record);

    TTableFileOwner& Owner() { return Table; }

    // ---- Remote tables: the server opens the file, and its replies carry these.
    // The in-memory header (127 bytes) and the field descriptors (768 bytes
    // each, as many as that header counts), as the server holds them.
    void ReadRemoteDefinitions(const uint8_t* header, const uint8_t* descriptors);
    // The record count (next record := count + 1), the last record ID and the
    // platform date-time of the last update.
    void ReadRemoteCounters(int32_t recordCount, int32_t lastRecordId, double lastUpdate);

private:
    // TBufferCacheClient
    TCachedBuffer* AllocBufferObject() override;
    void FreeBufferObject(TCachedBuffer* buffer) override;
    void ClearBufferObject(TCachedBuffer* buffer) override;
    bool CacheInTransaction() override;
    int32_t ImageSize() override { return GetRecordSize(); }
    int64_t ImageOffset(uint32_t number) override;
    void SaveImage(TCachedBuffer* buffer, uint8_t* image) override;
    void WriteImages(int64_t offset, const uint8_t* images, int32_t bytes) override;
    [[noreturn]] void RaiseCacheCorrupt() override;

    [[noreturn]] void RaiseTableError(uint16_t code, const std::string& field = {}) const;
    TRecord* ReadRecords(int32_t number, int32_t count, int32_t direction);
    int32_t CacheLimit();
    void SetHeaderModifiedFlag();
    void FreeFieldDescriptors() {
        Fields.clear();
        FieldsChanged();
    }
    void FieldsChanged();
    // Replaces the descriptors with `count` 768-byte images.
    void TakeFieldDescriptors(const uint8_t* images, int32_t count);

    TTableFileOwner& Table;
    TDataHeaderImage Header{};
    bool DescriptorsModified = false;
    std::vector<TFieldDescriptor> Fields;  // positions 1.. at index 0..
    uint64_t FieldsStamp = 0;              // new with every change of `Fields`
    int32_t PerRead = 0;                   // records per read; 0 while closed
    std::vector<uint8_t> ReadArea;
    std::vector<uint8_t> WriteArea;
    TRecordSlab Slab;  // the cache's records (goes after the cache)
    TBufferCache Cache;
    std::vector<std::unique_ptr<TRecord>> Pool;  // spare records of the cursors, at most 64
};

}  // namespace varnok3
