#include "platform/AudioBackendChoice.h"

#include <cstring>

namespace platform {

// A native PipeWire daemon is talked to directly: its pulse server would
// only add a hop and a second queue. Anything else (PulseAudio, or no
// server at all, which the PulseAudio player rides out by itself) gets
// the PulseAudio player, and so does a PULSE_SERVER set by hand: it names
// the server wanted, which the PipeWire daemon found by default need not
// be.
AudioBackend ChooseAudioBackend(const char* forced, const char* pulseServer,
                                const std::function<bool()>& pipewireAnswers)
{
    if (forced != nullptr && std::strcmp(forced, "pipewire") == 0)
        return AudioBackend::PipeWire;
    if (forced != nullptr && std::strcmp(forced, "pulse") == 0)
        return AudioBackend::Pulse;
    if (pulseServer != nullptr && *pulseServer != '\0')
        return AudioBackend::Pulse;
    return pipewireAnswers() ? AudioBackend::PipeWire : AudioBackend::Pulse;
}

WindowsAudioBackend ChooseWindowsAudioBackend(const char* forced)
{
    return forced != nullptr && std::strcmp(forced, "winmm") == 0 ? WindowsAudioBackend::Winmm
                                                                    : WindowsAudioBackend::Wasapi;
}

} // namespace platform
