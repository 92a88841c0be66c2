#include "synth/LoopSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "render_helpers.h"

namespace loopsynth::test {
namespace {

// The spectrum's signal at sample i of n, in long double with the angle
// reduced exactly, so that the error seen is the spectrum's, not this sum's.
double Evaluate(const LoopSpectrum& s, int ch, std::size_t i, std::size_t n)
{
    long double y = s.dc[ch];
    for (std::size_t k = 1; k <= s.harmonics; ++k) {
        const long double angle = 2 * std::numbers::pi_v<long double> * ((k * i) % n) / n;
        y += s.cosine[ch][k - 1] * std::cos(angle) + s.sine[ch][k - 1] * std::sin(angle);
    }
    return double(y);
}

struct LoopRow {
    const char* name;
    std::vector<double> left;
    std::vector<double> right;
};

// Full-scale samples with energy in every bin.
std::vector<double> Scrambled(std::uint32_t frames)
{
    std::vector<double> x(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        x[i] = double((i * 7919u + 13u) % 1024u) / 512.0 - 1.0;
    return x;
}

class SpectrumInterpolates : public ::testing::TestWithParam<LoopRow> {};

// The band-limited signal passes through every sample of the loop, for odd
// and even lengths (the even ones have a Nyquist bin).
TEST_P(SpectrumInterpolates, ThroughEverySample)
{
    const LoopRow& row = GetParam();
    LoopSpectrum s;
    ComputeSpectrum(row.left, row.right, s);
    const std::size_t n = row.left.size();
    ASSERT_EQ(s.frames, n);
    ASSERT_EQ(s.harmonics, n / 2);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(Evaluate(s, 0, i, n), row.left[i], 1e-13) << i;
        if (!row.right.empty()) {
            EXPECT_NEAR(Evaluate(s, 1, i, n), row.right[i], 1e-13) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SpectrumInterpolates,
    ::testing::Values(LoopRow{"SineImage", Normalised16(kSineLoop), {}},
                      LoopRow{"SingleFrame", {0.25}, {}},
                      LoopRow{"TwoFramesNyquist", {0.5, -0.25}, {}},
                      LoopRow{"OddLength", {0.1, -0.7, 0.3, 0.9, -0.2}, {}},
                      LoopRow{"StereoSquare", {1, 1, 1, -1, -1, -1}, {0.5, 0, -0.5, 0.5, 0, -0.5}},
                      LoopRow{"Longest", Scrambled(kMaxLoopFrames), {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct NyquistRow {
    const char* name;
    std::uint32_t harmonics, frames, rate, deviceRate;
    std::uint32_t expected;
};

class HarmonicsBelowNyquistRows : public ::testing::TestWithParam<NyquistRow> {};

TEST_P(HarmonicsBelowNyquistRows, CountsStrictlyBelow)
{
    const NyquistRow& r = GetParam();
    EXPECT_EQ(HarmonicsBelowNyquist(r.harmonics, r.frames, r.rate, r.deviceRate), r.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HarmonicsBelowNyquistRows,
    ::testing::Values(NyquistRow{"Tone46HzAll", 5, 10, 460, 48000, 5},
                      NyquistRow{"Tone1kHzAll", 5, 10, 10000, 48000, 5},
                      NyquistRow{"FifthAtNyquistLeftOut", 5, 10, 48000, 48000, 4},
                      NyquistRow{"FifthJustBelow", 5, 10, 47999, 48000, 5},
                      NyquistRow{"Tone10007HzTwo", 5, 10, 100070, 48000, 2},
                      NyquistRow{"FundamentalAtNyquist", 5, 10, 240000, 48000, 0},
                      NyquistRow{"Tone24264HzAt48k", 5, 10, 242640, 48000, 0},
                      NyquistRow{"Tone24264HzAt96k", 5, 10, 242640, 96000, 1},
                      NyquistRow{"HugeRate", 5, 10, 0xFFFFFFFFu, 384000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhaseIncrement, IsTheExactFractionOfAPeriod)
{
    // 1 kHz at 48 kHz: 1/48 of a period per frame.
    const std::uint64_t inc = PhaseIncrement(10000, 10, 48000);
    EXPECT_LE(std::abs(double(inc) - 0x1p64 / 48.0), 1.0);
    // A whole period per frame is no phase change at all.
    EXPECT_EQ(PhaseIncrement(480000, 10, 48000), 0u);
    // Half a period: exactly 2^63.
    EXPECT_EQ(PhaseIncrement(240000, 10, 48000), std::uint64_t(1) << 63);
    // 46 Hz at 96 kHz, checked against long double.
    const long double expected = 460.0L / (10.0L * 96000.0L) * 0x1p64L;
    EXPECT_LE(std::abs((long double)PhaseIncrement(460, 10, 96000) - expected), 1.0L);
}

} // namespace
} // namespace loopsynth::test
