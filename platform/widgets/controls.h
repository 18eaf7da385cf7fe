// Controls: the base of our small widget layer.
//
// A control is a plain object that holds everything a window shows of it:
// position, size, alignment, caption, font, colour, enabled and visible state.
// The logic of a form (handlers, captions, grid contents) therefore runs and can be
// tested without a display. Only when a form is shown does each control create its
// FLTK widget (its "peer"); from then on every change of state is passed on to the
// peer at once, and the peers are destroyed with the form's window.
//
// Invariants the layer keeps:
// - A control has a peer only while its form's window exists; `HandleAllocated`
//   tells which. Peers are owned by FLTK's widget tree under the form's window, so
//   a control only ever holds a back-link to its peer.
// - Left and Top are relative to the parent's client area. FLTK places every
//   widget in window coordinates, so a peer's position is the sum of the positions
//   of the control and its parents below the form.
// - Aligned children are laid out by their parent (`Realign`) whenever the
//   parent's size or a child's alignment or size changes: alTop children stack
//   from the top in creation order at full width, then an alClient child takes the
//   rest.
// - Engine texts are Windows-1252; they become UTF-8 only when a peer draws them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/classes.h"
#include "platform/component.h"

class Fl_Widget;
class Fl_Group;

namespace platform {

class TControl;
class TWinControl;
class TForm;

// A colour as the design names it: 0x00BBGGRR, or a system colour (high bit set)
// whose value comes from the colour scheme.
using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clWindow = 0x80000005;
constexpr TColor clWindowText = 0x80000008;
constexpr TColor clHighlight = 0x8000000D;
constexpr TColor clHighlightText = 0x8000000E;
constexpr TColor clBtnFace = 0x8000000F;
constexpr TColor clBtnShadow = 0x80000010;
constexpr TColor clBtnText = 0x80000012;

// The colour as 0x00RRGGBB, system colours resolved through the scheme.
uint32_t ColorToRGB(TColor color);

// Font styles: a set of bits.
using TFontStyles = uint8_t;
constexpr TFontStyles fsBold = 0x01;

// A font as the design describes it. Height below zero is the character height in
// pixels (what the forms use); above zero the cell height including the internal
// leading.
struct TFont {
    std::string Name = "MS Sans Serif";
    int Height = -11;
    TFontStyles Style = 0;
    TColor Color = clWindowText;

    bool operator==(const TFont&) const = default;
};

// How FLTK draws a font: face number and pixel size. No font of the design's
// names exists here; every face maps to Helvetica (bold when asked) at the
// character height in pixels.
struct TFltkFont {
    int Face;
    int Size;
};
TFltkFont FltkFontOf(const TFont& font);

// Width in pixels of a text in a font: measured by FLTK while a display is open,
// else estimated from the font's size (the layout then only needs to be close).
int TextWidth(const TFont& font, const std::string& text);
// Line height of a font in pixels.
int TextHeight(const TFont& font);

// Windows-1252 text to UTF-8, for drawing.
std::string AnsiToUtf8(const std::string& text);
// The same, with FLTK's symbol marker '@' doubled so a caption shows as written.
std::string LabelText(const std::string& text);

enum TAlign { alNone, alTop, alClient };

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    bool operator==(const TRect&) const = default;
};

// Runs a handler from a peer callback: an exception goes to the application's
// exception handler (with Sender) instead of unwinding through FLTK.
void RunGuarded(TObject* Sender, const std::function<void()>& action);

// Controls are components without owner: the control they sit on (their
// parent) owns them and frees them with itself. Create them with
// `TWinControl::Insert`, which names them.
class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    TWinControl* Parent() const { return ParentControl; }
    // The form this control sits on, or null while it has no parent chain to one.
    TForm* ParentForm();

    int Left() const { return Bounds.Left; }
    int Top() const { return Bounds.Top; }
    int Width() const { return Bounds.Right - Bounds.Left; }
    int Height() const { return Bounds.Bottom - Bounds.Top; }
    TRect BoundsRect() const { return Bounds; }
    void SetLeft(int value) { SetBounds(value, Top(), Width(), Height()); }
    void SetTop(int value) { SetBounds(Left(), value, Width(), Height()); }
    void SetWidth(int value) { SetBounds(Left(), Top(), value, Height()); }
    void SetHeight(int value) { SetBounds(Left(), Top(), Width(), value); }
    virtual void SetBounds(int left, int top, int width, int height);

    TAlign Align() const { return Alignment; }
    void SetAlign(TAlign value);

    bool Visible() const { return IsVisible; }
    void SetVisible(bool value);
    bool Enabled() const { return IsEnabled; }
    void SetEnabled(bool value);

    const std::string& Caption() const { return CaptionText; }
    void SetCaption(const std::string& value);

    // The font in effect: the control's own, or its parent's while ParentFont holds.
    TFont Font() const;
    void SetFont(const TFont& value);
    bool ParentFont() const { return !OwnFont.has_value(); }
    void SetParentFont(bool value);

    TColor Color() const { return BackColor; }
    void SetColor(TColor value);

    // Position of the control's top left corner in its form's window.
    int WindowX() const;
    int WindowY() const;

    bool HandleAllocated() const { return Peer != nullptr; }
    Fl_Widget* Handle() const { return Peer; }

protected:
    friend class TWinControl;

    // Creates the peer inside the current FLTK group; the peer reflects the state.
    virtual void CreateHandle() = 0;
    // Forgets the peer (FLTK frees it with its window).
    virtual void ClearHandle() { Peer = nullptr; }
    // Brings the peer in line after a change of caption, font or colour.
    virtual void UpdatePeer();
    // Moves the peer to the control's place in the window.
    virtual void UpdatePeerBounds();
    // Called after the font in effect may have changed.
    virtual void FontChanged();
    // The control's size changed (its own content may depend on it).
    virtual void Resized() {}
    // Sets the bounds without asking the parent to align.
    void ApplyBounds(int left, int top, int width, int height);
    // Asks the window to draw the control's area again.
    void Invalidate();
    Fl_Widget* Peer = nullptr;

private:
    TWinControl* ParentControl = nullptr;
    TRect Bounds;
    TAlign Alignment = alNone;
    bool IsVisible = true;
    bool IsEnabled = true;
    std::string CaptionText;
    std::optional<TFont> OwnFont;
    TColor BackColor = clBtnFace;
};

// A control that holds other controls and lays out the aligned ones.
class TWinControl : public TControl {
public:
    using TControl::TControl;
    ~TWinControl() override;

    // Creates a child of that name owned by this control; it keeps its place
    // among the children.
    template <class C, class... Args>
    C* Insert(const std::string& name, Args&&... args) {
        ComponentPtr<C> child = CreateComponent<C>(std::forward<Args>(args)...);
        child->SetName(name);
        C* result = child.get();
        Adopt(ComponentPtr<TControl>(child.release()));
        return result;
    }

    int ControlCount() const { return static_cast<int>(Children.size()); }
    TControl* Controls(int index) const { return Children.at(index).get(); }
    // The child of that name anywhere below this control, or null.
    TControl* FindChildControl(const std::string& name) const;

    // Client area size (the control's own size; forms override it).
    virtual int ClientWidth() const { return Width(); }
    virtual int ClientHeight() const { return Height(); }

    // Lays out the aligned children.
    void Realign();

protected:
    void Adopt(ComponentPtr<TControl> child);
    void CreateHandle() override;
    void ClearHandle() override;
    void UpdatePeerBounds() override;
    void FontChanged() override;
    void Resized() override { Realign(); }
    // Creates the group peer of this control; the children's peers go inside it.
    virtual Fl_Group* CreateGroup() = 0;

private:
    std::vector<ComponentPtr<TControl>> Children;  // in creation order
};

}  // namespace platform
