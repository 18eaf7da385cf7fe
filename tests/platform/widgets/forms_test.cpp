/*
 * Exercises forms, controls and the widget host in-process, without showing a window. Most tests
 * build the same small form, change a property or call a method such as Click or Close, and read
 * the resulting bounds, fonts, captions or messages back. Application and host are shared by the
 * whole process, so the fixture records the host's messages and undoes its changes after each
 * test. Forms made through the application take part in the choice of main form and stay until
 * teardown; those made by CreateComponent are held by the test itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/exceptions.h"
#include "platform/widgets/forms.h"
#include "platform/widgets/std_controls.h"
#include "platform/widgets/widget_host.h"

using namespace platform;

namespace {

// A tool bar over a client area, laid out as the test program's window is.
class ToolbarForm : public TForm {
public:
    explicit ToolbarForm(TComponent* AOwner) : TForm(AOwner) {
        SetName("Form1");
        SetBounds(254, 204, 649, 425);
        SetCaption("Form1");
        Panel = Insert<TPanel>("Panel1");
        Panel->SetAlign(alTop);
        Panel->SetHeight(41);
        Body = Insert<TPanel>("Body");
        Body->SetAlign(alClient);
        Title = Panel->Insert<TLabel>("Label1");
        Title->SetBounds(3, 5, 0, 0);
        Title->SetCaption("Recno");
        Number = Panel->Insert<TLabel>("lblRecno");
        Number->SetBounds(13, 18, 0, 0);
        // Number gets a font of its own while Title keeps the inherited one, which gives the font
        // tests both cases.
        Number->SetFont(TFont{"MS Sans Serif", -16, fsBold, clRed});
        Number->SetCaption("1");
        Button = Panel->Insert<TButton>("Button1");
        Button->SetBounds(128, 8, 75, 25);
        Button->SetCaption("No Filter");
        Button->OnClick = [this](TObject* sender) {
            // The sender arrives as a plain TObject, so it is cast to reach the name; recording it
            // shows which control raised the event.
            Clicks.push_back(dynamic_cast<TComponent*>(sender)->Name());
            Number->SetCaption("20");
        };
        OnCreate = [this](TObject*) { SetCaption("VARNOK 4.26 TEST"); };
    }

    TPanel* Panel;
    TPanel* Body;
    TLabel* Title;
    TLabel* Number;
    TButton* Button;
    std::vector<std::string> Clicks;
};

// Every test leaves the process-wide application as it found it.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application().Initialize();
        // With this handler set, a message the host would show lands in Messages, where a test can
        // compare it.
        WidgetHost().OnMessage = [this](const std::string& m) { Messages.push_back(m); };
    }
    void TearDown() override {
        // Frees the forms that CreateForm gave to the application; a main form left over would
        // keep the next test's first form from becoming main.
        Application().DestroyComponents();
        // The handlers capture the fixture or a test's local variables, which die before the host
        // does, so they must not stay installed.
        WidgetHost().OnMessage = nullptr;
        WidgetHost().OnConfirm = nullptr;
    }
    std::vector<std::string> Messages;
};

TEST_F(FormTest, CreateFormRunsOnCreateAndTheFirstFormIsTheMain) {
    EXPECT_EQ(Application().Host(), &WidgetHost());  // linking the widgets installs it
    auto* form = Application().CreateForm<ToolbarForm>();
    EXPECT_EQ(Application().MainForm(), form);
    EXPECT_EQ(form->Caption(), "VARNOK 4.26 TEST");
    EXPECT_FALSE(form->Showing());  // nothing is shown, so no display is needed

    auto* second = Application().CreateForm<ToolbarForm>();
    EXPECT_EQ(Application().MainForm(), form);
    EXPECT_EQ(second->Owner(), &Application());
    // Without a display Run has nothing to show: the main form is not shown.
    FreeComponent(form);
    // Freeing the main form clears the pointer and does not promote the second form, which still
    // exists here.
    EXPECT_EQ(Application().MainForm(), nullptr);
}

TEST_F(FormTest, AlignedControlsFollowTheClientArea) {
    auto owned = CreateComponent<ToolbarForm>();
    ToolbarForm& form = *owned;
    EXPECT_EQ(form.Panel->BoundsRect(), (TRect{0, 0, 649, 41}));
    // Right and bottom are edges, not sizes: the body runs from 41 to 425 and is 384 high.
    EXPECT_EQ(form.Body->BoundsRect(), (TRect{0, 41, 649, 425}));

    // The form grows, a tool bar keeps its height, the client area takes the rest.
    form.SetClientHeight(500);
    form.SetClientWidth(700);
    EXPECT_EQ(form.Panel->BoundsRect(), (TRect{0, 0, 700, 41}));
    EXPECT_EQ(form.Body->BoundsRect(), (TRect{0, 41, 700, 500}));

    // A taller tool bar pushes the client area down; a hidden one gives its room up.
    form.Panel->SetHeight(60);
    EXPECT_EQ(form.Panel->BoundsRect(), (TRect{0, 0, 700, 60}));
    EXPECT_EQ(form.Body->Top(), 60);
    form.Panel->SetVisible(false);
    EXPECT_EQ(form.Body->BoundsRect(), (TRect{0, 0, 700, 500}));

    // An aligned control cannot be moved out of its place.
    form.Body->SetBounds(10, 10, 20, 20);
    EXPECT_EQ(form.Body->BoundsRect(), (TRect{0, 0, 700, 500}));

    // A form smaller than its tool bar leaves the client area empty, not negative.
    form.Panel->SetVisible(true);
    // The tool bar is still 60 high from the earlier step, so the remainder would be 30 - 60 =
    // -30; the height stops at 0.
    form.SetClientHeight(30);
    EXPECT_EQ(form.Body->Height(), 0);
}

TEST_F(FormTest, ControlsInheritTheFormFontUntilGivenTheirOwn) {
    auto owned = CreateComponent<ToolbarForm>();
    ToolbarForm& form = *owned;
    // A copy, so it still holds the old values after the form's font changes.
    const TFont formFont = form.Font();
    EXPECT_EQ(formFont.Name, "MS Sans Serif");
    EXPECT_EQ(formFont.Height, -11);
    EXPECT_TRUE(form.Title->ParentFont());
    EXPECT_EQ(form.Title->Font(), formFont);
    EXPECT_FALSE(form.Number->ParentFont());
    EXPECT_EQ(form.Number->Font().Height, -16);

    // A change of the form's font reaches the controls that inherit it.
    TFont larger = formFont;
    larger.Height = -14;
    form.SetFont(larger);
    EXPECT_EQ(form.Title->Font().Height, -14);
    EXPECT_EQ(form.Button->Font().Height, -14);
    EXPECT_EQ(form.Number->Font().Height, -16);
    // Turning inheritance back on drops the label's own font: its height goes from -16 to the
    // form's current -14.
    form.Number->SetParentFont(true);
    EXPECT_EQ(form.Number->Font().Height, -14);
}

TEST_F(FormTest, FontsMapToHelveticaAtThePixelHeight) {
    // A negative font height gives the character height in pixels, so -11 becomes size 11.
    EXPECT_EQ(FltkFontOf(TFont{"MS Sans Serif", -11, 0, clWindowText}).Size, 11);
    const TFltkFont bold = FltkFontOf(TFont{"MS Sans Serif", -16, fsBold, clRed});
    EXPECT_EQ(bold.Size, 16);
    EXPECT_NE(bold.Face, FltkFontOf(TFont{}).Face);
    EXPECT_EQ(ColorToRGB(clRed), 0xFF0000u);
    // Colours are stored with blue in the high byte: 0x00336699 is blue 33, green 66, red 99, and
    // turns into 0x996633.
    EXPECT_EQ(ColorToRGB(0x00336699), 0x996633u);
}

TEST_F(FormTest, AutoSizedLabelsFollowTheirCaptionAndFont) {
    auto owned = CreateComponent<ToolbarForm>();
    ToolbarForm& form = *owned;
    const int narrow = form.Number->Width();
    form.Number->SetCaption("20");
    EXPECT_GT(form.Number->Width(), narrow);
    EXPECT_EQ(form.Number->Left(), 13);
    EXPECT_GT(form.Number->Height(), form.Title->Height());  // 16 pixels against 11

    // With automatic sizing off, the width of 5 must survive a caption that needs far more room.
    form.Number->SetAutoSize(false);
    form.Number->SetWidth(5);
    form.Number->SetCaption("12345");
    EXPECT_EQ(form.Number->Width(), 5);
}

TEST_F(FormTest, ClickRunsTheHandlerWithTheButtonAsSender) {
    auto owned = CreateComponent<ToolbarForm>();
    ToolbarForm& form = *owned;
    form.Button->Click();
    EXPECT_EQ(form.Clicks, (std::vector<std::string>{"Button1"}));
    EXPECT_EQ(form.Number->Caption(), "20");
    EXPECT_EQ(form.FindChildControl("lblRecno"), form.Number);
    EXPECT_EQ(form.FindChildControl("nothing"), nullptr);
    auto bare = CreateComponent<TButton>();
    bare->Click();  // no handler: nothing happens
}

TEST_F(FormTest, AnExceptionInOnCreateIsShownAndTheFormStays) {
    struct FailingForm : TForm {
        explicit FailingForm(TComponent* AOwner) : TForm(AOwner) {
            OnCreate = [](TObject*) {
                throw EDatabaseError("VARNOK Engine Error # 11013 Access denied");
            };
        }
    };
    auto* form = Application().CreateForm<FailingForm>();
    EXPECT_EQ(Application().MainForm(), form);
    // The text was thrown without a full stop; the shown message has one added.
    EXPECT_EQ(Messages, (std::vector<std::string>{"VARNOK Engine Error # 11013 Access denied."}));
}

TEST_F(FormTest, HandlersRunFromWindowsShowWhatTheyThrow) {
    auto button = CreateComponent<TButton>();
    // Installs the given thrower as the click handler and clicks inside RunGuarded, which must
    // catch whatever comes out; an escaping exception would fail the test.
    const auto click = [&](const std::function<void()>& raise) {
        button->OnClick = [raise](TObject*) { raise(); };
        RunGuarded(button.get(), [&] { button->Click(); });
    };
    click([] { throw EAbort(); });  // silent
    click([] { throw EConvertError("'x' is not a valid integer value"); });
    click([] { throw std::runtime_error("plain failure"); });
    click([] { throw 42; });  // not ours, and still no escape into the window system
    click([] {});
    // Five clicks leave three messages: the abort and the empty handler add none. A thrown int
    // carries no text, so a fixed one stands in, without a full stop.
    EXPECT_EQ(Messages, (std::vector<std::string>{"'x' is not a valid integer value.", "plain failure.",
                                                  "Unknown exception"}));
}

TEST_F(FormTest, QuestionsWithoutADisplayOrHandlerAreAnsweredNo) {
    EXPECT_FALSE(WidgetHost().Confirm("Delete record?"));
    std::string asked;
    WidgetHost().OnConfirm = [&](const std::string& q) {
        asked = q;
        return true;
    };
    EXPECT_TRUE(WidgetHost().Confirm("Delete record?"));
    EXPECT_EQ(asked, "Delete record?");
}

TEST_F(FormTest, ClosingTheMainFormEndsTheApplication) {
    auto* form = Application().CreateForm<ToolbarForm>();
    auto* other = Application().CreateForm<ToolbarForm>();
    // Closing a secondary form must leave the application running; only the main form's close ends
    // it.
    other->Close();
    EXPECT_FALSE(Application().Terminated());
    form->Close();
    EXPECT_TRUE(Application().Terminated());
}

TEST(TextTest, CaptionsAreDrawnAsUtf8WithSymbolsEscaped) {
    EXPECT_EQ(AnsiToUtf8("plain"), "plain");
    // Bytes are read as Windows-1252: 80 is the euro sign, U+20AC, and takes three bytes in UTF-8.
    // 81 has no character there and passes through as U+0081.
    EXPECT_EQ(AnsiToUtf8("\x80 \xE9 \x9F \x81"), "\xE2\x82\xAC \xC3\xA9 \xC5\xB8 \xC2\x81");
    // FLTK takes @ in a label as the start of a symbol; doubling it draws a single one.
    EXPECT_EQ(LabelText("a@b"), "a@@b");
}

}  // namespace
