// The real program, under a private X server, playing into a private sound
// server: what reaches the sink after start-up, after keyboard changes of
// the level, and when the window closes.
#include "../support/X11Session.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"
#include "tests/support/sound_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
// before the launch to after the exit. On a sink that never rewinds
// (PipeWire's pulse server never does), so that a start or close that
// leaned on replacing audio the sink had already rendered would lose its
// fade there.
class ProgramEdges : public testing::Test {
protected:
    void SetUp() override
    {
        daemon.DisableRewinds();
        ASSERT_TRUE(daemon.Start()) << daemon.Error();
    }

    struct Run {
        std::vector<float> recorded;
        bool windowFound = false;
        std::optional<int> status; // nullopt: still running 3 s after the close
        bool signalled = false;
        std::string log;           // the sound log, on stderr
    };

    // One launch with the sound log on, at `niceness`, closed by `close`
    // 700 ms after the window appeared. A run that a late PipeWire graph
    // cycle spoilt is made again, up to five times: a stall of the server
    // may lose a fade, and that is not what is measured here.
    template <class Close>
    Run LaunchAndClose(Close close, int niceness = 0)
    {
        Run run;
        for (int stalls = 0;; ++stalls) {
            run = Run{};
            const std::uint64_t late = daemon.LateCycles();
            std::thread recorder([&] { run.recorded = daemon.Record(niceness != 0 ? 5.0 : 3.0); });
            std::this_thread::sleep_for(100ms);
            std::vector<std::string> environment = daemon.ProgramEnvironment();
            environment.push_back("TESSAMOR_SOUND_LOG=1");
            testsupport::Process program =
                testsupport::StartProgram(TESSAMOR_PROGRAM, xvfb.Display(), daemon.ServerAddress(), environment,
                                          testsupport::Process::Stream::Capture, niceness);
            const auto window = x.FindWindow(kProgramCaption, 10s);
            run.windowFound = window.has_value();
            std::this_thread::sleep_for(700ms);
            if (window)
                close(program, *window);
            run.status = program.Wait(3s);
            run.signalled = program.Signalled();
            run.log = program.Captured();
            recorder.join();
            if (daemon.LateCycles() == late || Clean(run) || stalls == 5)
                return run;
            std::printf("[ note     ] a late graph cycle during a spoilt run; this run again\n");
        }
    }

    static double Level() { return ImageFundamental() * 6554.0 / 65535.0; }
    // The window's level in the recording, relative: its own rounding.
    static constexpr double kLevelSlack = 1e-4;

    // What ExpectFadesAtTheSetLevel judges, as one answer.
    static bool Clean(const Run& run)
    {
        return tessamor::testing::FadesAtLevel(tessamor::testing::Audible(run.recorded), Level(), kLevelSlack);
    }

    // The tone rises from silence to the level the window sets, never
    // above it, and the close fades it out before the stream goes.
    void ExpectFadesAtTheSetLevel(const Run& run, const std::string& what)
    {
        ASSERT_TRUE(run.windowFound) << "no window titled " << kProgramCaption;
        ASSERT_TRUE(run.status) << "the program did not exit after " << what;
        EXPECT_EQ(*run.status, 0) << (run.signalled ? "ended by a signal" : "") << "\n" << run.log;
        ASSERT_FALSE(run.recorded.empty()) << daemon.Error();
        const double limit = Level();
        const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(run.recorded);
        tessamor::testing::ExpectFadesAtLevel(sound, limit, kLevelSlack);
        std::printf("[ measured ] %s: first audible %.2e, peak/level %.5f, last audible %.2e (%.1e of the level)\n",
                    what.c_str(), std::abs(sound.first), sound.peak / limit, std::abs(sound.last),
                    std::abs(sound.last) / limit);
    }

    PulseDaemon daemon;
    testsupport::Xvfb xvfb;
    testsupport::X11Client x{xvfb.Display()};
};

// Three times on an idle machine, and three times with every core kept
// busy by processes the program yields to: start-up and close are fades
// whatever the moment and however late the program gets its turn.
TEST_F(ProgramEdges, StartAndCloseAreFadesAtTheSetLevel)
{
    for (const bool loaded : {false, true}) {
        if (loaded && std::getenv("TESSAMOR_SANITIZED") != nullptr) {
            // Several times slower, and yielding to two busy cores, an
            // instrumented program takes seconds to close: the plain build
            // is the one timed under load.
            std::printf("[ note     ] the loaded runs are the plain build's\n");
            break;
        }
        std::unique_ptr<BusyMachine> busy;
        if (loaded)
            busy = std::make_unique<BusyMachine>();
        for (int run = 0; run < 3; ++run) {
            const std::string what = std::string(loaded ? "loaded" : "idle") + ", run " + std::to_string(run);
            SCOPED_TRACE(what);
            const Run recorded = LaunchAndClose(
                [&](testsupport::Process&, unsigned long window) { x.RequestClose(window); }, loaded ? 10 : 0);
            ExpectFadesAtTheSetLevel(recorded, "closing the window, " + what);
        }
    }
}

// A logout, Ctrl+C or a closed terminal close the program as its window's
// close does: the same fade, a clean exit, and the close in the sound log.
TEST_F(ProgramEdges, TerminationSignalsCloseAsTheWindowDoes)
{
    const std::pair<int, const char*> kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    // The sink the tone plays on, by the number its server's tools give it
    // (pw-cli's and wpctl's node id, pactl's index) and by name.
    long sink = -1;
    if (daemon.IsPipeWire()) {
        sink = daemon.NodeId(PulseDaemon::kSinkName);
    } else {
        for (const PulseDaemon::Sink& s : daemon.Sinks())
            if (s.name == PulseDaemon::kSinkName)
                sink = s.index;
    }
    ASSERT_GE(sink, 0) << daemon.Error();
    const std::string ready = "stream ready: " + std::to_string(daemon.Rate()) + " Hz on sink #" +
                              std::to_string(sink) + " (" + PulseDaemon::kSinkName + ")\n";
    for (const auto& [signal, name] : kSignals) {
        SCOPED_TRACE(name);
        const Run run = LaunchAndClose([signal](testsupport::Process& program, unsigned long) {
            program.Signal(signal);
        });
        ExpectFadesAtTheSetLevel(run, name);
        // "closed: 1" when the server confirmed the drain within the
        // player's limit, "closed: 0" when a stall of this machine outlasted
        // it: the close ran either way, and the recording judged its fade.
        EXPECT_NE(run.log.find("tessamor sound"), std::string::npos) << "no sound log";
        // The log says which way the tone went, as a report needs.
        const char* backend = daemon.IsPipeWire() ? "through PipeWire (native)" : "through the PulseAudio client API";
        EXPECT_NE(run.log.find(backend), std::string::npos) << "the sound log does not say " << backend << ":\n"
                                                            << run.log;
        EXPECT_NE(run.log.find(" s: closed: "), std::string::npos)
            << "the sound log has no close:\n" << run.log;
        EXPECT_NE(run.log.find(ready), std::string::npos) << "the sound log does not say " << ready << run.log;
    }
}

} // namespace
