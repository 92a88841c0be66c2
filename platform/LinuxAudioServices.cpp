/*
 * Picks the sound backend from two environment variables and builds its services; the lambda
 * defers the daemon probe, so it runs only when neither variable has settled the choice.
 */
#include "platform/Platform.h"

#include <cstdlib>

#include "platform/AudioBackendChoice.h"
#include "platform/pipewire/PipeWireAudioServices.h"
#include "platform/pipewire/PipeWireSoundPlayer.h"
#include "platform/pulse/PulseAudioServices.h"

namespace platform {

AudioServices CreateAudioServices()
{
    const AudioBackend backend = ChooseAudioBackend(std::getenv("TESSAMOR_AUDIO"), std::getenv("PULSE_SERVER"),
                                                    [] { return PipeWireSoundPlayer::DaemonAnswers(); });
    return backend == AudioBackend::PipeWire ? CreatePipeWireAudioServices() : CreatePulseAudioServices();
}

} // namespace platform
