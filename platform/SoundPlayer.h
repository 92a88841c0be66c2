#pragma once
#include <cstddef>

namespace platform {

// Plays a complete RIFF/WAVE image held in memory, looped endlessly and
// asynchronously. The only operations the tone code needs are "start a
// loop" and "stop whatever plays".
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;

    // Starts looping `image` (a whole WAV file, `size` bytes) and returns at
    // once. Replaces whatever was playing. Returns false, and plays nothing,
    // when the image cannot be played. Implementations may read `image`
    // until the next Stop() or PlayLoop() (the Windows player does); callers
    // must not touch the memory in between.
    virtual bool PlayLoop(const void* image, std::size_t size) = 0;

    // Stops any sound of this process; returns once the image is no longer
    // in use.
    virtual void Stop() = 0;
};

} // namespace platform
