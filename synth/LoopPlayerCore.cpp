/*
 * Decodes a WAV image, analyses it only when its samples changed, and publishes the result through
 * the mailbox's back slot.
 */
#include "synth/LoopPlayerCore.h"

namespace loopsynth {

LoopPlayerCore::LoopPlayerCore() : renderer_(mailbox_, levelWord_) {}

WavError LoopPlayerCore::Play(const void* image, std::size_t size)
{
    WavInfo info;
    const WavError error = ParseWav(image, size, info);
    if (error != WavError::None) {
        Stop();
        return error;
    }

    DecodeFrames(image, info, left_, right_);
    if (!shape_ || left_ != lastLeft_ || right_ != lastRight_) {
        auto shape = std::make_shared<LoopSpectrum>();
        ComputeSpectrum(left_, right_, *shape);
        shape_ = std::move(shape);
        // A sounding voice glides in pitch while this id stays the same, and crossfades once it
        // differs.
        ++shapeId_;
        lastLeft_.swap(left_);
        lastRight_.swap(right_);
    }

    LoopTarget& target = mailbox_.Back();
    target.playing = true;
    target.rate = info.sampleRate;
    target.shapeId = shapeId_;
    // Shared ownership: voices read the spectrum through a raw pointer, even after shape_ is
    // replaced.
    target.spectrum = shape_;
    mailbox_.Publish();
    return WavError::None;
}

void LoopPlayerCore::Stop()
{
    LoopTarget& target = mailbox_.Back();
    // The renderer reads no other target field for a stop, so old ones may stay.
    target.playing = false;
    mailbox_.Publish();
}

} // namespace loopsynth
