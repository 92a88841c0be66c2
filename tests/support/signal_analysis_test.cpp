// The measures that tests and the benchmark judge the sound by, where a
// wrong one would pass a fault or fail a good player: where the sound of a
// recording starts and ends, and what a move to another output sounds like.
#include "tests/support/signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using tessamor::testing::Audible;
using tessamor::testing::AudibleSpan;
using tessamor::testing::HandOver;
using tessamor::testing::MeasureHandOver;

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
