// Path and file-name helpers. Engine paths use "\"; "/" is accepted wherever a
// path is split or joined, so a path written either way means the same file.
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

bool IsSeparator(char c) { return c == PathDelimiter || c == AltPathDelimiter; }

// Blanks and control characters at both ends removed, as the run time's trim does.
std::string_view Trimmed(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view WithoutTrailingSeparators(std::string_view text) {
    while (!text.empty() && IsSeparator(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view WithoutLeadingSeparators(std::string_view text) {
    while (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
    return text;
}

// 0-based index of the "." that starts the name's extension, npos when it has none
// (a "." before the last separator belongs to a folder name).
std::size_t ExtensionStart(std::string_view name) {
    const std::size_t dot = name.rfind(ExtensionDelimiter);
    if (dot == std::string_view::npos) return dot;
    const std::size_t separator = name.find_last_of("\\/");
    if (separator != std::string_view::npos && separator > dot) return std::string_view::npos;
    return dot;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    return CompareNamesNoCase(a, b) == 0;
}

}  // namespace

std::string AddTrailingBackslash(std::string_view path) {
    const std::string_view text = Trimmed(path);
    // Made once at its final size: a folder opened per statement grows no string.
    std::string result;
    result.reserve(text.size() + 1);
    result.assign(text);
    if (!result.empty() && !IsSeparator(result.back())) result.push_back(PathDelimiter);
    return result;
}

std::string RemoveTrailingBackslash(std::string_view path) {
    std::string_view text = Trimmed(path);
    if (!text.empty() && IsSeparator(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string RemoveLeadingBackslash(std::string_view path) {
    std::string_view text = Trimmed(path);
    if (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
    return std::string(text);
}

std::string RemoveTrailingBackslashes(std::string_view path) {
    return std::string(WithoutTrailingSeparators(Trimmed(path)));
}

std::string RemoveLeadingBackslashes(std::string_view path) {
    return std::string(WithoutLeadingSeparators(Trimmed(path)));
}

std::string RemoveOuterBackslashes(std::string_view path) {
    return std::string(WithoutLeadingSeparators(WithoutTrailingSeparators(Trimmed(path))));
}

std::string StripFileExtension(std::string_view name, std::string_view extension) {
    const std::size_t dot = ExtensionStart(name);
    if (dot == std::string_view::npos) return std::string(name);
    if (!extension.empty() && !SameNameNoCase(name.substr(dot), extension)) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string ReplaceOrAppendExtension(std::string_view name, std::string_view oldExtension,
                                     std::string_view newExtension) {
    const std::string_view trimmed = Trimmed(name);
    const std::size_t dot = ExtensionStart(trimmed);
    const std::string_view own = dot == std::string_view::npos ? std::string_view{} : trimmed.substr(dot);
    std::string result(trimmed);
    if (SameNameNoCase(own, oldExtension)) result.resize(result.size() - own.size());
    result.append(newExtension);
    return result;
}

std::string ExtractBaseFileName(std::string_view path, std::string_view extension) {
    const std::size_t cut = path.find_last_of("\\/:");
    const std::string_view file = cut == std::string_view::npos ? path : path.substr(cut + 1);
    return StripFileExtension(file, extension);
}

bool HasPathPart(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

bool IsMemoryDatabaseName(std::string_view name) {
    return SameNameNoCase(WithoutLeadingSeparators(WithoutTrailingSeparators(Trimmed(name))), "Memory");
}

}  // namespace varnok4
