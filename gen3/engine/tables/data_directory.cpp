// One open database of a session: its tables and transactions.
#include "gen3/engine/tables/data_directory.h"

#include <exception>

#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/os_files.h"
#include "gen4/support/text_utils.h"
#include "platform/sametext.h"

namespace varnok3 {

namespace {

// Keeps one shared table object per name and kind in a list, and lets user counts and transaction
// state decide how long each stays there. Opening joins a listed table or adds one; closing drops
// it once it has neither users nor a transaction. Commit and rollback run over the whole list and
// then drop the tables that only the transaction still held. Refusals the caller can expect come
// back as negative codes, while failures inside a table pass as exceptions, held back where the
// list must be put in order first.
constexpr int32_t InUse = -VARNOK_OSEACCES;
constexpr int32_t NotInList = -VARNOK_OSENOENT;

std::string WithDataExtension(const std::string& name) { return varnok4::ReplaceOrAppendExtension(name, ".DAT", ".DAT"); }

}  // namespace

// The result points into the caller's text, which must outlive it. The casts to unsigned keep
// bytes above 127 from comparing as negative and being cut off as blanks.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && uint8_t(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && uint8_t(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

TDataDirectory::TDataDirectory(TDataSession& session) : Owner(session) {}

TDataDirectory::~TDataDirectory() {
    // A statement lets go of its queries first: their cursors unregister below.
    while (!Statements.empty()) {
        // Taken off the list before the call, so the loop moves on even if the statement does not
        // unregister, and a `RemoveStatement` from inside the call finds nothing to erase. Testing
        // for empty on each round also allows the call to unregister other statements.
        TDirectoryStatement* statement = Statements.back();
        Statements.pop_back();
        statement->DirectoryClosing();
    }
    // A cursor that outlives its database closes now, while its table is there.
    while (!Cursors.empty()) {
        TDirectoryCursor* cursor = Cursors.back();
        Cursors.pop_back();
        cursor->DirectoryClosing();
    }
    // A remote database's transaction belongs to the server, which ends it
    // with the session.
    if (!IsRemote()) {
        // An exception leaving a destructor would end the program, so none may pass here.
        try {
            Rollback();
        } catch (...) {
            // The tables close below whatever the rollback met.
        }
    }
    while (!TableList.empty()) TableList.pop_back();
}

void TDataDirectory::RemoveCursor(TDirectoryCursor* cursor) {
    std::erase(Cursors, cursor);
}

void TDataDirectory::RemoveStatement(TDirectoryStatement* statement) { std::erase(Statements, statement); }

bool TDataDirectory::IsRemote() const { return Owner.IsRemote(); }

std::string TDataDirectory::GetDisplayName() const {
    return IsRemote() || Owner.SessionId() != 0 ? DatabaseNameText : FolderPath;
}

// Compares names as given, without the extension that `TableExists` adds to both sides. The list
// keeps ownership of the table returned.
TDataTable* TDataDirectory::FindTable(const std::string& name, bool inMemory) const {
    const std::string_view wanted = Trimmed(name);
    for (const auto& table : TableList) {
        if (table->IsInMemory() == inMemory && platform::SameText(Trimmed(table->Name()), wanted)) return table.get();
    }
    return nullptr;
}

// Frees the table, so pointers to it end here, and moves every later table down one position.
void TDataDirectory::RemoveTable(size_t position) { TableList.erase(TableList.begin() + ptrdiff_t(position)); }

// ---- Tables ---------------------------------------------------------------------------------

int32_t TDataDirectory::CreateTable(const std::string& name, bool inMemory, bool temporary,
                                    const TTableCreateParams& params, TDataTable*& table) {
    table = FindTable(name, inMemory);
    if (table != nullptr && (table->UserCount() > 0 || table->InTransaction())) return InUse;
    std::unique_ptr<TDataTable> made;
    if (table == nullptr) {
        made = std::make_unique<TDataTable>(*this);
        made->SetName(name);
        table = made.get();
    }
    table->SetExclusive(true);
    table->SetInMemory(inMemory);
    table->SetTemporary(temporary);
    table->CreateFiles(params);
    // Listed only after its files exist: when `CreateFiles` throws, `made` frees the new object
    // and the list stays as it was.
    if (made) TableList.push_back(std::move(made));
    return 0;
}

int32_t TDataDirectory::OpenTable(const std::string& name, bool inMemory, bool exclusive, bool sharedExclusive,
                                  bool temporary, bool sourceCursor, bool queryResult, TDataTable*& table) {
    table = FindTable(name, inMemory);
    if (table != nullptr && (table->UserCount() > 0 || table->InTransaction())) {
        // An exclusive request, or a table already held exclusively, is refused only while there
        // are users. With one user the result is `InUse`, unless `sharedExclusive` is set; with no
        // users but a running transaction the middle test is false and the table is joined. A
        // joined table keeps the modes it was opened with.
        if ((table->IsExclusive() || exclusive) && (table->UserCount() > 0 || !table->InTransaction()) &&
            !sharedExclusive)
            return InUse;
        table->Open();
    } else if (table != nullptr) {
        // Nobody uses the listed object now, so it can take the modes of this request.
        table->SetExclusive(exclusive);
        table->SetInMemory(inMemory);
        table->SetTemporary(temporary);
        table->Open();
        if (InTransactionFlag) table->StartTransaction();
    } else {
        auto made = std::make_unique<TDataTable>(*this);
        made->SetName(name);
        made->SetExclusive(exclusive);
        made->SetInMemory(inMemory);
        made->SetTemporary(temporary);
        made->Open();
        if (InTransactionFlag) made->StartTransaction();
        table = made.get();
        TableList.push_back(std::move(made));
    }
    // Both flags true or both false count the user as ordinary; one of each does not. `CloseTable`
    // must get the same pair, or the count drifts.
    if (sourceCursor == queryResult) table->IncOrdinaryUserCount();
    return 0;
}

int32_t TDataDirectory::CloseTable(TDataTable* table, bool allowDiscard, bool sourceCursor, bool queryResult) {
    // The pointer is only compared until it is found in the list, so one whose table has already
    // gone yields `NotInList` without being followed.
    size_t position = 0;
    while (position < TableList.size() && TableList[position].get() != table) ++position;
    if (position == TableList.size()) return NotInList;
    std::exception_ptr error;
    if (table->UserCount() > 0) {
        try {
            table->Close(allowDiscard);
        } catch (...) {
            // Kept until the list and the ordinary count below are settled, then passed on.
            error = std::current_exception();
        }
    }
    // Removal frees the table together with its counts, so the ordinary count is lowered only for
    // a table that stays.
    if (table->UserCount() == 0 && !table->InTransaction())
        RemoveTable(position);
    else if (sourceCursor == queryResult)
        table->DecOrdinaryUserCount();
    if (error) std::rethrow_exception(error);
    return 0;
}

int32_t TDataDirectory::RenameTable(const std::string& name, const std::string& newName, bool toBackup,
                                    bool inMemory) {
    // A table a transaction still holds has open files and unwritten changes:
    // it is in use as long as one with users.
    if (TDataTable* table = FindTable(name, inMemory)) {
        if (table->UserCount() > 0 || table->InTransaction()) return InUse;
        table->RenameFiles(newName, toBackup);
        return 0;
    }
    // A table not in the list is renamed through an object that never enters it and is gone on
    // return.
    TDataTable shortLived(*this);
    shortLived.SetName(name);
    shortLived.SetInMemory(inMemory);
    shortLived.RenameFiles(newName, toBackup);
    return 0;
}

int32_t TDataDirectory::DeleteTable(const std::string& name, bool inMemory) {
    if (TDataTable* table = FindTable(name, inMemory)) {
        if (table->UserCount() > 0 || table->InTransaction()) return InUse;
        table->DeleteFiles();
        for (size_t position = 0; position < TableList.size(); ++position) {
            if (TableList[position].get() == table) {
                RemoveTable(position);
                // The pointer compared is no longer valid after the removal, so the search must
                // stop here.
                break;
            }
        }
        return 0;
    }
    TDataTable shortLived(*this);
    shortLived.SetName(name);
    shortLived.SetInMemory(inMemory);
    shortLived.DeleteFiles();
    return 0;
}

bool TDataDirectory::TableExists(const std::string& name, bool inMemory) {
    const std::string fileName = WithDataExtension(name);
    for (const auto& table : TableList) {
        if (table->IsInMemory() == inMemory &&
            platform::SameText(Trimmed(WithDataExtension(table->Name())), Trimmed(fileName)))
            return true;
    }
    if (IsRemote()) return RemoteTableExists(name, inMemory);
    // A name with its own path is looked up as it stands; another is put straight behind the
    // folder, which therefore has to end in its separator.
    return EngineFileExists(varnok4::HasPathPart(fileName) ? fileName : FolderPath + fileName, inMemory);
}

std::string TDataDirectory::MakeTempTableName(bool inMemory) {
    // Disk tables go to the session's private folder, never the database's
    // shared one, and their name is claimed by creating the data file.
    const std::string folder = inMemory ? FolderPath : Owner.GetPrivateDir();
    std::string name = MakeTempFileName(folder, ".DAT", inMemory);
    if (name.empty()) RaiseEngineError(uint16_t(MapOsError()), {.DatabaseName = GetDisplayName()});
    return name;
}

// ---- Transactions -------------------------------------------------------------------------------

void TDataDirectory::StartTransaction(bool localOnly) {
    // Starts do not nest: a second one changes nothing, and a single commit or rollback ends the
    // transaction.
    if (InTransactionFlag) return;
    try {
        if (IsRemote() && !localOnly) SendTransactionRequest(REQUEST_STARTTXN, false, false);
        for (const auto& table : TableList) table->StartTransaction();
    } catch (...) {
        // Reaches every table, also those whose start failed or was not tried, so
        // `RollbackTransaction` has to cope with a table that has no transaction.
        for (const auto& table : TableList) {
            try {
                table->RollbackTransaction();
            } catch (...) {
                // The error that stopped the start is the one passed on.
            }
        }
        throw;
    }
    InTransactionFlag = true;
}

void TDataDirectory::CloseUnusedTable(size_t position) {
    TDataTable* table = TableList[position].get();
    if (table->UserCount() == 0 && !table->InTransaction()) RemoveTable(position);
}

void TDataDirectory::Commit(bool end, bool forceFlush, bool localOnly) {
    // The server commits first; when it refuses, the transaction stays open here too.
    if (IsRemote() && !localOnly) SendTransactionRequest(REQUEST_COMMITTXN, end, forceFlush);
    // Nothing is written until every table has its write lock. A refusal gives
    // back the write locks this call took, so that other programs' readers are
    // not held off while the transaction stays open.
    std::vector<TDataTable*> locked;
    try {
        for (size_t i = TableList.size(); i-- > 0;) {
            TDataTable* table = TableList[i].get();
            // A write lock held before this call must survive a refusal, so only those newly taken
            // are noted for release.
            const bool wasLocked = table->IsWriteLocked();
            table->LockForCommit();
            if (!wasLocked && table->IsWriteLocked()) locked.push_back(table);
        }
    } catch (...) {
        for (TDataTable* table : locked) {
            try {
                table->WriteUnlock();
            } catch (...) {
                // The refusal is the error passed on.
            }
        }
        throw;
    }
    std::exception_ptr error;
    try {
        // The first failure leaves this loop; the tables at lower positions are then not written,
        // but the next loop still ends their transactions.
        for (size_t i = TableList.size(); i-- > 0;) TableList[i]->CommitChanges(end, forceFlush);
    } catch (...) {
        error = std::current_exception();
    }
    // Runs from the end because `CloseUnusedTable` may remove position i. Of three tables,
    // removing position 1 moves the last from 2 to 1, and the next round takes 0, so none is
    // skipped or visited twice.
    for (size_t i = TableList.size(); i-- > 0;) {
        try {
            TableList[i]->EndTransaction(end);
        } catch (...) {
            // Later errors are dropped in favour of the first, usually nearest the cause.
            if (!error) error = std::current_exception();
        }
        CloseUnusedTable(i);
    }
    InTransactionFlag = false;
    if (error) std::rethrow_exception(error);
}

void TDataDirectory::Rollback(bool localOnly) {
    std::exception_ptr error;
    // The tables here end their part whatever the server answered.
    if (IsRemote() && !localOnly) {
        try {
            SendTransactionRequest(REQUEST_ROLLBACKTXN, false, false);
        } catch (...) {
            error = std::current_exception();
        }
    }
    for (size_t i = TableList.size(); i-- > 0;) {
        try {
            TableList[i]->RollbackTransaction();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
        CloseUnusedTable(i);
    }
    // Cleared before the error is passed on, so a caller that catches it finds the database
    // outside a transaction.
    InTransactionFlag = false;
    if (error) std::rethrow_exception(error);
}

}  // namespace varnok3
