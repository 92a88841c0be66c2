#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/LoopRenderer.h"
#include "synth/LoopSpectrum.h"
#include "synth/TargetMailbox.h"
#include "synth/WavImage.h"

namespace loopsynth {

// Everything of a looping WAV player but the sound server: the UI side
// (Play/Stop/level, one UI thread) publishes targets; the audio side
// (Renderer(), one audio thread) renders them. The two meet only in the
// mailbox and the level word, both lock-free.
class LoopPlayerCore {
public:
    LoopPlayerCore();
    LoopPlayerCore(const LoopPlayerCore&) = delete;
    LoopPlayerCore& operator=(const LoopPlayerCore&) = delete;

    // UI thread. Parses and analyses the image, then publishes it as the
    // target; nothing reads `image` after this returns. A malformed or
    // too-long image publishes "stopped" instead and returns its error.
    // Replaying the same samples at another rate costs next to nothing
    // (the analysis is kept).
    WavError Play(const void* image, std::size_t size);
    // UI thread. Publishes "stopped": the audio side fades out within
    // RenderTimes::kFadeOut of picking it up.
    void Stop();

    // Any thread. Left level in the low 16 bits, right in the high 16.
    // Release: the audio side that sees this word sees any stop published
    // before it (see LoopRenderer::ReadLevel).
    void SetLevelWord(std::uint32_t word) noexcept
    {
        levelWord_.store(word, std::memory_order_release);
    }
    std::uint32_t LevelWord() const noexcept
    {
        return levelWord_.load(std::memory_order_relaxed);
    }

    // Audio thread only.
    LoopRenderer& Renderer() noexcept { return renderer_; }

private:
    TargetMailbox mailbox_;
    // Written by the UI thread, read by the audio thread at each render.
    std::atomic<std::uint32_t> levelWord_{0xffffffffu};
    LoopRenderer renderer_; // audio thread

    // UI thread only: the last analysed loop, so that replaying the same
    // samples (at any rate) keeps its shape and skips the analysis.
    std::vector<double> left_;
    std::vector<double> right_;
    std::vector<double> lastLeft_;
    std::vector<double> lastRight_;
    std::shared_ptr<const LoopSpectrum> shape_;
    std::uint64_t shapeId_ = 0;
};

} // namespace loopsynth
