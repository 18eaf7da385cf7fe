// The optimised filter against plain evaluation: random tables (indexes
// ascending, descending and case-insensitive, single and two-field, byte order
// and a linguistic locale, NULLs, deleted slots, empty and one-row tables) and
// random filter texts; the records a filtered cursor shows must be exactly the
// live records for which the filter's tree evaluates true, before and after a
// few edits; TEXTSEARCH through the full-text index against the word test of
// each record. VARNOK_FILTER_DIFF_ROUNDS sets the number of tables (default 30).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/support/expr_evaluate.h"

namespace varnok3::testing {
namespace {

constexpr int32_t IdField = 1;
constexpr int32_t IField = 2;
constexpr int32_t SField = 3;
constexpr int32_t WField = 4;
constexpr int32_t TField = 5;  // in the full-text index

const char* const Texts[] = {"", "a", "A", "ab", "aB", "Ab", "b", "ba", "B", "c", "\xE4", "\xC4\x62", "zz"};
const char* const Phrases[] = {"", "red green", "blue", "the alpha", "alphabet red", "Green BLUE red", "the", "gr"};
const char* const SearchWords[] = {"red", "GREEN", "blue", "the", "al*", "alpha", "gr*", "a*", "*", "grey"};

class TFilterDifferentialTest : public TCursorTest {
public:
    std::mt19937 Random{20261216};

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
    bool Chance(int percent) { return Pick(100) < percent; }

    void CreateRandomTable(uint16_t language) {
        TCreateTableParams params;
        params.LanguageId = language;
        params.Overwrite = true;
        params.FieldDefs = {Def(1, "ID", ftInteger, 0, fstAutoInc), Def(2, "I", ftInteger), Def(3, "S", ftString, 6),
                            Def(4, "W", ftSmallInt), Def(5, "T", ftString, 30)};
        params.IndexDefs[0] = IndexDef("", {1}, true);
        params.IndexDefs[TextIndexSlot] = IndexDef("", {5});
        uint8_t slot = 0;
        auto add = [&](TIndexDescriptor index) {
            index.Descending = Chance(25);
            index.FieldDescending[0] = Chance(30) ? 1 : 0;
            params.IndexDefs[++slot] = index;
        };
        if (Chance(80)) add(Chance(30) ? IndexDef("ByIS", {2, 3}) : IndexDef("ByI", {2}));
        if (Chance(80)) {
            TIndexDescriptor index = Chance(30) ? IndexDef("BySI", {3, 2}) : IndexDef("ByS", {3});
            index.CaseInsensitive = Chance(40);
            add(index);
            if (Chance(30)) {
                TIndexDescriptor other = IndexDef("BySOther", {3});
                other.CaseInsensitive = !index.CaseInsensitive;
                add(other);
            }
        }
        params.IndexCount = slot;
        Slots = slot;
        TDataCursor creator(*Dir);
        creator.SetTableName("R");
        creator.SetExclusive(true);
        creator.CreateTable(params);
        Description = "language " + std::to_string(language);
        for (uint8_t i = 1; i <= slot; ++i)
            Description += " [" + params.IndexDefs[i].Name + (params.IndexDefs[i].Descending ? " desc" : "") +
                           (params.IndexDefs[i].FieldDescending[0] ? " fielddesc" : "") +
                           (params.IndexDefs[i].CaseInsensitive ? " ci" : "") + "]";
    }

    std::unique_ptr<TDataCursor> Open() {
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("R");
        cursor->OpenCursor();
        return cursor;
    }

    void FillRandomRow(TDataCursor& cursor, std::vector<uint8_t>& record) {
        cursor.InitRecordBuffer(record.data());
        if (!Chance(15)) {
            const int32_t i = Pick(8) - 1;
            cursor.PutField(IField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&i));
        }
        if (!Chance(15)) {
            const char* s = Texts[Pick(int(std::size(Texts)))];
            cursor.PutField(SField, record.data(), false, false, reinterpret_cast<const uint8_t*>(s));
        }
        if (!Chance(15)) {
            const int16_t w = int16_t(Pick(5));
            cursor.PutField(WField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&w));
        }
        if (!Chance(15)) PutPhrase(cursor, record);
    }
    void PutPhrase(TDataCursor& cursor, std::vector<uint8_t>& record) {
        const char* t = Phrases[Pick(int(std::size(Phrases)))];
        cursor.PutField(TField, record.data(), false, false, reinterpret_cast<const uint8_t*>(t));
    }

    void AppendRandom(TDataCursor& cursor) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        FillRandomRow(cursor, record);
        cursor.AppendRecord(record.data(), true);
    }

    // Deletes (or rewrites) the record at a random position of the cursor's view.
    void EditRandom(TDataCursor& cursor, bool remove) {
        const int32_t count = cursor.GetRecordCount();
        if (count == 0) return;
        if (!cursor.SetToRecNo(1 + Pick(count))) return;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        if (cursor.GetCurRecord(record.data(), false) != 0) return;
        // A pessimistic edit locks the record it has read.
        if (!remove && cursor.GetCurRecord(record.data(), true) != 0) return;
        if (remove) {
            cursor.DeleteRecord(record.data(), true);
        } else {
            const int32_t i = Pick(8) - 1;
            cursor.PutField(IField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&i));
            const char* s = Texts[Pick(int(std::size(Texts)))];
            cursor.PutField(SField, record.data(), false, false, reinterpret_cast<const uint8_t*>(s));
            if (Chance(50)) PutPhrase(cursor, record);
            cursor.ModifyRecord(record.data(), true, true);
        }
    }

    static int32_t Id(TDataCursor& cursor, const std::vector<uint8_t>& record) {
        int32_t id = 0;
        bool isNull = true;
        cursor.GetField(IdField, record.data(), isNull, reinterpret_cast<uint8_t*>(&id));
        return id;
    }

    std::string Int() { return std::to_string(Pick(9) - 2); }
    std::string Text() {
        std::string text = Texts[Pick(int(std::size(Texts)))];
        return "'" + text + "'";
    }
    std::string Op() {
        static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
        return ops[Pick(6)];
    }
    std::string Condition() {
        switch (Pick(26)) {
        case 0: return "I " + Op() + " " + Int();
        case 1: return Int() + " " + Op() + " I";
        case 2: return "I IS NULL";
        case 3: return "I IS NOT NULL";
        case 4: return "I = NULL";
        case 5: return "I IN (" + Int() + ", " + Int() + ", " + Int() + ")";
        case 6: return "I NOT IN (" + Int() + ", NULL)";
        case 7: return "I BETWEEN " + Int() + " AND " + Int();
        case 8: return "I NOT BETWEEN " + Int() + " AND " + Int();
        case 9: return "I BETWEEN NULL AND " + Int();
        case 10: return "S " + Op() + " " + Text();
        case 11: return "S " + Op() + " " + Text();
        case 12: return "UPPER(S) " + Op() + " UPPER(" + Text() + ")";
        case 13: return "UPPER(S) = " + Text();
        case 14: return "S = '" + std::string(Texts[1 + Pick(int(std::size(Texts)) - 1)]).substr(0, 1) + "*'";
        case 15: return "S LIKE '" + std::string(Texts[1 + Pick(int(std::size(Texts)) - 1)]).substr(0, 1) + "%'";
        case 16: return "S IS NULL";
        case 17: return "S IN (" + Text() + ", " + Text() + ")";
        case 18: return "S BETWEEN " + Text() + " AND " + Text();
        case 19: return "S NOT IN (" + Text() + ")";
        case 20: return "W " + Op() + " " + std::to_string(Pick(5));
        case 21: return "NOT (" + Condition() + ")";
        case 22: return "ID " + Op() + " " + std::to_string(Pick(12));
        case 23:
        case 24: {
            std::string words = SearchWords[Pick(int(std::size(SearchWords)))];
            if (Chance(40)) words += std::string(" ") + SearchWords[Pick(int(std::size(SearchWords)))];
            return "TEXTSEARCH('" + words + "' IN T)";
        }
        default: return "S <> " + Text();
        }
    }
    std::string Tree(int depth) {
        if (depth <= 0 || Chance(45)) return Condition();
        switch (Pick(4)) {
        case 0: return "(" + Tree(depth - 1) + " AND " + Tree(depth - 1) + ")";
        case 1: return "(" + Tree(depth - 1) + " OR " + Tree(depth - 1) + ")";
        case 2: {
            std::string chain = Condition();
            for (int i = Pick(5); i >= 0; --i) chain += (Chance(70) ? " AND " : " OR ") + Condition();
            return chain;
        }
        default: return "NOT (" + Tree(depth - 1) + ")";
        }
    }

    // The IDs of the live records the tree holds for, read without filters.
    std::set<int32_t> Expected(TDataCursor& plain, const TExpToken& tree) {
        std::set<int32_t> ids;
        std::vector<uint8_t> record(size_t(plain.GetRecordSize()));
        plain.SetToBegin();
        while (plain.GetNextRecord(record.data()) == 0) {
            TPooledExpToken result(EvaluateExpression(tree, record.data(), &plain, &TDataCursor::ReadFilterColumn,
                                                      plain.GetLanguageId(), plain.GetSortId()));
            int16_t truth = 0;
            std::memcpy(&truth, result->Value(), 2);
            if (result->IsNull == 0 && truth != 0) ids.insert(Id(plain, record));
        }
        return ids;
    }
    static std::set<int32_t> Visible(TDataCursor& cursor) {
        std::set<int32_t> ids;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) ids.insert(Id(cursor, record));
        return ids;
    }

    std::string Description;
    uint8_t Slots = 0;
};

TEST_F(TFilterDifferentialTest, OptimisedBitmapsEqualEvaluatingEveryLiveRecord) {
    const char* setting = std::getenv("VARNOK_FILTER_DIFF_ROUNDS");
    const int rounds = setting != nullptr ? std::max(1, std::atoi(setting)) : 30;
    int checked = 0;
    int indexed = 0;
    int textIndexed = 0;
    for (int round = 0; round < rounds; ++round) {
        CreateRandomTable(round % 2 == 0 ? 0 : 0x0407);
        {
            auto cursor = Open();
            const int rows = round % 6 == 0 ? 0 : round % 6 == 1 ? 1 : 20 + Pick(60);
            for (int r = 0; r < rows; ++r) AppendRandom(*cursor);
            for (int d = rows / 5; d > 0; --d) EditRandom(*cursor, true);
        }
        auto plain = Open();
        plain->SwitchToIndex(255);
        for (int f = 0; f < 25; ++f) {
            auto cursor = Open();
            // The cost rules grade conditions on SQL source cursors only.
            if (Chance(30)) {
                cursor->CloseCursor();
                cursor->SetSourceCursor(true);
                cursor->OpenCursor();
            }
            // Key order on some index, or record order.
            if (Chance(50)) cursor->SwitchToIndex(Chance(30) ? 255 : uint8_t(Pick(Slots + 1)));
            const std::string text = Tree(3);
            const bool costRules = Chance(70);
            TFilter* filter = nullptr;
            try {
                filter = cursor->AddFilter(nullptr, text.c_str(), nullptr, true, nullptr, Chance(20), Chance(70),
                                           costRules, Chance(30), Chance(30));
            } catch (const EVARNOKEngineError& error) {
                // Texts the binder refuses (types it cannot compare) are not the subject.
                ASSERT_EQ(error.ErrorCode, VARNOK_INVALIDFILTER) << text;
                continue;
            }
            cursor->ActivateFilter(filter);
            indexed += filter->OptimizeLevel != 0 ? 1 : 0;
            textIndexed += filter->OptimizeLevel != 0 && text.starts_with("TEXTSEARCH") ? 1 : 0;
            const std::string context = Description + " filter: " + text;
            ASSERT_EQ(Visible(*cursor), Expected(*plain, *filter->Expression)) << context;
            ASSERT_EQ(cursor->GetRecordCount(), int32_t(Expected(*plain, *filter->Expression).size())) << context;
            ++checked;
            if (f % 5 == 0) {
                // Upkeep per record, then a rebuild from the table.
                for (int e = 0; e < 3; ++e) {
                    if (Chance(50)) AppendRandom(*cursor);
                    else EditRandom(*cursor, Chance(50));
                }
                plain->Refresh();
                ASSERT_EQ(Visible(*cursor), Expected(*plain, *filter->Expression)) << "after edits: " << context;
                cursor->ActivateFilter(nullptr);
                ASSERT_EQ(Visible(*cursor), Expected(*plain, *filter->Expression)) << "rebuilt: " << context;
            }
        }
    }
    EXPECT_GT(checked, rounds * 10);
    EXPECT_GT(indexed, checked / 5);
    EXPECT_GT(textIndexed, 0);  // TEXTSEARCH answered through the full-text index
}

}  // namespace
}  // namespace varnok3::testing
