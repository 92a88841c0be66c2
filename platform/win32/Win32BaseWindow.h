#pragma once
// The one piece of plumbing every top-level window of the backend shares:
// its window class, and the way back from the system's window procedure to
// the C++ object the window belongs to.
#include <windows.h>

namespace platform::win32 {

// T derives from BaseWindow<T> and has
//   static const wchar_t* ClassName();
//   LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
// (BaseWindow<T> a friend if that is private). The object travels in
// CreateWindowEx's last argument and lives in GWLP_USERDATA from WM_NCCREATE
// to WM_NCDESTROY; messages outside that span, WM_GETMINMAXINFO among them,
// get the default handling.
template <class T>
class BaseWindow {
public:
    HWND Handle() const { return hwnd_; }

protected:
    BaseWindow() = default;
    ~BaseWindow() = default;
    BaseWindow(const BaseWindow&) = delete;
    BaseWindow& operator=(const BaseWindow&) = delete;

    // Creates the window, registering T's class with `classStyle` first if
    // this is the first window of the class in the process.
    HWND CreateHandle(UINT classStyle, DWORD exStyle, const wchar_t* title, DWORD style, int x, int y,
                      int width, int height, HWND owner)
    {
        static const bool registered = [classStyle] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.style = classStyle;
            wc.lpfnWndProc = &BaseWindow::WindowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = T::ClassName();
            return RegisterClassExW(&wc) != 0;
        }();
        (void)registered;
        hwnd_ = CreateWindowExW(exStyle, T::ClassName(), title, style, x, y, width, height, owner,
                                nullptr, GetModuleHandleW(nullptr), this);
        return hwnd_;
    }

    // For T's destructor: the window goes without reaching T any more.
    void DestroyHandle()
    {
        if (hwnd_ && IsWindow(hwnd_)) {
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            DestroyWindow(hwnd_);
        }
    }

    HWND hwnd_ = nullptr;

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<BaseWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            self->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<BaseWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == WM_NCDESTROY)
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (!self)
            return DefWindowProcW(hwnd, message, wParam, lParam);
        return static_cast<T*>(self)->HandleMessage(message, wParam, lParam);
    }
};

} // namespace platform::win32
