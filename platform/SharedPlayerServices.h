#pragma once
#include <memory>

#include "platform/Platform.h"
#include "platform/PlayerLevel.h"

namespace platform {

// The services of a player that keeps its own level: the program's player
// and level both hold it, so it is destroyed after the last of the two.
AudioServices ShareAudioServices(std::shared_ptr<SoundPlayer> player, std::shared_ptr<LevelWordSink> level);

template <class Player>
AudioServices ShareAudioServices(const std::shared_ptr<Player>& player)
{
    return ShareAudioServices(std::shared_ptr<SoundPlayer>(player), std::shared_ptr<LevelWordSink>(player));
}

} // namespace platform
