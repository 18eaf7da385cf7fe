// The test program's form without a display: the components start as the
// program starts them, the form is made by the application in a private
// folder that stands in for the program's folder, and the test reads the
// labels and the grid as the user would see them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/varnok4/components_unit.h"
#include "apps/varnok4/unit1.h"
#include "apps/test_form.h"
#include "apps/varnok4_support.h"
#include "gen4/components/table.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/os.h"
#include "platform/application.h"
#include "platform/program_path.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/std_controls.h"
#include "platform/widgets/widget_host.h"

namespace varnok4_test {
namespace {

using namespace platform;
using varnok4::TForm1;

// The start and the end of the program, around one form.
class Program {
public:
    explicit Program(const std::string& folder) {
        varnok4::InitializeComponentsUnit();
        Application().OnException = [this](TObject*, const Exception& E) {
            const auto* engineError = dynamic_cast<const varnok4::EVARNOKEngineError*>(&E);
            ErrorCode = engineError != nullptr ? engineError->ErrorCode : -1;
            Errors += E.Message + "\n";
        };
        Form = Application().CreateForm<TTestForm>(folder);
    }
    ~Program() {
        varnok4::FinalizeComponentsUnit();
        DestroyApplication();
        WidgetHost().OnConfirm = nullptr;
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // "recno / count" as the labels read.
    std::string Labels() const {
        return Form->lblRecno->Caption() + " / " + Form->lblRecordCount->Caption();
    }
    // The texts of the grid's rows.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int r = 0; r < Form->DBGrid1->RowCount(); ++r) rows.push_back(Form->DBGrid1->CellText(0, r));
        return rows;
    }

    TTestForm* Form = nullptr;
    std::string Errors;  // messages the application was asked to show
    int ErrorCode = 0;   // engine code of the last one; -1 for other errors
};

std::vector<std::string> Alternating(int count, const std::string& first, const std::string& second) {
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) rows.push_back(i % 2 == 0 ? first : second);
    return rows;
}

class Varnok4FormTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Folder.Os.empty()); }
    TempFolder Folder;
};

TEST_F(Varnok4FormTest, FirstStartCreatesTheTableAndShowsTwentyRecords) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    ASSERT_EQ(program.Errors, "");
    EXPECT_EQ(form.Caption(), "VARNOK 4.26 TEST");
    EXPECT_TRUE(Folder.Has(DataFile));
    EXPECT_TRUE(Folder.Has(IndexFile));
    EXPECT_FALSE(Folder.Has(BlobFile));  // the table has no BLOB field

    EXPECT_TRUE(form.VARNOKTable1->Active());
    EXPECT_TRUE(form.VARNOKTable1->Exclusive());
    ASSERT_EQ(form.DBGrid1->ColumnCount(), 1);
    EXPECT_EQ(form.DBGrid1->ColumnTitle(0), "EvenOrOdd");
    EXPECT_EQ(program.Rows(), Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(form.DBGrid1->Row(), 0);
    EXPECT_EQ(program.Labels(), "1 / 20");
}

// The tool bar takes the top 41 pixels of the client area and the grid the
// rest, where every record of the table fits.
TEST_F(Varnok4FormTest, ToolBarOnTopAndGridBelowShowEveryRecord) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    EXPECT_EQ(form.BoundsRect(), (TRect{254, 204, 254 + 649, 204 + 425}));
    EXPECT_EQ(form.Panel1->BoundsRect(), (TRect{0, 0, 649, 41}));
    EXPECT_EQ(form.DBGrid1->BoundsRect(), (TRect{0, 41, 649, 425}));
    EXPECT_EQ(form.DBGrid1->VisibleRowCount(), 20);
    EXPECT_EQ(form.DBGrid1->RowCount(), 20);
}

TEST_F(Varnok4FormTest, SecondStartOpensTheTableAndAddsNothing) {
    { Program first(Folder.Engine()); }
    Program second(Folder.Engine());
    ASSERT_EQ(second.Errors, "");
    EXPECT_EQ(second.Form->VARNOKTable1->RecordCount(), 20);
    EXPECT_EQ(second.Rows(), Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(second.Labels(), "1 / 20");
}

TEST_F(Varnok4FormTest, FilterButtonsSwitchTheView) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    // Each step clicks a button, after a move away from the first record, so
    // the labels must come from the click's own scrolls.
    const struct {
        TButton* button;
        const char* labels;  // the first visible record keeps its place in the index
        std::vector<std::string> rows;
    } steps[] = {
        {form.Button2, "2 / 10", std::vector<std::string>(10, "EVEN")},
        {form.Button2, "2 / 10", std::vector<std::string>(10, "EVEN")},  // already filtered: back to the first
        {form.Button3, "1 / 10", std::vector<std::string>(10, "ODD")},
        {form.Button1, "1 / 20", Alternating(20, "ODD", "EVEN")},
        {form.Button1, "1 / 20", Alternating(20, "ODD", "EVEN")},
        {form.Button3, "1 / 10", std::vector<std::string>(10, "ODD")},
        {form.Button2, "2 / 10", std::vector<std::string>(10, "EVEN")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.button->Caption() + " after " + program.Labels());
        form.VARNOKTable1->Last();
        step.button->Click();
        EXPECT_EQ(program.Labels(), step.labels);
        EXPECT_EQ(program.Rows(), step.rows);
        EXPECT_EQ(form.DBGrid1->Row(), 0);
    }
    EXPECT_EQ(program.Errors, "");
}

TEST_F(Varnok4FormTest, NavigatorMovesShowInTheLabels) {
    Program program(Folder.Engine());
    TTestForm& form = *program.Form;
    TDBNavigator& navigator = *form.DBNavigator1;
    const struct {
        TButton* filter;  // clicked first
        TNavigateBtn move;
        const char* labels;
        const char* current;  // the grid's current row
    } moves[] = {
        {form.Button1, nbLast, "20 / 20", "EVEN"},
        {nullptr, nbPrior, "19 / 20", "ODD"},
        {nullptr, nbFirst, "1 / 20", "ODD"},
        {nullptr, nbNext, "2 / 20", "EVEN"},
        {form.Button2, nbLast, "20 / 10", "EVEN"},
        {nullptr, nbPrior, "18 / 10", "EVEN"},
        {nullptr, nbFirst, "2 / 10", "EVEN"},
        {form.Button3, nbLast, "19 / 10", "ODD"},
        {nullptr, nbPrior, "17 / 10", "ODD"},
    };
    for (const auto& m : moves) {
        if (m.filter != nullptr) m.filter->Click();
        SCOPED_TRACE(program.Labels() + " then button " + std::to_string(m.move));
        ASSERT_TRUE(navigator.ButtonEnabled(m.move));
        navigator.BtnClick(m.move);
        EXPECT_EQ(program.Labels(), m.labels);
        EXPECT_EQ(form.DBGrid1->CellText(0, form.DBGrid1->Row()), m.current);
    }

    // Deleting through the navigator asks first; only a yes deletes, and the
    // labels follow the move the deletion makes.
    form.Button1->Click();
    bool answer = false;
    WidgetHost().OnConfirm = [&answer](const std::string& question) {
        EXPECT_EQ(question, "Delete record?");
        return answer;
    };
    navigator.BtnClick(nbDelete);
    EXPECT_EQ(program.Labels(), "1 / 20");
    answer = true;
    navigator.BtnClick(nbDelete);
    EXPECT_EQ(program.Labels(), "1 / 19");
    EXPECT_EQ(program.Rows(), Alternating(19, "EVEN", "ODD"));
    EXPECT_EQ(program.Errors, "");
}

TEST_F(Varnok4FormTest, ProgramFolderIsTheFolderOfTheRunningProgram) {
    Program program(Folder.Engine());
    const std::string folder = program.Form->TForm1::ProgramFolder();
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string expected(buffer, static_cast<size_t>(n));
    expected.erase(expected.rfind('/') + 1);
    for (char& c : expected) {
        if (c == '/') c = '\\';
    }
    EXPECT_EQ(folder, expected);
}

// A second program started on the folder while the first holds the table is
// refused by the engine: the table is opened exclusively.
TEST_F(Varnok4FormTest, SecondProgramIsRefusedWhileTheTableIsHeld) {
    int go[2];
    int report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    // The child is forked before this process starts anything, so it starts
    // the components on its own, as another program would.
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

    // The error shown, and the labels as the form left them.
    EXPECT_EQ(result.substr(0, result.find('|')), std::to_string(varnok4::VARNOK_OSEACCES)) << result;
    EXPECT_NE(result.find("VARNOK Engine Error # 11013 "), std::string::npos) << result;
    EXPECT_NE(result.find("|1 / 20"), std::string::npos) << result;
    // The first program keeps its table.
    EXPECT_EQ(first.Labels(), "1 / 20");
    EXPECT_EQ(first.Form->VARNOKTable1->RecordCount(), 20);
}

}  // namespace
}  // namespace varnok4_test
