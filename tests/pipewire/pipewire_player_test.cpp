// The native PipeWire player against a real daemon (pipewire, wireplumber
// and pipewire-pulse in a private folder): what reaches the null sink,
// recorded from its monitor.
#include "platform/PlayerLevel.h"
#include "platform/pipewire/PipeWireSoundPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "synth/LoopRenderer.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"
#include "tests/support/sound_checks.h"
#include "tests/support/waiting.h"
#include "tests/synth/wav_builder.h"

namespace {

using loopsynth::test::Bytes;
using loopsynth::test::SineImage;
using platform::PipeWireSoundPlayer;
using tessamor::testing::Channel;
using tessamor::testing::ExpectChannelsAtLevel;
using tessamor::testing::ExpectFadesAtLevel;
using tessamor::testing::FitSine;
using tessamor::testing::Peak;
using tessamor::testing::SoundServer;
using tessamor::testing::WaitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kSineAmplitude = loopsynth::test::kSineLoopFundamental;
// A change is taken up by the next graph cycle (about 11 ms at 1024
// frames and 96 kHz) and played by the sink within the one after; this
// is that, twice over, and scheduling slack.
constexpr auto kSettle = 100ms;

SoundServer* gServer = nullptr;

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        server_ = std::make_unique<SoundServer>(SoundServer::Kind::PipeWire);
        ASSERT_TRUE(server_->Start()) << server_->Error();
        gServer = server_.get();
    }
    void TearDown() override
    {
        gServer = nullptr;
        server_.reset();
    }

private:
    std::unique_ptr<SoundServer> server_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

PipeWireSoundPlayer::Options On(const SoundServer& server)
{
    PipeWireSoundPlayer::Options options;
    options.remote = server.PipeWireRemote();
    return options;
}

bool WaitReady(const PipeWireSoundPlayer& player, std::chrono::milliseconds limit)
{
    return WaitFor([&] { return player.State() == PipeWireSoundPlayer::Connection::Ready; }, limit, 2ms);
}

// Whether both channels of a recording hold one steady sine (or silence).
using Clean = std::function<bool(const std::vector<float>&)>;
Clean SteadySine(double rate)
{
    return [rate](const std::vector<float>& recorded) {
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> y = Channel(recorded, 2, ch);
            if (Peak(y) < 1e-6)
                continue;
            const auto fit = FitSine(y, rate);
            if (!(fit.residualRms < 1e-4 * fit.amplitude))
                return false;
        }
        return true;
    };
}

// Records what `record` returns, again if the stream was starved or a
// late graph cycle lost a quantum meanwhile (a stall of this shared
// machine, not what is measured), up to a few times. In an instrumented
// build the recording client itself (in this process, several times
// slower) now and then falls behind the monitor, which then drops a
// piece of what it delivers: a jump in the sine with no silence and no
// stall counted. There, a recording that `clean` rejects is made again.
std::vector<float> RecordClean(SoundServer& server, const PipeWireSoundPlayer& player,
                               const std::function<std::vector<float>()>& record, const Clean& clean = {})
{
    std::vector<float> recorded;
    const bool sanitized = std::getenv("TESSAMOR_SANITIZED") != nullptr;
    const int attempts = sanitized ? 8 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint64_t before = player.Underflows();
        const std::uint64_t late = server.LateCycles();
        recorded = record();
        EXPECT_FALSE(recorded.empty()) << server.Error();
        const bool stalled = player.Underflows() != before || server.LostQuantum(late, recorded);
        if (!stalled && !(sanitized && clean && !clean(recorded)))
            return recorded;
        std::printf("[ note     ] %s during a recording; recording again\n",
                    stalled ? "the machine stalled" : "the instrumented recorder fell behind");
    }
    ADD_FAILURE() << "every recording stalled";
    return recorded;
}

// `seconds` of a steady sound at the sink, from a recording 100 ms
// longer whose head is dropped: the recording's own stream joining the
// graph now and then costs its first cycles (seen: 64 ms of silence at
// the head, which no late cycle was counted for).
std::vector<float> RecordSteady(SoundServer& server, double seconds)
{
    std::vector<float> recorded = server.Record(seconds + 0.1);
    const std::size_t head = std::size_t(0.1 * server.Rate()) * 2;
    recorded.erase(recorded.begin(), recorded.begin() + long(std::min(head, recorded.size())));
    return recorded;
}

class PipeWirePlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(gServer, nullptr);
        player_ = std::make_unique<PipeWireSoundPlayer>(On(*gServer));
        ASSERT_TRUE(WaitReady(*player_, 3s));
        ASSERT_EQ(player_->DeviceRate(), gServer->Rate());
    }

    std::vector<float> PlayAndRecord(const Bytes& image, double seconds)
    {
        EXPECT_TRUE(player_->PlayLoop(image.data(), image.size()));
        std::this_thread::sleep_for(kSettle);
        return RecordClean(*gServer, *player_, [&] { return RecordSteady(*gServer, seconds); },
                           SteadySine(gServer->Rate()));
    }

    std::unique_ptr<PipeWireSoundPlayer> player_;
};

// --- What plays -------------------------------------------------------------

class PipeWirePitch : public PipeWirePlayer, public ::testing::WithParamInterface<double> {};

// The 10-sample loop at rate = 10 x frequency; the stream runs at the
// graph's rate, so nothing resamples it: the fit leaves only the float
// rounding. 24,264 Hz is below the 48 kHz Nyquist frequency of the sink.
TEST_P(PipeWirePitch, IsExactAtTheSink)
{
    const double hz = GetParam();
    const std::vector<float> recorded = PlayAndRecord(SineImage(std::uint32_t(hz * 10)), 1.0);
    ASSERT_FALSE(recorded.empty());
    for (int ch = 0; ch < 2; ++ch) {
        const auto fit = FitSine(Channel(recorded, 2, ch), gServer->Rate());
        const char* hole = SoundServer::HasHole(recorded) ? " (the recording has a hole)" : "";
        EXPECT_NEAR(fit.frequency, hz, 0.01) << "channel " << ch << hole;
        EXPECT_NEAR(20 * std::log10(fit.amplitude / kSineAmplitude), 0.0, 0.05) << "channel " << ch << hole;
        EXPECT_LT(fit.residualRms, 1e-5) << "channel " << ch << hole;
        std::printf("[ measured ] %.0f Hz ch%d: %.8f Hz, amplitude %.7f, residual %.2g\n", hz, ch,
                    fit.frequency, fit.amplitude, fit.residualRms);
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, PipeWirePitch, ::testing::Values(46.0, 1000.0, 24264.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Hz"; });

class PipeWireLevel : public PipeWirePlayer, public ::testing::WithParamInterface<tessamor::testing::LevelRow> {};

TEST_P(PipeWireLevel, IsImageAmplitudeTimesLevel)
{
    const std::uint32_t word = GetParam().word;
    platform::PlayerLevel level(*player_);
    ASSERT_TRUE(level.SetVolume(word));
    std::uint32_t readBack = 0;
    ASSERT_TRUE(level.GetVolume(readBack));
    EXPECT_EQ(readBack, word);
    const std::vector<float> recorded = PlayAndRecord(SineImage(10000), 0.5);
    ASSERT_FALSE(recorded.empty());
    ExpectChannelsAtLevel(recorded, gServer->Rate(), word, kSineAmplitude);
}

INSTANTIATE_TEST_SUITE_P(Rows, PipeWireLevel, ::testing::ValuesIn(tessamor::testing::kLevelRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A change is heard at the next cycle or the one after: nothing is
// queued ahead of it. Played 40 ms after the call, a retune, a stop and
// a level change are all there, whole, in what the sink plays.
TEST_F(PipeWirePlayer, ChangesAreHeardWithinTwoCycles)
{
    const Bytes low = SineImage(10000), high = SineImage(30000);
    platform::PlayerLevel level(*player_);
    struct Change {
        const char* name;
        std::function<void()> make;
        double hz, amplitude; // what the sink plays after it (0: silence)
    };
    const Change changes[] = {
        {"retune", [&] { player_->PlayLoop(high.data(), high.size()); }, 3000, kSineAmplitude},
        {"level", [&] { level.SetVolume(0x40004000u); }, 3000, kSineAmplitude * 0x4000 / 65535.0},
        {"stop", [&] { player_->Stop(); }, 0, 0},
    };
    ASSERT_TRUE(player_->PlayLoop(low.data(), low.size()));
    std::this_thread::sleep_for(kSettle);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        for (int attempt = 0;; ++attempt) {
            const std::uint64_t underflows = player_->Underflows();
            const std::uint64_t late = gServer->LateCycles();
            change.make();
            std::this_thread::sleep_for(40ms);
            const std::vector<float> recorded = gServer->Record(0.05);
            ASSERT_FALSE(recorded.empty()) << gServer->Error();
            if ((player_->Underflows() != underflows || gServer->LateCycles() != late) && attempt < 3)
                continue; // a stall: the same change again is the same change
            std::vector<double> y = Channel(recorded, 2, 0);
            y.resize(y.size() / 2); // the first 25 ms
            if (change.amplitude == 0) {
                EXPECT_EQ(Peak(y), 0.0);
            } else {
                const auto fit = FitSine(y, gServer->Rate());
                EXPECT_NEAR(fit.frequency, change.hz, 0.5);
                EXPECT_NEAR(fit.amplitude, change.amplitude, change.amplitude * 1e-3);
                EXPECT_LT(fit.residualRms, 1e-4);
            }
            break;
        }
    }
}

// A slider drag: a thousand retunes a second on the UI thread, each cycle
// taking whatever is latest. The drag ends on its last pitch at full
// level: no target is lost.
TEST_F(PipeWirePlayer, ADragEndsOnItsLastPitch)
{
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i) {
        const Bytes image = SineImage(std::uint32_t(5000 + 20 * i));
        ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
    }
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded =
        RecordClean(*gServer, *player_, [&] { return RecordSteady(*gServer, 0.5); }, SteadySine(gServer->Rate()));
    ASSERT_FALSE(recorded.empty());
    const auto fit = FitSine(Channel(recorded, 2, 0), gServer->Rate());
    EXPECT_NEAR(fit.frequency, (5000 + 20 * 299) / 10.0, 0.01);
    EXPECT_NEAR(fit.amplitude, kSineAmplitude, 0.001);
}

// What the stream asks of the graph, whose period every application then
// runs at: its usual 1024 frames, no less.
TEST_F(PipeWirePlayer, LeavesTheGraphQuantumAtItsUsualSize)
{
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    const auto requested = gServer->RequestedLatencies("tessamor");
    ASSERT_FALSE(requested.empty()) << "no stream node of the player: " << gServer->Error();
    for (const auto& latency : requested)
        EXPECT_GE(latency.frames * 1.0 / latency.rate, 1024.0 / gServer->Rate()) << latency.node;
    const auto quantum = gServer->GraphQuantum();
    ASSERT_TRUE(quantum) << gServer->Error();
    EXPECT_EQ(*quantum, 1024u);
}

// The stream is the player's own PipeWire node, not a pulse server's
// client, and says what it is where a desktop shows it: the sound
// settings, pw-top, a policy that routes or ducks test signals.
TEST_F(PipeWirePlayer, IsANativeNodeNamedAsATestTone)
{
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    const auto nodes = gServer->NodesOf("tessamor");
    ASSERT_EQ(nodes.size(), 1u) << gServer->Error();
    const std::map<std::string, std::string>& node = nodes.front();
    const std::pair<const char*, const char*> expected[] = {
        {"node.name", "tessamor"},           {"node.description", "Tessamor test tone"},
        {"media.class", "Stream/Output/Audio"}, {"media.role", "Test"},
        {"media.category", "Playback"},       {"application.icon-name", "tessamor"},
    };
    for (const auto& [key, value] : expected) {
        const auto it = node.find(key);
        EXPECT_TRUE(it != node.end() && it->second == value) << key;
    }
    EXPECT_EQ(node.count("client.api"), 0u) << "made by " << node.at("client.api");
}

// --- The sink's layout ---------------------------------------------------------

bool StreamIsOn(SoundServer& server, const std::string& sink);

class PipeWireLayout : public ::testing::TestWithParam<tessamor::testing::SinkLayout> {};

// A sink of another layout made the default, then the tone started on it:
// what the sink plays, channel by channel, is the tone at the set level
// on the front pair (on a mono sink, the mean of left and right) and
// nothing on any other channel.
TEST_P(PipeWireLayout, PlaysTheFrontPairAtTheSetLevel)
{
    ASSERT_NE(gServer, nullptr);
    SoundServer& server = *gServer;
    const tessamor::testing::SinkLayout layout = GetParam();
    const std::string sink = "tessamor_layout";
    ASSERT_TRUE(server.AddSink(sink, server.Rate(), layout.channelMap)) << server.Error();
    // The other tests play on the fixture's sink.
    struct Restore {
        SoundServer& server;
        std::string sink;
        ~Restore()
        {
            server.SetDefaultSink(SoundServer::kSinkName);
            server.RemoveSink(sink);
        }
    } restore{server, sink};
    ASSERT_TRUE(server.SetDefaultSink(sink)) << server.Error();
    ASSERT_TRUE(WaitFor([&] { return server.DefaultSink() == sink; }, 3s));

    PipeWireSoundPlayer player(On(server));
    player.SetLevelWord(tessamor::testing::kLayoutLevelWord);
    const Bytes tone = SineImage(10000);
    ASSERT_TRUE(WaitFor([&] { return player.State() == PipeWireSoundPlayer::Connection::Ready && StreamIsOn(server, sink); },
                        3s)) << server.Describe();
    EXPECT_TRUE(player.PlayLoop(tone.data(), tone.size()));
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded = RecordClean(server, player, [&] {
        // Its head dropped, as RecordSteady's.
        std::vector<float> all = server.RecordLayout(sink, layout.channelMap, 0.6);
        const std::string map = layout.channelMap;
        const std::size_t head = std::size_t(0.1 * server.Rate()) * std::size_t(1 + std::count(map.begin(), map.end(), ','));
        all.erase(all.begin(), all.begin() + long(std::min(head, all.size())));
        return all;
    });
    ASSERT_FALSE(recorded.empty()) << server.Error();
    tessamor::testing::ExpectLayoutAtLevel(recorded, layout.channelMap, server.Rate(),
                                           tessamor::testing::kLayoutLevelWord, kSineAmplitude);
}

INSTANTIATE_TEST_SUITE_P(Sinks, PipeWireLayout, ::testing::ValuesIn(tessamor::testing::kSinkLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Edges ------------------------------------------------------------------

// A new player started at a tenth of full level, then closed the way the
// window closes (stop, full level, destroy), recorded at the sink across
// both: the sound rises from silence and ends in silence, never above the
// set level. Every other run the tone comes only once the stream is
// ready, as in the program, whose window shows first.
TEST(PipeWireEdges, StartAndCloseAreFadesAtTheSetLevel)
{
    ASSERT_NE(gServer, nullptr);
    constexpr std::uint32_t kTenth = 6554;
    const double limit = kSineAmplitude * kTenth / 65535.0;
    for (int run = 0, stalls = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<float> recorded;
        const std::uint64_t late = gServer->LateCycles();
        std::thread recorder([&] { recorded = gServer->Record(1.0); });
        std::this_thread::sleep_for(100ms);
        std::chrono::nanoseconds closing{};
        {
            auto player = std::make_unique<PipeWireSoundPlayer>(On(*gServer));
            platform::PlayerLevel level(*player);
            // As the window does it: one channel at a time, then the loop,
            // without waiting for the stream to be ready.
            level.SetVolume(0xFFFF0000u | kTenth);
            level.SetVolume(kTenth << 16 | kTenth);
            if (run % 2 == 1) {
                ASSERT_TRUE(WaitReady(*player, 3s));
                std::this_thread::sleep_for(150ms);
            }
            const Bytes image = SineImage(10000); // 1 kHz: a lost fade-in would show
            EXPECT_TRUE(player->PlayLoop(image.data(), image.size()));
            std::this_thread::sleep_for(400ms);
            player->Stop();
            level.SetVolume(0xFFFFFFFFu);
            const auto start = Clock::now();
            player.reset();
            closing = Clock::now() - start;
        }
        recorder.join();
        ASSERT_FALSE(recorded.empty()) << gServer->Error();
        if (gServer->LostQuantum(late, recorded) && stalls++ < 3) {
            std::printf("[ note     ] a late graph cycle lost a quantum; this run again\n");
            --run;
            continue;
        }
        const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(recorded);
        ExpectFadesAtLevel(sound, limit);
        EXPECT_LT(closing, 300ms);
        std::printf("[ measured ] run %d: first audible %.2e, peak/level %.6f, last audible %.2e, close %.1f ms\n",
                    run, std::abs(sound.first), sound.peak / limit, std::abs(sound.last),
                    std::chrono::duration<double, std::milli>(closing).count());
    }
}

// The start-up tone (46 Hz, full level) on a 48 kHz graph, then End on
// the pitch slider: 24,264 Hz, above the sink's Nyquist frequency, where
// the tone can only go silent. Recorded at the sink, it goes in a fade,
// not a cut. Three times: a cut lands anywhere on the 46 Hz wave, and only
// near a zero crossing would it pass for a fade.
TEST(PipeWireNyquist, EndOnThePitchSliderFadesTheToneOut)
{
    SoundServer server(SoundServer::Kind::PipeWire); // its own: at 48 kHz
    ASSERT_TRUE(server.Start(48000)) << server.Error();
    PipeWireSoundPlayer player(On(server));
    ASSERT_TRUE(WaitReady(player, 3s));
    ASSERT_EQ(player.DeviceRate(), 48000u);
    const Bytes startUp = SineImage(460), end = SineImage(242640);
    for (int run = 0, stalls = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(player.PlayLoop(startUp.data(), startUp.size()));
        std::this_thread::sleep_for(kSettle);
        const std::uint64_t underflows = player.Underflows();
        const std::uint64_t late = server.LateCycles();
        std::vector<float> recorded;
        std::thread recorder([&] { recorded = server.Record(0.8); });
        std::this_thread::sleep_for(300ms); // past the recording's own start
        // A slider notification: a retune is a PlayLoop() alone.
        ASSERT_TRUE(player.PlayLoop(end.data(), end.size()));
        recorder.join();
        ASSERT_FALSE(recorded.empty()) << server.Error();
        const tessamor::testing::NyquistEdge edge = tessamor::testing::MeasureNyquistEdge(
            recorded, 48000, 46.0, kSineAmplitude, loopsynth::RenderTimes::kHarmonicOut);
        const bool stalled = player.Underflows() != underflows || server.LostQuantum(late, recorded);
        if (!tessamor::testing::FadesOut(edge, kSineAmplitude) && stalled && stalls++ < 5) {
            std::printf("[ note     ] the machine stalled during a spoilt run; this run again\n");
            --run;
            continue;
        }
        std::printf("[ measured ] run %d: last audible %.2e, largest step %.2e (a clean fade's %.2e), of %.3f\n",
                    run, edge.last, edge.step, edge.cleanStep, kSineAmplitude);
        ASSERT_TRUE(edge.heard) << "nothing was heard";
        EXPECT_LT(edge.last, kSineAmplitude / 50) << "the tone is cut, not faded";
        EXPECT_LE(edge.step, 1.5 * edge.cleanStep) << "a click";
    }
}

// --- Following the output -------------------------------------------------------

bool StreamIsOn(SoundServer& server, const std::string& sink)
{
    return server.SinkOf(server.SinkInputOf("tessamor")) == sink;
}

// The tone plays on one output; the user makes another the default (in a
// desktop's sound settings, or the session manager does when headphones
// are plugged in), then the first again; then moves the stream to another
// output in a mixer, a native one (target.object in the metadata) and a
// pulse one (pactl move-sink-input, as pavucontrol and the desktops'
// applets do); then that one is unplugged. Each time the player goes there
// with fades of its own, heard on both outputs: the old one's sound ends
// in a fade rather than the session manager's cut, and the new one's
// begins with a fade. After a move the tone stays where the user sent it:
// a new default is not followed. (The second sink runs at 44.1 kHz; the
// graph's clock stays at the daemon's rate, which is the stream's on
// either.)
TEST(PipeWireOutputChange, PlayerFollowsTheDefaultWithFadesOnBothOutputs)
{
    SoundServer server(SoundServer::Kind::PipeWire); // its own: sinks come and go here
    ASSERT_TRUE(server.Start(96000)) << server.Error();
    const std::string a = SoundServer::kSinkName;
    const std::string b = "tessamor_other";
    ASSERT_TRUE(server.AddSink(b, 44100)) << server.Error();
    ASSERT_FALSE(server.RecordSink(b, 0.01, 44100).empty()) << server.Error();

    PipeWireSoundPlayer player(On(server));
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes tone = SineImage(10000);
    const double limit = kSineAmplitude / 50;

    enum class How { Default, Move, PulseMove, Unplug };
    struct Change {
        const char* name;
        std::string to; // the new default, where the stream is moved, or the sink that goes
        How how;
        std::string from, sink; // where the tone plays before, and after
        unsigned fromRate, rate;
    };
    // A is the default from the second change on: a move to B is the
    // user's routing, kept; the pulse server's move to A, the default,
    // says "follow the default" (its target is -1), as on PulseAudio.
    const Change changes[] = {
        {"A to B", b, How::Default, a, b, 96000, 44100},
        {"B to A", a, How::Default, b, a, 44100, 96000},
        {"moved to B", b, How::Move, a, b, 96000, 44100},
        {"moved to A, the default, by the pulse server", a, How::PulseMove, b, a, 44100, 96000},
        {"moved to B by the pulse server", b, How::PulseMove, a, b, 96000, 44100},
        {"B unplugged", b, How::Unplug, b, a, 44100, 96000},
    };
    const auto move = [&](How how, const std::string& sink) {
        if (how == How::Move)
            return server.MoveNodes("tessamor", sink);
        // The stream as the pulse server lists it, moved once: the player
        // answers with a stream of its own there, so the old one is gone.
        const long input = server.SinkInputOf("tessamor");
        return input >= 0 && server.Pactl({"move-sink-input", std::to_string(input), sink}).has_value();
    };
    // Where a fade is heard: the 50 ms before an output's last sound, or
    // after its first.
    const auto edge = [](const std::vector<float>& recorded, std::size_t frame, unsigned rate, bool after) {
        const std::vector<double> y = Channel(recorded, 2, 0);
        const std::size_t span = rate / 20;
        const std::size_t from = after ? frame : (frame > span ? frame - span : 0);
        const std::size_t to = std::min(y.size(), after ? frame + span : frame + 1);
        return tessamor::testing::MeasureHandOver(std::vector<double>(y.begin() + from, y.begin() + to), rate, 1000,
                                                  kSineAmplitude)
            .roughness;
    };
    const auto onSink = [&](const std::string& sink) {
        return WaitFor([&] { return player.State() == PipeWireSoundPlayer::Connection::Ready && StreamIsOn(server, sink); },
                       2s);
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        for (int attempt = 1;; ++attempt) {
            ASSERT_TRUE(player.PlayLoop(tone.data(), tone.size()));
            std::this_thread::sleep_for(kSettle);
            ASSERT_TRUE(StreamIsOn(server, change.from)) << server.Describe();
            const std::uint64_t handOvers = player.HandOvers();
            const std::uint64_t underflows = player.Underflows();
            const std::uint64_t late = server.LateCycles();
            std::vector<float> before, after;
            bool beforeEnded = false;
            std::thread oldRecorder(
                [&] { before = server.RecordSink(change.from, 1.0, change.fromRate, &beforeEnded); });
            std::thread newRecorder([&] { after = server.RecordSink(change.sink, 1.0, change.rate); });
            std::this_thread::sleep_for(300ms);
            bool done = false;
            switch (change.how) {
            case How::Default: done = server.SetDefaultSink(change.to); break;
            case How::Unplug: done = server.RemoveSink(change.to); break;
            case How::Move:
            case How::PulseMove: done = move(change.how, change.to); break;
            }
            oldRecorder.join();
            newRecorder.join();
            ASSERT_TRUE(done) << server.Error();
            ASSERT_TRUE(onSink(change.sink)) << server.Describe();
            EXPECT_EQ(player.DeviceRate(), server.Rate()) << "the stream left the graph's rate";
            // A default change is the player's own hand-over; an unplugged
            // sink takes its stream with it, and a new one starts.
            const bool unplug = change.how == How::Unplug;
            EXPECT_EQ(player.HandOvers(), handOvers + (unplug ? 0 : 1));

            ASSERT_FALSE(after.empty()) << server.Error();
            const tessamor::testing::AudibleSpan heardAfter = tessamor::testing::Audible(after);
            ASSERT_TRUE(heardAfter.heard) << "nothing on the new output";
            const double roughnessAfter = edge(after, heardAfter.firstAt / 2, change.rate, true);
            tessamor::testing::AudibleSpan heardBefore;
            double roughnessBefore = 0;
            if (!unplug) {
                ASSERT_FALSE(before.empty()) << server.Error();
                heardBefore = tessamor::testing::Audible(before);
                ASSERT_TRUE(heardBefore.heard) << "nothing on the old output";
                roughnessBefore = edge(before, heardBefore.lastAt / 2, change.fromRate, false);
            }
            // An unplugged sink's recording is not judged: one server ends it with
            // the sink, another (PipeWire 1.4's pulse server) keeps it open on
            // nothing, and the device the user heard is gone either way.
            std::printf("[ measured ] %s: last on the old output %.2e, first on the new %.2e (of %.3f), "
                        "roughness %.3f / %.3f of a sine's\n",
                        change.name, std::abs(heardBefore.last), std::abs(heardAfter.first), kSineAmplitude,
                        roughnessBefore, roughnessAfter);
            const bool clean = std::abs(heardAfter.first) < limit && roughnessAfter < 1.1 &&
                               std::abs(heardBefore.last) < limit && roughnessBefore < 1.1;
            const bool stalled = player.Underflows() != underflows || server.LateCycles() != late;
            if (!clean && stalled && attempt < 4) {
                std::printf("[ note     ] the machine stalled during the change; once more\n");
                if (unplug) {
                    ASSERT_TRUE(server.AddSink(change.to, change.fromRate)) << server.Error();
                }
                if (change.how == How::Move || change.how == How::PulseMove) {
                    ASSERT_TRUE(move(change.how, change.from)) << server.Error();
                } else {
                    ASSERT_TRUE(server.SetDefaultSink(change.from)) << server.Error();
                }
                ASSERT_TRUE(onSink(change.from)) << server.Describe();
                continue;
            }
            EXPECT_LT(std::abs(heardAfter.first), limit) << "the new output starts with a step, not a fade";
            EXPECT_LT(roughnessAfter, 1.1) << "a click on the new output";
            EXPECT_LT(std::abs(heardBefore.last), limit) << "the old output is cut, not faded";
            EXPECT_LT(roughnessBefore, 1.1) << "a click on the old output";
            break;
        }
        if ((change.how == How::Move || change.how == How::PulseMove) && change.sink == b) {
            // Routed by the user: new defaults are not followed (nor by the
            // session manager), the output the tone is on, then A again.
            const std::uint64_t handOvers = player.HandOvers();
            for (const std::string& sink : {b, a}) {
                ASSERT_TRUE(server.SetDefaultSink(sink)) << server.Error();
                std::this_thread::sleep_for(300ms);
            }
            EXPECT_TRUE(StreamIsOn(server, b)) << "a new default was followed\n" << server.Describe();
            EXPECT_EQ(player.HandOvers(), handOvers);
        }
    }
}

// The graph's clock changes rate under the stream (clock.force-rate, or
// another application that the daemon switches the graph for). The daemon
// suspends the graph for the switch, which cuts every stream where it
// stands, before any client can know; what the player owes is the rest:
// one hand-over to a stream at the new rate, so nothing resamples the
// tone, whose sound comes back with a fade-in and at its exact pitch.
TEST(PipeWireOutputChange, NewGraphRateIsHandedOverToWithAFadeIn)
{
    SoundServer server(SoundServer::Kind::PipeWire); // its own: its clock changes here
    ASSERT_TRUE(server.Start(96000)) << server.Error();
    PipeWireSoundPlayer player(On(server));
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes tone = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(tone.data(), tone.size()));
    std::this_thread::sleep_for(kSettle);
    const double limit = kSineAmplitude / 50;
    for (const unsigned rate : {48000u, 96000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const unsigned from = player.DeviceRate();
        for (int attempt = 1;; ++attempt) {
            const std::uint64_t handOvers = player.HandOvers();
            const std::uint64_t underflows = player.Underflows();
            const std::uint64_t late = server.LateCycles();
            std::vector<float> across;
            std::thread recorder([&] { across = server.Record(1.5); });
            // The switch must fall inside the recording, however long the
            // recorder takes to start: after its stream is there, and
            // after its dropped lead (a quantum) has gone by.
            const bool recording = WaitFor([&] { return server.Recording(); }, 5s);
            std::this_thread::sleep_for(recording ? 200ms : 0ms);
            ASSERT_TRUE(server.ForceGraphRate(rate)) << server.Error();
            recorder.join();
            ASSERT_TRUE(WaitFor([&] { return player.DeviceRate() == rate; }, 2s)) << "rate " << player.DeviceRate();
            ASSERT_TRUE(WaitReady(player, 2s));
            EXPECT_EQ(player.HandOvers(), handOvers + 1);
            ASSERT_FALSE(across.empty()) << server.Error();
            // The monitor records at the sink's own rate whatever the
            // graph's. The switch is the recording's first silence; what
            // follows it is the new stream's fade-in (the old stream
            // resuming, resampled and mid-wave, would come first). Later
            // breaks are not judged: the recording's own stream goes
            // through the switch too, and now and then shows one.
            const std::vector<double> y = Channel(across, 2, 0);
            std::size_t at = 0, quiet = 0;
            while (at < y.size() && std::abs(y[at]) < 1e-6)
                ++at;
            for (; at < y.size() && quiet < 64; ++at)
                quiet = std::abs(y[at]) < 1e-6 ? quiet + 1 : 0;
            ASSERT_LT(at, y.size()) << "the sound never stopped: no switch was heard";
            while (at < y.size() && std::abs(y[at]) < 1e-6)
                ++at;
            ASSERT_LT(at + server.Rate() / 20, y.size()) << "no sound after the switch";
            const std::vector<double> fadeIn(y.begin() + long(at), y.begin() + long(at + server.Rate() / 20));
            const double roughness =
                tessamor::testing::MeasureHandOver(fadeIn, server.Rate(), 1000, kSineAmplitude).roughness;
            const bool broken = SoundServer::HasHole(std::vector<float>(across.begin() + long(2 * at), across.end()));
            std::printf("[ measured ] to %u Hz: first sound after the switch %.2e, roughness %.3f of a sine's%s\n",
                        rate, std::abs(fadeIn[0]), roughness, broken ? ", then another break" : "");
            const bool clean = std::abs(fadeIn[0]) < limit && roughness < 1.1;
            if (!clean && (player.Underflows() != underflows || server.LateCycles() != late) && attempt < 4) {
                // A stall's hole after the fade-in looks like the switch:
                // the switch again, from where it started.
                std::printf("[ note     ] the machine stalled during the switch; once more\n");
                ASSERT_TRUE(server.ForceGraphRate(from)) << server.Error();
                ASSERT_TRUE(WaitFor([&] { return player.DeviceRate() == from; }, 2s));
                ASSERT_TRUE(WaitReady(player, 2s));
                continue;
            }
            EXPECT_LT(std::abs(fadeIn[0]), limit) << "the sound after the switch starts with a step";
            EXPECT_LT(roughness, 1.1) << "a click as the sound comes back";
            break;
        }
        std::this_thread::sleep_for(kSettle);
        const std::vector<float> after =
            RecordClean(server, player, [&] { return RecordSteady(server, 0.5); }, SteadySine(server.Rate()));
        const auto fit = FitSine(Channel(after, 2, 0), server.Rate());
        EXPECT_NEAR(fit.frequency, 1000.0, 0.01);
        EXPECT_NEAR(fit.amplitude, kSineAmplitude, 0.001);
    }
    EXPECT_TRUE(server.ForceGraphRate(0)) << server.Error();
}

// Closed in the middle of following a new default: the old output's fade
// is under way and the new stream may not be there yet. The close still
// ends at once, the old output's last sound is a fade, and nothing starts
// on the new one with a step.
TEST(PipeWireOutputChange, ClosedDuringAHandOverTheOldOutputStillFades)
{
    SoundServer server(SoundServer::Kind::PipeWire);
    ASSERT_TRUE(server.Start(96000)) << server.Error();
    const std::string a = SoundServer::kSinkName;
    const std::string b = "tessamor_other";
    ASSERT_TRUE(server.AddSink(b, 96000)) << server.Error();
    ASSERT_FALSE(server.RecordSink(b, 0.01).empty()) << server.Error();
    const Bytes tone = SineImage(10000);
    const double limit = kSineAmplitude / 50;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string& from = run % 2 == 0 ? a : b;
        const std::string& to = run % 2 == 0 ? b : a;
        auto player = std::make_unique<PipeWireSoundPlayer>(On(server));
        ASSERT_TRUE(WaitReady(*player, 3s));
        ASSERT_TRUE(player->PlayLoop(tone.data(), tone.size()));
        std::this_thread::sleep_for(kSettle);
        ASSERT_TRUE(StreamIsOn(server, from)) << server.Describe();
        std::vector<float> before, after;
        std::thread oldRecorder([&] { before = server.RecordSink(from, 1.0); });
        std::thread newRecorder([&] { after = server.RecordSink(to, 1.0); });
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(server.SetDefaultSink(to)) << server.Error();
        // Closed at a different point of the old output's fade each run:
        // the fade and the cycles that play it take about 30 ms.
        const bool fading = WaitFor([&] { return player->HandingOver(); }, 2s, 1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(6 * run));
        const bool stillFading = player->HandingOver();
        const auto start = Clock::now();
        player.reset();
        EXPECT_LT(Clock::now() - start, 300ms);
        oldRecorder.join();
        newRecorder.join();
        ASSERT_TRUE(fading) << "the player did not follow the default";
        EXPECT_TRUE(WaitFor([&] { return server.SinkInputOf("tessamor") < 0; }, 1s)) << server.Describe();
        ASSERT_FALSE(before.empty() || after.empty()) << server.Error();
        const tessamor::testing::AudibleSpan old = tessamor::testing::Audible(before);
        const tessamor::testing::AudibleSpan heard = tessamor::testing::Audible(after);
        ASSERT_TRUE(old.heard);
        EXPECT_LT(std::abs(old.last), limit) << "the old output was cut, not faded";
        if (heard.heard) {
            EXPECT_LT(std::abs(heard.first), limit) << "a step on the new output";
            EXPECT_LT(std::abs(heard.last), limit) << "a cut on the new output";
        }
        std::printf("[ measured ] run %d (closed %s): last on the old output %.2e; the new output %s\n", run,
                    stillFading ? "during the fade" : "once the next stream was asked for", std::abs(old.last),
                    heard.heard ? "played" : "stayed silent");
    }
}

// --- The daemon going away ---------------------------------------------------------

// The daemon stops and comes back: the loop that was playing resumes by
// itself within two seconds of the daemon being back, at its pitch and
// level, and the player says it is unavailable meanwhile.
TEST(PipeWireRecovery, ResumesWhenTheDaemonComesBack)
{
    SoundServer server(SoundServer::Kind::PipeWire); // its own: restarted here
    ASSERT_TRUE(server.Start()) << server.Error();
    PipeWireSoundPlayer player(On(server));
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(image.data(), image.size()));

    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return player.State() == PipeWireSoundPlayer::Connection::Unavailable; }, 3s));
    EXPECT_FALSE(player.PlayLoop(image.data(), image.size()));

    ASSERT_TRUE(server.Start()) << server.Error(); // returns once the sink plays
    const auto back = Clock::now();
    ASSERT_TRUE(WaitReady(player, 2s));
    std::printf("[ measured ] streaming again %.0f ms after the daemon was back\n",
                std::chrono::duration<double, std::milli>(Clock::now() - back).count());
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded =
        RecordClean(server, player, [&] { return RecordSteady(server, 0.5); }, SteadySine(server.Rate()));
    ASSERT_FALSE(recorded.empty()) << server.Error();
    const auto fit = FitSine(Channel(recorded, 2, 0), server.Rate());
    EXPECT_NEAR(fit.frequency, 1000.0, 0.01);
    EXPECT_NEAR(fit.amplitude, kSineAmplitude, 0.001);
}

// The daemon stands still for a second (a stalled machine: SIGSTOP, then
// SIGCONT) while the tone plays; the sink plays nothing meanwhile. When
// the tone comes back it comes in with a fade from silence, not mid-wave
// at full level (as it did: 0.866 of full scale in one sample, every
// time). Recorded in the graph, where a silence the sink played shows as
// such. Now and then a return is still recorded at full level with no
// dip anywhere in the 3072 frames after it (10 of 40 measured), though
// the stream restarted on its first cycle back: the recording's own
// stream, frozen too, catching up in the same burst of late cycles,
// cannot be trusted with that quantum. So one stall of six has to show
// its fade, which a player that does not restart never does (0 of 4).
TEST(PipeWireRecovery, AStallEndsInAFadeIn)
{
    SoundServer server(SoundServer::Kind::PipeWire); // its own: frozen here
    ASSERT_TRUE(server.Start()) << server.Error();
    PipeWireSoundPlayer player(On(server));
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    const double limit = kSineAmplitude / 50;
    const std::size_t ms = server.Rate() / 1000;
    int faded = 0;
    for (int stall = 0; stall < 6; ++stall) {
        std::vector<float> across;
        std::thread recorder([&] { across = server.RecordGraph(2.0); });
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(server.Freeze(1s)) << server.Error();
        recorder.join();
        ASSERT_FALSE(across.empty()) << server.Error();
        // The stall is the first silence after the tone began; what ends
        // it is judged. Later breaks, while the graph catches up running
        // its late cycles in a burst, are counted only: the recording
        // misses a quantum there as often as the sink.
        const std::vector<double> y = Channel(across, 2, 0);
        std::size_t at = 0;
        while (at < y.size() && std::abs(y[at]) < 1e-6)
            ++at; // the recording's own start
        std::size_t returnAt = 0, breaks = 0, quiet = 0;
        for (; at < y.size(); ++at) {
            if (std::abs(y[at]) < 1e-6) {
                ++quiet;
                continue;
            }
            if (quiet >= 64 && at + 5 * ms < y.size() && breaks++ == 0)
                returnAt = at;
            quiet = 0;
        }
        if (breaks == 0) {
            // The recording's stream missed the silence too (seen once in
            // 16 on PipeWire 1.4): nothing to judge.
            std::printf("[ note     ] stall %d: no break recorded\n", stall);
            continue;
        }
        const auto peakOf = [&](std::size_t from, std::size_t to) {
            double peak = 0;
            for (std::size_t i = from; i < to; ++i)
                peak = std::max(peak, std::abs(y[i]));
            return peak;
        };
        // Rising: its first millisecond well below the full level that
        // follows the 4 ms fade-in.
        const double first = std::abs(y[returnAt]);
        const double rise = peakOf(returnAt, returnAt + ms) / std::max(peakOf(returnAt + 4 * ms, returnAt + 5 * ms), 1e-9);
        const bool fade = first < limit && rise < 0.9;
        faded += fade ? 1 : 0;
        std::printf("[ measured ] stall %d: first sample back %.2e (of %.3f), its first millisecond %.2f of the level "
                    "after it%s; %zu later breaks while the graph caught up\n",
                    stall, first, kSineAmplitude, rise, fade ? "" : " (no fade recorded)", breaks - 1);
    }
    EXPECT_GE(faded, 1) << "the tone came back with a step after every stall recorded";
}

// --- Without a daemon ---------------------------------------------------------

// Without a daemon the player is silent and cheap, says so once on
// stderr (not once per retry or per PlayLoop), and closes at once.
TEST(PipeWireNoServer, PlaysSilentlyAndClosesAtOnce)
{
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    {
        PipeWireSoundPlayer player(PipeWireSoundPlayer::Options{"/nonexistent/tessamor/pipewire-0"});
        EXPECT_EQ(player.State(), PipeWireSoundPlayer::Connection::Unavailable);
        const Bytes image = SineImage(10000);
        for (int i = 0; i < 100; ++i) {
            player.Stop();
            EXPECT_FALSE(player.PlayLoop(image.data(), image.size()));
        }
        platform::PlayerLevel level(player);
        EXPECT_TRUE(level.SetVolume(0x12345678u));
        std::this_thread::sleep_for(600ms); // across a reconnection attempt
    }
    EXPECT_LT(Clock::now() - start, 900ms);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(PipeWireSoundPlayer::DaemonAnswers("/nonexistent/tessamor/pipewire-0"));
    EXPECT_TRUE(PipeWireSoundPlayer::DaemonAnswers(gServer->PipeWireRemote()));
}

} // namespace
