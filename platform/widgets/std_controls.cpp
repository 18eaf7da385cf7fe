#include "platform/widgets/std_controls.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Return_Button.H>

#include "platform/widgets/forms.h"

namespace platform {

// ---------------------------------------------------------------------------
// TPanel

TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner) {
    SetBounds(0, 0, 185, 41);
}

Fl_Group* TPanel::CreateGroup() {
    auto* group = new Fl_Group(WindowX(), WindowY(), Width(), Height());
    group->box(FL_THIN_UP_BOX);
    return group;
}

// ---------------------------------------------------------------------------
// TLabel

namespace {

// A label's peer draws its text from its very left edge. FLTK's own boxes
// indent a left-aligned label by 3 pixels, which would put the text 3 pixels
// right of where the form places it and let it run past the right edge of the
// area the label measured, where nothing clears it when the caption shrinks.
class TLabelPeer : public Fl_Box {
public:
    using Fl_Box::Fl_Box;
    void draw() override {
        draw_box();
        draw_label(x(), y(), w(), h(), align());
    }
};

}  // namespace

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
    AdjustSize();
}

void TLabel::SetAutoSize(bool value) {
    if (value == IsAutoSize) return;
    IsAutoSize = value;
    AdjustSize();
}

void TLabel::AdjustSize() {
    if (!IsAutoSize) return;
    const TFont font = Font();
    SetBounds(Left(), Top(), TextWidth(font, Caption()), TextHeight(font));
}

void TLabel::CreateHandle() {
    auto* box = new TLabelPeer(WindowX(), WindowY(), Width(), Height());
    box->box(FL_NO_BOX);
    box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP);
    Peer = box;
    UpdatePeer();
    if (!Visible()) box->hide();
    if (!Enabled()) box->deactivate();
}

void TLabel::UpdatePeer() {
    // The size follows the caption and the font; a display measures them exactly.
    AdjustSize();
    TControl::UpdatePeer();
}

// ---------------------------------------------------------------------------
// TButton

TButton::TButton(TComponent* AOwner) : TControl(AOwner) {
    SetBounds(0, 0, 75, 25);
}

void TButton::Click() {
    if (FModalResult != mrNone) {
        if (TForm* form = ParentForm()) form->SetModalResult(FModalResult);
    }
    if (OnClick) OnClick(this);
}

void TButton::CreateHandle() {
    Fl_Button* button = FDefault ? new Fl_Return_Button(WindowX(), WindowY(), Width(), Height())
                                 : new Fl_Button(WindowX(), WindowY(), Width(), Height());
    if (FCancel) button->shortcut(FL_Escape);
    button->box(FL_UP_BOX);
    button->callback(
        [](Fl_Widget*, void* self) {
            auto* button = static_cast<TButton*>(self);
            RunGuarded(button, [button] { button->Click(); });
        },
        this);
    Peer = button;
    UpdatePeer();
    if (!Visible()) button->hide();
    if (!Enabled()) button->deactivate();
}

}  // namespace platform
