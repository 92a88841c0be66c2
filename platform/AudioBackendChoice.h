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

} // namespace platform
