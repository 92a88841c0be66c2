// The UI thread publishing while the audio thread renders, for real: run
// under ThreadSanitizer this checks the hand-over between the two threads.
#include "synth/LoopPlayerCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "wav_builder.h"

namespace loopsynth::test {
namespace {

TEST(Concurrency, PublishingWhileRenderingStaysSoundAndSettles)
{
    LoopPlayerCore core;
    core.Renderer().SetDeviceRate(48000);
    std::atomic<bool> stop{false};
    std::atomic<bool> sane{true};
    std::atomic<long> frames{0};

    std::thread audio([&] {
        std::vector<float> block(2 * 64);
        while (!stop.load(std::memory_order_acquire)) {
            core.Renderer().Render(block.data(), 64);
            for (float v : block)
                if (!std::isfinite(v) || std::abs(v) > 2.0f)
                    sane.store(false);
            frames.fetch_add(64, std::memory_order_relaxed);
        }
    });

    const WavFields other = [] {
        WavFields s;
        s.samples = {9000, -9000, 9000, 3000, 0, -3000, 0, 0, 0, 0};
        return s;
    }();
    const Bytes otherImage = MakeWav(other);
    // Each change of loop makes a spectrum on this thread and frees an old
    // one while the audio thread plays; the longest loop's is the largest.
    WavFields longLoop;
    longLoop.samples.clear();
    for (int i = 0; i < int(kMaxLoopFrames); ++i)
        longLoop.samples.push_back((i * 37) % int(kMaxLoopFrames) * 64 - 16384);
    for (int i = 0; i < 20000; ++i) {
        longLoop.rate = std::uint32_t(40000 + i);
        const Bytes image = (i % 97 == 0)    ? otherImage
                            : (i % 499 == 0) ? MakeWav(longLoop)
                                             : SineImage(std::uint32_t(460 + 37 * (i % 5000)));
        core.Stop();
        ASSERT_EQ(core.Play(image.data(), image.size()), WavError::None);
        if (i % 13 == 0)
            core.SetLevelWord(std::uint32_t(i) * 2654435761u);
    }
    // Settle on a known target and check the audio thread plays it.
    core.SetLevelWord(0xFFFFFFFFu);
    const Bytes last = SineImage(10000);
    ASSERT_EQ(core.Play(last.data(), last.size()), WavError::None);
    const long seen = frames.load();
    while (frames.load() < seen + 48000)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    EXPECT_TRUE(sane.load());

    // The audio thread is gone; this thread may render now.
    std::vector<float> tail(2 * 480);
    core.Renderer().Render(tail.data(), 480);
    double peak = 0.0;
    for (float v : tail)
        peak = std::max(peak, double(std::abs(v)));
    EXPECT_NEAR(peak, 1.0, 0.01);
}

} // namespace
} // namespace loopsynth::test
