/*
 * Keeps a tree of controls whose state lives in plain fields and mirrors it to FLTK widgets while
 * those exist. A setter stores its value and then passes it on through UpdatePeer,
 * UpdatePeerBounds or Invalidate, which do nothing without a peer. Size changes run from
 * ApplyBounds through Resized into a container's Realign and so down the tree; font changes go
 * down through FontChanged. CreateHandle builds the widgets from the stored state, and ClearHandle
 * forgets them. The text, font and colour helpers at the top also work without a display, by
 * estimating sizes.
 */
#include "platform/widgets/controls.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdlib>

#include "platform/application.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/widget_host.h"

namespace platform {

namespace {

// Code points of Windows-1252 bytes 0x80..0x9F; the five bytes the code page
// leaves undefined keep their C1 code point.
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one to three bytes, which covers code points up to 0xFFFF and so the whole code page.
// 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The faces we register for Helvetica, regular and bold.
constexpr Fl_Font kHelveticaFace = FL_FREE_FONT;

}  // namespace

// System colours without a case of their own come out black. For the others red and blue swap
// places: clRed, 0x0000FF, gives 0xFF0000.
uint32_t ColorToRGB(TColor color) {
    if ((color & 0x80000000u) != 0) {
        switch (color) {
            case clWindow: return 0xFFFFFF;
            case clHighlight: return 0x0078D7;
            case clHighlightText: return 0xFFFFFF;
            case clBtnFace: return 0xF0F0F0;
            case clBtnShadow: return 0xA0A0A0;
            case clWindowText:
            case clBtnText:
            default: return 0x000000;
        }
    }
    // 0x00BBGGRR to 0x00RRGGBB
    return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
}

TFltkFont FltkFontOf(const TFont& font) {
    // FLTK's own Helvetica faces ask fontconfig for any "sans" font, which may be
    // much wider than Helvetica; faces of our own ask for Helvetica by name, so a
    // font with Helvetica's metrics is used wherever one is installed.
    static const int regular = [] {
        // The first character of the name is the style: a space for plain, B for bold. Bold must
        // sit one face above regular, because the return below picks it by adding one.
        Fl::set_font(kHelveticaFace, " Helvetica");
        Fl::set_font(kHelveticaFace + 1, "BHelvetica");
        return kHelveticaFace;
    }();
    int size = font.Height < 0 ? -font.Height : font.Height;
    // With this fallback the size is at least 1, so heights derived from it can be divided by.
    if (size == 0) size = 11;
    return {(font.Style & fsBold) != 0 ? regular + 1 : regular, size};
}

// Texts hold one byte per character, so size() counts characters. Without a display, 10 characters
// at size 11 give 10 * 71 / 10 = 71 pixels; multiplying before dividing keeps the fraction.
int TextWidth(const TFont& font, const std::string& text) {
    const TFltkFont f = FltkFontOf(font);
    if (fl_display != nullptr) {
        fl_font(f.Face, f.Size);
        return static_cast<int>(fl_width(AnsiToUtf8(text).c_str()) + 0.5);
    }
    // Helvetica's characters average a little over half the size in width.
    return static_cast<int>(text.size()) * (f.Size * 6 + 5) / 10;
}

int TextHeight(const TFont& font) {
    const TFltkFont f = FltkFontOf(font);
    if (fl_display != nullptr) {
        fl_font(f.Face, f.Size);
        return fl_height();
    }
    return f.Size + f.Size / 5 + 1;
}

std::string AnsiToUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // Unsigned, so that bytes from 0x80 up stay positive for the table index. Bytes from 0xA0 up
    // equal their Unicode code points and need no table.
    for (unsigned char c : text) {
        if (c >= 0x80 && c <= 0x9F) {
            AppendUtf8(out, kHighControls[c - 0x80]);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string LabelText(const std::string& text) {
    std::string out;
    // Doubling after the conversion cannot split a character, since UTF-8 uses the byte of '@' for
    // nothing else.
    for (char c : AnsiToUtf8(text)) {
        out += c;
        if (c == '@') out += '@';
    }
    return out;
}

// ---------------------------------------------------------------------------
// TControl

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

TControl::~TControl() = default;

TForm* TControl::ParentForm() {
    TControl* control = this;
    while (control->ParentControl != nullptr) control = control->ParentControl;
    // The top of the chain may be a container not yet placed on a form; the cast then gives null.
    return dynamic_cast<TForm*>(control);
}

void TControl::SetBounds(int left, int top, int width, int height) {
    ApplyBounds(left, top, width, height);
    // The parent keeps aligned children in their place; an alTop child keeps the
    // height asked for.
    if (ParentControl != nullptr && Alignment != alNone) ParentControl->Realign();
}

// Realign uses this instead of SetBounds, which would ask the parent to align again and recurse.
// Unchanged bounds stop here without a repaint.
void TControl::ApplyBounds(int left, int top, int width, int height) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const TRect bounds{left, top, left + width, top + height};
    if (bounds == Bounds) return;
    const bool resized = width != Width() || height != Height();
    // Must come before the peer moves, because it damages the area the peer still covers; the
    // second call covers the new place.
    Invalidate();
    Bounds = bounds;
    UpdatePeerBounds();
    if (resized) Resized();
    Invalidate();
}

void TControl::SetAlign(TAlign value) {
    if (value == Alignment) return;
    Alignment = value;
    if (ParentControl != nullptr) ParentControl->Realign();
}

void TControl::SetVisible(bool value) {
    if (value == IsVisible) return;
    IsVisible = value;
    // Realign skips hidden children, so the others close the gap or make room. This runs before
    // the peer is shown, which therefore appears in its final place.
    if (ParentControl != nullptr) ParentControl->Realign();
    if (Peer != nullptr) {
        if (value) {
            Peer->show();
        } else {
            Peer->hide();
        }
        Invalidate();
    }
}

void TControl::SetEnabled(bool value) {
    if (value == IsEnabled) return;
    IsEnabled = value;
    if (Peer != nullptr) {
        if (value) {
            Peer->activate();
        } else {
            Peer->deactivate();
        }
        Peer->redraw();
    }
}

void TControl::SetCaption(const std::string& value) {
    if (value == CaptionText) return;
    CaptionText = value;
    UpdatePeer();
}

TFont TControl::Font() const {
    if (OwnFont) return *OwnFont;
    if (ParentControl != nullptr) return ParentControl->Font();
    return TFont{};
}

void TControl::SetFont(const TFont& value) {
    // Compares with the control's own font only: setting a font equal to the inherited one still
    // stores it and ends ParentFont.
    if (OwnFont && *OwnFont == value) return;
    OwnFont = value;
    FontChanged();
}

void TControl::SetParentFont(bool value) {
    if (value == ParentFont()) return;
    if (value) {
        OwnFont.reset();
    } else {
        // Freezes the inherited font as the control's own, so the look stays the same but later
        // changes of the parent's font no longer arrive.
        OwnFont = Font();
    }
    FontChanged();
}

void TControl::SetColor(TColor value) {
    if (value == BackColor) return;
    BackColor = value;
    UpdatePeer();
}

int TControl::WindowX() const {
    // The form's own position is its place on the screen, not in its window.
    if (ParentControl == nullptr) return 0;
    // A control at 5 on a panel at 10 on the form gives 5 + 10 + 0 = 15.
    return Bounds.Left + ParentControl->WindowX();
}

int TControl::WindowY() const {
    if (ParentControl == nullptr) return 0;
    return Bounds.Top + ParentControl->WindowY();
}

void TControl::UpdatePeer() {
    if (Peer == nullptr) return;
    const TFont font = Font();
    const TFltkFont f = FltkFontOf(font);
    // The label has to be copied, because the converted string is gone after this statement.
    Peer->copy_label(LabelText(CaptionText).c_str());
    Peer->labelfont(f.Face);
    Peer->labelsize(f.Size);
    Peer->labelcolor(fl_rgb_color(static_cast<uchar>(ColorToRGB(font.Color) >> 16),
                                  static_cast<uchar>(ColorToRGB(font.Color) >> 8),
                                  static_cast<uchar>(ColorToRGB(font.Color))));
    const uint32_t back = ColorToRGB(BackColor);
    Peer->color(fl_rgb_color(static_cast<uchar>(back >> 16), static_cast<uchar>(back >> 8),
                             static_cast<uchar>(back)));
    Invalidate();
}

void TControl::UpdatePeerBounds() {
    if (Peer == nullptr || ParentControl == nullptr) return;
    Peer->resize(WindowX(), WindowY(), Width(), Height());
}

void TControl::FontChanged() { UpdatePeer(); }

void TControl::Invalidate() {
    if (Peer == nullptr) return;
    // Transparent controls draw on their parent, so the parent repaints the area.
    if (Peer->parent() != nullptr) {
        Peer->parent()->damage(FL_DAMAGE_ALL, Peer->x(), Peer->y(), Peer->w(), Peer->h());
    }
    Peer->redraw();
}

void RunGuarded(TObject* Sender, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        try {
            // Called inside the catch block, while the exception is still current and can be
            // rethrown for a closer look. Whatever leaves this call ends in the inner catch.
            Application().HandleException(Sender);
        } catch (...) {
            // Not an exception class of ours: nothing more to tell than that.
            WidgetHost().ShowException("Unknown exception");
        }
    }
}

// ---------------------------------------------------------------------------
// TWinControl

TWinControl::~TWinControl() = default;

void TWinControl::Adopt(ComponentPtr<TControl> child) {
    // The parent link comes first because Font() follows it when FontChanged runs below; the child
    // must also be in the list before Realign can place it.
    child->ParentControl = this;
    TControl* added = child.get();
    Children.push_back(std::move(child));
    added->FontChanged();  // the child now inherits this control's font
    if (added->Align() != alNone) Realign();
    if (Peer != nullptr) {
        // Added while shown: the child's peer joins this control's group.
        auto* group = static_cast<Fl_Group*>(Peer);
        // FLTK adds new widgets to the current group, and end() changes which group that is, so
        // the caller's group is put back afterwards.
        Fl_Group* saved = Fl_Group::current();
        group->begin();
        added->CreateHandle();
        group->end();
        Fl_Group::current(saved);
        added->Invalidate();
    }
}

// Searches depth first in creation order, so with duplicate names the first one met wins. This
// control itself is not compared.
TControl* TWinControl::FindChildControl(const std::string& name) const {
    for (const auto& child : Children) {
        if (child->Name() == name) return child.get();
        if (auto* container = dynamic_cast<TWinControl*>(child.get())) {
            if (TControl* found = container->FindChildControl(name)) return found;
        }
    }
    return nullptr;
}

// With a client height of 200 and alTop children of 30 and 20, these land at 0 and 30, and an
// alClient child gets top 50 and height 150. If the stack is taller than the client area, the
// alClient height is 0.
void TWinControl::Realign() {
    int top = 0;
    int bottom = ClientHeight();
    const int width = ClientWidth();
    for (const auto& child : Children) {
        if (child->Align() != alTop || !child->Visible()) continue;
        child->ApplyBounds(0, top, width, child->Height());
        top += child->Height();
    }
    for (const auto& child : Children) {
        if (child->Align() != alClient || !child->Visible()) continue;
        child->ApplyBounds(0, top, width, std::max(bottom - top, 0));
    }
}

void TWinControl::CreateHandle() {
    Fl_Group* group = CreateGroup();
    // Set before UpdatePeer, which returns at once while Peer is null.
    Peer = group;
    UpdatePeer();
    group->begin();
    for (const auto& child : Children) child->CreateHandle();
    group->end();
    // Children of a group stay where we put them when FLTK resizes the group.
    group->resizable(nullptr);
    // Changes made before the peer existed are held in the flags alone and reach it here.
    if (!Visible()) group->hide();
    if (!Enabled()) group->deactivate();
}

void TWinControl::ClearHandle() {
    // Every control below holds its own pointer into the widget tree, which would dangle once the
    // window is freed.
    for (const auto& child : Children) child->ClearHandle();
    TControl::ClearHandle();
}

void TWinControl::UpdatePeerBounds() {
    TControl::UpdatePeerBounds();
    // Peers use window coordinates, so the children's peers must move too although their own
    // Bounds are unchanged.
    for (const auto& child : Children) child->UpdatePeerBounds();
}

void TWinControl::FontChanged() {
    TControl::FontChanged();
    for (const auto& child : Children) {
        // A child with its own font stops the change for everything below it, as its children
        // inherit from that font.
        if (child->ParentFont()) child->FontChanged();
    }
}

}  // namespace platform
