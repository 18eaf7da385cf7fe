// Statement texts with what parsing them must give, read from the files of
// cases/ (one test per file). A case is a header line, the statement's lines,
// and for an error a "----" line and the expected message; a blank line ends a
// case, "#" starts a comment line:
//
//   parse SELECT                 the text parses; its kind has this name
//   SELECT a FROM t
//
//   error                        parsing fails with 11949 and this message
//   SELECT a FROM
//   ----
//   Missing table name in SELECT SQL statement at line 1, column 14
//
// "parse KIND at L C" and "error at L C" hand the text over as if it started at
// line L, column C of a script.
//
// Cases that prepare run over the tables of prepare_fixture.h, made once for a
// file that has any, with a live result requested:
//
//   prepare live                 the text prepares; its result is live
//   prepare canned               ... or canned
//   prepare error                preparing fails with 11949 and this message
//   prepare refused              preparing fails with 11950 and this message
//
// "prepare error at L C" places the text as "error at L C" does.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "prepare_fixture.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

enum class TPrepare { No, Live, Canned, Error, Refused };

struct TCase {
    int Line = 0;              // of the header in the file
    bool Error = false;
    TPrepare Prepare = TPrepare::No;
    std::string Kind;          // parse: the kind's name
    int32_t StartLine = 1;
    int32_t StartColumn = 1;
    std::string Text;
    std::string Message;       // error: the parser's message
};

std::vector<TCase> ReadCases(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<TCase> cases;
    std::string line;
    int number = 0;
    enum { Between, InText, InMessage } state = Between;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (state == Between) {
            if (line.empty() || line[0] == '#') continue;
            TCase c;
            c.Line = number;
            std::istringstream header(line);
            std::string word;
            header >> word;
            if (word == "prepare") {
                std::string mode;
                header >> mode;
                c.Prepare = mode == "live"     ? TPrepare::Live
                            : mode == "canned" ? TPrepare::Canned
                            : mode == "error"  ? TPrepare::Error
                                               : TPrepare::Refused;
                EXPECT_TRUE(mode == "live" || mode == "canned" || mode == "error" || mode == "refused")
                    << file << ":" << number;
                c.Error = c.Prepare == TPrepare::Error || c.Prepare == TPrepare::Refused;
            } else {
                c.Error = word == "error";
            }
            if (!c.Error && c.Prepare == TPrepare::No) {
                EXPECT_EQ(word, "parse") << file << ":" << number;
                std::getline(header >> std::ws, c.Kind);
            }
            const size_t at = c.Error ? line.find("at ") : c.Kind.find(" at ");
            if (at != std::string::npos) {
                std::istringstream position(c.Error ? line.substr(at + 3) : c.Kind.substr(at + 4));
                position >> c.StartLine >> c.StartColumn;
                if (!c.Error) c.Kind.erase(at);
            }
            cases.push_back(c);
            state = InText;
        } else if (state == InText) {
            if (line.empty()) {
                state = Between;
            } else if (line == "----") {
                state = InMessage;
            } else {
                if (!cases.back().Text.empty()) cases.back().Text += "\n";
                cases.back().Text += line;
            }
        } else {
            if (line.empty()) {
                state = Between;
            } else {
                if (!cases.back().Message.empty()) cases.back().Message += "\n";
                cases.back().Message += line;
            }
        }
    }
    return cases;
}

void RunPrepareCase(SqlProgram& program, const TCase& c, const std::string& where) {
    try {
        auto statement = program.NewStatement();
        statement->RequestLive = true;
        statement->PrepareStatement(c.Text, c.StartLine, c.StartColumn);
        EXPECT_FALSE(c.Error) << where << " prepared, expected: " << c.Message;
        if (!c.Error) {
            EXPECT_EQ(statement->LiveResult, c.Prepare == TPrepare::Live) << where;
        }
    } catch (const std::exception& error) {
        const std::string prefix = c.Prepare == TPrepare::Refused
                                       ? "VARNOK Engine Error # 11950 SQL execution error - "
                                       : "VARNOK Engine Error # 11949 SQL parsing error - ";
        if (c.Error)
            EXPECT_EQ(error.what(), prefix + c.Message) << where;
        else
            ADD_FAILURE() << where << ": " << error.what();
    }
}

class StatementCases : public testing::TestWithParam<std::string> {};

TEST_P(StatementCases, ParseAsWritten) {
    const std::filesystem::path file = std::filesystem::path(SQL_CASES_FOLDER) / GetParam();
    const std::vector<TCase> cases = ReadCases(file);
    ASSERT_FALSE(cases.empty()) << file;
    SqlProgram program;
    if (std::any_of(cases.begin(), cases.end(), [](const TCase& c) { return c.Prepare != TPrepare::No; }))
        MakePrepareFixture(program);
    for (const TCase& c : cases) {
        const std::string where = GetParam() + ":" + std::to_string(c.Line);
        if (c.Prepare != TPrepare::No) {
            RunPrepareCase(program, c, where);
            continue;
        }
        try {
            auto statement = program.Parse(c.Text, c.StartLine, c.StartColumn);
            EXPECT_FALSE(c.Error) << where << " parsed, expected: " << c.Message;
            if (!c.Error) {
                EXPECT_EQ(TDataQuery::GetStatementKindName(statement->StatementKind), c.Kind) << where;
            }
        } catch (const std::exception& error) {
            if (c.Error) {
                EXPECT_EQ(error.what(), "VARNOK Engine Error # 11949 SQL parsing error - " + c.Message) << where;
            } else {
                ADD_FAILURE() << where << ": " << error.what();
            }
        }
    }
}

std::vector<std::string> CaseFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(SQL_CASES_FOLDER))
        if (entry.path().extension() == ".cases") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Files, StatementCases, testing::ValuesIn(CaseFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return std::filesystem::path(info.param).stem().string();
                         });

}  // namespace
}  // namespace varnok4_test
