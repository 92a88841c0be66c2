#pragma once
#include "platform/Platform.h"
#include "platform/SoundPlayer.h"
#include "platform/WaveOutLevel.h"

namespace platform::winmm {

// Loops a WAV image straight from memory with PlaySoundA: the system reads
// the image while it plays, which is why callers keep it untouched until
// the next Stop() or PlayLoop().
class PlaySoundPlayer final : public SoundPlayer {
public:
    bool PlayLoop(const void* image, std::size_t size) override;
    void Stop() override;
};

// The wave mapper's level word, read and written as a whole.
class WaveMapperLevel final : public WaveOutLevel {
public:
    bool GetVolume(std::uint32_t& word) override;
    bool SetVolume(std::uint32_t word) override;
};

// The PlaySoundA player and the wave mapper's level: what
// TESSAMOR_AUDIO=winmm starts with.
AudioServices CreateServices();

} // namespace platform::winmm
