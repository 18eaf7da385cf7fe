// The full-text index of a table cursor (index slot 31): its parameters and
// their page chain, the upkeep of the word keys as records change, and the
// text functions TEXTSEARCH and TEXTOCCURS tested on one field value.
//
// Every indexed field value of a record holds one key per distinct word that
// is not a stop word (key layout: index_file_format.h). The words are cut out
// by the engine's splitter with the table's space and include characters,
// after the program's text filter hook had its say. Keys carry the record's
// RecordID, so an update that keeps the RecordID touches only the words that
// came or went.
//
// The parameter chain is one byte stream over the data areas of type-4 pages
// (page size - 13 bytes each): the stop-word count, each word as a 32-bit
// length and its bytes, then the space and include sets as a length (32) and
// 32 bytes each. A 4-byte length and the bytes it announces each lie whole on
// one page: an item that does not fit in the rest of a page starts at offset
// 0 of the next page of the chain. Reading trusts nothing it reads: every
// length is checked against the data area and every link against the file,
// and a chain longer than the file has pages is corrupt.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/collation.h"
#include "gen4/support/keys.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {

namespace {

constexpr int32_t CharSetBytes = 32;

// The 32 bytes of a character set: bit c of byte c / 8 for character c.
void CharSetToBytes(const TCharSet& set, uint8_t* bytes) {
    std::memset(bytes, 0, CharSetBytes);
    for (size_t c = 0; c < 256; ++c)
        if (set.test(c)) bytes[c / 8] = uint8_t(bytes[c / 8] | (1u << (c % 8)));
}

TCharSet CharSetFromBytes(const uint8_t* bytes) {
    TCharSet set;
    for (size_t c = 0; c < 256; ++c)
        if ((bytes[c / 8] >> (c % 8)) & 1u) set.set(c);
    return set;
}

// Reads the parameter chain from its first page on.
class TTextParamsReader {
public:
    TTextParamsReader(TDataCursor& cursor, TPage* first)
        : Cursor(cursor), Page(cursor.GetPages(), first), DataSize(cursor.GetIndexPageDataSize()),
          PagesLeft(cursor.GetIndexPageCount()) {
        CheckPage();
    }

    int32_t ReadInt32() {
        ReadTextIndexChunk(4);
        const int32_t value = GetInt32LE(Page->Bytes() + Offset);
        Offset += 4;
        return value;
    }
    // A length read before the bytes it announces: never negative, never
    // beyond one page's data area.
    int32_t ReadLength() {
        const int32_t n = ReadInt32();
        if (n < 0 || n > DataSize) Corrupt();
        return n;
    }
    void ReadBytes(int32_t n, uint8_t* destination) {
        ReadTextIndexChunk(n);
        std::memcpy(destination, Page->Bytes() + Offset, size_t(n));
        Offset += n;
    }

private:
    // Moves to the next page of the chain when `n` bytes do not fit here.
    void ReadTextIndexChunk(int32_t n) {
        if (n < 0 || n > DataSize) Corrupt();
        if (Offset + n <= DataSize) return;
        const int32_t next = Page->GetNextPage();
        if (next == 0 || --PagesLeft <= 0) Corrupt();
        TPage* page = nullptr;
        // A read refused because another program changed the table is made again.
        while (!Cursor.ReadTextIndexPage(next, page)) {
        }
        Page.Reset(page);
        Offset = 0;
        CheckPage();
    }
    void CheckPage() {
        if (Page->GetPageType() != ptTextParams || Page->Size < DataSize) Corrupt();
    }
    [[noreturn]] void Corrupt() {
        Page.Reset();
        Cursor.RaiseError(VARNOK_INDEXCORRUPT);
    }

    TDataCursor& Cursor;
    TPinnedPage Page;
    const int32_t DataSize;
    int32_t PagesLeft;  // pages the chain may still move to
    int32_t Offset = 0;
};

// Writes the parameter chain over the pages it has, adding pages as needed.
class TTextParamsWriter {
public:
    TTextParamsWriter(TDataCursor& cursor, TPage* first)
        : Cursor(cursor), Page(cursor.GetPages(), first), DataSize(cursor.GetIndexPageDataSize()) {
        TakePage();
    }

    void WriteInt32(int32_t value) {
        ReserveTextIndexChunk(4);
        PutInt32LE(Page->Bytes() + Offset, value);
        Offset += 4;
    }
    void WriteBytes(const uint8_t* bytes, int32_t n) {
        ReserveTextIndexChunk(n);
        if (n > 0) std::memcpy(Page->Bytes() + Offset, bytes, size_t(n));
        Offset += n;
    }
    // The most bytes one item may have.
    int32_t GetDataSize() const { return DataSize; }
    void Finish() {
        Page->MarkModified();
        Page.Reset();
    }

private:
    // Continues on the next page of the chain, or on a new one linked from
    // this page, when `n` bytes do not fit here.
    void ReserveTextIndexChunk(int32_t n) {
        if (Offset + n <= DataSize) return;
        Page->MarkModified();
        const int32_t next = Page->GetNextPage();
        TPage* page = nullptr;
        if (next != 0) {
            while (!Cursor.ReadTextIndexPage(next, page)) {
            }
        } else {
            while (!Cursor.AllocTextIndexPage(page)) {
            }
            Page->SetNextPage(page->Number);
            Page->MarkModified();
        }
        Page.Reset(page);
        Offset = 0;
        TakePage();
    }
    // The current page becomes a parameter page with its whole data area.
    void TakePage() {
        Page->SetPageType(ptTextParams);
        if (Page->Size != DataSize) {
            Page->SetSize(DataSize);
            std::memset(Page->Bytes(), 0, size_t(DataSize));
        }
        Page->MarkModified();
    }

    TDataCursor& Cursor;
    TPinnedPage Page;
    const int32_t DataSize;
    int32_t Offset = 0;
};

// Makes slot 31 the cursor's current index for the word keys, and gives the
// cursor its own index back.
class TTextIndexCurrent {
public:
    explicit TTextIndexCurrent(TDataCursor& cursor) : Cursor(cursor), Own(cursor.GetIndexNumber()) {
        Cursor.SetIndexNumber(TextIndexSlot);
    }
    ~TTextIndexCurrent() {
        if (Own != NoIndexLoaded) Cursor.SetIndexNumber(Own);
    }
    TTextIndexCurrent(const TTextIndexCurrent&) = delete;
    TTextIndexCurrent& operator=(const TTextIndexCurrent&) = delete;

private:
    TDataCursor& Cursor;
    const int32_t Own;
};

// A field of the full-text list with the number its keys carry.
struct TTextField {
    const TFieldDescriptor* Field = nullptr;
    int32_t Position = 0;   // 1-based place in the table's field list
    int32_t KeyNumber = 0;  // what bytes 1-2 of its keys hold
};

// The indexed fields of the table that can hold words: strings and memos.
std::vector<TTextField> TextFields(TDataCursor& cursor) {
    std::vector<TTextField> fields;
    TDataTable* table = cursor.GetTable();
    if (table == nullptr) return fields;
    const TIndexDescriptor& text = table->GetIndexDescriptor(TextIndexSlot);
    // Most tables have no text index: their field list is all zeros, which one
    // pass over its bytes tells before the search by field number below. Every
    // record written asks.
    static constexpr std::array<uint8_t, 2 * size_t(MaxIndexKeyFields)> NoFieldNumbers{};
    const uint8_t* numbers = text.Bytes.data() + TIndexDescriptor::OffsetFieldNumbers;
    if (std::memcmp(numbers, NoFieldNumbers.data(), NoFieldNumbers.size()) == 0) return fields;
    const int32_t count = table->GetFieldCount();
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i) {
        const int16_t number = text.FieldNumber(i);
        if (number <= 0) continue;
        for (int32_t position = 1; position <= count; ++position) {
            const TFieldDescriptor* field = table->GetFieldDescriptor(position);
            if (field == nullptr || field->Number() != number) continue;
            const bool words =
                field->Type() == dtString || (field->Type() == dtBlob && field->Subtype() == dstMemo);
            if (words) fields.push_back({field, position, cursor.AlterOpen ? position : int32_t(number)});
            break;
        }
    }
    return fields;
}

// A string field's text in a record image: up to its first zero, within the
// field; nothing when it is NULL.
bool StringFieldText(const TFieldDescriptor& field, const uint8_t* record, std::string_view& text) {
    if (record[field.NullOffset()] == 0) return false;
    const char* stored = reinterpret_cast<const char*>(record + field.NullOffset() + 1);
    text = std::string_view(stored, strnlen(stored, field.PhysicalSize()));
    return true;
}

std::string_view BytesText(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The changed BLOB buffers of a memo field that the cursor holds. A buffer
// whose new value was just indexed keeps that value as its saved copy: a
// buffer stays open across posts, and the next post replaces the words this
// one indexed.
template <class Visit>
void ForChangedBlobs(TDataCursor& cursor, const TFieldDescriptor& field, Visit visit) {
    for (const auto& buffer : cursor.BlobBuffers) {
        if (buffer->Modified && buffer->OpenMode != bomTriggerView && buffer->Field.Number() == field.Number())
            visit(*buffer);
    }
}

// The stored value of a memo field of a record image, read from the file.
std::string StoredMemoText(TDataCursor& cursor, const TTextField& text, const uint8_t* record) {
    if (record[text.Field->NullOffset()] == 0) return {};
    // Opening puts a handle into the image: the caller's stays as it is.
    std::vector<uint8_t> image(record, record + cursor.GetRecordSize());
    int32_t size = 0;
    cursor.OpenBlob(text.Position, image.data(), bomRead, true, true, size);
    std::string value(size_t(std::max(size, 0)), '\0');
    try {
        if (size > 0)
            cursor.GetBlob(text.Position, image.data(), true, size, reinterpret_cast<uint8_t*>(value.data()), 0);
    } catch (...) {
        cursor.FreeBlob(text.Position, image.data(), true);
        throw;
    }
    cursor.FreeBlob(text.Position, image.data(), true);
    return value;
}

// The words of one field value, split as they are indexed.
class TWordList {
public:
    TWordList(TDataCursor& cursor, const TTextField& field, std::string_view text) {
        Words.SetLocaleId(cursor.GetLocaleId());
        TDataEngine& engine = cursor.GetSession().Engine();
        const std::string& name = field.Field->Name();
        std::optional<std::string> filtered = engine.DoTextIndexFilter(cursor.GetTableName(), name, text);
        cursor.SplitTextIndexWords(cursor.GetTableName(), name, filtered ? std::string_view(*filtered) : text,
                                   Words, false, false);
    }
    TLocaleStringList Words;
};

bool IsStopWord(const TLocaleStringList& stopWords, const std::string& word) {
    int index = 0;
    return stopWords.Find(word, index);
}

// What one upkeep step does with each word of a list. `Gather` inserts too,
// or gives the key to the cursor's word build while it gathers the words of
// appended or rebuilt records.
enum class TWordAction { Insert, Gather, DeleteHeld, Delete, Check };

// Visits the key of each non-stop word of `words`, in the words' order, until
// `visit` answers false; false then.
template <class Visit>
bool ForTextWordKeys(TDataCursor& cursor, const TTextField& field, const TLocaleStringList& words, int32_t recordId,
                     Visit&& visit) {
    const TLocaleStringList& stopWords = cursor.GetTextIndexStopWords();
    TKeyBuffer key{};
    for (int i = 0; i < words.Count(); ++i) {
        if (IsStopWord(stopWords, words[i])) continue;
        cursor.BuildTextIndexKey(field.KeyNumber, words[i], recordId, key.data());
        if (!visit(key.data())) return false;
    }
    return true;
}

// Inserts the keys of the words of one field value, or gives them to
// `gathered`.
void InsertTextWords(TDataCursor& cursor, const TTextField& field, const TLocaleStringList& words, int32_t recordId,
                     int32_t physicalRecNo, TBulkIndexBuild* gathered) {
    ForTextWordKeys(cursor, field, words, recordId, [&](const uint8_t* key) {
        if (gathered != nullptr) {
            gathered->Add(key, physicalRecNo);
        } else {
            cursor.InsertKey(key, physicalRecNo);
        }
        return true;
    });
}

// Deletes the keys of the words of one field value; with `heldOnly` a key the
// index does not hold is passed over, else it is a corrupt index.
void DeleteTextWords(TDataCursor& cursor, const TTextField& field, const TLocaleStringList& words, int32_t recordId,
                     bool heldOnly) {
    ForTextWordKeys(cursor, field, words, recordId, [&](const uint8_t* key) {
        if (!heldOnly || cursor.GetTree().SearchKey(key)) cursor.DeleteKey(key);
        return true;
    });
}

// False at the first word whose key with this physical record number is
// missing.
bool CheckTextWords(TDataCursor& cursor, const TTextField& field, const TLocaleStringList& words, int32_t recordId,
                    int32_t physicalRecNo) {
    return ForTextWordKeys(cursor, field, words, recordId, [&](const uint8_t* key) {
        return cursor.GetTree().KeyReferenceExists(key, physicalRecNo);
    });
}

// Applies `action` to every non-stop word of `words`; false when a checked
// key is missing.
bool ApplyWords(TDataCursor& cursor, const TTextField& field, const TLocaleStringList& words, int32_t recordId,
                int32_t physicalRecNo, TWordAction action) {
    switch (action) {
        case TWordAction::Insert: InsertTextWords(cursor, field, words, recordId, physicalRecNo, nullptr); break;
        case TWordAction::Gather:
            InsertTextWords(cursor, field, words, recordId, physicalRecNo, cursor.WordKeys.get());
            break;
        case TWordAction::DeleteHeld: DeleteTextWords(cursor, field, words, recordId, true); break;
        case TWordAction::Delete: DeleteTextWords(cursor, field, words, recordId, false); break;
        case TWordAction::Check: return CheckTextWords(cursor, field, words, recordId, physicalRecNo);
    }
    return true;
}

// Which value of a memo an upkeep step takes from the changed buffers.
enum class TMemoValue { None, Stored, NewValue, SavedCopy };

// Applies `action` to the words of every indexed field of a record.
bool ApplyRecordWords(TDataCursor& cursor, const uint8_t* record, int32_t physicalRecNo, TWordAction action,
                      TMemoValue memo) {
    const std::vector<TTextField> fields = TextFields(cursor);
    if (fields.empty()) return true;
    TTextIndexCurrent current(cursor);
    const int32_t recordId = TDataCursor::GetRecordID(record);
    for (const TTextField& field : fields) {
        if (field.Field->Type() == dtString) {
            std::string_view text;
            if (!StringFieldText(*field.Field, record, text)) continue;
            if (!ApplyWords(cursor, field, TWordList(cursor, field, text).Words, recordId, physicalRecNo, action))
                return false;
        } else if (memo == TMemoValue::Stored) {
            const std::string text = StoredMemoText(cursor, field, record);
            if (!ApplyWords(cursor, field, TWordList(cursor, field, text).Words, recordId, physicalRecNo, action))
                return false;
        } else if (memo != TMemoValue::None) {
            ForChangedBlobs(cursor, *field.Field, [&](TBlobBuffer& buffer) {
                const std::string_view text = BytesText(memo == TMemoValue::NewValue ? buffer.Data : buffer.SavedCopy);
                ApplyWords(cursor, field, TWordList(cursor, field, text).Words, recordId, physicalRecNo, action);
                if (action == TWordAction::Insert || action == TWordAction::Gather) buffer.SaveCopy();
            });
        }
    }
    return true;
}

// Replaces the keys of the old text's words by those of the new text's; true
// when any key changed.
bool ReplaceTextWords(TDataCursor& cursor, const TTextField& field, std::string_view oldText,
                      std::string_view newText, int32_t oldRecordId, int32_t newRecordId, int32_t physicalRecNo) {
    TWordList oldWords(cursor, field, oldText);
    TWordList newWords(cursor, field, newText);
    if (oldRecordId == newRecordId) {
        // Words in both lists keep their keys.
        for (int i = oldWords.Words.Count() - 1; i >= 0; --i) {
            int index = 0;
            if (newWords.Words.Find(oldWords.Words[i], index)) {
                oldWords.Words.Delete(i);
                newWords.Words.Delete(index);
            }
        }
    }
    const TLocaleStringList& stopWords = cursor.GetTextIndexStopWords();
    bool changed = false;
    for (const TLocaleStringList* list : {&oldWords.Words, &newWords.Words}) {
        for (int i = 0; i < list->Count() && !changed; ++i) changed = !IsStopWord(stopWords, (*list)[i]);
    }
    ApplyWords(cursor, field, oldWords.Words, oldRecordId, physicalRecNo, TWordAction::Delete);
    ApplyWords(cursor, field, newWords.Words, newRecordId, physicalRecNo, TWordAction::Insert);
    return changed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

void TDataCursor::GetTextIndexParams() {
    if (TextIndexParamsLoaded) return;
    if (IsRemote()) return RemoteLoadTextIndexParams();
    LoadTextIndexParams();
}

void TDataCursor::LoadTextIndexParams() {
    if (!TextIndexStopWords) TextIndexStopWords = std::make_unique<TLocaleStringList>();
    TextIndexStopWords->SetLocaleId(LocaleId);
    TextIndexStopWords->Clear();
    TextIndexSpaceChars.reset();
    TextIndexIncludeChars.reset();
    TPage* first = nullptr;
    if (GetTextIndexDataRoot() == 0) {
        TDataEngine::GetDefaultTextIndexParams(*TextIndexStopWords, TextIndexSpaceChars, TextIndexIncludeChars);
    } else {
        // A read refused because another program changed the table is made again.
        while (!ReadTextIndexDataRoot(first)) {
            if (GetTextIndexDataRoot() == 0) break;
        }
        if (first == nullptr) {
            TDataEngine::GetDefaultTextIndexParams(*TextIndexStopWords, TextIndexSpaceChars,
                                                   TextIndexIncludeChars);
        } else {
            TTextParamsReader reader(*this, first);
            const int32_t count = reader.ReadInt32();
            if (count < 0) RaiseError(VARNOK_INDEXCORRUPT);
            std::vector<uint8_t> bytes(static_cast<size_t>(std::max(GetIndexPageDataSize(), CharSetBytes)));
            for (int32_t i = 0; i < count; ++i) {
                const int32_t n = reader.ReadLength();
                reader.ReadBytes(n, bytes.data());
                TextIndexStopWords->Add(std::string(reinterpret_cast<const char*>(bytes.data()), size_t(n)));
            }
            for (TCharSet* set : {&TextIndexSpaceChars, &TextIndexIncludeChars}) {
                if (reader.ReadLength() != CharSetBytes) RaiseError(VARNOK_INDEXCORRUPT);
                reader.ReadBytes(CharSetBytes, bytes.data());
                *set = CharSetFromBytes(bytes.data());
            }
        }
    }
    TextIndexParamsLoaded = true;
    TextIndexParamsChanged = false;
}

void TDataCursor::SaveTextIndexParams() {
    if (!TextIndexParamsChanged || Table == nullptr) return;
    if (IsRemote()) RequireRemoteCursor();
    // The cursor that creates a table holds it without having opened it.
    if (!Pages) Pages = std::make_unique<TIndexPages>(*Table->IndexFile, this);
    const bool locked = !InTransaction();
    // The close that saves has already let go of the view: nothing to refresh.
    const bool suppressed = SuppressRefresh;
    SuppressRefresh = true;
    try {
        if (locked) BeginWrite();
        TPage* first = nullptr;
        if (GetTextIndexDataRoot() != 0) {
            while (!ReadTextIndexDataRoot(first)) {
                if (GetTextIndexDataRoot() == 0) break;
            }
        }
        if (first == nullptr) {
            while (!AllocTextIndexPage(first)) {
            }
            SetTextIndexDataRoot(first->Number);
        }
        TTextParamsWriter writer(*this, first);
        const TLocaleStringList& words = *TextIndexStopWords;
        writer.WriteInt32(words.Count());
        for (int i = 0; i < words.Count(); ++i) {
            const int32_t n = std::min(int32_t(words[i].size()), writer.GetDataSize());
            writer.WriteInt32(n);
            writer.WriteBytes(reinterpret_cast<const uint8_t*>(words[i].data()), n);
        }
        uint8_t bytes[CharSetBytes];
        for (const TCharSet* set : {&TextIndexSpaceChars, &TextIndexIncludeChars}) {
            CharSetToBytes(*set, bytes);
            const int32_t n = std::min(CharSetBytes, writer.GetDataSize());
            writer.WriteInt32(n);
            writer.WriteBytes(bytes, n);
        }
        writer.Finish();
        FlushBuffers(false, false, false, true, false);
    } catch (...) {
        SuppressRefresh = suppressed;
        if (locked) EndWrite();
        throw;
    }
    SuppressRefresh = suppressed;
    if (locked) EndWrite();
    TextIndexParamsChanged = false;
}

const TLocaleStringList& TDataCursor::GetTextIndexStopWords() {
    GetTextIndexParams();
    return *TextIndexStopWords;
}

const TCharSet& TDataCursor::GetTextIndexSpaceChars() {
    GetTextIndexParams();
    return TextIndexSpaceChars;
}

const TCharSet& TDataCursor::GetTextIndexIncludeChars() {
    GetTextIndexParams();
    return TextIndexIncludeChars;
}

// ---------------------------------------------------------------------------
// Keys

bool TDataCursor::IsTextIndexField(int32_t fieldNumber) {
    if (Table == nullptr || fieldNumber <= 0) return false;
    const TIndexDescriptor& text = Table->GetIndexDescriptor(TextIndexSlot);
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i)
        if (text.FieldNumber(i) == fieldNumber) return true;
    return false;
}

int32_t TDataCursor::TextIndexKeyNumber(int32_t fieldNumber) {
    if (!AlterOpen || Table == nullptr) return fieldNumber;
    const int32_t count = Table->GetFieldCount();
    for (int32_t position = 1; position <= count; ++position) {
        const TFieldDescriptor* field = Table->GetFieldDescriptor(position);
        if (field != nullptr && field->Number() == fieldNumber) return position;
    }
    return fieldNumber;
}

void TDataCursor::BuildTextIndexKey(int32_t fieldNumber, const std::string& word, int32_t recordId,
                                    uint8_t* key) const {
    std::memset(key, 0, size_t(TextIndexKeySize));
    key[0] = 1;
    EncodeWordKey(uint16_t(fieldNumber), key + TextKeyFieldOffset);
    std::string upper = word.substr(0, size_t(TextKeyWordSize - 1));
    LocaleUpperCase(LocaleId, upper);
    std::memcpy(key + TextKeyWordOffset, upper.data(), upper.size());
    EncodeIntegerKey(recordId, key + TextKeyRecordIdOffset);
}

void TDataCursor::SplitTextIndexWords(const std::string& tableName, const std::string& fieldName,
                                      std::string_view text, TLocaleStringList& words, bool countOccurrences,
                                      bool keepWildcards) {
    GetTextIndexParams();
    words.SetLocaleId(LocaleId);
    TTextIndexWordOptions options;
    options.CountMode = countOccurrences;
    options.AllowWildcard = keepWildcards;
    GetSession().Engine().GetTextIndexWords(tableName, fieldName, text, words, TextIndexSpaceChars,
                                            TextIndexIncludeChars, options);
}

// ---------------------------------------------------------------------------
// Upkeep

void TDataCursor::InsertRecordWords(const uint8_t* record, int32_t physicalRecNo) {
    ApplyRecordWords(*this, record, physicalRecNo, TWordAction::Gather, TMemoValue::NewValue);
}

void TDataCursor::DeleteRecordWords(const uint8_t* record, int32_t physicalRecNo) {
    ApplyRecordWords(*this, record, physicalRecNo, TWordAction::DeleteHeld, TMemoValue::SavedCopy);
}

void TDataCursor::UndoInsertRecordWords(const uint8_t* record, int32_t physicalRecNo) {
    // Gathered words are still the build's last ones.
    if (WordKeys) return WordKeys->DropRecord(physicalRecNo);
    ApplyRecordWords(*this, record, physicalRecNo, TWordAction::DeleteHeld, TMemoValue::NewValue);
}

void TDataCursor::IndexRecordWords(const uint8_t* record, int32_t physicalRecNo) {
    ApplyRecordWords(*this, record, physicalRecNo, TWordAction::Gather, TMemoValue::Stored);
}

bool TDataCursor::CheckRecordWords(const uint8_t* record, int32_t physicalRecNo) {
    return ApplyRecordWords(*this, record, physicalRecNo, TWordAction::Check, TMemoValue::Stored);
}

std::unique_ptr<TBulkIndexBuild> NewWordBuild(TDataCursor& cursor, int32_t shares) {
    if (TextFields(cursor).empty()) return nullptr;
    TTextIndexCurrent current(cursor);
    return NewBulkBuild(cursor, shares);
}

void WriteGatheredWords(TDataCursor& cursor) {
    if (!cursor.WordKeys) return;
    // Taken from the cursor first: a write that fails leaves no build behind.
    const std::unique_ptr<TBulkIndexBuild> words = std::move(cursor.WordKeys);
    TTextIndexCurrent current(cursor);
    if (cursor.GetRootPage() == 0) {
        words->Write();
    } else {
        words->InsertInOrder();
    }
}

bool TDataCursor::UpdateRecordWords(const uint8_t* oldRecord, const uint8_t* newRecord, int32_t physicalRecNo) {
    const std::vector<TTextField> fields = TextFields(*this);
    if (fields.empty()) return false;
    TTextIndexCurrent current(*this);
    const int32_t oldId = GetRecordID(oldRecord);
    const int32_t newId = GetRecordID(newRecord);
    bool changed = false;
    for (const TTextField& field : fields) {
        if (field.Field->Type() == dtString) {
            std::string_view oldText;
            std::string_view newText;
            const bool oldHas = StringFieldText(*field.Field, oldRecord, oldText);
            const bool newHas = StringFieldText(*field.Field, newRecord, newText);
            if (!oldHas && !newHas) continue;
            if (oldId == newId && oldHas == newHas && oldText == newText) continue;
            changed = ReplaceTextWords(*this, field, oldText, newText, oldId, newId, physicalRecNo) || changed;
        } else {
            ForChangedBlobs(*this, *field.Field, [&](TBlobBuffer& buffer) {
                changed = ReplaceTextWords(*this, field, BytesText(buffer.SavedCopy), BytesText(buffer.Data), oldId,
                                           newId, physicalRecNo) ||
                          changed;
                buffer.SaveCopy();
            });
        }
    }
    return changed;
}

// ---------------------------------------------------------------------------
// Text functions

namespace {

// The words of a searched field value, after the filter hook; with counts for
// TEXTOCCURS.
void FieldTextWords(TDataCursor& cursor, const std::string& fieldName, const char* text, int32_t length,
                    bool counts, TLocaleStringList& words) {
    const std::string_view value(text != nullptr ? text : "", text != nullptr ? size_t(std::max(length, 0)) : 0);
    std::optional<std::string> filtered =
        cursor.GetSession().Engine().DoTextIndexFilter(cursor.GetTableName(), fieldName, value);
    cursor.SplitTextIndexWords(cursor.GetTableName(), fieldName, filtered ? std::string_view(*filtered) : value,
                               words, counts, false);
}

// The words of a search text, '*' kept as a wildcard.
void SearchWords(TDataCursor& cursor, const std::string& fieldName, const char* text, int32_t length,
                 TLocaleStringList& words) {
    const std::string_view search(text != nullptr ? text : "", text != nullptr ? size_t(std::max(length, 0)) : 0);
    cursor.SplitTextIndexWords(cursor.GetTableName(), fieldName, search, words, false, true);
}

// Calls `visit` with the index of every word of `words` that `search` matches
// and that is no stop word: the word itself, or with a trailing '*' every word
// it starts. Stop words are never in the index, so a prefix never matches them
// here either: both ways of answering a search agree.
template <class Visit>
void ForMatchingWords(const TLocaleStringList& words, const TLocaleStringList& stopWords, const std::string& search,
                      Visit visit) {
    if (!search.empty() && search.back() == '*') {
        const std::string prefix = search.substr(0, search.size() - 1);
        int index = 0;
        if (!prefix.empty() && !words.FindPrefix(prefix, index, prefix.size())) return;
        for (; index < words.Count(); ++index) {
            if (!prefix.empty() && CollateCompare(words.GetLocaleId(), words[index].c_str(), prefix.c_str(),
                                                  prefix.size(), TextCase::Insensitive) != 0)
                break;
            if (!IsStopWord(stopWords, words[index])) visit(index);
        }
        return;
    }
    if (IsStopWord(stopWords, search)) return;
    int index = 0;
    if (words.Find(search, index)) visit(index);
}

}  // namespace

bool TDataCursor::TextSearch(const std::string& fieldName, const char* searchText, int32_t searchLength,
                             const char* fieldText, int32_t fieldLength) {
    TLocaleStringList search;
    SearchWords(*this, fieldName, searchText, searchLength, search);
    const TLocaleStringList& stopWords = GetTextIndexStopWords();
    TLocaleStringList words;
    bool split = false;
    for (int i = 0; i < search.Count(); ++i) {
        const std::string& word = search[i];
        if (word.back() != '*' && IsStopWord(stopWords, word)) continue;
        if (!split) {
            FieldTextWords(*this, fieldName, fieldText, fieldLength, false, words);
            split = true;
        }
        bool found = false;
        ForMatchingWords(words, stopWords, word, [&](int) { found = true; });
        if (!found) return false;
    }
    return true;
}

int32_t TDataCursor::TextOccurs(const std::string& fieldName, const char* searchText, int32_t searchLength,
                                const char* fieldText, int32_t fieldLength) {
    TLocaleStringList search;
    SearchWords(*this, fieldName, searchText, searchLength, search);
    if (search.Count() == 0) return 0;
    TLocaleStringList words;
    FieldTextWords(*this, fieldName, fieldText, fieldLength, true, words);
    const TLocaleStringList& stopWords = GetTextIndexStopWords();
    int64_t total = 0;
    for (int i = 0; i < search.Count(); ++i)
        ForMatchingWords(words, stopWords, search[i], [&](int index) { total += words.Objects(index); });
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace varnok4
