// Record editing through a cursor in one program: new record buffers, appends
// with their counters and key checks, modifies, deletes, triggers and error
// events, locks, and the server's posting blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "editing_test_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/bcd.h"
#include "gen4/support/values.h"
#include "platform/data_action.h"
#include "platform/datetime.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using namespace varnok4_test::editing;

// Each test gets an empty Stock table and one open cursor. A test that needs a second party opens
// another cursor from the same Program; both then work on one table object and see each other's
// record locks there.
class EditingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Program.MakeTable("Stock", Stock.Definition);
        Cursor = Program.Open("Stock");
    }

    // Appends a record and answers its physical number.
    int32_t Append(const std::string& code, int32_t qty, std::optional<int32_t> serial = std::nullopt) {
        // Without a serial the field stays NULL and the table's counter fills it during the
        // append. The append also writes the physical number into the caller's buffer, and the
        // answer is read from there.
        std::vector<uint8_t> record = StockRow(*Cursor, code, qty, serial);
        Cursor->AppendRecord(record.data());
        return TDataCursor::GetRecordPosition(record.data());
    }

    TDataEngine& Engine() { return Program.Program.Engine; }

    // Header values hold only under the write lock: a shared table reads its
    // header again when it takes the lock.
    void UnderWriteLock(const std::function<void()>& change) {
        // The flush comes before the lock is given up, so the changed header is in the file when
        // the next append takes the lock and reads it. A value left in memory would be replaced by
        // the old one from the file.
        Cursor->BeginWrite();
        change();
        Cursor->FlushBuffers(false, false, true, false, false);
        Cursor->EndWrite();
    }

    CursorProgram Program;
    StockDefinition Stock;
    std::unique_ptr<TDataCursor> Cursor;
};

// ---- The test program's road ----------------------------------------------------

TEST(EditingRoadTest, TwentyAppendsGetRecordIdsAndStayAfterReopening) {
    CursorProgram program;
    CursorTableDefinition definition(EvenOddFields());
    program.MakeTable("varnok4table", definition);
    auto cursor = program.Open("varnok4table");
    for (int32_t i = 1; i <= 20; ++i) {
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(1, record.data(), i % 2 == 0 ? "Even" : "Odd");
        cursor->AppendRecord(record.data());
        EXPECT_EQ(TDataCursor::GetRecordID(cursor->GetCurrentRecordData()), i);
        EXPECT_EQ(cursor->GetRecNo(), i) << "the cursor stands on the record it appended";
    }
    EXPECT_EQ(cursor->GetTableRecordCount(), 20);
    // After closing and opening again, the count and the order come from the files and not from
    // what the appends left in the cursor.
    cursor->CloseCursor();
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetRecordCount(), 20);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor->GetRecNo(), 1);
    // The end position lies behind the last record, so one step back reads record 20.
    cursor->SetToEnd();
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor->GetRecNo(), 20);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 20);

    // The buffers carry nothing but a record id, the key of the primary index. Both bounds belong
    // to the range: 5, 6, 7 and 8 make four records. Record numbers count within the range, so id
    // 5 is number 1.
    std::vector<uint8_t> low(record.size()), high(record.size());
    TDataCursor::SetRecordID(low.data(), 5);
    TDataCursor::SetRecordID(high.data(), 8);
    cursor->SetRange(false, low.data(), 1, high.data(), 1);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
    EXPECT_EQ(cursor->GetRecNo(), 1);
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 5);
}

// ---- New record buffers ------------------------------------------------------------

TEST(EditingDefaultsTest, EachTypeTakesItsDefault) {
    // Builds a field named after its number, with its default given as text. Turning that text
    // into a value of the field's type is what InitRecordBuffer is tested for.
    auto field = [](int16_t number, uint8_t type, const std::string& text, uint16_t size = 0) {
        TFieldDescriptor f = MakeField(number, "F" + std::to_string(number), type, size);
        f.SetDefaultText(text);
        return f;
    };
    std::vector<TFieldDescriptor> fields = {
        field(1, dtString, "abc", 10),         field(2, dtString, "current_guid", 38),
        field(3, dtDate, "CURRENT_DATE"),      field(4, dtDate, "2021-02-03"),
        field(5, dtBoolean, "TRUE"),           field(6, dtInteger, "-42"),
        field(7, dtLargeInt, "9000000000"),    field(8, dtFloat, "1.5"),
        field(9, dtBCD, "12.34"),              field(10, dtTime, "12:30"),
        field(11, dtTimestamp, "2021-02-03 04:05"), field(12, dtSmallInt, ""),
    };
    // The decimals and the scale are set before the definition below takes its copy of the
    // descriptors; a later change would not reach the table.
    fields[8].SetDecimals(2);
    SetFieldPhysicalScale(fields[8]);
    CursorProgram program;
    CursorTableDefinition definition(fields);
    program.MakeTable("Defaults", definition);
    auto cursor = program.Open("Defaults");
    // The buffer is filled with a pattern, so a byte that InitRecordBuffer did not set would show.
    // The record id of 0 at the end relies on this.
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()), 0xEE);
    // The day is taken before and after the call. If midnight falls in between, the default may be
    // either day, and both are accepted.
    const int32_t before = platform::DateTimeToTimeStamp(platform::Now()).Date;
    cursor->InitRecordBuffer(record.data());
    const int32_t after = platform::DateTimeToTimeStamp(platform::Now()).Date;

    // Answers whether the field holds a value. The flag starts as NULL, so a call that did not set
    // it would count as no value.
    auto value = [&](int32_t n, void* target) {
        bool isNull = true;
        cursor->GetField(n, record.data(), target, isNull);
        return !isNull;
    };
    char text[64] = {};
    ASSERT_TRUE(value(1, text));
    EXPECT_STREQ(text, "abc");
    ASSERT_TRUE(value(2, text));
    // A GUID has 36 characters as text, and the two braces make 38, which fills the field exactly.
    EXPECT_EQ(std::strlen(text), 38u);
    EXPECT_EQ(text[0], '{');
    int32_t day = 0;
    ASSERT_TRUE(value(3, &day));
    EXPECT_TRUE(day == before || day == after);
    ASSERT_TRUE(value(4, &day));
    EXPECT_EQ(day, ParseCanonicalDayNumber("2021-02-03"));
    int16_t flag = 0;
    ASSERT_TRUE(value(5, &flag));
    EXPECT_EQ(flag, 1);
    int32_t integer = 0;
    ASSERT_TRUE(value(6, &integer));
    EXPECT_EQ(integer, -42);
    int64_t large = 0;
    ASSERT_TRUE(value(7, &large));
    EXPECT_EQ(large, 9000000000LL);
    double real = 0;
    ASSERT_TRUE(value(8, &real));
    EXPECT_EQ(real, 1.5);
    std::array<uint8_t, BcdValueSize> bcd{};
    ASSERT_TRUE(value(9, bcd.data()));
    // A currency value counts ten-thousandths, so 12.34 is 123400.
    EXPECT_EQ(BCDToCurrency(ReadBcd(bcd.data())), 123400);
    ASSERT_TRUE(value(10, &integer));
    // Times are milliseconds since midnight: 12:30 is 750 minutes, or 45000000.
    EXPECT_EQ(integer, (12 * 60 + 30) * 60000);
    double stamp = 0;
    ASSERT_TRUE(value(11, &stamp));
    // A timestamp is the day number in milliseconds plus the time of day; 04:05 is 245 minutes and
    // adds 14700000.
    EXPECT_EQ(stamp, double(ParseCanonicalDayNumber("2021-02-03")) * MSecsPerDay + (4 * 60 + 5) * 60000.0);
    EXPECT_FALSE(value(12, &flag)) << "no default: NULL";
    EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 0) << "the rest of the buffer is zeroed";
}

// ---- Counters ------------------------------------------------------------------

TEST_F(EditingTest, AutoIncrementValuesFollowTheTableCounter) {
    // The counter goes 1, then 10 because B brings that value, stays 10 when C brings 4, and
    // reaches 11 for D. The session keeps the last value as well.
    Append("A", 1);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, Cursor->GetCurrentRecordData()), 1);
    Append("B", 1, 10);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, Cursor->GetCurrentRecordData()), 10) << "a given value stays";
    EXPECT_EQ(Cursor->GetLastAutoIncValue(), 10) << "the counter rises to it";
    Append("C", 1, 4);
    EXPECT_EQ(Cursor->GetLastAutoIncValue(), 10) << "a smaller given value leaves the counter";
    Append("D", 1);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, Cursor->GetCurrentRecordData()), 11);
    EXPECT_EQ(Program.Program.Session->LastAutoIncValue(), 11);

    std::vector<uint8_t> kept = StockRow(*Cursor, "E", 1);
    // With keepAutoInc the NULL serial is stored as it is, where an ordinary append would have
    // filled in the next number.
    Cursor->AppendRecord(kept.data(), true, true, false, /*keepAutoInc=*/true);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, Cursor->GetCurrentRecordData()), std::nullopt);

    // This is the largest 32-bit value. The next append must go on at 1 and neither overflow into
    // a negative number nor give out 0.
    UnderWriteLock([&] { Cursor->SetLastAutoIncValue(2147483647); });
    Append("F", 1);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, Cursor->GetCurrentRecordData()), 1) << "the counter wraps";
    Append("G", 1);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, Cursor->GetCurrentRecordData()), 2) << "and goes on after the wrap";
}

TEST_F(EditingTest, RecordIdsWrapAndKeptIdsRaiseTheCounter) {
    // The counter stands one below the largest value: A gets 2147483647, B gets 1 and C gets 2.
    // The primary index sorts by id, so A comes last although it was appended first.
    UnderWriteLock([&] { Cursor->SetLastRecordId(2147483646); });
    Append("A", 1);
    Append("B", 1);
    Append("C", 1);
    EXPECT_EQ(ViewCodes(*Cursor, 0), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(Cursor->GetLastRecordId(), 2);

    // With this set the append keeps the id of 50 from the buffer, and the counter rises from 2 to
    // 50 so that the id is not given out again. It is cleared before E, which then gets 51.
    Cursor->KeepRecordIds = true;
    std::vector<uint8_t> record = StockRow(*Cursor, "D", 1);
    TDataCursor::SetRecordID(record.data(), 50);
    Cursor->AppendRecord(record.data());
    Cursor->KeepRecordIds = false;
    EXPECT_EQ(Cursor->GetLastRecordId(), 50);
    Append("E", 1);
    EXPECT_EQ(TDataCursor::GetRecordID(Cursor->GetCurrentRecordData()), 51);
}

// ---- Key checks and a failed append ------------------------------------------------

TEST_F(EditingTest, ADuplicateUniqueKeyLeavesNoTrace) {
    Append("A", 5);
    // The number of slots before the refused append. It must be the same afterwards, as a try that
    // took a slot and lost it would let the file grow.
    const int32_t slots = Cursor->GetPhysicalRecordCount();
    std::vector<uint8_t> twin = StockRow(*Cursor, "A", 6);
    const EVARNOKEngineError error = ExpectEngineError(VARNOK_KEYVIOL, [&] { Cursor->AppendRecord(twin.data()); });
    EXPECT_EQ(error.IndexName, "ByCode");
    EXPECT_EQ(Cursor->GetTableRecordCount(), 1);
    EXPECT_EQ(Cursor->GetPhysicalRecordCount(), slots);
    EXPECT_EQ(ViewCodes(*Cursor, ByQtyIndex), (std::vector<std::string>{"A"}));
    // The refused record drew no serial from the counter: it still stands at the 1 that A
    // received.
    EXPECT_EQ(Cursor->GetLastAutoIncValue(), 1);

    // A modify checks only the keys it changes.
    Append("B", 7);
    // B changes its quantity and keeps its code. Were the unchanged code checked too, the record
    // would collide with its own key. The second edit does change the code, to one that A holds,
    // and is refused.
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    const int32_t eight = 8;
    Cursor->PutField(QtyField, record.data(), &eight);
    Cursor->ModifyRecord(record.data());
    record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    Cursor->PutField(CodeField, record.data(), "A");
    ExpectEngineError(VARNOK_KEYVIOL, [&] { Cursor->ModifyRecord(record.data()); });
    // The refused modify leaves the edit open; cancelling ends it.
    Cursor->CancelRecord();
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), (std::vector<std::string>{"A", "B"}));
}

// An index whose insert fails after the primary and ByCode keys went in.
TEST_F(EditingTest, AFailedAppendGivesBackItsKeysCountAndSlot) {
    Append("A", 1);
    Append("B", 2);
    TDataTable& table = *Cursor->GetTable();
    // Kept so that the damage done two lines below can be undone before the table is read again.
    const int32_t root = table.GetIndexRoot(ByQtyIndex);
    const int32_t freeSlot = Cursor->GetFreeRecord();
    // The root now points 50 pages past the end of the index file, so the insert into the quantity
    // index cannot find its page. By then the record has a slot and its other keys are in, and all
    // of that has to be taken back.
    table.SetIndexRoot(ByQtyIndex, table.GetPageCount() + 50);

    // Starts at -1, which is no possible count, so a hook that was not called would show too. The
    // lambda captures nothing, as the hook takes a plain function, and it gets the variable
    // through the context pointer.
    int32_t countSeen = -1;
    Engine().SetErrorEventHook(&countSeen, [](void* context, uint8_t, TDataSession*, TDataDirectory*,
                                              TDataCursor* cursor, int32_t, uint8_t*, const std::exception&,
                                              platform::TDataAction&) {
        *static_cast<int32_t*>(context) = cursor->GetTableRecordCount();
    });
    std::vector<uint8_t> record = StockRow(*Cursor, "C", 3);
    EXPECT_ANY_THROW(Cursor->AppendRecord(record.data()));
    EXPECT_EQ(countSeen, 2) << "the count was given back before the error event";
    // The hook is removed because the engine belongs to the fixture and outlives the local
    // variable that the context points to.
    Engine().SetErrorEventHook(nullptr, nullptr);

    // The index works again from here. The views below would otherwise fail on the false root and
    // say nothing about the keys.
    table.SetIndexRoot(ByQtyIndex, root);
    EXPECT_EQ(Cursor->GetTableRecordCount(), 2);
    EXPECT_EQ(Cursor->GetFreeRecord(), freeSlot);
    EXPECT_EQ(ViewCodes(*Cursor, 0), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), (std::vector<std::string>{"A", "B"}));
    // The same append now succeeds in the slot given back.
    Cursor->AppendRecord(record.data());
    EXPECT_EQ(TDataCursor::GetRecordPosition(record.data()), freeSlot);
    // The last slot of the file is the one given back, so the failed try left no gap behind it.
    EXPECT_EQ(Cursor->GetPhysicalRecordCount(), freeSlot);
    EXPECT_EQ(ViewCodes(*Cursor, ByQtyIndex), (std::vector<std::string>{"A", "B", "C"}));
}

// ---- Constraints -----------------------------------------------------------------

TEST(EditingConstraintsTest, RequiredMinimumAndMaximum) {
    std::vector<TFieldDescriptor> fields = {
        MakeField(1, "Name", dtString, 8),   MakeField(2, "Grade", dtString, 4),
        MakeField(3, "Active", dtBoolean),   MakeField(4, "Closed", dtBoolean),
        MakeField(5, "Count", dtInteger),    MakeField(6, "Since", dtDate),
        MakeField(7, "Price", dtBCD),
    };
    fields[0].SetRequired(true);
    fields[1].SetMinimumText("B");
    fields[2].SetMinimumText("TRUE");
    fields[3].SetMaximumText("FALSE");
    fields[4].SetMaximumText("10");
    fields[5].SetMinimumText("2020-01-01");
    fields[6].SetDecimals(2);
    SetFieldPhysicalScale(fields[6]);
    fields[6].SetMaximumText("5.5");
    CursorProgram program;
    CursorTableDefinition definition(fields);
    program.MakeTable("Checked", definition);
    auto cursor = program.Open("Checked");

    struct Case {
        // A case names the field under test, counted from 1, the change that is made to a valid
        // row, and the error expected from the append.
        int32_t Field;
        std::function<void(std::vector<uint8_t>&)> Change;
        uint16_t Code;  // 0: accepted
    };
    // Returns the change as a function that is run later, inside the loop. It keeps the pointer
    // and not the value, so the constants pointed to must live until the loop is done.
    auto put = [&](int32_t n, const void* value) {
        return [&, n, value](std::vector<uint8_t>& record) { cursor->PutField(n, record.data(), value); };
    };
    const int16_t no = 0, yes = 1;
    const int32_t eleven = 11, ten = 10;
    const int32_t dayBefore = ParseCanonicalDayNumber("2019-12-31");
    // These stand for 5.51 and 5.50 in ten-thousandths. The maximum is 5.5, so the first is the
    // smallest step above it at two decimals and the second is the limit itself.
    const TBcd above = CurrencyToBCD(55100, {2}), limit = CurrencyToBCD(55000, {2});
    // An empty string counts as missing for a required field, and NULL is refused by a minimum.
    // The bounds themselves are allowed: B, 10 and 5.50 are accepted.
    const std::vector<Case> cases = {
        {1, put(1, nullptr), VARNOK_REQDERR},
        {1, put(1, ""), VARNOK_REQDERR},
        {2, put(2, "A"), VARNOK_MINVALERR},
        {2, put(2, nullptr), VARNOK_MINVALERR},
        {2, put(2, "B"), 0},
        {3, put(3, &no), VARNOK_MINVALERR},
        {4, put(4, &yes), VARNOK_MAXVALERR},
        {5, put(5, &eleven), VARNOK_MAXVALERR},
        {5, put(5, &ten), 0},
        {6, put(6, &dayBefore), VARNOK_MINVALERR},
        {7, put(7, &above), VARNOK_MAXVALERR},
        {7, put(7, &limit), 0},
    };
    const int32_t since = ParseCanonicalDayNumber("2020-01-01");
    for (const Case& c : cases) {
        // Every case starts from a new row that meets all the constraints, so the one changed
        // field is the sole reason for a refusal.
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(1, record.data(), "x");
        cursor->PutField(2, record.data(), "C");
        cursor->PutField(3, record.data(), &yes);
        cursor->PutField(4, record.data(), &no);
        cursor->PutField(5, record.data(), &ten);
        cursor->PutField(6, record.data(), &since);
        cursor->PutField(7, record.data(), &limit);
        c.Change(record);
        // Read anew for each case, since the accepted ones add a record to the table.
        const int32_t count = cursor->GetTableRecordCount();
        if (c.Code == 0) {
            cursor->AppendRecord(record.data());
            EXPECT_EQ(cursor->GetTableRecordCount(), count + 1) << "field " << c.Field;
            continue;
        }
        const EVARNOKEngineError error = ExpectEngineError(c.Code, [&] { cursor->AppendRecord(record.data()); });
        // The error must name the field that broke the rule. Case numbers start at 1 and the
        // vector at 0, hence the subtraction.
        EXPECT_EQ(error.FieldName, fields[size_t(c.Field - 1)].Name());
        EXPECT_EQ(cursor->GetTableRecordCount(), count);
    }
}

// ---- Modify, delete, clone ----------------------------------------------------------

TEST_F(EditingTest, AModifyReplacesTheKeysThatChangedAndKeepsTheRecordId) {
    Append("A", 1);
    Append("B", 2);
    Append("C", 3);
    ASSERT_TRUE(GoToCode(*Cursor, "A"));
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    // The hash before the change. Afterwards the stored one must differ from it and must equal a
    // hash computed afresh from the record, so a hash left over from the old values would be
    // noticed.
    const TMD5Digest oldHash = TDataCursor::GetRecordHash(record.data());
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    Cursor->PutField(CodeField, record.data(), "Z");
    const int32_t nine = 9;
    Cursor->PutField(QtyField, record.data(), &nine);
    Cursor->ModifyRecord(record.data());

    const uint8_t* current = Cursor->GetCurrentRecordData();
    EXPECT_EQ(CodeOf(*Cursor, current), "Z") << "the cursor stays on the record";
    EXPECT_EQ(TDataCursor::GetRecordID(current), 1);
    EXPECT_FALSE(SameDigest(TDataCursor::GetRecordHash(current), oldHash));
    EXPECT_TRUE(SameDigest(TDataCursor::GetRecordHash(current), Cursor->ComputeRecordHash(current)));
    // Both keys change: the code from A to Z and the quantity from 1 to 9. The record therefore
    // moves to the end in both views, and an old key left behind would show as a fourth entry.
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), (std::vector<std::string>{"B", "C", "Z"}));
    EXPECT_EQ(ViewCodes(*Cursor, ByQtyIndex), (std::vector<std::string>{"B", "C", "Z"}));
    EXPECT_EQ(Cursor->GetTableRecordCount(), 3);
    EXPECT_TRUE(Cursor->GetTable()->LockedRecords.CountBits() == 0) << "the edit's lock is released";

    // Optimistic locking takes the lock only for the write itself.
    Program.Program.Session->SetLockProtocol(lpOptimistic);
    record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    EXPECT_EQ(Cursor->GetTable()->LockedRecords.CountBits(), 0);
    Cursor->PutField(CodeField, record.data(), "Y");
    Cursor->ModifyRecord(record.data());
    EXPECT_EQ(CodeOf(*Cursor, Cursor->GetCurrentRecordData()), "Y");
    EXPECT_EQ(Cursor->GetTable()->LockedRecords.CountBits(), 0);
}

TEST_F(EditingTest, APessimisticModifyWithoutAnEditLocksTheRecordForTheWriteOrWritesNothing) {
    Append("A", 1);
    Append("B", 2);
    // Finds A again before each reading, so the value comes from the table and not from a buffer
    // the test has changed.
    auto qtyOfA = [&] {
        EXPECT_TRUE(GoToCode(*Cursor, "A"));
        return IntegerOf(*Cursor, QtyField, CurrentRow(*Cursor).data());
    };
    // Another cursor of the same table object edits A: a modify that did not
    // begin an edit is refused and leaves the record and that lock as they were.
    auto other = Program.Open("Stock");
    ASSERT_TRUE(GoToCode(*other, "A"));
    std::vector<uint8_t> theirs = CurrentRow(*other);
    ASSERT_EQ(other->GetCurRecord(theirs.data(), true), FetchOk);
    const int32_t a = TDataCursor::GetRecordPosition(theirs.data());
    ASSERT_TRUE(GoToCode(*Cursor, "A"));
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    const int32_t seven = 7;
    // The buffer is changed without a locking read first, so this cursor holds no lock on A when
    // it posts.
    Cursor->PutField(QtyField, record.data(), &seven);
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Cursor->ModifyRecord(record.data()); });
    EXPECT_EQ(qtyOfA(), 1);
    EXPECT_TRUE(Cursor->GetTable()->IsRecordLocked(a)) << "the other cursor's edit keeps its lock";
    other->CancelRecord();

    // Nobody holds it: the write takes the lock, writes and gives it back, with
    // or without Unlock, and reports success.
    for (const bool unlock : {true, false}) {
        // The quantities differ between the two passes, so the second cannot succeed on what the
        // first one wrote.
        const int32_t qty = unlock ? 7 : 8;
        ASSERT_TRUE(GoToCode(*Cursor, "A"));
        record = CurrentRow(*Cursor);
        Cursor->PutField(QtyField, record.data(), &qty);
        Cursor->ModifyRecord(record.data(), unlock);
        EXPECT_EQ(qtyOfA(), qty) << "unlock " << unlock;
        EXPECT_EQ(Cursor->GetTable()->LockedRecords.CountBits(), 0) << "unlock " << unlock;
    }
}

TEST_F(EditingTest, ADeleteRemovesEveryKeyAndFreesItsSlotForTheNextAppend) {
    Append("A", 1);
    // B's physical number is kept, because the next append is expected to use that slot again.
    const int32_t second = Append("B", 2);
    Append("C", 3);
    ASSERT_TRUE(GoToCode(*Cursor, "B"));
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    Cursor->DeleteRecord(record.data());
    EXPECT_EQ(CodeOf(*Cursor, Cursor->GetCurrentRecordData()), "C") << "on the record after the deleted one";
    EXPECT_EQ(Cursor->GetTableRecordCount(), 2);
    EXPECT_EQ(Cursor->GetRecordCount(), 2);
    // All three indexes and the natural order are walked, so a key left in one of them or a
    // deleted slot still taken for a record would show.
    for (int32_t index : {0, ByCodeIndex, ByQtyIndex, int32_t(NaturalOrderIndex)}) {
        EXPECT_EQ(ViewCodes(*Cursor, index), (std::vector<std::string>{"A", "C"})) << "index " << index;
    }
    EXPECT_EQ(Cursor->GetFreeRecord(), second);
    // The freed slot is used before the file grows, so D gets the number that B had.
    EXPECT_EQ(Append("D", 4), second);

    // A delete at the end of an edit ends it, lock and all.
    ASSERT_TRUE(GoToCode(*Cursor, "D"));
    record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    Cursor->DeleteRecord(record.data());
    EXPECT_EQ(Cursor->GetTable()->LockedRecords.CountBits(), 0);
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), (std::vector<std::string>{"A", "C"}));
}

TEST_F(EditingTest, WritesWithoutACurrentRecordAreRefused) {
    std::vector<uint8_t> record = StockRow(*Cursor, "A", 1);
    // The table is empty, so there is no record to stand on. The read answers with a code, while
    // the delete and the clone raise the same code as an error.
    EXPECT_EQ(Cursor->GetCurRecord(record.data(), true), VARNOK_NOCURRREC);
    ExpectEngineError(VARNOK_NOCURRREC, [&] { Cursor->DeleteRecord(record.data()); });
    ExpectEngineError(VARNOK_NOCURRREC, [&] { Cursor->CloneCurRecord(record.data()); });
    EXPECT_EQ(Cursor->GetTable()->LockedRecords.CountBits(), 0);
    Cursor->LockTable();  // nothing was left locked
    Cursor->UnlockTable();
}

TEST_F(EditingTest, AReadOnlyCursorRefusesEveryWriteBeforeAnythingElse) {
    Append("A", 1);
    // The hook makes the test fail if it is called at all, which shows that a read-only cursor is
    // turned away before the error events come into play.
    Engine().SetErrorEventHook(nullptr, [](void*, uint8_t, TDataSession*, TDataDirectory*, TDataCursor*, int32_t,
                                        uint8_t*, const std::exception&, platform::TDataAction&) {
        ADD_FAILURE() << "no error event for a read-only cursor";
    });
    Cursor->ReadOnly = true;
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    ExpectEngineError(VARNOK_OSEACCES, [&] { Cursor->AppendRecord(record.data()); });
    ExpectEngineError(VARNOK_OSEACCES, [&] { Cursor->ModifyRecord(record.data()); });
    ExpectEngineError(VARNOK_OSEACCES, [&] { Cursor->DeleteRecord(record.data()); });
    Engine().SetErrorEventHook(nullptr, nullptr);
    Cursor->ReadOnly = false;
    EXPECT_EQ(Cursor->GetTableRecordCount(), 1);
}

TEST_F(EditingTest, ACloneCopiesEveryValueButTheAutoIncrement) {
    Append("A", 7, 3);
    // The pattern in the buffer shows whether the clone sets the fields it does not copy. The
    // serial must be NULL and the id 0, so that a later append gives the copy numbers of its own.
    std::vector<uint8_t> clone(size_t(Cursor->GetRecordSize()), 0xEE);
    Cursor->CloneCurRecord(clone.data());
    EXPECT_EQ(CodeOf(*Cursor, clone.data()), "A");
    EXPECT_EQ(IntegerOf(*Cursor, QtyField, clone.data()), 7);
    EXPECT_EQ(IntegerOf(*Cursor, SerialField, clone.data()), std::nullopt);
    EXPECT_EQ(TDataCursor::GetRecordID(clone.data()), 0);
}

TEST(EditingCloneTest, ACloneTakesACopyOfEachBlobValue) {
    CursorProgram program;
    CursorTableDefinition definition({MakeField(1, "Id", dtInteger), MakeField(2, "Notes", dtBlob, 0, dstMemo)});
    program.MakeTable("Notes", definition);
    auto cursor = program.Open("Notes");
    // The definition sets blob blocks of 512 bytes, so 1500 characters need more than one block
    // and the clone has to copy a chain.
    const std::string text(1500, 'n');
    auto write = [&](std::vector<uint8_t>& record, const std::string& value) {
        int32_t size = 0;
        cursor->OpenBlob(2, record.data(), bomReadWrite, false, false, size);
        // The old value is cut to nothing first. Writing the 7 characters of "changed" over the
        // 1500 would otherwise leave the rest of the old text behind them.
        cursor->TruncateBlob(2, record.data(), false, 0);
        cursor->PutBlob(2, record.data(), false, int32_t(value.size()),
                        reinterpret_cast<const uint8_t*>(value.data()), 0);
    };
    // Opening the blob answers its size, from which the string is made before the bytes are
    // fetched. Freeing it afterwards matters for the last check of the test, which expects no blob
    // buffer left in the cursor.
    auto read = [&](std::vector<uint8_t>& record) {
        int32_t size = 0;
        cursor->OpenBlob(2, record.data(), bomRead, false, false, size);
        std::string value(size_t(size), '\0');
        cursor->GetBlob(2, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0);
        cursor->FreeBlob(2, record.data(), false);
        return value;
    };
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    cursor->InitRecordBuffer(record.data());
    write(record, text);
    cursor->AppendRecord(record.data());
    cursor->CloseUnmodifiedBlobs(record.data());

    std::vector<uint8_t> clone(record.size());
    cursor->CloneCurRecord(clone.data());
    cursor->AppendRecord(clone.data());
    cursor->CloseUnmodifiedBlobs(clone.data());
    // The original changes; the clone keeps its own chain.
    std::vector<uint8_t> first(record.size());
    // The first record is edited and not the clone. If both shared a chain, the second record
    // would now read as "changed" or as damaged text.
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(first.data()), FetchOk);
    ASSERT_EQ(cursor->GetCurRecord(first.data(), true), FetchOk);
    write(first, "changed");
    cursor->ModifyRecord(first.data());
    cursor->CloseUnmodifiedBlobs(first.data());
    std::vector<uint8_t> second(record.size());
    ASSERT_EQ(cursor->GetNextRecord(second.data()), FetchOk);
    EXPECT_EQ(read(second), text);
    EXPECT_TRUE(cursor->BlobBuffers.empty());
}

// ---- Triggers and error events ------------------------------------------------------

struct HookLog {
    std::vector<std::string> Events;
    int Retries = 0;  // retry answers still to give
    // The answer given once the retries are used up.
    platform::TDataAction Final = platform::daFail;
    std::function<void(uint8_t, uint8_t*)> OnTrigger;
};

void LogTrigger(void* context, uint8_t kind, TDataSession* session, TDataDirectory*, TDataCursor* cursor,
                int32_t number, uint8_t* newRecord, uint8_t* oldRecord) {
    auto& log = *static_cast<HookLog*>(context);
    EXPECT_TRUE(session->GetLocalAccess());
    // One line for each call: kind, record number, then the codes of the new and the old record.
    // "T2 1 B/A" is a trigger of kind 2 on record 1 that turns A into B. It is written before the
    // handler runs, so it shows the record as the engine passed it.
    log.Events.push_back("T" + std::to_string(kind) + " " + std::to_string(number) + " " +
                         CodeOf(*cursor, newRecord) + "/" + CodeOf(*cursor, oldRecord));
    if (log.OnTrigger) log.OnTrigger(kind, newRecord);
}

void LogError(void* context, uint8_t kind, TDataSession*, TDataDirectory*, TDataCursor*, int32_t number, uint8_t*,
              const std::exception& error, platform::TDataAction& action) {
    auto& log = *static_cast<HookLog*>(context);
    log.Events.push_back("E" + std::to_string(kind) + " " + std::to_string(number) + " " +
                         std::to_string(TDataEngine::GetErrorCode(error)));
    // The answer is chosen before the counter goes down. With Retries at 3 the first three errors
    // are answered with a retry and the fourth with Final, which makes four tries in all.
    action = log.Retries > 0 ? platform::daRetry : log.Final;
    if (log.Retries > 0) --log.Retries;
}

TEST_F(EditingTest, TriggersSeeTheNewAndTheOldRecord) {
    HookLog log;
    Engine().SetTriggerHook(&log, LogTrigger);
    // The handler changes the record in kind 0, before it is inserted. The stored quantity is then
    // 42 and not the 1 that was passed to Append.
    log.OnTrigger = [&](uint8_t kind, uint8_t* record) {
        const int32_t qty = 42;
        if (kind == 0) Cursor->PutField(QtyField, record, &qty);
    };
    const int32_t n = Append("A", 1);
    EXPECT_EQ(IntegerOf(*Cursor, QtyField, Cursor->GetCurrentRecordData()), 42)
        << "a before-insert trigger changes the record";
    log.OnTrigger = nullptr;
    std::vector<uint8_t> record = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    Cursor->PutField(CodeField, record.data(), "B");
    Cursor->ModifyRecord(record.data());
    record = CurrentRow(*Cursor);
    Cursor->DeleteRecord(record.data());
    const std::string s = std::to_string(n);
    // Kinds come in pairs, before and after: 0 and 1 for the insert, 2 and 3 for the modify, 4 and
    // 5 for the delete. Before the insert the record has no number yet and is given as -1. After
    // the delete there is no old record.
    EXPECT_EQ(log.Events, (std::vector<std::string>{"T0 -1 A/<null>", "T1 " + s + " A/<null>", "T2 " + s + " B/A",
                                                    "T3 " + s + " B/A", "T4 " + s + " B/B",
                                                    "T5 " + s + " B/<null>"}));

    log.Events.clear();
    Cursor->NoTriggers = true;
    Append("C", 1);
    EXPECT_TRUE(log.Events.empty());
}

TEST_F(EditingTest, ErrorEventsFailAbortOrRetry) {
    HookLog log;
    Engine().SetTriggerHook(&log, LogTrigger);
    Engine().SetErrorEventHook(&log, LogError);
    Append("A", 1);
    // Drops the events of the first append, so the list below holds those of the refused one
    // alone.
    log.Events.clear();

    log.Retries = 3;
    std::vector<uint8_t> twin = StockRow(*Cursor, "A", 2);
    ExpectEngineError(VARNOK_KEYVIOL, [&] { Cursor->AppendRecord(twin.data()); });
    // Each retry begins with the before-insert trigger again, so a handler gets another chance to
    // change the record. The insert fails before it has a number, hence -1 throughout.
    EXPECT_EQ(log.Events, (std::vector<std::string>{"T0 -1 A/<null>", "E0 -1 9729", "T0 -1 A/<null>", "E0 -1 9729",
                                                    "T0 -1 A/<null>", "E0 -1 9729", "T0 -1 A/<null>",
                                                    "E0 -1 9729"}));

    // No retries are left at this point, so the hook answers abort at the first error. The caller
    // then gets the silent exception and not the key violation.
    log.Final = platform::daAbort;
    EXPECT_THROW(Cursor->AppendRecord(twin.data()), platform::EAbort);
    log.Final = platform::daFail;

    // A retry after the handler mended the record succeeds.
    log.Events.clear();
    log.Retries = 1;
    // On the first try Retries is still 1 and the code stays A, which fails. The error hook lowers
    // it to 0, and the second try turns the code into B. That makes four events: trigger, error,
    // and the two triggers of the insert that works.
    log.OnTrigger = [&](uint8_t kind, uint8_t* record) {
        if (kind == 0 && log.Retries == 0) Cursor->PutField(CodeField, record, "B");
    };
    Cursor->AppendRecord(twin.data());
    EXPECT_EQ(CodeOf(*Cursor, Cursor->GetCurrentRecordData()), "B");
    EXPECT_EQ(log.Events.size(), 4u);
    EXPECT_EQ(Cursor->GetTableRecordCount(), 2);
    Engine().SetErrorEventHook(nullptr, nullptr);
    Engine().SetTriggerHook(nullptr, nullptr);
}

// ---- Locks -----------------------------------------------------------------------

TEST_F(EditingTest, LocksOfOneTableObjectRefuseEachOtherAtOnce) {
    const int32_t n = Append("A", 1);
    auto other = Program.Open("Stock");
    // One locked record refuses two things to the other cursor: a lock on the same record and a
    // lock on the whole table.
    Cursor->LockRecord(n);
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { other->LockRecord(n); });
    ExpectEngineError(VARNOK_LOCKED, [&] { other->LockTable(); });
    Cursor->UnlockRecord(n);
    // A lock can be given back once; a second unlock is an error and is not passed over in
    // silence.
    ExpectEngineError(VARNOK_UNLOCKFAILED, [&] { Cursor->UnlockRecord(n); });
    other->LockTable();
    ExpectEngineError(VARNOK_LOCKED, [&] { Cursor->LockTable(); });
    other->UnlockTable();
    ExpectEngineError(VARNOK_UNLOCKFAILED, [&] { other->UnlockTable(); });

    // An edit's lock: the other cursor's edit is refused until the first is cancelled.
    std::vector<uint8_t> mine = CurrentRow(*Cursor);
    ASSERT_EQ(Cursor->GetCurRecord(mine.data(), true), FetchOk);
    other->SetToBegin();
    std::vector<uint8_t> theirs(mine.size());
    ASSERT_EQ(other->GetNextRecord(theirs.data()), FetchOk);
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { other->GetCurRecord(theirs.data(), true); });
    Cursor->CancelRecord();
    EXPECT_EQ(other->GetCurRecord(theirs.data(), true), FetchOk);
    other->CancelRecord();
    EXPECT_FALSE(Cursor->GetTable()->IsRecordLocked(n));
    other->CancelRecord();  // nothing locked: nothing to give back
}

TEST_F(EditingTest, SemaphoresOutsideTheirRangeAreNeverTried) {
    // Semaphores are numbered 1 to 1024. Just outside on both sides the answer is false, the upper
    // bound itself works, and unlocking it a second time answers false again.
    EXPECT_FALSE(Cursor->LockSemaphore(0));
    EXPECT_FALSE(Cursor->LockSemaphore(1025));
    EXPECT_TRUE(Cursor->LockSemaphore(1024));
    EXPECT_TRUE(Cursor->UnlockSemaphore(1024));
    EXPECT_FALSE(Cursor->UnlockSemaphore(1024));
}

// ---- Posting blocks -----------------------------------------------------------------

// One value item per field: the NULL byte and the field's bytes.
std::vector<uint8_t> ValueItems(TDataCursor& cursor, const std::optional<std::string>& code, int32_t qty) {
    std::vector<uint8_t> record = StockRow(cursor, code, qty);
    std::vector<uint8_t> items;
    for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) {
        // The NULL byte stands directly before the field's bytes in the record, so one copy takes
        // both: a field of physical size 4 gives an item of 5 bytes. The items follow each other
        // without gaps, in field order.
        const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
        items.insert(items.end(), record.begin() + field.NullOffset(),
                     record.begin() + field.NullOffset() + 1 + field.PhysicalSize());
    }
    return items;
}

TEST_F(EditingTest, PostingBlocksWriteEachOutcomeIntoTheRecord) {
    const size_t size = size_t(Cursor->GetRecordSize());
    std::vector<uint8_t> bookmark(size_t(Cursor->GetBookmarkSize()));
    std::vector<uint8_t> record(size);

    std::vector<uint8_t> items = ValueItems(*Cursor, "A", 1);
    // The block call does not raise the outcome as an error. It puts a status into the first byte
    // of the record and, when it fails, the error code into the place of the record position.
    Cursor->AddRecordBlock(record.data(), bookmark.data(), items, {});
    EXPECT_EQ(record[0], brsDone);
    EXPECT_EQ(CodeOf(*Cursor, Cursor->GetCurrentRecordData()), "A");
    // The call also filled in the bookmark of the new record. It is kept because later calls
    // address the record by it.
    std::vector<uint8_t> first = bookmark;

    // Cleared so that the status read next is known to come from this call and not from the one
    // before.
    std::fill(record.begin(), record.end(), 0);
    Cursor->AddRecordBlock(record.data(), bookmark.data(), items, {});
    EXPECT_EQ(record[0], brsFailed);
    EXPECT_EQ(TDataCursor::GetRecordPosition(record.data()), VARNOK_KEYVIOL);
    // One byte is missing from the last item, so the values do not fill the fields. The request is
    // refused as malformed before the duplicate key can matter.
    Cursor->AddRecordBlock(record.data(), bookmark.data(), std::span(items).first(items.size() - 1), {});
    EXPECT_EQ(TDataCursor::GetRecordPosition(record.data()), VARNOK_REMOTEINVREQUEST) << "a short item";

    record = CurrentRow(*Cursor);
    items = ValueItems(*Cursor, "B", 2);
    // The record is found by its bookmark and changed from A to B in one call, which also gives
    // back the lock it needed.
    Cursor->UpdateRecordBlock(record.data(), first.data(), items, {});
    EXPECT_EQ(record[0], brsDone);
    EXPECT_EQ(ViewCodes(*Cursor, ByCodeIndex), (std::vector<std::string>{"B"}));
    EXPECT_EQ(Cursor->GetTable()->LockedRecords.CountBits(), 0);

    Append("C", 3);
    std::vector<uint8_t> second(bookmark.size());
    Cursor->GetBookmark(second.data());
    // The two records lie one behind the other, the second at offset size, and the bookmarks below
    // are joined in the same order, so each pair belongs together.
    std::vector<uint8_t> records(2 * size);
    ASSERT_TRUE(Cursor->SetToBookmark(first.data(), false));
    EXPECT_EQ(Cursor->GetCurRecord(records.data()), FetchOk);
    ASSERT_TRUE(Cursor->SetToBookmark(second.data(), false));
    EXPECT_EQ(Cursor->GetCurRecord(records.data() + size), FetchOk);
    std::vector<uint8_t> bookmarks = first;
    bookmarks.insert(bookmarks.end(), second.begin(), second.end());
    // The answer is the number of records deleted. The second call finds neither of them, answers
    // 0 and marks the record as gone.
    EXPECT_EQ(Cursor->DeleteRecordBlock(2, records.data(), bookmarks.data()), 2);
    EXPECT_EQ(Cursor->DeleteRecordBlock(2, records.data(), bookmarks.data()), 0) << "both are gone now";
    EXPECT_EQ(records[0], brsGone);
    EXPECT_EQ(TDataCursor::GetRecordPosition(records.data()), VARNOK_KEYORRECDELETED);
    EXPECT_EQ(Cursor->GetTableRecordCount(), 0);

    record = StockRow(*Cursor, "D", 4);
    // The bookmark still points to the deleted record. An update reports it as gone too, and does
    // not write the values into a freed slot.
    Cursor->UpdateRecordBlock(record.data(), first.data(), items, {});
    EXPECT_EQ(record[0], brsGone);
    EXPECT_EQ(TDataCursor::GetRecordPosition(record.data()), VARNOK_KEYORRECDELETED);
}

}  // namespace
}  // namespace varnok4_test
