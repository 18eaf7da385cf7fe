// Text, path and pattern utilities.
//
// The engine's string toolbox. Engine strings are single-byte (Windows-1252) byte
// strings; comparisons are byte comparisons unless a routine says otherwise.
//
// Conventions every routine here keeps:
// - Positions are 1-based and 0 means "not found".
// - Long strings are std::string without a length limit. Routines that the design
//   gave short-string arguments (paths, names, plan texts) take std::string_view
//   and return std::string; they do not cut at 255 characters, because a path cut
//   short names a different file.
// - Zero-terminated buffers (the value buffers of the expression evaluator) are
//   sized by the caller. Where a result can grow, the caller first computes its
//   length (`BufferReplacedLength`, or n x length for `BufferRepeat`) and passes a
//   destination of at least that length plus one; these routines never write past
//   that length plus the terminator.
// - Paths use "\" as separator inside the engine; every routine that splits or
//   joins paths accepts "/" as well.
//
// The LIKE matcher and the wildcard matcher live in patterns.cpp, the path
// helpers in paths.cpp; character comparisons that depend on a locale go through
// the collation routines (collation.h).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/support/field_types.h"

namespace varnok4 {

// ---------------------------------------------------------------------------
// Long-string pieces

// Position of the first occurrence of `substring` in `text`; 0 when absent or
// when the substring is empty.
int32_t TextPos(std::string_view substring, std::string_view text);
// Position of the last occurrence; 0 when absent or when the substring is empty.
int32_t LastTextPos(std::string_view substring, std::string_view text);
// First / last n characters (the whole text when n exceeds its length; empty for n <= 0).
std::string LeftChars(std::string_view text, int32_t n);
std::string RightChars(std::string_view text, int32_t n);
// n characters from the 1-based position `start` (a start below 1 counts as 1).
std::string MidChars(std::string_view text, int32_t start, int32_t n);
// The text with `fill` prepended until it is `length` characters long.
std::string PadLeft(std::string_view text, int32_t length, char fill);
// n copies of the text joined; empty for n <= 0.
std::string RepeatText(std::string_view text, int32_t n);
// Splits off the part before the first `delimiter`: returns it and leaves in
// `text` what follows the delimiter. Without a delimiter the whole text is
// returned and `text` becomes empty.
std::string ExtractDelimitedPart(std::string& text, std::string_view delimiter);
// Clears `list` and adds every part of `text` between delimiters: an empty part
// between two delimiters is kept, a trailing delimiter adds nothing.
void SplitTextToList(std::string_view text, std::string_view delimiter, std::vector<std::string>& list);
// The text without any CR or LF.
std::string RemoveLineBreaks(std::string_view text);
// Every doubled quote character reduced to one, scanning from the end. A quote of
// "'" or '"' undoubles only that character; any other quote (a blank or 0) both.
std::string UndoubleQuotes(char quote, std::string_view text);
// Every "/" replaced by "\".
std::string SlashesToBackslashes(std::string_view path);
// The text with CR LF inserted after the last of `breakChars` that keeps a line
// within `maxColumn` characters. A line without such a character breaks after
// the first one that follows; nothing inside a '...' or "..." part is a break.
// CR and LF already in the text start a new line.
std::string WrapText(std::string_view text, std::string_view breakChars, std::size_t maxColumn);

// ---------------------------------------------------------------------------
// Zero-terminated buffers (the string functions of filters and SQL)

// Remove leading / trailing / both occurrences of `c` in place; return the buffer.
char* TrimCharacterLeft(char* buffer, char c);
char* TrimCharacterRight(char* buffer, char c);
char* TrimCharacter(char* buffer, char c);
// The first n characters of the source (fewer when it is shorter); destination n + 1 bytes.
void BufferLeft(const char* source, int32_t n, char* destination);
// The last n characters (the whole source when it is shorter); destination n + 1 bytes.
void BufferRight(const char* source, int32_t n, char* destination);
// The source n times; empty for n <= 0. Destination n x length + 1 bytes.
void BufferRepeat(const char* source, int32_t n, char* destination);
// 1-based position of the first occurrence; 0 when absent or either text is empty.
int32_t BufferPos(const char* substring, const char* text);
// Non-overlapping occurrences, searching on after each match; 0 for an empty substring.
int32_t BufferOccurrences(const char* substring, const char* text);
// Length of `text` once every occurrence of `oldText` is replaced by `newText`.
int32_t BufferReplacedLength(const char* oldText, const char* newText, const char* text);
// Copies `source` with every non-overlapping occurrence of `oldText` replaced by
// `newText`, left to right; destination `BufferReplacedLength` + 1 bytes, apart
// from the source.
void BufferReplaceAll(const char* oldText, const char* newText, const char* source, char* destination);

// ---------------------------------------------------------------------------
// Character sets: bit c stands for character c.

using TCharSet = std::bitset<256>;

// The member characters 1..255 in code order (character 0 is never written).
std::string CharSetToText(const TCharSet& set);
// The set of the characters of the text.
TCharSet TextToCharSet(std::string_view text);

// ---------------------------------------------------------------------------
// Bits of a 32-bit integer (rights masks); n is taken modulo 32.

bool IntegerBitIsSet(int32_t value, int32_t n);
void SetIntegerBit(int32_t& value, int32_t n, bool on);

// ---------------------------------------------------------------------------
// Character classes of the expression lexer

bool IsIdentifierStart(char c);    // A-Z, a-z, "_" and codes 128..254
bool IsDigitChar(char c);          // 0-9
bool IsIdentifierChar(char c);     // identifier start or digit
bool IsIdentifierSpecial(char c);  // "!", "$" and "@"
bool IsOperatorChar(char c);       // * + , - . / : ; < = > \ and `

// ---------------------------------------------------------------------------
// Paths and file names

inline constexpr char PathDelimiter = '\\';
inline constexpr char AltPathDelimiter = '/';
inline constexpr char DriveDelimiter = ':';
inline constexpr char ExtensionDelimiter = '.';

// The trimmed path with "\" appended unless it is empty or already ends in a separator.
std::string AddTrailingBackslash(std::string_view path);
// Trimmed; one trailing / leading separator removed.
std::string RemoveTrailingBackslash(std::string_view path);
std::string RemoveLeadingBackslash(std::string_view path);
// Trimmed; all trailing / leading / outer separators removed.
std::string RemoveTrailingBackslashes(std::string_view path);
std::string RemoveLeadingBackslashes(std::string_view path);
std::string RemoveOuterBackslashes(std::string_view path);
// The name without its extension (from the last "." that stands after the last
// separator). With `extension` given (with its "."), the name is only shortened
// when its own extension equals it without case.
std::string StripFileExtension(std::string_view name, std::string_view extension = {});
// The trimmed name with its extension replaced by `newExtension` when it equals
// `oldExtension` without case, else with `newExtension` appended.
std::string ReplaceOrAppendExtension(std::string_view name, std::string_view oldExtension,
                                     std::string_view newExtension);
// The file-name part (after the last separator or ":") through `StripFileExtension`.
std::string ExtractBaseFileName(std::string_view path, std::string_view extension = {});
// True when the name has a drive or folder part (":" or a separator).
bool HasPathPart(std::string_view name);
// True when the name, without outer separators, is "Memory" without case.
bool IsMemoryDatabaseName(std::string_view name);

// ---------------------------------------------------------------------------
// Plan and type texts of the SQL engine

std::string OptimizationLevelText(int32_t level);
std::string JoinKindText(int32_t kind);
std::string SetOperationText(int32_t kind);
// The SQL type name of a field type; `size` is the field size (for strings it
// counts the terminator, so the text shows size - 1).
std::string SQLTypeText(FieldTypeCode type, FieldSubtypeCode subtype, int32_t size, int32_t scale);

// ---------------------------------------------------------------------------
// Byte scrambler of old table headers and old server configuration files

// byte i ^= a ^ b, where a starts at seedA and counts up, b starts at seedB and
// counts down (both modulo 256). The transform is its own inverse.
void ScrambleBuffer(void* buffer, std::size_t length, uint8_t seedA, uint8_t seedB);
// The same transform; named for the side that reads scrambled data.
void UnscrambleBuffer(void* buffer, std::size_t length, uint8_t seedA, uint8_t seedB);

// ---------------------------------------------------------------------------
// Patterns

// SQL LIKE: "%" matches any run of characters (also none), "_" one character,
// `escape` (when not 0) makes the next pattern character literal. Characters
// compare case-sensitively under the locale; double-byte characters count as one.
bool MatchLike(uint32_t localeId, const char* text, const char* pattern, char escape);

// How `MatchWildcard` reads its pattern. The defaults are those of every file
// mask and address list: "*" wildcard, no escape, letters without case.
struct WildcardOptions {
    bool sqlMode = false;        // "%" and "_" instead of "*"
    bool caseSensitive = false;  // compare letters with case
    std::string escapePrefix{};  // one character that makes the next one literal; empty: none
};

// True when the pattern covers the whole text. "*" (SQL mode: "%") stands for any
// run of characters, also none; in SQL mode "_" stands for one character; every
// other character matches itself ("?" has no special meaning).
bool MatchWildcard(std::string_view text, std::string_view pattern, const WildcardOptions& options = {});

}  // namespace varnok4
