#pragma once
#include "platform/pulse/PulseSoundPlayer.h"

#include <chrono>
#include <functional>
#include <thread>

// What happens on another thread (the player's, the server's) is looked at
// until it holds or time is up.
namespace tessamor::testing {

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                    std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The player connects on its own thread; whether it is ready to play
// within `limit`.
inline bool WaitReady(const platform::PulseSoundPlayer& player, std::chrono::milliseconds limit)
{
    return WaitFor([&] { return player.State() == platform::PulseSoundPlayer::Connection::Ready; }, limit,
                   std::chrono::milliseconds(2));
}

} // namespace tessamor::testing
