#include "synth/LoopSpectrum.h"

#include "synth/Fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace loopsynth {

namespace {

// Below this length a direct DFT with exact twiddle indices is cheap and
// as accurate as it gets; above it the FFT keeps the analysis O(N log N).
constexpr std::size_t kDirectDftFrames = 1024;

void DirectSpectrum(const std::vector<double>& x, std::size_t n, double& dc,
                    std::vector<double>& cosine, std::vector<double>& sine)
{
    const std::size_t half = n / 2;
    std::vector<double> cosTable(n), sinTable(n);
    for (std::size_t m = 0; m < n; ++m) {
        const double angle = 2.0 * std::numbers::pi * double(m) / double(n);
        cosTable[m] = std::cos(angle);
        sinTable[m] = std::sin(angle);
    }
    double sum = 0.0;
    for (double v : x)
        sum += v;
    dc = sum / double(n);
    for (std::size_t k = 1; k <= half; ++k) {
        double re = 0.0;
        double im = 0.0;
        std::size_t m = 0; // k * i mod n, so every bin is as accurate as the first
        for (std::size_t i = 0; i < n; ++i) {
            re += x[i] * cosTable[m];
            im += x[i] * sinTable[m];
            m += k;
            if (m >= n)
                m -= n;
        }
        const bool nyquistBin = 2 * k == n;
        const double scale = nyquistBin ? 1.0 / double(n) : 2.0 / double(n);
        cosine[k - 1] = re * scale;
        sine[k - 1] = nyquistBin ? 0.0 : im * scale;
    }
}

void FftSpectrum(const std::vector<double>& x, std::size_t n, double& dc,
                 std::vector<double>& cosine, std::vector<double>& sine)
{
    const std::vector<std::complex<double>> bins = Dft(x);
    dc = bins[0].real() / double(n);
    for (std::size_t k = 1; k <= n / 2; ++k) {
        const bool nyquistBin = 2 * k == n;
        const double scale = nyquistBin ? 1.0 / double(n) : 2.0 / double(n);
        cosine[k - 1] = bins[k].real() * scale;
        sine[k - 1] = nyquistBin ? 0.0 : -bins[k].imag() * scale;
    }
}

} // namespace

void ComputeSpectrum(const std::vector<double>& left, const std::vector<double>& right,
                     LoopSpectrum& out)
{
    const std::size_t n = left.size();
    out = LoopSpectrum{};
    out.frames = std::uint32_t(n);
    out.channels = right.empty() ? 1 : 2;
    out.harmonics = std::uint32_t(n / 2);
    for (int ch = 0; ch < out.channels; ++ch) {
        out.cosine[ch].assign(n / 2, 0.0);
        out.sine[ch].assign(n / 2, 0.0);
        const std::vector<double>& x = ch == 0 ? left : right;
        if (n <= kDirectDftFrames)
            DirectSpectrum(x, n, out.dc[ch], out.cosine[ch], out.sine[ch]);
        else
            FftSpectrum(x, n, out.dc[ch], out.cosine[ch], out.sine[ch]);
    }
}

void MakeAdditive(const LoopSpectrum& full, LoopSpectrum& out)
{
    out = LoopSpectrum{};
    out.frames = full.frames;
    out.channels = full.channels;
    out.harmonics = full.harmonics;
    const std::size_t count = std::min<std::size_t>(full.harmonics, kMaxHarmonics);
    for (int ch = 0; ch < full.channels; ++ch) {
        out.dc[ch] = full.dc[ch];
        out.cosine[ch].assign(full.cosine[ch].begin(), full.cosine[ch].begin() + std::ptrdiff_t(count));
        out.sine[ch].assign(full.sine[ch].begin(), full.sine[ch].begin() + std::ptrdiff_t(count));
    }
}

void MakeWavetable(const LoopSpectrum& full, std::uint32_t harmonics, LoopSpectrum& out)
{
    out = LoopSpectrum{};
    out.frames = full.frames;
    out.channels = full.channels;
    out.harmonics = full.harmonics;
    out.tableHarmonics = std::min(harmonics, full.harmonics);
    std::uint32_t bits = 0;
    while ((std::uint64_t(1) << bits) < std::uint64_t(kTablePointsPerPeriod) * out.tableHarmonics)
        ++bits;
    out.tableBits = bits;
    const std::size_t length = std::size_t(1) << bits;
    for (int ch = 0; ch < full.channels; ++ch) {
        out.dc[ch] = full.dc[ch];
        // x[n] = sum_k a_k cos(2 pi k n / L) + b_k sin(...) as an inverse FFT
        // of C[k] = (a_k - i b_k) / 2 and its mirror C[L-k] = conj(C[k]).
        std::vector<std::complex<double>> bins(length);
        for (std::size_t k = 1; k <= out.tableHarmonics; ++k) {
            const std::complex<double> c(0.5 * full.cosine[ch][k - 1], -0.5 * full.sine[ch][k - 1]);
            bins[k] += c;
            bins[length - k] += std::conj(c);
        }
        FftPow2(bins, true);
        std::vector<float>& table = out.table[ch];
        table.resize(length + 3);
        table[0] = float(bins[length - 1].real());
        for (std::size_t i = 0; i < length; ++i)
            table[i + 1] = float(bins[i].real());
        table[length + 1] = table[1];
        table[length + 2] = table[2];
    }
}

std::uint32_t HarmonicsBelowNyquist(std::uint32_t harmonics, std::uint32_t frames,
                                    std::uint32_t rate, std::uint32_t deviceRate)
{
    if (rate == 0 || frames == 0 || deviceRate == 0)
        return 0;
    // k * rate / frames < deviceRate / 2  <=>  2 k rate < frames * deviceRate
    const std::uint64_t limit = std::uint64_t(frames) * deviceRate; // < 2^64
    const std::uint64_t k = (limit - 1) / (2 * std::uint64_t(rate));
    return k < harmonics ? std::uint32_t(k) : harmonics;
}

std::uint64_t PhaseIncrement(std::uint32_t rate, std::uint32_t frames, std::uint32_t deviceRate)
{
    if (frames == 0 || deviceRate == 0)
        return 0;
    // increment = frac(rate / (frames * deviceRate)) * 2^64, by long division
    // in 16-bit steps so that no intermediate leaves 64 bits (the divisor is
    // below 2^48 for any realistic device rate).
    const std::uint64_t divisor = std::uint64_t(frames) * deviceRate;
    if (divisor >= (std::uint64_t(1) << 48)) {
        const long double periods =
            static_cast<long double>(rate) / static_cast<long double>(divisor);
        const long double scaled = std::ldexp(periods - std::floor(periods), 64);
        return scaled >= std::ldexp(1.0L, 64) ? 0 : static_cast<std::uint64_t>(scaled);
    }
    std::uint64_t remainder = rate % divisor;
    std::uint64_t quotient = 0;
    for (int step = 0; step < 4; ++step) {
        remainder <<= 16;
        quotient = (quotient << 16) | (remainder / divisor);
        remainder %= divisor;
    }
    if (2 * remainder >= divisor)
        ++quotient; // wraps to 0 at a whole period per frame, which is right
    return quotient;
}

} // namespace loopsynth
