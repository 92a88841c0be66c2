#include "synth/Fft.h"

#include <cmath>
#include <cstddef>
#include <numbers>

namespace loopsynth {
namespace {

std::size_t NextPow2(std::size_t n)
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace

void FftPow2(std::vector<std::complex<double>>& a, bool inverse)
{
    const std::size_t n = a.size();
    if (n < 2)
        return;
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Twiddles straight from cos/sin of each index (no recurrence), so the
    // error does not grow with the length.
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<std::complex<double>> twiddle(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        const double angle = 2.0 * std::numbers::pi * double(k) / double(n);
        twiddle[k] = {std::cos(angle), sign * std::sin(angle)};
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t stride = n / len;
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * twiddle[k * stride];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

std::vector<std::complex<double>> Dft(const std::vector<double>& x)
{
    const std::size_t n = x.size();
    if (n == 0)
        return {};
    if ((n & (n - 1)) == 0) {
        std::vector<std::complex<double>> a(x.begin(), x.end());
        FftPow2(a, false);
        return a;
    }
    // Bluestein: k n = (k^2 + n^2 - (k - n)^2) / 2 turns the DFT into a
    // convolution with the chirp w_k = e^{-i pi k^2 / N}, done with
    // power-of-two FFTs. k^2 is reduced mod 2N first to keep the angle exact.
    const std::size_t m = NextPow2(2 * n - 1);
    std::vector<std::complex<double>> chirp(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t k2 = (k * k) % (2 * n);
        const double angle = std::numbers::pi * double(k2) / double(n);
        chirp[k] = {std::cos(angle), -std::sin(angle)};
    }
    std::vector<std::complex<double>> a(m), b(m);
    for (std::size_t k = 0; k < n; ++k)
        a[k] = x[k] * chirp[k];
    b[0] = std::conj(chirp[0]);
    for (std::size_t k = 1; k < n; ++k)
        b[k] = b[m - k] = std::conj(chirp[k]);
    FftPow2(a, false);
    FftPow2(b, false);
    for (std::size_t k = 0; k < m; ++k)
        a[k] *= b[k];
    FftPow2(a, true);
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = a[k] * chirp[k] / double(m);
    return out;
}

} // namespace loopsynth
