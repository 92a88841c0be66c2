#include "platform/Platform.h"
#include "platform/win32/Win32Backend.h"

#include <string>

namespace platform {

Usage ProgramUsage()
{
    Usage usage;
    usage.program = "tessamor.exe";
    usage.otherOptions = "It has no other options; any other argument is ignored.\n";
    usage.environment = "  TESSAMOR_AUDIO=winmm  play through PlaySoundA instead of the audio engine\n";
    usage.manual = "README.txt beside tessamor.exe";
    return usage;
}

namespace {

bool WriteAll(HANDLE out, std::string_view text)
{
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

} // namespace

// A GUI program has no console of its own. Its output goes where it was
// sent (a file, a pipe, the terminal of an MSYS2 shell or of wine), else
// to the console of the command prompt it was started from; started from
// Explorer or a shortcut, it has neither and shows a message box.
int ShowInformation(std::string_view text)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN)
        return WriteAll(out, text) ? 0 : 1;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
        bool written = false;
        if (console != INVALID_HANDLE_VALUE) {
            // The prompt came back when the program started: a new line
            // keeps the text off it.
            const std::wstring wide = L"\n" + win32::Widen(text);
            DWORD count = 0;
            written = WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &count, nullptr) != 0;
            CloseHandle(console);
        }
        FreeConsole();
        if (written)
            return 0;
    }
    MessageBoxW(nullptr, win32::Widen(text).c_str(), L"Tessamor", MB_OK | MB_ICONINFORMATION);
    return 0;
}

} // namespace platform
