#include "platform/Platform.h"

#include <cstdlib>
#include <cstring>

#include "platform/pipewire/PipeWireAudioServices.h"
#include "platform/pipewire/PipeWireSoundPlayer.h"
#include "platform/pulse/PulseAudioServices.h"

namespace platform {

// A native PipeWire daemon is talked to directly: its pulse server would
// only add a hop and a second queue. Anything else (PulseAudio, or no
// server at all, which the PulseAudio player rides out by itself) gets
// the PulseAudio player, and so does a PULSE_SERVER set by hand: it names
// the server wanted, which the PipeWire daemon found by default need not
// be. TESSAMOR_AUDIO=pulse or =pipewire overrides the choice.
AudioServices CreateAudioServices()
{
    const char* forced = std::getenv("TESSAMOR_AUDIO");
    if (forced != nullptr && std::strcmp(forced, "pipewire") == 0)
        return CreatePipeWireAudioServices();
    if (forced != nullptr && std::strcmp(forced, "pulse") == 0)
        return CreatePulseAudioServices();
    const char* pulseServer = std::getenv("PULSE_SERVER");
    if (pulseServer != nullptr && *pulseServer != '\0')
        return CreatePulseAudioServices();
    return PipeWireSoundPlayer::DaemonAnswers() ? CreatePipeWireAudioServices() : CreatePulseAudioServices();
}

} // namespace platform
