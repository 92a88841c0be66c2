#pragma once
#include <atomic>
#include <cstdint>

#include "platform/WaveOutLevel.h"

namespace platform {

class PulseSoundPlayer;

// The output level of a PulseSoundPlayer. The word is kept here and the
// per-channel gains are applied by the player's renderer (with a short
// ramp), never through the server's volumes. Starts at 0xFFFFFFFF (full
// level on both channels). `player` must outlive this object.
class PulseWaveOutLevel final : public WaveOutLevel {
public:
    explicit PulseWaveOutLevel(PulseSoundPlayer& player);

    // Both always succeed. Any thread.
    bool GetVolume(std::uint32_t& word) override;
    bool SetVolume(std::uint32_t word) override;

private:
    PulseSoundPlayer& player_;
    // Written by SetVolume's caller (the UI thread), read by GetVolume's.
    std::atomic<std::uint32_t> word_{0xffffffffu};
};

} // namespace platform
