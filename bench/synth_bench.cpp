// What the audio side costs: rendering the program's sine image at the
// device rate, keeping the history for rewrites, publishing a new target
// from the UI side, and rendering while the slider publishes a new pitch
// every millisecond.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "synth/LoopPlayerCore.h"
#include "platform/pulse/RenderHistory.h"
#include "tests/synth/wav_builder.h"

namespace {

using loopsynth::LoopPlayerCore;
using loopsynth::test::Bytes;
using loopsynth::test::SineImage;

// The stream asks for about 10 ms at a time.
constexpr std::size_t kRequest = 480;

void Prepare(LoopPlayerCore& core, std::uint32_t deviceRate, double hz)
{
    core.Renderer().SetDeviceRate(deviceRate);
    const Bytes image = SineImage(std::uint32_t(hz * 10));
    core.Play(image.data(), image.size());
}

// Args: pitch in Hz, device rate. Time per frame of stereo output.
void RenderSine(benchmark::State& state)
{
    LoopPlayerCore core;
    Prepare(core, std::uint32_t(state.range(1)), double(state.range(0)));
    std::vector<float> out(2 * kRequest);
    core.Renderer().Render(out.data(), kRequest); // past the fade-in
    for (auto _ : state) {
        core.Renderer().Render(out.data(), kRequest);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kRequest));
    state.counters["ns/frame"] = benchmark::Counter(
        double(state.iterations()) * kRequest, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core% at rate"] = benchmark::Counter(
        double(state.iterations()) * kRequest / double(state.range(1)) * 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RenderSine)
    ->ArgNames({"hz", "rate"})
    ->ArgsProduct({{46, 440, 1000, 10007, 20000, 24264}, {48000, 96000}});

// The same through the history the player keeps for rewriting.
void RenderSineWithHistory(benchmark::State& state)
{
    LoopPlayerCore core;
    Prepare(core, std::uint32_t(state.range(1)), double(state.range(0)));
    platform::RenderHistory history(core.Renderer(), 192000 * 80 / 1000);
    history.Splice(0);
    std::vector<float> out(2 * kRequest);
    for (auto _ : state) {
        history.Append(out.data(), kRequest);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns/frame"] = benchmark::Counter(
        double(state.iterations()) * kRequest, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RenderSineWithHistory)->ArgNames({"hz", "rate"})->Args({1000, 48000})->Args({1000, 96000});

// The history the PulseAudio player keeps on a 48 kHz device
// (PulseSoundPlayer::kHistoryMilliseconds and its pool, sized to the
// stream's rate): 180 ms, and the pool's 96 gains at 192 kHz scaled down.
constexpr std::size_t kPlayerHistoryFrames = 48000 * 180 / 1000;
constexpr std::size_t kPlayerKeptGains = 3 * platform::RenderHistory::kKeptGains * 48000 / 192000;

// What keeping the player's history costs on top of rendering, per frame,
// and the memory it holds. Two renderers play the same in step, one
// through the history; taking turns at going first, so that neither
// inherits the other's warm cache more often. Arg: pitch in Hz, 0 for
// nothing playing (where the history's share stands out most).
void HistoryCost(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    LoopPlayerCore plain, kept;
    if (state.range(0) != 0) {
        Prepare(plain, 48000, double(state.range(0)));
        Prepare(kept, 48000, double(state.range(0)));
    } else {
        plain.Renderer().SetDeviceRate(48000);
        kept.Renderer().SetDeviceRate(48000);
    }
    platform::RenderHistory history(kept.Renderer(), 0, 0);
    history.Cover(kPlayerHistoryFrames, kPlayerKeptGains);
    history.Reset(0);
    plain.Renderer().Update();
    history.Splice(0);
    std::vector<float> out(2 * kRequest);
    Clock::duration plainTime{}, keptTime{};
    bool keptFirst = false;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if (keptFirst == (turn == 0)) {
                history.Append(out.data(), kRequest);
                keptTime += Clock::now() - start;
            } else {
                plain.Renderer().Continue(out.data(), kRequest);
                plainTime += Clock::now() - start;
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        keptFirst = !keptFirst;
    }
    const double frames = double(state.iterations()) * kRequest;
    const auto ns = [](Clock::duration d) { return double(std::chrono::nanoseconds(d).count()); };
    state.counters["render ns/frame"] = ns(plainTime) / frames;
    state.counters["history ns/frame"] = (ns(keptTime) - ns(plainTime)) / frames;
    state.counters["history bytes"] = double(history.Footprint());
}
BENCHMARK(HistoryCost)->ArgName("hz")->Arg(0)->Arg(1000);

// UI side: Stop() then Play() with the next pitch, as one slider step.
void PublishStopPlay(benchmark::State& state)
{
    LoopPlayerCore core;
    Prepare(core, 48000, 1000);
    std::vector<Bytes> images;
    for (int i = 0; i < 64; ++i)
        images.push_back(SineImage(std::uint32_t(10000 + 10 * i)));
    std::vector<float> out(2 * 64);
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& image = images[i++ % images.size()];
        core.Stop();
        core.Play(image.data(), image.size());
        if (i % 16 == 0) { // let the audio side take some, as it would
            state.PauseTiming();
            core.Renderer().Render(out.data(), 64);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(PublishStopPlay);

// A slider drag: a new pitch every 48 frames (1 ms at 48 kHz), taken up
// at the queue's end (rewrite:0, what the player does after a burst's
// first change) or with a 20 ms queue re-rendered from a splice each time
// (rewrite:1, what rewriting every change would cost).
void RetuneHeavy(benchmark::State& state)
{
    const bool rewrite = state.range(0) != 0;
    LoopPlayerCore core;
    Prepare(core, 48000, 440);
    platform::RenderHistory history(core.Renderer(), 192000 * 80 / 1000);
    constexpr std::size_t kQueue = 960;
    std::vector<float> out(2 * (kQueue + 48));
    history.Splice(0);
    history.Append(out.data(), kQueue);
    std::vector<Bytes> images;
    for (int i = 0; i < 200; ++i)
        images.push_back(SineImage(std::uint32_t(4600 + 100 * i)));
    std::size_t i = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        const Bytes& image = images[i++ % images.size()];
        core.Stop();
        core.Play(image.data(), image.size());
        const std::int64_t end = history.End();
        const std::int64_t at = history.Splice(rewrite ? end - std::int64_t(kQueue) + 48 : end);
        history.Append(out.data(), std::size_t(end - at) + 48);
        frames += 48;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns/output frame"] = benchmark::Counter(
        double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RetuneHeavy)->ArgName("rewrite")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
