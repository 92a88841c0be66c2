#pragma once
#include <functional>

namespace platform {

// Which Linux sound backend the program starts with.
enum class AudioBackend { PipeWire, Pulse };

// `forced`: TESSAMOR_AUDIO ("pipewire" or "pulse"; anything else is no
// choice). `pulseServer`: PULSE_SERVER. `pipewireAnswers` is only asked
// when the environment has not decided: it connects to a daemon.
AudioBackend ChooseAudioBackend(const char* forced, const char* pulseServer,
                                const std::function<bool()>& pipewireAnswers);

// Which Windows sound backend the program starts with: the audio engine
// (WASAPI) unless `forced` (TESSAMOR_AUDIO) is "winmm", which keeps the
// PlaySoundA player of the program's first versions.
enum class WindowsAudioBackend { Wasapi, Winmm };
WindowsAudioBackend ChooseWindowsAudioBackend(const char* forced);

} // namespace platform
