// What the tests of both test programs share: a private folder that stands in
// for the program's folder, the program's form with that folder in place of
// the program's own, and the table files the folder holds.
//
// Each program's tests describe the program in a traits type (its form, the
// start and end of its components, its caption and table) and instantiate the
// shared suites (program_form_tests.h, program_window_tests.h) with it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/component.h"

namespace varnok_apps_test {

// A fresh empty folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok_app_XXXXXX").string();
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
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }
    bool Has(const std::string& name) const { return std::filesystem::exists(Os + "/" + name); }
    // The names in the folder that start with `prefix`, sorted.
    std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(Os)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) files.push_back(name);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::string Os;  // empty when the folder could not be made
};

// A program's form with a folder given in place of the program's own.
template <class Form1>
class TFolderForm : public Form1 {
public:
    TFolderForm(platform::TComponent* AOwner, std::string folder) : Form1(AOwner), Folder(std::move(folder)) {}
    std::string ProgramFolder() override { return Folder; }

private:
    std::string Folder;
};

}  // namespace varnok_apps_test
