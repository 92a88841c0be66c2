#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loopsynth {

// A loop of N frames played at R frames/s repeats with fundamental R/N; the
// band-limited signal through its samples is
//     x(phase) = dc + sum_k cosine[k-1] cos(2 pi k phase) + sine[k-1] sin(2 pi k phase)
// for k = 1 .. N/2, phase counted in loop periods. For even N the last term is
// the Nyquist bin of the loop, which is a cosine only (its sine is zero).
// At phase = n/N it reproduces sample n exactly. The renderer sums these
// harmonics per frame, all of them, up to the device's Nyquist frequency.
struct LoopSpectrum {
    std::uint32_t frames = 0;    // N
    std::uint16_t channels = 0;  // 1: channel 0 feeds both outputs
    std::uint32_t harmonics = 0; // N / 2
    double dc[2] = {0.0, 0.0};
    // Harmonics 1 .. harmonics, [k - 1].
    std::vector<double> cosine[2];
    std::vector<double> sine[2];
};

// Longest loop taken. The program's own loops are 10 frames; this leaves
// ample room for any other short loop while keeping every harmonic in the
// additive renderer and the analysis a direct DFT.
inline constexpr std::uint32_t kMaxLoopFrames = 512;
// The most harmonics a loop has, so the most the renderer sums per frame.
inline constexpr std::uint32_t kMaxHarmonics = kMaxLoopFrames / 2;

// Every harmonic of the decoded samples (`right` empty for mono) into
// `out`. `left.size()` must be 1 .. kMaxLoopFrames.
void ComputeSpectrum(const std::vector<double>& left, const std::vector<double>& right,
                     LoopSpectrum& out);

// Number of harmonics k (1 .. harmonics) with k * rate / frames strictly below
// deviceRate / 2, in exact integer arithmetic: a harmonic at or above the
// device's Nyquist frequency can only alias, so it is left out.
std::uint32_t HarmonicsBelowNyquist(std::uint32_t harmonics, std::uint32_t frames,
                                    std::uint32_t rate, std::uint32_t deviceRate);

// Phase increment in loop periods per device frame, as a fraction of 2^64
// (the integer part is dropped: a whole period per frame is no change of
// phase). Rounded to nearest; exact to 2^-64 periods per frame.
std::uint64_t PhaseIncrement(std::uint32_t rate, std::uint32_t frames, std::uint32_t deviceRate);

} // namespace loopsynth
