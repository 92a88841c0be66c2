/*
 * Creates a single PipeWire player and hands it out as both the player and level.
 */
#include "platform/pipewire/PipeWireAudioServices.h"
#include "platform/SharedPlayerServices.h"
#include "platform/pipewire/PipeWireSoundPlayer.h"

namespace platform {

AudioServices CreatePipeWireAudioServices()
{
    return ShareAudioServices(std::make_shared<PipeWireSoundPlayer>());
}

} // namespace platform
