// The configuration file: names, layouts, keys, damage, backup and safe saving.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

#include "configuration_test_support.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/server/configuration_format.h"
#include "gen4/support/text_utils.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
namespace F = ConfigFileLayout;

// Compared as a whole with the logged text, so a change of wording in the server has to be made
// here too.
constexpr const char* CorruptText = "Configuration file corrupted or invalid, server starting using default settings";

// Writes bodies of any layout field by field.
struct BodyWriter {
    // Affects the characters of strings; lengths and numbers are written plainly either way.
    bool Scrambled = false;
    std::vector<uint8_t> Bytes;

    BodyWriter& U8(uint8_t v) {
        Bytes.push_back(v);
        return *this;
    }
    // Numbers go out low byte first: 600 is 0x0258 and becomes 58 02. U32 builds on this by
    // writing its low half before its high half. The casts drop the higher bits on purpose.
    BodyWriter& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
    BodyWriter& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
    BodyWriter& F64(double v) {
        uint8_t b[8];
        PutDoubleLE(b, v);
        Bytes.insert(Bytes.end(), b, b + 8);
        return *this;
    }
    // The text is a copy because scrambling works in place. Its length goes out first and
    // unscrambled, and each string starts again from the same two seeds, so strings can be read
    // independently of one another.
    BodyWriter& Str(std::string text) {
        U32(uint32_t(text.size()));
        if (Scrambled) ScrambleBuffer(text.data(), text.size(), F::OldestSeedA, F::OldestSeedB);
        Bytes.insert(Bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Sections 1 to 9: allowed "*", blocked "9.*", the settings and the temp folder.
    BodyWriter& Settings() {
        // Each address list is a count followed by its strings. The tests of older layouts look
        // for some of these values again: 600 as DeadSessionExpiration, "9.*" as the blocked
        // address and the last string as TempFolder.
        return U32(1).Str("*").U32(1).Str("9.*").U8(1).U16(20).U16(120).U16(15).U16(600).U16(8).Str("\\tmp\\srv");
    }
    BodyWriter& Event(const std::string& name) {
        // After the interval 2 come two bytes that belong to the same four-byte field and repeat
        // the first two days. They are 1 and 0, while the real list below has day 0 off, so a
        // reader that trusted the copies would be caught.
        Str(name).Str("desc").U8(erDaily).F64(46000).F64(46100).F64(0.25).F64(0.75).U16(2).U8(1).U8(0);
        // A single day and a single month are set, so a list read one place off would show in
        // Days[3] or Months[11].
        for (int i = 0; i < 7; ++i) U8(i == 3);
        U8(4).U8(2);
        for (int i = 0; i < 12; ++i) U8(i == 11);
        return F64(46010.5);
    }
};

std::vector<uint8_t> Version(int64_t version) {
    std::vector<uint8_t> bytes(8);
    // The version takes eight bytes, low byte first: 42600 is 0xA668 and starts 68 A6.
    PutUInt64LE(bytes.data(), uint64_t(version));
    return bytes;
}

// Adds ways to put files of a chosen layout in the folder, so that loading can be tested without
// relying on the code that saves.
class ConfigurationFile : public ConfigurationFixture {
protected:
    // A file of a compressed layout keyed with the built-in password.
    void PutCompressed(int64_t version, const std::vector<uint8_t>& body, const std::string& file = "server.scf") {
        // The body is compressed first and enciphered afterwards; the loader undoes the two in
        // reverse. Enciphered bytes would hardly compress.
        THeapBlock compressed = CompressBuffer(body, 9);
        std::vector<uint8_t> image = Version(version);
        image.insert(image.end(), compressed.Data.get(), compressed.Data.get() + compressed.Length);
        TMD5Digest digest{};
        MD5DigestOfText(BuiltInConfigPassword, digest);
        TCipherContext cipher = Engine.Engine.CryptoInit(digest);
        // The first eight bytes stay plain, since the reader needs the version to know how to
        // treat the rest.
        Engine.Engine.EncryptBuffer(cipher, std::span<uint8_t>(image).subspan(8));
        PutBytes(image, file);
    }
    void PutBytes(const std::vector<uint8_t>& image, const std::string& file = "server.scf") {
        Folder.Put(file, std::string(image.begin(), image.end()));
    }
    // The configuration holds the defaults only, and the log says the file was corrupt.
    void ExpectDefaultsAfterCorruption(TConfiguration& c, const std::string& what) {
        std::vector<std::string> names;
        c.GetUserNames(names);
        EXPECT_EQ(names, std::vector<std::string>{"Admin"}) << what;
        EXPECT_TRUE(c.CheckLogin("Admin", AdminPassword)) << what;
        const TConfigSettings s = c.GetSettings();
        EXPECT_EQ(s.AllowedAddresses, std::vector<std::string>{"*"}) << what;
        EXPECT_TRUE(s.BlockedAddresses.empty()) << what;
        names.clear();
        c.GetDatabaseNames("Admin", false, names);
        c.GetProcedureNames("Admin", false, names);
        c.GetEventNames(names);
        EXPECT_TRUE(names.empty()) << what;
        // Falling back to the defaults must not count as a change, or a plain Save would replace
        // the damaged file.
        EXPECT_FALSE(c.Modified()) << what;
        // The log has to be empty before the load, since exactly one record is expected. This
        // check ends the helper when it fails, because the next line indexes the record; the
        // calling test itself goes on.
        ASSERT_EQ(Log.Records.size(), 1u) << what;
        const TLogFields& r = Log.Records[0];
        EXPECT_EQ(r.Text, CorruptText);
        EXPECT_EQ(r.EventType, ltError);
        EXPECT_EQ(r.Category, lcConfiguration);
        EXPECT_EQ(r.SessionId, 0u);
        EXPECT_EQ(r.UserName, "");
        EXPECT_EQ(r.ClientAddress, "");
        // Emptied so that the helper can run again in a loop and later checks for an empty log see
        // just their own records.
        Log.Records.clear();
    }
};

TEST(ConfigurationFileNames, KeepAnScfNameAndPutTheBackupBesideIt) {
    const struct {
        const char* setting;
        const char* file;
        const char* backup;
    } cases[] = {
        {"settings", "settings.scf", "settings.scb"},
        {"Server.SCF", "Server.SCF", "Server.scb"},
        {"x.cfg", "x.cfg.scf", "x.cfg.scb"},
        {"  spaced  ", "spaced.scf", "spaced.scb"},
        {"", "pelkar.scf", "pelkar.scb"},
        {"\\srv\\conf.Scf", "\\srv\\conf.Scf", "\\srv\\conf.scb"},
    };
    for (const auto& c : cases) {
        // The extension is recognised without regard to case and kept as typed; another one is
        // extended, so "x.cfg" becomes "x.cfg.scf". Blanks around the name are dropped, and an
        // empty setting falls back to the second argument. The backup swaps the extension for a
        // lower-case .scb.
        const std::string file = ConfigurationFileName(c.setting, "pelkar");
        EXPECT_EQ(file, c.file) << c.setting;
        EXPECT_EQ(ConfigurationBackupName(file), c.backup) << c.setting;
    }
}

TEST_F(ConfigurationFile, IsWrittenOnlyAfterAChangeAndBackedUpBeforeTheNext) {
    auto c = Open();
    EXPECT_TRUE(c->CheckLogin("Admin", AdminPassword));
    EXPECT_FALSE(c->Modified());
    // Save does nothing while Modified is false, so starting the server on a missing file leaves
    // the folder empty.
    c->Save();
    EXPECT_FALSE(Folder.Has("server.scf")) << "the defaults are not written back";
    EXPECT_TRUE(Log.Records.empty()) << "a missing file is no error";

    // The change saves by itself. No backup can exist yet, because there was no earlier file; the
    // password change below is the first save that has one to keep.
    ASSERT_TRUE(c->AddUser("bob", "pw1", "", false, 3));
    ASSERT_TRUE(Folder.Has("server.scf"));
    EXPECT_FALSE(Folder.Has("server.scb"));
    const std::string first = Folder.Get("server.scf");
    ASSERT_TRUE(c->ChangePassword("bob", "pw2"));
    EXPECT_EQ(Folder.Get("server.scb"), first);
    EXPECT_NE(Folder.Get("server.scf"), first);
    for (const char* file : {"server.scf", "server.scb"}) {
        struct stat info {};
        ASSERT_EQ(stat(Folder.Os(file).c_str(), &info), 0);
        // Both files may be read and written by their owner alone, since they hold the accounts.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    // Counting the entries catches leftovers under whatever name: with the file and its backup in
    // place, a third entry would be a temporary one.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder.OsPath)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2) << "no file of the save is left beside them";
    EXPECT_TRUE(Log.Records.empty());

    auto reread = Open();
    EXPECT_TRUE(reread->CheckLogin("bob", "pw2"));
    EXPECT_FALSE(reread->Modified());
}

TEST_F(ConfigurationFile, KeepsEverythingItStoresAcrossARestart) {
    {
        // This configuration is gone before the next one opens, so what is checked afterwards can
        // come only from the file. Most values differ from the defaults, so a field that was
        // skipped would show.
        auto c = Open();
        TConfigSettings s{true, 9, 90, 10, 100, 5, "\\var\\tmp\\x", {"1.2.*", "*"}, {"1.2.3.4"}};
        c->SetSettings(s);
        ASSERT_TRUE(c->AddUser("bob", "pw", "Bob's account", false, 4));
        // Raises the count of connections in use to 1, so the 0 expected after the restart means
        // that it was not stored.
        ASSERT_TRUE(c->AcquireUserConnection("bob"));
        bool bad = false;
        ASSERT_TRUE(c->AddDatabase("Sales", "the sales", "", bad));
        // The highest and the lowest bit are set, which would expose a rights field that was cut
        // short or masked with 0x7FF.
        ASSERT_TRUE(c->AddDatabaseUser("Sales", "b*", 0x80000001u));
        ASSERT_TRUE(c->AddProcedure("Report", "reporting"));
        ASSERT_TRUE(c->AddProcedureUser("Report", "bob", 0xF1));
        TConfigEvent e;
        e.Description = "nightly";
        e.RunKind = erMonthly;
        e.StartDate = 46000;
        e.EndDate = 46500;
        e.StartTime = 0.125;
        e.EndTime = 0.5;
        e.Interval = 3;
        e.Days = {true, false, true, false, false, false, true};
        e.DayOfMonth = 34;
        e.Weekday = 2;
        e.Months[0] = e.Months[11] = true;
        ASSERT_TRUE(c->AddEvent("Nightly", e));
        // The run is marked at 46001.3, but the window starts at 0.125, so the last run read back
        // later must be 46001.125.
        ASSERT_TRUE(c->SetEventRunning("Nightly", true, 46001.3));
        ASSERT_TRUE(c->SetEventCompleted("Nightly"));
    }
    auto c = Open();
    const TConfigSettings s = c->GetSettings();
    EXPECT_TRUE(s.DenyLogins);
    EXPECT_EQ(s.MaxConnections, 9);
    EXPECT_EQ(s.ConnectionTimeout, 90);
    EXPECT_EQ(s.DeadSessionInterval, 10);
    EXPECT_EQ(s.DeadSessionExpiration, 100);
    EXPECT_EQ(s.DeadSessionMax, 5);
    EXPECT_EQ(s.TempFolder, "\\var\\tmp\\x");
    // "*" would sort before "1.2.*", so this also shows that the address lists keep the order in
    // which they were entered.
    EXPECT_EQ(s.AllowedAddresses, (std::vector<std::string>{"1.2.*", "*"}));
    EXPECT_EQ(s.BlockedAddresses, std::vector<std::string>{"1.2.3.4"});
    EXPECT_EQ(c->ConnectionTimeout(), 90);

    TConfigUser user;
    ASSERT_TRUE(c->GetUser("bob", user));
    EXPECT_EQ(user.Description, "Bob's account");
    EXPECT_EQ(user.MaxConnections, 4);
    EXPECT_EQ(user.Connections, 0) << "connections in use are not stored";
    EXPECT_TRUE(c->CheckLogin("bob", "pw"));
    ASSERT_TRUE(c->GetUser("Admin", user));
    EXPECT_EQ(user.DisplayName, "Server Administrator");

    std::string description, directory;
    ASSERT_TRUE(c->GetDatabase("Sales", description, directory));
    EXPECT_EQ(description, "the sales");
    TDatabaseRights rights = 0;
    ASSERT_TRUE(c->GetDatabaseUser("Sales", "b*", rights));
    EXPECT_EQ(rights, 0x80000001u) << "bits beyond the eleven rights are kept";
    uint32_t procedureRights = 0;
    ASSERT_TRUE(c->GetProcedure("Report", description));
    EXPECT_EQ(description, "reporting");
    ASSERT_TRUE(c->GetProcedureUser("Report", "bob", procedureRights));
    EXPECT_EQ(procedureRights, 0xF1u);

    TConfigEvent e;
    ASSERT_TRUE(c->GetEvent("nightly", e));
    EXPECT_EQ(e.Description, "nightly");
    EXPECT_EQ(e.RunKind, erMonthly);
    EXPECT_EQ(e.StartDate, 46000);
    EXPECT_EQ(e.EndDate, 46500);
    EXPECT_EQ(e.StartTime, 0.125);
    EXPECT_EQ(e.EndTime, 0.5);
    EXPECT_EQ(e.Interval, 3);
    EXPECT_EQ(e.Days, (std::array<bool, 7>{true, false, true, false, false, false, true}));
    EXPECT_EQ(e.DayOfMonth, 34);
    EXPECT_EQ(e.Weekday, 2);
    EXPECT_TRUE(e.Months[0] && e.Months[11] && !e.Months[5]);
    EXPECT_DOUBLE_EQ(e.LastRun, 46001.125);
    EXPECT_FALSE(e.Running);
}

TEST_F(ConfigurationFile, IsTheVersionAndTheEncipheredCompressedBody) {
    // This data is built directly, without the Admin user or the allowed "*" that an opened
    // configuration starts with, so its empty lists take just their four-byte counts.
    TConfigurationData data;
    data.Settings.TempFolder = "T";
    TConfigEvent e;
    e.Interval = 5;
    // Days 0, 1 and 4 are chosen so that the two copied bytes and the list that follows can be
    // told apart in the expected bytes.
    e.Days[0] = e.Days[1] = true;
    e.Days[4] = true;
    data.Events.emplace("E", e);
    const std::vector<uint8_t> body = EncodeConfigurationBody(data);
    // addresses 8, settings 11, folder 5, users, databases and procedures 12,
    // event count 4, name 5, description 4, run kind 1, four date-times 32.
    const size_t interval = 8 + 11 + 5 + 12 + 4 + 5 + 4 + 1 + 32;
    // Run kind and date-times belong to the fixed event record but are already part of the offset,
    // hence the 1 and 32 taken off again.
    ASSERT_EQ(body.size(), interval + F::EventRecordSize - 1 - 32);
    // Reads as interval 5 in two bytes, the copies of days 0 and 1, and then the seven days
    // themselves.
    const std::vector<uint8_t> expected = {5, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + interval, body.begin() + interval + 11), expected);

    TMD5Digest digest{};
    MD5DigestOfText(BuiltInConfigPassword, digest);
    TCipherContext cipher = Engine.Engine.CryptoInit(digest);
    std::vector<uint8_t> image = EncodeConfigurationFile(data, cipher);
    EXPECT_EQ(GetUInt64LE(image.data()), 42600u);
    std::vector<uint8_t> rest(image.begin() + 8, image.end());
    // Deciphering starts behind the version, which was checked in plain form above.
    Engine.Engine.DecryptBuffer(cipher, rest);
    EXPECT_EQ(rest[0], 0x78) << "a zlib stream";
    THeapBlock plain = DecompressBuffer(rest);
    EXPECT_EQ(std::vector<uint8_t>(plain.Data.get(), plain.Data.get() + plain.Length), body);
}

TEST_F(ConfigurationFile, ReadWithAnotherPasswordGivesTheDefaultsUntilTheFirstChange) {
    {
        auto c = Open("alpha");
        ASSERT_TRUE(c->AddUser("bob", "pw", "", false, 1));
    }
    const std::string alpha = Folder.Get("server.scf");
    auto c = Open("beta");
    // The other password gives another key, so the body deciphers to noise. That cannot be told
    // from a damaged file, which is why the same record is expected.
    ExpectDefaultsAfterCorruption(*c, "wrong password");
    EXPECT_EQ(Folder.Get("server.scf"), alpha) << "loading writes nothing";
    ASSERT_TRUE(c->AddUser("carol", "pw", "", false, 1));
    // The first change replaces a file this configuration could not read. Its bytes survive in the
    // backup and remain readable with the first password.
    EXPECT_EQ(Folder.Get("server.scb"), alpha);
    EXPECT_TRUE(Open("beta")->CheckLogin("carol", "pw"));
}

TEST_F(ConfigurationFile, ThePasswordMatchesTheBuiltInOneWithoutCase) {
    {
        auto c = Open();
        ASSERT_TRUE(c->AddUser("bob", "pw", "", false, 1));
    }
    // The file was written with the built-in password. If case mattered, this spelling would lead
    // to another key, and then to the defaults and a log record.
    auto c = Open("MirTopaxUND");
    EXPECT_TRUE(c->CheckLogin("bob", "pw"));
    EXPECT_TRUE(Log.Records.empty());
}

TEST_F(ConfigurationFile, OlderCompressedLayoutsAreReadByTheirVersionGates) {
    // 40400: no procedures; users without a connection limit, databases
    // without a description.
    BodyWriter v40400;
    // The user record ends with the administrator flag. The missing connection limit is filled in
    // as 100.
    v40400.Settings().U32(1).Str("bob").Str("Bob B").Str("pw").Str("d").U8(0);
    v40400.U32(1).Str("Sales").Str("\\data\\sales").U32(1).Str("b*").U32(0x401);
    // The event section follows the databases directly, as this layout has no procedures between
    // them.
    v40400.U32(1).Event("Nightly");
    PutCompressed(40400, v40400.Bytes);
    auto c = Open();
    EXPECT_TRUE(Log.Records.empty());
    TConfigUser user;
    ASSERT_TRUE(c->GetUser("bob", user));
    EXPECT_EQ(user.MaxConnections, 100);
    EXPECT_EQ(user.DisplayName, "Bob B");
    EXPECT_TRUE(c->CheckLogin("bob", "pw"));
    // Starts as "x", so the empty text expected below proves that the call wrote it.
    std::string description = "x", directory;
    ASSERT_TRUE(c->GetDatabase("sales", description, directory));
    EXPECT_EQ(description, "");
    EXPECT_EQ(directory, "\\data\\sales");
    // Bits 0 and 10 come through the entry "b*", so this checks both the stored number and the
    // matching of patterns.
    EXPECT_EQ(c->GetDatabaseRights("bob", "Sales"), 0x401u);
    TConfigEvent e;
    ASSERT_TRUE(c->GetEvent("Nightly", e));
    EXPECT_EQ(e.Interval, 2);
    EXPECT_TRUE(e.Days[3]);
    EXPECT_FALSE(e.Days[0]) << "the copies inside the interval field are ignored";
    EXPECT_EQ(e.DayOfMonth, 4);
    EXPECT_TRUE(e.Months[11]);
    EXPECT_EQ(e.LastRun, 46010.5);
    const TConfigSettings s = c->GetSettings();
    EXPECT_EQ(s.BlockedAddresses, std::vector<std::string>{"9.*"});
    EXPECT_EQ(s.DeadSessionExpiration, 600);
    EXPECT_EQ(s.TempFolder, "\\tmp\\srv");
    // The first change writes the current layout.
    ASSERT_TRUE(c->AddProcedure("P", ""));
    EXPECT_EQ(GetUInt64LE(reinterpret_cast<const uint8_t*>(Folder.Get("server.scf").data())), 42600u);

    // 40800: the same records, with a procedures section (no descriptions yet).
    BodyWriter v40800;
    v40800.Settings().U32(1).Str("bob").Str("").Str("pw").Str("d").U8(1);
    v40800.U32(1).Str("Sales").Str("\\data").U32(0);
    // One procedure with one entry: "*" with bit 0 set. It lets carol run the procedure below
    // although the file holds no such user.
    v40800.U32(1).Str("Report").U32(1).Str("*").U32(1);
    v40800.U32(0);
    PutCompressed(40800, v40800.Bytes, "other.scf");
    c = Open(BuiltInConfigPassword, "other.scf");
    EXPECT_TRUE(Log.Records.empty());
    ASSERT_TRUE(c->GetUser("bob", user));
    EXPECT_EQ(user.MaxConnections, 100);
    EXPECT_TRUE(c->CanRunProcedure("carol", "Report"));
    ASSERT_TRUE(c->GetDatabase("sales", description, directory));
    EXPECT_EQ(description, "");

    // The 40800 body read as 40400 would take the procedures for events.
    PutCompressed(40400, v40800.Bytes, "third.scf");
    // The procedure "Report" passes for an event name and its user count 1 for the length of a
    // description. After the run kind 11 bytes are left, too few for the 32 of the four
    // date-times, so the load fails.
    c = Open(BuiltInConfigPassword, "third.scf");
    ExpectDefaultsAfterCorruption(*c, "procedures in a 40400 file");
}

TEST_F(ConfigurationFile, TheOldestLayoutIsPlainWithScrambledStrings) {
    BodyWriter old;
    // Must be set before the first string, because Str looks at it as it writes.
    old.Scrambled = true;
    old.Settings().U32(2).Str("bob").Str("Bob").Str("secret").Str("old user").U8(0);
    old.Str("Admin").Str("Server Administrator").Str("root").Str("").U8(1);
    // Rights are a single byte here, so 0x81 has to be widened on reading. The body ends with
    // them: this layout has neither procedures nor events.
    old.U32(1).Str("Sales").Str("\\data\\sales").U32(1).Str("bob").U8(0x81);
    std::vector<uint8_t> image = Version(39000);
    // The body follows the version as it stands, neither compressed nor enciphered.
    image.insert(image.end(), old.Bytes.begin(), old.Bytes.end());
    PutBytes(image);
    auto c = Open();
    EXPECT_TRUE(Log.Records.empty());
    EXPECT_TRUE(c->CheckLogin("bob", "secret"));
    EXPECT_TRUE(c->CheckLogin("admin", "root"));
    EXPECT_TRUE(c->IsAdministrator("Admin"));
    TConfigUser user;
    ASSERT_TRUE(c->GetUser("bob", user));
    EXPECT_EQ(user.Description, "old user");
    EXPECT_EQ(user.MaxConnections, 100);
    EXPECT_EQ(c->GetDatabaseRights("bob", "Sales"), 0x81u);
    EXPECT_EQ(c->GetSettings().TempFolder, "\\tmp\\srv");

    // One byte short of the end is a damaged file.
    image.pop_back();
    PutBytes(image);
    c = Open();
    ExpectDefaultsAfterCorruption(*c, "oldest layout cut short");
}

TEST_F(ConfigurationFile, DamagedFilesGiveTheDefaultsAndOneLogRecord) {
    BodyWriter current;
    // This is a complete small body of the current layout. Apart from its use at the end, it
    // yields the damaged one below by losing a byte, which leaves three of the four bytes of the
    // event count.
    current.Settings().U32(1).Str("bob").Str("").Str("pw").Str("").U8(0).U16(5);
    current.U32(0).U32(0).U32(0);
    std::vector<uint8_t> shortBody = current.Bytes;
    shortBody.pop_back();
    BodyWriter longString;
    // One address of 256 characters, one more than allowed. Filling up to 300 bytes leaves 292
    // after the count and the length, so the string does fit the data and just its length is
    // wrong.
    longString.U32(1).U32(256).Bytes.resize(300, 'a');
    BodyWriter hugeCount;
    // The count promises over two thousand million strings and one follows, so the reader has to
    // stop at the end of the data and cannot rely on the count.
    hugeCount.U32(0x7FFFFFFF).Str("*");
    BodyWriter oldLongString;
    oldLongString.U32(1).U32(256).Bytes.resize(300, 'a');

    const struct {
        const char* what;
        int64_t version;  // 0: the bytes are the whole file
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than the version", 0, {0x28, 0xA6, 0, 0, 0}},
        {"a version and nothing else", 0, Version(42600)},
        {"bytes that do not decipher to a stream", 0, [] {
             auto b = Version(42600);
             // The version is sound, but the 92 bytes after it were not made with the key, so
             // nothing that inflates comes out.
             b.resize(100, 0x55);
             return b;
         }()},
        {"a record past the body's end", 42600, shortBody},
        {"a string longer than 255", 42600, longString.Bytes},
        {"a count beyond the body", 42600, hugeCount.Bytes},
        {"a body that inflates beyond 16 MiB", 42600, std::vector<uint8_t>(size_t(17) << 20, 0)},
        {"an oldest-layout string longer than 255", 0, [&] {
             auto b = Version(100);
             b.insert(b.end(), oldLongString.Bytes.begin(), oldLongString.Bytes.end());
             return b;
         }()},
    };
    // Each round overwrites the same file and opens a new configuration. The helper clears the
    // log, so the single record it expects belongs to this case.
    for (const auto& c : cases) {
        if (c.version == 0)
            PutBytes(c.bytes);
        else
            PutCompressed(c.version, c.bytes);
        auto configuration = Open();
        ExpectDefaultsAfterCorruption(*configuration, c.what);
    }
    // The sound body of the same shape loads.
    PutCompressed(42600, current.Bytes);
    // This is the counterpart of the damaged cases: it shows that they fail by their damage and
    // not by the way the file is built.
    EXPECT_TRUE(Open()->CheckLogin("bob", "pw"));
    EXPECT_TRUE(Log.Records.empty());
}

TEST_F(ConfigurationFile, AFailedSaveIsLoggedWithoutSecretsAndKeepsTheChangeInMemory) {
    // The folder in this name is not there, so no file can be created.
    auto c = Open(BuiltInConfigPassword, "missing\\server.scf");
    // The change answers true although it could not be saved: the result tells whether the change
    // was made, not whether it reached the disk.
    ASSERT_TRUE(c->AddUser("bob", "TopSecret1", "", false, 1));
    EXPECT_TRUE(c->CheckLogin("bob", "TopSecret1"));
    ASSERT_EQ(Log.Records.size(), 1u);
    const TLogFields& r = Log.Records[0];
    // Finding the text at position 0 makes this a test of the beginning alone; the rest of the
    // message is left open.
    EXPECT_EQ(r.Text.rfind("Server could not save configuration file to disk - VARNOK Engine Error # 11010", 0), 0u)
        << r.Text;
    EXPECT_LE(r.Text.size(), 255u);
    EXPECT_EQ(r.EventType, ltError);
    EXPECT_EQ(r.Category, lcConfiguration);
    for (const char* secret : {"TopSecret1", AdminPassword, BuiltInConfigPassword})
        EXPECT_EQ(r.Text.find(secret), std::string::npos) << secret;
    // The flag stays set because the file still lacks the change.
    EXPECT_TRUE(c->Modified());
}

TEST_F(ConfigurationFile, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
    {
        // Two changes are needed so that both the file and a backup exist before the failing save.
        auto c = Open();
        ASSERT_TRUE(c->AddUser("bob", "pw", "", false, 1));
        ASSERT_TRUE(c->AddUser("carol", "pw", "", false, 1));
    }
    const std::string saved = Folder.Get("server.scf");
    const std::string backup = Folder.Get("server.scb");
    // A description that does not compress makes the new image larger than
    // the file size this process may write.
    std::mt19937 random(7);
    std::string noise(255, ' ');
    // Gives the 90 characters from "!" to "z". At about 6.5 bits each, 255 of them need some 207
    // bytes even when compressed, well over the 40 allowed below.
    for (char& ch : noise) ch = char('!' + random() % 90);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and do not disturb the other tests. The codes 10 to 14 tell which step failed.
    const int outcome = varnok4::testing::InChildProcess([&] {
        // Leaves room for a full copy of the present file, as a backup needs, but not for the
        // larger new image.
        const rlimit limit{saved.size() + 40, saved.size() + 40};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        // By default this signal ends the process when the limit is hit. Ignored, the write
        // returns an error, which is the case to be tested.
        std::signal(SIGXFSZ, SIG_IGN);
        auto c = Open();
        if (!c->AddUser("dave", "pw", noise, false, 1)) return 11;
        if (!c->CheckLogin("dave", "pw")) return 12;
        if (Log.Records.size() != 1) return 13;
        return Log.Records[0].Text.rfind("Server could not save configuration file to disk - ", 0) == 0 ? 0 : 14;
    });
    ASSERT_EQ(outcome, 0);
    EXPECT_EQ(Folder.Get("server.scf"), saved);
    // The backup is unchanged as well, so the failed save did not push the last good file into it.
    EXPECT_EQ(Folder.Get("server.scb"), backup);
    EXPECT_FALSE(Folder.Has("server.scf.~1")) << "the half-written image is removed";
    EXPECT_TRUE(Open()->CheckLogin("carol", "pw"));
    EXPECT_TRUE(Log.Records.empty());
}

TEST_F(ConfigurationFile, ASaveStepsAroundLeftoversAndNeverReplacesThroughALink) {
    {
        auto c = Open();
        ASSERT_TRUE(c->AddUser("bob", "pw", "", false, 1));
    }
    // Files of a save that a crash interrupted stay alone; the next save takes
    // the next free name beside them.
    Folder.Put("server.scf.~1", "left over");
    // The link points to a file that does not exist. Opening it for writing in the usual way would
    // create "elsewhere", which the check below would find.
    std::filesystem::create_symlink(Folder.Os("elsewhere"), Folder.Os("server.scb.~1"));
    auto c = Open();
    ASSERT_TRUE(c->AddUser("carol", "pw", "", false, 1));
    EXPECT_EQ(Folder.Get("server.scf.~1"), "left over");
    EXPECT_FALSE(Folder.Has("elsewhere")) << "the link was not followed";
    EXPECT_TRUE(Open()->CheckLogin("carol", "pw"));
    // Bob was stored before the leftovers appeared and carol after, so both logins show that the
    // interrupted save did no harm to either.
    EXPECT_TRUE(Open()->CheckLogin("bob", "pw"));
    EXPECT_TRUE(Log.Records.empty());
}

}  // namespace
}  // namespace varnok4_test
