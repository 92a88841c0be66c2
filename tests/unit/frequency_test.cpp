/*
 * Checks the path from slider position to frequency to sample rate, and the text shown for a
 * frequency. A few chosen positions are pinned to exact values, then the whole slider range is
 * compared with a formula computed independently in double precision. The sample rate is ten times
 * the frequency, one period being 10 samples.
 */
#include "tone/TonePlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

struct Telling {
    int position;
    int frequency;
    std::uint32_t sampleRate;
};

class FrequencyMapping : public testing::TestWithParam<Telling> {};

TEST_P(FrequencyMapping, GivesTheTellingValues)
{
    const Telling& t = GetParam();
    const int f = tone::FrequencyForPosition(t.position);
    EXPECT_EQ(f, t.frequency);
    EXPECT_EQ(tone::SampleRateForFrequency(f), t.sampleRate);
}

// The pair 401 and 402 straddles a rounding step: 1.00101^401 is about 1.4990 and rounds to 1,
// 1.00101^402 is about 1.5005 and rounds to 2. Adding 45 gives 46 and 47.
INSTANTIATE_TEST_SUITE_P(Positions, FrequencyMapping,
                         testing::Values(Telling{100, 46, 460}, Telling{401, 46, 460},
                                         Telling{402, 47, 470}, Telling{1000, 48, 480},
                                         Telling{3961, 100, 1000}, Telling{5000, 201, 2010},
                                         Telling{6797, 1000, 10000}, Telling{9120, 10007, 100070},
                                         Telling{10000, 24264, 242640}),
                         [](const auto& info) { return "p" + std::to_string(info.param.position); });

TEST(FrequencyMappingRange, MatchesDoublePrecisionPowAndIsMonotonic)
{
    std::set<int> distinct;
    int previous = 0;
    for (int p = tone::kMinPosition; p <= tone::kMaxPosition; ++p) {
        const int f = tone::FrequencyForPosition(p);
        // An independent reference: the library pow in double, which is
        // never near a rounding tie over this range.
        ASSERT_EQ(f, std::llround(std::pow(1.00101, p)) + 45) << "position " << p;
        // Not strictly rising: near the bottom many positions share a frequency, as 100 and 401
        // both give 46.
        ASSERT_GE(f, previous) << "position " << p;
        previous = f;
        distinct.insert(f);
    }
    // The set drops repeats and keeps its values sorted, so its first and last elements are the
    // lowest and highest frequency.
    EXPECT_EQ(distinct.size(), 4157u);
    EXPECT_EQ(*distinct.begin(), 46);
    EXPECT_EQ(*distinct.rbegin(), 24264);
}

TEST(FrequencyText, IsRightAlignedInFiveCharactersBeforeTheUnit)
{
    EXPECT_EQ(tone::FrequencyText(46), "   46 Hz");
    EXPECT_EQ(tone::FrequencyText(1000), " 1000 Hz");
    EXPECT_EQ(tone::FrequencyText(10007), "10007 Hz");
    EXPECT_EQ(tone::FrequencyText(24264), "24264 Hz");
}

} // namespace
