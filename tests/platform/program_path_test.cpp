/*
 * Checks that ParamStr(0) names the running binary with backslashes, comparing it with Linux's
 * /proc/self/exe, and that ExtractFilePath cuts a path just after its last backslash, slash or
 * colon.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/program_path.h"

namespace {

using platform::ExtractFilePath;
using platform::ParamStr;

TEST(ProgramPathTest, ProgramFileIsTheRunningBinaryInEngineForm) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink returns -1 on failure, which the cast to size_t would turn into a huge length; it
    // also adds no terminator, so n is needed.
    ASSERT_GT(n, 0);
    std::string expected(buffer, static_cast<size_t>(n));
    for (char& c : expected) {
        if (c == '/') c = '\\';
    }
    EXPECT_EQ(ParamStr(0), expected);
    EXPECT_EQ(ParamStr(0).find('/'), std::string::npos);
    // Past the arguments and below zero there is nothing.
    EXPECT_EQ(ParamStr(100000), "");
    EXPECT_EQ(ParamStr(-1), "");
}

TEST(ProgramPathTest, FolderPartKeepsItsLastSeparator) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"\\home\\u\\bin\\varnok4", "\\home\\u\\bin\\"},
        {"/home/u/bin/varnok4", "/home/u/bin/"},
        {"\\home/u\\bin/varnok4", "\\home/u\\bin/"},
        {"\\home\\u\\", "\\home\\u\\"},
        {"C:varnok4", "C:"},
        {"varnok4", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractFilePath(c.path), c.folder) << c.path;
}

}  // namespace
