// Fixtures shared by the tests of the operating-system layer.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "gen4/support/os.h"

namespace varnok4::testing {

// A private folder for one test, removed afterwards. Paths come in the engine's
// form (with `\`) as well as the OS form.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok-os-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        OsPath = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(OsPath, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(OsPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Engine name of an entry of the folder: "\tmp\varnok-os-abc\name".
    std::string Name(const std::string& entry) const { return EnginePathFromOsPath(OsPath + "/" + entry); }
    std::string Os(const std::string& entry) const { return OsPath + "/" + entry; }

    void Put(const std::string& entry, const std::string& contents) const {
        std::ofstream(Os(entry), std::ios::binary) << contents;
    }
    std::string Get(const std::string& entry) const {
        std::ifstream in(Os(entry), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Has(const std::string& entry) const { return std::filesystem::exists(Os(entry)); }

    std::string OsPath;
};

// Exit code of a child step: 0 for success, else the engine code less 11000
// (so 13 is access denied, 10 not found).
inline int Outcome(bool ok) { return ok ? 0 : MapOsError() - 11000; }

// Runs `step` in a forked child process, which opens what it needs anew, and
// returns its exit code.
template <class Step>
int InChildProcess(Step step) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(step());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace varnok4::testing
