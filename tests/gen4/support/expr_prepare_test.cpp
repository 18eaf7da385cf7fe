// The shape of prepared filter trees, and the wildcard test they use.
#include <gtest/gtest.h>

#include "gen4/support/expr_evaluator.h"
#include "tests/gen4/support/expr_eval_test_support.h"
#include "tests/gen4/support/expr_test_support.h"

namespace varnok4 {
namespace {

using evaltest::TestTable;

// Checks how filter text is rewritten by PrepareFilterTree, comparing node fields and a text dump
// of the result with expected values. Each filter is parsed and typed against one shared table,
// then prepared with a pair of options. The cases cover prefix compares, case folding, constant
// folding and constants that do not fit the column. A comparison decided in advance shows up as
// two `true` constants joined by `=` when it holds and by `<>` when it cannot.
TestTable& Table() {
    static TestTable table({
        {"S", dtString, dstNone, 21},
        {"EvenOrOdd", dtString, dstNone, 5},
        {"I", dtInteger},
        {"SI", dtSmallInt},
    });
    return table;
}

struct Options {
    bool caseInsensitive = false;
    bool noPartialCompare = false;
};

TExpressionPtr Prepared(const std::string& text, Options options = {}) {
    TExpressionPtr tree = evaltest::ParseTyped(text, Table());
    // `tree` is destroyed when this returns, so the prepared tree must not point into it. The
    // tests that inspect the result depend on that.
    return PrepareFilterTree(tree.get(), &Table(), &TestTable::ReadColumn, 0,
                             options.caseInsensitive, options.noPartialCompare);
}

std::string Dump(const TExpToken* node) { return exprtest::DumpTree(node); }

TEST(ExpressionPrepare, TrailingStarsBecomePartialCompares) {
    TExpressionPtr p = Prepared("S = 'ab*'");
    // The star is cut from the constant and the prefix length moves to the node: 'ab*' leaves
    // 'ab', PartialLength 2, and a DataSize of 3 with the terminator.
    EXPECT_EQ(p->TokenClass, tcCompareOperator);
    EXPECT_EQ(p->PartialLength, 2);
    EXPECT_EQ(p->CaseInsensitive, 0);
    EXPECT_EQ(Dump(p->Right), "'ab'");
    EXPECT_EQ(p->Right->DataSize, 3);

    p = Prepared("S = 'ab*'", {.noPartialCompare = true});
    EXPECT_EQ(p->TokenClass, tcCompareOperator);  // a compare node, whole value
    EXPECT_EQ(p->PartialLength, 0);
    EXPECT_EQ(Dump(p->Right), "'ab*'");

    // The inner star rules out a prefix compare, since only one trailing run of stars may be
    // removed.
    p = Prepared("S = 'a*b*'");
    EXPECT_EQ(p->TokenClass, tcBinaryOperator);
    EXPECT_EQ(p->PartialLength, 0);

    // Without its stars this constant is an empty prefix, which every text starts with, so `<>` is
    // decided as false and the column drops out.
    p = Prepared("S <> '**'");
    EXPECT_EQ(p->TokenClass, tcBinaryOperator);
    EXPECT_EQ(Dump(p.get()), "(<>#4 true true)");
}

TEST(ExpressionPrepare, CaseInsensitiveOptionMakesCompareNodes) {
    // The test program's filter: case-insensitive, no partial compare.
    TExpressionPtr p = Prepared("EvenOrOdd = 'Even'", {.caseInsensitive = true, .noPartialCompare = true});
    EXPECT_EQ(p->TokenClass, tcCompareOperator);
    EXPECT_EQ(p->CaseInsensitive, 1);
    EXPECT_EQ(p->PartialLength, 0);

    p = Prepared("EvenOrOdd = 'Even'");
    EXPECT_EQ(p->TokenClass, tcBinaryOperator);

    // UPPER of a column against UPPER of a constant marks the comparison.
    p = Prepared("UPPER(S) = UPPER('ab')");
    EXPECT_EQ(p->TokenClass, tcBinaryOperator);
    EXPECT_EQ(p->CaseInsensitive, 1);
    EXPECT_EQ(Dump(p->Right), "'AB'");  // folded once
    // The functions on the two sides differ, so the comparison is not marked.
    p = Prepared("UPPER(S) = LOWER('ab')");
    EXPECT_EQ(p->CaseInsensitive, 0);
    p = Prepared("UPPER(S) IN (UPPER('a'), UPPER('b'))");
    EXPECT_EQ(p->CaseInsensitive, 1);
}

TEST(ExpressionPrepare, LikeWithALiteralPrefixBecomesAPrefixCompare) {
    struct Case {
        const char* text;
        const char* shape;  // "compare n 'prefix'", "like", or the dump of a constant verdict
    };
    // C++ and SQL escaping stack here: 'a\\%b%' reaches the parser as a\%b%, whose prefix is the
    // three characters a%b. In '\\%' the only percent is escaped, so there is no wildcard to strip
    // and the LIKE stays.
    const Case cases[] = {
        {"S LIKE 'ab%'", "compare = 2 'ab'"},
        {"S LIKE 'ab%%'", "compare = 2 'ab'"},
        {"S NOT LIKE 'ab%'", "compare <> 2 'ab'"},
        {"S LIKE 'a\\%b%' ESCAPE '\\'", "compare = 3 'a%b'"},
        {"S LIKE 'a\\\\%' ESCAPE '\\'", "compare = 2 'a\\'"},
        {"S LIKE '\\%' ESCAPE '\\'", "like"},
        {"S LIKE 'a_c%'", "like"},
        {"S LIKE 'a\\_c%' ESCAPE '\\'", "like"},  // any '_' keeps the LIKE
        {"S LIKE '%ab'", "like"},
        {"S LIKE 'a%b%'", "like"},
        {"S LIKE 'ab'", "like"},
        {"S LIKE '%'", "(=#3 true true)"},
        {"S NOT LIKE '%%'", "(<>#4 true true)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TExpressionPtr p = Prepared(c.text);
        std::string shape;
        if (p->TokenClass == tcCompareOperator)
            shape = std::string("compare ") + (p->Code == ocEqual ? "=" : "<>") + " " +
                    std::to_string(p->PartialLength) + " " + Dump(p->Right);
        else if (p->TokenClass == tcExtendedOperator)
            shape = "like";
        else
            shape = Dump(p.get());
        EXPECT_EQ(shape, c.shape);
        if (p->TokenClass == tcCompareOperator) {
            // A LIKE keeps its operands in Arguments and a compare uses Left and Right, so a
            // converted node must not be left with both.
            EXPECT_TRUE(p->Arguments.empty());
            EXPECT_EQ(p->Right->DataSize, p->PartialLength + 1);
        }
    }
}

TEST(ExpressionPrepare, ColumnFreeOperandsAreFoldedOnce) {
    // Folding replaces a whole column-free subtree with its value, while a subtree holding a
    // column keeps its operator and only its constant parts shrink.
    EXPECT_EQ(Dump(Prepared("-5 < I").get()), "(<#6 i-5 col:I)");
    EXPECT_EQ(Dump(Prepared("NOT (1 = 2)").get()), "true");
    EXPECT_EQ(Dump(Prepared("I + (2 * 3) > 1").get()), "(>#5 (+#17 col:I i6) i1)");
    // A function that is itself prepared stays a function; a column-free
    // argument of it is folded.
    EXPECT_EQ(Dump(Prepared("ABS(I - ABS(-2)) = 1").get()), "(=#3 (ABS#70 (-#18 col:I i2)) i1)");
    // IN and BETWEEN items take the tested column's type.
    EXPECT_EQ(Dump(Prepared("SI IN (1, 2)").get()), "(IN#29 col:SI const?5 const?5)");
}

TEST(ExpressionPrepare, ConstantsTheColumnCannotHoldDecideOrMove) {
    // No integer equals 2.5, so `=` and `<>` are decided at once. For ordering the bound moves to
    // a whole number with the same meaning: I < 2.5 becomes I < 3, and I <= 2.5 becomes I <= 2.
    EXPECT_EQ(Dump(Prepared("I = 2.5").get()), "(<>#4 true true)");
    EXPECT_EQ(Dump(Prepared("I <> 2.5").get()), "(=#3 true true)");
    EXPECT_EQ(Dump(Prepared("I < 2.5").get()), "(<#6 col:I i3)");
    EXPECT_EQ(Dump(Prepared("I <= 2.5").get()), "(<=#8 col:I i2)");
    // 40000 is above the smallint maximum of 32767, so any value passes and what remains is a
    // comparison with null. The opposite test, `>=`, can never hold.
    EXPECT_EQ(Dump(Prepared("SI < 40000").get()), "(<>#4 col:SI null:5)");
    EXPECT_EQ(Dump(Prepared("SI >= 40000").get()), "(<>#4 true true)");
    // A BETWEEN bound beyond the range keeps its own type.
    EXPECT_EQ(Dump(Prepared("I BETWEEN 1.5 AND 1e10").get()), "(BETWEEN#33 col:I i2 f10000000000)");
}

TEST(ExpressionPrepare, TheInputTreeKeepsItsShape) {
    TExpressionPtr tree = evaltest::ParseTyped("S = 'ab*' AND I = 2.5 AND S LIKE 'x%'", Table());
    // The dump is taken before preparing. The last check shows that rewriting took place, without
    // which the equality would prove nothing.
    std::string before = Dump(tree.get());
    TExpressionPtr prepared = PrepareFilterTree(tree.get(), &Table(), &TestTable::ReadColumn, 0, false, false);
    EXPECT_EQ(Dump(tree.get()), before);
    EXPECT_NE(Dump(prepared.get()), before);
}

TEST(ExpressionPrepare, EndsWithUnescapedWildcard) {
    struct Case {
        const char* text;
        char wildcard;
        char escape;
        bool expected;
    };
    // The answer is true only if the unescaped wildcards form one run at the very end. In ab\%%
    // the first percent is escaped and the second counts; in %\%% the leading one spoils it.
    // Escape 0 means there is no escape character.
    const Case cases[] = {
        {"ab*", '*', 0, true},      {"ab**", '*', 0, true},    {"**", '*', 0, true},
        {"*", '*', 0, true},        {"a*b*", '*', 0, false},   {"*ab", '*', 0, false},
        {"ab", '*', 0, false},      {"", '*', 0, false},       {"ab\\%%", '%', '\\', true},
        {"a\\%b%", '%', '\\', true}, {"\\%", '%', '\\', false}, {"ab\\%", '%', '\\', false},
        {"%\\%%", '%', '\\', false}, {"ab\\", '%', '\\', false}, {"ab%", '%', '\\', true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EndsWithUnescapedWildcard(c.text, c.wildcard, c.escape), c.expected) << c.text;
}

}  // namespace
}  // namespace varnok4
