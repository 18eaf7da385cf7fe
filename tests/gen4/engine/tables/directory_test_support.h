// Stand-ins for the databases' tests: an active engine installed as the
// process's engine, and a table object that keeps the shared table's
// bookkeeping over real files (data, index and, when present, BLOB file in the
// database's folder) and takes its real slot and transaction byte in the lock
// file. What the tables are asked to do is logged in order ("open T", ...).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_locks.h"
#include "gen4/support/text_utils.h"

namespace varnok4_test {

using namespace varnok4;

// Runs database tests against table objects whose steps and failures a test can see and steer.
// Program provides the engine. StandInTablesScope registers MakeStandInTable as the table factory,
// so tables made through that factory are StandInTable objects. These open, create, rename and
// delete files through the engine of their directory's session, and look up in the process-wide
// Script() which failures to raise and where to log. The scope's constructor replaces that script,
// so a test sets its failures and sizes after creating the scope.
struct ProgramSettings {
    uint16_t Retries = 3;
    uint16_t Wait = 1;
    std::string Signature = DefaultEngineSignature;
};

// One program: its own engine, active and installed as the process's engine.
class Program {
public:
    explicit Program(const ProgramSettings& settings = {}) {
        // Read, write and transaction locks all get the same retry count and wait, so one pair of
        // settings decides how soon any refused table lock is reported.
        Engine.SetTableReadLockRetryCount(settings.Retries);
        Engine.SetTableReadLockWaitTime(settings.Wait);
        Engine.SetTableWriteLockRetryCount(settings.Retries);
        Engine.SetTableWriteLockWaitTime(settings.Wait);
        Engine.SetTableTransLockRetryCount(settings.Retries);
        Engine.SetTableTransLockWaitTime(settings.Wait);
        Engine.SetEngineSignature(settings.Signature);
        Engine.Activate(DefaultLockFileName);
        InstallGlobalEngine(nullptr, &Engine);
    }
    ~Program() {
        // The global pointer refers to the Engine member, so it is cleared before the engine is
        // deactivated and destroyed; otherwise it would dangle.
        InstallGlobalEngine(nullptr, nullptr);
        Engine.Deactivate();
    }
    // A copy would hold a second engine while the process still pointed at the first, and either
    // destructor would clear the global pointer.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    TDataEngine Engine;
};

// What the stand-in tables do, in order, and the failures a test asks of them.
struct TableScript {
    std::vector<std::string> Log;
    std::set<std::string> FailOpen;   // table names whose open raises 11010
    std::set<std::string> FailStart;  // ... whose transaction start raises 10229
    // Table names whose CreateFiles raises VARNOK_WRITEERR before any file is made.
    std::set<std::string> FailCreate;
    std::map<std::string, int64_t> HeaderSize;  // file name part -> size the header implies
    int Live = 0;                               // table objects alive
};

inline TableScript& Script() {
    // One instance for the whole process, so what one test leaves here is visible to the next
    // until a new scope resets it.
    static TableScript script;
    return script;
}

class StandInTable : public TDirectoryTable {
public:
    explicit StandInTable(TDataDirectory& directory) : TDirectoryTable(&directory) { ++Script().Live; }
    ~StandInTable() override {
        Script().Log.push_back("free " + Name);
        // Files still open are released here without a "close" entry, so a log showing "free" with
        // no "close" before it means the table was destroyed while open.
        CloseFiles();
        --Script().Live;
    }

    TDataEngine& Engine() const { return Directory->GetSession().Engine(); }
    std::string FileName(TTableFileKind kind) const {
        const TDataEngine& e = Directory->GetSession().Engine();
        // Both arrays are indexed by the file kind, so their order must match the values of
        // tfData, tfIndex and tfBlob.
        const TTableExtension normal[] = {teData, teIndex, teBlob};
        const TTableExtension temp[] = {teDataTemp, teIndexTemp, teBlobTemp};
        return Directory->Path + StripFileExtension(Name, e.TableDataExtension()) +
               e.TableExtension(Temporary ? temp[kind] : normal[kind]);
    }

    void Open(bool uncounted, bool) override {
        // The count goes up before the check for an open table, so a repeated open only adds a
        // user. Each failure handled below takes it back, leaving the count as it was.
        if (!uncounted) ++OpenCount;
        if (IsOpen) return;
        if (Script().FailOpen.count(Name) != 0) {
            if (!uncounted) --OpenCount;
            Engine().RaiseEngineError(VARNOK_OSENOENT, {.TableName = Name});
        }
        if (!Directory->IsRemote()) {
            try {
                for (TTableFileKind kind : {tfData, tfIndex, tfBlob}) {
                    // The BLOB file is optional and skipped when absent; a missing data or index
                    // file is left to fail in the open itself.
                    if (kind == tfBlob && !Engine().FileExists(FileName(kind), Directory->IsInMemory())) continue;
                    auto& file = Files[kind];
                    file = std::make_unique<TEngineFile>();
                    file->FileName = FileName(kind);
                    file->InMemory = Directory->IsInMemory();
                    file->Exclusive = Exclusive;
                    file->ReadOnly = ReadOnly;
                    file->Open();
                }
            } catch (...) {
                CloseFiles();
                if (!uncounted) --OpenCount;
                throw;
            }
            // Only shared tables get a lock slot. Exclusive ones keep TableLocks null, which also
            // makes StartTransaction skip the transaction byte.
            if (!Exclusive) TableLocks = Directory->Locks->GetTableLocks(Name);
        }
        IsOpen = true;
        Script().Log.push_back("open " + Name);
    }

    void Close(bool, bool uncounted) override {
        if (!IsOpen) return;
        if (!uncounted && OpenCount > 0) --OpenCount;
        // A table stays open while it has users or a transaction. After two counted opens the
        // first Close lowers the count from 2 to 1 and returns here; the second reaches 0 and goes
        // on.
        if (Transaction || OpenCount > 0) return;
        // With KeepTablesOpen a shared table survives its last counted close; an uncounted close
        // gets past this and really closes it.
        if (Directory->KeepTablesOpen && !uncounted && !Exclusive) return;
        CloseFiles();
        IsOpen = false;
        Script().Log.push_back("close " + Name);
    }

    void CreateFiles(const TTableFilesDefinition&) override {
        ++OpenCount;
        IsOpen = true;
        if (Script().FailCreate.count(Name) != 0) {
            --OpenCount;
            IsOpen = false;
            Engine().RaiseEngineError(VARNOK_WRITEERR, {.TableName = Name});
        }
        for (TTableFileKind kind : {tfData, tfIndex}) {
            auto& file = Files[kind];
            file = std::make_unique<TEngineFile>();
            file->FileName = FileName(kind);
            file->InMemory = Directory->IsInMemory();
            file->Exclusive = true;
            file->CreateFile();
            // The table's name serves as content, so a table "parts" gets data and index files of
            // 5 bytes each. No BLOB file is created.
            file->Write(Name.data(), int32_t(Name.size()));
        }
        Script().Log.push_back("create " + Name);
    }

    void DeleteFiles() override {
        for (TTableFileKind kind : {tfData, tfIndex, tfBlob}) {
            if (Engine().FileExists(FileName(kind), Directory->IsInMemory())) {
                int32_t result = Engine().DeleteFile(FileName(kind), Directory->IsInMemory());
                // A negative result is the error code with its sign turned, so -5 is raised as
                // error 5.
                if (result < 0) Engine().RaiseEngineError(uint16_t(-result), {.TableName = Name});
            }
        }
        Script().Log.push_back("delete " + Name);
    }

    void RenameFiles(TDataDirectory& target, const std::string& newName, bool toBackup) override {
        TDataEngine& e = Engine();
        const TTableExtension normal[] = {teData, teIndex, teBlob};
        const TTableExtension backup[] = {teDataBackup, teIndexBackup, teBlobBackup};
        for (TTableFileKind kind : {tfData, tfIndex, tfBlob}) {
            if (!e.FileExists(FileName(kind), Directory->IsInMemory())) continue;
            // Only the files move: the target folder may be another database's, and this object's
            // Name keeps its old value.
            std::string to = target.Path + StripFileExtension(newName, e.TableDataExtension()) +
                             e.TableExtension(toBackup ? backup[kind] : normal[kind]);
            int32_t result = Engine().RenameFile(FileName(kind), Directory->IsInMemory(), to);
            if (result < 0) Engine().RaiseEngineError(uint16_t(-result), {.TableName = Name});
        }
        Script().Log.push_back("rename " + Name + " " + newName);
    }

    void StartTransaction() override {
        if (Transaction) return;
        // Raised before any state changes, so a table that fails here is not in a transaction and
        // has no byte to give back.
        if (Script().FailStart.count(Name) != 0) Engine().RaiseEngineError(VARNOK_TRANSLOCK, {.TableName = Name});
        // The result is only remembered: the transaction starts even when TransLock returns false,
        // and TookTransByte lets a test see which happened.
        if (Directory->RestrictedTransaction && TableLocks != nullptr) TookTransByte = TableLocks->TransLock();
        Transaction = true;
        Script().Log.push_back("start " + Name);
    }

    void CommitTransaction(bool flush, bool end) override {
        if (!Transaction) return;
        // With end false this logs "checkpoint" and the transaction goes on; with end and flush
        // set, table "parts" logs "commit parts flush".
        Script().Log.push_back(std::string(end ? "commit " : "checkpoint ") + Name + (flush ? " flush" : ""));
        if (end) EndTransaction();
    }

    void RollbackTransaction() override {
        if (!Transaction) return;
        Script().Log.push_back("rollback " + Name);
        EndTransaction();
    }

    // Follows the file rather than a field list: 1 once Open has found a BLOB file, otherwise 0.
    int32_t GetBlobFieldCount() override { return Files[tfBlob] ? 1 : 0; }
    int64_t GetDataFileSize() override { return SizeOf(tfData); }
    int64_t GetIndexFileSize() override { return SizeOf(tfIndex); }
    int64_t GetBlobFileSize() override { return Files[tfBlob] ? SizeOf(tfBlob) : 0; }
    // The table keeps ownership. The pointer is null for a file that is not open and becomes
    // invalid when the table closes.
    TEngineFile* GetTableFile(TTableFileKind kind) override { return Files[kind].get(); }
    bool InTransaction() override { return Transaction; }

    bool TookTransByte = false;

private:
    int64_t SizeOf(TTableFileKind kind) {
        std::string name = FileName(kind);
        // HeaderSize is keyed by the bare file name. Without a backslash, find_last_of gives npos,
        // and npos + 1 wraps to 0, which keeps the whole name.
        std::string part = name.substr(name.find_last_of('\\') + 1);
        auto it = Script().HeaderSize.find(part);
        // A scripted size wins over the real one, so a test can make header and file disagree.
        // Without one the file must be open, since its pointer is used directly.
        return it != Script().HeaderSize.end() ? it->second : Files[kind]->GetSize();
    }
    void EndTransaction() {
        Transaction = false;
        // RestrictedTransaction is read again here, so the directory must keep it set until its
        // tables have ended their transactions, or the byte stays taken.
        if (Directory->RestrictedTransaction && TableLocks != nullptr && TookTransByte) TableLocks->TransUnlock();
        TookTransByte = false;
    }
    void CloseFiles() {
        for (auto& file : Files) file.reset();
        TableLocks = nullptr;
    }

    std::unique_ptr<TEngineFile> Files[3];
    bool Transaction = false;
};

inline std::unique_ptr<TDirectoryTable> MakeStandInTable(TDataDirectory& directory) {
    return std::make_unique<StandInTable>(directory);
}

// Installs the stand-in tables for a scope and starts a fresh script.
class StandInTablesScope {
public:
    StandInTablesScope() : Previous(RegisterDirectoryTableFactory(MakeStandInTable)) { Script() = TableScript{}; }
    // The script is left as it is, so the log can still be read after the scope ends.
    ~StandInTablesScope() { RegisterDirectoryTableFactory(Previous); }
    StandInTablesScope(const StandInTablesScope&) = delete;
    StandInTablesScope& operator=(const StandInTablesScope&) = delete;

private:
    TDirectoryTableFactory Previous;
};

// The table definition the stand-ins never read.
inline const TTableFilesDefinition& NoDefinition() {
    static const int unused = 0;
    return *reinterpret_cast<const TTableFilesDefinition*>(&unused);
}

// The cast is unchecked: pass only tables made by MakeStandInTable. A null pointer stays null.
inline StandInTable* StandIn(TDirectoryTable* table) { return static_cast<StandInTable*>(table); }

}  // namespace varnok4_test
