/*
 * Reduces recorded samples to figures that tests can compare: levels, spectra, fitted sines, gaps
 * and clicks. Channel splits interleaved floats into the doubles that most of the measures take,
 * while Audible reads the interleaved buffer directly. Fft underlies both AmplitudeSpectrum and
 * PeakFrequency; the latter gives FitSine its starting frequency, and Solve4 computes each step of
 * that fit. MeasureHandOver stays in the time domain and scales its click figure by
 * SecondDifferenceBound. No state is kept between calls; Fft and Solve4 overwrite their arguments.
 */
#include "tests/support/signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace tessamor::testing {
namespace {

// Solves the 4x4 system m x = v in place (Gaussian elimination with
// partial pivoting).
bool Solve4(double m[4][4], double v[4])
{
    // Reduces m to upper triangular form, applying the same row operations to v. On success v
    // holds the solution; in either case the contents of m are used up.
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c]))
                pivot = r;
        // Only an exactly zero column counts as singular; m and v are then left half reduced.
        if (m[pivot][c] == 0.0)
            return false;
        std::swap(m[c], m[pivot]);
        std::swap(v[c], v[pivot]);
        for (int r = c + 1; r < 4; ++r) {
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 4; ++k)
                m[r][k] -= f * m[c][k];
            v[r] -= f * v[c];
        }
    }
    // Works upwards from the last row, so each v[k] used here is already a solved unknown.
    for (int c = 3; c >= 0; --c) {
        for (int k = c + 1; k < 4; ++k)
            v[c] -= m[c][k] * v[k];
        v[c] /= m[c][c];
    }
    return true;
}

} // namespace

void Fft(std::vector<std::complex<double>>& a)
{
    const std::size_t n = a.size();
    // Puts the input in bit-reversed order. j counts along with i but carries from the top bit
    // down: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from
    // being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each pass joins neighbouring transforms of len / 2 into one of len. Both inputs of a
    // butterfly are copied before either is overwritten, which lets it work in place.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const double angle = -2.0 * std::numbers::pi * double(k) / double(len);
                const std::complex<double> w(std::cos(angle), std::sin(angle));
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

std::vector<double> Channel(const std::vector<float>& interleaved, int channels, int channel)
{
    std::vector<double> out;
    out.reserve(interleaved.size() / std::size_t(channels));
    // channel counts from 0 and channels must be positive. An incomplete last frame still counts
    // for the channels it reaches: five stereo samples give three on the left and two on the
    // right.
    for (std::size_t i = std::size_t(channel); i < interleaved.size(); i += std::size_t(channels))
        out.push_back(interleaved[i]);
    return out;
}

double Rms(const std::vector<double>& y)
{
    double sum = 0.0;
    for (double v : y)
        sum += v * v;
    return y.empty() ? 0.0 : std::sqrt(sum / double(y.size()));
}

double Peak(const std::vector<double>& y)
{
    double peak = 0.0;
    for (double v : y)
        peak = std::max(peak, std::abs(v));
    return peak;
}

std::vector<double> AmplitudeSpectrum(const std::vector<double>& y)
{
    const std::size_t n = y.size();
    // A power of two shares no bit with its predecessor (8 & 7 is 0, 6 & 5 is 4). Other sizes, and
    // an empty signal, give an empty spectrum.
    if (n == 0 || (n & (n - 1)) != 0)
        return {};
    std::vector<std::complex<double>> a(y.begin(), y.end());
    Fft(a);
    std::vector<double> out(n / 2 + 1);
    // A real tone splits evenly between bin k and its mirror n - k, hence the factor 2; bins 0 and
    // n / 2 have no mirror. With n = 8, a sine of amplitude 1 on bin 1 has magnitude 4 there, and
    // 4 * 2 / 8 gives 1.
    for (std::size_t k = 0; k <= n / 2; ++k)
        out[k] = std::abs(a[k]) * ((k == 0 || k == n / 2) ? 1.0 : 2.0) / double(n);
    return out;
}

double PeakFrequency(const std::vector<double>& y, double rate)
{
    std::size_t n = 1;
    // Padding with zeros to at least four times the length narrows the bin spacing: 1000 samples
    // use 4096 points.
    while (n < 4 * y.size())
        n <<= 1;
    std::vector<std::complex<double>> a(n);
    // The mean is removed because the window would spread a constant offset into the lowest bins,
    // where it could outweigh the tone.
    double mean = 0.0;
    for (double v : y)
        mean += v;
    mean /= double(std::max<std::size_t>(1, y.size()));
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(y.size()));
        a[i] = (y[i] - mean) * w;
    }
    Fft(a);
    std::size_t best = 1;
    for (std::size_t k = 1; k < n / 2; ++k)
        if (std::abs(a[k]) > std::abs(a[best]))
            best = k;
    double offset = 0.0;
    // The parabola needs a neighbour on both sides within the searched range; otherwise the bin
    // centre stands.
    if (best > 1 && best + 1 < n / 2) {
        // The tiny addend keeps the logarithm finite for an empty bin.
        const double l = std::log(std::abs(a[best - 1]) + 1e-300);
        const double c = std::log(std::abs(a[best]) + 1e-300);
        const double r = std::log(std::abs(a[best + 1]) + 1e-300);
        const double d = l - 2.0 * c + r;
        // This is the vertex of the parabola through the three points, in bins from best. With l =
        // 1, c = 2, r = 1.5, d is -1.5 and the offset 1/6, towards the larger neighbour.
        if (d != 0.0)
            offset = 0.5 * (l - r) / d;
    }
    return (double(best) + offset) * rate / double(n);
}

SineFit FitSine(const std::vector<double>& y, double rate)
{
    SineFit fit;
    // Too short a signal returns the all-zero fit.
    if (y.size() < 8)
        return fit;
    // Time measured from the middle keeps the frequency column well
    // conditioned against the others.
    const double mid = 0.5 * double(y.size() - 1);
    // In radians per sample, matching t, which counts samples.
    double omega = 2.0 * std::numbers::pi * PeakFrequency(y, rate) / rate;
    double a = 0.0, b = 0.0, c = 0.0; // y ~ a cos(w t) + b sin(w t) + c
    for (int iteration = 0; iteration < 30; ++iteration) {
        double m[4][4] = {};
        double v[4] = {};
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double t = double(i) - mid;
            const double co = std::cos(omega * t);
            const double si = std::sin(omega * t);
            // The first pass fits a, b and c directly to y. Later rows hold the model's
            // derivatives by a, b, c and omega, and the target is what the current sine leaves, so
            // the solution is a correction.
            const double row[4] = {co, si, 1.0, iteration == 0 ? 0.0 : t * (-a * si + b * co)};
            const double target = iteration == 0 ? y[i] : y[i] - (a * co + b * si + c);
            for (int r = 0; r < 4; ++r) {
                v[r] += row[r] * target;
                for (int k = 0; k < 4; ++k)
                    m[r][k] += row[r] * row[k];
            }
        }
        if (iteration == 0) {
            // The frequency column is all zeros in this pass, and without a 1 on the diagonal the
            // system would be singular.
            m[3][3] = 1.0; // first pass: linear fit at the peak frequency only
            if (!Solve4(m, v))
                return fit;
            a = v[0];
            b = v[1];
            c = v[2];
            continue;
        }
        // A singular system keeps the estimates so far. All-zero input ends here: with a and b at
        // 0 the frequency column vanishes.
        if (!Solve4(m, v))
            break;
        a += v[0];
        b += v[1];
        c += v[2];
        omega += v[3];
        if (std::abs(v[3]) < 1e-15)
            break;
    }
    // Computed afresh, since the targets in the loop predate the last correction.
    double residual = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double t = double(i) - mid;
        const double e = y[i] - (a * std::cos(omega * t) + b * std::sin(omega * t) + c);
        residual += e * e;
    }
    // The amplitude is never negative, a flipped sign going into the phase. The phase is not
    // wrapped, so it can lie far outside one turn.
    fit.frequency = omega * rate / (2.0 * std::numbers::pi);
    fit.amplitude = std::hypot(a, b);
    // a cos + b sin = A sin(w t + p) with A sin p = a, A cos p = b; shift
    // the time origin back to sample 0.
    fit.phase = std::atan2(a, b) - omega * mid;
    fit.offset = c;
    fit.residualRms = std::sqrt(residual / double(y.size()));
    return fit;
}

double SecondDifferenceBound(double amplitude, double hz, double rate)
{
    // The second difference of a sine is the sine itself times -(2 sin(w / 2))^2, so it is largest
    // at the crest. Amplitude 0.5 at 1000 Hz and 48000 Hz gives about 0.00856.
    const double s = 2 * std::sin(std::numbers::pi * hz / rate);
    return amplitude * s * s;
}

HandOver MeasureHandOver(const std::vector<double>& y, double rate, double hz, double amplitude)
{
    // Used as a divisor below, so amplitude and hz must not be zero.
    const double bound = SecondDifferenceBound(amplitude, hz, rate);
    std::size_t first = 1;
    while (first < y.size() && std::abs(y[first]) < 1e-6)
        ++first;
    std::size_t run = 0, longest = 0;
    double worst = 0.0;
    // Skips 96 frames at 48000 Hz. first is at least 1 and the loop stops one frame early, so both
    // neighbours exist. A silent or too short recording never enters the loop and yields two
    // zeros, which then say nothing about the move.
    for (std::size_t i = first + std::size_t(0.002 * rate); i + 1 < y.size(); ++i) {
        // Silence that lasts to the end of the recording counts as a run too.
        run = std::abs(y[i]) < 0.01 * amplitude ? run + 1 : 0;
        longest = std::max(longest, run);
        worst = std::max(worst, std::abs(y[i + 1] - 2 * y[i] + y[i - 1]) / bound);
    }
    return {double(longest) / rate, worst};
}

AudibleSpan Audible(const std::vector<float>& interleaved, float floor)
{
    AudibleSpan span;
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        const float v = interleaved[i];
        // A sample exactly at the floor is still silence.
        if (std::abs(v) <= floor)
            continue;
        if (!span.heard) {
            span.first = v;
            // Positions count samples, not frames: in stereo, index 7 is the right channel of
            // frame 3.
            span.firstAt = i;
        }
        span.heard = true;
        span.last = v;
        span.lastAt = i;
        span.peak = std::max(span.peak, double(std::abs(v)));
    }
    return span;
}

} // namespace tessamor::testing
