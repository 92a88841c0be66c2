/*
 * Exports an unmangled C symbol that fills the caller's AudioServices with the PipeWire pair.
 */
#include "platform/AudioModule.h"
#include "platform/pipewire/PipeWireAudioServices.h"

extern "C" __attribute__((visibility("default"))) void tessamor_audio_services(platform::AudioServices& services)
{
    services = platform::CreatePipeWireAudioServices();
}
