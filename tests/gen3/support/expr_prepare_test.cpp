/*
 * Runs filter texts through parsing, binding and preparation, and checks the prepared tree that
 * comes out: string compares gain a prefix length or a case flag, and column-free operands are
 * folded into the column's type. Binding has to come first because it gives the columns the types
 * that folding converts to. The fixture keeps the bound and the prepared tree side by side, so a
 * test can look at the prepared shape, evaluate it over a hand-filled record, or hold it against
 * the bound tree. The two tests without the fixture call the wildcard check and the folding
 * directly.
 */
#include "gen3/support/expr_prepare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_operators_values.h"
#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"
#include "tests/gen3/support/expr_test_table.h"

using namespace varnok3;
using namespace varnok3::exprtest;

namespace {

// The tests fill this by position, so {true, false} means no partial compare with case respected.
// Swapping the fields would change those lists without a compile error.
struct TOptions {
    bool NoPartialCompare = false;
    bool CaseInsensitive = false;
};

class Gen3Prepare : public ::testing::Test {
protected:
    TTestTable Table;
    TTree Bound;
    TTree Prepared;

    // The returned reference points into Prepared and is good only until the next call, which
    // first frees both trees. Finish with one result before preparing another text.
    const TExpToken& Prepare(const std::string& text, TOptions options = {}) {
        FreeExpression(Bound.Root);
        FreeExpression(Prepared.Root);
        Bound.Root = ParseText(text, nullptr);
        TBindContext context = BindContextFor(TBindCaller::bcFilter);
        context.ResolverObject = &Table;
        context.Resolver = &TTestTable::Resolve;
        BindExpression(context, Bound.Root, nullptr);
        Prepared.Root = PrepareFilterTree(Bound.Root, nullptr, &TTestTable::Read, options.NoPartialCompare,
                                          options.CaseInsensitive, 0, 0);
        return *Prepared.Root;
    }
};

// The wildcards must form one unbroken run at the end, with some text before it and no wildcard in
// that text. So 'ab**' qualifies, while 'a*b*' and '**' don't.
TEST(Gen3HasTrailingWildcard, OnlyAFinalRunAfterSomeText) {
    struct TCase {
        const char* Text;
        char Wildcard;
        bool Expected;
    } cases[] = {
        {"ab*", '*', true},  {"ab**", '*', true}, {"a*", '*', true},   {"*ab", '*', false},
        {"a*b*", '*', false}, {"ab", '*', false}, {"*", '*', false},   {"", '*', false},
        {"**", '*', false},  {"Sm%", '%', true},  {"Sm*", '%', false}, {"S%m%", '%', false},
    };
    for (const TCase& c : cases) EXPECT_EQ(HasTrailingWildcard(c.Text, c.Wildcard), c.Expected) << c.Text;
}

TEST_F(Gen3Prepare, FilterOptionsMakePreparedStringCompares) {
    const TOptions none, noPartial{true, false}, ci{false, true}, both{true, true};
    // Braces mark a prepared compare, parentheses an unchanged binary operator. The number is the
    // count of leading characters that decide: 'Sm**' loses both stars and leaves Sm with 2, and
    // with case ignored 'a*b*' loses only the last star and leaves a*b with 3. The options steer
    // '=' but not LIKE, so 'Sm%%' under both of them still gives a prefix of 2 with case
    // respected.
    struct TCase {
        const char* Text;
        TOptions Options;
        const char* Prepared;
    } cases[] = {
        {"Name = 'Sm*'", none, "{= Name Sm 2}"},
        {"Name = 'Sm*'", noPartial, "{= Name Sm* 0}"},
        {"Name = 'Sm**'", none, "{= Name Sm 2}"},
        {"Name <> 'Sm*'", none, "{< > Name Sm 2}"},
        {"Name = '*Sm'", none, "(= Name *Sm)"},
        {"Name = 'S*m*'", none, "(= Name S*m*)"},
        {"Name > 'Sm*'", ci, "(> Name Sm*)"},
        {"Name = 'smith'", ci, "{= Name smith 0 ci}"},
        {"Name = 'a*b*'", ci, "{= Name a*b 3 ci}"},
        {"Name = '*'", ci, "{= Name  0 ci}"},
        {"Name = 'Sm*'", both, "{= Name Sm* 0 ci}"},
        {"Name = 'smith'", noPartial, "(= Name smith)"},
        {"Name = 'S' + 'm*'", none, "{= Name Sm 2}"},
        {"Age = 3 OR NOT Name = 'x*'", none, "(OR (= Age 3) (NOT {= Name x 1}))"},
        {"Name LIKE 'Sm%'", none, "{= Name Sm 2}"},
        {"Name LIKE 'Sm%%'", both, "{= Name Sm 2}"},
        {"Name NOT LIKE 'Sm%'", none, "{<> Name Sm 2}"},
        {"Name LIKE 'S_m%'", none, "LIKE[Name S_m%]"},
        {"Name LIKE '%m'", none, "LIKE[Name %m]"},
        {"Name LIKE 'Sm'", none, "LIKE[Name Sm]"},
        {"Name LIKE City", none, "LIKE[Name City]"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Dump(&Prepare(c.Text, c.Options)), c.Prepared) << c.Text;
        // The parent links must lead through the prepared tree itself, with null at its root, and
        // not back to nodes of the bound tree.
        ExpectParentLinks(Prepared.Root, nullptr);
    }
    // The prepared constant's size follows its text.
    EXPECT_EQ(Prepare("Name = 'Sm**'").Right->DataSize, 3);
}

TEST_F(Gen3Prepare, PreparedComparesSelectAsTheyShould) {
    TTestRecord record;
    const auto matches = [&](const std::string& name) {
        record.SetText(1, name);
        return Holds(*Prepared.Root, record);
    };
    Prepare("Name = 'Sm*'");
    EXPECT_TRUE(matches("Smith"));
    EXPECT_TRUE(matches("Sm"));
    EXPECT_FALSE(matches("Sam"));
    // A value shorter than the prefix must fail and not match on the one letter it has.
    EXPECT_FALSE(matches("S"));
    Prepare("Name = 'Sm*'", {true, false});
    EXPECT_FALSE(matches("Smith"));
    EXPECT_TRUE(matches("Sm*"));
    Prepare("Name = 'smith'", {false, true});
    EXPECT_TRUE(matches("SMITH"));
    EXPECT_FALSE(matches("Smithe"));
    Prepare("Name NOT LIKE 'Sm%'");
    EXPECT_FALSE(matches("Smith"));
    EXPECT_TRUE(matches("Sam"));
    record.SetNull(1);
    EXPECT_TRUE(Holds(*Prepared.Root, record));  // NOT LIKE with a NULL value holds
}

// Case is ignored only if the column and each value compared with it are under UPPER. One plain
// item prevents it, as 'B' does in the IN list, and LOWER on both sides doesn't count.
TEST_F(Gen3Prepare, UpperOverAColumnAgainstUpperIsCaseInsensitive) {
    EXPECT_EQ(Prepare("UPPER(Name) = UPPER('smith')").CaseInsensitive, 1);
    // The operator stays a plain binary one, and Dump prints the case flag only for prepared
    // compares, so the flag has to be read from the node.
    EXPECT_EQ(Dump(Prepared.Root), "(= UPPER[Name] SMITH)");
    EXPECT_EQ(Prepare("LOWER(Name) = LOWER('smith')").CaseInsensitive, 0);
    EXPECT_EQ(Prepare("UPPER(Name) = 'SMITH'").CaseInsensitive, 0);
    EXPECT_EQ(Prepare("UPPER(Name) = UPPER(City)").CaseInsensitive, 1);
    EXPECT_EQ(Prepare("UPPER(Name) LIKE UPPER('sm%')").CaseInsensitive, 1);
    EXPECT_EQ(Dump(Prepared.Root), "{= UPPER[Name] SM 2 ci}");
    EXPECT_EQ(Prepare("UPPER(Name) IN (UPPER('a'), UPPER(City))").CaseInsensitive, 1);
    EXPECT_EQ(Prepare("UPPER(Name) IN (UPPER('a'), 'B')").CaseInsensitive, 0);
    EXPECT_EQ(Prepare("UPPER(Name) BETWEEN UPPER('a') AND UPPER('b')").CaseInsensitive, 1);
}

template <class T>
T ValueOf(const TExpToken& node) {
    return exprvalue::Read<T>(node);
}

// Constants folded into the column's type never change an answer.
TEST_F(Gen3Prepare, ComparisonsFoldTheirConstantExactly) {
    // (= TRUE FALSE) selects no record, (= TRUE TRUE) selects each one, NULL included, and (<>
    // Small NULL) selects those with a value. Small has 16 bits and can't exceed 70000, so Small
    // <= 70000 only asks whether there is a value; W is unsigned, which does the same for -1.
    // Amount keeps two decimals and can't equal 19.995, and a date can't equal noon.
    struct TCase {
        const char* Text;
        const char* Prepared;
    } cases[] = {
        {"Age = 2.9", "(= TRUE FALSE)"},
        {"Age <> 2.9", "(= TRUE TRUE)"},
        {"Small = 70000", "(= TRUE FALSE)"},
        {"Small <> 70000", "(= TRUE TRUE)"},
        {"Small > 70000", "(= TRUE FALSE)"},
        {"Small <= 70000", "(<> Small NULL)"},
        {"Small > -70000", "(<> Small NULL)"},
        {"W < -1", "(= TRUE FALSE)"},
        {"W >= -1", "(<> W NULL)"},
        {"Amount = 19.995", "(= TRUE FALSE)"},
        {"Born = CAST('2001-01-31 12:00:00' AS TIMESTAMP)", "(= TRUE FALSE)"},
    };
    for (const TCase& c : cases) EXPECT_EQ(Dump(&Prepare(c.Text)), c.Prepared) << c.Text;

    // Between two integers: < and >= take the ceiling, > and <= the floor.
    struct TNeighbour {
        const char* Text;
        int32_t Value;
    } neighbours[] = {
        {"Age > 2.9", 2}, {"Age <= 2.9", 2}, {"Age < 2.9", 3}, {"Age >= 2.9", 3},
        {"Age > -2.5", -3}, {"Age >= -2.5", -2}, {"Age = 3.0", 3}, {"Age > 1.5E0 * 2", 3},
    };
    // Age > 2.9 becomes Age > 2 and Age < 2.9 becomes Age < 3, which select the same whole
    // numbers. Just cutting off the fraction would not do below zero: Age > -2.5 would become Age
    // > -2 and lose the value -2.
    for (const TNeighbour& c : neighbours) {
        const TExpToken& root = Prepare(c.Text);
        ASSERT_EQ(root.Right->DataType, dtInteger) << c.Text;
        EXPECT_EQ(ValueOf<int32_t>(*root.Right), c.Value) << c.Text;
        EXPECT_EQ(root.Right->DataSize, 4) << c.Text;
    }

    // A float that denotes a decimal is that decimal; others fall between.
    const TExpToken& decimal = Prepare("Amount = 19.99");
    ASSERT_EQ(decimal.Right->DataType, dtBCD);
    EXPECT_EQ(decimal.Right->Scale, 2);
    // The currency value counts ten-thousandths, so 19.99 is 199900. With two decimals, 19.995
    // lies between 19.99 and 20.00, which gives 199900 for > and 200000 for <.
    EXPECT_EQ(exprvalue::ReadCurrency(*decimal.Right), 199900);
    EXPECT_EQ(exprvalue::ReadCurrency(*Prepare("Amount > 19.995").Right), 199900);
    EXPECT_EQ(exprvalue::ReadCurrency(*Prepare("Amount < 19.995").Right), 200000);

    const TExpToken& day = Prepare("Born >= CAST('2001-01-31 12:00:00' AS TIMESTAMP)");
    ASSERT_EQ(day.Right->DataType, dtDate);
    // Noon on 31 January 2001 lies between days 730516 and 730517. A date stands for its midnight,
    // so the first one not before noon is the later day.
    EXPECT_EQ(ValueOf<int32_t>(*day.Right), 730517);
    const TExpToken& stamp = Prepare("Stamp > Born + 0 AND Stamp = CAST('2001-01-31' AS DATE)");
    ASSERT_EQ(stamp.Right->Right->DataType, dtTimestamp);
    EXPECT_EQ(ValueOf<double>(*stamp.Right->Right), 730516.0 * 86400000.0);
    const TExpToken& price = Prepare("Price > 3");
    ASSERT_EQ(price.Right->DataType, dtFloat);
    EXPECT_EQ(ValueOf<double>(*price.Right), 3.0);
    EXPECT_EQ(price.Right->SubType, subMoney);

    // NULL is kept as it is; a string is never converted.
    const TExpToken& null = Prepare("Age = NULL");
    EXPECT_EQ(null.Right->DataType, dtNull);
    EXPECT_EQ(null.Right->IsNull, 1);
}

TEST_F(Gen3Prepare, FoldedComparisonsSelectWhatTheUnfoldedOnesSelect) {
    TTestRecord record;
    struct TCase {
        const char* Text;
        int32_t Age;  // the ages 1..4 and NULL (0) it selects, as bits 1..4 and bit 0
        int Selected;
    } cases[] = {
        {"Age > 2.9", 0, 0b11000},  {"Age >= 2.9", 0, 0b11000}, {"Age < 2.9", 0, 0b00110},
        {"Age = 2.9", 0, 0},        {"Age <> 2.9", 0, 0b11111}, {"Age < 1E10", 0, 0b11110},
        {"Age > 1E10", 0, 0},       {"Age <> 1E10", 0, 0b11111}, {"Age IN (2.5, 3)", 0, 0b01000},
        {"Age BETWEEN 1.5 AND 3.5", 0, 0b01100}, {"Age NOT BETWEEN 1.5 AND 1E10", 0, 0b00011},
    };
    // Each round sets field 4, Age, to NULL or to 1 through 4 and collects the selected ones as
    // bits: Age > 2.9 selects 3 and 4, which is 0b11000. NULL passes <> and NOT BETWEEN but fails
    // the other compares listed here.
    for (const TCase& c : cases) {
        Prepare(c.Text);
        int selected = 0;
        for (int age = 0; age <= 4; ++age) {
            if (age == 0) record.SetNull(4); else record.Set<int32_t>(4, age);
            if (Holds(*Prepared.Root, record)) selected |= 1 << age;
            // Folding has to agree with the unfolded compare for each single record, not just in
            // the final mask.
            EXPECT_EQ(Holds(*Prepared.Root, record), Holds(*Bound.Root, record)) << c.Text << " age " << age;
        }
        EXPECT_EQ(selected, c.Selected) << c.Text;
    }
}

TEST_F(Gen3Prepare, OperandsOfFunctionsAndListsAreFolded) {
    const TExpToken& substring = Prepare("SUBSTRING(Name FROM 1 + 1 FOR LENGTH('abc')) = 'x'");
    const TExpToken& function = *substring.Left;
    ASSERT_EQ(function.Arguments.size(), 3u);
    EXPECT_EQ(function.Arguments[0]->TokenClass, tcColumnName);
    EXPECT_EQ(function.Arguments[1]->TokenClass, tcConstantValue);
    EXPECT_EQ(ValueOf<int32_t>(*function.Arguments[1]), 2);
    EXPECT_EQ(ValueOf<int32_t>(*function.Arguments[2]), 3);

    // Items the column's type holds are converted; others keep their own type.
    const TExpToken& list = Prepare("Small IN (2.0, 2.5, 70000, Age)");
    // Argument 0 is the column itself, so the items start at 1. Equality allows no rounding: 2.0
    // fits a 16-bit integer exactly, but 2.5 and 70000 don't and stay as they are.
    EXPECT_EQ(list.Arguments[1]->DataType, dtSmallInt);
    EXPECT_EQ(list.Arguments[2]->DataType, dtFloat);
    EXPECT_EQ(list.Arguments[3]->DataType, dtInteger);
    EXPECT_EQ(list.Arguments[4]->TokenClass, tcColumnName);
    // The lower bound acts like >=, so 1.5 moves up to 2. The upper bound lies outside the
    // column's range and keeps its integer type.
    const TExpToken& between = Prepare("Small BETWEEN 1.5 AND 70000");
    EXPECT_EQ(between.Arguments[1]->DataType, dtSmallInt);
    EXPECT_EQ(ValueOf<int16_t>(*between.Arguments[1]), 2);
    EXPECT_EQ(between.Arguments[2]->DataType, dtInteger);

    // A non-comparison operator keeps its operands as they are.
    EXPECT_EQ(Dump(&Prepare("Age + (1 + 2) > 5")), "(> (+ Age (+ 1 2)) 5)");
    // The sum contains a column and can't be folded as a whole, and folding doesn't reach down to
    // the 1 + 2 inside it.
    EXPECT_EQ(Prepared.Root->Left->Right->TokenClass, tcBinaryOperator);
}

TEST_F(Gen3Prepare, TheBoundTreeIsNotChanged) {
    for (const char* text : {"Name = 'Sm*' AND Age > 2.9", "Name LIKE 'Sm%' OR Small IN (1.5, 2)",
                             "UPPER(Name) = UPPER('a') AND Amount = 19.99"}) {
        TTree copy;
        Prepare(text, {false, true});
        // A deep copy, taken between two preparations of the same bound tree. SameExpression later
        // compares the constants by their bytes as well.
        copy.Root = CopyExpression(Bound.Root);
        FreeExpression(Prepared.Root);
        Prepared.Root = PrepareFilterTree(Bound.Root, nullptr, &TTestTable::Read, false, true, 0, 0);
        EXPECT_TRUE(SameExpression(copy.Root, Bound.Root)) << text;
    }
}

TEST(Gen3FoldConstantSubtree, ConvertsOnlyWhatTheTypeHolds) {
    // Unlike a comparison, this call doesn't round to a neighbour: 2.0 becomes an integer for Age,
    // but 2.9 stays a float and 70000 stays an integer for Small. A timestamp at midnight loses
    // nothing as a date, so it is converted.
    TTestTable table;
    struct TCase {
        const char* Target;  // a column
        const char* Value;   // a column-free expression
        uint8_t Type;        // the folded value's type
    } cases[] = {
        {"Age", "2.0", dtInteger},  {"Age", "2.9", dtFloat},     {"Small", "70000", dtInteger},
        {"Small", "7", dtSmallInt}, {"Price", "7", dtFloat},     {"Amount", "7", dtBCD},
        {"Age", "'7'", dtString},   {"Age", "NULL", dtNull},     {"Born", "CAST('2001-01-31' AS TIMESTAMP)", dtDate},
    };
    for (const TCase& c : cases) {
        TTree target, value;
        target.Root = ParseText(c.Target, nullptr);
        value.Root = ParseText(c.Value, nullptr);
        TBindContext context = BindContextFor(TBindCaller::bcFilter);
        context.ResolverObject = &table;
        context.Resolver = &TTestTable::Resolve;
        BindExpression(context, target.Root, nullptr);
        BindExpression(context, value.Root, nullptr);
        TPooledExpToken folded = FoldConstantSubtree(*target.Root, *value.Root, nullptr, 0, 0, nullptr);
        EXPECT_EQ(folded->DataType, c.Type) << c.Target << " " << c.Value;
        EXPECT_EQ(folded->TokenClass, tcConstantValue);
    }
}

}  // namespace
