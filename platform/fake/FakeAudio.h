#pragma once
#include "platform/SoundPlayer.h"
#include "platform/WaveOutLevel.h"
#include "platform/fake/FakeControls.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace fake {

// Records each start with a copy of the image it was given. Says it reads
// the image while it plays, as the Windows player does, unless told it
// copies it, as the Linux players do.
class SoundPlayer final : public platform::SoundPlayer {
public:
    explicit SoundPlayer(CallLog* log = nullptr, bool readsImage = true) : readsImage(readsImage), log_(log) {}
    bool PlayLoop(const void* image, std::size_t size) override;
    void Stop() override;
    bool ReadsImageWhilePlaying() const noexcept override { return readsImage; }

    bool readsImage;

    bool playing = false;
    const void* playingFrom = nullptr;
    std::vector<std::vector<std::uint8_t>> started; // every image started
    int stops = 0;
    std::function<void()> onStop; // lets a test look at the world at each stop

private:
    CallLog* log_;
};

// A level word that can be read and written, or made unreadable.
class WaveOutLevel final : public platform::WaveOutLevel {
public:
    explicit WaveOutLevel(CallLog* log = nullptr, std::uint32_t word = 0xFFFFFFFFu)
        : word(word), log_(log) {}
    bool GetVolume(std::uint32_t& out) override;
    bool SetVolume(std::uint32_t value) override;

    std::uint32_t word;
    bool readable = true;
    std::vector<std::uint32_t> writes;

private:
    CallLog* log_;
};

} // namespace fake
