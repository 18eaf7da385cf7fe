// Reading a sorted result forward: a step to the next key of the leaf the
// cursor holds a copy of takes that key without looking the leaf up again,
// and the records, appended in key order, are read ahead past the end of a
// leaf. Whatever the reader changed on the way (an edit that moves a key, a
// delete, an append, a range, a filter, another index), a forward read must
// give the index order as it is now: the order a backward read gives,
// reversed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gen4/sql/differential_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::differential;

namespace {

constexpr ColumnInfo SortedColumns[] = {{"Id", Kind::Int, dtInteger, 0}, {"A", Kind::Int, dtInteger, 0}};

// Result field 2, A, of a record.
int32_t AOf(TDataCursor& result, const uint8_t* record) {
    int32_t a = 0;
    bool isNull = false;
    result.GetField(2, record, &a, isNull);
    return a;
}

std::vector<std::string> RowOf(const uint8_t* record, TDataCursor& result) {
    return {std::to_string(TDataCursor::GetRecordID(record)), std::to_string(AOf(result, record))};
}

// From the end backwards, put back in forward order.
Rows ReadBackward(TDataCursor& result) {
    Rows rows;
    std::vector<uint8_t> record(size_t(result.RecordSize));
    result.SetToEnd();
    while (result.GetPriorRecord(record.data()) == 0) rows.push_back(RowOf(record.data(), result));
    std::reverse(rows.begin(), rows.end());
    return rows;
}

Rows ReadForward(TDataCursor& result, int limit = -1) {
    Rows rows;
    std::vector<uint8_t> record(size_t(result.RecordSize));
    while ((limit < 0 || int(rows.size()) < limit) && result.GetNextRecord(record.data()) == 0)
        rows.push_back(RowOf(record.data(), result));
    return rows;
}

// A callback filter: RecordIDs that are multiples of the number it points
// to. A callback is asked again for each record a move lands on, so a
// change of its number shows at once.
bool PassesMultiple(void* data, int32_t, const uint8_t* record, int32_t) {
    return TDataCursor::GetRecordID(record) % *static_cast<int*>(data) == 0;
}

class SortedResultRead : public testing::Test {
protected:
    void SetUp() override {
        Random random(2024);
        std::vector<std::vector<Value>> rows;
        // Enough rows for a dozen leaves in the result's index.
        for (int id = 1; id <= 3000; ++id) {
            std::vector<Value> row(2);
            row[0].Number = id;
            row[1].Number = random.Int(0, 1000000);
            rows.push_back(std::move(row));
        }
        FillTable(Program, "Sorted", SortedColumns,
                  [](const std::vector<TFieldDescriptor>& laidOut) {
                      return std::vector<TIndexDescriptor>{MakeFilterIndex(laidOut, "", {{1}}, true)};
                  },
                  rows);
    }

    // A statement of its own for each case: a result executed again keeps
    // the range and filters its reader set.
    TDataCursor& Execute() {
        Statement = Program.Prepare("SELECT Id, A FROM Sorted ORDER BY A");
        TDataCursor* result = nullptr;
        std::string plan;
        Statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan);
        EXPECT_NE(result, nullptr);
        return *result;
    }

    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement;
};

// Each change is made through the result cursor where a forward read left
// it, in the middle of a leaf; the read then goes on from where the change
// left the cursor and must give the rows that follow that record in the
// index as it is now.
TEST_F(SortedResultRead, GoesOnInTheIndexOrderAfterAChangeThroughTheCursor) {
    struct Case {
        const char* Name;
        std::function<void(TDataCursor&, std::vector<uint8_t>&)> Change;
    };
    const Case cases[] = {
        // The current record's key moves to the front: its old place in the
        // leaf copy is gone.
        {"edit moves the key",
         [](TDataCursor& result, std::vector<uint8_t>& record) {
             ASSERT_EQ(result.GetCurRecord(record.data(), true), FetchOk);
             const int32_t a = -1;
             result.PutField(2, record.data(), &a);
             result.ModifyRecord(record.data());
         }},
        // The key after the current one leaves the leaf.
        {"delete of the next record",
         [](TDataCursor& result, std::vector<uint8_t>& record) {
             ASSERT_EQ(result.GetNextRecord(record.data()), FetchOk);
             result.DeleteRecord(record.data());
             ASSERT_EQ(result.GetPriorRecord(record.data()), FetchOk);
         }},
        // A key comes into the leaf right after the current one, its record
        // at the end of the file.
        {"append after the current key",
         [](TDataCursor& result, std::vector<uint8_t>& record) {
             ASSERT_EQ(result.GetCurRecord(record.data()), FetchOk);
             std::vector<uint8_t> added(record.size());
             result.InitRecordBuffer(added.data());
             const int32_t a = AOf(result, record.data());
             const int32_t id = 99999;
             result.PutField(1, added.data(), &id);
             result.PutField(2, added.data(), &a);
             result.AppendRecord(added.data(), false);
         }},
    };
    for (const Case& c : cases) {
        TDataCursor& result = Execute();
        result.SetToBegin();
        const Rows before = ReadForward(result, 1000);
        ASSERT_EQ(before.size(), 1000u);
        std::vector<uint8_t> record(size_t(result.RecordSize));
        c.Change(result, record);
        ASSERT_EQ(result.GetCurRecord(record.data()), FetchOk) << c.Name;
        const std::string current = std::to_string(TDataCursor::GetRecordID(record.data()));
        const Rows after = ReadForward(result);
        const Rows order = ReadBackward(result);
        const auto at = std::find_if(order.begin(), order.end(), [&](const auto& row) { return row[0] == current; });
        ASSERT_NE(at, order.end()) << c.Name;
        EXPECT_EQ(after, Rows(at + 1, order.end())) << c.Name;
        // Read again from the start: the whole order.
        result.SetToBegin();
        EXPECT_EQ(ReadForward(result), order) << c.Name;
        EXPECT_FALSE(result.RecordsInKeyOrder()) << c.Name;
    }
}

// A range, a filter or another index set where a forward read stands: the
// view changes, and a forward read gives the new view in its own order.
TEST_F(SortedResultRead, ReadsANewViewInItsOwnOrder) {
    struct Case {
        const char* Name;
        std::function<void(TDataCursor&)> Change;
    };
    const Case cases[] = {
        {"range",
         [](TDataCursor& result) {
             std::vector<uint8_t> low(size_t(result.RecordSize)), high(low.size());
             result.InitRecordBuffer(low.data());
             result.InitRecordBuffer(high.data());
             const int32_t from = 300000, to = 600000;
             result.PutField(2, low.data(), &from);
             result.PutField(2, high.data(), &to);
             result.SetRange(false, low.data(), 1, high.data(), 1);
         }},
        // The filter's answer narrows after its activation: every record the
        // walk lands on is tested again.
        {"filter",
         [](TDataCursor& result) {
             static int modulus = 2;
             modulus = 2;
             result.ActivateFilter(
                 result.AddFilter(&modulus, "", nullptr, false, PassesMultiple, false, false, false, false));
             modulus = 4;
         }},
        {"natural order", [](TDataCursor& result) { result.SwitchToIndex(NaturalOrderIndex); }},
    };
    for (const Case& c : cases) {
        TDataCursor& result = Execute();
        EXPECT_TRUE(result.RecordsInKeyOrder()) << c.Name;
        result.SetToBegin();
        const Rows all = ReadForward(result);
        ASSERT_EQ(all, ReadBackward(result)) << c.Name;
        ASSERT_EQ(all.size(), 3000u) << c.Name;
        result.SetToBegin();
        ReadForward(result, 1000);
        c.Change(result);
        const Rows after = ReadForward(result);
        const Rows order = ReadBackward(result);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                                   [](const auto& a, const auto& b) { return std::stoi(a[1]) < std::stoi(b[1]); }) ||
                    std::string(c.Name) == "natural order")
            << c.Name;
        // The forward read from where the change left the cursor ends the
        // view, and from the start it is the whole view.
        ASSERT_LE(after.size(), order.size()) << c.Name;
        EXPECT_EQ(after, Rows(order.end() - std::ptrdiff_t(after.size()), order.end())) << c.Name;
        result.SetToBegin();
        EXPECT_EQ(ReadForward(result), order) << c.Name;
        // Back on the result's own index, with nothing changed, the order of
        // the rows the statement gave.
        if (std::string(c.Name) == "natural order") {
            result.SwitchToIndex(0);
            result.SetToBegin();
            EXPECT_EQ(ReadForward(result), all);
        }
    }
}

}  // namespace
