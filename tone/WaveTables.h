#pragma once
#include <array>
#include <cstdint>

namespace tone {

inline constexpr int kSamplesPerPeriod = 10;

// Exactly one period of a waveform: ten signed 16-bit samples.
using TSampleTable = std::array<std::int16_t, kSamplesPerPeriod>;

TSampleTable SineTable();
TSampleTable SawToothTable();
TSampleTable SquareTable();

// The table as it is stored in the wave image: 20 bytes, little-endian.
std::array<std::uint8_t, 2 * kSamplesPerPeriod> TableBytes(const TSampleTable& table);

} // namespace tone
