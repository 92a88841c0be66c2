#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace loopsynth {

// Why an in-memory WAV image was refused. Everything but None means the
// player plays nothing for that image.
enum class WavError {
    None,
    Truncated,        // shorter than the 12-byte RIFF/WAVE preamble
    NotRiff,          // does not start with "RIFF"
    NotWave,          // RIFF form type is not "WAVE"
    ChunkPastEnd,     // a chunk before "data" claims more bytes than remain
    NoFormat,         // no "fmt " chunk
    FormatTooShort,   // "fmt " chunk shorter than the 16 bytes of PCM fields
    NotPcm,           // format tag is not 1 (integer PCM)
    BadChannels,      // neither mono nor stereo
    BadBitsPerSample, // neither 8 nor 16 bits
    ZeroRate,         // sample rate 0
    BadBlockAlign,    // block align disagrees with channels * bytes per sample
    NoData,           // no "data" chunk
    DataPastEnd,      // the "data" chunk claims more bytes than remain
    EmptyData,        // the "data" chunk holds no frame
    PartialFrame,     // data size is not a whole number of frames
    TooLong,          // well formed, but more than kMaxLoopFrames frames
};

std::string_view Describe(WavError error);

// Where the frames of a well-formed image are, and how to read them.
struct WavInfo {
    std::uint16_t channels = 0;      // 1 or 2
    std::uint16_t bitsPerSample = 0; // 8 (unsigned) or 16 (signed little-endian)
    std::uint32_t sampleRate = 0;    // frames per second, never 0
    std::uint16_t blockAlign = 0;    // bytes per frame
    std::size_t dataOffset = 0;      // first byte of the frames, inside the image
    std::size_t dataBytes = 0;       // a non-zero multiple of blockAlign
    std::size_t frames = 0;
};

// Checks `image` (`size` bytes) without reading outside it, and that the
// player can loop it (at most kMaxLoopFrames frames). On WavError::None
// `info` describes the frames; otherwise `info` holds whatever was read
// before the fault.
WavError ParseWav(const void* image, std::size_t size, WavInfo& info) noexcept;

// Converts the frames of a parsed image to doubles in [-1, 1): 8-bit as
// (b - 128) / 128, 16-bit as s / 32768. Mono fills `left` only; `right` is
// cleared. Reuses the vectors' capacity.
void DecodeFrames(const void* image, const WavInfo& info, std::vector<double>& left,
                  std::vector<double>& right);

} // namespace loopsynth
