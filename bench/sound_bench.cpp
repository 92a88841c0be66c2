// What reaches a real sound server: the player (and the real program)
// against a private PulseAudio daemon whose null sink's monitor is
// recorded. Prints one table: each figure as measured, its goal, PASS/MISS.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/PipeWireSoundPlayer.h"
#include "platform/pulse/PulseSoundPlayer.h"
#include "tests/synth/wav_builder.h"
#include "tests/support/X11Session.h"
#include "tests/support/pulse_fixture.h"
#include "tests/support/pulse_streams.h"
#include "tests/support/signal_analysis.h"
#include "tests/support/waiting.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using loopsynth::test::Bytes;
using loopsynth::test::SineImage;
using platform::PulseSoundPlayer;
using tessamor::testing::Channel;
using tessamor::testing::Fft;
using tessamor::testing::FitSine;
using tessamor::testing::PulseDaemon;
using tessamor::testing::SecondDifferenceBound;

constexpr double kPi = std::numbers::pi;
constexpr double kSineAmplitude = loopsynth::test::kSineLoopFundamental;
const double kTones[] = {46, 440, 1000, 10007, 20000};

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// --- the table ---------------------------------------------------------------

struct Row {
    std::string figure, measured, goal;
    int pass; // 1 PASS, 0 MISS, -1 reported only
};
std::vector<Row> gRows;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// The sound server the rows that follow were measured on.
std::string gServer;

// The three ways the tone reaches a sink, side by side in a second table.
enum Way { kPulseAudio, kPipeWirePulse, kNativePipeWire, kWays, kNoWay = -1 };
const char* const kWayNames[kWays] = {"PulseAudio", "pipewire-pulse", "native PipeWire"};
std::vector<std::pair<std::string, std::array<std::string, kWays>>> gCompared;

void Compare(const std::string& figure, int way, std::string value)
{
    if (way < 0 || way >= kWays)
        return;
    auto it = std::find_if(gCompared.begin(), gCompared.end(), [&](const auto& row) { return row.first == figure; });
    if (it == gCompared.end())
        it = gCompared.insert(gCompared.end(), {figure, {}});
    it->second[std::size_t(way)] = std::move(value);
}

void Add(std::string figure, std::string measured, std::string goal, int pass)
{
    if (!gServer.empty())
        figure = gServer + ": " + figure;
    std::printf("  %-44s %-40s %s\n", figure.c_str(), measured.c_str(), pass < 0 ? "" : pass ? "PASS" : "MISS");
    std::fflush(stdout);
    gRows.push_back({std::move(figure), std::move(measured), std::move(goal), pass});
}

// --- a recorder whose samples have a time ------------------------------------

// Records the monitor in 1 ms reads on its own thread and notes when each
// read returned. The earliest (arrival - position / rate) over all reads is
// when the monitor delivers a sample at the soonest: sample n is taken to
// reach the sink at origin + n / rate. How much later the other reads came
// is the mapping's own uncertainty.
class TimedRecorder {
public:
    explicit TimedRecorder(const PulseDaemon& daemon) : TimedRecorder(daemon, PulseDaemon::kSinkName, daemon.Rate()) {}
    // Another sink's monitor, at its `rate`.
    TimedRecorder(const PulseDaemon& daemon, const std::string& sink, unsigned rate)
        : server_(daemon.ServerAddress()), monitor_(sink + ".monitor"), rate_(rate),
          // On PipeWire a recorder asking for 1 ms fragments would set the
          // whole graph's period and make it miss deadlines; there the
          // monitor delivers a period at a time anyway.
          fragmentUsec_(daemon.IsPipeWire() ? 1024 * 1000000ull / rate : 1000)
    {
    }
    ~TimedRecorder() { Stop(); }

    bool Start(double seconds)
    {
        samples_.assign(2 * std::size_t(seconds * rate_), 0.0f);
        offsets_.clear();
        started_.store(false);
        thread_ = std::thread([this] { Run(); });
        while (!started_.load())
            std::this_thread::sleep_for(1ms);
        return ok_.load();
    }
    void Stop()
    {
        if (thread_.joinable())
            thread_.join();
    }
    const std::vector<float>& Samples() const { return samples_; }
    double Origin() const { return *std::min_element(offsets_.begin(), offsets_.end()); }
    // Seconds on the steady clock at which sample n reached the sink.
    double TimeOf(double n) const { return Origin() + n / rate_; }
    double Frame(double seconds) const { return (seconds - Origin()) * rate_; }
    // The spread of delivery: the given quantile of (offset - origin).
    double Spread(double q) const
    {
        std::vector<double> d;
        for (double o : offsets_)
            d.push_back(o - Origin());
        std::sort(d.begin(), d.end());
        return d.empty() ? 0.0 : d[std::size_t(q * double(d.size() - 1))];
    }

private:
    void Run()
    {
        int err = 0;
        const std::unique_ptr<tessamor::testing::PinnedStream> s =
            tessamor::testing::OpenRecording(server_, "tessamor-bench", monitor_, rate_, fragmentUsec_, err);
        ok_.store(s != nullptr);
        started_.store(true);
        if (s == nullptr)
            return;
        const std::size_t chunk = 2 * (rate_ / 1000);
        for (std::size_t at = 0; at < samples_.size(); at += chunk) {
            const std::size_t n = std::min(chunk, samples_.size() - at);
            if (!s->Read(samples_.data() + at, n * sizeof(float), err))
                break;
            offsets_.push_back(Seconds(Clock::now()) - double((at + n) / 2) / rate_);
        }
    }

    std::string server_, monitor_;
    unsigned rate_;
    unsigned long long fragmentUsec_;
    std::vector<float> samples_;
    std::vector<double> offsets_;
    std::thread thread_;
    std::atomic<bool> started_{false}, ok_{false};
};

// --- signal measures -----------------------------------------------------------

struct Spectrum {
    double sfdrDb = 0, thdnDb = 0, peakDbfs = -400;
};

// 7-term Blackman-Harris window (side lobes near -180 dB), so that spurs
// 95 dB down are not hidden under the tone's own leakage.
Spectrum Analyse(const std::vector<double>& y, double rate, double hz)
{
    std::size_t n = 1;
    while (2 * n <= y.size())
        n *= 2;
    static const double a[] = {0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                               0.01081174209837, 0.00077658482522, 0.00001388721735};
    std::vector<std::complex<double>> x(n);
    double sumW = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0;
        for (int k = 0; k < 7; ++k)
            w += (k % 2 ? -1 : 1) * a[k] * std::cos(2 * kPi * k * double(i) / double(n));
        x[i] = y[i] * w;
        sumW += w;
    }
    Fft(x);
    Spectrum s;
    std::vector<double> amp(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        amp[k] = std::abs(x[k]) * 2 / sumW;
        s.peakDbfs = std::max(s.peakDbfs, 20 * std::log10(amp[k] + 1e-300));
    }
    if (hz <= 0)
        return s;
    const double binHz = rate / double(n);
    const long tone = std::lround(hz / binHz);
    const long lobe = 10; // the window's main lobe is +-7 bins
    double tonePower = 0, rest = 0, spur = 0;
    for (long k = 1; k <= long(n / 2); ++k) {
        const double p = amp[std::size_t(k)] * amp[std::size_t(k)];
        if (std::abs(k - tone) <= lobe)
            tonePower += p;
        else if (k > lobe) {
            rest += p;
            spur = std::max(spur, amp[std::size_t(k)]);
        }
    }
    s.sfdrDb = 20 * std::log10(std::sqrt(tonePower) / (spur + 1e-300));
    s.thdnDb = 10 * std::log10((rest + 1e-300) / tonePower);
    return s;
}

struct Smoothness {
    double worstRatio = 0;  // largest second difference over its bound
    double longestQuietMs = 0;
};

// `bound(n)`: what a pure sine allows at frame n.
Smoothness Smooth(const std::vector<double>& y, std::size_t from, double rate,
                  const std::function<double(std::size_t)>& bound)
{
    Smoothness s;
    std::size_t quiet = 0, longest = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < y.size(); ++i) {
        const double d = y[i + 1] - 2 * y[i] + y[i - 1];
        s.worstRatio = std::max(s.worstRatio, std::abs(d) / bound(i));
        quiet = std::abs(y[i]) < 1e-4 ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    s.longestQuietMs = 1000.0 * double(longest) / rate;
    return s;
}

// Amplitude of `hz` over y[from, from + n) by projection.
double AmplitudeAt(const std::vector<double>& y, std::size_t from, std::size_t n, double hz, double rate)
{
    double c = 0, s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = 2 * kPi * hz * double(from + i) / rate;
        c += y[from + i] * std::cos(ph);
        s += y[from + i] * std::sin(ph);
    }
    return 2 * std::hypot(c, s) / double(n);
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::size_t(q * double(v.size() - 1) + 0.5)];
}

std::unique_ptr<PulseSoundPlayer> MakePlayer(const PulseDaemon& daemon, bool rewrite = true)
{
    PulseSoundPlayer::Options options;
    options.server = daemon.ServerAddress();
    options.rewriteQueued = rewrite;
    auto player = std::make_unique<PulseSoundPlayer>(options);
    if (!tessamor::testing::WaitReady(*player, 5s))
        std::fprintf(stderr, "sound_bench: the player did not connect\n");
    return player;
}

void Play(platform::SoundPlayer& player, double hz)
{
    const Bytes image = SineImage(std::uint32_t(std::lround(hz * 10)));
    player.Stop();
    player.PlayLoop(image.data(), image.size());
}

// --- the measurements ----------------------------------------------------------

// Pitch and purity of each tone over 5.5 s.
void Tones(PulseDaemon& daemon, PulseSoundPlayer& player, bool pitch)
{
    const double rate = daemon.Rate();
    for (double hz : kTones) {
        Play(player, hz);
        std::this_thread::sleep_for(200ms);
        // A stall of this machine makes the sink pull the time it missed at
        // once, and the stream runs dry; on PipeWire a graph cycle run late
        // loses a quantum for every client. Neither is the player's: that
        // is recorded again (and said).
        std::vector<float> rec;
        int again = 0;
        for (; again < 3; ++again) {
            const std::uint64_t underflows = player.Underflows();
            const std::uint64_t late = daemon.LateCycles();
            rec = daemon.Record(5.5);
            if (player.Underflows() == underflows && !daemon.LostQuantum(late, rec))
                break;
        }
        const std::vector<double> y = Channel(rec, 2, 0);
        const std::string note = again == 0  ? ""
                                 : again < 3 ? Format(" (recorded %d more: underflow or lost quantum)", again)
                                             : " (underflowed or lost a quantum every time)";
        if (pitch) {
            const auto fit = FitSine(y, rate);
            const double ppm = (fit.frequency / hz - 1) * 1e6;
            Add(Format("frequency error %.0f Hz @%.0f kHz", hz, rate / 1000),
                Format("%+.4f ppm (fit %.7f Hz)%s", ppm, fit.frequency, note.c_str()), "|e| <= 1 ppm",
                std::abs(ppm) <= 1.0);
        }
        const Spectrum s = Analyse(y, rate, hz);
        Add(Format("SFDR %.0f Hz @%.0f kHz", hz, rate / 1000),
            Format("%.1f dB, THD+N %.1f dB%s", s.sfdrDb, s.thdnDb, note.c_str()), ">= 95 dB", s.sfdrDb >= 95.0);
    }
}

void AboveNyquist(PulseDaemon& daemon, PulseSoundPlayer& player)
{
    Play(player, 24264);
    std::this_thread::sleep_for(200ms);
    const std::vector<float> rec = daemon.Record(2.8);
    double worst = -400, peak = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<double> y = Channel(rec, 2, ch);
        worst = std::max(worst, Analyse(y, daemon.Rate(), 0).peakDbfs);
        peak = std::max(peak, tessamor::testing::Peak(y));
    }
    Add("24264 Hz @48 kHz: largest bin", Format("%.1f dBFS (peak sample %.3g)", worst, peak), "<= -110 dBFS",
        worst <= -110.0);
}

void ClickFree(PulseDaemon& daemon, PulseSoundPlayer& player)
{
    const double rate = daemon.Rate();
    struct Change {
        double from, to;
    };
    const Change changes[] = {{440, 1000}, {1000, 10007}, {10007, 46}, {46, 20000}, {20000, 440}};
    double worst = 0, quiet = 0;
    int lost = 0;
    for (const Change& c : changes) {
        TimedRecorder rec(daemon);
        double when = 0;
        // A change whose recording lost a quantum at a late graph cycle
        // (PipeWire) is made again: the hole is the graph's, not a click.
        for (int again = 0; again < 3; ++again) {
            Play(player, c.from);
            std::this_thread::sleep_for(150ms);
            const std::uint64_t late = daemon.LateCycles();
            rec.Start(0.6);
            std::this_thread::sleep_for(250ms);
            when = Seconds(Clock::now());
            Play(player, c.to);
            rec.Stop();
            if (!daemon.LostQuantum(late, rec.Samples()))
                break;
            ++lost;
        }
        const std::vector<double> y = Channel(rec.Samples(), 2, 0);
        // Before the change (less the mapping's slack), the old tone's own
        // bound; from there on, the old and the new one's together.
        const double change = rec.Frame(when) - 0.02 * rate;
        const double a = SecondDifferenceBound(kSineAmplitude, c.from, rate);
        const double b = SecondDifferenceBound(kSineAmplitude, c.to, rate);
        const Smoothness s = Smooth(y, 0, rate, [&](std::size_t n) { return double(n) < change ? a : a + b; });
        worst = std::max(worst, s.worstRatio);
        quiet = std::max(quiet, s.longestQuietMs);
    }
    Add("retune click (5 pitch changes)",
        Format("max d2/bound %.3f, longest silence %.2f ms%s", worst, quiet,
               lost != 0 ? Format(" (made %d again: lost quantum)", lost).c_str() : ""),
        "<= 1.05, < 1 ms", worst <= 1.05 && quiet < 1.0);

    Play(player, 1000);
    std::this_thread::sleep_for(150ms);
    TimedRecorder rec(daemon);
    rec.Start(2.2);
    const auto start = Clock::now();
    const Bytes image = SineImage(10000);
    for (int i = 0; i < 2000; ++i) {
        player.Stop();
        player.PlayLoop(image.data(), image.size());
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
    }
    rec.Stop();
    const std::vector<double> y = Channel(rec.Samples(), 2, 0);
    const double a = SecondDifferenceBound(kSineAmplitude, 1000, rate);
    const Smoothness s = Smooth(y, 0, rate, [&](std::size_t) { return a; });
    Add("1000 stop/start pairs/s at 1 kHz, 2 s",
        Format("max d2/bound %.3f, longest silence %.2f ms", s.worstRatio, s.longestQuietMs), "<= 1.05, < 1 ms",
        s.worstRatio <= 1.05 && s.longestQuietMs < 1.0);
}

// 50 retunes between 1 kHz and 2 kHz, 100 ms apart: from the call to the
// first 1 ms window in which the new pitch is the stronger.
// Retunes between 1 and 2 kHz, each heard when the new tone outweighs the
// old one in a 1 ms window. With `dragSteps` > 1 each measured retune ends
// a drag: that many changes 8 ms apart (between 3 and 4 kHz), the last one
// being the one measured, as the last notification of a slider drag is.
void Latency(PulseDaemon& daemon, platform::SoundPlayer& player, const char* label, bool judge,
             int dragSteps = 1, double medianGoalMs = 10, double p95GoalMs = 20, int way = kNoWay)
{
    const double rate = daemon.Rate();
    constexpr int kRetunes = 50;
    const int spacingMs = dragSteps > 1 ? 250 : 100;
    Play(player, 1000);
    std::this_thread::sleep_for(200ms);
    TimedRecorder rec(daemon);
    rec.Start(0.001 * spacingMs * kRetunes + 0.4);
    std::this_thread::sleep_for(100ms);
    std::vector<double> calls, froms;
    const auto start = Clock::now();
    for (int i = 0; i < kRetunes; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(spacingMs * i + 37 * (i % 3)));
        double from = i % 2 ? 2000 : 1000;
        for (int k = 0; k + 1 < dragSteps; ++k) {
            from = k % 2 ? 4000 : 3000;
            Play(player, from);
            std::this_thread::sleep_for(8ms);
        }
        calls.push_back(Seconds(Clock::now()));
        froms.push_back(from);
        Play(player, i % 2 ? 1000 : 2000);
    }
    rec.Stop();
    const std::vector<double> y = Channel(rec.Samples(), 2, 0);
    const std::size_t window = std::size_t(rate / 1000);
    // Judged against the monitor's 95th-percentile delivery, the later
    // end of what the mapping allows; the earliest delivery gives the
    // lower end.
    const double late = rec.Spread(0.95);
    std::vector<double> latencies, early;
    for (int i = 0; i < kRetunes; ++i) {
        const double from = froms[std::size_t(i)], to = i % 2 ? 1000 : 2000;
        const double at = rec.Frame(calls[std::size_t(i)]);
        for (double f = std::max(0.0, at - 0.005 * rate); f + double(window) < double(y.size()); f += 4) {
            const std::size_t n = std::size_t(f);
            if (AmplitudeAt(y, n, window, to, rate) > AmplitudeAt(y, n, window, from, rate)) {
                const double t = rec.TimeOf(double(n) + double(window) / 2) - calls[std::size_t(i)];
                latencies.push_back(1000 * (t + late));
                early.push_back(1000 * t);
                break;
            }
        }
    }
    const double median = Quantile(latencies, 0.5), p95 = Quantile(latencies, 0.95);
    const double spread = 1000 * rec.Spread(0.5), spread95 = 1000 * rec.Spread(0.95);
    Add(Format("retune latency, %s", label),
        Format("median %.1f ms, p95 %.1f ms (n=%zu; earliest-delivery clock: %.1f / %.1f)", median, p95,
               latencies.size(), Quantile(early, 0.5), Quantile(early, 0.95)),
        judge ? Format("median <= %.0f, p95 <= %.0f ms", medianGoalMs, p95GoalMs) : "(reference)",
        judge ? int(median <= medianGoalMs && p95 <= p95GoalMs && latencies.size() == kRetunes) : -1);
    Add("  its clock mapping",
        Format("delivery spread %.2f ms median, %.2f ms p95; window +-0.5 ms", spread, spread95),
        "(uncertainty)", -1);
    Compare(dragSteps > 1 ? "retune latency, the last change of a drag (median / p95)"
                          : "retune latency, an isolated change (median / p95)",
            way, Format("%.1f / %.1f ms", median, p95));
}

// Nanoseconds on a CPU, per thread (name, ns), from schedstat.
std::vector<std::pair<std::string, double>> ThreadTimes(pid_t pid)
{
    std::vector<std::pair<std::string, double>> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
        std::ifstream stat(entry.path() / "schedstat"), comm(entry.path() / "comm");
        double ns = 0;
        std::string name;
        stat >> ns;
        std::getline(comm, name);
        out.emplace_back(name + "/" + entry.path().filename().string(), ns);
    }
    return out;
}

std::string ProcStatus(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(key.size() + 1);
    return "?";
}

// With TESSAMOR_BENCH_SMAPS naming a folder, keeps a process's memory map
// there (`name`.smaps), to see which mapping a change in the peak comes from.
void KeepSmaps(pid_t pid, const std::string& name)
{
    const char* folder = std::getenv("TESSAMOR_BENCH_SMAPS");
    if (folder == nullptr || *folder == '\0')
        return;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(std::string(folder) + "/" + name + ".smaps");
    out << in.rdbuf();
}

// The default output changed under a 1 kHz tone, three times (to a
// 44.1 kHz output, back, and to it again), each recorded on both outputs
// against one clock: the silence between the old output's last sound and
// the new one's first, the largest edge (the old output's last sample, the
// new one's first) and the worst click; then, at the new rate, 46 Hz's SFDR
// and what 24,264 Hz (above the new Nyquist frequency) leaves.
void HandOver(PulseDaemon& daemon)
{
    const std::string other = "tessamor_other";
    const std::string first = PulseDaemon::kSinkName;
    constexpr unsigned kOther = 44100;
    if (!daemon.AddSink(other, kOther)) {
        Add("hand-over after a default change", "could not add a sink: " + daemon.Error(), "", 0);
        return;
    }
    // Keeps the idle sink at its rate and rendering in short blocks.
    if (!daemon.PaceSink(other, kOther)) {
        Add("hand-over after a default change", "could not pace the sink: " + daemon.Error(), "", 0);
        return;
    }
    daemon.RecordSink(other, 0.01, kOther); // returns once the new sink renders
    std::vector<double> gaps, clicks, edges;
    auto player = MakePlayer(daemon);
    Play(*player, 1000);
    std::this_thread::sleep_for(300ms);
    for (int run = 0; run < 3; ++run) {
        const bool away = run % 2 == 0;
        const std::string& from = away ? first : other;
        const std::string& to = away ? other : first;
        const unsigned fromRate = away ? daemon.Rate() : kOther, toRate = away ? kOther : daemon.Rate();
        TimedRecorder before(daemon, from, fromRate), after(daemon, to, toRate);
        if (!before.Start(1.0) || !after.Start(1.0))
            continue;
        std::this_thread::sleep_for(300ms);
        const bool changed = daemon.SetDefaultSink(to) &&
                             tessamor::testing::WaitFor([&] { return player->DeviceRate() == toRate; }, 1s);
        before.Stop();
        after.Stop();
        std::this_thread::sleep_for(300ms);
        if (!changed)
            continue;
        const auto old = tessamor::testing::Audible(before.Samples());
        const auto heard = tessamor::testing::Audible(after.Samples());
        if (!old.heard || !heard.heard)
            continue;
        gaps.push_back(1000.0 * (after.TimeOf(double(heard.firstAt / 2)) - before.TimeOf(double(old.lastAt / 2))));
        edges.push_back(std::max(std::abs(old.last), std::abs(heard.first)));
        clicks.push_back(std::max(
            tessamor::testing::MeasureHandOver(Channel(before.Samples(), 2, 0), fromRate, 1000, kSineAmplitude)
                .roughness,
            tessamor::testing::MeasureHandOver(Channel(after.Samples(), 2, 0), toRate, 1000, kSineAmplitude)
                .roughness));
    }
    std::string runs;
    for (std::size_t i = 0; i < gaps.size(); ++i)
        runs += Format(" %.1f/%.1e/%.3f", gaps[i], edges[i], clicks[i]);
    const double gap = gaps.empty() ? 1e9 : *std::max_element(gaps.begin(), gaps.end());
    const double edge = edges.empty() ? 1e9 : *std::max_element(edges.begin(), edges.end());
    const double click = clicks.empty() ? 1e9 : *std::max_element(clicks.begin(), clicks.end());
    Add("hand-over after a default change: silence between the outputs / largest edge / worst d2 over a sine's",
        Format("%.1f ms / %.1e / %.3f (runs, ms/edge/d2:%s)", gap, edge, click, runs.c_str()),
        "<= 50 ms, <= 0.02, <= 1.1", gaps.size() == 3 && gap <= 50 && edge <= 0.02 && click <= 1.1);
    Compare("hand-over after a default change: silence between the outputs (worst)",
            daemon.IsPipeWire() ? kPipeWirePulse : kPulseAudio, Format("%.1f ms", gap));
    // The last run left the tone on the other output.
    std::unique_ptr<PulseSoundPlayer> last = std::move(player);
    if (!last)
        return;
    Play(*last, 46);
    std::this_thread::sleep_for(300ms);
    const Spectrum s = Analyse(Channel(daemon.RecordSink(other, 5.5, kOther), 2, 0), kOther, 46);
    Add("  then at 44.1 kHz: SFDR 46 Hz", Format("%.1f dB, THD+N %.1f dB", s.sfdrDb, s.thdnDb), ">= 95 dB",
        s.sfdrDb >= 95.0);
    Play(*last, 24264);
    std::this_thread::sleep_for(300ms);
    const Spectrum alias = Analyse(Channel(daemon.RecordSink(other, 1.0, kOther), 2, 0), kOther, 0);
    Add("  then at 44.1 kHz: 24264 Hz, largest bin", Format("%.1f dBFS", alias.peakDbfs), "<= -110 dBFS",
        alias.peakDbfs <= -110);
    last.reset();
    daemon.RemoveSink(other);
}

// The sound server's processes (those whose command line names the
// daemon's private folder).
std::vector<pid_t> ServerPids(const PulseDaemon& daemon)
{
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(daemon.Folder()) != std::string::npos)
            pids.push_back(pid_t(std::stol(name)));
    }
    return pids;
}

// Nanoseconds on a CPU of all the threads of processes `pids`, from the
// scheduler's own runtime (schedstat): not rounded to clock ticks, so a
// client that wakes briefly fifty times a second is not counted as idle
// or as a whole tick.
double RuntimeNs(const std::vector<pid_t>& pids)
{
    double total = 0;
    for (const pid_t pid : pids) {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream stat(entry.path() / "schedstat");
            double ns = 0;
            if (stat >> ns)
                total += ns;
        }
    }
    return total;
}

// Percent of one core used over `seconds` by a client and by the sound
// server meanwhile, measured the same way for both.
struct CpuShare {
    double client = 0, server = 0;
    std::string clientPeak = "?"; // the client's peak resident memory (VmHWM), where measured
};
CpuShare MeasureCpu(pid_t client, const PulseDaemon& daemon, double seconds)
{
    const std::vector<pid_t> server = ServerPids(daemon);
    const double clientBefore = RuntimeNs({client}), serverBefore = RuntimeNs(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    CpuShare share;
    share.client = 100.0 * (RuntimeNs({client}) - clientBefore) * 1e-9 / wall;
    share.server = 100.0 * (RuntimeNs(server) - serverBefore) * 1e-9 / wall;
    return share;
}

// 13 s of the tone as float32 stereo frames, after a WAV header when
// `wav` (for a player that reads only files with one).
std::string ToneFile(const PulseDaemon& daemon, double amplitude, bool wav)
{
    const std::string path = daemon.Folder() + (wav ? "/tone.wav" : "/tone.f32");
    std::ofstream out(path, std::ios::binary);
    const unsigned rate = daemon.Rate();
    const std::uint32_t frames = 13 * rate, bytes = frames * 8;
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    if (wav) {
        out.write("RIFF", 4);
        u32(36 + bytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(3); // IEEE float
        u16(2);
        u32(rate);
        u32(rate * 8);
        u16(8);
        u16(32);
        out.write("data", 4);
        u32(bytes);
    }
    for (unsigned n = 0; n < frames; ++n) {
        const float v = float(amplitude * std::sin(2 * kPi * 1000.0 * n / rate));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return path;
}

// What a reference player costs playing the tone file at `path` (its
// last argument) with `environment`: 10 s, after a second to settle.
CpuShare ReferenceCpu(const PulseDaemon& daemon, std::vector<std::string> command, const std::string& environment,
                      const std::string& path)
{
    testsupport::Process::Options options;
    options.environment = testsupport::Environment({environment});
    options.out = options.err = testsupport::Process::Stream::Discard;
    command.push_back(path);
    testsupport::Process player(command, options);
    std::this_thread::sleep_for(1s);
    CpuShare share = MeasureCpu(player.Pid(), daemon, 10.0);
    share.clientPeak = ProcStatus(player.Pid(), "VmHWM");
    player.Stop();
    std::filesystem::remove(path);
    return share;
}

// The reference for what playing a tone costs: pacat playing the same
// tone (1 kHz at the set level) from a file to the same sink.
CpuShare PacatCpu(const PulseDaemon& daemon, double amplitude)
{
    return ReferenceCpu(daemon,
                        {"pacat", "--raw", "--format=float32le", "--rate=" + std::to_string(daemon.Rate()),
                         "--channels=2", "-d", PulseDaemon::kSinkName},
                        "PULSE_SERVER=" + daemon.ServerAddress(), ToneFile(daemon, amplitude, false));
}

// The native reference: PipeWire's own player, pw-cat, playing the same
// tone as a stream of its own at the graph's usual period, as ours asks
// for. What any native stream costs the client at that period, beyond
// which ours adds only its rendering.
CpuShare PwCatCpu(const PulseDaemon& daemon, double amplitude)
{
    return ReferenceCpu(daemon, {"pw-cat", "--playback", "--latency=1024", "--target", PulseDaemon::kSinkName},
                        "PIPEWIRE_REMOTE=" + daemon.PipeWireRemote(), ToneFile(daemon, amplitude, true));
}

// Exec to the first sound at the sink of a reference player playing the
// tone file at `path` (its last argument), the median of 10 launches, as
// the program's start-up is measured.
std::string ReferenceStartup(PulseDaemon& daemon, std::vector<std::string> command, const std::string& environment,
                             const std::string& path)
{
    command.push_back(path);
    std::vector<double> startups;
    std::string runs;
    for (int run = 0; run < 10; ++run) {
        TimedRecorder rec(daemon);
        rec.Start(1.0);
        std::this_thread::sleep_for(100ms);
        testsupport::Process::Options options;
        options.environment = testsupport::Environment({environment});
        options.out = options.err = testsupport::Process::Stream::Discard;
        const double launched = Seconds(Clock::now());
        testsupport::Process player(command, options);
        std::this_thread::sleep_for(500ms);
        player.Stop();
        rec.Stop();
        const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(rec.Samples());
        if (sound.heard) {
            startups.push_back(1000 * (rec.TimeOf(double(sound.firstAt / 2)) - launched));
            runs += Format(" %.0f", startups.back());
        } else {
            runs += " -";
        }
    }
    std::filesystem::remove(path);
    return startups.empty() ? "not heard" : Format("median %.0f ms (runs:%s)", Quantile(startups, 0.5), runs.c_str());
}

// The native PipeWire player on the same daemon: it renders inside the
// graph's cycle, so a change is heard one or two periods after the call
// (1024 frames are 21.3 ms at 48 kHz) and what it costs is the cycle's
// rendering, with no queue to keep.
void NativePlayer(PulseDaemon& daemon)
{
    platform::PipeWireSoundPlayer::Options options;
    options.remote = daemon.PipeWireRemote();
    auto player = std::make_unique<platform::PipeWireSoundPlayer>(options);
    if (!tessamor::testing::WaitFor(
            [&] { return player->State() == platform::PipeWireSoundPlayer::Connection::Ready; }, 5s)) {
        Add("native PipeWire player", "did not connect", "connects", 0);
        return;
    }
    const double period = 1000.0 * 1024 / daemon.Rate();
    Latency(daemon, *player, "native PipeWire stream", true, 1, 2 * period, 3 * period, kNativePipeWire);
    Latency(daemon, *player, "native, the last change of a drag (changes 8 ms apart)", true, 6, 2 * period,
            3 * period, kNativePipeWire);

    Play(*player, 1000);
    std::this_thread::sleep_for(1s);
    const CpuShare share = MeasureCpu(getpid(), daemon, 10.0);
    Add("native PipeWire player CPU, steady tone",
        Format("%.2f %% of a core (this process), the daemons %.2f %%", share.client, share.server), "(reported)", -1);
    Add("native stream's starved cycles during those runs",
        Format("%llu of %llu", (unsigned long long)player->Underflows(), (unsigned long long)player->Cycles()),
        "(reported)", -1);

    // Following a new default: the old output's fade, the silence, the
    // new output's fade. The next stream is set up while the old one
    // fades, so what is left of the silence is at most the wait for the
    // new output's next cycle (negative: the two overlap, on two devices).
    const std::string other = "tessamor_other", first = PulseDaemon::kSinkName;
    if (!daemon.AddSink(other, daemon.Rate())) {
        Add("native hand-over after a default change", "could not add a sink: " + daemon.Error(), "", 0);
        return;
    }
    daemon.RecordSink(other, 0.01); // returns once the new sink renders
    std::vector<double> gaps, edges, clicks;
    for (int run = 0; run < 4; ++run) {
        const std::string& from = run % 2 == 0 ? first : other;
        const std::string& to = run % 2 == 0 ? other : first;
        TimedRecorder before(daemon, from, daemon.Rate()), after(daemon, to, daemon.Rate());
        if (!before.Start(1.0) || !after.Start(1.0))
            continue;
        std::this_thread::sleep_for(300ms);
        const std::uint64_t handOvers = player->HandOvers();
        const bool changed = daemon.SetDefaultSink(to) &&
                             tessamor::testing::WaitFor([&] { return player->HandOvers() != handOvers; }, 1s);
        before.Stop();
        after.Stop();
        std::this_thread::sleep_for(300ms);
        const auto old = tessamor::testing::Audible(before.Samples());
        const auto heard = tessamor::testing::Audible(after.Samples());
        if (!changed || !old.heard || !heard.heard)
            continue;
        gaps.push_back(1000.0 * (after.TimeOf(double(heard.firstAt / 2)) - before.TimeOf(double(old.lastAt / 2))));
        edges.push_back(std::max(std::abs(old.last), std::abs(heard.first)));
        clicks.push_back(std::max(
            tessamor::testing::MeasureHandOver(Channel(before.Samples(), 2, 0), daemon.Rate(), 1000, kSineAmplitude)
                .roughness,
            tessamor::testing::MeasureHandOver(Channel(after.Samples(), 2, 0), daemon.Rate(), 1000, kSineAmplitude)
                .roughness));
    }
    std::string runs;
    for (std::size_t i = 0; i < gaps.size(); ++i)
        runs += Format(" %.1f/%.1e/%.3f", gaps[i], edges[i], clicks[i]);
    const double gap = gaps.empty() ? 1e9 : *std::max_element(gaps.begin(), gaps.end());
    const double edge = edges.empty() ? 1e9 : *std::max_element(edges.begin(), edges.end());
    const double click = clicks.empty() ? 1e9 : *std::max_element(clicks.begin(), clicks.end());
    Add("native hand-over after a default change: silence between the outputs / largest edge / worst d2 over a "
        "sine's",
        Format("%.1f ms / %.1e / %.3f (runs, ms/edge/d2:%s)", gap, edge, click, runs.c_str()),
        Format("<= %.1f ms (a graph period), <= 0.02, <= 1.1", period),
        gaps.size() == 4 && gap <= period && edge <= 0.02 && click <= 1.1);
    Compare("hand-over after a default change: silence between the outputs (worst)", kNativePipeWire,
            Format("%.1f ms", gap));
    player.reset();
    daemon.SetDefaultSink(first);
    daemon.RemoveSink(other);
}

// What the real program's edges sound like at the sink, per run: when
// the first sound arrives, how its first moments compare with the level
// set before it, and, on closing the window, the last audible sample and
// how long the tone lasts after the close.
// NaN: not measured (no sound, no window, no exit), which fails its row.
struct Edges {
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    double startup = kNone;     // ms from exec to the first sound
    double startPeak = kNone;   // peak of the first 50 ms over the set amplitude
    double firstSample = kNone; // the first audible sample over the set amplitude
    double steadyPeak = kNone;  // peak from then until the close, over the set amplitude
    double lastSample = kNone;  // the last audible sample over the set amplitude
    double toSilence = kNone;   // ms from the close request to the last audible sample
    double toExit = kNone;      // ms from the close request to the process's exit
};

// What playing costs, from the scheduler's runtime of every thread: the
// program's while it plays (10 s, its window up) and the server's
// meanwhile, then pacat's and the server's for the same tone from a file.
// Nothing else runs: no recorder (whose short reads would keep the server
// busy) and no pacer; the server's share is what it spends beyond its own
// idle cost, measured just before.
void Cpu(PulseDaemon& daemon, int way, const std::vector<std::string>& environment, testsupport::Xvfb& xvfb,
         testsupport::X11Client& x, double amplitude)
{
    daemon.Pace(false);
    std::this_thread::sleep_for(1s);
    const double idle = MeasureCpu(getpid(), daemon, 5.0).server;
    testsupport::Process program =
        testsupport::StartProgram(TESSAMOR_PROGRAM, xvfb.Display(), daemon.ServerAddress(), environment);
    const auto window = x.FindWindow(testsupport::kProgramCaption, 10s);
    std::this_thread::sleep_for(1500ms);
    const auto threadsBefore = ThreadTimes(program.Pid());
    const auto t0 = Clock::now();
    const CpuShare share = MeasureCpu(program.Pid(), daemon, 10.0);
    const auto threadsAfter = ThreadTimes(program.Pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string split;
    for (const auto& [name, ns] : threadsAfter) {
        for (const auto& [name0, ns0] : threadsBefore) {
            const double p = 100.0 * (ns - ns0) * 1e-9 / wall;
            if (name0 == name && p >= 0.01)
                split += Format(" %s %.2f", name.c_str(), p);
        }
    }
    const std::string memory = ProcStatus(program.Pid(), "VmHWM");
    KeepSmaps(program.Pid(), std::string("program-") + kWayNames[way]);
    if (window)
        x.RequestClose(*window);
    program.Wait(3s);
    const CpuShare pacat = PacatCpu(daemon, amplitude);
    const CpuShare pwCat = way == kNativePipeWire ? PwCatCpu(daemon, amplitude) : CpuShare{};
    daemon.Pace(true);

    const double server = share.server - idle, pacatServer = pacat.server - idle;
    Add("program CPU while playing (10 s)", Format("%.2f %% of one core (threads, name/id:%s)", share.client, split.c_str()),
        "<= 0.3 %", share.client <= 0.3);
    Add(Format("sound server CPU for it (over its idle %.2f %%)", idle), Format("%.2f %% of one core", server), "<= 0.5 %",
        server <= 0.5);
    Add("pacat playing the tone from a file: its CPU / the server's for it", Format("%.2f %% / %.2f %%", pacat.client, pacatServer),
        "(reference)", -1);
    if (way == kNativePipeWire) {
        const std::string shares = Format("%.2f %% / %.2f %%", pwCat.client, pwCat.server - idle);
        Add("pw-cat playing the tone from a file (a native stream, 1024 frames): its CPU / the server's for it",
            shares, "(reference)", -1);
        Compare("pw-cat from a file, the same tone: its CPU / the server's for it", way, shares);
    }
    // The floors, on the same display and measured the same way: the empty
    // window, and the same with the program's kinds of texts.
    const auto floorOf = [&](bool texts) {
        std::vector<std::string> floorEnvironment = environment;
        if (texts)
            floorEnvironment.push_back("TESSAMOR_FLOOR_TEXTS=1");
        testsupport::Process empty =
            testsupport::StartProgram(TESSAMOR_EMPTY_WINDOW, xvfb.Display(), daemon.ServerAddress(), floorEnvironment);
        const auto emptyWindow =
            x.FindWindow(texts ? "empty window with two sliders and texts" : "empty window with two sliders", 10s);
        std::this_thread::sleep_for(1500ms);
        const std::string peak = ProcStatus(empty.Pid(), "VmHWM");
        KeepSmaps(empty.Pid(), std::string(texts ? "texts-floor-" : "floor-") + kWayNames[way]);
        if (emptyWindow)
            x.RequestClose(*emptyWindow);
        empty.Wait(3s);
        return peak;
    };
    const std::string floor = floorOf(false), textsFloor = floorOf(true);
    const double programKb = std::atof(memory.c_str()), floorKb = std::atof(floor.c_str()),
                 textsKb = std::atof(textsFloor.c_str());
    Add("program peak resident memory (VmHWM) / an empty Qt window with two sliders",
        Format("%.1f MB / %.1f MB (%+.1f MB)", programKb / 1024, floorKb / 1024, (programKb - floorKb) / 1024),
        "<= floor + 3 MB", programKb > 0 && floorKb > 0 && programKb <= floorKb + 3 * 1024);
    // Texts alone cost a Qt window more than the row above allows (the
    // font's files, the rasteriser, the text layout code): beside the
    // window that shows the same texts, what is left is the sound's.
    Add("program peak resident memory / the same window with the program's texts (labels, two buttons)",
        Format("%.1f MB / %.1f MB (%+.1f MB)", programKb / 1024, textsKb / 1024, (programKb - textsKb) / 1024),
        "<= floor + 3 MB", programKb > 0 && textsKb > 0 && programKb <= textsKb + 3 * 1024);
    const auto megabytes = [](const std::string& kb) { return Format("%.1f MB", std::atof(kb.c_str()) / 1024); };
    Add("pacat playing the tone from a file: its peak resident memory (no window)", megabytes(pacat.clientPeak),
        "(reference)", -1);
    if (way == kNativePipeWire)
        Add("pw-cat playing the tone from a file: its peak resident memory (no window)", megabytes(pwCat.clientPeak),
            "(reference)", -1);
    Compare("program CPU while playing", way, Format("%.2f %%", share.client));
    Compare("sound server CPU for it (over its idle cost)", way, Format("%.2f %%", server));
    Compare("pacat from a file, the same tone: its CPU / the server's for it", way,
            Format("%.2f %% / %.2f %%", pacat.client, pacatServer));
    Compare("program peak resident memory", way, memory.substr(memory.find_first_not_of(" \t")));
    Compare("an empty Qt window with two sliders: peak resident memory", way,
            floor.substr(std::min(floor.size(), floor.find_first_not_of(" \t"))));
    Compare("the same window with the program's texts: peak resident memory", way,
            textsFloor.substr(std::min(textsFloor.size(), textsFloor.find_first_not_of(" \t"))));
}

// The real program: exec to the first sound at the sink and closing its
// window, ten times, recorded throughout; then what playing costs (Cpu).
// `way`: which player the program uses here, chosen by `environment`.
void Program(PulseDaemon& daemon, int way, const std::vector<std::string>& environment)
{
    const std::string saved = gServer;
    gServer += std::string(", the program on ") + kWayNames[way];
    testsupport::Xvfb xvfb;
    testsupport::X11Client x(xvfb.Display());
    // Level 6554 of 65535, the level slider's initial position.
    const double amplitude = kSineAmplitude * 6554.0 / 65535.0;
    std::vector<Edges> runs;
    constexpr std::size_t kRuns = 10;
    for (std::size_t run = 0; run < kRuns; ++run) {
        TimedRecorder rec(daemon);
        rec.Start(2.5);
        std::this_thread::sleep_for(100ms);
        const double launched = Seconds(Clock::now());
        auto program = std::make_unique<testsupport::Process>(
            testsupport::StartProgram(TESSAMOR_PROGRAM, xvfb.Display(), daemon.ServerAddress(), environment));
        const auto window = x.FindWindow(testsupport::kProgramCaption, 10s);
        std::this_thread::sleep_for(1s);
        double closed = -1, exited = -1;
        if (window) {
            closed = Seconds(Clock::now());
            x.RequestClose(*window);
            if (program->Wait(3s))
                exited = Seconds(Clock::now());
        }
        rec.Stop();
        program.reset();

        const std::vector<float>& s = rec.Samples();
        Edges e;
        const tessamor::testing::AudibleSpan sound = tessamor::testing::Audible(s);
        if (sound.heard) {
            const std::size_t first = sound.firstAt, last = sound.lastAt;
            e.startup = 1000 * (rec.TimeOf(double(first / 2)) - launched);
            e.firstSample = std::abs(sound.first) / amplitude;
            const std::size_t head = std::min(s.size(), first + 2 * std::size_t(0.05 * daemon.Rate()));
            float peak = 0, steady = 0;
            for (std::size_t i = first; i < head; ++i)
                peak = std::max(peak, std::abs(s[i]));
            for (std::size_t i = head; i <= last; ++i)
                steady = std::max(steady, std::abs(s[i]));
            e.startPeak = peak / amplitude;
            e.steadyPeak = steady / amplitude;
            e.lastSample = std::abs(sound.last) / amplitude;
            if (closed > 0)
                e.toSilence = 1000 * (rec.TimeOf(double(last / 2)) - closed);
        }
        if (exited > 0)
            e.toExit = 1000 * (exited - closed);
        runs.push_back(e);
        std::this_thread::sleep_for(200ms);
    }

    auto list = [&](double Edges::*field, const char* fmt) {
        std::string all;
        for (const Edges& e : runs)
            all += Format(fmt, e.*field);
        return all;
    };
    auto worst = [&](double Edges::*field) {
        double w = -std::numeric_limits<double>::infinity();
        for (const Edges& e : runs)
            w = std::isnan(e.*field) ? e.*field : std::max(w, e.*field);
        return w;
    };
    std::vector<double> startups;
    for (const Edges& e : runs)
        if (!std::isnan(e.startup))
            startups.push_back(e.startup);
    const double median = startups.empty() ? Edges::kNone : Quantile(startups, 0.5);
    Add("start-up: exec to first sound at the sink", Format("median %.0f ms (runs:%s)", median, list(&Edges::startup, " %.0f").c_str()),
        "<= 50 ms", startups.size() == kRuns && median <= 50);
    // The references: a player with nothing to do but open a stream and
    // write a file into it.
    const std::string pacat = ReferenceStartup(
        daemon,
        {"pacat", "--raw", "--format=float32le", "--rate=" + std::to_string(daemon.Rate()), "--channels=2", "-d",
         PulseDaemon::kSinkName},
        "PULSE_SERVER=" + daemon.ServerAddress(), ToneFile(daemon, amplitude, false));
    Add("pacat from a file: exec to first sound at the sink", pacat, "(reference)", -1);
    Compare("pacat from a file: exec to first sound at the sink", way, pacat);
    if (way == kNativePipeWire) {
        const std::string pwCat =
            ReferenceStartup(daemon, {"pw-cat", "--playback", "--latency=1024", "--target", PulseDaemon::kSinkName},
                             "PIPEWIRE_REMOTE=" + daemon.PipeWireRemote(), ToneFile(daemon, amplitude, true));
        Add("pw-cat from a file: exec to first sound at the sink", pwCat, "(reference)", -1);
        Compare("pw-cat from a file: exec to first sound at the sink", way, pwCat);
    }
    Add("start: peak of the first 50 ms / set level", Format("worst x%.3f (runs:%s)", worst(&Edges::startPeak), list(&Edges::startPeak, " %.3f").c_str()),
        "<= x1.005", worst(&Edges::startPeak) <= 1.005);
    Add("start: first audible sample / set level", Format("worst %.4f (runs:%s)", worst(&Edges::firstSample), list(&Edges::firstSample, " %.4f").c_str()),
        "<= 0.02", worst(&Edges::firstSample) <= 0.02);
    Add("steady play until the close: peak / set level", Format("worst x%.4f", worst(&Edges::steadyPeak)),
        "<= x1.005", worst(&Edges::steadyPeak) <= 1.005);
    Add("close: last audible sample / set level", Format("worst %.4f (runs:%s)", worst(&Edges::lastSample), list(&Edges::lastSample, " %.4f").c_str()),
        "< 0.02", worst(&Edges::lastSample) < 0.02);
    Add("close: request to silence at the sink", Format("worst %.0f ms (runs:%s)", worst(&Edges::toSilence), list(&Edges::toSilence, " %.0f").c_str()),
        "<= 100 ms", worst(&Edges::toSilence) <= 100);
    Add("close: request to process exit", Format("worst %.0f ms (runs:%s)", worst(&Edges::toExit), list(&Edges::toExit, " %.0f").c_str()),
        "<= 500 ms", worst(&Edges::toExit) <= 500);
    Compare("start-up: exec to first sound at the sink (median)", way, Format("%.0f ms", median));
    Compare("close: request to silence at the sink (worst)", way, Format("%.0f ms", worst(&Edges::toSilence)));
    Compare("close: request to process exit (worst)", way, Format("%.0f ms", worst(&Edges::toExit)));

    Cpu(daemon, way, environment, xvfb, x, amplitude);
    gServer = saved;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments: "program" (only the real program's rows: start-up, edges,
    // CPU), "native" (only the native PipeWire player's rows), "pulseaudio"
    // or "pipewire" (only that server); default: all, on both servers.
    bool onlyProgram = false, onlyNative = false;
    std::vector<tessamor::testing::SoundServer::Kind> servers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "program")
            onlyProgram = true;
        else if (arg == "native")
            onlyNative = true;
        else if (arg == "pulseaudio")
            servers.push_back(tessamor::testing::SoundServer::Kind::PulseAudio);
        else if (arg == "pipewire")
            servers.push_back(tessamor::testing::SoundServer::Kind::PipeWire);
    }
    if (servers.empty())
        servers = {tessamor::testing::SoundServer::Kind::PulseAudio, tessamor::testing::SoundServer::Kind::PipeWire};
    const auto begin = Clock::now();
    std::printf("sound_bench: private sound servers, float32 null sinks; the player at full level\n\n");
    for (const auto kind : servers) {
        {
            PulseDaemon daemon(kind);
            gServer = daemon.ServerName();
            if (!daemon.Start(48000)) {
                std::fprintf(stderr, "sound_bench: %s\n", daemon.Error().c_str());
                return 2;
            }
            if (onlyNative) {
                if (daemon.IsPipeWire())
                    NativePlayer(daemon);
                continue;
            }
            if (!onlyProgram) {
                auto player = MakePlayer(daemon);
                std::printf("%s, 48 kHz sink: the player %s queued audio\n", gServer.c_str(),
                            player->RewritesQueuedAudio() ? "rewrites" : "appends to");
                Tones(daemon, *player, true);
                AboveNyquist(daemon, *player);
                ClickFree(daemon, *player);
                // PipeWire's pulse server rewinds nothing, so the player
                // appends there: its figures are for reference.
                const bool rewrites = player->RewritesQueuedAudio();
                const int way = daemon.IsPipeWire() ? kPipeWirePulse : kPulseAudio;
                Latency(daemon, *player, rewrites ? "rewrite" : "appended", rewrites, 1, 10, 20, way);
                Latency(daemon, *player, "the last change of a drag (changes 8 ms apart)", rewrites, 6, 10, 20, way);
                const std::uint64_t underflows = player->Underflows();
                Add("stream underflows during those runs", Format("%llu", (unsigned long long)underflows),
                    "(reported)", -1);
                player.reset();
                if (rewrites) {
                    auto appending = MakePlayer(daemon, false);
                    Latency(daemon, *appending, "appended (servers that cannot rewrite)", false);
                }
                if (daemon.IsPipeWire())
                    NativePlayer(daemon);
                HandOver(daemon);
            }
            if (daemon.IsPipeWire()) {
                Program(daemon, kPipeWirePulse, {"TESSAMOR_AUDIO=pulse"});
                Program(daemon, kNativePipeWire, daemon.ProgramEnvironment());
            } else {
                Program(daemon, kPulseAudio, {});
            }
        }
        if (!onlyProgram) {
            PulseDaemon daemon(kind);
            if (!daemon.Start(96000)) {
                std::fprintf(stderr, "sound_bench: %s\n", daemon.Error().c_str());
                return 2;
            }
            auto player = MakePlayer(daemon);
            Tones(daemon, *player, false);
        }
    }
    gServer.clear();
    std::printf("\n| Figure | Measured | Goal | Result |\n|---|---|---|---|\n");
    int missed = 0;
    for (const Row& r : gRows) {
        std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.goal.c_str(),
                    r.pass < 0 ? "" : r.pass ? "PASS" : "MISS");
        missed += r.pass == 0;
    }
    if (!gCompared.empty()) {
        std::printf("\n| Figure | %s | %s | %s |\n|---|---|---|---|\n", kWayNames[0], kWayNames[1], kWayNames[2]);
        for (const auto& [figure, values] : gCompared)
            std::printf("| %s | %s | %s | %s |\n", figure.c_str(), values[0].c_str(), values[1].c_str(),
                        values[2].c_str());
    }
    std::printf("\n%d MISS; %.0f s\n", missed, std::chrono::duration<double>(Clock::now() - begin).count());
    return missed == 0 ? 0 : 1;
}
