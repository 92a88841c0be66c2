#include "X11Session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>

namespace testsupport {

bool X11Client::PressKeys(unsigned long window, const std::vector<std::string>& keys)
{
    Display* d = static_cast<Display*>(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor))
        return false;

    // With no window manager nothing hands the focus over; keys typed before
    // it arrives would go to whatever had it.
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == window)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    for (const std::string& name : keys) {
        const KeySym symbol = XStringToKeysym(name.c_str());
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(d, symbol);
        if (code == 0)
            return false;
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        // A typist's pace: the program sees each key on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    return true;
}

} // namespace testsupport
