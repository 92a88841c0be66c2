#pragma once
#include "platform/Platform.h"

namespace platform {

// The player and level on a native PipeWire daemon.
AudioServices CreatePipeWireAudioServices();

} // namespace platform
