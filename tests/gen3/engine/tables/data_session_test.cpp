// Generation 3's engine session, local side: settings, passwords, the private folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/support/os_files.h"
#include "gen4/support/os.h"

namespace varnok3 {
namespace {

// The settings are read through one reference taken before the setters run. The later checks pass
// only if Settings() exposes the session's own object, so returning a copy would break them.
TEST(Gen3DataSession, DefaultsAndSettersThatStoreChanges) {
    TDataSession session(0);
    const TSessionSettings& settings = session.Settings();
    EXPECT_EQ(settings.ProgressSteps, 20);
    EXPECT_FALSE(settings.ForceBufferFlush);
    EXPECT_FALSE(settings.StrictChangeDetection);
    EXPECT_EQ(settings.LockRetryCount, 15);
    EXPECT_EQ(settings.LockWaitTime, 100);
    EXPECT_EQ(settings.LockProtocol, lpPessimistic);
    EXPECT_FALSE(session.IsRemote());
    EXPECT_EQ(session.PrivateDir(), "");
    // Engine folder paths end in a backslash, whatever separator the system itself uses.
    EXPECT_EQ(session.StartDirectory(), varnok4::CurrentDirectory() + "\\");
    const TTableBufferSettings& buffers = session.BufferSettings();
    EXPECT_EQ(buffers.MaxTableDataBufferSize, 16384);
    EXPECT_EQ(buffers.MaxTableDataBufferCount, 8192);
    EXPECT_EQ(buffers.MaxTableIndexBufferSize, 16384);
    EXPECT_EQ(buffers.MaxTableBlobBufferSize, 32768);
    EXPECT_EQ(buffers.MaxTableBlobBufferCount, 8192);

    session.SetLockProtocol(lpOptimistic);
    session.SetLockWaitTime(250);
    // Zero is a legal count: it is stored as given and not replaced by the default of 15.
    session.SetLockRetryCount(0);
    session.SetStrictChangeDetection(true);
    session.SetForceBufferFlush(true);
    session.SetProgressSteps(7);
    EXPECT_EQ(settings.LockProtocol, lpOptimistic);
    EXPECT_EQ(settings.LockWaitTime, 250);
    EXPECT_EQ(settings.LockRetryCount, 0);
    EXPECT_TRUE(settings.StrictChangeDetection);
    EXPECT_TRUE(settings.ForceBufferFlush);
    EXPECT_EQ(settings.ProgressSteps, 7);
}

TEST(Gen3DataSession, ProgressStep) {
    TDataSession session(0);
    // The expected step is 100 divided by the number of steps, in whole numbers: 30 gives 3, and
    // 500 gives 0. Zero steps cannot be divided by and yields 100, the same as one step.
    for (auto [steps, step] : {std::pair<uint16_t, uint16_t>{0, 100}, {20, 5}, {30, 3}, {1, 100}, {100, 1}, {500, 0}}) {
        session.SetProgressSteps(steps);
        EXPECT_EQ(session.GetProgressStep(), step) << steps;
    }
}

TEST(Gen3DataSession, PasswordsAreComparedExactly) {
    TDataSession session(0);
    // An empty password is not stored. Of the four calls only "ABC" and "abc" leave an entry,
    // hence the count of 2.
    session.AddPassword("");
    session.AddPassword("ABC");
    session.AddPassword("ABC");  // already there
    session.AddPassword("abc");
    EXPECT_EQ(session.PasswordCount(), 2u);
    EXPECT_TRUE(session.PasswordExists("ABC"));
    EXPECT_FALSE(session.PasswordExists("Abc"));
    EXPECT_FALSE(session.PasswordExists("ABC "));

    session.RemovePassword("Abc");  // no entry of that case
    EXPECT_EQ(session.PasswordCount(), 2u);
    session.RemovePassword("ABC");
    EXPECT_FALSE(session.PasswordExists("ABC"));
    EXPECT_TRUE(session.PasswordExists("abc"));

    // Passwords are bounded texts: one longer than 255 counts by its first 255.
    const std::string longPassword(300, 'p');
    session.AddPassword(longPassword);
    EXPECT_TRUE(session.PasswordExists(longPassword.substr(0, 255)));
    // Two entries are left to clear here: "abc" and the shortened long password.
    session.RemoveAllPasswords();
    EXPECT_EQ(session.PasswordCount(), 0u);
}

TEST(Gen3DataSession, PrivateDir) {
    TDataSession session(0);
    // Surrounding blanks are dropped and the closing backslash is added, while the forward slashes
    // inside stay as they are. The next path already ends in a backslash and gets no second one.
    session.SetPrivateDir("  /work/temp  ");
    EXPECT_EQ(session.PrivateDir(), "/work/temp\\");
    EXPECT_EQ(session.GetPrivateDir(), "/work/temp\\");
    session.SetPrivateDir("C:\\Temp\\");
    EXPECT_EQ(session.GetPrivateDir(), "C:\\Temp\\");
    // Empty means "not set" and stays empty, without a lone backslash. PrivateDir() reports this
    // stored value, whereas GetPrivateDir() falls back to the temporary folder.
    session.SetPrivateDir("");
    EXPECT_EQ(session.PrivateDir(), "");

    // With none set, temporary files go to a folder of this program's own.
    const std::string folder = session.GetPrivateDir();
    EXPECT_EQ(folder, PrivateTempFolder());
    EXPECT_EQ(folder.back(), '\\');
    struct stat info {};
    ASSERT_EQ(stat(varnok4::OsPathFromEnginePath(folder).c_str(), &info), 0);
    // The mask removes the file type bits. Mode 0700 lets the owner alone list, enter or write the
    // folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(session.GetPrivateDir(), folder);  // the same one each time
    // The folder comes from a free function and not from the session, so the test removes it
    // itself, after the last check that needs it.
    RemovePrivateTempFolder();
}

TEST(Gen3DataSession, ServerHooksAskTheirRoutineOrLeaveTheOutputsAlone) {
    TDataSession session(7);
    // Both outputs start with recognisable values, so a hook that cleared them without a routine
    // assigned would be noticed.
    std::string directory = "unchanged";
    uint32_t rights = 5;
    session.DoResolveMemoryDatabase(directory);
    session.DoResolveDatabase("Sales", directory);
    session.DoGetDatabaseRights("Sales", rights);
    session.DoCheckRights("x", 3);
    EXPECT_EQ(directory, "unchanged");
    EXPECT_EQ(rights, 5u);

    // For "Sales" this builds 5 + 1 + 300 = 306 characters. The session cuts the result to 255,
    // keeping the front.
    session.OnResolveDatabase = [](std::string_view name, std::string& out) {
        out = std::string(name) + "\\" + std::string(300, 'd');
    };
    session.OnGetDatabaseRights = [](std::string_view, uint32_t& out) { out = 0x7FF; };
    // The routine refuses by throwing, and DoCheckRights must let the exception reach its caller.
    // Returning normally, as for kind 0, means the right is granted.
    session.OnCheckRights = [](std::string_view, uint8_t kind) {
        if (kind == 6) throw std::runtime_error("refused");
    };
    session.DoResolveDatabase("Sales", directory);
    EXPECT_EQ(directory.size(), 255u);
    EXPECT_EQ(directory.substr(0, 6), "Sales\\");
    session.DoGetDatabaseRights("Sales", rights);
    EXPECT_EQ(rights, 0x7FFu);
    EXPECT_NO_THROW(session.DoCheckRights("x", 0));
    EXPECT_THROW(session.DoCheckRights("x", 6), std::runtime_error);
}

}  // namespace
}  // namespace varnok3
