// Databases: life, bookkeeping, tables and transactions. Backup and restore are
// in backup.cpp, the remote requests in data_directory_remote.cpp.
#include "gen4/engine/tables/data_directory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <exception>
#include <functional>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/table_locks.h"
#include "gen4/engine/tables/table_names.h"
#include "gen4/support/collation.h"
#include "gen4/support/os.h"
#include "gen4/support/text_utils.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// The shared tables, unless a test puts stand-ins in their place.
std::atomic<TDirectoryTableFactory> TableFactory{MakeDataTable};

// Longest table name a table object keeps.
constexpr size_t MaxTableNameLength = 255;

std::string_view Trimmed(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A table of `base` (no extension) that the folder's list holds in use: open,
// opened by a cursor or inside a transaction. A kept table is closed.
bool TableInUse(const TDataDirectory& directory, const std::string& base) {
    int32_t index;
    if (!directory.FindTable(base, index)) return false;
    TDirectoryTable& table = *directory.GetTables()[size_t(index)];
    return table.IsOpen || table.OpenCount > 0 || table.InTransaction();
}

// Whether the file `path` of a local folder exists. Only this process makes
// files in its own private folder, and each of them is registered while it
// exists (a temporary one is deleted when it closes): the disk need not be
// asked, and a name it does not hold would cost a look through the whole folder.
bool LocalFileExists(const TDataDirectory& directory, TDataEngine& engine, const std::string& path, bool inMemory) {
    return directory.PrivateToProcess ? engine.FileRegistry().FileRegistered(path, inMemory)
                                      : engine.FileExists(path, inMemory);
}

}  // namespace

TDirectoryTableFactory RegisterDirectoryTableFactory(TDirectoryTableFactory factory) {
    return TableFactory.exchange(factory);
}

int32_t TDirectoryTable::LockSlot() const { return TableLocks != nullptr ? TableLocks->Slot : 0; }

std::unique_ptr<TSessionDatabase> MakeDataDirectory(TDataSession& session, const std::string& folder,
                                                    const std::string& databaseName) {
    return std::make_unique<TDataDirectory>(session, databaseName, folder);
}

std::string TempTableNamePrefix(uint32_t threadId) {
    return std::to_string(std::llabs(int64_t(int32_t(threadId)))).substr(0, 5);
}

// ---- Life -----------------------------------------------------------------------

TDataDirectory::TDataDirectory(TDataSession& session, const std::string& databaseName,
                               const std::string& path)
    : TSafeObject(SafeObjectKind::Database),
      Session(session),
      DatabaseName(databaseName.substr(0, MaxDatabaseNameLength)),
      Path(path) {
    if (!Session.IsRemote()) {
        Locks = std::make_unique<TDataDirectoryLocks>(&LockOwner);
        Locks->Open();
        NoLocks = Locks->NoLocks;
    }
}

TDataDirectory::~TDataDirectory() {
    if (!IsRemote() && InTransaction) {
        try {
            Rollback();
        } catch (const std::exception&) {
            // The tables are freed below either way, which drops their changes.
        }
    }
    FreeStatements();
    FreeCursors();
    TransTables.clear();
    DropSpareTables();
    FreeTables();
    // The tables' slots belong to the lock file: it goes after them.
    Locks.reset();
    Trigger.reset();
    // Its file joins the process's kept ones, which the release closes.
    Journal.reset();
    if (!KeptJournalName.empty()) {
        try {
            ReleaseCommitJournal(Path, KeptJournalName);
        } catch (...) {
            // An empty journal left behind is no journal.
        }
    }
}

void TDataDirectory::FreeTables() {
    while (!Tables.empty()) {
        std::unique_ptr<TDirectoryTable> table = std::move(Tables.back());
        Tables.pop_back();
    }
}

void TDataDirectory::FreeCursors() {
    // Each leaves the list before it is freed; its destructor's unregistering then
    // finds nothing.
    while (!Cursors.empty()) {
        TDirectoryCursor* cursor = Cursors.back();
        Cursors.pop_back();
        delete cursor;
    }
}

void TDataDirectory::FreeStatements() {
    while (!Statements.empty()) {
        TDirectoryStatement* statement = Statements.back();
        Statements.pop_back();
        delete statement;
    }
}

// ---- Bookkeeping ------------------------------------------------------------------

void TDataDirectory::AddReference() { ++ReferenceCount; }

void TDataDirectory::ReleaseReference() {
    if (ReferenceCount > 0) --ReferenceCount;
}

void TDataDirectory::SetServerThread(void* thread) {
    if (ProgressHook.Installed()) ProgressHook.Context = thread;
    // The log hook goes with it: left with the previous connection's thread, a
    // backup's log lines would reach a thread that may be gone.
    if (LogHook.Installed()) LogHook.Context = thread;
    for (TDirectoryCursor* cursor : Cursors) cursor->BindCallbacksToThread(thread);
    for (TDirectoryStatement* statement : Statements) statement->RebindCallbacks(thread);
}

void TDataDirectory::AddCursor(TDirectoryCursor* cursor) {
    if (cursor != nullptr && std::find(Cursors.begin(), Cursors.end(), cursor) == Cursors.end()) {
        Cursors.push_back(cursor);
    }
}

void TDataDirectory::RemoveCursor(TDirectoryCursor* cursor) {
    auto it = std::find(Cursors.begin(), Cursors.end(), cursor);
    if (it != Cursors.end()) Cursors.erase(it);
}

void TDataDirectory::AddStatement(TDirectoryStatement* statement) {
    if (statement != nullptr &&
        std::find(Statements.begin(), Statements.end(), statement) == Statements.end()) {
        Statements.push_back(statement);
    }
}

void TDataDirectory::RemoveStatement(TDirectoryStatement* statement) {
    auto it = std::find(Statements.begin(), Statements.end(), statement);
    if (it != Statements.end()) Statements.erase(it);
}

std::string TDataDirectory::GetDisplayName() const {
    if (Session.IsRemote() || Session.ServesRemoteClient()) return DatabaseName;
    return RemoveTrailingBackslash(Path);
}

bool TDataDirectory::IsInMemory() const { return NamesEqualNoCase(DatabaseName, MemoryDatabaseName); }

bool TDataDirectory::IsRemote() const { return Session.IsRemote(); }

uint16_t TDataDirectory::GetProgressStep() const { return Session.GetProgressStep(); }

int64_t TDataDirectory::GetServerVersion() const { return Session.GetServerVersion(); }

void TDataDirectory::SetTriggerDatabase(platform::ComponentPtr<platform::TComponent> component) {
    Trigger = std::move(component);
}

void TDataDirectory::RaiseError(uint16_t code, const std::string& tableName) const {
    Session.Engine().RaiseEngineError(code, {.DatabaseName = GetDisplayName(), .TableName = tableName});
}

// ---- The table list -------------------------------------------------------------------

std::string TDataDirectory::TableKey(std::string_view name) const {
    return StripFileExtension(Trimmed(name), Session.Engine().TableDataExtension());
}

bool TDataDirectory::FindTable(const std::string& name, int32_t& index) const {
    const std::string key = TableKey(name);
    int32_t low = 0, high = int32_t(Tables.size()) - 1;
    while (low <= high) {
        int32_t middle = (low + high) / 2;
        int order = CompareNamesNoCase(TableKey(Tables[size_t(middle)]->Name), key);
        if (order == 0) {
            index = middle;
            return true;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    index = low;
    return false;
}

int32_t TDataDirectory::IndexOf(const TDirectoryTable* table) const {
    for (size_t i = 0; i < Tables.size(); ++i) {
        if (Tables[i].get() == table) return int32_t(i);
    }
    return -1;
}

void TDataDirectory::InsertTable(std::unique_ptr<TDirectoryTable> table) {
    int32_t index;
    [[maybe_unused]] bool known = FindTable(table->Name, index);
    assert(!known);
    Tables.insert(Tables.begin() + index, std::move(table));
}

std::unique_ptr<TDirectoryTable> TDataDirectory::TakeTable(int32_t index) {
    std::unique_ptr<TDirectoryTable> table = std::move(Tables[size_t(index)]);
    Tables.erase(Tables.begin() + index);
    std::erase(TransTables, table.get());
    std::erase(KeptTables, table.get());
    return table;
}

std::unique_ptr<TDirectoryTable> TDataDirectory::NewTable(const std::string& name,
                                                          const std::string& displayName,
                                                          bool exclusive, bool temporary) {
    TDirectoryTableFactory factory = TableFactory.load();
    if (factory == nullptr) throw platform::EDatabaseError("Tables are not available");
    std::unique_ptr<TDirectoryTable> table = factory(*this);
    table->Name = name.substr(0, MaxTableNameLength);
    table->DisplayName = displayName;
    table->Exclusive = exclusive;
    table->Temporary = temporary;
    // Without locks nothing may be written: other programs could not see it coming.
    table->ReadOnly = NoLocks;
    return table;
}

std::vector<std::string> TDataDirectory::GetTableNames() {
    std::vector<std::string> names;
    if (IsRemote()) {
        TRequestScope scope(Session);
        BeginDirectoryRequest(REQUEST_GETTABLENAMES);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
        uint32_t count = ReadU32Field();
        for (uint32_t i = 0; i < count; ++i) names.push_back(ReadTextField());
        return names;
    }
    Session.Engine().ListFiles(IsInMemory(), Path + "*" + Session.Engine().TableDataExtension(), names,
                               false);
    return names;
}

bool TDataDirectory::TableExists(const std::string& name, bool openListOnly, bool temporary) {
    TDataEngine& engine = Session.Engine();
    const std::string& extension = temporary ? engine.TableDataTempExtension() : engine.TableDataExtension();
    const std::string dataFileName = ReplaceOrAppendExtension(name, engine.TableDataExtension(), extension);
    if (TableInUse(*this, StripFileExtension(dataFileName, extension))) return true;
    if (openListOnly) return false;
    // A spare is no table any more: its name is free.
    if (temporary && FindSpareTable(name) >= 0) return false;
    if (IsRemote()) {
        TRequestScope scope(Session);
        BeginDirectoryRequest(REQUEST_TABLEEXISTS);
        WriteTextField(name);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
        return ReadByteField() != 0;
    }
    return LocalFileExists(*this, engine, Path + dataFileName, IsInMemory());
}

std::string TDataDirectory::MakeTempTableName() {
    const std::string prefix = TempTableNamePrefix(CurrentThreadId());
    TDataEngine& engine = Session.Engine();
    const std::string& extension = engine.TableDataExtension();
    const std::string& temporaryExtension = engine.TableDataTempExtension();
    // An extension of one full stop and no separator is the whole of what
    // TableExists takes off a candidate and puts on again.
    const auto single = [](const std::string& text) {
        return text.rfind('.') == 0 && text.find_first_of("\\/") == std::string::npos;
    };
    // The counter runs on past 65535 rather than wrapping: a folder full of
    // temporary tables must end the search, not repeat it.
    if (IsRemote() || !single(extension) || !single(temporaryExtension)) {
        for (uint64_t counter = 0;; ++counter) {
            std::string candidate = prefix + std::to_string(counter) + extension;
            if (!TableExists(candidate, false, true) && FindSpareTable(candidate) < 0) return candidate;
        }
    }
    // A local folder asks what TableExists(candidate, false, true) asks, of
    // names made once per candidate: a table of the base name in use, or its
    // temporary data file (which a spare's name also has).
    const bool inMemory = IsInMemory();
    std::string base;
    std::string file;
    for (uint64_t counter = 0;; ++counter) {
        base = prefix;
        base += std::to_string(counter);
        // A spare made under a name from here has it exactly.
        if (std::any_of(SpareTables.begin(), SpareTables.end(), [&](const auto& spare) { return spare->Name == base; }))
            continue;
        if (TableInUse(*this, base)) continue;
        file = Path;
        file += base;
        file += temporaryExtension;
        if (!LocalFileExists(*this, engine, file, inMemory)) return base + extension;
    }
}

void TDataDirectory::CheckCanModify(const std::string& tableName) const {
    if (NoLocks) RaiseError(VARNOK_OSEACCES, tableName);
}

void TDataDirectory::ReleaseIdleTable(TDirectoryTable* table, const std::string& name) {
    if (table->OpenCount > 0 || table->InTransaction()) RaiseError(VARNOK_OSEACCES, name);
    // Nobody uses it; only `KeepTablesOpen`, or a statement's keeping, held
    // its files open.
    if (table->IsOpen) table->Close(false, true);
    table->ForgetKept();
}

void TDataDirectory::JoinTransaction(TDirectoryTable* table, bool resultSetCursor) {
    if (InTransaction && !RestrictedTransaction && !resultSetCursor) table->StartTransaction();
}

// ---- Tables ----------------------------------------------------------------------------

TDirectoryTable* TDataDirectory::CreateTable(const std::string& name, const TTableFilesDefinition& definition,
                                             bool temporary) {
    CheckCanModify(name);
    if (temporary && !SpareTables.empty()) {
        if (TDirectoryTable* spare = TakeSpareTable(definition)) return spare;
        // The new table's files take the place of a spare's of that name.
        if (const int32_t spare = FindSpareTable(name); spare >= 0) DropSpareTable(size_t(spare));
    }
    int32_t index;
    std::unique_ptr<TDirectoryTable> made;
    TDirectoryTable* table;
    if (FindTable(name, index)) {
        table = Tables[size_t(index)].get();
        ReleaseIdleTable(table, name);
    } else {
        made = NewTable(name, {}, true, temporary);
        table = made.get();
    }
    // A new table is made exclusively; its creator holds it until it closes it.
    table->Exclusive = true;
    table->Temporary = temporary;
    table->CreateFiles(definition);
    if (made) InsertTable(std::move(made));
    return table;
}

void TDataDirectory::HoldCreatedTable(TDirectoryTable* table, bool resultSetCursor, bool naturalOrderCursor) {
    JoinTransaction(table, resultSetCursor);
    if (resultSetCursor == naturalOrderCursor) table->AddCursor();
}

TDirectoryTable* TDataDirectory::OpenTable(const std::string& name, const std::string& displayName,
                                           bool exclusive, bool temporary, bool resultSetCursor,
                                           bool naturalOrderCursor, bool uncounted, bool verifyHeaders) {
    int32_t index;
    TDirectoryTable* table = nullptr;
    if (FindTable(name, index)) {
        table = Tables[size_t(index)].get();
        // Closed while nobody uses it: a kept table, or what is left of one.
        if (!table->IsOpen && table->OpenCount == 0 && !table->InTransaction()) {
            std::erase(KeptTables, table);
            if (!table->ResumeKept(exclusive, uncounted)) {
                // Opened anew, as if it had never been kept.
                TakeTable(index).reset();
                table = nullptr;
            } else {
                try {
                    JoinTransaction(table, resultSetCursor);
                } catch (const std::exception&) {
                    table->Close(false, uncounted);
                    throw;
                }
                if (!uncounted && resultSetCursor == naturalOrderCursor) table->AddCursor();
                return table;
            }
        }
    }
    if (table != nullptr) {
        if (uncounted) return table;
        const bool idle = table->OpenCount == 0 && !table->InTransaction();
        // A table that only `KeepTablesOpen` holds open is in nobody's use: an
        // exclusive opener gets it closed and opened anew rather than refused.
        if (idle && table->IsOpen && (exclusive || table->Exclusive)) table->Close(false, true);
        if (table->IsOpen || table->InTransaction()) {
            const bool heldOnlyByTransaction = table->OpenCount == 0 && table->InTransaction();
            if ((table->Exclusive || exclusive) && !heldOnlyByTransaction) RaiseError(VARNOK_OSEACCES, name);
            table->Open(false, verifyHeaders);
        } else {
            table->Exclusive = exclusive;
            table->Temporary = temporary;
            table->Open(false, verifyHeaders);
            try {
                JoinTransaction(table, resultSetCursor);
            } catch (const std::exception&) {
                table->Close(false, false);
                throw;
            }
        }
    } else {
        // A spare's files are no table to open: they go, as they did when it closed.
        if (temporary)
            if (const int32_t spare = FindSpareTable(name); spare >= 0) DropSpareTable(size_t(spare));
        std::unique_ptr<TDirectoryTable> made = NewTable(name, displayName, exclusive, temporary);
        made->Open(uncounted, verifyHeaders);
        try {
            JoinTransaction(made.get(), resultSetCursor);
        } catch (const std::exception&) {
            made->Close(false, uncounted);
            throw;
        }
        table = made.get();
        InsertTable(std::move(made));
    }
    // An uncounted opener is no cursor; of the cursors, result-set and
    // natural-order ones are counted elsewhere.
    if (!uncounted && resultSetCursor == naturalOrderCursor) table->AddCursor();
    return table;
}

void TDataDirectory::CloseTable(TDirectoryTable* table, bool discard, bool resultSetCursor,
                                bool naturalOrderCursor, bool uncounted) {
    // An object that is not in the list is not read: it may be gone.
    if (IndexOf(table) < 0) RaiseError(VARNOK_OSENOENT, {});
    if (uncounted) {
        table->Close(discard, true);
        if (table->IsOpen || table->InTransaction()) return;
    } else {
        if (table->Temporary && table->OpenCount == 1 && KeepSpareTable(table)) {
            if (resultSetCursor == naturalOrderCursor) table->RemoveCursor();
            return;
        }
        bool kept = false;
        if (table->OpenCount > 0) {
            if (naturalOrderCursor)
                kept = KeepIdleTable(table, discard);
            else
                table->Close(discard, false);
        }
        if (resultSetCursor == naturalOrderCursor) table->RemoveCursor();
        if (kept || table->OpenCount > 0 || table->InTransaction() || (!table->Exclusive && KeepTablesOpen))
            return;
    }
    TakeTable(IndexOf(table)).reset();
}

bool TDataDirectory::KeepIdleTable(TDirectoryTable* table, bool discard) {
    // Only a table the old rule would free is kept: one that stays open for
    // other reasons keeps doing so, and one nobody else may see goes.
    const bool keepable = table->OpenCount == 1 && !table->InTransaction() && !table->Temporary && !IsRemote() &&
                          !IsInMemory() && (table->Exclusive || !KeepTablesOpen);
    if (!keepable) {
        table->Close(discard, false);
        return false;
    }
    if (!table->CloseKeepingFiles(discard)) return false;
    std::erase(KeptTables, table);
    KeptTables.push_back(table);
    if (KeptTables.size() > KeptTableBudget) {
        TDirectoryTable* oldest = KeptTables.front();
        // Freed, which closes its files.
        TakeTable(IndexOf(oldest)).reset();
    }
    return true;
}

bool TDataDirectory::KeepSpareTable(TDirectoryTable* table) {
    // Only in the session's own folder, where nobody else makes files, and
    // only a table nobody else holds.
    if (!PrivateToProcess || IsRemote() || table->InTransaction() || !table->MakeSpare()) return false;
    SpareTables.push_back(TakeTable(IndexOf(table)));
    if (SpareTables.size() > SpareTableBudget) DropSpareTable(0);
    return true;
}

TDirectoryTable* TDataDirectory::TakeSpareTable(const TTableFilesDefinition& definition) {
    // The latest first: its buffers are the likeliest still at hand.
    for (size_t i = SpareTables.size(); i-- > 0;) {
        if (!SpareTables[i]->MadeFrom(definition)) continue;
        int32_t index;
        // A table of another kind may have taken the name meanwhile.
        if (FindTable(SpareTables[i]->Name, index)) continue;
        std::unique_ptr<TDirectoryTable> spare = std::move(SpareTables[i]);
        SpareTables.erase(SpareTables.begin() + ptrdiff_t(i));
        TDirectoryTable* table = spare.get();
        Tables.insert(Tables.begin() + index, std::move(spare));
        return table;
    }
    return nullptr;
}

int32_t TDataDirectory::FindSpareTable(std::string_view name) const {
    if (SpareTables.empty()) return -1;
    const std::string key = StripFileExtension(TableKey(name), Session.Engine().TableDataTempExtension());
    for (size_t i = 0; i < SpareTables.size(); ++i)
        if (NamesEqualNoCase(TableKey(SpareTables[i]->Name), key)) return int32_t(i);
    return -1;
}

void TDataDirectory::DropSpareTable(size_t index) {
    std::unique_ptr<TDirectoryTable> spare = std::move(SpareTables[index]);
    SpareTables.erase(SpareTables.begin() + ptrdiff_t(index));
    spare->Close(true, false);
}

void TDataDirectory::DropSpareTables() noexcept {
    while (!SpareTables.empty()) {
        try {
            DropSpareTable(SpareTables.size() - 1);
        } catch (...) {
            // Its files are closed all the same; nobody is left to tell.
        }
    }
}

void TDataDirectory::RenameTable(const std::string& oldName, TDataDirectory* target, bool toBackup,
                                 const std::string& newName) {
    CheckCanModify(oldName);
    TDataDirectory* destination = target != nullptr ? target : this;
    int32_t index;
    if (FindTable(oldName, index)) {
        TDirectoryTable* table = Tables[size_t(index)].get();
        ReleaseIdleTable(table, oldName);
        MoveTableFiles(*table, *destination, newName, toBackup);
        // The closed object would keep the old name under the new one's place in
        // the list: it goes, and the next opener makes one for the new name.
        TakeTable(IndexOf(table)).reset();
        return;
    }
    std::unique_ptr<TDirectoryTable> transient = NewTable(oldName, {}, false, false);
    MoveTableFiles(*transient, *destination, newName, toBackup);
}

void TDataDirectory::DeleteTable(const std::string& name) {
    CheckCanModify(name);
    int32_t index;
    if (FindTable(name, index)) {
        TDirectoryTable* table = Tables[size_t(index)].get();
        ReleaseIdleTable(table, name);
        table->DeleteFiles();
        TakeTable(IndexOf(table)).reset();
        return;
    }
    std::unique_ptr<TDirectoryTable> transient = NewTable(name, {}, false, false);
    transient->DeleteFiles();
}

namespace {

// The three kinds of table file with their own, backup and temporary extension.
struct TBackupKind {
    const std::string& Extension;
    const std::string& BackupExtension;
    const std::string& TemporaryExtension;
};

std::array<TBackupKind, 3> BackupKinds(TDataEngine& engine) {
    return {{{engine.TableDataExtension(), engine.TableDataBackupExtension(), engine.TableDataTempExtension()},
             {engine.TableIndexExtension(), engine.TableIndexBackupExtension(), engine.TableIndexTempExtension()},
             {engine.TableBlobExtension(), engine.TableBlobBackupExtension(), engine.TableBlobTempExtension()}}};
}

}  // namespace

void TDataDirectory::MoveTableFiles(TDirectoryTable& table, TDataDirectory& destination, const std::string& newName,
                                    bool toBackup) {
    TDataEngine& engine = Session.Engine();
    const bool inMemory = IsInMemory();
    // The names the table's files go by, as the table makes them.
    const std::string base =
        Path + StripFileExtension(StripFileExtension(table.Name, engine.TableDataExtension()),
                                  engine.TableDataTempExtension());
    const std::string newBase = destination.Path + ExtractBaseFileName(newName, engine.TableDataExtension());
    struct TMove {
        std::string From;
        std::string To;
    };
    // The files this rename may move: those that are there and whose new name
    // is free, or is an older backup that the rename replaces.
    std::vector<TMove> moves;
    for (const TBackupKind& kind : BackupKinds(engine)) {
        TMove move{base + (table.Temporary ? kind.TemporaryExtension : kind.Extension),
                   newBase + (toBackup ? kind.BackupExtension : kind.Extension)};
        if (!engine.FileExists(move.From, inMemory)) continue;
        if (!toBackup && engine.FileExists(move.To, inMemory)) continue;
        moves.push_back(std::move(move));
    }
    try {
        table.RenameFiles(destination, newName, toBackup);
    } catch (...) {
        for (const TMove& move : moves) {
            if (engine.FileExists(move.From, inMemory) || !engine.FileExists(move.To, inMemory)) continue;
            // A file that cannot go back stays under its new name: the
            // rename's own failure is the one to report.
            (void)engine.RenameFile(move.To, inMemory, move.From);
        }
        throw;
    }
}

void TDataDirectory::ForEachTableBackup(const std::string& name,
                                        const std::function<int32_t(const std::string&, const std::string&)>& act) {
    CheckCanModify(name);
    TDataEngine& engine = Session.Engine();
    const std::string base = Path + TableKey(name);
    for (const TBackupKind& kind : BackupKinds(engine)) {
        const std::string backup = base + kind.BackupExtension;
        if (!engine.FileExists(backup, IsInMemory())) continue;
        const int32_t result = act(backup, base + kind.Extension);
        if (result < 0) RaiseError(uint16_t(-result), name);
    }
}

void TDataDirectory::RestoreTableBackup(const std::string& name) {
    ForEachTableBackup(name, [&](const std::string& backup, const std::string& own) {
        return Session.Engine().RenameFile(backup, IsInMemory(), own);
    });
}

void TDataDirectory::DeleteTableBackup(const std::string& name) {
    ForEachTableBackup(name, [&](const std::string& backup, const std::string&) {
        return Session.Engine().DeleteFile(backup, IsInMemory());
    });
}

void TDataDirectory::ReturnMovedTable(const std::string& name, TDataDirectory& source, const std::string& sourceName) {
    CheckCanModify(name);
    TDataEngine& engine = Session.Engine();
    const std::string base = Path + TableKey(name);
    const std::string sourceBase = source.Path + source.TableKey(sourceName);
    for (const TBackupKind& kind : BackupKinds(engine)) {
        // A file still at the source did not move: whatever has the name here
        // was there before.
        if (engine.FileExists(sourceBase + kind.Extension, source.IsInMemory())) continue;
        if (!engine.FileExists(base + kind.Extension, IsInMemory())) continue;
        const int32_t result = engine.RenameFile(base + kind.Extension, IsInMemory(), sourceBase + kind.Extension);
        if (result < 0) RaiseError(uint16_t(-result), name);
    }
}

void TDataDirectory::FreeUnusedTables() {
    while (!SpareTables.empty()) DropSpareTable(SpareTables.size() - 1);
    for (size_t i = Tables.size(); i-- > 0;) {
        if (i >= Tables.size()) continue;
        TDirectoryTable* table = Tables[i].get();
        if (table->OpenCount == 0) CloseTable(table, true, false, false, false);
    }
}

// ---- Transactions ---------------------------------------------------------------------------

void TDataDirectory::RollbackSet(const std::vector<TDirectoryTable*>& set) noexcept {
    for (size_t i = set.size(); i-- > 0;) {
        try {
            set[i]->RollbackTransaction();
        } catch (const std::exception&) {
            // The start already failed; the first failure is the one to report.
        }
    }
}

void TDataDirectory::StartTransaction(const std::vector<std::string>& tableNames, bool mirrorOnly) {
    if (NoLocks || InTransaction) return;
    if (IsRemote() && !mirrorOnly && GetServerVersion() >= StartTransactionServerVersion) {
        TRequestScope scope(Session);
        BeginDirectoryRequest(REQUEST_STARTTRANS);
        WriteU32Field(uint32_t(tableNames.size()));
        for (const std::string& name : tableNames) WriteTextField(name);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
    }

    const bool restricted = !tableNames.empty();
    std::vector<TDirectoryTable*> set;
    if (restricted) {
        for (const std::string& name : tableNames) {
            int32_t index;
            if (!FindTable(name, index) || !Tables[size_t(index)]->IsOpen) {
                // Opened under its bare name: the name keys the table's lock slot.
                OpenTable(TableKey(name), {}, false, false, false, false, true, true);
            }
        }
        auto transKey = [&](std::string_view name) {
            return StripFileExtension(Trimmed(name), Session.Engine().TableDataExtension())
                .substr(0, MaxTransTableNameLength);
        };
        for (const auto& table : Tables) {
            if (!table->IsOpen) continue;
            const std::string key = transKey(table->Name);
            bool listed = std::any_of(tableNames.begin(), tableNames.end(), [&](const std::string& name) {
                return CompareNamesNoCase(transKey(name), key) == 0;
            });
            if (listed) set.push_back(table.get());
        }
        // Every program takes the bytes in slot order, so two transactions over
        // overlapping lists never wait for each other crosswise.
        std::stable_sort(set.begin(), set.end(), [](const TDirectoryTable* a, const TDirectoryTable* b) {
            return a->LockSlot() < b->LockSlot();
        });
        RestrictedTransaction = true;
        TransTables = set;
    } else {
        RestrictedTransaction = false;
        if (Locks) Locks->TransLockDatabase();
        for (const auto& table : Tables) {
            if (table->IsOpen) set.push_back(table.get());
        }
    }

    try {
        for (TDirectoryTable* table : set) table->StartTransaction();
    } catch (const std::exception&) {
        RollbackSet(set);
        if (!restricted && Locks) {
            try {
                Locks->TransUnlockDatabase();
            } catch (const std::exception&) {
                // The start's own failure is the one to report.
            }
        }
        TransTables.clear();
        RestrictedTransaction = false;
        throw;
    }
    InTransaction = true;
}

void TDataDirectory::Commit(bool flushToDisk, bool end, bool mirrorOnly) {
    if (NoLocks || !InTransaction) return;
    if (IsRemote() && !mirrorOnly) {
        TRequestScope scope(Session);
        BeginDirectoryRequest(REQUEST_COMMITTRANS);
        WriteByteField(end ? 1 : 0);
        WriteByteField(flushToDisk ? 1 : 0);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
    }
    std::vector<TDirectoryTable*> set = TransTables;
    if (!RestrictedTransaction) {
        set.clear();
        for (const auto& table : Tables) set.push_back(table.get());
    }
    // The journal is this commit's own until it finishes: a failure destroys
    // it with the commit's state, as a fresh one would be.
    std::unique_ptr<TCommitJournal> journal = TakeJournal(flushToDisk || Session.ForceBufferFlush());
    if (journal != nullptr)
        for (TDirectoryTable* table : set) table->JoinJournal(*journal);
    // Every write lock before the first write: a lock refused part way would
    // leave part of the commit written.
    std::vector<TDirectoryTable*> locked;
    try {
        if (RestrictedTransaction) {
            for (TDirectoryTable* table : set) {
                if (table->ReadOnly || !table->InTransaction() || table->TableLocks == nullptr) continue;
                if ((table->TableLocks->Flags & tlWriteLockHeld) != 0) continue;
                table->TableLocks->WriteLock(false);
                locked.push_back(table);
            }
        } else if (Locks) {
            Locks->WriteLockDatabase();
        }
    } catch (const std::exception&) {
        UnlockAfterCommit(locked, false);
        throw;
    }
    try {
        for (size_t i = set.size(); i-- > 0;) set[i]->CommitTransaction(flushToDisk, end);
        if (journal) journal->Finish();
        Journal = std::move(journal);
    } catch (const std::exception&) {
        UnlockAfterCommit(locked, !RestrictedTransaction);
        if (journal == nullptr || !journal->Started()) throw;
        // Part of the commit reached the files: they go back to where they
        // were, and so does the transaction.
        const std::exception_ptr failure = std::current_exception();
        journal->PlayBack();
        journal.reset();
        for (TDirectoryTable* table : set) {
            try {
                table->ReloadAfterPlayBack();
            } catch (const std::exception&) {
                // The commit's own failure is the one to report.
            }
        }
        try {
            Rollback(true);
        } catch (const std::exception&) {
        }
        std::rethrow_exception(failure);
    }
    UnlockAfterCommit(locked, !RestrictedTransaction);
    if (!RestrictedTransaction && end && Locks) Locks->TransUnlockDatabase();
    if (end) {
        InTransaction = false;
        RestrictedTransaction = false;
        TransTables.clear();
        FreeUnusedTables();
    }
}

void TDataDirectory::Rollback(bool mirrorOnly) {
    if (NoLocks || !InTransaction) return;
    if (IsRemote() && !mirrorOnly) {
        TRequestScope scope(Session);
        BeginDirectoryRequest(REQUEST_ROLLBACKTRANS);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
    }
    std::vector<TDirectoryTable*> set = TransTables;
    if (!RestrictedTransaction) {
        set.clear();
        for (const auto& table : Tables) set.push_back(table.get());
    }
    // Every table drops its changes and the locks go even when one table fails;
    // the first failure is reported afterwards.
    std::exception_ptr failure;
    for (size_t i = set.size(); i-- > 0;) {
        try {
            set[i]->RollbackTransaction();
        } catch (const std::exception&) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (!RestrictedTransaction && Locks) {
        try {
            Locks->TransUnlockDatabase();
        } catch (const std::exception&) {
            if (!failure) failure = std::current_exception();
        }
    }
    InTransaction = false;
    RestrictedTransaction = false;
    TransTables.clear();
    if (failure) std::rethrow_exception(failure);
    FreeUnusedTables();
}

void TDataDirectory::UnlockAfterCommit(const std::vector<TDirectoryTable*>& locked, bool databaseLock) {
    // The tables committed gave their locks back themselves; a table the
    // commit never reached still holds the one taken for it.
    for (TDirectoryTable* table : locked) {
        try {
            table->TableLocks->WriteUnlock(false);
        } catch (const std::exception&) {
        }
    }
    if (databaseLock && Locks) {
        try {
            Locks->WriteUnlockDatabase();
        } catch (const std::exception&) {
            // The commit's own failure is the one to report.
        }
    }
}

TJournalFound TDataDirectory::CheckJournal(const std::vector<std::string>& watched) {
    if (NoLocks || IsRemote() || IsInMemory()) return TJournalFound::Nothing;
    const TDataEngine& engine = Session.Engine();
    const int64_t waitMs =
        int64_t(engine.TableReadLockRetryCount()) * std::max<int64_t>(engine.TableReadLockWaitTime(), 1);
    // Every write lock looks: the path is kept rather than built each time.
    if (JournalPath.empty() || JournalPathLockName != engine.LockFileName()) {
        JournalPath = Path + CommitJournalName(engine);
        JournalPathLockName = engine.LockFileName();
    }
    return CheckCommitJournalAt(Path, JournalPath, watched, waitMs);
}

std::unique_ptr<TCommitJournal> TDataDirectory::TakeJournal(bool durable) {
    if (IsRemote() || IsInMemory()) return nullptr;
    const TDataEngine& engine = Session.Engine();
    const int64_t waitMs =
        int64_t(engine.TableWriteLockRetryCount()) * std::max<int64_t>(engine.TableWriteLockWaitTime(), 1);
    if (KeptJournalName.empty() || KeptJournalLockName != engine.LockFileName()) {
        KeptJournalName = CommitJournalName(engine);
        KeptJournalLockName = engine.LockFileName();
        Journal.reset();
    }
    std::unique_ptr<TCommitJournal> journal = std::move(Journal);
    if (journal != nullptr) {
        journal->Renew(durable, waitMs);
    } else {
        journal = std::make_unique<TCommitJournal>(Path, KeptJournalName, durable, waitMs);
    }
    return journal;
}

void TDataDirectory::CommitForMaintenance() {
    if (InTransaction) Commit(true, true);
}

}  // namespace varnok4
