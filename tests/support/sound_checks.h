#pragma once
// Judgements shared by the players' sound tests: what a level, a start
// and a close must sound like at the sink, whichever player made them.
#include <gtest/gtest.h>

#include <algorithm>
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

// A tone of `amplitude` at `hz` that a retune above the sink's Nyquist
// frequency silences, as recorded (stereo at `rate`): its last audible
// sample and the largest step from sample to sample anywhere. A fade of
// `fadeSeconds` along a raised cosine steps by at most the tone's own
// step plus the fade's slope (pi / 2 per fade length); a cut steps by
// what the wave was at, which only near a zero crossing stays under that.
struct NyquistEdge {
    bool heard = false;
    double last = 0.0;
    double step = 0.0;
    double cleanStep = 0.0; // what a clean fade's largest step may be
};
inline NyquistEdge MeasureNyquistEdge(const std::vector<float>& recorded, unsigned rate, double hz,
                                      double amplitude, double fadeSeconds)
{
    NyquistEdge edge;
    const AudibleSpan sound = Audible(recorded);
    edge.heard = sound.heard;
    edge.last = std::abs(sound.last);
    const std::vector<double> y = Channel(recorded, 2, 0);
    for (std::size_t n = 0; n + 1 < y.size(); ++n)
        edge.step = std::max(edge.step, std::abs(y[n + 1] - y[n]));
    const double pi = 3.14159265358979323846;
    edge.cleanStep = 2 * amplitude * std::sin(pi * hz / rate) + amplitude * pi / 2 / (fadeSeconds * rate);
    return edge;
}

// The tone was heard and ended in a fade: its last sample at most 1/50 of
// it, no step beyond 1.5 times what a clean fade makes.
inline bool FadesOut(const NyquistEdge& edge, double amplitude)
{
    return edge.heard && edge.last < amplitude / 50 && edge.step <= 1.5 * edge.cleanStep;
}

} // namespace tessamor::testing
