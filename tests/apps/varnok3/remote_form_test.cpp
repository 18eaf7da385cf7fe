// varnok3's form on a remote default session, without a display. A first
// local start makes the program's table (20 records) in a folder that a
// server in this process serves as its database "stock"; the program then
// starts with its default session remote and its folder naming that
// database, as when it runs in the database's folder on the server's
// machine: the form's existence test finds the table's file there, and the
// table opens through the server. What the form shows must be what a local
// start shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/program_form_tests.h"
#include "apps/varnok3/varnok3_test_support.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/cursor/remote/serving_filters_blobs.h"
#include "gen3/engine/cursor/remote/serving_records.h"
#include "gen3/engine/tables/serving_peer.h"

namespace varnok3_test {
namespace {

using varnok_apps_test::Program;

constexpr const char* User = "ann";
constexpr const char* Password = "Stock-9";

// varnok3 whose default session logs in to the server at `Port`.
struct RemoteVarnok3Program : Varnok3Program {
    static inline int Port = 0;
    static inline int LoginsAsked = 0;
    static void Start() {
        Varnok3Program::Start();
        varnok3::TVARNOKSession& session = *varnok3::DefaultSessionComponent();
        session.SetSessionType(varnok3::stRemote);
        session.SetRemoteType(varnok3::rtInternet);
        session.SetRemotePort(Port);
        session.SetRemoteUser(User);
        // The password comes from the login event, as a user would type it.
        session.OnRemoteLogin = [](platform::TObject*, std::string&, std::string& password, bool&) {
            ++LoginsAsked;
            password = Password;
        };
    }
};

// What the three filter buttons show, clicked in a row after a move to the
// last record: the labels after each click, then the records of the view
// with the labels on each.
template <class P>
std::vector<std::string> ClickFilterButtons(Program<P>& program) {
    auto& form = *program.TheForm;
    auto& table = *form.VARNOKTable1;
    std::vector<std::string> seen;
    for (platform::TButton* button :
         {form.Button2, form.Button2, form.Button3, form.Button1, form.Button3, form.Button2, form.Button1}) {
        table.Last();
        button->Click();
        std::string shown = button->Caption() + ": " + program.Labels() + " ->";
        for (table.First(); !table.Eof(); table.Next())
            shown += " " + program.Labels() + ":" + table.FieldByName("EvenOrOdd")->AsString();
        seen.push_back(shown);
    }
    return seen;
}

class RemoteVarnok3 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Folder.Os.empty());
        std::filesystem::create_directory(Folder.Os + "/stock");
        {
            Program<Varnok3Program> local(Folder.Engine() + "stock\\");
            ASSERT_EQ(local.Errors, "");
            ASSERT_EQ(local.TheForm->VARNOKTable1->RecordCount(), 20);
            Local = ClickFilterButtons(local);
        }
        Peer = std::make_unique<varnok3::testing::TServingPeer>();
        Peer->AddDatabase("stock", Folder.Engine() + "stock\\");
        Peer->SetLogin(User, Password);
        Cursors = std::make_unique<varnok3::testing::TServingCursors>(*Peer);
        Records = std::make_unique<varnok3::testing::TServingRecords>(*Peer, *Cursors);
        Filters = std::make_unique<varnok3::testing::TServingFiltersAndBlobs>(*Peer, *Cursors, 31100);
        RemoteVarnok3Program::Port = Peer->Port();
        RemoteVarnok3Program::LoginsAsked = 0;
        ASSERT_NE(getcwd(SavedFolder, sizeof SavedFolder), nullptr);
        ASSERT_EQ(chdir(Folder.Os.c_str()), 0);
    }
    void TearDown() override {
        Remote.reset();
        EXPECT_EQ(chdir(SavedFolder), 0);
        Filters.reset();
        Records.reset();
        Cursors.reset();
        Peer.reset();
    }

    varnok_apps_test::TempFolder Folder;
    std::vector<std::string> Local;  // what a local start showed
    std::unique_ptr<varnok3::testing::TServingPeer> Peer;
    std::unique_ptr<varnok3::testing::TServingCursors> Cursors;
    std::unique_ptr<varnok3::testing::TServingRecords> Records;
    std::unique_ptr<varnok3::testing::TServingFiltersAndBlobs> Filters;
    std::unique_ptr<Program<RemoteVarnok3Program>> Remote;
    char SavedFolder[4096] = {};
};

TEST_F(RemoteVarnok3, TheFormShowsThroughTheServerWhatALocalStartShows) {
    Remote = std::make_unique<Program<RemoteVarnok3Program>>("stock\\");
    ASSERT_EQ(Remote->Errors, "");
    EXPECT_EQ(RemoteVarnok3Program::LoginsAsked, 1);
    auto& table = *Remote->TheForm->VARNOKTable1;
    ASSERT_NE(table.Cursor(), nullptr);
    EXPECT_TRUE(table.Cursor()->IsRemote());
    EXPECT_EQ(Remote->TheForm->Caption(), "VARNOK 3.27 TEST");
    EXPECT_EQ(Remote->Labels(), "1 / 20");
    EXPECT_EQ(Remote->Rows(), varnok_apps_test::Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(Peer->Served(5), 1);  // the database "stock", opened on the server

    ASSERT_EQ(Local.size(), 7u);
    EXPECT_EQ(Local[0].substr(0, 24), "Filter For Even: 1 / 10 ");
    EXPECT_EQ(ClickFilterButtons(*Remote), Local);
    EXPECT_EQ(Remote->Errors, "");
    // The second start added nothing on the server's side either.
    EXPECT_EQ(table.RecordCount(), 20);
}

}  // namespace
}  // namespace varnok3_test
