/*
 * Turns engine names into OS paths and finds entries whose spelling differs only in ASCII case.
 * CaseVariantOf scans the folder FolderOfPath gives and compares entries with SameNameNoCase;
 * NameLessNoCase supplies the matching order for sorting.
 */
#include "gen4/support/os_names.h"

#include <dirent.h>

#include <algorithm>

#include "gen4/support/os.h"

namespace varnok4 {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool OsPathOfName(const std::string& name, std::string& path) {
    // System calls stop at the first NUL, so a name holding one would reach a different file; path
    // stays untouched.
    if (name.find('\0') != std::string::npos) {
        errno = ENOENT;
        return false;
    }
    path = OsPathFromEnginePath(name);
    return true;
}

std::string FolderOfPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool NameLessNoCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
            return static_cast<unsigned char>(AsciiLower(x)) < static_cast<unsigned char>(AsciiLower(y));
        });
}

// Only the last part may vary; the folder part must already be spelled right. The caller's errno
// survives the scan.
std::string CaseVariantOf(const std::string& path) {
    int savedErrno = errno;
    size_t slash = path.rfind('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string match;
    if (!leaf.empty() && leaf != "." && leaf != "..") {
        if (DIR* folder = opendir(FolderOfPath(path).c_str())) {
            int matches = 0;
            while (dirent* entry = readdir(folder)) {
                std::string_view entryName(entry->d_name);
                // The exact spelling is not a variant. For "data", finding both "Data" and "DATA"
                // is ambiguous and yields empty.
                if (entryName != leaf && SameNameNoCase(entryName, leaf) && ++matches == 1)
                    match = entryName;
            }
            closedir(folder);
            if (matches != 1) match.clear();
        }
    }
    errno = savedErrno;
    if (match.empty()) return match;
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + match;
}

}  // namespace varnok4
