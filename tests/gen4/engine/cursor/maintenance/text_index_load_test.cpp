// Word keys of loads and rebuilds gathered and written sorted: a load into a
// table an exclusive cursor holds (or one inside a transaction) gives its
// words to one sorted build, a shared cursor outside a transaction inserts
// word by word. Both must leave the same keys in the same order, answer word
// searches alike and verify clean, under byte order and under a collation
// where words of different bytes compare equal, plain and encrypted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/text_index_test_support.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/data_directory.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// German: accents count only where nothing else differs, so "CAFÉ" and
// "CAFE" keep distinct keys that interleave by record id.
constexpr uint32_t kGerman = 1031;

// The rows of a load: titles and memos over a small vocabulary with stop
// words, a word joined by an include character, words split by an extra
// space character, accented twins, empty and NULL values; enough words to
// sort in more than one run.
std::vector<TextRow> LoadTexts(int32_t count) {
    const std::vector<std::string> vocabulary = {"alpha", "the",   "beta",  "caf\xe9", "cafe", "c#",
                                                 "gamma", "and",   "delta", "x-ray",  "zeta", "\xe9t\xe9"};
    std::vector<TextRow> rows;
    for (int32_t i = 0; i < count; ++i) {
        TextRow row;
        if (i % 17 == 3) {
            row.Title = "";
        } else if (i % 17 != 5) {
            std::string title;
            for (int32_t w = 0; w < 6; ++w) title += vocabulary[size_t((i * 7 + w * 5) % 12)] + " ";
            row.Title = title + "t" + std::to_string(i % 50);
        }
        if (i % 13 != 2) {
            std::string body;
            for (int32_t w = 0; w < 24; ++w) body += vocabulary[size_t((i + w * w) % 12)] + "," + "w" + std::to_string((i * w) % 300) + " ";
            row.Body = body;
        }
        rows.push_back(row);
    }
    return rows;
}

class TextIndexLoadTest : public ::testing::Test {
protected:
    // A new table of the full-text layout with a unique index on Id, the
    // parameters set: its name.
    // Without `words` the full-text index covers no field.
    std::string MakeTable(const std::string& base, uint32_t locale, bool encrypted, bool words = true) {
        const std::string name = base + std::to_string(++Made);
        CursorTableDefinition definition(TextTableFields());
        definition.Files.LocaleId = locale;
        if (words) {
            definition.Files.TextIndex.SetFieldNumber(0, TextTitleField);
            definition.Files.TextIndex.SetFieldNumber(1, TextBodyField);
            definition.Files.TextIndex.SetFieldCount(2);
        }
        if (encrypted) {
            definition.Files.Encrypted = true;
            definition.Files.Password = "key";
            Program.Program.Session->AddPassword("key");
        }
        Program.MakeTable(name, definition);
        auto cursor = Program.Open(name, true);
        TIndexDescriptor byId = IndexOn("ById", {TextIdField}, true);
        cursor->AddSecondaryIndex(byId, false);
        TCharSet space = cursor->GetTextIndexSpaceChars();
        space.set(size_t('-'));
        TCharSet include = cursor->GetTextIndexIncludeChars();
        include.set(size_t('#'));
        cursor->SetTextIndexParams({"the", "and"}, space, include);
        cursor->CloseCursor();
        return name;
    }

    // A stream of the rows, Id i + 1 for row i unless `repeatAt` repeats an Id.
    std::vector<uint8_t> Stream(const std::vector<TextRow>& rows, int32_t repeatAt = -1) {
        const std::string raw = "raw" + std::to_string(++Made);
        MakeTextTable(Program, raw);
        auto cursor = Program.Open(raw, true);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t i = 0; i < int32_t(rows.size()); ++i) {
            const int32_t id = i == repeatAt ? 1 : i + 1;
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(TextIdField, record.data(), &id);
            PutText(*cursor, record, TextTitleField, rows[size_t(i)].Title);
            if (rows[size_t(i)].Body) WriteMemo(*cursor, record, *rows[size_t(i)].Body);
            cursor->AppendRecord(record.data());
            if (rows[size_t(i)].Body) cursor->FreeBlob(TextBodyField, record.data(), false);
        }
        return cursor->SaveToStream(smPlain, false);
    }

    // Loads the stream; the error's code when one ended the load.
    static uint16_t Load(TDataCursor& cursor, const std::vector<uint8_t>& stream) {
        try {
            cursor.LoadFromStream(stream, smPlain, false);
        } catch (const EVARNOKEngineError& error) {
            return error.ErrorCode;
        }
        return 0;
    }

    // What the word keys answer: the records of each search's filter.
    static std::vector<int32_t> Searches(TDataCursor& cursor) {
        std::vector<int32_t> counts;
        for (const char* filter : {"TEXTSEARCH('alpha' IN Title) = TRUE", "TEXTSEARCH('cafe' IN Body) = TRUE",
                                   "TEXTSEARCH('c# ray' IN Title) = TRUE", "TEXTSEARCH('w1*' IN Body) = TRUE",
                                   "TEXTSEARCH('the' IN Title) = TRUE"}) {
            TFilter* added = cursor.AddFilter(nullptr, filter, nullptr, false, nullptr, false, false, false, false);
            cursor.ActivateFilter(added);
            counts.push_back(cursor.GetRecordCount());
            cursor.DropFilter(added);
        }
        return counts;
    }

    static bool Verifies(CursorProgram& program, const std::string& name) {
        TDataCursor check(*program.Directory);
        check.SetTableName(name);
        check.Exclusive = true;
        return check.RepairTable(true, false, false);
    }

    CursorProgram Program;
    int32_t Made = 0;
};

// The rows load whole, or stop at a repeated Id with the rows before it kept
// (their words written, those of the refused row not).
TEST_F(TextIndexLoadTest, ALoadGathersTheWordsKeyByKeyGives) {
    for (const uint32_t locale : {0u, kGerman}) {
        for (const bool encrypted : {false, true}) {
            // One case has words enough to sort in runs; collating word by
            // word is slow.
            const bool runs = locale == 0 && !encrypted;
            const std::vector<TextRow> rows = LoadTexts(runs ? 800 : 160);
            for (const int32_t repeatAt : {-1, runs ? 700 : 140}) {
                SCOPED_TRACE("locale " + std::to_string(locale) + (encrypted ? ", encrypted" : "") +
                             (repeatAt < 0 ? "" : ", stopped by a repeated id"));
                const std::vector<uint8_t> stream = Stream(rows, repeatAt);
                const std::string byKey = MakeTable("bykey", locale, encrypted);
                const std::string bulk = MakeTable("bulk", locale, encrypted);
                std::vector<WordKey> expected;
                {
                    auto shared = Program.Open(byKey);
                    const uint16_t code = Load(*shared, stream);
                    auto exclusive = Program.Open(bulk, true);
                    EXPECT_EQ(Load(*exclusive, stream), code);
                    EXPECT_EQ(code, repeatAt < 0 ? 0 : VARNOK_KEYVIOL);
                    expected = WordKeys(*shared);
                    if (runs) { EXPECT_GT(expected.size(), 20000u); }
                    EXPECT_EQ(WordKeys(*exclusive), expected);
                    EXPECT_EQ(Searches(*exclusive), Searches(*shared));
                    if (repeatAt > 0) { EXPECT_TRUE(WordsOf(expected, TextBodyField, repeatAt + 1).empty()); }
                }
                EXPECT_TRUE(Verifies(Program, bulk));
                EXPECT_TRUE(Verifies(Program, byKey));
                // A forced rebuild gathers the words of every record again.
                {
                    TDataCursor repair(*Program.Directory);
                    repair.SetTableName(bulk);
                    repair.Exclusive = true;
                    repair.RepairTable(false, false, true);
                }
                EXPECT_TRUE(Verifies(Program, bulk));
                auto reopened = Program.Open(bulk);
                EXPECT_EQ(WordKeys(*reopened), expected);
            }
        }
    }
}

// Inside a transaction a shared cursor gathers too: a rollback takes the
// rows and their words back, a commit keeps what a word-by-word load keeps.
TEST_F(TextIndexLoadTest, ALoadInATransactionRollsBackOrCommitsItsWords) {
    const std::vector<uint8_t> stream = Stream(LoadTexts(150));
    const std::string byKey = MakeTable("bykey", kGerman, false);
    std::vector<WordKey> expected;
    {
        auto shared = Program.Open(byKey);
        EXPECT_EQ(Load(*shared, stream), 0);
        expected = WordKeys(*shared);
    }
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        const std::string bulk = MakeTable("bulk", kGerman, false);
        {
            auto cursor = Program.Open(bulk);
            Program.Directory->StartTransaction({bulk});
            EXPECT_EQ(Load(*cursor, stream), 0);
            if (commit) {
                Program.Directory->Commit(false, true);
            } else {
                Program.Directory->Rollback();
            }
            cursor->ForceRefresh();
            EXPECT_EQ(WordKeys(*cursor), commit ? expected : std::vector<WordKey>{});
        }
        EXPECT_TRUE(Verifies(Program, bulk));
    }
}

// Appends into a table that holds words already put their gathered words
// into the filled index in key order, where word-by-word appends put them.
TEST_F(TextIndexLoadTest, GatheredWordsGoIntoAFilledIndex) {
    const std::vector<uint8_t> first = Stream(LoadTexts(150));
    const std::vector<uint8_t> second = Stream(LoadTexts(100), 80);
    std::vector<std::vector<WordKey>> keys;
    std::vector<std::string> names;
    for (const bool gather : {false, true}) {
        names.push_back(MakeTable(gather ? "bulk" : "bykey", kGerman, false));
        auto cursor = Program.Open(names.back(), gather);
        EXPECT_EQ(Load(*cursor, first), 0);
        if (gather) { ASSERT_TRUE(cursor->DeferIndexKeys(true, true)); }
        EXPECT_EQ(Load(*cursor, second), VARNOK_KEYVIOL);
        if (gather) cursor->BuildDeferredIndexKeys();
        keys.push_back(WordKeys(*cursor));
    }
    EXPECT_EQ(keys[1], keys[0]);
    EXPECT_TRUE(Verifies(Program, names[1]));
}

// An alter that gives a filled table its word index gathers the words of
// every record and writes them sorted: the keys the appends would have made.
TEST_F(TextIndexLoadTest, AnAlterThatAddsTheWordIndexGivesTheKeysOfAppends) {
    const std::vector<uint8_t> stream = Stream(LoadTexts(160));
    const std::string byKey = MakeTable("bykey", kGerman, false);
    std::vector<WordKey> expected;
    {
        auto shared = Program.Open(byKey);
        EXPECT_EQ(Load(*shared, stream), 0);
        expected = WordKeys(*shared);
    }
    const std::string altered = MakeTable("altered", kGerman, false, false);
    TTableDefinition definition;
    {
        auto cursor = Program.Open(altered, true);
        EXPECT_EQ(Load(*cursor, stream), 0);
        EXPECT_TRUE(WordKeys(*cursor).empty());
        definition.LocaleId = kGerman;
        definition.Fields.assign(cursor->FieldDescriptors.begin(), cursor->FieldDescriptors.end());
        definition.IndexCount = 1;
        for (const int32_t slot : {0, 1}) definition.Indexes[size_t(slot)] = cursor->GetIndexDescriptor(slot);
        definition.Indexes[TextIndexSlot] = IndexOn("", {TextTitleField, TextBodyField}, false);
        definition.TextIndexStopWords = std::vector<std::string>{"the", "and"};
        definition.TextIndexSpaceChars = cursor->GetTextIndexSpaceChars();
        definition.TextIndexIncludeChars = cursor->GetTextIndexIncludeChars();
        cursor->CloseCursor();
    }
    {
        TDataCursor alter(*Program.Directory);
        alter.SetTableName(altered);
        alter.Exclusive = true;
        alter.AlterTable(definition, true);
    }
    {
        auto cursor = Program.Open(altered);
        EXPECT_EQ(WordKeys(*cursor), expected);
    }
    EXPECT_TRUE(Verifies(Program, altered));
}

}  // namespace
}  // namespace varnok4_test
