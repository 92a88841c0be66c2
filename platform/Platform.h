#pragma once
#include "platform/Form.h"
#include "platform/SoundPlayer.h"
#include "platform/WaveOutLevel.h"

#include <memory>

namespace platform {

// Each backend library defines these; CMake links the one for the target.
std::unique_ptr<Application> CreateApplication(int& argc, char** argv);

struct AudioServices {
    std::unique_ptr<SoundPlayer> player;
    std::unique_ptr<WaveOutLevel> level;
};
AudioServices CreateAudioServices();

} // namespace platform
