#include "platform/widgets/forms.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>

#include <X11/Xlib.h>

#include "platform/application.h"
#include "platform/widgets/widget_host.h"

namespace platform {

// The FLTK window of a form: passes the close request and the user's resizing to
// the form.
class TFormWindow : public Fl_Double_Window {
public:
    TFormWindow(TForm* form, int x, int y, int w, int h)
        : Fl_Double_Window(x, y, w, h), Form(form) {
        callback([](Fl_Widget*, void* self) { static_cast<TFormWindow*>(self)->CloseRequested(); },
                 this);
    }

    void resize(int x, int y, int w, int h) override {
        Fl_Double_Window::resize(x, y, w, h);
        if (!Placing) Form->WindowResized(x, y, w, h);
    }

    bool Placing = false;  // set while the form itself moves the window

private:
    void CloseRequested() {
        // FLTK also reports Escape as a close request; forms close only when asked.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
        TForm* form = Form;
        RunGuarded(form, [form] { form->Close(); });
    }

    TForm* Form;
};

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner) {
    InstallWidgetHost();  // also for an application made anew
    SetVisible(false);    // a form shows when asked to
    SetBounds(0, 0, 320, 240);
}

TForm::~TForm() { DestroyWindow(); }

void TForm::AfterConstruction() {
    TWinControl::AfterConstruction();
    DoCreate();
}

void TForm::DoCreate() {
    if (OnCreate) RunGuarded(this, [this] { OnCreate(this); });
}

void TForm::Show() {
    if (Window == nullptr) {
        // With the display open the peers measure their texts in the real fonts
        // (labels size themselves to their captions).
        fl_open_display();
        Fl_Group* saved = Fl_Group::current();
        Fl_Group::current(nullptr);
        CreateHandle();
        Fl_Group::current(saved);
        if (FBorderStyle == bsDialog) {
            Window->size_range(Width(), Height(), Width(), Height());
        } else {
            // The user may resize the window; the form lays out its controls again.
            Window->size_range(64, 32);
        }
        if (FPosition == poScreenCenter) {
            int x = 0, y = 0, w = 0, h = 0;
            Fl::screen_work_area(x, y, w, h);
            SetBounds(x + (w - Width()) / 2, y + (h - Height()) / 2, Width(), Height());
        }
    }
    SetVisible(true);
    if (!Window->shown()) Window->show();
    if (FActiveControl != nullptr && FActiveControl->Handle() != nullptr) FActiveControl->Handle()->take_focus();
}

void TForm::SetActiveControl(TControl* control) {
    FActiveControl = control;
    if (control != nullptr && control->Handle() != nullptr) control->Handle()->take_focus();
}

namespace {

// Opens the display unless it is open; false when there is none to open.
bool OpenDisplay() {
    if (fl_display != nullptr) return true;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    fl_open_display(display);
    return true;
}

}  // namespace

TModalResult TForm::ShowModal() {
    FModalResult = mrNone;
    FModal = true;
    struct ModalEnd {
        TForm* Form;
        ~ModalEnd() {
            Form->FModal = false;
            Form->SetVisible(false);
            Form->DestroyWindow();
        }
    } end{this};
    if (WidgetHost().OnShowModal) {
        WidgetHost().OnShowModal(*this);
    } else if (OpenDisplay()) {
        Show();
        Window->set_modal();
        while (FModalResult == mrNone && Window != nullptr && Window->shown() && Visible()) Fl::wait(1e20);
    }
    if (FModalResult == mrNone) FModalResult = mrCancel;
    return FModalResult;
}

void TForm::Hide() { SetVisible(false); }

void TForm::Close() {
    if (FModal) {
        // Closing a modal form is cancelling it.
        if (FModalResult == mrNone) FModalResult = mrCancel;
        return;
    }
    Hide();
    if (Application().MainForm() == this) Application().Terminate();
}

bool TForm::Showing() const { return Window != nullptr && Window->shown() && Visible(); }

Fl_Group* TForm::CreateGroup() {
    Window = new TFormWindow(this, Left(), Top(), Width(), Height());
    return Window;
}

void TForm::UpdatePeer() {
    TControl::UpdatePeer();
    // A window's label is its title, where FLTK reads no symbols.
    if (Window != nullptr) Window->copy_label(AnsiToUtf8(Caption()).c_str());
}

void TForm::UpdatePeerBounds() {
    if (Window != nullptr) {
        auto* window = static_cast<TFormWindow*>(Window);
        window->Placing = true;
        window->resize(Left(), Top(), Width(), Height());
        window->Placing = false;
    }
    TWinControl::UpdatePeerBounds();
}

void TForm::ClearHandle() {
    TWinControl::ClearHandle();
    Window = nullptr;
}

void TForm::WindowResized(int left, int top, int width, int height) {
    ApplyBounds(left, top, width, height);
}

void TForm::DestroyWindow() {
    if (Window == nullptr) return;
    Fl_Window* window = Window;
    ClearHandle();
    delete window;  // frees every peer inside it
}

}  // namespace platform
