/*
 * Replaces the caller's services with PulseAudio's, through one exported, unmangled symbol.
 */
#include "platform/AudioModule.h"
#include "platform/pulse/PulseAudioServices.h"

extern "C" __attribute__((visibility("default"))) void tessamor_audio_services(platform::AudioServices& services)
{
    services = platform::CreatePulseAudioServices();
}
