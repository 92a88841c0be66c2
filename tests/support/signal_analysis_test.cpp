// Where the sound of a recording starts and ends: the edge tests judge
// its first and last samples, the benchmark times them by their place.
#include "tests/support/signal_analysis.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tessamor::testing::Audible;
using tessamor::testing::AudibleSpan;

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

} // namespace
