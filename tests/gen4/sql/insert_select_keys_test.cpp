// INSERT ... SELECT under the statement's own transaction defers the target's
// keys: an empty target's trees are written from sorted keys after the last
// row, a filled one's take the new keys in key order, and interval commits
// write the keys so far and go on deferring. With a trigger hook installed
// the rows insert their keys one by one. Both answer alike: the same error at
// the same row, the same rows affected, the same rows in every index after
// the rollback or commit, and a clean verify.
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

    // Runs the statement into a new target holding `filled`; key by key when
    // `byKey`.
    LoadOutcome Insert(const std::string& source, bool encrypted, bool byKey, const std::string& clause = "",
                       const std::vector<LoadRow>& filled = {}) {
        const std::string target = "t" + std::to_string(++Made);
        MakeLoadTable(Program, target, encrypted);
        if (!filled.empty()) AppendLoadRows(*Program.Open(target, true), filled);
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

// Interval commits: the trees are written before each, so another session
// sees whole rows; the rows after it go on deferring, checked against the
// trees. A violation before or after a commit rolls back to it as a
// key-by-key statement does.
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
        {"violation of a key taken two commits before", LoadRows(700, {{650, {"650", "x", "7"}}})},
        {"violation of a key taken since the last commit", LoadRows(700, {{650, {"640", "y", "3"}}})},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.Name);
        const std::string source = MakeSource(item.Rows);
        const LoadOutcome oneByOne = Insert(source, false, true, " COMMIT INTERVAL 300");
        ExpectSameLoad(Insert(source, false, false, " COMMIT INTERVAL 300"), oneByOne);
    }
}

// A target that holds rows already, with keys before, between and after the
// new ones in every index: rows that are many against it take their keys in
// key order, checked against its trees; the first violation rolls the whole
// statement back. Ids of the load are 3, 6, 9 ...; the target's 1, 4, 7 ...
// and some below and above; names and codes likewise interleave.
TEST_F(InsertSelectKeysTest, AFilledTargetAnswersAsKeyByKey) {
    constexpr int32_t N = 600;
    const auto load = [](std::vector<LoadRow> rows) {
        for (size_t i = 0; i < rows.size(); ++i) {
            LoadRow& row = rows[i];
            if (row.Id == std::to_string(i + 1)) row.Id = std::to_string(3 * (i + 1));
        }
        return rows;
    };
    std::vector<LoadRow> filled;
    for (int32_t i = -5; i <= N + 20; i += 2) {
        filled.push_back({std::to_string(3 * i + 1), "p" + std::to_string(i + 10), std::to_string(7 * i + 3)});
    }
    struct Case {
        const char* Name;
        std::vector<LoadRow> Rows;
        const char* Clause;
    };
    const Case cases[] = {
        {"clean", load(LoadRows(N)), ""},
        {"id of a row before early", load(LoadRows(N, {{2, {"-14", "q", "9999"}}})), ""},
        {"name of a row between in other case late", load(LoadRows(N, {{400, {"4001", "P17", "40000"}}})), ""},
        {"descending code of a row after in the last row", load(LoadRows(N, {{N, {"9001", "z", "4280"}}})), ""},
        {"id repeated within the load", load(LoadRows(N, {{300, {"30", "w", "50000"}}})), ""},
        {"null ids", load(LoadRows(N, {{3, {"", "a", "1"}}, {9, {"", "b", "2"}}})), ""},
        {"clean with commits", load(LoadRows(N)), " COMMIT INTERVAL 250"},
        {"row of the target after a commit", load(LoadRows(N, {{520, {"5200", "P29", "50001"}}})),
         " COMMIT INTERVAL 250"},
    };
    for (const bool encrypted : {false, true}) {
        for (const Case& item : cases) {
            SCOPED_TRACE(std::string(item.Name) + (encrypted ? ", encrypted" : ""));
            const std::string source = MakeSource(item.Rows);
            const LoadOutcome oneByOne = Insert(source, encrypted, true, item.Clause, filled);
            EXPECT_EQ(oneByOne.Orders[0].size() > filled.size(), std::string(item.Name).starts_with("clean") ||
                                                                   std::string(item.Clause).size() > 0);
            ExpectSameLoad(Insert(source, encrypted, false, item.Clause, filled), oneByOne);
        }
    }
}

}  // namespace
}  // namespace varnok4_test
