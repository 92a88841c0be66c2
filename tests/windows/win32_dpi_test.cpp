// The window at the DPI it runs at: scripts/test-windows.sh runs this suite
// once per scale, with TESSAMOR_TEST_DPI naming the DPI wine was set to.
#include "Win32TestSupport.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using namespace win32test;
using platform::ControlSpec;
using Kind = platform::ControlSpec::Kind;

template <class F>
F UserCall(const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// The font's part of the scale, measured apart from the window: the text
// height of its face at the design's size (11 pixels) over the design's 13.
double FontScale(HFONT windowFont, int designPixels = 11)
{
    LOGFONTW font{};
    GetObjectW(windowFont, sizeof font, &font);
    font.lfHeight = -designPixels;
    HFONT design = CreateFontIndirectW(&font);
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, design);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(design);
    return metrics.tmHeight / 13.0;
}

// Every control at its design place times the scale, inside `client`;
// left and top exact, right and bottom within the rounding. Right-hand
// edges follow the window's growth `dx` over the scaled design width.
void ExpectControlsAt(const Win32Window& window, double scale, const char* when, int dx, SIZE client)
{
    const auto S = [scale](int designPixels) { return static_cast<int>(std::lround(designPixels * scale)); };
    for (const ControlSpec& def : ui::Form1Controls()) {
        const RECT r = ChildRect(window.Child(def.name)->Handle());
        const auto& b = def.bounds;
        SCOPED_TRACE(std::string(when) + " " + std::string(def.name));
        EXPECT_GE(r.left, 0);
        EXPECT_GE(r.top, 0);
        EXPECT_LE(r.right, client.cx);
        EXPECT_LE(r.bottom, client.cy);
        EXPECT_EQ(r.top, S(b.top));
        if (def.kind == Kind::Label) {
            // Sized to the text: only the aligned edge is the design's.
            if (def.alignment == platform::Alignment::Right)
                EXPECT_NEAR(r.right, S(b.left + b.width) + dx, 1);
            else
                EXPECT_EQ(r.left, S(b.left));
            continue;
        }
        EXPECT_EQ(r.left, S(b.left));
        EXPECT_NEAR(r.right, S(b.left + b.width) + (def.anchors & platform::akRight ? dx : 0), 1);
        EXPECT_NEAR(r.bottom, S(b.top + b.height), 1);
    }
}

struct Dpi : testing::Test, LiveForm {
    Dpi()
    {
        app.Start(platform::win32::StartMode::Normal);
        Pump();
    }
    void SetUp() override
    {
        // Without this the suite would pass at 96 DPI whatever the run was for.
        if (const char* wanted = std::getenv("TESSAMOR_TEST_DPI")) {
            ASSERT_EQ(platform::win32::SystemDpi(), static_cast<UINT>(std::atoi(wanted)))
                << "wine did not take the LogPixels setting";
        }
        dpi = window->Dpi();
        scale = dpi / 96.0 * FontScale(window->Font());
        RecordProperty("dpi", static_cast<int>(dpi));
    }
    int S(int designPixels) const { return static_cast<int>(std::lround(designPixels * scale)); }
    SIZE Outer() const
    {
        const RECT r = WindowRect(Form());
        return SIZE{r.right - r.left, r.bottom - r.top};
    }
    MINMAXINFO Limits() const
    {
        MINMAXINFO info{};
        info.ptMaxSize = {1111, 888};
        info.ptMaxTrackSize = {5000, 4000};
        SendMessageW(Form(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        return info;
    }
    void ExpectControlsScaled(const char* when, int dx, SIZE client) const
    {
        ExpectControlsAt(*window, scale, when, dx, client);
    }

    UINT dpi = 96;
    double scale = 1.0;
};

TEST_F(Dpi, ClientAreaAndSizeLimitsScaleTogether)
{
    RecordProperty("scale", std::to_string(scale));
    const RECT client = ClientRect(Form());
    RecordProperty("client", std::to_string(client.right) + "x" + std::to_string(client.bottom));
    EXPECT_NEAR(client.right, 305 * scale, 1);
    EXPECT_NEAR(client.bottom, 218 * scale, 1);

    // The window opens at its minimum; its height is pinned there and its
    // width is free above.
    const SIZE outer = Outer();
    const MINMAXINFO info = Limits();
    EXPECT_EQ(info.ptMinTrackSize.x, outer.cx);
    EXPECT_EQ(info.ptMinTrackSize.y, outer.cy);
    EXPECT_EQ(info.ptMaxTrackSize.y, outer.cy);
    EXPECT_EQ(info.ptMaxSize.y, outer.cy);
    EXPECT_EQ(info.ptMaxTrackSize.x, 5000);
    RecordProperty("minTrack", std::to_string(info.ptMinTrackSize.x) + "x" + std::to_string(info.ptMinTrackSize.y));

    struct Attempt {
        int width, height;
        SIZE expected;
    };
    for (const Attempt& a : {Attempt{outer.cx / 2, outer.cy / 2, outer},
                             Attempt{outer.cx, outer.cy * 2, outer},
                             Attempt{outer.cx + 300, outer.cy, SIZE{outer.cx + 300, outer.cy}}}) {
        const RECT r = WindowRect(Form());
        SetWindowPos(Form(), nullptr, r.left, r.top, a.width, a.height, SWP_NOZORDER | SWP_NOACTIVATE);
        Pump();
        EXPECT_EQ(Outer().cx, a.expected.cx) << a.width << "x" << a.height;
        EXPECT_EQ(Outer().cy, a.expected.cy) << a.width << "x" << a.height;
    }
}

TEST_F(Dpi, EveryControlSitsAtItsScaledPlaceInsideTheClientArea)
{
    const RECT client = ClientRect(Form());
    ExpectControlsScaled("as opened", 0, SIZE{client.right, client.bottom});
    LOGFONTW font{};
    GetObjectW(window->Font(), sizeof font, &font);
    EXPECT_EQ(font.lfHeight, -MulDiv(11, static_cast<int>(dpi), 96));

    // Wider, the stretched bars and right-hand readouts follow the edge.
    const RECT r = WindowRect(Form());
    SetWindowPos(Form(), nullptr, r.left, r.top, r.right - r.left + 200, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    const int dx = ClientRect(Form()).right - S(305);
    EXPECT_NEAR(dx, 200, 1);
    EXPECT_NEAR(ChildRect(Control("FreqTrackBar")).right, S(297) + dx, 1);
    EXPECT_NEAR(ChildRect(Control("VolLabel")).right, S(285) + dx, 1);
    EXPECT_EQ(ChildRect(Control("Button2")).left, S(48));
}

TEST_F(Dpi, TheBannerScalesWithTheWindow)
{
    auto& picture = static_cast<platform::win32::Win32PictureBox&>(window->Child("Image1")->AsControl());
    if (!picture.HasPicture())
        GTEST_SKIP() << "built without the banner";
    BITMAP shown{};
    auto bitmap = reinterpret_cast<HBITMAP>(SendMessageW(Control("Image1"), STM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_TRUE(GetObjectW(bitmap, sizeof shown, &shown));
    EXPECT_EQ(shown.bmWidth, S(270));
    EXPECT_EQ(shown.bmHeight, S(85));
}

TEST_F(Dpi, TheProgramIsPerMonitorAwareWithThemedControls)
{
    // What the manifest asked for, as the loader read it.
    wchar_t value[64] = {};
    SIZE_T written = 0;
    ASSERT_TRUE(QueryActCtxSettingsW(0, nullptr, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"dpiAwareness", value, 64, &written));
    EXPECT_STREQ(value, L"PerMonitorV2, PerMonitor");
    ASSERT_TRUE(QueryActCtxSettingsW(0, nullptr, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                                     L"dpiAware", value, 64, &written));
    EXPECT_STREQ(value, L"true/pm");

    // What the window system made of it, where it can say (Windows 10 1607).
    using Context = HANDLE;
    const auto windowContext = UserCall<Context(WINAPI*)(HWND)>("GetWindowDpiAwarenessContext");
    const auto awareness = UserCall<int(WINAPI*)(Context)>("GetAwarenessFromDpiAwarenessContext");
    const auto same = UserCall<BOOL(WINAPI*)(Context, Context)>("AreDpiAwarenessContextsEqual");
    if (windowContext && awareness && same) {
        const Context context = windowContext(Form());
        EXPECT_EQ(awareness(context), 2) << "not per-monitor aware";
        // Wine 8 has no v2 context of its own; Windows 10 1703 and later do.
        RecordProperty("perMonitorV2",
                       same(context, reinterpret_cast<Context>(-4)) ? "yes" : "no");
    }

    // Common controls 6 live in the side-by-side store, the old ones in
    // the system folder: the manifest's dependency picks the former.
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), path, MAX_PATH);
    RecordProperty("comctl32", platform::win32::Narrow(path));
    EXPECT_NE(StrStrIW(path, L"microsoft.windows.common-controls"), nullptr) << platform::win32::Narrow(path);
}

TEST_F(Dpi, AMoveToAnotherScaleRescalesInPlace)
{
    // What the system sends when the window is dragged to a monitor of
    // another scale: the new DPI and the rectangle it suggests there.
    const UINT to = dpi <= 96 ? 192 : 96;
    const double ratio = static_cast<double>(to) / dpi;
    const RECT before = WindowRect(Form());
    const SIZE frame = platform::win32::FrameSize(static_cast<DWORD>(GetWindowLongW(Form(), GWL_STYLE)),
                                                  static_cast<DWORD>(GetWindowLongW(Form(), GWL_EXSTYLE)), to);
    const RECT suggested{before.left + 10, before.top + 10,
                         before.left + 10 + static_cast<LONG>(std::lround(ClientRect(Form()).right * ratio)) + frame.cx,
                         before.top + 10 + static_cast<LONG>(std::lround(ClientRect(Form()).bottom * ratio)) + frame.cy};
    SendMessageW(Form(), WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    Pump();

    EXPECT_EQ(window->Dpi(), to);
    const RECT after = WindowRect(Form());
    EXPECT_EQ(after.left, suggested.left);
    EXPECT_EQ(after.top, suggested.top);
    EXPECT_EQ(after.right, suggested.right);
    EXPECT_EQ(after.bottom, suggested.bottom);
    // The limits moved with it: the suggested size is the new minimum and
    // the height still pinned.
    const MINMAXINFO info = Limits();
    EXPECT_NEAR(info.ptMinTrackSize.x, suggested.right - suggested.left, 1);
    EXPECT_NEAR(info.ptMinTrackSize.y, suggested.bottom - suggested.top, 1);
    EXPECT_EQ(info.ptMaxTrackSize.y, info.ptMinTrackSize.y);

    dpi = to;
    scale *= ratio;
    LOGFONTW font{};
    GetObjectW(window->Font(), sizeof font, &font);
    EXPECT_EQ(font.lfHeight, -MulDiv(11, static_cast<int>(to), 96));
    for (const char* name : {"Label3", "Button1", "FreqLabel"})
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(Control(name), WM_GETFONT, 0, 0)), window->Font())
            << name;
    // Wine keeps the frame of the system's DPI through a message like this
    // one, where Windows gives the window the new DPI's frame, so the client
    // area is what Windows would make of the suggested rectangle, and the
    // right-hand edges follow wine's.
    const int dx = ClientRect(Form()).right - S(305);
    ExpectControlsScaled("after the move", dx,
                         SIZE{suggested.right - suggested.left - frame.cx,
                              suggested.bottom - suggested.top - frame.cy});
    // The caption's icons are loaded again at the new DPI's sizes.
    if (const auto icon = reinterpret_cast<HICON>(SendMessageW(Form(), WM_GETICON, ICON_BIG, 0))) {
        ICONINFO info{};
        BITMAP mask{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        GetObjectW(info.hbmMask, sizeof mask, &mask);
        DeleteObject(info.hbmMask);
        if (info.hbmColor)
            DeleteObject(info.hbmColor);
        EXPECT_EQ(mask.bmWidth, MulDiv(32, static_cast<int>(to), 96));
    }
    auto& picture = static_cast<platform::win32::Win32PictureBox&>(window->Child("Image1")->AsControl());
    if (picture.HasPicture()) {
        BITMAP shown{};
        GetObjectW(reinterpret_cast<HBITMAP>(SendMessageW(Control("Image1"), STM_GETIMAGE, IMAGE_BITMAP, 0)),
                   sizeof shown, &shown);
        EXPECT_EQ(shown.bmWidth, S(270));
    }
}

// A larger font than the design's grows the window with its controls, so
// that nothing is clipped; at any DPI, as the suite runs at each.
TEST(DpiFont, ALargerFontGrowsTheWindowWithItsControls)
{
    platform::FormSpec design = ui::Form1Design();
    design.font.pixelHeight = 14;
    Win32Application app;
    auto& window = static_cast<Win32Window&>(app.CreateMainWindow(design));
    for (const ControlSpec& def : ui::Form1Controls()) {
        switch (def.kind) {
        case Kind::Label: window.CreateLabel(def); break;
        case Kind::TrackBar: window.CreateTrackBar(def); break;
        case Kind::Button: window.CreateButton(def); break;
        case Kind::PictureBox: window.CreatePictureBox(def); break;
        }
    }
    app.Start(platform::win32::StartMode::Normal);
    Pump();

    const double scale = window.Dpi() / 96.0 * FontScale(window.Font(), 14);
    RecordProperty("scale", std::to_string(scale));
    ASSERT_GT(scale, window.Dpi() / 96.0 * 1.05) << "the larger font is no larger here";
    EXPECT_DOUBLE_EQ(window.Scale(), scale);
    const RECT client = ClientRect(window.Handle());
    EXPECT_NEAR(client.right, 305 * scale, 1);
    EXPECT_NEAR(client.bottom, 218 * scale, 1);
    ExpectControlsAt(window, scale, "larger font", 0, SIZE{client.right, client.bottom});
}

} // namespace
