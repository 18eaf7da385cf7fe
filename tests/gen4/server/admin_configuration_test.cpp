// The admin requests that list and change the configuration (databases,
// procedures, their user entries, scheduled events, the general settings),
// the log requests, malformed request fields, and changes surviving a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/server/admin_messages.h"
#include "admin_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::AdminFixture;
using varnok4_test::FrameClient;
using varnok4_test::Texts;

using Fill = std::function<void(TMessageWriter&)>;

// Builds the field writer for requests that end in a rights mask: the texts first, then the mask
// as one 32-bit value. The mask is captured by value because the writer runs later, inside Ask,
// when this call has already returned.
Fill Rights(std::vector<std::string> texts, uint32_t rights) {
    return Texts(std::move(texts), [rights](TMessageWriter& w) { w.WriteU32(rights); });
}

// Decodes the client's current reply, so it has to follow the Ask whose answer is wanted, before
// another request is sent.
std::vector<std::string> NamesOf(FrameClient& client) { return ReadNameList(*client.Reply); }

// Gives each test a started server of its own and one logged-in administrator connection. Tests
// send requests through Expect or Names, or call Ask directly when they need to decode the reply
// themselves.
class AdminConfiguration : public AdminFixture {
protected:
    // The order matters: the base fixture prepares the environment, Start brings the server up,
    // and only then can an administrator connect to it.
    void SetUp() override {
        AdminFixture::SetUp();
        Start();
        Admin_ = Admin();
    }
    // Asks and expects `code`; on an error, the context of its body.
    TErrorInfo Expect(uint16_t request, const Fill& fill, uint16_t code) {
        // A mismatch is reported but does not stop the test. The fatal ASSERT macros cannot be
        // used here, since they need a function that returns void.
        EXPECT_EQ(Admin_->Ask(request, fill), code) << "request " << request;
        // The body is decoded as an error only if the reply carries the expected nonzero code. A
        // success body stays unread, and an unexpected code yields a blank TErrorInfo, so
        // comparisons on its fields then normally fail as well.
        if (code == 0 || Admin_->Reply->Code() != code) return {};
        return ErrorOf(*Admin_);
    }
    // The default empty Fill sends a request with no fields; the lists of user entries pass their
    // owner's name instead.
    std::vector<std::string> Names(uint16_t request, const Fill& fill = {}) {
        EXPECT_EQ(Admin_->Ask(request, fill), 0) << "request " << request;
        return NamesOf(*Admin_);
    }

    // Held by pointer so that a test can drop the connection and log in again, as the restart test
    // does.
    std::unique_ptr<FrameClient> Admin_;
};

// Walks a database through its life: refused requests first, while the configuration is still
// empty, then add, duplicate, list, modify, read back and delete.
TEST_F(AdminConfiguration, DatabasesAreAddedChangedListedAndDeleted) {
    const std::string sales = Folder.Name("sales");
    // A plain file, so that a path below it can never become a folder. This gives the add and
    // modify requests a folder that cannot be made.
    Folder.Put("a-file", "x");
    struct Case {
        const char* Name;
        uint16_t Request;
        std::vector<std::string> Fields;
        uint16_t Code;
    };
    // The reserved and empty names are refused before the folder is looked at.
    const std::vector<Case> refusals = {
        {"empty name", REQUEST_ADDDB, {"", "", sales}, VARNOK_REMOTEINVDB},
        {"the client's memory database", REQUEST_ADDDB, {"memory", "", sales}, VARNOK_REMOTEINVDB},
        {"the query database", REQUEST_ADDDB, {"Remote_QUERY", "", sales}, VARNOK_REMOTEINVDB},
        {"folder under a file", REQUEST_ADDDB, {"Sales", "", Folder.Name("a-file") + "\\sub"}, VARNOK_REMOTEINVDB},
        {"modify a missing one", REQUEST_MODIFYDB, {"Nowhere", "", sales}, VARNOK_REMOTENODB},
        {"delete a missing one", REQUEST_DELETEDB, {"Nowhere"}, VARNOK_REMOTENODB},
        {"get a missing one", REQUEST_GETDB, {"Nowhere"}, VARNOK_REMOTENODB},
        {"entries of a missing one", REQUEST_GETDBUSERNAMES, {"Nowhere"}, VARNOK_REMOTENODB},
    };
    // Every refusal must also echo the database name exactly as it was sent, which is the first
    // field, even when that name is empty.
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.Name);
        const TErrorInfo error = Expect(c.Request, Texts(c.Fields), c.Code);
        EXPECT_EQ(error.DatabaseName, c.Fields[0]);
    }
    // Refusals must leave no trace. Two of the bad names came with the usable sales path, so a
    // server that made the folder before checking the name would fail the last of these three
    // checks.
    EXPECT_TRUE(Names(REQUEST_GETDBNAMES).empty());
    EXPECT_FALSE(Server->Configuration().Modified());
    EXPECT_FALSE(std::filesystem::exists(Folder.Os("sales")));

    // A missing folder is made.
    Expect(REQUEST_ADDDB, Texts({"Sales", "the shop", sales}), 0);
    EXPECT_TRUE(std::filesystem::is_directory(Folder.Os("sales")));
    // Names are compared without regard to case, so SALES collides with Sales. The error carries
    // the spelling of the request, not the stored one.
    EXPECT_EQ(Expect(REQUEST_ADDDB, Texts({"SALES", "", ""}), VARNOK_REMOTEDUPDB).DatabaseName, "SALES");
    Expect(REQUEST_ADDDB, Texts({"archive", "", ""}), 0);
    // The list is sorted without regard to case. Sales was added first, and a plain byte
    // comparison would also put its capital S before the a of archive, so neither insertion order
    // nor byte order gives this result.
    EXPECT_EQ(Names(REQUEST_GETDBNAMES), (std::vector<std::string>{"archive", "Sales"}));
    Expect(REQUEST_MODIFYDB, Texts({"archive", "old", Folder.Name("a-file") + "\\sub"}), VARNOK_REMOTEINVDB);
    Expect(REQUEST_MODIFYDB, Texts({"archive", "old things", sales}), 0);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETDB, Texts({"ARCHIVE"})), 0);
    // Reads consume the reply in order: the description comes first, then the folder.
    EXPECT_EQ(Admin_->Reply->ReadText(), "old things");
    EXPECT_EQ(Admin_->Reply->ReadText(), sales);
    Expect(REQUEST_DELETEDB, Texts({"Archive"}), 0);
    EXPECT_EQ(Names(REQUEST_GETDBNAMES), std::vector<std::string>{"Sales"});
}

// Database and procedure entries follow one set of rules with their own codes.
struct EntryKind {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* Name;
    // Request codes. AddOwner creates the database or procedure itself; the others work on the
    // user entries below it.
    uint16_t AddOwner, Add, Modify, Delete, Get, List;
    // Expected error codes. All are plain uint16_t values filled by position, so two swapped codes
    // would still compile and only show up as failing tests.
    uint16_t InvalidUser, NoOwner, NoEntry, Duplicate;
    // Selects the TErrorInfo text that must hold the owner's name, which lets one test body check
    // DatabaseName for one kind and ProcedureName for the other.
    std::string TErrorInfo::*OwnerField;
};

// Each kind runs with a fresh fixture and server, so both can use the same owner and user names
// without meeting each other's entries.
class AdminEntries : public AdminConfiguration, public ::testing::WithParamInterface<EntryKind> {};

TEST_P(AdminEntries, UserEntriesAreCheckedAgainstTheirOwnerAndTheirName) {
    const EntryKind& k = GetParam();
    // An empty name is refused before the owner is looked up; then the owner.
    TErrorInfo error = Expect(k.Add, Rights({"Missing", ""}, 1), k.InvalidUser);
    EXPECT_EQ(error.*k.OwnerField, "Missing");
    error = Expect(k.Add, Rights({"Missing", "bob"}, 1), k.NoOwner);
    EXPECT_EQ(error.*k.OwnerField, "Missing");
    // When the owner is missing, the error names only the owner. The user name is filled in once
    // the owner was found and the entry itself is the problem.
    EXPECT_TRUE(error.UserName.empty());
    for (uint16_t request : {k.Delete, k.Get, k.List})
        EXPECT_EQ(Expect(request, Texts({"Missing", "bob"}), k.NoOwner).*k.OwnerField, "Missing");
    Expect(k.Modify, Rights({"Missing", "bob"}, 1), k.NoOwner);

    // Three texts serve both kinds. A database takes a name, a description and a folder, while a
    // procedure is added elsewhere with two texts, so here the last one is a surplus field that
    // must do no harm.
    Expect(k.AddOwner, Texts({"Owner", "", ""}), 0);
    Expect(k.Add, Rights({"owner", "bob"}, 0x5), 0);
    Expect(k.Add, Rights({"Owner", "sales*"}, 0x1), 0);
    // The name alone makes a duplicate: BOB matches bob although the rights differ, 0x7 against
    // 0x5.
    error = Expect(k.Add, Rights({"Owner", "BOB"}, 0x7), k.Duplicate);
    EXPECT_EQ(error.UserName, "BOB");
    EXPECT_EQ(error.*k.OwnerField, "Owner");
    for (uint16_t request : {k.Delete, k.Get}) {
        error = Expect(request, Texts({"Owner", "carol"}), k.NoEntry);
        EXPECT_EQ(error.UserName, "carol");
    }
    Expect(k.Modify, Rights({"Owner", "carol"}, 1), k.NoEntry);
    EXPECT_EQ(Names(k.List, Texts({"Owner"})), (std::vector<std::string>{"bob", "sales*"}));

    // A change replaces the mask instead of merging it. The entry held 0x5 and 0x3 is sent;
    // combining the bits would give 0x7, but the read below expects 0x3.
    Expect(k.Modify, Rights({"Owner", "Bob"}, 0x3), 0);
    ASSERT_EQ(Admin_->Ask(k.Get, Texts({"OWNER", "bob"})), 0);
    EXPECT_EQ(Admin_->Reply->ReadU32(), 0x3u);
    Expect(k.Delete, Texts({"Owner", "bob"}), 0);
    EXPECT_EQ(Names(k.List, Texts({"Owner"})), std::vector<std::string>{"sales*"});
}

// The values follow the member order of EntryKind. For procedures the four numbers are, in turn,
// the codes for an invalid user name, a missing procedure, a missing entry and a duplicate entry.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AdminEntries,
    ::testing::Values(EntryKind{"Database", REQUEST_ADDDB, REQUEST_ADDDBUSER, REQUEST_MODIFYDBUSER,
                                REQUEST_DELETEDBUSER, REQUEST_GETDBUSER, REQUEST_GETDBUSERNAMES,
                                VARNOK_REMOTEINVDBUSER, VARNOK_REMOTENODB, VARNOK_REMOTENODBUSER,
                                VARNOK_REMOTEDUPDBUSER, &TErrorInfo::DatabaseName},
                      EntryKind{"Procedure", REQUEST_ADDPROC, REQUEST_ADDPROCUSER, REQUEST_MODIFYPROCUSER,
                                REQUEST_DELETEPROCUSER, REQUEST_GETPROCUSER, REQUEST_GETPROCUSERNAMES, 11302, 11300,
                                11303, 11304, &TErrorInfo::ProcedureName}),
    [](const ::testing::TestParamInfo<EntryKind>& info) { return std::string(info.param.Name); });

TEST_F(AdminConfiguration, ProceduresAreAddedChangedListedAndDeleted) {
    // The procedure codes stand here as numbers: 11299 for an empty name, 11300 for a missing
    // procedure, and 11301 for a duplicate, which again ignores case.
    EXPECT_EQ(Expect(REQUEST_ADDPROC, Texts({"", "x"}), 11299).ProcedureName, "");
    for (uint16_t request : {REQUEST_DELETEPROC, REQUEST_GETPROC})
        EXPECT_EQ(Expect(request, Texts({"Purge"}), 11300).ProcedureName, "Purge");
    Expect(REQUEST_MODIFYPROC, Texts({"Purge", "x"}), 11300);
    Expect(REQUEST_ADDPROC, Texts({"Purge", "empties the bin"}), 0);
    Expect(REQUEST_ADDPROC, Texts({"audit", ""}), 0);
    EXPECT_EQ(Expect(REQUEST_ADDPROC, Texts({"PURGE", ""}), 11301).ProcedureName, "PURGE");
    Expect(REQUEST_MODIFYPROC, Texts({"purge", "empties it"}), 0);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETPROC, Texts({"Purge"})), 0);
    EXPECT_EQ(Admin_->Reply->ReadText(), "empties it");
    // An administrator may run every procedure.
    EXPECT_EQ(Names(REQUEST_GETPROCNAMES), (std::vector<std::string>{"audit", "Purge"}));
    Expect(REQUEST_DELETEPROC, Texts({"audit"}), 0);
    EXPECT_EQ(Names(REQUEST_GETPROCNAMES), std::vector<std::string>{"Purge"});
}

TEST_F(AdminConfiguration, AProcedureListShowsWhatTheUserMayRunOnceTheFlagIsGone) {
    Expect(REQUEST_ADDPROC, Texts({"Purge", ""}), 0);
    Expect(REQUEST_ADDPROC, Texts({"Report", ""}), 0);
    // Only Report gets an entry for Admin. Purge has none, so it can be listed only for as long as
    // the administrator flag counts.
    Expect(REQUEST_ADDPROCUSER, Rights({"Report", "Admin"}, ProcedureRunRight), 0);
    // The flag was checked at login; the session goes on without it.
    ASSERT_TRUE(Server->Configuration().ModifyUser("Admin", "", "", false, 100));
    // The list is worked out from the configuration at the time of the request. The same
    // connection, without a new login, now gets Report alone.
    EXPECT_EQ(Names(REQUEST_GETPROCNAMES), std::vector<std::string>{"Report"});
}

// A schedule with every field set, so that a field lost or swapped on the way is likely to show.
// The times 0.25 and 0.75 are exact in binary and can be compared for equality.
TConfigEvent WeeklyEvent() {
    TConfigEvent event;
    event.Description = "weekly backup";
    event.RunKind = erWeekly;
    event.StartDate = 46000;
    event.EndDate = 46365;
    event.StartTime = 0.25;
    event.EndTime = 0.75;
    event.Interval = 2;
    event.Days = {false, true, false, true, false, false, true};
    // No month has a day 33. The value must come back as it was sent, so a server that clamped or
    // refused it would fail the comparison.
    event.DayOfMonth = 33;
    event.Weekday = 4;
    event.Months = {true, false, false, false, false, false, false, false, false, false, false, true};
    return event;
}

// Covers the fields a client may set. The time of the last run is not among them, and the caller
// reads it separately.
void ExpectSameSchedule(const TConfigEvent& a, const TConfigEvent& b) {
    EXPECT_EQ(a.Description, b.Description);
    EXPECT_EQ(a.RunKind, b.RunKind);
    EXPECT_EQ(a.StartDate, b.StartDate);
    EXPECT_EQ(a.EndDate, b.EndDate);
    EXPECT_EQ(a.StartTime, b.StartTime);
    EXPECT_EQ(a.EndTime, b.EndTime);
    EXPECT_EQ(a.Interval, b.Interval);
    EXPECT_EQ(a.Days, b.Days);
    EXPECT_EQ(a.DayOfMonth, b.DayOfMonth);
    EXPECT_EQ(a.Weekday, b.Weekday);
    EXPECT_EQ(a.Months, b.Months);
}

TEST_F(AdminConfiguration, EventsKeepEveryScheduleFieldAndTheirErrorsNameTheEvent) {
    const TConfigEvent weekly = WeeklyEvent();
    // Puts the name in front of the schedule fields, the layout shared by the add and modify
    // requests. The event is copied into the writer.
    auto event = [](const std::string& name, const TConfigEvent& e) {
        return Texts({name}, [e](TMessageWriter& w) { WriteEventFields(w, e); });
    };
    EXPECT_EQ(Expect(REQUEST_ADDEVENT, event("", weekly), 11305).EventName, "");
    Expect(REQUEST_MODIFYEVENT, event("Backup", weekly), 11306);
    Expect(REQUEST_GETEVENT, Texts({"Backup"}), 11306);
    EXPECT_EQ(Expect(REQUEST_DELETEEVENT, Texts({"Backup"}), 11306).EventName, "Backup");

    Expect(REQUEST_ADDEVENT, event("Backup", weekly), 0);
    Expect(REQUEST_ADDEVENT, event("archive", TConfigEvent{}), 0);
    EXPECT_EQ(Expect(REQUEST_ADDEVENT, event("BACKUP", weekly), 11307).EventName, "BACKUP");
    EXPECT_EQ(Names(REQUEST_GETEVENTNAMES), (std::vector<std::string>{"archive", "Backup"}));

    // A completed run shows as LastRun, which a change keeps.
    ASSERT_TRUE(Server->Configuration().SetEventRunning("Backup", true, 46001.3));
    ASSERT_TRUE(Server->Configuration().SetEventCompleted("Backup"));
    TConfigEvent changed = weekly;
    changed.Description = "fortnightly";
    changed.Days = {true, false, false, false, false, false, false};
    Expect(REQUEST_MODIFYEVENT, event("backup", changed), 0);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETEVENT, Texts({"Backup"})), 0);
    ExpectSameSchedule(ReadEventFields(*Admin_->Reply), changed);
    // The run was started with 46001.3, yet the reply gives 46001.25, which is day 46001 plus the
    // event's start time of 0.25. The value follows the schedule fields in the reply and is its
    // last field.
    EXPECT_EQ(Admin_->Reply->ReadDouble(), 46001.25);
    EXPECT_EQ(Admin_->Reply->Remaining(), 0u);
    Expect(REQUEST_DELETEEVENT, Texts({"Backup"}), 0);
    EXPECT_EQ(Names(REQUEST_GETEVENTNAMES), std::vector<std::string>{"archive"});
}

TEST_F(AdminConfiguration, SettingsRaiseAShortTimeOutAndRetimeTheDeadSessionSweep) {
    ASSERT_TRUE(Server->Configuration().AddUser("Ann", "pw", "", false, 5));
    auto main = MainClient("Ann", "pw");
    main.reset();  // its logged-in session stays, detached
    // The server notices the dropped connection a little later, hence the wait. The count reaches
    // 0 although Admin_ is still connected, so administrator connections are not part of it, and
    // the one session left is Ann's.
    ASSERT_TRUE(Eventually([&] { return Server->GetConnectedSessionCount() == 0; }));
    ASSERT_EQ(Server->GetSessionCount(), 1);

    // Fields written one by one, in their order.
    const std::string temp = Folder.Name("temp");
    ASSERT_EQ(Admin_->Ask(REQUEST_MODIFYCONFIG,
                          [&](TMessageWriter& w) {
                              w.WriteBool(true);
                              w.WriteU16(7);
                              w.WriteU16(10);  // connection time-out
                              w.WriteU16(1);   // dead-session interval
                              w.WriteU16(1);   // dead-session expiration
                              w.WriteU16(9);
                              w.WriteText(temp);
                              // Each address list is preceded by its count, which must match the
                              // number of texts that follow: three here, then one for the blocked
                              // addresses.
                              w.WriteI32(3);
                              for (const char* a : {"10.*", "*", "10.*"}) w.WriteText(a);
                              w.WriteI32(1);
                              w.WriteText("10.0.0.7");
                          }),
              0);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETCONFIG), 0);
    const TConfigSettings settings = ReadSettingsFields(*Admin_->Reply);
    EXPECT_TRUE(settings.DenyLogins);
    EXPECT_EQ(settings.MaxConnections, 7);
    // The 10 that was sent is below the minimum and was raised to 60. The two dead-session values
    // of 1 are kept as they are, and the quick sweep below depends on that.
    EXPECT_EQ(settings.ConnectionTimeout, 60);
    EXPECT_EQ(settings.DeadSessionInterval, 1);
    EXPECT_EQ(settings.DeadSessionExpiration, 1);
    EXPECT_EQ(settings.DeadSessionMax, 9);
    EXPECT_EQ(settings.TempFolder, temp);
    // The list is stored as sent: the order stays and the repeated entry is not dropped.
    EXPECT_EQ(settings.AllowedAddresses, (std::vector<std::string>{"10.*", "*", "10.*"}));
    EXPECT_EQ(settings.BlockedAddresses, std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(Admin_->Reply->Remaining(), 0u);
    // The sweep now runs every second, not every 30.
    EXPECT_TRUE(Eventually([&] { return Server->GetSessionCount() == 0; }));
    EXPECT_TRUE(Logged("Dead session removed"));
}

TEST_F(AdminConfiguration, MalformedFieldsAreRefusedAndChangeNothing) {
    const TConfigSettings before = Server->Configuration().GetSettings();
    // Writes well-formed settings up to the count of allowed addresses and then a single address,
    // so the count is the first thing wrong with the request.
    auto settingsWith = [](int32_t allowedCount) {
        return [allowedCount](TMessageWriter& w) {
            w.WriteBool(false);
            for (int i = 0; i < 5; ++i) w.WriteU16(100);
            w.WriteText("");
            w.WriteI32(allowedCount);
            w.WriteText("*");
        };
    };
    // A writer cuts texts to 255 characters: this one is a raw field.
    const std::vector<uint8_t> longName(256, 'n');
    const std::vector<std::pair<const char*, std::pair<uint16_t, Fill>>> cases = {
        {"negative count", {REQUEST_MODIFYCONFIG, settingsWith(-1)}},
        {"count beyond the data", {REQUEST_MODIFYCONFIG, settingsWith(0x40000000)}},
        {"fields missing", {REQUEST_ADDUSER, Texts({"Eve", "pw"})}},
        {"name past its room", {REQUEST_GETUSER, [&](TMessageWriter& w) { w.WriteField(longName); }}},
        {"rights wider than a u32", {REQUEST_ADDDBUSER, Texts({"Sales", "bob"}, [](auto& w) { w.WriteI64(1); })}},
        {"no record number", {REQUEST_GETLOGRECORD, {}}},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        // All cases share one connection, so each also shows that the one before did not end it.
        // The rights case names a database that does not exist and still gets this code, so the
        // fields are decoded before the owner is looked up.
        EXPECT_EQ(Admin_->Ask(request.first, request.second), VARNOK_UNCOMPRESS);
    }
    const TConfigSettings after = Server->Configuration().GetSettings();
    EXPECT_EQ(after.AllowedAddresses, before.AllowedAddresses);
    EXPECT_EQ(after.ConnectionTimeout, before.ConnectionTimeout);
    // Eve is absent, so the request that broke off after the password added no user.
    EXPECT_EQ(Names(REQUEST_GETUSERNAMES), std::vector<std::string>{"Admin"});  // the connection goes on
}

TEST_F(AdminConfiguration, LogRequestsAskTheProgramsHandlers) {
    // Without handlers the count is 0 and a record comes back zero-filled.
    ASSERT_EQ(Admin_->Ask(REQUEST_GETLOGCOUNT), 0);
    EXPECT_EQ(Admin_->Reply->ReadI32(), 0);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETLOGRECORD, [](auto& w) { w.WriteI32(1); }), 0);
    TLogRecord record;
    // Filled with ones first, so that the zeros compared below can only have come from the reply.
    record.Bytes.fill(0xFF);
    ASSERT_EQ(Admin_->Reply->ReadField(record.Bytes), TLogRecord::Size);
    EXPECT_EQ(record.Bytes, TLogRecord{}.Bytes);

    // The handler captures nothing and gets the fixture back through its context pointer. It
    // counts the log at the moment of the request.
    Installed.Engine.SetOnServerLogCount(this, [](void* c, int32_t& count) {
        count = int32_t(static_cast<AdminConfiguration*>(c)->Log().size());
    });
    Installed.Engine.SetOnServerLogRecord(this, [](void*, int32_t number, TLogRecord& r) {
        TLogFields fields;
        fields.Text = "record " + std::to_string(number);
        fields.UserName = "Admin";
        r = EncodeLogRecord(fields);
    });
    // Taken before the request is sent, so the comparison holds only if asking for the count adds
    // no log entry of its own before the handler runs.
    const int32_t logged = int32_t(Log().size());
    ASSERT_EQ(Admin_->Ask(REQUEST_GETLOGCOUNT), 0);
    EXPECT_EQ(Admin_->Reply->ReadI32(), logged);
    // The number goes to the handler as received.
    for (int32_t number : {1, -5}) {
        ASSERT_EQ(Admin_->Ask(REQUEST_GETLOGRECORD, [number](auto& w) { w.WriteI32(number); }), 0);
        ASSERT_EQ(Admin_->Reply->ReadField(record.Bytes), TLogRecord::Size);
        EXPECT_EQ(DecodeLogRecord(record).Text, "record " + std::to_string(number));
    }
}

TEST_F(AdminConfiguration, ChangesSurviveARestart) {
    Expect(REQUEST_ADDUSER, Texts({"Carol", "carols-pw", "clerk"}, [](auto& w) { w.WriteBool(false); w.WriteU16(3); }), 0);
    Expect(REQUEST_ADDDB, Texts({"Sales", "the shop", ""}), 0);
    Expect(REQUEST_ADDDBUSER, Rights({"Sales", "Carol"}, 0x7), 0);
    Expect(REQUEST_ADDPROC, Texts({"Purge", "empties the bin"}), 0);
    Expect(REQUEST_ADDPROCUSER, Rights({"Purge", "Carol"}, 1), 0);
    Expect(REQUEST_ADDEVENT, Texts({"Backup"}, [](auto& w) { WriteEventFields(w, WeeklyEvent()); }), 0);
    // Starts from the current settings because the request carries all of them; only the two
    // values checked after the restart are changed.
    TConfigSettings settings = Server->Configuration().GetSettings();
    settings.DeadSessionMax = 11;
    settings.BlockedAddresses = {"10.1.*"};
    Expect(REQUEST_MODIFYCONFIG, [&](auto& w) { WriteSettingsFields(w, settings); }, 0);

    // The client goes first, then the server. The old server must be gone before Start creates the
    // next one, which can then know these changes only from what was saved.
    Admin_.reset();
    Server.reset();
    Start();
    Admin_ = Admin();
    EXPECT_EQ(Names(REQUEST_GETUSERNAMES), (std::vector<std::string>{"Admin", "Carol"}));
    EXPECT_TRUE(Server->Configuration().CheckLogin("Carol", "carols-pw"));
    ASSERT_EQ(Admin_->Ask(REQUEST_GETDB, Texts({"Sales"})), 0);
    EXPECT_EQ(Admin_->Reply->ReadText(), "the shop");
    ASSERT_EQ(Admin_->Ask(REQUEST_GETDBUSER, Texts({"Sales", "Carol"})), 0);
    EXPECT_EQ(Admin_->Reply->ReadU32(), 0x7u);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETPROCUSER, Texts({"Purge", "Carol"})), 0);
    EXPECT_EQ(Admin_->Reply->ReadU32(), 1u);
    ASSERT_EQ(Admin_->Ask(REQUEST_GETEVENT, Texts({"Backup"})), 0);
    ExpectSameSchedule(ReadEventFields(*Admin_->Reply), WeeklyEvent());
    ASSERT_EQ(Admin_->Ask(REQUEST_GETCONFIG), 0);
    const TConfigSettings reloaded = ReadSettingsFields(*Admin_->Reply);
    EXPECT_EQ(reloaded.DeadSessionMax, 11);
    EXPECT_EQ(reloaded.BlockedAddresses, std::vector<std::string>{"10.1.*"});
    // The password travelled in the add request, so no log text may contain it; npos means it was
    // not found.
    for (const auto& text : LogTexts()) EXPECT_EQ(text.find("carols-pw"), std::string::npos) << text;
}

}  // namespace
}  // namespace varnok4
