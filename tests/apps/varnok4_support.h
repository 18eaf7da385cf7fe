// Shared pieces of the test program's tests: a private folder that stands in
// for the program's folder, and the names of the files the table leaves there.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace varnok4_test {

// A fresh empty folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok4_app_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) Os = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!Os.empty()) std::filesystem::remove_all(Os, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder as the engine names it, ending in `\`.
    std::string Engine() const {
        std::string path = Os + "/";
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }
    bool Has(const std::string& name) const { return std::filesystem::exists(Os + "/" + name); }

    std::string Os;  // empty when the folder could not be made
};

inline const char* const DataFile = "varnok4table.dat";
inline const char* const IndexFile = "varnok4table.idx";
inline const char* const BlobFile = "varnok4table.blb";

}  // namespace varnok4_test
