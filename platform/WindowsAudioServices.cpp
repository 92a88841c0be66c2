#include "platform/Platform.h"

#include <cstdlib>
#include <memory>

#include "platform/AudioBackendChoice.h"
#include "platform/SharedPlayerServices.h"
#include "platform/wasapi/WasapiSoundPlayer.h"
#include "platform/winmm/WinmmAudio.h"

namespace platform {

AudioServices CreateAudioServices()
{
    if (ChooseWindowsAudioBackend(std::getenv("TESSAMOR_AUDIO")) == WindowsAudioBackend::Winmm)
        return winmm::CreateServices();
    // The level is the renderer's, so the player and the level are one
    // object, alive until the later of the two goes.
    return ShareAudioServices(std::make_shared<wasapi::WasapiSoundPlayer>());
}

} // namespace platform
