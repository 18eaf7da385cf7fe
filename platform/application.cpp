/*
 * Keeps one lazily made application object and forwards its life cycle to the installed host.
 * Initialize clears the terminated flag that Run checks, and Terminate sets it before telling the
 * host. Handled exceptions go to OnException or, when that is not set, through ShowException to
 * the host or standard error.
 */
#include "platform/application.h"

#include <iostream>

namespace platform {

namespace {
ComponentPtr<TApplication>& Instance() {
    static ComponentPtr<TApplication> app;
    return app;
}
}  // namespace

TApplication& Application() {
    ComponentPtr<TApplication>& app = Instance();
    if (!app) app = CreateComponent<TApplication>();
    return *app;
}

// A later Application() call finds the pointer empty and makes a new object.
void DestroyApplication() { Instance().reset(); }

void TApplication::Initialize() {
    FTerminated = false;
    if (FHost != nullptr) FHost->Initialize(*this);
}

void TApplication::Run() {
    if (FMainForm == nullptr || FTerminated) return;
    if (FHost != nullptr) FHost->Run(*this);
}

void TApplication::Terminate() {
    FTerminated = true;
    if (FHost != nullptr) FHost->Terminate();
}

void TApplication::HandleException(TObject* Sender) {
    std::exception_ptr current = std::current_exception();
    if (!current) return;
    try {
        // Rethrowing lets the catch clauses below sort the current exception by type.
        std::rethrow_exception(current);
    } catch (const EAbort&) {
        // Silent by definition.
    } catch (const Exception& e) {
        if (OnException) OnException(Sender, e);
        else ShowException(e);
    } catch (const std::exception& e) {
        const Exception wrapped(e.what());
        if (OnException) OnException(Sender, wrapped);
        else ShowException(wrapped);
    }
}

void TApplication::ShowException(const Exception& E) {
    std::string message = E.Message;
    if (!message.empty() && message.back() != '.') message += '.';
    if (FHost != nullptr) FHost->ShowException(message);
    else std::cerr << message << std::endl;
}

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // Clearing the pointer keeps Run and MainForm off a removed form; the next CreateForm call
    // then sets a new main form.
    if (Operation == opRemove && AComponent == FMainForm) FMainForm = nullptr;
}

}  // namespace platform
