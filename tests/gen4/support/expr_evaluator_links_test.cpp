// What the evaluator asks of the engine: custom functions through the hook,
// sub-selects through the SQL engine; and the conversion of assigned values.
#include <gtest/gtest.h>

#include "gen4/support/custom_function_def.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_services.h"
#include "tests/gen4/support/expr_eval_test_support.h"

namespace varnok4 {
namespace {

using evaltest::TestTable;

TestTable& Table() {
    static TestTable table({
        {"S", dtString, dstNone, 21},
        {"FC", dtString, dstFixedChar, 11},
        {"I", dtInteger},
        {"LS", dtString, dstNone, 701},
    });
    return table;
}

// A copy of what the hook was given for one call. `values` is laid out as a record: for each
// argument a NULL byte, then as many bytes as its descriptor's PhysicalSize.
struct Call {
    std::string name;
    std::vector<TFieldDescriptor> descriptors;
    std::vector<uint8_t> values;
    uint8_t resultType = 0;
};

// Stands in for the engine: two registered functions and a sub-select count.
class EngineLink : public TExpressionEngineLink {
public:
    // Fills `definitions` once. Nothing may be added later while a tree is in use, because Lookup
    // hands out pointers into this vector and a reallocation would leave them dangling.
    EngineLink() {
        auto add = [&](const char* name, std::vector<uint8_t> types) {
            TCustomFunctionDef def;
            def.Name = name;
            def.ResultType = dtInteger;
            def.ParamCount = uint8_t(types.size());
            for (size_t i = 0; i < types.size(); ++i) def.Params[i].DataType = types[i];
            definitions.push_back(def);
        };
        add("Inspect", {dtString, dtInteger});
        add("Failing", {dtInteger});
    }

    // Answers from the definitions alone: it neither counts in `lookups` nor heeds `registered`,
    // so clearing that flag affects FindCustomFunctionDef but not this signature query.
    bool FindCustomFunction(const std::string& name, TCustomFunctionSignature& signature) override {
        const TCustomFunctionDef* def = Lookup(name);
        if (def == nullptr) return false;
        signature.ResultType = def->ResultType;
        // Four bytes, the size of the dtInteger result that both definitions declare and
        // DoCustomFunction delivers.
        signature.ResultSize = 4;
        signature.ParameterCount = def->ParamCount;
        for (int i = 0; i < def->ParamCount; ++i) {
            signature.Parameters[size_t(i)].DataType = def->Params[size_t(i)].DataType;
            signature.Parameters[size_t(i)].SubType = def->Params[size_t(i)].SubType;
        }
        return true;
    }
    const TCustomFunctionDef* FindCustomFunctionDef(const std::string& name) override {
        // Counted before the answer is known, so an unsuccessful lookup counts too.
        ++lookups;
        return registered ? Lookup(name) : nullptr;
    }
    void DoCustomFunction(const std::string& name, uint16_t count, const TFieldDescriptor* descriptors,
                          uint16_t capacity, const uint8_t* values, uint8_t resultType,
                          uint16_t& resultSize, std::unique_ptr<uint8_t[]>& result) override {
        EXPECT_GE(int(capacity) + 1, int(count));
        // The hook gets no total length, so it is summed from the descriptors, with one NULL byte
        // per argument. A 5-byte text and a 4-byte integer give 6 + 5 = 11.
        size_t bytes = 0;
        for (uint16_t i = 0; i < count; ++i) bytes += descriptors[i].PhysicalSize() + 1u;
        // Recorded before the throw and the early return below, so that failing and silent calls
        // can be inspected as well. Both arrays are copied because the tests read them after the
        // evaluation has ended.
        calls.push_back({name, {descriptors, descriptors + count}, {values, values + bytes}, resultType});
        // The name arrives in upper case however the filter text spelled it, hence the exact
        // comparison with capitals.
        if (name == "FAILING") throw platform::EDatabaseError("the hook failed");
        // A silent hook: `result` and `resultSize` stay as the caller passed them.
        if (!answer) return;
        int32_t value = 42;
        result = std::make_unique<uint8_t[]>(4);
        std::memcpy(result.get(), &value, 4);
        resultSize = 4;
    }
    // An empty `tableName` means that the engine knows no table for the argument, which is the
    // state each test starts in.
    bool CustomFunctionArgumentTable(void*, const TExpToken&, std::string& name) override {
        if (tableName.empty()) return false;
        name = tableName;
        return true;
    }
    // Logs the query pointer without dereferencing it, so a test may pass the address of any local
    // variable as its query.
    int32_t ExecuteSubQuery(void* subQuery, TExpToken* node) override {
        subQueries.push_back(subQuery);
        return rows;
    }

    // Ignores case, so the upper-case INSPECT finds the definition named Inspect. Returns null
    // when there is none.
    const TCustomFunctionDef* Lookup(const std::string& name) const {
        for (const TCustomFunctionDef& def : definitions)
            if (CompareNamesNoCase(def.Name, name) == 0) return &def;
        return nullptr;
    }

    std::vector<TCustomFunctionDef> definitions;
    std::vector<Call> calls;
    std::vector<void*> subQueries;
    int lookups = 0;
    bool registered = true;
    bool answer = true;
    std::string tableName;
    int32_t rows = 0;
};

// The link is installed through a global setter but lives in the fixture, so TearDown must remove
// it before the fixture is destroyed. GoogleTest builds a new fixture for each test, so the
// recorded calls and switches start afresh.
class EvaluatorLinks : public ::testing::Test {
protected:
    void SetUp() override { SetExpressionEngineLink(&link); }
    void TearDown() override { SetExpressionEngineLink(nullptr); }

    // The value is left in the root node, so one tree can be evaluated repeatedly with different
    // records. Columns missing from `record` are NULL.
    std::string Evaluate(TExpToken* tree, const std::map<std::string, std::string>& record) {
        std::vector<uint8_t> image = Table().Record(record);
        EvaluateExpression(tree, image.data(), &Table(), &TestTable::ReadColumn, 0);
        return evaltest::ValueText(*tree);
    }

    EngineLink link;
};

// Position of an argument's NULL byte within Call::values; its value starts one byte later.
uint16_t NullOffsetOf(const TFieldDescriptor& d) { return d.NullOffset(); }

// Traces the whole layout: NULL byte at 0, text in bytes 1 to 5, NULL byte at 6, integer 4 + 1 = 5
// in bytes 7 to 10. Dropping the trailing blanks does not shrink the text's field, which keeps the
// size of the value as read.
TEST_F(EvaluatorLinks, CustomFunctionArgumentsAsFieldsOfARecord) {
    TExpressionPtr call = evaltest::ParseTyped("inspect(S, I + 1)", Table());
    EXPECT_EQ(Evaluate(call.get(), {{"S", "ab  "}, {"I", "4"}}), "42");
    ASSERT_EQ(link.calls.size(), 1u);
    const Call& c = link.calls[0];
    EXPECT_EQ(c.name, "INSPECT");
    EXPECT_EQ(c.resultType, dtInteger);
    ASSERT_EQ(c.descriptors.size(), 2u);

    const TFieldDescriptor& text = c.descriptors[0];
    EXPECT_EQ(text.Number(), 1);
    EXPECT_EQ(text.Name(), "_S_1");
    EXPECT_EQ(text.Type(), dtString);
    EXPECT_EQ(text.PhysicalSize(), 5);  // 'ab  ' as read, with its terminator
    EXPECT_EQ(NullOffsetOf(text), 0);
    EXPECT_EQ(c.values[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.values[1])), "ab");  // trailing blanks go

    const TFieldDescriptor& number = c.descriptors[1];
    EXPECT_EQ(number.Number(), 2);
    EXPECT_EQ(number.Name(), "Param_2");
    EXPECT_EQ(number.Type(), dtInteger);
    EXPECT_EQ(number.PhysicalSize(), 4);
    EXPECT_EQ(NullOffsetOf(number), 6);
    EXPECT_EQ(c.values[6], 1);
    int32_t value = 0;
    std::memcpy(&value, &c.values[7], 4);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(c.values.size(), 11u);
}

TEST_F(EvaluatorLinks, BlanksAreNoValueExceptInFixedCharTexts) {
    TExpressionPtr call = evaltest::ParseTyped("inspect(S, I)", Table());
    // Record stores a text of blanks with its NULL byte set to 1, so the column itself has a
    // value; it is the passing of arguments that makes it NULL.
    Evaluate(call.get(), {{"S", "   "}});
    ASSERT_EQ(link.calls.size(), 1u);
    EXPECT_EQ(link.calls[0].values[0], 0);  // blanks only: NULL
    EXPECT_EQ(link.calls[0].values[NullOffsetOf(link.calls[0].descriptors[1])], 0);  // NULL integer

    TExpressionPtr fixed = evaltest::ParseTyped("inspect(FC, 1)", Table());
    Evaluate(fixed.get(), {{"FC", "a  "}});
    ASSERT_EQ(link.calls.size(), 2u);
    EXPECT_EQ(link.calls[1].values[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&link.calls[1].values[1])), "a  ");
}

// An argument that is a plain column is named table_column_position. With no table name the
// leading underscore remains, as in _S_1.
TEST_F(EvaluatorLinks, ColumnArgumentNamesCarryTheirTable) {
    TExpressionPtr call = evaltest::ParseTyped("inspect(S, 1)", Table());
    call->Arguments[0]->TableName = "t1";
    Evaluate(call.get(), {{"S", "x"}});
    EXPECT_EQ(link.calls.back().descriptors[0].Name(), "t1_S_1");

    // With a reference, the engine names the table; the name is cut to 60.
    int query = 0;
    call->Reference = &query;
    // With the suffix _S_1 the full name would have 74 characters; the cut at 60 removes the
    // suffix too, leaving only letters T.
    link.tableName = std::string(70, 'T');
    Evaluate(call.get(), {{"S", "x"}});
    EXPECT_EQ(link.calls.back().descriptors[0].Name(), std::string(60, 'T'));
}

TEST_F(EvaluatorLinks, LongTextsTravelAsMemoReferences) {
    TExpressionPtr call = evaltest::ParseTyped("inspect(LS, 1)", Table());
    Evaluate(call.get(), {{"LS", std::string(600, 'y')}});
    const Call& c = link.calls.back();
    EXPECT_EQ(c.descriptors[0].Type(), dtBlob);
    EXPECT_EQ(c.descriptors[0].Subtype(), dstMemo);
    EXPECT_EQ(c.descriptors[0].PhysicalSize(), uint16_t(StoredBlobReferenceSize));
    int32_t length = 0;
    // The value begins with the text's length as a 32-bit integer, not counting the terminator.
    std::memcpy(&length, &c.values[1], 4);
    EXPECT_EQ(length, 600);
    EXPECT_EQ(c.values[0], 1);
    EXPECT_EQ(NullOffsetOf(c.descriptors[1]), StoredBlobReferenceSize + 1);
}

TEST_F(EvaluatorLinks, AFailingOrSilentHookGivesNull) {
    TExpressionPtr failing = evaltest::ParseTyped("failing(1)", Table());
    EXPECT_EQ(Evaluate(failing.get(), {}), "NULL");  // the hook's exception stays inside

    TExpressionPtr call = evaltest::ParseTyped("inspect(S, 1)", Table());
    link.answer = false;
    EXPECT_EQ(Evaluate(call.get(), {}), "NULL");

    // The definition is looked up once and kept in the node.
    link.answer = true;
    // Taken after the silent call, which has already put the definition into the node; the next
    // evaluation must leave the counter unchanged.
    int lookups = link.lookups;
    EXPECT_EQ(Evaluate(call.get(), {}), "42");
    EXPECT_EQ(link.lookups, lookups);

    // A function no longer registered has no value.
    TExpressionPtr fresh = evaltest::ParseTyped("inspect(S, 1)", Table());
    // This needs a fresh tree: the node of `call` already holds its definition and would not
    // notice the cleared flag.
    link.registered = false;
    EXPECT_EQ(Evaluate(fresh.get(), {}), "NULL");
}

TEST_F(EvaluatorLinks, SubSelectsAskTheSqlEngineForRows) {
    int subQuery = 0;
    // Builds the operator node by hand, with the tested column as argument 0 and a node carrying
    // the query as argument 1. The two data bytes match the 16-bit boolean that ValueText reads.
    auto build = [&](uint8_t code, void* query) {
        TExpressionPtr node(TExpToken::Create());
        node->TokenClass = tcExtendedOperator;
        node->Code = code;
        node->DataType = dtBoolean;
        node->SetDataSize(2);
        TExpToken* tested = TExpToken::Create();
        tested->TokenClass = tcColumnName;
        tested->Name = "I";
        tested->ColumnNumber = 3;
        node->SetArgument(0, tested);
        TExpToken* select = TExpToken::Create();
        select->TokenClass = tcColumnName;
        select->Query = query;
        node->SetArgument(1, select);
        return node;
    };
    TExpressionPtr in = build(ocInSubquery, &subQuery);
    link.rows = 2;
    EXPECT_EQ(Evaluate(in.get(), {}), "TRUE");
    ASSERT_EQ(link.subQueries.size(), 1u);
    EXPECT_EQ(link.subQueries[0], &subQuery);
    link.rows = 0;
    EXPECT_EQ(Evaluate(in.get(), {}), "FALSE");
    TExpressionPtr notIn = build(ocNotInSubquery, &subQuery);
    EXPECT_EQ(Evaluate(notIn.get(), {}), "TRUE");

    // A sub-select without its query (as a peer could send it) has no rows.
    TExpressionPtr orphan = build(ocInSubquery, nullptr);
    link.rows = 5;
    EXPECT_EQ(Evaluate(orphan.get(), {}), "FALSE");
    // Two evaluations of IN and one of NOT IN; the orphan never reached the engine, although
    // `rows` was 5.
    EXPECT_EQ(link.subQueries.size(), 3u);
}

// The target is the first parameter of AssignConvertedValue and the source the second. The nodes
// `text`, `blob` and `source` are reused, so later steps depend on the state left by earlier ones.
TEST(AssignConvertedValue, NullsBlobsAndBooleans) {
    auto node = [](uint8_t type, int32_t size) {
        TExpressionPtr n(TExpToken::Create());
        n->TokenClass = tcConstantValue;
        n->DataType = type;
        n->SetDataSize(size);
        return n;
    };
    // NULL: the target is NULL and zero-filled; a BLOB target keeps one byte.
    TExpressionPtr null = node(dtInteger, 4);
    null->IsNull = 1;
    TExpressionPtr text = node(dtString, 6);
    std::memcpy(text->Value, "stale", 6);
    AssignConvertedValue(text.get(), null.get());
    EXPECT_EQ(text->IsNull, 1);
    EXPECT_EQ(text->Chars()[0], '\0');
    TExpressionPtr blob = node(dtBlob, 40);
    AssignConvertedValue(blob.get(), null.get());
    EXPECT_EQ(blob->IsNull, 1);
    EXPECT_EQ(blob->DataSize, 1);

    // A BLOB into a text is cut to the text's size; a text into a BLOB keeps its size.
    TExpressionPtr memo = node(dtBlob, 12);
    std::memcpy(memo->Value, "hello world", 12);
    // The target has 6 bytes, so 5 characters and the terminator fit: "hello world" becomes
    // "hello". It also shows that a NULL target becomes non-NULL again.
    AssignConvertedValue(text.get(), memo.get());
    EXPECT_EQ(text->IsNull, 0);
    EXPECT_STREQ(text->Chars(), "hello");
    TExpressionPtr source = node(dtString, 4);
    std::memcpy(source->Value, "abc", 4);
    // The NULL assignment had shrunk `blob` to one byte; it grows to 4 for "abc" and its
    // terminator.
    AssignConvertedValue(blob.get(), source.get());
    EXPECT_EQ(blob->DataSize, 4);
    EXPECT_STREQ(blob->Chars(), "abc");

    // Booleans are 0 or 1 whatever the conversion wrote.
    TExpressionPtr five = node(dtInteger, 4);
    int32_t v = 5;
    std::memcpy(five->Value, &v, 4);
    TExpressionPtr flag = node(dtBoolean, 2);
    AssignConvertedValue(flag.get(), five.get());
    int16_t b = 0;
    std::memcpy(&b, flag->Value, 2);
    EXPECT_EQ(b, 1);

    // A failed conversion: NULL, zero-filled.
    TExpressionPtr date = node(dtDate, 4);
    // Filled with a non-zero pattern so that the zero check below proves the failed conversion
    // cleared the value. The source is still "abc", which is no date.
    std::memset(date->Value, 0x55, 4);
    AssignConvertedValue(date.get(), source.get());
    EXPECT_EQ(date->IsNull, 1);
    int32_t day = -1;
    std::memcpy(&day, date->Value, 4);
    EXPECT_EQ(day, 0);
}

}  // namespace
}  // namespace varnok4
