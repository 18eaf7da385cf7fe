// The full-text index: its parameters and their page chain, the word keys,
// their upkeep as records change, and TEXTSEARCH and TEXTOCCURS tested on
// field values.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/text_index_test_support.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Copies the words in the list's own order, so comparing two results checks the order as well as
// the words.
std::vector<std::string> ListWords(const TLocaleStringList& list) {
    std::vector<std::string> words;
    for (int i = 0; i < list.Count(); ++i) words.push_back(list[i]);
    return words;
}

class TextIndexTest : public ::testing::Test {
protected:
    // Each test starts with its own table "Docs" and an open cursor on it. StoreParams gives that
    // cursor up.
    void SetUp() override {
        MakeTextTable(Program, "Docs");
        Cursor = Program.Open("Docs");
    }

    // Stores parameters through an exclusive cursor's close.
    void StoreParams(const std::vector<std::string>& words, const TCharSet& space, const TCharSet& include) {
        // The fixture's cursor must let go of the table before it can be opened exclusively.
        // Cursor stays null from here on, so a test that stores parameters opens its own reader
        // afterwards.
        Cursor.reset();
        auto writer = Program.Open("Docs", true);
        writer->SetTextIndexParams(words, space, include);
        writer->CloseCursor();
    }

    // The parameter pages in chain order.
    std::vector<int32_t> ParamPages(TDataCursor& cursor) {
        // Page number 0 ends the chain, so a table whose root is 0 gives an empty list. The walk
        // has no other end and is meant for intact chains.
        std::vector<int32_t> pages;
        for (int32_t number = cursor.GetTextIndexDataRoot(); number != 0;) {
            pages.push_back(number);
            TPage* page = nullptr;
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
            // has a result.
            EXPECT_TRUE(cursor.ReadTextIndexPage(number, page));
            // The link is read while the page is still held; after ReleasePage the pointer must
            // not be used.
            number = page->GetNextPage();
            cursor.ReleasePage(page);
        }
        return pages;
    }

    TDataEngine& Engine() { return Program.Program.Engine; }

    CursorProgram Program;
    // Declared after Program so that it is destroyed first: the cursor must go before the program
    // it was opened from.
    std::unique_ptr<TDataCursor> Cursor;
};

// ---- Parameters -------------------------------------------------------------------------

TEST_F(TextIndexTest, ATableWithoutParameterPagesReadsTheDefaults) {
    TLocaleStringList defaults;
    TCharSet space, include;
    TDataEngine::GetDefaultTextIndexParams(defaults, space, include);
    // Root 0 means that no parameter page was ever written, so the three getters below have to
    // answer with the engine's defaults.
    EXPECT_EQ(Cursor->GetTextIndexDataRoot(), 0);
    EXPECT_EQ(ListWords(Cursor->GetTextIndexStopWords()), ListWords(defaults));
    EXPECT_EQ(Cursor->GetTextIndexSpaceChars(), space);
    EXPECT_EQ(Cursor->GetTextIndexIncludeChars(), include);
}

TEST_F(TextIndexTest, ManyStopWordsSpanPagesAndSurviveAReopen) {
    std::vector<std::string> words;
    // The run of 0 to 36 letters varies the word lengths, so that page ends fall at different
    // places within words and lengths. With a 4-byte length before each word, the 2000 words take
    // about 59,000 bytes, enough for the more than five pages expected below.
    for (int i = 0; i < 2000; ++i) words.push_back("stop" + std::to_string(i) + std::string(size_t(i % 37), 'q'));
    TCharSet space, include;
    for (char c : std::string(" ,;")) space.set(uint8_t(c));
    for (char c = 'a'; c <= 'z'; ++c) include.set(uint8_t(c));
    // The highest character a byte can hold, so the far end of the stored set is checked too.
    include.set(255);
    StoreParams(words, space, include);

    auto reader = Program.Open("Docs");
    EXPECT_GT(ParamPages(*reader).size(), 5u);
    // The words were stored in number order but come back in the list's order. Passing them
    // through the same list type gives the expected order without spelling out the collation here.
    TLocaleStringList expected;
    for (const std::string& word : words) expected.Add(word);
    EXPECT_EQ(ListWords(reader->GetTextIndexStopWords()), ListWords(expected)) << "in collation order";
    EXPECT_EQ(reader->GetTextIndexSpaceChars(), space);
    EXPECT_EQ(reader->GetTextIndexIncludeChars(), include);
    // StoreParams releases only the fixture's cursor, so this reader has to be closed before the
    // exclusive open.
    reader.reset();

    // A given empty list is no stop words; the chain's first page is reused.
    const int32_t root = Program.Open("Docs")->GetTextIndexDataRoot();
    StoreParams({}, space, include);
    reader = Program.Open("Docs");
    EXPECT_EQ(reader->GetTextIndexDataRoot(), root);
    EXPECT_EQ(reader->GetTextIndexStopWords().Count(), 0);
    EXPECT_EQ(reader->GetTextIndexIncludeChars(), include);
}

// Loaded parameters belong to the table as it was: a cursor closed and
// opened again reads them anew.
TEST_F(TextIndexTest, AReopenedCursorReadsTheParametersTheTableHasNow) {
    auto cursor = Program.Open("Docs");
    // This read makes the cursor load the default words. Without it the test would pass even if a
    // reopened cursor kept its old parameters.
    ASSERT_GT(cursor->GetTextIndexStopWords().Count(), 0);
    // The cursor is closed but the object is kept, since the test is about what the same object
    // remembers. Closing also frees the table for the exclusive writer.
    cursor->CloseCursor();
    StoreParams({"only"}, {}, {});
    cursor->OpenCursor();
    EXPECT_EQ(ListWords(cursor->GetTextIndexStopWords()), std::vector<std::string>{"only"});
}

TEST_F(TextIndexTest, LengthsAndWordsStayWholeOnOnePage) {
    const int32_t area = Cursor->GetIndexPageDataSize();
    struct Case {
        const char* Title;
        int32_t FirstLength;      // of the first stop word, after the 4-byte count
        int32_t SecondPageStart;  // where "xyz" starts on the second page
    };
    // The words start after the 4-byte count, and each has a 4-byte length before it. A first word
    // of area - 12 bytes ends at 4 + 4 + area - 12 = area - 4, so the second length fills the last
    // four bytes and "xyz" opens the next page. With area - 10 only two bytes remain; a length is
    // never split, so it moves to the next page and "xyz" follows at 4.
    const Case cases[] = {
        // The second length ends exactly at the end of the area; its bytes move on.
        {"length fits exactly", area - 12, 0},
        // The second length would cross the end: it moves on itself.
        {"length crosses", area - 10, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        // The words are already in collation order, so the list read back can be compared with
        // them directly.
        const std::vector<std::string> words = {std::string(size_t(c.FirstLength), 'a'), "xyz"};
        StoreParams(words, TDataEngine::GetDefaultSpaceChars(), TDataEngine::GetDefaultIncludeChars());
        auto reader = Program.Open("Docs");
        const std::vector<int32_t> pages = ParamPages(*reader);
        ASSERT_GE(pages.size(), 2u);
        TPage* page = nullptr;
        ASSERT_TRUE(reader->ReadTextIndexPage(pages[1], page));
        // Only in the crossing case does the second page begin with a length, that of "xyz".
        if (c.SecondPageStart == 4) {
            EXPECT_EQ(GetInt32LE(page->Bytes()), 3);
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(page->Bytes()) + c.SecondPageStart, 3), "xyz");
        reader->ReleasePage(page);
        EXPECT_EQ(ListWords(reader->GetTextIndexStopWords()), words);
    }
}

TEST_F(TextIndexTest, DamagedParameterPagesAreCorrupt) {
    StoreParams({"alpha", "beta"}, TDataEngine::GetDefaultSpaceChars(), TDataEngine::GetDefaultIncludeChars());
    // "alpha" takes 4 + 5 bytes and "beta" 4 + 4, so the words end at 21, where the length of the
    // first character set stands.
    const int32_t wordsEnd = 4 + 9 + 8;  // count, then each word's length and bytes
    struct Case {
        const char* Title;
        std::function<void(TPage&)> Damage;
    };
    // The two word lengths differ by one on purpose. A length of data size + 1 is refused as such,
    // while one of exactly the data size is allowed. Its bytes start at offset 8, though, so the
    // last eight must come from a next page, and this short chain has none.
    const Case cases[] = {
        {"another page type", [](TPage& p) { p.SetPageType(ptLeaf); }},
        {"negative count", [](TPage& p) { PutInt32LE(p.Bytes(), -1); }},
        {"word length beyond the area", [](TPage& p) { PutInt32LE(p.Bytes() + 4, p.GetDataSize() + 1); }},
        {"missing next page", [](TPage& p) { PutInt32LE(p.Bytes() + 4, p.GetDataSize()); }},
        {"character set of 31 bytes", [&](TPage& p) { PutInt32LE(p.Bytes() + wordsEnd, 31); }},
        {"a chain that returns to itself",
         [](TPage& p) {
             // The same length that needs a second page, but now the link leads back to this page.
             // The reader has to notice the repeat instead of taking the page for its own
             // successor.
             PutInt32LE(p.Bytes() + 4, p.GetDataSize());
             p.SetNextPage(p.Number);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        // This cursor stays open through the whole case, because it also repairs the page after
        // the reader has failed on it.
        auto damaging = Program.Open("Docs");
        TPage* page = nullptr;
        ASSERT_TRUE(damaging->ReadTextIndexPage(damaging->GetTextIndexDataRoot(), page));
        // The bytes and the link are saved before the damage. The page type needs no copy, as a
        // parameter page always has ptTextParams.
        std::vector<uint8_t> before(page->Bytes(), page->Bytes() + page->GetDataSize());
        const int32_t next = page->GetNextPage();
        c.Damage(*page);
        page->MarkModified();
        damaging->ReleasePage(page);

        // A new cursor for each case, since a cursor that has loaded its parameters keeps them
        // until it is closed. Opening succeeds even on a damaged page; the error comes from the
        // first getter that needs the parameters.
        auto reader = Program.Open("Docs");
        const EVARNOKEngineError error =
            ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { reader->GetTextIndexStopWords(); });
        EXPECT_NE(error.Message.find("Index page buffers corrupt in the table 'Docs'"), std::string::npos);

        // Type, link and bytes are all put back, so each case damages an intact page and its error
        // has one cause.
        ASSERT_TRUE(damaging->ReadTextIndexPage(damaging->GetTextIndexDataRoot(), page));
        page->SetPageType(ptTextParams);
        page->SetNextPage(next);
        std::memcpy(page->Bytes(), before.data(), before.size());
        page->MarkModified();
        damaging->ReleasePage(page);
    }
}

// ---- Keys ---------------------------------------------------------------------------------

TEST_F(TextIndexTest, KeysHoldTheFieldTheUpperCasedWordAndTheRecordId) {
    // Longer than the 60 characters a key keeps of a word, so the expected key holds 60 of the 70
    // letters.
    const std::string longWord(70, 'w');
    // "alpha" occurs twice in different case yet gives one key, and the stop words "the" and "and"
    // give none. The byte EA is a lower-case letter outside ASCII and must become CA, which shows
    // that upper-casing follows the locale.
    const int32_t first = AppendTextRow(*Cursor, {"Alpha beta, alpha: the " + longWord, "Gamma and b\xEAta", "note"});
    const int32_t second = AppendTextRow(*Cursor, {std::nullopt, std::nullopt, "alpha"});
    const int32_t third = AppendTextRow(*Cursor, {"beta", std::nullopt, std::nullopt});
    const std::vector<WordKey> keys = WordKeys(*Cursor);
    // In index order: by field, then word, then RecordID, which is why the two BETA keys stand
    // together as 1 and 3. The last member is the physical record number.
    const std::vector<WordKey> expected = {
        {TextTitleField, "ALPHA", 1, first},   {TextTitleField, "BETA", 1, first},
        {TextTitleField, "BETA", 3, third},    {TextTitleField, std::string(60, 'W'), 1, first},
        {TextBodyField, "B\xCATA", 1, first},     {TextBodyField, "GAMMA", 1, first},
    };
    EXPECT_EQ(keys, expected) << "stop words, NULL and unindexed fields give no keys";
    EXPECT_TRUE(WordsOf(keys, TextTitleField, second).empty());

    // The bytes of one key.
    TKeyBuffer key{};
    Cursor->BuildTextIndexKey(TextTitleField, "beta", 1, key.data());
    // The word was passed in lower case; the key holds it upper-cased and closed by a zero byte.
    const uint8_t head[] = {1, 0, 2, 'B', 'E', 'T', 'A', 0};
    EXPECT_EQ(std::memcmp(key.data(), head, sizeof head), 0);
    // RecordID 1 is stored high byte first with its sign bit flipped, 00000001 becoming 80000001.
    // Comparing the bytes then gives the same order as comparing the signed numbers.
    const uint8_t id[] = {0x80, 0, 0, 1};
    EXPECT_EQ(std::memcmp(key.data() + TextKeyRecordIdOffset, id, 4), 0);
    EXPECT_TRUE(Cursor->IsTextIndexField(TextBodyField));
    EXPECT_FALSE(Cursor->IsTextIndexField(TextNoteField));
}

// ---- Upkeep -------------------------------------------------------------------------------

TEST_F(TextIndexTest, ModifyReplacesOnlyTheWordsThatChanged) {
    const int32_t n = AppendTextRow(*Cursor, {"alpha beta", "one two", "note"});
    std::vector<uint8_t> record = EditPhysical(*Cursor, n);
    // The old image is needed because UpdateRecordWords compares it with the new one to find the
    // words to remove and to add.
    const std::vector<uint8_t> before = record;
    // A changed unindexed field and an unopened memo touch no key.
    PutText(*Cursor, record, TextNoteField, std::string("other"));
    EXPECT_FALSE(Cursor->UpdateRecordWords(before.data(), record.data(), n));
    PutText(*Cursor, record, TextTitleField, std::string("beta gamma"));
    Cursor->ModifyRecord(record.data());
    std::vector<WordKey> keys = WordKeys(*Cursor);
    EXPECT_EQ(WordsOf(keys, TextTitleField, n), (std::vector<std::string>{"BETA", "GAMMA"}));
    EXPECT_EQ(WordsOf(keys, TextBodyField, n), (std::vector<std::string>{"ONE", "TWO"}));

    // A memo kept open across two posts: each post replaces what the last one indexed.
    record = EditPhysical(*Cursor, n);
    WriteMemo(*Cursor, record, "two three");
    Cursor->ModifyRecord(record.data());
    // Fetched without a buffer, so that record, with the memo still open in it, goes on into the
    // second post.
    ASSERT_EQ(Cursor->GetCurRecord(nullptr, true), FetchOk);
    WriteMemo(*Cursor, record, "four");
    Cursor->ModifyRecord(record.data());
    // Freed twice, once for each WriteMemo above.
    Cursor->FreeBlob(TextBodyField, record.data(), false);
    Cursor->FreeBlob(TextBodyField, record.data(), false);
    keys = WordKeys(*Cursor);
    // The memo went from "one two" to "two three" to "four". A word left over here would mean that
    // a post compared with the wrong earlier text.
    EXPECT_EQ(WordsOf(keys, TextBodyField, n), (std::vector<std::string>{"FOUR"}));
    EXPECT_EQ(WordsOf(keys, TextTitleField, n), (std::vector<std::string>{"BETA", "GAMMA"}));
}

TEST_F(TextIndexTest, DeleteRemovesTheRecordsWordsAndOnlyKeysThatAreThere) {
    const int32_t kept = AppendTextRow(*Cursor, {"alpha", "memo words", std::nullopt});
    const int32_t gone = AppendTextRow(*Cursor, {"alpha beta", "memo text", std::nullopt});
    std::vector<uint8_t> record = EditPhysical(*Cursor, gone);
    Cursor->DeleteRecord(record.data());
    const std::vector<WordKey> keys = WordKeys(*Cursor);
    // ALPHA, MEMO and WORDS of the kept record. It shares ALPHA and MEMO with the deleted one, so
    // the delete has to match the record as well as the word.
    EXPECT_EQ(keys.size(), 3u);
    for (const WordKey& key : keys) EXPECT_EQ(key.Record, kept);
    // Deleting the words again finds none and changes nothing.
    Cursor->DeleteRecordWords(record.data(), gone);
    EXPECT_EQ(WordKeys(*Cursor), keys);
}

TEST_F(TextIndexTest, IndexAndCheckReadMemosFromTheFile) {
    const int32_t n = AppendTextRow(*Cursor, {"alpha", "memo words here", std::nullopt});
    std::vector<uint8_t> image = EditPhysical(*Cursor, n);
    EXPECT_TRUE(Cursor->CheckRecordWords(image.data(), n));
    EXPECT_FALSE(Cursor->CheckRecordWords(image.data(), n + 1)) << "the keys name another record";
    // The same words for another record: the memo's come from the file.
    const int32_t other = AppendTextRow(*Cursor, {std::nullopt, std::nullopt, std::nullopt});
    // The RecordID is part of the key, so a new one keeps these keys apart from those of the first
    // record.
    TDataCursor::SetRecordID(image.data(), 99);
    EXPECT_FALSE(Cursor->CheckRecordWords(image.data(), other));
    Cursor->IndexRecordWords(image.data(), other);
    const std::vector<WordKey> keys = WordKeys(*Cursor);
    EXPECT_EQ(WordsOf(keys, TextBodyField, other), (std::vector<std::string>{"HERE", "MEMO", "WORDS"}));
    EXPECT_EQ(WordsOf(keys, TextTitleField, other), (std::vector<std::string>{"ALPHA"}));
    EXPECT_TRUE(Cursor->CheckRecordWords(image.data(), other));
}

TEST_F(TextIndexTest, UndoingAnAppendTakesBackTheNewMemosWords) {
    // This row supplies a record number and no keys, so every key counted below comes from the
    // buffer.
    const int32_t n = AppendTextRow(*Cursor, {std::nullopt, std::nullopt, std::nullopt});
    std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
    Cursor->InitRecordBuffer(record.data());
    TDataCursor::SetRecordID(record.data(), 7);
    WriteMemo(*Cursor, record, "fresh words");
    // Called directly, without posting a record: the buffer with its open memo is the only place
    // the words exist, and the undo must find them there.
    Cursor->InsertRecordWords(record.data(), n);
    EXPECT_EQ(WordKeys(*Cursor).size(), 2u);
    Cursor->UndoInsertRecordWords(record.data(), n);
    EXPECT_TRUE(WordKeys(*Cursor).empty());
    Cursor->FreeBlob(TextBodyField, record.data(), false);
}

// The program's hooks: the text filter replaces "colour" by "color"; the
// token filter drops "skip"; either raises when asked.
struct Hooks {
    // The engine holds a pointer to this object, so a test can switch the hooks to raising without
    // registering them again.
    bool Raise = false;
    static bool Text(void* self, const std::string&, const std::string&, std::string& text) {
        if (static_cast<Hooks*>(self)->Raise) throw std::runtime_error("text hook");
        // The loop ends because each pass shortens the text by one character and "color" never
        // contains "colour".
        for (size_t at; (at = text.find("colour")) != std::string::npos;) text.replace(at, 6, "color");
        return true;
    }
    static bool Token(void* self, const std::string&, const std::string&, const std::string& word, bool& include) {
        if (static_cast<Hooks*>(self)->Raise) throw std::runtime_error("token hook");
        // Compares in lower case: the hook sees the word as it was written, before it is
        // upper-cased for the key.
        include = word != "skip";
        return true;
    }
};

TEST_F(TextIndexTest, TheProgramsHooksShapeTheIndexedWords) {
    Hooks hooks;
    Engine().SetOnTextIndexFilter(&hooks, Hooks::Text);
    Engine().SetOnTextIndexTokenFilter(&hooks, Hooks::Token);
    const int32_t shaped = AppendTextRow(*Cursor, {"colour skip", std::nullopt, std::nullopt});
    // A hook that raises must not stop the append. The text is then indexed unfiltered and no word
    // is dropped, hence COLOUR and SKIP for the second record.
    hooks.Raise = true;
    const int32_t plain = AppendTextRow(*Cursor, {"colour skip", std::nullopt, std::nullopt});
    const std::vector<WordKey> keys = WordKeys(*Cursor);
    EXPECT_EQ(WordsOf(keys, TextTitleField, shaped), (std::vector<std::string>{"COLOR"}));
    EXPECT_EQ(WordsOf(keys, TextTitleField, plain), (std::vector<std::string>{"COLOUR", "SKIP"}));

    // The text functions see the field text as the hook makes it.
    hooks.Raise = false;
    EXPECT_TRUE(Cursor->TextSearch("Title", "color", 5, "colour", 6));
    EXPECT_EQ(Cursor->TextOccurs("Title", "color", 5, "colour colour", 13), 2);
    EXPECT_TRUE(Cursor->TextSearch("Title", "skip", 4, "other", 5)) << "a dropped search word searches nothing";
    // The hooks object is local to this test while the engine lives on until the fixture is torn
    // down, so the engine must drop its pointers first.
    Engine().SetOnTextIndexFilter(nullptr, nullptr);
    Engine().SetOnTextIndexTokenFilter(nullptr, nullptr);
}

// ---- Record by record ---------------------------------------------------------------------

TEST_F(TextIndexTest, TextSearchAndTextOccursOnFieldValues) {
    struct Case {
        const char* Search;
        const char* Text;
        bool Found;
        int32_t Occurs;
    };
    // TextSearch is true when every search word is found, while TextOccurs adds up the matches of
    // all of them. So "alpha beta" in "alpha gamma" is false but counts 1, and a search with no
    // words left after the stop words is true but counts 0. In "Data, data and datum" the prefix
    // DATA matches twice, as DATUM does not begin with it.
    const Case cases[] = {
        {"data*", "a database of words", true, 1},
        {"DATA*", "Data, data and datum", true, 2},
        {"alpha beta", "beta gamma alpha", true, 2},
        {"alpha beta", "alpha gamma", false, 1},
        {"alpha alpha", "alpha alpha alpha", true, 3},  // the search words count once
        {"", "anything", true, 0},
        {"the of", "nothing like it", true, 0},           // stop words only
        {"the", "the the the", true, 0},                  // a stop word adds nothing
        {"th*", "the theory", true, 1},                   // a prefix never matches a stop word
        {"*", "the alpha beta", true, 2},
        {"gamma", "", false, 0},
        {"zeta*", "alpha", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Search) + " in " + c.Text);
        const int32_t s = int32_t(strlen(c.Search));
        const int32_t t = int32_t(strlen(c.Text));
        EXPECT_EQ(Cursor->TextSearch("Title", c.Search, s, c.Text, t), c.Found);
        EXPECT_EQ(Cursor->TextOccurs("Title", c.Search, s, c.Text, t), c.Occurs);
    }
}

TEST_F(TextIndexTest, FiltersReachTheTextFunctionsThroughTheirColumns) {
    AppendTextRow(*Cursor, {"database design", "alpha alpha", std::nullopt});
    AppendTextRow(*Cursor, {"garden", "alpha", std::nullopt});
    // A record of NULLs, which only the empty search in the last case lets through, making its
    // count 3.
    AppendTextRow(*Cursor, {std::nullopt, std::nullopt, std::nullopt});
    struct Case {
        const char* Filter;
        int32_t Count;
    };
    // "alpha" is in the body of the first two records, twice in the first. Excluding "garden" in
    // the title therefore leaves one, "= 2" finds one and "> 0" finds both.
    const Case cases[] = {
        {"TEXTSEARCH('data*' IN Title)", 1},
        {"TEXTSEARCH('alpha' IN Body) AND NOT TEXTSEARCH('garden' IN Title)", 1},
        {"TEXTOCCURS('alpha' IN Body) = 2", 1},
        {"TEXTOCCURS('alpha' IN Body) > 0", 2},
        {"TEXTSEARCH('' IN Title)", 3},
    };
    for (const Case& c : cases) {
        TFilter* filter = Cursor->AddFilter(nullptr, c.Filter, nullptr, false, nullptr, false, false, false, false);
        Cursor->ActivateFilter(filter);
        EXPECT_EQ(Cursor->GetRecordCount(), c.Count) << c.Filter;
        // Dropped before the next case, so that filters do not add up and each count is taken over
        // all three records.
        Cursor->DropFilter(filter);
    }
}

}  // namespace
}  // namespace varnok4_test
