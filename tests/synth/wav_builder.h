#pragma once
// Builds WAV images byte by byte for the tests, so that each malformed case
// is the canonical image with one thing changed.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace loopsynth::test {

using Bytes = std::vector<unsigned char>;

// The tone generator's own loop: one period of a sine, 10 signed 16-bit samples.
inline const std::vector<int> kSineLoop = {0,      19260,  31163,  31163,  19260,
                                           0,      -19260, -31163, -31163, -19260};

// Amplitude of that loop's fundamental in float full scale, from its DFT:
// a hair under 1 because the samples are rounded to 16 bits.
constexpr double kSineLoopFundamental = 32766.81454 / 32768.0;

inline void PutLe16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

inline void PutLe32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

inline void Append(Bytes& b, const std::string& id, std::uint32_t size)
{
    const std::size_t at = b.size();
    b.resize(at + 8);
    std::memcpy(&b[at], id.data(), 4);
    PutLe32(b, at + 4, size);
}

struct WavFields {
    std::uint16_t formatTag = 1;
    std::uint16_t channels = 1;
    std::uint16_t bits = 16;
    std::uint32_t rate = 10000;
    std::vector<int> samples = kSineLoop; // interleaved, signed for 16-bit, 0..255 for 8-bit
    Bytes before;                         // raw chunks between "fmt " and "data"
};

inline WavFields Fields(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate,
                        std::vector<int> samples)
{
    WavFields fields;
    fields.channels = channels;
    fields.bits = bits;
    fields.rate = rate;
    fields.samples = std::move(samples);
    return fields;
}

// Canonical layout: RIFF header, 16-byte fmt chunk, [before], data chunk.
inline Bytes MakeWav(const WavFields& fields)
{
    const std::uint16_t bytesPerSample = std::uint16_t(fields.bits / 8);
    const std::uint16_t blockAlign = std::uint16_t(fields.channels * bytesPerSample);
    Bytes b;
    Append(b, "RIFF", 0);
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    Append(b, "fmt ", 16);
    const std::size_t f = b.size();
    b.resize(f + 16);
    PutLe16(b, f, fields.formatTag);
    PutLe16(b, f + 2, fields.channels);
    PutLe32(b, f + 4, fields.rate);
    PutLe32(b, f + 8, fields.rate * blockAlign);
    PutLe16(b, f + 12, blockAlign);
    PutLe16(b, f + 14, fields.bits);
    b.insert(b.end(), fields.before.begin(), fields.before.end());
    Append(b, "data", std::uint32_t(fields.samples.size() * bytesPerSample));
    for (int s : fields.samples) {
        const std::size_t at = b.size();
        b.resize(at + bytesPerSample);
        if (bytesPerSample == 1)
            b[at] = std::uint8_t(s);
        else
            PutLe16(b, at, std::uint16_t(std::int16_t(s)));
    }
    PutLe32(b, 4, std::uint32_t(b.size() - 8));
    return b;
}

// The 64-byte image the program keeps, at `rate` samples/s (10 x frequency).
inline Bytes SineImage(std::uint32_t rate)
{
    WavFields fields;
    fields.rate = rate;
    return MakeWav(fields);
}

} // namespace loopsynth::test
