// Tables for the navigation tests, filled and emptied straight through the
// table's cache and the B-tree of the primary index, as a writing cursor would:
// the records land in known physical slots, and another program can change the
// table between two steps of a walk.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/formats/data_file.h"

namespace varnok4_test {

// Stores a record with `text` in field 1 and the table's next RecordID, in the
// head of the free-record list or after the last record, and its key in the
// writer's current index (the primary one). Answers the physical number.
inline int32_t AppendDirect(varnok4::TDataCursor& writer, const std::string& text) {
    using varnok4::TDataCursor;
    using L = varnok4::TDataFileLayout;
    varnok4::TDataTable& table = *writer.GetTable();
    std::vector<uint8_t> image(size_t(writer.GetRecordSize()), 0);
    writer.PutField(1, image.data(), text.c_str());
    TDataCursor::SetRecordID(image.data(), writer.NextRecordId());
    int32_t number = table.GetFreeRecord();
    varnok4::TRecord* record = nullptr;
    if (number != 0) {
        EXPECT_TRUE(table.GetRecordBuffer(&writer, number, false, 0, record));
        table.SetFreeRecord(record->GetNextFree());
    } else {
        number = table.GetRecordFileCount() + 1;
        EXPECT_TRUE(table.GetRecordBuffer(&writer, number, false, 0, record));
    }
    TDataCursor::SetRecordStatus(image.data(), L::StatusLive);
    TDataCursor::SetRecordPosition(image.data(), number);
    std::memcpy(record->Bytes(), image.data(), image.size());
    record->Modified = true;
    table.ReleaseRecordBuffer(record);
    table.IncRecordCount();
    varnok4::TKeyBuffer key{};
    writer.BuildKey(image.data(), key.data());
    writer.GetTree().InsertKey(key.data(), number);
    return number;
}

// Deletes physical record `number`: its key leaves the writer's index, the slot
// heads the free-record list.
inline void DeleteDirect(varnok4::TDataCursor& writer, int32_t number) {
    using L = varnok4::TDataFileLayout;
    varnok4::TDataTable& table = *writer.GetTable();
    varnok4::TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(&writer, number, false, 0, record));
    record->SetPhysicalNumber(number);
    varnok4::TKeyBuffer key{};
    writer.BuildKey(record->Bytes(), key.data());
    record->SetStatus(L::StatusDeleted);
    record->SetNextFree(table.GetFreeRecord());
    record->Modified = true;
    table.ReleaseRecordBuffer(record);
    table.SetFreeRecord(number);
    table.DecRecordCount();
    writer.GetTree().DeleteKey(key.data());
}

// Writes `text` into field 1 of physical record `number`; keys stay as they are.
inline void ChangeDirect(varnok4::TDataCursor& writer, int32_t number, const std::string& text) {
    varnok4::TDataTable& table = *writer.GetTable();
    varnok4::TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecordBuffer(&writer, number, false, 0, record));
    writer.PutField(1, record->Bytes(), text.c_str());
    record->Modified = true;
    table.ReleaseRecordBuffer(record);
}

// A write as the cursor frames it: the table's write lock, the change, the flush.
inline void WriteFramed(varnok4::TDataCursor& writer, const std::function<void()>& change) {
    varnok4::TDataTable& table = *writer.GetTable();
    table.WriteLock();
    change();
    table.FlushBuffers(false, false, false, false, false);
    table.WriteUnlock();
}

// The text of field 1, "" when NULL.
inline std::string TextOf(varnok4::TDataCursor& cursor, const uint8_t* record) {
    char text[64] = {};
    bool isNull = true;
    cursor.GetField(1, record, text, isNull);
    return isNull ? std::string() : std::string(text);
}

// Another program on the same folder: its own engine, session and database.
struct OtherProgram {
    explicit OtherProgram(const std::string& folder) : Directory(OpenDirectory(*Program.Session, folder)) {}

    std::unique_ptr<varnok4::TDataCursor> Open(const std::string& name) {
        auto cursor = std::make_unique<varnok4::TDataCursor>(*Directory);
        cursor->SetTableName(name);
        cursor->OpenCursor();
        return cursor;
    }

    TableProgram Program;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
};


}  // namespace varnok4_test
