// The engine's link for the expression language, and the comparators the engine
// hands to sorted lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_expression_link.h"
#include "gen4/support/expr_parser.h"

namespace varnok4 {
namespace {

// Parses a cursor filter for table "Orders" of database "Sales".
void ParseFilter(const std::string& text) {
    static int cursor;
    TExpressionParser parser(&cursor);
    parser.ErrorCode = FilterParseErrorCode;
    parser.DatabaseName = "Sales";
    parser.TableName = "Orders";
    parser.ContextText = "filter expression";
    parser.SetText(text, 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates));
}

TEST(EngineExpressionLink, FilterParseErrorsAreEngineErrorsWithTheirPosition) {
    TDataEngine engine;
    try {
        ParseFilter("Amount >\n  (1 + )");
        FAIL() << "no error";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_INVALIDFILTER);
        EXPECT_EQ(e.DatabaseName, "Sales");
        EXPECT_EQ(e.TableName, "Orders");
        EXPECT_EQ(e.Line, 2);
        EXPECT_EQ(e.Column, 8);
        EXPECT_EQ(e.MessageText, "Expected expression but instead found ) in filter expression");
        EXPECT_EQ(e.Message,
                  "VARNOK Engine Error # 10051 Filter error for the table 'Orders' - Expected expression but "
                  "instead found ) in filter expression at line 2, column 8");
        EXPECT_EQ(engine.ErrorContext().Code, VARNOK_INVALIDFILTER);
    }
}

TEST(EngineExpressionLink, InstalledForTheEnginesLifetimeOnly) {
    auto first = std::make_unique<TDataEngine>();
    {
        // A second engine takes over, and gives way again when it goes.
        TDataEngine second;
        second.SetTableDataExtension("tbl");
        EXPECT_EQ(GetExpressionEngineLink().TableDataExtension(), ".tbl");
    }
    // The first engine's link does not come back; the built-in one stands in.
    EXPECT_THROW(ParseFilter("A ="), EExpressionError);

    auto third = std::make_unique<TDataEngine>();
    first.reset();  // an engine that is no longer installed leaves the current link alone
    EXPECT_THROW(ParseFilter("A ="), EVARNOKEngineError);
    third.reset();
    EXPECT_THROW(ParseFilter("A ="), EExpressionError);
}

void LoadTwice(void*, uint16_t& count, TCustomFunctionSlot* slots, uint16_t) {
    slots[0] = std::make_unique<TCustomFunctionDef>();
    slots[0]->Name = "TWICE";
    slots[0]->ResultType = dtString;
    slots[0]->ResultSubType = dstGuid;
    slots[0]->ParamCount = 2;
    slots[0]->Params[0].DataType = dtInteger;
    slots[0]->Params[1].DataType = dtString;
    count = 1;
}

// Answers every call with the 4-byte integer 42.
void AnswerFortyTwo(void*, const std::string&, uint16_t, const TFieldDescriptor*, uint16_t,
                    const uint8_t*, uint8_t, uint16_t& resultSize,
                    std::unique_ptr<uint8_t[]>& resultData) {
    resultData = std::make_unique<uint8_t[]>(4);
    int32_t value = 42;
    std::memcpy(resultData.get(), &value, 4);
    resultSize = 4;
}

TEST(EngineExpressionLink, CustomFunctionsAndTheDataExtensionComeFromTheEngine) {
    TDataEngine engine;
    engine.SetFunctionsLoader(nullptr, LoadTwice);
    engine.Activate("varnok.lck");
    TExpressionEngineLink& link = GetExpressionEngineLink();

    TCustomFunctionSignature signature;
    ASSERT_TRUE(link.FindCustomFunction("twice", signature));
    EXPECT_EQ(signature.ResultType, dtString);
    EXPECT_EQ(signature.ResultSubType, dstGuid);
    EXPECT_EQ(signature.ResultSize, 39);
    EXPECT_EQ(signature.ParameterCount, 2);
    EXPECT_EQ(signature.Parameters[0].DataType, dtInteger);
    EXPECT_EQ(signature.Parameters[1].DataType, dtString);
    EXPECT_FALSE(link.FindCustomFunction("thrice", signature));
    ASSERT_NE(link.FindCustomFunctionDef("TwIcE"), nullptr);
    EXPECT_EQ(link.FindCustomFunctionDef("TwIcE")->Name, "TWICE");

    // Calls reach the program's hook through the engine.
    uint16_t size = 0;
    std::unique_ptr<uint8_t[]> result;
    link.DoCustomFunction("TWICE", 0, nullptr, 0, nullptr, dtInteger, size, result);
    EXPECT_EQ(result, nullptr);  // no hook installed: no result
    engine.SetOnCustomFunction(nullptr, AnswerFortyTwo);
    link.DoCustomFunction("TWICE", 0, nullptr, 0, nullptr, dtInteger, size, result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(link.TableDataExtension(), ".dat");

    // The parser builds the call from that signature.
    static int cursor;
    TExpressionParser parser(&cursor);
    parser.ErrorCode = FilterParseErrorCode;
    parser.SetText("Twice(A, 'b') = 'x'", 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates));
    ASSERT_NE(tree->Left, nullptr);
    EXPECT_EQ(tree->Left->DataType, dtString);
    EXPECT_EQ(tree->Left->Arguments.size(), 2u);
}

TEST(EngineComparators, AnswerMinusOneZeroOrOne) {
    EXPECT_EQ(CompareInteger(-2147483647 - 1, 2147483647), -1);
    EXPECT_EQ(CompareInteger(5, 5), 0);
    EXPECT_EQ(CompareInteger(7, -7), 1);

    // Locale 0 is byte order; a real locale orders letters before their case.
    EXPECT_EQ(CompareCollationEntries({0, 'a'}, {0, 'B'}), 1);
    EXPECT_EQ(CompareCollationEntries({1033, 'a'}, {0, 'B'}), -1);  // the first entry's locale
    EXPECT_EQ(CompareCollationEntries({1033, 'x'}, {1033, 'x'}), 0);
    // A locale id that names no locale still answers within -1..1.
    EXPECT_EQ(CompareCollationEntries({0x7FFF, 'a'}, {0x7FFF, 'b'}), -1);

    const TDataLocale english(1033, "English (United States)", "ENU");
    const TDataLocale german(1031, "German (Germany)", "DEU");
    EXPECT_EQ(CompareLocaleNames(english, german), -1);
    EXPECT_EQ(CompareLocaleNames(german, english), 1);
    EXPECT_EQ(CompareLocaleNames(english, english), 0);
}

}  // namespace
}  // namespace varnok4
