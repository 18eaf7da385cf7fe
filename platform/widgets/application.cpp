#include "platform/widgets/application.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "platform/exceptions.h"

namespace platform {

TGuiApplication::TGuiApplication() = default;

TGuiApplication::~TGuiApplication() { DestroyForms(); }

void TGuiApplication::Initialize() {
    // Every control draws in the button-face scheme of the forms.
    const uint32_t face = ColorToRGB(clBtnFace);
    const uint32_t window = ColorToRGB(clWindow);
    const uint32_t text = ColorToRGB(clWindowText);
    Fl::background(static_cast<uchar>(face >> 16), static_cast<uchar>(face >> 8),
                   static_cast<uchar>(face));
    Fl::background2(static_cast<uchar>(window >> 16), static_cast<uchar>(window >> 8),
                    static_cast<uchar>(window));
    Fl::foreground(static_cast<uchar>(text >> 16), static_cast<uchar>(text >> 8),
                   static_cast<uchar>(text));
}

void TGuiApplication::AddForm(std::unique_ptr<TForm> form) {
    if (MainWindowForm == nullptr) MainWindowForm = form.get();
    Forms.push_back(std::move(form));
}

void TGuiApplication::Run() {
    if (MainWindowForm == nullptr) return;
    try {
        MainWindowForm->Show();
    } catch (...) {
        HandleException();
    }
    while (!IsTerminated && Fl::first_window() != nullptr) {
        try {
            Fl::wait(1e20);
        } catch (...) {
            HandleException();
        }
    }
}

void TGuiApplication::HandleException() {
    std::exception_ptr current = std::current_exception();
    if (!current) return;
    try {
        std::rethrow_exception(current);
    } catch (const EAbort&) {
        // silent by design
    } catch (const Exception& e) {
        ShowMessage(e.Message);
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    } catch (...) {
        ShowMessage("Unknown exception");
    }
}

void TGuiApplication::ShowMessage(const std::string& message) {
    if (OnMessage) {
        OnMessage(message);
    } else if (fl_display != nullptr) {
        fl_message_title(program_invocation_short_name);
        fl_alert("%s", AnsiToUtf8(message).c_str());
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

bool TGuiApplication::Confirm(const std::string& question) {
    if (OnConfirm) return OnConfirm(question);
    if (fl_display == nullptr) return false;
    fl_message_title(program_invocation_short_name);
    return fl_choice("%s", "No", "Yes", nullptr, AnsiToUtf8(question).c_str()) == 1;
}

void TGuiApplication::DestroyForms() {
    // The main form was created first and goes last.
    while (!Forms.empty()) Forms.pop_back();
    MainWindowForm = nullptr;
    IsTerminated = false;
}

TGuiApplication& GuiApplication() {
    static TGuiApplication application;
    return application;
}

}  // namespace platform

// Fontconfig, which FLTK draws text through, keeps its font caches for the life
// of the process and never frees them; the leak checker of the sanitizer build
// is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
