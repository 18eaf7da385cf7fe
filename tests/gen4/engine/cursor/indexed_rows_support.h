// Tables with indexes and rows of optional values, as the filter tests and the
// hardening tests build them, and the engine error a call raises.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {

// One key field of an index definition: field number and descending flag.
struct FilterKeyField {
    int16_t Number;
    bool Descending = false;
};

// An index over `keyFields` of `fields`, its key size as table creation sets it.
inline varnok4::TIndexDescriptor MakeFilterIndex(const std::vector<varnok4::TFieldDescriptor>& fields,
                                                 const std::string& name, std::vector<FilterKeyField> keyFields,
                                                 bool unique, bool caseInsensitive = false) {
    varnok4::TIndexDescriptor index;
    index.SetName(name);
    index.SetUnique(unique);
    index.SetCaseInsensitive(caseInsensitive);
    index.SetFieldCount(uint8_t(keyFields.size()));
    int32_t keySize = unique ? 0 : 4;
    for (size_t i = 0; i < keyFields.size(); ++i) {
        index.SetFieldNumber(int32_t(i), keyFields[i].Number);
        index.SetFieldDescending(int32_t(i), keyFields[i].Descending);
        for (const varnok4::TFieldDescriptor& field : fields)
            if (field.Number() == keyFields[i].Number) keySize += varnok4::GetFieldCompareSize(field) + 1;
    }
    index.SetKeySize(uint16_t(keySize));
    return index;
}

// A field value of a row: an integer, a text, or NULL.
struct FilterValue {
    std::optional<int32_t> Number;
    std::optional<std::string> Text{};
};

// Appends a row; values in field order, each an integer or a text field's text.
inline void AppendRow(varnok4::TDataCursor& cursor, const std::vector<FilterValue>& values) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.InitRecordBuffer(record.data());
    for (size_t i = 0; i < values.size(); ++i) {
        const FilterValue& v = values[i];
        const int32_t n = int32_t(i + 1);
        if (v.Number) {
            cursor.PutField(n, record.data(), &*v.Number);
        } else if (v.Text) {
            cursor.PutField(n, record.data(), v.Text->c_str());
        } else {
            cursor.PutField(n, record.data(), nullptr);
        }
    }
    cursor.AppendRecord(record.data());
}

// A copy of physical record `n`.
inline std::vector<uint8_t> ReadImage(varnok4::TDataCursor& cursor, int32_t n) {
    varnok4::TRecord* record = nullptr;
    EXPECT_TRUE(cursor.ReadRecord(n, record));
    std::vector<uint8_t> image(record->Bytes(), record->Bytes() + cursor.GetRecordSize());
    cursor.ReleaseRecordBuffer(record);
    return image;
}

// The set bits of a bitmap.
inline std::vector<int32_t> SetRecords(const varnok4::TRecordsBitmap& bitmap) {
    std::vector<int32_t> set;
    for (int32_t n = 0; bitmap.FindNext(n, 1);) set.push_back(n);
    return set;
}

// The engine error a call raises: its code and message (code 0 when none).
template <class Call>
std::pair<uint16_t, std::string> EngineErrorOf(Call&& call) {
    try {
        call();
    } catch (const varnok4::EVARNOKEngineError& error) {
        return {error.ErrorCode, error.Message};
    }
    return {0, std::string()};
}

}  // namespace varnok4_test
