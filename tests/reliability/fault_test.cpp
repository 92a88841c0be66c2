// What goes wrong around the program, not inside it: the sound server dies
// and returns, is not there at start-up, its default sink is replaced, and
// there is no display at all.
#include "../support/X11Session.h"
#include "platform/PlayerLevel.h"
#include "platform/fake/FakeControls.h"
#include "platform/pulse/PulseSoundPlayer.h"
#include "tone/TonePlayer.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/synth/wav_builder.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"

namespace {

using platform::PulseSoundPlayer;
using tessamor::testing::Channel;
using tessamor::testing::FitSine;
using tessamor::testing::PulseDaemon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::kProgramCaption;
constexpr double kTableFundamental = loopsynth::test::kSineLoopFundamental;
// The program starts at the lowest pitch and a tenth of full level.
constexpr double kStartPitch = 46.0;
constexpr double kStartAmplitude = kTableFundamental * 6554.0 / 65535.0;

bool IsTone(const std::vector<float>& recorded, double rate, double hz, double amplitude)
{
    if (recorded.empty())
        return false;
    const auto fit = FitSine(Channel(recorded, 2, 0), rate);
    return std::abs(fit.frequency - hz) < 0.05 && std::abs(fit.amplitude / amplitude - 1) < 0.01 &&
           fit.residualRms < 0.01 * amplitude;
}

// Records short pieces until one holds the tone; how long that took, or
// nothing if it did not come within `limit`.
template <class Record>
std::optional<double> SecondsUntilTone(Record record, double rate, double hz, double amplitude,
                                       std::chrono::milliseconds limit)
{
    const auto start = Clock::now();
    // 46 Hz needs a few periods to be told apart from a fragment.
    const double piece = hz < 100 ? 0.2 : 0.05;
    while (Clock::now() - start < limit) {
        const auto began = Clock::now();
        if (IsTone(record(piece), rate, hz, amplitude))
            return std::chrono::duration<double>(began - start).count();
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The real program on a private X server, its sound sent to `server`.
class Program {
public:
    Program(const testsupport::Xvfb& xvfb, const std::string& server)
        : display_(xvfb.Display()),
          process_(testsupport::StartProgram(TESSAMOR_PROGRAM, display_, server))
    {
        if (auto found = x_.FindWindow(kProgramCaption, 10s))
            window_ = *found;
    }
    bool HasWindow() const { return window_ != 0; }
    bool Key(const std::string& key) { return x_.PressKeys(window_, {key}); }
    std::optional<int> Close()
    {
        x_.RequestClose(window_);
        return process_.Wait(5s);
    }

private:
    std::string display_;
    testsupport::X11Client x_{display_};
    testsupport::Process process_;
    unsigned long window_ = 0;
};

// The server killed while the tone plays, then back at the same address.
// Optionally the slider moves while it is away: the new pitch is what must
// come back, since the user asked for it last.
struct RestartRow {
    const char* name;
    const char* keysWhileAway; // nullptr: the window is left alone
    double pitch;
};

class ServerRestart : public testing::TestWithParam<RestartRow> {};

TEST_P(ServerRestart, TheToneComesBackByItself)
{
    const RestartRow& row = GetParam();
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    testsupport::Xvfb xvfb;
    Program program(xvfb, daemon.ServerAddress());
    ASSERT_TRUE(program.HasWindow()) << "no window titled " << kProgramCaption;
    auto record = [&](double s) { return daemon.Record(s); };
    ASSERT_TRUE(SecondsUntilTone(record, daemon.Rate(), kStartPitch, kStartAmplitude, 5s))
        << "no tone before the fault";

    daemon.Stop();
    std::this_thread::sleep_for(700ms); // across a reconnection attempt
    if (row.keysWhileAway != nullptr) {
        ASSERT_TRUE(program.Key(row.keysWhileAway));
    }
    const auto restarting = Clock::now();
    ASSERT_TRUE(daemon.Start()) << daemon.Error(); // returns once the sink renders
    const double startSeconds = std::chrono::duration<double>(Clock::now() - restarting).count();

    const auto back = SecondsUntilTone(record, daemon.Rate(), row.pitch, kStartAmplitude, 2500ms);
    ASSERT_TRUE(back) << "the tone did not come back within 2.5 s of the server";
    std::printf("[ figures  ] tone back %.2f s after the restarted sink rendered (%.2f s after "
                "the server was started)\n", *back, startSeconds + *back);
    EXPECT_LT(*back, 2.0);
    EXPECT_EQ(program.Close(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerRestart,
    testing::Values(RestartRow{"WindowLeftAlone", nullptr, kStartPitch},
                    RestartRow{"SliderMovedWhileAway", "End", 24264.0}),
    [](const testing::TestParamInfo<RestartRow>& info) { return std::string(info.param.name); });

// No server when the program starts: the window works all the same, and
// the tone starts once a server appears, at the pitch the keys chose.
TEST(NoServerAtStartUp, TheWindowWorksAndTheToneStartsWhenAServerAppears)
{
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    daemon.Stop(); // the address stays, nobody answers there
    testsupport::Xvfb xvfb;
    Program program(xvfb, daemon.ServerAddress());
    ASSERT_TRUE(program.HasWindow()) << "no window without a sound server";
    ASSERT_TRUE(program.Key("End"));

    const auto appearing = Clock::now();
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    const double startSeconds = std::chrono::duration<double>(Clock::now() - appearing).count();
    auto record = [&](double s) { return daemon.Record(s); };
    const auto started = SecondsUntilTone(record, daemon.Rate(), 24264.0, kStartAmplitude, 2500ms);
    ASSERT_TRUE(started) << "no tone within 2.5 s of the server appearing";
    std::printf("[ figures  ] tone %.2f s after the new sink rendered (%.2f s after the server "
                "was started)\n", *started, startSeconds + *started);
    EXPECT_LT(*started, 2.0);
    EXPECT_EQ(program.Close(), std::optional<int>(0));
}

// The default sink replaced under a playing tone: a second sink loaded and
// made the default, the first unloaded. The tone goes on, on the new sink.
TEST(SinkReplaced, TheToneContinuesOnTheNewDefaultSink)
{
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    PulseSoundPlayer player;
    platform::PlayerLevel level(player);
    fake::Window window;
    TForm1 form(window, player, level);
    window.Show();
    auto first = [&](double s) { return daemon.Record(s); };
    ASSERT_TRUE(SecondsUntilTone(first, daemon.Rate(), kStartPitch, kStartAmplitude, 5s));

    const std::string second = "tessamor_second";
    ASSERT_TRUE(daemon.AddSink(second, daemon.Rate())) << daemon.Error();
    ASSERT_TRUE(daemon.SetDefaultSink(second)) << daemon.Error();
    ASSERT_TRUE(daemon.RemoveSink(PulseDaemon::kSinkName)) << daemon.Error();

    // Through the fixture: on PipeWire a fresh recording may open with a
    // quantum the sink never played, which it leaves out.
    auto onSecond = [&](double s) { return daemon.RecordSink(second, s, daemon.Rate()); };
    const auto moved = SecondsUntilTone(onSecond, daemon.Rate(), kStartPitch, kStartAmplitude, 2500ms);
    ASSERT_TRUE(moved) << "no tone on the new default sink within 2.5 s";
    std::printf("[ figures  ] tone on the new sink after %.2f s\n", *moved);
    // And it follows the slider there.
    static_cast<fake::TrackBar&>(*form.FreqTrackBar).UserScroll(7000);
    EXPECT_TRUE(SecondsUntilTone(onSecond, daemon.Rate(), tone::FrequencyForPosition(7000),
                                 kStartAmplitude, 1s));
    window.Close();
}

// Runs the program with `environment` as its whole environment; its exit
// status (or 128 + signal) and what it wrote on stderr.
struct Outcome {
    std::optional<int> status;
    bool signalled = false;
    std::string errors;
};

Outcome RunAlone(const std::vector<std::string>& environment)
{
    testsupport::Process::Options options;
    options.environment = environment;
    options.out = testsupport::Process::Stream::Discard;
    options.err = testsupport::Process::Stream::Capture;
    testsupport::Process program({TESSAMOR_PROGRAM}, options);
    Outcome outcome;
    outcome.status = program.Wait(10s);
    outcome.signalled = program.Signalled();
    outcome.errors = program.Captured();
    return outcome;
}

// Ours, without anything that names a display or a Qt platform, and with
// a sound server nobody answers at: only the display is under test.
std::vector<std::string> EnvironmentWithoutDisplay()
{
    return testsupport::Environment({"PULSE_SERVER=unix:/nonexistent/tessamor/native"},
                                    {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
}

struct DisplayRow {
    const char* name;
    std::vector<std::string> extra; // added to the environment without a display
};

class NoDisplay : public testing::TestWithParam<DisplayRow> {};

// One clear line and a failure status, never an abort with a core dump.
TEST_P(NoDisplay, SaysSoOnOneLineAndExitsWithAFailure)
{
    std::vector<std::string> env = EnvironmentWithoutDisplay();
    env.insert(env.end(), GetParam().extra.begin(), GetParam().extra.end());
    const Outcome outcome = RunAlone(env);
    ASSERT_TRUE(outcome.status) << "still running after 10 s";
    EXPECT_FALSE(outcome.signalled) << "ended by signal " << (*outcome.status - 128) << ":\n"
                                    << outcome.errors;
    EXPECT_NE(*outcome.status, 0);
    EXPECT_EQ(outcome.errors.rfind("tessamor: cannot open the display", 0), 0u) << outcome.errors;
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NoDisplay,
    testing::Values(DisplayRow{"NothingSet", {}},
                    // Set, but no X server behind it: Qt's own failure path.
                    DisplayRow{"NoServerBehindDisplay", {"DISPLAY=:93"}}),
    [](const testing::TestParamInfo<DisplayRow>& info) { return std::string(info.param.name); });

} // namespace
