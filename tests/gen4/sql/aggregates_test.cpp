// Aggregate arithmetic on result records, and grouped and single-group
// SELECT rows end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// The value sits at the start of 64 zeroed bytes, so a conversion has room to widen it in place,
// and a comparison may run past a narrow value into zeros. The type decides the width stored,
// which is why most calls name it.
template <typename T>
std::vector<uint8_t> Bytes(T value) {
    std::vector<uint8_t> bytes(64, 0);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// T must be the type the bytes were written as, since nothing in the buffer records it.
template <typename T>
T Read(const std::vector<uint8_t>& bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// The currency counts ten-thousandths, so 12345 stands for 1.2345. The scale is the number of
// decimals of the stored BCD.
std::vector<uint8_t> Bcd(TCurrency currency, uint8_t scale) {
    std::vector<uint8_t> bytes(64, 0);
    WriteBcd(CurrencyToBCD(currency, TDecimalScale{scale}), bytes.data());
    return bytes;
}

// Answers in ten-thousandths again, whatever the scale: a stored 2.23 reads as 22300.
TCurrency CurrencyOf(const std::vector<uint8_t>& bytes) { return BCDToCurrency(ReadBcd(bytes.data())); }

// Copies the terminator too, so the text may have at most 63 characters.
std::vector<uint8_t> Text(const std::string& text) {
    std::vector<uint8_t> bytes(64, 0);
    std::memcpy(bytes.data(), text.c_str(), text.size() + 1);
    return bytes;
}

// A query with no statement text, its result cursor on a table the test
// describes column by column.
class AggregateArithmetic : public ::testing::Test {
protected:
    // The defaults describe a plain column without an aggregate. Size matters for types such as
    // strings, and Scale for BCD.
    struct Column {
        uint8_t Type;
        uint8_t Kind = akNone;
        uint16_t Size = 0;
        uint8_t Scale = 0;
    };

    // Result columns first, then for AVG a count column and for STDDEV a
    // count and a sum column, as the result table lays them out.
    void MakeResult(const std::vector<Column>& columns) {
        // Must run before Row, Group and Field, which all reach through the result cursor set at
        // its end.
        std::vector<TFieldDescriptor> fields;
        int16_t number = 0;
        // Appends one field and answers its number, counted from 1. Declared and physical decimals
        // are set alike, so BCD values are stored at the scale the test names.
        auto add = [&](uint8_t type, uint16_t size, uint8_t scale) {
            ++number;
            TFieldDescriptor field = MakeField(number, "c" + std::to_string(number), type, size);
            field.SetDecimals(scale);
            field.SetPhysicalDecimals(scale);
            fields.push_back(field);
            return number;
        };
        for (const Column& column : columns) {
            auto field = std::make_unique<TResultField>(*Query);
            field->AggregateKind = column.Kind;
            field->ResultType = column.Type;
            field->ResultScale = column.Scale;
            field->ResultPosition = add(column.Type, column.Size, column.Scale);
            Query->ResultFields.push_back(std::move(field));
        }
        // A second pass, so that hidden columns follow all the visible ones. With COUNT, SUM, AVG,
        // STDDEV and MAX as columns 1 to 5, the count of AVG is column 6, and the count and sum of
        // STDDEV are 7 and 8.
        for (auto& field : Query->ResultFields) {
            if (field->AggregateKind == akAvg) field->CountColumn = add(dtInteger, 0, 0);
            if (field->AggregateKind == akStdDev) {
                field->CountColumn = add(dtInteger, 0, 0);
                field->SumColumn = add(dtFloat, 0, 0);
            }
        }
        Definition = std::make_unique<CursorTableDefinition>(fields);
        Program.MakeTable("result", *Definition);
        // release() gives up the smart pointer's hold, so the cursor stays open for the query
        // after this statement.
        Query->ResultCursor = Program.Open("result", true).release();
    }

    // A row in the form the row builder stores: each aggregate's input
    // converted, COUNT 0 for NULL, AVG and STDDEV with their hidden columns.
    std::vector<uint8_t> Row(const std::vector<std::optional<std::vector<uint8_t>>>& values, uint8_t sourceType) {
        TDataCursor& result = *Query->ResultCursor;
        std::vector<uint8_t> record(size_t(result.RecordSize));
        // Fields that are not put afterwards stay NULL. A row may therefore have fewer values than
        // there are result columns.
        result.InitRecordBuffer(record.data());
        for (size_t i = 0; i < values.size(); ++i) {
            TResultField& field = *Query->ResultFields[i];
            const int32_t n = field.ResultPosition;
            // For a NULL input only COUNT is written. The hidden counts stay NULL as well, so the
            // row adds nothing to an average or a deviation.
            if (!values[i]) {
                if (field.AggregateKind == akCount) {
                    const int32_t zero = 0;
                    result.PutField(n, record.data(), &zero);
                }
                continue;
            }
            // A copy, because the conversion rewrites its buffer in place.
            std::vector<uint8_t> value = *values[i];
            const int32_t one = 1;
            // The plain sum needs its own copy, taken before the value is squared below. An input
            // of 3 is stored as sum 3.0, count 1 and, in the visible column, 9.0.
            if (field.AggregateKind == akStdDev) {
                std::vector<uint8_t> sum = value;
                Query->ConvertAggregateInput(TDataQuery::FloatSumConversion, sourceType, sum.data());
                result.PutField(field.SumColumn, record.data(), sum.data());
                result.PutField(field.CountColumn, record.data(), &one);
            }
            Query->ConvertAggregateInput(field.AggregateKind, sourceType, value.data());
            result.PutField(n, record.data(), value.data());
            if (field.AggregateKind == akAvg) result.PutField(field.CountColumn, record.data(), &one);
        }
        return record;
    }

    // Merges the rows into one group as the generators do and finishes it.
    std::vector<uint8_t> Group(const std::vector<std::vector<uint8_t>>& rows) {
        // The first row serves as the accumulator, so `rows` must not be empty. A group of one row
        // is finished without any merge.
        std::vector<uint8_t> group = rows.front();
        for (size_t i = 1; i < rows.size(); ++i) Query->MergeAggregates(const_cast<uint8_t*>(rows[i].data()), group.data());
        // Finishing comes once, after all merges: it replaces the sum of an average by its
        // quotient, and a later merge would add to that quotient.
        Query->FinishAggregates(group.data());
        return group;
    }

    std::string Field(const std::vector<uint8_t>& record, int32_t n) {
        return ResultFieldText(*Query->ResultCursor, record.data(), n);
    }

    // Each initializer uses the member declared before it: the statement comes from the program
    // and the query from the statement. Their order must stay as it is.
    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement = Program.NewStatement();
    std::unique_ptr<TDataQuery> Query = std::make_unique<TDataQuery>(*Statement);
    std::unique_ptr<CursorTableDefinition> Definition;
};

TEST_F(AggregateArithmetic, ConvertsEachInputToTheFormItsAggregateStores) {
    struct Case {
        const char* Name;
        uint8_t Kind;
        uint8_t SourceType;
        std::vector<uint8_t> Input;
        std::vector<uint8_t> Expected;
        // The width of the stored form. Bytes beyond it are not compared, as a conversion need not
        // clear them.
        size_t Compared;
    };
    // The integer cases fix the way of widening. Smallint -3 is 0xFFFD and must become 0xFFFFFFFD,
    // while word 65535 must stay 65535 and not turn into -1.
    const Case cases[] = {
        {"SUM of smallint sign-extends to integer", akSum, dtSmallInt, Bytes<int16_t>(-3), Bytes<int32_t>(-3), 4},
        {"AVG of word widens to integer", akAvg, dtWord, Bytes<uint16_t>(65535), Bytes<int32_t>(65535), 4},
        {"RUNSUM of integer sign-extends to largeint", akRunSum, dtInteger, Bytes<int32_t>(-7), Bytes<int64_t>(-7), 8},
        {"SUM of float unchanged", akSum, dtFloat, Bytes<double>(2.5), Bytes<double>(2.5), 8},
        {"COUNT of anything is 1", akCount, dtString, Text("xyz"), Bytes<int32_t>(1), 4},
        {"MIN unchanged", akMin, dtSmallInt, Bytes<int16_t>(-3), Bytes<int16_t>(-3), 2},
        {"float form of largeint", TDataQuery::FloatSumConversion, dtLargeInt, Bytes<int64_t>(1) ,
         Bytes<double>(1.0), 8},
        {"float form of BCD through currency", TDataQuery::FloatSumConversion, dtBCD, Bcd(12345, 4),
         Bytes<double>(1.2345), 8},
        {"float form of timestamp unchanged", TDataQuery::FloatSumConversion, dtTimestamp, Bytes<double>(86400000.5),
         Bytes<double>(86400000.5), 8},
        {"STDDEV squares the float form of a smallint", akStdDev, dtSmallInt, Bytes<int16_t>(-4), Bytes<double>(16.0), 8},
        {"STDDEV squares a float", akStdDev, dtFloat, Bytes<double>(1.5), Bytes<double>(2.25), 8},
    };
    for (const Case& c : cases) {
        // The case stays untouched, because the conversion writes its result over its input.
        std::vector<uint8_t> value = c.Input;
        Query->ConvertAggregateInput(c.Kind, c.SourceType, value.data());
        EXPECT_EQ(0, std::memcmp(value.data(), c.Expected.data(), c.Compared)) << c.Name;
    }
}

TEST_F(AggregateArithmetic, AccumulatesByKindAndResultType) {
    // Sums: a NULL accumulator counts as 0; integers wrap like machine adds.
    auto sum = [&](uint8_t kind, uint8_t type, std::optional<std::vector<uint8_t>> accumulator,
                   const std::vector<uint8_t>& value, uint8_t scale = 0) {
        // An absent accumulator becomes zero bytes together with a NULL flag, so the code under
        // test has to go by the flag and not by the bytes. The function serves MIN and MAX below
        // as well.
        std::vector<uint8_t> bytes = accumulator.value_or(std::vector<uint8_t>(64, 0));
        Query->AccumulateAggregate(kind, type, !accumulator, bytes.data(), value.data(), scale);
        return bytes;
    };
    EXPECT_EQ(Read<int32_t>(sum(akSum, dtInteger, Bytes<int32_t>(40), Bytes<int32_t>(2))), 42);
    EXPECT_EQ(Read<int32_t>(sum(akSum, dtInteger, std::nullopt, Bytes<int32_t>(-5))), -5);
    EXPECT_EQ(Read<int32_t>(sum(akSum, dtInteger, Bytes<int32_t>(INT32_MAX), Bytes<int32_t>(1))), INT32_MIN);
    EXPECT_EQ(Read<int64_t>(sum(akAvg, dtLargeInt, Bytes<int64_t>(int64_t(1) << 40), Bytes<int64_t>(1))),
              (int64_t(1) << 40) + 1);
    EXPECT_EQ(Read<double>(sum(akRunSum, dtFloat, Bytes<double>(0.5), Bytes<double>(0.25))), 0.75);
    // Dates are added as plain integers, 700000 + 700002. Dividing by the count is left to the
    // finishing step.
    EXPECT_EQ(Read<int32_t>(sum(akAvg, dtDate, Bytes<int32_t>(700000), Bytes<int32_t>(700002))), 1400002);
    // BCD: added as currency and written back at the column's scale (2:
    // 1.2345 + 1.0000 = 2.2345 rounds to 2.23).
    EXPECT_EQ(CurrencyOf(sum(akSum, dtBCD, Bcd(12345, 4), Bcd(10000, 4), 2)), 22300);
    EXPECT_EQ(CurrencyOf(sum(akSum, dtBCD, std::nullopt, Bcd(-15000, 4), 4)), -15000);
    // STDDEV adds the squares as floats.
    EXPECT_EQ(Read<double>(sum(akStdDev, dtFloat, Bytes<double>(4.0), Bytes<double>(9.0))), 13.0);
    // COUNT adds the row's own count, so a NULL (count 0) adds nothing.
    EXPECT_EQ(Read<int32_t>(sum(akCount, dtInteger, Bytes<int32_t>(3), Bytes<int32_t>(1))), 4);
    EXPECT_EQ(Read<int32_t>(sum(akCount, dtInteger, Bytes<int32_t>(3), Bytes<int32_t>(0))), 3);

    struct Extreme {
        uint8_t Type;
        std::vector<uint8_t> Smaller;
        std::vector<uint8_t> Larger;
    };
    // The pairs show whether values are compared in their own type. Word 60000 read as a signed
    // number would be -5536 and lose to 2, and the negative floats would change places if compared
    // by size alone.
    const Extreme extremes[] = {
        {dtSmallInt, Bytes<int16_t>(-2), Bytes<int16_t>(1)},
        {dtWord, Bytes<uint16_t>(2), Bytes<uint16_t>(60000)},
        {dtInteger, Bytes<int32_t>(INT32_MIN), Bytes<int32_t>(INT32_MAX)},
        {dtTime, Bytes<int32_t>(1000), Bytes<int32_t>(2000)},
        {dtLargeInt, Bytes<int64_t>(INT64_MIN), Bytes<int64_t>(INT64_MAX)},
        {dtFloat, Bytes<double>(-1e300), Bytes<double>(-1e-300)},
        {dtTimestamp, Bytes<double>(5.0), Bytes<double>(6.0)},
        // Locale 0 compares bytes, case-sensitively: "B" sorts before "a".
        {dtString, Text("B"), Text("a")},
        {dtString, Text("ab"), Text("abc")},
    };
    for (const Extreme& e : extremes) {
        // Both orders are needed: in one the accumulator has to keep its value, in the other it
        // has to take the new one.
        for (bool smallerFirst : {true, false}) {
            const auto& first = smallerFirst ? e.Smaller : e.Larger;
            const auto& second = smallerFirst ? e.Larger : e.Smaller;
            // Four bytes cover "abc" with its terminator. For the other types eight bytes cover
            // the widest value, and the zero tail fills up the narrower ones.
            const size_t size = e.Type == dtString ? 4 : 8;
            // The first value meets a NULL accumulator and must be taken as it is. If the zero
            // bytes counted as a value, the MIN of the words 2 and 60000 would be 0.
            std::vector<uint8_t> low = sum(akMin, e.Type, std::nullopt, first);
            Query->AccumulateAggregate(akMin, e.Type, false, low.data(), second.data(), 0);
            std::vector<uint8_t> high = sum(akMax, e.Type, std::nullopt, first);
            Query->AccumulateAggregate(akMax, e.Type, false, high.data(), second.data(), 0);
            EXPECT_EQ(0, std::memcmp(low.data(), e.Smaller.data(), size)) << int(e.Type) << " MIN";
            EXPECT_EQ(0, std::memcmp(high.data(), e.Larger.data(), size)) << int(e.Type) << " MAX";
        }
    }
    // BCD by currency value, written back at the scale.
    std::vector<uint8_t> low = Bcd(-100, 4);
    // -2.0000 is below -0.0100 and replaces it.
    Query->AccumulateAggregate(akMin, dtBCD, false, low.data(), Bcd(-20000, 4).data(), 2);
    EXPECT_EQ(CurrencyOf(low), -20000);
    // 0.0005 is larger than the -2.00 kept so far, so the accumulator must not change.
    Query->AccumulateAggregate(akMin, dtBCD, false, low.data(), Bcd(5, 4).data(), 2);
    EXPECT_EQ(CurrencyOf(low), -20000);
}

TEST_F(AggregateArithmetic, MergesAndFinishesOneGroup) {
    // The order fixes the numbers used with Field below: 1 COUNT, 2 SUM, 3 AVG, 4 STDDEV, 5 MAX.
    MakeResult({{dtInteger, akCount}, {dtLargeInt, akSum}, {dtLargeInt, akAvg}, {dtFloat, akStdDev},
                {dtInteger, akMax}});
    // The same input goes to all five aggregates, so each row tests them side by side.
    auto row = [&](std::optional<int32_t> x) {
        const std::optional<std::vector<uint8_t>> v = x ? std::optional(Bytes<int32_t>(*x)) : std::nullopt;
        return Row({v, v, v, v, v}, dtInteger);
    };
    // COUNT(x) of a group of NULLs is 0, whatever the group's size.
    const std::vector<uint8_t> nulls = Group({row(std::nullopt)});
    EXPECT_EQ(Field(nulls, 1), "0");
    // Unlike COUNT, a sum with no input stays NULL and does not become 0.
    EXPECT_EQ(Field(nulls, 2), "NULL");
    EXPECT_EQ(Field(Group({row(std::nullopt), row(std::nullopt), row(std::nullopt)}), 1), "0");

    // 2, 4, 4, 4, 5, 5, 7, 9 with NULLs among them, the first row NULL.
    std::vector<std::vector<uint8_t>> rows = {row(std::nullopt)};
    for (int32_t x : {2, 4, 4, 4, 5, 5, 7, 9}) rows.push_back(row(x));
    rows.push_back(row(std::nullopt));
    const std::vector<uint8_t> group = Group(rows);
    EXPECT_EQ(Field(group, 1), "8");
    EXPECT_EQ(Field(group, 2), "40");
    // 40 / 8 = 5. The group has ten rows, so dividing by the number of rows would give 4.
    EXPECT_EQ(Field(group, 3), "5");
    // The squares add up to 232, and 232 - 40 * 40 / 8 = 32. Divided by 8 - 1 this is 4.5714,
    // whose root is 2.13809, so this is the sample deviation and not that of a whole population.
    EXPECT_NEAR(std::stod(Field(group, 4)), 2.13809, 1e-5);
    EXPECT_EQ(Field(group, 5), "9");

    // AVG of 1 and 2 is 1 (integer division); STDDEV of one value is 0.
    const std::vector<uint8_t> pair = Group({row(1), row(2)});
    EXPECT_EQ(Field(pair, 3), "1");
    // A single value leaves count - 1 at 0, so this case cannot go through the usual division.
    EXPECT_EQ(Field(Group({row(-3)}), 4), "0");
}

TEST_F(AggregateArithmetic, FinishesAveragesAndDeviationsByType) {
    // Three averages of different types, each with its own hidden count, share one record with a
    // deviation. A mix-up of hidden columns would show in a neighbour's result.
    MakeResult({{dtFloat, akAvg}, {dtBCD, akAvg, 0, 4}, {dtFloat, akStdDev}, {dtInteger, akAvg}});
    // Builds a group out of `copies` equal rows, so the average has to give the input back.
    auto finished = [&](const std::vector<std::optional<std::vector<uint8_t>>>& rowValues, uint8_t sourceType,
                        int32_t copies) {
        std::vector<std::vector<uint8_t>> rows;
        for (int32_t i = 0; i < copies; ++i) rows.push_back(Row(rowValues, sourceType));
        return Group(rows);
    };
    const std::vector<uint8_t> floats =
        Group({Row({Bytes(1.0), std::nullopt, Bytes(0.1), std::nullopt}, dtFloat),
               Row({Bytes(2.0), std::nullopt, Bytes(0.1), std::nullopt}, dtFloat),
               Row({std::nullopt, std::nullopt, Bytes(0.1), std::nullopt}, dtFloat)});
    // (1.0 + 2.0) / 2. The third row is NULL in this column and does not count, though it does
    // count for the deviation beside it.
    EXPECT_EQ(Field(floats, 1), "1.5");
    // Three equal values whose float variance rounds below 0: 0, not NaN.
    EXPECT_EQ(Field(floats, 3), "0");

    // BCD averages round the currency quotient half to even: 0.00005 + 0.0000
    // = 0.0001 over 2 is 0.00005 -> 0.0000; 0.0003 over 2 -> 0.0002.
    auto bcdAverage = [&](TCurrency a, TCurrency b) {
        // Only two values are given per row, so columns 3 and 4 stay NULL throughout and do not
        // affect column 2.
        return Field(Group({Row({std::nullopt, Bcd(a, 4)}, dtBCD), Row({std::nullopt, Bcd(b, 4)}, dtBCD)}), 2);
    };
    EXPECT_EQ(bcdAverage(1, 0), "0.0000");
    EXPECT_EQ(bcdAverage(3, 0), "0.0002");
    // 5 / 2 is 2.5 ten-thousandths, halfway between 2 and 3, and goes to the even 2. Rounding
    // halves up would give 0.0003.
    EXPECT_EQ(bcdAverage(5, 0), "0.0002");
    EXPECT_EQ(bcdAverage(-3, 0), "-0.0002");
    // (10000 + 20001) / 2 = 15000.5, and the even neighbour is 15000.
    EXPECT_EQ(bcdAverage(10000, 20001), "1.5000");
    // -14 / 2 = -7, so the sign survives both the sum and the division.
    EXPECT_EQ(Field(finished({std::nullopt, std::nullopt, std::nullopt, Bytes<int32_t>(-7)}, dtInteger, 2), 4), "-7");
}

TEST_F(AggregateArithmetic, RunningSumsCarryOverGroupsAndSkipNulls) {
    MakeResult({{dtLargeInt, akRunSum}});
    // Holds the total between groups, in a record laid out like the result rows. It starts out as
    // NULL.
    std::vector<uint8_t> running(size_t(Query->ResultCursor->RecordSize));
    Query->ResultCursor->InitRecordBuffer(running.data());
    auto group = [&](std::optional<int32_t> x) {
        return Row({x ? std::optional(Bytes<int32_t>(*x)) : std::nullopt}, dtInteger);
    };
    std::vector<std::vector<uint8_t>> rows = {group(std::nullopt), group(1), group(std::nullopt), group(2),
                                              group(3)};
    // The first group starts the total and each later one is added to it. Both calls take the
    // group's record and the running one, and the groups must come in result order.
    Query->StartRunningSums(rows[0].data(), running.data());
    for (size_t i = 1; i < rows.size(); ++i) Query->AddRunningSums(rows[i].data(), running.data());
    std::vector<std::string> shown;
    for (const auto& r : rows) shown.push_back(Field(r, 1));
    // The total stays NULL until the first value arrives. The third group is NULL itself but shows
    // the 1 carried over from the second.
    EXPECT_EQ(shown, (std::vector<std::string>{"NULL", "1", "1", "3", "6"}));
}

// Tables of typed columns filled through the cursor, queried by SQL.
class GroupedRows : public ::testing::Test {
protected:
    // Fields g integer, x integer, s smallint, f float, b BCD(2), n string(10);
    // `indexes` name secondary indexes by field numbers (negative: descending).
    void MakeTable(const std::string& name, const std::vector<std::vector<std::string>>& rows,
                   const std::vector<std::pair<std::string, std::vector<int16_t>>>& indexes = {}) {
        std::vector<TFieldDescriptor> fields = {MakeField(1, "g", dtInteger),   MakeField(2, "x", dtInteger),
                                                MakeField(3, "s", dtSmallInt),  MakeField(4, "f", dtFloat),
                                                MakeField(5, "b", dtBCD),       MakeField(6, "n", dtString, 10)};
        // Index 4 is field 5, the BCD column: the vector counts from 0 and field numbers from 1.
        fields[4].SetDecimals(2);
        SetFieldPhysicalScale(fields[4]);
        fields = LayOut(fields);
        // The primary index comes first and the named ones follow it.
        std::vector<TIndexDescriptor> descriptors = {TIndexDescriptor::DefaultPrimary()};
        for (const auto& [indexName, keys] : indexes) {
            TIndexDescriptor index;
            index.SetName(indexName);
            index.SetFieldCount(uint8_t(keys.size()));
            // Begins at 4 and grows for each key field by its compare size plus 1, using the
            // fields as they were laid out above.
            int32_t keySize = 4;
            for (size_t i = 0; i < keys.size(); ++i) {
                // The sign only carries the direction, so -4 means field 4 descending. The number
                // then serves as an index into the fields and must not be 0.
                const int16_t number = int16_t(std::abs(keys[i]));
                index.SetFieldNumber(int32_t(i), number);
                index.SetFieldDescending(int32_t(i), keys[i] < 0);
                keySize += GetFieldCompareSize(fields[size_t(number - 1)]) + 1;
            }
            index.SetKeySize(uint16_t(keySize));
            descriptors.push_back(index);
        }
        // Kept in a member for the length of the test. A test may make several tables, and each
        // one adds its own definition.
        Definitions.push_back(std::make_unique<CursorTableDefinition>(fields, descriptors));
        Program.MakeTable(name, *Definitions.back());
        auto cursor = Program.Open(name);
        std::vector<uint8_t> record(size_t(cursor->RecordSize));
        for (const auto& row : rows) {
            // One buffer serves all the rows, so it is cleared before each. Otherwise a NULL field
            // would show the value of the row before.
            cursor->InitRecordBuffer(record.data());
            // A row may be shorter than the six fields, and the fields it leaves out stay NULL
            // just like those written as "NULL".
            for (size_t i = 0; i < row.size(); ++i) {
                const int32_t n = int32_t(i) + 1;
                if (row[i] == "NULL") continue;
                std::vector<uint8_t> value(64, 0);
                switch (fields[i].Type()) {
                    case dtInteger: value = Bytes<int32_t>(std::stoi(row[i])); break;
                    case dtSmallInt: value = Bytes<int16_t>(int16_t(std::stoi(row[i]))); break;
                    case dtFloat: value = Bytes<double>(std::stod(row[i])); break;
                    // Text to ten-thousandths: "0.01" becomes 100 and "-1.25" becomes -12500.
                    // Rounding to the nearest keeps a product that falls just short of the whole
                    // number from losing one.
                    case dtBCD: value = Bcd(std::llround(std::stod(row[i]) * 10000), 2); break;
                    default: value = Text(row[i]); break;
                }
                cursor->PutField(n, record.data(), value.data());
            }
            cursor->AppendRecord(record.data());
        }
        cursor->CloseCursor();
    }

    using Rows = std::vector<std::vector<std::string>>;

    // Prepares and executes `text` and answers the result's rows without its
    // hidden columns; the statement stays for a look at its result.
    Rows Select(const std::string& text, int32_t maxRows = -1, std::vector<uint16_t>* progress = nullptr) {
        // Replaces the statement of the previous call, so a look at Result has to come before the
        // next Select.
        Statement = Program.NewStatement();
        Statement->SetMaxRowCount(maxRows);
        if (progress != nullptr) Statement->SetOnQueryProgress(progress, RecordProgress);
        Statement->PrepareStatement(text);
        std::string plan;
        // Cleared first, so that a statement without a result is not taken for one that left the
        // previous cursor.
        Result = nullptr;
        Statement->ExecuteStatement(Result, 0, nullptr, 0, nullptr, 0, false, plan);
        if (Result == nullptr) return {};
        Rows rows;
        for (auto& all : ResultRows(*Result)) {
            std::vector<std::string> row;
            // Field descriptors count from 1 and the row's texts from 0, hence n - 1. Hidden
            // columns are the helper counts and sums, which a caller should not have to list.
            for (int32_t n = 1; n <= int32_t(all.size()); ++n)
                if (!Result->GetFieldDescriptor(n)->Hidden()) row.push_back(all[size_t(n - 1)]);
            rows.push_back(row);
        }
        return rows;
    }

    // `context` is the vector that Select was given. The abort flag is left alone, so the query
    // runs to its end.
    static void RecordProgress(void* context, uint16_t percent, bool&) {
        static_cast<std::vector<uint16_t>*>(context)->push_back(percent);
    }

    SqlProgram Program;
    std::unique_ptr<TQueryStatement> Statement;
    TDataCursor* Result = nullptr;
    std::vector<std::unique_ptr<CursorTableDefinition>> Definitions;
};

TEST_F(GroupedRows, EmptyInputGivesOneRowOfZeroCountsAndNulls) {
    MakeTable("t", {});
    EXPECT_EQ(Select("SELECT COUNT(*), SUM(x), COUNT(x), MIN(n), AVG(f) FROM t"),
              (Rows{{"0", "NULL", "0", "NULL", "NULL"}}));
    // With GROUP BY every row comes from a group, and an empty table has none. Only the form
    // without it gives a row for no input.
    EXPECT_EQ(Select("SELECT g, COUNT(*) FROM t GROUP BY g"), Rows{});
}

TEST_F(GroupedRows, CountOfAColumnSkipsNullsInEveryGroup) {
    // Group 3 mixes both kinds: two of its three rows have a value, so COUNT(x) is 2, COUNT(*) is
    // 3 and the sum is 5 + 6 = 11.
    MakeTable("t", {{"1", "NULL"}, {"2", "NULL"}, {"2", "NULL"}, {"3", "5"}, {"3", "NULL"}, {"3", "6"}});
    EXPECT_EQ(Select("SELECT g, COUNT(x), COUNT(*), SUM(x) FROM t GROUP BY g"),
              (Rows{{"1", "0", "1", "NULL"}, {"2", "0", "2", "NULL"}, {"3", "2", "3", "11"}}));
}

TEST_F(GroupedRows, ExtremesStepOverNullsAndNegatives) {
    // The group's first value is NULL; its zero bytes must not win over -2.
    MakeTable("t", {{"1", "NULL", "0", "0", "0", "b"},
                    {"1", "-5", "0", "0", "-1.5", "a"},
                    {"1", "-2", "0", "0", "-1.25", "B"},
                    {"2", "NULL"}});
    // Text is compared by bytes, so "B" comes before "a" and is the smallest name, while "b" is
    // the largest. Group 2 has no values beyond g, and all its extremes are NULL.
    EXPECT_EQ(Select("SELECT g, MAX(x), MIN(x), MIN(b), MAX(n), MIN(n) FROM t GROUP BY g"),
              (Rows{{"1", "-2", "-5", "-1.5000", "b", "B"}, {"2", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
}

TEST_F(GroupedRows, AveragesAndDeviationsFollowTheColumnType) {
    MakeTable("t", {{"1", "1", "0", "1"}, {"1", "2", "0", "2"}});
    // The condition leaves one row, which makes the deviation 0 and both averages the value
    // itself.
    EXPECT_EQ(Select("SELECT AVG(x), AVG(f), STDDEV(x) FROM t WHERE x = 1"), (Rows{{"1", "1", "0"}}));
    // The same inputs, 1 and 2, give 1 in the integer column and 1.5 in the float column.
    EXPECT_EQ(Select("SELECT AVG(x), AVG(f) FROM t"), (Rows{{"1", "1.5"}}));

    MakeTable("u", {{"1", "2"}, {"1", "4"}, {"1", "4"}, {"1", "4"}, {"1", "5"}, {"1", "5"}, {"1", "7"}, {"1", "9"}});
    const Rows deviation = Select("SELECT g, STDDEV(x) FROM u GROUP BY g");
    // Stops here on a wrong row count, since the next line indexes the first row.
    ASSERT_EQ(deviation.size(), 1u);
    EXPECT_NEAR(std::stod(deviation[0][1]), 2.13809, 1e-5);
}

TEST_F(GroupedRows, SumsWidenIntegersAndAddCurrency) {
    MakeTable("t", {{"1", "2147483647", "32767", "0.5", "0.01"}, {"1", "2147483647", "32767", "0.25", "0.02"}});
    // Each sum leaves its column's own range: 2 * 32767 = 65534 is too large for a smallint, and 2
    // * 2147483647 = 4294967294 for an integer. The currency sum shows four decimals although the
    // column has two.
    EXPECT_EQ(Select("SELECT SUM(s), SUM(x), SUM(f), SUM(b) FROM t"), (Rows{{"65534", "4294967294", "0.75", "0.0300"}}));
    // The widening must show in the result's column types as well as in its values. Both checks
    // read the cursor left by the Select above.
    EXPECT_EQ(Result->GetFieldDescriptor(1)->Type(), dtInteger);
    EXPECT_EQ(Result->GetFieldDescriptor(2)->Type(), dtLargeInt);
}

TEST_F(GroupedRows, ExpressionsOverAggregatesReadTheFinishedGroup) {
    MakeTable("t", {{"1", "1", "0", "0", "0", "b"}, {"1", "2", "0", "0", "0", "c"}, {"2", "5", "0", "0", "0", "a"}});
    // Group 1 holds 1 and 2: SUM 3 * 2 = 6, COUNT 2 + MAX 2 = 4, and AVG is already the integer 1
    // when 0 is added.
    EXPECT_EQ(Select("SELECT g, SUM(x) * 2, COUNT(*) + MAX(x), AVG(x) + 0 FROM t GROUP BY g"),
              (Rows{{"1", "6", "4", "1"}, {"2", "10", "6", "5"}}));
    // The sum is 8. The average is 8 / 3 = 2 before 1 is added, so the answer is 3.
    EXPECT_EQ(Select("SELECT SUM(x) * 2, AVG(x) + 1 FROM t"), (Rows{{"16", "3"}}));
    EXPECT_EQ(Select("SELECT g, CAST(MAX(n) AS MEMO) FROM t GROUP BY g"), (Rows{{"1", "c"}, {"2", "a"}}));
}

TEST_F(GroupedRows, RunningSumsFollowTheResultOrder) {
    MakeTable("t", {{"3", "3"}, {"1", "1"}, {"2", "NULL"}, {"2", "2"}});
    // The group sums are 1, 2 and 3, so the totals run 1, 3, 6. The rows are stored in another
    // order, which must not matter.
    EXPECT_EQ(Select("SELECT g, RUNSUM(x) FROM t GROUP BY g"), (Rows{{"1", "1"}, {"2", "3"}, {"3", "6"}}));
    // Descending, the same sums give 3, 3 + 2 = 5 and 5 + 1 = 6. The total has to be built in the
    // order requested and not turned round afterwards.
    EXPECT_EQ(Select("SELECT g, RUNSUM(x) FROM t GROUP BY g ORDER BY g DESC"),
              (Rows{{"3", "3"}, {"2", "5"}, {"1", "6"}}));
}

TEST_F(GroupedRows, HavingTestsFinishedGroupsThenTopAndTheRowLimitCutThem) {
    // The groups are 1 with sum 2, 2 with sum 5, 3 with sum 4 and 4 with sum 10. All but group 2
    // have two rows.
    MakeTable("t", {{"1", "1"}, {"1", "1"}, {"2", "5"}, {"3", "2"}, {"3", "2"}, {"4", "9"}, {"4", "1"}});
    // A HAVING over an aggregate of the list and a group column; the deleted
    // groups lie between kept ones and at both ends.
    EXPECT_EQ(Select("SELECT g, SUM(x) AS total, AVG(x) FROM t GROUP BY g HAVING SUM(x) > 3 AND g < 4"),
              (Rows{{"2", "5", "5"}, {"3", "4", "2"}}));
    EXPECT_EQ(Select("SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) = 2"),
              (Rows{{"1", "2"}, {"3", "2"}, {"4", "2"}}));
    // The order is applied before the cut, so TOP 2 keeps groups 4 and 3 and not 1 and 2.
    EXPECT_EQ(Select("SELECT g, SUM(x) FROM t GROUP BY g ORDER BY g DESC TOP 2"),
              (Rows{{"4", "10"}, {"3", "4"}}));

    // The row limit counts finished groups, never the rows they are made of.
    EXPECT_EQ(Select("SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) = 2", 2), (Rows{{"1", "2"}, {"3", "2"}}));
    // A limit of 0 drops even the one row that a SELECT without GROUP BY would give.
    EXPECT_EQ(Select("SELECT COUNT(*) FROM t", 0), Rows{});
}

TEST_F(GroupedRows, AnAbortKeepsTheGroupsMadeWithoutHavingOrFinishing) {
    std::vector<std::vector<std::string>> rows;
    // Every row is a group of its own, so the number of groups in the result tells how many rows
    // were read.
    for (int32_t i = 0; i < 40; ++i) rows.push_back({std::to_string(i), std::to_string(i)});
    MakeTable("t", rows);
    auto statement = Program.NewStatement();
    // Asks for the end at the first report.
    statement->SetOnQueryProgress(nullptr, [](void*, uint16_t, bool& abort) { abort = true; });
    statement->PrepareStatement("SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 5");
    TDataCursor* result = nullptr;
    std::string plan;
    // The first report comes at the second of 40 rows (5 %).
    EXPECT_FALSE(statement->ExecuteStatement(result, 0, nullptr, 0, nullptr, 0, false, plan));
    // The call answers false but still hands out a result, and that result is what the test is
    // about.
    ASSERT_NE(result, nullptr);
    // The second row was still taken in. HAVING would have rejected both groups, as each has a
    // count of 1, so their presence shows that it was not applied.
    EXPECT_EQ(ResultRows(*result), (Rows{{"0", "1"}, {"1", "1"}}));
}

TEST_F(GroupedRows, SingleCountMinAndMaxComeFromTheIndexOrTheRecordCount) {
    std::vector<std::vector<std::string>> rows;
    // 7 and 40 have no common factor, so i * 7 % 40 - 20 takes each value from -20 to 19 once. The
    // NULL rows remove those where the remainder is a multiple of 4, among them -20. This leaves
    // -19 to 19, with 15 values above 0.
    for (int32_t i = 0; i < 40; ++i)
        rows.push_back({std::to_string(i), i % 4 == 0 ? "NULL" : std::to_string(i * 7 % 40 - 20), "0",
                        std::to_string(i * 0.5)});
    // ByFDown is descending, so the smallest f lies at its far end and the largest at its start.
    // Column g has no index, which makes it the case that must read every row.
    MakeTable("t", rows, {{"ByX", {2}}, {"ByFDown", {-4}}});
    // The answers, and the progress reports: a read of every row reports the
    // steps on the way to 100; an answer from the index or the count only 100.
    struct Case {
        const char* Text;
        std::string Expected;
        // Also true for a plain COUNT(*), which needs no index but reads no rows either.
        bool FromIndex;
    };
    const Case cases[] = {
        {"SELECT COUNT(*) FROM t", "40", true},
        {"SELECT COUNT(*) FROM t WHERE x > 0", "15", true},
        {"SELECT MIN(x) FROM t", "-19", true},
        {"SELECT MAX(x) FROM t", "19", true},
        {"SELECT MIN(f) FROM t", "0", true},
        {"SELECT MAX(f) FROM t", "19.5", true},
        {"SELECT MIN(g) FROM t", "0", false},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> reports;
        EXPECT_EQ(Select(c.Text, -1, &reports), (Rows{{c.Expected}})) << c.Text;
        if (c.FromIndex)
            EXPECT_EQ(reports, std::vector<uint16_t>{100}) << c.Text;
        else
            EXPECT_GT(reports.size(), 1u) << c.Text;
        // The table's cursor is back in physical order.
        EXPECT_TRUE(Statement->RootQuery->FirstSourceTable()->Cursor->IsNaturalOrder()) << c.Text;
    }
}

TEST_F(GroupedRows, ExtremesOfOnlyNullsAreNullWithAndWithoutAnIndex) {
    // ByX holds only NULL keys here, so an answer from the index must not take its first or last
    // entry for a value. Table u has the same rows without an index.
    MakeTable("t", {{"1", "NULL"}, {"2", "NULL"}}, {{"ByX", {2}}});
    MakeTable("u", {{"1", "NULL"}, {"2", "NULL"}});
    for (const char* text : {"SELECT MIN(x) FROM t", "SELECT MAX(x) FROM t", "SELECT MIN(x) FROM u"})
        EXPECT_EQ(Select(text), (Rows{{"NULL"}})) << text;
}

}  // namespace
}  // namespace varnok4_test
