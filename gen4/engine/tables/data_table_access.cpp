// Shared tables: passwords and the cipher, the remote header copies, the
// forwarders to the three files and what the files ask of their table.
#include <cstring>

#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_passwords.h"

namespace varnok4 {

namespace {

// Puts a single table interface over separate data, index and BLOB files: header values, counts
// and buffers are asked of the owning file on each call, so they are not kept a second time here.
// Session settings are reached through Directory. Password holds the credential that EncryptBuffer
// and DecryptBuffer work with, so CheckPassword, MakePasswordDigest or SetRemotePassword has to
// fill it before data is ciphered. Questions about a cursor leave through the pointer below, which
// is shared by all tables and null until something is registered.
TTableCursorServices* InstalledCursorServices = nullptr;

}  // namespace

// Returns the services that were installed before, so a caller can put them back later. Passing
// null uninstalls them, and nothing here deletes either object.
TTableCursorServices* RegisterTableCursorServices(TTableCursorServices* services) {
    TTableCursorServices* previous = InstalledCursorServices;
    InstalledCursorServices = services;
    return previous;
}

// Without a cursor or installed services the answer is 1.
int32_t TDataTable::CursorReadAheadCount(TDataCursor* cursor, int32_t direction) {
    if (cursor == nullptr || InstalledCursorServices == nullptr) return 1;
    return InstalledCursorServices->ReadAheadCount(cursor, direction);
}

// The text is silently dropped when there is no cursor or no services to receive it.
void TDataTable::LogMessage(TDataCursor* cursor, const std::string& text) {
    if (cursor != nullptr && InstalledCursorServices != nullptr) {
        InstalledCursorServices->LogMessage(cursor, text);
    }
}

// ---------------------------------------------------------------------------
// Session settings and names

TDataSession& TDataTable::GetSession() const { return Directory->GetSession(); }

bool TDataTable::IsRemote() const { return GetSession().IsRemote(); }

std::string TDataTable::GetDatabaseName() { return Directory->GetDisplayName(); }

bool TDataTable::StrictChangeDetection() { return GetSession().StrictChangeDetection(); }

bool TDataTable::ForceBufferFlush() { return GetSession().ForceBufferFlush(); }

// ---------------------------------------------------------------------------
// Passwords and the cipher

bool TDataTable::DoPassword() { return GetSession().DoPassword(); }

TDataPassword* TDataTable::FindPasswordByText(const std::string& text) {
    return GetSession().FindPassword(text);
}

TDataPassword* TDataTable::FindPasswordByDigest(const TMD5Digest& storedDigest) {
    return GetSession().FindTablePassword(storedDigest);
}

// Searches the session for a password matching the digest stored with the table. A miss calls the
// DoPassword hook, and the loop ends only with a match or with the rights error once the hook
// returns false.
void TDataTable::CheckPassword(const TMD5Digest& storedDigest) {
    for (;;) {
        if (TDataPassword* password = FindPasswordByDigest(storedDigest)) {
            // Assigns into the object Password already points to, so Password must not be null
            // here.
            Password->Assign(*password);
            return;
        }
        // The hook may have added a password: look again while it asks to.
        if (!DoPassword()) RaiseTableError(VARNOK_NOTSUFFTABLERIGHTS);
    }
}

// Works from the password text instead of a stored digest, for a header that is about to be
// written. The lookup repeats as in CheckPassword: if it misses twice and the hook returns true
// both times, the third lookup decides. Besides filling digest, it changes the table's Password.
void TDataTable::MakePasswordDigest(const std::string& text, TMD5Digest& digest) {
    TDataPassword* password = FindPasswordByText(text);
    while (password == nullptr) {
        if (!DoPassword()) RaiseTableError(VARNOK_NOTSUFFTABLERIGHTS);
        password = FindPasswordByText(text);
    }
    Password->Assign(*password);
    digest = password->PasswordDigest();
    // The digest is encrypted with the cipher of the very password it came from, so the caller
    // receives the encrypted form, not the plain digest.
    Engine().EncryptBuffer(*password->CipherContext(), digest);
}

bool TDataTable::IsEncrypted() { return DataFile->IsEncrypted(); }

// Uses the table's own Password, not a fresh session lookup. A password without a cipher context
// ends in the rights error, and the dereference below relies on that raise not returning.
void TDataTable::EncryptBuffer(std::span<uint8_t> bytes) {
    TCipherContext* cipher = Password->CipherContext();
    if (cipher == nullptr) RaiseTableError(VARNOK_NOTSUFFTABLERIGHTS);
    Engine().EncryptBuffer(*cipher, bytes);
}

// Counterpart of EncryptBuffer with the same check; both must run under the same Password for the
// bytes to come back unchanged.
void TDataTable::DecryptBuffer(std::span<uint8_t> bytes) {
    TCipherContext* cipher = Password->CipherContext();
    if (cipher == nullptr) RaiseTableError(VARNOK_NOTSUFFTABLERIGHTS);
    Engine().DecryptBuffer(*cipher, bytes);
}

void TDataTable::SetHeaderInfo(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                               int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                               const std::string& description, bool encrypted, const std::string& password) {
    // For an unencrypted table the digest stays zeroed and the password argument is ignored. For
    // an encrypted one, a failed password lookup raises before the data file's header is touched.
    TMD5Digest digest{};
    if (encrypted) MakePasswordDigest(password, digest);
    // The argument order differs from this method's own: the flag and digest move ahead of the
    // description, and the sizes and last auto-increment value go last. Several neighbours share a
    // type, so a swap would still compile.
    DataFile->SetHeaderInfo(localeId, userMajorVersion, userMinorVersion, encrypted, digest, description,
                            indexPageSize, blobBlockSize, lastAutoIncValue);
}

// ---------------------------------------------------------------------------
// Remote tables

std::vector<uint8_t> TDataTable::ReadReplyField() {
    TDataSession& session = GetSession();
    // No field is longer than the reply that carries it.
    std::vector<uint8_t> field(session.GetReplyBuffer().size());
    // Cuts the buffer down to the length the session reports. With a 40-byte reply and a 4-byte
    // field, 40 bytes are allocated and 4 are returned.
    field.resize(session.ReadReplyField(field));
    return field;
}

int64_t TDataTable::ServerEngineVersion() { return GetSession().GetServerVersion(); }

// The new password object is completed before it replaces the old one, so an exception from
// SetPassword leaves the current Password in place. An empty text skips SetPassword and still
// replaces the old credential.
void TDataTable::SetRemotePassword(const std::string& password) {
    auto replacement = std::make_unique<TDataPassword>(&GetSession());
    if (!password.empty()) replacement->SetPassword(password);
    Password = std::move(replacement);
}

void TDataTable::ReadRemoteHeaders(std::optional<bool> readOnly) {
    // A flag must arrive as a field of exactly one byte, and any nonzero value counts as true. An
    // empty or longer field raises the error instead of being interpreted.
    auto readFlag = [&] {
        std::vector<uint8_t> field = ReadReplyField();
        if (field.size() != 1) RaiseTableError(VARNOK_UNCOMPRESS);
        return field[0] != 0;
    };
    // When the caller supplies the value, no field is read for it. The reply must then start with
    // the attribute flag, or every later read would be one field off.
    ReadOnly = readOnly ? *readOnly : readFlag();
    ReadOnlyAttribute = readFlag();
    // The attribute can only tighten access: a caller passing false with an attribute byte of 1
    // ends up read-only, while a true value stays true when the attribute is 0.
    if (ReadOnlyAttribute) ReadOnly = true;
    DataFile->ReadRemoteHeader();
    IndexFile->ReadRemoteHeader();
    // Called whether or not the table has BLOB fields, unlike the BLOB counts and sizes further
    // down.
    BlobFile->ReadRemoteHeader();
}

void TDataTable::ReadDataHeaderRemote() { DataFile->ReadRemoteCounters(); }

// Takes the counters from a reader the caller supplies, where ReadDataHeaderRemote passes none and
// SetRemoteCounters receives the values themselves.
void TDataTable::ReadDataHeaderFromCursor(TReplyFieldReader& block) { DataFile->ReadBlockCounters(block); }

void TDataTable::SetRemoteCounters(int32_t physicalCount, int32_t lastAutoInc, double lastUpdated,
                                   int32_t recordCount) {
    DataFile->SetRemoteCounters(physicalCount, lastAutoInc, lastUpdated, recordCount);
}

// ---------------------------------------------------------------------------
// Data header

int32_t TDataTable::GetRecordCount() { return DataFile->GetRecordCount(); }
void TDataTable::SetRecordCount(int32_t count) { DataFile->SetRecordCount(count); }
void TDataTable::IncRecordCount() { DataFile->IncRecordCount(); }
void TDataTable::DecRecordCount() { DataFile->DecRecordCount(); }
int32_t TDataTable::GetFieldCount() { return DataFile->GetFieldCount(); }
int32_t TDataTable::GetBlobFieldCount() { return DataFile->GetBlobFieldCount(); }
int32_t TDataTable::GetRecordSize() { return DataFile->GetRecordSize(); }
int32_t TDataTable::GetBlobBlockSize() { return DataFile->GetBlobBlockSize(); }
int32_t TDataTable::GetIndexPageSize() { return DataFile->GetIndexPageSize(); }
uint32_t TDataTable::GetLocaleId() { return DataFile->GetLocaleId(); }
uint16_t TDataTable::GetUserMajorVersion() { return DataFile->GetUserMajorVersion(); }
uint16_t TDataTable::GetUserMinorVersion() { return DataFile->GetUserMinorVersion(); }
std::string TDataTable::GetDescription() { return DataFile->GetDescription(); }
double TDataTable::GetLastUpdated() { return DataFile->GetLastUpdated(); }
int32_t TDataTable::GetLastRecordId() { return DataFile->GetLastRecordId(); }
void TDataTable::SetLastRecordId(int32_t id) { DataFile->SetLastRecordId(id); }
int32_t TDataTable::NextRecordId() { return DataFile->NextRecordId(); }
int32_t TDataTable::GetLastAutoIncValue() { return DataFile->GetLastAutoIncValue(); }
void TDataTable::SetLastAutoIncValue(int32_t value) { DataFile->SetLastAutoIncValue(value); }
// The sequence is drawn from the data file's BLOB stamp, so both names refer to one counter.
int32_t TDataTable::NextHeaderSequence() { return DataFile->NextBlobStamp(); }
int32_t TDataTable::GetFreeRecord() { return DataFile->GetFreeRecord(); }
void TDataTable::SetFreeRecord(int32_t number) { DataFile->SetFreeRecord(number); }
// Returned by value: changing the array does not change the file's header.
std::array<uint8_t, TDataFileLayout::HeaderSize> TDataTable::GetDataHeader() { return DataFile->GetHeader(); }

// ---------------------------------------------------------------------------
// Field definitions

TFieldDescriptor* TDataTable::GetFieldDescriptor(int32_t position) {
    return DataFile->GetFieldDescriptor(position);
}

void TDataTable::SetFieldDescriptor(int32_t position, const TFieldDescriptor& descriptor) {
    DataFile->SetFieldDescriptor(position, descriptor);
}

// Searches by field number, while GetFieldDescriptor goes by position. Both are plain integers, so
// mixing them up compiles without complaint.
const TFieldDescriptor* TDataTable::FindFieldDescriptor(int16_t number) {
    return DataFile->FindFieldDescriptor(number);
}

TFieldDescriptor* TDataTable::FindFieldByName(const std::string& name) {
    return DataFile->FindFieldByName(name);
}

int32_t TDataTable::GetFieldNumber(const std::string& name) { return DataFile->GetFieldNumber(name); }

// ---------------------------------------------------------------------------
// Index header

int32_t TDataTable::GetIndexCount() { return IndexFile->GetIndexCount(); }
void TDataTable::SetIndexCount(int32_t count) { IndexFile->SetIndexCount(count); }
bool TDataTable::HasNoPrimaryKey() { return IndexFile->HasNoPrimaryKey(); }
// Hands out a reference, not a copy, so it is valid only as long as the descriptor IndexFile
// refers to.
const TIndexDescriptor& TDataTable::GetIndexDescriptor(int32_t slot) {
    return IndexFile->GetIndexDescriptor(slot);
}

void TDataTable::SetIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor) {
    IndexFile->SetIndexDescriptor(slot, descriptor);
}

void TDataTable::SetTextIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor) {
    IndexFile->SetTextIndexDescriptor(slot, descriptor);
}

bool TDataTable::IndexExists(const std::string& name) { return IndexFile->IndexExists(name); }
void TDataTable::AddPrimaryIndex(const TIndexDescriptor& descriptor) {
    IndexFile->AddPrimaryIndex(descriptor);
}
void TDataTable::AddSecondaryIndex(const TIndexDescriptor& descriptor) {
    IndexFile->AddSecondaryIndex(descriptor);
}
void TDataTable::DeleteIndex(int32_t slot, bool remove) { IndexFile->DeleteIndex(slot, remove); }
int32_t TDataTable::GetIndexRoot(int32_t slot) { return IndexFile->GetIndexRoot(slot); }
void TDataTable::SetIndexRoot(int32_t slot, int32_t page) { IndexFile->SetIndexRoot(slot, page); }
int32_t TDataTable::GetIndexDataRoot(int32_t slot) { return IndexFile->GetIndexDataRoot(slot); }
void TDataTable::SetIndexDataRoot(int32_t slot, int32_t page) { IndexFile->SetIndexDataRoot(slot, page); }
int32_t TDataTable::GetFreePage() { return IndexFile->GetFreePage(); }
void TDataTable::SetFreePage(int32_t page) { IndexFile->SetFreePage(page); }

// The index file keeps its header in decoded form, so a byte image is encoded anew on every call,
// whereas the data and BLOB files return theirs directly.
std::array<uint8_t, TIndexFileHeader::Size> TDataTable::GetIndexHeader() {
    std::array<uint8_t, TIndexFileHeader::Size> image{};
    // The encoder gets a bare pointer without a length, so the array has to be the full
    // TIndexFileHeader::Size.
    EncodeIndexFileHeader(IndexFile->GetHeader(), image.data());
    return image;
}

// ---------------------------------------------------------------------------
// BLOB header

int32_t TDataTable::GetFreeBlock() { return BlobFile->GetFreeBlock(); }
void TDataTable::SetFreeBlock(int32_t number) { BlobFile->SetFreeBlock(number); }
std::array<uint8_t, TBlobFileLayout::HeaderSize> TDataTable::GetBlobHeader() { return BlobFile->GetHeader(); }

// ---------------------------------------------------------------------------
// Buffers

bool TDataTable::GetRecordBuffer(TDataCursor* cursor, int32_t number, bool readAhead, int32_t direction,
                                 TRecord*& record) {
    // GetBuffer fills a TBuffer pointer by reference, and a TRecord pointer cannot bind to that,
    // hence the local. The downcast is unchecked and relies on DataFile handing out only TRecord
    // buffers. The output is assigned even when the result is false.
    TBuffer* buffer = nullptr;
    bool found = DataFile->GetBuffer(cursor, 0, number, readAhead, direction, buffer);
    record = static_cast<TRecord*>(buffer);
    return found;
}

bool TDataTable::GetBlock(TDataCursor* cursor, int32_t number, bool readAhead, int32_t direction,
                          TBlock*& block) {
    TBuffer* buffer = nullptr;
    // BLOB blocks, like records, pass 0 where GetPage passes a page type.
    bool found = BlobFile->GetBuffer(cursor, 0, number, readAhead, direction, buffer);
    block = static_cast<TBlock*>(buffer);
    return found;
}

bool TDataTable::GetPage(TDataCursor* cursor, int32_t pageType, int32_t number, TPage*& page) {
    TBuffer* buffer = nullptr;
    // Pages are requested with read-ahead off and no direction, so callers of GetPage cannot ask
    // for neighbouring pages.
    bool found = IndexFile->GetBuffer(cursor, pageType, number, false, TBufferedFile::NoDirection, buffer);
    page = static_cast<TPage*>(buffer);
    return found;
}

// A buffer must go back to the file it was obtained from, which is why there is one release method
// per buffer type.
void TDataTable::ReleaseRecordBuffer(TRecord* record) { DataFile->ReleaseBuffer(record); }
void TDataTable::ReleasePage(TPage* page) { IndexFile->ReleaseBuffer(page); }
void TDataTable::ReleaseBlock(TBlock* block) { BlobFile->ReleaseBuffer(block); }

// Creates a record owned by the caller, separate from those obtained through GetRecordBuffer. It
// is cleared before it is handed out.
std::unique_ptr<TRecord> TDataTable::NewRecord() {
    std::unique_ptr<TBuffer> buffer = DataFile->NewBuffer();
    buffer->Clear(0);
    // Ownership moves from the base pointer to the derived one; nothing between release and the
    // new unique_ptr can throw, so the buffer cannot leak.
    return std::unique_ptr<TRecord>(static_cast<TRecord*>(buffer.release()));
}

std::unique_ptr<TPage> TDataTable::NewPage(int32_t pageType) {
    std::unique_ptr<TBuffer> buffer = IndexFile->NewBuffer();
    // Clearing with the page type prepares the page for that type, where NewRecord passes 0.
    buffer->Clear(pageType);
    return std::unique_ptr<TPage>(static_cast<TPage*>(buffer.release()));
}

// Destroys the record and leaves the caller's pointer null, so a second call does nothing. It is
// meant for owned records, not for buffers that go to ReleaseRecordBuffer.
void TDataTable::FreeRecord(std::unique_ptr<TRecord>& record) { record.reset(); }
void TDataTable::FreePage(std::unique_ptr<TPage>& page) { page.reset(); }

// ---------------------------------------------------------------------------
// Counts and sizes

int32_t TDataTable::GetRecordFileCount() { return DataFile->GetBufferCount(); }
int32_t TDataTable::GetPageCount() { return IndexFile->GetBufferCount(); }
// A table without BLOB fields reports 0 and its BLOB file is not asked at all.
int32_t TDataTable::GetBlockCount() { return GetBlobFieldCount() > 0 ? BlobFile->GetBufferCount() : 0; }
int64_t TDataTable::GetDataFileSize() { return DataFile->GetFileSize(); }
int64_t TDataTable::GetIndexFileSize() { return IndexFile->GetFileSize(); }
int64_t TDataTable::GetBlobFileSize() { return GetBlobFieldCount() > 0 ? BlobFile->GetFileSize() : 0; }

// The pointer stays owned by the table. Callers must expect null for tfBlob when the table has no
// BLOB fields.
TEngineFile* TDataTable::GetTableFile(TTableFileKind kind) {
    switch (kind) {
        case tfData: return DataFile.get();
        case tfIndex: return IndexFile.get();
        case tfBlob: return GetBlobFieldCount() > 0 ? BlobFile.get() : nullptr;
    }
    // Reached only by a kind value outside the three cases above.
    return nullptr;
}

}  // namespace varnok4
