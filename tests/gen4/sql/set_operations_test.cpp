// UNION, INTERSECT and EXCEPT end to end: the merged rows against multiset
// answers worked out by hand, the combined result's order and TOP, value
// conversion between the parts, the preparation messages, and the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gen4/sql/data_query.h"
#include "prepare_fixture.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using Rows = std::vector<std::vector<std::string>>;

// Tables of the fields k integer, f float, n string(10), m memo BLOB, filled
// through the cursor; a row gives k, f, n and m as text, "NULL" for none.
class SetOperations : public ::testing::Test {
protected:
    void MakeTable(const std::string& name, const Rows& rows) {
        Definitions.push_back(std::make_unique<CursorTableDefinition>(std::vector<TFieldDescriptor>{
            MakeField(1, "k", dtInteger), MakeField(2, "f", dtFloat), MakeField(3, "n", dtString, 10),
            MakeField(4, "m", dtBlob, 0, dstMemo)}));
        Program.MakeTable(name, *Definitions.back());
        auto cursor = Program.Open(name);
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        for (const auto& row : rows) {
            cursor->InitRecordBuffer(record.data());
            std::vector<std::string> values = row;
            values.resize(4, "NULL");
            if (values[0] != "NULL") {
                const int32_t k = std::stoi(values[0]);
                cursor->PutField(1, record.data(), &k);
            }
            if (values[1] != "NULL") {
                const double f = std::stod(values[1]);
                cursor->PutField(2, record.data(), &f);
            }
            if (values[2] != "NULL") cursor->PutField(3, record.data(), values[2].c_str());
            if (values[3] != "NULL") {
                int32_t size = 0;
                cursor->OpenBlob(4, record.data(), bomReadWrite, false, false, size);
                cursor->PutBlob(4, record.data(), false, int32_t(values[3].size()),
                                reinterpret_cast<const uint8_t*>(values[3].data()), 0);
            }
            cursor->AppendRecord(record.data());
        }
        cursor->CloseCursor();
    }

    // The single-column tables of the multiset cases: a holds 1 1 2 3 3 3 5,
    // b 2 3 3 4, c 3 4 5.
    void MakeKeyTables() {
        MakeTable("a", {{"1"}, {"1"}, {"2"}, {"3"}, {"3"}, {"3"}, {"5"}});
        MakeTable("b", {{"2"}, {"3"}, {"3"}, {"4"}});
        MakeTable("c", {{"3"}, {"4"}, {"5"}});
    }

    // The visible columns of the result's rows, in result order.
    Rows Select(const std::string& text) {
        Statement = Program.NewStatement();
        Statement->PrepareStatement(text);
        return Execute();
    }

    // Executes the last statement again.
    Rows Execute() {
        std::string plan;
        TDataCursor* result = nullptr;
        Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        Rows rows;
        if (result == nullptr) return rows;
        for (auto& all : ResultRows(*result)) {
            std::vector<std::string> row;
            for (int32_t n = 1; n <= int32_t(all.size()); ++n)
                if (!result->GetFieldDescriptor(n)->Hidden()) row.push_back(all[size_t(n - 1)]);
            rows.push_back(row);
        }
        return rows;
    }

    static Rows Sorted(Rows rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    Rows SortedSelect(const std::string& text) { return Sorted(Select(text)); }

    static Rows Column(const std::vector<std::string>& values) {
        Rows rows;
        for (const auto& value : values) rows.push_back({value});
        return rows;
    }

    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement;
    std::vector<std::unique_ptr<CursorTableDefinition>> Definitions;
};

TEST_F(SetOperations, MergedRowsCountOccurrencesAsEachOperationDoes) {
    MakeKeyTables();
    struct Case {
        std::string Text;
        std::vector<std::string> Keys;   // sorted
    };
    const std::vector<Case> cases = {
        // The duplicates inside the first query go too.
        {"SELECT k FROM a UNION SELECT k FROM b", {"1", "2", "3", "4", "5"}},
        {"SELECT k FROM a UNION SELECT k FROM c", {"1", "2", "3", "4", "5"}},
        {"SELECT k FROM a UNION ALL SELECT k FROM b", {"1", "1", "2", "2", "3", "3", "3", "3", "3", "4", "5"}},
        {"SELECT k FROM a INTERSECT SELECT k FROM b", {"2", "3"}},
        {"SELECT k FROM a INTERSECT SELECT k FROM b INTERSECT SELECT k FROM c", {"3"}},
        {"SELECT k FROM a INTERSECT ALL SELECT k FROM b", {"2", "3", "3"}},
        {"SELECT k FROM a INTERSECT ALL SELECT k FROM b INTERSECT ALL SELECT k FROM c", {"3"}},
        {"SELECT k FROM c UNION ALL SELECT k FROM c INTERSECT ALL SELECT k FROM b", {"3", "3", "4"}},
        {"SELECT k FROM a EXCEPT SELECT k FROM b", {"1", "5"}},
        {"SELECT k FROM a EXCEPT ALL SELECT k FROM b", {"1", "1", "3", "5"}},
        {"SELECT k FROM a EXCEPT ALL SELECT k FROM b EXCEPT ALL SELECT k FROM c", {"1", "1"}},
        // Left to right: a UNION ALL b, then EXCEPT c removes every copy.
        {"SELECT k FROM a UNION ALL SELECT k FROM b EXCEPT SELECT k FROM c", {"1", "2"}},
        {"SELECT k FROM a EXCEPT SELECT k FROM a", {}},
        // A part that is canned (DISTINCT) or grouped merges the same way.
        {"SELECT k FROM b INTERSECT ALL SELECT DISTINCT k FROM a", {"2", "3"}},
        {"SELECT k FROM a EXCEPT ALL SELECT k FROM b GROUP BY k", {"1", "1", "3", "3", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(SortedSelect(c.Text), Column(c.Keys));
        // Another execution starts again from an empty result and finds no
        // "Merge" index left behind.
        EXPECT_EQ(Sorted(Execute()), Column(c.Keys));
    }
}

TEST_F(SetOperations, RowsCompareByEveryVisibleColumnNullsAlike) {
    MakeTable("p", {{"1", "NULL", "x"}, {"1", "NULL", "y"}, {"2", "0.5", "NULL"}});
    MakeTable("q", {{"1", "NULL", "x"}, {"2", "0.5", "NULL"}, {"2", "0.5", "z"}});
    EXPECT_EQ(SortedSelect("SELECT k, f, n FROM p INTERSECT SELECT k, f, n FROM q"),
              (Rows{{"1", "NULL", "x"}, {"2", "0.5", "NULL"}}));
    EXPECT_EQ(SortedSelect("SELECT k, f, n FROM p EXCEPT SELECT k, f, n FROM q"), (Rows{{"1", "NULL", "y"}}));
}

TEST_F(SetOperations, OrderByAndTopApplyToTheCombinedResult) {
    MakeKeyTables();
    EXPECT_EQ(Select("SELECT k FROM b UNION SELECT k FROM a ORDER BY k DESC"),
              Column({"5", "4", "3", "2", "1"}));
    EXPECT_EQ(Select("SELECT k FROM b UNION SELECT k FROM a ORDER BY 1 TOP 2"), Column({"1", "2"}));
    // TOP cuts the merged rows, not the first query's: its first two rows
    // are both 1, which alone would leave a single row.
    EXPECT_EQ(SortedSelect("SELECT k FROM a EXCEPT SELECT k FROM b TOP 2"), Column({"1", "5"}));
    EXPECT_EQ(SortedSelect("SELECT k FROM a TOP 3 UNION ALL SELECT k FROM c"), Column({"1", "1", "2"}));
}

// The statement's row limit holds for the combined result, and is applied to
// it rather than to the first query's own rows.
TEST_F(SetOperations, TheRowLimitCutsTheCombinedResult) {
    MakeKeyTables();
    auto limited = [&](const std::string& text, int32_t maxRows) {
        Statement = Program.NewStatement();
        Statement->PrepareStatement(text);
        Statement->SetMaxRowCount(maxRows);
        return Sorted(Execute());
    };
    EXPECT_EQ(limited("SELECT k FROM b UNION ALL SELECT k FROM c", 2).size(), 2u);
    EXPECT_EQ(limited("SELECT k FROM a EXCEPT SELECT k FROM b", 2), Column({"1", "5"}));
    EXPECT_EQ(limited("SELECT k FROM a GROUP BY k INTERSECT SELECT k FROM c", 1), Column({"3"}));
}

TEST_F(SetOperations, PartValuesTakeTheFirstQuerysTypes) {
    MakeTable("p", {{"2", "2"}, {"7", "7.5"}});
    MakeTable("q", {{"2"}, {"3"}});
    // Integers into a float column, and floats into an integer one (cut
    // toward zero); equal values merge.
    EXPECT_EQ(SortedSelect("SELECT f FROM p UNION SELECT k FROM q"), Column({"2", "3", "7.5"}));
    EXPECT_EQ(SortedSelect("SELECT k FROM q UNION SELECT f FROM p"), Column({"2", "3", "7"}));
    EXPECT_EQ(SortedSelect("SELECT k FROM q INTERSECT SELECT f FROM p"), Column({"2"}));
    // A table's -0.0 read straight through a live part is the first query's 0.
    MakeTable("zero", {{"1", "0"}});
    MakeTable("negative", {{"1", "-0"}});
    EXPECT_EQ(SortedSelect("SELECT f FROM zero UNION SELECT f FROM negative"), Column({"0"}));

    // A value the first query's column cannot hold.
    MakeTable("big", {{"1", "1e20"}});
    try {
        Select("SELECT k FROM q UNION SELECT f FROM big");
        ADD_FAILURE() << "a float beyond the integer range merged";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_SQLEXEC);
        EXPECT_NE(std::string(error.what())
                      .find("Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation"),
                  std::string::npos)
            << error.what();
    }
}

// A row's AVG count and the aggregate an expression hides are helpers: rows
// that show equal values are equal rows whatever the helpers held.
TEST_F(SetOperations, HiddenColumnsDoNotTellRowsApart) {
    MakeTable("h1", {{"1", "2"}, {"1", "4"}});
    MakeTable("h2", {{"1", "3"}});
    const std::string avg = "SELECT k, AVG(f) FROM h1 GROUP BY k ";
    EXPECT_EQ(Select(avg + "UNION SELECT k, f FROM h2"), (Rows{{"1", "3"}}));
    EXPECT_EQ(Select(avg + "INTERSECT SELECT k, AVG(f) FROM h2 GROUP BY k"), (Rows{{"1", "3"}}));
    EXPECT_EQ(Select(avg + "EXCEPT SELECT k, f FROM h2"), Rows{});
    EXPECT_EQ(Select("SELECT k, SUM(f) / 2 FROM h1 GROUP BY k UNION SELECT k, f FROM h2"), (Rows{{"1", "3"}}));
}

TEST_F(SetOperations, UnionAllCopiesBlobValues) {
    MakeTable("p", {{"1", "NULL", "NULL", "first memo"}});
    MakeTable("q", {{"2", "NULL", "NULL", "second memo"}, {"3"}});
    EXPECT_EQ(SortedSelect("SELECT k, m FROM p UNION ALL SELECT k, m FROM q"),
              (Rows{{"1", "first memo"}, {"2", "second memo"}, {"3", "NULL"}}));
}

TEST_F(SetOperations, AllFormsTellRowsApartByTheirBlobValues) {
    // The three rows of k = 1 differ only in m: equal hashes, unequal rows.
    MakeTable("p", {{"1", "NULL", "NULL", "same"},
                    {"1", "NULL", "NULL", "other"},
                    {"1", "NULL", "NULL", "same"},
                    {"2"},
                    {"1", "NULL", "NULL", "NULL"}});
    MakeTable("q", {{"1", "NULL", "NULL", "same"}, {"1", "NULL", "NULL", "third"}, {"2"}, {"1"}, {"1"}});
    EXPECT_EQ(SortedSelect("SELECT k, m FROM p INTERSECT ALL SELECT k, m FROM q"),
              (Rows{{"1", "NULL"}, {"1", "same"}, {"2", "NULL"}}));
    EXPECT_EQ(SortedSelect("SELECT k, m FROM p EXCEPT ALL SELECT k, m FROM q"),
              (Rows{{"1", "other"}, {"1", "same"}}));
    EXPECT_EQ(SortedSelect("SELECT k, m FROM q EXCEPT ALL SELECT k, m FROM p"),
              (Rows{{"1", "NULL"}, {"1", "third"}}));
}

TEST(SetOperationErrors, MessagesStandAtTheirColumns) {
    SqlProgram program;
    MakePrepareFixture(program);
    const std::string count =
        "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match";
    const std::string blob = "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
                             "queries containing BLOB columns";
    struct Case {
        std::string Text;
        std::string Message;
        std::string At;   // the text the error points at (its last occurrence)
    };
    const std::vector<Case> cases = {
        // The part's first surplus column, or its last one when it has fewer.
        {"SELECT Id, Qty FROM items UNION SELECT Id, Qty, Name FROM items", count, "Name"},
        {"SELECT Id, Qty, Name FROM items UNION SELECT Id, Qty FROM items", count, "Qty"},
        {"SELECT Id FROM items UNION ALL SELECT Id FROM other EXCEPT SELECT Id, Label FROM other", count, "Label"},
        // Hidden aggregates of expressions are no columns of their own.
        {"SELECT Id, SUM(Qty) * 2 FROM items GROUP BY Id UNION SELECT Id FROM other", count, "Id FROM other"},
        {"SELECT Id, Notes FROM items UNION SELECT Id, Notes FROM items", blob, "Notes FROM items UNION"},
        {"SELECT Notes FROM items INTERSECT SELECT Notes FROM items", blob, "Notes FROM items INTERSECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const size_t at = c.Text.rfind(c.At);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(program.PrepareError(c.Text), "VARNOK Engine Error # 11949 SQL parsing error - " + c.Message +
                                                    " in SELECT SQL statement at line 1, column " +
                                                    std::to_string(at + 1));
    }
    // With ALL the BLOB columns merge.
    EXPECT_EQ(program.PrepareError("SELECT Id, Notes FROM items UNION ALL SELECT Id, Notes FROM items"), "");
    EXPECT_EQ(program.PrepareError("SELECT Notes FROM items EXCEPT ALL SELECT Notes FROM items"), "");
    // Columns that cannot stand beside each other are refused at the part's.
    const std::string mixed = "SELECT Name FROM items UNION SELECT Qty FROM items";
    EXPECT_NE(program.PrepareError(mixed).find("at line 1, column " + std::to_string(mixed.rfind("Qty") + 1)),
              std::string::npos)
        << program.PrepareError(mixed);
    const std::string blobBeside = "SELECT Name FROM items UNION ALL SELECT Notes FROM items";
    EXPECT_NE(program.PrepareError(blobBeside), "");
}

TEST_F(SetOperations, PlanShowsEachPartUnderItsOperation) {
    MakeKeyTables();
    Statement = Program.NewStatement();
    Statement->PrepareStatement("SELECT k FROM a UNION SELECT k FROM b EXCEPT ALL SELECT k FROM c  ");
    std::string plan;
    TDataCursor* result = nullptr;
    Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, true, plan);
    std::vector<std::string> lines;
    for (std::string item : Statement->PlanLines) {
        for (size_t at; (at = item.find("\r\n")) != std::string::npos;) item.erase(at, 2);
        lines.push_back(item);
    }
    const std::string rule(80, '-');
    auto header = [&](const std::string& operation, const std::string& text) {
        const std::vector<std::string> expected = {rule, operation, rule, "", text, ""};
        return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
    };
    EXPECT_TRUE(header("UNION query", "SELECT k FROM b"));
    EXPECT_TRUE(header("EXCEPT ALL query", "SELECT k FROM c"));
    // The parts run before the first query's own rows.
    const auto merged = std::find(lines.begin(), lines.end(),
                                  "Result set will be merged with another result set by the UNION, INTERSECT, or "
                                  "EXCEPT operations, and any distinct merging will use a temporary index");
    ASSERT_NE(merged, lines.end());
    EXPECT_LT(std::find(lines.begin(), lines.end(), "EXCEPT ALL query"), merged);
    EXPECT_EQ(Statement->RowsAffected, 2);
}

}  // namespace
}  // namespace varnok4_test
