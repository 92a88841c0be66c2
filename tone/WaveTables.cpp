/*
 * Builds one period of each wave form as signed 16-bit samples and turns a table into the byte
 * order of a wave file. Looping a table gives a continuous tone, so a table stops one step before
 * the period would repeat.
 */
#include "tone/WaveTables.h"

#include <cmath>

namespace tone {

namespace {
// Held in extended precision so the table does not depend on how the
// compiler rounds a double constant.
constexpr long double kTwoPi = 6.283185307179586476925286766559005768L;
// Symmetric about zero; -32768 is not used.
constexpr int kFullScale = 32767;
} // namespace

TSampleTable SineTable()
{
    TSampleTable table{};
    for (int i = 0; i < kSamplesPerPeriod; ++i) {
        const long double angle = i * kTwoPi / kSamplesPerPeriod;
        table[i] = static_cast<std::int16_t>(std::llrint(std::sin(angle) * kFullScale));
    }
    return table;
}

TSampleTable SawToothTable()
{
    TSampleTable table{};
    for (int i = 0; i < kSamplesPerPeriod; ++i) {
        // The span 65534 is twice full scale. With ten samples a step is 6553.4, so the table runs
        // from -32767 to 26214 and the jump back falls between two loops.
        const long double step = static_cast<long double>(i * 65534) / kSamplesPerPeriod;
        table[i] = static_cast<std::int16_t>(std::llrint(step) - kFullScale);
    }
    return table;
}

TSampleTable SquareTable()
{
    TSampleTable table{};
    for (int i = 0; i < kSamplesPerPeriod / 2; ++i) {
        table[i] = kFullScale;
        // Filled from both ends at once, which covers the table only if the sample count is even.
        table[kSamplesPerPeriod - 1 - i] = -kFullScale;
    }
    return table;
}

std::array<std::uint8_t, 2 * kSamplesPerPeriod> TableBytes(const TSampleTable& table)
{
    std::array<std::uint8_t, 2 * kSamplesPerPeriod> bytes{};
    for (int i = 0; i < kSamplesPerPeriod; ++i) {
        // Through unsigned, so that the shift brings in no sign bits: -32767 is 0x8001 and is
        // stored as 01 80.
        const auto sample = static_cast<std::uint16_t>(table[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return bytes;
}

} // namespace tone
