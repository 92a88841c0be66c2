// Arbitrary bytes handed to the player as a WAV image. libFuzzer's buffer is
// exactly `size` bytes, so AddressSanitizer catches any read past it. What
// the parser accepts must describe a block inside the image, and must play
// at the pitch its header states: the loop's fundamental is rate / frames.
#include "synth/LoopPlayerCore.h"
#include "synth/LoopSpectrum.h"
#include "synth/WavImage.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

using namespace loopsynth;

namespace {

constexpr std::uint32_t kDeviceRate = 48000;
// Frames after a voice starts before its fade-in is over, with room.
constexpr std::size_t kSettleFrames = 256;
constexpr std::size_t kCheckedFrames = 1024;

[[noreturn]] void Fail(const char* what, double a = 0, double b = 0)
{
    std::fprintf(stderr, "fuzz_wav_image: %s (%.17g, %.17g)\n", what, a, b);
    std::abort();
}

void Check(bool ok, const char* what, double a = 0, double b = 0)
{
    if (!ok)
        Fail(what, a, b);
}

std::uint32_t Le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Exact: frac(rate / (frames * deviceRate)) * 2^64, rounded to nearest,
// in 128-bit integers, so it shares nothing with the player's arithmetic.
std::uint64_t ExactIncrement(std::uint32_t rate, std::uint32_t frames, std::uint32_t deviceRate)
{
    const unsigned __int128 divisor = (unsigned __int128)frames * deviceRate;
    const unsigned __int128 numerator = ((unsigned __int128)rate % divisor) << 64;
    unsigned __int128 q = numerator / divisor;
    if (2 * (numerator % divisor) >= divisor)
        ++q;
    return std::uint64_t(q); // a whole period per frame wraps to 0
}

std::vector<float> Render(LoopPlayerCore& core, std::size_t frames)
{
    std::vector<float> out(2 * frames);
    core.Renderer().Render(out.data(), frames);
    return out;
}

void CheckAcceptedLayout(const std::uint8_t* data, std::size_t size, const WavInfo& info)
{
    Check(info.channels == 1 || info.channels == 2, "channels", info.channels);
    Check(info.bitsPerSample == 8 || info.bitsPerSample == 16, "bits", info.bitsPerSample);
    Check(info.sampleRate != 0, "rate");
    Check(info.blockAlign == info.channels * info.bitsPerSample / 8, "block align", info.blockAlign);
    Check(info.dataOffset >= 20 && info.dataOffset <= size, "data offset", double(info.dataOffset));
    Check(info.dataBytes <= size - info.dataOffset, "data past the end", double(info.dataBytes));
    Check(std::memcmp(data + info.dataOffset - 8, "data", 4) == 0, "data chunk id");
    Check(Le32(data + info.dataOffset - 4) == info.dataBytes, "data chunk size");
    Check(info.frames != 0 && info.frames * info.blockAlign == info.dataBytes, "frames",
          double(info.frames));
}

void CheckPhaseIncrement(std::uint32_t rate, std::uint32_t frames)
{
    for (std::uint32_t device : {8000u, 44100u, 48000u, 96000u, 192000u, rate, 0xffffffffu}) {
        if (device == 0)
            continue;
        const std::uint64_t got = PhaseIncrement(rate, frames, device);
        const std::uint64_t want = ExactIncrement(rate, frames, device);
        // Exact below 2^48 frames x rate; within a few units in long double above.
        const bool exactPath = std::uint64_t(frames) * device < (std::uint64_t(1) << 48);
        const std::uint64_t diff = got > want ? got - want : want - got;
        Check(exactPath ? diff == 0 : (diff <= 4 || diff >= ~std::uint64_t(3)),
              "phase increment", double(got), double(want));
    }
}

// The same image with its frames replaced by one period of a cosine (left)
// and half of it (right), so the expected output is known in closed form.
// The header and chunk layout are untouched: the parser sees the same rate.
std::vector<std::uint8_t> CosineProbe(const std::uint8_t* data, std::size_t size,
                                      const WavInfo& info, double amplitude)
{
    std::vector<std::uint8_t> probe(data, data + size);
    for (std::size_t i = 0; i < info.frames; ++i) {
        for (std::size_t ch = 0; ch < info.channels; ++ch) {
            const double value =
                info.frames == 1
                    ? amplitude
                    : (ch == 0 ? 1.0 : 0.5) * amplitude *
                          std::cos(2 * std::numbers::pi * double(i) / double(info.frames));
            std::uint8_t* s = probe.data() + info.dataOffset + i * info.blockAlign +
                              ch * (info.bitsPerSample / 8);
            if (info.bitsPerSample == 8) {
                s[0] = std::uint8_t(std::lround(128.0 + 127.0 * value));
            } else {
                const auto v = std::uint16_t(std::int16_t(std::lround(32767.0 * value)));
                s[0] = std::uint8_t(v);
                s[1] = std::uint8_t(v >> 8);
            }
        }
    }
    return probe;
}

void CheckProbePitch(const std::uint8_t* data, std::size_t size, const WavInfo& info)
{
    constexpr double kAmplitude = 0.5;
    const std::vector<std::uint8_t> probe = CosineProbe(data, size, info, kAmplitude);
    LoopPlayerCore core;
    core.Renderer().SetDeviceRate(kDeviceRate);
    Check(core.Play(probe.data(), probe.size()) == WavError::None, "probe refused");
    const std::vector<float> out = Render(core, kSettleFrames + kCheckedFrames);

    // Quantisation of the probe and its band-limited reconstruction between
    // samples; a wrong rate drifts by far more within the checked frames.
    const double tolerance = info.bitsPerSample == 8 ? 0.04 : 2e-3;
    const std::uint64_t period = std::uint64_t(info.frames) * kDeviceRate;
    const bool audible = info.frames >= 2 && 2 * std::uint64_t(info.sampleRate) < period;
    for (std::size_t n = kSettleFrames; n < kSettleFrames + kCheckedFrames; ++n) {
        double left = 0.0;
        double right = 0.0;
        if (info.frames == 1) {
            left = right = kAmplitude; // a one-frame loop is its constant
        } else if (audible) {
            const std::uint64_t at = (std::uint64_t(n) * info.sampleRate) % period;
            const double c = std::cos(2 * std::numbers::pi * double(at) / double(period));
            left = kAmplitude * c;
            right = info.channels == 2 ? 0.5 * kAmplitude * c : left;
        }
        // Above the device's Nyquist frequency only the (near zero) mean is left.
        Check(std::abs(out[2 * n] - left) <= tolerance, "left channel off pitch", out[2 * n], left);
        Check(std::abs(out[2 * n + 1] - right) <= tolerance, "right channel off pitch",
              out[2 * n + 1], right);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    WavInfo info;
    const WavError error = ParseWav(data, size, info);
    if (error == WavError::None)
        CheckAcceptedLayout(data, size, info);

    // What the player makes of it: the same verdict, and sound that stays
    // finite and within what a band-limited loop of such samples can reach.
    LoopPlayerCore core;
    core.Renderer().SetDeviceRate(kDeviceRate);
    const WavError played = core.Play(data, size);
    Check(played == error, "player and parser disagree", double(played), double(error));
    const std::vector<float> out = Render(core, 512);
    const double bound = played == WavError::None ? 1.0 + std::sqrt(double(info.frames)) + 0.01 : 0.0;
    for (float v : out)
        Check(std::isfinite(v) && std::abs(v) <= bound, "output out of bounds", v, bound);

    if (played == WavError::None) {
        CheckPhaseIncrement(info.sampleRate, std::uint32_t(info.frames));
        CheckProbePitch(data, size, info);
    }
    return 0;
}
