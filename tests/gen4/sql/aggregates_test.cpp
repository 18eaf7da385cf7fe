// Aggregate arithmetic on result records, and grouped and single-group
// SELECT rows end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

template <typename T>
std::vector<uint8_t> Bytes(T value) {
    std::vector<uint8_t> bytes(64, 0);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

template <typename T>
T Read(const std::vector<uint8_t>& bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::vector<uint8_t> Bcd(TCurrency currency, uint8_t scale) {
    std::vector<uint8_t> bytes(64, 0);
    WriteBcd(CurrencyToBCD(currency, TDecimalScale{scale}), bytes.data());
    return bytes;
}

TCurrency CurrencyOf(const std::vector<uint8_t>& bytes) { return BCDToCurrency(ReadBcd(bytes.data())); }

std::vector<uint8_t> Text(const std::string& text) {
    std::vector<uint8_t> bytes(64, 0);
    std::memcpy(bytes.data(), text.c_str(), text.size() + 1);
    return bytes;
}

// A query with no statement text, its result cursor on a table the test
// describes column by column.
class AggregateArithmetic : public ::testing::Test {
protected:
    struct Column {
        uint8_t Type;
        uint8_t Kind = akNone;
        uint16_t Size = 0;
        uint8_t Scale = 0;
    };

    // Result columns first, then for AVG a count column and for STDDEV a
    // count and a sum column, as the result table lays them out.
    void MakeResult(const std::vector<Column>& columns) {
        std::vector<TFieldDescriptor> fields;
        int16_t number = 0;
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
        for (auto& field : Query->ResultFields) {
            if (field->AggregateKind == akAvg) field->CountColumn = add(dtInteger, 0, 0);
            if (field->AggregateKind == akStdDev) {
                field->CountColumn = add(dtInteger, 0, 0);
                field->SumColumn = add(dtFloat, 0, 0);
            }
        }
        Definition = std::make_unique<CursorTableDefinition>(fields);
        Program.MakeTable("result", *Definition);
        Query->ResultCursor = Program.Open("result", true).release();
    }

    // A row in the form the row builder stores: each aggregate's input
    // converted, COUNT 0 for NULL, AVG and STDDEV with their hidden columns.
    std::vector<uint8_t> Row(const std::vector<std::optional<std::vector<uint8_t>>>& values, uint8_t sourceType) {
        TDataCursor& result = *Query->ResultCursor;
        std::vector<uint8_t> record(size_t(result.RecordSize));
        result.InitRecordBuffer(record.data());
        for (size_t i = 0; i < values.size(); ++i) {
            TResultField& field = *Query->ResultFields[i];
            const int32_t n = field.ResultPosition;
            if (!values[i]) {
                if (field.AggregateKind == akCount) {
                    const int32_t zero = 0;
                    result.PutField(n, record.data(), &zero);
                }
                continue;
            }
            std::vector<uint8_t> value = *values[i];
            const int32_t one = 1;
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
        std::vector<uint8_t> group = rows.front();
        for (size_t i = 1; i < rows.size(); ++i) Query->MergeAggregates(const_cast<uint8_t*>(rows[i].data()), group.data());
        Query->FinishAggregates(group.data());
        return group;
    }

    std::string Field(const std::vector<uint8_t>& record, int32_t n) {
        return ResultFieldText(*Query->ResultCursor, record.data(), n);
    }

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
        size_t Compared;
    };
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
        std::vector<uint8_t> value = c.Input;
        Query->ConvertAggregateInput(c.Kind, c.SourceType, value.data());
        EXPECT_EQ(0, std::memcmp(value.data(), c.Expected.data(), c.Compared)) << c.Name;
    }
}

TEST_F(AggregateArithmetic, AccumulatesByKindAndResultType) {
    // Sums: a NULL accumulator counts as 0; integers wrap like machine adds.
    auto sum = [&](uint8_t kind, uint8_t type, std::optional<std::vector<uint8_t>> accumulator,
                   const std::vector<uint8_t>& value, uint8_t scale = 0) {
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
        for (bool smallerFirst : {true, false}) {
            const auto& first = smallerFirst ? e.Smaller : e.Larger;
            const auto& second = smallerFirst ? e.Larger : e.Smaller;
            const size_t size = e.Type == dtString ? 4 : 8;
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
    Query->AccumulateAggregate(akMin, dtBCD, false, low.data(), Bcd(-20000, 4).data(), 2);
    EXPECT_EQ(CurrencyOf(low), -20000);
    Query->AccumulateAggregate(akMin, dtBCD, false, low.data(), Bcd(5, 4).data(), 2);
    EXPECT_EQ(CurrencyOf(low), -20000);
}

TEST_F(AggregateArithmetic, MergesAndFinishesOneGroup) {
    MakeResult({{dtInteger, akCount}, {dtLargeInt, akSum}, {dtLargeInt, akAvg}, {dtFloat, akStdDev},
                {dtInteger, akMax}});
    auto row = [&](std::optional<int32_t> x) {
        const std::optional<std::vector<uint8_t>> v = x ? std::optional(Bytes<int32_t>(*x)) : std::nullopt;
        return Row({v, v, v, v, v}, dtInteger);
    };
    // COUNT(x) of a group of NULLs is 0, whatever the group's size.
    const std::vector<uint8_t> nulls = Group({row(std::nullopt)});
    EXPECT_EQ(Field(nulls, 1), "0");
    EXPECT_EQ(Field(nulls, 2), "NULL");
    EXPECT_EQ(Field(Group({row(std::nullopt), row(std::nullopt), row(std::nullopt)}), 1), "0");

    // 2, 4, 4, 4, 5, 5, 7, 9 with NULLs among them, the first row NULL.
    std::vector<std::vector<uint8_t>> rows = {row(std::nullopt)};
    for (int32_t x : {2, 4, 4, 4, 5, 5, 7, 9}) rows.push_back(row(x));
    rows.push_back(row(std::nullopt));
    const std::vector<uint8_t> group = Group(rows);
    EXPECT_EQ(Field(group, 1), "8");
    EXPECT_EQ(Field(group, 2), "40");
    EXPECT_EQ(Field(group, 3), "5");
    EXPECT_NEAR(std::stod(Field(group, 4)), 2.13809, 1e-5);
    EXPECT_EQ(Field(group, 5), "9");

    // AVG of 1 and 2 is 1 (integer division); STDDEV of one value is 0.
    const std::vector<uint8_t> pair = Group({row(1), row(2)});
    EXPECT_EQ(Field(pair, 3), "1");
    EXPECT_EQ(Field(Group({row(-3)}), 4), "0");
}

TEST_F(AggregateArithmetic, FinishesAveragesAndDeviationsByType) {
    MakeResult({{dtFloat, akAvg}, {dtBCD, akAvg, 0, 4}, {dtFloat, akStdDev}, {dtInteger, akAvg}});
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
    EXPECT_EQ(Field(floats, 1), "1.5");
    // Three equal values whose float variance rounds below 0: 0, not NaN.
    EXPECT_EQ(Field(floats, 3), "0");

    // BCD averages round the currency quotient half to even: 0.00005 + 0.0000
    // = 0.0001 over 2 is 0.00005 -> 0.0000; 0.0003 over 2 -> 0.0002.
    auto bcdAverage = [&](TCurrency a, TCurrency b) {
        return Field(Group({Row({std::nullopt, Bcd(a, 4)}, dtBCD), Row({std::nullopt, Bcd(b, 4)}, dtBCD)}), 2);
    };
    EXPECT_EQ(bcdAverage(1, 0), "0.0000");
    EXPECT_EQ(bcdAverage(3, 0), "0.0002");
    EXPECT_EQ(bcdAverage(5, 0), "0.0002");
    EXPECT_EQ(bcdAverage(-3, 0), "-0.0002");
    EXPECT_EQ(bcdAverage(10000, 20001), "1.5000");
    EXPECT_EQ(Field(finished({std::nullopt, std::nullopt, std::nullopt, Bytes<int32_t>(-7)}, dtInteger, 2), 4), "-7");
}

TEST_F(AggregateArithmetic, RunningSumsCarryOverGroupsAndSkipNulls) {
    MakeResult({{dtLargeInt, akRunSum}});
    std::vector<uint8_t> running(size_t(Query->ResultCursor->RecordSize));
    Query->ResultCursor->InitRecordBuffer(running.data());
    auto group = [&](std::optional<int32_t> x) {
        return Row({x ? std::optional(Bytes<int32_t>(*x)) : std::nullopt}, dtInteger);
    };
    std::vector<std::vector<uint8_t>> rows = {group(std::nullopt), group(1), group(std::nullopt), group(2),
                                              group(3)};
    Query->StartRunningSums(rows[0].data(), running.data());
    for (size_t i = 1; i < rows.size(); ++i) Query->AddRunningSums(rows[i].data(), running.data());
    std::vector<std::string> shown;
    for (const auto& r : rows) shown.push_back(Field(r, 1));
    EXPECT_EQ(shown, (std::vector<std::string>{"NULL", "1", "1", "3", "6"}));
}

}  // namespace
}  // namespace varnok4_test
