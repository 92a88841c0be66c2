// The real program, under a private X server, playing into a private sound
// server: what reaches the sink after start-up, after keyboard changes of
// the level, and when the window closes.
#include "../support/X11Session.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tessamor::testing::Channel;
using tessamor::testing::FitSine;
using tessamor::testing::PulseDaemon;

namespace {

using testsupport::kProgramCaption;

// Amplitude of the fundamental the ten-sample sine defines, in float full
// scale: the table's first DFT bin, measured independently here.
double ImageFundamental()
{
    const int table[10] = {0, 19260, 31163, 31163, 19260, 0, -19260, -31163, -31163, -19260};
    double re = 0, im = 0;
    for (int n = 0; n < 10; ++n) {
        re += table[n] * std::cos(2 * M_PI * n / 10);
        im += table[n] * std::sin(2 * M_PI * n / 10);
    }
    return 2 * std::hypot(re, im) / 10 / 32768.0;
}

class RealProgram : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon.Start()) << daemon.Error();
        program = std::make_unique<testsupport::Process>(
            testsupport::StartProgram(TESSAMOR_PROGRAM, xvfb.Display(), daemon.ServerAddress(),
                                      daemon.ProgramEnvironment()));
        const auto found = x.FindWindow(kProgramCaption, 10s);
        ASSERT_TRUE(found) << "no window titled " << kProgramCaption;
        window = *found;
    }

    // Both channels, fitted, from a fresh recording once the sound settled.
    // A recording that a stall of this machine broke (the sink ran dry and
    // the sine no longer fits) is made again, up to three times; the last
    // one is judged whatever it holds.
    std::pair<tessamor::testing::SineFit, tessamor::testing::SineFit> Listen(double seconds)
    {
        std::this_thread::sleep_for(300ms);
        std::pair<tessamor::testing::SineFit, tessamor::testing::SineFit> fits;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::vector<float> recorded = daemon.Record(seconds);
            EXPECT_FALSE(recorded.empty()) << daemon.Error();
            fits = {FitSine(Channel(recorded, 2, 0), daemon.Rate()),
                    FitSine(Channel(recorded, 2, 1), daemon.Rate())};
            if (fits.first.residualRms < 1e-3 * fits.first.amplitude &&
                fits.second.residualRms < 1e-3 * fits.second.amplitude)
                break;
            std::printf("[ note     ] the recording did not hold a clean sine; recording again\n");
        }
        return fits;
    }

    PulseDaemon daemon;
    testsupport::Xvfb xvfb;
    testsupport::X11Client x{xvfb.Display()};
    std::unique_ptr<testsupport::Process> program;
    unsigned long window = 0;
};

TEST_F(RealProgram, Plays46HzAtOneTenthOfFullLevelFromStartUp)
{
    const auto [left, right] = Listen(2.0);
    EXPECT_NEAR(left.frequency, 46.0, 0.01);
    EXPECT_NEAR(right.frequency, 46.0, 0.01);
    // Level 6554 of 65535 on both channels.
    const double expected = ImageFundamental() * 6554.0 / 65535.0;
    EXPECT_NEAR(20 * std::log10(left.amplitude / expected), 0.0, 0.05);
    EXPECT_NEAR(20 * std::log10(right.amplitude / expected), 0.0, 0.05);
}

TEST_F(RealProgram, KeyboardMovesTheLevelToOneFifthAndThePitchToTheTop)
{
    // The frequency slider has the focus first; Tab moves on to the level.
    ASSERT_TRUE(x.PressKeys(window, {"End", "Tab", "End"}));
    const auto [left, right] = Listen(1.0);
    EXPECT_NEAR(left.frequency, 24264.0, 0.01);
    const double expected = ImageFundamental() * 13107.0 / 65535.0;
    EXPECT_NEAR(20 * std::log10(left.amplitude / expected), 0.0, 0.05);
    EXPECT_NEAR(20 * std::log10(right.amplitude / expected), 0.0, 0.05);
}

TEST_F(RealProgram, ClosingStopsTheToneAndExits)
{
    x.RequestClose(window);
    const auto status = program->Wait(5s);
    ASSERT_TRUE(status) << "the program did not exit after its window was closed";
    EXPECT_EQ(*status, 0);
    std::this_thread::sleep_for(200ms);
    const std::vector<float> after = daemon.Record(0.5);
    ASSERT_FALSE(after.empty());
    EXPECT_LT(tessamor::testing::Peak(Channel(after, 2, 0)), 1e-6);
}

// Processes that keep every core busy for as long as they live.
class BusyMachine {
public:
    BusyMachine()
    {
        testsupport::Process::Options options;
        options.out = options.err = testsupport::Process::Stream::Discard;
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            busy_.emplace_back(std::vector<std::string>{"sh", "-c", "while :; do :; done"}, options);
    }
    ~BusyMachine()
    {
        for (testsupport::Process& p : busy_)
            p.Stop();
    }

private:
    std::vector<testsupport::Process> busy_;
};

// Launching and closing the real program, recorded at the sink from
// before the launch to after the exit: the tone rises from silence to the
// level the window sets, never above it, and the close fades it out before
// the stream goes. On a sink that never rewinds (PipeWire's pulse server
// never does), so that a start or close that leaned on replacing audio the
// sink had already rendered would lose its fade there; on an idle machine,
// and with every core kept busy by processes the program yields to.
TEST(ProgramEdges, StartAndCloseAreFadesAtTheSetLevel)
{
    PulseDaemon daemon;
    daemon.DisableRewinds();
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    testsupport::Xvfb xvfb;
    testsupport::X11Client x{xvfb.Display()};
    const double limit = ImageFundamental() * 6554.0 / 65535.0;
    for (const bool loaded : {false, true}) {
        std::unique_ptr<BusyMachine> busy;
        if (loaded)
            busy = std::make_unique<BusyMachine>();
        for (int run = 0, stalls = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(loaded ? "loaded" : "idle") + ", run " + std::to_string(run));
            std::vector<float> recorded;
            const std::uint64_t late = daemon.LateCycles();
            std::thread recorder([&] { recorded = daemon.Record(loaded ? 5.0 : 3.0); });
            std::this_thread::sleep_for(100ms);
            testsupport::Process program = testsupport::StartProgram(
                TESSAMOR_PROGRAM, xvfb.Display(), daemon.ServerAddress(), daemon.ProgramEnvironment(),
                loaded ? 10 : 0);
            const auto window = x.FindWindow(kProgramCaption, 10s);
            std::this_thread::sleep_for(700ms);
            if (window)
                x.RequestClose(*window);
            const auto status = program.Wait(3s);
            recorder.join();
            ASSERT_TRUE(window) << "no window titled " << kProgramCaption;
            ASSERT_TRUE(status) << "the program did not exit after its window was closed";
            EXPECT_EQ(*status, 0);
            ASSERT_FALSE(recorded.empty()) << daemon.Error();
            // On PipeWire a late graph cycle loses a quantum, which may be
            // a fade: a stall of the server, not what is measured here.
            if (daemon.LostQuantum(late, recorded) && stalls++ < 5) {
                std::printf("[ note     ] a late graph cycle lost a quantum; this run again\n");
                --run;
                continue;
            }

            const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(recorded);
            ASSERT_TRUE(sound.heard) << "nothing was heard";
            EXPECT_LE(sound.peak, limit * 1.0001) << "louder than the level the window set";
            EXPECT_GT(sound.peak, limit * 0.99);
            EXPECT_LT(std::abs(sound.first), limit / 50) << "the start is a step, not a fade";
            EXPECT_LT(std::abs(sound.last), limit / 50) << "the close is a cut, not a fade";
            std::printf("[ measured ] %s run %d: first audible %.2e, peak/level %.5f, last audible %.2e\n",
                        loaded ? "loaded" : "idle", run, std::abs(sound.first), sound.peak / limit,
                        std::abs(sound.last));
        }
    }
}

} // namespace
