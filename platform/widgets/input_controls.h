// Controls for input: the single-line edit and the group box.
//
// A `TEdit` holds its text itself, so a form's handlers run without a display;
// while shown, the user's typing comes back into the text and runs OnChange,
// as setting the text from code does. An edit with a password character shows
// that character for every character typed and treats its text as a secret:
// every text it lets go of (replaced, cleared, or left when the edit goes) is
// overwritten first, and so is its peer's copy when the window goes.
#pragma once

#include <string>

#include "platform/widgets/controls.h"

namespace platform {

class TEdit : public TControl {
public:
    explicit TEdit(TComponent* AOwner);
    ~TEdit() override;

    const std::string& Text() const { return FText; }
    // Runs OnChange when the text differs.
    void SetText(const std::string& value);
    void Clear() { SetText({}); }
    // 0 shows the text; any other character hides it behind that character.
    char PasswordChar() const { return FPasswordChar; }
    void SetPasswordChar(char value) { FPasswordChar = value; }
    // Makes this the active control of its form (and gives it the keyboard
    // focus while shown).
    void SetFocus();
    bool Focused();

    TNotifyEvent OnChange;

protected:
    void CreateHandle() override;
    void ClearHandle() override;

private:
    // Takes the peer's text after the user changed it.
    void PeerChanged();
    // Overwrites the text's storage when it is a secret.
    void Forget(std::string& text) const;

    std::string FText;
    char FPasswordChar = 0;
};

// A framed area with a caption at its top that groups controls.
class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* AOwner);

protected:
    Fl_Group* CreateGroup() override;
};

}  // namespace platform
