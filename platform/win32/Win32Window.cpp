#include "platform/win32/Win32Backend.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace platform::win32 {

namespace {

void InitTrackBars()
{
    static const bool done = [] {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
        return InitCommonControlsEx(&icc) != FALSE;
    }();
    (void)done;
}

} // namespace

HICON LoadIconResource(std::string_view fileName, int size)
{
    if (fileName.empty())
        return nullptr;
    return static_cast<HICON>(LoadImageW(Instance(), ResourceName(fileName).c_str(), IMAGE_ICON,
                                         size, size, LR_DEFAULTCOLOR));
}

const wchar_t* Win32Window::ClassName()
{
    return L"TessamorForm";
}

Win32Window::Win32Window(HWND owner, const FormSpec& def) : spec_(def)
{
    InitTrackBars();
    background_ = CreateSolidBrush(RGB(def.color.r, def.color.g, def.color.b));
    ChooseFontFamily(def.font);

    style_ = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
    if (def.minimizeBox)
        style_ |= WS_MINIMIZEBOX;
    if (def.maximizeBox)
        style_ |= WS_MAXIMIZEBOX;
    exStyle_ = WS_EX_CONTROLPARENT;
    // Sized for the system's DPI first; the window's own is known only once
    // it exists, and differs where it opens on a monitor of another scale.
    ApplyDpi(SystemDpi(), false);
    SIZE outer = OuterSize();
    CreateHandle(CS_DBLCLKS, exStyle_, Widen(def.caption).c_str(), style_, 0, 0, outer.cx, outer.cy,
                 owner);
    if (const UINT dpi = WindowDpi(hwnd_); dpi != dpi_) {
        ApplyDpi(dpi, false);
        outer = OuterSize();
    }
    const int x = (GetSystemMetrics(SM_CXSCREEN) - outer.cx) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - outer.cy) / 2;
    SetWindowPos(hwnd_, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    LoadIcons();
}

void Win32Window::LoadIcons()
{
    // At the sizes the caption and Alt+Tab use at this window's DPI, from
    // the icon file's best image for each: sharp where the file has them.
    for (auto [which, metric, icon] : {std::tuple{ICON_BIG, SM_CXICON, &icon_},
                                       std::tuple{ICON_SMALL, SM_CXSMICON, &smallIcon_}}) {
        HICON loaded = LoadIconResource(spec_.icon, SystemMetricForDpi(metric, dpi_));
        if (!loaded)
            continue;
        SendMessageW(hwnd_, WM_SETICON, which, reinterpret_cast<LPARAM>(loaded));
        if (*icon)
            DestroyIcon(*icon);
        *icon = loaded;
    }
}

Win32Window::~Win32Window()
{
    children_.clear();
    DestroyHandle();
    if (font_)
        DeleteObject(font_);
    if (background_)
        DeleteObject(background_);
    if (icon_)
        DestroyIcon(icon_);
    if (smallIcon_)
        DestroyIcon(smallIcon_);
}

namespace {

HFONT MakeFont(const std::wstring& family, int pixelHeight)
{
    return CreateFontW(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, family.c_str());
}

} // namespace

void Win32Window::ChooseFontFamily(const FontSpec& font)
{
    HDC dc = GetDC(nullptr);
    const auto faceOf = [&](HFONT f) {
        HGDIOBJ old = SelectObject(dc, f);
        wchar_t face[LF_FACESIZE] = {};
        GetTextFaceW(dc, LF_FACESIZE, face);
        SelectObject(dc, old);
        return std::wstring(face);
    };

    fontFamily_ = Widen(font.family);
    HFONT chosen = MakeFont(fontFamily_, font.pixelHeight);
    // Where the family is not installed the mapper picks any face; the
    // design's second choice has the closer metrics.
    if (!font.fallbackFamily.empty() && _wcsicmp(faceOf(chosen).c_str(), fontFamily_.c_str()) != 0) {
        const std::wstring fallbackFamily = Widen(font.fallbackFamily);
        HFONT fallback = MakeFont(fallbackFamily, font.pixelHeight);
        if (_wcsicmp(faceOf(fallback).c_str(), fallbackFamily.c_str()) == 0) {
            DeleteObject(chosen);
            chosen = fallback;
            fontFamily_ = fallbackFamily;
        } else {
            DeleteObject(fallback);
        }
    }

    // Measured at the design's size, so that the font's part of the scale
    // does not move with the rounding of its height at other DPIs.
    HGDIOBJ old = SelectObject(dc, chosen);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(chosen);
    if (spec_.designTextHeight > 0 && metrics.tmHeight > 0)
        fontScale_ = static_cast<double>(metrics.tmHeight) / spec_.designTextHeight;
}

void Win32Window::ApplyDpi(UINT dpi, bool rescaleChildren)
{
    dpi_ = dpi;
    scale_ = fontScale_ * dpi / kDesignDpi;
    HFONT old = std::exchange(font_, MakeFont(fontFamily_, MulDiv(spec_.font.pixelHeight,
                                                                 static_cast<int>(dpi),
                                                                 kDesignDpi)));
    if (rescaleChildren)
        for (const auto& child : children_)
            child->Rescale();
    // Only now that no control uses it any more.
    if (old)
        DeleteObject(old);
}

SIZE Win32Window::OuterFor(int designClientWidth, int designClientHeight) const
{
    // The design's outer size is drawn with the classic frame. A larger
    // frame (a taller caption, as wine 10 and newer Windows have) must not
    // make the window larger than that, so it takes its excess from the
    // client area, from the margin below the lowest controls (wine 10's
    // 7 pixels fit in it) but never from the controls themselves: a frame
    // larger still (Windows 10's) grows the window just enough to hold
    // them. A smaller frame, as the classic metrics give at high DPI,
    // leaves the client area the design's.
    const SIZE frame = FrameSize(style_, exStyle_, dpi_);
    const int dpi = static_cast<int>(dpi_);
    const int designFrameWidth = MulDiv(spec_.outerWidth - spec_.clientWidth, dpi, kDesignDpi);
    const int designFrameHeight = MulDiv(spec_.outerHeight - spec_.clientHeight, dpi, kDesignDpi);
    const int spare = std::max(0, Scaled(designClientHeight) - Scaled(controlsBottom_));
    return SIZE{Scaled(designClientWidth) + std::min<int>(frame.cx, designFrameWidth),
                Scaled(designClientHeight) +
                    std::max<int>(std::min<int>(frame.cy, designFrameHeight), frame.cy - spare)};
}

SIZE Win32Window::OuterSize() const
{
    return OuterFor(spec_.clientWidth, spec_.clientHeight);
}

void Win32Window::DpiChanged(UINT dpi, const RECT& suggested)
{
    ApplyDpi(dpi, true);
    LoadIcons();
    // The system's rectangle keeps the window where the user dropped it,
    // sized for the new DPI; the size limits follow from dpi_ already.
    SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    Relayout();
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

int Win32Window::Scaled(int designPixels) const
{
    return scale_ == 1.0 ? designPixels : static_cast<int>(std::lround(designPixels * scale_));
}

Size Win32Window::ClientSize() const
{
    RECT client{};
    GetClientRect(hwnd_, &client);
    return Size{client.right, client.bottom};
}

Size Win32Window::DesignClientSize() const
{
    return Size{Scaled(spec_.clientWidth), Scaled(spec_.clientHeight)};
}

template <class T>
T& Win32Window::Add(std::unique_ptr<T> child)
{
    T& ref = *child;
    PlaceInTabOrder(ref);
    children_.push_back(std::move(child));
    return ref;
}

void Win32Window::PlaceInTabOrder(NativeChild& child)
{
    // Tab moves through the children in z-order, which is creation order;
    // a tab stop created out of turn goes behind the last stop before it.
    if (child.TabOrder() < 0)
        return;
    NativeChild* after = nullptr;
    bool outOfTurn = false;
    for (const auto& other : children_) {
        if (other->TabOrder() < 0)
            continue;
        if (other->TabOrder() <= child.TabOrder())
            after = other.get();
        else
            outOfTurn = true;
    }
    if (!outOfTurn)
        return;
    SetWindowPos(child.Handle(), after ? after->Handle() : HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void Win32Window::Holds(const ControlSpec& def)
{
    const int bottom = def.bounds.top + def.bounds.height;
    if (bottom <= controlsBottom_)
        return;
    const SIZE before = OuterSize();
    controlsBottom_ = bottom;
    const SIZE after = OuterSize();
    if (after.cy == before.cy)
        return;
    RECT r{};
    GetWindowRect(hwnd_, &r);
    const int height = r.bottom - r.top + after.cy - before.cy;
    // Still centred while it has not been shown.
    const int top = shown_ ? r.top : (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    SetWindowPos(hwnd_, nullptr, r.left, top, r.right - r.left, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

Label& Win32Window::CreateLabel(const ControlSpec& def)
{
    Holds(def);
    return Add(std::make_unique<Win32Label>(*this, def));
}

TrackBar& Win32Window::CreateTrackBar(const ControlSpec& def)
{
    Holds(def);
    return Add(std::make_unique<Win32TrackBar>(*this, def));
}

Button& Win32Window::CreateButton(const ControlSpec& def)
{
    Holds(def);
    return Add(std::make_unique<Win32Button>(*this, def));
}

PictureBox& Win32Window::CreatePictureBox(const ControlSpec& def)
{
    Holds(def);
    return Add(std::make_unique<Win32PictureBox>(*this, def));
}

std::string Win32Window::DecimalSeparator() const
{
    wchar_t separator[8] = {};
    if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) <= 1)
        return ".";
    return Narrow(separator);
}

NativeChild* Win32Window::Child(std::string_view name) const
{
    for (const auto& child : children_)
        if (child->Name() == name)
            return child.get();
    return nullptr;
}

NativeChild* Win32Window::ChildByHandle(HWND hwnd) const
{
    for (const auto& child : children_)
        if (child->Handle() == hwnd)
            return child.get();
    return nullptr;
}

void Win32Window::Show(int showCommand)
{
    ShowWindow(hwnd_, showCommand);
    UpdateWindow(hwnd_);
}

std::exception_ptr Win32Window::TakeFailure()
{
    return std::exchange(failure_, nullptr);
}

void Win32Window::Relayout()
{
    const Size client = ClientSize();
    HDWP batch = BeginDeferWindowPos(static_cast<int>(children_.size()));
    for (const auto& child : children_) {
        const RECT r = child->Placement(client);
        if (batch)
            batch = DeferWindowPos(batch, child->Handle(), nullptr, r.left, r.top,
                                   r.right - r.left, r.bottom - r.top,
                                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (batch)
        EndDeferWindowPos(batch);
}

void Win32Window::FirstShow()
{
    if (shown_)
        return;
    shown_ = true;
    if (OnShow)
        OnShow(this);
}

void Win32Window::Close()
{
    // The window leaves the screen first: the handler then stops the sound,
    // and PlaySound returns only once winmm has let go of it, which the
    // user should not watch. An answer that keeps the window shows it
    // again, as it was.
    const bool visible = IsWindowVisible(hwnd_) != FALSE;
    const bool active = GetActiveWindow() == hwnd_;
    if (visible)
        ShowWindow(hwnd_, SW_HIDE);
    TCloseAction action = TCloseAction::caHide;
    if (OnClose)
        OnClose(this, action);
    if (visible && (action == TCloseAction::caNone || action == TCloseAction::caMinimize))
        ShowWindow(hwnd_, active ? SW_SHOW : SW_SHOWNA);
    switch (action) {
    case TCloseAction::caNone:
        return;
    case TCloseAction::caMinimize:
        if (HWND owner = GetWindow(hwnd_, GW_OWNER))
            ShowWindow(owner, SW_MINIMIZE);
        else
            ShowWindow(hwnd_, SW_MINIMIZE);
        return;
    case TCloseAction::caHide:
    case TCloseAction::caFree:
        // Hiding or freeing the main window ends the program.
        DestroyWindow(hwnd_);
        return;
    }
}

LRESULT Win32Window::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Event handlers run in here; what they throw is kept for the message
    // loop rather than unwound through the system's frames.
    try {
        return Dispatch(message, wParam, lParam);
    } catch (...) {
        failure_ = std::current_exception();
        PostQuitMessage(1);
        return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

LRESULT Win32Window::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_GETMINMAXINFO: {
        // The design's limits are outer sizes with its own frame; what the
        // client gets of them scales, and the frame is this DPI's, as in
        // OuterFor.
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        const int frameWidth = spec_.outerWidth - spec_.clientWidth;
        const int frameHeight = spec_.outerHeight - spec_.clientHeight;
        const SIZE min = OuterFor(spec_.minOuterWidth - frameWidth, spec_.minOuterHeight - frameHeight);
        const SIZE max = OuterFor(spec_.maxOuterWidth - frameWidth, spec_.maxOuterHeight - frameHeight);
        if (spec_.minOuterWidth > 0)
            info->ptMinTrackSize.x = min.cx;
        if (spec_.minOuterHeight > 0)
            info->ptMinTrackSize.y = min.cy;
        if (spec_.maxOuterWidth > 0)
            info->ptMaxTrackSize.x = info->ptMaxSize.x = max.cx;
        if (spec_.maxOuterHeight > 0)
            info->ptMaxTrackSize.y = info->ptMaxSize.y = max.cy;
        return 0;
    }
    case WM_DPICHANGED:
        // A move to a monitor of another scale: the whole window rescales
        // in place, as one piece.
        DpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_ERASEBKGND: {
        // Painted here rather than by the class, whose brush all windows of
        // the class would share.
        RECT client{};
        GetClientRect(hwnd_, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, background_);
        return 1;
    }
    case WM_SIZE:
        if (wParam != SIZE_MINIMIZED)
            Relayout();
        return 0;
    // Both come before the window first appears, so the tone starts with
    // it; which comes first, or at all, depends on how it is shown (a
    // window shown maximised may get no WM_SHOWWINDOW).
    case WM_SHOWWINDOW:
        if (wParam)
            FirstShow();
        break;
    case WM_WINDOWPOSCHANGING:
        if (reinterpret_cast<const WINDOWPOS*>(lParam)->flags & SWP_SHOWWINDOW)
            FirstShow();
        break;
    case WM_CLOSE:
        Close();
        return 0;
    case WM_DESTROY:
        if (endLoopOnDestroy_)
            PostQuitMessage(0);
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(hwnd_, focus))
                lastFocus_ = focus;
        }
        break;
    case WM_SETFOCUS: {
        // The window itself takes no keys: focus goes back to the control
        // that had it, or the first tab stop.
        HWND target = lastFocus_ && IsWindow(lastFocus_) ? lastFocus_
                                                          : GetNextDlgTabItem(hwnd_, nullptr, FALSE);
        if (target)
            SetFocus(target);
        return 0;
    }
    case WM_COMMAND:
        if (lParam)
            if (NativeChild* child = ChildByHandle(reinterpret_cast<HWND>(lParam)))
                child->Command(HIWORD(wParam));
        return 0;
    case WM_HSCROLL:
    case WM_VSCROLL:
        // Every notification counts, the end of a drag or key press too.
        if (lParam)
            if (NativeChild* child = ChildByHandle(reinterpret_cast<HWND>(lParam)))
                child->Scrolled();
        return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        if (NativeChild* child = ChildByHandle(reinterpret_cast<HWND>(lParam)))
            return reinterpret_cast<LRESULT>(
                child->StaticColors(reinterpret_cast<HDC>(wParam), background_));
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
}

} // namespace platform::win32
