#include "synth/LoopPlayerCore.h"

namespace loopsynth {

LoopPlayerCore::LoopPlayerCore() : renderer_(mailbox_, levelWord_, deviceRate_) {}

WavError LoopPlayerCore::Play(const void* image, std::size_t size)
{
    WavInfo info;
    WavError error = ParseWav(image, size, info);
    if (error == WavError::None && info.frames > kMaxLoopFrames)
        error = WavError::TooLong;
    if (error != WavError::None) {
        Stop();
        return error;
    }

    DecodeFrames(image, info, left_, right_);
    const bool newSamples = !analysed_ || left_ != lastLeft_ || right_ != lastRight_;
    if (newSamples) {
        ComputeSpectrum(left_, right_, full_);
        lastLeft_.swap(left_);
        lastRight_.swap(right_);
        analysed_ = true;
    }

    // Few enough harmonics below Nyquist for the additive renderer: one
    // shape for every rate. Otherwise a wavetable of exactly those.
    const std::uint32_t below = HarmonicsBelowNyquist(
        full_.harmonics, full_.frames, info.sampleRate, deviceRate_.load(std::memory_order_relaxed));
    const std::uint32_t tableHarmonics =
        full_.harmonics > kMaxHarmonics && below > kMaxHarmonics ? below : 0;
    if (newSamples || !shape_ || tableHarmonics != shapeTableHarmonics_) {
        auto shape = std::make_shared<LoopSpectrum>();
        if (tableHarmonics != 0)
            MakeWavetable(full_, tableHarmonics, *shape);
        else
            MakeAdditive(full_, *shape);
        shape_ = std::move(shape);
        shapeTableHarmonics_ = tableHarmonics;
        ++shapeId_;
    }

    LoopTarget& target = mailbox_.Back();
    target.playing = true;
    target.rate = info.sampleRate;
    target.shapeId = shapeId_;
    target.spectrum = shape_;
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
