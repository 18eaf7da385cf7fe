// The table password dialog: the modal form a session shows when a table needs
// a password and no OnPassword handler is assigned.
//
// The user adds passwords to the session's list and removes them from it; the
// passwords go only to that list (compared exactly), never to a log or a
// message, and the dialog's edit overwrites every text it held once the
// dialog goes.
#pragma once

#include "platform/widgets/forms.h"

namespace platform {
class TButton;
class TEdit;
class TGroupBox;
}  // namespace platform

namespace varnok3 {

class TVARNOKSession;

class TVARNOKPasswordDialog : public platform::TForm {
public:
    explicit TVARNOKPasswordDialog(platform::TComponent* AOwner);

    // The session the handlers work with.
    TVARNOKSession* Session = nullptr;
    // A password was added while the dialog is open.
    bool Added = false;

    platform::TGroupBox* GroupBox1;
    platform::TEdit* Edit;
    platform::TButton* AddButton;
    platform::TButton* RemoveButton;
    platform::TButton* RemoveAllButton;
    platform::TButton* OKButton;
    platform::TButton* CancelButton;

    // Add and Remove are enabled exactly when Edit holds text; OK when Edit
    // holds text or a password was added.
    void EditChange(platform::TObject* Sender);
    void AddButtonClick(platform::TObject* Sender);
    void RemoveButtonClick(platform::TObject* Sender);
    void RemoveAllButtonClick(platform::TObject* Sender);
    // Adds Edit's text; the button's modal result then closes the dialog.
    void OKButtonClick(platform::TObject* Sender);

private:
    TVARNOKSession& RequireSession() const;
};

// Shows the dialog modally for the session (owned by the application, freed
// afterwards whatever happens); true when it closed with OK.
bool ShowPasswordDialog(TVARNOKSession* Session);

// Makes this dialog and the platform's remote-login dialog the ones sessions
// show (SessionDialogs, session_component.h).
void InstallSessionDialogs();

}  // namespace varnok3
