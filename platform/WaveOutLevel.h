#pragma once
#include <cstdint>

namespace platform {

// The output device's level word: left channel in the low 16 bits, right
// channel in the high 16 bits, each 0 (silence) .. 65535 (full level).
class WaveOutLevel {
public:
    virtual ~WaveOutLevel() = default;
    virtual bool GetVolume(std::uint32_t& word) = 0;
    virtual bool SetVolume(std::uint32_t word) = 0;
};

} // namespace platform
