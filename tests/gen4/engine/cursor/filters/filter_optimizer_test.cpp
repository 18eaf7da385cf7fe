// Filters answered through indexes: grades, estimates, AND reordering, key
// ranges on ascending and descending indexes, and random filters over random
// tables whose optimised answer must equal testing every record.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_optimizer.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/engine/cursor/text_index_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Fields: A integer (indexed), B integer (not indexed), S string 6 (indexed).
struct TableShape {
    // Applies to both secondary indexes, ByA and ByS, so one flag turns the whole table's key
    // ranges around.
    bool Descending = false;
    // Reaches only ByS; ByA is on a number and has no case to ignore.
    bool TextCaseInsensitive = false;
};

// One table "T" with a cursor open on it, built afresh by each test that needs it. Tests append
// rows through Cursor, add filters with Add, and read the answer from Cursor->Position after
// activating a filter.
class OptimizerTable {
public:
    explicit OptimizerTable(TableShape shape) {
        // The numbers 1 and 3 given here are the ones the index definitions below refer to. B
        // stays without an index so that conditions on it have to be answered by reading records.
        Fields = LayOut({MakeField(1, "A", dtInteger), MakeField(2, "B", dtInteger),
                         MakeField(3, "S", dtString, 6)});
        Program.MakeTable("T", CursorTableDefinition(
                                   Fields, {TIndexDescriptor::DefaultPrimary(),
                                            MakeFilterIndex(Fields, "ByA", {{1, shape.Descending}}, false),
                                            MakeFilterIndex(Fields, "ByS", {{3, shape.Descending}}, false,
                                                            shape.TextCaseInsensitive)}));
        Cursor = Program.Open("T", true);
    }

    // With the defaults a trailing asterisk in a text literal asks for a prefix: S = 'x*' keeps
    // both 'x' and 'xy'. The random test turns noPartialCompare on for about half of its filters.
    TFilter* Add(const std::string& text, bool costed = false, bool caseInsensitive = false,
                 bool noPartialCompare = false) {
        return Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, costed, caseInsensitive,
                                 noPartialCompare);
    }

    // Members are destroyed in reverse order of declaration, so the cursor goes before the program
    // that opened it. Keep Cursor declared after Program.
    std::vector<TFieldDescriptor> Fields;
    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

FilterValue Num(int32_t n) { return {n, std::nullopt}; }
FilterValue Txt(const std::string& s) { return {std::nullopt, s}; }
// Neither the number nor the text is set, which AppendRow stores as NULL whatever the field's
// type.
const FilterValue Null{};

TEST(FilterOptimizerTest, GradesFollowWhatTheIndexesAnswer) {
    OptimizerTable t({});
    // A runs through 0 to 9 three times, so A = 1 holds for records 1, 11 and 21. S alternates
    // between "odd" and "Even".
    for (int32_t i = 1; i <= 30; ++i) AppendRow(*t.Cursor, {Num(i % 10), Num(i), Txt(i % 2 ? "odd" : "Even")});
    struct Case {
        std::string Text;
        bool CaseInsensitive;
        uint8_t Level;
    };
    // An OR needs indexes on both sides, because a record that fails the indexed side may still
    // pass the other. An AND gains from one indexed side alone, since that side already rules
    // records out. That is why A = 1 with B = 2 is unoptimized under OR but partially optimized
    // under AND.
    const std::vector<Case> cases = {
        {"A = 1", false, olOptimized},
        {"B = 2", false, olUnoptimized},
        {"A = 1 OR B = 2", false, olUnoptimized},
        {"A = 1 AND B = 2", false, olPartiallyOptimized},
        {"A = 1 OR A > 7", false, olOptimized},
        {"NOT (A = 1)", false, olPartiallyOptimized},
        {"A IN (1, 3)", false, olOptimized},
        {"A BETWEEN 2 AND 4", false, olOptimized},
        {"S = 'odd'", false, olOptimized},
        {"S = 'odd'", true, olUnoptimized},  // the index on S minds case
        {"S <> 'od*'", false, olPartiallyOptimized},
        {"S LIKE 'o_d'", false, olUnoptimized},
        {"S = 'toolongtext'", false, olUnoptimized},  // no key holds it
        {"A + 1 = 2", false, olUnoptimized},
        {"1 = 1", false, olOptimized},
    };
    for (const Case& c : cases) {
        TFilter* filter = t.Add(c.Text, false, c.CaseInsensitive);
        // The grade is there as soon as the filter is added; activation is not needed for it.
        EXPECT_EQ(filter->OptimizationLevel, c.Level) << c.Text;
        t.Cursor->ActivateFilter(filter);
        // The set of records must be right at whatever grade, so this also covers the part of a
        // condition that the indexes leave open.
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), ReferenceRecords(*t.Cursor, *filter)) << c.Text;
        t.Cursor->DropFilter(filter);
    }
    EXPECT_STREQ(OptimizationLevelName(olPartiallyOptimized), "PARTIALLY-OPTIMIZED");
    EXPECT_STREQ(OptimizationLevelName(olOptimized), "OPTIMIZED");
}

TEST(FilterOptimizerTest, ACaseInsensitiveIndexAnswersCaseInsensitiveFilters) {
    OptimizerTable t({.TextCaseInsensitive = true});
    // Records 1, 2 and 5 are the same word in different case. "Abd" differs in its last letter,
    // and "b" in its length too.
    for (const char* s : {"abc", "ABC", "Abd", "b", "aBc"}) AppendRow(*t.Cursor, {Num(1), Num(1), Txt(s)});
    TFilter* filter = t.Add("S = 'ABC'", false, true);
    EXPECT_EQ(filter->OptimizationLevel, olOptimized);
    t.Cursor->ActivateFilter(filter);
    EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), (std::vector<int32_t>{1, 2, 5}));
    // UPPER on both sides asks for the same thing as the case-insensitive flag, so the index
    // serves it although the flag is off.
    EXPECT_EQ(t.Add("UPPER(S) = UPPER('abd')")->OptimizationLevel, olOptimized);
    // The same text as the first filter, this time without the flag: the grade depends on how the
    // filter compares, not only on the field.
    EXPECT_EQ(t.Add("S = 'ABC'")->OptimizationLevel, olUnoptimized) << "no index minds case";
}

TEST(FilterOptimizerTest, CostedGradesEstimateCountsAndDemoteTheDearSide) {
    OptimizerTable t({});
    // A is unique from 1 to 200, while S = 'odd' holds for 100 records. The expected counts below
    // follow from this.
    for (int32_t i = 1; i <= 200; ++i) AppendRow(*t.Cursor, {Num(i), Num(i % 3), Txt(i % 2 ? "odd" : "even")});
    TFilter* one = t.Add("A = 5", true);
    EXPECT_EQ(one->Tree->EstimatedCount, 1);
    const int32_t keySize = 4 + 1 + 4;  // the value, its NULL byte, the record id
    // The key size is 9, and 9 * 0.4 = 3.6 is cut to 3 by the cast, so the expected cost is 12.
    // Rounding instead of cutting would give 13.
    EXPECT_EQ(one->Tree->EstimatedCost, keySize + int64_t(keySize * 0.4));
    // Records 151 to 200 qualify, which makes 50; the next filter leaves out just record 7 and
    // keeps 199 of 200.
    EXPECT_EQ(t.Add("A > 150", true)->Tree->EstimatedCount, 50);
    EXPECT_EQ(t.Add("A <> 7", true)->Tree->EstimatedCount, 199);

    // The cheap condition moves to the front; the other is read on its records.
    TFilter* both = t.Add("S = 'odd' AND A = 5", true);
    EXPECT_TRUE(both->Reordered);
    // An ASSERT, because the next check reads through Left->Left and needs a comparison node
    // there.
    ASSERT_EQ(both->Tree->Left->Code, ocEqual);
    EXPECT_EQ(both->Tree->Left->Left->Name, "A");
    // Both fields have an index, so without demotion the AND would count as fully optimized.
    // Reading S on the one record that A = 5 leaves is cheaper than collecting 100 keys, and the
    // filter as a whole drops to partially optimized.
    EXPECT_EQ(both->Tree->Right->OptimizationLevel, olUnoptimized) << "demoted";
    EXPECT_EQ(both->OptimizationLevel, olPartiallyOptimized);
    t.Cursor->ActivateFilter(both);
    // Record 5 has an odd number, so it also passes the demoted condition S = 'odd'.
    EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), (std::vector<int32_t>{5}));

    // Without costs an indexed condition goes before one that is not.
    TFilter* plain = t.Add("B = 1 AND A < 10");
    EXPECT_TRUE(plain->Reordered);
    EXPECT_EQ(plain->Tree->Left->Left->Name, "A");
}

// The view a costed filter estimates through belongs to the table's index
// file; rewriting the closed table replaces that file, and the next filter
// after the cursor opens again must estimate on the new one.
TEST(FilterOptimizerTest, ACostedFilterAfterTheTableWasRewrittenUsesTheNewIndexes) {
    OptimizerTable t({});
    for (int32_t i = 1; i <= 30; ++i) AppendRow(*t.Cursor, {Num(i % 10), Num(i), Txt("x")});
    // The first round runs on the table as appended, the second and third on a rewritten one. The
    // same cursor object serves all three, so an estimate must not lean on anything kept from
    // before the rewrite.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TFilter* filter = t.Add("A >= 5", true);
        EXPECT_EQ(filter->OptimizationLevel, olOptimized);
        t.Cursor->ActivateFilter(filter);
        // A holds 0 to 9 three times over, so the values 5 to 9 give 5 * 3 = 15 records.
        EXPECT_EQ(t.Cursor->GetRecordCount(), 15);
        t.Cursor->DropFilter(filter);
        // The order matters: the filter is dropped and the cursor closed before the table is
        // rewritten, and the cursor is opened again before the next filter is added.
        t.Cursor->CloseCursor();
        t.Cursor->OptimizeTable("ByA", true);
        t.Cursor->OpenCursor();
    }
}

TEST(FilterOptimizerTest, NullsAndDeletedSlotsInKeyRanges) {
    OptimizerTable t({});
    AppendRow(*t.Cursor, {Num(5), Num(0), Txt("x")});
    AppendRow(*t.Cursor, {Null, Num(0), Null});
    AppendRow(*t.Cursor, {Num(7), Num(0), Txt("xy")});
    AppendRow(*t.Cursor, {Num(9), Num(0), Txt("y")});
    // DeleteRecord takes the record's image, so it is read first. Record 4 has A = 9 and would
    // pass A <> 5, yet it must appear in none of the lists below.
    std::vector<uint8_t> last = ReadImage(*t.Cursor, 4);
    t.Cursor->DeleteRecord(last.data());
    struct Case {
        std::string Text;
        std::vector<int32_t> Records;
    };
    // The lists fix how NULL behaves in record 2. It passes A <> 5, A = NULL, A >= NULL and the
    // negated conditions, but not A > NULL. It fails A < 7.5 as a number, yet passes S < 'xa' as a
    // text. A fractional bound is not rounded: A = 2.5 finds nothing, and A < 7.5 still includes
    // 7.
    const std::vector<Case> cases = {
        {"A <> 5", {2, 3}},          {"A > NULL", {}},        {"A = NULL", {2}},
        {"A BETWEEN 5 AND NULL", {}}, {"A >= NULL", {2}},      {"S = 'x*'", {1, 3}},
        {"NOT (S = 'x*')", {2}},     {"S < 'xa'", {1, 2}},    {"A NOT BETWEEN 6 AND 8", {1, 2}},
        {"A NOT IN (5, 7)", {2}},    {"A = 2.5", {}},         {"A < 7.5", {1, 3}},
    };
    for (const Case& c : cases) {
        TFilter* filter = t.Add(c.Text);
        t.Cursor->ActivateFilter(filter);
        // Compared with lists written by hand, not with ReferenceRecords, so a wrong rule for NULL
        // shows even when indexes and record tests agree on it.
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), c.Records) << c.Text;
        t.Cursor->DropFilter(filter);
    }
}

// ---- Random filters against testing every record --------------------------------

std::string RandomCondition(std::mt19937& random, int depth) {
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    // Depth falls by one with each nested call, and at depth 0 only a plain condition is left, so
    // the recursion ends.
    if (depth > 0 && pick(3) == 0) {
        const char* op = pick(2) ? " AND " : " OR ";
        return "(" + RandomCondition(random, depth - 1) + op + RandomCondition(random, depth - 1) + ")";
    }
    if (depth > 0 && pick(8) == 0) return "NOT (" + RandomCondition(random, depth - 1) + ")";
    static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const std::string op = ops[pick(6)];
    // Five picks in eight give a whole number from -1 to 10, the very range the rows use. The
    // others give NULL, a value halfway between two keys such as 3.5, or 100000, which lies beyond
    // the last key.
    auto number = [&] {
        switch (pick(8)) {
            case 0: return std::string("NULL");
            case 1: return std::to_string(pick(12)) + ".5";
            case 2: return std::string("100000");
            default: return std::to_string(pick(12) - 1);
        }
    };
    // 'b' and 'B' differ only in case, and 'zz' is a text no row holds. The pick of 10 must match
    // the length of the list.
    auto text = [&] {
        static const char* texts[] = {"'a'", "'ab'", "'abc'", "'b'", "'B'", "'ba'", "'zz'", "NULL", "'a*'", "'b*'"};
        return std::string(texts[pick(10)]);
    };
    // About one numeric condition in three falls on the field without an index, which mixes the
    // grades within one filter.
    const char* column = pick(3) == 0 ? "B" : "A";
    switch (pick(6)) {
        case 0: return std::string("S ") + op + " " + text();
        case 1: return std::string(column) + " IN (" + number() + ", " + number() + ")";
        // The two bounds are drawn independently, so the lower may exceed the upper and the range
        // may be empty.
        case 2: return std::string(column) + (pick(2) ? " NOT" : "") + " BETWEEN " + number() + " AND " + number();
        case 3: return std::string("S") + (pick(2) ? " NOT" : "") + " BETWEEN " + text() + " AND " + text();
        default: return std::string(column) + " " + op + " " + number();
    }
}

// One seed drives the rows as well as the filters. The function returns void because the ASSERT
// macros inside it need that; a failure ends this call only, and the caller goes on with its next
// seed.
void CheckRandomFilters(TableShape shape, uint32_t seed) {
    OptimizerTable t(shape);
    std::mt19937 random(seed);
    static const char* texts[] = {"a", "ab", "abc", "b", "B", "ba", "bb", "z"};
    for (int32_t i = 0; i < 120; ++i) {
        FilterValue a = random() % 6 == 0 ? Null : Num(int32_t(random() % 12) - 1);
        FilterValue b = random() % 6 == 0 ? Null : Num(int32_t(random() % 12) - 1);
        FilterValue s = random() % 6 == 0 ? Null : Txt(texts[random() % 8]);
        AppendRow(*t.Cursor, {a, b, s});
    }
    // Deletes records 3, 10, 17 and so on up to 115, 17 in all, so that slots without a live
    // record lie among the others.
    for (int32_t n = 3; n <= 120; n += 7) {
        std::vector<uint8_t> image = ReadImage(*t.Cursor, n);
        t.Cursor->DeleteRecord(image.data());
    }
    int32_t answeredByIndexes = 0;
    for (int32_t i = 0; i < 150; ++i) {
        const std::string text = RandomCondition(random, 3);
        const bool costed = random() % 2 == 0;
        const bool caseInsensitive = random() % 4 == 0;
        TFilter* filter = t.Add(text, costed, caseInsensitive, random() % 2 == 0);
        // Partly optimized filters count here too, since indexes contribute to them.
        if (filter->OptimizationLevel != olUnoptimized) ++answeredByIndexes;
        t.Cursor->ActivateFilter(filter);
        ASSERT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), ReferenceRecords(*t.Cursor, *filter))
            << text << " level " << int(filter->OptimizationLevel) << " seed " << seed;
        // The count is kept beside the bitmap, so it is checked on its own: a right bitmap does
        // not prove a right count.
        ASSERT_EQ(t.Cursor->Position.FilteredCount, int32_t(ReferenceRecords(*t.Cursor, *filter).size()));
        t.Cursor->DropFilter(filter);
    }
    // The comparison is only worth something when indexes answer often.
    EXPECT_GT(answeredByIndexes, 50) << "seed " << seed;
}

TEST(FilterOptimizerTest, RandomFiltersOnAscendingIndexesMatchEveryRecordTested) {
    for (uint32_t seed : {1u, 2u, 3u}) CheckRandomFilters({}, seed);
}

TEST(FilterOptimizerTest, RandomFiltersOnDescendingIndexesMatchEveryRecordTested) {
    for (uint32_t seed : {4u, 5u}) CheckRandomFilters({.Descending = true}, seed);
}

TEST(FilterOptimizerTest, RandomFiltersOnACaseInsensitiveIndexMatchEveryRecordTested) {
    CheckRandomFilters({.TextCaseInsensitive = true}, 6);
}

// Ranges over an index of many leaves: a bound may fall inside a leaf, on its
// first or last key, or between leaves, and a range may cover whole leaves.
// Record r holds A = r, except every 50th (NULL); some slots are deleted.
void CheckRangesAcrossLeaves(TableShape shape) {
    OptimizerTable t(shape);
    constexpr int32_t Rows = 3000;
    auto isNull = [](int32_t r) { return r % 50 == 0; };
    // B and S play no part in the conditions here; only A decides the expected records.
    for (int32_t r = 1; r <= Rows; ++r) AppendRow(*t.Cursor, {isNull(r) ? Null : Num(r), Num(r % 7), Txt("a")});
    for (int32_t r = 5; r <= Rows; r += 97) {
        std::vector<uint8_t> image = ReadImage(*t.Cursor, r);
        t.Cursor->DeleteRecord(image.data());
    }
    // Record numbers start at 1, so element 0 stays unused and the vector has one element more
    // than there are rows.
    std::vector<bool> deleted(Rows + 1, false);
    for (int32_t r = 1; r <= Rows; ++r)
        deleted[size_t(r)] = ReadImage(*t.Cursor, r)[TDataFileLayout::StatusOffset] == TDataFileLayout::StatusDeleted;
    struct Case {
        std::string Text;
        std::function<bool(int32_t r)> Holds;  // for a record whose A is not NULL
        bool NullHolds;
    };
    // The bounds run 0, 61, 122 and so on to 2989. The first lies below all keys, and for the last
    // the BETWEEN reaches 3889, past the highest key.
    for (int32_t k = 0; k <= Rows + 1; k += 61) {
        const std::string n = std::to_string(k);
        const std::vector<Case> cases = {
            {"A < " + n, [k](int32_t r) { return r < k; }, false},
            {"A >= " + n, [k](int32_t r) { return r >= k; }, false},
            {"A = " + n, [k](int32_t r) { return r == k; }, false},
            {"A <> " + n, [k](int32_t r) { return r != k; }, true},
            {"A BETWEEN " + n + " AND " + std::to_string(k + 900),
             [k](int32_t r) { return r >= k && r <= k + 900; }, false},
        };
        for (const Case& c : cases) {
            std::vector<int32_t> expected;
            // Expected records are collected in record order, whichever way the index runs, so
            // ascending and descending tables are held to the same list.
            for (int32_t r = 1; r <= Rows; ++r)
                if (!deleted[size_t(r)] && (isNull(r) ? c.NullHolds : c.Holds(r))) expected.push_back(r);
            TFilter* filter = t.Add(c.Text);
            // Without this check a filter that fell back to reading records would pass, and the
            // key ranges would go untested.
            ASSERT_EQ(filter->OptimizationLevel, olOptimized) << c.Text;
            t.Cursor->ActivateFilter(filter);
            ASSERT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), expected) << c.Text;
            ASSERT_EQ(t.Cursor->Position.FilteredCount, int32_t(expected.size())) << c.Text;
            t.Cursor->DropFilter(filter);
        }
    }
}

TEST(FilterOptimizerTest, RangesAcrossManyLeavesMatchEveryRecordTested) {
    CheckRangesAcrossLeaves({});
    CheckRangesAcrossLeaves({.Descending = true});
}

TEST(FilterOptimizerTest, KeysStepInIndexOrderAndCarry) {
    OptimizerTable t({.Descending = true});
    ASSERT_TRUE(t.Cursor->SelectIndexForField(1, false, false));
    TKeyBuffer key{};
    // The first byte tells a value (1) from NULL (0); the four bytes of the integer follow, five
    // in all.
    key[0] = 1;
    key[4] = 0xFF;
    t.Cursor->IncrementKey(key.data(), 4, 5);  // descending: a step up in index order lowers the byte
    EXPECT_EQ(key[4], 0xFE);
    // Neither of the last two bytes can go below 0, so each wraps to 0xFF and the step moves on to
    // the byte before it.
    key[4] = 0;
    key[3] = 0;
    t.Cursor->IncrementKey(key.data(), 4, 5);
    EXPECT_EQ(key[4], 0xFF) << "carries";
    EXPECT_EQ(key[3], 0xFF);

    // Switches to the index on S. The calls below that name no index work on the selected one.
    ASSERT_TRUE(t.Cursor->SelectIndexForField(3, false, false));
    TKeyBuffer low{};
    TKeyBuffer high{};
    t.Cursor->MinimalKey(low.data());
    t.Cursor->MaximalKey(high.data());
    EXPECT_EQ(low[0], 1) << "a descending field starts with its values";
    EXPECT_EQ(high[0], 0);
    // By plain byte order low would come after high, since it starts with 1 and high with 0. The
    // comparator has to apply the descending direction to put them right.
    EXPECT_LT(t.Cursor->GetFilterIndex().Comparator.CompareKeys(low.data(), high.data(),
                                                                 t.Cursor->GetFilterIndex().KeySize),
              0);
    EXPECT_EQ(t.Cursor->NextCollationChar('a'), 'b');
    EXPECT_TRUE(t.Cursor->IsCollationMax(0xFF));
}

// ---- Full-text searches through the word keys ----------------------------------------------

TFilter* AddTextFilter(TDataCursor& cursor, const std::string& text, bool costed = false) {
    // Case-insensitive comparison and the ban on partial compares both stay off; the searches
    // bring their own rules for words and prefixes.
    return cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, costed, false, false);
}

TEST(FilterOptimizerTest, TextSearchesEqualToTrueOnIndexedFieldsUseTheWordKeys) {
    CursorProgram program;
    MakeTextTable(program, "Docs");
    auto cursor = program.Open("Docs", true);
    const int32_t first = AppendTextRow(*cursor, {"alpha beta", "database notes", "alpha"});
    const int32_t second = AppendTextRow(*cursor, {"beta gamma", "betamax tapes", std::nullopt});
    // A row of NULLs only: no word can be found in it, but it passes a negated search and a search
    // that has no words to look for.
    const int32_t third = AppendTextRow(*cursor, {std::nullopt, std::nullopt, std::nullopt});
    // This row would match 'alpha' in Title and 'dat*' in Body, so its absence from the lists
    // shows that deleted records are left out.
    std::vector<uint8_t> image = ReadImage(*cursor, AppendTextRow(*cursor, {"alpha", "data", std::nullopt}));
    cursor->DeleteRecord(image.data());  // the record the cursor stands on
    struct Case {
        std::string Text;
        uint8_t Level;
        std::vector<int32_t> Records;
    };
    // All words of a search must occur: 'alpha beta' keeps only the first record, while 'beta'
    // keeps two. A search made up of stop words, or empty, asks for nothing and keeps even the
    // record of NULLs. Note has no word keys, so its search is answered by reading records.
    const std::vector<Case> cases = {
        {"TEXTSEARCH('alpha beta' IN Title) = TRUE", olOptimized, {first}},
        {"TEXTSEARCH('beta' IN Title) = TRUE", olOptimized, {first, second}},
        {"TEXTSEARCH('beta*' IN Body) = TRUE", olOptimized, {second}},
        {"TEXTSEARCH('dat*' IN Body) = TRUE", olOptimized, {first}},
        {"TRUE = TEXTSEARCH('gamma' IN Title)", olOptimized, {second}},
        {"NOT (TEXTSEARCH('alpha' IN Title) = TRUE)", olPartiallyOptimized, {second, third}},
        {"TEXTSEARCH('the of' IN Title) = TRUE", olOptimized, {first, second, third}},
        {"TEXTSEARCH('' IN Body) = TRUE", olOptimized, {first, second, third}},
        {"TEXTSEARCH('alpha' IN Title) = TRUE OR TEXTSEARCH('tapes' IN Body) = TRUE", olOptimized,
         {first, second}},
        {"TEXTSEARCH('alpha' IN Note) = TRUE", olUnoptimized, {first}},
        {"TEXTSEARCH('alpha' IN Title) = FALSE", olUnoptimized, {second, third}},
        {"TEXTSEARCH('alpha' IN Title)", olOptimized, {first}},  // taken as = TRUE
    };
    for (const Case& c : cases) {
        TFilter* filter = AddTextFilter(*cursor, c.Text);
        EXPECT_EQ(filter->OptimizationLevel, c.Level) << c.Text;
        cursor->ActivateFilter(filter);
        EXPECT_EQ(SetRecords(cursor->Position.FilterBitmap), c.Records) << c.Text;
        cursor->DropFilter(filter);
    }
}

TEST(FilterOptimizerTest, TextSearchesAreEstimatedAsFreeWithoutKeyCounts) {
    CursorProgram program;
    MakeTextTable(program, "Docs");
    auto cursor = program.Open("Docs");
    // "alpha" stands in all 30 rows and "beta" only in the 10 where i is divisible by 3.
    for (int32_t i = 0; i < 30; ++i) AppendTextRow(*cursor, {i % 3 ? "alpha" : "alpha beta", std::nullopt, std::nullopt});
    // The branches of the full-text index carry no key counts.
    TFilter* filter = AddTextFilter(*cursor, "TEXTSEARCH('alpha beta' IN Title) = TRUE", true);
    EXPECT_EQ(filter->Tree->EstimatedCount, 0);
    // Thirty keys fit one leaf, which counts them: the rarest word counts.
    EXPECT_EQ(cursor->EstimateTextSearchCount(TextTitleField, "Title", 10, "alpha beta"), 10);
    // The 5 is the length of "the a", as 10 is that of "alpha beta". No word remains to be looked
    // up, so the estimate is 0.
    EXPECT_EQ(cursor->EstimateTextSearchCount(TextTitleField, "Title", 5, "the a"), 0);
}

// Random full-text filters over a table with deleted slots, accented words
// under a linguistic locale, stop words and prefixes: the word keys must give
// what testing every record gives.
void CheckRandomTextSearches(uint32_t localeId, uint32_t seed) {
    CursorProgram program;
    MakeTextTable(program, "Docs", localeId);
    auto cursor = program.Open("Docs", true);
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return size_t(random() % uint32_t(n)); };
    // "\xC9" and "clair" are separate literals because a hex escape takes in all hex digits that
    // follow, and the c would become part of it. The pick of 20 in the text generator must match
    // the length of this list.
    static const char* vocabulary[] = {"alpha", "Alpha", "alphabet", "alpine", "beta", "b\xEAta", "betamax",
                                       "caf\xE9", "cafe", "CAF\xC9S", "data", "database", ("\xC9" "clair"), "eclair",
                                       "the", "a", "of", "zeta", "z42", "under_score"};
    // Joins up to five words, possibly repeated. Zero words give an empty text, which is a
    // different case from the NULL that the next generator can return.
    auto text = [&] {
        std::string t;
        const size_t words = pick(6);
        for (size_t i = 0; i < words; ++i) t += std::string(i ? (pick(2) ? " " : ", ") : "") + vocabulary[pick(20)];
        return t;
    };
    auto optional = [&]() -> std::optional<std::string> {
        if (pick(6) == 0) return std::nullopt;
        return text();
    };
    for (int32_t i = 0; i < 120; ++i) AppendTextRow(*cursor, {optional(), optional(), std::nullopt});
    // Deletes records 2, 11, 20 and so on up to 119, 14 in all.
    for (int32_t n = 2; n <= 120; n += 9) {
        std::vector<uint8_t> image = ReadImage(*cursor, n);
        cursor->DeleteRecord(image.data());
    }
    // Beside plain words and prefixes the list holds stop words, an empty search, a lone asterisk
    // and words no row contains. The pick of 21 below must match its length.
    static const char* searches[] = {"alpha", "ALPHA beta", "al*", "alph*", "bet*", "b\xEAt*", "caf*", "cafe",
                                     ("\xE9" "c*"), "eclair", "data*", "the", "the of", "", "*", "th*", "a*",
                                     "zeta z42", "missing", "under*", "alpha missing*"};
    // A std::function, because the lambda calls itself by name and so needs a declared type.
    std::function<std::string(int)> condition = [&](int depth) -> std::string {
        if (depth > 0 && pick(3) == 0)
            return "(" + condition(depth - 1) + (pick(2) ? " AND " : " OR ") + condition(depth - 1) + ")";
        if (depth > 0 && pick(6) == 0) return "NOT (" + condition(depth - 1) + ")";
        return std::string("TEXTSEARCH('") + searches[pick(21)] + "' IN " + (pick(2) ? "Title" : "Body") + ") = TRUE";
    };
    for (int32_t i = 0; i < 80; ++i) {
        const std::string filterText = condition(2);
        TFilter* filter = AddTextFilter(*cursor, filterText, pick(2) == 0);
        // Each leaf is a search on Title or Body compared with TRUE, which the word keys can
        // answer, so no combination by AND, OR or NOT may fall to unoptimized.
        EXPECT_NE(filter->OptimizationLevel, olUnoptimized) << filterText;
        cursor->ActivateFilter(filter);
        ASSERT_EQ(SetRecords(cursor->Position.FilterBitmap), ReferenceRecords(*cursor, *filter))
            << filterText << " locale " << localeId << " seed " << seed;
        cursor->DropFilter(filter);
    }
}

TEST(FilterOptimizerTest, RandomTextSearchesByWordKeysMatchEveryRecordTested) {
    CheckRandomTextSearches(0, 7);
    CheckRandomTextSearches(1036, 8);  // French: accents ignored, case ignored
}

}  // namespace
}  // namespace varnok4_test
