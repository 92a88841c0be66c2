#pragma once
#include "platform/Platform.h"

// What each Linux sound backend's module gives the program: the program
// loads the one module its sound server needs (LinuxAudioServices.cpp),
// so that only that server's client library is mapped.
namespace platform {

// Fills `services` with the backend's player and level.
using AudioModuleEntry = void (*)(AudioServices& services);

// The entry's symbol in every module.
inline constexpr const char* kAudioModuleEntry = "tessamor_audio_services";

// Where the modules are, from the program's own folder: the same in the
// build tree (build/ui/tessamor, build/lib/tessamor/sound/) and installed
// (/usr/bin/tessamor, /usr/lib/tessamor/sound/). A folder below the
// package's own, so that CPack, which takes any shared object in a
// folder of /usr/lib for a library, adds no ldconfig call for them.
inline constexpr const char* kAudioModuleFolder = "../lib/tessamor/sound";

} // namespace platform
