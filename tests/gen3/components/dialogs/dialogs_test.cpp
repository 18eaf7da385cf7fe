/*
 * Checks that the password and remote login dialogs pass the user's answers to the session and
 * drop them on cancel. InstallSessionDialogs connects the dialogs to the session, so a call such
 * as GetPassword creates a form and shows it modally. The OnShowModal hook then runs in place of
 * the user: it fills in the edits and clicks a button, and the modal result decides what the
 * session call returns. The hook and the installed dialogs are shared by the whole process, so
 * TearDown resets both.
 */
#include <gtest/gtest.h>

#include <string>

#include "gen3/components/dialogs/password_dialog.h"
#include "gen3/components/session_component.h"
#include "platform/application.h"
#include "platform/widgets/input_controls.h"
#include "platform/widgets/login_dialog.h"
#include "platform/widgets/std_controls.h"
#include "platform/widgets/widget_host.h"

namespace varnok3 {
namespace {

using namespace platform;

// The dialogs run without a display: the host's OnShowModal plays the user.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ComponentsStartup();
        InstallSessionDialogs();
    }
    void TearDown() override {
        // A hook left in place would answer the forms of later tests, possibly through references
        // to locals that are gone.
        WidgetHost().OnShowModal = nullptr;
        SessionDialogs() = {};
        ComponentsShutdown();
    }
    static TVARNOKSession& Session() { return *DefaultSessionComponent(); }
};

TEST_F(DialogTest, PasswordDialogLayoutAndHandlers) {
    ComponentPtr<TVARNOKPasswordDialog> dialog(CreateOwned<TVARNOKPasswordDialog>(Application()));
    dialog->Session = &Session();
    EXPECT_EQ(dialog->Caption(), "Enter password");
    EXPECT_EQ(dialog->ClientWidth(), 273);
    EXPECT_EQ(dialog->ClientHeight(), 132);
    EXPECT_EQ(dialog->ActiveControl(), dialog->Edit);
    EXPECT_EQ(dialog->Edit->PasswordChar(), '*');
    EXPECT_EQ(dialog->Edit->Parent(), dialog->GroupBox1);
    EXPECT_EQ(dialog->OKButton->BoundsRect(), (TRect{109, 98, 184, 123}));
    EXPECT_TRUE(dialog->OKButton->Default());
    EXPECT_TRUE(dialog->CancelButton->Cancel());
    EXPECT_FALSE(dialog->OKButton->Enabled());
    EXPECT_FALSE(dialog->AddButton->Enabled());
    EXPECT_TRUE(dialog->RemoveAllButton->Enabled());

    dialog->Edit->SetText("Secret");
    EXPECT_TRUE(dialog->AddButton->Enabled());
    EXPECT_TRUE(dialog->RemoveButton->Enabled());
    EXPECT_TRUE(dialog->OKButton->Enabled());
    // Add stores the password and empties the edit, which disables Add again. OK stays enabled
    // because Added is now set, although it was disabled for the same empty edit at the start.
    dialog->AddButton->Click();
    EXPECT_TRUE(dialog->Added);
    EXPECT_EQ(dialog->Edit->Text(), "");
    EXPECT_FALSE(dialog->AddButton->Enabled());
    EXPECT_TRUE(dialog->OKButton->Enabled());  // a password was added
    EXPECT_TRUE(Session().DataSession()->PasswordExists("Secret"));

    dialog->Edit->SetText("secret");
    dialog->RemoveButton->Click();  // exact: "Secret" stays
    EXPECT_TRUE(Session().DataSession()->PasswordExists("Secret"));
    dialog->Edit->SetText("Other");
    dialog->RemoveAllButton->Click();
    EXPECT_EQ(Session().DataSession()->PasswordCount(), 0u);
    EXPECT_EQ(dialog->ModalResult(), mrNone);  // Remove all keeps the dialog open
    EXPECT_EQ(dialog->Edit->Text(), "Other");
}

TEST_F(DialogTest, TheSessionAsksThroughThePasswordDialog) {
    WidgetHost().OnShowModal = [](TForm& form) {
        auto& edit = dynamic_cast<TEdit&>(*form.FindChildControl("Edit"));
        // The text has to go in before the click, since OK is disabled while the edit is empty and
        // nothing was added.
        edit.SetText("TablePass");
        dynamic_cast<TButton&>(*form.FindChildControl("OKButton")).Click();
    };
    EXPECT_TRUE(Session().GetPassword());
    // Add was not clicked: OK by itself also stores the text still in the edit.
    EXPECT_TRUE(Session().DataSession()->PasswordExists("TablePass"));

    WidgetHost().OnShowModal = [](TForm& form) {
        dynamic_cast<TButton&>(*form.FindChildControl("CancelButton")).Click();
    };
    EXPECT_FALSE(Session().GetPassword());
    // Nobody answering is cancelling.
    WidgetHost().OnShowModal = [](TForm&) {};
    EXPECT_FALSE(Session().GetPassword());
}

TEST_F(DialogTest, RemoteLoginDialogHandsBackTheNamesOnlyOnOK) {
    std::string shownUser, shownPassword;
    WidgetHost().OnShowModal = [&](TForm& form) {
        auto& login = dynamic_cast<TRemoteLoginForm&>(form);
        shownUser = login.UserNameEdit->Text();
        shownPassword = login.PasswordEdit->Text();
        EXPECT_EQ(login.PasswordEdit->PasswordChar(), '*');
        login.UserNameEdit->SetText("admin");
        login.PasswordEdit->SetText("s3cret");
        login.OKButton->Click();
    };
    std::string user = "guest", password = "old";
    // The limits of 255 are far above the lengths of both answers, so the names come back uncut.
    EXPECT_TRUE(Session().DoRemoteLogin(user, 255, password, 255));
    EXPECT_EQ(shownUser, "guest");
    EXPECT_EQ(shownPassword, "old");
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "s3cret");

    WidgetHost().OnShowModal = [](TForm& form) {
        auto& login = dynamic_cast<TRemoteLoginForm&>(form);
        login.UserNameEdit->SetText("intruder");
        login.Close();  // the window's close request cancels
    };
    // Closing the form without OK discards the typed "intruder", so user keeps the "admin" written
    // by the first call.
    EXPECT_FALSE(RemoteLoginDialog(user, password));
    EXPECT_EQ(user, "admin");
}

}  // namespace
}  // namespace varnok3
