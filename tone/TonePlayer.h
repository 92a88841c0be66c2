#pragma once
#include "audio/uAudioControl.h"
#include "platform/SoundPlayer.h"
#include "tone/TMemoryStream.h"
#include "tone/WaveTables.h"

#include <cstdint>
#include <string>

namespace tone {

inline constexpr int kMinPosition = 100;
inline constexpr int kMaxPosition = 10000;

// Above a fixed 45 Hz the pitch grows by a factor 1.00101 per slider step.
int FrequencyForPosition(int position);
inline std::uint32_t SampleRateForFrequency(int frequency)
{
    // In the header's own 32-bit unsigned arithmetic: a product that does
    // not fit an int must not be undefined behaviour.
    return static_cast<std::uint32_t>(frequency) * kSamplesPerPeriod;
}

// "%5d Hz": right-aligned in at least five characters.
std::string FrequencyText(int frequency);

// Fills the sizes and the provisional rate of a header for one table.
void PrepareHeader(uAudioControl::TWaveHeader& header, int position);
// Sets the rate fields for a frequency.
void SetHeaderFrequency(uAudioControl::TWaveHeader& header, int frequency);

// Clears the stream and writes header and table: the 64-byte image.
void WriteWaveImage(TMemoryStream& stream, const uAudioControl::TWaveHeader& header,
                    const TSampleTable& samples);
// Writes the header over the start of the image; the samples stay.
void RewriteHeader(TMemoryStream& stream, const uAudioControl::TWaveHeader& header);

// The player's two calls: start loops the image from the stream's memory,
// stop ends it and returns when it has ended.
bool StartPlayback(platform::SoundPlayer& player, const TMemoryStream& stream);
void StopPlayback(platform::SoundPlayer& player);
// Before the image is rewritten for the next start: a player that reads it
// while it plays is stopped; one that copied it keeps playing, so that the
// next start replaces the tone without a gap.
void ReleaseImage(platform::SoundPlayer& player);

} // namespace tone
