/*
 * Turns a WAV image into a spectrum and posts it, or a stop, to the audio side through the
 * mailbox's back slot.
 */
#include "platform/loopsynth/LoopPlayerCore.h"

namespace loopsynth {

LoopPlayerCore::LoopPlayerCore() : renderer_(mailbox_, levelWord_) {}

WavError LoopPlayerCore::Play(const void* image, std::size_t size)
{
    WavInfo info;
    WavError error = ParseWav(image, size, info);
    if (error == WavError::None && info.frames > kMaxLoopFrames)
        error = WavError::TooLong;
    if (error != WavError::None) {
        // A rejected image also silences the loop that was playing.
        Stop();
        return error;
    }

    DecodeFrames(image, info, left_, right_);
    // An id of 0 means no spectrum has been computed yet; afterwards identical samples keep their
    // id and skip the analysis, even at another sample rate.
    if (shapeId_ == 0 || left_ != lastLeft_ || right_ != lastRight_) {
        ComputeSpectrum(left_, right_, spectrum_);
        lastLeft_.swap(left_);
        lastRight_.swap(right_);
        ++shapeId_;
    }

    LoopTarget& target = mailbox_.Back();
    target.playing = true;
    target.rate = info.sampleRate;
    if (target.shapeId != shapeId_) {
        CopySpectrum(spectrum_, target.spectrum);
        target.shapeId = shapeId_;
    }
    mailbox_.Publish();
    return WavError::None;
}

void LoopPlayerCore::Stop()
{
    LoopTarget& target = mailbox_.Back();
    target.playing = false;
    mailbox_.Publish();
}

} // namespace loopsynth
