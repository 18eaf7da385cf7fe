/*
 * Implements a single-line text edit and a captioned group frame on FLTK peers. The edit keeps its
 * text in FText, which outlives the peer: SetText pushes changes to the peer, and PeerChanged
 * brings typing back. When a password character is set, old copies in both places are overwritten
 * before being replaced or released.
 */
#include "platform/widgets/input_controls.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>

#include <cstring>

#include "platform/widgets/forms.h"

namespace platform {

// ---------------------------------------------------------------------------
// TEdit

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner) {
    SetBounds(0, 0, 121, 21);
    SetColor(clWindow);
}

TEdit::~TEdit() {
    // Called here because a base class destructor could no longer reach this class's override.
    ClearHandle();
    Forget(FText);
}

void TEdit::Forget(std::string& text) const {
    // Text of an ordinary edit is left as it is.
    if (FPasswordChar == 0) return;
    // The storage beyond the length may still hold an earlier, longer text.
    text.resize(text.capacity());
    // Unlike memset, explicit_bzero is not optimized away. With a length of 3 and a capacity of
    // 30, all 30 bytes are cleared.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

void TEdit::SetText(const std::string& value) {
    // Setting the same text again does not fire OnChange, so a handler may set it without
    // recursing endlessly.
    if (value == FText) return;
    Forget(FText);
    FText = value;
    if (auto* input = static_cast<Fl_Input*>(Peer)) {
        if (input->value() != nullptr && std::strcmp(input->value(), FText.c_str()) != 0) {
            if (FPasswordChar != 0 && input->size() > 0)
                explicit_bzero(const_cast<char*>(input->value()), size_t(input->size()));
            input->value(FText.c_str());
        }
    }
    if (OnChange) OnChange(this);
}

void TEdit::SetFocus() {
    // The form remembers the control even before it has a peer, and Show gives it the focus later.
    if (TForm* form = ParentForm()) form->SetActiveControl(this);
    else if (Peer != nullptr) Peer->take_focus();
}

bool TEdit::Focused() {
    if (Peer != nullptr) return Fl::focus() == Peer;
    TForm* form = ParentForm();
    return form != nullptr && form->ActiveControl() == this;
}

void TEdit::PeerChanged() {
    auto* input = static_cast<Fl_Input*>(Peer);
    const std::string typed(input->value(), size_t(input->size()));
    // FText is updated from the peer without writing back to it, so the cursor is not disturbed.
    if (typed == FText) return;
    Forget(FText);
    FText = typed;
    if (OnChange) OnChange(this);
}

void TEdit::CreateHandle() {
    Fl_Input* input = FPasswordChar != 0 ? new Fl_Secret_Input(WindowX(), WindowY(), Width(), Height())
                                         : new Fl_Input(WindowX(), WindowY(), Width(), Height());
    input->value(FText.c_str());
    // Reports each change as it is typed, not only when the focus leaves.
    input->when(FL_WHEN_CHANGED);
    input->callback(
        [](Fl_Widget*, void* self) {
            auto* edit = static_cast<TEdit*>(self);
            RunGuarded(edit, [edit] { edit->PeerChanged(); });
        },
        this);
    Peer = input;
    UpdatePeer();
    // An edit shows no caption; its text is its content.
    input->label(nullptr);
    if (!Visible()) input->hide();
    if (!Enabled()) input->deactivate();
}

void TEdit::ClearHandle() {
    if (auto* input = static_cast<Fl_Input*>(Peer)) {
        // The peer's copy of a secret goes with the window: overwrite it first.
        if (FPasswordChar != 0 && input->size() > 0)
            explicit_bzero(const_cast<char*>(input->value()), size_t(input->size()));
    }
    TControl::ClearHandle();
}

// ---------------------------------------------------------------------------
// TGroupBox

TGroupBox::TGroupBox(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 185, 105); }

Fl_Group* TGroupBox::CreateGroup() {
    auto* group = new Fl_Group(WindowX(), WindowY(), Width(), Height());
    group->box(FL_ENGRAVED_FRAME);
    // FLTK draws a label outside its widget unless FL_ALIGN_INSIDE is given; this keeps the
    // caption within the frame's top left corner.
    group->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    return group;
}

}  // namespace platform
