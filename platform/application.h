// The application object: owner of the program's forms, its message loop and
// the place where unhandled exceptions are shown.
//
// The window system is not part of this layer: a host (the widget layer)
// installs itself with `SetHost` and provides the message loop and the message
// box. Without a host (tests, programs without windows) `Run` returns at once
// and exceptions are written to the standard error stream.
//
// `Application()` is the one process-wide instance, made on first use;
// `DestroyApplication` frees it with every form it owns.
#pragma once

#include <functional>
#include <string>

#include "platform/component.h"
#include "platform/exceptions.h"

namespace platform {

class TApplication;

class TApplicationHost {
public:
    virtual ~TApplicationHost() = default;
    virtual void Initialize(TApplication& App) {}
    // Shows the main form and runs the message loop until the application terminates.
    virtual void Run(TApplication& App) = 0;
    // Ends the message loop.
    virtual void Terminate() = 0;
    virtual void ShowException(const std::string& Message) = 0;
};

using TExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* AOwner) : TComponent(AOwner) {}

    void Initialize();
    // A new form owned by the application; the first one made becomes the main form.
    template <class T, class... Args>
    T* CreateForm(Args&&... args) {
        T* form = CreateOwned<T>(*this, std::forward<Args>(args)...);
        if (FMainForm == nullptr) FMainForm = form;
        return form;
    }
    TComponent* MainForm() const { return FMainForm; }
    bool MainFormOnTaskBar() const { return FMainFormOnTaskBar; }
    void SetMainFormOnTaskBar(bool Value) { FMainFormOnTaskBar = Value; }
    void Run();
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // Shows the exception being handled (call it inside a catch block); EAbort is silent.
    void HandleException(TObject* Sender);
    void ShowException(const Exception& E);
    TExceptionEvent OnException;

    void SetHost(TApplicationHost* Host) { FHost = Host; }
    TApplicationHost* Host() const { return FHost; }

    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    TComponent* FMainForm = nullptr;
    TApplicationHost* FHost = nullptr;  // not owned
    bool FMainFormOnTaskBar = false;
    bool FTerminated = false;
};

TApplication& Application();
void DestroyApplication();

}  // namespace platform
