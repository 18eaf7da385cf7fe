// The test programs' form without a display, one suite for both programs: the
// components start as the program starts them, the form is made by the
// application in a private folder that stands in for the program's folder,
// and the test reads the labels and the grid as the user would see them.
//
// A program's traits type gives:
//   Form1            the program's form class (a TTestForm over its table);
//   EngineError      its engine's exception type;
//   Start(), Stop()  the start and end of its components around one form;
//   Caption, Version, TableName, IndexCount, TableFiles (the files the table
//                    leaves in the folder, sorted), AccessDenied (the engine's
//                    code for a file another program holds);
//   FilteredPlaces   true when a filtered view keeps each record's place in
//                    the table's order, false when it numbers its records
//                    1 to its count.
// Instantiate with INSTANTIATE_TYPED_TEST_SUITE_P(Name, ProgramFormTest, Traits).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/program_support.h"
#include "platform/application.h"
#include "platform/widgets/db_grid.h"
#include "platform/widgets/db_navigator.h"
#include "platform/widgets/std_controls.h"
#include "platform/widgets/widget_host.h"

namespace varnok_apps_test {

// The start and the end of the program, around one form.
template <class P>
class Program {
public:
    using Form = TFolderForm<typename P::Form1>;

    explicit Program(const std::string& folder) {
        P::Start();
        platform::Application().OnException = [this](platform::TObject*, const platform::Exception& E) {
            const auto* engineError = dynamic_cast<const typename P::EngineError*>(&E);
            ErrorCode = engineError != nullptr ? engineError->ErrorCode : -1;
            Errors += E.Message + "\n";
        };
        TheForm = platform::Application().template CreateForm<Form>(folder);
    }
    ~Program() {
        P::Stop();
        platform::DestroyApplication();
        platform::WidgetHost().OnConfirm = nullptr;
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // "recno / count" as the labels read.
    std::string Labels() const { return TheForm->lblRecno->Caption() + " / " + TheForm->lblRecordCount->Caption(); }
    // The texts of the grid's rows.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int r = 0; r < TheForm->DBGrid1->RowCount(); ++r) rows.push_back(TheForm->DBGrid1->CellText(0, r));
        return rows;
    }

    Form* TheForm = nullptr;
    std::string Errors;  // messages the application was asked to show
    int ErrorCode = 0;   // engine code of the last one; -1 for other errors
};

inline std::vector<std::string> Alternating(int count, const std::string& first, const std::string& second) {
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) rows.push_back(i % 2 == 0 ? first : second);
    return rows;
}

// The three views of the filter buttons.
enum class View { All, Even, Odd };

template <class P>
class ProgramFormTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Folder.Os.empty()); }

    std::vector<std::string> TableFiles() const { return Folder.FilesStartingWith(P::TableName); }
    // The labels on the `index`-th record (from 0) of a view of `count` records.
    static std::string LabelsAt(View view, int index, int count) {
        int place = index + 1;
        if (P::FilteredPlaces && view == View::Even) place = 2 * index + 2;
        if (P::FilteredPlaces && view == View::Odd) place = 2 * index + 1;
        return std::to_string(place) + " / " + std::to_string(count);
    }
    static std::vector<std::string> RowsOf(View view) {
        if (view == View::All) return Alternating(20, "ODD", "EVEN");
        return std::vector<std::string>(10, view == View::Even ? "EVEN" : "ODD");
    }

    TempFolder Folder;
};

TYPED_TEST_SUITE_P(ProgramFormTest);

TYPED_TEST_P(ProgramFormTest, FirstStartCreatesTheTableAndShowsTwentyRecords) {
    Program<TypeParam> program(this->Folder.Engine());
    auto& form = *program.TheForm;
    ASSERT_EQ(program.Errors, "");
    EXPECT_EQ(form.Caption(), TypeParam::Caption);
    // The data and index files; no BLOB file (the table has no BLOB field),
    // and nothing a restructure left behind.
    EXPECT_EQ(this->TableFiles(), TypeParam::TableFiles);

    auto& table = *form.VARNOKTable1;
    EXPECT_TRUE(table.Active());
    EXPECT_TRUE(table.Exclusive());
    EXPECT_EQ(table.EngineVersion(), TypeParam::Version);
    EXPECT_EQ(table.IndexDefs().Count(), TypeParam::IndexCount);
    ASSERT_EQ(form.DBGrid1->ColumnCount(), 1);
    EXPECT_EQ(form.DBGrid1->ColumnTitle(0), "EvenOrOdd");
    EXPECT_EQ(program.Rows(), Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(form.DBGrid1->Row(), 0);
    EXPECT_EQ(program.Labels(), "1 / 20");

    // Record n holds ODD for odd n; the labels follow the moves.
    table.Last();
    EXPECT_EQ(program.Labels(), "20 / 20");
    EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), "EVEN");
    table.Prior();
    EXPECT_EQ(program.Labels(), "19 / 20");
    EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), "ODD");
}

// The tool bar takes the top 41 pixels of the client area and the grid the
// rest, where every record of the table fits.
TYPED_TEST_P(ProgramFormTest, ToolBarOnTopAndGridBelowShowEveryRecord) {
    using platform::TRect;
    Program<TypeParam> program(this->Folder.Engine());
    auto& form = *program.TheForm;
    EXPECT_EQ(form.BoundsRect(), (TRect{254, 204, 254 + 649, 204 + 425}));
    EXPECT_EQ(form.ClientWidth(), 649);
    EXPECT_EQ(form.ClientHeight(), 425);
    EXPECT_EQ(form.Panel1->BoundsRect(), (TRect{0, 0, 649, 41}));
    EXPECT_EQ(form.DBGrid1->BoundsRect(), (TRect{0, 41, 649, 425}));
    EXPECT_EQ(form.DBGrid1->VisibleRowCount(), 20);
    EXPECT_EQ(form.DBGrid1->RowCount(), 20);
    EXPECT_EQ(form.Button1->Caption(), "No Filter");
    EXPECT_EQ(form.Button2->Caption(), "Filter For Even");
    EXPECT_EQ(form.Button3->Caption(), "Filter For Odd");
}

// The form's lookup of the data file must find it whatever case the engine
// gave its name, or the second start would append twenty more records.
TYPED_TEST_P(ProgramFormTest, SecondStartOpensTheTableAndAddsNothing) {
    { Program<TypeParam> first(this->Folder.Engine()); }
    Program<TypeParam> second(this->Folder.Engine());
    ASSERT_EQ(second.Errors, "");
    EXPECT_EQ(second.TheForm->VARNOKTable1->RecordCount(), 20);
    EXPECT_EQ(second.Rows(), Alternating(20, "ODD", "EVEN"));
    EXPECT_EQ(second.Labels(), "1 / 20");
    EXPECT_EQ(this->TableFiles(), TypeParam::TableFiles);
}

TYPED_TEST_P(ProgramFormTest, FilterButtonsSwitchTheViewAndTheLabelsFollow) {
    Program<TypeParam> program(this->Folder.Engine());
    auto& form = *program.TheForm;
    auto& table = *form.VARNOKTable1;
    const struct {
        platform::TButton* button;
        View view;
    } steps[] = {
        {form.Button2, View::Even}, {form.Button2, View::Even},  // already filtered: back to the first
        {form.Button3, View::Odd},  {form.Button1, View::All}, {form.Button1, View::All},
        {form.Button3, View::Odd},  {form.Button2, View::Even},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.button->Caption() + " after " + program.Labels());
        // Clicked after a move away from the first record, so the labels must
        // come from the click's own scrolls.
        table.Last();
        step.button->Click();
        const std::vector<std::string> rows = this->RowsOf(step.view);
        const int count = int(rows.size());
        EXPECT_EQ(program.Labels(), this->LabelsAt(step.view, 0, count));
        EXPECT_EQ(program.Rows(), rows);
        EXPECT_EQ(form.DBGrid1->Row(), 0);
        table.Last();
        EXPECT_EQ(program.Labels(), this->LabelsAt(step.view, count - 1, count));
        EXPECT_EQ(table.FieldByName("EvenOrOdd")->AsString(), rows.back());
        table.Prior();
        EXPECT_EQ(program.Labels(), this->LabelsAt(step.view, count - 2, count));
    }
    EXPECT_EQ(program.Errors, "");
}

TYPED_TEST_P(ProgramFormTest, NavigatorMovesShowInTheLabels) {
    using namespace platform;
    Program<TypeParam> program(this->Folder.Engine());
    auto& form = *program.TheForm;
    TDBNavigator& navigator = *form.DBNavigator1;
    const struct {
        TButton* filter;  // clicked first
        TNavigateBtn move;
        View view;
        int index;            // of the record the move reaches, in the view
        const char* current;  // the grid's current row
    } moves[] = {
        {form.Button1, nbLast, View::All, 19, "EVEN"}, {nullptr, nbPrior, View::All, 18, "ODD"},
        {nullptr, nbFirst, View::All, 0, "ODD"},       {nullptr, nbNext, View::All, 1, "EVEN"},
        {form.Button2, nbLast, View::Even, 9, "EVEN"}, {nullptr, nbPrior, View::Even, 8, "EVEN"},
        {nullptr, nbFirst, View::Even, 0, "EVEN"},     {form.Button3, nbLast, View::Odd, 9, "ODD"},
        {nullptr, nbPrior, View::Odd, 8, "ODD"},
    };
    for (const auto& m : moves) {
        if (m.filter != nullptr) m.filter->Click();
        SCOPED_TRACE(program.Labels() + " then button " + std::to_string(m.move));
        ASSERT_TRUE(navigator.ButtonEnabled(m.move));
        navigator.BtnClick(m.move);
        EXPECT_EQ(program.Labels(), this->LabelsAt(m.view, m.index, m.view == View::All ? 20 : 10));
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

TYPED_TEST_P(ProgramFormTest, ProgramFolderIsTheFolderOfTheRunningProgram) {
    using Form1 = typename TypeParam::Form1;
    Program<TypeParam> program(this->Folder.Engine());
    Form1& form = *program.TheForm;
    const std::string folder = form.Form1::ProgramFolder();
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string expected(buffer, static_cast<size_t>(n));
    expected.erase(expected.rfind('/') + 1);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(folder, expected);
}

// A second program started on the folder while the first holds the table is
// refused by the engine: the table is opened exclusively.
TYPED_TEST_P(ProgramFormTest, SecondProgramIsRefusedWhileTheTableIsHeld) {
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
            Program<TypeParam> second(this->Folder.Engine());
            result = std::to_string(second.ErrorCode) + "|" + second.Errors + "|" + second.Labels();
        }
        const bool written = write(report[1], result.data(), result.size()) == ssize_t(result.size());
        _exit(written ? 0 : 3);
    }
    close(go[0]);
    close(report[1]);

    Program<TypeParam> first(this->Folder.Engine());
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

    // The access-denied error shown, and the labels as the form left them.
    EXPECT_EQ(result.substr(0, result.find('|')), std::to_string(TypeParam::AccessDenied)) << result;
    EXPECT_NE(result.find("VARNOK Engine Error # 11013 "), std::string::npos) << result;
    EXPECT_NE(result.find("|1 / 20"), std::string::npos) << result;
    // The first program keeps its table.
    EXPECT_EQ(first.Labels(), "1 / 20");
    EXPECT_EQ(first.TheForm->VARNOKTable1->RecordCount(), 20);
}

REGISTER_TYPED_TEST_SUITE_P(ProgramFormTest, FirstStartCreatesTheTableAndShowsTwentyRecords,
                            ToolBarOnTopAndGridBelowShowEveryRecord, SecondStartOpensTheTableAndAddsNothing,
                            FilterButtonsSwitchTheViewAndTheLabelsFollow, NavigatorMovesShowInTheLabels,
                            ProgramFolderIsTheFolderOfTheRunningProgram, SecondProgramIsRefusedWhileTheTableIsHeld);

}  // namespace varnok_apps_test
