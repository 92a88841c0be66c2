/*
 * Builds the main window's native child controls and converts text between UTF-8 and the system's
 * UTF-16. A constructor scales the design box, creates the system window inside the owner's and
 * then fits what depends on font or scale, so the owner needs its handle, font and scale before
 * the first child. On a DPI change Rescale starts again from the design box and repeats that
 * fitting. User input comes back through Command and Scrolled, which pass it on as a click or a
 * new bar position.
 */
#include "platform/win32/Win32Backend.h"

#include <commctrl.h>

#include <cwctype>

namespace platform::win32 {

std::wstring Widen(std::string_view utf8)
{
    // The conversion call treats a length of 0 as an error, so empty text returns early.
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    // The first call only measures, the second fills. With the length given explicitly no
    // terminating null is needed or counted: the two bytes of "é" give a length of 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), length);
    return result;
}

std::string Narrow(std::wstring_view utf16)
{
    if (utf16.empty())
        return {};
    const int size = static_cast<int>(utf16.size());
    // Measured first as in Widen; a surrogate pair, two units, becomes four bytes.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

std::wstring ResourceName(std::string_view fileName)
{
    const auto slash = fileName.find_last_of("/\\");
    if (slash != std::string_view::npos)
        fileName.remove_prefix(slash + 1);
    // Cuts at the first dot after the folder is gone: "art/banner.v2.png" ends as BANNER. Without
    // a dot, find gives npos and the whole name stays.
    fileName = fileName.substr(0, fileName.find('.'));
    std::wstring name = Widen(fileName);
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(std::towupper(c));
    return name;
}

HINSTANCE Instance()
{
    return GetModuleHandleW(nullptr);
}

namespace {

// Control ids start above the dialog manager's IDOK/IDCANCEL, which
// IsDialogMessage sends for Enter and Escape.
int NextControlId()
{
    // One counter serves the whole process, so ids are not reused when controls are created again.
    static int id = 100;
    return id++;
}

} // namespace

// ---------------------------------------------------------------- NativeChild

NativeChild::NativeChild(Win32Window& owner, const ControlSpec& def)
    : owner_(owner),
      design_(def.bounds),
      base_{owner.Scaled(def.bounds.left), owner.Scaled(def.bounds.top),
            owner.Scaled(def.bounds.width), owner.Scaled(def.bounds.height)},
      anchors_(def.anchors),
      name_(def.name),
      tabOrder_(def.tabOrder)
{
}

NativeChild::~NativeChild()
{
    // Destroying a parent window destroys its children too, so the handle may already be dead
    // here.
    if (hwnd_ && IsWindow(hwnd_))
        DestroyWindow(hwnd_);
}

void NativeChild::Create(const wchar_t* className, DWORD style, const std::wstring& text)
{
    // A negative tab order keeps the control out of the Tab sequence.
    if (tabOrder_ >= 0)
        style |= WS_TABSTOP;
    const RECT r = Placement(owner_.ClientSize());
    hwnd_ = CreateWindowExW(0, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, r.left,
                            r.top, r.right - r.left, r.bottom - r.top, owner_.Handle(),
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(NextControlId())),
                            Instance(), nullptr);
    // The control uses the window's font without owning it, so the font has to outlive this use.
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(owner_.Font()), FALSE);
}

RECT NativeChild::Placement(Size client) const
{
    // base_ and the design client size are both at the current scale; mixing scales would shift
    // anchored edges.
    const Rect r = AnchoredRect(base_, anchors_, owner_.DesignClientSize(), client);
    return RECT{r.left, r.top, r.left + r.width, r.top + r.height};
}

void NativeChild::Rescale()
{
    // Computed from design_, not from the old base_, so rounding doesn't build up over several DPI
    // changes. The owner must already have its new scale and font.
    base_ = Rect{owner_.Scaled(design_.left), owner_.Scaled(design_.top),
                 owner_.Scaled(design_.width), owner_.Scaled(design_.height)};
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(owner_.Font()), FALSE);
    MoveToPlacement();
}

void NativeChild::MoveToPlacement()
{
    // The stacking order is left alone because the dialog manager follows it for Tab.
    const RECT r = Placement(owner_.ClientSize());
    SetWindowPos(hwnd_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

HBRUSH NativeChild::StaticColors(HDC dc, HBRUSH background)
{
    // Reads the brush's colour back so that the cells behind the text match it. The brush still
    // belongs to the caller.
    LOGBRUSH brush{};
    GetObjectW(background, sizeof brush, &brush);
    SetBkColor(dc, brush.lbColor);
    return background;
}

// ---------------------------------------------------------------- Label

Win32Label::Win32Label(Win32Window& owner, const ControlSpec& def)
    : NativeControl(owner, def), text_(def.text), alignment_(def.alignment)
{
    // SS_NOPREFIX shows an ampersand as itself; AutoSize measures with DT_NOPREFIX to agree.
    const DWORD align = alignment_ == Alignment::Right ? SS_RIGHT : SS_LEFT;
    Create(L"STATIC", align | SS_NOPREFIX, Widen(text_));
    AutoSize();
}

void Win32Label::SetText(std::string_view text)
{
    // Stored first, because AutoSize measures text_ and not the window's text.
    text_ = text;
    SetWindowTextW(hwnd_, Widen(text_).c_str());
    AutoSize();
}

void Win32Label::Rescale()
{
    // This puts the designed box back, so the right edge AutoSize keeps is the design's, scaled
    // anew.
    NativeChild::Rescale();
    AutoSize();
}

void Win32Label::AutoSize()
{
    // An empty label keeps the height of a line, as a blank would have.
    std::wstring text = Widen(text_);
    if (text.empty())
        text = L" ";
    HDC dc = GetDC(hwnd_);
    // A fresh DC has the system font; measuring with it would give the wrong size.
    HGDIOBJ old = SelectObject(dc, owner_.Font());
    RECT r{0, 0, 0, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);

    const int width = r.right - r.left;
    // Needs the old width, so it comes before the assignment below. With left 100, width 80 and
    // text 50 wide, left becomes 130 and the right edge stays at 180.
    if (alignment_ == Alignment::Right)
        base_.left += base_.width - width;
    base_.width = width;
    base_.height = r.bottom - r.top;
    MoveToPlacement();
    InvalidateRect(hwnd_, nullptr, TRUE);
}

void Win32Label::SetFontColor(Rgb color)
{
    color_ = color;
    // The colour takes effect only when the control paints and StaticColors is asked again.
    InvalidateRect(hwnd_, nullptr, TRUE);
}

HBRUSH Win32Label::StaticColors(HDC dc, HBRUSH background)
{
    NativeChild::StaticColors(dc, background);
    // The window's colour shows through around the letters.
    SetBkMode(dc, TRANSPARENT);
    // A disabled label keeps the system's own text colour; color_ applies again once it is
    // enabled.
    if (IsWindowEnabled(hwnd_))
        SetTextColor(dc, RGB(color_.r, color_.g, color_.b));
    return background;
}

// ---------------------------------------------------------------- Button

Win32Button::Win32Button(Win32Window& owner, const ControlSpec& def) : NativeControl(owner, def)
{
    Create(L"BUTTON", BS_PUSHBUTTON, Widen(def.text));
}

void Win32Button::Command(WORD code)
{
    // Other button notifications are ignored, and a button without a handler does nothing.
    if (code == BN_CLICKED && OnClick)
        OnClick(this);
}

// ---------------------------------------------------------------- PictureBox

Win32PictureBox::Win32PictureBox(Win32Window& owner, const ControlSpec& def)
    : NativeControl(owner, def)
{
    // The picture is drawn from the top-left corner, at the window's scale;
    // a build without the artwork simply shows the window's colour here.
    Create(L"STATIC", SS_BITMAP, L"");
    // Sizes of 0 load the bitmap at its own size. A missing resource leaves bitmap_ null.
    bitmap_ = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr),
                                              ResourceName(def.picture).c_str(), IMAGE_BITMAP,
                                              0, 0, LR_DEFAULTCOLOR));
    ShowScaled();
}

Win32PictureBox::~Win32PictureBox()
{
    // The static does not own the bitmap it shows.
    if (hwnd_ && IsWindow(hwnd_))
        DestroyWindow(hwnd_);
    // Cleared so that the base destructor doesn't act on the dead handle. The window goes before
    // the bitmaps, so it can't paint a deleted one.
    hwnd_ = nullptr;
    if (shown_)
        DeleteObject(shown_);
    if (bitmap_)
        DeleteObject(bitmap_);
}

void Win32PictureBox::Rescale()
{
    NativeChild::Rescale();
    ShowScaled();
}

void Win32PictureBox::ShowScaled()
{
    // The old copy is still on show, so it is deleted only after the static has its replacement.
    HBITMAP previous = shown_;
    shown_ = nullptr;
    BITMAP info{};
    if (bitmap_ && owner_.Scale() != 1.0 && GetObjectW(bitmap_, sizeof info, &info)) {
        // Resampled once here with HALFTONE, which averages; the static
        // would only stretch it pixel by pixel.
        const int width = owner_.Scaled(info.bmWidth), height = owner_.Scaled(info.bmHeight);
        HDC screen = GetDC(nullptr);
        HDC from = CreateCompatibleDC(screen), to = CreateCompatibleDC(screen);
        // Made from the screen DC: a new memory DC holds a monochrome bitmap, and one compatible
        // with it would lose the colours. At scale 1.5 a 100 by 40 picture gets a copy of 150 by
        // 60.
        shown_ = CreateCompatibleBitmap(screen, width, height);
        if (from && to && shown_) {
            HGDIOBJ oldFrom = SelectObject(from, bitmap_), oldTo = SelectObject(to, shown_);
            SetStretchBltMode(to, HALFTONE);
            // HALFTONE calls for the brush origin to be set again after the mode is chosen.
            SetBrushOrgEx(to, 0, 0, nullptr);
            StretchBlt(to, 0, 0, width, height, from, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
            // A bitmap can't be deleted while selected into a DC, so both are taken out first.
            SelectObject(from, oldFrom);
            SelectObject(to, oldTo);
        }
        if (from)
            DeleteDC(from);
        if (to)
            DeleteDC(to);
        ReleaseDC(nullptr, screen);
    }
    // At scale 1, or when no copy could be created, the picture is shown as loaded.
    HBITMAP picture = shown_ ? shown_ : bitmap_;
    if (picture)
        SendMessageW(hwnd_, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
    if (previous)
        DeleteObject(previous);
    // The static resizes itself to the bitmap; the design's box is kept.
    MoveToPlacement();
}

// ---------------------------------------------------------------- TrackBar

Win32TrackBar::Win32TrackBar(Win32Window& owner, const ControlSpec& def)
    : NativeControl(owner, def), thumbLength_(def.thumbLength)
{
    // The bar has no text of its own; screen readers read its window text.
    Create(TRACKBAR_CLASSW, TBS_HORZ | TBS_NOTICKS | TBS_FIXEDLENGTH, Widen(def.accessibleName));
    // thumbLength_ stays in design pixels and is scaled at each use; TBS_FIXEDLENGTH lets the bar
    // accept the length.
    SendMessageW(hwnd_, TBM_SETTHUMBLENGTH, static_cast<WPARAM>(owner.Scaled(thumbLength_)), 0);
}

void Win32TrackBar::Rescale()
{
    NativeChild::Rescale();
    SendMessageW(hwnd_, TBM_SETTHUMBLENGTH, static_cast<WPARAM>(owner_.Scaled(thumbLength_)), 0);
}

void Win32TrackBar::ShowRange(int min, int max, int lineSize, int pageSize)
{
    // TBM_SETRANGE packs both ends into 16-bit halves, too small for a
    // range up to 65535, so each end is set on its own.
    SendMessageW(hwnd_, TBM_SETRANGEMIN, FALSE, min);
    // Only this second call asks for a redraw, so the bar isn't painted with half a range.
    SendMessageW(hwnd_, TBM_SETRANGEMAX, TRUE, max);
    SendMessageW(hwnd_, TBM_SETLINESIZE, 0, lineSize);
    SendMessageW(hwnd_, TBM_SETPAGESIZE, 0, pageSize);
}

void Win32TrackBar::ShowPosition(int position)
{
    // Setting the position sends no scroll message, so a change made by the program doesn't return
    // through Scrolled.
    SendMessageW(hwnd_, TBM_SETPOS, TRUE, position);
}

void Win32TrackBar::Scrolled()
{
    // Asks the bar itself, since the scroll message carries a position only while the thumb is
    // dragged or dropped, not for keys or channel clicks.
    UserScrolled(static_cast<int>(SendMessageW(hwnd_, TBM_GETPOS, 0, 0)));
}

} // namespace platform::win32
