// The data file of a table and its cached records.
//
// `TDataFile` owns the format of data_file_format.h: the 512-byte header with the
// table's settings and counters, the field descriptors, and the fixed-size
// physical records, which it caches as `TRecord` buffers through the buffer cache
// of buffered_file.h. The owning table (`TTableFileOwner`) supplies the cipher,
// the password check and the cursors' callbacks.
//
// Invariants:
// - In memory the header is authoritative while the table's write lock is held;
//   `ReadHeader` and `HeaderChanged` reload it when another program may have
//   written it. It is written only by `WriteHeader`, never enciphered.
// - `Fields` holds exactly `Header.FieldCount` descriptors while the file is
//   open; positions are 1-based, -1 and -2 name the two system fields, which are
//   held in memory only.
// - An open file's record size is at least the 25-byte record header, so every
//   `TRecord` can hold its header. Field offsets inside the record are checked by
//   `VerifyHeader`, which every ordinary open of a table runs; repair opens skip
//   it so that `VerifyAndRepair` can mend them.
// - Deleted records form a list through their link bytes, headed in the header;
//   inserting takes the head, deleting pushes onto it. Records are never removed
//   except by `Truncate` (and table optimisation, which rewrites the table).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/formats/data_file_format.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/formats/table_file.h"
#include "gen4/engine/formats/table_file_owner.h"
#include "gen4/support/md5.h"

namespace varnok4 {

class TDataFile;

// One physical record in the cache: record size bytes, the 25-byte record
// header first.
class TRecord : public TBuffer {
public:
    explicit TRecord(TDataFile* owner);

    // Takes the file image, deciphered when the table is encrypted.
    void LoadData(const uint8_t* image) override;
    // Gives the record to the file image, enciphered when the table is encrypted.
    void SaveData(uint8_t* image) override;

    uint8_t GetStatus() const;
    void SetStatus(uint8_t status);
    // The next deleted record when this one is deleted, else 0.
    int32_t GetNextFree() const;
    void SetNextFree(int32_t number);
    int32_t GetRecordID() const;
    void SetRecordID(int32_t id);
    TMD5Digest GetRecordHash() const;
    void SetRecordHash(const TMD5Digest& hash);
    // A live record's own number in its link bytes; the buffer stays unmodified.
    void SetPhysicalNumber(int32_t number);

private:
    TDataFile* DataFile() const;
};

class TDataFile : public TTableFile {
public:
    // Defines the two system fields.
    explicit TDataFile(TTableFileOwner& table);
    ~TDataFile() override;

    // --- Engine file --------------------------------------------------------
    std::string GetTableName() override;
    // Opens the file and reads its header and descriptors: 12035 for an older
    // version byte, 12036 for a newer one or a foreign signature, 8961 for a
    // header whose counts cannot be used, 10498 when no password opens an
    // encrypted table. A failed open leaves the file closed.
    void Open() override;
    // Frees the descriptors, then closes.
    void Close() override;
    // A new file: zeroed header and descriptors, version 6, the engine's
    // signature digest, next physical record 1, header modified.
    void CreateFile() override;

    // --- Layout for the cache -----------------------------------------------
    std::unique_ptr<TBuffer> NewBuffer() override;
    [[noreturn]] void RaiseBuffersCorrupt() override;
    // 9479 unless one more record stays below the engine's record limit and the
    // file with it does not pass the engine's file size limit.
    void CheckFull() override;
    void IncBufferCount() override;
    int32_t GetMaxBufferCount() override;
    int32_t GetReadAheadLimit() override;
    bool KeepsSpans() override { return true; }
    int32_t GetRecordSize() override;
    int32_t GetBufferSize() override;
    int64_t GetDataOffset() override;
    int32_t GetBufferCount() override;
    int32_t GetChangeCount() override;
    int32_t GetProbeDepth() override;
    int32_t GetGrowStep() override;
    int32_t GetReadAheadCount(TDataCursor* cursor, int32_t direction) override;
    void ReadHeader() override;
    bool WriteHeader(bool force) override;
    void MarkHeaderModified() override;
    void ResetUnitCounts() override;
    // Generations of the set of live records: `CountGeneration` steps by one
    // with every change of the record count made here; `ReloadGeneration`
    // takes a value no file of the process had before whenever the records
    // may have changed otherwise (a re-read header that differs, a rollback,
    // a truncate), so the pair is never reused.
    // Unlike the header's change counter neither moves when a commit writes
    // the header, so a list of live records kept in step with its own
    // deletions outlives the commit.
    uint64_t GetCountGeneration() const { return CountGeneration; }
    uint64_t GetReloadGeneration() const { return ReloadGeneration; }
    void NoteRecordsReloaded();
    // Raises 8961 (15878 for a locale not installed) at the first fault.
    void VerifyHeader() override;
    // Logs each fault through the cursor and, unless `verifyOnly`, mends it.
    bool VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) override;

    // --- Field descriptors --------------------------------------------------
    // Replaces the descriptors by copies and computes the record size: 9498 for
    // a 129th BLOB field, 9477 for a record above 65534 bytes (nothing changes
    // then). Header and descriptors are marked modified.
    void SetFieldDescriptors(std::span<const TFieldDescriptor> descriptors);
    void ReadFieldDescriptors();
    // Writes the descriptors when they are marked modified.
    void WriteFieldDescriptors();
    // Position 1..field count, or -1 / -2 for the system fields; nullptr otherwise.
    TFieldDescriptor* GetFieldDescriptor(int32_t position);
    // The descriptor with this field number (system fields included), its
    // position noted in its in-memory part; nullptr when none.
    TFieldDescriptor* FindFieldDescriptor(int32_t number);
    // "RecordID" and "RecordHash" first, then the stored names; without regard
    // to case. nullptr when none.
    TFieldDescriptor* FindFieldByName(const std::string& name);
    // The position of a name: -1 RecordID, -2 RecordHash, 0 none.
    int32_t GetFieldNumber(const std::string& name);
    // Replaces number, name, subtype, description, required flag and the
    // minimum, maximum and default texts of the descriptor at `position`
    // (1..field count; other positions change nothing).
    void SetFieldDescriptor(int32_t position, const TFieldDescriptor& descriptor);
    bool DescriptorsModified() const { return FieldsModified; }

    // --- Header values ------------------------------------------------------
    std::array<uint8_t, TDataFileLayout::HeaderSize> GetHeader() const;
    const TDataFileHeader& Header() const { return Values; }
    bool HeaderModified() const { return Modified; }
    int32_t GetRecordCount() const { return Values.RecordCount; }
    void SetRecordCount(int32_t count);
    void IncRecordCount();
    void DecRecordCount();
    int32_t GetFieldCount() const { return Values.FieldCount; }
    // The BLOB fields the descriptors hold. A sound header counts the same (an
    // open refuses one that does not); a verify or repair of a damaged one
    // still finds every memo.
    int32_t GetBlobFieldCount() const { return BlobFields; }
    int32_t GetLastRecordId() const { return Values.LastRecordId; }
    void SetLastRecordId(int32_t id);
    // The last RecordID + 1 (2147483647 is followed by 1), stored and returned.
    int32_t NextRecordId();
    int32_t GetLastAutoIncValue() const { return Values.LastAutoIncValue; }
    void SetLastAutoIncValue(int32_t value);
    // The last BLOB stamp + 1 (2147483647 is followed by 1), stored and returned.
    int32_t NextBlobStamp();
    int32_t GetBlobBlockSize() const { return Values.BlobBlockSize; }
    int32_t GetIndexPageSize() const { return Values.IndexPageSize; }
    // A repair's mend of a page size the index file disagrees with.
    void SetIndexPageSize(int32_t size);
    uint32_t GetLocaleId() const { return Values.LocaleId; }
    uint16_t GetUserMajorVersion() const { return Values.UserMajorVersion; }
    uint16_t GetUserMinorVersion() const { return Values.UserMinorVersion; }
    const std::string& GetDescription() const { return Values.Description; }
    // The date-time of the last header write.
    double GetLastUpdated() const { return Values.LastUpdated + TDataFileLayout::LastUpdatedBias; }
    bool IsEncrypted() const { return Values.Encrypted != 0; }
    const TMD5Digest& GetPasswordDigest() const { return Values.PasswordDigest; }
    // The head of the free-record list, else the next physical record number.
    int32_t GetFreeRecord() const;
    void SetFreeRecord(int32_t number);
    // Stores the table settings of a creation or alteration (the description cut
    // to 100 characters) and marks the header modified.
    void SetHeaderInfo(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                       bool encrypted, const TMD5Digest& passwordDigest, const std::string& description,
                       int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue);

    // --- Lock bytes between programs (true on success) -----------------------
    bool LockRecord(int32_t number);
    // The record's lock, waiting until `deadline` for another program to let
    // it go (see `TEngineFile::LockRangeWaiting`).
    TRangeWait LockRecordWaiting(int32_t number, std::chrono::steady_clock::time_point deadline);
    bool UnlockRecord(int32_t number);
    // Every record lock byte at once; fails while any record lock is held.
    bool LockRecordRegion();
    bool UnlockRecordRegion();
    bool LockSemaphore(int32_t number);
    bool UnlockSemaphore(int32_t number);

    // --- Remote tables ------------------------------------------------------
    // The header, the table password (servers from engine version 41600 on) and
    // the descriptors from the reply in hand.
    void ReadRemoteHeader();
    // Physical record count, last auto-increment value, last-update date-time and
    // record count: from the reply in hand, or from a record block.
    void ReadRemoteCounters();
    void ReadBlockCounters(TReplyFieldReader& block);
    // The same four values as a cursor state carries them: the physical count as
    // reported (the header keeps it plus one) and the date-time in days since
    // 1899-12-30 (the header keeps it minus 693594).
    void SetRemoteCounters(int32_t physicalCount, int32_t lastAutoInc, double lastUpdated, int32_t recordCount);

    // The server version from which a table's headers carry its password.
    static constexpr int64_t RemotePasswordVersion = 41600;

    TTableFileOwner& Owner() const { return *TableOwner; }

private:
    // The header changed in memory; the next flush writes it.
    void SetHeaderModified();
    // The counts the rest of the engine sizes buffers by: 8961 when out of range.
    void CheckOpenedHeader();
    void CheckReloadedHeader() override { CheckOpenedHeader(); }
    void ReadCounters(TReplyFieldReader& reader);
    // Counts the BLOB fields of `Fields` anew.
    void CountBlobFields();
    // The header and field checks of VerifyHeader and VerifyAndRepair.
    enum class CheckMode { Raise, Verify, Repair };
    bool CheckHeader(CheckMode mode, TDataCursor* cursor);

    TTableFileOwner* const TableOwner;
    TDataFileHeader Values;                 // the header as last read or changed
    bool Modified = false;                  // the header differs from the file
    uint64_t CountGeneration;               // see GetCountGeneration
    uint64_t ReloadGeneration;              // see GetReloadGeneration
    std::vector<TFieldDescriptor> Fields;   // the stored fields, in position order
    bool FieldsModified = false;            // the descriptors differ from the file
    int32_t BlobFields = 0;                 // type-3 fields among `Fields`
    TFieldDescriptor RecordIdField;         // system field -1
    TFieldDescriptor RecordHashField;       // system field -2
};

}  // namespace varnok4
