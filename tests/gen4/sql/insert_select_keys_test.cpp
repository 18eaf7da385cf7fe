// INSERT ... SELECT into an empty table under the statement's own transaction
// writes the target's trees from sorted keys after the last row; with a
// trigger hook installed the rows insert their keys one by one. Both answer
// alike: the same error at the same row, the same rows affected, the same
// rows in every index after the rollback or commit, and a clean verify.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/engine/cursor/load_keys_test_support.h"
#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using varnok4::TDataCursor;

class InsertSelectKeysTest : public ::testing::Test {
protected:
    // A source table holding `rows` as given, whatever they repeat: its name.
    std::string MakeSource(const std::vector<LoadRow>& rows) {
        const std::string name = "src" + std::to_string(++Made);
        MakeLoadTable(Program, name, false, false);
        auto cursor = Program.Open(name, true);
        AppendLoadRows(*cursor, rows);
        return name;
    }

    // Runs the statement into a new target; key by key when `byKey`.
    LoadOutcome Insert(const std::string& source, bool encrypted, bool byKey, const std::string& clause = "") {
        const std::string target = "t" + std::to_string(++Made);
        MakeLoadTable(Program, target, encrypted);
        varnok4::TDataEngine& engine = Program.Program.Engine;
        // A trigger of the application may read the target between rows: its
        // keys then go in as each row does.
        if (byKey) engine.SetTriggerHook(nullptr, [](void*, uint8_t, varnok4::TDataSession*, varnok4::TDataDirectory*,
                                                     TDataCursor*, int32_t, uint8_t*, uint8_t*) {});
        LoadOutcome outcome;
        int32_t affected = -1;
        try {
            auto statement = Program.Prepare("INSERT INTO " + target + " SELECT * FROM " + source + clause);
            TDataCursor* result = nullptr;
            std::string plan;
            try {
                statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
            } catch (const varnok4::EVARNOKEngineError& error) {
                TakeLoadError(error, outcome);
            }
            affected = statement->RowsAffected;
        } catch (...) {
            engine.SetTriggerHook(nullptr, nullptr);
            throw;
        }
        engine.SetTriggerHook(nullptr, nullptr);
        outcome.Message += " rows " + std::to_string(affected);
        {
            auto cursor = Program.Open(target);
            DescribeIndexes(*cursor, outcome);
        }
        ExpectCleanAfterReopen(Program, target, outcome);
        return outcome;
    }

    SqlProgram Program;
    int32_t Made = 0;
};

TEST_F(InsertSelectKeysTest, AnswersAsKeyByKeyAndVerifiesClean) {
    ForEachLoadCase([&](const LoadCase& item, bool encrypted) {
        const std::string source = MakeSource(item.Rows);
        const LoadOutcome oneByOne = Insert(source, encrypted, true);
        ExpectSameLoad(Insert(source, encrypted, false), oneByOne);
    });
}

// Interval commits: the trees are written before the first one, so another
// session sees whole rows; the rows after it insert their keys. A violation
// before or after that commit rolls back to it as a key-by-key statement does.
TEST_F(InsertSelectKeysTest, IntervalCommitsSeeWrittenTrees) {
    struct Case {
        const char* Name;
        std::vector<LoadRow> Rows;
    };
    const Case cases[] = {
        {"clean", LoadRows(700)},
        {"violation before the first commit", LoadRows(700, {{150, {"3", "a", "1"}}})},
        {"violation after it", LoadRows(700, {{650, {"3", "a", "1"}}})},
        {"violation of a key taken before the commit", LoadRows(700, {{650, {"650", "N5", "1"}}})},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.Name);
        const std::string source = MakeSource(item.Rows);
        const LoadOutcome oneByOne = Insert(source, false, true, " COMMIT INTERVAL 300");
        ExpectSameLoad(Insert(source, false, false, " COMMIT INTERVAL 300"), oneByOne);
    }
}

}  // namespace
}  // namespace varnok4_test
