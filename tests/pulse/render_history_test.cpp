// Rewriting queued audio: a change spliced in at an earlier frame must
// sound exactly as if it had reached the renderer at that frame, so the
// rewritten stream is as smooth and gapless as an appended one.
#include "platform/pulse/RenderHistory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "synth/LoopPlayerCore.h"
#include "tests/synth/wav_builder.h"

namespace loopsynth::test {
namespace {

using platform::RenderHistory;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kQueued = 1920; // 40 ms written ahead

struct SpliceRow {
    const char* name;
    std::function<void(LoopPlayerCore&)> change;
    std::int64_t from;     // where the player asks the change to start
    std::int64_t expected; // where it does: the next kept frame, or the end
};

const Bytes kOtherShape = [] {
    WavFields f;
    f.samples = {9000, -9000, 9000, 3000, 0, -3000, 0, 0, 0, 0};
    return MakeWav(f);
}();

void PlayHz(LoopPlayerCore& core, std::uint32_t rate)
{
    const Bytes image = SineImage(rate);
    core.Stop();
    ASSERT_EQ(core.Play(image.data(), image.size()), WavError::None);
}

// What a plain renderer plays when `change` reaches it at frame `at` of
// `total`: what the history's rewrite must sound like.
std::vector<float> ChangedAt(std::int64_t total, std::int64_t at, const std::function<void(LoopPlayerCore&)>& change)
{
    LoopPlayerCore reference;
    reference.Renderer().SetDeviceRate(kRate);
    PlayHz(reference, 10000);
    std::vector<float> expected(2 * std::size_t(total));
    reference.Renderer().Render(expected.data(), std::size_t(at));
    change(reference);
    reference.Renderer().Render(expected.data() + 2 * at, std::size_t(total - at));
    return expected;
}

class Splice : public ::testing::TestWithParam<SpliceRow> {};

TEST_P(Splice, SoundsAsIfTheChangeArrivedAtThatFrame)
{
    const SpliceRow& row = GetParam();
    const std::int64_t start = 4800;
    const std::int64_t total = start + kQueued + 4800;

    // Reference: the change reaches a plain renderer at the expected frame.
    const std::vector<float> expected = ChangedAt(total, row.expected, row.change);

    // The player's way: written ahead, then rewritten from the splice.
    LoopPlayerCore core;
    core.Renderer().SetDeviceRate(kRate);
    RenderHistory history(core.Renderer(), 4 * kQueued);
    PlayHz(core, 10000);
    std::vector<float> stream(2 * std::size_t(total));
    history.Splice(0);
    history.Append(stream.data(), std::size_t(start + kQueued));
    row.change(core);
    const std::int64_t end = history.End();
    const std::int64_t at = history.Splice(row.from);
    ASSERT_EQ(at, row.expected);
    history.Append(stream.data() + 2 * at, std::size_t(total - at));
    ASSERT_EQ(history.End(), total);

    for (std::size_t i = 0; i < stream.size(); ++i)
        ASSERT_EQ(stream[i], expected[i]) << "frame " << i / 2 << ", spliced at " << at << ", end " << end;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Splice,
    ::testing::Values(
        SpliceRow{"RetuneAtAKeptFrame", [](LoopPlayerCore& c) { PlayHz(c, 20000); }, 4800, 4800},
        SpliceRow{"RetuneBetweenKeptFrames", [](LoopPlayerCore& c) { PlayHz(c, 4600); }, 4801, 4864},
        SpliceRow{"Stop", [](LoopPlayerCore& c) { c.Stop(); }, 5000, 5056},
        SpliceRow{"ShapeChange",
                  [](LoopPlayerCore& c) {
                      c.Stop();
                      ASSERT_EQ(c.Play(kOtherShape.data(), kOtherShape.size()), WavError::None);
                  },
                  4800, 4800},
        SpliceRow{"Level", [](LoopPlayerCore& c) { c.SetLevelWord(0x40008000u); }, 6000, 6016},
        SpliceRow{"PastTheQueueAppends", [](LoopPlayerCore& c) { PlayHz(c, 20000); }, 9000, 4800 + kQueued}),
    [](const auto& info) { return std::string(info.param.name); });

// A player sizes its history once the device's rate is known (Cover);
// the reach is then what was covered, and a later, smaller cover (a
// device at a lower rate) keeps it.
struct CoverRow {
    const char* name;
    std::size_t made;                // frames the history was made for
    std::vector<std::size_t> covers; // then Cover() with these, in turn
    std::int64_t expected;           // where a retune asked at 4800 starts
};

class CoveredHistory : public ::testing::TestWithParam<CoverRow> {};

TEST_P(CoveredHistory, ReachesBackAsFarAsCovered)
{
    const CoverRow& row = GetParam();
    const std::int64_t start = 4800;
    const std::int64_t total = start + kQueued + 960;
    const std::vector<float> expected =
        ChangedAt(total, row.expected, [](LoopPlayerCore& reference) { PlayHz(reference, 20000); });

    LoopPlayerCore core;
    core.Renderer().SetDeviceRate(kRate);
    RenderHistory history(core.Renderer(), row.made, 0);
    for (const std::size_t frames : row.covers)
        history.Cover(frames, RenderHistory::kKeptGains);
    history.Reset(0);
    PlayHz(core, 10000);
    std::vector<float> stream(2 * std::size_t(total));
    history.Splice(0);
    history.Append(stream.data(), std::size_t(start + kQueued));
    PlayHz(core, 20000);
    const std::int64_t at = history.Splice(start);
    ASSERT_EQ(at, row.expected);
    history.Append(stream.data() + 2 * at, std::size_t(total - at));
    for (std::size_t i = 0; i < stream.size(); ++i)
        ASSERT_EQ(stream[i], expected[i]) << "frame " << i / 2 << ", spliced at " << at;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoveredHistory,
    ::testing::Values(CoverRow{"UncoveredAppends", 0, {}, 4800 + kQueued},
                      CoverRow{"CoveredReaches", 0, {std::size_t(2 * kQueued)}, 4800},
                      CoverRow{"SmallerCoverKeepsTheReach", 0, {std::size_t(2 * kQueued), 64}, 4800},
                      CoverRow{"TooShortACoverAppends", 0, {std::size_t(kQueued / 2)}, 4800 + kQueued}),
    [](const auto& info) { return std::string(info.param.name); });

// A retune that brings a harmonic below Nyquist fades it in over 5 ms; a
// change spliced into that fade-in must take it up exactly where it was.
// The harmonic gains of states kept during a fade-in live in a small pool
// the newest overwrite: a splice that finds them gone takes the next kept
// state that is whole, later but as exact, or appends when there is none.
struct FadeInRow {
    const char* name;
    std::size_t keptGains;  // the pool's size
    std::int64_t from;      // after the retune
    std::int64_t queued;    // rendered after the retune before the change
    std::int64_t expected;  // after the retune
};

const Bytes kFiveHarmonics = [] {
    WavFields f;
    f.samples = {20000, -3000, 15000, -12000, 9000, -20000, 3000, -5000, 14000, -9000};
    return MakeWav(f);
}();

void PlayFiveHarmonics(LoopPlayerCore& core, std::uint32_t rate)
{
    Bytes image = kFiveHarmonics;
    PutLe32(image, 24, rate);
    core.Stop();
    ASSERT_EQ(core.Play(image.data(), image.size()), WavError::None);
}

class SpliceIntoAHarmonicFadeIn : public ::testing::TestWithParam<FadeInRow> {};

TEST_P(SpliceIntoAHarmonicFadeIn, SoundsAsIfTheChangeArrivedAtThatFrame)
{
    const FadeInRow& row = GetParam();
    // 5 kHz: the fifth harmonic, 25 kHz, is above Nyquist. 4.6 kHz brings
    // it below after a one-frame glide, and it fades in over the 240
    // frames from `retune` on: the states kept at retune + 64, + 128 and
    // + 192 need their gains.
    constexpr std::uint32_t kAbove = 50000, kBelow = 46000;
    constexpr std::int64_t retune = 4800;
    const std::int64_t end = retune + row.queued;
    const std::int64_t total = end + 4800;
    const std::int64_t at = retune + row.expected;
    const auto level = [](LoopPlayerCore& c) { c.SetLevelWord(0x40008000u); };

    LoopPlayerCore reference;
    reference.Renderer().SetDeviceRate(kRate);
    PlayFiveHarmonics(reference, kAbove);
    std::vector<float> expected(2 * std::size_t(total));
    reference.Renderer().Render(expected.data(), std::size_t(retune));
    PlayFiveHarmonics(reference, kBelow);
    reference.Renderer().Render(expected.data() + 2 * retune, std::size_t(at - retune));
    level(reference);
    reference.Renderer().Render(expected.data() + 2 * at, std::size_t(total - at));

    LoopPlayerCore core;
    core.Renderer().SetDeviceRate(kRate);
    RenderHistory history(core.Renderer(), 4 * kQueued, row.keptGains);
    PlayFiveHarmonics(core, kAbove);
    std::vector<float> stream(2 * std::size_t(total));
    history.Splice(0);
    history.Append(stream.data(), std::size_t(retune));
    PlayFiveHarmonics(core, kBelow);
    ASSERT_EQ(history.Splice(history.End()), retune);
    history.Append(stream.data() + 2 * retune, std::size_t(row.queued));
    level(core);
    ASSERT_EQ(history.Splice(retune + row.from), at);
    history.Append(stream.data() + 2 * at, std::size_t(total - at));

    for (std::size_t i = 0; i < stream.size(); ++i)
        ASSERT_EQ(stream[i], expected[i]) << "frame " << i / 2 << ", spliced at " << at;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SpliceIntoAHarmonicFadeIn,
    ::testing::Values(FadeInRow{"GainsKept", RenderHistory::kKeptGains, 100, kQueued, 128},
                      // Pool writes: +64, +128, +192 in turn.
                      FadeInRow{"FirstOverwritten", 2, 64, kQueued, 128},
                      FadeInRow{"AllButTheLastOverwritten", 1, 64, kQueued, 192},
                      FadeInRow{"NoneKeptSplicesAfterTheFadeIn", 0, 64, kQueued, 256},
                      FadeInRow{"NoneKeptBeforeTheEndAppends", 0, 64, 250, 250}),
    [](const auto& info) { return std::string(info.param.name); });

// Slider drag: a splice every millisecond, each a little after the last,
// the queue re-rendered each time, matches a renderer that got each pitch
// at its splice frame.
TEST(Splice, RepeatedSplicesMatchChangesAtTheirFrames)
{
    constexpr int kSteps = 300;
    LoopPlayerCore reference, core;
    reference.Renderer().SetDeviceRate(kRate);
    core.Renderer().SetDeviceRate(kRate);
    RenderHistory history(core.Renderer(), 4 * kQueued);
    PlayHz(reference, 4600);
    PlayHz(core, 4600);
    const std::int64_t total = 64 * kSteps + 2 * kQueued;
    std::vector<float> expected(2 * std::size_t(total)), stream(2 * std::size_t(total));
    history.Splice(0);
    history.Append(stream.data(), std::size_t(kQueued));
    std::int64_t done = 0;
    for (int i = 1; i <= kSteps; ++i) {
        const std::int64_t at = 64 * i;
        reference.Renderer().Render(expected.data() + 2 * done, std::size_t(at - done));
        done = at;
        PlayHz(reference, std::uint32_t(4600 + 37 * i));
        PlayHz(core, std::uint32_t(4600 + 37 * i));
        const std::int64_t end = history.End();
        ASSERT_EQ(history.Splice(at), at);
        history.Append(stream.data() + 2 * at, std::size_t(end - at + 64));
    }
    reference.Renderer().Render(expected.data() + 2 * done, std::size_t(history.End() - done));
    for (std::size_t i = 0; i < 2 * std::size_t(history.End()); ++i)
        ASSERT_EQ(stream[i], expected[i]) << "frame " << i / 2;
}

} // namespace
} // namespace loopsynth::test
