/*
 * Tests the evaluation of built-in functions on small expression trees made by hand. Function
 * builds a call node over constants, EvaluateBuiltInFunction computes the node in place and calls
 * back into TestEvaluator for its arguments, and Show turns the result into text to compare. Most
 * checks are tables of such calls run through CheckTable; the others look at buffer sizes,
 * evaluation order, nested calls, random draws and the clock. Functions that need a cursor reach
 * it through a link set outside the tree, which the tests replace with FakeCursorLink and must
 * clear again before that object dies.
 */
#include "gen4/support/expr_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "expr_value_test_support.h"
#include "gen4/support/expr_cursor_link.h"
#include "gen4/support/expr_errors.h"
#include "platform/datetime.h"

namespace varnok4 {
namespace {

using namespace valuetest;

// Stands in for the evaluator: records the order in which arguments are
// evaluated and computes nested function calls.
class TestEvaluator final : public TArgumentEvaluator {
public:
    // Constants already hold their value, so only function nodes need work. The evaluator passes
    // itself on, which lets calls nest to any depth and records inner arguments in the same list.
    void EvaluateArgument(TExpToken& argument) override {
        Order.push_back(&argument);
        if (argument.TokenClass == tcFunctionName) EvaluateBuiltInFunction(argument, *this, LocaleId);
    }
    // These pointers are not owned. They are compared by identity, so they mean something only
    // while the tree they came from is alive.
    std::vector<const TExpToken*> Order;
    uint32_t LocaleId = 0;
};

// A function node of the verifier's result type over constant arguments. A
// text result starts at the size of its first argument.
TExpressionPtr Function(uint8_t code, uint8_t type, const std::vector<V>& arguments, uint8_t scale = 0) {
    // Nodes attached later with SetArgument do not affect the size chosen here; a caller who
    // builds a tree that way sets DataSize itself where it matters.
    TExpressionPtr node = Result(type, scale);
    node->TokenClass = tcFunctionName;
    node->Code = code;
    // The raw pointer from release hands each argument over to the node, which frees it with the
    // rest of the tree.
    for (size_t i = 0; i < arguments.size(); ++i) node->SetArgument(int32_t(i), Make(arguments[i]).release());
    if ((type == dtString || type == dtBlob) && !arguments.empty()) node->DataSize = node->Arguments[0]->DataSize;
    return node;
}

// Builds, evaluates and shows one call. An error raised during evaluation passes through to the
// caller, which the tests of math faults rely on.
std::string Call(uint8_t code, uint8_t type, const std::vector<V>& arguments, uint8_t scale = 0) {
    TExpressionPtr node = Function(code, type, arguments, scale);
    TestEvaluator evaluator;
    EvaluateBuiltInFunction(*node, evaluator, 0);
    return Show(*node);
}

// One table row. Expected is the text from Show: strings in quotes, NULL as a word, and BCD values
// followed by @ and their scale. Scale comes last with a default so that rows without decimals can
// leave it out.
struct Case {
    uint8_t Code;
    uint8_t Type;
    std::vector<V> Arguments;
    std::string Expected;
    uint8_t Scale = 0;
};

void CheckTable(const std::vector<Case>& cases) {
    // A wrong result does not stop the loop, so one run reports each failing row. The index in the
    // message counts from zero.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(Call(c.Code, c.Type, c.Arguments, c.Scale), c.Expected) << "case " << i;
    }
}

// Positions count from 1, and a start below 1 is moved to 1 without shortening the count: start 0
// with length 2 gives 'ab'. A result with no characters is NULL, as when TRIM removes everything
// or REPEAT gets a count of 0. CONCAT is the exception and gives an empty string even for two
// NULLs.
TEST(ExprBuiltins, StringFunctions) {
    // REPLACE takes the pattern, the replacement and then the subject, while TRIM, POSITION and
    // OCCURS take the subject second. A NULL pattern leaves the subject as it is, but a NULL
    // replacement deletes the matches. OCCURS counts matches that do not overlap, so 'aa' is found
    // twice in 'aaaaa'.
    CheckTable({
        {ocSubstring, dtString, {Str("abcdef"), Int(3), Int(2)}, "'cd'"},
        {ocSubstring, dtString, {Str("abcdef"), Int(0), Int(2)}, "'ab'"},
        {ocSubstring, dtString, {Str("abcdef"), Int(-5)}, "'abcdef'"},
        {ocSubstring, dtString, {Str("abcdef"), Int(7)}, "NULL"},
        {ocSubstring, dtString, {Str("abcdef"), Int(2), Int(0)}, "NULL"},
        {ocSubstring, dtString, {Str("abcdef"), Int(5), Int(100)}, "'ef'"},
        {ocSubstring, dtString, {Str("abcdef"), Int(std::numeric_limits<int32_t>::max())}, "NULL"},
        {ocLeft, dtString, {Str("abc"), Int(5)}, "'abc'"},
        {ocRight, dtString, {Str("abc"), Int(5)}, "'abc'"},
        {ocRight, dtString, {Str("abcdef"), Int(2)}, "'ef'"},
        {ocLeft, dtString, {Str("abc"), Int(0)}, "NULL"},
        {ocLeft, dtString, {Str("abc"), Int(-1)}, "NULL"},
        {ocRepeat, dtString, {Str("ab"), Int(3)}, "'ababab'"},
        {ocRepeat, dtString, {Str("ab"), Int(0)}, "NULL"},
        {ocRepeat, dtString, {Str("ab"), Int(-2)}, "NULL"},
        {ocReplace, dtString, {Str("a"), Str("bb"), Str("banana")}, "'bbbnbbnbb'"},
        {ocReplace, dtString, {Str("x"), Str("x"), Str("xyx")}, "'xyx'"},
        {ocReplace, dtString, {Null(dtString), Str("q"), Str("xyx")}, "'xyx'"},
        {ocReplace, dtString, {Str("ab"), Null(dtString), Str("abab")}, "NULL"},
        {ocPosition, dtInteger, {Str("b"), Str("abc")}, "2"},
        {ocPosition, dtInteger, {Null(dtString), Str("abc")}, "0"},
        {ocPosition, dtInteger, {Str("z"), Str("abc")}, "0"},
        {ocPosition, dtInteger, {Str("a"), Null(dtString)}, "0"},
        {ocOccurs, dtInteger, {Str("aa"), Str("aaaaa")}, "2"},
        {ocOccurs, dtInteger, {Null(dtString), Str("aaa")}, "0"},
        {ocTrimBoth, dtString, {Str("x"), Str("xxaxx")}, "'a'"},
        {ocTrimLeading, dtString, {Str("x"), Str("xxaxx")}, "'axx'"},
        {ocTrimTrailing, dtString, {Str("xy"), Str("xxaxx")}, "'xxa'"},  // the first character counts
        {ocTrimTrailing, dtString, {Str(" "), Str("   ")}, "NULL"},
        {ocTrimBoth, dtString, {Null(dtString), Str(" a ")}, "' a '"},
        {ocLength, dtInteger, {Str("abc")}, "3"},
        {ocLength, dtInteger, {Null(dtString)}, "0"},
        {ocUpper, dtString, {Str("abc1")}, "'ABC1'"},
        {ocLower, dtString, {Str("ABC\xC9")}, "'abc\xE9'"},
        {ocUpper, dtString, {Null(dtString)}, "NULL"},
        {ocConcat, dtString, {Str("ab"), Null(dtString)}, "'ab'"},
        {ocConcat, dtString, {Null(dtString), Null(dtString)}, "''"},  // never NULL
        {ocConcat, dtBlob, {Blob("ab"), Str("cd")}, "'abcd'"},
    });
}

TEST(ExprBuiltins, TextResultsAreSizedByWhatTheyHold) {
    TestEvaluator evaluator;
    // LEFT and RIGHT take room for the text they return, not for the count asked.
    TExpressionPtr left = Function(ocLeft, dtString, {Str("abc"), Int(1000000000)});
    EvaluateBuiltInFunction(*left, evaluator, 0);
    EXPECT_EQ(Show(*left), "'abc'");
    // Three characters and the terminator. The billion asked for must not reach the size, and the
    // buffer keeps its default length because the text fits.
    EXPECT_EQ(left->DataSize, 4);
    EXPECT_EQ(left->BufferSize, DefaultValueBufferSize);
    TExpressionPtr right = Function(ocRight, dtString, {Str("abcdef"), Int(2)});
    EvaluateBuiltInFunction(*right, evaluator, 0);
    EXPECT_EQ(right->DataSize, 3);
    // REPEAT takes room for its copies at the declared size of the text.
    TExpressionPtr repeat = Function(ocRepeat, dtString, {Str("ab"), Int(3)});
    EvaluateBuiltInFunction(*repeat, evaluator, 0);
    // The terminator is taken off the declared size before multiplying and added back once. The
    // two characters the text really holds play no part.
    EXPECT_EQ(repeat->DataSize, 3 * (DeclaredTextSize - 1) + 1);
    // A REPEAT whose size overflows 32 bits is NULL and allocates nothing.
    TExpressionPtr huge = Function(ocRepeat, dtString, {Str("ab"), Int(1 << 30)});
    EvaluateBuiltInFunction(*huge, evaluator, 0);
    EXPECT_EQ(Show(*huge), "NULL");
    EXPECT_EQ(huge->BufferSize, DefaultValueBufferSize);
    // CONCAT: the two declared sizes.
    TExpressionPtr concat = Function(ocConcat, dtString, {Str("ab"), Str("cd")});
    EvaluateBuiltInFunction(*concat, evaluator, 0);
    // Each declared size includes a terminator and the result needs only one, hence the minus one.
    EXPECT_EQ(concat->DataSize, 2 * DeclaredTextSize - 1);
}

TEST(ExprBuiltins, ReplaceEvaluatesSubjectReplacementThenPattern) {
    // Arguments are stored as pattern, replacement, subject, so the expected order of evaluation
    // is index 2, 1, 0. The order matters when an argument is itself a call with an effect or an
    // error.
    TExpressionPtr node = Function(ocReplace, dtString, {Str("a"), Str("b"), Str("aa")});
    TestEvaluator evaluator;
    EvaluateBuiltInFunction(*node, evaluator, 0);
    // This has to stop the test on failure, because the lines below index into the list.
    ASSERT_EQ(evaluator.Order.size(), 3u);
    EXPECT_EQ(evaluator.Order[0], node->Arguments[2]);
    EXPECT_EQ(evaluator.Order[1], node->Arguments[1]);
    EXPECT_EQ(evaluator.Order[2], node->Arguments[0]);
    EXPECT_EQ(Show(*node), "'bb'");
}

TEST(ExprBuiltins, NestedCallsSeeTheirArgumentsValues) {
    // UPPER(TRIM(BOTH ' ' FROM '  ab  ')) || via CONCAT with LOWER('CD')
    TExpressionPtr trim = Function(ocTrimBoth, dtString, {Str(" "), Str("  ab  ")});
    TExpressionPtr upper = Function(ocUpper, dtString, {});
    upper->SetArgument(0, trim.release());
    TExpressionPtr lower = Function(ocLower, dtString, {Str("CD")});
    TExpressionPtr concat = Function(ocConcat, dtString, {});
    concat->SetArgument(0, upper.release());
    concat->SetArgument(1, lower.release());
    // Function was given no arguments here and so had no size to copy; the test declares one for
    // the joined text.
    concat->DataSize = 41;
    TestEvaluator evaluator;
    EvaluateBuiltInFunction(*concat, evaluator, 0);
    EXPECT_EQ(Show(*concat), "'ABcd'");
    // The characters TRIM removes may be an expression too: TRIM(LEADING UPPER('x') FROM 'XXa').
    TExpressionPtr trimmed = Function(ocTrimLeading, dtString, {Str("?"), Str("XXa")});
    TExpressionPtr characters = Function(ocUpper, dtString, {Str("x")});
    // The slot already owns the '?' constant, which must be freed before it is overwritten or it
    // would leak. The replacement is built beforehand, so nothing can fail while the slot points
    // at freed memory.
    FreeExpression(trimmed->Arguments[0]);
    trimmed->Arguments[0] = characters.release();
    EvaluateBuiltInFunction(*trimmed, evaluator, 0);
    EXPECT_EQ(Show(*trimmed), "'a'");
}

// ROUND takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3, while TRUNCATE cuts toward
// zero. Only the low 8 bits of the digit count are used: 256 becomes 0 and 1.5 rounds to 2.
// Integers ignore the digits, so 17 with -1 stays 17. MOD takes the sign of its first operand and
// gives NULL for a zero divisor.
TEST(ExprBuiltins, NumericFunctions) {
    // Results keep their own width. ABS of the smallest 16-bit value stays -32768, as 32768 does
    // not fit, while CEILING and FLOOR return 64-bit integers and give NULL beyond that range, as
    // for -9.3e18.
    CheckTable({
        {ocAbs, dtSmallInt, {Small(-32768)}, "-32768"},
        {ocAbs, dtInteger, {Int(-5)}, "5"},
        {ocAbs, dtLargeInt, {Large(-5)}, "5"},
        {ocAbs, dtWord, {Word(7)}, "7"},
        {ocAbs, dtFloat, {Float(-2.5)}, "2.5"},
        {ocAbs, dtBCD, {Bcd(-1.25, 2)}, "1.2500@2", 2},
        {ocAbs, dtInteger, {Null(dtInteger)}, "NULL"},
        {ocRound, dtFloat, {Float(2.5)}, "3"},
        {ocRound, dtFloat, {Float(-2.5)}, "-3"},
        {ocRound, dtFloat, {Float(1.234), Int(2)}, "1.23"},
        {ocRound, dtFloat, {Float(1.5), Int(256)}, "2"},  // the digits' low 8 bits
        {ocRound, dtInteger, {Int(17), Int(-1)}, "17"},
        {ocRound, dtBCD, {Bcd(1.255, 4), Int(2)}, "1.2600@4", 4},
        {ocRound, dtFloat, {Null(dtFloat), Int(2)}, "NULL"},
        {ocTruncate, dtFloat, {Float(-1.99)}, "-1"},
        {ocTruncate, dtBCD, {Bcd(-1.259, 4), Int(2)}, "-1.2500@4", 4},
        {ocTruncate, dtLargeInt, {Large(-9)}, "-9"},
        {ocMod, dtInteger, {Int(7), Int(0)}, "NULL"},
        {ocMod, dtInteger, {Int(-7), Int(2)}, "-1"},
        {ocMod, dtInteger, {Null(dtInteger), Int(2)}, "NULL"},
        {ocCeiling, dtLargeInt, {Float(1.2)}, "2"},
        {ocCeiling, dtLargeInt, {Float(-1.2)}, "-1"},
        {ocFloor, dtLargeInt, {Float(-1.2)}, "-2"},
        {ocFloor, dtLargeInt, {Bcd(2.75, 2)}, "2"},
        {ocCeiling, dtLargeInt, {Float(3e9 + 0.5)}, "3000000001"},  // 64 bits, no wrap
        {ocFloor, dtLargeInt, {Float(-9.3e18)}, "NULL"},             // beyond 64 bits
        {ocCeiling, dtLargeInt, {Float(1e19)}, "NULL"},
        {ocCeiling, dtLargeInt, {Null(dtFloat)}, "NULL"},
        {ocSign, dtInteger, {Float(-0.5)}, "-1"},
        {ocSign, dtInteger, {Int(0)}, "0"},
        {ocSign, dtInteger, {Bcd(3, 0)}, "1"},
        {ocPi, dtFloat, {}, "3.14159265358979"},
    });
}

// Two kinds of failure are kept apart. LOG, EXP, ACOS, ASIN and COT turn a bad argument or an
// overflow into NULL, while SQRT, POWER, DEGREES and SIN raise EMathError. POWER also depends on
// the exponent: 0 to the -0.5 gives 0, but 0 to the whole power -1 is a division by zero.
TEST(ExprBuiltins, FloatFunctionsGiveNullOrRaiseAsEachFails) {
    CheckTable({
        {ocLog, dtFloat, {Float(0)}, "NULL"},
        {ocLog, dtFloat, {Int(-1)}, "NULL"},
        {ocLog, dtFloat, {Float(std::exp(2.0))}, "2"},
        {ocLog10, dtFloat, {Int(1000)}, "3"},
        {ocLog10, dtFloat, {Float(-5)}, "NULL"},
        {ocExp, dtFloat, {Int(100000)}, "NULL"},
        {ocExp, dtFloat, {Int(1000)}, "NULL"},  // finite in extended precision, not as a double
        {ocExp, dtFloat, {Int(0)}, "1"},
        {ocACos, dtFloat, {Int(2)}, "NULL"},
        {ocASin, dtFloat, {Float(-1.5)}, "NULL"},
        {ocACos, dtFloat, {Int(1)}, "0"},
        {ocCot, dtFloat, {Int(0)}, "NULL"},
        {ocCot, dtFloat, {Float(M_PI / 4)}, "1"},
        {ocSqrt, dtFloat, {Int(16)}, "4"},
        {ocSqrt, dtFloat, {Null(dtFloat)}, "NULL"},
        {ocATan2, dtFloat, {Int(1), Int(-1)}, "2.35619449019234"},
        {ocDegrees, dtFloat, {Float(M_PI)}, "180"},
        {ocRadians, dtFloat, {Int(180)}, "3.14159265358979"},
        {ocPower, dtFloat, {Int(2), Int(10)}, "1024"},
        {ocPower, dtFloat, {Int(2), Int(-1)}, "0.5"},
        {ocPower, dtFloat, {Int(-2), Int(3)}, "-8"},
        {ocPower, dtFloat, {Float(7.5), Int(0)}, "1"},
        {ocPower, dtFloat, {Int(4), Float(0.5)}, "2"},
        {ocPower, dtFloat, {Int(0), Float(-0.5)}, "0"},
        {ocPower, dtFloat, {Int(10), Float(-400)}, "0"},  // underflow is no failure
    });
    // Rows that must raise. The result type is not listed because the loop below passes dtFloat
    // for each of them.
    struct Failure {
        uint8_t Code;
        std::vector<V> Arguments;
        TMathFault Fault;
    } failures[] = {
        {ocSqrt, {Int(-1)}, TMathFault::InvalidOperation},
        {ocPower, {Int(0), Int(-1)}, TMathFault::DivisionByZero},
        {ocPower, {Int(-8), Float(1.0 / 3)}, TMathFault::InvalidOperation},
        {ocPower, {Int(10), Int(400)}, TMathFault::Overflow},
        {ocPower, {Float(1e300), Int(2000000)}, TMathFault::Overflow},
        {ocDegrees, {Float(1e308)}, TMathFault::Overflow},
        {ocSin, {Float(std::numeric_limits<double>::infinity())}, TMathFault::InvalidOperation},
    };
    for (const Failure& f : failures) {
        try {
            Call(f.Code, dtFloat, f.Arguments);
            // Reached only when the call returned normally. An exception of another type is not
            // caught here and fails the whole test.
            ADD_FAILURE() << "no error for code " << int(f.Code);
        } catch (const EMathError& error) {
            EXPECT_EQ(error.Fault, f.Fault) << int(f.Code);
        }
    }
}

// RAND(n) draws a whole number from 0 to n - 1, so 1 can only give 0, and 0 gives 0 as well.
// Without an argument, or with NULL, it draws a fraction from 0 up to but not including 1. Only
// ranges are checked, because the sequence after srand differs between C libraries.
TEST(ExprBuiltins, RandomDraws) {
    std::srand(42);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Call(ocRand, dtFloat, {Int(1)}), "0");
        EXPECT_EQ(Call(ocRand, dtFloat, {Int(0)}), "0");
        const std::string draw = Call(ocRand, dtFloat, {Int(3)});
        EXPECT_TRUE(draw == "0" || draw == "1" || draw == "2") << draw;
        for (const std::vector<V>& arguments : {std::vector<V>{}, std::vector<V>{Null(dtInteger)}}) {
            // A NULL result would fail here too, since stod throws on text that is not a number.
            const double x = std::stod(Call(ocRand, dtFloat, arguments));
            EXPECT_GE(x, 0.0);
            EXPECT_LT(x, 1.0);
        }
    }
}

int32_t DayNumber(int year, int month, int day) {
    int32_t n = 0;
    EXPECT_TRUE(platform::TryEncodeDayNumber(year, month, day, n));
    return n;
}

TEST(ExprBuiltins, DateParts) {
    const int32_t newYear2010 = DayNumber(2010, 1, 1);  // a Friday in ISO week 53 of 2009
    const int32_t monday = DayNumber(2024, 3, 4);
    // The moment is 2024-03-04 13:05:07.089 in milliseconds. The sum is made in double because 25
    // days of milliseconds already exceed a signed 32-bit integer.
    const double stamp = double(DayNumber(2024, 3, 4)) * MSecsPerDay + 13 * 3600000.0 + 5 * 60000 + 7 * 1000 + 89;
    // A date has no clock and a time has no calendar, so parts from the other side are 0 and not
    // NULL. Times wrap at 24 hours, which makes 25:00 hour 1. Adding 910.6 ms to second 7.089
    // gives 7.9996, which rounds to 8.000 before the second is taken.
    CheckTable({
        {ocExtractWeek, dtInteger, {Date(newYear2010)}, "53"},
        {ocExtractDayOfWeek, dtInteger, {Date(monday)}, "1"},
        {ocExtractDayOfWeek, dtInteger, {Date(monday + 6)}, "7"},
        {ocExtractDayOfYear, dtInteger, {Date(DayNumber(2024, 12, 31))}, "366"},
        {ocExtractYear, dtInteger, {Date(monday)}, "2024"},
        {ocExtractMonth, dtInteger, {Date(monday)}, "3"},
        {ocExtractDay, dtInteger, {Date(monday)}, "4"},
        {ocExtractHour, dtInteger, {Date(monday)}, "0"},
        {ocExtractYear, dtInteger, {Time(3600000)}, "0"},
        {ocExtractWeek, dtInteger, {Time(3600000)}, "0"},
        {ocExtractHour, dtInteger, {Time(3600000 * 3 + 1)}, "3"},
        {ocExtractMSecond, dtInteger, {Time(3600000 * 3 + 1)}, "1"},
        {ocExtractHour, dtInteger, {Time(25 * 3600000)}, "1"},  // pushed past midnight
        {ocExtractYear, dtInteger, {Stamp(stamp)}, "2024"},
        {ocExtractDayOfWeek, dtInteger, {Stamp(stamp)}, "1"},
        {ocExtractHour, dtInteger, {Stamp(stamp)}, "13"},
        {ocExtractMinute, dtInteger, {Stamp(stamp)}, "5"},
        {ocExtractSecond, dtInteger, {Stamp(stamp)}, "7"},
        {ocExtractMSecond, dtInteger, {Stamp(stamp)}, "89"},
        {ocExtractSecond, dtInteger, {Stamp(stamp + 910.6)}, "8"},  // milliseconds rounded first
        {ocExtractYear, dtInteger, {Null(dtDate)}, "NULL"},
        {ocExtractYear, dtInteger, {Date(0)}, "NULL"},  // no day of the calendar
    });
}

// The argument may be of various numeric types and is cut to a whole 64-bit count, so two days and
// 0.9 ms give 2 days. A value that does not fit, such as 1e300, gives NULL. Each part is the
// remainder below the next larger unit: 61 minutes leave 1, and -61000 ms leave -1 second.
TEST(ExprBuiltins, MillisecondCounts) {
    CheckTable({
        {ocYearsFromMSecs, dtInteger, {Large(31536000000)}, "1"},
        {ocDaysFromMSecs, dtInteger, {Large(31536000000)}, "0"},
        {ocDaysFromMSecs, dtInteger, {Float(2 * 86400000.0 + 0.9)}, "2"},
        {ocHoursFromMSecs, dtInteger, {Int(3 * 3600000 + 5)}, "3"},
        {ocMinsFromMSecs, dtInteger, {Int(61 * 60000)}, "1"},
        {ocSecsFromMSecs, dtInteger, {Int(-61000)}, "-1"},
        {ocMSecsFromMSecs, dtInteger, {Int(1234)}, "234"},
        {ocYearsFromMSecs, dtInteger, {Null(dtLargeInt)}, "NULL"},
        {ocYearsFromMSecs, dtInteger, {Float(1e300)}, "NULL"},
    });
}

TEST(ExprBuiltins, ClockAndGuid) {
    // The clock is read before and after the calls, and the date and timestamp must fall between
    // the readings. The time of day is only checked against the length of a day, because it starts
    // again at 0 if midnight passes in between.
    const platform::TTimeStamp before = platform::DateTimeToTimeStamp(platform::Now());
    TExpressionPtr date = Function(ocCurrentDate, dtDate, {});
    TExpressionPtr time = Function(ocCurrentTime, dtTime, {});
    TExpressionPtr stamp = Function(ocCurrentTimestamp, dtTimestamp, {});
    TExpressionPtr guid = Function(ocCurrentGuid, dtString, {});
    TestEvaluator evaluator;
    for (TExpToken* node : {date.get(), time.get(), stamp.get(), guid.get()})
        EvaluateBuiltInFunction(*node, evaluator, 0);
    const platform::TTimeStamp after = platform::DateTimeToTimeStamp(platform::Now());
    EXPECT_GE(Get<int32_t>(*date), before.Date);
    EXPECT_LE(Get<int32_t>(*date), after.Date);
    EXPECT_GE(Get<double>(*stamp), platform::TimeStampToMSecs(before));
    EXPECT_LE(Get<double>(*stamp), platform::TimeStampToMSecs(after));
    EXPECT_GE(Get<int32_t>(*time), 0);
    EXPECT_LT(Get<int32_t>(*time), MSecsPerDay);
    // The text has 32 hex digits, 4 hyphens and 2 braces, which makes 38 characters, plus the
    // terminator.
    EXPECT_EQ(guid->DataSize, 39);
    const std::string text = guid->Chars();
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
}

// A cursor link over two fake objects: a cursor and a query's source table.
class FakeCursorLink final : public TExpressionCursorLink {
public:
    int CursorObject = 0;
    int SourceTableObject = 0;
    std::string SeenText;
    std::string SeenWords;
    std::string SeenColumn;
    int16_t SeenNumber = 0;

    TReferenceKind KindOfReference(void* reference) override {
        if (reference == &CursorObject) return TReferenceKind::Cursor;
        if (reference == &SourceTableObject) return TReferenceKind::SourceTable;
        return TReferenceKind::None;
    }
    // Resolves a source table to the cursor under it. The search methods below accept only the
    // cursor's address, so a caller that passes the table on unresolved gets a wrong answer and
    // the test notices.
    void* SourceTableCursor(void* sourceTable) override {
        return sourceTable == &SourceTableObject ? &CursorObject : nullptr;
    }
    bool TextSearch(void* cursor, int16_t columnNumber, const std::string& columnName, const char* text,
                    int32_t textLength, const char* words, int32_t wordsLength) override {
        Record(columnNumber, columnName, text, textLength, words, wordsLength);
        return cursor == &CursorObject && SeenText.find(SeenWords) != std::string::npos;
    }
    int32_t TextOccurs(void* cursor, int16_t columnNumber, const std::string& columnName, const char* text,
                       int32_t textLength, const char* words, int32_t wordsLength) override {
        Record(columnNumber, columnName, text, textLength, words, wordsLength);
        // The -1 for a foreign cursor differs from the 0 expected when no cursor is found, so the
        // two cases cannot be confused.
        return cursor == &CursorObject ? 2 : -1;
    }
    int32_t GetLastAutoIncValue(void* cursor) override { return cursor == &CursorObject ? 41 : -1; }

private:
    void Record(int16_t number, const std::string& name, const char* text, int32_t textLength,
                const char* words, int32_t wordsLength) {
        SeenNumber = number;
        SeenColumn = name;
        // The text is taken by the length passed, not up to a terminator. A length that counted
        // the terminator would make the later comparison fail.
        SeenText.assign(text, size_t(textLength));
        SeenWords.assign(words, size_t(wordsLength));
    }
};

// Installs a link for one scope and clears it on each way out, including a failed ASSERT. Declare
// it after the link so that it is destroyed first and no pointer to a dead link remains. It resets
// to null and not to an earlier link, so guards do not nest.
class LinkGuard {
public:
    explicit LinkGuard(TExpressionCursorLink* link) { SetExpressionCursorLink(link); }
    ~LinkGuard() { SetExpressionCursorLink(nullptr); }
};

TExpressionPtr TextSearchNode(uint8_t code, uint8_t type, void* columnReference) {
    TExpressionPtr node = Function(code, type, {Str("quick"), Str("the quick fox")});
    TExpToken* column = node->Arguments[1];
    // The second argument is turned from a constant into a column but keeps its text, which then
    // serves as the current column value. TestEvaluator leaves it alone because it is not a
    // function node.
    column->TokenClass = tcColumnName;
    column->Name = "Notes";
    column->ColumnNumber = 3;
    column->Reference = columnReference;
    column->DataSize = int32_t(std::strlen(column->Chars())) + 1;  // as a column reader sizes it
    return node;
}

TEST(ExprBuiltins, TextSearchGoesThroughTheColumnsCursor) {
    FakeCursorLink link;
    LinkGuard guard(&link);
    TestEvaluator evaluator;
    // Both kinds of reference must lead to the same cursor, the first directly and the second
    // through SourceTableCursor.
    for (void* reference : {static_cast<void*>(&link.CursorObject), static_cast<void*>(&link.SourceTableObject)}) {
        TExpressionPtr search = TextSearchNode(ocTextSearch, dtBoolean, reference);
        EvaluateBuiltInFunction(*search, evaluator, 0);
        EXPECT_EQ(Show(*search), "TRUE");
        EXPECT_EQ(link.SeenText, "the quick fox");
        EXPECT_EQ(link.SeenWords, "quick");
        EXPECT_EQ(link.SeenColumn, "Notes");
        EXPECT_EQ(link.SeenNumber, 3);
        TExpressionPtr occurs = TextSearchNode(ocTextOccurs, dtInteger, reference);
        EvaluateBuiltInFunction(*occurs, evaluator, 0);
        EXPECT_EQ(Show(*occurs), "2");
    }
    TExpressionPtr unbound = TextSearchNode(ocTextSearch, dtBoolean, nullptr);
    EvaluateBuiltInFunction(*unbound, evaluator, 0);
    EXPECT_EQ(Show(*unbound), "FALSE");
    // This is a valid address that the link does not recognise, so KindOfReference returns None
    // and the count is 0.
    TExpressionPtr unboundOccurs = TextSearchNode(ocTextOccurs, dtInteger, &link.SeenNumber);
    EvaluateBuiltInFunction(*unboundOccurs, evaluator, 0);
    EXPECT_EQ(Show(*unboundOccurs), "0");
}

TEST(ExprBuiltins, LastAutoIncrementOnlyForQuerySourceTables) {
    FakeCursorLink link;
    LinkGuard guard(&link);
    TestEvaluator evaluator;
    for (uint8_t code : {ocLastAutoInc, ocIdentCurrent}) {
        TExpressionPtr query = Function(code, dtInteger, {Str("orders")});
        // The reference sits on the function node itself here, not on an argument as in the text
        // searches.
        query->Reference = &link.SourceTableObject;
        EvaluateBuiltInFunction(*query, evaluator, 0);
        EXPECT_EQ(Show(*query), "41");
        TExpressionPtr filter = Function(code, dtInteger, {Str("orders")});
        filter->Reference = &link.CursorObject;  // a cursor filter: always 0
        EvaluateBuiltInFunction(*filter, evaluator, 0);
        EXPECT_EQ(Show(*filter), "0");
    }
    // With no link set, a reference that gave 41 above now gives 0 and not NULL.
    SetExpressionCursorLink(nullptr);
    TExpressionPtr alone = Function(ocLastAutoInc, dtInteger, {Str("orders")});
    alone->Reference = &link.SourceTableObject;
    EvaluateBuiltInFunction(*alone, evaluator, 0);
    EXPECT_EQ(Show(*alone), "0");
}

TEST(ExprBuiltins, MissingArgumentsOfAnUncheckedTreeGiveNull) {
    // Trees from a peer are not verified again: a call short of arguments must
    // not read what is not there.
    for (uint8_t code : {ocSubstring, ocReplace, ocLeft, ocRepeat, ocConcat, ocUpper, ocTrimBoth, ocMod,
                         ocExtractYear, ocAbs, ocPower}) {
        TExpressionPtr node = Function(code, dtString, {});
        TestEvaluator evaluator;
        EvaluateBuiltInFunction(*node, evaluator, 0);
        EXPECT_EQ(node->IsNull, 1) << int(code);
    }
}

}  // namespace
}  // namespace varnok4
