// The test program's form on a remote default session, without a display. A
// first local start makes the program's table (20 records) in a folder that a
// server in this process serves as its configured database "stock"; the
// program then starts with its default session remote and its folder naming
// that database, as when it runs in the database's folder on the server's
// machine: the form's existence test finds the table's file there, and the
// table opens through the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/varnok4/components_unit.h"
#include "apps/varnok4/unit1.h"
#include "apps/test_form.h"
#include "gen4/components/session_component.h"
#include "gen4/components/table.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/main_requests_test_support.h"
#include "gen4/server/remote_session.h"
#include "platform/application.h"
#include "platform/widgets/std_controls.h"

namespace varnok4_test {
namespace {

using namespace platform;
using varnok4::TDataCursor;
using varnok4::TDataDirectory;
using varnok4::TDataSession;
using varnok4::TVARNOKTable;

// One start of the program around one form; `port` 0 keeps the default
// session local, any other makes it remote on that port of 127.0.0.1.
class ProgramStart {
public:
    ProgramStart(const std::string& folder, int port) {
        varnok4::InitializeComponentsUnit();
        if (port != 0) {
            varnok4::TVARNOKSession* session = varnok4::GetDefaultSession();
            session->SetSessionType(varnok4::stRemote);
            session->SetRemoteAddress("127.0.0.1");
            session->SetRemotePort(port);
            session->SetRemoteUser("Ann");
            session->SetRemotePassword("pw");
        }
        Application().OnException = [this](TObject*, const Exception& E) { Errors += E.Message + "\n"; };
        Form = Application().CreateForm<TTestForm>(folder);
    }
    ~ProgramStart() {
        varnok4::FinalizeComponentsUnit();
        DestroyApplication();
    }
    ProgramStart(const ProgramStart&) = delete;
    ProgramStart& operator=(const ProgramStart&) = delete;

    std::string Labels() const { return Form->lblRecno->Caption() + " / " + Form->lblRecordCount->Caption(); }

    TTestForm* Form = nullptr;
    std::string Errors;
};

class RemoteVarnok4 : public MainServerFixture {
protected:
    void SetUp() override {
        MainServerFixture::SetUp();
        Previous = varnok4::RegisterRemoteSessionFactory(&varnok4::CreateRemoteClient);
        ASSERT_NE(getcwd(SavedFolder, sizeof SavedFolder), nullptr);
        {
            ProgramStart local(Folder.Name("stock") + "\\", 0);
            ASSERT_EQ(local.Errors, "");
            ASSERT_EQ(local.Form->VARNOKTable1->RecordCount(), 20);
        }
        // The components' engine is gone: the server's is the process's again.
        varnok4::InstallGlobalEngine(nullptr, &Installed.Engine);
        ASSERT_EQ(chdir(Folder.OsPath.c_str()), 0);
    }
    void TearDown() override {
        Program.reset();
        varnok4::InstallGlobalEngine(nullptr, &Installed.Engine);
        EXPECT_EQ(chdir(SavedFolder), 0);
        varnok4::RegisterRemoteSessionFactory(Previous);
        MainServerFixture::TearDown();
    }
    TVARNOKTable& StartRemote() {
        Program = std::make_unique<ProgramStart>("stock\\", Server->MainPort());
        EXPECT_EQ(Program->Errors, "");
        return *Program->Form->VARNOKTable1;
    }
    static std::vector<std::string> Texts(TVARNOKTable& table) {
        std::vector<std::string> texts;
        for (table.First(); !table.Eof(); table.Next()) texts.push_back(table.FieldByName("EvenOrOdd")->AsString());
        return texts;
    }
    // The key of record `recNo` in the primary index (on RecordID): the
    // dataset's bookmark is the cursor's.
    static std::vector<uint8_t> KeyOf(TVARNOKTable& table, int recNo) {
        table.SetRecNo(recNo);
        const TBookmark bookmark = table.GetBookmark();
        EXPECT_EQ(bookmark.size(), size_t(table.Cursor()->GetBookmarkSize()));
        return std::vector<uint8_t>(bookmark.begin(), bookmark.end());
    }

    std::unique_ptr<ProgramStart> Program;
    char SavedFolder[4096] = {};
    varnok4::TRemoteSessionFactory Previous = nullptr;
};

TEST_F(RemoteVarnok4, OpensItsTableThroughTheServerWithTheCountsAndNumbersOfALocalStart) {
    TVARNOKTable& table = StartRemote();
    EXPECT_TRUE(table.Cursor()->IsRemote());
    EXPECT_TRUE(table.Exclusive());
    EXPECT_EQ(Program->Labels(), "1 / 20");
    std::vector<std::string> expected;
    for (int i = 1; i <= 20; ++i) expected.push_back(i % 2 == 1 ? "ODD" : "EVEN");
    EXPECT_EQ(Texts(table), expected);

    std::vector<int> numbers;
    for (table.First(); !table.Eof(); table.Next()) numbers.push_back(table.RecNo());
    ASSERT_EQ(numbers.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(numbers[size_t(i)], i + 1);
    table.Last();
    EXPECT_EQ(Program->Labels(), "20 / 20");
    EXPECT_EQ(table.MoveBy(-5), -5);
    EXPECT_EQ(Program->Labels(), "15 / 20");
    table.SetRecNo(6);
    EXPECT_EQ(table.RecNo(), 6);
    EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), "EVEN");

    const TBookmark sixth = table.GetBookmark();
    table.First();
    table.GotoBookmark(sixth);
    EXPECT_EQ(Program->Labels(), "6 / 20");
    EXPECT_TRUE(table.Locate("EvenOrOdd", "Odd", {loCaseInsensitive}));
    EXPECT_EQ(table.RecNo(), 1);

    // The server keeps the table exclusive for this program.
    TDataSession* other = Installed.Engine.CreateSession();
    {
        TDataDirectory* database = other->OpenDatabase("other", Folder.Name("stock"), false, false, false);
        TDataCursor cursor(*database);
        cursor.SetTableName("varnok4table");
        ExpectEngineError(varnok4::VARNOK_OSEACCES, [&] { cursor.OpenCursor(); });
    }
    Installed.Engine.FreeSession(other);
}

TEST_F(RemoteVarnok4, FindsRangesAndSwitchesIndexesThroughTheServer) {
    TVARNOKTable& table = StartRemote();
    TDataCursor& cursor = *table.Cursor();
    const std::vector<uint8_t> fifth = KeyOf(table, 5), eighth = KeyOf(table, 8);

    // The range 5..8 on the primary key: four records, numbered from 1.
    cursor.SetRange(true, fifth.data(), 0, eighth.data(), 0);
    table.First();
    EXPECT_EQ(Program->Labels(), "1 / 4");
    EXPECT_EQ(Texts(table), (std::vector<std::string>{"ODD", "EVEN", "ODD", "EVEN"}));
    table.Last();
    EXPECT_EQ(Program->Labels(), "4 / 4");
    cursor.ResetRange();
    table.First();
    EXPECT_EQ(Program->Labels(), "1 / 20");

    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    EXPECT_TRUE(cursor.Find(true, eighth.data(), 0, false, 0, record.data()));
    EXPECT_EQ(cursor.GetRecNo(), 8);

    // Switching the index keeps the view; a name no index has is the server's 10022.
    table.SetRecNo(9);
    table.SwitchToIndex("");
    table.First();
    EXPECT_EQ(Program->Labels(), "1 / 20");
    EXPECT_EQ(ExpectEngineError(varnok4::VARNOK_INVALIDINDEXNAME, [&] { table.SetIndexName("ByNothing"); }).ErrorCode,
              varnok4::VARNOK_INVALIDINDEXNAME);
}

// What the three filter buttons show, clicked in a row after a move to the
// last record: the labels after each click, then the records of the view.
std::vector<std::string> ClickFilterButtons(ProgramStart& program) {
    TTestForm& form = *program.Form;
    TVARNOKTable& table = *form.VARNOKTable1;
    std::vector<std::string> seen;
    for (TButton* button : {form.Button2, form.Button2, form.Button3, form.Button1, form.Button3, form.Button2,
                            form.Button1}) {
        table.Last();
        button->Click();
        std::string shown = button->Caption() + ": " + program.Labels() + " ->";
        for (table.First(); !table.Eof(); table.Next())
            shown += " " + std::to_string(table.RecNo()) + ":" + table.FieldByName("EvenOrOdd")->AsString();
        seen.push_back(shown);
    }
    return seen;
}

// `Filter` with and without the case option, then `OnFilterRecord` beside it
// and alone: the counts, the records, and how often the event was asked.
std::vector<std::string> FilterOptionsAndEvent(ProgramStart& program) {
    TVARNOKTable& table = *program.Form->VARNOKTable1;
    std::vector<std::string> seen;
    auto view = [&](const std::string& step) {
        std::string shown = step + ": " + std::to_string(table.RecordCount()) + " ->";
        for (table.First(); !table.Eof(); table.Next()) shown += " " + table.FieldByName("EvenOrOdd")->AsString();
        seen.push_back(shown);
    };
    table.SetFilter("EvenOrOdd = 'Even'");
    table.SetFilterOptions({});
    table.SetFiltered(true);
    view("case-sensitive");
    table.SetFilterOptions({platform::foCaseInsensitive});
    view("case-insensitive");
    int asked = 0;
    table.SetOnFilterRecord([&](TDataSet& data, bool& accept) {
        ++asked;
        accept = data.FieldByName("EvenOrOdd")->AsString() == "EVEN";
    });
    view("with the event");
    table.SetFilter("");
    table.SetOnFilterRecord([&](TDataSet& data, bool& accept) {
        ++asked;
        accept = data.FieldByName("EvenOrOdd")->AsString() == "ODD";
    });
    view("the event alone");
    seen.push_back("asked " + std::to_string(asked));
    table.SetFiltered(false);
    view("unfiltered");
    return seen;
}

TEST_F(RemoteVarnok4, FilterButtonsShowWhatALocalStartShows) {
    std::vector<std::string> local, localFilters;
    {
        ProgramStart program(Folder.Name("stock") + "\\", 0);
        local = ClickFilterButtons(program);
        localFilters = FilterOptionsAndEvent(program);
        EXPECT_EQ(program.Errors, "");
    }
    varnok4::InstallGlobalEngine(nullptr, &Installed.Engine);
    ASSERT_EQ(local.size(), 7u);
    EXPECT_EQ(local[0].substr(0, 24), "Filter For Even: 2 / 10 ");
    ASSERT_EQ(localFilters.size(), 6u);
    EXPECT_EQ(localFilters[0], "case-sensitive: 0 ->");
    EXPECT_EQ(localFilters[1].substr(0, 24), "case-insensitive: 10 -> ");
    EXPECT_EQ(localFilters[5].substr(0, 18), "unfiltered: 20 -> ");

    TVARNOKTable& table = StartRemote();
    ASSERT_TRUE(table.Cursor()->IsRemote());
    EXPECT_EQ(ClickFilterButtons(*Program), local);
    EXPECT_EQ(FilterOptionsAndEvent(*Program), localFilters);
    EXPECT_EQ(Program->Errors, "");
}

}  // namespace
}  // namespace varnok4_test
