// Splitting text into full-text index words, with the default parameters and the
// program's two filter hooks.
//
// A character either ends the current word (a space character), joins it (an
// include character), or is skipped without ending it, so "don't" with the
// default sets is the one word "dont". A raising or failing filter hook never
// fails the indexing: it counts as no change, or as "include".
#include <algorithm>
#include <array>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {

namespace {

const std::array<const char*, 22> DefaultStopWords = {
    "A",  "AN", "AND", "BE",   "FOR", "HOW",  "IN",   "IS",    "IT",  "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL",
};

constexpr unsigned char WildcardChar = '*';

}  // namespace

void TDataEngine::GetDefaultTextIndexParams(TLocaleStringList& stopWords, TCharSet& spaceChars,
                                            TCharSet& includeChars) {
    stopWords.SetCapacity(int(DefaultStopWords.size()));
    for (const char* word : DefaultStopWords) stopWords.Add(word);
    spaceChars = GetDefaultSpaceChars();
    includeChars = GetDefaultIncludeChars();
}

TCharSet TDataEngine::GetDefaultSpaceChars() {
    TCharSet set;
    for (int c = 1; c <= 32; ++c) set.set(size_t(c));
    for (int c = 33; c < 256; ++c)
        if (IsOperatorChar(char(c))) set.set(size_t(c));
    return set;
}

TCharSet TDataEngine::GetDefaultIncludeChars() {
    TCharSet set;
    for (int c = 1; c < 256; ++c)
        if (IsIdentifierChar(char(c))) set.set(size_t(c));
    return set;
}

std::optional<std::string> TDataEngine::DoTextIndexFilter(const std::string& tableName,
                                                          const std::string& fieldName,
                                                          std::string_view text) {
    const auto hook = EngineHooks.OnTextIndexFilter;
    if (!hook.Installed()) return std::nullopt;
    try {
        std::string filtered(text);
        if (hook.Routine(hook.Context, tableName, fieldName, filtered)) return filtered;
    } catch (...) {
    }
    return std::nullopt;
}

bool TDataEngine::DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                                         const std::string& word) {
    const auto hook = EngineHooks.OnTextIndexTokenFilter;
    if (!hook.Installed()) return true;
    try {
        bool include = true;
        if (hook.Routine(hook.Context, tableName, fieldName, word, include)) return include;
    } catch (...) {
    }
    return true;
}

void TDataEngine::GetTextIndexWords(const std::string& tableName, const std::string& fieldName,
                                    std::string_view text, TLocaleStringList& words,
                                    const TCharSet& spaceChars, const TCharSet& includeChars,
                                    const TTextIndexWordOptions& options) {
    words.Clear();
    std::string word;
    word.reserve(MaxTextIndexWordLength);
    bool positioned = false;
    int64_t position = 0;

    auto endWord = [&] {
        if (!word.empty() && DoTextIndexTokenFilter(tableName, fieldName, word)) {
            if (options.CountMode) {
                const int index = words.AddObject(word, 0);
                words.SetObject(index, std::min(MaxTextIndexWordCount, words.Objects(index) + 1));
            } else {
                words.AddObject(word, position);
            }
        }
        word.clear();
        positioned = false;
    };

    for (size_t j = 0; j < text.size(); ++j) {
        const unsigned char c = static_cast<unsigned char>(text[j]);
        const bool wildcard = options.AllowWildcard && c == WildcardChar;
        if (spaceChars.test(c) && !wildcard) {
            endWord();
        } else if (includeChars.test(c) || wildcard) {
            if (!positioned) {
                position = int64_t(j);
                positioned = true;
            }
            if (word.size() < MaxTextIndexWordLength) word += char(c);
        }
        // Any other character is skipped: it neither ends nor joins the word.
    }
    endWord();
}

}  // namespace varnok4
