// Shared tables on disk for the tables tests: a running engine, a database on a
// private folder, small tables, records appended the way a cursor appends them,
// and a second program for the locks between programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gen3/engine/formats/data_file_fixture.h"
#include "gen3/engine/formats/table_file_locks.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen4/support/child_program.h"

namespace varnok3::testing {

// ID, NAME, N and, with `blob`, a BLOB field NOTES; no primary index.
inline TTableCreateParams CustomerParams(bool blob = false) {
    TTableCreateParams params;
    params.Fields = CustomerFields();
    if (blob) params.Fields.push_back(Field(4, "NOTES", ftBlob, 0, CustomerRecordSize, 22));
    params.Indexes.push_back(TIndexDescriptor{});
    params.Description = "Customers";
    return params;
}

class TTablesTest : public ::testing::Test {
public:
    void SetUp() override {
        StartEngine();
        Session = &GetCurrentSession();
        Session->SetPrivateDir(Private.Name(""));
        Dir = &Session->OpenDatabase("Sales", Folder.Name(""));
    }
    void TearDown() override {
        SetLockAttemptLimit(0);
        StopEngine();
    }

    // A new table on disk, closed again (its files written).
    void Create(const std::string& name, bool blob = false, TDataDirectory* directory = nullptr) {
        directory = directory ? directory : Dir;
        TDataTable* table = nullptr;
        ASSERT_EQ(directory->CreateTable(name, false, false, CustomerParams(blob), table), 0);
        ASSERT_EQ(directory->CloseTable(table, true, false, false), 0);
    }
    // Opens the table shared (or exclusive) in the directory.
    static TDataTable& Open(TDataDirectory& directory, const std::string& name, bool exclusive = false) {
        TDataTable* table = nullptr;
        const int32_t result = directory.OpenTable(name, false, exclusive, false, false, false, false, table);
        if (result != 0) throw std::runtime_error("open refused: " + std::to_string(result));
        return *table;
    }
    // Appends a live record with N = n and counts it, as a cursor does (the
    // caller holds the write lock of a shared table); its record number.
    static int32_t Append(TDataTable& table, int32_t n) {
        TRecord* record = nullptr;
        if (!table.DataFile().AllocateRecord(nullptr, record)) throw std::runtime_error("no record");
        record->SetStatus(RecordLive);
        PutInt32(record->GetData() + 21, n);
        table.IndexFile().IncRecordCount();
        const int32_t number = int32_t(record->Number);
        table.DataFile().ReleaseRecord(record);
        return number;
    }
    // Appends under the write lock and writes it out, as a shared writer does.
    static void AppendShared(TDataTable& table, int32_t n) {
        table.WriteLock();
        Append(table, n);
        table.FlushBuffers(false);
        table.WriteUnlock();
    }

    TempFolder Folder;
    TempFolder Private;
    TDataSession* Session = nullptr;
    TDataDirectory* Dir = nullptr;
};

inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A second program on the same folder. Fork it before the parent opens the
// tables the child uses, so that the child opens them anew with descriptors of
// its own.
using varnok4_test::ChildProgram;

}  // namespace varnok3::testing
