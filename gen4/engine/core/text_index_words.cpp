// Splitting text into full-text index words (the rule of
// gen4/support/text_index_words.h) through the program's two filter hooks. A
// raising or failing filter hook never fails the indexing: it counts as no
// change, or as "include".
#include <algorithm>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/text_index_words.h"

namespace varnok4 {

// Cuts text into index words and lets two optional program hooks take part: one may rewrite the
// text, the other may turn down single words. `GetTextIndexWords` runs the token hook on the words
// the splitter yields but does not call the text hook, so a caller that wants filtered text runs
// `DoTextIndexFilter` first and passes the result in.
void TDataEngine::GetDefaultTextIndexParams(TLocaleStringList& stopWords, TCharSet& spaceChars,
                                            TCharSet& includeChars) {
    stopWords.SetCapacity(int(DefaultTextIndexStopWords.size()));
    for (const char* word : DefaultTextIndexStopWords) stopWords.Add(word);
    spaceChars = GetDefaultSpaceChars();
    includeChars = GetDefaultIncludeChars();
}

TCharSet TDataEngine::GetDefaultSpaceChars() { return DefaultTextIndexSpaceChars(); }

TCharSet TDataEngine::GetDefaultIncludeChars() { return DefaultTextIndexIncludeChars(); }

std::optional<std::string> TDataEngine::DoTextIndexFilter(const std::string& tableName,
                                                          const std::string& fieldName,
                                                          std::string_view text) {
    // A local copy, so the installed test and the call see the same hook.
    const auto hook = EngineHooks.OnTextIndexFilter;
    if (!hook.Installed()) return std::nullopt;
    try {
        // The hook edits a copy, so whatever it changed before raising or returning false is
        // dropped and the caller keeps its own text.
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
        // `include` counts only when the routine returns true; a hook that clears it and then
        // returns false still leaves the word in.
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
    ForEachTextIndexWord(text, spaceChars, includeChars, options.AllowWildcard,
                         [&](const std::string& word, size_t start) {
                             // A word turned down here leaves no entry in either mode.
                             if (!DoTextIndexTokenFilter(tableName, fieldName, word)) return;
                             if (options.CountMode) {
                                 // The count passes 1 only if `AddObject` returns the entry
                                 // already held for a repeated word and keeps its object; a word
                                 // met three times then goes 0, 1, 2, 3. The cap holds the count
                                 // at `MaxTextIndexWordCount` however often the word recurs.
                                 const int index = words.AddObject(word, 0);
                                 words.SetObject(index, std::min(MaxTextIndexWordCount, words.Objects(index) + 1));
                             } else {
                                 // Outside count mode the object carries the start position
                                 // reported by the splitter.
                                 words.AddObject(word, int64_t(start));
                             }
                         });
}

}  // namespace varnok4
