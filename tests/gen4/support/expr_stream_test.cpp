// The expression stream: layout at byte offsets, round trips, class numbering
// of old peers, and a reader that survives anything a client may send.
#include "gen4/support/expr_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "gen4/support/expr_verify_test_support.h"

using namespace varnok4;

namespace {

// Tests writing an expression tree to a block of bytes and reading it back. A block holds its
// nodes in pre-order, each a fixed series of items with a length before every payload, and the
// helpers here walk those lengths to find or overwrite a single item. RoundTrip carries most of
// the positive cases, while the malformed and fuzzed cases damage valid blocks and expect a
// refusal with a null tree. The class number conversion changes a tree in place, so it is run
// before writing and after reading.
int32_t Int32At(const std::vector<uint8_t>& bytes, size_t offset) {
    int32_t value;
    // Payloads have varying widths, so an offset need not be a multiple of four; copying the bytes
    // avoids a misaligned read.
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

void PutInt32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
    // This overwrites four bytes in place without checking the offset, so the caller must keep
    // `offset + 4` within the block.
    std::memcpy(bytes.data() + offset, &value, 4);
}

// Offset of item `item` of the node starting at `node`.
size_t ItemOffset(const std::vector<uint8_t>& bytes, size_t node, int item) {
    // Item widths vary from node to node, so the position is found by stepping over each length
    // and payload. Passing StreamItemCount steps over the whole node and gives the start of the
    // next one. The lengths are trusted as they stand, so this suits only well-formed blocks.
    size_t offset = node;
    for (int i = 0; i < item; ++i) offset += 4 + size_t(Int32At(bytes, offset));
    return offset;
}

// Payload of an int32 or byte item of the node at `node`.
int32_t ItemValue(const std::vector<uint8_t>& bytes, size_t node, int item) {
    size_t offset = ItemOffset(bytes, node, item);
    int32_t length = Int32At(bytes, offset);
    if (length == 4) return Int32At(bytes, offset + 4);
    // The low byte comes first, and the cast to int16_t brings back the sign: bytes FE FF give -2.
    if (length == 2) return int16_t(bytes[offset + 4] | bytes[offset + 5] << 8);
    return bytes[offset + 4];
}

TExpressionPtr Parsed(const std::string& text, ParseFlags flags = pfPredicates) {
    exprtest::VerifyOutcome outcome = exprtest::VerifyText(text, flags);
    // ASSERT macros cannot be used in a function that returns a value, so a failed parse is only
    // recorded here and the test goes on with whatever tree came back.
    EXPECT_EQ(outcome.error, "") << text;
    return std::move(outcome.tree);
}

// Writes `tree` and reads it back. The writer's return value must equal the block size, and the
// reader must stop at exactly that point, so neither leaves bytes over. The caller owns the
// returned tree and may ask for the block as well.
TExpressionPtr RoundTrip(TExpToken* tree, std::vector<uint8_t>* bytes = nullptr) {
    std::vector<uint8_t> block;
    int32_t size = WriteExpression(tree, block);
    EXPECT_EQ(size_t(size), block.size());
    TExpToken* read = nullptr;
    EXPECT_EQ(ReadExpression(block, read), size);
    if (bytes != nullptr) *bytes = block;
    return TExpressionPtr(read);
}

}  // namespace

TEST(ExpressionStream, OneNodeLayout) {
    TExpressionPtr tree = Parsed("'Even'");
    std::vector<uint8_t> bytes;
    TExpressionPtr read = RoundTrip(tree.get(), &bytes);
    // The 19 lengths take 76 bytes and the payloads 46, which makes 122.
    EXPECT_EQ(tree->StreamSize(), 122);
    ASSERT_EQ(bytes.size(), 122u);
    // Nineteen items, each with its length before it.
    const int32_t widths[StreamItemCount] = {6, 1, 1, 1, 0, 2, 4, 5, 1, 4, 1, 1, 1, 1, 1, 4, 4, 4, 4};
    size_t offset = 0;
    for (int item = 0; item < StreamItemCount; ++item) {
        EXPECT_EQ(Int32At(bytes, offset), widths[item]) << item;
        offset += 4 + size_t(widths[item]);
    }
    EXPECT_EQ(offset, 122u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 4, 6), "'Even'");
    EXPECT_EQ(ItemValue(bytes, 0, siTokenClass), tcConstantValue);
    EXPECT_EQ(ItemValue(bytes, 0, siDataSize), 5);
    // The explicit count of 5 keeps the terminator in the comparison; built from the plain
    // literal, the string would end before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + ItemOffset(bytes, 0, siValue) + 4, 5),
              std::string("Even\0", 5));
    EXPECT_EQ(ItemValue(bytes, 0, siDataType), dtString);
    EXPECT_TRUE(SameExpression(tree.get(), read.get()));
}

TEST(ExpressionStream, NodesArePreOrderWithTheirOffsets) {
    TExpressionPtr tree = Parsed("EvenOrOdd = 'Even'");
    std::vector<uint8_t> bytes;
    TExpressionPtr read = RoundTrip(tree.get(), &bytes);
    const int32_t rootSize = int32_t(tree->StreamSize());
    const int32_t columnSize = int32_t(tree->Left->StreamSize());
    // Offsets count from the start of the block, not from the node holding them. The root sits at
    // 0 and is nobody's child, so 0 is free to mean that there is no operand.
    EXPECT_EQ(ItemValue(bytes, 0, siLeftOffset), rootSize);
    EXPECT_EQ(ItemValue(bytes, 0, siRightOffset), rootSize + columnSize);
    EXPECT_EQ(ItemValue(bytes, 0, siArgumentsOffset), 0);
    EXPECT_EQ(ItemValue(bytes, size_t(rootSize), siTokenClass), tcColumnName);
    EXPECT_EQ(ItemValue(bytes, size_t(rootSize), siColumnNumber), 3);
    EXPECT_EQ(ItemValue(bytes, size_t(rootSize + columnSize), siTokenClass), tcConstantValue);
    // The three node sizes add up to the whole block, so there is no header, padding or trailer.
    EXPECT_EQ(bytes.size(), size_t(rootSize + columnSize + tree->Right->StreamSize()));
    EXPECT_EQ(read->Left->Name, "EvenOrOdd");
    EXPECT_EQ(read->Left->ColumnNumber, 3);
    EXPECT_TRUE(SameExpression(tree.get(), read.get()));
}

TEST(ExpressionStream, RoundTripsEveryShape) {
    const char* const texts[] = {
        "NOT (S LIKE 'a\\%%' ESCAPE '\\') AND I IN (1, 2, 3) OR D BETWEEN '2020-01-01' AND '2020-12-31'",
        "IF(B, UPPER(S), LOWER(S2)) = CASE I WHEN 1 THEN 'x' ELSE NULL END",
        "CAST(N AS DECIMAL(10,2)) > -5.5 AND EXTRACT(YEAR FROM TS) = 2020 AND NULLIF(I, 0) = 1",
        "SUBSTRING(S FROM 2 FOR 3) || TRIM(LEADING 'x' FROM S2) = 'abc' AND TEXTSEARCH('w' IN M)",
        "B",
    };
    for (const char* text : texts) {
        TExpressionPtr tree = Parsed(text);
        TExpressionPtr read = RoundTrip(tree.get());
        EXPECT_TRUE(SameExpression(tree.get(), read.get())) << text;
        EXPECT_EQ(ExpressionToText(read.get()), ExpressionToText(tree.get())) << text;
        // Positions, links and optimiser estimates do not travel.
        EXPECT_EQ(read->Line, 0);
        EXPECT_EQ(read->Parent, nullptr);
    }
    // Every field the stream carries.
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcCompareOperator;
    node->Code = ocEqual;
    node->OptimizationLevel = 2;
    // 255 characters is the longest name tested as accepted; the malformed cases below refuse 256.
    node->Name = std::string(255, 'n');
    // A negative number checks that the sign survives the narrow column item.
    node->ColumnNumber = -2;
    node->IsNull = 1;
    node->PartialLength = 7;
    node->CaseInsensitive = 1;
    node->SpareFlag = 1;
    node->DataType = dtBCD;
    node->SubType = dstMoney;
    node->Scale = 3;
    // Set to a nonzero value so that the zero expected after reading shows that the estimate was
    // left out.
    node->EstimatedCount = 99;
    node->SetDataSize(34);
    // Each byte is different and none is zero, so a value that was shifted, cut short or cleared
    // would not compare equal.
    for (int i = 0; i < 34; ++i) node->Bytes()[i] = uint8_t(i + 1);
    TExpressionPtr read = RoundTrip(node.get());
    EXPECT_TRUE(SameExpression(node.get(), read.get()));
    EXPECT_EQ(read->OptimizationLevel, 2);
    EXPECT_EQ(read->IsNull, 1);
    EXPECT_EQ(read->EstimatedCount, 0);
    EXPECT_EQ(std::memcmp(read->Value, node->Value, 34), 0);
}

TEST(ExpressionStream, ValuesTravelAsTheNodeHoldsThem) {
    // A long text (stored in a record as a BLOB reference holding an address)
    // travels as its characters.
    std::string text(5000, 'q');
    TExpressionPtr node(TExpToken::Create());
    node->TokenClass = tcConstantValue;
    node->DataType = dtString;
    // The size counts the terminator, hence 5001 for 5000 characters.
    node->SetDataSize(int32_t(text.size()) + 1);
    std::memcpy(node->Value, text.c_str(), text.size() + 1);
    // The case is only meaningful if this node is one that would be stored as a BLOB reference, so
    // the test stops here if it is not.
    ASSERT_TRUE(node->HasBlobStorageForm());
    std::vector<uint8_t> bytes;
    TExpressionPtr read = RoundTrip(node.get(), &bytes);
    EXPECT_EQ(ItemValue(bytes, 0, siDataSize), 5001);
    EXPECT_EQ(std::string(read->Chars()), text);

    // A size the verifier declared beyond the node's buffer is written as zeros.
    TExpressionPtr declared = Parsed("REPEAT(S, 100) = 'a'");
    ASSERT_EQ(declared->Left->DataSize, 2001);
    // The declared size exceeds the buffer by 977 bytes. Copying DataSize bytes straight from the
    // buffer would run past its end, so the writer has to limit the copy to what the buffer holds.
    ASSERT_EQ(declared->Left->BufferSize, 1024);
    read = RoundTrip(declared.get(), &bytes);
    EXPECT_EQ(read->Left->DataSize, 2001);
    EXPECT_TRUE(SameExpression(declared.get(), read.get()));
}

TEST(ExpressionStream, ClassNumbersOfOldPeers) {
    ASSERT_TRUE(PeerUsesOldStreamClasses(40500));
    ASSERT_FALSE(PeerUsesOldStreamClasses(40600));
    TExpressionPtr tree = Parsed("UPPER(S) LIKE 'a%' AND -I = 1");
    // The dump and the modern block must be taken first, because EncodeStreamClasses renumbers
    // this same tree in place.
    const std::string before = exprtest::DumpTree(tree.get());
    std::vector<uint8_t> modern;
    WriteExpression(tree.get(), modern);

    EncodeStreamClasses(tree.get());
    std::vector<uint8_t> old;
    WriteExpression(tree.get(), old);
    // The AND node, then the LIKE node, its UPPER call and the column inside it.
    size_t like = size_t(ItemValue(old, 0, siLeftOffset));
    size_t upper = size_t(ItemValue(old, like, siArgumentsOffset));
    size_t column = size_t(ItemValue(old, upper, siArgumentsOffset));
    EXPECT_EQ(ItemValue(old, 0, siTokenClass), tcBinaryOperator);
    // The LIKE, the function and the column have different numbers for old peers, while the binary
    // operator above keeps its own.
    EXPECT_EQ(ItemValue(old, like, siTokenClass), 12);
    EXPECT_EQ(ItemValue(old, upper, siTokenClass), 10);
    EXPECT_EQ(ItemValue(old, column, siTokenClass), 4);
    EXPECT_EQ(ItemValue(modern, like, siTokenClass), tcExtendedOperator);
    EXPECT_EQ(ItemValue(modern, upper, siTokenClass), tcFunctionName);
    EXPECT_EQ(ItemValue(modern, column, siTokenClass), tcColumnName);

    TExpToken* read = nullptr;
    ASSERT_GT(ReadExpression(old, read), 0);
    // ReadExpression hands over a bare pointer, so ownership is taken before anything else can
    // fail.
    TExpressionPtr owned(read);
    DecodeStreamClasses(read);
    EXPECT_EQ(exprtest::DumpTree(read), before);
    // A null tree is accepted by both conversions.
    EncodeStreamClasses(nullptr);
    DecodeStreamClasses(nullptr);

    // Every class maps there and back.
    for (uint8_t c : {tcUnaryOperator, tcBinaryOperator, tcCompareOperator, tcExtendedOperator, tcColumnName,
                      tcConstantValue, tcSubQuery, tcFunctionName}) {
        // Each class is tried on a node of its own, so two classes sharing one old number would
        // fail here: decoding could restore only one of them.
        TExpressionPtr node(TExpToken::Create());
        node->TokenClass = c;
        EncodeStreamClasses(node.get());
        DecodeStreamClasses(node.get());
        EXPECT_EQ(node->TokenClass, c);
    }
}

TEST(ExpressionStream, ArgumentsAndOffsets) {
    // A node whose arguments offset is 0 is read without arguments.
    TExpressionPtr tree = Parsed("I IN (1, 2)");
    std::vector<uint8_t> bytes;
    WriteExpression(tree.get(), bytes);
    // Only the offset is cleared and the argument count in the block stays as it was, so this
    // shows that the offset decides. The reader then stops after the root, and the argument nodes
    // left behind are not treated as a fault.
    PutInt32(bytes, ItemOffset(bytes, 0, siArgumentsOffset) + 4, 0);
    TExpToken* read = nullptr;
    EXPECT_EQ(ReadExpression(bytes, read), tree->StreamSize());
    TExpressionPtr owned(read);
    EXPECT_EQ(read->ArgumentCount(), 0);

    // A nil argument keeps its place as a blank node.
    TExpressionPtr call(TExpToken::Create());
    call->TokenClass = tcFunctionName;
    call->Code = ocCoalesce;
    // Filling position 1 first leaves position 0 nil, yet the call still counts two arguments.
    call->SetArgument(1, TExpToken::Create());
    call->GetArgument(1)->Text = "x";
    TExpressionPtr back = RoundTrip(call.get());
    ASSERT_EQ(back->ArgumentCount(), 2);
    EXPECT_EQ(back->GetArgument(0)->TokenClass, 0);
    EXPECT_EQ(back->GetArgument(1)->Text, "x");

    // Nil and empty buffers.
    EXPECT_EQ(WriteExpression(nullptr, bytes), 0);
    EXPECT_TRUE(bytes.empty());
    // `owned` still holds the tree that `read` points to, so clearing the pointer loses nothing.
    EXPECT_EQ(ReadExpression({}, read), 0);
    EXPECT_EQ(read, nullptr);
}

TEST(ExpressionStream, NestingDepthIsCapped) {
    auto chain = [](int32_t depth) {
        TExpToken* tree = nullptr;
        // The chain grows from the innermost node outwards, each new node taking the previous one
        // as its left operand, so `depth` is exactly the number of nodes on the path.
        for (int32_t i = 0; i < depth; ++i) {
            TExpToken* node = TExpToken::Create();
            node->TokenClass = tcUnaryOperator;
            node->Code = ocNot;
            node->Left = tree;
            tree = node;
        }
        return TExpressionPtr(tree);
    };
    std::vector<uint8_t> bytes;
    TExpressionPtr deepest = chain(MaxExpressionStreamDepth);
    WriteExpression(deepest.get(), bytes);
    TExpToken* read = nullptr;
    EXPECT_EQ(ReadExpression(bytes, read), int32_t(bytes.size()));
    EXPECT_TRUE(SameExpression(deepest.get(), read));
    // This tree was never given to a TExpressionPtr, so it has to be freed by hand before `read`
    // is used again.
    FreeExpression(read);

    // One level more is still written without complaint; the limit is enforced when reading.
    TExpressionPtr tooDeep = chain(MaxExpressionStreamDepth + 1);
    WriteExpression(tooDeep.get(), bytes);
    EXPECT_EQ(ReadExpression(bytes, read), ExpressionStreamMalformed);
    EXPECT_EQ(read, nullptr);
}

// Each fault is made in a valid stream of "S = 'abc' AND I IN (1, 2)".
TEST(ExpressionStream, MalformedStreamsAreRefused) {
    TExpressionPtr tree = Parsed("S = 'abc' AND I IN (1, 2)");
    std::vector<uint8_t> valid;
    WriteExpression(tree.get(), valid);
    // These are the node positions that the faults aim at. `in` is the right operand of the AND
    // and `constant` is 'abc'. The first argument of IN is the column, so stepping over that node
    // gives the constant 1, and stepping over that one gives the constant 2.
    const size_t in = size_t(ItemValue(valid, 0, siRightOffset));
    const size_t constant = size_t(ItemValue(valid, size_t(ItemValue(valid, 0, siLeftOffset)), siRightOffset));
    const size_t one = ItemOffset(valid, size_t(ItemValue(valid, in, siArgumentsOffset)), StreamItemCount);
    const size_t last = ItemOffset(valid, one, StreamItemCount);
    // The last argument must end where the block ends. Two of the faults rely on this, as they
    // announce a node for which no bytes are left.
    ASSERT_EQ(ItemOffset(valid, last, StreamItemCount), valid.size());

    struct Fault {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> make;
    };
    // Each fault edits one spot, and adding 4 to an item's offset reaches its payload rather than
    // its length. The value item of 'abc' has four bytes, so a data size of 5 no longer fits it.
    // IN was written with three arguments, so a count of 4 asks for one beyond the end.
    const std::vector<Fault> faults = {
        {"text longer than the block", [](auto& b) { PutInt32(b, 0, int32_t(b.size())); }},
        {"negative text length", [](auto& b) { PutInt32(b, 0, -1); }},
        {"class item of two bytes", [](auto& b) { PutInt32(b, ItemOffset(b, 0, siTokenClass), 2); }},
        {"name of 256 characters",
         [](auto& b) {
             // The extra characters are really inserted, so the length is truthful and the name is
             // at fault only for its size.
             size_t at = ItemOffset(b, 0, siName);
             PutInt32(b, at, 256);
             b.insert(b.begin() + at + 4, 256, 'n');
         }},
        {"negative data size",
         [&](auto& b) { PutInt32(b, ItemOffset(b, constant, siDataSize) + 4, -4); }},
        {"data size beyond the value item",
         [&](auto& b) { PutInt32(b, ItemOffset(b, constant, siDataSize) + 4, 5); }},
        {"data size beyond the block",
         [&](auto& b) {
             // Both sizes are raised together so that they agree with each other; only a check
             // against the bytes remaining can refuse them.
             PutInt32(b, ItemOffset(b, constant, siDataSize) + 4, 0x7FFFFFF0);
             PutInt32(b, ItemOffset(b, constant, siValue), 0x7FFFFFF0);
         }},
        {"negative partial length", [](auto& b) { PutInt32(b, ItemOffset(b, 0, siPartialLength) + 4, -1); }},
        {"negative argument count", [&](auto& b) { PutInt32(b, ItemOffset(b, in, siArgumentCount) + 4, -1); }},
        {"argument count the bytes cannot hold",
         [&](auto& b) { PutInt32(b, ItemOffset(b, in, siArgumentCount) + 4, 0x7FFFFFFF); }},
        {"one argument more than written", [&](auto& b) { PutInt32(b, ItemOffset(b, in, siArgumentCount) + 4, 4); }},
        {"an operand that is not there", [&](auto& b) { PutInt32(b, ItemOffset(b, last, siLeftOffset) + 4, 1); }},
        {"offsets item of three bytes", [](auto& b) { PutInt32(b, ItemOffset(b, 0, siLeftOffset), 3); }},
    };
    for (const Fault& fault : faults) {
        // Every fault starts from a fresh copy, which keeps the positions measured in `valid`
        // correct.
        std::vector<uint8_t> bytes = valid;
        fault.make(bytes);
        TExpToken* read = reinterpret_cast<TExpToken*>(&bytes);  // must be cleared
        EXPECT_EQ(ReadExpression(bytes, read), ExpressionStreamMalformed) << fault.what;
        EXPECT_EQ(read, nullptr) << fault.what;
    }
    // Every cut short of the whole block.
    for (size_t size = 1; size < valid.size(); ++size) {
        TExpToken* read = nullptr;
        EXPECT_EQ(ReadExpression(std::span(valid.data(), size), read), ExpressionStreamMalformed) << size;
        EXPECT_EQ(read, nullptr);
    }
}

TEST(ExpressionStream, AReadTextEndsInsideItsBuffer) {
    TExpressionPtr tree = Parsed("'abcde'");
    std::vector<uint8_t> bytes;
    WriteExpression(tree.get(), bytes);
    // Drop the terminator from the value: "abcde" in five bytes.
    size_t value = ItemOffset(bytes, 0, siValue);
    // The value length and the data size both drop from 6 to 5, and then the sixth payload byte is
    // erased. The data size item comes before the value, and the single node has no offsets to
    // other nodes, so nothing else needs adjusting.
    PutInt32(bytes, value, 5);
    PutInt32(bytes, ItemOffset(bytes, 0, siDataSize) + 4, 5);
    bytes.erase(bytes.begin() + value + 4 + 5);
    TExpToken* read = nullptr;
    ASSERT_EQ(ReadExpression(bytes, read), int32_t(bytes.size()));
    TExpressionPtr owned(read);
    EXPECT_EQ(read->DataSize, 5);
    // Chars() is read as a terminated string, so the reader must leave a zero after the five bytes
    // even though DataSize does not count it.
    EXPECT_EQ(std::string(read->Chars()), "abcde");
}

TEST(ExpressionStream, NonConstantLikeEscape) {
    EXPECT_FALSE(ExpressionHasNonConstantLikeEscape(Parsed("S LIKE 'a%' ESCAPE '\\'").get()));
    EXPECT_FALSE(ExpressionHasNonConstantLikeEscape(Parsed("S NOT LIKE 'a%'").get()));
    EXPECT_FALSE(ExpressionHasNonConstantLikeEscape(nullptr));
    // The verifier refuses these; a received tree is checked with the predicate.
    exprtest::FakeColumns columns;
    // The second text hides the escape beneath AND, NOT and the arguments of IF, so the predicate
    // has to descend through operands and arguments alike.
    for (const char* text : {"S LIKE 'a%' ESCAPE S2", "B AND NOT IF(S NOT LIKE 'a' ESCAPE UPPER(S2), TRUE, FALSE)"}) {
        exprtest::ParseOutcome parsed = exprtest::ParseFilter(text);
        ASSERT_EQ(parsed.error, "");
        // The parser is driven directly because Parsed() also verifies, and verification rejects
        // these texts. NextToken must load the first token before ParseExpression looks at it.
        TExpressionParser parser(nullptr);
        parser.SetText(text, 1, 1);
        parser.NextToken();
        TExpressionPtr tree(parser.ParseExpression(pfPredicates));
        EXPECT_TRUE(ExpressionHasNonConstantLikeEscape(tree.get())) << text;
        TExpressionPtr read = RoundTrip(tree.get());
        EXPECT_TRUE(ExpressionHasNonConstantLikeEscape(read.get())) << text;
        EXPECT_NE(exprtest::VerifyText(text).error, "") << text;
    }
}

namespace {

// Reads one fuzzed block; whatever it holds, the answer is a tree or a clean
// refusal, and a tree that was read writes back to a block that reads the same.
void ReadSurvives(const std::vector<uint8_t>& bytes) {
    TExpToken* read = nullptr;
    int32_t end = ReadExpression(bytes, read);
    // An empty block is no refusal, but it too gives a null tree, so both cases end here.
    if (end == ExpressionStreamMalformed || bytes.empty()) {
        ASSERT_EQ(read, nullptr);
        return;
    }
    ASSERT_GE(end, 0);
    // The end may lie before the end of the block, since bytes after the last node read are
    // allowed.
    ASSERT_LE(size_t(end), bytes.size());
    TExpressionPtr owned(read);
    ASSERT_NE(read, nullptr);
    // The results of these calls do not matter; they walk the whole tree, so a bad link or an
    // unterminated text left by the reader would show itself.
    ExpressionToText(read);
    ExpressionHasNonConstantLikeEscape(read);
    // Both conversions run on whatever class numbers the block held. They change the tree before
    // it is written, so the later comparison is with the converted tree and not with the original
    // bytes.
    DecodeStreamClasses(read);
    EncodeStreamClasses(read);
    std::vector<uint8_t> again;
    WriteExpression(read, again);
    TExpToken* reread = nullptr;
    ASSERT_EQ(ReadExpression(again, reread), int32_t(again.size()));
    TExpressionPtr owned2(reread);
    ASSERT_TRUE(SameExpression(read, reread));
}

}  // namespace

TEST(ExpressionStream, FuzzedStreamsNeverCrash) {
    // The seed is fixed and this generator's sequence is set by the C++ standard, so a failing
    // round can be repeated.
    std::mt19937 random(20240611);
    std::vector<std::vector<uint8_t>> seeds;
    for (const char* text : {"S = 'abc' AND I IN (1, 2)", "NOT B OR D BETWEEN '2020-01-01' AND D + 5",
                             "CASE WHEN I > 1 THEN UPPER(S) ELSE CONCAT(S WITH S2) END = 'x'",
                             "S LIKE 'a%' ESCAPE '!' AND COALESCE(NULL, N, 1.5) > 2"}) {
        TExpressionPtr tree = Parsed(text);
        seeds.emplace_back();
        WriteExpression(tree.get(), seeds.back());
    }
    // Random bytes, with and without a plausible first length.
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(random() % 600);
        for (auto& b : bytes) b = uint8_t(random());
        // A random first length would nearly always exceed the block and be refused at once. A
        // length of 0 to 15 in every other round lets the reader get further into the node.
        if (bytes.size() >= 4 && round % 2 == 0) PutInt32(bytes, 0, int32_t(random() % 16));
        ReadSurvives(bytes);
    }
    // Valid streams with flipped bytes, overwritten lengths and cuts.
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> bytes = seeds[size_t(round) % seeds.size()];
        int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] ^= uint8_t(1u << (random() % 8)); break;
                case 1: bytes[at] = uint8_t(random()); break;
                case 2:
                    // PutInt32 does no bounds check, so a position in the last three bytes is
                    // skipped.
                    if (at + 4 <= bytes.size()) {
                        // These include lengths on both sides of the name limit, negative numbers
                        // and the int32 extremes, which purely random bytes would seldom hit.
                        static const int32_t Values[] = {0, 1, -1, 2, 4, 111, 0x7FFFFFFF, INT32_MIN, 1024, 255, 256};
                        PutInt32(bytes, at, Values[random() % std::size(Values)]);
                    }
                    break;
                default: bytes.resize(at); break;
            }
            // A cut at position 0 leaves nothing to edit, and another pass would take a remainder
            // by zero.
            if (bytes.empty()) break;
        }
        ReadSurvives(bytes);
    }
}

TEST(ExpressionStream, OversizedTreesAreNotWritten) {
    // A declared size near the int32 maximum cannot be carried by int32 offsets.
    TExpressionPtr tree = Parsed("REPEAT(S, 2147483647) = 'a'");
    std::vector<uint8_t> bytes;
    // The writer reports this by throwing, unlike the reader, which returns
    // ExpressionStreamMalformed.
    EXPECT_THROW(WriteExpression(tree.get(), bytes), platform::EOutOfMemory);
}
