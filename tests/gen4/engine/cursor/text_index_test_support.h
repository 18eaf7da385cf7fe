// Stand-ins for the full-text tests: a table whose full-text index covers a
// string field and a memo, records appended with both, and the word keys the
// index holds read straight from its leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4_test {

// Fields: Id integer, Title string 120 and Body memo (both indexed for words),
// Note string 20 (not indexed).
constexpr int32_t TextIdField = 1;
constexpr int32_t TextTitleField = 2;
constexpr int32_t TextBodyField = 3;
constexpr int32_t TextNoteField = 4;

inline std::vector<varnok4::TFieldDescriptor> TextTableFields() {
    return {MakeField(TextIdField, "Id", varnok4::dtInteger), MakeField(TextTitleField, "Title", varnok4::dtString, 120),
            MakeField(TextBodyField, "Body", varnok4::dtBlob, 0, varnok4::dstMemo),
            MakeField(TextNoteField, "Note", varnok4::dtString, 20)};
}

// Makes the table `name` with Title and Body in its full-text index.
inline void MakeTextTable(CursorProgram& program, const std::string& name, uint32_t localeId = 0) {
    CursorTableDefinition definition(TextTableFields());
    definition.Files.LocaleId = localeId;
    definition.Files.TextIndex.SetFieldNumber(0, TextTitleField);
    definition.Files.TextIndex.SetFieldNumber(1, TextBodyField);
    definition.Files.TextIndex.SetFieldCount(2);
    program.MakeTable(name, definition);
}

// A record's values; a missing value is NULL.
struct TextRow {
    std::optional<std::string> Title;
    std::optional<std::string> Body;
    std::optional<std::string> Note;
};

// Opens the memo for writing and replaces its value; it stays open.
inline void WriteMemo(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& value) {
    int32_t size = 0;
    cursor.OpenBlob(TextBodyField, record.data(), varnok4::bomReadWrite, false, false, size);
    cursor.TruncateBlob(TextBodyField, record.data(), false, 0);
    cursor.PutBlob(TextBodyField, record.data(), false, int32_t(value.size()),
                   reinterpret_cast<const uint8_t*>(value.data()), 0);
}

inline void PutText(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field,
                    const std::optional<std::string>& value) {
    cursor.PutField(field, record.data(), value ? static_cast<const void*>(value->c_str()) : nullptr);
}

// Appends a row; its physical record number.
inline int32_t AppendTextRow(varnok4::TDataCursor& cursor, const TextRow& row) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.InitRecordBuffer(record.data());
    PutText(cursor, record, TextTitleField, row.Title);
    PutText(cursor, record, TextNoteField, row.Note);
    if (row.Body) WriteMemo(cursor, record, *row.Body);
    cursor.AppendRecord(record.data());
    if (row.Body) cursor.FreeBlob(TextBodyField, record.data(), false);
    return varnok4::TDataCursor::GetRecordPosition(record.data());
}

// The current record, read for an edit (its lock taken).
inline std::vector<uint8_t> EditPhysical(varnok4::TDataCursor& cursor, int32_t physical) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == varnok4::FetchOk) {
        if (varnok4::TDataCursor::GetRecordPosition(record.data()) == physical) {
            EXPECT_EQ(cursor.GetCurRecord(record.data(), true), varnok4::FetchOk);
            return record;
        }
    }
    ADD_FAILURE() << "no record " << physical;
    return record;
}

// One key of the full-text index, decoded.
struct WordKey {
    int32_t Field;
    std::string Word;
    int32_t RecordId;
    int32_t Record;  // the key's reference

    bool operator==(const WordKey&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const WordKey& key) {
    return out << "{" << key.Field << " " << key.Word << " id " << key.RecordId << " #" << key.Record << "}";
}

// The keys of the full-text index in index order, walked along its leaves.
inline std::vector<WordKey> WordKeys(varnok4::TDataCursor& cursor) {
    std::vector<WordKey> keys;
    const int32_t saved = cursor.GetIndexNumber();
    cursor.SetIndexNumber(varnok4::TextIndexSlot);
    int32_t number = cursor.GetRootPage();
    varnok4::TPage* page = nullptr;
    bool leaf = false;
    while (number != 0) {
        EXPECT_TRUE(cursor.ReadIndexPage(number, page));
        if (!leaf && page->IsBranch()) {
            number = page->GetKeyReference(1);
            cursor.ReleasePage(page);
            continue;
        }
        leaf = true;
        for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
            const uint8_t* key = page->GetKey(i);
            EXPECT_EQ(key[0], 1);
            const char* word = reinterpret_cast<const char*>(key + varnok4::TextKeyWordOffset);
            const uint32_t id = (uint32_t(key[64]) << 24 | uint32_t(key[65]) << 16 | uint32_t(key[66]) << 8 |
                                 uint32_t(key[67])) ^ 0x80000000u;
            keys.push_back({key[1] << 8 | key[2], std::string(word, strnlen(word, varnok4::TextKeyWordSize)),
                            int32_t(id), page->GetKeyReference(i)});
        }
        number = page->GetNextPage();
        cursor.ReleasePage(page);
    }
    cursor.SetIndexNumber(saved);
    return keys;
}

// The words of the keys of one record, in index order.
inline std::vector<std::string> WordsOf(const std::vector<WordKey>& keys, int32_t field, int32_t record) {
    std::vector<std::string> words;
    for (const WordKey& key : keys)
        if (key.Field == field && key.Record == record) words.push_back(key.Word);
    return words;
}

}  // namespace varnok4_test
