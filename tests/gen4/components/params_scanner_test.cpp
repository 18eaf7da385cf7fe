// The script scanner: statement boundaries, parameter markers, and the line
// and column of every statement in the whole script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/components/params.h"

namespace {

using namespace varnok4;

// Feeds SQL scripts to ParseSQL and checks what comes back for each statement: the text with its
// markers turned into "?", the parameter names, and the line and column where the statement
// starts. ScanScript hands position, line and column from one call to the next, so each call
// resumes where the last one stopped. Positions count from 1, and a finished scan stands at the
// script's size plus 1. Tests that need the position or the collection after a single call use
// ParseSQL directly.
struct Scanned {
    std::string Text;
    int32_t StartLine = 0;
    int32_t StartColumn = 0;
    std::vector<std::string> Names;
};

// Scans the whole script, one statement after the other, as the query does.
std::vector<Scanned> ScanScript(const std::string& script) {
    // One collection serves the whole script. With the create flag set, ParseSQL replaces its
    // contents, so Count() covers the current statement and not the ones before.
    TVARNOKParams params;
    std::vector<Scanned> statements;
    int32_t position = 1, line = 1, column = 1;
    while (position <= int32_t(script.size())) {
        Scanned s;
        // Kept to show that each call moves on. A call that consumed nothing would leave the loop
        // condition unchanged and the loop would not end.
        const int32_t before = position;
        params.ParseSQL(script, position, line, column, s.StartLine, s.StartColumn, true, s.Text);
        EXPECT_GT(position, before);
        // The names are copied out now because the next call refills the collection.
        for (int i = 0; i < params.Count(); ++i)
            s.Names.push_back(static_cast<TVARNOKParam*>(params.TCollection::Items(i))->Name());
        statements.push_back(std::move(s));
    }
    // Positions are 1-based, so the end is one past the last byte: 4 for a script of three bytes.
    EXPECT_EQ(position, int32_t(script.size()) + 1);
    return statements;
}

TEST(ParamsScanner, TwoStatementsEachWithItsOwnParameter) {
    const std::string script = "SELECT a FROM t WHERE b = :b; UPDATE t SET c = :c";
    TVARNOKParams params;
    int32_t position = 1, line = 1, column = 1, startLine = 0, startColumn = 0;
    std::string text;
    params.ParseSQL(script, position, line, column, startLine, startColumn, true, text);
    // The blank after ";" stays with the statement it follows.
    EXPECT_EQ(text, "SELECT a FROM t WHERE b = ? ");
    // The 1-based position becomes a 0-based index. The first statement takes 30 bytes with its
    // ";" and blank, so position is 31 and index 30 holds the "U".
    EXPECT_EQ(script[size_t(position - 1)], 'U');
    // Without line ends, column and position advance together, so both are 31 here.
    EXPECT_EQ(column, position);
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params.Items(0)->Name(), "b");

    params.ParseSQL(script, position, line, column, startLine, startColumn, true, text);
    EXPECT_EQ(text, "UPDATE t SET c = ?");
    // Columns count in the whole script, not from the start of the statement: 30 bytes precede the
    // "U".
    EXPECT_EQ(startColumn, 31);
    EXPECT_EQ(position, int32_t(script.size()) + 1);
    // The count is still 1, because the second call replaced "b" instead of adding "c" to it.
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params.Items(0)->Name(), "c");
}

TEST(ParamsScanner, MarkersAndSeparatorsInsideQuotesBracketsAndComments) {
    struct Case {
        std::string Script;
        std::string Text;  // of the first statement
        std::vector<std::string> Names;
    };
    // Quoted, bracketed and commented parts are copied unchanged, with no marker or separator
    // recognized in them. After a colon, quotes or brackets delimit the name instead and vanish
    // with the marker; a doubled quote in such a name stands for one, so :"a""b" is named a"b. A
    // plain name takes byte E9 but ends before FF, which stays in the text.
    const Case cases[] = {
        {"SELECT ';:x' FROM t", "SELECT ';:x' FROM t", {}},
        {"SELECT \";:x\" FROM t", "SELECT \";:x\" FROM t", {}},
        {"SELECT 'it'';:x' FROM t", "SELECT 'it'';:x' FROM t", {}},
        {"SELECT [a;:b] FROM t", "SELECT [a;:b] FROM t", {}},
        {"SELECT 1 -- ;:x\nFROM t", "SELECT 1 -- ;:x\nFROM t", {}},
        {"SELECT /* ;:x\n*/ 1", "SELECT /* ;:x\n*/ 1", {}},
        {"a = :x", "a = ?", {"x"}},
        {"a = :x1_$@!", "a = ?", {"x1_$@!"}},
        {"a = :\"my name\"", "a = ?", {"my name"}},
        {"a = :[my name]", "a = ?", {"my name"}},
        {"a = :\"a\"\"b\"", "a = ?", {"a\"b"}},
        {"a = :x:y", "a = ??", {"x", "y"}},
        {"a = :\xE9t\xE9", "a = ?", {"\xE9t\xE9"}},
        {"a = :x\xFF", "a = ?\xFF", {"x"}},
        // An empty name is still a marker, but no parameter.
        {"a = : 1", "a = ? 1", {}},
        {"a = :", "a = ?", {}},
        // Unterminated parts run to the end of the text.
        {"SELECT 'abc;def", "SELECT 'abc;def", {}},
        {"SELECT [abc;def", "SELECT [abc;def", {}},
        {"SELECT /* abc;def", "SELECT /* abc;def", {}},
        {"SELECT */ 1;", "SELECT */ 1", {}},
        {"a = :\"ab;c", "a = ?", {"ab;c"}},
        {"a = :[ab;c", "a = ?", {"ab;c"}},
        {"SELECT '", "SELECT '", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Script);
        const auto statements = ScanScript(c.Script);
        // The checks below index the first statement, so an empty result has to stop the test
        // here.
        ASSERT_FALSE(statements.empty());
        EXPECT_EQ(statements[0].Text, c.Text);
        EXPECT_EQ(statements[0].Names, c.Names);
    }
}

TEST(ParamsScanner, CommentsAfterTheSeparatorStayWithTheStatementBefore) {
    const auto statements = ScanScript("SELECT 1; -- one\n/* two */ SELECT 2;/*x*/");
    // The comment after the last ";" joins the second statement and does not open a third.
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_EQ(statements[0].Text, "SELECT 1 -- one\n/* two */ ");
    EXPECT_EQ(statements[1].Text, "SELECT 2/*x*/");
    EXPECT_EQ(statements[1].StartLine, 2);
    // The second line begins with a nine-character comment and a blank, so SELECT stands in column
    // 11.
    EXPECT_EQ(statements[1].StartColumn, 11);
}

TEST(ParamsScanner, StartLineAndColumnOfEveryStatement) {
    struct Case {
        std::string Script;
        // Line and column, one pair per statement. Comparing the whole list also checks how many
        // statements were found.
        std::vector<std::pair<int32_t, int32_t>> Starts;
    };
    const Case cases[] = {
        {"SELECT 1;\n\n    SELECT 2", {{1, 1}, {3, 5}}},
        {"SELECT 1; SELECT 2;  SELECT 3", {{1, 1}, {1, 11}, {1, 22}}},
        // LF, CR and CR LF are one line end each.
        {"A;\rB;\nC;\r\nD;\n\rE", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 1}}},
        {"A\r\n;B", {{1, 1}, {2, 2}}},
        // A line end in a comment, a quoted text or a name still moves the
        // next statement down a line.
        {"A /* x\r\n y */ B; C", {{1, 1}, {2, 10}}},
        {"SELECT 'a\nb'; C", {{1, 1}, {2, 5}}},
        {"SELECT :[a\nb]; C", {{1, 1}, {2, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Script);
        const auto statements = ScanScript(c.Script);
        std::vector<std::pair<int32_t, int32_t>> starts;
        for (const Scanned& s : statements) starts.emplace_back(s.StartLine, s.StartColumn);
        EXPECT_EQ(starts, c.Starts);
    }
}

TEST(ParamsScanner, RepeatedNamesShareOneValue) {
    TVARNOKParams params;
    int32_t position = 1, line = 1, column = 1, startLine = 0, startColumn = 0;
    std::string text;
    params.ParseSQL("SELECT * FROM t WHERE a = :x OR b = :X OR c = :y", position, line, column, startLine,
                    startColumn, true, text);
    EXPECT_EQ(text, "SELECT * FROM t WHERE a = ? OR b = ? OR c = ?");
    // Each marker has an item of its own, although x and X count as the same name.
    ASSERT_EQ(params.Count(), 3);
    // A value set through the second marker reaches the first as well, type included, while y
    // stays null.
    params.Items(1)->SetAsInteger(7);
    EXPECT_EQ(params.Items(0)->AsInteger(), 7);
    EXPECT_EQ(params.Items(0)->DataType(), platform::ftInteger);
    EXPECT_TRUE(params.Items(2)->IsNull());
}

TEST(ParamsScanner, WithoutCreateParamsTheCollectionStays) {
    TVARNOKParams params;
    params.Add()->SetName("kept");
    int32_t position = 1, line = 1, column = 1, startLine = 0, startColumn = 0;
    std::string text;
    // With the create flag off, the marker is still replaced in the text but the collection is not
    // touched.
    params.ParseSQL("a = :x", position, line, column, startLine, startColumn, false, text);
    EXPECT_EQ(text, "a = ?");
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params.Items(0)->Name(), "kept");
}

TEST(ParamsScanner, APositionOutsideTheTextScansNothing) {
    TVARNOKParams params;
    // For a text of three bytes, 4 is the first position past the end, and -5 and 0 lie before the
    // start.
    for (int32_t start : {-5, 0, 4, 100}) {
        SCOPED_TRACE(start);
        int32_t position = start, line = 1, column = 1, startLine = 0, startColumn = 0;
        // A leftover value shows that the output text is overwritten in each case.
        std::string text = "old";
        params.ParseSQL("abc", position, line, column, startLine, startColumn, true, text);
        // A start below 1 gives the whole text back, a start past the end gives an empty one. Both
        // leave the position at 4, so a loop such as the one in ScanScript ends.
        if (start < 1) EXPECT_EQ(text, "abc");
        else EXPECT_EQ(text, "");
        EXPECT_EQ(position, 4);
    }
}

}  // namespace
