// Collation: how the engine orders and case-maps text.
//
// Every comparison of texts in the engine (index keys, filter and SQL
// comparisons, LIKE, the sorted word lists of the full-text index) goes through
// `CollateCompare`, parameterised by a Windows-style locale id:
//
//   * Locale 0 ("ANSI Standard") is plain unsigned byte order. When case is
//     ignored both texts are first upper-cased through a fixed Windows-1252
//     table, so the order never depends on the environment.
//   * Any other locale compares linguistically through ICU. The locale id maps
//     to an ICU locale with uloc_getLocaleForLCID; the bytes are decoded with
//     the locale's ANSI code page (chosen by primary language: 1250 to 1258 and
//     874, 1252 otherwise). Case-sensitive compares use primary strength with
//     the case level on, case-insensitive ones primary strength alone, so texts
//     that differ only in accents compare equal under a real locale.
//
// Collators, code pages and case tables are built on first use and cached for
// the life of the process, one set per locale id; lookups are safe from any
// thread (ICU's compare is const and thread-safe). Nothing here reads or sets
// the C library's locale.
//
// Invariants: every compare answers -1, 0 or 1, except that a compare under a
// locale id that maps to no ICU locale answers -2 ("less"); case mapping never
// changes the length of a text and never maps a non-zero byte to zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnok4 {

// Whether a text compare ignores case. A type of its own, so that the flag and
// the compare length cannot be passed in each other's place.
enum class TextCase : uint8_t { Sensitive, Insensitive };

constexpr TextCase TextCaseOf(bool caseInsensitive) {
    return caseInsensitive ? TextCase::Insensitive : TextCase::Sensitive;
}

// Compares two zero-terminated texts under a locale. A `length` of 0 compares
// the whole texts (a shorter text sorts first); n > 0 compares at most the first
// n characters of each. Neither text is read past its terminating zero.
int CollateCompare(uint32_t localeId, const char* text1, const char* text2, size_t length,
                   TextCase textCase);

// Compares `count` bytes as unsigned values: -1, 0 or 1, the sign swapped when
// `descending` is set. A nil first buffer gives 1 at once; a nil second buffer
// (with a non-nil first and a count above 0) gives -1.
int CompareBytes(const void* buffer1, const void* buffer2, size_t count, bool descending);

// Compares one character each, case-sensitively (under a real locale accents
// are still ignored); locale 0 compares the two bytes.
int CollateCompareCharacter(uint32_t localeId, char character1, char character2);
// The same operation; the filter optimiser's range code calls it by this name.
int CollateCompareChar(uint32_t localeId, char character1, char character2);

// Compares the characters that start at the two pointers (used by LIKE). Engine
// text is single-byte in every code page of the locale table, so no byte leads
// a double-byte character and this is the compare of the two first bytes.
int CollateCompareMBChar(uint32_t localeId, const char* text1, const char* text2);

// Advances a text pointer by one character: one byte, as every code page of the
// locale table is single-byte.
void StepChar(uint32_t localeId, const char*& text);

// Maps a zero-terminated text to upper or lower case in place, one character for
// one character (the length never changes). Locale 0 uses the fixed Windows-1252
// tables; another locale maps each character through ICU with the locale's
// linguistic rules (Turkish dotted and dotless i, for instance) and keeps a
// character whose mapping has no single-byte form in the locale's code page.
// Under a locale id that maps to no ICU locale the text is left unchanged.
void LocaleUpperCase(uint32_t localeId, char* text);
void LocaleLowerCase(uint32_t localeId, char* text);
// The same for every byte of a string.
void LocaleUpperCase(uint32_t localeId, std::string& text);
void LocaleLowerCase(uint32_t localeId, std::string& text);

// Compares two names (files, tables, extensions, columns) without regard to case,
// answering -1, 0 or 1. Names are Windows-1252 and compare under the engine's
// fixed user locale, English (United States): linguistic order, accents count,
// case does not.
int CompareNamesNoCase(std::string_view name1, std::string_view name2);

// True when CompareNamesNoCase would answer 0. Names made only of ASCII letters,
// digits and "_" (keywords, function names, most columns) are compared here
// letter by letter; the collator decides for any other.
bool NamesEqualNoCase(std::string_view name1, std::string_view name2);

// -1 for negative, 0 for 0, 1 for positive.
int SignOf(int64_t n);

// Locale-id arithmetic. A locale id holds the sort id in bits 16..31 and the
// language id in bits 0..15; a language id holds the primary language in bits
// 0..9 and the sub-language in bits 10..15.
uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId);
uint16_t MakeLanguageId(uint8_t primaryLanguage, uint8_t subLanguage);
uint16_t PrimaryLanguageId(uint16_t languageId);
uint16_t SubLanguageId(uint16_t languageId);

// True when the locale id names a locale the system can collate and format:
// ICU maps it to a locale and that locale maps back to the same id. 0 is not
// a system locale.
bool IsLocaleInstalled(uint32_t localeId);

// The ANSI code page of a locale's single-byte texts (1252 for locale 0).
uint16_t LocaleCodePage(uint32_t localeId);

// The ICU name of an installed locale ("de_DE@collation=phonebook" for 66567);
// empty when the locale is not installed.
std::string IcuLocaleName(uint32_t localeId);

// Encodes UTF-16 text as single-byte text of a code page of the locale table.
// A character the page lacks becomes a blank when it is a space of any width,
// else "?".
std::string EncodeSingleByte(uint16_t codePage, std::u16string_view text);

}  // namespace varnok4
