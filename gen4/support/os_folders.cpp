// Folders: existence, creation with parents, full paths; and private folders: the folder a session keeps its temporary tables in when the
// program names none. Made with mkdtemp, so nobody else can create, replace or
// read files in it, and removed with what is left in it when the session ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gen4/support/os.h"
#include "gen4/support/os_names.h"

namespace varnok4 {

namespace {

bool IsFolderPath(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The OS path of an existing folder, found as given or through its one case
// variant; empty when there is none.
std::string FoundFolderPath(const std::string& path) {
    if (IsFolderPath(path)) return path;
    const std::string variant = CaseVariantOf(path);
    return !variant.empty() && IsFolderPath(variant) ? variant : std::string{};
}

}  // namespace

bool DirectoryExists(const std::string& name) {
    std::string path;
    if (!OsPathOfName(name, path)) return false;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return !path.empty() && !FoundFolderPath(path).empty();
}

bool ForceDirectories(const std::string& name) {
    std::string path;
    if (!OsPathOfName(name, path)) {
        SetLastOsError(errno);
        return false;
    }
    if (path.empty()) {
        SetLastOsError(ENOENT);
        return false;
    }
    // Walk the parts from the top: each existing folder keeps its spelling, the
    // first missing one and all below it are made.
    std::string built = path.front() == '/' ? "/" : "";
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        std::string next = built.empty() || built.back() == '/' ? built + part : built + "/" + part;
        std::string found = FoundFolderPath(next);
        if (found.empty()) {
            if (mkdir(next.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolderPath(next))) {
                SetLastOsError(errno);
                return false;
            }
            found = next;
        }
        built = found;
    }
    return true;
}

std::string ExpandFileName(const std::string& name) {
    std::string whole = name;
    const bool absolute = !whole.empty() && (whole.front() == '\\' || whole.front() == '/');
    if (!absolute) whole = CurrentDirectory() + "\\" + whole;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find_first_of("\\/", start);
        if (end == std::string::npos) end = whole.size();
        const std::string part = whole.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const std::string& part : parts) result += "\\" + part;
    // Assigned by count: g++ 12 at -O2 takes a one-character literal here for an overlapping copy (-Wrestrict).
    if (result.empty()) result.assign(1, '\\');
    // A name that ends in a separator names a folder; it keeps the separator.
    if (!name.empty() && (name.back() == '\\' || name.back() == '/') && result.back() != '\\') result += '\\';
    return result;
}

std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix) {
    std::string pattern = OsPathFromEnginePath(parent);
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        SetLastOsError(errno);
        return {};
    }
    return EnginePathFromOsPath(buffer.data()) + "\\";
}

bool RemovePrivateDirectory(const std::string& folder) {
    std::string path = OsPathFromEnginePath(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        SetLastOsError(errno);
        return false;
    }
    DIR* entries = fdopendir(fd);
    if (entries == nullptr) {
        SetLastOsError(errno);
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(entries)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    // Unlinking a folder entry fails with EISDIR, which leaves it in place.
    for (const std::string& name : names) unlinkat(dirfd(entries), name.c_str(), 0);
    closedir(entries);
    if (rmdir(path.c_str()) != 0) {
        SetLastOsError(errno);
        return false;
    }
    return true;
}

}  // namespace varnok4
