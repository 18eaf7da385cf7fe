// Long-string pieces, zero-terminated buffers, character sets and classes, plan
// and type texts, and the byte scrambler. Paths are in paths.cpp, the matchers in
// patterns.cpp.
#include "gen4/support/text_utils.h"

#include <algorithm>
#include <cstring>

namespace varnok4 {

namespace {

// Narrows a size to the 32-bit positions and counts used here; a value above the int32_t maximum
// does not survive the cast.
int32_t ToCount(std::size_t n) { return static_cast<int32_t>(n); }

}  // namespace

// ---------------------------------------------------------------------------
// Long-string pieces

int32_t TextPos(std::string_view substring, std::string_view text) {
    // find reports an empty substring at offset 0, which would come out as position 1, so that
    // case is answered first.
    if (substring.empty()) return 0;
    const std::size_t at = text.find(substring);
    return at == std::string_view::npos ? 0 : ToCount(at + 1);
}

int32_t LastTextPos(std::string_view substring, std::string_view text) {
    // rfind places an empty substring at the end of the text, which would give the length plus
    // one.
    if (substring.empty()) return 0;
    const std::size_t at = text.rfind(substring);
    return at == std::string_view::npos ? 0 : ToCount(at + 1);
}

std::string LeftChars(std::string_view text, int32_t n) {
    // A negative n cast to size_t turns huge and would return the whole text. An n beyond the end
    // needs no test, as substr clamps it.
    if (n <= 0) return {};
    return std::string(text.substr(0, static_cast<std::size_t>(n)));
}

std::string RightChars(std::string_view text, int32_t n) {
    if (n <= 0) return {};
    const std::size_t count = static_cast<std::size_t>(n);
    // Keeps the subtraction below from wrapping round when n exceeds the length.
    if (count >= text.size()) return std::string(text);
    return std::string(text.substr(text.size() - count));
}

std::string MidChars(std::string_view text, int32_t start, int32_t n) {
    if (start < 1) start = 1;
    // substr throws when its offset lies past the end, so such a start returns empty text here.
    // For "abcdef", start 3 and n 2 give offset 2 and "cd".
    if (n <= 0 || static_cast<std::size_t>(start) > text.size()) return {};
    return std::string(text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n)));
}

std::string PadLeft(std::string_view text, int32_t length, char fill) {
    std::string result;
    // Comparing first keeps the unsigned subtraction from wrapping. A text already long enough is
    // kept whole, not cut; "7" padded to 3 with '0' becomes "007".
    if (length > 0 && static_cast<std::size_t>(length) > text.size())
        result.assign(static_cast<std::size_t>(length) - text.size(), fill);
    result.append(text);
    return result;
}

std::string RepeatText(std::string_view text, int32_t n) {
    std::string result;
    if (n <= 0) return result;
    result.reserve(text.size() * static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) result.append(text);
    return result;
}

std::string ExtractDelimitedPart(std::string& text, std::string_view delimiter) {
    // An empty delimiter also yields 0 here and so takes the whole text at once, which lets the
    // loop in SplitTextToList end.
    const int32_t at = TextPos(delimiter, text);
    if (at == 0) {
        std::string part = std::move(text);
        // A moved-from string has an unspecified value; the clear makes it empty, which
        // SplitTextToList relies on to stop.
        text.clear();
        return part;
    }
    std::string part = text.substr(0, static_cast<std::size_t>(at - 1));
    text.erase(0, static_cast<std::size_t>(at - 1) + delimiter.size());
    return part;
}

void SplitTextToList(std::string_view text, std::string_view delimiter, std::vector<std::string>& list) {
    // The text must not view a string held in the list, since this destroys it before the copy
    // below is made.
    list.clear();
    // Each pass takes one part off this copy until nothing is left: "a,,b," gives "a", "" and "b",
    // and an empty text gives an empty list.
    std::string rest(text);
    while (!rest.empty()) list.push_back(ExtractDelimitedPart(rest, delimiter));
}

std::string RemoveLineBreaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') result.push_back(c);
    return result;
}

std::string UndoubleQuotes(char quote, std::string_view text) {
    const bool both = quote != '\'' && quote != '"';
    auto counts = [&](char c) { return both ? (c == '\'' || c == '"') : c == quote; };
    std::string result(text);
    // From the end: a pair collapses to its first character, which is then
    // skipped, so a run of four quotes becomes two.
    std::size_t i = result.size();
    while (i >= 2) {
        const std::size_t at = i - 1;
        // Both neighbours must be the same character, so a single quote beside a double quote
        // stays even when both kinds count. In a run of three the last is erased and i falls to 1,
        // leaving two.
        if (counts(result[at]) && result[at - 1] == result[at]) {
            result.erase(at, 1);
            i -= 2;
        } else {
            i -= 1;
        }
    }
    return result;
}

std::string SlashesToBackslashes(std::string_view path) {
    std::string result(path);
    for (char& c : result)
        if (c == AltPathDelimiter) c = PathDelimiter;
    return result;
}

// Copies one character at a time, remembers the latest break position of the current line and goes
// back to it once the line overruns. With "," as break character and a limit of 5, "aa,bb,cc"
// overruns at its second comma and is split into "aa," and "bb,cc".
std::string WrapText(std::string_view text, std::string_view breakChars, std::size_t maxColumn) {
    constexpr std::string_view LineBreak = "\r\n";
    std::string result;
    // Only an estimate of one break per full line; the max avoids a division by zero when
    // maxColumn is 0.
    result.reserve(text.size() + text.size() / std::max<std::size_t>(maxColumn, 1) * LineBreak.size());
    std::size_t lineStart = 0;
    std::size_t lastBreak = std::string::npos;  // in `result`, of the current line
    char quote = 0;
    for (char c : text) {
        result.push_back(c);
        if (c == '\r' || c == '\n') {
            // The column count restarts, but the quote state is left alone, so a quoted part may
            // run across line ends.
            lineStart = result.size();
            lastBreak = std::string::npos;
            continue;
        }
        bool breakable = false;
        if (quote != 0) {
            // A doubled quote inside a quoted part closes it and reopens it at once, so the text
            // after it still counts as quoted.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else {
            breakable = breakChars.find(c) != std::string_view::npos;
        }
        // The break goes after an earlier character, so that a line that a
        // break character would overrun still ends within the limit.
        if (result.size() - lineStart > maxColumn && lastBreak != std::string::npos) {
            result.insert(lastBreak + 1, LineBreak);
            // The characters already copied after the break now belong to the new line, so it
            // starts right behind the inserted CR LF and their length counts towards its limit.
            lineStart = lastBreak + 1 + LineBreak.size();
            lastBreak = std::string::npos;
        }
        // Recorded after the overrun test, so a break character can only serve a later overrun,
        // and after the insertion, which shifts its index.
        if (breakable) lastBreak = result.size() - 1;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Zero-terminated buffers

char* TrimCharacterLeft(char* buffer, char c) {
    std::size_t skip = 0;
    while (buffer[skip] != '\0' && buffer[skip] == c) ++skip;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along. A buffer
    // holding nothing but c becomes empty.
    if (skip > 0) std::memmove(buffer, buffer + skip, std::strlen(buffer + skip) + 1);
    return buffer;
}

char* TrimCharacterRight(char* buffer, char c) {
    std::size_t length = std::strlen(buffer);
    while (length > 0 && buffer[length - 1] == c) --length;
    buffer[length] = '\0';
    return buffer;
}

char* TrimCharacter(char* buffer, char c) {
    TrimCharacterLeft(buffer, c);
    return TrimCharacterRight(buffer, c);
}

void BufferLeft(const char* source, int32_t n, char* destination) {
    // strnlen looks at no more than n bytes, so the source needs no terminator within them.
    std::size_t count = n > 0 ? ::strnlen(source, static_cast<std::size_t>(n)) : 0;
    std::memmove(destination, source, count);
    destination[count] = '\0';
}

void BufferRight(const char* source, int32_t n, char* destination) {
    const std::size_t length = std::strlen(source);
    const std::size_t count = n > 0 ? std::min(length, static_cast<std::size_t>(n)) : 0;
    // Copies from count bytes before the terminator; memmove allows the destination to overlap the
    // source.
    std::memmove(destination, source + (length - count), count);
    destination[count] = '\0';
}

void BufferRepeat(const char* source, int32_t n, char* destination) {
    // Measured once before the loop, because repeating in place overwrites the source's own
    // terminator.
    const std::size_t length = std::strlen(source);
    char* out = destination;
    for (int32_t i = 0; i < n; ++i) {
        std::memmove(out, source, length);  // the destination may be the source itself
        out += length;
    }
    *out = '\0';
}

int32_t BufferPos(const char* substring, const char* text) {
    // The engine's code pages are single-byte, so the multi-byte aware search is
    // a plain byte search.
    if (*substring == '\0' || *text == '\0') return 0;
    const char* at = std::strstr(text, substring);
    return at == nullptr ? 0 : ToCount(static_cast<std::size_t>(at - text) + 1);
}

int32_t BufferOccurrences(const char* substring, const char* text) {
    const std::size_t length = std::strlen(substring);
    if (length == 0) return 0;
    int32_t count = 0;
    // The search resumes behind the whole match, so "aa" occurs once in "aaa".
    for (const char* at = std::strstr(text, substring); at != nullptr; at = std::strstr(at + length, substring))
        ++count;
    return count;
}

int32_t BufferReplacedLength(const char* oldText, const char* newText, const char* text) {
    // Signed, because a shorter replacement makes the growth negative. Replacing "-" by "--" in
    // "a-b-c" gives 5 + 2 * 1 = 7.
    const int64_t grow = static_cast<int64_t>(std::strlen(newText)) - static_cast<int64_t>(std::strlen(oldText));
    return static_cast<int32_t>(static_cast<int64_t>(std::strlen(text)) + BufferOccurrences(oldText, text) * grow);
}

void BufferReplaceAll(const char* oldText, const char* newText, const char* source, char* destination) {
    const std::size_t oldLength = std::strlen(oldText);
    // An empty oldText would match without moving on and the loop would not end. Copying the
    // source unchanged agrees with BufferReplacedLength, which counts no occurrences in that case.
    if (oldLength == 0 || std::strcmp(oldText, newText) == 0) {
        std::memmove(destination, source, std::strlen(source) + 1);
        return;
    }
    const std::size_t newLength = std::strlen(newText);
    char* out = destination;
    const char* rest = source;
    // Steps through matches just as BufferOccurrences does, so the computed length fits the
    // output. Only the source is searched, so replacing "a" by "aa" does not match its own
    // insertions.
    for (const char* at = std::strstr(rest, oldText); at != nullptr; at = std::strstr(rest, oldText)) {
        const std::size_t keep = static_cast<std::size_t>(at - rest);
        std::memcpy(out, rest, keep);
        out += keep;
        std::memcpy(out, newText, newLength);
        out += newLength;
        rest = at + oldLength;
    }
    // Adds what follows the last match, or the whole source when there was none, together with the
    // terminator.
    std::strcpy(out, rest);
}

// ---------------------------------------------------------------------------
// Character sets and bits

std::string CharSetToText(const TCharSet& set) {
    std::string text;
    for (int c = 1; c < 256; ++c)
        if (set.test(static_cast<std::size_t>(c))) text.push_back(static_cast<char>(c));
    return text;
}

// A character 0 in the text sets bit 0, which CharSetToText leaves out on the way back.
TCharSet TextToCharSet(std::string_view text) {
    TCharSet set;
    // Without the cast a negative char would become a huge index, and set would throw.
    for (char c : text) set.set(static_cast<unsigned char>(c));
    return set;
}

bool IntegerBitIsSet(int32_t value, int32_t n) {
    // A shift by a negative count or by 32 and more is undefined, so n is masked first: 33 reads
    // bit 1 and -1 reads bit 31.
    return (static_cast<uint32_t>(value) >> (n & 31)) & 1u;
}

void SetIntegerBit(int32_t& value, int32_t n, bool on) {
    const uint32_t mask = 1u << (n & 31);
    // The work is done on an unsigned copy so that bit 31, the sign bit, is handled like the
    // others.
    uint32_t bits = static_cast<uint32_t>(value);
    bits = on ? (bits | mask) : (bits & ~mask);
    value = static_cast<int32_t>(bits);
}

// ---------------------------------------------------------------------------
// Character classes

bool IsIdentifierStart(char c) {
    // Where char is signed, codes from 128 up are negative and would fail the range test below.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || (u >= 128 && u <= 254);
}

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// DefaultTextIndexIncludeChars is built from this test, so a change here also alters which
// characters join the words of the full-text index.
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || IsDigitChar(c); }

bool IsIdentifierSpecial(char c) { return c == '!' || c == '$' || c == '@'; }

// DefaultTextIndexSpaceChars takes these characters as word ends, so adding or removing one
// changes how indexed text is split.
bool IsOperatorChar(char c) {
    switch (c) {
        case '*': case '+': case ',': case '-': case '.': case '/': case ':':
        case ';': case '<': case '=': case '>': case '\\': case '`':
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Plan and type texts

std::string OptimizationLevelText(int32_t level) {
    // An unknown level gives an empty text instead of an error, as do unknown values in the other
    // text functions below.
    switch (level) {
        case 0: return "UN-OPTIMIZED";
        case 1: return "PARTIALLY-OPTIMIZED";
        case 2: return "OPTIMIZED";
        default: return {};
    }
}

std::string JoinKindText(int32_t kind) {
    switch (kind) {
        case 0: return "CARTESIAN JOIN";
        case 1: return "INNER JOIN";
        case 2: return "LEFT OUTER JOIN";
        default: return {};
    }
}

std::string SetOperationText(int32_t kind) {
    // The kinds start at 1, unlike those of JoinKindText, so 0 gives an empty text.
    switch (kind) {
        case 1: return "UNION";
        case 2: return "UNION ALL";
        case 3: return "INTERSECT";
        case 4: return "INTERSECT ALL";
        case 5: return "EXCEPT";
        case 6: return "EXCEPT ALL";
        default: return {};
    }
}

// The type picks the name and, for some types, the subtype refines it; a subtype not named here
// falls back to the general name, such as VARCHAR, BLOB or INTEGER.
std::string SQLTypeText(FieldTypeCode type, FieldSubtypeCode subtype, int32_t size, int32_t scale) {
    auto sized = [](const char* name, int32_t n) { return std::string(name) + "(" + std::to_string(n) + ")"; };
    switch (type) {
        case dtString:
            switch (subtype) {
                // A string field of size 21 shows as CHAR(20); BYTES and VARBYTES below print
                // their size unreduced.
                case dstFixedChar: return sized("CHAR", size - 1);
                case dstWideChar: return sized("WIDECHAR", size - 1);
                case dstGuid: return "GUID";
                default: return sized("VARCHAR", size - 1);
            }
        case dtDate: return "DATE";
        case dtBlob:
            if (subtype == dstMemo) return "MEMO";
            if (subtype == dstGraphic) return "GRAPHIC";
            return "BLOB";
        case dtBoolean: return "BOOLEAN";
        case dtSmallInt: return "SMALLINT";
        case dtInteger: return subtype == dstAutoInc ? "AUTOINC" : "INTEGER";
        case dtFloat: return subtype == dstMoney ? "MONEY" : "FLOAT";
        // Just the scale varies in this text: scale 4 gives "DECIMAL(0,4)".
        case dtBCD: return "DECIMAL(0," + std::to_string(scale) + ")";
        case dtBytes: return sized("BYTES", size);
        case dtTime: return "TIME";
        case dtTimestamp: return "TIMESTAMP";
        case dtWord: return "WORD";
        case dtVarBytes: return sized("VARBYTES", size);
        case dtLargeInt: return "LARGEINT";
        default: return {};
    }
}

// ---------------------------------------------------------------------------
// Scrambler

void ScrambleBuffer(void* buffer, std::size_t length, uint8_t seedA, uint8_t seedB) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint8_t a = seedA;
    uint8_t b = seedB;
    for (std::size_t i = 0; i < length; ++i) {
        // Seeds 5 and 3 give the keys 5 ^ 3 = 6, 6 ^ 2 = 4 and 7 ^ 1 = 6 for the first three
        // bytes.
        bytes[i] = static_cast<uint8_t>(bytes[i] ^ a ^ b);
        ++a;  // uint8_t arithmetic wraps modulo 256
        --b;
    }
}

void UnscrambleBuffer(void* buffer, std::size_t length, uint8_t seedA, uint8_t seedB) {
    // A second XOR with the same keys cancels the first, so both directions must keep sharing one
    // loop.
    ScrambleBuffer(buffer, length, seedA, seedB);
}

}  // namespace varnok4
