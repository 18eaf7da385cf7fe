// The navigator: a row of ten buttons that move through a dataset and edit it.
//
// Buttons, left to right: first, prior, next, last, insert, delete, edit, post,
// cancel, refresh. Each is enabled only when its action makes sense: moving
// back needs a record before the current one, moving on one after it; insert,
// delete and edit need a dataset that can be modified (delete also a record),
// post and cancel an edit in progress, refresh an active dataset that is not
// being edited. Delete asks "Delete record?" first unless ConfirmDelete is off;
// only a "Yes" deletes.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/widgets/controls.h"

namespace platform {

class TDataSource;
class TDataSet;
class TNavDataLink;

enum TNavigateBtn {
    nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh
};
constexpr int kNavigateButtonCount = 10;

class TDBNavigator : public TControl {
public:
    explicit TDBNavigator(TComponent* AOwner);
    ~TDBNavigator() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* Value);

    bool ConfirmDelete = true;

    bool ButtonEnabled(TNavigateBtn button) const { return ButtonStates[button]; }
    // A button's place in the navigator (the buttons share its width).
    TRect ButtonRect(TNavigateBtn button) const;
    // Does what the button does; a disabled button does nothing.
    void BtnClick(TNavigateBtn button);

protected:
    void CreateHandle() override;
    void ClearHandle() override;
    void UpdatePeerBounds() override;

private:
    friend class TNavDataLink;
    // Sets each button's enabled state from the dataset's state.
    void UpdateButtons();

    std::unique_ptr<TNavDataLink> Link;
    std::array<bool, kNavigateButtonCount> ButtonStates{};  // enabled
    std::array<Fl_Widget*, kNavigateButtonCount> Buttons{};  // peers while shown
};

}  // namespace platform
