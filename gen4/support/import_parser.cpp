// TImportParser: tokens of delimited text lines.
#include "gen4/support/import_parser.h"

#include <cstring>

#include "gen4/support/expr_services.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

// Cuts delimited text into tokens by moving pointers over the caller's text, which is not copied
// and must stay alive meanwhile. SetLine resets these pointers, each NextToken call moves them on,
// and the token has to be fetched with GetTokenText or GetTokenSource before the next call
// replaces it. Line breaks come out as tokens, and the caller must answer them with NextLine for
// the line and column in errors to stay right. Errors leave as exceptions through RaiseError.
void TImportParser::SetLine(const char* text) { SetLine(text, std::strlen(text)); }

// text[length] must be a zero byte: the scanning loops stop on characters and use TextEnd only to
// tell that zero from one inside the text.
void TImportParser::SetLine(const char* text, size_t length) {
    Text = Position = TokenStart = TokenEnd = LineStart = text;
    TextEnd = text + length;
    TokenType = TokenEndOfText;
    LineNumber = 1;
}

void TImportParser::NextLine() {
    // A CR LF pair arrives as two tokens, so calling this for both would count two lines.
    ++LineNumber;
    LineStart = Position;
}

void TImportParser::SkipSpaces() {
    while (*Position == ' ') ++Position;
}

uint8_t TImportParser::NextToken() {
    SkipSpaces();
    TokenStart = Position;
    const char c = *Position;
    if (c == '\'' || c == '"') {
        const uint8_t type = c == '\'' ? TokenSingleQuoted : TokenDoubleQuoted;
        const char* p = Position + 1;
        for (;;) {
            const char d = *p;
            if (d == 0 || d == '\n' || d == '\r') {
                if (d == 0 && p < TextEnd) ErrorZeroByte(p);
                Position = TokenEnd = p - 1;
                TokenType = type;
                ErrorExpectedChar(c);
            }
            if (d == c) {
                // Reading p[1] stays inside the text because *p is not the terminator. In 'it''s'
                // the pair is stepped over and the last quote closes the token.
                if (p[1] == c) {
                    p += 2;
                    continue;
                }
                Position = TokenEnd = p + 1;
                TokenType = type;
                return TokenType;
            }
            ++p;
        }
    }
    if (IsStop(c)) {
        if (c == 0) {
            if (Position < TextEnd) ErrorZeroByte(Position);
            TokenType = TokenEndOfText;
            return TokenType;
        }
        ++Position;
        TokenType = uint8_t(c);
        return TokenType;
    }
    const char* p = Position + 1;
    while (!IsStop(*p)) ++p;
    // TokenEnd is not set for a plain value; GetTokenText ends it at Position, so blanks before
    // the delimiter belong to the value.
    Position = p;
    TokenType = TokenValue;
    return TokenType;
}

std::string TImportParser::GetTokenSource() const { return std::string(TokenStart, size_t(Position - TokenStart)); }

std::string TImportParser::GetTokenText() const {
    std::string text;
    GetTokenText(text, std::string::npos);
    return text;
}

void TImportParser::GetTokenText(std::string& text, size_t maxLength) const {
    const char* start = TokenStart;
    const char* end = Position;
    char quote = 0;  // undoubles both kinds
    if (TokenType == TokenSingleQuoted || TokenType == TokenDoubleQuoted) {
        quote = *TokenStart;
        start = TokenStart + 1;
        end = TokenEnd - 1;
    }
    const std::string_view raw(start, size_t(end - start));
    const bool hasQuote = quote != 0 ? raw.find(quote) != raw.npos : raw.find_first_of("'\"") != raw.npos;
    if (hasQuote)
        text = UndoubleQuotes(quote, raw);
    else
        text.assign(raw);
    // The cut comes after undoubling, so maxLength counts final characters: it''s with a limit of
    // 4 still gives it's whole.
    if (text.size() > maxLength) text.resize(maxLength);
}

void TImportParser::ErrorExpectedChar(char c) {
    const char at = *TokenStart;
    if ((at == 0 && TokenStart >= TextEnd) || at == '\n' || at == '\r')
        RaiseError(std::string("Missing ") + c);
    RaiseError(std::string("Expected ") + c + " but instead found " + GetTokenSource());
}

void TImportParser::ErrorInvalidValue() { RaiseError("Invalid expression " + GetTokenSource() + " found "); }

void TImportParser::ErrorZeroByte(const char* at) {
    // The token is moved onto the zero byte so that the error's column points there and not at the
    // start of the value.
    TokenStart = Position = at;
    TokenType = TokenValue;
    ErrorInvalidValue();
}

void TImportParser::RaiseError(const std::string& message) {
    const std::string text = message + " in " + Context;
    const int32_t column = TokenColumn();
    GetExpressionEngineLink().RaiseError(ErrorCode, DatabaseName, TableName, text, LineNumber, column);
    // An installed link must not return; should one do so, the error still stands.
    throw EExpressionError(ErrorCode, DatabaseName, TableName, text, LineNumber, column);
}

}  // namespace varnok4
