#pragma once
// The native Windows backend. The program only sees the platform
// interfaces; this header is for the backend itself and its tests.
#include "platform/Form.h"
#include "platform/FormSpec.h"
#include "platform/Layout.h"
#include "platform/win32/Win32BaseWindow.h"

#include <windows.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// The module the program's resources and window classes belong to.
HINSTANCE Instance();

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The resource name a design file name stands for: "banner.png" is the
// BANNER resource, whatever format the artwork has on this platform.
std::wstring ResourceName(std::string_view fileName);

// The DPI the design's pixels are drawn for.
constexpr UINT kDesignDpi = 96;
// The system's DPI, and a window's own (its monitor's, for a per-monitor
// aware program on Windows 10 1607 or later; the system's before that).
UINT SystemDpi();
UINT WindowDpi(HWND hwnd);
// What a window's frame adds to its client area at `dpi`.
SIZE FrameSize(DWORD style, DWORD exStyle, UINT dpi);
// A GetSystemMetrics size at `dpi`.
int SystemMetricForDpi(int index, UINT dpi);

class Win32Window;

// What every native child keeps: its handle, its place in design client
// pixels (already scaled to the font) and the edges it follows.
class NativeChild {
public:
    NativeChild(Win32Window& owner, const ControlSpec& def);
    virtual ~NativeChild();
    NativeChild(const NativeChild&) = delete;
    NativeChild& operator=(const NativeChild&) = delete;

    HWND Handle() const { return hwnd_; }
    std::string_view Name() const { return name_; }
    int TabOrder() const { return tabOrder_; }
    // Where the control belongs in a client area of `client`.
    RECT Placement(Size client) const;
    // Takes the window's new scale and font, after a DPI change.
    virtual void Rescale();

    virtual Control& AsControl() = 0;
    virtual void Command(WORD /*code*/) {}
    virtual void Scrolled() {}
    // WM_CTLCOLORSTATIC for this control: colours set on `dc`, brush back.
    virtual HBRUSH StaticColors(HDC dc, HBRUSH background);

protected:
    void Create(const wchar_t* className, DWORD style, const std::wstring& text);
    void MoveToPlacement();

    Win32Window& owner_;
    HWND hwnd_ = nullptr;
    Rect design_; // as designed, in design pixels
    Rect base_;
    unsigned anchors_;
    std::string name_;
    int tabOrder_;
};

// A native child that is one of the platform's controls, enabled and
// disabled as its window.
template <class Interface>
class NativeControl : public Interface, public NativeChild {
public:
    using NativeChild::NativeChild;

    void SetEnabled(bool enabled) override { EnableWindow(hwnd_, enabled); }
    bool Enabled() const override { return IsWindowEnabled(hwnd_) != FALSE; }
    Control& AsControl() override { return *this; }
};

class Win32Label final : public NativeControl<Label> {
public:
    Win32Label(Win32Window& owner, const ControlSpec& def);
    void SetText(std::string_view text) override;
    std::string Text() const override { return text_; }
    void Rescale() override;
    void SetFontColor(Rgb color) override;
    Rgb FontColor() const override { return color_; }
    HBRUSH StaticColors(HDC dc, HBRUSH background) override;

private:
    // Sizes the label to its text with the window's font; a right-aligned
    // label keeps its right edge, any other its left edge.
    void AutoSize();

    std::string text_;
    Alignment alignment_;
    Rgb color_{};
};

class Win32Button final : public NativeControl<Button> {
public:
    Win32Button(Win32Window& owner, const ControlSpec& def);
    void Command(WORD code) override;
};

class Win32PictureBox final : public NativeControl<PictureBox> {
public:
    Win32PictureBox(Win32Window& owner, const ControlSpec& def);
    ~Win32PictureBox() override;
    bool HasPicture() const { return bitmap_ != nullptr; }
    void Rescale() override;

private:
    // Shows the picture at the window's scale.
    void ShowScaled();

    HBITMAP bitmap_ = nullptr; // as loaded
    HBITMAP shown_ = nullptr;  // scaled copy, when the scale is not 1
};

class Win32TrackBar final : public NativeControl<TrackBar> {
public:
    Win32TrackBar(Win32Window& owner, const ControlSpec& def);
    void Scrolled() override;
    void Rescale() override;

protected:
    void ShowPosition(int position) override;
    void ShowRange(int min, int max, int lineSize, int pageSize) override;

private:
    int thumbLength_;
};

class Win32Window final : public Window, public BaseWindow<Win32Window> {
public:
    Win32Window(HWND owner, const FormSpec& def);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    Label& CreateLabel(const ControlSpec& def) override;
    TrackBar& CreateTrackBar(const ControlSpec& def) override;
    Button& CreateButton(const ControlSpec& def) override;
    PictureBox& CreatePictureBox(const ControlSpec& def) override;
    std::string DecimalSeparator() const override;

    HFONT Font() const { return font_; }
    UINT Dpi() const { return dpi_; }
    // Design pixels to window pixels: the window's DPI over 96, times the
    // font's text height over the design's (both at 96 DPI), so the layout
    // grows with the monitor's scale and with a larger font alike.
    double Scale() const { return scale_; }
    int Scaled(int designPixels) const;
    // The outer size: the design's client size, scaled, and this DPI's
    // frame, though never more frame than the design's own at this DPI.
    SIZE OuterSize() const;
    // The client area now, and as designed at the current scale: what the
    // children are anchored between.
    Size ClientSize() const;
    Size DesignClientSize() const;
    NativeChild* Child(std::string_view name) const;
    NativeChild* ChildByHandle(HWND hwnd) const;

    void Show(int showCommand);
    bool Shown() const { return shown_; }
    // Only the application's main window ends the message loop when it goes.
    void EndLoopOnDestroy(bool end) { endLoopOnDestroy_ = end; }
    // An exception thrown by an event handler, kept until the message loop
    // can rethrow it: it must not unwind through the system's frames.
    std::exception_ptr TakeFailure();

    static const wchar_t* ClassName();

private:
    friend class BaseWindow<Win32Window>;
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    void ChooseFontFamily(const FontSpec& font);
    // Font and scale for `dpi`; children follow when `rescaleChildren`.
    void ApplyDpi(UINT dpi, bool rescaleChildren);
    SIZE OuterFor(int designClientWidth, int designClientHeight) const;
    void DpiChanged(UINT dpi, const RECT& suggested);
    void LoadIcons();
    void Relayout();
    void FirstShow();
    void Close();
    template <class T> T& Add(std::unique_ptr<T> child);
    void PlaceInTabOrder(NativeChild& child);
    // Notes a control's place, and grows the window should the client
    // area the frame leaves be too short for it.
    void Holds(const ControlSpec& def);

    FormSpec spec_;
    HBRUSH background_ = nullptr;
    HFONT font_ = nullptr;
    std::wstring fontFamily_;
    double fontScale_ = 1.0;
    DWORD style_ = 0, exStyle_ = 0;
    UINT dpi_ = kDesignDpi;
    HICON icon_ = nullptr, smallIcon_ = nullptr;
    double scale_ = 1.0;
    // The lowest control's bottom edge, in design pixels: how much of the
    // client area a larger frame may not take.
    int controlsBottom_ = 0;
    bool shown_ = false;
    bool endLoopOnDestroy_ = false;
    HWND lastFocus_ = nullptr;
    std::vector<std::unique_ptr<NativeChild>> children_;
    std::exception_ptr failure_;
};

// Decides how the main window opens from how the process was started.
enum class StartMode { Normal, Maximized, Minimized };
StartMode StartModeFor(const STARTUPINFOW& startup);

class Win32Application final : public Application, public BaseWindow<Win32Application> {
public:
    Win32Application();
    ~Win32Application() override;

    void SetTitle(std::string_view title) override;
    Window& CreateMainWindow(const FormSpec& def) override;
    int Run() override;

    // Run() in two halves, so tests can start a window without the loop.
    void Start(StartMode mode);
    int MessageLoop();

    // Handle() is the hidden owner of the main window: the task bar button
    // is its.
    Win32Window* MainWindow() const { return main_.get(); }

    static const wchar_t* ClassName();

private:
    friend class BaseWindow<Win32Application>;
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    HICON icon_ = nullptr, smallIcon_ = nullptr;
    std::unique_ptr<Win32Window> main_;
    bool showMainOnRestore_ = false;
};

// The icon resource in both sizes the system uses; null where missing.
HICON LoadIconResource(std::string_view fileName, int size);

} // namespace platform::win32
