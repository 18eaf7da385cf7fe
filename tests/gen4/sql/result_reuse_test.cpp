// Re-executing a prepared SELECT: a small canned result is emptied row by row
// instead of truncated, and must then read exactly as a fresh statement's
// result, RecordIDs included, whatever size the result had before.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

constexpr ColumnInfo ReuseColumns[] = {
    {"Id", Kind::Int, dtInteger, 0},
    {"G", Kind::Int, dtInteger, 0},
    {"V", Kind::Int, dtInteger, 0},
};

void MakeReuseTable(SqlProgram& program) {
    std::vector<std::vector<Value>> rows;
    for (int id = 1; id <= 200; ++id) {
        std::vector<Value> row(3);
        row[0].Number = id;
        row[1].Number = id % 7;
        if (id % 11 != 0) row[2].Number = (id * 37) % 23;
        rows.push_back(std::move(row));
    }
    FillTable(program, "Reused", ReuseColumns,
              [](const std::vector<TFieldDescriptor>& laidOut) {
                  return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
              },
              rows);
}

// The rows of the result with each row's RecordID in front.
Rows RowsWithIds(TDataCursor& result) {
    Rows rows;
    std::vector<uint8_t> record(size_t(result.RecordSize), 0);
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) {
        std::vector<std::string> row{std::to_string(TDataCursor::GetRecordID(record.data()))};
        for (int32_t n = 1; n <= result.FieldCount; ++n) row.push_back(ResultFieldText(result, record.data(), n));
        rows.push_back(std::move(row));
    }
    return rows;
}

TDataCursor* Execute(TQueryStatement& statement, int32_t value) {
    IntegerParameters parameters({std::optional<int32_t>(value)});
    TDataCursor* result = nullptr;
    std::string plan;
    statement.ExecuteStatement(result, 1, parameters.Pointers.data(), 1, parameters.Record.data(),
                               int32_t(parameters.Record.size()), false, plan);
    return result;
}

TEST(ResultReuse, ReExecutionReadsAsAFreshStatement) {
    SqlProgram program;
    MakeReuseTable(program);
    // Ties of the ORDER BY fall to the RecordIDs; TOP deletes rows of the
    // result while it is made; the parameter sizes results from none to
    // more rows than are emptied one by one.
    const char* const texts[] = {
        "SELECT Id, V FROM Reused WHERE Id < ? ORDER BY V",
        "SELECT DISTINCT V FROM Reused WHERE Id < ?",
        "SELECT G, COUNT(*), SUM(V) FROM Reused WHERE Id < ? GROUP BY G",
        "SELECT Id, V FROM Reused WHERE Id < ? ORDER BY V DESC TOP 5",
        "SELECT V, G FROM Reused WHERE Id < ?",
        "SELECT COUNT(*) FROM Reused WHERE Id < ?",
    };
    const int32_t values[] = {10, 3, 150, 40, 1, 0, 66, 66, 201, 12, 12};
    for (const char* text : texts) {
        auto reused = program.Prepare(text);
        for (int32_t value : values) {
            TDataCursor* again = Execute(*reused, value);
            ASSERT_NE(again, nullptr);
            const Rows answer = RowsWithIds(*again);
            auto fresh = program.Prepare(text);
            TDataCursor* first = Execute(*fresh, value);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(answer, RowsWithIds(*first)) << text << " with " << value;
        }
    }
}

TEST(ResultReuse, SmallResultKeepsItsFiles) {
    SqlProgram program;
    MakeReuseTable(program);
    auto statement = program.Prepare("SELECT Id, G FROM Reused WHERE Id < ?");
    const int64_t size = Execute(*statement, 30)->GetDataFileSize();
    for (int32_t value : {30, 2, 30, 20}) EXPECT_EQ(Execute(*statement, value)->GetDataFileSize(), size);
}

}  // namespace
