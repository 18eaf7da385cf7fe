/*
 * Exercises the expression tree node and the free functions that copy, compare, print, search,
 * rewrite and free trees of such nodes. The small builders below make trees by hand, so no parser
 * is involved. They return raw pointers: a node passes to a parent as operand or argument, and the
 * root goes into a TExpressionPtr or is released with FreeExpression. Several tests walk one node
 * through a series of states, so the order of their steps matters. The tests on reused memory
 * depend on many nodes being alive at once and then given back on a chosen thread.
 */
#include "gen4/support/expr_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gen4/support/collation.h"

using namespace varnok4;

namespace {

// Text is set along with Name because printing and comparing may look at either. The default
// position 1:1 differs from the 0:0 of a new node, which matters to the tests that compare
// positions.
TExpToken* Column(const char* name, int32_t line = 1, int32_t column = 1) {
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tcColumnName;
    node->Name = name;
    node->Text = name;
    node->Line = line;
    node->Column = column;
    return node;
}

// The data size counts the terminating zero, so "Even" takes 5 bytes. Text is the value between
// quotes with no doubling of inner quotes, so a caller that wants an SQL spelling passes the
// quotes already doubled.
TExpToken* StringConstant(const std::string& value) {
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tcConstantValue;
    node->DataType = dtString;
    node->Text = "'" + value + "'";
    // Sizing comes before the copy, since it is what guarantees a buffer large enough for the
    // value.
    node->SetDataSize(int32_t(value.size()) + 1);
    std::memcpy(node->Value, value.c_str(), value.size() + 1);
    return node;
}

TExpToken* IntConstant(int32_t value, int32_t line = 1, int32_t column = 1) {
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tcConstantValue;
    node->DataType = dtInteger;
    node->Text = std::to_string(value);
    node->SetDataSize(4);
    std::memcpy(node->Value, &value, 4);
    node->Line = line;
    node->Column = column;
    return node;
}

// Hands both operands to the new node; either may be null for an incomplete tree. Neither the
// position nor the Parent links of the operands are set, so a test that needs them fills them in
// itself.
TExpToken* Binary(uint8_t code, const char* text, TExpToken* left, TExpToken* right) {
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tcBinaryOperator;
    node->Code = code;
    node->Text = text;
    node->Left = left;
    node->Right = right;
    return node;
}

TExpToken* Unary(uint8_t code, const char* text, TExpToken* operand) {
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tcUnaryOperator;
    node->Code = code;
    node->Text = text;
    node->Left = operand;
    return node;
}

// Arguments take the index they have in the list, and a null entry still uses up its index, so the
// arguments after it keep their places.
TExpToken* Call(uint8_t tokenClass, uint8_t code, const char* text, std::initializer_list<TExpToken*> arguments) {
    TExpToken* node = TExpToken::Create();
    node->TokenClass = tokenClass;
    node->Code = code;
    node->Text = text;
    int32_t i = 0;
    for (TExpToken* argument : arguments) node->SetArgument(i++, argument);
    return node;
}

}  // namespace

// Requests from 1 to 1024 are rounded up to 1024, larger ones are taken exactly, and 0 releases
// the buffer. Each step starts from the size the previous one left: 2000 keeps 5000 only because
// 5000 was reached first.
TEST(ExpToken, ValueBufferSizing) {
    TExpressionPtr node(TExpToken::Create());
    EXPECT_EQ(node->BufferSize, 1024);
    EXPECT_EQ(node->DataSize, 0);
    EXPECT_EQ(node->TokenClass, 0);
    EXPECT_EQ(node->ArgumentCount(), 0);

    node->SetBufferSize(1);
    EXPECT_EQ(node->BufferSize, 1024);
    // Index 1000 lies inside the first 1024 bytes, so it must survive the move to the larger
    // buffer, while index 4999 exists only after it.
    node->Bytes()[1000] = 0x5A;
    node->SetBufferSize(5000);
    EXPECT_EQ(node->BufferSize, 5000);
    EXPECT_EQ(node->Bytes()[1000], 0x5A);  // growing keeps the contents
    EXPECT_EQ(node->Bytes()[4999], 0);     // and zeroes the new bytes
    node->SetBufferSize(2000);
    EXPECT_EQ(node->BufferSize, 5000);  // above 1024 it never shrinks
    node->SetBufferSize(10);
    EXPECT_EQ(node->BufferSize, 1024);  // but a small size shrinks it back
    node->SetBufferSize(0);
    EXPECT_EQ(node->BufferSize, 0);
    EXPECT_EQ(node->Value, nullptr);
    node->SetBufferSize(3);
    EXPECT_EQ(node->BufferSize, 1024);
}

// A buffer a node gives back, whichever way, serves a later node of this
// thread as a new one: every byte zero, and never two live nodes at once. A
// thread that ends frees what it kept (the sanitizer build reports a leak).
TEST(ExpToken, GivenBackBuffersServeLaterNodesAsNewOnes) {
    // GiveBack is a plain function pointer, so the lambdas below cannot capture anything. It takes
    // the owning pointer by reference because some ways reset it.
    struct Way {
        const char* Name;
        void (*GiveBack)(TExpressionPtr&);
    };
    // The last way goes through two buffers per node: the one of 5000 bytes, dirtied and then
    // dropped by the shrink to 1024, and the small one released with the node.
    const Way ways[] = {
        {"freed", [](TExpressionPtr& node) { node.reset(); }},
        {"emptied", [](TExpressionPtr& node) { node->SetBufferSize(0); }},
        {"shrunk, then freed",
         [](TExpressionPtr& node) {
             node->SetBufferSize(5000);
             std::memset(node->Value, 0xA5, 5000);
             node->SetBufferSize(10);
             node.reset();
         }},
    };
    // More nodes than any list of given-back buffers holds.
    constexpr int Nodes = 150;
    // Looks at the whole buffer rather than at DataSize, which is 0 in a new node and would leave
    // nothing to check.
    const auto allZero = [](const TExpToken& node) {
        return std::all_of(node.Bytes(), node.Bytes() + node.BufferSize, [](uint8_t b) { return b == 0; });
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.Name);
        std::vector<TExpressionPtr> nodes;
        // Filling each buffer with 0xA5 makes leftovers visible: a buffer handed out again without
        // being cleared fails the zero check below.
        for (int i = 0; i < Nodes; ++i) {
            nodes.emplace_back(TExpToken::Create());
            std::memset(nodes.back()->Value, 0xA5, size_t(nodes.back()->BufferSize));
        }
        // The whole batch is given back before the first later node is made, so that reuse meets
        // as many waiting buffers as possible.
        for (TExpressionPtr& node : nodes) way.GiveBack(node);
        std::vector<TExpressionPtr> later;
        std::set<const void*> buffers;
        for (int i = 0; i < Nodes; ++i) {
            later.emplace_back(TExpToken::Create());
            // Odd nodes drop their first buffer and ask for another, so buffers obtained through
            // SetBufferSize are checked as well as those that come with Create.
            if (i % 2 == 1) {
                later.back()->SetBufferSize(0);
                later.back()->SetBufferSize(3);
            }
            ASSERT_EQ(later.back()->BufferSize, DefaultValueBufferSize);
            EXPECT_TRUE(allZero(*later.back())) << "node " << i;
            // The later nodes stay alive until the round ends, so an address that is already in
            // the set would mean two live nodes sharing one buffer.
            EXPECT_TRUE(buffers.insert(later.back()->Value).second) << "node " << i;
        }
        // An emptied node keeps no buffer of its own.
        for (const TExpressionPtr& node : nodes) {
            // Nodes that were reset are null here and are skipped; those that were emptied still
            // exist and must have no buffer.
            if (node) {
                EXPECT_EQ(node->Value, nullptr);
            }
        }
    }
    // The vector is destroyed when the lambda returns, so the ten nodes are given back on the new
    // thread itself, just before it ends.
    std::thread([] {
        std::vector<TExpressionPtr> nodes;
        for (int i = 0; i < 10; ++i) nodes.emplace_back(TExpToken::Create());
    }).join();
}

// The memory of freed nodes serves this thread's later nodes: each such node
// is whole and new, no two live nodes share memory, and nodes freed on another
// thread than the one that made them are kept there.
TEST(ExpToken, FreedNodesServeLaterNodesAsNewOnes) {
    constexpr int Nodes = 100;  // more than a thread keeps
    // Gives the fields values other than those of a new node, so that anything left over in reused
    // memory shows up in the checks below.
    const auto made = [] {
        std::vector<TExpressionPtr> nodes;
        for (int i = 0; i < Nodes; ++i) {
            nodes.emplace_back(TExpToken::Create());
            TExpToken& node = *nodes.back();
            // Forty characters exceed the in-place storage of the common standard library strings,
            // so these texts live on the heap and a string that is not destroyed shows up as a
            // leak.
            node.Text = node.Name = node.TableName = std::string(40, 'n');
            node.TokenClass = tcFunctionName;
            node.Code = ocSum;
            node.Line = node.Column = 7;
            node.Reference = &node;
            // Each root also owns a left operand and an argument at index 2, so 100 roots stand
            // for 300 nodes to be freed.
            node.Left = TExpToken::Create();
            node.SetArgument(2, TExpToken::Create());
        }
        return nodes;
    };
    std::vector<TExpressionPtr> first = made();
    std::set<const void*> freed;
    // Addresses are noted before the nodes are freed and are only compared afterwards, not
    // followed. Children are not noted, so a later node placed in a child's memory does not count
    // as reused.
    for (const TExpressionPtr& node : first) freed.insert(node.get());
    first.clear();
    std::set<const void*> live;
    int reused = 0;
    std::vector<TExpressionPtr> later;
    for (int i = 0; i < Nodes; ++i) {
        later.emplace_back(TExpToken::Create());
        const TExpToken& node = *later.back();
        EXPECT_TRUE(live.insert(&node).second) << "node " << i;
        reused += freed.count(&node) != 0 ? 1 : 0;
        EXPECT_TRUE(node.Text.empty() && node.Name.empty() && node.TableName.empty()) << "node " << i;
        EXPECT_EQ(node.TokenClass, 0);
        EXPECT_EQ(node.Code, 0);
        EXPECT_EQ(node.Line, 0);
        EXPECT_EQ(node.Reference, nullptr);
        EXPECT_EQ(node.Left, nullptr);
        EXPECT_EQ(node.ArgumentCount(), 0);
        EXPECT_EQ(node.BufferSize, DefaultValueBufferSize);
    }
    // Some reuse is enough: a thread keeps fewer nodes than are freed here, and part of what it
    // keeps may be children's memory.
    EXPECT_GT(reused, 0);
    std::vector<TExpressionPtr> elsewhere = made();
    // The lambda works on the vector by reference, so the join must come before the vector goes
    // out of scope.
    std::thread([&elsewhere] { elsewhere.clear(); }).join();
}

// The value's size and the buffer's size are separate: after SetBufferSize(0) the data size is
// still 5000, so a shortcut for an unchanged size has to look at the buffer too. Setting 4 bytes
// then shrinks the buffer to the 1024 minimum.
TEST(ExpToken, SetDataSizeNeverLeavesTheValueLargerThanItsBuffer) {
    TExpressionPtr node(TExpToken::Create());
    node->SetDataSize(5000);
    EXPECT_EQ(node->BufferSize, 5000);
    EXPECT_EQ(node->DataSize, 5000);
    node->SetDataSize(5000);  // same size, buffer large enough: nothing happens
    EXPECT_EQ(node->BufferSize, 5000);
    node->SetBufferSize(0);
    node->SetDataSize(5000);  // same size but no buffer: it grows
    EXPECT_EQ(node->BufferSize, 5000);
    node->SetDataSize(4);
    EXPECT_EQ(node->BufferSize, 1024);
    EXPECT_EQ(node->DataSize, 4);
}

// Setting index 5 on a node without arguments extends the list to 6 entries and fills 0 to 4 with
// null. Reading a negative index or one past the end gives null instead of failing.
TEST(ExpToken, Arguments) {
    TExpressionPtr node(TExpToken::Create());
    EXPECT_EQ(node->GetArgument(0), nullptr);
    EXPECT_EQ(node->GetArgument(-1), nullptr);
    TExpToken* argument = IntConstant(7);
    node->SetArgument(5, argument);
    ASSERT_EQ(node->ArgumentCount(), 6);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(node->GetArgument(i), nullptr) << i;
    EXPECT_EQ(node->GetArgument(5), argument);
    EXPECT_EQ(node->GetArgument(6), nullptr);  // index equal to the count
}

TEST(ExpToken, AssignIsShallowAndSkipsPositionAndStreamFields) {
    TExpressionPtr source(Binary(ocAdd, "+", Column("A"), IntConstant(1)));
    source->SetArgument(1, Column("B"));
    source->Line = 3;
    source->Column = 9;
    source->Name = "n";
    source->TableName = "t";
    source->PartialLength = 4;
    source->EstimatedCost = 1LL << 40;
    source->WritePosition = 77;
    source->SetDataSize(3000);
    source->Bytes()[2999] = 0x11;
    TExpToken* outer = TExpToken::Create();
    // BindSource is a link without ownership: outer is released by hand at the end and not along
    // with source.
    source->BindSource = outer;

    // Held as a raw pointer because a TExpressionPtr would free the children that source still
    // owns.
    TExpToken* copy = TExpToken::Create();
    copy->Assign(*source);
    EXPECT_EQ(copy->Left, source->Left);  // the same child nodes
    EXPECT_EQ(copy->Right, source->Right);
    EXPECT_EQ(copy->Arguments, source->Arguments);
    EXPECT_EQ(copy->Text, "+");
    EXPECT_EQ(copy->Name, "n");
    EXPECT_EQ(copy->TableName, "t");
    EXPECT_EQ(copy->PartialLength, 4);
    EXPECT_EQ(copy->EstimatedCost, 1LL << 40);
    EXPECT_EQ(copy->BufferSize, 3000);
    EXPECT_EQ(copy->Bytes()[2999], 0x11);
    EXPECT_NE(copy->Value, source->Value);  // the buffer itself is copied
    // These fields were set to 3, 9, outer and 77 in the source, so the values of a new node prove
    // that Assign left them alone.
    EXPECT_EQ(copy->Line, 0);
    EXPECT_EQ(copy->Column, 0);
    EXPECT_EQ(copy->BindSource, nullptr);
    EXPECT_EQ(copy->WritePosition, 0);
    // The copy shares the children, so it is destroyed as a single node.
    delete copy;
    FreeExpression(outer);
}

// The table name takes part in the comparison: empty against "T" differs, "T" against "t" does
// not. The CaseInsensitive flag must match as well.
TEST(ExpToken, SameAsComparesNamesWithoutCaseButValuesByte) {
    TExpressionPtr a(Column("EvenOrOdd"));
    TExpressionPtr b(Column("EVENORODD"));
    EXPECT_TRUE(a->SameAs(*b));
    b->TableName = "T";
    EXPECT_FALSE(a->SameAs(*b));
    a->TableName = "t";
    EXPECT_TRUE(a->SameAs(*b));
    a->CaseInsensitive = 1;
    EXPECT_FALSE(a->SameAs(*b));

    TExpressionPtr even(StringConstant("Even"));
    TExpressionPtr upper(StringConstant("EVEN"));
    TExpressionPtr same(StringConstant("Even"));
    EXPECT_FALSE(even->SameAs(*upper));
    EXPECT_TRUE(even->SameAs(*same));
    // The null flag counts even though the value bytes of both nodes are still equal.
    same->IsNull = 1;
    EXPECT_FALSE(even->SameAs(*same));
    // Bytes beyond DataSize do not count.
    even->Bytes()[600] = 1;
    // Compares with a fresh node because the earlier one is now flagged null. Byte 600 lies inside
    // the buffer but past the 5 bytes of the value.
    TExpressionPtr again(StringConstant("Even"));
    EXPECT_TRUE(even->SameAs(*again));
}

// The limit is 512 characters: with the terminator that is 513 bytes, stored in place as a string.
// One character more and the value is stored as a BLOB reference, whatever its own subtype was.
TEST(ExpToken, StorageForm) {
    TExpressionPtr short512(StringConstant(std::string(512, 'x')));
    EXPECT_EQ(short512->StorageDataType(), dtString);
    EXPECT_EQ(short512->StorageDataSize(), 513);
    uint8_t stored[513];
    short512->GetStorageValue(stored);
    EXPECT_EQ(std::memcmp(stored, short512->Value, 513), 0);

    TExpressionPtr long513(StringConstant(std::string(513, 'y')));
    long513->SubType = dstFixedChar;
    EXPECT_EQ(long513->StorageDataType(), dtBlob);
    EXPECT_EQ(long513->StorageSubType(), dstMemo);
    // Length and the full address: the form never leaves the process.
    ASSERT_EQ(long513->StorageDataSize(), int32_t(4 + sizeof(void*)));
    // On a 64-bit platform this is 12 bytes: a 4-byte length, then the address with no padding
    // between, which is why both are read back with memcpy.
    uint8_t reference[4 + sizeof(void*)];
    long513->GetStorageValue(reference);
    int32_t length;
    void* address;
    std::memcpy(&length, reference, 4);
    std::memcpy(&address, reference + 4, sizeof address);
    // The data size is 514, and the reference leaves out the terminator. The address points into
    // the node's own buffer, so it is good only as long as the node keeps that buffer.
    EXPECT_EQ(length, 513);
    EXPECT_EQ(address, long513->Value);

    TExpressionPtr blob(TExpToken::Create());
    blob->DataType = dtBlob;
    blob->SubType = dstGraphic;
    EXPECT_EQ(blob->StorageSubType(), dstMemo);
    blob->GetStorageValue(reference);  // an empty BLOB has length 0, not -1
    std::memcpy(&length, reference, 4);
    EXPECT_EQ(length, 0);

    TExpressionPtr number(IntConstant(-5));
    EXPECT_EQ(number->StorageDataType(), dtInteger);
    EXPECT_EQ(number->StorageDataSize(), 4);
}

// The null argument at index 2 must stay a null entry in the copy; dropping it would move the
// constant 2 to another index. Copying a null tree gives null.
TEST(ExpressionTree, CopyIsDeepAndEqual) {
    TExpressionPtr tree(Call(tcExtendedOperator, ocIn, "IN", {Column("a"), IntConstant(1), nullptr, IntConstant(2)}));
    TExpressionPtr copy(CopyExpression(tree.get()));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
    ASSERT_EQ(copy->ArgumentCount(), 4);
    EXPECT_NE(copy->GetArgument(0), tree->GetArgument(0));
    EXPECT_EQ(copy->GetArgument(2), nullptr);
    EXPECT_EQ(CopyExpression(nullptr), nullptr);

    // A different constant deep down makes the trees differ.
    int32_t three = 3;
    // Changes only the value bytes from 2 to 3 and leaves Text as "2", so the difference must be
    // found in the value. The original tree is untouched because the copy has its own buffers.
    std::memcpy(copy->GetArgument(3)->Value, &three, 4);
    EXPECT_FALSE(SameExpression(tree.get(), copy.get()));
}

// Two null trees are equal, while null against a node differs at the root, in an operand and in an
// argument alike. Column names ignore case at depth too, string values do not.
TEST(ExpressionTree, SameExpressionStructure) {
    TExpressionPtr a(Binary(ocEqual, "=", Column("EvenOrOdd"), StringConstant("Even")));
    TExpressionPtr b(Binary(ocEqual, "=", Column("evenorodd"), StringConstant("Even")));
    TExpressionPtr c(Binary(ocEqual, "=", Column("EvenOrOdd"), StringConstant("EVEN")));
    TExpressionPtr d(Binary(ocEqual, "=", Column("EvenOrOdd"), nullptr));
    TExpressionPtr e(Call(tcFunctionName, ocCoalesce, "COALESCE", {Column("x"), nullptr}));
    TExpressionPtr f(Call(tcFunctionName, ocCoalesce, "COALESCE", {Column("x"), Column("y")}));
    TExpressionPtr g(Call(tcFunctionName, ocCoalesce, "COALESCE", {Column("x")}));
    EXPECT_TRUE(SameExpression(nullptr, nullptr));
    EXPECT_FALSE(SameExpression(a.get(), nullptr));
    EXPECT_TRUE(SameExpression(a.get(), b.get()));
    EXPECT_FALSE(SameExpression(a.get(), c.get()));
    EXPECT_FALSE(SameExpression(a.get(), d.get()));
    EXPECT_FALSE(SameExpression(e.get(), f.get()));  // nil against a node
    EXPECT_FALSE(SameExpression(f.get(), g.get()));  // argument counts
}

TEST(ExpressionTree, FreeExpressionClearsTheVariable) {
    TExpToken* tree = Binary(ocAnd, "AND", Unary(ocNot, "NOT", Column("a")),
                             Call(tcFunctionName, ocIf, "IF", {Column("b"), nullptr, IntConstant(1)}));
    // Takes the pointer by reference and sets it to null, which is what makes the second call
    // below harmless. The tree mixes a unary operand, arguments and a null argument so that each
    // kind of link is walked.
    FreeExpression(tree);  // ASan reports any leak or double free
    EXPECT_EQ(tree, nullptr);
    FreeExpression(tree);
}

TEST(ExpressionTree, ExpressionToText) {
    // The table does not own its trees; the loop below frees each one after printing it.
    struct Case {
        TExpToken* tree;
        const char* text;
    };
    // The argument list holds just the column. The word YEAR in the output comes from the operator
    // code, as TRAILING does for TRIM below.
    TExpToken* extract = Call(tcFunctionName, ocExtractYear, "EXTRACT", {Column("d")});
    TExpToken* cast = Call(tcFunctionName, ocCast, "CAST", {Column("a")});
    cast->DataType = dtString;
    // The size includes the terminator, so 21 prints as VARCHAR(20).
    cast->DataSize = 21;
    TExpToken* trim = Call(tcFunctionName, ocTrimTrailing, "TRIM", {StringConstant("x"), Column("s")});
    // The Text of a negation already contains its operand, and the expected output shows that
    // operand once, not twice.
    TExpToken* negate = Unary(ocNegate, "-a", Column("a"));
    // No grouping parentheses are printed: the sum multiplied by c comes out as "a + b * c", so
    // the text does not preserve the shape of the tree.
    Case cases[] = {
        {Call(tcExtendedOperator, ocIn, "IN", {Column("a"), IntConstant(1), IntConstant(2)}), "a IN (1 , 2)"},
        {extract, "EXTRACT(YEAR,d)"},
        {Binary(ocMultiply, "*", Binary(ocAdd, "+", Column("a"), Column("b")), Column("c")), "a + b * c"},
        {Call(tcExtendedOperator, ocNotBetween, "NOT BETWEEN", {Column("a"), IntConstant(1), IntConstant(2)}),
         "a NOT BETWEEN 1 AND 2"},
        {Call(tcExtendedOperator, ocLike, "LIKE", {Column("a"), StringConstant("x%"), StringConstant("\\")}),
         "a LIKE 'x%' '\\'"},
        {Unary(ocNot, "NOT", Binary(ocEqual, "=", Column("a"), nullptr)), "NOT a = "},
        {negate, "-a"},
        {cast, "CAST(a,VARCHAR(20))"},
        {trim, "TRIM(TRAILING 'x',s)"},
        {Call(tcFunctionName, ocConcat, "CONCAT", {Column("a"), Column("b")}), "CONCAT(a,b)"},
        {Call(tcFunctionName, ocPi, "PI", {}), "PI()"},
        {StringConstant("it''s"), "'it''s'"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(ExpressionToText(c.tree), c.text);
        FreeExpression(c.tree);
    }
    EXPECT_EQ(ExpressionToText(nullptr), "");
}

// Each predicate has its own rules for descending, so one tree can answer them differently.
TEST(ExpressionTree, Predicates) {
    // SUM(a) + NOT b, with the NOT inside a binary operand.
    TExpressionPtr sum(Binary(ocAdd, "+", Call(tcFunctionName, ocSum, "SUM", {Column("a")}),
                              Unary(ocNot, "NOT", Column("b"))));
    EXPECT_TRUE(ExpressionHasAggregate(sum.get()));
    EXPECT_TRUE(ExpressionHasNot(sum.get()));
    EXPECT_TRUE(ExpressionHasColumn(sum.get()));
    // The column inside SUM does not count here; b does, although it sits below a NOT.
    EXPECT_TRUE(ExpressionHasColumnOutsideAggregate(sum.get()));  // b
    EXPECT_FALSE(ExpressionHasConstant(sum.get()));

    // The star of COUNT is a column name token, so it counts as a column, but as one inside an
    // aggregate.
    TExpressionPtr inside(Binary(ocAdd, "+", Call(tcFunctionName, ocCount, "COUNT", {Column("*")}), IntConstant(1)));
    EXPECT_TRUE(ExpressionHasColumn(inside.get()));
    EXPECT_FALSE(ExpressionHasColumnOutsideAggregate(inside.get()));
    EXPECT_TRUE(ExpressionHasConstant(inside.get()));

    // A unary node answers for itself only.
    TExpressionPtr minus(Unary(ocNegate, "-x", Unary(ocNot, "NOT", Column("x"))));
    // The NOT is the operand of a negation and is not reported, whereas the search for columns
    // does go through both unary nodes to x.
    EXPECT_FALSE(ExpressionHasNot(minus.get()));
    EXPECT_TRUE(ExpressionHasColumn(minus.get()));

    // Compare nodes are not searched for aggregates, but are for everything else.
    TExpressionPtr compare(Binary(ocEqual, "=", Call(tcFunctionName, ocMax, "MAX", {Column("a")}),
                                  Call(tcFunctionName, ocTextSearch, "TEXTSEARCH", {StringConstant("w"), Column("m")})));
    EXPECT_TRUE(ExpressionHasAggregate(compare.get()));
    // Only the token class changes, so it alone decides whether the MAX operand is found.
    compare->TokenClass = tcCompareOperator;
    EXPECT_FALSE(ExpressionHasAggregate(compare.get()));
    EXPECT_TRUE(ExpressionHasTextSearch(compare.get()));

    EXPECT_FALSE(ExpressionHasColumn(nullptr));
}

// The operator nodes made here stay at position 0:0, so a positioned operand lies after them.
TEST(ExpressionTree, FirstColumnAndLastPositionedToken) {
    TExpToken* b = Column("b", 1, 5);
    TExpressionPtr tree(Binary(ocEqual, "=", Column("a", 1, 1), b));
    EXPECT_EQ(LastPositionedToken(tree.get()), b);
    EXPECT_EQ(FirstColumnToken(tree.get()), tree->Left);

    // Later line wins over a greater column; on a tie the right operand wins.
    TExpToken* early = IntConstant(1, 2, 30);
    // The token on the later line is passed as the left operand, so the preference for the right
    // one on a tie cannot explain the result.
    TExpToken* late = IntConstant(2, 3, 1);
    TExpressionPtr lines(Binary(ocAdd, "+", late, early));
    EXPECT_EQ(LastPositionedToken(lines.get()), late);
    TExpToken* right = IntConstant(2, 1, 1);
    TExpressionPtr tie(Binary(ocAdd, "+", IntConstant(1, 1, 1), right));
    EXPECT_EQ(LastPositionedToken(tie.get()), right);

    TExpressionPtr call(Call(tcFunctionName, ocUpper, "UPPER", {IntConstant(1), Column("z")}));
    // The call itself stands at 0:0 and its arguments at 1:1, yet the call is returned: this
    // search does not look into arguments. The search for the first column does, and passes over
    // the constant to reach z.
    EXPECT_EQ(LastPositionedToken(call.get()), call.get());
    EXPECT_EQ(FirstColumnToken(call.get()), call->GetArgument(1));
    TExpressionPtr none(Unary(ocNegate, "-1", IntConstant(1)));
    EXPECT_EQ(FirstColumnToken(none.get()), nullptr);
}

// The whole word must match, without regard to case; 0 means the name is not an aggregate.
TEST(ExpressionTree, AggregateFunctionCode) {
    EXPECT_EQ(AggregateFunctionCode("sum"), ocSum);
    EXPECT_EQ(AggregateFunctionCode("RunSum"), ocRunSum);
    EXPECT_EQ(AggregateFunctionCode("COUNT"), ocCount);
    EXPECT_EQ(AggregateFunctionCode("StdDev"), ocStdDev);
    EXPECT_EQ(AggregateFunctionCode("SUMS"), 0);
    EXPECT_EQ(AggregateFunctionCode(""), 0);
}

// Every spelling of an aggregate's name, every case of its letters, the name
// cut, lengthened, or holding a byte the collator ignores or reads as two
// letters, gives the code the names' collation gives.
TEST(ExpressionTree, AggregateFunctionCodeAgreesWithTheNamesCollation) {
    const std::vector<std::pair<std::string, uint8_t>> aggregates = {
        {"SUM", ocSum}, {"RUNSUM", ocRunSum}, {"COUNT", ocCount}, {"MIN", ocMin},
        {"MAX", ocMax}, {"AVG", ocAvg},       {"STDDEV", ocStdDev}};
    // A plain search with the collation's own comparison, serving as the expected answer for each
    // name.
    const auto reference = [&](const std::string& name) -> uint8_t {
        for (const auto& [word, code] : aggregates)
            if (NamesEqualNoCase(name, word)) return code;
        return 0;
    };
    // A hex escape takes in as many hex digits as follow it, so a letter from A to F right after
    // one of these bytes would need a split literal.
    std::vector<std::string> names = {"", "_", "S", "SUM_", "SUM1", "COUNTS", "X", "Id", "K", "V", "AV",
                                      "\xDF", "SU\xADM", "\xADMAX", "MIN\xAD", "CO\xDF", "STDDE\xDF"};
    for (const auto& [word, code] : aggregates) {
        // Every mix of upper and lower case letters.
        for (uint32_t mask = 0; mask < (1u << word.size()); ++mask) {
            // Bit i of the mask lowers letter i: for SUM, mask 5 sets bits 0 and 2 and gives
            // "sUm". Mask 0 keeps the capitals, and the seven words give 192 spellings together.
            std::string name = word;
            for (size_t i = 0; i < name.size(); ++i)
                if ((mask >> i) & 1) name[i] = char(name[i] - 'A' + 'a');
            names.push_back(name);
        }
        // For SUM these four lines add "UM", "SU", "SUMS" and the word with the byte 0xAD after
        // its S.
        names.push_back(word.substr(1));
        names.push_back(word.substr(0, word.size() - 1));
        names.push_back(word + "S");
        names.push_back(word.substr(0, 1) + "\xAD" + word.substr(1));
    }
    for (const std::string& name : names) EXPECT_EQ(AggregateFunctionCode(name), reference(name)) << name;
}

TEST(ExpressionTree, Rewrites) {
    // Equality, inequality and operators that are not comparisons must come through unchanged.
    struct {
        uint8_t code, mirrored;
    } mirrors[] = {{ocGreater, ocLess},           {ocLess, ocGreater},   {ocGreaterEqual, ocLessEqual},
                   {ocLessEqual, ocGreaterEqual}, {ocEqual, ocEqual},     {ocNotEqual, ocNotEqual},
                   {ocAdd, ocAdd}};
    for (auto m : mirrors) {
        // Null operands suffice because mirroring changes the code without needing the operands;
        // ReverseComparison below also swaps them, which keeps the meaning.
        TExpressionPtr node(Binary(m.code, "", nullptr, nullptr));
        MirrorCompareOperator(node.get());
        EXPECT_EQ(node->Code, m.mirrored) << int(m.code);
    }

    // 5 < a becomes a > 5.
    TExpToken* five = IntConstant(5);
    TExpToken* a = Column("a");
    TExpressionPtr comparison(Binary(ocLess, "<", five, a));
    ReverseComparison(comparison.get());
    EXPECT_EQ(comparison->Code, ocGreater);
    EXPECT_EQ(comparison->Left, a);
    EXPECT_EQ(comparison->Right, five);
}

TEST(ExpressionTree, ExchangeTokens) {
    // (x AND y) AND z: exchange y and z, which sit in different parents.
    TExpToken* x = Column("x");
    TExpToken* y = Column("y");
    TExpToken* z = Column("z");
    TExpToken* inner = Binary(ocAnd, "AND", x, y);
    TExpressionPtr outer(Binary(ocAnd, "AND", inner, z));
    // The exchange relies on Parent to find where each token hangs, and Binary does not set it, so
    // the links are made by hand.
    inner->Parent = outer.get();
    x->Parent = y->Parent = inner;
    z->Parent = outer.get();
    ExchangeTokens(y, z);
    // The tree is now (x AND z) AND y. Both directions of each link are checked, since a stale
    // Parent would misdirect the next exchange. Each node still hangs in one place, so outer frees
    // it once.
    EXPECT_EQ(inner->Right, z);
    EXPECT_EQ(outer->Right, y);
    EXPECT_EQ(z->Parent, inner);
    EXPECT_EQ(y->Parent, outer.get());

    // Both under one parent: the operands trade places.
    ExchangeTokens(x, z);
    EXPECT_EQ(inner->Left, z);
    EXPECT_EQ(inner->Right, x);
    EXPECT_EQ(x->Parent, inner);
    EXPECT_EQ(z->Parent, inner);
}

TEST(ExpressionTree, AppendAndCondition) {
    TExpToken* tree = nullptr;
    TExpToken* first = Column("a");
    // With no tree yet, the condition itself becomes the tree and no AND node is made.
    AppendAndCondition(tree, first);
    EXPECT_EQ(tree, first);
    TExpToken* second = Column("b");
    AppendAndCondition(tree, second);
    // The variable must now hold a new root, with the old tree on its left and the added condition
    // on its right. Both belong to that root, so the single FreeExpression below releases
    // everything.
    ASSERT_NE(tree, first);
    EXPECT_EQ(tree->TokenClass, tcBinaryOperator);
    EXPECT_EQ(tree->Code, ocAnd);
    EXPECT_EQ(tree->Text, "AND");
    EXPECT_EQ(tree->DataType, dtBoolean);
    EXPECT_EQ(tree->Left, first);
    EXPECT_EQ(tree->Right, second);
    EXPECT_EQ(ExpressionToText(tree), "a AND b");
    FreeExpression(tree);
}

TEST(ExpressionTree, ClassTexts) {
    EXPECT_EQ(ExpTokenClassText(tcExtendedOperator), "extended binary operator");
    EXPECT_EQ(ExpTokenClassText(tcColumnName), "column name");
    EXPECT_EQ(ExpTokenClassText(tcFunctionName), "function name");
    // A class that has no wording yields an empty text.
    EXPECT_EQ(ExpTokenClassText(tcSubQuery), "");
}
