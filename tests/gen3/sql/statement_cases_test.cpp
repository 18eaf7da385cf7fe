// Runs every case file of tests/gen3/sql/cases (sql_cases.h): one test per file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/sql/query_statement.h"
#include "gen3/sql/sql_cases.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {
namespace {

// Collects the case files, sorted because a directory listing has no set order, and makes one
// parameterized test of each. The test starts the engine with a database on a temporary folder,
// then takes the file's cases in order, each with a fresh statement. What the statement became, or
// the error it raised, is turned into text lines, and each expected line must be among them. The
// cases of a file share the database, so an earlier case can leave a table for a later one.
std::vector<std::string> CaseFiles() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(GEN3_SQL_CASES))
        if (entry.path().extension() == ".test") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class Gen3StatementCases : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        StartEngine();
        Database = &GetCurrentSession().OpenDatabase("Sales", Folder.Name(""));
    }
    void TearDown() override { StopEngine(); }

    varnok4::testing::TempFolder Folder;
    TDataDirectory* Database = nullptr;
};

TEST_P(Gen3StatementCases, ParseAsExpected) {
    const std::vector<sqlcases::TCase> cases = sqlcases::ReadCases(GetParam());
    ASSERT_FALSE(cases.empty());
    const std::string path = varnok4::RemoveTrailingBackslash(Database->Path());
    for (const sqlcases::TCase& item : cases) {
        SCOPED_TRACE(item.File + ":" + std::to_string(item.Line) + ": " + item.Text);
        TQueryStatement statement(*Database);
        std::string error;
        bool failed = false;
        try {
            if (item.Mode == sqlcases::TCaseMode::Prepare || item.Mode == sqlcases::TCaseMode::PrepareLive) {
                statement.RequestLive = item.Mode == sqlcases::TCaseMode::PrepareLive;
                statement.SetMaxRowCount(-1);
                statement.PrepareStatement(item.Text);
            } else {
                statement.ParseStatement(item.Text);
            }
            if (item.Mode == sqlcases::TCaseMode::Bind) sqlcases::BindStatement(statement);
            if (item.Mode == sqlcases::TCaseMode::Setup) sqlcases::CreateTableOf(statement);
        } catch (const EVARNOKEngineError& e) {
            // An engine error is an outcome like any other: it becomes the single line "error ..."
            // for the expected lines to match. The statement is then not described.
            failed = true;
            EXPECT_EQ(e.ErrorCode, 11949);
            error = "error " + e.MessageText;
        }
        const std::vector<std::string> lines =
            failed ? std::vector<std::string>{error} : sqlcases::DescribeStatement(statement, path);
        std::string described;
        for (const std::string& line : lines) described += "  " + line + "\n";
        // Each expected line is looked up by itself, so neither the order of the lines nor further
        // lines in the description matter.
        for (const std::string& expected : item.Expected)
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
                << "expected: " << expected << "\ngot:\n" << described;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Gen3StatementCases, ::testing::ValuesIn(CaseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = std::filesystem::path(info.param).stem().string();
                             // A test name may hold only letters, digits and underscores, so a
                             // stem such as join-outer becomes join_outer.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace varnok3
