// Stand-ins for the SQL tests: one program with a database on a temporary
// folder and statement handles on it, and the text of a statement's error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/bcd.h"
#include "gen4/support/field_types.h"

namespace varnok4_test {

// One field of a record as text: "NULL", integers and booleans in decimal,
// floats with 15 significant digits, BCD as currency with four decimals,
// dates, times and timestamps as their stored numbers, bytes in hex, a
// BLOB's whole content.
inline std::string ResultFieldText(varnok4::TDataCursor& cursor, const uint8_t* record, int32_t n) {
    using namespace varnok4;
    const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
    bool isNull = false;
    if (field.Type() == dtBlob) {
        cursor.GetField(n, record, nullptr, isNull);
        if (isNull) return "NULL";
        std::vector<uint8_t> copy(record, record + cursor.RecordSize);
        int32_t size = 0;
        cursor.OpenBlob(n, copy.data(), bomRead, false, true, size);
        std::string text(size_t(size), '\0');
        const int32_t read =
            cursor.GetBlob(n, copy.data(), false, size, reinterpret_cast<uint8_t*>(text.data()), 0);
        cursor.FreeBlob(n, copy.data(), false);
        text.resize(size_t(std::max(read, 0)));
        return text;
    }
    std::vector<uint8_t> value(size_t(field.PhysicalSize()) + 8, 0);
    cursor.GetField(n, record, value.data(), isNull);
    if (isNull) return "NULL";
    char text[64];
    auto as = [&](auto v) {
        std::memcpy(&v, value.data(), sizeof v);
        return v;
    };
    switch (field.Type()) {
        case dtString: return std::string(reinterpret_cast<const char*>(value.data()));
        case dtBoolean: return as(int16_t()) != 0 ? "TRUE" : "FALSE";
        case dtSmallInt: return std::to_string(as(int16_t()));
        case dtWord: return std::to_string(as(uint16_t()));
        case dtDate:
        case dtTime:
        case dtInteger: return std::to_string(as(int32_t()));
        case dtLargeInt: return std::to_string(as(int64_t()));
        case dtFloat:
        case dtTimestamp: std::snprintf(text, sizeof text, "%.15g", as(double())); return text;
        case dtBCD: {
            const int64_t currency = BCDToCurrency(ReadBcd(value.data()));
            const int64_t whole = currency / 10000, part = currency % 10000;
            std::snprintf(text, sizeof text, "%s%" PRId64 ".%04" PRId64, currency < 0 ? "-" : "",
                          whole < 0 ? -whole : whole, part < 0 ? -part : part);
            return text;
        }
        default: {
            std::string hex;
            for (int32_t i = 0; i < field.PhysicalSize(); ++i) {
                std::snprintf(text, sizeof text, "%02x", value[size_t(i)]);
                hex += text;
            }
            return hex;
        }
    }
}

// Every visible row of the cursor from its start, fields in cursor order.
inline std::vector<std::vector<std::string>> ResultRows(varnok4::TDataCursor& cursor) {
    std::vector<std::vector<std::string>> rows;
    std::vector<uint8_t> record(size_t(cursor.RecordSize), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
        std::vector<std::string> row;
        for (int32_t n = 1; n <= cursor.FieldCount; ++n) row.push_back(ResultFieldText(cursor, record.data(), n));
        rows.push_back(std::move(row));
    }
    return rows;
}

class SqlProgram : public CursorProgram {
public:
    using CursorProgram::CursorProgram;

    std::unique_ptr<varnok4::TQueryStatement> NewStatement() {
        return std::make_unique<varnok4::TQueryStatement>(*Directory);
    }

    // Prepares `text` on a new handle and returns it.
    std::unique_ptr<varnok4::TQueryStatement> Prepare(const std::string& text, int32_t line = 1,
                                                      int32_t column = 1) {
        auto statement = NewStatement();
        statement->PrepareStatement(text, line, column);
        return statement;
    }

    // Parses `text` on a new handle without preparing it.
    std::unique_ptr<varnok4::TQueryStatement> Parse(const std::string& text, int32_t line = 1,
                                                    int32_t column = 1) {
        auto statement = NewStatement();
        statement->ParseStatement(text, line, column);
        return statement;
    }

    // Prepares and executes a statement without parameters and answers its
    // result rows (none for statements other than SELECT).
    std::vector<std::vector<std::string>> Rows(const std::string& text, bool live = false) {
        auto statement = NewStatement();
        statement->RequestLive = live;
        statement->PrepareStatement(text);
        varnok4::TDataCursor* result = nullptr;
        std::string plan;
        statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        return result != nullptr ? ResultRows(*result) : std::vector<std::vector<std::string>>{};
    }

    // The message of the error parsing `text` raises, "" when it parses.
    std::string ParseError(const std::string& text, int32_t line = 1, int32_t column = 1) {
        try {
            Parse(text, line, column);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // The message of the error preparing `text` raises, "" when it prepares.
    std::string PrepareError(const std::string& text, int32_t line = 1, int32_t column = 1) {
        try {
            Prepare(text, line, column);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
};

}  // namespace varnok4_test
