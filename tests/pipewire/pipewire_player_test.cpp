// The native PipeWire player against a real daemon (pipewire, wireplumber
// and pipewire-pulse in a private folder): what reaches the null sink,
// recorded from its monitor.
#include "platform/pipewire/PipeWireSoundPlayer.h"
#include "platform/pipewire/PipeWireWaveOutLevel.h"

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

#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"
#include "tests/support/waiting.h"
#include "tests/synth/wav_builder.h"

namespace {

using loopsynth::test::Bytes;
using loopsynth::test::SineImage;
using platform::PipeWireSoundPlayer;
using tessamor::testing::Channel;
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

// Records `seconds` of what `record` returns, again if the stream was
// starved or a late graph cycle lost a quantum meanwhile (a stall of this
// shared machine, not what is measured), up to a few times.
std::vector<float> RecordClean(SoundServer& server, const PipeWireSoundPlayer& player,
                               const std::function<std::vector<float>()>& record)
{
    std::vector<float> recorded;
    const int attempts = std::getenv("TESSAMOR_SANITIZED") != nullptr ? 8 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint64_t before = player.Underflows();
        const std::uint64_t late = server.LateCycles();
        recorded = record();
        EXPECT_FALSE(recorded.empty()) << server.Error();
        if (player.Underflows() == before && !server.LostQuantum(late, recorded))
            return recorded;
        std::printf("[ note     ] the machine stalled during a recording; recording again\n");
    }
    ADD_FAILURE() << "every recording stalled";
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
        return RecordClean(*gServer, *player_, [&] { return gServer->Record(seconds); });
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
        EXPECT_NEAR(fit.frequency, hz, 0.01) << "channel " << ch;
        EXPECT_NEAR(20 * std::log10(fit.amplitude / kSineAmplitude), 0.0, 0.05) << "channel " << ch;
        EXPECT_LT(fit.residualRms, 1e-5) << "channel " << ch;
        std::printf("[ measured ] %.0f Hz ch%d: %.8f Hz, amplitude %.7f, residual %.2g\n", hz, ch,
                    fit.frequency, fit.amplitude, fit.residualRms);
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, PipeWirePitch, ::testing::Values(46.0, 1000.0, 24264.0),
                         [](const auto& info) { return std::to_string(int(info.param)) + "Hz"; });

struct LevelRow {
    const char* name;
    std::uint32_t word;
};

class PipeWireLevel : public PipeWirePlayer, public ::testing::WithParamInterface<LevelRow> {};

TEST_P(PipeWireLevel, IsImageAmplitudeTimesLevel)
{
    const std::uint32_t word = GetParam().word;
    platform::PipeWireWaveOutLevel level(*player_);
    ASSERT_TRUE(level.SetVolume(word));
    std::uint32_t readBack = 0;
    ASSERT_TRUE(level.GetVolume(readBack));
    EXPECT_EQ(readBack, word);
    const std::vector<float> recorded = PlayAndRecord(SineImage(10000), 0.5);
    ASSERT_FALSE(recorded.empty());
    const double gains[2] = {(word & 0xffff) / 65535.0, (word >> 16) / 65535.0};
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<double> y = Channel(recorded, 2, ch);
        if (gains[ch] == 0.0) {
            EXPECT_EQ(Peak(y), 0.0) << "channel " << ch;
            continue;
        }
        const auto fit = FitSine(y, gServer->Rate());
        EXPECT_NEAR(20 * std::log10(fit.amplitude / (kSineAmplitude * gains[ch])), 0.0, 0.05) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PipeWireLevel,
                         ::testing::Values(LevelRow{"Full", 0xFFFFFFFFu}, LevelRow{"LeftHalfRightQuarter", 0x40008000u},
                                           LevelRow{"LeftSilent", 0xFFFF0000u}, LevelRow{"BothSilent", 0x00000000u}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change is heard at the next cycle or the one after: nothing is
// queued ahead of it. Played 40 ms after the call, a retune, a stop and
// a level change are all there, whole, in what the sink plays.
TEST_F(PipeWirePlayer, ChangesAreHeardWithinTwoCycles)
{
    const Bytes low = SineImage(10000), high = SineImage(30000);
    platform::PipeWireWaveOutLevel level(*player_);
    struct Change {
        const char* name;
        std::function<void()> make;
        double hz, amplitude; // what the sink plays after it (0: silence)
    };
    const Change changes[] = {
        {"retune", [&] { player_->Stop(); player_->PlayLoop(high.data(), high.size()); }, 3000, kSineAmplitude},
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
            platform::PipeWireWaveOutLevel level(*player);
            // As the window does it: one channel at a time, then the loop,
            // without waiting for the stream to be ready.
            level.SetVolume(0xFFFF0000u | kTenth);
            level.SetVolume(kTenth << 16 | kTenth);
            player->Stop();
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
        ASSERT_TRUE(sound.heard) << "nothing was heard";
        EXPECT_LE(sound.peak, limit * (1 + 1e-6));
        EXPECT_GT(sound.peak, limit * 0.99);
        EXPECT_LT(std::abs(sound.first), limit / 50) << "the start is a step, not a fade";
        EXPECT_LT(std::abs(sound.last), limit / 50) << "the close is a cut, not a fade";
        EXPECT_LT(closing, 300ms);
        std::printf("[ measured ] run %d: first audible %.2e, peak/level %.6f, last audible %.2e, close %.1f ms\n",
                    run, std::abs(sound.first), sound.peak / limit, std::abs(sound.last),
                    std::chrono::duration<double, std::milli>(closing).count());
    }
}

// --- Without a daemon ---------------------------------------------------------

TEST(PipeWireNoServer, PlaysSilentlyAndClosesAtOnce)
{
    const auto start = Clock::now();
    {
        PipeWireSoundPlayer player(PipeWireSoundPlayer::Options{"/nonexistent/tessamor/pipewire-0"});
        EXPECT_EQ(player.State(), PipeWireSoundPlayer::Connection::Unavailable);
        const Bytes image = SineImage(10000);
        for (int i = 0; i < 100; ++i) {
            player.Stop();
            EXPECT_FALSE(player.PlayLoop(image.data(), image.size()));
        }
        platform::PipeWireWaveOutLevel level(player);
        EXPECT_TRUE(level.SetVolume(0x12345678u));
        std::this_thread::sleep_for(600ms); // across a reconnection attempt
    }
    EXPECT_LT(Clock::now() - start, 900ms);
    EXPECT_FALSE(PipeWireSoundPlayer::DaemonAnswers("/nonexistent/tessamor/pipewire-0"));
    EXPECT_TRUE(PipeWireSoundPlayer::DaemonAnswers(gServer->PipeWireRemote()));
}

} // namespace
