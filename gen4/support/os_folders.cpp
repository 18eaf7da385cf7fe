// Private folders: the folder a session keeps its temporary tables in when the
// program names none. Made with mkdtemp, so nobody else can create, replace or
// read files in it, and removed with what is left in it when the session ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "gen4/support/os.h"

namespace varnok4 {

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
