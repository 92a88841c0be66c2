#pragma once
#include "platform/WaveOutLevel.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Free routines that touch the wave header or the output device.
namespace uAudioControl {

// An unsigned integer stored little-endian whatever the host's byte order,
// so the header below is laid out byte for byte as a WAV file has it.
template <class T>
class LittleEndian {
public:
    constexpr LittleEndian() = default;
    constexpr LittleEndian(T value) { *this = value; }
    constexpr LittleEndian& operator=(T value)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes_[i] = static_cast<std::uint8_t>(value >> (8 * i));
        return *this;
    }
    constexpr operator T() const
    {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | static_cast<T>(T(bytes_[i]) << (8 * i)));
        return value;
    }

private:
    std::array<std::uint8_t, sizeof(T)> bytes_{};
};

using Le16 = LittleEndian<std::uint16_t>;
using Le32 = LittleEndian<std::uint32_t>;
using FourCC = std::array<char, 4>;

// The canonical 44-byte header of a RIFF/WAVE file with PCM data.
struct TWaveHeader {
    FourCC RiffId{};      // "RIFF"
    Le32 RiffSize;        // bytes that follow this field
    FourCC WaveId{};      // "WAVE"
    FourCC FmtId{};       // "fmt "
    Le32 FmtSize;
    Le16 FormatTag;
    Le16 Channels;
    Le32 SampleRate;
    Le32 ByteRate;
    Le16 BlockAlign;
    Le16 BitsPerSample;
    FourCC DataId{};      // "data"
    Le32 DataSize;
};
static_assert(sizeof(TWaveHeader) == 44, "the header must be exactly as laid out in a WAV file");
static_assert(alignof(TWaveHeader) == 1);

// Sets the fixed fields; the sizes and rates stay as they were.
void InitWaveHeader(TWaveHeader& header);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

// Set one channel of the output device's level, keeping the other.
void SetLeftVolume(platform::WaveOutLevel& device, std::uint16_t level);
void SetRightVolume(platform::WaveOutLevel& device, std::uint16_t level);

} // namespace uAudioControl
