// The rule that tells a stream's cycle after a stall from one in a graph
// that merely runs late or changes its quantum.
#include "platform/pipewire/CycleWatch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Times here are integer nanoseconds, so this is one millisecond.
constexpr std::int64_t kMs = 1'000'000;
// The LL keeps the product, 1,024,000,000,000, from overflowing a 32-bit int; the division then
// truncates to 10,666,666 ns.
constexpr std::int64_t kPeriod = 1024 * 1'000'000'000LL / 96000; // 10.7 ms

struct Cycle {
    // When the cycle falls on the graph's clock, its length, and how far behind that clock it was
    // processed.
    std::int64_t at, period, late;
    bool stalled;
};
struct Case {
    const char* name;
    std::vector<Cycle> cycles;
};

// Lateness counts by its growth since the cycle before, not its size: a constant five periods
// passes, a rise of two is a stall, and a fall from 61 to 60 is catching up. A gap is measured
// against the earlier cycle's period: when the quantum halves, the gap of two new periods is just
// one old one.
const Case kCases[] = {
    {"steady, a little late: never",
     {{1000 * kMs, kPeriod, kMs, false},
      {1000 * kMs + kPeriod, kPeriod, 2 * kMs, false},
      {1000 * kMs + 2 * kPeriod, kPeriod, kMs, false}}},
    {"a stream's first cycle: never, however late",
     {{1000 * kMs, kPeriod, 900 * kMs, false}}},
    {"one cycle skipped",
     {{1000 * kMs, kPeriod, kMs, false}, {1000 * kMs + 2 * kPeriod, kPeriod, kMs, true}}},
    {"a filtered clock's wobble under half a period",
     {{1000 * kMs, kPeriod, kMs, false}, {1000 * kMs + kPeriod * 14 / 10, kPeriod, kMs, false}}},
    {"the quantum halves: the gap is the old period",
     {{1000 * kMs, 2 * kPeriod, kMs, false},
      {1000 * kMs + 2 * kPeriod, kPeriod, kMs, false},
      {1000 * kMs + 3 * kPeriod, kPeriod, kMs, false}}},
    {"the quantum doubles",
     {{1000 * kMs, kPeriod, kMs, false},
      {1000 * kMs + kPeriod, 2 * kPeriod, kMs, false},
      {1000 * kMs + 3 * kPeriod, 2 * kPeriod, kMs, false}}},
    {"a driver's clock a constant five periods behind ours",
     {{1000 * kMs, kPeriod, 5 * kPeriod, false},
      {1000 * kMs + kPeriod, kPeriod, 5 * kPeriod, false},
      {1000 * kMs + 2 * kPeriod, kPeriod, 5 * kPeriod + kMs, false}}},
    {"processed two periods later than the cycle before, on a regular clock",
     {{1000 * kMs, kPeriod, kMs, false}, {1000 * kMs + kPeriod, kPeriod, kMs + 2 * kPeriod, true}}},
    {"a stopped daemon's return, then its catching up",
     {{1000 * kMs, kPeriod, kMs, false},
      {1000 * kMs + 33 * kPeriod, kPeriod, 61 * kPeriod, true},
      {1000 * kMs + 34 * kPeriod, kPeriod, 60 * kPeriod, false},
      {1000 * kMs + 35 * kPeriod, kPeriod, 59 * kPeriod, false}}},
};

class CycleWatchCases : public ::testing::TestWithParam<Case> {};

TEST_P(CycleWatchCases, TellsAStallFromALateGraph)
{
    // One watch sees a row's cycles in order, since each verdict depends on the cycle before; a
    // new one per row makes its first cycle a stream's first.
    platform::CycleWatch watch;
    int n = 0;
    for (const Cycle& cycle : GetParam().cycles) {
        EXPECT_EQ(watch.Stalled(cycle.at, cycle.period, cycle.late), cycle.stalled) << "cycle " << n;
        ++n;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CycleWatchCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores here, and
                             // names must stay unique, so rows must differ in more than
                             // punctuation. The cast matters because isalnum is undefined for
                             // negative char values.
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

} // namespace
