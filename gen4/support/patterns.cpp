// The two pattern matchers: SQL LIKE (locale-aware, used by filters and SQL) and
// the plain wildcard matcher (file masks, server address and user lists).
//
// Both keep a single backtrack point, the most recent any-run wildcard. That is
// enough: when a later any-run matches, no earlier choice can be needed again, so
// the work stays bounded by text length x pattern length for any pattern.
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// True when the pattern is non-empty and made only of "%" that are not escapes.
// Such a rest matches any rest of the text, also an exhausted one.
bool OnlyAnyRuns(const char* pattern, char escape) {
    if (*pattern == '\0' || escape == '%') return false;
    for (; *pattern != '\0'; ++pattern)
        if (*pattern != '%') return false;
    return true;
}

}  // namespace

bool MatchLike(uint32_t localeId, const char* text, const char* pattern, char escape) {
    const char* t = text;
    const char* p = pattern;
    const char* backText = nullptr;     // text position at the remembered "%"
    const char* backPattern = nullptr;  // the remembered "%"
    for (;;) {
        // A rest of exactly "%" matches whatever text is left.
        if (CollateCompare(localeId, p, "%", 0, TextCase::Sensitive) == 0) return true;
        if (*t == '\0' && *p == '\0') return true;
        if (*t == '\0') {
            if (OnlyAnyRuns(p, escape)) return true;
        } else {
            bool literal = false;
            if (escape != '\0' && *p == escape) {
                ++p;
                literal = true;
            }
            if (!literal && *p == '%') {
                backText = t;
                backPattern = p;
                ++p;
                continue;
            }
            if (*p != '\0' && ((!literal && *p == '_') || CollateCompareMBChar(localeId, t, p) == 0)) {
                StepChar(localeId, t);
                StepChar(localeId, p);
                continue;
            }
        }
        // Mismatch: retry the remembered "%" one character further on.
        if (backPattern == nullptr) return false;
        p = backPattern;
        t = backText;
        StepChar(localeId, t);
        backPattern = nullptr;
    }
}

namespace {

struct PatternItem {
    enum Kind : uint8_t { Literal, AnyOne, AnyRun } kind;
    char c;  // the character of a literal
};

std::vector<PatternItem> ReadWildcardPattern(std::string_view pattern, const WildcardOptions& options) {
    const char anyRun = options.sqlMode ? '%' : '*';
    const bool hasEscape = options.escapePrefix.size() == 1;
    std::vector<PatternItem> items;
    items.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (hasEscape && c == options.escapePrefix[0] && i + 1 < pattern.size())
            items.push_back({PatternItem::Literal, pattern[++i]});
        else if (c == anyRun)
            items.push_back({PatternItem::AnyRun, c});
        else if (options.sqlMode && c == '_')
            items.push_back({PatternItem::AnyOne, c});
        else
            items.push_back({PatternItem::Literal, c});
    }
    return items;
}

bool SameCharacter(char a, char b, bool caseSensitive) {
    if (a == b) return true;
    if (caseSensitive) return false;
    return CompareNamesNoCase(std::string_view(&a, 1), std::string_view(&b, 1)) == 0;
}

}  // namespace

bool MatchWildcard(std::string_view text, std::string_view pattern, const WildcardOptions& options) {
    const std::vector<PatternItem> items = ReadWildcardPattern(pattern, options);
    std::size_t ti = 0;
    std::size_t pi = 0;
    std::size_t backPattern = std::string_view::npos;  // item after the remembered any-run
    std::size_t backText = 0;
    while (ti < text.size()) {
        if (pi < items.size() && items[pi].kind == PatternItem::AnyRun) {
            backPattern = ++pi;
            backText = ti;
        } else if (pi < items.size() && (items[pi].kind == PatternItem::AnyOne ||
                                         SameCharacter(items[pi].c, text[ti], options.caseSensitive))) {
            ++pi;
            ++ti;
        } else if (backPattern != std::string_view::npos) {
            pi = backPattern;
            ti = ++backText;
        } else {
            return false;
        }
    }
    // The text is used up: what is left of the pattern must be any-runs only.
    while (pi < items.size() && items[pi].kind == PatternItem::AnyRun) ++pi;
    return pi == items.size();
}

}  // namespace varnok4
