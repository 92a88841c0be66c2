#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::wasapi {

// The shape of a device's shared-mode mix format, as far as writing the
// tone into it goes. Kept free of Windows headers so that its conversion
// is tested like any portable code.
struct MixFormat {
    enum class Sample { Float32, Int16, Int24, Int32, Unsupported };
    Sample sample = Sample::Unsupported;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    // Bytes from one frame to the next (the format's block alignment).
    std::uint32_t frameBytes = 0;
};

// Bytes one sample of `sample` takes.
std::uint32_t SampleBytes(MixFormat::Sample sample) noexcept;

// Writes `frames` of interleaved stereo float (the renderer's output) in
// the device's format: the tone on the first two channels (the front pair
// in every WAVEFORMATEXTENSIBLE channel order that has one), silence on
// the others, the left channel alone on a mono device. Integer samples
// are rounded, clipped at full scale.
void WriteFrames(const float* stereo, std::size_t frames, const MixFormat& format, void* out) noexcept;

} // namespace platform::wasapi
