#include "synth/LoopRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "render_helpers.h"
#include "tests/support/signal_analysis.h"

namespace loopsynth::test {
namespace {

constexpr std::uint32_t k48k = 48000;
const ReferenceSpectrum kSine = Analyse(Normalised16(kSineLoop));
const double kSineAmplitude = FundamentalAmplitude(kSine);

std::uint32_t RateFor(double hz)
{
    return std::uint32_t(std::lround(hz * 10.0));
}

std::size_t FramesOf(double seconds, std::uint32_t deviceRate = k48k)
{
    return std::size_t(std::lround(seconds * deviceRate));
}

// A loop of `frames` 16-bit samples holding the given harmonics (index,
// amplitude in full scale), all at phase 0 as sines, and for even lengths
// the loop's own Nyquist bin (alternating samples) at `nyquist`.
std::vector<int> HarmonicLoop(std::uint32_t frames, const std::vector<std::pair<int, double>>& harmonics,
                              double nyquist = 0.0)
{
    std::vector<int> s(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = (i % 2 ? -nyquist : nyquist);
        for (const auto& [k, a] : harmonics)
            v += a * std::sin(2 * std::numbers::pi * double((std::uint64_t(k) * i) % frames) / frames);
        s[i] = int(std::lround(v * 32767.0));
    }
    return s;
}

// Render error against the exact band-limited signal (std::sin, long double
// phase reduced in integers): float output is good to about 6e-8, the
// double synthesis to about 1e-13, so 2e-7 (-134 dB below full scale)
// leaves room for neither to hide a phase or spectrum mistake.
constexpr double kRenderErrorBound = 2e-7;

struct ToneRow {
    const char* name;
    std::uint32_t rate; // image frames per second
    std::uint32_t deviceRate;
};

class RendersTheSineImage : public ::testing::TestWithParam<ToneRow> {};

TEST_P(RendersTheSineImage, MatchesTheExactBandLimitedSignal)
{
    const ToneRow& row = GetParam();
    OfflinePlayer player(row.deviceRate);
    ASSERT_TRUE(player.Play(SineImage(row.rate)));
    player.RenderSeconds(0.5);
    const std::size_t settled = FramesOf(RenderTimes::kFadeIn, row.deviceRate) + 1;
    double worst = 0.0;
    for (std::size_t n = settled; n < player.size(); ++n) {
        const double expected = ReferenceFrame(kSine, 10, row.rate, row.deviceRate, n);
        worst = std::max(worst, std::abs(player.left()[n] - expected));
        ASSERT_EQ(player.left()[n], player.right()[n]) << "mono plays on both channels";
    }
    EXPECT_LT(worst, kRenderErrorBound);
    std::printf("[ measured ] %s: largest error %.3g\n", row.name, worst);
}

INSTANTIATE_TEST_SUITE_P(Rows, RendersTheSineImage,
                         ::testing::Values(ToneRow{"Tone46Hz", 460, k48k},
                                           ToneRow{"Tone1000Hz", 10000, k48k},
                                           ToneRow{"Tone10007Hz", 100070, k48k},
                                           ToneRow{"Tone24264HzAt96k", 242640, 96000},
                                           ToneRow{"Tone46HzAt44k1", 460, 44100}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ImageRow {
    const char* name;
    WavFields fields;
};

class RendersAnyImage : public ::testing::TestWithParam<ImageRow> {};

// Whatever the loop, its own rate and length set the pitch; each channel
// is its own band-limited signal.
TEST_P(RendersAnyImage, AtItsOwnRate)
{
    const WavFields& fields = GetParam().fields;
    const std::size_t frames = fields.samples.size() / fields.channels;
    std::vector<double> left, right;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < fields.channels; ++ch) {
            const int s = fields.samples[i * fields.channels + std::size_t(ch)];
            (ch == 0 ? left : right).push_back(fields.bits == 8 ? (s - 128) / 128.0 : s / 32768.0);
        }
    }
    const ReferenceSpectrum l = Analyse(left);
    const ReferenceSpectrum r = fields.channels == 2 ? Analyse(right) : l;

    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(MakeWav(fields)));
    player.RenderSeconds(0.25);
    double worst = 0.0;
    for (std::size_t n = FramesOf(RenderTimes::kFadeIn) + 1; n < player.size(); ++n) {
        const auto f = std::uint32_t(frames);
        worst = std::max(worst, std::abs(player.left()[n] - ReferenceFrame(l, f, fields.rate, k48k, n)));
        worst = std::max(worst, std::abs(player.right()[n] - ReferenceFrame(r, f, fields.rate, k48k, n)));
    }
    EXPECT_LT(worst, 4 * kRenderErrorBound); // up to 10 harmonics add their rounding
}

std::vector<int> Ramp20()
{
    std::vector<int> s;
    for (int i = 0; i < 20; ++i)
        s.push_back(-20000 + 2000 * i);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RendersAnyImage,
    ::testing::Values(ImageRow{"Mono16Sawtooth20FramesAt8000", Fields(1, 16, 8000, Ramp20())},
                      ImageRow{"Stereo8Bit", Fields(2, 8, 3000, {128, 255, 255, 128, 128, 1, 1, 128})},
                      ImageRow{"OddLengthWithDc", Fields(1, 16, 7000, {5000, 9000, -3000})},
                      ImageRow{"SingleFrameIsDc", Fields(1, 16, 44100, {8192})}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentRow {
    const char* name;
    std::uint32_t rate;
};

class AboveNyquist : public ::testing::TestWithParam<SilentRow> {};

// A tone the device cannot carry is silence, never an alias.
TEST_P(AboveNyquist, IsSilence)
{
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(GetParam().rate)));
    player.RenderSeconds(0.1);
    EXPECT_EQ(tessamor::testing::Peak(player.left()), 0.0);
    EXPECT_EQ(tessamor::testing::Peak(player.right()), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Rows, AboveNyquist,
                         ::testing::Values(SilentRow{"Tone24264Hz", 242640},
                                           SilentRow{"ExactlyNyquist24000Hz", 240000},
                                           SilentRow{"Tone100kHz", 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AboveNyquist, JustBelowStillSounds)
{
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(239990))); // 23,999 Hz
    player.RenderSeconds(0.3); // its samples beat at 1 Hz against Nyquist
    EXPECT_GT(tessamor::testing::Peak(player.left()), 0.5);
}

class Spurs : public ::testing::TestWithParam<double> {};

// A coherent render (a 65,536 frames/s device, 65,536 frames: 1 Hz bins,
// the tone on a bin) shows every spur without window leakage. The loop's
// own quantisation puts its third harmonic at -106 dB; anything the
// renderer adds would show elsewhere.
TEST_P(Spurs, AreAtLeast95dBBelowTheTone)
{
    const double hz = GetParam();
    constexpr std::uint32_t kRate = 65536;
    OfflinePlayer player(kRate);
    ASSERT_TRUE(player.Play(SineImage(RateFor(hz))));
    player.Render(4096); // past the fade-in
    const std::size_t start = player.size();
    player.Render(65536);
    const std::vector<double> y(player.left().begin() + std::ptrdiff_t(start), player.left().end());
    const std::vector<double> spectrum = tessamor::testing::AmplitudeSpectrum(y);
    const std::size_t tone = std::size_t(hz);
    double largest = 0.0, largestInharmonic = 0.0;
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        if (k == tone)
            continue;
        largest = std::max(largest, spectrum[k]);
        if (k % tone != 0)
            largestInharmonic = std::max(largestInharmonic, spectrum[k]);
    }
    const double spurDb = 20.0 * std::log10(largest / spectrum[tone]);
    const double inharmonicDb = 20.0 * std::log10(largestInharmonic / spectrum[tone] + 1e-300);
    EXPECT_NEAR(spectrum[tone], kSineAmplitude, 1e-6);
    EXPECT_LE(spurDb, -95.0);
    std::printf("[ measured ] %.0f Hz: largest spur %.1f dB, largest inharmonic %.1f dB\n", hz,
                spurDb, inharmonicDb);
}

INSTANTIATE_TEST_SUITE_P(Tones, Spurs, ::testing::Values(46.0, 1000.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Hz"; });

// --- Retuning --------------------------------------------------------------

// The largest |second difference| over [from, to), divided by `bound`.
double WorstSecondDifferenceRatio(const std::vector<double>& y, std::size_t from, std::size_t to,
                                  double bound)
{
    double worst = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i + 1 < y.size(); ++i)
        worst = std::max(worst, std::abs(SecondDifference(y, i)) / bound);
    return worst;
}

// The smallest peak over any window of `window` frames in [from, to): a
// silent gap shows as a small one.
double SmallestWindowPeak(const std::vector<double>& y, std::size_t from, std::size_t to,
                          std::size_t window)
{
    double smallest = 1e9;
    for (std::size_t start = from; start + window <= to; start += window / 4 + 1) {
        double peak = 0.0;
        for (std::size_t i = start; i < start + window; ++i)
            peak = std::max(peak, std::abs(y[i]));
        smallest = std::min(smallest, peak);
    }
    return smallest;
}

struct RetuneRow {
    const char* name;
    double fromHz;
    double toHz;
};

class Retune : public ::testing::TestWithParam<RetuneRow> {};

// PlayLoop() at a new pitch over the playing loop, as every slider
// notification does: no click (no second difference beyond what the two
// steady tones reach) and no gap.
TEST_P(Retune, IsSmoothAndGapless)
{
    const RetuneRow& row = GetParam();
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(RateFor(row.fromHz))));
    player.RenderSeconds(0.1);
    const std::size_t change = player.size();
    ASSERT_TRUE(player.Play(SineImage(RateFor(row.toHz))));
    player.RenderSeconds(0.3);

    const double before = SecondDifferenceBound(kSineAmplitude, row.fromHz, k48k);
    const double after = SecondDifferenceBound(kSineAmplitude, row.toHz, k48k);
    const std::size_t settled = FramesOf(RenderTimes::kFadeIn) + 2;
    EXPECT_LE(WorstSecondDifferenceRatio(player.left(), settled, change, before), 1.05);
    EXPECT_LE(WorstSecondDifferenceRatio(player.left(), change - 1, player.size(), before + after),
              1.05);
    const std::size_t period = FramesOf(1.0 / std::min(row.fromHz, row.toHz)) + 2;
    EXPECT_GE(SmallestWindowPeak(player.left(), settled, player.size(), period),
              0.95 * kSineAmplitude);

    // After the glide the new tone is exact (phase carried over, whatever it is).
    const std::size_t tail = player.size() - FramesOf(0.2);
    std::vector<double> y(player.left().begin() + std::ptrdiff_t(tail), player.left().end());
    const auto fit = tessamor::testing::FitSine(y, k48k);
    EXPECT_NEAR(fit.frequency, row.toHz, row.toHz * 1e-8);
    EXPECT_NEAR(fit.amplitude, kSineAmplitude, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Rows, Retune,
                         ::testing::Values(RetuneRow{"Up46To1000", 46, 1000},
                                           RetuneRow{"Down1000To46", 1000, 46},
                                           RetuneRow{"Step1000To1001", 1000, 1001},
                                           RetuneRow{"Step46To47", 46, 47},
                                           RetuneRow{"Jump46To10007", 46, 10007},
                                           RetuneRow{"Jump10007To46", 10007, 46}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thousand Stop()+PlayLoop() pairs a second at one pitch change nothing:
// a stop replaced before the audio side looks is never heard, and the
// output is the very same as if the tone had played untouched.
TEST(Retune, StopPlayPairsAtOnePitchLeaveTheToneUntouched)
{
    const Bytes image = SineImage(10000);
    OfflinePlayer untouched(k48k);
    ASSERT_TRUE(untouched.Play(image));
    untouched.RenderSeconds(1.0);

    OfflinePlayer pairs(k48k);
    ASSERT_TRUE(pairs.Play(image));
    for (int i = 0; i < 1000; ++i) {
        pairs.Render(48);
        pairs.Stop();
        ASSERT_TRUE(pairs.Play(image));
    }
    ASSERT_EQ(pairs.size(), untouched.size());
    for (std::size_t n = 0; n < pairs.size(); ++n)
        ASSERT_EQ(pairs.left()[n], untouched.left()[n]) << n;
}

// A slider dragged from 46 Hz to 10,007 Hz in one second, a retune every
// millisecond at the next integer rate.
TEST(Retune, SliderSweepIsSmoothAndGapless)
{
    OfflinePlayer player(k48k);
    constexpr int kSteps = 1000;
    constexpr std::size_t kBlock = 48;
    std::vector<double> hz(kSteps);
    for (int i = 0; i < kSteps; ++i)
        hz[i] = std::round(460.0 * std::pow(100070.0 / 460.0, i / double(kSteps - 1))) / 10.0;
    ASSERT_TRUE(player.Play(SineImage(RateFor(hz[0]))));
    player.RenderSeconds(0.05);
    const std::size_t start = player.size();
    for (int i = 0; i < kSteps; ++i) {
        ASSERT_TRUE(player.Play(SineImage(RateFor(hz[i]))));
        player.Render(kBlock);
    }
    double worst = 0.0;
    for (int i = 0; i < kSteps; ++i) {
        const double lo = hz[std::max(0, i - 1)];
        const double hi = hz[std::min(kSteps - 1, i + 1)];
        const double bound = SecondDifferenceBound(kSineAmplitude, lo, k48k) +
                             SecondDifferenceBound(kSineAmplitude, hi, k48k);
        const std::size_t from = start + std::size_t(i) * kBlock;
        worst = std::max(worst, WorstSecondDifferenceRatio(player.left(), from, from + kBlock, bound));
    }
    EXPECT_LE(worst, 1.05);
    EXPECT_GE(SmallestWindowPeak(player.left(), start - FramesOf(0.03), player.size(),
                                 FramesOf(1.0 / 46) + 2),
              0.95 * kSineAmplitude);
}

class HarmonicComingBelowNyquist : public ::testing::TestWithParam<std::uint32_t> {};

// A retune that brings a harmonic below Nyquist glides, then fades the
// harmonic in; once both are over it sounds at its full amplitude. At a
// device rate below 300 Hz the fade is a single frame, which must still
// bring it in.
TEST_P(HarmonicComingBelowNyquist, IsHeardOnceItsRampEnds)
{
    const std::uint32_t device = GetParam();
    WavFields fields;
    fields.samples = HarmonicLoop(10, {{1, 0.5}, {3, 0.3}});
    fields.rate = device * 17 / 10; // the third harmonic above Nyquist
    OfflinePlayer player(device);
    ASSERT_TRUE(player.Play(MakeWav(fields)));
    player.Render(64);
    fields.rate = device * 10 / 8; // the fundamental at device / 8, the third below Nyquist
    player.Stop();
    ASSERT_TRUE(player.Play(MakeWav(fields)));
    player.Render(FramesOf(RenderTimes::kMaxGlide + RenderTimes::kHarmonic, device) + 64);
    const std::size_t settled = player.size();
    player.Render(1024);
    // Coherent: the fundamental on bin 128, the third harmonic on bin 384.
    const std::vector<double> tail(player.left().begin() + std::ptrdiff_t(settled), player.left().end());
    const std::vector<double> amplitude = tessamor::testing::AmplitudeSpectrum(tail);
    EXPECT_NEAR(amplitude[128], 0.5, 1e-4);
    EXPECT_NEAR(amplitude[384], 0.3, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, HarmonicComingBelowNyquist, ::testing::Values(k48k, 200u),
                         [](const auto& info) { return "At" + std::to_string(info.param) + "Hz"; });

// --- Starting, stopping, shapes ---------------------------------------------

// The gain applied to `y` relative to the untouched `reference`, where the
// reference is large enough to tell.
std::vector<std::pair<std::size_t, double>> GainTrace(const std::vector<double>& y,
                                                      const std::vector<double>& reference,
                                                      std::size_t from, std::size_t to)
{
    std::vector<std::pair<std::size_t, double>> trace;
    for (std::size_t n = from; n < to; ++n)
        if (std::abs(reference[n]) > 0.05)
            trace.emplace_back(n, y[n] / reference[n]);
    return trace;
}

TEST(Stop, FadesOutWithin5ms)
{
    const Bytes image = SineImage(10000);
    OfflinePlayer reference(k48k), player(k48k);
    ASSERT_TRUE(reference.Play(image));
    ASSERT_TRUE(player.Play(image));
    reference.RenderSeconds(0.1);
    player.RenderSeconds(0.05);
    const std::size_t stop = player.size();
    player.Stop();
    player.RenderSeconds(0.05);

    const std::size_t silentFrom = stop + FramesOf(0.005);
    for (std::size_t n = silentFrom; n < player.size(); ++n)
        ASSERT_EQ(player.left()[n], 0.0) << n - stop << " frames after Stop";
    double last = 1.0;
    for (const auto& [n, gain] : GainTrace(player.left(), reference.left(), stop, silentFrom)) {
        EXPECT_LE(gain, last + 1e-6) << n - stop;
        EXPECT_GE(gain, -1e-6);
        last = gain;
    }
    // The first frame after Stop barely moves: a fade, not a cut.
    EXPECT_GT(player.left()[stop + 1] / reference.left()[stop + 1], 0.99);
}

TEST(Start, FadesInFromSilenceWithinAFewMs)
{
    const Bytes image = SineImage(10000);
    OfflinePlayer player(k48k);
    player.RenderSeconds(0.01);
    EXPECT_EQ(tessamor::testing::Peak(player.left()), 0.0);
    const std::size_t start = player.size();
    ASSERT_TRUE(player.Play(image));
    player.RenderSeconds(0.05);
    EXPECT_LT(std::abs(player.left()[start + 1]), 1e-3);
    const std::size_t full = start + FramesOf(RenderTimes::kFadeIn) + 1;
    for (std::size_t n = full; n < player.size(); ++n)
        ASSERT_NEAR(player.left()[n], ReferenceFrame(kSine, 10, 10000, k48k, n - start), 2e-7);
}

TEST(Stop, ThenPlayAfterTheFadeStartsAfresh)
{
    const Bytes image = SineImage(10000);
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(image));
    player.RenderSeconds(0.05);
    player.Stop();
    player.RenderSeconds(0.05);
    const std::size_t start = player.size();
    ASSERT_TRUE(player.Play(image));
    player.RenderSeconds(0.05);
    EXPECT_LT(std::abs(player.left()[start]), 1e-3);
    const std::size_t n = start + FramesOf(0.02);
    EXPECT_NEAR(player.left()[n], ReferenceFrame(kSine, 10, 10000, k48k, n - start), 2e-7);
}

// A different loop shape crossfades over RenderTimes::kCrossfade: each
// frame is exactly (1 - g) old + g new with g a raised cosine, the new
// loop continuing the old one's phase.
TEST(ShapeChange, CrossfadesExactly)
{
    const WavFields square = Fields(1, 16, 10000, {16000, 16000, 16000, 16000, 16000,
                                               -16000, -16000, -16000, -16000, -16000});
    const ReferenceSpectrum squareRef = Analyse(Normalised16(square.samples));
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(10000)));
    player.RenderSeconds(0.05);
    const std::size_t change = player.size();
    player.Stop();
    ASSERT_TRUE(player.Play(MakeWav(square)));
    player.RenderSeconds(0.05);

    const std::size_t m = FramesOf(RenderTimes::kCrossfade);
    double worst = 0.0;
    for (std::size_t n = change; n < player.size(); ++n) {
        const std::size_t j = n - change + 1;
        const double g = j >= m ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * double(j) / double(m));
        const double expected = (1.0 - g) * ReferenceFrame(kSine, 10, 10000, k48k, n) +
                                g * ReferenceFrame(squareRef, 10, 10000, k48k, n);
        worst = std::max(worst, std::abs(player.left()[n] - expected));
    }
    EXPECT_LT(worst, 4 * kRenderErrorBound);
}

// Shapes changing faster than the crossfade settle on the latest, with no
// voice left behind.
TEST(ShapeChange, FasterThanTheCrossfadeSettlesOnTheLatest)
{
    const WavFields a = Fields(1, 16, 10000, {9000, -9000, 9000, 3000, 0, -3000, 0, 0, 0, 0});
    const WavFields b = Fields(1, 16, 10000, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000});
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(10000)));
    player.RenderSeconds(0.02);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(player.Play(MakeWav(i % 2 ? a : b)));
        player.Render(16);
    }
    ASSERT_TRUE(player.Play(SineImage(10000)));
    player.RenderSeconds(0.05);
    for (std::size_t n = player.size() - FramesOf(0.02); n < player.size(); ++n)
        ASSERT_NEAR(player.left()[n], ReferenceFrame(kSine, 10, 10000, k48k, n), 2e-7) << n;
}

// --- Level -------------------------------------------------------------------

struct LevelRow {
    const char* name;
    std::uint32_t word;
};

class Level : public ::testing::TestWithParam<LevelRow> {};

TEST_P(Level, ScalesEachChannelAfterAShortRamp)
{
    const std::uint32_t word = GetParam().word;
    const double left = (word & 0xffff) / 65535.0;
    const double right = (word >> 16) / 65535.0;
    const Bytes image = SineImage(10000);
    OfflinePlayer reference(k48k), player(k48k);
    ASSERT_TRUE(reference.Play(image));
    ASSERT_TRUE(player.Play(image));
    reference.RenderSeconds(0.1);
    player.RenderSeconds(0.05);
    const std::size_t change = player.size();
    player.SetLevelWord(word);
    player.RenderSeconds(0.05);

    const std::size_t ramped = change + FramesOf(RenderTimes::kLevel);
    for (std::size_t n = ramped; n < player.size(); ++n) {
        ASSERT_NEAR(player.left()[n], left * reference.left()[n], 1e-6) << n;
        ASSERT_NEAR(player.right()[n], right * reference.right()[n], 1e-6) << n;
    }
    if (left == 0.0) {
        EXPECT_EQ(tessamor::testing::Peak({player.left().begin() + std::ptrdiff_t(ramped),
                                           player.left().end()}),
                  0.0);
    }
    // The ramp moves monotonically from 1 to the new level, never jumping.
    for (int ch = 0; ch < 2; ++ch) {
        const auto& y = ch == 0 ? player.left() : player.right();
        const auto& r = ch == 0 ? reference.left() : reference.right();
        const double target = ch == 0 ? left : right;
        double last = 1.0;
        for (const auto& [n, gain] : GainTrace(y, r, change, ramped)) {
            EXPECT_LE(gain, last + 1e-6) << "channel " << ch << " frame " << n - change;
            EXPECT_GE(gain, target - 1e-6);
            last = gain;
        }
        EXPECT_GT(y[change] / r[change], 0.99) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Level,
                         ::testing::Values(LevelRow{"Full", 0xFFFFFFFFu},
                                           LevelRow{"HalfBoth", 0x80008000u},
                                           LevelRow{"LeftFullRightQuarter", 0x4000FFFFu},
                                           LevelRow{"LeftSilentRightFull", 0xFFFF0000u},
                                           LevelRow{"BothSilent", 0x00000000u}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The image itself ---------------------------------------------------------

TEST(Image, IsNotReadAfterPlayReturns)
{
    Bytes image = SineImage(10000);
    OfflinePlayer intact(k48k), scribbled(k48k);
    ASSERT_TRUE(intact.Play(image));
    ASSERT_TRUE(scribbled.Play(image));
    std::fill(image.begin(), image.end(), 0x5A);
    intact.RenderSeconds(0.05);
    scribbled.RenderSeconds(0.05);
    EXPECT_EQ(intact.left(), scribbled.left());
}

TEST(Image, MalformedOrTooLongStopsWhatPlays)
{
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(10000)));
    player.RenderSeconds(0.02);
    Bytes bad = SineImage(10000);
    bad[0] = 'X';
    EXPECT_EQ(player.Core().Play(bad.data(), bad.size()), WavError::NotRiff);
    player.RenderSeconds(0.02);
    EXPECT_EQ(player.left().back(), 0.0);

    ASSERT_TRUE(player.Play(SineImage(10000)));
    WavFields tooLong;
    tooLong.samples.assign(kMaxLoopFrames + 1, 1000);
    const Bytes longImage = MakeWav(tooLong);
    EXPECT_EQ(player.Core().Play(longImage.data(), longImage.size()), WavError::TooLong);
    player.RenderSeconds(0.02);
    EXPECT_EQ(player.left().back(), 0.0);
}

// --- The longest loops --------------------------------------------------------

struct LongLoopRow {
    const char* name;
    std::uint32_t frames;
    std::uint32_t rate;
    std::vector<std::pair<int, double>> harmonics;
    double nyquist;
};

class LongLoop : public ::testing::TestWithParam<LongLoopRow> {};

// Every harmonic below the device's Nyquist frequency is summed, up to the
// most a loop the player takes can have, and none above it.
TEST_P(LongLoop, MatchesTheExactBandLimitedSignal)
{
    const LongLoopRow& row = GetParam();
    WavFields fields;
    fields.rate = row.rate;
    fields.samples = HarmonicLoop(row.frames, row.harmonics, row.nyquist);
    const ReferenceSpectrum reference = Analyse(Normalised16(fields.samples));

    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(MakeWav(fields)));
    player.RenderSeconds(0.2);
    double worst = 0.0;
    for (std::size_t n = FramesOf(RenderTimes::kFadeIn) + 1; n < player.size(); n += 7) {
        const double expected = ReferenceFrame(reference, row.frames, row.rate, k48k, n);
        worst = std::max(worst, std::abs(player.left()[n] - expected));
    }
    EXPECT_LT(worst, 4 * kRenderErrorBound);
    std::printf("[ measured ] %s: largest error %.3g\n", row.name, worst);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LongLoop,
    ::testing::Values(
        // All 256 harmonics below Nyquist, the loop's own Nyquist bin too.
        LongLoopRow{"LongestAllBelowNyquist", kMaxLoopFrames, 40000,
                    {{1, 0.3}, {37, 0.2}, {128, 0.1}, {200, 0.05}, {255, 0.02}}, 0.01},
        // 127 below Nyquist: harmonics 200 and 255 would alias, so they go.
        LongLoopRow{"LongestPartlyAboveNyquist", kMaxLoopFrames, 96000,
                    {{1, 0.3}, {37, 0.2}, {126, 0.1}, {200, 0.05}, {255, 0.02}}, 0.01},
        LongLoopRow{"OddLength", kMaxLoopFrames - 1, 44100, {{1, 0.4}, {5, 0.2}, {255, 0.1}}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LongLoop, LongestPlaysAtItsRate)
{
    WavFields longest;
    longest.rate = 48000;
    longest.samples = HarmonicLoop(kMaxLoopFrames, {{7, 0.6}});
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(MakeWav(longest)));
    player.RenderSeconds(1.0);
    const std::vector<double> tail(player.left().end() - std::ptrdiff_t(FramesOf(0.5)), player.left().end());
    const auto fit = tessamor::testing::FitSine(tail, k48k);
    EXPECT_NEAR(fit.frequency, 7.0 * 48000 / kMaxLoopFrames, 1e-6);
    EXPECT_NEAR(fit.amplitude, 0.6 * 32767 / 32768, 1e-5);
}

// --- The server coming back ---------------------------------------------------

// A new stream opens with silence, then fades in: a server that drops the
// head of a late stream drops silence.
TEST(Restart, OpensWithSilenceThenFadesTheOutputBackIn)
{
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(10000)));
    player.RenderSeconds(0.02);
    constexpr double kLeadInSeconds = 0.025;
    player.Core().Renderer().Restart(kLeadInSeconds);
    const std::size_t restart = player.size();
    player.RenderSeconds(0.05);
    const std::size_t leadIn = FramesOf(kLeadInSeconds);
    for (std::size_t n = restart; n < restart + leadIn; ++n)
        ASSERT_EQ(player.left()[n], 0.0) << n - restart;
    EXPECT_LT(std::abs(player.left()[restart + leadIn + 1]), 1e-3);
    const std::size_t n = restart + leadIn + FramesOf(RenderTimes::kFadeIn) + 1;
    EXPECT_NEAR(player.left()[n], ReferenceFrame(kSine, 10, 10000, k48k, n), 2e-7);
}

// --- Edges: what a start and a close sound like ---------------------------------

// The largest |sample| of both channels over [from, to).
double PeakOf(const OfflinePlayer& player, std::size_t from, std::size_t to)
{
    double peak = 0.0;
    for (std::size_t n = from; n < std::min(to, player.size()); ++n)
        peak = std::max({peak, std::abs(player.left()[n]), std::abs(player.right()[n])});
    return peak;
}

// The window sets the level (left, then right) and then starts the loop,
// and the audio side may look at any moment in between. Whatever it sees,
// the very first sound is at the level set before the start: it never
// ramps down from an earlier, higher one.
struct StartRow {
    const char* name;
    bool lookAfterLeft;  // the audio side renders between the two level calls
    bool lookAfterLevel; // ... and between the level and the start
};

void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class StartLevel : public ::testing::TestWithParam<StartRow> {};

TEST_P(StartLevel, FirstSoundNeverExceedsTheLevelSetBeforeIt)
{
    constexpr std::uint32_t kTenth = 6554;
    const double limit = kSineAmplitude * kTenth / 65535.0;
    OfflinePlayer player(k48k); // the level starts full, as the device's does
    player.RenderSeconds(0.01);
    player.SetLevelWord(0xFFFF0000u | kTenth);
    if (GetParam().lookAfterLeft)
        player.Render(32);
    player.SetLevelWord(kTenth << 16 | kTenth);
    if (GetParam().lookAfterLevel)
        player.Render(32);
    player.Stop();
    const std::size_t start = player.size();
    ASSERT_TRUE(player.Play(SineImage(460)));
    player.RenderSeconds(0.1);

    EXPECT_EQ(PeakOf(player, 0, start), 0.0);
    EXPECT_LE(PeakOf(player, start, player.size()), limit * (1 + 1e-6));
    EXPECT_LT(std::abs(player.left()[start + 1]), limit / 50);
    // And it does reach that level: the tone at 46 Hz peaks within 25 ms.
    EXPECT_GT(PeakOf(player, start, player.size()), limit * 0.999);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartLevel,
                         ::testing::Values(StartRow{"LevelSetBeforeTheAudioSideLooks", false, false},
                                           StartRow{"AudioSideLooksBetweenTheChannels", true, false},
                                           StartRow{"AudioSideLooksBeforeTheStart", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing stops the loop and then sets both channels to full level. The
// fade-out must keep the level it started at, and the raised level must
// only apply once the tone has gone.
TEST(Close, LevelRaisedAfterTheStopIsNeverHeard)
{
    constexpr std::uint32_t kTenth = 6554;
    const double limit = kSineAmplitude * kTenth / 65535.0;
    for (const bool lookBetween : {false, true}) {
        SCOPED_TRACE(lookBetween ? "the audio side looks between the stop and the level"
                                 : "stop and level taken up together");
        OfflinePlayer player(k48k);
        player.SetLevelWord(kTenth << 16 | kTenth);
        ASSERT_TRUE(player.Play(SineImage(10000)));
        player.RenderSeconds(0.05);
        const std::size_t close = player.size();
        player.Stop();
        if (lookBetween)
            player.Render(16);
        player.SetLevelWord(0xFFFFFFFFu);
        player.RenderSeconds(0.05);

        EXPECT_LE(PeakOf(player, close, player.size()), limit * (1 + 1e-6));
        const std::size_t silent = close + FramesOf(RenderTimes::kFadeOut) + 1;
        EXPECT_EQ(PeakOf(player, silent, player.size()), 0.0);
        // A fade, not a cut: the last frame before silence is tiny.
        std::size_t last = close;
        for (std::size_t n = close; n < player.size(); ++n)
            if (player.left()[n] != 0.0)
                last = n;
        EXPECT_LT(std::abs(player.left()[last]), limit / 50);

        // The raised level was taken once silent: a new start plays at it.
        const std::size_t again = player.size();
        ASSERT_TRUE(player.Play(SineImage(10000)));
        player.RenderSeconds(0.05);
        EXPECT_NEAR(PeakOf(player, again, player.size()), kSineAmplitude, 1e-3);
    }
}

// Ten seconds of a steady tone: its fundamental is turned frame by frame
// and set from the exact phase again now and then, and the last second is
// still one sine at the exact pitch, as pure as the 16-bit image allows
// (its quantization leaves 3.4e-6), at a low, a middle and a high pitch.
TEST(SteadyTone, StaysOneExactSineForSeconds)
{
    for (const std::uint32_t imageRate : {460u, 10000u, 200000u}) {
        const double hz = imageRate / 10.0;
        SCOPED_TRACE(hz);
        OfflinePlayer player(k48k);
        ASSERT_TRUE(player.Play(SineImage(imageRate)));
        player.RenderSeconds(10.0);
        const std::vector<double> tail(player.left().end() - std::ptrdiff_t(FramesOf(1.0)), player.left().end());
        const auto fit = tessamor::testing::FitSine(tail, k48k);
        EXPECT_NEAR(fit.frequency, hz, hz * 1e-9);
        EXPECT_NEAR(fit.amplitude, kSineAmplitude, 1e-6);
        EXPECT_LT(fit.residualRms / fit.amplitude, 1e-5);
        std::printf("[ measured ] %.0f Hz: residual %.1e of the amplitude\n", hz, fit.residualRms / fit.amplitude);
    }
}

TEST(DeviceRate, ChangeKeepsThePitch)
{
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(10000)));
    player.RenderSeconds(0.02);
    player.Core().Renderer().SetDeviceRate(96000);
    std::vector<float> out(2 * 9600);
    player.Core().Renderer().Render(out.data(), 9600);
    const auto fit = tessamor::testing::FitSine(tessamor::testing::Channel(out, 2, 0), 96000);
    EXPECT_NEAR(fit.frequency, 1000.0, 1e-6);
}

// --- Crossing Nyquist ----------------------------------------------------------

// Harmonics first..last of `s` (1-based), the rest and DC left out.
ReferenceSpectrum HarmonicsOf(const ReferenceSpectrum& s, std::size_t first, std::size_t last)
{
    ReferenceSpectrum part;
    for (std::size_t k = 1; k <= s.a.size(); ++k) {
        const bool in = k >= first && k <= last;
        part.a.push_back(in ? s.a[k - 1] : 0);
        part.b.push_back(in ? s.b[k - 1] : 0);
    }
    return part;
}

// Harmonics of a loop of `frames` frames played at `rate` that `deviceRate`
// carries: those strictly below its Nyquist frequency.
std::size_t CarriedHarmonics(std::size_t harmonics, std::uint32_t frames, std::uint32_t rate,
                             std::uint32_t deviceRate)
{
    std::size_t k = 0;
    while (k < harmonics && 2 * (k + 1) * std::uint64_t(rate) < std::uint64_t(frames) * deviceRate)
        ++k;
    return k;
}

// Amplitude of the line at `hz` in y[from, from + count), Hann-windowed: a
// line 200 Hz or more away from it leaks nothing measurable at 4096 frames.
double LineAmplitude(const std::vector<double>& y, std::size_t from, std::size_t count, double hz,
                     double rate)
{
    double re = 0.0, im = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(count));
        const double angle = 2 * std::numbers::pi * hz * double(from + i) / rate;
        re += w * y[from + i] * std::cos(angle);
        im += w * y[from + i] * std::sin(angle);
        sum += w;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

// The largest |y[n + 1] - y[n]| over [from, to).
double LargestStep(const std::vector<double>& y, std::size_t from, std::size_t to)
{
    double largest = 0.0;
    for (std::size_t n = from; n + 1 < std::min(to, y.size()); ++n)
        largest = std::max(largest, std::abs(y[n + 1] - y[n]));
    return largest;
}

struct CrossingRow {
    const char* name;
    std::vector<int> loop; // 10 frames
    std::uint32_t fromRate, toRate;
};

void PrintTo(const CrossingRow& row, std::ostream* os) { *os << row.name; }

class CrossingNyquist : public ::testing::TestWithParam<CrossingRow> {};

// A retune that would put harmonics at or above the device's Nyquist
// frequency: they fade out while the tone still plays at its old pitch,
// where they do not alias, and only then does the pitch move, without
// them; nothing above Nyquist is rendered at any time. Going back, they
// fade in again.
TEST_P(CrossingNyquist, TheHarmonicsGoingAboveFadeOutAtTheOldPitch)
{
    const CrossingRow& row = GetParam();
    const ReferenceSpectrum spectrum = Analyse(Normalised16(row.loop));
    const std::size_t harmonics = spectrum.a.size();
    const std::size_t kept = CarriedHarmonics(harmonics, 10, row.toRate, k48k);
    ASSERT_LT(kept, CarriedHarmonics(harmonics, 10, row.fromRate, k48k)) << "the row crosses nothing";
    const ReferenceSpectrum keptPart = HarmonicsOf(spectrum, 1, kept);
    const ReferenceSpectrum goingPart = HarmonicsOf(spectrum, kept + 1, harmonics);
    double goingPeak = 0.0; // of what goes, at the old pitch
    for (std::size_t n = 0; n < 4800; ++n)
        goingPeak = std::max(goingPeak, std::abs(ReferenceFrame(goingPart, 10, row.fromRate, k48k, n)));

    WavFields fields;
    fields.samples = row.loop;
    fields.rate = row.fromRate;
    const Bytes from = MakeWav(fields);
    fields.rate = row.toRate;
    const Bytes to = MakeWav(fields);
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(from));
    player.Render(4812); // 1 kHz at its peak: a cut there would be a full step
    const std::size_t cross = player.size();
    player.Stop();
    ASSERT_TRUE(player.Play(to));
    player.RenderSeconds(0.1);

    // While the fade runs the old pitch plays: what stays is exactly the
    // old tone's, and what goes is the old tone's times a gain that falls
    // from 1 to 0 with no jump.
    const std::size_t fade = FramesOf(RenderTimes::kHarmonicOut);
    double last = 1.0;
    std::size_t lastAt = cross - 1;
    for (std::size_t n = cross; n < cross + fade; ++n) {
        const double stays = ReferenceFrame(keptPart, 10, row.fromRate, k48k, n);
        const double goes = ReferenceFrame(goingPart, 10, row.fromRate, k48k, n);
        const double rest = player.left()[n] - stays;
        ASSERT_LE(std::abs(rest), std::abs(goes) + 1e-6) << "frame " << n - cross;
        if (std::abs(goes) < 0.2 * goingPeak)
            continue;
        const double gain = rest / goes;
        EXPECT_LE(gain, last + 1e-4) << "frame " << n - cross;
        EXPECT_LE(last - gain, 0.05 * double(n - lastAt)) << "a jump at frame " << n - cross;
        if (lastAt == cross - 1) {
            EXPECT_GT(gain, 0.99) << "the fade starts with a step";
        }
        last = gain;
        lastAt = n;
    }
    EXPECT_LT(last, 0.02) << "still there when the fade should have ended";

    // The steps of the two steady tones, the one before and what stays of
    // it at the new pitch, bound those of the glide between them; a clean
    // fade adds the slope of its raised cosine, at most pi / 2 per length.
    const auto steadyStep = [](const ReferenceSpectrum& s, std::uint32_t rate) {
        std::vector<double> y;
        for (std::size_t n = 0; n < 4800; ++n)
            y.push_back(ReferenceFrame(s, 10, rate, k48k, n));
        return LargestStep(y, 0, y.size());
    };
    const double oldStep = steadyStep(spectrum, row.fromRate);
    const double toneStep = std::max(oldStep, steadyStep(keptPart, row.toRate));
    const double fadeStep = goingPeak * std::numbers::pi / 2.0 / double(fade);
    const double crossingStep = LargestStep(player.left(), cross - 1, player.size());
    EXPECT_LE(crossingStep, 1.05 * (toneStep + fadeStep));

    if (kept == 0) {
        // Only DC (none here) could sound at the new pitch: silence, exactly.
        EXPECT_EQ(PeakOf(player, cross + fade, player.size()), 0.0);
    } else {
        // The new tone, and no line where a harmonic gone would alias.
        const std::size_t tail = player.size() - 4096;
        const double f0 = row.toRate / 10.0;
        for (std::size_t k = 1; k <= harmonics; ++k) {
            const double amplitude = double(std::hypot(spectrum.a[k - 1], spectrum.b[k - 1]));
            const double hz = k <= kept ? k * f0 : k48k * std::ceil(k * f0 / k48k) - k * f0;
            EXPECT_NEAR(LineAmplitude(player.left(), tail, 4096, hz, k48k), k <= kept ? amplitude : 0.0, 1e-5)
                << "harmonic " << k << (k <= kept ? "" : "'s alias") << " at " << hz << " Hz";
        }
    }

    // Back again: what went fades in, and the old tone is whole once more.
    const std::size_t back = player.size();
    player.Stop();
    ASSERT_TRUE(player.Play(from));
    player.RenderSeconds(0.1);
    const double fadeInStep = goingPeak / double(FramesOf(RenderTimes::kHarmonic));
    const double backStep = LargestStep(player.left(), back - 1, player.size());
    EXPECT_LE(backStep, 1.05 * (toneStep + fadeInStep));
    if (kept == 0) {
        EXPECT_LT(std::abs(player.left()[back]), goingPeak / 50) << "the way back starts with a step";
    }
    const std::size_t tail = player.size() - 4096;
    if (row.loop == kSineLoop) {
        // A line 3 Hz below Nyquist is 6 Hz from its own mirror image:
        // fitted, not windowed.
        const std::vector<double> y(player.left().begin() + std::ptrdiff_t(tail), player.left().end());
        const auto fit = tessamor::testing::FitSine(y, k48k);
        EXPECT_NEAR(fit.frequency, row.fromRate / 10.0, 1e-3);
        EXPECT_NEAR(fit.amplitude, kSineAmplitude, 1e-5);
    } else {
        for (std::size_t k = 1; k <= CarriedHarmonics(harmonics, 10, row.fromRate, k48k); ++k) {
            const double amplitude = double(std::hypot(spectrum.a[k - 1], spectrum.b[k - 1]));
            EXPECT_NEAR(LineAmplitude(player.left(), tail, 4096, k * row.fromRate / 10.0, k48k), amplitude, 1e-5)
                << "harmonic " << k;
        }
    }
    std::printf("[ measured ] %s: largest step %.4f crossing, %.4f back (the old tone's own %.4f)\n", row.name,
                crossingStep, backStep, oldStep);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CrossingNyquist,
    ::testing::Values(
        // One Right press across 24 kHz: the whole tone fades at 23,997 Hz.
        CrossingRow{"Sine23997To24021Hz", kSineLoop, 239970, 240210},
        // End on the pitch slider from a middle tone.
        CrossingRow{"Sine1000HzToEnd", kSineLoop, 10000, 242640},
        // 5 kHz to 9 kHz: the third and fourth harmonics (15 and 20 kHz)
        // would go to 27 and 36 kHz and alias to 21 and 12 kHz.
        CrossingRow{"TopHarmonicsOf5kHzTo9kHz",
                    HarmonicLoop(10, {{1, 0.4}, {2, 0.2}, {3, 0.15}, {4, 0.1}}), 50000, 90000}),
    [](const auto& info) { return std::string(info.param.name); });

struct LateTargetRow {
    const char* name;
    std::uint32_t startRate;  // the sine image playing
    std::uint32_t firstRate;  // taken up, starting a fade-out
    std::uint32_t latestRate; // arriving half-way through that fade
    double expectedHz;        // what plays in the end; 0: silence
};

void PrintTo(const LateTargetRow& row, std::ostream* os) { *os << row.name; }

class TargetDuringTheFade : public ::testing::TestWithParam<LateTargetRow> {};

// A newer target arriving while harmonics fade out: the latest wins, the
// gain of what fades never jumps (it turns back, or goes on down), and
// nothing is left half-way.
TEST_P(TargetDuringTheFade, TheLatestWinsWithoutAClick)
{
    const LateTargetRow& row = GetParam();
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(SineImage(row.startRate)));
    player.Render(4812);
    const std::size_t cross = player.size();
    player.Stop();
    ASSERT_TRUE(player.Play(SineImage(row.firstRate)));
    player.Render(FramesOf(RenderTimes::kHarmonicOut) / 2);
    player.Stop();
    ASSERT_TRUE(player.Play(SineImage(row.latestRate)));
    player.RenderSeconds(0.1);

    // Until the pitch moves (the second target's fade at the latest), the
    // tone is the one it started as, times a gain that moves by no more
    // than a clean fade's from frame to frame.
    const std::size_t held = cross + FramesOf(RenderTimes::kHarmonicOut) / 2 +
                             (row.expectedHz == 0.0 ? FramesOf(RenderTimes::kHarmonicOut) : 0);
    double last = 1.0;
    std::size_t lastAt = cross - 1;
    for (std::size_t n = cross; n < held; ++n) {
        const double reference = ReferenceFrame(kSine, 10, row.startRate, k48k, n);
        if (std::abs(reference) < 0.2 * kSineAmplitude)
            continue;
        const double gain = player.left()[n] / reference;
        EXPECT_GE(gain, -1e-4) << "frame " << n - cross;
        EXPECT_LE(gain, 1.0 + 1e-4) << "frame " << n - cross;
        EXPECT_LE(std::abs(gain - last), 0.02 * double(n - lastAt)) << "a jump at frame " << n - cross;
        last = gain;
        lastAt = n;
    }
    const std::size_t tail = player.size() - FramesOf(0.05);
    if (row.expectedHz == 0.0) {
        EXPECT_EQ(PeakOf(player, held, player.size()), 0.0);
    } else {
        const std::vector<double> y(player.left().begin() + std::ptrdiff_t(tail), player.left().end());
        const auto fit = tessamor::testing::FitSine(y, k48k);
        EXPECT_NEAR(fit.frequency, row.expectedHz, 1e-3);
        EXPECT_NEAR(fit.amplitude, kSineAmplitude, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TargetDuringTheFade,
    ::testing::Values(LateTargetRow{"BackToTheOldPitch", 239970, 240210, 239970, 23997.0},
                      LateTargetRow{"OnToAnotherPitchBelow", 239970, 240210, 239000, 23900.0},
                      LateTargetRow{"FurtherAbove", 239970, 240210, 242640, 0.0},
                      // 1 kHz to 23,997 Hz fades the image's upper harmonics
                      // (its quantisation); the fundamental must go too.
                      LateTargetRow{"MoreToGoThanTheFadeTakes", 10000, 239970, 242640, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A re-render from a state saved during the fade-out (as a player that
// rewrites queued audio does) plays the very same samples.
TEST(CrossingNyquist, RenderingAgainFromASavedStateRepeatsTheFade)
{
    const Bytes from = MakeWav(Fields(1, 16, 50000, HarmonicLoop(10, {{1, 0.4}, {2, 0.2}, {3, 0.15}, {4, 0.1}})));
    const Bytes to = MakeWav(Fields(1, 16, 90000, HarmonicLoop(10, {{1, 0.4}, {2, 0.2}, {3, 0.15}, {4, 0.1}})));
    OfflinePlayer player(k48k);
    ASSERT_TRUE(player.Play(from));
    player.Render(2000);
    player.Stop();
    ASSERT_TRUE(player.Play(to));
    player.Render(FramesOf(RenderTimes::kHarmonicOut) / 3);
    LoopRenderer& renderer = player.Core().Renderer();
    LoopRenderer::Snapshot saved;
    renderer.Save(saved);
    ASSERT_TRUE(LoopRenderer::NeedsGains(saved.voices[saved.current]));
    const HarmonicGains gains = renderer.Gains(saved.current);
    const std::size_t at = player.size();
    player.RenderSeconds(0.05);
    const std::vector<double> first(player.left().begin() + std::ptrdiff_t(at), player.left().end());

    // The renderer has gone on past the fade, which zeroed the gains of
    // what went; restored, it plays the fade again, sample for sample.
    renderer.Restore(saved, {&gains, &gains});
    std::vector<float> again(2 * first.size());
    renderer.Continue(again.data(), first.size());
    for (std::size_t n = 0; n < first.size(); ++n)
        ASSERT_EQ(double(again[2 * n]), first[n]) << n;
}

// A device rate that drops under a playing tone is a new stream, which
// opens silent (Restart): what the new rate cannot carry is gone before
// anything sounds, and the rest fades in with no alias of it.
TEST(CrossingNyquist, ADeviceRateDroppingUnderAToneLeavesWhatItCannotCarry)
{
    const std::vector<int> loop = HarmonicLoop(10, {{1, 0.4}, {2, 0.2}, {3, 0.15}, {4, 0.1}});
    const ReferenceSpectrum spectrum = Analyse(Normalised16(loop));
    OfflinePlayer player(96000);
    ASSERT_TRUE(player.Play(MakeWav(Fields(1, 16, 70000, loop)))); // 7, 14, 21 and 28 kHz
    player.RenderSeconds(0.05);
    LoopRenderer& renderer = player.Core().Renderer();
    renderer.SetDeviceRate(k48k);
    renderer.Restart(0.0);
    std::vector<float> out(2 * 9600);
    renderer.Render(out.data(), 9600);
    const std::vector<double> y = tessamor::testing::Channel(out, 2, 0);
    EXPECT_LT(std::abs(y[0]), 1e-3) << "the new stream starts with a step";
    const std::size_t tail = y.size() - 4096;
    for (std::size_t k = 1; k <= 3; ++k) {
        const double amplitude = double(std::hypot(spectrum.a[k - 1], spectrum.b[k - 1]));
        EXPECT_NEAR(LineAmplitude(y, tail, 4096, 7000.0 * double(k), k48k), amplitude, 1e-5) << "harmonic " << k;
    }
    EXPECT_LT(LineAmplitude(y, 0, 4096, 20000, k48k), 1e-6) << "the fourth harmonic aliases";
    EXPECT_LT(LineAmplitude(y, tail, 4096, 20000, k48k), 1e-6) << "the fourth harmonic aliases";
}

} // namespace
} // namespace loopsynth::test
