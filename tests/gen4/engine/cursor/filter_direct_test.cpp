// A filter that compares one unindexed column with a constant is answered
// record by record straight from the cached record images; its records must be
// those the expression evaluator passes, NULLs, case and prefixes included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/engine/cursor/filter_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Fields: B integer, S string 6, K integer (indexed, so that the filters on B
// and S are answered record by record).
class DirectTable {
public:
    DirectTable() {
        Fields = LayOut({MakeField(1, "B", dtInteger), MakeField(2, "S", dtString, 6), MakeField(3, "K", dtInteger)});
        Program.MakeTable("T", CursorTableDefinition(Fields, {TIndexDescriptor::DefaultPrimary(),
                                                              MakeFilterIndex(Fields, "ByK", {{3}}, false)}));
        Cursor = Program.Open("T", true);
        const FilterValue null{};
        const std::vector<std::pair<FilterValue, FilterValue>> rows = {
            {{-3, {}}, {{}, "ab"}}, {null, {{}, "AB"}},   {{0, {}}, null},      {{7, {}}, {{}, "abc"}},
            {{7, {}}, {{}, "b"}},   {{2147483647, {}}, {{}, "Ab"}}, {null, null}, {{1, {}}, {{}, "a"}},
        };
        int32_t k = 0;
        for (const auto& [b, s] : rows) AppendRow(*Cursor, {b, s, {++k, {}}});
        // A deleted slot never passes.
        std::vector<uint8_t> image = ReadImage(*Cursor, 5);
        Cursor->DeleteRecord(image.data());
    }

    std::vector<TFieldDescriptor> Fields;
    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

TEST(FilterDirectComparisonTest, ColumnAgainstConstantMatchesTheEvaluator) {
    DirectTable t;
    struct Case {
        std::string Text;
        bool CaseInsensitive = false;
        bool NoPartialCompare = false;
    };
    std::vector<Case> cases;
    for (const char* op : {"=", "<>", "<", ">", "<=", ">="}) {
        for (const char* constant : {"7", "-3", "NULL", "2147483647", "0"})
            cases.push_back({std::string("B ") + op + " " + constant});
        for (const char* constant : {"'ab'", "'AB'", "'b'", "''", "NULL", "'abcdef'"})
            cases.push_back({std::string("S ") + op + " " + constant});
    }
    // Compare nodes: case-insensitive equality and prefixes.
    for (const char* text : {"S = 'ab'", "S <> 'ab'", "S = 'a*'", "S <> 'A*'", "S = 'AB*'"}) {
        cases.push_back({text, true});
        cases.push_back({text, false});
        cases.push_back({text, true, true});
    }
    int32_t direct = 0;
    for (const Case& c : cases) {
        TFilter* filter =
            t.Cursor->AddFilter(nullptr, c.Text, nullptr, false, nullptr, false, false, c.CaseInsensitive,
                                c.NoPartialCompare);
        ASSERT_EQ(filter->OptimizationLevel, olUnoptimized) << c.Text;
        if (TDirectComparison(*t.Cursor, filter->Tree).Usable()) ++direct;
        t.Cursor->ActivateFilter(filter);
        const std::vector<int32_t> expected = ReferenceRecords(*t.Cursor, *filter);
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), expected)
            << c.Text << (c.CaseInsensitive ? " case-insensitive" : "") << (c.NoPartialCompare ? " whole" : "");
        EXPECT_EQ(t.Cursor->Position.FilteredCount, int32_t(expected.size())) << c.Text;
        t.Cursor->DropFilter(filter);
    }
    // Every case but the ones the preparation turned into TRUE = TRUE.
    EXPECT_GE(direct, int32_t(cases.size()) - 6);
}

TEST(FilterDirectComparisonTest, OtherTreesAreLeftToTheEvaluator) {
    DirectTable t;
    for (const char* text : {"B + 1 > 2", "B > 1 AND B < 9", "S LIKE 'a_'", "NOT (B = 7)", "UPPER(S) = 'AB'"}) {
        TFilter* filter = t.Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
        EXPECT_FALSE(TDirectComparison(*t.Cursor, filter->Tree).Usable()) << text;
        t.Cursor->ActivateFilter(filter);
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), ReferenceRecords(*t.Cursor, *filter)) << text;
        t.Cursor->DropFilter(filter);
    }
}

}  // namespace
}  // namespace varnok4_test
