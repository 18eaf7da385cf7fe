// The window side of the application: its forms, the main form and the message
// loop.
//
// One process-wide object, `GuiApplication()`. The first form created through
// `CreateForm` becomes the main form; `Run` shows it and processes window events
// until the main form is closed or `Terminate` is called. Every exception that
// reaches the loop from a handler goes to `HandleException`, which shows its
// message (silent for `EAbort`) and lets the loop go on.
//
// Without a display the object still does its part: forms are created and their
// handlers run, messages go to standard error, and questions are answered "No",
// the answer that changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/widgets/forms.h"

namespace platform {

// Asks the user a yes/no question; true for yes.
using TConfirmHandler = std::function<bool(const std::string& question)>;
// Shows a message to the user.
using TMessageHandler = std::function<void(const std::string& message)>;

class TGuiApplication {
public:
    TGuiApplication();
    ~TGuiApplication();
    TGuiApplication(const TGuiApplication&) = delete;
    TGuiApplication& operator=(const TGuiApplication&) = delete;

    // Prepares the colour scheme every form draws with.
    void Initialize();

    // Creates a form owned by the application, sets the form variable, makes the
    // first form the main form and runs the form's OnCreate.
    template <class F>
    F* CreateForm(F*& reference) {
        static_assert(std::is_base_of_v<TForm, F>);
        auto form = std::make_unique<F>();
        F* created = form.get();
        reference = created;
        AddForm(std::move(form));
        created->DoCreate();
        return created;
    }

    TForm* MainForm() const { return MainWindowForm; }
    int FormCount() const { return static_cast<int>(Forms.size()); }

    // The main form is shown as a window of its own in the task bar. On this
    // platform every form is a top-level window of its own, so both settings
    // look the same; the setting is kept for programs that read it.
    bool MainFormOnTaskbar = false;

    // Shows the main form and processes window events until the main form is
    // closed or Terminate is called. Returns at once without a main form.
    void Run();
    // Ends the message loop after the current event.
    void Terminate() { IsTerminated = true; }
    bool Terminated() const { return IsTerminated; }

    // Handles the exception being handled by the caller: EAbort silently, any
    // other one by showing its message. Call it only inside a catch block.
    void HandleException();
    // Shows a message: a message box while a display is open, else standard error.
    void ShowMessage(const std::string& message);
    // Asks a yes/no question: a dialog while a display is open, else "No".
    bool Confirm(const std::string& question);

    // Replace how messages are shown and questions asked (tests answer them).
    TMessageHandler OnMessage;
    TConfirmHandler OnConfirm;

    // Frees every form (the main form last); the application can then start over.
    void DestroyForms();

private:
    void AddForm(std::unique_ptr<TForm> form);

    std::vector<std::unique_ptr<TForm>> Forms;  // in creation order
    TForm* MainWindowForm = nullptr;
    bool IsTerminated = false;
};

// The process-wide application object.
TGuiApplication& GuiApplication();

}  // namespace platform
