#pragma once
// Judgements shared by the players' sound tests: what a level, a start
// and a close must sound like at the sink, whichever player made them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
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

// A sink of another layout than the fixture's stereo one, by its channel
// map in pactl's spelling (what AddSink and RecordLayout take).
struct SinkLayout {
    const char* name;
    const char* channelMap;
};

inline constexpr SinkLayout kSinkLayouts[] = {
    {"Mono", "mono"},
    {"Stereo", "front-left,front-right"},
    {"Surround51", "front-left,front-right,rear-left,rear-right,front-center,lfe"},
    {"Surround71", "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"},
};

// Left and right at levels apart, so that a swap, a mono sink fed one
// side only or a sum of the two all show.
inline constexpr std::uint32_t kLayoutLevelWord = (0x0CCCu << 16) | 0x1999u; // left 0.1, right 0.05

// Each channel of `recorded` (interleaved in `channelMap`'s order, at
// `rate`) as a stereo tone of `amplitude` at `word` belongs on that sink:
// front left and right each at its level, a mono sink at the mean of the
// two (within 0.1 dB), every other channel silent.
inline void ExpectLayoutAtLevel(const std::vector<float>& recorded, const std::string& channelMap, unsigned rate,
                                std::uint32_t word, double amplitude)
{
    std::vector<std::string> positions;
    std::stringstream list(channelMap);
    for (std::string position; std::getline(list, position, ',');)
        positions.push_back(position);
    const int channels = int(positions.size());
    ASSERT_GT(channels, 0);
    ASSERT_EQ(recorded.size() % std::size_t(channels), 0u);
    const double left = (word & 0xffff) / 65535.0, right = (word >> 16) / 65535.0;
    for (int ch = 0; ch < channels; ++ch) {
        const std::string& position = positions[std::size_t(ch)];
        const double gain = position == "front-left"    ? left
                            : position == "front-right" ? right
                            : position == "mono"        ? (left + right) / 2
                                                        : 0.0;
        const std::vector<double> y = Channel(recorded, channels, ch);
        if (gain == 0.0) {
            EXPECT_LT(Peak(y), 1e-6) << position << " should be silent";
            std::printf("[ measured ] %s: peak %.6f\n", position.c_str(), Peak(y));
            continue;
        }
        const auto fit = FitSine(y, rate);
        const double db = 20 * std::log10(fit.amplitude / (amplitude * gain));
        EXPECT_NEAR(db, 0.0, 0.1) << position << ": amplitude " << fit.amplitude << ", wanted " << amplitude * gain;
        std::printf("[ measured ] %s: amplitude %.6f (%.4f of full), %+.4f dB off\n", position.c_str(),
                    fit.amplitude, fit.amplitude / amplitude, db);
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
