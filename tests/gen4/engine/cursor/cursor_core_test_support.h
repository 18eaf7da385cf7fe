// Small tables for the tests of the cursor core and of index definitions, with
// records written straight through the cursor's storage calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4_test {

// Fields Name (string 10), Code (integer) and Flag (boolean).
inline std::vector<varnok4::TFieldDescriptor> ItemFields() {
    return {MakeField(1, "Name", varnok4::dtString, 10), MakeField(2, "Code", varnok4::dtInteger),
            MakeField(3, "Flag", varnok4::dtBoolean)};
}

// An index over the given field numbers.
inline varnok4::TIndexDescriptor IndexOn(const std::string& name, std::vector<int16_t> fields, bool unique) {
    varnok4::TIndexDescriptor index;
    index.SetName(name);
    index.SetUnique(unique);
    for (size_t i = 0; i < fields.size(); ++i) index.SetFieldNumber(int32_t(i), fields[i]);
    return index;
}

// Appends a record the way a posting stores it: a slot, the image, the record
// count and a key in every index. `flush` writes it under the write lock, as a
// shared cursor must.
inline int32_t WriteRecord(varnok4::TDataCursor& cursor, const std::string& name, int32_t code,
                           bool flush = false) {
    varnok4::TDataTable& table = *cursor.GetTable();
    if (flush) table.WriteLock();
    std::vector<uint8_t> image(size_t(cursor.GetRecordSize()), 0);
    cursor.PutField(1, image.data(), name.empty() ? nullptr : name.c_str());
    cursor.PutField(2, image.data(), &code);
    varnok4::TDataCursor::SetRecordID(image.data(), cursor.NextRecordId());
    varnok4::TRecord* record = nullptr;
    EXPECT_TRUE(cursor.AllocRecordSlot(record));
    const int32_t number = record->Number;
    varnok4::TDataCursor::SetRecordPosition(image.data(), number);
    std::memcpy(record->Bytes(), image.data(), size_t(std::min<int32_t>(record->Size, cursor.GetRecordSize())));
    record->Modified = true;
    cursor.ReleaseRecordBuffer(record);
    table.IncRecordCount();
    const int32_t saved = cursor.GetIndexNumber();
    varnok4::TKeyBuffer key{};
    for (int32_t n = 0; n <= cursor.GetIndexCount(); ++n) {
        cursor.SetIndexNumber(n);
        cursor.BuildKey(image.data(), key.data());
        cursor.InsertKey(key.data(), number);
    }
    cursor.SetIndexNumber(saved);
    if (flush) {
        table.FlushBuffers(false, false, false, false, false);
        table.WriteUnlock();
    }
    return number;
}

// The Name of physical record `n`, "<deleted>" for a free slot.
inline std::string NameOf(varnok4::TDataCursor& cursor, int32_t n) {
    varnok4::TRecord* record = nullptr;
    EXPECT_TRUE(cursor.ReadRecord(n, record));
    std::string name = "<deleted>";
    if (record->GetStatus() != varnok4::TDataFileLayout::StatusDeleted) {
        char text[16] = {};
        bool isNull = false;
        cursor.GetField(1, record->Bytes(), text, isNull);
        name = isNull ? "<null>" : text;
    }
    cursor.ReleaseRecordBuffer(record);
    return name;
}

// The keys index `n` holds, checked for a sound tree on the way.
inline int64_t IndexKeyCount(varnok4::TDataCursor& cursor, int32_t n) {
    const int32_t saved = cursor.GetIndexNumber();
    cursor.SetIndexNumber(n);
    const int32_t root = cursor.GetRootPage();
    int64_t count = -1;
    if (root == 0) {
        count = 0;
    } else {
        // The walk checks the count it is given; find it by asking the root.
        varnok4::TPage* page = nullptr;
        bool changed = false;
        if (cursor.ReadRootPage(page, changed)) {
            count = page->GetTotalCount();
            cursor.ReleasePage(page);
            if (!cursor.GetTree().VerifyIndexSubtree(root, nullptr, count)) count = -1;
        }
    }
    cursor.SetIndexNumber(saved);
    return count;
}

}  // namespace varnok4_test
