#pragma once
#include <atomic>
#include <cstdint>

#include "platform/WaveOutLevel.h"

namespace platform {

class PipeWireSoundPlayer;

// The output level of a PipeWireSoundPlayer. The word is kept here and
// the per-channel gains are applied by the player's renderer (with a short
// ramp), never through the stream's volume. Starts at 0xFFFFFFFF (full
// level on both channels). `player` must outlive this object.
class PipeWireWaveOutLevel final : public WaveOutLevel {
public:
    explicit PipeWireWaveOutLevel(PipeWireSoundPlayer& player);

    // Both always succeed. Any thread.
    bool GetVolume(std::uint32_t& word) override;
    bool SetVolume(std::uint32_t word) override;

private:
    PipeWireSoundPlayer& player_;
    // Written by SetVolume's caller (the UI thread), read by GetVolume's.
    std::atomic<std::uint32_t> word_{0xffffffffu};
};

} // namespace platform
