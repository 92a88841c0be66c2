/*
 * Keeps the output level word in an atomic, hands it to the player on construction and again on
 * each SetVolume, and answers GetVolume from the stored copy.
 */
#include "platform/pipewire/PipeWireWaveOutLevel.h"

#include "platform/pipewire/PipeWireSoundPlayer.h"

namespace platform {

PipeWireWaveOutLevel::PipeWireWaveOutLevel(PipeWireSoundPlayer& player) : player_(player)
{
    player_.SetLevelWord(word_.load(std::memory_order_relaxed));
}

bool PipeWireWaveOutLevel::GetVolume(std::uint32_t& word)
{
    word = word_.load(std::memory_order_relaxed);
    return true;
}

bool PipeWireWaveOutLevel::SetVolume(std::uint32_t word)
{
    word_.store(word, std::memory_order_relaxed);
    player_.SetLevelWord(word);
    return true;
}

} // namespace platform
