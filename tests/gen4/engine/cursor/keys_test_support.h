// The parts table of the key tests: an index over each kind of key field, and
// seven records whose Part values tell where a search or a walk stands.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/cursor/indexed_rows_support.h"

namespace varnok4_test {

using namespace varnok4;

// A record's values: Code (string 8), Part (integer), Label (string 8); nullopt
// is NULL.
struct PartRow {
    std::optional<std::string> Code;
    int32_t Part;
    std::optional<std::string> Label;
};

// Indexes of the parts table, by slot.
enum PartIndex : int32_t {
    ByCode = 1,         // Code, not unique
    ByCodePart = 2,     // Code ascending, Part descending, unique
    ByLabel = 3,        // Label, unique, case-sensitive
    ByLabelNoCase = 4,  // Label, not unique, case-insensitive
    ByPartDesc = 5,     // Part descending, unique
};

// RecordIDs 1..7 in this order.
inline const std::vector<PartRow> kParts = {
    {"B", 10, "ABX"}, {"A", 20, "abc"}, {"B", 30, "ZZ"}, {"C", 40, "AAA"},
    {"B", 50, "MM"},  {"D", 60, "QQ"},  {"E", 70, std::nullopt},
};

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<TFieldDescriptor> fields = LayOut({MakeField(1, "Code", dtString, 8),
                                                      MakeField(2, "Part", dtInteger),
                                                      MakeField(3, "Label", dtString, 8)});
        CursorTableDefinition definition(
            fields, {TIndexDescriptor::DefaultPrimary(), MakeFilterIndex(fields, "ByCode", {{1}}, false),
                     MakeFilterIndex(fields, "ByCodePart", {{1}, {2, true}}, true),
                     MakeFilterIndex(fields, "ByLabel", {{3}}, true),
                     MakeFilterIndex(fields, "ByLabelNoCase", {{3}}, false, true),
                     MakeFilterIndex(fields, "ByPartDesc", {{2, true}}, true)});
        Program.MakeTable("Parts", definition);
        Cursor = Program.Open("Parts");
        for (const PartRow& row : kParts) {
            std::vector<uint8_t> record = Row(row);
            Cursor->AppendRecord(record.data());
        }
    }

    // A record buffer holding the row's values.
    std::vector<uint8_t> Row(const PartRow& row) {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->InitRecordBuffer(record.data());
        Cursor->PutField(1, record.data(), row.Code ? row.Code->c_str() : nullptr);
        Cursor->PutField(2, record.data(), &row.Part);
        Cursor->PutField(3, record.data(), row.Label ? row.Label->c_str() : nullptr);
        return record;
    }

    int32_t PartOf(const uint8_t* record) {
        int32_t part = 0;
        bool isNull = true;
        Cursor->GetField(2, record, &part, isNull);
        return isNull ? -1 : part;
    }
    int32_t CurrentPart() { return PartOf(Cursor->GetCurrentRecordData()); }

    // The Part values of the whole view, in view order.
    std::vector<int32_t> ViewParts() {
        std::vector<int32_t> parts;
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        while (Cursor->GetNextRecord(record.data()) == FetchOk) parts.push_back(PartOf(record.data()));
        return parts;
    }

    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

}  // namespace varnok4_test
