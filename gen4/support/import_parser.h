// The tokenizer of delimited text import lines.
//
// `TImportParser` walks a zero-terminated text and cuts it into values, quoted
// in single or double quotes (a doubled quote stands for one) or plain runs up
// to a delimiter, a line break or the end, and into the delimiter and line
// break characters themselves. It knows nothing of records: the importer reads
// the tokens and decides what they mean. Errors carry the line and column of
// the token they concern and go out as engine errors with the parser's code,
// names and context text, through the process's expression engine link (the
// support library sits below the engine).
//
// Invariants: Text <= LineStart <= TokenStart <= Position <= TextEnd, and
// *TextEnd is the terminating zero. A zero byte before TextEnd is not the end
// of the text but a damaged input, reported as an invalid value at its own
// line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok4 {

class TImportParser {
public:
    // Token types; a delimiter token's type is its character code.
    static constexpr uint8_t TokenEndOfText = 0;
    static constexpr uint8_t TokenValue = 1;          // plain run of characters
    static constexpr uint8_t TokenSingleQuoted = 3;   // value in '...'
    static constexpr uint8_t TokenDoubleQuoted = 4;   // value in "..."
    static constexpr uint8_t TokenLineFeed = 10;
    static constexpr uint8_t TokenCarriageReturn = 13;

    TImportParser() = default;
    TImportParser(const TImportParser&) = delete;
    TImportParser& operator=(const TImportParser&) = delete;

    // Starts on a zero-terminated text: all positions at its start, token type
    // 0, line 1. With `length` the text's end is known, so a zero byte before
    // it raises the invalid-value error instead of ending the text.
    void SetLine(const char* text);
    void SetLine(const char* text, size_t length);
    // Line number + 1, line start := the current position (after a line break).
    void NextLine();
    // Moves the position over blanks (code 32 only).
    void SkipSpaces();
    // Reads the next token and returns its type.
    uint8_t NextToken();
    bool IsTokenType(uint8_t type) const { return TokenType == type; }
    // The raw text from the token start to the current position.
    std::string GetTokenSource() const;
    // The value of the token: between the quotes with the doubled quote of that
    // kind undoubled, or the raw text with doubled single and double quotes
    // both undoubled.
    std::string GetTokenText() const;
    // The same into `text` (its capacity is kept), at most `maxLength` characters.
    void GetTokenText(std::string& text, size_t maxLength) const;
    int32_t TokenColumn() const { return int32_t(TokenStart - LineStart) + 1; }

    // "Missing <c>" at the end of the text or a line break, else
    // "Expected <c> but instead found <token source>"; then as RaiseError.
    [[noreturn]] void ErrorExpectedChar(char c);
    // "Invalid expression <token source> found " as RaiseError.
    [[noreturn]] void ErrorInvalidValue();
    // Raises ErrorCode with "<message> in <Context>" at the current line and
    // the token's column.
    [[noreturn]] void RaiseError(const std::string& message);

    char Delimiter = ',';
    uint16_t ErrorCode = 0;     // engine error code of every error raised
    std::string DatabaseName;   // passed with errors
    std::string TableName;      // passed with errors
    std::string Context;        // what is parsed, appended after " in "
    const char* Text = nullptr;        // start of the text
    const char* TextEnd = nullptr;     // its terminating zero
    const char* Position = nullptr;    // current position
    const char* TokenStart = nullptr;  // first character of the current token
    uint8_t TokenType = TokenEndOfText;
    const char* TokenEnd = nullptr;    // quoted tokens: after the closing quote
    int32_t LineNumber = 0;            // 1-based line of the position
    const char* LineStart = nullptr;   // first character of the current line

private:
    bool IsStop(char c) const { return c == 0 || c == '\n' || c == '\r' || c == Delimiter; }
    // A zero byte inside the text at `at`.
    [[noreturn]] void ErrorZeroByte(const char* at);
};

}  // namespace varnok4
