#pragma once
#include <complex>
#include <vector>

namespace loopsynth {

// In-place discrete Fourier transform of a power-of-two length, unscaled:
// forward X[k] = sum x[n] e^{-2 pi i k n / N}, inverse with e^{+...}.
void FftPow2(std::vector<std::complex<double>>& a, bool inverse);

// Forward DFT of real samples of any length (Bluestein's chirp transform
// when the length is not a power of two). O(N log N).
std::vector<std::complex<double>> Dft(const std::vector<double>& x);

} // namespace loopsynth
