// The data file's header side: open and close, the header, its counters and the
// field descriptors, and the data file's locks.
#include "gen3/engine/formats/data_file.h"

#include <atomic>
#include <cstring>

#include "gen3/engine/formats/table_file_locks.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/value_types.h"
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"
#include "platform/datetime.h"
#include "platform/sametext.h"

namespace varnok3 {

namespace {

// The day number of 1899-12-30 that the header's date-time is kept below.
constexpr double HeaderDateBase = 693594.0;

// The cast to unsigned matters where char is signed: a character above 127 would otherwise be
// negative and be cut off as if it were a space. The result is a view into the caller's text and
// lasts only as long as that text.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && uint8_t(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && uint8_t(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

// Scrambles / unscrambles the characters of a short string in place (the
// length byte stays plain).
void ScrambleShortString(uint8_t* field, int width, bool scramble) {
    // The length byte may come straight from a file, so it is capped at the field's width; a byte
    // of 255 in a narrower field would otherwise carry the work past its end.
    const size_t length = std::min<size_t>(field[0], size_t(width));
    if (length == 0) return;
    if (scramble)
        varnok4::ScrambleBuffer(field + 1, length, TextScrambleSeeds.A, TextScrambleSeeds.B);
    else
        varnok4::UnscrambleBuffer(field + 1, length, TextScrambleSeeds.A, TextScrambleSeeds.B);
}

// A counter of the header: + 1, from 2147483647 to 1.
int32_t NextCounter(uint8_t* field) {
    // 7 becomes 8, and 2147483647 is first set to 0 and then raised to 1, so a counter that starts
    // at 0 or above never yields 0 and never overflows.
    int32_t value = GetInt32(field);
    if (value == INT32_MAX) value = 0;
    PutInt32(field, ++value);
    return value;
}

}  // namespace

TDataFile::TDataFile(TTableFileOwner& owner) : Table(owner), Slab(*this), Cache(*this, 64) {}

TDataFile::~TDataFile() {
    // The qualified name makes plain that this class's own Close runs, as virtual calls in a
    // destructor do not reach further down. It returns at once on a file that is not open, which
    // is why the records are freed again below.
    TDataFile::Close();
    // The cache's records belong to the slab: they go back before both go.
    FreeRecords();
}

void TDataFile::RaiseTableError(uint16_t code, const std::string& field) const {
    RaiseEngineError(code, {.DatabaseName = Table.DatabaseName(), .TableName = Table.TableName(), .FieldName = field});
}

// The cache calls this through its client interface when a number is listed twice or a listed
// object is missing.
void TDataFile::RaiseCacheCorrupt() { RaiseTableError(VARNOK_FILECORRUPT); }

void TDataFile::FieldsChanged() {
    // Unique in the process: a stamp never matches another file's descriptors.
    static std::atomic<uint64_t> last{0};
    // fetch_add returns the value before the addition, so the first stamp is 1 and 0 is never
    // handed out. Relaxed order is enough because only the uniqueness of the number counts, not
    // the order of other memory accesses.
    FieldsStamp = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TDataFile::Open() {
    if (IsOpen()) return;
    // The old state is dropped before the file is opened, so a failure in the base class's Open,
    // which lies outside the try block, leaves no descriptors or read size from an earlier
    // opening.
    PerRead = 0;
    Fields.clear();
    FieldsChanged();
    TFileHandler::Open();
    try {
        ReadHeader();
        CheckVersion();
        const int32_t recordSize = GetRecordSize();
        // A zero record size is let through here only to avoid dividing by it; the header check
        // below refuses it. A record larger than the read area would give 0 and is raised to one
        // record per read.
        PerRead = recordSize == 0 ? 1 : std::max(1, RecordsReadBytes / recordSize);
        // This must come before ReadFieldDescriptors, which multiplies the count by the descriptor
        // size and sizes its buffer from the result.
        if (GetFieldCount() > MaxFieldCount) RaiseTableError(VARNOK_HEADERCORRUPT);
        // Counts the caches and the records rely on: a record holds at least its
        // header, the free list starts inside the records, no record lies past
        // the largest table, and a BLOB block holds its header and some data.
        const int32_t next = GetNextRecordNumber();
        const int32_t firstFree = GetInt32(&Header[DataHeader::FirstFreeRecord]);
        // The next record number is one more than the record count: with 11 there are ten records,
        // and the first free one may be 0 (none) to 10. Testing next < 1 first also keeps next - 1
        // from overflowing.
        if (recordSize < RecordHeaderSize || next < 1 || next - 1 > MaxRecordCount || firstFree < 0 ||
            firstFree >= next || !ValidBlobBlockSize(GetInt32(&Header[DataHeader::BlobBlockSize])))
            RaiseTableError(VARNOK_HEADERCORRUPT);
        ReadFieldDescriptors();
        // Every stored field has the size its type gives it and lies inside the
        // record, so that reading a value through its descriptor never leaves the
        // record image.
        for (const TFieldDescriptor& field : Fields) {
            if (!field.IsStored()) continue;
            // The size is recomputed on a copy and compared, so the descriptor read from the file
            // is not altered by the check.
            TFieldDescriptor sized = field;
            SetFieldStoredSize(sized);
            // Each stored field takes one byte more than its stored size, the same sum
            // CreateHeader makes. A field of 4 bytes at offset 100 therefore needs a record of at
            // least 105 bytes.
            if (sized.StoredSize != field.StoredSize || field.RecordOffset < RecordHeaderSize ||
                field.RecordOffset + field.StoredSize + 1 > recordSize)
                RaiseTableError(VARNOK_HEADERCORRUPT);
        }
        Cache.SetCapacity(CacheLimit());
    } catch (...) {
        // The base file is already open here, so Close gets past its IsOpen test and releases the
        // descriptors, records and file before the error goes on to the caller.
        Close();
        throw;
    }
}

void TDataFile::Close() {
    if (!IsOpen()) return;
    FreeFieldDescriptors();
    FreeRecords();
    TFileHandler::Close();
    PerRead = 0;
}

// ---- Header ---------------------------------------------------------------------------

void TDataFile::ReadHeader() {
    ReadAt(0, Header.data(), DataHeaderSize, false);
    // WriteHeader copies the header out while the flag is still set, so the stored byte can be 1.
    // Without this reset a header just read would count as changed in memory.
    Header[DataHeader::Modified] = 0;
}

bool TDataFile::WriteHeader(bool force) {
    if (!force && !IsHeaderModified()) return false;
    // The count goes up on a forced write too, since HeaderChanged compares nothing else to see
    // that the stored header is a newer one.
    NextCounter(&Header[DataHeader::ChangeCount]);
    PutInt32(&Header[DataHeader::EngineVersion], EngineVersionNumber);
    PutInt32(&Header[DataHeader::Zero], 0);
    // The date is kept as days after the base: day 693595.5 is stored as 1.5.
    const double lastUpdate = platform::Now() - HeaderDateBase;
    std::memcpy(&Header[DataHeader::LastUpdate], &lastUpdate, sizeof lastUpdate);
    if (WriteArea.size() < size_t(DataHeaderSize)) WriteArea.resize(DataHeaderSize);
    std::memcpy(WriteArea.data(), Header.data(), DataHeaderSize);
    WriteAt(0, WriteArea.data(), DataHeaderSize);
    Table.MarkWritten();
    // The flag is cleared only after the write has succeeded; if WriteAt throws, the header stays
    // modified and a later call tries again.
    Header[DataHeader::Modified] = 0;
    return true;
}

bool TDataFile::HeaderChanged() {
    TDataHeaderImage stored;
    ReadAt(0, stored.data(), DataHeaderSize, false);
    // Only the change counts are compared, not the contents. When they differ, the whole stored
    // header replaces the one in memory.
    if (GetInt32(&stored[DataHeader::ChangeCount]) == GetChangeCount()) return false;
    Header = stored;
    return true;
}

void TDataFile::MarkHeaderModified() {
    // The count rises here and once more when the header is written: 7 becomes 8 on marking and 9
    // in the file. Callers that need only the flag use SetHeaderModifiedFlag, which leaves the
    // count alone.
    NextCounter(&Header[DataHeader::ChangeCount]);
    SetHeaderModifiedFlag();
    Table.MarkWritten();
}

void TDataFile::SetHeaderModifiedFlag() { Header[DataHeader::Modified] = 1; }

void TDataFile::CreateHeader(uint16_t languageId, uint16_t sortId, int16_t userMajor, int16_t userMinor,
                             bool encrypted, const std::string& password, const std::string& description,
                             uint16_t blobBlockSize, const std::vector<TFieldDescriptor>& fields) {
    if (fields.size() > size_t(MaxFieldCount)) RaiseTableError(VARNOK_FLDLIMIT);
    Header.fill(0);
    PutInt16(&Header[DataHeader::LanguageId], languageId);
    PutInt16(&Header[DataHeader::SortId], sortId);
    PutInt16(&Header[DataHeader::UserMajorVersion], userMajor);
    PutInt16(&Header[DataHeader::UserMinorVersion], userMinor);
    // This must be set before SetHeaderInfo, which reads the flag to decide whether the password
    // is kept and whether the texts are scrambled.
    Header[DataHeader::Encrypted] = encrypted ? 1 : 0;
    SetHeaderInfo(password, description, 0, userMajor, userMinor);
    PutInt16(&Header[DataHeader::FieldCount], int32_t(fields.size()));
    PutInt32(&Header[DataHeader::BlobBlockSize], blobBlockSize);
    int32_t blobFields = 0;
    // The sum is 64 bits wide so that it cannot overflow before it is compared with the limit.
    // Stored fields of 4 and 20 bytes add 5 + 21 = 26 to the record header.
    int64_t recordSize = RecordHeaderSize;
    for (const TFieldDescriptor& field : fields) {
        // The counter rises only for BLOB fields, because the right side of && is skipped for
        // other types.
        if (field.Type == ftBlob && ++blobFields > MaxBlobFieldCount) RaiseTableError(VARNOK_BLOBLIMIT);
        if (!field.IsStored()) continue;
        // Open refuses a stored size its type does not give: such a table could
        // never be opened again.
        TFieldDescriptor sized = field;
        SetFieldStoredSize(sized);
        if (sized.StoredSize != field.StoredSize) RaiseTableError(VARNOK_INVALIDFLDTYPE, field.Name);
        recordSize += field.StoredSize + 1;
    }
    if (recordSize > MaxRecordSize) RaiseTableError(VARNOK_RECTOOBIG);
    PutInt16(&Header[DataHeader::BlobFieldCount], blobFields);
    // The descriptors are replaced only after every field and the record size have passed; the
    // header image, by contrast, has been overwritten from the start.
    Fields = fields;
    FieldsChanged();
    DescriptorsModified = true;
    Header[DataHeader::Version] = TableFileVersion;
    PutInt32(&Header[DataHeader::FirstFreeRecord], 0);
    // 1 stands for a table without records. The last record id of 0 makes the first NextRecordId
    // return 1.
    PutInt32(&Header[DataHeader::NextRecord], 1);
    PutInt32(&Header[DataHeader::LastRecordId], 0);
    PutInt32(&Header[DataHeader::ChangeCount], 0);
    PutInt16(&Header[DataHeader::RecordSize], int32_t(recordSize));
    // The header and the descriptors exist only in memory at this point; their flags make
    // WriteHeader and WriteFieldDescriptors put them into the file.
    SetHeaderModifiedFlag();
    FreeRecords();
    TFileHandler::CreateFile();
    PerRead = std::max(1, RecordsReadBytes / int32_t(recordSize));
    Cache.SetCapacity(CacheLimit());
}

void TDataFile::CheckVersion() {
    if (Header[DataHeader::Version] != TableFileVersion) RaiseTableError(VARNOK_OLDVERSION);
}

// This goes further than the checks in Open and works on descriptors already read: it also
// compares names, numbers, lengths and limits, demands gapless offsets and matches the file size
// with the record count.
void TDataFile::VerifyHeader() {
    CheckVersion();
    const uint16_t language = GetLanguageId();
    if (language != 0 && !varnok4::IsLocaleInstalled(varnok4::MakeLocaleId(language, GetSortId())))
        RaiseTableError(VARNOK_CANNOTLOADLDDRV);
    // The running offset is where the next field must begin. A field at 50 with a stored size of 4
    // moves it to 55, so a gap or an overlap fails.
    int64_t offset = RecordHeaderSize;
    const int32_t count = int32_t(Fields.size());
    // The sizes are recomputed on a copy that replaces the descriptors only once
    // every check passed: a failed check leaves the descriptors open checked.
    std::vector<TFieldDescriptor> checked = Fields;
    for (int32_t i = 1; i <= count; ++i) {
        TFieldDescriptor& field = checked[size_t(i - 1)];
        SetFieldStoredSize(field);
        SetFieldStoredDecimals(field);
        const std::string name = platform::UpperCase1252(field.Name);
        if (name.empty() || !varnok4::IsIdentifierStart(name[0]) || name.size() > size_t(FieldLayout::NameLength))
            RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        // Every pair is looked at from both sides because only the other name is trimmed: "AB "
        // and "AB" are found equal when "AB" is the field being checked.
        for (int32_t j = 1; j <= count; ++j) {
            if (j == i) continue;
            const TFieldDescriptor& other = checked[size_t(j - 1)];
            if (varnok4::CompareNamesNoCase(Trimmed(other.Name), field.Name) == 0 ||
                other.FieldNumber == field.FieldNumber)
                RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        }
        if (field.Type == 0) RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        const bool sized = field.Type == ftString || field.Type == ftBytes || field.Type == ftVarBytes;
        // Only strings and the two byte types carry a length, up to the maximum; any other type
        // must have 0.
        if (sized ? field.Length > MaxStringFieldLength : field.Length != 0)
            RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        for (const std::string* text : {&field.DefaultValue, &field.MinValue, &field.MaxValue})
            if (!IsValidDefaultValue(*text, field.Type)) RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        if (field.Decimals != 0 && field.Type != ftBCD) RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        if (field.IsAutoInc()) {
            // An auto-increment field reads its value from the record id in the record header, so
            // it takes no space of its own and does not move the running offset.
            if (field.RecordOffset != RecordLayout::RecordId) RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
        } else {
            if (field.RecordOffset != offset) RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
            offset += field.StoredSize + 1;
        }
        if (field.FieldNumber != i) RaiseTableError(VARNOK_HEADERCORRUPT, field.Name);
    }
    const int32_t recordSize = GetRecordSize();
    // Refusing 0 here also protects the remainder and the divisions by the record size below.
    if (recordSize != offset || recordSize == 0) RaiseTableError(VARNOK_HEADERCORRUPT);
    // The records must fill the file exactly. A file that ends inside its
    // descriptors, or holds fewer records than the header counts, fails too.
    const int64_t records = GetSize() - RecordsOffset();
    const int32_t firstFree = GetInt32(&Header[DataHeader::FirstFreeRecord]);
    // With records of 100 bytes, 1000 bytes after the descriptors make ten records, so the next
    // number must be 11 and the first free record 0 to 10.
    if (records < 0 || records % recordSize != 0 || records / recordSize + 1 != GetNextRecordNumber() ||
        firstFree < 0 || firstFree > records / recordSize)
        RaiseTableError(VARNOK_HEADERCORRUPT);
    Fields = std::move(checked);
    FieldsChanged();
}

// ---- Header values ----------------------------------------------------------------------

int32_t TDataFile::GetBlobBlockSize() const {
    const int32_t size = GetInt32(&Header[DataHeader::BlobBlockSize]);
    return size == 0 ? DefaultBlobBlockSize : size;
}

void TDataFile::SetLastRecordId(int32_t id) {
    // An unchanged id leaves the modified flag alone, so it causes no header write.
    if (GetLastRecordId() == id) return;
    PutInt32(&Header[DataHeader::LastRecordId], id);
    SetHeaderModifiedFlag();
}

int32_t TDataFile::NextRecordId() {
    // The id is advanced in the memory header only; other programs can see it after WriteHeader
    // has run.
    const int32_t id = NextCounter(&Header[DataHeader::LastRecordId]);
    SetHeaderModifiedFlag();
    return id;
}

int32_t TDataFile::NextBlobId() {
    const int32_t id = NextCounter(&Header[DataHeader::LastBlobId]);
    SetHeaderModifiedFlag();
    return id;
}

std::string DecodeHeaderPassword(const TDataHeaderImage& header) {
    if (header[DataHeader::Encrypted] == 0) return {};
    // One byte more than the text holds the length. The work is done on a copy so that the header
    // keeps its scrambled form.
    uint8_t field[DataHeader::PasswordLength + 1];
    std::memcpy(field, &header[DataHeader::Password], sizeof field);
    ScrambleShortString(field, DataHeader::PasswordLength, false);
    return GetShortString(field, DataHeader::PasswordLength);
}

std::string TDataFile::GetPassword() const { return DecodeHeaderPassword(Header); }

std::string TDataFile::GetDescription() const {
    uint8_t field[DataHeader::DescriptionLength + 1];
    std::memcpy(field, &Header[DataHeader::Description], sizeof field);
    if (IsEncrypted()) ScrambleShortString(field, DataHeader::DescriptionLength, false);
    return GetShortString(field, DataHeader::DescriptionLength);
}

void TDataFile::SetHeaderInfo(const std::string& password, const std::string& description, int32_t lastRecordId,
                              int16_t userMajor, int16_t userMinor) {
    const bool encrypted = IsEncrypted();
    // A table that is not encrypted stores an empty password, which matches DecodeHeaderPassword
    // returning nothing for it. The texts go in plain first and are then scrambled in place.
    PutShortString(&Header[DataHeader::Password], DataHeader::PasswordLength, encrypted ? password : "");
    PutShortString(&Header[DataHeader::Description], DataHeader::DescriptionLength, description);
    if (encrypted) {
        ScrambleShortString(&Header[DataHeader::Password], DataHeader::PasswordLength, true);
        ScrambleShortString(&Header[DataHeader::Description], DataHeader::DescriptionLength, true);
    }
    PutInt32(&Header[DataHeader::LastRecordId], lastRecordId);
    PutInt16(&Header[DataHeader::UserMajorVersion], userMajor);
    PutInt16(&Header[DataHeader::UserMinorVersion], userMinor);
    SetHeaderModifiedFlag();
}

// ---- Field descriptors --------------------------------------------------------------------

void TDataFile::ReadFieldDescriptors() {
    const int32_t count = GetFieldCount();
    const int32_t bytes = count * FieldDescriptorSize;
    if (ReadArea.size() < size_t(bytes)) ReadArea.resize(size_t(bytes));
    if (bytes > 0) ReadAt(DataHeaderSize, ReadArea.data(), bytes, false);
    // All descriptors are unscrambled in one call because WriteFieldDescriptors scrambles them as
    // one run, not one by one.
    if (IsEncrypted() && bytes > 0)
        varnok4::UnscrambleBuffer(ReadArea.data(), size_t(bytes), DataScrambleSeeds.A, DataScrambleSeeds.B);
    TakeFieldDescriptors(ReadArea.data(), count);
}

void TDataFile::TakeFieldDescriptors(const uint8_t* images, int32_t count) {
    Fields.clear();
    FieldsChanged();
    Fields.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        Fields.push_back(DecodeFieldDescriptor(images + size_t(i) * FieldDescriptorSize));
        // What only memory copies hold is not taken from a file or a server.
        TFieldDescriptor& field = Fields.back();
        field.Expression = 0;
        field.Hidden = false;
        field.QualifiedName.clear();
        field.SourceField = 0;
        field.Position = 0;
        field.DatabaseName.clear();
    }
    DescriptorsModified = false;
}

bool TDataFile::WriteFieldDescriptors() {
    if (!DescriptorsModified) return false;
    // The images are encoded and scrambled in the write area, so the descriptors in memory stay
    // readable.
    const size_t bytes = Fields.size() * FieldDescriptorSize;
    if (WriteArea.size() < bytes) WriteArea.resize(bytes);
    for (size_t i = 0; i < Fields.size(); ++i) EncodeFieldDescriptor(Fields[i], WriteArea.data() + i * FieldDescriptorSize);
    if (IsEncrypted() && bytes > 0)
        varnok4::ScrambleBuffer(WriteArea.data(), bytes, DataScrambleSeeds.A, DataScrambleSeeds.B);
    // The lock covers the write and the optional flush, and is given back on failure as well. The
    // modified flag is cleared only after both succeed, so a failed write can be repeated.
    Lock();
    try {
        if (bytes > 0) WriteAt(DataHeaderSize, WriteArea.data(), int32_t(bytes));
        if (Table.CacheSettings().ForceBufferFlush) Flush();
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
    DescriptorsModified = false;
    return true;
}

const TFieldDescriptor& TDataFile::GetFieldDescriptor(int32_t position) const {
    if (position < 1 || position > int32_t(Fields.size())) RaiseTableError(VARNOK_OUTOFRANGE, std::to_string(position));
    return Fields[size_t(position - 1)];
}

// This searches by the stored field number, while GetFieldDescriptor takes the place in the list,
// from 1. The position is filled in on the copy, since descriptors taken from a file hold 0 there;
// on a miss `out` is left untouched.
bool TDataFile::FindFieldDescriptor(int32_t number, TFieldDescriptor& out) const {
    for (size_t i = 0; i < Fields.size(); ++i) {
        if (Fields[i].FieldNumber != number) continue;
        out = Fields[i];
        out.Position = uint16_t(i + 1);
        return true;
    }
    return false;
}

bool TDataFile::FindFieldByName(std::string_view name, TFieldDescriptor& out) const {
    const int32_t position = GetFieldNumber(name);
    if (position == 0) return false;
    out = Fields[size_t(position - 1)];
    out.Position = uint16_t(position);
    return true;
}

int32_t TDataFile::GetFieldNumber(std::string_view name) const {
    // The first match wins and letter case is ignored. Positions start at 1, which leaves 0 free
    // to mean not found.
    for (size_t i = 0; i < Fields.size(); ++i)
        if (varnok4::CompareNamesNoCase(Fields[i].Name, name) == 0) return int32_t(i + 1);
    return 0;
}

void TDataFile::SetFieldDescriptor(int32_t position, const TFieldDescriptor& field) {
    if (position < 1 || position > int32_t(Fields.size())) RaiseTableError(VARNOK_OUTOFRANGE, std::to_string(position));
    TFieldDescriptor& target = Fields[size_t(position - 1)];
    FieldsChanged();
    // Only properties that leave the record layout alone are copied. Type, length, stored size and
    // record offset keep their values, because existing records depend on them. Texts are cut to
    // the widths the file format has for them.
    target.FieldNumber = field.FieldNumber;
    target.Name = field.Name.substr(0, FieldLayout::NameLength);
    target.Subtype = field.Subtype;
    target.Description = field.Description.substr(0, FieldLayout::TextLength);
    target.Required = field.Required;
    target.MinValue = field.MinValue.substr(0, FieldLayout::TextLength);
    target.MaxValue = field.MaxValue.substr(0, FieldLayout::TextLength);
    target.DefaultValue = field.DefaultValue.substr(0, FieldLayout::TextLength);
    DescriptorsModified = true;
}

// ---- Locks --------------------------------------------------------------------------------

bool TDataFile::LockRecord(int32_t record) { return LockRange(true, RecordLockOffset(record), 1); }

bool TDataFile::UnlockRecord(int32_t record) { return LockRange(false, RecordLockOffset(record), 1); }

// Unlike the record lock, which makes a single call to LockRange, this one goes through the helper
// that retries.
bool TDataFile::LockTransactionByte() { return LockRangeWithRetries(*this, TableByteLockOffset, 1); }

bool TDataFile::UnlockTransactionByte() { return LockRange(false, TableByteLockOffset, 1); }

// ---- Remote tables -------------------------------------------------------------------------

void TDataFile::ReadRemoteDefinitions(const uint8_t* header, const uint8_t* descriptors) {
    // The header must be copied first, as the field count is then read from it. The caller's
    // descriptor buffer has to hold that many images, already unscrambled, because nothing is
    // unscrambled on this path.
    std::memcpy(Header.data(), header, DataHeaderSize);
    TakeFieldDescriptors(descriptors, GetFieldCount());
}

void TDataFile::ReadRemoteCounters(int32_t recordCount, int32_t lastRecordId, double lastUpdate) {
    // The header keeps the next number, not the count: 10 records are stored as 11. Widening to 64
    // bits keeps the addition itself from overflowing.
    PutInt32(&Header[DataHeader::NextRecord], int64_t(recordCount) + 1);
    PutInt32(&Header[DataHeader::LastRecordId], lastRecordId);
    const double stored = lastUpdate - 693594.0;
    std::memcpy(&Header[DataHeader::LastUpdate], &stored, sizeof stored);
}

}  // namespace varnok3
