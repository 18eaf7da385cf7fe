// Stand-ins for the tests of shared tables: one program (an active engine with a
// session), a database on a folder with its real lock file, and small tables
// with records written straight into the cache.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_locks.h"
#include "gen4/engine/formats/table_file_test_support.h"

namespace varnok4_test {

// Lock timing of a test program: short waits so that refusals come quickly.
struct TableProgramSettings {
    uint16_t TableLockRetries = 20;
    uint16_t TableLockWait = 2;
    uint8_t LockRetryCount = 3;
    uint16_t LockWaitTime = 5;
    bool DistinctTempExtensions = false;  // temporary tables use .tdt, .tix and .tbl
    int32_t DataBufferSize = 0;           // the data cache's budget in bytes; 0: the engine's own
    int32_t IndexBufferSize = 0;          // the index cache's budget in bytes; 0: the engine's own
};

// One program: its own engine, active and installed as the process's engine,
// with one session.
class TableProgram {
public:
    explicit TableProgram(const TableProgramSettings& settings = {}) {
        Engine.SetTableReadLockRetryCount(settings.TableLockRetries);
        Engine.SetTableReadLockWaitTime(settings.TableLockWait);
        Engine.SetTableWriteLockRetryCount(settings.TableLockRetries);
        Engine.SetTableWriteLockWaitTime(settings.TableLockWait);
        Engine.SetTableTransLockRetryCount(settings.TableLockRetries);
        Engine.SetTableTransLockWaitTime(settings.TableLockWait);
        if (settings.DistinctTempExtensions) {
            Engine.SetTableDataTempExtension(".tdt");
            Engine.SetTableIndexTempExtension(".tix");
            Engine.SetTableBlobTempExtension(".tbl");
        }
        if (settings.DataBufferSize > 0) {
            Engine.SetMaxTableDataBufferSize(settings.DataBufferSize);
            Engine.SetMaxTableDataBufferCount(std::numeric_limits<int32_t>::max());
        }
        if (settings.IndexBufferSize > 0) Engine.SetMaxTableIndexBufferSize(settings.IndexBufferSize);
        Engine.Activate(varnok4::DefaultLockFileName);
        varnok4::InstallGlobalEngine(nullptr, &Engine);
        Session = NewSession(settings);
    }
    ~TableProgram() {
        Engine.FreeSessions();
        varnok4::InstallGlobalEngine(nullptr, nullptr);
    }
    TableProgram(const TableProgram&) = delete;
    TableProgram& operator=(const TableProgram&) = delete;

    varnok4::TDataSession* NewSession(const TableProgramSettings& settings = {}) {
        varnok4::TDataSession* session = Engine.CreateSession();
        session->SetLockRetryCount(settings.LockRetryCount);
        session->SetLockWaitTime(settings.LockWaitTime);
        return session;
    }

    varnok4::TDataEngine Engine;
    varnok4::TDataSession* Session = nullptr;
};

// A database on a folder, and a table object of it that the test owns.
inline std::unique_ptr<varnok4::TDataDirectory> OpenDirectory(varnok4::TDataSession& session,
                                                              const std::string& folder) {
    return std::make_unique<varnok4::TDataDirectory>(session, "Stock", folder);
}

inline std::unique_ptr<varnok4::TDataTable> NewTable(varnok4::TDataDirectory& database,
                                                     const std::string& name, bool exclusive = false) {
    auto table = std::make_unique<varnok4::TDataTable>(database);
    table->Name = name;
    table->Exclusive = exclusive;
    return table;
}

// A database on a folder through `session`, with its table `name` open.
struct OpenedTable {
    OpenedTable(varnok4::TDataSession& session, const std::string& folder, const std::string& name = "parts")
        : Database(OpenDirectory(session, folder)), Table(NewTable(*Database, name)) {
        Table->Open(false, true);
    }
    std::unique_ptr<varnok4::TDataDirectory> Database;
    std::unique_ptr<varnok4::TDataTable> Table;
};

// Fields Id (integer) and Name (string 20), and with `blobs` a memo Notes.
inline std::vector<varnok4::TFieldDescriptor> PartFields(bool blobs) {
    std::vector<varnok4::TFieldDescriptor> fields = {MakeField(1, "Id", varnok4::dtInteger),
                                                     MakeField(2, "Name", varnok4::dtString, 20)};
    if (blobs) fields.push_back(MakeField(3, "Notes", varnok4::dtBlob, 0, varnok4::dstMemo));
    return LayOut(fields);
}

// The full-text slot of a table without full-text fields, as table creation
// installs it.
inline varnok4::TIndexDescriptor TextIndexSlotDescriptor() {
    varnok4::TIndexDescriptor text;
    text.SetName(varnok4::TextIndexName);
    text.SetKeySize(uint16_t(varnok4::TextIndexKeySize));
    text.SetCompression(varnok4::IndexCompressionFull);
    text.SetNoKeyCounts(true);
    return text;
}

struct TableOptions {
    bool Blobs = true;
    bool Encrypted = false;
    std::string Password;
};

// What a table of the tests is made from; the definition points into the lists.
struct TableDefinition {
    explicit TableDefinition(const TableOptions& options = {})
        : Fields(PartFields(options.Blobs)), Indexes{varnok4::TIndexDescriptor::DefaultPrimary()} {
        Files.Fields = Fields;
        Files.Indexes = Indexes;
        Files.TextIndex = TextIndexSlotDescriptor();
        Files.Description = "Parts in stock";
        Files.IndexPageSize = 4096;
        Files.BlobBlockSize = 512;
        Files.Encrypted = options.Encrypted;
        Files.Password = options.Password;
    }
    TableDefinition(const TableDefinition&) = delete;
    TableDefinition& operator=(const TableDefinition&) = delete;

    std::vector<varnok4::TFieldDescriptor> Fields;
    std::vector<varnok4::TIndexDescriptor> Indexes;
    varnok4::TTableFilesDefinition Files;
};

// Makes the table's files through a table object, then closes it again.
inline void CreateTable(varnok4::TDataDirectory& database, const std::string& name,
                        const TableOptions& options = {}) {
    TableDefinition definition(options);
    auto table = NewTable(database, name);
    table->CreateFiles(definition.Files);
    table->Close(false, false);
}

// Appends (number = record count + 1) or overwrites record `number` in the cache:
// its first field's value byte becomes `marker`.
inline void PutRecord(varnok4::TDataTable& table, int32_t number, uint8_t marker) {
    varnok4::TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(nullptr, number, false, 0, record));
    record->Bytes()[varnok4::TDataFileLayout::RecordHeaderSize] = 1;
    record->Bytes()[varnok4::TDataFileLayout::RecordHeaderSize + 1] = marker;
    record->Modified = true;
    table.ReleaseRecordBuffer(record);
}

// The marker of record `number`; -1 when the cache found the table changed.
inline int RecordMarker(varnok4::TDataTable& table, int32_t number) {
    varnok4::TRecord* record = nullptr;
    if (!table.GetRecordBuffer(nullptr, number, false, 0, record)) return -1;
    int marker = record->Bytes()[varnok4::TDataFileLayout::RecordHeaderSize + 1];
    table.ReleaseRecordBuffer(record);
    return marker;
}

// A write as a cursor frames it: the write lock, one appended record, the flush
// and the unlock.
inline void AppendRecord(varnok4::TDataTable& table, uint8_t marker) {
    table.WriteLock();
    PutRecord(table, table.GetRecordFileCount() + 1, marker);
    table.IncRecordCount();
    table.FlushBuffers(false, false, false, false, false);
    table.WriteUnlock();
}

// The data file's change counter as it stands on disk.
inline int32_t DiskChangeCount(varnok4::TDataTable& table) {
    std::vector<uint8_t> bytes = FileBytes(*table.DataFile, varnok4::TDataFileLayout::ChangeCountOffset, 4);
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                   uint32_t(bytes[3]) << 24);
}

}  // namespace varnok4_test
