// The window at the DPI it runs at: scripts/test-windows.sh runs this suite
// once per scale, with TESSAMOR_TEST_DPI naming the DPI wine was set to.
#include "Win32TestSupport.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <algorithm>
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

// What the window's frame adds at `dpi`, by the system's own metrics.
SIZE SystemFrame(HWND hwnd, UINT dpi)
{
    const auto style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE));
    RECT r{0, 0, 0, 0};
    if (const auto forDpi = UserCall<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi"))
        forDpi(&r, style, FALSE, exStyle, dpi);
    else
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// The window's outer size at `dpi` and `scale`: the design's client area
// scaled, in the system's frame, but with no more frame than the design's
// own (313 x 245 around 305 x 218) at that DPI: a larger frame takes its
// excess from the client area, as far as the lowest control allows.
SIZE ExpectedOuter(HWND hwnd, UINT dpi, double scale)
{
    const platform::FormSpec& design = ui::Form1Design();
    const SIZE frame = SystemFrame(hwnd, dpi);
    const auto scaled = [scale](int designPixels) { return static_cast<LONG>(std::lround(designPixels * scale)); };
    const auto atDpi = [dpi](int designPixels) {
        return static_cast<LONG>(MulDiv(designPixels, static_cast<int>(dpi), 96));
    };
    int controlsBottom = 0;
    for (const platform::ControlSpec& def : ui::Form1Controls())
        controlsBottom = std::max(controlsBottom, def.bounds.top + def.bounds.height);
    const LONG spare = std::max(0L, scaled(design.clientHeight) - scaled(controlsBottom));
    return SIZE{scaled(design.clientWidth) + std::min(frame.cx, atDpi(design.outerWidth - design.clientWidth)),
                scaled(design.clientHeight) +
                    std::max(std::min(frame.cy, atDpi(design.outerHeight - design.clientHeight)), frame.cy - spare)};
}

std::string Text(SIZE size)
{
    return std::to_string(size.cx) + "x" + std::to_string(size.cy);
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
            const auto want = static_cast<UINT>(std::atoi(wanted));
            ASSERT_EQ(platform::win32::SystemDpi(), want) << "wine did not take the LogPixels setting";
            // A per-monitor aware window has its monitor's DPI, which wine 10
            // sets when its session starts.
            if (const auto forWindow = UserCall<UINT(WINAPI*)(HWND)>("GetDpiForWindow")) {
                ASSERT_EQ(forWindow(Form()), want) << "the monitor is not at the DPI set";
            }
            EXPECT_EQ(window->Dpi(), want);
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
    const SIZE outer = Outer();
    const SIZE frame = SystemFrame(Form(), dpi);
    const SIZE expected = ExpectedOuter(Form(), dpi, scale);
    RecordProperty("outer", Text(outer));
    RecordProperty("frame", Text(frame));
    EXPECT_NEAR(outer.cx, expected.cx, 1);
    EXPECT_NEAR(outer.cy, expected.cy, 1);
    // The client area is what the frame of the window's DPI leaves.
    const RECT client = ClientRect(Form());
    RecordProperty("client", std::to_string(client.right) + "x" + std::to_string(client.bottom));
    EXPECT_EQ(client.right, outer.cx - frame.cx);
    EXPECT_EQ(client.bottom, outer.cy - frame.cy);

    // The window opens at its minimum; its height is pinned there and its
    // width is free above.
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
    // Right-hand edges follow what a frame wider than the design's takes.
    const RECT client = ClientRect(Form());
    const int opened = client.right - S(305);
    ExpectControlsScaled("as opened", opened, SIZE{client.right, client.bottom});
    LOGFONTW font{};
    GetObjectW(window->Font(), sizeof font, &font);
    EXPECT_EQ(font.lfHeight, -MulDiv(11, static_cast<int>(dpi), 96));

    // Wider, the stretched bars and right-hand readouts follow the edge.
    const RECT r = WindowRect(Form());
    SetWindowPos(Form(), nullptr, r.left, r.top, r.right - r.left + 200, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    const int dx = ClientRect(Form()).right - S(305);
    EXPECT_EQ(dx - opened, 200);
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
    if (windowContext && awareness) {
        EXPECT_EQ(awareness(windowContext(Form())), 2) << "not per-monitor aware";
    }
    // Where the system has per-monitor v2 (Windows 10 1703 and later, wine
    // 10; not wine 8), the manifest's first choice is the one in force. The
    // thread's context tells: wine 10 reports the window's as the first
    // per-monitor kind all the same.
    const auto valid = UserCall<BOOL(WINAPI*)(Context)>("IsValidDpiAwarenessContext");
    const auto threadContext = UserCall<Context(WINAPI*)()>("GetThreadDpiAwarenessContext");
    const auto same = UserCall<BOOL(WINAPI*)(Context, Context)>("AreDpiAwarenessContextsEqual");
    const auto perMonitorV2 = reinterpret_cast<Context>(-4);
    if (valid && threadContext && same && valid(perMonitorV2)) {
        const bool inForce = same(threadContext(), perMonitorV2) != FALSE;
        RecordProperty("perMonitorV2", inForce ? "yes" : "no");
        EXPECT_TRUE(inForce) << "the system has per-monitor v2, but the program runs without it";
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
    // another scale: the new DPI and the rectangle it suggests there, the
    // window's own scaled in proportion, as Windows does by default.
    const UINT to = dpi <= 96 ? 192 : 96;
    const double ratio = static_cast<double>(to) / dpi;
    const RECT before = WindowRect(Form());
    const auto Proportional = [ratio](LONG pixels) { return static_cast<LONG>(std::lround(pixels * ratio)); };
    const RECT suggested{before.left + 10, before.top + 10,
                         before.left + 10 + Proportional(before.right - before.left),
                         before.top + 10 + Proportional(before.bottom - before.top)};
    SendMessageW(Form(), WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    Pump();

    EXPECT_EQ(window->Dpi(), to);
    dpi = to;
    scale *= ratio;
    // The limits moved with it: the new DPI's size is the minimum and its
    // height is pinned, so the suggested size counts only where it is
    // wider. The place is the suggested one.
    const SIZE expected = ExpectedOuter(Form(), to, scale);
    const MINMAXINFO info = Limits();
    EXPECT_NEAR(info.ptMinTrackSize.x, expected.cx, 1);
    EXPECT_NEAR(info.ptMinTrackSize.y, expected.cy, 1);
    EXPECT_EQ(info.ptMaxTrackSize.y, info.ptMinTrackSize.y);
    const RECT after = WindowRect(Form());
    const SIZE size{after.right - after.left, after.bottom - after.top};
    RecordProperty("suggested", Text(SIZE{suggested.right - suggested.left, suggested.bottom - suggested.top}));
    RecordProperty("moved", Text(size));
    EXPECT_EQ(after.left, suggested.left);
    EXPECT_EQ(after.top, suggested.top);
    EXPECT_EQ(size.cx, std::max(suggested.right - suggested.left, info.ptMinTrackSize.x));
    EXPECT_EQ(size.cy, info.ptMinTrackSize.y);

    LOGFONTW font{};
    GetObjectW(window->Font(), sizeof font, &font);
    EXPECT_EQ(font.lfHeight, -MulDiv(11, static_cast<int>(to), 96));
    for (const char* name : {"Label3", "Button1", "FreqLabel"})
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(Control(name), WM_GETFONT, 0, 0)), window->Font())
            << name;
    // Wine keeps the frame of the system's DPI through a message like this
    // one, where Windows gives the window the new DPI's frame, so the client
    // area is what Windows would leave of the window, and the right-hand
    // edges follow wine's.
    const SIZE frame = SystemFrame(Form(), to);
    const int dx = ClientRect(Form()).right - S(305);
    ExpectControlsScaled("after the move", dx, SIZE{size.cx - frame.cx, size.cy - frame.cy});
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
    const RECT outer = WindowRect(window.Handle());
    const SIZE expected = ExpectedOuter(window.Handle(), window.Dpi(), scale);
    EXPECT_NEAR(outer.right - outer.left, expected.cx, 1);
    EXPECT_NEAR(outer.bottom - outer.top, expected.cy, 1);
    const RECT client = ClientRect(window.Handle());
    const int dx = client.right - static_cast<int>(std::lround(305 * scale));
    ExpectControlsAt(window, scale, "larger font", dx, SIZE{client.right, client.bottom});
}

} // namespace
