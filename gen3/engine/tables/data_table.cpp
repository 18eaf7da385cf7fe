// A shared table of generation 3: its files, caches and transaction steps.
#include "gen3/engine/tables/data_table.h"

#include <algorithm>
#include <exception>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/first_error.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

// Shared by all tables of the process. Either hook may be null; the two methods that call them
// then answer false and 1.
TCursorReadHooks CursorHooks;

constexpr int32_t InitialBitmapRecords = 8192;

// Rounds the record count up to whole 32-bit words and gives the buffer size in bytes: 8192
// records need 256 words or 1024 bytes, and 33 records need 2 words or 8 bytes.
void SizeBitmap(TRecordsBitmap& bitmap, int32_t records) {
    bitmap.SetBufferSize((records + 31) / 32 * 4);
    bitmap.SetSize(records);
}

}  // namespace

void SetCursorReadHooks(const TCursorReadHooks& hooks) { CursorHooks = hooks; }

// The three files receive a reference to a table whose constructor body has not run yet, so their
// constructors must not rely on the lock bitmaps being sized.
TDataTable::TDataTable(TDataDirectory& directory)
    : Dir(directory),
      Data(std::make_unique<TDataFile>(*this)),
      Index(std::make_unique<TIndexFile>(*this)),
      Blob(std::make_unique<TBlobFile>(*this)) {
    SizeBitmap(TableLocked, InitialBitmapRecords);
    SizeBitmap(CursorLocked, InitialBitmapRecords);
    SizeBitmap(DeferredUnlock, InitialBitmapRecords);
}

TDataTable::~TDataTable() {
    try {
        // Passing true lets an exclusive temporary table throw away its cached changes instead of
        // writing files that are no longer wanted.
        Close(true);
    } catch (...) {
        // A destructor cannot raise; Close has released what it could.
    }
}

bool TDataTable::IsRemote() const { return Dir.IsRemote(); }

TDataSession& TDataTable::Session() { return Dir.Session(); }

// ---- TTableFileOwner ------------------------------------------------------------------

TTableCacheSettings TDataTable::CacheSettings() {
    const TTableBufferSettings& buffers = Session().BufferSettings();
    const TSessionSettings& settings = Session().Settings();
    TTableCacheSettings result;
    result.MaxDataBufferSize = buffers.MaxTableDataBufferSize;
    result.MaxDataBufferCount = buffers.MaxTableDataBufferCount;
    result.MaxIndexBufferSize = buffers.MaxTableIndexBufferSize;
    result.MaxBlobBufferSize = buffers.MaxTableBlobBufferSize;
    result.MaxBlobBufferCount = buffers.MaxTableBlobBufferCount;
    result.StrictChangeDetection = settings.StrictChangeDetection;
    result.ForceBufferFlush = settings.ForceBufferFlush;
    return result;
}

std::string TDataTable::PrivateDirectory() { return Session().GetPrivateDir(); }

std::string TDataTable::DatabaseName() { return Dir.GetDisplayName(); }

bool TDataTable::LockReadAndRefresh(TDataCursor* cursor) {
    if (cursor == nullptr || CursorHooks.LockReadAndRefresh == nullptr) return false;
    return CursorHooks.LockReadAndRefresh(cursor);
}

int32_t TDataTable::CountSequentialRecords(TDataCursor* cursor, int32_t maxCount, int32_t direction) {
    if (cursor == nullptr || CursorHooks.CountSequentialRecords == nullptr) return 1;
    // The hook's answer is forced into 1 to maxCount: with maxCount 20, an answer of 50 becomes 20
    // and -3 becomes 1. The inner max keeps the upper bound at 1 or more, because std::clamp is
    // undefined when its bounds are reversed.
    return std::clamp(CursorHooks.CountSequentialRecords(cursor, maxCount, direction), 1, std::max(1, maxCount));
}

// ---- Files ------------------------------------------------------------------------------

namespace {

// The table's base name: as given when it names a folder (temporary tables live
// in the session's private folder), else inside the directory's folder.
std::string TableFileBase(const std::string& path, const std::string& name) {
    // Path and name are joined without adding a separator, so the directory's path must already
    // end in one.
    return varnok4::HasPathPart(name) ? name : path + name;
}

}  // namespace

// Passes the table's name and its three mode flags on to the files. The flags must be final before
// this runs, since a later change to them does not reach the files until the next call.
void TDataTable::SetFileNames() {
    const std::string base = TableFileBase(Dir.Path(), TableBaseName);
    const std::pair<TFileHandler*, const char*> files[] = {
        {Data.get(), ".DAT"}, {Index.get(), ".IDX"}, {Blob.get(), ".BLB"}};
    for (const auto& [file, extension] : files) {
        file->SetFileName(varnok4::ReplaceOrAppendExtension(base, ".DAT", extension));
        file->SetExclusive(ExclusiveFlag);
        file->SetInMemory(InMemoryFlag);
        file->SetTemporary(TemporaryFlag);
    }
}

// Each call counts one more user, even when the table is already open, and so needs its own Close.
// Only the first local call opens the files.
void TDataTable::Open() {
    IncUserCount();
    if (OpenFlag) return;
    if (IsRemote()) {
        OpenRemote();
        return;
    }
    IndexRebuild = false;
    // Set before any file is open because Close returns at once while it is clear. Without it, the
    // error path below would neither close the files nor give back the user counted above.
    OpenFlag = true;
    SetFileNames();
    try {
        Data->Open();
        try {
            Index->Open();
        } catch (const EVARNOKEngineError& error) {
            // Only a missing index file is repaired. Every other error goes on to the outer
            // handler, which closes the table and raises it again.
            if (error.ErrorCode != VARNOK_OSENOENT) throw;
            // A lost index file is made again empty; the first cursor rebuilds
            // the deleted-records index from the data file.
            IndexRebuild = true;
            Index->CreateFile();
            Index->WriteHeader(true);
            // Closing and reopening takes the new file through the same Open as an existing one.
            Index->Close();
            Index->Open();
        }
        if (Data->GetBlobFieldCount() > 0) {
            // The block size is kept with the data file, so that file has to be open first, and
            // the size has to be set before the blob file opens.
            Blob->SetBlockSize(Data->GetBlobBlockSize());
            Blob->Open();
        }
    } catch (...) {
        Close(true);
        throw;
    }
    // One read-only file makes the whole table read-only, because a change may touch all three.
    // Flushing and the transaction steps then return without doing anything.
    ReadOnlyFlag = Data->ReadOnly() || Index->ReadOnly() || Blob->ReadOnly();
    ReadOnlyMediaFlag = Data->ReadOnlyByAttribute() || Index->ReadOnlyByAttribute() || Blob->ReadOnlyByAttribute();
    if (ReadOnlyMediaFlag) ReadOnlyFlag = true;
    IndexReaderSlot = BlobReaderSlot = 0;
}

// Gives back one user. With three users, the first two calls only lower the count and the third
// closes the files; during a transaction they stay open whatever the count is.
void TDataTable::Close(bool allowDiscard) {
    if (!OpenFlag) return;
    DecUserCount();
    if (Users > 0 || InTransactionFlag) return;
    if (IsRemote()) {
        CloseRemote();
        OpenFlag = false;
        return;
    }
    // Every step runs even when an earlier one fails, so that no lock outlives
    // the table and the files close; the first error is raised afterwards.
    TFirstError error;
    // Cached changes go out, or are discarded for a temporary table, while the files are still
    // open and the locks still held. Unlocking and then closing come after.
    if (ExclusiveFlag && !ReadOnlyFlag) {
        error.Run([&] {
            if (allowDiscard && TemporaryFlag)
                DropBuffers(true, false);
            else
                FlushBuffers(true);
        });
    }
    error.Run([&] { UnlockAllRecords(false); });
    CursorLocked.ClearAll();
    error.Run([&] { ReadUnlock(); });
    error.Run([&] { WriteUnlock(); });
    ReadLocked = WriteLocked = false;
    IndexReaderSlot = BlobReaderSlot = 0;
    error.Run([&] { Index->Close(); });
    error.Run([&] { Blob->Close(); });
    error.Run([&] { Data->Close(); });
    IndexRebuild = false;
    HeadersChecked = false;
    Written = false;
    // Cleared before the stored error is raised, so the table counts as closed even after a failed
    // step and another Close does nothing.
    OpenFlag = false;
    error.Rethrow();
}

// Makes the files and leaves the table open with one user, so a successful call must be paired
// with Close just like Open.
void TDataTable::CreateFiles(const TTableCreateParams& params) {
    IncUserCount();
    OpenFlag = true;
    if (IsRemote()) return;
    SetFileNames();
    try {
        Data->CreateHeader(params.LanguageId, params.SortId, params.UserMajor, params.UserMinor, params.Encrypted,
                           params.Password, params.Description, params.BlobBlockSize, params.Fields);
        Index->CreateFile();
        // The first descriptor is the primary index and the rest are secondary: of three, number 0
        // is primary and 1 and 2 are secondary. With an empty list a default descriptor is used,
        // so the file still gets a primary index, and the loop below does not run.
        Index->AddPrimaryIndex(params.Indexes.empty() ? TIndexDescriptor{} : params.Indexes[0], params.Fields);
        for (size_t i = 1; i < params.Indexes.size(); ++i) Index->AddSecondaryIndex(params.Indexes[i], params.Fields);
        Index->SetTextIndexDescriptor(TextIndexSlot, params.TextIndex);
        if (Data->GetBlobFieldCount() > 0) {
            Blob->SetBlockSize(params.BlobBlockSize);
            Blob->CreateFile();
        }
    } catch (...) {
        // A table that could not be made leaves no files that would open as a
        // damaged table: nothing of it was written yet.
        TFirstError ignored;
        // Caches are dropped unwritten, then the files are closed and only then deleted. Errors
        // from these steps are not raised, so the caller sees the one that made creation fail.
        ignored.Run([&] { DropBuffers(false, false); });
        ignored.Run([&] { Index->Close(); });
        ignored.Run([&] { Blob->Close(); });
        ignored.Run([&] { Data->Close(); });
        ignored.Run([&] { DeleteFiles(); });
        OpenFlag = false;
        DecUserCount();
        throw;
    }
    ReadOnlyFlag = ReadOnlyMediaFlag = false;
}

void TDataTable::DeleteFiles() {
    if (IsRemote()) return;
    SetFileNames();
    Data->Delete();
    // The index file may have been lost, and a table without blob fields has no blob file, so both
    // are checked first.
    if (Index->Exists()) Index->Delete();
    if (Blob->Exists()) Blob->Delete();
}

std::string TDataTable::TargetName(const std::string& newName, const char* extension) const {
    // The same folder as `SetFileNames` gives: an in-memory table renamed
    // without it could no longer be opened.
    return varnok4::ReplaceOrAppendExtension(TableFileBase(Dir.Path(), newName), ".DAT", extension);
}

// Renames the files on disk but leaves TableBaseName alone. Until that is changed, SetFileNames
// goes on producing the old names.
void TDataTable::RenameFiles(const std::string& newName, bool toBackup) {
    if (IsRemote()) return;
    SetFileNames();
    const struct {
        TFileHandler* File;
        const char* Extension;
        const char* BackupExtension;
    } files[] = {{Data.get(), ".DAT", ".DBK"}, {Index.get(), ".IDX", ".IBK"}, {Blob.get(), ".BLB", ".BBK"}};
    for (const auto& entry : files) {
        const std::string target = TargetName(newName, toBackup ? entry.BackupExtension : entry.Extension);
        // An older backup of the same name is removed first so that the rename finds its target
        // free. An ordinary rename does not clear its target this way.
        if (toBackup && FileList()->FileExists(target, InMemoryFlag)) {
            const int32_t result = FileList()->DeleteFile(target, InMemoryFlag);
            // A negative result carries the error code with its sign turned: -5 is raised as error
            // 5.
            if (result < 0) RaiseEngineError(uint16_t(-result), {.DatabaseName = DatabaseName(), .TableName = target});
        }
        if (entry.File->Exists()) entry.File->Rename(target);
    }
}

namespace {

std::string IndexBackupName(const std::string& path, const std::string& name) {
    return varnok4::ReplaceOrAppendExtension(TableFileBase(path, name), ".DAT", ".IBK");
}

}  // namespace

void TDataTable::BackupIndexFile() {
    // Brings cached pages into the file before it is copied. During a transaction this call writes
    // nothing, so the copy would lack the pending changes.
    FlushBuffers(false);
    Index->CopyToFile(IndexBackupName(Dir.Path(), TableBaseName));
}

// With skipCopy and deleteBackup both set, this only removes the backup, which suits a caller
// whose work on the index succeeded.
void TDataTable::RestoreIndexFile(bool skipCopy, bool deleteBackup) {
    const std::string backup = IndexBackupName(Dir.Path(), TableBaseName);
    if (!skipCopy) {
        Index->CopyFromFile(backup);
        // The cached header and pages describe the index that was replaced: a
        // later flush must not write them over the restored file.
        if (Index->IsOpen()) {
            Index->FreePages(false);
            Index->ReadHeader();
        }
    }
    if (deleteBackup && FileList()->FileExists(backup, InMemoryFlag)) {
        const int32_t result = FileList()->DeleteFile(backup, InMemoryFlag);
        if (result < 0) RaiseEngineError(uint16_t(-result), {.DatabaseName = DatabaseName(), .TableName = backup});
    }
}

void TDataTable::VerifyHeaders() {
    Data->VerifyHeader();
    // An index file that Open has just made again holds no index definitions yet, so comparing it
    // with the table's fields would fail.
    if (!IndexRebuild) {
        std::vector<TFieldDescriptor> fields;
        // Field positions count from 1, so the last one equals the field count.
        for (int32_t position = 1; position <= Data->GetFieldCount(); ++position)
            fields.push_back(Data->GetFieldDescriptor(position));
        Index->VerifyHeader(fields);
    }
    if (HasBlobFile()) Blob->VerifyHeader();
}

// ---- Caches -----------------------------------------------------------------------------

void TDataTable::FlushBuffers(bool trim, bool dataHeader, bool osFlush, bool blobHeader, bool indexHeader) {
    if (ReadOnlyFlag) return;
    // Nothing is written inside a transaction. The headers asked for are marked as modified
    // instead, so that the request is still known when CommitChanges flushes with its header
    // arguments left out.
    if (InTransactionFlag) {
        MarkHeadersModified(dataHeader, indexHeader, blobHeader);
        return;
    }
    const bool toDisk = osFlush || Session().Settings().ForceBufferFlush;
    if (Data->IsOpen()) {
        bool wrote = Data->FlushRecords();
        // The write stands to the left of the || on purpose: with wrote first, a successful record
        // flush would short-circuit the expression and the header would not be written.
        wrote = Data->WriteHeader(dataHeader) || wrote;
        wrote = Data->WriteFieldDescriptors() || wrote;
        if (wrote && toDisk) Data->Flush();
        // Trimming comes after the writes, so that the cache shrinks only once its changes are in
        // the file.
        if (trim) Data->TrimRecords();
    }
    if (Index->IsOpen()) {
        bool wrote = Index->FlushPages(false);
        wrote = Index->WriteHeader(indexHeader) || wrote;
        if (wrote && toDisk) Index->Flush();
        if (trim) Index->TrimPages();
    }
    if (HasBlobFile() && Blob->IsOpen()) {
        bool wrote = Blob->FlushBlocks();
        wrote = Blob->WriteHeader(blobHeader) || wrote;
        if (wrote && toDisk) Blob->Flush();
        if (trim) Blob->TrimBuffers();
    }
}

void TDataTable::MarkHeadersModified(bool data, bool index, bool blob) {
    if (data && Data->IsOpen()) Data->MarkHeaderModified();
    if (index && Index->IsOpen()) Index->MarkHeaderModified();
    if (blob && HasBlobFile() && Blob->IsOpen()) Blob->MarkHeaderModified();
}

// Discards cached changes without writing them. With reread the headers are loaded again from the
// files, which a table that stays open needs; callers about to close pass false.
void TDataTable::DropBuffers(bool trim, bool reread) {
    if (Data->IsOpen()) {
        Data->FreeRecords();
        if (trim) Data->TrimRecords();
        if (reread) Data->ReadHeader();
    }
    if (Index->IsOpen()) {
        Index->FreePages(false);
        if (trim) Index->TrimPages();
        if (reread) Index->ReadHeader();
    }
    if (HasBlobFile() && Blob->IsOpen()) {
        Blob->FreeBuffers();
        if (trim) Blob->TrimBuffers();
        if (reread) Blob->ReadHeader();
    }
}

bool TDataTable::FreeChain(TDataCursor* cursor, int32_t& first, bool restamp, int32_t recordNumber, int32_t blobId) {
    // Without an open blob file there is no chain to free, which counts as success, and first is
    // left unchanged.
    if (!HasBlobFile() || !Blob->IsOpen()) return true;
    return Blob->FreeChain(cursor, first, restamp, recordNumber, blobId);
}

bool TDataTable::FreeChainFrom(TDataCursor* cursor, TBlock* block, bool restamp, int32_t recordNumber,
                               int32_t blobId, int32_t count) {
    if (!HasBlobFile() || !Blob->IsOpen()) return true;
    return Blob->FreeChainFrom(cursor, block, restamp, recordNumber, blobId, count);
}

// ---- Transactions -------------------------------------------------------------------------

void TDataTable::StartTransaction() {
    if (ReadOnlyFlag || InTransactionFlag) return;
    if (!IsRemote()) {
        // Earlier changes must leave the caches before the flag is set. Afterwards FlushBuffers
        // holds writes back, and a rollback would discard them together with the transaction's
        // own.
        if (ExclusiveFlag) FlushBuffers(false);
        if (Index->IsOpen()) Index->FlushPages(true);
    }
    InTransactionFlag = true;
    TransactionLocked = false;
    TransactionLock();
}

void TDataTable::RollbackTransaction() {
    if (ReadOnlyFlag || !InTransactionFlag) return;
    InTransactionFlag = false;
    // The transaction lock goes even when re-reading the headers fails.
    TFirstError error;
    if (!IsRemote()) {
        // Dropping the caches is what undoes the changes, as none were written during the
        // transaction. The headers are read again because their copies in memory may have been
        // changed too.
        error.Run([&] { DropBuffers(true, true); });
        if (Index->IsOpen()) Index->FreePages(true);
    }
    error.Run([&] { TransactionUnlock(); });
    error.Rethrow();
}

// Comes before CommitChanges. The write lock taken here is held until EndTransaction releases it,
// so it covers the whole write.
void TDataTable::LockForCommit() {
    if (ReadOnlyFlag || !InTransactionFlag || IsRemote()) return;
    WriteLock();
}

void TDataTable::CommitChanges(bool end, bool osFlush) {
    if (ReadOnlyFlag || !InTransactionFlag || IsRemote()) return;
    // The caches write only outside a transaction.
    InTransactionFlag = false;
    try {
        // The end argument decides whether the caches are also trimmed.
        FlushBuffers(end, false, osFlush);
        if (Index->IsOpen()) Index->FlushPages(true);
    } catch (...) {
        // The flag is set again on failure as well as on success, because RollbackTransaction and
        // EndTransaction do nothing while it is clear and the transaction lock would stay held.
        InTransactionFlag = true;
        throw;
    }
    InTransactionFlag = true;
}

void TDataTable::EndTransaction(bool /*end*/) {
    if (ReadOnlyFlag || !InTransactionFlag) return;
    TFirstError error;
    // Locks are released in the reverse of the order they were taken. A failure in the first does
    // not keep the second, and the transaction is over in either case before the error is raised.
    if (!IsRemote()) error.Run([&] { WriteUnlock(); });
    error.Run([&] { TransactionUnlock(); });
    InTransactionFlag = false;
    error.Rethrow();
}

}  // namespace varnok3
