/*
 * Answers reads from its own copy of the level word and forwards writes to the player.
 */
#include "platform/pulse/PulseWaveOutLevel.h"

#include "platform/pulse/PulseSoundPlayer.h"

namespace platform {

PulseWaveOutLevel::PulseWaveOutLevel(PulseSoundPlayer& player) : player_(player)
{
    // Hands the player the starting word, so both agree before any SetVolume.
    player_.SetLevelWord(word_.load(std::memory_order_relaxed));
}

bool PulseWaveOutLevel::GetVolume(std::uint32_t& word)
{
    word = word_.load(std::memory_order_relaxed);
    return true;
}

bool PulseWaveOutLevel::SetVolume(std::uint32_t word)
{
    word_.store(word, std::memory_order_relaxed);
    player_.SetLevelWord(word);
    return true;
}

} // namespace platform
