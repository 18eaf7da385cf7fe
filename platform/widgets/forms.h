// Forms: the top-level windows of a program.
//
// A form is a component, made through the component factories (the
// application's `CreateForm` for a program's forms). It is built in its
// constructor: a program's form class inserts its controls and sets their
// places, captions and fonts, as a stored form description would, and creates
// the components it owns. Once construction is complete, `AfterConstruction`
// runs OnCreate, so the handler sees every control. Nothing here needs a
// display until the form is shown.
//
// While shown, the form owns one FLTK window that holds every peer. The user's
// close request (the window manager's WM_DELETE_WINDOW, or the close button)
// closes the form the same way `Close` does; closing the main form ends the
// application's message loop.
//
// Modal showing. `ShowModal` shows the form above the others and runs the
// message loop until something sets its `ModalResult` (a button with a modal
// result, or closing the form, which gives mrCancel); the window then goes and
// the result is returned. Without a display nobody can answer, so the result
// is mrCancel, the answer that changes nothing; tests answer through the host's
// `OnShowModal` (widget_host.h), which gets the form instead of a window.
#pragma once

#include <memory>
#include <string>

#include "platform/widgets/controls.h"

class Fl_Window;

namespace platform {

// The result of a modal showing.
using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;

enum TFormBorderStyle { bsSizeable, bsDialog };
enum TPosition { poDesigned, poScreenCenter };

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    void AfterConstruction() override;

    // The form's place on the screen and its client size; the form has no frame
    // of its own, so the client area is the whole form.
    int ClientWidth() const override { return Width(); }
    int ClientHeight() const override { return Height(); }
    void SetClientWidth(int value) { SetWidth(value); }
    void SetClientHeight(int value) { SetHeight(value); }

    TNotifyEvent OnCreate;
    // Runs OnCreate; an exception from it goes to the application's handler and
    // the form stays.
    void DoCreate();

    // Creates the window with every control's peer, and shows it.
    void Show();
    // Hides the window; the form keeps its state.
    void Hide();
    // Closes the form: hides it and, for the main form, ends the message loop.
    void Close();
    bool Showing() const;

    // Shows the form modally; see the file comment.
    TModalResult ShowModal();
    TModalResult ModalResult() const { return FModalResult; }
    void SetModalResult(TModalResult value) { FModalResult = value; }
    bool Modal() const { return FModal; }

    // A dialog border keeps the window's size; poScreenCenter centres the
    // window on the screen when it is shown.
    TFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle value) { FBorderStyle = value; }
    TPosition Position() const { return FPosition; }
    void SetPosition(TPosition value) { FPosition = value; }
    // The control that has the keyboard focus (a control of this form, or null).
    TControl* ActiveControl() const { return FActiveControl; }
    void SetActiveControl(TControl* control);

protected:
    Fl_Group* CreateGroup() override;
    void UpdatePeer() override;
    void UpdatePeerBounds() override;
    void ClearHandle() override;

private:
    friend class TFormWindow;
    // The window was resized by the user: take its size and lay out again.
    void WindowResized(int left, int top, int width, int height);
    // Destroys the window with every peer in it.
    void DestroyWindow();

    Fl_Window* Window = nullptr;  // owned; FLTK frees the peers inside it with it
    TModalResult FModalResult = mrNone;
    bool FModal = false;  // inside ShowModal
    TFormBorderStyle FBorderStyle = bsSizeable;
    TPosition FPosition = poDesigned;
    TControl* FActiveControl = nullptr;  // a control below this form; not owned
};

}  // namespace platform
