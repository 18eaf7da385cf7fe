// Custom-function calls through the engine component: arguments as parameters,
// the handler's value as a value of the declared result type.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/components/functions.h"
#include "gen4/components/params.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/bcd.h"
#include "gen4/support/expr_eval_test_support.h"
#include "gen4/support/expr_tree.h"
#include "platform/datetime.h"

namespace varnok4 {
namespace {

using namespace platform;

// Arguments laid out as the engine hands them to the hook: one descriptor per
// argument, and per argument a NULL byte (1 = value) and the value.
class TArguments {
public:
    // The value is copied byte for byte and its C++ size becomes the physical size, so the caller
    // must pass the exact width the engine type has, such as int32_t for dtInteger or int16_t for
    // dtBoolean.
    template <typename T>
    void Add(const std::string& name, uint8_t type, uint8_t subtype, const T& value) {
        AddBytes(name, type, subtype, reinterpret_cast<const uint8_t*>(&value), sizeof value, true);
    }
    // The terminating zero is part of the stored value and of its size: "ab" takes three bytes.
    void AddText(const std::string& name, const std::string& text, uint8_t subtype = dstNone) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        AddBytes(name, dtString, subtype, bytes.data(), bytes.size(), true);
    }
    // A NULL still occupies its full width in zero bytes. The null byte in front of it, not the
    // content, marks the value as absent.
    void AddNull(const std::string& name, uint8_t type, uint16_t size) {
        std::vector<uint8_t> zero(size, 0);
        AddBytes(name, type, dstNone, zero.data(), zero.size(), false);
    }
    // A memo passed by reference: its length, then the address of its bytes.
    void AddMemo(const std::string& name, const std::string& text) {
        // The record will hold the address of this string's bytes. A deque does not move its
        // elements when more are added at the end, so earlier addresses stay valid. In a vector,
        // growth could move the strings and leave the references dangling.
        const std::string& kept = Memos.emplace_back(text);
        std::vector<uint8_t> reference(size_t(StoredBlobReferenceSize), 0);
        const int32_t length = int32_t(kept.size());
        const char* address = kept.data();
        std::memcpy(reference.data(), &length, sizeof length);
        // The address follows the four bytes of the length, where a pointer may be misaligned, so
        // it is copied with memcpy and not assigned through a cast.
        std::memcpy(reference.data() + sizeof length, &address, sizeof address);
        AddBytes(name, dtBlob, dstMemo, reference.data(), reference.size(), true);
    }

    // The calls below pass raw pointers into these two vectors. Adding another argument may
    // reallocate them, so the pointers have to be taken after the last one is added.
    std::vector<TFieldDescriptor> Descriptors;
    std::vector<uint8_t> Record;
    std::deque<std::string> Memos;  // the bytes the references point to

private:
    void AddBytes(const std::string& name, uint8_t type, uint8_t subtype, const uint8_t* bytes,
                  size_t size, bool present) {
        TFieldDescriptor descriptor;
        descriptor.SetNumber(int16_t(Descriptors.size() + 1));
        descriptor.SetName(name);
        descriptor.SetType(type);
        descriptor.SetSubtype(subtype);
        descriptor.SetPhysicalSize(uint16_t(size));
        // The offset is taken before the null byte is appended, so it points at that byte and the
        // value starts one further on. With an int32_t and then "ab", the first null byte is at 0
        // with its value at 1 to 4, the second at 5 with its value at 6 to 8, and a third would be
        // at 9.
        descriptor.SetNullOffset(uint16_t(Record.size()));
        Descriptors.push_back(descriptor);
        Record.push_back(present ? 1 : 0);
        Record.insert(Record.end(), bytes, bytes + size);
    }
};

class CustomFunctionBridge : public ::testing::Test {
protected:
    void SetUp() override { engine = CreateComponent<TVARNOKEngine>(); }

    // The handler answers `answer`; the result as the engine receives it.
    std::vector<uint8_t> Call(const Variant& answer, uint8_t resultType, const TArguments& args = {}) {
        // The lambda holds its own copy of the answer, because the handler stays installed on the
        // engine after Call has returned.
        engine->SetOnCustomFunction(
            [answer](TObject*, const std::string&, TVARNOKParams&, Variant& result) { result = answer; });
        uint16_t size = 0;
        std::unique_ptr<uint8_t[]> data;
        const uint16_t count = uint16_t(args.Descriptors.size());
        // The fourth argument is the index of the last descriptor, not a count. With no arguments
        // count - 1 would be -1, which becomes 65535 as a 16-bit value, hence the separate 0.
        engine->DataEngine().DoCustomFunction("F", count, args.Descriptors.data(),
                                              uint16_t(count == 0 ? 0 : count - 1), args.Record.data(),
                                              resultType, size, data);
        // A null buffer is how the engine reports a call without a value. It becomes an empty
        // vector, which is what the empty() checks below look for.
        if (data == nullptr) return {};
        return std::vector<uint8_t>(data.get(), data.get() + size);
    }

    ComponentPtr<TVARNOKEngine> engine;
};

// EXPECT_GE records a failure but does not stop, so the copy is limited to the bytes that exist.
// After a short result the rest of the value stays zero.
template <typename T>
T As(const std::vector<uint8_t>& bytes) {
    T value{};
    EXPECT_GE(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

TEST_F(CustomFunctionBridge, TheHandlersValueBecomesTheDeclaredType) {
    EXPECT_EQ(As<int32_t>(Call("12", dtInteger)), 12);
    EXPECT_EQ(Call("12", dtInteger).size(), 4u);
    EXPECT_TRUE(Call("abc", dtInteger).empty());  // does not convert: no value
    EXPECT_EQ(As<double>(Call(int16_t(5), dtFloat)), 5.0);
    EXPECT_EQ(As<int16_t>(Call(uint8_t(7), dtSmallInt)), 7);
    EXPECT_EQ(As<int32_t>(Call(1.0, dtInteger)), 1);
    // A boolean result is read as a 16-bit integer, 1 or 0, not as a single byte.
    EXPECT_EQ(As<int16_t>(Call(true, dtBoolean)), 1);
    EXPECT_EQ(As<int16_t>(Call(false, dtBoolean)), 0);

    // Currency is an integer count of ten-thousandths, so 12345 stands for 1.2345. Converting the
    // BCD bytes back must give the same integer, with no digit lost.
    const std::vector<uint8_t> money = Call(Variant::FromCurrency(12345), dtBCD);
    ASSERT_EQ(money.size(), BcdValueSize);
    EXPECT_EQ(BCDToCurrency(ReadBcd(money.data())), 12345);

    // A leap day with an afternoon time gives both the day part and the time part something to get
    // wrong. The result is a double that counts milliseconds.
    const TDateTime when = EncodeDate(2024, 2, 29) + EncodeTime(13, 30, 0, 0);
    EXPECT_EQ(As<double>(Call(Variant::FromDate(when), dtTimestamp)),
              TimeStampToMSecs(DateTimeToTimeStamp(when)));

    const std::vector<uint8_t> text = Call(int32_t(42), dtString);
    // A string result has a fixed size of 513 bytes however short the text is, so "42" has to be
    // read up to its terminator. The 600 characters further down do not fit and give no value.
    EXPECT_EQ(text.size(), 513u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "42");

    // BLOB results take the text whole; anything else has no BLOB value.
    const std::string long_text(2000, 'x');
    const std::vector<uint8_t> blob = Call(long_text, dtBlob);
    // A BLOB result is sized by its text: 2000 characters and the terminating zero.
    ASSERT_EQ(blob.size(), 2001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data())), long_text);
    EXPECT_TRUE(Call(int32_t(1), dtBlob).empty());
    EXPECT_TRUE(Call(std::string(70000, 'y'), dtBlob).empty());  // beyond a 16-bit size

    // No value, Null, Variant types without an engine form, and texts too long.
    EXPECT_TRUE(Call(Variant(), dtInteger).empty());
    EXPECT_TRUE(Call(Variant::Null(), dtInteger).empty());
    EXPECT_TRUE(Call(int64_t(5), dtLargeInt).empty());
    EXPECT_TRUE(Call(uint16_t(5), dtWord).empty());
    EXPECT_TRUE(Call(std::string(600, 'z'), dtString).empty());
    // The number is a valid double but far outside the range of dates. It yields no value, and no
    // exception leaves the call.
    EXPECT_TRUE(Call(Variant::FromDate(1e300), dtTimestamp).empty());
}

TEST_F(CustomFunctionBridge, ArgumentsArriveAsParametersNamedAndTypedAfterTheirDescriptors) {
    TArguments args;
    args.Add("Count", dtInteger, dstNone, int32_t(21));
    args.AddText("Code", "ab");
    args.AddNull("When", dtDate, 4);
    // Engine dates are day numbers shifted by DateDelta against TDateTime, so DateDelta + 1 has to
    // arrive as 1.0.
    args.Add("Day", dtDate, dstNone, int32_t(DateDelta + 1));
    // The subtype decides here: a float marked dstMoney arrives as ftCurrency, and 2.5 becomes
    // 25000 ten-thousandths.
    args.Add("Price", dtFloat, dstMoney, 2.5);
    args.Add("Serial", dtInteger, dstAutoInc, int32_t(9));
    TBcd bcd = CurrencyToBCD(-15000, {2});
    args.Add("Amount", dtBCD, dstNone, bcd);
    args.Add("Flag", dtBoolean, dstNone, int16_t(1));
    args.AddMemo("Notes", std::string(600, 'm'));

    // Expectations inside a handler prove nothing if it is never called. The names collected here
    // let the test check that it ran exactly once.
    std::vector<std::string> seen;
    engine->SetOnCustomFunction([&](TObject* sender, const std::string& name, TVARNOKParams& params,
                                    Variant& result) {
        EXPECT_EQ(sender, engine.get());
        EXPECT_EQ(name, "TOTAL");
        // A failed ASSERT leaves only the lambda, not the test. The name is then not recorded, so
        // the size check after the call fails as well.
        ASSERT_EQ(params.Count(), 9);
        // The argument was declared as "Count", so the lookup ignores case.
        EXPECT_EQ(params.ParamByName("count")->Value(), Variant(int32_t(21)));
        EXPECT_EQ(params.Items(0)->DataType(), ftInteger);
        EXPECT_EQ(params.Items(1)->Value(), Variant("ab"));
        EXPECT_EQ(params.Items(1)->DataType(), ftString);
        // A NULL argument keeps its declared type, so the handler can still tell that a date was
        // meant.
        EXPECT_TRUE(params.Items(2)->IsNull());
        EXPECT_EQ(params.Items(2)->DataType(), ftDate);
        EXPECT_EQ(params.Items(3)->Value().ToDateTime(), 1.0);
        EXPECT_EQ(params.Items(4)->DataType(), ftCurrency);
        EXPECT_EQ(params.Items(4)->Value().ToCurrency(), 25000);
        EXPECT_EQ(params.Items(5)->DataType(), ftInteger);  // an auto-increment value is an integer
        EXPECT_EQ(params.Items(5)->Value(), Variant(int32_t(9)));
        EXPECT_EQ(params.Items(6)->Value().ToCurrency(), -15000);
        EXPECT_EQ(params.Items(7)->Value(), Variant(true));
        EXPECT_EQ(params.Items(8)->DataType(), ftBlob);
        EXPECT_EQ(params.Items(8)->Value().ToString(), std::string(600, 'm'));
        EXPECT_TRUE(params.Items(8)->Bound());
        // The exception is caught inside the handler so that the call can finish and return its
        // result. ADD_FAILURE covers the case that nothing is thrown.
        try {
            params.ParamByName("Missing");
            ADD_FAILURE() << "found";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message, "Parameter 'Missing' not found");
        }
        seen.push_back(name);
        result = params.Items(0)->Value().ToInteger() * 2;
    });
    uint16_t size = 0;
    std::unique_ptr<uint8_t[]> data;
    engine->DataEngine().DoCustomFunction("TOTAL", uint16_t(args.Descriptors.size()), args.Descriptors.data(),
                                          uint16_t(args.Descriptors.size() - 1), args.Record.data(),
                                          dtInteger, size, data);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(As<int32_t>(std::vector<uint8_t>(data.get(), data.get() + size)), 42);

    // The hook never reads past the descriptors it is told exist.
    seen.clear();
    engine->SetOnCustomFunction([&](TObject*, const std::string&, TVARNOKParams& params, Variant&) {
        seen.push_back(std::to_string(params.Count()));
    });
    // The call claims 50 arguments but gives 1 as the last index, so just descriptors 0 and 1
    // become parameters. Trusting the 50 would run past the nine that exist.
    engine->DataEngine().DoCustomFunction("TOTAL", 50, args.Descriptors.data(), 1, args.Record.data(),
                                          dtInteger, size, data);
    EXPECT_EQ(seen, std::vector<std::string>{"2"});
}

TEST_F(CustomFunctionBridge, WithoutAHandlerACallHasNoValue) {
    // This call installs a handler and shows that it works, so the missing value below is the
    // effect of removing it. Clearing the handler must also uninstall the hook inside the engine.
    EXPECT_EQ(As<int32_t>(Call("3", dtInteger)), 3);
    engine->SetOnCustomFunction(nullptr);
    EXPECT_FALSE(engine->DataEngine().Hooks().OnCustomFunction.Installed());
    // The size starts at 9 so that the final 0 shows the call wrote it.
    uint16_t size = 9;
    std::unique_ptr<uint8_t[]> data;
    engine->DataEngine().DoCustomFunction("F", 0, nullptr, 0, nullptr, dtInteger, size, data);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);
}

TEST_F(CustomFunctionBridge, AFilterCallsTheProgramsFunction) {
    // The declaration gives the name, the result type and one integer parameter. It is complete
    // before the engine is activated and the filter text is parsed.
    TVARNOKFunction* twice = engine->Functions().Add();
    twice->SetName("Twice");
    twice->SetResultType(ftInteger);
    twice->Params().Add()->SetDataType(ftInteger);
    engine->SetOnCustomFunction([](TObject*, const std::string&, TVARNOKParams& params, Variant& result) {
        // For a NULL argument the result is left unassigned, which the engine takes as a call
        // without a value.
        if (!params.Items(0)->IsNull()) result = params.Items(0)->Value().ToInteger() * 2;
    });
    engine->SetActive(true);

    evaltest::TestTable table({{"Amount", dtInteger}});
    TExpressionPtr filter = evaltest::ParseTyped("Twice(Amount) = 42", table);
    for (const auto& [amount, expected] : std::vector<std::pair<std::string, std::string>>{
             {"21", "TRUE"}, {"20", "FALSE"}}) {
        // 21 doubles to 42 and meets the filter, 20 doubles to 40 and does not. The left operand
        // is checked too, so that FALSE is known to come from 40 and not from a call that failed.
        std::vector<uint8_t> record = table.Record({{"Amount", amount}});
        EvaluateExpression(filter.get(), record.data(), &table, &evaltest::TestTable::ReadColumn, 0);
        EXPECT_EQ(evaltest::ValueText(*filter), expected) << amount;
        EXPECT_EQ(evaltest::ValueText(*filter->Left), std::to_string(2 * std::stoi(amount)));
    }
    // A NULL argument gives the handler nothing to double: the call is NULL.
    std::vector<uint8_t> empty = table.Record({});
    EvaluateExpression(filter.get(), empty.data(), &table, &evaltest::TestTable::ReadColumn, 0);
    EXPECT_EQ(evaltest::ValueText(*filter->Left), "NULL");
}

}  // namespace
}  // namespace varnok4
