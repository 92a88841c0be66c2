#include "platform/win32/Win32Backend.h"

#include "platform/Platform.h"

namespace platform::win32 {

StartMode StartModeFor(const STARTUPINFOW& startup)
{
    if (!(startup.dwFlags & STARTF_USESHOWWINDOW))
        return StartMode::Normal;
    switch (startup.wShowWindow) {
    case SW_SHOWMINNOACTIVE:
    case SW_SHOWMINIMIZED:
        return StartMode::Minimized;
    case SW_SHOWMAXIMIZED:
        return StartMode::Maximized;
    default:
        return StartMode::Normal;
    }
}

const wchar_t* Win32Application::ClassName()
{
    return L"TessamorApplication";
}

Win32Application::Win32Application()
{
    // The classic owner window: never seen itself (it has no size), but
    // being visible and unowned it has the task bar button, titled with the
    // application's title while the main window keeps its own caption.
    CreateHandle(0, 0, L"", WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                 GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr);
}

Win32Application::~Win32Application()
{
    main_.reset();
    DestroyHandle();
    if (icon_)
        DestroyIcon(icon_);
    if (smallIcon_)
        DestroyIcon(smallIcon_);
}

void Win32Application::SetTitle(std::string_view title)
{
    SetWindowTextW(hwnd_, Widen(title).c_str());
}

Window& Win32Application::CreateMainWindow(const FormSpec& def)
{
    main_ = std::make_unique<Win32Window>(hwnd_, def);
    main_->EndLoopOnDestroy(true);
    // The task bar button shows the owner's icon.
    if (!icon_ && (icon_ = LoadIconResource(def.icon, GetSystemMetrics(SM_CXICON))))
        SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    if (!smallIcon_ && (smallIcon_ = LoadIconResource(def.icon, GetSystemMetrics(SM_CXSMICON))))
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    return *main_;
}

int Win32Application::Run()
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    Start(StartModeFor(startup));
    return MessageLoop();
}

void Win32Application::Start(StartMode mode)
{
    // Never SW_SHOWDEFAULT or SW_SHOWNORMAL for the owner: the first
    // ShowWindow of a process may be given the start-up command instead,
    // and a maximised owner would cover the screen.
    switch (mode) {
    case StartMode::Minimized:
        // The program starts as a task bar button; the main window, and
        // with its first showing the tone, waits until that is restored.
        ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
        showMainOnRestore_ = main_ != nullptr;
        break;
    case StartMode::Maximized:
        ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
        if (main_)
            main_->Show(SW_SHOWMAXIMIZED);
        break;
    case StartMode::Normal:
        ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
        if (main_)
            main_->Show(SW_SHOWNORMAL);
        break;
    }
}

int Win32Application::MessageLoop()
{
    if (!main_)
        return 0;
    MSG msg{};
    int result = 0;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            result = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1) {
            result = 1;
            break;
        }
        // The dialog manager gives the window Tab, Shift+Tab and the arrow
        // keys between controls, as a form has them.
        HWND form = main_->Handle();
        if (form && IsWindow(form) && IsDialogMessageW(form, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (std::exception_ptr failure = main_->TakeFailure())
        std::rethrow_exception(failure);
    return result;
}

LRESULT Win32Application::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND form = main_ ? main_->Handle() : nullptr;
    switch (message) {
    case WM_SIZE:
        if (wParam == SIZE_RESTORED && showMainOnRestore_) {
            showMainOnRestore_ = false;
            main_->Show(SW_SHOWNORMAL);
        }
        return 0;
    case WM_SETFOCUS:
        // Activating the task bar button activates the window behind it.
        if (form && IsWindowVisible(form) && IsWindowEnabled(form)) {
            SetActiveWindow(form);
            return 0;
        }
        break;
    case WM_CLOSE:
        // "Close window" on the task bar button closes the main window,
        // which asks its handlers first.
        if (form && IsWindow(form)) {
            SendMessageW(form, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
}

} // namespace platform::win32

namespace platform {

std::unique_ptr<Application> CreateApplication(int& /*argc*/, char** /*argv*/)
{
    return std::make_unique<win32::Win32Application>();
}

} // namespace platform
