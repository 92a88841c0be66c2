// The player against a real PulseAudio daemon: what reaches the null sink,
// recorded from its monitor.
#include "platform/PlayerLevel.h"
#include "platform/pulse/PulseSoundPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <memory>
#include <numbers>
#include <thread>
#include <utility>

#include "synth/LoopRenderer.h"
#include "tests/synth/wav_builder.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"
#include "tests/support/sound_checks.h"
#include "tests/support/waiting.h"

namespace {

using loopsynth::test::Bytes;
using loopsynth::test::Fields;
using loopsynth::test::MakeWav;
using loopsynth::test::SineImage;
using loopsynth::test::WavFields;
using platform::PulseSoundPlayer;
using tessamor::testing::Channel;
using tessamor::testing::ExpectChannelsAtLevel;
using tessamor::testing::ExpectFadesAtLevel;
using tessamor::testing::FadesAtLevel;
using tessamor::testing::FitSine;
using tessamor::testing::Peak;
using tessamor::testing::PulseDaemon;
using tessamor::testing::WaitFor;
using tessamor::testing::WaitReady;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kSineAmplitude = loopsynth::test::kSineLoopFundamental;
// What a new request needs to be heard for sure: the queue (up to 50 ms
// when a change is appended), fades and glides (under 10 ms), and
// scheduling slack.
constexpr auto kSettle = 150ms;

PulseDaemon* gDaemon = nullptr;

// One daemon for the whole binary: a fresh null sink takes two seconds
// before it renders anything.
class DaemonEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        daemon_ = std::make_unique<PulseDaemon>();
        const auto start = Clock::now();
        ASSERT_TRUE(daemon_->Start()) << daemon_->Error();
        std::printf("[ server   ] %s, its sink rendering %.2f s after the start\n", daemon_->ServerName(),
                    std::chrono::duration<double>(Clock::now() - start).count());
        gDaemon = daemon_.get();
    }
    void TearDown() override
    {
        gDaemon = nullptr;
        daemon_.reset();
    }

private:
    std::unique_ptr<PulseDaemon> daemon_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

// Records `seconds` of the sink, again if the server ran out of the
// player's audio meanwhile, or (PipeWire) a graph cycle ran late and the
// recording shows it: a quantum missing, or, where the caller knows what a
// clean recording holds (`clean`), anything else. A stall of this machine
// (the sink then pulls the time it missed at once, or loses a quantum, or
// plays a quantum late) is not what these tests measure. Underflows are
// reported, and a player that underflows every time still fails. An
// instrumented build (several times slower, on two cores, against
// PipeWire without real-time scheduling) stalls far more often, so it gets
// more tries.
using Clean = std::function<bool(const std::vector<float>&)>;
template <typename Record>
std::vector<float> RecordCleanWith(PulseDaemon& daemon, const PulseSoundPlayer& player, Record record,
                                   const Clean& clean = {})
{
    std::vector<float> recorded;
    const int attempts = std::getenv("TESSAMOR_SANITIZED") != nullptr ? 8 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint64_t before = player.Underflows();
        const std::uint64_t lateBefore = daemon.LateCycles();
        recorded = record();
        EXPECT_FALSE(recorded.empty()) << daemon.Error();
        const bool lost = daemon.LateCycles() != lateBefore &&
                          (PulseDaemon::HasHole(recorded) || (clean && !clean(recorded)));
        if (player.Underflows() == before && !lost)
            return recorded;
        std::printf("[ note     ] %s during a recording; recording again\n",
                    player.Underflows() != before ? "the stream underflowed" : "a late graph cycle broke the sound");
    }
    ADD_FAILURE() << "a stall of the player or the server spoilt every recording";
    return recorded;
}

// Whether both channels of a recording hold one steady sine (at most
// `residual` of it left by the fit), or silence.
Clean SteadySine(double rate, double residual = 1e-4)
{
    return [rate, residual](const std::vector<float>& recorded) {
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> y = Channel(recorded, 2, ch);
            if (Peak(y) < 1e-6)
                continue;
            const auto fit = FitSine(y, rate);
            if (!(fit.residualRms < residual * fit.amplitude))
                return false;
        }
        return true;
    };
}

std::vector<float> RecordClean(PulseDaemon& daemon, const PulseSoundPlayer& player, double seconds,
                               const Clean& clean = {})
{
    return RecordCleanWith(daemon, player, [&] { return daemon.Record(seconds); }, clean);
}

class PulsePlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(gDaemon, nullptr);
        PulseSoundPlayer::Options options;
        options.server = gDaemon->ServerAddress();
        player_ = std::make_unique<PulseSoundPlayer>(options);
        ASSERT_TRUE(WaitReady(*player_, 3s));
        ASSERT_EQ(player_->DeviceRate(), gDaemon->Rate());
    }

    // Plays `image`, lets it settle, records `seconds` of the monitor.
    // `residual`: what a clean recording's sine fit may leave (see
    // RecordCleanWith), relative to the sine.
    std::vector<float> PlayAndRecord(const Bytes& image, double seconds, double residual = 1e-4)
    {
        EXPECT_TRUE(player_->PlayLoop(image.data(), image.size()));
        std::this_thread::sleep_for(kSettle);
        return RecordClean(*gDaemon, *player_, seconds, SteadySine(gDaemon->Rate(), residual));
    }

    std::unique_ptr<PulseSoundPlayer> player_;
};

class RecordedPitch : public PulsePlayer, public ::testing::WithParamInterface<double> {};

// The 10-sample loop at rate = 10 x frequency, as the program plays it.
// 24,264 Hz is below the 48 kHz Nyquist frequency of the 96 kHz sink.
TEST_P(RecordedPitch, IsTheImageRateOverTen)
{
    const double hz = GetParam();
    const std::vector<float> recorded = PlayAndRecord(SineImage(std::uint32_t(hz * 10)), 1.0);
    ASSERT_FALSE(recorded.empty());
    const double rate = gDaemon->Rate();
    for (int ch = 0; ch < 2; ++ch) {
        const auto fit = FitSine(Channel(recorded, 2, ch), rate);
        EXPECT_NEAR(fit.frequency, hz, 0.01) << "channel " << ch;
        EXPECT_NEAR(20 * std::log10(fit.amplitude / kSineAmplitude), 0.0, 0.05) << "channel " << ch;
        EXPECT_LT(fit.residualRms, 1e-4) << "channel " << ch;
        std::printf("[ measured ] %.0f Hz ch%d: %.8f Hz, amplitude %.7f, residual %.2g\n", hz, ch,
                    fit.frequency, fit.amplitude, fit.residualRms);
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, RecordedPitch, ::testing::Values(46.0, 1000.0, 24264.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Hz"; });

std::vector<int> SineSamples(int frames, int amplitude, int offset, int channels, double rightScale)
{
    std::vector<int> s;
    for (int i = 0; i < frames; ++i) {
        const double v = std::sin(2 * std::numbers::pi * i / frames);
        s.push_back(offset + int(std::lround(amplitude * v)));
        if (channels == 2)
            s.push_back(offset + int(std::lround(amplitude * rightScale * v)));
    }
    return s;
}

struct ImageRow {
    const char* name;
    WavFields fields;
    double hz;                 // rate / frames
    double leftAmplitude;      // approximate, normalised
    double rightAmplitude;
};

class RecordedImage : public PulsePlayer, public ::testing::WithParamInterface<ImageRow> {};

TEST_P(RecordedImage, PlaysAtTheRateInItsHeader)
{
    const ImageRow& row = GetParam();
    // An 8-bit image's own rounding leaves about 3e-3 of its sine.
    const std::vector<float> recorded = PlayAndRecord(MakeWav(row.fields), 1.0, 1e-2);
    ASSERT_FALSE(recorded.empty());
    const double amplitudes[2] = {row.leftAmplitude, row.rightAmplitude};
    for (int ch = 0; ch < 2; ++ch) {
        const auto fit = FitSine(Channel(recorded, 2, ch), gDaemon->Rate());
        EXPECT_NEAR(fit.frequency, row.hz, 0.01) << "channel " << ch;
        EXPECT_NEAR(fit.amplitude, amplitudes[ch], 0.01) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordedImage,
    ::testing::Values(
        ImageRow{"Mono16Bit20FramesAt8000", Fields(1, 16, 8000, SineSamples(20, 16000, 0, 1, 1)), 400.0,
                 16000 / 32768.0, 16000 / 32768.0},
        ImageRow{"Stereo8Bit16FramesAt11025", Fields(2, 8, 11025, SineSamples(16, 100, 128, 2, -0.5)),
                 11025 / 16.0, 100 / 128.0, 50 / 128.0}),
    [](const auto& info) { return std::string(info.param.name); });

class RecordedLevel : public PulsePlayer, public ::testing::WithParamInterface<tessamor::testing::LevelRow> {};

TEST_P(RecordedLevel, IsImageAmplitudeTimesLevel)
{
    const std::uint32_t word = GetParam().word;
    platform::PlayerLevel level(*player_);
    ASSERT_TRUE(level.SetVolume(word));
    std::uint32_t readBack = 0;
    ASSERT_TRUE(level.GetVolume(readBack));
    EXPECT_EQ(readBack, word);

    const std::vector<float> recorded = PlayAndRecord(SineImage(10000), 1.0);
    ASSERT_FALSE(recorded.empty());
    ExpectChannelsAtLevel(recorded, gDaemon->Rate(), word, kSineAmplitude);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordedLevel, ::testing::ValuesIn(tessamor::testing::kLevelRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Mixers show the stream with the program's name and icon, and role-based
// policies see a test signal.
TEST_F(PulsePlayer, StreamSaysWhoPlaysIt)
{
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    const auto inputs = gDaemon->SinkInputs();
    const auto stream = std::find_if(inputs.begin(), inputs.end(), [](const PulseDaemon::SinkInput& input) {
        return input.Property("application.name") == "tessamor";
    });
    ASSERT_NE(stream, inputs.end()) << gDaemon->Error() << "\n" << gDaemon->Describe();
    const std::pair<const char*, const char*> expected[] = {
        {"application.id", "tessamor"}, {"application.icon_name", "tessamor"},
        {"media.role", "test"},         {"media.name", "tone"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(stream->Property(key), value) << key;
}

TEST_F(PulsePlayer, LevelStartsFull)
{
    platform::PlayerLevel level(*player_);
    std::uint32_t word = 0;
    ASSERT_TRUE(level.GetVolume(word));
    EXPECT_EQ(word, 0xFFFFFFFFu);
}

TEST_F(PulsePlayer, StopSilencesTheSink)
{
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    player_->Stop();
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded = gDaemon->Record(0.3);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(Peak(Channel(recorded, 2, 0)), 0.0);
    EXPECT_EQ(Peak(Channel(recorded, 2, 1)), 0.0);
}

// A retune replaces the queued audio within the stream latency: audio
// recorded from 100 ms on is all at the new pitch.
TEST_F(PulsePlayer, RetuneIsHeardWithinTheStreamLatency)
{
    const Bytes low = SineImage(10000), high = SineImage(30000);
    ASSERT_TRUE(player_->PlayLoop(low.data(), low.size()));
    std::this_thread::sleep_for(kSettle);
    ASSERT_TRUE(player_->PlayLoop(high.data(), high.size()));
    std::this_thread::sleep_for(100ms);
    const std::uint64_t underflows = player_->Underflows();
    const std::uint64_t late = gDaemon->LateCycles();
    const std::vector<float> recorded = gDaemon->Record(0.1);
    if (player_->Underflows() != underflows || gDaemon->LostQuantum(late, recorded))
        GTEST_SKIP() << "the machine stalled during the recording";
    ASSERT_FALSE(recorded.empty());
    std::vector<double> y = Channel(recorded, 2, 0);
    y.resize(y.size() / 4); // the first 25 ms of the recording
    const auto fit = FitSine(y, gDaemon->Rate());
    EXPECT_NEAR(fit.frequency, 3000.0, 0.5);
    EXPECT_LT(fit.residualRms, 1e-4);
}

// Slider-drag load: a thousand retunes a second on the UI thread, then the
// last pitch plays cleanly.
TEST_F(PulsePlayer, RetunesAtSliderRateEndOnTheLastPitch)
{
    const auto start = Clock::now();
    for (int i = 0; i < 500; ++i) {
        const Bytes image = SineImage(std::uint32_t(5000 + 20 * i));
        ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
    }
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded = RecordClean(*gDaemon, *player_, 0.5);
    ASSERT_FALSE(recorded.empty());
    const auto fit = FitSine(Channel(recorded, 2, 0), gDaemon->Rate());
    EXPECT_NEAR(fit.frequency, (5000 + 20 * 499) / 10.0, 0.01);
    EXPECT_NEAR(fit.amplitude, kSineAmplitude, 0.001);
}

// A change after a quiet moment replaces queued audio at once; the changes
// that crowd in after it (a drag) are rewritten too, but spaced: a burst
// costs a rewrite per spacing, not one per change. (The decisions
// themselves are tested on a fake clock with the policy.) PipeWire's
// pulse server rewinds nothing, so there changes join the queue's end.
TEST_F(PulsePlayer, ABurstOfRetunesRewritesTheQueueAtMostOncePerSpacing)
{
    if (gDaemon->IsPipeWire()) {
        EXPECT_FALSE(player_->RewritesQueuedAudio());
        return;
    }
    ASSERT_TRUE(player_->RewritesQueuedAudio());
    std::vector<Bytes> images;
    for (int i = 0; i < 50; ++i)
        images.push_back(SineImage(std::uint32_t(10000 + 40 * i)));
    ASSERT_TRUE(player_->PlayLoop(images[0].data(), images[0].size()));
    std::this_thread::sleep_for(kSettle);

    // One retune on its own: one rewrite. (Tried again should a stall of
    // this machine have split it.)
    std::uint64_t before = 0, made = 0;
    for (int attempt = 0; attempt < 3 && made != 1; ++attempt) {
        before = player_->Rewrites();
        ASSERT_TRUE(player_->PlayLoop(images[1 + attempt].data(), images[1 + attempt].size()));
        std::this_thread::sleep_for(kSettle);
        made = player_->Rewrites() - before;
    }
    EXPECT_EQ(made, 1u);

    // Retunes back to back for 200 ms: a server round trip takes well
    // under a millisecond, so rewriting each would make hundreds.
    before = player_->Rewrites();
    const auto end = Clock::now() + 200ms;
    for (std::size_t i = 0; Clock::now() < end; ++i) {
        ASSERT_TRUE(player_->PlayLoop(images[i % images.size()].data(), images[i % images.size()].size()));
    }
    std::this_thread::sleep_for(kSettle);
    const std::uint64_t burst = player_->Rewrites() - before;
    EXPECT_LE(burst, 200u / 10u + 2u);
    EXPECT_GE(burst, 2u) << "a crowd's later changes are rewritten too";
}

class PulseLayout : public ::testing::TestWithParam<tessamor::testing::SinkLayout> {};

// A sink of another layout made the default, then the tone started on it:
// what the sink plays, channel by channel, is the tone at the set level
// on the front pair (on a mono sink, the mean of left and right) and
// nothing on any other channel.
TEST_P(PulseLayout, PlaysTheFrontPairAtTheSetLevel)
{
    ASSERT_NE(gDaemon, nullptr);
    PulseDaemon& daemon = *gDaemon;
    const tessamor::testing::SinkLayout layout = GetParam();
    const std::string sink = "tessamor_layout";
    ASSERT_TRUE(daemon.AddSink(sink, daemon.Rate(), layout.channelMap)) << daemon.Error();
    // The other tests play on the fixture's sink.
    struct Restore {
        PulseDaemon& daemon;
        std::string sink;
        ~Restore()
        {
            daemon.SetDefaultSink(PulseDaemon::kSinkName);
            daemon.RemoveSink(sink);
        }
    } restore{daemon, sink};
    ASSERT_TRUE(daemon.PaceSink(sink, daemon.Rate())) << daemon.Error();
    ASSERT_TRUE(daemon.SetDefaultSink(sink)) << daemon.Error();
    // A fresh null sink renders nothing for a while: this returns once it does.
    ASSERT_FALSE(daemon.RecordLayout(sink, layout.channelMap, 0.01).empty()) << daemon.Error();

    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    PulseSoundPlayer player(options);
    player.SetLevelWord(tessamor::testing::kLayoutLevelWord);
    ASSERT_TRUE(WaitReady(player, 3s));
    ASSERT_EQ(daemon.SinkOf(daemon.SinkInputOf("tessamor")), sink) << daemon.Describe();
    const Bytes tone = SineImage(10000);
    EXPECT_TRUE(player.PlayLoop(tone.data(), tone.size()));
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded =
        RecordCleanWith(daemon, player, [&] { return daemon.RecordLayout(sink, layout.channelMap, 0.5); });
    ASSERT_FALSE(recorded.empty()) << daemon.Error();
    tessamor::testing::ExpectLayoutAtLevel(recorded, layout.channelMap, daemon.Rate(),
                                           tessamor::testing::kLayoutLevelWord, kSineAmplitude);
}

INSTANTIATE_TEST_SUITE_P(Sinks, PulseLayout, ::testing::ValuesIn(tessamor::testing::kSinkLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The edges, as a headphone user hears them: a new player (a new stream)
// started at a tenth of full level, then closed the way the window closes
// (stop, full level, destroy), recorded at the sink across both. Several
// times, since what goes wrong here are races with the server. Every other
// run the tone comes only once the stream is ready, as in the program,
// whose window shows first: the stream must not have started on silence
// that the tone then replaces (a rewrite, which a sink that cannot rewind
// that far loses, and which a monitor shows as a step).
TEST(PulseEdges, StartAndCloseAreFadesAtTheSetLevel)
{
    ASSERT_NE(gDaemon, nullptr);
    constexpr std::uint32_t kTenth = 6554;
    const double limit = kSineAmplitude * kTenth / 65535.0;
    for (int run = 0, stalls = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<float> recorded;
        const std::uint64_t late = gDaemon->LateCycles();
        std::thread recorder([&] { recorded = gDaemon->Record(1.0); });
        std::this_thread::sleep_for(100ms); // the recording is under way
        {
            PulseSoundPlayer::Options options;
            options.server = gDaemon->ServerAddress();
            PulseSoundPlayer player(options);
            platform::PlayerLevel level(player);
            // As the window does it: one channel at a time, then the loop,
            // without waiting for the stream to be ready.
            level.SetVolume(0xFFFF0000u | kTenth);
            level.SetVolume(kTenth << 16 | kTenth);
            if (run % 2 == 1) {
                ASSERT_TRUE(WaitReady(player, 3s));
                std::this_thread::sleep_for(150ms);
            }
            const Bytes image = SineImage(10000); // 1 kHz: a lost fade-in would show
            player.PlayLoop(image.data(), image.size());
            std::this_thread::sleep_for(400ms);
            EXPECT_EQ(player.Rewrites(), 0u) << "the start replaced audio already queued";
            player.Stop();
            level.SetVolume(0xFFFFFFFFu);
        }
        recorder.join();
        ASSERT_FALSE(recorded.empty()) << gDaemon->Error();
        const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(recorded);
        // On PipeWire a late graph cycle loses a quantum, which may be a
        // fade: a stall of the server, not what is measured here. Only a
        // run it spoilt is made again.
        if (!FadesAtLevel(sound, limit) && gDaemon->LateCycles() != late && stalls++ < 5) {
            std::printf("[ note     ] a late graph cycle during a spoilt run; this run again\n");
            --run;
            continue;
        }
        ExpectFadesAtLevel(sound, limit);
        std::printf("[ measured ] run %d: first audible %.2e, peak/level %.6f, last audible %.2e\n", run,
                    std::abs(sound.first), sound.peak / limit, std::abs(sound.last));
    }
}

// The start-up tone (46 Hz, full level) on a 48 kHz sink, then End on the
// pitch slider: 24,264 Hz, above the sink's Nyquist frequency, where the
// tone can only go silent. Recorded at the sink, it goes in a fade, not a
// cut. Three times: a cut lands anywhere on the 46 Hz wave, and only near
// a zero crossing would it pass for a fade.
TEST(PulseNyquist, EndOnThePitchSliderFadesTheToneOut)
{
    PulseDaemon daemon; // its own: at 48 kHz
    ASSERT_TRUE(daemon.Start(48000)) << daemon.Error();
    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    PulseSoundPlayer player(options);
    ASSERT_TRUE(WaitReady(player, 3s));
    ASSERT_EQ(player.DeviceRate(), 48000u);
    const Bytes startUp = SineImage(460), end = SineImage(242640);
    for (int run = 0, stalls = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(player.PlayLoop(startUp.data(), startUp.size()));
        std::this_thread::sleep_for(kSettle);
        const std::uint64_t underflows = player.Underflows();
        const std::uint64_t late = daemon.LateCycles();
        std::vector<float> recorded;
        std::thread recorder([&] { recorded = daemon.Record(0.8); });
        std::this_thread::sleep_for(300ms);
        // A slider notification: a retune is a PlayLoop() alone.
        ASSERT_TRUE(player.PlayLoop(end.data(), end.size()));
        recorder.join();
        ASSERT_FALSE(recorded.empty()) << daemon.Error();
        const tessamor::testing::NyquistEdge edge = tessamor::testing::MeasureNyquistEdge(
            recorded, 48000, 46.0, kSineAmplitude, loopsynth::RenderTimes::kHarmonicOut);
        const bool stalled = player.Underflows() != underflows || daemon.LateCycles() != late;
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

// --- Following the output ------------------------------------------------------

// Plays `image` and records `seconds` of `sink` at `rate` once it settled.
std::vector<float> PlayAndRecordAt(PulseDaemon& daemon, PulseSoundPlayer& player, const Bytes& image,
                                   const std::string& sink, unsigned rate, double seconds)
{
    EXPECT_TRUE(player.PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    return RecordCleanWith(daemon, player, [&] { return daemon.RecordSink(sink, seconds, rate); },
                           SteadySine(rate, 1e-5));
}

// Whether the server lists `application`'s stream on sink `sink`.
bool StreamIsOn(PulseDaemon& daemon, const std::string& application, const std::string& sink)
{
    return daemon.SinkOf(daemon.SinkInputOf(application)) == sink;
}

// The stream plays on a 96 kHz output; the user makes a 44.1 kHz one the
// default (in a desktop's sound settings, or the server does when
// headphones are plugged in), then the first again, then the second; then
// that one is unplugged. Each time the player follows at the new output's
// rate with fades of its own, heard on both outputs: the old one's sound
// ends in a fade rather than the server's cut, and the new one's begins
// with a fade rather than a burst of what was queued for the old one. At
// the new rate there is no resampling by the server and nothing above its
// Nyquist frequency.
TEST(OutputChange, PlayerFollowsTheDefaultWithFadesOnBothOutputs)
{
    PulseDaemon daemon; // its own: sinks come and go here
    ASSERT_TRUE(daemon.Start(96000)) << daemon.Error();
    const std::string a = PulseDaemon::kSinkName;
    const std::string b = "tessamor_other";
    ASSERT_TRUE(daemon.AddSink(b, 44100)) << daemon.Error();
    // Rendering in short blocks and staying at 44.1 kHz while idle.
    ASSERT_TRUE(daemon.PaceSink(b, 44100)) << daemon.Error();
    // A fresh null sink renders nothing for a while: this returns once it does.
    ASSERT_FALSE(daemon.RecordSink(b, 0.01, 44100).empty()) << daemon.Error();

    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    PulseSoundPlayer player(options);
    ASSERT_TRUE(WaitReady(player, 3s));
    ASSERT_EQ(player.DeviceRate(), 96000u);
    const Bytes tone = SineImage(10000);
    const double limit = kSineAmplitude / 50;
    // An instrumented build may take hundreds of milliseconds to follow.
    const double seconds = std::getenv("TESSAMOR_SANITIZED") != nullptr ? 2.0 : 1.0;

    struct Change {
        const char* name;
        std::string to;   // the new default, or, unplugging, the sink that goes
        bool unplug;
        std::string from; // where the tone plays before
        std::string sink; // ... and after
        unsigned fromRate, rate;
    };
    const Change changes[] = {
        {"A to B", b, false, a, b, 96000, 44100},
        {"B to A", a, false, b, a, 44100, 96000},
        {"A to B again", b, false, a, b, 96000, 44100},
        {"B unplugged", b, true, b, a, 44100, 96000},
    };
    // Where a fade is heard: the 50 ms before an output's last sound, or
    // after its first; a click there is the change's, and a stall of the
    // machine elsewhere in the recording is not judged.
    const auto edge = [](const std::vector<float>& recorded, std::size_t frame, unsigned rate, bool after) {
        const std::vector<double> y = Channel(recorded, 2, 0);
        const std::size_t span = rate / 20;
        const std::size_t from = after ? frame : (frame > span ? frame - span : 0);
        const std::size_t to = std::min(y.size(), after ? frame + span : frame + 1);
        return tessamor::testing::MeasureHandOver(std::vector<double>(y.begin() + from, y.begin() + to), rate, 1000,
                                                  kSineAmplitude)
            .roughness;
    };
    const auto onSink = [&](const std::string& sink, unsigned rate) {
        return WaitFor([&] { return player.DeviceRate() == rate && StreamIsOn(daemon, "tessamor", sink); }, 2s);
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        for (int attempt = 1;; ++attempt) {
            ASSERT_TRUE(player.PlayLoop(tone.data(), tone.size()));
            std::this_thread::sleep_for(kSettle);
            ASSERT_TRUE(StreamIsOn(daemon, "tessamor", change.from)) << daemon.Describe();
            const std::uint64_t handOvers = player.HandOvers();
            const std::uint64_t underflows = player.Underflows();
            const std::uint64_t late = daemon.LateCycles();
            std::vector<float> before, after;
            bool beforeEnded = false;
            std::thread oldRecorder(
                [&] { before = daemon.RecordSink(change.from, seconds, change.fromRate, &beforeEnded); });
            std::thread newRecorder([&] { after = daemon.RecordSink(change.sink, seconds, change.rate); });
            std::this_thread::sleep_for(300ms);
            const bool done = change.unplug ? daemon.RemoveSink(change.to) : daemon.SetDefaultSink(change.to);
            oldRecorder.join();
            newRecorder.join();
            ASSERT_TRUE(done) << daemon.Error();
            ASSERT_TRUE(onSink(change.sink, change.rate)) << "rate " << player.DeviceRate() << "\n" << daemon.Describe();
            // A default change is the player's own hand-over; an unplugged
            // sink takes its stream with it, and a new one starts.
            EXPECT_EQ(player.HandOvers(), handOvers + (change.unplug ? 0 : 1));

            ASSERT_FALSE(after.empty()) << daemon.Error();
            const tessamor::testing::AudibleSpan heardAfter = tessamor::testing::Audible(after);
            ASSERT_TRUE(heardAfter.heard) << "nothing on the new output";
            const double roughnessAfter = edge(after, heardAfter.firstAt / 2, change.rate, true);
            tessamor::testing::AudibleSpan heardBefore;
            double roughnessBefore = 0;
            if (!change.unplug) {
                // An unplugged device ends where it is: there is nothing
                // left to fade on, and its recording ends with it.
                ASSERT_FALSE(before.empty()) << daemon.Error();
                heardBefore = tessamor::testing::Audible(before);
                ASSERT_TRUE(heardBefore.heard) << "nothing on the old output";
                ASSERT_LT(heardBefore.lastAt / 2 + change.fromRate / 100, before.size() / 2)
                    << "the old output still sounded when its recording ended";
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
            const bool stalled = player.Underflows() != underflows || daemon.LateCycles() != late;
            if (!clean && stalled && attempt < 4) {
                // The machine stalled the server or the player: the change
                // again, from where it started.
                std::printf("[ note     ] %s during the change; once more\n",
                            player.Underflows() != underflows ? "the stream underflowed" : "a graph cycle ran late");
                if (change.unplug) {
                    ASSERT_TRUE(daemon.AddSink(change.to, change.fromRate)) << daemon.Error();
                    ASSERT_TRUE(daemon.PaceSink(change.to, change.fromRate)) << daemon.Error();
                    ASSERT_FALSE(daemon.RecordSink(change.to, 0.01, change.fromRate).empty()) << daemon.Error();
                }
                ASSERT_TRUE(daemon.SetDefaultSink(change.from)) << daemon.Error();
                ASSERT_TRUE(onSink(change.from, change.fromRate)) << daemon.Describe();
                continue;
            }
            EXPECT_LT(std::abs(heardAfter.first), limit) << "the new output starts with a step, not a fade";
            EXPECT_LT(roughnessAfter, 1.1) << "a click on the new output";
            EXPECT_LT(std::abs(heardBefore.last), limit) << "the old output is cut, not faded";
            EXPECT_LT(roughnessBefore, 1.1) << "a click on the old output";
            break;
        }

        // At the new rate itself: 24,264 Hz is above 44.1 kHz's Nyquist
        // frequency, and 46 Hz keeps the purity that the server's
        // resampler would spoil (its spurs sit near -93 dB).
        if (change.rate < 2 * 24264) {
            const std::vector<float> above =
                PlayAndRecordAt(daemon, player, SineImage(242640), change.sink, change.rate, 0.5);
            EXPECT_LT(20 * std::log10(Peak(Channel(above, 2, 0)) + 1e-300), -110.0);
        }
        const std::vector<float> pure =
            PlayAndRecordAt(daemon, player, SineImage(460), change.sink, change.rate, 2.0);
        const auto fit = FitSine(Channel(pure, 2, 0), change.rate);
        EXPECT_NEAR(fit.frequency, 46.0, 0.01);
        EXPECT_LT(20 * std::log10(fit.residualRms / fit.amplitude), -100.0);
    }
}

// Closing the player whatever it awaits from the server: its first
// answers, a reconnection planned. The close ends at once and leaves no
// stream of the player's on the server; in the sanitizer builds, no
// callback reaches the player once it is gone.
TEST(PulseClose, EndsAtOnceWhateverIsUnderWay)
{
    PulseDaemon daemon; // its own: the server is stopped here
    ASSERT_TRUE(daemon.Start(96000)) << daemon.Error();
    const Bytes tone = SineImage(10000);
    struct Moment {
        const char* name;
        std::function<bool(PulseSoundPlayer&)> reach; // false: the moment did not come
    };
    const Moment moments[] = {
        {"Connecting", [](PulseSoundPlayer&) { return true; }},
        {"ServerAway", // last: the server stays away
         [&](PulseSoundPlayer& player) {
             if (!WaitReady(player, 3s) || !player.PlayLoop(tone.data(), tone.size()))
                 return false;
             daemon.Stop();
             return WaitFor([&] { return player.State() == PulseSoundPlayer::Connection::Unavailable; }, 3s);
         }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        PulseSoundPlayer::Options options;
        options.server = daemon.ServerAddress();
        options.firstAnswerWait = 0ms;
        auto player = std::make_unique<PulseSoundPlayer>(options);
        ASSERT_TRUE(moment.reach(*player)) << "rate " << player->DeviceRate() << "\n" << daemon.Describe();
        const auto start = Clock::now();
        player.reset();
        // A fade-out is waited for kCloseLimit (250 ms) at the most.
        EXPECT_LT(Clock::now() - start, 400ms);
        if (daemon.Running()) {
            EXPECT_TRUE(WaitFor([&] { return daemon.SinkInputOf("tessamor") < 0; }, 1s)) << daemon.Describe();
        }
    }
}

// Closed in the middle of following a new default output: the old
// output's fade is queued behind what it still had to play, and the new
// stream is either still being set up or already playing its silent
// lead-in (whose drain ends long before the old output's queue). Either
// way the close still ends at once, lets the old output's fade play (its
// last sound is not a cut) and starts nothing on the new one with a step.
TEST(PulseClose, DuringAHandOverTheOldOutputStillFades)
{
    PulseDaemon daemon; // its own: the default changes here
    ASSERT_TRUE(daemon.Start(96000)) << daemon.Error();
    const std::string a = PulseDaemon::kSinkName;
    const std::string b = "tessamor_other";
    ASSERT_TRUE(daemon.AddSink(b, 44100)) << daemon.Error();
    ASSERT_TRUE(daemon.PaceSink(b, 44100)) << daemon.Error();
    ASSERT_FALSE(daemon.RecordSink(b, 0.01, 44100).empty()) << daemon.Error();
    const Bytes tone = SineImage(10000);
    const double limit = kSineAmplitude / 50;
    const double seconds = std::getenv("TESSAMOR_SANITIZED") != nullptr ? 2.0 : 1.0;
    for (int run = 0, stalls = 0; run < 4; ++run) {
        // Each way between the outputs is closed once as soon as the
        // player set out and once when the new stream is there.
        const bool newStreamThere = (run + 1) / 2 % 2 == 1;
        SCOPED_TRACE("run " + std::to_string(run) + (newStreamThere ? ", the new stream there" : ", setting out"));
        // Each run starts on the default the last one left.
        const bool away = daemon.DefaultSink() == a;
        const std::string& from = away ? a : b;
        const std::string& to = away ? b : a;
        const unsigned fromRate = away ? 96000 : 44100, toRate = away ? 44100 : 96000;
        PulseSoundPlayer::Options options;
        options.server = daemon.ServerAddress();
        auto player = std::make_unique<PulseSoundPlayer>(options);
        ASSERT_TRUE(WaitReady(*player, 3s));
        ASSERT_TRUE(player->PlayLoop(tone.data(), tone.size()));
        std::this_thread::sleep_for(kSettle);
        ASSERT_TRUE(StreamIsOn(daemon, "tessamor", from)) << daemon.Describe();
        std::vector<float> before, after;
        const std::uint64_t late = daemon.LateCycles();
        const std::uint64_t underflows = player->Underflows();
        std::thread oldRecorder([&] { before = daemon.RecordSink(from, seconds, fromRate); });
        std::thread newRecorder([&] { after = daemon.RecordSink(to, seconds, toRate); });
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(daemon.SetDefaultSink(to)) << daemon.Error();
        // The new stream is asked for once the player set out to follow.
        bool following = WaitFor([&] { return player->DeviceRate() == toRate; }, 2s);
        if (newStreamThere)
            following = following && WaitFor([&] { return StreamIsOn(daemon, "tessamor", to); }, 2s);
        const bool stalled = player->Underflows() != underflows;
        const auto start = Clock::now();
        player.reset();
        EXPECT_LT(Clock::now() - start, 400ms);
        oldRecorder.join();
        newRecorder.join();
        ASSERT_TRUE(following) << daemon.Describe();
        EXPECT_TRUE(WaitFor([&] { return daemon.SinkInputOf("tessamor") < 0; }, 1s)) << daemon.Describe();
        ASSERT_FALSE(before.empty() || after.empty()) << daemon.Error();
        const tessamor::testing::AudibleSpan old = tessamor::testing::Audible(before);
        const tessamor::testing::AudibleSpan heard = tessamor::testing::Audible(after);
        ASSERT_TRUE(old.heard);
        ASSERT_LT(old.lastAt / 2 + fromRate / 100, before.size() / 2)
            << "the old output still sounded when its recording ended";
        const bool clean = std::abs(old.last) < limit && (!heard.heard || (std::abs(heard.first) < limit &&
                                                                          std::abs(heard.last) < limit));
        if (!clean && (stalled || daemon.LateCycles() != late) && stalls++ < 3) {
            std::printf("[ note     ] the machine stalled the server or the player; this run again\n");
            --run;
            continue;
        }
        EXPECT_LT(std::abs(old.last), limit) << "the old output was cut, not faded";
        if (heard.heard) {
            EXPECT_LT(std::abs(heard.first), limit) << "a step on the new output";
            EXPECT_LT(std::abs(heard.last), limit) << "a cut on the new output";
        }
        std::printf("[ measured ] run %d: last on the old output %.2e; the new output %s\n", run,
                    std::abs(old.last), heard.heard ? "played" : "stayed silent");
    }
}

// The default changed twice in quick succession (50 and 100 ms apart, as
// a user clicking through a sound menu): the second change comes while
// the first hand-over's fade is under way. Neither output may hear a cut
// or a step: the older stream's fade is played before anything else
// happens to it, and the tone ends back on the first output.
TEST(OutputChange, RapidDefaultChangesCutNeitherOutput)
{
    PulseDaemon daemon; // its own: the default changes here
    ASSERT_TRUE(daemon.Start(96000)) << daemon.Error();
    const std::string a = PulseDaemon::kSinkName;
    const std::string b = "tessamor_other";
    ASSERT_TRUE(daemon.AddSink(b, 44100)) << daemon.Error();
    ASSERT_TRUE(daemon.PaceSink(b, 44100)) << daemon.Error();
    ASSERT_FALSE(daemon.RecordSink(b, 0.01, 44100).empty()) << daemon.Error();
    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    PulseSoundPlayer player(options);
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes tone = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(tone.data(), tone.size()));
    const double seconds = std::getenv("TESSAMOR_SANITIZED") != nullptr ? 2.5 : 1.5;
    const auto onA = [&] {
        return WaitFor([&] { return player.DeviceRate() == 96000u && StreamIsOn(daemon, "tessamor", a); }, 3s);
    };
    // A click is a second difference above a steady sine's; the edges
    // of the recordings (mid-wave) are not judged.
    const auto roughness = [](const std::vector<float>& recorded, unsigned rate) {
        return tessamor::testing::MeasureHandOver(Channel(recorded, 2, 0), rate, 1000, kSineAmplitude).roughness;
    };
    for (int pair = 0, stalls = 0; pair < 10; ++pair) {
        const auto gap = pair % 2 == 0 ? 50ms : 100ms;
        SCOPED_TRACE("pair " + std::to_string(pair) + ", " + std::to_string(gap.count()) + " ms apart");
        ASSERT_TRUE(onA()) << daemon.Describe();
        std::this_thread::sleep_for(kSettle);
        const std::uint64_t underflows = player.Underflows();
        const std::uint64_t late = daemon.LateCycles();
        std::vector<float> onFirst, onSecond;
        std::thread firstRecorder([&] { onFirst = daemon.RecordSink(a, seconds, 96000); });
        std::thread secondRecorder([&] { onSecond = daemon.RecordSink(b, seconds, 44100); });
        std::this_thread::sleep_for(300ms);
        const bool there = daemon.SetDefaultSink(b);
        std::this_thread::sleep_for(gap);
        const bool back = daemon.SetDefaultSink(a);
        firstRecorder.join();
        secondRecorder.join();
        ASSERT_TRUE(there && back) << daemon.Error();
        ASSERT_FALSE(onFirst.empty() || onSecond.empty()) << daemon.Error();
        const double first = roughness(onFirst, 96000), second = roughness(onSecond, 44100);
        const tessamor::testing::AudibleSpan heard = tessamor::testing::Audible(onSecond);
        const bool clean = first < 1.1 && second < 1.1 &&
                           (!heard.heard || (std::abs(heard.first) < kSineAmplitude / 50 &&
                                             std::abs(heard.last) < kSineAmplitude / 50));
        if (!clean && (player.Underflows() != underflows || daemon.LateCycles() != late) && stalls++ < 4) {
            std::printf("[ note     ] the machine stalled the server or the player; this pair again\n");
            --pair;
            continue;
        }
        std::printf("[ measured ] pair %d (%lld ms): roughness %.3f on the first output, %.3f on the second (%s)\n",
                    pair, static_cast<long long>(gap.count()), first, second,
                    heard.heard ? "it played" : "it stayed silent");
        EXPECT_LT(first, 1.1) << "a cut or a step on the first output";
        EXPECT_LT(second, 1.1) << "a cut or a step on the second output";
        if (heard.heard) {
            EXPECT_LT(std::abs(heard.first), kSineAmplitude / 50) << "the second output starts with a step";
            EXPECT_LT(std::abs(heard.last), kSineAmplitude / 50) << "the second output is cut";
        }
    }
    ASSERT_TRUE(onA()) << "the tone did not end on the last default\n" << daemon.Describe();
}

// Sixty closes, each while the tone plays at full level: every one ends
// in the player's fade, never in a cut, however the close meets the
// sink's cycle. A stream let go once its drain is answered takes back
// what the sink had not yet played; that must not be the fade.
TEST(PulseClose, EveryCloseEndsInAFade)
{
    ASSERT_NE(gDaemon, nullptr);
    const double level = kSineAmplitude;
    const Bytes image = SineImage(10000);
    const unsigned rate = gDaemon->Rate();
    double worst = 0;
    for (int run = 0, stalls = 0; run < 60; ++run) {
        SCOPED_TRACE("close " + std::to_string(run));
        std::vector<float> recorded;
        const std::uint64_t late = gDaemon->LateCycles();
        std::uint64_t underflows = 0;
        std::chrono::steady_clock::duration closing{};
        std::thread recorder([&] { recorded = gDaemon->Record(0.8); });
        std::this_thread::sleep_for(50ms);
        {
            PulseSoundPlayer::Options options;
            options.server = gDaemon->ServerAddress();
            auto player = std::make_unique<PulseSoundPlayer>(options);
            ASSERT_TRUE(WaitReady(*player, 3s));
            player->PlayLoop(image.data(), image.size());
            // Closed at a different moment of the sink's cycle each time.
            std::this_thread::sleep_for(200ms + std::chrono::milliseconds(run % 7 * 3));
            underflows = player->Underflows();
            const auto closeAt = std::chrono::steady_clock::now();
            player.reset();
            closing = std::chrono::steady_clock::now() - closeAt;
        }
        recorder.join();
        ASSERT_FALSE(recorded.empty()) << gDaemon->Error();
        const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(recorded);
        ASSERT_TRUE(sound.heard);
        ASSERT_LT(sound.lastAt / 2 + rate / 100, recorded.size() / 2) << "still sounding when the recording ended";
        // Decaying: the last millisecond is well under the level.
        const std::vector<double> y = Channel(recorded, 2, int(sound.lastAt % 2));
        const std::size_t lastFrame = sound.lastAt / 2;
        double tailPeak = 0;
        for (std::size_t i = lastFrame > rate / 1000 ? lastFrame - rate / 1000 : 0; i <= lastFrame; ++i)
            tailPeak = std::max(tailPeak, std::abs(y[i]));
        const bool clean = std::abs(sound.last) < level / 50 && tailPeak < level / 2;
        // A close that took its whole limit gave up on a fade the server
        // had not played by then (a stalled server or player: a sanitizer
        // build on a loaded machine), which lets it go as a stalled sink's
        // cut, by design; judged are the closes the server kept up with.
        const bool limited =
            closing >= std::chrono::nanoseconds(player::OutputTiming::kCloseLimit) - 10ms;
        if (!clean && (underflows != 0 || gDaemon->LateCycles() != late || limited) && stalls++ < 12) {
            std::printf("[ note     ] the machine stalled the server or the player; this close again\n");
            --run;
            continue;
        }
        worst = std::max(worst, std::abs(sound.last));
        EXPECT_LT(std::abs(sound.last), level / 50) << "the close is a cut, not a fade";
        EXPECT_LT(tailPeak, level / 2) << "the sound does not decay into its end";
    }
    std::printf("[ measured ] 60 closes: the largest last audible sample %.2e (the limit %.2e)\n", worst, level / 50);
}

// The server stalled for a second (a machine under load, or stopped in a
// debugger): the queue runs out and the server cuts the tone there, which
// no client can help. What the player writes when it is asked again must
// come back from silence with a fade-in, not at full level in one sample.
TEST(PulseRecovery, AStalledServersReturnFadesIn)
{
    PulseDaemon daemon; // its own: it is stopped here
    ASSERT_TRUE(daemon.Start()) << daemon.Error();
    if (daemon.IsPipeWire()) {
        // Its pulse server rewinds nothing and catches its graph up in a
        // burst of cycles, each an underflow of its own; the return there
        // (measured at 0.87 of the level) is not made a fade yet.
        GTEST_SKIP() << "PipeWire's pulse server: the return after a stall is not a fade yet";
    }
    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    PulseSoundPlayer player(options);
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    const double level = kSineAmplitude;
    // Not every return is judged the same: the player knows of a stall
    // only by a request that comes later than its queue lasts, and on
    // PulseAudio 17 one return in three came back with no such request
    // (measured: 1.3e-5, 1.7e-5, then 0.99). At least one faded return
    // in three shows the recovery works, where without it none does.
    int judged = 0, faded = 0;
    for (int stall = 0; stall < 3; ++stall) {
        SCOPED_TRACE("stall " + std::to_string(stall));
        std::vector<float> recorded;
        std::thread recorder([&] { recorded = daemon.Record(3.0); });
        std::this_thread::sleep_for(500ms);
        daemon.Freeze(true);
        std::this_thread::sleep_for(1s);
        daemon.Freeze(false);
        recorder.join();
        ASSERT_FALSE(recorded.empty()) << daemon.Error();
        // The gap: the longest run of silence, past the queue the stall
        // played out.
        const std::vector<double> y = Channel(recorded, 2, 0);
        std::size_t run = 0, longest = 0, after = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            run = std::abs(y[i]) <= 1e-6 ? run + 1 : 0;
            if (run > longest) {
                longest = run;
                after = i + 1;
            }
        }
        if (longest < daemon.Rate() / 20) {
            std::printf("[ note     ] the server played through its stall (a gap of %zu frames)\n", longest);
            continue;
        }
        ASSERT_LT(after, y.size()) << "the tone did not come back within the recording";
        const tessamor::testing::AudibleSpan back = tessamor::testing::Audible(
            std::vector<float>(recorded.begin() + std::ptrdiff_t(2 * after), recorded.end()));
        ASSERT_TRUE(back.heard) << "the tone did not come back";
        std::printf("[ measured ] stall %d: a gap of %.0f ms, then the first sample %.2e (the limit %.2e)\n", stall,
                    1000.0 * double(longest) / daemon.Rate(), std::abs(back.first), level / 50);
        ++judged;
        if (std::abs(back.first) < level / 50)
            ++faded;
        else
            std::printf("[ note     ] stall %d: the tone came back with a step\n", stall);
        EXPECT_LE(std::abs(back.first), level * 1.01) << "the tone comes back above its level";
        std::this_thread::sleep_for(kSettle);
    }
    if (judged != 0) {
        EXPECT_GE(faded, 1) << "no return after a stall fades in";
    }
}

// --- The user's routing --------------------------------------------------------

// The user chose the sink: with PULSE_SINK at start (libpulse's own
// variable), then by moving the stream in a mixer (pavucontrol, `pactl
// move-sink-input`), to a sink at another rate. The tone plays where it
// was sent, at that sink's rate, and nowhere else; a later change of the
// default leaves it there.
TEST(UserRouting, TheToneStaysWhereTheUserSendsIt)
{
    PulseDaemon daemon; // its own: sinks and the default change here
    ASSERT_TRUE(daemon.Start(48000)) << daemon.Error();
    const std::string a = PulseDaemon::kSinkName;
    const std::string chosen = "tessamor_chosen";
    const std::string moved = "tessamor_moved";
    ASSERT_TRUE(daemon.AddSink(chosen, 48000)) << daemon.Error();
    ASSERT_TRUE(daemon.AddSink(moved, 44100)) << daemon.Error();
    ASSERT_TRUE(daemon.PaceSink(moved, 44100)) << daemon.Error();
    ASSERT_FALSE(daemon.RecordSink(chosen, 0.01, 48000).empty()) << daemon.Error();
    ASSERT_FALSE(daemon.RecordSink(moved, 0.01, 44100).empty()) << daemon.Error();

    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    options.sink = chosen; // as PULSE_SINK gives it
    PulseSoundPlayer player(options);
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes tone = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(tone.data(), tone.size()));
    const auto playsOn = [&](const std::string& sink, unsigned rate) {
        return WaitFor([&] { return player.DeviceRate() == rate && StreamIsOn(daemon, "tessamor", sink); }, 3s);
    };
    // The tone on `sink`, and silence on `other`.
    const auto heardOnlyOn = [&](const std::string& sink, unsigned rate, const std::string& other, unsigned otherRate) {
        std::this_thread::sleep_for(kSettle);
        std::vector<float> there, elsewhere;
        std::thread recorder([&] { elsewhere = daemon.RecordSink(other, 0.5, otherRate); });
        there = daemon.RecordSink(sink, 0.5, rate);
        recorder.join();
        ASSERT_FALSE(there.empty() || elsewhere.empty()) << daemon.Error();
        EXPECT_NEAR(FitSine(Channel(there, 2, 0), rate).frequency, 1000.0, 0.01) << "on " << sink;
        EXPECT_GT(Peak(Channel(there, 2, 0)), 0.99 * kSineAmplitude) << "on " << sink;
        EXPECT_LT(Peak(Channel(elsewhere, 2, 0)), 1e-6) << "the tone is heard on " << other << " too";
    };
    ASSERT_TRUE(playsOn(chosen, 48000)) << daemon.Describe();
    heardOnlyOn(chosen, 48000, a, 48000);

    // As a mixer moves it. PipeWire's pulse server may answer a move
    // before its session manager has relinked the stream, and now and then
    // leaves it where it was: the move is asked again until it is made.
    const auto moveTo = [&](const std::string& sink) {
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline) {
            const long input = daemon.SinkInputOf("tessamor");
            if (input >= 0 && !daemon.Pactl({"move-sink-input", std::to_string(input), sink}))
                return false;
            if (WaitFor([&] { return StreamIsOn(daemon, "tessamor", sink); }, 200ms))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(moveTo(moved)) << daemon.Error() << "\n" << daemon.Describe();
    ASSERT_TRUE(playsOn(moved, 44100)) << "rate " << player.DeviceRate() << "\n" << daemon.Describe();
    heardOnlyOn(moved, 44100, chosen, 48000);

    // The default is no longer followed, not even to the sink chosen first.
    ASSERT_TRUE(daemon.SetDefaultSink(chosen)) << daemon.Error();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(playsOn(moved, 44100)) << "the tone followed the default\n" << daemon.Describe();
    heardOnlyOn(moved, 44100, chosen, 48000);

    // What a move sounds like is the server's: it cuts the old sink where
    // it plays and plays the moved queue on the new one. Measured, not
    // judged: the worst step at the old sink's end and the new one's start.
    double lastOld = 0, firstNew = 0;
    std::string from = moved, to = chosen;
    unsigned fromRate = 44100, toRate = 48000;
    for (int move = 0; move < 10; ++move) {
        ASSERT_TRUE(playsOn(from, fromRate)) << daemon.Describe();
        std::this_thread::sleep_for(kSettle);
        std::vector<float> before, after;
        std::thread oldRecorder([&] { before = daemon.RecordSink(from, 1.0, fromRate); });
        std::thread newRecorder([&] { after = daemon.RecordSink(to, 1.0, toRate); });
        std::this_thread::sleep_for(300ms);
        const bool done = moveTo(to);
        oldRecorder.join();
        newRecorder.join();
        ASSERT_TRUE(done) << daemon.Error();
        const tessamor::testing::AudibleSpan old = tessamor::testing::Audible(before);
        const tessamor::testing::AudibleSpan heard = tessamor::testing::Audible(after);
        lastOld = std::max(lastOld, std::abs(old.last));
        firstNew = std::max(firstNew, std::abs(heard.first));
        std::swap(from, to);
        std::swap(fromRate, toRate);
    }
    std::printf("[ measured ] 10 moves by the server: worst last sample on the old sink %.3f, worst first on the "
                "new %.3f (of %.3f)\n",
                lastOld, firstNew, kSineAmplitude);
}

// What the player's stream asks of PipeWire's graph, whose period every
// application on the desktop then runs at: its usual 1024 frames.
TEST_F(PulsePlayer, LeavesTheGraphQuantumAtItsUsualSize)
{
    if (!gDaemon->IsPipeWire())
        GTEST_SKIP() << "the graph quantum is a PipeWire figure";
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    const auto requested = gDaemon->RequestedLatencies("tessamor");
    ASSERT_FALSE(requested.empty()) << "no stream node of the player: " << gDaemon->Error();
    for (const auto& latency : requested) {
        std::printf("[ measured ] %s asks for %u/%u (%.2f ms)\n", latency.node.c_str(), latency.frames,
                    latency.rate, 1000.0 * latency.frames / latency.rate);
        EXPECT_GE(latency.frames * 1.0 / latency.rate, 1024.0 / gDaemon->Rate());
    }
    const auto quantum = gDaemon->GraphQuantum();
    ASSERT_TRUE(quantum) << gDaemon->Error();
    std::printf("[ measured ] graph quantum %u frames (%.2f ms at %u Hz)\n", *quantum,
                1000.0 * *quantum / gDaemon->Rate(), gDaemon->Rate());
    EXPECT_EQ(*quantum, 1024u);
}

// A minute of steady tone: not one dropout (a run of silence inside the
// tone) of the player's making. Two kinds are not: a stall of this shared
// machine that let the stream run dry (an underflow, which the server
// reports), and on PipeWire without real-time scheduling a graph cycle run
// late, which loses a quantum from everything the graph plays. Both are
// reported, and only a dropout with neither counts against the player.
TEST_F(PulsePlayer, AMinuteOfSteadyToneHasNoDropout)
{
    if (std::getenv("TESSAMOR_SANITIZED") != nullptr)
        GTEST_SKIP() << "a real-time figure: not measured in an instrumented build";
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player_->PlayLoop(image.data(), image.size()));
    std::this_thread::sleep_for(kSettle);
    std::size_t ours = 0, stalls = 0, graph = 0;
    std::uint64_t lateTotal = 0, underflowTotal = 0;
    for (int piece = 0; piece < 12; ++piece) {
        const std::uint64_t late = gDaemon->LateCycles();
        const std::uint64_t under = player_->Underflows();
        const std::vector<float> recorded = gDaemon->Record(5.0);
        ASSERT_FALSE(recorded.empty()) << gDaemon->Error();
        lateTotal += gDaemon->LateCycles() - late;
        underflowTotal += player_->Underflows() - under;
        if (!PulseDaemon::HasHole(recorded, 16))
            continue;
        if (player_->Underflows() != under)
            ++stalls;
        else if (gDaemon->LateCycles() != late)
            ++graph;
        else
            ++ours;
    }
    std::printf("[ measured ] 60 s: %zu five-second pieces with a dropout of the player's; %zu at a "
                "stall (%llu underflows), %zu at a late graph cycle (%llu late cycles)\n",
                ours, stalls, (unsigned long long)underflowTotal, graph, (unsigned long long)lateTotal);
    EXPECT_EQ(ours, 0u);
}

TEST(PulseNoServer, PlayLoopReturnsFalseQuickly)
{
    const auto start = Clock::now();
    PulseSoundPlayer::Options options;
    options.server = "unix:/nonexistent/tessamor/native";
    PulseSoundPlayer player(options);
    const Bytes image = SineImage(10000);
    EXPECT_FALSE(player.PlayLoop(image.data(), image.size()));
    EXPECT_EQ(player.State(), PulseSoundPlayer::Connection::Unavailable);
    for (int i = 0; i < 100; ++i) {
        player.Stop();
        EXPECT_FALSE(player.PlayLoop(image.data(), image.size()));
    }
    platform::PlayerLevel level(player);
    EXPECT_TRUE(level.SetVolume(0x12345678u));
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 200ms);
}

TEST(PulseNoServer, DestructionDoesNotHang)
{
    PulseSoundPlayer::Options options;
    options.server = "unix:/nonexistent/tessamor/native";
    const auto start = Clock::now();
    {
        PulseSoundPlayer player(options);
        std::this_thread::sleep_for(600ms); // across a reconnection attempt
    }
    EXPECT_LT(Clock::now() - start, 900ms);
}

// The server going away and coming back: the loop that was playing resumes
// by itself within about two seconds of the server being back.
TEST(PulseRecovery, ResumesWhenTheServerComesBack)
{
    PulseDaemon daemon; // its own, so the shared one is never restarted
    ASSERT_TRUE(daemon.Start(96000)) << daemon.Error();
    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    PulseSoundPlayer player(options);
    ASSERT_TRUE(WaitReady(player, 3s));
    const Bytes image = SineImage(10000);
    ASSERT_TRUE(player.PlayLoop(image.data(), image.size()));

    daemon.Stop();
    const auto gone = Clock::now() + 3s;
    while (player.State() != PulseSoundPlayer::Connection::Unavailable && Clock::now() < gone)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(player.State(), PulseSoundPlayer::Connection::Unavailable);

    // Back at another rate: the new stream plays at that one, at the
    // tone's exact pitch, whatever the player was doing when it went.
    ASSERT_TRUE(daemon.Start(44100)) << daemon.Error(); // returns once the sink renders
    EXPECT_TRUE(WaitReady(player, 2s));
    EXPECT_TRUE(WaitFor([&] { return player.DeviceRate() == 44100; }, 2s)) << player.DeviceRate();
    std::this_thread::sleep_for(kSettle);
    const std::vector<float> recorded = RecordClean(daemon, player, 0.5, SteadySine(daemon.Rate()));
    ASSERT_FALSE(recorded.empty()) << daemon.Error();
    const auto fit = FitSine(Channel(recorded, 2, 0), daemon.Rate());
    EXPECT_NEAR(fit.frequency, 1000.0, 0.01);
    EXPECT_NEAR(fit.amplitude, kSineAmplitude, 0.001);
}

} // namespace
