// Helpers shared by the expression tests: a compact, unambiguous dump of a tree
// and a filter parse that captures the raised error.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gen4/support/expr_parser.h"

namespace varnok4::exprtest {

// Columns as col:Name or col:Table.Name, constants by type (null, 'text', i5,
// l5, f1.5, true/false), every other node as (Text#code operands...), where
// the operands are Left, Right, then the arguments (nil shown as "nil").
inline std::string DumpTree(const TExpToken* node) {
    if (node == nullptr) return "nil";
    if (node->TokenClass == tcColumnName) {
        std::string out = "col:";
        if (!node->TableName.empty()) out += node->TableName + ".";
        return out + node->Name;
    }
    if (node->TokenClass == tcConstantValue) {
        if (node->IsNull) return node->DataType == 0 ? "null" : "null:" + std::to_string(node->DataType);
        switch (node->DataType) {
            case dtString: return "'" + std::string(node->Chars()) + "'";
            case dtInteger: {
                int32_t v;
                std::memcpy(&v, node->Value, 4);
                return "i" + std::to_string(v);
            }
            case dtLargeInt: {
                int64_t v;
                std::memcpy(&v, node->Value, 8);
                return "l" + std::to_string(v);
            }
            case dtFloat: {
                double v;
                std::memcpy(&v, node->Value, 8);
                char text[40];
                std::snprintf(text, sizeof text, "f%.15g", v);
                return text;
            }
            case dtBoolean: {
                int16_t v;
                std::memcpy(&v, node->Value, 2);
                return v ? "true" : "false";
            }
            default: return "const?" + std::to_string(node->DataType);
        }
    }
    std::string out = "(" + node->Text + "#" + std::to_string(node->Code);
    if (node->Left != nullptr || node->Right != nullptr) {
        out += " " + DumpTree(node->Left);
        if (node->Right != nullptr) out += " " + DumpTree(node->Right);
    }
    for (const TExpToken* argument : node->Arguments) out += " " + DumpTree(argument);
    return out + ")";
}

// The outcome of one parse: the tree dump, or the error as "message @line:column".
struct ParseOutcome {
    std::string tree;
    std::string error;
    uint16_t code = 0;
};

// Stands in for an SQL statement: sub-selects become queries it owns, and the
// sub-select's text runs to the parenthesis that closes it.
class FakeStatement : public TExpressionStatementLink {
public:
    void* CreateSubQuery(void* outerQuery) override {
        outers.push_back(outerQuery);
        queries.push_back(std::make_unique<int>(int(queries.size())));
        return queries.back().get();
    }
    std::string ParseSubQuery(TExpressionParser& parser, void*, void*) override {
        queryWhileParsing = parser.Query;
        parser.MarkTextStart();
        int depth = 0;
        while (depth > 0 || !parser.IsTokenType(')')) {
            if (parser.IsTokenType(ttEndOfText)) parser.ErrorExpectedChar(')');
            if (parser.IsTokenType('(')) ++depth;
            if (parser.IsTokenType(')')) --depth;
            parser.NextToken();
        }
        return parser.GetMarkedText();
    }
    void AddParameter(TExpToken* node) override { parameters.push_back(node); }

    std::vector<std::unique_ptr<int>> queries;
    std::vector<void*> outers;
    std::vector<TExpToken*> parameters;
    void* queryWhileParsing = nullptr;
};

// Parses like a cursor's filter, with the given flags.
inline ParseOutcome ParseFilter(const std::string& text, ParseFlags flags = pfPredicates,
                                TExpressionStatementLink* statement = nullptr) {
    static int cursor;  // stands for the cursor that owns the parser
    TExpressionParser parser(&cursor, statement);
    parser.ErrorCode = FilterParseErrorCode;
    parser.DatabaseName = "db";
    parser.TableName = "varnok4table";
    parser.ContextText = "filter expression";
    parser.Query = &cursor;
    parser.SetText(text, 1, 1);
    ParseOutcome outcome;
    try {
        parser.NextToken();
        TExpressionPtr tree(parser.ParseExpression(flags));
        outcome.tree = DumpTree(tree.get());
    } catch (const EExpressionError& e) {
        outcome.error = e.MessageText + " @" + std::to_string(e.Line) + ":" + std::to_string(e.Column);
        outcome.code = e.Code;
    }
    return outcome;
}

}  // namespace varnok4::exprtest
