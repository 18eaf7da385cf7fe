// Name look-up inside the operating-system layer (not for use above it).
//
// Engine names become OS paths here, and a look-up that finds no entry is tried
// once more with the folder's one entry whose last component equals the name
// without regard to case, so that names behave as on a case-insensitive system.
// Case folding is ASCII only: file names are bytes whose encoding the engine does
// not know, and folding other bytes could make two different names meet.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace varnok4 {

// The OS path of an engine name. A name with a NUL byte names no file (the OS
// would see only the part before it): false with errno ENOENT.
bool OsPathOfName(const std::string& name, std::string& path);

// The folder part of an OS path: "." for a bare name, "/" for a name in the root.
std::string FolderOfPath(const std::string& path);

// ASCII case-insensitive equality and order of two names.
bool SameNameNoCase(std::string_view a, std::string_view b);
bool NameLessNoCase(std::string_view a, std::string_view b);

// The path of the one entry in the folder of `path` whose name equals the last
// component of `path` without case (and differs from it); empty when there is no
// such entry or more than one. Leaves errno as it was.
std::string CaseVariantOf(const std::string& path);

// Runs `call` (which returns -1 with errno set on failure) on the path, and once
// more on the case variant of the path when the first call found no entry.
template <class Call>
int CallByName(const std::string& path, Call call) {
    int result = call(path);
    if (result == -1 && errno == ENOENT) {
        std::string variant = CaseVariantOf(path);
        if (!variant.empty()) result = call(variant);
    }
    return result;
}

}  // namespace varnok4
