/*
 * Draws a row of buttons with FLTK and turns clicks on them into calls on a linked dataset.
 * Dataset notifications arrive through the data link and lead to UpdateButtons, which recomputes
 * the shared ButtonStates array and passes it on to the peers. A click travels the other way: the
 * peer's callback calls BtnClick, which consults ButtonStates before acting. The states are kept
 * even with no peers, which exist between CreateHandle and ClearHandle.
 */
#include "platform/widgets/db_navigator.h"

#include "platform/data_source.h"
#include "platform/dataset.h"
#include "platform/widgets/widget_host.h"

// After the dataset headers: Xlib's macros (DisplayWidth) would hide members.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/fl_draw.H>

namespace platform {

// The navigator's link to its data source: every change of state, data or
// position may enable or disable buttons.
class TNavDataLink : public TDataLink {
public:
    explicit TNavDataLink(TDBNavigator* navigator) : Navigator(navigator) {}

protected:
    // The arguments of these notifications are ignored, because UpdateButtons reads everything it
    // needs afresh from the dataset.
    void ActiveChanged() override { Navigator->UpdateButtons(); }
    void DataSetChanged() override { Navigator->UpdateButtons(); }
    void DataSetScrolled(int) override { Navigator->UpdateButtons(); }
    void EditingChanged() override { Navigator->UpdateButtons(); }
    void RecordChanged(TField*) override { Navigator->UpdateButtons(); }

private:
    // Not owned; the navigator owns this link, so the pointer stays valid for the link's life.
    TDBNavigator* Navigator;
};

namespace {

// A navigator button: a raised button with its action's picture.
class TNavButtonPeer : public Fl_Button {
public:
    TNavButtonPeer(TDBNavigator* navigator, TNavigateBtn kind, int x, int y, int w, int h)
        : Fl_Button(x, y, w, h), Navigator(navigator), Kind(kind) {
        box(FL_UP_BOX);
        down_box(FL_DOWN_BOX);
        // FLTK takes a plain function pointer, so the lambda captures nothing and gets the button
        // back through the user data. The action runs inside RunGuarded, on behalf of the
        // navigator.
        callback([](Fl_Widget*, void* self) {
            auto* button = static_cast<TNavButtonPeer*>(self);
            RunGuarded(button->Navigator, [button] { button->Navigator->BtnClick(button->Kind); });
        }, this);
    }

    void draw() override {
        draw_box(value() ? down_box() : box(), color());
        // active_r also looks at the parents, so disabling the whole group greys the pictures too.
        const Fl_Color ink = active_r() ? FL_BLACK : fl_inactive(FL_BLACK);
        fl_color(ink);
        // The picture is drawn around the centre and moves one pixel right and down while pressed:
        // a 24 by 25 button at 0,0 has its centre at 12,12, or 13,13 when held down.
        const int cx = x() + w() / 2 + (value() ? 1 : 0);
        const int cy = y() + h() / 2 + (value() ? 1 : 0);
        switch (Kind) {
            case nbFirst:
                fl_rectf(cx - 4, cy - 4, 2, 9);
                fl_polygon(cx + 3, cy - 4, cx - 1, cy, cx + 3, cy + 4);
                break;
            case nbPrior:
                fl_polygon(cx + 2, cy - 4, cx - 2, cy, cx + 2, cy + 4);
                break;
            case nbNext:
                fl_polygon(cx - 2, cy - 4, cx + 2, cy, cx - 2, cy + 4);
                break;
            case nbLast:
                fl_polygon(cx - 3, cy - 4, cx + 1, cy, cx - 3, cy + 4);
                fl_rectf(cx + 3, cy - 4, 2, 9);
                break;
            case nbInsert:
                fl_rectf(cx - 4, cy - 1, 9, 2);
                fl_rectf(cx - 1, cy - 4, 2, 9);
                break;
            case nbDelete:
                fl_rectf(cx - 4, cy - 1, 9, 2);
                break;
            case nbEdit:
                fl_polygon(cx - 4, cy + 2, cx, cy - 2, cx + 4, cy + 2);
                break;
            case nbPost:
                fl_line_style(FL_SOLID, 2);
                fl_line(cx - 4, cy, cx - 1, cy + 3, cx + 4, cy - 3);
                // The line style is global to FLTK drawing, so it is put back to the default
                // before anything else draws, the focus box included.
                fl_line_style(0);
                break;
            case nbCancel:
                fl_line_style(FL_SOLID, 2);
                fl_line(cx - 3, cy - 3, cx + 3, cy + 3);
                fl_line(cx - 3, cy + 3, cx + 3, cy - 3);
                fl_line_style(0);
                break;
            case nbRefresh:
                // A circular arrow: three quarters of a ring and its head.
                fl_line_style(FL_SOLID, 2);
                // Angles run counterclockwise from three o'clock, so 90 to 360 leaves the upper
                // right quarter open for the arrow head.
                fl_arc(cx - 4, cy - 4, 9, 9, 90, 360);
                fl_line_style(0);
                fl_polygon(cx, cy - 7, cx + 3, cy - 4, cx, cy - 1);
                break;
        }
        if (Fl::focus() == this) draw_focus();
    }

private:
    TDBNavigator* Navigator;
    TNavigateBtn Kind;
};

}  // namespace

TDBNavigator::TDBNavigator(TComponent* AOwner)
    : TControl(AOwner), Link(std::make_unique<TNavDataLink>(this)) {
    SetBounds(0, 0, 240, 25);
}

// The link goes first: leaving its data source it still tells this navigator.
TDBNavigator::~TDBNavigator() { Link.reset(); }

TDataSource* TDBNavigator::DataSource() const { return Link->DataSource(); }

void TDBNavigator::SetDataSource(TDataSource* Value) {
    Link->SetDataSource(Value);
    // Recomputed here as well, so the states fit the new source whether or not the link sent a
    // notification.
    UpdateButtons();
}

TRect TDBNavigator::ButtonRect(TNavigateBtn button) const {
    // Spread the width evenly; the buttons meet without gaps.
    const int left = Width() * button / kNavigateButtonCount;
    // The same formula as the next button's left edge, multiplying before dividing, so rounding
    // leaves no gap and the last button ends exactly at Width(). With a width of 125, button 1
    // spans 12 to 25 and button 2 spans 25 to 37.
    const int right = Width() * (button + 1) / kNavigateButtonCount;
    return {left, 0, right, Height()};
}

void TDBNavigator::BtnClick(TNavigateBtn button) {
    // Every state needs an active dataset to be true, so this test also keeps the calls below from
    // running on a null one, provided UpdateButtons has seen the latest change.
    if (!ButtonStates[button]) return;
    TDataSet* dataSet = Link->DataSet();
    switch (button) {
        case nbFirst: dataSet->First(); break;
        case nbPrior: dataSet->Prior(); break;
        case nbNext: dataSet->Next(); break;
        case nbLast: dataSet->Last(); break;
        case nbInsert: dataSet->Insert(); break;
        case nbDelete:
            if (!ConfirmDelete || WidgetHost().Confirm("Delete record?")) dataSet->Delete();
            break;
        case nbEdit: dataSet->Edit(); break;
        case nbPost: dataSet->Post(); break;
        case nbCancel: dataSet->Cancel(); break;
        case nbRefresh: dataSet->Refresh(); break;
    }
}

void TDBNavigator::UpdateButtons() {
    // Link can be null here: reset() in the destructor clears the pointer before deleting the
    // link, and a notification sent during that deletion then counts as having no dataset.
    TDataSet* dataSet = Link && Link->Active() ? Link->DataSet() : nullptr;
    const bool active = dataSet != nullptr;
    const bool canModify = active && dataSet->CanModify();
    const bool editing = active && Link->Editing();
    const bool up = active && !dataSet->Bof();
    const bool down = active && !dataSet->Eof();
    // Being at both ends at once means there are no records. Delete is then disabled, while insert
    // and edit stay available.
    const bool empty = active && dataSet->Bof() && dataSet->Eof();
    ButtonStates[nbFirst] = up;
    ButtonStates[nbPrior] = up;
    ButtonStates[nbNext] = down;
    ButtonStates[nbLast] = down;
    ButtonStates[nbInsert] = canModify;
    ButtonStates[nbDelete] = canModify && !empty;
    ButtonStates[nbEdit] = canModify && !editing;
    ButtonStates[nbPost] = canModify && editing;
    ButtonStates[nbCancel] = canModify && editing;
    ButtonStates[nbRefresh] = active && !editing;
    for (int i = 0; i < kNavigateButtonCount; ++i) {
        // Without peers only the states are updated, which is enough for ButtonEnabled and
        // BtnClick.
        if (Buttons[i] == nullptr) continue;
        if (ButtonStates[i]) {
            Buttons[i]->activate();
        } else {
            Buttons[i]->deactivate();
        }
        Buttons[i]->redraw();
    }
}

void TDBNavigator::CreateHandle() {
    auto* group = new Fl_Group(WindowX(), WindowY(), Width(), Height());
    group->box(FL_NO_BOX);
    for (int i = 0; i < kNavigateButtonCount; ++i) {
        const TRect r = ButtonRect(static_cast<TNavigateBtn>(i));
        // FLTK coordinates are relative to the window, not to the group, hence the added WindowX()
        // and WindowY().
        Buttons[i] = new TNavButtonPeer(this, static_cast<TNavigateBtn>(i), WindowX() + r.Left,
                                        WindowY() + r.Top, r.Right - r.Left, r.Bottom - r.Top);
    }
    group->end();
    // Stops the group from scaling its children when it is resized; UpdatePeerBounds places them
    // by ButtonRect instead.
    group->resizable(nullptr);
    Peer = group;
    // New peers start out active, so the states are applied once all the buttons exist.
    UpdateButtons();
    if (!Visible()) group->hide();
    if (!Enabled()) group->deactivate();
}

void TDBNavigator::ClearHandle() {
    // The pointers are dropped along with the peers, so a later UpdateButtons skips them instead
    // of touching freed widgets.
    Buttons.fill(nullptr);
    TControl::ClearHandle();
}

void TDBNavigator::UpdatePeerBounds() {
    TControl::UpdatePeerBounds();
    // CreateHandle fills Buttons before it sets Peer, so past this test the entries can be used
    // without a null check.
    if (Peer == nullptr) return;
    for (int i = 0; i < kNavigateButtonCount; ++i) {
        const TRect r = ButtonRect(static_cast<TNavigateBtn>(i));
        Buttons[i]->resize(WindowX() + r.Left, WindowY() + r.Top, r.Right - r.Left, r.Bottom - r.Top);
    }
}

}  // namespace platform
