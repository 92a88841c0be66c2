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
// At phase = n/N it reproduces sample n exactly.
struct LoopSpectrum {
    std::uint32_t frames = 0;   // N
    std::uint16_t channels = 0; // 1: `cosine[0]`, `sine[0]`, `dc[0]` feed both outputs
    std::uint32_t harmonics = 0; // N / 2
    double dc[2] = {0.0, 0.0};
    std::vector<double> cosine[2];
    std::vector<double> sine[2];
};

// Largest loop the additive renderer takes: its cost per output frame grows
// with the harmonics, so it is bounded here.
inline constexpr std::uint32_t kMaxHarmonics = 256;
inline constexpr std::uint32_t kMaxLoopFrames = 2 * kMaxHarmonics + 1;

// Fills `out` from the decoded samples (`right` empty for mono). Reuses the
// vectors' capacity. `left.size()` must be 1 .. kMaxLoopFrames.
void ComputeSpectrum(const std::vector<double>& left, const std::vector<double>& right,
                     LoopSpectrum& out);

// Copies `from` into `to` reusing `to`'s capacity.
void CopySpectrum(const LoopSpectrum& from, LoopSpectrum& to);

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
