/*
 * Runs a table's record file: a header, the field descriptors behind it, then fixed-size records
 * that the buffer cache holds as `TRecord` buffers and places by the layout answers given here. An
 * open decodes and checks the header first, since the descriptors and the records are sized from
 * it. Local changes gather in `Values` and `Fields` under two separate modified flags, and
 * `WriteHeader` and `WriteFieldDescriptors` take them to disk. A generation number is renewed
 * whenever the records may have changed behind this object's back. For a remote table the same
 * members are filled from the server's reply.
 */
#include "gen4/engine/formats/data_file.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/os_file.h"
#include "platform/datetime.h"
#include "platform/sametext.h"

namespace varnok4 {

using L = TDataFileLayout;

namespace {

// One sequence for every data file of the process, so that no two generations
// anywhere are equal.
uint64_t NextRecordsGeneration() {
    // `fetch_add` returns the value before the addition, so the first generation is 1 and 0 is not
    // handed out. Relaxed order is enough: the numbers have to differ, but no other data is
    // published through them.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Precondition: the process's engine exists. The lock layout, the cache limits and the signature
// digest all come from it.
TDataEngine& Engine() {
    TDataEngine* engine = GetDataEngine();
    assert(engine != nullptr);
    return *engine;
}

// Number and position get the same negative value, so a system field is found under -1 or -2 by
// either. The offset is the place of the value inside the record header.
TFieldDescriptor SystemField(int16_t number, const char* name, FieldTypeCode type, uint8_t subtype,
                             uint16_t size, uint16_t physicalSize, uint16_t offset) {
    TFieldDescriptor field;
    field.SetNumber(number);
    field.SetName(name);
    field.SetType(type);
    field.SetSubtype(subtype);
    field.SetDeclaredSize(size);
    field.SetPhysicalSize(physicalSize);
    field.SetNullOffset(offset);
    field.SetPosition(number);
    return field;
}

// The subtype of the RecordHash system field.
constexpr uint8_t RecordHashSubtype = 100;

}  // namespace

// ---------------------------------------------------------------------------
// TRecord

TRecord::TRecord(TDataFile* owner) : TBuffer(owner) {}

// The constructor takes nothing but a `TDataFile`, which is what makes the unchecked cast hold.
TDataFile* TRecord::DataFile() const { return static_cast<TDataFile*>(Owner); }

// The base takes the bytes as stored and they are then deciphered in this buffer; the caller's
// image stays enciphered.
void TRecord::LoadData(const uint8_t* image) {
    TBuffer::LoadData(image);
    if (DataFile()->IsEncrypted()) DataFile()->Owner().DecryptBuffer({Data.data(), size_t(Size)});
}

// Enciphers the outgoing image and not `Data`, so the cached record stays readable after it has
// been written. The base must fill the image first.
void TRecord::SaveData(uint8_t* image) {
    TBuffer::SaveData(image);
    if (DataFile()->IsEncrypted()) {
        DataFile()->Owner().EncryptBuffer({image, size_t(DataFile()->GetBufferSize())});
    }
}

uint8_t TRecord::GetStatus() const {
    assert(Size >= L::RecordHeaderSize);
    return Data[L::StatusOffset];
}

void TRecord::SetStatus(uint8_t status) {
    assert(Size >= L::RecordHeaderSize);
    Data[L::StatusOffset] = status;
    MarkModified();
}

// The link bytes have two uses: the next free record in a deleted record, the physical number in
// others. Answering 0 for a record in use keeps its own number from being followed as a free-list
// link.
int32_t TRecord::GetNextFree() const {
    assert(Size >= L::RecordHeaderSize);
    return GetStatus() == L::StatusDeleted ? GetInt32LE(&Data[L::LinkOffset]) : 0;
}

// Writes the link whatever the status is; `GetNextFree` gives it back once the status is deleted.
void TRecord::SetNextFree(int32_t number) {
    assert(Size >= L::RecordHeaderSize);
    PutInt32LE(&Data[L::LinkOffset], number);
    MarkModified();
}

int32_t TRecord::GetRecordID() const {
    assert(Size >= L::RecordHeaderSize);
    return GetInt32LE(&Data[L::RecordIdOffset]);
}

void TRecord::SetRecordID(int32_t id) {
    assert(Size >= L::RecordHeaderSize);
    PutInt32LE(&Data[L::RecordIdOffset], id);
    MarkModified();
}

TMD5Digest TRecord::GetRecordHash() const {
    assert(Size >= L::RecordHeaderSize);
    TMD5Digest hash;
    std::memcpy(hash.data(), &Data[L::RecordHashOffset], hash.size());
    return hash;
}

void TRecord::SetRecordHash(const TMD5Digest& hash) {
    assert(Size >= L::RecordHeaderSize);
    std::memcpy(&Data[L::RecordHashOffset], hash.data(), hash.size());
    MarkModified();
}

// Overwrites the same four bytes as the free-list link, so the link of a deleted record must have
// been read before this call. Unlike the other setters it leaves the modified mark as it was.
void TRecord::SetPhysicalNumber(int32_t number) {
    assert(Size >= L::RecordHeaderSize);
    PutInt32LE(&Data[L::LinkOffset], number);
}

// ---------------------------------------------------------------------------
// TDataFile: life

TDataFile::TDataFile(TTableFileOwner& table)
    : TTableFile(table, false),
      TableOwner(&table),
      CountGeneration(0),
      ReloadGeneration(NextRecordsGeneration()),
      RecordIdField(SystemField(-1, "RecordID", dtInteger, dstNone, 0, 4, L::RecordIdOffset)),
      RecordHashField(
          SystemField(-2, "RecordHash", dtBytes, RecordHashSubtype, 16, 16, L::RecordHashOffset)) {}

// Whoever kept the earlier number can tell by comparing that what it knew of the records no longer
// holds.
void TDataFile::NoteRecordsReloaded() { ReloadGeneration = NextRecordsGeneration(); }

TDataFile::~TDataFile() = default;

std::string TDataFile::GetTableName() { return TableOwner->GetTableName(); }

void TDataFile::Open() {
    OpenTableFile(
        [&] {
            // Whatever was known of the records of the file open before is
            // no longer known.
            NoteRecordsReloaded();
            Values = {};
            Fields.clear();
            BlobFields = 0;
            FieldsModified = false;
        },
        [&] {
            // The order matters: the header's sizes are checked before `FieldCount` decides how
            // much is read, and the password before the descriptors are deciphered.
            CheckOpenedHeader();
            if (IsEncrypted()) TableOwner->CheckPassword(Values.PasswordDigest);
            ReadFieldDescriptors();
        });
}

// The counts the rest of the engine sizes buffers by.
void TDataFile::CheckOpenedHeader() {
    if (!DataFileHeaderSizesInRange(Values)) RaiseTableError(VARNOK_HEADERCORRUPT);
    // No table holds more records than the largest lock layout can lock (the
    // one of large-file support, so that no sound table is refused by an engine
    // set up without it); the count kept from here on must not overflow.
    static const int32_t MostRecords = ComputeLockLayout(true).MaxTableRecords;
    if (Values.RecordCount > MostRecords) RaiseTableError(VARNOK_HEADERCORRUPT);
}

// Descriptor changes not yet written are dropped here, so `WriteFieldDescriptors` has to run
// before the close.
void TDataFile::Close() {
    Fields.clear();
    BlobFields = 0;
    FieldsModified = false;
    TBufferedFile::Close();
}

// `RecordSize` and `FieldCount` stay 0 until `SetFieldDescriptors` sets them, which must happen
// before the first record is added.
void TDataFile::CreateFile() {
    TBufferedFile::CreateFile();
    NoteRecordsReloaded();
    Values = {};
    Fields.clear();
    BlobFields = 0;
    Values.Version = L::CurrentVersion;
    Values.SignatureDigest = Engine().EngineSignatureDigest();
    // `NextRecord` is the number of records in the file plus one, so 1 means an empty file. The 0
    // left by the reset would make `GetBufferCount` answer -1.
    Values.NextRecord = 1;
    SetHeaderModified();
}

// ---------------------------------------------------------------------------
// Layout for the cache

std::unique_ptr<TBuffer> TDataFile::NewBuffer() { return std::make_unique<TRecord>(this); }

void TDataFile::RaiseBuffersCorrupt() { RaiseTableError(VARNOK_FILECORRUPT); }

// Tests the file as it would be with one more record. The sum is made in 64 bits because it can
// pass the 32-bit range: 10,000,000 records of 300 bytes already take 3,000,000,000 bytes.
void TDataFile::CheckFull() {
    const TLockLayout& layout = Engine().LockLayout();
    int64_t count = GetBufferCount();
    int64_t expectedSize = GetDataOffset() + (count + 1) * int64_t(GetRecordSize());
    if (count >= layout.MaxTableRecords || expectedSize > layout.MaxTableFileSize) {
        RaiseTableError(VARNOK_TABLEFULL);
    }
}

// Counts places in the file. `RecordCount` is a separate value, kept through `SetRecordCount`, and
// does not move here.
void TDataFile::IncBufferCount() {
    ++Values.NextRecord;
    SetHeaderModified();
}

int32_t TDataFile::GetMaxBufferCount() {
    TDataEngine& engine = Engine();
    return MaxBufferCountFor(GetRecordSize(), int32_t(sizeof(TRecord)), engine.MaxTableDataBufferSize(),
                             engine.MaxTableDataBufferCount());
}

// At most half the cache, so one read ahead cannot push out everything held. A capacity of 9 gives
// 4; a capacity of 1 gives 0, which is raised to 1 so that a read still fetches something.
int32_t TDataFile::GetReadAheadLimit() { return std::max(Capacity / 2, 1); }

int32_t TDataFile::GetRecordSize() { return Values.RecordSize; }

int32_t TDataFile::GetBufferSize() { return Values.RecordSize; }

// The records start behind the descriptors, so the field count must be settled before any record
// is read or written.
int64_t TDataFile::GetDataOffset() { return DataOffsetFor(Values.FieldCount); }

int32_t TDataFile::GetBufferCount() { return Values.NextRecord - 1; }

int32_t TDataFile::GetChangeCount() { return Values.ChangeCount; }

int32_t TDataFile::GetProbeDepth() { return 4; }

int32_t TDataFile::GetGrowStep() { return 64; }

// With a limit of 25, a cursor asking for 40 gets 25 and one asking for 0 gets 1. The inner `max`
// keeps the upper bound from falling below the lower one, for which `std::clamp` is undefined.
int32_t TDataFile::GetReadAheadCount(TDataCursor* cursor, int32_t direction) {
    return std::clamp(TableOwner->CursorReadAheadCount(cursor, direction), 1, std::max(ReadAheadLimit, 1));
}

// ---------------------------------------------------------------------------
// Header

void TDataFile::ReadHeader() {
    std::array<uint8_t, L::HeaderSize> image{};
    ReadHeaderImage(image);
    // Both are saved before the decode overwrites them. Changes made here and not written are lost
    // to the decode, so `changedHere` alone calls for a new generation, even when the counters
    // happen to match. Otherwise the counters decide: a change count of 17 in memory and 18 in the
    // file means the header was written in between.
    const TDataFileHeader before = Values;
    const bool changedHere = Modified;
    DecodeDataFileHeader(image, Values);
    // The byte tells how the header was when it was written; for this fresh copy the state is kept
    // in `Modified`.
    Values.Modified = 0;
    Modified = false;
    // A header that reads back as this program left it says nothing changed.
    if (changedHere || Values.ChangeCount != before.ChangeCount || Values.RecordCount != before.RecordCount ||
        Values.NextRecord != before.NextRecord || Values.FreeRecord != before.FreeRecord)
        NoteRecordsReloaded();
}

// The callback encodes the header at the time of the write, so the image carries the values and
// the date of that moment.
bool TDataFile::WriteHeader(bool force) {
    return WriteHeaderWith(force, Modified, Values.ChangeCount,
                           [&](std::span<uint8_t, L::HeaderSize> image, bool modified) {
                               Values.LastUpdated = platform::Now() - L::LastUpdatedBias;
                               // The flag is meant for the image alone. It goes back to 0 after
                               // the encoding, the state `ReadHeader` leaves too, so that
                               // `GetHeader` does not hand out a stale flag.
                               Values.Modified = modified ? 1 : 0;
                               EncodeDataFileHeader(Values, image);
                               Values.Modified = 0;
                           });
}

// Moves the change count even when no other header value changes, so that a `ReadHeader` comparing
// it with an older copy sees a difference.
void TDataFile::MarkHeaderModified() {
    Values.ChangeCount = NextCounterValue(Values.ChangeCount);
    SetHeaderModified();
}

// Raises the flag and tells the table, but leaves the change count alone; that is the work of
// `MarkHeaderModified`.
void TDataFile::SetHeaderModified() {
    Modified = true;
    TableOwner->SetTableChanged();
}

// Resets the counts and not the layout: record size and descriptors stay. `LastBlobStamp` stays as
// well, so stamps given out later go on from the old ones instead of starting over and matching
// values read before.
void TDataFile::ResetUnitCounts() {
    NoteRecordsReloaded();
    Values.ChangeCount = 0;
    Values.FreeRecord = 0;
    Values.NextRecord = 1;
    Values.LastRecordId = 0;
    Values.LastAutoIncValue = 0;
    Values.RecordCount = 0;
    SetHeaderModified();
}

// Encodes the values in memory, including changes not yet written, so the image can differ from
// the file's.
std::array<uint8_t, L::HeaderSize> TDataFile::GetHeader() const {
    std::array<uint8_t, L::HeaderSize> image{};
    EncodeDataFileHeader(Values, image);
    return image;
}

// ---------------------------------------------------------------------------
// Header values

void TDataFile::SetRecordCount(int32_t count) {
    // Moves before the equality test, so that a call which leaves the count the same can still be
    // noticed.
    ++CountGeneration;
    if (Values.RecordCount == count) return;
    Values.RecordCount = count;
    SetHeaderModified();
}

void TDataFile::IncRecordCount() { SetRecordCount(Values.RecordCount + 1); }

void TDataFile::DecRecordCount() { SetRecordCount(Values.RecordCount - 1); }

void TDataFile::SetLastRecordId(int32_t id) {
    if (Values.LastRecordId == id) return;
    Values.LastRecordId = id;
    SetHeaderModified();
}

// The ID is used up by the call, whether or not a record is then written with it.
int32_t TDataFile::NextRecordId() {
    Values.LastRecordId = NextCounterValue(Values.LastRecordId);
    SetHeaderModified();
    return Values.LastRecordId;
}

void TDataFile::SetIndexPageSize(int32_t size) {
    if (Values.IndexPageSize == size) return;
    Values.IndexPageSize = size;
    SetHeaderModified();
}

void TDataFile::SetLastAutoIncValue(int32_t value) {
    if (Values.LastAutoIncValue == value) return;
    Values.LastAutoIncValue = value;
    SetHeaderModified();
}

// BLOB readers recognise a rewritten value by a stamp other than the one in their record. The
// counter is therefore kept in the header: a stamp given out twice would make a new chain pass for
// the old one.
int32_t TDataFile::NextBlobStamp() {
    Values.LastBlobStamp = NextCounterValue(Values.LastBlobStamp);
    SetHeaderModified();
    return Values.LastBlobStamp;
}

// The place a new record takes: the head of the free list or, without one, the place behind the
// last record. With `FreeRecord` 0 and `NextRecord` 101 the answer is 101, a record the file does
// not have yet, so the caller must append it.
int32_t TDataFile::GetFreeRecord() const {
    return Values.FreeRecord != 0 ? Values.FreeRecord : Values.NextRecord;
}

void TDataFile::SetFreeRecord(int32_t number) {
    if (Values.FreeRecord == number) return;
    Values.FreeRecord = number;
    SetHeaderModified();
}

void TDataFile::SetHeaderInfo(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                              bool encrypted, const TMD5Digest& passwordDigest,
                              const std::string& description, int32_t indexPageSize,
                              int32_t blobBlockSize, int32_t lastAutoIncValue) {
    Values.LocaleId = localeId;
    Values.UserMajorVersion = userMajorVersion;
    Values.UserMinorVersion = userMinorVersion;
    Values.Encrypted = encrypted ? 1 : 0;
    Values.PasswordDigest = passwordDigest;
    // A longer description is cut, not refused; the limit counts bytes.
    Values.Description = description.substr(0, L::MaxDescriptionLength);
    Values.IndexPageSize = indexPageSize;
    Values.BlobBlockSize = blobBlockSize;
    Values.LastAutoIncValue = lastAutoIncValue;
    SetHeaderModified();
}

// ---------------------------------------------------------------------------
// Field descriptors

void TDataFile::SetFieldDescriptors(std::span<const TFieldDescriptor> descriptors) {
    // Sizes and limits are worked out in locals first, so a refusal leaves the old descriptors and
    // header values whole. The sum is 64-bit so that it cannot overflow before it is compared.
    int64_t recordSize = L::RecordHeaderSize;
    int32_t blobFields = 0;
    for (const TFieldDescriptor& field : descriptors) {
        // The increment runs for BLOB fields alone, because `&&` stops at the type test. Exactly
        // the maximum count still passes.
        if (field.Type() == dtBlob && ++blobFields > L::MaxBlobFieldCount) RaiseTableError(VARNOK_BLOBLIMIT);
        // A stored field takes one byte more than its physical size, for the NULL byte ahead of
        // the value. Computed fields take no room in the record.
        if (!field.Computed()) recordSize += int64_t(field.PhysicalSize()) + 1;
    }
    // Rounds up to a multiple of the alignment. With an alignment of 8, for example, 61 becomes 68
    // / 8 * 8 = 64, while 64 stays 64. The limit is tested on the rounded size, since that is the
    // size stored.
    recordSize = (recordSize + L::RecordSizeAlignment - 1) / L::RecordSizeAlignment * L::RecordSizeAlignment;
    if (recordSize > L::MaxRecordSize) RaiseTableError(VARNOK_RECTOOBIG);

    // From here the layout changes: the field count moves the data offset and the record size
    // moves the records behind the first. Records already in the file would no longer be found
    // where they lie, so this belongs before any are written.
    Fields.assign(descriptors.begin(), descriptors.end());
    BlobFields = blobFields;
    Values.FieldCount = uint16_t(Fields.size());
    Values.BlobFieldCount = uint16_t(blobFields);
    Values.RecordSize = uint16_t(recordSize);
    SetHeaderModified();
    FieldsModified = true;
}

void TDataFile::ReadFieldDescriptors() {
    size_t count = Values.FieldCount;
    std::vector<uint8_t> image(count * L::FieldDescriptorSize);
    if (count > 0) ReadAt(L::HeaderSize, image.data(), int32_t(image.size()), false);
    // Deciphered in one run over all descriptors, as `WriteFieldDescriptors` enciphers them. The
    // two must stay alike.
    if (IsEncrypted() && !image.empty()) TableOwner->DecryptBuffer(image);
    Fields.assign(count, TFieldDescriptor{});
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(Fields[i].Bytes.data(), &image[i * L::FieldDescriptorSize], L::FieldDescriptorSize);
    }
    CountBlobFields();
    FieldsModified = false;
}

// Counts the descriptors themselves and does not rely on the `BlobFieldCount` stored in the
// header.
void TDataFile::CountBlobFields() {
    BlobFields = int32_t(
        std::count_if(Fields.begin(), Fields.end(), [](const TFieldDescriptor& f) { return f.Type() == dtBlob; }));
}

void TDataFile::WriteFieldDescriptors() {
    if (!FieldsModified) return;
    // Each descriptor is appended whole: the image is never cleared first.
    std::vector<uint8_t> image;
    image.reserve(Fields.size() * L::FieldDescriptorSize);
    for (const TFieldDescriptor& field : Fields)
        image.insert(image.end(), field.Bytes.data(), field.Bytes.data() + L::FieldDescriptorSize);
    if (!image.empty()) {
        if (IsEncrypted()) TableOwner->EncryptBuffer(image);
        // Held over both the seek and the write: another use of the file between them could move
        // the position and send the descriptors elsewhere.
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, L::HeaderSize) != L::HeaderSize) RaiseTableError(VARNOK_WRITEERR);
        TEngineFile::Write(image.data(), int32_t(image.size()));
    }
    if (TableOwner->ForceBufferFlush()) Flush();
    // Cleared last, so that after a failed seek or write the next call tries again.
    FieldsModified = false;
}

// Positions are 1-based, with -1 and -2 for the system fields; 0 and anything else out of range
// gives null. The pointer leads into `Fields` and is no longer valid once the list is replaced or
// cleared, as by `SetFieldDescriptors`, `Open` or `Close`.
TFieldDescriptor* TDataFile::GetFieldDescriptor(int32_t position) {
    if (position == -1) return &RecordIdField;
    if (position == -2) return &RecordHashField;
    if (position < 1 || position > int32_t(Fields.size())) return nullptr;
    return &Fields[size_t(position - 1)];
}

// Searches by the field's own number, which need not be its place in the list.
TFieldDescriptor* TDataFile::FindFieldDescriptor(int32_t number) {
    if (number == RecordIdField.Number()) return &RecordIdField;
    if (number == RecordHashField.Number()) return &RecordHashField;
    for (size_t i = 0; i < Fields.size(); ++i) {
        if (Fields[i].Number() == number) {
            // Brings the stored position up to date with the place found: a field numbered 7 that
            // stands third gets position 3. This does not set `FieldsModified`, so by itself it
            // causes no write.
            Fields[i].SetPosition(int16_t(i + 1));
            return &Fields[i];
        }
    }
    return nullptr;
}

// The lookup answers 0 for an unknown name, so the negative positions of the system fields have to
// pass the test.
TFieldDescriptor* TDataFile::FindFieldByName(const std::string& name) {
    int32_t position = GetFieldNumber(name);
    return position == 0 ? nullptr : GetFieldDescriptor(position);
}

// Returns the position, not the descriptor's number. The system names are compared first, so a
// table field of the same name cannot be reached by name.
int32_t TDataFile::GetFieldNumber(const std::string& name) {
    if (platform::SameText(name, RecordIdField.NameView())) return -1;
    if (platform::SameText(name, RecordHashField.NameView())) return -2;
    for (size_t i = 0; i < Fields.size(); ++i) {
        if (platform::SameText(name, Fields[i].NameView())) return int32_t(i + 1);
    }
    return 0;
}

// Takes over what leaves the record layout alone. Type, sizes and offset keep their old values, so
// the records in the file still fit. A position outside the list, the system fields' included, is
// ignored without an error.
void TDataFile::SetFieldDescriptor(int32_t position, const TFieldDescriptor& descriptor) {
    if (position < 1 || position > int32_t(Fields.size())) return;
    TFieldDescriptor& field = Fields[size_t(position - 1)];
    field.SetNumber(descriptor.Number());
    field.SetName(descriptor.Name());
    field.SetSubtype(descriptor.Subtype());
    field.SetDescription(descriptor.Description());
    field.SetRequired(descriptor.Required());
    field.SetMinimumText(descriptor.MinimumText());
    field.SetMaximumText(descriptor.MaximumText());
    field.SetDefaultText(descriptor.DefaultText());
    FieldsModified = true;
}

// ---------------------------------------------------------------------------
// Lock bytes: record n is the byte n below the end of the lock region, the
// record region the M bytes below it, semaphore n the byte n below that region.

bool TDataFile::LockRecord(int32_t number) {
    // With a region end of 1000, record 1 is byte 999 and record 5 byte 995. The range check
    // matters because a number outside it would name a byte used for something else: 0 is the
    // region end itself, and a number too high reaches down to the semaphores. False stands for a
    // bad number as well as for a lock not obtained.
    const TLockLayout& layout = Engine().LockLayout();
    if (number < 1 || number > layout.MaxTableRecords) return false;
    return LockRange(true, layout.DataFileLockRegionEnd - number, 1);
}

// Locks the same byte as `LockRecord`, so the two exclude each other. A bad number is reported as
// a wait that cannot be made, at once and without using up the deadline.
TRangeWait TDataFile::LockRecordWaiting(int32_t number, std::chrono::steady_clock::time_point deadline) {
    const TLockLayout& layout = Engine().LockLayout();
    if (number < 1 || number > layout.MaxTableRecords) return TRangeWait::CannotWait;
    return LockRangeWaiting(layout.DataFileLockRegionEnd - number, 1, deadline);
}

// Must compute the same byte and length as the lock, or the record would stay locked.
bool TDataFile::UnlockRecord(int32_t number) {
    const TLockLayout& layout = Engine().LockLayout();
    if (number < 1 || number > layout.MaxTableRecords) return false;
    return LockRange(false, layout.DataFileLockRegionEnd - number, 1);
}

// Covers the bytes of the single record locks, so it conflicts with a record lock held by another
// program. With an end of 1000 and a length of 100 it takes bytes 900..999, where record 100 is
// byte 900 and record 1 byte 999.
bool TDataFile::LockRecordRegion() {
    const TLockLayout& layout = Engine().LockLayout();
    return LockRange(true, layout.DataFileLockRegionEnd - layout.RecordLockRegionLength,
                    layout.RecordLockRegionLength);
}

bool TDataFile::UnlockRecordRegion() {
    const TLockLayout& layout = Engine().LockLayout();
    return LockRange(false, layout.DataFileLockRegionEnd - layout.RecordLockRegionLength,
                    layout.RecordLockRegionLength);
}

// Semaphores are 1-based too: with a base of 900, semaphore 1 is byte 899, just outside the record
// region of the example above, so the two kinds of lock do not meet.
bool TDataFile::LockSemaphore(int32_t number) {
    const TLockLayout& layout = Engine().LockLayout();
    if (number < 1 || number > layout.SemaphoreCount) return false;
    return LockRange(true, layout.SemaphoreLockBase - number, 1);
}

bool TDataFile::UnlockSemaphore(int32_t number) {
    const TLockLayout& layout = Engine().LockLayout();
    if (number < 1 || number > layout.SemaphoreCount) return false;
    return LockRange(false, layout.SemaphoreLockBase - number, 1);
}

// ---------------------------------------------------------------------------
// Remote tables: every field is checked against the width it must have, so a
// malformed reply can neither overrun a header nor leave it half-filled.

namespace {

// The width must match exactly; a longer field is refused like a shorter one. The callers decode
// the result without a check of their own and depend on this.
std::vector<uint8_t> ReadSizedField(TReplyFieldReader& reader, size_t size, TDataFile& file) {
    std::vector<uint8_t> field = reader.ReadReplyField();
    if (field.size() != size) {
        Engine().RaiseEngineError(VARNOK_UNCOMPRESS,
                                  {.DatabaseName = file.GetDatabaseName(), .TableName = file.GetTableName()});
    }
    return field;
}

}  // namespace

void TDataFile::ReadRemoteHeader() {
    TReplyFieldReader& reply = TableOwner->RemoteReply();
    std::vector<uint8_t> image = ReadSizedField(reply, L::HeaderSize, *this);
    // Decoded into locals. `Values` and `Fields` are replaced after the last field has been read,
    // so a reply that breaks off halfway leaves the header and descriptors held before.
    TDataFileHeader header;
    DecodeDataFileHeader(std::span<const uint8_t, L::HeaderSize>(image.data(), L::HeaderSize), header);
    header.Modified = 0;
    // Checked before the count sizes the descriptor list and the number of reply fields to read.
    if (header.FieldCount > L::MaxFieldCount) RaiseTableError(VARNOK_HEADERCORRUPT);
    // The reply's fields carry no names and are told apart by their order. Asking a server below
    // this version for the password would take the first descriptor in its place.
    if (TableOwner->ServerEngineVersion() >= RemotePasswordVersion) {
        std::vector<uint8_t> password = reply.ReadReplyField();
        TableOwner->SetRemotePassword(std::string(password.begin(), password.end()));
    }
    std::vector<TFieldDescriptor> fields(header.FieldCount);
    for (TFieldDescriptor& field : fields) {
        std::vector<uint8_t> bytes = ReadSizedField(reply, L::FieldDescriptorSize, *this);
        std::memcpy(field.Bytes.data(), bytes.data(), L::FieldDescriptorSize);
    }
    Values = header;
    Modified = false;
    Fields = std::move(fields);
    CountBlobFields();
    FieldsModified = false;
}

// One statement for each field, because the reply's order must be kept and C++ leaves the order
// open in which function arguments are evaluated. The vector behind each `data()` lives until its
// statement ends, long enough for the decode.
void TDataFile::ReadCounters(TReplyFieldReader& reader) {
    int32_t physicalCount = GetInt32LE(ReadSizedField(reader, 4, *this).data());
    int32_t lastAutoInc = GetInt32LE(ReadSizedField(reader, 4, *this).data());
    double lastUpdated = GetDoubleLE(ReadSizedField(reader, 8, *this).data());
    int32_t recordCount = GetInt32LE(ReadSizedField(reader, 4, *this).data());
    SetRemoteCounters(physicalCount, lastAutoInc, lastUpdated, recordCount);
}

// Sets the values without the modified mark, since they are the server's state and not a local
// change. The generation is renewed even when the counts are equal, as the records may differ all
// the same.
void TDataFile::SetRemoteCounters(int32_t physicalCount, int32_t lastAutoInc, double lastUpdated,
                                  int32_t recordCount) {
    // The server sends the number of records while the header keeps the next one: 250 becomes 251,
    // and `GetBufferCount` answers 250 again.
    Values.NextRecord = NextCounterValue(physicalCount);
    Values.LastAutoIncValue = lastAutoInc;
    Values.LastUpdated = lastUpdated - L::LastUpdatedBias;
    Values.RecordCount = recordCount;
    NoteRecordsReloaded();
}

void TDataFile::ReadRemoteCounters() { ReadCounters(TableOwner->RemoteReply()); }

// The same four fields in the same order, taken from the reader passed in instead of the table's
// reply in hand.
void TDataFile::ReadBlockCounters(TReplyFieldReader& block) { ReadCounters(block); }

}  // namespace varnok4
