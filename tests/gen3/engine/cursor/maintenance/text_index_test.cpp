// The full-text index: its keys kept in step with the records, its parameter
// pages, and the word tests of TEXTSEARCH and TEXTOCCURS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_errors.h"
#include "tests/gen3/engine/cursor/cursor_fixture.h"

namespace varnok3::testing {
namespace {

// Builds a small table T with one text-indexed title and body, opens it exclusively and drives a
// cursor over it. The key tests change records, then read the whole text index as a set and
// compare it with a set made from the words expected. The parameter tests write stop words and
// character sets, then load them through a newly opened table, and two of them look at or damage
// the stored pages directly. A table must be created before it is opened, and the cursor must be
// gone before the table is created again.
constexpr int32_t TitleField = 2;
constexpr int32_t BodyField = 3;

using TWordKey = std::tuple<int32_t, std::string, int32_t>;  // field, word, RecordID

// Holds no state of its own: the tests share only table T in the fixture's directory. The helpers
// use ASSERT inside static void functions, so a failed one leaves the helper, but the calling test
// runs on.
class TTextIndexTest : public TCursorTest {
public:
    // ID (autoinc, primary), TITLE string[60], BODY string[120]; the full-text
    // index over TITLE and BODY unless `indexed` is false.
    void Create(bool indexed = true, std::vector<std::string> stopWords = {}) {
        TCreateTableParams params;
        params.FieldDefs = {Def(1, "ID", ftInteger, 0, fstAutoInc), Def(2, "TITLE", ftString, 60),
                            Def(3, "BODY", ftString, 120)};
        params.IndexDefs[0] = IndexDef("", {1}, true);
        if (indexed) params.IndexDefs[TextIndexSlot] = IndexDef("", {2, 3});
        params.StopWords = std::move(stopWords);
        // Several tests create T more than once, so an existing table has to be replaced.
        params.Overwrite = true;
        // The creating cursor is local and exclusive; it ends with this method, before Open asks
        // for the table exclusively again.
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        creator.CreateTable(params);
    }
    std::unique_ptr<TDataCursor> Open() {
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("T");
        cursor->SetExclusive(true);
        cursor->OpenCursor();
        return cursor;
    }
    static void Put(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field, const char* text) {
        // A null text is passed on as a null value pointer, which stores NULL and not an empty
        // string.
        cursor.PutField(field, record.data(), false, false,
                        text ? reinterpret_cast<const uint8_t*>(text) : nullptr);
    }
    static void Append(TDataCursor& cursor, const char* title, const char* body) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        Put(cursor, record, TitleField, title);
        Put(cursor, record, BodyField, body);
        cursor.AppendRecord(record.data(), true);
    }
    // Stands on the n-th record of the current order.
    static void GoTo(TDataCursor& cursor, int n) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        // SetToBegin stands before the first record for GetNextRecord, so n = 1 ends on the first
        // record and n = 2 on the second. The count is a place in the active order, not an ID.
        for (int i = 0; i < n; ++i) ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
    }
    // Changes the current record's title.
    static void SetTitle(TDataCursor& cursor, const char* title) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        // The whole record is read first, so ID and BODY go back unchanged and only the title
        // differs.
        ASSERT_EQ(cursor.GetCurRecord(record.data(), false), 0);
        Put(cursor, record, TitleField, title);
        cursor.ModifyRecord(record.data(), true, true);
    }
    // Every key of slot 32; `Expected` makes the keys of (field, word, RecordID).
    static std::set<std::vector<uint8_t>> Keys(TDataCursor& cursor) {
        // The active index is put back at the end, but the position in it is not kept. Callers use
        // GoTo again before they touch a record.
        const uint8_t saved = cursor.GetActiveIndex();
        cursor.SwitchToIndex(TextIndexSlot);
        std::set<std::vector<uint8_t>> keys;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) {
            const uint8_t* key = cursor.GetCurrentKey();
            // The key bytes are copied because the cursor moves on. A set ignores order, and it
            // would also hide a key stored twice.
            keys.emplace(key, key + TDataCursor::WordKeySize);
        }
        cursor.SwitchToIndex(saved);
        return keys;
    }
    static std::set<std::vector<uint8_t>> Expected(TDataCursor& cursor, const std::vector<TWordKey>& words) {
        std::set<std::vector<uint8_t>> keys;
        for (const auto& [field, word, id] : words) {
            std::vector<uint8_t> key(TDataCursor::WordKeySize);
            // The expected keys come from the cursor's own key builder, so a comparison checks
            // which words are indexed, not the byte layout of a key.
            cursor.BuildWordKey(uint16_t(field), word, uint32_t(id), key.data());
            keys.insert(key);
        }
        return keys;
    }
    std::string IndexFileName() { return Folder.Os("T.IDX"); }
};

TEST_F(TTextIndexTest, KeysFollowInsertUpdateAndDelete) {
    Create();
    auto cursor = Open();
    const TIndexDescriptor text = cursor->GetTable()->IndexFile().GetIndexDescriptor(TextIndexSlot);
    EXPECT_EQ(text.Name, "Sys Text");
    EXPECT_EQ(text.FieldCount, 2);
    // Stop words and repeated words: CAT and DOG once each.
    Append(*cursor, "the cat and THE dog", "cat");
    Append(*cursor, "red fox", nullptr);
    Append(*cursor, "the and a", nullptr);  // stop words only: no key
    EXPECT_EQ(Keys(*cursor), Expected(*cursor, {{2, "cat", 1}, {2, "dog", 1}, {3, "cat", 1}, {2, "red", 2},
                                                {2, "fox", 2}}));

    GoTo(*cursor, 2);
    // The title goes from "red fox" to "red dog": the key of fox must go, dog must come and red
    // must stay.
    SetTitle(*cursor, "red dog");
    EXPECT_EQ(Keys(*cursor), Expected(*cursor, {{2, "cat", 1}, {2, "dog", 1}, {3, "cat", 1}, {2, "red", 2},
                                                {2, "dog", 2}}));
    // Unchanged words keep their keys: nothing to delete or insert.
    cursor->SetIndexNumber(TextIndexSlot);
    // The texts differ only in case and in a stop word, so both reduce to red and dog and the call
    // reports no change. 7 and 11 are the lengths of the two texts.
    EXPECT_FALSE(cursor->ReplaceWordKeys(2, "Red dog", 7, "red DOG the", 11, 2, 2, 2));
    EXPECT_TRUE(cursor->ReplaceWordKeys(2, "red", 3, "red", 3, 9, 2, 2));  // another RecordID: new keys
    // The RecordIDs of the call before, swapped. The check after the delete expects red under
    // RecordID 2 and nothing under 9.
    EXPECT_TRUE(cursor->ReplaceWordKeys(2, "red", 3, "red", 3, 2, 9, 2));
    // GoTo counts in the active order, so the primary index has to be back before a record is
    // picked by its place.
    cursor->SwitchToIndex(PrimaryIndexSlot);

    GoTo(*cursor, 1);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    cursor->DeleteRecord(record.data(), true);
    EXPECT_EQ(Keys(*cursor), Expected(*cursor, {{2, "red", 2}, {2, "dog", 2}}));
    // A title set to NULL takes its words away.
    GoTo(*cursor, 1);
    SetTitle(*cursor, nullptr);
    EXPECT_TRUE(Keys(*cursor).empty());
    EXPECT_TRUE(cursor->IsTextIndexField(TitleField));
    EXPECT_FALSE(cursor->IsTextIndexField(1));
}

TEST_F(TTextIndexTest, ATableWithoutIndexedFieldsKeepsNoWords) {
    Create(false);
    auto cursor = Open();
    Append(*cursor, "cat dog", "bird");
    GoTo(*cursor, 1);
    SetTitle(*cursor, "fox");
    // Keys still switches to slot 32, so that slot must be selectable even when no text index was
    // asked for.
    EXPECT_TRUE(Keys(*cursor).empty());
    EXPECT_FALSE(cursor->IsTextIndexField(TitleField));
}

TEST_F(TTextIndexTest, GivenStopWordsAreStoredAndNeverIndexed) {
    Create(true, {"cat", "Dog", "cat"});
    {
        // The inner block ends this exclusive cursor before the table is created again below.
        auto cursor = Open();
        cursor->LoadTextIndexParams();
        ASSERT_EQ(cursor->GetStopWords().Count(), 2);  // duplicates ignored
        // The default sets where none were given.
        EXPECT_TRUE(cursor->GetSpaceChars()[' ']);
        EXPECT_TRUE(cursor->GetIncludeChars()['a']);
        Append(*cursor, "the cat dog bird", nullptr);
        // Given stop words replace the default ones: "the" is indexed here. "Dog" in the list
        // keeps out "dog", so case does not matter.
        EXPECT_EQ(Keys(*cursor), Expected(*cursor, {{2, "the", 1}, {2, "bird", 1}}));
    }
    // A table created without parameters has no parameter page: the defaults.
    Create();
    auto cursor = Open();
    cursor->LoadTextIndexParams();
    EXPECT_EQ(cursor->GetStopWords().Count(), 22);
    // A root of 0 means that no parameter page exists.
    EXPECT_EQ(cursor->GetTable()->IndexFile().GetIndexDataRoot(TextIndexSlot), 0);
}

TEST_F(TTextIndexTest, ParameterPagesChainAndNeverSplitAValue) {
    Create();
    // Values of 4 + 96 bytes: after the count and 40 words a page holds 4004
    // bytes; the next length fits (4008), its word does not and starts page 2.
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        std::string word = "w" + std::to_string(1000 + i);
        // The number keeps the words distinct, and the padding brings them all to 96 bytes.
        word.resize(96, 'x');
        words.push_back(word);
    }
    varnok4::TCharSet space;
    varnok4::TCharSet include;
    space[' '] = space[','] = true;
    // Digits are left out although the stop words contain them; the list must still come back word
    // for word and in order.
    for (int c = 'a'; c <= 'z'; ++c) include[size_t(c)] = true;
    {
        auto cursor = Open();
        cursor->SetTextIndexParams(&words, space, include);
    }
    auto cursor = Open();
    cursor->LoadTextIndexParams();
    ASSERT_EQ(cursor->GetStopWords().Count(), 300);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(cursor->GetStopWords()[i], words[size_t(i)]);
    EXPECT_EQ(cursor->GetSpaceChars(), space);
    EXPECT_EQ(cursor->GetIncludeChars(), include);

    TIndexFile& file = cursor->GetTable()->IndexFile();
    TPage* first = nullptr;
    ASSERT_TRUE(file.GetPage(cursor.get(), TextIndexSlot, file.GetIndexDataRoot(TextIndexSlot), first));
    EXPECT_EQ(first->PageType, ptParameter);
    EXPECT_EQ(GetInt32(first->GetEntryData()), 300);
    EXPECT_EQ(GetInt32(first->GetEntryData() + 4004), 96);  // the 41st length, on page 1
    // The link is read before the release, while the page is still held.
    const int32_t next = first->NextPage;
    file.ReleasePage(first);
    TPage* second = nullptr;
    ASSERT_TRUE(file.GetPage(cursor.get(), TextIndexSlot, next, second));
    // The second page starts with the word itself; its length stayed behind on page 1.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->GetEntryData()), 96), words[40]);
    file.ReleasePage(second);

    // A shorter set later reuses the chain's first page.
    std::vector<std::string> few{"alpha"};
    cursor->SetTextIndexParams(&few, space, include);
    // After the reopening the load must find the new list, with a count of 1 and not 300.
    cursor->CloseCursor();
    cursor->OpenCursor();
    cursor->LoadTextIndexParams();
    ASSERT_EQ(cursor->GetStopWords().Count(), 1);
    EXPECT_EQ(cursor->GetStopWords()[0], "alpha");
}

TEST_F(TTextIndexTest, DamagedParameterPagesAre8965) {
    Create(true, {"cat"});
    int32_t page = 0;
    {
        auto cursor = Open();
        // The page number is taken once and used for all damages, which relies on the same Create
        // call placing the page alike each time.
        page = cursor->GetTable()->IndexFile().GetIndexDataRoot(TextIndexSlot);
    }
    ASSERT_GT(page, 0);
    const struct {
        int32_t Offset;  // in the page image
        int32_t Value;
    } damages[] = {{PageTypeOffset, ptLeaf},  // wrong page type
                   {PageHeaderSize, -1},      // negative count
                   {PageHeaderSize + 4, 5000}};  // a length beyond a page
    for (const auto& damage : damages) {
        // A new table for each damage, so that one damage cannot cause the error expected of the
        // next.
        Create(true, {"cat"});
        {
            // Opening for both reading and writing keeps the file's content; output alone would
            // truncate it. The block closes the file before the cursor opens it.
            std::fstream file(IndexFileName(), std::ios::in | std::ios::out | std::ios::binary);
            uint8_t bytes[4];
            PutInt32(bytes, damage.Value);
            file.seekp(int64_t(page) * IndexPageSize + damage.Offset);
            // At offset 0 only one byte is written, which leaves the header bytes after it alone.
            // The count and the length take all four.
            file.write(reinterpret_cast<const char*>(bytes), damage.Offset == 0 ? 1 : 4);
            ASSERT_TRUE(file.good()) << IndexFileName();
        }
        auto cursor = Open();
        try {
            cursor->LoadTextIndexParams();
            // A failure without a return, so the remaining damages are still tried.
            ADD_FAILURE() << "no error for damage at " << damage.Offset;
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_INDEXCORRUPT);
        }
    }
}

TEST_F(TTextIndexTest, WordTests) {
    Create();
    auto cursor = Open();
    const struct {
        const char* Search;
        const char* Text;
        // True only when each search word that is not a stop word is found: "cat dog" in "cat"
        // gives false.
        bool Contains;
        // The sum of the hits of the single search words, even when Contains is false. A text word
        // counts again for another search word: "cat ca*" in "cat cap dog" gives 1 for cat and 2
        // for ca*, so 3.
        int32_t Occurs;
    } cases[] = {
        {"CA*", "the Catalog", true, 1},
        {"the", "anything at all", true, 0},  // stop words alone ask for nothing
        {"the", "", true, 0},
        {"", "cat", true, 0},
        {"cat dog", "cat", false, 1},
        {"cat dog", "dog and cat", true, 2},
        {"cat", "cat cat dog", true, 2},
        {"ca*", "cat cap dog", true, 2},
        {"cat ca*", "cat cap dog", true, 3},
        {"zz*", "cat", false, 0},
        {"*", "cat cap", true, 2},
        // A prefix never matches a stop word: the index holds none.
        {"th*", "the cat", false, 0},
        {"*", "the", false, 0},
        {"*", "", false, 0},
        {"DOG ca* the", "the cap, a Dog", true, 2},
    };
    for (const auto& c : cases) {
        const int32_t searchLength = int32_t(std::strlen(c.Search));
        const int32_t textLength = int32_t(std::strlen(c.Text));
        EXPECT_EQ(cursor->TextContainsWords(2, c.Search, searchLength, c.Text, textLength), c.Contains)
            << c.Search << " in " << c.Text;
        EXPECT_EQ(cursor->CountTextOccurrences(2, c.Search, searchLength, c.Text, textLength), c.Occurs)
            << c.Search << " in " << c.Text;
    }
}

}  // namespace
}  // namespace varnok3::testing
