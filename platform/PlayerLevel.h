#pragma once
#include <atomic>
#include <cstdint>

#include "platform/WaveOutLevel.h"

namespace platform {

// A player that applies the output level itself (its renderer ramps the
// per-channel gains), never through a server's volumes. Left level in the
// low 16 bits, right in the high 16 bits.
class LevelWordSink {
public:
    virtual void SetLevelWord(std::uint32_t word) noexcept = 0;

protected:
    ~LevelWordSink() = default;
};

// The output level of such a player. The word is kept here, so that it
// reads back as it was set whatever the player does with it. Starts at
// 0xFFFFFFFF (full level on both channels), which it gives the player at
// once. `player` must outlive this object.
class PlayerLevel final : public WaveOutLevel {
public:
    explicit PlayerLevel(LevelWordSink& player);

    // Both always succeed. Any thread.
    bool GetVolume(std::uint32_t& word) override;
    bool SetVolume(std::uint32_t word) override;

private:
    LevelWordSink& player_;
    // Written by SetVolume's caller (the UI thread), read by GetVolume's.
    std::atomic<std::uint32_t> word_{0xffffffffu};
};

} // namespace platform
