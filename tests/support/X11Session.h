#pragma once
#include "Process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A private X server for tests of the real program, and the few questions
// those tests ask of its windows. Nothing here needs a window manager.
namespace testsupport {

class Xvfb {
public:
    // Starts Xvfb on a free display; throws when it cannot.
    explicit Xvfb(const std::string& screen = "1280x800x24", int dpi = 96);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& Display() const { return display_; }

private:
    std::optional<Process> server_;
    std::string display_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

struct SizeHints {
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0; // 0: none
};

class X11Client {
public:
    explicit X11Client(const std::string& display);
    ~X11Client();
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    // A mapped top-level window whose title is `title`, waiting up to `wait`.
    std::optional<unsigned long> FindWindow(const std::string& title,
                                            std::chrono::milliseconds wait);
    Geometry ClientGeometry(unsigned long window); // in root coordinates
    SizeHints NormalHints(unsigned long window);
    // RGB of one pixel of the window's client area.
    unsigned Pixel(unsigned long window, int x, int y);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    void RequestClose(unsigned long window);
    void Resize(unsigned long window, int width, int height);
    // Gives `window` the keyboard focus, waits until it has it, and types
    // `keys` (key names as X spells them: "End", "Tab", "a") one press and
    // release after the other through the XTest extension, as a keyboard
    // would. False when the server has no XTest, the focus does not arrive
    // or a name is no key. Defined in X11Keyboard.cpp, so that what builds
    // this file alone needs no XTest.
    bool PressKeys(unsigned long window, const std::vector<std::string>& keys);
    // Writes the client area as a PNG through ImageMagick.
    bool Screenshot(unsigned long window, const std::string& pngPath);
    void Sync();

private:
    void* display_ = nullptr; // Display*
};

// The real program's window title, which it is found by.
inline constexpr const char* kProgramCaption = "ORMIK - Tessamor - 2007/2008";

// The real program at `path` on `display`, its sound sent to `soundServer`,
// in the same UTF-8 C locale whatever this machine's, with
// `extraEnvironment` on top of ours; its stderr goes to `err`; at
// `niceness` (higher: it yields to every busier process of the machine).
Process StartProgram(const std::string& path, const std::string& display, const std::string& soundServer,
                     const std::vector<std::string>& extraEnvironment = {},
                     Process::Stream err = Process::Stream::Inherit, int niceness = 0);

} // namespace testsupport
