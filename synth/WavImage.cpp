/*
 * Checks a WAV image held in memory and turns its samples into doubles. ParseWav walks the chunks,
 * notes in a WavInfo where the frames lie and how they are laid out, and only then judges the
 * format, so the order of the chunks does not matter. DecodeFrames reads through that WavInfo with
 * no checks of its own: call it only after ParseWav returned None for the same image. Multi-byte
 * fields are assembled byte by byte, so neither alignment nor the host's byte order matters.
 */
#include "synth/WavImage.h"

#include <cstring>

#include "synth/LoopSpectrum.h"

namespace loopsynth {
namespace {

std::uint32_t ReadLe32(const unsigned char* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t ReadLe16(const unsigned char* p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}

// The array type admits only four-character literals, so "fmt " must keep its trailing space; the
// terminator is not compared.
bool IsId(const unsigned char* p, const char (&id)[5])
{
    return std::memcmp(p, id, 4) == 0;
}

} // namespace

std::string_view Describe(WavError error)
{
    switch (error) {
    case WavError::None: return "well formed";
    case WavError::Truncated: return "shorter than a RIFF header";
    case WavError::NotRiff: return "not a RIFF file";
    case WavError::NotWave: return "RIFF form is not WAVE";
    case WavError::ChunkPastEnd: return "a chunk runs past the end of the image";
    case WavError::NoFormat: return "no fmt chunk";
    case WavError::FormatTooShort: return "fmt chunk too short";
    case WavError::NotPcm: return "not integer PCM";
    case WavError::BadChannels: return "not mono or stereo";
    case WavError::BadBitsPerSample: return "not 8 or 16 bits per sample";
    case WavError::ZeroRate: return "sample rate is zero";
    case WavError::BadBlockAlign: return "block align does not match the format";
    case WavError::NoData: return "no data chunk";
    case WavError::DataPastEnd: return "data chunk runs past the end of the image";
    case WavError::EmptyData: return "data chunk is empty";
    case WavError::PartialFrame: return "data is not a whole number of frames";
    case WavError::TooLong: return "loop is longer than this player supports";
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return "unknown";
}

WavError ParseWav(const void* image, std::size_t size, WavInfo& info) noexcept
{
    const auto* p = static_cast<const unsigned char*>(image);
    // Twelve bytes cover the id, the size field and the form type, so both id checks below stay
    // inside the image.
    if (p == nullptr || size < 12)
        return WavError::Truncated;
    if (!IsId(p, "RIFF"))
        return WavError::NotRiff;
    if (!IsId(p + 8, "WAVE"))
        return WavError::NotWave;

    // The RIFF size field is ignored on purpose: writers get it wrong often,
    // and the block size is the only bound that matters for safety.
    bool haveFormat = false;
    bool haveData = false;
    std::uint16_t formatTag = 0;
    std::size_t offset = 12; // always <= size
    // Stops once both chunks are found, so whatever follows them is not checked. At least 8 bytes
    // must be left for a chunk's id and size; a shorter tail is ignored.
    while (!(haveFormat && haveData) && size - offset >= 8) {
        const unsigned char* header = p + offset;
        const std::uint32_t chunkSize = ReadLe32(header + 4);
        const std::size_t body = offset + 8;
        const std::size_t remaining = size - body;

        if (IsId(header, "data")) {
            if (chunkSize > remaining)
                return WavError::DataPastEnd;
            // The first data chunk wins; a later one met before the format is still checked for
            // length, then skipped.
            if (!haveData) {
                haveData = true;
                info.dataOffset = body;
                info.dataBytes = chunkSize;
            }
        } else {
            if (chunkSize > remaining)
                return WavError::ChunkPastEnd;
            if (IsId(header, "fmt ") && !haveFormat) {
                // A longer chunk is accepted and its extra bytes are skipped with the rest of the
                // body.
                if (chunkSize < 16)
                    return WavError::FormatTooShort;
                const unsigned char* f = p + body;
                haveFormat = true;
                formatTag = ReadLe16(f);
                info.channels = ReadLe16(f + 2);
                info.sampleRate = ReadLe32(f + 4);
                info.blockAlign = ReadLe16(f + 12);
                info.bitsPerSample = ReadLe16(f + 14);
            }
        }

        // chunkSize <= remaining here, so only the pad byte can step past
        // the end; a missing final pad byte is tolerated.
        const std::size_t padded = std::size_t(chunkSize) + (chunkSize & 1u);
        // Stopping here keeps offset within size; otherwise the unsigned size - offset in the loop
        // condition could wrap to a huge value.
        if (padded >= remaining)
            break;
        // Chunks start on even offsets: one at 12 with 17 bytes has its body at 20, is padded to
        // 18, and the next starts at 38.
        offset = body + padded;
    }

    // Format faults are reported ahead of data faults, so an image with a bad format and no data
    // chunk yields the format's error.
    if (!haveFormat)
        return WavError::NoFormat;
    if (formatTag != 1)
        return WavError::NotPcm;
    if (info.channels != 1 && info.channels != 2)
        return WavError::BadChannels;
    if (info.bitsPerSample != 8 && info.bitsPerSample != 16)
        return WavError::BadBitsPerSample;
    if (info.sampleRate == 0)
        return WavError::ZeroRate;
    // 16-bit stereo needs 2 * 2 = 4. Passing this also proves blockAlign is not zero, which the
    // remainder and division below rely on.
    if (info.blockAlign != info.channels * (info.bitsPerSample / 8))
        return WavError::BadBlockAlign;
    if (!haveData)
        return WavError::NoData;
    if (info.dataBytes == 0)
        return WavError::EmptyData;
    if (info.dataBytes % info.blockAlign != 0)
        return WavError::PartialFrame;
    info.frames = info.dataBytes / info.blockAlign;
    if (info.frames > kMaxLoopFrames)
        return WavError::TooLong;
    return WavError::None;
}

void DecodeFrames(const void* image, const WavInfo& info, std::vector<double>& left,
                  std::vector<double>& right)
{
    const auto* data = static_cast<const unsigned char*>(image) + info.dataOffset;
    const std::size_t frames = info.frames;
    const bool stereo = info.channels == 2;
    left.resize(frames);
    right.resize(stereo ? frames : 0);
    const std::size_t bytesPerSample = info.bitsPerSample / 8;
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t ch = 0; ch < info.channels; ++ch) {
            // For the right channel of frame 3 in 16-bit stereo this is byte 3 * 4 + 1 * 2 = 14 of
            // the data.
            const unsigned char* s = data + i * info.blockAlign + ch * bytesPerSample;
            // The cast to int16_t restores the sign: bytes 00 80 read as 0x8000, become -32768 and
            // give -1.0. An 8-bit 255 gives 127 / 128.
            const double value = bytesPerSample == 1
                                     ? (double(s[0]) - 128.0) / 128.0
                                     : double(std::int16_t(ReadLe16(s))) / 32768.0;
            (ch == 0 ? left : right)[i] = value;
        }
    }
}

} // namespace loopsynth
