#pragma once
#include <complex>
#include <cstddef>
#include <vector>

namespace tessamor::testing {

// One channel of an interleaved buffer.
std::vector<double> Channel(const std::vector<float>& interleaved, int channels, int channel);

// y[n] ~ amplitude * sin(2 pi frequency n / rate + phase) + offset, fitted by
// least squares (four parameters, Gauss-Newton), starting from the
// strongest peak of the spectrum. residualRms is what the sine leaves.
struct SineFit {
    double frequency = 0.0;
    double amplitude = 0.0;
    double phase = 0.0;
    double offset = 0.0;
    double residualRms = 0.0;
};
SineFit FitSine(const std::vector<double>& y, double rate);

// Frequency of the largest peak of the Hann-windowed spectrum, refined by
// parabolic interpolation on log magnitudes (about a tenth of a bin).
double PeakFrequency(const std::vector<double>& y, double rate);

// Amplitudes of bins 0 .. n/2 of a rectangular-window DFT of `y`, whose
// size must be a power of two; a sine of amplitude A centred on bin k reads
// A at k (choose the length so the tone is coherent: a whole number of
// periods).
std::vector<double> AmplitudeSpectrum(const std::vector<double>& y);

// In-place forward DFT (radix 2; the size must be a power of two), each
// twiddle factor from std::cos/std::sin, so that spurs far below -100 dB
// are not rounding of the transform itself.
void Fft(std::vector<std::complex<double>>& a);

// Root mean square.
double Rms(const std::vector<double>& y);

// Largest |y[n]|.
double Peak(const std::vector<double>& y);

// The largest second difference |y[n-1] - 2 y[n] + y[n+1]| of a sine of
// `amplitude` at `hz`, sampled at `rate`: more is a click.
double SecondDifferenceBound(double amplitude, double hz, double rate);

// A playing sine of `amplitude` at `hz` moved from one output to another,
// as heard on the new one: from 2 ms after the first sound on (a server
// moves a stream's queued audio as it is, so it may arrive mid-wave), the
// longest run of frames under 1 % of `amplitude` (the silence between the
// fades), in seconds, and the largest second difference over the sine's
// bound (a click at 1 and more).
struct HandOver {
    double gap = 0.0;
    double roughness = 0.0;
};
HandOver MeasureHandOver(const std::vector<double>& y, double rate, double hz, double amplitude);

// Where sound is in an interleaved recording: the first and last samples
// whose magnitude exceeds `floor` (their values and indices), and the peak.
// `heard` is false for a silent recording.
struct AudibleSpan {
    bool heard = false;
    double first = 0.0, last = 0.0, peak = 0.0;
    std::size_t firstAt = 0, lastAt = 0;
};
AudibleSpan Audible(const std::vector<float>& interleaved, float floor = 1e-6f);

} // namespace tessamor::testing
