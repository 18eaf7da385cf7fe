// The lexer of generation 3's expression parser and the raising of its errors.
#include <algorithm>

#include "gen3/support/engine_errors.h"
#include "gen3/support/expr_parser.h"
#include "gen4/support/os_names.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

// Cuts the expression text into tokens and words the parser's errors. SetText stores the text and
// resets the state. Each NextToken call then skips blanks and comments and leaves the token as
// offsets into Source plus a Type, which GetTokenText and IsKeyword read until the next call moves
// them. GetExpressionText returns the source from ExpressionStart to the end of the token before
// the current one. Errors are built around the current token and ContextName and pass through
// RaiseError.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsExponent(char c) { return c == 'E' || c == 'e'; }

}  // namespace

void TExpressionParser::ClearText() {
    Source.clear();
    Source.shrink_to_fit();
    Position = TokenStart = TokenEnd = ExpressionStart = PreviousEnd = 0;
    Type = ttEnd;
    Nesting = 0;
    LastDepth = 0;
}

// `text` must not be a view of Source, which is cleared before the copy is taken.
void TExpressionParser::SetText(std::string_view text) {
    ClearText();
    // The copy ends at a zero byte, as a zero-terminated text would.
    Source.assign(text.substr(0, std::min(text.size(), text.find('\0'))));
}

// Blanks are the bytes 1 to 32, so tabs and line breaks count. Zero is excluded, which stops the
// loop at the end of the text.
void TExpressionParser::SkipBlanks() {
    while (At(Position) >= 1 && static_cast<unsigned char>(At(Position)) <= 32) ++Position;
}

void TExpressionParser::SkipBlanksAndComments() {
    for (;;) {
        SkipBlanks();
        if (At(Position) != '/' || At(Position + 1) != '*') return;
        const size_t end = Source.find("*/", Position + 2);
        if (end == std::string::npos) RaiseError("Missing ending comment slash and asterisk in " + ContextName);
        Position = end + 2;
    }
}

int32_t TExpressionParser::NextToken() {
    // Taken before the blanks are skipped, so the text of an expression ends at its last token
    // without trailing blanks or comments.
    PreviousEnd = Position;
    SkipBlanksAndComments();
    TokenStart = TokenEnd = Position;
    const char c = At(Position);
    // Position stays put at the end, so further calls keep giving ttEnd.
    if (c == '\0') {
        Type = ttEnd;
    } else if (varnok4::IsIdentifierStart(c)) {
        ++Position;
        while (varnok4::IsIdentifierChar(At(Position)) || varnok4::IsIdentifierSpecial(At(Position))) ++Position;
        Type = ttIdentifier;
    } else if (c == '[' || c == '\'' || c == '"') {
        const char close = c == '[' ? ']' : c;
        size_t p = Position + 1;
        for (;;) {
            if (p >= Source.size()) {
                // The rest is copied first because the next line moves Position, from which it is
                // cut.
                const std::string rest = Source.substr(Position + 1);
                Position = Source.size();
                RaiseError(std::string(c == '[' ? "Missing right bracket after '"
                                       : c == '\'' ? "Missing single quote after '"
                                                   : "Missing double quote after '") +
                           rest + "' in " + ContextName);
            }
            if (Source[p] == close) {
                // A doubled quote stands for one quote; a bracket closes at once.
                if (c != '[' && At(p + 1) == close) {
                    // Both quotes are stepped over here and stay in Source; GetTokenText reduces
                    // them, so 'it''s' reads as it's.
                    p += 2;
                    continue;
                }
                break;
            }
            ++p;
        }
        Position = TokenEnd = p + 1;
        Type = c == '[' ? ttBracketed : c == '\'' ? ttSingleQuoted : ttDoubleQuoted;
    } else if (c == '#') {
        ++Position;
        while (IsDigit(At(Position))) ++Position;
        Type = ttCharacter;
    } else if (IsDigit(c) || (c == '.' && IsDigit(At(Position + 1)))) {
        // A dot starts a number only when a digit follows; otherwise it becomes a symbol token
        // below.
        Type = c == '.' ? ttFloat : ttInteger;
        ++Position;
        for (;;) {
            const char d = At(Position);
            if (IsDigit(d)) {
                ++Position;
            } else if (d == '.' || IsExponent(d)) {
                Type = ttFloat;
                ++Position;
            } else if ((d == '+' || d == '-') && Type == ttFloat && IsExponent(At(Position - 1))) {
                // A sign belongs to the number only right after an exponent letter: 1e-5 is one
                // token, while 1-5 is three.
                ++Position;
            } else {
                break;
            }
        }
    } else {
        ++Position;
        // A symbol's type is its own character code. The unsigned cast keeps bytes from 128 up
        // from becoming negative types.
        Type = static_cast<unsigned char>(c);
    }
    return Type;
}

std::string TExpressionParser::GetTokenText() const {
    switch (Type) {
    case ttEnd:
        return {};
    case ttBracketed:
        return Source.substr(TokenStart + 1, TokenEnd - TokenStart - 2);
    case ttSingleQuoted:
    case ttDoubleQuoted:
        return varnok4::UndoubleQuotes(Type == ttSingleQuoted ? '\'' : '"',
                                       std::string_view(Source).substr(TokenStart + 1, TokenEnd - TokenStart - 2));
    default:
        return varnok4::UndoubleQuotes('\0', std::string_view(Source).substr(TokenStart, Position - TokenStart));
    }
}

bool TExpressionParser::IsKeyword(std::string_view word) const {
    // Quoted and bracketed names have other types, so [and] is not taken for the keyword.
    return Type == ttIdentifier &&
           varnok4::SameNameNoCase(std::string_view(Source).substr(TokenStart, Position - TokenStart), word);
}

std::string TExpressionParser::GetExpressionText() const {
    // Also keeps the unsigned subtraction below from wrapping to a huge length when no token has
    // been consumed yet.
    if (PreviousEnd <= ExpressionStart) return {};
    return varnok4::RemoveLineBreaks(std::string_view(Source).substr(ExpressionStart, PreviousEnd - ExpressionStart));
}

void TExpressionParser::RaiseError(const std::string& message) const {
    RaiseEngineError(uint16_t(ErrorCode), {.DatabaseName = DatabaseName,
                                           .TableName = TableName,
                                           .MessageText = message.substr(0, MaxContextTextLength)});
}

// `prefix` must end with the opening quote, since only the closing one is added here.
void TExpressionParser::RaiseExpected(std::string_view prefix) const {
    RaiseError(std::string(prefix) + GetTokenText() + "' in " + ContextName);
}

void TExpressionParser::RaiseUnexpected() const {
    RaiseError("Unknown or unexpected symbol '" + GetTokenText() + "' found in " + ContextName);
}

// A depth equal to MaxExpressionDepth still passes; one more is reported as an unexpected symbol
// at the current token.
void TExpressionParser::CheckDepth(int32_t depth) const {
    if (depth > MaxExpressionDepth) RaiseUnexpected();
}

bool IsUpperFunction(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcFunctionName && node->Code == ocUpper;
}

bool IsCaseFunctionOfColumn(const TExpToken* node) {
    // The argument must be the bare column: a column inside a further expression does not count.
    return node != nullptr && node->TokenClass == tcFunctionName && (node->Code == ocUpper || node->Code == ocLower) &&
           node->Arguments.size() == 1 && node->Arguments[0] != nullptr &&
           node->Arguments[0]->TokenClass == tcColumnName;
}

bool IsTextSearchFunction(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcFunctionName && node->Code == ocTextSearch;
}

}  // namespace varnok3
