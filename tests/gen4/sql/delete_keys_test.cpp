// A DELETE over a key range takes its rows' keys out of each index at the
// commit, in key order, rather than with each row: the same statement on a
// twin table that no key range answers (the one-by-one path) must leave every
// index holding the same records in the same order, each tree sound, also
// across interval commits and after an abort rolled back to one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/cursor/indexed_rows_support.h"
#include "gen4/engine/tables/session.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

constexpr int32_t RowCount = 1500;

// `a` and `b` alike: Id (primary key), G (index ByG), S (index ByS,
// descending, long keys: a few dozen to a leaf). A key range is listed for at
// most a sixteenth of the rows, so each statement of a deletes fewer.
class DeleteKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<TFieldDescriptor> fields =
            LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "G", dtInteger), MakeField(3, "S", dtString, 200)});
        for (const char* name : {"a", "b"}) {
            Program.MakeTable(name, CursorTableDefinition(fields, {MakeFilterIndex(fields, "", {{1}}, true),
                                                                   MakeFilterIndex(fields, "ByG", {{2}}, false),
                                                                   MakeFilterIndex(fields, "ByS", {{3, true}}, false)}));
        }
        for (int32_t id = 1; id <= RowCount; ++id) {
            char s[16];
            std::snprintf(s, sizeof s, "s%04d", id * 13 % 997);
            Program.Rows("INSERT INTO a VALUES (" + std::to_string(id) + ", " + std::to_string(id * 7 % 50) + ", '" +
                         s + "')");
        }
        Program.Rows("INSERT INTO b SELECT * FROM a");
    }

    // The Ids of `table` in the order of each of its indexes; empty when a
    // tree fails its check or holds another number of keys than records.
    std::vector<std::vector<int32_t>> IdsByIndex(const std::string& table) {
        auto cursor = Program.Open(table);
        std::vector<std::vector<int32_t>> ids;
        const int32_t records = cursor->GetTableRecordCount();
        for (int32_t n = 0; n <= cursor->GetIndexCount(); ++n) {
            if (IndexKeyCount(*cursor, n) != records) return {};
            cursor->SwitchToIndex(n);
            cursor->SetToBegin();
            std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
            auto& order = ids.emplace_back();
            while (cursor->GetNextRecord(record.data()) == FetchOk) {
                int32_t id = 0;
                bool isNull = false;
                cursor->GetField(1, record.data(), &id, isNull);
                order.push_back(id);
            }
        }
        return ids;
    }

    // Runs `text` with `%t` as the table and `%c` as its condition.
    std::unique_ptr<TQueryStatement> Run(std::string text, const std::string& table, const std::string& condition,
                                         bool abortHalfWay = false) {
        for (auto [mark, value] : {std::pair<const char*, std::string>{"%t", table}, {"%c", condition}})
            text.replace(text.find(mark), 2, value);
        auto statement = Program.Prepare(text);
        if (abortHalfWay) {
            Program.Program.Session->SetProgressSteps(4);
            statement->SetOnQueryProgress(nullptr, [](void*, uint16_t percent, bool& abort) { abort = percent >= 50; });
        }
        TDataCursor* result = nullptr;
        std::string plan;
        statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        return statement;
    }

    SqlProgram Program;
};

struct Case {
    const char* Text;      // %t the table, %c the condition
    const char* Ranged;    // one key range of a's indexes answers it
    const char* Unranged;  // the same rows, which no key range answers
};

TEST_F(DeleteKeysTest, EveryIndexHoldsWhatDeletingOneByOneLeaves) {
    const Case cases[] = {
        // Contiguous in ByG, a key or two in each leaf of the others.
        {"DELETE FROM %t WHERE %c", "G BETWEEN 10 AND 12", "G + 0 BETWEEN 10 AND 12"},
        // Whole leaves of the descending index emptied.
        {"DELETE FROM %t WHERE %c", "S BETWEEN 's0100' AND 's0150'", "UPPER(S) BETWEEN 'S0100' AND 'S0150'"},
        // Commits on the way.
        {"DELETE FROM %t WHERE %c COMMIT INTERVAL 7", "Id BETWEEN 700 AND 790", "Id + 0 BETWEEN 700 AND 790"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ranged);
        const int32_t ours = Run(c.Text, "a", c.Ranged)->RowsAffected;
        const int32_t theirs = Run(c.Text, "b", c.Unranged)->RowsAffected;
        EXPECT_GT(ours, 0);
        EXPECT_EQ(ours, theirs);
        const auto left = IdsByIndex("a");
        ASSERT_FALSE(left.empty()) << "an index of a fails its check";
        EXPECT_EQ(left, IdsByIndex("b"));
    }
}

// An abort rolls back to the last interval commit: the keys of the rows
// committed are gone from the trees, those of the rows rolled back stay.
TEST_F(DeleteKeysTest, AnAbortKeepsTheKeysOfTheRowsRolledBack) {
    const int32_t ours =
        Run("DELETE FROM %t WHERE %c COMMIT INTERVAL 20", "a", "G BETWEEN 10 AND 12", true)->RowsAffected;
    EXPECT_GT(ours, 0);
    EXPECT_LT(ours, 90);
    EXPECT_EQ(ours % 20, 0);
    const auto left = IdsByIndex("a");
    ASSERT_FALSE(left.empty()) << "an index of a fails its check";
    ASSERT_EQ(left[0].size(), size_t(RowCount - ours));
    for (const auto& order : left) {
        std::vector<int32_t> ids = order;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, left[0]);
    }
    EXPECT_EQ(Program.Rows("SELECT COUNT(*) FROM a WHERE G + 0 BETWEEN 10 AND 12"),
              (std::vector<std::vector<std::string>>{{std::to_string(90 - ours)}}));
}

}  // namespace
}  // namespace varnok4_test
