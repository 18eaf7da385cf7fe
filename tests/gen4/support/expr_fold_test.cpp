// Folding comparison constants into the column's type: a table of outcomes, and
// a differential check of prepared filters against the kernels' comparison of
// the unfolded values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gen4/support/expr_fold.h"
#include "gen4/support/expr_kernels.h"
#include "tests/gen4/support/expr_eval_test_support.h"

namespace varnok4 {
namespace {

using Extended = long double;

// Scale goes into every node built from this but shapes the value only for dtBCD, so the other
// types can leave it out.
struct Typed {
    uint8_t Type;
    uint8_t Scale = 0;
};

// Covers types whose size follows from the type alone; a string column has to set its own size, as
// the text case further down does.
int32_t SizeOf(uint8_t type) { return evaltest::FixedSize(type); }

// A node of `type` holding `number` (a BCD holds it as a decimal; a date as a
// day number; a timestamp as milliseconds), or NULL.
TExpressionPtr ValueNode(Typed t, Extended number, bool null = false) {
    // The token class, type, scale and size are set before the NULL exit, so a NULL node still
    // says which type it is a NULL of.
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcConstantValue;
    node->DataType = t.Type;
    node->Scale = t.Scale;
    node->SetDataSize(SizeOf(t.Type));
    node->IsNull = null ? 1 : 0;
    // A NULL leaves before anything is written to Value; readers must look at IsNull first.
    if (null) return node;
    // The cast at each call decides how many bytes are copied, so it has to match the width of the
    // type. A number outside an integer type's range must not get here, since that conversion is
    // undefined; the differential check asks Holds first.
    auto put = [&](auto v) { std::memcpy(node->Value, &v, sizeof v); };
    switch (t.Type) {
        case dtSmallInt:
        // A boolean shares the 16-bit form of a smallint, which is why results are read back with
        // Load<int16_t>.
        case dtBoolean: put(int16_t(number)); break;
        case dtWord: put(uint16_t(number)); break;
        case dtInteger:
        case dtDate: put(int32_t(number)); break;
        case dtLargeInt: put(int64_t(number)); break;
        case dtFloat:
        case dtTimestamp: put(double(number)); break;
        case dtBCD:
            // Currency counts ten-thousandths, so 2.0049 becomes 20049. Rounding rather than
            // truncating matters because the double written as 19.99 is not exactly 19.99, and
            // cutting it off could give 199899 instead of 199900.
            WriteBcd(CurrencyToBCD(TCurrency(std::nearbyint(number * 10000)), TDecimalScale{t.Scale}),
                     node->Bytes());
            break;
        // Types without a case, such as dtNull, get no value bytes.
        default: break;
    }
    return node;
}

// The zero is only a filler: folding is given this node for its type, scale and size, and the
// class is switched from constant to column after ValueNode has set those.
TExpressionPtr TypeNode(Typed t) {
    TExpressionPtr node = ValueNode(t, 0);
    node->TokenClass = tcColumnName;
    node->ColumnNumber = 1;
    return node;
}

// These names are part of the expected strings in the outcome table, so changing one means
// changing the rows that quote it.
std::string TypeLetter(uint8_t type) {
    switch (type) {
        case dtSmallInt: return "smallint";
        case dtInteger: return "integer";
        case dtWord: return "word";
        case dtLargeInt: return "largeint";
        case dtFloat: return "float";
        case dtBCD: return "bcd";
        case dtDate: return "date";
        case dtTimestamp: return "timestamp";
        case dtBoolean: return "boolean";
        default: return "type" + std::to_string(type);
    }
}

// Gives an outcome and its constant one textual form, so a table row can state both in a single
// string. The type printed is that of the folded constant, not of the column, which is how
// "boolean TRUE" shows that a constant was left unconverted.
std::string Describe(const TFoldedComparison& folded) {
    switch (folded.Outcome) {
        case TFoldOutcome::foAlwaysTrue: return "TRUE";
        case TFoldOutcome::foAlwaysFalse: return "FALSE";
        case TFoldOutcome::foNotNull: return "NOT NULL";
        // Only this outcome goes on to dereference Constant; the other three return without
        // touching it.
        case TFoldOutcome::foCompare: break;
    }
    return TypeLetter(folded.Constant->DataType) + " " + evaltest::ValueText(*folded.Constant);
}

// Any code outside the six comparisons prints as ">=", so pass only codes from Operators.
const char* OperatorText(uint8_t code) {
    switch (code) {
        case ocEqual: return "=";
        case ocNotEqual: return "<>";
        case ocLess: return "<";
        case ocLessEqual: return "<=";
        case ocGreater: return ">";
        default: return ">=";
    }
}

// The differential check runs each constant through all six, except for pairs marked equalityOnly.
constexpr uint8_t Operators[] = {ocEqual, ocNotEqual, ocLess, ocLessEqual, ocGreater, ocGreaterEqual};

// The three decimals differ only in scale, and so in the step between neighbouring column values:
// 1, 0.01 and 0.0001.
constexpr Typed Small{dtSmallInt}, Int{dtInteger}, Word{dtWord}, Large{dtLargeInt}, Float{dtFloat},
    Bcd0{dtBCD, 0}, Bcd2{dtBCD, 2}, Bcd4{dtBCD, 4}, Date{dtDate}, Stamp{dtTimestamp}, Bool{dtBoolean};

// Milliseconds in a day. Being an Extended, it lets 739000 * Day = 63849600000000 be computed
// without passing through a 32-bit integer.
constexpr Extended Day = 86400000;

// Each row reads as `column code constant`, where the column gives only its type. The expected
// constant must select the same column values as the original one: the integers below 2.5 are
// exactly those below 3, and those above 2.5 are exactly those above 2.
TEST(ExpressionFold, OutcomesByColumnTypeConstantAndOperator) {
    struct Case {
        Typed column;
        Typed constantType;
        Extended constant;
        uint8_t code;
        const char* expected;
    };
    // TRUE and NOT NULL are different answers. `X <> 40000` on a smallint holds for a NULL X as
    // well, so it folds to TRUE, while `X < 40000` holds for every smallint but not for NULL, so
    // the test for NULL has to remain.
    const Case cases[] = {
        // A fraction: = never holds, <> always; < and >= take the ceiling, > and <= the floor.
        {Int, Float, 2.5, ocEqual, "FALSE"},
        {Int, Float, 2.5, ocNotEqual, "TRUE"},
        {Int, Float, 2.5, ocLess, "integer 3"},
        {Int, Float, 2.5, ocGreaterEqual, "integer 3"},
        {Int, Float, 2.5, ocGreater, "integer 2"},
        {Int, Float, 2.5, ocLessEqual, "integer 2"},
        {Int, Float, -2.5, ocLess, "integer -2"},
        {Int, Float, -2.5, ocLessEqual, "integer -3"},
        {Int, Float, 2.0, ocEqual, "integer 2"},
        {Int, Bcd4, 2.5, ocGreater, "integer 2"},
        {Int, Bcd4, 7, ocEqual, "integer 7"},
        // Beyond the type's range: the answer of every value, and the NULL rule.
        {Small, Int, 40000, ocEqual, "FALSE"},
        {Small, Int, 40000, ocNotEqual, "TRUE"},
        {Small, Int, 40000, ocLess, "NOT NULL"},
        {Small, Int, 40000, ocLessEqual, "NOT NULL"},
        {Small, Int, 40000, ocGreater, "FALSE"},
        {Small, Int, 40000, ocGreaterEqual, "FALSE"},
        {Small, Int, -40000, ocGreater, "NOT NULL"},
        {Small, Int, -40000, ocLess, "FALSE"},
        {Small, Int, 32767, ocEqual, "smallint 32767"},
        {Small, Float, 32767.5, ocLess, "NOT NULL"},
        {Small, Float, 32767.5, ocGreater, "FALSE"},
        {Small, Float, -32768.5, ocGreaterEqual, "NOT NULL"},
        {Word, Small, -1, ocEqual, "FALSE"},
        {Word, Small, -1, ocGreater, "NOT NULL"},
        {Word, Float, -0.5, ocGreaterEqual, "NOT NULL"},
        {Word, Large, 65535, ocEqual, "word 65535"},
        {Int, Large, 2147483648.0L, ocLessEqual, "NOT NULL"},
        {Large, Float, 1e19, ocLess, "NOT NULL"},
        {Large, Float, -1e19, ocLess, "FALSE"},
        {Large, Float, 1e15 + 0.5, ocGreater, "largeint 1000000000000000"},
        // Floats: integers beyond 2^53 have no double of their own.
        {Float, Large, 9007199254740993.0L, ocEqual, "FALSE"},
        {Float, Large, 9007199254740993.0L, ocLess, "float 9.00719925474099e+15"},
        {Float, Int, 3, ocEqual, "float 3"},
        {Float, Bcd4, 0.1, ocEqual, "float 0.1"},
        // Decimals of a scale: the multiples of its last decimal.
        {Bcd2, Float, 2.005, ocEqual, "FALSE"},
        {Bcd2, Float, 2.005, ocLess, "bcd 2.01"},
        {Bcd2, Float, 2.005, ocLessEqual, "bcd 2"},
        {Bcd2, Float, 19.99, ocEqual, "bcd 19.99"},
        {Bcd4, Float, 0.1, ocEqual, "bcd 0.1"},
        {Bcd0, Float, 2.5, ocGreaterEqual, "bcd 3"},
        {Bcd0, Float, -2.5, ocGreaterEqual, "bcd -2"},
        {Bcd2, Int, 3, ocEqual, "bcd 3"},
        {Bcd2, Float, 1e30, ocLess, "NOT NULL"},
        {Bcd2, Float, 1e-5, ocGreater, "bcd 0"},
        // Dates against a timestamp of their midnight.
        {Date, Stamp, 739000 * Day + 43200000, ocEqual, "FALSE"},
        {Date, Stamp, 739000 * Day + 43200000, ocLess, "date 2024-04-25"},
        {Date, Stamp, 739000 * Day + 43200000, ocGreater, "date 2024-04-24"},
        {Date, Stamp, 739000 * Day, ocEqual, "date 2024-04-24"},
        {Stamp, Date, 739000, ocEqual, "timestamp ts63849600000000"},
        // Booleans and integers: equal when both are zero or both are not.
        {Bool, Int, 5, ocEqual, "boolean TRUE"},
        {Bool, Int, 0, ocNotEqual, "boolean FALSE"},
        {Int, Bool, 1, ocEqual, "boolean TRUE"},  // TRUE equals every non-zero integer: kept
    };
    for (const Case& c : cases) {
        // Rows carry no index, so the trace spells out the comparison that failed.
        SCOPED_TRACE(TypeLetter(c.column.Type) + " " + OperatorText(c.code) + " " +
                     TypeLetter(c.constantType.Type) + " " + std::to_string(double(c.constant)));
        TExpressionPtr column = TypeNode(c.column);
        TExpressionPtr value = ValueNode(c.constantType, c.constant);
        // Matching on text has a limit: the float rows near 2^53 show 15 digits, which cannot tell
        // neighbouring doubles apart. The differential check covers that by evaluating the doubles
        // on both sides.
        EXPECT_EQ(Describe(FoldComparisonValue(c.code, *column, *value)), c.expected);
    }
}

// Three situations in which no number is converted: a NULL constant, a text column, and a constant
// that already has the column's type.
TEST(ExpressionFold, NullsStringsAndEqualTypesAreTakenAsTheyAre) {
    TExpressionPtr column = TypeNode(Int);
    TExpressionPtr null = ValueNode({dtNull}, 0, true);
    // A NULL constant is not decided here; the outcome stays foCompare and the NULL rule is left
    // to the evaluation.
    TFoldedComparison folded = FoldComparisonValue(ocLess, *column, *null);
    ASSERT_EQ(folded.Outcome, TFoldOutcome::foCompare);
    EXPECT_EQ(folded.Constant->DataType, dtInteger);  // a NULL takes the column's type
    EXPECT_EQ(folded.Constant->IsNull, 1);

    // Built by hand because the size of a text belongs to the column, not to the type. The 21 is
    // checked below to show that the NULL takes over the column's size together with its type.
    TExpressionPtr text(TExpToken::Create());
    text->TokenClass = tcColumnName;
    text->DataType = dtString;
    text->SetDataSize(21);
    folded = FoldComparisonValue(ocGreater, *text, *null);
    EXPECT_EQ(folded.Constant->DataType, dtString);
    EXPECT_EQ(folded.Constant->DataSize, 21);

    // Both sides are dtBCD, so the smaller scale of the column does not round 2.0049 to 2.
    // Rounding would make the equality hold for a column value of 2, which it must not.
    TExpressionPtr bcd = ValueNode(Bcd4, 2.0049);
    // The column node is a temporary that dies with this statement, so the folded result must not
    // refer back to it.
    folded = FoldComparisonValue(ocEqual, *TypeNode(Bcd2), *bcd);
    EXPECT_EQ(Describe(folded), "bcd 2.0049");  // same type: compared as it is
}

TEST(ExpressionFold, FoldConstantSubtreeConvertsAndFlagsClamping) {
    // The plain conversion that filter parameters and sub-selects use for values:
    // a clamped number says so.
    TExpressionPtr column = TypeNode(Small);
    // 40000 is beyond the smallint maximum of 32767, so the value is clamped and the flag is the
    // only trace left of it.
    TExpressionPtr big = ValueNode(Int, 40000);
    TExpressionPtr folded = FoldConstantSubtree(column.get(), big.get(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(folded->TokenClass, tcConstantValue);
    // The constant is a smallint by now, so this call passes it through as an equal type and
    // serves only to get the form that Describe takes.
    EXPECT_EQ(Describe(FoldComparisonValue(ocNone, *column, *folded)), "smallint 32767");
    EXPECT_EQ(folded->ValueOverflow, 1);

    TExpressionPtr fits = ValueNode(Int, 12);
    folded = FoldConstantSubtree(column.get(), fits.get(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(folded->ValueOverflow, 0);
    // Two bytes instead of the integer's four: the size follows the new type even when the value
    // itself does not change.
    EXPECT_EQ(folded->DataSize, 2);

    // A NULL takes the type; a pair without a conversion keeps its own type.
    TExpressionPtr null = ValueNode({dtNull}, 0, true);
    folded = FoldConstantSubtree(column.get(), null.get(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(folded->DataType, dtSmallInt);
    EXPECT_EQ(folded->IsNull, 1);
    // A time has no conversion to smallint, and the result keeps dtTime instead of raising an
    // error, so a caller has to look at the type it gets back.
    TExpressionPtr time = ValueNode({dtTime}, 1000);
    folded = FoldConstantSubtree(column.get(), time.get(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(folded->DataType, dtTime);
}

// ---- Differential check ----

// The column's value during a prepared evaluation.
struct Cell {
    // Not owned. The tests point it at another value before each evaluation, so one prepared tree
    // serves a whole list of column values.
    TExpToken* value = nullptr;
    // Matches the column-reading callback; `owner` is the Cell given to both preparation and
    // evaluation. The column asked for is ignored, so a tree under test may use one column only.
    static void Read(void* owner, uint8_t*, TExpToken* node) {
        const TExpToken& v = *static_cast<Cell*>(owner)->value;
        node->AssignValue(v);
    }
};

// Whether a float stands for a currency (the double nearest to it).
bool FloatDenotes(double d, TCurrency& currency) {
    // 0.1 scales to 1000, and 1000 / 10000.0 is the same double again, so it stands for a
    // currency. 1e-7 scales to 0, which does not lead back to 1e-7, so it does not.
    Extended scaled = std::nearbyint(Extended(d) * 10000);
    // The limit of 9e15 lies below 2^53, so every currency let through converts to a double
    // exactly and the division below rounds only once. A NaN would pass the size test, hence the
    // separate check for finite numbers.
    if (!std::isfinite(d) || std::fabs(scaled) > 9e15L) return false;
    // Written even when the answer turns out to be false; use the currency only after a true
    // return.
    currency = TCurrency(scaled);
    return double(currency) / 10000.0 == d;
}

template <typename T>
T Load(const TExpToken& node) {
    // Nothing checks T against the node's type, so the caller has to choose the one that ValueNode
    // stored: int16_t for a boolean, int32_t for a date, double for a timestamp.
    T v;
    std::memcpy(&v, node.Value, sizeof v);
    return v;
}

// What `column op constant` means: the kernels' comparison of the unfolded
// values, except that a float standing for a decimal compares with a decimal
// as that decimal.
bool Reference(uint8_t code, const TExpToken& column, const TExpToken& constant) {
    TCurrency currency = 0;
    // With a NULL on either side the kernel decides, so its NULL rules are the reference too.
    if (!column.IsNull && !constant.IsNull) {
        // 2 means undecided and sends the pair on to the kernel; -1, 0 and 1 are the order of
        // column and constant.
        int sign = 2;
        if (column.DataType == dtBCD && constant.DataType == dtFloat &&
            FloatDenotes(Load<double>(constant), currency)) {
            // Both sides are whole ten-thousandths here, so the order is exact: a decimal 0.1 and
            // a float 0.1 are both 1000.
            TCurrency c = BCDToCurrency(ReadBcd(column.Bytes()));
            sign = c < currency ? -1 : c > currency;
        } else if (column.DataType == dtFloat && constant.DataType == dtBCD) {
            TCurrency c = BCDToCurrency(ReadBcd(constant.Bytes()));
            // The float column is compared with the double nearest to the decimal. That is used
            // only if the double leads back to the same currency; for large amounts it may not,
            // and then the kernel decides.
            double nearest = double(c) / 10000.0;
            TCurrency back = 0;
            if (FloatDenotes(nearest, back) && back == c) {
                double x = Load<double>(column);
                sign = x < nearest ? -1 : x > nearest;
            }
        }
        if (sign != 2) {
            switch (code) {
                case ocEqual: return sign == 0;
                case ocNotEqual: return sign != 0;
                case ocLess: return sign < 0;
                case ocLessEqual: return sign <= 0;
                case ocGreater: return sign > 0;
                default: return sign >= 0;
            }
        }
    }
    TExpressionPtr result = ValueNode(Bool, 0);
    EvaluateBinaryOperator(code, column, constant, *result, 0);
    return Load<int16_t>(*result) != 0;
}

// Values of the column's type around `near` (the constant's value in the
// units of the column: integers, days, currency, milliseconds), with the
// type's extremes.
std::vector<TExpressionPtr> ColumnValues(Typed t, Extended near) {
    std::vector<TExpressionPtr> values;
    // NULL comes first for every type, so each folded outcome is also checked against the NULL
    // rule.
    values.push_back(ValueNode(t, 0, true));
    auto clampedInteger = [&](Extended lo, Extended hi) {
        std::vector<Extended> out = {lo, hi, 0};
        // Six values from two below the floor to three above it, enough to hold both the floor and
        // the ceiling with neighbours. For 2.5 they are 0 to 5; for 40000 on a smallint the clamp
        // leaves 32765 to 32767, and the repeats do no harm.
        Extended f = std::floor(std::clamp(near, lo, hi));
        for (int k = -2; k <= 3; ++k) out.push_back(std::clamp(f + k, lo, hi));
        return out;
    };
    switch (t.Type) {
        case dtSmallInt:
            for (Extended v : clampedInteger(-32768, 32767)) values.push_back(ValueNode(t, v));
            break;
        case dtWord:
            for (Extended v : clampedInteger(0, 65535)) values.push_back(ValueNode(t, v));
            break;
        case dtInteger:
            for (Extended v : clampedInteger(-2147483648.0L, 2147483647)) values.push_back(ValueNode(t, v));
            break;
        case dtDate:
            // Day numbers in which 1 is 0001-01-01 and 3652059 is 9999-12-31.
            for (Extended v : clampedInteger(1, 3652059)) values.push_back(ValueNode(t, v));
            break;
        case dtLargeInt:
            // Slightly inside the int64 range, so the cast in ValueNode stays defined even where a
            // long double is no wider than a double and the true maximum would round up to 2^63.
            for (Extended v : clampedInteger(-9.2e18L, 9.2e18L)) values.push_back(ValueNode(t, v));
            break;
        case dtBCD: {
            // Neighbours are one last decimal apart: 2.005 at scale 2 is floored to 2.00 and gives
            // 1.98 to 2.03. The clamp to 1e14 keeps the currency at 1e18, within 64 bits.
            Extended step = std::pow(10.0L, -Extended(t.Scale));
            Extended f = std::floor(std::clamp(near, -1e14L, 1e14L) / step) * step;
            for (int k = -2; k <= 3; ++k) values.push_back(ValueNode(t, f + k * step));
            values.push_back(ValueNode(t, 0));
            break;
        }
        case dtFloat:
        case dtTimestamp: {
            double d = double(near);
            // The adjacent doubles catch a constant folded to the wrong neighbour. 2^53 + 1, for
            // instance, becomes 2^53 as a double, and `X < 2^53 + 1` must still hold for that
            // value. The 1e300 arguments only give nextafter a direction.
            for (double v : {d, std::nextafter(d, -1e300), std::nextafter(d, 1e300), std::floor(d),
                             std::ceil(d), 0.0, d - 1, d + 1})
                values.push_back(ValueNode(t, v));
            break;
        }
        case dtBoolean:
            values.push_back(ValueNode(t, 0));
            values.push_back(ValueNode(t, 1));
            break;
    }
    return values;
}

// Whether an integer type holds `number` (converting a number beyond its
// range is undefined); the other types take any number the cases give.
bool Holds(Typed t, Extended number) {
    switch (t.Type) {
        case dtSmallInt: return number >= -32768 && number <= 32767;
        case dtWord: return number >= 0 && number <= 65535;
        case dtInteger: return number >= -2147483648.0L && number <= 2147483647;
        // The upper bound is exclusive because 2^63 is exact in any binary floating type, while
        // 2^63 - 1 may round up to it.
        case dtLargeInt: return number >= -9223372036854775808.0L && number < 9223372036854775808.0L;
        default: return true;
    }
}

// The constant's value in the column's units.
Extended Near(Typed column, const TExpToken& constant) {
    Extended v = ReadFloatValue(constant.DataType, constant.Value);
    // ReadFloatValue gives 0 for a date, so dates and timestamps are read straight from their
    // stored form.
    if (constant.DataType == dtDate) v = Load<int32_t>(constant);
    if (constant.DataType == dtTimestamp) v = Load<double>(constant);
    // Noon of day 739000 becomes 739000.5, which ColumnValues floors to get the days on both
    // sides.
    if (column.Type == dtDate && constant.DataType == dtTimestamp) v /= Day;
    if (column.Type == dtTimestamp && constant.DataType == dtDate) v *= Day;
    return v;
}

TExpressionPtr ColumnNode(Typed t) {
    TExpressionPtr node = TypeNode(t);
    node->Name = "X";
    return node;
}

// For each constant and operator, a filter is prepared once and evaluated over column values
// around the constant. The answer must equal that of Reference, which sees the constant as it was
// before folding.
TEST(ExpressionFold, PreparedComparisonsAgreeWithTheUnfoldedValues) {
    struct Pair {
        Typed column;
        Typed constantType;
        std::vector<Extended> constants;
        // For booleans against integers, which compare by truth and have no order.
        bool equalityOnly = false;
    };
    // Fractions, values just past the smallint and word limits, and numbers beyond int64, so that
    // every kind of outcome occurs.
    const std::vector<Extended> mixed = {0, 1, -1, 2.5, -2.5, 0.1, 19.99, 2.005, 1e-7, 32767.5,
                                         -32768.5, 65535.5, 40000, -40000, 1e10, -1e10, 1e19, -1e19};
    // Type limits with their neighbours, and 2^53 + 1, the first positive integer without a double
    // of its own.
    const std::vector<Extended> integers = {0, 1, -1, 40000, -40000, 65535, 65536, 2147483647, -2147483648.0L,
                                            2147483648.0L, -2147483649.0L, 9007199254740993.0L};
    const std::vector<Extended> decimals = {0, 0.1, -0.1, 2.5, 2.005, 19.99, 32767.5, 1e10, -2.0049};
    // Midnight, a millisecond to either side, noon, and moments before day 1, where rounding
    // toward zero and rounding down part ways.
    const std::vector<Extended> stamps = {739000 * Day, 739000 * Day + 1, 739000 * Day - 1,
                                          739000 * Day + 43200000, 0.5, -Day * 3};
    const std::vector<Pair> pairs = {
        {Small, Float, mixed}, {Int, Float, mixed}, {Word, Float, mixed}, {Large, Float, mixed},
        {Small, Large, integers}, {Int, Large, integers}, {Word, Large, integers},
        {Small, Int, integers}, {Word, Small, {-1, 0, 1, 32767}},
        {Int, Bcd4, decimals}, {Small, Bcd2, decimals}, {Large, Bcd4, decimals},
        {Float, Large, integers}, {Float, Int, {0, 1, -7}}, {Float, Bcd4, decimals},
        {Bcd0, Float, mixed}, {Bcd2, Float, mixed}, {Bcd4, Float, mixed},
        {Bcd2, Large, integers}, {Bcd4, Int, {0, 1, -7}},
        {Date, Stamp, stamps}, {Stamp, Date, {739000, 1, 3652059}},
        {Bool, Int, {0, 1, 5, -1}, true}, {Int, Bool, {0, 1}, true},
    };
    for (const Pair& pair : pairs) {
        for (Extended k : pair.constants) {
            if (!Holds(pair.constantType, k)) continue;  // no constant of that type has the value
            TExpressionPtr constant = ValueNode(pair.constantType, k);
            if (pair.constantType.Type == dtBCD && BCDToCurrency(ReadBcd(constant->Bytes())) == 0 && k != 0)
                continue;  // beyond the currency
            for (uint8_t code : Operators) {
                if (pair.equalityOnly && code != ocEqual && code != ocNotEqual) continue;
                TExpressionPtr comparison(TExpToken::Create());
                comparison->TokenClass = tcBinaryOperator;
                comparison->Code = code;
                comparison->DataType = dtBoolean;
                comparison->SetDataSize(2);
                comparison->Left = ColumnNode(pair.column).release();
                // The tree gets a constant of its own. Whatever preparation does to it, `constant`
                // keeps the unfolded value for Reference.
                comparison->Right = ValueNode(pair.constantType, k).release();
                Cell cell;
                // The cell still points at nothing here, and Read would dereference it, so
                // preparation has to manage without reading the column.
                TExpressionPtr prepared =
                    PrepareFilterTree(comparison.get(), &cell, &Cell::Read, 0, false, true);
                for (const TExpressionPtr& value : ColumnValues(pair.column, Near(pair.column, *constant))) {
                    // Must come before the evaluation, which fetches the value through Cell::Read.
                    // The list being looped over owns the value for that long.
                    cell.value = value.get();
                    EvaluateExpression(prepared.get(), nullptr, &cell, &Cell::Read, 0);
                    // The answer is left in the root node of the prepared tree. It is normalized
                    // first because any non-zero number counts as true.
                    bool folded = NormalizeBoolean(Load<int16_t>(*prepared)) != 0;
                    bool reference = Reference(code, *value, *constant);
                    ASSERT_EQ(folded, reference)
                        << TypeLetter(pair.column.Type) << " X = " << evaltest::ValueText(*value) << ", X "
                        << OperatorText(code) << " " << TypeLetter(pair.constantType.Type) << " "
                        << evaltest::ValueText(*constant);
                }
            }
        }
    }
}

TEST(ExpressionFold, PreparedBetweenAndInAgreeWithTheUnfoldedValues) {
    // Fractional bounds, bounds outside smallint on both sides or on one, a single value, and 2.5
    // to 2.7, a range without any integer in it.
    const std::vector<std::pair<Extended, Extended>> bounds = {
        {1.5, 3.5}, {-40000, 40000}, {2, 2}, {2.5, 2.7}, {40000, 50000}, {-3.5, -1}};
    for (bool negated : {false, true}) {
        for (auto [low, high] : bounds) {
            for (uint8_t code : {ocBetween, ocIn}) {
                TExpressionPtr node(TExpToken::Create());
                node->TokenClass = tcExtendedOperator;
                node->Code = code == ocBetween ? (negated ? ocNotBetween : ocBetween)
                                               : (negated ? ocNotIn : ocIn);
                node->DataType = dtBoolean;
                node->SetDataSize(2);
                // BETWEEN and IN share one layout: the tested value is argument 0, followed by the
                // two bounds or the two list members.
                node->SetArgument(0, ColumnNode(Small).release());
                node->SetArgument(1, ValueNode(Float, low).release());
                node->SetArgument(2, ValueNode(Float, high).release());
                Cell cell;
                TExpressionPtr prepared = PrepareFilterTree(node.get(), &cell, &Cell::Read, 0, false, true);
                TExpressionPtr lowNode = ValueNode(Float, low);
                TExpressionPtr highNode = ValueNode(Float, high);
                for (Extended near : {low, high}) {
                    for (const TExpressionPtr& value : ColumnValues(Small, near)) {
                        cell.value = value.get();
                        EvaluateExpression(prepared.get(), nullptr, &cell, &Cell::Read, 0);
                        bool got = NormalizeBoolean(Load<int16_t>(*prepared)) != 0;
                        // The expectation is put together from single comparisons with the
                        // unfolded bounds, so it does not depend on how the extended operators are
                        // prepared.
                        bool expected = code == ocBetween
                                            ? Reference(ocGreaterEqual, *value, *lowNode) &&
                                                  Reference(ocLessEqual, *value, *highNode)
                                            : Reference(ocEqual, *value, *lowNode) ||
                                                  Reference(ocEqual, *value, *highNode);
                        // Negation flips a two-valued answer. A NULL X fails `>= 1.5`, so BETWEEN
                        // is false and NOT BETWEEN is expected to be true, not NULL.
                        ASSERT_EQ(got, expected != negated)
                            << "X = " << evaltest::ValueText(*value) << (negated ? " NOT" : "")
                            << (code == ocBetween ? " BETWEEN " : " IN ") << double(low) << ", "
                            << double(high);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace varnok4
