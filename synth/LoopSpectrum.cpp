#include "synth/LoopSpectrum.h"

#include <cmath>
#include <numbers>

namespace loopsynth {

namespace {

// O(N^2), which is nothing at the lengths taken (kMaxLoopFrames).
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
        DirectSpectrum(x, n, out.dc[ch], out.cosine[ch], out.sine[ch]);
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
