#include "gen4/support/collation.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnok4 {
namespace {

// ---------------------------------------------------------------------------
// Locale 0: the fixed Windows-1252 case tables.

constexpr std::array<uint8_t, 256> MakeAnsiUpper() {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
    for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 32);
    for (int c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7) table[c] = static_cast<uint8_t>(c - 32);  // 0xF7 is the division sign
    table[0x9A] = 0x8A;  // s caron
    table[0x9C] = 0x8C;  // oe ligature
    table[0x9E] = 0x8E;  // z caron
    table[0xFF] = 0x9F;  // y diaeresis
    return table;
}

constexpr std::array<uint8_t, 256> MakeAnsiLower() {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<uint8_t>(c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7) table[c] = static_cast<uint8_t>(c + 32);  // 0xD7 is the multiplication sign
    table[0x8A] = 0x9A;
    table[0x8C] = 0x9C;
    table[0x8E] = 0x9E;
    table[0x9F] = 0xFF;
    return table;
}

constexpr std::array<uint8_t, 256> kAnsiUpper = MakeAnsiUpper();
constexpr std::array<uint8_t, 256> kAnsiLower = MakeAnsiLower();

// ---------------------------------------------------------------------------
// Single-byte code pages, decoded once through ICU's converters.

constexpr char16_t kNoCharacter = 0xFFFD;

struct TCodePage {
    uint16_t Number = 0;
    std::array<char16_t, 256> ToUnicode{};                 // byte -> character
    std::vector<std::pair<char16_t, uint8_t>> FromUnicode;  // sorted by character

    bool Encode(char16_t character, uint8_t& byte) const {
        auto it = std::lower_bound(FromUnicode.begin(), FromUnicode.end(),
                                   std::pair<char16_t, uint8_t>(character, 0));
        if (it == FromUnicode.end() || it->first != character) return false;
        byte = it->second;
        return true;
    }
};

constexpr uint16_t kCodePageNumbers[] = {1252, 1250, 1251, 1253, 1254, 1255, 1256, 1257, 1258, 874};

TCodePage LoadCodePage(uint16_t number) {
    TCodePage page;
    page.Number = number;
    std::string name = "windows-" + std::to_string(number);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.c_str(), &status);
    for (int b = 0; b < 256; ++b) {
        char16_t character = kNoCharacter;
        if (converter != nullptr && U_SUCCESS(status)) {
            const char source = static_cast<char>(b);
            UChar out[2];
            UErrorCode convert = U_ZERO_ERROR;
            ucnv_reset(converter);
            int32_t n = ucnv_toUChars(converter, out, 2, &source, 1, &convert);
            if (U_SUCCESS(convert) && n == 1) character = out[0];
        } else {
            // The converter data ships with ICU; should it be missing, Latin-1
            // keeps text readable rather than turning every byte into one value.
            character = static_cast<char16_t>(b);
        }
        page.ToUnicode[b] = character;
    }
    if (converter != nullptr) ucnv_close(converter);

    for (int b = 0; b < 256; ++b)
        if (page.ToUnicode[b] != kNoCharacter)
            page.FromUnicode.emplace_back(page.ToUnicode[b], static_cast<uint8_t>(b));
    // Where two bytes decode to one character, the lower byte encodes it.
    std::stable_sort(page.FromUnicode.begin(), page.FromUnicode.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    page.FromUnicode.erase(std::unique(page.FromUnicode.begin(), page.FromUnicode.end(),
                                       [](const auto& x, const auto& y) { return x.first == y.first; }),
                           page.FromUnicode.end());
    return page;
}

const TCodePage& CodePageByNumber(uint16_t number) {
    static const std::vector<TCodePage> pages = [] {
        std::vector<TCodePage> loaded;
        for (uint16_t n : kCodePageNumbers) loaded.push_back(LoadCodePage(n));
        return loaded;
    }();
    for (const TCodePage& page : pages)
        if (page.Number == number) return page;
    return pages.front();  // 1252
}

uint16_t CodePageOfLanguage(uint16_t primaryLanguage) {
    switch (primaryLanguage) {
        case 0x05:  // Czech
        case 0x0E:  // Hungarian
        case 0x15:  // Polish
        case 0x18:  // Romanian
        case 0x1A:  // Croatian, Serbian, Bosnian
        case 0x1B:  // Slovak
        case 0x1C:  // Albanian
        case 0x24:  // Slovenian
            return 1250;
        case 0x02:  // Bulgarian
        case 0x19:  // Russian
        case 0x22:  // Ukrainian
        case 0x23:  // Belarusian
        case 0x2F:  // Macedonian
        case 0x3F:  // Kazakh
        case 0x40:  // Kyrgyz
        case 0x44:  // Tatar
        case 0x50:  // Mongolian
            return 1251;
        case 0x08:  // Greek
            return 1253;
        case 0x1F:  // Turkish
        case 0x2C:  // Azerbaijani
        case 0x43:  // Uzbek
            return 1254;
        case 0x0D:  // Hebrew
            return 1255;
        case 0x01:  // Arabic
        case 0x20:  // Urdu
        case 0x29:  // Persian
            return 1256;
        case 0x25:  // Estonian
        case 0x26:  // Latvian
        case 0x27:  // Lithuanian
            return 1257;
        case 0x2A:  // Vietnamese
            return 1258;
        case 0x1E:  // Thai
            return 874;
        default:
            return 1252;
    }
}

// Decodes n bytes into a UTF-16 buffer. ICU counts in int32; engine values are
// sized in 32 bits, so a longer text is cut at INT32_MAX characters.
void Decode(const TCodePage& page, const char* text, size_t n, std::u16string& out) {
    n = std::min<size_t>(n, INT32_MAX);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = page.ToUnicode[static_cast<uint8_t>(text[i])];
}

// The buffers are locals, not per-thread objects: comparisons also run while the
// program ends (a database closed by a static object's destructor), after the
// main thread's per-thread objects are gone.
int CompareDecoded(const UCollator* collator, const TCodePage& page, const char* text1,
                   size_t n1, const char* text2, size_t n2) {
    std::u16string a;
    std::u16string b;
    Decode(page, text1, n1, a);
    Decode(page, text2, n2, b);
    UCollationResult result = ucol_strcoll(collator, a.data(), static_cast<int32_t>(a.size()),
                                           b.data(), static_cast<int32_t>(b.size()));
    if (result == UCOL_EQUAL && n1 != n2 && std::max(n1, n2) > INT32_MAX) return n1 < n2 ? -1 : 1;
    return static_cast<int>(result);
}

// ---------------------------------------------------------------------------
// Per-locale collators and case tables.

struct TCollatorCloser {
    void operator()(UCollator* collator) const { ucol_close(collator); }
};
using TCollatorPtr = std::unique_ptr<UCollator, TCollatorCloser>;

struct TLocaleCollation {
    std::string IcuName;  // empty when the locale is not installed
    const TCodePage* Page = nullptr;
    TCollatorPtr CaseSensitive;    // primary strength, case level on
    TCollatorPtr CaseInsensitive;  // primary strength
    std::array<uint8_t, 256> Upper{};
    std::array<uint8_t, 256> Lower{};
};

TCollatorPtr OpenCollator(const char* icuName, UColAttributeValue strength, bool caseLevel) {
    UErrorCode status = U_ZERO_ERROR;
    TCollatorPtr collator(ucol_open(icuName, &status));
    if (U_FAILURE(status)) return nullptr;
    ucol_setStrength(collator.get(), strength);
    if (caseLevel) ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, UCOL_ON, &status);
    if (U_FAILURE(status)) return nullptr;
    return collator;
}

std::array<uint8_t, 256> BuildCaseTable(const TCodePage& page, const std::string& icuName, bool upper) {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
    for (int b = 1; b < 256; ++b) {
        const UChar character = page.ToUnicode[b];
        if (character == kNoCharacter) continue;
        UChar out[4];
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = upper ? u_strToUpper(out, 4, &character, 1, icuName.c_str(), &status)
                          : u_strToLower(out, 4, &character, 1, icuName.c_str(), &status);
        uint8_t mapped = 0;
        // A mapping that needs more than one character (German sharp s upper-cases
        // to "SS") or that the code page lacks keeps the character: lengths stay.
        if (U_SUCCESS(status) && n == 1 && page.Encode(out[0], mapped) && mapped != 0)
            table[b] = mapped;
    }
    return table;
}

std::unique_ptr<TLocaleCollation> BuildLocaleCollation(uint32_t localeId) {
    auto entry = std::make_unique<TLocaleCollation>();
    entry->IcuName = IcuLocaleName(localeId);
    entry->Page = &CodePageByNumber(LocaleCodePage(localeId));
    if (entry->IcuName.empty()) return entry;
    entry->CaseSensitive = OpenCollator(entry->IcuName.c_str(), UCOL_PRIMARY, true);
    entry->CaseInsensitive = OpenCollator(entry->IcuName.c_str(), UCOL_PRIMARY, false);
    entry->Upper = BuildCaseTable(*entry->Page, entry->IcuName, true);
    entry->Lower = BuildCaseTable(*entry->Page, entry->IcuName, false);
    return entry;
}

// Entries are built once per locale id and live until the process ends, so a
// reference to one stays valid without a lock.
class TLocaleRegistry {
public:
    const TLocaleCollation& Get(uint32_t localeId) {
        {
            std::shared_lock<std::shared_mutex> read(Lock);
            auto it = Entries.find(localeId);
            if (it != Entries.end()) return *it->second;
        }
        // Opening collators takes a while; build outside the lock and keep the
        // first entry stored should another thread have been quicker.
        std::unique_ptr<TLocaleCollation> built = BuildLocaleCollation(localeId);
        std::unique_lock<std::shared_mutex> write(Lock);
        auto [it, inserted] = Entries.try_emplace(localeId, std::move(built));
        return *it->second;
    }

private:
    std::shared_mutex Lock;
    std::unordered_map<uint32_t, std::unique_ptr<TLocaleCollation>> Entries;
};

const TLocaleCollation& LocaleCollation(uint32_t localeId) {
    // Never destroyed, so that comparisons made while the program ends still work.
    static TLocaleRegistry& registry = *new TLocaleRegistry;
    // Most threads compare under one locale at a time; remember the last one.
    thread_local uint32_t lastId = 0;
    thread_local const TLocaleCollation* last = nullptr;
    if (last == nullptr || lastId != localeId) {
        last = &registry.Get(localeId);
        lastId = localeId;
    }
    return *last;
}

void MapCase(const std::array<uint8_t, 256>& table, char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
}

const std::array<uint8_t, 256>* CaseTable(uint32_t localeId, bool upper) {
    if (localeId == 0) return upper ? &kAnsiUpper : &kAnsiLower;
    const TLocaleCollation& locale = LocaleCollation(localeId);
    if (locale.IcuName.empty()) return nullptr;
    return upper ? &locale.Upper : &locale.Lower;
}

}  // namespace

// ---------------------------------------------------------------------------

int CollateCompare(uint32_t localeId, const char* text1, const char* text2, size_t length,
                   TextCase textCase) {
    if (localeId == 0) {
        if (textCase == TextCase::Sensitive)
            return SignOf(length == 0 ? std::strcmp(text1, text2) : std::strncmp(text1, text2, length));
        // Upper-case on the fly: the same order as comparing upper-cased copies.
        const auto* a = reinterpret_cast<const unsigned char*>(text1);
        const auto* b = reinterpret_cast<const unsigned char*>(text2);
        const size_t limit = length == 0 ? SIZE_MAX : length;
        for (size_t i = 0; i < limit; ++i) {
            const uint8_t ca = kAnsiUpper[a[i]];
            const uint8_t cb = kAnsiUpper[b[i]];
            if (ca != cb) return ca < cb ? -1 : 1;
            if (ca == 0) return 0;
        }
        return 0;
    }
    const TLocaleCollation& locale = LocaleCollation(localeId);
    const UCollator* collator = textCase == TextCase::Insensitive ? locale.CaseInsensitive.get()
                                                                  : locale.CaseSensitive.get();
    if (collator == nullptr) return -2;
    const size_t n1 = length == 0 ? std::strlen(text1) : strnlen(text1, length);
    const size_t n2 = length == 0 ? std::strlen(text2) : strnlen(text2, length);
    return CompareDecoded(collator, *locale.Page, text1, n1, text2, n2);
}

int CompareBytes(const void* buffer1, const void* buffer2, size_t count, bool descending) {
    if (buffer1 == nullptr) return 1;
    if (count == 0) return 0;
    if (buffer2 == nullptr) return -1;
    const int c = std::memcmp(buffer1, buffer2, count);  // compares unsigned bytes
    if (c == 0) return 0;
    const int sign = c < 0 ? -1 : 1;
    return descending ? -sign : sign;
}

int CollateCompareCharacter(uint32_t localeId, char character1, char character2) {
    if (localeId == 0) return CompareBytes(&character1, &character2, 1, false);
    const TLocaleCollation& locale = LocaleCollation(localeId);
    if (locale.CaseSensitive == nullptr) return -2;
    return CompareDecoded(locale.CaseSensitive.get(), *locale.Page, &character1, 1, &character2, 1);
}

int CollateCompareChar(uint32_t localeId, char character1, char character2) {
    return CollateCompareCharacter(localeId, character1, character2);
}

int CollateCompareMBChar(uint32_t localeId, const char* text1, const char* text2) {
    return CollateCompareCharacter(localeId, *text1, *text2);
}

void StepChar(uint32_t localeId, const char*& text) { ++text; }

void LocaleUpperCase(uint32_t localeId, char* text) {
    // Mapping in place and mapping through a copy give the same bytes here (one
    // byte maps to one byte), so there is only the in-place form.
    if (const auto* table = CaseTable(localeId, true)) MapCase(*table, text, std::strlen(text));
}

void LocaleLowerCase(uint32_t localeId, char* text) {
    if (const auto* table = CaseTable(localeId, false)) MapCase(*table, text, std::strlen(text));
}

void LocaleUpperCase(uint32_t localeId, std::string& text) {
    if (const auto* table = CaseTable(localeId, true)) MapCase(*table, text.data(), text.size());
}

void LocaleLowerCase(uint32_t localeId, std::string& text) {
    if (const auto* table = CaseTable(localeId, false)) MapCase(*table, text.data(), text.size());
}

namespace {

// Printable ASCII (space to tilde): each of these characters has one collation
// element of its own in the names' collation, no two of them contract, and none
// carries an accent. Between two names made only of them the collation is the
// lexicographic order of the characters' primary ranks (a name that is a prefix
// of the other comes first), which the table below holds, taken from the
// collator itself so that the two can never disagree.
constexpr uint8_t FirstRankedChar = 0x20;
constexpr uint8_t LastRankedChar = 0x7E;
constexpr uint8_t UnrankedChar = 0;  // rank of a byte outside the range

struct TNameRanks {
    bool Valid = false;
    std::array<uint8_t, 256> Rank{};
};

TNameRanks BuildNameRanks(const UCollator* collator) {
    TNameRanks ranks;
    if (collator == nullptr) return ranks;
    std::vector<UChar> characters;
    for (int c = FirstRankedChar; c <= LastRankedChar; ++c) characters.push_back(UChar(c));
    const auto compare = [collator](UChar a, UChar b) { return ucol_strcoll(collator, &a, 1, &b, 1); };
    std::stable_sort(characters.begin(), characters.end(),
                     [&](UChar a, UChar b) { return compare(a, b) == UCOL_LESS; });
    uint8_t rank = 1;
    for (size_t i = 0; i < characters.size(); ++i) {
        if (i > 0 && compare(characters[i - 1], characters[i]) != UCOL_EQUAL) ++rank;
        ranks.Rank[characters[i]] = rank;
    }
    ranks.Valid = true;
    return ranks;
}

// True when each of the eight bytes of `word` lies in FirstRankedChar ..
// LastRankedChar. The lowest byte outside always shows: below the range it
// borrows into its own high bit when 0x20 is taken from every byte, and at
// 0x7F it carries into it when 1 is added; one at 0x80 or above has it set.
// Borrows and carries from such a byte may flag higher ones too, which only
// says again that the word is not all ranked.
constexpr bool AllRankedBytes(uint64_t word) {
    static_assert(FirstRankedChar == 0x20 && LastRankedChar == 0x7E, "the word test assumes these bounds");
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    return (((word - 0x20 * ones) | (word + ones) | word) & highs) == 0;
}

// Answers false when either name has a byte outside printable ASCII: the
// collator must decide those.
bool CompareRankedNames(const TNameRanks& ranks, std::string_view name1, std::string_view name2, int& result) {
    const size_t n = std::min(name1.size(), name2.size());
    // Names share long prefixes (paths, qualified names): equal words of
    // printable bytes rank equal and are passed eight bytes at a time.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word1;
        uint64_t word2;
        std::memcpy(&word1, name1.data() + i, 8);
        std::memcpy(&word2, name2.data() + i, 8);
        if (word1 != word2 || !AllRankedBytes(word1)) break;
    }
    for (; i < n; ++i) {
        const uint8_t a = ranks.Rank[static_cast<uint8_t>(name1[i])];
        const uint8_t b = ranks.Rank[static_cast<uint8_t>(name2[i])];
        if (a == UnrankedChar || b == UnrankedChar) return false;
        if (a != b) {
            // The rest must still be printable for the ranks to decide.
            for (size_t j = i + 1; j < name1.size(); ++j)
                if (ranks.Rank[static_cast<uint8_t>(name1[j])] == UnrankedChar) return false;
            for (size_t j = i + 1; j < name2.size(); ++j)
                if (ranks.Rank[static_cast<uint8_t>(name2[j])] == UnrankedChar) return false;
            result = a < b ? -1 : 1;
            return true;
        }
    }
    const std::string_view rest = name1.size() > n ? name1.substr(n) : name2.substr(n);
    for (const char c : rest)
        if (ranks.Rank[static_cast<uint8_t>(c)] == UnrankedChar) return false;
    result = SignOf(static_cast<int64_t>(name1.size()) - static_cast<int64_t>(name2.size()));
    return true;
}

}  // namespace

int CompareNamesNoCase(std::string_view name1, std::string_view name2) {
    // The same bytes are the same name under any collation; statements look
    // their table and column names up on every execution.
    if (name1 == name2) return 0;
    // Secondary strength: accents count, case does not.
    // Never closed, so that names still compare while the program ends.
    static const UCollator* const collator = OpenCollator("en_US", UCOL_SECONDARY, false).release();
    // Names are nearly always plain ASCII and statements compare many of them
    // (keywords, columns, paths): those skip decoding and the collator.
    static const TNameRanks ranks = BuildNameRanks(collator);
    if (int result = 0; ranks.Valid && CompareRankedNames(ranks, name1, name2, result)) return result;
    if (collator == nullptr) {
        // Without ICU's data the names still compare without case, in byte order.
        const size_t n = std::min(name1.size(), name2.size());
        for (size_t i = 0; i < n; ++i) {
            const uint8_t a = kAnsiUpper[static_cast<uint8_t>(name1[i])];
            const uint8_t b = kAnsiUpper[static_cast<uint8_t>(name2[i])];
            if (a != b) return a < b ? -1 : 1;
        }
        return SignOf(static_cast<int64_t>(name1.size()) - static_cast<int64_t>(name2.size()));
    }
    return CompareDecoded(collator, CodePageByNumber(1252), name1.data(), name1.size(),
                          name2.data(), name2.size());
}

namespace {

// ASCII letters (folded to upper case), digits and "_"; 0 for every other byte.
// Each of these has a primary rank of its own in the names' collation, shared
// only by a letter's two cases, and none is ignorable, expands or contracts: two
// names made only of them are equal exactly when their folded bytes are.
constexpr std::array<uint8_t, 256> MakePlainNameFold() {
    std::array<uint8_t, 256> fold{};
    for (int c = '0'; c <= '9'; ++c) fold[size_t(c)] = uint8_t(c);
    for (int c = 'A'; c <= 'Z'; ++c) fold[size_t(c)] = fold[size_t(c - 'A' + 'a')] = uint8_t(c);
    fold[size_t('_')] = uint8_t('_');
    return fold;
}
constexpr std::array<uint8_t, 256> kPlainNameFold = MakePlainNameFold();

}  // namespace

bool NamesEqualNoCase(std::string_view name1, std::string_view name2) {
    // Two plain first bytes that differ differ in the first collation element
    // of each name: most names tried against a keyword end here.
    if (!name1.empty() && !name2.empty()) {
        const uint8_t a = kPlainNameFold[static_cast<uint8_t>(name1[0])];
        const uint8_t b = kPlainNameFold[static_cast<uint8_t>(name2[0])];
        if (a != 0 && b != 0 && a != b) return false;
    }
    // Otherwise both names must be plain throughout before their lengths or a
    // differing letter may answer: another byte may be ignorable (a soft
    // hyphen) or stand for several letters (a trade mark sign, a sharp s).
    const size_t n = std::min(name1.size(), name2.size());
    bool equal = name1.size() == name2.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t a = kPlainNameFold[static_cast<uint8_t>(name1[i])];
        const uint8_t b = kPlainNameFold[static_cast<uint8_t>(name2[i])];
        if (a == 0 || b == 0) return CompareNamesNoCase(name1, name2) == 0;
        equal = equal && a == b;
    }
    const std::string_view rest = name1.size() > n ? name1.substr(n) : name2.substr(n);
    for (const char c : rest)
        if (kPlainNameFold[static_cast<uint8_t>(c)] == 0) return CompareNamesNoCase(name1, name2) == 0;
    return equal;
}

int SignOf(int64_t n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }

uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId) {
    return static_cast<uint32_t>(sortId) * 65536u + languageId;
}

uint16_t MakeLanguageId(uint8_t primaryLanguage, uint8_t subLanguage) {
    return static_cast<uint16_t>(subLanguage * 1024u + primaryLanguage);
}

uint16_t PrimaryLanguageId(uint16_t languageId) { return languageId & 0x3FF; }

uint16_t SubLanguageId(uint16_t languageId) { return languageId >> 10; }

bool IsLocaleInstalled(uint32_t localeId) { return !IcuLocaleName(localeId).empty(); }

uint16_t LocaleCodePage(uint32_t localeId) {
    if (localeId == 0) return 1252;
    return CodePageOfLanguage(PrimaryLanguageId(static_cast<uint16_t>(localeId & 0xFFFF)));
}

std::string IcuLocaleName(uint32_t localeId) {
    if (localeId == 0) return {};
    char name[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_getLocaleForLCID(localeId, name, sizeof name, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return {};
    // ICU answers an unknown sort id with the bare language; only a locale that
    // maps back to the same id is the one asked for.
    if (std::strcmp(name, "root") == 0 || uloc_getLCID(name) != localeId) return {};
    return name;
}

std::string EncodeSingleByte(uint16_t codePage, std::u16string_view text) {
    const TCodePage& page = CodePageByNumber(codePage);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        uint8_t byte = 0;
        if (page.Encode(c, byte)) {
            out.push_back(static_cast<char>(byte));
        } else if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
            out.push_back('?');  // one character outside the basic plane
            ++i;
        } else {
            out.push_back(u_charType(c) == U_SPACE_SEPARATOR ? ' ' : '?');
        }
    }
    return out;
}

}  // namespace varnok4
