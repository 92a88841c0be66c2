#pragma once
#include "platform/fake/FakeAudio.h"
#include "platform/win32/Win32Backend.h"
#include "ui/Form1Design.h"
#include "ui/TForm1.h"

#include <commctrl.h>

#include <memory>
#include <string>
#include <vector>

namespace win32test {

using platform::win32::Win32Application;
using platform::win32::Win32Window;

// Delivers whatever the window system has queued for this thread.
inline void Pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT)
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

inline RECT WindowRect(HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

inline RECT ClientRect(HWND hwnd)
{
    RECT r{};
    GetClientRect(hwnd, &r);
    return r;
}

// A child's rectangle in its parent's client coordinates.
inline RECT ChildRect(HWND child)
{
    RECT r = WindowRect(child);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

inline std::wstring WindowText(HWND hwnd)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Counts, by code, the scroll notifications a window receives before its
// own procedure sees them.
class ScrollSpy {
public:
    explicit ScrollSpy(HWND hwnd) : hwnd_(hwnd)
    {
        SetWindowSubclass(hwnd_, &Procedure, 1, reinterpret_cast<DWORD_PTR>(this));
    }
    ~ScrollSpy() { RemoveWindowSubclass(hwnd_, &Procedure, 1); }
    ScrollSpy(const ScrollSpy&) = delete;
    ScrollSpy& operator=(const ScrollSpy&) = delete;

    std::vector<int> codes;

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      UINT_PTR, DWORD_PTR data)
    {
        if (message == WM_HSCROLL)
            reinterpret_cast<ScrollSpy*>(data)->codes.push_back(LOWORD(wParam));
        return DefSubclassProc(hwnd, message, wParam, lParam);
    }
    HWND hwnd_;
};

// The real main window with the program's logic in it, and fakes for the
// sound: what the program runs, short of the message loop and the speaker.
struct LiveForm {
    LiveForm()
    {
        app.SetTitle("ORMIK - Tessamor");
        window = &static_cast<Win32Window&>(app.CreateMainWindow(ui::Form1Design()));
        form = std::make_unique<TForm1>(*window, player, level);
    }
    ~LiveForm()
    {
        form.reset();
        Pump();
    }
    HWND Form() const { return window->Handle(); }
    HWND Control(std::string_view name) const { return window->Child(name)->Handle(); }

    Win32Application app;
    fake::SoundPlayer player;
    fake::WaveOutLevel level;
    Win32Window* window = nullptr;
    std::unique_ptr<TForm1> form;
};

} // namespace win32test
