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
    // when the image cannot be played. While ReadsImageWhilePlaying(), the
    // player may read `image` until the next Stop() or PlayLoop(), and
    // callers must not touch the memory in between; otherwise it is copied
    // before this returns.
    virtual bool PlayLoop(const void* image, std::size_t size) = 0;

    // Stops any sound of this process; returns once the image is no longer
    // in use. A real stop: what plays ends (fading, where the player can).
    virtual void Stop() = 0;

    // Whether the image given to PlayLoop stays in use while it plays (the
    // Windows PlaySoundA player reads it in place). A player that copies it
    // says false, and then a PlayLoop over a playing loop replaces it
    // without a gap (gliding to a new pitch): changing the image needs no
    // Stop() first, and a Stop() between would be heard.
    virtual bool ReadsImageWhilePlaying() const noexcept { return true; }
};

} // namespace platform
