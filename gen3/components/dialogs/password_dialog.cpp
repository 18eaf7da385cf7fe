/*
 * Builds a modal form whose buttons change a session's password list, and installs it as the
 * dialog sessions fall back on. ShowPasswordDialog creates the form, hands it the session and runs
 * it; the button handlers reach that session through RequireSession. Add, Remove and Remove all
 * act on the session at once, so closing with Cancel does not undo them. The result only tells the
 * caller whether the form closed with OK.
 */
#include "gen3/components/dialogs/password_dialog.h"

#include "gen3/components/session_component.h"
#include "platform/application.h"
#include "platform/exceptions.h"
#include "platform/widgets/input_controls.h"
#include "platform/widgets/login_dialog.h"
#include "platform/widgets/std_controls.h"

namespace varnok3 {

using namespace platform;

TVARNOKPasswordDialog::TVARNOKPasswordDialog(TComponent* AOwner) : TForm(AOwner) {
    SetName("VARNOKPasswordDialog");
    SetCaption("Enter password");
    SetBorderStyle(bsDialog);
    SetPosition(poScreenCenter);
    SetClientWidth(273);
    SetClientHeight(132);
    GroupBox1 = Insert<TGroupBox>("GroupBox1");
    GroupBox1->SetBounds(8, 8, 257, 81);
    GroupBox1->SetCaption("Password");
    Edit = GroupBox1->Insert<TEdit>("Edit");
    Edit->SetBounds(16, 18, 225, 21);
    Edit->SetPasswordChar('*');
    Edit->OnChange = [this](TObject* sender) { EditChange(sender); };
    AddButton = GroupBox1->Insert<TButton>("AddButton");
    AddButton->SetBounds(16, 46, 65, 25);
    AddButton->SetCaption("&Add");
    AddButton->SetEnabled(false);
    AddButton->OnClick = [this](TObject* sender) { AddButtonClick(sender); };
    RemoveButton = GroupBox1->Insert<TButton>("RemoveButton");
    RemoveButton->SetBounds(88, 46, 65, 25);
    RemoveButton->SetCaption("&Remove");
    RemoveButton->SetEnabled(false);
    RemoveButton->OnClick = [this](TObject* sender) { RemoveButtonClick(sender); };
    RemoveAllButton = GroupBox1->Insert<TButton>("RemoveAllButton");
    RemoveAllButton->SetBounds(160, 46, 81, 25);
    RemoveAllButton->SetCaption("Re&move all");
    // This button is not disabled at the start, unlike Add and Remove, because it needs no text
    // from Edit.
    RemoveAllButton->OnClick = [this](TObject* sender) { RemoveAllButtonClick(sender); };
    OKButton = Insert<TButton>("OKButton");
    OKButton->SetBounds(109, 98, 75, 25);
    OKButton->SetCaption("&OK");
    OKButton->SetDefault(true);
    OKButton->SetEnabled(false);
    OKButton->SetModalResult(mrOk);
    OKButton->OnClick = [this](TObject* sender) { OKButtonClick(sender); };
    CancelButton = Insert<TButton>("CancelButton");
    CancelButton->SetBounds(190, 98, 75, 25);
    CancelButton->SetCaption("Cancel");
    CancelButton->SetCancel(true);
    CancelButton->SetModalResult(mrCancel);
    SetActiveControl(Edit);
}

// Turns a missing session into an EInvalidCast, so a handler stops before it touches the list or
// Edit.
TVARNOKSession& TVARNOKPasswordDialog::RequireSession() const {
    if (Session == nullptr) throw EInvalidCast();
    return *Session;
}

void TVARNOKPasswordDialog::EditChange(TObject*) {
    const bool hasText = !Edit->Text().empty();
    AddButton->SetEnabled(hasText);
    RemoveButton->SetEnabled(hasText);
    // Added stays true after Remove and Remove all, so one successful Add keeps OK available even
    // with an empty Edit.
    OKButton->SetEnabled(hasText || Added);
}

void TVARNOKPasswordDialog::AddButtonClick(TObject*) {
    RequireSession().AddPassword(Edit->Text());
    // Set before Clear, so that an EditChange for the emptied text already finds it true and
    // leaves OK enabled. An exception from AddPassword skips this and keeps the typed text.
    Added = true;
    Edit->Clear();
    Edit->SetFocus();
}

void TVARNOKPasswordDialog::RemoveButtonClick(TObject*) {
    RequireSession().RemovePassword(Edit->Text());
    Edit->Clear();
    Edit->SetFocus();
}

void TVARNOKPasswordDialog::RemoveAllButtonClick(TObject*) {
    RequireSession().RemoveAllPasswords();
    Edit->SetFocus();
}

void TVARNOKPasswordDialog::OKButtonClick(TObject*) { RequireSession().AddPassword(Edit->Text()); }

bool ShowPasswordDialog(TVARNOKSession* Session) {
    ComponentPtr<TVARNOKPasswordDialog> dialog(CreateOwned<TVARNOKPasswordDialog>(Application()));
    // Must come before ShowModal: the constructor leaves Session null, and the handlers raise
    // without it.
    dialog->Session = Session;
    return dialog->ShowModal() == mrOk;
}

void InstallSessionDialogs() {
    SessionDialogs().Password = ShowPasswordDialog;
    SessionDialogs().RemoteLogin = RemoteLoginDialog;
}

}  // namespace varnok3
