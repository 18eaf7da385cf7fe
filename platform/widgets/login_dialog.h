// The remote-login dialog: asks the user for the user name and the password
// with which a program logs in to a database server.
//
// The dialog shows the names it is given, lets the user change them, and
// writes them back only when closed with OK. The password is a secret: its edit
// shows '*' for every character, and the dialog's own copies are overwritten
// before they are let go.
#pragma once

#include <string>

#include "platform/widgets/forms.h"

namespace platform {

class TButton;
class TEdit;
class TLabel;

class TRemoteLoginForm : public TForm {
public:
    explicit TRemoteLoginForm(TComponent* AOwner);

    TLabel* UserNameLabel;
    TEdit* UserNameEdit;
    TLabel* PasswordLabel;
    TEdit* PasswordEdit;
    TButton* OKButton;
    TButton* CancelButton;
};

// Shows the dialog modally with UserName and Password; true when closed with
// OK, and then both hold what the user entered. Cancel leaves them unchanged.
bool RemoteLoginDialog(std::string& UserName, std::string& Password);

}  // namespace platform
