// The expression parser of generation 3: a hand-written lexer and a recursive-
// descent parser that turn the text of a filter or of an SQL expression into a
// tree of pooled `TExpToken` nodes (expr_token.h).
//
// One parser serves one owner: a table cursor parses its filter texts with it
// (flags 4, error 10051), an SQL statement its whole text (error 11949), driving
// the lexer itself and calling the expression levels for every expression. Names
// are not resolved and operand types not checked here; the parser fixes a
// result type only where the construct itself decides it.
//
// The parser stops at the first token that cannot continue an expression and
// returns the tree built so far; whether the text must end there is the
// caller's decision. Every syntax error raises the parser's error code at once
// with a message composed of fixed pieces, the token found and the context
// name; the nodes made so far go back to the pool.
//
// No text can exhaust the stack: parentheses and calls nest at most
// `MaxParserNesting` deep and the tree built is at most `MaxExpressionDepth`
// deep (a long chain of binary operators counts); the token where a bound is
// passed raises "Unknown or unexpected symbol '<token>' found in <context>".
//
// The SQL engine's services (parameter registration, sub-selects inside IN)
// are reached through `TExpressionStatementLink`, which a statement implements;
// a cursor's parser has none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gen3/support/expr_token.h"

namespace varnok3 {

class TExpressionParser;

// What an SQL statement does for the parser of its text.
class TExpressionStatementLink {
public:
    virtual ~TExpressionStatementLink() = default;
    // Appends a '?' parameter node to the statement's parameter list (the tree
    // keeps owning the node).
    virtual void RegisterParameter(TExpToken* node) = 0;
    // Called with SELECT as the parser's current token inside IN ( ): makes a
    // query for the statement, registers it as a sub-select, reads it with the
    // statement parser and returns it; the parser's current token is then the
    // one after the sub-select. Raises the statement's errors.
    virtual TDataQuery* ParseSubSelect(TExpressionParser& parser) = 0;
};

// Token types of `NextToken`; any other value is the code of a one-character token.
enum TExpTokenType : int32_t {
    ttEnd = 0,
    ttIdentifier = 1,
    ttBracketed = 2,     // [ ... ]
    ttSingleQuoted = 3,  // '...', a doubled quote for one quote
    ttDoubleQuoted = 4,  // "...", the same
    ttCharacter = 5,     // '#' and digits
    ttInteger = 6,
    ttFloat = 7,
};

// What a parse allows (`ParseFlags`, passed down through the levels).
enum TParseFlag : uint8_t {
    pfAggregates = 1,
    pfAllColumns = 2,          // '*' as a column
    pfExtendedPredicates = 4,  // LIKE, BETWEEN, IN, IS NULL and their NOT forms
    pfParameters = 8,          // '?'
    pfSubSelects = 16,         // sub-selects in IN and NOT IN
};

// Deepest nesting of parentheses and calls.
constexpr int32_t MaxParserNesting = 200;

class TExpressionParser {
public:
    explicit TExpressionParser(TExpressionStatementLink* owner = nullptr) : Owner(owner) {}
    TExpressionParser(const TExpressionParser&) = delete;
    TExpressionParser& operator=(const TExpressionParser&) = delete;

    // The context of the errors, set by the owner before each use.
    int32_t ErrorCode = 10051;
    std::string DatabaseName;
    std::string TableName;
    std::string ContextName = "filter expression";

    // ---- Lexer --------------------------------------------------------------------
    void ClearText();
    // Takes a private copy (up to a zero byte); call NextToken once before parsing.
    void SetText(std::string_view text);
    int32_t NextToken();
    int32_t TokenType() const { return Type; }
    // The current token's text: quoted and bracketed tokens without their
    // delimiters and with doubled quotes reduced.
    std::string GetTokenText() const;
    bool IsNameToken() const { return Type >= ttIdentifier && Type <= ttDoubleQuoted; }
    bool IsKeyword(std::string_view word) const;
    bool IsTokenType(int32_t type) const { return Type == type; }
    void MarkExpressionStart() { ExpressionStart = TokenStart; }
    // The source from the mark to the end of the previous token, without CR and LF.
    std::string GetExpressionText() const;

    // ---- Grammar (each returns a tree the caller owns) ---------------------------------
    TExpToken* ParseExpression(uint8_t flags);
    TExpToken* ParseAnd(uint8_t flags);
    TExpToken* ParseNot(uint8_t flags);
    TExpToken* ParseComparison(uint8_t flags);
    TExpToken* ParseAdditive(uint8_t flags);
    TExpToken* ParseMultiplicative(uint8_t flags);
    TExpToken* ParseUnary(uint8_t flags);
    TExpToken* ParsePrimary(uint8_t flags);
    // Sets the node's type, subtype and size arguments (1 and 2) from a data
    // type. With `optional` a token that is no data type keyword leaves the node
    // unchanged and gives false; without it that raises.
    bool ParseDataType(TExpToken& node, uint8_t flags, bool optional);

    // One more level of nesting for a construct of the caller's grammar that
    // recurses or opens a parenthesis (the SQL parser's sub-selects, UNION parts
    // and parenthesised joins): past `MaxParserNesting` it raises as a
    // parenthesis would. Each level entered is left once; a new text starts at 0.
    void EnterNesting();
    void LeaveNesting();

    // Raises the parser's error code with the message (cut to 255 characters).
    [[noreturn]] void RaiseError(const std::string& message) const;
    // prefix + token + "' in " + context.
    [[noreturn]] void RaiseExpected(std::string_view prefix) const;

private:
    friend struct TParserNesting;

    void SkipBlanks();
    void SkipBlanksAndComments();
    char At(size_t position) const { return position < Source.size() ? Source[position] : '\0'; }
    [[noreturn]] void RaiseUnexpected() const;
    // The depth of a subtree just built, checked against the bound.
    void CheckDepth(int32_t depth) const;

    // An operator of a left-associative level: its code, text and result type
    // (0: the left operand's).
    struct TLevelOperator {
        uint8_t Code = 0;
        std::string Text;
        uint8_t Type = 0;
    };
    template <class Next, class Match>
    TExpToken* ParseLevel(Next next, Match match);

    TExpToken* ParseFunction(uint8_t flags, const std::string& keyword);
    TExpToken* ParseAggregate(uint8_t flags, uint8_t code);
    TExpToken* ParseColumnReference(uint8_t flags, const std::string& name);
    TExpToken* ParseNumber();
    TExpToken* ParseExtended(uint8_t flags, TExpToken* left, int32_t depth);
    TExpToken* ParseCurrent(const std::string& keyword);

    struct TLexerState {
        size_t Position, TokenStart, TokenEnd, PreviousEnd;
        int32_t Type;
    };
    TLexerState SaveState() const { return {Position, TokenStart, TokenEnd, PreviousEnd, Type}; }
    void Restore(const TLexerState& state) {
        Position = state.Position;
        TokenStart = state.TokenStart;
        TokenEnd = state.TokenEnd;
        PreviousEnd = state.PreviousEnd;
        Type = state.Type;
    }

    TExpressionStatementLink* Owner;
    std::string Source;         // the private copy
    size_t Position = 0;        // where the lexer continues
    size_t TokenStart = 0;
    size_t TokenEnd = 0;        // after the closing delimiter of a quoted or bracketed token
    size_t ExpressionStart = 0;
    size_t PreviousEnd = 0;     // where the current token's call of NextToken started
    int32_t Type = ttEnd;
    int32_t Nesting = 0;        // parentheses and calls open
    int32_t LastDepth = 0;      // depth of the subtree the last level returned
};

// Trees of the parser's predicates.
bool IsUpperFunction(const TExpToken* node);
bool IsCaseFunctionOfColumn(const TExpToken* node);
bool IsTextSearchFunction(const TExpToken* node);

}  // namespace varnok3
