/*
 * Checks the operators on single value nodes, without parser or tree. One part asks which operand
 * types an operator accepts and what type, subtype, size and scale the result gets. The other part
 * runs tables of cases: each builds its operands, types a result node, evaluates into it and
 * compares flag, type and value. A last test draws random numeric pairs and checks that the
 * comparisons agree with each other and that + and x commute. The typing step has to come before
 * evaluation, because the operators work at the type and scale already set on the result node.
 */
#include "gen3/support/expr_operators.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "tests/gen3/support/expr_evaluate_test_values.h"

using namespace varnok3;
using namespace varnok3::testvalues;

namespace {

// ---- Typing -------------------------------------------------------------------------

struct TTypingCase {
    uint8_t Code;
    uint8_t LeftType, LeftSubtype, RightType, RightSubtype;
    // When false, the two result columns of the row are fillers and the loop skips them.
    bool Allowed;
    uint8_t ResultType;     // checked when allowed
    uint8_t ResultSubtype;  // checked when allowed
};

// The rows are not symmetric, so the side of an operand matters. An integer may be compared with
// the NULL type on its right, but not the other way round. Adding an integer to a money float
// keeps the money subtype from either side, while subtracting keeps it only from the left: integer
// - money is a plain float.
TEST(Gen3ExprOperators, BinaryTypingTable) {
    const TTypingCase cases[] = {
        // Comparisons.
        {ocEqual, dtString, 0, dtString, 0, true, dtBoolean, 0},
        {ocLess, dtString, 0, dtBlob, subMemo, true, dtBoolean, 0},
        {ocEqual, dtBlob, subMemo, dtString, 0, true, dtBoolean, 0},
        {ocEqual, dtString, 0, dtBlob, subGraphic, false, 0, 0},
        {ocEqual, dtBlob, subGraphic, dtNull, 0, true, dtNull, 0},
        {ocEqual, dtBlob, subGraphic, dtString, 0, false, 0, 0},
        {ocEqual, dtInteger, 0, dtNull, 0, true, dtNull, 0},
        {ocEqual, dtNull, 0, dtInteger, 0, false, 0, 0},
        {ocEqual, dtVarBytes, 0, dtVarBytes, 0, false, 0, 0},
        {ocEqual, dtBytes, 0, dtBytes, 0, true, dtBoolean, 0},
        {ocLess, dtBytes, 0, dtBytes, 0, false, 0, 0},
        {ocEqual, dtBoolean, 0, dtBoolean, 0, true, dtBoolean, 0},
        {ocGreater, dtBoolean, 0, dtBoolean, 0, false, 0, 0},
        {ocEqual, dtDate, 0, dtTimestamp, 0, true, dtBoolean, 0},
        {ocLessEqual, dtTimestamp, 0, dtDate, 0, true, dtBoolean, 0},
        {ocEqual, dtDate, 0, dtTime, 0, false, 0, 0},
        {ocEqual, dtTime, 0, dtTime, 0, true, dtBoolean, 0},
        {ocGreaterEqual, dtWord, 0, dtBCD, 0, true, dtBoolean, 0},
        {ocEqual, dtInteger, 0, dtString, 0, false, 0, 0},
        // AND, OR.
        {ocAnd, dtBoolean, 0, dtNull, 0, true, dtNull, 0},
        {ocOr, dtBoolean, 0, dtBoolean, 0, true, dtBoolean, 0},
        {ocAnd, dtInteger, 0, dtBoolean, 0, false, 0, 0},
        // +.
        {ocAdd, dtString, 0, dtString, 0, true, dtString, 0},
        {ocAdd, dtString, 0, dtBlob, subMemo, true, dtBlob, subMemo},
        {ocAdd, dtBlob, subMemo, dtString, 0, true, dtBlob, subMemo},
        {ocAdd, dtString, 0, dtNull, 0, true, dtNull, 0},
        {ocAdd, dtString, 0, dtInteger, 0, false, 0, 0},
        {ocAdd, dtDate, 0, dtSmallInt, 0, true, dtDate, 0},
        {ocAdd, dtInteger, 0, dtTime, 0, true, dtTime, 0},
        {ocAdd, dtLargeInt, 0, dtTimestamp, 0, true, dtTimestamp, 0},
        {ocAdd, dtDate, 0, dtFloat, 0, false, 0, 0},
        {ocAdd, dtFloat, 0, dtDate, 0, false, 0, 0},
        {ocAdd, dtSmallInt, 0, dtWord, 0, true, dtInteger, 0},
        {ocAdd, dtInteger, 0, dtLargeInt, 0, true, dtLargeInt, 0},
        {ocAdd, dtLargeInt, 0, dtBCD, 0, true, dtBCD, 0},
        {ocAdd, dtBCD, 0, dtFloat, 0, true, dtFloat, 0},
        {ocAdd, dtFloat, subMoney, dtInteger, 0, true, dtFloat, subMoney},
        {ocAdd, dtInteger, 0, dtFloat, subMoney, true, dtFloat, subMoney},
        // -.
        {ocSubtract, dtDate, 0, dtDate, 0, true, dtInteger, 0},
        {ocSubtract, dtDate, 0, dtWord, 0, true, dtDate, 0},
        {ocSubtract, dtDate, 0, dtTimestamp, 0, false, 0, 0},
        {ocSubtract, dtTime, 0, dtTime, 0, true, dtInteger, 0},
        {ocSubtract, dtTimestamp, 0, dtDate, 0, true, dtInteger, 0},
        {ocSubtract, dtTimestamp, 0, dtTime, 0, true, dtInteger, 0},
        {ocSubtract, dtTimestamp, 0, dtTimestamp, 0, true, dtFloat, 0},
        {ocSubtract, dtTimestamp, 0, dtInteger, 0, true, dtTimestamp, 0},
        {ocSubtract, dtInteger, 0, dtDate, 0, false, 0, 0},
        {ocSubtract, dtFloat, subMoney, dtInteger, 0, true, dtFloat, subMoney},
        {ocSubtract, dtInteger, 0, dtFloat, subMoney, true, dtFloat, 0},
        // * and /.
        {ocMultiply, dtSmallInt, 0, dtSmallInt, 0, true, dtInteger, 0},
        {ocMultiply, dtBCD, 0, dtInteger, 0, true, dtBCD, 0},
        {ocDivide, dtInteger, 0, dtSmallInt, 0, true, dtFloat, 0},
        {ocDivide, dtLargeInt, 0, dtLargeInt, 0, true, dtFloat, 0},
        {ocDivide, dtBCD, 0, dtInteger, 0, true, dtBCD, 0},
        {ocDivide, dtFloat, subMoney, dtInteger, 0, true, dtFloat, subMoney},
        {ocMultiply, dtDate, 0, dtInteger, 0, false, 0, 0},
        {ocDivide, dtInteger, 0, dtNull, 0, true, dtNull, 0},
    };
    for (const TTypingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(c.Code) << " left " << int(c.LeftType) << "/"
                                        << int(c.LeftSubtype) << " right " << int(c.RightType) << "/"
                                        << int(c.RightSubtype));
        EXPECT_EQ(BinaryOperandsAllowed(c.Code, c.LeftType, c.LeftSubtype, c.RightType, c.RightSubtype), c.Allowed);
        // A refused pair has no result type to check.
        if (!c.Allowed) continue;
        // The result type follows from the operator and the two types alone; subtypes matter for
        // whether the pair is allowed and for the subtype of the result.
        EXPECT_EQ(BinaryResultType(c.Code, c.LeftType, c.RightType), c.ResultType);
        EXPECT_EQ(BinaryResultSubtype(c.Code, c.LeftType, c.LeftSubtype, c.RightType, c.RightSubtype),
                  c.ResultSubtype);
    }
}

TEST(Gen3ExprOperators, UnaryTyping) {
    EXPECT_TRUE(UnaryOperandAllowed(ocNot, dtBoolean));
    EXPECT_FALSE(UnaryOperandAllowed(ocNot, dtInteger));
    EXPECT_EQ(UnaryResultType(ocNot, dtBoolean), dtBoolean);
    // These types accept both signs, the untyped NULL included. The checks after the loop cover
    // where the two differ: the unsigned dtWord accepts + but not -.
    for (uint8_t type : {dtNull, dtDate, dtSmallInt, dtInteger, dtFloat, dtBCD, dtTime, dtTimestamp, dtLargeInt}) {
        EXPECT_TRUE(UnaryOperandAllowed(ocNegate, type)) << int(type);
        EXPECT_TRUE(UnaryOperandAllowed(ocUnaryPlus, type)) << int(type);
    }
    EXPECT_FALSE(UnaryOperandAllowed(ocNegate, dtWord));
    EXPECT_TRUE(UnaryOperandAllowed(ocUnaryPlus, dtWord));
    EXPECT_FALSE(UnaryOperandAllowed(ocNegate, dtString));
    EXPECT_EQ(UnaryResultType(ocNegate, dtBCD), dtBCD);
    EXPECT_EQ(UnaryResultSubtype(ocNegate, dtFloat, subMoney), subMoney);
    // NOT drops whatever subtype its operand had, here 5, whereas negation above keeps the money
    // subtype.
    EXPECT_EQ(UnaryResultSubtype(ocNot, dtBoolean, 5), 0);
}

TEST(Gen3ExprOperators, SetBinaryResultTypeSizesAndScales) {
    TPooledExpToken node(AcquireExpToken());
    node->Code = ocAdd;
    SetBinaryResultType(*node, *Str("abc"), *Str("defg"));
    EXPECT_EQ(node->DataType, dtString);
    // Each size includes a terminator, and the joined text needs just one: 4 + 5 - 1 = 8.
    EXPECT_EQ(node->DataSize, 8);

    node->Code = ocAdd;
    SetBinaryResultType(*node, *Bcd(12500, 2), *Bcd(1, 4));
    EXPECT_EQ(node->DataType, dtBCD);
    EXPECT_EQ(node->DataSize, 34);
    // A sum of packed decimals takes the larger of the two scales, so 1.25 at two places plus
    // 0.0001 at four loses nothing.
    EXPECT_EQ(node->Scale, 4);

    node->Code = ocLess;
    SetBinaryResultType(*node, *Int(1), *Int(2));
    EXPECT_EQ(node->DataType, dtBoolean);
    EXPECT_EQ(node->DataSize, 2);
    // The node still had scale 4 from the sum above, so typing has to write the scale even for a
    // result that has no use for one.
    EXPECT_EQ(node->Scale, 0);

    node->Code = ocSubtract;
    SetBinaryResultType(*node, *Stamp(0), *Stamp(1));
    EXPECT_EQ(node->DataType, dtFloat);
    // The difference of two timestamps is a double, as timestamps are, and not an integer like the
    // difference of two dates.
    EXPECT_EQ(node->DataSize, 8);

    // A string + the NULL constant has no type; its size stays.
    node->Code = ocAdd;
    node->SetDataSize(7);
    SetBinaryResultType(*node, *Str("abc"), *NullConstant());
    EXPECT_EQ(node->DataType, dtNull);

    // Sizes that no int32 holds do not wrap.
    TPooledExpToken big = Str("x", 0, dtBlob, subMemo);
    // Written to the field directly, because SetDataSize would be asked for a buffer of that
    // length. The joined size, twice the maximum less one, is beyond int32, and the result size
    // then is 0.
    big->DataSize = std::numeric_limits<int32_t>::max();
    node->Code = ocAdd;
    SetBinaryResultType(*node, *big, *big);
    EXPECT_EQ(node->DataType, dtBlob);
    EXPECT_EQ(node->DataSize, 0);
}

// ---- Evaluation ----------------------------------------------------------------------

using TMake = std::function<TPooledExpToken()>;

struct TEvalCase {
    // Shown in the trace, so that a failure names its row.
    const char* Name;
    uint8_t Code;
    // Functions instead of nodes: the operands are built when the row runs and go back to the pool
    // at the end of its loop turn, so no row sees a node another one has changed.
    TMake Left, Right;
    TMake Expected;  // its type, NULL flag and value (BCD: currency and scale)
};

// Prepares the result node as a binder would and then evaluates into it. The operands must stay
// alive during the call; the result is handed to the caller.
TPooledExpToken Evaluate(uint8_t code, const TExpToken& left, const TExpToken& right) {
    TPooledExpToken result(AcquireExpToken());
    result->TokenClass = tcBinaryOperator;
    result->Code = code;
    // AND and OR are typed as booleans by hand, so that operand types play no part in how their
    // results are read.
    if (code != ocAnd && code != ocOr) {
        SetBinaryResultType(*result, left, right);
    } else {
        result->DataType = dtBoolean;
        result->SetDataSize(2);
    }
    // A buffer that held something before: no path may depend on it.
    std::memset(result->Value(), 0x5A, size_t(result->ValueCapacity));
    // The fill makes a skipped write visible: a boolean left alone would read as 0x5A5A, which is
    // neither 0 nor 1.
    EvaluateBinaryOperator(code, left, right, *result, 0, 0);
    return result;
}

void ExpectValue(const TExpToken& actual, const TExpToken& expected) {
    // ASSERT leaves this helper at the first mismatch, since comparing the value of a NULL with a
    // real one would tell nothing. For two NULLs neither type nor value is compared.
    ASSERT_EQ(actual.IsNull, expected.IsNull);
    if (expected.IsNull != 0) return;
    if (expected.DataType == dtBoolean) {
        // A comparison with the NULL type has type 0 but still answers 0 or 1.
        EXPECT_EQ(ValueOf<int16_t>(actual), ValueOf<int16_t>(expected));
        return;
    }
    // The type is checked exactly, so a row also fixes the promotion: smallint 30000 + 30000 must
    // come out as the integer 60000.
    EXPECT_EQ(actual.DataType, expected.DataType);
    EXPECT_EQ(actual.SubType, expected.SubType);
    if (expected.DataType == dtBCD) {
        EXPECT_EQ(CurrencyOf(actual), CurrencyOf(expected));
        EXPECT_EQ(actual.Scale, expected.Scale);
        // The low six bits of the second packed byte hold the number of decimal places. The scale
        // is thus checked twice, on the node and in the bytes, and the two must not drift apart.
        EXPECT_EQ(actual.Value()[1] & 0x3F, expected.Scale) << "places written";
    } else if (expected.DataType == dtString || expected.DataType == dtBlob) {
        EXPECT_EQ(TextOf(actual), TextOf(expected));
        // The size counts as well as the text, which is why expected texts in the tables are given
        // the width of the joined fields.
        EXPECT_EQ(actual.DataSize, expected.DataSize);
    } else if (expected.DataType != dtNull) {
        // Compares byte by byte, so floats must match to the last bit. The amounts in the tables
        // are chosen so that they do, such as 2.5 and -1.25.
        EXPECT_EQ(std::memcmp(actual.Value(), expected.Value(), size_t(expected.DataSize)), 0);
    }
}

// These makers keep the case tables short. Each captures a plain value and builds a new node on
// every call.
TMake I16(int16_t v) { return [v] { return Small(v); }; }
TMake I32(int32_t v) { return [v] { return Int(v); }; }
TMake U16(uint16_t v) { return [v] { return Word(v); }; }
TMake I64(int64_t v) { return [v] { return Large(v); }; }
TMake F(double v) { return [v] { return Float(v); }; }
TMake B(bool v) { return [v] { return Bool(v); }; }
TMake D(int32_t v) { return [v] { return Date(v); }; }
TMake T(int32_t v) { return [v] { return Time(v); }; }
TMake TS(double v) { return [v] { return Stamp(v); }; }
// The amount is in ten-thousandths whatever the scale: C(12500, 2) is 1.25 at two places, C(1, 4)
// is 0.0001 at four.
TMake C(int64_t currency, uint8_t scale) { return [=] { return Bcd(currency, scale); }; }
// Size 0 stands for the text's length plus its terminator. A larger size imitates a field wider
// than its text, and must leave room for the terminator.
TMake S(std::string v, int32_t size = 0) { return [=] { return Str(v, size); }; }
TMake M(std::string v) { return [=] { return Memo(v); }; }
// The value buffer is zeroed, so a NULL made here looks like a NULL column read from a record.
TMake N(uint8_t type, int32_t size) { return [=] { return NullOf(type, size); }; }
TMake NullC() { return [] { return NullConstant(); }; }
TMake Y(std::string bytes) {
    // The bytes travel in a std::string with an explicit length, so a zero inside them survives:
    // "ab\0c" counts as four bytes. The lambda owns its copy, and Typed copies from it again into
    // the node.
    return [=] { return Typed(dtBytes, bytes.data(), int32_t(bytes.size())); };
}

constexpr int32_t Day0 = 693594;  // 1899-12-30
constexpr double MsPerDay = 86400000.0;

// Equality treats two NULLs as equal, and <> is its opposite, so NULL <> 5 is true. Order
// comparisons with one NULL number are false. Texts differ: a NULL text orders as the empty text,
// so it is >= '' and yet not = ''. The NULL constant has no order with a text at all.
TEST(Gen3ExprOperators, Comparisons) {
    // Mixed numbers must not be narrowed to a common type that loses digits. The two largest
    // 64-bit integers would be equal as doubles, both rounding to 2^63, and the word 65535 would
    // be equal to -1 as a signed 16-bit value. A date is compared with a timestamp as its
    // midnight, so one millisecond more already makes the timestamp the later one.
    const TEvalCase cases[] = {
        // NULL rules.
        {"NULL = NULL", ocEqual, N(dtInteger, 4), NullC(), B(true)},
        {"NULL <> 5", ocNotEqual, N(dtInteger, 4), I32(5), B(true)},
        {"5 = NULL", ocEqual, I32(5), NullC(), B(false)},
        {"5 <> NULL", ocNotEqual, I32(5), NullC(), B(true)},
        {"NULL <> NULL", ocNotEqual, N(dtInteger, 4), N(dtInteger, 4), B(false)},
        {"NULL > 5", ocGreater, N(dtInteger, 4), I32(5), B(false)},
        {"NULL < 5", ocLess, N(dtInteger, 4), I32(5), B(false)},
        {"-5 < NULL", ocLess, I32(-5), N(dtInteger, 4), B(false)},
        {"two NULL ints >=", ocGreaterEqual, N(dtInteger, 4), N(dtInteger, 4), B(true)},
        {"two NULL ints >", ocGreater, N(dtInteger, 4), N(dtInteger, 4), B(false)},
        {"NULL text < 'a'", ocLess, N(dtString, 11), S("a"), B(true)},
        {"NULL text >= ''", ocGreaterEqual, N(dtString, 11), S(""), B(true)},
        {"'a' > NULL text", ocGreater, S("a"), N(dtString, 11), B(true)},
        {"NULL text = ''", ocEqual, N(dtString, 11), S(""), B(false)},
        {"'a' > NULL constant", ocGreater, S("a"), NullC(), B(false)},
        // Texts.
        {"'abc' = 'abc'", ocEqual, S("abc"), S("abc", 21), B(true)},
        {"'abc' < 'abd'", ocLess, S("abc"), S("abd"), B(true)},
        {"'ab' < 'abc'", ocLess, S("ab"), S("abc"), B(true)},
        {"'b' >= 'abc'", ocGreaterEqual, S("b"), S("abc"), B(true)},
        {"'a' <= 'a'", ocLessEqual, S("a"), S("a"), B(true)},
        {"'A' = 'a' counts case", ocEqual, S("A"), S("a"), B(false)},
        {"memo = text", ocEqual, M("note"), S("note"), B(true)},
        // Booleans by truth.
        {"TRUE = TRUE", ocEqual, B(true), [] { return Of(dtBoolean, int16_t(-1)); }, B(true)},
        {"TRUE <> FALSE", ocNotEqual, B(true), B(false), B(true)},
        // Integers exactly, with their signs.
        {"smallint -1 < word 65535", ocLess, I16(-1), U16(65535), B(true)},
        {"largeint 2^40 > integer", ocGreater, I64(int64_t(1) << 40), I32(5), B(true)},
        {"largeint max <> max - 1", ocNotEqual, I64(std::numeric_limits<int64_t>::max()),
         I64(std::numeric_limits<int64_t>::max() - 1), B(true)},
        {"integer 3 = float 3.0", ocEqual, I32(3), F(3.0), B(true)},
        {"float 2.5 < integer 3", ocLess, F(2.5), I32(3), B(true)},
        // Packed decimals.
        {"BCD 3.0 = integer 3", ocEqual, C(30000, 2), I32(3), B(true)},
        {"integer 2 < BCD 2.5", ocLess, I32(2), C(25000, 1), B(true)},
        {"BCD 1.0 < largeint max", ocLess, C(10000, 2), I64(std::numeric_limits<int64_t>::max()), B(true)},
        {"BCD 1.25 < float 1.26", ocLess, C(12500, 2), F(1.26), B(true)},
        {"float 1.25 = BCD 1.25", ocEqual, F(1.25), C(12500, 2), B(true)},
        {"BCD 1.2501 > BCD 1.25", ocGreater, C(12501, 4), C(12500, 2), B(true)},
        // Temporal values.
        {"date = date", ocEqual, D(Day0 + 3), D(Day0 + 3), B(true)},
        {"date = timestamp at midnight", ocEqual, D(Day0), TS(Day0 * MsPerDay), B(true)},
        {"date < timestamp a millisecond later", ocLess, D(Day0), TS(Day0 * MsPerDay + 1), B(true)},
        {"timestamp > date", ocGreater, TS(Day0 * MsPerDay + 1), D(Day0), B(true)},
        {"time < time", ocLess, T(1000), T(2000), B(true)},
        {"timestamp >= timestamp", ocGreaterEqual, TS(5), TS(5), B(true)},
        // Bytes.
        {"bytes = bytes", ocEqual, Y(std::string("ab\0c", 4)), Y(std::string("ab\0c", 4)), B(true)},
        {"bytes <> bytes", ocNotEqual, Y(std::string("ab\0c", 4)), Y(std::string("ab\0d", 4)), B(true)},
        // A pair the table does not name answers false.
        {"untyped pair", ocGreaterEqual, N(dtString, 11), NullC(), B(false)},
    };
    for (const TEvalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both operands are held until the turn ends, because the evaluation takes references to
        // them.
        TPooledExpToken l = c.Left(), r = c.Right();
        TPooledExpToken result = Evaluate(c.Code, *l, *r);
        ExpectValue(*result, *c.Expected());
    }
}

// AND and OR go by the value in the buffer and not by the NULL flag. A NULL boolean holds 0 and so
// acts as false: TRUE AND NULL is false and not NULL. Any nonzero value is true, -1 included, and
// the result is still stored as 1.
TEST(Gen3ExprOperators, LogicalOperatorsReadTheBuffers) {
    const TEvalCase cases[] = {
        {"TRUE AND NULL", ocAnd, B(true), N(dtBoolean, 2), B(false)},
        {"NULL OR TRUE", ocOr, N(dtBoolean, 2), B(true), B(true)},
        {"TRUE AND -1", ocAnd, B(true), [] { return Of(dtBoolean, int16_t(-1)); }, B(true)},
        {"FALSE OR FALSE", ocOr, B(false), B(false), B(false)},
    };
    for (const TEvalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPooledExpToken l = c.Left(), r = c.Right();
        ExpectValue(*Evaluate(c.Code, *l, *r), *c.Expected());
    }
}

// Integer results wrap in the width of the result type: 65535 x 65535 is 4294836225, which less
// 2^32 leaves -131071. Words widen without a sign, so 65535 + 1 as a largeint is 65536. A division
// by zero, of any of the numeric kinds in the table, gives NULL in the type of the quotient and
// raises no error.
TEST(Gen3ExprOperators, Arithmetic) {
    constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
    constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
    // Packed decimals are computed to the scale of the result node, and the last place is rounded:
    // at four places 1 / 3 gives 3333 ten-thousandths and 2 / 3 gives 6667. A float on either side
    // makes the result a float.
    const TEvalCase cases[] = {
        // Integers wrap; a quotient is a float.
        {"smallint 30000 + 30000", ocAdd, I16(30000), I16(30000), I32(60000)},
        {"integer max + 1", ocAdd, I32(2147483647), I32(1), I32(-2147483647 - 1)},
        {"integer min - 1", ocSubtract, I32(-2147483647 - 1), I32(1), I32(2147483647)},
        {"word 65535 x 65535 wraps in int32", ocMultiply, U16(65535), U16(65535), I32(-131071)},
        {"largeint max + 1", ocAdd, I64(int64Max), I32(1), I64(int64Min)},
        {"largeint min x -1", ocMultiply, I64(int64Min), I16(-1), I64(int64Min)},
        {"word + largeint zero-extends", ocAdd, U16(65535), I64(1), I64(65536)},
        {"5 / 2", ocDivide, I32(5), I32(2), F(2.5)},
        {"7 / 0", ocDivide, I32(7), I32(0), N(dtFloat, 8)},
        {"largeint / largeint 0", ocDivide, I64(1), I64(0), N(dtFloat, 8)},
        {"float / 0.0", ocDivide, F(1), F(0), N(dtFloat, 8)},
        {"7 - NULL", ocSubtract, I32(7), N(dtInteger, 4), N(dtInteger, 4)},
        {"NULL * 2.0", ocMultiply, N(dtFloat, 8), F(2), N(dtFloat, 8)},
        {"integer + float", ocAdd, I32(1), F(0.5), F(1.5)},
        // Packed decimals, at the scale the node was given.
        {"BCD 1.25 x 3", ocMultiply, C(12500, 2), I32(3), C(37500, 2)},
        {"3 x BCD 1.25", ocMultiply, I32(3), C(12500, 2), C(37500, 2)},
        {"BCD 1.25 (2) + BCD 0.0001 (4)", ocAdd, C(12500, 2), C(1, 4), C(12501, 4)},
        {"BCD 0.0001 (4) + BCD 1.25 (2)", ocAdd, C(1, 4), C(12500, 2), C(12501, 4)},
        {"BCD 1.25 + 2", ocAdd, C(12500, 2), I32(2), C(32500, 2)},
        {"2 - BCD 1.25", ocSubtract, I32(2), C(12500, 2), C(7500, 2)},
        {"BCD 2.5 x BCD 1.5", ocMultiply, C(25000, 2), C(15000, 2), C(37500, 2)},
        {"BCD 10 / 4", ocDivide, C(100000, 2), I32(4), C(25000, 2)},
        {"1 / BCD 3", ocDivide, I32(1), C(30000, 4), C(3333, 4)},
        {"BCD 1 / BCD 3", ocDivide, C(10000, 4), C(30000, 4), C(3333, 4)},
        {"BCD 2 / BCD 3 rounds", ocDivide, C(20000, 4), C(30000, 4), C(6667, 4)},
        {"BCD / BCD 0", ocDivide, C(10000, 2), C(0, 2), N(dtBCD, 34)},
        {"BCD / 0", ocDivide, C(10000, 2), I32(0), N(dtBCD, 34)},
        {"BCD 1.5 - float 0.25", ocSubtract, C(15000, 2), F(0.25), F(1.25)},
        {"float 0.25 - BCD 1.5", ocSubtract, F(0.25), C(15000, 2), F(-1.25)},
        {"float 3 / BCD 1.5", ocDivide, F(3), C(15000, 2), F(2)},
        {"BCD 3 / float 1.5", ocDivide, C(30000, 2), F(1.5), F(2)},
        {"float / BCD 0", ocDivide, F(3), C(0, 2), N(dtFloat, 8)},
        // Temporal values.
        {"date + 1", ocAdd, D(Day0), I16(1), D(Day0 + 1)},
        {"1 + date", ocAdd, I32(1), D(Day0), D(Day0 + 1)},
        {"date + largeint uses its low 32 bits", ocAdd, D(Day0), I64((int64_t(1) << 32) + 2), D(Day0 + 2)},
        {"date - 2", ocSubtract, D(Day0), I32(2), D(Day0 - 2)},
        {"date - date", ocSubtract, D(Day0 + 10), D(Day0), I32(10)},
        {"time 23:59:59.500 + 1000", ocAdd, T(86399500), I32(1000), T(86400500)},
        {"time - time", ocSubtract, T(5000), T(8000), I32(-3000)},
        {"timestamp - timestamp", ocSubtract, TS(Day0 * MsPerDay + 10), TS(Day0 * MsPerDay), F(10)},
        {"timestamp + 1 day", ocAdd, TS(Day0 * MsPerDay + 100.4), I32(1), TS((Day0 + 1) * MsPerDay + 100)},
        {"2 + timestamp", ocAdd, I32(2), TS(Day0 * MsPerDay), TS((Day0 + 2) * MsPerDay)},
        {"timestamp - 1 day", ocSubtract, TS(Day0 * MsPerDay + 7), I32(1), TS((Day0 - 1) * MsPerDay + 7)},
        {"timestamp - date", ocSubtract, TS((Day0 + 3) * MsPerDay + 5000), D(Day0), I32(3)},
        {"timestamp - time", ocSubtract, TS(Day0 * MsPerDay + 5000), T(2000), I32(3000)},
        {"date + NULL", ocAdd, D(Day0), N(dtInteger, 4), N(dtDate, 4)},
    };
    // In the temporal rows a number added to a date or timestamp counts days, one added to a time
    // counts milliseconds. A time may run past midnight: 86399500 + 1000 stays 86400500. Adding a
    // day to a timestamp drops the fraction of a millisecond, 100.4 to 100. A timestamp less a
    // date gives whole days, so 3 days and 5000 ms give 3, and a timestamp less a time works on
    // the milliseconds of its day, 5000 - 2000.
    for (const TEvalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPooledExpToken l = c.Left(), r = c.Right();
        ExpectValue(*Evaluate(c.Code, *l, *r), *c.Expected());
    }
}

TEST(Gen3ExprOperators, NullArithmeticZeroesTheValue) {
    TPooledExpToken l = Int(7), r = NullOf(dtInteger, 4);
    TPooledExpToken result = Evaluate(ocSubtract, *l, *r);
    EXPECT_EQ(result->IsNull, 1);
    // The helper filled the buffer with 0x5A, so this zero was written by the operator. It matters
    // to code that looks at the value without the flag, as AND and OR do with booleans.
    EXPECT_EQ(ValueOf<int32_t>(*result), 0);
}

// Sizes follow the declared widths and not the texts: fields of 11 and 21 give 11 + 21 - 1 = 31,
// although 'abcd' needs 5. A NULL text of size 4 still adds its width: 4 + 2 - 1 = 5.
TEST(Gen3ExprOperators, Concatenation) {
    const TEvalCase cases[] = {
        {"size 4 + size 5", ocAdd, S("abc"), S("defg"), S("abcdefg")},
        {"fields wider than their texts", ocAdd, S("ab", 11), S("cd", 21), S("abcd", 31)},
        {"text + memo is a memo", ocAdd, S("ab"), M("cd"),
         [] { return Str("abcd", 0, dtBlob, subMemo); }},
        {"NULL text joins as empty", ocAdd, N(dtString, 4), S("x"), S("x", 5)},
    };
    for (const TEvalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPooledExpToken l = c.Left(), r = c.Right();
        ExpectValue(*Evaluate(c.Code, *l, *r), *c.Expected());
    }
    // A text + the NULL constant has no type, is not NULL and holds no value.
    TPooledExpToken l = Str("abc"), r = NullConstant();
    TPooledExpToken result(AcquireExpToken());
    result->Code = ocAdd;
    SetBinaryResultType(*result, *l, *r);
    EvaluateBinaryOperator(ocAdd, *l, *r, *result, 0, 0);
    EXPECT_EQ(result->DataType, dtNull);
    // Here the NULL operand does not make the result NULL, unlike in arithmetic, where 7 - NULL
    // is.
    EXPECT_EQ(result->IsNull, 0);
    EXPECT_EQ(TextOf(*result), "");
}

// Negation stays in the width of its operand, so the smallest value of each integer type wraps
// back to itself: 32768 does not fit in 16 bits and reads as -32768. NOT looks at the value alone
// and gives a real boolean, so NOT of a NULL boolean is true, while the negative of a NULL number
// stays NULL.
TEST(Gen3ExprOperators, UnaryOperators) {
    struct TUnaryCase {
        const char* Name;
        uint8_t Code;
        TMake Operand, Expected;
    };
    const TUnaryCase cases[] = {
        {"NOT NULL boolean", ocNot, N(dtBoolean, 2), B(true)},
        {"NOT TRUE", ocNot, B(true), B(false)},
        {"NOT -1", ocNot, [] { return Of(dtBoolean, int16_t(-1)); }, B(false)},
        {"- smallint min keeps 16 bits", ocNegate, I16(-32768), I16(-32768)},
        {"- smallint", ocNegate, I16(12), I16(-12)},
        {"- integer min", ocNegate, I32(-2147483647 - 1), I32(-2147483647 - 1)},
        {"- largeint min", ocNegate, I64(std::numeric_limits<int64_t>::min()),
         I64(std::numeric_limits<int64_t>::min())},
        {"- float", ocNegate, F(2.5), F(-2.5)},
        {"- date", ocNegate, D(5), D(-5)},
        {"- timestamp", ocNegate, TS(5), TS(-5)},
        {"- BCD", ocNegate, C(-12500, 2), C(12500, 2)},
        {"+ word", ocUnaryPlus, U16(65535), U16(65535)},
        {"+ BCD", ocUnaryPlus, C(12500, 2), C(12500, 2)},
        {"- NULL", ocNegate, N(dtInteger, 4), N(dtInteger, 4)},
    };
    for (const TUnaryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPooledExpToken operand = c.Operand();
        TPooledExpToken result(AcquireExpToken());
        result->Code = c.Code;
        result->DataType = UnaryResultType(c.Code, operand->DataType);
        result->SubType = operand->SubType;
        // The operator needs the scale on the result node to write a packed decimal with the right
        // number of places, which ExpectValue then checks.
        result->Scale = operand->Scale;
        // NOT gives a two-byte boolean; the signs keep the width of their operand.
        result->SetDataSize(c.Code == ocNot ? 2 : operand->DataSize);
        std::memset(result->Value(), 0x5A, size_t(result->ValueCapacity));
        EvaluateUnaryOperator(c.Code, *operand, *result);
        ExpectValue(*result, *c.Expected());
        if (c.Expected()->IsNull != 0) {
            // As in binary arithmetic, a NULL result must also have its value cleared of the fill.
            EXPECT_EQ(ValueOf<int32_t>(*result), 0);
        }
    }
}

TEST(Gen3ExprOperators, PreparedCompare) {
    struct TPreparedCase {
        const char* Name;
        uint8_t Code;
        TMake Left, Right;
        // How many leading characters are compared; 0 means the whole text. With 2, 'abcdef'
        // equals 'ab', while with 0 'abc' does not. The length has no effect on the NULL rules,
        // which match those of the plain comparison.
        uint16_t Partial;
        bool CaseInsensitive;
        bool Expected;
    };
    const TPreparedCase cases[] = {
        {"prefix of two letters", ocEqual, S("abcdef"), S("ab"), 2, false, true},
        {"prefix differs", ocEqual, S("axcdef"), S("ab"), 2, false, false},
        {"prefix differs in case", ocEqual, S("ABcdef"), S("ab"), 2, false, false},
        {"prefix without case", ocEqual, S("ABcdef"), S("ab"), 2, true, true},
        {"<> prefix", ocNotEqual, S("abcdef"), S("ab"), 2, false, false},
        {"whole text", ocEqual, S("abc"), S("ab"), 0, false, false},
        {"whole text without case", ocEqual, S("ABC"), S("abc"), 0, true, true},
        {"memo prefix", ocEqual, M("abcdef"), S("abc"), 3, false, true},
        {"NULL = NULL", ocEqual, N(dtString, 5), NullC(), 0, false, true},
        {"NULL = text", ocEqual, N(dtString, 5), S(""), 0, false, false},
        {"NULL <> text", ocNotEqual, N(dtString, 5), S("a"), 1, false, true},
    };
    for (const TPreparedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPooledExpToken l = c.Left(), r = c.Right();
        TPooledExpToken result(AcquireExpToken());
        result->DataType = dtBoolean;
        // The result node is typed by hand, because the prepared form is called directly and not
        // through the Evaluate helper.
        result->SetDataSize(2);
        EvaluatePreparedCompare(c.Code, *l, *r, *result, c.Partial, c.CaseInsensitive, 0, 0);
        EXPECT_EQ(ValueOf<int16_t>(*result), c.Expected ? 1 : 0);
    }
    // Other codes leave the result alone.
    TPooledExpToken l = Str("a"), r = Str("a");
    TPooledExpToken result(AcquireExpToken());
    // Four bytes of pattern under a type that is not boolean show that neither a truth value nor a
    // zero was written.
    result->DataType = dtInteger;
    result->SetDataSize(4);
    std::memset(result->Value(), 0x5A, 4);
    EvaluatePreparedCompare(ocLess, *l, *r, *result, 0, false, 0, 0);
    EXPECT_EQ(ValueOf<uint32_t>(*result), 0x5A5A5A5Au);
}

}  // namespace

namespace {

// Mixed numeric types, both operand orders: every pair is ordered one way only,
// the order does not depend on which side a value stands, and + and x commute.
TEST(Gen3ExprOperators, MixedNumericPairsAreConsistent) {
    // A fixed seed makes every run draw the same pairs, so the round number in a failure message
    // is enough to find the pair again.
    std::mt19937 random(4411);
    const auto draw = [&random]() -> TPooledExpToken {
        // The remainder 0 to 2000 is shifted to -1000 to 1000, so both signs and zero occur.
        const int64_t n = int64_t(random() % 2001) - 1000;  // small enough for every type and currency
        switch (random() % 6) {
        case 0: return Small(int16_t(n));
        case 1: return Int(int32_t(n * 1000));
        // A word has no sign, so the magnitude is taken; a cast of -1 would otherwise give 65535.
        case 2: return Word(uint16_t(n < 0 ? -n : n));
        case 3: return Large(n * 100000);
        case 4: return Float(double(n) / 8);
        // Eighths are exact in binary, so the float operands themselves carry no rounding error
        // into the comparisons.
        default: return Bcd(n * 25, uint8_t(random() % 5));
        }
    };
    const auto holds = [](uint8_t code, const TExpToken& l, const TExpToken& r) {
        // Evaluates anew on each call and accepts 1 as the only form of true.
        return ValueOf<int16_t>(*Evaluate(code, l, r)) == 1;
    };
    for (int i = 0; i < 3000; ++i) {
        TPooledExpToken a = draw(), b = draw();
        SCOPED_TRACE(testing::Message() << "types " << int(a->DataType) << " and " << int(b->DataType) << ", round "
                                        << i);
        const bool less = holds(ocLess, *a, *b), equal = holds(ocEqual, *a, *b), greater = holds(ocGreater, *a, *b);
        // Exactly one of <, = and > must hold. Two of them, or none, would mean that the operators
        // convert the same pair in different ways.
        ASSERT_EQ(int(less) + int(equal) + int(greater), 1);
        // Swapping the operands must mirror the answer. This covers the code for both type orders,
        // such as integer with packed decimal and packed decimal with integer.
        ASSERT_EQ(holds(ocGreater, *b, *a), less);
        ASSERT_EQ(holds(ocEqual, *b, *a), equal);
        ASSERT_EQ(holds(ocLessEqual, *a, *b), less || equal);
        ASSERT_EQ(holds(ocNotEqual, *a, *b), !equal);
        // Only these two are commutative. Products of two integers may pass the int32 range, but
        // they wrap alike in both orders.
        for (uint8_t code : {ocAdd, ocMultiply}) {
            TPooledExpToken ab = Evaluate(code, *a, *b), ba = Evaluate(code, *b, *a);
            ASSERT_EQ(ab->DataType, ba->DataType);
            // Compared by value through the equality checked above, so the two results need not
            // agree in every byte of their buffers.
            ASSERT_TRUE(holds(ocEqual, *ab, *ba)) << "code " << int(code);
        }
    }
}

}  // namespace
