/*
 * Exercises the expression node in isolation: its pool, deep copy and comparison, operand
 * rewrites, value conversion and the two byte layouts of a stored tree. Small builders take nodes
 * from the pool and link them by hand, and a TTree frees the finished tree at the end of a test.
 * Streams go into a buffer that the writer grows, and are then taken apart item by item or read
 * back into a new tree. A tree with arguments has to pass through ArgumentsToOperandLinks before
 * it is written in the legacy layout.
 */
#include "gen3/support/expr_token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gen3/support/value_types.h"

using namespace varnok3;

namespace {

// The node belongs to the caller until it is linked into a tree, and it takes over the arguments
// passed in. Its parent link stays unset, so a test that needs parents has to set them itself.
TExpToken* Node(uint8_t tokenClass, uint8_t code, std::vector<TExpToken*> arguments = {}) {
    TExpToken* node = AcquireExpToken();
    node->TokenClass = tokenClass;
    node->Code = code;
    node->Arguments = std::move(arguments);
    return node;
}

TExpToken* Column(const char* name) {
    TExpToken* node = Node(tcColumnName, ocNone);
    node->Text = node->ColumnName = name;
    return node;
}

TExpToken* Integer(int32_t value) {
    TExpToken* node = Node(tcConstantValue, ocNone);
    node->Text = std::to_string(value);
    node->DataType = dtInteger;
    node->SetDataSize(4);
    std::memcpy(node->Value(), &value, 4);
    return node;
}

TExpToken* String(const char* text) {
    TExpToken* node = Node(tcConstantValue, ocNone);
    node->Text = text;
    node->DataType = dtString;
    node->SetDataSize(int32_t(std::strlen(text)) + 1);
    std::memcpy(node->Value(), text, std::strlen(text) + 1);
    return node;
}

TExpToken* Binary(uint8_t code, TExpToken* left, TExpToken* right) {
    TExpToken* node = Node(tcBinaryOperator, code);
    node->Left = left;
    node->Right = right;
    return node;
}

// A buffer that the writer allocates and enlarges through Data and Capacity. It is released with
// std::free, so the writer has to allocate with the malloc family. The writer doesn't touch Size;
// a test stores the returned stream length there.
struct TStream {
    void* Data = nullptr;
    int32_t Capacity = 0;
    int32_t Size = 0;
    ~TStream() { std::free(Data); }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(Data); }
    std::span<const uint8_t> Span() const { return {Bytes(), size_t(Size)}; }
    int32_t Int32At(int32_t at) const {
        int32_t v;
        // Items have varying lengths, so an integer can start at any address; copying its bytes
        // avoids an unaligned read.
        std::memcpy(&v, Bytes() + at, 4);
        return v;
    }
};

// Walks the items of the node at `at`: the position of each item's length.
std::vector<int32_t> ItemPositions(const TStream& s, int32_t at, int count) {
    std::vector<int32_t> positions;
    for (int i = 0; i < count; ++i) {
        positions.push_back(at);
        // An item is a 4-byte length followed by that many bytes. With the text 258 at position 0
        // the length is 3, so the next item starts at 7.
        at += 4 + s.Int32At(at);
    }
    positions.push_back(at);  // the end of the node's items
    return positions;
}

// Frees a tree at the end of a test.
struct TTree {
    TExpToken* Root;
    ~TTree() { FreeExpression(Root); }
};

}  // namespace

TEST(Gen3ExprPool, AcquiredNodeIsAsNewAndAFullPoolFreesTheRest) {
    // The pool outlives a single test, so it is emptied first. Nodes left by earlier tests would
    // otherwise change the counts checked below.
    ExpTokenStack().Clear();
    std::vector<TExpToken*> nodes;
    for (int i = 0; i < 257; ++i) nodes.push_back(AcquireExpToken());
    TExpToken* dirty = nodes[0];
    dirty->Text = "x";
    // Third and Arguments point to nodes that are released on their own below. Releasing a node
    // therefore must not free what it links to; that is the job of FreeExpression.
    dirty->Third = nodes[1];
    dirty->Estimate1 = 7;
    dirty->TermDepth = 3;
    dirty->SetDataSize(1000);
    std::memset(dirty->Value(), 0xAB, 1000);
    dirty->Arguments.push_back(nodes[2]);
    dirty->WritePosition = 9;
    // Nodes 1 to 255 go back first, then node 0 fills the pool at 256 and lies on top, so the next
    // acquire hands it out again.
    for (int i = 1; i < 256; ++i) ReleaseExpToken(nodes[size_t(i)]);
    ReleaseExpToken(nodes[0]);    // the 256th
    ReleaseExpToken(nodes[256]);  // the 257th: freed
    EXPECT_EQ(ExpTokenStack().Count(), 256u);  // the 257th was freed (LeakSanitizer would notice otherwise)
    EXPECT_EQ(nodes[0], nullptr);
    TExpToken* again = AcquireExpToken();  // the last released: the dirty one
    EXPECT_EQ(again, dirty);
    EXPECT_TRUE(again->Text.empty());
    EXPECT_EQ(again->Third, nullptr);
    // The estimates start at -1, so setting a used node to zero throughout would not make it as
    // new.
    EXPECT_EQ(again->Estimate1, -1);
    EXPECT_EQ(again->Estimate2, -1);
    EXPECT_EQ(again->TermDepth, 0);
    EXPECT_EQ(again->DataSize, 0);
    EXPECT_EQ(again->ValueCapacity, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(again->Value()[i], 0);
    EXPECT_TRUE(again->Arguments.empty());
    EXPECT_EQ(again->WritePosition, 0);
    ReleaseExpToken(again);
    ExpTokenStack().Clear();
    EXPECT_EQ(ExpTokenStack().Count(), 0u);
}

TEST(Gen3ExprTree, CopySameAndFirstColumn) {
    // Stands for 1 = Name AND Age BETWEEN 1 AND 9. One branch hangs on operand links and the other
    // on arguments, so copying, comparing and searching must follow both.
    TTree a{Binary(ocAnd, Binary(ocEqual, Integer(1), Column("Name")),
                   Node(tcExtendedOperator, ocBetween, {Column("Age"), Integer(1), Integer(9)}))};
    TTree b{CopyExpression(a.Root)};
    EXPECT_TRUE(SameExpression(a.Root, b.Root));
    EXPECT_NE(a.Root->Right->Arguments[0], b.Root->Right->Arguments[0]);  // a deep copy
    EXPECT_EQ(FirstColumnToken(a.Root)->ColumnName, "Name");
    EXPECT_EQ(FirstColumnToken(a.Root->Right)->ColumnName, "Age");
    TTree constant{Integer(1)};
    EXPECT_EQ(FirstColumnToken(constant.Root), nullptr);
    b.Root->Right->Arguments[0]->ColumnName = "AGE";  // names compare without case
    EXPECT_TRUE(SameExpression(a.Root, b.Root));
    // Only the value bytes change from 9 to 0 while the text still says 9, so the comparison has
    // to look at the value itself.
    std::memset(b.Root->Right->Arguments[2]->Value(), 0, 4);  // different constants
    EXPECT_FALSE(SameExpression(a.Root, b.Root));
    TTree c{CopyExpression(a.Root)};
    // FreeExpression clears the link it is given, so the copy really has no right operand here and
    // not a dangling one.
    FreeExpression(c.Root->Left->Right);  // a missing right operand on one side
    EXPECT_FALSE(SameExpression(a.Root, c.Root));
    EXPECT_TRUE(SameExpression(nullptr, nullptr));
    EXPECT_FALSE(SameExpression(a.Root, nullptr));
    EXPECT_EQ(CopyExpression(nullptr), nullptr);
}

TEST(Gen3ExprTree, AggregateCodes) {
    const struct {
        const char* Name;
        uint8_t Code;
    } cases[] = {{"sum", 23}, {"RunSum", 24}, {"COUNT", 25}, {"min", 26}, {"MAX", 27}, {"avg", 28}, {"SUMS", 0}, {"", 0}};
    // The whole name has to match, in either letter case: SUMS begins with a known name and still
    // gives 0, the result for no aggregate.
    for (const auto& c : cases) EXPECT_EQ(AggregateFunctionCode(c.Name), c.Code) << c.Name;
}

TEST(Gen3ExprTree, Rewrites) {
    const struct {
        uint8_t From, To;
    } mirrors[] = {{ocGreater, ocLess}, {ocLess, ocGreater}, {ocGreaterEqual, ocLessEqual},
                   {ocLessEqual, ocGreaterEqual}, {ocEqual, ocEqual}, {ocNotEqual, ocNotEqual}, {ocAdd, ocAdd}};
    // Mirroring suits swapped operands and is not a negation: < becomes >, not >=. Codes without a
    // direction, such as = or +, stay as they are.
    for (const auto& m : mirrors) {
        TExpToken node;
        node.Code = m.From;
        MirrorCompareOperator(node);
        EXPECT_EQ(node.Code, m.To);
    }
    TTree t{Binary(ocLess, Integer(3), Column("X"))};
    ReverseComparison(*t.Root);  // 3 < X is X > 3
    EXPECT_EQ(t.Root->Code, ocGreater);
    EXPECT_EQ(t.Root->Left->ColumnName, "X");
    EXPECT_EQ(t.Root->Right->Text, "3");

    // Two nodes under different parents, and two under one parent.
    TTree u{Binary(ocAnd, Binary(ocEqual, Column("A"), Integer(1)), Binary(ocEqual, Column("B"), Integer(2)))};
    TExpToken* a = u.Root->Left->Left;
    TExpToken* two = u.Root->Right->Right;
    // ExchangeTokens needs the parent links to find the slot of each node, and Binary leaves them
    // unset, so they are filled in first.
    a->Parent = u.Root->Left;
    two->Parent = u.Root->Right;
    ExchangeTokens(*a, *two);
    EXPECT_EQ(u.Root->Left->Left, two);
    EXPECT_EQ(u.Root->Right->Right, a);
    EXPECT_EQ(a->Parent, u.Root->Right);
    EXPECT_EQ(two->Parent, u.Root->Left);
    TExpToken* left = u.Root->Left;
    TExpToken* right = u.Root->Right;
    // Both nodes now hang on the same parent. Once one slot is rewritten, a search by pointer
    // would find the same node in both, so the two slots have to be told apart before either is
    // written.
    left->Parent = right->Parent = u.Root;
    ExchangeTokens(*left, *right);
    EXPECT_EQ(u.Root->Left, right);
    EXPECT_EQ(u.Root->Right, left);
}

TEST(Gen3ExprConvert, AssignConvertedValue) {
    TExpToken target;
    target.DataType = dtDate;
    target.DataSize = 4;
    // There is no 30 February, and a text that can't be converted gives NULL.
    TTree bad{String("2024-02-30")};
    AssignConvertedValue(target, *bad.Root);
    EXPECT_EQ(target.IsNull, 1);

    TTree good{String("2024-02-29")};
    AssignConvertedValue(target, *good.Root);
    EXPECT_EQ(target.IsNull, 0);
    int32_t day;
    std::memcpy(&day, target.Value(), 4);
    EXPECT_EQ(day, 693594 + 45351);  // 2024-02-29 is day 45351 after 1899-12-30

    TTree null{Integer(5)};
    null.Root->IsNull = 1;
    std::memset(target.Value(), 0x11, 4);
    AssignConvertedValue(target, *null.Root);
    EXPECT_EQ(target.IsNull, 1);
    EXPECT_EQ(target.Value()[0], 0x11);  // nothing else changed

    // A source whose value size runs past its 251-byte area: only the area is read.
    TExpToken text;
    text.DataType = dtString;
    text.SetDataSize(4000);
    std::memset(text.Value(), '7', 4000);
    text.SetBufferSize(4000);
    TExpToken wide;
    wide.DataType = dtString;
    // Eleven bytes hold ten characters and the terminating zero. The 4000 source bytes contain no
    // zero, so the copy must be limited by the sizes alone.
    wide.DataSize = 11;
    AssignConvertedValue(wide, text);  // the text is cut to the target's 10 characters
    EXPECT_EQ(wide.IsNull, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(wide.Value()), "7777777777");

    // BLOB into a string: as many bytes as fit, the last one 0.
    TExpToken blob;
    blob.DataType = dtBlob;
    blob.SetDataSize(600);
    std::memset(blob.Value(), 'b', 600);
    TExpToken small;
    small.DataType = dtString;
    small.DataSize = 5;
    AssignConvertedValue(small, blob);
    EXPECT_STREQ(reinterpret_cast<const char*>(small.Value()), "bbbb");
    TExpToken bytes;
    bytes.DataType = dtBytes;
    // No size was set for this target, so it takes over the BLOB's 600 bytes, and its value area
    // has to grow beyond the usual 256.
    AssignConvertedValue(bytes, blob);
    EXPECT_EQ(bytes.DataSize, 600);
    EXPECT_EQ(bytes.Value()[599], 'b');
}

TEST(Gen3ExprStream, NilTreeWritesNothing) {
    TStream s;
    EXPECT_EQ(WriteExpression(nullptr, s.Data, s.Capacity), 0);
    EXPECT_EQ(s.Data, nullptr);
    TTree stale{Integer(1)};
    // ReadExpression treats the pointer as output only and overwrites it without freeing the old
    // tree. That tree still belongs to stale, so freeing it during the read would release it
    // twice. An empty stream counts as a null tree, not as a failure.
    TExpToken* tree = stale.Root;
    EXPECT_TRUE(ReadExpression({}, tree));
    EXPECT_EQ(tree, nullptr);
}

TEST(Gen3ExprStream, ConstantNodeBytesInBothLayouts) {
    TTree t{Integer(258)};
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "current");
        TStream s;
        s.Size = legacy ? WriteLegacyExpression(t.Root, s.Data, s.Capacity)
                        : WriteExpression(t.Root, s.Data, s.Capacity);
        // The layouts part at index 16: the current one has the argument count there and then the
        // offset of the arguments, while the legacy one ends with the offset of the third operand.
        const int items = legacy ? 17 : 18;
        EXPECT_EQ(s.Size, (legacy ? MinLegacyNodeStreamSize : MinNodeStreamSize) + 3 + 4);
        EXPECT_EQ(s.Capacity, s.Size);  // grown exactly
        const std::vector<int32_t> at = ItemPositions(s, 0, items);
        EXPECT_EQ(at.back(), s.Size);
        EXPECT_EQ(s.Int32At(at[siText]), 3);
        EXPECT_EQ(std::memcmp(s.Bytes() + at[siText] + 4, "258", 3), 0);
        EXPECT_EQ(s.Int32At(at[siTokenClass]), 1);
        EXPECT_EQ(s.Bytes()[at[siTokenClass] + 4], tcConstantValue);
        EXPECT_EQ(s.Int32At(at[siColumnName]), 0);
        EXPECT_EQ(s.Int32At(at[siFieldNumber]), 2);
        EXPECT_EQ(s.Int32At(at[siDataSize] + 4), 4);
        EXPECT_EQ(s.Int32At(at[siValue]), 4);
        EXPECT_EQ(s.Int32At(at[siValue] + 4), 258);
        EXPECT_EQ(s.Bytes()[at[siDataType] + 4], dtInteger);
        // Offset 0 means no child. The root itself starts there, so no child can.
        EXPECT_EQ(s.Int32At(at[siLeftOffset] + 4), 0);
        EXPECT_EQ(s.Int32At(at[siRightOffset] + 4), 0);
        EXPECT_EQ(s.Int32At(at[16] + 4), 0);  // argument count, or the third offset
        if (!legacy) {
            EXPECT_EQ(s.Int32At(at[siArgumentsOffset] + 4), 0);
        }
    }
}

TEST(Gen3ExprStream, ComparisonIsPreOrderWithAbsoluteOffsets) {
    TTree t{Binary(ocEqual, Column("Amount"), Integer(1))};
    t.Root->Text = "=";
    TStream s;
    s.Size = WriteExpression(t.Root, s.Data, s.Capacity);
    // Only the variable parts add to the minimum size: one byte for the text =, six each for the
    // column's text and name, and one plus four for the constant.
    const int32_t rootSize = MinNodeStreamSize + 1;
    const int32_t columnSize = MinNodeStreamSize + 6 + 6;
    EXPECT_EQ(s.Size, rootSize + columnSize + MinNodeStreamSize + 1 + 4);
    const std::vector<int32_t> root = ItemPositions(s, 0, 18);
    EXPECT_EQ(s.Int32At(root[siLeftOffset] + 4), rootSize);
    // Offsets count from the start of the whole stream, not from the parent, so the right child
    // lies behind the root and the complete left child.
    EXPECT_EQ(s.Int32At(root[siRightOffset] + 4), rootSize + columnSize);
    const std::vector<int32_t> column = ItemPositions(s, rootSize, 18);
    EXPECT_EQ(std::memcmp(s.Bytes() + column[siColumnName] + 4, "Amount", 6), 0);
    EXPECT_EQ(column.back(), rootSize + columnSize);
    // Writing also records the offsets in the nodes of the tree that is written.
    EXPECT_EQ(t.Root->LeftOffset, rootSize);

    // A buffer that is large enough is not shrunk; a larger stream grows it.
    TTree small{Integer(1)};
    EXPECT_EQ(WriteExpression(small.Root, s.Data, s.Capacity), MinNodeStreamSize + 1 + 4);
    EXPECT_EQ(s.Capacity, s.Size);
}

TEST(Gen3ExprStream, RoundTripsInBothLayouts) {
    // Builds SUBSTRING(Name, 2, 3) IN ('ab', 'cd', 'ef') OR IF(A < 0, 1, 2) > 1, so that operands,
    // nested arguments and a longer list occur in one tree.
    const auto make = [] {
        TExpToken* substring = Node(tcFunctionName, ocSubstring, {Column("Name"), Integer(2), Integer(3)});
        TExpToken* in = Node(tcExtendedOperator, ocIn, {substring, String("ab"), String("cd"), String("ef")});
        TExpToken* iff = Node(tcFunctionName, ocIf, {Binary(ocLess, Column("A"), Integer(0)), Integer(1), Integer(2)});
        TExpToken* root = Binary(ocOr, in, Binary(ocGreater, iff, Integer(1)));
        root->Text = "OR";
        root->Right->Left->ColumnName = "IF";
        root->Right->Left->FieldNumber = 513;
        return root;
    };
    TTree t{make()};
    TStream s;
    s.Size = WriteExpression(t.Root, s.Data, s.Capacity);
    TTree back{nullptr};
    ASSERT_TRUE(ReadExpression(s.Span(), back.Root));
    EXPECT_TRUE(SameExpression(t.Root, back.Root));
    EXPECT_EQ(back.Root->Right->Left->FieldNumber, 513);
    EXPECT_EQ(back.Root->Text, "OR");

    // This changes t itself, so it has to come after the comparison with the current layout and
    // before the legacy write, which has an offset for a third operand but none for arguments.
    ArgumentsToOperandLinks(t.Root);
    TStream legacy;
    legacy.Size = WriteLegacyExpression(t.Root, legacy.Data, legacy.Capacity);
    TTree legacyBack{nullptr};
    ASSERT_TRUE(ReadLegacyExpression(legacy.Span(), legacyBack.Root));
    EXPECT_TRUE(SameExpression(t.Root, legacyBack.Root));
    const TExpToken* iff = legacyBack.Root->Right->Left;
    ASSERT_NE(iff->Third, nullptr);
    EXPECT_EQ(iff->Third->Text, "2");  // the third operand travels only in the legacy layout
}

TEST(Gen3ExprStream, ArgumentsToOperandLinks) {
    // Arguments a0, a1, a2 (named by their texts); what the left and right links and
    // the chain on the node named by `chainOn` hold afterwards.
    const struct {
        // Longer lists are chained through right links: for IN with four arguments, Left is a0,
        // Right is a1, and the chain ends with a2 leading to a3. REPLACE has its own order, with
        // a2 on the left, a0 on the right and a1 behind a0, while POS and TRIM swap their two
        // arguments. IF hangs its last argument on Third, so nothing is chained.
        uint8_t Class, Code;
        int Count;
        const char* Left;
        const char* Right;
        const char* ChainOn;  // whose right link holds
        const char* Chained;
    } cases[] = {
        {tcExtendedOperator, ocBetween, 3, "a0", "a1", "a1", "a2"},
        {tcExtendedOperator, ocNotBetween, 3, "a0", "a1", "a1", "a2"},
        {tcExtendedOperator, ocIn, 4, "a0", "a1", "a2", "a3"},
        {tcExtendedOperator, ocNotIn, 3, "a0", "a1", "a1", "a2"},
        {tcExtendedOperator, ocLike, 2, "a0", "a1", nullptr, nullptr},
        {tcExtendedOperator, ocNotInSubquery, 2, "a0", "a1", nullptr, nullptr},
        {tcFunctionName, ocCount, 1, "a0", nullptr, nullptr, nullptr},
        {tcFunctionName, ocUpper, 1, "a0", nullptr, nullptr, nullptr},
        {tcFunctionName, ocExtractSecond, 1, "a0", nullptr, nullptr, nullptr},
        {tcFunctionName, ocAbs, 1, "a0", nullptr, nullptr, nullptr},
        {tcFunctionName, ocSubstring, 3, "a0", "a1", "a1", "a2"},
        {tcFunctionName, ocSubstring, 2, "a0", "a1", nullptr, nullptr},
        {tcFunctionName, ocReplace, 3, "a2", "a0", "a0", "a1"},
        {tcFunctionName, ocPos, 2, "a1", "a0", nullptr, nullptr},
        {tcFunctionName, ocTrimBoth, 2, "a1", "a0", nullptr, nullptr},
        {tcFunctionName, ocCast, 3, "a0", "a1", "a1", "a2"},
        {tcFunctionName, ocRound, 1, "a0", nullptr, nullptr, nullptr},
        {tcFunctionName, ocRound, 2, "a0", "a1", nullptr, nullptr},
        {tcFunctionName, ocIf, 3, "a0", "a1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.Code) << "/" << c.Count);
        std::vector<TExpToken*> arguments;
        for (int i = 0; i < c.Count; ++i) {
            arguments.push_back(Column(("a" + std::to_string(i)).c_str()));
        }
        // The tree takes over the nodes, while the local vector keeps its pointers so that they
        // can still be found by number after relinking.
        TTree t{Node(c.Class, c.Code, arguments)};
        ArgumentsToOperandLinks(t.Root);
        // The arguments must be emptied, as a node reachable both as argument and as operand would
        // be freed twice.
        EXPECT_TRUE(t.Root->Arguments.empty());
        const auto name = [](const TExpToken* n) { return n == nullptr ? std::string("nil") : n->Text; };
        EXPECT_EQ(name(t.Root->Left), c.Left ? c.Left : "nil");
        EXPECT_EQ(name(t.Root->Right), c.Right ? c.Right : "nil");
        if (c.ChainOn != nullptr) {
            TExpToken* on = arguments[size_t(c.ChainOn[1] - '0')];
            EXPECT_EQ(name(on->Right), c.Chained);
        }
        if (c.Code == ocIf) {
            EXPECT_EQ(name(t.Root->Third), "a2");
        }
    }
    // Unchanged: COALESCE and friends, and a list whose chain would overwrite an operand.
    for (const uint8_t code : {ocCoalesce, ocIfNull, ocTextSearch, ocTextOccurs, ocLastAutoInc, ocIdentCurrent}) {
        TTree t{Node(tcFunctionName, code, {Column("x"), Column("y")})};
        ArgumentsToOperandLinks(t.Root);
        EXPECT_EQ(t.Root->Arguments.size(), 2u);
        EXPECT_EQ(t.Root->Left, nullptr);
    }
    TTree in{Node(tcExtendedOperator, ocIn, {Column("x"), Binary(ocAdd, Integer(1), Integer(2)), Integer(3)})};
    ArgumentsToOperandLinks(in.Root);
    EXPECT_EQ(in.Root->Arguments.size(), 3u);  // 1 + 2 keeps its right operand
    EXPECT_EQ(in.Root->Arguments[1]->Right->Text, "2");
    // More arguments than the links hold: nothing is dropped.
    TTree like{Node(tcExtendedOperator, ocInSubquery, {Column("x"), Column("q"), Column("extra")})};
    ArgumentsToOperandLinks(like.Root);
    EXPECT_EQ(like.Root->Arguments.size(), 3u);
    EXPECT_EQ(like.Root->Left, nullptr);
    // SUBSTRING without FOR: the FROM argument keeps its own right operand.
    TTree substring{Node(tcFunctionName, ocSubstring, {Column("s"), Binary(ocAdd, Integer(1), Integer(2))})};
    ArgumentsToOperandLinks(substring.Root);
    ASSERT_NE(substring.Root->Right->Right, nullptr);
    EXPECT_EQ(substring.Root->Right->Right->Text, "2");
    // Nested: the operand of a unary node and argument 0 of an extended operator.
    TTree nested{Node(tcUnaryOperator, ocNot)};
    nested.Root->Left = Node(tcExtendedOperator, ocLike, {Node(tcFunctionName, ocUpper, {Column("n")}), String("A%")});
    ArgumentsToOperandLinks(nested.Root);
    // The path leads from NOT to LIKE, on to UPPER as its argument 0, and then to the column, so
    // each level has to be converted and not only the root.
    EXPECT_EQ(nested.Root->Left->Left->Left->Text, "n");
}

TEST(Gen3ExprStream, MalformedStreamsFailCleanly) {
    TTree t{Binary(ocEqual, Column("Amount"), Node(tcFunctionName, ocUpper, {String("x")}))};
    TStream s;
    s.Size = WriteExpression(t.Root, s.Data, s.Capacity);
    // Every truncation fails without a tree (and without a leak).
    for (int32_t n = 1; n < s.Size; ++n) {
        TExpToken* tree = nullptr;
        // Length 0 is left out of the loop because it reads as a null tree. A failed read must
        // free the nodes built so far and leave the pointer null.
        EXPECT_FALSE(ReadExpression({s.Bytes(), size_t(n)}, tree)) << n;
        EXPECT_EQ(tree, nullptr);
    }
    std::vector<uint8_t> bytes(s.Bytes(), s.Bytes() + s.Size);
    const std::vector<int32_t> at = ItemPositions(s, 0, 18);
    const auto fails = [](std::vector<uint8_t> copy) {
        TExpToken* tree = nullptr;
        const bool ok = ReadExpression(copy, tree);
        FreeExpression(tree);
        return !ok;
    };
    // A position from ItemPositions is that of an item's length; adding 4 reaches its content.
    // Each call patches a fresh copy, so the cases don't add up.
    const auto patch = [&](int32_t position, int32_t value) {
        std::vector<uint8_t> copy = bytes;
        std::memcpy(copy.data() + position, &value, 4);
        return copy;
    };
    EXPECT_TRUE(fails(patch(at[siText], 0x7FFFFFF0)));         // a length beyond the stream
    EXPECT_TRUE(fails(patch(at[siText], -1)));                 // a negative length
    EXPECT_TRUE(fails(patch(at[siTokenClass], 2)));            // a fixed item of the wrong width
    EXPECT_TRUE(fails(patch(at[siDataSize] + 4, 5)));          // a value size that is not the value's
    EXPECT_TRUE(fails(patch(at[siArgumentCount] + 4, 1000)));  // arguments the bytes cannot hold
    EXPECT_TRUE(fails(patch(at[siArgumentCount] + 4, 1)));     // a count without a first argument
    {
        // The unpatched bytes must read, which shows that the failures above come from the
        // patches.
        TExpToken* tree = nullptr;
        ASSERT_TRUE(ReadExpression(bytes, tree));
        FreeExpression(tree);
    }

    // Nesting beyond the bound: NOT NOT ... 1 deeper than MaxExpressionDepth.
    TExpToken* deep = Integer(1);
    // The constant is a level of its own, so MaxExpressionDepth NOT nodes around it make one level
    // too many.
    for (int i = 0; i < MaxExpressionDepth; ++i) {
        TExpToken* n = Node(tcUnaryOperator, ocNot);
        n->Left = deep;
        deep = n;
    }
    TStream d;
    d.Size = WriteExpression(deep, d.Data, d.Capacity);
    TExpToken* tree = nullptr;
    EXPECT_FALSE(ReadExpression(d.Span(), tree));
    EXPECT_EQ(tree, nullptr);
    TExpToken* inner = deep->Left;  // exactly at the bound reads
    // The inner tree is cut off first, or FreeExpression would take it along with the outermost
    // node.
    deep->Left = nullptr;
    FreeExpression(deep);
    d.Size = WriteExpression(inner, d.Data, d.Capacity);
    EXPECT_TRUE(ReadExpression(d.Span(), tree));
    FreeExpression(tree);
    FreeExpression(inner);
}
