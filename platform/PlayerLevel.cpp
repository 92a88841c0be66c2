/*
 * Keeps the level word in an atomic and forwards each new value to the player, so a read never has
 * to ask the player.
 */
#include "platform/PlayerLevel.h"

namespace platform {

PlayerLevel::PlayerLevel(LevelWordSink& player) : player_(player)
{
    player_.SetLevelWord(word_.load(std::memory_order_relaxed));
}

bool PlayerLevel::GetVolume(std::uint32_t& word)
{
    word = word_.load(std::memory_order_relaxed);
    return true;
}

bool PlayerLevel::SetVolume(std::uint32_t word)
{
    word_.store(word, std::memory_order_relaxed);
    player_.SetLevelWord(word);
    return true;
}

} // namespace platform
