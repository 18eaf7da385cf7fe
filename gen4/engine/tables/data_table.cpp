// Shared tables: life, the three files and the copies of the index file.
#include "gen4/engine/tables/data_table.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_locks.h"
#include "gen4/engine/tables/table_passwords.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// Keeps the first failure of a sequence of steps that must all run.
class TFirstFailure {
public:
    template <typename Step> void Run(Step&& step) {
        try {
            step();
        } catch (...) {
            if (!First) First = std::current_exception();
        }
    }
    void Rethrow() {
        if (First) std::rethrow_exception(First);
    }
    bool Failed() const { return First != nullptr; }

private:
    std::exception_ptr First;
};

}  // namespace

// An owned copy of a table's definition as its creator gave it, compared
// byte for byte: equal given definitions check and fill in alike.
struct TDataTable::TMadeDefinition {
    explicit TMadeDefinition(const TTableFilesDefinition& definition)
        : Fields(definition.GivenFields.begin(), definition.GivenFields.end()),
          Indexes(definition.GivenIndexes.begin(), definition.GivenIndexes.end()),
          TextIndex(definition.GivenTextIndex),
          Description(definition.Description),
          IndexPageSize(definition.IndexPageSize),
          BlobBlockSize(definition.BlobBlockSize),
          LocaleId(definition.LocaleId),
          UserMajorVersion(definition.UserMajorVersion),
          UserMinorVersion(definition.UserMinorVersion),
          LastAutoIncValue(definition.LastAutoIncValue) {}

    bool Equals(const TTableFilesDefinition& definition) const {
        const auto sameField = [](const TFieldDescriptor& a, const TFieldDescriptor& b) { return a.Bytes == b.Bytes; };
        const auto sameIndex = [](const TIndexDescriptor& a, const TIndexDescriptor& b) { return a.Bytes == b.Bytes; };
        return !definition.Encrypted && IndexPageSize == definition.IndexPageSize &&
               BlobBlockSize == definition.BlobBlockSize && LocaleId == definition.LocaleId &&
               UserMajorVersion == definition.UserMajorVersion && UserMinorVersion == definition.UserMinorVersion &&
               LastAutoIncValue == definition.LastAutoIncValue && Description == definition.Description &&
               TextIndex.Bytes == definition.GivenTextIndex.Bytes &&
               std::equal(Fields.begin(), Fields.end(), definition.GivenFields.begin(), definition.GivenFields.end(),
                          sameField) &&
               std::equal(Indexes.begin(), Indexes.end(), definition.GivenIndexes.begin(),
                          definition.GivenIndexes.end(), sameIndex);
    }

    std::vector<TFieldDescriptor> Fields;
    std::vector<TIndexDescriptor> Indexes;
    TIndexDescriptor TextIndex;
    std::string Description;
    int32_t IndexPageSize;
    int32_t BlobBlockSize;
    uint32_t LocaleId;
    uint16_t UserMajorVersion;
    uint16_t UserMinorVersion;
    int32_t LastAutoIncValue;
};

std::unique_ptr<TDirectoryTable> MakeDataTable(TDataDirectory& directory) {
    return std::make_unique<TDataTable>(directory);
}

TDataTable::TDataTable(TDataDirectory& directory)
    : TDirectoryTable(&directory),
      DataFile(std::make_unique<TDataFile>(static_cast<TIndexFileOwner&>(*this))),
      IndexFile(std::make_unique<TIndexFile>(static_cast<TIndexFileOwner&>(*this))),
      BlobFile(std::make_unique<TBlobFile>(static_cast<TIndexFileOwner&>(*this))),
      Password(std::make_unique<TDataPassword>(&directory.GetSession())) {
    LockedRecords.SetSize(InitialLockBitmapSize);
    DeferredUnlocks.SetSize(InitialLockBitmapSize);
    Semaphores.SetSize(SemaphoreCount);
}

TDataTable::~TDataTable() {
    // Its releaser must not meet a table half gone: kept files close in one
    // step under the list lock.
    if (!IsRemote()) ForgetKept();
    if (!IsOpen || IsRemote()) return;
    try {
        CloseFiles(false);
    } catch (...) {
        // Nothing can be reported from here: the files must close all the same.
        CloseFilesNow();
    }
}

TDataEngine& TDataTable::Engine() const { return GetSession().Engine(); }

void TDataTable::RaiseTableError(uint16_t code) {
    Engine().RaiseEngineError(code, {.DatabaseName = GetDatabaseName(), .TableName = GetTableName()});
}

std::string TDataTable::GetTableName() { return DisplayName.empty() ? Name : DisplayName; }

bool TDataTable::HasBlobFile() { return BlobFile->IsOpen && GetBlobFieldCount() > 0; }

// ---------------------------------------------------------------------------
// Openers

void TDataTable::AddOpener() { ++OpenCount; }

void TDataTable::RemoveOpener() {
    if (OpenCount > 0) --OpenCount;
}

// ---------------------------------------------------------------------------
// File names

std::string TDataTable::FileNameIn(const std::string& folder, const std::string& name,
                                   const std::string& extension) const {
    TDataEngine& engine = Engine();
    // A name given with the data extension (plain or temporary) names the same table.
    std::string base = StripFileExtension(name, engine.TableDataExtension());
    base = StripFileExtension(base, engine.TableDataTempExtension());
    return folder + base + extension;
}

std::string TDataTable::LockName() const { return FileNameIn({}, Name, {}); }

void TDataTable::SetFileNames(bool opening) {
    TDataEngine& engine = Engine();
    // The three files share the folder and the base name: those are joined once.
    const std::string stem = FileNameIn(Directory->GetPath(), Name, {});
    DataFile->FileName = stem + (Temporary ? engine.TableDataTempExtension() : engine.TableDataExtension());
    IndexFile->FileName = stem + (Temporary ? engine.TableIndexTempExtension() : engine.TableIndexExtension());
    BlobFile->FileName = stem + (Temporary ? engine.TableBlobTempExtension() : engine.TableBlobExtension());
    const bool inMemory = Directory->IsInMemory();
    for (TBufferedFile* file : BufferedFiles()) {
        file->Exclusive = Exclusive;
        file->ReadOnly = ReadOnly;
        file->InMemory = inMemory;
        file->Temporary = opening && Temporary;
        file->Scratch = Temporary;
    }
}

void TDataTable::SetJournalNames(bool blobFile) {
    JournalNames.clear();
    JournalFileNames = {};
    // A temporary table is deleted when it closes: nothing to recover.
    if (Directory->IsInMemory() || Temporary) return;
    const TEngineFile* files[] = {DataFile.get(), IndexFile.get(), BlobFile.get()};
    for (size_t kind = 0; kind < (blobFile ? JournalFileNames.size() : size_t(tfBlob)); ++kind) {
        JournalFileNames[kind] = JournalFileName(Directory->GetPath(), files[kind]->FileName);
        if (!JournalFileNames[kind].empty()) JournalNames.push_back(JournalFileNames[kind]);
    }
}

// ---------------------------------------------------------------------------
// Open and close

void TDataTable::Open(bool uncounted, bool verifyHeaders) {
    if (!uncounted) AddOpener();
    if (IsOpen) return;
    if (IsRemote()) {
        IsOpen = true;
        return;
    }
    try {
        IndexRebuilt = false;
        IsOpen = true;
        SetFileNames(true);
        // A commit that journals the BLOB file journals the data file too
        // (every flush rewrites the data header): watching the data and index
        // files finds its journal. The BLOB file is named once the data header
        // says there is one.
        SetJournalNames(false);
        // A commit that died part way may have left these files half written:
        // its journal puts them back before anything of them is read.
        CheckJournal();
        DataFile->Open();
        if (GetBlobFieldCount() > 0) SetJournalNames(true);
        try {
            IndexFile->Open();
        } catch (const EVARNOKEngineError& error) {
            // Only a missing index file is made anew. One that is there but does
            // not read back is damaged: made anew it would lose its secondary
            // indexes without a word. A use refuses it; a repair (which checks
            // the headers itself) salvages what reads back and reports the rest.
            if (error.ErrorCode == VARNOK_OSENOENT) {
                RebuildIndexFile();
            } else if (error.ErrorCode == VARNOK_HEADERCORRUPT && !verifyHeaders) {
                IndexFile->OpenForRepair();
            } else {
                throw;
            }
        }
        if (GetBlobFieldCount() > 0) BlobFile->Open();

        ReadOnly = DataFile->ReadOnly || IndexFile->ReadOnly || (BlobFile->IsOpen && BlobFile->ReadOnly);
        ReadOnlyAttribute = DataFile->ReadOnlyAttribute || IndexFile->ReadOnlyAttribute ||
                            (BlobFile->IsOpen && BlobFile->ReadOnlyAttribute);
        if (ReadOnlyAttribute) ReadOnly = true;

        TableLocks = nullptr;
        TDataDirectoryLocks* locks = Directory->GetLocks();
        if (!Exclusive && !ReadOnlyAttribute && locks != nullptr) {
            TableLocks = locks->GetTableLocks(LockName());
        }

        // Another program may be writing the headers: read them under the read
        // lock. It keeps writers out, so the counts compared under it are those
        // of a finished write (or of one that died: a torn table). A table with
        // no slot has no other writer: it is exclusive or on read-only media.
        const bool tookReadLock = TableLocks != nullptr && TableLocks->ReadLock();
        try {
            // A writer may have died between the first look and this lock.
            if (tookReadLock && CheckJournal()) ResetBuffers(false, false, false);
            ReadHeaders();
            if (verifyHeaders) {
                VerifyHeaders();
                if (!IndexCountsAgree()) RaiseTableError(VARNOK_HEADERCORRUPT);
            }
        } catch (...) {
            if (tookReadLock) TableLocks->ReadUnlock();
            throw;
        }
        if (tookReadLock) TableLocks->ReadUnlock();
    } catch (...) {
        if (!uncounted) RemoveOpener();
        CloseFilesNow();
        throw;
    }
}

void TDataTable::RebuildIndexFile() {
    IndexFile->CreateFile();
    IndexFile->WriteHeader(true);
    IndexFile->WriteIndexDescriptors(true);
    IndexFile->Close();
    IndexFile->Open();
    IndexRebuilt = true;
}

void TDataTable::Close(bool discard, bool uncounted) {
    if (!IsOpen) return;
    if (!uncounted) RemoveOpener();
    if (InTransaction() || OpenCount > 0) return;
    if (Directory->GetKeepTablesOpen() && !uncounted && !Exclusive) return;
    if (IsRemote()) {
        UnlockAllRecords(false);
        IsOpen = false;
        return;
    }
    CloseFiles(discard);
}

bool TDataTable::CloseKeepingFiles(bool discard) {
    const bool keepable = IsOpen && OpenCount == 1 && !IsRemote() && !Directory->IsInMemory() && !Temporary &&
                          !InTransaction() && !IndexRebuilt && !IsEncrypted();
    if (!keepable) {
        Close(discard, false);
        return false;
    }
    RemoveOpener();
    // As `CloseFiles`: what an exclusive table changed is written (the caches
    // stay), and every lock goes.
    TFirstFailure failures;
    if (Exclusive && !ReadOnly) failures.Run([&] { FlushBuffers(false, false, false, false, false); });
    failures.Run([&] { UnlockAllRecords(false); });
    failures.Run([&] { UnlockAllSemaphores(); });
    failures.Run([&] { ReadUnlock(); });
    failures.Run([&] { WriteUnlock(); });
    TFileRegistry& registry = Engine().FileRegistry();
    CriticalSectionGuard guard(registry.ListSection(false));
    bool parked = !failures.Failed();
    for (TEngineFile* file : OpenTableFiles()) {
        if (parked) parked = registry.ParkHandle(file->File, false, file->Handle, this);
    }
    if (!parked) {
        // Closed as `CloseFiles` would close it; idle handles close alike.
        CloseFilesNow();
        failures.Rethrow();
        return false;
    }
    // Closed to everyone: the next opener resumes it or opens it anew.
    IsOpen = false;
    Changed = false;
    Kept = true;
    return true;
}

bool TDataTable::ResumeKept(bool exclusive, bool uncounted) {
    TFileRegistry& registry = Engine().FileRegistry();
    {
        CriticalSectionGuard guard(registry.ListSection(false));
        if (!Kept) return false;
        Kept = false;
        bool resumed = exclusive == Exclusive;
        const TOpenFiles files = OpenTableFiles();
        std::array<bool, std::tuple_size_v<decltype(files.Files)>> nameOwed{};
        for (size_t i = 0; i < files.Count && resumed; ++i) {
            TEngineFile* file = files.Files[i];
            resumed = registry.ResumeHandle(file->File, false, file->Handle, exclusive, &nameOwed[i]) == 0;
        }
        // Each name is looked at under its share lock; one read of the watched
        // names, after all of those locks, serves every file.
        const uint64_t watchEpoch = resumed ? TFileRegistry::NameWatchEpoch() : 0;
        for (size_t i = 0; i < files.Count && resumed; ++i) {
            if (nameOwed[i]) resumed = files.Files[i]->File->NamesSameFile(watchEpoch);
        }
        if (!resumed) {
            CloseHandlesOnly();
            return false;
        }
        IsOpen = true;
    }
    // Another program may have written the table while it was kept: its change
    // counter, read under the read lock as an open reads the headers, tells.
    bool changed = false;
    try {
        const bool tookReadLock = TableLocks != nullptr && TableLocks->ReadLock();
        try {
            // A file made anew in place starts its counter again: the time of
            // its last header write tells it apart.
            const double lastUpdated = GetLastUpdated();
            changed = DataFile->HeaderChanged() || GetLastUpdated() != lastUpdated;
        } catch (...) {
            if (tookReadLock) TableLocks->ReadUnlock();
            throw;
        }
        if (tookReadLock) TableLocks->ReadUnlock();
    } catch (...) {
        CloseFilesNow();
        throw;
    }
    if (changed) {
        CloseFilesNow();
        return false;
    }
    // Nobody wrote the table while it was kept: the sizes and bytes its files
    // knew hold again, and the next commit's journal reads none of them.
    for (TEngineFile* file : OpenTableFiles()) file->File->ConfirmKnown();
    if (!uncounted) AddOpener();
    return true;
}

void TDataTable::ReleaseIdleHandles() noexcept {
    if (!Kept) return;
    CloseHandlesOnly();
}

void TDataTable::ForgetKept() {
    CriticalSectionGuard guard(Engine().FileRegistry().ListSection(false));
    if (Kept) CloseHandlesOnly();
}

bool TDataTable::IsKept() {
    CriticalSectionGuard guard(Engine().FileRegistry().ListSection(false));
    return Kept;
}

TDataTable::TOpenFiles TDataTable::OpenTableFiles() const {
    TOpenFiles files;
    for (TEngineFile* file : {static_cast<TEngineFile*>(DataFile.get()), static_cast<TEngineFile*>(IndexFile.get()),
                              static_cast<TEngineFile*>(BlobFile.get())}) {
        if (file->IsOpen && file->File != nullptr) files.Files[files.Count++] = file;
    }
    return files;
}

void TDataTable::CloseHandlesOnly() noexcept {
    Kept = false;
    // The lock file's slot belongs to the owner's database: it is dropped, not
    // touched (a kept table holds none of its locks).
    TableLocks = nullptr;
    // The caches go with the handles: nobody else touches a kept table's.
    for (TEngineFile* file : OpenTableFiles()) file->Close();
}

void TDataTable::CloseFiles(bool discard) {
    // An exclusive table keeps its changes in the caches until it is flushed or
    // closed; a shared one wrote each change when it finished.
    if (Exclusive && !ReadOnly) {
        if (discard && Temporary) {
            ResetBuffers(false, false, false);
        } else {
            FlushBuffers(true, false, false, false, false);
        }
    }
    TFirstFailure failures;
    // Files that outlive this close are read back whole by the next open.
    if (IndexFile->IsOpen && !IndexFile->Temporary) failures.Run([&] { IndexFile->WriteHeldDescriptors(); });
    failures.Run([&] { UnlockAllRecords(false); });
    failures.Run([&] { UnlockAllSemaphores(); });
    failures.Run([&] { ReadUnlock(); });
    failures.Run([&] { WriteUnlock(); });
    CloseFilesNow();
    failures.Rethrow();
}

void TDataTable::CloseFilesNow() noexcept {
    if (!IsRemote()) {
        TFirstFailure ignored;
        if (TableLocked || TableUnlockDeferred) ignored.Run([&] { DataFile->UnlockRecordRegion(); });
        for (int32_t n = 0; LockedRecords.FindNext(n, 1);) ignored.Run([&] { DataFile->UnlockRecord(n); });
        for (int32_t n = 0; DeferredUnlocks.FindNext(n, 1);) ignored.Run([&] { DataFile->UnlockRecord(n); });
        for (int32_t n = 0; Semaphores.FindNext(n, 1);) ignored.Run([&] { DataFile->UnlockSemaphore(n); });
        if (TableLocks != nullptr) {
            ignored.Run([&] { TableLocks->ReadUnlock(); });
            ignored.Run([&] { TableLocks->WriteUnlock(TransByteTaken); });
        }
    }
    IndexFile->Close();
    BlobFile->Close();
    DataFile->Close();
    LockedRecords.ClearAll();
    DeferredUnlocks.ClearAll();
    Semaphores.ClearAll();
    TableLocked = false;
    TableUnlockDeferred = false;
    TableLocks = nullptr;
    TransByteTaken = false;
    TornCode = 0;
    IndexRebuilt = false;
    Changed = false;
    IsOpen = false;
}

// ---------------------------------------------------------------------------
// Making, deleting and moving the files

void TDataTable::CreateFiles(const TTableFilesDefinition& definition) {
    AddOpener();
    IsOpen = true;
    if (IsRemote()) return;
    // Only files this call made are deleted when it fails: a file whose creation
    // was refused may be another program's.
    std::vector<TEngineFile*> made;
    try {
        SetFileNames(false);
        SetJournalNames();
        DataFile->CreateFile();
        made.push_back(DataFile.get());
        if (definition.Encrypted) GetSession().AddPassword(definition.Password);
        SetHeaderInfo(definition.LocaleId, definition.UserMajorVersion, definition.UserMinorVersion,
                      definition.IndexPageSize, definition.BlobBlockSize, definition.LastAutoIncValue,
                      definition.Description, definition.Encrypted, definition.Password);
        DataFile->SetFieldDescriptors(definition.Fields);
        DataFile->WriteHeader(true);
        DataFile->WriteFieldDescriptors();

        IndexFile->CreateFile();
        made.push_back(IndexFile.get());
        for (size_t i = 0; i < definition.Indexes.size(); ++i) {
            if (i == 0) {
                IndexFile->AddPrimaryIndex(definition.Indexes[i]);
            } else {
                IndexFile->AddSecondaryIndex(definition.Indexes[i]);
            }
        }
        IndexFile->SetIndexDescriptor(TextIndexSlot, definition.TextIndex);
        IndexFile->WriteHeader(true);
        // A temporary table's files live in memory and are mostly read by the
        // holder alone: its definitions are written only when something needs
        // them on file.
        if (Temporary)
            IndexFile->HoldNewDescriptors();
        else
            IndexFile->WriteIndexDescriptors(true);

        if (GetBlobFieldCount() > 0) {
            BlobFile->CreateFile();
            made.push_back(BlobFile.get());
            BlobFile->WriteHeader(true);
        }
        // What a spare must match (data_directory.h).
        if (Temporary && Directory->PrivateToProcess && !definition.Encrypted && !definition.GivenFields.empty())
            Made = std::make_unique<TMadeDefinition>(definition);
        else
            Made.reset();
    } catch (...) {
        CloseFilesNow();
        for (TEngineFile* file : made) {
            try {
                if (file->Exists()) file->Delete();
            } catch (...) {
                // The failure that stopped the creation is the one to report.
            }
        }
        RemoveOpener();
        throw;
    }
}

bool TDataTable::MakeSpare() {
    if (Made == nullptr || !IsOpen || OpenCount != 1 || IsRemote() || !Temporary || !Exclusive || ReadOnly ||
        Transaction || Kept || IsEncrypted())
        return false;
    for (TEngineFile* file : OpenTableFiles())
        if (file->GetSize() > SpareFileBound) return false;
    try {
        EmptyFiles(true);
    } catch (const std::exception&) {
        // Its rows are dropped all the same: the close that follows discards them.
        return false;
    }
    return true;
}

bool TDataTable::MadeFrom(const TTableFilesDefinition& definition) const {
    return Made != nullptr && Made->Equals(definition);
}

void TDataTable::HoldCreatedFiles() {
    for (TBufferedFile* file : BufferedFiles()) {
        if (!file->IsOpen) continue;
        file->ResetCache();
        // Made as kept files so that the close after a creation leaves them;
        // a temporary table's go when this holder closes them.
        file->Temporary = Temporary;
        if (file->File != nullptr) file->File->Temporary = Temporary;
    }
}

void TDataTable::DeleteFiles() {
    if (IsRemote()) return;
    if (!IsOpen) SetFileNames(false);
    DataFile->Delete();
    IndexFile->Delete();
    if (BlobFile->Exists()) BlobFile->Delete();
}

void TDataTable::RenameFiles(TDataDirectory& target, const std::string& newName, bool toBackup) {
    if (IsRemote()) return;
    if (!IsOpen) SetFileNames(false);
    TDataEngine& engine = Engine();
    const std::string base = target.GetPath() + ExtractBaseFileName(newName, engine.TableDataExtension());
    struct TKind {
        TEngineFile* File;
        const std::string& Extension;
        const std::string& BackupExtension;
    };
    const TKind kinds[] = {
        {DataFile.get(), engine.TableDataExtension(), engine.TableDataBackupExtension()},
        {IndexFile.get(), engine.TableIndexExtension(), engine.TableIndexBackupExtension()},
        {BlobFile.get(), engine.TableBlobExtension(), engine.TableBlobBackupExtension()},
    };
    for (const TKind& kind : kinds) {
        if (!kind.File->Exists()) continue;
        const std::string newFileName = base + (toBackup ? kind.BackupExtension : kind.Extension);
        if (toBackup) {
            // Renaming never replaces a file: an older backup goes first.
            TEngineFile older;
            older.FileName = newFileName;
            older.InMemory = kind.File->InMemory;
            if (older.Exists()) older.Delete();
        }
        kind.File->Rename(newFileName);
    }
}

void TDataTable::EmptyFiles(bool keepLength) {
    if (IsRemote()) return;
    for (TBufferedFile* file : {static_cast<TBufferedFile*>(DataFile.get()), static_cast<TBufferedFile*>(IndexFile.get()),
                                static_cast<TBufferedFile*>(HasBlobFile() ? BlobFile.get() : nullptr)}) {
        if (file == nullptr) continue;
        if (keepLength)
            file->ForgetUnits();
        else
            file->Truncate();
    }
    if (!keepLength) return ResetBuffers(true, false, false);
    // A private table emptied to be filled again at once holds its buffers
    // past its end for the units it is filled with.
    for (TBufferedFile* file : BufferedFiles()) {
        if (!file->IsOpen) continue;
        file->SpareBuffers();
        file->TrimBuffers();
    }
}

void TDataTable::TruncateFiles() {
    if (IsRemote()) return;
    for (TBufferedFile* file :
         {static_cast<TBufferedFile*>(DataFile.get()), static_cast<TBufferedFile*>(IndexFile.get())}) {
        file->Truncate();
        file->FreeBuffers();
    }
    if (HasBlobFile()) {
        BlobFile->Truncate();
        BlobFile->FreeBuffers();
    }
}

void TDataTable::TruncateIndexFile() {
    if (IsRemote()) return;
    IndexFile->Truncate();
    IndexFile->FreeBuffers();
}

// ---------------------------------------------------------------------------
// The index file's backup around an index rebuild

void TDataTable::BackupIndexFile(TDataDirectory& directory) {
    if (IsRemote()) return;
    FlushBuffers(false, false, false, false, false);
    const std::string backup = FileNameIn(directory.GetPath(), Name, Engine().TableIndexBackupExtension());
    IndexFile->CopyToFile(backup, 0, GetSession().GetProgressStep(), nullptr, nullptr);
}

void TDataTable::EndIndexBackup(TDataDirectory& directory, bool keepNewIndex, bool deleteBackup) {
    if (IsRemote()) return;
    const std::string& extension = Engine().TableIndexBackupExtension();
    const std::string backup = FileNameIn(directory.GetPath(), Name, extension);
    if (!keepNewIndex) IndexFile->CopyFromFile(backup, GetSession().GetProgressStep(), nullptr, nullptr);
    if (deleteBackup) {
        TEngineFile file;
        file.FileName = backup;
        file.InMemory = directory.IsInMemory();
        file.Delete();
    } else if (&directory != Directory) {
        CopyBackupFile(backup, FileNameIn(Directory->GetPath(), Name, extension), directory.IsInMemory());
        TEngineFile file;
        file.FileName = backup;
        file.InMemory = directory.IsInMemory();
        file.Delete();
    }
}

void TDataTable::CopyBackupFile(const std::string& sourceName, const std::string& targetName, bool inMemory) {
    TEngineFile source;
    source.FileName = sourceName;
    source.InMemory = inMemory;
    source.Exclusive = true;
    source.Open();
    source.CopyToFile(targetName, 0, GetSession().GetProgressStep(), nullptr, nullptr);
    source.Close();
}

}  // namespace varnok4
