// The full-text index of a table: its word parameters, kept in a chain of
// parameter pages of slot 32, and its keys, kept in step with the records.
//
// Parameter pages: the payload is the stop-word count, each stop word (length,
// characters), then the space and the include characters (each: 32, then the 32
// bytes of the set). A length or a value is never split: one that does not fit
// in what is left of a page starts the next page of the chain. A chain longer
// than the parameters need keeps its surplus pages linked and unread.
//
// Keys: one per distinct word of an indexed field that is no stop word (the word
// primitives of data_cursor_text_words.cpp build them). An update leaves the keys
// of the words that stay alone.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/engine/cursor/maintenance/maintenance_support.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/text_index_words.h"
#include "gen4/support/text_index_words.h"

namespace varnok3 {

namespace {

constexpr int32_t CharSetBytes = 32;

// The payload of a parameter-page chain, front to back.
class TParamPageReader {
public:
    TParamPageReader(TDataCursor& cursor, TIndexFile& file, TPage* first)
        : Cursor(cursor), File(file), Page(first), PagesLeft(file.GetPageFileCount()) {
        CheckPage();
    }
    ~TParamPageReader() { File.ReleasePage(Page); }
    TParamPageReader(const TParamPageReader&) = delete;
    TParamPageReader& operator=(const TParamPageReader&) = delete;

    int32_t ReadLength() {
        uint8_t bytes[4];
        Read(bytes, 4);
        const int32_t length = GetInt32(bytes);
        if (length < 0 || length > PageDataSize) Cursor.RaiseError(VARNOK_INDEXCORRUPT);
        return length;
    }
    int32_t ReadCount() {
        uint8_t bytes[4];
        Read(bytes, 4);
        const int32_t count = GetInt32(bytes);
        if (count < 0) Cursor.RaiseError(VARNOK_INDEXCORRUPT);
        return count;
    }
    void Read(uint8_t* destination, int32_t size) {
        Fit(size);
        std::memcpy(destination, Page->GetEntryData() + Offset, size_t(size));
        Offset += size;
    }

private:
    void CheckPage() {
        if (Page->PageType != ptParameter || --PagesLeft < 0) Cursor.RaiseError(VARNOK_INDEXCORRUPT);
    }
    // Moves to the next page when `size` bytes do not fit in this one.
    void Fit(int32_t size) {
        if (Offset + size <= PageDataSize) return;
        const int32_t next = Page->NextPage;
        File.ReleasePage(Page);
        Page = nullptr;
        if (next <= 0 || !File.IsValidPage(next)) Cursor.RaiseError(VARNOK_INDEXCORRUPT);
        while (!File.GetPage(&Cursor, TextIndexSlot, next, Page)) {
        }
        Offset = 0;
        CheckPage();
    }

    TDataCursor& Cursor;
    TIndexFile& File;
    TPage* Page;
    int32_t Offset = 0;
    int32_t PagesLeft;  // a chain never holds more pages than the file: a loop is damage
};

class TParamPageWriter {
public:
    TParamPageWriter(TDataCursor& cursor, TIndexFile& file, TPage* first)
        : Cursor(cursor), File(file), Page(first) {
        Prepare();
    }
    ~TParamPageWriter() { File.ReleasePage(Page); }
    TParamPageWriter(const TParamPageWriter&) = delete;
    TParamPageWriter& operator=(const TParamPageWriter&) = delete;

    void WriteInt(int32_t value) {
        uint8_t bytes[4];
        PutInt32(bytes, value);
        Write(bytes, 4);
    }
    void Write(const uint8_t* source, int32_t size) {
        if (Offset + size > PageDataSize) NextPage();
        std::memcpy(Page->GetEntryData() + Offset, source, size_t(size));
        Offset += size;
        Page->Modified = true;
        Page->Touch();
    }

private:
    void Prepare() {
        Page->ResizeToPageData();
        Page->SetPageType(ptParameter);
        Page->KeyCount = uint16_t(PageDataSize);
        Page->Modified = true;
        Page->Touch();
        Offset = 0;
    }
    void NextPage() {
        const int32_t next = Page->NextPage;
        TPage* following = nullptr;
        if (next > 0 && File.IsValidPage(next)) {
            while (!File.GetPage(&Cursor, TextIndexSlot, next, following)) {
            }
            // A page that is not ours any more is not written over: the chain
            // ends here and goes on with a new page.
            if (following->PageType != ptParameter) {
                File.ReleasePage(following);
                following = nullptr;
            }
        }
        if (following == nullptr) {
            following = File.NewPage(&Cursor, TextIndexSlot);
            following->SetNextPage(0);
            Page->SetNextPage(int32_t(following->PageNumber));
        }
        File.ReleasePage(Page);
        Page = following;
        Prepare();
    }

    TDataCursor& Cursor;
    TIndexFile& File;
    TPage* Page;
    int32_t Offset = 0;
};

// Empties a list and gives it the table's collation: sorted, one item a word.
void ClearWordList(TLanguageStringList& list, uint16_t languageId, uint16_t sortId) {
    list.Clear();
    list.LanguageId = languageId;
    list.SortId = sortId;
    list.Duplicates = TDuplicates::dupIgnore;
    list.SetSorted(true);
}

bool EndsInWildcard(const std::string& word) { return !word.empty() && word.back() == '*'; }

// True when the column word at `index` begins with the prefix (without case).
bool BeginsWith(const TLanguageStringList& words, int index, const std::string& prefix) {
    if (prefix.empty()) return true;
    return CollateCompare(words.LanguageId, words.SortId, words[index].c_str(), prefix.c_str(), prefix.size(),
                          TextCase::Insensitive) == 0;
}

// Calls `visit` with each column word that begins with the prefix and is no
// stop word. Stop words are never in the index, so a prefix never matches them
// here either: a search answers the same through the index and record by record.
template <class IsStop, class Visit>
void ForPrefixed(const TLanguageStringList& words, const std::string& prefix, IsStop isStop, Visit visit) {
    int first = 0;
    if (!prefix.empty()) {
        int index = 0;
        if (!words.FindPrefix(prefix, index, prefix.size())) return;
        // The search lands on one match; the matches form one run around it.
        first = index;
        while (first > 0 && BeginsWith(words, first - 1, prefix)) --first;
    }
    for (int i = first; i < words.Count() && BeginsWith(words, i, prefix); ++i) {
        if (!isStop(words[i])) visit(i);
    }
}

// A string field's value as text; false for NULL.
bool ReadText(const TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* image, std::string& text) {
    text.assign(size_t(field.StoredSize) + 1, '\0');
    bool isNull = true;
    cursor.GetPhysicalField(field.FieldNumber, image, isNull, reinterpret_cast<uint8_t*>(text.data()));
    text.resize(isNull ? 0 : std::strlen(text.c_str()));
    return !isNull;
}

}  // namespace

// ---- Parameters ----------------------------------------------------------------------------------

void TDataCursor::LoadTextIndexParams() {
    if (TextParamsLoaded) return;
    if (IsRemote() && GetServerVersion() >= ServerVersion304) {
        LoadRemoteTextIndexParams();
        TextParamsLoaded = true;
        TextParamsChanged = false;
        return;
    }
    if (Table == nullptr || IsRemote()) {
        ClearWordList(StopWords, LanguageId, SortId);
        if (IsRemote()) {
            // Older servers send no parameters: none are loaded.
            SpaceChars.reset();
            IncludeChars.reset();
        } else {
            GetDefaultTextIndexParams(StopWords, SpaceChars, IncludeChars);
        }
        TextParamsLoaded = true;
        TextParamsChanged = false;
        return;
    }
    ReadTextIndexParams();
    TextParamsLoaded = true;
}

void TDataCursor::ReadTextIndexParams() {
    ClearWordList(StopWords, LanguageId, SortId);
    SpaceChars.reset();
    IncludeChars.reset();
    TIndexFile& file = Table->IndexFile();
    // The pages are read through slot 32's own cache: the current index and its
    // path stay as they are, so a word test in the middle of a walk is safe.
    TPage* first = nullptr;
    for (;;) {
        bool changed = false;
        if (file.GetDataRootPage(this, TextIndexSlot, first, changed)) break;
        if (!changed) {
            GetDefaultTextIndexParams(StopWords, SpaceChars, IncludeChars);
            TextParamsChanged = false;
            return;
        }
    }
    TParamPageReader reader(*this, file, first);
    const int32_t count = reader.ReadCount();
    std::string word;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t length = reader.ReadLength();
        word.assign(size_t(length), '\0');
        reader.Read(reinterpret_cast<uint8_t*>(word.data()), length);
        StopWords.Add(word);
    }
    for (varnok4::TCharSet* set : {&SpaceChars, &IncludeChars}) {
        const int32_t length = reader.ReadLength();
        std::array<uint8_t, CharSetBytes> bytes{};
        std::vector<uint8_t> value(static_cast<size_t>(length));
        reader.Read(value.data(), length);
        std::copy_n(value.begin(), std::min<size_t>(value.size(), bytes.size()), bytes.begin());
        *set = CharSetFromBytes(bytes);
    }
    TextParamsChanged = false;
}

void TDataCursor::SetTextIndexParams(const std::vector<std::string>* stopWords, const varnok4::TCharSet& spaceChars,
                                     const varnok4::TCharSet& includeChars) {
    ClearWordList(StopWords, LanguageId, SortId);
    if (stopWords != nullptr) {
        for (const std::string& word : *stopWords) StopWords.Add(word);
    }
    SpaceChars = spaceChars;
    IncludeChars = includeChars;
    TextParamsLoaded = true;
    TextParamsChanged = true;
}

void TDataCursor::SaveTextIndexParams() {
    if (!TextParamsChanged || Table == nullptr || IsRemote()) return;
    TIndexFile& file = Table->IndexFile();
    TPage* first = nullptr;
    for (;;) {
        bool changed = false;
        if (file.GetDataRootPage(this, TextIndexSlot, first, changed)) break;
        if (!changed) {
            first = file.NewPage(this, TextIndexSlot);
            first->SetNextPage(0);
            file.SetIndexDataRoot(TextIndexSlot, int32_t(first->PageNumber));
            break;
        }
    }
    {
        TParamPageWriter writer(*this, file, first);
        writer.WriteInt(StopWords.Count());
        for (int i = 0; i < StopWords.Count(); ++i) {
            const std::string& word = StopWords[i];
            const int32_t length = int32_t(std::min<size_t>(word.size(), size_t(PageDataSize)));
            writer.WriteInt(length);
            writer.Write(reinterpret_cast<const uint8_t*>(word.data()), length);
        }
        for (const varnok4::TCharSet* set : {&SpaceChars, &IncludeChars}) {
            const std::array<uint8_t, CharSetBytes> bytes = CharSetToBytes(*set);
            writer.WriteInt(CharSetBytes);
            writer.Write(bytes.data(), CharSetBytes);
        }
    }
    file.MarkHeaderModified();
    TextParamsChanged = false;
}

void TDataCursor::WriteNewTableTextIndexParams(const TCreateTableParams& params) {
    const bool given = !params.StopWords.empty() || std::any_of(params.SpaceChars.begin(), params.SpaceChars.end(),
                                                                [](uint8_t b) { return b != 0; }) ||
                       std::any_of(params.IncludeChars.begin(), params.IncludeChars.end(),
                                   [](uint8_t b) { return b != 0; });
    if (!given || IsRemote()) return;
    TSessionPasswordScope password(Directory->Session(), params.Encrypted, params.Password);
    OpenCursor();
    try {
        TLanguageStringList defaults;
        varnok4::TCharSet space;
        varnok4::TCharSet include;
        GetDefaultTextIndexParams(defaults, space, include);
        std::vector<std::string> words;
        if (params.StopWords.empty()) {
            for (int i = 0; i < defaults.Count(); ++i) words.push_back(defaults[i]);
        } else {
            words = params.StopWords;
        }
        const varnok4::TCharSet givenSpace = CharSetFromBytes(params.SpaceChars);
        const varnok4::TCharSet givenInclude = CharSetFromBytes(params.IncludeChars);
        SetTextIndexParams(&words, givenSpace.any() ? givenSpace : space,
                           givenInclude.any() ? givenInclude : include);
    } catch (...) {
        CloseCursor();
        throw;
    }
    CloseCursor();
}

// ---- Index maintenance ---------------------------------------------------------------------------

bool TDataCursor::IsTextIndexField(int32_t fieldNumber) {
    if (Table == nullptr) return false;
    const TIndexDescriptor text = Table->IndexFile().GetIndexDescriptor(TextIndexSlot);
    for (int i = 0; i < text.FieldCount && i < MaxKeyFields; ++i) {
        if (text.FieldNumbers[i] == fieldNumber) return true;
    }
    return false;
}

bool TDataCursor::SelectTextIndex(std::vector<const TFieldDescriptor*>& fields) {
    fields.clear();
    if (Table == nullptr || IsRemote()) return false;
    SetIndexNumber(TextIndexSlot);
    // Its keys are not built from fields: the fields come from its definition.
    const TIndexDescriptor text = Table->IndexFile().GetIndexDescriptor(TextIndexSlot);
    for (int i = 0; i < MaxKeyFields && text.FieldNumbers[i] != 0; ++i)
        fields.push_back(&FieldList.GetPhysicalFieldDescriptor(text.FieldNumbers[i]));
    return !fields.empty();
}

void TDataCursor::AddTextIndexWords(const uint8_t* image) { AddRecordWords(image, false); }

void TDataCursor::AddTextIndexWordsFromRecord(const uint8_t* image) { AddRecordWords(image, true); }

void TDataCursor::AddRecordWords(const uint8_t* image, bool fromRecord) {
    std::vector<const TFieldDescriptor*> fields;
    if (!SelectTextIndex(fields)) return;
    std::string text;
    for (const TFieldDescriptor* indexed : fields) {
        const TFieldDescriptor& field = *indexed;
        if (field.Type == ftString) {
            if (ReadText(*this, field, image, text))
                InsertWordKeys(uint16_t(field.FieldNumber), text.data(), int32_t(text.size()),
                               uint32_t(GetRecordID(image)), GetRecordPosition(image));
        } else {
            // An inserted record's memos are in its changed buffers; a stored
            // record's are read from the BLOB file.
            AddMemoWords(field, image, fromRecord);
        }
    }
}

bool TDataCursor::UpdateTextIndexWords(const uint8_t* newImage, const uint8_t* oldImage) {
    std::vector<const TFieldDescriptor*> fields;
    if (!SelectTextIndex(fields)) return false;
    bool changed = false;
    std::string newText;
    std::string oldText;
    for (const TFieldDescriptor* indexed : fields) {
        const TFieldDescriptor& field = *indexed;
        if (field.Type == ftString) {
            const bool newValue = ReadText(*this, field, newImage, newText);
            const bool oldValue = ReadText(*this, field, oldImage, oldText);
            if (!newValue && !oldValue) continue;
            changed = ReplaceWordKeys(uint16_t(field.FieldNumber), newText.data(), int32_t(newText.size()),
                                      oldText.data(), int32_t(oldText.size()), uint32_t(GetRecordID(newImage)),
                                      uint32_t(GetRecordID(oldImage)), GetRecordPosition(oldImage)) ||
                      changed;
        } else {
            changed = UpdateMemoWords(field, newImage, oldImage) || changed;
        }
    }
    return changed;
}

void TDataCursor::RemoveTextIndexWords(const uint8_t* image) {
    std::vector<const TFieldDescriptor*> fields;
    if (!SelectTextIndex(fields)) return;
    std::string text;
    for (const TFieldDescriptor* indexed : fields) {
        const TFieldDescriptor& field = *indexed;
        if (field.Type == ftString) {
            if (ReadText(*this, field, image, text))
                DeleteWordKeys(uint16_t(field.FieldNumber), text.data(), uint32_t(GetRecordID(image)),
                               int32_t(text.size()));
        } else {
            RemoveMemoWords(field, image);
        }
    }
}

// ---- Word keys -----------------------------------------------------------------------------------

bool TDataCursor::IsStopWord(const std::string& word) {
    LoadTextIndexParams();
    int index = 0;
    return StopWords.Find(word, index);
}

int32_t TDataCursor::ApplyWordKeys(uint16_t fieldNumber, const TLanguageStringList& words, uint32_t recordId,
                                   int32_t recordNumber, bool insert) {
    int32_t applied = 0;
    TKeyBuffer key{};
    TKeyBuffer previous{};
    bool havePrevious = false;
    for (int i = 0; i < words.Count(); ++i) {
        if (IsStopWord(words[i])) continue;
        BuildWordKey(fieldNumber, words[i], recordId, key.data());
        // Two words that differ only beyond the key's word bytes share a key,
        // and sorted words keep them together: the key is kept once.
        if (havePrevious && std::memcmp(key.data(), previous.data(), size_t(WordKeySize)) == 0) continue;
        if (insert) {
            InsertKey(key.data(), recordNumber);
        } else {
            DeleteKey(key.data());
        }
        previous = key;
        havePrevious = true;
        ++applied;
    }
    return applied;
}

void TDataCursor::InsertWordKeys(uint16_t fieldNumber, const char* text, int32_t length, uint32_t recordId,
                                 int32_t recordNumber) {
    TLanguageStringList words;
    SplitWords(text, length, false, words);
    ApplyWordKeys(fieldNumber, words, recordId, recordNumber, true);
}

void TDataCursor::DeleteWordKeys(uint16_t fieldNumber, const char* text, uint32_t recordId, int32_t length) {
    TLanguageStringList words;
    SplitWords(text, length, false, words);
    ApplyWordKeys(fieldNumber, words, recordId, 0, false);
}

bool TDataCursor::ReplaceWordKeys(uint16_t fieldNumber, const char* newText, int32_t newLength, const char* oldText,
                                  int32_t oldLength, uint32_t newRecordId, uint32_t oldRecordId,
                                  int32_t recordNumber) {
    TLanguageStringList newWords;
    TLanguageStringList oldWords;
    SplitWords(newText, newLength, false, newWords);
    SplitWords(oldText, oldLength, false, oldWords);
    if (newRecordId == oldRecordId) {
        // Words in both texts keep their keys.
        for (int i = newWords.Count() - 1; i >= 0; --i) {
            int index = 0;
            if (oldWords.Find(newWords[i], index)) {
                oldWords.Delete(index);
                newWords.Delete(i);
            }
        }
    }
    const int32_t deleted = ApplyWordKeys(fieldNumber, oldWords, oldRecordId, 0, false);
    const int32_t inserted = ApplyWordKeys(fieldNumber, newWords, newRecordId, recordNumber, true);
    return deleted + inserted > 0;
}

// ---- Word tests ----------------------------------------------------------------------------------

bool TDataCursor::TextContainsWords(uint16_t /*fieldNumber*/, const char* words, int32_t wordsLength,
                                    const char* text, int32_t textLength) {
    TLanguageStringList& search = TextSearchScratch;
    SplitWords(words, wordsLength, true, search);
    // Stop words are never searched: a search of them alone asks for nothing,
    // and the column text is not even split.
    std::vector<int32_t>& pending = TextSearchPending;
    pending.clear();
    for (int i = 0; i < search.Count(); ++i) {
        if (EndsInWildcard(search[i]) || !IsStopWord(search[i])) pending.push_back(i);
    }
    if (pending.empty()) return true;
    // One pass over the column's words, each tested against the words still
    // unmet: no sorted list of the column is built.
    varnok4::ForEachTextIndexWord(
        std::string_view(text != nullptr ? text : "", text != nullptr && textLength > 0 ? size_t(textLength) : 0),
        SpaceChars, IncludeChars, false, [&](const std::string& word, size_t) {
            // Stop words are never in the index, so a prefix never meets one
            // here either: the search answers the same both ways.
            int stop = -1;
            const auto isStop = [&] {
                if (stop < 0) stop = IsStopWord(word) ? 1 : 0;
                return stop == 1;
            };
            for (size_t p = 0; p < pending.size();) {
                const std::string& wanted = search[pending[p]];
                const bool prefix = EndsInWildcard(wanted);
                const size_t n = prefix ? wanted.size() - 1 : 0;
                const bool met = prefix ? (n == 0 || CollateCompare(LanguageId, SortId, word.c_str(), wanted.c_str(), n,
                                                                    TextCase::Insensitive) == 0) &&
                                              !isStop()
                                        : CollateCompare(LanguageId, SortId, word.c_str(), wanted.c_str(), 0,
                                                         TextCase::Insensitive) == 0;
                if (met) {
                    pending[p] = pending.back();
                    pending.pop_back();
                } else {
                    ++p;
                }
            }
        });
    return pending.empty();
}

int32_t TDataCursor::CountTextOccurrences(uint16_t /*fieldNumber*/, const char* words, int32_t wordsLength,
                                          const char* text, int32_t textLength) {
    TLanguageStringList search;
    TLanguageStringList column;
    SplitWords(words, wordsLength, true, search);
    SplitWords(text, textLength, false, column);
    int64_t sum = 0;
    for (int i = 0; i < search.Count(); ++i) {
        const std::string& word = search[i];
        if (EndsInWildcard(word)) {
            ForPrefixed(column, word.substr(0, word.size() - 1), [&](const std::string& w) { return IsStopWord(w); },
                        [&](int i) { sum += column.Objects(i); });
            continue;
        }
        if (IsStopWord(word)) continue;
        int index = 0;
        if (column.Find(word, index)) sum += column.Objects(index);
    }
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

}  // namespace varnok3

namespace varnok3 {

// ---- Memo fields ---------------------------------------------------------------------------------
// A memo's words come from the BLOB buffers the record operation changed: its
// new value, and the copy of the value as it was opened for the old words. A
// buffer counts for an image only when the image holds its handle.

namespace {

// The modified buffers of the field that the image holds.
template <class Visit>
void ForModifiedBuffers(const TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* image, Visit visit) {
    const int32_t reference = GetInt32(image + field.RecordOffset + 1);
    for (const std::unique_ptr<TBlobBuffer>& buffer : cursor.GetBlobList()) {
        if (buffer->Modified && buffer->FieldNumber == field.FieldNumber && buffer->GetBlobHandle() == reference)
            visit(*buffer);
    }
}

const char* Chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

}  // namespace

void TDataCursor::AddMemoWords(const TFieldDescriptor& field, const uint8_t* image, bool fromRecord) {
    const auto recordId = uint32_t(GetRecordID(image));
    if (fromRecord) {
        std::vector<uint8_t> value;
        if (ReadBlobValue(field, image, value))
            InsertWordKeys(uint16_t(field.FieldNumber), Chars(value.data()), int32_t(value.size()), recordId,
                           GetRecordPosition(image));
        return;
    }
    ForModifiedBuffers(*this, field, image, [&](const TBlobBuffer& buffer) {
        InsertWordKeys(uint16_t(field.FieldNumber), Chars(buffer.GetData()), buffer.GetSize(), recordId,
                       GetRecordPosition(image));
    });
}

bool TDataCursor::UpdateMemoWords(const TFieldDescriptor& field, const uint8_t* newImage, const uint8_t* oldImage) {
    bool changed = false;
    bool found = false;
    ForModifiedBuffers(*this, field, newImage, [&](const TBlobBuffer& buffer) {
        found = true;
        changed = ReplaceWordKeys(uint16_t(field.FieldNumber), Chars(buffer.GetData()), buffer.GetSize(),
                                  Chars(buffer.GetSavedCopy()), buffer.GetSavedCopySize(),
                                  uint32_t(GetRecordID(newImage)), uint32_t(GetRecordID(oldImage)),
                                  GetRecordPosition(oldImage)) ||
                  changed;
    });
    if (found) return changed;
    // A stored value set to NULL without being opened: its words go with it.
    const int32_t oldReference = GetInt32(oldImage + field.RecordOffset + 1);
    if (oldReference <= 0 || GetInt32(newImage + field.RecordOffset + 1) != 0) return false;
    std::vector<uint8_t> value;
    if (!ReadBlobValue(field, oldImage, value)) return false;
    return ReplaceWordKeys(uint16_t(field.FieldNumber), "", 0, Chars(value.data()), int32_t(value.size()),
                           uint32_t(GetRecordID(newImage)), uint32_t(GetRecordID(oldImage)),
                           GetRecordPosition(oldImage));
}

void TDataCursor::RemoveMemoWords(const TFieldDescriptor& field, const uint8_t* image) {
    ForModifiedBuffers(*this, field, image, [&](const TBlobBuffer& buffer) {
        DeleteWordKeys(uint16_t(field.FieldNumber), Chars(buffer.GetSavedCopy()), uint32_t(GetRecordID(image)),
                       buffer.GetSavedCopySize());
    });
}

}  // namespace varnok3
