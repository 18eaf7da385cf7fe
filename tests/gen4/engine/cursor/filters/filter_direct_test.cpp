// A filter that compares one unindexed column with a constant is answered
// record by record straight from the cached record images; its records must be
// those the expression evaluator passes, NULLs, case and prefixes included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen4/support/bcd.h"

#include "gen4/engine/cursor/filters/filter_test_support.h"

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
    for (const char* text : {"B + 1 > 2", "B > 1 AND B + 1 < 9", "S LIKE 'a_'", "NOT (B = 7)", "UPPER(S) = 'AB'"}) {
        TFilter* filter = t.Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
        EXPECT_FALSE(TDirectComparison(*t.Cursor, filter->Tree).Usable()) << text;
        t.Cursor->ActivateFilter(filter);
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), ReferenceRecords(*t.Cursor, *filter)) << text;
        t.Cursor->DropFilter(filter);
    }
}


// Fields of every kind the direct answer reads, none indexed but K: I integer,
// L largeint, F float, D date, T timestamp, M decimal, Z boolean, S string 8,
// K integer. More rows than the test engine's data cache holds, so that the
// filters also read windows of records straight from the file (enciphered
// ones, too, in an encrypted table).
class TypedTable {
public:
    static constexpr int32_t Rows = 1500;

    explicit TypedTable(bool encrypted = false) {
        Fields = LayOut({MakeField(1, "I", dtInteger), MakeField(2, "L", dtLargeInt), MakeField(3, "F", dtFloat),
                         MakeField(4, "D", dtDate), MakeField(5, "T", dtTimestamp), MakeField(6, "M", dtBCD),
                         MakeField(7, "Z", dtBoolean), MakeField(8, "S", dtString, 8), MakeField(9, "K", dtInteger)});
        CursorTableDefinition definition(Fields, {TIndexDescriptor::DefaultPrimary(),
                                                  MakeFilterIndex(Fields, "ByK", {{9}}, false)});
        if (encrypted) {
            definition.Files.Encrypted = true;
            definition.Files.Password = "typed";
            Program.Program.Session->AddPassword("typed");
        }
        Program.MakeTable("T", definition);
        Cursor = Program.Open("T", true);
        static const char* const texts[] = {"ab", "AB", "b", "abc", "Ab", "a"};
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        for (int32_t k = 1; k <= Rows; ++k) {
            Cursor->InitRecordBuffer(record.data());
            // Every seventh row leaves a field NULL, a different one each time.
            const int32_t nullField = k % 7 == 0 ? 1 + (k / 7) % 8 : 0;
            const int32_t i = k % 11 - 5;
            const int64_t l = int64_t(k % 13 - 6) * 1000000000LL;
            const double f = (k % 9) * 0.5 - 2.0;
            const int32_t d = 693594 + 43830 + k % 5;  // 2020-01-01 and the four days after it
            const double t = (693594.0 + 43830 + k % 4) * 86400000.0 + (k % 3) * 43200000.0;
            uint8_t m[BcdValueSize];
            WriteBcd(CurrencyToBCD(TCurrency(k % 6 - 2) * 5000, TDecimalScale{2}), m);
            const int16_t z = int16_t(k % 3 == 0 ? 0 : (k % 3 == 1 ? 1 : -1));
            const void* values[] = {&i, &l, &f, &d, &t, m, &z, texts[k % 6], &k};
            for (int32_t n = 1; n <= 9; ++n) Cursor->PutField(n, record.data(), n == nullField ? nullptr : values[n - 1]);
            Cursor->AppendRecord(record.data());
        }
        // Deleted slots never pass.
        for (int32_t n : {3, 700, 1499}) {
            std::vector<uint8_t> image = ReadImage(*Cursor, n);
            Cursor->DeleteRecord(image.data());
        }
    }

    std::vector<TFieldDescriptor> Fields;
    CursorProgram Program;
    std::unique_ptr<TDataCursor> Cursor;
};

// Each filter's records against the evaluator's verdict on every record; the
// conditions of the lists below must all be answered directly.
class TypedFilters : public testing::TestWithParam<bool> {};

TEST_P(TypedFilters, TypedColumnsAndTheirCombinationsMatchTheEvaluator) {
    TypedTable t(GetParam());
    std::vector<std::string> direct;
    const std::vector<std::pair<const char*, std::vector<const char*>>> constants = {
        {"I", {"0", "-5", "3", "NULL", "2.5", "4000000000"}},
        {"L", {"0", "-6000000000", "NULL", "1.5"}},
        {"F", {"0", "-2", "0.5", "1", "NULL"}},
        {"D", {"'2020-01-03'", "NULL"}},
        {"T", {"'2020-01-02 12:00:00'", "'2020-01-02'", "NULL"}},
        {"M", {"0", "-1", "0.5", "NULL"}},
        {"S", {"'ab'", "'b'", "''", "NULL"}},
    };
    for (const auto& [column, values] : constants)
        for (const char* op : {"=", "<>", "<", ">", "<=", ">="})
            for (const char* value : values) direct.push_back(std::string(column) + " " + op + " " + value);
    for (const char* text : {"Z = TRUE", "Z <> FALSE", "Z = 1", "Z = 0", "Z = NULL", "I = TRUE"}) direct.push_back(text);
    for (const char* text : {"I > 0 AND F < 1", "I > 0 OR F < -1", "(I > 0 OR S = 'b') AND M >= 0",
                             "D = '2020-01-02' OR T > '2020-01-03' OR Z = FALSE", "L < 0 AND (F = NULL OR I <> 1)"})
        direct.push_back(text);
    // The encrypted table reads every record through its cipher: a sample of
    // the conditions, each column and the combinations among them, does.
    const size_t step = GetParam() ? 9 : 1;
    const size_t combinations = direct.size() - 5;
    for (size_t i = 0; i < direct.size(); ++i) {
        if (i % step != 0 && i < combinations) continue;
        const std::string& text = direct[i];
        TFilter* filter = t.Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
        // A comparison the preparation settles (I = 2.5) needs no record.
        if (filter->OptimizationLevel == olUnoptimized) {
            EXPECT_TRUE(TDirectComparison(*t.Cursor, filter->Tree).Usable()) << text;
        }
        t.Cursor->ActivateFilter(filter);
        const std::vector<int32_t> expected = ReferenceRecords(*t.Cursor, *filter);
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), expected) << text;
        EXPECT_EQ(t.Cursor->Position.FilteredCount, int32_t(expected.size())) << text;
        t.Cursor->DropFilter(filter);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, TypedFilters, testing::Bool());

// Records changed or added in the cache and not yet written are read from the
// cache, not from the file, by a filter that reads the rest from the file.
TEST(FilterDirectComparisonTest, AScanPastTheCacheSeesChangesNotYetWritten) {
    TypedTable t;
    t.Program.Directory->StartTransaction();
    const int32_t marked = 99999;
    std::vector<uint8_t> record(size_t(t.Cursor->GetRecordSize()));
    t.Cursor->SetToBegin();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Cursor->GetNextRecord(record.data()), FetchOk);
    t.Cursor->PutField(1, record.data(), &marked);
    t.Cursor->ModifyRecord(record.data());
    t.Cursor->InitRecordBuffer(record.data());
    t.Cursor->PutField(1, record.data(), &marked);
    t.Cursor->AppendRecord(record.data());
    for (const char* text : {"I = 99999", "I + 0 = 99999", "I = 99999 OR F = 2"}) {
        TFilter* filter = t.Cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
        t.Cursor->ActivateFilter(filter);
        const std::vector<int32_t> expected = ReferenceRecords(*t.Cursor, *filter);
        EXPECT_EQ(SetRecords(t.Cursor->Position.FilterBitmap), expected) << text;
        // The changed record and the added one, beside the others F = 2 takes.
        if (std::string(text).find("OR") == std::string::npos) {
            EXPECT_EQ(expected.size(), 2u) << text;
        }
        t.Cursor->DropFilter(filter);
    }
    t.Program.Directory->Rollback();
}

}  // namespace
}  // namespace varnok4_test
