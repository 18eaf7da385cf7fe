// Shared pieces of varnok3's tests: the form with a folder given in place of
// the program's own, and the files the table leaves there.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/varnok3/unit1.h"
#include "apps/varnok4_support.h"

namespace varnok3_test {

using varnok4_test::TempFolder;

class TTestForm : public varnok3::TForm1 {
public:
    TTestForm(platform::TComponent* AOwner, std::string folder) : TForm1(AOwner), Folder(std::move(folder)) {}
    std::string ProgramFolder() override { return Folder; }

private:
    std::string Folder;
};

// The names in the folder, sorted; the program's own copy left out.
inline std::vector<std::string> FilesIn(const TempFolder& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Os)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("varnok3table", 0) == 0) files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The data and index files, as the engine names them; no BLOB file.
inline const std::vector<std::string> TableFiles = {"varnok3table.DAT", "varnok3table.IDX"};

}  // namespace varnok3_test
