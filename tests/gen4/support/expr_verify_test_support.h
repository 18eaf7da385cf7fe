// Helpers of the verifier and stream tests: a fake table of columns of every
// type, and a filter parse followed by verification that captures the error.
#pragma once

#include <map>
#include <string>

#include "gen4/support/collation.h"
#include "gen4/support/expr_parser.h"
#include "gen4/support/expr_verifier.h"
#include "gen4/support/expr_test_support.h"

namespace varnok4::exprtest {

// Columns named by what they hold.
class FakeColumns : public TColumnDescriptions {
public:
    // Columns get numbers from 1 in the order of the add calls, so S is 1 and S2 is 2. Inserting a
    // call in the middle renumbers the columns after it.
    FakeColumns() {
        int16_t number = 0;
        auto add = [&](const char* name, uint8_t type, uint8_t subtype, int32_t size, uint8_t scale = 0) {
            columns[name] = TColumnDescription{++number, type, subtype, size, scale};
        };
        // For plain text the size counts the terminator, so 21 bytes leave room for 20 characters.
        add("S", dtString, dstNone, 21);  // 20 characters
        add("S2", dtString, dstNone, 11);
        add("EvenOrOdd", dtString, dstNone, 5);
        add("FC", dtString, dstFixedChar, 11);
        add("G", dtString, dstGuid, 39);
        add("W", dtString, dstWideChar, 21);
        add("M", dtBlob, dstMemo, 8);
        add("BL", dtBlob, dstNone, 8);
        add("GR", dtBlob, dstGraphic, 8);
        add("B", dtBoolean, dstNone, 2);
        add("SI", dtSmallInt, dstNone, 2);
        add("I", dtInteger, dstNone, 4);
        add("AI", dtInteger, dstAutoInc, 4);
        add("WD", dtWord, dstNone, 2);
        add("L", dtLargeInt, dstNone, 8);
        add("F", dtFloat, dstNone, 8);
        add("C", dtFloat, dstMoney, 8);
        add("N", dtBCD, dstNone, 34, 2);
        add("N4", dtBCD, dstNone, 34, 4);
        add("D", dtDate, dstNone, 4);
        add("T", dtTime, dstNone, 4);
        add("TS", dtTimestamp, dstNone, 8);
        add("BY", dtBytes, dstNone, 10);
        add("VB", dtVarBytes, dstNone, 10);
        // Set directly instead of through add, so it gets column number 0 and uses up no number of
        // the sequence.
        columns["Hidden"] = TColumnDescription{0, dtInteger, dstNone, 4, 0};
    }

    // Walks the whole map because its keys are ordered case-sensitively: a lookup of "evenorodd"
    // by key would miss "EvenOrOdd". When nothing matches, `column` is left as the caller passed
    // it.
    bool DescribeColumn(const std::string& name, TColumnDescription& column) override {
        for (const auto& [key, value] : columns) {
            if (CompareNamesNoCase(key, name) == 0) {
                column = value;
                return true;
            }
        }
        return false;
    }

    std::map<std::string, TColumnDescription> columns;
};

struct VerifyOutcome {
    TExpressionPtr tree;  // the verified tree, nil after an error
    std::string error;    // "message @line:column"
    uint16_t code = 0;
};

// Parses `text` with the given flags and verifies it as a cursor verifies a
// filter (both flags set unless told otherwise).
inline VerifyOutcome VerifyText(const std::string& text, ParseFlags flags = pfPredicates, bool conditionFlag = true,
                                bool allowNull = true, TExpressionQueryLink* query = nullptr) {
    // Shared by the calls, which is harmless as DescribeColumn just reads the map.
    static FakeColumns columns;
    // Its value is not used here; its address stands for the cursor, and parser, query and
    // verifier must get the same one.
    static int cursor;
    VerifyOutcome outcome;
    TExpressionParser parser(&cursor);
    parser.ErrorCode = FilterParseErrorCode;
    parser.ContextText = "filter expression";
    parser.Query = &cursor;
    parser.SetText(text, 1, 1);
    TExpressionVerifier verifier(&cursor);
    verifier.ErrorCode = FilterParseErrorCode;
    verifier.DatabaseName = "db";
    verifier.TableName = "tbl";
    verifier.ContextText = "filter expression";
    verifier.SetColumnResolver(&columns, ResolveDescribedColumn, query);
    try {
        // Loads the first token, which ParseExpression starts from.
        parser.NextToken();
        // The outcome owns the tree before Verify runs, so a throw from there does not leak it.
        outcome.tree.reset(parser.ParseExpression(flags));
        verifier.Verify(outcome.tree.get(), conditionFlag, allowNull);
    } catch (const EExpressionError& e) {
        // Verify may throw after a successful parse, when the tree is already set. Dropping it
        // keeps the rule that an outcome with an error has no tree.
        outcome.tree.reset();
        // Positions count from the 1, 1 given to SetText, so an error at the fifth character of a
        // one-line text ends in " @1:5".
        outcome.error = e.MessageText + " @" + std::to_string(e.Line) + ":" + std::to_string(e.Column);
        outcome.code = e.Code;
    }
    return outcome;
}

}  // namespace varnok4::exprtest
