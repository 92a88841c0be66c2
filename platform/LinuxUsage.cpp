#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

// Every variable the program itself reads, and those of its libraries a
// user is likely to set: a report of "it plays on the wrong server" or
// "no window" starts from these.
Usage ProgramUsage()
{
    Usage usage;
    usage.program = "tessamor";
    usage.arguments = "[Qt options]";
    usage.otherOptions = "It has no other options of its own; the standard Qt options work as for\n"
                         "any Qt program (-platform xcb or wayland, -qwindowgeometry WxH+X+Y, ...).\n";
    usage.environment =
        "  TESSAMOR_AUDIO=pipewire|pulse  force native PipeWire or the PulseAudio\n"
        "                                 client API (default: PipeWire when its\n"
        "                                 daemon answers)\n"
        "  TESSAMOR_SOUND_LOG=1           print the sound path's events on stderr\n"
        "  PULSE_SERVER                   the PulseAudio server; when set, the\n"
        "                                 PulseAudio client API is used\n"
        "  PULSE_SINK                     the PulseAudio device to play on: the\n"
        "                                 tone stays there (a mixer may move it)\n"
        "                                 instead of following the default\n"
        "  PIPEWIRE_REMOTE                the PipeWire daemon\n"
        "  DISPLAY, WAYLAND_DISPLAY       the X11 or Wayland display\n"
        "  QT_QPA_PLATFORM                Qt's display platform (xcb, wayland)\n";
    usage.manual = "man tessamor";
    return usage;
}

int ShowInformation(std::string_view text)
{
    // A closed or full stdout (tessamor --help >&-, a full disk) is a
    // failure the caller should see, as for any command-line tool.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) == 0 && written)
        return EXIT_SUCCESS;
    std::fputs("tessamor: cannot write to standard output\n", stderr);
    return EXIT_FAILURE;
}

} // namespace platform
