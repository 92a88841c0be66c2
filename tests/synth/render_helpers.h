#pragma once
// Offline rendering and the independent reference the renderer is judged by.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "synth/LoopPlayerCore.h"
#include "wav_builder.h"

namespace loopsynth::test {

// One player core rendering offline at `deviceRate`, as the audio thread would.
class OfflinePlayer {
public:
    explicit OfflinePlayer(std::uint32_t deviceRate) : deviceRate_(deviceRate)
    {
        core_.Renderer().SetDeviceRate(deviceRate);
    }

    bool Play(const Bytes& image) { return core_.Play(image.data(), image.size()) == WavError::None; }
    void Stop() { core_.Stop(); }
    void SetLevelWord(std::uint32_t word) { core_.SetLevelWord(word); }
    LoopPlayerCore& Core() { return core_; }
    std::uint32_t DeviceRate() const { return deviceRate_; }

    // Appends `frames` rendered frames to left()/right().
    void Render(std::size_t frames)
    {
        buffer_.resize(2 * frames);
        core_.Renderer().Render(buffer_.data(), frames);
        for (std::size_t i = 0; i < frames; ++i) {
            left_.push_back(buffer_[2 * i]);
            right_.push_back(buffer_[2 * i + 1]);
        }
    }
    void RenderSeconds(double seconds) { Render(std::size_t(std::lround(seconds * deviceRate_))); }

    const std::vector<double>& left() const { return left_; }
    const std::vector<double>& right() const { return right_; }
    std::size_t size() const { return left_.size(); }

private:
    std::uint32_t deviceRate_;
    LoopPlayerCore core_;
    std::vector<float> buffer_;
    std::vector<double> left_;
    std::vector<double> right_;
};

// The band-limited loop through `samples` (one channel, normalised), by a
// direct DFT in long double: x(t) = dc + sum a_k cos(2 pi k f0 t) + b_k sin(...).
struct ReferenceSpectrum {
    long double dc = 0;
    std::vector<long double> a, b; // [k - 1]
};

inline ReferenceSpectrum Analyse(const std::vector<double>& samples)
{
    const std::size_t n = samples.size();
    ReferenceSpectrum s;
    for (double v : samples)
        s.dc += v;
    s.dc /= n;
    for (std::size_t k = 1; k <= n / 2; ++k) {
        long double re = 0, im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const long double angle = 2 * std::numbers::pi_v<long double> * ((k * i) % n) / n;
            re += samples[i] * std::cos(angle);
            im += samples[i] * std::sin(angle);
        }
        const long double scale = (2 * k == n) ? 1.0L / n : 2.0L / n;
        s.a.push_back(re * scale);
        s.b.push_back(2 * k == n ? 0 : im * scale);
    }
    return s;
}

inline std::vector<double> Normalised16(const std::vector<int>& samples)
{
    std::vector<double> out;
    for (int v : samples)
        out.push_back(v / 32768.0);
    return out;
}

// Amplitude of the fundamental.
inline double FundamentalAmplitude(const ReferenceSpectrum& s)
{
    return double(std::hypot(s.a[0], s.b[0]));
}

// Frame n of the loop played at `rate` frames/s on a `deviceRate` device,
// phase 0 at frame 0, harmonics at or above the device Nyquist left out.
// The phase of each harmonic is reduced exactly (integers) before std::sin.
inline double ReferenceFrame(const ReferenceSpectrum& s, std::uint32_t frames, std::uint32_t rate,
                             std::uint32_t deviceRate, std::uint64_t n)
{
    long double y = s.dc;
    const std::uint64_t period = std::uint64_t(frames) * deviceRate; // device frames * loop frames
    for (std::size_t k = 1; k <= s.a.size(); ++k) {
        if (2 * k * std::uint64_t(rate) >= period)
            break;
        // phase in periods = k * rate * n / (frames * deviceRate), reduced mod 1
        // (both factors below 2^32 after reduction, so the product fits)
        const std::uint64_t rem = ((k * rate) % period) * (n % period) % period;
        const long double angle = 2 * std::numbers::pi_v<long double> * rem / period;
        y += s.a[k - 1] * std::cos(angle) + s.b[k - 1] * std::sin(angle);
    }
    return double(y);
}

// Second difference y[i-1] - 2 y[i] + y[i+1].
inline double SecondDifference(const std::vector<double>& y, std::size_t i)
{
    return y[i - 1] - 2.0 * y[i] + y[i + 1];
}

// The second difference a sine of amplitude `amplitude` at `hz` reaches.
inline double SecondDifferenceBound(double amplitude, double hz, double deviceRate)
{
    const double w = 2.0 * std::numbers::pi * hz / deviceRate;
    return amplitude * w * w;
}

} // namespace loopsynth::test
