/*
 * Calls the evaluation kernels directly, with no parsing or preparation in between. Operands are
 * written as short V descriptions, which Make turns into nodes; Result supplies the node the
 * kernel writes to, and Show renders it as text for comparison with the expected string. Most
 * tests are tables run in a loop, the binary ones through CheckTable and RunBinary. The coercion
 * tests work on raw value buffers instead and also check the overflow flag, the exactness and what
 * is left untouched when no conversion exists.
 */
#include "gen4/support/expr_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expr_value_test_support.h"
#include "gen4/support/expr_errors.h"

namespace varnok4 {
namespace {

using namespace valuetest;

// A day number here, not a length of time.
constexpr int32_t Day = 693595;  // 1899-12-31
// Midnight of that day in milliseconds: 693595 * 86400000 = 59926608000000, the number the
// expected timestamps are built on.
constexpr double DayMs = double(Day) * MSecsPerDay;

// ResultScale stands last with a default, so only rows with a decimal result need to give it.
struct BinaryCase {
    uint8_t Code;
    V Left;
    V Right;
    uint8_t ResultType;
    std::string Expected;
    uint8_t ResultScale = 0;
};

std::string RunBinary(const BinaryCase& c, uint32_t localeId = 0) {
    TExpressionPtr left = Make(c.Left);
    TExpressionPtr right = Make(c.Right);
    TExpressionPtr result = Result(c.ResultType, c.ResultScale);
    if (c.ResultType == dtString || c.ResultType == dtBlob) {
        // The evaluator sizes a joined text before it calls the kernel.
        result->SetDataSize(left->DataSize + right->DataSize - 1);
    }
    // Cleared before the call, so an expected "NULL" can come only from the kernel setting the
    // flag.
    result->IsNull = 0;
    EvaluateBinaryOperator(c.Code, *left, *right, *result, localeId);
    return Show(*result);
}

// A mismatch does not stop the table, and the reported index counts rows from 0.
void CheckTable(const std::vector<BinaryCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(RunBinary(cases[i]), cases[i].Expected) << "case " << i;
}

// A comparison gives TRUE or FALSE, never NULL. Two NULLs are equal, so =, >= and <= hold between
// them while < and > do not. A NULL number against a value fails every ordering operator, and
// texts follow the separate rule noted in the rows.
TEST(ExprKernels, NullRulesOfComparisonsAreTwoValued) {
    CheckTable({
        {ocEqual, Null(dtInteger), Null(dtInteger), dtBoolean, "TRUE"},
        {ocEqual, Int(1), Null(dtInteger), dtBoolean, "FALSE"},
        {ocEqual, Null(dtInteger), Untyped(), dtBoolean, "TRUE"},  // X IS NULL
        {ocNotEqual, Null(dtInteger), Untyped(), dtBoolean, "FALSE"},
        {ocNotEqual, Int(3), Untyped(), dtBoolean, "TRUE"},  // X IS NOT NULL
        {ocGreaterEqual, Null(dtInteger), Null(dtInteger), dtBoolean, "TRUE"},
        {ocLessEqual, Null(dtDate), Null(dtDate), dtBoolean, "TRUE"},
        {ocGreater, Null(dtInteger), Null(dtInteger), dtBoolean, "FALSE"},
        {ocGreater, Int(1), Null(dtInteger), dtBoolean, "FALSE"},
        {ocLess, Null(dtFloat), Float(1), dtBoolean, "FALSE"},
        {ocGreaterEqual, Int(1), Null(dtInteger), dtBoolean, "FALSE"},
        // A NULL text compares as the empty text under the ordering operators.
        {ocLess, Null(dtString), Str("a"), dtBoolean, "TRUE"},
        {ocGreaterEqual, Null(dtString), Null(dtString), dtBoolean, "TRUE"},
        {ocGreater, Str("a"), Null(dtString), dtBoolean, "TRUE"},
        {ocEqual, Null(dtString), Str("a"), dtBoolean, "FALSE"},
        {ocNotEqual, Null(dtString), Str("a"), dtBoolean, "TRUE"},
        // Against the untyped NULL: >= and <= as against the empty text, > and < by the NULL rule.
        {ocGreaterEqual, Str("abc"), Untyped(), dtBoolean, "TRUE"},
        {ocLessEqual, Str("abc"), Untyped(), dtBoolean, "FALSE"},
        {ocLessEqual, Null(dtString), Untyped(), dtBoolean, "TRUE"},
        {ocGreater, Str("abc"), Untyped(), dtBoolean, "FALSE"},
        {ocLess, Null(dtString), Untyped(), dtBoolean, "FALSE"},
    });
}

// The word row sets 65535 against -1, which have the same 16 bits and differ only by sign. In the
// decimal rows the double written as 0.1 lies slightly above one tenth, so a plain numeric
// comparison would find the decimal 0.1 smaller than it; the expected FALSE rules that out. A date
// compares as the midnight that starts it, so one millisecond later is already greater.
TEST(ExprKernels, ComparisonsOverTypePairs) {
    CheckTable({
        {ocEqual, Str("abc"), Str("ABC"), dtBoolean, "FALSE"},  // case-sensitive
        {ocLess, Str("abc"), Str("abd"), dtBoolean, "TRUE"},
        {ocLess, Str("ab"), Blob("abc"), dtBoolean, "TRUE"},
        {ocGreater, Word(65535), Small(-1), dtBoolean, "TRUE"},  // word is unsigned
        {ocLess, Int(-1), Large(int64_t(1) << 40), dtBoolean, "TRUE"},
        {ocEqual, Int(2), Float(2.0), dtBoolean, "TRUE"},
        {ocGreater, Float(2.5), Small(2), dtBoolean, "TRUE"},
        {ocEqual, Bcd(1.5, 2), Float(1.5), dtBoolean, "TRUE"},
        {ocLess, Int(1), Bcd(1.25, 2), dtBoolean, "TRUE"},
        // A float stands for the decimal it was written as.
        {ocEqual, Bcd(0.1, 2), Float(0.1), dtBoolean, "TRUE"},
        {ocLess, Bcd(0.1, 2), Float(0.1), dtBoolean, "FALSE"},
        {ocGreaterEqual, Float(0.1), Bcd(0.1, 4), dtBoolean, "TRUE"},
        {ocLess, Bcd(0.09, 2), Float(0.1), dtBoolean, "TRUE"},
        {ocGreater, Bcd(1.25, 2), Bcd(1.2, 1), dtBoolean, "TRUE"},
        {ocEqual, Date(Day), Stamp(DayMs), dtBoolean, "TRUE"},
        {ocLess, Date(Day), Stamp(DayMs + 1), dtBoolean, "TRUE"},
        {ocGreater, Stamp(DayMs + 1), Date(Day), dtBoolean, "TRUE"},
        {ocLessEqual, Date(Day), Date(Day + 1), dtBoolean, "TRUE"},
        {ocGreaterEqual, Time(1000), Time(999), dtBoolean, "TRUE"},
        // Booleans compare by truth, and only by = and <>.
        {ocEqual, Bool(1), Int(5), dtBoolean, "TRUE"},
        {ocEqual, Small(0), Bool(0), dtBoolean, "TRUE"},
        {ocNotEqual, Bool(-1), Large(0), dtBoolean, "TRUE"},
        {ocEqual, Bool(1), Bool(-1), dtBoolean, "TRUE"},
        {ocGreater, Bool(1), Int(0), dtBoolean, "FALSE"},
        {ocEqual, Bytes(std::string("\x01\x02", 2)), Bytes(std::string("\x01\x02", 2)), dtBoolean, "TRUE"},
        {ocNotEqual, Bytes(std::string("\x01\x02", 2)), Bytes(std::string("\x01\x03", 2)), dtBoolean, "TRUE"},
    });
}

// Byte values support = and <> but have no order, so > is false although \x02 is the larger byte.
TEST(ExprKernels, PairsThatDoNotCompareAreFalseEvenOverAnEarlierTrue) {
    TExpressionPtr left = Make(Bytes("\x02"));
    TExpressionPtr right = Make(Bytes("\x01"));
    TExpressionPtr result = Result(dtBoolean);
    // Starts the result as TRUE, so the FALSE below has to be written by the kernel and cannot be
    // a leftover.
    Put<int16_t>(*result, 1);
    EvaluateBinaryOperator(ocGreater, *left, *right, *result, 0);
    EXPECT_EQ(Show(*result), "FALSE");
}

// The NULL flag plays no part, so the result is never NULL: TRUE AND NULL is FALSE here, where
// three-valued logic would give NULL.
TEST(ExprKernels, AndOrReadTheStoredValues) {
    CheckTable({
        {ocAnd, Bool(1), Bool(-1), dtBoolean, "TRUE"},
        {ocAnd, Bool(1), Null(dtBoolean), dtBoolean, "FALSE"},  // a NULL boolean holds 0
        {ocOr, Null(dtBoolean), Bool(1), dtBoolean, "TRUE"},
        {ocOr, Bool(0), Bool(0), dtBoolean, "FALSE"},
    });
}

// The result type sets the width. Two smallints add up in 32 bits, so 32767 + 1 is 32768, while
// 65536 * 65536 = 2^32 leaves 0 in an integer and 4294967296 in a largeint. Division and MOD by
// zero give NULL, also for -0.0. MOD takes the sign of the dividend. The lowest integer MOD -1
// needs care of its own, since its quotient does not fit the type and the plain C++ operator is
// undefined for it.
TEST(ExprKernels, IntegerArithmeticWrapsAtItsWidth) {
    CheckTable({
        {ocAdd, Small(32767), Small(1), dtInteger, "32768"},
        {ocAdd, Int(2147483647), Int(1), dtInteger, "-2147483648"},
        {ocAdd, Large(std::numeric_limits<int64_t>::max()), Int(1), dtLargeInt,
         std::to_string(std::numeric_limits<int64_t>::min())},
        {ocAdd, Int(2147483647), Large(1), dtLargeInt, "2147483648"},
        {ocSubtract, Word(0), Word(1), dtInteger, "-1"},
        {ocMultiply, Int(65536), Int(65536), dtInteger, "0"},
        {ocMultiply, Int(65536), Large(65536), dtLargeInt, "4294967296"},
        {ocDivide, Int(7), Int(2), dtFloat, "3.5"},
        {ocDivide, Int(7), Int(0), dtFloat, "NULL"},
        {ocDivide, Float(7), Float(-0.0), dtFloat, "NULL"},
        {ocMod, Int(7), Int(0), dtInteger, "NULL"},
        {ocMod, Int(-7), Int(2), dtInteger, "-1"},
        {ocMod, Int(7), Small(-2), dtInteger, "1"},
        {ocMod, Large(std::numeric_limits<int64_t>::min()), Large(-1), dtLargeInt, "0"},
        {ocMod, Int(std::numeric_limits<int32_t>::min()), Int(-1), dtInteger, "0"},
        {ocAdd, Float(1.5), Int(2), dtFloat, "3.5"},
        {ocSubtract, Int(1), Float(0.25), dtFloat, "0.75"},
        {ocMultiply, Float(1.5), Float(-2), dtFloat, "-3"},
    });
}

// NULL is settled before the divisor is looked at, so NULL / 0 is simply NULL. Joining differs
// from arithmetic: a NULL text adds nothing, and even two NULLs give an empty text that is not
// NULL.
TEST(ExprKernels, ArithmeticWithNullIsNullButTextsJoinAsEmpty) {
    CheckTable({
        {ocAdd, Int(1), Null(dtInteger), dtInteger, "NULL"},
        {ocAdd, Int(1), Untyped(), dtInteger, "NULL"},
        {ocSubtract, Null(dtDate), Date(Day), dtInteger, "NULL"},
        {ocDivide, Null(dtFloat), Float(0), dtFloat, "NULL"},
        {ocMod, Null(dtInteger), Int(0), dtInteger, "NULL"},
        {ocAdd, Str("ab"), Null(dtString), dtString, "'ab'"},
        {ocAdd, Null(dtString), Str("cd"), dtString, "'cd'"},
        {ocAdd, Str("ab"), Blob("cd"), dtBlob, "'abcd'"},
        {ocAdd, Str("ab"), Untyped(), dtString, "'ab'"},
        {ocAdd, Null(dtString), Null(dtString), dtString, "''"},
    });
}

// Consumers such as AND and OR read the stored bytes without asking for the flag, so a NULL result
// must not leave old bytes behind.
TEST(ExprKernels, ANullArithmeticResultIsZeroFilled) {
    TExpressionPtr left = Make(Int(1));
    TExpressionPtr right = Make(Null(dtInteger));
    TExpressionPtr result = Result(dtInteger);
    EvaluateBinaryOperator(ocAdd, *left, *right, *result, 0);
    EXPECT_EQ(result->IsNull, 1);
    EXPECT_EQ(Get<int32_t>(*result), 0);
}

// Dates count days; times and timestamps count milliseconds. The difference of two dates is thus
// an integer number of days and that of two times a signed number of milliseconds, whereas
// anything taken from a timestamp except a plain number gives a float. Only the low 32 bits of a
// largeint reach a date, so adding 2^32 + 1 moves it by one day.
TEST(ExprKernels, DateAndTimeArithmetic) {
    CheckTable({
        {ocAdd, Date(Day), Int(1), dtDate, "d693596"},
        {ocAdd, Date(Day), Large((int64_t(1) << 32) + 1), dtDate, "d693596"},  // low 32 bits
        {ocAdd, Small(-1), Date(Day), dtDate, "d693594"},
        {ocAdd, Large(2), Date(Day), dtDate, "d693597"},
        {ocAdd, Time(1000), Int(500), dtTime, "t1500"},
        {ocAdd, Int(500), Time(1000), dtTime, "t1500"},
        {ocAdd, Stamp(DayMs), Int(1), dtTimestamp, "59926608000001"},
        {ocAdd, Int(1), Stamp(DayMs), dtTimestamp, "59926608000001"},
        {ocSubtract, Date(Day + 10), Date(Day), dtInteger, "10"},
        {ocSubtract, Date(Day), Int(1), dtDate, "d693594"},
        {ocSubtract, Time(5000), Time(7000), dtInteger, "-2000"},
        {ocSubtract, Time(5000), Small(1000), dtTime, "t4000"},
        {ocSubtract, Stamp(DayMs + 1500), Date(Day), dtFloat, "1500"},
        {ocSubtract, Stamp(DayMs + 1500), Time(500), dtFloat, "59926608001000"},
        {ocSubtract, Stamp(DayMs + 1500), Stamp(DayMs), dtFloat, "1500"},
        {ocSubtract, Stamp(DayMs + 1500), Int(500), dtTimestamp, "59926608001000"},
    });
}

// Values are worked out with four decimals and then rounded to a scale, shown after the @. 1 / 3
// is 0.3333, or 0.3300 at scale 2. In 0.5 + 1.25 the left operand's single decimal wins over the
// scale 2 set on the result, so 1.75 becomes 1.8. A float on either side makes the result a float.
TEST(ExprKernels, DecimalArithmeticRunsOnCurrency) {
    CheckTable({
        {ocAdd, Bcd(1.25, 2), Int(1), dtBCD, "2.2500@2", 2},  // keeps scale 2
        {ocAdd, Int(1), Bcd(1.25, 2), dtBCD, "2.2500@2", 2},
        {ocAdd, Bcd(1.25, 2), Bcd(0.5, 1), dtBCD, "1.7500@2", 2},
        {ocAdd, Bcd(0.5, 1), Bcd(1.25, 2), dtBCD, "1.8000@1", 2},  // the left scale rounds
        {ocAdd, Bcd(1.25, 2), Float(0.5), dtFloat, "1.75"},
        {ocAdd, Float(0.5), Bcd(1.25, 2), dtFloat, "1.75"},
        {ocSubtract, Int(1), Bcd(0.25, 2), dtBCD, "0.7500@2", 2},
        {ocSubtract, Bcd(1.25, 2), Bcd(0.5, 1), dtBCD, "0.7500@2", 2},
        {ocSubtract, Bcd(1.25, 2), Float(0.25), dtFloat, "1"},
        {ocSubtract, Float(2), Bcd(0.5, 1), dtFloat, "1.5"},
        {ocMultiply, Bcd(1.5, 1), Int(3), dtBCD, "4.5000@1", 1},
        {ocMultiply, Small(3), Bcd(1.5, 1), dtBCD, "4.5000@1", 1},
        {ocMultiply, Bcd(1.5, 2), Bcd(2.5, 2), dtBCD, "3.7500@2", 2},
        {ocMultiply, Bcd(1.5, 2), Float(2), dtFloat, "3"},
        {ocDivide, Int(1), Bcd(3, 2), dtBCD, "0.3300@2", 2},
        {ocDivide, Int(1), Bcd(3, 4), dtBCD, "0.3333@4", 4},
        {ocDivide, Bcd(1, 2), Int(3), dtBCD, "0.3300@2", 2},
        {ocDivide, Bcd(1, 4), Bcd(3, 4), dtBCD, "0.3333@4", 4},
        {ocDivide, Bcd(3, 2), Float(2), dtFloat, "1.5"},
        {ocDivide, Float(3), Bcd(2, 2), dtFloat, "1.5"},
        {ocDivide, Bcd(3, 2), Bcd(0, 2), dtBCD, "NULL", 2},
        {ocDivide, Int(3), Bcd(0, 2), dtBCD, "NULL", 2},
        {ocDivide, Bcd(3, 2), Int(0), dtBCD, "NULL", 2},
    });
}

TEST(ExprKernels, FloatFailuresRaiseMathErrors) {
    TExpressionPtr big = Make(Float(1e308));
    TExpressionPtr ten = Make(Int(10));
    TExpressionPtr result = Result(dtFloat);
    try {
        // 1e309 is above the largest double, about 1.8e308. It must surface as an exception and
        // not as a stored infinity.
        EvaluateBinaryOperator(ocMultiply, *big, *ten, *result, 0);
        FAIL() << "no error";
    } catch (const EMathError& error) {
        EXPECT_EQ(error.Fault, TMathFault::Overflow);
        EXPECT_STREQ(error.what(), "Floating point overflow");
    }
    TExpressionPtr infinite = Make(Float(std::numeric_limits<double>::infinity()));
    // Infinity minus infinity has no value, so this is an invalid operation rather than an
    // overflow; only the exception type is checked.
    EXPECT_THROW(EvaluateBinaryOperator(ocSubtract, *infinite, *infinite, *result, 0), EMathError);
    // A currency beyond the int64 range cannot be rounded back.
    TExpressionPtr money = Make(Bcd(900000000000000.0L, 0));
    // The money itself fits, being 9e18 ten-thousandths against an int64 limit of about 9.22e18. A
    // hundred times that does not.
    TExpressionPtr hundred = Make(Int(100));
    TExpressionPtr decimal = Result(dtBCD);
    EXPECT_THROW(EvaluateBinaryOperator(ocMultiply, *money, *hundred, *decimal, 0), EMathError);
}

// Negation wraps at the operand's width: the lowest smallint and largeint have no positive
// counterpart and stay as they are, and minus 1 as a word is 65535. NOT turns a NULL boolean into
// TRUE because it reads the stored 0, while negation and unary plus pass NULL on.
TEST(ExprKernels, UnaryOperators) {
    struct Case {
        uint8_t Code;
        V Operand;
        uint8_t ResultType;
        std::string Expected;
    } cases[] = {
        {ocNot, Bool(0), dtBoolean, "TRUE"},
        {ocNot, Null(dtBoolean), dtBoolean, "TRUE"},  // the flag is not consulted
        {ocNot, Bool(-1), dtBoolean, "FALSE"},
        {ocNegate, Small(-32768), dtSmallInt, "-32768"},
        {ocNegate, Word(1), dtWord, "65535"},
        {ocNegate, Int(5), dtInteger, "-5"},
        {ocNegate, Large(std::numeric_limits<int64_t>::min()), dtLargeInt,
         std::to_string(std::numeric_limits<int64_t>::min())},
        {ocNegate, Float(1.5), dtFloat, "-1.5"},
        {ocNegate, Bcd(1.25, 2), dtBCD, "-1.2500@2"},
        {ocNegate, Null(dtInteger), dtInteger, "NULL"},
        {ocUnaryPlus, Bcd(1.25, 2), dtBCD, "1.2500@2"},
        {ocUnaryPlus, Null(dtFloat), dtFloat, "NULL"},
    };
    for (const Case& c : cases) {
        TExpressionPtr operand = Make(c.Operand);
        TExpressionPtr result = Result(c.ResultType);
        EvaluateUnaryOperator(c.Code, *operand, *result);
        EXPECT_EQ(Show(*result), c.Expected) << int(c.Code) << " " << Show(*operand);
    }
}

TEST(ExprKernels, PreparedTextCompares) {
    struct Case {
        uint8_t Code;
        // How many leading characters take part, with 0 for the whole text. At 2, 'abc' equals
        // 'ab', but 'a' does not, being shorter than the part compared.
        int32_t PartialLength;
        bool CaseInsensitive;
        V Left;
        V Right;
        std::string Expected;
    } cases[] = {
        {ocEqual, 2, false, Str("abc"), Str("ab"), "TRUE"},  // X = 'ab*'
        {ocEqual, 2, false, Str("axc"), Str("ab"), "FALSE"},
        {ocEqual, 2, false, Str("a"), Str("ab"), "FALSE"},
        {ocNotEqual, 2, false, Str("abc"), Str("ab"), "FALSE"},
        {ocEqual, 0, true, Str("EVEN"), Str("Even"), "TRUE"},
        {ocEqual, 0, false, Str("EVEN"), Str("Even"), "FALSE"},
        {ocEqual, 0, false, Str("Even"), Str("Even"), "TRUE"},
        {ocEqual, 2, false, Null(dtString), Str("ab"), "FALSE"},
        {ocNotEqual, 2, false, Null(dtString), Str("ab"), "TRUE"},
        {ocEqual, 0, false, Null(dtString), Untyped(), "TRUE"},
    };
    for (const Case& c : cases) {
        TExpressionPtr left = Make(c.Left);
        TExpressionPtr right = Make(c.Right);
        TExpressionPtr result = Result(dtBoolean);
        // NULL operands keep the ordinary rules here: a NULL text differs from 'ab' even in a
        // partial comparison, and equals the untyped NULL.
        EvaluateCompareOperator(c.Code, c.PartialLength, c.CaseInsensitive, *left, *right, *result, 0);
        EXPECT_EQ(Show(*result), c.Expected) << Show(*left) << " vs " << Show(*right);
    }
}

TEST(ExprKernels, ReadValueBuffers) {
    TExpressionPtr large = Make(Large((int64_t(1) << 32) + 7));
    // The integer reader keeps the low 32 bits, so 2^32 + 7 reads as 7, while the float reader
    // returns the whole 4294967303.
    EXPECT_EQ(ReadIntegerValue(dtLargeInt, large->Value), 7);
    EXPECT_EQ(ReadFloatValue(dtLargeInt, large->Value), 4294967303.0L);
    TExpressionPtr decimal = Make(Bcd(-1.25, 2));
    EXPECT_EQ(ReadFloatValue(dtBCD, decimal->Value), -1.25L);
    // A type the reader does not handle gives 0 and no error, so 0 alone does not prove that the
    // value was zero.
    EXPECT_EQ(ReadIntegerValue(dtBCD, decimal->Value), 0);
    TExpressionPtr word = Make(Word(65535));
    EXPECT_EQ(ReadIntegerValue(dtWord, word->Value), 65535);
    TExpressionPtr real = Make(Float(2.5));
    EXPECT_EQ(ReadIntegerValue(dtFloat, real->Value), 0);
    // The same holds for the float reader: told that the buffer is a date, it returns 0, whatever
    // the bytes are.
    EXPECT_EQ(ReadFloatValue(dtDate, real->Value), 0);
}

// Overflow and Exactness are separate expectations because neither follows from the other: a
// smallint -1 going into a word is below the range, yet raises no overflow.
struct CoerceCase {
    V From;
    uint8_t To;
    std::string Expected;
    bool Overflow;
    TCoercionExactness Exactness;
    uint8_t Scale = 0;
};

TEST(ExprKernels, CoerceNumericValueClampsAndTellsHowTheValueStands) {
    using E = TCoercionExactness;
    // Conversion to an integer cuts toward zero. To a boolean or from one, any non-zero value
    // becomes 1. A float 0.1 is Exact as a decimal since it stands for that decimal. The decimal
    // limit 922337203685477 is the largest int64 divided by 10000, cut to scale 0.
    const CoerceCase cases[] = {
        {Float(1e10), dtInteger, "2147483647", true, E::AboveRange},
        {Float(-0.9), dtWord, "0", false, E::Above},
        {Small(-1), dtWord, "65535", false, E::BelowRange},  // same bits, yet below every word
        {Float(2.5), dtInteger, "2", false, E::Below},
        {Float(-2.5), dtInteger, "-2", false, E::Above},
        {Float(3.0), dtSmallInt, "3", false, E::Exact},
        {Int(40000), dtSmallInt, "32767", true, E::AboveRange},
        {Large(-40000), dtSmallInt, "-32768", true, E::BelowRange},
        {Word(40000), dtSmallInt, "32767", true, E::AboveRange},
        {Bcd(2.5, 2), dtInteger, "2", false, E::Below},
        {Bcd(-2.5, 2), dtInteger, "-2", false, E::Above},
        {Bcd(70000, 0), dtWord, "65535", true, E::AboveRange},
        {Large(int64_t(1) << 40), dtInteger, "2147483647", true, E::AboveRange},
        {Float(1e30), dtLargeInt, std::to_string(std::numeric_limits<int64_t>::max()), true, E::AboveRange},
        {Float(-1e30), dtLargeInt, std::to_string(std::numeric_limits<int64_t>::min()), true, E::BelowRange},
        {Float(-7.75), dtLargeInt, "-7", false, E::Above},
        {Int(5), dtBoolean, "TRUE", false, E::Exact},
        {Int(0), dtBoolean, "FALSE", false, E::Exact},
        {Bool(-1), dtSmallInt, "1", false, E::Exact},
        {Bool(-1), dtInteger, "1", false, E::Exact},
        {Small(-5), dtInteger, "-5", false, E::Exact},
        {Word(65535), dtLargeInt, "65535", false, E::Exact},
        {Int(7), dtFloat, "7", false, E::Exact},
        {Large((int64_t(1) << 53) + 1), dtFloat, "9.00719925474099e+15", false, E::Below},
        {Bcd(0.1, 4), dtFloat, "0.1", false, E::Exact},
        {Float(0.1), dtBCD, "0.1000@2", false, E::Exact, 2},
        {Float(1.234), dtBCD, "1.2300@2", false, E::Below, 2},
        {Float(-1.234), dtBCD, "-1.2300@2", false, E::Above, 2},
        {Int(-3), dtBCD, "-3.0000@2", false, E::Exact, 2},
        {Large(int64_t(1) << 62), dtBCD, "922337203685477.0000@0", true, E::AboveRange, 0},
        {Stamp(DayMs + 1000), dtDate, "d693595", false, E::Below},
        {Stamp(DayMs), dtDate, "d693595", false, E::Exact},
        {Date(Day), dtTimestamp, "59926608000000", false, E::Exact},
    };
    for (const CoerceCase& c : cases) {
        TExpressionPtr from = Make(c.From);
        TExpressionPtr to = Result(c.To, c.Scale);
        to->IsNull = 0;
        // Starts as the opposite of what is expected, so the check passes only if the call sets
        // it.
        bool overflow = !c.Overflow;
        TCoercionExactness exactness = E::Exact;
        // A false return means that the pair has no conversion and the target was not written, so
        // the checks below would have nothing to look at.
        ASSERT_TRUE(CoerceNumericValue(c.From.Type, from->Value, c.To, overflow, to->Value, c.Scale, exactness))
            << Show(*from);
        EXPECT_EQ(Show(*to), c.Expected) << Show(*from);
        EXPECT_EQ(overflow, c.Overflow) << Show(*from);
        EXPECT_EQ(exactness, c.Exactness) << Show(*from);
    }
}

// Pairs without a conversion report false and leave the target alone, but still reset the overflow
// flag.
TEST(ExprKernels, CoerceNumericValueLeavesOtherPairsAlone) {
    TExpressionPtr from = Make(Date(Day));
    TExpressionPtr to = Result(dtInteger);
    bool overflow = true;
    EXPECT_FALSE(CoerceNumericValue(dtDate, from->Value, dtInteger, overflow, to->Value, 0));
    EXPECT_FALSE(overflow);
    // The filler that Result puts in the buffer is intact, so not a single byte was written.
    EXPECT_EQ(Get<uint32_t>(*to), 0xABABABABu);
    // Equal types count as having no conversion either; a caller has to copy such a value itself.
    EXPECT_FALSE(CoerceNumericValue(dtInteger, from->Value, dtInteger, overflow, to->Value, 0));
}

}  // namespace
}  // namespace varnok4
