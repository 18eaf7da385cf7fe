// The configuration's questions, lists and changes.
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "configuration_test_support.h"
#include "gen4/support/os.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

using ConfigurationTest = ConfigurationFixture;

// Starts from an empty list in each call, so successive answers can be compared whole.
std::vector<std::string> UserNames(TConfiguration& c) {
    std::vector<std::string> names;
    c.GetUserNames(names);
    return names;
}

TEST_F(ConfigurationTest, NamesAreUniqueWithoutCaseAndListedSortedWithoutCase) {
    auto c = Open();
    ASSERT_TRUE(c->AddUser("bob", "Secret", "", false, 5));
    EXPECT_FALSE(c->AddUser("Bob", "other", "", false, 5));
    ASSERT_TRUE(c->AddUser("alice", "a", "", false, 5));
    ASSERT_TRUE(c->AddUser("Carol", "c", "", false, 5));
    ASSERT_TRUE(c->AddUser("*guest", "g", "", false, 5));
    // Sorting by character code would put "Carol" before "alice". "*" comes before the letters,
    // which later decides which rights entry is met first.
    EXPECT_EQ(UserNames(*c), (std::vector<std::string>{"*guest", "Admin", "alice", "bob", "Carol"}));

    EXPECT_TRUE(c->CheckLogin("BOB", "Secret"));
    // Names ignore case, but passwords count exactly, including a trailing blank. An unknown name
    // fails even with an empty password.
    EXPECT_FALSE(c->CheckLogin("bob", "secret"));
    EXPECT_FALSE(c->CheckLogin("bob", "Secret "));
    EXPECT_FALSE(c->CheckLogin("nobody", ""));
    EXPECT_TRUE(c->CheckLogin("admin", AdminPassword));
}

TEST_F(ConfigurationTest, AnOperationThatFindsNothingToChangeAnswersFalseAndSavesNothing) {
    auto c = Open();
    ASSERT_TRUE(c->AddUser("bob", "pw", "", false, 1));
    ASSERT_TRUE(c->AddProcedure("Proc", ""));
    // Starts true, so the "|| bad" in the cases below is meaningful: adding the database has to
    // reset it.
    bool bad = true;
    ASSERT_TRUE(c->AddDatabase("Db", "", "", bad));
    ASSERT_TRUE(c->AddDatabaseUser("Db", "b*", 1));
    ASSERT_TRUE(c->AddProcedureUser("Proc", "bob", 1));
    ASSERT_TRUE(c->AddEvent("Nightly", {}));
    // Both files are kept for comparison, since a needless save would also move the current file
    // into the backup, even if its content stayed the same.
    const std::string saved = Folder.Get("server.scf");
    const std::string backup = Folder.Get("server.scb");

    TConfigUser user;
    std::string text, text2;
    uint32_t rights = 0;
    TConfigEvent event;
    std::vector<std::string> names;
    // The operations are stored and run in the loop below. The two database cases also demand that
    // no bad folder is reported, since the name is what is refused. Asking for "bob" where the
    // entry is "b*" must fail, because entries are looked up by their own name and not by
    // matching.
    const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
        {"AddUser existing", [&] { return c->AddUser("BOB", "x", "", false, 1); }},
        {"ModifyUser missing", [&] { return c->ModifyUser("eve", "x", "", false, 1); }},
        {"ChangePassword missing", [&] { return c->ChangePassword("eve", "x"); }},
        {"DeleteUser missing", [&] { return c->DeleteUser("eve"); }},
        {"GetUser missing", [&] { return c->GetUser("eve", user); }},
        {"AddDatabase existing", [&] { return c->AddDatabase("DB", "", "", bad) || bad; }},
        {"ModifyDatabase missing", [&] { return c->ModifyDatabase("Other", "", "", bad) || bad; }},
        {"DeleteDatabase missing", [&] { return c->DeleteDatabase("Other"); }},
        {"GetDatabase missing", [&] { return c->GetDatabase("Other", text, text2); }},
        {"AddDatabaseUser no database", [&] { return c->AddDatabaseUser("Other", "bob", 1); }},
        {"AddDatabaseUser existing", [&] { return c->AddDatabaseUser("Db", "B*", 1); }},
        {"ModifyDatabaseUser no entry", [&] { return c->ModifyDatabaseUser("Db", "bob", 1); }},
        {"DeleteDatabaseUser no entry", [&] { return c->DeleteDatabaseUser("Db", "bob"); }},
        {"GetDatabaseUser by pattern", [&] { return c->GetDatabaseUser("Db", "bob", rights); }},
        {"GetDatabaseUserNames missing", [&] { return c->GetDatabaseUserNames("Other", names); }},
        {"AddProcedure existing", [&] { return c->AddProcedure("proc", ""); }},
        {"ModifyProcedure missing", [&] { return c->ModifyProcedure("Other", ""); }},
        {"DeleteProcedure missing", [&] { return c->DeleteProcedure("Other"); }},
        {"GetProcedure missing", [&] { return c->GetProcedure("Other", text); }},
        {"AddProcedureUser no procedure", [&] { return c->AddProcedureUser("Other", "bob", 1); }},
        {"AddProcedureUser existing", [&] { return c->AddProcedureUser("Proc", "BOB", 1); }},
        {"ModifyProcedureUser no entry", [&] { return c->ModifyProcedureUser("Proc", "eve", 1); }},
        {"DeleteProcedureUser no entry", [&] { return c->DeleteProcedureUser("Proc", "eve"); }},
        {"GetProcedureUser no entry", [&] { return c->GetProcedureUser("Proc", "eve", rights); }},
        {"GetProcedureUserNames missing", [&] { return c->GetProcedureUserNames("Other", names); }},
        {"AddEvent existing", [&] { return c->AddEvent("NIGHTLY", {}); }},
        {"ModifyEvent missing", [&] { return c->ModifyEvent("Other", {}); }},
        {"DeleteEvent missing", [&] { return c->DeleteEvent("Other"); }},
        {"GetEvent missing", [&] { return c->GetEvent("Other", event); }},
        {"SetEventRunning missing", [&] { return c->SetEventRunning("Other", true); }},
        {"SetEventCompleted missing", [&] { return c->SetEventCompleted("Other"); }},
    };
    for (const auto& [name, operation] : cases) EXPECT_FALSE(operation()) << name;
    // The failed questions were handed this list and must have left it empty.
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(Folder.Get("server.scf"), saved);
    EXPECT_EQ(Folder.Get("server.scb"), backup);
}

TEST_F(ConfigurationTest, AddressesMustMatchAnAllowedPatternAndNoBlockedOne) {
    auto c = Open();
    TConfigSettings s = c->GetSettings();
    EXPECT_EQ(s.AllowedAddresses, std::vector<std::string>{"*"});
    s.BlockedAddresses = {"10.0.0.*"};
    c->SetSettings(s);
    // The default "*" still allows this address, so the blocked list wins over the allowed one.
    EXPECT_FALSE(c->IsAddressAllowed("10.0.0.7"));
    EXPECT_TRUE(c->IsAddressAllowed("10.0.1.7"));

    s.AllowedAddresses = {"192.168.*", "host*"};
    s.BlockedAddresses = {"192.168.1.*"};
    c->SetSettings(s);
    EXPECT_TRUE(c->IsAddressAllowed("192.168.2.9"));
    EXPECT_FALSE(c->IsAddressAllowed("192.168.1.9"));
    // A pattern has to match from the first character: "192.168.*" does not accept an address that
    // merely contains those digits. The next check shows that case is ignored.
    EXPECT_FALSE(c->IsAddressAllowed("10.192.168.1"));
    EXPECT_TRUE(c->IsAddressAllowed("HOST-A"));

    s.AllowedAddresses.clear();
    s.BlockedAddresses.clear();
    c->SetSettings(s);
    // Without allowed patterns nobody gets in, even though nothing is blocked. An empty list means
    // no address, not no restriction.
    EXPECT_FALSE(c->IsAddressAllowed("127.0.0.1"));
}

TEST_F(ConfigurationTest, RightsComeFromTheFirstMatchingEntryInNameOrder) {
    auto c = Open();
    bool bad = false;
    ASSERT_TRUE(c->AddUser("bob", "pw", "", false, 1));
    ASSERT_TRUE(c->AddDatabase("Sales", "", Folder.Name("sales"), bad));
    // Bob's own entry grants everything, and the one for "*" grants reading. Entries are not added
    // together and the more exact one has no priority, so reading is what he ends up with.
    ASSERT_TRUE(c->AddDatabaseUser("Sales", "bob", TConfiguration::AllRights()));
    ASSERT_TRUE(c->AddDatabaseUser("Sales", "*", 1u << drRead));
    // "*" sorts before every name that starts with a letter, so it decides.
    EXPECT_EQ(c->GetDatabaseRights("bob", "Sales"), 1u << drRead);
    std::vector<std::string> entries;
    ASSERT_TRUE(c->GetDatabaseUserNames("sales", entries));
    EXPECT_EQ(entries, (std::vector<std::string>{"*", "bob"}));

    ASSERT_TRUE(c->DeleteDatabaseUser("Sales", "*"));
    // Bit 20 lies outside the eleven rights and has to come back unchanged. "b*" is met before
    // "bob" because "*" sorts before "o", so the delete right given to bob has no effect.
    ASSERT_TRUE(c->AddDatabaseUser("Sales", "b*", (1u << drInsert) | (1u << 20)));
    ASSERT_TRUE(c->ModifyDatabaseUser("Sales", "bob", 1u << drDelete));
    EXPECT_EQ(c->GetDatabaseRights("bob", "Sales"), (1u << drInsert) | (1u << 20)) << "b* sorts before bob";
    EXPECT_EQ(c->GetDatabaseRights("carol", "Sales"), 0u);
    EXPECT_EQ(c->GetDatabaseRights("bob", "Missing"), 0u);

    // Administrators have every right everywhere, but only real databases resolve.
    EXPECT_EQ(TConfiguration::AllRights(), 0x7FFu);
    // The rights of an administrator are answered without looking for the database, so this result
    // does not prove that it exists; resolving it does.
    EXPECT_EQ(c->GetDatabaseRights("Admin", "Missing"), 0x7FFu);
    std::string folder;
    EXPECT_FALSE(c->ResolveDatabase("Admin", "Missing", 255, folder));
    ASSERT_TRUE(c->ResolveDatabase("Admin", "SALES", 255, folder));
    EXPECT_EQ(folder, Folder.Name("sales"));
    // bob's entry b* has no read right: he may not open the database.
    EXPECT_FALSE(c->ResolveDatabase("bob", "Sales", 255, folder));
    ASSERT_TRUE(c->ModifyDatabaseUser("Sales", "b*", 1u << drRead));
    // The number is the longest folder text the caller can take: with 8, the first eight
    // characters come back and the call still succeeds.
    ASSERT_TRUE(c->ResolveDatabase("bob", "Sales", 8, folder));
    EXPECT_EQ(folder, Folder.Name("sales").substr(0, 8));

    std::vector<std::string> readable;
    ASSERT_TRUE(c->AddDatabase("Hidden", "", "", bad));
    // With true, the list holds what this user may read. "Hidden" has no entries, so bob does not
    // see it, while an administrator sees both. With false, the user makes no difference.
    c->GetDatabaseNames("bob", true, readable);
    EXPECT_EQ(readable, std::vector<std::string>{"Sales"});
    readable.clear();
    c->GetDatabaseNames("Admin", true, readable);
    EXPECT_EQ(readable, (std::vector<std::string>{"Hidden", "Sales"}));
    readable.clear();
    c->GetDatabaseNames("bob", false, readable);
    EXPECT_EQ(readable.size(), 2u);
}

TEST_F(ConfigurationTest, ProceduresRunForAdministratorsAndEntriesWithBitZero) {
    auto c = Open();
    ASSERT_TRUE(c->AddProcedure("Report", "monthly report"));
    ASSERT_TRUE(c->AddProcedure("Purge", ""));
    // 0x11 has bit 0 set and 0x10 does not, so bob may run "Report" but not "Purge", although he
    // has an entry in both.
    ASSERT_TRUE(c->AddProcedureUser("Report", "b*", 0x11));
    ASSERT_TRUE(c->AddProcedureUser("Purge", "bob", 0x10));
    EXPECT_TRUE(c->CanRunProcedure("bob", "report"));
    EXPECT_FALSE(c->CanRunProcedure("bob", "Purge"));
    EXPECT_FALSE(c->CanRunProcedure("carol", "Report"));
    EXPECT_TRUE(c->CanRunProcedure("Admin", "Purge"));
    // Unlike database rights, this question needs the procedure to exist, even for an
    // administrator.
    EXPECT_FALSE(c->CanRunProcedure("Admin", "Missing"));
    uint32_t rights = 0;
    // Reads the entry by its own name "b*", without regard to case, and gives the stored number
    // including the bits that do not matter for running.
    ASSERT_TRUE(c->GetProcedureUser("Report", "B*", rights));
    EXPECT_EQ(rights, 0x11u);
    std::vector<std::string> names;
    c->GetProcedureNames("bob", true, names);
    EXPECT_EQ(names, std::vector<std::string>{"Report"});
    names.clear();
    c->GetProcedureNames("Admin", true, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Purge", "Report"}));
    std::string description;
    ASSERT_TRUE(c->ModifyProcedure("REPORT", "changed"));
    ASSERT_TRUE(c->GetProcedure("Report", description));
    EXPECT_EQ(description, "changed");
    ASSERT_TRUE(c->DeleteProcedure("report"));
    EXPECT_FALSE(c->CanRunProcedure("Admin", "Report"));
}

TEST_F(ConfigurationTest, ConnectionsAreCountedUpToTheUsersLimit) {
    auto c = Open();
    ASSERT_TRUE(c->AddUser("two", "pw", "", false, 2));
    ASSERT_TRUE(c->AddUser("none", "pw", "", false, 0));
    EXPECT_TRUE(c->AcquireUserConnection("two"));
    // Another spelling of the name counts toward the same user, so the limit of 2 is reached here
    // and the next request fails until one is released.
    EXPECT_TRUE(c->AcquireUserConnection("TWO"));
    EXPECT_FALSE(c->AcquireUserConnection("two"));
    c->ReleaseUserConnection("two");
    EXPECT_TRUE(c->AcquireUserConnection("two"));
    // A limit of 0 means no connection at all, not an unlimited number.
    EXPECT_FALSE(c->AcquireUserConnection("none"));
    EXPECT_FALSE(c->AcquireUserConnection("missing"));
    c->ReleaseUserConnection("none");  // at 0 it stays 0
    TConfigUser user;
    ASSERT_TRUE(c->GetUser("none", user));
    EXPECT_EQ(user.Connections, 0);
    ASSERT_TRUE(c->GetUser("two", user));
    EXPECT_EQ(user.Connections, 2);
    // Modifying the user keeps the count of connections in use.
    ASSERT_TRUE(c->ModifyUser("two", "", "", false, 3));
    ASSERT_TRUE(c->GetUser("two", user));
    EXPECT_EQ(user.Connections, 2);
    // With the limit raised to 3 and 2 still counted, there is room for exactly this one. Had the
    // change reset the count, the check above would have read 0.
    EXPECT_TRUE(c->AcquireUserConnection("two"));
}

TEST_F(ConfigurationTest, ReadsNeverAnswerAPasswordAndAnEmptyOneKeepsTheStoredPassword) {
    auto c = Open();
    TConfigUser user;
    ASSERT_TRUE(c->GetUser("admin", user));
    // The password is blanked in the answer, so writing back what was read passes an empty one.
    // That must keep the stored password, as the next step checks.
    EXPECT_EQ(user.Password, "");
    EXPECT_EQ(user.DisplayName, "Server Administrator");
    EXPECT_TRUE(user.Administrator);
    EXPECT_EQ(user.MaxConnections, 100);

    ASSERT_TRUE(c->ModifyUser("Admin", "", "new description", true, 7));
    EXPECT_TRUE(c->CheckLogin("Admin", AdminPassword));
    ASSERT_TRUE(c->GetUser("admin", user));
    EXPECT_EQ(user.Description, "new description");
    // ModifyUser has no parameter for the display name, so it has to carry over the stored one.
    EXPECT_EQ(user.DisplayName, "Server Administrator");
    EXPECT_EQ(user.MaxConnections, 7);

    // The built-in account gets no special treatment: it can lose its administrator right and be
    // deleted further down.
    ASSERT_TRUE(c->ModifyUser("Admin", "fresh", "", false, 7));
    EXPECT_TRUE(c->CheckLogin("Admin", "fresh"));
    EXPECT_FALSE(c->IsAdministrator("Admin"));
    ASSERT_TRUE(c->ChangePassword("admin", "third"));
    EXPECT_TRUE(c->CheckLogin("Admin", "third"));
    ASSERT_TRUE(c->DeleteUser("ADMIN"));
    EXPECT_FALSE(c->CheckLogin("Admin", "third"));
}

TEST_F(ConfigurationTest, TextsAreCutTo255Characters) {
    auto c = Open();
    const std::string longName(300, 'n');
    ASSERT_TRUE(c->AddUser(longName, std::string(300, 'p'), std::string(400, 'd'), false, 1));
    // The long name is the last in the list because "n" sorts after "Admin".
    EXPECT_EQ(UserNames(*c).back(), std::string(255, 'n'));
    // The name is cut on login just as it was on adding, so the full 300 characters still find the
    // user. The password is given in its cut form of 255.
    EXPECT_TRUE(c->CheckLogin(longName, std::string(255, 'p')));
    TConfigUser user;
    ASSERT_TRUE(c->GetUser(std::string(255, 'n'), user));
    EXPECT_EQ(user.Description.size(), 255u);
    EXPECT_FALSE(c->AddUser(longName + "x", "", "", false, 1)) << "the same name once cut";
}

TEST_F(ConfigurationTest, DatabaseFoldersAreCheckedMadeAndStoredAsEntered) {
    auto c = Open();
    // Starts true so that the check after the first call shows the flag being cleared and not just
    // left alone.
    bool bad = true;
    std::string description, directory;
    ASSERT_TRUE(c->AddDatabase("Empty", "none", "", bad));
    EXPECT_FALSE(bad);
    ASSERT_TRUE(c->GetDatabase("empty", description, directory));
    EXPECT_EQ(description, "none");
    EXPECT_EQ(directory, "");

    // Entered with slashes and two levels deep. The folder is created on disk, while the stored
    // text stays as entered except that its slashes become backslashes.
    const std::string entered = Folder.OsPath + "/data/x";
    ASSERT_TRUE(c->AddDatabase("Data", "", entered, bad));
    EXPECT_TRUE(DirectoryExists(Folder.Name("data\\x")));
    ASSERT_TRUE(c->GetDatabase("Data", description, directory));
    EXPECT_EQ(directory, SlashesToBackslashes(entered));

    // A file stands where a folder would be needed, so "below" cannot be made. Both adding and
    // modifying must then answer false with the flag set, which tells this refusal from a
    // duplicate or missing name.
    Folder.Put("plain", "a file");
    EXPECT_FALSE(c->AddDatabase("Bad", "", Folder.Name("plain\\below"), bad));
    EXPECT_TRUE(bad);
    EXPECT_FALSE(c->ModifyDatabase("Data", "", Folder.Name("plain\\below"), bad));
    EXPECT_TRUE(bad);
    ASSERT_TRUE(c->ModifyDatabase("Data", "described", Folder.OsPath + "/other", bad));
    EXPECT_FALSE(bad);
    ASSERT_TRUE(c->AddDatabaseUser("Data", "bob", 1));
    // An empty folder is accepted here as well. The rights entries are not part of the call and
    // must outlive it.
    ASSERT_TRUE(c->ModifyDatabase("data", "again", "", bad));
    TDatabaseRights rights = 0;
    EXPECT_TRUE(c->GetDatabaseUser("Data", "BOB", rights)) << "the user list stays";
    ASSERT_TRUE(c->DeleteDatabase("DATA"));
    // The entries go away together with their database.
    EXPECT_FALSE(c->GetDatabaseUser("Data", "bob", rights));
}

TEST_F(ConfigurationTest, SettingsAreReplacedWholeAndReadWithoutTheLock) {
    auto c = Open();
    TConfigSettings s = c->GetSettings();
    EXPECT_FALSE(s.DenyLogins);
    EXPECT_EQ(s.MaxConnections, 100);
    EXPECT_EQ(s.ConnectionTimeout, 300);
    EXPECT_EQ(s.DeadSessionInterval, 30);
    EXPECT_EQ(s.DeadSessionExpiration, 43200);
    EXPECT_EQ(s.DeadSessionMax, 64);
    EXPECT_EQ(s.TempFolder, TempDirectory());
    EXPECT_FALSE(c->Modified());

    // The values follow the order of the fields, so a field added in the middle would shift them.
    // The pattern given twice must come back twice: the lists are stored as given, without
    // removing duplicates.
    s = {true, 7, 61, 5, 0, 3, Folder.Name("temp"), {"1.*", "1.*"}, {"2.*"}};
    c->SetSettings(s);
    EXPECT_TRUE(c->Modified());
    const TConfigSettings read = c->GetSettings();
    EXPECT_EQ(read.AllowedAddresses, s.AllowedAddresses);
    EXPECT_EQ(read.BlockedAddresses, s.BlockedAddresses);
    EXPECT_EQ(read.TempFolder, s.TempFolder);
    EXPECT_FALSE(DirectoryExists(s.TempFolder)) << "setting the folder does not make it";
    EXPECT_TRUE(c->DenyLogins());
    // The single questions have to agree with the settings just replaced; their differing values
    // would show two fields being mixed up.
    EXPECT_EQ(c->MaxConnections(), 7);
    EXPECT_EQ(c->ConnectionTimeout(), 61);
    EXPECT_EQ(c->DeadSessionInterval(), 5);
    EXPECT_EQ(c->DeadSessionExpiration(), 0);
    EXPECT_EQ(c->DeadSessionMax(), 3);

    // Making the folder is a step of its own, apart from storing the setting.
    c->CheckTempFolder();
    EXPECT_TRUE(DirectoryExists(s.TempFolder));
    Folder.Put("plain", "a file");
    s.TempFolder = Folder.Name("plain\\temp");
    c->SetSettings(s);
    // The folder cannot be made below a file, so the call puts the system's temporary folder into
    // the settings in its place.
    c->CheckTempFolder();
    EXPECT_EQ(c->GetSettings().TempFolder, TempDirectory());
}

TEST_F(ConfigurationTest, ConcurrentChangesAndQuestionsKeepEveryUser) {
    auto c = Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied, because the loop variable changes while the threads run;
        // shared, it could give two threads the same names and make AddUser fail.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string name = "user" + std::to_string(t) + "_" + std::to_string(i);
                // Since each added user is saved at once, the threads compete for the file as well
                // as for the list in memory.
                EXPECT_TRUE(c->AddUser(name, "pw", "", false, 1));
                EXPECT_TRUE(c->AcquireUserConnection(name));
                EXPECT_TRUE(c->IsAddressAllowed("127.0.0.1"));
                EXPECT_EQ(c->ConnectionTimeout(), 300);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads with ten users each make 40, and Admin is the 41st.
    EXPECT_EQ(UserNames(*c).size(), 41u);
    auto reread = Open();
    // The file must hold them too: a save that wrote an older state last would leave users out
    // here while the count in memory was right.
    EXPECT_EQ(UserNames(*reread).size(), 41u);
}

}  // namespace
}  // namespace varnok4_test
