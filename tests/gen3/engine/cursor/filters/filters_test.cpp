// Filters of the table cursor: the list and its errors, activation and the
// visible records, placement of callback filters, upkeep after edits and after
// another cursor's change, the optimiser's levels and the NULL rules of
// index-answered conditions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/value_types.h"

namespace varnok3::testing {
namespace {

constexpr int32_t NField = 2;
constexpr int32_t NameField = 3;

class TFiltersTest : public TCursorTest {
public:
    // ID (autoinc, primary), N with the index "ByN", NAME without an index.
    void CreateTable(bool indexOnN = true) {
        TCreateTableParams params = ThreeFields();
        if (indexOnN) {
            params.IndexCount = 1;
            params.IndexDefs[1] = IndexDef("ByN", {2});
        }
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        creator.CreateTable(params);
    }
    std::unique_ptr<TDataCursor> Open() {
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("T");
        cursor->OpenCursor();
        return cursor;
    }
    static std::vector<uint8_t> Row(TDataCursor& cursor, std::optional<int32_t> n, const char* name) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        if (n) cursor.PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&*n));
        if (name != nullptr) cursor.PutField(NameField, record.data(), false, false, reinterpret_cast<const uint8_t*>(name));
        return record;
    }
    static void Append(TDataCursor& cursor, std::optional<int32_t> n, const char* name = "x") {
        std::vector<uint8_t> record = Row(cursor, n, name);
        cursor.AppendRecord(record.data(), true);
    }
    static int32_t Int(TDataCursor& cursor, const std::vector<uint8_t>& record) {
        int32_t value = 0;
        bool isNull = true;
        cursor.GetField(NField, record.data(), isNull, reinterpret_cast<uint8_t*>(&value));
        return isNull ? -1 : value;
    }
    // The N values the cursor shows, forwards (NULL as -1).
    static std::vector<int32_t> Scan(TDataCursor& cursor) {
        std::vector<int32_t> values;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) values.push_back(Int(cursor, record));
        return values;
    }
    // N = 1 to 20, read by an SQL source cursor (the cost rules apply).
    std::unique_ptr<TDataCursor> SourceCursorOnTwenty() {
        CreateTable();
        {
            auto writer = Open();
            for (int32_t n = 1; n <= 20; ++n) Append(*writer, n);
        }
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("T");
        cursor->SetSourceCursor(true);
        cursor->OpenCursor();
        return cursor;
    }
    static TFilter* Filter(TDataCursor& cursor, const char* text, bool activate = true) {
        TFilter* filter = cursor.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, true, false, false);
        if (activate) cursor.ActivateFilter(filter);
        return filter;
    }
    // The engine error code and message of an operation.
    template <class Operation>
    static std::pair<int, std::string> ErrorOf(Operation&& operation) {
        try {
            operation();
        } catch (const EVARNOKEngineError& error) {
            return {error.ErrorCode, error.what()};
        }
        return {0, ""};
    }
};

TEST_F(TFiltersTest, ActiveFiltersMakeTheVisibleRecordsAndDeactivationRestoresThem) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 10; ++n) Append(*cursor, n, n % 2 == 0 ? "even" : "odd");
    TFilter* big = Filter(*cursor, "N > 3");
    EXPECT_EQ(cursor->GetRecordCount(), 7);
    TFilter* even = Filter(*cursor, "NAME = 'even'");
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{4, 6, 8, 10}));
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    TFilter* none = Filter(*cursor, "N > 100");
    EXPECT_EQ(cursor->GetRecordCount(), 0);
    EXPECT_TRUE(Scan(*cursor).empty());
    cursor->DeactivateFilter(none);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    cursor->DropFilter(big);
    EXPECT_EQ(cursor->GetRecordCount(), 5);
    cursor->DeactivateFilter(nullptr);
    EXPECT_EQ(cursor->GetRecordCount(), 10);
    cursor->ActivateFilter(even);
    EXPECT_EQ(cursor->GetRecordCount(), 5);
    cursor->DropFilter(nullptr);
    EXPECT_TRUE(cursor->GetFilters().empty());
    EXPECT_FALSE(cursor->IsFiltered());
    EXPECT_EQ(cursor->GetVisibleBitmap().GetSize(), 0);
    EXPECT_EQ(cursor->GetLiveBitmap().GetSize(), 0);
    EXPECT_EQ(Scan(*cursor).size(), 10u);
}

TEST_F(TFiltersTest, FilterErrorsCarryTheirCodesAndMessages) {
    CreateTable();
    auto cursor = Open();
    Append(*cursor, 1);
    struct TCase {
        const char* Text;
        const char* Message;
    };
    const TCase cases[] = {
        {"", "filter expression is empty"},
        {"N + 1", "filter expression must be a boolean expression"},
        {"N = 1 NAME", "Unknown or unexpected symbol 'NAME' found in filter expression"},
        {"N = 1)", "Unknown or unexpected symbol ')' found in filter expression"},
        {"NOSUCH = 1", ""},
    };
    for (const TCase& c : cases) {
        auto [code, message] = ErrorOf([&] { Filter(*cursor, c.Text, false); });
        EXPECT_EQ(code, VARNOK_INVALIDFILTER) << c.Text;
        EXPECT_NE(message.find(c.Message), std::string::npos) << c.Text << ": " << message;
    }
    EXPECT_EQ(ErrorOf([&] { cursor->AddFilter(nullptr, nullptr, nullptr, false, nullptr, false, true, true, false, false); })
                  .second.find("filter expression is invalid") != std::string::npos,
              true);
    EXPECT_TRUE(cursor->GetFilters().empty());

    TFilter* stranger = reinterpret_cast<TFilter*>(&*cursor);
    EXPECT_EQ(ErrorOf([&] { cursor->ActivateFilter(stranger); }).first, VARNOK_NOSUCHFILTER);
    EXPECT_EQ(ErrorOf([&] { cursor->DropFilter(stranger); }).first, VARNOK_NOSUCHFILTER);
    TFilter* inactive = Filter(*cursor, "N = 1", false);
    TExpToken* tree = CopyExpression(inactive->Expression);
    EXPECT_EQ(ErrorOf([&] { cursor->ReplaceFilterExpression(tree, inactive); }).first, VARNOK_NOSUCHFILTER);
    FreeExpression(tree);

    for (size_t i = cursor->GetFilters().size(); i < TDataCursor::MaxFilters; ++i) Filter(*cursor, "N = 1", false);
    EXPECT_EQ(ErrorOf([&] { Filter(*cursor, "N = 1", false); }).first, VARNOK_INTERNALLIMIT);
    EXPECT_EQ(cursor->GetFilters().size(), TDataCursor::MaxFilters);
}

TEST_F(TFiltersTest, CallbackAfterOthersSeesOnlyWhatTheFiltersBeforeItKeep) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 20; ++n) Append(*cursor, n, n % 3 == 0 ? "three" : "other");
    std::vector<int32_t> asked;
    auto callback = [&](void*, TDataCursor& c, const uint8_t* image, int32_t) {
        std::vector<uint8_t> record(image, image + c.GetRecordSize());
        asked.push_back(Int(c, record));
        return Int(c, record) % 2 == 0;
    };
    TFilter* call = cursor->AddFilter(nullptr, nullptr, nullptr, false, callback, true, true, true, false, false);
    TFilter* first = Filter(*cursor, "N > 10", false);
    TFilter* second = Filter(*cursor, "NAME = 'three'", false);
    ASSERT_EQ(cursor->GetFilters(), (std::vector<TFilter*>{first, second, call}));
    cursor->ActivateFilter(nullptr);
    EXPECT_EQ(asked, (std::vector<int32_t>{12, 15, 18}));
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{12, 18}));

    // A clone carries the filters with their state.
    auto clone = cursor->CloneCursor();
    EXPECT_EQ(clone->GetFilters().size(), 3u);
    EXPECT_EQ(Scan(*clone), (std::vector<int32_t>{12, 18}));
}

TEST_F(TFiltersTest, EditsKeepTheBitsOfTheirRecordAndAnotherCursorsChangeRebuilds) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 5; ++n) Append(*cursor, n);
    Filter(*cursor, "N >= 3");
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    Append(*cursor, 1);  // fails the filter
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    Append(*cursor, 9);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{3, 4, 5, 9}));

    // The record of N = 4 becomes 2: it leaves the view at once.
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(Int(*cursor, record), 4);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    int32_t two = 2;
    cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&two));
    cursor->ModifyRecord(record.data(), true, true);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{3, 5, 9}));
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->DeleteRecord(record.data(), true);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{5, 9}));
    EXPECT_EQ(cursor->GetRecordCount(), 2);

    // Another cursor's appends and deletes reach this one's bitmaps.
    auto other = Open();
    Append(*other, 7);
    Append(*other, 0);
    cursor->Refresh();
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{5, 9, 7}));
}

TEST_F(TFiltersTest, ReplacedExpressionIsEvaluatedAgain) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 6; ++n) Append(*cursor, n);
    TFilter* filter = Filter(*cursor, "N < 3");
    EXPECT_EQ(cursor->GetRecordCount(), 2);
    TFilter* model = Filter(*cursor, "N > 4", false);
    cursor->ReplaceFilterExpression(CopyExpression(model->Expression), filter);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{5, 6}));
}

TEST_F(TFiltersTest, LevelsFollowWhatTheIndexesAnswer) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 10; ++n) Append(*cursor, n, n < 5 ? "ab" : "cd");
    struct TCase {
        const char* Text;
        uint8_t Level;
    };
    const TCase cases[] = {
        {"N > 5", 2},
        {"N > 5 AND NAME LIKE 'a%'", 1},
        {"NAME LIKE 'a%' AND N > 5", 1},
        {"N > 5 OR NAME LIKE 'a%'", 0},
        {"N > 5 OR N < 2", 2},
        {"NOT (N BETWEEN 2 AND 4)", 2},
        {"N IN (1, 2, 3)", 2},
        {"N IN (1, ID)", 0},
        {"N IS NULL", 2},
        {"NAME = 'ab'", 0},
    };
    for (const TCase& c : cases) {
        TFilter* filter = Filter(*cursor, c.Text, false);
        EXPECT_EQ(filter->OptimizeLevel, c.Level) << c.Text;
        cursor->DropFilter(filter);
    }
    // The index side of a partial AND goes first.
    TFilter* mixed = Filter(*cursor, "NAME LIKE 'a%' AND N > 2", true);
    EXPECT_EQ(mixed->Expression->Left->TokenClass, tcBinaryOperator);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(cursor->GetActiveIndex(), 0);
}

TEST_F(TFiltersTest, CostRulesOnSourceCursorsTurnDownNearlyWholeRanges) {
    auto source = SourceCursorOnTwenty();
    TDataCursor& cursor = *source;
    TFilter* wide = Filter(cursor, "N > 1", false);
    EXPECT_EQ(wide->OptimizeLevel, 0);
    TFilter* narrow = Filter(cursor, "N > 15", false);
    EXPECT_EQ(narrow->OptimizeLevel, 2);
    // The whole side keeps the turned-down one through the index.
    TFilter* joined = Filter(cursor, "N > 1 AND N < 5");
    EXPECT_EQ(joined->OptimizeLevel, 2);
    EXPECT_EQ(cursor.GetRecordCount(), 3);
}

TEST_F(TFiltersTest, EstimatesTakeTheSmallestCountOfInAndBetween) {
    auto source = SourceCursorOnTwenty();
    TDataCursor& cursor = *source;
    // 20 records: the cost rules turn down a condition of more than 18 keys.
    struct TCase {
        const char* Text;
        int32_t Estimate;
        uint8_t Level;
        int32_t Visible;
    };
    const TCase cases[] = {
        {"N IN (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20)", 1, 2, 19},
        {"N IN (1, 21)", 0, 2, 1},
        {"N IN (1, 2, 3)", 1, 2, 3},
        {"N NOT IN (1, 2)", 1, 2, 18},
        {"N BETWEEN 2 AND 19", 19, 0, 18},  // >= 2: 19 keys, <= 19: 19 keys
        {"N BETWEEN 5 AND 6", 6, 2, 2},
        {"N NOT BETWEEN 5 AND 6", 6, 2, 18},
        {"N <> 5", 1, 2, 19},  // the keys of the value, which the index visits
        {"N IS NOT NULL", 20, 0, 20},
        {"N = NULL", 0, 2, 0},
    };
    for (const TCase& c : cases) {
        TFilter* filter = Filter(cursor, c.Text);
        EXPECT_EQ(filter->Expression->Estimate1, c.Estimate) << c.Text;
        EXPECT_EQ(filter->OptimizeLevel, c.Level) << c.Text;
        EXPECT_EQ(cursor.GetRecordCount(), c.Visible) << c.Text;
        cursor.DropFilter(filter);
    }
}

TEST_F(TFiltersTest, IndexAnswersKeepTheNullRules) {
    CreateTable();
    auto cursor = Open();
    for (std::optional<int32_t> n : {std::optional<int32_t>{}, std::optional<int32_t>{1}, std::optional<int32_t>{3},
                                     std::optional<int32_t>{}, std::optional<int32_t>{5}})
        Append(*cursor, n);
    struct TCase {
        const char* Text;
        std::vector<int32_t> Visible;
    };
    const TCase cases[] = {
        {"N < 3", {1}},
        {"N <= 3", {1, 3}},
        {"NOT (N > 1)", {-1, 1, -1}},
        {"N <> 3", {-1, 1, -1, 5}},
        {"N = NULL", {-1, -1}},
        {"N IS NOT NULL", {1, 3, 5}},
        {"N BETWEEN NULL AND 5", {}},
        {"N NOT BETWEEN 2 AND 4", {-1, 1, -1, 5}},
        {"N IN (5, NULL)", {-1, -1, 5}},
    };
    for (const TCase& c : cases) {
        TFilter* filter = Filter(*cursor, c.Text);
        EXPECT_EQ(filter->OptimizeLevel, 2) << c.Text;
        EXPECT_EQ(Scan(*cursor), c.Visible) << c.Text;
        cursor->DropFilter(filter);
    }
}

TEST_F(TFiltersTest, TextSearchReadsTheWordKeysOfTheFullTextIndex) {
    TCreateTableParams params = ThreeFields();
    params.FieldDefs[2] = Def(3, "NAME", ftString, 30);
    params.IndexDefs[TextIndexSlot] = IndexDef("Words", {3});
    {
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        creator.CreateTable(params);
    }
    auto cursor = Open();
    const char* names[] = {"alpha beta", "beta gamma", "alphabet", "the", "gamma"};
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t n = 1; n <= 5; ++n) Append(*cursor, n, names[n - 1]);
    // The words the full-text upkeep keeps for each record.
    struct TWordKey {
        TKeyBuffer Key;
        int32_t Physical;
    };
    std::vector<TWordKey> keys;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
        const char* name = names[Int(*cursor, record) - 1];
        TLanguageStringList words;
        cursor->SplitWords(name, int32_t(std::strlen(name)), false, words);
        for (int i = 0; i < words.Count(); ++i) {
            TWordKey key{{}, cursor->GetPhysicalRecNo()};
            cursor->BuildWordKey(3, words[i], uint32_t(TDataCursor::GetRecordID(record.data())), key.Key.data());
            keys.push_back(key);
        }
    }
    cursor->SetIndexNumber(TextIndexSlot);
    for (const TWordKey& key : keys) cursor->InsertKey(key.Key.data(), key.Physical);
    cursor->SetIndexNumber(0);
    struct TCase {
        const char* Text;
        std::vector<int32_t> Visible;
    };
    const TCase cases[] = {
        {"TEXTSEARCH('beta' IN NAME)", {1, 2}},
        {"TEXTSEARCH('gamma beta' IN NAME)", {2}},
        {"TEXTSEARCH('alpha*' IN NAME)", {1, 3}},
        {"TEXTSEARCH('delta' IN NAME)", {}},
        {"TEXTSEARCH('the' IN NAME)", {1, 2, 3, 4, 5}},  // stop words only: nothing asked
        {"TEXTSEARCH('beta' IN NAME) AND N > 1", {2}},
    };
    for (const TCase& c : cases) {
        TFilter* filter = Filter(*cursor, c.Text);
        EXPECT_GE(filter->OptimizeLevel, 1) << c.Text;
        EXPECT_EQ(Scan(*cursor), c.Visible) << c.Text;
        cursor->DropFilter(filter);
    }
}

// Memo values: the words of the full-text index follow insert, update (also a
// value set to NULL without being opened) and delete, and a table without the
// index answers the same conditions record by record.
TEST_F(TFiltersTest, MemoWordsAreIndexedAndReadRecordByRecord) {
    constexpr int32_t MemoField = 3;
    const auto create = [&](const char* name, bool indexed) {
        TCreateTableParams params = ThreeFields();
        params.FieldDefs[2] = Def(3, "MEMO", ftBlob, 0, subMemo);
        if (indexed) params.IndexDefs[TextIndexSlot] = IndexDef("Words", {3});
        TDataCursor creator(*Dir);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(params);
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName(name);
        cursor->OpenCursor();
        return cursor;
    };
    auto indexed = create("T", true);
    auto plain = create("P", false);
    const auto setMemo = [](TDataCursor& cursor, std::vector<uint8_t>& record, const char* text) {
        if (text == nullptr) {
            cursor.PutField(MemoField, record.data(), false, false, nullptr);
            return;
        }
        int32_t size = 0;
        ASSERT_EQ(cursor.OpenBlob(MemoField, record.data(), bmReadWrite, false, true, size), 0);
        ASSERT_EQ(cursor.TruncateBlob(MemoField, record.data(), 0, false), 0);
        ASSERT_EQ(cursor.PutBlob(MemoField, record.data(), 0, reinterpret_cast<const uint8_t*>(text),
                                 int32_t(std::strlen(text)), false),
                  0);
    };
    // A text longer than a BLOB block, so that the words lie in several blocks.
    const std::string longText = std::string(3000, 'x') + " omega " + std::string(3000, 'y');
    const char* memos[] = {"alpha beta", "beta gamma", nullptr, longText.c_str(), "Alphabet soup"};
    for (TDataCursor* cursor : {indexed.get(), plain.get()}) {
        for (int32_t n = 1; n <= 5; ++n) {
            std::vector<uint8_t> record = Row(*cursor, n, nullptr);
            setMemo(*cursor, record, memos[n - 1]);
            cursor->AppendRecord(record.data(), true);
        }
    }
    struct TCase {
        const char* Text;
        std::vector<int32_t> Visible;
    };
    const auto check = [&](std::initializer_list<TCase> cases) {
        for (const TCase& c : cases) {
            TFilter* filter = Filter(*indexed, c.Text);
            EXPECT_GE(filter->OptimizeLevel, 1) << c.Text;
            EXPECT_EQ(Scan(*indexed), c.Visible) << c.Text;
            indexed->DropFilter(filter);
            filter = Filter(*plain, c.Text);
            EXPECT_EQ(filter->OptimizeLevel, 0) << c.Text;
            EXPECT_EQ(Scan(*plain), c.Visible) << c.Text << " record by record";
            plain->DropFilter(filter);
        }
    };
    check({{"TEXTSEARCH('beta' IN MEMO)", {1, 2}},
           {"TEXTSEARCH('alpha*' IN MEMO)", {1, 5}},
           {"TEXTSEARCH('omega' IN MEMO)", {4}},
           {"TEXTSEARCH('beta' IN MEMO) AND N > 1", {2}}});
    // LIKE and NULL tests read the value record by record on either table.
    for (TDataCursor* cursor : {indexed.get(), plain.get()}) {
        TFilter* filter = Filter(*cursor, "MEMO LIKE '%soup'");
        EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{5}));
        cursor->DropFilter(filter);
        filter = Filter(*cursor, "MEMO IS NULL");
        EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{3}));
        cursor->DropFilter(filter);
    }

    // Update: record 1 takes new words, record 4's value goes to NULL unopened;
    // then record 2 is deleted.
    for (TDataCursor* cursor : {indexed.get(), plain.get()}) {
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == 0) {
            const int32_t n = Int(*cursor, record);
            if (n == 1) setMemo(*cursor, record, "beta delta");
            if (n == 4) setMemo(*cursor, record, nullptr);
            if (n == 1 || n == 4) cursor->ModifyRecord(record.data(), false, true);
            if (n == 2) cursor->DeleteRecord(record.data(), true);
        }
    }
    // A stored record appended again as it was read: its memo is copied, and
    // the copy's words are indexed.
    for (TDataCursor* cursor : {indexed.get(), plain.get()}) {
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == 0 && Int(*cursor, record) != 5) {
        }
        cursor->AppendRecord(record.data(), true);
    }
    check({{"TEXTSEARCH('beta' IN MEMO)", {1}},
           {"TEXTSEARCH('delta' IN MEMO)", {1}},
           {"TEXTSEARCH('soup' IN MEMO)", {5, 5}},
           {"TEXTSEARCH('alpha' IN MEMO)", {}},
           {"TEXTSEARCH('gamma' IN MEMO)", {}},
           {"TEXTSEARCH('omega' IN MEMO)", {}}});
    // Nothing but the words of the live values is left in the index.
    indexed->SwitchToIndex(TextIndexSlot);
    std::vector<uint8_t> record(size_t(indexed->GetRecordSize()));
    int32_t keys = 0;
    indexed->SetToBegin();
    while (indexed->GetNextRecord(record.data()) == 0) ++keys;
    EXPECT_EQ(keys, 6);  // BETA, DELTA, then ALPHABET and SOUP of two records
    indexed->SwitchToIndex(PrimaryIndexSlot);
}

}  // namespace
}  // namespace varnok3::testing
