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
//
// A spectrum is either additive (coefficients of the first harmonics, at
// most kMaxHarmonics of them, summed per frame) or, for loops with more
// harmonics below the device's Nyquist frequency than that, a wavetable:
// one period of the band-limited signal holding exactly harmonics
// 1 .. tableHarmonics, sampled finely enough for cubic interpolation.
struct LoopSpectrum {
    std::uint32_t frames = 0;    // N
    std::uint16_t channels = 0;  // 1: channel 0 feeds both outputs
    std::uint32_t harmonics = 0; // N / 2: all the loop has
    double dc[2] = {0.0, 0.0};
    // Additive: harmonics 1 .. cosine[ch].size().
    std::vector<double> cosine[2];
    std::vector<double> sine[2];
    // Wavetable (tableHarmonics != 0): 2^tableBits points of one period,
    // without DC, stored as [x(L-1), x(0) .. x(L-1), x(0), x(1)] so that a
    // 4-point interpolation never wraps.
    std::uint32_t tableHarmonics = 0;
    std::uint32_t tableBits = 0;
    std::vector<float> table[2];
};

// The additive renderer sums at most this many harmonics per frame.
inline constexpr std::uint32_t kMaxHarmonics = 256;
// Longest loop taken: bounds the analysis time and the wavetable (4 MB per
// channel at most).
inline constexpr std::uint32_t kMaxLoopFrames = 16384;
// Wavetable points per period of its highest harmonic: cubic Lagrange
// interpolation is then within -113 dB of that harmonic's amplitude.
inline constexpr std::uint32_t kTablePointsPerPeriod = 64;

// Every harmonic of the decoded samples (`right` empty for mono) into
// `out`, additively (all N/2 coefficients). `left.size()` must be
// 1 .. kMaxLoopFrames.
void ComputeSpectrum(const std::vector<double>& left, const std::vector<double>& right,
                     LoopSpectrum& out);

// What the renderer plays from a full spectrum: the first kMaxHarmonics
// harmonics, summed per frame.
void MakeAdditive(const LoopSpectrum& full, LoopSpectrum& out);

// What the renderer plays from a full spectrum when `harmonics` (more than
// kMaxHarmonics) are below Nyquist: a wavetable of exactly those.
void MakeWavetable(const LoopSpectrum& full, std::uint32_t harmonics, LoopSpectrum& out);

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
