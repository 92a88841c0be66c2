// The window's own logic on the real sound-server player, hammered: the
// frequency slider's change event raised as fast as this thread can, with
// level changes and rebuilds of the image between, while a recording of the
// sink runs. Then the window closes and the player goes, within a bound.
#include "platform/PlayerLevel.h"
#include "platform/fake/FakeControls.h"
#include "platform/pulse/PulseSoundPlayer.h"
#include "tone/TonePlayer.h"
#include "ui/Form1Design.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/synth/wav_builder.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/signal_analysis.h"
#include "tests/support/waiting.h"

namespace {

using platform::PulseSoundPlayer;
using tessamor::testing::Channel;
using tessamor::testing::FitSine;
using tessamor::testing::PulseDaemon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTableFundamental = loopsynth::test::kSineLoopFundamental;

// The slider band the burst moves in (about 710 Hz to 1850 Hz): narrow
// enough that the click bound below still means something, wide enough
// that every event retunes by up to tens of hertz.
constexpr int kLowPosition = 6500;
constexpr int kHighPosition = 7500;
// Level slider band: audible throughout, so any silence is a gap.
constexpr int kLowVolume = 20000;
constexpr int kHighVolume = 65535;
constexpr int kEvents = 100000;

double Amplitude(int volumePosition)
{
    return kTableFundamental * std::llrint(volumePosition / 5.0) / 65535.0;
}

struct Chunk {
    std::vector<float> samples;
    bool underflowed = false;
};

struct Findings {
    double worstRatio = 0.0; // largest |second difference| / bound
    long clicks = 0;         // samples beyond the bound
    long gaps = 0;           // silent runs of 1 ms or more
    double longestGapMs = 0.0;
    long analysedFrames = 0;
    // Where the first of each was, for the failure message.
    std::string firstClick, firstGap;
    int piece = 0;
};

std::string Where(int piece, std::size_t frame, double rate)
{
    return "piece " + std::to_string(piece) + " at " + std::to_string(frame * 1000.0 / rate) + " ms";
}

// Clicks: a second difference beyond what a sine of the highest amplitude
// in play reaches at the highest pitch in play, plus a new pitch's share,
// with 5 % room (the renderer's glide keeps it within 4 %). Gaps: runs of
// 1 ms or more where the output stays under a twentieth of the smallest
// amplitude in play, which a sine in this band never does for 30 us.
void Analyse(const std::vector<double>& y, double rate, Findings& f)
{
    const double highest = tone::FrequencyForPosition(kHighPosition);
    const double w = 2 * std::numbers::pi * highest / rate;
    const double bound = 1.05 * Amplitude(kHighVolume) * (w * w + w * w);
    const double quiet = Amplitude(kLowVolume) / 20;
    const std::size_t gapFrames = std::size_t(rate / 1000.0);
    // A fresh recording stream may start mid-block: its first 10 ms are left out.
    const std::size_t first = std::size_t(rate / 100.0);
    std::size_t silent = 0;
    for (std::size_t n = first; n + 1 < y.size(); ++n) {
        const double d2 = std::abs(y[n - 1] - 2 * y[n] + y[n + 1]);
        f.worstRatio = std::max(f.worstRatio, d2 / bound);
        if (d2 > bound && f.clicks++ == 0)
            f.firstClick = Where(f.piece, n, rate);
        if (std::abs(y[n]) < quiet) {
            if (++silent == gapFrames && f.gaps++ == 0)
                f.firstGap = Where(f.piece, n + 1 - gapFrames, rate);
        } else {
            f.longestGapMs = std::max(f.longestGapMs, silent * 1000.0 / rate);
            silent = 0;
        }
    }
    f.longestGapMs = std::max(f.longestGapMs, silent * 1000.0 / rate);
    f.analysedFrames += long(y.size() - first);
}

TEST(Stress, HundredThousandFrequencyEventsWhileTheTonePlays)
{
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Error();

    auto player = std::make_unique<PulseSoundPlayer>();
    auto level = std::make_unique<platform::PlayerLevel>(*player);
    fake::Window window;
    auto form = std::make_unique<TForm1>(window, *player, *level);
    auto& freq = static_cast<fake::TrackBar&>(*form->FreqTrackBar);
    auto& vol = static_cast<fake::TrackBar&>(*form->VolTrackbar);

    window.Show();
    freq.UserScroll(kLowPosition);
    vol.UserScroll(kHighVolume);
    ASSERT_TRUE(tessamor::testing::WaitReady(*player, 5s));
    std::this_thread::sleep_for(200ms);

    // Recorded in quarter-second pieces from another thread, each marked
    // when the server ran out of the player's audio meanwhile, or (PipeWire
    // without real-time scheduling) a graph cycle ran late and lost a
    // quantum from everything it plays: a stall of this machine, not a
    // fault of the player, so it is reported, not judged.
    std::atomic<bool> burstOver{false};
    std::vector<Chunk> chunks;
    std::thread recorder([&] {
        bool last = false;
        while (!last) {
            last = burstOver.load();
            const std::uint64_t before = player->Underflows();
            const std::uint64_t late = daemon.LateCycles();
            Chunk chunk{daemon.Record(0.25), false};
            chunk.underflowed = player->Underflows() != before || daemon.LostQuantum(late, chunk.samples);
            chunks.push_back(std::move(chunk));
        }
    });
    std::this_thread::sleep_for(100ms);

    std::minstd_rand random(20070808);
    int position = kLowPosition;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        // A drag: small steps, now and then a jump as a click in the track does.
        if (i % 50 == 0)
            position = kLowPosition + int(random() % (kHighPosition - kLowPosition + 1));
        else
            position = std::clamp(position + int(random() % 81) - 40, kLowPosition, kHighPosition);
        freq.UserScroll(position);

        if (i % 7 == 3)
            vol.UserScroll(kLowVolume + int(random() % (kHighVolume - kLowVolume + 1)));
        if (i % 101 == 5)
            (vol.Position() > kLowVolume ? form->Button1 : form->Button2)->OnClick(form->Button1);
        if (i % 997 == 11)
            form->SineBtnClick(form->Button1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    burstOver.store(true);
    recorder.join();

    // Close, then the player goes; a deadlock in either would hang here,
    // so a watchdog ends the process instead.
    std::atomic<bool> closed{false};
    std::thread watchdog([&] {
        const auto limit = Clock::now() + 20s;
        while (!closed.load()) {
            if (Clock::now() > limit) {
                std::fprintf(stderr, "the window's close or the player's destruction hung\n");
                std::abort();
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto closing = Clock::now();
    window.Close();
    form.reset();
    level.reset();
    player.reset();
    const double closeSeconds = std::chrono::duration<double>(Clock::now() - closing).count();
    closed.store(true);
    watchdog.join();
    EXPECT_LT(closeSeconds, 5.0) << "closing and destroying the player took too long";

    Findings left, right;
    int judged = 0, skipped = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        ASSERT_FALSE(chunk.samples.empty()) << daemon.Error();
        left.piece = right.piece = int(i);
        if (chunk.underflowed) {
            ++skipped;
            continue;
        }
        ++judged;
        Analyse(Channel(chunk.samples, 2, 0), daemon.Rate(), left);
        Analyse(Channel(chunk.samples, 2, 1), daemon.Rate(), right);
    }
    std::printf("[ figures  ] %d events in %.3f s: %.0f events/s; recorded %.2f s in %d pieces "
                "(%d left out for underflows and lost quanta); clicks %ld/%ld, worst %.3f of the bound; "
                "gaps %ld/%ld, longest quiet run %.3f ms; close %.3f s\n",
                kEvents, seconds, kEvents / seconds, left.analysedFrames / double(daemon.Rate()),
                judged + skipped, skipped, left.clicks, right.clicks, std::max(left.worstRatio, right.worstRatio),
                left.gaps, right.gaps, std::max(left.longestGapMs, right.longestGapMs), closeSeconds);
    ASSERT_GT(judged, 0) << "the stream underflowed during every piece of the recording";
    // In an instrumented build the hammering still runs (that is what the
    // sanitizers watch), but its real-time figures mean nothing there.
    if (std::getenv("TESSAMOR_SANITIZED") != nullptr)
        return;
    EXPECT_EQ(left.clicks, 0) << "first: " << left.firstClick;
    EXPECT_EQ(right.clicks, 0) << "first: " << right.firstClick;
    EXPECT_EQ(left.gaps, 0) << "first: " << left.firstGap;
    EXPECT_EQ(right.gaps, 0) << "first: " << right.firstGap;
}

} // namespace
