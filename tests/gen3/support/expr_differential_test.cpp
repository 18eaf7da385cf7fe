// Differential test of filter preparation: for random filter texts over random
// records (NULL values included), the prepared tree selects exactly the records
// the bound tree selects when it is evaluated as it stands.
//
// The filter options are the one place where preparation gives a tree another
// meaning (a trailing '*' as a prefix, case-insensitive compares): the trees are
// prepared with case-insensitive off, and with no-partial-compare on when the
// text holds a trailing '*'. LIKE 'prefix%', folded constants, UPPER marks and
// the decided comparisons are all exercised. Float constants are dyadic (2.5,
// -0.25, 1E10): a float that denotes a decimal is read as that decimal against
// a BCD column (19.99 equals the BCD 19.99), which the bound tree's float
// compare does not do for every decimal.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_prepare.h"
#include "gen4/support/bcd.h"
#include "tests/gen3/support/expr_test_table.h"

using namespace varnok3;
using namespace varnok3::exprtest;

namespace {

// Builds random filter texts by recursive descent. A condition is either nested conditions or a
// leaf made from columns, constants and expressions of one kind. The texts need not be valid: the
// test skips those the binder rejects, so a new alternative may mix types, but too many rejects
// fail the count at the end.
class TTextGenerator {
public:
    explicit TTextGenerator(uint32_t seed) : Random(seed) {}

    std::string Condition(int depth) {
        // At depth 0 the draw is 3 to 8, which leaves out the three recursive cases. Above that it
        // is 0 to 8, and cases 0 to 2 recurse with depth - 1, so Condition(3) nests at most three
        // levels before a leaf.
        switch (depth <= 0 ? Pick(6) + 3 : Pick(9)) {
        // C++ does not fix the order in which these operands draw from Random, so one seed may
        // give different texts under different compilers.
        case 0: return "(" + Condition(depth - 1) + (Pick(2) == 0 ? " AND " : " OR ") + Condition(depth - 1) + ")";
        case 1: return "NOT (" + Condition(depth - 1) + ")";
        case 2: return "(" + Condition(depth - 1) + ") = " + Choose({"TRUE", "FALSE"});
        case 3: return Comparison();
        case 4: return Comparison();
        case 5: return Like();
        case 6: return ListOrRange();
        case 7: return Choose({"Active", "NOT Active", "Active = FALSE", "Active <> TRUE", "TRUE", "FALSE"});
        default: return Operand(Pick(kindCount)) + (Pick(2) == 0 ? " IS NULL" : " IS NOT NULL");
        }
    }

private:
    // The order matters: the tests kind <= kDecimal and Pick(kDecimal + 1) take everything up to
    // kDecimal as numeric. A new numeric kind belongs before kText, and kindCount stays last.
    enum TKind { kInteger, kSmall, kWord, kBig, kFloat, kDecimal, kText, kDate, kStamp, kTime, kindCount };

    // Returns 0 to n - 1, so n must be at least 1. The standard fixes the sequence of mt19937 but
    // not that of the distribution, so texts and records can differ between standard libraries.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
    std::string Choose(std::initializer_list<const char*> items) { return *(items.begin() + Pick(int(items.size()))); }

    std::string Column(int kind) {
        switch (kind) {
        case kInteger: return Choose({"Age", "Id"});
        case kSmall: return "Small";
        case kWord: return "W";
        case kBig: return "Big";
        case kFloat: return "Price";
        case kDecimal: return "Amount";
        case kText: return Choose({"Name", "City", "Code"});
        case kDate: return "Born";
        case kStamp: return "Stamp";
        default: return "At";
        }
    }

    // Constants of every kind of number, for any numeric column.
    std::string Number() {
        // Besides values the records hold, the list has values on and just past the 16-bit and
        // 32-bit limits (65535 and 65536, 2147483647 and 2147483648), and expressions such as 1 +
        // 2 that give preparation something to fold.
        return Choose({"0", "1", "2", "3", "-3", "2.5", "-0.25", "3.0", "70000", "-70000", "65535", "65536", "-1",
                       "32767", "-32768", "2147483647", "2147483648", "-2147483649", "1E10", "-1E20", "1 + 2",
                       "5 / 2", "7 / 0", "2 * 1.5", "ABS(-3)", "CAST(2.5 AS DECIMAL(10, 2))",
                       "CAST(19.99 AS DECIMAL(10, 2))", "NULL", "19.5", "20"});
    }

    std::string Constant(int kind) {
        switch (kind) {
        case kText:
            return Choose({"'Smith'", "'Sm'", "'Sm*'", "'sm*'", "'*'", "''", "'a_b'", "'SMITH'", "'S'", "'Sam'",
                           "'City'", "'Sm' + 'ith'", "UPPER('sm')", "NULL", "'Sm**'", "'S*m*'"});
        case kDate:
            // A timestamp at noon lies between two dates. Cut down to its day, Born < noon of
            // 2001-01-31 would lose the records of 2001-01-31 itself.
            return Choose({"'2001-01-31'", "'2001-02-01'", "CAST('2001-01-31 12:00:00' AS TIMESTAMP)",
                           "CAST('2001-01-31' AS TIMESTAMP)", "NULL"});
        case kStamp:
            return Choose({"'2001-01-31 12:00:00'", "'2001-01-31'", "CAST('2001-01-31' AS DATE)",
                           "CAST('2001-02-01' AS DATE)", "NULL"});
        case kTime: return Choose({"'10:30:00'", "'00:00:00'", "NULL"});
        default: return Number();
        }
    }

    std::string Operand(int kind) {
        // Four of six draws give a plain column, one a constant and one an expression. Dates,
        // timestamps and times have no expressions here and fall back to the column.
        switch (Pick(6)) {
        case 0: return Constant(kind);
        case 1:
            if (kind == kText) return Choose({"UPPER(Name)", "SUBSTRING(Name FROM 2)", "City + Code", "TRIM(BOTH 'S' FROM Name)"});
            if (kind <= kDecimal) return Choose({"ABS(Age)", "Age + 1", "Small * 2", "Price - 0.5", "Amount + 1"});
            return Column(kind);
        default: return Column(kind);
        }
    }

    std::string Comparison() {
        const int kind = Pick(kindCount);
        const std::string op = Choose({" = ", " <> ", " < ", " > ", " <= ", " >= "});
        // The column on either side; numbers of every kind meet every numeric column.
        const int other = kind <= kDecimal ? Pick(kDecimal + 1) : kind;
        // One in three text comparisons is a whole fixed condition with a case function on both
        // sides; the op drawn above is then dropped.
        if (kind == kText && Pick(3) == 0)
            return Choose({"UPPER(Name) = UPPER('sm*')", "UPPER(Name) <> UPPER('smith')", "LOWER(Name) = LOWER('SM')"});
        std::string column = Column(kind);
        // For numbers, other matters only through Operand, which can return a column of another
        // type, so Small may meet Amount. Constant gives Number() for every numeric kind.
        std::string value = Pick(3) == 0 ? Operand(other) : Constant(other);
        return Pick(4) == 0 ? value + op + column : column + op + value;
    }

    std::string Like() {
        // Plain prefixes such as 'Sm%' stand beside patterns that are not: 'S_m%' has a wildcard
        // before its '%', 'S%h' goes on after it, and 'Sm' has none.
        const std::string pattern =
            Choose({"'Sm%'", "'Sm%%'", "'S_m%'", "'%m'", "'Sm'", "'%'", "'S%h'", "'sm%'", "UPPER('sm%')", "'a_%'"});
        const std::string value = Pick(3) == 0 ? "UPPER(Name)" : Column(kText);
        return value + (Pick(2) == 0 ? " LIKE " : " NOT LIKE ") + pattern;
    }

    std::string ListOrRange() {
        const int kind = Pick(kindCount);
        const int other = kind <= kDecimal ? Pick(kDecimal + 1) : kind;
        const std::string column = Column(kind);
        // The two bounds are drawn independently, so a range may be reversed, a single value or
        // bounded by NULL.
        if (Pick(2) == 0)
            return column + (Pick(2) == 0 ? " BETWEEN " : " NOT BETWEEN ") + Constant(other) + " AND " + Constant(other);
        std::string list = Constant(other);
        // Adds none to two further items. A column among them, possibly the tested column itself,
        // keeps the list from being all constants.
        for (int i = Pick(3); i > 0; --i) list += ", " + (Pick(4) == 0 ? Column(kind) : Constant(other));
        return column + (Pick(2) == 0 ? " IN (" : " NOT IN (") + list + ")";
    }

    std::mt19937 Random;
};

// Fills records with values that meet the constants of the text generator, so comparisons both hit
// and miss. It has its own random state, so a change to the texts leaves the sample as it was.
class TRecordGenerator {
public:
    explicit TRecordGenerator(uint32_t seed) : Random(seed) {}

    void Fill(TTestRecord& record) {
        // Field numbers start at 1 while TestFields is indexed from 0. Each pass either sets the
        // field or makes it NULL, so a reused record keeps no old value.
        for (uint16_t field = 1; field <= TestFieldCount; ++field) {
            if (Pick(5) == 0) {
                record.SetNull(field);
                continue;
            }
            switch (TestFields[field - 1].Type) {
            case dtString:
                record.SetText(field, Choose({"Smith", "Sm", "Sam", "", "sm*", "SMITH", "a_b", "Sm%", "S", "Sm*",
                                              "City", "smith", "Smitty"}));
                break;
            case dtInteger: record.Set<int32_t>(field, Choose<int32_t>({-3, 0, 1, 2, 3, 4, INT32_MIN, INT32_MAX})); break;
            case dtSmallInt: record.Set<int16_t>(field, Choose<int16_t>({-32768, -3, 0, 2, 3, 32767})); break;
            case dtWord: record.Set<uint16_t>(field, Choose<uint16_t>({0, 1, 2, 3, 65535})); break;
            case dtLargeInt:
                record.Set<int64_t>(field, Choose<int64_t>({-3, 0, 3, 70000, 2147483648LL, INT64_MIN, INT64_MAX}));
                break;
            case dtFloat: record.Set<double>(field, Choose<double>({-0.25, 0, 2.5, 3, 1e10, -1e20, 70000})); break;
            case dtBCD: {
                uint8_t bytes[varnok4::BcdValueSize] = {};
                // The amounts carry four implied decimals: 199900 is 19.99 and 25000 is 2.5, both
                // also found among the numeric constants.
                const int64_t currency = Choose<int64_t>({-30000, 0, 25000, 30000, 199900, 195000, 200000});
                varnok4::WriteBcd(varnok4::CurrencyToBCD(currency, varnok4::TDecimalScale{2}), bytes);
                // The value is written past Set, so this code must itself clear the bytes behind
                // the BCD and reset the NULL mark.
                record.Values[field].fill(0);
                std::memcpy(record.Values[field].data(), bytes, sizeof bytes);
                record.Nulls[field] = false;
                break;
            }
            case dtDate: record.Set<int32_t>(field, Choose<int32_t>({730515, 730516, 730517})); break;
            case dtTimestamp:
                // The day numbers of the date fields times the milliseconds of a day: 730516.5 is
                // noon of day 730516, and the others are midnights equal to a date.
                record.Set<double>(field, Choose<double>({730516.0 * 86400000, 730516.5 * 86400000,
                                                          730517.0 * 86400000, 730515.0 * 86400000}));
                break;
            case dtTime: record.Set<int32_t>(field, Choose<int32_t>({0, 37800000, 86399999})); break;
            case dtBoolean: record.Set<int16_t>(field, int16_t(Pick(2))); break;
            default: record.SetNull(field); break;  // BLOBs and bytes are not read
            }
        }
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }
    // Callers name T because lists such as {-0.25, 0, 2.5} mix literal types, from which T could
    // not be deduced.
    template <class T>
    T Choose(std::initializer_list<T> items) { return *(items.begin() + Pick(int(items.size()))); }
    std::string Choose(std::initializer_list<const char*> items) { return *(items.begin() + Pick(int(items.size()))); }

    std::mt19937 Random;
};

TEST(Gen3ExprDifferential, PreparedTreesSelectWhatBoundTreesSelect) {
    constexpr int TreeCount = 3000;
    constexpr int RecordCount = 40;
    TTextGenerator texts(20261215);
    TRecordGenerator records(44);
    std::vector<TTestRecord> sample(RecordCount);
    for (TTestRecord& record : sample) records.Fill(record);

    // The context keeps the address of this table, so the table must outlive every bind in the
    // loop.
    TTestTable table;
    TBindContext context = BindContextFor(TBindCaller::bcFilter);
    context.ResolverObject = &table;
    context.Resolver = &TTestTable::Resolve;

    int bound = 0;
    int failures = 0;
    int selectedSome = 0;
    // TreeCount counts attempts, rejected texts included. Ten failing trees end the loop, which
    // can leave bound too low for the check after it.
    for (int i = 0; i < TreeCount && failures < 10; ++i) {
        const std::string text = texts.Condition(3);
        TTree tree, prepared;
        // Only parsing and binding may throw. Preparation and evaluation stand outside the try, so
        // an exception there fails the test instead of skipping the text.
        try {
            tree.Root = ParseText(text, nullptr);
            BindExpression(context, tree.Root, nullptr);
        } catch (const EVARNOKEngineError&) {
            continue;  // a mixture the binder rejects
        }
        ++bound;
        // Without no-partial-compare, a text without a trailing '*' keeps its meaning too.
        const bool partialCompare = text.find("*'") == std::string::npos;
        // One constant ending in '*' sets the option for the whole text: Name = 'Sm*' holds the
        // characters *' and passes true, while 2 * 1.5 does not.
        prepared.Root = PrepareFilterTree(tree.Root, nullptr, &TTestTable::Read, !partialCompare, false, 0, 0);
        int selected = 0;
        for (int r = 0; r < RecordCount; ++r) {
            // The bound tree is evaluated after preparation, so it is a valid reference only while
            // PrepareFilterTree leaves its source unchanged.
            const bool expected = Holds(*tree.Root, sample[size_t(r)]);
            selected += expected ? 1 : 0;
            if (Holds(*prepared.Root, sample[size_t(r)]) != expected) {
                ADD_FAILURE() << text << "\n  record " << r << ": bound " << expected << "\n  bound    " << Dump(tree.Root)
                              << "\n  prepared " << Dump(prepared.Root);
                ++failures;
                // One differing record is enough, so a tree counts as one failure at most.
                break;
            }
        }
        // Trees that select nothing or the whole sample would agree even if preparation reduced
        // them to a constant, so only the others count as telling.
        if (selected > 0 && selected < RecordCount) ++selectedSome;
    }
    // The texts bind and select varied parts of the sample.
    EXPECT_GT(bound, TreeCount * 3 / 4);
    EXPECT_GT(selectedSome, bound / 3);
}

}  // namespace
