// The window side of the application: the host that the application object
// runs its forms through.
//
// The application (`Application()`, platform/application.h) owns the forms and
// knows the main form; this host gives it a message loop and a message box.
// Linking the widget layer installs the host (as a program's forms unit would
// at start-up); `InstallWidgetHost` does it again for an application made anew.
//
// `Run` shows the main form and processes window events until the application
// terminates (closing the main form does that) or no window is left. Messages
// and questions go to a dialog while a display is open; without one, messages
// go to standard error and questions are answered "No", the answer that
// changes nothing. Tests replace both through OnMessage and OnConfirm, and answer
// modal forms through OnShowModal.
#pragma once

#include <functional>
#include <string>

#include "platform/application.h"

namespace platform {

// Asks the user a yes/no question; true for yes.
using TConfirmHandler = std::function<bool(const std::string& question)>;
// Shows a message to the user.
using TMessageHandler = std::function<void(const std::string& message)>;
class TForm;
// Answers a modal form in place of the user: it may drive the form's controls
// and set its ModalResult (left unset, the showing gives mrCancel).
using TShowModalHandler = std::function<void(TForm& form)>;

class TWidgetHost : public TApplicationHost {
public:
    // Prepares the colour scheme every form draws with.
    void Initialize(TApplication& App) override;
    void Run(TApplication& App) override;
    void Terminate() override { Stopping = true; }
    void ShowException(const std::string& Message) override;

    // Asks a yes/no question: a dialog while a display is open, else "No".
    bool Confirm(const std::string& question);

    TMessageHandler OnMessage;
    TConfirmHandler OnConfirm;
    TShowModalHandler OnShowModal;

private:
    bool Stopping = false;  // the loop ends after the current event
};

// The process-wide host.
TWidgetHost& WidgetHost();
// Makes the widget host the application's host, unless it has one.
void InstallWidgetHost();

}  // namespace platform
