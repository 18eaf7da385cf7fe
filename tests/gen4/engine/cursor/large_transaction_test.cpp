// A transaction whose changes outgrow the table's caches many times over: the
// caches grow to keep every change, a rollback drops them all and a commit
// writes them all, records and index pages alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "editing_test_support.h"
#include "gen4/engine/files/buffered_file.h"
#include "gen4/engine/tables/data_directory.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::editing;

constexpr int32_t Records = 3000;

std::string CodeFor(int32_t n, int32_t round) { return "C" + std::to_string((n * 7919 + round * 13) % 100000); }

// Every record's code and quantity in RecordID order.
std::vector<std::string> Rows(TDataCursor& cursor) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) {
        const std::optional<int32_t> qty = IntegerOf(cursor, QtyField, record.data());
        rows.push_back(CodeOf(cursor, record.data()) + "/" + std::to_string(qty.value_or(-1)));
    }
    return rows;
}

// Gives every record a new code and quantity, so that both secondary indexes
// move every key.
void ChangeEveryRecord(TDataCursor& cursor, int32_t round) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    int32_t n = 0;
    while (cursor.GetNextRecord(record.data()) == FetchOk) {
        ++n;
        ASSERT_EQ(cursor.GetCurRecord(record.data(), true), FetchOk);
        const std::string code = CodeFor(n, round);
        const int32_t qty = (n * 31 + round) % 977;
        cursor.PutField(CodeField, record.data(), code.c_str());
        cursor.PutField(QtyField, record.data(), &qty);
        cursor.ModifyRecord(record.data());
    }
}

class LargeTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Program.MakeTable("Stock", Stock.Definition);
        Cursor = Program.Open("Stock");
        for (int32_t n = 1; n <= Records; ++n) {
            std::vector<uint8_t> record = StockRow(*Cursor, CodeFor(n, 0), n % 977);
            Cursor->AppendRecord(record.data());
        }
        Before = Rows(*Cursor);
        BeforeByCode = ViewCodes(*Cursor, ByCodeIndex);
        BeforeByQty = ViewCodes(*Cursor, ByQtyIndex);
    }

    // Closes the cursor and checks the table's files whole.
    void ExpectSoundTable() {
        Cursor->CloseCursor();
        TDataCursor check(*Program.Directory);
        check.SetTableName("Stock");
        check.Exclusive = true;
        EXPECT_TRUE(check.RepairTable(true, false, false));
        Cursor->OpenCursor();
    }

    CursorProgram Program;
    StockDefinition Stock;
    std::unique_ptr<TDataCursor> Cursor;
    std::vector<std::string> Before, BeforeByCode, BeforeByQty;
};

TEST_F(LargeTransactionTest, ARollbackDropsEveryChangeAndACommitKeepsThemAll) {
    TDataTable* table = Cursor->GetTable();
    const int32_t dataBudget = table->DataFile->GetMaxBufferCount();
    const int32_t indexBudget = table->IndexFile->GetMaxBufferCount();

    Program.Directory->StartTransaction();
    ChangeEveryRecord(*Cursor, 1);
    const std::vector<std::string> changed = Rows(*Cursor);
    ASSERT_NE(changed, Before);
    // Every change is still in the caches, far past their budgets.
    EXPECT_GT(table->DataFile->BufferCount(), 4 * dataBudget);
    EXPECT_GT(table->IndexFile->BufferCount(), 2 * indexBudget);
    EXPECT_TRUE(table->DataFile->CacheIsConsistent());
    EXPECT_TRUE(table->IndexFile->CacheIsConsistent());
    Program.Directory->Rollback();
    EXPECT_LE(table->DataFile->BufferCount(), dataBudget);
    EXPECT_LE(table->IndexFile->BufferCount(), indexBudget);
    EXPECT_EQ(Rows(*Cursor), Before);
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), BeforeByCode);
    EXPECT_EQ(ViewCodes(*Cursor, ByQtyIndex), BeforeByQty);
    ExpectSoundTable();

    table = Cursor->GetTable();
    Program.Directory->StartTransaction();
    ChangeEveryRecord(*Cursor, 2);
    const std::vector<std::string> committed = Rows(*Cursor);
    const std::vector<std::string> committedByCode = ViewCodes(*Cursor, ByCodeIndex);
    const std::vector<std::string> committedByQty = ViewCodes(*Cursor, ByQtyIndex);
    Program.Directory->Commit(false, true);
    // Written and trimmed back to the budgets.
    table = Cursor->GetTable();
    EXPECT_LE(table->DataFile->BufferCount(), dataBudget);
    EXPECT_LE(table->IndexFile->BufferCount(), indexBudget);
    EXPECT_EQ(table->DataFile->BufferCapacity(), dataBudget);
    EXPECT_EQ(table->IndexFile->BufferCapacity(), indexBudget);
    ExpectSoundTable();
    EXPECT_EQ(Rows(*Cursor), committed);
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), committedByCode);
    EXPECT_EQ(ViewCodes(*Cursor, ByQtyIndex), committedByQty);
}

}  // namespace
}  // namespace varnok4_test
