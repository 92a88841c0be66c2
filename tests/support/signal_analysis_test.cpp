// The measures that tests and the benchmark judge the sound by, where a
// wrong one would pass a fault or fail a good player: the spectrum, where
// the sound of a recording starts and ends, and what a move to another
// output sounds like.
#include "tests/support/signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using tessamor::testing::Audible;
using tessamor::testing::Fft;
using tessamor::testing::AudibleSpan;
using tessamor::testing::HandOver;
using tessamor::testing::MeasureHandOver;

// Every spectrum the tests and the benchmark judge purity by comes from
// this transform, so it is held to the textbook sum, bin by bin, in long
// double: a wrong butterfly or twiddle would show as a spur of its own.
TEST(ReferenceFft, MatchesTheDirectDftOfRandomSignals)
{
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto random = [&] { // in [-1, 1)
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) / double(1ull << 52) - 1.0;
    };
    for (const std::size_t n : {1u, 2u, 8u, 64u, 512u}) {
        SCOPED_TRACE(n);
        std::vector<std::complex<double>> x(n);
        for (auto& v : x)
            v = {random(), random()};
        std::vector<std::complex<double>> fast = x;
        Fft(fast);
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<long double> sum = 0;
            for (std::size_t t = 0; t < n; ++t) {
                const long double angle = -2.0L * std::numbers::pi_v<long double> * ((k * t) % n) / n;
                sum += std::complex<long double>(x[t].real(), x[t].imag()) *
                       std::complex<long double>(std::cos(angle), std::sin(angle));
            }
            worst = std::max(worst, std::abs(std::complex<double>(double(sum.real()), double(sum.imag())) - fast[k]));
        }
        // Rounding grows with log2(n); far below the -150 dB a purity
        // figure could still notice, relative to a full-scale bin of n.
        EXPECT_LT(worst, 1e-13 * double(n)) << "worst bin error";
    }
}

TEST(Audible, FindsTheFirstAndLastSoundOnEitherChannelAboveTheFloor)
{
    EXPECT_FALSE(Audible(std::vector<float>(8, 0.0f)).heard);
    EXPECT_FALSE(Audible({5e-7f, -5e-7f}).heard) << "below the floor is silence";

    // Interleaved left, right: the sound starts negative on the right
    // channel and ends on the right channel too.
    const std::vector<float> recorded = {0, 5e-7f, 0, -0.25f, 0.5f, 0, 1e-7f, 0.125f, 0, 0};
    const AudibleSpan sound = Audible(recorded);
    ASSERT_TRUE(sound.heard);
    EXPECT_EQ(sound.firstAt, 3u);
    EXPECT_EQ(sound.first, -0.25);
    EXPECT_EQ(sound.lastAt, 7u);
    EXPECT_EQ(sound.last, 0.125);
    EXPECT_EQ(sound.peak, 0.5);
}

// The moved stream may arrive mid-wave: its first 2 ms are not judged.
// After that a steady sine is as smooth as a sine can be, and a cut is a
// silence with a click at each edge.
TEST(HandOverFigures, JudgeFromTwoMillisecondsAfterTheFirstSound)
{
    constexpr double kRate = 48000, kHz = 1000, kAmplitude = 0.5;
    std::vector<double> y(100, 0.0); // then a step to the crest
    for (int n = 0; n < 4800; ++n)
        y.push_back(kAmplitude * std::cos(2 * std::numbers::pi * kHz * n / kRate));
    const HandOver steady = MeasureHandOver(y, kRate, kHz, kAmplitude);
    EXPECT_LE(steady.roughness, 1.0 + 1e-9);
    EXPECT_LT(steady.gap, 1e-4) << "a sine is under 1 % for a frame at most";

    std::fill(y.begin() + 2500, y.begin() + 2740, 0.0); // 5 ms, between two crests
    const HandOver cut = MeasureHandOver(y, kRate, kHz, kAmplitude);
    EXPECT_DOUBLE_EQ(cut.gap, 240 / kRate);
    EXPECT_GT(cut.roughness, 10.0);
}

} // namespace
