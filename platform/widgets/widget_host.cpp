#include "platform/widgets/widget_host.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <cerrno>
#include <cstdio>

#include "platform/widgets/forms.h"

namespace platform {

void TWidgetHost::Initialize(TApplication&) {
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

void TWidgetHost::Run(TApplication& App) {
    auto* main = dynamic_cast<TForm*>(App.MainForm());
    if (main == nullptr) return;
    Stopping = false;
    RunGuarded(main, [main] { main->Show(); });
    while (!Stopping && !App.Terminated() && Fl::first_window() != nullptr) {
        RunGuarded(&App, [] { Fl::wait(1e20); });
    }
}

void TWidgetHost::ShowException(const std::string& Message) {
    if (OnMessage) {
        OnMessage(Message);
    } else if (fl_display != nullptr) {
        fl_message_title(program_invocation_short_name);
        fl_alert("%s", AnsiToUtf8(Message).c_str());
    } else {
        std::fprintf(stderr, "%s\n", Message.c_str());
    }
}

bool TWidgetHost::Confirm(const std::string& question) {
    if (OnConfirm) return OnConfirm(question);
    if (fl_display == nullptr) return false;
    fl_message_title(program_invocation_short_name);
    return fl_choice("%s", "No", "Yes", nullptr, AnsiToUtf8(question).c_str()) == 1;
}

TWidgetHost& WidgetHost() {
    static TWidgetHost host;
    return host;
}

void InstallWidgetHost() {
    if (Application().Host() == nullptr) Application().SetHost(&WidgetHost());
}

namespace {
// Installed when the program starts, before its main block initializes the
// application.
const bool kHostInstalled = (InstallWidgetHost(), true);
}  // namespace

}  // namespace platform

// Fontconfig, which FLTK draws text through, keeps its font caches for the life
// of the process and never frees them; the leak checker of the sanitizer build
// is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
