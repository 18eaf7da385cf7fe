// Execution of SELECT end to end: the plan text line by line, the split of
// WHERE into filters and the row residual, re-execution with new parameter
// values, progress and abort, and what the statement reports afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/data_query.h"
#include "platform/numtext.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// `stock`: Id (the primary key), Qty without an index, Code under the
// case-sensitive index ByCode, Flag a boolean. Rows 1 to 10: Qty = Id mod 4,
// Code "c<Id>", Flag true for even Ids.
constexpr int32_t StockRows = 10;

// As long as the header and footer rules in the plan. The tests also compare the last plan line
// with it, so a different width breaks them all at once.
const std::string Equals(80, '=');
const std::string Dashes(80, '-');

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with its own program
// and a freshly filled table. A test may therefore lock the table or keep a statement open without
// disturbing the next one.
class ExecuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first argument of MakeField is the field number. The index definitions ({{1}},
        // {{3}}) and the PutField calls below refer to fields by it, so renumbering a field means
        // changing those places too.
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Qty", dtInteger),
                    MakeField(3, "Code", dtString, 10), MakeField(4, "Flag", dtBoolean)});
        Program.MakeTable("stock", CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true),
                                                                  MakeFilterIndex(fields, "ByCode", {{3}}, false)}));
        // The cursor is local to SetUp and is gone before the test body runs, so the tests start
        // without a cursor of the fixture on the table.
        auto cursor = Program.Open("stock");
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t id = 1; id <= StockRows; ++id) {
            // One buffer serves all ten rows, so it is reset before the fields of the next row are
            // written.
            cursor->InitRecordBuffer(record.data());
            const int32_t qty = id % 4;
            const std::string code = "c" + std::to_string(id);
            // PutField receives bare addresses, so the width of each variable has to suit its
            // field: 32 bits for the integers, zero-terminated text for the string and 16 bits for
            // the boolean. A bool here would be too short.
            const int16_t flag = id % 2 == 0 ? 1 : 0;
            cursor->PutField(1, record.data(), &id);
            cursor->PutField(2, record.data(), &qty);
            cursor->PutField(3, record.data(), code.c_str());
            cursor->PutField(4, record.data(), &flag);
            cursor->AppendRecord(record.data());
        }
    }

    // Executes a prepared statement with a plan; the plan items come back
    // unwrapped (each one line as it was written).
    struct Run {
        // False when the progress callback stopped the execution; Result can still be set and hold
        // rows then.
        bool Completed = false;
        // Not freed by the tests. They read it while the statement that produced it is still
        // alive.
        TDataCursor* Result = nullptr;
        std::string PlanText;
        // Has one entry for each entry of PlanLines, so positions in both lists agree.
        std::vector<std::string> Plan;
    };
    Run Execute(TQueryStatement& statement) {
        Run run;
        // Runs without parameters: zero descriptors and an empty parameter record. The true before
        // the last argument asks for the plan; with false the plan text stays empty, as the
        // parameter test checks.
        run.Completed = statement.ExecuteStatement(run.Result, 0, nullptr, 1023, nullptr, 0, true, run.PlanText);
        // Works on a copy of each item, because the live plan test later joins the untouched
        // PlanLines and compares them with the plan text.
        for (std::string item : statement.PlanLines) {
            // Searches again from the start after each removal. Every pass shortens the item by
            // two characters, so the loop ends when no CR LF is left and a wrapped sentence reads
            // as one line.
            for (size_t at; (at = item.find("\r\n")) != std::string::npos;) item.erase(at, 2);
            run.Plan.push_back(item);
        }
        return run;
    }

    // The live request has to be set before PrepareStatement, since the tests read LiveResult
    // straight after preparing, before any execution.
    std::unique_ptr<TQueryStatement> Prepare(const std::string& text, bool live = false) {
        auto statement = Program.NewStatement();
        statement->RequestLive = live;
        statement->PrepareStatement(text);
        return statement;
    }

    // The lines from the one that equals `first` up to the next empty line
    // after `count` lines; empty when `first` is missing.
    static std::vector<std::string> Section(const std::vector<std::string>& plan, const std::string& first,
                                            size_t count) {
        // Takes `count` lines from the first match, empty lines included. The std::min stops at
        // the end of the plan, so the result can be shorter than asked; callers that index into it
        // check the size first.
        for (size_t i = 0; i < plan.size(); ++i)
            if (plan[i] == first)
                return {plan.begin() + long(i), plan.begin() + long(std::min(plan.size(), i + count))};
        return {};
    }

    // Owned by the fixture, so it outlives the statements and cursors that a test body holds as
    // locals.
    SqlProgram Program;
};

// A sentence whose numbers the cursor estimates: "#" stands for a number.
::testing::AssertionResult Matches(const std::string& line, const std::string& pattern) {
    // Translates the pattern character by character into a regular expression. Apart from "#",
    // everything stands for itself: "(stock)" becomes "\(stock\)", and the star in "SELECT * FROM"
    // stays a star.
    std::string expression;
    for (char c : pattern) {
        // Needs a leading digit, then accepts digits, points, "E" and minus signs, so 10, 0.25 and
        // 1.5E-5 pass while an empty place or a number starting with a minus does not.
        if (c == '#')
            expression += "[0-9][0-9.E-]*";
        else if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
            expression += std::string("\\") + c;
        else
            expression += c;
    }
    // regex_match has to cover the whole line, so extra text before or after the sentence fails
    // too.
    if (std::regex_match(line, std::regex(expression))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << line << "\" is not \"" << pattern << "\"";
}

TEST_F(ExecuteTest, LivePlanHasHeaderSectionsFilterSentenceAndFooter) {
    // The three trailing blanks are deliberate input: the plan is expected to show the statement
    // without them.
    auto statement = Prepare("SELECT * FROM stock WHERE Qty > 1   ", true);
    ASSERT_TRUE(statement->LiveResult);
    const Run run = Execute(*statement);
    ASSERT_TRUE(run.Completed);
    // Each section title is underlined with as many dashes as it has characters, for example 15
    // for "Tables Involved". The list has 32 entries, which puts the footer sentence at index 30.
    const std::vector<std::string> expected = {
        Equals,
        "SQL statement (Executed with 4.26 Build 3)",
        Equals,
        "",
        "SELECT * FROM stock WHERE Qty > 1",
        "",
        "Tables Involved",
        std::string(15, '-'),
        "",
        "stock (stock) table opened shared, has 10 rows",
        "",
        "Result Set Generation",
        std::string(21, '-'),
        "",
        "Result set will be live",
        "",
        "Result set will consist of one or more rows",
        "",
        "Result set will be ordered by the primary index for the table stock",
        "",
        "WHERE Clause Execution",
        std::string(22, '-'),
        "",
        "The expression:",
        "",
        "Qty > 1",
        "",
        "is UN-OPTIMIZED, covers # rows or index keys, costs # bytes, and will be applied to the stock table "
        "(stock) before any joins",
        "",
        Equals,
        ">>>>> 5 rows affected in # seconds",
        Equals,
    };
    // Has to stop the test on a mismatch, because the loop and the fixed index 30 below read the
    // plan by position.
    ASSERT_EQ(run.Plan.size(), expected.size()) << run.PlanText;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(Matches(run.Plan[i], expected[i])) << "line " << i;
    // The footer's seconds are the execution time as general float text.
    EXPECT_EQ(run.Plan[30], ">>>>> 5 rows affected in " + platform::FloatToText(statement->ExecutionTime, '.') +
                                " seconds");
    // The plan text joins the items with CR LF.
    std::string joined;
    // Uses the statement's own items and not run.Plan, whose line breaks inside the items have
    // been removed.
    for (size_t i = 0; i < statement->PlanLines.size(); ++i) joined += (i > 0 ? "\r\n" : "") + statement->PlanLines[i];
    EXPECT_EQ(run.PlanText, joined);

    // A live result is the table's cursor under the filter.
    EXPECT_EQ(statement->RowsAffected, 5);
    // Qty > 1 holds for Ids 2, 6 and 10 (Qty 2) and for 3 and 7 (Qty 3), which makes five rows.
    EXPECT_EQ(run.Result->GetRecordCount(), 5);
    EXPECT_EQ(ResultRows(*run.Result).size(), 5u);
}

TEST_F(ExecuteTest, CannedWhereBecomesFilterOrResidualByLevel) {
    struct Case {
        std::string Text;
        std::vector<std::string> Sentences;  // after "The expression:" and the condition
        size_t Rows;
    };
    // Codes compare as text, so 'c10' sorts before 'c3'. In the last case Qty = 1 gives Ids 1, 5
    // and 9, and Code >= 'c3' drops c1, leaving two rows. Qty = 2 gives Ids 2, 6 and 10.
    const std::vector<Case> cases = {
        // No index answers Qty: nothing in the first pass, the residual in the second.
        {"SELECT Id, Qty FROM stock WHERE Qty = 2 ORDER BY Qty",
         {"Qty = 2",
          "is UN-OPTIMIZED and will be applied to each candidate row in the stock table (stock) as the result set "
          "is generated"},
         3},
        {"SELECT Id, Qty FROM stock WHERE Code = 'c3' ORDER BY Qty",
         {"Code = 'c3'",
          "is OPTIMIZED, covers # rows or index keys, costs # bytes, and will be applied to the stock table "
          "(stock) before any joins"},
         1},
        {"SELECT Id, Qty FROM stock WHERE Code >= 'c3' AND Qty = 1 ORDER BY Qty",
         {"Code >= 'c3' AND Qty = 1",
          "is PARTIALLY-OPTIMIZED, covers # rows or index keys, costs # bytes, and will be applied to the stock "
          "table (stock) before any joins"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto statement = Prepare(c.Text);
        ASSERT_FALSE(statement->LiveResult);
        const Run run = Execute(*statement);
        // Eight lines are the title, its dashes, an empty line, "The expression:", an empty line,
        // the condition, an empty line and the sentence. That is why positions 3, 5 and 7 are
        // checked below.
        const std::vector<std::string> where = Section(run.Plan, "WHERE Clause Execution", 8);
        ASSERT_EQ(where.size(), 8u) << run.PlanText;
        EXPECT_EQ(where[3], "The expression:");
        EXPECT_EQ(where[5], c.Sentences[0]);
        EXPECT_TRUE(Matches(where[7], c.Sentences[1]));
        EXPECT_EQ(ResultRows(*run.Result).size(), c.Rows);
        EXPECT_EQ(statement->RowsAffected, int32_t(c.Rows));
    }
}

TEST_F(ExecuteTest, CannedPlanTellsRowsAndOrder) {
    struct Case {
        std::string Text;
        std::vector<std::string> Lines;  // from "Result set will be canned"
    };
    // The empty strings are part of the expected layout and are compared exactly, so a section
    // that gains or loses an empty line fails its case.
    const std::vector<Case> cases = {
        {"SELECT Id, Qty FROM stock ORDER BY Qty DESC, Id",
         {"Result set will be canned", "", "Result set will consist of one or more rows", "",
          "Result set will be ordered by the following column(s) using a case-sensitive temporary index:", "",
          "Qty DESC", "Id ASC", ""}},
        // The grouping section ends in an empty line of its own before the
        // one that follows every row description.
        {"SELECT Qty, COUNT(*) AS N FROM stock GROUP BY Qty",
         {"Result set will be canned", "", "Result set will consist of one or more grouped rows", "",
          "Result set will be grouped by the following column(s) using a temporary index:", "", "Qty", "", "",
          "Result set will be ordered by the temporary index created for the grouping", ""}},
        {"SELECT DISTINCT Qty FROM stock",
         {"Result set will be canned", "", "Result set will consist of one or more distinct rows", "",
          "Duplicate result set rows will be removed using a temporary index on all of the result set columns", ""}},
        {"SELECT COUNT(*) FROM stock",
         {"Result set will be canned", "", "Result set will consist of one grouped row", ""}},
        {"SELECT Qty, COUNT(*) AS N FROM stock GROUP BY Qty HAVING COUNT(*) > 2",
         {"Result set will be canned", "", "Result set will consist of one or more grouped rows", "",
          "Result set will be grouped by the following column(s) using a temporary index:", "", "Qty", "",
          "The expression:", "", "HAVING", "",
          "will be applied to each grouped row in the result set after the result set is generated", "", "",
          "Result set will be ordered by the temporary index created for the grouping", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto statement = Prepare(c.Text);
        const Run run = Execute(*statement);
        // HAVING is shown as its bound tree reads.
        std::vector<std::string> lines = c.Lines;
        // "HAVING" is a placeholder in the case table. It is replaced in a copy, since the cases
        // are const, and HavingCondition is read only for the case that contains the placeholder.
        for (std::string& line : lines)
            if (line == "HAVING") line = ExpressionToText(statement->RootQuery->HavingCondition.get());
        EXPECT_EQ(Section(run.Plan, "Result set will be canned", lines.size()), lines) << run.PlanText;
        // The next section starts after the order's empty line: the footer here.
        const auto footer = Section(run.Plan, "Result set will be canned", c.Lines.size() + 1);
        // Guards back() against an empty vector. One line more than the case lists is requested,
        // and as none of these statements has a WHERE clause, that line is the rule opening the
        // footer.
        ASSERT_EQ(footer.size(), c.Lines.size() + 1);
        EXPECT_EQ(footer.back(), Equals);
    }
}

// Needs no fixture: the statement is only parsed, and the header is written straight from the
// parsed condition, so table t does not have to exist.
TEST(ExecuteWhereHeader, NotesForTextSearchAndNot) {
    struct Case {
        std::string Where;
        std::vector<std::string> Notes;
    };
    const std::string textSearch =
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs";
    const std::string notNote =
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need "
        "for an additional record scan to remove deleted records";
    // Each note is followed by an empty line. In the last case the text search note comes first
    // although NOT stands first in the condition, so the order of notes is fixed and does not
    // follow the text.
    const std::vector<Case> cases = {
        {"a = 1", {}},
        {"NOT (a = 1)", {notNote, ""}},
        {"TEXTSEARCH('x' IN a)", {textSearch, ""}},
        {"NOT TEXTSEARCH('x' IN a) OR a = 2", {textSearch, "", notNote, ""}},
    };
    SqlProgram program;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Where);
        auto statement = program.Parse("SELECT * FROM t WHERE " + c.Where);
        // Set by hand because no execution takes place here that could ask for the plan.
        statement->WantPlan = true;
        statement->RootQuery->ExplainWhereHeader();
        std::vector<std::string> expected = {"WHERE Clause Execution", std::string(22, '-'), ""};
        expected.insert(expected.end(), c.Notes.begin(), c.Notes.end());
        std::vector<std::string> plan;
        for (std::string item : statement->PlanLines) {
            for (size_t at; (at = item.find("\r\n")) != std::string::npos;) item.erase(at, 2);
            plan.push_back(item);
        }
        EXPECT_EQ(plan, expected);
        // Without a plan the header writes nothing.
        statement->PlanLines.clear();
        statement->WantPlan = false;
        statement->RootQuery->ExplainWhereHeader();
        // The list was emptied before the second call, so any entry found here would come from
        // that call.
        EXPECT_TRUE(statement->PlanLines.empty());
    }
}

TEST_F(ExecuteTest, ConstantAndBooleanConditions) {
    struct Case {
        std::string Where;
        size_t Rows;
    };
    // With OR a true constant lets all ten rows through, whatever Qty is; with AND a false one
    // lets none through. Flag splits the rows evenly, five even and five odd Ids.
    const std::vector<Case> cases = {
        {"FALSE", 0}, {"TRUE", 10}, {"Flag", 5}, {"NOT Flag", 5}, {"1 = 2", 0}, {"Qty >= 0 AND 1 = 2", 0},
        {"Qty = 3 OR 1 = 1", 10},
    };
    // The same conditions run with and without the live request, and both ways have to return the
    // same number of rows.
    for (bool live : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Where + (live ? " live" : " canned"));
            EXPECT_EQ(Program.Rows("SELECT Id FROM stock WHERE " + c.Where, live).size(), c.Rows);
        }
    }
}

TEST_F(ExecuteTest, FalseConstantPartReadsNoRow) {
    // Qty >= 0 holds for all ten rows, so the empty result can come only from 1 = 2.
    auto statement = Prepare("SELECT Id, Qty * 2 AS Twice FROM stock WHERE Qty >= 0 AND 1 = 2 ORDER BY Twice");
    std::vector<uint16_t> reports;
    // The lambda captures nothing and reaches the vector through the context pointer, so the
    // vector has to stay in place during the execution. The abort flag is left untouched.
    statement->SetOnQueryProgress(&reports, [](void* context, uint16_t percent, bool&) {
        static_cast<std::vector<uint16_t>*>(context)->push_back(percent);
    });
    const Run run = Execute(*statement);
    EXPECT_TRUE(run.Completed);
    // No record reports; only the closing 100 %.
    EXPECT_EQ(reports, std::vector<uint16_t>{100});
    EXPECT_EQ(statement->RowsAffected, 0);
}

TEST_F(ExecuteTest, ParametersRebuildTheFiltersOnEveryExecution) {
    TFieldDescriptor parameter = MakeField(1, "P", dtInteger);
    // Byte 0 of the parameter record holds the null indicator and the 32-bit value follows in
    // bytes 1 to 4, hence the record of five bytes.
    parameter.SetNullOffset(0);
    const TFieldDescriptor* descriptors[] = {&parameter};
    std::vector<uint8_t> record(5, 0);
    auto withValue = [&](int32_t value) {
        record[0] = 1;
        // Copied bytewise because the value starts at offset 1, which is not aligned for an
        // int32_t.
        std::memcpy(&record[1], &value, sizeof value);
    };
    // Each execution adds its filters anew; with the old ones kept, the 65th
    // would fail on the cursor's filter limit.
    const std::string texts[] = {"SELECT Id FROM stock WHERE Qty = ?",
                                 "SELECT Id, Qty FROM stock WHERE Code > 'c' AND Qty = ? ORDER BY Qty"};
    // The second text adds Code > 'c', which holds for every row because each code continues after
    // the "c". It brings in another filter without changing the expected counts.
    for (const std::string& text : texts) {
        for (bool live : {true, false}) {
            SCOPED_TRACE(text + (live ? " live" : " canned"));
            // Prepared once and then executed 300 times; preparing inside the loop would no longer
            // test that filters are replaced.
            auto statement = Prepare(text, live);
            for (int32_t i = 0; i < 300; ++i) {
                const int32_t qty = i % 5;
                withValue(qty);
                TDataCursor* result = nullptr;
                std::string plan;
                ASSERT_TRUE(statement->ExecuteStatement(result, 1, descriptors, 1023, record.data(),
                                                        int32_t(record.size()), false, plan));
                // Values run from 0 to 4. No row has Qty 4; Qty 0 is found at Ids 4 and 8, Qty 3
                // at 3 and 7, and Qty 1 and 2 at three Ids each.
                const int32_t expected = qty == 4 ? 0 : qty == 0 ? 2 : qty == 3 ? 2 : 3;
                ASSERT_EQ(statement->RowsAffected, expected) << "execution " << i;
                ASSERT_EQ(int32_t(ResultRows(*result).size()), expected);
                EXPECT_TRUE(plan.empty());
            }
        }
    }
}

TEST_F(ExecuteTest, AbortKeepsRowsAndStillWritesTheFooter) {
    auto statement = Prepare("SELECT Id, Qty FROM stock ORDER BY Qty");
    int32_t calls = 0;
    statement->SetOnQueryProgress(&calls, [](void* context, uint16_t, bool& abort) {
        // Increments the counter first and then compares, so abort becomes true on the third call
        // and false on the others.
        abort = ++*static_cast<int32_t*>(context) == 3;
    });
    const Run run = Execute(*statement);
    EXPECT_FALSE(run.Completed);
    EXPECT_EQ(calls, 3);
    ASSERT_NE(run.Result, nullptr);
    const size_t kept = ResultRows(*run.Result).size();
    // The bounds do not settle whether the row belonging to the third call is kept; they require
    // at least the two before it and fewer than all ten.
    EXPECT_GE(kept, 2u);
    EXPECT_LT(kept, size_t(StockRows));
    EXPECT_EQ(statement->RowsAffected, int32_t(kept));
    // Protects the index size() - 2 below. The footer ends with a rule, so the row count stands in
    // the line before the last.
    ASSERT_GE(run.Plan.size(), 3u);
    EXPECT_TRUE(
        Matches(run.Plan[run.Plan.size() - 2], ">>>>> " + std::to_string(kept) + " rows affected in # seconds"));
    EXPECT_GE(statement->ExecutionTime, 0.0);

    // Without the abort every driver record reports once.
    calls = -1000;
    // The callback is still set, but a counter that starts at -1000 ends at -990 and never reaches
    // 3, so the same statement now runs to its end.
    const Run again = Execute(*statement);
    EXPECT_TRUE(again.Completed);
    EXPECT_EQ(calls, -1000 + StockRows);
    // Ten and not ten plus the kept rows: the count starts anew with each execution.
    EXPECT_EQ(statement->RowsAffected, StockRows);
}

TEST_F(ExecuteTest, LiveFiltersReadTheTableFieldsBehindTheFieldMap) {
    // The live result's fields are numbered by result position; the filters
    // name the table's fields, also those the select list leaves out.
    struct Case {
        std::string Text;
        std::vector<std::vector<std::string>> Rows;
    };
    // In the first case Id is field 1 of the table but column 2 of the result, so a filter using
    // result positions would test Code instead. Qty = 3 occurs at Ids 3 and 7, both odd, so adding
    // Flag leaves nothing.
    const std::vector<Case> cases = {
        {"SELECT Code, Id FROM stock WHERE Id = 3", {{"c3", "3"}}},
        {"SELECT Code FROM stock WHERE Qty = 3 AND Flag", {}},
        {"SELECT Code FROM stock WHERE Qty = 3 AND NOT Flag", {{"c3"}, {"c7"}}},
        {"SELECT Id * 10 AS Big, Code FROM stock WHERE Code = 'c10'", {{"100", "c10"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto statement = Prepare(c.Text, true);
        ASSERT_TRUE(statement->LiveResult);
        // The Run is a temporary, but the cursor it points to remains usable because the statement
        // is still held.
        EXPECT_EQ(ResultRows(*Execute(*statement).Result), c.Rows);
    }
}

TEST_F(ExecuteTest, LiveResultCountsAndNumbersRowsThroughItsFilters) {
    auto statement = Prepare("SELECT * FROM stock WHERE Flag", true);
    const Run run = Execute(*statement);
    ASSERT_TRUE(statement->LiveResult);
    TDataCursor& result = *run.Result;
    // Counts the rows that pass the filter, the five even Ids, and not the ten rows of the table.
    EXPECT_EQ(result.GetRecordCount(), 5);
    std::vector<int32_t> numbers;
    std::vector<uint8_t> record(size_t(result.RecordSize));
    // Rewinds first, because counting may have moved the cursor. After that a result of 0 from
    // GetNextRecord means a row was read, and anything else ends the loop.
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) numbers.push_back(result.GetRecNo());
    EXPECT_EQ(numbers.size(), 5u);
}

TEST_F(ExecuteTest, TableAndColumnErrorsPassUnchanged) {
    // EngineErrorOf returns the error code first and its text second. Preparing alone is enough to
    // raise these errors; nothing is executed.
    auto missing = EngineErrorOf([&] { Prepare("SELECT * FROM nothere"); });
    EXPECT_NE(missing.first, 0);
    EXPECT_NE(missing.first, VARNOK_SQLEXEC);

    // While this cursor is held, the statement below cannot open the table, and the engine's own
    // code has to come through.
    auto locker = Program.Open("stock", true);
    auto locked = EngineErrorOf([&] { Prepare("SELECT * FROM stock"); });
    EXPECT_NE(locked.first, 0);
    EXPECT_NE(locked.first, VARNOK_SQLEXEC);
    // Releases the table so that the next statement gets past opening it and fails on the unknown
    // column.
    locker.reset();

    auto unknown = EngineErrorOf([&] { Prepare("SELECT Id FROM stock\nWHERE Nope = 1"); });
    EXPECT_EQ(unknown.first, VARNOK_SQLPARSE);
    // The position counts from 1 and restarts on each line: "WHERE " takes six characters of the
    // second line, so Nope begins at column 7.
    EXPECT_NE(unknown.second.find("line 2, column 7"), std::string::npos) << unknown.second;
}

}  // namespace
}  // namespace varnok4_test
