// Expression lexer and parser.
//
// `TExpressionParser` turns expression text into `TExpToken` trees. Each owner
// (a cursor for its filters, an SQL statement for its expressions) keeps one
// parser and sets, before parsing, the error code and the three texts every
// message carries (database name, table name, context), the current query and
// the parse flags that say which constructs are allowed. An SQL statement also
// drives the lexer directly for the rest of its grammar.
//
// The lexer works on a private, zero-terminated copy of the text; a zero byte
// ends the text. Positions are offsets into that copy. The current token runs
// from `tokenStart_` to `pos_`; the previous token (set by `RememberToken`)
// starts at `prevTokenStart_`, so `GetPreviousTokenSource` covers everything
// from the previous token to the end of the current one. Every node takes the
// source and position of the token that introduced it.
//
// Every syntax error is raised as one engine error (through the installed
// `TExpressionEngineLink`) with the line and column of the offending token. A
// parse routine frees whatever it built when an error passes through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gen4/support/expr_services.h"
#include "gen4/support/expr_tree.h"

namespace varnok4 {

// Token types returned by `NextToken`; any other character is a one-character
// token whose type is its character code.
enum ExpTokenType : uint8_t {
    ttEndOfText = 0,
    ttIdentifier = 1,
    ttBracketedName = 2,  // [name]
    ttString = 3,         // 'text'
    ttQuotedName = 4,     // "name"
    ttCharConstant = 5,   // #nnn
    ttInteger = 6,
    ttFloat = 7,
};

// Constructs a parse admits.
using ParseFlags = uint32_t;
constexpr ParseFlags pfAggregates = 1;      // SUM, RUNSUM, AVG, STDDEV, MIN, MAX, COUNT
constexpr ParseFlags pfStar = 2;            // the '*' column, alone or after table.
constexpr ParseFlags pfPredicates = 4;      // LIKE, BETWEEN, IN, IS [NOT] NULL and NOT forms
constexpr ParseFlags pfParameters = 8;      // '?' markers
constexpr ParseFlags pfSubQueries = 16;     // IN (SELECT ...)
constexpr ParseFlags pfQualifiedNames = 32; // table.column

// Error codes the owners set.
constexpr uint16_t FilterParseErrorCode = 10051;  // VARNOK_INVALIDFILTER
constexpr uint16_t SqlParseErrorCode = 11949;     // VARNOK_SQLPARSE

// Deepest nesting of parentheses and function calls a parse accepts.
constexpr int32_t MaxExpressionNesting = 200;

class TExpressionParser {
public:
    // `owner` is the cursor or statement the parser belongs to; an SQL statement
    // also passes its link for sub-selects and parameter markers.
    explicit TExpressionParser(void* owner, TExpressionStatementLink* statement = nullptr);
    virtual ~TExpressionParser();
    TExpressionParser(const TExpressionParser&) = delete;
    TExpressionParser& operator=(const TExpressionParser&) = delete;

    void* Owner() const { return owner_; }
    TExpressionStatementLink* Statement() const { return statement_; }

    uint16_t ErrorCode = 0;
    std::string DatabaseName;  // error context, at most 255 characters
    std::string TableName;     // error context
    std::string ContextText;   // what is being parsed; ends every message
    void* Query = nullptr;     // stored into every new node's Query

    // ---- Text ----
    void SetText(const std::string& text, int32_t line, int32_t column);
    void ClearText();
    std::string GetText() const;

    // ---- Lexer ----
    int NextToken();
    int TokenType() const { return tokenType_; }
    std::string GetTokenSource() const;
    std::string GetPreviousTokenSource() const;
    std::string GetTokenText() const;
    bool IsNameToken() const;
    bool IsStringToken() const;
    bool IsKeyword(std::string_view word) const;
    bool IsTokenType(int type) const { return tokenType_ == type; }
    void ExpectTokenType(int type);
    void ExpectKeyword(const std::string& word);
    bool SkipIfTokenType(int type);
    int SkipTokenType(int type);
    int32_t TokenLine() const { return line_; }
    int32_t TokenColumn() const;
    int32_t PreviousTokenLine() const { return prevLine_; }
    int32_t PreviousTokenColumn() const;
    void RememberToken();

    void MarkTextStart();
    std::string GetMarkedText() const;
    void MarkExpressionStart();
    std::string GetExpressionText() const;
    // Where the current token starts, and the text from such a place to the end
    // of the last token read: an SQL statement keeps several starts at once
    // (its own text, its context, a sub-select's text).
    size_t TokenOffset() const { return tokenStart_; }
    std::string GetTextSince(size_t offset) const;

    // New node carrying the previous token's source and position and the parser's Query.
    TExpToken* NewToken();

    // One level of nesting for as long as it lives: a "(" or call of the
    // grammar, and an SQL sub-select or parenthesised SELECT part, which a
    // statement enters through its own grammar. At the bound it raises Invalid
    // at the current token, so that no text can exhaust the stack.
    class TNestingLevel {
    public:
        explicit TNestingLevel(TExpressionParser& parser);
        ~TNestingLevel() { --parser_.nesting_; }
        TNestingLevel(const TNestingLevel&) = delete;
        TNestingLevel& operator=(const TNestingLevel&) = delete;

    private:
        TExpressionParser& parser_;
    };

    // ---- Grammar (each returns a tree the caller owns) ----
    TExpToken* ParseExpression(ParseFlags flags);
    TExpToken* ParseAnd(ParseFlags flags);
    TExpToken* ParseNot(ParseFlags flags);
    TExpToken* ParseComparison(ParseFlags flags);
    TExpToken* ParseAdditive(ParseFlags flags);
    TExpToken* ParseMultiplicative(ParseFlags flags);
    TExpToken* ParseUnary(ParseFlags flags);
    TExpToken* ParsePrimary(ParseFlags flags);
    // Reads an SQL type name into the node's DataType, SubType and Arguments [1]
    // and [2]; false without an error when there is none and `optional` is set.
    bool ParseDataType(TExpToken* node, ParseFlags flags, bool optional);
    void RejectStar(const TExpToken* node);

    // ---- Errors (never return) ----
    [[noreturn]] void ErrorExpectedChar(char c);
    [[noreturn]] void ErrorExpected(const std::string& what, bool atPrevious = false);
    [[noreturn]] void ErrorInvalidExpression(bool atPrevious = false);

private:
    // Lexer helpers.
    char At(size_t p) const { return p < text_.size() ? text_[p] : '\0'; }
    void Advance();
    void SkipBlanksAndComments();
    void ScanDelimited(char closing, int type);
    [[noreturn]] void RaiseAt(const std::string& message, int32_t line, int32_t column);

    // Grammar helpers. A tail continues `first`, a left operand already read
    // and owned by the tail from then on, with the operators of its level.
    bool MayContinueOperand() const;
    TExpToken* ParseOrTail(TExpToken* first, ParseFlags flags);
    TExpToken* ParseAndTail(TExpToken* first, ParseFlags flags);
    TExpToken* ParseComparisonTail(TExpToken* first, ParseFlags flags);
    TExpToken* ParseAdditiveTail(TExpToken* first, ParseFlags flags);
    TExpToken* ParseMultiplicativeTail(TExpToken* first, ParseFlags flags);
    TExpToken* ParsePredicate(TExpToken* left, bool negated, ParseFlags flags);
    void ParseInList(TExpToken* node, bool negated, ParseFlags flags);
    TExpToken* ParseSubSelect();
    // `name` is the current token's text.
    TExpToken* ParseColumn(ParseFlags flags, std::string name);
    TExpToken* ParseNumber();
    TExpToken* ParseIdentifier(ParseFlags flags);
    TExpToken* ParseFunction(const std::string& word, ParseFlags flags);
    TExpToken* ParseCustomFunction(const TCustomFunctionSignature& signature, ParseFlags flags);
    void ParseCase(TExpToken* node, ParseFlags flags);
    TExpToken* NewBinaryNode(uint8_t tokenClass, uint8_t code, uint8_t dataType);
    void SkipSeparator(const char* keyword, const char* message);

    void* owner_;
    TExpressionStatementLink* statement_;
    std::string text_;             // owned copy of the text; a zero byte ends it
    bool hasText_ = false;
    size_t pos_ = 0;               // next character to read
    size_t tokenStart_ = 0;        // first character of the current token
    size_t prevTokenStart_ = 0;    // first character of the previous token
    int tokenType_ = ttEndOfText;
    size_t textMark_ = 0;          // MarkTextStart
    size_t expressionMark_ = 0;    // MarkExpressionStart
    size_t posBeforeBlanks_ = 0;   // end of the previous token
    int32_t line_ = 1;             // line of the current position
    size_t lineStart_ = 0;         // first character of the current line
    int32_t prevLine_ = 1;
    size_t prevLineStart_ = 0;
    int32_t firstColumn_ = 1;      // column of the current line's first character
    int32_t prevFirstColumn_ = 1;  // the same for the previous token's line
    int32_t nesting_ = 0;          // parentheses and calls entered
    // The current identifier in upper case when it is made only of ASCII
    // letters, digits and "_" and fits; length 0 otherwise. Keywords and
    // built-in names are tried against it many times per token.
    static constexpr size_t MaxFoldedLength = 32;
    char folded_[MaxFoldedLength] = {};
    size_t foldedLength_ = 0;
    std::string_view FoldedToken() const { return std::string_view(folded_, foldedLength_); }
};

}  // namespace varnok4
