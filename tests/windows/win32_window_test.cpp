#include "Win32TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace win32test;

// A COLORREF holds red in its lowest byte, so this colour appears as 8fdeff in the hexadecimal
// failure message of the pixel test.
constexpr COLORREF kFormColor = RGB(255, 222, 143);
constexpr int kDesignClientWidth = 305;

// The constructor body runs after both bases are built, so app already exists when it is started.
// Test bodies can therefore use Form() and Control() at once.
struct Shown : testing::Test, LiveForm {
    Shown()
    {
        app.Start(platform::win32::StartMode::Normal);
        Pump();
    }
    // Grows or shrinks the outer width; the height is pinned anyway.
    void ResizeTo(int width, int height = 245)
    {
        // The current corner is passed back in, so that only the size changes; SWP_NOZORDER makes
        // the null insert-after handle irrelevant.
        const RECT r = WindowRect(Form());
        SetWindowPos(Form(), nullptr, r.left, r.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        Pump();
    }
    // Difference between the real client width and the design's. An outer width of 613 with a
    // frame 8 wide gives a client of 605 and Dx() = 300; a thicker frame at the design size gives
    // a negative value. It reads the live window, so call it after the resize has been pumped.
    int Dx() const { return ClientRect(Form()).right - kDesignClientWidth; }
};

TEST_F(Shown, OuterSizeCaptionStyleAndOwner)
{
    const RECT outer = WindowRect(Form());
    // With a client of 305 x 218 these leave 8 pixels of frame across and 27 down.
    EXPECT_EQ(outer.right - outer.left, 313);
    EXPECT_EQ(outer.bottom - outer.top, 245);
    EXPECT_EQ(WindowText(Form()), L"ORMIK - Tessamor - 2007/2008");

    const LONG style = GetWindowLongW(Form(), GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_THICKFRAME);
    EXPECT_TRUE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_MINIMIZEBOX);

    // The task bar button belongs to the owner, titled as the application.
    EXPECT_EQ(GetWindow(Form(), GW_OWNER), app.Handle());
    EXPECT_EQ(WindowText(app.Handle()), L"ORMIK - Tessamor");
}

TEST_F(Shown, ClientAreaIsTheOuterSizeLessTheFrame)
{
    // What the frame takes depends on the system's metrics; with the
    // classic ones the client is exactly the design's 305 x 218, with wine
    // 10's taller caption 305 x 211. Either holds every control.
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(Form(), GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(Form(), GWL_EXSTYLE)));
    const RECT client = ClientRect(Form());
    EXPECT_EQ(client.right, 313 - (frame.right - frame.left));
    EXPECT_EQ(client.bottom, 245 - (frame.bottom - frame.top));
    RecordProperty("client", std::to_string(client.right) + "x" + std::to_string(client.bottom));
    for (const platform::ControlSpec& def : ui::Form1Controls()) {
        const RECT r = ChildRect(Control(def.name));
        EXPECT_LE(r.right, client.right) << def.name;
        EXPECT_LE(r.bottom, client.bottom) << def.name;
    }
}

// Whatever the system's frame: the window is the design's 245 pixels tall
// unless the frame leaves too little of that for the controls, and then
// just tall enough to hold them; every control lies inside the client.
TEST_F(Shown, TheOuterHeightHoldsTheControlsInAnyFrame)
{
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(Form(), GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(Form(), GWL_EXSTYLE)));
    int controlsBottom = 0;
    for (const platform::ControlSpec& def : ui::Form1Controls())
        controlsBottom = std::max(controlsBottom, def.bounds.top + def.bounds.height);
    const RECT outer = WindowRect(Form());
    const LONG frameHeight = frame.bottom - frame.top;
    EXPECT_EQ(outer.bottom - outer.top, std::max(245L, frameHeight + controlsBottom)) << "frame " << frameHeight;
    const RECT client = ClientRect(Form());
    for (const platform::ControlSpec& def : ui::Form1Controls()) {
        const RECT r = ChildRect(Control(def.name));
        EXPECT_LE(r.bottom, client.bottom) << def.name;
    }
}

TEST_F(Shown, CentredOnTheScreen)
{
    const RECT r = WindowRect(Form());
    // One pixel of slack covers the integer halving. On a 1920 wide screen a 313 wide window at
    // 803 ends at 1116; (803 + 1116) / 2 is 959, against 960 for the screen.
    EXPECT_NEAR((r.left + r.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
}

struct PixelCase {
    const char* name;
    const char* control; // nullptr: a point of the window itself
    POINT at;            // client point, or point inside the control; a
                         // negative y counts up from the client's bottom,
                         // which the frame decides
};

class ShownPixels : public Shown, public testing::WithParamInterface<PixelCase> {};

TEST_P(ShownPixels, ShowTheWindowColour)
{
    const PixelCase& c = GetParam();
    HWND target = c.control ? Control(c.control) : Form();
    const LONG y = c.at.y < 0 ? ClientRect(target).bottom + c.at.y : c.at.y;
    RedrawWindow(Form(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    HDC dc = GetDC(target);
    const COLORREF pixel = GetPixel(dc, c.at.x, y);
    ReleaseDC(target, dc);
    EXPECT_EQ(pixel, kFormColor) << std::hex << pixel;
}

INSTANTIATE_TEST_SUITE_P(
    Points, ShownPixels,
    testing::Values(PixelCase{"LeftMargin", nullptr, {5, 150}},
                    // The last row, below the buttons however tall the caption.
                    PixelCase{"BelowTheButtons", nullptr, {150, -1}},
                    // Labels let the window colour through around their letters.
                    PixelCase{"LabelCorner", "Label3", {0, 0}},
                    PixelCase{"RightLabelCorner", "VolLabel", {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shown, MinMaxInfoPinsTheHeightAndLeavesTheWidthOpen)
{
    // The fields are filled with values that differ from the design, so that a field the window
    // sets can be told from one it leaves alone: 5000 and 1111 must survive, while 4000, 888 and
    // both 10s must be replaced.
    MINMAXINFO info{};
    info.ptMaxSize = {1111, 888};
    info.ptMaxTrackSize = {5000, 4000};
    info.ptMinTrackSize = {10, 10};
    // A sent message is handled before the call returns, so the structure on the stack is filled
    // in by the next line.
    SendMessageW(Form(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 313);
    EXPECT_EQ(info.ptMinTrackSize.y, 245);
    EXPECT_EQ(info.ptMaxTrackSize.x, 5000);
    EXPECT_EQ(info.ptMaxTrackSize.y, 245);
    EXPECT_EQ(info.ptMaxSize.x, 1111);
    EXPECT_EQ(info.ptMaxSize.y, 245);
}

// A requested outer size and the width that should result. The height needs no field of its own,
// since 245 is expected whatever was asked for.
struct SizeCase {
    const char* name;
    int width, height;
    int outerWidth; // what the window takes
};

class ShownSizes : public Shown, public testing::WithParamInterface<SizeCase> {};

TEST_P(ShownSizes, AnchorsFollowTheRightEdge)
{
    const SizeCase& c = GetParam();
    // The request may be out of range: 100 x 100 should end as 313 x 245, and 400 x 600 as 400 x
    // 245.
    ResizeTo(c.width, c.height);
    const RECT outer = WindowRect(Form());
    EXPECT_EQ(outer.right - outer.left, c.outerWidth);
    EXPECT_EQ(outer.bottom - outer.top, 245);

    // Taken from the window after the resize and not from c.width, so the checks below hold for
    // the size that was granted and for any frame width.
    const int dx = Dx();
    // Left and right anchored: stretched.
    for (const char* name : {"FreqTrackBar", "VolTrackbar"}) {
        const RECT r = ChildRect(Control(name));
        EXPECT_EQ(r.left, 16) << name;
        // The left edge stays at 16, so the whole difference goes into the width: with Dx() = 300
        // the bar is 581 wide.
        EXPECT_EQ(r.right - r.left, 281 + dx) << name;
    }
    // Right anchored only: moved, the right edge at the design's distance.
    for (const char* name : {"FreqLabel", "VolLabel"})
        EXPECT_EQ(ChildRect(Control(name)).right, 285 + dx) << name;
    // Left anchored only: in place.
    EXPECT_EQ(ChildRect(Control("Label3")).left, 24);
    EXPECT_EQ(ChildRect(Control("Button2")).left, 48);
    EXPECT_EQ(ChildRect(Control("Image1")).left, 17);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShownSizes,
    testing::Values(SizeCase{"Design", 313, 245, 313}, SizeCase{"Wider", 613, 245, 613},
                    SizeCase{"TooSmallStopsAtTheMinimum", 100, 100, 313},
                    SizeCase{"TallerStopsAtTheMaximum", 400, 600, 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shown, MaximisedKeepsTheHeight)
{
    // A maximised window takes its size from ptMaxSize, which is pinned to 245 high as well. The
    // width depends on the screen, so the label is checked against Dx() and not against a fixed
    // number.
    ShowWindow(Form(), SW_MAXIMIZE);
    Pump();
    EXPECT_TRUE(IsZoomed(Form()));
    const RECT r = WindowRect(Form());
    EXPECT_EQ(r.bottom - r.top, 245);
    EXPECT_EQ(ChildRect(Control("VolLabel")).right, 285 + Dx());
}

// A new text for one label, and which of its edges must stay put when the width changes.
struct LabelCase {
    const char* name;
    const char* label;
    const char* text;
    bool rightAligned;
};

class ShownLabels : public Shown, public testing::WithParamInterface<LabelCase> {};

TEST_P(ShownLabels, SizeToTheTextAndKeepTheirAlignedEdge)
{
    const LabelCase& c = GetParam();
    HWND label = Control(c.label);
    // Measured before the text changes, because the fixed edge is compared with this position and
    // not with a design figure.
    const RECT before = ChildRect(label);
    // The cast is unchecked, so c.label must name a label. The result is bound to the platform
    // interface, and the text is set the way portable code would set it.
    platform::Label& control = static_cast<platform::win32::Win32Label&>(window->Child(c.label)->AsControl());
    control.SetText(c.text);
    Pump();
    const RECT after = ChildRect(label);

    if (c.rightAligned)
        EXPECT_EQ(after.right, before.right);
    else
        EXPECT_EQ(after.left, before.left);
    // SS_LEFT is zero and cannot be tested as a bit; the alignment has to be masked out and
    // compared as a whole.
    const LONG align = GetWindowLongW(label, GWL_STYLE) & SS_TYPEMASK;
    EXPECT_EQ(align, c.rightAligned ? SS_RIGHT : SS_LEFT);

    // The label is exactly as wide as its text in the window's font.
    std::wstring text = platform::win32::Widen(c.text);
    // No characters would measure 0 x 0, but an empty label is expected to stay one line high and
    // one space wide. Only the measurement uses the space: the text checks below still expect an
    // empty string.
    if (text.empty())
        text = L" ";
    HDC dc = GetDC(label);
    // A fresh device context carries the system's default font, which would give other extents
    // than the label's.
    SelectObject(dc, window->Font());
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    ReleaseDC(label, dc);
    EXPECT_EQ(after.right - after.left, extent.cx);
    EXPECT_EQ(after.bottom - after.top, extent.cy);
    EXPECT_EQ(WindowText(label), platform::win32::Widen(c.text));
    EXPECT_EQ(control.Text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ShownLabels,
    testing::Values(LabelCase{"RightGrows", "FreqLabel", "24264 Hz", true},
                    LabelCase{"RightShrinks", "FreqLabel", "1", true},
                    LabelCase{"RightEmptyKeepsALine", "VolLabel", "", true},
                    LabelCase{"RightReadout", "VolLabel", "100.00", true},
                    LabelCase{"LeftGrows", "Label3", "Frequenz in Hertz", false},
                    LabelCase{"LeftUmlaut", "Label4", "Lautstärke", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shown, StartUpTextsAreTheFormsOwn)
{
    // The three leading spaces belong to the text: "%5d Hz" pads 46 to five characters.
    EXPECT_EQ(WindowText(Control("FreqLabel")), L"   46 Hz");
    EXPECT_EQ(WindowText(Control("VolLabel")), L"93.98");
    EXPECT_EQ(WindowText(Control("Label4")), L"Lautst\u00e4rke");
    EXPECT_EQ(WindowText(Control("Button1")), L"<");
    // The readout sits at the design's right edge.
    EXPECT_EQ(ChildRect(Control("FreqLabel")).right, 285 + Dx());
}

TEST_F(Shown, EveryControlUsesTheWindowFont)
{
    LOGFONTW font{};
    GetObjectW(window->Font(), sizeof font, &font);
    // A negative height asks for the character height, without internal leading, so this is 11
    // pixels of letter and not of line.
    EXPECT_EQ(font.lfHeight, -11);
    EXPECT_EQ(font.lfWeight, FW_NORMAL);
    EXPECT_EQ(font.lfCharSet, ANSI_CHARSET);
    // Track bars draw no text and keep no font.
    for (const char* name : {"Label3", "FreqLabel", "Label4", "VolLabel", "Button1", "Button2"})
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(Control(name), WM_GETFONT, 0, 0)),
                  window->Font())
            << name;
    HDC dc = GetDC(Form());
    SelectObject(dc, window->Font());
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    ReleaseDC(Form(), dc);
    // The font mapper may substitute another face, so the one actually chosen is reported and not
    // asserted.
    RecordProperty("face", platform::win32::Narrow(face));
    // The scale is the line height of the selected font over 13: a line of 13 pixels gives 1.0 and
    // one of 26 gives 2.0.
    EXPECT_NEAR(window->Scale(), metrics.tmHeight / 13.0, 1e-9);
}

TEST_F(Shown, TabVisitsTheBarsAndButtonsInOrder)
{
    SetActiveWindow(Form());
    SetFocus(Control("FreqTrackBar"));
    std::vector<HWND> visited{GetFocus()};
    // There are four stops, so the fourth Tab must wrap round to the first bar; that is why it
    // appears twice in the expected list.
    for (int i = 0; i < 4; ++i) {
        // The message is built by hand and goes straight to the dialog manager, without passing
        // through the queue. The 1 is the repeat count.
        MSG msg{GetFocus(), WM_KEYDOWN, VK_TAB, 1, 0, {}};
        EXPECT_TRUE(IsDialogMessageW(Form(), &msg));
        Pump();
        visited.push_back(GetFocus());
    }
    EXPECT_EQ(visited, (std::vector<HWND>{Control("FreqTrackBar"), Control("VolTrackbar"),
                                          Control("Button1"), Control("Button2"),
                                          Control("FreqTrackBar")}));
}

TEST_F(Shown, ArrowKeysThroughTheDialogManagerMoveTheFocusedBar)
{
    SetActiveWindow(Form());
    SetFocus(Control("VolTrackbar"));
    for (UINT message : {WM_KEYDOWN, WM_KEYUP}) {
        // On key-up, bits 30 and 31 mark a key that was down and is now released; the low bits
        // again hold a repeat count of 1.
        MSG msg{Control("VolTrackbar"), message, VK_RIGHT,
                message == WM_KEYUP ? static_cast<LPARAM>(0xC0000001u) : 1, 0, {}};
        // Same order as in a message loop: the dialog manager gets the message first, and it is
        // dispatched here only when it was not taken.
        if (!IsDialogMessageW(Form(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    Pump();
    // One step up from 32768. The volume text still equals its start-up value, so such a step is
    // too small to show in two decimals.
    EXPECT_EQ(form->VolTrackbar->Position(), 32769);
    EXPECT_EQ(WindowText(Control("VolLabel")), L"93.98");
}

TEST_F(Shown, ButtonClicksReachTheForm)
{
    SendMessageW(Control("Button1"), BM_CLICK, 0, 0);
    Pump();
    // The form's control object and the native track bar are both asked, so a position kept in
    // only one of them would be noticed. From 32767, two clicks on the other button lead to 32769.
    EXPECT_EQ(form->VolTrackbar->Position(), 32767);
    EXPECT_EQ(SendMessageW(Control("VolTrackbar"), TBM_GETPOS, 0, 0), 32767);
    SendMessageW(Control("Button2"), BM_CLICK, 0, 0);
    SendMessageW(Control("Button2"), BM_CLICK, 0, 0);
    Pump();
    EXPECT_EQ(form->VolTrackbar->Position(), 32769);
}

TEST_F(Shown, TheBannerIsShownAsDrawn)
{
    const RECT r = ChildRect(Control("Image1"));
    EXPECT_EQ(r.left, 17);
    EXPECT_EQ(r.top, 8);
    EXPECT_EQ(r.right - r.left, 270);
    EXPECT_EQ(r.bottom - r.top, 85);
    auto& picture = static_cast<platform::win32::Win32PictureBox&>(window->Child("Image1")->AsControl());
    // The position and size checks above run in either build; only the check for a bitmap depends
    // on the picture being there.
    if (!picture.HasPicture())
        GTEST_SKIP() << "built without the banner";
    EXPECT_NE(SendMessageW(Control("Image1"), STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
}

TEST(PictureBox, AMissingPictureLeavesAnEmptyBox)
{
    Win32Application app;
    auto& window = static_cast<Win32Window&>(app.CreateMainWindow(ui::Form1Design()));
    // A copy of the banner's definition, renamed so that Child() can find the new box and pointed
    // at a picture that does not exist. The design's 270 x 85 must hold without a picture.
    platform::ControlSpec def = ui::Form1Control("Image1");
    def.name = "Missing";
    def.picture = "no-such-picture.png";
    auto& picture = static_cast<platform::win32::Win32PictureBox&>(window.CreatePictureBox(def));
    EXPECT_FALSE(picture.HasPicture());
    const RECT r = ChildRect(window.Child("Missing")->Handle());
    EXPECT_EQ(r.right - r.left, 270);
    EXPECT_EQ(r.bottom - r.top, 85);
}

struct TextCase {
    const char* name;
    const char* utf8;
    const wchar_t* utf16;
};

class Utf : public testing::TestWithParam<TextCase> {};

TEST_P(Utf, ConvertsBothWays)
{
    // Each direction is compared with a literal and not with the other's result, so two errors
    // that cancel out would still be seen.
    EXPECT_EQ(platform::win32::Widen(GetParam().utf8), GetParam().utf16);
    EXPECT_EQ(platform::win32::Narrow(GetParam().utf16), GetParam().utf8);
}

// The last case needs four bytes in UTF-8 and the surrogate pair D834 DD1E where wchar_t has 16
// bits. In the umlaut case the r after \xA4 is no hexadecimal digit and so ends the escape.
INSTANTIATE_TEST_SUITE_P(Texts, Utf,
                         testing::Values(TextCase{"Empty", "", L""},
                                         TextCase{"Ascii", "46 Hz", L"46 Hz"},
                                         TextCase{"Umlaut", "Lautst\xC3\xA4rke", L"Lautst\u00e4rke"},
                                         TextCase{"OutsideTheBasicPlane", "\xF0\x9D\x84\x9E", L"\U0001D11E"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceName, IsTheFileNameWithoutExtensionInCapitals)
{
    EXPECT_EQ(platform::win32::ResourceName("banner.png"), L"BANNER");
    // The folder is dropped too. The icon test looks for its resource under this same name.
    EXPECT_EQ(platform::win32::ResourceName("art/tessamor.ico"), L"TESSAMOR");
    EXPECT_EQ(platform::win32::ResourceName("plain"), L"PLAIN");
}

TEST(DecimalSeparator, IsTheUsersOwn)
{
    Win32Application app;
    auto& window = app.CreateMainWindow(ui::Form1Design());
    wchar_t expected[8] = {};
    // The expected value comes from the user's own settings, so the test passes with a comma as
    // well as with a point.
    GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, expected, 8);
    EXPECT_EQ(window.DecimalSeparator(), platform::win32::Narrow(expected));
    EXPECT_FALSE(window.DecimalSeparator().empty());
}

} // namespace

namespace {

using namespace win32test;

struct Icons : testing::Test, LiveForm {};

TEST_F(Icons, BothWindowsCarryTheProgramIconWhenItIsBuiltIn)
{
    // A null module means the running executable, so this tells whether the icon was linked into
    // the test program.
    const bool builtIn = FindResourceW(nullptr, L"TESSAMOR", RT_GROUP_ICON) != nullptr;
    for (HWND hwnd : {Form(), app.Handle()}) {
        for (WPARAM size : {WPARAM{ICON_SMALL}, WPARAM{ICON_BIG}}) {
            const bool has = SendMessageW(hwnd, WM_GETICON, size, 0) != 0;
            // Compared in both directions: without the resource, neither window may report an
            // icon. The skip comes after the loop so that this half is still checked.
            EXPECT_EQ(has, builtIn) << "size " << size;
        }
    }
    if (!builtIn)
        GTEST_SKIP() << "built without the icon";
}

} // namespace
