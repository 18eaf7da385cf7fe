/*
 * Builds the login form and runs it modally, carrying the two strings into its edits and back out.
 * The buttons need no click handlers, as each hands its modal result to the form, and that result
 * decides whether the edits are read.
 */
#include "platform/widgets/login_dialog.h"

#include "platform/application.h"
#include "platform/widgets/input_controls.h"
#include "platform/widgets/std_controls.h"

namespace platform {

TRemoteLoginForm::TRemoteLoginForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("RemoteLoginDialog");
    SetCaption("Remote Login");
    SetBorderStyle(bsDialog);
    SetPosition(poScreenCenter);
    SetBounds(0, 0, 281, 129);
    UserNameLabel = Insert<TLabel>("UserNameLabel");
    // Zero width and height suffice because the label sizes itself to its caption and font when
    // its peer is made.
    UserNameLabel->SetBounds(12, 15, 0, 0);
    UserNameLabel->SetCaption("&User name:");
    UserNameEdit = Insert<TEdit>("UserNameEdit");
    UserNameEdit->SetBounds(100, 12, 169, 21);
    PasswordLabel = Insert<TLabel>("PasswordLabel");
    PasswordLabel->SetBounds(12, 51, 0, 0);
    PasswordLabel->SetCaption("&Password:");
    PasswordEdit = Insert<TEdit>("PasswordEdit");
    PasswordEdit->SetPasswordChar('*');
    PasswordEdit->SetBounds(100, 48, 169, 21);
    OKButton = Insert<TButton>("OKButton");
    OKButton->SetBounds(113, 92, 75, 25);
    OKButton->SetCaption("OK");
    OKButton->SetDefault(true);
    OKButton->SetModalResult(mrOk);
    CancelButton = Insert<TButton>("CancelButton");
    // Ends at 194 + 75 = 269, level with the edits (100 + 169), which leaves 12 pixels of the 281.
    CancelButton->SetBounds(194, 92, 75, 25);
    CancelButton->SetCaption("Cancel");
    CancelButton->SetCancel(true);
    CancelButton->SetModalResult(mrCancel);
}

bool RemoteLoginDialog(std::string& UserName, std::string& Password) {
    ComponentPtr<TRemoteLoginForm> form(CreateOwned<TRemoteLoginForm>(Application()));
    form->UserNameEdit->SetText(UserName);
    form->PasswordEdit->SetText(Password);
    // Starts the user in the password edit when a user name is already filled in.
    form->SetActiveControl(UserName.empty() ? form->UserNameEdit : form->PasswordEdit);
    if (form->ShowModal() != mrOk) return false;
    UserName = form->UserNameEdit->Text();
    Password = form->PasswordEdit->Text();
    return true;
}

}  // namespace platform
