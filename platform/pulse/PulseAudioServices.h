#pragma once
#include "platform/Platform.h"

namespace platform {

// The player and level on a PulseAudio server (or PipeWire's pulse server).
AudioServices CreatePulseAudioServices();

} // namespace platform
