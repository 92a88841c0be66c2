#include "platform/win32/Win32Backend.h"

namespace platform::win32 {

namespace {

// The per-DPI calls arrived with Windows 10 1607. Taken from user32 at run
// time, so the program still starts on Windows 7, where it is system aware
// and every window has the system's DPI.
struct DpiCalls {
    UINT(WINAPI* getDpiForWindow)(HWND) = nullptr;
    UINT(WINAPI* getDpiForSystem)() = nullptr;
    BOOL(WINAPI* adjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
    int(WINAPI* getSystemMetricsForDpi)(int, UINT) = nullptr;
};

template <class F>
void Load(HMODULE module, const char* name, F& target)
{
    // Function pointers of different types convert through void(*)().
    target = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const DpiCalls& Calls()
{
    static const DpiCalls calls = [] {
        DpiCalls c;
        if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
            Load(user32, "GetDpiForWindow", c.getDpiForWindow);
            Load(user32, "GetDpiForSystem", c.getDpiForSystem);
            Load(user32, "AdjustWindowRectExForDpi", c.adjustWindowRectExForDpi);
            Load(user32, "GetSystemMetricsForDpi", c.getSystemMetricsForDpi);
        }
        return c;
    }();
    return calls;
}

} // namespace

UINT SystemDpi()
{
    if (Calls().getDpiForSystem)
        return Calls().getDpiForSystem();
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

UINT WindowDpi(HWND hwnd)
{
    if (hwnd && Calls().getDpiForWindow)
        if (const UINT dpi = Calls().getDpiForWindow(hwnd))
            return dpi;
    return SystemDpi();
}

SIZE FrameSize(DWORD style, DWORD exStyle, UINT dpi)
{
    RECT r{0, 0, 0, 0};
    if (Calls().adjustWindowRectExForDpi)
        Calls().adjustWindowRectExForDpi(&r, style, FALSE, exStyle, dpi);
    else
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

int SystemMetricForDpi(int index, UINT dpi)
{
    if (Calls().getSystemMetricsForDpi)
        return Calls().getSystemMetricsForDpi(index, dpi);
    return GetSystemMetrics(index);
}

} // namespace platform::win32
