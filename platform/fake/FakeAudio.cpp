/*
 * Records sound calls in place of playing anything: starts, stops and level writes are kept in
 * members and, if a log was given, added to it as text in call order.
 */
#include "platform/fake/FakeAudio.h"

#include <cstdio>

namespace fake {

bool SoundPlayer::PlayLoop(const void* image, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(image);
    started.emplace_back(bytes, bytes + size);
    playing = true;
    playingFrom = image;
    if (log_)
        log_->push_back("play");
    return true;
}

void SoundPlayer::Stop()
{
    ++stops;
    // Runs while playing and playingFrom still describe the loop being stopped.
    if (onStop)
        onStop();
    playing = false;
    playingFrom = nullptr;
    if (log_)
        log_->push_back("stop");
}

bool WaveOutLevel::GetVolume(std::uint32_t& out)
{
    if (!readable)
        return false;
    out = word;
    return true;
}

bool WaveOutLevel::SetVolume(std::uint32_t value)
{
    word = value;
    writes.push_back(value);
    if (log_) {
        char text[32];
        std::snprintf(text, sizeof text, "level=%08X", value);
        log_->push_back(text);
    }
    return true;
}

} // namespace fake
