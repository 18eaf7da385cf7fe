// The standard controls: panel, label and push button.
#pragma once

#include "platform/widgets/controls.h"

namespace platform {

// A raised area that groups controls; forms use it as a tool bar (alTop).
class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);

protected:
    Fl_Group* CreateGroup() override;
};

// A line of text. With AutoSize (the default) its size follows the caption and
// font; it draws on its parent's background.
class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner);

    bool AutoSize() const { return IsAutoSize; }
    void SetAutoSize(bool value);

protected:
    void CreateHandle() override;
    void UpdatePeer() override;

private:
    // Sizes the label to its caption when AutoSize is on.
    void AdjustSize();

    bool IsAutoSize = true;
};

// A push button. `Click` runs OnClick, as a click of the user does. A button
// with a modal result first hands it to its form (which ends a modal showing).
// The default button answers Enter, the cancel button Escape.
class TButton : public TControl {
public:
    explicit TButton(TComponent* AOwner);

    TNotifyEvent OnClick;
    void Click();

    int ModalResult() const { return FModalResult; }
    void SetModalResult(int value) { FModalResult = value; }
    bool Default() const { return FDefault; }
    void SetDefault(bool value) { FDefault = value; }
    bool Cancel() const { return FCancel; }
    void SetCancel(bool value) { FCancel = value; }

protected:
    void CreateHandle() override;

private:
    int FModalResult = 0;  // mrNone
    bool FDefault = false;
    bool FCancel = false;
};

}  // namespace platform
