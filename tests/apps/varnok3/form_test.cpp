// varnok3's form without a display: the components start as the program
// starts them, the form is made by the application in a private folder that
// stands in for the program's folder, and the test reads the labels and the
// grid as the user would see them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/varnok3/varnok3_test_support.h"
#include "gen3/components/dialogs/password_dialog.h"
#include "gen3/components/session_component.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "platform/application.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/std_controls.h"

namespace varnok3_test {
namespace {

using namespace platform;

// The start and the end of the program, around one form.
class Program {
public:
    explicit Program(const std::string& folder) {
        varnok3::ComponentsStartup();
        varnok3::InstallSessionDialogs();
        Application().OnException = [this](TObject*, const Exception& E) {
            const auto* engineError = dynamic_cast<const varnok3::EVARNOKEngineError*>(&E);
            ErrorCode = engineError != nullptr ? engineError->ErrorCode : -1;
            Errors += E.Message + "\n";
        };
        Form = Application().CreateForm<TTestForm>(folder);
    }
    ~Program() {
        varnok3::ComponentsShutdown();
        DestroyApplication();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string Labels() const { return Form->lblRecno->Caption() + " / " + Form->lblRecordCount->Caption(); }
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int r = 0; r < Form->DBGrid1->RowCount(); ++r) rows.push_back(Form->DBGrid1->CellText(0, r));
        return rows;
    }

    TTestForm* Form = nullptr;
    std::string Errors;
    int ErrorCode = 0;
};

std::vector<std::string> Alternating(int count, const std::string& first, const std::string& second) {
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) rows.push_back(i % 2 == 0 ? first : second);
    return rows;
}

class Varnok3FormTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Folder.Os.empty()); }
    TempFolder Folder;
};

TEST_F(Varnok3FormTest, FirstStartCreatesTheTableAndShowsTwentyRecordsInInsertionOrder) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    ASSERT_EQ(program.Errors, "");
    EXPECT_EQ(form.Caption(), "VARNOK 3.27 TEST");
    EXPECT_EQ(FilesIn(Folder), TableFiles);  // no BLOB file, no backups of the restructure

    varnok3::TVARNOKTable& table = *form.VARNOKTable1;
    EXPECT_TRUE(table.Active());
    EXPECT_TRUE(table.Exclusive());
    EXPECT_EQ(table.EngineVersion(), "3.27");
    EXPECT_EQ(table.IndexDefs().Count(), 0);
    ASSERT_EQ(form.DBGrid1->ColumnCount(), 1);
    EXPECT_EQ(form.DBGrid1->ColumnTitle(0), "EvenOrOdd");
    EXPECT_EQ(program.Rows(), Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(program.Labels(), "1 / 20");

    // Record n holds ODD for odd n; the labels follow the moves.
    table.Last();
    EXPECT_EQ(program.Labels(), "20 / 20");
    EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), "EVEN");
    table.Prior();
    EXPECT_EQ(program.Labels(), "19 / 20");
    EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), "ODD");
}

// The same window as varnok4's: a client area of 649 x 425, the tool bar on
// top and the grid below.
TEST_F(Varnok3FormTest, LayoutIsTheTestFormsLayout) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    EXPECT_EQ(form.ClientWidth(), 649);
    EXPECT_EQ(form.ClientHeight(), 425);
    EXPECT_EQ(form.Panel1->BoundsRect(), (TRect{0, 0, 649, 41}));
    EXPECT_EQ(form.DBGrid1->BoundsRect(), (TRect{0, 41, 649, 425}));
    EXPECT_EQ(form.Button1->Caption(), "No Filter");
    EXPECT_EQ(form.Button2->Caption(), "Filter For Even");
    EXPECT_EQ(form.Button3->Caption(), "Filter For Odd");
}

// The filter buttons: with a filter the visible records are numbered 1 to
// their count (record order, no index), and the labels follow every scroll.
TEST_F(Varnok3FormTest, FilterButtonsSwitchTheViewAndTheLabelsFollow) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    varnok3::TVARNOKTable& table = *form.VARNOKTable1;
    const struct {
        TButton* button;
        const char* labels;
        std::vector<std::string> rows;
        const char* lastLabels;  // after moving to the last record
    } steps[] = {
        {form.Button2, "1 / 10", std::vector<std::string>(10, "EVEN"), "10 / 10"},
        {form.Button2, "1 / 10", std::vector<std::string>(10, "EVEN"), "10 / 10"},  // again: back to the first
        {form.Button3, "1 / 10", std::vector<std::string>(10, "ODD"), "10 / 10"},
        {form.Button1, "1 / 20", Alternating(20, "ODD", "EVEN"), "20 / 20"},
        {form.Button1, "1 / 20", Alternating(20, "ODD", "EVEN"), "20 / 20"},
        {form.Button3, "1 / 10", std::vector<std::string>(10, "ODD"), "10 / 10"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.button->Caption() + " after " + program.Labels());
        step.button->Click();
        EXPECT_EQ(program.Labels(), step.labels);
        EXPECT_EQ(program.Rows(), step.rows);
        EXPECT_EQ(form.DBGrid1->Row(), 0);
        table.Last();
        EXPECT_EQ(program.Labels(), step.lastLabels);
        EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), step.rows.back());
        table.Prior();
        EXPECT_EQ(program.Labels(), std::to_string(step.rows.size() - 1) + " / " + std::to_string(step.rows.size()));
    }
    EXPECT_EQ(program.Errors, "");
}

// The engine names the data file "varnok3table.DAT"; the form's lookup of
// "varnok3table.dat" must still find it, or the second start would append
// twenty more records.
TEST_F(Varnok3FormTest, SecondStartOpensTheTableAndAddsNothing) {
    { Program first(Folder.Engine()); }
    Program second(Folder.Engine());
    ASSERT_EQ(second.Errors, "");
    EXPECT_EQ(second.Form->VARNOKTable1->RecordCount(), 20);
    EXPECT_EQ(second.Rows(), Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(second.Labels(), "1 / 20");
    EXPECT_EQ(FilesIn(Folder), TableFiles);
}

// A second program started on the folder while the first holds the table is
// refused by the engine: the table is opened exclusively.
TEST_F(Varnok3FormTest, SecondProgramIsRefusedWhileTheTableIsHeld) {
    int go[2];
    int report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    // Forked before this process starts anything, so the child starts the
    // components on its own, as another program would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        close(report[0]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        std::string result;
        {
            Program second(Folder.Engine());
            result = std::to_string(second.ErrorCode) + "|" + second.Errors + "|" + second.Labels();
        }
        const bool written = write(report[1], result.data(), result.size()) == ssize_t(result.size());
        _exit(written ? 0 : 3);
    }
    close(go[0]);
    close(report[1]);

    Program first(Folder.Engine());
    ASSERT_EQ(first.Errors, "");
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) result.append(buffer, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(result.substr(0, result.find('|')), std::to_string(varnok3::VARNOK_OSEACCES)) << result;
    EXPECT_NE(result.find("VARNOK Engine Error # 11013 "), std::string::npos) << result;
    EXPECT_EQ(first.Labels(), "1 / 20");
    EXPECT_EQ(first.Form->VARNOKTable1->RecordCount(), 20);
}

}  // namespace
}  // namespace varnok3_test
