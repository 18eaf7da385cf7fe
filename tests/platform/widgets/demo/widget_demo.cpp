// A small window built from our widgets, for the window tests: a tool bar with
// a caption, a red counter and a button that counts its clicks. It reports every
// click and its end on standard output, so a test can follow it from outside.
#include <cstdio>

#include "platform/widgets/application.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/std_controls.h"

using namespace platform;

namespace {

class DemoForm : public TForm {
public:
    DemoForm() : TForm("DemoForm") {
        SetBounds(254, 204, 420, 200);
        SetCaption("Form1");
        Panel = Insert<TPanel>("Panel1");
        Panel->SetAlign(alTop);
        Panel->SetHeight(41);
        Title = Panel->Insert<TLabel>("Label1");
        Title->SetBounds(3, 5, 0, 0);
        Title->SetCaption("Clicks");
        Count = Panel->Insert<TLabel>("lblCount");
        Count->SetBounds(13, 18, 0, 0);
        Count->SetFont(TFont{"MS Sans Serif", -16, fsBold, clRed});
        Count->SetCaption("0");
        Button = Panel->Insert<TButton>("Button1");
        Button->SetBounds(128, 8, 75, 25);
        Button->SetCaption("Count");
        Button->OnClick = [this](TControl*) { CountClick(); };
        OnCreate = [this](TControl*) { SetCaption("WIDGET DEMO"); };
    }

private:
    void CountClick() {
        ++Clicks;
        Count->SetCaption(std::to_string(Clicks));
        std::printf("clicks %d\n", Clicks);
        std::fflush(stdout);
    }

    TPanel* Panel;
    TLabel* Title;
    TLabel* Count;
    TButton* Button;
    int Clicks = 0;
};

}  // namespace

int main() {
    DemoForm* form = nullptr;
    GuiApplication().Initialize();
    GuiApplication().MainFormOnTaskbar = true;
    GuiApplication().CreateForm(form);
    GuiApplication().Run();
    std::printf("closed\n");
    std::fflush(stdout);
    GuiApplication().DestroyForms();
    return 0;
}
