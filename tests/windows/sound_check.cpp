// Judges a recording of the real program at the sink's monitor: raw
// float32 stereo at RATE, as parec writes it. Each check names a stretch
// of the recording in seconds from its start; what is measured is printed
// ("[ measured ]" lines) and, unless --report is given, a check that
// fails makes the exit status 1. A time written "+T" is T seconds after
// the first audible sample, however long the program took to start.
//
//   sound_check FILE RATE LEVEL [--report] CHECK...
//     span                      the whole recording: the first and last
//                               audible samples at most LEVEL/50, nothing
//                               above LEVEL
//     steady:FROM:TO:HZ:TOL     one sine at HZ (within TOL; HZ 0: any
//                               pitch in TOL's "LOW-HIGH"), at LEVEL
//                               within 0.1 dB, spurs 100 dB below it,
//                               no gap and no click
//     flow:FROM:TO:HZ           no gap (the tone never under 1 % of LEVEL
//                               for a millisecond) and no click (no second
//                               difference beyond a sine's at HZ, the
//                               highest pitch the stretch plays)
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/signal_analysis.h"

namespace {

using tessamor::testing::Channel;

struct Judge {
    bool report = false;
    bool failed = false;
    void Expect(bool ok, const char* check, const std::string& what)
    {
        if (!ok) {
            failed = true;
            std::printf("%s %s: %s\n", report ? "[ noted ]" : "FAIL", check, what.c_str());
        }
    }
};

std::vector<std::string> Split(const std::string& text, char by)
{
    std::vector<std::string> pieces;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, by);)
        pieces.push_back(piece);
    return pieces;
}

// Seconds into the recording; "+T" counts from `onset`.
double Time(const std::string& text, double onset)
{
    return text.starts_with('+') ? onset + std::atof(text.c_str() + 1) : std::atof(text.c_str());
}

std::vector<double> Stretch(const std::vector<double>& y, double rate, double from, double to)
{
    const std::size_t a = std::min(y.size(), std::size_t(std::max(0.0, from) * rate));
    const std::size_t b = std::min(y.size(), std::size_t(std::max(0.0, to) * rate));
    return std::vector<double>(y.begin() + std::ptrdiff_t(a), y.begin() + std::ptrdiff_t(std::max(a, b)));
}

// The longest run under 1 % of `level`, in seconds, and the largest second
// difference over a sine's at `hz` (a click at 1 and more).
void Flow(const std::vector<double>& y, double rate, double level, double hz, double& gap, double& roughness)
{
    const double bound = tessamor::testing::SecondDifferenceBound(level, hz, rate);
    std::size_t run = 0, longest = 0;
    roughness = 0.0;
    for (std::size_t i = 1; i + 1 < y.size(); ++i) {
        run = std::abs(y[i]) < 0.01 * level ? run + 1 : 0;
        longest = std::max(longest, run);
        roughness = std::max(roughness, std::abs(y[i + 1] - 2 * y[i] + y[i - 1]) / bound);
    }
    gap = double(longest) / rate;
}

// Spurs: what the fitted sine leaves, Hann-windowed, its largest line
// against the tone, in dB (a line of amplitude a reads a). The fit takes
// the tone out exactly enough that no window need hide its leakage.
double LargestSpurDb(const std::vector<double>& y, double rate, const tessamor::testing::SineFit& fit)
{
    std::size_t n = 1;
    while (n * 2 <= y.size())
        n *= 2;
    std::vector<std::complex<double>> a(n);
    double windowSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
        const double sine =
            fit.amplitude * std::sin(2 * std::numbers::pi * fit.frequency * double(i) / rate + fit.phase) + fit.offset;
        a[i] = (y[i] - sine) * w;
        windowSum += w;
    }
    tessamor::testing::Fft(a);
    double largest = 1e-300;
    for (std::size_t k = 3; k <= n / 2; ++k)
        largest = std::max(largest, 2.0 * std::abs(a[k]) / windowSum);
    return 20 * std::log10(largest / fit.amplitude);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: sound_check FILE RATE LEVEL [--report] CHECK...\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<float> recorded;
    for (float v; file.read(reinterpret_cast<char*>(&v), sizeof v);)
        recorded.push_back(v);
    const double rate = std::atof(argv[2]);
    const double level = std::atof(argv[3]);
    Judge judge;
    int first = 4;
    if (std::string(argv[first]) == "--report") {
        judge.report = true;
        ++first;
    }
    const std::vector<double> left = Channel(recorded, 2, 0);
    const auto heard = tessamor::testing::Audible(recorded);
    const double onset = double(heard.firstAt / 2) / rate;
    std::printf("[ measured ] recorded %.2f s at %.0f Hz\n", double(left.size()) / rate, rate);

    for (int i = first; i < argc; ++i) {
        const std::vector<std::string> p = Split(argv[i], ':');
        const char* name = argv[i];
        if (p[0] == "span") {
            const auto& span = heard;
            judge.Expect(span.heard, name, "nothing was heard");
            if (!span.heard)
                continue;
            std::printf("[ measured ] sound from %.3f s to %.3f s; first %.2e, last %.2e (of the level: 1/%.0f, "
                        "1/%.0f), peak %.5f\n",
                        double(span.firstAt / 2) / rate, double(span.lastAt / 2) / rate, span.first, span.last,
                        level / std::max(1e-300, std::abs(span.first)), level / std::max(1e-300, std::abs(span.last)),
                        span.peak);
            judge.Expect(std::abs(span.first) <= level / 50, name, "the start is a step, not a fade");
            judge.Expect(std::abs(span.last) <= level / 50, name, "the close is a cut, not a fade");
            // The level's own rounding (a 16-bit word) and the loop's are
            // far below 0.1 dB.
            judge.Expect(span.peak <= level * 1.0116, name, "louder than the set level");
        } else if (p[0] == "steady" && p.size() == 5) {
            const std::vector<double> y = Stretch(left, rate, Time(p[1], onset), Time(p[2], onset));
            const double hz = std::atof(p[3].c_str());
            judge.Expect(y.size() > std::size_t(rate), name, "under a second recorded");
            if (y.size() <= std::size_t(rate))
                continue;
            const auto fit = tessamor::testing::FitSine(y, rate);
            const double db = 20 * std::log10(fit.amplitude / level);
            const double spur = LargestSpurDb(y, rate, fit);
            double gap = 0.0, roughness = 0.0;
            Flow(y, rate, level, fit.frequency, gap, roughness);
            std::printf("[ measured ] %s: %.4f Hz, level %+.3f dB, largest spur %.1f dBc, "
                        "longest gap %.2f ms, roughness %.2f\n",
                        name, fit.frequency, db, spur, gap * 1e3, roughness);
            if (hz > 0) {
                judge.Expect(std::abs(fit.frequency - hz) <= std::atof(p[4].c_str()), name, "another pitch");
            } else {
                const auto range = Split(p[4], '-');
                judge.Expect(range.size() == 2 && fit.frequency >= std::atof(range[0].c_str()) &&
                                 fit.frequency <= std::atof(range[1].c_str()),
                             name, "a pitch out of range");
            }
            judge.Expect(std::abs(db) <= 0.1, name, "not at the set level");
            judge.Expect(spur <= -100.0, name, "spurs above -100 dBc");
            judge.Expect(gap < 0.001, name, "a gap");
            judge.Expect(roughness < 1.1, name, "a click");
        } else if (p[0] == "flow" && p.size() == 4) {
            const std::vector<double> y = Stretch(left, rate, Time(p[1], onset), Time(p[2], onset));
            double gap = 0.0, roughness = 0.0;
            Flow(y, rate, level, std::atof(p[3].c_str()), gap, roughness);
            std::printf("[ measured ] %s: longest gap %.2f ms, roughness %.2f\n", name, gap * 1e3, roughness);
            judge.Expect(!y.empty(), name, "nothing recorded");
            judge.Expect(gap < 0.001, name, "a gap");
            judge.Expect(roughness < 1.1, name, "a click");
        } else {
            std::fprintf(stderr, "unknown check %s\n", name);
            return 2;
        }
    }
    return judge.failed && !judge.report ? 1 : 0;
}
