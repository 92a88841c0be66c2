/*
 * Converts interleaved stereo floats into a device's mix format. WriteFrames gets the sample size
 * from SampleBytes, clears the whole output, then walks it frame by frame, storing the samples it
 * keeps through WriteSample, where integer formats first pass through ToInteger.
 */
#include "platform/wasapi/MixFormat.h"

#include <cmath>
#include <cstring>

namespace platform::wasapi {

namespace {

// Full scale of a signed integer of `bits`, rounded and clipped: the
// renderer never exceeds 1.0, but a sum of harmonics may touch it.
std::int32_t ToInteger(float value, int bits) noexcept
{
    // Worked in double because a float cannot hold 2^31 - 1 exactly. At 16 bits top is 32767: 1.0
    // scales to 32768 and is clipped, while -1.0 gives -32768 and fits.
    const double top = double((std::int64_t(1) << (bits - 1)) - 1);
    double scaled = std::nearbyint(double(value) * (top + 1.0));
    if (scaled > top)
        scaled = top;
    if (scaled < -top - 1.0)
        scaled = -top - 1.0;
    return std::int32_t(scaled);
}

void WriteSample(float value, MixFormat::Sample sample, unsigned char* to) noexcept
{
    switch (sample) {
    case MixFormat::Sample::Float32:
        std::memcpy(to, &value, 4);
        break;
    case MixFormat::Sample::Int16: {
        const std::int16_t v = std::int16_t(ToInteger(value, 16));
        std::memcpy(to, &v, 2);
        break;
    }
    case MixFormat::Sample::Int24: {
        // Unsigned, so the shifts pick out two's complement bytes, lowest first: -1.0 becomes
        // 0xFF800000, stored as 00 00 80.
        const std::uint32_t v = std::uint32_t(ToInteger(value, 24));
        to[0] = static_cast<unsigned char>(v);
        to[1] = static_cast<unsigned char>(v >> 8);
        to[2] = static_cast<unsigned char>(v >> 16);
        break;
    }
    case MixFormat::Sample::Int32: {
        const std::int32_t v = ToInteger(value, 32);
        std::memcpy(to, &v, 4);
        break;
    }
    case MixFormat::Sample::Unsupported:
        break;
    }
}

} // namespace

std::uint32_t SampleBytes(MixFormat::Sample sample) noexcept
{
    switch (sample) {
    case MixFormat::Sample::Float32: return 4;
    case MixFormat::Sample::Int16: return 2;
    case MixFormat::Sample::Int24: return 3;
    case MixFormat::Sample::Int32: return 4;
    case MixFormat::Sample::Unsupported: return 0;
    }
    return 0;
}

void WriteFrames(const float* stereo, std::size_t frames, const MixFormat& format, void* out) noexcept
{
    auto* bytes = static_cast<unsigned char*>(out);
    const std::uint32_t sampleBytes = SampleBytes(format.sample);
    // On this return the output is left untouched, not silenced.
    if (sampleBytes == 0 || format.channels == 0)
        return;
    // Silence is zero in every format written here.
    std::memset(bytes, 0, frames * format.frameBytes);
    const unsigned used = format.channels < 2 ? 1u : 2u;
    for (std::size_t f = 0; f < frames; ++f) {
        // Stepping by frameBytes passes over further channels: with six Int16 channels in 12-byte
        // frames, frame 1 has left at byte 12, right at 14.
        unsigned char* frame = bytes + f * format.frameBytes;
        for (unsigned c = 0; c < used; ++c)
            WriteSample(stereo[2 * f + c], format.sample, frame + c * sampleBytes);
    }
}

} // namespace platform::wasapi
