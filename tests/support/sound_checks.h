#pragma once
// Judgements shared by the players' sound tests: what a level, a start
// and a close must sound like at the sink, whichever player made them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/support/signal_analysis.h"

namespace tessamor::testing {

// A level word as the window sets it: left in the low 16 bits, right in
// the high 16.
struct LevelRow {
    const char* name;
    std::uint32_t word;
};

inline constexpr LevelRow kLevelRows[] = {
    {"Full", 0xFFFFFFFFu},       {"LeftHalfRightQuarter", 0x40008000u}, {"LeftFullRightTenth", 0x1999FFFFu},
    {"LeftSilent", 0xFFFF0000u}, {"BothSilent", 0x00000000u},
};

// Each channel of `recorded` (stereo at `rate`) is a sine of `amplitude`
// times its share of `word` within 0.05 dB, or, at a share of 0, silence.
inline void ExpectChannelsAtLevel(const std::vector<float>& recorded, unsigned rate, std::uint32_t word,
                                  double amplitude)
{
    const double gains[2] = {(word & 0xffff) / 65535.0, (word >> 16) / 65535.0};
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<double> y = Channel(recorded, 2, ch);
        if (gains[ch] == 0.0) {
            EXPECT_EQ(Peak(y), 0.0) << "channel " << ch;
            continue;
        }
        const auto fit = FitSine(y, rate);
        const double db = 20 * std::log10(fit.amplitude / (amplitude * gains[ch]));
        EXPECT_NEAR(db, 0.0, 0.05) << "channel " << ch;
        std::printf("[ measured ] level %08x ch%d: amplitude %.6f, %+.4f dB off\n", word, ch, fit.amplitude, db);
    }
}

// Whether a start and a close were heard as fades at `level` (an
// amplitude): the sound stays at or under the level (give or take
// `slack`, relative: what the level's own rounding allows), and its first
// and last audible samples are at most 1/50 of it.
inline bool FadesAtLevel(const AudibleSpan& sound, double level, double slack = 1e-6)
{
    return sound.heard && sound.peak <= level * (1 + slack) && std::abs(sound.first) < level / 50 &&
           std::abs(sound.last) < level / 50;
}

// The same, as expectations that say what is wrong; the sound also
// reaches the level.
inline void ExpectFadesAtLevel(const AudibleSpan& sound, double level, double slack = 1e-6)
{
    ASSERT_TRUE(sound.heard) << "nothing was heard";
    EXPECT_LE(sound.peak, level * (1 + slack)) << "above the set level";
    EXPECT_GT(sound.peak, level * 0.99) << "the set level was not reached";
    EXPECT_LT(std::abs(sound.first), level / 50) << "the start is a step, not a fade";
    EXPECT_LT(std::abs(sound.last), level / 50) << "the close is a cut, not a fade";
}

} // namespace tessamor::testing
