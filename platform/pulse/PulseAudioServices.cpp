/*
 * Each call makes its own PulseSoundPlayer, passed as a shared_ptr to ShareAudioServices.
 */
#include "platform/pulse/PulseAudioServices.h"
#include "platform/SharedPlayerServices.h"
#include "platform/pulse/PulseSoundPlayer.h"

namespace platform {

AudioServices CreatePulseAudioServices()
{
    return ShareAudioServices(std::make_shared<PulseSoundPlayer>());
}

} // namespace platform
