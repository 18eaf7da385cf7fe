// Listing the files of a folder that match a mask.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "gen4/support/os.h"
#include "gen4/support/os_names.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// File-mask match: "*" is any run of characters (also none), "?" exactly one,
// letters compare without (ASCII) case, and the mask must cover the whole name.
// One backtrack point (the latest "*") is enough, so the cost stays linear in
// the name for each star.
bool MatchFileMask(std::string_view name, std::string_view mask) {
    size_t n = 0, m = 0;
    size_t starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == '?' || AsciiLower(mask[m]) == AsciiLower(name[n]))) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

}  // namespace

void ListFiles(std::vector<std::string>& list, const std::string& mask, bool withExtension) {
    list.clear();
    std::string path;
    if (!OsPathOfName(mask, path)) {
        SetLastOsError(errno);
        return;
    }
    size_t slash = path.rfind('/');
    std::string folder = FolderOfPath(path);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        SetLastOsError(errno);
        return;
    }
    while (dirent* entry = readdir(entries)) {
        std::string_view name(entry->d_name);
        // A leading "." marks a hidden entry (and "." and ".." themselves).
        if (name.empty() || name[0] == '.' || !MatchFileMask(name, pattern)) continue;
        struct stat info;
        if (fstatat(dirfd(entries), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
        list.push_back(withExtension ? std::string(name) : StripFileExtension(name));
    }
    closedir(entries);
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        if (NameLessNoCase(a, b)) return true;
        if (NameLessNoCase(b, a)) return false;
        return a < b;
    });
}

}  // namespace varnok4
