// The lexer half of TExpressionParser: text, tokens, positions and messages.
#include <algorithm>
#include <array>

#include "gen4/support/collation.h"
#include "gen4/support/expr_parser.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

constexpr size_t MaxMessageLength = 255;

bool IsBlank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

bool IsLineBreakOrEnd(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// An ASCII letter in upper case, a digit or "_" as it is; 0 for every other
// byte. Two names made only of such characters are equal as names exactly when
// these agree; any other byte may be ignorable or stand for several letters.
char FoldPlainNameChar(char c) {
    if (c >= 'a' && c <= 'z') return char(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return c;
    return '\0';
}

// The bytes that continue an identifier.
using TIdentifierChars = std::array<bool, 256>;

const TIdentifierChars& IdentifierChars() {
    static const TIdentifierChars chars = [] {
        TIdentifierChars made{};
        for (int c = 0; c < 256; ++c)
            made[size_t(c)] = IsIdentifierChar(char(c)) || IsIdentifierSpecial(char(c));
        return made;
    }();
    return chars;
}

}  // namespace

TExpressionParser::TExpressionParser(void* owner, TExpressionStatementLink* statement)
    : owner_(owner), statement_(statement) {}

TExpressionParser::~TExpressionParser() = default;

// ---- Text ----

void TExpressionParser::SetText(const std::string& text, int32_t line, int32_t column) {
    text_ = text;
    hasText_ = true;
    pos_ = tokenStart_ = prevTokenStart_ = 0;
    textMark_ = expressionMark_ = posBeforeBlanks_ = 0;
    lineStart_ = prevLineStart_ = 0;
    tokenType_ = ttEndOfText;
    foldedLength_ = 0;
    line_ = prevLine_ = line;
    firstColumn_ = prevFirstColumn_ = column;
    nesting_ = 0;
}

void TExpressionParser::ClearText() {
    text_.clear();
    text_.shrink_to_fit();
    hasText_ = false;
    pos_ = tokenStart_ = prevTokenStart_ = 0;
    textMark_ = expressionMark_ = posBeforeBlanks_ = 0;
    lineStart_ = prevLineStart_ = 0;
    tokenType_ = ttEndOfText;
    foldedLength_ = 0;
    line_ = prevLine_ = 1;
    firstColumn_ = prevFirstColumn_ = 1;
    nesting_ = 0;
}

std::string TExpressionParser::GetText() const {
    // The text ends at its first zero byte, as every reader of it sees it.
    return hasText_ ? std::string(text_.c_str()) : std::string();
}

// ---- Scanning ----

// Steps over one character, counting lines: LF, CR and CR LF are one break each.
void TExpressionParser::Advance() {
    char c = At(pos_);
    if (c == '\0') return;
    ++pos_;
    if (c == '\r' && At(pos_) == '\n') ++pos_;
    if (c == '\r' || c == '\n') {
        ++line_;
        lineStart_ = pos_;
        firstColumn_ = 1;
    }
}

void TExpressionParser::SkipBlanksAndComments() {
    for (;;) {
        char c = At(pos_);
        if (IsBlank(c)) {
            Advance();
        } else if (c == '-' && At(pos_ + 1) == '-') {
            while (!IsLineBreakOrEnd(At(pos_))) Advance();
        } else if (c == '/' && At(pos_ + 1) == '*') {
            Advance();
            Advance();
            for (;;) {
                if (At(pos_) == '\0') {
                    tokenStart_ = pos_;
                    tokenType_ = ttEndOfText;
                    ErrorExpectedChar('/');
                }
                if (At(pos_) == '*' && At(pos_ + 1) == '/') {
                    Advance();
                    Advance();
                    break;
                }
                Advance();
            }
        } else {
            return;
        }
    }
}

// Scans a token delimited by `closing` from the opening character at tokenStart_.
// Quotes may be doubled inside strings and quoted names; brackets have no escape.
void TExpressionParser::ScanDelimited(char closing, int type) {
    tokenType_ = type;
    pos_ = tokenStart_ + 1;
    bool doubles = closing != ']';
    for (;;) {
        char c = At(pos_);
        if (IsLineBreakOrEnd(c)) {
            // The token is taken to end one character before the break.
            pos_ = std::max(pos_ - 1, tokenStart_);
            ErrorExpectedChar(closing);
        }
        ++pos_;
        if (c == closing) {
            if (doubles && At(pos_) == closing) {
                ++pos_;
                continue;
            }
            return;
        }
    }
}

int TExpressionParser::NextToken() {
    posBeforeBlanks_ = pos_;
    foldedLength_ = 0;
    SkipBlanksAndComments();
    tokenStart_ = pos_;
    char c = At(pos_);
    auto u = static_cast<unsigned char>(c);
    if (c == '\0') {
        tokenType_ = ttEndOfText;
    } else if (IsIdentifierStart(c)) {
        tokenType_ = ttIdentifier;
        // The text ends with a zero byte, which continues no identifier.
        const TIdentifierChars& chars = IdentifierChars();
        const char* const text = text_.c_str();
        bool plain = true;
        do {
            if (plain) {
                const char f = FoldPlainNameChar(text[pos_]);
                plain = f != '\0' && foldedLength_ < MaxFoldedLength;
                if (plain) folded_[foldedLength_++] = f;
            }
            ++pos_;
        } while (chars[static_cast<unsigned char>(text[pos_])]);
        if (!plain) foldedLength_ = 0;
    } else if (c == '#') {
        tokenType_ = ttCharConstant;
        ++pos_;
        while (IsDigitChar(At(pos_))) ++pos_;
    } else if (c == '\'') {
        ScanDelimited('\'', ttString);
    } else if (c == '"') {
        ScanDelimited('"', ttQuotedName);
    } else if (c == '[') {
        ScanDelimited(']', ttBracketedName);
    } else if (IsDigitChar(c)) {
        tokenType_ = ttInteger;
        ++pos_;
        while (IsDigitChar(At(pos_))) ++pos_;
        char next = At(pos_);
        if (next == '.' || next == 'E' || next == 'e') {
            tokenType_ = ttFloat;
            for (;;) {
                char d = At(pos_);
                if (IsDigitChar(d) || d == '.' || d == 'E' || d == 'e') {
                    ++pos_;
                } else if ((d == '+' || d == '-') && (At(pos_ - 1) == 'E' || At(pos_ - 1) == 'e')) {
                    ++pos_;
                } else {
                    break;
                }
            }
        }
    } else if (c == '.' && IsDigitChar(At(pos_ + 1))) {
        tokenType_ = ttFloat;
        ++pos_;
        for (;;) {
            char d = At(pos_);
            if (IsDigitChar(d) || d == 'E' || d == 'e') {
                ++pos_;
            } else if ((d == '+' || d == '-') && (At(pos_ - 1) == 'E' || At(pos_ - 1) == 'e')) {
                ++pos_;
            } else {
                break;
            }
        }
    } else {
        tokenType_ = u;
        ++pos_;
    }
    return tokenType_;
}

// ---- Token queries ----

std::string TExpressionParser::GetTokenSource() const {
    if (pos_ <= tokenStart_) return std::string();
    return text_.substr(tokenStart_, pos_ - tokenStart_);
}

std::string TExpressionParser::GetPreviousTokenSource() const {
    if (pos_ <= prevTokenStart_) return std::string();
    return text_.substr(prevTokenStart_, pos_ - prevTokenStart_);
}

std::string TExpressionParser::GetTokenText() const {
    std::string source = GetTokenSource();
    switch (tokenType_) {
        case ttIdentifier:
            // An identifier holds no quote to undouble: every name of an
            // expression and a statement is read here.
            return source;
        case ttString:
            return UndoubleQuotes('\'', source.substr(1, source.size() >= 2 ? source.size() - 2 : 0));
        case ttQuotedName:
        case ttBracketedName:
            return UndoubleQuotes(' ', source.substr(1, source.size() >= 2 ? source.size() - 2 : 0));
        default:
            return UndoubleQuotes(' ', source);
    }
}

bool TExpressionParser::IsNameToken() const {
    return tokenType_ == ttIdentifier || tokenType_ == ttBracketedName || tokenType_ == ttQuotedName;
}

bool TExpressionParser::IsStringToken() const { return tokenType_ == ttString; }

bool TExpressionParser::IsKeyword(std::string_view word) const {
    if (tokenType_ != ttIdentifier) return false;
    if (foldedLength_ > 0) {
        // A plain identifier against a word: their folded characters decide
        // as long as the word's are plain too. Plain characters stand for one
        // collation element each, so after an equal plain start the first two
        // plain characters that differ make the names differ, whatever follows.
        const size_t common = std::min(word.size(), foldedLength_);
        size_t i = 0;
        for (; i < common; ++i) {
            const char f = FoldPlainNameChar(word[i]);
            if (f == '\0') break;
            if (f != folded_[i]) return false;
        }
        if (i == common) {
            // The longer one's rest decides only when the word's is plain.
            while (i < word.size() && FoldPlainNameChar(word[i]) != '\0') ++i;
            if (i == word.size()) return word.size() == foldedLength_;
        }
    }
    // An identifier holds no quotes: its text is its source, read in place.
    const std::string_view text =
        pos_ > tokenStart_ ? std::string_view(text_).substr(tokenStart_, pos_ - tokenStart_) : std::string_view();
    return NamesEqualNoCase(text, word);
}

void TExpressionParser::ExpectTokenType(int type) {
    if (tokenType_ != type) ErrorExpectedChar(static_cast<char>(type));
}

void TExpressionParser::ExpectKeyword(const std::string& word) {
    if (!IsKeyword(word)) ErrorExpected(word);
}

bool TExpressionParser::SkipIfTokenType(int type) {
    if (tokenType_ != type) return false;
    NextToken();
    return true;
}

int TExpressionParser::SkipTokenType(int type) {
    ExpectTokenType(type);
    return NextToken();
}

int32_t TExpressionParser::TokenColumn() const {
    return int32_t(tokenStart_ - lineStart_) + firstColumn_;
}

int32_t TExpressionParser::PreviousTokenColumn() const {
    return int32_t(prevTokenStart_ - prevLineStart_) + prevFirstColumn_;
}

void TExpressionParser::RememberToken() {
    prevTokenStart_ = tokenStart_;
    prevLine_ = line_;
    prevLineStart_ = lineStart_;
    prevFirstColumn_ = firstColumn_;
}

void TExpressionParser::MarkTextStart() { textMark_ = tokenStart_; }

std::string TExpressionParser::GetMarkedText() const {
    if (posBeforeBlanks_ <= textMark_) return std::string();
    return text_.substr(textMark_, posBeforeBlanks_ - textMark_);
}

std::string TExpressionParser::GetTextSince(size_t offset) const {
    if (posBeforeBlanks_ <= offset) return std::string();
    return text_.substr(offset, posBeforeBlanks_ - offset);
}

void TExpressionParser::MarkExpressionStart() { expressionMark_ = tokenStart_; }

std::string TExpressionParser::GetExpressionText() const {
    if (posBeforeBlanks_ <= expressionMark_) return std::string();
    return RemoveLineBreaks(text_.substr(expressionMark_, posBeforeBlanks_ - expressionMark_));
}

TExpToken* TExpressionParser::NewToken() {
    TExpToken* node = TExpToken::Create();
    node->Text = GetPreviousTokenSource();
    node->Line = prevLine_;
    node->Column = PreviousTokenColumn();
    node->Query = Query;
    return node;
}

// ---- Messages ----

void TExpressionParser::RaiseAt(const std::string& message, int32_t line, int32_t column) {
    std::string text = message.size() > MaxMessageLength ? message.substr(0, MaxMessageLength) : message;
    GetExpressionEngineLink().RaiseError(ErrorCode, DatabaseName, TableName, text, line, column);
    // An installed link must not return; should one do so, the error still stands.
    throw EExpressionError(ErrorCode, DatabaseName, TableName, text, line, column);
}

void TExpressionParser::ErrorExpectedChar(char c) {
    std::string expected(1, c);
    if (IsLineBreakOrEnd(At(tokenStart_)))
        RaiseAt("Missing " + expected + " in " + ContextText, line_, TokenColumn());
    RaiseAt("Expected " + expected + " but instead found " + GetTokenSource() + " in " + ContextText,
            line_, TokenColumn());
}

void TExpressionParser::ErrorExpected(const std::string& what, bool atPrevious) {
    int32_t line = atPrevious ? prevLine_ : line_;
    int32_t column = atPrevious ? PreviousTokenColumn() : TokenColumn();
    if (At(tokenStart_) == '\0') RaiseAt("Missing " + what + " in " + ContextText, line, column);
    std::string found = atPrevious ? GetPreviousTokenSource() : GetTokenSource();
    RaiseAt("Expected " + what + " but instead found " + found + " in " + ContextText, line, column);
}

void TExpressionParser::ErrorInvalidExpression(bool atPrevious) {
    int32_t line = atPrevious ? prevLine_ : line_;
    int32_t column = atPrevious ? PreviousTokenColumn() : TokenColumn();
    std::string found = atPrevious ? GetPreviousTokenSource() : GetTokenSource();
    RaiseAt("Invalid expression " + found + " found in " + ContextText, line, column);
}

}  // namespace varnok4
