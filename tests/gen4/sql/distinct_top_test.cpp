// DISTINCT and ORDER BY ... TOP n kept in memory, against the full result and
// against the result table's own indexes.
//
// A statement with INTO keeps the old way (TOP appends each row that belongs
// among the first n and deletes the last one; DISTINCT under such a TOP finds
// duplicates through the "Distinct" index), so the same statement with and
// without INTO must give the same rows with the same RecordIDs, in order.
// DISTINCT without TOP must give each distinct row of the full result once,
// with the RecordID of its first source row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "gen4/sql/differential_support.h"
#include "gen4/sql/distinct_rows.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

constexpr ColumnInfo TopColumns[] = {
    {"Id", Kind::Int, dtInteger, 0}, {"A", Kind::Int, dtInteger, 0}, {"B", Kind::Int, dtInteger, 0},
    {"F", Kind::Float, dtFloat, 0},  {"T", Kind::Text, dtString, 4},
};

// `indexed`: the single columns lead indexes of their own; else only Id has
// one, and DISTINCT of a single column reads every row.
void MakeTopTable(SqlProgram& program, Random& random, int rows, bool indexed = true, uint32_t localeId = 0) {
    std::vector<std::vector<Value>> values;
    for (int id = 1; id <= rows; ++id) {
        std::vector<Value> row(std::size(TopColumns));
        row[0].Number = id;
        if (!random.Chance(8)) row[1].Number = random.Int(0, 9);
        row[2].Number = random.Int(-3, 3);
        // Both zeros: one value in a result.
        if (!random.Chance(8))
            row[3].Real = random.Chance(20) ? (random.Chance(50) ? -0.0 : 0.0) : random.Int(-4, 4) * 0.5;
        if (!random.Chance(8)) row[4].Text = ShortText(random);
        values.push_back(std::move(row));
    }
    // Single columns under indexes of their own: DISTINCT walks them.
    FillTable(program, "Topped", TopColumns,
              [indexed](const std::vector<TFieldDescriptor>& laidOut) {
                  if (!indexed) return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
                  return std::vector<TIndexDescriptor>{
                      MakeFilterIndex(laidOut, "", {{1}}, true), MakeFilterIndex(laidOut, "ByA", {{2}}, false),
                      MakeFilterIndex(laidOut, "ByBDown", {{3, true}}, false),
                      MakeFilterIndex(laidOut, "ByF", {{4}}, false), MakeFilterIndex(laidOut, "ByT", {{5}}, false)};
              },
              values, localeId);
}

// The words of a column list.
std::set<std::string> Names(const std::string& text) {
    std::set<std::string> names;
    std::string word;
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            names.insert(word);
            word.clear();
        }
    }
    return names;
}

Rows Answer(SqlProgram& program, const std::string& text, bool* byIndex = nullptr) {
    auto statement = program.Prepare(text);
    TDataCursor* result = nullptr;
    std::string plan;
    statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
    if (byIndex != nullptr) *byIndex = statement->RootQuery->FirstSourceTable()->RangeRows != nullptr;
    return result != nullptr ? RowsWithIds(*result) : Rows{};
}

TEST(TopInMemory, KeepsTheRowsAndRecordIdsOfAppendingAndDeleting) {
    const char* const lists[] = {"A, B",          "DISTINCT A, B", "Id, F",           "DISTINCT T",
                                 "DISTINCT F, A", "A, T, Id",      "DISTINCT A, B, F, T", "Id, A, B, F, T"};
    // The first look at a candidate compares its ORDER BY columns in turn
    // from the source row: numbers, zeros of both signs, texts by bytes or
    // collated, upper-cased or not, NULLs and ties among them.
    const char* const orders[] = {"A", "A DESC, B", "B, T DESC", "F", "T NOCASE", "A, B, F DESC",
                                  "B, A DESC, F", "F DESC, A", "A, F, B DESC, Id", "T", "T DESC",
                                  "T, A DESC, F", "T DESC, B, Id", "T DESC NOCASE", "A, T, B DESC NOCASE"};
    for (const uint32_t locale : {0u, 1033u}) {
        SqlProgram program;
        Random random(4711 + locale);
        MakeTopTable(program, random, 300, true, locale);
        int made = 0;
        for (const char* list : lists) {
            for (const char* order : orders) {
                for (int top : {0, 1, 3, 17, 400}) {
                    const std::string where =
                        random.Chance(50) ? "" : " WHERE B <> " + std::to_string(random.Int(-3, 3));
                    const std::string tail = where + " ORDER BY " + order + " TOP " + std::to_string(top);
                    const std::string text = std::string("SELECT ") + list + " FROM Topped" + tail;
                    // The ORDER BY names columns the select list must hold.
                    bool listed = true;
                    for (const std::string& column : Names(order))
                        if (column != "DESC" && column != "NOCASE" && !Names(list).count(column)) listed = false;
                    if (!listed) continue;
                    const std::string twin =
                        std::string("SELECT ") + list + " INTO Twin" + std::to_string(made++) + " FROM Topped" + tail;
                    EXPECT_EQ(Answer(program, text), Answer(program, twin)) << text << ", locale " << locale;
                }
            }
        }
        EXPECT_GT(made, 150);
    }
}

// Each distinct row of `list` once, with the RecordID of its first row (the
// table's rows were only appended: physical order is RecordID order). A single
// indexed column is walked through its index.
void ExpectDistinctRows(SqlProgram& program, int* walked) {
    for (const std::string list : {"A", "A, B", "F", "T, A", "F, T, B", "B, A, F, T", "B", "T", "Id"}) {
        const Rows all = Answer(program, "SELECT " + list + " FROM Topped");
        std::map<std::vector<std::string>, int> first;
        for (const auto& row : all) {
            const std::vector<std::string> values(row.begin() + 1, row.end());
            const int id = std::stoi(row.front());
            auto [at, added] = first.try_emplace(values, id);
            if (!added) at->second = std::min(at->second, id);
        }
        std::map<std::vector<std::string>, int> distinct;
        bool byIndex = false;
        const Rows answer = Answer(program, "SELECT DISTINCT " + list + " FROM Topped", &byIndex);
        *walked += byIndex ? 1 : 0;
        for (const auto& row : answer) {
            const std::vector<std::string> values(row.begin() + 1, row.end());
            EXPECT_TRUE(distinct.emplace(values, std::stoi(row.front())).second) << list << ": a row twice";
        }
        EXPECT_EQ(distinct, first) << list;
    }
}

TEST(DistinctInMemory, EachDistinctRowOnceWithItsFirstRecordId) {
    SqlProgram program;
    Random random(99);
    MakeTopTable(program, random, 500);
    int walked = 0;
    ExpectDistinctRows(program, &walked);
    // A, B (descending), F and T lead indexes; Id leads the unique primary index.
    EXPECT_EQ(walked, 5);
}

TEST(DistinctInMemory, ValuesOfAScannedColumnAreFoundFromTheSourceRow) {
    // No index but the primary one: each single column is read from every
    // row, its values met before found before the row is built. Texts that
    // differ only in case stay apart under a collation too, as their rows'
    // bytes differ; both float zeros are one value, NULL another.
    for (const uint32_t locale : {0u, 1033u}) {
        SqlProgram program;
        Random random(31 + locale);
        MakeTopTable(program, random, 400, false, locale);
        program.Rows("INSERT INTO Topped (Id, A, F, T) VALUES (950, 123456, -0.0, 'AZ')");
        program.Rows("INSERT INTO Topped (Id, A, F, T) VALUES (951, -123456, 0.0, 'az')");
        int walked = 0;
        ExpectDistinctRows(program, &walked);
        EXPECT_EQ(walked, 1) << "only Id leads an index";
    }
}

TEST(DistinctInMemory, IndexWalkGivesTheValuesOfAScanAfterSlotsWereReused) {
    // Rows deleted and appended again: physical order is no longer RecordID
    // order, and each value still comes once.
    SqlProgram program;
    Random random(7);
    MakeTopTable(program, random, 200);
    program.Rows("DELETE FROM Topped WHERE Id < 60");
    program.Rows("INSERT INTO Topped (Id, A, B, T) VALUES (900, 3, 1, 'zz')");
    program.Rows("INSERT INTO Topped (Id, A, B, T) VALUES (901, 11, 2, 'a')");
    for (const std::string column : {"A", "B", "T", "F"}) {
        Rows walked = Answer(program, "SELECT DISTINCT " + column + " FROM Topped");
        Rows scanned = Answer(program, "SELECT DISTINCT " + column + " FROM Topped WHERE Id = Id");
        for (Rows* rows : {&walked, &scanned})
            for (auto& row : *rows) row.erase(row.begin());
        std::sort(walked.begin(), walked.end());
        std::sort(scanned.begin(), scanned.end());
        EXPECT_EQ(walked, scanned) << column;
    }
}

TEST(DistinctRowSet, EqualBytesMeetAndCollisionsDoNot) {
    // Records of 25 header bytes (never compared) and 13 data bytes.
    TDistinctRows set(38, 25);
    std::vector<std::vector<uint8_t>> rows;
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> row(38, 0);
        row[size_t(25 + i % 13)] = uint8_t(1 + i / 13);
        row[0] = uint8_t(i);  // header bytes differ
        rows.push_back(row);
    }
    for (const auto& row : rows) EXPECT_FALSE(set.Seen(row.data()));
    for (auto row : rows) {
        row[3] ^= 0xFF;
        EXPECT_TRUE(set.Seen(row.data()));
        EXPECT_TRUE(set.Contains(row.data()));
    }
    set.Forget(rows[7].data());
    EXPECT_FALSE(set.Contains(rows[7].data()));
    EXPECT_FALSE(set.Seen(rows[7].data()));
    EXPECT_TRUE(set.Seen(rows[7].data()));
    set.Clear();
    EXPECT_FALSE(set.Contains(rows[0].data()));
}

}  // namespace

// The rows of a result in the order its records lie in the file.
Rows PhysicalRows(TDataCursor& result) {
    const int32_t saved = result.GetIndexNumber();
    result.SwitchToIndex(NaturalOrderIndex);
    Rows rows = RowsWithIds(result);
    result.SwitchToIndex(saved);
    return rows;
}

// Records of the result whose key in its primary index is not the one the
// record gives, read in that index's order.
int KeysNotOfTheirRecords(TDataCursor& result) {
    const int32_t saved = result.GetIndexNumber();
    result.SwitchToIndex(PrimaryIndexSlot);
    std::vector<uint8_t> record(size_t(result.RecordSize), 0);
    std::vector<uint8_t> held(size_t(result.GetCurrentKeySize())), built(held.size());
    int wrong = 0;
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) {
        result.GetBookmark(held.data());
        result.BuildKey(record.data(), built.data());
        if (held != built) ++wrong;
    }
    result.SwitchToIndex(saved);
    return wrong;
}

// Records of the result whose stored RecordHash is not that of their values.
int RecordsWithWrongHashes(TDataCursor& result) {
    std::vector<uint8_t> record(size_t(result.RecordSize), 0);
    int wrong = 0;
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0)
        if (TDataCursor::GetRecordHash(record.data()) != result.ComputeRecordHash(record.data())) ++wrong;
    return wrong;
}

// ORDER BY of every row with no index for the order sorts the rows in memory
// and appends them in order; with INTO the rows are appended as they come.
// Both give the same rows with the same RecordIDs in the same order: ties
// (broken by RecordID), NULLs, descending and case-insensitive columns, a
// collation, a join (RecordIDs of appends), a TOP, and more rows than one
// sort in memory takes (the default index budget holds about a thousand of
// these): their sorted runs are merged as the rows are appended. A larger
// budget keeps each run's rows in several blocks of memory, and the result's
// index keys, which come rising, go to the file in more than one piece. The
// keys the sort built go into the result's index: each must be its record's.
TEST(SortedInMemory, GivesTheRowsAndRecordIdsOfAppendingInTheOrderMet) {
    struct Case {
        int Rows;
        uint32_t Locale;
        int32_t IndexBudget;  // bytes; 0 for the engine's default
    };
    for (const Case& c : {Case{0, 0u, 0}, {1, 0u, 0}, {300, 0u, 0}, {300, 1033u, 0}, {3500, 0u, 0},
                          {3500, 1033u, 0}, {12000, 0u, 256 << 10}, {12000, 1033u, 256 << 10}}) {
        const int rows = c.Rows;
        TableProgramSettings settings;
        settings.IndexBufferSize = c.IndexBudget;
        SqlProgram program(settings);
        Random random(rows + c.Locale);
        MakeTopTable(program, random, rows, false, c.Locale);
        const char* const statements[] = {
            "SELECT A, B FROM Topped ORDER BY A",
            "SELECT Id, F FROM Topped ORDER BY F DESC",
            "SELECT A, T, Id FROM Topped WHERE B <> 1 ORDER BY T NOCASE",
            "SELECT A, B, F, T FROM Topped ORDER BY B DESC, T, F",
            "SELECT T, A FROM Topped ORDER BY T DESC, A",
            "SELECT x.Id, y.F, y.B FROM Topped x, Topped y WHERE x.A = y.Id ORDER BY y.F, y.B DESC",
            // A TOP whose ORDER BY columns come from both tables of a join.
            "SELECT x.Id, y.T, x.B FROM Topped x, Topped y WHERE x.A = y.Id ORDER BY y.T DESC, x.B TOP 7",
        };
        int made = 0;
        for (const char* text : statements) {
            auto statement = program.Prepare(text);
            // Executed again after the rows changed, the statement refills its
            // emptied result, whose cache may still hold buffers (of the rows
            // before) for the records to come.
            for (int execution = 1; execution <= 2; ++execution) {
                if (execution > 1) program.Rows("UPDATE Topped SET A = A + 1, B = 3 - B, F = F + 1");
                std::string twin = text;
                twin.insert(twin.find(" FROM"), " INTO Twin" + std::to_string(made++));
                const Rows expected = Answer(program, twin);
                TDataCursor* result = nullptr;
                std::string plan;
                statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
                ASSERT_NE(result, nullptr) << text;
                const std::string where = std::string(text) + ", " + std::to_string(rows) + " rows, execution " +
                                          std::to_string(execution);
                const Rows ordered = RowsWithIds(*result);
                EXPECT_EQ(ordered, expected) << where;
                // The records lie in their order, also when the sort took
                // several runs.
                EXPECT_EQ(PhysicalRows(*result), ordered) << where;
                EXPECT_EQ(KeysNotOfTheirRecords(*result), 0) << where;
                EXPECT_EQ(RecordsWithWrongHashes(*result), 0) << where;
            }
        }
    }
}

// GROUP BY merges a row whose group columns' source bytes were met before
// straight from the source fields; an aggregate of an expression (here
// COUNT(Id + 0), which is COUNT(*)) makes every row be built and merged as a
// result row. Both give the same groups with the same values and RecordIDs:
// NULL groups, both float zeros in one group, texts under a collation, NULL
// arguments, integer averages, several group columns, HAVING, TOP, a join.
TEST(GroupsFromTheSourceRow, GiveTheGroupsOfMergingBuiltRows) {
    for (const auto& [rows, locale] : {std::pair{0, 0u}, {1, 0u}, {400, 0u}, {400, 1033u}}) {
        SqlProgram program;
        Random random(rows + locale + 5);
        MakeTopTable(program, random, rows, false, locale);
        program.Rows("INSERT INTO Topped (Id, A, F, T) VALUES (950, 1, -0.0, 'AZ')");
        const char* const statements[] = {
            "SELECT A, B, COUNT(*), COUNT(F), SUM(F), MIN(F), MAX(F), AVG(B), SUM(A), AVG(F) FROM Topped GROUP BY A, B",
            "SELECT F, COUNT(*), SUM(B), MAX(A), MIN(B) FROM Topped GROUP BY F",
            "SELECT T, B, COUNT(T), MIN(A), AVG(A), MAX(F) FROM Topped WHERE Id > 3 GROUP BY T, B",
            "SELECT B, COUNT(*), SUM(A) FROM Topped GROUP BY B HAVING COUNT(*) > 40",
            "SELECT A, SUM(F), COUNT(A) FROM Topped GROUP BY A ORDER BY A DESC TOP 3",
            "SELECT x.B, COUNT(*), SUM(y.F), MIN(y.A) FROM Topped x, Topped y WHERE x.A = y.Id GROUP BY x.B",
        };
        for (const std::string text : statements) {
            std::string built = text;
            built.insert(built.find(" FROM"), ", COUNT(Id + 0)");
            if (built.find("x.B") != std::string::npos) built.replace(built.find("Id + 0"), 2, "x.Id");
            Rows expected = Answer(program, built);
            for (auto& row : expected) row.pop_back();
            EXPECT_EQ(Answer(program, text), expected) << text << ", " << rows << " rows";
        }
    }
}
